/*
 * Derives the state of the camera controls from the proxy's lens range and capability record, from
 * further questions to the proxy and from the preferences. The constructor does all of this once,
 * and its order matters: lens range and exposure mode decide deviceAttached, which then gates many
 * of the enable flags. GetControlFlags and IsProgramExposure only read the stored fields, so a
 * later change at the camera needs a new object. The objects share just one state, the atomic that
 * limits how often the mirror line is logged.
 */
#include "camera/control/CameraTool.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/control/CameraProxy.h"
#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/records/Preferences.h"

#include <atomic>

namespace {

// Exposure modes in which the camera chooses the exposure itself.
bool IsProgramMode(int32_t mode)
{
    return mode == 0 || mode == 8 || mode == 10;
}

// The sensor unit that never has mirror control; its models are not logged.
constexpr int32_t kNoMirrorSensorUnit = 64;

// The body type whose mirror is read although it reports no exposure modes.
constexpr int32_t kMirrorBody = 143;

std::atomic<int> gMirrorLogState{0};  // 0 nothing logged, 1 the "F" line, 2 both

}  // namespace

CCameraTool::CCameraTool(CCameraProxy& proxy)
{
    // 1. The lens range: defaults, the proxy's when it has one.
    lensRange = proxy.lensRange.valid ? proxy.lensRange : DefaultLensRange();
    // Set again so that the default range stays marked as not valid: it can be shown but does not
    // count as reported by a camera.
    lensRange.valid = proxy.lensRange.valid;
    lensRangeValid = proxy.lensRange.valid;

    const sControlCapabilities& caps = proxy.controlCapabilities;
    // 2. and 3. The exposure mode and what the body allows.
    exposureAlwaysEnabled = caps.valid && caps.canSetShutter;
    nonHControl = false;
    exposureMode = 255;
    int32_t mode = 255;
    bool exposureModeControl = false;
    bool readMirrorLater = false;
    if (caps.valid) {
        if (caps.exposureModeSupported) {
            mode = proxy.GetExposureMode();
            exposureMode = mode;
            // Once the camera names its mode, that mode governs the exposure controls. If it
            // answers 255, exposureAlwaysEnabled keeps following canSetShutter.
            if (mode != 255) {
                exposureAlwaysEnabled = false;
                exposureModeControl = caps.canSetExposureMode;
            }
        } else if (caps.hasLensShutter || caps.bodyType == 99) {
        } else if (caps.bodyType == kMirrorBody) {
            // Only noted here; the mirror is read near the end, in the branch for bodies without
            // exposure modes.
            readMirrorLater = true;
        } else {
            // Left for bodies that report no exposure modes, have no lens shutter and are of
            // neither type 99 nor 143. For them a settable shutter is what sets the flag.
            nonHControl = exposureAlwaysEnabled;
        }
    }
    // 4. and 5.
    deviceAttached = lensRangeValid && mode != 10;
    exposureModes = caps.valid ? static_cast<int32_t>(caps.exposureModes) : 0;
    const bool isoControl = mode != 9;
    // Mode 10 has already cleared deviceAttached above, so mode 8 is the one that blocks live
    // video on an attached camera.
    const bool liveVideoBlocked = mode == 8 || mode == 10;

    // 6. to 9.
    enableFirmwareUpdate = deviceAttached && proxy.CanUpdateFirmware();
    enableMultiShot = deviceAttached && proxy.CanDoThisCaptureType(1, true, false);
    if (lensRangeValid) {
        deviceDescription = !proxy.deviceInfo.sensorUnitString.empty()
                                ? proxy.deviceInfo.sensorUnitString
                                : GetBackModelName(proxy.deviceInfo.sensorUnitType, proxy.deviceInfo.sensorType);
    } else {
        deviceDescription = GetLocalizedText("Device", 1);
    }
    enableAdvancedHControl = deviceAttached && exposureMode != 255;
    controlCapabilities = caps;
    isoMin = caps.minimumIso;
    isoMax = caps.maximumIso;

    // 10. The battery; the debug key stands in for a camera that has none.
    const int32_t fakeBattery = static_cast<int32_t>(GetDebugValue("fakebattery"));
    // A positive debug value both claims a battery and becomes its level, so 40 shows 40. A
    // negative one replaces the level without claiming a battery, and 0 leaves both to the camera.
    batterySupported = fakeBattery > 0 || (caps.hasBattery && lensRangeValid);
    batteryLevel = fakeBattery != 0 ? fakeBattery : proxy.GetBatteryState();

    // 11. and 12.
    const std::shared_ptr<CPreferences> preferences = GetPreferences();
    enableCameraControl = preferences && preferences->GetControlCamera();
    // Type 0 is offered without asking; the other two depend on the capabilities.
    captureTypes.push_back({"CaptureTypes#0", 0});
    if (caps.CanDoCaptureType(1))
        captureTypes.push_back({"CaptureTypes#1", 1});
    if (caps.CanDoCaptureType(7))
        captureTypes.push_back({"CaptureTypes#2", 7});

    // 13. to 17.
    liveVideoRunning = caps.valid && caps.supportsLiveVideo && proxy.IsLiveVideoRunning();
    lightmeterModes = caps.lightmeterModes;
    enableLiveVideo = deviceAttached && !liveVideoBlocked && caps.valid && caps.canLiveVideo;
    // Without an attached device these flags keep the false from their declarations.
    // enableEVControl is provisional and is cleared further down if the body has no exposure
    // modes.
    if (deviceAttached) {
        enableEVControl = caps.valid && caps.canSetEvAdjust;
        enableFocusControl = caps.valid && caps.canControlFocus;
        enableFocusModeControl = proxy.GetFocusMode() != 255 && caps.canSetFocusMode;
    }
    enableExposureModeControl = exposureModeControl && deviceAttached;
    enableISO = isoControl && deviceAttached;
    const int32_t shutterPreference = preferences ? preferences->GetCaptureShutter() : 0;
    // The OR maps the shutter values 0x00010000 and 0x00030000, both with denominator 0, to
    // 0x30000, so one comparison blocks capture for either. 1/60 is 0x0001003C, becomes 0x0003003C
    // and passes.
    enableCapture = deviceAttached && caps.captureTypes[0] && (shutterPreference | 0x20000) != 0x30000;
    apertureControl = deviceAttached && caps.valid && caps.canSetAperture;
    attachedCopy = deviceAttached;

    // 18. The ISO: the live video's own while it runs and handles frames.
    iso = preferences ? preferences->GetCaptureISO() : 0;
    if (CVideoCameraInterface* video = proxy.GetLiveVideoObject(true)) {
        if (video->IsRunning() && video->IsBusy())
            iso = static_cast<int32_t>(video->GetIso());
    }

    // 19. Focus, mirror, EV and light meter.
    focusModes = caps.valid ? static_cast<int32_t>(caps.focusModes) : 0;
    if (caps.valid && caps.exposureModeSupported) {
        mirrorPosition = proxy.GetMirrorPosition();
        // Uses enableEVControl from above, so on this path the mirror also needs an attached
        // device and a settable EV adjustment.
        enableMirrorControl = mirrorPosition != 255 && enableEVControl;
        focusMode = proxy.GetFocusMode();
        evAdjust = proxy.GetEvAdjust();
        // Turns twelfths into stops: 4 becomes a third, 6 a half and 12 a whole stop.
        evStep = proxy.GetStepTwelfths(true) / 12.0;
        lightmeterMode = proxy.GetLightmeterMode();
        // 20. Once without mirror control, once with it.
        bool log = false;
        if (enableMirrorControl) {
            // exchange returns the old state, so only the first object with mirror control logs.
            // It leaves the state at 2, after which the line without control, which needs state 0,
            // can no longer appear.
            log = gMirrorLogState.exchange(2) < 2;
        } else if (proxy.deviceInfo.sensorUnitType != kNoMirrorSensorUnit) {
            int nothingLogged = 0;
            log = gMirrorLogState.compare_exchange_strong(nothingLogged, 1);
        }
        if (log) {
            DebugLog("CCameraTool() %c MP=%d EV=%c FM=%d Adj=%g SS=%g LM=%d", enableMirrorControl ? 'T' : 'F',
                     mirrorPosition, enableEVControl ? 'T' : 'F', focusMode, evAdjust, evStep, lightmeterMode);
        }
    } else {
        // For this one body type a readable mirror position is enough; EV control plays no part.
        if (readMirrorLater) {
            mirrorPosition = proxy.GetMirrorPosition();
            enableMirrorControl = mirrorPosition != 255;
        } else {
            enableMirrorControl = false;
        }
        enableEVControl = false;
    }

    // 21. and 22.
    usb2Warning = caps.valid && caps.usbDeviceFlag;
    int32_t value = 0;
    // Only the result 2 keeps the text; for any other result it is emptied, and the numeric value
    // is not used here.
    if (proxy.GetShutterText(value, shutterText) != 2)
        shutterText.clear();
    if (proxy.GetApertureText(value, apertureText) != 2)
        apertureText.clear();
}

CCameraTool::~CCameraTool() = default;

sCameraLensRange CCameraTool::DefaultLensRange()
{
    sCameraLensRange range;
    // The high 16 bits are the numerator and the low 16 the denominator, so 0x0016 over 0x0001 is
    // 22/1.
    range.minApertureRational = 0x00020001;  // f/2
    range.maxApertureRational = 0x00160001;  // f/22
    range.minShutterRational = 0x00010008;   // 1/8 s
    range.maxShutterRational = 0x00020001;   // 2 s
    range.timingGuiNotNeeded = true;
    return range;
}

bool CCameraTool::IsProgramExposure() const
{
    // A camera without a mode mask is never in program exposure here, even if its current mode is
    // 0, 8 or 10.
    return exposureModes != 0 && IsProgramMode(exposureMode);
}

int32_t CCameraTool::GetControlFlags() const
{
    if (!deviceAttached)
        return 0;
    uint32_t flags = 0;
    const auto add = [&flags](bool on, uint32_t bits) {
        if (on)
            flags |= bits;
    };
    // As the constructor leaves the fields, an attached device implies a valid lens range and
    // attachedCopy, so the result holds at least 0x0081. With capture enabled too, it is 0x0083.
    add(lensRangeValid, kFlagLensRange);
    add(enableCapture, kFlagCapture);
    add(enableLiveVideo, kFlagLiveVideo);
    add(enableEVControl, kFlagEVControl);
    add(enableISO, kFlagISO);
    add(apertureControl, kFlagAperture);
    add(attachedCopy, kFlagAttached);
    // kFlagFocusMode is 0x0900 and sets two bits at once, so a reader should compare with the
    // whole value.
    add(enableFocusModeControl, kFlagFocusMode);
    add(enableFocusControl, kFlagFocusControl);
    add(enableExposureModeControl, kFlagExposureMode);
    add(nonHControl, kFlagNonHControl);
    add(batterySupported, kFlagBattery);
    add(controlCapabilities.valid && controlCapabilities.canSetConfiguration, kFlagConfiguration);
    add(enableMirrorControl, kFlagMirror);
    return static_cast<int32_t>(flags);
}

// The camera's side of the companion server: the camera-state messages (command 7), kept
// small by sending only values that changed; the settings a client sends, checked before
// they reach the camera; capture, mirror-up and the GPS fix.
#include "app/mobile/MobileController.h"

#include "app/CameraToolController.h"
#include "app/mobile/MobileProtocol.h"
#include "camera/control/CameraProxy.h"
#include "camera/link/CameraValueCodes.h"
#include "capture/CaptureFlow.h"
#include "core/foundation/DebugManager.h"
#include "core/metadata/GPSHelper.h"
#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"

#include <algorithm>
#include <cmath>

using namespace Mobile;
using PropertyList::Value;

namespace {

// Sent as the light-meter mask in place of the camera's own while no capture is possible.
constexpr int32_t kNoLMMask = 204;
constexpr int32_t kApertureCodeMax = 156;
// Bulb lies outside the range of timed codes, so handleCameraParameter tests for it separately.
constexpr int32_t kShutterCodeMin = -192, kShutterCodeMax = 168, kShutterBulb = 253;
// On the wire this code means automatic ISO; inside the program the same choice is an ISO of -1.
constexpr int32_t kIsoAuto = 32766;
// The sum is 192: 14 steps of 12 codes above code 24. Halving 819200 fourteen times gives 50, the
// ISO at code 24.
constexpr int32_t kIsoCodeMax = 24 + 12 * 14;  // ISO 819200
// Exposure correction accepted from a client, in twelfths of a stop.
constexpr int32_t kMaxEVTwelfths = 5 * 12;
constexpr double kDefaultMinDistance = 0.7;
// The light-meter modes an old companion (below 2.0.2) knows.
constexpr int32_t kFirstNewLightMeterMode = 7;
constexpr int32_t kNewLightMeterVersion = 20002;

int32_t FocusModeToWire(int32_t mode)
{
    // The inverse of FocusModeFromWire for the modes 0 to 3: 0 travels as 3 and 3 as 6, while 1
    // and 2 stay as they are.
    return mode == 0 ? 3 : mode == 3 ? 6 : mode;
}

int32_t FocusModeFromWire(int32_t mode)
{
    switch (mode) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 6:
        return 3;
    // Covers wire mode 3, the proper form of mode 0, and also 0, 4 and 5, which have no mode of
    // their own here.
    default:
        return 0;
    }
}

int32_t IsoCodeOf(double iso)
{
    // NaN, infinity and negative values get the code for -1, the program's value for automatic
    // ISO.
    if (!std::isfinite(iso) || iso < 0)
        return IsoToIsoCode(-1);
    // Capped at the largest int32_t first, since converting a bigger double to an integer is
    // undefined.
    return IsoToIsoCode(static_cast<int32_t>(std::min(iso, 2147483647.0)));
}

int32_t EVTwelfthsOf(double stops)
{
    if (!std::isfinite(stops))
        return 0;
    // Rounds to the nearest twelfth: 0.67 stops is 8.04 and becomes 8, and -0.33 becomes -4. The
    // clamp limits the result to 12000 either way, so the cast cannot overflow.
    return static_cast<int32_t>(std::lround(std::clamp(stops, -1000.0, 1000.0) * 12.0));
}

// Whether a mode is among those a capability mask offers; an empty mask says nothing.
bool ModeOffered(uint32_t mask, int32_t mode)
{
    // Refuses numbers outside one byte even when the mask is empty.
    if (mode < 0 || mode > 255)
        return false;
    // Mask 6 has bits 1 and 2 set, so mode 2 is offered and mode 3 is not. Modes from 32 up have
    // no bit and are let through; testing for them first also avoids a shift by 32 or more, which
    // is undefined.
    return mask == 0 || mode >= 32 || (mask & (1u << mode)) != 0;
}

// Adds key = value when it differs from the last value sent, and remembers it.
void AddIfChanged(PropertyList::Dictionary& message, const char* key, int32_t value, int32_t& last)
{
    if (value == last)
        return;
    message[key] = Value::Integer(value);
    last = value;
}

}  // namespace

bool MobileController::cameraConnected() const
{
    // A true result guarantees that _proxy is not null; canCapture and other callers use the
    // pointer on the strength of it.
    return _proxy != nullptr && _proxy->HasDevice();
}

bool MobileController::canCapture() const
{
    return cameraConnected() && _proxy->CanDoThisCaptureType(0, true, false);
}

// Sets the remembered values to markers, so that the next syncMobileCameraParams finds them
// changed and sends them again. The marker is -1 where 0 is an ordinary value, such as no exposure
// correction. The two step sizes can use 0 because a step of 0 is not sent anyway.
void MobileController::resetCameraValues()
{
    _mobileAperture = _mobileShutter = _mobileISO = 0;
    _mobileExposureMode = _mobileLightMeterMode = _mobileFocusMode = _mobileEVCorr = -1;
    _mobileLMMask = _mobileFocusMask = _mobileBatteryLevel = _mobileEVAdjustSteps = _mobileExposureSteps = 0;
}

// Sends the capture state, meter mask and name whether or not they changed, and leaves the
// remembered values alone.
void MobileController::syncMobileCaptureStatus()
{
    if (_clients.empty())
        return;
    const bool can = canCapture();
    PropertyList::Dictionary message = Command(kCmdCameraParams);
    message[kCanCapture] = Value::Boolean(can);
    // Reading _proxy is allowed here because canCapture is true only with a proxy.
    message[kLMMask] = Value::Integer(can ? _proxy->controlCapabilities.lightmeterModes : kNoLMMask);
    message[kName] = Value::String(_cameraController != nullptr ? _cameraController->deviceDescription : std::string());
    sendCommandToAll(message);
}

// Adds the limits a client needs for its controls. The lens range is read only with a camera
// connected, the ISO limits whenever there is a proxy; otherwise default-constructed structures
// supply the values.
void MobileController::updateCameraRangeInfo(PropertyList::Dictionary& message)
{
    const sCameraLensRange range = _cameraController != nullptr && cameraConnected() ? _cameraController->cameraLensRange()
                                                                                     : sCameraLensRange();
    // Minimum and maximum trade places: the smallest f-number is the widest opening and goes out
    // as the maximum aperture. In the same way the shortest exposure time goes out as the maximum
    // shutter.
    message[kMaxAperture] = Value::Integer(FNumberToApertureCode(range.minApertureRational));
    message[kMinAperture] = Value::Integer(FNumberToApertureCode(range.maxApertureRational));
    message[kMaxShutter] = Value::Integer(ExposureTimeToShutterCode(range.minShutterRational));
    message[kMinShutter] = Value::Integer(ExposureTimeToShutterCode(range.maxShutterRational));
    const sControlCapabilities caps = _proxy != nullptr ? _proxy->controlCapabilities : sControlCapabilities();
    message[kMinISO] = Value::Integer(IsoCodeOf(std::trunc(caps.minimumIso)));
    message[kMaxISO] = Value::Integer(IsoCodeOf(std::trunc(caps.maximumIso)));
    // The lens table of this program has no entry by lens code: every lens gets the
    // companion's usual near limit.
    message[kMinDistance] = Value::Real(kDefaultMinDistance);
    // With no list from the camera the key is left out, rather than sent with an empty array.
    if (!caps.isoList.empty()) {
        PropertyList::Value list = Value::NewArray();
        // An entry above 1000000 is sent as 0 instead of being dropped, so the other entries keep
        // their positions.
        for (uint32_t iso : caps.isoList)
            list.AsArray()->push_back(Value::Integer(iso > 1000000 ? 0 : int64_t(iso)));
        message[kISOList] = list;
    }
}

// Compares the camera's present values with the remembered ones and sends the differences to all
// clients. A client that joins later sees an unchanged value only if resetCameraValues ran before
// this call.
void MobileController::syncMobileCameraParams()
{
    if (_clients.empty()) {
        // With nobody to tell, the pending full status is dropped too.
        _syncNextCaptureStatus = false;
        return;
    }
    PropertyList::Dictionary message;
    if (cameraConnected()) {
        CCameraProxy& proxy = *_proxy;
        AddIfChanged(message, kAperture, FNumberToApertureCode(proxy.GetAperture()), _mobileAperture);
        AddIfChanged(message, kShutter, ExposureTimeToShutterCode(proxy.GetShutter()), _mobileShutter);
        AddIfChanged(message, kISO, IsoCodeOf(proxy.GetIso()), _mobileISO);
        AddIfChanged(message, kExposureMode, proxy.GetExposureMode(), _mobileExposureMode);
        int32_t meter = proxy.GetLightmeterMode();
        // One message serves all clients, so a single old companion makes everyone see mode 2. The
        // substitute is also what gets remembered: going from mode 7 to 8 then sends nothing, but
        // once the old client has left, 7 differs from 2 and is sent.
        if (meter >= kFirstNewLightMeterMode && minClientVersion() < kNewLightMeterVersion)
            meter = 2;
        AddIfChanged(message, kLightMeterMode, meter, _mobileLightMeterMode);
        AddIfChanged(message, kFocusMode, FocusModeToWire(proxy.GetFocusMode()), _mobileFocusMode);
        AddIfChanged(message, kEV, EVTwelfthsOf(proxy.GetEvAdjust()), _mobileEVCorr);
        const int32_t expSteps = int32_t(proxy.GetStepTwelfths(false));
        // A step of 0 is not sent, and the last one sent stays remembered.
        if (expSteps != 0)
            AddIfChanged(message, kExpSteps, expSteps, _mobileExposureSteps);
        const int32_t evSteps = int32_t(proxy.GetStepTwelfths(true));
        if (evSteps != 0)
            AddIfChanged(message, kEVAdjustSteps, evSteps, _mobileEVAdjustSteps);
        const sControlCapabilities& caps = proxy.controlCapabilities;
        AddIfChanged(message, kLMMask, caps.lightmeterModes, _mobileLMMask);
        // The proxy keeps no true-focus value: 0, as for a camera without valid information.
        AddIfChanged(message, kTrueFocus, 0, _mobileFocusMask);
        // Compared by hand because AddIfChanged writes integers and this entry is a boolean.
        const bool mirrorUp = proxy.GetMirrorPosition() == 1;
        if (mirrorUp != _mobileMirrorUp) {
            message[kMirrorUp] = Value::Boolean(mirrorUp);
            _mobileMirrorUp = mirrorUp;
        }
        if (caps.hasBattery)
            AddIfChanged(message, kBattery, proxy.GetBatteryState(), _mobileBatteryLevel);
    }
    // These two flags are not remembered; they ride along with any changed value or with a full
    // status. A change in them alone does not add them.
    if (!message.empty() || _syncNextCaptureStatus) {
        message[kCanCapture] = Value::Boolean(canCapture());
        const bool lv = _proxy != nullptr && _proxy->controlCapabilities.valid && _proxy->controlCapabilities.supportsLiveVideo;
        message[kLVSupported] = Value::Boolean(lv);
    }
    // A full status was asked for: the limits, the name and the body type are added once, and the
    // flag is cleared after sending.
    if (_syncNextCaptureStatus) {
        updateCameraRangeInfo(message);
        message[kName] = Value::String(_cameraController != nullptr ? _cameraController->deviceDescription : std::string());
        // The debug key wins over the connected body; without a proxy the number sent is 99.
        const int32_t body = IsDebugKeySet("simtarrow") ? 146 : _proxy != nullptr ? _proxy->GetRealBodyType() : 99;
        message[kCamGen] = Value::Integer(body);
    }
    // Set last, because an entry put in earlier would make the test for an empty message above
    // fail each time.
    message[kCommand] = Value::Integer(kCmdCameraParams);
    sendCommandToAll(message);
    _syncNextCaptureStatus = false;
}

// Checks each entry by itself, so a refused one is logged and the rest still apply. An accepted
// value is stored as last sent, which keeps syncMobileCameraParams from repeating it if the camera
// takes it; if the camera settles on another value, the next sync sends that one.
PropertyList::Dictionary MobileController::handleCameraParameter(const PropertyList::Dictionary& command)
{
    // What the other clients are told: the accepted entries only, never a refused value.
    PropertyList::Dictionary accepted = Command(kCmdCameraParams);
    const sCameraLensRange range = _cameraController != nullptr ? _cameraController->cameraLensRange() : sCameraLensRange();
    const sControlCapabilities caps = _proxy != nullptr ? _proxy->controlCapabilities : sControlCapabilities();
    // Null unless a camera is connected, so the single null checks below cover both cases. Without
    // a camera an accepted aperture, shutter or ISO still reaches the preferences.
    CCameraProxy* proxy = cameraConnected() ? _proxy : nullptr;
    bool adapt = false;

    if (std::optional<int32_t> code = IntIfNumber(command, kAperture)) {
        bool ok = *code >= 0 && *code <= kApertureCodeMax;
        // The lens limits count only when both ends are known. Minimum and maximum of the two
        // codes are taken, so it does not matter which end has the smaller code.
        if (ok && range.minApertureRational != 0 && range.maxApertureRational != 0) {
            const int32_t a = FNumberToApertureCode(range.minApertureRational);
            const int32_t b = FNumberToApertureCode(range.maxApertureRational);
            ok = *code >= std::min(a, b) && *code <= std::max(a, b);
        }
        if (!ok) {
            DebugLog("MobileController::handleCameraParameter() aperture code %d refused", *code);
        } else {
            _mobileAperture = *code;
            accepted[kAperture] = Value::Integer(*code);
            const uint32_t fNumber = ApertureCodeToFNumber(*code);
            if (_preferences != nullptr)
                _preferences->SetCaptureAperture(int32_t(fNumber));
            if (proxy != nullptr)
                proxy->SetAperture(fNumber);
            if (_cameraController != nullptr)
                _cameraController->updateApertureItem();
        }
    }
    if (std::optional<int32_t> code = IntIfNumber(command, kShutter)) {
        // Code 200 fails both tests; 253 passes only if the lens range reports bulb support, and
        // then skips the comparison with the time limits.
        bool ok = (*code >= kShutterCodeMin && *code <= kShutterCodeMax) || (*code == kShutterBulb && range.bulbSupport);
        if (ok && *code != kShutterBulb && range.minShutterRational != 0 && range.maxShutterRational != 0) {
            const int32_t a = ExposureTimeToShutterCode(range.minShutterRational);
            const int32_t b = ExposureTimeToShutterCode(range.maxShutterRational);
            ok = *code >= std::min(a, b) && *code <= std::max(a, b);
        }
        if (!ok) {
            DebugLog("MobileController::handleCameraParameter() shutter code %d refused", *code);
        } else {
            _mobileShutter = *code;
            accepted[kShutter] = Value::Integer(*code);
            const uint32_t time = ShutterCodeToExposureTime(*code);
            if (_preferences != nullptr) {
                _preferences->SetCaptureShutter(int32_t(time));
                _preferences->SetCaptureShutterText("");
            }
            if (proxy != nullptr)
                proxy->SetShutter(time);
            if (_cameraController != nullptr)
                _cameraController->updateShutterItem();
        }
    }
    if (std::optional<int32_t> code = IntIfNumber(command, kISO)) {
        const int32_t iso = *code == kIsoAuto ? -1 : IsoCodeToIso(*code);
        bool ok = *code == kIsoAuto || (*code > 0 && *code <= kIsoCodeMax && iso > 0);
        // Applies the camera's limits only when they are valid and in order: with 100 to 25600,
        // ISO 50 is refused. Automatic is -1 here and passes by.
        if (ok && iso > 0 && caps.valid && caps.minimumIso > 0 && caps.maximumIso >= caps.minimumIso)
            ok = iso >= caps.minimumIso && iso <= caps.maximumIso;
        if (!ok) {
            DebugLog("MobileController::handleCameraParameter() ISO code %d refused", *code);
        } else {
            _mobileISO = *code;
            accepted[kISO] = Value::Integer(*code);
            if (_preferences != nullptr)
                _preferences->SetCaptureISO(iso);
            if (proxy != nullptr)
                proxy->SetIso(iso < 0 ? -1.0 : double(iso));
            // Only notes that the window must follow; adaptUI then runs once at the end, however
            // many settings changed.
            adapt = true;
        }
    }
    if (std::optional<int32_t> mode = IntIfNumber(command, kExposureMode)) {
        if (!ModeOffered(caps.exposureModes, *mode)) {
            DebugLog("MobileController::handleCameraParameter() exposure mode %d refused", *mode);
        } else {
            _mobileExposureMode = *mode;
            accepted[kExposureMode] = Value::Integer(*mode);
            if (proxy != nullptr)
                proxy->SetExposureMode(*mode);
            adapt = true;
        }
    }
    if (std::optional<int32_t> mode = IntIfNumber(command, kLightMeterMode)) {
        if (!ModeOffered(uint32_t(caps.lightmeterModes), *mode)) {
            DebugLog("MobileController::handleCameraParameter() light-meter mode %d refused", *mode);
        } else {
            _mobileLightMeterMode = *mode;
            accepted[kLightMeterMode] = Value::Integer(*mode);
            if (proxy != nullptr)
                proxy->SetLightmeterMode(*mode);
            adapt = true;
        }
    }
    if (std::optional<int32_t> mode = IntIfNumber(command, kFocusMode)) {
        if (*mode < 0 || *mode > 6) {
            DebugLog("MobileController::handleCameraParameter() focus mode %d refused", *mode);
        } else {
            // Remembered and echoed in wire form, as syncMobileCameraParams compares it. Wire mode
            // 5 sets the camera to 0; if the camera then reports 0, the next sync finds 3 instead
            // of 5 and sends 3.
            _mobileFocusMode = *mode;
            accepted[kFocusMode] = Value::Integer(*mode);
            if (proxy != nullptr)
                proxy->SetFocusMode(FocusModeFromWire(*mode));
            adapt = true;
        }
    }
    if (std::optional<int32_t> ev = IntIfNumber(command, kEV)) {
        // The limit is 60 twelfths either way: 8 is accepted and set as 0.67 stops, 61 is refused.
        if (*ev < -kMaxEVTwelfths || *ev > kMaxEVTwelfths) {
            DebugLog("MobileController::handleCameraParameter() exposure correction %d/12 refused", *ev);
        } else {
            _mobileEVCorr = *ev;
            accepted[kEV] = Value::Integer(*ev);
            if (proxy != nullptr)
                proxy->SetEvAdjust(double(*ev) / 12.0);
            adapt = true;
        }
    }
    // Any value is accepted, since there is no range to check, and adaptUI is not requested for
    // it.
    if (Has(command, kMirrorUp)) {
        const bool up = BoolOf(command, kMirrorUp);
        _mobileMirrorUp = up;
        accepted[kMirrorUp] = Value::Boolean(up);
        if (proxy != nullptr)
            proxy->SetMirrorPosition(up ? 1 : 0);
    }
    if (adapt && _cameraController != nullptr)
        _cameraController->adaptUI();
    return accepted;
}

void MobileController::toggleMirrorUp()
{
    if (_cameraController != nullptr)
        _cameraController->setMirrorUp(!_cameraController->mirrorUp());
}

void MobileController::capture(const PropertyList::Dictionary& command)
{
    // Without a camera ready to capture the command has no effect: the position it carries is not
    // taken over either.
    if (!canCapture())
        return;
    // Comes before the capture so that the new picture can get this position. A refused position
    // does not stop the capture.
    updateGPSInfo(command);
    if (_capture)
        _capture();
    // The echo goes to all clients, the sender included, and only when the command named a type.
    if (Has(command, kType)) {
        PropertyList::Dictionary echo = Command(kCmdCapture);
        echo[kType] = Value::Integer(IntOf(command, kType));
        sendCommandToAll(echo);
    }
}

void MobileController::updateGPSInfo(const PropertyList::Dictionary& command)
{
    // A command without a latitude leaves this fix as constructed, and it still replaces the last
    // one below, so an earlier position is not carried over to a later picture.
    sGPSFix fix;
    if (Has(command, kLatitude)) {
        std::optional<double> latitude = FiniteRealOf(command, kLatitude);
        std::optional<double> longitude = FiniteRealOf(command, kLongitude);
        // Both coordinates must be finite and in range: latitude 90 passes, 91 does not. Returning
        // here keeps the previous fix, unlike a command with no latitude at all.
        if (!latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180) {
            DebugLog("MobileController::updateGPSInfo() position refused: not a place on the earth");
            return;
        }
        fix.valid = true;
        DegreesToDMS(fix.latitude, 'a', *latitude);
        DegreesToDMS(fix.longitude, 'o', *longitude);
        // A missing altitude counts as 0 and does not make the position invalid.
        fix.altitude = FiniteRealOf(command, kAltitude).value_or(0.0);
    }
    // Kept here as well as handed on, so the fix is remembered even when there is no capture flow.
    _lastGPSFix = fix;
    if (_captureFlow != nullptr)
        _captureFlow->SetFixedGPS(fix);
}

#pragma once
// CCameraTool: one snapshot of what the connected camera lets the user do and see, taken
// from a camera proxy at construction: lens and exposure ranges, which controls are
// enabled, the current modes, EV adjustment, ISO, battery and mirror, the capture types on
// offer and a description of the device. The control panel builds one each time it adapts
// its controls; the proxy builds one to answer GetControlFlags.

#include "camera/control/CameraRecords.h"

#include <cstdint>
#include <string>
#include <vector>

class CCameraProxy;

class CCameraTool {
public:
    struct sCaptureTypeEntry {
        std::string key;
        int32_t type = 0;
    };

    /// The control bits of GetControlFlags.
    enum : uint32_t {
        kFlagLensRange = 0x0001,
        kFlagCapture = 0x0002,
        kFlagLiveVideo = 0x0004,
        kFlagEVControl = 0x0010,
        kFlagISO = 0x0020,
        kFlagAperture = 0x0040,
        kFlagAttached = 0x0080,
        kFlagFocusControl = 0x0200,
        kFlagExposureMode = 0x0400,
        kFlagFocusMode = 0x0900,
        kFlagNonHControl = 0x1000,
        kFlagBattery = 0x2000,
        kFlagConfiguration = 0x4000,
        kFlagMirror = 0x8000,
    };

    explicit CCameraTool(CCameraProxy& proxy);
    /// The lens range shown before a camera reports one: f/2 to f/22, 1/8 s to 2 s.
    static sCameraLensRange DefaultLensRange();
    ~CCameraTool();

    /// 0 while no device is attached, else the OR of the control bits.
    int32_t GetControlFlags() const;
    /// The camera offers exposure modes and is in one of the program modes 0, 8 and 10.
    bool IsProgramExposure() const;

    sCameraLensRange lensRange;
    std::string deviceDescription;
    std::vector<sCaptureTypeEntry> captureTypes;
    sControlCapabilities controlCapabilities;
    int32_t lightmeterModes = 0;
    int32_t focusModes = 0;
    int32_t exposureModes = 0;
    int32_t mirrorPosition = 255;
    bool enableISO = false;
    bool enableLiveVideo = false;
    bool enableEVControl = false;
    bool enableFocusControl = false;
    bool enableFocusModeControl = false;
    bool enableExposureModeControl = false;
    bool enableCapture = false;
    bool enableFirmwareUpdate = false;
    bool enableMultiShot = false;
    bool enableMirrorControl = false;
    bool enableCameraControl = false;
    bool batterySupported = false;
    bool nonHControl = false;
    bool enableAdvancedHControl = false;
    bool attachedCopy = false;
    bool apertureControl = false;
    bool alwaysTrue = true;
    bool lensRangeValid = false;
    bool deviceAttached = false;
    bool exposureAlwaysEnabled = false;
    bool liveVideoRunning = false;
    bool usb2Warning = false;
    int32_t exposureMode = 255;
    int32_t focusMode = 255;
    int32_t lightmeterMode = 255;
    double evAdjust = 0;
    double evStep = 0;
    double isoMin = 0;
    double isoMax = 0;
    int32_t batteryLevel = 0;
    int32_t iso = 0;
    std::string shutterText;
    std::string apertureText;
};

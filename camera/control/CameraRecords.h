#pragma once
// The records the camera fills and the camera proxy keeps: the lens and exposure ranges, what
// the camera lets the user control, the stored settings handed to camera initialisation, the
// device identification and the user's gain settings. Apertures and shutter times are packed
// fractions (numerator << 16 | denominator).

#include <cstdint>
#include <string>
#include <vector>

struct sCameraLensRange {
    /// The largest f-number (smallest opening) and the smallest one.
    uint32_t minApertureRational = 0;
    uint32_t maxApertureRational = 0;
    /// The shortest and the longest shutter time.
    uint32_t minShutterRational = 0;
    uint32_t maxShutterRational = 0;
    uint32_t minFocalLength = 0;
    uint32_t maxFocalLength = 0;
    std::vector<uint32_t> apertureList;
    std::vector<uint32_t> shutterList;
    /// Parallel to the lists, or empty.
    std::vector<std::string> apertureListNames;
    std::vector<std::string> shutterListNames;
    bool valid = false;
    bool bulbSupport = false;
    bool timingGuiNotNeeded = false;
    bool toggleSupport = false;
    bool mounted = true;
    bool shutterEnabled = true;
    bool apertureEnabled = true;
};

struct sControlCapabilities {
    /// The capture types of captureTypes: single, four-shot, sixteen-shot, six-shot.
    static constexpr int kCaptureTypeIds[4] = {0, 1, 2, 7};

    bool valid = false;
    bool canSetShutter = false;
    bool canSetAperture = false;
    bool supportsLiveVideo = false;
    bool canControlFocus = false;
    bool canSetEvAdjust = false;
    bool canLiveVideo = false;
    bool canAutoFocus = false;
    bool captureTypes[4] = {false, false, false, false};
    bool canSetExposureMode = false;
    bool exposureModeSupported = false;
    int32_t lightmeterModes = 0;
    bool hasBattery = false;
    bool canSetConfiguration = false;
    bool hasLensShutter = false;
    bool usbDeviceFlag = false;
    uint32_t focusModes = 0;
    uint32_t exposureModes = 0;
    int32_t bodyType = 99;
    double minimumIso = 0;
    double maximumIso = 0;
    std::vector<uint32_t> isoList;
    bool canSetFocusMode = false;

    /// False while not valid; the entry of types 0, 1, 2 and 7, false for any other type.
    bool CanDoCaptureType(int type) const
    {
        if (!valid)
            return false;
        for (int i = 0; i < 4; ++i) {
            if (kCaptureTypeIds[i] == type)
                return captureTypes[i];
        }
        return false;
    }
};

struct sCameraInitPreferences {
    uint32_t apertureValue = 0;
    uint32_t shutterValue = 0;
    uint32_t isoValue = 100;
    int32_t cameraType = 99;
    double cameraGains[3] = {1.0, 1.0, 1.0};
    int32_t newPreviewSize25 = 0;
    bool controlCamera = false;
};

struct sCameraDeviceInfo {
    bool valid = false;
    int32_t sensorType = 0;
    int32_t irType = 0;
    int32_t sensorUnitType = 0;
    int32_t protocol = 0;
    uint32_t backType = 0;
    std::string sensorUnitString;
    std::string serialString;
};

struct sCameraUserSetting {
    bool sensorGainsFixed = false;
    bool useCameraGains = false;
    double captureGains[3] = {0, 0, 0};
    int32_t bodyType = 99;
    double sensorGain = 1.0;
    double sensorChannelGains[3] = {0, 0, 0};
};

#pragma once
// CLensShutterAdapter: lets the camera devices serve the aperture, the exposure time, their
// value lists and texts, and the shutter-open step from an electronic lens shutter (through
// ObturaKit) instead of the camera body while such a shutter is present.
//
// The adapter object holds nothing: every camera device creates one, and all state is
// process-wide (whether the kit is initialised, whether a connected shutter has been
// reported). Devices call it from their own threads: the state is atomic and the kit's
// initialisation runs once, under a lock; the kit serialises its own calls.
//
// Values are packed rationals (numerator << 16 | denominator); the kit speaks table indices.

#include "camera/device/CameraParameter.h"
#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <string>

namespace CameraDevice {

class CLensShutterAdapter {
public:
    /// The lens code a camera reports for a lens driven by the electronic shutter.
    static constexpr int32_t kLensShutterLensCode = 126;
    /// The step of the range form: the rational 1/6.
    static constexpr uint64_t kRangeStep = 0x10006;

    /// Initialises the kit once: a failure is not retried until Exit.
    void Init();
    /// Lets the kit go when it was initialised; forgets the shutter.
    void Exit();
    /// True while a shutter is connected. Its arrival is logged ("Obtura Active..."), and so is
    /// its departure ("Obtura away"), once each.
    bool IsActive();

    // Each gives kDeviceNotAvailable without an active shutter and kDeviceFailed when the kit
    // call fails; a value that matches no table entry gives kDeviceInvalidArgument.
    ResultCode GetAperture(uint32_t& value);
    ResultCode SetAperture(uint32_t value);
    /// Every index from the smallest to the largest in list form, or (without list-all) the
    /// range form with step 1/6; both flags true.
    ResultCode GetApertureRange(bool& readable, bool& writable, sCameraParameterRange& range, bool listAll);
    /// The labels of every index joined by TAB characters, one character per element.
    ResultCode GetApertureTexts(sCameraParameterRange& range);
    ResultCode GetExposureTime(uint32_t& value);
    ResultCode SetExposureTime(uint32_t value);
    ResultCode GetExposureRange(bool& readable, bool& writable, sCameraParameterRange& range, bool listAll);
    ResultCode GetExposureTexts(sCameraParameterRange& range);
    ResultCode SetShutterOpen(bool open);

    // Conversions between the kit's indices and packed values: 0 (value), -1 (index) or an
    // empty text when the kit is not initialised, the call fails or nothing matches.
    static uint32_t ApertureIndexToValue(int index);
    static uint32_t ExposureIndexToValue(int index);
    static int ApertureValueToIndex(uint32_t value);
    static int ExposureValueToIndex(uint32_t value);
    static std::string ApertureIndexToText(int index);
    static std::string ExposureIndexToText(int index);
};

}  // namespace CameraDevice

// The classic camera device: the named parameters. Values come from the cached status and
// body pages, from the link object, or from pages read on demand; body writes are batched in
// the body page and sent before the next poll.

#include "camera/device/CameraDeviceClassic.h"

#include "camera/device/LensShutterAdapter.h"
#include "camera/device/ParameterNames.h"
#include "camera/link/CameraHW.h"
#include "camera/link/CameraValueCodes.h"
#include "camera/link/ModePages.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/DateTime.h"
#include "core/rawfile/X12Date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace CameraDevice {

namespace {

/// A clock setting the camera can hold: a real day of the Gregorian calendar and a time of day.
bool IsCalendarTime(const CDateTime& time)
{
    // February is given 29 days here and the leap-year test below takes the extra day back, so 29
    // February 2023 passes the table and fails afterwards.
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = time.GetYear(), month = time.GetMonth(), day = time.GetDay();
    // The month is tested before the table is indexed: the short-circuit keeps month 0 or 13 from
    // reading outside kDays.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return false;
    // Century years need divisibility by 400, so 1900 is a common year and 2000 a leap year.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    return time.GetHour() <= 23 && time.GetMinute() <= 59 && time.GetSecond() <= 59;
}

// Parameter ids of the name table.
enum : int32_t {
    // These numbers are compared with what LookupParameterId returns, so each must agree with its
    // entry in the name table. The order of the enumerators has no effect, since every one carries
    // an explicit value.
    kIdExposureTime = 1,
    kIdFocusMode = 2,
    kIdExposureMode = 3,
    kIdMirror = 4,
    kIdCameraStep = 5,
    kIdLightmeter = 6,
    kIdEvAdjust = 7,
    kIdAperture = 8,
    kIdShutter = 9,
    kIdIso = 10,
    kIdTemperature = 11,
    kIdAccelerometer = 12,
    kIdSensorType = 14,
    kIdFirmwareUnit = 15,
    kIdIrType = 16,
    kIdSensorUnitType = 17,
    kIdSensorWidth = 18,
    kIdSensorHeight = 19,
    kIdMemorySlotCount = 20,
    kIdCardImageCount = 21,
    kIdSerialNumber = 22,
    kIdBodyType = 23,
    kIdLockTilt = 24,
    kIdFlashRecharge = 25,
    kIdFirmwareVersion = 27,
    kIdRunning = 28,
    kIdImageHeaderSize = 29,
    kIdProtocol = 30,
    kIdLinkSpeed = 32,
    kIdLinkRevision = 33,
    kIdTransferSpeed = 34,
    kIdSensorUnitEeprom = 31,
    kIdPowerMode = 35,
    kIdBackType = 36,
    kIdLogicalMultiPositions = 38,
    kIdSerialString = 39,
    kIdRealBodyType = 40,
    kIdMaxBlockSize = 41,
    kIdMaxImageBlockSize = 42,
    kIdCalibrationBlockSize = 43,
    kIdConfiguration = 44,
    kIdCurrentImages = 45,
    kIdFocalLength = 46,
    kIdBattery = 47,
    kIdWhiteBalance = 48,
    kIdVolumeLabel = 49,
    kIdMemoryCard = 50,
    kIdTetheredCapture = 51,
    kIdOrientation = 52,
    kIdLiveVideo = 53,
    kIdTransmitBusy = 54,
    kIdMinDataBlock = 55,
    kIdDataBlockAlignment = 56,
    kIdPreFetchHeaders = 57,
    kIdCapabilities = 26,
    kIdLiveCapabilities = 58,
    kIdApertureName = 62,
    kIdShutterName = 63,
    kIdDateTime = 66,
    kIdMaxBlockSizeLive = 77,
    // Upper bound for known ids. ReadParameter, WriteParameter and ControlParameter answer a
    // larger id with kVarOK and do nothing for it, so a new parameter above 79 needs this raised
    // as well.
    kIdLast = 79,
};

// The body whose aperture and exposure time belong to the electronic lens shutter.
constexpr int32_t kLensShutterBody = CLensShutterAdapter::kLensShutterLensCode;

// The longest date text a "DateTime" read gives.
constexpr size_t kDateTextLimit = 40;

// A "Configuration" read allocates what its name asks for: never more than this.
constexpr int32_t kConfigurationLimit = 64 * 1024;

// Turns a link-level result into a device result: 0 is success, -8 is unsupported, 2 is busy, and
// every other number becomes kDeviceFailed.
ResultCode Mapped(int result)
{
    if (result == 0)
        return kVarOK;
    if (result == -8)
        return kDeviceNotSupported;
    if (result == 2)
        return kDeviceBusy;
    return kDeviceFailed;
}

// A fraction is packed with its numerator in the high 16 bits and its denominator in the low 16.
// Comparing the packed words as integers would be wrong: 1/4 is 0x00010004 and 1/2 is 0x00010002,
// yet 1/4 is the smaller value.
bool FractionLess(uint32_t a, uint32_t b)
{
    return IsParameterValueLess(a, b, kParameterRational);
}

// The middle of low, value and high compared as fractions; a value or end without a
// denominator gives way to a valid end.
uint32_t LimitFraction(uint32_t value, uint32_t low, uint32_t high)
{
    // Only the low half is tested, because a zero denominator is what makes an end unusable; a
    // zero numerator is still a valid fraction.
    bool lowValid = (low & 0xFFFF) != 0;
    bool highValid = (high & 0xFFFF) != 0;
    // A value without a denominator takes the low end if that is valid, otherwise the high end.
    // With neither end valid it is returned unchanged, so the result can still have a zero
    // denominator.
    if ((value & 0xFFFF) == 0)
        return lowValid ? low : highValid ? high : value;
    // With ends 28/10 and 22/1, a value of 2/1 becomes 28/10, 32/1 becomes 22/1 and 8/1 stays. An
    // invalid end is skipped, which leaves that side unlimited.
    if (lowValid && FractionLess(value, low))
        return low;
    if (highValid && FractionLess(high, value))
        return high;
    return value;
}

// The three bounds are raw 64-bit words whose meaning depends on the type: plain integers, packed
// fractions, or the bit pattern of a double. A caller with doubles must convert them to bits
// first, as a direct cast would store a truncated integer.
void SetRange(sCameraParameterRange& range, uint32_t type, uint64_t low, uint64_t high, uint64_t step)
{
    range.type = type;
    range.isList = 0;
    range.values.clear();
    range.first = low;
    range.second = high;
    range.third = step;
}

// Marks the range as an integer list on each call, so a range that receives no value is not turned
// into a list. Values are appended, and callers rely on starting from a freshly reset range.
void AddListValue(sCameraParameterRange& range, int64_t value)
{
    range.type = kParameterInt;
    range.isList = 1;
    range.values.push_back(static_cast<uint64_t>(value));
}

}  // namespace

// Replaces the contents of names with the full names of at most the first 58 table entries. Later
// entries can still be looked up by name but are not listed.
ResultCode CCameraDeviceClassic::ListParameters(std::vector<std::string>& names)
{
    names.clear();
    auto table = ParameterIdTable();
    for (size_t i = 0; i < table.size() && i < 58; ++i)
        names.push_back(FullParameterName(table[i].name));
    return kVarOK;
}

// Reading goes in two stages. ReadParameterUnlocked first tries to answer without the device
// mutex, so simple values do not wait behind a long camera operation; whatever it does not serve
// is read by ReadParameterLocked with the mutex held.
ResultCode CCameraDeviceClassic::ReadParameter(const std::string& name, sCameraParameter& value)
{
    int32_t id = LookupParameterId(name);
    bool served = false;
    ResultCode result = ReadParameterUnlocked(id, name, value, served);
    if (served)
        return result;
    // An id of 0 or one past the last known id returns success with the value untouched, so kVarOK
    // alone does not prove that something was stored.
    if (id > kIdLast || id == 0)
        return kVarOK;
    // Only the wait for the mutex is timed, not the read that follows. A wait over 250 ms is
    // logged with the parameter name, which points at another operation holding the device for
    // long.
    auto started = std::chrono::steady_clock::now();
    std::lock_guard lock(mDeviceMutex);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (waited.count() > 250)
        Log("ReadParameter(%s) took %dms to lock mutex", name.c_str(), static_cast<int>(waited.count()));
    BeginOperation("ReadParameter(%s)", name.c_str());
    result = ReadParameterLocked(id, name, value);
    EndOperation();
    return result;
}

// When served comes back true the result is final, even if it is an error; when false, the result
// and value are to be ignored and the locked read must follow.
ResultCode CCameraDeviceClassic::ReadParameterUnlocked(int32_t id, const std::string& name, sCameraParameter& value,
                                                       bool& served)
{
    // Set first, so a path has to clear the flag on purpose to send the caller on to the locked
    // read.
    served = true;
    switch (id) {
    case 0:
        served = false;
        return kVarOK;
    // These ids are refused for reading. Among them, LockTilt, FlashRecharge and WhiteBalance can
    // be written, while the capability and name lists are given by ControlParameter.
    case 13:
    case 24:
    case 25:
    case 26:
    case 48:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65: return kDeviceInvalidArgument;
    // These constants are answered before the connection test, so they can be read without a
    // camera link.
    case kIdMinDataBlock:
    case kIdDataBlockAlignment: value.SetInt(512); return kVarOK;
    case kIdPreFetchHeaders: value.SetInt(1); return kVarOK;
    default: break;
    }
    // Ids that may be read without the mutex. The switch below is reached only by members of this
    // list, so a case added there has no effect until its id is listed here too.
    static constexpr int32_t kUnlocked[] = {kIdSensorType, kIdIrType,        kIdSensorWidth,   kIdSensorHeight,
                                            kIdSerialNumber, kIdBodyType,    kIdRunning,       kIdProtocol,
                                            kIdLinkSpeed,  kIdLinkRevision,  kIdTransferSpeed, kIdBackType,
                                            kIdMaxBlockSize, kIdMaxBlockSizeLive, kIdMaxImageBlockSize,
                                            kIdCalibrationBlockSize, kIdCurrentImages, kIdMemoryCard,
                                            kIdTetheredCapture, kIdOrientation};
    if (std::find(std::begin(kUnlocked), std::end(kUnlocked), id) == std::end(kUnlocked)) {
        served = false;
        return kVarOK;
    }
    // served is still true here, so a missing link is reported at once without taking the mutex.
    if (!mHW)
        return kDeviceNotConnected;
    CModePageSystemStatus* status = LatestStatusPage();
    switch (id) {
    case kIdSensorType: value.SetInt(mHW->GetSensorType()); return kVarOK;
    case kIdIrType: value.SetInt(mHW->GetIrType()); return kVarOK;
    case kIdSensorWidth: value.SetInt(CCameraHW::GetLinkFrameWidth(mHW->GetSensorType(), true)); return kVarOK;
    case kIdSensorHeight: value.SetInt(CCameraHW::GetLinkFrameHeight(mHW->GetSensorType(), true)); return kVarOK;
    case kIdSerialNumber: value.SetInt(static_cast<int32_t>(mHW->GetControllerSerialNo())); return kVarOK;
    case kIdBodyType: value.SetInt(mBodyCode); return kVarOK;
    case kIdRunning:
        // Bit 2 of the event flags is preferred, with bit 0 of the short status as the substitute.
        // With neither page the value stays untouched and the call still succeeds.
        if (status != nullptr)
            value.SetInt((status->GetEventFlags() >> 2) & 1);
        else if (mShortStatus)
            value.SetInt(mShortStatus->GetStatusBits() & 1);
        return kVarOK;
    case kIdProtocol: value.SetInt(Generation()); return kVarOK;
    case kIdLinkSpeed: value.SetInt(mHW->GetLinkSpeed()); return kVarOK;
    case kIdLinkRevision: value.SetInt(mHW->GetLinkRevision(false)); return kVarOK;
    case kIdTransferSpeed:
        // Bytes per second: 4,000,000 bytes in 500 ms give 8,000,000. The multiplication is done
        // in double so the factor of 1000 cannot overflow an integer, and a time of 0 gives 0.0
        // instead of a division by zero.
        value.SetDouble(mTransferMs == 0 ? 0.0 : static_cast<double>(mTransferBytes) * 1000.0 / mTransferMs);
        return kVarOK;
    case kIdBackType: value.SetInt(static_cast<int32_t>(mHW->GetBackType())); return kVarOK;
    case kIdMaxBlockSize:
    case kIdMaxBlockSizeLive: value.SetInt(static_cast<int32_t>(mHW->MaxBlockSize())); return kVarOK;
    case kIdMaxImageBlockSize: value.SetInt(static_cast<int32_t>(mHW->MaxImageBlockSize())); return kVarOK;
    case kIdCalibrationBlockSize: value.SetInt(static_cast<int32_t>(mHW->CalibrationBlockSize())); return kVarOK;
    case kIdCurrentImages: {
        // Polling is not allowed here because the mutex is not held. When fresh data is needed,
        // the kDevicePollAgain result is turned into "not served", and the locked path repeats the
        // whole read and polls itself.
        ResultCode result = ReadCurrentImages(name, value, false);
        if (result == kDevicePollAgain)
            served = false;
        return result;
    }
    case kIdMemoryCard:
        if (status != nullptr) {
            // Bit 6 of the event flags answers from the cached page. Without that page, the card
            // page is read from the camera only if bit 0 of the short status is set; if it is
            // clear or the read fails, the value stays untouched.
            value.SetInt((status->GetEventFlags() >> 6) & 1);
        } else if (mShortStatus && (mShortStatus->GetStatusBits() & 1) != 0) {
            CModePageCard card;
            if (mHW->ReadModePage(card, 0x27) == 0)
                value.SetInt(card.IsCardPresent() ? 1 : 0);
        }
        return kVarOK;
    case kIdTetheredCapture: {
        // The state is a single word with the flag in bit 3: a word of 0x0A gives 1 and 0x07 gives
        // 0.
        sHWState* state = mHW->GetHWState();
        if (state == nullptr)
            return kDeviceNotSupported;
        value.SetInt((state->tetherWord >> 3) & 1);
        return kVarOK;
    }
    case kIdOrientation:
        // The cached page can be read without the mutex, but the fallback asks the camera object
        // for its orientation, which is left to the locked path.
        if (status == nullptr) {
            served = false;
            return kVarOK;
        }
        value.SetInt(status->GetOrientation());
        return kVarOK;
    default: served = false; return kVarOK;
    }
}

// Expects the caller to hold mDeviceMutex. Where both sources exist, the cached status page is
// generally preferred to the body page, and several parameters fall back to the link object when
// there is no page.
ResultCode CCameraDeviceClassic::ReadParameterLocked(int32_t id, const std::string& name, sCameraParameter& value)
{
    // Most ids that arrive here skipped the connection test of the unlocked stage, so the link is
    // tested again before anything uses it.
    if (!mHW)
        return kDeviceNotConnected;
    CModePageSystemStatus* status = LatestStatusPage();
    CModePageCameraBody2* body = LatestBodyPage();
    switch (id) {
    case kIdExposureTime: {
        // The capture page is read only when a body page exists. If there is none or the read
        // fails, the exposure time held by the link object is returned, so this parameter does not
        // fail while connected.
        if (body != nullptr) {
            CModePageCapture2 capture(true);
            if (mHW->ReadModePage(capture, 0x23) == 0) {
                value.SetInt(static_cast<int32_t>(capture.GetExposureTime()));
                return kVarOK;
            }
        }
        value.SetInt(static_cast<int32_t>(mHW->GetExposureTimeMs()));
        return kVarOK;
    }
    case kIdFocusMode:
        if (status != nullptr) {
            // The four bits from bit 16 up carry a status code that differs from the parameter's
            // own numbering: 0x00030000 holds code 3 and is reported as 0, and code 6 is reported
            // as 3. Any other code leaves the value untouched and still returns success.
            switch (status->GetModeBits() >> 16 & 0xF) {
            case 1: value.SetInt(1); break;
            case 2: value.SetInt(2); break;
            case 3: value.SetInt(0); break;
            case 6: value.SetInt(3); break;
            default: break;
            }
            return kVarOK;
        }
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetInt(static_cast<int32_t>(body->GetFocusMode()));
        return kVarOK;
    case kIdExposureMode:
        if (status != nullptr) {
            // Three bits from bit 8, with the lightmeter mode in the three bits above them. Mode
            // bits of 0x1A00 give exposure mode 2 here and lightmeter mode 3 in the lightmeter
            // case.
            value.SetInt(static_cast<int32_t>(status->GetModeBits() >> 8 & 7));
            return kVarOK;
        }
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetInt(body->GetExposureMode() & 7);
        return kVarOK;
    case kIdMirror:
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetInt(body->GetMirrorPosition());
        return kVarOK;
    case kIdCameraStep:
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetInt(body->GetStep());
        return kVarOK;
    case kIdLightmeter:
        if (status != nullptr) {
            value.SetInt(static_cast<int32_t>(status->GetModeBits() >> 11 & 7));
            return kVarOK;
        }
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetInt(static_cast<int32_t>(body->GetLightmeterMode()));
        return kVarOK;
    case kIdEvAdjust:
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetDouble(body->GetEvAdjust());
        return kVarOK;
    case kIdAperture:
        // For this body the lens shutter adapter, once active, is the source of aperture and
        // exposure time, and the cached pages are not consulted.
        if (mBodyCode == kLensShutterBody && IsLensShutterActive())
            return ReadLensShutterValue(true, value);
        // While an aperture write waits in the body page, the status page can still hold the
        // earlier aperture. Skipping it makes a read after a write return the value just set.
        if (!mAperturePending && status != nullptr) {
            // The exposure bits hold the aperture code in the second byte and the shutter code in
            // the lowest: 0x2A35 splits into aperture code 0x2A and shutter code 0x35. Both are
            // codes and need converting to fractions.
            value.SetRational(ApertureCodeToFNumber(static_cast<int32_t>(status->GetExposureBits() >> 8 & 0xFF)));
            return kVarOK;
        }
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetRational(body->GetAperture());
        return kVarOK;
    case kIdShutter:
        if (mBodyCode == kLensShutterBody && IsLensShutterActive())
            return ReadLensShutterValue(false, value);
        if (status != nullptr) {
            value.SetRational(ShutterCodeToExposureTime(static_cast<int32_t>(status->GetExposureBits() & 0xFF)));
            return kVarOK;
        }
        if (body == nullptr)
            return kDeviceNotSupported;
        value.SetRational(body->GetShutter());
        return kVarOK;
    // Mirrors the write side, which stores a new ISO in the status page if there is one and in
    // mStoredIso otherwise, so a value reads back from the place it was put.
    case kIdIso: value.SetDouble(status != nullptr ? status->GetIso() : mStoredIso); return kVarOK;
    case kIdTemperature: {
        int16_t temperature = 0;
        if (mHW->ReadTemperatureRounded(temperature) != 0)
            return kDeviceFailed;
        value.SetInt(temperature);
        return kVarOK;
    }
    case kIdSensorType:
    case kIdIrType:
    case kIdSensorWidth:
    case kIdSensorHeight:
    case kIdSerialNumber:
    case kIdBodyType:
    case kIdRunning:
    case kIdProtocol:
    case kIdLinkSpeed:
    case kIdLinkRevision:
    case kIdTransferSpeed:
    case kIdBackType:
    case kIdMaxBlockSize:
    case kIdMaxImageBlockSize:
    case kIdCalibrationBlockSize:
    case kIdTetheredCapture:
    case kIdMaxBlockSizeLive:
    case kIdMemoryCard: {
        // The flag is dropped on purpose: each id in this group is served completely by the
        // unlocked function, so its result can be returned as it is.
        bool served = false;
        return ReadParameterUnlocked(id, name, value, served);
    }
    case kIdAccelerometer: {
        double axes[3] = {};
        if (mHW->ReadAccelerometer(axes) != 0)
            return kDeviceFailed;
        // The axes are added one by one, so the value is reset first; otherwise whatever the
        // caller passed in would stay in front of the three numbers.
        value = sCameraParameter{};
        for (double axis : axes)
            value.AddDouble(axis);
        return kVarOK;
    }
    case kIdCardImageCount: value.SetInt(mHW->GetCardImageCount(false)); return kVarOK;
    case kIdSensorUnitEeprom: {
        uint8_t record[CVarnelholmHW::kSensorUnitRecordSize] = {};
        // The parameter name can carry numbers of its own. Here a nonzero first number sets the
        // second argument of the read, and a missing one counts as 0.
        if (!mHW->ReadSensorUnitEeprom(record, GetListValueOrZero(name, 0) != 0))
            return kDeviceNotSupported;
        value = sCameraParameter(record, sizeof record);
        return kVarOK;
    }
    case kIdPowerMode: {
        int mode = 0;
        if (mHW->GetRoduduedPowerMode(&mode) != 0)
            return kDeviceNotSupported;
        value.SetInt(mode);
        return kVarOK;
    }
    case kIdVolumeLabel: {
        CModePageCardFAT fat;
        if (mHW->ReadModePage(fat, 0x2A) != 0)
            return kDeviceNotSupported;
        // One byte longer than the 12 characters taken and zero-filled, so a label that fills all
        // 12 is still bounded and a shorter one ends at its terminator.
        char label[13] = {};
        fat.GetVolumeLabel(label);
        value.SetString(std::string_view(label, strnlen(label, 12)));
        return kVarOK;
    }
    case kIdLiveVideo: {
        // A CMOS back sends its frames from offset 0 without a page read of its own, so the
        // frame size the reads are held to is learnt here; a block whose read-out mode is 1
        // carries the size the camera reported when the request was written.
        if (HasCmosSensor()) {
            // The page gives the frame size first, and a setup with read-out mode 1 then overrides
            // it. The order matters, since both write mFrameRemaining.
            CModePageLiveVideoCF page;
            if (mHW->ReadModePage(page, 0x26) == 0)
                mFrameRemaining = page.GetFrameBytes();
            sLiveVideoSetup setup;
            std::memcpy(&setup, mLiveVideoBlock, sizeof setup);
            // A negative size is raised to 0 before the cast; otherwise -1 would become
            // 4,294,967,295 bytes.
            if (setup.readoutMode == 1)
                mFrameRemaining = static_cast<uint32_t>(std::max(setup.frameBytes, 0));
        }
        value = sCameraParameter(mLiveVideoBlock, sizeof mLiveVideoBlock);
        return kVarOK;
    }
    case kIdTransmitBusy: {
        // This page is read from the camera on every call instead of being taken from a cache, and
        // bit 8 of its status is the answer.
        CModePageStatus2 page(false);
        if (mHW->ReadModePage(page, 0x21) != 0)
            return kDeviceFailed;
        value.SetInt((page.GetStatusBits() >> 8) & 1);
        return kVarOK;
    }
    case kIdFirmwareUnit: value.SetInt(static_cast<int32_t>(mHW->GetVersionInfo(25))); return kVarOK;
    case kIdSensorUnitType: value.SetInt(mHW->GetSensorUnitType()); return kVarOK;
    case kIdMemorySlotCount:
        // Three sources in order: the status page, then the remembered count, then the link
        // object. A remembered count of 0 means it is not known and is passed over.
        if (status != nullptr)
            value.SetInt(status->GetMemorySlotCount());
        else if (mMemorySlotCount != 0)
            value.SetInt(mMemorySlotCount);
        else
            value.SetInt(mHW->GetMemorySlotCount());
        return kVarOK;
    case kIdFirmwareVersion:
        // The first number in the name selects which version is returned, 0 if there is none;
        // kIdFirmwareUnit is the same query fixed to 25.
        value.SetInt(static_cast<int32_t>(mHW->GetVersionInfo(GetListValueOrZero(name, 0))));
        return kVarOK;
    case kIdSerialString: {
        char text[129] = {};
        mHW->GetSerialString(text, 128);
        value.SetString(std::string_view(text, strnlen(text, 128)));
        return kVarOK;
    }
    case kIdImageHeaderSize: {
        CVarnelholmHW* classic = GetCameraHW();
        if (classic == nullptr)
            return kDeviceNotSupported;
        value.SetInt(static_cast<int32_t>(classic->GetDiskRecord().imageBlockSize));
        return kVarOK;
    }
    case kIdLogicalMultiPositions: {
        CVarnelholmHW* classic = GetCameraHW();
        uint8_t x[16] = {};
        uint8_t y[16] = {};
        if (classic == nullptr || !classic->GetLogicalMultiPositions(x, y))
            return kDeviceNotSupported;
        value = sCameraParameter{};
        // The list starts with the number of positions and then alternates x and y, so 16
        // positions make 33 values.
        value.AddInt(static_cast<int32_t>(std::size(x)));
        for (size_t i = 0; i < std::size(x); ++i) {
            value.AddInt(x[i]);
            value.AddInt(y[i]);
        }
        return kVarOK;
    }
    case kIdDateTime: {
        CX12_Date date;
        // A clock that cannot be read gives success with an untouched value, so a caller should
        // check that it received text.
        if (mHW->GetDateTime(date) != 0)
            return kVarOK;
        CDateTime time(date.year, date.month, date.day, date.hour, date.minute, date.second, CDateTime::kNoGMTOffset);
        char text[kDateTextLimit + 1] = {};
        time.FormatExif(text, sizeof text);
        value.SetString(std::string_view(text, strnlen(text, kDateTextLimit)));
        return kVarOK;
    }
    case kIdRealBodyType: {
        value = sCameraParameter{};
        // For this body family the relay page tells which body is attached. Its answer has two
        // values, the code and the feature word; if the page cannot be read, or for another
        // family, only mBodyCode is returned. The number of values tells the two cases apart.
        if (mBodyCode == kTestedBodyFamily) {
            CModePageI2Crelay2 relay(true);
            if (mHW->ReadModePage(relay, 0x2D) == 0) {
                int32_t code = relay.GetBodyCode();
                // Code 99 from the relay is not passed on: mBodyCode is reported in its place.
                value.AddInt(code == 99 ? mBodyCode : code);
                value.AddInt(static_cast<int32_t>(relay.GetBodyFeatureWord()));
                return kVarOK;
            }
        }
        value.AddInt(mBodyCode);
        return kVarOK;
    }
    case kIdConfiguration: {
        // The name supplies the block number and then the byte count. A name without a count
        // yields 0 and is refused; 65536 is the largest count accepted.
        int32_t block = GetListValueOrZero(name, 0);
        int32_t size = GetListValueOrZero(name, 1);
        // The size comes from the caller's text: it is bounded before anything is allocated.
        if (size <= 0 || size > kConfigurationLimit || block < 0)
            return kDeviceInvalidArgument;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (mHW->ReadConfiguration(bytes.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(block)) != 0)
            return kDeviceNotSupported;
        value = sCameraParameter(bytes.data(), bytes.size());
        return kVarOK;
    }
    // The mutex is held here, so the read may poll the camera itself when the cached data is
    // missing or old.
    case kIdCurrentImages: return ReadCurrentImages(name, value, true);
    case kIdFocalLength:
        if (body == nullptr)
            return kVarOK;
        // mLens is refreshed from the current body page before use, so the focal range belongs to
        // the lens the page describes.
        UpdateLensData(*body);
        value = sCameraParameter{};
        value.AddRational(mLens.focal[0]);
        value.AddRational(mLens.focal[1]);
        return kVarOK;
    case kIdBattery:
        if (status == nullptr)
            return kDeviceNotSupported;
        value.SetInt(status->GetBatteryState());
        return kVarOK;
    case kIdOrientation:
        // The type of the answer depends on the source: an integer from the status page, a double
        // from the link object.
        if (status != nullptr)
            value.SetInt(status->GetOrientation());
        else
            value.SetDouble(mHW->GetOrientation());
        return kVarOK;
    default: return kDeviceInvalidArgument;
    }
}

// Dereferences mHW without testing it, so callers must have checked the link first. Type 16 is not
// in the set although its neighbours are.
bool CCameraDeviceClassic::HasCmosSensor()
{
    int32_t sensor = mHW->GetSensorType();
    return sensor == 15 || sensor == 17 || sensor == 18 || sensor == 19;
}

// Returns the first value of the RealBodyType parameter, or 0 when it cannot be read or converted.
int32_t CCameraDeviceClassic::RealBodyFamily()
{
    sCameraParameter real;
    int32_t family = 0;
    // ControlParameter calls this with mDeviceMutex already held, and this id is not in the
    // unlocked list, so ReadParameter locks the mutex a second time on the same thread. The mutex
    // must therefore permit repeated locking by its owner.
    if (ReadParameter(FullParameterName(kParamRealBodyType), real) != 0 || real.values.empty() ||
        ConvertParameterToInt(real.values[0], real.type, family) != 0)
        return 0;
    return family;
}

bool CCameraDeviceClassic::RealBodyFamilyHasModes()
{
    // A tested-family page may leave its focus modes and capabilities empty; every relay
    // family but 99 and 148 has them.
    int32_t family = RealBodyFamily();
    // A family of 0, which RealBodyFamily gives when the read fails, also counts as having the
    // modes.
    return family != 99 && family != 148;
}

// Callers test IsLensShutterActive first, because the adapter is dereferenced here without a
// check. On failure the value is left as it was.
ResultCode CCameraDeviceClassic::ReadLensShutterValue(bool aperture, sCameraParameter& value)
{
    uint32_t packed = 0;
    ResultCode result =
        aperture ? GetLensShutter()->GetAperture(packed) : GetLensShutter()->GetExposureTime(packed);
    if (result == kVarOK)
        value.SetRational(packed);
    return result;
}

ResultCode CCameraDeviceClassic::LensShutterRange(bool aperture, bool& canRead, bool& canWrite,
                                                  sCameraParameterRange& range)
{
    // Cleared because ControlParameter may already have filled the range from the body page before
    // turning to the adapter.
    range = sCameraParameterRange{};
    return aperture ? GetLensShutter()->GetApertureRange(canRead, canWrite, range, true)
                    : GetLensShutter()->GetExposureRange(canRead, canWrite, range, true);
}

// Returns three numbers: an image count, an image id and the exposure time still to run. The name
// may carry two numbers, an id to count from and a minimum exposure, and which of them are present
// changes what is counted. Callers without the mutex must pass allowPoll as false and handle
// kDevicePollAgain.
ResultCode CCameraDeviceClassic::ReadCurrentImages(const std::string& name, sCameraParameter& value, bool allowPoll)
{
    int32_t since = 0;
    int32_t minimum = 0;
    bool hasFirst = FindListValue(name, since, 0);
    bool both = hasFirst && FindListValue(name, minimum, 1);
    uint32_t count = 0;
    uint32_t reportedId = 0;
    uint32_t remaining = 0;
    ResultCode result = kVarOK;
    // Generation 4 keeps its slots with the status page, other generations need mMemory. Without
    // that source, the link object is asked for a count instead.
    bool havePage = Generation() == 4 ? LatestStatusPage() != nullptr : mMemory != nullptr;
    if (!havePage) {
        uint32_t id = 0;
        uint32_t left = 0;
        // A negative count is treated as 0. The id and remaining time it supplies are passed on
        // only when the name carried both numbers.
        count = static_cast<uint32_t>(std::max(0, mHW->GetRemoteExposureCount(false, &id, &left)));
        if (both) {
            reportedId = id;
            remaining = left;
        }
    } else {
        uint32_t largest = 0;
        uint32_t largestCounted = 0;
        for (const sMemorySlot& slot : LatestSlots()) {
            if (slot.state == 0)
                continue;
            // largest covers every occupied slot, while largestCounted covers only those newer
            // than the given id. The first finds the running exposure below, the second becomes
            // the reported id.
            largest = std::max(largest, slot.imageId);
            if (both) {
                // With a given id of 10 and slots holding 9, 11 and 12, the count is 2 and the
                // reported id 12. If nothing is newer, the count and the id both stay 0.
                if (slot.imageId > static_cast<uint32_t>(since)) {
                    ++count;
                    largestCounted = std::max(largestCounted, slot.imageId);
                }
            } else if (!(hasFirst && since == 0) || slot.preview || slot.final) {
                // With a single number of 0 in the name, only slots that have a preview or a final
                // image are counted. With no number, or another single number, every occupied slot
                // counts.
                ++count;
            }
        }
        if (both && count != 0) {
            CModePageCameraBody2* body = LatestBodyPage();
            // Looks for the capture record of the newest image to work out how long its exposure
            // still runs. Without a body page no record is used and the remaining time stays 0.
            for (const sCaptureTime& entry : mCaptureTimes) {
                if (body == nullptr || entry.imageId != largest)
                    continue;
                UpdateLensData(*body);
                uint32_t now = Now();
                // An exposure added at 1000 and lasting 5000 has 2000 left at time 4000. The
                // difference is tested as a signed number, so one that ended (at 7000 it is -1000)
                // gives 0 instead of a huge unsigned value, and a wrap of the millisecond clock
                // does no harm. Exposures shorter than the requested minimum are not reported.
                if (entry.exposureMs >= static_cast<uint32_t>(minimum) &&
                    static_cast<int32_t>(entry.added + entry.exposureMs - now) > 0 &&
                    (mBodyLevel > 0 || (mLens.capabilities & 0x1400) != 0))
                    remaining = entry.added + entry.exposureMs - now;
                break;
            }
            reportedId = std::max(static_cast<uint32_t>(since), largestCounted);
        } else if (!both) {
            reportedId = hasFirst ? static_cast<uint32_t>(since) : 0;
        }
        // A query with the single number 0 that finds nothing asks for a poll at once. The numbers
        // returned are still those gathered before it, so the new state shows in the next read.
        if (count == 0 && reportedId == 0 && !both && hasFirst && since == 0) {
            if (allowPoll)
                PollNow();
            else
                result = kDevicePollAgain;
        }
        // A mLastPollDone of 0 means there is no poll time to measure from, so the age tests are
        // skipped.
        if (result == kVarOK && mLastPollDone != 0) {
            uint32_t age = Now() - mLastPollDone;
            if (age > 2500) {
                if (age > 25000)
                    Log("ReadParameter() %d since last poll", static_cast<int>(age));
                if (allowPoll)
                    PollNow();
                else
                    result = kDevicePollAgain;
            }
            // The age is measured again with a tighter limit. Data 1000 ms old passes the first
            // test and is polled here, while a poll that has just finished above brings the age
            // under 700 and prevents a second one.
            if (result == kVarOK && Now() - mLastPollDone > 700) {
                if (allowPoll)
                    PollNow();
                else
                    result = kDevicePollAgain;
            }
        }
    }
    // The three numbers are stored even with kDevicePollAgain; the unlocked caller then goes to
    // the locked read, which replaces them.
    value = sCameraParameter{};
    value.AddInt(static_cast<int32_t>(count));
    value.AddInt(static_cast<int32_t>(reportedId));
    value.AddInt(static_cast<int32_t>(remaining));
    return result;
}

// Common path for body settings. With a body page, put changes the cached page and mask marks the
// field as changed; without one, direct sends the setting through the link object.
ResultCode CCameraDeviceClassic::BodyWrite(uint32_t mask, const std::function<void(CModePageCameraBody2&)>& put,
                                           const std::function<int()>& direct)
{
    CModePageCameraBody2* body = LatestBodyPage();
    // This is the only path where the result comes from the camera. A batched write returns kVarOK
    // before the camera has seen the value.
    if (body == nullptr)
        return Mapped(direct());
    put(*body);
    // The first write of a batch clears the mask left in the page, and later ones add to it. Focus
    // mode followed by mirror gives 0x80000 | 0x100000 = 0x180000. Without the clearing, fields
    // that were not changed would be marked for writing; clearing each time would lose the earlier
    // changes.
    if (!mOtherBodyPending)
        body->SetWriteMask(0);
    body->SetWriteMask(body->GetWriteMask() | mask);
    mOtherBodyPending = true;
    return kVarOK;
}

// Aperture and shutter do not go through BodyWrite: they set their own pending flags instead of a
// mask bit. The lens limits apply only to a value stored in the page; without one the fraction is
// passed on as given.
ResultCode CCameraDeviceClassic::LimitedBodyFraction(uint32_t value, bool aperture)
{
    CModePageCameraBody2* body = LatestBodyPage();
    if (body == nullptr)
        return Mapped(aperture ? mHW->WriteCameraApertureRational(value) : mHW->WriteCameraShutterRational(value));
    // The limits come from mLens, so it has to be brought up to date with the page before the
    // value is limited.
    UpdateLensData(*body);
    if (aperture) {
        body->SetAperture(LimitFraction(value, mLens.aperture[0], mLens.aperture[1]));
        mAperturePending = true;
    } else {
        // The packed values 1/0 and 3/0 are let through untouched. LimitFraction would treat their
        // zero denominator as invalid and replace them with an end of the range.
        bool special = value == (1u << 16) || value == (3u << 16);
        // The shutter range runs from the shortest to the longest time.
        body->SetShutter(special ? value : LimitFraction(value, mLens.shutter[0], mLens.shutter[1]));
        mShutterPending = true;
    }
    return kVarOK;
}

// Converts the value to the type the parameter needs and then stores it in a cached page or sends
// it through the link object. An id of 0 returns success before the mutex is taken.
ResultCode CCameraDeviceClassic::WriteParameter(const std::string& name, const sCameraParameter& value)
{
    int32_t id = LookupParameterId(name);
    if (id == 0)
        return kVarOK;
    std::lock_guard lock(mDeviceMutex);
    if (!mHW)
        return kDeviceNotConnected;
    if (id > kIdLast)
        return kVarOK;
    BeginOperation("WriteParameter(%s)", name.c_str());
    // Ends the operation in its destructor, so each of the many early returns below closes what
    // BeginOperation opened.
    struct sEnd {
        CCameraDeviceClassic& device;
        ~sEnd() { device.EndOperation(); }
    } end{*this};
    // Shared by the integer parameters: an empty value list is reported as kDeviceValueMissing
    // before element 0 is touched, and a failed conversion is passed back to the caller.
    auto first = [&](int32_t& out) -> ResultCode {
        if (value.values.empty())
            return kDeviceValueMissing;
        return ConvertParameterToInt(value.values[0], value.type, out);
    };
    int32_t integer = 0;
    ResultCode result = kVarOK;
    switch (id) {
    case kIdExposureTime: {
        if ((result = first(integer)) != 0)
            return result;
        // Anything under 125 is raised to it, so 50 becomes 125. This also takes care of negative
        // input, which the cast would turn into a very long exposure.
        uint32_t ms = static_cast<uint32_t>(std::max(integer, 125));
        if (LatestBodyPage() != nullptr) {
            CModePageCapture2 capture(true);
            // The page is read, changed and written back so that its other fields keep the values
            // the camera has. If it cannot be read, it is not written at all.
            if (mHW->ReadModePage(capture, 0x23) == 0) {
                capture.SetExposureTime(ms);
                mHW->WriteModePage(capture, 0x23, false);
            }
        }
        // The link object gets the time in every case, because ReadParameter falls back to it when
        // the capture page is not available.
        mHW->SetExposureTime(ms);
        return kVarOK;
    }
    case kIdFocusMode:
        if ((result = first(integer)) != 0)
            return result;
        return BodyWrite(0x80000, [&](CModePageCameraBody2& p) { p.SetFocusMode(static_cast<uint32_t>(integer)); },
                         [&] { return mHW->SetFocusMode(integer); });
    case kIdExposureMode:
        if ((result = first(integer)) != 0)
            return result;
        result = BodyWrite(0x2000, [&](CModePageCameraBody2& p) { p.SetExposureMode(static_cast<uint16_t>(integer)); },
                           [&] { return mHW->SetExposureMode(integer); });
        AddChangedParameter(name);
        return result;
    case kIdMirror:
        if ((result = first(integer)) != 0)
            return result;
        mMirrorChanged = true;
        return BodyWrite(0x100000,
                         [&](CModePageCameraBody2& p) { p.SetMirrorPosition(static_cast<uint16_t>(integer)); },
                         [&] { return mHW->SetMirrorPosition(integer); });
    case kIdCameraStep:
        if ((result = first(integer)) != 0)
            return result;
        return BodyWrite(0x200000, [&](CModePageCameraBody2& p) { p.SetStep(static_cast<uint16_t>(integer)); },
                         [&] { return mHW->SetCameraStep(integer); });
    case kIdLightmeter:
        if ((result = first(integer)) != 0)
            return result;
        return BodyWrite(0x20000,
                         [&](CModePageCameraBody2& p) { p.SetLightmeterMode(static_cast<uint32_t>(integer)); },
                         [&] { return mHW->SetLightmeterMode(integer); });
    case kIdEvAdjust: {
        double stops = 0;
        if (value.values.empty())
            return kDeviceValueMissing;
        if ((result = ConvertParameterToDouble(value.values[0], value.type, stops)) != 0)
            return result;
        return BodyWrite(0x40000, [&](CModePageCameraBody2& p) { p.SetEvAdjust(stops); },
                         [&] { return mHW->SetEvAdjust(stops); });
    }
    case kIdAperture:
    case kIdShutter: {
        uint32_t fraction = 0;
        if (value.values.empty())
            return kDeviceValueMissing;
        // A packed fraction is taken as it is, without conversion, so the special values with a
        // zero denominator reach LimitedBodyFraction intact.
        if (value.type == kParameterRational)
            fraction = static_cast<uint32_t>(value.values[0]);
        else if ((result = ConvertParameterToRational(value.values[0], value.type, fraction)) != 0)
            return result;
        if (mBodyCode == kLensShutterBody && IsLensShutterActive())
            return id == kIdAperture ? GetLensShutter()->SetAperture(fraction)
                                     : GetLensShutter()->SetExposureTime(fraction);
        return LimitedBodyFraction(fraction, id == kIdAperture);
    }
    case kIdIso: {
        double iso = 0;
        if (value.values.empty())
            return kDeviceValueMissing;
        if ((result = ConvertParameterToDouble(value.values[0], value.type, iso)) != 0)
            return result;
        // Written as a negated range test so that NaN, for which every comparison is false, is
        // refused too. The limit also makes sure the rounded number fits the 16-bit field of the
        // status page.
        if (!(iso >= 0 && iso <= 65535))
            return kDeviceInvalidArgument;
        if (CModePageSystemStatus* status = LatestStatusPage())
            status->SetIso(static_cast<uint16_t>(std::lround(iso)));
        else
            mStoredIso = iso;
        mIsoPending = true;
        return kVarOK;
    }
    case kIdBodyType: {
        if ((result = first(integer)) != 0)
            return result;
        CModePageCameraBody2* body = LatestBodyPage();
        // Without a body page there is nothing to change, and the write succeeds without effect.
        if (body == nullptr)
            return kVarOK;
        CVarnelholmHW* classic = GetCameraHW();
        if (classic == nullptr)
            return kDeviceFailed;
        // The low 16 bits are the body code and bit 16 is an option to skip selecting the body in
        // the link object. 0x10093 means code 147 without the selection; 0x93 selects it as well.
        int32_t code = integer & 0xFFFF;
        // The body page stores the entry number found here, not the body code, so the comparison
        // and the write below both use entry.
        int32_t entry = classic->FindBodyEntry(code);
        if (entry < 0)
            return kDeviceInvalidArgument;
        if ((integer & 0x10000) == 0) {
            int accepted = code;
            if (!classic->SelectBodyType(accepted, false))
                return kDeviceInvalidArgument;
        }
        // The immediate poll happens only when the entry really changes, so writing the current
        // body again costs no camera traffic for a poll.
        if (body->GetBodyType() != entry) {
            body->SetBodyType(static_cast<uint16_t>(entry));
            mBodyChanged = true;
            PollNow();
        }
        return kVarOK;
    }
    case kIdLockTilt: {
        bool on = false;
        if (value.values.empty())
            return kDeviceValueMissing;
        if ((result = ConvertParameterToBool(value.values[0], value.type, on)) != 0)
            return result;
        return Mapped(mHW->SetLockTiltSensor(on));
    }
    case kIdFlashRecharge:
        if ((result = first(integer)) != 0)
            return result;
        // Negative delays are treated as 0.
        mHW->SetShotDelay(std::max(integer, 0));
        return kVarOK;
    case kIdPowerMode:
        if ((result = first(integer)) != 0)
            return result;
        return Mapped(mHW->SetRoduduedPowerMode(integer));
    case kIdConfiguration: {
        // A value of any type but bytes is ignored and reported as success.
        if (value.type != kParameterBytes)
            return kVarOK;
        std::vector<uint8_t> bytes(value.values.size());
        if ((result = ConvertParameterToBytes(value.values, value.type, bytes.data(), bytes.size())) != 0)
            return result;
        // The block number comes from the name while the length is that of the value itself,
        // unlike the read, which takes both from the name.
        int32_t block = GetListValueOrZero(name, 0);
        if (block < 0)
            return kDeviceInvalidArgument;
        return mHW->WriteConfiguration(bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(block)) == 0
                   ? kVarOK
                   : kDeviceNotSupported;
    }
    case kIdLiveVideo: {
        // The new setup is built in a copy, so input that is refused leaves mLiveVideoBlock as it
        // was. Input shorter than the block replaces only its beginning, and the rest keeps its
        // earlier contents.
        uint8_t block[sizeof mLiveVideoBlock];
        std::memcpy(block, mLiveVideoBlock, sizeof block);
        if (value.type == kParameterBytes) {
            if (value.values.size() > sizeof block)
                return kDeviceInvalidArgument;
            if ((result = ConvertParameterToBytes(value.values, value.type, block, value.values.size())) != 0)
                return result;
        } else {
            // A list of integers whose first value counts the values.
            int32_t words[sizeof block / 4] = {};
            size_t count = value.values.size();
            // The count is checked against the array before conversion. A list such as 3, a, b is
            // the shortest accepted, and its first value must equal the number of values passed.
            if (count < 3 || count > std::size(words))
                return kDeviceInvalidArgument;
            if ((result = ConvertParameterArrayToInts(words, count, value.values, value.type)) != 0)
                return result;
            if (words[0] != static_cast<int32_t>(count))
                return kDeviceInvalidArgument;
            std::memcpy(block, words, count * 4);
        }
        std::memcpy(mLiveVideoBlock, block, sizeof block);
        // Both flags are cleared before the request goes out, so a frame from before this setup is
        // no longer marked ready.
        mFrameReady = mPreviousFrameReady = false;
        sLiveVideoSetup setup;
        // The setup is copied to and from the raw block at full size, so a change to the structure
        // that alters its size has to fail at build time.
        static_assert(sizeof setup == sizeof mLiveVideoBlock);
        std::memcpy(&setup, mLiveVideoBlock, sizeof setup);
        result = Mapped(mHW->WriteLiveVideoParameters(setup));
        // The camera's answer (frame size, geometry) comes back in the block.
        std::memcpy(mLiveVideoBlock, &setup, sizeof setup);
        if (mLiveVideoRunning)
            mFramePosted = false;
        return result;
    }
    case kIdDateTime: {
        std::string text;
        if ((result = ConvertParameterToString(value, text)) != 0)
            return result;
        CDateTime time;
        // The calendar check comes before the narrowing below: it refuses dates such as 30
        // February and keeps the month and day within what a byte can hold.
        if (!time.ParseExif(text) || !IsCalendarTime(time))
            return kDeviceInvalidArgument;
        CX12_Date date;
        date.year = static_cast<uint16_t>(time.GetYear());
        date.month = static_cast<uint8_t>(time.GetMonth());
        date.day = static_cast<uint8_t>(time.GetDay());
        date.hour = static_cast<uint8_t>(time.GetHour());
        date.minute = static_cast<uint8_t>(time.GetMinute());
        date.second = static_cast<uint8_t>(time.GetSecond());
        return Mapped(mHW->SetDateTime(date));
    }
    case kIdWhiteBalance: {
        int32_t pair[2] = {};
        // Fewer than two values are ignored and reported as success; values after the second are
        // not used.
        if (value.values.size() < 2)
            return kVarOK;
        if ((result = ConvertParameterArrayToInts(pair, 2, value.values, value.type)) != 0)
            return result;
        mHW->SetWhiteBalance(pair[0], pair[1]);
        return kVarOK;
    }
    default: return kDeviceInvalidArgument;
    }
}

// Reports whether a parameter can be read or written now and which values it takes, as a range or
// a list. Many answers depend on the body and lens, so they may change when either does.
ResultCode CCameraDeviceClassic::ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                                  sCameraParameterRange& range)
{
    // The outputs are reset before the first return, so even an unknown name gives "not readable,
    // not writable" and an empty range.
    canRead = canWrite = false;
    range = sCameraParameterRange{};
    range.type = kParameterInt;
    int32_t id = LookupParameterId(name);
    if (id > kIdLast)
        return kVarOK;
    std::lock_guard lock(mDeviceMutex);
    BeginOperation("ControlParameter(%s)", name.c_str());
    struct sEnd {
        CCameraDeviceClassic& device;
        ~sEnd() { device.EndOperation(); }
    } end{*this};
    // A missing link is not an error here. Parameters with fixed ranges are still described, and
    // those that need the body page return with both flags false.
    CModePageCameraBody2* body = mHW ? LatestBodyPage() : nullptr;
    // A list with fewer than two entries offers no choice, so the parameter is then left neither
    // readable nor writable.
    auto listOfTwo = [&] {
        if (range.values.size() >= 2)
            canRead = canWrite = true;
    };
    switch (id) {
    case kIdExposureTime:
        canRead = canWrite = true;
        SetRange(range, kParameterInt, 0, 0x7FFFFFFF, 1);
        return kVarOK;
    case kIdFocusMode:
        if (body == nullptr)
            return kVarOK;
        UpdateLensData(*body);
        // Has to follow UpdateLensData, whose result it completes. The 7 sets the three lowest
        // bits, which the tests below turn into modes 0, 1 and 2.
        if (mBodyCode == kTestedBodyFamily && mLens.focusCapabilities == 0 && RealBodyFamilyHasModes())
            mLens.focusCapabilities = 7;
        // Bits and modes do not share an order: bit 1 stands for mode 0, bit 4 for mode 1, bit 2
        // for mode 2 and bit 8 for mode 3.
        if ((mLens.focusCapabilities & 1) != 0)
            AddListValue(range, 0);
        if ((mLens.focusCapabilities & 4) != 0)
            AddListValue(range, 1);
        if ((mLens.focusCapabilities & 2) != 0)
            AddListValue(range, 2);
        if ((mLens.focusCapabilities & 8) != 0)
            AddListValue(range, 3);
        listOfTwo();
        return kVarOK;
    case kIdMirror:
        if (body == nullptr)
            return kVarOK;
        AddListValue(range, 1);
        // A mirror position of 255 leaves value 1 as the single entry, and listOfTwo then keeps
        // both flags false.
        if (body->GetMirrorPosition() != 255)
            AddListValue(range, 0);
        listOfTwo();
        return kVarOK;
    case kIdAperture:
    case kIdShutter: {
        if (body == nullptr)
            return kVarOK;
        UpdateLensData(*body);
        bool aperture = id == kIdAperture;
        // The low byte of the step word applies to aperture and shutter, the high byte to the
        // exposure adjustment. A word of 0x0604 on a body of level 3 gives steps of 1/3 here.
        // Bodies under level 3 are taken to use code 12.
        uint32_t code = mBodyLevel >= 3 ? (body->GetStep() & 0xFF) : 12;
        canWrite = (mLens.capabilities & (aperture ? 0x200u : 0x400u)) != 0;
        canRead = (mLens.capabilities & (aperture ? 0x2000u : 0x4000u)) != 0 || mBodyCode == kTestedBodyFamily;
        uint32_t step = 0;
        // The step is packed as a fraction: code 4 becomes 1/3, code 6 becomes 1/2 and code 12
        // becomes 1/12. Code 0 is accepted as 1/3 only for the tested body family.
        if (code == 4 || (code == 0 && mBodyCode == kTestedBodyFamily))
            step = 1u << 16 | 3;
        else if (code == 6)
            step = 1u << 16 | 2;
        else if (code == 12)
            step = 1u << 16 | 12;
        // With an unknown step code the rights found from the lens are withdrawn, and only an
        // active lens shutter adapter can still supply a range.
        if (step == 0) {
            canRead = canWrite = false;
            return IsLensShutterActive() ? LensShutterRange(aperture, canRead, canWrite, range) : kVarOK;
        }
        const uint32_t* ends = aperture ? mLens.aperture : mLens.shutter;
        SetRange(range, kParameterRational, ends[0], ends[1], step);
        range.secondFlag = 1;
        // When the lens allows neither reading nor writing, the adapter's rights and range replace
        // what was filled in just above.
        if (!canRead && !canWrite && IsLensShutterActive())
            return LensShutterRange(aperture, canRead, canWrite, range);
        return kVarOK;
    }
    case kIdExposureMode: {
        if (body == nullptr)
            return kVarOK;
        uint32_t word = body->GetCapabilities(2);
        if (body->Has(76, 4))
            word |= 0x80;
        // Mode 0 is listed for every body. If modes 1 to 4 are not added, it stays alone and the
        // parameter is left without access.
        AddListValue(range, 0);
        if ((word & ~0x80u) != 0 || mBodyCode == kTestedBodyFamily)
            for (int mode = 1; mode <= 4; ++mode)
                AddListValue(range, mode);
        listOfTwo();
        return kVarOK;
    }
    case kIdEvAdjust: {
        if (body == nullptr) {
            Log("kEvAdjustCamParam %p %d", static_cast<void*>(body), mBodyCode);
            return kVarOK;
        }
        double step = 1.0 / 3;
        if (mBodyCode == kTestedBodyFamily) {
            // For this family the high byte of the step word chooses the step: 0x0604 gives half
            // stops, 12 in that byte gives whole stops, and anything else keeps the default of one
            // third.
            switch (body->GetStep() >> 8) {
            case 6: step = 0.5; break;
            case 12: step = 1.0; break;
            default: break;
            }
            canRead = canWrite = true;
        } else {
            canRead = canWrite = mBodyLevel > 1;
        }
        // Range bounds are 64-bit words, so a double is stored by copying its bits; converting 1.0
        // / 3 to an integer would store 0.
        auto bits = [](double d) {
            uint64_t b = 0;
            std::memcpy(&b, &d, sizeof b);
            return b;
        };
        SetRange(range, kParameterDouble, bits(-5.0), bits(5.0), bits(step));
        return kVarOK;
    }
    case kIdIso: {
        std::unique_ptr<sIsoValueList> list = mHW->GetIsoValues();
        if (list)
            for (double iso : list->values) {
                // The bits are added by hand because AddListValue would mark the list as integers.
                // Without a list from the camera the range stays empty and both flags stay false.
                uint64_t b = 0;
                std::memcpy(&b, &iso, sizeof b);
                range.type = kParameterDouble;
                range.isList = 1;
                range.values.push_back(b);
            }
        listOfTwo();
        return kVarOK;
    }
    case kIdCameraStep:
        if (body == nullptr || mBodyLevel <= 2)
            return kVarOK;
        UpdateLensData(*body);
        canRead = canWrite = (mLens.capabilities & 0x200) != 0 && body->GetStep() != 0;
        return kVarOK;
    case kIdLightmeter:
        if (body == nullptr || mBodyCode != kTestedBodyFamily)
            return kVarOK;
        // Each set bit becomes a mode with the bit's own number: 0x15 gives the list 0, 2, 4.
        for (int bit = 0; bit <= 6; ++bit)
            if ((body->GetCapabilities(2) >> bit & 1) != 0)
                AddListValue(range, bit);
        listOfTwo();
        return kVarOK;
    case kIdConfiguration: {
        if (Generation() != 4)
            return kVarOK;
        // This asks for the family behind the relay, not mBodyCode, and may read a page from the
        // camera. A failed read gives 0, which is none of the four families.
        int32_t family = RealBodyFamily();
        canRead = canWrite = family == 146 || family == 147 || family == 149 || family == 150;
        return kVarOK;
    }
    case kIdBodyType:
        canRead = true;
        // Tries the codes from 99 to 255 on the link object and lists those it accepts. Writing is
        // offered only if there are at least two to choose from; reading is offered regardless.
        if (mHW)
            for (int32_t code = 99; code <= 255; ++code)
                if (mHW->SelectBodyType(code) != 0)
                    AddListValue(range, code);
        if (range.values.size() >= 2)
            canWrite = true;
        return kVarOK;
    case kIdApertureName:
    case kIdShutterName:
        // The name lists belong to the lens shutter adapter; without it there are none.
        if (!IsLensShutterActive())
            return kDeviceInvalidArgument;
        return id == kIdApertureName ? GetLensShutter()->GetApertureTexts(range)
                                     : GetLensShutter()->GetExposureTexts(range);
    case kIdLockTilt:
        if (mHW && mHW->SupportsFeature(0x100000)) {
            canWrite = true;
            SetRange(range, kParameterInt, 0, 1, 1);
        }
        return kVarOK;
    case kIdPowerMode:
        if (Generation() == 4) {
            canRead = canWrite = true;
            AddListValue(range, 0);
            AddListValue(range, 1);
        }
        return kVarOK;
    case kIdBattery:
        if (Generation() == 4 && (mBodyCode == kTestedBodyFamily || mBodyCode == 146 || mBodyCode == 147 || mBodyCode == 149 ||
                                  mBodyCode == 150)) {
            canRead = true;
            SetRange(range, kParameterInt, 0, 1, 1);
        }
        return kVarOK;
    case kIdCapabilities:
    case kIdLiveCapabilities: {
        if (body == nullptr)
            return kVarOK;
        UpdateLensData(*body);
        // Adds the two bits that the aperture and shutter case above tests for reading, 0x2000 and
        // 0x4000.
        if (id == kIdCapabilities && mBodyCode == kTestedBodyFamily && RealBodyFamilyHasModes())
            mLens.capabilities |= 0x6000;
        if (id == kIdLiveCapabilities && mBodyCode == kLensShutterBody && IsLensShutterActive() &&
            (mLens.capabilities2 & 4) == 0)
            mLens.capabilities2 = 4;
        uint32_t word = id == kIdCapabilities ? mLens.capabilities : mLens.capabilities2;
        // Splits the word into its single bits, highest first: 0x6000 is listed as 16384 and 8192.
        // The shift is unsigned and widened to 64 bits, so bit 31 becomes 2147483648 and not a
        // negative number.
        for (int bit = 31; bit >= 0; --bit)
            if ((word >> bit & 1) != 0)
                AddListValue(range, static_cast<int64_t>(1u << bit));
        // An empty capability word makes kIdCapabilities unreadable, while the live capabilities
        // are readable even when their list is empty.
        canRead = id == kIdLiveCapabilities || word != 0;
        return kVarOK;
    }
    case kIdTemperature:
        canRead = true;
        SetRange(range, kParameterInt, 0, 255, 1);
        return kVarOK;
    case 13:
    case kIdFirmwareUnit:
    case 54: canRead = true; return kVarOK;
    case kIdSensorType:
        canRead = true;
        // Like the fixed lists and ranges that follow, this does not depend on the camera and is
        // given without a link as well.
        for (int value : {4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
            AddListValue(range, value);
        return kVarOK;
    case kIdIrType:
        canRead = true;
        for (int value : {1, 3, 4, 5})
            AddListValue(range, value);
        return kVarOK;
    case kIdSensorUnitType:
        canRead = true;
        // The list has a gap: 15 to 32 and 50 to 68 are offered, and nothing between 32 and 50.
        for (int value = 15; value <= 32; ++value)
            AddListValue(range, value);
        for (int value = 50; value <= 68; ++value)
            AddListValue(range, value);
        return kVarOK;
    case kIdSensorWidth:
    case kIdSensorHeight:
        canRead = true;
        SetRange(range, kParameterInt, 0, 32767, 1);
        return kVarOK;
    case kIdMemorySlotCount:
        canRead = true;
        SetRange(range, kParameterInt, 1, 32, 1);
        return kVarOK;
    case kIdCardImageCount:
        canRead = true;
        SetRange(range, kParameterInt, 0, 0x7FFFFFFF, 1);
        return kVarOK;
    case kIdSerialNumber:
        canRead = true;
        SetRange(range, kParameterInt, 10000000, 99999999, 1);
        return kVarOK;
    case kIdFlashRecharge:
        canWrite = true;
        SetRange(range, kParameterInt, 0, 65535, 1);
        return kVarOK;
    case kIdFocalLength:
        if (body == nullptr)
            return kVarOK;
        UpdateLensData(*body);
        // Only the right to read depends on the lens; the range is filled in either case, in steps
        // of 1/1.
        canRead = (mLens.capabilities & 0x400) != 0;
        SetRange(range, kParameterRational, mLens.focal[0], mLens.focal[1], 1u << 16 | 1);
        return kVarOK;
    case kIdAccelerometer: {
        double axes[3] = {};
        // The sensor is actually read to find out whether it answers, and the axes are discarded.
        canRead = mHW && mHW->ReadAccelerometer(axes) == 0;
        auto bits = [](double d) {
            uint64_t b = 0;
            std::memcpy(&b, &d, sizeof b);
            return b;
        };
        SetRange(range, kParameterDouble, bits(-5.0), bits(5.0), bits(0.001));
        return kVarOK;
    }
    case kIdWhiteBalance: canWrite = true; return kVarOK;
    case kIdLiveVideo: canWrite = true; return kVarOK;
    case 66: canRead = canWrite = true; return kVarOK;
    case 0: return kVarOK;
    case 59:
    case 60:
    case 61:
    case 64:
    case 65:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 78:
    case kIdLast: return kDeviceInvalidArgument;
    // The remaining known ids, such as link speed or protocol, are readable without a stated
    // range. An id for which ReadParameter has no answer should be added to the refused list
    // above.
    default: canRead = true; return kVarOK;
    }
}

}  // namespace CameraDevice

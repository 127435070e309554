// The host's camera settings (exposure, mirror, light-meter and focus modes, EV adjustment,
// aperture, shutter, body type), the calibration copy and the data location 12, and what the
// camera lets the user control: its lens and exposure ranges and its control capabilities.
#include "camera/control/Camera.h"

#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/records/Preferences.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace CameraDevice;

namespace {

// Packed fractions hold the numerator in the high 16 bits and the denominator in the low 16. Bulb
// and toggle have denominator 0, so HasDenominator rejects them and code that accepts them has to
// test for their exact values.
constexpr uint32_t kShutterBulb = 0x00010000;
constexpr uint32_t kShutterToggle = 0x00030000;
// Stands for a setting that could not be read; CCameraTool compares modes and the mirror position
// with the same 255.
constexpr int32_t kUnknownSetting = 255;
constexpr int32_t kBodyTypeNotSupported = -15;
constexpr uint32_t kActionFocus = 3;
constexpr uint32_t kActionAutoFocus = 2;
/// A camera offers far fewer values than this; a longer list is cut here (logged).
constexpr size_t kMaxListEntries = 1024;
/// The settings block of data location 12 is small; a larger size is not believed.
constexpr uint32_t kMaxLocation12Size = 16u << 20;

/// The entries of a list the camera described, at most kMaxListEntries.
size_t ListCount(const sCameraParameterRange& range, const char* control)
{
    if (range.values.size() <= kMaxListEntries)
        return range.values.size();
    DebugLog("Warning! CCamera %s lists %zu values, %zu taken", control, range.values.size(), kMaxListEntries);
    return kMaxListEntries;
}

// Has to hold for both operands before RationalLess is called. It is false for 0, bulb and toggle.
bool HasDenominator(uint32_t packed)
{
    return (packed & 0xFFFF) != 0;
}

/// a < b for packed fractions with non-zero denominators.
bool RationalLess(uint32_t a, uint32_t b)
{
    // Cross-multiplying avoids a division and its rounding: 1/8 < 2/1 becomes 1 * 1 < 2 * 8.
    return static_cast<uint64_t>(a >> 16) * (b & 0xFFFF) < static_cast<uint64_t>(b >> 16) * (a & 0xFFFF);
}

bool IsIntList(const sCameraParameterRange& range)
{
    return range.isList != 0 && range.type == kParameterInt;
}

// Compares whole entries, cut to their low 32 bits; it does not test single bits within an entry.
bool ListHas(const sCameraParameterRange& range, uint32_t value)
{
    return std::any_of(range.values.begin(), range.values.end(),
                       [&](uint64_t v) { return static_cast<uint32_t>(v) == value; });
}

/// The names of a character description, cut at TAB; the text after the last TAB is a name
/// when it is not empty.
std::vector<std::string> SplitNames(const sCameraParameterRange& range)
{
    std::vector<std::string> names;
    std::string current;
    for (uint64_t element : range.values) {
        // Each element of the description carries one character in its low byte.
        const char c = static_cast<char>(element & 0xFF);
        // A TAB closes a name even when it is empty, so "A", TAB, TAB, "B" gives three names with
        // an empty one in the middle. That keeps the positions in step with the value list. A
        // single trailing TAB adds no further name.
        if (c == '\t') {
            names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        names.push_back(current);
    return names;
}

/// Bits (value & 31) of an integer list, or of a stepped integer range.
uint32_t ModeMask(const sCameraParameterRange& range)
{
    uint32_t mask = 0;
    if (IsIntList(range)) {
        // The & 31 keeps the shift within the 32-bit mask, so 33 would share bit 1 with 1. A list
        // of 0, 1 and 3 gives 0x0B.
        for (uint64_t v : range.values)
            mask |= 1u << (static_cast<uint32_t>(v) & 31);
        return mask;
    }
    // A list that is not of integers has no mask. Nor has a range with secondFlag set, whose step
    // GetStepTwelfths treats as a factor; the loop below can only add steps.
    if (range.isList != 0 || range.secondFlag != 0)
        return 0;
    int32_t minimum = 0, maximum = 0, step = 0;
    if (ConvertParameterToInt(range.first, range.type, minimum) != kVarOK ||
        ConvertParameterToInt(range.second, range.type, maximum) != kVarOK ||
        ConvertParameterToInt(range.third, range.type, step) != kVarOK)
        return 0;
    // A step of 0 would keep the loop below from ending, and a negative one would run it towards
    // invalid shifts.
    if (step <= 0)
        step = 1;
    // Both ends are limited to bits 0 to 31, because a shift outside them is undefined. The 64-bit
    // counter cannot overflow when a large step is added. Minimum 0, maximum 6 and step 2 set bits
    // 0, 2, 4 and 6, which is 0x55.
    for (int64_t bit = std::max(minimum, 0); bit <= std::min(maximum, 31); bit += step)
        mask |= 1u << bit;
    return mask;
}

}  // namespace

// Folds a failed read into the value 255, so a camera that really reports 255 cannot be told apart
// from one that could not be read.
int32_t CCamera::ReadIntSetting(const std::string& name)
{
    int32_t value = 0;
    return ReadIntParameter(name, value) ? value : kUnknownSetting;
}

// Clears all three outputs before asking, so that a caller reusing its variables for several
// controls finds nothing of the previous one after a failure. Without a device it returns false.
bool CCamera::Describe(const std::string& name, bool& canRead, bool& canWrite, sCameraParameterRange& range)
{
    canRead = false;
    canWrite = false;
    range = {};
    return fDevice && fDevice->ControlParameter(FullParameterName(name), canRead, canWrite, range) == kVarOK;
}

void CCamera::SetCameraAperture(uint32_t aperture)
{
    // The requested value is stored first, so the host keeps it without a device or when the write
    // fails. A value without a denominator is stored too but not sent. After a successful write
    // the value read back replaces the request, so the host holds what the camera reports.
    SetCameraApertureValue(aperture, "SetCameraAperture");
    if (!fDevice || !HasDenominator(aperture))
        return;
    uint32_t read = 0;
    if (WriteRationalParameter("Aperture", aperture) && ReadRationalParameter("Aperture", read))
        SetCameraApertureValue(read, "SetCameraAperture");
}

uint32_t CCamera::GetAperture()
{
    const uint32_t aperture = GetApertureValue();
    return HasDenominator(aperture) ? aperture : 0;
}

void CCamera::SetCameraExposure(uint32_t shutter)
{
    // While the fetcher is reading live video the request is dropped as a whole: it is neither
    // stored nor sent.
    if (IsLiveVideoRunning() && fCaptureFetcher && fCaptureFetcher->IsReadingVideo())
        return;
    SetCameraShutterValue(shutter, "SetCameraExposure");
    // Bulb and toggle end here. They are stored for the host but not written to the "Shutter"
    // control, since their denominator is 0.
    if (!fDevice || !HasDenominator(shutter))
        return;
    uint32_t read = 0;
    if (WriteRationalParameter("Shutter", shutter) && ReadRationalParameter("Shutter", read))
        SetCameraShutterValue(read, "SetCameraExposure");
}

int CCamera::GetApertureWithName(uint32_t& value, std::string& name)
{
    // Value and name are copied under one lock so that they belong together. Both outputs are
    // filled whatever is returned: 2 means there is a name, 1 only a usable value, 0 neither.
    std::lock_guard<std::mutex> lock(fValueMutex);
    value = fApertureValue;
    name = fApertureName;
    if (!name.empty())
        return 2;
    return HasDenominator(value) ? 1 : 0;
}

int CCamera::GetShutterWithName(uint32_t& value, std::string& name)
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    value = fShutterValue;
    name = fShutterName;
    if (!name.empty())
        return 2;
    // Unlike an aperture, a shutter value may lack a denominator and still count as usable, if it
    // is exactly bulb or toggle.
    return HasDenominator(value) || value == kShutterBulb || value == kShutterToggle ? 1 : 0;
}

void CCamera::SetFocalLengthValue(uint32_t value, const char* caller)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        DebugLog("SetFocalLengthValue(%d/%d %s)", static_cast<int>(value >> 16), static_cast<int>(value & 0xFFFF),
                 caller ? caller : "");
    fFocalLengthValue = value;
}

// Stores the caller's values first and then, for a real body type, replaces them with what the
// camera reports. Without a device, or for kNoCameraType, the caller's values stay. The result is
// 0 on every path.
int32_t CCamera::SetCameraBody(int32_t bodyType, uint32_t aperture, uint32_t shutter, uint32_t iso)
{
    SetCameraTypeValue(bodyType, "SetCameraBody");
    SetCameraApertureValue(aperture, "SetCameraBody");
    SetCameraShutterValue(shutter, "SetCameraBody");
    // 0xFFFFFFFF means that the caller knows no ISO; it is passed on as -1 instead of as a huge
    // sensitivity.
    double isoValue = iso == 0xFFFFFFFF ? -1.0 : static_cast<double>(iso);
    SetISOValue("SetCameraBody", isoValue);
    if (!fDevice)
        return 0;
    // Each value has its own success flag, so a failed shutter read does not keep the aperture
    // from being taken over, and the other way round.
    uint32_t readAperture = 0;
    uint32_t readShutter = 0;
    const bool apertureRead = ReadRationalParameter("Aperture", readAperture);
    const bool shutterRead = ReadRationalParameter("Shutter", readShutter);
    if (bodyType == kNoCameraType)
        return 0;
    if (apertureRead)
        SetCameraApertureValue(readAperture, "SetCameraBody");
    if (shutterRead)
        SetCameraShutterValue(readShutter, "SetCameraBody");
    // isoValue goes in holding the caller's ISO, and the result of the read is not checked;
    // whatever it holds afterwards is stored.
    ReadDoubleParameter("Iso", isoValue);
    SetISOValue("SetCameraBody", isoValue);
    return 0;
}

// The host's type changes even when the camera cannot take it: without a device, or when
// "BodyType" is not writable, the call ends with 0. After a write only kDeviceNotSupported is
// passed on, as -15; other results also give 0.
int32_t CCamera::SetBodyType(int32_t bodyType)
{
    fCameraType = bodyType;
    if (!fDevice || !IsParameterWritableCached("BodyType", false))
        return 0;
    const ResultCode result = WriteParameterInt(*fDevice, FullParameterName("BodyType"), bodyType);
    return result == kDeviceNotSupported ? kBodyTypeNotSupported : 0;
}

// Copies the current body type and exposure values into the preferences. A value that is not
// usable leaves the stored one alone, so the last good setting survives. Nothing at all is stored
// for body type 250.
void CCamera::UpdatePreferences(CPreferences* preferences)
{
    if (!preferences || fCameraType.load() == 250)
        return;
    preferences->SetCameraType(static_cast<uint32_t>(fCameraType.load()));
    uint32_t shutter = 0;
    std::string name;
    switch (GetShutterWithName(shutter, name)) {
    case 1:
        preferences->SetCaptureShutter(static_cast<int32_t>(shutter));
        // The text is emptied along with the new value; otherwise the name of an earlier shutter
        // setting would stay beside it.
        preferences->SetCaptureShutterText("");
        break;
    case 2:
        preferences->SetCaptureShutter(static_cast<int32_t>(shutter));
        preferences->SetCaptureShutterText(name);
        break;
    default:
        break;
    }
    const uint32_t aperture = GetApertureValue();
    if (HasDenominator(aperture))
        preferences->SetCaptureAperture(static_cast<int32_t>(aperture));
    // An unknown ISO (no gains yet) keeps the stored one.
    const double iso = GetIso(false);
    if (iso > 0)
        preferences->SetCaptureISO(static_cast<int32_t>(std::lround(iso)));
}

void CCamera::RefreshRawBufferSetup()
{
    if (!fDevice)
        return;
    // The IR type is read first because the buffer setup on the next line takes it from the field.
    fIrType = ReadIrType();
    SetBufferSensorType(GetSensorType(), fIrType);
}

// The result tells whether bit 0x10 of the init level is set, not whether data was copied. It can
// be true with an empty out, so callers have to check the size as well.
bool CCamera::GetCalibrationData(std::vector<uint8_t>& out)
{
    out.clear();
    // The length word lies in bytes 4 to 7, so a block under 8 bytes has none to read. With 128
    // bytes stored and 500 declared, 128 are copied; with 100 declared, 100.
    if (fCalibrationData && fCalibrationDataSize >= 8) {
        uint32_t declared = 0;
        std::memcpy(&declared, fCalibrationData.get() + 4, sizeof declared);
        // The block's own length word is only believed within what was stored.
        const uint32_t length = std::min(declared, fCalibrationDataSize);
        out.assign(fCalibrationData.get(), fCalibrationData.get() + length);
    }
    return (fInitLevel & 0x10) != 0;
}

// Reads in two passes, first the size and then the data. The buffer is empty after any failure, so
// an empty result covers no device, no data and a failed read alike.
void CCamera::ReadLocation12(std::vector<uint8_t>& buffer)
{
    buffer.clear();
    if (!fDevice)
        return;
    const Location location = MakeLocation(kTestCmdData, 0);
    uint32_t size = 0;
    // With no buffer passed, this call only fetches the size. It is checked before anything is
    // allocated from it.
    if (fDevice->ReadData(location, 0, nullptr, size) != kVarOK || size == 0)
        return;
    if (size > kMaxLocation12Size) {
        DebugLog("Error! CCamera::ReadLocation12() size %u is not believed", size);
        return;
    }
    buffer.assign(size, 0);
    // The second call may change length, so it gets its own copy and size keeps the real extent of
    // the buffer.
    uint32_t length = size;
    if (fDevice->ReadData(location, 0, buffer.data(), length) != kVarOK) {
        buffer.clear();
        return;
    }
    // If the second pass reports fewer bytes, the zeros at the end are cut off; if it reports
    // more, the buffer does not grow beyond what was allocated.
    buffer.resize(std::min(length, size));
}

void CCamera::WriteLocation12(const std::vector<uint8_t>& buffer)
{
    // The device takes a 32-bit length, so a larger buffer would be cut silently by the cast
    // below. An empty buffer writes nothing, and the caller gets no result in any case.
    if (!fDevice || buffer.empty() || buffer.size() > UINT32_MAX)
        return;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    fDevice->WriteData(MakeLocation(kTestCmdData, 0), 0, buffer.data(), length);
}

void CCamera::SetShotImage(std::unique_ptr<CGenImage> image, bool flag)
{
    fShotImage = std::move(image);
    fShotImageKind = flag ? 1 : 0;
}

bool CCamera::IsLessByType(uint64_t a, uint64_t b, int type)
{
    // The range check comes before the cast, so a negative type cannot turn into a large unsigned
    // one. For a type outside 1 to 3 neither value is less than the other.
    return type >= 1 && type <= 3 && IsParameterValueLess(a, b, static_cast<uint32_t>(type));
}

// Appends a value and widens the bounds. The minimum is the smallest opening and therefore the
// largest f-number: after f/4, f/2.8 (28/10) and f/8, minApertureRational is 8/1 and
// maxApertureRational 28/10.
void CCamera::AddApertureValue(sCameraLensRange& range, uint32_t value, const char* name)
{
    // An empty list marks the start of a new one, so bounds and names left from an earlier camera
    // are dropped here. Callers only have to clear the list itself.
    if (range.apertureList.empty()) {
        range.minApertureRational = 0;
        range.maxApertureRational = 0;
        range.apertureListNames.clear();
    }
    if (HasDenominator(value)) {
        // The first value with a denominator sets both bounds; without this, RationalLess would
        // compare with 0/0.
        if (!HasDenominator(range.minApertureRational)) {
            range.minApertureRational = value;
            range.maxApertureRational = value;
        }
        if (RationalLess(range.minApertureRational, value))
            range.minApertureRational = value;
        else if (RationalLess(value, range.maxApertureRational))
            range.maxApertureRational = value;
    }
    // A value without a denominator still joins the list, although it did not touch the bounds.
    range.apertureList.push_back(value);
    // Names are stored without an index, so they match the values only if a caller passes a name
    // for all of them or for none.
    if (name)
        range.apertureListNames.emplace_back(name);
}

// Works like AddApertureValue but with the bounds in numeric order: 1/125, 1/30 and 2/1 give a
// minimum of 1/125 and a maximum of 2/1. Bulb and toggle enter the list only, which is where
// GetCameraLensRange later looks for toggle.
void CCamera::AddShutterValue(sCameraLensRange& range, uint32_t value, const char* name)
{
    if (range.shutterList.empty()) {
        range.minShutterRational = 0;
        range.maxShutterRational = 0;
        range.shutterListNames.clear();
    }
    if (HasDenominator(value)) {
        if (!HasDenominator(range.minShutterRational)) {
            range.minShutterRational = value;
            range.maxShutterRational = value;
        }
        if (RationalLess(value, range.minShutterRational))
            range.minShutterRational = value;
        else if (RationalLess(range.maxShutterRational, value))
            range.maxShutterRational = value;
    }
    range.shutterList.push_back(value);
    if (name)
        range.shutterListNames.emplace_back(name);
}

// Asks for aperture, shutter, focal length and capabilities in that order. The first one that is
// not described, or whose bounds do not convert, skips the rest and leads to the fallback at the
// end, where a writable ISO alone decides whether the range is valid.
bool CCamera::GetCameraLensRange(sCameraLensRange& range)
{
    range.valid = false;
    range.apertureList.clear();
    range.shutterList.clear();
    if (!fDevice)
        return false;
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;

    // Adds a described list of packed fractions, with the names of the name control when
    // their count matches; a range sets the two bounds. False when a bound does not decode.
    auto takeValues = [&](const char* nameControl, bool aperture, bool& enabled, bool settable) {
        if (description.isList != 0) {
            // A list of another type adds nothing but is no failure either, so the caller goes on
            // with the next control.
            if (description.type != kParameterRational)
                return true;
            const sCameraParameterRange values = description;
            std::vector<std::string> names;
            bool nameRead = false, nameWrite = false;
            sCameraParameterRange nameDescription;
            if (Describe(nameControl, nameRead, nameWrite, nameDescription)) {
                // Only a camera that also describes the names lets write access decide whether the
                // control is enabled; otherwise the true set by the caller stays.
                enabled = settable;
                names = SplitNames(nameDescription);
            }
            const size_t count = ListCount(values, aperture ? "Aperture" : "Shutter");
            // The count is compared with the full list, before the cut to kMaxListEntries. With 10
            // names for 12 values no name is used, since they could land on the wrong values.
            const bool named = !names.empty() && names.size() == values.values.size();
            for (size_t i = 0; i < count; ++i) {
                const uint32_t value = static_cast<uint32_t>(values.values[i]);
                const char* name = named ? names[i].c_str() : nullptr;
                if (aperture)
                    AddApertureValue(range, value, name);
                else
                    AddShutterValue(range, value, name);
            }
            return true;
        }
        uint32_t minimum = 0, maximum = 0;
        if (ConvertParameterToRational(description.first, description.type, minimum) != kVarOK ||
            ConvertParameterToRational(description.second, description.type, maximum) != kVarOK)
            return false;
        if (aperture) {
            range.minApertureRational = minimum;
            range.maxApertureRational = maximum;
        } else {
            range.minShutterRational = minimum;
            range.maxShutterRational = maximum;
        }
        return true;
    };

    bool fallback = false;
    if (!Describe("Aperture", canRead, canWrite, description)) {
        range.apertureEnabled = true;
        range.shutterEnabled = true;
        fallback = true;
    } else {
        AddParameterAccess("Aperture", canRead, canWrite);
        range.apertureEnabled = true;
        if (!takeValues("ApertureName", true, range.apertureEnabled, canWrite)) {
            range.shutterEnabled = true;
            // A camera may give the bounds in numeric order. 2/1 to 22/1 is turned round here to a
            // minimum of 22/1 and a maximum of 2/1, the order AddApertureValue keeps.
            fallback = true;
        } else if (HasDenominator(range.minApertureRational) && HasDenominator(range.maxApertureRational) &&
                   RationalLess(range.minApertureRational, range.maxApertureRational)) {
            std::swap(range.minApertureRational, range.maxApertureRational);
        }
    }
    if (!fallback) {
        if (!Describe("Shutter", canRead, canWrite, description)) {
            range.shutterEnabled = true;
            fallback = true;
        } else {
            // Asked before AddParameterAccess, so it is the state from before this description.
            // The shutter is read here only if it is readable now and was not known to be.
            const bool known = IsParameterReadable("Shutter");
            AddParameterAccess("Shutter", canRead, canWrite);
            uint32_t shutter = 0;
            if (canRead && !known && ReadRationalParameter("Shutter", shutter))
                SetCameraShutterValue(shutter, "GetCameraLensRange");
            range.shutterEnabled = true;
            fallback = !takeValues("ShutterName", false, range.shutterEnabled, canWrite);
        }
    }
    if (!fallback) {
        uint32_t minimum = 0, maximum = 0;
        if (!Describe("FocalLength", canRead, canWrite, description) ||
            ConvertParameterToRational(description.first, description.type, minimum) != kVarOK ||
            ConvertParameterToRational(description.second, description.type, maximum) != kVarOK) {
            fallback = true;
        } else {
            range.minFocalLength = minimum;
            range.maxFocalLength = maximum;
        }
    }
    if (!fallback) {
        // Only the read access of "ExposureMode" matters below; its range is not used.
        bool exposureSupported = false;
        bool unused = false;
        sCameraParameterRange exposure;
        if (Describe("ExposureMode", exposureSupported, unused, exposure))
            static_cast<void>(exposure);
        if (Describe("CameraCapabilities", canRead, canWrite, description)) {
            const bool list = IsIntList(description);
            // The capability entries are compared as whole values, and bulb needs an integer list
            // that contains this one.
            range.bulbSupport = list && ListHas(description, 0x40000000);
            range.toggleSupport = false;
            if (exposureSupported || CanControlExposureMode() || CanControlAperture()) {
                range.timingGuiNotNeeded = false;
                // Toggle is supported if the shutter list holds it, or if there is neither a list
                // nor names, as with a plain range. A list of 1/125 and bulb alone gives false.
                range.toggleSupport =
                    std::find(range.shutterList.begin(), range.shutterList.end(), kShutterToggle) !=
                        range.shutterList.end() ||
                    (range.shutterList.empty() && range.shutterListNames.empty());
            } else if (list) {
                range.timingGuiNotNeeded = !ListHas(description, 0x1000) && !ListHas(description, 0x400);
            } else {
                range.timingGuiNotNeeded = true;
            }
            bool mounted = true;
            // A camera that cannot tell counts as having its lens mounted.
            range.mounted = ReadBoolParameter("LensMounted", mounted) ? mounted : true;
            range.valid = true;
            return true;
        }
    }
    // Also reached when only "CameraCapabilities" is not described. Bounds and lists filled up to
    // then stay in the range.
    range.toggleSupport = false;
    range.mounted = true;
    range.valid = Describe("Iso", canRead, canWrite, description) && canWrite;
    return range.valid;
}

// Refills the record in place and reads two of its old fields, so the caller should pass the same
// one each time. valid is false from the start and set as the last step; after an early return the
// other fields still hold the earlier answers.
void CCamera::CanGetControlCapabilities(sControlCapabilities& caps)
{
    const bool wasValid = caps.valid;
    const bool previousFocus = caps.canControlFocus;
    caps.valid = false;
    if (!fDevice || (fInitLevel & 0x10) == 0)
        return;
    caps.canSetShutter = CanControlShutter();
    caps.canSetAperture = CanControlAperture();
    caps.supportsLiveVideo = SupportsLiveVideo();
    caps.canSetEvAdjust = CanSetEvAdjust();
    caps.canLiveVideo = fDevice->CanDoAction(kLiveVideoAction, nullptr) == kVarOK;
    caps.focusModes = GetFocusModeMask();
    caps.exposureModes = GetExposureModeMask();
    caps.hasBattery = false;
    caps.canSetFocusMode = IsParameterWritableCached("FocusModeParam", true);
    double minimum = 50;
    GetBaseIso(minimum);
    caps.minimumIso = minimum;
    caps.maximumIso = GetMaximumIso();
    caps.isoList.clear();

    caps.canControlFocus = fDevice->CanDoAction(kActionFocus, nullptr) == kVarOK;
    caps.canAutoFocus = fDevice->CanDoAction(kActionAutoFocus, nullptr) == kVarOK;
    // Logs on the first fill and when the device's answer differs from the previous result. The
    // comparison comes before focus control is forced on below, so a body that needs the forcing
    // logs at each call.
    if (!wasValid || caps.canControlFocus != previousFocus)
        DebugLog("CanGetControlCapabilities canControlFocus=%c canAutoFocus=%c", caps.canControlFocus ? 'T' : 'F',
                 caps.canAutoFocus ? 'T' : 'F');
    caps.lightmeterModes = static_cast<int32_t>(GetLightmeterModeMask());
    caps.hasLensShutter = false;
    caps.bodyType = kNoCameraType;

    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    caps.hasBattery = Describe("Battery", canRead, canWrite, description) && canRead;
    // Only a list fills isoList; a camera with an ISO range leaves it empty. Entries that do not
    // convert are left out, so the list can be shorter than the camera's.
    if (Describe("Iso", canRead, canWrite, description) && description.isList != 0) {
        const size_t count = ListCount(description, "Iso");
        for (size_t i = 0; i < count; ++i) {
            const uint64_t value = description.values[i];
            int32_t iso = 0;
            if (ConvertParameterToInt(value, description.type, iso) == kVarOK)
                caps.isoList.push_back(static_cast<uint32_t>(iso));
        }
    }
    const bool classic = fDevice->IsClassicLink();
    // A classic link counts as able to take pictures, and the device is not asked.
    caps.captureTypes[0] = classic || fDevice->CanDoAction(kTakePictureAction, nullptr) == kVarOK;
    caps.captureTypes[2] = false;
    // The camera's capture-type check covers both kinds of camera.
    caps.captureTypes[1] = CanDoThisCaptureType(1, true, false);
    // The index is a slot and not the capture type: slot 3 answers for type 7.
    caps.captureTypes[3] = CanDoThisCaptureType(7, true, false);
    const bool exposureCall = Describe("ExposureMode", canRead, canWrite, description);
    caps.canSetExposureMode = exposureCall && canWrite;
    caps.exposureModeSupported = caps.canSetExposureMode || (exposureCall && canRead);
    caps.canSetConfiguration = Describe("Configuration", canRead, canWrite, description) && canWrite;
    caps.hasLensShutter = fDevice->IsLensShutterActive();
    // An active lens shutter overrules the exposure mode answer above, and CCameraTool then does
    // not ask for the mode. canSetExposureMode keeps its value.
    if (caps.hasLensShutter)
        caps.exposureModeSupported = false;
    caps.bodyType = fCameraType.load();
    int32_t body = 0;
    // The camera's own body type wins over the host's stored one, which serves when the read
    // fails.
    if (ReadIntParameter("BodyType", body))
        caps.bodyType = body;
    // Focus control is forced on for body types 143 and 150, and for any record that had it
    // before. Once true, it therefore stays true over later refills of the same record, even if
    // the device now says no.
    if ((!caps.canControlFocus && (caps.bodyType == 143 || caps.bodyType == 150)) || previousFocus) {
        if (!caps.canControlFocus)
            DebugLog("CanGetControlCapabilities canControlFocus forced true %d %c", caps.bodyType,
                     previousFocus ? 'T' : 'F');
        caps.canControlFocus = true;
    }
    caps.usbDeviceFlag = !classic && fDevice->IsSlowLink();
    caps.valid = true;
}

uint32_t CCamera::GetExposureModeMask()
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    // The strictest of the three masks: the control must be readable and an integer list, so a
    // stepped range gives 0 here.
    if (!Describe("ExposureMode", canRead, canWrite, description) || !canRead || !IsIntList(description))
        return 0;
    return ModeMask(description);
}

uint32_t CCamera::GetLightmeterModeMask()
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    // Here write access is needed, and a stepped range is accepted as well as a list.
    if (!Describe("LightmeterMode", canRead, canWrite, description) || !canWrite)
        return 0;
    return ModeMask(description);
}

uint32_t CCamera::GetFocusModeMask()
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    // Neither read nor write access is required; whether the mode can be set is a separate field
    // of the capabilities.
    if (!Describe("FocusModeParam", canRead, canWrite, description))
        return 0;
    return ModeMask(description);
}

bool CCamera::CanSetEvAdjust()
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    return Describe("EvAdjust", canRead, canWrite, description) && canWrite;
}

// Measures the spacing of the shutter or EV control in twelfths of a stop and rounds it to 12
// (whole), 6 (half) or 4 (third). 0 means that it could not be found.
uint32_t CCamera::GetStepTwelfths(bool evAdjust)
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    if (!Describe(evAdjust ? "EvAdjust" : "Shutter", canRead, canWrite, description))
        return 0;
    double first = 0;
    double second = 0;
    if (description.isList != 0) {
        const size_t count = description.values.size();
        if (count < 2)
            return 0;
        // Takes two neighbours from the middle of the list: with 5 entries those at index 2 and 3,
        // with 2 entries both.
        const size_t middle = (count - 1) / 2;
        if (ConvertParameterToDouble(description.values[middle], description.type, first) != kVarOK ||
            ConvertParameterToDouble(description.values[middle + 1], description.type, second) != kVarOK)
            return 0;
    } else {
        double step = 0;
        if (ConvertParameterToDouble(description.third, description.type, step) != kVarOK)
            return 0;
        first = 1;
        // secondFlag marks the step as a factor, so it is the ratio to 1 itself; otherwise it is
        // added to 1. A factor of 2 and an added step of 1 both give a ratio of 2.
        second = description.secondFlag != 0 ? step : step + 1;
    }
    // Lists may run downwards; the swap makes the ratio at least 1 and its logarithm not negative.
    if (second < first)
        std::swap(first, second);
    // Excludes zero and negative values, for which the ratio has no usable logarithm. Written this
    // way round, the test also catches NaN.
    if (!(first > 0))
        return 0;
    // The limits leave room for rounded nominal times. 1/60 to 1/125 gives about 12.7 and so 12,
    // 1/60 to 1/90 about 7.0 and so 6, 1/60 to 1/80 just under 5 and so 4.
    const double twelfths = 12 * std::log2(second / first);
    if (twelfths >= 8)
        return 12;
    if (twelfths >= 5)
        return 6;
    return 4;
}

double CCamera::GetMaximumIso()
{
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange description;
    double maximum = 0;
    if (Describe("Iso", canRead, canWrite, description)) {
        // For a range the second value is the upper bound. A list is searched, since its order is
        // not relied on, and its entries are compared by their own type because they are still
        // encoded.
        uint64_t largest = description.second;
        if (description.isList != 0 && !description.values.empty()) {
            largest = description.values.front();
            for (uint64_t value : description.values) {
                if (IsParameterValueLess(largest, value, description.type))
                    largest = value;
            }
        }
        if (ConvertParameterToDouble(largest, description.type, maximum) == kVarOK)
            return maximum;
    }
    double minimum = 50;
    GetBaseIso(minimum);
    // Without a usable ISO description the maximum is taken as three stops above the base: a base
    // of 50 gives 400.
    return 8 * minimum;
}

// The camera's side of parameter synchronisation: the two device callbacks, the recorded
// exposure values, the host's ISO, the typed parameter reads and writes, and the small
// capability and live-video queries.
#include "camera/control/Camera.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/ParameterNames.h"
#include "camera/link/HWInterface.h"
#include "core/foundation/DebugManager.h"
#include "core/image/RawImageBuffer.h"
#include "core/records/RecordServices.h"

#include <algorithm>
#include <bit>
#include <cstdio>

using namespace CameraDevice;

namespace {

bool SynchLogging()
{
    return gDebugManager && gDebugManager->IsKeySet("SynchCamera");
}

}  // namespace

// Sorts one device report by its numeric id, updates the cached values and raises bits in
// fEventFlags, which PollEvent later takes and turns into event codes. Exposure reports raise
// their flag even when the value is missing or does not convert; the cached value then stays as it
// was.
void CCamera::ParameterChanged(const std::string& name, const sCameraParameter& value)
{
    std::fprintf(stderr, "%s(\"%s\" %s)\n", "ParameterChanged", name.c_str(), FormatParameterValue(value).c_str());
    const bool hasValue = !value.values.empty();
    // An empty report reads as 0, but the cases test hasValue before using it, so a missing value
    // is not mistaken for a real zero.
    const uint64_t first = hasValue ? value.values.front() : 0;
    uint32_t rational = 0;
    int32_t integer = 0;
    double real = 0;
    std::string text;
    switch (LookupParameterId(name)) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 3:
        if (fDevice) {
            fRealBodyType = -1;
            fDevice->ClearParameterCache();
        }
        // Falls through because this report needs everything the next case raises, on top of the
        // cleared parameter cache.
        [[fallthrough]];
    case 4:
        if (fDevice && !fDevice->IsClassicLink())
            fParametersStale = true;
        // What the user may control follows the exposure mode and the mirror.
        fCapabilitiesChanged = true;
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 8:
        if (hasValue && ConvertParameterToRational(first, value.type, rational) == kVarOK)
            SetCameraApertureValue(rational, "ParameterChanged");
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 9:
        // The fraction is kept packed, numerator in the upper 16 bits and denominator in the
        // lower, so 1/125 is 0x0001007D. The second branch may narrow the raw value because a
        // rational is already in that form.
        if (hasValue && ConvertParameterToRational(first, value.type, rational) == kVarOK)
            SetCameraShutterValue(rational, "ParameterChanged");
        else if (hasValue && value.type == kParameterRational)
            // The specials 1/0 and 3/0 do not convert as fractions but are values.
            SetCameraShutterValue(static_cast<uint32_t>(first), "ParameterChanged");
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 10:
        if (hasValue && ConvertParameterToDouble(first, value.type, real) == kVarOK)
            SetISOValue("ParameterChanged", real);
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 22:
        fEventFlags.fetch_or(kSerialNumberChanged);
        break;
    case 23:
        if (hasValue && ConvertParameterToInt(first, value.type, integer) == kVarOK)
            SetCameraTypeValue(integer, "ParameterChanged");
        fEventFlags.fetch_or(kBodyChanged);
        break;
    case 40:
        fRealBodyType = -1;
        fEventFlags.fetch_or(kBodyChanged);
        break;
    case 45:
        // The value is handed straight to the device and no event flag is raised, so the poll
        // reports nothing for it.
        if (hasValue && fDevice && ConvertParameterToInt(first, value.type, integer) == kVarOK)
            fDevice->SetHostValue(integer);
        break;
    case 46:
        fCapabilitiesChanged = true;
        if (!fDevice) {
            fParametersStale = true;
            // GetLiveVideo(true) may build, replace or drop the live-video object, so it has to be
            // evaluated before fLiveVideo is dereferenced. The change is taken up at once on a
            // classic link or when live video is not running.
            fEventFlags.fetch_or(kParametersChanged);
        } else if (fDevice->IsClassicLink() || !GetLiveVideo(true) || !fLiveVideo->IsRunning()) {
            fParametersStale = true;
            fDevice->ClearParameterCache();
            fEventFlags.fetch_or(kParametersChanged);
        } else {
            // Live video on a USB camera: the change is taken up when live video stops.
            fFocalLengthPending = true;
        }
        break;
    case 47:
        fEventFlags.fetch_or(kBodyChanged);
        break;
    case 49:
        fEventFlags.fetch_or(kImageDirectoryChanged | kMemoryCardChanged);
        break;
    case 50:
        // Card presence is a lasting state, not a one-time event: it is set or cleared here, and
        // PollEvent reads it without taking it to choose between codes 13 and 12.
        if (hasValue && ConvertParameterToInt(first, value.type, integer) == kVarOK && integer != 0)
            fEventFlags.fetch_or(kMemoryCardPresent);
        else
            fEventFlags.fetch_and(~static_cast<uint32_t>(kMemoryCardPresent));
        fEventFlags.fetch_or(kImageDirectoryChanged | kMemoryCardChanged);
        break;
    case 53:
        // A value of 0 ends running live video, and this is where a change postponed by case 46 is
        // made good: the cache is cleared and the parameters are flagged as changed.
        if (hasValue && ConvertParameterToInt(first, value.type, integer) == kVarOK && integer == 0) {
            CVideoCameraInterface* live = GetLiveVideo(true);
            if (live && live->IsRunning()) {
                live->Stop();
                fEventFlags.fetch_or(kLiveVideoStopped);
                if (fFocalLengthPending.load() && fDevice) {
                    fParametersStale = true;
                    fDevice->ClearParameterCache();
                    fEventFlags.fetch_or(kParametersChanged);
                }
            }
        }
        // The postponed mark is dropped on every report of this id, also when live video was not
        // running, so it cannot carry over to a later stop.
        fFocalLengthPending = false;
        break;
    case 60:
    case 61:
        if (fDevice)
            fDevice->ClearParameterCache();
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 62:
        // The name has to arrive after its value to last, because SetCameraApertureValue clears
        // the stored name.
        if (ConvertParameterToString(value, text) == kVarOK)
            SetApertureName(text);
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 63:
        if (ConvertParameterToString(value, text) == kVarOK)
            SetShutterName(text);
        fEventFlags.fetch_or(kParametersChanged);
        break;
    case 76:
        fEventFlags.fetch_or(kAutoIsoChanged);
        break;
    default:
        std::fprintf(stderr, "%s(\"%s\") !!!!!!!!!\n", "ParameterChanged", name.c_str());
        break;
    }
}

void CCamera::ParameterRangeChanged(const std::string& name)
{
    std::fprintf(stderr, "%s(\"%s\")\n", "ParameterRangeChanged", name.c_str());
    const int32_t id = LookupParameterId(name);
    // A changed range makes cached answers doubtful, so the cache is cleared before the ISO is
    // read again below; otherwise the read could return the old state.
    if ((id >= 1 && id <= 10) || id == 46) {
        fParametersStale = true;
        if (fDevice)
            fDevice->ClearParameterCache();
        fEventFlags.fetch_or(kParametersChanged);
    }
    // The gains must be worked out again because the base ISO is itself taken from the range, so a
    // new range can change the gain for an unchanged ISO.
    if (id == 10) {
        double iso = 0;
        if (ReadDoubleParameter("Iso", iso))
            SetISOValue("ParameterRangeChanged", iso);
    }
}

// Expresses the ISO as one equal gain for the three channels relative to the base ISO: 200 on a
// base of 50 gives 4.0 each. GetIso reverses this by multiplying the gain with the base.
void CCamera::SetISOValue(const char* source, double iso)
{
    if (SynchLogging())
        DebugLog("SetISOValue(%.0f %s)", iso, source);
    if (!fRawImageBuffer)
        return;
    // Written as a negation so that a NaN is caught along with zero and negative values; each of
    // them clears the gains.
    if (!(iso > 0)) {
        fRawImageBuffer->ClearRGBiGains();
        return;
    }
    double base = 0;
    // The result code can be ignored, since GetBaseIso sets 50 before it can fail.
    GetBaseIso(base);
    if (base > 0) {
        const double gains[3] = {iso / base, iso / base, iso / base};
        fRawImageBuffer->SetRGBiGain(gains);
    }
}

void CCamera::SetCameraApertureValue(uint32_t aperture, const char* source)
{
    if (SynchLogging())
        DebugLog("SetCameraApertureValue(%d/%d %s)", static_cast<int>(aperture >> 16),
                 static_cast<int>(aperture & 0xFFFF), source);
    // While live video runs the aperture goes to it alone, and the stored value and name stay as
    // they were.
    if (fLiveVideo && SupportsLiveVideo() && fLiveVideo->IsRunning()) {
        fLiveVideo->SetAperture(aperture);
        return;
    }
    // A zero denominator is no usable aperture, so the stored one is kept. A valid f/5.6 could
    // arrive as 56/10, packed as 0x0038000A.
    if ((aperture & 0xFFFF) == 0)
        return;
    std::lock_guard<std::mutex> lock(fValueMutex);
    fApertureValue = aperture;
    // The name described the previous value. Clearing it under the same lock keeps a reader from
    // finding the new value already set beside the old name in between.
    fApertureName.clear();
}

void CCamera::SetCameraShutterValue(uint32_t shutter, const char* source)
{
    if (SynchLogging())
        DebugLog("SetCameraShutterValue(%d/%d %s)", static_cast<int>(shutter >> 16), static_cast<int>(shutter & 0xFFFF),
                 source);
    // Of the fractions with denominator 0, the special values 1/0 and 3/0 pass and the rest are
    // dropped.
    if ((shutter & 0xFFFF) == 0 && shutter != 0x10000 && shutter != 0x30000)
        return;
    std::lock_guard<std::mutex> lock(fValueMutex);
    fShutterValue = shutter;
    fShutterName.clear();
}

void CCamera::SetCameraTypeValue(int32_t type, const char* source)
{
    if (SynchLogging())
        DebugLog("SetCameraTypeValue(%d %s)", type, source);
    fCameraType = type;
}

void CCamera::SetApertureName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    fApertureName = name;
}

void CCamera::SetShutterName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    fShutterName = name;
}

uint32_t CCamera::GetShutterValue()
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    return fShutterValue;
}

uint32_t CCamera::GetApertureValue()
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    return fApertureValue;
}

std::string CCamera::GetShutterName()
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    return fShutterName;
}

std::string CCamera::GetApertureName()
{
    std::lock_guard<std::mutex> lock(fValueMutex);
    return fApertureName;
}

// Sets the gains of the raw buffer first, then writes to the device, then tells running live
// video. Each step is skipped on its own when its object is absent, so an ISO can be set before a
// device is bound.
void CCamera::SetIso(double iso)
{
    SetISOValue("SetISO", iso);
    if (fDevice)
        WriteDoubleParameter("Iso", iso);
    if (fLiveVideo && fLiveVideo->IsRunning())
        fLiveVideo->SetIso(1, iso);
}

// Returns -1 when there is no raw buffer or it holds no gains, so callers must treat a negative
// result as unknown.
double CCamera::GetIso(bool useLiveVideo)
{
    if (useLiveVideo && fLiveVideo && fLiveVideo->IsRunning())
        return fLiveVideo->GetIso();
    double gains[3] = {0, 0, 0};
    if (!fRawImageBuffer || !fRawImageBuffer->GetRGBiGain(gains))
        return -1;
    // An exact comparison works here because SetISOValue stores the same quotient three times.
    // Gains of 4.0 on a base of 50 give 200.
    if (gains[0] == gains[1] && gains[1] == gains[2]) {
        double base = 0;
        GetBaseIso(base);
        return gains[0] * base;
    }
    float reference = CCameraPreferencesService::kDefaultIso50ReferenceGain;
    if (const auto preferences = GetCameraPreferencesService())
        reference = preferences->GetIso50ReferenceGain();
    // Unequal gains have no common factor, so the middle one is measured against the gain that
    // stands for ISO 50: twice the reference gives 100.
    return gains[1] * 50 / reference;
}

ResultCode CCamera::GetBaseIso(double& iso)
{
    iso = 50;
    if (!fDevice)
        return kDeviceNotConnected;
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    const ResultCode result = fDevice->ControlParameter(FullParameterName("Iso"), canRead, canWrite, range);
    if (result != kVarOK)
        return result;
    // Values travel as raw 64-bit patterns, so the floor must be encoded in the range's own type.
    // It keeps a zero entry from becoming the base: a list of 0, 50 and 100 yields 50.
    const uint64_t zero = range.type == kParameterDouble ? std::bit_cast<uint64_t>(0.0) : 0;
    const uint64_t minimum = GetRangeMinimum(range, &zero);
    double value = 0;
    // Tested for being positive again because GetRangeMinimum can fall back to range.first, which
    // the floor does not filter.
    if (ConvertParameterToDouble(minimum, range.type, value) == kVarOK && value > 0)
        iso = value;
    return result;
}

// The floor is exclusive and applies to lists only. A plain range, an empty list or a list with
// nothing above the floor returns range.first. A null floor admits every entry.
uint64_t CCamera::GetRangeMinimum(const sCameraParameterRange& range, const uint64_t* floor)
{
    if (!range.isList || range.values.empty())
        return range.first;
    const uint64_t* best = nullptr;
    for (const uint64_t& value : range.values) {
        if (floor && !IsParameterValueLess(*floor, value, range.type))
            continue;
        if (!best || IsParameterValueLess(value, *best, range.type))
            best = &value;
    }
    return best ? *best : range.first;
}

// The null test must stay first, since the later operands dereference the device. As in the other
// typed reads, the readability test takes the short name and the device the full one.
bool CCamera::ReadIntParameter(const std::string& name, int32_t& value)
{
    return fDevice && IsParameterReadable(name) && ReadParameterInt(*fDevice, FullParameterName(name), value) == kVarOK;
}

bool CCamera::ReadBoolParameter(const std::string& name, bool& value)
{
    return fDevice && IsParameterReadable(name) && ReadParameterBool(*fDevice, FullParameterName(name), value) == kVarOK;
}

bool CCamera::ReadDoubleParameter(const std::string& name, double& value)
{
    return fDevice && IsParameterReadable(name) &&
           ReadParameterDouble(*fDevice, FullParameterName(name), value) == kVarOK;
}

bool CCamera::ReadRationalParameter(const std::string& name, uint32_t& value)
{
    if (!fDevice)
        return false;
    if (IsParameterReadable(name))
        return ReadParameterRational(*fDevice, FullParameterName(name), value) == kVarOK;
    // The exposure time is in milliseconds. 15000 becomes 15/1, 2500 becomes 25/10, and 8 becomes
    // 1/125. Coarser steps for long times keep the numerator small, and the cap of 30000 keeps the
    // denominator within 16 bits.
    if (name == "Shutter" && IsParameterReadable("ExposureTime")) {
        double t = 0;
        if (ReadParameterDouble(*fDevice, FullParameterName("ExposureTime"), t) == kVarOK) {
            if (t >= 10000)
                value = static_cast<uint32_t>(static_cast<int64_t>(t) / 1000) << 16 | 1;
            else if (t >= 1000)
                value = static_cast<uint32_t>(static_cast<int64_t>(t) / 100) << 16 | 10;
            else if (t > 0)
                value = 1u << 16 | static_cast<uint32_t>(std::min(30000.0, 1000 / t) + 0.5);
        }
        // The converted time is a fallback: the caller learns that "Shutter" was not read.
        return false;
    }
    return false;
}

bool CCamera::WriteIntParameter(const std::string& name, int32_t value)
{
    return fDevice && IsParameterWritableCached(name, false) &&
           WriteParameterInt(*fDevice, FullParameterName(name), value) == kVarOK;
}

bool CCamera::WriteDoubleParameter(const std::string& name, double value)
{
    return fDevice && IsParameterWritableCached(name, false) &&
           WriteParameterDouble(*fDevice, FullParameterName(name), value) == kVarOK;
}

bool CCamera::WriteRationalParameter(const std::string& name, uint32_t value)
{
    if (!fDevice)
        return false;
    if (IsParameterWritableCached(name, false))
        return WriteParameterRational(*fDevice, FullParameterName(name), value) == kVarOK;
    // The reverse of the fallback in ReadRationalParameter: 1/125 is written as 1 * 1000 / 125 = 8
    // ms. The specials with denominator 0 have no duration and are refused.
    if (name == "Shutter" && IsParameterWritableCached("ExposureTime", false) && (value & 0xFFFF) != 0) {
        const double milliseconds = static_cast<double>(value >> 16) * 1000 / (value & 0xFFFF);
        return WriteParameterDouble(*fDevice, FullParameterName("ExposureTime"), milliseconds) == kVarOK;
    }
    return false;
}

// Asks the device directly, unlike the write methods, which use the cached test. The canWrite flag
// counts only when the query itself succeeded.
bool CCamera::IsParameterWritable(const std::string& name)
{
    if (!fDevice)
        return false;
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    return fDevice->ControlParameter(FullParameterName(name), canRead, canWrite, range) == kVarOK && canWrite;
}

int32_t CCamera::GetSensorType()
{
    // Zero stands for a type not yet known. It is read from the device then, but not stored here;
    // GetLiveVideo does the storing.
    if (fSensorType != 0)
        return fSensorType;
    int32_t type = 0;
    return ReadIntParameter("SensorType", type) ? type : 0;
}

int32_t CCamera::GetSensorUnitType()
{
    int32_t type = 0;
    return ReadIntParameter("SensorUnitType", type) ? type : 0;
}

int32_t CCamera::ReadIrType()
{
    int32_t type = 0;
    return ReadIntParameter("IrType", type) ? type : 0;
}

bool CCamera::SupportsLiveVideo()
{
    if (!fDevice || IsCmosSensor(GetSensorType()))
        return false;
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    if (fDevice->ControlParameter(FullParameterName("LiveCapabilities"), canRead, canWrite, range) != kVarOK)
        return false;
    // The capability counts only when it arrives as a list of integers that contains 4. Each
    // integer sits in the low 32 bits of its 64-bit element, hence the two casts.
    return range.isList && range.type == kParameterInt &&
           std::any_of(range.values.begin(), range.values.end(),
                       [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)) == 4; });
}

// Returns a pointer the camera owns. A later call can destroy the object, even with create false,
// when the sensor type or the protocol no longer matches, so callers should fetch it again and not
// keep it.
CVideoCameraInterface* CCamera::GetLiveVideo(bool create)
{
    if (fLiveVideo) {
        if (fSensorType == 0)
            fSensorType = GetSensorType();
        if (fProtocol == 0) {
            int32_t protocol = 0;
            if (ReadIntParameter("Protocol", protocol))
                fProtocol = protocol;
        }
        if (fLiveVideo->GetSensorType() != fSensorType || fLiveVideo->GetProtocol() != fProtocol)
            fLiveVideo.reset();
    }
    // Live video needs a device and a loaded calibration, because the calibration is handed over
    // as soon as the object is made. Without them the result is null.
    if (!fLiveVideo && create && fDevice && fCalibration && fCalibration->calibration) {
        if (const LiveVideoMaker maker = GetLiveVideoMaker()) {
            fLiveVideo = maker(*this, IsCmosSensor(GetSensorType()));
            if (fLiveVideo)
                fLiveVideo->SetCalibration(fCalibration.get());
        }
    }
    return fLiveVideo.get();
}

// Takes or releases the reservation that also keeps PollEvent from building the fetcher and the
// manager. Releasing always succeeds; taking it fails while live video runs.
bool CCamera::SetLiveVideo(bool on)
{
    if (!on) {
        fDeviceReserved.store(false);
        return true;
    }
    if (fLiveVideo && fLiveVideo->IsRunning())
        return false;
    // One holder at a time: a second reservation while the first holds is refused.
    return !fDeviceReserved.exchange(true);
}

bool CCamera::CanStartLiveVideo()
{
    if (fDeviceReserved.load() || IsFetchPending() || !fDevice)
        return false;
    return fDevice->CanDoAction(kLiveVideoAction, nullptr) == kVarOK;
}

bool CCamera::CheckLiveVideoAvailable()
{
    if (CanStartLiveVideo())
        return true;
    // A refusal is also raised as an event, so the next poll that tests this flag reports code 24.
    fEventFlags.fetch_or(kLiveVideoStopped);
    return false;
}

bool CCamera::IsLiveVideoFetching()
{
    return fLiveVideo && fLiveVideo->IsRunning() && fCaptureFetcher && fCaptureFetcher->IsFetching();
}

bool CCamera::TakeImageDirectoryChanged()
{
    // fetch_and returns the flags from before the clearing, so test and reset are one atomic step
    // and a change is reported once.
    if (fEventFlags.fetch_and(~static_cast<uint32_t>(kImageDirectoryChanged)) & kImageDirectoryChanged)
        return true;
    // The classic transport marks its device changed or gone.
    return fDeviceHolder && fClassicTransport && fClassicTransport->IsDeviceDisappeared();
}

bool CCamera::IsFetchPending()
{
    if (fCaptureFetcher && fCaptureFetcher->IsBusy())
        return true;
    // In multi-shot mode the manager's pending captures do not count, and only a busy fetcher
    // makes the answer true.
    return fCameraMemory && fCameraMemory->GetMode() != CCameraMemory::kMultiShotMode && fCaptureManager &&
           fCaptureManager->HasPendingCaptures();
}

bool CCamera::IsBusy()
{
    if (fDeviceReserved.load())
        return true;
    return fCaptureFetcher && (fCaptureFetcher->IsBusy() || fCaptureFetcher->GetPendingCount() > 0);
}

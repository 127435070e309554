/*
 * Keeps one registered implementation for each service the raw file object needs and passes calls
 * on to it. Each service has a slot behind a function in an unnamed namespace, filled by a Set
 * function and read by a Get function. The free functions fetch the service per call and log and
 * fail when there is none, while the virtual defaults answer for implementations that leave an
 * operation out. CStitchInterface adds a lock per object, under which the seam service runs and
 * its recipes are copied out. Registration has to come before the first use, since a call made
 * earlier is not repeated.
 */
#include "core/rawimage/RawImageFileServices.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace {

// The slot is a local static, built on the first call and under the language's guarantee for
// concurrent first calls. Registration therefore works even from another file's static
// initialisation. The slots below follow the same pattern.
CServiceSlot<std::shared_ptr<const CRawCorrectionService>>& RawCorrection()
{
    static CServiceSlot<std::shared_ptr<const CRawCorrectionService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CLensCorrectionService>>& LensCorrection()
{
    static CServiceSlot<std::shared_ptr<const CLensCorrectionService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<CStitchService>>& Stitch()
{
    static CServiceSlot<std::shared_ptr<CStitchService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<CCustomWhiteService>>& CustomWhite()
{
    static CServiceSlot<std::shared_ptr<CCustomWhiteService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CRawDescriptionService>>& RawDescription()
{
    static CServiceSlot<std::shared_ptr<const CRawDescriptionService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CVideoFrameService>>& VideoFrame()
{
    static CServiceSlot<std::shared_ptr<const CVideoFrameService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CKeystoneService>>& Keystone()
{
    static CServiceSlot<std::shared_ptr<const CKeystoneService>> registry;
    return registry;
}

}  // namespace

void SetRawCorrectionService(std::shared_ptr<const CRawCorrectionService> service)
{
    RawCorrection().Set(std::move(service));
}

// The caller gets a reference of its own, which keeps the service alive while it is in use, even
// if another one is registered meanwhile. The result is null while the slot is empty.
std::shared_ptr<const CRawCorrectionService> GetRawCorrectionService()
{
    return RawCorrection().Get();
}

bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header)
{
    auto service = GetRawCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! SetHeaderFromStream() no raw correction is registered; calibration header not read");
        return false;
    }
    return service->SetHeaderFromStream(stream, header);
}

// Default for implementations without this repair: the samples stay as they are, and the false
// tells the caller that the column is still defective.
bool CRawCorrectionService::CorrectColumnOffset(uint16_t*, int32_t, int32_t, int32_t, const sColumnDefect& defect) const
{
    DebugLog("Error! CRawCorrection::CorrectColumnOffset() column %u is not repaired here", defect.column);
    return false;
}

bool CRawCorrectionService::CorrectColumns(uint16_t*, int32_t, int32_t, int32_t, const sColumnDefect& defect) const
{
    DebugLog("Error! CRawCorrection::CorrectColumns() column %u is not repaired here", defect.column);
    return false;
}

// The levels array is not written, so callers must look at the returned count before they read any
// level.
int32_t CRawCorrectionService::CalculateNoiseLevels(const uint16_t*, int32_t, const CXRect&, const CXRect&, int32_t,
                                                    double*) const
{
    DebugLog("Error! CRawCorrection::CalculateNoiseLevels() no noise is measured here");
    return 0;
}

// False covers both a missing service and a repair that was refused; only the log tells the two
// apart.
bool CorrectColumnOffset(uint16_t* raw, int32_t width, int32_t height, int32_t row, const sColumnDefect& defect)
{
    auto service = GetRawCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! CorrectColumnOffset() no raw correction is registered; column %u not repaired", defect.column);
        return false;
    }
    return service->CorrectColumnOffset(raw, width, height, row, defect);
}

bool CorrectColumns(uint16_t* raw, int32_t width, int32_t height, int32_t row, const sColumnDefect& defect)
{
    auto service = GetRawCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! CorrectColumns() no raw correction is registered; column %u not repaired", defect.column);
        return false;
    }
    return service->CorrectColumns(raw, width, height, row, defect);
}

void SetCustomWhiteService(std::shared_ptr<CCustomWhiteService> service)
{
    CustomWhite().Set(std::move(service));
}

std::shared_ptr<CCustomWhiteService> GetCustomWhiteService()
{
    return CustomWhite().Get();
}

// The raw samples are read-only here, but the file is passed as non-const, so a collector may
// change it.
bool CustomWhiteSeamLessCollectData(int32_t sensorCode, CRawImageFile& file, const uint16_t* raw, int32_t width,
                                    int32_t height, int32_t flag)
{
    auto service = GetCustomWhiteService();
    if (service == nullptr) {
        DebugLog("Error! CCustomWhiteFactory::SeamLessCollectData() no custom white is registered (%d x %d)", width,
                 height);
        return false;
    }
    return service->SeamLessCollectData(sensorCode, file, raw, width, height, flag);
}

bool CLensCorrectionService::CorrectBufferForLens(uint16_t*, int32_t width, int32_t height,
                                                  const sLensCorrectionRequest&,
                                                  const std::vector<sDngOpcode>&) const
{
    DebugLog("Error! CorrectBufferForLens() no lens correction of %d x %d here", width, height);
    return false;
}

// Clearing the vector keeps a caller that reuses it from taking the previous frame's samples for
// this one. Nothing is logged, since having no samples is a normal answer here.
bool CRawDescriptionService::ReadFrameSamples(const sRawDescription&, std::vector<uint16_t>& samples) const
{
    samples.clear();
    return false;
}

void SetLensCorrectionService(std::shared_ptr<const CLensCorrectionService> service)
{
    LensCorrection().Set(std::move(service));
}

std::shared_ptr<const CLensCorrectionService> GetLensCorrectionService()
{
    return LensCorrection().Get();
}

// The 0 returned without a service means "unknown" and is no focal length, so test for it before
// dividing by the result.
double FocalLengthFromCode(int32_t code)
{
    auto service = GetLensCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! FocalLengthFromCode(%d) no lens correction is registered", code);
        return 0;
    }
    return service->FocalLengthFromCode(code);
}

// Uses the same sensor test as GetStitchRecipe and GetSplitRecipe, so a sensor reported here as
// not corrected is one whose recipes read as strategy 0. An override has to stay in step with what
// its Run really changes.
bool CStitchService::CorrectsSensor(int32_t sensorType) const { return IsSplitSensor(sensorType); }

void SetStitchService(std::shared_ptr<CStitchService> service)
{
    Stitch().Set(std::move(service));
}

std::shared_ptr<CStitchService> GetStitchService()
{
    return Stitch().Get();
}

// The debug key is read once, so changing it later has no effect on interfaces that already exist.
CStitchInterface::CStitchInterface(CRawImageFile* owner) : owner_(owner), logging_(IsDebugKeySet("LogStitch")) {}

CStitchInterface::~CStitchInterface() = default;

// Setting the same owner again is accepted. Any other value is refused once an owner is set, and
// that includes null, so an owner cannot be cleared. The lock keeps the owner from changing in the
// middle of a run.
void CStitchInterface::SetOwner(CRawImageFile* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != nullptr && owner_ != owner) {
        DebugLog("Error! CStitchInterface::SetOwner() the interface belongs to another raw file");
        return;
    }
    owner_ = owner;
}

bool CStitchInterface::Apply(uint16_t* raw, int32_t width, int32_t height, int32_t flag,
                             const sStitchSensorValues& values)
{
    // The flag is handed on in the place of the bayer phase. The explicit null selects the
    // overload with six parameters; without it this method would call itself.
    return Apply(raw, width, height, flag, values, nullptr);
}

bool CStitchInterface::Apply(uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase,
                             const sStitchSensorValues& values, bool* detected)
{
    return ConditionallyApply(raw, width, height, bayerPhase, values, true, detected);
}

bool CStitchInterface::ConditionallyApply(uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase,
                                          const sStitchSensorValues& values, bool readStored, bool* detected)
{
    // Cleared before the first return, so that a caller who reads it after a failure never finds
    // an old value.
    if (detected != nullptr)
        *detected = false;
    auto service = GetStitchService();
    if (service == nullptr) {
        DebugLog("Error! CStitchInterface::ConditionallyApply() no seam correction is registered (%d x %d)", width,
                 height);
        return false;
    }
    // The lock is held for the whole run, and the mutex is not recursive: a service must not call
    // SetOwner, Apply or ConditionallyApply on the same interface from inside Run.
    std::lock_guard<std::mutex> lock(mutex_);
    return service->Run(*this, raw, width, height, bayerPhase, values, readStored, detected);
}

// Runs with bayer phase 0 and without stored recipes. False does not prove that the buffer is
// unchanged: a run that succeeded without a storable detection ends the same way, with stitch and
// split left as the caller had them.
bool CStitchInterface::ConditionallyApply(uint16_t* raw, int32_t width, int32_t height,
                                          const sStitchSensorValues& values, sStitchRecipe& stitch,
                                          sSplitRecipe& split)
{
    auto service = GetStitchService();
    if (service == nullptr) {
        DebugLog("CStitchInterface::ConditionallyApply() %d x %d: no recipe (no seam correction is registered)", width,
                 height);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bool detected = false;
    if (!service->Run(*this, raw, width, height, 0, values, false, &detected) || !detected)
        return false;
    // Copied under the lock that covered the run, so another thread's run cannot replace the
    // recipes in between. Both getters are called with the mutex held and therefore must not lock
    // it themselves.
    stitch = GetStitchRecipe();
    split = GetSplitRecipe();
    return true;
}

namespace {

CServiceSlot<std::shared_ptr<const CCaptureMetadataService>>& CaptureMetadata()
{
    static CServiceSlot<std::shared_ptr<const CCaptureMetadataService>> registry;
    return registry;
}

}  // namespace

void SetCaptureMetadataService(std::shared_ptr<const CCaptureMetadataService> service)
{
    CaptureMetadata().Set(std::move(service));
}

// This getter logs a missing service itself, unlike the others here, so its callers need only test
// for null.
std::shared_ptr<const CCaptureMetadataService> GetCaptureMetadataService()
{
    std::shared_ptr<const CCaptureMetadataService> service = CaptureMetadata().Get();
    if (service == nullptr)
        DebugLog("Error! GetCaptureMetadataService() no capture metadata collection is registered");
    return service;
}

void SetRawDescriptionService(std::shared_ptr<const CRawDescriptionService> service)
{
    RawDescription().Set(std::move(service));
}

// An empty slot gives null without a log entry. CRawImageFile::GetStitchRecipe relies on that and
// then goes on with an unknown sensor type.
std::shared_ptr<const CRawDescriptionService> GetRawDescriptionService()
{
    return RawDescription().Get();
}

void SetVideoFrameService(std::shared_ptr<const CVideoFrameService> service)
{
    VideoFrame().Set(std::move(service));
}

// Null is returned silently while nothing is registered; the caller has to test it and choose its
// own fallback.
std::shared_ptr<const CVideoFrameService> GetVideoFrameService()
{
    return VideoFrame().Get();
}

void SetKeystoneService(std::shared_ptr<const CKeystoneService> service)
{
    Keystone().Set(std::move(service));
}

// As with the video frames, a missing service is not logged, and the null must be tested before
// OutputSize is called.
std::shared_ptr<const CKeystoneService> GetKeystoneService()
{
    return Keystone().Get();
}

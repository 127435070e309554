/*
 * Holds the points where the camera gets its replaceable helpers, such as capture memory,
 * calibration, live video and shot merging. A setter stores a maker or hook in a slot shared by
 * the whole process, and the matching getter or a function here takes it out when needed.
 * Registration therefore has to come before first use. Without it, capture memory falls back to an
 * object that has no buffers, loading a calibration fails, and the neutral colour matrix is the
 * identity.
 */
#include "camera/control/CameraServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Stream.h"
#include "core/image/RawImageBuffer.h"
#include "processing/core/ColorManager.h"

#include <algorithm>
#include <atomic>

namespace {

// There is one slot for each type, made on first use. The type is the only key, so two services
// whose aliases name the same function type would overwrite each other; a new service needs a type
// of its own.
template <typename T>
CServiceSlot<T>& Slot()
{
    static CServiceSlot<T> slot;
    return slot;
}

}  // namespace

CCameraMemory::~CCameraMemory() = default;

// The base class has no memory to give. Its null makes CCamera::AllocateRawBuffer fail in an
// orderly way.
uint16_t* CCameraMemory::EntryBuffer(int index)
{
    DebugLog("Error! CCameraMemory::EntryBuffer(%d) no capture memory", index);
    return nullptr;
}

uint16_t* CCameraMemory::ShotBuffer(int shots)
{
    DebugLog("Error! CCameraMemory::ShotBuffer(%d) no capture memory", shots);
    return nullptr;
}

void SetCameraMemoryMaker(CameraMemoryMaker maker)
{
    Slot<CameraMemoryMaker>().Set(std::move(maker));
}

// Never returns null: with no maker, or one that yields nothing, the caller gets the base object.
// The camera relies on this when it uses the result without a test.
std::unique_ptr<CCameraMemory> MakeCameraMemory()
{
    if (const CameraMemoryMaker maker = Slot<CameraMemoryMaker>().Get()) {
        if (std::unique_ptr<CCameraMemory> memory = maker())
            return memory;
    }
    return std::make_unique<CCameraMemory>();
}

CCaptureFetcher::~CCaptureFetcher() = default;
CCaptureManager::~CCaptureManager() = default;
CameraControl::CQubrixQFCalibration::~CQubrixQFCalibration() = default;
CVideoCameraInterface::~CVideoCameraInterface() = default;

void SetCalibrationBuilder(CalibrationBuilder builder)
{
    Slot<CalibrationBuilder>().Set(std::move(builder));
}

CalibrationBuilder GetCalibrationBuilder()
{
    return Slot<CalibrationBuilder>().Get();
}

// The previous calibration is dropped first, so a failed load does not leave the old one in use.
bool sCameraCalibration::SetDNGConversionData(CStream& stream, bool correctedInCamera)
{
    calibration.reset();
    const CalibrationBuilder builder = GetCalibrationBuilder();
    if (!builder) {
        DebugLog("Warning! sCameraCalibration::SetDNGConversionData() no calibration engine registered");
        return false;
    }
    // Read before the builder runs, as it may move the stream; the message then shows where
    // reading began.
    const uint64_t size = stream.GetSize();
    const uint64_t position = stream.GetPosition();
    calibration = builder(stream, correctedInCamera);
    if (!calibration || calibration->GetHeaderConst() == nullptr) {
        DebugLog("SetDNGConversionData() no header %d - %d", int(size), int(position));
        return false;
    }
    const uint32_t ready = calibration->GetReadinessFlags();
    // The two lowest readiness bits are required, and the third as well unless the camera has
    // already corrected the data. Flags of 3 pass only for corrected data, 7 passes for both, and
    // 5 fails for both.
    return (ready & 3u) == 3u && (correctedInCamera || (ready & 4u) != 0);
}

void SetLiveVideoMaker(LiveVideoMaker maker)
{
    Slot<LiveVideoMaker>().Set(std::move(maker));
}

LiveVideoMaker GetLiveVideoMaker()
{
    return Slot<LiveVideoMaker>().Get();
}

CameraControl::IShotMerge::~IShotMerge() = default;

void CameraControl::SetShotMergeMaker(ShotMergeMaker maker)
{
    Slot<ShotMergeMaker>().Set(std::move(maker));
}

CameraControl::ShotMergeMaker CameraControl::GetShotMergeMaker()
{
    return Slot<ShotMergeMaker>().Get();
}

CameraControl::CMultiShot::~CMultiShot() = default;

// Hands over all 16 x 3 levels, whatever number of shots was taken.
void CameraControl::sMultiShotSummary::ApplyTo(CRawImageBuffer& buffer) const
{
    for (int32_t shot = 0; shot < 16; ++shot)
        for (int32_t channel = 0; channel < 3; ++channel)
            buffer.SetShotLevel(shot, channel, levels[shot][channel]);
    buffer.SetBadMultiShotPixels(badPixels, badPixelDivisor);
}

void CameraControl::SetMultiShotMaker(MultiShotMaker maker)
{
    Slot<MultiShotMaker>().Set(std::move(maker));
}

CameraControl::MultiShotMaker CameraControl::GetMultiShotMaker()
{
    return Slot<MultiShotMaker>().Get();
}

bool CameraControl::CQubrixQFCalibration::AnalyseExtraFrame(const uint16_t* frame, int32_t width, int32_t height,
                                                            int32_t exposureMs)
{
    static_cast<void>(frame);
    DebugLog("CQubrixQFCalibration::AnalyseExtraFrame(%d x %d, %d ms) no analysis of the extra frame in this build",
             int(width), int(height), int(exposureMs));
    return false;
}

void SetRawCorrectionTaskMaker(RawCorrectionTaskMaker maker)
{
    Slot<RawCorrectionTaskMaker>().Set(std::move(maker));
}

RawCorrectionTaskMaker GetRawCorrectionTaskMaker()
{
    return Slot<RawCorrectionTaskMaker>().Get();
}

void SetServerCalibrationSetter(ServerCalibrationSetter setter)
{
    Slot<ServerCalibrationSetter>().Set(std::move(setter));
}

ServerCalibrationSetter GetServerCalibrationSetter()
{
    return Slot<ServerCalibrationSetter>().Get();
}

void SetCameraCacheHooks(sCameraCacheHooks hooks)
{
    Slot<sCameraCacheHooks>().Set(std::move(hooks));
}

sCameraCacheHooks GetCameraCacheHooks()
{
    return Slot<sCameraCacheHooks>().Get();
}

namespace CameraControl {

void SetNeutralColorMatrixProvider(NeutralColorMatrixProvider provider)
{
    Slot<NeutralColorMatrixProvider>().Set(std::move(provider));
}

// Asks the registered provider unless the debug key is set. When the provider declines, the
// identity replaces anything it may have written, so the matrix is filled on every path where it
// does not report success.
void GetNeutralColorMatrix(int32_t sensorType, int32_t irFilter, int32_t illuminant, double matrix[9])
{
    static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!IsDebugKeySet("CCNC")) {
        if (const NeutralColorMatrixProvider provider = Slot<NeutralColorMatrixProvider>().Get()) {
            if (provider(sensorType, irFilter, illuminant, matrix))
                return;
        } else {
            static std::atomic<bool> logged{false};
            // The atomic exchange lets just one caller see false, so the message appears once even
            // with several threads.
            if (!logged.exchange(true))
                DebugLog("GetNeutralColorMatrix() no colour management is registered; the identity is used");
        }
    }
    std::copy(kIdentity, kIdentity + 9, matrix);
}

}  // namespace CameraControl

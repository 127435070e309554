#include "core/records/RecordServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/records/RawImageBuffer.h"

namespace {

CServiceSlot<std::shared_ptr<CStitchCorrectionService>>& StitchSlot()
{
    static CServiceSlot<std::shared_ptr<CStitchCorrectionService>> slot;
    return slot;
}

CServiceSlot<std::shared_ptr<const CCameraPreferencesService>>& PreferencesSlot()
{
    static CServiceSlot<std::shared_ptr<const CCameraPreferencesService>> slot;
    return slot;
}

CServiceSlot<RawImageBufferMaker>& RawBufferMakerSlot()
{
    static CServiceSlot<RawImageBufferMaker> slot;
    return slot;
}

}  // namespace

void SetStitchCorrectionService(std::shared_ptr<CStitchCorrectionService> service)
{
    StitchSlot().Set(std::move(service));
}

std::shared_ptr<CStitchCorrectionService> GetStitchCorrectionService()
{
    return StitchSlot().Get();
}

void SetCameraPreferencesService(std::shared_ptr<const CCameraPreferencesService> service)
{
    PreferencesSlot().Set(std::move(service));
}

std::shared_ptr<const CCameraPreferencesService> GetCameraPreferencesService()
{
    return PreferencesSlot().Get();
}

void SetRawImageBufferMaker(RawImageBufferMaker maker)
{
    RawBufferMakerSlot().Set(std::move(maker));
}

std::unique_ptr<CRawImageBuffer> MakeRawImageBuffer(int32_t width, int32_t height, uint16_t* const* planes,
                                                    int planeCount)
{
    const RawImageBufferMaker maker = RawBufferMakerSlot().Get();
    if (!maker) {
        DebugLog("Error! MakeRawImageBuffer(%d, %d) no raw image buffer maker registered", width, height);
        return nullptr;
    }
    return maker(width, height, planes, planeCount);
}

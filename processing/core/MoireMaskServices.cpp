#include "processing/core/MoireMaskServices.h"

#include "core/foundation/DebugManager.h"
#include "processing/core/CameraImageServices.h"

#include <mutex>

namespace {

std::mutex gMoireMutex;
MoireMaskServerFactory gServerFactory;
MoireMaskContextFactory gContextFactory;
MoireBandContextFactory gBandFactory;

template <typename T>
void Store(T& slot, T value)
{
    std::lock_guard<std::mutex> lock(gMoireMutex);
    slot = std::move(value);
}

template <typename T>
T Load(const T& slot)
{
    std::lock_guard<std::mutex> lock(gMoireMutex);
    return slot;
}

}  // namespace

void SetMoireMaskServerFactory(MoireMaskServerFactory factory) { Store(gServerFactory, std::move(factory)); }
MoireMaskServerFactory GetMoireMaskServerFactory() { return Load(gServerFactory); }
void SetMoireMaskContextFactory(MoireMaskContextFactory factory) { Store(gContextFactory, std::move(factory)); }
MoireMaskContextFactory GetMoireMaskContextFactory() { return Load(gContextFactory); }
void SetMoireBandContextFactory(MoireBandContextFactory factory) { Store(gBandFactory, std::move(factory)); }
MoireBandContextFactory GetMoireBandContextFactory() { return Load(gBandFactory); }

ResultCode CCaptureFlowServices::GenerateMoireMaskBands(const CXRect&, int32_t, const std::shared_ptr<CRawImageFile>&,
                                                        const sProcessParams&, CImageCorrection*,
                                                        const std::shared_ptr<std::vector<int16_t>>&, int32_t, int32_t,
                                                        CProgress*)
{
    DebugLog("Error! CCaptureFlowServices::GenerateMoireMaskBands() this flow makes no moire maps");
    return kVarERROR;
}

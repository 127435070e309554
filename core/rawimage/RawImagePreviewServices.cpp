/*
 * Keeps one process-wide slot for each of three services. A setter moves the caller's shared
 * pointer into its slot, and the matching getter returns what the slot holds. The default bodies
 * of CPreviewCorrectionService mean that an implementation has to supply only CorrectPreview.
 */
#include "core/rawimage/RawImagePreviewServices.h"

#include "core/foundation/ServiceSlot.h"

namespace {

// A function-local static is built on the first call, so a service can be registered even while
// another source file's statics are being initialised, whatever their order.
CServiceSlot<std::shared_ptr<const CPreviewResizeService>>& Resize()
{
    static CServiceSlot<std::shared_ptr<const CPreviewResizeService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CPreviewCorrectionService>>& Correction()
{
    static CServiceSlot<std::shared_ptr<const CPreviewCorrectionService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CImageCacheService>>& ImageCache()
{
    static CServiceSlot<std::shared_ptr<const CImageCacheService>> registry;
    return registry;
}

}  // namespace

bool CPreviewCorrectionService::RunClarity(std::vector<float>&, int32_t, int32_t, double) const
{
    return false;
}

std::vector<uint16_t> CPreviewCorrectionService::NewFullRangePreview(CRawImageFile&, int32_t& width, int32_t& height,
                                                                     bool) const
{
    // The size is zeroed along with the empty result, so the caller is not left with dimensions
    // from an earlier preview.
    width = height = 0;
    return {};
}

void SetPreviewResizeService(std::shared_ptr<const CPreviewResizeService> service)
{
    Resize().Set(std::move(service));
}

std::shared_ptr<const CPreviewResizeService> GetPreviewResizeService()
{
    return Resize().Get();
}

void SetPreviewCorrectionService(std::shared_ptr<const CPreviewCorrectionService> service)
{
    Correction().Set(std::move(service));
}

std::shared_ptr<const CPreviewCorrectionService> GetPreviewCorrectionService()
{
    return Correction().Get();
}

void SetImageCacheService(std::shared_ptr<const CImageCacheService> service)
{
    ImageCache().Set(std::move(service));
}

std::shared_ptr<const CImageCacheService> GetImageCacheService()
{
    return ImageCache().Get();
}

#include "processing/core/RawImageProviderFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"

#include <algorithm>
#include <cstring>

CRawImageProviderFilter::CRawImageProviderFilter(std::shared_ptr<CRawImageFile> file,
                                                 std::shared_ptr<sRawDescription> description,
                                                 CCameraImage* cameraImage, CCaptureFlowServices* captureFlow,
                                                 int32_t frameIndex, CTaskQueues* progress)
    : CImageFilter("rawprovider", 0.8, progress),
      fFile(std::move(file)),
      fDescription(std::move(description)),
      fCameraImage(cameraImage),
      fCaptureFlow(captureFlow),
      fFrameIndex(frameIndex)
{
}

CRawImageProviderFilter::~CRawImageProviderFilter() = default;

std::shared_ptr<CBufferedImage> CRawImageProviderFilter::Filter(CXRect rect, CBufferedImage* output,
                                                                CBufferedImage* reserved, CFilterContext* context)
{
    (void)reserved;
    if (fFile == nullptr || fDescription == nullptr || fCameraImage == nullptr || IsCancelled())
        return nullptr;
    if (fFrameIndex >= 0) {
        DebugLog("Error! CRawImageProviderFilter::Filter() frames of raw video cannot be read here");
        return nullptr;
    }
    sCropDescr crop;
    crop.fCrop = rect;
    if (!fCameraImage->LoadRawFromImageFile(fFile.get(), fDescription.get(), crop, fCaptureFlow, nullptr, nullptr, 0,
                                            false))
        return nullptr;
    const uint32_t planes = uint32_t(std::max(fDescription->componentCount, 1));
    const uint32_t width = uint32_t(crop.fWidth);
    const uint32_t height = uint32_t(crop.fReadRect.GetHeight());
    std::shared_ptr<CBufferedImage> image;
    if (output != nullptr && output->fWidth == width && output->fHeight == height &&
        output->fSamplesPerPixel == planes && output->fData != nullptr) {
        image = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    } else {
        image = CBufferedImage::New(width, height, planes);
        if (image == nullptr || image->fData == nullptr)
            return nullptr;
    }
    const size_t row = size_t(width) * planes;
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(image->fData + size_t(y) * image->fSamplesPerRow, crop.fBuffer + size_t(y) * row, row * 2);
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, image.get(), rect, rect);
    return image;
}

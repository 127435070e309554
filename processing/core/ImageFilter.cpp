#include "processing/core/ImageFilter.h"

#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"

#include <cstring>

CFilterContext::CFilterContext(int32_t width, int32_t height, int32_t fullWidth, int32_t fullHeight,
                               CXPoint orientationOffset, std::shared_ptr<const CAdjustmentLayerList> layers,
                               uint16_t maxValue)
    : fWidth(width),
      fHeight(height),
      fFullWidth(fullWidth),
      fFullHeight(fullHeight),
      fOrientationOffset(orientationOffset),
      fLayers(std::move(layers)),
      fMaxValue(maxValue)
{
}

CImageFilter::CImageFilter(std::string name, double weight, CTaskQueues* progress)
    : fName(std::move(name)), fWeight(weight), fProgress(progress)
{
}

CImageFilter::~CImageFilter() = default;

bool CImageFilter::IsCancelled() const { return fProgress != nullptr && fProgress->IsCancelled(); }

std::shared_ptr<CBufferedImage> CImageFilter::Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                                     CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    const CXRect sourceRect = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> image = fSource->Filter(sourceRect, output, reserved, context);
    if (image == nullptr || IsCancelled())
        return nullptr;
    if (!FilterResult(*image, rect, context))
        return nullptr;
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, image.get(), sourceRect, rect);
    if (output != nullptr && image.get() != output)
        return DeliverInto(std::move(image), *output);
    return image;
}

std::shared_ptr<CBufferedImage> CImageFilter::DeliverInto(std::shared_ptr<CBufferedImage> image,
                                                          CBufferedImage& output)
{
    // A result of another shape stays the stage's own; the next stage reshapes it.
    if (image == nullptr || image->fWidth != output.fWidth || image->fHeight != output.fHeight ||
        image->fSamplesPerPixel != output.fSamplesPerPixel || image->fData == nullptr || output.fData == nullptr)
        return image;
    const size_t row = size_t(output.fWidth) * output.fSamplesPerPixel;
    for (uint32_t y = 0; y < output.fHeight; ++y)
        std::memcpy(output.fData + size_t(y) * output.fSamplesPerRow, image->fData + size_t(y) * image->fSamplesPerRow,
                    row * 2);
    return std::shared_ptr<CBufferedImage>(&output, [](CBufferedImage*) {});
}

bool CImageFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    (void)image;
    (void)rect;
    (void)context;
    return true;
}

CXRect CImageFilter::GetSourceRect(const CXRect& rect) { return rect; }

void CImageFilter::Prepare(CFilterContext* context) { (void)context; }

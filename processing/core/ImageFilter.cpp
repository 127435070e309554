/*
 * Runs image stages as a pull chain: a stage asked for a rectangle first asks its source stage for
 * the area it needs, then works on the pixels that come back. A context travels up the chain with
 * the layers, the progress scale, the stage callback and the transforms that lead back to the
 * layers' coordinates. The free functions use those transforms to build adjustment masks that
 * match a stage's geometry. A null image means a cancelled or failed run, and it passes down the
 * chain.
 */
#include "processing/core/ImageFilter.h"

#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"

#include <algorithm>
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

void CFilterContext::ReportStage(const std::string& name, const CBufferedImage* image, CXRect source,
                                 CXRect rect) const
{
    if (fCallback)
        fCallback(name, image, source, rect);
}

// With place, a stage "Blur" at left 10, top 20, 300 wide and 200 high gives "BlurX10Y20W300H200",
// then the rectangle's short string and ".raw".
std::string StageDumpName(const std::string& stage, const CXRect& rect, bool withPlace)
{
    std::string name = stage;
    if (withPlace)
        name += "X" + std::to_string(rect.left) + "Y" + std::to_string(rect.top) + "W" +
                std::to_string(rect.GetWidth()) + "H" + std::to_string(rect.GetHeight());
    return name + rect.ToShortString() + ".raw";
}

bool IsLocalAdjustmentUsed(const CFilterContext* context, int32_t parameter, const CXRect& rect)
{
    if (context == nullptr || context->fLayers == nullptr)
        return false;
    return context->fLayers->IsParameterUsedInRect(parameter, int32_t(uint32_t(context->fWidth)),
                                                   int32_t(uint32_t(context->fHeight)), rect);
}

// Works in two passes: the rectangle transforms carry rect back to where the layers are defined
// and the mask is made there, then the point transforms rework the mask values for rect. Both
// lists run in the order they were added. Without layers the point transforms still run, starting
// from an empty vector.
std::vector<float> ApplyReverseTransforms(const CFilterContext* context, int32_t parameter, uint32_t scale,
                                          const CXRect& rect)
{
    if (context == nullptr)
        return {};
    if (scale == 0)
        scale = 1;
    // Integer division drops the remainder: a width of 1001 at scale 2 gives 500.
    const uint32_t width = uint32_t(context->fWidth) / scale;
    const uint32_t height = uint32_t(context->fHeight) / scale;
    CXRect mapped = rect;
    for (const CFilterContext::RectTransform& transform : context->fRectTransforms)
        mapped = transform(mapped);
    std::vector<float> values;
    const CXRect mappedScaled = mapped / double(scale);
    if (context->fLayers != nullptr)
        values = context->fLayers->CreateParameterMask(parameter, int32_t(width), int32_t(height), mappedScaled);
    const CXRect rectScaled = rect / double(scale);
    for (const CFilterContext::PointTransform& transform : context->fPointTransforms)
        values = transform(values, width, height, mappedScaled, rectScaled);
    return values;
}

CImageFilter::CImageFilter(std::string name, double weight, CTaskQueues* progress)
    : fName(std::move(name)), fWeight(weight), fProgress(progress)
{
}

CImageFilter::~CImageFilter() = default;

bool CImageFilter::IsCancelled() const { return fProgress != nullptr && fProgress->IsCancelled(); }

std::shared_ptr<CBufferedImage> CImageFilter::Filter(CXRect rect, CBufferedImage* output, CBufferedImage* input,
                                                     CFilterContext* context)
{
    fContext = context;
    // A disabled stage hands the caller's output straight to its source and adds no reverse
    // transform, so its geometry leaves no trace in the masks.
    if (!fEnabled) {
        if (fSource != nullptr)
            return fSource->Filter(rect, output, nullptr, context);
        return output != nullptr ? std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {}) : nullptr;
    }
    if (IsCancelled())
        return nullptr;

    std::shared_ptr<CBufferedImage> source;
    if (fSource != nullptr) {
        std::unique_ptr<CFilterContext> copy;
        CFilterContext* upstream = context;
        // The null call only asks whether this stage has a transform. It is then added to a copy,
        // so that upstream stages see it while the caller's context stays unchanged.
        if (AddReverseTransform(nullptr) && context != nullptr) {
            copy = std::make_unique<CFilterContext>(*context);
            AddReverseTransform(copy.get());
            upstream = copy.get();
        }
        source = fSource->Filter(GetSourceRect(rect), nullptr, nullptr, upstream);
        // The copy lives for the upstream pull only; the stages it reached keep a pointer
        // that the next pull replaces.
        // A cancel that came while the source worked ends the run here too, so that no
        // later stage works on a render nobody wants.
        if (IsCancelled())
            return nullptr;
    } else if (input != nullptr) {
        // The empty deleter leaves ownership with the caller, whose buffer the in-place filter may
        // change.
        source = std::shared_ptr<CBufferedImage>(input, [](CBufferedImage*) {});
    }

    // Comes after the pull, so the progress slices follow one another in working order, sources
    // first.
    if (context != nullptr)
        ReportProgressSlice(*context);

    std::shared_ptr<CBufferedImage> result;
    // A stage without a source runs even with no image; a failed pull skips the work and gives
    // null, which the stage callback also receives.
    if (source != nullptr || fSource == nullptr)
        result = FilterResult(rect, std::move(source), output);
    if (context != nullptr)
        context->ReportStage(fName, result.get(), GetSourceRect(rect), rect);
    return result;
}

// Starts this stage's slice where the last one ended: with an end of 0.3, weight 2 and scale 10,
// it covers 0.3 to 0.5.
void CImageFilter::ReportProgressSlice(const CFilterContext& context)
{
    CProgress* progress = fProgress != nullptr ? fProgress->GetProgressObject() : nullptr;
    if (progress == nullptr || !(context.fProgressScale > 0))
        return;
    const double end = progress->GetSubRangeEnd();
    progress->SetSubRange(end, end + GetWeight() / context.fProgressScale);
    progress->SetFraction(0);
}

// Filters the source in place and copies to output only when the pixels are not already there.
std::shared_ptr<CBufferedImage> CImageFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                           CBufferedImage* output)
{
    if (source == nullptr)
        return nullptr;
    if (!FilterResult(*source, rect, fContext))
        return nullptr;
    if (output != nullptr && source.get() != output)
        return DeliverInto(std::move(source), *output);
    return source;
}

// Callers must use the returned image, since output stays untouched when the shapes differ. After
// a copy the result merely refers to output, which must outlive it.
std::shared_ptr<CBufferedImage> CImageFilter::DeliverInto(std::shared_ptr<CBufferedImage> image,
                                                          CBufferedImage& output)
{
    // A result of another shape stays the stage's own; the next stage reshapes it.
    if (image == nullptr || image->fWidth != output.fWidth || image->fHeight != output.fHeight ||
        image->fSamplesPerPixel != output.fSamplesPerPixel || image->fData == nullptr || output.fData == nullptr)
        return image;
    // Rows are copied singly because the two strides may differ; 100 pixels of 3 samples make 300
    // samples, or 600 bytes.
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

// Overrides must accept null and still answer whether they have a transform.
bool CImageFilter::AddReverseTransform(CFilterContext* context)
{
    (void)context;
    return false;
}

// Left shifts saturate: by 2 bits, 10000 becomes 40000 but 20000 becomes 65535. The limit of 16
// keeps the widest shift within 32 bits, and a right shift of 16 gives 0.
void CImageFilter::ShiftSamples(uint16_t* destination, const uint16_t* source, int32_t bits, size_t count)
{
    if (bits > 0) {
        const uint32_t shift = uint32_t(std::min(bits, 16));
        for (size_t i = 0; i < count; ++i)
            destination[i] = uint16_t(std::min<uint32_t>(uint32_t(source[i]) << shift, 65535u));
    } else if (bits < 0) {
        const uint32_t shift = uint32_t(std::min(-bits, 16));
        for (size_t i = 0; i < count; ++i)
            destination[i] = uint16_t(uint32_t(source[i]) >> shift);
    } else if (destination != source && count > 0) {
        std::memmove(destination, source, count * sizeof(uint16_t));
    }
}

/*
 * Sharpens one rectangle of an image at a time, using a margin of extra source pixels that depends
 * on the output scale. Prepare derives the margin from the context, GetSourceRect enlarges the
 * request by it, and FilterResult works out the half width again from its own sharpener and
 * refuses a source whose width does not match. Prepare therefore has to run before GetSourceRect
 * whenever the context's scale gives another half width than the stage's own. FilterResult then
 * feeds the source rows in order, drops the margin rows and columns, and copies the rest to the
 * result.
 */
#include "processing/tone/sharpen/SharpnessFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"

#include <algorithm>
#include <span>
#include <vector>

namespace {

// Used both to ask whether a local adjustment applies and to fetch its values, so the two calls
// must keep the same number.
constexpr int32_t kSharpnessParameter = 3;

}  // namespace

CSharpnessFilter::CSharpnessFilter(int32_t amount, int32_t noiseLimit, int32_t darkLimit, double radius, double scale,
                                   CTaskQueues* progress)
    : CImageFilter("sharpness", 1.0, progress), fAmount(amount), fRadius(radius), fNoiseLimit(noiseLimit),
      fDarkLimit(darkLimit), fScale(scale)
{
    // The margin at the stage's own scale until a run's context says otherwise.
    fMargin = CSharpenAndBlur(1, fAmount, fNoiseLimit, fDarkLimit, fRadius, fScale).GetHalfWidth();
}

CSharpnessFilter::~CSharpnessFilter() = default;

double CSharpnessFilter::ScaleOf(const CFilterContext* context) const
{
    // Both widths must be positive, which also rules out a division by zero below.
    if (context == nullptr || context->fFullWidth <= 0 || context->fWidth <= 0)
        return fScale;
    // The cast comes before the division to keep the fraction: 1500 over 6000 gives 0.25, not 0.
    return double(context->fWidth) / context->fFullWidth;
}

void CSharpnessFilter::Prepare(CFilterContext* context)
{
    // The sharpener here is a temporary, made only to be asked for its half width, so a width of 1
    // will do when the context gives none.
    const int32_t width = context != nullptr && context->fWidth > 0 ? context->fWidth : 1;
    fMargin = CSharpenAndBlur(width, fAmount, fNoiseLimit, fDarkLimit, fRadius, ScaleOf(context)).GetHalfWidth();
}

CXRect CSharpnessFilter::GetSourceRect(const CXRect& rect)
{
    CXRect source = rect;
    // A negative inset grows the rectangle: with a margin of 4, the span 0..100 becomes -4..104.
    source.Inset(-fMargin, -fMargin);
    return source;
}

std::shared_ptr<CBufferedImage> CSharpnessFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                               CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr)
        return nullptr;
    // An inverted rectangle counts as empty instead of giving negative sizes.
    const int32_t w = std::max(0, rect.right - rect.left), h = std::max(0, rect.bottom - rect.top);
    CSharpenAndBlurSSE sharpener(int32_t(source->fWidth), fAmount, fNoiseLimit, fDarkLimit, fRadius,
                                 ScaleOf(fContext));
    const int v = sharpener.GetHalfWidth();
    const int32_t sw = w + 2 * v, sh = h + 2 * v;
    // The width must match exactly because the sharpener was built for it, while extra rows at the
    // bottom are tolerated and never read. With w = 100 and v = 4 the source must be 108 pixels
    // wide and have at least h + 8 rows.
    if (source->fSamplesPerPixel != 3 || int64_t(source->fWidth) != sw || int64_t(source->fHeight) < sh ||
        !sharpener.IsValid()) {
        DebugLog("Error! CSharpnessFilter::FilterResult() source %ux%u (%u samples) for %dx%d with margin %d refused",
                 source->fWidth, source->fHeight, source->fSamplesPerPixel, w, h, v);
        return nullptr;
    }
    std::shared_ptr<CBufferedImage> result;
    // The empty deleter leaves ownership of output with the caller, so the returned pointer must
    // not be used after output is gone.
    if (output != nullptr && output->fData != nullptr && int64_t(output->fWidth) == w &&
        int64_t(output->fHeight) == h && output->fSamplesPerPixel == 3)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(uint32_t(w), uint32_t(h), 3);
    if (result == nullptr || (h > 0 && result->fData == nullptr))
        return nullptr;

    // Local sharpness over the source rectangle: rows of the source's width. The row that
    // belongs to the first output row is row v.
    std::vector<float> mask;
    const CXRect sourceRect = GetSourceRect(rect);
    if (fContext != nullptr && IsLocalAdjustmentUsed(fContext, kSharpnessParameter, sourceRect)) {
        mask = ApplyReverseTransforms(fContext, kSharpnessParameter, 1, sourceRect);
        // A mask of another size would put the row spans below out of bounds, so it is dropped and
        // the image gets only the global sharpening.
        if (mask.size() != size_t(sw) * size_t(sh)) {
            DebugLog("Error! CSharpnessFilter::FilterResult() %zu sharpness values for %dx%d pixels: no local "
                     "sharpness",
                     mask.size(), sw, sh);
            mask.clear();
        }
    }
    std::vector<uint16_t> line(size_t(sw) * 3, 0);
    size_t maskRow = size_t(v);
    int finished = 0, written = 0;
    for (int32_t i = 0; i < sh && written < h; ++i) {
        const std::span<const uint16_t> in(source->fData + size_t(i) * source->fSamplesPerRow, size_t(sw) * 3);
        const std::span<const float> amounts =
            mask.empty() ? std::span<const float>() : std::span<const float>(mask.data() + maskRow * size_t(sw), size_t(sw));
        // False means this input row completed no output row, so nothing is counted and the next
        // row goes in.
        if (!sharpener.ProcessLine(in, line, amounts))
            continue;
        // The first v finished rows belong to the margin above the rectangle. With v = 4, the
        // fifth finished row becomes output row 0.
        if (finished++ < v)
            continue;
        // Starting at v * 3 skips the left margin, and copying w * 3 samples leaves out the right
        // one.
        std::copy_n(line.begin() + size_t(v) * 3, size_t(w) * 3, result->GetPixelPtr(0, written));
        ++written;
        if (!mask.empty())
            maskRow = std::min(maskRow + 1, size_t(sh - 1));
    }
    return result;
}

void RegisterSharpnessStage()
{
    RegisterStageConstructor("CSharpnessFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CSharpnessFilter>(
            int32_t(args.GetNumber("USMAmount", 0)), int32_t(args.GetNumber("USMNoiseLimit", 0)),
            int32_t(args.GetNumber("USMDarkLimit", 0)), args.GetNumber("USMRadius", 1.0),
            args.GetNumber("scale", 1.0), args.fProgress);
    });
}

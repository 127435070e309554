/*
 * Applies an exposure gain to 16-bit images in place and registers the tone stages that the stage
 * table can build by name. The constructor turns the global factor into a lookup table;
 * FilterResult tries the per-pixel route of ApplyLocal first when it is asked for, and falls back
 * to the table when that route declines. The factory functions below translate labelled stage
 * arguments into constructor arguments, with a default for each one that is absent.
 */
#include "processing/tone/EVFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/core/StageTable.h"
#include "processing/tone/Curve.h"
#include "processing/tone/GradationFilter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace {

constexpr int32_t kExposureParameter = 0;

uint16_t Scale(double sample, double factor, uint16_t clip)
{
    // The product is formed in double, so it can pass 65535 without wrapping. The comparison with
    // clip precedes the cast, and the negated test maps NaN to 0.
    const double v = std::trunc(sample * factor);
    if (!(v > 0.0))
        return 0;
    return v >= clip ? clip : uint16_t(v);
}

}  // namespace

CEVFilter::CEVFilter(int local, std::shared_ptr<CImageFilter> source, double factor, CTaskQueues* progress)
    : CImageFilter("ev", 0.3, progress), factor_(factor), local_(local), scaled_(65536)
{
    SetSource(std::move(source));
    // The run's white level is not known yet, so the table is capped at 65535 and FilterResult
    // applies the lower clip. With a factor of 1.5, entry 30000 holds 45000 and entry 50000 holds
    // 65535. The table depends on factor_ and must be rebuilt if that ever changes.
    for (size_t i = 0; i < scaled_.size(); ++i)
        scaled_[i] = Scale(double(i), factor_, 65535);
}

CEVFilter::~CEVFilter() = default;

bool CEVFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    if (image.fData == nullptr)
        return false;
    const uint16_t clip = context != nullptr ? context->fMaxValue : uint16_t(65535);
    // ApplyLocal returns false only before it has written a sample, so the global pass never
    // scales an image twice. The null test must stay ahead of the call, which dereferences the
    // context.
    if (local_ == 0 || context == nullptr || !ApplyLocal(image, rect, *context, clip)) {
        const size_t row = size_t(image.fWidth) * image.fSamplesPerPixel;
        const uint16_t* table = scaled_.data();
        for (uint32_t y = 0; y < image.fHeight; ++y) {
            // Rows are fSamplesPerRow apart, but only width times samples per pixel are changed,
            // so padding at the row end keeps its values.
            uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
            for (size_t i = 0; i < row; ++i)
                p[i] = std::min(table[p[i]], clip);
        }
    }
    if (IsDebugKeySet("DumpEv"))
        image.DumpRaw("CEVFilter-FilterResult");
    return true;
}

bool CEVFilter::ApplyLocal(CBufferedImage& image, const CXRect& rect, const CFilterContext& context,
                           uint16_t clip) const
{
    // Asking first whether the parameter occurs in the rectangle avoids building a mask for
    // nothing; the table then does the work.
    if (context.fLayers == nullptr ||
        !context.fLayers->IsParameterUsedInRect(kExposureParameter, context.fWidth, context.fHeight, rect))
        return false;
    const int64_t width = int64_t(rect.right) - rect.left;
    const int64_t height = int64_t(rect.bottom) - rect.top;
    // The mask is made for the rectangle but indexed with the image's width, so the two sizes must
    // agree. The 64-bit differences cannot overflow, and a reversed rectangle gives a negative
    // size that fails here too.
    if (width != int64_t(image.fWidth) || height != int64_t(image.fHeight)) {
        DebugLog("CEVFilter::FilterResult() image %ux%u does not match the rectangle %lldx%lld; global exposure",
                 image.fWidth, image.fHeight, static_cast<long long>(width), static_cast<long long>(height));
        return false;
    }
    const std::vector<float> ev =
        context.fLayers->CreateParameterMask(kExposureParameter, context.fWidth, context.fHeight, rect);
    if (ev.size() != size_t(width) * size_t(height))
        return false;
    for (uint32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
        const float* e = ev.data() + size_t(y) * image.fWidth;
        for (uint32_t x = 0; x < image.fWidth; ++x) {
            // The amount is in stops: 0 leaves factor_ as it is, 1 doubles it and -1 halves it.
            // With factor_ = 1.5 and an amount of 1, a sample of 10000 becomes 30000. One factor
            // serves all samples of the pixel, and p advances in the inner loop.
            const double factor = factor_ * std::exp2(double(e[x]));
            for (uint32_t c = 0; c < image.fSamplesPerPixel; ++c, ++p)
                *p = Scale(*p, factor, clip);
        }
    }
    return true;
}

namespace {

template <class T>
T ArgOr(const CStageArgs& args, const char* label, T fallback)
{
    // The fallback covers both an absent label and a value stored as another type, as std::get_if
    // matches the exact type and converts nothing.
    if (const sStageArg* arg = args.Find(label))
        if (const T* v = std::get_if<T>(&arg->value))
            return *v;
    return fallback;
}

std::shared_ptr<CImageFilter> MakeGradationFilter(const CStageArgs& args)
{
    // "table1" to "table9": the gradation, contrast-curve and user-curve tables of R, G, B.
    const uint16_t* tables[9];
    // The template argument is spelled out because nullptr alone would deduce the wrong type. An
    // absent table is passed on as null.
    for (int i = 0; i < 9; ++i)
        tables[i] = static_cast<const uint16_t*>(ArgOr<const void*>(args, ("table" + std::to_string(i + 1)).c_str(), nullptr));
    return std::make_shared<CGradationFilter>(tables, tables + 3, tables + 6, int16_t(args.GetNumber("points", 0)),
                                              args.GetNumber("newCurves", 0) != 0, args.fProgress);
}

// Two forms: the main chain's (with the base gains, the gain so far and the balance flag)
// and the mask chain's (with the back code instead), whose gains are 1 and not relative.
std::shared_ptr<CImageFilter> MakeWhiteBalanceFilter(const CStageArgs& args)
{
    // The presence of the label alone selects the form. Without it, "exposure" and "balance" are
    // ignored even if they are given.
    const bool main = args.Find("gains") != nullptr;
    return std::make_shared<CWhiteBalanceFilter>(
        int32_t(args.GetNumber("sensorType", 0)), int32_t(args.GetNumber("colorVariant", 0)),
        int32_t(args.GetNumber("temperature", 5000)), int32_t(args.GetNumber("tint", 0)),
        args.GetNumber("hrActive", 0) != 0 ? 1 : 0, main ? args.GetNumber("exposure", 1.0) : 1.0,
        main && args.GetNumber("balance", 0) != 0, main ? ArgOr(args, "gains", CVector3(1, 1, 1)) : CVector3(1, 1, 1),
        args.fProgress);
}

}  // namespace

void RegisterToneStages()
{
    // The image correction's curves, and the gradation and white-balance stages.
    RegisterToneCurves();
    RegisterStageConstructor("CGradationFilter", MakeGradationFilter);
    RegisterStageConstructor("CWhiteBalanceFilter", MakeWhiteBalanceFilter);
    RegisterStageConstructor("CEVFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        // The filter starts with a null source. The default exposure of 1.0 makes a table that
        // maps every sample to itself.
        return std::make_shared<CEVFilter>(int(args.GetNumber("local", 0)), nullptr, args.GetNumber("exposure", 1.0),
                                           args.fProgress);
    });
}

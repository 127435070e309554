/*
 * Turns images grey, marks pixels that are too dark or too bright, reshapes colour by hue through
 * a table, and makes pixels opaque. Each filter gets its kernels when constructed, and outputImage
 * passes the attributes to them in the order that the matching C++ twin reads by index. The hue
 * filter may run two passes, the local saturation first and the table second, with the saturation
 * factor used in just one of them. A missing required input or kernel gives an empty Image.
 */
#include "processing/gpu/DisplayFilters.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// The twins of Grayscale.cikernel, Warning.cikernel, SelectiveColor.cikernel and the alpha
// kernel, step for step.
Vec4 GrayscaleTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    const Vec4 f = env.vec4Arg(1);
    // The weights are used as given, without dividing by their sum: (0.3, 0.6, 0.1) on the pixel
    // (1, 0.5, 0) gives 0.6, while weights adding up to 2 would double a neutral pixel.
    const float grey = v[0] * f[0] + v[1] * f[1] + v[2] * f[2];
    return {grey, grey, grey, v[3]};
}

Vec4 WarningTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    // Testing the largest channel means a pixel is too dark only when all three channels are, but
    // too bright as soon as one is. Both comparisons are strict, so a pixel exactly at a level
    // stays. The low test comes first and wins if the levels cross, and a warning colour replaces
    // alpha too.
    const float m = std::fmax(std::fmax(v[0], v[1]), v[2]);
    return m < env.floatArg(1) ? env.vec4Arg(2) : (m > env.floatArg(3) ? env.vec4Arg(4) : v);
}

// One channel of the HSL to RGB conversion, for hue x in turns. A single wrap each way is enough,
// since callers pass a hue in 0..1 shifted by at most a third. With p 0, q 1 and x 1/12 the rising
// branch gives 0.5.
float HueToRgb(float p, float q, float x)
{
    if (x < 0.0f)
        x += 1.0f;
    if (x > 1.0f)
        x -= 1.0f;
    if (x < 1.0f / 6.0f)
        return p + (q - p) * 6.0f * x;
    if (x < 0.5f)
        return q;
    if (x < 2.0f / 3.0f)
        return p + (q - p) * (2.0f / 3.0f - x) * 6.0f;
    return p;
}

Vec4 SelectiveColorTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    const float vibrancy = env.floatArg(1), saturation = env.floatArg(2);
    // The HSL formulas below hold for channels in 0..1, so values outside are cut first and do not
    // survive this pass.
    const float r = std::clamp(v[0], 0.0f, 1.0f), g = std::clamp(v[1], 0.0f, 1.0f), b = std::clamp(v[2], 0.0f, 1.0f);
    const float mx = std::fmax(std::fmax(r, g), b), mn = std::fmin(std::fmin(r, g), b);
    const float l = (mx + mn) / 2.0f;
    const float d = mx - mn;
    float h = 0.0f, s = 0.0f;
    // A grey pixel has no spread and keeps hue and saturation 0, which also avoids dividing by
    // zero here.
    if (d > 0.0f) {
        s = l > 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);
        if (mx == r)
            h = (g - b) / d + (g < b ? 6.0f : 0.0f);
        else if (mx == g)
            h = (b - r) / d + 2.0f;
        else
            h = (r - g) / d + 4.0f;
        h = h / 6.0f;
    }
    // The hue picks one of 16384 entries laid out in rows of 512. Pure green has hue 1/3, so entry
    // 5461, which is row 10 and column 341, read at its texel centre (341.5, 10.5).
    const float k = std::clamp(std::floor(h * 16383.0f + 0.5f), 0.0f, 16383.0f);
    const float row = std::floor(k / 512.0f);
    const Vec4 t = env.sample(3, {k - row * 512.0f + 0.5f, row + 0.5f});
    // Keeps only the fraction, so a table hue past either end wraps round: 1.25 becomes 0.25 and
    // -0.1 becomes 0.9.
    const float nh = t[0] - std::floor(t[0]);
    float ns = std::clamp(s * t[1] * saturation, 0.0f, 1.0f);
    // Vibrancy acts most on middling saturation and leaves 0 and 1 alone: at vibrancy 0.5 a
    // saturation of 0.5 rises to 0.625.
    ns = std::clamp(ns + vibrancy * ns * (1.0f - ns), 0.0f, 1.0f);
    const float nl = std::clamp(l * t[2], 0.0f, 1.0f);
    const float q = nl < 0.5f ? nl * (1.0f + ns) : nl + ns - nl * ns;
    const float p = 2.0f * nl - q;
    return {HueToRgb(p, q, nh + 1.0f / 3.0f), HueToRgb(p, q, nh), HueToRgb(p, q, nh - 1.0f / 3.0f), v[3]};
}

Vec4 SelectiveColorLocalTwin(const KernelEnv& env)
{
    const Vec2 pos = env.destCoord();
    const Vec4 v = env.sample(0, pos);
    const float m = env.sample(1, pos)[0];
    // A map value of 0.5 is neutral. With saturation 1.2, local strength 0.5 and map value 0.75
    // the factor is 1.2 * (1 + 0.5 * 0.25 * 2) = 1.5.
    const float f = env.floatArg(2) * (1.0f + env.floatArg(3) * (m - 0.5f) * 2.0f);
    // These are the Rec. 709 luma weights; they add up to 1, so a grey pixel equals its own luma
    // and is not changed by the factor.
    const float grey = v[0] * 0.2126f + v[1] * 0.7152f + v[2] * 0.0722f;
    Vec4 out = v;
    for (size_t c = 0; c < 3; ++c)
        out[c] = std::clamp(grey + (v[c] - grey) * f, 0.0f, 1.0f);
    return out;
}

Vec4 AlphaTwin(const KernelEnv& env)
{
    Vec4 v = env.sample(0, env.destCoord());
    v[3] = 1.0f;
    return v;
}

void GrayscaleTwins()
{
    Kernel::registerTwin("lgGrayscale", GrayscaleTwin);
}

void WarningTwins()
{
    Kernel::registerTwin("lgWarning", WarningTwin);
}

void SelectiveColorTwins()
{
    Kernel::registerTwin("lgSelectiveColor", SelectiveColorTwin);
    Kernel::registerTwin("lgSelectiveColorLocal", SelectiveColorLocalTwin);
}

ClassKernels& GrayscaleKernels()
{
    static ClassKernels kernels("gs", "Grayscale", 1, GrayscaleTwins);
    return kernels;
}

ClassKernels& SelectiveColorKernels()
{
    // Index 0 must be the table kernel and index 1 the local saturation kernel, as outputImage
    // picks them by position.
    static ClassKernels kernels("sc", "SelectiveColor", 2, SelectiveColorTwins);
    return kernels;
}

ClassKernels& WarningKernels()
{
    static ClassKernels kernels("wn", "Warning", 1, WarningTwins);
    return kernels;
}

// Region for passes that read every sampler at the output pixel's own position.
Rect Requested(int, const Rect& destRect)
{
    return destRect;
}

}  // namespace

const char* const AlphaFilter::kKernelText = R"CL(
__kernel void lgAlphaKernel(LG_KERNEL_ARGS, LG_SAMPLER(src))
{
    LG_PIXEL
    float4 res = LG_SAMPLE(src, LG_DEST_COORD);
    res.w = 1.0f;
    LG_WRITE(res);
}
)CL";

GrayscaleFilter::GrayscaleFilter() : kernels_(GrayscaleKernels().Load()) {}

Image GrayscaleFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    Vec4 factor;
    // The weights have no default: without them the result is empty, not an unweighted grey.
    if (!input || kernels_.empty() || !VectorValue(*this, "inputGrayFactor", factor))
        return Image();
    return kernels_[0]->apply(input->extent(), Requested, {Sampler(*input), factor});
}

SelectiveColorFilter::SelectiveColorFilter() : kernels_(SelectiveColorKernels().Load()) {}

Image SelectiveColorFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    const Image* table = ImageValue(*this, "inputHSLGradation");
    if (!input || !table || kernels_.size() < 2)
        return Image();
    const double* vibrancy = NumberValue(*this, "inputVibrancy");
    const double* factor = NumberValue(*this, "inputSaturationFactor");
    const float saturationFactor = factor ? float(*factor) : 1.0f;
    float saturation = saturationFactor;
    Image current = *input;
    const Rect e = input->extent();
    if (const Image* map = ImageValue(*this, "inputLocalSatMap")) {
        const Rect m = map->extent();
        if (m.IsEmpty() || !m.IsFinite() || e.IsEmpty() || !e.IsFinite()) {
            DebugLog("Error! SelectiveColorFilter the local saturation map or the image has no finite extent");
            return Image();
        }
        // Stretched over the image's extent, the map can be read at the same position as the pixel
        // it belongs to.
        const Image placed = MapOverRect(*map, e);
        const double* local = NumberValue(*this, "inputLocalSaturation");
        current = kernels_[1]->apply(e, Requested,
                                     {Sampler(current), Sampler(placed), saturationFactor, local ? float(*local) : 0.0f});
        // The local pass has already applied the saturation factor, so the table pass must get 1
        // or it would count twice.
        saturation = 1.0f;
    }
    // The table is the second sampler, hence index 1. It is read at a position set by hue, so no
    // output rectangle can narrow its region.
    Image out = kernels_[0]->apply(current.extent(), [](int index, const Rect& r) {
        return index == 1 ? Rect::Infinite() : r;
    }, {Sampler(current), vibrancy ? float(*vibrancy) : 0.0f, saturation, Sampler(*table, eFilterMode::kNearest)});
    return out.imageByCroppingToRect(e);
}

WarningFilter::WarningFilter() : kernels_(WarningKernels().Load()) {}

Image WarningFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input || kernels_.empty())
        return Image();
    const double* low = NumberValue(*this, "inputLowLevel");
    const double* high = NumberValue(*this, "inputHighLevel");
    Vec4 lowColor{0, 0, 0, 1}, highColor{1, 1, 1, 1};
    // Only a four-vector is taken here; a colour of any other kind leaves the default black or
    // white.
    if (const Vec4* c = valueAs<Vec4>("inputLowColor"))
        lowColor = *c;
    if (const Vec4* c = valueAs<Vec4>("inputHighColor"))
        highColor = *c;
    // Unset levels warn of nothing.
    return kernels_[0]->apply(input->extent(), Requested,
                              {Sampler(*input), low ? float(*low) : -INFINITY, lowColor,
                               high ? float(*high) : INFINITY, highColor});
}

AlphaFilter::AlphaFilter()
{
    static std::mutex mutex;  // guards kernel
    static std::shared_ptr<Kernel> kernel;
    std::lock_guard<std::mutex> lock(mutex);
    // The kernel is made once and shared by later filters. While it is null, each new filter tries
    // again, and outputImage checks for a filter left without one.
    if (!kernel)
        kernel = Kernel::make("lgAlphaKernel", kKernelText, AlphaTwin);
    kernel_ = kernel;
}

Image AlphaFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input || !kernel_)
        return Image();
    return kernel_->apply(input->extent(), Requested, {Sampler(*input)});
}

}  // namespace cimg

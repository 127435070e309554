/*
 * Smooths noise by averaging each pixel with neighbours that differ from it by no more than the
 * expected noise, in one pass for BayerNoiseFilter and in several for RgbNoiseFilter. The
 * per-pixel functions are registered under kernel names, and outputImage applies kernels by index,
 * in the order RgbTwins registers them. The argument list given to apply must match the indices a
 * twin reads from env. In the RGB filter, bias and gain choose the window size, and a finishing
 * pass clamps the result before the black offset is subtracted.
 */
#include "processing/gpu/NoiseFilters.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// The twins of NoiseFilter.cikernel and RgbNoiseFilter.cikernel.
float SigmaWeight(float d, float sigma)
{
    // Without a noise width only exactly equal values count. This avoids a division by zero and
    // still gives the centre pixel weight 1.
    if (sigma <= 0.0f)
        return d == 0.0f ? 1.0f : 0.0f;
    // The weight falls as a parabola from 1 at no difference to 0 at three sigma: with sigma 0.01,
    // a difference of 0.015 gives r = 0.5 and weight 0.75, and 0.03 or more gives 0.
    const float r = d / (3.0f * sigma);
    return std::fmax(1.0f - r * r, 0.0f);
}

Vec4 BayerTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 c = env.sample(0, p);
    const Vec4 noise = env.vec4Arg(1);
    const float sdfact = env.floatArg(2);
    float sum[3] = {0, 0, 0}, wsum[3] = {0, 0, 0};
    // Steps of 2 keep the nine taps on sites of the same colour in a mosaic that repeats every two
    // pixels.
    for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2) {
            const Vec4 n = env.sample(0, {p.x + float(dx), p.y + float(dy)});
            for (size_t k = 0; k < 3; ++k) {
                const float w = SigmaWeight(n[k] - c[k], noise[k] * sdfact);
                sum[k] += n[k] * w;
                wsum[k] += w;
            }
        }
    Vec4 out = c;
    // The centre tap differs from itself by 0 and so adds weight 1, which keeps wsum above zero
    // for finite pixels.
    for (size_t k = 0; k < 3; ++k)
        out[k] = sum[k] / wsum[k];
    return out;
}

// Averages 2 * radius + 1 pixels along one direction, weighting each colour channel on its own;
// alpha is the centre's. The centre is among the taps, so the final division needs no guard.
Vec4 Taps(const KernelEnv& env, Vec2 p, Vec2 step, int radius, const Vec4& noise)
{
    const Vec4 c = env.sample(0, p);
    float sum[3] = {0, 0, 0}, wsum[3] = {0, 0, 0};
    for (int k = -radius; k <= radius; ++k) {
        const Vec4 n = env.sample(0, {p.x + step.x * float(k), p.y + step.y * float(k)});
        for (size_t ch = 0; ch < 3; ++ch) {
            const float w = SigmaWeight(n[ch] - c[ch], noise[ch]);
            sum[ch] += n[ch] * w;
            wsum[ch] += w;
        }
    }
    return {sum[0] / wsum[0], sum[1] / wsum[1], sum[2] / wsum[2], c[3]};
}

Vec4 CopyTwin(const KernelEnv& env)
{
    return env.sample(0, env.destCoord());
}

Vec4 AcrossTwin(const KernelEnv& env)
{
    return Taps(env, env.destCoord(), {1, 0}, 2, env.vec4Arg(1));
}

Vec4 DownTwin(const KernelEnv& env)
{
    return Taps(env, env.destCoord(), {0, 1}, 2, env.vec4Arg(1));
}

Vec4 DiagonalTwin(const KernelEnv& env)
{
    const Vec4 a = Taps(env, env.destCoord(), {1, 1}, 2, env.vec4Arg(1));
    const Vec4 b = Taps(env, env.destCoord(), {1, -1}, 2, env.vec4Arg(1));
    Vec4 out;
    for (size_t k = 0; k < 4; ++k)
        out[k] = (a[k] + b[k]) * 0.5f;
    return out;
}

// Adds one row's share of a two-dimensional average to the running result in image 1. Weights and
// differences come from the untouched source in image 0, so earlier passes do not affect which
// pixels count. With centre 0.50, row mean 0.55 and 5 passes, this pass adds 0.01.
Vec4 RowPass(const KernelEnv& env, int radius, float passes)
{
    const Vec2 p = env.destCoord();
    const Vec4 noise = env.vec4Arg(2);
    const float i = env.floatArg(3);
    const Vec4 c = env.sample(0, p);
    float sum[3] = {0, 0, 0}, wsum[3] = {0, 0, 0};
    for (int k = -radius; k <= radius; ++k) {
        const Vec4 n = env.sample(0, {p.x + float(k), p.y + i});
        for (size_t ch = 0; ch < 3; ++ch) {
            const float w = SigmaWeight(n[ch] - c[ch], noise[ch]);
            sum[ch] += n[ch] * w;
            wsum[ch] += w;
        }
    }
    const Vec4 v = env.sample(1, p);
    Vec4 out = v;
    // A row other than the centre's may hold no similar pixel; its weight sum is then 0 and it
    // must add nothing instead of dividing by zero.
    for (size_t ch = 0; ch < 3; ++ch)
        out[ch] = v[ch] + (wsum[ch] > 0.0f ? sum[ch] / wsum[ch] - c[ch] : 0.0f) / passes;
    return out;
}

Vec4 Rows4Twin(const KernelEnv& env)
{
    // The divisor must equal the number of passes outputImage runs: offsets -4 to 4 in steps of 2
    // make 5. For Rows8Twin, -8 to 8 in steps of 1 make 17.
    return RowPass(env, 4, 5.0f);
}

Vec4 Rows8Twin(const KernelEnv& env)
{
    return RowPass(env, 8, 17.0f);
}

Vec4 FinishTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    Vec4 v = env.sample(1, p);
    for (float& x : v)
        x = std::fmin(std::fmax(x, 0.0f), 1.0f);
    // Alpha is restored after the clamp, so it comes through from the source unchanged.
    v[3] = env.sample(0, p)[3];
    return v;
}

Vec4 MergeTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 a = env.sample(0, p), b = env.sample(1, p), c = env.sample(2, p);
    Vec4 out;
    for (size_t k = 0; k < 4; ++k)
        out[k] = (a[k] + b[k] + c[k]) / 3.0f;
    out[3] = a[3];
    return out;
}

Vec4 OffsetTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(1, env.destCoord());
    const Vec4 k = env.vec4Arg(2);
    Vec4 out = v;
    // A negative offset brightens the pixel; a positive one stops at 0.
    for (size_t ch = 0; ch < 3; ++ch)
        out[ch] = std::fmax(v[ch] - k[ch], 0.0f);
    return out;
}

void BayerTwins()
{
    Kernel::registerTwin("lgBayerNoise", BayerTwin);
}

void RgbTwins()
{
    Kernel::registerTwin("lgRgbNoiseCopy", CopyTwin);
    Kernel::registerTwin("lgRgbNoiseAcross", AcrossTwin);
    Kernel::registerTwin("lgRgbNoiseDown", DownTwin);
    Kernel::registerTwin("lgRgbNoiseDiagonal", DiagonalTwin);
    Kernel::registerTwin("lgRgbNoiseRows4", Rows4Twin);
    Kernel::registerTwin("lgRgbNoiseRows8", Rows8Twin);
    Kernel::registerTwin("lgRgbNoiseFinish", FinishTwin);
    Kernel::registerTwin("lgRgbNoiseSpare", CopyTwin);
    Kernel::registerTwin("lgRgbNoiseMerge", MergeTwin);
    Kernel::registerTwin("lgRgbNoiseOffset", OffsetTwin);
}

ClassKernels& BayerKernels()
{
    // A function-local static is constructed on the first call only, so all instances of the
    // filter load from the same object.
    static ClassKernels kernels("bn", "NoiseFilter", 1, BayerTwins);
    return kernels;
}

ClassKernels& RgbKernels()
{
    static ClassKernels kernels("rn", "RgbNoiseFilter", 10, RgbTwins);
    return kernels;
}

double NumberOr(const Filter& filter, const char* key, double fallback)
{
    const double* v = NumberValue(filter, key);
    return v ? *v : fallback;
}

// Region rule for kernels that read their inputs only at the destination pixel, so no margin is
// needed.
Rect Requested(int, const Rect& destRect)
{
    return destRect;
}

}  // namespace

// ---- BayerNoiseFilter ------------------------------------------------------------------------

BayerNoiseFilter::BayerNoiseFilter() : kernels_(BayerKernels().Load()) {}

Rect BayerNoiseFilter::regionOf(int, const Rect& destRect)
{
    return {destRect.x - 4, destRect.y - 4, destRect.width + 8, destRect.height + 8};
}

float BayerNoiseFilter::NoiseLevel(double gain, double blackSd, double exposureTimeMs)
{
    // Exposures below e count as 1, which keeps the divisor from falling under 1; the logarithm
    // joins that value without a jump.
    const double L = exposureTimeMs >= 2.718281828459045 ? std::log(exposureTimeMs) : 1.0;
    const double g = gain / 65535.0;
    const double b = blackSd + 1.0 - 20.0;
    // Black noise lowers the factor only above 20: blackSd 20 gives b = 1 and F = 20, while 39
    // gives b = 20 and F of about 17.
    const double F = b > 1.0 ? 20.0 - std::log(b) : 20.0;
    return float(F * g * 10.0 / L);
}

Image BayerNoiseFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input || kernels_.empty())
        return Image();
    // Missing values read as 0. A zero gain or Sdfact makes sigma 0, so only equal neighbours are
    // averaged and the colours stay as they were.
    const float level = NoiseLevel(NumberOr(*this, "inputGain", 0), NumberOr(*this, "blackSd", 0),
                                   NumberOr(*this, "exposureTimeMs", 0));
    return kernels_[0]->apply(input->extent(), regionOf,
                              {Sampler(*input), Vec4{level, level, level, level}, float(NumberOr(*this, "Sdfact", 0))});
}

// ---- RgbNoiseFilter --------------------------------------------------------------------------

RgbNoiseFilter::RgbNoiseFilter() : kernels_(RgbKernels().Load())
{
    setValue("kernDiameter", 0.0);
}

// Returns the half-width of the window: 2, 4 or 8. Bias 0 with gain 2 gives n = 4 + 1 = 5 and so
// 4; bias 5 with gain 2 gives 7 and so 8. A very low bias holds the result to 4 at most, however
// high the gain.
int RgbNoiseFilter::KernelSize(float bias, float gain)
{
    const int n = int(std::trunc(std::trunc((bias + 10.0f) / 2.5f) + gain / 2.0f));
    const int base = n > 3 ? 4 : 2;
    int d = n > 6 ? 8 : base;
    if (bias > 9.0f)
        d = 8;
    if (bias <= -9.0f)
        d = base;
    return d;
}

Image RgbNoiseFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (!input)
        return Image();
    const Rect e = input->extent();
    double pixelWidth = NumberOr(*this, "inputPixelWidth", 1.0);
    // Written as a negated comparison so that NaN is caught too.
    if (!(pixelWidth > 0.0) || !std::isfinite(pixelWidth)) {
        DebugLog("Error! RgbNoiseFilter inputPixelWidth %g is no width; 1 is taken", pixelWidth);
        pixelWidth = 1.0;
    }
    const float s = float(std::max(e.width, e.height) / pixelWidth);
    const float B = float(NumberOr(*this, "inputBias", 0)), G = float(NumberOr(*this, "inputGain", 0));
    const float sigma = float(NumberOr(*this, "blackSd", 0)), O = float(NumberOr(*this, "blackOfs", 0));
    // Weak settings on a strongly reduced image hand back the input. This precedes the kernel
    // check, so it works without kernels, and it leaves kernDiameter at its earlier value.
    if (B < 10 && G < 2 && s < 0.26f && sigma + B < 35 && std::fabs(O) < 0.5f)
        return *input;
    if (kernels_.size() < 10)
        return Image();

    const float t = (B + 10) / 10;
    const float g = std::min(G / 10, 1.0f);
    // At small scales the gain's part shrinks with s, but the bias term t sets a floor: bias 0
    // gives t = 1, so l is at least sigma.
    float l = s > 0.24f ? g : s * g;
    l = std::max(l, t) * sigma;
    const Vec4 noise{l / 65535, l / 65535, l / 65535, 1.5f * l / 65535};
    const int D = KernelSize(B, G);
    const int diameter = 2 * D + 1;
    setValue("kernDiameter", double(diameter));
    // The rule keeps this request's diameter, whatever the filter is set to later.
    const RoiCallback grown = [diameter](int, const Rect& r) {
        // The margin on each side is the full diameter, more than the D pixels the taps reach: D =
        // 4 grows the rectangle by 9 per side.
        return Rect{r.x - diameter, r.y - diameter, r.width + 2.0 * diameter, r.height + 2.0 * diameter};
    };

    const Sampler S(*input);
    // The row passes add differences from the source pixel, so the running result has to start as
    // the source itself.
    Image current = *input;
    if (D == 2) {
        const Image a = kernels_[1]->apply(e, grown, {S, noise});
        const Image b = kernels_[2]->apply(e, grown, {S, noise});
        const Image c = kernels_[3]->apply(e, grown, {S, noise});
        current = kernels_[8]->apply(e, Requested, {Sampler(a), Sampler(b), Sampler(c)});
    } else {
        const Kernel& rows = D == 4 ? *kernels_[4] : *kernels_[5];
        const int step = D == 4 ? 2 : 1;
        for (int i = -D; i <= D; i += step)
            current = rows.apply(e, grown, {S, Sampler(current), noise, float(i)});
    }
    const Image R = kernels_[6]->apply(e, Requested, {S, Sampler(current)});
    // At s of 0.25 or more the offset pass runs even for a tiny offset; below that, an offset
    // under half a count is skipped.
    if (s < 0.25f && std::fabs(O) < 0.5f)
        return R;
    const float k = float(O / 65535.0);
    return kernels_[9]->apply(e, Requested, {S, Sampler(R), Vec4{k, k, k, 0}});
}

}  // namespace cimg

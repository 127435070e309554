/*
 * Rotates an image and sharpens one, each through a chain of kernel passes. The rotation takes off
 * the nearest quarter turn with a plain transform and does the rest as three one-dimensional
 * shears with an eight-tap table. The sharpener blurs the luminance across and then down, and adds
 * the difference from the original, scaled by an amount looked up by brightness. The twins read
 * their arguments by position, so the lists passed to apply must keep their order, and the region
 * callbacks must cover all that the kernels sample.
 */
#include "processing/gpu/RotateSharpenFilters.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/tone/sharpen/SharpenAndBlur.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

constexpr double kPi = 3.141592653589793;
/// Angles beyond this many radians have their whole turns taken off before they are split.
constexpr double kLargeAngle = 1e6;

// ---- Twins of LanczosRotateFilterKernel.cikernel and USMFilter.cikernel, step for step ----------

Vec4 ShearTwin(const KernelEnv& env)
{
    // dir is (1, 0) or (0, 1) and picks the axis that is resampled; the other coordinate is kept
    // as across. With t = 10.75, u is 10.25, i0 is 10 and f is 0.25, so table column 128 is used
    // and the taps run from texel 14 down to texel 7.
    const Vec2 p = env.destCoord();
    const Vec2 dir = env.vec2Arg(2), shear = env.vec2Arg(3);
    const float sx = p.x + shear.x * p.y, sy = p.y + shear.y * p.x;
    const float t = dir.x * sx + dir.y * sy;
    const float across = dir.x * sy + dir.y * sx;
    const float u = t - 0.5f;
    const float i0 = std::floor(u);
    const float f = u - i0;
    // For a tiny negative u the float subtraction can round f up to 1, which would give column
    // 512, one past the table.
    const float column = std::fmin(std::floor(f * 512.0f), 511.0f);
    const Vec4 w0 = env.sample(1, {column + 0.5f, 1.5f}), w1 = env.sample(1, {column + 0.5f, 0.5f});
    const float w[8] = {w0[0], w0[1], w0[2], w0[3], w1[0], w1[1], w1[2], w1[3]};
    Vec4 sum{0, 0, 0, 0};
    for (int j = 0; j < 8; ++j) {
        const float along = i0 + float(4 - j) + 0.5f;
        // Swaps along and across back into x and y, for either axis.
        const Vec4 v = env.sample(0, {dir.x * along + dir.y * across, dir.y * along + dir.x * across});
        for (size_t c = 0; c < 4; ++c)
            sum[c] = sum[c] + v[c] * w[j];
    }
    return sum;
}

float UsmLuma(const Vec4& v)
{
    return 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
}

float UsmSide(const Vec4& w, int k)
{
    return k == 1 ? w[0] : (k == 2 ? w[1] : (k == 3 ? w[2] : w[3]));
}

// Adds the samples in pairs at equal distances on both sides, so one weight serves two taps. w
// holds the weights of distances 1 to 4.
Vec4 UsmBlur(const KernelEnv& env, Vec2 p, Vec2 step, int reach, float w0, const Vec4& w)
{
    Vec4 sum = env.sample(0, p);
    for (float& v : sum)
        v = v * w0;
    for (int k = 1; k <= reach; ++k) {
        const float wk = UsmSide(w, k);
        if (wk == 0.0f)
            continue;
        const float fk = float(k);
        const Vec4 a = env.sample(0, {p.x - step.x * fk, p.y - step.y * fk});
        const Vec4 b = env.sample(0, {p.x + step.x * fk, p.y + step.y * fk});
        for (size_t c = 0; c < 4; ++c)
            sum[c] = sum[c] + (a[c] + b[c]) * wk;
    }
    return sum;
}

float UsmAmount(const KernelEnv& env, size_t argument, float y0)
{
    // Maps brightness to one of 4096 entries laid out in 64 columns, the layout AmountTableImage
    // writes. For y0 = 0.5 the entry is 2047, in row 31 and column 63, and half a texel is added
    // to hit its centre.
    const float k = std::fmin(std::floor(std::clamp(y0, 0.0f, 1.0f) * 16383.0f / 4.0f), 4095.0f);
    const float row = std::floor(k / 64.0f);
    return env.sample(argument, {k - row * 64.0f + 0.5f, row + 0.5f})[0];
}

Vec4 UsmApply(const Vec4& o, float yb, float a)
{
    // The same difference goes to all three channels, so sharpening leaves the differences between
    // them alone until a channel is clamped.
    const float d = (UsmLuma(o) - yb) * a;
    return {std::clamp(o[0] + d, 0.0f, 1.0f), std::clamp(o[1] + d, 0.0f, 1.0f), std::clamp(o[2] + d, 0.0f, 1.0f),
            o[3]};
}

Vec4 UsmLuminanceTwin(const KernelEnv& env)
{
    const Vec4 v = env.sample(0, env.destCoord());
    const float y = UsmLuma(v);
    return {y, y, y, v[3]};
}

Vec4 UsmAcrossTwin(const KernelEnv& env)
{
    const int reach = int((env.floatArg(1) - 1.0f) * 0.5f);
    return UsmBlur(env, env.destCoord(), {1, 0}, reach, env.floatArg(2), env.vec4Arg(3));
}

Vec4 UsmDownTwin(const KernelEnv& env)
{
    // The tap count is not passed to this kernel, so it always goes out to 4; weights beyond the
    // real reach are 0 and UsmBlur skips them.
    return UsmBlur(env, env.destCoord(), {0, 1}, 4, env.floatArg(1), env.vec4Arg(2));
}

Vec4 UsmAcross3Twin(const KernelEnv& env)
{
    return UsmBlur(env, env.destCoord(), {1, 0}, 1, env.floatArg(2), env.vec4Arg(3));
}

Vec4 UsmDown3Twin(const KernelEnv& env)
{
    return UsmBlur(env, env.destCoord(), {0, 1}, 1, env.floatArg(1), env.vec4Arg(2));
}

Vec4 UsmCombineTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 o = env.sample(1, p);
    const float a = UsmAmount(env, 2, UsmLuma(o));
    return UsmApply(o, env.sample(0, p)[0], a);
}

Vec4 UsmCombineLocalTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 o = env.sample(1, p);
    float a = UsmAmount(env, 2, UsmLuma(o));
    // The local value is in percent, like the amounts before AmountTableImage divides them: amount
    // 1, map 0.5 and value 50 give 1.25.
    a = std::clamp(a + env.sample(3, p)[0] * env.floatArg(4) / 100.0f, 0.0f, 10.0f);
    return UsmApply(o, env.sample(0, p)[0], a);
}

void RotateTwins()
{
    Kernel::registerTwin("lgLanczosShear", ShearTwin);
}

void UsmTwins()
{
    Kernel::registerTwin("lgUsmLuminance", UsmLuminanceTwin);
    Kernel::registerTwin("lgUsmAcross", UsmAcrossTwin);
    Kernel::registerTwin("lgUsmDown", UsmDownTwin);
    Kernel::registerTwin("lgUsmCombine", UsmCombineTwin);
    Kernel::registerTwin("lgUsmAcross3", UsmAcross3Twin);
    Kernel::registerTwin("lgUsmDown3", UsmDown3Twin);
    Kernel::registerTwin("lgUsmCombineLocal", UsmCombineLocalTwin);
}

ClassKernels& RotateKernels()
{
    static ClassKernels kernels("lr", "LanczosRotateFilterKernel", 1, RotateTwins);
    return kernels;
}

ClassKernels& UsmKernels()
{
    static ClassKernels kernels("uf", "USMFilter", 7, UsmTwins);
    return kernels;
}

Rect Grown(const Rect& r, double dx, double dy)
{
    return {r.x - dx, r.y - dy, r.width + 2 * dx, r.height + 2 * dy};
}

}  // namespace

// ---- LanczosRotateFilter ------------------------------------------------------------------------

LanczosRotateFilter::LanczosRotateFilter() : kernels_(RotateKernels().Load()) {}

std::map<std::string, std::map<std::string, Value>> LanczosRotateFilter::customAttributes()
{
    return {{"inputAngle",
             {{"CIAttributeSliderMin", -kPi},
              {"CIAttributeSliderMax", kPi},
              {"CIAttributeDefault", 0.2},
              {"CIAttributeIdentity", 0.0},
              {"CIAttributeType", std::string("CIAttributeTypeAngle")}}}};
}

const Sampler& LanczosRotateFilter::lanczosTable()
{
    // The family's eight-tap Lanczos table (a = 4): made by the first request, once even when
    // several threads ask at the same time, and kept for the process.
    return Lanczos4WeightSampler();
}

// Index 1 is the weight table, needed whole whatever is requested. For the image, the rectangle
// goes through the same shear as in ShearTwin and grows by 4 along the resampled axis, since the
// farthest tap lies at most 4 from the sampled point.
Rect LanczosRotateFilter::regionOf(int index, const Rect& destRect, Vec2 shear)
{
    if (index == 1)
        return {0, 0, 512, 2};
    const Rect mapped = AffineTransform{1, shear.y, shear.x, 1, 0, 0}.ApplyToRect(destRect);
    return shear.x != 0 ? Grown(mapped, 4, 0) : Grown(mapped, 0, 4);
}

// Splits an angle into the nearest quarter turn and a remainder within 45 degrees either way. 100
// degrees gives quarter 1 and 10 degrees.
void LanczosRotateFilter::SplitAngle(double angle, int& quarter, float& remainder)
{
    if (!std::isfinite(angle)) {
        quarter = 0;
        remainder = 0;
        return;
    }
    // Whole turns taken off first (fmod is exact), so that the quarter count stays within a
    // float and an int; below the bound the angle is split as it stands.
    if (std::fabs(angle) > kLargeAngle)
        angle = std::fmod(angle, 2 * kPi);
    const float a = float(angle / (kPi / 2));
    const float q = std::round(a);  // halves away from zero
    // The remainder of a negative number is negative in C++, so 4 is added before the last modulo:
    // -100 degrees has q = -1, which becomes quarter 3, with -10 degrees left over.
    quarter = (int(std::fmod(q, 4.0f)) % 4 + 4) % 4;
    remainder = float((a - q) * (kPi / 2));
}

Image LanczosRotateFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (input == nullptr)
        return Image();
    const double* angle = NumberValue(*this, "inputAngle");
    if (angle == nullptr)
        return *input;
    if (!std::isfinite(*angle)) {
        DebugLog("Error! LanczosRotateFilter inputAngle %g is no angle: the input is returned", *angle);
        return *input;
    }
    int quarter = 0;
    float r = 0;
    SplitAngle(*angle, quarter, r);
    static const AffineTransform kTurns[4] = {
        {1, 0, 0, 1, 0, 0}, {0, 1, -1, 0, 0, 0}, {-1, 0, 0, -1, 0, 0}, {0, -1, 1, 0, 0, 0}};
    const Image turned = quarter == 0 ? *input : input->imageByApplyingTransform(kTurns[quarter]);
    // A whole number of quarter turns ends here, without being resampled.
    if (std::fabs(r) < 0.000001f)
        return turned;
    if (kernels_.empty())
        return Image();
    const Rect e = turned.extent();
    Image current = turned.imageByCroppingToRect({e.x + 0.01, e.y + 0.01, e.width - 0.02, e.height - 0.02});
    // Shears by tan(r/2), -sin(r) and tan(r/2) multiply out to the rotation that leads from an
    // output point back to its source. As r stays within 45 degrees, the first factor stays within
    // about 0.414.
    const Vec2 xShear{std::tan(r / 2), 0}, yShear{0, -std::sin(r)};
    const Vec2 dx{1, 0}, dy{0, 1};
    const struct {
        Vec2 dir, shear;
    } passes[3] = {{dx, xShear}, {dy, yShear}, {dx, xShear}};
    for (const auto& pass : passes) {
        const Vec2 shear = pass.shear;
        // The kernel maps output to input, so the extent of the output takes the opposite shear.
        // The margin of 4 makes room for the tails of the taps beyond the edge.
        const Rect sheared = AffineTransform{1, -shear.y, -shear.x, 1, 0, 0}.ApplyToRect(current.extent());
        const Rect domain = pass.dir.x != 0 ? Grown(sheared, 4, 0) : Grown(sheared, 0, 4);
        // The callback holds its own copy of the shear and does not refer to the loop's variables.
        const RoiCallback roi = [shear](int index, const Rect& r) { return regionOf(index, r, shear); };
        current = kernels_[0]->apply(domain, roi, {Sampler(current), lanczosTable(), pass.dir, shear});
    }
    return current;
}

// ---- USMFilter ----------------------------------------------------------------------------------

USMFilter::USMFilter() : kernels_(UsmKernels().Load()) {}

double USMFilter::distribution(double x, double r)
{
    // A radius of 0 becomes 0.1 to avoid dividing by zero. A negative or NaN radius gives equal
    // weights of 1.
    const double rr = r == 0 ? 0.1 : r;
    if (!(rr > 0))
        return 1.0;
    const double q = x / rr;
    return std::exp(-(q * q));
}

void USMFilter::CalculateGauss(float radius, float weights[5], int16_t& count)
{
    double kept[9];
    int n = 0;
    double sum = 0;
    for (int j = -4; j <= 4; ++j) {
        const double w = distribution(j, radius);
        // Small weights are dropped to shorten the kernel. Radius 1 keeps distances 0 and 1 (1 and
        // 0.368) but not 2 (0.018), so count is 3; radius 2 gives 7.
        if (w > 0.1) {
            kept[n++] = w;
            sum += w;
        }
    }
    // A narrow radius such as 0.5 keeps only the centre, so three taps are built regardless of the
    // cut-off. The count is therefore odd and between 3 and 9.
    if (n <= 2) {
        n = 0;
        sum = 0;
        for (int j = -1; j <= 1; ++j) {
            kept[n] = distribution(j, radius);
            sum += kept[n++];
        }
    }
    count = int16_t(n);
    for (int k = 0; k < 5; ++k)
        weights[k] = 0;
    const int centre = n / 2;
    // Only the centre and one side are stored, but the sum covers both sides. For radius 1 that is
    // 0.576 and 0.212, and 0.576 + 2 * 0.212 makes 1, so flat areas keep their level.
    for (int k = 0; k <= centre; ++k)
        weights[k] = float(kept[centre + k] / sum);
}

Image USMFilter::AmountTableImage(const int32_t amounts[16384])
{
    std::vector<float> bitmap(64 * 64 * 4, 0.0f);
    for (int k = 0; k < 4096; ++k) {
        // Bitmap rows run from the top; entry k lives in row k div 64 from the bottom.
        float* texel = &bitmap[size_t((63 - k / 64) * 64 + k % 64) * 4];
        // Every fourth amount is kept and turned from percent into a factor. Entry 130 takes
        // amounts[520] and lands in column 2 of the third row from the bottom.
        texel[0] = texel[1] = texel[2] = float(amounts[4 * k]) / 100.0f;
        texel[3] = 1.0f;
    }
    return Image::FromBitmap(bitmap.data(), 64 * 16, 64, 64, ePixelFormat::kRGBAf, nullptr);
}

Image USMFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (input == nullptr)
        return Image();
    const Rect E = input->extent();
    const double* radiusValue = NumberValue(*this, "inputRadius");
    const double radius = radiusValue != nullptr ? *radiusValue : 0.0;
    double zoom = 0;
    if (const double* z = NumberValue(*this, "inputZoomFactor"))
        zoom = *z;
    else if (const double* pixelWidth = NumberValue(*this, "inputPixelWidth"))
        zoom = float(std::max(E.width, E.height) / *pixelWidth);
    // A pixel width of 0 makes the zoom infinite, or NaN for an empty extent, and is caught here
    // as well.
    if (std::isnan(radius) || !std::isfinite(zoom) || !(zoom > 0)) {
        DebugLog("Error! USMFilter radius %g at scale %g: the input is returned", radius, zoom);
        return *input;
    }
    const float rho = float(CSharpenAndBlur::ScaledSharpenSigma(radius, zoom));
    const Image* amounts = ImageValue(*this, "inputAmount");
    // Written as a negation so that a NaN radius returns the input too.
    if (!(rho >= 0.1f) || amounts == nullptr)
        return *input;
    if (kernels_.size() < 7)
        return Image();

    float w[5];
    int16_t n = 0;
    CalculateGauss(rho, w, n);
    const float centre = w[0];
    const Vec4 sides{w[1], w[2], w[3], w[4]};
    const double reach = double((n - 1) / 2);
    const RoiCallback requested = [](int, const Rect& r) { return r; };
    // Serves both blur passes, so it grows the rectangle along both axes.
    const RoiCallback blurRegion = [reach](int, const Rect& r) { return Grown(r, reach, reach); };

    const Sampler original(*input, eFilterMode::kNearest, eWrapMode::kClamp);
    const Image p0 = kernels_[0]->apply(E, requested, {original});
    // The blurs read the luminance with its edges repeated, as the line sharpener does.
    const Image p1 = kernels_[n == 3 ? 4 : 1]->apply(
        p0.extent(), blurRegion, {Sampler(p0, eFilterMode::kLinear, eWrapMode::kClamp), float(n), centre, sides});
    // Three taps have kernels of their own, 4 and 5; longer blurs use 1 and 2. Both pairs take the
    // same arguments.
    const Image p2 = kernels_[n == 3 ? 5 : 2]->apply(
        p1.extent(), blurRegion, {Sampler(p1, eFilterMode::kLinear, eWrapMode::kClamp), centre, sides});
    // Nearest filtering keeps neighbouring entries from mixing, which matters at the row ends,
    // where the texel above belongs to a brightness 64 entries away.
    const Sampler table(*amounts, eFilterMode::kNearest);
    // Any pixel may look up any brightness, so the table at index 2 is requested whole; the other
    // images are read at the pixel itself.
    const RoiCallback combineRegion = [](int index, const Rect& r) { return index == 2 ? Rect::Infinite() : r; };
    Image result;
    const Image* localMap = ImageValue(*this, "inputLocalMap");
    if (localMap != nullptr && !localMap->isEmpty()) {
        const Image placed = MapOverRect(*localMap, E);
        const double* value = NumberValue(*this, "inputLocalValue");
        result = kernels_[6]->apply(E, combineRegion,
                                    {Sampler(p2), original, table, Sampler(placed), float(value ? *value : 0.0)});
    } else {
        result = kernels_[3]->apply(E, combineRegion, {Sampler(p2), original, table});
    }
    return result.imageByCroppingToRect(E);
}

}  // namespace cimg

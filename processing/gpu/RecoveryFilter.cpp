/*
 * Rebuilds burned highlight channels from their neighbours and then scales the result, in a single
 * kernel application over the input's extent. derivedValues turns the filter's attributes into
 * gains, limits, thresholds and a curve, and outputImage picks a kernel and hands them over. The
 * twins repeat the kernels' arithmetic in C++ and read their arguments by position, so the
 * argument lists in outputImage and the indices in the twins have to change together.
 */
#include "processing/gpu/RecoveryFilter.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// ---- Twins of Recovery.cikernel, step for step ---------------------------------------------------

Vec4 Limited(const Vec4& v)
{
    return {std::clamp(v[0], 0.0f, 1.0f), std::clamp(v[1], 0.0f, 1.0f), std::clamp(v[2], 0.0f, 1.0f), v[3]};
}

// Estimates each channel from the other two, taking the pixel as neutral: neighbour value times
// its gain, divided by this channel's gain. A neighbour at its limit is dropped when its estimate
// is the smaller of the two. The two conditions exclude each other (ea <= eb against ea > eb), so
// at least one weight stays 1 and the division is never by zero. The estimate can only raise a
// channel, never lower it.
Vec4 Rebuild(const Vec4& x, const Vec4& gains, const Vec4& flags, const Vec4& limits, const Vec4& thresholds,
             const Vec4& inverse, const Vec4& blendLimits, const Vec4& blendDiffs, float strength)
{
    float r[3];
    for (size_t i = 0; i < 3; ++i) {
        const size_t j = i == 0 ? 1 : 0, k = i == 2 ? 1 : 2;
        const float xi = x[i], xj = x[j], xk = x[k];
        const float ci = limits[i];
        const float ea = xj * gains[j] * inverse[i];
        const float eb = xk * gains[k] * inverse[i];
        const float wa = (xj >= limits[j] && ea <= eb) ? 0.0f : 1.0f;
        const float wb = (xk >= limits[k] && ea > eb) ? 0.0f : 1.0f;
        const float e = (ea * wa + eb * wb) / (wa + wb);
        const bool burned = xi >= ci;
        float cand = std::fmax(e, xi);
        // A flag of 0 marks the channel with the strictly largest gain; once burned it keeps its
        // own value.
        if (burned && flags[i] == 0.0f)
            cand = xi;
        const float d = blendDiffs[i];
        // The rebuilt value fades in over the d below the limit: with limit 1 and d 0.1 the ramp
        // starts at 0.9, and a value of 0.95 gets half. Without a blend width it switches over at
        // the limit.
        float w = d > 0.0f ? std::clamp((xi - blendLimits[i]) / d, 0.0f, 1.0f) : (burned ? 1.0f : 0.0f);
        // The exempt channel's threshold is its limit, so this cuts off its whole ramp: it changes
        // only above the limit, and then in full. The negated test also turns a NaN into weight 0.
        if (!(xi > thresholds[i]))
            w = 0.0f;
        r[i] = xi + (cand - xi) * (w * strength);
    }
    return {r[0], r[1], r[2], x[3]};
}

Vec4 RecoveryTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 x = env.sample(0, p);
    const Vec4 gains = env.vec4Arg(2), curve = env.vec4Arg(8);
    const float H = env.floatArg(7), gamma = env.floatArg(9), three = env.floatArg(10);
    // The local map shifts the amount pixel by pixel; the sampler of zeros that stands for a
    // missing map leaves it as it is.
    const float a = std::clamp(env.floatArg(1) + env.sample(13, p)[0] * env.floatArg(14), 0.0f, 1.0f);
    const Vec4 r = Rebuild(x, gains, env.vec4Arg(3), env.vec4Arg(4), env.vec4Arg(5), env.vec4Arg(6),
                           env.vec4Arg(11), env.vec4Arg(12), 1.0f);
    const Vec4 y{r[0] * gains[0], r[1] * gains[1], r[2] * gains[2], x[3]};
    const float s = (y[0] + y[1] + y[2]) / three;
    // The factor has three ranges of the mean s: plain gain H up to the knee gamma, a mix of curve
    // and H above it, weighted by a, and 1 from s = 1 on. Testing s <= 0 first keeps the division
    // by s away from zero, even with a knee of 0.
    float factor = 1.0f;
    if (s <= gamma || s <= 0.0f)
        factor = H;
    else if (s < 1.0f)
        factor = a * ((curve[0] + curve[1] * s + curve[2] * s * s) / s) + (1.0f - a) * H;
    return Limited({y[0] * factor, y[1] * factor, y[2] * factor, x[3]});
}

// Clips each channel to the smallest gain over its own gain, so that all channels would reach the
// same level once the gains are applied. Gains of 1 and 0.5 give bounds of 0.5 and 1.
Vec4 ClipTwin(const KernelEnv& env)
{
    const Vec4 x = env.sample(0, env.destCoord());
    const Vec4 m = env.vec4Arg(1);
    const float iso = env.floatArg(2);
    return Limited({std::fmin(x[0], m[0]) * iso, std::fmin(x[1], m[1]) * iso, std::fmin(x[2], m[2]) * iso, x[3]});
}

Vec4 SimpleTwin(const KernelEnv& env)
{
    const Vec4 x = env.sample(0, env.destCoord());
    const float amount = env.floatArg(1), G1 = env.floatArg(5), KR = env.floatArg(6);
    const Vec4 gains = env.vec4Arg(2), limits = env.vec4Arg(3), inverse = env.vec4Arg(4);
    float r[3];
    for (size_t i = 0; i < 3; ++i) {
        const float xi = x[i], ci = limits[i];
        // Stays at -1 when both neighbours are burned; the channel then keeps its own value.
        // Otherwise the larger estimate of the unburned neighbours is taken, capped at KR times
        // the limit.
        float best = -1.0f;
        for (size_t j = 0; j < 3; ++j)
            if (j != i && x[j] < limits[j])
                best = std::fmax(best, x[j] * gains[j] * inverse[i]);
        const float cand = best < 0.0f ? xi : std::fmin(std::fmax(best, xi), ci * KR);
        r[i] = xi >= ci ? xi + (cand - xi) * amount : xi;
    }
    return Limited({r[0] * gains[0] * G1, r[1] * gains[1] * G1, r[2] * gains[2] * G1, x[3]});
}

Vec4 CopyTwin(const KernelEnv& env)
{
    return env.sample(0, env.destCoord());
}

// Differs from RecoveryTwin in that the amount scales the rebuilding itself, and H is applied
// linearly with no curve. As the curve is not passed, the arguments after index 7 sit one place
// lower than there.
Vec4 DesatTwin(const KernelEnv& env)
{
    const Vec2 p = env.destCoord();
    const Vec4 x = env.sample(0, p);
    const Vec4 gains = env.vec4Arg(2);
    const float H = env.floatArg(7);
    const float a = std::clamp(env.floatArg(1) + env.sample(12, p)[0] * env.floatArg(13), 0.0f, 1.0f);
    const Vec4 r = Rebuild(x, gains, env.vec4Arg(3), env.vec4Arg(4), env.vec4Arg(5), env.vec4Arg(6),
                           env.vec4Arg(10), env.vec4Arg(11), a);
    const Vec4 y{r[0] * gains[0] * H, r[1] * gains[1] * H, r[2] * gains[2] * H, x[3]};
    const Vec4 lum = env.vec4Arg(14), lumC = env.vec4Arg(15), alpha = env.vec4Arg(16);
    const float L = y[0] * lum[0] + y[1] * lum[1] + y[2] * lum[2];
    // The pull towards the luminance L grows over lumC[1] from lumC[0]: with 0.8 and 0.1, L = 0.85
    // gives 0.5. The zero vectors used for missing attributes make this 1, but alpha[0] = 0 then
    // cancels it.
    float t = lumC[1] > 0.0f ? std::clamp((L - lumC[0]) / lumC[1], 0.0f, 1.0f) : (L >= lumC[0] ? 1.0f : 0.0f);
    t = t * alpha[0];
    return Limited({y[0] + (L - y[0]) * t, y[1] + (L - y[1]) * t, y[2] + (L - y[2]) * t, x[3]});
}

// outputImage picks the kernels by index in this order.
void RecoveryTwins()
{
    Kernel::registerTwin("lgRecovery", RecoveryTwin);
    Kernel::registerTwin("lgRecoveryClip", ClipTwin);
    Kernel::registerTwin("lgRecoverySimple", SimpleTwin);
    Kernel::registerTwin("lgRecoveryCopy", CopyTwin);
    Kernel::registerTwin("lgRecoveryDesat", DesatTwin);
}

ClassKernels& RecoveryKernels()
{
    static ClassKernels kernels("rc", "Recovery", 5, RecoveryTwins);
    return kernels;
}

double NumberOr(const Filter& filter, const char* key, double fallback)
{
    const double* v = NumberValue(filter, key);
    return v != nullptr ? *v : fallback;
}

Vec4 VectorOr(const Filter& filter, const char* key, const Vec4& fallback)
{
    Vec4 v;
    return VectorValue(filter, key, v) ? v : fallback;
}

Vec4 V(double a, double b, double c, double d)
{
    return {float(a), float(b), float(c), float(d)};
}

}  // namespace

RecoveryFilter::RecoveryFilter() : kernels_(RecoveryKernels().Load()) {}

const Sampler& RecoveryFilter::emptySampler()
{
    if (empty_ == nullptr) {
        // Two pixels of four 16-bit channels make the 16 bytes per row. Reads beyond the image are
        // black too, so the map adds 0 everywhere.
        const uint16_t zeros[2 * 2 * 4] = {};
        empty_ = std::make_unique<Sampler>(Image::FromBitmap(zeros, 16, 2, 2, ePixelFormat::kRGBA16, nullptr),
                                           eFilterMode::kLinear, eWrapMode::kBlack);
    }
    return *empty_;
}

std::optional<sRecoveryValues> RecoveryFilter::derivedValues() const
{
    const Vec4 g4 = VectorOr(*this, "neutralGain", {1, 1, 1, 1});
    const double g[3] = {g4[0], g4[1], g4[2]};
    for (double v : g)
        if (!std::isfinite(v) || v <= 0) {
            DebugLog("Error! RecoveryFilter neutralGain %g %g %g refused: the input is returned", g[0], g[1], g[2]);
            return std::nullopt;
        }
    const double version = NumberOr(*this, "exposureToolVersion", 2);
    if (std::isnan(version)) {
        DebugLog("Error! RecoveryFilter exposureToolVersion is no number: the input is returned");
        return std::nullopt;
    }
    sRecoveryValues out;
    // Clamped before the cast, because converting an out-of-range double to int is undefined. The
    // fraction is dropped, so 1.9 counts as version 1.
    const int v = int(std::clamp(std::trunc(version), -1e6, 1e6));
    out.version = v;
    out.amount = v == 1 ? NumberOr(*this, "inputRecoveryAmount", 0) / 100 : 1.0;
    const double T = NumberOr(*this, "inputTruncLevel", 65535) / 65535;
    const Vec4 margins = VectorOr(*this, "bo16bMargins", {0, 0, 0, 0});
    const Vec4 blends = VectorOr(*this, "boBlendDiff", {0, 0, 0, 0});
    double m[3], d[3], c[3], n[3], r[3];
    const double M = std::max({g[0], g[1], g[2]});
    for (int i = 0; i < 3; ++i) {
        m[i] = margins[size_t(i)] / 65535.0;
        d[i] = blends[size_t(i)] / 65535.0;
        // Gains are scaled so that the largest becomes 1, but only if it exceeds 1. For gains 2, 1
        // and 1.5, n is 1, 0.5 and 0.75, mu is 0.5, R is 2 and the clipping ratios are 0.5, 1 and
        // 0.667.
        n[i] = M > 1 ? g[i] / M : g[i];
        c[i] = T - m[i];
    }
    out.mu = std::min({n[0], n[1], n[2]});
    for (int i = 0; i < 3; ++i)
        r[i] = n[i] / out.mu;
    out.R = std::max({r[0], r[1], r[2]});
    out.E = v > 1 ? 1.0 : NumberOr(*this, "evGain", 1);
    out.N = v > 1 ? 1.0 : (g[0] + g[1] + g[2]) / 3;
    out.K = NumberOr(*this, "sensGain", 1) * NumberOr(*this, "isoGain", 1);
    const double lo = std::min({g[0], g[1], g[2]}), hi = M;
    // A smallest gain between 1 and 1.001 counts as already normalised, and the largest gain is
    // then the spread itself. Either way P is at least 1.
    out.P = lo >= 1 && lo <= 1.001 ? hi : hi / lo;
    out.G0 = out.E * out.K;
    out.G1 = out.P > 1 ? out.G0 * out.P : out.G0 * out.P * out.R;
    out.H = out.N * out.G1;
    double f[3];
    // Only a gain strictly above both others gets 0; on a tie for the largest all three flags stay
    // 1.
    for (int i = 0; i < 3; ++i)
        f[i] = g[i] > g[(i + 1) % 3] && g[i] > g[(i + 2) % 3] ? 0 : 1;
    if (g[0] > g[2])
        out.exempt = 0;
    else if (g[0] < g[2])
        out.exempt = g[2] > g[1] ? 2 : 1;
    else
        out.exempt = g[0] > g[1] ? 2 : 0;
    double t[3];
    // One channel is exempt and keeps its limit as threshold; the other two start 0.25 below
    // theirs.
    for (int i = 0; i < 3; ++i)
        t[i] = i == out.exempt ? c[i] : c[i] - 0.25;

    double c0 = 0, l = 1, h = 0;
    out.gamma = 0;
    // For version 1 the curve is c0 + l*s + h*s*s. It meets the straight line of slope H at the
    // knee (gamma, q), passes through (1, 1) and has slope B there, so the factor in RecoveryTwin
    // has no jump at either end. Other versions keep the curve (0, 1, 0) and a knee of 0.
    if (v == 1) {
        const double a = out.H, b = out.amount, ce = out.E, dk = out.K, s = out.P * out.N;
        const double q = std::clamp(ce * dk / 16, 0.125, 0.25);
        out.gamma = q / a;
        const double u = std::min(a, 1 / (2 * dk));
        // The second choice is twice the slope of the chord from the knee to (1, 1); a parabola
        // ending with that slope starts out flat at the knee.
        const double k = a > s ? 1.0 : 2 * (1 - q) / (1 - out.gamma);
        const double w = 0.25 * b / ce;
        const double B = (1 - w) * u + k * w;
        // Solves the two points and the end slope for l. With gains of 2, E = K = 1 and amount 0:
        // H = 2, q = 0.125, gamma = 0.0625 and B = 0.5, which gives l = 1.424, h = -0.462 and c0 =
        // 0.038. At s = 0.0625 the curve is 0.125 again, the same as H*s.
        l = (q - 1 + (1 - out.gamma * out.gamma) * B / 2) / (out.gamma - out.gamma * out.gamma / 2 - 0.5);
        h = (B - l) / 2;
        c0 = 1 - l - h;
    }
    out.gains = V(n[0], n[1], n[2], 1);
    out.flags = V(f[0], f[1], f[2], 1);
    out.limits = V(c[0], c[1], c[2], 1);
    out.thresholds = V(t[0], t[1], t[2], 1);
    out.inverseGains = V(1 / n[0], 1 / n[1], 1 / n[2], 1);
    out.curve = V(c0, l, h, 0);
    out.blendLimits = V(c[0] - d[0], c[1] - d[1], c[2] - d[2], 1);
    out.blendDiffs = V(d[0], d[1], d[2], 0);
    out.minRatios = V(out.mu / n[0], out.mu / n[1], out.mu / n[2], 1);

    // Every value the kernels get must be a number: a curve without gain, sensitivity or
    // exposure, or with its knee at 1, divides by zero.
    bool finite = true;
    for (double x : {out.amount, out.E, out.N, out.K, out.P, out.R, out.G1, out.H, out.gamma, out.K * out.R})
        finite = finite && std::isfinite(x);
    for (const Vec4* vec : {&out.gains, &out.limits, &out.thresholds, &out.inverseGains, &out.curve, &out.blendLimits,
                            &out.blendDiffs, &out.minRatios})
        for (float x : *vec)
            finite = finite && std::isfinite(x);
    if (!finite) {
        DebugLog("Error! RecoveryFilter values of version %d with gains %g %g %g, gain %g, slope %g are no numbers: "
                 "the input is returned",
                 v, g[0], g[1], g[2], out.H, out.gamma);
        return std::nullopt;
    }
    return out;
}

Image RecoveryFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    if (input == nullptr)
        return Image();
    const double* localFactor = NumberValue(*this, "inputLocalFactor");
    if (localFactor == nullptr)
        return *input;
    if (!std::isfinite(*localFactor)) {
        DebugLog("Error! RecoveryFilter inputLocalFactor %g is no number: the input is returned", *localFactor);
        return *input;
    }
    const std::optional<sRecoveryValues> values = derivedValues();
    if (!values)
        return *input;
    const sRecoveryValues& dv = *values;
    // Each output pixel reads the inputs only at its own position, so the requested rectangle
    // needs no margin.
    const RoiCallback requested = [](int, const Rect& r) { return r; };
    const Sampler S(*input);
    const Rect e = input->extent();
    const Image* localMap = ImageValue(*this, "inputLocalMap");
    const float iso = float(NumberOr(*this, "isoGain", 1));
    // This comes before kernelNb is looked at, so a negative amount without a map clips whatever
    // kernel was asked for.
    if (dv.amount < 0 && dv.version == 1 && localMap == nullptr)
        return kernels_.size() < 5 ? Image() : kernels_[1]->apply(e, requested, {S, dv.minRatios, iso});

    Sampler mapSampler = emptySampler();
    if (localMap != nullptr && !localMap->isEmpty())
        mapSampler = Sampler(MapOverRect(*localMap, e));
    const double kernelNb = NumberOr(*this, "kernelNb", 0);
    // Bounded before the cast to int; 2.9 selects kernel 2, while a NaN or a large number becomes
    // -1 and ends in an empty image.
    const int which = std::isfinite(kernelNb) && std::fabs(kernelNb) < 16 ? int(std::trunc(kernelNb)) : -1;
    if (which < 0 || which > 2 || kernels_.size() < 5)
        return Image();
    // The map's values are fractions of the amount: a factor beyond these bounds already
    // takes every amount to 0 or 1, and it stays within a float.
    const float A = float(dv.amount), factor = float(std::clamp(*localFactor, -1e6, 1e6));
    switch (which) {
    case 0:
        return kernels_[0]->apply(e, requested,
                                  {S, A, dv.gains, dv.flags, dv.limits, dv.thresholds, dv.inverseGains, float(dv.H),
                                   dv.curve, float(dv.gamma), 3.0f, dv.blendLimits, dv.blendDiffs, mapSampler, factor,
                                   float(NumberOr(*this, "evGain", 1)), iso, float(NumberOr(*this, "sensGain", 1)),
                                   float(dv.P), float(dv.N)});
    case 1:
        return kernels_[2]->apply(
            e, requested, {S, A, dv.gains, dv.limits, dv.inverseGains, float(dv.G1), float(dv.K * dv.R)});
    default:
        return kernels_[4]->apply(e, requested,
                                  {S, A, dv.gains, dv.flags, dv.limits, dv.thresholds, dv.inverseGains, float(dv.H),
                                   float(dv.gamma), 3.0f, dv.blendLimits, dv.blendDiffs, mapSampler, factor,
                                   VectorOr(*this, "inputDesatLum", {0, 0, 0, 0}),
                                   VectorOr(*this, "inputDesatLumC", {0, 0, 0, 0}),
                                   VectorOr(*this, "inputDesatAlpha", {0, 0, 0, 0})});
    }
}

}  // namespace cimg

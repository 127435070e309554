/*
 * Builds tone curves of 65536 entries and maps float images through curves. The shadow and
 * highlight builders each start from a base curve that bends on one side of mid scale, rescale it
 * so that the bend ends at the pivot, and blend the result with the identity by the amount; the
 * combiner then adds up their deviations from the identity. InvertCurve and ApplyCurve take a
 * finished curve of any length. The spline gradation stands apart and depends on fixed knots and a
 * debug key alone.
 */
#include "processing/tone/clarity/ClarityToneCurves.h"

#include "processing/tone/CubicSpline.h"
#include "processing/tone/clarity/ClarityPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using clarity_detail::KeyOr;

namespace {

constexpr int kSize = 65536;

struct sFileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The gamma of a shadow or highlight curve: the key's value when it is a positive number,
// else the default (a gamma of 0 or below would put infinities into the curve).
double CurveGamma(const char* key, double defaultValue)
{
    const double gamma = KeyOr(key, defaultValue);
    if (std::isfinite(gamma) && gamma > 0)
        return gamma;
    DebugLog("Warning! MakeClarityToneCurve() %s %g is not a positive gamma; %g used", key, gamma, defaultValue);
    return defaultValue;
}

// The pivot on the float scale, limited to 0.5 % ... 99.5 % of full scale.
float LimitPivot(float f, bool atTop)
{
    // 65207.324 is 99.5 % of 65535 and 327.675 is 0.5 %. The limits keep the pivot away from both
    // ends, where the rescaling in the callers would divide by zero or by almost nothing.
    if (atTop)
        return 65207.324f;
    return f < 327.675f ? 327.675f : std::min(f, 65207.324f);
}

void MixWithIdentity(ToneCurve& curve, int amount)
{
    // The weight is not limited: 0 gives the identity, 100 the curve unchanged, and an amount
    // above 100 goes beyond the curve. With 50, a curve value of 0.3 over an identity of 0.2
    // becomes 0.25.
    const double w = amount / 100.0;
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = float(curve[i] * w + (float(i) / 65535.0f) * (1.0 - w));
}

}  // namespace

void clarity_detail::DumpCurveText(const char* name, std::initializer_list<double> head,
                                   const std::vector<float>& values)
{
    if (!gDebugManager->IsKeySet("DumpPyramids"))
        return;
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty())
        return;
    // The name is appended to the folder as it is, without a separator. Writing goes to the
    // temporary name first, so a reader of the final name does not meet a half-written dump.
    const std::string path = folder + name, temporary = path + ".tmp";
    std::unique_ptr<std::FILE, sFileClose> f(std::fopen(temporary.c_str(), "w"));
    if (f == nullptr)
        return;
    for (double v : head)
        std::fprintf(f.get(), "%f\n", v);
    for (float v : values)
        std::fprintf(f.get(), "%f\n", double(v));
    // Flushing first brings out errors of writes that were still buffered. The file is then closed
    // before it is renamed or removed.
    const bool written = std::fflush(f.get()) == 0 && std::ferror(f.get()) == 0;
    f.reset();
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
        std::remove(temporary.c_str());
}

ToneCurve MakeShadowCurve(int amount, int pivot)
{
    const double gamma = CurveGamma("MaxShadowGamma", 2.0);
    // The base curve: a gamma lift squeezed into 0 ... 0.5 below mid scale, the identity above.
    std::vector<float> s(kSize);
    // At the default gamma of 2, entry 8192 becomes 0.5 x sqrt(0.25) = 0.25 instead of 0.125. The
    // lift reaches about 0.5 at mid scale, so it joins the identity without a visible step.
    for (int i = 0; i < 32768; ++i)
        s[size_t(i)] = float(0.5 * std::pow(2.0 * i / 65535.0, 1.0 / gamma));
    for (int i = 32768; i < kSize; ++i)
        s[size_t(i)] = float(i) / 65535.0f;

    // Stretched by k, the lift ends at the pivot instead of at mid scale.
    const double k = 32768.0 / double(LimitPivot(float(pivot), pivot >= 65208));
    // The base entry on which the input 65535 lands after stretching, limited to the last entry
    // when k is above 1.
    const size_t i0 = size_t(std::min(std::trunc(k * 65535.0), 65535.0));
    const double h = s[i0] / k;
    // When the stretched curve would end above 1, a linear correction brings it back.
    const double c = h > 1 ? (1 - h) / 65535.0 : 0.0;

    ToneCurve r(kSize);
    r[0] = 0;
    for (int i = 1; i < kSize; ++i) {
        // Entry i reads the base curve at k x i and divides the value by k, which shrinks the bend
        // in both directions. For a pivot of 16384, k is 2: entry 4096 reads the base at 8192,
        // 0.25, and becomes 0.125 where the identity has 0.0625.
        const double t = k * i;
        // Past the end of the base curve the rest is plain identity. Leaving the loop here also
        // keeps s[u + 1] inside the table.
        if (t >= 65535.0) {
            for (int j = i; j < kSize; ++j)
                r[size_t(j)] = float(j) / 65535.0f;
            break;
        }
        const size_t u = size_t(t);
        const double phi = t - double(u);
        const double v = i * c + (1 - phi) * s[u] / k + phi * s[u + 1] / k;
        r[size_t(i)] = float(std::clamp(v, 0.0, 1.0));
    }
    MixWithIdentity(r, amount);
    return r;
}

ToneCurve MakeHighlightCurve(int amount, int pivot)
{
    const double gamma = CurveGamma("MaxHRGamma", 5.0);
    // The mirror image of the shadow lift: identity below mid scale, compression above.
    std::vector<float> hb(kSize);
    for (int i = 0; i < 32768; ++i)
        hb[size_t(i)] = float(i) / 65535.0f;
    for (int i = 32768; i < kSize; ++i)
        hb[size_t(i)] = float(1.0 - 0.5 * std::pow(2.0 - 2.0 * i / 65535.0, 1.0 / gamma));

    // g is the width of the range above f relative to half scale. It scales the upper half of the
    // base curve, measured from white, so that its start falls on f.
    const float f = LimitPivot(1.2f * float(pivot), false);
    const float g = (65535.0f - f) / 32767.5f;
    const int m = int(65535.0f - 32767.5f * g);  // f truncated, give or take one

    ToneCurve r(kSize);
    r[0] = 0;
    r[65535] = 0.9999847f;
    // j counts down from white. For a pivot of 40959, g is about 0.5: j = 8192 reads the base near
    // 49151, about 0.565, and its distance from white is halved, so entry 57343 becomes about 0.78
    // where the identity has 0.875.
    for (int j = 1; 65535 - j > m; ++j) {
        const double x = 65535.0 - j / double(g);
        const size_t u = std::min(size_t(x), size_t(65534));
        const double v = hb[u] + (hb[u + 1] - hb[u]) * (x - double(u));
        r[size_t(65535 - j)] = float(1.0 - (1.0 - v) * g);
    }
    // Continues where the loop above stopped, so that together they fill every entry between the
    // two ends.
    for (int i = std::min(m, 65534); i >= 1; --i)
        r[size_t(i)] = float(i) / 65535.0f;
    MixWithIdentity(r, amount);
    return r;
}

ToneCurve CombineToneCurves(const ToneCurve& shadow, const ToneCurve& highlight)
{
    if (shadow.size() != highlight.size()) {
        DebugLog("Error! CombineToneCurves() curves of %zu and %zu entries", shadow.size(), highlight.size());
        return shadow;
    }
    ToneCurve r(shadow.size());
    // Subtracting the identity once leaves both deviations in the sum: 0.30 and 0.18 over an
    // identity of 0.20 give 0.28. The sum is not clamped.
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = shadow[i] + highlight[i] - float(i) / 65535.0f;
    return r;
}

ToneCurve MakeClarityToneCurve(int shadowAmount, int highlightAmount, int pivot)
{
    return CombineToneCurves(MakeShadowCurve(shadowAmount, pivot), MakeHighlightCurve(highlightAmount, pivot));
}

ToneCurve InvertCurve(const ToneCurve& curve)
{
    const size_t n = curve.size();
    ToneCurve result(n);
    if (n == 0)
        return result;
    // A sentinel above every value ends the search for the bracketing segment.
    std::vector<float> t(curve);
    t.push_back(0.999999f);
    const float nf = float(n);
    size_t e = 0;
    float f = t[0];
    for (size_t j = 0; j < n; ++j) {
        const float y = float(j) / nf;
        // y grows with j, so e only moves forward and the whole inversion is one walk along the
        // curve. This relies on the curve rising.
        if (e < n - 1 && t[e + 1] < y) {
            while (e < n - 1 && t[e + 1] < y)
                ++e;
            f = t[e];
        }
        const float rise = t[e + 1] - f;
        if (!(rise > 0)) {
            // A segment that does not rise has no slope to invert: its start stands for it.
            result[j] = float(e) / nf;
            continue;
        }
        const float q = (1.0f / nf) / rise;
        // The line through the two bracketing entries, solved for the input. With n = 4 and a
        // curve starting 0, 0.5, the output 0.25 lies halfway up the first segment and gives
        // 0.125, half of the step 1/4.
        result[j] = y * q + (float(e) / nf - f * q);
    }
    clarity_detail::DumpCurveText("inverse.txt", {}, result);
    return result;
}

std::unique_ptr<CGenImage> ApplyCurve(const CGenImage& image, const ToneCurve& curve)
{
    if (!image.IsValid() || image.fType != 5 || curve.empty()) {
        DebugLog("Error! ApplyCurve() needs a float image and a curve (%dx%d, type %d, %zu entries)", image.fWidth,
                 image.fHeight, image.fType, curve.size());
        return nullptr;
    }
    auto result = std::make_unique<CGenImage>(image, CGenImage::kCopy);
    // The channels are interleaved and share one curve, so a row is treated as a single run of
    // samples.
    const int32_t samples = image.fWidth * image.fChannels;
    for (int32_t y = 0; y < result->fHeight; ++y) {
        float* row = clarity_detail::RowOf<float>(*result, y);
        for (int32_t x = 0; x < samples; ++x)
            row[x] = curve[CurveIndex(row[x], curve.size())];
    }
    return result;
}

ToneCurve MakeClsfGradation()
{
    const double b = KeyOr("clsf", 0.0) * 0.56;
    static constexpr double kKnots[13] = {0, 256, 512, 1024, 2048, 4096, 8192, 16384, 24064, 32768, 35000, 40192, 65535};
    static constexpr double kTargets[13] = {0,     1640,  2960,  5296,  8800,  13000, 16600,
                                            21600, 26600, 33200, 35240, 40192, 65535};
    double y[13];
    // A key value of 100 gives b = 56, which moves the knot at 256 to 256 + 1384 x 0.56 = 1031.04.
    // The knots at 0, 40192 and 65535 equal their targets and stay put at any strength.
    for (int i = 0; i < 13; ++i)
        y[i] = kKnots[i] + (kTargets[i] - kKnots[i]) * b / 100.0;
    CCubicSpline spline;
    spline.SetPoints(kKnots, y, 13);
    ToneCurve curve(kSize);
    for (int i = 0; i < kSize; ++i)
        curve[size_t(i)] = float(spline.Evaluate(double(i)) * (1.0 / 65536.0));
    clarity_detail::DumpCurveText("gradation.txt", {b}, curve);
    return curve;
}

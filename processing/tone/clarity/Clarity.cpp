/*
 * Prepares the tuning values and tables of a clarity run and blends remapped images into its
 * residual pyramid. The constructor lays debug keys over the default members, then builds the
 * detail curves and the tone table from them, so the keys have to be read first. The number of
 * curves built sets the hat width that GetDelta16 returns, and LaplacianFilterI passes that width
 * to AccumulateRemappedLevel with one curve's centre and mapped image at a time. The remaining
 * functions work out the pyramid depth and the enlarged, 16-pixel aligned rectangle a run reads.
 */
#include "processing/tone/clarity/Clarity.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/Gradation.h"
#include "processing/tone/clarity/ClarityImageOps.h"
#include "processing/tone/clarity/ClarityPrivate.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A key that is not set leaves the member at its default. For a float member this overload wins
// over the template below, so fractions such as a sigma of 0.055 are not cut off by GetInt.
void ReadKey(const char* name, float& member)
{
    if (gDebugManager->IsKeySet(name))
        member = float(gDebugManager->GetDouble(name, 0));
}

template <class T>
void ReadKey(const char* name, T& member)
{
    if (gDebugManager->IsKeySet(name))
        member = T(gDebugManager->GetInt(name, 0));
}

// Rounds toward minus infinity, where plain division would round toward zero: -1 gives -((15 + 1)
// / 16) = -1 and -17 gives -2. Rectangles that reach left of or above 0 depend on this.
int FloorDiv16(int v) { return v >= 0 ? v / 16 : -((15 - v) / 16); }
int CeilDiv16(int v) { return -FloorDiv16(-v); }

}  // namespace

CClarity::CClarity(int amount, std::shared_ptr<CGenImage> image) : fAmount(amount)
{
    ReadKey("CLSigma", fSigma);
    ReadKey("CLFact", fFact);
    ReadKey("clStartLevel", fStartLevel);
    ReadKey("clMaxLevels", fMaxLevels);
    // Read into a local, so that a rejected count never reaches fDiscrSteps.
    int steps = fDiscrSteps;
    ReadKey("clDiscrSteps", steps);
    if (steps < 2) {
        // One curve leaves no step between centres (the hat width divides by n - 1).
        DebugLog("Warning! CClarity::CClarity() clDiscrSteps %d below 2 ignored; %d curves", steps, fDiscrSteps);
    } else {
        fDiscrSteps = steps;
    }
    ReadKey("clGaussian", fGaussian);
    ReadKey("clGradationFirst", fGradationFirst);
    ReadKey("clCurveClarity", fCurveClarity);
    ReadKey("clUseDiffCurve", fUseDiffCurve);
    ReadKey("clslope", fSlope);
    fImage = std::move(image);
    // Has to follow the keys above: the curves are made from fSigma, fFact and fSlope as they
    // stand now.
    MakeDiscCurves(fDiscrSteps);

    fToneTable.resize(kTableSize);
    if (gDebugManager->IsKeySet("CLUseLStar")) {
        const CGradationManager lStar(7, 2);
        std::copy_n(lStar.GetTable(), kTableSize, fToneTable.begin());
    } else {
        // Square-root curve on the 16-bit scale, truncated: level 16384, a quarter of the range,
        // maps to 32767, about half.
        for (int i = 0; i < kTableSize; ++i)
            fToneTable[size_t(i)] = uint16_t(std::sqrt(i / 65535.0) * 65535.0);
    }
}

namespace {

// The detail curves of a run's parameters (see MakeDiscCurves).
std::vector<sDiscCurve> BuildDiscCurves(int count, float sigma, float fact, int parLo, int parHi, int slope)
{
    std::vector<sDiscCurve> curves;
    if (count <= 0)
        return curves;
    const float twoSigma2 = 2.0f * sigma * sigma;
    const float strength = 2.0f * fact;
    curves.resize(size_t(count));
    for (int j = 0; j < count; ++j) {
        sDiscCurve& curve = curves[size_t(j)];
        const float c = count > 1 ? float(j) / float(count - 1) : 0.0f;
        // The factor 65535.9 makes the last centre (c = 1) truncate to 65535; with 20 curves the
        // second centre is 3449.
        curve.fCenter = uint16_t(c * 65535.9f);
        curve.fCurve.resize(CClarity::kTableSize);
        for (int k = 0; k < CClarity::kTableSize; ++k) {
            const float t = float(k) / 65536.0f - c;
            // Detail is odd around the centre and fades with distance: with the default sigma and
            // factor, a level 0.055 above the centre gives 0.055 x 2 x exp(-0.5) = 0.067, stored
            // as about 37140. The entry 32768 means no detail.
            const float d = t * strength * std::exp(-(t * t) / twoSigma2);
            const float entry = std::trunc(d * 65536.0f + 32768.0f);
            // Clamped before the cast, because converting an out-of-range float to uint16_t is
            // undefined.
            curve.fCurve[size_t(k)] = uint16_t(std::clamp(entry, 0.0f, 65535.0f));
        }
    }

    // Optional parabola on top of the curve, with separate strengths below the centre (parLo) and
    // from it upward (parHi). With parHi 100, a level half the range above the centre gains 100 x
    // 100 x 0.25 = 2500. A strength of 0 leaves its side unchanged, as the two offsets of 32768
    // cancel.
    if (parLo != 0 || parHi != 0) {
        for (int j = 0; j < count; ++j) {
            sDiscCurve& curve = curves[size_t(j)];
            const double c = count > 1 ? double(j) / double(count - 1) : 0.0;
            const int m = int(std::floor(c * 65535));
            for (int k = 0; k < CClarity::kTableSize; ++k) {
                const double t = k / 65536.0 - c;
                const double p = (k < m ? parLo : parHi) * 100.0 * t * t + 32768;
                // Kept in 16 bits as the entry is: the parabola wraps rather than clamps.
                const uint16_t p16 = uint16_t(int64_t(p));
                curve.fCurve[size_t(k)] = uint16_t(curve.fCurve[size_t(k)] + p16 - 32768);
            }
        }
    }

    // Optional straight line through the neutral value at the centre, added after the parabola:
    // slope 50 adds 500 to a level 1000 above the centre. Unlike the parabola, this sum is
    // clamped.
    if (slope != 0) {
        const double h = slope / 100.0;
        for (int j = 0; j < count; ++j) {
            sDiscCurve& curve = curves[size_t(j)];
            const double c = count > 1 ? double(j) / double(count - 1) : 0.0;
            for (int k = 0; k < CClarity::kTableSize; ++k) {
                const int s = int(std::clamp(k * h + (32768 - c * h * 65535), 0.0, 65535.0));
                curve.fCurve[size_t(k)] = uint16_t(std::clamp(curve.fCurve[size_t(k)] + s - 32768, 0, 65535));
            }
        }
    }
    return curves;
}

}  // namespace

void CClarity::MakeDiscCurves(int count)
{
    const int parLo = gDebugManager->GetInt("clparLo", 0);
    const int parHi = gDebugManager->GetInt("clparHi", 0);
    // A clarity object is built for every area a render filters; the curves of its parameters
    // are made once and copied.
    static clarity_detail::CRecentTables<std::tuple<int, float, float, int, int, int>, std::vector<sDiscCurve>, 2>
        recent;
    // The key holds every argument of BuildDiscCurves. A new argument must join it too, or a run
    // could be given curves made for other settings.
    fDiscCurves = *recent.Get({count, fSigma, fFact, parLo, parHi, fSlope},
                              [&] { return BuildDiscCurves(count, fSigma, fFact, parLo, parHi, fSlope); });
}

// Goes by the curves actually built, not fDiscrSteps, since MakeDiscCurves accepts any count.
uint32_t CClarity::GetDelta16() const
{
    // The second of the discrete levels the curves are centred on.
    const std::vector<float> levels = DiscreteLevels(int(fDiscCurves.size()));
    return levels.size() < 2 ? 0 : uint32_t(levels[1] * 65536.0f);
}

void CClarity::AccumulateRemappedLevel(uint32_t delta16, uint16_t center, int firstLevel, int levelCount,
                                       const CGenImage& remapped, const ImageList& gaussian,
                                       ImageList& residuals) const
{
    AccumulateRemappedLevel(delta16, center, firstLevel, levelCount,
                            std::make_unique<CGenImage>(remapped, CGenImage::kCopy), gaussian, residuals);
}

void CClarity::AccumulateRemappedLevel(uint32_t delta16, uint16_t center, int firstLevel, int levelCount,
                                       std::unique_ptr<CGenImage> remapped, const ImageList& gaussian,
                                       ImageList& residuals) const
{
    // A step of 0 would divide by zero in the hat table, and a negative level would become a huge
    // index.
    if (delta16 == 0 || firstLevel < 0) {
        DebugLog("Error! CClarity::AccumulateRemappedLevel() step %u, first level %d", delta16, firstLevel);
        return;
    }
    const int minSize = gDebugManager->GetInt("CLPyramidMinSize", 4);
    ImageList remappedGaussian, remappedResiduals;
    MakePyramidI(*this, std::move(remapped), levelCount, minSize, remappedGaussian, remappedResiduals);
    // The top image is left out: six images with levelCount 4 give last = 3, so levels 0 to 2
    // change. An empty pyramid gives -1 and both loops are skipped.
    const int last = std::min(int(remappedGaussian.size()), levelCount) - 1;
    // Every level is checked before any is changed, so a mismatched list is left as it was.
    for (int l = firstLevel; l < last; ++l) {
        const size_t level = size_t(l);
        if (level >= gaussian.size() || level >= residuals.size() || gaussian[level] == nullptr ||
            residuals[level] == nullptr) {
            DebugLog("Error! CClarity::AccumulateRemappedLevel() level %d missing in the lists of G", l);
            return;
        }
        const CGenImage& g = *gaussian[level];
        const CGenImage& out = *residuals[level];
        const CGenImage& detail = *remappedResiduals[level];
        if (!IsGrayImage16(g, "CClarity::AccumulateRemappedLevel()") ||
            !IsGrayImage16(out, "CClarity::AccumulateRemappedLevel()") || g.fWidth != detail.fWidth ||
            g.fHeight != detail.fHeight || out.fWidth != detail.fWidth || out.fHeight != detail.fHeight) {
            DebugLog("Error! CClarity::AccumulateRemappedLevel() level %d of G is %dx%d, the remapped one %dx%d", l,
                     g.fWidth, g.fHeight, detail.fWidth, detail.fHeight);
            return;
        }
    }
    // The hat's weight by distance from the centre: 65536 - dist x 65536 / delta16, made once
    // per curve instead of divided out per pixel, and 0 from delta16 on (the last entry), so
    // that every pixel takes the same steps whether the hat reaches it or not.
    const uint32_t reach = std::min<uint32_t>(delta16, 65536u);
    std::vector<int64_t> hat(size_t(reach) + 1, 0);
    // The product stays within 32 bits because dist is at most 65535. With delta16 3449, a
    // distance of 1000 weighs 65536 - 19001 = 46535.
    for (uint32_t dist = 0; dist < reach; ++dist)
        hat[dist] = 65536u - dist * 65536u / delta16;
    for (int l = firstLevel; l < last; ++l) {
        const CGenImage& g = *gaussian[size_t(l)];
        CGenImage& out = *residuals[size_t(l)];
        const CGenImage& detail = *remappedResiduals[size_t(l)];
        for (int32_t y = 0; y < g.fHeight; ++y) {
            const uint16_t* gr = reinterpret_cast<const uint16_t*>(g.GetRow(y));
            const uint16_t* dr = reinterpret_cast<const uint16_t*>(detail.GetRow(y));
            uint16_t* orow = reinterpret_cast<uint16_t*>(out.GetRow(y));
            auto add = [&](int32_t from, int32_t to) {
                for (int32_t x = from; x < to; ++x) {
                    // Distances beyond the hat land on the last entry, whose weight is 0.
                    const uint32_t dist = std::min(uint32_t(std::abs(int32_t(gr[x]) - int32_t(center))), reach);
                    // The weighted detail, rounded toward minus infinity (an arithmetic shift).
                    const int64_t change = (hat[dist] * (int32_t(dr[x]) - 32768)) >> 16;
                    // For a weight of 32768 (one half), a detail sample of 33768 raises the
                    // residual by 500.
                    orow[x] = uint16_t(int64_t(orow[x]) + change);
                }
            };
            int32_t x = 0;
#if defined(__SSE2__)
            // The hat covers only the levels near its centre: runs of eight samples that all lie
            // outside it are passed over.
            if (reach < 65536) {
                const __m128i c16 = _mm_set1_epi16(int16_t(center)), last = _mm_set1_epi16(int16_t(reach - 1));
                for (; x + 8 <= g.fWidth; x += 8) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gr + x));
                    // One of the two saturating differences is always 0, so OR-ing them gives the
                    // absolute distance, which SSE2 lacks for unsigned 16-bit values.
                    const __m128i dist = _mm_or_si128(_mm_subs_epu16(v, c16), _mm_subs_epu16(c16, v));
                    // The saturating subtraction gives 0 exactly where dist <= reach - 1, that is,
                    // where the weight table can be non-zero.
                    const __m128i inside = _mm_cmpeq_epi16(_mm_subs_epu16(dist, last), _mm_setzero_si128());
                    // One sample inside sends all eight through the scalar code, so the result is
                    // the same as without SSE2.
                    if (_mm_movemask_epi8(inside) != 0)
                        add(x, x + 8);
                }
            }
#endif
            // Finishes the row from where the vector loop stopped, or does all of it if that loop
            // did not run.
            add(x, g.fWidth);
        }
    }
}

int CClarity::GetNumberOfLevels(int levelLimit, int width, int height)
{
    const int minSize = gDebugManager->GetInt("CLPyramidMinSize", 4);
    int d = std::min(width, height);
    int halvings = 0;
    for (;;) {
        // Both branches halve rounding up. For 100 x 80 with minimum size 4, the smaller side goes
        // 80, 40, 20, 10, 5, 3, which makes 5 halvings. The side never drops below 1, so with a
        // minimum of 0 the level limit alone ends the loop.
        d = d % 2 == 0 ? d / 2 : (d + 1) / 2;
        ++halvings;
        if (halvings >= levelLimit || d <= minSize)
            break;
    }
    return halvings;
}

CXRect GetClarityMargin(const CXRect& area)
{
    // The value is an inset, so a negative one grows the rectangle.
    const int m = gDebugManager->IsKeySet("clMargin") ? gDebugManager->GetInt("clMargin", 0) : -4;
    CXRect r(area);
    r.Inset(m, m);
    // The corner moves first and the size is then measured from it, so the old right and bottom
    // edges stay covered. A span of 0 to 40 grows to -4 to 44, its start moves to -16, and the 60
    // pixels become four cells ending at 48. The result is not clipped to the image and may start
    // below 0.
    r.left = FloorDiv16(r.left) * 16;
    r.top = FloorDiv16(r.top) * 16;
    const int w = CeilDiv16(r.right - r.left), h = CeilDiv16(r.bottom - r.top);
    r.right = r.left + 16 * w;
    r.bottom = r.top + 16 * h;
    if (w <= 1)
        r.right = r.left + 32;
    if (h <= 1)
        r.bottom = r.top + 32;
    return r;
}

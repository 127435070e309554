// The kernels of the red and blue sites: both sets (twin-cluster and standard) share one
// body each, since they differ only in a few steps. Offsets are (dy, dx); neighbourhood
// values come from the work image (row stride fSrcLineWidth), writes go to the output image
// (row stride fOutStride).
#include "processing/hotpixels/HotPixelNr.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"

#include <algorithm>
#include <cmath>

using namespace HotPix;

namespace {

// The outer ring of a red or blue site: (-4,0) (-2,-2) (-2,+2) (0,-4) (0,+4) (+2,-2) (+2,+2)
// (+4,0).
// The knight greens: (-2,-1) (-2,+1) (-1,-2) (-1,+2) (+1,-2) (+1,+2) (+2,-1) (+2,+1).
void KnightGreens(const uint16_t* p, int64_t e, int64_t s, uint16_t v[8])
{
    v[0] = p[-2 * s - e];
    v[1] = p[-2 * s + e];
    v[2] = p[-s - 2 * e];
    v[3] = p[-s + 2 * e];
    v[4] = p[s - 2 * e];
    v[5] = p[s + 2 * e];
    v[6] = p[2 * s - e];
    v[7] = p[2 * s + e];
}

// The twelve greens around a red or blue site.
void TwelveGreens(const uint16_t* p, int64_t e, int64_t s, uint16_t v[12])
{
    // Row by row from the top, so the four direct neighbours sit in between the eight knight
    // greens.
    const uint16_t g[12] = {p[-2 * s - e], p[-2 * s + e], p[-s - 2 * e], p[-s],        p[-s + 2 * e], p[-e],
                            p[e],          p[s - 2 * e],  p[s],          p[s + 2 * e], p[2 * s - e],  p[2 * s + e]};
    std::copy(g, g + 12, v);
}

// A zero counts as a missing sample, not as a level: (60, 80) gives 70, (0, 80) gives 80, and only
// (0, 0) gives 0.
double PairMean(double a, double b)
{
    if (a != 0 && b != 0)
        return (a + b) / 2;
    return a != 0 ? a : b;
}

// The near, wide and full statistics of the limit lists.
struct sLimitStats {
    // near covers the 3 x 3 list N, wide the rings A and K together, full all 24 values.
    sRobustStats near, wide, full;
    double MaxMean() const { return std::max({near.mean, wide.mean, full.mean}); }
    double MinMean() const { return std::min({near.mean, wide.mean, full.mean}); }
    double MaxSd() const { return std::max({near.sd, wide.sd, full.sd}); }
};

sLimitStats LimitStats(const double A[8], const double K[8], const double N[8])
{
    // A and K must come first: the wide statistics read the first 16 entries as a prefix of the
    // full list.
    double all[24];
    std::copy(A, A + 8, all);
    std::copy(K, K + 8, all + 8);
    std::copy(N, N + 8, all + 16);
    sLimitStats r;
    r.near = RobustStats(N, 8);
    r.wide = RobustStats(all, 16);
    r.full = RobustStats(all, 24);
    return r;
}

constexpr double kHalfSqrt2 = 0.7071067811865475;
constexpr double kSqrt2 = 1.4142135623730951;
// Stands in for a zero divisor when DarkLimitRB scales to green.
constexpr double kTinyLevel = 1.0 / 65535.0;

}  // namespace

HotPix::sRidgeLines HotPix::RidgeLines(const double near[8], const double far[8], double maxRidgeContrib)
{
    sRidgeLines r;
    r.maxNear = near[0];
    r.maxFar = far[0];
    double ext = 1.0;
    double d[8];
    for (int k = 0; k < 8; ++k) {
        // A zero difference fails both strict sign tests below, so a skipped line also keeps its
        // opposite from counting as a ridge or valley pair.
        if (far[k] < 1) {
            d[k] = 0;
            continue;
        }
        // Negative when the level falls on the way out from the centre, positive when it rises.
        d[k] = far[k] - near[k];
        r.maxFar = std::max(r.maxFar, far[k]);
        r.maxNear = std::max(r.maxNear, near[k]);
        r.gap = std::max(r.gap, near[k] - far[k]);
        // Diagonal and straight lines alike extrapolate 2 near - far (the diagonal form
        // multiplied out as the system always has).
        const double x = (k % 2 == 0) ? near[k] - d[k] * kHalfSqrt2 * kSqrt2 : near[k] - d[k];
        // With near 120 and far 100, d is -20 and x is 140, the level the line would reach at the
        // centre. The two forms agree up to rounding.
        ext = std::max(ext, x);
    }
    // Both sides brighter near the centre than further out: a ridge runs across it.
    int nDown = 0, nUp = 0;
    double sumD = 0;
    for (int k = 0; k < 8; ++k)
        sumD += d[k];
    for (int k = 0; k < 4; ++k) {
        nDown += d[k] < 0 && d[7 - k] < 0;
        nUp += d[k] > 0 && d[7 - k] > 0;
    }
    r.lineTerm = ext;
    r.extrapolation = ext;
    r.nRidge = nDown;
    r.nValley = nUp;
    // sumD runs over all lines, not just the counted pairs. With ext 140, sumD -80 and two falling
    // pairs the term is 160 + 140 = 300, unless maxRidgeContrib * ext is smaller. A valley
    // subtracts instead and can go below zero; equal counts leave ext as it is.
    if (nDown > nUp)
        r.lineTerm = std::min(maxRidgeContrib * ext, std::fabs(sumD * nDown) + ext);
    else if (nUp > nDown)
        r.lineTerm = ext - std::fabs(sumD * nUp);
    return r;
}

// The outer ring of a red or blue site: (-4,0) (-2,-2) (-2,+2) (0,-4) (0,+4) (+2,-2) (+2,+2)
// (+4,0).
void HotPix::OuterRing(const uint16_t* p, int64_t e, int64_t s, uint16_t v[8])
{
    // Reads four rows and four pixels out in each direction without any edge check, so the caller
    // must keep that margin.
    v[0] = p[-4 * s];
    v[1] = p[-2 * s - 2 * e];
    v[2] = p[-2 * s + 2 * e];
    v[3] = p[-4 * e];
    v[4] = p[4 * e];
    v[5] = p[2 * s - 2 * e];
    v[6] = p[2 * s + 2 * e];
    v[7] = p[4 * s];
}

int32_t HotPix::WindowZeros(const uint16_t* p, int64_t s, int64_t e)
{
    // The centre is counted too, so a zero centre among non-zero neighbours already gives 1.
    int32_t zeros = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            zeros += p[dy * s + dx * e] == 0;
    return zeros;
}

void CHotPixelNr::HotPixTestRBTwin(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                                   int32_t brightFloor, uint16_t* out)
{
    HotPixTestRBCommon(true, centre, diffThr, hotPixThr, negDiff, brightFloor, out);
}

void CHotPixelNr::HotPixTestRB(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                               int32_t brightFloor, uint16_t* out)
{
    HotPixTestRBCommon(false, centre, diffThr, hotPixThr, negDiff, brightFloor, out);
}

// Runs from cheap tests to costly ones, and any return before the end leaves the pixel as it is,
// except that the detail test may have written a replacement itself. Only a sample that passes no
// keep test reaches the ring estimate at the bottom. twin skips the integer gates and the range
// test and picks other statistics.
void CHotPixelNr::HotPixTestRBCommon(bool twin, const uint16_t* p, int64_t diffThr, int32_t hotPixThr,
                                     int32_t negDiff, int32_t brightFloor, uint16_t* out)
{
    const int64_t s = fSrcLineWidth;
    const int32_t c = p[0];
    uint16_t ring[8];
    InnerRing(p, fSrcLineWidth, ring);
    // ring[3] is the same-colour neighbour to the left. A bright sample skips the difference gates
    // and selects other statistics here and in the detail test.
    const bool bright = c > ring[3] && c > brightFloor;

    // The standard set's gates decide from integer differences alone.
    if (!twin && !bright) {
        if (std::llabs(int64_t(c) - ring[3]) < diffThr)
            return;
        // One similar neighbour is enough to keep the sample. With negDiff -50 and hotPixThr 80, a
        // centre of 500 beside a 450 has d = 50 and stays.
        for (uint16_t v : ring) {
            const int32_t d = c - int32_t(v);
            if (negDiff < d && d < hotPixThr)
                return;
        }
    }
    const int32_t windowZeros = WindowZeros(p, s);

    sRobustStats st;
    if (bright && windowZeros > 0)
        st = RobustStats(ring, 8, 65535.0);
    else if (twin)
        st = TrimmedStats(ring, 8);
    else
        st = PlainStats(ring, 8);
    // M and U may be replaced below when zeros make the ring unreliable; L stays as measured.
    double M = st.mean;
    double S = st.sd;
    int32_t U = int32_t(st.high);
    const int32_t L = int32_t(st.low);

    // The ring lies inside the 5 x 5 window, so a window without zeros has no ring zeros to count.
    // When five or more of the eight neighbours are zero, the spread is capped at fBlackSd.
    if (!(bright && windowZeros == 0)) {
        int ringZeros = 0;
        for (uint16_t v : ring)
            ringZeros += v == 0;
        if (ringZeros >= 5)
            S = std::min(S, fBlackSd);
    }
    if (!twin) {
        const double R = windowZeros == 0 ? fRangeFactClean : fRangeFactZeros;
        // T is 0 when the ring's high is 0 or the product is below 1. No sample could then be
        // below T, so hotPixThr takes over.
        int32_t T = TruncToInt32(R * U);
        if (T == 0)
            T = hotPixThr;
        // With fRatioLow 0.5, L 200 and T 450, samples from 101 to 449 are kept.
        if (TruncToInt32(fRatioLow * L) < c && c < T)
            return;
    }
    // With zeros in the window, the mean is given up if it equals an extreme of the ring, if more
    // than three pixels are zero, or if it does not exceed the spread. The median-based estimate
    // replaces it, and U can only go down, to at most 2 S above that estimate.
    if (windowZeros > 0 && (M == U || M == L || windowZeros > 3 || M <= S)) {
        const uint16_t m = RingEstimate(p, fSrcLineWidth, true);
        M = m;
        U = std::min(U, TruncToInt32(2 * S + m));
    }
    // When M is 0 both bounds are 0 and nothing is kept here.
    if (TruncToInt32(fRatioLow * M) < c && c < TruncToInt32(fRatioHigh * M))
        return;
    // With M 1000, S 40 and both factors 3, samples from 881 to 1119 are kept.
    if (TruncToInt32(M - fSdFactLower * S) < c && c < TruncToInt32(M + fSdFactUpper * S))
        return;
    // True means the pixel is settled, either kept or already replaced, so out must not be written
    // again.
    if (HotPixDetailRBCommon(twin, p, bright, U, out, windowZeros, M, S))
        return;
    const uint16_t m = RingEstimate(p, fSrcLineWidth, true);
    // Darker samples are filled only with fDarkInterpolation; a sample equal to the estimate needs
    // no write.
    if (c > m || (c < m && fDarkInterpolation))
        *out = m;
}

bool CHotPixelNr::HotPixDetailRBTwin(const uint16_t* centre, bool bright, int32_t upper, uint16_t* out,
                                     int32_t windowZeros, double mean, double sd)
{
    return HotPixDetailRBCommon(true, centre, bright, upper, out, windowZeros, mean, sd);
}

bool CHotPixelNr::HotPixDetailRB(const uint16_t* centre, bool bright, int32_t upper, uint16_t* out,
                                 int32_t windowZeros, double mean, double sd)
{
    return HotPixDetailRBCommon(false, centre, bright, upper, out, windowZeros, mean, sd);
}

// Returns true when the pixel is settled and false when the caller should replace it. Above U the
// sample is tested as too bright, first against a margin that depends on zero greens and then
// against a bright or ridge limit. At or below U it is tested as too dark, and the first sign that
// the surroundings are just as dark keeps it.
bool CHotPixelNr::HotPixDetailRBCommon(bool twin, const uint16_t* p, bool bright, int32_t U, uint16_t* out,
                                       int32_t Zw, double M, double S)
{
    const int64_t s = fSrcLineWidth;
    const int32_t c = p[0];

    // D1: the direct greens, left, up, down, right.
    const uint16_t g[4] = {p[-1], p[-s], p[s], p[1]};
    int z4 = 0;
    // The seeds lie outside the 16-bit range, so the first sample always replaces them.
    int32_t gSum = 0, g1 = 65536, g2 = 65536, gMax = -1, gMinNonZero = 65536;
    for (uint16_t v : g) {
        z4 += v == 0;
        gSum += v;
        gMax = std::max<int32_t>(gMax, v);
        // A repeat of the smallest value lands in g2: 10, 10, 30, 40 gives g1 = 10 and g2 = 10.
        if (v < g1) {
            g2 = g1;
            g1 = v;
        } else if (v < g2) {
            g2 = v;
        }
        if (v != 0)
            gMinNonZero = std::min<int32_t>(gMinNonZero, v);
    }
    double gMin, gLev;
    if (!bright) {
        gMin = g1;
        gLev = gSum / 4.0;
    } else if (Zw > 0) {
        // If the zeros lie elsewhere in the window, the second smallest green is used; if some
        // direct greens are zero, the smallest non-zero one.
        gMin = z4 == 0 ? g2 : (z4 < 4 ? gMinNonZero : 0);
        // The twin form also reads the output three pixels to the left, so its result depends on
        // what has been written there. Otherwise the level drops the largest and smallest green,
        // 10, 20, 30, 100 giving 25, or averages the non-zero ones; the z4 < 4 test prevents a
        // division by zero.
        if (twin)
            gLev = HotPix::Median5(g[0], g[1], g[2], g[3], out[-3]);
        else if (z4 == 0)
            gLev = (gSum - gMax - g1) / 2.0;
        else if (z4 < 4)
            gLev = double(gSum) / (4 - z4);
        else
            gLev = 0;
    } else {
        gMin = g1;
        gLev = gSum / 4.0;
    }

    // D2: the knight greens.
    uint16_t knights[8];
    KnightGreens(p, 1, s, knights);
    double kMin, kMean;
    // For a bright centre the choice depends on zeros among the direct greens (z4), whereas the
    // outer ring below goes by zeros in the whole window (Zw).
    if (!bright) {
        const sRobustStats k = PlainStats(knights, 8);
        kMin = k.low;
        kMean = k.mean;
    } else if (z4 > 0) {
        const sRobustStats k = RobustStats(knights, 8);
        kMean = k.mean;
        kMin = k.low;
    } else {
        const sRobustStats k = PositiveStats(knights, 8);
        kMean = k.mean;
        kMin = k.low;
    }

    // D3: the outer ring.
    uint16_t outer[8];
    OuterRing(p, 1, s, outer);
    sRobustStats o;
    if (!bright)
        o = PlainStats(outer, 8);
    else if (Zw > 0)
        o = RobustStats(outer, 8);
    else
        o = PositiveStats(outer, 8);
    const double oMin = o.low, oMean = o.mean, oSD = o.sd;

    if (c > U) {
        if (z4 > 0) {
            // The margin shrinks as more direct greens are zero, from 4 S for one to 1 S for four.
            // With M 200, U 260, S 20 and two zeros, k is 60 and the sample must exceed 320 to be
            // replaced at once.
            const double k = (5 - z4) * S;
            if (c > TruncToInt32(M + k) && c > TruncToInt32(U + k)) {
                // This replacement also fills zero greens next to the pixel, which the caller's
                // plain write does not.
                HotPixReplaceRB(p, out, Zw > 2);
                return true;
            }
        }
        double limit;
        if (twin) {
            const double extra = Zw > 2 ? 1.0 : 0.0;
            limit = fNoCrossColorEstimation ? BrightLimitRBNoCross(p, extra, S) : BrightLimitRB(p, extra, S);
        } else {
            limit = fNoCrossColorEstimation ? RidgeLimitRBNoCross(p) : RidgeLimitRB(p);
        }
        // A sample equal to the limit is not kept.
        return limit > c;
    }
    // From here on c is at most U. If the outer ring has a non-zero low and itself reaches down
    // near c, the dark level belongs to the scene.
    if (twin) {
        if (oMin > 0 && c > TruncToInt32(oMean - fOuterSdFact * oSD))
            return true;
    } else {
        if (oMin > 0 && c > TruncToInt32(oMin * fOuterMinFact))
            return true;
    }
    // Scales c to green with gLev / M, the 0.001 avoiding a division by zero: M 100, gLev 200 and
    // c 60 give about 120. The sample is kept if that exceeds the smallest direct green while the
    // direct greens are darker than the knight greens around them, so that green dips here as
    // well, and the outer ring's scaled mean is above M.
    if (z4 == 0 && (gLev / (0.001 + M)) * c > gMin && gMin < kMin && kMean > gLev &&
        TruncToInt32(oMean * fOuterMeanFact) > M)
        return true;
    return c > DarkLimitRB(p, Zw > 2);
}

void CHotPixelNr::HotPixReplaceRB(const uint16_t* p, uint16_t* out, bool useMedian)
{
    const int64_t s = fSrcLineWidth;
    const int64_t o = fOutStride;
    *out = RingEstimate(p, fSrcLineWidth, useMedian);
    // Both tables must list the neighbours in the same order, since work and output images have
    // different row strides.
    const int64_t workOffsets[4] = {-1, 1, s, -s};
    const int64_t outOffsets[4] = {-1, 1, o, -o};
    for (int i = 0; i < 4; ++i) {
        // The output is checked too, so that a green filled earlier is not overwritten.
        if (p[workOffsets[i]] == 0 && out[outOffsets[i]] == 0)
            out[outOffsets[i]] = GreenFillValue(p + workOffsets[i], fSrcLineWidth);
    }
}

// Averages green over same colour around the ring, as the factor that brings a red or blue level
// to green. Ratios between 0.1 and 10 are preferred, then the mean of all, then 1. The result is
// above 0 in each case, which lets the limits divide by it.
double CHotPixelNr::GreenRatioRing(const uint16_t* p) const
{
    const int64_t s = fSrcLineWidth;
    uint16_t ring[8];
    InnerRing(p, fSrcLineWidth, ring);
    // The two knight greens next to each ring pixel on the centre side.
    const int64_t pairs[8][2] = {{-2 * s - 1, -s - 2}, {-2 * s - 1, -2 * s + 1}, {-2 * s + 1, -s + 2},
                                 {-s - 2, s - 2},      {-s + 2, s + 2},          {s - 2, 2 * s - 1},
                                 {2 * s - 1, 2 * s + 1}, {2 * s + 1, s + 2}};
    double inBand = 0, all = 0;
    int nInBand = 0, nAll = 0;
    for (int k = 0; k < 8; ++k) {
        if (ring[k] <= 1)
            continue;
        // Greens 300 and 0 beside a ring pixel of 150 give 2, the missing green being ignored. Two
        // missing greens give 0, which falls outside the band but still counts in all.
        const double r = PairMean(p[pairs[k][0]], p[pairs[k][1]]) / ring[k];
        all += r;
        ++nAll;
        if (r > 0.1 && r < 10) {
            inBand += r;
            ++nInBand;
        }
    }
    if (nInBand > 0)
        return inBand / nInBand;
    if (nAll > 0 && all / nAll > 0)
        return all / nAll;
    return 1.0;
}

double CHotPixelNr::GreenRatioDiagonal(const uint16_t* p) const
{
    const int64_t s = fSrcLineWidth;
    const int64_t diag[4] = {-s - 1, -s + 1, s - 1, s + 1};
    // The two direct greens that touch each diagonal pixel, in the order of diag.
    const int64_t pairs[4][2] = {{-1, -s}, {-s, 1}, {-1, s}, {1, s}};
    double sum = 0;
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        const uint16_t d = p[diag[k]];
        if (d <= 1)
            continue;
        double r = PairMean(p[pairs[k][0]], p[pairs[k][1]]) / d;
        // Extreme ratios are clamped here rather than dropped, so a pair of zero greens
        // contributes 0.1.
        r = r <= 0.1 ? 0.1 : (r > 10 ? 10 : r);
        sum += r;
        ++n;
    }
    return n > 0 ? sum / n : 1.0;
}

namespace {

// The three lists of the bright and ridge limits in green units: A the inner ring times rG,
// K the knight greens, N the 3 x 3 neighbourhood (diagonals times rX; the direct greens, or
// with noCross averages of the scaled diagonals).
void LimitLists(const uint16_t* p, int64_t s, double rG, double rX, bool noCross, double A[8], double K[8],
                double N[8])
{
    uint16_t ring[8], knights[8];
    HotPix::InnerRing(p, int32_t(s), ring);
    KnightGreens(p, 1, s, knights);
    // The knight greens are already in green units and need no factor.
    for (int k = 0; k < 8; ++k) {
        A[k] = ring[k] * rG;
        K[k] = knights[k];
    }
    const double ul = p[-s - 1] * rX, ur = p[-s + 1] * rX, dl = p[s - 1] * rX, dr = p[s + 1] * rX;
    double t, l, r, b;
    // Without cross-colour estimation each direct position takes the mean of its two adjacent
    // scaled diagonals. The direct greens then affect N only through rX.
    if (noCross) {
        t = (ul + ur) / 2;
        l = (ul + dl) / 2;
        r = (ur + dr) / 2;
        b = (dl + dr) / 2;
    } else {
        t = p[-s];
        l = p[-1];
        r = p[1];
        b = p[s];
    }
    // Entry k must lie opposite entry 7 - k and in the same direction as ring[k], because
    // RidgeLines pairs N with A by index.
    const double n[8] = {ul, t, ur, l, r, dl, b, dr};
    std::copy(n, n + 8, N);
}

}  // namespace

double CHotPixelNr::BrightLimitRB(const uint16_t* centre, double extra, double sd) const
{
    return BrightLimitRBForm(centre, extra, sd, false);
}

double CHotPixelNr::BrightLimitRBNoCross(const uint16_t* centre, double extra, double sd) const
{
    return BrightLimitRBForm(centre, extra, sd, true);
}

// Works in green units and divides by rG at the end, so the limit can be compared directly with
// the raw sample.
double CHotPixelNr::BrightLimitRBForm(const uint16_t* p, double extra, double sdIn, bool noCross) const
{
    const int64_t s = fSrcLineWidth;
    const double rG = GreenRatioRing(p);
    const double rX = GreenRatioDiagonal(p);
    double A[8], K[8], N[8];
    LimitLists(p, s, rG, rX, noCross, A, K, N);
    const sLimitStats st = LimitStats(A, K, N);
    const double maxMean = st.MaxMean();
    const double d = st.near.mean - st.wide.mean;
    // Both branches give a non-negative term: d = -30 adds 60.
    const double dTerm = d > 0 ? fAbsMeanDiffFact * d : -2.0 * d;
    const double upper =
        std::max(fRatioHigh * maxMean, maxMean + std::max({(st.full.high - st.full.low) * fDiffMinMaxFact,
                                                          fAbsMeanDiffFact * st.MaxSd(), dTerm}));
    const double top = st.full.high + st.full.sd;

    auto a = [&](int64_t offset) { return p[offset] * rG; };
    auto g = [&](int64_t offset) { return double(p[offset]); };
    // 0.6 times a pair's sum is 1.2 times its mean, so neighbours of 500 and 500 give 600. The
    // largest over the row and column pairs lets a thin bright line through the centre raise the
    // limit.
    double rg = 0.6 * (a(-2) + a(2));
    // The pairs four pixels out are read only where they lie inside the image.
    if (fCurX >= 4)
        rg = std::max(rg, 0.6 * (a(-4) + a(-2)));
    if (fCurX < fSrcLineWidth - 4)
        rg = std::max(rg, 0.6 * (a(4) + a(2)));
    rg = std::max({rg, 0.6 * (g(-1) + g(1)), 0.6 * (a(-2) + g(-1)), 0.6 * (a(2) + g(1))});
    rg = std::max(rg, 0.6 * (a(-2 * s) + a(2 * s)));
    if (fCurY >= 4)
        rg = std::max(rg, 0.6 * (a(-4 * s) + a(-2 * s)));
    if (fCurY < fSrcHeight - 4)
        rg = std::max(rg, 0.6 * (a(4 * s) + a(2 * s)));
    rg = std::max({rg, 0.6 * (g(-s) + g(s)), 0.6 * (a(-2 * s) + g(-s)), 0.6 * (a(2 * s) + g(s))});

    if (!fCapThresholds)
        return std::max({rg, top, upper}) / rG;
    // With the cap on, the pair level and the spread only bound the statistical limit from above;
    // unlike the uncapped form, they cannot raise it.
    const double e = std::max(rg, fCapSdFact * sdIn + extra) * rG;
    return std::min(e, std::max(top, upper)) / rG;
}

double CHotPixelNr::RidgeLimitRB(const uint16_t* centre) const
{
    return RidgeLimitRBForm(centre, false);
}

double CHotPixelNr::RidgeLimitRBNoCross(const uint16_t* centre) const
{
    return RidgeLimitRBForm(centre, true);
}

double CHotPixelNr::RidgeLimitRBForm(const uint16_t* p, bool noCross) const
{
    const double rG = GreenRatioRing(p);
    const double rX = GreenRatioDiagonal(p);
    double A[8], K[8], N[8];
    LimitLists(p, fSrcLineWidth, rG, rX, noCross, A, K, N);
    const sLimitStats st = LimitStats(A, K, N);
    const double base = st.MaxMean() + fAbsMeanDiffFact * st.MaxSd();

    // N is the near list and A the far one, both already in green units.
    const sRidgeLines lines = RidgeLines(N, A, fMaxRidgeContrib);
    const double m = std::max(lines.maxFar, lines.maxNear);
    // A near 400 over a far 300 leaves a gap of 100; if 400 is also the maximum, W becomes 600.
    const double W = lines.gap > 0 ? m + 2 * lines.gap : m;
    const double V = lines.lineTerm;
    return std::max({W, V, base}) / rG;
}

// The twin choice comes from fDetectTwinClusters, not from the twin argument of the calling
// kernel.
double CHotPixelNr::DarkLimitRB(const uint16_t* p, bool useMedian) const
{
    return HotPix::DarkLimitRB(p, 1, fSrcLineWidth, useMedian,
                               {fDetectTwinClusters, fSdFactAll, fRatioLow, fDiffMinMaxFact});
}

// Mirrors the bright limits downwards: it scales the lists to green, takes the lower of a
// statistical and a second limit, and scales back. Unlike them it has no variant without the
// direct greens.
double HotPix::DarkLimitRB(const uint16_t* p, int64_t e, int64_t s, bool useMedian, const sDarkRBParams& k)
{
    const double e0 = RingEstimate(p, s, useMedian, e);
    uint16_t greens[12];
    TwelveGreens(p, e, s, greens);
    const double g12 = SeededTrimmedMean(greens, 12);
    const uint16_t diag[4] = {p[-s - e], p[-s + e], p[s - e], p[s + e]};
    const double dm = SeededTrimmedMean(diag, 4);
    // v scales the same colour to green and w the diagonals. A zero estimate gives a very large
    // factor instead of a division by zero.
    const double v = g12 / (e0 == 0 ? kTinyLevel : e0);
    const double w = g12 / (dm < 1 ? kTinyLevel : dm);

    uint16_t ring[8], knights[8];
    InnerRing(p, s, ring, e);
    KnightGreens(p, e, s, knights);
    double A[8], K[8];
    for (int i = 0; i < 8; ++i) {
        A[i] = ring[i] * v;
        K[i] = knights[i];
    }
    const double N[8] = {diag[0] * w, double(p[-s]), diag[1] * w, double(p[-e]),
                         double(p[e]), diag[2] * w,  double(p[s]), diag[3] * w};
    const sLimitStats st = LimitStats(A, K, N);
    const double minMean = st.MinMean();
    const double sdTerm = k.sdFactAll * st.MaxSd();
    double limA, limB;
    if (k.twin) {
        const double d = st.near.mean - st.wide.mean;
        // A difference in either direction lowers the limit, a darker near list more strongly: d =
        // 20 subtracts up to 40, d = -20 up to 60.
        const double dTerm = d >= 0 ? 2.0 * d : -3.0 * d;
        limA = std::min(k.ratioLow * minMean,
                        minMean - std::max({(st.full.high - st.full.low) * k.diffMinMaxFact, sdTerm, dTerm}));
        limB = st.full.low - st.full.sd;
    } else {
        limA = minMean - sdTerm;
        limB = 65536;
        for (int i = 0; i < 8; ++i) {
            // A zero near value would pull the extrapolated minimum down, so that line is left
            // out.
            if (N[i] == 0)
                continue;
            const double nearV = N[i], farV = A[i];
            // Extrapolates the line to the centre: near 80 and far 100 give 60. The lowest line
            // sets limB, so a dark line through the centre is kept.
            const double x = (i % 2 == 0) ? nearV - (farV - nearV) * kHalfSqrt2 * kSqrt2 : nearV - (farV - nearV);
            limB = std::min(limB, x);
        }
    }
    return std::min(limA, limB) / v;
}

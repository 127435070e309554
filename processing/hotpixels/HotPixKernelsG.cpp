// The kernels of the green sites and the zero-pixel kernel of every site. At a green site
// the centre and the diagonals are green, H is the colour of the horizontal neighbours (also
// at (+-2,+-1)) and V that of the vertical ones (also at (+-1,+-2)). The two green phases
// differ only in the default level ratios of green to H and V.
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"
#include "processing/hotpixels/HotPixelNr.h"

#include <algorithm>
#include <cmath>

using namespace HotPix;

namespace {

// This factor and kSqrt2 are multiplied together in LineExtrapolation, where their product is 1 up
// to rounding.
constexpr double kHalfSqrt2 = 0.7071067811865475;
constexpr double kSqrt2 = 1.4142135623730951;
// Replaces a mean below 1 in LocalRatios, so that the division stays finite when the six sites are
// all zero. The ratio then becomes g12 * 65535.
constexpr double kTinyLevel = 1.0 / 65535.0;

// R12: the inner ring followed by the four diagonal greens.
void WideRing(const uint16_t* p, int64_t s, uint16_t v[12])
{
    // InnerRing supplies v[0] to v[7]; the diagonals must stay behind them, because LoadRing uses
    // either the first 8 or all 12 values.
    InnerRing(p, int32_t(s), v);
    v[8] = p[-s - 1];
    v[9] = p[-s + 1];
    v[10] = p[s - 1];
    v[11] = p[s + 1];
}

}  // namespace

// I8, the nearest greens: (-2,0) (-1,-1) (-1,1) (0,-2) (0,2) (1,-1) (1,1) (2,0).
void HotPix::GreenRing(const uint16_t* p, int64_t e, int64_t s, uint16_t v[8])
{
    // e is the step to the next column and s the step to the next row. The member kernels pass e =
    // 1 and the line width.
    v[0] = p[-2 * s];
    v[1] = p[-s - e];
    v[2] = p[-s + e];
    v[3] = p[-2 * e];
    v[4] = p[2 * e];
    v[5] = p[s - e];
    v[6] = p[s + e];
    v[7] = p[2 * s];
}

// The median of the centre and its eight nearest greens. HotPixTestGCommon writes it as the
// replacement value and also falls back on it when the ring mean is unreliable.
uint16_t HotPix::MedianM9(const uint16_t* p, int64_t e, int64_t s)
{
    uint16_t i8[8];
    GreenRing(p, e, s, i8);
    return Median9(i8[0], i8[1], i8[2], i8[3], i8[4], i8[5], i8[6], i8[7], p[0]);
}

// D16: the outer green ring O8 followed by I8.
void HotPix::DetailSet(const uint16_t* p, int64_t e, int64_t s, uint16_t v[16])
{
    // These are the offsets of GreenRing doubled, so the set reaches four rows and four columns
    // away and all of these must be readable.
    const uint16_t o8[8] = {p[-4 * s],         p[-2 * s - 2 * e], p[-2 * s + 2 * e], p[-4 * e],
                            p[4 * e],          p[2 * s - 2 * e],  p[2 * s + 2 * e],  p[4 * s]};
    std::copy(o8, o8 + 8, v);
    GreenRing(p, e, s, v + 8);
}

namespace {

// The local level ratios of green to H and to V.
void LocalRatios(const uint16_t* p, int64_t e, int64_t s, double& rH, double& rV)
{
    // GreenFillValue takes the row step before the column step, the reverse of the order used by
    // the functions here. Swapping the two would exchange the directions.
    const double g12 = GreenFillValue(p, s, e);
    // Each colour is sampled at the six sites nearest the centre: H in columns -1 and +1 of rows
    // -2, 0 and 2, V in the transposed pattern. Trimmed means keep a single outlier among the six
    // from dominating the ratio.
    const uint16_t hRow[6] = {p[-2 * s - e], p[-2 * s + e], p[-e], p[e], p[2 * s - e], p[2 * s + e]};
    const uint16_t vCol[6] = {p[-s - 2 * e], p[-s], p[-s + 2 * e], p[s - 2 * e], p[s], p[s + 2 * e]};
    double meanH = SeededTrimmedMean(hRow, 6);
    double meanV = SeededTrimmedMean(vCol, 6);
    if (meanH < 1)
        meanH = kTinyLevel;
    if (meanV < 1)
        meanV = kTinyLevel;
    rH = g12 / meanH;
    rV = g12 / meanV;
}

// Phase 1 pairs H with 2.0 and V with 1.2; every other phase value gets the swapped pair.
void PhaseRatios(int32_t phase, double& dH, double& dV)
{
    dH = phase == 1 ? 2.0 : 1.2;
    dV = phase == 1 ? 1.2 : 2.0;
}

// Fills b24 in three blocks of eight: the inner ring unscaled, then the H and V sites two steps
// away scaled to green, then the 3 x 3 neighbours. The order matters, since the limits take
// statistics over the first 16 entries to leave the direct neighbours out, and over all 24 to
// include them.
sGreenLists BuildGreenLists(const uint16_t* p, int64_t e, int64_t s, double kH, double kV, bool noCross)
{
    sGreenLists l;
    uint16_t r8[8];
    InnerRing(p, s, r8, e);
    for (int k = 0; k < 8; ++k)
        l.b24[k] = r8[k];
    const double c8[8] = {p[-2 * s - e] * kH,    p[-2 * s + e] * kH, p[-s - 2 * e] * kV, p[-s + 2 * e] * kV,
                          p[s - 2 * e] * kV,     p[s + 2 * e] * kV,  p[2 * s - e] * kH,  p[2 * s + e] * kH};
    std::copy(c8, c8 + 8, l.b24 + 8);
    const double ul = p[-s - e], ur = p[-s + e], dl = p[s - e], dr = p[s + e];
    // Without cross-colour estimation, each orthogonal neighbour is replaced by the mean of the
    // two diagonal greens beside it, so 100 and 120 above give 110 for the upper site. Only this
    // block changes; entries 8 to 15 are still scaled with kH and kV.
    if (noCross) {
        const double n8[8] = {ul, (ul + ur) / 2, ur, (ul + dl) / 2, (ur + dr) / 2, dl, (dl + dr) / 2, dr};
        std::copy(n8, n8 + 8, l.b24 + 16);
    } else {
        const double n8[8] = {ul, p[-s] * kV, ur, p[-e] * kH, p[e] * kH, dl, p[s] * kV, dr};
        std::copy(n8, n8 + 8, l.b24 + 16);
    }
    return l;
}

}  // namespace

// The lists with H and V scaled to green by the blend of the phase's default ratios and the
// local ones: the defaults weigh with the coefficient of variation cv.
HotPix::sGreenLists HotPix::BlendedGreenLists(const uint16_t* p, int64_t e, int64_t s, double cv, int32_t phase,
                                              bool noCross)
{
    double rH, rV, dH, dV;
    LocalRatios(p, e, s, rH, rV);
    PhaseRatios(phase, dH, dV);
    // A noisy surrounding (cv near 1) trusts the defaults, an even one the measured ratio. For
    // phase 1, cv = 0.25 and rH = 1.6, kH is 0.25 * 2.0 + 0.75 * 1.6 = 1.7. cv must lie in 0..1,
    // which HotPixDetailGCommon ensures by clamping it.
    const double kH = cv * dH + (1 - cv) * rH;
    const double kV = cv * dV + (1 - cv) * rV;
    return BuildGreenLists(p, e, s, kH, kV, noCross);
}

namespace {

// The extrapolation of line k (0-based) from its inner value v and outer value x.
double LineExtrapolation(int k, double v, double x)
{
    // Both branches continue the line from x through v to the centre, which is 2v - x apart from
    // rounding: v = 100 and x = 90 give 110.
    return (k % 2 == 0) ? v - (x - v) * kHalfSqrt2 * kSqrt2 : v - (x - v);
}

}  // namespace

// The ridge terms of the green limits: a thin bright line through the centre (same-colour
// row or column pairs, or the H and V neighbours) keeps the limit above the centre.
double CHotPixelNr::GreenRidgeTerm(const uint16_t* p) const
{
    const int64_t s = fSrcLineWidth;
    // The factor 0.6 on a sum is 1.2 times the pair's mean, so two neighbours of 1000 put the
    // limit at 1200. The pair at +-2 is read unconditionally, while the tests on fCurX and fCurY
    // guard the reads four pixels away at the image border.
    double rowPair = 0.6 * (p[-2] + p[2]);
    if (fCurX >= 4)
        rowPair = std::max(rowPair, 0.6 * (p[-2] + p[-4]));
    if (fCurX < fSrcLineWidth - 4)
        rowPair = std::max(rowPair, 0.6 * (p[2] + p[4]));
    double colPair = 0.6 * (p[-2 * s] + p[2 * s]);
    if (fCurY >= 4)
        colPair = std::max(colPair, 0.6 * (p[-2 * s] + p[-4 * s]));
    if (fCurY < fSrcHeight - 4)
        colPair = std::max(colPair, 0.6 * (p[2 * s] + p[4 * s]));
    // The H and V neighbours enter unscaled and with a smaller factor, 0.8 times their mean, since
    // they are of another colour.
    const double crossH = std::max(0.4 * (p[-1] + p[1]), rowPair);
    const double crossV = std::max(0.4 * (p[-s] + p[s]), colPair);
    return std::max(crossH, crossV);
}

double CHotPixelNr::BrightLimitG(const uint16_t* centre, double cv, double mean, double sd, int32_t phase) const
{
    return BrightLimitGForm(centre, cv, mean, sd, phase, false);
}

double CHotPixelNr::BrightLimitGNoCross(const uint16_t* centre, double cv, double mean, double sd,
                                        int32_t phase) const
{
    return BrightLimitGForm(centre, cv, mean, sd, phase, true);
}

double CHotPixelNr::BrightLimitGForm(const uint16_t* p, double cv, double meanD, double sdD, int32_t phase,
                                     bool noCross) const
{
    // The limit compares three sets: the eight direct neighbours, the sixteen values around them,
    // and all 24 together.
    const sGreenLists l = BlendedGreenLists(p, 1, fSrcLineWidth, cv, phase, noCross);
    const sRobustStats s8 = RobustStats(l.N8(), 8);
    const sRobustStats s16 = RobustStats(l.b24, 16);
    const sRobustStats s24 = RobustStats(l.b24, 24);
    double top = s24.high + s24.sd;
    // Either sign of the mean difference raises the limit. If the near mean is 100 and the outer
    // one 130, f is -2 and the term is -2 * -30 = 60.
    const double f = s8.mean > s16.mean ? fAbsMeanDiffFact : -2.0;
    double level = std::max({s8.mean, s16.mean, s24.mean}) +
                   std::max(fAbsMeanDiffFact * std::max({s8.sd, s16.sd, s24.sd}), f * (s8.mean - s16.mean));
    // The cap comes from the mean and SD of the D16 set passed in by the caller. It bounds the
    // statistical terms but not the ridge term, so a thin bright line can still lift the limit
    // above it.
    if (fCapThresholds) {
        const double cap = sdD * fCapSdFact + meanD;
        top = std::min(top, cap);
        level = std::min(level, cap);
    }
    return std::max({GreenRidgeTerm(p), top, level});
}

double CHotPixelNr::RidgeLimitG(const uint16_t* centre, double cv, int32_t phase) const
{
    return RidgeLimitGForm(centre, cv, phase, false);
}

double CHotPixelNr::RidgeLimitGNoCross(const uint16_t* centre, double cv, int32_t phase) const
{
    return RidgeLimitGForm(centre, cv, phase, true);
}

double CHotPixelNr::RidgeLimitGForm(const uint16_t* p, double cv, int32_t phase, bool noCross) const
{
    // The counterpart of BrightLimitGForm for the standard set: it takes plain statistics instead
    // of robust ones, adds the terms of RidgeLines over the near and inner rings, and has no cap.
    // Each term can only raise the limit, as the largest one is returned.
    const sGreenLists l = BlendedGreenLists(p, 1, fSrcLineWidth, cv, phase, noCross);
    const sRobustStats s8 = PlainStats(l.N8(), 8);
    const sRobustStats s16 = PlainStats(l.b24, 16);
    const sRobustStats s24 = PlainStats(l.b24, 24);
    const double* n8 = l.N8();
    const double* r8 = l.R8();
    const sRidgeLines lines = RidgeLines(n8, r8, fMaxRidgeContrib);
    const double X0 = lines.gap;
    const double lineTerm = lines.lineTerm;
    const double maxIn = lines.maxNear, maxOut = lines.maxFar;
    const double peak = std::max(maxIn, maxOut) + 2 * X0;
    const double level = std::max({s8.mean, s16.mean, s24.mean}) +
                         std::max(s8.mean - s16.mean + 2.1 * X0, fAbsMeanDiffFact * std::max({s8.sd, s16.sd, s24.sd}));
    return std::max({GreenRidgeTerm(p), s24.sd + s24.high, peak, lineTerm, level});
}

double CHotPixelNr::DarkLimitG(const uint16_t* p) const
{
    return HotPix::DarkLimitG(p, 1, fSrcLineWidth, fDetectTwinClusters, fSdFactAll);
}

double HotPix::DarkLimitG(const uint16_t* p, int64_t e, int64_t s, bool twin, double sdFactAll)
{
    // Unlike the bright limits, this one uses the local ratios alone, without the phase defaults,
    // and always includes the cross colours. Callers keep a pixel that lies above the result.
    double rH, rV;
    LocalRatios(p, e, s, rH, rV);
    const sGreenLists l = BuildGreenLists(p, e, s, rH, rV, false);
    const sRobustStats s8 = RobustStats(l.N8(), 8);
    const sRobustStats s16 = RobustStats(l.b24, 16);
    const sRobustStats s24 = RobustStats(l.b24, 24);
    const double low = std::min({s8.mean, s16.mean, s24.mean});
    if (twin) {
        // The margin below the lowest mean is twice a positive difference and three times a
        // negative one. Near mean 90, outer mean 100 and a combined mean between them give 90 - 30
        // = 60. The opposite pairs then hold the limit to at most 0.8 times their mean.
        const double d = s8.mean - s16.mean;
        const double a = d >= 0 ? 2 * d : -3 * d;
        return std::min({low - a, 0.4 * (p[-2 * e] + p[2 * e]), 0.4 * (p[-2 * s] + p[2 * s])});
    }
    double B = std::min(65536.0, low - sdFactAll * std::max({s8.sd, s16.sd, s24.sd}));
    for (int k = 0; k < 8; ++k) {
        // A zero inner value is skipped: its extrapolation would be about -x and would pull the
        // limit below zero.
        if (l.N8()[k] != 0)
            B = std::min(B, LineExtrapolation(k, l.N8()[k], l.R8()[k]));
    }
    return B;
}

void CHotPixelNr::HotPixReplaceG(const uint16_t* p, uint16_t* out, bool useMedian)
{
    HotPix::HotPixReplaceG(p, 1, fSrcLineWidth, out, fOutStride, useMedian);
}

void HotPix::HotPixReplaceG(const uint16_t* p, int64_t e, int64_t s, uint16_t* out, int64_t o, bool useMedian)
{
    *out = GreenFillValue(p, s, e);
    // The two tables are parallel: entry i names the same neighbour in both images, whose row
    // strides s and o may differ.
    const int64_t workOffsets[4] = {-e, e, s, -s};
    const int64_t outOffsets[4] = {-e, e, o, -o};
    for (int i = 0; i < 4; ++i) {
        // A neighbour is filled only if it is zero in the work image and still zero in the output,
        // so a value written there earlier is not overwritten. The output must therefore be
        // writable one pixel around the centre.
        if (p[workOffsets[i]] == 0 && out[outOffsets[i]] == 0)
            out[outOffsets[i]] = RingEstimate(p + workOffsets[i], s, useMedian, e);
    }
}

bool CHotPixelNr::HotPixDetailGTwin(const uint16_t* centre, bool bright, uint16_t* out, int32_t windowZeros,
                                    int32_t phase)
{
    return HotPixDetailGCommon(true, centre, bright, out, windowZeros, phase);
}

bool CHotPixelNr::HotPixDetailG(const uint16_t* centre, bool bright, uint16_t* out, int32_t windowZeros,
                                int32_t phase)
{
    return HotPixDetailGCommon(false, centre, bright, out, windowZeros, phase);
}

// True tells the caller to write nothing more, either because the pixel is kept or because
// HotPixReplaceG has already written it. False leaves the replacement to the caller.
bool CHotPixelNr::HotPixDetailGCommon(bool twin, const uint16_t* p, bool b, uint16_t* out, int32_t w, int32_t phase)
{
    const int64_t s = fSrcLineWidth;
    const int32_t C = p[0];
    // Counts the axes, not the pixels, that have a zero neighbour, so the result is 0 to 2.
    const int nz = int(p[-1] == 0 || p[1] == 0) + int(p[-s] == 0 || p[s] == 0);

    uint16_t i8[8];
    GreenRing(p, 1, s, i8);
    double t, u, m;
    if (!b) {
        const sRobustStats st = PlainStats(i8, 8);
        t = st.mean, u = st.sd, m = st.high;
    } else if (w == 0) {
        const sRobustStats st = PositiveStats(i8, 8);
        t = st.mean, u = st.sd, m = st.high;
    } else {
        const sRobustStats st = RobustStats(i8, 8);
        u = st.sd, m = st.high;
        t = twin ? double(MedianM9(p, 1, s)) : st.mean;
    }
    // A centre no higher than the upper ring statistic cannot be a bright outlier, so only the
    // dark limit decides.
    if (m >= C)
        return C > DarkLimitG(p);
    if (nz > 0 && C > TruncToInt32(t)) {
        // The more zeros in the window, the smaller the margin: with w = 3, t = 1000 and u = 50
        // the first bound is 1000 + 2 * 50 = 1100. A pixel above the second bound as well is
        // replaced together with its zero neighbours; one between the two is left to the caller's
        // median.
        const double k = 5 - w;
        if (C > TruncToInt32(t + k * u)) {
            if (C > TruncToInt32(m + k * u)) {
                HotPixReplaceG(p, out, w > 2);
                return true;
            }
            return false;
        }
    }
    uint16_t d16[16];
    DetailSet(p, 1, s, d16);
    bool i8Zero = false;
    for (uint16_t v : i8)
        i8Zero = i8Zero || v == 0;
    sRobustStats sd;
    if (!b)
        sd = PlainStats(d16, 16);
    else if (!i8Zero)
        sd = PositiveStats(d16, 16);
    else
        sd = RobustStats(d16, 16);
    // A mean of zero gives cv = 0 instead of a division by zero, and the upper clamp keeps the
    // blend weight 1 - cv from going negative.
    double cv = sd.mean > 0 ? sd.sd / sd.mean : 0.0;
    cv = std::min(cv, 1.0);
    double T;
    if (twin)
        T = fNoCrossColorEstimation ? BrightLimitGNoCross(p, cv, sd.mean, sd.sd, phase)
                                    : BrightLimitG(p, cv, sd.mean, sd.sd, phase);
    else
        T = fNoCrossColorEstimation ? RidgeLimitGNoCross(p, cv, phase) : RidgeLimitG(p, cv, phase);
    return T > C;
}

void CHotPixelNr::HotPixTestGTwin(const uint16_t* centre, int64_t, int32_t, int32_t, int32_t brightFloor,
                                  uint16_t* out, int32_t phase)
{
    // The zeros stand for diffThr, hotPixThr and negDiff, which HotPixTestGCommon reads only for
    // the standard set.
    HotPixTestGCommon(true, false, centre, 0, 0, 0, brightFloor, out, phase);
}

void CHotPixelNr::HotPixTestGTwinWide(const uint16_t* centre, int64_t, int32_t, int32_t, int32_t brightFloor,
                                      uint16_t* out, int32_t phase)
{
    HotPixTestGCommon(true, true, centre, 0, 0, 0, brightFloor, out, phase);
}

void CHotPixelNr::HotPixTestG(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                              int32_t brightFloor, uint16_t* out, int32_t phase)
{
    HotPixTestGCommon(false, false, centre, diffThr, hotPixThr, negDiff, brightFloor, out, phase);
}

void CHotPixelNr::HotPixTestGWide(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                                  int32_t brightFloor, uint16_t* out, int32_t phase)
{
    HotPixTestGCommon(false, true, centre, diffThr, hotPixThr, negDiff, brightFloor, out, phase);
}

namespace {

// The ring statistics of a green entry kernel and the bounds that follow from them.
struct sGreenRing {
    // Only the first n entries are set; with n = 8 the last four must not be read.
    uint16_t v[12];
    int n = 8;
    int zeros = 0;
};

sGreenRing LoadRing(const uint16_t* p, int64_t s, bool wide)
{
    sGreenRing r;
    if (wide) {
        WideRing(p, s, r.v);
        r.n = 12;
    } else {
        InnerRing(p, int32_t(s), r.v);
    }
    for (int i = 0; i < r.n; ++i)
        r.zeros += r.v[i] == 0;
    return r;
}

}  // namespace

// Both sets in one body: the twin-cluster set has no gates and no range test, and takes
// trimmed ring statistics where the standard set takes plain ones.
void CHotPixelNr::HotPixTestGCommon(bool twin, bool wide, const uint16_t* p, int64_t diffThr, int32_t hotPixThr,
                                    int32_t negDiff, int32_t brightFloor, uint16_t* out, int32_t phase)
{
    // The tests run from cheap to costly, and each early return before the detail test leaves *out
    // as it was.
    const int64_t s = fSrcLineWidth;
    const int32_t C = p[0];
    const bool b = C > p[-2] && C > brightFloor;
    const sGreenRing ring = LoadRing(p, s, wide);
    if (!twin && !b) {
        // A pixel that is not bright goes on only if it differs enough from its left same-colour
        // neighbour and no ring value differs from it by an amount strictly between negDiff and
        // hotPixThr. One similar ring value is enough to stop.
        if (std::llabs(int64_t(C) - p[-2]) < diffThr)
            return;
        for (int i = 0; i < ring.n; ++i) {
            const int32_t d = C - int32_t(ring.v[i]);
            if (negDiff < d && d < hotPixThr)
                return;
        }
    }
    const int32_t w = WindowZeros(p, s);
    sRobustStats st;
    if (b && w > 0)
        st = RobustStats(ring.v, ring.n, 65535.0);
    else
        st = twin ? TrimmedStats(ring.v, ring.n) : PlainStats(ring.v, ring.n);
    double mean = st.mean, sd = st.sd;
    const double U = st.high, L = st.low;
    // When most of the ring is zero (9 of 12 or 5 of 8), the few remaining values would inflate
    // the SD and widen the acceptance band, so it is limited to fBlackSd.
    if (!(b && w == 0) && ring.zeros >= (wide ? 9 : 5))
        sd = std::min(sd, fBlackSd);
    if (!twin) {
        int32_t T = TruncToInt32((w == 0 ? fRangeFactClean : fRangeFactZeros) * U);
        // A zero upper statistic would make the range empty, so hotPixThr takes its place.
        if (T == 0)
            T = hotPixThr;
        if (TruncToInt32(fRatioLow * L) < C && C < T)
            return;
    }
    // With zeros in the window, the mean is replaced by the median when it coincides with an
    // extreme, when there are more than three zeros, or when it does not exceed the SD. Both bands
    // below are then centred on the median.
    if (w > 0 && (mean == U || mean == L || w > 3 || mean <= sd))
        mean = MedianM9(p, 1, s);
    if (TruncToInt32(mean * fRatioLow) < C && C < TruncToInt32(mean * fRatioHigh))
        return;
    if (TruncToInt32(mean - fSdFactLower * sd) < C && C < TruncToInt32(mean + fSdFactUpper * sd))
        return;
    if (twin ? HotPixDetailGTwin(p, b, out, w, phase) : HotPixDetailG(p, b, out, w, phase))
        return;
    const uint16_t M = MedianM9(p, 1, s);
    // Lowering a pixel is always allowed, raising it only with fDarkInterpolation; an equal median
    // writes nothing.
    if (M < C || (M > C && fDarkInterpolation))
        *out = M;
}

void CHotPixelNr::HotPixZeroPixel(const uint16_t* p, int32_t x, int32_t y, int32_t zeroFillThr, uint16_t* out)
{
    const int64_t s = fSrcLineWidth;
    if (p[-2] != 0 && p[2] != 0 && p[-2] < zeroFillThr && p[2] < zeroFillThr)
        return;
    // At least one of the eight direct neighbours must be nonzero; inside a fully black area the
    // pixel stays as it is.
    bool anyNeighbour = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if ((dy != 0 || dx != 0) && p[dy * s + dx] != 0)
                anyNeighbour = true;
    if (!anyNeighbour)
        return;
    const int32_t phase = fImage != nullptr ? fImage->GetBayerPhase() : 0;
    const int32_t c = (2 * (y % 2) + (x % 2) + phase) % 4;
    // The four same-colour sites at distance two serve every colour. Greens add the adjacent
    // diagonals, while the other colours must go two steps diagonally to meet their own colour.
    uint16_t z8[8] = {p[-2], p[-2 * s], p[2], p[2 * s], 0, 0, 0, 0};
    if (c == 1 || c == 2) {
        z8[4] = p[-s - 1], z8[5] = p[-s + 1], z8[6] = p[s - 1], z8[7] = p[s + 1];
    } else {
        z8[4] = p[-2 * s - 2], z8[5] = p[-2 * s + 2], z8[6] = p[2 * s - 2], z8[7] = p[2 * s + 2];
    }
    const sRobustStats st = RobustStats(z8, 8, 65535.0);
    // The centre enters as a ninth value of 0, so the median is the fourth smallest of the eight:
    // 10, 20, ..., 80 give 40. Once four of them are zero, med is itself 0.
    const uint16_t med = Median9(z8[0], z8[1], z8[2], z8[3], z8[4], z8[5], z8[6], z8[7], 0);
    const double N = st.zeros >= 4 ? double(med) : std::max(double(med), st.mean);
    // The estimate must stand clear of zero by fZeroSdFact standard deviations, otherwise the
    // pixel is not filled.
    if (TruncToInt32(N - fZeroSdFact * st.sd) < 0)
        return;
    bool keep;
    // c doubles as the green phase here. As in HotPixTestGCommon, a true result ends the work,
    // since the detail test may already have written the output.
    if (c == 1 || c == 2)
        keep = HotPixDetailGTwin(p, false, out, 0, c);
    else
        keep = HotPixDetailRBTwin(p, false, TruncToInt32(st.high), out, 0, N, st.sd);
    if (keep)
        return;
    *out = uint16_t(std::clamp(TruncToInt32(N), 0, 65535));
}

// The sample tests of the multi-shot passes: a zero sample filled from its neighbourhood, a
// green sample tested against its neighbours, and a red or blue sample tested against the
// value predicted from the colour ratios between the shots. Each looks for plain reasons to
// keep the sample first; the kernel of the sample's colour has the last word.
#include "processing/hotpixels/HotPixelMultiNr.h"

#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace HotPix;

namespace {

// A ratio of two samples, both raised by one so that no denominator vanishes.
double Ratio(double a, double b)
{
    return (a + 1) / (b + 1);
}

int32_t ClampSample(double v)
{
    return std::clamp(TruncToInt32(v), 0, 65535);
}

// The samples of the colour model around a red or blue pixel whose shot 0 sample is at pixel.
struct sColourModel {
    const uint16_t* pixel;
    int64_t s;
    int32_t N;
    const sPartner (*partners)[3];

    // Sample of shot k at pixel offset (dy, dx).
    double At(int32_t shot, int32_t dy, int32_t dx) const { return double(pixel[dy * s + int64_t(dx) * N + shot]); }
    // The sample of partner `which` (A, B or D) of shot k's sample at (dy, dx).
    double Partner(int32_t k, int32_t which, int32_t dy, int32_t dx) const
    {
        const sPartner& q = partners[k][which];
        return At(q.shot, dy + q.dy, dx + q.dx);
    }
    // The ratios of the pixel's sample of shot k to its partners A and B (six shots: shots 4
    // and 5 have one partner each, counted twice).
    void ShotRatios(int32_t k, double& t, double& u) const
    {
        if (k == 4) {
            t = u = Ratio(At(4, 0, 0), At(5, -1, 0));
        } else if (k == 5) {
            t = u = Ratio(At(5, 0, 0), At(4, 1, 0));
        } else {
            t = Ratio(At(k, 0, 0), Partner(k, 0, 0, 0));
            u = Ratio(At(k, 0, 0), Partner(k, 1, 0, 0));
        }
    }
    // The ratio of same-colour neighbour j to its partner `which`.
    double NeighbourRatio(int32_t j, int32_t which) const
    {
        const sPartner& n = kNeighbours[j];
        return Ratio(At(n.shot, n.dy, n.dx), Partner(n.shot, which, n.dy, n.dx));
    }
};

// The plain reasons to keep a non-zero red or blue sample that need no colour model: a sample
// not brighter than its left neighbour (nor twin detection on) stays when it lies close to it
// or to one of its eight same-colour neighbours.
bool KeptByNeighboursRB(const uint16_t* p, int64_t e, int64_t s, bool twin, int32_t diffLevel,
                        int32_t neighbourUpper, int32_t neighbourLower, int32_t brightThreshold)
{
    const int32_t v = p[0];
    const int32_t left = p[-2 * e];
    const bool brighter = v > left && v > brightThreshold;
    if (brighter || twin)
        return false;
    if (std::abs(v - left) < diffLevel)
        return true;
    for (const auto& o : kRing8) {
        const int32_t d = v - int32_t(p[o[0] * s + o[1] * e]);
        if (neighbourLower < d && d < neighbourUpper)
            return true;
    }
    return false;
}

}  // namespace

uint32_t HotPix::RedBlueOpenShots(const uint16_t* p, int32_t n, int64_t e, int64_t s, const sNeighbourGate& gate)
{
    uint32_t open = 0;
    for (int32_t k = 0; k < n; ++k)
        if (p[k] != 0 && !KeptByNeighboursRB(p + k, e, s, gate.twin, gate.diffLevel, gate.neighbourUpper,
                                             gate.neighbourLower, gate.brightThreshold))
            open |= 1u << k;
    return open;
}

namespace {

__m128i LoadFourShots(const uint16_t* p)
{
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// lower < d < upper in every lane.
__m128i Inside(__m128i d, __m128i lower, __m128i upper)
{
    return _mm_and_si128(_mm_cmpgt_epi32(d, lower), _mm_cmpgt_epi32(upper, d));
}

}  // namespace

uint32_t HotPix::GreenOpenShots4(const uint16_t* p, const sGreenGate& gate)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = LoadFourShots(p), left = LoadFourShots(p - 8);
    const __m128i brighter =
        _mm_and_si128(_mm_cmpgt_epi32(v, left), _mm_cmpgt_epi32(v, _mm_set1_epi32(gate.brightThreshold)));
    const __m128i diff = _mm_set1_epi32(gate.diffLevel);
    __m128i kept = zero;
    if (gate.gated)
        kept = _mm_andnot_si128(brighter, Inside(_mm_sub_epi32(v, left), _mm_sub_epi32(zero, diff), diff));
    if (gate.multiMean)
        kept = _mm_or_si128(kept, Inside(v, _mm_set1_epi32(gate.ratioLow), _mm_set1_epi32(gate.ratioHigh)));
    const __m128i open = _mm_andnot_si128(_mm_or_si128(kept, _mm_cmpeq_epi32(v, zero)), _mm_set1_epi32(-1));
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(open)));
}

int64_t HotPix::DiagonalSum4(const uint16_t* p, int64_t s)
{
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(LoadFourShots(p - s - 4), LoadFourShots(p - s + 4)),
                                      _mm_add_epi32(LoadFourShots(p + s - 4), LoadFourShots(p + s + 4)));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
    return int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// The four shots in the 32-bit lanes of one vector. Every difference of two samples fits a
// lane, so the compares are those of the scalar test.
uint32_t HotPix::RedBlueOpenShots4(const uint16_t* p, int64_t s, const sNeighbourGate& gate)
{
    const __m128i zero = _mm_setzero_si128(), all = _mm_set1_epi32(-1);
    const __m128i v = LoadFourShots(p), left = LoadFourShots(p - 8);
    const __m128i brighter =
        _mm_and_si128(_mm_cmpgt_epi32(v, left), _mm_cmpgt_epi32(v, _mm_set1_epi32(gate.brightThreshold)));
    const __m128i diff = _mm_set1_epi32(gate.diffLevel);
    __m128i kept = Inside(_mm_sub_epi32(v, left), _mm_sub_epi32(zero, diff), diff);
    const __m128i lower = _mm_set1_epi32(gate.neighbourLower), upper = _mm_set1_epi32(gate.neighbourUpper);
    for (const auto& o : kRing8)
        kept = _mm_or_si128(kept, Inside(_mm_sub_epi32(v, LoadFourShots(p + o[0] * s + o[1] * 4)), lower, upper));
    const __m128i notKept = gate.twin ? all : _mm_or_si128(brighter, _mm_xor_si128(kept, all));
    const __m128i open = _mm_andnot_si128(_mm_cmpeq_epi32(v, zero), notKept);
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(open)));
}

bool CHotPixelMultiNr::FixDarkSample(const uint16_t* p, int32_t x, int32_t y, int32_t darkLevel, uint16_t* out,
                                     int32_t lowLevel)
{
    const int64_t e = fStep1, s = fRowStride;
    if (p[-2 * e] != 0 && p[2 * e] != 0 && p[-2 * e] < darkLevel && p[2 * e] < darkLevel)
        return false;
    bool anyNeighbour = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            anyNeighbour = anyNeighbour || ((dy != 0 || dx != 0) && p[dy * s + dx * e] != 0);
    if (!anyNeighbour)
        return false;
    const int32_t colour = ((x & 1) + 2 * (y & 1)) % 4;
    const bool green = colour == 1 || colour == 2;
    uint16_t a[9] = {p[-2 * e], p[-2 * s], p[2 * e], p[2 * s], 0, 0, 0, 0, p[0]};
    if (green) {
        a[4] = p[-s - e], a[5] = p[-s + e], a[6] = p[s - e], a[7] = p[s + e];
    } else {
        a[4] = p[-2 * s - 2 * e], a[5] = p[-2 * s + 2 * e], a[6] = p[2 * s - 2 * e], a[7] = p[2 * s + 2 * e];
    }
    // None: mean 0, SD -1; up to three: all of them; four or more: trimmed.
    const sRobustStats st = RobustStats(a, 8);
    const uint16_t med = Median9(a);
    const double S = st.zeros >= 4 ? double(med) : std::max(double(med), st.mean);
    if (TruncToInt32(S - 2 * st.sd) < 0)
        return false;
    const bool keep = green ? MultiHotPixDetailG(p, colour == 1, false, out, lowLevel, 0, 0)
                            : MultiHotPixDetailRB(p, lowLevel);
    if (keep)
        return false;
    *out = uint16_t(ClampSample(S));
    return true;
}

bool CHotPixelMultiNr::CheckGreenSample(const uint16_t* p, int32_t diffLevel, int32_t neighbourUpper,
                                        int32_t neighbourLower, double m4, double s4, int32_t brightThreshold,
                                        uint16_t* out, int32_t lowLevel, int32_t highLevel, bool rowFlag,
                                        int32_t& counter, bool marked)
{
    const int64_t e = fStep1, s = fRowStride;
    const int32_t v = p[0];
    const int32_t left = p[-2 * e];
    const bool brighter = v > left && v > brightThreshold;
    const bool gated = !brighter && !marked && !fDetectTwinClusters;
    // Every test before the final level test only keeps a sample, so the final bands of the
    // multi-shot mean (known before the neighbourhood is read) are asked first.
    if (!GreenMayBeHot(p, diffLevel, brightThreshold, GreenLevelBands(m4, s4), marked))
        return false;
    const uint16_t b[12] = {p[-2 * s - 2 * e], p[-2 * s], p[-2 * s + 2 * e], p[-2 * e], p[2 * e], p[2 * s - 2 * e],
                            p[2 * s],          p[2 * s + 2 * e], p[-s - e], p[-s + e], p[s - e], p[s + e]};
    if (gated) {
        for (uint16_t n : b) {
            const int32_t d = v - int32_t(n);
            if (neighbourLower < d && d < neighbourUpper)
                return false;
        }
    }
    const int32_t zeros5 = WindowZeros(p, s, e);
    sRobustStats st;
    if (!brighter)
        st = fDetectTwinClusters ? TrimmedStats(b, 12) : PlainStats(b, 4);
    else if (zeros5 > 0)
        st = RobustStats(b, 12);
    else
        st = fDetectTwinClusters ? TrimmedStats(b, 12) : PlainStats(b, 12);
    int zeros12 = 0;
    for (uint16_t n : b)
        zeros12 += n == 0;
    double m = st.mean, sd = st.sd;
    const double L = st.low, H = st.high;
    if (zeros12 >= 9)
        sd = std::min(sd, fBlackSd);
    if (!fDetectTwinClusters) {
        int32_t limit = TruncToInt32((zeros5 > 0 ? fRangeFactZeros : fRangeFactClean) * H);
        if (limit == 0)
            limit = neighbourUpper;
        if (TruncToInt32(fRatioLow * L) < v && v < limit)
            return false;
    }
    if (zeros5 > 0 && (m == H || m == L || zeros5 > 3 || sd >= m))
        m = MedianM9(p, e, s);
    if (fMultiMean) {
        m = m4;
        sd = s4;
    }
    if (GreenLevelBands(m, sd).Keeps(v))
        return false;
    if (MultiHotPixDetailG(p, rowFlag, brighter, out, lowLevel, highLevel, zeros5))
        return false;
    ++counter;
    uint16_t nine[9] = {p[-2 * e], p[-2 * s], p[2 * e], p[2 * s], p[-s - e], p[-s + e], p[s - e], p[s + e], p[0]};
    const uint16_t med9 = Median9(nine);
    int32_t replacement = med9;
    if (fFixMean) {
        // The mean of the eight values the median network leaves in its first places.
        MedianNetwork9(nine, sSortU16{});
        for (int i = 0; i < 8; ++i)
            fHist->CollectStat(nine[i]);
        sStatValues mean;
        fHist->ComputeStat(mean, false);
        fHist->ResetStat();
        replacement = ClampSample(mean.mean);
    }
    if (med9 > v) {
        if (!fDarkInterpolation)
            return false;
        *out = uint16_t(replacement);
        return true;
    }
    if (med9 < v)
        *out = uint16_t(replacement);
    return true;
}

double CHotPixelMultiNr::PredictRedBlue(const uint16_t* pixel, bool marked)
{
    const int32_t N = fShots;
    if (N != 4 && N != 6)
        return 0;
    const sColourModel model{pixel, fRowStride, N, kPartners[fHorizontalFirst ? 1 : 0]};
    auto at = [&](int32_t shot, int32_t dy, int32_t dx) { return model.At(shot, dy, dx); };

    // The four direct greens of all shots.
    const int32_t direct[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    for (int i = 0; i < 4; ++i)
        for (int32_t k = 0; k < N; ++k)
            fWork4[i * N + k] = int32_t(at(k, direct[i][0], direct[i][1]));
    const double gs = SampleStats(fWork4, 4 * N).sd;

    for (int32_t k = 0; k < 4; ++k) {
        model.ShotRatios(k, fRatios[2 * k], fRatios[2 * k + 1]);
        fRatios[60 + k] = Ratio(at(k, 0, 0), model.Partner(k, 2, 0, 0));
    }
    if (N == 6) {
        // Shots 4 and 5 see each other's scene points one row apart.
        model.ShotRatios(4, fRatios[8], fRatios[9]);
        model.ShotRatios(5, fRatios[10], fRatios[11]);
        fRatios[64] = Ratio(at(4, 0, 0), (at(0, 1, -1) + at(3, -1, 1)) / 2);
        fRatios[65] = Ratio(at(5, 0, 0), (at(1, 1, -1) + at(2, 1, 1)) / 2);
    }
    for (int j = 0; j < 12; ++j) {
        fRatios[2 * N + 2 * j] = model.NeighbourRatio(j, 0);
        fRatios[2 * N + 2 * j + 1] = model.NeighbourRatio(j, 1);
        fRatios[60 + N + j] = model.NeighbourRatio(j, 2);
    }

    CStatMinMax<double> own(nullptr), diagonal(nullptr);
    for (int j = 0; j < 24; ++j)
        own.CollectStat(fRatios[2 * N + j]);
    for (int j = 0; j < 12; ++j)
        diagonal.CollectStat(fRatios[60 + N + j]);
    sStatValues st1, st2;
    own.ComputeStat(st1, false);
    diagonal.ComputeStat(st2, false);
    for (int32_t k = 0; k < 2 * N; ++k)
        own.CollectStat(fRatios[k]);
    for (int32_t k = 0; k < N; ++k)
        diagonal.CollectStat(fRatios[60 + k]);
    own.DiscardExtremes(false);
    diagonal.DiscardExtremes(false);
    sStatValues st3, st4;
    own.ComputeStat(st3, false);
    diagonal.ComputeStat(st4, false);
    const double m1 = st1.mean, s1 = st1.sd, m2 = st2.mean;

    double* first = fRatios + 2 * N;
    std::nth_element(first, first + 11, first + 23);
    const double V = first[11];
    double* diag = fRatios + 60 + N;
    std::nth_element(diag, diag + 5, diag + 11);
    const double Z = diag[5];

    double adjust = (st4.sd / st4.mean + 0.1) / (st3.sd / st3.mean + 0.1);
    if (adjust > 2)
        adjust = 2;
    else if (adjust < 1)
        adjust = std::max({V / m1, m1 / V, Z / m2, m2 / Z});
    const double factor = marked ? fMaxSdRgBlackNeighbour : adjust * fMaxSdRg;
    const double delta = s1 * factor < fIgnoreColorRatioThr * m1 ? fIgnoreColorRatioThr * m1
                                                                  : std::min(s1 * factor, fForceBadColorRatioThr * m1);
    fColorRatioLo = m1 - delta;
    fColorRatioHi = m1 + delta;

    for (int32_t k = 0; k < 4; ++k)
        fPredicted[k] = ClampSample((model.Partner(k, 0, 0, 0) + model.Partner(k, 1, 0, 0)) * V / 2);
    if (N == 6) {
        fPredicted[4] = ClampSample(at(5, -1, 0) * V);
        fPredicted[5] = ClampSample(at(4, 1, 0) * V);
    }

    for (int i = 0; i < 8; ++i)
        for (int32_t k = 0; k < N; ++k)
            fWork8[i * N + k] = int32_t(at(k, kRing8[i][0], kRing8[i][1]));
    return std::max(SampleStats(fWork8, 8 * N).sd, gs * m1);
}

bool CHotPixelMultiNr::CheckRedBlueSample(const uint16_t* p, int32_t shot, int32_t diffLevel, int32_t neighbourUpper,
                                          int32_t neighbourLower, int32_t brightThreshold, double s8, uint16_t* out,
                                          int32_t& counter)
{
    if (shot < 0 || shot >= fShots || shot >= kMaxShots)
        return false;
    if (KeptByNeighboursRB(p, fStep1, fRowStride, fDetectTwinClusters, diffLevel, neighbourUpper, neighbourLower,
                           brightThreshold))
        return false;
    const int32_t v = p[0];
    const int32_t r = fPredicted[shot];
    if (TruncToInt32(fRatioLow * r) < v && v < TruncToInt32(fRatioHigh * r))
        return false;
    if (TruncToInt32(r - fMultiSdFactLo * s8) < v && v < TruncToInt32(fMultiSdFactHi * s8 + r))
        return false;
    const double t = fRatios[2 * shot], u = fRatios[2 * shot + 1];
    if (!((t > fColorRatioHi && u > fColorRatioHi) || (t < fColorRatioLo && u < fColorRatioLo)))
        return false;
    ++counter;
    *out = uint16_t(r);
    return true;
}

void CHotPixelMultiNr::SetColourModelOffsets()
{
    const int32_t N = fShots;
    if (N != 4 && N != 6)
        return;
    const int64_t s = fRowStride;
    const auto& partners = kPartners[fHorizontalFirst ? 1 : 0];
    auto offset = [&](int32_t shot, int32_t dy, int32_t dx) { return int32_t(dy * s + int64_t(dx) * N + shot); };
    for (int j = 0; j < 12; ++j) {
        const sPartner& n = kNeighbours[j];
        fNeighbourOfs[j][0] = offset(n.shot, n.dy, n.dx);
        for (int which = 0; which < 2; ++which) {
            const sPartner& q = partners[n.shot][which];
            fNeighbourOfs[j][1 + which] = offset(q.shot, n.dy + q.dy, n.dx + q.dx);
        }
    }
    for (int32_t k = 0; k < 4; ++k)
        for (int which = 0; which < 2; ++which)
            fShotPartnerOfs[k][which] = offset(partners[k][which].shot, partners[k][which].dy, partners[k][which].dx);
    fShotPartnerOfs[4][0] = fShotPartnerOfs[4][1] = offset(5, -1, 0);
    fShotPartnerOfs[5][0] = fShotPartnerOfs[5][1] = offset(4, 1, 0);
}

bool CHotPixelMultiNr::RedBlueMayBeHot(const uint16_t* pixel, int32_t diffLevel, int32_t neighbourUpper,
                                       int32_t neighbourLower, int32_t brightThreshold) const
{
    const int32_t N = fShots;
    if (N != 4 && N != 6)
        return true;
    const sNeighbourGate gate{fDetectTwinClusters, diffLevel, neighbourUpper, neighbourLower, brightThreshold};
    const uint32_t open =
        N == 4 ? RedBlueOpenShots4(pixel, fRowStride, gate) : RedBlueOpenShots(pixel, N, fStep1, fRowStride, gate);
    if (open == 0)
        return false;
    // PredictRedBlue's band is m1 -+ delta, m1 the mean of the 24 neighbour ratios and delta
    // at least the smaller of the two thresholds times m1, so a sample with a ratio inside
    // m1 -+ that bound is kept whatever the rest of the model. The ratios are estimated in
    // single precision (each within 2^-24, their sum within 24 * 2^-24 of the double values);
    // a ratio closer to an edge than kRatioMargin of the band's scale leaves the answer to the
    // model.
    const double least = std::min(fIgnoreColorRatioThr, fForceBadColorRatioThr);
    if (!(least > 0))
        return true;
    float num[24], den[24];
    for (int j = 0; j < 12; ++j) {
        num[2 * j] = num[2 * j + 1] = float(pixel[fNeighbourOfs[j][0]]) + 1.0f;
        den[2 * j] = float(pixel[fNeighbourOfs[j][1]]) + 1.0f;
        den[2 * j + 1] = float(pixel[fNeighbourOfs[j][2]]) + 1.0f;
    }
    float lanes[4] = {0, 0, 0, 0};
    for (int j = 0; j < 24; j += 4)
        for (int i = 0; i < 4; ++i)
            lanes[i] += num[j + i] / den[j + i];
    const double m1 = (double(lanes[0]) + double(lanes[1]) + double(lanes[2]) + double(lanes[3])) / 24;
    const sRatioEdges edges{m1 + least * m1, m1 - least * m1, kRatioMargin * (1 + least) * m1};
    return N == 4 ? RatiosOutsideOrUnsure4(pixel, fShotPartnerOfs, open, edges)
                  : RatiosOutsideOrUnsure(pixel, N, fShotPartnerOfs, open, edges);
}

bool HotPix::RatiosOutsideOrUnsure(const uint16_t* p, int32_t n, const int32_t (*partnerOfs)[2], uint32_t open,
                                   const sRatioEdges& edges)
{
    const double band = edges.band;
    bool unsure = false;
    auto above = [&](double r, double edge) {
        unsure = unsure || (r <= edge + band && r >= edge - band);
        return r > edge + band;
    };
    auto below = [&](double r, double edge) {
        unsure = unsure || (r <= edge + band && r >= edge - band);
        return r < edge - band;
    };
    bool outside = false;
    for (int32_t k = 0; k < n; ++k) {
        if ((open >> k & 1) == 0)
            continue;
        const float a = float(p[k]) + 1.0f;
        const double t = a / (float(p[partnerOfs[k][0]]) + 1.0f);
        const double u = a / (float(p[partnerOfs[k][1]]) + 1.0f);
        const bool high = above(t, edges.hi) & above(u, edges.hi);
        const bool low = below(t, edges.lo) & below(u, edges.lo);
        outside = outside || high || low;
    }
    return outside || unsure;
}

// The single-precision divisions of the scalar form four at a time (correctly rounded alike),
// widened to double and compared with the same predicates, so NaN edges answer the same.
bool HotPix::RatiosOutsideOrUnsure4(const uint16_t* p, const int32_t (*partnerOfs)[2], uint32_t open,
                                    const sRatioEdges& edges)
{
    const __m128 one = _mm_set1_ps(1.0f);
    auto partners = [&](int which) {
        return _mm_add_ps(_mm_cvtepi32_ps(_mm_set_epi32(p[partnerOfs[3][which]], p[partnerOfs[2][which]],
                                                        p[partnerOfs[1][which]], p[partnerOfs[0][which]])),
                          one);
    };
    const __m128 a = _mm_add_ps(_mm_cvtepi32_ps(LoadFourShots(p)), one);
    const __m128 t = _mm_div_ps(a, partners(0)), u = _mm_div_ps(a, partners(1));
    const double band = edges.band;
    const __m128d hiUp = _mm_set1_pd(edges.hi + band), hiDown = _mm_set1_pd(edges.hi - band);
    const __m128d loUp = _mm_set1_pd(edges.lo + band), loDown = _mm_set1_pd(edges.lo - band);
    auto unsure = [&](__m128d r) {
        return _mm_or_pd(_mm_and_pd(_mm_cmple_pd(r, hiUp), _mm_cmpge_pd(r, hiDown)),
                         _mm_and_pd(_mm_cmple_pd(r, loUp), _mm_cmpge_pd(r, loDown)));
    };
    // Shots 0 and 1, then 2 and 3.
    auto flagged = [&](__m128d rt, __m128d ru) {
        const __m128d high = _mm_and_pd(_mm_cmpgt_pd(rt, hiUp), _mm_cmpgt_pd(ru, hiUp));
        const __m128d low = _mm_and_pd(_mm_cmplt_pd(rt, loDown), _mm_cmplt_pd(ru, loDown));
        return _mm_movemask_pd(_mm_or_pd(_mm_or_pd(high, low), _mm_or_pd(unsure(rt), unsure(ru))));
    };
    const int lowShots = flagged(_mm_cvtps_pd(t), _mm_cvtps_pd(u));
    const int highShots = flagged(_mm_cvtps_pd(_mm_movehl_ps(t, t)), _mm_cvtps_pd(_mm_movehl_ps(u, u)));
    return (uint32_t(lowShots | highShots << 2) & open) != 0;
}

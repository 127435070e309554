// The rows of the colour pass's default blend (DoColor, variant 7) in AVX-512: the opposite
// colour of the red and blue sites, then both colours of the green sites. Eight sites of a
// row go together, each in a 64-bit lane: a site's own pixel (and a neighbour the records do
// not hold) is the even lanes of two masked loads of sixteen pixels, so that the last lanes
// read nothing beyond the last site's neighbours; the red and blue neighbours' greens, colours
// and ratios come from records of their rows, each taken once from the same operands as the
// sites would take them. Every double operation is the plain code's, in its order (quotients
// by whole numbers taken from one inverse and rounded as the division rounds them), and this
// file is compiled without contraction, so that no product and sum are merged; the minima, maxima and
// the clamp to a sample are written so that they pick what the plain code picks for every
// operand, a value that is not a number included. No read of either sweep meets a value the
// same sweep writes (the sites read only sites of the other colour and green pixels, the green
// sites only red and blue sites), so the order of the sites within a row does not matter.
// Callers reach this file only through Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"
#include "processing/demosaic_dcb/DcbQuotients512.h"

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

// The even lanes of sixteen pixels that hold the first `sites` of four sites.
inline __mmask8 SiteLanes(int32_t sites)
{
    return sites >= 4 ? __mmask8(0x55) : sites <= 0 ? __mmask8(0) : __mmask8(0x55u & ((1u << (2 * sites)) - 1));
}

// The sites of one vector: at the first one's samples, ma and mb the sites of each half of
// its sixteen pixels.
struct sSites {
    uint16_t* at;
    __mmask8 ma, mb;
};

// The eight sites' neighbours `offset` pixels from them, one pixel (four samples) a lane.
LG_DCB512 inline __m512i Pixels(const sSites& s, int64_t offset)
{
    const __m512i a = _mm512_maskz_loadu_epi64(s.ma, s.at + offset * 4);
    const __m512i b = _mm512_maskz_loadu_epi64(s.mb, s.at + offset * 4 + 32);
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
}

// Sample q (0 red, 1 green, 2 blue) of each lane's pixel.
LG_DCB512 inline __m512d Channel(__m512i pixels, int q)
{
    const __m512i sample = _mm512_and_si512(_mm512_srl_epi64(pixels, _mm_cvtsi32_si128(16 * q)),
                                            _mm512_set1_epi64(0xFFFF));
    return _mm512_cvtepi64_pd(sample);
}

// Dcb::ClampTruncate: v > 0 ? v : 0 (max picks its second operand unless the first is
// greater, which a value that is not a number never is), then below 65535 or 65535, then
// truncated toward zero.
LG_DCB512 inline __m512d ClampTruncateLanes(__m512d v)
{
    const __m512d positive = _mm512_max_pd(v, _mm512_setzero_pd());
    return _mm512_roundscale_pd(_mm512_min_pd(positive, _mm512_set1_pd(65535)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// The lanes' pixels with sample q replaced by the clamped and truncated v.
LG_DCB512 inline __m512i WithSample(__m512i pixels, int q, __m512d v)
{
    const __m128i shift = _mm_cvtsi32_si128(16 * q);
    const __m512i kept = _mm512_andnot_si512(_mm512_sll_epi64(_mm512_set1_epi64(0xFFFF), shift), pixels);
    return _mm512_or_si512(kept, _mm512_sll_epi64(_mm512_cvttpd_epi64(ClampTruncateLanes(v)), shift));
}

// Stores the lanes' pixels back to the sites' places (the even pixels from s.at).
LG_DCB512 inline void StoreSites(const sSites& s, __m512i pixels)
{
    const __m512i high = _mm512_shuffle_i64x2(pixels, pixels, _MM_SHUFFLE(3, 2, 3, 2));
    _mm512_mask_storeu_epi64(s.at, s.ma, _mm512_maskz_expand_epi64(0x55, pixels));
    _mm512_mask_storeu_epi64(s.at + 32, s.mb, _mm512_maskz_expand_epi64(0x55, high));
}

// The weight of a neighbour of green gn: matchDesat x max(0, 1 - d)^8 with the green distance
// d = |g - gn| x compare / divisor (into d as well). The divisor is a whole number 1 .. 65535,
// so one inverse a vector serves the distances of all its neighbours, each rounded as the
// division rounds it. With compare in 2^-960 .. 2^984 (compareInRange) every numerator, |g - gn|
// a whole number 0 .. 65535 times compare, is +0 or of magnitude 2^-960 .. 2^1000, so the
// quotient's two steps need no look at it.
struct sWeights {
    __m512d g, divisor, inverse, compare, matchDesat;
    bool compareInRange;

    LG_DCB512 __m512d Weight(__m512d gn, __m512d& d) const
    {
        const __m512d x = _mm512_mul_pd(_mm512_abs_pd(_mm512_sub_pd(g, gn)), compare);
        d = compareInRange ? Dcb::WholeDivisorQuotientInRange(x, divisor, inverse)
                           : Dcb::WholeDivisorQuotient(x, divisor, inverse);
        const __m512d t = _mm512_max_pd(_mm512_sub_pd(_mm512_set1_pd(1), d), _mm512_setzero_pd());
        const __m512d t2 = _mm512_mul_pd(t, t);
        const __m512d t4 = _mm512_mul_pd(t2, t2);
        return _mm512_mul_pd(matchDesat, _mm512_mul_pd(t4, t4));
    }
};

LG_DCB512 inline sWeights Weights(__m512d g, const Dcb::sColorSettings& set)
{
    const __m512d one = _mm512_set1_pd(1);
    // A green of 0 divides by 1.
    const __m512d divisor = _mm512_mask_mov_pd(g, _mm512_cmp_pd_mask(g, _mm512_setzero_pd(), _CMP_EQ_OQ), one);
    return {g,
            divisor,
            Dcb::WholeInverse(divisor),
            _mm512_set1_pd(set.compare),
            _mm512_set1_pd(set.matchDesat),
            set.compare >= 0x1p-960 && set.compare <= 0x1p984};
}

// (x + m) / (gn + m).
LG_DCB512 inline __m512d Ratio(__m512d x, __m512d gn, __m512d m)
{
    return _mm512_div_pd(_mm512_add_pd(x, m), _mm512_add_pd(gn, m));
}

// q (g + m) - m.
LG_DCB512 inline __m512d FromRatio(__m512d q, __m512d g, __m512d m)
{
    return _mm512_sub_pd(_mm512_mul_pd(q, _mm512_add_pd(g, m)), m);
}

// (1 - blend) additive + blend FromRatio(q, g), blend min(1, 0.5 / q^2) for red (min picks
// its second operand unless the first is less, as std::min(1.0, t) picks 1 unless t is), else
// 0.5.
LG_DCB512 inline __m512d Blend(__m512d additive, __m512d q, __m512d g, __m512d m, bool red)
{
    const __m512d one = _mm512_set1_pd(1);
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d blend = red ? _mm512_min_pd(_mm512_div_pd(half, _mm512_mul_pd(q, q)), one) : half;
    return _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(one, blend), additive), _mm512_mul_pd(blend, FromRatio(q, g, m)));
}

// Whether the moderator m is a whole number 1 .. 2^25: then every ratio's divisor gn + m is a
// whole number 1 .. 2^26 and its numerator x + m one below 2^26 (samples are 0 .. 65535), so
// that one inverse of the divisor serves both ratios of a site, each rounded as the division
// rounds it.
inline bool WholeModerator(double m) { return m >= 1 && m <= 0x1p25 && m == double(int64_t(m)); }

// Eight consecutive entries of a site record array from entry j, the lanes past the row's
// sites (mask) zero.
LG_DCB512 inline __m512d Entries(const double* array, int64_t j, __mmask8 mask)
{
    return _mm512_maskz_loadu_pd(mask, array + j);
}

}  // namespace

int64_t Dcb::ColorSiteRecordStride(int32_t w) { return (int64_t(w) + 1) / 2 + 16; }

LG_DCB512 void Dcb::ColorSiteRecordOwn512(const uint16_t* image, int32_t w, int32_t row, int parity,
                                          const sColorSettings& set, double* record)
{
    const int64_t stride = ColorSiteRecordStride(w);
    const int own = parity == 0 ? 0 : 2;
    const int32_t sites = (w - 1 - parity) / 2 + 1;
    const bool wholeM = WholeModerator(set.m);
    const __m512d m = _mm512_set1_pd(set.m);
    for (int32_t j = 0; j < sites; j += 8) {
        const int32_t count = std::min(8, sites - j);
        const sSites s{const_cast<uint16_t*>(image) + (int64_t(row) * w + parity + 2 * int64_t(j)) * 4,
                       SiteLanes(count), SiteLanes(count - 4)};
        const __m512i pixels = Pixels(s, 0);
        const __m512d g = Channel(pixels, 1);
        const __m512d x = Channel(pixels, own);
        const __m512d divisor = _mm512_add_pd(g, m);
        __m512d ratio;
        if (wholeM) {
            const __m512d inverse = Dcb::WholeInverse(divisor);
            ratio = Dcb::WholeQuotient(_mm512_add_pd(x, m), divisor, inverse);
            _mm512_storeu_pd(record + 3 * stride + j, inverse);
        } else {
            ratio = _mm512_div_pd(_mm512_add_pd(x, m), divisor);
        }
        _mm512_storeu_pd(record + j, g);
        _mm512_storeu_pd(record + stride + j, x);
        _mm512_storeu_pd(record + 2 * stride + j, ratio);
    }
}

LG_DCB512 void Dcb::ColorSiteRecordOpposite512(const uint16_t* image, int32_t w, int32_t row, int parity,
                                               const sColorSettings& set, double* record)
{
    const int64_t stride = ColorSiteRecordStride(w);
    const int opposite = parity == 0 ? 2 : 0;
    const int32_t sites = (w - 1 - parity) / 2 + 1;
    const bool wholeM = WholeModerator(set.m);
    const __m512d m = _mm512_set1_pd(set.m);
    for (int32_t j = 0; j < sites; j += 8) {
        const int32_t count = std::min(8, sites - j);
        const sSites s{const_cast<uint16_t*>(image) + (int64_t(row) * w + parity + 2 * int64_t(j)) * 4,
                       SiteLanes(count), SiteLanes(count - 4)};
        const __m512d x = Channel(Pixels(s, 0), opposite);
        const __m512d divisor = _mm512_add_pd(_mm512_loadu_pd(record + j), m);
        const __m512d ratio = wholeM ? Dcb::WholeQuotient(_mm512_add_pd(x, m), divisor,
                                                          _mm512_loadu_pd(record + 3 * stride + j))
                                     : _mm512_div_pd(_mm512_add_pd(x, m), divisor);
        _mm512_storeu_pd(record + 4 * stride + j, x);
        _mm512_storeu_pd(record + 5 * stride + j, ratio);
    }
}

// Both row functions take two vectors of eight sites a step, each stage for both before the
// next: the stages of one vector form a long chain of dependent operations (two or three
// divisions among them), and two independent chains side by side keep the units busy. The
// second vector of the last step may hold fewer sites or none (its lanes masked off).
constexpr int kVectors = 2;

LG_DCB512 int32_t Dcb::ColorSitesRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int x, int confidence,
                                        const sColorSettings& set, const double* above, const double* below)
{
    const int64_t stride = ColorSiteRecordStride(w);
    const __m512d one = _mm512_set1_pd(1);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d m = _mm512_set1_pd(set.m);
    // The neighbours in the order the confidence count takes them; the first four, the
    // diagonal ones, from the records of the rows above and below (entries i and i + 1 for
    // site i), the others from the image.
    const int64_t order[8] = {-int64_t(w) - 1, -int64_t(w) + 1, int64_t(w) - 1, int64_t(w) + 1, -int64_t(w), -1, 1,
                              int64_t(w)};
    const double* const diagonal[4] = {above, above + 1, below, below + 1};
    int32_t desaturated = 0;
    for (int32_t i0 = 0; i0 < sites; i0 += 8 * kVectors) {
        int32_t at[kVectors];
        __mmask8 lanes[kVectors];
        sSites s[kVectors];
        __m512i centre[kVectors];
        sWeights weights[kVectors];
        __m512d sumW[kVectors], sumWR[kVectors], sumWE[kVectors];
#pragma GCC unroll 2
        for (int u = 0; u < kVectors; ++u) {
            at[u] = i0 + 8 * u;
            const int32_t count = std::min(8, sites - at[u]);
            lanes[u] = FirstLanes8(count);
            s[u] = {image + (p + 2 * int64_t(at[u])) * 4, SiteLanes(count), SiteLanes(count - 4)};
            centre[u] = Pixels(s[u], 0);
            weights[u] = Weights(Channel(centre[u], 1), set);
            sumW[u] = sumWR[u] = sumWE[u] = zero;
        }
        for (int k = 0; k < confidence; ++k) {
#pragma GCC unroll 2
            for (int u = 0; u < kVectors; ++u) {
                __m512d gn, xn, ratio;
                if (k < 4) {
                    gn = Entries(diagonal[k], at[u], lanes[u]);
                    xn = Entries(diagonal[k] + stride, at[u], lanes[u]);
                    ratio = Entries(diagonal[k] + 2 * stride, at[u], lanes[u]);
                } else {
                    const __m512i neighbour = Pixels(s[u], order[k]);
                    gn = Channel(neighbour, 1);
                    xn = Channel(neighbour, x);
                    ratio = Ratio(xn, gn, m);
                }
                __m512d d;
                const __m512d weight = weights[u].Weight(gn, d);
                sumW[u] = _mm512_add_pd(sumW[u], weight);
                sumWR[u] = _mm512_add_pd(sumWR[u], _mm512_mul_pd(weight, ratio));
                sumWE[u] = _mm512_add_pd(sumWE[u], _mm512_mul_pd(weight, _mm512_sub_pd(xn, gn)));
            }
        }
#pragma GCC unroll 2
        for (int u = 0; u < kVectors; ++u) {
            const __m512d g = weights[u].g;
            // max(sumW, 1) picks sumW unless 1 is greater, as std::max(sumW, 1.0) does.
            const __m512d norm = _mm512_max_pd(one, sumW[u]);
            const __m512d q =
                _mm512_add_pd(_mm512_max_pd(_mm512_sub_pd(one, sumW[u]), zero), _mm512_div_pd(sumWR[u], norm));
            const __m512d additive = _mm512_add_pd(g, _mm512_div_pd(sumWE[u], norm));
            const __m512d value = Blend(additive, q, g, m, x == 0);
            desaturated += __builtin_popcount(_mm512_cmp_pd_mask(sumW[u], one, _CMP_LT_OQ) & lanes[u]);
            StoreSites(s[u], WithSample(centre[u], x, value));
        }
    }
    return desaturated;
}

LG_DCB512 int32_t Dcb::ColorGreensRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int hc,
                                         const sColorSettings& set, const double* above, const double* own,
                                         const double* below)
{
    const int64_t stride = ColorSiteRecordStride(w);
    const int vc = 2 - hc;
    const __m512d one = _mm512_set1_pd(1);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d m = _mm512_set1_pd(set.m);
    // Up, left, right, down: the left and right neighbours are the row's own sites (colour hc
    // their own), the upper and lower ones those of the rows beside it (colour vc their own).
    const double* const four[4] = {above, own, own + 1, below};
    const bool ownIsH[4] = {false, true, true, false};
    int32_t desaturated = 0;
    for (int32_t i0 = 0; i0 < sites; i0 += 8 * kVectors) {
        int32_t at[kVectors];
        __mmask8 lanes[kVectors];
        sSites s[kVectors];
        __m512i centre[kVectors];
        sWeights weights[kVectors];
        __m512d d[kVectors][4];
        __m512d ratioH[kVectors][4], ratioV[kVectors][4], xh[kVectors][4], xv[kVectors][4];
        __m512d sumW[kVectors], sumH[kVectors], sumV[kVectors], addH[kVectors], addV[kVectors];
#pragma GCC unroll 2
        for (int u = 0; u < kVectors; ++u) {
            at[u] = i0 + 8 * u;
            const int32_t count = std::min(8, sites - at[u]);
            lanes[u] = FirstLanes8(count);
            s[u] = {image + (p + 2 * int64_t(at[u])) * 4, SiteLanes(count), SiteLanes(count - 4)};
            centre[u] = Pixels(s[u], 0);
            weights[u] = Weights(Channel(centre[u], 1), set);
            sumW[u] = sumH[u] = sumV[u] = addH[u] = addV[u] = zero;
        }
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 2
            for (int u = 0; u < kVectors; ++u) {
                const double* record = four[k];
                const __m512d gn = Entries(record, at[u], lanes[u]);
                const __m512d xOwn = Entries(record + stride, at[u], lanes[u]);
                const __m512d rOwn = Entries(record + 2 * stride, at[u], lanes[u]);
                const __m512d xOpposite = Entries(record + 4 * stride, at[u], lanes[u]);
                const __m512d rOpposite = Entries(record + 5 * stride, at[u], lanes[u]);
                xh[u][k] = ownIsH[k] ? xOwn : xOpposite;
                xv[u][k] = ownIsH[k] ? xOpposite : xOwn;
                ratioH[u][k] = ownIsH[k] ? rOwn : rOpposite;
                ratioV[u][k] = ownIsH[k] ? rOpposite : rOwn;
                const __m512d weight = weights[u].Weight(gn, d[u][k]);
                sumW[u] = _mm512_add_pd(sumW[u], weight);
                sumH[u] = _mm512_add_pd(sumH[u], _mm512_mul_pd(weight, ratioH[u][k]));
                sumV[u] = _mm512_add_pd(sumV[u], _mm512_mul_pd(weight, ratioV[u][k]));
                addH[u] = _mm512_add_pd(addH[u], _mm512_mul_pd(weight, _mm512_sub_pd(xh[u][k], gn)));
                addV[u] = _mm512_add_pd(addV[u], _mm512_mul_pd(weight, _mm512_sub_pd(xv[u][k], gn)));
            }
        }
#pragma GCC unroll 2
        for (int u = 0; u < kVectors; ++u) {
            const __m512d g = weights[u].g;
            const __m512d norm = _mm512_max_pd(one, sumW[u]);
            const __m512d rest = _mm512_max_pd(_mm512_sub_pd(one, sumW[u]), zero);
            const __m512d qH = _mm512_add_pd(_mm512_div_pd(sumH[u], norm), rest);
            const __m512d qV = _mm512_add_pd(_mm512_div_pd(sumV[u], norm), rest);
            __m512d valueH = Blend(_mm512_add_pd(g, _mm512_div_pd(addH[u], norm)), qH, g, m, hc == 0);
            __m512d valueV = Blend(_mm512_add_pd(g, _mm512_div_pd(addV[u], norm)), qV, g, m, vc == 0);
            // Along the smoother direction (vertical: the colour vc of the neighbours up and
            // down, else hc of those left and right) the value stays between the two
            // neighbours' estimates, ordered by their own samples; their ratios are those of
            // the sums above.
            const __m512d* dd = d[u];
            const __mmask8 vertical =
                _mm512_cmp_pd_mask(_mm512_add_pd(dd[1], dd[2]), _mm512_add_pd(dd[0], dd[3]), _CMP_GT_OQ);
            const __m512d x1 = _mm512_mask_mov_pd(xh[u][1], vertical, xv[u][0]);
            const __m512d x2 = _mm512_mask_mov_pd(xh[u][2], vertical, xv[u][3]);
            const __m512d e1 =
                ClampTruncateLanes(FromRatio(_mm512_mask_mov_pd(ratioH[u][1], vertical, ratioV[u][0]), g, m));
            const __m512d e2 =
                ClampTruncateLanes(FromRatio(_mm512_mask_mov_pd(ratioH[u][2], vertical, ratioV[u][3]), g, m));
            const __mmask8 firstLower = _mm512_cmp_pd_mask(x1, x2, _CMP_LE_OQ);
            const __m512d lower = _mm512_mask_mov_pd(e2, firstLower, e1);
            const __m512d upper = _mm512_mask_mov_pd(e1, firstLower, e2);
            // std::max(lower, std::min(upper, v)): min picks upper unless v is less, max picks
            // lower unless the minimum is greater.
            const __m512d along = _mm512_mask_mov_pd(valueH, vertical, valueV);
            const __m512d held = _mm512_max_pd(_mm512_min_pd(along, upper), lower);
            valueH = _mm512_mask_mov_pd(valueH, __mmask8(~vertical), held);
            valueV = _mm512_mask_mov_pd(valueV, vertical, held);
            desaturated += __builtin_popcount(_mm512_cmp_pd_mask(sumW[u], one, _CMP_LT_OQ) & lanes[u]);
            StoreSites(s[u], WithSample(WithSample(centre[u], hc, valueH), vc, valueV));
        }
    }
    return desaturated;
}

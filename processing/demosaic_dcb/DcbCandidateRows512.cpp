// The plain candidate rows in AVX-512: sixteen red or blue sites and the sixteen green sites
// beside them a step, from rows split into one array of site samples and one of green
// samples. Every value is the one the scalar rules give: sums of samples and greens are exact
// in 32-bit integers (where the rules add doubles that hold integers), the ratios are the
// same double operations in the same order, and each quotient is proved to be the division's.
// This file is compiled without contraction, so that the compiler merges no product and sum
// of its own (the fused operations of the quotients are written out). Callers reach it only
// through Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline

namespace {

LG_DCB512 __m512i Load(const int32_t* p) { return _mm512_loadu_si512(p); }

// a / b rounded to the nearest double, as a division gives it, for integers a and b in
// 1..65536, at a fraction of a division's cost: a reciprocal refined twice, a quotient
// corrected by its remainder (the fused operations give the remainder exactly), then checked.
// The quotient is the rounded one when the true one lies within half its unit in the last
// place: |a - q b| < b ulp(q) / 2, every term exact. (No quotient of two such integers lies
// closer than 2^-33 of its size to a power of two without being one, so the unit of q is the
// one on both sides.) Any lane the check does not pass is divided; over all 2^32 pairs of
// such integers none fails it, and every quotient is the division's.
LG_DCB512 __m512d Quotient(__m512d a, __m512d b)
{
    const __m512d one = _mm512_set1_pd(1);
    __m512d y = _mm512_rcp14_pd(b);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(b, y, one), y);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(b, y, one), y);
    __m512d q = _mm512_mul_pd(a, y);
    q = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, b, a), y, q);
    const __m512d miss = _mm512_abs_pd(_mm512_fnmadd_pd(q, b, a));
    const __m512d halfUlp = _mm512_scalef_pd(one, _mm512_sub_pd(_mm512_getexp_pd(q), _mm512_set1_pd(53)));
    const __mmask8 sure = _mm512_cmp_pd_mask(miss, _mm512_mul_pd(b, halfUlp), _CMP_LT_OQ);
    if (sure != 0xFF)
        q = _mm512_mask_div_pd(q, __mmask8(~sure), a, b);
    return q;
}

// 0..65535, as every stored candidate value.
LG_DCB512 __m512i Clamp(__m512i x)
{
    return _mm512_min_epi32(_mm512_max_epi32(x, _mm512_setzero_si512()), _mm512_set1_epi32(65535));
}

// Dcb::ClampTruncate of eight doubles.
LG_DCB512 __m256i ClampTruncate8(__m512d x)
{
    return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(x, _mm512_setzero_pd()), _mm512_set1_pd(65535)));
}

LG_DCB512 __m512d Low(__m512i x) { return _mm512_cvtepi32_pd(_mm512_castsi512_si256(x)); }
LG_DCB512 __m512d High(__m512i x) { return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(x, 1)); }
LG_DCB512 __m512i Join(__m256i low, __m256i high) { return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1); }

// The across value of eight green sites by the ratio-or-additive rule: additive is twice the
// additive value, qUp and qDown the neighbours' (s + 1) / (g + 1).
LG_DCB512 __m256i RatioOrAdditive(__m512d g, __m512d additive2, __m512d qUp, __m512d qDown)
{
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d additive = _mm512_mul_pd(additive2, half);
    const __m512d ratio = _mm512_mul_pd(_mm512_mul_pd(g, _mm512_add_pd(qUp, qDown)), half);
    const __mmask8 useRatio = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(g, additive)),
                                                 _mm512_abs_pd(_mm512_sub_pd(g, ratio)), _CMP_GT_OQ);
    return ClampTruncate8(_mm512_mask_blend_pd(useRatio, additive, ratio));
}

// g (sUp + sDown) / max(1, gUp + gDown) of eight green sites.
LG_DCB512 __m256i ScaledSum(__m512d g, __m512d samples, __m512d greens)
{
    return ClampTruncate8(_mm512_div_pd(_mm512_mul_pd(g, samples), greens));
}

template <int mult>
LG_DCB512 __m512i Across(__m512i g, __m512i sUp, __m512i gUp, __m512i sDown, __m512i gDown, const double* qUp,
                         const double* qDown)
{
    if (mult == 2) {
        const __m512i samples = _mm512_add_epi32(sUp, sDown);
        const __m512i greens = _mm512_max_epi32(_mm512_add_epi32(gUp, gDown), _mm512_set1_epi32(1));
        return Join(ScaledSum(Low(g), Low(samples), Low(greens)), ScaledSum(High(g), High(samples), High(greens)));
    }
    const __m512i additive2 = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_sub_epi32(_mm512_sub_epi32(_mm512_add_epi32(g, g), gUp), gDown), sUp), sDown);
    if (mult == 0)
        return Clamp(_mm512_srai_epi32(additive2, 1));
    return Join(RatioOrAdditive(Low(g), Low(additive2), _mm512_loadu_pd(qUp), _mm512_loadu_pd(qDown)),
                RatioOrAdditive(High(g), High(additive2), _mm512_loadu_pd(qUp + 8), _mm512_loadu_pd(qDown + 8)));
}

// Where each of the 48 floats of sixteen pixels comes from: output vector t, element e is
// float 16t + e, that is channel (16t + e) % 3 of pixel (16t + e) / 3.
// Before that, pixel 2m of 32 takes lane m of the first of two vectors, pixel 2m + 1 lane m
// of the second: lowHalf picks pixels 0-15, highHalf 16-31.
struct sPixelOrder {
    alignas(64) int32_t fromFirstTwo[3][16];  // the pixel, plus 16 for channel 1
    alignas(64) int32_t pixel[3][16];
    alignas(64) int32_t lowHalf[16];
    alignas(64) int32_t highHalf[16];
    uint16_t third[3];  // the elements of channel 2
};

constexpr sPixelOrder MakePixelOrder()
{
    sPixelOrder o{};
    for (int m = 0; m < 8; ++m) {
        o.lowHalf[2 * m] = m;
        o.lowHalf[2 * m + 1] = 16 + m;
        o.highHalf[2 * m] = 8 + m;
        o.highHalf[2 * m + 1] = 24 + m;
    }
    for (int t = 0; t < 3; ++t) {
        for (int e = 0; e < 16; ++e) {
            const int f = 16 * t + e;
            o.pixel[t][e] = f / 3;
            o.fromFirstTwo[t][e] = f / 3 + (f % 3 == 1 ? 16 : 0);
            if (f % 3 == 2)
                o.third[t] = uint16_t(o.third[t] | (1u << e));
        }
    }
    return o;
}

constexpr sPixelOrder kPixelOrder = MakePixelOrder();

// The 16-bit elements of 16 pixels (4 each) that hold the samples, even columns first, for
// even and odd rows.
struct sSplitOrder {
    alignas(64) int16_t pick[2][32];
};

constexpr sSplitOrder MakeSplitOrder()
{
    sSplitOrder o{};
    for (int p = 0; p < 2; ++p) {
        for (int m = 0; m < 8; ++m) {
            // Red and green on even rows, green and blue on odd ones.
            o.pick[p][m] = int16_t(8 * m + p);
            o.pick[p][8 + m] = int16_t(8 * m + 4 + 1 + p);
        }
    }
    return o;
}

constexpr sSplitOrder kSplitOrder = MakeSplitOrder();

// Sixteen pixels of three channels (each channel's values in pixel order) as 48 floats in
// pixel order, streamed to out (64-byte aligned) past the caches.
LG_DCB512 void StreamPixels(const __m512 (&channels)[3], float* out)
{
    for (int t = 0; t < 3; ++t) {
        const __m512 two =
            _mm512_permutex2var_ps(channels[0], _mm512_load_si512(kPixelOrder.fromFirstTwo[t]), channels[1]);
        const __m512 all =
            _mm512_mask_permutexvar_ps(two, kPixelOrder.third[t], _mm512_load_si512(kPixelOrder.pixel[t]), channels[2]);
        _mm512_stream_ps(out + 16 * t, all);
    }
}

// The blocks of a row of parity p (red sites on even rows, blue on odd ones) that start on a
// green site or on a red or blue one: both are template arguments, so that the channels stay
// in registers.
template <int mult, bool horizontal, int p, bool greenFirst>
LG_DCB512 void Rows(const Dcb::sSiteRow& aboveRow, const Dcb::sSiteRow& thisRow, const Dcb::sSiteRow& belowRow,
                    int32_t first, int32_t blocks, float* out, const char* ahead)
{
    // Copies, so that the pointers stay in registers across the stores.
    const Dcb::sSiteRow above = aboveRow;
    const Dcb::sSiteRow row = thisRow;
    const Dcb::sSiteRow below = belowRow;
    constexpr int k = p == 0 ? 0 : 2;
    constexpr int d = 2 - k;
    // Site j of the row is column 2j + p, the green site after it 2j + p + 1; in the rows
    // above and below, the sites of those columns have index j + p (the diagonal on the
    // left j + p - 1).
    int32_t jg = (first - p - (greenFirst ? 1 : 0)) / 2;
    const __m512i lowOrder = _mm512_load_si512(kPixelOrder.lowHalf);
    const __m512i highOrder = _mm512_load_si512(kPixelOrder.highHalf);
    for (int32_t b = 0; b < blocks; ++b, jg += 16, out += 96) {
        if (ahead != nullptr) {
            // The 256 bytes of the samples row to be split next under this block.
            for (int line = 0; line < 4; ++line)
                _mm_prefetch(ahead + b * 256 + line * 64, _MM_HINT_T1);
        }
        const int32_t j = jg + (greenFirst ? 1 : 0);
        const int32_t n = jg + p;  // the rows above and below at the green sites' columns
        // Red and blue sites: the additive rule over the four diagonals.
        const __m512i s = Load(row.site + j);
        const __m512i g = Load(row.g + j);
        const int32_t leftDiag = j + p - 1;
        __m512i sum = _mm512_slli_epi32(g, 2);
        sum = _mm512_add_epi32(sum, _mm512_sub_epi32(Load(above.site + leftDiag), Load(above.g + leftDiag)));
        sum = _mm512_add_epi32(sum, _mm512_sub_epi32(Load(above.site + leftDiag + 1), Load(above.g + leftDiag + 1)));
        sum = _mm512_add_epi32(sum, _mm512_sub_epi32(Load(below.site + leftDiag), Load(below.g + leftDiag)));
        sum = _mm512_add_epi32(sum, _mm512_sub_epi32(Load(below.site + leftDiag + 1), Load(below.g + leftDiag + 1)));
        __m512 site[3];
        site[k] = _mm512_cvtepi32_ps(s);
        site[1] = _mm512_cvtepi32_ps(g);
        site[d] = _mm512_cvtepi32_ps(Clamp(_mm512_srai_epi32(sum, 2)));
        // Green sites jg..jg + 15.
        const __m512i gg = Load(row.green + n);
        __m512i along;
        __m512i across;
        if (horizontal) {
            along = _mm512_srli_epi32(_mm512_add_epi32(Load(row.site + jg), Load(row.site + jg + 1)), 1);
            across = Across<mult>(gg, Load(above.site + n), Load(above.g + n), Load(below.site + n), Load(below.g + n),
                                  above.q + n, below.q + n);
        } else {
            along = _mm512_srli_epi32(_mm512_add_epi32(Load(above.site + n), Load(below.site + n)), 1);
            across = Across<mult>(gg, Load(row.site + jg), Load(row.g + jg), Load(row.site + jg + 1),
                                  Load(row.g + jg + 1), row.q + jg, row.q + jg + 1);
        }
        __m512 green[3];
        green[1] = _mm512_cvtepi32_ps(gg);
        green[horizontal ? k : d] = _mm512_cvtepi32_ps(along);
        green[horizontal ? d : k] = _mm512_cvtepi32_ps(across);
        __m512 low[3];
        __m512 high[3];
        for (int ch = 0; ch < 3; ++ch) {
            const __m512 a = greenFirst ? green[ch] : site[ch];
            const __m512 z = greenFirst ? site[ch] : green[ch];
            low[ch] = _mm512_permutex2var_ps(a, lowOrder, z);
            high[ch] = _mm512_permutex2var_ps(a, highOrder, z);
        }
        StreamPixels(low, out);
        StreamPixels(high, out + 48);
    }
}

template <int mult, bool horizontal>
LG_DCB512 void RowsOfParity(const Dcb::sSiteRow& above, const Dcb::sSiteRow& row, const Dcb::sSiteRow& below, int p,
                            bool greenFirst, int32_t first, int32_t blocks, float* out, const char* ahead)
{
    switch (p * 2 + (greenFirst ? 1 : 0)) {
    case 0: Rows<mult, horizontal, 0, false>(above, row, below, first, blocks, out, ahead); break;
    case 1: Rows<mult, horizontal, 0, true>(above, row, below, first, blocks, out, ahead); break;
    case 2: Rows<mult, horizontal, 1, false>(above, row, below, first, blocks, out, ahead); break;
    default: Rows<mult, horizontal, 1, true>(above, row, below, first, blocks, out, ahead); break;
    }
}

}  // namespace

namespace Dcb {

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void SplitRow512(const uint16_t* dir, int32_t width,
                                                                          int32_t r, const sSiteRow& out)
{
    // Even columns to one array, odd ones to the other: which is the site array depends on
    // the row.
    const int p = r & 1;
    int32_t* even = p ? out.green : out.site;
    int32_t* odd = p ? out.site : out.green;
    const __m512i order = _mm512_load_si512(kSplitOrder.pick[p]);
    int32_t c = 0;
    for (; c + 16 <= width; c += 16) {
        const __m512i a = _mm512_loadu_si512(dir + c * 4);
        const __m512i b = _mm512_loadu_si512(dir + c * 4 + 32);
        const __m512i both = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(_mm512_permutex2var_epi16(a, order, b)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(even + c / 2), _mm512_castsi512_si256(both));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd + c / 2), _mm512_extracti64x4_epi64(both, 1));
    }
    for (; c < width; ++c) {
        int32_t* to = (c & 1) != 0 ? odd : even;
        to[c >> 1] = dir[c * 4 + CDcbInterpolation::ColorAt(r, c)];
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void SiteGreens512(const sSiteRow& above,
                                                                            const sSiteRow& row,
                                                                            const sSiteRow& below, int32_t r,
                                                                            bool horizontal, bool ratios,
                                                                            int32_t sites)
{
    const int p = r & 1;
    for (int32_t j = 0; j < sites; j += 16) {
        // Site j is column 2j + p: along the row its greens are green samples j + p - 1 and
        // j + p, across it the green samples j of the rows above and below.
        const __m512i sum = horizontal ? _mm512_add_epi32(Load(row.green + j + p - 1), Load(row.green + j + p))
                                       : _mm512_add_epi32(Load(above.green + j), Load(below.green + j));
        const __m512i g = _mm512_srli_epi32(sum, 1);
        _mm512_storeu_si512(row.g + j, g);
        if (ratios) {
            const __m512i one = _mm512_set1_epi32(1);
            const __m512i s1 = _mm512_add_epi32(Load(row.site + j), one);
            const __m512i g1 = _mm512_add_epi32(g, one);
            _mm512_storeu_pd(row.q + j, Quotient(Low(s1), Low(g1)));
            _mm512_storeu_pd(row.q + j + 8, Quotient(High(s1), High(g1)));
        }
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void ColourRows512(const sSiteRow& above,
                                                                            const sSiteRow& row,
                                                                            const sSiteRow& below, int32_t r,
                                                                            int32_t first, int32_t blocks,
                                                                            bool horizontal, int mult, float* out,
                                                                            const uint16_t* ahead)
{
    const char* next = reinterpret_cast<const char*>(ahead);
    const int p = r & 1;
    const bool greenFirst = ((first - p) & 1) != 0;
    switch (mult * 2 + (horizontal ? 1 : 0)) {
    case 0: RowsOfParity<0, false>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    case 1: RowsOfParity<0, true>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    case 2: RowsOfParity<1, false>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    case 3: RowsOfParity<1, true>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    case 4: RowsOfParity<2, false>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    default: RowsOfParity<2, true>(above, row, below, p, greenFirst, first, blocks, out, next); break;
    }
}

void StreamFence() { _mm_sfence(); }

}  // namespace Dcb

// The row loops of the Bayer recovery passes, sixteen samples at a time, in AVX2 and in
// AVX-512. This file alone is compiled for AVX2 (its AVX-512 functions say so one by one), and
// without fused multiply-adds, so every product and sum rounds as in the per-sample functions;
// callers reach it only after the processor has said what it runs. Everything here but the
// entry points has internal linkage, so no vector code can stand in for a function of another
// file.
//
// Exactness: the per-sample functions scale neighbour sums by 1/4 or 1/2 and then by the
// colour's gain; both steps are done here as one product with (scale * gain), which is the
// same number because the scales are powers of two. Every other operation is the same IEEE
// operation in the same order.

#include "processing/tone/highlight/HighlightRowsSimd.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cfloat>

namespace {

__m256i Load(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

/// Four doubles alternating even, odd.
__m256d Pattern(double even, double odd)
{
    return _mm256_setr_pd(even, odd, even, odd);
}

/// Lanes 0..3 (half 0) or 4..7 (half 1) of eight 32-bit integers as doubles.
__m256d Quarter(__m256i x, int half)
{
    return _mm256_cvtepi32_pd(half == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, 1));
}

/// Eight samples of a 16-lane vector (half 0: 0..7, half 1: 8..15) as 32-bit integers.
__m256i Widen(__m256i x, int half)
{
    return _mm256_cvtepu16_epi32(half == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, 1));
}

/// Values in 0..65535 truncated to integers and packed into eight 16-bit lanes.
__m128i Pack(__m256d a, __m256d b)
{
    return _mm_packus_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b));
}

void Store(uint16_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

/// Bits of the four lanes where x passes level.
uint32_t Passes(__m256d x, __m256d level)
{
    return uint32_t(_mm256_movemask_pd(_mm256_cmp_pd(x, level, _CMP_GT_OQ)));
}

/// Asks for the source row that a row loop reads first (the one below, or the own row of the
/// fast pass) and for the destination some way ahead: the processor's own prefetching leaves
/// both late, and the loop then waits on memory for about a quarter of its time.
void FetchAhead(const uint16_t* below, const uint16_t* dst)
{
    constexpr int kAhead = 512;  // samples
    _mm_prefetch(reinterpret_cast<const char*>(below + kAhead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(dst + kAhead), _MM_HINT_ET0);
}

/// The 3 x 3 windows of sixteen samples, the first centred at p.
struct sWindow {
    __m256i ul, u, ur, l, c, r, dl, d, dr;

    sWindow(const uint16_t* p, int stride)
        : ul(Load(p - stride - 1)), u(Load(p - stride)), ur(Load(p - stride + 1)), l(Load(p - 1)), c(Load(p)),
          r(Load(p + 1)), dl(Load(p + stride - 1)), d(Load(p + stride)), dr(Load(p + stride + 1))
    {
    }
};

/// Per colour, the factor of each column parity (even, odd) for the sums CurveRow takes: the
/// own sample, a pair or four neighbours, times the colour's gain. Red rows: red (own, row
/// pair), green (edges, own), blue (diagonals, column pair); blue rows: red (column pair,
/// diagonals), green (own, edges), blue (row pair, own).
void SumFactors(const HighlightRows::sRowParams& params, double m[3][2])
{
    const double* n = params.normGain;
    const double scale[2][3][2] = {{{1, 0.5}, {0.25, 1}, {0.25, 0.5}}, {{0.5, 0.25}, {1, 0.25}, {0.5, 1}}};
    for (int c = 0; c < 3; ++c)
        for (int odd = 0; odd < 2; ++odd)
            m[c][odd] = scale[params.blueRow ? 1 : 0][c][odd] * n[c];
}

struct sCurve {
    __m256d kneeIn, boLevelSum, invBoLevelSum, c0, c1, c2, fullScaleSumLum, amount, restGain, totalGain, boLevel;

    explicit sCurve(const HighlightRows::sRowParams& p)
        : kneeIn(_mm256_set1_pd(p.kneeIn)), boLevelSum(_mm256_set1_pd(p.boLevelSum)),
          invBoLevelSum(_mm256_set1_pd(p.invBoLevelSum)), c0(_mm256_set1_pd(p.curve[0])),
          c1(_mm256_set1_pd(p.curve[1])), c2(_mm256_set1_pd(p.curve[2])),
          fullScaleSumLum(_mm256_set1_pd(p.fullScaleSumLum)), amount(_mm256_set1_pd(p.amount)),
          restGain(_mm256_set1_pd(p.restGain)), totalGain(_mm256_set1_pd(p.totalGain)),
          boLevel(_mm256_set1_pd(p.boLevel))
    {
    }

    /// The compressed own value of each lane, clipped to 0..65535 and set to 65535 from the
    /// burn-out level on.
    __m256d Out(__m256d own, __m256d sum) const
    {
        const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1);
        const __m256d notPositive = _mm256_cmp_pd(sum, zero, _CMP_LE_OQ);
        const __m256d plain = _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(sum, kneeIn, _CMP_LT_OQ), notPositive),
                                           _mm256_cmp_pd(sum, boLevelSum, _CMP_EQ_OQ));
        const __m256d past = _mm256_cmp_pd(sum, boLevelSum, _CMP_GT_OQ);
        // Lanes that take a fixed factor divide by 1 instead of by a sum that may be 0.
        const __m256d s = _mm256_blendv_pd(sum, one, notPositive);
        const __m256d r = _mm256_mul_pd(s, invBoLevelSum);
        const __m256d poly =
            _mm256_add_pd(_mm256_add_pd(c0, _mm256_mul_pd(c1, r)), _mm256_mul_pd(_mm256_mul_pd(c2, r), r));
        const __m256d num = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(poly, fullScaleSumLum), amount),
                                          _mm256_mul_pd(restGain, s));
        __m256d f = _mm256_div_pd(num, s);
        f = _mm256_blendv_pd(f, one, past);
        f = _mm256_blendv_pd(f, totalGain, plain);
        const __m256d out = _mm256_mul_pd(own, f);
        const __m256d clipped = _mm256_min_pd(_mm256_max_pd(out, zero), _mm256_set1_pd(65535));
        return _mm256_blendv_pd(_mm256_set1_pd(65535), clipped, _mm256_cmp_pd(out, boLevel, _CMP_LT_OQ));
    }
};

template <bool blue>
int CurveRow256(const uint16_t* row, int stride, int begin, int end, const HighlightRows::sRowParams& params,
                uint16_t* dst, HighlightRows::sRedo* redo, int& redoCount)
{
    double f[3][2];
    SumFactors(params, f);
    const __m256d m0 = Pattern(f[0][0], f[0][1]), m1 = Pattern(f[1][0], f[1][1]), m2 = Pattern(f[2][0], f[2][1]);
    const __m256d bs0 = _mm256_set1_pd(params.blendStart[0]), bs1 = _mm256_set1_pd(params.blendStart[1]);
    const __m256d bs2 = _mm256_set1_pd(params.blendStart[2]);
    const sCurve curve(params);
    int j = begin;
    for (; j + 16 <= end; j += 16) {
        FetchAhead(row + j + stride, dst + j);
        const sWindow w(row + j, stride);
        uint32_t rebuild = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256i v = Widen(w.c, half);
            const __m256i column = _mm256_add_epi32(Widen(w.u, half), Widen(w.d, half));
            const __m256i pair = _mm256_add_epi32(Widen(w.l, half), Widen(w.r, half));
            const __m256i diagonals = _mm256_add_epi32(_mm256_add_epi32(Widen(w.ul, half), Widen(w.ur, half)),
                                                       _mm256_add_epi32(Widen(w.dl, half), Widen(w.dr, half)));
            const __m256i edges = _mm256_add_epi32(column, pair);
            // Odd lanes (0xAA) take the second operand.
            const __m256i e0 = blue ? _mm256_blend_epi32(column, diagonals, 0xAA) : _mm256_blend_epi32(v, pair, 0xAA);
            const __m256i e1 = blue ? _mm256_blend_epi32(v, edges, 0xAA) : _mm256_blend_epi32(edges, v, 0xAA);
            const __m256i e2 = blue ? _mm256_blend_epi32(pair, v, 0xAA) : _mm256_blend_epi32(diagonals, column, 0xAA);
            __m256d out[2];
            for (int q = 0; q < 2; ++q) {
                const __m256d v0 = _mm256_mul_pd(Quarter(e0, q), m0);
                const __m256d v1 = _mm256_mul_pd(Quarter(e1, q), m1);
                const __m256d v2 = _mm256_mul_pd(Quarter(e2, q), m2);
                rebuild |= (Passes(v0, bs0) | Passes(v1, bs1) | Passes(v2, bs2)) << (8 * half + 4 * q);
                const __m256d sum = _mm256_add_pd(_mm256_add_pd(v0, v1), v2);
                const __m256d mine = blue ? _mm256_blend_pd(v1, v2, 0xA) : _mm256_blend_pd(v0, v1, 0xA);
                out[q] = curve.Out(mine, sum);
            }
            Store(dst + j + 8 * half, Pack(out[0], out[1]));
        }
        if (rebuild != 0)
            redo[redoCount++] = {j, rebuild};
    }
    return j;
}

#define LG_AVX512 __attribute__((target("avx2,avx512f")))

/// Sixteen samples as 32-bit integers.
LG_AVX512 __m512i Load512(const uint16_t* p)
{
    return _mm512_cvtepu16_epi32(Load(p));
}

LG_AVX512 __m512d Pattern512(double even, double odd)
{
    return _mm512_broadcast_f64x4(_mm256_setr_pd(even, odd, even, odd));
}

/// Lanes 0..7 (half 0) or 8..15 (half 1) of sixteen 32-bit integers as doubles.
LG_AVX512 __m512d Half512(__m512i x, int half)
{
    return _mm512_cvtepi32_pd(half == 0 ? _mm512_castsi512_si256(x) : _mm512_extracti64x4_epi64(x, 1));
}

/// Values from 0 on truncated to integers, 65535 at most, and packed into sixteen 16-bit
/// lanes.
LG_AVX512 void Store512(uint16_t* p, __m512d a, __m512d b)
{
    const __m512i both =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(a)), _mm512_cvttpd_epi32(b), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi32_epi16(both));
}

struct sCurve512 {
    __m512d kneeIn, boLevelSum, invBoLevelSum, c0, c1, c2, fullScaleSumLum, amount, restGain, totalGain, boLevel;

    LG_AVX512 explicit sCurve512(const HighlightRows::sRowParams& p)
        : kneeIn(_mm512_set1_pd(p.kneeIn)), boLevelSum(_mm512_set1_pd(p.boLevelSum)),
          invBoLevelSum(_mm512_set1_pd(p.invBoLevelSum)), c0(_mm512_set1_pd(p.curve[0])),
          c1(_mm512_set1_pd(p.curve[1])), c2(_mm512_set1_pd(p.curve[2])),
          fullScaleSumLum(_mm512_set1_pd(p.fullScaleSumLum)), amount(_mm512_set1_pd(p.amount)),
          restGain(_mm512_set1_pd(p.restGain)), totalGain(_mm512_set1_pd(p.totalGain)),
          boLevel(_mm512_set1_pd(p.boLevel))
    {
    }

    /// As sCurve::Out, eight lanes at a time. inside: every sum lies below the curve's end,
    /// the knee is above 0 and the burn-out level at most 65535, so that only the knee decides
    /// between the curve and the plain gain and no output needs the upper clip; full: the
    /// amount is 1, where the plain-gain term of the curve is 0.
    template <bool inside, bool full>
    LG_AVX512 __m512d Out(__m512d own, __m512d sum) const
    {
        if constexpr (inside) {
            const __m512d zero = _mm512_setzero_pd();
            // A sum of 0 lies below the knee: its lane takes the plain gain, whatever its
            // quotient (the division does not trap).
            const __mmask8 plain = _mm512_cmp_pd_mask(sum, kneeIn, _CMP_LT_OQ);
            const __m512d s = sum;
            const __m512d r = _mm512_mul_pd(s, invBoLevelSum);
            const __m512d poly =
                _mm512_add_pd(_mm512_add_pd(c0, _mm512_mul_pd(c1, r)), _mm512_mul_pd(_mm512_mul_pd(c2, r), r));
            __m512d num = _mm512_mul_pd(poly, fullScaleSumLum);
            if constexpr (!full)
                num = _mm512_add_pd(_mm512_mul_pd(num, amount), _mm512_mul_pd(restGain, s));
            const __m512d f = _mm512_mask_blend_pd(plain, _mm512_div_pd(num, s), totalGain);
            const __m512d out = _mm512_mul_pd(own, f);
            return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(out, boLevel, _CMP_LT_OQ), _mm512_set1_pd(65535),
                                        _mm512_max_pd(out, zero));
        }
        const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1), top = _mm512_set1_pd(65535);
        const __mmask8 notPositive = _mm512_cmp_pd_mask(sum, zero, _CMP_LE_OQ);
        const __mmask8 plain = __mmask8(_mm512_cmp_pd_mask(sum, kneeIn, _CMP_LT_OQ) | notPositive |
                                        _mm512_cmp_pd_mask(sum, boLevelSum, _CMP_EQ_OQ));
        const __mmask8 past = _mm512_cmp_pd_mask(sum, boLevelSum, _CMP_GT_OQ);
        const __m512d s = _mm512_mask_blend_pd(notPositive, sum, one);
        const __m512d r = _mm512_mul_pd(s, invBoLevelSum);
        const __m512d poly =
            _mm512_add_pd(_mm512_add_pd(c0, _mm512_mul_pd(c1, r)), _mm512_mul_pd(_mm512_mul_pd(c2, r), r));
        const __m512d num = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(poly, fullScaleSumLum), amount),
                                          _mm512_mul_pd(restGain, s));
        __m512d f = _mm512_div_pd(num, s);
        f = _mm512_mask_blend_pd(past, f, one);
        f = _mm512_mask_blend_pd(plain, f, totalGain);
        const __m512d out = _mm512_mul_pd(own, f);
        const __m512d clipped = _mm512_min_pd(_mm512_max_pd(out, zero), top);
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(out, boLevel, _CMP_LT_OQ), top, clipped);
    }
};

/// What the rebuild of a sample needs beside its estimates, as vectors: the colour ratios of
/// a neutral highlight, the neutrality threshold, gains, blend starts and widths per colour.
struct sRebuild512 {
    __m512d ratioRG, ratioRB, ratioBG, neutralThr;
    __m512d gain[3], start[3], width[3];
    bool widthPositive[3];
    int minIndex, midIndex, maxIndex;

    LG_AVX512 explicit sRebuild512(const HighlightRows::sRowParams& p)
        : ratioRG(_mm512_set1_pd(p.ratioRG)), ratioRB(_mm512_set1_pd(p.ratioRB)), ratioBG(_mm512_set1_pd(p.ratioBG)),
          neutralThr(_mm512_set1_pd(p.neutralThr)), minIndex(p.minGainIndex), midIndex(p.midGainIndex),
          maxIndex(p.maxGainIndex)
    {
        for (int c = 0; c < 3; ++c) {
            gain[c] = _mm512_set1_pd(p.normGain[c]);
            start[c] = _mm512_set1_pd(p.blendStart[c]);
            width[c] = _mm512_set1_pd(p.blendWidth[c]);
            widthPositive[c] = p.blendWidth[c] > 0;
        }
    }
};

/// b where the mask is set, a elsewhere.
LG_AVX512 inline __attribute__((always_inline)) __m512d Pick(__mmask8 mask, __m512d a, __m512d b)
{
    return _mm512_mask_blend_pd(mask, a, b);
}

/// The larger of a and b as std::max(a, b) takes it: a unless a < b.
LG_AVX512 inline __attribute__((always_inline)) __m512d Larger(__m512d a, __m512d b)
{
    return Pick(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), a, b);
}

/// The mean of the two terms of a target; the larger alone where the colour of the smaller
/// is burned out.
LG_AVX512 inline __attribute__((always_inline)) __m512d Combine512(__m512d a, __mmask8 aBurned, __m512d b,
                                                                   __mmask8 bBurned)
{
    // (a + b) / 2 and (a + b) * 0.5 are the same rounding of the same quotient.
    const __m512d mean = _mm512_mul_pd(_mm512_add_pd(a, b), _mm512_set1_pd(0.5));
    const __mmask8 greater = _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
    const __mmask8 equal = _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
    const __m512d r = Pick(__mmask8(greater & bBurned), mean, a);
    return Pick(__mmask8(~greater & ~equal & aBurned), r, b);
}

/// RebuildSamples, with the per-sample function's operations in its order.
LG_AVX512 void RebuildSamples512(const HighlightRows::sRebuildLanes& lanes, const HighlightRows::sRowParams& params,
                                 uint16_t out[8])
{
    // Per site, the scale of each colour's sum (1: the own sample, 1/2: a pair, 1/4: four
    // neighbours) and the own colour. A pair is burned out when both marks are, four when all
    // are: past 255 and 765 in mark sums; the own sample when its mark is not 0.
    static constexpr double kScale[4][3] = {{1, 0.25, 0.25}, {0.5, 1, 0.5}, {0.5, 1, 0.5}, {0.25, 0.25, 1}};
    static constexpr int kOwn[4] = {0, 1, 1, 2};
    alignas(64) double scale[3][8];
    __mmask8 flags[3] = {0, 0, 0}, own[3] = {0, 0, 0};
    for (int l = 0; l < 8; ++l) {
        const int site = lanes.site[l] & 3;
        for (int c = 0; c < 3; ++c) {
            const double s = kScale[site][c];
            scale[c][l] = s;
            const int32_t limit = s == 1 ? 0 : s == 0.5 ? 255 : 765;
            if (lanes.marks[c][l] > limit)
                flags[c] = __mmask8(flags[c] | 1u << l);
        }
        own[kOwn[site]] = __mmask8(own[kOwn[site]] | 1u << l);
    }
    const sRebuild512 k(params);
    const sCurve512 curve(params);
    __m512d e[3], v[3];
    for (int c = 0; c < 3; ++c) {
        const __m512d x =
            _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.sums[c])));
        e[c] = _mm512_mul_pd(x, _mm512_load_pd(scale[c]));
        v[c] = _mm512_mul_pd(e[c], k.gain[c]);
    }
    // The targets: each colour from the other two through the neutral ratios (the larger
    // term alone where the colour of the smaller is burned out), never below its estimate.
    __m512d t[3] = {
        Combine512(_mm512_div_pd(e[1], k.ratioRG), flags[1], _mm512_div_pd(e[2], k.ratioRB), flags[2]),
        Combine512(_mm512_mul_pd(e[0], k.ratioRG), flags[0], _mm512_mul_pd(e[2], k.ratioBG), flags[2]),
        Combine512(_mm512_div_pd(e[1], k.ratioBG), flags[1], _mm512_mul_pd(e[0], k.ratioRB), flags[0]),
    };
    // The colours of the gain order are indices; each colour is tested in turn so that the
    // vectors stay in registers. A burned-out colour of the largest gain keeps its estimate.
    for (int c = 0; c < 3; ++c) {
        t[c] = Larger(t[c], e[c]);
        if (c == k.maxIndex)
            t[c] = Pick(flags[c], t[c], e[c]);
        t[c] = _mm512_mul_pd(t[c], k.gain[c]);
    }
    // Near-neutral samples: the colours of the smallest and middle gains lifted to the largest
    // target.
    const __mmask8 neutral =
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(e[1], e[0])), k.neutralThr, _CMP_LT_OQ) &
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(e[1], e[2])), k.neutralThr, _CMP_LT_OQ);
    if (neutral != 0) {
        const __m512d m = Larger(Larger(t[0], t[1]), t[2]);
        for (int c = 0; c < 3; ++c) {
            if (c == k.minIndex)
                t[c] = Pick(neutral, t[c], Larger(t[c], m));
        }
        for (int c = 0; c < 3; ++c) {
            if (c == k.midIndex)
                t[c] = Pick(neutral, t[c], Larger(t[c], m));
        }
    }
    // Each gained estimate blended towards its target above its blend start.
    const __m512d one = _mm512_set1_pd(1);
    for (int c = 0; c < 3; ++c) {
        const __m512d x = v[c];
        const __mmask8 blend =
            _mm512_cmp_pd_mask(x, t[c], _CMP_LT_OQ) & _mm512_cmp_pd_mask(x, k.start[c], _CMP_GT_OQ);
        if (blend == 0)
            continue;
        const __m512d u = k.widthPositive[c] ? _mm512_div_pd(_mm512_sub_pd(x, k.start[c]), k.width[c]) : one;
        const __mmask8 low = _mm512_cmp_pd_mask(u, _mm512_setzero_pd(), _CMP_LE_OQ);
        const __mmask8 high = _mm512_cmp_pd_mask(u, one, _CMP_GE_OQ);
        const __m512d mixed = _mm512_add_pd(_mm512_mul_pd(x, _mm512_sub_pd(one, u)), _mm512_mul_pd(t[c], u));
        v[c] = Pick(__mmask8(blend & ~low), x, Pick(high, mixed, t[c]));
    }
    // The compression curve on their sum, applied to the own colour.
    const __m512d mine = Pick(own[2], Pick(own[1], v[0], v[1]), v[2]);
    const __m512d result = curve.Out<false, false>(mine, _mm512_add_pd(_mm512_add_pd(v[0], v[1]), v[2]));
    alignas(32) int32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), _mm512_cvttpd_epi32(result));
    for (int l = 0; l < 8; ++l)
        out[l] = uint16_t(values[l]);
}

/// Thirty-two samples from p on, as two vectors of sixteen 32-bit lanes: even (p[0], p[2], ...)
/// and odd (p[1], p[3], ...) columns, with the left neighbours of the even ones and the right
/// neighbours of the odd ones. Each sample parity then has a vector of its own.
struct sColumns512 {
    __m512i even, odd, left, right;

    LG_AVX512 explicit sColumns512(const uint16_t* p)
    {
        const __m512i low = _mm512_set1_epi32(0xffff);
        const __m512i at = _mm512_loadu_si512(p);
        even = _mm512_and_si512(at, low);
        odd = _mm512_srli_epi32(at, 16);
        left = _mm512_and_si512(_mm512_loadu_si512(p - 1), low);
        right = _mm512_srli_epi32(_mm512_loadu_si512(p + 1), 16);
    }
};

/// The three estimates' factors and blend-start limits of one column parity, as vectors.
struct sParity512 {
    __m512d m0, m1, m2;
    __m512i limit0, limit1, limit2;

    LG_AVX512 sParity512(const HighlightRows::sRowParams& params, int odd)
    {
        double f[3][2];
        SumFactors(params, f);
        m0 = _mm512_set1_pd(f[0][odd]);
        m1 = _mm512_set1_pd(f[1][odd]);
        m2 = _mm512_set1_pd(f[2][odd]);
        limit0 = _mm512_set1_epi32(params.passLimit[0][odd]);
        limit1 = _mm512_set1_epi32(params.passLimit[1][odd]);
        limit2 = _mm512_set1_epi32(params.passLimit[2][odd]);
    }
};

/// The gained estimates of sixteen samples of one parity: their sums and own values by halves
/// of eight, and the lanes where one passes its blend start.
struct sParityBlock512 {
    __m512d sum[2], mine[2];
    uint32_t rebuild;
};

/// own: which estimate is the sample's own colour.
template <int own>
LG_AVX512 inline __attribute__((always_inline)) sParityBlock512 Estimates512(__m512i e0, __m512i e1, __m512i e2,
                                                                             const sParity512& k)
{
    sParityBlock512 b;
    // A gained estimate passes its blend start exactly where its sum passes the limit.
    b.rebuild = _mm512_cmpgt_epi32_mask(e0, k.limit0) | _mm512_cmpgt_epi32_mask(e1, k.limit1) |
                _mm512_cmpgt_epi32_mask(e2, k.limit2);
    for (int half = 0; half < 2; ++half) {
        const __m512d v0 = _mm512_mul_pd(Half512(e0, half), k.m0);
        const __m512d v1 = _mm512_mul_pd(Half512(e1, half), k.m1);
        const __m512d v2 = _mm512_mul_pd(Half512(e2, half), k.m2);
        b.sum[half] = _mm512_add_pd(_mm512_add_pd(v0, v1), v2);
        b.mine[half] = own == 0 ? v0 : own == 1 ? v1 : v2;
    }
    return b;
}

/// Bits of the even lanes (0, 2, ...) from even, of the odd ones from odd.
uint32_t Interleave(uint32_t even, uint32_t odd)
{
    auto spread = [](uint32_t x) {
        x = (x | (x << 8)) & 0x00ff00ffu;
        x = (x | (x << 4)) & 0x0f0f0f0fu;
        x = (x | (x << 2)) & 0x33333333u;
        return (x | (x << 1)) & 0x55555555u;
    };
    return spread(even) | spread(odd) << 1;
}

/// The estimates of thirty-two samples from p on, by column parity. Red rows: red (own, row
/// pair), green (edges, own), blue (diagonals, column pair); blue rows: red (column pair,
/// diagonals), green (own, edges), blue (row pair, own).
template <bool blue>
LG_AVX512 inline __attribute__((always_inline)) void Block512(const uint16_t* p, int stride, const sParity512& even,
                                                              const sParity512& odd, sParityBlock512& outEven,
                                                              sParityBlock512& outOdd)
{
    const sColumns512 u(p - stride), c(p), d(p + stride);
    // Even columns: left neighbours in left, right ones in odd; odd columns: left in even,
    // right in right.
    const __m512i evenColumn = _mm512_add_epi32(u.even, d.even), evenPair = _mm512_add_epi32(c.left, c.odd);
    const __m512i oddColumn = _mm512_add_epi32(u.odd, d.odd), oddPair = _mm512_add_epi32(c.even, c.right);
    if constexpr (!blue) {
        const __m512i diagonals =
            _mm512_add_epi32(_mm512_add_epi32(u.left, u.odd), _mm512_add_epi32(d.left, d.odd));
        outEven = Estimates512<0>(c.even, _mm512_add_epi32(evenColumn, evenPair), diagonals, even);
        outOdd = Estimates512<1>(oddPair, c.odd, oddColumn, odd);
    } else {
        const __m512i diagonals =
            _mm512_add_epi32(_mm512_add_epi32(u.even, u.right), _mm512_add_epi32(d.even, d.right));
        outEven = Estimates512<1>(evenColumn, c.even, evenPair, even);
        outOdd = Estimates512<2>(diagonals, _mm512_add_epi32(oddColumn, oddPair), c.odd, odd);
    }
}

/// Sixteen results of one parity in 0..65535, truncated to integers, in 32-bit lanes.
LG_AVX512 __m512i Truncate512(__m512d a, __m512d b)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(a)), _mm512_cvttpd_epi32(b), 1);
}

#define LG_AVX512BW __attribute__((target("avx2,avx512f,avx512bw")))

/// Bit l (below lanes, 16 or 32) set where the 3 x 3 window of the sample at p + l holds what
/// the window two rows up holds: its samples and, when marks is not null, the burn-out marks
/// around marks + l. Reads columns -1 to lanes of the five rows.
template <int lanes>
LG_AVX512BW uint32_t SameWindows(const uint16_t* p, int stride, const uint8_t* marks, int mapStride)
{
    constexpr __mmask32 kLanes = lanes == 32 ? ~__mmask32(0) : (__mmask32(1) << lanes) - 1;
    __mmask32 same = kLanes;
    for (int dy = -1; dy <= 1; ++dy) {
        const uint16_t* a = p + int64_t(dy) * stride;
        const uint16_t* b = a - 2 * int64_t(stride);
        // Each of the three columns of the windows, the lanes' own masked loads.
        for (int dx = -1; dx <= 1; ++dx)
            same &= _mm512_mask_cmpeq_epi16_mask(kLanes, _mm512_maskz_loadu_epi16(kLanes, a + dx),
                                                 _mm512_maskz_loadu_epi16(kLanes, b + dx));
        if (marks != nullptr) {
            const uint8_t* m = marks + int64_t(dy) * mapStride;
            const uint8_t* n = m - 2 * int64_t(mapStride);
            for (int dx = -1; dx <= 1; ++dx)
                same &= __mmask32(_mm512_mask_cmpeq_epi8_mask(kLanes, _mm512_maskz_loadu_epi8(kLanes, m + dx),
                                                              _mm512_maskz_loadu_epi8(kLanes, n + dx)));
        }
    }
    return same;
}

/// Of the named lanes of thirty-two samples of a Bayer row (bit l: the sample at p + l, its
/// result at out + l), those whose windows hold what the windows two rows up hold take the
/// results found there (above + l): without local maps a result is a function of the window
/// and the Bayer site alone. Returns the other lanes.
LG_AVX512BW __attribute__((noinline)) uint32_t CopyRepeated32(const uint16_t* p, int stride, const uint8_t* marks,
                                                              int mapStride, const uint16_t* above, uint16_t* out,
                                                              uint32_t lanes)
{
    const uint32_t copied = lanes & SameWindows<32>(p, stride, marks, mapStride);
    if (copied != 0)
        _mm512_mask_storeu_epi16(out, copied, _mm512_loadu_si512(above));
    return lanes & ~copied;
}

template <bool blue, bool inside, bool full>
LG_AVX512 int CurveRow512(const uint16_t* row, int stride, int begin, int end,
                          const HighlightRows::sRowParams& params, uint16_t* dst,
                          const HighlightRows::sRowRepeat& repeat, HighlightRows::sRedo* redo, int& redoCount)
{
    constexpr int kBlock = 32;
    const sParity512 even(params, 0), odd(params, 1);
    const sCurve512 curve(params);
    // The last block of a row ends at its end, or one sample short of it: blocks start at
    // even columns.
    const int last = (end - kBlock) & ~1;
    int j = begin;
    if (end - j < kBlock) {
        if (last < 0 || last + kBlock <= j)
            return j;
        j = last;
    }
    // The estimates of the next block are taken before the curve of this one, so that the
    // processor has independent work beside the long chain of the curve.
    sParityBlock512 nextEven, nextOdd;
    Block512<blue>(row + j, stride, even, odd, nextEven, nextOdd);
    for (;;) {
        const sParityBlock512 e = nextEven, o = nextOdd;
        const bool clear = (e.rebuild | o.rebuild) == 0;
        // The next block: a whole one, or the last of the row ending at its end.
        const int next = j + 2 * kBlock <= end ? j + kBlock : j + kBlock < last + kBlock ? last : -1;
        FetchAhead(row + j + stride, dst + j);
        if (next >= 0)
            Block512<blue>(row + next, stride, even, odd, nextEven, nextOdd);
        const __m512i evenOut = Truncate512(curve.Out<inside, full>(e.mine[0], e.sum[0]),
                                            curve.Out<inside, full>(e.mine[1], e.sum[1]));
        const __m512i oddOut = Truncate512(curve.Out<inside, full>(o.mine[0], o.sum[0]),
                                           curve.Out<inside, full>(o.mine[1], o.sum[1]));
        _mm512_storeu_si512(dst + j, _mm512_or_si512(evenOut, _mm512_slli_epi32(oddOut, 16)));
        if (!clear) [[unlikely]] {
            // Inside clipped areas and along their sides most windows repeat two rows up.
            uint32_t lanes = Interleave(e.rebuild, o.rebuild);
            const uint8_t* marks = repeat.marks != nullptr ? repeat.marks + j : nullptr;
            if (repeat.above != nullptr)
                lanes = CopyRepeated32(row + j, stride, marks, repeat.mapStride, repeat.above + j, dst + j, lanes);
            // The next row's blocks that need the rebuild mostly lie below this one and read
            // one map row more: fetch it while the rows are worked on.
            if (marks != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(marks + 2 * int64_t(repeat.mapStride) - 1), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(marks + 2 * int64_t(repeat.mapStride) + kBlock),
                             _MM_HINT_T0);
            }
            if (lanes != 0)
                redo[redoCount++] = {j, lanes};
        }
        j += kBlock;
        if (next < 0)
            return j;
        j = next;
    }
}

LG_AVX512 int OwnRow512(const uint16_t* row, int begin, int end, const HighlightRows::sRowParams& params,
                        uint16_t* dst, HighlightRows::sRedo* redo, int& redoCount)
{
    const __m512d gain = Pattern512(params.ownGain[0], params.ownGain[1]);
    const __m512d start = Pattern512(params.ownBlendStart[0], params.ownBlendStart[1]);
    int j = begin;
    for (; j + 16 <= end; j += 16) {
        FetchAhead(row + j, dst + j);
        const __m512i w = Load512(row + j);
        const __m512d a = _mm512_mul_pd(Half512(w, 0), gain), b = _mm512_mul_pd(Half512(w, 1), gain);
        Store512(dst + j, a, b);
        const uint32_t rebuild = uint32_t(_mm512_cmp_pd_mask(a, start, _CMP_GT_OQ)) |
                                 uint32_t(_mm512_cmp_pd_mask(b, start, _CMP_GT_OQ)) << 8;
        if (rebuild != 0)
            redo[redoCount++] = {j, rebuild};
    }
    return j;
}

int OwnRow256(const uint16_t* row, int begin, int end, const HighlightRows::sRowParams& params, uint16_t* dst,
              HighlightRows::sRedo* redo, int& redoCount)
{
    const __m256d gain = Pattern(params.ownGain[0], params.ownGain[1]);
    const __m256d start = Pattern(params.ownBlendStart[0], params.ownBlendStart[1]);
    int j = begin;
    for (; j + 16 <= end; j += 16) {
        FetchAhead(row + j, dst + j);
        const __m256i v = Load(row + j);
        uint32_t rebuild = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256i w = Widen(v, half);
            const __m256d a = _mm256_mul_pd(Quarter(w, 0), gain), b = _mm256_mul_pd(Quarter(w, 1), gain);
            rebuild |= (Passes(a, start) | Passes(b, start) << 4) << (8 * half);
            Store(dst + j + 8 * half, Pack(a, b));
        }
        if (rebuild != 0)
            redo[redoCount++] = {j, rebuild};
    }
    return j;
}

}  // namespace

namespace HighlightRows {

uint32_t SameAsTwoRowsUp(const uint16_t* p, int stride, const uint8_t* marks, int mapStride)
{
    return SameWindows<16>(p, stride, marks, mapStride);
}


void SetPassLimits(sRowParams& params)
{
    // The largest sum of up to four samples.
    constexpr int32_t kMaxSum = 4 * 65535;
    double f[3][2];
    SumFactors(params, f);
    for (int c = 0; c < 3; ++c) {
        for (int odd = 0; odd < 2; ++odd) {
            // With a positive factor the rounded product never falls as the sum grows: find
            // the first sum whose product passes the blend start (none: kMaxSum + 1).
            const double factor = f[c][odd], start = params.blendStart[c];
            int32_t low = 0, high = kMaxSum + 1;
            while (low < high) {
                const int32_t mid = low + (high - low) / 2;
                if (double(mid) * factor > start)
                    high = mid;
                else
                    low = mid + 1;
            }
            params.passLimit[c][odd] = low - 1;
        }
    }
}

int VectorWidth(int widest)
{
    static const int processor = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 512
                                 : __builtin_cpu_supports("avx2")                                        ? 256
                                                                                                         : 0;
    return widest >= 512 ? processor : widest >= 256 ? std::min(processor, 256) : 0;
}

int OwnRow(int width, const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst, sRedo* redo,
           int& redoCount)
{
    return width >= 512 ? OwnRow512(row, begin, end, params, dst, redo, redoCount)
                        : OwnRow256(row, begin, end, params, dst, redo, redoCount);
}

void RebuildSamples(const sRebuildLanes& lanes, const sRowParams& params, uint16_t out[8])
{
    RebuildSamples512(lanes, params, out);
}

int CurveRow(int width, const uint16_t* row, int stride, int begin, int end, const sRowParams& params,
             uint16_t* dst, const sRowRepeat& repeat, sRedo* redo, int& redoCount)
{
    if (width >= 512) {
        using Loop =
            int (*)(const uint16_t*, int, int, int, const sRowParams&, uint16_t*, const sRowRepeat&, sRedo*, int&);
        static constexpr Loop kLoops[2][2][2] = {
            {{CurveRow512<false, false, false>, CurveRow512<false, false, true>},
             {CurveRow512<false, true, false>, CurveRow512<false, true, true>}},
            {{CurveRow512<true, false, false>, CurveRow512<true, false, true>},
             {CurveRow512<true, true, false>, CurveRow512<true, true, true>}},
        };
        return kLoops[params.blueRow][params.inside][params.fullAmount](row, stride, begin, end, params, dst, repeat,
                                                                        redo, redoCount);
    }
    return params.blueRow ? CurveRow256<true>(row, stride, begin, end, params, dst, redo, redoCount)
                          : CurveRow256<false>(row, stride, begin, end, params, dst, redo, redoCount);
}

}  // namespace HighlightRows

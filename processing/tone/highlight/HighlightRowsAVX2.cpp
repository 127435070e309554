// The quiet-row loops of the Bayer recovery passes, sixteen samples at a time. This file alone
// is compiled for AVX2 (without fused multiply-adds, so every product and sum rounds as in the
// per-sample functions); callers reach it only after the processor has said it has AVX2.
// Everything here but the entry points has internal linkage, so no AVX2 code can stand in
// for a function of another file.
//
// Exactness: the per-sample functions scale neighbour sums by 1/4 or 1/2 and then by the
// colour's gain; both steps are done here as one product with (scale * gain), which is the
// same number because the scales are powers of two. Every other operation is the same IEEE
// operation in the same order.

#include "processing/tone/highlight/HighlightRowsAVX2.h"

#include <immintrin.h>

namespace {

__m256i Load(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

/// Sixteen 16-bit lanes alternating even, odd.
__m256i Pattern(uint16_t even, uint16_t odd)
{
    return _mm256_set1_epi32(int(uint32_t(even) | uint32_t(odd) << 16));
}

/// Four doubles alternating even, odd.
__m256d Pattern(double even, double odd)
{
    return _mm256_setr_pd(even, odd, even, odd);
}

/// Nonzero lanes where a sample is above its level.
__m256i Above(__m256i samples, __m256i level)
{
    return _mm256_subs_epu16(samples, level);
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

}  // namespace

namespace HighlightRows {

bool HasHighlightAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

int OwnRowAVX2(const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst)
{
    const __m256i level = Pattern(params.ownLevel[0], params.ownLevel[1]);
    const __m256d gain = Pattern(params.ownGain[0], params.ownGain[1]);
    int j = begin;
    for (; j + 16 <= end; j += 16) {
        const __m256i v = Load(row + j);
        const __m256i above = Above(v, level);
        if (!_mm256_testz_si256(above, above))
            break;
        for (int half = 0; half < 2; ++half) {
            const __m256i w = Widen(v, half);
            Store(dst + j + 8 * half,
                  Pack(_mm256_mul_pd(Quarter(w, 0), gain), _mm256_mul_pd(Quarter(w, 1), gain)));
        }
    }
    return j;
}

int CurveRowAVX2(const uint16_t* row, int stride, int begin, int end, const sRowParams& params, uint16_t* dst)
{
    const __m256i own = Pattern(params.ownLevel[0], params.ownLevel[1]);
    const __m256i ownShifted = Pattern(params.ownLevel[1], params.ownLevel[0]);
    const __m256i other = Pattern(params.otherLevel[0], params.otherLevel[1]);
    const __m256i otherShifted = Pattern(params.otherLevel[1], params.otherLevel[0]);
    const double* n = params.normGain;
    const bool blue = params.blueRow;
    // Per colour: the sum each lane takes (own sample, pair or four of neighbours) times its
    // scale and the colour's gain. Red rows: red (own, row pair), green (edges, own), blue
    // (diagonals, column pair); blue rows: red (column pair, diagonals), green (own, edges),
    // blue (row pair, own).
    const __m256d m0 = blue ? Pattern(0.5 * n[0], 0.25 * n[0]) : Pattern(n[0], 0.5 * n[0]);
    const __m256d m1 = blue ? Pattern(n[1], 0.25 * n[1]) : Pattern(0.25 * n[1], n[1]);
    const __m256d m2 = blue ? Pattern(0.5 * n[2], n[2]) : Pattern(0.25 * n[2], 0.5 * n[2]);
    const sCurve curve(params);
    int j = begin;
    for (; j + 16 <= end; j += 16) {
        const uint16_t* p = row + j;
        const __m256i ul = Load(p - stride - 1), u = Load(p - stride), ur = Load(p - stride + 1);
        const __m256i l = Load(p - 1), c = Load(p), r = Load(p + 1);
        const __m256i dl = Load(p + stride - 1), d = Load(p + stride), dr = Load(p + stride + 1);
        __m256i above = _mm256_or_si256(Above(c, own), _mm256_or_si256(Above(l, ownShifted), Above(r, ownShifted)));
        above = _mm256_or_si256(above, _mm256_or_si256(Above(u, other), Above(d, other)));
        above = _mm256_or_si256(above, _mm256_or_si256(Above(ul, otherShifted), Above(ur, otherShifted)));
        above = _mm256_or_si256(above, _mm256_or_si256(Above(dl, otherShifted), Above(dr, otherShifted)));
        if (!_mm256_testz_si256(above, above))
            break;
        for (int half = 0; half < 2; ++half) {
            const __m256i v = Widen(c, half);
            const __m256i column = _mm256_add_epi32(Widen(u, half), Widen(d, half));
            const __m256i pair = _mm256_add_epi32(Widen(l, half), Widen(r, half));
            const __m256i diagonals = _mm256_add_epi32(_mm256_add_epi32(Widen(ul, half), Widen(ur, half)),
                                                       _mm256_add_epi32(Widen(dl, half), Widen(dr, half)));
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
                const __m256d sum = _mm256_add_pd(_mm256_add_pd(v0, v1), v2);
                const __m256d mine = blue ? _mm256_blend_pd(v1, v2, 0xA) : _mm256_blend_pd(v0, v1, 0xA);
                out[q] = curve.Out(mine, sum);
            }
            Store(dst + j + 8 * half, Pack(out[0], out[1]));
        }
    }
    return j;
}

}  // namespace HighlightRows

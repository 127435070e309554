// The map test's line spreads in AVX-512, eight listed pixels to a vector, one pixel to a
// 64-bit lane. The pixels a row's map test reaches are scattered along it, so each lane
// gathers its own pixel's neighbours (a whole pixel of the work image, 4 values, in one
// 64-bit element) and candidate colours. The spreads are the scalar code's double operations
// in the same order (a third taken with two fused multiply-adds that give the quotient's
// bits), and this file is compiled without contraction, so that no other product and sum are
// merged: the same bits. Callers reach this file only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"

#define LG_DCB512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq")))

namespace {

LG_DCB512 inline __m512d Channel(__m512i pixel, int q)
{
    return _mm512_cvtepi64_pd(
        _mm512_and_si512(_mm512_srl_epi64(pixel, _mm_cvtsi32_si128(16 * q)), _mm512_set1_epi64(0xFFFF)));
}

// x / 3 without the divider, which the square roots keep busy: the product with the nearest
// double to 1/3 is within an ulp of the quotient, and one step on its remainder (exact in a
// fused multiply-add) then gives the correctly rounded quotient (Markstein's theorem; the
// operands here are far from overflow and from the subnormals). Only a zero's sign may differ
// (-0 / 3 gives +0), which the spread never shows: a mean enters it only squared.
LG_DCB512 inline __m512d Third(__m512d x)
{
    const __m512d third = _mm512_set1_pd(1.0 / 3);
    const __m512d q = _mm512_mul_pd(x, third);
    const __m512d remainder = _mm512_fnmadd_pd(q, _mm512_set1_pd(3), x);
    return _mm512_fmadd_pd(remainder, third, q);
}

// Population variance of three values in each lane.
LG_DCB512 inline __m512d Variance3(__m512d a, __m512d b, __m512d c)
{
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(a, b), c);
    const __m512d squares =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)), _mm512_mul_pd(c, c));
    const __m512d mean = Third(sum);
    return _mm512_sub_pd(Third(squares), _mm512_mul_pd(mean, mean));
}

// The spread of a variance: 0 where rounding makes it negative, a value that is not a number
// staying one.
LG_DCB512 inline __m512d Spread(__m512d var)
{
    const __mmask8 negative = _mm512_cmp_pd_mask(var, _mm512_setzero_pd(), _CMP_LT_OQ);
    return _mm512_mask_mov_pd(_mm512_sqrt_pd(var), negative, _mm512_setzero_pd());
}

// The spread within a relative 2^-14 (the reciprocal square root estimate): 0 exactly where the
// variance is not above 0, not a number where it is none.
LG_DCB512 inline __m512d RoughSpread(__m512d var)
{
    const __mmask8 positive = _mm512_cmp_pd_mask(var, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __mmask8 none = _mm512_cmp_pd_mask(var, var, _CMP_UNORD_Q);
    return _mm512_mask_mul_pd(_mm512_maskz_mov_pd(none, var), positive, var, _mm512_rsqrt14_pd(var));
}

// Lanes where a and b (sums of non-negative terms, each within a relative 2^-14) are far enough
// apart for their order to be that of the exact values: by more than 2^-10 of their sum.
LG_DCB512 inline __mmask8 Apart(__m512d a, __m512d b)
{
    const __m512d gap = _mm512_abs_pd(_mm512_sub_pd(a, b));
    return _mm512_cmp_pd_mask(gap, _mm512_mul_pd(_mm512_set1_pd(1.0 / 1024), _mm512_add_pd(a, b)), _CMP_GT_OQ);
}

}  // namespace

LG_DCB512 void Dcb::MapLineSpreads512(const uint16_t* image, const float* hor, const float* ver, int32_t w,
                                      const int64_t* pixels, int32_t n, bool colours, const sMapSpreads& out,
                                      uint8_t* exact, double alpha)
{
    const auto* words = reinterpret_cast<const long long*>(image);
    // Rough spreads keep the order of the blended sums only where every term is non-negative.
    const bool rough = exact != nullptr && alpha >= 0 && alpha <= 1;
    const __m512d keep = _mm512_set1_pd(1 - alpha);
    const __m512d weight = _mm512_set1_pd(alpha);
    for (int32_t i = 0; i < n; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(n - i);
        const __m512i p = _mm512_maskz_loadu_epi64(m, pixels + i);
        const __m512i p3 = _mm512_mullo_epi64(p, _mm512_set1_epi64(3));
        // The variances of G - R and G - B, then of R, G and B, of each direction's line.
        __m512d var[2][5];
        for (int direction = 0; direction < 2; ++direction) {
            const float* cand = direction == 1 ? ver : hor;
            const __m512i step = _mm512_set1_epi64(direction == 1 ? w : 1);
            const __m512i before =
                _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), m, _mm512_sub_epi64(p, step), words, 8);
            const __m512i after =
                _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), m, _mm512_add_epi64(p, step), words, 8);
            __m512d v[3][3];  // position (before, centre, after), colour
            for (int q = 0; q < 3; ++q) {
                v[0][q] = Channel(before, q);
                v[1][q] = _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), m,
                                                                   _mm512_add_epi64(p3, _mm512_set1_epi64(q)), cand,
                                                                   4));
                v[2][q] = Channel(after, q);
            }
            __m512d gr[3], gb[3];
            for (int k = 0; k < 3; ++k) {
                gr[k] = _mm512_sub_pd(v[k][1], v[k][0]);
                gb[k] = _mm512_sub_pd(v[k][1], v[k][2]);
            }
            var[direction][0] = Variance3(gr[0], gr[1], gr[2]);
            var[direction][1] = Variance3(gb[0], gb[1], gb[2]);
            for (int q = 0; colours && q < 3; ++q)
                var[direction][2 + q] = Variance3(v[0][q], v[1][q], v[2][q]);
        }
        __m512d differences[2];
        __m512d spreads[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
        bool settled = false;
        if (rough) {
            for (int d = 0; d < 2; ++d) {
                differences[d] = _mm512_add_pd(RoughSpread(var[d][0]), RoughSpread(var[d][1]));
                for (int q = 0; colours && q < 3; ++q)
                    spreads[d] = _mm512_add_pd(spreads[d], RoughSpread(var[d][2 + q]));
            }
            __mmask8 apart;
            if (colours) {
                // The vote's mean from 0 to 1, either code: the blended sums at its two ends
                // (the horizontal line's colours with the horizontal code and a mean of 0, or
                // the vertical one's with a mean of 1), in the same order at both.
                const __m512d h = _mm512_mul_pd(keep, differences[0]);
                const __m512d v = _mm512_mul_pd(keep, differences[1]);
                const __m512d hWide = _mm512_add_pd(h, _mm512_mul_pd(weight, spreads[0]));
                const __m512d vWide = _mm512_add_pd(v, _mm512_mul_pd(weight, spreads[1]));
                const __mmask8 first = _mm512_cmp_pd_mask(hWide, v, _CMP_GT_OQ);
                const __mmask8 second = _mm512_cmp_pd_mask(h, vWide, _CMP_GT_OQ);
                apart = Apart(hWide, v) & Apart(h, vWide) & __mmask8(~(first ^ second));
            } else {
                apart = Apart(differences[0], differences[1]);
            }
            settled = (apart & m) == m;
        }
        if (!settled) {
            for (int d = 0; d < 2; ++d) {
                differences[d] = _mm512_add_pd(Spread(var[d][0]), Spread(var[d][1]));
                spreads[d] = _mm512_setzero_pd();
                for (int q = 0; colours && q < 3; ++q)
                    spreads[d] = _mm512_add_pd(spreads[d], Spread(var[d][2 + q]));
            }
        }
        for (int d = 0; d < 2; ++d) {
            _mm512_mask_storeu_pd(out.differences[d] + i, m, differences[d]);
            if (colours)
                _mm512_mask_storeu_pd(out.colours[d] + i, m, spreads[d]);
        }
        for (int32_t k = i; exact != nullptr && k < i + 8 && k < n; ++k)
            exact[k] = settled ? 0 : 1;
    }
}

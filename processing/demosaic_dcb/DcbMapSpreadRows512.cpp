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
#include "processing/demosaic_dcb/DcbQuotients512.h"

#define LG_DCB512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq")))

namespace {

LG_DCB512 inline __m512d Channel(__m512i pixel, int q)
{
    return _mm512_cvtepi64_pd(
        _mm512_and_si512(_mm512_srl_epi64(pixel, _mm_cvtsi32_si128(16 * q)), _mm512_set1_epi64(0xFFFF)));
}

// Population spread of three values in each lane; 0 where rounding makes the variance
// negative, a value that is not a number staying one.
LG_DCB512 inline __m512d Spread3(__m512d a, __m512d b, __m512d c)
{
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(a, b), c);
    const __m512d squares =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)), _mm512_mul_pd(c, c));
    const __m512d mean = Dcb::Third(sum);
    const __m512d var = _mm512_sub_pd(Dcb::Third(squares), _mm512_mul_pd(mean, mean));
    const __mmask8 negative = _mm512_cmp_pd_mask(var, _mm512_setzero_pd(), _CMP_LT_OQ);
    return _mm512_mask_mov_pd(_mm512_sqrt_pd(var), negative, _mm512_setzero_pd());
}

}  // namespace

LG_DCB512 void Dcb::MapLineSpreads512(const uint16_t* image, const float* hor, const float* ver, int32_t w,
                                      const int64_t* pixels, int32_t n, bool colours, const sMapSpreads& out)
{
    const auto* words = reinterpret_cast<const long long*>(image);
    for (int32_t i = 0; i < n; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(n - i);
        const __m512i p = _mm512_maskz_loadu_epi64(m, pixels + i);
        const __m512i p3 = _mm512_mullo_epi64(p, _mm512_set1_epi64(3));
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
            const __m512d differences =
                _mm512_add_pd(Spread3(gr[0], gr[1], gr[2]), Spread3(gb[0], gb[1], gb[2]));
            _mm512_mask_storeu_pd(out.differences[direction] + i, m, differences);
            if (colours) {
                __m512d sum = _mm512_setzero_pd();
                for (int q = 0; q < 3; ++q)
                    sum = _mm512_add_pd(sum, Spread3(v[0][q], v[1][q], v[2][q]));
                _mm512_mask_storeu_pd(out.colours[direction] + i, m, sum);
            }
        }
    }
}

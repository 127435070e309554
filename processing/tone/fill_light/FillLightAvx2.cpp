// The fill light's run loop with AVX2, four pixels at a time (this file only is compiled with
// -mavx2). Every lane does the operations of FillLightRuns::Pixel in the same order and
// precision: luminance, bin and fraction in double, the interpolation and the samples in
// float. Four pixels of which one reaches the luminance limit go through Pixel itself.
#include "processing/tone/fill_light/FillLightRuns.h"

#include <immintrin.h>

namespace FillLightRuns {

namespace {

// Byte shuffles: the R, G and B samples of four interleaved pixels (samples 0..7 in one
// register, 8..11 in another) into 32-bit lanes, and back.
const __m128i kR0 = _mm_setr_epi8(0, 1, -1, -1, 6, 7, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1);
const __m128i kR1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, -1, -1);
const __m128i kG0 = _mm_setr_epi8(2, 3, -1, -1, 8, 9, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1);
const __m128i kG1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, -1, -1);
const __m128i kB0 = _mm_setr_epi8(4, 5, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
const __m128i kB1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, -1, -1, 6, 7, -1, -1);
// From (R0..R3 G0..G3) and (B0..B3 B0..B3) to R0 G0 B0 R1 G1 B1 R2 G2 | B2 R3 G3 B3.
const __m128i kOut0RG = _mm_setr_epi8(0, 1, 8, 9, -1, -1, 2, 3, 10, 11, -1, -1, 4, 5, 12, 13);
const __m128i kOut0B = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1);
const __m128i kOut1RG = _mm_setr_epi8(-1, -1, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
const __m128i kOut1B = _mm_setr_epi8(4, 5, -1, -1, -1, -1, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1);

__m128i Lanes(__m128i v0, __m128i v1, __m128i m0, __m128i m1)
{
    return _mm_or_si128(_mm_shuffle_epi8(v0, m0), _mm_shuffle_epi8(v1, m1));
}

}  // namespace

void RunAvx2(const sRun& run, uint16_t* p, size_t count)
{
    const __m256d wR = _mm256_set1_pd(run.wR), wG = _mm256_set1_pd(run.wG), wB = _mm256_set1_pd(run.wB);
    const __m256d limit = _mm256_set1_pd(65536), scale = _mm256_set1_pd(1024), divisor = _mm256_set1_pd(65535);
    const __m256d zero = _mm256_setzero_pd(), last = _mm256_set1_pd(double(run.n - 1));
    const __m128 one = _mm_set1_ps(1), fy = _mm_set1_ps(run.fy), fy1 = _mm_set1_ps(1 - run.fy);
    const __m128 low = _mm_set1_ps(0.1f), high = _mm_set1_ps(65535);
    // Two passes over chunks of pixels: the bins and fractions first, then the lookups and the
    // samples. Each pass's chain of dependent steps is short enough for the processor to run
    // many pixels' steps side by side.
    constexpr size_t kChunk = 256;
    alignas(16) int32_t offsets[kChunk];
    alignas(16) float fractions[kChunk];
    bool below[kChunk / 4];
    size_t i = 0;
    while (i + 4 <= count) {
        const size_t end = i + std::min(kChunk, (count - i) / 4 * 4);
        uint16_t* q = p;
        for (size_t j = 0; i + j < end; j += 4, q += 12) {
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i v1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8));
            const __m128i r = Lanes(v0, v1, kR0, kR1), g = Lanes(v0, v1, kG0, kG1), b = Lanes(v0, v1, kB0, kB1);
            const __m256d l = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(r), wR), _mm256_mul_pd(_mm256_cvtepi32_pd(g), wG)),
                _mm256_mul_pd(_mm256_cvtepi32_pd(b), wB));
            below[j / 4] = _mm256_movemask_pd(_mm256_cmp_pd(l, limit, _CMP_LT_OQ)) == 0xF;
            // max returns its second operand for a NaN, so every lane's bin is in range; a
            // pixel at or above the limit does not use it.
            const __m256d h =
                _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(_mm256_mul_pd(l, scale), divisor), zero), last);
            const __m128i k = _mm256_cvttpd_epi32(h);
            _mm_store_ps(fractions + j, _mm256_cvtpd_ps(_mm256_sub_pd(h, _mm256_cvtepi32_pd(k))));
            _mm_store_si128(reinterpret_cast<__m128i*>(offsets + j), _mm_slli_epi32(k, 2));
        }
        for (size_t j = 0; i < end; i += 4, j += 4, p += 12) {
            if (!below[j / 4]) {
                for (size_t m = 0; m < 4; ++m)
                    Pixel(run, i + m, p + 3 * m);
                continue;
            }
            __m128 a = _mm_loadu_ps(run.table + offsets[j]), bq = _mm_loadu_ps(run.table + offsets[j + 1]);
            __m128 c = _mm_loadu_ps(run.table + offsets[j + 2]), d = _mm_loadu_ps(run.table + offsets[j + 3]);
            __m128 a1 = _mm_loadu_ps(run.table + offsets[j] + 4), b1 = _mm_loadu_ps(run.table + offsets[j + 1] + 4);
            __m128 c1 = _mm_loadu_ps(run.table + offsets[j + 2] + 4), d1 = _mm_loadu_ps(run.table + offsets[j + 3] + 4);
            // Per table, the four pixels' values: a = (row0, x0), bq = (row0, x1), c = (row1, x0),
            // d = (row1, x1).
            _MM_TRANSPOSE4_PS(a, bq, c, d);
            _MM_TRANSPOSE4_PS(a1, b1, c1, d1);
            const __m128 t = _mm_load_ps(fractions + j), t1 = _mm_sub_ps(one, t);
            const auto at = [&](__m128 atK, __m128 atK1) {
                return _mm_add_ps(_mm_mul_ps(atK, t1), _mm_mul_ps(atK1, t));
            };
            const __m128 fx = _mm_loadu_ps(run.weightX + i), fx1 = _mm_sub_ps(one, fx);
            const __m128 top = _mm_add_ps(_mm_mul_ps(fx1, at(a, a1)), _mm_mul_ps(fx, at(bq, b1)));
            const __m128 bottom = _mm_add_ps(_mm_mul_ps(fx1, at(c, c1)), _mm_mul_ps(fx, at(d, d1)));
            const __m128 gain = _mm_add_ps(_mm_mul_ps(fy1, top), _mm_mul_ps(fy, bottom));
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i v1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8));
            const auto sample = [&](__m128i s) {
                return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_cvtepi32_ps(s), gain), low), high));
            };
            const __m128i b = sample(Lanes(v0, v1, kB0, kB1));
            const __m128i rg = _mm_packus_epi32(sample(Lanes(v0, v1, kR0, kR1)), sample(Lanes(v0, v1, kG0, kG1)));
            const __m128i bb = _mm_packus_epi32(b, b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Lanes(rg, bb, kOut0RG, kOut0B));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), Lanes(rg, bb, kOut1RG, kOut1B));
        }
    }
    for (; i < count; ++i, p += 3)
        Pixel(run, i, p);
}

}  // namespace FillLightRuns

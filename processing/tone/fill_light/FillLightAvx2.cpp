// The fill light's run loop with AVX2, eight pixels at a time (this file only is compiled with
// -mavx2). Every lane does the operations of FillLightRuns::Pixel in the same order and
// precision: luminance, bin and fraction in double, the interpolation and the samples in
// float. Eight pixels of which one reaches the luminance limit go through Pixel itself.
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

// Eight pixels: the first four in the low half of each register, the next four in the high
// half; the shuffles act on each half alike.
__m256i Lanes(__m256i v0, __m256i v1, __m128i m0, __m128i m1)
{
    return _mm256_or_si256(_mm256_shuffle_epi8(v0, _mm256_broadcastsi128_si256(m0)),
                           _mm256_shuffle_epi8(v1, _mm256_broadcastsi128_si256(m1)));
}

// Four lanes of doubles: the bin offset (k x kEntry) and the fraction t of each pixel, and
// whether all four are below the luminance limit.
struct sBins {
    __m128i offset;
    __m128 t;
    int below;
};

sBins Bins(__m128i r, __m128i g, __m128i b, const sRun& run)
{
    const __m256d l = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(r), _mm256_set1_pd(run.wR)),
                                                  _mm256_mul_pd(_mm256_cvtepi32_pd(g), _mm256_set1_pd(run.wG))),
                                    _mm256_mul_pd(_mm256_cvtepi32_pd(b), _mm256_set1_pd(run.wB)));
    const int below = _mm256_movemask_pd(_mm256_cmp_pd(l, _mm256_set1_pd(65536), _CMP_LT_OQ));
    // max returns its second operand for a NaN, so every lane's bin is in range; a pixel at or
    // above the limit does not use it.
    const __m256d q = _mm256_div_pd(_mm256_mul_pd(l, _mm256_set1_pd(1024)), _mm256_set1_pd(65535));
    const __m256d h = _mm256_min_pd(_mm256_max_pd(q, _mm256_setzero_pd()), _mm256_set1_pd(double(run.n - 1)));
    const __m128i k = _mm256_cvttpd_epi32(h);
    return {_mm_slli_epi32(k, 2), _mm256_cvtpd_ps(_mm256_sub_pd(h, _mm256_cvtepi32_pd(k))), below};
}

}  // namespace

void RunAvx2(const sRun& run, uint16_t* p, size_t count)
{
    static_assert(kEntry == 4, "an entry and the next make one 32-byte load");
    const __m256 one = _mm256_set1_ps(1), fy = _mm256_set1_ps(run.fy), fy1 = _mm256_set1_ps(1 - run.fy);
    const __m256 low = _mm256_set1_ps(0.1f), high = _mm256_set1_ps(65535);
    // Two passes over chunks of pixels: the samples, bins and fractions first, then the
    // lookups and the new samples. Each pass's chain of dependent steps is short enough for
    // the processor to run many pixels' steps side by side.
    constexpr size_t kChunk = 256;
    alignas(32) int32_t offsets[kChunk];
    alignas(32) float fractions[kChunk];
    alignas(32) int32_t samples[3][kChunk];
    bool below[kChunk / 8];
    size_t i = 0;
    while (i + 8 <= count) {
        const size_t end = i + std::min(kChunk, (count - i) / 8 * 8);
        const uint16_t* q = p;
        for (size_t j = 0; i + j < end; j += 8, q += 24) {
            const __m256i v0 = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)));
            const __m256i v1 = _mm256_setr_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 20)));
            const __m256i r = Lanes(v0, v1, kR0, kR1), g = Lanes(v0, v1, kG0, kG1), b = Lanes(v0, v1, kB0, kB1);
            _mm256_store_si256(reinterpret_cast<__m256i*>(samples[0] + j), r);
            _mm256_store_si256(reinterpret_cast<__m256i*>(samples[1] + j), g);
            _mm256_store_si256(reinterpret_cast<__m256i*>(samples[2] + j), b);
            const sBins first = Bins(_mm256_castsi256_si128(r), _mm256_castsi256_si128(g),
                                     _mm256_castsi256_si128(b), run);
            const sBins second = Bins(_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
                                      _mm256_extracti128_si256(b, 1), run);
            below[j / 8] = (first.below & second.below) == 0xF;
            _mm256_store_si256(reinterpret_cast<__m256i*>(offsets + j), _mm256_setr_m128i(first.offset, second.offset));
            _mm256_store_ps(fractions + j, _mm256_setr_m128(first.t, second.t));
        }
        for (size_t j = 0; i < end; i += 8, j += 8, p += 24) {
            if (!below[j / 8]) {
                for (size_t m = 0; m < 8; ++m)
                    Pixel(run, i + m, p + 3 * m);
                continue;
            }
            // Row m of the eight holds pixel m's entries at k and k1; transposed, each
            // register holds one table's value for the eight pixels.
            __m256 e[8];
            for (size_t m = 0; m < 8; ++m)
                e[m] = _mm256_loadu_ps(run.table + offsets[j + m]);
            __m256 s[8];
            for (size_t m = 0; m < 8; m += 4) {
                const __m256 t0 = _mm256_unpacklo_ps(e[m], e[m + 1]), t1 = _mm256_unpackhi_ps(e[m], e[m + 1]);
                const __m256 t2 = _mm256_unpacklo_ps(e[m + 2], e[m + 3]), t3 = _mm256_unpackhi_ps(e[m + 2], e[m + 3]);
                s[m] = _mm256_shuffle_ps(t0, t2, 0x44), s[m + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
                s[m + 2] = _mm256_shuffle_ps(t1, t3, 0x44), s[m + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
            }
            const __m256 t = _mm256_load_ps(fractions + j), t1 = _mm256_sub_ps(one, t);
            // Table c of the four (row0 x0, row0 x1, row1 x0, row1 x1) at k and k1.
            const auto at = [&](int c) {
                const __m256 atK = _mm256_permute2f128_ps(s[c], s[c + 4], 0x20);
                const __m256 atK1 = _mm256_permute2f128_ps(s[c], s[c + 4], 0x31);
                return _mm256_add_ps(_mm256_mul_ps(atK, t1), _mm256_mul_ps(atK1, t));
            };
            const __m256 fx = _mm256_loadu_ps(run.weightX + i), fx1 = _mm256_sub_ps(one, fx);
            const __m256 top = _mm256_add_ps(_mm256_mul_ps(fx1, at(0)), _mm256_mul_ps(fx, at(1)));
            const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(fx1, at(2)), _mm256_mul_ps(fx, at(3)));
            const __m256 gain = _mm256_add_ps(_mm256_mul_ps(fy1, top), _mm256_mul_ps(fy, bottom));
            const auto sample = [&](int c) {
                const __m256i in = _mm256_load_si256(reinterpret_cast<const __m256i*>(samples[c] + j));
                const __m256 v = _mm256_cvtepi32_ps(in);
                return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, gain), low), high));
            };
            const __m256i b = sample(2);
            const __m256i rg = _mm256_packus_epi32(sample(0), sample(1));
            const __m256i bb = _mm256_packus_epi32(b, b);
            const __m256i out0 = Lanes(rg, bb, kOut0RG, kOut0B), out1 = Lanes(rg, bb, kOut1RG, kOut1B);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(out0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), _mm256_castsi256_si128(out1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), _mm256_extracti128_si256(out0, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 20), _mm256_extracti128_si256(out1, 1));
        }
    }
    for (; i < count; ++i, p += 3)
        Pixel(run, i, p);
}

}  // namespace FillLightRuns

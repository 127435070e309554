// The two loops of a stored gain map's application in AVX-512, for processors that have it:
// a map row resampled at the buffer's columns, and a buffer row scaled by the gains between
// two resampled rows. Each lane does the scalar loop's operations in the same order and
// precision (the file is compiled without fused multiply-adds), so the samples are the scalar
// loop's bit for bit. Only the entry points have external linkage, and nothing of a header's
// templates is instantiated under the wider target.

#include "processing/rawcorrection/DustPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

// The gain of each sample of sixteen pixels: lane k of part p is the gain of pixel
// (16 p + k) / 3.
struct sSampleGains {
    sSampleGains()
    {
        alignas(64) int32_t at[3][16];
        for (int p = 0; p < 3; ++p)
            for (int k = 0; k < 16; ++k)
                at[p][k] = (16 * p + k) / 3;
        for (int p = 0; p < 3; ++p)
            index[p] = _mm512_load_si512(at[p]);
    }
    __m512i index[3];
};

// v truncated and limited to 0..65535, NaN lanes keep the sample (ToSample).
inline __m512i ToSamples(__m512 v, __m512i sample)
{
    const __m512 limited = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(65535.0f));
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    return _mm512_mask_blend_epi32(nan, _mm512_cvttps_epi32(limited), sample);
}

size_t MapRowAt(double* out, const float* row, int32_t side, const int32_t* firsts, const int32_t* offsets,
                size_t blocks, const double* w0, const double* w1, size_t span)
{
    size_t j = 0;
    for (size_t block = 0; block < blocks; ++block, j += 8) {
        // One load of the sixteen entries from the block's first (masked at the row's end: not
        // past it), two permutes. Masked loads and stores only where they are needed: they are
        // slower than whole ones.
        const int32_t first = firsts[block];
        const int32_t available = side - first < 16 ? side - first : 16;
        const __m512 window = available == 16 ? _mm512_loadu_ps(row + first)
                                              : _mm512_maskz_loadu_ps(__mmask16((1u << available) - 1u), row + first);
        const __m512i at =
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + 8 * block)));
        const __m512i next = _mm512_add_epi32(at, _mm512_set1_epi32(1));
        const __m256 a = _mm512_castps512_ps256(_mm512_permutexvar_ps(at, window));
        const __m256 b = _mm512_castps512_ps256(_mm512_permutexvar_ps(next, window));
        const size_t n = span - j < 8 ? span - j : 8;
        if (n == 8) {
            const __m512d r = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(a), _mm512_loadu_pd(w0 + j)),
                                            _mm512_mul_pd(_mm512_cvtps_pd(b), _mm512_loadu_pd(w1 + j)));
            _mm512_storeu_pd(out + j, r);
        } else {
            const __mmask8 lanes = __mmask8((1u << n) - 1u);
            const __m512d r = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(a), _mm512_maskz_loadu_pd(lanes, w0 + j)),
                                            _mm512_mul_pd(_mm512_cvtps_pd(b), _mm512_maskz_loadu_pd(lanes, w1 + j)));
            _mm512_mask_storeu_pd(out + j, lanes, r);
            return span;
        }
    }
    return j;
}

size_t ScaleRow(uint16_t* px, const double* h0, const double* h1, double fy, size_t span)
{
    static const sSampleGains gains;
    const __m512d low = _mm512_set1_pd(1 - fy), high = _mm512_set1_pd(fy);
    for (size_t j = 0; j < span; j += 16, px += 48) {
        // The last block takes the pixels that are left through masks: nothing past the row
        // is read or written.
        const size_t n = span - j < 16 ? span - j : 16;
        const __mmask8 first8 = __mmask8(n >= 8 ? 0xFF : (1u << n) - 1u);
        const __mmask8 second8 = __mmask8(n <= 8 ? 0 : n >= 16 ? 0xFF : (1u << (n - 8)) - 1u);
        auto gain = [&](size_t at, __mmask8 lanes) {
            const __m512d a = lanes == 0xFF ? _mm512_loadu_pd(h0 + at) : _mm512_maskz_loadu_pd(lanes, h0 + at);
            const __m512d b = lanes == 0xFF ? _mm512_loadu_pd(h1 + at) : _mm512_maskz_loadu_pd(lanes, h1 + at);
            return _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(low, a), _mm512_mul_pd(high, b)));
        };
        const __m512 g = _mm512_insertf32x8(_mm512_castps256_ps512(gain(j, first8)), gain(j + 8, second8), 1);
        for (int p = 0; p < 3; ++p) {
            const size_t before = size_t(16 * p), samples = 3 * n;
            if (samples <= before)
                break;
            const size_t count = samples - before < 16 ? samples - before : 16;
            const __mmask16 lanes = __mmask16(count == 16 ? 0xFFFFu : (1u << count) - 1u);
            uint16_t* at = px + before;
            // Masked loads and stores only at the end: they are slower than whole ones.
            const __m256i in = count == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                                           : _mm256_maskz_loadu_epi16(lanes, at);
            const __m512i s = _mm512_cvtepu16_epi32(in);
            const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(s), _mm512_permutexvar_ps(gains.index[p], g));
            const __m256i out = _mm512_cvtepi32_epi16(ToSamples(v, s));
            if (count == 16)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), out);
            else
                _mm256_mask_storeu_epi16(at, lanes, out);
        }
    }
    return span;
}

}  // namespace

#pragma GCC pop_options

size_t DustDetail::WideMapRowAt(double* out, const float* row, int32_t side, const sMapRowPlan& plan,
                                const double* w0, const double* w1, size_t span)
{
    // The plan's vectors are read here, under the generic target (see the head of the file).
    return MapRowAt(out, row, side, plan.first.data(), plan.offsets.data(), plan.blocks, w0, w1, span);
}

size_t DustDetail::WideScaleRow(uint16_t* px, const double* h0, const double* h1, double fy, size_t span)
{
    return ScaleRow(px, h0, h1, fy, span);
}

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

// v truncated and limited to 0..65535 as sixteen samples (ToSample); where the gains may be no
// number, NaN lanes keep the sample. Negative lanes become 0 first; the unsigned truncation
// gives 2^32 - 1 for values from 2^32 and infinity, and the saturating narrowing takes every
// value from 65535 on to 65535, so no upper limit is needed in floating point.
inline __m256i ToSamples(__m512 v, __m512i sample, bool maybeNaN)
{
    __m512i truncated = _mm512_cvttps_epu32(_mm512_max_ps(v, _mm512_setzero_ps()));
    if (maybeNaN)
        truncated = _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), truncated, sample);
    return _mm512_cvtusepi32_epi16(truncated);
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
        // The rows hold whole blocks: the last block's lanes past the row are computed from
        // what the padding holds and written to the padding.
        const __m512d r = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(a), _mm512_load_pd(w0 + j)),
                                        _mm512_mul_pd(_mm512_cvtps_pd(b), _mm512_load_pd(w1 + j)));
        _mm512_store_pd(out + j, r);
        if (span - j <= 8)
            return span;
    }
    return j;
}

// The gains of pixels j .. j + 15 (lanes past the row come from the padding).
inline __m512 GainsAt(const double* h0, const double* h1, __m512d low, __m512d high, size_t j)
{
    auto half = [&](size_t at) {
        return _mm512_cvtpd_ps(
            _mm512_add_pd(_mm512_mul_pd(low, _mm512_load_pd(h0 + at)), _mm512_mul_pd(high, _mm512_load_pd(h1 + at))));
    };
    return _mm512_insertf32x8(_mm512_castps256_ps512(half(j)), half(j + 8), 1);
}

// A sample times a finite gain is a number (at most infinite), never NaN: NaN needs a gain
// that is NaN or infinite (times a sample of 0).
inline bool MayGiveNaN(__m512 g, __mmask16 pixels)
{
    return _mm512_mask_fpclass_ps_mask(pixels, g, 0x01 | 0x08 | 0x10 | 0x80) != 0;
}

// Sixteen samples at scaled by their gains, part p of a block's three.
inline __m256i ScaledSamples(__m256i in, __m512 g, __m512i index, bool maybeNaN)
{
    const __m512i s = _mm512_cvtepu16_epi32(in);
    const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(s), _mm512_permutexvar_ps(index, g));
    return ToSamples(v, s, maybeNaN);
}

size_t ScaleRow(uint16_t* px, const double* h0, const double* h1, double fy, size_t span)
{
    static const sSampleGains gains;
    const __m512d low = _mm512_set1_pd(1 - fy), high = _mm512_set1_pd(fy);
    size_t j = 0;
    // Whole blocks of sixteen pixels with whole loads and stores (masked ones are slower).
    for (; j + 16 <= span; j += 16, px += 48) {
        const __m512 g = GainsAt(h0, h1, low, high, j);
        const bool maybeNaN = MayGiveNaN(g, 0xFFFF);
        for (int p = 0; p < 3; ++p) {
            __m256i* at = reinterpret_cast<__m256i*>(px + 16 * p);
            _mm256_storeu_si256(at, ScaledSamples(_mm256_loadu_si256(at), g, gains.index[p], maybeNaN));
        }
    }
    if (j == span)
        return span;
    // The pixels that are left, through masks: nothing past the row is read or written.
    const size_t n = span - j;
    const __m512 g = GainsAt(h0, h1, low, high, j);
    const bool maybeNaN = MayGiveNaN(g, __mmask16((1u << n) - 1u));
    for (size_t p = 0; 16 * p < 3 * n; ++p) {
        const size_t count = 3 * n - 16 * p < 16 ? 3 * n - 16 * p : 16;
        const __mmask16 lanes = __mmask16(count == 16 ? 0xFFFFu : (1u << count) - 1u);
        uint16_t* at = px + 16 * p;
        _mm256_mask_storeu_epi16(at, lanes,
                                 ScaledSamples(_mm256_maskz_loadu_epi16(lanes, at), g, gains.index[p], maybeNaN));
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

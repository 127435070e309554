#pragma once
// The sample arithmetic the crop kernels of both custom-white classes share.

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CustomWhiteKernels {

/// One corrected sample: (v - black) x gain + black, clamped to 0..65534 and truncated; a
/// saturated sample (65535) is left as it is. Written without branches so that the sample
/// loops vectorise.
inline uint16_t ApplyGain(uint16_t sample, float gain, float black)
{
    float v = (float(sample) - black) * gain + black;
    v = std::min(std::max(v, 0.0f), 65534.0f);
    const uint16_t corrected = uint16_t(int32_t(v));
    return sample == 65535 ? sample : corrected;
}

/// The gains of one grid cell in a Bayer row, for ApplyGainLine: gain i takes channel a when
/// i is even and channel b when it is odd.
inline void FillBayerGains(float* g, int32_t n, float la, float da, float lb, float db, float f0, float step)
{
    int32_t i = 0;
#if defined(__SSE2__)
    // Four gains at a time: the first four from their fractions, the rest by adding four
    // steps (equal gains, d = 0, stay exactly equal).
    if (n >= 8) {
        __m128 v = _mm_setr_ps(la + da * f0, lb + db * (f0 + step), la + da * (f0 + 2 * step),
                               lb + db * (f0 + 3 * step));
        const __m128 inc = _mm_setr_ps(da * 4 * step, db * 4 * step, da * 4 * step, db * 4 * step);
        for (; i + 4 <= n; i += 4) {
            _mm_storeu_ps(g + i, v);
            v = _mm_add_ps(v, inc);
        }
    }
#endif
    for (; i + 1 < n; i += 2) {
        g[i] = la + da * (f0 + float(i) * step);
        g[i + 1] = lb + db * (f0 + float(i + 1) * step);
    }
    if (i < n)
        g[i] = la + da * (f0 + float(i) * step);
}

/// How far ahead of the sample pass the crop is prefetched, in samples (2 KB). The pass is
/// one load and one store a sample with little arithmetic: without prefetches it waits on
/// the crop's loads, the hardware prefetcher alone does not run far enough ahead.
constexpr int32_t kPrefetchSamples = 1024;

/// Asks for the crop line kPrefetchSamples after p. The address may lie past the crop's end
/// (a prefetch never faults); it is formed as an integer, as a pointer there would not be.
inline void PrefetchAhead(const uint16_t* p)
{
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(p) + uintptr_t(kPrefetchSamples) * sizeof(uint16_t);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
}

/// The widest of the sample pass's vector loops (512: AVX-512, 256: AVX2) that the processor
/// runs and that is not wider than widest; 0 when there is none (SSE2 only).
int VectorWidth(int widest);
/// The sample pass in AVX2 and AVX-512 blocks, bit for bit as ApplyGain: the samples from 0 in
/// whole blocks; returns how many were done. Call them only with a width VectorWidth allows.
int32_t ApplyGainLine256(uint16_t* s, const float* g, int32_t n, float black);
int32_t ApplyGainLine512(uint16_t* s, const float* g, int32_t n, float black);

/// Applies a row of gains, one a sample, with the vector loops of `width` (from VectorWidth)
/// and SSE2 and single samples for the rest. Filling the gains cell by cell and applying them
/// in one long pass keeps the sample loop free of the cells' short trip counts.
inline void ApplyGainLine(uint16_t* s, const float* g, int32_t n, float black, int width = 0)
{
    int32_t i = width >= 512 ? ApplyGainLine512(s, g, n, black) : width >= 256 ? ApplyGainLine256(s, g, n, black) : 0;
#if defined(__SSE2__)
    // Eight samples at a time, bit for bit as ApplyGain: SSE2 has no unsigned 32-to-16 bit
    // pack, so the truncated values are moved by 32768 into the signed range first.
    const __m128i zero = _mm_setzero_si128(), saturated = _mm_set1_epi16(-1), bias = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    const __m128 b = _mm_set1_ps(black), low = _mm_setzero_ps(), high = _mm_set1_ps(65534.0f);
    for (; i + 8 <= n; i += 8) {
        if ((i & 31) == 0)  // once a 64-byte line
            PrefetchAhead(s + i);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128 lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
        __m128 hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero));
        lo = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(lo, b), _mm_loadu_ps(g + i)), b);
        hi = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(hi, b), _mm_loadu_ps(g + i + 4)), b);
        lo = _mm_min_ps(_mm_max_ps(lo, low), high);
        hi = _mm_min_ps(_mm_max_ps(hi, low), high);
        const __m128i ilo = _mm_sub_epi32(_mm_cvttps_epi32(lo), bias);
        const __m128i ihi = _mm_sub_epi32(_mm_cvttps_epi32(hi), bias);
        const __m128i corrected = _mm_xor_si128(_mm_packs_epi32(ilo, ihi), flip);
        const __m128i keep = _mm_cmpeq_epi16(v, saturated);
        const __m128i out = _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, corrected));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), out);
    }
#endif
    for (; i < n; ++i)
        s[i] = ApplyGain(s[i], g[i], black);
}

/// The same for samples that all take one channel, `stride` samples per pixel.
inline void PlainSegment(uint16_t* s, int32_t n, int32_t stride, float l, float d, float f0, float step, float black)
{
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < stride; ++j)
            s[i * stride + j] = ApplyGain(s[i * stride + j], l + d * (f0 + float(i) * step), black);
}

}  // namespace CustomWhiteKernels

namespace SeamBlendKernels {

/// The seam blends' line passes in AVX2 and AVX-512 blocks, bit for bit as their one-sample
/// loops in the seamless correction: from sample 0 in whole blocks (AVX-512: all n, the last
/// block masked); they return how many were done. Call them only with a width
/// CustomWhiteKernels::VectorWidth allows.
/// A row seam's line: s x (1 + excess x share).
int32_t ScaleLine256(uint16_t* s, const float* excess, float share, int32_t n);
int32_t ScaleLine512(uint16_t* s, const float* excess, float share, int32_t n);
/// A column seam's run: s x (1 + share x (base + step x odd)), odd alternating 0 and 1.
int32_t ScaleRun256(uint16_t* s, const float* share, const float* odd, float base, float step, int32_t n);
int32_t ScaleRun512(uint16_t* s, const float* share, const float* odd, float base, float step, int32_t n);

}  // namespace SeamBlendKernels

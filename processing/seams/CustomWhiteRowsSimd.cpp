// The custom-white sample pass and the seam blends' line passes in AVX2 (sixteen samples a
// step) and AVX-512 (thirty-two).
// This file alone is compiled for AVX2 (its AVX-512 function says so itself), and without
// fused multiply-adds, so every sample is the same IEEE sequence as ApplyGain: subtract,
// multiply, add, clamp, truncate. Callers reach it only through VectorWidth.

#include "processing/seams/CustomWhitePrivate.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>

namespace {

// Sixteen samples as floats, in two halves of eight.
inline void Widen256(__m256i v, __m256& lo, __m256& hi)
{
    lo = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)));
    hi = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
}

// The two halves clamped to 0..high, truncated and stored at p in place of the samples v,
// except where v is saturated (65535). NaN values give 0: max takes its second operand then.
inline void Narrow256(uint16_t* p, __m256i v, __m256 lo, __m256 hi, __m256 high)
{
    const __m256 low = _mm256_setzero_ps();
    lo = _mm256_min_ps(_mm256_max_ps(lo, low), high);
    hi = _mm256_min_ps(_mm256_max_ps(hi, low), high);
    // The pack works within 128-bit halves: samples 0-3, 8-11, 4-7, 12-15, put back in order.
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packus_epi32(_mm256_cvttps_epi32(lo), _mm256_cvttps_epi32(hi)), 0xD8);
    const __m256i keep = _mm256_cmpeq_epi16(v, _mm256_set1_epi16(-1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(packed, v, keep));
}

// Sixteen samples at p with the gains at g.
void Block256(uint16_t* p, const float* g, __m256 black)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256 lo, hi;
    Widen256(v, lo, hi);
    lo = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(lo, black), _mm256_loadu_ps(g)), black);
    hi = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(hi, black), _mm256_loadu_ps(g + 8)), black);
    Narrow256(p, v, lo, hi, _mm256_set1_ps(65534.0f));
}

// Sixteen samples at p times the factors that factor(i) forms for the eight samples from i.
template <typename tFactor>
void Scale256(uint16_t* p, int32_t i, const tFactor& factor)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256 lo, hi;
    Widen256(v, lo, hi);
    Narrow256(p + i, v, _mm256_mul_ps(lo, factor(i)), _mm256_mul_ps(hi, factor(i + 8)), _mm256_set1_ps(65535.0f));
}

#define LG_AVX512 __attribute__((target("avx512f,avx512bw")))

// The samples of the 32 from p + i that `keep` selects, times the factors that factor(i, m)
// forms for the 16 from i (m selecting among them), clamped to 0..65535 and truncated;
// saturated samples stay. The masked loads and store touch nothing outside the selection,
// so a line's last samples take one masked block.
template <typename tFactor>
LG_AVX512 inline void Scale512(uint16_t* p, int32_t i, const tFactor& factor, __mmask32 selected)
{
    const __m512 low = _mm512_setzero_ps(), high = _mm512_set1_ps(65535.0f);
    const __m512i v = _mm512_maskz_loadu_epi16(selected, p + i);
    __m512 lo = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(v)));
    __m512 hi = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(v, 1)));
    lo = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(lo, factor(i, __mmask16(selected))), low), high);
    hi = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(hi, factor(i + 16, __mmask16(selected >> 16))), low), high);
    const __m256i plo = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(lo));
    const __m256i phi = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(hi));
    const __m512i corrected = _mm512_inserti64x4(_mm512_castsi256_si512(plo), phi, 1);
    const __mmask32 keep = _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16(-1));
    _mm512_mask_storeu_epi16(p + i, selected, _mm512_mask_blend_epi16(keep, corrected, v));
}

// A line of n samples in blocks of 32, the last one masked.
template <typename tFactor>
LG_AVX512 inline int32_t ScaleAll512(uint16_t* s, int32_t n, const tFactor& factor)
{
    int32_t i = 0;
    for (; i + 32 <= n; i += 32)
        Scale512(s, i, factor, ~__mmask32(0));
    if (i < n)
        Scale512(s, i, factor, __mmask32((1u << (n - i)) - 1));
    return n;
}

}  // namespace

namespace CustomWhiteKernels {

int VectorWidth(int widest)
{
    static const int processor =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 512
        : __builtin_cpu_supports("avx2")                                         ? 256
                                                                                 : 0;
    return widest >= 512 ? processor : widest >= 256 ? std::min(processor, 256) : 0;
}

int32_t ApplyGainLine256(uint16_t* s, const float* g, int32_t n, float black)
{
    const __m256 b = _mm256_set1_ps(black);
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        PrefetchAhead(s + i);
        Block256(s + i, g + i, b);
        Block256(s + i + 16, g + i + 16, b);
    }
    if (i + 16 <= n) {
        Block256(s + i, g + i, b);
        i += 16;
    }
    return i;
}

__attribute__((target("avx512f,avx512bw"))) int32_t ApplyGainLine512(uint16_t* s, const float* g, int32_t n,
                                                                       float black)
{
    const __m512 b = _mm512_set1_ps(black), low = _mm512_setzero_ps(), high = _mm512_set1_ps(65534.0f);
    const __m512i saturated = _mm512_set1_epi16(-1);
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        PrefetchAhead(s + i);
        const __m512i v = _mm512_loadu_si512(s + i);
        __m512 lo = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(v)));
        __m512 hi = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(v, 1)));
        lo = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(lo, b), _mm512_loadu_ps(g + i)), b);
        hi = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(hi, b), _mm512_loadu_ps(g + i + 16)), b);
        lo = _mm512_min_ps(_mm512_max_ps(lo, low), high);
        hi = _mm512_min_ps(_mm512_max_ps(hi, low), high);
        // The values lie in 0..65534 after the clamp: the plain narrowing keeps them.
        const __m256i plo = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(lo));
        const __m256i phi = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(hi));
        const __m512i corrected = _mm512_inserti64x4(_mm512_castsi256_si512(plo), phi, 1);
        const __mmask32 keep = _mm512_cmpeq_epi16_mask(v, saturated);
        _mm512_storeu_si512(s + i, _mm512_mask_blend_epi16(keep, corrected, v));
    }
    return i;
}

}  // namespace CustomWhiteKernels

namespace SeamBlendKernels {

// The factors are formed in the order of the one-sample loops' expressions (no fused
// multiply-adds in this file), so every sample gets the same bits.

int32_t ScaleLine256(uint16_t* s, const float* excess, float share, int32_t n)
{
    const __m256 one = _mm256_set1_ps(1.0f), sh = _mm256_set1_ps(share);
    auto factor = [&](int32_t i) { return _mm256_add_ps(one, _mm256_mul_ps(_mm256_loadu_ps(excess + i), sh)); };
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
        Scale256(s, i, factor);
    return i;
}

// A run's odd flags alternate from odd[0]: base + step x odd takes two values, formed once as
// the one-sample loop forms them and laid out lane by lane (the blocks start at even samples).
void RunPairs(const float* odd, float base, float step, float pairs[16])
{
    const float even = base + step * 0.0f, second = base + step * 1.0f;
    const bool firstOdd = odd[0] != 0.0f;
    for (int j = 0; j < 16; ++j)
        pairs[j] = ((j & 1) != 0) != firstOdd ? second : even;
}

int32_t ScaleRun256(uint16_t* s, const float* share, const float* odd, float base, float step, int32_t n)
{
    if (n < 16)
        return 0;
    float pairs[16];
    RunPairs(odd, base, step, pairs);
    const __m256 one = _mm256_set1_ps(1.0f), pair = _mm256_loadu_ps(pairs);
    auto factor = [&](int32_t i) { return _mm256_add_ps(one, _mm256_mul_ps(_mm256_loadu_ps(share + i), pair)); };
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
        Scale256(s, i, factor);
    return i;
}

// The factors of the AVX-512 passes: lambdas would not take the processor target.
struct sLineFactor512 {
    __m512 one, share;
    const float* excess;
    LG_AVX512 __m512 operator()(int32_t i, __mmask16 m) const
    {
        return _mm512_add_ps(one, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, excess + i), share));
    }
};

struct sRunFactor512 {
    __m512 one, pair;
    const float* share;
    LG_AVX512 __m512 operator()(int32_t i, __mmask16 m) const
    {
        return _mm512_add_ps(one, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, share + i), pair));
    }
};

LG_AVX512 int32_t ScaleLine512(uint16_t* s, const float* excess, float share, int32_t n)
{
    return ScaleAll512(s, n, sLineFactor512{_mm512_set1_ps(1.0f), _mm512_set1_ps(share), excess});
}

LG_AVX512 int32_t ScaleRun512(uint16_t* s, const float* share, const float* odd, float base, float step, int32_t n)
{
    if (n < 1)
        return 0;
    float pairs[16];
    RunPairs(odd, base, step, pairs);
    return ScaleAll512(s, n, sRunFactor512{_mm512_set1_ps(1.0f), _mm512_loadu_ps(pairs), share});
}

}  // namespace SeamBlendKernels

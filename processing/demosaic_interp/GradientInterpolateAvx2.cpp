// The AVX2 forms of CGradientInterpolateSSE2's green, opposite and finishing rows, sixteen
// pixels (eight column pairs) a step, of its refinement and of the edge weights' attenuation,
// eight pixels a step: lane for lane the SSE4.1 kernels' (and the plain attenuation's)
// operations in the same order, so that both give the same bits. The reciprocal estimate is
// the same instruction at either width. The unit is built without fused multiply-adds (see
// CMakeLists.txt). The blocks are GradientKernels.inc over the AVX2 helpers below, the same
// source as the SSE4.1 kernels'. Everything below the processor check builds for AVX2 (the
// lambdas too); CGradientInterpolateSSE2 calls it only where the processor has it and vector
// code is allowed.

#include "core/foundation/PlatformUtilities.h"
#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include <immintrin.h>

#include <cstdint>

bool CGradientInterpolateSSE2::HasAvx2Kernels()
{
    return ProcessorHasAvx2();
}

#pragma GCC push_options
#pragma GCC target("avx2")

#define LG_AVX2_INLINE inline __attribute__((always_inline))

namespace {

/// Sixteen floats from p split into the even and the odd columns (eight column pairs, in order).
struct sSplit {
    __m256 even, odd;
};

LG_AVX2_INLINE sSplit Split(const float* p)
{
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    // The in-lane shuffles give the pairs of a and b interleaved by 128-bit lane; the
    // permute puts a's before b's.
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)),
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8))};
}

LG_AVX2_INLINE void Merge(float* p, __m256 even, __m256 odd)
{
    const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

typedef __m256 VF;
typedef __m256i VI;
constexpr int N = 8;

LG_AVX2_INLINE VF Load(const float* p) { return _mm256_loadu_ps(p); }
LG_AVX2_INLINE void Store(float* p, VF v) { _mm256_storeu_ps(p, v); }
LG_AVX2_INLINE VF Set1(float f) { return _mm256_set1_ps(f); }
LG_AVX2_INLINE VF Zero() { return _mm256_setzero_ps(); }
LG_AVX2_INLINE VF Add(VF a, VF b) { return _mm256_add_ps(a, b); }
LG_AVX2_INLINE VF Sub(VF a, VF b) { return _mm256_sub_ps(a, b); }
LG_AVX2_INLINE VF Mul(VF a, VF b) { return _mm256_mul_ps(a, b); }
LG_AVX2_INLINE VF Div(VF a, VF b) { return _mm256_div_ps(a, b); }
LG_AVX2_INLINE VF Min(VF a, VF b) { return _mm256_min_ps(a, b); }
LG_AVX2_INLINE VF Max(VF a, VF b) { return _mm256_max_ps(a, b); }
LG_AVX2_INLINE VF And(VF a, VF b) { return _mm256_and_ps(a, b); }
LG_AVX2_INLINE VF Or(VF a, VF b) { return _mm256_or_ps(a, b); }
LG_AVX2_INLINE VF AndNot(VF a, VF b) { return _mm256_andnot_ps(a, b); }
LG_AVX2_INLINE VF Rcp(VF v) { return _mm256_rcp_ps(v); }
// The SSE comparisons by their predicates: cmplt LT_OS, cmpgt GT_OS, cmpge GE_OS, cmpneq
// NEQ_UQ.
LG_AVX2_INLINE VF Lt(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
LG_AVX2_INLINE VF Gt(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
LG_AVX2_INLINE VF Ge(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
LG_AVX2_INLINE VF Neq(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
LG_AVX2_INLINE VF Blend(VF a, VF b, VF mask) { return _mm256_blendv_ps(a, b, mask); }
LG_AVX2_INLINE VI AsI(VF v) { return _mm256_castps_si256(v); }
LG_AVX2_INLINE VF AsF(VI v) { return _mm256_castsi256_ps(v); }

LG_AVX2_INLINE VI LoadI(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
LG_AVX2_INLINE void StoreI(void* p, VI v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
LG_AVX2_INLINE VI ZeroI() { return _mm256_setzero_si256(); }
LG_AVX2_INLINE VI AndI(VI a, VI b) { return _mm256_and_si256(a, b); }
LG_AVX2_INLINE VI OrI(VI a, VI b) { return _mm256_or_si256(a, b); }
LG_AVX2_INLINE VI BlendI(VI a, VI b, VI mask) { return _mm256_blendv_epi8(a, b, mask); }
LG_AVX2_INLINE VI Set1I16(int16_t v) { return _mm256_set1_epi16(v); }
LG_AVX2_INLINE VI Set1I32(int32_t v) { return _mm256_set1_epi32(v); }
LG_AVX2_INLINE VI AddI16(VI a, VI b) { return _mm256_add_epi16(a, b); }
LG_AVX2_INLINE VI SubI16(VI a, VI b) { return _mm256_sub_epi16(a, b); }
LG_AVX2_INLINE VI AddsI16(VI a, VI b) { return _mm256_adds_epi16(a, b); }
LG_AVX2_INLINE VI SubsI16(VI a, VI b) { return _mm256_subs_epi16(a, b); }
LG_AVX2_INLINE VI MulloI16(VI a, VI b) { return _mm256_mullo_epi16(a, b); }
LG_AVX2_INLINE VI MinI16(VI a, VI b) { return _mm256_min_epi16(a, b); }
LG_AVX2_INLINE VI MaxI16(VI a, VI b) { return _mm256_max_epi16(a, b); }
LG_AVX2_INLINE VI EqI16(VI a, VI b) { return _mm256_cmpeq_epi16(a, b); }
LG_AVX2_INLINE VI GtI16(VI a, VI b) { return _mm256_cmpgt_epi16(a, b); }
LG_AVX2_INLINE VI EqI32(VI a, VI b) { return _mm256_cmpeq_epi32(a, b); }
LG_AVX2_INLINE VI GtI32(VI a, VI b) { return _mm256_cmpgt_epi32(a, b); }
LG_AVX2_INLINE VI MinI32(VI a, VI b) { return _mm256_min_epi32(a, b); }
LG_AVX2_INLINE VI MaxI32(VI a, VI b) { return _mm256_max_epi32(a, b); }
template <int n> LG_AVX2_INLINE VI SllI16(VI v) { return _mm256_slli_epi16(v, n); }
template <int n> LG_AVX2_INLINE VI SraI16(VI v) { return _mm256_srai_epi16(v, n); }
template <int n> LG_AVX2_INLINE VI SrlI16(VI v) { return _mm256_srli_epi16(v, n); }
template <int n> LG_AVX2_INLINE VI SllI32(VI v) { return _mm256_slli_epi32(v, n); }
template <int n> LG_AVX2_INLINE VI SraI32(VI v) { return _mm256_srai_epi32(v, n); }
template <int n> LG_AVX2_INLINE VI SrlI32(VI v) { return _mm256_srli_epi32(v, n); }
// The word blends take the same pattern in each 128-bit half.
LG_AVX2_INLINE VI BlendOddWords(VI a, VI b) { return _mm256_blend_epi16(a, b, 0xAA); }
LG_AVX2_INLINE VI BlendEvenWords(VI a, VI b) { return _mm256_blend_epi16(a, b, 0x55); }
LG_AVX2_INLINE VI LoadWords32(const uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

LG_AVX2_INLINE VF ToFloat(VI v) { return _mm256_cvtepi32_ps(v); }

LG_AVX2_INLINE VF ZeroFirstLane(VF v) { return _mm256_blend_ps(v, _mm256_setzero_ps(), 1); }

#include "processing/demosaic_interp/GradientKernels.inc"
#include "processing/demosaic_interp/GradientColourRows.inc"
#include "processing/demosaic_interp/GradientRatioRows.inc"

}  // namespace

int32_t CGradientInterpolateSSE2::GreenRowAvx2(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow)
{
    int32_t x0 = fKernels512 ? GreenRow512(i, mosaic, width, redRow) : 0;
    for (; x0 + 16 <= width; x0 += 16)
        GreenBlock(*this, i, mosaic, x0, redRow);
    return x0;
}

int32_t CGradientInterpolateSSE2::GreenRatiosAvx2(int32_t i, int32_t width, const float* rowR, const float* rowB)
{
    int32_t k0 = fKernels512 ? GreenRatios512(i, width, rowR, rowB) : 0;
    for (; k0 + 8 <= width / 2; k0 += 8)
        GreenRatiosBlock(*this, i, k0, rowR, rowB);
    return k0;
}

int32_t CGradientInterpolateSSE2::RefineChromaAvx2(int32_t y, int32_t x0, int32_t count)
{
    int32_t x = x0 + (fKernels512 ? RefineChroma512(y, x0, count) : 0);
    for (; x + 8 <= x0 + count; x += 8)
        RefineBlock(*this, y, x);
    return x - x0;
}

int32_t CGradientInterpolateSSE2::FinishRowAvx2(int32_t i, int32_t width, bool redRow)
{
    int32_t x0 = fKernels512 ? FinishRow512(i, width, redRow) : 8;
    for (; x0 + 16 <= width - 8; x0 += 16)
        FinishBlock(*this, i, x0, redRow);
    return x0;
}

int32_t CGradientInterpolateOptimized::AttenuateRowAvx2(int32_t y, int32_t w)
{
    int32_t x = Kernels512() ? AttenuateRow512(y, w) : 16;
    for (; x + 8 <= w - 16; x += 8)
        AttenuateBlock(*this, y, x);
    return x;
}

int32_t CGradientInterpolateOptimized::BlendRowAvx2(int32_t y, int32_t w)
{
    int32_t x = Kernels512() ? BlendRow512(y, w) : 12;
    for (; x + 8 <= w - 12; x += 8)
        BlendBlock(*this, y, x);
    return x;
}

int32_t CGradientInterpolateOptimized::MapEdgeWeightsRowAvx2(int32_t y, int32_t w)
{
    // std::clamp(t - 100, 0, 200) * 0.005: 0 below, 200 above, the difference otherwise
    // (not-a-number stays).
    const __m256 zero = _mm256_setzero_ps(), hundred = _mm256_set1_ps(100.0f), top = _mm256_set1_ps(200.0f),
                 scale = _mm256_set1_ps(0.005f);
    float* edge = fEdgeWeightF.get() + int64_t(y) * fWidth;
    int32_t x = 8;
    for (; x + 8 <= w - 8; x += 8) {
        __m256 v = _mm256_sub_ps(_mm256_loadu_ps(edge + x), hundred);
        v = _mm256_blendv_ps(v, top, Lt(top, v));
        v = _mm256_blendv_ps(v, zero, Lt(v, zero));
        _mm256_storeu_ps(edge + x, _mm256_mul_ps(v, scale));
    }
    return x;
}

namespace {

/// StoreOutputRow's eight differences: rint(v) in -32768..32767, not-a-number 0.
LG_AVX2_INLINE __m256i DifferenceLanes(const float* p)
{
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 low = _mm256_set1_ps(-32768.0f), high = _mm256_set1_ps(32767.0f);
    return _mm256_and_si256(_mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, low), high)),
                            _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q)));
}

/// StoreOutputRow's eight luminances, even, less 32768 (for the signed pack).
LG_AVX2_INLINE __m256i LuminanceLanes(const float* p)
{
    const __m256 v = _mm256_loadu_ps(p);
    const __m256i even = _mm256_set1_epi32(~1), bias = _mm256_set1_epi32(32768);
    return _mm256_sub_epi32(
        _mm256_and_si256(_mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(65535.0f))),
                         even),
        bias);
}

/// Sixteen 32-bit lanes packed with signed saturation, in order (the pack works within
/// 128-bit lanes; the permute puts the halves in place).
LG_AVX2_INLINE __m256i PackInOrder(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

}  // namespace

int32_t CGradientInterpolateOptimized::StoreOutputRowAvx2(const float* lum, const float* cr, const float* cb,
                                                          uint16_t* outLum, int16_t* outCr, int16_t* outCb, int32_t w)
{
    // The SSE2 steps' operations at eight lanes.
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m256i l = _mm256_xor_si256(PackInOrder(LuminanceLanes(lum + x), LuminanceLanes(lum + x + 8)),
                                           _mm256_set1_epi16(int16_t(0x8000)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outLum + x), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outCr + x),
                            PackInOrder(DifferenceLanes(cr + x), DifferenceLanes(cr + x + 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outCb + x),
                            PackInOrder(DifferenceLanes(cb + x), DifferenceLanes(cb + x + 8)));
    }
    return x;
}

int32_t CGradientInterpolateSSE2::OppositeRowAvx2(int32_t i, int32_t width, bool redRow)
{
    int32_t x0 = fKernels512 ? OppositeRow512(i, width, redRow) : 0;
    for (; x0 + 16 <= width; x0 += 16)
        OppositeBlock(*this, i, x0, redRow);
    return x0;
}

#pragma GCC pop_options

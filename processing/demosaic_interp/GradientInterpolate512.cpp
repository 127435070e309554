// The AVX-512 forms of CGradientInterpolateSSE2's green, opposite and finishing rows, 32
// pixels (sixteen column pairs) a step, and of its refinement, sixteen pixels a step: the
// blocks of GradientKernels.inc over the 512-bit helpers below, lane for lane the SSE4.1
// kernels' operations in the same order, so that every width gives the same bits. Where the
// SSE4.1 helpers give a mask as a vector (comparisons), the helpers here turn the comparison's
// mask register into the same all-ones or zero lanes, and a blend takes its choice from the
// lanes' sign bits (words and bytes by their own sign bits), as blendv does. The reciprocal
// estimate is the 256-bit instruction on each half: AVX-512's own estimate is another one.
// The unit is built without fused multiply-adds (see CMakeLists.txt); CGradientInterpolateSSE2
// calls it only where the processor has AVX-512 and vector code is allowed.

#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

#define LG_512_INLINE inline __attribute__((always_inline))

namespace {

/// Thirty-two floats from p split into the even and the odd columns (sixteen column pairs, in
/// order).
struct sSplit {
    __m512 even, odd;
};

LG_512_INLINE __m512i Index(int first, int step)
{
    alignas(64) int32_t k[16];
    for (int j = 0; j < 16; ++j)
        k[j] = first + step * j;
    return _mm512_load_si512(k);
}

LG_512_INLINE sSplit Split(const float* p)
{
    const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
    return {_mm512_permutex2var_ps(a, Index(0, 2), b), _mm512_permutex2var_ps(a, Index(1, 2), b)};
}

/// Lane j of the result: j even, a[first + j / 2]; j odd, b[first + j / 2] (16 + that index in
/// the two-source permutation).
LG_512_INLINE __m512i Interleaving(int first)
{
    alignas(64) int32_t k[16];
    for (int j = 0; j < 16; ++j)
        k[j] = (j % 2 == 0 ? 0 : 16) + first + j / 2;
    return _mm512_load_si512(k);
}

LG_512_INLINE void Merge(float* p, __m512 even, __m512 odd)
{
    _mm512_storeu_ps(p, _mm512_permutex2var_ps(even, Interleaving(0), odd));
    _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(even, Interleaving(8), odd));
}

typedef __m512 VF;
typedef __m512i VI;
constexpr int N = 16;

LG_512_INLINE VF Mask32(__mmask16 m) { return _mm512_castsi512_ps(_mm512_movm_epi32(m)); }

LG_512_INLINE VF Load(const float* p) { return _mm512_loadu_ps(p); }
LG_512_INLINE void Store(float* p, VF v) { _mm512_storeu_ps(p, v); }
LG_512_INLINE VF Set1(float f) { return _mm512_set1_ps(f); }
LG_512_INLINE VF Zero() { return _mm512_setzero_ps(); }
LG_512_INLINE VF Add(VF a, VF b) { return _mm512_add_ps(a, b); }
LG_512_INLINE VF Sub(VF a, VF b) { return _mm512_sub_ps(a, b); }
LG_512_INLINE VF Mul(VF a, VF b) { return _mm512_mul_ps(a, b); }
LG_512_INLINE VF Div(VF a, VF b) { return _mm512_div_ps(a, b); }
LG_512_INLINE VF Min(VF a, VF b) { return _mm512_min_ps(a, b); }
LG_512_INLINE VF Max(VF a, VF b) { return _mm512_max_ps(a, b); }
LG_512_INLINE VF And(VF a, VF b) { return _mm512_and_ps(a, b); }
LG_512_INLINE VF Or(VF a, VF b) { return _mm512_or_ps(a, b); }
LG_512_INLINE VF AndNot(VF a, VF b) { return _mm512_andnot_ps(a, b); }
LG_512_INLINE VF Rcp(VF v)
{
    const __m256 lo = _mm256_rcp_ps(_mm512_castps512_ps256(v));
    const __m256 hi = _mm256_rcp_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}
// The SSE comparisons by their predicates: cmplt LT_OS, cmpgt GT_OS, cmpge GE_OS, cmpneq
// NEQ_UQ.
LG_512_INLINE VF Lt(VF a, VF b) { return Mask32(_mm512_cmp_ps_mask(a, b, _CMP_LT_OS)); }
LG_512_INLINE VF Gt(VF a, VF b) { return Mask32(_mm512_cmp_ps_mask(a, b, _CMP_GT_OS)); }
LG_512_INLINE VF Ge(VF a, VF b) { return Mask32(_mm512_cmp_ps_mask(a, b, _CMP_GE_OS)); }
LG_512_INLINE VF Neq(VF a, VF b) { return Mask32(_mm512_cmp_ps_mask(a, b, _CMP_NEQ_UQ)); }
LG_512_INLINE VF Blend(VF a, VF b, VF mask)
{
    return _mm512_mask_blend_ps(_mm512_movepi32_mask(_mm512_castps_si512(mask)), a, b);
}
LG_512_INLINE VI AsI(VF v) { return _mm512_castps_si512(v); }
LG_512_INLINE VF AsF(VI v) { return _mm512_castsi512_ps(v); }

LG_512_INLINE VI LoadI(const void* p) { return _mm512_loadu_si512(p); }
LG_512_INLINE void StoreI(void* p, VI v) { _mm512_storeu_si512(p, v); }
LG_512_INLINE VI ZeroI() { return _mm512_setzero_si512(); }
LG_512_INLINE VI AndI(VI a, VI b) { return _mm512_and_si512(a, b); }
LG_512_INLINE VI OrI(VI a, VI b) { return _mm512_or_si512(a, b); }
LG_512_INLINE VI BlendI(VI a, VI b, VI mask) { return _mm512_mask_blend_epi8(_mm512_movepi8_mask(mask), a, b); }
LG_512_INLINE VI Set1I16(int16_t v) { return _mm512_set1_epi16(v); }
LG_512_INLINE VI Set1I32(int32_t v) { return _mm512_set1_epi32(v); }
LG_512_INLINE VI AddI16(VI a, VI b) { return _mm512_add_epi16(a, b); }
LG_512_INLINE VI SubI16(VI a, VI b) { return _mm512_sub_epi16(a, b); }
LG_512_INLINE VI AddsI16(VI a, VI b) { return _mm512_adds_epi16(a, b); }
LG_512_INLINE VI SubsI16(VI a, VI b) { return _mm512_subs_epi16(a, b); }
LG_512_INLINE VI MulloI16(VI a, VI b) { return _mm512_mullo_epi16(a, b); }
LG_512_INLINE VI MinI16(VI a, VI b) { return _mm512_min_epi16(a, b); }
LG_512_INLINE VI MaxI16(VI a, VI b) { return _mm512_max_epi16(a, b); }
LG_512_INLINE VI EqI16(VI a, VI b) { return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(a, b)); }
LG_512_INLINE VI GtI16(VI a, VI b) { return _mm512_movm_epi16(_mm512_cmpgt_epi16_mask(a, b)); }
LG_512_INLINE VI EqI32(VI a, VI b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
LG_512_INLINE VI GtI32(VI a, VI b) { return _mm512_movm_epi32(_mm512_cmpgt_epi32_mask(a, b)); }
LG_512_INLINE VI MinI32(VI a, VI b) { return _mm512_min_epi32(a, b); }
LG_512_INLINE VI MaxI32(VI a, VI b) { return _mm512_max_epi32(a, b); }
template <int n> LG_512_INLINE VI SllI16(VI v) { return _mm512_slli_epi16(v, n); }
template <int n> LG_512_INLINE VI SraI16(VI v) { return _mm512_srai_epi16(v, n); }
template <int n> LG_512_INLINE VI SrlI16(VI v) { return _mm512_srli_epi16(v, n); }
template <int n> LG_512_INLINE VI SllI32(VI v) { return _mm512_slli_epi32(v, n); }
template <int n> LG_512_INLINE VI SraI32(VI v) { return _mm512_srai_epi32(v, n); }
template <int n> LG_512_INLINE VI SrlI32(VI v) { return _mm512_srli_epi32(v, n); }
LG_512_INLINE VI BlendOddWords(VI a, VI b) { return _mm512_mask_blend_epi16(__mmask32(0xAAAAAAAAu), a, b); }
LG_512_INLINE VI BlendEvenWords(VI a, VI b) { return _mm512_mask_blend_epi16(__mmask32(0x55555555u), a, b); }
LG_512_INLINE VI LoadWords32(const uint16_t* p)
{
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

LG_512_INLINE VF ToFloat(VI v) { return _mm512_cvtepi32_ps(v); }

LG_512_INLINE VF ZeroFirstLane(VF v) { return _mm512_mask_mov_ps(v, __mmask16(1), _mm512_setzero_ps()); }

#include "processing/demosaic_interp/GradientKernels.inc"
#include "processing/demosaic_interp/GradientColourRows.inc"
#include "processing/demosaic_interp/GradientRatioRows.inc"

}  // namespace

int32_t CGradientInterpolateSSE2::GreenRow512(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow)
{
    int32_t x0 = 0;
    for (; x0 + 32 <= width; x0 += 32)
        GreenBlock(*this, i, mosaic, x0, redRow);
    return x0;
}

int32_t CGradientInterpolateSSE2::OppositeRow512(int32_t i, int32_t width, bool redRow)
{
    int32_t x0 = 0;
    for (; x0 + 32 <= width; x0 += 32)
        OppositeBlock(*this, i, x0, redRow);
    return x0;
}

int32_t CGradientInterpolateSSE2::FinishRow512(int32_t i, int32_t width, bool redRow)
{
    int32_t x0 = 8;
    for (; x0 + 32 <= width - 8; x0 += 32)
        FinishBlock(*this, i, x0, redRow);
    return x0;
}

int32_t CGradientInterpolateSSE2::GreenRatios512(int32_t i, int32_t width, const float* rowR, const float* rowB)
{
    int32_t k0 = 0;
    for (; k0 + 16 <= width / 2; k0 += 16)
        GreenRatiosBlock(*this, i, k0, rowR, rowB);
    return k0;
}

int32_t CGradientInterpolateSSE2::RefineChroma512(int32_t y, int32_t x0, int32_t count)
{
    int32_t x = x0;
    for (; x + 16 <= x0 + count; x += 16)
        RefineBlock(*this, y, x);
    return x - x0;
}

int32_t CGradientInterpolateOptimized::AttenuateRow512(int32_t y, int32_t w)
{
    int32_t x = 16;
    for (; x + 16 <= w - 16; x += 16)
        AttenuateBlock(*this, y, x);
    return x;
}

int32_t CGradientInterpolateOptimized::BlendRow512(int32_t y, int32_t w)
{
    int32_t x = 12;
    for (; x + 16 <= w - 12; x += 16)
        BlendBlock(*this, y, x);
    return x;
}

#pragma GCC pop_options

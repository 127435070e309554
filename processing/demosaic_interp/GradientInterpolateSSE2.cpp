#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include <immintrin.h>

#include <cstdint>

// Only the functions marked LG_SSE41 use SSE4.1 instructions; the rest of the library builds
// for the base x86-64 set, and the dispatch chooses this class only on processors that have
// them (HasVectorKernels).
#define LG_SSE41 __attribute__((target("sse4.1")))
// Helpers of the kernels, inlined into them.
#define LG_SSE41_INLINE inline __attribute__((target("sse4.1"), always_inline))

// The kernels keep the scalar kernels' order of operations, so that where both divide
// exactly their results agree to the bit; every choice is a mask and a blend. Loads are
// unaligned where a neighbour column is needed. The blocks of the green, opposite and
// finishing rows and of the refinement are GradientKernels.inc, written once for both vector
// widths, over the SSE4.1 helpers below; the ratio kernels, SSE4.1 only, follow them.

#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace {

/// Eight floats from p split into the even and the odd columns (four column pairs).
struct sSplit {
    __m128 even, odd;
};

LG_SSE41_INLINE sSplit Split(const float* p)
{
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

LG_SSE41_INLINE void Merge(float* p, __m128 even, __m128 odd)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(even, odd));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(even, odd));
}

typedef __m128 VF;
typedef __m128i VI;
constexpr int N = 4;

LG_SSE41_INLINE VF Load(const float* p) { return _mm_loadu_ps(p); }
LG_SSE41_INLINE void Store(float* p, VF v) { _mm_storeu_ps(p, v); }
LG_SSE41_INLINE VF Set1(float f) { return _mm_set1_ps(f); }
LG_SSE41_INLINE VF Zero() { return _mm_setzero_ps(); }
LG_SSE41_INLINE VF Add(VF a, VF b) { return _mm_add_ps(a, b); }
LG_SSE41_INLINE VF Sub(VF a, VF b) { return _mm_sub_ps(a, b); }
LG_SSE41_INLINE VF Mul(VF a, VF b) { return _mm_mul_ps(a, b); }
LG_SSE41_INLINE VF Div(VF a, VF b) { return _mm_div_ps(a, b); }
LG_SSE41_INLINE VF Min(VF a, VF b) { return _mm_min_ps(a, b); }
LG_SSE41_INLINE VF Max(VF a, VF b) { return _mm_max_ps(a, b); }
LG_SSE41_INLINE VF And(VF a, VF b) { return _mm_and_ps(a, b); }
LG_SSE41_INLINE VF Or(VF a, VF b) { return _mm_or_ps(a, b); }
LG_SSE41_INLINE VF AndNot(VF a, VF b) { return _mm_andnot_ps(a, b); }
LG_SSE41_INLINE VF Rcp(VF v) { return _mm_rcp_ps(v); }
LG_SSE41_INLINE VF Lt(VF a, VF b) { return _mm_cmplt_ps(a, b); }
LG_SSE41_INLINE VF Gt(VF a, VF b) { return _mm_cmpgt_ps(a, b); }
LG_SSE41_INLINE VF Ge(VF a, VF b) { return _mm_cmpge_ps(a, b); }
LG_SSE41_INLINE VF Neq(VF a, VF b) { return _mm_cmpneq_ps(a, b); }
LG_SSE41_INLINE VF Blend(VF a, VF b, VF mask) { return _mm_blendv_ps(a, b, mask); }
LG_SSE41_INLINE VI AsI(VF v) { return _mm_castps_si128(v); }
LG_SSE41_INLINE VF AsF(VI v) { return _mm_castsi128_ps(v); }

LG_SSE41_INLINE VI LoadI(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
LG_SSE41_INLINE void StoreI(void* p, VI v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
LG_SSE41_INLINE VI ZeroI() { return _mm_setzero_si128(); }
LG_SSE41_INLINE VI AndI(VI a, VI b) { return _mm_and_si128(a, b); }
LG_SSE41_INLINE VI OrI(VI a, VI b) { return _mm_or_si128(a, b); }
LG_SSE41_INLINE VI BlendI(VI a, VI b, VI mask) { return _mm_blendv_epi8(a, b, mask); }
LG_SSE41_INLINE VI Set1I16(int16_t v) { return _mm_set1_epi16(v); }
LG_SSE41_INLINE VI Set1I32(int32_t v) { return _mm_set1_epi32(v); }
LG_SSE41_INLINE VI AddI16(VI a, VI b) { return _mm_add_epi16(a, b); }
LG_SSE41_INLINE VI SubI16(VI a, VI b) { return _mm_sub_epi16(a, b); }
LG_SSE41_INLINE VI AddsI16(VI a, VI b) { return _mm_adds_epi16(a, b); }
LG_SSE41_INLINE VI SubsI16(VI a, VI b) { return _mm_subs_epi16(a, b); }
LG_SSE41_INLINE VI MulloI16(VI a, VI b) { return _mm_mullo_epi16(a, b); }
LG_SSE41_INLINE VI MinI16(VI a, VI b) { return _mm_min_epi16(a, b); }
LG_SSE41_INLINE VI MaxI16(VI a, VI b) { return _mm_max_epi16(a, b); }
LG_SSE41_INLINE VI EqI16(VI a, VI b) { return _mm_cmpeq_epi16(a, b); }
LG_SSE41_INLINE VI GtI16(VI a, VI b) { return _mm_cmpgt_epi16(a, b); }
LG_SSE41_INLINE VI EqI32(VI a, VI b) { return _mm_cmpeq_epi32(a, b); }
LG_SSE41_INLINE VI GtI32(VI a, VI b) { return _mm_cmpgt_epi32(a, b); }
LG_SSE41_INLINE VI MinI32(VI a, VI b) { return _mm_min_epi32(a, b); }
LG_SSE41_INLINE VI MaxI32(VI a, VI b) { return _mm_max_epi32(a, b); }
template <int n> LG_SSE41_INLINE VI SllI16(VI v) { return _mm_slli_epi16(v, n); }
template <int n> LG_SSE41_INLINE VI SraI16(VI v) { return _mm_srai_epi16(v, n); }
template <int n> LG_SSE41_INLINE VI SrlI16(VI v) { return _mm_srli_epi16(v, n); }
template <int n> LG_SSE41_INLINE VI SllI32(VI v) { return _mm_slli_epi32(v, n); }
template <int n> LG_SSE41_INLINE VI SraI32(VI v) { return _mm_srai_epi32(v, n); }
template <int n> LG_SSE41_INLINE VI SrlI32(VI v) { return _mm_srli_epi32(v, n); }
LG_SSE41_INLINE VI BlendOddWords(VI a, VI b) { return _mm_blend_epi16(a, b, 0xAA); }
LG_SSE41_INLINE VI BlendEvenWords(VI a, VI b) { return _mm_blend_epi16(a, b, 0x55); }
LG_SSE41_INLINE VI LoadWords32(const uint16_t* p)
{
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

LG_SSE41_INLINE VF ZeroFirstLane(VF v) { return _mm_blend_ps(v, _mm_setzero_ps(), 1); }

#include "processing/demosaic_interp/GradientKernels.inc"
#include "processing/demosaic_interp/GradientRatioRows.inc"

LG_SSE41_INLINE __m128 MeanOfMiddleTwo(__m128 w, __m128 x, __m128 y, __m128 z)
{
    const __m128 hi = _mm_max_ps(_mm_max_ps(w, x), _mm_max_ps(y, z));
    const __m128 lo = _mm_min_ps(_mm_min_ps(w, x), _mm_min_ps(y, z));
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(w, x), y), z);
    return _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(sum, hi), lo), _mm_set1_ps(0.5f));
}



/// Over the directions of word, the mean of the pair estimates c (x_a w_b + x_b w_a) /

}  // namespace
#pragma GCC pop_options

bool CGradientInterpolateSSE2::HasVectorKernels()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return have;
}

bool CGradientInterpolateSSE2::WideKernelsUsable() { return HasAvx2Kernels() && VectorCodeAllowed(); }

bool CGradientInterpolateSSE2::Kernels512Usable() { return ProcessorHasAvx512() && VectorCodeAllowed(); }

LG_SSE41 void CGradientInterpolateSSE2::ComputeGreenRatios(int32_t i, int32_t width, const float* rowR,
                                                           const float* rowB)
{
    // The AVX2 form takes the row's steps of eight column pairs; this one the rest.
    for (int32_t k0 = fWideKernels ? GreenRatiosAvx2(i, width, rowR, rowB) : 0; k0 < width / 2; k0 += 4)
        GreenRatiosBlock(*this, i, k0, rowR, rowB);
}

LG_SSE41 void CGradientInterpolateSSE2::RedSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    for (int32_t k0 = 0; k0 < width / 2; k0 += 4) {
        __m128 left = _mm_loadu_ps(h + k0 - 1);
        if (k0 == 0)
            left = _mm_blend_ps(left, _mm_setzero_ps(), 1);
        _mm_storeu_ps(out + k0,
                      MeanOfMiddleTwo(left, _mm_loadu_ps(h + k0), _mm_loadu_ps(up + k0), _mm_loadu_ps(down + k0)));
    }
}

LG_SSE41 void CGradientInterpolateSSE2::BlueSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    for (int32_t k0 = 0; k0 < width / 2; k0 += 4)
        _mm_storeu_ps(out + k0, MeanOfMiddleTwo(_mm_loadu_ps(h + k0), _mm_loadu_ps(h + k0 + 1), _mm_loadu_ps(up + k0),
                                                _mm_loadu_ps(down + k0)));
}

void CGradientInterpolateSSE2::GreenRedRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, true);
}

void CGradientInterpolateSSE2::GreenBlueRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, false);
}


LG_SSE41 void CGradientInterpolateSSE2::GreenRow(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow)
{
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? GreenRowAvx2(i, mosaic, width, redRow) : 0; x0 < width; x0 += 8)
        GreenBlock(*this, i, mosaic, x0, redRow);
}

void CGradientInterpolateSSE2::BlueAtRedRow(int32_t i, int32_t width) { OppositeRow(i, width, true); }
void CGradientInterpolateSSE2::RedAtBlueRow(int32_t i, int32_t width) { OppositeRow(i, width, false); }

LG_SSE41 void CGradientInterpolateSSE2::OppositeRow(int32_t i, int32_t width, bool redRow)
{
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? OppositeRowAvx2(i, width, redRow) : 0; x0 < width; x0 += 8)
        OppositeBlock(*this, i, x0, redRow);
}

void CGradientInterpolateSSE2::FinishRedRow(int32_t i, int32_t width) { FinishRow(i, width, true); }
void CGradientInterpolateSSE2::FinishBlueRow(int32_t i, int32_t width) { FinishRow(i, width, false); }

LG_SSE41 void CGradientInterpolateSSE2::FinishRow(int32_t i, int32_t width, bool redRow)
{
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? FinishRowAvx2(i, width, redRow) : 8; x0 <= width - 16; x0 += 8)
        FinishBlock(*this, i, x0, redRow);
}

LG_SSE41 void CGradientInterpolateSSE2::RefineChroma(int32_t y, int32_t x0, int32_t count)
{
    // The AVX2 form takes the columns in steps of eight; this one the rest.
    const int32_t done = fWideKernels ? RefineChromaAvx2(y, x0, count) : 0;
    for (int32_t x = x0 + done; x + 4 <= x0 + count; x += 4)
        RefineBlock(*this, y, x);
}

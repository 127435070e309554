// The vector loops of the in-place mosaic aberration pass, one source written once per
// width (LensSimdBayer.inc) under the target options of that width. The file is compiled
// without contracted multiply-adds, so every product and sum rounds as in the per-block
// code; the fused multiply-adds there are written out: one (MulAdd, for the division by
// six) shown exact where it is used, the others (Fma) in the short form of the second
// step, whose results are checked against the roundings they may not cross. Everything
// but the entry points has internal linkage.

#include "processing/lens/LensSimd.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstddef>
#include <type_traits>

using LensSimd::sBayerRow;

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {
namespace v256 {
constexpr int32_t W = 4;
typedef double vd __attribute__((vector_size(32)));
typedef unsigned long long vu __attribute__((vector_size(32)));
typedef int32_t vi __attribute__((vector_size(16)));

inline vd Sqrt(vd v) { return _mm256_sqrt_pd(v); }
inline vd Floor(vd v) { return _mm256_floor_pd(v); }
inline vd MulAdd(vd a, double b, vd c) { return _mm256_fmadd_pd(a, _mm256_set1_pd(b), c); }
inline vu Truncate(vd v) { return __builtin_convertvector(__builtin_convertvector(v, vi), vu); }
// The whole vector is read and written back.
constexpr int32_t StoreReach = 1;
inline void StoreEvenSamples(uint16_t* p, vu v, uint32_t lanes)
{
    vu keep = vu{} + ~0ull;
    for (int32_t j = 0; j < W; ++j)
        if (lanes & (1u << j))
            keep[j] = 0xFFFF0000FFFF0000ull;
    vu old;
    __builtin_memcpy(&old, p, sizeof old);
    const vu merged = (old & keep) | (v & ~keep);
    __builtin_memcpy(p, &merged, sizeof merged);
}
inline bool AllEqual(vd a, vd b, vd c, vd d)
{
    return _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_EQ_OQ), _mm256_cmp_pd(c, d, _CMP_EQ_OQ))) == 0xF;
}
inline vd LaneZero(vd v) { return _mm256_broadcastsd_pd(_mm256_castpd256_pd128(v)); }
inline double First(vd v) { return _mm256_cvtsd_f64(v); }
typedef int32_t vz __attribute__((vector_size(32)));
typedef uint16_t vh __attribute__((vector_size(32)));
inline vd Fma(vd a, vd b, vd c) { return _mm256_fmadd_pd(a, b, c); }
inline vz RoundPairs(vd first, vd second)
{
    const __m128i a = _mm256_cvtpd_epi32(first), b = _mm256_cvtpd_epi32(second);
    return vz(_mm256_set_m128i(_mm_unpackhi_epi32(a, b), _mm_unpacklo_epi32(a, b)));
}
// Bit j: word j of near has none of the bits 0x3FFC and lo < n <= hi in it.
inline uint32_t NearMultiple(vz near, vz n, vz lo, vz hi)
{
    const vz m = ((near & 0x3FFC) == 0) & (n > lo) & (n <= hi);
    return uint32_t(_mm256_movemask_ps(__m256(m)));
}
inline vu KeepOr(vu u, unsigned long long keep, unsigned long long bits) { return (u & keep) | bits; }
inline vz LowWordsMin(vh a, vh b)
{
    const vh m = b < a ? b : a;
    vz z;
    __builtin_memcpy(&z, &m, sizeof z);
    return z & 0xFFFF;
}
inline vz LowWordsMax(vh a, vh b)
{
    const vh m = a < b ? b : a;
    vz z;
    __builtin_memcpy(&z, &m, sizeof z);
    return z & 0xFFFF;
}

#include "processing/lens/LensSimdBayer.inc"
}  // namespace v256
}  // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
namespace {
namespace v512 {
constexpr int32_t W = 8;
typedef double vd __attribute__((vector_size(64)));
typedef unsigned long long vu __attribute__((vector_size(64)));
typedef int32_t vi __attribute__((vector_size(32)));

inline vd Sqrt(vd v) { return _mm512_sqrt_pd(v); }
inline vd Floor(vd v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline vd MulAdd(vd a, double b, vd c) { return _mm512_fmadd_pd(a, _mm512_set1_pd(b), c); }
inline vu Truncate(vd v) { return vu(_mm512_cvttpd_epu64(v)); }
// A masked store: the samples kept are not read, nor written back.
constexpr int32_t StoreReach = 0;
inline void StoreEvenSamples(uint16_t* p, vu v, uint32_t lanes)
{
    uint32_t mask = 0;
    for (int32_t j = 0; j < W; ++j)
        if (lanes & (1u << j))
            mask |= 0x5u << (4 * j);
    _mm512_mask_storeu_epi16(p, mask, __m512i(v));
}
inline bool AllEqual(vd a, vd b, vd c, vd d)
{
    return _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ), c, d, _CMP_EQ_OQ) == 0xFF;
}
inline vd LaneZero(vd v) { return _mm512_broadcastsd_pd(_mm512_castpd512_pd128(v)); }
inline double First(vd v) { return _mm512_cvtsd_f64(v); }
typedef int32_t vz __attribute__((vector_size(64)));
typedef uint16_t vh __attribute__((vector_size(64)));
inline vd Fma(vd a, vd b, vd c) { return _mm512_fmadd_pd(a, b, c); }
inline vz RoundPairs(vd first, vd second)
{
    // The low halves of the rounded 64-bit lanes, first and second in turn.
    const __m512i index = _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
    return vz(_mm512_permutex2var_epi32(_mm512_cvtpd_epi64(first), index, _mm512_cvtpd_epi64(second)));
}
// In mask registers (as vectors, the compiler moves the masks into lanes and back).
inline uint32_t NearMultiple(vz near, vz n, vz lo, vz hi)
{
    __mmask16 k = _mm512_testn_epi32_mask(__m512i(near), _mm512_set1_epi32(0x3FFC));
    k = _mm512_mask_cmpgt_epi32_mask(k, __m512i(n), __m512i(lo));
    return _mm512_mask_cmple_epi32_mask(k, __m512i(n), __m512i(hi));
}
// One logic operation that overwrites u (the compiler's own choice keeps u and copies a
// constant for each).
inline vu KeepOr(vu u, unsigned long long keep, unsigned long long bits)
{
    return vu(_mm512_ternarylogic_epi64(__m512i(u), _mm512_set1_epi64((long long)keep),
                                        _mm512_set1_epi64((long long)bits), 0xEA));
}
// Zero-masked: the odd parts come out cleared with no logic operation after.
inline vz LowWordsMin(vh a, vh b) { return vz(_mm512_maskz_min_epu16(0x55555555u, __m512i(a), __m512i(b))); }
inline vz LowWordsMax(vh a, vh b) { return vz(_mm512_maskz_max_epu16(0x55555555u, __m512i(a), __m512i(b))); }

#include "processing/lens/LensSimdBayer.inc"
}  // namespace v512
}  // namespace
#pragma GCC pop_options

namespace LensSimd {

int VectorWidth(int widest)
{
    // Both widths divide by six with a fused multiply-add (in AVX-512 F, beside AVX2).
    static const int processor = ProcessorHasAvx512()                                            ? 512
                                 : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 256
                                                                                                   : 0;
    return widest >= 512 ? processor : widest >= 256 ? (processor < 256 ? processor : 256) : 0;
}

int ChosenWidth()
{
    if (!VectorCodeAllowed())
        return 0;
    int widest = 512;
    if (gDebugManager != nullptr)
        gDebugManager->LookupInt("LensVectorWidth", widest);
    return VectorWidth(widest);
}

int32_t BayerRow(int width, const sBayerRow& row, int32_t x)
{
    return width >= 512 ? v512::BayerRowAt(row, x) : v256::BayerRowAt(row, x);
}

int32_t BlockFractions(int width, const sBayerRow& row, int32_t x, double* fx, double* fy)
{
    return width >= 512 ? v512::FractionsAt(row, x, fx, fy) : v256::FractionsAt(row, x, fx, fy);
}

void CubicWeights(int width, const double* fractions, int32_t count, double* weights)
{
    if (width >= 512)
        v512::WeightsAt(fractions, count, weights);
    else
        v256::WeightsAt(fractions, count, weights);
}

}  // namespace LensSimd

// The vector loops of the full-resolution RGB resampler, one source written once per width
// (LensSimdRgb.inc) under the target options of that width. The file is compiled without
// fused multiply-adds, so every product and sum rounds as in the per-block code; everything
// but the entry point has internal linkage.

#include "processing/lens/LensSimdRgb.h"

#include "processing/lens/ChromaticAberration.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>

using LensSimd::sRgbRow;

#pragma GCC push_options
#pragma GCC target("avx2")
namespace {
namespace v256 {
constexpr int32_t W = 4;
typedef double vd __attribute__((vector_size(32)));
typedef long long vl __attribute__((vector_size(32)));
typedef unsigned long long vu __attribute__((vector_size(32)));
typedef int32_t vi __attribute__((vector_size(16)));

inline vd Sqrt(vd v) { return _mm256_sqrt_pd(v); }
inline vd Floor(vd v) { return _mm256_floor_pd(v); }
inline bool AllSet(vl m) { return _mm256_movemask_pd(__m256d(m)) == 0xF; }
/// Four samples from each lane's offset (in samples) from p.
inline vu Gather(const uint16_t* p, vi offsets)
{
    return vu(_mm256_i32gather_epi64(reinterpret_cast<const long long*>(p), __m128i(offsets), 2));
}
inline vd GatherTable(const double* table, vi index) { return _mm256_i32gather_pd(table, __m128i(index), 8); }
/// The outputs of a row of blocks into every third sample from o: first[k] at 6 k,
/// second[k] at 6 k + 3.
inline void StoreRow(uint16_t* o, vi first, vi second)
{
    for (int32_t k = 0; k < W; ++k) {
        o[6 * k] = uint16_t(first[k]);
        o[6 * k + 3] = uint16_t(second[k]);
    }
}

#include "processing/lens/LensSimdRgb.inc"
}  // namespace v256
}  // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
namespace {
namespace v512 {
constexpr int32_t W = 8;
typedef double vd __attribute__((vector_size(64)));
typedef long long vl __attribute__((vector_size(64)));
typedef unsigned long long vu __attribute__((vector_size(64)));
typedef int32_t vi __attribute__((vector_size(32)));

inline vd Sqrt(vd v) { return _mm512_sqrt_pd(v); }
inline vd Floor(vd v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline bool AllSet(vl m) { return _mm512_test_epi64_mask(__m512i(m), __m512i(m)) == 0xFF; }
inline vu Gather(const uint16_t* p, vi offsets) { return vu(_mm512_i32gather_epi64(__m256i(offsets), p, 2)); }
inline vd GatherTable(const double* table, vi index) { return _mm512_i32gather_pd(__m256i(index), table, 8); }
/// The outputs of a row of blocks into every third sample from o: first[k] at 6 k,
/// second[k] at 6 k + 3. The sixteen values, the low halves of the words 2 k (first) and
/// 16 + 2 k (second) of one vector, are moved to their places and written under masks,
/// the first eleven into o[0 .. 31], the other five into o[32 .. 47].
inline void StoreRow(uint16_t* o, vi first, vi second)
{
    const __m512i values = _mm512_inserti64x4(_mm512_castsi256_si512(__m256i(first)), __m256i(second), 1);
    // Output m (even: first[m / 2], odd: second[(m - 1) / 2]) is word m or m + 15.
    alignas(64) static constexpr uint16_t low[32] = {0,  0, 0, 16, 0, 0, 2,  0, 0, 18, 0, 0, 4,  0, 0, 20,
                                                     0,  0, 6, 0,  0, 22, 0, 0, 8, 0,  0, 24, 0, 0, 10, 0};
    alignas(64) static constexpr uint16_t high[32] = {0, 26, 0, 0, 12, 0, 0, 28, 0, 0, 14, 0, 0, 30, 0, 0,
                                                      0, 0,  0, 0, 0,  0, 0, 0,  0, 0, 0,  0, 0, 0,  0, 0};
    _mm512_mask_storeu_epi16(o, __mmask32(0x49249249u),
                             _mm512_permutexvar_epi16(_mm512_load_si512(low), values));
    _mm512_mask_storeu_epi16(o + 32, __mmask32(0x2492u),
                             _mm512_permutexvar_epi16(_mm512_load_si512(high), values));
}

#include "processing/lens/LensSimdRgb.inc"
}  // namespace v512
}  // namespace
#pragma GCC pop_options

namespace LensSimd {

int32_t RgbRow(int width, const sRgbRow& row, int32_t column)
{
    return width >= 512 ? v512::RgbRowAt(row, column) : v256::RgbRowAt(row, column);
}

}  // namespace LensSimd

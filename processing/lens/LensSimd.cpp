// The vector loops of the in-place mosaic aberration pass, one source written once per
// width (LensSimdBayer.inc) under the target options of that width. The file is compiled
// without fused multiply-adds, so every product and sum rounds as in the per-block code;
// everything but the entry points has internal linkage.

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

#include <cstddef>

using LensSimd::sBayerRow;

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
typedef long long vl __attribute__((vector_size(64)));
typedef unsigned long long vu __attribute__((vector_size(64)));
typedef int32_t vi __attribute__((vector_size(32)));

inline vd Sqrt(vd v) { return _mm512_sqrt_pd(v); }
inline vd Floor(vd v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline bool AllSet(vl m) { return _mm512_test_epi64_mask(__m512i(m), __m512i(m)) == 0xFF; }

#include "processing/lens/LensSimdBayer.inc"
}  // namespace v512
}  // namespace
#pragma GCC pop_options

namespace LensSimd {

int VectorWidth(int widest)
{
    static const int processor = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")
                                     ? 512
                                 : __builtin_cpu_supports("avx2") ? 256
                                                                  : 0;
    return widest >= 512 ? processor : widest >= 256 ? (processor < 256 ? processor : 256) : 0;
}

bool VectorsAllowed() { return GetSimdEnabled() && !IsDebugKeySet("nosimd"); }

int ChosenWidth()
{
    if (!VectorsAllowed())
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

}  // namespace LensSimd

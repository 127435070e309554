// Previews through the process-wide lens map: per preview pixel the integer source position,
// the sub-pixel phases and the fall-off gain, computed once per lens setup and preview size
// and applied by a table-driven separable interpolation in fixed point (14-bit weights, a
// 12-bit gain). One map serves all three planes: previews are not corrected for lateral
// chromatic aberration. With AVX-512 the four-tap kernels take sixteen entries at a time
// where the map is smooth enough (one source row, nearby columns and phases); everything
// else goes pixel by pixel, and every path gives the scalar code's integers.

#include "processing/lens/ChromaticAberration.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "processing/lens/ChromaticAberrationPrivate.h"
#include "processing/lens/LensSimd.h"
#include "processing/lens/ProcessLock.h"

#include <atomic>
#include <cmath>
// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr double kKeyTolerance = 1e-5;
constexpr int32_t kKeyIlluminationIndex[3] = {1500, 2250, 4499};

enum eInterpolation : int32_t { kLanczos2 = 0, kBilinear = 1, kCubic = 2, kLanczos3 = 3 };

/// Pixels of a row of the map that the group kernel resamples together.
constexpr int32_t kGroupPixels = 16;

/// One group of kGroupPixels map entries as the group kernel reads it: every entry on one
/// source row, all source columns within a window of 21 pixels starting at `left`, the
/// vertical phases within 32 consecutive ones (modulo 512) from their base and the
/// horizontal ones within one or two such windows; the entries whose bit is set in the
/// mask take the second. `left` 0 marks a group that does not qualify (the entries of a
/// qualifying one are at least 1).
struct sLensMapGroup {
    uint16_t left = 0, row = 0;
    uint16_t fxBase[2] = {}, fyBase = 0;
    uint16_t fxMask = 0;
};

/// The key of the map held and the map.
struct sLensMapCache {
    double illumination[3] = {};
    tLensSet green{};
    int32_t width = 0, height = 0;
    int32_t sensorType = 0;
    int32_t flags = 0;
    int32_t amount = 0;
    std::vector<sLensMapEntry> map;
    int32_t interpolation = -1;
    /// The padded copy of the last preview corrected, kept for the next one of its size.
    std::vector<uint16_t> padded;
    /// What the sixteen-pixel kernel needs of each group of the map (empty until it first runs).
    std::vector<sLensMapGroup> groups;
};

CProcessLock gMapLock;
std::unique_ptr<sLensMapCache> gMapCache;  // guarded by gMapLock
std::atomic<int64_t> gMapBuilds{0};

bool SameValue(double cached, double current)
{
    if (cached == 0 && current == 0)
        return true;
    return current != 0 && std::fabs(cached / current - 1) <= kKeyTolerance;
}

// The kernels in single precision, x the distance in samples.
float Cubic(float x)
{
    x = std::fabs(x);
    if (x < 1)
        return x * x * x - 2 * x * x + 1;
    if (x < 2)
        return -x * x * x + 5 * x * x - 8 * x + 4;
    return 0;
}

float Lanczos(float x, float lobes)
{
    const float pi = 3.14159265358979f;
    if (std::fabs(x) < 1e-6f)
        return 1;
    if (std::fabs(x) > lobes)
        return 0;
    const float px = pi * x;
    return lobes * std::sin(px) * std::sin(px / lobes) / (px * px);
}

struct sKernelTables {
    int32_t cubic[kLensMapPhases * 4];
    int32_t lanczos2[kLensMapPhases * 4];
    int32_t lanczos3[kLensMapPhases * 6];
};

void FillTable(int32_t* table, int32_t taps, float (*kernel)(float, float), float lobes)
{
    for (int32_t i = 0; i < kLensMapPhases; ++i) {
        const float phi = (float(i) + 0.5f) / float(kLensMapPhases);
        float w[6] = {};
        float sum = 0;
        for (int32_t k = 0; k < taps; ++k) {
            w[k] = kernel(phi + float(taps / 2 - 1) - float(k), lobes);
            sum += w[k];
        }
        for (int32_t k = 0; k < taps; ++k)
            table[i * taps + k] = int32_t(w[k] / sum * 16384);
    }
}

const sKernelTables& KernelTables()
{
    static std::once_flag once;
    static sKernelTables tables;
    std::call_once(once, [] {
        FillTable(tables.cubic, 4, [](float x, float) { return Cubic(x); }, 2);
        FillTable(tables.lanczos2, 4, Lanczos, 2);
        FillTable(tables.lanczos3, 6, Lanczos, 3);
    });
    return tables;
}

/// A packed copy with `bx` columns and `by` rows of edge repetition on every side, and eight
/// samples more for vector loads; out keeps its memory from one call to the next.
bool PaddedCopy(const uint16_t* image, int32_t W, int32_t H, int32_t bx, int32_t by, std::vector<uint16_t>& out)
{
    const size_t Wp = size_t(W) + 2 * size_t(bx), Hp = size_t(H) + 2 * size_t(by);
    try {
        out.resize(Wp * Hp * 3 + 8);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CCorrectChromaticAberration::ApplyLensMap() no memory for a %zu x %zu copy", Wp, Hp);
        out.clear();
        out.shrink_to_fit();
        return false;
    }
    for (int32_t y = 0; y < H; ++y) {
        uint16_t* row = out.data() + (size_t(y) + size_t(by)) * Wp * 3;
        const uint16_t* in = image + size_t(y) * size_t(W) * 3;
        std::memcpy(row + size_t(bx) * 3, in, size_t(W) * 3 * sizeof(uint16_t));
        for (int32_t k = 0; k < bx; ++k) {
            std::memcpy(row + size_t(k) * 3, in, 3 * sizeof(uint16_t));
            std::memcpy(row + (size_t(bx) + size_t(W) + size_t(k)) * 3, in + size_t(W - 1) * 3, 3 * sizeof(uint16_t));
        }
    }
    for (int32_t k = 0; k < by; ++k) {
        std::memcpy(out.data() + size_t(k) * Wp * 3, out.data() + size_t(by) * Wp * 3, Wp * 3 * sizeof(uint16_t));
        std::memcpy(out.data() + (size_t(by) + size_t(H) + size_t(k)) * Wp * 3,
                    out.data() + (size_t(by) + size_t(H) - 1) * Wp * 3, Wp * 3 * sizeof(uint16_t));
    }
    return true;
}

template <int32_t Taps>
void ApplyTaps(uint16_t* image, const sLensMapEntry* map, const uint16_t* padded, size_t Wp, const int32_t* table,
               size_t first, size_t end)
{
    constexpr int32_t kBefore = Taps / 2 - 1;
    for (size_t n = first; n < end; ++n) {
        const sLensMapEntry& e = map[n];
        const int32_t* wx = table + size_t(e.fx) * Taps;
        const int32_t* wy = table + size_t(e.fy) * Taps;
        const uint16_t* base = padded + (size_t(e.y) - kBefore) * Wp * 3 + (size_t(e.x) - kBefore) * 3;
        for (int32_t s = 0; s < 3; ++s) {
            int32_t v = 0;
            for (int32_t r = 0; r < Taps; ++r) {
                const uint16_t* row = base + size_t(r) * Wp * 3 + size_t(s);
                int32_t h = 0;
                for (int32_t k = 0; k < Taps; ++k)
                    h += wx[k] * int32_t(row[size_t(k) * 3]);
                v += wy[r] * (h >> 14);
            }
            const int64_t value = int64_t(v >> 14) * e.gain;
            image[n * 3 + size_t(s)] = value < 0 ? 0 : uint16_t(std::min<int64_t>(value >> 12, 65535));
        }
    }
}

#define LG_SSE41 __attribute__((target("sse4.1")))

// The same integers as ApplyTaps with the three samples of a pixel in the lanes of one
// vector (the fourth lane carries the next pixel's first sample and is dropped). The padded
// copy holds samples beyond its pixels, so the last pixel's vector load stays inside.
template <int32_t Taps>
LG_SSE41 void ApplyTapsSse41(uint16_t* image, const sLensMapEntry* map, const uint16_t* padded, size_t Wp,
                             const int32_t* table, size_t first, size_t end)
{
    constexpr int32_t kBefore = Taps / 2 - 1;
    for (size_t n = first; n < end; ++n) {
        const sLensMapEntry& e = map[n];
        const int32_t* wx = table + size_t(e.fx) * Taps;
        const int32_t* wy = table + size_t(e.fy) * Taps;
        const uint16_t* base = padded + (size_t(e.y) - kBefore) * Wp * 3 + (size_t(e.x) - kBefore) * 3;
        __m128i v = _mm_setzero_si128();
        for (int32_t r = 0; r < Taps; ++r) {
            const uint16_t* row = base + size_t(r) * Wp * 3;
            __m128i h = _mm_setzero_si128();
            for (int32_t k = 0; k < Taps; ++k) {
                const __m128i s =
                    _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + size_t(k) * 3)));
                h = _mm_add_epi32(h, _mm_mullo_epi32(s, _mm_set1_epi32(wx[k])));
            }
            v = _mm_add_epi32(v, _mm_mullo_epi32(_mm_srai_epi32(h, 14), _mm_set1_epi32(wy[r])));
        }
        v = _mm_srai_epi32(v, 14);
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
        for (int32_t s = 0; s < 3; ++s) {
            const int64_t value = int64_t(lanes[s]) * e.gain;
            image[n * 3 + size_t(s)] = value < 0 ? 0 : uint16_t(std::min<int64_t>(value >> 12, 65535));
        }
    }
}

/// The four-tap weights of every phase as 16-bit pairs for a multiply-add of sample pairs
/// of one plane: taps 0, 1 (first) and 2, 3 (second) of three planes, and 32768 times
/// their sum. `usable` is false when a weight does not fit 16 bits.
struct sPairWeights {
    alignas(16) int16_t first[kLensMapPhases][8];
    alignas(16) int16_t second[kLensMapPhases][8];
    int32_t offset[kLensMapPhases];
    bool usable = true;
};

void FillPairs(const int32_t* table, sPairWeights& pairs)
{
    for (int32_t i = 0; i < kLensMapPhases; ++i) {
        const int32_t* w = table + size_t(i) * 4;
        int32_t sum = 0;
        for (int32_t k = 0; k < 4; ++k) {
            pairs.usable = pairs.usable && w[k] >= -32768 && w[k] <= 32767;
            sum += w[k];
        }
        for (int32_t s = 0; s < 3; ++s) {
            pairs.first[i][2 * s] = int16_t(w[0]);
            pairs.first[i][2 * s + 1] = int16_t(w[1]);
            pairs.second[i][2 * s] = int16_t(w[2]);
            pairs.second[i][2 * s + 1] = int16_t(w[3]);
        }
        pairs.first[i][6] = pairs.first[i][7] = pairs.second[i][6] = pairs.second[i][7] = 0;
        pairs.offset[i] = 32768 * sum;
    }
}

/// The pair weights of the cubic (true) or the Lanczos-2 (false) table.
const sPairWeights* PairWeights(bool cubic)
{
    static std::once_flag once;
    static sPairWeights pairs[2];
    std::call_once(once, [] {
        FillPairs(KernelTables().cubic, pairs[0]);
        FillPairs(KernelTables().lanczos2, pairs[1]);
    });
    return &pairs[cubic ? 0 : 1];
}

#define LG_AVX2 __attribute__((target("avx2")))

/// Two rows' samples of one tap pair: samples 0..7 from a and b, as the signed differences to
/// 32768 of the pairs (s, k), (s, k + 1) for planes s = 0, 1, 2 and two zero lanes.
LG_AVX2 __m256i PairRows(const uint16_t* a, const uint16_t* b)
{
    const __m256i order = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1, 0, 1, 6, 7, 2, 3, 8,
                                           9, 4, 5, 10, 11, -1, -1, -1, -1);
    const __m256i rows = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_xor_si256(_mm256_shuffle_epi8(rows, order), _mm256_set1_epi16(int16_t(0x8000)));
}

// The same integers as ApplyTaps<4>: each row's horizontal sum as a multiply-add of 16-bit
// pairs of samples less 32768 plus 32768 times the weights' sum (the same integer, and no
// partial sum passes 31 bits), two rows per vector. The padded copy holds eight samples more
// than its pixels for the loads of the last pixel.
LG_AVX2 void ApplyFourTapsAvx2(uint16_t* image, const sLensMapEntry* map, const uint16_t* padded, size_t Wp,
                               const int32_t* table, const sPairWeights& pairs, size_t first, size_t end)
{
    const size_t line = Wp * 3;
    const __m256i upper = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), lower = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
    for (size_t n = first; n < end; ++n) {
        const sLensMapEntry& e = map[n];
        const uint16_t* base = padded + (size_t(e.y) - 1) * line + (size_t(e.x) - 1) * 3;
        const __m256i w0 =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.first[e.fx])));
        const __m256i w1 =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.second[e.fx])));
        const __m256i offset = _mm256_set1_epi32(pairs.offset[e.fx]);
        const __m256i wy =
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + size_t(e.fy) * 4)));
        __m256i h[2];
        for (int32_t r = 0; r < 2; ++r) {
            const uint16_t* a = base + size_t(2 * r) * line;
            const uint16_t* b = a + line;
            const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(PairRows(a, b), w0),
                                                 _mm256_madd_epi16(PairRows(a + 6, b + 6), w1));
            h[r] = _mm256_srai_epi32(_mm256_add_epi32(sum, offset), 14);
        }
        const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(h[0], _mm256_permutevar8x32_epi32(wy, upper)),
                                           _mm256_mullo_epi32(h[1], _mm256_permutevar8x32_epi32(wy, lower)));
        const __m128i total =
            _mm_srai_epi32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)), 14);
        // The gain: negative sums give 0 (the gain is never negative), the rest the product's
        // upper bits held at 65535.
        const __m128i positive = _mm_max_epi32(total, _mm_setzero_si128());
        const __m128i gain = _mm_set1_epi32(e.gain), top = _mm_set1_epi64x(65535);
        __m128i even = _mm_srli_epi64(_mm_mul_epu32(positive, gain), 12);
        __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(positive, 32), gain), 12);
        even = _mm_blendv_epi8(even, top, _mm_cmpgt_epi64(even, top));
        odd = _mm_blendv_epi8(odd, top, _mm_cmpgt_epi64(odd, top));
        const __m128i samples = _mm_packus_epi32(_mm_or_si128(even, _mm_slli_epi64(odd, 32)), _mm_setzero_si128());
        // Four samples written: the fourth is the next pixel's first, written after; the last
        // pixel of the rows writes its three alone.
        if (n + 1 < end) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(image + n * 3), samples);
        } else {
            alignas(16) uint16_t lanes[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), samples);
            std::memcpy(image + n * 3, lanes, 3 * sizeof(uint16_t));
        }
    }
}

#define LG_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

/// The first and second tap pairs of four rows (a, a + line, ...) as PairRows gives them
/// for two, one row per 128-bit lane.
LG_AVX512 void PairRows512(const uint16_t* a, size_t line, __m512i& first, __m512i& second)
{
    const __m512i order = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1));
    const __m512i sign = _mm512_set1_epi16(int16_t(0x8000));
    __m512i rows[2];
    for (int32_t t = 0; t < 2; ++t) {
        const uint16_t* p = a + 6 * t;
        __m512i x = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + line)), 1);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * line)), 2);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * line)), 3);
        rows[t] = _mm512_xor_si512(_mm512_shuffle_epi8(x, order), sign);
    }
    first = rows[0];
    second = rows[1];
}

// ApplyFourTapsAvx2 with the four rows of a pixel in one vector.
LG_AVX512 void ApplyFourTapsAvx512(uint16_t* image, const sLensMapEntry* map, const uint16_t* padded, size_t Wp,
                                   const int32_t* table, const sPairWeights& pairs, size_t first, size_t end)
{
    const size_t line = Wp * 3;
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (size_t n = first; n < end; ++n) {
        const sLensMapEntry& e = map[n];
        const uint16_t* base = padded + (size_t(e.y) - 1) * line + (size_t(e.x) - 1) * 3;
        const __m512i w0 = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.first[e.fx])));
        const __m512i w1 =
            _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(pairs.second[e.fx])));
        const __m512i wy = _mm512_permutexvar_epi32(
            spread, _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + size_t(e.fy) * 4))));
        __m512i a, b;
        PairRows512(base, line, a, b);
        const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(a, w0), _mm512_madd_epi16(b, w1));
        const __m512i h = _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(pairs.offset[e.fx])), 14);
        const __m512i v = _mm512_mullo_epi32(h, wy);
        const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
        const __m128i total =
            _mm_srai_epi32(_mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1)), 14);
        const __m128i positive = _mm_max_epi32(total, _mm_setzero_si128());
        const __m128i gain = _mm_set1_epi32(e.gain), top = _mm_set1_epi64x(65535);
        const __m128i even = _mm_min_epu64(_mm_srli_epi64(_mm_mul_epu32(positive, gain), 12), top);
        const __m128i odd = _mm_min_epu64(_mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(positive, 32), gain), 12), top);
        const __m128i samples = _mm_packus_epi32(_mm_or_si128(even, _mm_slli_epi64(odd, 32)), _mm_setzero_si128());
        if (n + 1 < end) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(image + n * 3), samples);
        } else {
            alignas(16) uint16_t lanes[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), samples);
            std::memcpy(image + n * 3, lanes, 3 * sizeof(uint16_t));
        }
    }
}

/// The four-tap weights by phase as the group kernel looks them up: a dword per phase and
/// quantity, 32 phases at a time from any base, so each table repeats its first 32 phases
/// after the last one.
struct sGroupTables {
    static constexpr int32_t kEntries = kLensMapPhases + 32;
    alignas(64) int32_t pair[2][kEntries];  // taps 0 and 1, 2 and 3: the first in the low half
    alignas(64) int32_t offset[kEntries];   // 32768 times the weights' sum
    alignas(64) int32_t tap[4][kEntries];   // each weight alone
};

void FillGroupTables(const int32_t* table, const sPairWeights& pairs, sGroupTables& t)
{
    for (int32_t i = 0; i < sGroupTables::kEntries; ++i) {
        const int32_t phase = i % kLensMapPhases;
        const int32_t* w = table + size_t(phase) * 4;
        for (int32_t q = 0; q < 2; ++q)
            t.pair[q][i] = int32_t(uint32_t(uint16_t(w[2 * q])) | uint32_t(uint16_t(w[2 * q + 1])) << 16);
        t.offset[i] = pairs.offset[phase];
        for (int32_t k = 0; k < 4; ++k)
            t.tap[k][i] = w[k];
    }
}

/// The group tables of the cubic (true) or the Lanczos-2 (false) kernel.
const sGroupTables& GroupTables(bool cubic)
{
    static std::once_flag once;
    static sGroupTables tables[2];
    std::call_once(once, [] {
        FillGroupTables(KernelTables().cubic, *PairWeights(true), tables[0]);
        FillGroupTables(KernelTables().lanczos2, *PairWeights(false), tables[1]);
    });
    return tables[cubic ? 0 : 1];
}

/// The bases of at most two windows of 32 consecutive phases (modulo 512) that hold the
/// phases of a group, and the mask of the entries in the second; false when two do not do.
/// The phases at the image's edges, held at their first or last position, are the usual
/// reason for a second window.
bool PhaseWindows(const sLensMapEntry* e, uint16_t sLensMapEntry::*phase, uint16_t base[2], uint16_t& mask)
{
    int32_t v[kGroupPixels], sorted[kGroupPixels];
    for (int32_t n = 0; n < kGroupPixels; ++n) {
        v[n] = sorted[n] = e[n].*phase;
        if (v[n] >= kLensMapPhases)
            return false;
    }
    std::sort(sorted, sorted + kGroupPixels);
    // The windows start after the widest gap between neighbouring phases round the circle.
    int32_t start = sorted[0], gap = sorted[0] + kLensMapPhases - sorted[kGroupPixels - 1];
    for (int32_t n = 1; n < kGroupPixels; ++n) {
        if (sorted[n] - sorted[n - 1] > gap) {
            gap = sorted[n] - sorted[n - 1];
            start = sorted[n];
        }
    }
    int32_t second = kLensMapPhases;
    for (int32_t n = 0; n < kGroupPixels; ++n) {
        const int32_t u = (v[n] - start + kLensMapPhases) % kLensMapPhases;
        if (u >= 32)
            second = std::min(second, u);
    }
    mask = 0;
    for (int32_t n = 0; n < kGroupPixels; ++n) {
        const int32_t u = (v[n] - start + kLensMapPhases) % kLensMapPhases;
        if (u < 32)
            continue;
        if (u - second >= 32)
            return false;
        mask = uint16_t(mask | 1u << n);
    }
    base[0] = uint16_t(start);
    base[1] = uint16_t(mask != 0 ? (start + second) % kLensMapPhases : start);
    return true;
}

/// The groups of every row of a W x H map over a padded copy of `line` samples a row and
/// `samples` samples in all; a row's last W % 16 entries belong to no group.
std::vector<sLensMapGroup> BuildGroups(const sLensMapEntry* map, int32_t W, int32_t H, size_t line, size_t samples)
{
    const int32_t perRow = W / kGroupPixels;
    std::vector<sLensMapGroup> groups(size_t(perRow) * size_t(H));
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t g = 0; g < perRow; ++g) {
            const sLensMapEntry* e = map + size_t(y) * size_t(W) + size_t(g) * kGroupPixels;
            int32_t xLow = e[0].x, xHigh = e[0].x;
            bool oneRow = true;
            for (int32_t n = 1; n < kGroupPixels; ++n) {
                xLow = std::min<int32_t>(xLow, e[n].x);
                xHigh = std::max<int32_t>(xHigh, e[n].x);
                oneRow = oneRow && e[n].y == e[0].y;
            }
            sLensMapGroup group;
            // Taps reach one pixel left and two right of each entry: columns xLow - 1 ..
            // xHigh + 2 in 21 pixels, read as 64 samples; rows y - 1 .. y + 2.
            const bool inside = xLow >= 2 && e[0].y >= 1 &&
                                (size_t(e[0].y) + 2) * line + (size_t(xLow) - 1) * 3 + 64 <= samples;
            // Positions held at the left or right edge give a group's horizontal phases a
            // second window; the vertical ones have no need of one.
            uint16_t fyBase[2] = {}, fyMask = 0;
            if (oneRow && inside && xHigh - xLow <= 17 &&
                PhaseWindows(e, &sLensMapEntry::fx, group.fxBase, group.fxMask) &&
                PhaseWindows(e, &sLensMapEntry::fy, fyBase, fyMask) && fyMask == 0) {
                group.fyBase = fyBase[0];
                group.left = uint16_t(xLow - 1);
                group.row = e[0].y;
            }
            groups[size_t(y) * size_t(perRow) + size_t(g)] = group;
        }
    }
    return groups;
}

/// Bytes of map ahead of the group being resampled that the group kernel prefetches.
constexpr int32_t kMapPrefetch = 1024;

/// The word indices the group kernel permutes with: the fields of its 16 map entries (x in
/// both halves of a dword, fx low and fy high, the gain in both halves) from the entries'
/// first 64 samples (entries 0..11) and from the 64 after sample 32 (entries 12..15); and
/// the order of the 48 samples it writes.
struct sGroupIndices {
    alignas(64) int16_t field[3][2][32];
    alignas(64) int16_t redGreen[32];
    alignas(64) int16_t pixels[2][32];
};

constexpr sGroupIndices MakeGroupIndices()
{
    sGroupIndices g{};
    constexpr int32_t kFirst[3] = {0, 2, 4}, kSecond[3] = {0, 3, 4};
    for (int32_t f = 0; f < 3; ++f) {
        for (int32_t n = 0; n < kGroupPixels; ++n) {
            const int32_t low = 5 * n + kFirst[f], high = 5 * n + kSecond[f], shift = n < 12 ? 0 : 32;
            g.field[f][n < 12 ? 0 : 1][2 * n] = int16_t(low - shift);
            g.field[f][n < 12 ? 0 : 1][2 * n + 1] = int16_t(high - shift);
        }
    }
    for (int32_t n = 0; n < kGroupPixels; ++n) {
        g.redGreen[2 * n] = int16_t(2 * n);
        g.redGreen[2 * n + 1] = int16_t(32 + 2 * n);
    }
    for (int32_t j = 0; j < 48; ++j) {
        const int32_t pixel = j / 3, plane = j % 3;
        g.pixels[j / 32][j % 32] = int16_t(plane == 2 ? 32 + 2 * pixel : 2 * pixel + plane);
    }
    return g;
}

constexpr sGroupIndices kGroupIndices = MakeGroupIndices();

}  // namespace

// The group kernel twice: with AVX-512 BW a multiply-add of pairs and a 32-bit add, and
// with VNNI the one instruction that does both. Both give the same lanes, every sum taken
// modulo 2^32 (a multiply-add wraps its pair's sum just as the VNNI form wraps its total).
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
namespace {
namespace bw {
inline __m512i DotPairs(__m512i acc, __m512i a, __m512i b) { return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b)); }
#include "processing/lens/LensMapGroups.inc"
}  // namespace bw
}  // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")
namespace {
namespace vnni {
inline __m512i DotPairs(__m512i acc, __m512i a, __m512i b) { return _mm512_dpwssd_epi32(acc, a, b); }
#include "processing/lens/LensMapGroups.inc"
}  // namespace vnni
}  // namespace
#pragma GCC pop_options

namespace {

bool HaveVnni()
{
    static const bool available = __builtin_cpu_supports("avx512vnni");
    return available;
}

bool HaveSse41()
{
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
}

}  // namespace

const int32_t* GetFourTapWeights(bool cubic) { return cubic ? KernelTables().cubic : KernelTables().lanczos2; }

const int32_t* GetSixTapWeights() { return KernelTables().lanczos3; }

void CCorrectChromaticAberration::SetInterpolationMode(int32_t mode)
{
    if (mode != kLanczos2 && mode != kBilinear && mode != kLanczos3)
        mode = kCubic;
    interpolation_ = mode;
    borderX_ = borderY_ = mode == kBilinear ? 0 : mode == kLanczos3 ? 3 : 2;
}

bool CCorrectChromaticAberration::CorrectWithLensMap(uint16_t* image, int32_t width, int32_t height,
                                                     int32_t sensorType, int32_t flags, int32_t amount,
                                                     int32_t threads)
{
    if (!active_ || !(flags & 6))
        return true;
    // The map positions need a neighbour on each side; the map's entries hold 16-bit indices.
    if (image == nullptr || width < 2 || height < 2 || width > 65535 - 8 || height > 65535 - 8) {
        DebugLog("Error! CCorrectChromaticAberration::CorrectWithLensMap() refuses a %d x %d image", width, height);
        return true;
    }
    int32_t mode = interpolation_;
    if (gDebugManager != nullptr)
        gDebugManager->LookupInt("ThumbLensInterpol", mode);
    SetInterpolationMode(mode);
    CMutexProtector lock(gMapLock.Get());
    UpdateLensMapCache(width, height, sensorType, flags, amount);
    if (gMapCache == nullptr || gMapCache->map.empty())
        return true;
    if (interpolation_ == kBilinear)
        ApplyLensMapBilinear(image, width, height);
    else
        ApplyLensMap(image, width, height, threads);
    return true;
}

bool CCorrectChromaticAberration::UpdateLensMapCache(int32_t width, int32_t height, int32_t sensorType,
                                                     int32_t flags, int32_t amount)
{
    double illumination[3];
    for (int32_t i = 0; i < 3; ++i)
        illumination[i] = GetIllumination(kKeyIlluminationIndex[i]);
    if (!gMapCache) {
        gMapCache = std::make_unique<sLensMapCache>();
    } else {
        const sLensMapCache& c = *gMapCache;
        bool same = c.width == width && c.height == height && c.sensorType == sensorType && c.amount == amount &&
                    (c.flags & 6) == (flags & 6) && c.interpolation == interpolation_ && !c.map.empty();
        for (int32_t i = 0; i < 3 && same; ++i)
            same = SameValue(c.illumination[i], illumination[i]);
        for (size_t i = 0; i < 5 && same; ++i)
            same = SameValue(c.green[i], sets_[1][i]);
        if (same)
            return false;
    }
    sLensMapCache& c = *gMapCache;
    c.map.clear();
    c.map.shrink_to_fit();
    try {
        c.map.resize(size_t(width) * size_t(height));
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CCorrectChromaticAberration::UpdateLensMapCache() no memory for a %d x %d map", width, height);
        c.map.clear();
        return false;
    }
    BuildLensMap(width, height, amount, c.map.data());
    c.groups.clear();
    ++gMapBuilds;
    std::copy(illumination, illumination + 3, c.illumination);
    c.green = sets_[1];
    c.width = width;
    c.height = height;
    c.sensorType = sensorType;
    c.flags = flags;
    c.amount = amount;
    c.interpolation = interpolation_;
    return true;
}

void CCorrectChromaticAberration::BuildLensMap(int32_t W, int32_t H, int32_t amount, sLensMapEntry* map) const
{
    const float uW = float(W) - 1e-5f, uH = float(H) - 1e-5f;
    const float xc = (uW - 1) / 2, yc = (uH - 1) / 2;
    // The preview's longer side spans the sensor's longer side.
    const double w = std::max(cx_, cy_) * 2 * pitch_ / std::max(W, H) / 1000;
    const tLensSet& k = sets_[1];
    const float I = float(k[0] / 1000), J = float(k[1] * w / 1000), K = float(k[2] * w * w / 1000),
                L = float(k[3] * w * w * w / 1000), M = float(k[4] * w * w * w * w / 1000);
    const double Q = std::sqrt(double(H) * H / 4 + double(W) * W / 4);
    const float a = float(amount) / 100;
    const bool bilinear = interpolation_ == kBilinear;
    const float fractionScale = bilinear ? 65535.999f : float(kLensMapPhases);
    const float xMax = uW - 1.01f, yMax = uH - 1.01f;
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            sLensMapEntry& e = map[size_t(y) * size_t(W) + size_t(x)];
            const float dx = float(x) - xc, dy = float(y) - yc;
            const float R = dx * dx + dy * dy, S = std::sqrt(R);
            e.gain = 4096;
            if (flags_ & 4) {
                // Radii past the table take its last sample.
                const int32_t index = int32_t(std::min(w * S * 100, double(kIlluminationSamples - 1)));
                const float g = std::max(0.0f, float(illumination_[size_t(index)] - 1) * a + 1);
                e.gain = uint16_t(std::min(65535.0f, g * 4096));
            }
            if (!(flags_ & 2)) {
                e.x = uint16_t(x + borderX_);
                e.y = uint16_t(y + borderY_);
                e.fx = e.fy = 0;
                continue;
            }
            float X = 0, Y = 0;
            if (warpModel_) {
                const double t = S / Q, t2 = t * t;
                const double G = k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]));
                X = float(xc + dx * G);
                Y = float(yc + dy * G);
            } else {
                const float Z = I + J * S + K * R + L * R * S + M * R * R;
                X = float(x) - dx * Z;
                Y = float(y) - dy * Z;
            }
            if (!std::isfinite(X))
                X = float(x);
            if (!std::isfinite(Y))
                Y = float(y);
            X = std::min(std::max(X, 0.01f), xMax);
            Y = std::min(std::max(Y, 0.01f), yMax);
            const int32_t ix = int32_t(X), iy = int32_t(Y);
            e.x = uint16_t(ix + borderX_);
            e.y = uint16_t(iy + borderY_);
            e.fx = uint16_t(std::min((X - float(ix)) * fractionScale, bilinear ? 65535.0f : 511.0f));
            e.fy = uint16_t(std::min((Y - float(iy)) * fractionScale, bilinear ? 65535.0f : 511.0f));
        }
    }
}

bool CCorrectChromaticAberration::ApplyLensMap(uint16_t* image, int32_t W, int32_t H, int32_t threads)
{
    if (gMapCache == nullptr || gMapCache->map.size() != size_t(W) * size_t(H) || gMapCache->width != W)
        return false;
    std::vector<uint16_t>& padded = gMapCache->padded;
    if (!PaddedCopy(image, W, H, borderX_, borderY_, padded))
        return false;
    const size_t Wp = size_t(W) + 2 * size_t(borderX_);
    const sLensMapEntry* map = gMapCache->map.data();
    const bool six = interpolation_ == kLanczos3;
    const int32_t* table = six ? GetSixTapWeights() : GetFourTapWeights(interpolation_ == kCubic);
    const bool scalar = IsDebugKeySet("LensMapScalar") || !VectorCodeAllowed();
    const sPairWeights* pairs = six ? nullptr : PairWeights(interpolation_ == kCubic);
    // "LensVectorWidth" caps the vector width (below 256: the SSE4.1 path at most).
    const int32_t width = !scalar && pairs != nullptr && pairs->usable ? LensSimd::ChosenWidth() : 0;
    // "LensMapGroups" 0 keeps the 512-bit path to one pixel at a time; "LensMapVnni" 0 keeps
    // the group kernel to its AVX-512 BW form where the processor has VNNI.
    int groupKernel = 1, vnniKernel = 1;
    if (gDebugManager != nullptr) {
        gDebugManager->LookupInt("LensMapGroups", groupKernel);
        gDebugManager->LookupInt("LensMapVnni", vnniKernel);
    }
    const bool grouped = width >= 512 && groupKernel != 0 && W >= kGroupPixels;
    const auto applyRows = vnniKernel != 0 && HaveVnni() ? vnni::ApplyRowsAvx512 : bw::ApplyRowsAvx512;
    if (grouped && gMapCache->groups.size() != size_t(W / kGroupPixels) * size_t(H))
        gMapCache->groups = BuildGroups(map, W, H, Wp * 3, padded.size());
    const sGroupTables* groupTables = grouped ? &GroupTables(interpolation_ == kCubic) : nullptr;
    lensdetail::RunBands(threads, H, 1, "LensMapBand", [&](int32_t first, int32_t end) {
        const size_t from = size_t(first) * size_t(W), to = size_t(end) * size_t(W);
        if (grouped) {
            applyRows(image, map, padded.data(), Wp, table, *pairs, *groupTables, gMapCache->groups.data(), W, first,
                      end);
        } else if (width >= 512) {
            ApplyFourTapsAvx512(image, map, padded.data(), Wp, table, *pairs, from, to);
        } else if (width >= 256) {
            ApplyFourTapsAvx2(image, map, padded.data(), Wp, table, *pairs, from, to);
        } else if (HaveSse41() && !scalar) {
            if (six)
                ApplyTapsSse41<6>(image, map, padded.data(), Wp, table, from, to);
            else
                ApplyTapsSse41<4>(image, map, padded.data(), Wp, table, from, to);
        } else if (six) {
            ApplyTaps<6>(image, map, padded.data(), Wp, table, from, to);
        } else {
            ApplyTaps<4>(image, map, padded.data(), Wp, table, from, to);
        }
    });
    return true;
}

bool CCorrectChromaticAberration::ApplyLensMapBilinear(uint16_t* image, int32_t W, int32_t H)
{
    if (gMapCache == nullptr || gMapCache->map.size() != size_t(W) * size_t(H) || gMapCache->width != W)
        return false;
    std::vector<uint16_t> copy;
    if (!PaddedCopy(image, W, H, 0, 0, copy))
        return false;
    // One more pixel per row and one more row, each repeating the last.
    const size_t W1 = size_t(W) + 1;
    std::vector<uint16_t> s;
    try {
        s.resize(W1 * (size_t(H) + 1) * 3);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CCorrectChromaticAberration::ApplyLensMapBilinear() no memory for the copy");
        return false;
    }
    for (int32_t y = 0; y <= H; ++y) {
        const uint16_t* in = copy.data() + size_t(std::min(y, H - 1)) * size_t(W) * 3;
        uint16_t* row = s.data() + size_t(y) * W1 * 3;
        std::memcpy(row, in, size_t(W) * 3 * sizeof(uint16_t));
        std::memcpy(row + size_t(W) * 3, in + size_t(W - 1) * 3, 3 * sizeof(uint16_t));
    }
    const sLensMapEntry* map = gMapCache->map.data();
    size_t previous = SIZE_MAX;
    int64_t right[3] = {};
    for (size_t i = 0; i < size_t(W) * size_t(H); ++i) {
        const sLensMapEntry& e = map[i];
        const size_t n = W1 * e.y + e.x;
        for (int32_t c = 0; c < 3; ++c) {
            auto at = [&](size_t k) { return int64_t(s[k * 3 + size_t(c)]); };
            // The previous right column, with the previous entry's fy, serves as this left one.
            const int64_t L = n == previous + 1 ? right[c] : at(n) + (((at(n + W1) - at(n)) * e.fy + 0x8000) >> 16);
            const int64_t Rv = at(n + 1) + (((at(n + W1 + 1) - at(n + 1)) * e.fy + 0x8000) >> 16);
            right[c] = Rv;
            const int64_t value = int64_t(e.gain) * ((int64_t(e.fx) * (Rv - L) + L * 65536 + 0x8000) >> 16);
            image[i * 3 + size_t(c)] = value < 0 ? 0 : uint16_t(std::min<int64_t>(value >> 12, 65535));
        }
        previous = n;
    }
    return true;
}

bool ApplyChromaticAberrationCorrection(uint16_t* image, int32_t width, int32_t height, int32_t sensorType,
                                        const CLensInfo* lens, int32_t flags, double pixelPitchMeters, int32_t amount,
                                        const std::vector<sDngOpcode>& opcodes, int32_t threads)
{
    const int32_t sw = GetSensorWidth(sensorType), sh = GetSensorHeight(sensorType);
    const bool turned = (width < height && sh < sw) || (height < width && sw < sh);
    // Shot count 1: a preview is single-shot data as far as the pixel pitch goes.
    CCorrectChromaticAberration correction(sensorType, lens, flags, 1, turned ? sh : sw, pixelPitchMeters,
                                           turned ? sw : sh, opcodes);
    correction.CorrectWithLensMap(image, width, height, sensorType, flags, amount, threads);
    return true;
}

void SetLensMapMutex(std::unique_ptr<CXMutex> mutex) { gMapLock.HandOver(std::move(mutex)); }

void FreeLensMapCache()
{
    {
        CMutexProtector lock(gMapLock.Get());
        gMapCache.reset();
    }
    gMapLock.Free();
    std::fputs("FreeLensMapCache", stderr);
}

int64_t GetLensMapBuilds() { return gMapBuilds.load(); }

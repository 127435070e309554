// Previews through the process-wide lens map: per preview pixel the integer source position,
// the sub-pixel phases and the fall-off gain, computed once per lens setup and preview size
// and applied by a table-driven separable interpolation in fixed point (14-bit weights, a
// 12-bit gain). One map serves all three planes: previews are not corrected for lateral
// chromatic aberration.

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
    const bool scalar = IsDebugKeySet("LensMapScalar");
    // "LensVectorWidth" caps the vector width (below 256: the SSE4.1 path at most).
    int vectorWidth = 512;
    if (gDebugManager != nullptr)
        gDebugManager->LookupInt("LensVectorWidth", vectorWidth);
    const sPairWeights* pairs = six ? nullptr : PairWeights(interpolation_ == kCubic);
    const int32_t width = !scalar && pairs != nullptr && pairs->usable ? LensSimd::VectorWidth(vectorWidth) : 0;
    lensdetail::RunBands(threads, H, 1, "LensMapBand", [&](int32_t first, int32_t end) {
        const size_t from = size_t(first) * size_t(W), to = size_t(end) * size_t(W);
        if (width >= 512) {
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

#include "processing/demosaic_interp/GGDirInterpolator.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/demosaic_interp/GGDirConvertPrivate.h"
#include "processing/demosaic_interp/GradientInterpolate.h"
#include "processing/demosaic_interp/GradientInterpolateSSE2.h"
#include "processing/demosaic_interp/LinearDecimationInterpolate.h"
#include "processing/demosaic_interp/MetalInterpolate.h"
#include "processing/demosaic_interp/PlaneBlocks.h"
#include "processing/gpu/MetalDevice.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

sGGDirGains GGDirFixedGains(const CVector3& gains, double scale, double headroom)
{
    sGGDirGains g;
    const double c = scale * headroom;
    g.outputFactor = std::min(c, 1.0);
    const double d = c < 1 ? scale / c : scale;
    // The shift follows the gains that actually multiply the samples, so that sample x
    // multiplier stays within 64 bits and the shifted product within the clamp.
    const double gMax = std::max({gains.x, gains.y, gains.z}) * d;
    g.shift = 12 - int32_t(gMax > 15.9) - int32_t(gMax > 31.9) - int32_t(gMax > 63.9) - int32_t(gMax > 127.9);
    auto multiplier = [&](double gain) {
        const double m = gain * d * double(int64_t(1) << g.shift);
        if (!(m > 0))
            return int64_t(0);
        return m >= 9.2e18 ? int64_t(9200000000000000000LL) : int64_t(m);
    };
    g.red = multiplier(gains.x);
    g.green = multiplier(gains.y);
    g.blue = multiplier(gains.z);
    return g;
}

namespace {

#define LG_AVX2 __attribute__((target("avx2")))

/// The tile copy with multipliers below 2^16 and shifts below 16, sixteen samples a step:
/// the high and low halves of each 32-bit product are one 16-bit multiply each, and the
/// product shifted right by E is the high half shifted left by 16 - E joined to the low half
/// shifted right by E; it passes 65535 exactly when the high half shifted right by E is not
/// 0. Returns the samples done (a multiple of 16).
LG_AVX2 int32_t GainRowAvx2(const uint16_t* source, uint16_t* destination, int32_t width, uint16_t even,
                            uint16_t odd, int32_t shift)
{
    const __m256i m = _mm256_set1_epi32(int32_t(uint32_t(even) | uint32_t(odd) << 16));
    const __m128i right = _mm_cvtsi32_si128(shift), left = _mm_cvtsi32_si128(16 - shift);
    const __m256i one = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + x));
        const __m256i hi = _mm256_mulhi_epu16(v, m), lo = _mm256_mullo_epi16(v, m);
        const __m256i r = _mm256_or_si256(_mm256_sll_epi16(hi, left), _mm256_srl_epi16(lo, right));
        const __m256i over = _mm256_cmpeq_epi16(_mm256_srl_epi16(hi, right), zero);
        // Lanes whose high half passes 2^E (over clear) become all ones, 65535.
        const __m256i clamped = _mm256_or_si256(r, _mm256_andnot_si256(over, _mm256_set1_epi16(-1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + x), _mm256_max_epu16(clamped, one));
    }
    return x;
}

#define LG_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

/// GainRowAvx2 32 samples a step: the same operations on every 16-bit lane, the lanes whose
/// high half shifted right by E is not 0 set to 65535 through a mask. Returns the samples done
/// (a multiple of 32, so the multipliers stay in their columns' lanes). Only where the processor
/// has AVX-512.
LG_AVX512 int32_t GainRowAvx512(const uint16_t* source, uint16_t* destination, int32_t width, uint16_t even,
                                uint16_t odd, int32_t shift)
{
    const __m512i m = _mm512_set1_epi32(int32_t(uint32_t(even) | uint32_t(odd) << 16));
    const __m128i right = _mm_cvtsi32_si128(shift), left = _mm_cvtsi32_si128(16 - shift);
    const __m512i one = _mm512_set1_epi16(1), all = _mm512_set1_epi16(-1);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i v = _mm512_loadu_si512(source + x);
        const __m512i hi = _mm512_mulhi_epu16(v, m), lo = _mm512_mullo_epi16(v, m);
        const __m512i r = _mm512_or_si512(_mm512_sll_epi16(hi, left), _mm512_srl_epi16(lo, right));
        const __m512i high = _mm512_srl_epi16(hi, right);
        const __m512i clamped = _mm512_mask_mov_epi16(r, _mm512_test_epi16_mask(high, high), all);
        _mm512_storeu_si512(destination + x, _mm512_max_epu16(clamped, one));
    }
    return x;
}

/// The AVX2 paths run when the processor has AVX2 and vector code is allowed.
bool Avx2Usable()
{
    return ProcessorHasAvx2() && VectorCodeAllowed();
}

/// GGDirGainRow with the AVX2 path allowed or not (decided once per call of the dispatcher:
/// the switch is a debug-key look-up).
void GainRow(const uint16_t* source, uint16_t* destination, int32_t width, bool redRow, const sGGDirGains& g,
             bool avx2)
{
    const int64_t even = redRow ? g.red : g.green;
    const int64_t odd = redRow ? g.green : g.blue;
    if (even >= 0 && odd >= 0 && even < 65536 && odd < 65536) {
        if (g.shift >= 0 && g.shift < 16 && width >= 16 && avx2) {
            // The 512-bit steps leave at most 31 samples, sixteen of which may take a 256-bit step.
            int32_t done = ProcessorHasAvx512()
                               ? GainRowAvx512(source, destination, width, uint16_t(even), uint16_t(odd), g.shift)
                               : 0;
            done += GainRowAvx2(source + done, destination + done, width - done, uint16_t(even), uint16_t(odd),
                                g.shift);
            source += done;
            destination += done;
            width -= done;
        }
        // The usual gains: a sample times its multiplier fits 32 bits, which vectorises; held
        // as 16 bits, the multipliers make it a widening 16 x 16 bit product.
        uint16_t m[16];
        for (int k = 0; k < 16; ++k)
            m[k] = uint16_t((k & 1) != 0 ? odd : even);
        const uint32_t shift = uint32_t(g.shift);
        int32_t x = 0;
        for (; x + 16 <= width; x += 16)
            for (int k = 0; k < 16; ++k) {
                const uint32_t p = (uint32_t(source[x + k]) * uint32_t(m[k])) >> shift;
                destination[x + k] = uint16_t(std::clamp<uint32_t>(p, 1, 65535));
            }
        for (; x < width; ++x) {
            const uint32_t p = (uint32_t(source[x]) * uint32_t(m[x & 1])) >> shift;
            destination[x] = uint16_t(std::clamp<uint32_t>(p, 1, 65535));
        }
        return;
    }
    // Up to 2^63 / 65535 a product cannot overflow; larger multipliers saturate every sample.
    constexpr int64_t kLimit = int64_t(140737488355327LL);
    auto apply = [&](uint16_t v, int64_t m) {
        if (m > kLimit)
            return uint16_t(v == 0 ? 1 : 65535);
        const int64_t p = (int64_t(v) * m) >> g.shift;
        return uint16_t(std::clamp<int64_t>(p, 1, 65535));
    };
    int32_t x = 0;
    for (; x + 1 < width; x += 2) {
        destination[x] = apply(source[x], even);
        destination[x + 1] = apply(source[x + 1], odd);
    }
    if (x < width)
        destination[x] = apply(source[x], even);
}

}  // namespace

void GGDirGainRow(const uint16_t* source, uint16_t* destination, int32_t width, bool redRow, const sGGDirGains& g)
{
    GainRow(source, destination, width, redRow, g, Avx2Usable());
}

namespace {

using ggdir::ConvertPixel;

void ConvertRowExact(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* rgb,
                     int32_t width, double k)
{
    for (int32_t x = 0; x < width; ++x)
        ConvertPixel(luminance[x], chromaRed[x], chromaBlue[x], rgb + 3 * x, k);
}

// Only the functions marked LG_SSE41 use SSE4.1 instructions; they run when the processor has
// them.
#define LG_SSE41 __attribute__((target("sse4.1")))

/// The shuffle that puts the samples of colour c (0 R, 1 G, 2 B) of eight pixels, each written
/// copies times, into their bytes of output vector v (of 3 copies) of interleaved RGB; -1 leaves
/// a byte to the others.
LG_SSE41 __m128i InterleaveLanes(int v, int c, int copies)
{
    alignas(16) int8_t m[16];
    for (int b = 0; b < 16; ++b) {
        const int sample = 8 * v + b / 2;
        m[b] = sample % 3 == c ? int8_t(2 * (sample / (3 * copies)) + (b & 1)) : int8_t(-1);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

/// R, G and B of four pixels in 32 bits; returns the two colour weights ORed, whose high
/// halves must be clear for the results to hold.
LG_SSE41 inline __m128i ConvertFour(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue,
                                    __m128i& R, __m128i& G, __m128i& B)
{
    const __m128i three = _mm_set1_epi32(3), offset = _mm_set1_epi32(32768), top = _mm_set1_epi32(65534);
    const __m128i L =
        _mm_min_epi32(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luminance))), top);
    const __m128i cr = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chromaRed)));
    const __m128i cb = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chromaBlue)));
    const __m128i wR = _mm_add_epi32(_mm_sub_epi32(_mm_mullo_epi32(three, cr), cb), offset);
    const __m128i wB = _mm_add_epi32(_mm_sub_epi32(_mm_mullo_epi32(three, cb), cr), offset);
    const __m128i h = _mm_srli_epi32(L, 1);
    R = _mm_srai_epi32(_mm_mullo_epi32(wR, h), 14);
    B = _mm_srai_epi32(_mm_mullo_epi32(wB, h), 14);
    const __m128i v = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(L, 2), R), B);
    // Halved toward zero, as the integer division.
    G = _mm_srai_epi32(_mm_add_epi32(v, _mm_srli_epi32(v, 31)), 1);
    return _mm_or_si128(wR, wB);
}

/// Eight pixels at a time with the factor 1, each written Copies times (1, or 2 for a half row
/// made full size), in 32 bits while both colour weights 3 c - c' + 32768 lie in 0..65535
/// (their products with L / 2 then stay below 2^31); eight pixels with a weight outside go
/// through the exact conversion. A second row (or null) gets the same. Returns the pixels read.
template <int Copies>
LG_SSE41 int32_t ConvertRowUnitFactor(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue,
                                      uint16_t* rgb, int32_t width, uint16_t* second = nullptr)
{
    static_assert(Copies == 1 || Copies == 2);
    const __m128i outside = _mm_set1_epi32(int32_t(0xFFFF0000u));
    __m128i lanes[3 * Copies][3];
    for (int v = 0; v < 3 * Copies; ++v)
        for (int c = 0; c < 3; ++c)
            lanes[v][c] = InterleaveLanes(v, c, Copies);
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m128i R0, G0, B0, R1, G1, B1;
        const __m128i w0 = ConvertFour(luminance + x, chromaRed + x, chromaBlue + x, R0, G0, B0);
        const __m128i w1 = ConvertFour(luminance + x + 4, chromaRed + x + 4, chromaBlue + x + 4, R1, G1, B1);
        if (!_mm_testz_si128(_mm_or_si128(w0, w1), outside)) {
            for (int32_t p = 0; p < 8; ++p) {
                uint16_t* q = rgb + 3 * Copies * (x + p);
                ConvertPixel(luminance[x + p], chromaRed[x + p], chromaBlue[x + p], q, 1.0);
                if (Copies == 2)
                    std::copy(q, q + 3, q + 3);
            }
            if (second != nullptr)
                std::copy(rgb + 3 * Copies * x, rgb + 3 * Copies * (x + 8), second + 3 * Copies * x);
            continue;
        }
        const __m128i R = _mm_packus_epi32(R0, R1), G = _mm_packus_epi32(G0, G1), B = _mm_packus_epi32(B0, B1);
        __m128i* o = reinterpret_cast<__m128i*>(rgb + 3 * Copies * x);
        __m128i* o2 = reinterpret_cast<__m128i*>(second + 3 * Copies * x);
        for (int v = 0; v < 3 * Copies; ++v) {
            const __m128i out = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(R, lanes[v][0]), _mm_shuffle_epi8(G, lanes[v][1])),
                _mm_shuffle_epi8(B, lanes[v][2]));
            _mm_storeu_si128(o + v, out);
            if (second != nullptr)
                _mm_storeu_si128(o2 + v, out);
        }
    }
    return x;
}

/// R, G and B of eight pixels in 32 bits (ConvertFour eight lanes wide); returns the two
/// colour weights ORed.
LG_AVX2 inline __m256i ConvertEight(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue,
                                    __m256i& R, __m256i& G, __m256i& B)
{
    const __m256i three = _mm256_set1_epi32(3), offset = _mm256_set1_epi32(32768), top = _mm256_set1_epi32(65534);
    const __m256i L = _mm256_min_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luminance))), top);
    const __m256i cr = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chromaRed)));
    const __m256i cb = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chromaBlue)));
    const __m256i wR = _mm256_add_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(three, cr), cb), offset);
    const __m256i wB = _mm256_add_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(three, cb), cr), offset);
    const __m256i h = _mm256_srli_epi32(L, 1);
    R = _mm256_srai_epi32(_mm256_mullo_epi32(wR, h), 14);
    B = _mm256_srai_epi32(_mm256_mullo_epi32(wB, h), 14);
    const __m256i v = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(L, 2), R), B);
    G = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_srli_epi32(v, 31)), 1);
    return _mm256_or_si256(wR, wB);
}

/// ConvertRowUnitFactor sixteen pixels at a time: the arithmetic in 256-bit lanes, the
/// interleaving in 128-bit shuffles of eight pixels. Returns the pixels done.
LG_AVX2 int32_t ConvertRowUnitFactorAvx2(const uint16_t* luminance, const int16_t* chromaRed,
                                         const int16_t* chromaBlue, uint16_t* rgb, int32_t width)
{
    const __m256i outside = _mm256_set1_epi32(int32_t(0xFFFF0000u));
    __m128i lanes[3][3];
    for (int v = 0; v < 3; ++v)
        for (int c = 0; c < 3; ++c)
            lanes[v][c] = InterleaveLanes(v, c, 1);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i R0, G0, B0, R1, G1, B1;
        const __m256i w0 = ConvertEight(luminance + x, chromaRed + x, chromaBlue + x, R0, G0, B0);
        const __m256i w1 = ConvertEight(luminance + x + 8, chromaRed + x + 8, chromaBlue + x + 8, R1, G1, B1);
        if (!_mm256_testz_si256(_mm256_or_si256(w0, w1), outside)) {
            ConvertRowExact(luminance + x, chromaRed + x, chromaBlue + x, rgb + 3 * x, 16, 1.0);
            continue;
        }
        // The in-lane packs hold pixels 0-3, 8-11, 4-7, 12-15; the permutation orders them.
        const __m256i R = _mm256_permute4x64_epi64(_mm256_packus_epi32(R0, R1), 0xD8);
        const __m256i G = _mm256_permute4x64_epi64(_mm256_packus_epi32(G0, G1), 0xD8);
        const __m256i B = _mm256_permute4x64_epi64(_mm256_packus_epi32(B0, B1), 0xD8);
        for (int half = 0; half < 2; ++half) {
            const __m128i r = half == 0 ? _mm256_castsi256_si128(R) : _mm256_extracti128_si256(R, 1);
            const __m128i g = half == 0 ? _mm256_castsi256_si128(G) : _mm256_extracti128_si256(G, 1);
            const __m128i b = half == 0 ? _mm256_castsi256_si128(B) : _mm256_extracti128_si256(B, 1);
            __m128i* o = reinterpret_cast<__m128i*>(rgb + 3 * (x + 8 * half));
            for (int v = 0; v < 3; ++v)
                _mm_storeu_si128(o + v, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, lanes[v][0]),
                                                                  _mm_shuffle_epi8(g, lanes[v][1])),
                                                     _mm_shuffle_epi8(b, lanes[v][2])));
        }
    }
    return x;
}

/// Full columns [first, end) of a tile row from its half row (indexed by half column), each
/// full pixel the conversion of half pixel column / 2; rgb points at full column first. A
/// second row (or null: none) gets the same pixels, written beside the first. With wide (the
/// processor has AVX-512) the whole pairs go through the AVX-512 rows, whose stores bypass the
/// caches: the caller fences them.
void ConvertRowDoubled(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* rgb,
                       int32_t first, int32_t end, double k, bool vector, bool wide, uint16_t* second = nullptr)
{
    int32_t c = first;
    auto one = [&](int32_t column) {
        const int32_t j = column / 2;
        ConvertPixel(luminance[j], chromaRed[j], chromaBlue[j], rgb + 3 * (column - first), k);
    };
    if (c < end && (c & 1) != 0)
        one(c++);
    const int32_t vectorFrom = c;
    const int32_t pairs = (end - c) / 2;
    uint16_t* secondAt = second != nullptr ? second + 3 * (c - first) : nullptr;
    if (vector && k == 1 && wide &&
        ggdir::ConvertRowDoubled512(luminance + c / 2, chromaRed + c / 2, chromaBlue + c / 2, rgb + 3 * (c - first),
                                    secondAt, pairs))
        c += 2 * pairs;
    else if (vector && k == 1)
        c += 2 * ConvertRowUnitFactor<2>(luminance + c / 2, chromaRed + c / 2, chromaBlue + c / 2,
                                          rgb + 3 * (c - first), pairs, secondAt);
    const int32_t vectorEnd = c;
    for (; c + 1 < end; c += 2) {
        uint16_t* q = rgb + 3 * (c - first);
        const int32_t j = c / 2;
        ConvertPixel(luminance[j], chromaRed[j], chromaBlue[j], q, k);
        std::copy(q, q + 3, q + 3);
    }
    if (c < end)
        one(c);
    if (second != nullptr) {
        std::copy(rgb, rgb + 3 * (vectorFrom - first), second);
        std::copy(rgb + 3 * (vectorEnd - first), rgb + 3 * (end - first), second + 3 * (vectorEnd - first));
    }
}

/// GGDirConvertRow with the AVX2 path allowed or not.
void ConvertRow(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* rgb,
                int32_t width, double k, bool avx2)
{
    int32_t x = 0;
    if (k == 1 && width >= 16 && avx2)
        x = ConvertRowUnitFactorAvx2(luminance, chromaRed, chromaBlue, rgb, width);
    if (k == 1 && CGradientInterpolateSSE2::HasVectorKernels())
        x += ConvertRowUnitFactor<1>(luminance + x, chromaRed + x, chromaBlue + x, rgb + 3 * x, width - x);
    ConvertRowExact(luminance + x, chromaRed + x, chromaBlue + x, rgb + 3 * x, width - x, k);
}

}  // namespace

void GGDirConvertRow(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* rgb,
                     int32_t width, double k)
{
    ConvertRow(luminance, chromaRed, chromaBlue, rgb, width, k, Avx2Usable());
}

namespace {

enum eInterpolatorKind { kHalfSizeKind, kVectorKind, kScalarKind };

constexpr int32_t kPrefetchRows = 6;

eInterpolatorKind ChosenKind(double quality)
{
    if (quality != 0 && quality < 51 && IsDebugKeySet("AllowLowQuality"))
        return kHalfSizeKind;
    // The vector kernels need SSE4.1; without it the scalar interpolator runs, as with "nosimd".
    if (VectorCodeAllowed() && CGradientInterpolateSSE2::HasVectorKernels())
        return kVectorKind;
    return kScalarKind;
}

}  // namespace

std::unique_ptr<CBaseInterpolate> GGDirMakeInterpolator(int32_t tileWidth, int32_t tileHeight, int32_t darkLevel,
                                                        double thresholdScale, double quality)
{
    switch (ChosenKind(quality)) {
    case kHalfSizeKind:
        return std::make_unique<CLinearDecimationInterpolate>(tileWidth, tileHeight);
    case kVectorKind:
        return std::make_unique<CGradientInterpolateSSE2>(tileWidth, tileHeight, darkLevel, thresholdScale);
    default:
        return std::make_unique<CGradientInterpolate>(tileWidth, tileHeight, darkLevel, thresholdScale);
    }
}

ResultCode GGDirInterpolator(CXPoint sourceOrigin, const CXRect& outputRect, const CVector3& gains,
                             int16_t colorFilter, CTaskQueues* progress, int32_t darkLevel, double scale,
                             double headroom, double thresholdScale, double quality, const sGGDirImage& source,
                             const sGGDirImage& destination, bool useGpu)
{
    CXRect r = outputRect;
    r.Offset(-sourceOrigin.x, -sourceOrigin.y);
    const int64_t outW = int64_t(r.right) - r.left, outH = int64_t(r.bottom) - r.top;
    if (destination.data == nullptr || destination.samples != 3 || outW <= 0 || outH <= 0 ||
        destination.width < outW || destination.height < outH || int64_t(destination.rowBytes) < outW * 6)
        return kErrorNULLPointer;
    // The tile rounding assumes even sizes: an odd source would be read past its end.
    if (source.data == nullptr || source.samples != 1 || source.width <= 0 || source.height <= 0 ||
        (source.width & 1) != 0 || (source.height & 1) != 0 || int64_t(source.rowBytes) < int64_t(source.width) * 2)
        return kErrorNULLPointer;

    const sGGDirGains g = GGDirFixedGains(gains, scale, headroom);
    // The GPU first; whenever it declines or fails, the CPU path runs as if it had not been
    // tried. It takes an output rectangle inside the source and multipliers of 32 bits.
    const bool inside = r.left >= 0 && r.top >= 0 && r.right <= source.width && r.bottom <= source.height;
    const int64_t gMax = std::max({g.red, g.green, g.blue});
    if (useGpu && inside && gMax <= INT32_MAX && MetalDevice::isSupported()) {
        const int32_t multipliers[4] = {int32_t(g.red), int32_t(g.green), int32_t(g.blue), g.shift};
        CMetalInterpolate gpu(darkLevel, thresholdScale);
        if (gpu.Interpolate(r, multipliers, colorFilter, g.outputFactor, source, destination))
            return kVarOK;
    }
    const clock_t start = clock();
    // Sources below 901 pixels on a side take one tile that way; its planes need not be
    // larger than the source (a multiple of 8, the planes' own rounding), which gives the same
    // pixels as 1024 and spares the chain's small crops most of the allocation.
    auto side = [](int32_t n) { return n < 901 ? std::min(1024, (n + 7) / 8 * 8) : 512; };
    const int32_t tileW = side(source.width);
    const int32_t tileH = side(source.height);
    // The half-size interpolator without colour filter streams its rows from the source: no
    // work tile and no planes, and the conversion runs at half size.
    const bool vector = VectorCodeAllowed();
    const bool gainVector = Avx2Usable();
    const bool stream = vector && colorFilter < 2 && ChosenKind(quality) == kHalfSizeKind;
    const bool convertVector = vector && CGradientInterpolateSSE2::HasVectorKernels();
    const bool convertWide = convertVector && ProcessorHasAvx512();
    planeblocks::tPlane<uint16_t> work;
    std::unique_ptr<CBaseInterpolate> interpolator;
    ResultCode result = kVarOK;
    // The half-size interpolator's full planes would be its half planes doubled: it keeps the
    // half planes alone, and the conversion reads them, at half size, and copies each first
    // row of a pair.
    CLinearDecimationInterpolate* halfSize = nullptr;
    if (!stream) {
        if (ChosenKind(quality) == kHalfSizeKind) {
            // It takes the tile's rows as its cells need them: no work tile.
            auto half = std::make_unique<CLinearDecimationInterpolate>(tileW, tileH, true);
            halfSize = half.get();
            interpolator = std::move(half);
        } else {
            work = planeblocks::NewPlane<uint16_t>(size_t(tileW) * size_t(tileH));
            interpolator = GGDirMakeInterpolator(tileW, tileH, darkLevel, thresholdScale, quality);
        }
        if ((halfSize == nullptr && work == nullptr) || !interpolator->IsValid())
            result = kErrorOutOfMemory;
    }
    if (result == kVarOK) {
        if (interpolator != nullptr) {
            interpolator->fUnrefined = colorFilter < 0;
            if (colorFilter >= 2)
                interpolator->SetColorFilter(colorFilter);
        }
        const int32_t m = interpolator != nullptr ? interpolator->GetMargin() : CLinearDecimationInterpolate::kMargin;
        const int32_t stepY = tileH - 2 * m, stepX = tileW - 2 * m;
        const int64_t rowSamples = source.rowBytes / 2;
        const int64_t dstSamples = destination.rowBytes / 2;
        bool cancelled = false;
        // Tiles no larger than twice the margin hold no valid pixel, and their steps would not
        // advance.
        const bool anyValid = stepX > 0 && stepY > 0;
        for (int32_t y = 0; anyValid && y < source.height && !cancelled; y += stepY)
            for (int32_t x = 0; x < source.width; x += stepX) {
                int32_t th = std::min(tileH, source.height - y);
                int32_t tw = std::min(tileW, source.width - x);
                th += th & 1;
                tw += tw & 1;
                if (tw <= 2 * m || th <= 2 * m)
                    continue;
                if (progress != nullptr) {
                    const int64_t p = (int64_t(y) * source.width + x) / 100;
                    const int64_t total = int64_t(source.height) * source.width / 100 + 1;
                    progress->AdvanceProgress(uint16_t(int64_t(progress->GetProgressSpan()) * p / total));
                    if (progress->IsCancelled()) {
                        cancelled = true;
                        break;
                    }
                }
                CXRect valid(x + m, y + m, x + tw - m, y + th - m);
                valid &= r;
                auto outRow = [&](int32_t row) {
                    return destination.data + int64_t(row - r.top) * dstSamples + 3 * int64_t(valid.left - r.left);
                };
                if (stream) {
                    if (valid.IsEmpty())
                        continue;
                    // Tile coordinates; each half row gives up to two output rows, the same
                    // pixels.
                    const int32_t top = valid.top - y, bottom = valid.bottom - y;
                    const int32_t left = valid.left - x, right = valid.right - x;
                    auto mosaicRow = [&](int32_t row, uint16_t* to) {
                        GainRow(source.data + (y + row) * rowSamples + x, to, tw, ((y + row) & 1) == 0, g,
                                gainVector);
                    };
                    auto halfRow = [&](int32_t i, const uint16_t* lum, const int16_t* cr, const int16_t* cb) {
                        const int32_t row = std::max(2 * i, top), end = std::min(2 * i + 2, bottom);
                        if (row < end)
                            ConvertRowDoubled(lum, cr, cb, outRow(y + row), left, right, g.outputFactor, convertVector,
                                              convertWide,
                                              row + 1 < end ? outRow(y + row + 1) : nullptr);
                    };
                    if (CLinearDecimationInterpolate::StreamRows(tileW, tileH, tw, th, top / 2, (bottom + 1) / 2,
                                                                 left / 2, (right + 1) / 2, mosaicRow, halfRow))
                        continue;
                    // The valid part always lies inside the margin; this is not reached.
                    result = kErrorOutOfMemory;
                    break;
                }
                // The tile copy, with the source rows a few ahead prefetched.
                auto copyRow = [&](int32_t row, uint16_t* to) {
                    if (row + kPrefetchRows < th) {
                        const char* ahead =
                            reinterpret_cast<const char*>(source.data + (y + row + kPrefetchRows) * rowSamples + x);
                        for (int64_t b = 0; b < int64_t(tw) * 2; b += 64)
                            _mm_prefetch(ahead + b, _MM_HINT_T0);
                    }
                    GainRow(source.data + (y + row) * rowSamples + x, to, tw, ((y + row) & 1) == 0, g, gainVector);
                };
                if (halfSize != nullptr) {
                    halfSize->InterpolateRows(tw, th, copyRow);
                    // Both rows of a half row at once where the valid part has both.
                    const int64_t L = halfSize->GetHalfRowLength();
                    for (int32_t row = valid.top; row < valid.bottom;) {
                        const bool pair = ((row - y) & 1) == 0 && row + 1 < valid.bottom;
                        const int64_t in = int64_t((row - y) / 2) * L;
                        ConvertRowDoubled(halfSize->GetHalfLuminance() + in, halfSize->GetHalfChromaRed() + in,
                                          halfSize->GetHalfChromaBlue() + in, outRow(row), valid.left - x,
                                          valid.right - x, g.outputFactor, convertVector, convertWide,
                                          pair ? outRow(row + 1) : nullptr);
                        row += pair ? 2 : 1;
                    }
                    continue;
                }
                for (int32_t row = 0; row < th; ++row)
                    copyRow(row, work.get() + int64_t(row) * tileW);
                interpolator->Interpolate(work.get(), tw, th);
                const uint16_t* lum = interpolator->GetLuminance();
                const int16_t* cr = interpolator->GetChromaRed();
                const int16_t* cb = interpolator->GetChromaBlue();
                const int64_t planeRow = interpolator->GetRowLength();
                for (int32_t row = valid.top; row < valid.bottom; ++row) {
                    const int64_t in = int64_t(row - y) * planeRow + (valid.left - x);
                    ConvertRow(lum + in, cr + in, cb + in, outRow(row), valid.right - valid.left, g.outputFactor,
                               gainVector);
                }
            }
        if (cancelled)
            result = kVarCancel;
    }
    // The half-size rows' streaming stores are ordered before what the caller does next.
    if (convertWide)
        _mm_sfence();
    if (result != kVarCancel && GetDebugValue("TimeggDir") > 0) {
        const double ticks = double(clock() - start);
        const double seconds = ticks / CLOCKS_PER_SEC, rate = ticks > 0 ? 3.0 * double(outW * outH) / ticks : 0.0;
        if (IsDebugKeySet("nosimd"))
            DebugLog("GGDirInterpolator(Cf=%d) took %fs %gMpix/s (%dx%dx%d)", int(colorFilter), seconds, rate,
                     int(outW), int(outH), 3);
        else
            DebugLog("GGDirInterpolator SSE2(Cf=%d) took %fs %gMpix/s (%dx%d%d)", int(colorFilter), seconds, rate,
                     int(outW), int(outH), 3);
    }
    return result;
}

// The half-size conversion's doubled rows in AVX-512: sixteen half pixels a step, their R, G
// and B in 32-bit lanes with the SSE4.1 rows' integer operations (exact while both colour
// weights lie in 0..65535; a step with a weight outside goes through ConvertPixel), packed to
// 16 bits with unsigned saturation, which is ConvertPixel's clamp, and spread into 96 words of
// interleaved, doubled RGB by three two-source word permutations. Each row gets its three
// vectors (three whole cache lines) at once with stores that bypass the caches: the output is
// far larger than they are, and other writes between a row's lines cost the streaming stores
// their write-combining. The products are 16-bit multiplies in 256-bit lanes: 512-bit
// multiplies would lower the core's clock for the tile's other passes as well (with them the
// whole half-size run was no faster). Callers reach this file only where the processor has
// AVX-512.

#include "processing/demosaic_interp/GGDirConvertPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <array>
#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

/// The words of output vector t (of three) of sixteen doubled pixels: word k is colour
/// (32 t + k) % 3 of full pixel (32 t + k) / 3, that is of half pixel j = (32 t + k) / 6. In
/// packus(R, G) (in-lane: the four R of lane l, then its four G) R[j] is word 8 (j / 4) + j % 4
/// and G[j] four further; in packus(B, B), the permutation's second source, B[j] is word
/// 32 + 8 (j / 4) + j % 4.
constexpr std::array<uint16_t, 32> DoubledWords(int t)
{
    std::array<uint16_t, 32> w{};
    for (int k = 0; k < 32; ++k) {
        const int o = 32 * t + k, c = o % 3, j = o / 6;
        const int at = 8 * (j / 4) + j % 4;
        w[size_t(k)] = uint16_t(c == 0 ? at : (c == 1 ? at + 4 : 32 + at));
    }
    return w;
}

constexpr std::array<uint16_t, 32> kWords[3] = {DoubledWords(0), DoubledWords(1), DoubledWords(2)};

inline __m512i Words(int t) { return _mm512_loadu_si512(kWords[t].data()); }

/// Half pixels j to j + n - 1 (n at most 16) of a half row, doubled into out (and second,
/// unless it is null) from their first word: with stream (n 16, both 64-byte aligned) by stores
/// that bypass the caches, else by masked stores of the pairs' words alone. Only those half
/// pixels are read.
inline void Block(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* out,
                  uint16_t* second, int32_t n, bool stream)
{
    const __m512i offset = _mm512_set1_epi32(32768), top = _mm512_set1_epi32(65534);
    const __mmask16 lanes = __mmask16((uint32_t(1) << n) - 1);
    const __m512i L = _mm512_min_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, luminance)), top);
    const __m512i cr = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, chromaRed));
    const __m512i cb = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, chromaBlue));
    // 3 c as c + 2 c: the same integer.
    const __m512i wR = _mm512_add_epi32(_mm512_sub_epi32(_mm512_add_epi32(cr, _mm512_slli_epi32(cr, 1)), cb), offset);
    const __m512i wB = _mm512_add_epi32(_mm512_sub_epi32(_mm512_add_epi32(cb, _mm512_slli_epi32(cb, 1)), cr), offset);
    if (_mm512_mask_test_epi32_mask(lanes, _mm512_or_si512(wR, wB), _mm512_set1_epi32(int32_t(0xFFFF0000u))) != 0) {
        for (int32_t p = 0; p < n; ++p) {
            uint16_t* q = out + 6 * p;
            ggdir::ConvertPixel(luminance[p], chromaRed[p], chromaBlue[p], q, 1.0);
            std::copy(q, q + 3, q + 3);
        }
        if (second != nullptr)
            std::copy(out, out + 6 * n, second);
        return;
    }
    // (w h) >> 14 from the high and low halves of the 32-bit product, each a 16-bit multiply
    // (w and h lie in 0..65535 here): 4 high + low >> 14.
    const __m256i h16 = _mm512_cvtepi32_epi16(_mm512_srli_epi32(L, 1));
    auto product = [&](__m512i w) {
        const __m256i w16 = _mm512_cvtepi32_epi16(w);
        const __m512i hi = _mm512_cvtepu16_epi32(_mm256_mulhi_epu16(w16, h16));
        const __m512i lo = _mm512_cvtepu16_epi32(_mm256_srli_epi16(_mm256_mullo_epi16(w16, h16), 14));
        return _mm512_add_epi32(_mm512_slli_epi32(hi, 2), lo);
    };
    const __m512i R = product(wR), B = product(wB);
    const __m512i v = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_slli_epi32(L, 2), R), B);
    // Halved toward zero, as the integer division.
    const __m512i G = _mm512_srai_epi32(_mm512_add_epi32(v, _mm512_srli_epi32(v, 31)), 1);
    const __m512i rg = _mm512_packus_epi32(R, G), bb = _mm512_packus_epi32(B, B);
    const __m512i o[3] = {_mm512_permutex2var_epi16(rg, Words(0), bb), _mm512_permutex2var_epi16(rg, Words(1), bb),
                          _mm512_permutex2var_epi16(rg, Words(2), bb)};
    for (uint16_t* row : {out, second}) {
        if (row == nullptr)
            continue;
        if (stream) {
            for (int t = 0; t < 3; ++t)
                _mm512_stream_si512(reinterpret_cast<__m512i*>(row) + t, o[t]);
            continue;
        }
        // 6 n words in all.
        for (int t = 0; t < 3 && 32 * t < 6 * n; ++t) {
            const int32_t words = std::min(32, 6 * n - 32 * t);
            const __mmask32 m = words == 32 ? ~__mmask32(0) : __mmask32((uint32_t(1) << words) - 1);
            _mm512_mask_storeu_epi16(row + 32 * t, m, o[t]);
        }
    }
}

}  // namespace

bool ggdir::ConvertRowDoubled512(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue,
                                 uint16_t* rgb, uint16_t* second, int32_t count)
{
    auto misaligned = [](const uint16_t* p) { return reinterpret_cast<uintptr_t>(p) % 64; };
    const uintptr_t offset = misaligned(rgb);
    if (count <= 0 || offset % 4 != 0 || (second != nullptr && misaligned(second) != offset))
        return false;
    // A pair is 12 bytes: from a 4-byte boundary, lead pairs (at most 15) reach a 64-byte one,
    // 11 being the inverse of 3 modulo 16.
    const int32_t lead = std::min(count, int32_t((64 - offset) % 64 / 4 * 11 % 16));
    auto block = [&](int32_t j, int32_t n, bool stream) {
        Block(luminance + j, chromaRed + j, chromaBlue + j, rgb + 6 * j, second != nullptr ? second + 6 * j : nullptr,
              n, stream);
    };
    if (lead > 0)
        block(0, lead, false);
    int32_t j = lead;
    for (; j + 16 <= count; j += 16)
        block(j, 16, true);
    if (j < count)
        block(j, count - j, false);
    return true;
}

#pragma GCC pop_options

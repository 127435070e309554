#pragma once
// The conversion of luminance and colour differences into interleaved RGB, shared by the
// dispatcher's row loops (GGDirInterpolator.cpp) and its AVX-512 rows (GGDirConvertRows512.cpp).

#include <algorithm>
#include <cstdint>

namespace ggdir {

/// One pixel: L = the luminance times k, clamped to 0..65534 and truncated, h = L / 2,
/// R = ((3 cr - cb + 32768) h) >> 14, B = ((3 cb - cr + 32768) h) >> 14, G = (4 L - R - B) / 2,
/// each clamped to 0..65535.
inline void ConvertPixel(uint16_t luminance, int16_t chromaRed, int16_t chromaBlue, uint16_t* rgb, double k)
{
    const double scaled = std::clamp(double(luminance) * k, 0.0, 65534.0);
    const int32_t L = int32_t(scaled);
    const int32_t h = L / 2;
    const int32_t cr = chromaRed, cb = chromaBlue;
    // 64-bit products: the refined differences need not match the luminance they came with.
    const int64_t R = (int64_t(3 * cr - cb + 32768) * h) >> 14;
    const int64_t B = (int64_t(3 * cb - cr + 32768) * h) >> 14;
    const int64_t G = (4 * int64_t(L) - R - B) / 2;
    rgb[0] = uint16_t(std::clamp<int64_t>(R, 0, 65535));
    rgb[1] = uint16_t(std::clamp<int64_t>(G, 0, 65535));
    rgb[2] = uint16_t(std::clamp<int64_t>(B, 0, 65535));
}

/// Half pixels [0, count) of a half row with the factor 1, each converted as ConvertPixel does
/// and written twice (two full pixels) into rgb and, unless it is null, into second, sixteen
/// half pixels a step. From the first 64-byte boundary on, the rows' whole cache lines are
/// written with stores that bypass the caches; the caller fences them (_mm_sfence) before the
/// rows are read elsewhere. Both rows must lie the same distance past a 64-byte boundary, a
/// multiple of 4 bytes: false, with nothing written, when they do not (or count is not
/// positive). Only for processors with AVX-512 (ProcessorHasAvx512).
bool ConvertRowDoubled512(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue,
                          uint16_t* rgb, uint16_t* second, int32_t count);

}  // namespace ggdir

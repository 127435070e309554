#pragma once
// The PNG coding of painted mask tiles, over libpng 1.6: 16-bit grey images, samples most
// significant byte first as PNG stores them. libpng's errors come back as a false result
// (its error callback long-jumps out of the failing call), never as an end of the process.

#include <cstdint>
#include <span>
#include <vector>

namespace MaskTilePng {

/// Encodes width x height grey values (row by row) as a PNG with bit depth 16, no
/// interlacing, default compression, every row Sub-filtered, and no chunks beyond those
/// needed.
/// On failure `png` is left empty and false returned.
bool Encode(std::span<const uint16_t> pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& png);

/// Decodes a PNG whose own format is 16-bit grey without alpha or colour map and whose size
/// is width x height; anything else, or a damaged image, leaves `pixels` empty and gives false.
bool Decode(std::span<const uint8_t> png, uint32_t width, uint32_t height, std::vector<uint16_t>& pixels);

}  // namespace MaskTilePng

#pragma once
// The companion's tiles: the rectangle text of a request, the full-image rectangle it asks
// for, and the JPEG sent back, made from the tile's 16-bit RGB pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MobileTile {

/// Origin and size, in pixels of the cropped image as the user sees it.
struct sRect {
    double x = 0, y = 0, width = 0, height = 0;
};
/// Left, top, right, bottom (right and bottom exclusive) in pixels of the full image.
struct sPixelRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const sPixelRect&) const = default;
};

/// The largest tile side rendered for a companion.
constexpr int32_t kMaxTileSide = 4096;

/// "{{x, y}, {w, h}}"; nothing for text of another form or numbers that are not finite.
std::optional<sRect> ParseRect(const std::string& text);
/// The same form, as ParseRect reads it back.
std::string RectText(const sRect& rect);

/// The full-image rectangle of a request on an image of width x height whose crop starts at
/// the relative (cropLeft, cropTop): the request's edges rounded (halves to even) and moved
/// by the crop origin, then kept within the image. Nothing for an empty, negative or
/// non-finite request, one that lies outside the image, or one with a side over
/// kMaxTileSide.
std::optional<sPixelRect> TileRect(const sRect& request, double width, double height, double cropLeft,
                                   double cropTop);

/// The tile as JPEG: the high byte of each 16-bit sample (R, G, B, row after row), taken from
/// the working colour space (an ICC profile) to sRGB; without a profile the pixels are taken
/// as sRGB already. Empty when the buffer is short or encoding fails.
std::vector<uint8_t> TileJpeg(const std::vector<uint16_t>& rgb, uint32_t width, uint32_t height,
                              const std::vector<uint8_t>& workingProfile);

}  // namespace MobileTile

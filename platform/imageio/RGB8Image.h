#pragma once
// An 8-bit RGB image in memory (rows top down, three bytes a pixel, no padding) and the few
// operations the image source and the platform image files do on it: turning by the Exif
// orientation, shrinking to fit a size, turning by any angle and cutting a rectangle.

#include <cstdint>
#include <vector>

struct sRGB8Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 3: R, G, B

    bool IsEmpty() const { return width == 0 || height == 0 || pixels.size() < uint64_t(width) * height * 3; }
    const uint8_t* Pixel(uint32_t x, uint32_t y) const { return pixels.data() + (uint64_t(y) * width + x) * 3; }
};

/// An image of the size, black; empty when the size is 0 or above kMaxImagePixels.
sRGB8Image MakeRGB8Image(uint32_t width, uint32_t height);

/// The most pixels an image of this layer holds: 300 million.
inline constexpr uint64_t kMaxImagePixels = 300000000;

/// The image as it is shown for an Exif orientation (1 to 8; anything else leaves it as is).
sRGB8Image ApplyOrientation(const sRGB8Image& image, int32_t orientation);
/// Whether the orientation turns the image by a quarter (5 to 8), so width and height swap.
inline bool OrientationSwapsSides(int32_t orientation) { return orientation > 4 && orientation <= 8; }

/// The image shrunk by area averaging so that its longer side is at most maxSide, keeping
/// the aspect ratio (sides rounded, at least 1); an image that fits is returned unchanged.
sRGB8Image FitWithin(const sRGB8Image& image, uint32_t maxSide);

/// The image turned about its centre by angle degrees, counter-clockwise as seen (y grows
/// upward in the turn's coordinates), sampled bilinearly into an image of width x height
/// whose top left lies at (left, top) of the turned extent's coordinates measured from the
/// source's top left; what lies outside the source is black.
sRGB8Image RotateAboutCentre(const sRGB8Image& image, double angle, double left, double top, uint32_t width,
                             uint32_t height);

/// The rectangle (x, y from the top left) of the image; parts outside the image are black.
sRGB8Image CropImage(const sRGB8Image& image, int64_t x, int64_t y, uint32_t width, uint32_t height);

#pragma once
// Copying a packed RGB image (three samples per pixel, rows back to back) into one of the
// eight TIFF/EXIF orientations (tag 274) that turn a stored image into its displayed form:
// 1 copy, 2 mirror left-right, 3 half turn, 4 mirror top-bottom, 5 transpose (row k is source
// column k, top to bottom), 6 quarter turn clockwise (column k, bottom to top), 7 transverse
// (column width - 1 - k, bottom to top), 8 quarter turn anticlockwise (column width - 1 - k,
// top to bottom). Orientations 5 to 8 give an image height pixels wide; any other value copies.
// dst holds width x height pixels and must not overlap src.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

template <typename T>
void OrientInterleavedRGB(int32_t width, int32_t height, const T* src, T* dst, int32_t orientation)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0)
        return;
    const size_t w = size_t(width);
    const size_t h = size_t(height);
    constexpr size_t kPixel = 3 * sizeof(T);
    auto put = [&](size_t dstIndex, size_t x, size_t y) { std::memcpy(dst + dstIndex * 3, src + (y * w + x) * 3, kPixel); };
    switch (orientation) {
    case 2:
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                put(y * w + x, w - 1 - x, y);
        break;
    case 3:
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                put(y * w + x, w - 1 - x, h - 1 - y);
        break;
    case 4:
        for (size_t y = 0; y < h; ++y)
            std::memcpy(dst + y * w * 3, src + (h - 1 - y) * w * 3, w * kPixel);
        break;
    case 5:
        for (size_t k = 0; k < w; ++k)
            for (size_t j = 0; j < h; ++j)
                put(k * h + j, k, j);
        break;
    case 6:
        for (size_t k = 0; k < w; ++k)
            for (size_t j = 0; j < h; ++j)
                put(k * h + j, k, h - 1 - j);
        break;
    case 7:
        for (size_t k = 0; k < w; ++k)
            for (size_t j = 0; j < h; ++j)
                put(k * h + j, w - 1 - k, h - 1 - j);
        break;
    case 8:
        for (size_t k = 0; k < w; ++k)
            for (size_t j = 0; j < h; ++j)
                put(k * h + j, w - 1 - k, j);
        break;
    default:
        std::memcpy(dst, src, w * h * kPixel);
        break;
    }
}

/// The 8-bit form, used for thumbnails and 8-bit previews; dst holds width x height x 3 bytes.
void OrientRGB8(int width, int height, unsigned char* src, unsigned char* dst, unsigned short orientation);

/// A new zero-filled image of height rows of outWidth = width + (int)((height - 1) |shear|)
/// pixels. Row i moves right by d = i |shear| for shear < 0, (height - 1 - i) |shear|
/// otherwise: the integral part n places it at column n, the fraction resamples it with eight
/// Lanczos weights (taps at -3..+4, mirrored at the row ends without repeating the edge pixel),
/// so the row as a whole moves by d - 1. Results are clamped to 0..maxValue and truncated.
/// Empty (logged) for a null source, an empty size, a shear that is not finite or an image too
/// large to hold; outWidth is then 0. One pass of a rotation by three shears.
template <typename T>
std::vector<T> ShearInterleavedRGB(const T* src, int32_t width, int32_t height, int32_t& outWidth, int32_t maxValue,
                                   double shear);
extern template std::vector<unsigned char> ShearInterleavedRGB(const unsigned char*, int32_t, int32_t, int32_t&,
                                                               int32_t, double);
extern template std::vector<uint16_t> ShearInterleavedRGB(const uint16_t*, int32_t, int32_t, int32_t&, int32_t,
                                                          double);

/// The 8-bit form of the shear (values 0..255), for previews; the result is the caller's.
std::vector<unsigned char> ShearRGB8Rows(const unsigned char* src, int width, int height, int* outWidth, double shear);

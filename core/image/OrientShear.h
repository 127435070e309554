#pragma once
// Two primitives on packed 16-bit RGB images (three samples per pixel, rows back to back):
// copying into one of the eight TIFF/EXIF orientations, and shifting each row by a sub-pixel
// amount that grows linearly from row to row (one pass of a rotation by shears).

#include <cstdint>
#include <vector>

/// Writes the source, transformed by the TIFF Orientation value (tag 274), into dst (width x
/// height pixels, allocated by the caller): 1 copy, 2 mirror left-right, 3 half turn, 4 mirror
/// top-bottom, 5 transpose, 6 quarter turn clockwise, 7 transverse, 8 quarter turn
/// anticlockwise; 5 to 8 give an image height pixels wide. Any other value copies. False
/// (logged) for null buffers or an empty size.
bool CopyOriented(int32_t width, int32_t height, const uint16_t* src, uint16_t* dst, int32_t orientation);

/// A new zero-filled image of height rows of newWidth = width + (int)((height - 1) |shear|)
/// pixels. Row i moves right by d = i |shear| for shear < 0, (height - 1 - i) |shear|
/// otherwise: the integral part n places it at column n, the fraction resamples it with eight
/// Lanczos weights (taps at -3..+4, mirrored at the row ends), so the row as a whole moves by
/// d - 1. Results are clamped to 0..maxValue and truncated. Empty (logged) for a null source,
/// an empty size, a shear that is not finite or an image too large to hold.
std::vector<uint16_t> ShearRows(const uint16_t* src, int32_t width, int32_t height, int32_t& newWidth,
                                int32_t maxValue, double shear);

/// The names the rotation of the capture flow uses for the same two operations.
inline bool OrientImage16(int32_t width, int32_t height, const uint16_t* src, uint16_t* dst, int32_t code)
{
    return CopyOriented(width, height, src, dst, code);
}

inline std::vector<uint16_t> ShearRows16(const uint16_t* src, int32_t width, int32_t height, int32_t& outWidth,
                                         int32_t maxValue, double factor)
{
    return ShearRows(src, width, height, outWidth, maxValue, factor);
}

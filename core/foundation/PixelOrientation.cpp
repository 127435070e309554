/*
 * Reorients RGB pixels through OrientInterleavedRGB, and slants an image by moving each row
 * sideways by its own distance, fractions of a pixel included. The shear checks its limits,
 * tabulates mirrored source columns, then resamples each row into a wider, zero-filled buffer, so
 * uncovered corners stay black. A refused input gives an empty vector and width 0.
 */
#include "core/foundation/PixelOrientation.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/RotationCrop.h"

#include <algorithm>
#include <cmath>

void OrientRGB8(int width, int height, unsigned char* src, unsigned char* dst, unsigned short orientation)
{
    OrientInterleavedRGB<unsigned char>(width, height, src, dst, orientation);
}

namespace {

// A source column of the resampling window, mirrored at the row ends (-p reads p, width - 1 + c
// reads width - 1 - c); rows shorter than four pixels mirror past the other end, so the
// position is then held inside the row.
int32_t MirrorColumn(int32_t p, int32_t width)
{
    if (p < 0)
        p = -p;
    if (p >= width)
        p = 2 * width - p - 2;
    return std::clamp(p, 0, width - 1);
}

}  // namespace

template <typename T>
std::vector<T> ShearInterleavedRGB(const T* src, int32_t width, int32_t height, int32_t& outWidth, int32_t maxValue,
                                   double shear)
{
    outWidth = 0;
    constexpr int64_t kMaxSide = 1 << 20;
    if (src == nullptr || width <= 0 || height <= 0 || !std::isfinite(shear)) {
        DebugTrace("Error! ShearRows() source %p size %dx%d shear %g", static_cast<const void*>(src), width, height,
                   shear);
        return {};
    }
    const double s = std::fabs(shear);
    const double grow = double(height - 1) * s;
    // The growth is tested as a double first, because casting one too large for int64_t is
    // undefined. The limits are 2^20 pixels of width and 2^32 samples in all.
    if (grow >= double(kMaxSide) || int64_t(width) + int64_t(grow) > kMaxSide ||
        (int64_t(width) + int64_t(grow)) * int64_t(height) * 3 > (int64_t(1) << 32)) {
        DebugTrace("Error! ShearRows() %dx%d sheared by %g is too large", width, height, shear);
        return {};
    }
    const int32_t newWidth = width + int32_t(grow);
    std::vector<T> out(size_t(newWidth) * size_t(height) * 3, T(0));
    const double top = double(std::max(maxValue, 0));
    std::vector<int32_t> column(size_t(width) * 8);
    // Pixel k reads columns k - 3 to k + 4, the same in each row, so the list is built once.
    for (int32_t k = 0; k < width; ++k)
        for (int32_t j = 0; j < 8; ++j)
            column[size_t(k) * 8 + size_t(j)] = MirrorColumn(k + j - 3, width);
    for (int32_t i = 0; i < height; ++i) {
        // With height 5 and shear 0.5, row 1 moves by 1.5: n is 1 whole pixel and the weights
        // cover the other 0.5. Row 4 stays put; a negative shear keeps row 0 in place instead.
        const double d = (shear < 0 ? double(i) : double(height - 1 - i)) * s;
        const int32_t n = int32_t(d);
        double weights[8];
        ComputeLanczos4Weights(weights, d - n);
        const T* row = src + size_t(i) * size_t(width) * 3;
        T* target = out.data() + (size_t(i) * size_t(newWidth) + size_t(n)) * 3;
        for (int32_t k = 0; k < width; ++k) {
            const int32_t* taps = &column[size_t(k) * 8];
            for (int32_t c = 0; c < 3; ++c) {
                double v = 0;
                for (int32_t j = 0; j < 8; ++j)
                    v += weights[j] * row[size_t(taps[j]) * 3 + size_t(c)];
                // Lanczos weights can be negative, so a sum may overshoot at sharp edges and leave
                // the range of T. maxValue must itself fit T; the conversion drops the fraction.
                target[size_t(k) * 3 + size_t(c)] = T(std::clamp(v, 0.0, top));
            }
        }
    }
    outWidth = newWidth;
    return out;
}

// The template body is in this source, so other sources can link only against the sample types
// instantiated here.
template std::vector<unsigned char> ShearInterleavedRGB(const unsigned char*, int32_t, int32_t, int32_t&, int32_t,
                                                        double);
template std::vector<uint16_t> ShearInterleavedRGB(const uint16_t*, int32_t, int32_t, int32_t&, int32_t, double);

std::vector<unsigned char> ShearRGB8Rows(const unsigned char* src, int width, int height, int* outWidth, double shear)
{
    int32_t w = 0;
    std::vector<unsigned char> out = ShearInterleavedRGB<unsigned char>(src, width, height, w, 255, shear);
    if (outWidth != nullptr)
        *outWidth = w;
    return out;
}

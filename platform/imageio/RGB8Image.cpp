// 8-bit RGB images: orientation, shrinking, turning and cropping.

#include "platform/imageio/RGB8Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <numbers>

// Makes new RGB images out of existing ones and leaves the source as it was. Each operation gets a
// zeroed target from MakeRGB8Image and works backwards, finding for a place in the output which
// source pixels belong there; places with no source stay black. A size MakeRGB8Image refuses gives
// an empty image rather than an error, so callers test IsEmpty. The functions share no state and
// can be called in any order.
sRGB8Image MakeRGB8Image(uint32_t width, uint32_t height)
{
    sRGB8Image image;
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (width == 0 || height == 0 || uint64_t(width) * height > kMaxImagePixels)
        return image;
    image.width = width;
    image.height = height;
    image.pixels.assign(uint64_t(width) * height * 3, 0);
    return image;
}

sRGB8Image ApplyOrientation(const sRGB8Image& image, int32_t orientation)
{
    // Orientation 1 and unknown values need no move, so they return a plain copy.
    if (image.IsEmpty() || orientation < 2 || orientation > 8)
        return image;
    const uint32_t w = image.width, h = image.height;
    const bool swap = OrientationSwapsSides(orientation);
    sRGB8Image out = MakeRGB8Image(swap ? h : w, swap ? w : h);
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            // (sx, sy): the stored pixel shown at (x, y).
            uint32_t sx = x, sy = y;
            // For 5 to 8, x runs over the source's height and y over its width, so the indices
            // stay in range. With orientation 6 and a 4 x 3 source the output is 3 x 4: (0, 0)
            // takes the stored (0, 2) and (2, 0) takes (0, 0), a clockwise quarter turn.
            switch (orientation) {
            case 2: sx = w - 1 - x; sy = y; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sx = x; sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(out.pixels.data() + (uint64_t(y) * out.width + x) * 3, image.Pixel(sx, sy), 3);
        }
    }
    return out;
}

sRGB8Image FitWithin(const sRGB8Image& image, uint32_t maxSide)
{
    const uint32_t longer = std::max(image.width, image.height);
    if (image.IsEmpty() || maxSide == 0 || longer <= maxSide)
        return image;
    const double scale = double(maxSide) / double(longer);
    // 6000 x 4000 fitted to 1000 gives 1000 x 667. A 10000 x 3 strip fitted to 100 would round to
    // height 0, hence the minimum of 1.
    const uint32_t w = std::max<uint32_t>(1, uint32_t(std::lround(image.width * scale)));
    const uint32_t h = std::max<uint32_t>(1, uint32_t(std::lround(image.height * scale)));
    sRGB8Image out = MakeRGB8Image(w, h);
    // Each output pixel averages the source pixels whose centres fall into its area. The
    // column ranges are the same for every row, and a row of sums collects the source rows.
    std::vector<uint32_t> x0(w), x1(w);
    // Each range ends where the next begins, so no column is skipped or counted twice: 10 columns
    // shrunk to 4 give 0-2, 2-5, 5-7 and 7-10, ends excluded.
    for (uint32_t x = 0; x < w; ++x) {
        x0[x] = uint32_t(uint64_t(x) * image.width / w);
        x1[x] = std::max(x0[x] + 1, uint32_t(uint64_t(x + 1) * image.width / w));
    }
    // 64-bit sums are needed: 300 million pixels of 255 falling into one output pixel add up to
    // far more than 32 bits hold.
    std::vector<uint64_t> sums(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t y0 = uint32_t(uint64_t(y) * image.height / h);
        const uint32_t y1 = std::max(y0 + 1, uint32_t(uint64_t(y + 1) * image.height / h));
        std::fill(sums.begin(), sums.end(), uint64_t(0));
        for (uint32_t sy = y0; sy < y1; ++sy) {
            const uint8_t* row = image.Pixel(0, sy);
            for (uint32_t x = 0; x < w; ++x) {
                uint64_t r = 0, g = 0, b = 0;
                for (const uint8_t* p = row + size_t(x0[x]) * 3; p < row + size_t(x1[x]) * 3; p += 3) {
                    r += p[0];
                    g += p[1];
                    b += p[2];
                }
                sums[3 * x] += r;
                sums[3 * x + 1] += g;
                sums[3 * x + 2] += b;
            }
        }
        uint8_t* o = out.pixels.data() + uint64_t(y) * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
            // At least 1, since both ranges hold at least one entry. Adding n / 2 rounds to
            // nearest: a sum of 10 over 4 pixels gives 3, not 2.
            const uint64_t n = uint64_t(y1 - y0) * (x1[x] - x0[x]);
            for (int c = 0; c < 3; ++c)
                o[3 * x + c] = uint8_t((sums[3 * x + c] + n / 2) / n);
        }
    }
    return out;
}

sRGB8Image RotateAboutCentre(const sRGB8Image& image, double angle, double left, double top, uint32_t width,
                             uint32_t height)
{
    sRGB8Image out = MakeRGB8Image(width, height);
    if (image.IsEmpty() || out.IsEmpty())
        return out;
    const double radians = angle * std::numbers::pi / 180.0;
    const double c = std::cos(radians), s = std::sin(radians);
    const double cx = image.width / 2.0, cy = image.height / 2.0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The output pixel's centre relative to the source centre, with y upward.
            const double px = left + x + 0.5 - cx;
            const double py = cy - (top + y + 0.5);
            // Turned back by the angle into the source.
            const double qx = c * px + s * py;
            const double qy = -s * px + c * py;
            // Taking off 0.5 goes from pixel centres back to indices, so a whole number hits one
            // source pixel exactly.
            const double sx = qx + cx - 0.5;
            const double sy = cy - qy - 0.5;
            // Positions up to one pixel outside still touch an edge pixel, so they are blended
            // rather than skipped.
            if (sx <= -1.0 || sy <= -1.0 || sx >= double(image.width) || sy >= double(image.height))
                continue;
            // floor, not a cast, because the position can be negative: -0.3 must give index -1 and
            // fraction 0.7.
            const double fx = std::floor(sx), fy = std::floor(sy);
            const double ax = sx - fx, ay = sy - fy;
            const int64_t ix = int64_t(fx), iy = int64_t(fy);
            double acc[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int64_t tx = ix + dx, ty = iy + dy;
                    // A neighbour outside adds nothing and the other weights are not scaled up, so
                    // the edges fade into black.
                    if (tx < 0 || ty < 0 || tx >= int64_t(image.width) || ty >= int64_t(image.height))
                        continue;
                    const double weight = (dx ? ax : 1 - ax) * (dy ? ay : 1 - ay);
                    const uint8_t* p = image.Pixel(uint32_t(tx), uint32_t(ty));
                    for (int k = 0; k < 3; ++k)
                        acc[k] += weight * p[k];
                }
            uint8_t* o = out.pixels.data() + (uint64_t(y) * width + x) * 3;
            for (int k = 0; k < 3; ++k)
                o[k] = uint8_t(std::clamp(std::lround(acc[k]), 0L, 255L));
        }
    }
    return out;
}

sRGB8Image CropImage(const sRGB8Image& image, int64_t x, int64_t y, uint32_t width, uint32_t height)
{
    sRGB8Image out = MakeRGB8Image(width, height);
    if (image.IsEmpty() || out.IsEmpty())
        return out;
    for (uint32_t row = 0; row < height; ++row) {
        const int64_t sy = y + row;
        if (sy < 0 || sy >= int64_t(image.height))
            continue;
        const int64_t from = std::max<int64_t>(x, 0);
        const int64_t to = std::min<int64_t>(x + width, image.width);
        // Must come before the copy: a negative length would turn into a huge size_t.
        if (from >= to)
            continue;
        // With x = -2, width 5 and a source 10 wide, columns 0 to 2 are copied to output columns 2
        // to 4, and the first two stay black.
        std::memcpy(out.pixels.data() + (uint64_t(row) * width + uint64_t(from - x)) * 3,
                    image.Pixel(uint32_t(from), uint32_t(sy)), size_t(to - from) * 3);
    }
    return out;
}

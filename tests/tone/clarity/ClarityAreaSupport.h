#pragma once
// Fixtures of the clarity area tests: grey and RGB test images, and the two residual
// pyramids of a working image (as they stand before the difference maps) made from the
// building blocks.

#include "ClaritySupport.h"
#include "processing/tone/clarity/Clarity.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <cmath>
#include <vector>

namespace lgtest {

/// A smooth grey image with fine detail: a diagonal ramp lo ... hi plus a sine texture.
inline std::unique_ptr<CGenImage> TexturedGray(int32_t w, int32_t h, double lo, double hi, double texture,
                                               double period = 5.0)
{
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double ramp = lo + (hi - lo) * (x + y) / double(w + h - 2);
            const double t = texture * std::sin(x * 6.2831853 / period) * std::cos(y * 6.2831853 / (period + 2));
            v[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::clamp(ramp + t, 0.0, 65535.0));
        }
    return Gray16(w, h, v);
}

/// Interleaved 16-bit RGB samples of a grey image, tinted by the channel factors.
inline std::vector<uint16_t> TintedRgb(const CGenImage& gray, double r, double g, double b)
{
    std::vector<uint16_t> rgb;
    for (int32_t y = 0; y < gray.fHeight; ++y)
        for (int32_t x = 0; x < gray.fWidth; ++x)
            for (double f : {r, g, b})
                rgb.push_back(uint16_t(std::min(At(gray, x, y) * f, 65535.0)));
    return rgb;
}

/// The Gaussian list, the unchanged residual list and the residual list remapped through
/// every detail curve of `clarity`, for at most `levels` halvings.
struct sAreaPyramids {
    ImageList gaussian, original, remapped;
};
inline sAreaPyramids RemappedPyramids(const CClarity& clarity, const CGenImage& work, int levels)
{
    sAreaPyramids p;
    MakePyramidI(clarity, work, levels, 4, p.gaussian, p.remapped);
    for (const auto& level : p.remapped)
        p.original.push_back(std::make_unique<CGenImage>(*level, CGenImage::kCopy));
    CGenImage mapped(work, CGenImage::kUninitialised);
    for (const sDiscCurve& curve : clarity.fDiscCurves) {
        for (int32_t y = 0; y < work.fHeight; ++y)
            for (int32_t x = 0; x < work.fWidth; ++x)
                reinterpret_cast<uint16_t*>(mapped.GetRow(y))[x] = curve.fCurve[At(work, x, y)];
        clarity.AccumulateRemappedLevel(clarity.GetDelta16(), curve.fCenter, 0, levels + 1, mapped, p.gaussian,
                                        p.remapped);
    }
    return p;
}

inline int32_t At32(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const int32_t*>(image.GetRow(y))[x];
}

}  // namespace lgtest

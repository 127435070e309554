#pragma once
// The known-truth scene of the moire tests: a zone plate and fine stripes (whose high
// frequencies alias into false colour) beside three flat colour patches and an orange/blue
// edge slanted 5 degrees, integrated over 4 x 4 sub-samples per pixel, mosaicked RGGB (red at
// even row and column) and given about +-35 units of deterministic noise.
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace moirescene {

constexpr int32_t kW = 512, kH = 384;
constexpr double kZoneX = 160, kZoneY = 192, kZoneR = 150;

struct sRgb {
    double r, g, b;
};

inline bool InRect(double x, double y, double l, double t, double r, double b)
{
    return x >= l && x < r && y >= t && y < b;
}

// The scene in linear light, 0 .. 1.
inline sRgb Scene(double x, double y)
{
    const double dx = x - kZoneX, dy = y - kZoneY, r2 = dx * dx + dy * dy;
    if (r2 < kZoneR * kZoneR) {
        // Local frequency r / 300 cycles per sample: past a quarter (the red and blue
        // sampling limit) from r = 75 on.
        const double v = 0.5 + 0.4 * std::cos(M_PI * r2 / 300.0);
        return {v, v, v};
    }
    if (InRect(x, y, 330, 20, 500, 150)) {
        const double v = 0.5 + 0.4 * std::cos(2 * M_PI * x / 2.4);
        return {v, v, v};
    }
    if (InRect(x, y, 330, 165, 500, 215)) {
        // A slanted edge between orange and blue, 5 degrees off vertical.
        const bool left = (x - 415) < (y - 190) * std::tan(5 * M_PI / 180);
        return left ? sRgb{0.7, 0.3, 0.1} : sRgb{0.1, 0.3, 0.6};
    }
    if (InRect(x, y, 330, 230, 370, 360))
        return {0.6, 0.2, 0.1};
    if (InRect(x, y, 385, 230, 425, 360))
        return {0.15, 0.5, 0.2};
    if (InRect(x, y, 440, 230, 480, 360))
        return {0.2, 0.3, 0.7};
    return {0.3, 0.3, 0.3};
}

// A small deterministic noise of about 20 units.
inline double Noise(int32_t x, int32_t y)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (double(h % 1000) / 1000.0 - 0.5) * 70;
}

// The scene's colour of pixel (x, y) in sample units (what a perfect demosaic would give).
inline sRgb TrueColour(int32_t x, int32_t y)
{
    sRgb sum{0, 0, 0};
    for (int32_t sy = 0; sy < 4; ++sy)
        for (int32_t sx = 0; sx < 4; ++sx) {
            const sRgb c = Scene(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
            sum.r += c.r;
            sum.g += c.g;
            sum.b += c.b;
        }
    return {300 + 40000 * sum.r / 16, 300 + 40000 * sum.g / 16, 300 + 40000 * sum.b / 16};
}

inline std::unique_ptr<CMosaicImage> RenderMosaic()
{
    auto m = std::make_unique<CMosaicImage>(kW, kH, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const sRgb c = TrueColour(x, y);
            const int32_t phase = ((y & 1) << 1) | (x & 1);
            const double v = phase == 0 ? c.r : phase == 3 ? c.b : c.g;
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = uint16_t(std::clamp(v + Noise(x, y), 0.0, 65535.0));
        }
    return m;
}

}  // namespace moirescene

// Known truth for moire detection: a rendered scene mosaicked like a sensor, with a zone
// plate and fine stripes (whose high frequencies alias into false colour) beside flat colour
// patches and a coloured slanted edge. The detector's raw mask must cover the zone plate's
// false-colour band and leave the patches and the edge alone.
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireGradientDetector.h"
#include "processing/noise/MoireMaskGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

constexpr int32_t kW = 512, kH = 384;
constexpr double kZoneX = 160, kZoneY = 192, kZoneR = 150;

struct sRgb {
    double r, g, b;
};

bool InRect(double x, double y, double l, double t, double r, double b)
{
    return x >= l && x < r && y >= t && y < b;
}

// The scene in linear light, 0 .. 1.
sRgb Scene(double x, double y)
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
double Noise(int32_t x, int32_t y)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (double(h % 1000) / 1000.0 - 0.5) * 70;
}

std::unique_ptr<CMosaicImage> RenderMosaic()
{
    auto m = std::make_unique<CMosaicImage>(kW, kH, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            // Each sample integrates its colour over the pixel (4 x 4 sub-samples).
            double sum = 0;
            const int32_t phase = ((y & 1) << 1) | (x & 1);
            for (int32_t sy = 0; sy < 4; ++sy)
                for (int32_t sx = 0; sx < 4; ++sx) {
                    const sRgb c = Scene(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
                    sum += phase == 0 ? c.r : phase == 3 ? c.b : c.g;
                }
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = uint16_t(std::clamp(300 + 40000 * sum / 16 + Noise(x, y), 0.0, 65535.0));
        }
    return m;
}

TEST(MoireKnownTruth, RawMaskCoversTheZonePlatesFalseColourAndNotThePatchesOrTheEdge)
{
    const auto mosaic = RenderMosaic();
    const int32_t l = 3;
    CMoireMaskGenerator generator(mosaic.get(), l, CXRect(0, 0, kW, kH), false, nullptr, 1.0, 20);
    CMoireGradientDetector detector(mosaic.get(), generator.fCropRect, true, generator.fGradientThreshold,
                                    generator.fGradientThreshold / 9, generator.fMaskScale, l, nullptr);
    const auto gradient = detector.Run();
    ASSERT_NE(gradient, nullptr);
    const auto lab = generator.MakeLabMap(generator.fGridSize);
    ASSERT_NE(lab, nullptr);
    const auto edges = generator.MakeColorEdgeMap(*lab, nullptr);
    ASSERT_NE(edges, nullptr);
    const auto working = generator.SuppressEdgeGradients(*gradient, *edges);
    ASSERT_NE(working, nullptr);
    const auto mask = generator.MakeRawMask(*working);
    ASSERT_NE(mask, nullptr);
    const int32_t g = generator.fGridSize, threshold = generator.fLabelThreshold;

    int32_t band = 0, bandCovered = 0, quiet = 0, quietCovered = 0, stripes = 0, stripesCovered = 0;
    for (int32_t cy = 0; cy < mask->fHeight; ++cy)
        for (int32_t cx = 0; cx < mask->fWidth; ++cx) {
            const double x = cx * g + g / 2.0, y = cy * g + g / 2.0;
            const uint8_t v = mask->GetRow(cy)[cx];
            const double r = std::hypot(x - kZoneX, y - kZoneY);
            if (r > 95 && r < 140) {
                ++band;
                bandCovered += v > threshold;
            }
            if (InRect(x, y, 345, 40, 485, 130)) {
                ++stripes;
                stripesCovered += v > threshold;
            }
            // The patches and the edge, 8 samples inside their borders.
            const bool patch = InRect(x, y, 338, 238, 362, 352) || InRect(x, y, 393, 238, 417, 352) ||
                               InRect(x, y, 448, 238, 472, 352) || InRect(x, y, 338, 173, 492, 207);
            if (patch) {
                ++quiet;
                quietCovered += v > threshold;
                EXPECT_LT(v, generator.fMaskThreshold) << "patch or edge cell " << cx << "," << cy;
            }
        }
    EXPECT_GT(bandCovered, band * 9 / 10);
    EXPECT_GT(stripesCovered, stripes / 2);
    EXPECT_EQ(quietCovered, 0);
}

}  // namespace

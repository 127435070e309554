// The scalar gradient interpolator: its construction from the dark level and threshold scale,
// the green ratios, a flat mosaic, the direction fallback, the pass planes when unrefined, and
// the colour filter's reach.

#include "processing/demosaic_interp/GradientInterpolate.h"

#include "demosaic_dcb/DcbScene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(GradientInterpolate, ConstructionFromDarkLevelAndThresholdScale)
{
    const struct {
        int32_t width, darkLevel;
        double scale;
        int32_t planeWidth, dark, floor1, floor2;
    } cases[] = {
        {100, 20, 0, 104, 20, 50, 400},  {96, 0, 0, 96, 1, 50, 400},    {96, 500, 0, 96, 100, 50, 400},
        {96, 20, 0.5, 96, 40, 100, 800}, {96, 20, 4, 96, 5, 32, 100},   {96, 0, 2, 96, 1, 32, 200},
        {97, 30, 1.6, 104, 19, 32, 250},
    };
    for (const auto& c : cases) {
        CGradientInterpolate g(c.width, c.width, c.darkLevel, c.scale);
        EXPECT_TRUE(g.IsValid());
        EXPECT_EQ(g.fWidth, c.planeWidth) << c.width;
        EXPECT_EQ(g.fDarkLevel, c.dark) << c.darkLevel << " " << c.scale;
        EXPECT_EQ(g.fThresholdFloor, c.floor1) << c.scale;
        EXPECT_EQ(g.fThresholdFloor2, c.floor2) << c.scale;
    }
}

TEST(GradientInterpolate, GreenRatios)
{
    const struct {
        int32_t g0, gm, gp, cm, cp, dark;
        float ratio;
    } cases[] = {
        // Any of the three greens below the dark level: exactly 1, whatever the colour is.
        {1000, 1000, 19, 5, 60000, 20, 1.0f},
        {10, 1000, 1000, 5, 60000, 20, 1.0f},
        // Flat: colour c to green g gives about g / c.
        {2000, 2000, 2000, 1000, 1000, 1, 3.0f / (3 * 2000.0f / 4001)},
        // No colour at all: s is 0 and the ratio 0.
        {2000, 2000, 2000, 0, 0, 1, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(CGradientInterpolate::GreenRatio(c.g0, c.gm, c.gp, c.cm, c.cp, c.dark), c.ratio) << c.g0;
}

struct sTile {
    explicit sTile(int32_t n) : size(n), mosaic(size_t(n) * n) {}
    int32_t size;
    std::vector<uint16_t> mosaic;
};

TEST(GradientInterpolate, FlatMosaicIsExactWithEveryDirection)
{
    sTile t(64);
    std::fill(t.mosaic.begin(), t.mosaic.end(), uint16_t(1000));
    CGradientInterpolate g(64, 64, 20, 0);
    g.Interpolate(t.mosaic.data(), 64, 64);
    for (int32_t y = 16; y < 48; ++y)
        for (int32_t x = 16; x < 48; ++x) {
            const size_t i = size_t(y) * 64 + x;
            ASSERT_EQ(g.fGreen[i], 1000) << x << "," << y;
            ASSERT_EQ(g.fDirections[i], 0x08FF) << x << "," << y;
            ASSERT_EQ(g.GetLuminance()[i], 1000);
            ASSERT_EQ(g.GetChromaRed()[i], 0);
            ASSERT_EQ(g.GetChromaBlue()[i], 0);
        }
}

// Unrefined, the output planes are the gradient pass's, and the refinement does not run.
TEST(GradientInterpolate, UnrefinedGivesThePassPlanes)
{
    const int32_t n = 128;
    std::vector<uint16_t> mosaic = dcbscene::CScene(n * 4, n, false).Mosaic();
    std::vector<uint16_t> tile(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
        std::copy_n(mosaic.begin() + int64_t(y) * n * 4 + n * 2, n, tile.begin() + int64_t(y) * n);
    CGradientInterpolate refined(n, n, 20, 0), unrefined(n, n, 20, 0);
    unrefined.fUnrefined = true;
    refined.Interpolate(tile.data(), n, n);
    unrefined.Interpolate(tile.data(), n, n);
    EXPECT_EQ(unrefined.GetLuminance(), unrefined.fPassLum.get());
    EXPECT_EQ(unrefined.GetChromaRed(), unrefined.fPassChromaR.get());
    EXPECT_EQ(refined.GetChromaRed(), refined.fChromaR.get());
    int64_t same = 0, total = 0;
    for (int32_t y = 16; y < n - 16; ++y)
        for (int32_t x = 16; x < n - 16; ++x) {
            const size_t i = size_t(y) * n + x;
            ASSERT_EQ(unrefined.GetLuminance()[i], refined.fPassLum[i]);
            same += unrefined.GetChromaRed()[i] == refined.GetChromaRed()[i];
            ++total;
        }
    EXPECT_LT(same, total);  // the refinement changed colour differences
    // Every unrefined chroma value is the pass conversion of the pass's R, G, B.
    for (int32_t y = 16; y < n - 16; ++y)
        for (int32_t x = 16; x < n - 16; ++x) {
            const size_t i = size_t(y) * n + x;
            const int32_t R = unrefined.fRed[i], G = unrefined.fGreen[i], B = unrefined.fBlue[i];
            ASSERT_EQ(unrefined.GetChromaRed()[i], int16_t(((R - G) * 32768) / (R + 2 * G + B + 1)));
        }
}

// The colour filter blends only where the luminance shows structure, so on colour noise over
// a flat grey strengths up to 30 leave the spread of the differences about as it was; 31 adds
// the smoothing of the whole planes.
TEST(GradientInterpolate, ColourFilterSmoothsColourNoise)
{
    const int32_t n = 192;
    std::vector<uint16_t> tile(size_t(n) * n);
    uint32_t seed = 12345;
    for (uint16_t& v : tile) {
        seed = seed * 1664525u + 1013904223u;
        v = uint16_t(10000 + int32_t(seed >> 24) * 4 - 512);
    }
    auto spread = [&](int32_t strength) {
        CGradientInterpolate g(n, n, 20, 0);
        g.SetColorFilter(strength);
        g.Interpolate(tile.data(), n, n);
        const int32_t m = g.GetMargin();
        double sum = 0;
        int64_t count = 0;
        for (int32_t y = m; y < n - m; ++y)
            for (int32_t x = m; x < n - m; ++x) {
                const double c = g.GetChromaRed()[size_t(y) * n + x];
                sum += c * c;
                ++count;
            }
        return sum / double(count);
    };
    const double off = spread(0), s30 = spread(30), s31 = spread(31);
    EXPECT_NEAR(s30, off, 0.1 * off);
    EXPECT_LT(s31, s30);
}

}  // namespace

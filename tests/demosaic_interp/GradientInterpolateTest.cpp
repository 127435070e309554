// The scalar gradient interpolator: its construction from the dark level and threshold scale,
// the green ratios, a flat mosaic, the direction fallback, the pass planes when unrefined, the
// colour filter's reach, and outputs that do not depend on what the uncleared planes held.

#include "processing/demosaic_interp/GradientInterpolate.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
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

// Some planes are handed out uncleared (a thread's kept blocks hold the last tile's planes):
// whatever they hold, the valid output (inside the margin) is the same as from zero-filled
// planes. Garbage of several kinds in every such plane (all bits set, random bits, values of
// the sizes the planes hold; for the gains not-a-number and huge values too), for full and
// smaller tiles, each colour filter mode, over a small scene and a crop of the large scene's
// zone plate.
TEST(GradientInterpolate, OutputsDoNotDependOnTheUnclearedPlanes)
{
    const int32_t W = 160, H = 128;
    const dcbscene::CScene scene(W, H);
    std::vector<uint16_t> crop(size_t(W) * H);
    {
        const dcbscene::CScene large(6144, 4096, false);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                uint16_t rgb[3];
                large.Truth(5540 + x, y, rgb);
                crop[size_t(y) * W + size_t(x)] = rgb[((y & 1) == 0) ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2)];
            }
    }
    const std::vector<uint16_t> mosaics[] = {scene.Mosaic(), crop};
    const struct {
        int32_t w, h;
    } tiles[] = {{W, H}, {W - 20, H - 10}};
    const int16_t filters[] = {0, 20, 40, -1};
    std::mt19937 rng(3);
    struct sGarbage {
        std::function<uint16_t()> sample;
        std::function<float()> gain;
    };
    const sGarbage garbage[] = {
        {[] { return uint16_t(0xFFFF); }, [] { return std::numeric_limits<float>::quiet_NaN(); }},
        {[&rng] { return uint16_t(rng()); },
         [&rng] {
             const uint32_t bits = uint32_t(rng());
             float f;
             std::memcpy(&f, &bits, sizeof f);
             return f;
         }},
        {[&rng] { return uint16_t(20000 + rng() % 30000); }, [] { return 3e38f; }},
        {[&rng] { return uint16_t(rng() % 2 == 0 ? 0x8000 : 0x7FFF); },
         [&rng] { return float(rng() % 3000) / 1000.0f; }}};
    for (const std::vector<uint16_t>& mosaic : mosaics)
        for (const auto& t : tiles)
            for (int16_t cf : filters) {
                auto run = [&](const sGarbage* fill) {
                    auto g = std::make_unique<CGradientInterpolate>(W, H, 20, 0);
                    EXPECT_TRUE(g->IsValid());
                    const size_t n = size_t(W) * H;
                    uint16_t* samples[] = {g->fSmoothLum.get(),
                                           g->fLumFilt.get(),
                                           reinterpret_cast<uint16_t*>(g->fChromaRFilt.get()),
                                           reinterpret_cast<uint16_t*>(g->fChromaBFilt.get()),
                                           g->fRed.get(),
                                           g->fGreen.get(),
                                           g->fBlue.get()};
                    for (uint16_t* p : samples)
                        for (size_t i = 0; i < n; ++i)
                            p[i] = fill != nullptr ? fill->sample() : uint16_t(0);
                    for (size_t i = 0; i < n; ++i)
                        g->fGain[i] = fill != nullptr ? fill->gain() : 0.0f;
                    g->fUnrefined = cf < 0;
                    if (cf >= 2)
                        g->SetColorFilter(cf);
                    g->Interpolate(mosaic.data(), t.w, t.h);
                    return g;
                };
                const auto zero = run(nullptr);
                for (size_t k = 0; k < std::size(garbage); ++k) {
                    const auto dirty = run(&garbage[k]);
                    EXPECT_EQ(interptest::InteriorDifferences(*zero, *dirty, W, t.w, t.h), 0) << "tile " << t.w << "x" << t.h << " colour filter " << cf << " garbage " << k;
                }
            }
}

}  // namespace

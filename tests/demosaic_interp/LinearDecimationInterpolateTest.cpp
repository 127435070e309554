// The half-size interpolator: flat and coloured cells, the margin by strength, the smoothing
// kept apart when unrefined, the median cleaning, and its choice by the dispatcher.

#include "processing/demosaic_interp/LinearDecimationInterpolate.h"

#include "core/foundation/DebugManager.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/demosaic_interp/GradientInterpolate.h"

#include "demosaic_dcb/DcbScene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

struct sDebugKey {
    explicit sDebugKey(const char* name) : name(name) { gDebugManager->SetValue(name, false, 1); }
    ~sDebugKey() { gDebugManager->RemoveKey(name, false); }
    std::string name;
};

constexpr int32_t kN = 64;

std::vector<uint16_t> Mosaic(uint16_t red, uint16_t other)
{
    std::vector<uint16_t> m(size_t(kN) * kN, other);
    for (int32_t y = 0; y < kN; y += 2)
        for (int32_t x = 0; x < kN; x += 2)
            m[size_t(y * kN + x)] = red;
    return m;
}

TEST(LinearDecimationInterpolate, FlatAndColouredCells)
{
    const struct {
        uint16_t red;
        int32_t strength;
        uint16_t lum;
        int16_t cr;
    } cases[] = {
        // Uniform 1000: 1000 and no difference at any strength, borders included.
        {1000, 0, 1000, 0}, {1000, 10, 1000, 0}, {1000, 100, 1000, 0},
        // Red 2000, others 1000: S = 5000, (1000 x 32768) / 5001 = 6552, S >> 2 = 1250.
        {2000, 0, 1250, 6552},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> m = Mosaic(c.red, 1000);
        CLinearDecimationInterpolate g(kN, kN);
        ASSERT_TRUE(g.IsValid());
        if (c.strength >= 2)
            g.SetColorFilter(c.strength);
        g.Interpolate(m.data(), kN, kN);
        const int64_t L = g.fRowLength;
        int32_t wrong = 0;
        for (int32_t y = 0; y < kN; ++y)
            for (int32_t x = 0; x < kN; ++x) {
                const size_t i = size_t(y * L + x);
                wrong += g.GetLuminance()[i] != c.lum || g.GetChromaRed()[i] != c.cr || g.GetChromaBlue()[i] != 0;
            }
        EXPECT_EQ(wrong, 0) << c.red << " strength " << c.strength;
    }
}

TEST(LinearDecimationInterpolate, StrengthAndMargin)
{
    const struct {
        int32_t strength, stored, margin;
    } cases[] = {{5, 2, 10}, {100, 50, 48}, {3, 1, 9}, {80, 40, 48}};
    for (const auto& c : cases) {
        CLinearDecimationInterpolate g(kN, kN);
        g.SetColorFilter(c.strength);
        EXPECT_EQ(g.fColorFilter, c.stored) << c.strength;
        EXPECT_EQ(g.GetMargin(), c.margin) << c.strength;
    }
    CLinearDecimationInterpolate plain(kN, kN);
    EXPECT_EQ(plain.GetMargin(), 4);
    // Half sizes rounded up to multiples of 8; a zero half size allocates nothing.
    CLinearDecimationInterpolate odd(100, 50);
    EXPECT_EQ(odd.fHalfWidth, 56);
    EXPECT_EQ(odd.fHalfHeight, 32);
    EXPECT_EQ(odd.fRowLength, 112);
    CLinearDecimationInterpolate none(1, 100);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.fLuminance, nullptr);
}

std::vector<uint16_t> Noisy(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(500, 30000);
    std::vector<uint16_t> m(size_t(kN) * kN);
    for (auto& v : m)
        v = uint16_t(d(rng));
    return m;
}

TEST(LinearDecimationInterpolate, UnrefinedKeepsTheSmoothingApart)
{
    std::vector<uint16_t> m = Noisy(7);
    CLinearDecimationInterpolate plain(kN, kN), unrefined(kN, kN), smoothed(kN, kN);
    unrefined.fUnrefined = true;
    unrefined.SetColorFilter(20);
    smoothed.SetColorFilter(20);
    for (CLinearDecimationInterpolate* g : {&plain, &unrefined, &smoothed})
        g->Interpolate(m.data(), kN, kN);
    ASSERT_EQ(unrefined.GetChromaRed(), unrefined.fChromaR.get());
    ASSERT_EQ(smoothed.GetChromaRed(), smoothed.fChromaRSmooth.get());
    const int64_t L = plain.fRowLength;
    int32_t differ = 0, smoothDiffers = 0, notRun = 0;
    for (int32_t y = 0; y < kN; ++y)
        for (int32_t x = 0; x < kN; ++x) {
            const size_t i = size_t(y * L + x);
            differ += unrefined.GetChromaRed()[i] != plain.GetChromaRed()[i] ||
                      unrefined.GetChromaBlue()[i] != plain.GetChromaBlue()[i];
            smoothDiffers += smoothed.GetChromaRed()[i] != plain.GetChromaRed()[i];
            // The smoothing ran in the unrefined object too: its half plane holds what the
            // smoothed object doubled.
            const size_t half = size_t((y / 2) * L + x / 2);
            notRun += unrefined.fHalfChromaRSmooth[half] != smoothed.GetChromaRed()[i];
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(smoothDiffers, kN * kN / 2);
    EXPECT_EQ(notRun, 0);
}

TEST(LinearDecimationInterpolate, MedianRemovesAColourSpike)
{
    // Grey 1000 with one red sample of 9000: the cell's red difference is a spike that the
    // 3 x 3 median of the half plane takes away; its luminance stays.
    std::vector<uint16_t> m(size_t(kN) * kN, 1000);
    m[size_t(20 * kN + 20)] = 9000;
    CLinearDecimationInterpolate g(kN, kN);
    g.Interpolate(m.data(), kN, kN);
    const int64_t L = g.fRowLength;
    EXPECT_EQ(g.GetChromaRed()[size_t(20 * L + 20)], 0);
    EXPECT_EQ(g.GetChromaRed()[size_t(21 * L + 21)], 0);
    EXPECT_GT(g.GetLuminance()[size_t(20 * L + 20)], 1000);
}

TEST(LinearDecimationInterpolate, ChosenForLowQualityOnly)
{
    const struct {
        bool key;
        double quality;
        bool halfSize;
    } cases[] = {{true, 50, true}, {true, 51, false}, {true, 0, false}, {true, 1, true}, {false, 50, false}};
    for (const auto& c : cases) {
        std::unique_ptr<sDebugKey> key = c.key ? std::make_unique<sDebugKey>("AllowLowQuality") : nullptr;
        std::unique_ptr<CBaseInterpolate> g = GGDirMakeInterpolator(512, 512, 0, 0, c.quality);
        EXPECT_EQ(dynamic_cast<CLinearDecimationInterpolate*>(g.get()) != nullptr, c.halfSize)
            << c.quality << " key " << c.key;
        EXPECT_EQ(dynamic_cast<CGradientInterpolate*>(g.get()) != nullptr, !c.halfSize) << c.quality;
    }
}

TEST(LinearDecimationInterpolate, SceneThroughTheDispatcher)
{
    // Quality 50 with "AllowLowQuality": half resolution, a blurred but faithful scene.
    const int32_t w = 512, h = 320;
    const dcbscene::CScene scene(w, h);
    std::vector<uint16_t> mosaic = scene.Mosaic();
    sGGDirImage src;
    src.data = mosaic.data();
    src.width = w;
    src.height = h;
    src.samples = 1;
    src.rowBytes = w * 2;
    std::vector<uint16_t> rgb(size_t(w) * h * 3, 0);
    sGGDirImage dst = src;
    dst.data = rgb.data();
    dst.samples = 3;
    dst.rowBytes = w * 6;
    const CXRect all(0, 0, w, h);
    std::vector<uint16_t> gradient = rgb;
    {
        sGGDirImage d = dst;
        d.data = gradient.data();
        ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), all, CVector3{1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 50, src, d, false),
                  kVarOK);
    }
    sDebugKey key("AllowLowQuality");
    ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), all, CVector3{1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 50, src, dst, false),
              kVarOK);
    const dcbscene::sRect inner = {20, 20, w - 20, h - 20};
    const double half = dcbscene::Psnr(rgb, scene.Rgb(), w, inner);
    const double full = dcbscene::Psnr(gradient, scene.Rgb(), w, inner);
    std::printf("half-size %.2f dB, gradient %.2f dB\n", half, full);
    EXPECT_GT(half, 25.0);
    EXPECT_LT(half, full);
}

}  // namespace

// The moire gradient detector: what its measures leave at 0 (flat, dark, borders, crop), its
// thresholds per suppression index, a green site against the formula, and hostile mosaics.
#include "processing/noise/MoireGradientDetector.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

namespace {

std::unique_ptr<CMosaicImage> Mosaic(int32_t w, int32_t h, const std::function<uint16_t(int32_t, int32_t)>& value)
{
    auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = value(x, y);
    return m;
}

// A fine texture of every colour: no two neighbours alike, well above any dark threshold.
uint16_t Texture(int32_t x, int32_t y)
{
    return uint16_t(6000 + ((x * 7919 + y * 104729 + x * y * 31) % 4001) * 3);
}

float At(const CGenImage& map, int32_t x, int32_t y)
{
    return reinterpret_cast<const float*>(map.GetRow(y))[x];
}

std::unique_ptr<CGenImage> Detect(const CGenImage& m, bool labelling, CXRect crop = CXRect(0, 0, 65535, 65535),
                                  double t = 180, int32_t l = 3)
{
    CMoireGradientDetector detector(&m, crop, labelling, t, t / 9, 1024.0, l, nullptr);
    return detector.Run();
}

bool IsGreen(int32_t x, int32_t y)
{
    return ((x ^ y) & 1) != 0;
}

TEST(MoireGradient, FlatMosaicGivesZeroInBothVariants)
{
    const auto m = Mosaic(40, 30, [](int32_t, int32_t) { return uint16_t(5000); });
    for (bool labelling : {true, false}) {
        const auto map = Detect(*m, labelling);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->fType, 5);
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 40; ++x)
                ASSERT_EQ(At(*map, x, y), 0.0f) << labelling << " " << x << "," << y;
    }
}

TEST(MoireGradient, BordersAndCropStayZeroAtRedAndBlueSites)
{
    const int32_t w = 48, h = 36;
    const auto m = Mosaic(w, h, Texture);
    struct sCase {
        const char* name;
        CXRect crop;
    } cases[] = {{"whole", CXRect(0, 0, w, h)}, {"crop", CXRect(10, 9, 31, 25)}};
    for (const auto& c : cases)
        for (bool labelling : {true, false}) {
            const auto map = Detect(*m, labelling, c.crop);
            ASSERT_NE(map, nullptr);
            int32_t nonZeroRedBlue = 0, greenNearBorder = 0;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const float v = At(*map, x, y);
                    const bool outsideCrop = x < (c.crop.left & ~1) - 1 || y < (c.crop.top & ~1) ||
                                             x >= c.crop.right || y >= c.crop.bottom;
                    if (IsGreen(x, y)) {
                        if (v != 0 && (x < 3 || y < 3 || x > w - 4 || y > h - 4))
                            ++greenNearBorder;
                        continue;
                    }
                    if (x < 3 || y < 3 || x > w - 4 || y > h - 4 || outsideCrop) {
                        ASSERT_EQ(v, 0.0f) << c.name << " " << labelling << " " << x << "," << y;
                    } else if (v != 0) {
                        ++nonZeroRedBlue;
                    }
                }
            EXPECT_GT(nonZeroRedBlue, 0) << c.name << " " << labelling;
            // Green sites reach one sample closer to the border than red and blue ones.
            if (c.crop.left == 0) {
                EXPECT_GT(greenNearBorder, 0) << labelling;
            }
        }
}

TEST(MoireGradient, SitesBelowTheDarkThresholdGiveZero)
{
    // T = 180 at L = 1: the dark threshold is 170; the texture lies at 100 .. 169.
    const auto m = Mosaic(32, 32, [](int32_t x, int32_t y) { return uint16_t(100 + (x * 13 + y * 29) % 70); });
    for (bool labelling : {true, false}) {
        const auto map = Detect(*m, labelling, CXRect(0, 0, 32, 32), 180, 1);
        ASSERT_NE(map, nullptr);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                ASSERT_EQ(At(*map, x, y), 0.0f);
    }
}

TEST(MoireGradient, ThresholdsPerSuppressionIndex)
{
    struct sCase {
        double blackSd;
        int32_t l;
        double t, dark, noise, clamped, offset;
    } cases[] = {
        {5, 1, 180, 170, 170, 20, 2048},     {20, 2, 180, 160, 160, 20, 2048},
        {30, 3, 270, 240, 33.75, 30, 3072},  {50, 4, 450, 410, 50, 50, 4096},
        {100, 6, 900, 840, 100, 80, 4096},
    };
    for (const auto& c : cases) {
        CMoireMaskGenerator generator(c.l, false, nullptr, 1.0, c.blackSd);
        EXPECT_DOUBLE_EQ(generator.fGradientThreshold, c.t) << c.blackSd;
        CMoireGradientDetector d(nullptr, CXRect(), true, generator.fGradientThreshold,
                                 generator.fGradientThreshold / 9, generator.fMaskScale, c.l, nullptr);
        EXPECT_DOUBLE_EQ(d.fDarkThreshold, c.dark) << c.l;
        EXPECT_DOUBLE_EQ(d.fNoiseThreshold, c.noise) << c.l;
        EXPECT_DOUBLE_EQ(d.fNoiseClamped, c.clamped) << c.l;
        EXPECT_DOUBLE_EQ(d.fLevelOffset, c.offset) << c.l;
    }
}

TEST(MoireGradient, GreenSiteFollowsTheDiagonalMeasure)
{
    // One green site at (5, 6) with four diagonal greens; everything else flat. T = 9 at L = 4:
    // dark 0 -> -31, noise 1.
    const auto m = Mosaic(12, 12, [](int32_t x, int32_t y) {
        if (x == 4 && y == 5)
            return uint16_t(100);
        if (x == 6 && y == 5)
            return uint16_t(900);
        if (x == 4 && y == 7)
            return uint16_t(1000);
        if (x == 6 && y == 7)
            return uint16_t(1001);
        return uint16_t(1000);
    });
    const auto map = Detect(*m, true, CXRect(0, 0, 12, 12), 9, 4);
    ASSERT_NE(map, nullptr);
    const double t = 1000, ul = 100, ur = 900, ll = 1000, lr = 1001;
    auto d = [&](double n) {
        double v = std::min(std::max(t - n, -0.66 * t), 0.33 * t);
        return std::fabs(v) < 1 ? 0.0 : v;
    };
    const double expected =
        (std::fabs(d(ul) + d(lr)) + std::fabs(d(ur) + d(ll))) / (t + ul + ur + ll + lr + 0.10000000149011612);
    EXPECT_EQ(At(*map, 5, 6), float(expected));
    // d(UL) = 900 clamps to 330; d(LR) = -1 is not below the noise threshold 1.
    EXPECT_NEAR(expected, (329.0 + 100.0) / 4001.1, 1e-9);
}

TEST(MoireGradient, HostileMosaicsGiveFiniteMapsOrNull)
{
    struct sCase {
        const char* name;
        int32_t w, h;
        std::function<uint16_t(int32_t, int32_t)> value;
    } cases[] = {
        {"one row", 64, 1, Texture},
        {"one column", 1, 64, Texture},
        {"all zero", 20, 20, [](int32_t, int32_t) { return uint16_t(0); }},
        {"all 65535", 20, 20, [](int32_t, int32_t) { return uint16_t(65535); }},
        // Blue sites all 0 beside bright red and green: the class means of the measure without
        // labelling reach 0.
        {"no blue", 24, 24, [](int32_t x, int32_t y) { return (x & 1) && (y & 1) ? uint16_t(0) : Texture(x, y); }},
    };
    for (const auto& c : cases)
        for (bool labelling : {true, false}) {
            const auto m = Mosaic(c.w, c.h, c.value);
            const auto map = Detect(*m, labelling, CXRect(-50, -50, 70000, 70000), 9, 4);
            ASSERT_NE(map, nullptr) << c.name;
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x)
                    ASSERT_TRUE(std::isfinite(At(*map, x, y)) && At(*map, x, y) >= 0) << c.name << " " << x << "," << y;
        }
    // An 8-bit image is not a mosaic.
    CGenImage bytes(16, 16, 1, 0, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(Detect(bytes, true), nullptr);
}

}  // namespace

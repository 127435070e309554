#include "processing/seams/CustomWhiteRU60.h"

#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

using lgtest::ScopedKeys;

// Sensor type 12 is 8956 x 6708: 190 x 197 tiles of 47 x 34.
constexpr int32_t kGw = 190, kGh = 197;

std::unique_ptr<CCustomWhiteRU60> PreviewWhite(const std::function<uint16_t(int32_t, int32_t)>& level)
{
    std::vector<uint16_t> samples(size_t(kGw) * kGh * 4);
    for (int32_t r = 0; r < kGh; ++r)
        for (int32_t c = 0; c < kGw; ++c)
            for (int k = 0; k < 4; ++k)
                samples[(size_t(r) * kGw + c) * 4 + k] = level(c, r);
    CCustomWhite base;
    base.fVersion = 200;
    EXPECT_TRUE(base.SetGrid(kGw, kGh, samples));
    auto w = std::make_unique<CCustomWhiteRU60>(base, 0, false);
    w->fAdjustColors = w->fAdjustLight = true;
    w->SetSensorInfo(1, 1, 0, 0, false, 100, 12);
    return w;
}

uint16_t Level(int32_t c, int32_t r)
{
    return uint16_t(3000 + 7 * c + 5 * r);
}

// The grid rows e and e + 1 blended by g at cell j, channel k.
double Blend(const std::vector<float>& grid, int32_t e, double g, int32_t j, int k)
{
    return grid[(size_t(e) * kGw + j) * 4 + k] * (1 - g) + grid[(size_t(e + 1) * kGw + j) * 4 + k] * g;
}

TEST(CustomWhiteRU60Preview, FlatGridLeavesThePreview)
{
    auto white = PreviewWhite([](int32_t, int32_t) { return uint16_t(3000); });
    std::vector<uint16_t> rgb(100 * 80 * 3, 1000);
    rgb[5] = 65535;
    const std::vector<uint16_t> before = rgb;
    ASSERT_TRUE(white->PreviewCorrection(rgb.data(), 100, 80, 12, 0, 100));
    EXPECT_EQ(rgb, before);
}

TEST(CustomWhiteRU60Preview, FractionsAndSeams)
{
    auto white = PreviewWhite(Level);
    int32_t gw = 0, gh = 0;
    double cw = 0, ch = 0;
    const std::vector<float> grid = white->CalculateGainWithAlpha(&gw, &gh, 12, 0, &cw, &ch, 100);
    ASSERT_EQ(gw, kGw);
    ASSERT_EQ(gh, kGh);
    EXPECT_EQ(cw, 47);
    EXPECT_EQ(ch, 34);
    ASSERT_EQ(grid.size(), size_t(kGw) * kGh * 4);

    // One pixel a cell (width gw + 2 with the reduction 2): pixel x blends cells x and x + 1
    // by 0.9, the first row blends grid rows 0 and 1 by 0.3.
    const int32_t width = kGw + 2, height = 40;
    std::vector<uint16_t> rgb(size_t(width) * height * 3, 10000);
    ASSERT_TRUE(white->PreviewCorrection(rgb.data(), width, height, 12, 0, 100));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const double first = Blend(grid, 0, 0.3, 1, k) * 0.9 + Blend(grid, 0, 0.3, 0, k) * 0.1;
        EXPECT_NEAR(rgb[size_t(k)], 10000 * first, 1.0);
        const double mid = Blend(grid, 0, 0.3, 11, k) * 0.9 + Blend(grid, 0, 0.3, 10, k) * 0.1;
        EXPECT_NEAR(rgb[10 * 3 + size_t(k)], 10000 * mid, 1.0);
        // Cell 48 is a seam column: pixel 47 takes cell 47 alone.
        EXPECT_NEAR(rgb[47 * 3 + size_t(k)], 10000 * Blend(grid, 0, 0.3, 47, k), 1.0);
        EXPECT_GT(std::fabs(rgb[47 * 3 + size_t(k)] - 10000 * (Blend(grid, 0, 0.3, 48, k) * 0.9 +
                                                              Blend(grid, 0, 0.3, 47, k) * 0.1)),
                  2.0);
    }
}

TEST(CustomWhiteRU60Preview, GridSizes)
{
    auto white = PreviewWhite(Level);
    int32_t gw = 0, gh = 0;
    {
        ScopedKeys keys{{"useScale20Prev", 1}};
        white->CalculateGainWithAlpha(&gw, &gh, 4, 0, nullptr, nullptr, 100);
        EXPECT_EQ(gw, 204);
        EXPECT_EQ(gh, 204);
        white->CalculateGainWithAlpha(&gw, &gh, 12, 0, nullptr, nullptr, 100);
        EXPECT_EQ(gw, 446) << "8956 / 20 rounded down to even";
        EXPECT_EQ(gh, 334);
    }
    white->CalculateGainWithAlpha(&gw, &gh, 12, 90, nullptr, nullptr, 100);
    EXPECT_EQ(gw, 6708 / 34);
    EXPECT_EQ(gh, 8956 / 47);
    CCustomWhiteRU60 empty(CCustomWhite(), 0, false);
    EXPECT_TRUE(empty.CalculateGainWithAlpha(&gw, &gh, 12, 0, nullptr, nullptr, 100).empty());
}

TEST(CustomWhiteRU60Preview, PreviewsOutsideTheDesign)
{
    auto white = PreviewWhite(Level);
    // Width equal to the reduction would divide by zero: refused, unchanged.
    for (auto size : {std::pair<int32_t, int32_t>{2, 40}, {40, 1}, {0, 0}}) {
        std::vector<uint16_t> rgb(size_t(std::max(size.first, 1)) * std::max(size.second, 1) * 3, 1000);
        const std::vector<uint16_t> before = rgb;
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(white->PreviewCorrection(rgb.data(), size.first, size.second, 12, 0, 100));
        EXPECT_EQ(rgb, before);
        EXPECT_TRUE(lgtest::LogContains("refused"));
    }
    // Fewer pixels than grid cells, in every orientation: grid rows and cells stay inside.
    for (int32_t orientation : {0, 90, 180, 270}) {
        SCOPED_TRACE(orientation);
        std::vector<uint16_t> rgb(7 * 5 * 3, 1000);
        EXPECT_TRUE(white->PreviewCorrection(rgb.data(), 7, 5, 12, orientation, 100));
    }
    // A reduction just below the width makes the x step huge; the cells still stay inside.
    {
        ScopedKeys keys{{"CWPrvScalX", 6.999}, {"CWPrvScalY", 4.999}};
        std::vector<uint16_t> rgb(7 * 5 * 3, 1000);
        EXPECT_TRUE(white->PreviewCorrection(rgb.data(), 7, 5, 12, 0, 100));
    }
    // Without a grid: the gain-is-NULL line, nothing changed.
    CCustomWhiteRU60 empty(CCustomWhite(), 0, false);
    std::vector<uint16_t> rgb(10 * 10 * 3, 1000);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(empty.PreviewCorrection(rgb.data(), 10, 10, 12, 0, 100));
    EXPECT_TRUE(lgtest::LogContains("gain is NULL"));
    EXPECT_EQ(rgb, std::vector<uint16_t>(10 * 10 * 3, 1000));
}

}  // namespace

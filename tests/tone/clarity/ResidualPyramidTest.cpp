// The 16-bit residual pyramid: its shape, its exact round trip, the curve collapse and the
// targets the doubling refuses.
#include "processing/tone/clarity/ResidualPyramid.h"

#include "ClaritySupport.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <string>

using lgtest::At;
using lgtest::Gray16;
using lgtest::Samples;

namespace {

std::string Shape(const ImageList& list)
{
    std::string s;
    for (const auto& image : list)
        s += std::to_string(image->fWidth) + "x" + std::to_string(image->fHeight) + " ";
    return s;
}

TEST(ResidualPyramid, ShapeByLimitAndMinimumSize)
{
    const CClarity clarity(0, nullptr);
    const struct {
        int32_t w, h;
        int maxLevels, minSize;
        const char* gaussian;
        const char* residuals;
    } cases[] = {
        {100, 40, 1, 4, "100x40 50x20 ", "100x40 50x20 "},
        {100, 40, 100000, 16, "100x40 50x20 25x10 ", "100x40 50x20 25x10 "},
        {100, 40, 100000, 4, "100x40 50x20 25x10 13x5 7x3 ", "100x40 50x20 25x10 13x5 7x3 "},
        {1, 1, 100000, 0, "1x1 1x1 ", "1x1 1x1 "},
        {9, 1, 100000, 0, "9x1 5x1 3x1 2x1 1x1 ", "9x1 5x1 3x1 2x1 1x1 "},
        {64, 64, 0, 1, "64x64 32x32 ", "64x64 32x32 "},
    };
    for (const auto& c : cases) {
        auto image = Gray16(c.w, c.h, lgtest::RandomSamples(size_t(c.w * c.h), 11));
        ImageList gaussian, residuals;
        MakePyramidI(clarity, *image, c.maxLevels, c.minSize, gaussian, residuals);
        EXPECT_EQ(Shape(gaussian), c.gaussian) << c.w << "x" << c.h << " " << c.maxLevels << "/" << c.minSize;
        EXPECT_EQ(Shape(residuals), c.residuals) << c.w << "x" << c.h;
        ASSERT_FALSE(gaussian.empty());
        EXPECT_EQ(Samples(*gaussian[0]), Samples(*image));
        EXPECT_EQ(Samples(*residuals.back()), Samples(*gaussian.back()));  // the top is a copy
    }
    // A bad source leaves both lists empty, whatever they held.
    ImageList gaussian, residuals;
    gaussian.push_back(Gray16(2, 2, {1}));
    CGenImage rgb(8, 8, 3, 1, CGenImage::kZeroed, nullptr);
    MakePyramidI(clarity, rgb, 10, 4, gaussian, residuals);
    EXPECT_TRUE(gaussian.empty());
    EXPECT_TRUE(residuals.empty());
}

TEST(ResidualPyramid, UnchangedPyramidCollapsesExactly)
{
    const CClarity clarity(0, nullptr);
    for (auto [w, h] : {std::pair{64, 48}, {101, 37}, {50, 51}, {7, 300}, {1, 1}, {3, 2}}) {
        // Samples within half the range of each other: no difference is clamped.
        auto image = Gray16(w, h, lgtest::RandomSamples(size_t(w * h), uint32_t(w * h), 16384, 49151));
        ImageList gaussian, residuals;
        MakePyramidI(clarity, *image, 100000, 2, gaussian, residuals);
        auto back = CollapsePyramidI(std::span(residuals).first(residuals.size() - 1), *residuals.back());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Samples(*back), Samples(*image)) << w << "x" << h;
        auto curveBack = CollapsePyramidCurveI(residuals, 0, {});
        ASSERT_NE(curveBack, nullptr);
        EXPECT_EQ(Samples(*curveBack), Samples(*image)) << w << "x" << h;
    }
    // A flat image is all detail-free residuals against its re-enlarged half, but for the
    // little that halving loses (weights summing to 65534): 1000 -> 998, re-enlarged 998.
    auto flat = Gray16(8, 8, {1000});
    ImageList gaussian, residuals;
    MakePyramidI(clarity, *flat, 1, 1, gaussian, residuals);
    EXPECT_EQ(Samples(*residuals[0]), std::vector<uint16_t>(64, 32768 + 2));
    // A difference beyond the signed range clamps; the collapse is then exact only elsewhere.
    auto spike = Gray16(4, 4, {0, 0, 0, 0, 0, 65535, 65535, 0, 0, 65535, 65535, 0, 0, 0, 0, 0});
    auto residual = Gray16(4, 4, {0});
    auto half = DownscaleResidualI(clarity, *spike, *residual);
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(half->fWidth, 2);
    ASSERT_LT(At(*half, 0, 0), 32768);
    EXPECT_EQ(At(*residual, 1, 1), 65535);
    EXPECT_EQ(At(*residual, 0, 0), 32768 - At(*half, 0, 0));
    std::vector<std::unique_ptr<CGenImage>> levels;
    levels.push_back(std::move(residual));
    auto back = CollapsePyramidI(levels, *half);
    EXPECT_EQ(At(*back, 0, 0), 0);
    EXPECT_LT(At(*back, 1, 1), 65535);
    auto wrong = Gray16(3, 4, {0});
    EXPECT_EQ(DownscaleResidualI(clarity, *spike, *wrong), nullptr);
}

// One residual step and its collapse by definition, on samples that reach both ends of the
// range (differences beyond the signed range clamp) and widths around the vector steps.
TEST(ResidualPyramid, ResidualAndCollapseStepsByDefinition)
{
    const CClarity clarity(0, nullptr);
    for (int32_t w : {5, 8, 15, 16, 17, 23, 40}) {
        const int32_t h = 6;
        std::vector<uint16_t> v = lgtest::RandomSamples(size_t(w * h), uint32_t(w));
        for (size_t i = 0; i < v.size(); i += 3)
            v[i] = i % 2 ? 65535 : 0;
        auto image = Gray16(w, h, v);
        auto residual = Gray16(w, h, {0});
        const std::unique_ptr<CGenImage> half = DownscaleResidualI(clarity, *image, *residual);
        ASSERT_NE(half, nullptr);
        const std::unique_ptr<CGenImage> up = UpscaleToSizeI(*half, w, h);
        ASSERT_NE(up, nullptr);
        // A residual that moves the doubled half up or down, with both ends reached.
        auto moved = Gray16(w, h, lgtest::RandomSamples(size_t(w * h), uint32_t(w + 7)));
        for (int32_t x = 0; x < w; ++x) {
            reinterpret_cast<uint16_t*>(moved->GetRow(0))[x] = x % 2 ? 65535 : 0;
        }
        const ImageList levels = [&] {
            ImageList l;
            l.push_back(std::make_unique<CGenImage>(*moved, CGenImage::kCopy));
            return l;
        }();
        const std::unique_ptr<CGenImage> back = CollapsePyramidI(levels, *half);
        ASSERT_NE(back, nullptr);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int32_t u = At(*up, x, y);
                ASSERT_EQ(At(*residual, x, y), std::clamp(int32_t(At(*image, x, y)) - u, -32768, 32767) + 32768)
                    << w << " " << x << "," << y;
                ASSERT_EQ(At(*back, x, y), std::clamp(u + int32_t(At(*moved, x, y)) - 32768, 0, 65535))
                    << w << " " << x << "," << y;
            }
    }
}

TEST(ResidualPyramid, CurveCollapse)
{
    const CClarity clarity(0, nullptr);
    auto image = Gray16(40, 30, lgtest::RandomSamples(1200, 21, 16384, 49151));
    ImageList gaussian, residuals;
    MakePyramidI(clarity, *image, 100000, 4, gaussian, residuals);
    ASSERT_EQ(residuals.size(), 4u);  // 40x30 20x15 10x8 and the top 5x4
    // Stopping at level 1 gives level 1 back; past the coarsest residual a copy of the top.
    auto level1 = CollapsePyramidCurveI(residuals, 1, {});
    EXPECT_EQ(Samples(*level1), Samples(*gaussian[1]));
    auto top = CollapsePyramidCurveI(residuals, 3, {});
    EXPECT_EQ(Samples(*top), Samples(*gaussian[3]));

    // A curve maps the top in the caller's list too; values outside 0 .. 1 clamp.
    std::vector<float> high(65536, 2.0f);
    auto mapped = CollapsePyramidCurveI(residuals, 2, high);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(Samples(*residuals.back()), std::vector<uint16_t>(20, 65535));
    std::vector<float> low(65536, -1.0f);
    CollapsePyramidCurveI(residuals, 2, low);
    EXPECT_EQ(Samples(*residuals.back()), std::vector<uint16_t>(20, 0));
    std::vector<float> half(65536, 0.5f);
    auto halfMapped = CollapsePyramidCurveI(residuals, 2, half);
    EXPECT_EQ(Samples(*residuals.back()), std::vector<uint16_t>(20, 32767));
    ASSERT_NE(halfMapped, nullptr);
    EXPECT_EQ(halfMapped->fWidth, 10);

    EXPECT_EQ(CollapsePyramidCurveI(residuals, 0, std::vector<float>(10, 0.5f)), nullptr);
    ImageList none;
    EXPECT_EQ(CollapsePyramidCurveI(none, 0, {}), nullptr);
    EXPECT_EQ(CollapsePyramidCurveI(residuals, -1, {}), nullptr);
}

TEST(ResidualPyramid, UpscaleToSizeTargets)
{
    auto image = Gray16(5, 4, lgtest::RandomSamples(20, 8));
    auto full = Gray16(10, 8, {0});
    UpscaleEE(*image, *full);
    const struct {
        int w, h;
        bool ok;
    } cases[] = {{10, 8, true},  {9, 8, true},   {10, 7, true},  {9, 7, true},   {3, 5, true},
                 {11, 8, false}, {10, 9, false}, {8, 8, false},  {10, 6, false}, {0, 8, false}};
    for (const auto& c : cases) {
        auto up = UpscaleToSizeI(*image, c.w, c.h);
        EXPECT_EQ(up != nullptr, c.ok) << c.w << "x" << c.h;
        if (up == nullptr)
            continue;
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x)
                ASSERT_EQ(At(*up, x, y), At(*full, x, y)) << c.w << "x" << c.h;
    }
    EXPECT_TRUE(lgtest::LogContains("UpscaleToSizeI() cannot make 8x8 from 5x4"));

    // A row 32768 wide doubles past the largest side: row by row with the Gaussian method, but
    // the bilinear one needs the whole doubled image and cannot hold it, so nothing is made.
    auto wide = Gray16(32768, 1, {700});
    auto gauss = UpscaleToSizeI(*wide, 65535, 2);
    ASSERT_NE(gauss, nullptr);
    EXPECT_EQ(At(*gauss, 65534, 1), 700);
    lgtest::ScopedKey bilinear("UpscaleMethod", 3);
    EXPECT_EQ(UpscaleToSizeI(*wide, 65535, 2), nullptr);
    EXPECT_TRUE(lgtest::LogContains("UpscaleEE() cannot hold the doubled 32768x1"));
}

TEST(ResidualPyramid, CollapseRefusesLevelsThatDoNotFit)
{
    const CClarity clarity(0, nullptr);
    auto image = Gray16(32, 32, lgtest::RandomSamples(1024, 2));
    ImageList gaussian, residuals;
    MakePyramidI(clarity, *image, 100000, 4, gaussian, residuals);
    ASSERT_EQ(residuals.size(), 4u);  // 32x32 16x16 8x8 and the top 4x4
    auto top = Gray16(3, 3, {100});  // 3x3 doubles to 6x6, not the 16x16 of the level above
    EXPECT_EQ(CollapsePyramidI(std::span(residuals).first(2), *top), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CollapsePyramidI() level 16x16 does not follow from 3x3"));
    // No levels: a copy of the top.
    auto copy = CollapsePyramidI({}, *top);
    EXPECT_EQ(Samples(*copy), Samples(*top));
}

}  // namespace

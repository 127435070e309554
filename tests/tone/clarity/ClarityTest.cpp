// The clarity run's parameters: keys, detail curves, tone table and margin, and the remapping
// core that blends a remapped image's detail into the residual pyramid.
#include "processing/tone/clarity/Clarity.h"

#include "ClaritySupport.h"
#include "support/TestLog.h"
#include "processing/tone/Gradation.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <gtest/gtest.h>

#include <algorithm>

using lgtest::ScopedKey;

namespace {

TEST(ClarityCurves, DefaultCentresAndTheShapeOfTheFirstCurve)
{
    const CClarity clarity(50, nullptr);
    ASSERT_EQ(clarity.fDiscCurves.size(), 20u);
    EXPECT_EQ(clarity.fDiscCurves[0].fCenter, 0);
    EXPECT_EQ(clarity.fDiscCurves[1].fCenter, 3449);
    EXPECT_EQ(clarity.fDiscCurves[2].fCenter, 6898);
    EXPECT_EQ(clarity.fDiscCurves[19].fCenter, 65535);
    for (size_t j = 1; j < 20; ++j)
        EXPECT_GT(clarity.fDiscCurves[j].fCenter, clarity.fDiscCurves[j - 1].fCenter);
    EXPECT_EQ(clarity.GetDelta16(), 3449u);

    const std::vector<uint16_t>& c0 = clarity.fDiscCurves[0].fCurve;
    ASSERT_EQ(c0.size(), 65536u);
    EXPECT_EQ(c0[0], 32768);
    const auto peak = std::max_element(c0.begin(), c0.end());
    EXPECT_EQ(*peak, 37140);
    EXPECT_EQ(peak - c0.begin(), 3568);
    EXPECT_EQ(c0[3641], 37140);
    EXPECT_LT(c0[3642], 37140);
    EXPECT_LT(c0[3567], 37140);
    // Far from the centre the detail fades back to none.
    EXPECT_NEAR(c0[60000], 32768, 1);
    // The last curve mirrors it below its centre (truncation toward zero takes the negative
    // detail one level lower: 32768 - 4372.4 gives 28395).
    const std::vector<uint16_t>& c19 = clarity.fDiscCurves[19].fCurve;
    EXPECT_EQ(*std::min_element(c19.begin(), c19.end()), 28395);
    EXPECT_LT(c19[65536 - 3600], 32768);
    EXPECT_EQ(clarity.fAmount, 50);
    EXPECT_EQ(clarity.fShadowFill, 0);
}

TEST(ClarityCurves, CountsFromTheKeyAndDirect)
{
    {
        ScopedKey steps("clDiscrSteps", 2);
        const CClarity two(0, nullptr);
        ASSERT_EQ(two.fDiscCurves.size(), 2u);
        EXPECT_EQ(two.fDiscCurves[0].fCenter, 0);
        EXPECT_EQ(two.fDiscCurves[1].fCenter, 65535);
        // A full-width step: 65536 does not fit 16 bits, and a wrapped 0 would switch clarity off.
        EXPECT_EQ(two.GetDelta16(), 65536u);
    }
    for (double bad : {1.0, 0.0, -5.0}) {
        ScopedKey steps("clDiscrSteps", bad);
        const CClarity clarity(0, nullptr);
        EXPECT_EQ(clarity.fDiscrSteps, 20) << bad;
        EXPECT_EQ(clarity.fDiscCurves.size(), 20u) << bad;
    }
    EXPECT_TRUE(lgtest::LogContains("clDiscrSteps 1 below 2 ignored"));

    CClarity clarity(0, nullptr);
    for (int count : {0, -3}) {
        clarity.MakeDiscCurves(count);
        EXPECT_TRUE(clarity.fDiscCurves.empty()) << count;
        EXPECT_EQ(clarity.GetDelta16(), 0u);
    }
    clarity.MakeDiscCurves(1);
    ASSERT_EQ(clarity.fDiscCurves.size(), 1u);
    EXPECT_EQ(clarity.fDiscCurves[0].fCenter, 0);
}

TEST(ClarityCurves, StrongCurvesClampAtBothEnds)
{
    ScopedKey fact("CLFact", 20);
    const CClarity clarity(0, nullptr);
    const std::vector<uint16_t>& mid = clarity.fDiscCurves[10].fCurve;
    EXPECT_EQ(*std::max_element(mid.begin(), mid.end()), 65535);
    EXPECT_EQ(*std::min_element(mid.begin(), mid.end()), 0);
    // Right above the centre the detail is positive and saturated, right below it is 0.
    const int centre = clarity.fDiscCurves[10].fCenter;
    EXPECT_EQ(mid[size_t(centre + 3600)], 65535);
    EXPECT_EQ(mid[size_t(centre - 3600)], 0);
}

TEST(ClarityCurves, ParabolaAndSlopeChangeEveryCurve)
{
    const CClarity plain(0, nullptr);
    {
        ScopedKey lo("clparLo", 1), hi("clparHi", 1);
        const CClarity bent(0, nullptr);
        // Curve 0 (centre 0): every input lies above the centre; at 65535 the parabola adds
        // trunc(100 * (65535/65536)^2) = 99. The last curve: at input 0, below its centre, 100.
        EXPECT_EQ(bent.fDiscCurves[0].fCurve[65535] - plain.fDiscCurves[0].fCurve[65535], 99);
        EXPECT_EQ(bent.fDiscCurves[19].fCurve[0] - plain.fDiscCurves[19].fCurve[0], 100);
        EXPECT_EQ(bent.fDiscCurves[0].fCurve[0], plain.fDiscCurves[0].fCurve[0]);
    }
    {
        ScopedKey slope("clslope", 50);
        const CClarity sloped(0, nullptr);
        EXPECT_EQ(sloped.fSlope, 50);
        // Half a grey level per level away from the centre, clamped at the ends.
        EXPECT_EQ(sloped.fDiscCurves[0].fCurve[0], plain.fDiscCurves[0].fCurve[0]);
        EXPECT_EQ(sloped.fDiscCurves[0].fCurve[40000], plain.fDiscCurves[0].fCurve[40000] + 20000);
        EXPECT_EQ(sloped.fDiscCurves[19].fCurve[0], 0);
    }
}

TEST(ClarityParameters, KeysSetTheMembers)
{
    const CClarity defaults(0, nullptr);
    EXPECT_FLOAT_EQ(defaults.fSigma, 0.055f);
    EXPECT_EQ(defaults.fMaxLevels, 100000);
    EXPECT_FLOAT_EQ(defaults.fGaussian, 1.0f);
    EXPECT_EQ(defaults.fGradationFirst, 2);
    ScopedKey k1("CLSigma", 0.08), k2("CLFact", 1.5), k3("clStartLevel", 2.5), k4("clMaxLevels", 6),
        k5("clGaussian", 1.5), k6("clGradationFirst", 0), k7("clCurveClarity", 0.5), k8("clUseDiffCurve", 1);
    const CClarity clarity(0, nullptr);
    EXPECT_FLOAT_EQ(clarity.fSigma, 0.08f);
    EXPECT_FLOAT_EQ(clarity.fFact, 1.5f);
    EXPECT_EQ(clarity.fStartLevel, 3);  // integer keys round half away from zero
    EXPECT_EQ(clarity.fMaxLevels, 6);
    EXPECT_FLOAT_EQ(clarity.fGaussian, 1.5f);
    EXPECT_EQ(clarity.fGradationFirst, 0);
    EXPECT_FLOAT_EQ(clarity.fCurveClarity, 0.5f);
    EXPECT_EQ(clarity.fUseDiffCurve, 1);
    // Each key is read once per construction: asked for (one use), then read (two uses).
    for (const char* key : {"CLSigma", "clStartLevel", "clMaxLevels", "clUseDiffCurve"}) {
        double value = 0;
        uint32_t uses = 0;
        gDebugManager->GetKeyInfo(key, false, value, uses);
        EXPECT_EQ(uses, 3u) << key;
    }
}

TEST(ClarityParameters, ToneTableSquareRootOrLStar)
{
    const CClarity root(0, nullptr);
    ASSERT_EQ(root.fToneTable.size(), 65536u);
    EXPECT_EQ(root.fToneTable[0], 0);
    EXPECT_EQ(root.fToneTable[16384], 32767);
    EXPECT_EQ(root.fToneTable[65535], 65535);
    EXPECT_EQ(root.fToneTable[1], 255);
    ScopedKey lStar("CLUseLStar", 1);
    const CClarity l(0, nullptr);
    const CGradationManager table(7, 2);
    EXPECT_TRUE(std::equal(l.fToneTable.begin(), l.fToneTable.end(), table.GetTable()));
    EXPECT_EQ(l.fToneTable[32768], 49852);
}

TEST(ClarityMargin, GrowsToWholeCells)
{
    const struct {
        CXRect in;
        CXRect out;
    } defaults[] = {
        {{100, 100, 200, 150}, {96, 96, 208, 160}},
        {{0, 0, 16, 16}, {-16, -16, 32, 32}},  // grown past the origin, floored to the cell below
        {{3, 5, 4, 6}, {-16, 0, 16, 32}},
    };
    for (const auto& c : defaults)
        EXPECT_EQ(GetClarityMargin(c.in), c.out) << c.in.left << "," << c.in.top;
    ScopedKey margin("clMargin", 0);
    EXPECT_EQ(GetClarityMargin(CXRect(16, 16, 20, 20)), CXRect(16, 16, 48, 48));
    EXPECT_EQ(GetClarityMargin(CXRect(16, 16, 80, 40)), CXRect(16, 16, 80, 48));
}

TEST(ClarityLevels, NumberOfLevels)
{
    const struct {
        int limit, width, height, expected;
    } cases[] = {
        {100000, 8000, 6000, 11}, {100000, 5, 5, 1}, {100000, 10, 10, 2}, {3, 8000, 6000, 3},
        {0, 8000, 6000, 1},       {-2, 100, 100, 1}, {100000, 1, 1, 1},   {100000, 6000, 9, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CClarity::GetNumberOfLevels(c.limit, c.width, c.height), c.expected)
            << c.limit << " " << c.width << "x" << c.height;
    ScopedKey minSize("CLPyramidMinSize", 100);
    EXPECT_EQ(CClarity::GetNumberOfLevels(100000, 8000, 6000), 6);  // 6000 -> ... -> 94
}

// The remapping core on a fixture whose level-0 grey is the curve centre, halfway to the next
// one, or a full step away, column by column.
class AccumulateTest : public ::testing::Test {
protected:
    static constexpr int32_t kW = 24, kH = 16;
    static constexpr uint32_t kDelta = 4096;
    static constexpr uint16_t kCentre = 20000;

    void SetUp() override
    {
        auto flat = lgtest::Gray16(kW, kH, {kCentre});
        MakePyramidI(clarity, *flat, 100, 4, gaussian, unused);
        // Level 0 by column; the coarser levels exactly at the centre (halving a flat image
        // loses a level or two).
        for (size_t l = 0; l < gaussian.size(); ++l)
            for (int32_t y = 0; y < gaussian[l]->fHeight; ++y)
                for (int32_t x = 0; x < gaussian[l]->fWidth; ++x)
                    reinterpret_cast<uint16_t*>(gaussian[l]->GetRow(y))[x] = l == 0 ? Grey(x) : kCentre;
        remapped = lgtest::Gray16(kW, kH, lgtest::RandomSamples(kW * kH, 7, 20000, 45000));
        MakePyramidI(clarity, *remapped, 100, 4, remappedGaussian, remappedResiduals);
        // The output list starts as detail-free levels, so it shows the added detail alone.
        for (const auto& level : remappedResiduals)
            output.push_back(lgtest::Gray16(level->fWidth, level->fHeight, {32768}));
    }
    static uint16_t Grey(int32_t x)
    {
        switch (x % 3) {
        case 0:
            return kCentre;
        case 1:
            return kCentre - kDelta / 2;
        default:
            return kCentre + kDelta;
        }
    }

    CClarity clarity{0, nullptr};
    ImageList gaussian, unused, remappedGaussian, remappedResiduals, output;
    std::unique_ptr<CGenImage> remapped;
};

TEST_F(AccumulateTest, WeightAtTheCentreHalfwayAndBeyond)
{
    ASSERT_EQ(output.size(), 3u);  // 24x16, 12x8 and the top 6x4
    clarity.AccumulateRemappedLevel(kDelta, kCentre, 0, 100, *remapped, gaussian, output);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const int32_t detail = lgtest::At(*remappedResiduals[0], x, y) - 32768;
            const int32_t got = lgtest::At(*output[0], x, y) - 32768;
            if (x % 3 == 0)
                ASSERT_EQ(got, detail) << x << "," << y;  // full weight
            else if (x % 3 == 1)
                ASSERT_EQ(got, detail >= 0 ? detail / 2 : -((1 - detail) / 2)) << x << "," << y;  // floor of half
            else
                ASSERT_EQ(got, 0) << x << "," << y;  // a full step away: untouched
        }
    }
    // Level 1 of G is flat at the centre: it takes the whole detail; the top none.
    EXPECT_EQ(lgtest::Samples(*output[1]), lgtest::Samples(*remappedResiduals[1]));
    EXPECT_EQ(lgtest::Samples(*output[2]), std::vector<uint16_t>(24, 32768));
}

TEST_F(AccumulateTest, LevelCountFirstLevelAndMismatchedLists)
{
    const std::vector<uint16_t> untouched(kW * kH, 32768);
    clarity.AccumulateRemappedLevel(kDelta, kCentre, 0, 1, *remapped, gaussian, output);
    for (const auto& level : output)
        EXPECT_EQ(lgtest::Samples(*level), std::vector<uint16_t>(size_t(level->fWidth * level->fHeight), 32768));

    clarity.AccumulateRemappedLevel(kDelta, kCentre, 1, 100, *remapped, gaussian, output);
    EXPECT_EQ(lgtest::Samples(*output[0]), untouched);
    EXPECT_EQ(lgtest::Samples(*output[1]), lgtest::Samples(*remappedResiduals[1]));

    // A Gaussian list of another image's levels is refused, and nothing is read past a level.
    ImageList otherGaussian, otherResiduals;
    MakePyramidI(clarity, *lgtest::Gray16(20, 16, {kCentre}), 100, 4, otherGaussian, otherResiduals);
    ImageList fresh;
    for (const auto& level : remappedResiduals)
        fresh.push_back(lgtest::Gray16(level->fWidth, level->fHeight, {32768}));
    clarity.AccumulateRemappedLevel(kDelta, kCentre, 0, 100, *remapped, otherGaussian, fresh);
    EXPECT_EQ(lgtest::Samples(*fresh[0]), untouched);
    EXPECT_TRUE(lgtest::LogContains("CClarity::AccumulateRemappedLevel() level 0 of G is 20x16"));
    ImageList shortList;
    shortList.push_back(lgtest::Gray16(kW, kH, {32768}));
    clarity.AccumulateRemappedLevel(kDelta, kCentre, 0, 100, *remapped, gaussian, shortList);
    EXPECT_EQ(lgtest::Samples(*shortList[0]), untouched);
    EXPECT_TRUE(lgtest::LogContains("level 1 missing"));
}

}  // namespace

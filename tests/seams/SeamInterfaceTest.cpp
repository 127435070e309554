/*
 * Checks the stitch interface from outside and the conversions between recipes and corrections
 * beneath it. The interface tests run whole corrections on a buffer, first in cases where no
 * detection can take place, then on a synthetic capture whose step is known. The recipe tests
 * build a correction object, hand a recipe over to it, inspect its fields and retrieve the recipe
 * again, without going through the interface. The interface tests need the seam services
 * registered first, which their fixture does; the recipe tests call the service's static functions
 * directly.
 */
#include "processing/seams/SeamInterface.h"

#include "processing/seams/SeamServices.h"
#include "processing/seams/SplitCorrection.h"
#include "processing/seams/StitchCorrection.h"
#include "seams/SeamTestSupport.h"
#include "seams/StitchTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using seamtest::ScopedKeys;

namespace {

// The defaults describe a run that can detect. A case that must fail passes an empty deviation
// list or a gain of 0 instead.
sStitchSensorValues Values(int32_t type, std::vector<double> blackSd = {20, 20, 20, 20}, double gain = 1)
{
    sStitchSensorValues v;
    v.blackStandardDeviations = std::move(blackSd);
    v.temperature = 25;
    v.rawGain = gain;
    v.blackLevel = 300;
    v.sensorType = type;
    v.backModel = 7;
    return v;
}

class SeamInterface : public ::testing::Test {
protected:
    void SetUp() override { RegisterSeamServices(); }
    void TearDown() override { SetStitchService(nullptr); }
};

// Each case goes through both overloads of ConditionallyApply on one interface: the one that
// reports whether it detected, then the one of the capture path that hands out recipes.
TEST_F(SeamInterface, RunsThatCannotDetectLeaveBufferAndRecipes)
{
    struct sCase {
        const char* name;
        int32_t type;
        std::vector<double> blackSd;
        double gain;
        const char* key;
        bool result;
        bool keepsRecipes;  // the recipes still ask for a detection
    };
    // A sensor without a seam counts as success because there is nothing to correct, while a
    // correction switched off by its key returns false. For the row with the seam windows outside,
    // the capture test below places the seam of type 11 at column 4141, far beyond the 64 columns
    // used here.
    const sCase cases[] = {
        {"a sensor without a seam", 7, {20}, 1, nullptr, true, false},
        {"no correction wanted", 11, {20}, 1, "NostitchCorrection", false, false},
        {"no black deviation", 9, {}, 1, nullptr, false, true},
        {"ISO gain refused", 9, {20}, 0, nullptr, false, true},
        {"seam windows outside the buffer", 11, {20}, 1, nullptr, false, true},
        {"split sensor without a stored recipe", 12, {20, 20, 20, 20}, 1, nullptr, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, double>> keyList;
        if (c.key != nullptr)
            keyList.emplace_back(c.key, 1);
        // The keys hold for the rest of this iteration, so they cover both overloads; an empty
        // list sets none.
        ScopedKeys keys(keyList);
        std::vector<uint16_t> buffer = seamtest::PositionBuffer(64, 16);
        CStitchInterface stitch;
        // Starting from true proves that even a run that gives up early resets the flag.
        bool detected = true;
        EXPECT_EQ(stitch.ConditionallyApply(buffer.data(), 64, 16, 0, Values(c.type, c.blackSd, c.gain), false,
                                            &detected),
                  c.result);
        EXPECT_FALSE(detected);
        EXPECT_EQ(buffer, seamtest::PositionBuffer(64, 16));
        if (c.keepsRecipes) {
            EXPECT_EQ(stitch.GetStitchRecipe().stitchStrategy, FORCE_RE_DETECTION);
            for (uint8_t s : stitch.GetSplitRecipe().strategy)
                EXPECT_EQ(s, FORCE_RE_DETECTION);
        }
        // The capture path gets no recipe from any of them.
        sStitchRecipe recipe;
        sSplitRecipe split;
        // The sensor without a seam returns true above but false here, as this overload reports
        // whether there is a recipe to store.
        EXPECT_FALSE(stitch.ConditionallyApply(buffer.data(), 64, 16, Values(c.type, c.blackSd, c.gain), recipe, split));
    }
}

// A recipe stores the full offset between the halves, and the correction shares it out evenly. For
// channel 3, the offset 6 becomes +3 on the left and -3 on the right, and retrieving it gives 6
// again.
TEST(SeamInterfaceRecipes, ChannelOffsetsAreHalvedIntoTheCorrectionAndBack)
{
    std::vector<uint16_t> buffer(size_t(64) * 16, 1000);
    auto stitch = stitchtest::MakeStitch(buffer, 64, 16, 11);
    sStitchRecipe recipe;
    recipe.stitchStrategy = eChannelOffset;
    const double offsets[4] = {4, -2, -2, 6};
    std::copy(std::begin(offsets), std::end(offsets), recipe.values);
    ASSERT_TRUE(CSeamInterfaceService::HandOver(recipe, *stitch));
    EXPECT_EQ(stitch->fStitchStrategy, eChannelOffset);
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(stitch->fChannelOffsetLeft[c], offsets[c] / 2);
        EXPECT_EQ(stitch->fChannelOffsetRight[c], -offsets[c] / 2);
    }
    sStitchRecipe back;
    // A two-half correction fills only the stitch recipe, so the split recipe may be null.
    ASSERT_TRUE(CSeamInterfaceService::RetrieveCorrection(stitch.get(), &back, nullptr));
    EXPECT_EQ(back.stitchStrategy, eChannelOffset);
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_EQ(back.values[c], offsets[c]);

    // The other stored models.
    struct sCase {
        uint8_t model;
        bool apply;
    };
    // A request to detect again is accepted but sets no strategy, whereas no correction and the
    // value 7 are refused. The two polynomial models differ in the member that receives the
    // coefficients.
    for (const sCase c : {sCase{eNoCorrection, false}, sCase{eGlobalNOrder, true}, sCase{eYCorrection, true},
                          sCase{FORCE_RE_DETECTION, true}, sCase{7, false}}) {
        SCOPED_TRACE(int(c.model));
        // Each model needs a new correction, since a strategy handed over earlier would still be
        // set when the last branch expects eNoCorrection.
        auto fresh = stitchtest::MakeStitch(buffer, 64, 16, 11);
        // The order is 1, so only the first two values, 3 and 0.5, become coefficients and the
        // trailing zeros are dropped.
        sStitchRecipe r{c.model, 1, {3, 0.5, 0, 0}};
        EXPECT_EQ(CSeamInterfaceService::HandOver(r, *fresh), c.apply);
        if (c.model == eGlobalNOrder || c.model == eYCorrection) {
            const sStitchModelFit& m = c.model == eGlobalNOrder ? fresh->fValueModel : fresh->fYModel;
            EXPECT_EQ(m.coef, (std::vector<double>{3, 0.5}));
            EXPECT_EQ(fresh->fStitchStrategy, c.model);
        } else {
            EXPECT_EQ(fresh->fStitchStrategy, eNoCorrection);
        }
    }
}

// Unlike the offsets of a two-half sensor, split offsets are carried over unhalved: the 3 of the
// last sub-block arrives as 3 and comes back as 3.
TEST(SeamInterfaceRecipes, SplitRecipesGoBothWays)
{
    std::vector<uint16_t> buffer(size_t(64) * 16, 1000);
    CSplitCorrection split(buffer.data(), 64, 16, 0, {15, 15, 15, 15}, 20.0, 1.0, 256, 12, false);
    sSplitRecipe recipe;
    recipe.strategy[0] = eChannelOffset;
    for (int32_t j = 0; j < 4; ++j) {
        recipe.groups[0][j].order = 0;
        // Gives the four sub-blocks the offsets -3, -1, 1 and 3.
        recipe.groups[0][j].coef[0] = 2 * j - 3;
    }
    recipe.strategy[1] = eNoCorrection;
    recipe.strategy[2] = eChanPoly;
    for (int32_t j = 0; j < 4; ++j)
        recipe.groups[2][j] = sRecipePoly{1, {double(j), 0.01, 0}};
    ASSERT_TRUE(CSeamInterfaceService::HandOver(recipe, split, 0));
    EXPECT_EQ(split.fSplitStrategy[0], eChannelOffset);
    EXPECT_EQ(split.fSplitChannelOffset[0][3], 3);
    EXPECT_EQ(split.fSplitStrategy[2], eChanPoly);
    EXPECT_EQ(split.fSplitValueModel[2][1].coef, (std::vector<double>{1, 0.01}));

    sStitchRecipe stitchRecipe;  // still "detect again"
    sSplitRecipe back;
    ASSERT_TRUE(CSeamInterfaceService::RetrieveCorrection(&split, &stitchRecipe, &back));
    EXPECT_EQ(back.strategy[0], eChannelOffset);
    EXPECT_EQ(back.strategy[1], eNoCorrection);
    EXPECT_EQ(back.groups[0][3], (sRecipePoly{0, {3, 0, 0}}));
    // A group without correction comes back as a constant polynomial of zero.
    EXPECT_EQ(back.groups[1][0], (sRecipePoly{0, {0, 0, 0}}));
    EXPECT_EQ(back.groups[2][2], (sRecipePoly{1, {2, 0.01, 0}}));
    // A split run leaves no stitch recipe asking for detection.
    EXPECT_EQ(stitchRecipe.stitchStrategy, eNoCorrection);

    // An offset the correction refuses, and a fitted polynomial a recipe cannot carry.
    recipe.groups[0][1].coef[0] = 600;
    CSplitCorrection refused(buffer.data(), 64, 16, 0, {15, 15, 15, 15}, 20.0, 1.0, 256, 12, false);
    // With the polynomial group switched off, the offset of 600 is what the refusal comes from.
    recipe.strategy[2] = eNoCorrection;
    EXPECT_FALSE(CSeamInterfaceService::HandOver(recipe, refused, 0));
    refused.fSplitStrategy[1] = eGlobalNOrder;
    const double cubic[4] = {1, 1, 1, 1};
    // A cubic has four coefficients, but a recipe polynomial has room for three, so retrieval must
    // fail rather than cut it short.
    refused.fSplitValueModel[1][4].SetPolynomial(3, cubic);
    EXPECT_FALSE(CSeamInterfaceService::RetrieveCorrection(&refused, nullptr, &back));
    EXPECT_FALSE(CSeamInterfaceService::RetrieveCorrection(nullptr, nullptr, &back));
}

TEST(SeamInterfaceRecipes, BackLimitsOfSomeBacks)
{
    struct sCase {
        const char* name;
        int32_t type, back;
        bool splitUK, keyThr;
        bool result;
        // In both this column and the next, -1 means that the call must leave the value as the
        // constructor set it.
        double thr;
        int32_t limLin;
    };
    // The threshold of 32 does not depend on SplitUK, but the limit of 4096 does. A threshold key
    // wins over the back's own value, so back 51 ends with 20. Another back or another kind of
    // sensor succeeds without a change; only back model 0 fails.
    const sCase cases[] = {
        {"back 50 with SplitUK", 9, 50, true, false, true, 32, 4096},
        {"back 52 without SplitUK", 13, 52, false, false, true, 32, -1},
        {"back 51, threshold set by its key", 11, 51, true, true, true, 20, 4096},
        {"another back", 9, 7, true, false, true, -1, -1},
        {"back model unknown", 9, 0, true, false, false, -1, -1},
        {"not a two-half sensor", 12, 50, true, false, true, -1, -1},
    };
    std::vector<uint16_t> buffer(size_t(64) * 16, 1000);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, double>> keys;
        if (c.splitUK)
            keys.emplace_back("SplitUK", 1);
        if (c.keyThr)
            keys.emplace_back("DiffmeandiffTHR", 20);
        ScopedKeys scoped(keys);
        auto stitch = stitchtest::MakeStitch(buffer, 64, 16, c.type);
        // Both values are read before the call, as they are the reference for the rows that expect
        // no change.
        const double thr = stitch->fDiffMeanDiffThr;
        const int32_t limLin = stitch->fLimLin;
        EXPECT_EQ(CSeamInterfaceService::SetBackSpecificParams(c.type, c.back, stitch.get()), c.result);
        EXPECT_EQ(stitch->fDiffMeanDiffThr, c.thr < 0 ? thr : c.thr);
        EXPECT_EQ(stitch->fLimLin, c.limLin < 0 ? limLin : c.limLin);
    }
    CSplitCorrection split(buffer.data(), 64, 16, 0, {15}, 20.0, 1.0, 256, 9, false);
    // Type 9 with back 50 is accepted above for a two-half correction, so it is the split
    // correction that is refused here.
    EXPECT_FALSE(CSeamInterfaceService::SetBackSpecificParams(9, 50, &split));
}

TEST(SeamInterfaceRecipes, QuadrantStatisticsOfAPhaseZeroBuffer)
{
    // Red 100 top-left, 104 top-right, 110 bottom-left, 114 bottom-right; other channels 50.
    std::vector<uint16_t> buffer(size_t(16) * 8, 50);
    // Steps of two touch only even rows and columns, which is the red channel. Each quadrant is 8
    // by 4 pixels and so holds 8 red samples. Left minus right gives 100 - 104 = -4, and top minus
    // bottom gives 100 - 110 = -10.
    for (int32_t y = 0; y < 8; y += 2)
        for (int32_t x = 0; x < 16; x += 2)
            buffer[size_t(y) * 16 + size_t(x)] = uint16_t(100 + (x >= 8 ? 4 : 0) + (y >= 4 ? 10 : 0));
    ASSERT_TRUE(CSeamInterfaceService::LogSplitQuadrantStats(buffer.data(), 16, 8));
    EXPECT_TRUE(lgtest::LogContains("StatSplit top 8 samples LR -4 0 0 0"));
    EXPECT_TRUE(lgtest::LogContains("StatSplit left 8 samples topBot -10 0 0 0"));
    EXPECT_TRUE(lgtest::LogContains("StatSplit Red quadrants 100 104 110 114"));
    EXPECT_FALSE(CSeamInterfaceService::LogSplitQuadrantStats(nullptr, 16, 8));
}

// A sensor-sized two-half capture with a known channel step, through the interface.
TEST_F(SeamInterface, CaptureDetectionHandsOutTheRecipeUnlessTheSeamIsMarked)
{
    constexpr int32_t kW = 8282, kH = 6240, kSeam = 4141;
    const double step[4] = {4, -2, -2, 6};
    // The step depends on the channel alone, so one constant for each channel describes it and the
    // detection is expected to choose channel offsets.
    const stitchtest::StepFunction stepOf = [&](int32_t c, double, int32_t) { return step[c]; };
    {
        std::vector<uint16_t> buffer = stitchtest::SceneBuffer(kW, kH, kSeam, 1000, stepOf);
        CStitchInterface stitch;
        sStitchRecipe recipe;
        sSplitRecipe split;
        ASSERT_TRUE(stitch.ConditionallyApply(buffer.data(), kW, kH, Values(11), recipe, split));
        EXPECT_EQ(recipe.stitchStrategy, eChannelOffset);
        for (int32_t c = 0; c < 4; ++c) {
            // The recipe holds what the left half receives, doubled: the step with its sign
            // turned.
            EXPECT_NEAR(recipe.values[c], -step[c], 1.0) << c;
            // The buffer was corrected in place, so measuring it again gives what is left of the
            // step. In channel 3, a step of 6 calls for about -3 on the left and +3 on the right.
            EXPECT_LE(std::fabs(stitchtest::MeasuredStep(buffer, kW, kSeam, c, 4, kH - 4)), 1.0) << c;
        }
        // A two-half sensor leaves the split recipe untouched, still asking for a detection.
        for (uint8_t s : split.strategy)
            EXPECT_EQ(s, FORCE_RE_DETECTION);
    }
    {
        ScopedKeys keys{{"MarkStitch", 1}};
        std::vector<uint16_t> buffer = stitchtest::SceneBuffer(kW, kH, kSeam, 1000, stepOf);
        CStitchInterface stitch;
        bool detected = true;
        // With the seam marked the run succeeds but reports no detection, so the capture path
        // below has no recipe to hand out and returns false.
        EXPECT_TRUE(stitch.ConditionallyApply(buffer.data(), kW, kH, 0, Values(11), false, &detected));
        EXPECT_FALSE(detected);
        sStitchRecipe recipe;
        sSplitRecipe split;
        EXPECT_FALSE(stitch.ConditionallyApply(buffer.data(), kW, kH, Values(11), recipe, split));
    }
}

}  // namespace

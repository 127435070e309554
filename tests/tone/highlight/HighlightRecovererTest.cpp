// The recoverer's parameters and levels, its highlight compression curve, the sensors'
// truncation levels and the burn-out maps of Bayer buffers.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "HighlightSupport.h"
#include "core/image/GenImage.h"
#include "support/TestLog.h"
#include "tone/clarity/ClaritySupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using hltest::Make;
using hltest::sSetup;
using lgtest::ScopedKey;

// The relative gains are the gains divided by the smallest one, so none falls below 1, and
// fMaxgain is the largest of them: {0.5, 0.8, 0.6} gives {1, 1.6, 1.2} and 1.6. The normalised
// gains are divided by the largest, but only if no gain is below 1.
TEST(HighlightRecoverer, GainsGiveNormalisedRelativeGainsAndChannelOrder)
{
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::array<double, 3> gains;
        double maxgain;
        std::array<double, 3> norm;
        std::array<double, 3> rel;
        double meanRel;
        int minIndex, maxIndex, midIndex;
    } cases[] = {
        {"warm balance", {2, 1, 1.5}, 2, {1, 0.5, 0.75}, {2, 1, 1.5}, 1.5, 1, 0, 2},
        {"gains below 1 are not normalised", {0.5, 0.8, 0.6}, 1.6, {0.5, 0.8, 0.6}, {1, 1.6, 1.2}, 3.8 / 3, 0, 1, 2},
        {"blue strongest", {1.2, 1, 2.4}, 2.4, {0.5, 1 / 2.4, 1}, {1.2, 1, 2.4}, 4.6 / 3, 1, 2, 0},
        {"gains that are not positive and finite count as 1", {0, nan, -2}, 1, {1, 1, 1}, {1, 1, 1}, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        sSetup s;
        s.gains = c.gains;
        auto hr = Make(s);
        EXPECT_DOUBLE_EQ(hr->fMaxgain, c.maxgain) << c.name;
        for (int k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(hr->fNormGain[k], c.norm[k]) << c.name << " channel " << k;
            EXPECT_DOUBLE_EQ(hr->fRelGain[k], c.rel[k]) << c.name << " channel " << k;
            EXPECT_GE(hr->fRelGain[k], 1.0) << c.name;
        }
        EXPECT_NEAR(hr->fMeanRelGain, c.meanRel, 1e-12) << c.name;
        // Channel indices are 0 red, 1 green, 2 blue. With three equal gains the minimum, maximum
        // and middle index are all 0, so code using them can't assume three different channels.
        EXPECT_EQ(hr->fMinGainIndex, c.minIndex) << c.name;
        EXPECT_EQ(hr->fMaxGainIndex, c.maxIndex) << c.name;
        EXPECT_EQ(hr->fMidGainIndex, c.midIndex) << c.name;
        EXPECT_DOUBLE_EQ(hr->fRatioRG, c.norm[0] / c.norm[1]) << c.name;
        // The replaced gains of the last row must not leak into the curve: a single NaN there
        // would spread to the coefficients.
        EXPECT_TRUE(std::isfinite(hr->fCurveCoef[0]) && std::isfinite(hr->fCurveCoef[1]) &&
                    std::isfinite(hr->fCurveCoef[2]))
            << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("is not a positive gain, 1 used"));
}

// With boMargin 0 the margins follow the level: the expected numbers equal level / 64 for red or
// blue and level / 47 for green, rounded down, so 60000 gives 937 and 1276. Whichever of red and
// blue has the larger gain gets 0, and blue does on a tie. A positive boMargin replaces all three.
TEST(HighlightRecoverer, TruncationLevelAndBurnOutMargins)
{
    const struct {
        const char* name;
        int truncLevel;
        std::array<double, 3> gains;
        int boMargin;
        int expectedTrunc;
        std::array<int, 3> margins;
    } cases[] = {
        {"red gain above blue", 65535, {1.8, 1, 1.3}, 0, 65535, {0, 1394, 1023}},
        {"blue gain above red", 65535, {1.3, 1, 1.8}, 0, 65535, {1023, 1394, 0}},
        {"equal gains: red takes the margin", 60000, {1, 1, 1}, 0, 60000, {937, 1276, 0}},
        {"a positive margin for all three", 65535, {1.8, 1, 1.3}, 100, 65535, {100, 100, 100}},
        {"negative level", -1, {1, 1, 1}, 0, 0xfffe, {1023, 1394, 0}},
        {"level above 16 bits is clamped", 70000, {1, 1, 1}, 0, 65535, {1023, 1394, 0}},
    };
    for (const auto& c : cases) {
        sSetup s;
        s.truncLevel = c.truncLevel;
        s.gains = c.gains;
        s.boMargin = c.boMargin;
        auto hr = Make(s);
        EXPECT_EQ(hr->fTruncLevel, c.expectedTrunc) << c.name;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(hr->fBoExtraMargin[k], c.margins[k]) << c.name << " channel " << k;
            EXPECT_EQ(hr->fBoAbs[k], c.expectedTrunc - c.margins[k]) << c.name << " channel " << k;
        }
        // The common level takes off only the boMargin that was passed in. With boMargin 0 it
        // stays at the truncation level, although the channel levels in fBoAbs still lie below it
        // by their own margins.
        EXPECT_EQ(hr->fBoLevel, c.expectedTrunc - c.boMargin) << c.name;
        EXPECT_DOUBLE_EQ(hr->fBoLevelSum, 3.0 * hr->fBoLevel) << c.name;
    }
    {
        // The digit ending the key is the channel, here green. The fraction is cut off, not
        // rounded: 7.9 becomes 7.
        ScopedKey margin("BoExtraMargin1", 7.9);
        EXPECT_EQ(Make(sSetup{})->fBoExtraMargin[1], 7);
    }
}

TEST(HighlightRecoverer, UnknownTruncationLevelSetsEveryLevelAndLogs)
{
    ScopedKey log("LogHr", 1);
    sSetup s;
    // This value is a special case: no channel margin is subtracted from it, whereas an ordinary
    // level of 65535 puts green at 65535 - 1394 = 64141.
    s.truncLevel = 0x7fff;
    auto hr = Make(s);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(hr->fBoAbs[k], 0x7fff);
        EXPECT_EQ(hr->fBoColumnLevel[k], 0x7fff);
    }
    EXPECT_TRUE(lgtest::LogContains("CHighlightRecoverer: TruncLevel=32767"));
}

TEST(HighlightRecoverer, TuningKeysIterationLimitAndAmount)
{
    {
        auto hr = Make(sSetup{});
        EXPECT_EQ(hr->fErodeAcceptThr[0], 251);
        EXPECT_EQ(hr->fErodeAcceptThr[3], 245);
        EXPECT_DOUBLE_EQ(hr->fMinGreenRatio, 1 / 1.4);
        EXPECT_TRUE(hr->fUse4Connectivity);
        EXPECT_EQ(hr->fAllBoLim[0], 1);
        EXPECT_EQ(hr->fAllBoLim[1], 3);
    }
    {
        // The accept keys count down from 255: 4 gives 251, the same as the default, and 12 gives
        // 243. The smallest green ratio has no key here; it follows as the reciprocal of the
        // largest, so 2 gives 0.5.
        ScopedKey accept0("HrErodeAcceptThr0", 4), accept2("HrErodeAcceptThr2", 12), green("HrMaxGreenRatio", 2);
        ScopedKey eight("HrUse8Connectivity", 1), no2("HRNoAllow2Bo", 1);
        auto hr = Make(sSetup{});
        EXPECT_EQ(hr->fErodeAcceptThr[0], 251);
        EXPECT_EQ(hr->fErodeAcceptThr[2], 243);
        EXPECT_DOUBLE_EQ(hr->fMaxGreenRatio, 2);
        EXPECT_DOUBLE_EQ(hr->fMinGreenRatio, 0.5);
        EXPECT_FALSE(hr->fUse4Connectivity);
        EXPECT_EQ(hr->fAllBoLim[0], -1);
        EXPECT_EQ(hr->fAllBoLim[1], 0);
    }
    // The percentage is clamped to 0..100 before use, and the iteration limit is 3000 times the
    // resulting amount: 50 gives 1500, 150 still gives 3000 and -20 gives 0.
    const struct {
        int amountPercent;
        double amount;
        int maxIter;
    } amounts[] = {{100, 1, 3000}, {50, 0.5, 1500}, {150, 1, 3000}, {-20, 0, 0}};
    for (const auto& a : amounts) {
        sSetup s;
        s.amountPercent = a.amountPercent;
        auto hr = Make(s);
        EXPECT_DOUBLE_EQ(hr->fAmount, a.amount) << a.amountPercent;
        EXPECT_EQ(hr->fErodeMaxIter, a.maxIter) << a.amountPercent;
    }
    // Set only after the loop, because this key takes the place of the limit derived from the
    // amount.
    ScopedKey iter("HRErodemaxIter", 77);
    EXPECT_EQ(Make(sSetup{})->fErodeMaxIter, 77);
}

TEST(HighlightRecoverer, MarginsAndCopiesForWorkerThreads)
{
    ScopedKey margin("HRErodemargin", 6);
    sSetup s;
    s.erodeRecover = true;
    s.gains = {2, 1, 1.5};
    auto hr = Make(s);
    // The run margin of 2 and the erode margin of 6 add up to the total of 8.
    EXPECT_EQ(hr->GetRunMargin(), 2);
    EXPECT_EQ(hr->GetErodeMargin(), 6);
    EXPECT_EQ(hr->GetTotalMargin(), 8);
    EXPECT_EQ(hr->fTotalMargin, 8);

    // A copy keeps the levels, blend starts and curve, but not the erode margin or a mosaic
    // pointer. Code that needs the full margin has to ask the original.
    CHighlightRecoverer copy(*hr);
    EXPECT_EQ(copy.GetErodeMargin(), 0);
    EXPECT_EQ(copy.fTotalMargin, 0);
    EXPECT_EQ(copy.fMosaic.value, nullptr);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(copy.fBoAbs[k], hr->fBoAbs[k]);
        EXPECT_DOUBLE_EQ(copy.fCurveCoef[k], hr->fCurveCoef[k]);
        EXPECT_DOUBLE_EQ(copy.fBlendStart[k], hr->fBlendStart[k]);
    }
    EXPECT_EQ(copy.fKneeIn, hr->fKneeIn);

    // Without a Bayer run the total margin is 0, even though erodeRecover is still set and the
    // margin key is still in force.
    s.runBayer = false;
    EXPECT_EQ(Make(s)->GetTotalMargin(), 0);
}

// Keys are read when the recoverer is made: levels set up again later keep their values.
TEST(HighlightRecoverer, LevelsSetUpAgainKeepTheKeysOfConstruction)
{
    // Declared outside the block so that the recoverer outlives the key.
    std::unique_ptr<CHighlightRecoverer> hr;
    {
        ScopedKey red("RedBoBlendDiff", 1000);
        hr = Make(sSetup{});
    }
    EXPECT_DOUBLE_EQ(hr->fBlendWidth[0], 1000);
    hr->SetupLevels(2);
    EXPECT_DOUBLE_EQ(hr->fBlendWidth[0], 1000);
    // The key named red only, so green keeps its default. The division is between integers: 65535
    // / 21 is 3120, not 3120.71.
    EXPECT_DOUBLE_EQ(hr->fBlendWidth[1], 65535 / 21);
    EXPECT_DOUBLE_EQ(hr->fTotalGain, 2);
}

TEST(HighlightRecoverer, CompressionCurve)
{
    // Unit gains: curve gain 1, knee output f = 0.125 at input h = 0.125, and the slope at
    // the end B = 0.75 * min(1, 1/2) + 0.25 * 2(1 - f)/(1 - h) = 0.875.
    sSetup s;
    s.runBayer = false;
    auto hr = Make(s);
    const double* c = hr->fCurveCoef;
    // The curve is a quadratic fixed by three conditions: it passes through (1, 1) and (0.125,
    // 0.125) and has slope 0.875 at 1. Solved for these numbers, the coefficients are -1/56, 65/56
    // and -1/7.
    auto y = [c](double x) { return c[0] + c[1] * x + c[2] * x * x; };
    EXPECT_NEAR(c[0] + c[1] + c[2], 1, 1e-12);
    EXPECT_NEAR(y(1), 1, 1e-12);
    EXPECT_NEAR(y(0.125), 0.125, 1e-12);
    EXPECT_NEAR(c[1] + 2 * c[2], 0.875, 1e-12);
    EXPECT_EQ(hr->fKneeIn, 24576);
    EXPECT_EQ(hr->fKneeOut, 24576);

    // A curve gain far below the knee output would put the knee past the end: it stays just
    // below 1 and the coefficients stay finite.
    s.gainFactor = 0.01;
    auto low = Make(s);
    for (double coef : low->fCurveCoef)
        EXPECT_TRUE(std::isfinite(coef));

    // The setup is reused, so the gain factor goes back to 1 first; the identity curve y = x with
    // both knees at 0 then comes from noCurveGain alone.
    s.gainFactor = 1;
    s.noCurveGain = true;
    auto identity = Make(s);
    EXPECT_EQ(identity->fCurveCoef[0], 0);
    EXPECT_EQ(identity->fCurveCoef[1], 1);
    EXPECT_EQ(identity->fCurveCoef[2], 0);
    EXPECT_EQ(identity->fKneeIn, 0);
    EXPECT_EQ(identity->fKneeOut, 0);
    EXPECT_TRUE(identity->ComputeCurve(0.5, 1));
}

// An unlisted type still fills all three levels with 65535 and returns false. Types 1 and 18 give
// the same level but return true, so only the return value tells a known sensor from an unknown
// one.
TEST(HighlightTruncLevel, SensorTableAndKeys)
{
    const struct {
        int type;
        int level;
        bool known;
    } cases[] = {{13, 60650, true}, {4, 64100, true},  {9, 62147, true},   {17, 0xfffe, true},
                 {1, 65535, true},  {18, 65535, true}, {0, 65535, false}, {19, 65535, false}};
    for (const auto& c : cases) {
        int levels[3] = {0, 0, 0};
        EXPECT_EQ(GetTruncLevel(c.type, levels), c.known) << c.type;
        for (int level : levels)
            EXPECT_EQ(level, c.level) << c.type;
    }
    // Botrunc replaces the table's level for all channels, and the key with a channel digit wins
    // over it: green gets 61000, the others 60000 instead of 60650.
    ScopedKey all("Botrunc", 60000), green("Botrunc1", 61000);
    int levels[3];
    EXPECT_TRUE(GetTruncLevel(13, levels));
    EXPECT_EQ(levels[0], 60000);
    EXPECT_EQ(levels[1], 61000);
    EXPECT_EQ(levels[2], 60000);
}

TEST(HighlightBoMap, MarksAndSubtracts)
{
    // Row 0: red, green; row 1: green, blue. Levels red 65535, green 60000, blue 50000.
    std::vector<uint16_t> buffer = {65535, 300, 7, 65534, 60000, 49999, 59999, 50000};
    const int levels[3] = {65535, 60000, 50000};
    // A sample is marked 255 when it reaches its channel's level, equality included, and is then
    // lowered by 512 with a floor of 0. The mark has to use the value before the subtraction:
    // green 60000 is marked although it ends at 59488, while 300 ends at 0.
    auto map = GenerateBoMap(buffer.data(), CXRect(0, 0, 4, 2), 4, levels, 512, 0);
    ASSERT_NE(map, nullptr);
    const std::vector<uint8_t> marks = {255, 0, 0, 255, 255, 0, 0, 255};
    const std::vector<uint16_t> lowered = {65023, 0, 0, 65022, 59488, 49487, 59487, 49488};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(map->GetRow(i / 4)[i % 4], marks[size_t(i)]) << i;
        EXPECT_EQ(buffer[size_t(i)], lowered[size_t(i)]) << i;
    }

    std::vector<uint16_t> kept = {1000, 65535};
    // A rectangle of zero height is not a failure: the map exists but is empty, and the buffer
    // keeps its values. A null buffer, below, returns no map at all.
    auto empty = GenerateBoMap(kept.data(), CXRect(0, 5, 2, 5), 2, levels, 512, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetBufferSize(), 0u);
    EXPECT_EQ(kept, (std::vector<uint16_t>{1000, 65535}));

    EXPECT_EQ(GenerateBoMap(nullptr, CXRect(0, 0, 2, 2), 2, levels, 0, 0), nullptr);
    // Levels are clamped to 16 bits: 70000 becomes 65535, which a sample can still reach, and -5
    // becomes 0, which even a sample of 0 reaches. Wrapped to 16 bits, -5 would be 65531 and the
    // second sample would stay unmarked.
    const int wild[3] = {70000, -5, 100};
    std::vector<uint16_t> one = {65535, 0};
    auto clamped = GenerateBoMap(one.data(), CXRect(0, 0, 2, 1), 2, wild, 0, 0);
    ASSERT_NE(clamped, nullptr);
    EXPECT_EQ(clamped->GetRow(0)[0], 255);
    EXPECT_EQ(clamped->GetRow(0)[1], 255);
}

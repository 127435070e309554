/*
 * Covers how a seam correction object is set up and what it prepares before samples are corrected.
 * Construction derives the limits from the sensor type, the number and size of the black
 * deviations and the debug keys, so keys must be set before MakeCorrection(). SetSplitStrategy()
 * then copies offsets or models for one of the three splits, and GetSplitModel() hands back a view
 * into the object. The extraction calls cut strips around the seams, with seam positions counted
 * from the strip's own edge. The static helpers for gaps, means and channel statistics are tested
 * on small images of their own.
 */
#include "processing/seams/SplitCorrection.h"

#include "core/image/GenImage.h"
#include "seams/SeamTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

using seamtest::ScopedKeys;

namespace {

using tLimits = std::array<int32_t, 6>;

// The object works on the memory of buffer, so buffer must outlive it and keep its size. Every
// call here leaves the black offset at 256, and the expected limits hold for that value.
std::unique_ptr<CSplitCorrection> MakeCorrection(std::vector<uint16_t>& buffer, int32_t width, int32_t height,
                                                 int32_t type, std::vector<double> blackSd, int32_t blackOffset = 256)
{
    return std::make_unique<CSplitCorrection>(buffer.data(), width, height, 0, blackSd, 20.0, 1.0, blackOffset, type,
                                              false);
}

// Copies into a std::array because comparing two plain arrays with EXPECT_EQ would compare their
// addresses. The entries are indexed by strategy.
tLimits ValueLimits(const CSplitCorrection& s)
{
    tLimits l;
    std::copy(std::begin(s.fValueLimit), std::end(s.fValueLimit), l.begin());
    return l;
}

tLimits CorrLimits(const CSplitCorrection& s)
{
    tLimits l;
    std::copy(std::begin(s.fCorrLimit), std::end(s.fCorrLimit), l.begin());
    return l;
}

TEST(SplitCorrection, LimitsBySensorAndBlackDeviations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct sCase {
        const char* name;
        int32_t type;
        std::vector<double> sds;
        tLimits valueLimit;
        tLimits corrLimit;
        double maxMseValue;
        // NaN is a marker in the table, not an expected result. It has to be recognised with
        // std::isnan, since NaN is not equal even to itself.
        double yPreferRatio;  // NaN: 1 / ln d
        bool allowYPoly, allowYChannel;
        int32_t horiSplit;
    };
    // Deviations of 15 are raised to the lower bound 20, so d is 20 and the value residuals 160
    // and 640 are 8 d and 32 d; type 11 has d = 100 and stays at 650. The two type 12 rows differ
    // only in the number of deviations: four give correction limits of 64, two give 512, wider
    // value limits and both polynomials along the seam.
    const sCase cases[] = {
        {"type 9, four deviations", 9, {15, 15, 15, 15}, {-1, 768, 2304, 768, 768, 768}, {64, 64, 64, 30, 30, 64},
         160, nan, false, false, 0},
        {"type 12, four deviations", 12, {15, 15, 15, 15}, {-1, 768, 768, 768, 768, 768}, {64, 64, 64, 30, 30, 64},
         640, 1, false, false, 1},
        {"type 16, four deviations", 16, {15, 15, 15, 15}, {-1, 768, 2048, 2048, 2048, 2048},
         {64, 64, 64, 30, 30, 64}, 640, 1, true, false, 1},
        {"type 12, two deviations", 12, {15, 15}, {-1, 768, 65792, 65792, 65792, 65792},
         {512, 512, 512, 30, 30, 512}, 640, 1, true, true, 1},
        {"type 11 caps the value residual", 11, {100}, {-1, 768, 956, 956, 956, 956}, {512, 512, 512, 30, 30, 512},
         650, nan, true, true, 0},
        {"type 13", 13, {15, 15, 15, 15}, {-1, 768, 2304, 2304, 2304, 2304}, {64, 64, 64, 30, 30, 64}, 160, nan,
         false, false, 0},
        {"outside the table", 7, {15, 15, 15, 15}, {-1, 768, -1, -1, -1, -1}, {64, 64, 64, 30, 30, 64}, 160, -1, false,
         false, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> buffer(64 * 16);
        auto s = MakeCorrection(buffer, 64, 16, c.type, c.sds);
        // Read from the object, because the bounds on the deviation can make it differ from the
        // largest entry of c.sds.
        const double d = s->fMaxBlackSd;
        EXPECT_EQ(ValueLimits(*s), c.valueLimit);
        EXPECT_EQ(CorrLimits(*s), c.corrLimit);
        EXPECT_DOUBLE_EQ(s->fMaxMseValue, c.maxMseValue);
        EXPECT_DOUBLE_EQ(s->fYPreferRatio, std::isnan(c.yPreferRatio) ? 1 / std::log(d) : c.yPreferRatio);
        EXPECT_EQ(s->fAllowYPoly, c.allowYPoly);
        EXPECT_EQ(s->fAllowYChannel, c.allowYChannel);
        EXPECT_EQ(s->fHasHoriSplit, c.horiSplit);
        EXPECT_DOUBLE_EQ(s->fNoiseLevel, d);
        // The floor of 682 decides in all these cases, as 3 d is only 60 or 300. The product takes
        // over from d = 228, where it is 684.
        EXPECT_DOUBLE_EQ(s->fRangeLimit, std::max(3 * d, 682.0));
        EXPECT_DOUBLE_EQ(s->fMaxMseY, 32 * d);
        // A new object has strategy 0 in every split, so nothing is corrected until a strategy is
        // set.
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(s->GetSplitStrategy(i), 0);
    }
}

TEST(SplitCorrection, KeysOverrideTheDefaults)
{
    struct sCase {
        const char* name;
        std::vector<std::pair<const char*, double>> keys;
        tLimits valueLimit;
        tLimits corrLimit;
    };
    // The first limit stays -1 whatever the keys. CorrectionLimit outranks SplitAllowAll and loses
    // its fraction, 50.7 becoming 50. Since -32000 is the key's unset value, passing it brings
    // back the defaults of type 9. In the last case each key reaches its own entries only:
    // ChanOfsValLim the second, ValPolLim the third, YChanValLim the last three.
    const sCase cases[] = {
        {"SplitAllowAll", {{"SplitAllowAll", 1}}, {-1, 32000, 32000, 32000, 32000, 32000},
         {1024, 1024, 1024, 1024, 1024, 1024}},
        {"CorrectionLimit wins", {{"SplitAllowAll", 1}, {"CorrectionLimit", 50.7}},
         {-1, 32000, 32000, 32000, 32000, 32000}, {50, 50, 50, 50, 50, 50}},
        {"SplitValueLimit", {{"SplitValueLimit", 5000}}, {-1, 5000, 5000, 5000, 5000, 5000},
         {64, 64, 64, 30, 30, 64}},
        {"SplitValueLimit at its unset value", {{"SplitValueLimit", -32000}}, {-1, 768, 2304, 768, 768, 768},
         {64, 64, 64, 30, 30, 64}},
        {"per-model keys", {{"ChanOfsValLim", 100}, {"ValPolLim", 200}, {"YChanValLim", 300}},
         {-1, 100, 200, 300, 300, 300}, {64, 64, 64, 30, 30, 64}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.keys)
            gDebugManager->SetValue(name, false, value);
        std::vector<uint16_t> buffer(64 * 16);
        auto s = MakeCorrection(buffer, 64, 16, 9, {15, 15, 15, 15});
        EXPECT_EQ(ValueLimits(*s), c.valueLimit);
        EXPECT_EQ(CorrLimits(*s), c.corrLimit);
        for (const auto& [name, value] : c.keys)
            gDebugManager->RemoveKey(name, false);
    }

    ScopedKeys keys{{"MaxSdDiff", 0.75},       {"PolyIqrMinMax", 40}, {"SplitMinConsecutive", 4.9},
                    {"SplitV", 1},             {"SplitNoUse284", 1},  {"SplitVerticalResamplingFactor", 3},
                    {"SplitAllowYChannel", 1}, {"LogStitch", 1}};
    std::vector<uint16_t> buffer(64 * 16);
    auto s = MakeCorrection(buffer, 64, 16, 9, {15, 15, 15, 15});
    EXPECT_DOUBLE_EQ(s->fMaxSdDiff, 0.75);
    // One key sets both polynomial range minimums.
    EXPECT_DOUBLE_EQ(s->fPolyIqrMin, 40);
    EXPECT_DOUBLE_EQ(s->fPolyRangeMin, 40);
    EXPECT_EQ(s->fMinConsecutive, 4);
    // Type 9 by itself gives 0 here and false for fAllowYChannel; SplitV and SplitAllowYChannel
    // turn them on. SplitNoUse284 works the other way round, its 1 clearing fUse284. fAllowYPoly
    // has no key in this set and stays off.
    EXPECT_EQ(s->fHasHoriSplit, 1);
    EXPECT_FALSE(s->fUse284);
    EXPECT_EQ(s->fVertResampling, 3);
    EXPECT_TRUE(s->fAllowYChannel);
    EXPECT_FALSE(s->fAllowYPoly);
    EXPECT_DOUBLE_EQ(s->fMaxFiltSd, 30);
    // A seam column outside the buffer only causes a warning at this stage; the object is built
    // and its settings can be read.
    EXPECT_TRUE(lgtest::LogContains("CSplitCorrection warning: fXmiddle=3631 Width=64"));

    // Two deviations are accepted for type 12, but they are logged because they lead to other
    // limits than four do.
    auto old = MakeCorrection(buffer, 64, 16, 12, {15, 15});
    EXPECT_TRUE(lgtest::LogContains("Warning! BSdCount=2 for sensor 12 (old image?) in CSplitCorrection::Init()"));
}

TEST(SplitCorrection, TestPatternPaintsKnownChannelOffsets)
{
    ScopedKeys keys{{"testChanOfs", 1}, {"ForceSplitX", 4}};
    std::vector<uint16_t> buffer(8 * 3, 1);
    // The constructor itself paints over the buffer, so the key has to be set before this line and
    // the ones filled in above must all be gone.
    auto s = MakeCorrection(buffer, 8, 3, 10, {15});
    EXPECT_TRUE(s->fTestPatternPainted);
    // The seam lies between columns 3 and 4. From left to right the steps are +50 and -40 in the
    // even rows (200 to 250, 260 to 220) and +75 and -65 in the odd row (205 to 280, 295 to 230).
    // Each channel thus has its own step, and mixed-up channels would show.
    const std::vector<uint16_t> expected = {200, 260, 200, 260, 250, 220, 250, 220,  //
                                            205, 295, 205, 295, 280, 230, 280, 230,  //
                                            200, 260, 200, 260, 250, 220, 250, 220};
    EXPECT_EQ(buffer, expected);
}

TEST(SplitCorrection, StrategyAccessCopiesWhatItIsGiven)
{
    std::vector<uint16_t> buffer(64 * 16);
    auto s = MakeCorrection(buffer, 64, 16, 12, {15, 15, 15, 15});

    struct sOffsetCase {
        std::array<double, 4> offsets;
        bool result;
        std::array<double, 4> stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An offset must be finite and smaller than 512 in size. One bad entry makes the call return
    // false, but its valid neighbours are still stored, so false does not mean that nothing has
    // changed.
    const sOffsetCase offsetCases[] = {
        {{511.9, -511.9, 0, 3}, true, {511.9, -511.9, 0, 3}},
        {{512, 1, 2, -512}, false, {0, 1, 2, 0}},
        {{nan, 1, std::numeric_limits<double>::infinity(), 4}, false, {0, 1, 0, 4}},
    };
    for (const sOffsetCase& c : offsetCases) {
        // Clears what the case before has stored, so that a refused entry reads 0.
        std::fill(std::begin(s->fSplitChannelOffset[1]), std::end(s->fSplitChannelOffset[1]), 0.0);
        EXPECT_EQ(s->SetSplitStrategy(1, eChannelOffset, c.offsets.data()), c.result) << c.offsets[0];
        for (int32_t ch = 0; ch < 4; ++ch)
            EXPECT_EQ(s->fSplitChannelOffset[1][ch], c.stored[size_t(ch)]) << ch;
        const auto view = s->GetSplitModel(1);
        // The view points into the object and is no copy: it shows later changes and must not be
        // used once the object is gone.
        EXPECT_EQ(view.offsets, s->fSplitChannelOffset[1]);
        EXPECT_EQ(view.count, 4);
    }
    EXPECT_TRUE(lgtest::LogContains("CSplitCorrection::SetSplitStrategy() warning: pd[0]=512; abs val should be <512"));

    // Models are copied with their coefficients: the caller's record may go away.
    sStitchModelFit common;
    const double c1[3] = {1.5, -0.25, 0.001};
    common.SetPolynomial(2, c1);
    common.mse = 3;
    EXPECT_TRUE(s->SetSplitStrategy(0, eGlobalNOrder, &common));
    common.coef[0] = 99;
    EXPECT_EQ(s->fSplitValueModel[0][4].coef[0], 1.5);
    EXPECT_EQ(s->fSplitValueModel[0][4].mse, 3);
    auto view = s->GetSplitModel(0);
    // A strategy with one model for all channels uses slot 4 and a count of 1. The per-channel
    // strategies start at slot 0 with a count of 4, as split 2 shows below.
    EXPECT_EQ(view.models, &s->fSplitValueModel[0][4]);
    EXPECT_EQ(view.count, 1);

    sStitchModelFit perChannel[4];
    const double c0[1] = {2};
    for (auto& m : perChannel)
        m.SetPolynomial(0, c0);
    EXPECT_TRUE(s->SetSplitStrategy(2, eYChannel, perChannel));
    EXPECT_EQ(s->GetSplitModel(2).models, s->fSplitYModel[2]);
    EXPECT_EQ(s->GetSplitModel(2).count, 4);

    struct sModelCase {
        const char* name;
        int32_t strategy;
        int32_t order;
        size_t coefficients;
        bool result;
    };
    // Order 2 is the highest accepted, and order n needs n + 1 coefficients, so order 2 with a
    // single coefficient is refused.
    const sModelCase modelCases[] = {
        {"order 3", eYCorrection, 3, 4, false},
        {"no polynomial", eYCorrection, -1, 0, false},
        {"short coefficient array", eYCorrection, 2, 1, false},
        {"per-channel value models", eChanPoly, 1, 2, true},
        {"unknown strategy", 7, 1, 2, false},
    };
    for (const sModelCase& c : modelCases) {
        SCOPED_TRACE(c.name);
        sStitchModelFit models[4];
        for (auto& m : models) {
            // The fields are written one by one, without SetPolynomial(), so that the order and
            // the number of coefficients can disagree.
            m.order = c.order;
            m.coef.assign(c.coefficients, 1.0);
        }
        EXPECT_EQ(s->SetSplitStrategy(1, c.strategy, models), c.result);
        // The strategy is stored even when its models are refused. After a false result the split
        // therefore carries the new strategy number and not the one it had.
        EXPECT_EQ(s->GetSplitStrategy(1), c.strategy);
    }
    // The unknown strategy stays stored and has no model.
    EXPECT_EQ(s->GetSplitModel(1).models, nullptr);
    EXPECT_EQ(s->GetSplitModel(1).offsets, nullptr);
    // Only 0 to 2 are split indices. For a bad one GetSplitStrategy() gives -1, which cannot be
    // confused with 0, the strategy of an untouched split.
    EXPECT_FALSE(s->SetSplitStrategy(3, eChannelOffset, static_cast<const double*>(nullptr)));
    EXPECT_EQ(s->GetSplitStrategy(3), -1);
    EXPECT_TRUE(lgtest::LogContains("CSplitCorrection::GetSplitStrategy() warning: invalid split index=3"));
}

TEST(SplitCorrection, VerticalStripsAboveAndBelowTheHorizontalSeam)
{
    constexpr int32_t kW = 64, kH = 16;
    struct sCase {
        const char* name;
        double splitAlg;
        bool bottom;
        int32_t topRows;
    };
    // Halving 16 rows gives two strips of 8. Without a horizontal seam the seam row equals the
    // height, so the top strip takes all 16 rows and no bottom strip is made.
    for (const sCase& c : {sCase{"halves", 2, true, 8}, sCase{"no horizontal seam", 0, false, 16}}) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys{{"ForceSplitX", 32}, {"ForceSplitAlg", c.splitAlg}};
        std::vector<uint16_t> buffer = seamtest::PositionBuffer(kW, kH);
        auto s = MakeCorrection(buffer, kW, kH, 10, {15});
        std::vector<sStatValues> stats;
        ASSERT_TRUE(s->ExtractVerticalRawStrips(&stats));
        ASSERT_NE(s->fSplitStrip[0], nullptr);
        EXPECT_EQ(s->fSplitStrip[0]->fWidth, 32);
        EXPECT_EQ(s->fSplitStrip[0]->fHeight, c.topRows);
        // Counted from the strip's left edge: the strip starts at raw column 16, so the seam at 32
        // becomes 16. The bottom strip's fSplitY of 0 is relative in the same way.
        EXPECT_EQ(s->fSplitStrip[0]->fSplitX, 16);
        EXPECT_EQ(s->fSplitStrip[0]->fBuffer.pUS[0], seamtest::PositionSample(16, 0));
        EXPECT_EQ(s->fSplitStrip[1] != nullptr, c.bottom);
        // Entries 0 to 3 are the channels of the top strip, 4 to 7 those of the bottom one. The
        // size stays 8 without a bottom strip, whose entries then count no samples.
        ASSERT_EQ(stats.size(), 8u);
        // Red of the top strip: columns 16, 18, .. 46 of the even rows.
        double sum = 0;
        int32_t n = 0;
        // Sixteen columns by four rows make 64 samples for the halves, and 128 for the full
        // height.
        for (int32_t y = 0; y < c.topRows; y += 2)
            for (int32_t x = 16; x < 48; x += 2, ++n)
                sum += seamtest::PositionSample(x, y);
        EXPECT_EQ(stats[0].nSamples, n);
        EXPECT_DOUBLE_EQ(stats[0].mean, sum / n);
        if (c.bottom) {
            EXPECT_EQ(s->fSplitStrip[1]->fBuffer.pUS[0], seamtest::PositionSample(16, 8));
            EXPECT_EQ(s->fSplitStrip[1]->fSplitY, 0);
            EXPECT_EQ(stats[4].nSamples, 64);
        } else {
            EXPECT_EQ(stats[4].nSamples, 0);
        }
    }

    // A seam too near the edge, and no seam row at all, give no strips.
    for (const auto& k : {std::pair<double, double>{60, 2}, std::pair<double, double>{32, 5}}) {
        // With 16 columns needed on each side, a seam at 60 would run to column 75 of a buffer 64
        // wide. ForceSplitAlg 5 makes the seam row -1.
        ScopedKeys keys{{"ForceSplitX", k.first}, {"ForceSplitAlg", k.second}};
        std::vector<uint16_t> buffer(kW * kH);
        auto s = MakeCorrection(buffer, kW, kH, 10, {15});
        EXPECT_FALSE(s->ExtractVerticalRawStrips(nullptr)) << k.first;
        EXPECT_EQ(s->fSplitStrip[0], nullptr);
    }
}

TEST(SplitCorrection, HorizontalStripAcrossTheRowSeam)
{
    ScopedKeys keys{{"ForceSplitX", 32}, {"ForceSplitAlg", 2}, {"SplitCropWidth", 4}};
    std::vector<uint16_t> buffer = seamtest::PositionBuffer(64, 40);
    auto s = MakeCorrection(buffer, 64, 40, 10, {15});
    // Halving 40 rows puts the seam at row 20, and 16 rows on each side give rows 4 to 35.
    // SplitCropWidth takes four columns off the left, so the strip is 60 wide and begins at raw
    // (4, 4).
    ASSERT_TRUE(s->ExtractHorizontalRawStrips());
    EXPECT_EQ(s->fHoriStrip->fWidth, 60);
    EXPECT_EQ(s->fHoriStrip->fHeight, 32);
    EXPECT_EQ(s->fHoriStrip->fSplitY, 16);
    EXPECT_EQ(s->fHoriStrip->fBuffer.pUS[0], seamtest::PositionSample(4, 4));

    s->FillTestPattern();
    const uint16_t* strip = s->fHoriStrip->fBuffer.pUS;
    EXPECT_EQ(strip[0], 160);
    EXPECT_EQ(strip[1], 240);
    EXPECT_EQ(strip[60], 490);
    EXPECT_EQ(strip[61], 290);
    // Row 16 of the strip is the first one below the seam. Channel 0 goes from 160 to 153, a step
    // of -7, and channel 3 from 290 to 313, a step of +23.
    EXPECT_EQ(strip[60 * 16], 153);
    EXPECT_EQ(strip[60 * 17 + 1], 313);
    // The pattern goes into the strip, not into the raw buffer.
    EXPECT_EQ(buffer, seamtest::PositionBuffer(64, 40));

    std::vector<uint16_t> small(64 * 16);
    // Half of 16 rows leaves only 8 above the seam, where the strip needs 16.
    auto refused = MakeCorrection(small, 64, 16, 10, {15});
    EXPECT_FALSE(refused->ExtractHorizontalRawStrips());
    EXPECT_EQ(refused->fHoriStrip, nullptr);
}

TEST(SplitCorrection, FillShortRejectGaps)
{
    // Rows of four channel values; 0 is rejected.
    struct sCase {
        const char* name;
        std::vector<int> rejectedRows;
        int32_t rows;
        int32_t filled;
        std::vector<int> filledRows;
    };
    // A gap is filled if it is shorter than the 3 passed as first argument and has kept rows on
    // both sides; gaps touching the top or bottom edge stay. The result counts values and not
    // rows, so two rows of four channels give 8.
    const sCase cases[] = {
        {"two-row gap below row 3", {4, 5}, 10, 8, {4, 5}},
        {"three-row gap", {4, 5, 6}, 10, 0, {}},
        {"one-row gap", {7}, 10, 4, {7}},
        {"open at the bottom", {8, 9}, 10, 0, {}},
        {"at the top, ended within minRun", {0, 1}, 10, 0, {}},
        {"no rows", {}, 0, 0, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is made with at least one row. The empty case is produced by setting fHeight
        // to 0 afterwards, and the height is put back before the image is destroyed.
        CGenImage image(4, std::max(c.rows, 1), 1, 1, CGenImage::kZeroed, nullptr);
        if (c.rows == 0)
            image.fHeight = 0;
        for (int32_t y = 0; y < c.rows; ++y) {
            const bool rejected = std::find(c.rejectedRows.begin(), c.rejectedRows.end(), y) != c.rejectedRows.end();
            uint16_t* row = reinterpret_cast<uint16_t*>(image.GetRow(y));
            for (int32_t ch = 0; ch < 4; ++ch)
                row[ch] = rejected ? 0 : uint16_t(100 + y);
        }
        EXPECT_EQ(CSplitCorrection::FillShortRejectGaps(3, image), c.filled);
        for (int32_t y = 0; y < c.rows; ++y) {
            const uint16_t* row = reinterpret_cast<const uint16_t*>(image.GetRow(y));
            const bool filled = std::find(c.filledRows.begin(), c.filledRows.end(), y) != c.filledRows.end();
            const bool rejected = std::find(c.rejectedRows.begin(), c.rejectedRows.end(), y) != c.rejectedRows.end();
            // Filled samples read 9, not something between the neighbouring rows, such as 103 and
            // 106 around rows 4 and 5. Rejected rows that were not filled keep their 0.
            const uint16_t expected = filled ? 9 : rejected ? 0 : uint16_t(100 + y);
            for (int32_t ch = 0; ch < 4; ++ch)
                EXPECT_EQ(row[ch], expected) << y;
        }
        if (c.rows == 0)
            image.fHeight = 1;
    }
}

TEST(SplitCorrection, ImageHelpers)
{
    // The three-row mean of signed samples.
    std::vector<int16_t> samples = {-3, 10, 0, 20, 6, 31, 100, 0};
    CGenImage plane(2, 4, 1, 2, CGenImage::kWrap, samples.data());
    auto mean = CSplitCorrection::VerticalMean3(plane);
    ASSERT_NE(mean, nullptr);
    // The first and last rows lack a neighbour and come out as 0. Elsewhere the fraction is
    // dropped: 61 / 3 gives 20 and 106 / 3 gives 35. Read as unsigned, -3 would be 65533 and the
    // mean at index 2 would be 21846 instead of 1.
    EXPECT_EQ(mean->fBuffer.pUS[0], 0);
    EXPECT_EQ(mean->fBuffer.pUS[2], 1);         // (-3 + 0 + 6) / 3
    EXPECT_EQ(mean->fBuffer.pUS[3], 20);        // (10 + 20 + 31) / 3
    EXPECT_EQ(mean->fBuffer.pUS[4], 35);        // (0 + 6 + 100) / 3
    EXPECT_EQ(mean->fBuffer.pUS[7], 0);
    CGenImage twoChannels(2, 4, 2, 1, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(CSplitCorrection::VerticalMean3(twoChannels), nullptr);

    // Channel statistics of an interleaved image, skipping 65535.
    std::vector<uint16_t> pixels = {10, 1, 20, 65535, 30, 3, 40, 4};  // 2 x 2, two channels
    CGenImage image(2, 2, 2, 1, CGenImage::kWrap, pixels.data());
    std::vector<sStatValues> stats;
    std::vector<double> medians;
    // Four zero bounds mean the whole image, not the pixel (0, 0), as the four samples counted
    // show. The value 65535 is skipped for its own channel only, so channel 1 keeps three samples
    // and has the mean (1 + 3 + 4) / 3.
    ASSERT_TRUE(CSplitCorrection::ComputeRegionChannelStats(image, stats, 0, 0, 0, 0, 0.5, &medians, 65535));
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].nSamples, 4);
    EXPECT_DOUBLE_EQ(stats[0].mean, 25);
    EXPECT_EQ(stats[1].nSamples, 3);
    EXPECT_DOUBLE_EQ(stats[1].mean, 8.0 / 3);
    // 0.5 * 4 = 2 picks the second smallest of 10, 20, 30 and 40; the two middle values are not
    // averaged.
    EXPECT_EQ(medians[0], 20);
    EXPECT_EQ(medians[1], 1);  // target 1 of 3 samples
    // Bounds are inclusive, so 1 to 1 in both directions selects the last pixel alone.
    ASSERT_TRUE(CSplitCorrection::ComputeRegionChannelStats(image, stats, 1, 1, 1, 1, 0, nullptr, 65535));
    EXPECT_DOUBLE_EQ(stats[0].mean, 40);
    // Each set of bounds breaks one rule: a start below 0, or an end past the last index, 1.
    for (const std::array<int32_t, 4>& r : {std::array<int32_t, 4>{-1, 1, 0, 1}, {0, 3, 0, 1}, {1, 2, 0, 1},
                                            {0, 1, 1, 2}, {0, 1, -1, 1}}) {
        // The one element put in beforehand shows that a refused call leaves the output as it was.
        std::vector<sStatValues> untouched(1);
        EXPECT_FALSE(CSplitCorrection::ComputeRegionChannelStats(image, untouched, r[0], r[1], r[2], r[3], 0, nullptr,
                                                                 65535))
            << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
        EXPECT_EQ(untouched.size(), 1u);
    }
}

TEST(SplitCorrection, HoriYModelsTakeRawRows)
{
    ScopedKeys keys{{"SplitVerticalResamplingFactor", 2}};
    std::vector<uint16_t> buffer(64 * 16);
    auto s = MakeCorrection(buffer, 64, 16, 12, {15, 15, 15, 15});
    const double c[3] = {5, 8, 32};
    s->fSplitYModel[2][0].SetPolynomial(2, c);
    s->fSplitYModel[2][4].SetPolynomial(0, c);
    s->fSplitYModel[1][0].SetPolynomial(2, c);
    // With a factor of 2, the coefficient of power k is divided by 4 to the power k: 8 / 4 and 32
    // / 16 both give 2. The new curve at row 4 equals the old one at 1: 5 + 2 * 4 + 2 * 16 = 45
    // and 5 + 8 + 32 = 45.
    s->ScaleHoriYModels();
    EXPECT_EQ(s->fSplitYModel[2][0].coef, (std::vector<double>{5, 2, 2}));
    EXPECT_EQ(s->fSplitYModel[2][4].coef, (std::vector<double>{5}));
    // Only the models of split 2 are rescaled; a vertical split keeps its coefficients.
    EXPECT_EQ(s->fSplitYModel[1][0].coef, (std::vector<double>{5, 8, 32}));
}

TEST(SplitCorrection, NoStrategyChangesNothing)
{
    std::vector<uint16_t> buffer = seamtest::PositionBuffer(64, 16);
    auto s = MakeCorrection(buffer, 64, 16, 12, {15, 15, 15, 15});
    // True means that no split was refused, not that something was written. Type 12 puts the seam
    // column at 4522, far outside these 64 columns, and that does no harm while every strategy is
    // 0.
    EXPECT_TRUE(s->CorrectImage());
    EXPECT_EQ(buffer, seamtest::PositionBuffer(64, 16));
}

}  // namespace

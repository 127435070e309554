// The stitch correction's set-up and its data collection: limits per sensor type and their
// keys, the blooming variants, the back limits, the trimmed seam samples and the row tests.
#include "processing/seams/StitchCorrection.h"

#include "seams/SeamTestSupport.h"
#include "seams/StitchTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using seamtest::ScopedKeys;
using namespace stitchtest;

namespace {

/// A row 0 that blooms: in both column parities seven of every ten samples at 65535, the
/// others at 1000.
void PaintBloomingTopRow(std::vector<uint16_t>& buffer, int32_t width)
{
    // Halving x gives both parities the same pattern: columns 0 to 13 of every 20 are saturated.
    // At a width of 64 that is 23 of the 32 samples in each parity.
    for (int32_t x = 0; x < width; ++x)
        buffer[size_t(x)] = (x / 2) % 10 < 7 ? 65535 : 1000;
}

// Each case makes a stitch and compares the limits it starts with, before any detection. The table
// shows how the black SD moves them: 45 gives difference limits of 90, while 15 stays at 64 and 90
// stops at 128.
TEST(StitchSetup, LimitsPerSensorTypeAndKeys)
{
    struct sCase {
        const char* name;
        int32_t type;
        std::vector<double> blackSd;
        std::vector<std::pair<const char*, double>> keys;
        // Headroom above black, not absolute levels; the value limits checked below are these plus
        // the black level of 256.
        int32_t limChan, limLin, limY;
        // Entry 0 belongs to model 1, so the check below reads it with m - 1.
        int32_t diffLimit[3];
        double seamTolerance;
        // A black SD of 400 raises this from 24 to 400 / 8 = 50, whereas an eighth of 45 is below
        // 24 and changes nothing.
        double diffMeanDiffThr;
    };
    const sCase cases[] = {
        {"type 9", 9, {15}, {}, 256, 2048, 512, {64, 64, 64}, 60, 24},
        {"type 8", 8, {15}, {}, 256, 2048, 512, {64, 64, 64}, 60, 24},
        {"type 11 takes the catalogue rows", 11, {15}, {}, 805, 2048, 805, {64, 64, 64}, 60, 24},
        {"type 13", 13, {15}, {}, 805, 2048, 805, {64, 64, 64}, 60, 24},
        {"noisy black raises the difference limits", 9, {45}, {}, 256, 2048, 512, {90, 90, 90}, 100, 24},
        {"very noisy black stops at 128", 9, {90}, {}, 256, 2048, 512, {128, 128, 128}, 100, 24},
        {"quiet black keeps the tolerance at 60", 9, {3}, {}, 256, 2048, 512, {64, 64, 64}, 60, 24},
        {"an eighth of a large black SD", 9, {400}, {}, 256, 2048, 512, {128, 128, 128}, 100, 50},
        {"no eighth from 2248 on", 9, {3000}, {}, 256, 2048, 512, {128, 128, 128}, 100, 24},
        {"keys of the headroom",
         9,
         {15},
         {{"StitchLimChan", 300.7}, {"StitchLimLin", 1000}, {"StitchLimY", 700}},
         300,
         1000,
         700,
         {64, 64, 64},
         60,
         24},
        {"keys of the difference limits",
         11,
         {15},
         {{"StitchCorrLimchan", 10.9}, {"StitchCorrLimLin", 20}, {"StitchCorrLimY", 30}, {"DiffmeandiffTHR", 7.5}},
         805,
         2048,
         805,
         {10, 20, 30},
         60,
         7.5},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys must be in force before the stitch is made, since its limits are compared
        // straight afterwards. Integer limits drop the fraction, so 300.7 gives 300, while
        // DiffmeandiffTHR keeps its 7.5.
        ScopedKeys keys(c.keys);
        std::vector<uint16_t> buffer(64 * 100, 500);
        auto stitch = MakeStitch(buffer, 64, 100, c.type, c.blackSd, 256);
        EXPECT_EQ(stitch->fLimChan, c.limChan);
        EXPECT_EQ(stitch->fLimLin, c.limLin);
        EXPECT_EQ(stitch->fLimY, c.limY);
        EXPECT_EQ(stitch->fValueLimit[0], 0);
        EXPECT_EQ(stitch->fValueLimit[1], 256 + c.limChan);
        EXPECT_EQ(stitch->fValueLimit[2], 256 + c.limLin);
        EXPECT_EQ(stitch->fValueLimit[3], 256 + c.limY);
        // The blend limit shares the headroom of the value model: 256 + 2048 = 2304 by default.
        EXPECT_EQ(stitch->fValueBlendLimit, 256 + c.limLin);
        EXPECT_EQ(stitch->fValueBlendLimitSq, double(256 + c.limLin) * (256 + c.limLin));
        for (int32_t m = 1; m <= 3; ++m)
            EXPECT_EQ(stitch->fDiffLimit[m], c.diffLimit[m - 1]) << "model " << m;
        EXPECT_EQ(stitch->fSeamTolerance, c.seamTolerance);
        EXPECT_EQ(stitch->fDiffMeanDiffThr, c.diffMeanDiffThr);
        EXPECT_FALSE(stitch->fToplineBlooming);
        EXPECT_EQ(stitch->fSdRatioMax, 1.5);
        EXPECT_DOUBLE_EQ(stitch->fSdRatioMin, 1 / 1.5);
        EXPECT_EQ(stitch->fRowCount, 100);
        EXPECT_EQ(stitch->fWindowRows, 64);
        EXPECT_EQ(stitch->fHalfWindowRows, 32);
        EXPECT_EQ(stitch->fStitchStrategy, eNoCorrection);
        // Order -1 stands for a model that has not been fitted.
        EXPECT_EQ(stitch->fYModel.order, -1);
        EXPECT_EQ(stitch->fValueModel.mse, 65535);
        EXPECT_EQ(stitch->fPolyProbeValue, std::max(32.0, double(stitch->fMaxBlackSd)));
        EXPECT_EQ(stitch->fValueMax, 65535);
        // The windows and the halves around the seam column.
        const int32_t x = stitch->fXmiddle;
        // Each window spans 16 columns, which is 8 samples of each of the two colours in a row.
        // The right window begins on the seam column itself.
        EXPECT_EQ(stitch->fXLeftStart, x - 16);
        EXPECT_EQ(stitch->fXLeftEnd, x - 1);
        EXPECT_EQ(stitch->fXRightStart, x);
        EXPECT_EQ(stitch->fXRightEnd, x + 15);
        // The halves are limited to the image, the windows are not: type 11 has its seam at 4141,
        // so in this 64-column buffer the left half ends at column 63.
        EXPECT_EQ(stitch->fCorrLeftEnd, std::min(x, 64) - 1);
        EXPECT_EQ(stitch->fCorrRightStart, std::max(x, 0));
    }
}

// Rows are used in pairs, so an odd height loses its last row: 6241 gives 6240 and 101 gives 100.
TEST(StitchSetup, RowRangeOfTheCatalogue)
{
    // The shorter stitches below use only the first rows of this buffer, so one allocation serves
    // all three.
    std::vector<uint16_t> buffer(64 * 6241, 500);
    auto type11 = MakeStitch(buffer, 64, 6241, 11);
    EXPECT_EQ(type11->fRowCount, 6240);
    EXPECT_EQ(type11->fYactiveBayerStart, 4);
    // The end is exclusive and lies before the last row for type 11; an image shorter than that
    // ends at its own height, as the 40-row one does.
    EXPECT_EQ(type11->fRowEnd, 6160);
    auto type9 = MakeStitch(buffer, 64, 101, 9);
    EXPECT_EQ(type9->fRowCount, 100);
    EXPECT_EQ(type9->fRowEnd, 100);
    auto short11 = MakeStitch(buffer, 64, 40, 11);
    EXPECT_EQ(short11->fRowEnd, 40);
    // The window shrinks to the image when fewer than 64 rows exist, and its half follows: 40 / 2
    // = 20.
    EXPECT_EQ(short11->fWindowRows, 40);
    EXPECT_EQ(short11->fHalfWindowRows, 20);
}

TEST(StitchSetup, BloomingTopRowWidensTheLimits)
{
    ScopedKeys keys{{"LogStitch", 1}};
    std::vector<uint16_t> buffer(64 * 100, 500);
    // The row has to be painted before the stitch is made, because blooming is already decided by
    // then.
    PaintBloomingTopRow(buffer, 64);
    auto stitch = MakeStitch(buffer, 64, 100, 9, {10}, 256);
    ASSERT_TRUE(stitch->fToplineBlooming);
    EXPECT_EQ(stitch->fSdRatioMax, 2.0);
    EXPECT_EQ(stitch->fSdRatioMin, 0.5);
    EXPECT_EQ(stitch->fDiffLimit[1], 64);
    // Of the three models only the value model gets a wider difference limit.
    EXPECT_EQ(stitch->fDiffLimit[2], 256);
    EXPECT_EQ(stitch->fDiffLimit[3], 64);
    EXPECT_EQ(stitch->fValueLimit[2], 256 + 16384);
    // The blend keeps the limit of the plain value model.
    EXPECT_EQ(stitch->fValueBlendLimit, 256 + 2048);
    // A quiet black alone would leave this at 60, so the 100 comes from the blooming.
    EXPECT_EQ(stitch->fSeamTolerance, 100);
    EXPECT_TRUE(lgtest::LogContains("Warning! ToplineBlooming -> Stitch fValueLimit[eGlobalNOrder]=16640"))
        << lgtest::LogText();
}

TEST(StitchSetup, BackLimitsGiveWayToTheKeysOfTheSameName)
{
    std::vector<uint16_t> buffer(64 * 100, 500);
    {
        auto stitch = MakeStitch(buffer, 64, 100, 9, {15}, 256);
        // The order is channel, value and row model. Both the headroom and the absolute limits
        // must follow, so 200 also moves the blend limit to 456.
        ASSERT_TRUE(stitch->SetBackLimits({100, 200, 300}));
        EXPECT_EQ(stitch->fLimChan, 100);
        EXPECT_EQ(stitch->fLimLin, 200);
        EXPECT_EQ(stitch->fLimY, 300);
        EXPECT_EQ(stitch->fValueLimit[1], 356);
        EXPECT_EQ(stitch->fValueLimit[2], 456);
        EXPECT_EQ(stitch->fValueLimit[3], 556);
        EXPECT_EQ(stitch->fValueBlendLimit, 456);
    }
    // Declared after the inner block, so the first stitch is tested without these keys.
    ScopedKeys keys{{"StitchLimLin", 999}, {"StitchLimY", 12.5}};
    auto stitch = MakeStitch(buffer, 64, 100, 9, {15}, 256);
    ASSERT_TRUE(stitch->SetBackLimits({100, 200, 300}));
    // No key is set for this limit, so the back limit of 100 stands while the other two give way.
    EXPECT_EQ(stitch->fLimChan, 100);
    EXPECT_EQ(stitch->fLimLin, 999);
    // The key's 12.5 is cut to 12, as for the other integer limits.
    EXPECT_EQ(stitch->fLimY, 12);
    EXPECT_EQ(stitch->fValueLimit[2], 256 + 999);
    EXPECT_EQ(stitch->fValueLimit[3], 256 + 12);
}

/// A small buffer of sensor type 10 (no catalogue seam) with the seam forced to column 32.
struct sSmall {
    static constexpr int32_t kWidth = 64;
    static constexpr int32_t kSeam = 32;
    // Argument n is the number of samples per colour on each side of the seam: 8 gives windows of
    // 16 columns, 1 gives two single pixels a side.
    explicit sSmall(int32_t height, uint16_t level = 500, int32_t n = 8)
        : keys{{"ForceSplitX", kSeam}, {"SplitNSamplesColorSide", n}}, buffer(size_t(kWidth) * size_t(height), level),
          height(height)
    {
    }
    // There is no range check; y must be below height.
    uint16_t* Row(int32_t y) { return buffer.data() + size_t(y) * kWidth; }
    // Paint the rows before calling this where the top row matters, and keep this object alive as
    // long as the stitch, which works on its buffer.
    std::unique_ptr<CStitchCorrection> Make(int32_t black = kBlack)
    {
        return MakeStitch(buffer, kWidth, height, 10, kBlackSd, black);
    }
    // Declared first and so constructed first; the keys stay set for the lifetime of the object,
    // covering every stitch made from it.
    ScopedKeys keys;
    std::vector<uint16_t> buffer;
    int32_t height;
};

TEST(StitchCollect, TrimmedSamplesLeaveOutTheSmallestAndLargest)
{
    sSmall small(40, 500);
    // Row 10, colour 0 of the left window (columns 16, 18, ..., 30): 100, 6 x 200, 1000.
    const uint16_t left[8] = {100, 200, 200, 1000, 200, 200, 200, 200};
    for (int32_t i = 0; i < 8; ++i)
        small.Row(10)[16 + 2 * i] = left[i];
    // Colour 1 of the right window (33, 35, ..., 47): 400, 410, ..., 470.
    for (int32_t i = 0; i < 8; ++i)
        small.Row(10)[33 + 2 * i] = uint16_t(400 + 10 * i);
    auto stitch = small.Make();
    // One entry per image row, indexed by y.
    std::vector<sStitchRowData> rows(40);
    stitch->CollectData(rows.data(), 2);
    // Dropping the 100 and the 1000 leaves six samples of 200, hence the mean of 200 and a
    // deviation of 0.
    EXPECT_DOUBLE_EQ(rows[10].meanLeft[0], 200);
    EXPECT_DOUBLE_EQ(rows[10].sdLeft[0], 0);
    EXPECT_DOUBLE_EQ(rows[10].meanLeft[1], 500);
    // Right colour 1: 410..460 kept, mean 435, SD sqrt(17.5 * 10^2 / 6 * ...).
    EXPECT_DOUBLE_EQ(rows[10].meanLeft[1] - rows[10].diff[1], 435);
    // The squared deviations 625, 225 and 25 occur twice each and sum to 1750; dividing by all six
    // samples, not five, gives 291.67.
    EXPECT_NEAR(rows[10].sdRight[1], std::sqrt(291.6666666666667), 1e-9);
    EXPECT_DOUBLE_EQ(rows[10].sdRight[0], 0);
    // The centre window (24 .. 39) of colour 0 takes 24, 26, 28, 30 of the left window.
    EXPECT_DOUBLE_EQ(rows[10].meanCentre[0], 350);
}

// Removing the smallest and the largest of two samples leaves none: the means fall back to 0, and
// a deviation of -1 marks that there was nothing to measure.
TEST(StitchCollect, TwoSamplesLeaveNothingAfterTrimming)
{
    sSmall small(40, 500, 2);
    auto stitch = small.Make();
    std::vector<sStitchRowData> rows(40);
    stitch->CollectData(rows.data(), 1);
    for (int32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(rows[5].meanLeft[k], 0);
        EXPECT_EQ(rows[5].diff[k], 0);
        EXPECT_EQ(rows[5].sdLeft[k], -1);
        EXPECT_EQ(rows[5].sdCentre[k], -1);
        EXPECT_EQ(rows[5].sdRight[k], -1);
    }
}

TEST(StitchCollect, SinglePixelsWithOneSamplePerSide)
{
    sSmall small(40, 500, 1);
    for (int32_t y = 0; y < 40; ++y) {
        // Columns 30 and 32 are the nearest pixels of colour 0 on either side, 31 and 33 those of
        // colour 1.
        small.Row(y)[30] = 510;
        small.Row(y)[31] = 620;
        small.Row(y)[32] = 500;
        small.Row(y)[33] = 600;
    }
    small.Row(7)[33] = 500;  // a difference of 120 in colour 1 rejects the row
    auto stitch = small.Make();
    std::vector<sStitchRowData> rows(40);
    EXPECT_TRUE(stitch->CollectSinglePixels(rows.data()));
    EXPECT_EQ(rows[3].meanLeft[0], 510);
    EXPECT_EQ(rows[3].diff[0], 10);
    // The centre is the mean of the two pixels: (510 + 500) / 2 = 505.
    EXPECT_EQ(rows[3].meanCentre[0], 505);
    EXPECT_EQ(rows[3].meanLeft[1], 620);
    EXPECT_EQ(rows[3].diff[1], 20);
    EXPECT_EQ(rows[3].sdLeft[1], 0);
    EXPECT_EQ(rows[3].accept[0], 1);
    // Colour 0 differs by only 10 in this row, yet it is rejected along with colour 1: both
    // colours must pass.
    EXPECT_EQ(rows[7].accept[0], 0);
    EXPECT_EQ(rows[7].accept[1], 0);

    // Detection with one sample a side collects model 1 alone.
    auto detect = small.Make();
    detect->Detect();
    ASSERT_NE(detect->RowData(1), nullptr);
    EXPECT_EQ(detect->RowData(1)[3].meanLeft[0], 510);
    for (int32_t m : {2, 3})
        for (int32_t y = 0; y < 40; ++y)
            ASSERT_EQ(detect->RowData(m)[y].accept[0] + detect->RowData(m)[y].accept[1], 0) << m << " " << y;
}

TEST(StitchCollect, DeviationLimitGrowsWithTheLevel)
{
    // At a level of 3000 the deviation limit is 300: a spread of 250 passes, 350 fails.
    struct sCase {
        int32_t spread;
        uint8_t accepted;
    };
    for (const sCase c : {sCase{250, 1}, sCase{350, 0}}) {
        SCOPED_TRACE(c.spread);
        sSmall small(40, 3000);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < sSmall::kWidth; ++x)
                small.Row(y)[x] = uint16_t((x / 2) % 2 == 0 ? 3000 - c.spread : 3000 + c.spread);
        auto stitch = small.Make(1000);
        std::vector<sStitchRowData> rows(40);
        stitch->CollectData(rows.data(), 2);
        EXPECT_DOUBLE_EQ(rows[10].meanLeft[0], 3000);
        EXPECT_DOUBLE_EQ(rows[10].sdLeft[0], c.spread);
        EXPECT_EQ(rows[10].accept[0], c.accepted);
        EXPECT_EQ(rows[10].accept[1], c.accepted);
    }
}

TEST(StitchCollect, RampClearsTheRowsAroundIt)
{
    // Set in addition to the keys of sSmall; both sets are in force for the whole test.
    ScopedKeys log{{"LogStitch", 3}};
    sSmall small(64, 1000);
    // Rows 30 to 32 fall by 2 per column across the windows, in both colours.
    for (int32_t y = 30; y <= 32; ++y)
        for (int32_t x = 0; x < sSmall::kWidth; ++x)
            small.Row(y)[x] = uint16_t(1100 - 2 * x);
    auto stitch = small.Make(900);
    std::vector<sStitchRowData> rows(64);
    // Must exist before CollectData so that the table it logs is caught.
    CStitchLogTail tail;
    stitch->CollectData(rows.data(), 1);
    // Rows 31 and 32 are ramps (row 30 has no falling row before it); each clears 15 rows
    // either side.
    for (int32_t y = 0; y < 64; ++y) {
        // 31 - 15 = 16 and 32 + 15 = 47 bound the cleared rows.
        const uint8_t expected = y >= 16 && y <= 47 ? 0 : 1;
        EXPECT_EQ(rows[size_t(y)].accept[0], expected) << "row " << y;
        EXPECT_EQ(rows[size_t(y)].accept[1], expected) << "row " << y;
    }
    // The table: a header and one line per channel; the ramp column counts every cleared
    // flag (rows 16..47 and the two ramp rows themselves once more).
    const std::string text = tail.Text();
    const size_t header = text.find("CollectData:   Accept   Reject   RejVal  RejDiff   RejVar   RejSal RjMidExt    Total\n");
    ASSERT_NE(header, std::string::npos) << text;
    std::istringstream lines(text.substr(header));
    std::string line;
    // Skips the header, so the loop starts at the Red line.
    std::getline(lines, line);
    int32_t ramps = 0, accepted = 0;
    for (const char* name : {"Red", "Green1", "Green2", "Blue"}) {
        ASSERT_TRUE(std::getline(lines, line));
        char label[32];
        int32_t values[8];
        // The label stops at the colon and at 31 characters, leaving room for the terminator; nine
        // conversions are the label and the eight columns.
        ASSERT_EQ(std::sscanf(line.c_str(), "%31[^:]: %d %d %d %d %d %d %d %d", label, &values[0], &values[1],
                              &values[2], &values[3], &values[4], &values[5], &values[6], &values[7]),
                  9)
            << line;
        // Names are right-aligned to 11 characters, so Red follows eight spaces.
        EXPECT_EQ(std::string(label), std::string(11 - std::strlen(name), ' ') + name);
        ramps += values[5];
        accepted += values[0];
        EXPECT_EQ(values[7], values[0] + values[1]);
    }
    EXPECT_EQ(ramps, 2 * 32 + 2);
    // The 32 rows outside 16 to 47 keep both of their colours.
    EXPECT_EQ(accepted, 2 * 32);
}

TEST(StitchCollect, DifferenceLimitOfEachModel)
{
    // Left 1000 and right 1080: beyond model 1's limit of 64; within model 2's 256 when the
    // top row blooms.
    for (const bool blooming : {false, true}) {
        SCOPED_TRACE(blooming);
        sSmall small(40, 1000);
        // Row 0 is left out so that the blooming pattern alone decides its content.
        for (int32_t y = 1; y < 40; ++y)
            for (int32_t x = sSmall::kSeam; x < sSmall::kWidth; ++x)
                small.Row(y)[x] = 1080;
        if (blooming)
            PaintBloomingTopRow(small.buffer, sSmall::kWidth);
        auto stitch = small.Make(900);
        ASSERT_EQ(stitch->fToplineBlooming, blooming);
        std::vector<sStitchRowData> one(40), two(40);
        stitch->CollectData(one.data(), 1);
        stitch->CollectData(two.data(), 2);
        // Model 1 keeps its limit of 64 when the top row blooms, so the difference of 80 fails
        // both times.
        EXPECT_EQ(one[10].accept[0], 0);
        EXPECT_EQ(two[10].accept[0], blooming ? 1 : 0);
    }
}

TEST(StitchCollect, RowsBelowTheBayerAreaOfTypes11And13)
{
    // The seam moved next to the left edge keeps the buffer narrow.
    for (const int32_t type : {11, 13}) {
        SCOPED_TRACE(type);
        // The offset is added to the catalogue seam, 4141 or 3705, and brings it to column 32.
        const int32_t seamOffset = type == 11 ? 32 - 4141 : 32 - 3705;
        ScopedKeys keys{{"SplitXofs", seamOffset}};
        const int32_t height = type == 11 ? 6240 : 5586;
        std::vector<uint16_t> buffer(size_t(64) * size_t(height), 500);
        auto stitch = MakeStitch(buffer, 64, height, type);
        ASSERT_EQ(stitch->fXmiddle, 32);
        const int32_t rowEnd = stitch->fRowEnd, rowCount = stitch->fRowCount;
        // Makes sure there are rows between the Bayer area and the last four; otherwise the unused
        // rows would go untested.
        ASSERT_LT(rowEnd, rowCount - 4);
        // The static_cast is needed: with size_t(height) the line would declare functions instead
        // of vectors.
        std::vector<sStitchRowData> two(static_cast<size_t>(height)), one(static_cast<size_t>(height));
        EXPECT_TRUE(stitch->CollectData(two.data(), 2));
        stitch->CollectData(one.data(), 1);
        for (int32_t y = 0; y < rowCount; ++y) {
            // Model 2: rows above the Bayer area and the last four are sampled as one set;
            // the rows between hold no values and are not used.
            const bool single = y < 4 || y >= rowCount - 4;
            const bool bayer = y >= 4 && y < rowEnd;
            ASSERT_EQ(two[size_t(y)].accept[0], single || bayer ? 1 : 0) << "row " << y;
            // Model 1 takes the Bayer area alone. For type 11, rows 6160 to 6235 are used by
            // neither model, and rows 6236 to 6239 by model 2 only.
            ASSERT_EQ(one[size_t(y)].accept[0], bayer ? 1 : 0) << "row " << y;
            if (single) {
                ASSERT_EQ(two[size_t(y)].meanLeft[0], 500) << "row " << y;
            }
        }
    }
}

}  // namespace

// The stitch detection against known truth: type-11-sized buffers with a step of known form
// across the seam, detected, corrected and measured again; and the inputs detection must
// refuse without touching the buffer.
#include "processing/seams/StitchCorrection.h"

#include "seams/SeamTestSupport.h"
#include "seams/StitchTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using seamtest::ScopedKeys;
using namespace stitchtest;

namespace {

constexpr int32_t kType = 11;
constexpr int32_t kWidth = 8282;
constexpr int32_t kHeight = 6240;
constexpr int32_t kSeam = 4141;

TEST(StitchDetect, KnownStepsAreFoundAndCorrected)
{
    struct sCase {
        const char* name;
        StepFunction step;
        int32_t model;  // 0: any model
    };
    const double channelStep[4] = {4, -2, -2, 6};
    const sCase cases[] = {
        {"channel step 4 -2 -2 6", [&](int32_t c, double, int32_t) { return channelStep[c]; }, eChannelOffset},
        {"step proportional to the level", [](int32_t, double v, int32_t) { return 0.008 * (v - kBlack); }, 0},
        // Noise of SD 20 on every pixel makes the verification's counts of improved and
        // worsened pairs close; a row step large against it shows the row model best.
        {"step linear in the row", [](int32_t, double, int32_t y) { return -20 + 40.0 * y / kHeight; }, eYCorrection},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> buffer = SceneBuffer(kWidth, kHeight, kSeam, 1000, c.step);
        auto stitch = MakeStitch(buffer, kWidth, kHeight, kType);
        ASSERT_EQ(stitch->fXmiddle, kSeam);
        ASSERT_TRUE(stitch->Detect());
        EXPECT_NE(stitch->fStitchStrategy, eNoCorrection);
        if (c.model != 0) {
            EXPECT_EQ(stitch->fStitchStrategy, c.model);
        }
        // The step in each third of the Bayer rows, before and after.
        const int32_t bands[4] = {4, 2056, 4108, 6160};
        double before[3][4];
        for (int32_t b = 0; b < 3; ++b)
            for (int32_t ch = 0; ch < 4; ++ch)
                before[b][ch] = MeasuredStep(buffer, kWidth, kSeam, ch, bands[b], bands[b + 1]);
        EXPECT_GT(std::fabs(before[0][3]), 3.0);
        ASSERT_TRUE(stitch->CorrectImage());
        for (int32_t b = 0; b < 3; ++b)
            for (int32_t ch = 0; ch < 4; ++ch) {
                const double after = MeasuredStep(buffer, kWidth, kSeam, ch, bands[b], bands[b + 1]);
                EXPECT_LE(std::fabs(after), 1.0) << "band " << b << " channel " << ch << " from " << before[b][ch];
            }
    }
}

TEST(StitchDetect, StepFreeBufferGetsNoModel)
{
    ScopedKeys keys{{"LogStitch", 3}};
    std::vector<uint16_t> buffer = SceneBuffer(kWidth, kHeight, kSeam, 1000, nullptr);
    const std::vector<uint16_t> original = buffer;
    auto stitch = MakeStitch(buffer, kWidth, kHeight, kType);
    CStitchLogTail log;
    EXPECT_FALSE(stitch->Detect());
    EXPECT_EQ(stitch->fStitchStrategy, eNoCorrection);
    const std::string text = log.Text();
    EXPECT_NE(text.find("No Stitch Correction model applicable\n"), std::string::npos);
    // The row tables of the three models follow, each under its header.
    size_t tables = 0;
    for (size_t at = text.find("    y\tleftR diffR  ValR wdifR  AccR\tlefG1"); at != std::string::npos;
         at = text.find("    y\tleftR", at + 1))
        ++tables;
    EXPECT_EQ(tables, 3u);
    EXPECT_NE(text.find("\n 1000\t"), std::string::npos);  // the row of y = 1000, tab-separated
    EXPECT_FALSE(stitch->CorrectImage());
    EXPECT_TRUE(buffer == original);
}

TEST(StitchDetect, RefusedInputsLeaveTheBuffer)
{
    struct sCase {
        const char* name;
        int32_t width, height, seam, n;
        uint16_t saturate;  // 0: a scene with a step of 8
        const char* logged;
        bool allocated;
    };
    const sCase cases[] = {
        {"seam at 10 puts the left window at -6", 64, 200, 10, 8, 0, "Stitch Outside image\n", false},
        {"right window past the edge", 64, 200, 52, 8, 0, "Stitch Outside image\n", false},
        {"single pixels at the left edge", 64, 200, 1, 1, 0, "Stitch Outside image\n", false},
        {"shorter than the window", 64, 40, 32, 8, 0, "No useable data for Stitch Detection Found\n", true},
        {"two samples a side", 64, 400, 32, 2, 0, "No useable data for Stitch Detection Found\n", true},
        {"every row saturated", 64, 400, 32, 8, 65535, "No useable data for Stitch Detection Found\n", true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys{{"ForceSplitX", c.seam}, {"SplitNSamplesColorSide", c.n}, {"LogStitch", 3}};
        std::vector<uint16_t> buffer =
            c.saturate != 0 ? std::vector<uint16_t>(size_t(c.width) * size_t(c.height), c.saturate)
                            : SceneBuffer(c.width, c.height, c.seam, 1000,
                                          [](int32_t, double, int32_t) { return 8.0; }, 20, 80);
        const std::vector<uint16_t> original = buffer;
        auto stitch = MakeStitch(buffer, c.width, c.height, 10);
        CStitchLogTail log;
        EXPECT_FALSE(stitch->Detect());
        EXPECT_EQ(stitch->fStitchStrategy, eNoCorrection);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text().substr(0, 2000);
        EXPECT_EQ(stitch->RowData(1) != nullptr, c.allocated);
        EXPECT_FALSE(stitch->CorrectImage());
        EXPECT_TRUE(buffer == original);
    }
}

TEST(StitchDetect, RowModelNeedsEveryZone)
{
    // Accepted rows with a clean slope everywhere but in the top quarter: no row model.
    for (const bool top : {true, false}) {
        SCOPED_TRACE(top);
        ScopedKeys keys{{"ForceSplitX", 32}};
        std::vector<uint16_t> buffer(64 * 400, 500);
        auto stitch = MakeStitch(buffer, 64, 400, 10);
        std::vector<sStitchRowStat> stats(400);
        for (int32_t y = 0; y < 400; ++y)
            for (int32_t k = 0; k < 2; ++k) {
                sStitchRowStat& s = stats[size_t(y)];
                s.acceptCount[k] = y >= 100 || top ? 10 : 0;
                s.meanLeft[k] = 1000;
                s.meanRight[k] = 1000 - (-10 + 0.05 * y);
                s.windowDiff[k] = -10 + 0.05 * y;
            }
        EXPECT_EQ(stitch->FitYModel(stats.data()), top);
        EXPECT_EQ(stitch->fYModel.order, top ? 1 : -1);
        if (top) {
            EXPECT_NEAR(stitch->fYModel.coef[0], -10, 1e-6);
            EXPECT_NEAR(stitch->fYModel.coef[1], 0.05, 1e-9);
        }
    }
}

TEST(StitchDetect, OddShapesNeverReadOutsideTheBuffer)
{
    // Buffers of exactly their size (any read outside them stops the sanitised test), with
    // heights around the window, seams near both edges and sample counts the keys may give.
    struct sCase {
        int32_t width, height, seam, n;
        bool logs;
    };
    const sCase cases[] = {
        {64, 1, 32, 8, false},   {64, 2, 32, 8, true},     {64, 3, 32, 8, false},  {64, 63, 32, 8, false},
        {64, 64, 32, 8, true},   {64, 65, 32, 8, false},   {64, 130, 32, 8, true}, {64, 130, 16, 8, false},
        {64, 130, 48, 8, false}, {64, 130, 2, 1, false},   {64, 130, 62, 1, true}, {64, 130, 32, 0, false},
        {64, 130, 32, -3, false}, {64, 130, 32, 3, false}, {64, 130, 32, 20, false}, {9, 300, 4, 1, false},
        {64, 130, 32, 1 << 30, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " seam " << c.seam << " n " << c.n);
        std::vector<std::pair<std::string, double>> set = {{"ForceSplitX", c.seam}, {"SplitNSamplesColorSide", c.n}};
        if (c.logs) {
            // The data file, the stitch log and the dump of the windows written as well.
            set.emplace_back("LogStitch", 4);
            set.emplace_back("DumpStitch", 1);
        }
        ScopedKeys keys(set);
        std::vector<uint16_t> buffer =
            SceneBuffer(c.width, c.height, c.seam, 1000, [](int32_t, double, int32_t) { return 6.0; }, 20, 80);
        const std::vector<uint16_t> original = buffer;
        for (const bool mark : {false, true}) {
            auto stitch = MakeStitch(buffer, c.width, c.height, 10, kBlackSd, kBlack, mark);
            const bool found = stitch->Detect();
            const bool applied = stitch->CorrectImage();
            EXPECT_TRUE(!applied || found || mark);
            if (!found && !mark) {
                EXPECT_TRUE(buffer == original);
            }
            buffer = original;
        }
    }
}

}  // namespace

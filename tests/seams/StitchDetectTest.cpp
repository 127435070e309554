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
    EXPECT_NE(log.Text().find("No Stitch Correction model applicable\n"), std::string::npos);
    EXPECT_FALSE(stitch->CorrectImage());
    EXPECT_TRUE(buffer == original);
}

}  // namespace

// The stitch correction applied to raw buffers: the channel shares, the value model through
// its tables against the per-sample formula, the row model, the halves at the image edges,
// marking, and the inputs that must leave the buffer as it was.
#include "processing/seams/StitchCorrection.h"

#include "seams/SeamTestSupport.h"
#include "seams/StitchTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using seamtest::ScopedKeys;
using namespace stitchtest;

namespace {

// Wide enough for seams at 30 and 31 with samples on both sides; the tests with a seam at 64 or 70
// rely on it lying at or past this width.
constexpr int32_t kWidth = 64;

/// Samples spread over the whole 16-bit range, with 0 and 65535 in every row.
std::vector<uint16_t> SpreadBuffer(int32_t height)
{
    std::vector<uint16_t> buffer(size_t(kWidth) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // The sum stays below 359000 for nine rows, so int arithmetic cannot overflow; x = 10
            // in row 0 gives 24770 + 3100 = 27870.
            uint16_t v = uint16_t((x * 2477 + y * 9973 + x * x * 31) % 65536);
            // With a seam at 30 each extreme falls once in either half, and in opposite column
            // parities, so both halves are tested at the ends of the range.
            if (x == 3 || x == 40)
                v = 0;
            if (x == 4 || x == 41)
                v = 65535;
            if (x == 5 || x == 42)
                v = 1;
            buffer[size_t(y) * kWidth + size_t(x)] = v;
        }
    return buffer;
}

// The stitch corrects this buffer in place, so callers copy the original first. ForceSplitX must
// be set before the call, because the seam column is already fixed once the stitch is made.
std::unique_ptr<CStitchCorrection> MakeAt(std::vector<uint16_t>& buffer, int32_t height)
{
    return MakeStitch(buffer, kWidth, height, 10, kBlackSd, 256);
}

// Coefficients run from the constant upwards while p carries the power of x: {20, -0.02} at 65536
// gives 20 - 1310.72 = -1290.72.
double Poly(const std::vector<double>& c, double x)
{
    double v = 0, p = 1;
    for (double k : c) {
        v += k * p;
        p *= x;
    }
    return v;
}

// The bias is just under a half, so exact halves go towards zero: 2.5 becomes 2.99999988 and
// truncates to 2. With std::round the expected values would differ, since it gives 3.
double Round(double v) { return std::trunc(v > 0 ? v + 0.49999988 : v < 0 ? v - 0.49999988 : v); }

// The limits must be applied before the cast, since converting an out-of-range double to uint16_t
// is undefined. Fractions are dropped: 100.7 gives 100.
uint16_t Clamp(double v) { return uint16_t(std::clamp(std::trunc(v), 0.0, 65535.0)); }

// An odd difference cannot be halved evenly, so one side takes the extra count: 4.5 - 1.5 = 3
// splits into +1 left and -2 right, but 1.5 - -1.5 = 3 into +2 and -1.
TEST(StitchApply, ChannelSharesAddUpToTheDifference)
{
    struct sCase {
        const char* name;
        double left[4], right[4];
        int32_t leftShare[4], rightShare[4];
    };
    const sCase cases[] = {
        {"3 with a positive dominant offset", {4.5, 4.5, 4.5, 4.5}, {1.5, 1.5, 1.5, 1.5}, {1, 1, 1, 1}, {-2, -2, -2, -2}},
        {"3 with a negative dominant offset", {1.5, 1.5, 1.5, 1.5}, {-1.5, -1.5, -1.5, -1.5}, {2, 2, 2, 2}, {-1, -1, -1, -1}},
        {"mixed channels", {-2, 1, 0.6, -10}, {2, -1, -0.6, 10}, {-2, 1, 0, -10}, {2, -1, -1, 10}},
        {"rounding of 2.5", {1.25, 0, 0, 0}, {-1.25, 0, 0, -3}, {1, 0, 0, 2}, {-1, 0, 0, -1}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys{{"ForceSplitX", 30}};
        constexpr int32_t kHeight = 9;  // odd: the last row has no pair and stays
        std::vector<uint16_t> buffer = SpreadBuffer(kHeight);
        const std::vector<uint16_t> original = buffer;
        auto stitch = MakeAt(buffer, kHeight);
        stitch->fStitchStrategy = eChannelOffset;
        std::copy(c.left, c.left + 4, stitch->fChannelOffsetLeft);
        std::copy(c.right, c.right + 4, stitch->fChannelOffsetRight);
        ASSERT_TRUE(stitch->CorrectImage());
        // Checks the table itself: the shares must differ by the rounded difference, as -2 - 2 =
        // -4 does for channel 0 of the mixed case.
        for (int32_t ch = 0; ch < 4; ++ch)
            EXPECT_EQ(c.leftShare[ch] - c.rightShare[ch], int32_t(Round(c.left[ch] - c.right[ch])));
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // Channels 0 and 1 lie on even rows, 2 and 3 on odd rows, chosen by column parity.
                const int32_t ch = 2 * (y % 2) + x % 2;
                const int32_t share = y == kHeight - 1 ? 0 : x < 30 ? c.leftShare[ch] : c.rightShare[ch];
                const size_t i = size_t(y) * kWidth + size_t(x);
                // The 1 in column 42 with a share of -2 must end at 0, not wrap round to 65535.
                ASSERT_EQ(buffer[i], Clamp(double(original[i]) + share)) << "x " << x << " y " << y;
            }
    }
}

TEST(StitchApply, PolynomialModelsEqualTheirFormulas)
{
    struct sCase {
        const char* name;
        int32_t strategy;
        std::vector<double> coef;
        int32_t seam;
    };
    const sCase cases[] = {
        {"value order 0, positive", eGlobalNOrder, {5}, 30},
        {"value order 0, negative", eGlobalNOrder, {-5}, 30},
        {"value order 1 with blending", eGlobalNOrder, {20, -0.02}, 30},
        {"value order 1 without blending", eGlobalNOrder, {8, -0.0005}, 30},
        {"value order 2 without blending", eGlobalNOrder, {10, -0.01, 1e-7}, 30},
        {"value order 2 with blending", eGlobalNOrder, {10, 0.01, 1e-6}, 31},
        {"row order 1, negative", eYCorrection, {-6, 0.5}, 30},
        {"row order 2, positive", eYCorrection, {3, 0.2, 0.05}, 31},
        {"row order 1, seam at 0", eYCorrection, {-6, 1.5}, 0},
        {"value order 1, seam beyond the width", eGlobalNOrder, {20, -0.02}, 70},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys{{"ForceSplitX", c.seam}};
        constexpr int32_t kHeight = 9;
        std::vector<uint16_t> buffer = SpreadBuffer(kHeight);
        const std::vector<uint16_t> original = buffer;
        auto stitch = MakeAt(buffer, kHeight);
        stitch->fStitchStrategy = c.strategy;
        sStitchModelFit& model = c.strategy == eGlobalNOrder ? stitch->fValueModel : stitch->fYModel;
        // The order is one less than the number of coefficients, so a single coefficient is a
        // constant step.
        model.SetPolynomial(int32_t(c.coef.size()) - 1, c.coef.data());
        ASSERT_TRUE(stitch->CorrectImage());

        const int32_t order = int32_t(c.coef.size()) - 1;
        const double vsat = 65536;
        // Blending starts when the polynomial at 65536 exceeds 655.36 in size: {20, -0.02} reaches
        // -1290.72 and blends, {8, -0.0005} reaches only -24.768 and does not.
        const bool blending = order >= 1 && std::fabs(Poly(c.coef, vsat)) > 0.01 * vsat;
        const double limit = stitch->fValueBlendLimit;
        const double Ps = Poly(c.coef, 0), Pe = Poly(c.coef, kHeight - 1);
        // The larger end of the row range decides the sign, and a tie goes to the last row: {-6,
        // 1.5} runs from -6 to 6 over rows 0 to 8 and counts as positive.
        const bool positive = (std::fabs(Pe) < std::fabs(Ps) ? Ps : Pe) > 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const size_t i = size_t(y) * kWidth + size_t(x);
                const double v = original[i];
                const bool left = x < c.seam;
                double expected = v;
                if (c.strategy == eYCorrection) {
                    double p = Poly(c.coef, y);
                    // The bias is added before halving, without truncating. For {-6, 0.5} row 1
                    // has -5.5, which becomes -5.99999988, so the left half gains 3 and the right
                    // half loses 2.
                    p = p > 0 ? p + 0.49999988 : p < 0 ? p - 0.49999988 : p;
                    const double share = left ? (positive ? std::trunc(-p / 2) : Round(-p / 2))
                                              : (positive ? Round(p / 2) : std::trunc(p / 2));
                    expected = v + share;
                } else if (order == 0) {
                    const double c0 = c.coef[0];
                    // Both 5 and -5 move each half by 2 only, because 2.5 gives 2 whether
                    // truncated or rounded here.
                    expected = v + (left ? (c0 > 0 ? std::trunc(-c0 / 2) : Round(-c0 / 2))
                                         : (c0 > 0 ? Round(c0 / 2) : std::trunc(c0 / 2)));
                } else {
                    const double P = Poly(c.coef, v);
                    double u = left ? v - P / 2 : v + P / 2;
                    if (blending) {
                        // The weight of the original value grows with the square of the level,
                        // from 0 at level 0 to 1 at the limit; from there upwards the sample keeps
                        // its value.
                        const double w = v <= limit ? v * v / (limit * limit) : 1;
                        u = u * (1 - w) + v * w;
                        // Only the left half is rounded; the right half is left to the truncation
                        // in Clamp, so 100.7 gives 101 on the left and 100 on the right.
                        if (left)
                            u = Round(u);
                    }
                    expected = u;
                }
                ASSERT_EQ(buffer[i], Clamp(expected)) << "x " << x << " y " << y << " from " << v;
            }
    }
}

// A seam at or outside an edge leaves one half empty, and the whole image must then be treated as
// the other half.
TEST(StitchApply, HalvesAtTheImageEdges)
{
    for (const int32_t seam : {0, -5, 64, 70}) {
        SCOPED_TRACE(seam);
        ScopedKeys keys{{"ForceSplitX", seam}};
        std::vector<uint16_t> buffer(size_t(kWidth) * 4, 1000);
        auto stitch = MakeAt(buffer, 4);
        stitch->fStitchStrategy = eChannelOffset;
        const double left[4] = {5, 5, 5, 5}, right[4] = {-5, -5, -5, -5};
        std::copy(left, left + 4, stitch->fChannelOffsetLeft);
        std::copy(right, right + 4, stitch->fChannelOffsetRight);
        ASSERT_TRUE(stitch->CorrectImage());
        // D = 10: the left half gains 5 and the right half loses 5.
        for (uint16_t v : buffer)
            ASSERT_EQ(v, seam <= 0 ? 995 : 1005);
    }
}

TEST(StitchApply, NothingToApplyLeavesTheBuffer)
{
    struct sCase {
        const char* name;
        int32_t strategy;
        bool mark;
        int32_t height;
        const char* logged;
    };
    const sCase cases[] = {
        {"no correction", eNoCorrection, false, 8, "Stitch Correction=None"},
        {"an unknown strategy", 7, false, 8, nullptr},
        {"marking without detection", eChannelOffset, true, 8, "re-detection needed for marking stitch"},
        {"marking with no correction", eNoCorrection, true, 8, "re-detection needed for marking stitch"},
        {"one row", eChannelOffset, false, 1, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys{{"ForceSplitX", 30}, {"LogStitch", 1}};
        std::vector<uint16_t> buffer = SpreadBuffer(c.height);
        const std::vector<uint16_t> original = buffer;
        auto stitch = MakeStitch(buffer, kWidth, c.height, 10, kBlackSd, 256, c.mark);
        stitch->fStitchStrategy = c.strategy;
        // A non-zero offset makes an unwanted correction visible, because it would shift samples
        // of channel 0.
        stitch->fChannelOffsetLeft[0] = 10;
        const bool applied = stitch->CorrectImage();
        // Only the one-row case returns true: its model is applied, but a single row has no pair
        // and stays as it is.
        EXPECT_EQ(applied, c.strategy == eChannelOffset && !c.mark);
        EXPECT_TRUE(buffer == original);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.logged));
        }
    }
}

TEST(StitchApply, MarkingPaintsOnlyTheWindows)
{
    constexpr int32_t kSeam = 4141, kH = 600, kW = 8282;
    std::vector<uint16_t> buffer = SceneBuffer(kW, kH, kSeam, 1000, [](int32_t, double, int32_t) { return 8.0; });
    const std::vector<uint16_t> original = buffer;
    auto stitch = MakeStitch(buffer, kW, kH, 11, kBlackSd, kBlack, true);
    stitch->Detect();
    ASSERT_NE(stitch->RowData(1), nullptr);
    // Set after Detect, which chooses a strategy of its own.
    stitch->fStitchStrategy = eChannelOffset;
    // Marking paints the buffer and still returns false, so the result does not tell whether the
    // buffer changed.
    EXPECT_FALSE(stitch->CorrectImage());
    size_t changed = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const size_t i = size_t(y) * kW + size_t(x);
            if (buffer[i] == original[i])
                continue;
            ++changed;
            ASSERT_GE(x, stitch->fXLeftStart);
            ASSERT_LE(x, stitch->fXRightEnd);
        }
    // Without this count the test would also pass if nothing were painted.
    EXPECT_GT(changed, 0u);
}

}  // namespace

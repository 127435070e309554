/*
 * Checks the noise statistics and line rings of the raw correction against results worked out
 * independently. The histogram tests compare the trimmed deviation with a plain one over the bins
 * expected to survive; the noise tests fill margins with two alternating values, so the deviation
 * is known in advance. Several tests also read the log, which they clear first because it is
 * shared.
 */
#include "processing/rawcorrection/RawCorrection.h"

#include "core/foundation/Geometry.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The sample standard deviation of bins lo..hi of a histogram.
double PlainStdDev(const std::vector<int32_t>& h, int lo, int hi)
{
    double n = 0, m = 0, q = 0;
    for (int i = lo; i <= hi; ++i) {
        n += h[i];
        m += double(i) * h[i];
        q += double(i) * i * h[i];
    }
    // Sums of values and of squares are enough: samples 1 and 3 give n = 2, m = 4, q = 10 and the
    // root of (10 - 8) / 1. It needs at least two samples, as n - 1 divides.
    return std::sqrt((q - m * m / n) / (n - 1));
}

TEST(RawCorrection, HistogramOfNineBinsIsNotTrimmed)
{
    std::vector<int32_t> h(65536, 0);
    // There are 135 samples, 50 in each end bin. Cutting a tenth off both ends would thin those
    // bins and lower the deviation, so trimming would be noticed.
    for (int i = 100; i <= 108; ++i)
        h[i] = (i == 100 || i == 108) ? 50 : 5;
    // The function works on the histogram in place, so a copy is needed to show that nothing was
    // removed.
    const std::vector<int32_t> before = h;
    EXPECT_DOUBLE_EQ(HistogramTrimmedStdDev(h.data(), -1), PlainStdDev(before, 100, 108));
    EXPECT_EQ(h, before);

    std::vector<int32_t> empty(65536, 0);
    // -1 means no deviation can be given, which holds for no samples and for a single one.
    EXPECT_EQ(HistogramTrimmedStdDev(empty.data(), -1), -1);
    empty[7] = 1;
    EXPECT_EQ(HistogramTrimmedStdDev(empty.data(), -1), -1) << "one sample";
}

TEST(RawCorrection, TrimPointOnABinBoundaryZeroesThatBin)
{
    std::vector<int32_t> h(65536, 0);
    for (int i = 0; i < 20; ++i)
        h[i] = 10;  // 200 samples: keep 160, 20 off each end
    std::vector<int32_t> expected(65536, 0);
    for (int i = 2; i < 18; ++i)
        expected[i] = 10;
    gDebugManager->ClearLogLines();
    EXPECT_DOUBLE_EQ(HistogramTrimmedStdDev(h.data(), -1), PlainStdDev(expected, 2, 17));
    // Bins 0 and 1 together hold exactly the 20 samples to drop, so bin 1 is emptied completely
    // and bin 2 remains whole. Bins 19 and 18 mirror this at the upper end.
    EXPECT_EQ(h[1], 0);
    EXPECT_EQ(h[18], 0);
    EXPECT_TRUE(lgtest::LogContains("histogram[min=1] = 0 (nExclude=20 nn=10)"));
    EXPECT_TRUE(lgtest::LogContains("histogram[max=18] = 0 (nExclude=20 nn=10)"));
}

// A 40 x 100 buffer whose four margins hold two values, level +/- spread[q]: a trimmed
// standard deviation of about spread[q].
std::vector<uint16_t> Margins(const int spread[4])
{
    std::vector<uint16_t> image(40 * 100, 0);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 40; ++x) {
            // Adds 2 for the lower half and 1 for the right half, so the order is top left, top
            // right, bottom left, bottom right.
            const int q = (y >= 50 ? 2 : 0) + (x >= 20 ? 1 : 0);
            image[y * 40 + x] = uint16_t(1000 + (((x + y) & 1) ? spread[q] : -spread[q]));
        }
    return image;
}

TEST(RawCorrection, StrangeRegionIsLeftOutOfTheMean)
{
    const int spread[4] = {2, 2, 2, 9};
    const std::vector<uint16_t> image = Margins(spread);
    CRawCorrection rc;
    gDebugManager->ClearLogLines();
    rc.CalculateNoiseLevels(image.data(), 40, CXRect(0, 0, 40, 100), CXRect(11, 0, 28, 100), 1);
    EXPECT_TRUE(lgtest::LogContains("CRawCorrection::CalculateNoiseLevels strange noise 2.00 2.00 2.00 9.0"));
    // A mean over the four regions would be 3.75 and round to 4; without the 9 it is 2.
    EXPECT_EQ(rc.GetNoiseLevel(), 2);
    EXPECT_EQ(rc.GetNoiseLevelCount(), 1);
    double levels[4] = {0, 0, 0, 0};
    ASSERT_EQ(rc.GetNoiseLevels(levels), 1);
    EXPECT_NEAR(levels[0], 2.0, 0.01);

    // Four regional values; an empty left margin keeps what it held before.
    CRawCorrection regional;
    regional.CalculateNoiseLevels(image.data(), 40, CXRect(0, 0, 40, 100), CXRect(11, 0, 28, 100), 4);
    const int other[4] = {3, 3, 3, 3};
    const std::vector<uint16_t> second = Margins(other);
    // The image now starts at column 1, which leaves no usable left margin. Values 0 and 2
    // therefore stay at 2 from the first call, while 1 and 3 are replaced, the latter dropping
    // from 9 to 3.
    regional.CalculateNoiseLevels(second.data(), 40, CXRect(0, 0, 40, 100), CXRect(1, 0, 28, 100), 4);
    double four[4] = {0, 0, 0, 0};
    ASSERT_EQ(regional.GetNoiseLevels(four), 4);
    EXPECT_NEAR(four[0], 2.0, 0.01);
    EXPECT_NEAR(four[1], 3.0, 0.01);
    EXPECT_NEAR(four[2], 2.0, 0.01);
    EXPECT_NEAR(four[3], 3.0, 0.01) << "the right margins are measured again";
}

TEST(RawCorrection, NoiseLevelsWarnWhenNoneWasMeasured)
{
    CRawCorrection rc;
    double levels[4] = {-1, -1, -1, -1};
    gDebugManager->ClearLogLines();
    EXPECT_EQ(rc.GetNoiseLevels(levels), 0);
    // The caller's array is left alone when the count is 0, so the return value must be checked
    // before using it.
    EXPECT_EQ(levels[0], -1);
    EXPECT_TRUE(lgtest::LogContains("Warning! CRawCorrection::GetNoiseLevels(): fNoiseLevelCount=0"));
}

TEST(RawCorrection, SingleAndCalibrationNoiseValues)
{
    struct Case {
        double value;
        uint16_t level;
    } cases[] = {{2.5, 3}, {2.49, 2}, {70000, 65535}};
    for (const Case& c : cases) {
        CRawCorrection rc;
        // Set beforehand so that the check below can see SetNoiseLevel reset the width from 10 to
        // 0.
        rc.SetBlackBlock(10, 10);
        rc.SetNoiseLevel(c.value);
        EXPECT_EQ(rc.GetNoiseLevel(), c.level) << c.value;
        EXPECT_EQ(rc.GetNoiseLevelCount(), 1);
        EXPECT_EQ(rc.GetBlackBlockWidth(), 0);
    }

    CRawCorrection rc;
    rc.SetNoiseFromCalibration({1, 2, 2, 4});
    // 1 + 4 + 4 + 16 = 25, whose root is 5.
    EXPECT_EQ(rc.GetNoiseLevel(), 5) << "root of the sum of squares";
    EXPECT_EQ(rc.GetNoiseLevelCount(), 0) << "the count is not changed";
    rc.SetNoiseFromCalibration({1, 2, 0, 4});
    // One zero among the four makes the combined level 0, not the root of 21.
    EXPECT_EQ(rc.GetNoiseLevel(), 0);
    // The calibration values are stored without a count, so the count must be set before
    // GetNoiseLevels hands them out.
    rc.SetNoiseLevelCount(4);
    double levels[4];
    ASSERT_EQ(rc.GetNoiseLevels(levels), 4);
    EXPECT_EQ(levels[2], 0);
    EXPECT_EQ(levels[3], 4);
}

TEST(RawCorrection, RingsWrapTheirLines)
{
    CRawCorrection rc;
    EXPECT_EQ(rc.GetLine(0), nullptr);
    rc.AllocateLineBuffer(13, 6);
    rc.AllocateDefectBits(33, 7);
    // A width of 13 is rounded up to 16, and 33 bits need a second 32-bit word.
    EXPECT_EQ(rc.GetLineStride(), 16);
    EXPECT_EQ(rc.GetDefectWordsPerLine(), 2);
    // Line numbers wrap at the ring's height: 7 modulo 6 is 1, and 9 modulo 7 is 2 for the defect
    // bits. A line's content is thus lost once the ring has gone round.
    EXPECT_EQ(rc.GetLine(7), rc.GetLine(1));
    EXPECT_EQ(rc.GetLine(1) - rc.GetLine(0), 16);
    EXPECT_EQ(rc.GetDefectLine(9), rc.GetDefectLine(2));
    EXPECT_EQ(rc.GetDefectLine(1) - rc.GetDefectLine(0), 2);
}

TEST(RawCorrection, BlackStdDevKeepsNineTenths)
{
    std::vector<uint16_t> image(10 * 10, 500);
    for (int i = 0; i < 50; ++i)
        image[i * 2] = 520;  // two values 20 apart: trimming keeps both
    image[0] = 4000;         // an outlier, trimmed off
    CRawCorrection rc;
    // Dropping five samples at each end removes the 4000 and leaves 45 of each value, a deviation
    // of about 10.06. With the outlier kept it would be near 350.
    const double sd = rc.GetBlackStdDev(image.data(), 10, CXRect(0, 0, 10, 10));
    EXPECT_NEAR(sd, 10.0, 0.2);
}

}  // namespace

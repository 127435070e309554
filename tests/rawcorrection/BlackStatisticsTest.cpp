/*
 * Checks how noise levels, spot thresholds and black offsets are derived from black blocks,
 * overscan columns and dark lines. The inputs are small synthetic buffers, and the expectations
 * are either worked by hand or recomputed in double precision with SampleSd. Levels passed as
 * uint32_t carry 16 fractional bits, whereas CRawCorrection takes and returns them as plain
 * numbers. Output arguments mostly start at values the call must overwrite, so a result that was
 * never written shows. The log is shared, so it is cleared ahead of the calls whose warnings are
 * checked.
 */
#include "processing/rawcorrection/BlackStatistics.h"

#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/RawCorrection.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Deviation with the n - 1 divisor. It needs at least two values, since a single one would divide
// by zero.
double SampleSd(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v)
        m += x;
    m /= double(v.size());
    double q = 0;
    for (double x : v)
        q += (x - m) * (x - m);
    return std::sqrt(q / double(v.size() - 1));
}

TEST(BlackStatistics, SpotThresholdFromAStoredLevel)
{
    // Up to a limit the threshold is three times the squared level: 5 gives 3 * 25 = 75. Level 10
    // would give 300, but 200 is expected. The quadSensor column, reached through StartImage, is
    // twice the direct one.
    struct Case {
        double level;
        int16_t direct, quadSensor;
        bool warns;
    } cases[] = {{5, 75, 150, false}, {10, 200, 400, false}, {0, 0, 0, true}};
    for (const Case& c : cases) {
        sQFCalibrationHeader h{};
        h.fSensorType = 14;
        // Drops the previous round's lines, so a warning found below belongs to this level.
        gDebugManager->ClearLogLines();
        // Level 5 becomes 327680 with its 16 fractional bits.
        uint32_t level = uint32_t(c.level * 65536);
        int16_t threshold = -1;
        // There is no buffer to measure, so the threshold has to come from the level passed in.
        StartBlockBlackCorrection(nullptr, level, threshold, h, 0, 0, 0, true);
        EXPECT_EQ(threshold, c.direct) << c.level;
        EXPECT_EQ(lgtest::LogContains("Warning! StartBlockBlackCorrection() noiseLevel=0"), c.warns) << c.level;

        CRawCorrection correction;
        // For level 0 nothing is set, so the object is tested in its initial state.
        if (c.level > 0)
            correction.SetNoiseLevel(c.level);
        // The return value is the number of samples measured, which is 0 without a buffer.
        EXPECT_EQ(correction.StartImage(nullptr, h, true, false), 0);
        EXPECT_EQ(correction.GetSpotThreshold(), c.quadSensor) << c.level;
        EXPECT_EQ(correction.GetNoiseLevelCount(), 0);
    }
}

TEST(BlackStatistics, StartImageKeepsOnlyAnExplicitLevel)
{
    sQFCalibrationHeader h{};
    h.fSensorType = 9;
    CRawCorrection correction;
    correction.SetNoiseLevel(4);
    // 48 is three times 4 squared, the same relation between level and threshold that the block
    // measurement expects.
    correction.SetSpotThreshold(48);
    EXPECT_EQ(correction.StartImage(nullptr, h, true, false), 0);
    EXPECT_EQ(correction.GetNoiseLevel(), 4);
    EXPECT_EQ(correction.GetSpotThreshold(), 48);
    // The count is reset, so the next capture without a measurement drops the level.
    EXPECT_EQ(correction.StartImage(nullptr, h, false, false), 0);
    EXPECT_EQ(correction.GetNoiseLevel(), 0);
    EXPECT_EQ(correction.GetSpotThreshold(), 0);
}

// A black block of 16 x 12: even columns 100, odd columns 104 (deviation 2 about 102).
std::vector<uint16_t> Block()
{
    std::vector<uint16_t> b(16 * 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
            b[size_t(y * 16 + x)] = x % 2 ? 104 : 100;
    return b;
}

// Starts with a clean block measured through CRawCorrection, then spoils one column and compares
// the direct call with a reference built by hand. The last part uses a block too short to measure.
TEST(BlackStatistics, BlockMeasurementSkipsSaturatedColumnsAfterTheFirstLine)
{
    sQFCalibrationHeader h{};
    h.fSensorType = 9;
    h.fRawWidth = 16;
    std::vector<uint16_t> b = Block();
    CRawCorrection correction;
    correction.SetBlackBlock(16, 12);
    EXPECT_EQ(correction.StartImage(b.data(), h, true, false), 16 * 12);
    // Half the samples are 100 and half 104, so each lies 2 from the mean of 102. The threshold
    // follows as 3 * 2 * 2 = 12.
    EXPECT_EQ(correction.GetNoiseLevel(), 2);
    EXPECT_EQ(correction.GetSpotThreshold(), 12);
    EXPECT_EQ(correction.GetNoiseLevelCount(), 1);

    // Column 3 saturated in the reference (last) line: its 144 on line 4 counts, its
    // 60000 on lines 5 to 9 does not.
    b[11 * 16 + 3] = 65535;
    b[4 * 16 + 3] = 144;
    for (int y = 5; y <= 9; ++y)
        b[size_t(y * 16 + 3)] = 60000;
    std::vector<double> samples;
    for (int y = 4; y <= 9; ++y)
        for (int x = 0; x < 16; ++x)
            if (y == 4 || x != 3)
                samples.push_back(b[size_t(y * 16 + x)]);
    const double n = double(samples.size());
    // The measurement divides by n and SampleSd by n - 1; the factor converts one into the other.
    const double sd = SampleSd(samples) * std::sqrt((n - 1) / n);  // population deviation
    uint32_t level = 0;
    int16_t threshold = 0;
    StartBlockBlackCorrection(b.data(), level, threshold, h, 0, 16, 12, false);
    EXPECT_EQ(level, uint32_t(std::round(sd * 65536)));
    // The variance of the 91 samples is about 23.23, so the threshold comes to 70.
    EXPECT_EQ(threshold, int16_t(std::round(3 * sd * sd)));

    gDebugManager->ClearLogLines();
    // Four lines are left out at the top and two at the bottom, so a block of 6 lines has none to
    // measure. Level and threshold must then be reset, not keep the values of the call before.
    StartBlockBlackCorrection(b.data(), level, threshold, h, 0, 16, 6, false);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(threshold, 0);
    EXPECT_TRUE(lgtest::LogContains("no black samples"));
}

// The medians of three average to 30 for parity 0 and 8 for parity 1. The outlier of 100 is never
// the middle value of its three, so it does not reach the mean.
TEST(BlackStatistics, OverscanOffsetsAreMeansOfRunningMedians)
{
    // From column 4: parity 0 holds 10 30 20 50 40 (medians 20 30 40), parity 1 holds
    // 7 7 100 8 9 (medians 7 8 9).
    const uint16_t line[14] = {1, 1, 1, 1, 10, 7, 30, 7, 20, 100, 50, 8, 40, 9};
    // Starts of 0 and -1 yield zero offsets. From column 11 only three columns remain, at most two
    // per parity, which is too few for a median of three.
    struct Case {
        int32_t start, even, odd;
    } cases[] = {{4, 30, 8}, {0, 0, 0}, {-1, 0, 0}, {11, 0, 0}};
    for (const Case& c : cases) {
        int32_t offsets[2] = {-5, -5};
        MeasureOverscanOffsets(offsets, line, c.start, 14);
        EXPECT_EQ(offsets[0], c.even) << c.start;
        EXPECT_EQ(offsets[1], c.odd) << c.start;
    }
}

// The sums are passed as a high byte and a low 32-bit word, and the function has to join them
// correctly for both signs.
TEST(BlackStatistics, WideSumsMatchA64BitReference)
{
    // 25 million samples alternating between two values: both sums pass 32 bits.
    for (int32_t base : {200, -210}) {
        // With base 200 the sum is 5.125e9, just above 32 bits, and the squares come to about
        // 1.05e12, whose high part of 244 still fits the uint8_t. Many more samples would overflow
        // it.
        const uint32_t n = 25000000;
        int64_t sum = 0;
        uint64_t squares = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const int64_t v = base + (i % 2 ? 10 : 0);
            sum += v;
            squares += uint64_t(v * v);
        }
        ASSERT_GT(std::abs(sum), int64_t(1) << 32);
        // The squares and mean * sum are nearly equal large numbers, so their difference is formed
        // in long double to keep its digits.
        const long double mean = (long double)sum / n;
        const double reference = double(std::sqrt(((long double)squares - mean * sum) / (n - 1)));
        // A negative sum splits in two's complement: -5.125e9 has the high byte -2 and a positive
        // low word, so the low word must be added as unsigned.
        const float sd = StdDevFromWideSums(uint8_t(squares >> 32), uint32_t(squares), int8_t(sum >> 32),
                                            uint32_t(sum), n);
        EXPECT_NEAR(sd, reference, reference * 1e-5) << base;
    }
    // One sample leaves n - 1 at 0; the result is defined as 0 instead of a division by zero.
    EXPECT_EQ(StdDevFromWideSums(0, 100, 0, 10, 1), 0.0f);
}

// Dark lines of a two-channel back: 16 image columns, an overscan of 8 from column 16,
// six dark lines and the image from line 6. Even columns hold evenLevel, odd ones 130;
// the even overscan columns hold 30 50 30 50 (level 40), the odd ones 60.
struct sDarkLines {
    sQFCalibrationHeader header{};
    std::vector<uint16_t> buffer;
    std::vector<uint16_t> darkMap = std::vector<uint16_t>(16 * 6, 2048);
    std::vector<uint16_t> table = std::vector<uint16_t>(65536);
    std::vector<int16_t> columns = std::vector<int16_t>(16, 0);

    // With noisy set, columns 2, 6, 10 and 14 hold 160 instead of 100, which raises the spread of
    // the image columns and leaves the overscan as it was.
    explicit sDarkLines(bool noisy, uint16_t darkLines = 6)
    {
        header.fRawWidth = 16;
        header.fDarkLineCount = darkLines;
        header.fImageTop = 6;
        // An identity table, so looking a value up does not change it and the expectations can be
        // worked from the raw numbers.
        for (int i = 0; i < 65536; ++i)
            table[size_t(i)] = uint16_t(i);
        buffer.assign(24 * 7, 0);
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 16; ++x) {
                const bool even = x % 2 == 0;
                buffer[size_t(y * 24 + x)] = even ? uint16_t(noisy && x % 4 == 2 ? 160 : 100) : 130;
            }
            for (int x = 16; x < 24; ++x)
                buffer[size_t(y * 24 + x)] = x % 2 ? 60 : (x % 4 == 0 ? 30 : 50);
        }
    }
    // Runs the measurement with the regular layout: overscan from column 16, rows of 24, and the
    // same table for both channels. The arguments are outputs, and offsets must have room for four
    // values.
    void Measure(int32_t& darkScale, int16_t offsets[4], uint32_t& noise, int16_t& spot)
    {
        const uint16_t* tables[2] = {table.data(), table.data()};
        MeasureBlackLineStatistics(buffer.data(), darkScale, offsets, columns.data(), darkMap.data(), tables, header,
                                   16, 24, noise, spot);
    }
};

// The image columns deviate by about 5.1 and the even overscan columns by about 10.7. Since 5.1 is
// below 10.7 + 2.5, no noise is left to report.
TEST(BlackStatistics, DarkLinesWithoutExcessNoise)
{
    // Corrected values 60 (even) and 70 (odd) vary less than the overscan plus 2.5.
    sDarkLines d(false);
    int32_t darkScale = -1;
    int16_t offsets[4] = {-1, -1, -1, -1};
    uint32_t noise = 1;
    int16_t spot = -1;
    d.Measure(darkScale, offsets, noise, spot);
    EXPECT_EQ(darkScale, 0);
    EXPECT_EQ(noise, 0u);
    // Even columns give 100 - 40 = 60 and odd ones 130 - 60 = 70, and the pair appears once for
    // each channel.
    EXPECT_EQ(std::vector<int16_t>(offsets, offsets + 4), (std::vector<int16_t>{60, 70, 60, 70}));
    EXPECT_EQ(d.columns, std::vector<int16_t>(16, 0)) << "too few dark lines for column profiles";
}

TEST(BlackStatistics, ExcessNoiseWithAFlatDarkMap)
{
    sDarkLines d(true);
    int32_t darkScale = -1;
    int16_t offsets[4];
    uint32_t noise = 0;
    int16_t spot = -1;
    d.Measure(darkScale, offsets, noise, spot);
    std::vector<double> corrected, overscan;
    // Two lines of samples go into the reference. The number matters, because SampleSd divides by
    // n - 1.
    for (int line = 0; line < 2; ++line) {
        for (int x = 0; x < 16; ++x)
            corrected.push_back(x % 2 ? 70 : (x % 4 == 2 ? 120 : 60));
        for (int x = 16; x < 24; x += 2)
            overscan.push_back(x % 4 == 0 ? 30 : 50);
    }
    const double sdC = SampleSd(corrected), sdR = SampleSd(overscan);
    // Noise is subtracted as squares: about 567.7 - 13.19 * 13.19 = 393.8, whose root is roughly
    // 19.8.
    const double excess = std::sqrt(sdC * sdC - (sdR + 2.5) * (sdR + 2.5));
    EXPECT_NEAR(double(noise), excess * 65536, 2);
    EXPECT_EQ(darkScale, 0) << "a flat dark map has no deviation to scale against";
}

// The first row has only 4 dark lines; in the second, rows of 20 leave 4 overscan columns, two per
// parity. The input is noisy, so a measurement that went ahead would report a level.
TEST(BlackStatistics, TooFewDarkLinesOrOverscanColumnsMeasureNothing)
{
    struct Case {
        uint16_t darkLines;
        int32_t stride;
    } cases[] = {{4, 24}, {6, 20}};
    for (const Case& c : cases) {
        sDarkLines d(true, c.darkLines);
        int32_t darkScale = -1;
        int16_t offsets[4] = {-1, -1, -1, -1};
        uint32_t noise = 1;
        int16_t spot = -1;
        gDebugManager->ClearLogLines();
        const uint16_t* tables[2] = {d.table.data(), d.table.data()};
        // Called directly because the Measure helper fixes the row length at 24.
        MeasureBlackLineStatistics(d.buffer.data(), darkScale, offsets, d.columns.data(), d.darkMap.data(), tables,
                                   d.header, 16, c.stride, noise, spot);
        EXPECT_EQ(darkScale, 0);
        EXPECT_EQ(noise, 0u);
        EXPECT_EQ(spot, 0);
        // Giving up must still overwrite the outputs: each offset goes from -1 to 0, so a caller
        // does not carry on with old values.
        EXPECT_EQ(std::vector<int16_t>(offsets, offsets + 4), std::vector<int16_t>(4, 0));
        EXPECT_TRUE(lgtest::LogContains("nothing measured")) << c.darkLines << " " << c.stride;
    }
}

}  // namespace

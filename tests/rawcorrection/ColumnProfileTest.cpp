/*
 * Checks how defect columns are found: rows are reduced to one level per column, the excess of
 * each column over its surroundings is taken, a threshold is derived from the variance of these
 * rises, and only rises above it are kept. The steps are tested one by one and, through
 * FindDefectColumns, together, on small synthetic planes.
 */
#include "processing/rawcorrection/ColumnProfile.h"

#include "core/foundation/Geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// rows x columns samples, every row holding profile.
std::vector<uint16_t> Rows(const std::vector<uint16_t>& profile, int rows)
{
    std::vector<uint16_t> data;
    for (int y = 0; y < rows; ++y)
        data.insert(data.end(), profile.begin(), profile.end());
    return data;
}

TEST(ColumnProfile, WholeBlocksOfFifteenRowsCount)
{
    // Row triple j of the single column holds 100 + 10 j: block k's median is triple 5k + 2.
    struct Case {
        int rows;
        bool ok;
        uint16_t level;
    } cases[] = {{14, false, 7}, {15, true, 120}, {29, true, 120}, {30, true, 145}};
    // Fifteen rows give triples 100 to 140 with median 120; thirty add a block with median 170,
    // and the mean is 145. Rows short of a full block are ignored, and with none complete the
    // output keeps its 7.
    for (const Case& c : cases) {
        std::vector<uint16_t> column(size_t(c.rows));
        for (int y = 0; y < c.rows; ++y)
            column[size_t(y)] = uint16_t(100 + 10 * (y / 3));
        uint16_t profile = 7;
        EXPECT_EQ(CalcColumnProfile(column.data(), 1, CXRect(0, 0, 1, c.rows), &profile), c.ok) << c.rows;
        EXPECT_EQ(profile, c.level) << c.rows;
    }
}

TEST(ColumnProfile, OneHotSampleInEveryTripleLeavesTheBackground)
{
    std::vector<uint16_t> data(30 * 3, 500);
    // The bright sample moves through the three rows of successive triples, so rejecting it cannot
    // depend on its position.
    for (int j = 0; j < 10; ++j)
        data[size_t((3 * j + j % 3) * 3 + 1)] = 65535;
    uint16_t profile[2] = {0, 0};
    ASSERT_TRUE(CalcColumnProfile(data.data(), 3, CXRect(1, 0, 3, 30), profile));
    EXPECT_EQ(profile[0], 500);
    EXPECT_EQ(profile[1], 500);
    EXPECT_FALSE(CalcColumnProfile(data.data(), 3, CXRect(1, 0, 4, 30), profile)) << "outside the stride";
}

TEST(ColumnProfile, AdjacentRisesKeepTheLarger)
{
    struct Case {
        std::vector<uint16_t> rise;
        std::vector<uint16_t> kept;
        uint16_t count;
    } cases[] = {
        {{0, 0, 50, 0, 0}, {0, 0, 50, 0, 0}, 1},
        {{0, 40, 60, 0, 0}, {0, 0, 60, 0, 0}, 2},
        {{0, 40, 40, 0, 0}, {0, 0, 40, 0, 0}, 2},
        {{0, 8, 9, 0, 0}, {0, 0, 9, 0, 0}, 1},
    };
    // A rise must exceed the limit, so 8 is dropped without being counted. The count is taken
    // before neighbours are thinned out: 40 beside 60 counts 2 though only 60 survives. Of two
    // equal rises the right one stays.
    for (Case& c : cases) {
        EXPECT_EQ(KeepDefectColumnRises(c.rise.data(), int32_t(c.rise.size()), 8), c.count);
        EXPECT_EQ(c.rise, c.kept);
    }
}

TEST(ColumnProfile, ThresholdIsThreeVariancesAtLeastEight)
{
    // Bumps of 4 over a flat 1000 give rises of 4 whose variance is 2 (three bumps) or 3
    // (four bumps); a bump of 150 is no neighbour of its zeros and stays out of the variance.
    struct Case {
        std::vector<int> bumps;
        int height;
        uint16_t variance, threshold, count;
    } cases[] = {
        {{3, 7, 11}, 4, 2, 8, 0},
        {{3, 7, 11, 15}, 4, 3, 9, 0},
        {{9}, 150, 0, 8, 1},
    };
    // Three times a variance of 2 is 6, raised to the minimum of 8; three times 3 is 9.
    for (const Case& c : cases) {
        std::vector<uint16_t> profile(20, 1000);
        for (int x : c.bumps)
            profile[size_t(x)] = uint16_t(1000 + c.height);
        const std::vector<uint16_t> data = Rows(profile, 15);
        // The odd starting values 77 and 99 reveal an output that was not written.
        std::vector<uint16_t> rise(20, 77);
        uint16_t variance = 0, threshold = 0, count = 99;
        FindDefectColumns(data.data(), 20, CXRect(0, 0, 20, 15), nullptr, rise.data(), &variance, &threshold, &count);
        EXPECT_EQ(variance, c.variance);
        EXPECT_EQ(threshold, c.threshold);
        EXPECT_EQ(count, c.count);
        if (c.height > threshold) {
            EXPECT_EQ(rise[size_t(c.bumps[0])], c.height);
        }
    }
}

TEST(ColumnProfile, HugeVarianceSaturatesInsteadOfWrapping)
{
    // Pairs of bright columns every five: rises of 39000 that agree with their neighbours,
    // a variance far beyond 16 bits. A wrapped threshold would flag them all.
    std::vector<uint16_t> profile(20, 1000);
    for (int x = 3; x < 20; x += 5)
        profile[size_t(x)] = profile[size_t(x + 1)] = 40000;
    const std::vector<uint16_t> data = Rows(profile, 15);
    std::vector<uint16_t> rise(20, 0);
    uint16_t variance = 0, threshold = 0, count = 99;
    FindDefectColumns(data.data(), 20, CXRect(0, 0, 20, 15), nullptr, rise.data(), &variance, &threshold, &count);
    EXPECT_EQ(variance, 65535);
    // No 16-bit rise can exceed 65535, so saturation means that nothing is flagged and the rises
    // are cleared.
    EXPECT_EQ(threshold, 65535);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(rise, std::vector<uint16_t>(20, 0));

    uint16_t mean = 5, var = 5;
    const uint16_t three[3] = {10, 20, 30};
    // A variance needs at least two accepted values; otherwise the call fails and leaves the mean
    // as it was.
    EXPECT_FALSE(ProfileMeanAndVariance(three, 1, 3, 100, &mean, &var)) << "one accepted value";
    EXPECT_EQ(mean, 5);
}

TEST(ColumnProfile, RiseIsTheExcessOverTheFiveColumnMedian)
{
    const uint16_t profile[7] = {10, 10, 30, 10, 5, 10, 10};
    uint16_t rise[7];
    // Column 2 has the median 10 around it and rises by 20. Column 4 lies 5 below its median and
    // gives 0, not a wrapped unsigned value.
    HighPassProfile(profile, 7, rise);
    const uint16_t expected[7] = {0, 0, 20, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint16_t>(rise, rise + 7), std::vector<uint16_t>(expected, expected + 7));
    EXPECT_FALSE(IsBigEndianHost());
}

}  // namespace

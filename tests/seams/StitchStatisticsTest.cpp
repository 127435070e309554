// The stitch correction's window statistics, sample rejection and the probabilities of its
// channel test, the latter against Boost.Math.
#include "processing/seams/StitchCorrection.h"

#include "seams/SeamTestSupport.h"
#include "seams/StitchTestSupport.h"
#include "support/TestLog.h"

#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using seamtest::ScopedKeys;
using namespace stitchtest;

namespace {

/// A stitch object over a flat buffer of type 10 with the seam forced to column 32; its
/// statistics are driven through tables the tests fill.
struct sTables {
    explicit sTables(int32_t height, std::vector<double> blackSd = kBlackSd)
        : keys{{"ForceSplitX", 32}}, buffer(size_t(64) * size_t(height), 500), rows(size_t(height)),
          stats(size_t(height))
    {
        stitch = MakeStitch(buffer, 64, height, 10, blackSd);
        stitch->fRedColumnIndex = 0;
        stitch->fOtherColumnIndex = 1;
    }
    ScopedKeys keys;
    std::vector<uint16_t> buffer;
    std::vector<sStitchRowData> rows;
    std::vector<sStitchRowStat> stats;
    std::unique_ptr<CStitchCorrection> stitch;
};

void AcceptAll(std::vector<sStitchRowStat>& stats, double windowDiff = 0)
{
    for (sStitchRowStat& s : stats)
        for (int32_t k = 0; k < 2; ++k) {
            s.acceptCount[k] = 5;
            s.windowDiff[k] = windowDiff;
            s.meanLevel[k] = 1000;
            s.medianLevel[k] = 1000;
        }
}

int32_t Accepted(const sStitchRowStat& s) { return (s.acceptCount[0] > 0) + (s.acceptCount[1] > 0); }

TEST(StitchWindow, ToleranceFromTheSpreadOfTheLevel)
{
    struct sCase {
        double blackSd;
        double cv;
        double tolerance;
    };
    const sCase cases[] = {{20, 0.01, 5}, {20, 0.5, 20}, {100, 0.2, 50}, {20, 0.1, 8}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.cv);
        sTables t(100, {c.blackSd});
        sStitchChannelStats& all = t.stitch->fAllRowStats[2];
        for (int32_t ch = 0; ch < 4; ++ch) {
            all.meanLevel[ch] = 1000;
            all.sdLevel[ch] = ch == 2 ? 1000 * c.cv : 1;
        }
        EXPECT_DOUBLE_EQ(t.stitch->GetWindowTolerance(2), c.tolerance);
    }
}

TEST(StitchWindow, MediansOfTheOldestOddCountAndEmptyWindows)
{
    sTables t(128);
    for (int32_t y = 0; y < 128; ++y) {
        sStitchRowData& r = t.rows[size_t(y)];
        r.meanLeft[0] = 1000 + y;  // distinct and rising: the median tells which entries it saw
        r.diff[0] = 0;
        r.accept[0] = 1;
        r.meanLeft[1] = 700;
        r.diff[1] = 10;
        r.accept[1] = y % 2 == 0 ? 1 : 0;  // column 1 of the second rows never accepted
    }
    EXPECT_TRUE(t.stitch->ComputeWindowStats(t.rows.data(), t.stats.data(), 1));
    // Row 32, the first computed: 32 accepted pairs (rows 0, 2, ..., 62); the median of the 31
    // oldest is row 30's value, the mean that of all 32.
    const sStitchRowStat& first = t.stats[32];
    EXPECT_EQ(first.acceptCount[0], 32);
    EXPECT_DOUBLE_EQ(first.meanLeft[0], 1031);
    EXPECT_DOUBLE_EQ(first.medianLevel[0], 1030);
    EXPECT_DOUBLE_EQ(first.meanLevel[1], 695);
    EXPECT_DOUBLE_EQ(first.meanRight[1], 690);
    // Column 1 of the second rows: no accepted sample in the window.
    const sStitchRowStat& empty = t.stats[33];
    EXPECT_EQ(empty.acceptCount[1], 0);
    EXPECT_EQ(empty.meanLevel[1], 65536);
    EXPECT_EQ(empty.meanLeft[1], 65536);
    EXPECT_EQ(empty.meanRight[1], 65536);
    EXPECT_EQ(empty.medianLevel[1], 0);
    // Rows before the first computed pair repeat it, unaccepted; so do the rows after the last.
    EXPECT_DOUBLE_EQ(t.stats[4].meanLeft[0], 1031);
    EXPECT_EQ(t.stats[4].acceptCount[0], 0);
    const int32_t E = (128 - 32) & ~1;
    EXPECT_DOUBLE_EQ(t.stats[size_t(E + 2)].meanLeft[0], t.stats[size_t(E - 2)].meanLeft[0]);
    EXPECT_EQ(t.stats[size_t(E + 2)].acceptCount[0], 0);
    // The limited difference: left minus right of the window.
    EXPECT_DOUBLE_EQ(t.stats[40].windowDiff[1], 10);
}

TEST(StitchWindow, MeanAgainstMedianMakesTheCountNegative)
{
    sTables t(128);
    for (int32_t y = 0; y < 128; ++y) {
        sStitchRowData& r = t.rows[size_t(y)];
        // Rows 0..9 far above the rest pull the mean but not the median.
        r.meanLeft[0] = r.meanLeft[1] = y < 10 ? 3000 : 1000;
        r.accept[0] = r.accept[1] = 1;
    }
    t.stitch->ComputeWindowStats(t.rows.data(), t.stats.data(), 1);
    EXPECT_LT(t.stats[32].acceptCount[0], 0);
    EXPECT_EQ(t.stats[32].acceptCount[0], -32);
    // Further down the window holds level rows only.
    EXPECT_EQ(t.stats[60].acceptCount[0], 32);
}

TEST(StitchWindow, ChannelStatistics)
{
    sTables t(40);
    for (int32_t y = 0; y < 40; ++y) {
        sStitchRowData& r = t.rows[size_t(y)];
        r.meanLeft[0] = r.meanLeft[1] = 1000;
        r.diff[0] = y % 2 == 0 ? 4 : -2;
        r.diff[1] = y % 2 == 0 ? 2 : 6;
        r.accept[0] = r.accept[1] = 1;
    }
    sStitchChannelStats stats;
    EXPECT_TRUE(t.stitch->ComputeChannelStats(t.rows.data(), stats, nullptr));
    const double diffs[4] = {4, 2, -2, 6};
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_DOUBLE_EQ(stats.meanDiff[c], diffs[c]);
        EXPECT_DOUBLE_EQ(stats.sdDiff[c], 0);
        EXPECT_DOUBLE_EQ(stats.meanLeft[c], 1000);
        EXPECT_DOUBLE_EQ(stats.meanLevel[c], 1000 - diffs[c] / 2);
    }
    // Only accepted rows with a positive window count count; a channel without any holds 65536.
    for (sStitchRowStat& s : t.stats)
        s.acceptCount[0] = s.acceptCount[1] = 3;
    for (int32_t y = 1; y < 40; y += 2)
        t.rows[size_t(y)].accept[1] = 0;
    sStitchChannelStats accepted;
    EXPECT_TRUE(t.stitch->ComputeChannelStats(t.rows.data(), accepted, t.stats.data()));
    EXPECT_EQ(accepted.meanDiff[3], 65536);
    EXPECT_EQ(accepted.meanLeft[3], 65536);
    EXPECT_DOUBLE_EQ(accepted.meanDiff[2], -2);
    // Differences all exactly 0 fail the sums test.
    for (sStitchRowData& r : t.rows)
        r.diff[0] = r.diff[1] = 0;
    sStitchChannelStats flat;
    EXPECT_FALSE(t.stitch->ComputeChannelStats(t.rows.data(), flat, nullptr));
}

TEST(StitchWindow, GreenDifferenceSignificance)
{
    sStitchChannelStats s;
    for (int32_t c = 0; c < 4; ++c) {
        s.meanLevel[c] = 1000;
        s.meanDiff[c] = 3;
    }
    s.meanDiff[1] = 1;
    s.meanDiff[2] = 3;
    EXPECT_TRUE(CStitchCorrection::IsG1G2diffInsignificant(s));  // 2 whatever the levels
    s.meanDiff[2] = 9.5;
    EXPECT_FALSE(CStitchCorrection::IsG1G2diffInsignificant(s));  // 8.5
    s.meanDiff[2] = 6;
    EXPECT_TRUE(CStitchCorrection::IsG1G2diffInsignificant(s));
}

TEST(StitchReject, PairRuleAndItsKey)
{
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed);
        std::unique_ptr<ScopedKeys> key;
        if (keyed)
            key = std::make_unique<ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
                {"StitchNoRejectAll", 1}});
        sTables t(16);
        AcceptAll(t.stats);
        for (sStitchRowData& r : t.rows)
            r.meanCentre[0] = r.meanCentre[1] = 1000;
        t.stats[4].acceptCount[0] = 0;
        t.stitch->FilterWindow(16, t.rows.data(), t.stats.data());
        EXPECT_EQ(t.stats[4].acceptCount[1] > 0, keyed);
        EXPECT_EQ(Accepted(t.stats[5]), keyed ? 2 : 0);
        EXPECT_EQ(Accepted(t.stats[6]), 2);
    }
}

TEST(StitchReject, SeamAndJumpTests)
{
    sTables t(16);
    AcceptAll(t.stats);
    for (sStitchRowData& r : t.rows)
        r.meanCentre[0] = r.meanCentre[1] = 1000;
    t.rows[8].meanCentre[1] = 1061;  // beyond the tolerance of 60
    // The median jumps by 65 at row 2 (not tested: its pair begins below row 3) and at row 12.
    for (int32_t y = 2; y < 16; ++y)
        for (int32_t k = 0; k < 2; ++k)
            t.stats[size_t(y)].medianLevel[k] = t.rows[size_t(y)].meanCentre[k] = y < 12 ? 1065 : 1130;
    t.rows[8].meanCentre[1] = 1126;
    const int32_t rejected = t.stitch->FilterWindow(16, t.rows.data(), t.stats.data());
    EXPECT_EQ(Accepted(t.stats[2]), 2);
    EXPECT_EQ(Accepted(t.stats[8]) + Accepted(t.stats[9]), 0);
    EXPECT_EQ(Accepted(t.stats[12]) + Accepted(t.stats[13]), 0);
    EXPECT_EQ(Accepted(t.stats[14]), 2);
    EXPECT_GE(rejected, 8);
}

TEST(StitchReject, NothingKeptWritesTheRejectedAllLine)
{
    ScopedKeys log{{"LogStitch", 3}};
    sTables t(40);
    t.stitch->fYactiveBayerStart = 40;  // no pair in the active range
    CStitchLogTail tail;
    EXPECT_EQ(t.stitch->FilterWindow(40, t.rows.data(), t.stats.data()), 0);
    EXPECT_NE(tail.Text().find("FilterWindow rejected all (0) samples"), std::string::npos);
}

TEST(StitchReject, VaryingRunsAreTrimmedToTheirMiddle)
{
    struct sCase {
        const char* name;
        int32_t pairs;
        double ranges[4];  // of the four series, spread linearly over the run
        int32_t dropFront, keep;
    };
    const sCase cases[] = {
        {"7 pairs are never trimmed", 7, {50, 50, 50, 50}, 0, 7},
        {"8 pairs within 10 stay", 8, {10, 10, 0, 0}, 0, 8},
        {"8 pairs with 10.5", 8, {10.5, 0, 0, 0}, 1, 6},
        {"20 pairs at q 0.5", 20, {20, 20, 0, 0}, 5, 10},
        {"9 pairs at q 0.25", 9, {12, 0, 0, 0}, 1, 6},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t height = 2 + 2 * c.pairs + 4;
        sTables t(height);
        AcceptAll(t.stats);
        // Rows 0, 1 and the last four are rejected: the run lies between.
        for (int32_t y : {0, 1, height - 4, height - 3, height - 2, height - 1})
            t.stats[size_t(y)].acceptCount[0] = t.stats[size_t(y)].acceptCount[1] = 0;
        for (int32_t p = 0; p < c.pairs; ++p)
            for (int32_t s = 0; s < 4; ++s)
                t.stats[size_t(2 + 2 * p + s / 2)].windowDiff[s % 2] = c.ranges[s] * p / (c.pairs - 1) + s;
        const std::vector<sStitchRowStat> before = t.stats;
        const int32_t rejected = t.stitch->TrimVaryingRuns(height, t.stats.data());
        EXPECT_EQ(rejected, 4 * (c.pairs - c.keep));
        for (int32_t p = 0; p < c.pairs; ++p) {
            const sStitchRowStat& a = t.stats[size_t(2 + 2 * p)];
            const bool kept = p >= c.dropFront && p < c.dropFront + c.keep;
            ASSERT_EQ(Accepted(a) + Accepted(t.stats[size_t(3 + 2 * p)]), kept ? 4 : 0) << "pair " << p;
            if (kept && c.keep != c.pairs) {
                // The kept pairs take each series' median (the lower middle for an even count).
                const int32_t rank = c.pairs % 2 == 1 ? c.pairs / 2 : c.pairs / 2 - 1;
                EXPECT_DOUBLE_EQ(a.windowDiff[0], before[size_t(2 + 2 * rank)].windowDiff[0]);
            } else if (kept) {
                EXPECT_EQ(a.windowDiff[0], before[size_t(2 + 2 * p)].windowDiff[0]);
            }
        }
    }
}

TEST(StitchReject, RunReachingTheBottomIsNotTrimmed)
{
    sTables t(24);
    AcceptAll(t.stats);
    t.stats[0].acceptCount[0] = 0;
    for (int32_t y = 0; y < 24; ++y)
        t.stats[size_t(y)].windowDiff[0] = 3 * y;
    EXPECT_EQ(t.stitch->TrimVaryingRuns(24, t.stats.data()), 0);
    EXPECT_EQ(Accepted(t.stats[10]), 2);
    EXPECT_EQ(t.stats[10].windowDiff[0], 30);
}

TEST(StitchReject, ShortIslesAndNoisyIsles)
{
    struct sCase {
        const char* name;
        int32_t islandStart;  // seven rows from here, followed by a rejected row
        double noise;         // alternating windowDiff spread
        bool rejected;
    };
    const sCase cases[] = {
        {"7 rows before row 20", 13, 0, true},
        {"7 rows before row 8 are kept when quiet", 1, 0, false},
        {"7 rows before row 8 go when noisy", 1, 30, true},
        {"a long quiet island stays", -1, 0, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sTables t(40);
        AcceptAll(t.stats, 5);
        if (c.islandStart >= 0) {
            for (int32_t y = 0; y < 40; ++y)
                if (y < c.islandStart || y >= c.islandStart + 7)
                    t.stats[size_t(y)].acceptCount[0] = 0;
            for (int32_t y = c.islandStart; y < c.islandStart + 7; ++y)
                t.stats[size_t(y)].windowDiff[1] = 5 + (y % 4 < 2 ? c.noise : -c.noise);
        } else {
            t.stats[30].acceptCount[0] = 0;
        }
        t.stitch->FilterIsles(t.stats.data());
        const int32_t row = c.islandStart >= 0 ? c.islandStart + 3 : 20;
        EXPECT_EQ(Accepted(t.stats[size_t(row)]) == 0, c.rejected);
        // The island still open at the end is not tested.
        EXPECT_EQ(Accepted(t.stats[39]), c.islandStart >= 0 ? 1 : 2);
    }
}

// Boost's regularised incomplete beta as the peer.
TEST(StitchProbability, IncompleteBetaAgainstBoost)
{
    struct sCase {
        double a, b, x;
    };
    const sCase cases[] = {{0.5, 0.5, 0.3},  {1, 1, 0.25},  {2, 3, 0.4},  {5, 0.5, 0.9},   {10, 0.5, 0.5},
                           {50, 0.5, 0.97},  {0.5, 7, 0.1}, {3, 3, 0.5},  {25, 0.5, 0.99}, {120, 0.5, 0.995},
                           {1.5, 0.5, 0.01}, {4, 9, 0.7},   {8, 2, 0.05}, {0.8, 1.7, 0.6}, {60, 0.5, 0.8}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.x);
        const double expected = boost::math::ibeta(c.a, c.b, c.x);
        const double got = CStitchCorrection::IncompleteBeta(c.a, c.b, c.x);
        EXPECT_NEAR(got, expected, 1e-6 * std::fabs(expected));
    }
    EXPECT_EQ(CStitchCorrection::IncompleteBeta(2, 3, 0), 0);
    EXPECT_EQ(CStitchCorrection::IncompleteBeta(2, 3, 1), 1);
    EXPECT_EQ(CStitchCorrection::IncompleteBeta(2, 3, -0.1), -1);
    EXPECT_EQ(CStitchCorrection::IncompleteBeta(2, 3, 1.5), -1);
}

// Boost's Student's t distribution as the peer of the two-sided probability.
TEST(StitchProbability, TTestAgainstBoost)
{
    struct sCase {
        int32_t na, nb;
        double meanA, meanB, sdA, sdB;
    };
    const sCase cases[] = {{10, 12, 0, 0.5, 1, 1},   {30, 30, 4, 3, 2, 2.5}, {5, 50, 1, 1.2, 0.5, 0.4},
                           {200, 180, 2, 2.3, 3, 3}, {3, 3, 0, 4, 1, 1},     {2, 2, 0, 0.1, 1, 2},
                           {100, 3, 5, 5, 1, 1},     {40, 40, 0, 2, 4, 4}};
    std::mt19937 random(3);
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.na << " " << c.nb << " " << c.meanA << " " << c.meanB);
        std::normal_distribution<double> da(c.meanA, c.sdA), db(c.meanB, c.sdB);
        std::vector<double> a(size_t(c.na)), b(size_t(c.nb));
        for (double& v : a)
            v = da(random);
        for (double& v : b)
            v = db(random);
        double t = 0;
        const double p = CStitchCorrection::TTestProbability(a.data(), c.na, b.data(), c.nb, t);
        // The pooled two-sample statistic with population variances, as the channel test forms it.
        auto meanVar = [](const std::vector<double>& v, double& mean, double& var) {
            mean = var = 0;
            for (double x : v)
                mean += x;
            mean /= double(v.size());
            for (double x : v)
                var += (x - mean) * (x - mean);
            var /= double(v.size());
        };
        double ma, va, mb, vb;
        meanVar(a, ma, va);
        meanVar(b, mb, vb);
        const int32_t df = c.na + c.nb - 2;
        const double s2 = ((c.nb - 1) * vb + (c.na - 1) * va) / df;
        const double expectedT = (ma - mb) / std::sqrt(s2 * (1.0 / c.na + 1.0 / c.nb));
        EXPECT_NEAR(t, expectedT, 1e-9 * std::fabs(expectedT));
        boost::math::students_t dist(df);
        const double expected = 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(expectedT)));
        EXPECT_NEAR(p, expected, 1e-6 * expected);
    }
}

TEST(StitchProbability, TTestsThatCannotBeComputed)
{
    const double a[3] = {1, 2, 3}, b[1] = {4}, flat[3] = {5, 5, 5}, flat2[3] = {7, 7, 7};
    double t = 0;
    EXPECT_EQ(CStitchCorrection::TTestProbability(a, 0, b, 1, t), -1);
    EXPECT_TRUE(lgtest::LogContains("n0=0"));
    EXPECT_EQ(CStitchCorrection::TTestProbability(a, 3, b, 0, t), -1);
    EXPECT_TRUE(lgtest::LogContains("n1=0"));
    EXPECT_EQ(CStitchCorrection::TTestProbability(b, 1, b, 1, t), -1);
    EXPECT_TRUE(lgtest::LogContains("df=0"));
    EXPECT_EQ(t, -1);
    // No spread: equal means cannot be told apart, different means plainly differ.
    EXPECT_EQ(CStitchCorrection::TTestProbability(flat, 3, flat, 3, t), -1);
    EXPECT_TRUE(lgtest::LogContains("tDen=0"));
    EXPECT_EQ(CStitchCorrection::TTestProbability(flat, 3, flat2, 3, t), 0);
}

TEST(StitchProbability, ChannelTestWithEvenRowSamplesOnly)
{
    // Means that pass every other vote; the t-tests decide. Only even rows hold samples, so
    // the tests against odd rows are not computed and do not count as a difference.
    for (const bool differ : {true, false}) {
        SCOPED_TRACE(differ);
        sTables t(200);
        std::mt19937 random(5);
        std::normal_distribution<double> noise(0, 2);
        for (int32_t y = 0; y < 200; ++y) {
            sStitchRowData& r = t.rows[size_t(y)];
            r.accept[0] = r.accept[1] = y % 2 == 0;
            r.diff[0] = 4 + noise(random);
            r.diff[1] = (differ ? -2 : 4) + noise(random);
        }
        sStitchChannelStats stats;
        const double m[4] = {4, -2, -2, 6};
        std::copy(m, m + 4, stats.meanDiff);
        EXPECT_EQ(t.stitch->ComputeChannelOffset(t.rows.data(), stats), differ);
        // The offsets are written whatever the outcome.
        EXPECT_EQ(t.stitch->fChannelOffsetLeft[3], -3);
        EXPECT_EQ(t.stitch->fChannelOffsetRight[0], 2);
    }
}

}  // namespace

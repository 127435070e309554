/*
 * Checks the running statistics: sums alone, sums with extremes, and sums with extremes and a
 * histogram. Samples go in one at a time through CollectStat, and ComputeStat, the fractiles or
 * the histogram window then read the result. Much of the checking is about state that has gone
 * stale or was never filled: empty sets, extremes after a discard, and samples outside the bins.
 * Warnings are part of the expected behaviour; some go to the log, which is a global shared by the
 * tests, and others to stderr, which is captured around the calls that write to it.
 */
#include "core/image/Statistics.h"

#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

template <typename T>
class StatisticsTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, unsigned short, int>;
// A TYPED_TEST of this suite runs once for each of these types, so its samples must be values that
// all three can hold.
TYPED_TEST_SUITE(StatisticsTypes, ElementTypes);

struct sSumsCase {
    const char* name;
    std::vector<int> samples;
    bool valid;
    double mean;
    double sd;
    double minimum;  // what CStatMinMax reports
    double maximum;
};

// With no samples ComputeStat returns false but still fills in sd = -1 and a minimum above the
// maximum, which no real set can give. The sd divides by n, not n - 1: for 1 to 4 the squared
// distances add up to 5, and 5 / 4 = 1.25. Rising and falling order must give the same extremes.
const sSumsCase kSumsCases[] = {
    {"none", {}, false, 0, -1, 65535, 0},
    {"one", {7}, true, 7, 0, 7, 7},
    {"one to four", {1, 2, 3, 4}, true, 2.5, std::sqrt(1.25), 1, 4},
    {"falling", {4, 3, 2, 1}, true, 2.5, std::sqrt(1.25), 1, 4},
};

TYPED_TEST(StatisticsTypes, SumsAndExtremesOverEveryElementType)
{
    for (const sSumsCase& c : kSumsCases) {
        SCOPED_TRACE(c.name);
        CStatistics<TypeParam> plain("plain");
        CStatMinMax<TypeParam> minMax("minmax");
        CStatHist<TypeParam> hist("hist", TypeParam(0), TypeParam(65535), 65536);
        for (int s : c.samples) {
            EXPECT_TRUE(plain.CollectStat(TypeParam(s)));
            EXPECT_TRUE(minMax.CollectStat(TypeParam(s)));
            EXPECT_TRUE(hist.CollectStat(TypeParam(s)));
        }
        sStatValues p, m, h;
        EXPECT_EQ(plain.ComputeStat(p, false), c.valid);
        EXPECT_EQ(minMax.ComputeStat(m, false), c.valid);
        EXPECT_EQ(hist.ComputeStat(h, false), c.valid);
        for (const sStatValues* v : {&p, &m, &h}) {
            EXPECT_EQ(v->nSamples, int32_t(c.samples.size()));
            EXPECT_DOUBLE_EQ(v->mean, c.mean);
            EXPECT_NEAR(v->sd, c.sd, 1e-12);
        }
        // A plain statistic keeps no extremes, whatever it collected.
        EXPECT_EQ(p.minimum, 65535);
        EXPECT_EQ(p.maximum, 0);
        EXPECT_EQ(m.minimum, c.minimum);
        EXPECT_EQ(m.maximum, c.maximum);
        EXPECT_EQ(h.minimum, c.minimum);
        EXPECT_EQ(h.maximum, c.maximum);
    }
}

TEST(Statistics, AnEmptySetTracesOnlyWhenVerbose)
{
    CStatistics<int> quiet("quiet");
    sStatValues v;
    // Only the growth of the log is checked, so lines it already holds do not matter.
    const size_t before = gDebugManager->GetLogLines().size();
    EXPECT_FALSE(quiet.ComputeStat(v, false));
    EXPECT_EQ(gDebugManager->GetLogLines().size(), before);
    EXPECT_FALSE(quiet.ComputeStat(v, true));
    EXPECT_TRUE(lgtest::LogContains("UStatistics ComputeStat(): fNsamples=0"));
}

TEST(Statistics, DiscardedSamplesLeaveTheExtremesUnreliable)
{
    CStatMinMax<unsigned short> named("RowStatDiscard");
    for (unsigned short s : {10, 20, 30})
        named.CollectStat(s);
    // The sums can give a sample back, (60 - 30) / 2 = 15, but the old maximum says nothing about
    // the next largest sample. ComputeStat therefore reports the extremes of an empty set, 65535
    // and 0.
    EXPECT_TRUE(named.DiscardStat(30));
    sStatValues v;
    EXPECT_TRUE(named.ComputeStat(v, true));
    EXPECT_EQ(v.nSamples, 2);
    EXPECT_DOUBLE_EQ(v.mean, 15);
    EXPECT_EQ(v.minimum, 65535);
    EXPECT_EQ(v.maximum, 0);
    EXPECT_TRUE(lgtest::LogContains("Warning! RowStatDiscard::ComputeStat() fMinimum=10, fMaximum=30 unreliable"));

    // Stale extremes: each getter warns on stderr and hands back the other extreme.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(named.GetMinimum(), 30);
    EXPECT_EQ(named.GetMaximum(), 10);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning! RowStatDiscard::GetMinimum() Minimum=10 unreliable\n"), std::string::npos);
    EXPECT_NE(err.find("Warning! RowStatDiscard::GetMaximum() max=30 unreliable\n"), std::string::npos);

    // A new sample after a reset seeds valid extremes again.
    named.ResetStat();
    named.CollectStat(5);
    EXPECT_TRUE(named.IsMinMaxValid());
    EXPECT_EQ(named.GetMinimum(), 5);

    CStatistics<int> empty(nullptr);
    // With nothing to take out, the count must stay at 0 instead of dropping to -1.
    EXPECT_FALSE(empty.DiscardStat(1));
    EXPECT_EQ(empty.GetCount(), 0);
}

TEST(Statistics, DiscardExtremesTakesOutTheSmallestThenTheLargest)
{
    struct sCase {
        std::vector<double> samples;
        bool result;
        int32_t left;
        double mean;  // of what is left, when anything is
    };
    // A single sample goes as the smallest and leaves none to go as the largest, so the result is
    // false although the set is now empty. In the last case 1 and 100 go, and (5 + 9) / 2 = 7.
    const sCase cases[] = {
        {{}, false, 0, 0},
        {{8}, false, 0, 0},
        {{8, 2}, true, 0, 0},
        {{1, 5, 9, 100}, true, 2, 7},
    };
    for (const sCase& c : cases) {
        CStatMinMax<double> s("Extremes");
        for (double x : c.samples)
            s.CollectStat(x);
        EXPECT_EQ(s.DiscardExtremes(false), c.result) << c.samples.size();
        EXPECT_EQ(s.GetCount(), c.left);
        sStatValues v;
        if (c.left > 0) {
            ASSERT_TRUE(s.ComputeStat(v, false));
            EXPECT_DOUBLE_EQ(v.mean, c.mean);
        }
    }
    // A second call finds the extremes stale: it says so and goes on.
    CStatMinMax<int> twice(nullptr);
    for (int x : {1, 2, 3, 4, 5})
        twice.CollectStat(x);
    twice.DiscardExtremes(true);
    EXPECT_TRUE(twice.DiscardExtremes(true));
    // The statistic was built without a name, so the message carries the class name in its place.
    // The values 1 and 5 are the extremes from before the first call.
    EXPECT_TRUE(lgtest::LogContains("Warning! CStatMinMax::DiscardExtremes() jeopardizes min=1, max=5"));
}

TEST(Statistics, HistogramBinsTruncatedSamplesAndRefusesThoseOutside)
{
    CStatHist<double> hist("Pixels", 0, 65535, 65536);
    EXPECT_EQ(hist.GetIntervals(), 65536);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(hist.CollectStat(12.7));
    // Both samples outside the bins are refused, but only the one above them writes to stderr; two
    // separate captures tell the cases apart.
    EXPECT_FALSE(hist.CollectStat(-3));
    const std::string belowErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(belowErr, "");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(hist.CollectStat(70000));
    const std::string aboveErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(aboveErr,
              "Error! CStatHist<T>::CollectStat(70000.000000) fHistOfs=0: index=70000>=fHistIntervals=65536\n");

    EXPECT_EQ(hist.GetBinCount(12), 1);
    EXPECT_EQ(hist.GetBinCount(13), 0);
    // The refused samples stay in the sums and the extremes.
    sStatValues v;
    ASSERT_TRUE(hist.ComputeStat(v, false));
    // All three samples count, even though CollectStat returned false for two of them.
    EXPECT_EQ(v.nSamples, 3);
    EXPECT_EQ(v.minimum, -3);
    EXPECT_EQ(v.maximum, 70000);

    hist.ResetStat();
    EXPECT_EQ(hist.GetBinCount(12), 0);
    EXPECT_EQ(hist.GetCount(), 0);

    // A histogram of seam differences starts at a negative value.
    CStatHist<int> diff("Diff", -4095, 4095, 8192);
    EXPECT_TRUE(diff.CollectStat(-4095));
    EXPECT_TRUE(diff.CollectStat(4095));
    EXPECT_EQ(diff.GetBinCount(-4095), 1);
    EXPECT_EQ(diff.ComputeFractile(false, 1.0), 4095);
}

TEST(Statistics, FractilesWalkTheCumulativeCounts)
{
    CStatHist<unsigned short> hist("Fractiles", 0, 65535, 65536);
    for (unsigned short s : {10, 10, 20, 30})
        hist.CollectStat(s);
    struct sCase {
        double fraction;
        int32_t value;
    };
    // A fractile is the first bin where the cumulative share reaches the fraction: 2/4 at 10, 3/4
    // at 20, 4/4 at 30. Fraction 0 is already reached in bin 0, while 1.5 is never reached and
    // gives -1.
    for (const sCase& c : {sCase{0.5, 10}, sCase{0.75, 20}, sCase{1.0, 30}, sCase{0.0, 0}, sCase{1.5, -1}})
        EXPECT_EQ(hist.ComputeFractile(false, c.fraction), c.value) << c.fraction;

    // Samples above the bins still count: their share is never reached.
    CStatHist<int> small("Small", 0, 99, 100);
    ::testing::internal::CaptureStderr();
    small.CollectStat(5);
    small.CollectStat(500);
    ::testing::internal::GetCapturedStderr();
    // The bins hold one sample of two: the share reaches 0.5 at 5 and goes no higher, so 1.0 gives
    // -1.
    EXPECT_EQ(small.ComputeFractile(false, 0.5), 5);
    EXPECT_EQ(small.ComputeFractile(false, 1.0), -1);

    // The range ends before it starts, so even fraction 0, which otherwise gives the first bin,
    // gives -1.
    CStatHist<int> reversed("Reversed", 10, 5, 16);
    EXPECT_EQ(reversed.ComputeFractile(false, 0.0), -1);
}

TEST(Statistics, MeanAndSdOfAHistogramWindow)
{
    CStatHist<unsigned short> hist("Window", 0, 65535, 65536);
    for (unsigned short s : {100, 200, 200, 300, 5000})
        hist.CollectStat(s);
    struct sCase {
        unsigned lo, hi;
        double mean, sd;
        int32_t count;
    };
    // Both ends of the window are included: 0 to 300 takes in the 300, with mean 800 / 4 = 200 and
    // variance (10000 + 10000) / 4 = 5000. Over the whole set the mean is 5800 / 5 = 1160.
    const sCase cases[] = {
        {0, 65535, 1160, std::sqrt(3690400.0), 5},
        {150, 250, 200, 0, 2},
        {0, 300, 200, std::sqrt(5000.0), 4},
        {1000, 2000, 0, -1, 0},  // no counts in the window
        {400, 300, 0, -1, 0},    // start after end
    };
    for (const sCase& c : cases) {
        // No case expects 99, so a window without counts must overwrite both outputs too, with sd
        // = -1 and count = 0.
        double sd = 99;
        int32_t count = 99;
        EXPECT_DOUBLE_EQ(hist.MeanSdfromHist(sd, c.lo, c.hi, &count, false), c.mean) << c.lo;
        EXPECT_NEAR(sd, c.sd, 1e-9) << c.lo;
        EXPECT_EQ(count, c.count) << c.lo;
    }
    double sd = 0;
    // The count is optional, and nullptr leaves it out without changing the mean.
    EXPECT_DOUBLE_EQ(hist.MeanSdfromHist(sd, 0, 65535, nullptr, false), 1160);
}

TEST(Statistics, FormatStatWritesOneLine)
{
    struct sCase {
        const char* name;
        std::vector<int> samples;
        bool valid;
        const char* text;
    };
    // A name is right-aligned in ten characters, here seven spaces and Red, and a space follows
    // it. Without a name the whole field is dropped. An invalid set is still written out in full,
    // after a prefix that marks it.
    const sCase cases[] = {
        {"Red", {1, 3}, true, "       Red Min=1, Max=3, Mean=2, SD=1, Num=2\n"},
        {nullptr, {1, 3}, true, "Min=1, Max=3, Mean=2, SD=1, Num=2\n"},
        {"Red", {}, false, "Invalid Stats!        Red Min=65535, Max=0, Mean=0, SD=-1, Num=0\n"},
        {nullptr, {}, false, "Invalid Stats! Min=65535, Max=0, Mean=0, SD=-1, Num=0\n"},
    };
    for (const sCase& c : cases) {
        CStatMinMax<int> s(c.name);
        for (int x : c.samples)
            s.CollectStat(x);
        char line[200];
        EXPECT_EQ(s.FormatStat(line, false), c.valid);
        EXPECT_STREQ(line, c.text);
    }
    // A short buffer is filled, never overrun.
    CStatistics<int> plain("Long");
    char shortLine[8];
    plain.FormatStat(shortLine, false);
    // Eight characters hold the seven letters of Invalid and the terminating zero.
    EXPECT_STREQ(shortLine, "Invalid");
}

}  // namespace

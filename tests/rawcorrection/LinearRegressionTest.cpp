/*
 * Feeds sample pairs to a least-squares accumulator and compares slope, intercept, correlation and
 * deviation with known lines. Further tests check that merging or removing samples gives the same
 * fit as adding the right ones, and that the static functions working on plain sums agree with the
 * accumulator.
 */
#include "processing/rawcorrection/LinearRegression.h"

#include <gtest/gtest.h>

namespace {

TEST(LinearRegression, FitsALineAndItsRatios)
{
    // A correlation of -1 in the table means that it is not checked. The decreasing line expects
    // 1, so the sign of the slope does not show in the correlation. With a single x the slope is 0
    // and the intercept the mean of y, (1 + 3) / 2 = 2.
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> samples;
        double slope, intercept, correlation;
    } cases[] = {
        {"through origin", {{1, 2}, {2, 4}, {3, 6}}, 2, 0, 1},
        {"decreasing", {{0, 10}, {1, 8}, {2, 6}, {3, 4}}, -2, 10, 1},
        {"one x", {{5, 1}, {5, 3}}, 0, 2, -1},
        {"one sample", {{4, 7}}, 0, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLinearRegression fit;
        for (auto [x, y] : c.samples)
            fit.Add(x, y);
        // Starting at 99 shows that Fit writes both results even when they are 0.
        double slope = 99, intercept = 99;
        fit.Fit(slope, intercept);
        EXPECT_DOUBLE_EQ(slope, c.slope);
        EXPECT_DOUBLE_EQ(intercept, c.intercept);
        EXPECT_DOUBLE_EQ(fit.Slope(), c.slope);
        if (c.correlation >= 0) {
            EXPECT_DOUBLE_EQ(fit.Correlation(), c.correlation);
        }
        if (c.samples.size() < 2) {
            EXPECT_EQ(fit.StdDevY(), 0);
            EXPECT_EQ(fit.FittedRatio(3), 0);
        }
    }
    CLinearRegression fit;
    for (double x : {1.0, 2.0, 3.0})
        fit.Add(x, 2 * x);
    EXPECT_DOUBLE_EQ(fit.FittedRatio(3), 2);
    // At x = 0 there is no ratio to form, and the result is 0 instead of a division by zero.
    EXPECT_EQ(fit.FittedRatio(0), 0);
    EXPECT_DOUBLE_EQ(fit.SlopeThroughOrigin(), 2);
    EXPECT_DOUBLE_EQ(fit.SlopeWithIntercept(0), 2);
}

TEST(LinearRegression, RemoveAndMergeMatchAddingTheSamples)
{
    CLinearRegression all, left, right;
    for (int i = 0; i < 20; ++i) {
        const double x = i * 0.5, y = 3 * x - 1 + (i % 3) * 0.25;
        all.Add(x, y);
        (i < 7 ? left : right).Add(x, y);
    }
    left.Merge(right);
    double s1 = 0, i1 = 0, s2 = 0, i2 = 0;
    all.Fit(s1, i1);
    left.Fit(s2, i2);
    EXPECT_DOUBLE_EQ(s1, s2);
    EXPECT_DOUBLE_EQ(i1, i2);
    EXPECT_NEAR(all.StdDevY(), left.StdDevY(), 1e-12);

    const double before = all.Slope();
    all.Add(100, -50);
    EXPECT_NE(all.Slope(), before);
    // Removing subtracts from running sums that the far sample had enlarged, so rounding remains
    // and the slope is compared with a tolerance.
    all.Remove(100, -50);
    EXPECT_NEAR(all.Slope(), before, 1e-9);
    EXPECT_EQ(all.GetCount(), 20u);
}

TEST(LinearRegression, LooseSumFunctionsAgreeWithTheAccumulator)
{
    CLinearRegression fit;
    double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    // A parabola keeps the fit imperfect: for x from 0 to 9 the slope is 4.5 and the intercept -6,
    // so neither is trivial.
    for (int i = 0; i < 10; ++i) {
        const double x = i, y = 0.5 * i * i;
        fit.Add(x, y);
        sx += x, sy += y, sxy += x * y, sxx += x * x, syy += y * y;
    }
    // The sums go in as xx, x, xy, y. All are doubles, so a swapped pair would still compile.
    EXPECT_DOUBLE_EQ(CLinearRegression::SlopeFromSums(sxx, sx, sxy, sy, 10), fit.Slope());
    double slope = 0, intercept = 0, a = 0, b = 0;
    fit.Fit(slope, intercept);
    EXPECT_DOUBLE_EQ(CLinearRegression::InterceptFromSums(sxx, sx, sxy, sy, 10), intercept);
    ASSERT_TRUE(CLinearRegression::FitFromSums(a, b, sxx, sx, sxy, sy, 10));
    EXPECT_DOUBLE_EQ(a, slope);
    EXPECT_DOUBLE_EQ(CLinearRegression::CorrelationFromSums(sxx, sx, sxy, sy, syy, 10), fit.Correlation());
    EXPECT_DOUBLE_EQ(CLinearRegression::StdDevFromSums(sy, syy, 10), fit.StdDevY());
    a = b = 7;
    // One sample gives no line: the call returns false and leaves the outputs as they were.
    EXPECT_FALSE(CLinearRegression::FitFromSums(a, b, 1, 1, 1, 1, 1));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(CLinearRegression::InterceptFromSums(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(CLinearRegression::StdDevFromSums(5, 25, 1), 0);
}

}  // namespace

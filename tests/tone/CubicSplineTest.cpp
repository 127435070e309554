// The natural and clamped cubic spline and its refusals.
#include "processing/tone/CubicSpline.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

TEST(CubicSpline, NaturalThroughThreePoints)
{
    const double x[] = {0, 0.5, 1};
    const double y[] = {0, 0.25, 1};
    CCubicSpline s;
    ASSERT_TRUE(s.SetPoints(x, y, 3));
    EXPECT_DOUBLE_EQ(s.Evaluate(0), 0);
    EXPECT_DOUBLE_EQ(s.Evaluate(0.5), 0.25);
    EXPECT_DOUBLE_EQ(s.Evaluate(1), 1);
    // Natural ends: the middle second derivative is 3, so the first segment's midpoint
    // sits 1.125 x 0.25 / 6 below the chord.
    EXPECT_DOUBLE_EQ(s.Evaluate(0.25), 0.078125);
    EXPECT_DOUBLE_EQ(s.Evaluate(0.75), 0.578125);
}

// With the true end slopes a clamped spline reproduces a cubic exactly, also past the ends.
TEST(CubicSpline, ClampedEndsReproduceACubic)
{
    const double x[] = {0, 1, 2, 3};
    const double y[] = {0, 1, 8, 27};
    double y2[4];
    spline(x, y, 4, 0.0, 27.0, y2);
    for (double at : {0.5, 1.5, 2.25, 3.5}) {
        double v = 0;
        ASSERT_TRUE(splint(x, y, y2, 4, &v, at));
        EXPECT_NEAR(v, at * at * at, 1e-12) << at;
    }
}

TEST(CubicSpline, RefusesPointsThatDoNotRise)
{
    const struct {
        const char* name;
        double x[3];
        int count;
    } cases[] = {{"equal", {0, 0.5, 0.5}, 3}, {"falling", {0, 0.6, 0.4}, 3}, {"one point", {0, 1, 2}, 1}};
    const double y[] = {0, 0.5, 1};
    for (const auto& c : cases) {
        CCubicSpline s;
        EXPECT_FALSE(s.SetPoints(c.x, y, c.count)) << c.name;
        EXPECT_EQ(s.GetCount(), 0) << c.name;
        EXPECT_DOUBLE_EQ(s.Evaluate(0.3), 0.3) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("Bad xa input to routine splint"));
}

TEST(CubicSpline, SplintOnEqualXGivesTheSegmentStart)
{
    // Below the range the bisection ends on the first segment, which has no width here.
    const double x[] = {0, 0, 1};
    const double y[] = {3, 5, 7};
    const double y2[] = {0, 0, 0};
    double v = -1;
    EXPECT_FALSE(splint(x, y, y2, 3, &v, -0.5));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(lgtest::LogContains("Bad xa input to routine splint"));
}

}  // namespace

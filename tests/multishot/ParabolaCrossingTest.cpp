/*
 * Checks FindParabolaCrossing, which finds the offset from a centre sample where the parabola
 * through three neighbouring samples reaches a level. A table covers found and refused cases, and
 * the last test puts the offset back into the polynomial.
 */
#include "processing/multishot/ParabolaCrossing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct sCrossingCase {
    const char* name;
    double before, centre, after, level;
    bool found;
    double offset;  // expected when found
};

TEST(ParabolaCrossing, CasesOfTheThreeSampleParabola)
{
    // With a = (before + after) / 2 - centre and b = (after - before) / 2, the curved case has a =
    // 10 and b = 20, so level 120 gives x^2 + 2x - 1 = 0 and x = sqrt(2) - 1.
    const sCrossingCase cases[] = {
        {"collinear", 0, 100, 200, 150, true, 0.5},
        {"curved, nearer root", 100, 110, 140, 120, true, 0.4142135623730951},
        {"level at the centre", 100, 110, 140, 110, true, 0.0},
        {"symmetric peak takes the second root", 100, 200, 100, 150, true, -0.7071067811865476},
        {"above the peak", 100, 200, 100, 250, false, 0},
        {"three equal samples", 70, 70, 70, 70, false, 0},
        {"collinear beyond the neighbours", 0, 10, 20, 50, true, 4.0},
    };
    for (const sCrossingCase& c : cases) {
        // No case expects this value, so a refused call that still wrote the offset would show.
        const double untouched = -123.25;
        double offset = untouched;
        const bool found = FindParabolaCrossing(offset, c.level, c.before, c.centre, c.after);
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found)
            EXPECT_DOUBLE_EQ(offset, c.offset) << c.name;
        else
            EXPECT_EQ(offset, untouched) << c.name;
    }
}

TEST(ParabolaCrossing, EqualSamplesFindNothingAtAnyLevelAndNaNIsRefused)
{
    double offset = 9;
    for (double level : {0.0, 70.0, 1e9})
        EXPECT_FALSE(FindParabolaCrossing(offset, level, 70, 70, 70));
    EXPECT_FALSE(FindParabolaCrossing(offset, std::numeric_limits<double>::quiet_NaN(), 100, 200, 100));
    EXPECT_EQ(offset, 9);
}

TEST(ParabolaCrossing, FoundOffsetLiesOnTheParabola)
{
    // q(x) = a x^2 + b x + c must reach the level at the offset found.
    const double before = 310, centre = 400, after = 820, level = 600;
    double x = 0;
    ASSERT_TRUE(FindParabolaCrossing(x, level, before, centre, after));
    const double b = (after - before) / 2, a = (before + after) / 2 - centre;
    EXPECT_NEAR(a * x * x + b * x + centre, level, 1e-9);
    // Level 600 lies between centre 400 and after 820, so the root belongs on that side.
    EXPECT_GT(x, 0);
    EXPECT_LT(x, 1);
}

}  // namespace

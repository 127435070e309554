/*
 * Checks the rectangle, point, transform and line helpers with cases small enough to work out by
 * hand. Rectangles are an origin and a size, and angles run counter-clockwise in degrees with y
 * upwards. Most tests are tables whose results are computed while the table is being built, and a
 * loop then compares them under the name of the case. Opposite conversions are fed each other's
 * results, so an error in one direction shows up on its own.
 */
#include "core/foundation/ScreenGeometry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void ExpectRect(NSRect got, NSRect want, const std::string& what, double tol = 1e-9)
{
    EXPECT_TRUE(RectsNearlyEqual(tol, got, want))
        << what << ": got (" << got.origin.x << ", " << got.origin.y << ", " << got.size.width << ", "
        << got.size.height << ")";
}

void ExpectPoint(NSPoint got, NSPoint want, const std::string& what, double tol = 1e-9)
{
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
}

TEST(ScreenGeometry, RectFunctions)
{
    // Worked by hand: turning 4 x 2 by 90 about its centre (2, 1) gives x from 1 to 3 and y from
    // -1 to 3, while about (0, 0) it gives x from -2 to 0 and y from 0 to 4. A 2:1 shape in a
    // square of 100 is 50 high and starts at 25. A missing aspect gives an empty rectangle at the
    // centre, 10 + 50 and 10 + 25.
    struct sCase {
        const char* name;
        NSRect got;
        NSRect want;
    } const cases[] = {
        {"rotated bounds by 90", RotatedNSRectBounds(true, 90, NSMakeRect(0, 0, 4, 2)), NSMakeRect(1, -1, 2, 4)},
        {"rotated bounds without the flag", RotatedNSRectBounds(false, 90, NSMakeRect(0, 0, 4, 2)), NSRect{}},
        {"rotated about a corner", RotatedNSRectBoundsAround(true, 0, 0, 90, NSMakeRect(0, 0, 4, 2)),
         NSMakeRect(-2, 0, 2, 4)},
        {"aspect 2:1", FitAspectInRect(2, 1, NSMakeRect(0, 0, 100, 100)), NSMakeRect(0, 25, 100, 50)},
        {"aspect 1:2", FitAspectInRect(1, 2, NSMakeRect(0, 0, 100, 100)), NSMakeRect(25, 0, 50, 100)},
        {"no aspect", FitAspectInRect(0, 2, NSMakeRect(10, 10, 100, 50)), NSMakeRect(60, 35, 0, 0)},
        {"move back inside", MoveRectInside(NSMakeRect(95, 0, 10, 10), NSMakeRect(0, 0, 100, 100)),
         NSMakeRect(90, 0, 10, 10)},
        {"move forward inside", MoveRectInside(NSMakeRect(-5, -3, 10, 10), NSMakeRect(0, 0, 100, 100)),
         NSMakeRect(0, 0, 10, 10)},
        {"relative to absolute", RelativeToAbsoluteRect(NSMakeRect(10, 20, 200, 100), NSMakeRect(0.5, 0.25, 0.25, 0.5)),
         NSMakeRect(110, 45, 50, 50)},
        {"absolute to relative", AbsoluteToRelativeRect(NSMakeRect(10, 20, 200, 100), NSMakeRect(110, 45, 50, 50)),
         NSMakeRect(0.5, 0.25, 0.25, 0.5)},
        {"centre size", CentreRectSize(NSMakeRect(0, 0, 100, 50), NSMakeRect(0, 0, 20, 10)), NSMakeRect(40, 20, 20, 10)},
        {"point strings", BoundingRectOfPointStrings({"{1, 2}", "{-3,5.5}", "{4, -1}"}), NSMakeRect(-3, -1, 7, 6.5)},
        {"no point strings", BoundingRectOfPointStrings({}), NSRect{}},
    };
    for (const sCase& c : cases)
        ExpectRect(c.got, c.want, c.name);
}

TEST(ScreenGeometry, PointFunctions)
{
    // An origin away from zero and unequal sides, so that a forgotten offset or a swapped side
    // changes the results. The centre is (110, 70); the corner (210, 120) lies (100, 50) from it,
    // and dividing both by half the long side, 100, gives (1, 0.5).
    const NSRect f = NSMakeRect(10, 20, 200, 100);
    struct sCase {
        const char* name;
        NSPoint got;
        NSPoint want;
    } const cases[] = {
        {"turn about a centre", RotateNSPointAround(2, 1, 1, 1, 90), {1, 2}},
        {"relative to absolute", RelativeToAbsolutePoint(0.5, 0.5, f), {110, 70}},
        {"absolute to relative", AbsoluteToRelativePoint(110, 70, f), {0.5, 0.5}},
        {"centred unit of the long side", PointToCentredUnit(210, 120, f), {1, 0.5}},
        {"centred unit back", CentredUnitToPoint(1, 0.5, f), {210, 120}},
        {"signed unit", UnitToSignedUnit(0.25, 1), {-0.5, 1}},
        {"unit", SignedUnitToUnit(-0.5, 1), {0.25, 1}},
        {"clamped", ClampPointToRect(-5, 500, f), {10, 120}},
        {"midpoint", MidPoint({0, 0}, {4, -2}), {2, -1}},
        {"sum", AddPoints({1, 2}, {3, 4}), {4, 6}},
        {"parsed", NSPointFromString("{12.5, -3}"), {12.5, -3}},
        {"not a point", NSPointFromString("nothing"), {0, 0}},
    };
    for (const sCase& c : cases)
        ExpectPoint(c.got, c.want, c.name);
    // A point straight below gives 270 and not -90.
    EXPECT_NEAR(AngleBetweenPoints({0, 0}, {0, -1}), 270, 1e-9);
    EXPECT_NEAR(AngleBetweenPoints({0, 0}, {1, 1}), 45, 1e-9);
    EXPECT_FLOAT_EQ(PointDistance({0, 0}, {3, 4}), 5.0f);
}

TEST(ScreenGeometry, CornersComeInTheirOrders)
{
    NSRect r = NSMakeRect(1, 2, 3, 4);
    // The first order starts at the corner with the largest x and y and runs counter-clockwise.
    // The array starts at the origin and runs clockwise, so the two cannot be exchanged by index.
    auto corners = RectCorners(r);
    const NSPoint want[4] = {{4, 6}, {1, 6}, {1, 2}, {4, 2}};
    for (int i = 0; i < 4; ++i)
        ExpectPoint(corners[i], want[i], "corner " + std::to_string(i));
    const NSPoint* array = RectCornerArray(r);
    const NSPoint wantArray[4] = {{1, 2}, {1, 6}, {4, 6}, {4, 2}};
    for (int i = 0; i < 4; ++i)
        ExpectPoint(array[i], wantArray[i], "array corner " + std::to_string(i));
}

TEST(ScreenGeometry, TransformTurnsCounterClockwiseAndInverts)
{
    NSAffineTransform t = NSAffineTransform::Rotated(90, {1, 1});
    ExpectPoint(t.TransformPoint({2, 1}), {1, 2}, "a quarter turn counter-clockwise about (1, 1)");
    // Inverting changes the transform in place, so a copy is inverted and the original is kept for
    // the forward step.
    NSAffineTransform back = t;
    back.Invert();
    ExpectPoint(back.TransformPoint(t.TransformPoint({7, -3})), {7, -3}, "inverse");
    // Operations act before what the transform already does.
    NSAffineTransform m;
    m.TranslateXBy(10, 0);
    // The later call acts first: (1, 0) turns to (0, 1) and then moves to (10, 1). In the opposite
    // order it would end at (0, 11).
    m.RotateByDegrees(90);
    ExpectPoint(m.TransformPoint({1, 0}), {10, 1}, "rotate, then translate");
    // The turn puts x between -1 and 0 and y between 0 and 2; the shift of 10 then gives an origin
    // of (9, 0).
    ExpectRect(TransformedRectBounds(m, true, NSMakeRect(0, 0, 2, 1)), NSMakeRect(9, 0, 1, 2), "transformed bounds");
}

TEST(ScreenGeometry, LineWithSlope)
{
    const NSRect r = NSMakeRect(0, 0, 10, 10);
    // The result is where the line through p with slope m leaves the rectangle, with the end of
    // smaller x first. With slope 2 through (5, 5), y reaches 0 at x = 2.5 and 10 at x = 7.5,
    // before the sides are met. A point 0.05 outside is still accepted, but one 0.2 outside gives
    // two zero points.
    struct sCase {
        const char* name;
        double m;
        NSPoint p;
        NSPoint from, to;
    } const cases[] = {
        {"flat", 0, {5, 5}, {0, 5}, {10, 5}},
        {"in the grown margin", 0, {10.05, 5}, {0, 5}, {10, 5}},
        {"outside the margin", 0, {10.2, 5}, {0, 0}, {0, 0}},
        {"diagonal", 1, {5, 5}, {0, 0}, {10, 10}},
        {"steep leaves through top and bottom", 2, {5, 5}, {2.5, 0}, {7.5, 10}},
        {"falling", -1, {2, 8}, {0, 10}, {10, 0}},
        {"falling steeply", -4, {5, 5}, {3.75, 10}, {6.25, 0}},
    };
    for (const sCase& c : cases) {
        // Values that no case expects, so the zero points of the rejected case must really have
        // been written.
        NSPoint from{-1, -1}, to{-1, -1};
        GeometryUtil::LineWithSlope(c.m, r, c.p, from, to);
        ExpectPoint(from, c.from, std::string(c.name) + " from");
        ExpectPoint(to, c.to, std::string(c.name) + " to");
    }
}

}  // namespace

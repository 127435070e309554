/*
 * Checks the geometry that keeps a crop inside its image when it is turned: point turns, clamping,
 * conversion between relative and pixel rectangles, interpolation weights and the fitting itself.
 * An angle is split into whole quarter turns and a residual of at most 45 degrees; the quarter
 * turns act on the relative rectangle and the residual goes to the pixel conversion. The later
 * tests chain these steps and judge the result by where the turned corners land.
 */
#include "core/foundation/RotationCrop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace {

constexpr double kTol = 1e-9;

std::string Show(const tRelativeRect& r)
{
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
           std::to_string(r.bottom) + ")";
}

// A tolerance of 0 demands identical edges, which the tests use where a rectangle must come back
// untouched.
void ExpectRect(const tRelativeRect& got, const tRelativeRect& want, double tol, const std::string& what)
{
    EXPECT_NEAR(got.left, want.left, tol) << what << " got " << Show(got);
    EXPECT_NEAR(got.top, want.top, tol) << what << " got " << Show(got);
    EXPECT_NEAR(got.right, want.right, tol) << what << " got " << Show(got);
    EXPECT_NEAR(got.bottom, want.bottom, tol) << what << " got " << Show(got);
}

// True when the pixel crop, turned by the angle about the turn centre, has all four corners
// inside the w x h image.
bool TurnedCornersInside(int w, int h, const tRelativeRect& crop, double angle)
{
    double cx = (crop.left + crop.right) / 2, cy = (crop.top + crop.bottom) / 2;
    const double xs[2] = {crop.left, crop.right}, ys[2] = {crop.top, crop.bottom};
    for (double x : xs) {
        for (double y : ys) {
            tPointD p = RotatePoint(tPointD(x - cx, y - cy), angle);
            double px = p.x + cx, py = p.y + cy;
            // The slack of 1e-6 pixels lets a fitted crop touch the edge despite rounding. The
            // image is convex, so four corners inside mean that the whole crop is inside.
            if (px < -1e-6 || py < -1e-6 || px > w + 1e-6 || py > h + 1e-6)
                return false;
        }
    }
    return true;
}

TEST(RotationCrop, PointsAndBounds)
{
    // A positive quarter turn takes the x axis onto the y axis, which looks clockwise where y runs
    // downwards.
    tPointD p = RotatePoint(tPointD(1, 0), 90);
    EXPECT_NEAR(p.x, 0, kTol);
    EXPECT_NEAR(p.y, 1, kTol);
    // The centre here is that of the unit square, (0.5, 0.5), so a half turn mirrors x from 1 to 0
    // and leaves y alone.
    p = RotatePointAboutCentre(tPointD(1, 0.5), 180);
    EXPECT_NEAR(p.x, 0, kTol);
    EXPECT_NEAR(p.y, 0.5, kTol);
    // The centre (2, 1) stays while the half sizes 2 and 1 change places, giving x from 1 to 3 and
    // y from -1 to 3.
    ExpectRect(RotatedBoundingRect(tRelativeRect(0, 0, 4, 2), 90), tRelativeRect(1, -1, 3, 3), kTol, "bounds by 90");
    ExpectRect(RotatedBoundingRect(tRelativeRect(0, 0, 4, 2), 0), tRelativeRect(0, 0, 4, 2), kTol, "bounds by 0");
}

TEST(RotationCrop, ClampRelativeRect)
{
    // The edges are treated differently: a far edge slightly above 1 passes and is not even cut
    // back, while a near edge below 0 by less than that is reported and clamped. A rectangle
    // without width counts as inside and is replaced by the unit square.
    struct sCase {
        const char* name;
        tRelativeRect in;
        bool inside;
        tRelativeRect out;
    } const cases[] = {
        {"far edge within tolerance", {0, 0, 1.000005, 1}, true, {0, 0, 1.000005, 1}},
        {"near edge has no tolerance", {-0.000001, 0, 1, 1}, false, {0, 0, 1, 1}},
        {"outside on every side", {-0.5, -0.1, 1.2, 1.5}, false, {0, 0, 1, 1}},
        {"degenerate becomes the unit square", {0.3, 0.3, 0.3, 0.9}, true, {0, 0, 1, 1}},
        {"inside", {0.1, 0.2, 0.7, 0.9}, true, {0.1, 0.2, 0.7, 0.9}},
    };
    for (const sCase& c : cases) {
        tRelativeRect r = c.in, o;
        EXPECT_EQ(ClampRelativeRect(r, &o), c.inside) << c.name;
        ExpectRect(o, c.out, 1e-12, c.name);
        // A second copy, so that nothing the first call may do to its argument reaches this one.
        tRelativeRect alone = c.in;
        EXPECT_EQ(ClampRelativeRect(alone), c.inside) << c.name << " without output";
    }
}

TEST(RotationCrop, RelativeToPixelRectRoundsTheSize)
{
    // In the first case half of 1001 is 500.5, so the size rounds to 501 and the right edge is 100
    // + 501 = 601. In the last, a 200 x 100 image turns about (100, 50) and its half sizes swap,
    // which puts the top at 50 - 100 = -50; pixel rectangles may therefore leave the image.
    struct sCase {
        const char* name;
        int w, h;
        tRelativeRect r;
        bool clamp;
        double angle;
        CTemplateRect<int> want;
    } const cases[] = {
        {"width correction before rounding", 1001, 1001, {0.1, 0.1, 0.6, 0.6}, false, 0, {100, 100, 601, 601}},
        {"whole image", 640, 480, {0, 0, 1, 1}, false, 0, {0, 0, 640, 480}},
        {"clamped first", 100, 100, {-0.2, 0.5, 1.3, 1.0}, true, 0, {0, 50, 100, 100}},
        {"quarter turn of the whole image", 200, 100, {0, 0, 1, 1}, false, 90, {50, -50, 150, 150}},
    };
    for (const sCase& c : cases) {
        CTemplateRect<int> got = RelativeToPixelRect(c.w, c.h, c.r, c.clamp, c.angle);
        EXPECT_EQ(got.left, c.want.left) << c.name;
        EXPECT_EQ(got.top, c.want.top) << c.name;
        EXPECT_EQ(got.right, c.want.right) << c.name;
        EXPECT_EQ(got.bottom, c.want.bottom) << c.name;
    }
}

TEST(RotationCrop, Lanczos4Weights)
{
    double w[8];
    ComputeLanczos4Weights(w, 0);
    // With no fraction the sample at index 4 carries everything. The tolerance is smaller than the
    // gap between 1.0 and its neighbouring doubles, so that weight must be exactly 1.
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(w[i], i == 4 ? 1.0 : 0.0, 1e-16) << i;
    // The bare kernel values at a fraction of 0.3 add up to slightly more than 1. Used as they are
    // they would brighten the image a little, so the computed weights below must be scaled to a
    // sum of 1.
    double raw = 0;
    for (int i = 0; i < 8; ++i)
        raw += Lanczos4(i + 0.3 - 4);
    EXPECT_NEAR(raw, 1.00165, 1e-4);
    ComputeLanczos4Weights(w, 0.3);
    double sum = 0;
    for (double v : w)
        sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // The kernel ends at a distance of 4. Very close to 0 it must return exactly 1, where the
    // plain formula would divide two vanishing numbers.
    EXPECT_EQ(Lanczos4(4.5), 0.0);
    EXPECT_EQ(Lanczos4(-1e-7), 1.0);
}

TEST(RotationCrop, SplitQuarterTurns)
{
    // The count is taken modulo 4: -100 is one turn back and -10, and one turn back equals 3
    // forward. 350 is four turns less 10, so its count is 0. Both 45 and -45 stay whole with no
    // turn, and 46 is the first to tip over, to 90 - 44.
    struct sCase {
        double angle;
        int q;
        double residual;
    } const cases[] = {{100, 1, 10}, {-100, 3, -10}, {350, 0, -10}, {30, 0, 30}, {45, 0, 45},
                       {46, 1, -44},  {180, 2, 0},   {-45, 0, -45}, {725, 0, 5}, {-270, 1, 0}};
    for (const sCase& c : cases) {
        // The angle is passed by reference and comes back as the residual, hence the copy.
        double a = c.angle;
        EXPECT_EQ(SplitQuarterTurns(a), c.q) << c.angle;
        EXPECT_NEAR(a, c.residual, 1e-12) << c.angle;
    }
}

TEST(RotationCrop, QuarterTurnsOfARelativeRect)
{
    // One turn makes the new left 1 - bottom and the new top the old left: 1 - 0.6 = 0.4 and 0.1.
    // The rectangle has no symmetry, so a turn in the wrong direction would show.
    const tRelativeRect r(0.1, 0.2, 0.5, 0.6);
    struct sCase {
        int q;
        tRelativeRect want;
    } const cases[] = {{0, r}, {1, {0.4, 0.1, 0.8, 0.5}}, {2, {0.5, 0.4, 0.9, 0.8}}, {3, {0.2, 0.5, 0.6, 0.9}}};
    for (const sCase& c : cases) {
        tRelativeRect t = r;
        int w = 30, h = 20;
        // The return value tells whether the rectangle was changed, so zero turns give false.
        EXPECT_EQ(RotateRelativeRectQuarterTurns(c.q, w, h, t, false), c.q > 0) << c.q;
        ExpectRect(t, c.want, 1e-12, "q " + std::to_string(c.q));
        EXPECT_EQ(w, 30);
        // Four single turns come back to the start.
        tRelativeRect round = r;
        for (int i = 0; i < 4; ++i)
            RotateRelativeRectQuarterTurns(1, w, h, round, false);
        ExpectRect(round, r, 1e-12, "four turns");
    }
    // With the unrotated frame only the dimensions follow odd turns.
    tRelativeRect t = r;
    int w = 30, h = 20;
    // False although width and height were swapped, because the rectangle itself is untouched.
    EXPECT_FALSE(RotateRelativeRectQuarterTurns(1, w, h, t, true));
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 30);
    ExpectRect(t, r, 0, "unrotated frame");
}

TEST(RotationCrop, RelativeCropsToPixelsAndBackReturnThemselves)
{
    const tRelativeRect crops[] = {{0.1, 0.2, 0.7, 0.9}, {0, 0, 1, 1}, {0.45, 0.3, 0.55, 0.35}};
    // All of these lie within 45 degrees, so they are residuals with no quarter turn left to
    // remove.
    const double angles[] = {0, 3.5, -7.25, 12, 44.9, -30};
    for (bool unrotated : {false, true}) {
        for (const tRelativeRect& r : crops) {
            for (double a : angles) {
                tRelativeRect px = RotatedRelativeToPixelRect(4000, 3000, r, unrotated, a);
                ExpectRect(PixelToRotatedRelativeRect(4000, 3000, px, unrotated, a), r, 1e-12,
                           "angle " + std::to_string(a) + (unrotated ? " unrotated frame" : ""));
            }
        }
    }
    // An image without width has no relative coordinates; the answer is a default rectangle
    // instead of a division by zero.
    ExpectRect(PixelToRotatedRelativeRect(0, 3000, tRelativeRect(1, 2, 3, 4), false, 5), tRelativeRect(), 0, "empty");
}

TEST(RotationCrop, FitRotatedCropKeepsTheCentreAndEndsInside)
{
    const int w = 3000, h = 2000;
    // Starts as true so that the first call has to write false.
    bool adjusted = true;
    // A small crop at the centre fits any small turn and is left alone.
    tRelativeRect small(1400, 950, 1600, 1050);
    ExpectRect(FitRotatedCrop(w, h, small, false, adjusted, 10), small, 0, "small crop");
    EXPECT_FALSE(adjusted);
    // A crop near the right edge that fits in size is moved only as far as needed.
    tRelativeRect nearEdge(2600, 900, 3000, 1100);
    tRelativeRect moved = FitRotatedCrop(w, h, nearEdge, false, adjusted, 5);
    EXPECT_TRUE(adjusted);
    EXPECT_NEAR(moved.right - moved.left, 400, 1e-9);
    EXPECT_NEAR((moved.top + moved.bottom) / 2, 1000, 1e-9) << "the vertical centre stays";
    EXPECT_TRUE(TurnedCornersInside(w, h, moved, 5));
    // Half the width of the turned 400 x 200 crop: about 199.2 + 8.7 = 208. The centre may be no
    // further right than 3000 - 208 = 2792, so it moves about 8 pixels from 2800.
    double ex = std::cos(5 * std::numbers::pi / 180) * 200 + std::sin(5 * std::numbers::pi / 180) * 100;
    EXPECT_NEAR((moved.left + moved.right) / 2, w - ex, 1e-9) << "touches the right edge";
    // The whole image does not fit once turned: it shrinks with its aspect kept.
    for (double a : {2.0, -2.0, 15.0, -44.0}) {
        tRelativeRect whole(0, 0, w, h);
        tRelativeRect fitted = FitRotatedCrop(w, h, whole, false, adjusted, a);
        EXPECT_TRUE(adjusted) << a;
        EXPECT_TRUE(TurnedCornersInside(w, h, fitted, a)) << a << " " << Show(fitted);
        // 3000 to 2000 is 1.5, and the centre must stay at 1500.
        EXPECT_NEAR((fitted.right - fitted.left) / (fitted.bottom - fitted.top), 1.5, 1e-9) << a;
        EXPECT_NEAR((fitted.left + fitted.right) / 2, w / 2.0, 1e-9) << a;
    }
}

TEST(RotationCrop, ChangeCropRotationResultsLieInsideTheRotatedImage)
{
    const int w = 6000, h = 4000;
    // The last crop has no size at all, yet the result must still have a positive width and
    // height.
    const tRelativeRect crops[] = {{0, 0, 1, 1}, {0.6, 0.05, 1.0, 0.4}, {0.2, 0.2, 0.8, 0.8}, {0.5, 0.5, 0.5, 0.5}};
    // Pairs of old and new angle. They include a residual change alone, a step across quarter
    // turns such as -3 to 183 (two turns and 3), and an unchanged 10, where a crop that does not
    // fit must still be brought inside.
    const double angles[][2] = {{0, 10}, {0, -25}, {5, 40}, {90, 100}, {-3, 183}, {270, 261.5}, {10, 10}};
    for (const tRelativeRect& crop : crops) {
        for (const auto& pair : angles) {
            tRelativeRect out;
            ChangeCropRotation(out, w, h, crop, false, pair[0], pair[1]);
            // Back into the frame of the new angle's residual, as the conversion sees it.
            double residual = pair[1];
            int q = SplitQuarterTurns(residual);
            // The turn takes the dimensions by reference, so it gets scratch copies and the
            // conversion below keeps the original w and h.
            int tw = w, th = h;
            tRelativeRect turned = out;
            RotateRelativeRectQuarterTurns(q, tw, th, turned, false);
            tRelativeRect px = RotatedRelativeToPixelRect(w, h, turned, false, residual);
            std::string what = Show(crop) + " from " + std::to_string(pair[0]) + " to " + std::to_string(pair[1]);
            EXPECT_TRUE(TurnedCornersInside(w, h, px, residual)) << what << " gives " << Show(px);
            EXPECT_GT(out.right - out.left, 0) << what;
            EXPECT_GT(out.bottom - out.top, 0) << what;
        }
    }
}

TEST(RotationCrop, CheckCropFitsRotation)
{
    tRelativeRect whole(0, 0, 1, 1), out;
    // The whole image cannot fit at 8 degrees, so the answer is false and the output holds a
    // smaller crop.
    EXPECT_FALSE(CheckCropFitsRotation(3000, 2000, whole, &out, 8));
    EXPECT_LT(out.right - out.left, 1) << "the output is the fitted crop";
    tRelativeRect centre(0.4, 0.4, 0.6, 0.6);
    EXPECT_TRUE(CheckCropFitsRotation(3000, 2000, centre, &out, 8));
    ExpectRect(out, centre, 0, "a fitting crop is copied");
    tRelativeRect outside(-0.1, 0, 0.5, 0.5);
    EXPECT_FALSE(CheckCropFitsRotation(3000, 2000, outside, &out, 0));
    ExpectRect(out, tRelativeRect(0, 0, 0.5, 0.5), 0, "clamped without a residual");
    tRelativeRect degenerate(0.5, 0.5, 0.5, 0.7);
    // 90 degrees leave no residual, so the whole image fits. The output pointer may be null, and
    // the degenerate rectangle is repaired in the caller's variable.
    EXPECT_TRUE(CheckCropFitsRotation(3000, 2000, degenerate, nullptr, 90));
    ExpectRect(degenerate, whole, 0, "degenerate becomes the whole image");
}

}  // namespace

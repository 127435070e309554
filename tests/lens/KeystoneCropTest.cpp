// Crops inside a keystoned outline: how far points reach beyond it, fitting a crop under new
// parameters, hit tests, drags that keep an aspect, moves that slide along the outline, and
// keystone parameters estimated from guide points.
#include "processing/lens/KeystoneCrop.h"

#include "KeystoneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Full strength at a field of view of 50 degrees.
sKeystoneParams Params(double vertical, double horizontal, double rotation = 0, double fov = 50)
{
    return keystonetest::Params(vertical, horizontal, rotation, fov, 0, 100);
}

tKeyRect Scaled(const tKeyRect& r, const tKeyPoint& c, double s)
{
    return {c.x + (r.left - c.x) * s, c.y + (r.top - c.y) * s, c.x + (r.right - c.x) * s, c.y + (r.bottom - c.y) * s};
}

const std::vector<tKeyPoint> kSquare = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

}  // namespace

TEST(KeystoneCrop, MaxEdgeRatioMeasuresTheReachBeyondTheOutline)
{
    const CKeystone k({1200, 800}, 1, Params(-30, 20, 4));
    const std::vector<tKeyPoint> quad = k.GetOutline();
    const tKeyPoint g = Centroid(quad);
    const tKeyRect wanted{g.x - 0.9, g.y - 0.3, g.x + 0.5, g.y + 0.6};
    const double t = MaxEdgeRatio(quad, RectCorners(wanted), g);
    ASSERT_GT(t, 0);
    // The largest crop of that shape about the centroid reaches exactly 1, twice it 2, half 0.5.
    const tKeyRect fitting = Scaled(wanted, g, 1 / t);
    EXPECT_NEAR(MaxEdgeRatio(quad, RectCorners(fitting), g), 1, 1e-12);
    EXPECT_NEAR(MaxEdgeRatio(quad, RectCorners(Scaled(fitting, g, 2)), g), 2, 1e-12);
    EXPECT_NEAR(MaxEdgeRatio(quad, RectCorners(Scaled(fitting, g, 0.5)), g), 0.5, 1e-12);
    for (const tKeyPoint& p : RectCorners(fitting))
        EXPECT_TRUE(IsInsideQuad(quad, {g.x + (p.x - g.x) * 0.999, g.y + (p.y - g.y) * 0.999}));
    EXPECT_FALSE(IsInsideQuad(quad, {g.x + (wanted.left - g.x) * 1.1 / t, g.y}));
    // Both windings give the same.
    const std::vector<tKeyPoint> reversed = {quad[3], quad[2], quad[1], quad[0]};
    EXPECT_NEAR(MaxEdgeRatio(reversed, RectCorners(fitting), g), 1, 1e-12);
}

TEST(KeystoneCrop, QuadsThatAreNotConvex)
{
    const std::vector<tKeyPoint> quads[] = {
        {{-1, -1}, {1, 1}, {1, -1}, {-1, 1}},  // crossing itself
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},      // no area
        {{-1, -1}, {1, -1}, {0, -0.8}, {-1, 1}},  // a dent
    };
    const tKeyRect rect{-0.2, -0.2, 0.2, 0.2};
    for (const auto& quad : quads) {
        EXPECT_EQ(MaxEdgeRatio(quad, RectCorners(rect), {0, 0}), 1);
        const tKeyPoint moved = ConstrainCropMove(quad, rect, {3, -2});
        EXPECT_EQ(moved.x, 3);
        EXPECT_EQ(moved.y, -2);
    }
}

// A crop kept by its centre: under the same keystone it comes back as it was; with fitting
// off only clamped to 0..1; with fitting on shrunk inside the outline.
TEST(KeystoneCrop, FitCropRect)
{
    const CKeystone before({1500, 1000}, 1, Params(0, 0, 3));
    const CKeystone after({1500, 1000}, 1, Params(-40, 25, 3));
    const tKeyRect crop{0.2, 0.3, 0.6, 0.8};
    const sKeystoneCropCentre record = before.GetCropCentre(crop);
    const tKeyRect same = before.FitCropRect(record, false);
    EXPECT_NEAR(same.left, 0.2, 1e-12);
    EXPECT_NEAR(same.top, 0.3, 1e-12);
    EXPECT_NEAR(same.right, 0.6, 1e-12);
    EXPECT_NEAR(same.bottom, 0.8, 1e-12);

    // Fitting off keeps the crop's size in the normalised plane.
    const tKeyRect moved = after.FitCropRect(record, false);
    const tKeyRect o = after.GetOuterRect();
    EXPECT_NEAR((moved.right - moved.left) * (o.right - o.left), record.Rect.right - record.Rect.left, 1e-12);
    // A crop larger than the outline is held to 0..1 without fitting, inside it with.
    sKeystoneCropCentre large = record;
    large.Rect = {-3, 3, 3, -3};
    const tKeyRect clamped = after.FitCropRect(large, false);
    EXPECT_EQ(clamped.left, 0);
    EXPECT_EQ(clamped.top, 0);
    EXPECT_EQ(clamped.right, 1);
    EXPECT_EQ(clamped.bottom, 1);
    const tKeyRect fitted = after.FitCropRect(large, true);
    const tKeyRect r = after.RelativeToOuter(fitted);
    const std::vector<tKeyPoint> quad = after.GetOutline();
    const tKeyPoint g = Centroid(quad);
    for (const tKeyPoint& p : RectCorners(r))
        EXPECT_TRUE(IsInsideQuad(quad, {g.x + (p.x - g.x) * 0.999999, g.y + (p.y - g.y) * 0.999999}));
    EXPECT_NEAR(MaxEdgeRatio(quad, RectCorners(r), g), 1, 1e-9);
    // A record without size is the whole image.
    const tKeyRect whole = after.FitCropRect(sKeystoneCropCentre{}, true);
    EXPECT_EQ(whole.left, 0);
    EXPECT_EQ(whole.bottom, 1);
}

TEST(KeystoneCrop, HitTestAndDragAnchor)
{
    const tKeyRect rect{0, 0, 100, 80};
    const struct {
        tKeyPoint p;
        int hit;
    } cases[] = {
        {{3, 3}, kCropHitLeft | kCropHitTop},   {{-3.5, 40}, kCropHitLeft},  {{-5, 40}, 0},
        {{50, 40}, 0},                          {{98, 79}, kCropHitRight | kCropHitBottom},
        {{50, 83}, kCropHitBottom},             {{104.5, 0}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HitTestCropRect(rect, c.p), c.hit) << c.p.x << "," << c.p.y;
    EXPECT_EQ(HitTestCropRect({10, 10, 10, 50}, {10, 20}), 0);

    const tKeyPoint p{3, 3};
    EXPECT_EQ(CropDragAnchor(rect, p, 0).x, 3);
    const tKeyPoint a = CropDragAnchor(rect, p, kCropHitLeft | kCropHitTop);
    EXPECT_EQ(a.x, 100);
    EXPECT_EQ(a.y, 80);
    const tKeyPoint b = CropDragAnchor(rect, p, kCropHitRight | kCropHitBottom);
    EXPECT_EQ(b.x, 0);
    EXPECT_EQ(b.y, 0);
}

// A drag with aspect 1.5 keeps width = 1.5 x height; where the outline stops it both shrink
// together until the corner lies on the outline. A one-edge drag moves only that edge.
TEST(KeystoneCrop, DragsKeepTheAspectInsideTheOutline)
{
    const tKeyRect rect{-0.3, -0.2, 0.3, 0.2};
    const int flags = kCropHitRight | kCropHitBottom;
    for (const tKeyPoint& mouse : {tKeyPoint(0.5, 0.6), tKeyPoint(0.9, 0.1), tKeyPoint(3, 2.5)}) {
        tKeyPoint anchor = CropDragAnchor(rect, mouse, flags);
        const tKeyRect r = ConstrainCropDrag(kSquare, rect, mouse, flags, anchor, 1.5);
        EXPECT_NEAR(r.right - r.left, 1.5 * (r.bottom - r.top), 1e-12) << mouse.x;
        EXPECT_NEAR(r.left, -0.3, 1e-12);
        EXPECT_NEAR(r.top, -0.2, 1e-12);
        EXPECT_LE(MaxEdgeRatio(kSquare, RectCorners(r), anchor), 1 + 1e-12);
    }
    tKeyPoint anchor = CropDragAnchor(rect, {3, 2.5}, flags);
    const tKeyRect limited = ConstrainCropDrag(kSquare, rect, {3, 2.5}, flags, anchor, 1.5);
    EXPECT_NEAR(limited.right, 1, 1e-12);
    // One edge: only the right one moves, stopped by the outline.
    tKeyPoint edgeAnchor = CropDragAnchor(rect, {5, 0}, kCropHitRight);
    const tKeyRect edge = ConstrainCropDrag(kSquare, rect, {5, 0}, kCropHitRight, edgeAnchor, 0);
    EXPECT_NEAR(edge.right, 1, 1e-12);
    EXPECT_NEAR(edge.left, -0.3, 1e-12);
    EXPECT_NEAR(edge.bottom - edge.top, 0.4, 1e-12);
    // An anchor outside the outline is pulled inside first.
    tKeyPoint outside{1.5, 0};
    (void)ConstrainCropDrag(kSquare, rect, {0, 0}, flags, outside, 0);
    EXPECT_LT(outside.x, 1);
}

// A move stops at the edge it meets and slides along it with what is left; into a corner it
// stops at both edges.
TEST(KeystoneCrop, MovesSlideAlongTheOutline)
{
    const tKeyRect rect{-0.2, -0.2, 0.2, 0.2};
    const struct {
        tKeyPoint move, expected;
    } cases[] = {
        {{0.5, 0.25}, {0.5, 0.25}},  // free
        {{2, 0.5}, {0.8, 0.5}},      // against the right edge, then up along it
        {{-2, -0.3}, {-0.8, -0.3}},  // against the left edge, then down
        {{2, 2}, {0.8, 0.8}},        // into a corner
        {{0.3, -5}, {0.3, -0.8}},    // against the bottom
    };
    for (const auto& c : cases) {
        const tKeyPoint m = ConstrainCropMove(kSquare, rect, c.move);
        EXPECT_NEAR(m.x, c.expected.x, 1e-12) << c.move.x << "," << c.move.y;
        EXPECT_NEAR(m.y, c.expected.y, 1e-12) << c.move.x << "," << c.move.y;
    }
    // In a keystoned outline the moved crop stays inside.
    const CKeystone k({1200, 900}, 1, Params(35, -20, 6));
    const std::vector<tKeyPoint> quad = k.GetOutline();
    const tKeyPoint g = Centroid(quad);
    const tKeyRect small{g.x - 0.1, g.y - 0.1, g.x + 0.1, g.y + 0.1};
    for (const tKeyPoint& move : {tKeyPoint(3, 1), tKeyPoint(-2, 4), tKeyPoint(0.5, -6)}) {
        const tKeyPoint m = ConstrainCropMove(quad, small, move);
        for (const tKeyPoint& p : RectCorners(small))
            EXPECT_TRUE(IsInsideQuad(quad, {g.x + (p.x + m.x - g.x) * 0.99999, g.y + (p.y + m.y - g.y) * 0.99999}));
    }
}

// Guides on a rectangle drawn through a keystone are estimated back; rectangular guides need
// nothing; guides no keystone can straighten give nothing.
TEST(KeystoneCrop, EstimateFromGuides)
{
    const tKeyPoint corners[4] = {{-0.4, -0.3}, {0.4, -0.3}, {0.4, 0.3}, {-0.4, 0.3}};
    auto drawn = [&](const CKeystone& k, tKeyPoint guides[4]) {
        for (int i = 0; i < 4; ++i)
            guides[i] = k.MapInverse(corners[i]);
    };
    const int W = 1500, H = 1000;
    tKeyPoint guides[4];
    // On the first search grid and between its steps, where the refinement finds it.
    for (const tKeyPoint& offsets : {tKeyPoint(30, -20), tKeyPoint(23.7, -14.2)}) {
        drawn(CKeystone({double(W), double(H)}, 1, Params(offsets.x, offsets.y, 0, 50)), guides);
        const sKeystoneParams both = CKeystone::EstimateFromGuides(3, guides, W, H, 50, 0);
        EXPECT_NEAR(both.VerticalOffset, offsets.x, 1);
        EXPECT_NEAR(both.HorizontalOffset, offsets.y, 1);
        EXPECT_NEAR(both.Rotation, 0, 0.01);
        EXPECT_EQ(both.FieldOfView, 50);
        EXPECT_EQ(both.Amount, 80);
    }

    drawn(CKeystone({double(W), double(H)}, 1, Params(30, 0, 0, 50)), guides);
    const sKeystoneParams vertical = CKeystone::EstimateFromGuides(2, guides, W, H, 50, 0);
    EXPECT_NEAR(vertical.VerticalOffset, 30, 1);
    EXPECT_NEAR(vertical.HorizontalOffset, 0, 0.01);

    const sKeystoneParams none = CKeystone::EstimateFromGuides(3, corners, W, H, 0, 0);
    EXPECT_NEAR(none.VerticalOffset, 0, 1e-9);
    EXPECT_NEAR(none.HorizontalOffset, 0, 1e-9);

    // Lines that cross at a right angle stay far from parallel: a residual of 10 degrees or
    // more gives the empty estimate.
    const tKeyPoint crossing[4] = {{-0.5, -0.5}, {0.5, 0.5}, {0.5, -0.5}, {-0.5, 0.5}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const tKeyPoint broken[4] = {{nan, 0}, {0.5, 0.5}, {0.5, -0.5}, {-0.5, 0.5}};
    for (const auto* g : {crossing, broken}) {
        // A field of view past any meaning ends the search like any other.
        const sKeystoneParams far = CKeystone::EstimateFromGuides(1, g, W, H, 1e308, 0);
        EXPECT_TRUE(std::isfinite(far.VerticalOffset) && std::isfinite(far.HorizontalOffset));
        for (double fov : {0.0, 50.0, nan}) {
            const sKeystoneParams p = CKeystone::EstimateFromGuides(1, g, W, H, fov, 0);
            EXPECT_EQ(p.VerticalOffset, 0);
            EXPECT_EQ(p.HorizontalOffset, 0);
            EXPECT_EQ(p.Rotation, 0);
            EXPECT_EQ(p.FieldOfView, 0);
            EXPECT_EQ(p.Amount, 80);
            EXPECT_FALSE(p.Mirror);
        }
    }
}

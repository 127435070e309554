/*
 * Works out rotated bounds, relative and centred coordinates, aspect fits and line clips on
 * double-based points and rectangles. The rotated-bounds functions form a chain: each builds or
 * receives an NSAffineTransform, TransformedRectBounds sends the four corners of the rectangle
 * through it, and BoundingRectOfPoints takes the extremes. The coordinate conversions come in
 * pairs that undo each other for a frame with non-zero sides. Apart from the static array behind
 * RectCornerArray, the free functions keep nothing between calls.
 */
#include "core/foundation/ScreenGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kPi = 3.141592653589793;

double MinX(NSRect r) { return r.origin.x; }
double MaxX(NSRect r) { return r.origin.x + r.size.width; }
double MinY(NSRect r) { return r.origin.y; }
double MaxY(NSRect r) { return r.origin.y + r.size.height; }

// Half-open, as the platform tests a point against a rectangle.
bool PointInRect(NSPoint p, NSRect r)
{
    return p.x >= MinX(r) && p.x < MaxX(r) && p.y >= MinY(r) && p.y < MaxY(r);
}

}  // namespace

NSRect BoundingRectOfPoints(const NSPoint* points, size_t count)
{
    if (count == 0)
        return NSRect{};
    // The extremes start from the first point, not from 0, so points that all lie on one side of
    // the origin do not drag the origin into the bounds.
    double x0 = points[0].x, x1 = points[0].x, y0 = points[0].y, y1 = points[0].y;
    for (size_t i = 1; i < count; ++i) {
        x0 = std::min(x0, points[i].x);
        x1 = std::max(x1, points[i].x);
        y0 = std::min(y0, points[i].y);
        y1 = std::max(y1, points[i].y);
    }
    return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}

// For "{3, 4}" the first loop skips the brace, strtod reads 3 and stops at the comma, and the
// second loop skips the separator before 4 is read. Text after the second number is ignored, and
// when the second number is missing the first is dropped too.
NSPoint NSPointFromString(const std::string& text)
{
    const char* s = text.c_str();
    while (*s == ' ' || *s == '{')
        ++s;
    char* end = nullptr;
    double x = std::strtod(s, &end);
    if (end == s)
        return NSPoint{};
    s = end;
    while (*s == ' ' || *s == ',')
        ++s;
    double y = std::strtod(s, &end);
    if (end == s)
        return NSPoint{};
    return NSPoint{x, y};
}

// Each call puts its step in front of the earlier ones, so the last call acts on the point first.
// With 90 degrees about (1, 0), the point (2, 0) becomes (1, 0), then (0, 1), then (1, 1).
NSAffineTransform NSAffineTransform::Rotated(double angle, NSPoint centre)
{
    NSAffineTransform t;
    t.TranslateXBy(centre.x, centre.y);
    t.RotateByDegrees(angle);
    t.TranslateXBy(-centre.x, -centre.y);
    return t;
}

void NSAffineTransform::TranslateXBy(double dx, double dy)
{
    // The shift passes through the matrix because it happens before the existing transform: after
    // a 90 degree turn, a shift by (1, 0) adds (0, 1) to tX and tY.
    tX += m11 * dx + m21 * dy;
    tY += m12 * dx + m22 * dy;
}

void NSAffineTransform::RotateByDegrees(double angle)
{
    double a = angle * kPi / 180;
    double c = std::cos(a), s = std::sin(a);
    // All four products need the old matrix, so they are finished before any member is
    // overwritten. tX and tY stay, since the turn is applied to the point before they are added.
    double n11 = c * m11 + s * m21, n12 = c * m12 + s * m22;
    double n21 = -s * m11 + c * m21, n22 = -s * m12 + c * m22;
    m11 = n11;
    m12 = n12;
    m21 = n21;
    m22 = n22;
}

// Inverts the 2 x 2 part, then sends the negated translation through that inverse. With m11 = 2
// and tX = 6, x = 1 maps to 8; the inverse has m11 = 0.5 and tX = -3, which takes 8 back to 1.
void NSAffineTransform::Invert()
{
    double det = m11 * m22 - m12 * m21;
    if (det == 0)
        return;
    double i11 = m22 / det, i12 = -m12 / det, i21 = -m21 / det, i22 = m11 / det;
    double itX = -(i11 * tX + i21 * tY), itY = -(i12 * tX + i22 * tY);
    m11 = i11;
    m12 = i12;
    m21 = i21;
    m22 = i22;
    tX = itX;
    tY = itY;
}

NSPoint NSAffineTransform::TransformPoint(NSPoint p) const
{
    return NSPoint{m11 * p.x + m21 * p.y + tX, m12 * p.x + m22 * p.y + tY};
}

NSRect RotatedNSRectBounds(bool flag, double angle, NSRect r)
{
    return RotatedNSRectBoundsAround(flag, r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2, angle, r);
}

NSRect RotatedNSRectBoundsAround(bool flag, double cx, double cy, double angle, NSRect r)
{
    return TransformedRectBounds(NSAffineTransform::Rotated(angle, NSPoint{cx, cy}), flag, r);
}

// Four corners are enough, because an affine map keeps the rectangle convex and its extremes at
// corners. A 2 x 2 square turned by 45 degrees gives bounds about 2.83 wide and high.
NSRect TransformedRectBounds(const NSAffineTransform& t, bool flag, NSRect r)
{
    if (!flag)
        return NSRect{};
    std::array<NSPoint, 4> corners = RectCorners(r);
    for (NSPoint& p : corners)
        p = t.TransformPoint(p);
    return BoundingRectOfPoints(corners.data(), corners.size());
}

NSPoint RotateNSPointAround(double x, double y, double cx, double cy, double angle)
{
    return NSAffineTransform::Rotated(angle, NSPoint{cx, cy}).TransformPoint(NSPoint{x, y});
}

std::array<NSPoint, 4> RectCorners(NSRect r)
{
    return {NSPoint{MaxX(r), MaxY(r)}, NSPoint{MinX(r), MaxY(r)}, NSPoint{MinX(r), MinY(r)}, NSPoint{MaxX(r), MinY(r)}};
}

// Walks the corners from the minimum corner and in the opposite direction to RectCorners, so the
// indices of the two are not interchangeable. A caller that needs two rectangles at once has to
// copy the first result.
const NSPoint* RectCornerArray(NSRect r)
{
    static NSPoint corners[4];
    corners[0] = NSPoint{MinX(r), MinY(r)};
    corners[1] = NSPoint{MinX(r), MaxY(r)};
    corners[2] = NSPoint{MaxX(r), MaxY(r)};
    corners[3] = NSPoint{MaxX(r), MinY(r)};
    return corners;
}

NSRect RelativeToAbsoluteRect(NSRect f, NSRect r)
{
    return NSMakeRect(f.origin.x + r.origin.x * f.size.width, f.origin.y + r.origin.y * f.size.height,
                      r.size.width * f.size.width, r.size.height * f.size.height);
}

// The frame needs a non-zero width and height, as both are divisors. In the frame (10, 20, 200,
// 100), the rectangle (60, 45, 100, 50) becomes (0.25, 0.25, 0.5, 0.5).
NSRect AbsoluteToRelativeRect(NSRect f, NSRect a)
{
    return NSMakeRect((a.origin.x - f.origin.x) / f.size.width, (a.origin.y - f.origin.y) / f.size.height,
                      a.size.width / f.size.width, a.size.height / f.size.height);
}

NSPoint RelativeToAbsolutePoint(double x, double y, NSRect f)
{
    return NSPoint{x * f.size.width + f.origin.x, y * f.size.height + f.origin.y};
}

NSPoint AbsoluteToRelativePoint(double x, double y, NSRect f)
{
    return NSPoint{(x - f.origin.x) / f.size.width, (y - f.origin.y) / f.size.height};
}

NSPoint PointToCentredUnit(double x, double y, NSRect f)
{
    // One divisor serves both axes, so shapes keep their proportions. In a 400 x 200 frame at the
    // origin, the corner (400, 200) becomes (1, 0.5), and CentredUnitToPoint takes it back.
    double side = std::max(f.size.width, f.size.height);
    return NSPoint{2 * (x - (f.origin.x + f.size.width / 2)) / side, 2 * (y - (f.origin.y + f.size.height / 2)) / side};
}

NSPoint CentredUnitToPoint(double x, double y, NSRect f)
{
    double half = std::max(f.size.width, f.size.height) / 2;
    return NSPoint{x * half + f.origin.x + f.size.width / 2, y * half + f.origin.y + f.size.height / 2};
}

// Scales each axis by itself, unlike PointToCentredUnit: 0 to 1 becomes -1 to 1, so 0.75 gives
// 0.5.
NSPoint UnitToSignedUnit(double x, double y)
{
    return NSPoint{2 * (x - 0.5), 2 * (y - 0.5)};
}

NSPoint SignedUnitToUnit(double x, double y)
{
    return NSPoint{(x + 1) / 2, (y + 1) / 2};
}

NSRect MoveRectInside(NSRect a, NSRect f)
{
    // At most one correction is made per axis and the size is kept, so a rectangle larger than the
    // frame ends flush with the far edge and sticks out at the near one: 50 to 170 in a frame of 0
    // to 100 becomes -20 to 100.
    if (MaxX(a) > MaxX(f))
        a.origin.x -= MaxX(a) - MaxX(f);
    else if (MinX(a) < MinX(f))
        a.origin.x += MinX(f) - MinX(a);
    if (MaxY(a) > MaxY(f))
        a.origin.y -= MaxY(a) - MaxY(f);
    else if (MinY(a) < MinY(f))
        a.origin.y += MinY(f) - MinY(a);
    return a;
}

// The result may lie exactly on the far edge, which PointInRect counts as outside.
NSPoint ClampPointToRect(double x, double y, NSRect f)
{
    return NSPoint{std::min(MaxX(f), std::max(MinX(f), x)), std::min(MaxY(f), std::max(MinY(f), y))};
}

NSRect FitAspectInRect(double a, double b, NSRect f)
{
    NSSize size;
    if (a > 0 && b > 0) {
        double k = a / b;
        // A frame wider than the aspect is limited by its height, otherwise by its width. For 3 :
        // 2 in 400 x 200, 2 > 1.5 gives 300 x 200, placed 50 from the left edge.
        if (f.size.width / f.size.height > k)
            size = NSSize{k * f.size.height, f.size.height};
        else
            size = NSSize{f.size.width, f.size.width / k};
    }
    return NSRect{{f.origin.x + (f.size.width - size.width) / 2, f.origin.y + (f.size.height - size.height) / 2},
                  size};
}

// The origin of a is not used, so b ends up centred on a only if the two shared an origin
// beforehand.
NSRect CentreRectSize(NSRect a, NSRect b)
{
    b.origin.x += (a.size.width - b.size.width) / 2;
    b.origin.y += (a.size.height - b.size.height) / 2;
    return b;
}

NSPoint MidPoint(NSPoint p, NSPoint q)
{
    return NSPoint{(p.x + q.x) / 2, (p.y + q.y) / 2};
}

NSPoint AddPoints(NSPoint p, NSPoint q)
{
    return NSPoint{p.x + q.x, p.y + q.y};
}

float PointDistance(NSPoint p, NSPoint q)
{
    return static_cast<float>(std::hypot(q.x - p.x, q.y - p.y));
}

double AngleBetweenPoints(NSPoint p, NSPoint q)
{
    // atan2 answers from -180 to 180, and negative angles are moved up a full turn: straight down
    // is -90, returned as 270. Coinciding points give 0.
    double a = std::atan2(q.y - p.y, q.x - p.x) * 180 / kPi;
    return a < 0 ? a + 360 : a;
}

// A string that does not parse counts as the zero point and still takes part in the bounds.
NSRect BoundingRectOfPointStrings(const std::vector<std::string>& points)
{
    std::vector<NSPoint> parsed;
    parsed.reserve(points.size());
    for (const std::string& s : points)
        parsed.push_back(NSPointFromString(s));
    return BoundingRectOfPoints(parsed.data(), parsed.size());
}

// The comparison is strict, so a tolerance of 0 fails even for identical rectangles.
bool RectsNearlyEqual(double t, NSRect a, NSRect b)
{
    return std::fabs(a.origin.x - b.origin.x) < t && std::fabs(a.origin.y - b.origin.y) < t &&
           std::fabs(a.size.width - b.size.width) < t && std::fabs(a.size.height - b.size.height) < t;
}

void GeometryUtil::LineWithSlope(double m, NSRect r, NSPoint p, NSPoint& from, NSPoint& to)
{
    // The margin admits points on the far edges, which the half-open test would refuse, and points
    // just outside through rounding.
    NSRect grown = NSMakeRect(r.origin.x - 0.1, r.origin.y - 0.1, r.size.width + 0.2, r.size.height + 0.2);
    if (!PointInRect(p, grown)) {
        from = to = NSPoint{};
        return;
    }
    double minX = MinX(r), maxX = MaxX(r), minY = MinY(r), maxY = MaxY(r);
    double yR = p.y + m * (maxX - p.x), yL = p.y - m * (p.x - minX);
    // The edge crossings are needed only when the line leaves through the top or bottom,
    // which a slope of 0 never does.
    auto xTop = [&] { return p.x + (maxY - p.y) / m; };
    auto xBottom = [&] { return p.x - (p.y - minY) / m; };
    // The sign of the slope decides which horizontal edge each end can meet. For a 10 x 10
    // rectangle at the origin, p = (5, 5) and m = 2, yR is 15 and yL is -5, so the ends become
    // (7.5, 10) and (2.5, 0).
    if (m >= 0) {
        to = yR <= maxY ? NSPoint{maxX, yR} : NSPoint{xTop(), maxY};
        from = yL >= minY ? NSPoint{minX, yL} : NSPoint{xBottom(), minY};
    } else {
        to = yR >= minY ? NSPoint{maxX, yR} : NSPoint{xBottom(), minY};
        from = yL <= maxY ? NSPoint{minX, yL} : NSPoint{xTop(), maxY};
    }
}

#pragma once
// Geometry of the user interface and the export on its floating-point types: a point, a size,
// a rectangle given by its origin and size, and an affine transform. The y axis points up, so
// a positive angle turns counter-clockwise. Angles are in degrees.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

struct NSPoint {
    double x = 0;
    double y = 0;
};

struct NSSize {
    double width = 0;
    double height = 0;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
};

inline NSPoint NSMakePoint(double x, double y)
{
    return NSPoint{x, y};
}

inline NSRect NSMakeRect(double x, double y, double w, double h)
{
    return NSRect{{x, y}, {w, h}};
}

/// A point and a point string "{x, y}"; text that holds no two numbers gives the zero point.
NSPoint NSPointFromString(const std::string& text);

/// The 2 x 3 affine transform: x' = m11 x + m21 y + tX, y' = m12 x + m22 y + tY. Translating
/// and rotating act before what the transform already does, as drawing code expects:
/// translate(c), rotate(a), translate(-c) turns points about c.
class NSAffineTransform {
public:
    NSAffineTransform() = default;
    /// Turns by angle about the centre.
    static NSAffineTransform Rotated(double angle, NSPoint centre);

    void TranslateXBy(double dx, double dy);
    void RotateByDegrees(double angle);
    /// Inverts in place; a singular transform is left unchanged.
    void Invert();
    NSPoint TransformPoint(NSPoint p) const;

    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tX = 0, tY = 0;
};

/// The bounds of the rectangle turned about its own centre; the zero rectangle when flag is false.
NSRect RotatedNSRectBounds(bool flag, double angle, NSRect r);
/// The bounds of the rectangle turned about (cx, cy); the zero rectangle when flag is false.
NSRect RotatedNSRectBoundsAround(bool flag, double cx, double cy, double angle, NSRect r);
/// The bounds of the rectangle's four corners passed through the transform.
NSRect TransformedRectBounds(const NSAffineTransform& t, bool flag, NSRect r);
NSPoint RotateNSPointAround(double x, double y, double cx, double cy, double angle);
/// (x + w, y + h), (x, y + h), (x, y), (x + w, y).
std::array<NSPoint, 4> RectCorners(NSRect r);
/// (x, y), (x, y + h), (x + w, y + h), (x + w, y) in one static array that every call
/// overwrites: not reentrant.
const NSPoint* RectCornerArray(NSRect r);

NSRect RelativeToAbsoluteRect(NSRect frame, NSRect relative);
NSRect AbsoluteToRelativeRect(NSRect frame, NSRect absolute);
NSPoint RelativeToAbsolutePoint(double x, double y, NSRect frame);
NSPoint AbsoluteToRelativePoint(double x, double y, NSRect frame);
/// -1 to 1 along the longer side, 0 at the centre of the frame.
NSPoint PointToCentredUnit(double x, double y, NSRect frame);
NSPoint CentredUnitToPoint(double x, double y, NSRect frame);
NSPoint UnitToSignedUnit(double x, double y);
NSPoint SignedUnitToUnit(double x, double y);

/// The rectangle moved along each axis to lie inside the frame (the far edge first).
NSRect MoveRectInside(NSRect a, NSRect frame);
NSPoint ClampPointToRect(double x, double y, NSRect frame);
/// The largest rectangle of aspect a : b centred in the frame; a zero size at the frame's
/// centre for a non-positive aspect.
NSRect FitAspectInRect(double a, double b, NSRect frame);
/// b moved by half the difference of the two sizes.
NSRect CentreRectSize(NSRect a, NSRect b);
NSPoint MidPoint(NSPoint p, NSPoint q);
NSPoint AddPoints(NSPoint p, NSPoint q);
float PointDistance(NSPoint p, NSPoint q);
/// The direction from p to q in degrees, 0 to 360.
double AngleBetweenPoints(NSPoint p, NSPoint q);
/// The bounds of the points; the zero rectangle for none.
NSRect BoundingRectOfPoints(const NSPoint* points, size_t count);
/// The bounds of the points parsed from "{x, y}" strings; the zero rectangle for none.
NSRect BoundingRectOfPointStrings(const std::vector<std::string>& points);
bool RectsNearlyEqual(double tolerance, NSRect a, NSRect b);

class GeometryUtil {
public:
    /// The part of the line through p with slope m that lies in the rectangle; both ends are
    /// the zero point when p lies outside the rectangle grown by 0.1.
    static void LineWithSlope(double m, NSRect r, NSPoint p, NSPoint& from, NSPoint& to);
};

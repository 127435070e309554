/*
 * Implements the arithmetic and the keyed storage of integer points and rectangles, and the
 * turning of a point within an image. Rectangle operations work edge by edge and do not reorder
 * the edges, so an intersection or inset can leave left beyond right; callers test IsEmpty before
 * using the size. Scaling rounds each edge by itself, which keeps rectangles that share an edge
 * adjacent after scaling.
 */
#include "core/foundation/Geometry.h"

#include <algorithm>
#include <cstdio>

namespace GeometryKeys {
const std::string kPointX = "PointX";
const std::string kPointY = "PointY";
const std::string kLeft = "Left";
const std::string kRight = "Right";
const std::string kTop = "Top";
const std::string kBottom = "Bottom";
}  // namespace GeometryKeys

using namespace GeometryKeys;

namespace {

// Half away from zero.
int32_t RoundEdge(double v)
{
    // The cast truncates toward zero, so the half is added away from zero first: 2.5 gives 3 and
    // -2.5 gives -3. The result must fit in 32 bits.
    return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5);
}

}  // namespace

int16_t CXPoint::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetInt(kPointX, x);
    coder.SetInt(kPointY, y);
    return 0;
}

int16_t CXPoint::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    x = coder.GetInt(kPointX);
    y = coder.GetInt(kPointY);
    return 0;
}

// Rectangles that do not meet give crossed edges: 0..10 and 20..30 give left 20 and right 10,
// which IsEmpty reports.
CXRect::CXRect(const CXRect& a, const CXRect& b)
    : CStreamable(a),
      left(std::max(a.left, b.left)),
      top(std::max(a.top, b.top)),
      right(std::min(a.right, b.right)),
      bottom(std::min(a.bottom, b.bottom))
{
}

void CXRect::Set(int l, int t, int r, int b)
{
    left = l;
    top = t;
    right = r;
    bottom = b;
}

CXRect& CXRect::operator&=(CXRect other)
{
    Intersect(other);
    return *this;
}

void CXRect::Intersect(const CXRect& other)
{
    left = std::max(left, other.left);
    top = std::max(top, other.top);
    right = std::min(right, other.right);
    bottom = std::min(bottom, other.bottom);
}

void CXRect::Offset(int dx, int dy)
{
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
}

void CXRect::Inset(int dx, int dy)
{
    left += dx;
    top += dy;
    right -= dx;
    bottom -= dy;
}

CXRect& CXRect::operator*=(double s)
{
    Set(RoundEdge(left * s), RoundEdge(top * s), RoundEdge(right * s), RoundEdge(bottom * s));
    return *this;
}

CXRect CXRect::operator*(double s) const
{
    CXRect r(*this);
    r *= s;
    return r;
}

CXRect& CXRect::operator/=(double s)
{
    // The divisor must not be 0, since the quotients could not be converted to integers.
    Set(RoundEdge(left / s), RoundEdge(top / s), RoundEdge(right / s), RoundEdge(bottom / s));
    return *this;
}

CXRect CXRect::operator/(double s) const
{
    CXRect r(*this);
    r /= s;
    return r;
}

void CXRect::EnsureMinimumSize(int minWidth, int minHeight, CXRect bounds)
{
    // d <= -1, so the rectangle grows by -2d, at least the shortfall.
    if (GetWidth() < minWidth) {
        // The extra -1 rounds the growth up: width 10 with minimum 15 gives d = -3 and width 16,
        // while minimum 14 gives d = -2 and exactly 14.
        int d = (GetWidth() - minWidth - 1) / 2;
        left += d;
        right -= d;
    }
    if (GetHeight() < minHeight) {
        int d = (GetHeight() - minHeight - 1) / 2;
        top += d;
        bottom -= d;
    }
    // Clipping comes last and wins over the minimum, so the result can be smaller than asked for
    // near the border of bounds.
    left = std::max(left, bounds.left);
    top = std::max(top, bounds.top);
    right = std::min(right, bounds.right);
    bottom = std::min(bottom, bounds.bottom);
}

int32_t CXRect::GetArea() const
{
    // The differences are taken in 64 bits, so edges far apart do not overflow before the
    // multiplication.
    return static_cast<int32_t>((static_cast<int64_t>(right) - left) * (static_cast<int64_t>(bottom) - top));
}

std::string CXRect::ToString() const
{
    char text[96];
    std::snprintf(text, sizeof text, "Left: %i Top: %i Right: %i Bottom: %i", left, top, right, bottom);
    return text;
}

std::string CXRect::ToShortString() const
{
    char text[64];
    std::snprintf(text, sizeof text, "L%iT%iR%iB%i", left, top, right, bottom);
    return text;
}

int16_t CXRect::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetInt(kLeft, left);
    coder.SetInt(kRight, right);
    coder.SetInt(kTop, top);
    coder.SetInt(kBottom, bottom);
    return 0;
}

int16_t CXRect::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    left = coder.GetInt(kLeft);
    right = coder.GetInt(kRight);
    top = coder.GetInt(kTop);
    bottom = coder.GetInt(kBottom);
    return 0;
}

void RotatePointInImage(CTemplatePoint<double>& point, int32_t angle, double width, double height)
{
    // Both coordinates are saved first, because each new one is computed from the old pair.
    const double x = point.x, y = point.y;
    // An angle of 90 gives 270 and so the last case: in a 100 x 50 image (10, 20) moves to (80,
    // 10). The 64-bit subtraction keeps very negative angles from overflowing.
    switch ((360 - int64_t(angle)) % 360) {
    case 90:
        point.x = y;
        point.y = height - x;
        break;
    case 180:
        point.x = width - x;
        point.y = height - y;
        break;
    case 270:
        point.x = width - y;
        point.y = x;
        break;
    default:
        break;
    }
}

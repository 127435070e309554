#pragma once
// Points and rectangles: CXPoint and CXRect with integer coordinates, and CTemplatePoint and
// CTemplateRect for other coordinate types (relative crops in 0..1 are CTemplateRect<double>).
//
// Rectangles are right- and bottom-exclusive: (x, y) lies inside when left <= x < right and
// top <= y < bottom. Nothing keeps a rectangle normalised; IsEmpty tests for it.
// The stream form of all four is the base record alone (one version byte); the coordinates
// travel only in the keyed form.

#include "core/foundation/KeyCoder.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>

namespace GeometryKeys {
extern const std::string kPointX;
extern const std::string kPointY;
extern const std::string kLeft;
extern const std::string kRight;
extern const std::string kTop;
extern const std::string kBottom;
}  // namespace GeometryKeys

class CXPoint : public CStreamable {
public:
    CXPoint() = default;
    CXPoint(int px, int py) : x(px), y(py) {}

    void Set(int px, int py)
    {
        x = px;
        y = py;
    }
    bool operator==(const CXPoint& o) const { return x == o.x && y == o.y; }

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    int32_t x = 0;
    int32_t y = 0;
};

class CXRect : public CStreamable {
public:
    CXRect() = default;
    CXRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    /// The intersection of two rectangles (not normalised).
    CXRect(const CXRect& a, const CXRect& b);
    CXRect(const CXRect&) = default;
    CXRect& operator=(const CXRect&) = default;

    void Set(int l, int t, int r, int b);
    bool IsEmpty() const { return left >= right || top >= bottom; }
    bool operator==(const CXRect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    /// The other rectangle lies inside (edges inclusive).
    bool Contains(const CXRect& r) const
    {
        return r.left >= left && r.top >= top && r.right <= right && r.bottom <= bottom;
    }
    bool Contains(const CXPoint& p) const { return Contains(p.x, p.y); }
    bool Contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
    CXRect& operator&=(CXRect other);
    void Intersect(const CXRect& other);
    void Offset(int dx, int dy);
    /// Moves every edge inwards; negative values grow the rectangle.
    void Inset(int dx, int dy);
    /// Each edge is scaled and rounded half away from zero on its own.
    CXRect& operator*=(double s);
    CXRect operator*(double s) const;
    CXRect& operator/=(double s);
    CXRect operator/(double s) const;
    /// Grows the rectangle symmetrically to at least the minimum size, then clips it.
    void EnsureMinimumSize(int minWidth, int minHeight, CXRect bounds);
    int32_t GetWidth() const { return right - left; }
    int32_t GetHeight() const { return bottom - top; }
    int32_t GetArea() const;
    std::string ToString() const;
    std::string ToShortString() const;

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

template <typename T>
class CTemplatePoint : public CStreamable {
public:
    CTemplatePoint() = default;
    CTemplatePoint(T px, T py) : x(px), y(py) {}

    int16_t WriteKeys(CKeyCoder& coder) override
    {
        CStreamable::WriteKeys(coder);
        coder.SetDouble(GeometryKeys::kPointX, static_cast<double>(x));
        coder.SetDouble(GeometryKeys::kPointY, static_cast<double>(y));
        return 0;
    }
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        CStreamable::ReadKeys(coder);
        x = static_cast<T>(coder.GetDouble(GeometryKeys::kPointX));
        y = static_cast<T>(coder.GetDouble(GeometryKeys::kPointY));
        return 0;
    }

    T x = 0;
    T y = 0;
};

template <typename T>
class CTemplateRect : public CStreamable {
public:
    CTemplateRect() = default;
    CTemplateRect(T l, T t, T r, T b) : left(l), top(t), right(r), bottom(b) {}

    // Edges are stored as doubles; integer instances read them back truncated toward zero.
    int16_t WriteKeys(CKeyCoder& coder) override
    {
        CStreamable::WriteKeys(coder);
        coder.SetDouble(GeometryKeys::kLeft, static_cast<double>(left));
        coder.SetDouble(GeometryKeys::kRight, static_cast<double>(right));
        coder.SetDouble(GeometryKeys::kTop, static_cast<double>(top));
        coder.SetDouble(GeometryKeys::kBottom, static_cast<double>(bottom));
        return 0;
    }
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        CStreamable::ReadKeys(coder);
        left = static_cast<T>(coder.GetDouble(GeometryKeys::kLeft));
        right = static_cast<T>(coder.GetDouble(GeometryKeys::kRight));
        top = static_cast<T>(coder.GetDouble(GeometryKeys::kTop));
        bottom = static_cast<T>(coder.GetDouble(GeometryKeys::kBottom));
        return 0;
    }

    T left = 0;
    T top = 0;
    T right = 0;
    T bottom = 0;
};

/// Turns a point of a width x height image by (360 - angle) mod 360 degrees (the remainder
/// taken as C++ computes it): 90 maps (x, y) to (y, height - x), 180 to (width - x, height - y),
/// 270 to (width - y, x); any other value leaves the point as it is. Used to carry positions
/// marked on the unrotated image into a rendered, rotated frame.
void RotatePointInImage(CTemplatePoint<double>& point, int32_t angle, double width, double height);

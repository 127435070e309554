#pragma once
// Arithmetic the keystone files share: points and rectangles as vectors, and the limits that
// keep mapped values finite before they become whole pixels.

#include "processing/lens/Keystone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace KeystoneMath {

/// Normalised values beyond this carry no meaning (the image spans -1..1); a point at
/// infinity, where the mapping's w' is 0, is held here.
constexpr double kNormalLimit = 1e9;
/// Pixel edges are held within this before they become 32-bit integers; the width of any
/// rectangle of such edges then still fits 32 bits.
constexpr double kPixelLimit = double(1 << 29);

/// A normalised value made finite: NaN becomes 0, everything held within the limit.
inline double Finite(double v)
{
    return v == v ? std::clamp(v, -kNormalLimit, kNormalLimit) : 0.0;
}

/// A pixel edge rounded to nearest with ties to even, NaN as 0, held within the limit.
inline int32_t PixelEdge(double v)
{
    if (!(v == v))
        return 0;
    return int32_t(std::nearbyint(std::clamp(v, -kPixelLimit, kPixelLimit)));
}

/// a / b, or 0 when that is not a finite number.
inline double Ratio(double a, double b)
{
    const double r = a / b;
    return std::isfinite(r) ? r : 0.0;
}

inline tKeyPoint operator+(const tKeyPoint& a, const tKeyPoint& b)
{
    return {a.x + b.x, a.y + b.y};
}
inline tKeyPoint operator-(const tKeyPoint& a, const tKeyPoint& b)
{
    return {a.x - b.x, a.y - b.y};
}
inline tKeyPoint operator*(const tKeyPoint& a, double s)
{
    return {a.x * s, a.y * s};
}
inline tKeyPoint operator/(const tKeyPoint& a, double s)
{
    return {a.x / s, a.y / s};
}
/// A point moves all four edges: x the left and right, y the top and bottom.
inline tKeyRect operator+(const tKeyRect& r, const tKeyPoint& p)
{
    return {r.left + p.x, r.top + p.y, r.right + p.x, r.bottom + p.y};
}
inline tKeyRect operator-(const tKeyRect& r, const tKeyPoint& p)
{
    return {r.left - p.x, r.top - p.y, r.right - p.x, r.bottom - p.y};
}
inline tKeyRect operator*(const tKeyRect& r, double s)
{
    return {r.left * s, r.top * s, r.right * s, r.bottom * s};
}
inline tKeyRect operator/(const tKeyRect& r, double s)
{
    return {r.left / s, r.top / s, r.right / s, r.bottom / s};
}

}  // namespace KeystoneMath

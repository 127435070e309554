#pragma once
// What the keystone tests share: parameter records, comparisons of matrices, points and
// images, and the source position of a pixel through a keystone's pixel-space inverse.

#include "core/foundation/Matrix3x3.h"
#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "processing/lens/Keystone.h"

#include <cmath>
#include <cstring>

namespace keystonetest {

inline sKeystoneParams Params(double vertical, double horizontal, double rotation = 0, double fov = 55,
                              double aspect = 0, double amount = 80, bool mirror = false)
{
    sKeystoneParams p;
    p.VerticalOffset = vertical;
    p.HorizontalOffset = horizontal;
    p.Rotation = rotation;
    p.FieldOfView = fov;
    p.Aspect = aspect;
    p.Amount = amount;
    p.Mirror = mirror;
    return p;
}

inline bool Near(const CMatrix3x3& a, const CMatrix3x3& b, double tolerance)
{
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(a.GetElement(i) - b.GetElement(i)) <= tolerance))
            return false;
    return true;
}

inline bool Near(const tKeyPoint& a, const tKeyPoint& b, double tolerance)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance;
}

/// The same size and the same samples, row by row (strides may differ).
inline bool SameRows(const CBufferedImage& a, const CBufferedImage& b)
{
    if (a.fWidth != b.fWidth || a.fHeight != b.fHeight || a.fSamplesPerPixel != b.fSamplesPerPixel)
        return false;
    const size_t row = size_t(a.fWidth) * a.fSamplesPerPixel * sizeof(uint16_t);
    for (uint32_t y = 0; y < a.fHeight; ++y)
        if (std::memcmp(a.GetPixelPtr(0, int32_t(y)), b.GetPixelPtr(0, int32_t(y)), row) != 0)
            return false;
    return true;
}

/// Pixel (x, y) through the pixel-space inverse, computed directly.
inline tKeyPoint SourceOf(const CKeystone& k, double x, double y)
{
    return FromHomogeneous(k.GetPixelInverse() * CVector3(x, y, 1));
}

}  // namespace keystonetest

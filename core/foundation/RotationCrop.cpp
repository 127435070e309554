/*
 * Converts crops between fractions of a turned image's bounding box and pixels, and fits them into
 * the image when the angle changes. An angle is split into quarter turns, done by exchanging
 * edges, and a rest of at most 45 degrees, done with sine and cosine. For a new angle the crop
 * goes to pixels under the old rest, is shrunk and moved to fit the new one, and returns to
 * fractions. The flag unrotatedFrame must stay the same along this path, as it decides whether the
 * crop's centre is turned.
 */
#include "core/foundation/RotationCrop.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kAngleEpsilon = 1e-5;

double Radians(double degrees)
{
    return degrees * 2 * kPi / 360;
}

double RoundHalfAway(double v)
{
    return v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
}

// Reversed edges count as degenerate too, since their difference is negative.
bool IsDegenerate(const tRelativeRect& r)
{
    return r.right - r.left < 1e-5 || r.bottom - r.top < 1e-5;
}

void MakeUnit(tRelativeRect& r)
{
    r.left = r.top = 0;
    r.right = r.bottom = 1;
}

// The bounding box of a w x h image turned by a.
void RotatedBox(int w, int h, double a, double& boxW, double& boxH)
{
    if (std::fabs(a) > kAngleEpsilon) {
        double c = std::fabs(std::cos(Radians(a))), s = std::fabs(std::sin(Radians(a)));
        boxW = c * w + s * h;
        boxH = s * w + c * h;
    } else {
        boxW = w;
        boxH = h;
    }
}

tPointD Turn(double x, double y, double angle)
{
    return RotatePoint(tPointD(x, y), angle);
}

}  // namespace

tPointD RotatePoint(const tPointD& p, double angle)
{
    double a = Radians(angle);
    double c = std::cos(a), s = std::sin(a);
    return tPointD(c * p.x - s * p.y, s * p.x + c * p.y);
}

tPointD RotatePointAboutCentre(const tPointD& p, double angle)
{
    tPointD t = Turn(p.x - 0.5, p.y - 0.5, angle);
    return tPointD(0.5 + t.x, 0.5 + t.y);
}

// Two corners are enough: the other two lie opposite them through the centre and reach equally
// far.
tRelativeRect RotatedBoundingRect(const tRelativeRect& r, double angle)
{
    double cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    tPointD a = Turn(r.left - cx, r.top - cy, angle);
    tPointD b = Turn(r.left - cx, r.bottom - cy, angle);
    double ex = std::max(std::fabs(a.x), std::fabs(b.x));
    double ey = std::max(std::fabs(a.y), std::fabs(b.y));
    return tRelativeRect(cx - ex, cy - ey, cx + ex, cy + ey);
}

// Tells whether r was already inside and writes the limited copy to out. The caller's r changes
// only when it is degenerate and becomes the whole image.
bool ClampRelativeRect(tRelativeRect& r, tRelativeRect* out)
{
    if (IsDegenerate(r))
        MakeUnit(r);
    if (out != nullptr)
        *out = r;
    // The far edges allow for the rounding of crops converted back from pixels.
    if (r.left >= 0 && r.top >= 0 && r.right <= 1.00001 && r.bottom <= 1.00001)
        return true;
    if (out != nullptr) {
        out->left = std::max(0.0, out->left);
        out->top = std::max(0.0, out->top);
        out->right = std::min(1.0, out->right);
        out->bottom = std::min(1.0, out->bottom);
    }
    return false;
}

// Turns only the crop's centre and keeps its size. For a 400 x 300 image at 90 degrees the box is
// 300 x 400; the crop 0, 0, 0.5, 0.5 has the centre offset -75, -100, which turns into 100, -75.
// The result is 150 x 200 around 300, 75 and stands for a rectangle tilted about that point.
tRelativeRect RotatedRelativeToPixelRect(int w, int h, const tRelativeRect& r, bool unrotatedFrame, double angle)
{
    double boxW = 0, boxH = 0;
    RotatedBox(w, h, angle, boxW, boxH);
    double l = r.left * boxW, t = r.top * boxH, rr = r.right * boxW, b = r.bottom * boxH;
    if (std::fabs(angle) <= kAngleEpsilon)
        return tRelativeRect(l, t, rr, b);
    tPointD d((l + rr - boxW) / 2, (t + b - boxH) / 2);
    if (!unrotatedFrame)
        d = RotatePoint(d, angle);
    double cw = rr - l, ch = b - t;
    return tRelativeRect((w - cw) / 2 + d.x, (h - ch) / 2 + d.y, (w + cw) / 2 + d.x, (h + ch) / 2 + d.y);
}

tRelativeRect PixelToRotatedRelativeRect(int w, int h, const tRelativeRect& p, bool unrotatedFrame, double angle)
{
    // The product is taken in 64 bits because 50000 x 50000 overflows a 32-bit int. A zero side
    // would lead to a division by zero below.
    if (static_cast<int64_t>(w) * h <= 0)
        return tRelativeRect();
    if (std::fabs(angle) <= kAngleEpsilon)
        return tRelativeRect(p.left / w, p.top / h, p.right / w, p.bottom / h);
    double boxW = 0, boxH = 0;
    RotatedBox(w, h, angle, boxW, boxH);
    tPointD d((p.left + p.right - w) / 2, (p.top + p.bottom - h) / 2);
    if (!unrotatedFrame)
        d = RotatePoint(d, -angle);
    double cw = p.right - p.left, ch = p.bottom - p.top;
    return tRelativeRect(((boxW - cw) / 2 + d.x) / boxW, ((boxH - ch) / 2 + d.y) / boxH,
                         ((boxW + cw) / 2 + d.x) / boxW, ((boxH + ch) / 2 + d.y) / boxH);
}

CTemplateRect<int> RelativeToPixelRect(int w, int h, const tRelativeRect& r, bool clamp, double angle)
{
    tRelativeRect copy = r;
    if (clamp) {
        tRelativeRect in = copy;
        ClampRelativeRect(in, &copy);
    }
    tRelativeRect p = std::fabs(angle) > kAngleEpsilon
                          ? RotatedRelativeToPixelRect(w, h, copy, false, angle)
                          : tRelativeRect(copy.left * w, copy.top * h, copy.right * w, copy.bottom * h);
    // Both edges move by half the rounding of the size, so the rounded size is the size
    // rounded, wherever the edges fall.
    double dx = (p.right - p.left - RoundHalfAway(p.right - p.left)) / 2;
    double dy = (p.bottom - p.top - RoundHalfAway(p.bottom - p.top)) / 2;
    // With edges 0.6 and 11.2 the width 10.6 rounds to 11 and dx is -0.2, so 0.4 and 11.4 become 0
    // and 11. Rounded directly, the edges would be 1 and 11, one pixel too narrow.
    return CTemplateRect<int>(static_cast<int>(RoundHalfAway(p.left + dx)), static_cast<int>(RoundHalfAway(p.top + dy)),
                              static_cast<int>(RoundHalfAway(p.right - dx)),
                              static_cast<int>(RoundHalfAway(p.bottom - dy)));
}

double Lanczos4(double t)
{
    t = std::fabs(t);
    // At zero the formula below would be 0 / 0; its limit there is 1.
    if (t < 1e-6)
        return 1;
    if (t > 4)
        return 0;
    double x = kPi * t;
    return 4 * std::sin(x) * std::sin(x / 4) / (x * x);
}

void ComputeLanczos4Weights(double weights[8], double f)
{
    double sum = 0;
    for (int i = 0; i < 8; ++i) {
        // With f at 0 practically all weight falls on index 4; at 0.5 indexes 3 and 4 share the
        // largest weight.
        weights[i] = Lanczos4(i + f - 4);
        sum += weights[i];
    }
    // The sampled kernel does not add up to exactly 1, so without this step a flat area would
    // change its level.
    if (sum > 0) {
        double k = 1 / sum;
        for (int i = 0; i < 8; ++i)
            weights[i] *= k;
    }
}

// Returns the quarter turns, 0 to 3, and leaves the rest in angle. 100 gives 1 and 10; 350 gives
// four turns and -10, and the four count as 0.
int SplitQuarterTurns(double& angle)
{
    if (angle >= -45 && angle <= 45)
        return 0;
    angle -= std::trunc(angle / 360) * 360;
    if (angle < 0)
        angle += 360;
    int q = static_cast<int>(std::trunc((angle + 45) / 90));
    angle -= 90.0 * q;
    return q == 4 ? 0 : q;
}

// With unrotatedFrame the rectangle stays and the image sides swap on an odd q; otherwise the
// sides stay and the rectangle turns. For q = 1 the crop 0.1, 0.2, 0.5, 0.6 becomes 0.4, 0.1, 0.8,
// 0.5. Returns true only if the rectangle was turned.
bool RotateRelativeRectQuarterTurns(int q, int& width, int& height, tRelativeRect& r, bool unrotatedFrame)
{
    if (unrotatedFrame) {
        if (q % 2 != 0)
            std::swap(width, height);
        return false;
    }
    tRelativeRect o = r;
    switch (q) {
    case 1:
        r = tRelativeRect(1 - o.bottom, o.left, 1 - o.top, o.right);
        return true;
    case 2:
        r = tRelativeRect(1 - o.right, 1 - o.bottom, 1 - o.left, 1 - o.top);
        return true;
    case 3:
        r = tRelativeRect(o.top, 1 - o.right, o.bottom, 1 - o.left);
        return true;
    default:
        return false;
    }
}

tRelativeRect FitRotatedCrop(int w, int h, const tRelativeRect& crop, bool unrotatedFrame, bool& adjusted,
                             double angle)
{
    adjusted = false;
    const tPointD imageCentre(w / 2.0, h / 2.0);
    tPointD c((crop.left + crop.right) / 2, (crop.top + crop.bottom) / 2);
    if (unrotatedFrame) {
        tPointD t = Turn(c.x - imageCentre.x, c.y - imageCentre.y, angle);
        c = tPointD(imageCentre.x + t.x, imageCentre.y + t.y);
    }
    double hw = std::fabs(crop.right - crop.left) / 2, hh = std::fabs(crop.bottom - crop.top) / 2;
    double cs = std::fabs(std::cos(Radians(angle))), sn = std::fabs(std::sin(Radians(angle)));
    // Half extents of the turned crop's bounds: its corners lie inside the image exactly when
    // these bounds do.
    double ex = cs * hw + sn * hh, ey = sn * hw + cs * hh;

    // Too large for the image along either axis: shrink about the centre with the aspect kept.
    double scale = 1;
    if (2 * ex > w)
        scale = std::min(scale, w / (2 * ex));
    if (2 * ey > h)
        scale = std::min(scale, h / (2 * ey));
    // A full 400 x 300 crop at 30 degrees has bounds of about 496 x 460, so the height decides:
    // 300 / 460 gives roughly 0.65 and a crop near 261 x 196.
    if (scale < 1) {
        hw *= scale;
        hh *= scale;
        ex *= scale;
        ey *= scale;
        adjusted = true;
    }
    // Then move by no more than needed to bring the far or near corner to the edge.
    double x = std::clamp(c.x, std::min(ex, w - ex), std::max(ex, w - ex));
    // Rounding can leave ey slightly above h - ey when the crop fills the height, and std::clamp
    // needs ordered bounds.
    double y = std::clamp(c.y, std::min(ey, h - ey), std::max(ey, h - ey));
    if (x != c.x || y != c.y)
        adjusted = true;
    c = tPointD(x, y);

    if (unrotatedFrame) {
        tPointD t = Turn(c.x - imageCentre.x, c.y - imageCentre.y, -angle);
        c = tPointD(imageCentre.x + t.x, imageCentre.y + t.y);
    }
    // Returning the input itself avoids the rounding error of turning the centre there and back.
    if (!adjusted)
        return crop;
    return tRelativeRect(c.x - hw, c.y - hh, c.x + hw, c.y + hh);
}

namespace {

// Steps shared by ChangeCropRotation and CheckCropFitsRotation: the crop (already turned by
// the old quarter turns, with the old residual) fitted for the new angle and converted back.
tRelativeRect RefitForAngle(int w, int h, const tRelativeRect& turned, bool unrotatedFrame, double oldResidual,
                            double newAngle, bool& adjusted)
{
    tRelativeRect pixels = RotatedRelativeToPixelRect(w, h, turned, unrotatedFrame, oldResidual);
    double residual = newAngle;
    int q = SplitQuarterTurns(residual);
    adjusted = false;
    if (std::fabs(residual) > kAngleEpsilon)
        pixels = FitRotatedCrop(w, h, pixels, unrotatedFrame, adjusted, residual);
    tRelativeRect back = PixelToRotatedRelativeRect(w, h, pixels, unrotatedFrame, residual);
    // Undoes the quarter turns of the new angle: one turn is reversed by three more.
    RotateRelativeRectQuarterTurns(q == 0 ? 0 : 4 - q, w, h, back, unrotatedFrame);
    return back;
}

}  // namespace

void ChangeCropRotation(tRelativeRect& out, int w, int h, const tRelativeRect& crop, bool unrotatedFrame,
                        double oldAngle, double newAngle)
{
    tRelativeRect r = crop;
    if (IsDegenerate(r))
        MakeUnit(r);
    double oldResidual = oldAngle;
    int q = SplitQuarterTurns(oldResidual);
    RotateRelativeRectQuarterTurns(q, w, h, r, unrotatedFrame);
    bool adjusted = false;
    out = RefitForAngle(w, h, r, unrotatedFrame, oldResidual, newAngle, adjusted);
}

bool CheckCropFitsRotation(int w, int h, tRelativeRect& crop, tRelativeRect* out, double angle)
{
    if (IsDegenerate(crop))
        MakeUnit(crop);
    if (out != nullptr)
        *out = crop;
    double residual = angle;
    int q = SplitQuarterTurns(residual);
    tRelativeRect turned = crop;
    RotateRelativeRectQuarterTurns(q, w, h, turned, false);
    if (std::fabs(residual) > kAngleEpsilon) {
        bool adjusted = false;
        // Old and new angle are the same here, so adjusted reports purely whether the crop had to
        // be shrunk or moved.
        tRelativeRect fitted = RefitForAngle(w, h, turned, false, residual, angle, adjusted);
        if (adjusted && out != nullptr)
            *out = fitted;
        return !adjusted;
    }
    tRelativeRect clamped;
    bool inside = ClampRelativeRect(turned, &clamped);
    // Quarter turns map the unit square onto itself, so the crop can be limited in its own frame
    // without turning the clamped copy back.
    if (!inside && out != nullptr) {
        tRelativeRect in = *out;
        ClampRelativeRect(in, out);
    }
    return inside;
}

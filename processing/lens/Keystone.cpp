// The keystone geometry: the matrices of one image size and parameter set, the point
// mappings and the rectangles built on them.
#include "processing/lens/Keystone.h"

#include "core/foundation/DebugManager.h"
#include "processing/lens/KeystonePrivate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace KeystoneMath;

namespace {

constexpr double kPi = std::numbers::pi;

CMatrix3x3 Rz(double a)
{
    const double c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// cos and sin of an angle in degrees, exact at whole quarter turns: there the library's
// values (cos 90 degrees is 6e-17) would move every pixel of a turned image off its sample,
// and the first or last row and column would fall outside the image.
void CosSinDegrees(double degrees, double& c, double& s)
{
    const double r = std::fmod(degrees, 360.0);
    if (r == 0) {
        c = 1, s = 0;
    } else if (r == 90 || r == -270) {
        c = 0, s = 1;
    } else if (r == 180 || r == -180) {
        c = -1, s = 0;
    } else if (r == 270 || r == -90) {
        c = 0, s = -1;
    } else {
        c = std::cos(degrees * kPi / 180.0);
        s = std::sin(degrees * kPi / 180.0);
    }
}

// Rz of an angle in degrees.
CMatrix3x3 RzDegrees(double degrees)
{
    double c = 1, s = 0;
    CosSinDegrees(degrees, c, s);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

CMatrix3x3 Rx(double t)
{
    const double c = std::cos(t), s = std::sin(t);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}

CMatrix3x3 Translation(double dx, double dy)
{
    return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

CMatrix3x3 Diagonal(double x, double y)
{
    return {x, 0, 0, 0, y, 0, 0, 0, 1};
}

tKeyPoint Map(const CMatrix3x3& m, const tKeyPoint& p)
{
    return FromHomogeneous(m * ToHomogeneous(p));
}

// The bounds of the corners of a rectangle mapped through m, each coordinate made finite.
tKeyRect MappedBounds(const CMatrix3x3& m, const tKeyRect& r)
{
    const tKeyPoint corners[4] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}};
    tKeyRect out;
    for (int i = 0; i < 4; ++i) {
        const tKeyPoint q = Map(m, corners[i]);
        const double x = Finite(q.x), y = Finite(q.y);
        out.left = i == 0 ? x : std::min(out.left, x);
        out.right = i == 0 ? x : std::max(out.right, x);
        out.top = i == 0 ? y : std::min(out.top, y);
        out.bottom = i == 0 ? y : std::max(out.bottom, y);
    }
    return out;
}

// M_P diag(lambda): the projective basis of a quad, whose first three points are its columns
// scaled so that they sum to the fourth. False for three points on a line or a fourth point
// on a line through two of them.
bool ProjectiveBasis(const tKeyPoint p[4], CMatrix3x3& basis)
{
    const CMatrix3x3 m(p[0].x, p[1].x, p[2].x, p[0].y, p[1].y, p[2].y, 1, 1, 1);
    bool ok = false;
    const CMatrix3x3 inverse = m.SafeInverse(ok);
    if (!ok)
        return false;
    const CVector3 lambda = inverse * CVector3(p[3].x, p[3].y, 1);
    basis = m;
    basis.ScaleColumns(lambda);
    return std::fabs(lambda.x * lambda.y * lambda.z) > 1e-12 && basis.IsFinite();
}

}  // namespace

CVector3 ToHomogeneous(const tKeyPoint& p)
{
    return {p.x, p.y, 1.0};
}

tKeyPoint FromHomogeneous(const CVector3& v)
{
    return {v.x / v.z, v.y / v.z};
}

double Dot(const tKeyPoint& a, const tKeyPoint& b)
{
    return a.x * b.x + a.y * b.y;
}

double Cross(const tKeyPoint& a, const tKeyPoint& b)
{
    return a.x * b.y - a.y * b.x;
}

double Length(const tKeyPoint& a)
{
    return std::sqrt(a.x * a.x + a.y * a.y);
}

CKeystone::CKeystone(const tKeyPoint& size, int mode, sKeystoneParams params) : Size(size.x, size.y), Mode(mode)
{
    BuildMatrices(params);
}

CKeystone::~CKeystone() = default;

void CKeystone::AspectScaleFactors(double s, double aspect, double& sx, double& sy)
{
    const double c = aspect / 100.0;
    const double k = c / (2.0 + std::fabs(c));
    sx = s * (1.0 + k);
    sy = s * (1.0 - k);
}

CMatrix3x3 CKeystone::AspectMatrix(double aspect, bool mirror, double rotation)
{
    // No stretch is the identity itself, not a product of turns that only nearly cancel.
    if (aspect == 0)
        return CMatrix3x3();
    const double theta = IsDebugKeySet("AspectBeforeRotation") ? 0.0 : rotation;
    double sx = 1, sy = 1;
    AspectScaleFactors(1.0, aspect, sx, sy);
    const CMatrix3x3 mx = Diagonal(mirror ? -1.0 : 1.0, 1.0);
    return mx * RzDegrees(theta) * Diagonal(sx, sy) * RzDegrees(-theta) * mx;
}

CMatrix3x3 CKeystone::HomographyFromQuads(const tKeyPoint src[4], const tKeyPoint dst[4])
{
    CMatrix3x3 bs, bd;
    if (!ProjectiveBasis(src, bs) || !ProjectiveBasis(dst, bd)) {
        DebugLog("Warning! CKeystone::HomographyFromQuads() degenerate quad; the identity is used");
        return CMatrix3x3();
    }
    bool ok = false;
    const CMatrix3x3 h = bs * bd.SafeInverse(ok);
    if (!ok || !h.IsFinite()) {
        DebugLog("Warning! CKeystone::HomographyFromQuads() no finite mapping; the identity is used");
        return CMatrix3x3();
    }
    return h;
}

void CKeystone::BuildMatrices(const sKeystoneParams& params)
{
    const double W = Size.x, H = Size.y;
    Forward = Inverse = PixelInverse = CMatrix3x3();
    if (!(W > 0) || !(H > 0) || !std::isfinite(W) || !std::isfinite(H)) {
        // Nothing to map: the outer rectangle of an image without size is all zero.
        Valid = false;
        return;
    }
    const double m = std::max(W, H);
    const double rot = params.Rotation * kPi / 180.0;
    const double fov = std::max(params.FieldOfView, 1.0) * kPi / 180.0;
    const double g = params.Mirror ? -1.0 : 1.0;
    const double v = params.VerticalOffset / 100.0, h = params.HorizontalOffset / 100.0;
    const double dir = (v != 0 || h != 0) ? std::atan2(h, v) : 0.0;
    const double phi = g * (dir + rot);
    const double tilt = std::atan(std::sqrt(v * v + h * h));
    const double amount = params.Amount / 100.0;

    // The perspective: a small square seen by a camera turned by the tilt about the axis at
    // phi, at the distance that makes the image's width fill the field of view; Hq takes the
    // square as seen back to the square. No tilt, or none of it applied, is the identity.
    CMatrix3x3 hq;
    if (tilt != 0 && amount != 0) {
        const CMatrix3x3 r = Rz(phi) * Rx(tilt) * Rz(-phi);
        const CMatrix3x3 blended = CMatrix3x3() + (r - CMatrix3x3()) * amount;
        const double t = std::tan(tilt);
        const double distance = (W / m) / std::tan(fov / 2.0) * std::sqrt(1.0 + t * t);
        const tKeyPoint square[4] = {{-0.1, -0.1}, {0.1, -0.1}, {-0.1, 0.1}, {0.1, 0.1}};
        tKeyPoint quad[4];
        for (int i = 0; i < 4; ++i) {
            const CVector3 w = blended * CVector3(square[i].x, square[i].y, 0.0);
            quad[i] = {distance * w.x / (w.z + distance), distance * w.y / (w.z + distance)};
        }
        hq = HomographyFromQuads(square, quad);
    }
    CMatrix3x3 forward = AspectMatrix(params.Aspect, params.Mirror, params.Rotation) * hq;
    if (Mode != 0)
        forward = RzDegrees(-params.Rotation) * Diagonal(g, 1.0) * forward;
    bool invertible = false;
    const CMatrix3x3 inverse = forward.SafeInverse(invertible);
    if (!invertible || !forward.IsFinite() || !inverse.IsFinite()) {
        DebugLog("Warning! CKeystone::BuildMatrices() offsets %g, %g, rotation %g, field of view %g, aspect %g, "
                 "amount %g give no proper mapping; the identity is used",
                 params.VerticalOffset, params.HorizontalOffset, params.Rotation, params.FieldOfView, params.Aspect,
                 params.Amount);
        Valid = false;
        return;
    }
    Forward = forward;
    Inverse = inverse;
    // T(W/2, H/2) S(m/2) Inverse S(2/m) T(-W/2, -H/2): the scales cancel on the linear part,
    // which is taken as it is so that an identity stays exact.
    const double half = m / 2.0;
    CMatrix3x3 scaled = Inverse;
    scaled.Set(Inverse.GetElement(0), Inverse.GetElement(1), Inverse.GetElement(2) * half, Inverse.GetElement(3),
               Inverse.GetElement(4), Inverse.GetElement(5) * half, Inverse.GetElement(6) / half,
               Inverse.GetElement(7) / half, Inverse.GetElement(8));
    PixelInverse = Translation(W / 2.0, H / 2.0) * scaled * Translation(-W / 2.0, -H / 2.0);
}

tKeyPoint CKeystone::MapForward(const tKeyPoint& p) const
{
    return Map(Forward, p);
}

tKeyPoint CKeystone::MapInverse(const tKeyPoint& p) const
{
    return Map(Inverse, p);
}

tKeyPoint CKeystone::MapForwardYUp(const tKeyPoint& p) const
{
    const tKeyPoint q = MapForward({p.x, -p.y});
    return {q.x, -q.y};
}

tKeyPoint CKeystone::MapInverseYUp(const tKeyPoint& p) const
{
    const tKeyPoint q = MapInverse({p.x, -p.y});
    return {q.x, -q.y};
}

double CKeystone::GetAspectRatio() const
{
    return Ratio(Size.x, Size.y);
}

std::vector<tKeyPoint> CKeystone::GetOutline() const
{
    const double m = std::max(Size.x, Size.y);
    if (!(Size.x > 0) || !(Size.y > 0) || !std::isfinite(m))
        return std::vector<tKeyPoint>(4);
    const double w = Size.x / m, h = Size.y / m;
    std::vector<tKeyPoint> quad = {{-w, -h}, {w, -h}, {w, h}, {-w, h}};
    for (tKeyPoint& p : quad) {
        p = MapForwardYUp(p);
        p = {Finite(p.x), Finite(p.y)};
    }
    return quad;
}

tKeyRect CKeystone::GetOuterRect() const
{
    if (!(Size.x > 0) || !(Size.y > 0) || !std::isfinite(Size.x) || !std::isfinite(Size.y))
        return {};
    const std::vector<tKeyPoint> outline = GetOutline();
    tKeyRect r{outline[0].x, outline[0].y, outline[0].x, outline[0].y};
    for (const tKeyPoint& p : outline) {
        r.left = std::min(r.left, p.x);
        r.right = std::max(r.right, p.x);
        r.top = std::max(r.top, p.y);
        r.bottom = std::min(r.bottom, p.y);
    }
    return r;
}

CXRect CKeystone::GetOuterPixelRect() const
{
    // The y-up rectangle through the same edge arithmetic: its top stays the larger value.
    return NormalizedToPixels(GetOuterRect());
}

tKeyRect CKeystone::CropToNormalized(const tKeyRect& crop) const
{
    const tKeyRect o = GetOuterRect();
    const double width = o.right - o.left, height = std::fabs(o.top - o.bottom);
    return {Finite(o.left + crop.left * width), Finite(-o.top + crop.top * height), Finite(o.left + crop.right * width),
            Finite(-o.top + crop.bottom * height)};
}

CXRect CKeystone::NormalizedToPixels(const tKeyRect& r) const
{
    const double half = std::max(Size.x, Size.y) / 2.0;
    if (!(half > 0) || !std::isfinite(half))
        return {};
    return CXRect(PixelEdge(r.left * half + Size.x / 2.0), PixelEdge(r.top * half + Size.y / 2.0),
                  PixelEdge(r.right * half + Size.x / 2.0), PixelEdge(r.bottom * half + Size.y / 2.0));
}

CXRect CKeystone::GetOutputPixelRect(const tKeyRect& crop) const
{
    return NormalizedToPixels(CropToNormalized(crop));
}

CXRect CKeystone::GetInputPixelRect(const tKeyRect& crop) const
{
    return NormalizedToPixels(InverseBounds(CropToNormalized(crop)));
}

tKeyRect CKeystone::InverseBounds(const tKeyRect& r) const
{
    return MappedBounds(Inverse, r);
}

tKeyRect CKeystone::ForwardBounds(const tKeyRect& r) const
{
    return MappedBounds(Forward, r);
}

tKeyRect CKeystone::RelativeToOuter(const tKeyRect& rel) const
{
    const tKeyRect o = GetOuterRect();
    return {Finite(o.left + rel.left * (o.right - o.left)), Finite(o.top + rel.top * (o.bottom - o.top)),
            Finite(o.left + rel.right * (o.right - o.left)), Finite(o.top + rel.bottom * (o.bottom - o.top))};
}

tKeyRect CKeystone::OuterToRelative(const tKeyRect& r) const
{
    // An outer rectangle without width or height has no relative positions: they read as 0.
    const tKeyRect o = GetOuterRect();
    return {Ratio(r.left - o.left, o.right - o.left), Ratio(r.top - o.top, o.bottom - o.top),
            Ratio(r.right - o.left, o.right - o.left), Ratio(r.bottom - o.top, o.bottom - o.top)};
}

sKeystoneCropCentre CKeystone::GetCropCentre(const tKeyRect& rel) const
{
    sKeystoneCropCentre out;
    if (rel.right - rel.left == 0 || rel.bottom - rel.top == 0)
        return out;
    const tKeyRect r = RelativeToOuter(rel);
    const tKeyPoint c{(r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0};
    out.Centre = MapInverseYUp(c);
    out.Rect = r - c;
    return out;
}

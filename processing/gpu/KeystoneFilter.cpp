/*
 * Resamples an image through a projective mapping, working backwards from each output pixel to a
 * position in the source. outputImage turns the normalised matrix K into the pixel matrix B with
 * MatrixB, inverts B to find where the input's corners land, and passes B's rows to one of three
 * kernels. RegionOf tells the renderer which source area an output rectangle needs, using the same
 * B. The functions at the top are C++ counterparts of the kernels, registered by name, and read
 * their arguments by position, so the argument lists in outputImage must keep the same order.
 */
#include "processing/gpu/KeystoneFilter.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/FilterFamily.h"

#include <algorithm>
#include <cmath>

namespace cimg {

namespace {

// The twins of Keystone.cikernel, step for step.
Vec2 MapRows(Vec2 p, const Vec4& r1, const Vec4& r2, const Vec4& r3)
{
    // A zero denominator gives an infinite or NaN position rather than a trap; callers filter it
    // with Reachable.
    const float w = 1.0f / (r3[0] * p.x + r3[1] * p.y + r3[2]);
    return {(r1[0] * p.x + r1[1] * p.y + r1[2]) * w, (r2[0] * p.x + r2[1] * p.y + r2[2]) * w};
}

// Beyond this the position lies past the mapping's horizon and far outside any input.
bool Reachable(Vec2 q)
{
    // Comparisons with NaN are false, so a NaN position is rejected here too.
    return std::fabs(q.x) < 1e8f && std::fabs(q.y) < 1e8f;
}

int Phase(float f)
{
    // Picks one of 512 weight columns: 0.25 gives 128. The cap is needed because a position a hair
    // below a whole number can have a fraction that rounds to 1.0, which would give column 512.
    return std::min(int(f * 512.0f), 511);
}

Vec4 BilinearTwin(const KernelEnv& env)
{
    const Vec2 q = MapRows(env.destCoord(), env.vec4Arg(1), env.vec4Arg(2), env.vec4Arg(3));
    if (!Reachable(q))
        return {0, 0, 0, 0};
    return env.sample(0, q);
}

Vec4 EightTapTwin(const KernelEnv& env)
{
    // The matrix rows start at argument 2 here, not at 1 as in the bilinear kernel, because
    // argument 1 is the weight image.
    const Vec2 q = MapRows(env.destCoord(), env.vec4Arg(2), env.vec4Arg(3), env.vec4Arg(4));
    if (!Reachable(q))
        return {0, 0, 0, 0};
    // Pixel centres lie at halves, so this makes whole numbers fall on centres. For q.x = 10.75, u
    // is 10.25, i0 is 10 and the phase is 128.
    const float u = q.x - 0.5f, v = q.y - 0.5f;
    const float i0 = std::floor(u), j0 = std::floor(v);
    const float cx = float(Phase(u - i0)) + 0.5f, cy = float(Phase(v - j0)) + 0.5f;
    // The eight weights of a phase fill two RGBA texels in one column: the first four in the upper
    // row (y 1.5), the last four in the lower (y 0.5). The added 0.5 in cx and cy hits the texel
    // centre, so neighbouring phases don't blend.
    const Vec4 wxa = env.sample(1, {cx, 1.5f}), wxb = env.sample(1, {cx, 0.5f});
    const Vec4 wya = env.sample(1, {cy, 1.5f}), wyb = env.sample(1, {cy, 0.5f});
    const float wx[8] = {wxa[0], wxa[1], wxa[2], wxa[3], wxb[0], wxb[1], wxb[2], wxb[3]};
    const float wy[8] = {wya[0], wya[1], wya[2], wya[3], wyb[0], wyb[1], wyb[2], wyb[3]};
    Vec4 sum{0, 0, 0, 0};
    for (int b = 0; b < 8; ++b) {
        // Taps run from high to low coordinates, matching the weight order: tap 0 is j0 + 4, tap 4
        // is j0 itself and tap 7 is j0 - 3. The columns below do the same, so i0 = 10 reads pixels
        // 14 down to 7.
        const float y = j0 + float(4 - b) + 0.5f;
        Vec4 row{0, 0, 0, 0};
        for (int a = 0; a < 8; ++a) {
            const Vec4 s = env.sample(0, {i0 + float(4 - a) + 0.5f, y});
            for (size_t k = 0; k < 4; ++k)
                row[k] += wx[a] * s[k];
        }
        for (size_t k = 0; k < 4; ++k)
            sum[k] += wy[b] * row[k];
    }
    return sum;
}

void KeystoneTwins()
{
    Kernel::registerTwin("lgKeystoneBilinear", BilinearTwin);
    // Cubic and Lanczos share one function, as they differ only in the weight image they are
    // given.
    Kernel::registerTwin("lgKeystoneCubic", EightTapTwin);
    Kernel::registerTwin("lgKeystoneLanczos3", EightTapTwin);
}

ClassKernels& Kernels()
{
    // One holder serves all filters and is built on the first call, with no dependence on static
    // initialisation order.
    static ClassKernels kernels("ks", "Keystone", 3, KeystoneTwins);
    return kernels;
}

CMatrix3x3 Translation(double dx, double dy)
{
    // Elements are listed row by row and points are columns, so the offsets sit at the end of the
    // first two rows.
    return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

CMatrix3x3 Scale(double s)
{
    return {s, 0, 0, 0, s, 0, 0, 0, 1};
}

Vec4 RowOf(const CMatrix3x3& m, int r)
{
    // The kernels take float vectors of four; the last component is padding that MapRows doesn't
    // read.
    const CVector3 v = m.GetRow(r);
    return {float(v.x), float(v.y), float(v.z), 0.0f};
}

}  // namespace

KeystoneFilter::KeystoneFilter() : kernels_(Kernels().Load()) {}

std::shared_ptr<KeystoneFilter> KeystoneFilter::filterWithName(const std::string&)
{
    return std::make_shared<KeystoneFilter>();
}

double KeystoneFilter::Dot(const CVector3& a, const CVector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

void KeystoneFilter::ApplyMatrixWithPoint(double x, double y, const CMatrix3x3& rows, double& outX, double& outY)
{
    const CVector3 p(x, y, 1);
    // When the point lies on the horizon the result is not finite, so callers test the rectangle
    // they build from it.
    const double w = 1.0 / Dot(rows.GetRow(2), p);
    outX = Dot(rows.GetRow(0), p) * w;
    outY = Dot(rows.GetRow(1), p) * w;
}

bool KeystoneFilter::MatrixB(const CMatrix3x3& K, const Rect& extent, CMatrix3x3& B)
{
    // Written as !(s > 0) below so that a NaN size fails as well.
    const double s = std::max(extent.width, extent.height);
    if (!extent.IsFinite() || !(s > 0))
        return false;
    const double cx = extent.x + extent.width / 2, cy = extent.y + extent.height / 2;
    const CMatrix3x3 flip(1, 0, 0, 0, -1, 0, 0, 0, 1);
    // Read from right to left. For a 200 x 100 extent at the origin, s is 200 and the centre (100,
    // 50): pixel (200, 100) becomes (100, 50), then (1, 0.5), then (1, -0.5) for K, and the left
    // half undoes these steps. An identity K therefore gives an identity B.
    B = Translation(cx, cy) * Scale(s / 2) * flip * K * flip * Scale(2 / s) * Translation(-cx, -cy);
    return B.IsFinite();
}

Rect KeystoneFilter::RegionOf(int index, const Rect& d, const CMatrix3x3& B, const Rect& extent)
{
    // Any output pixel can need any phase, so the weight image is requested whole.
    if (index == 1)
        return {0, 0, 512, 2};
    double x1, y1, x2, y2, x3, y3, x4, y4;
    ApplyMatrixWithPoint(d.x, d.y, B, x1, y1);
    ApplyMatrixWithPoint(d.MaxX(), d.y, B, x2, y2);
    ApplyMatrixWithPoint(d.x, d.MaxY(), B, x3, y3);
    ApplyMatrixWithPoint(d.MaxX(), d.MaxY(), B, x4, y4);
    const double left = std::min(x1, x3), right = std::max(x2, x4);
    const double bottom = std::min(y1, y2), top = std::max(y3, y4);
    Rect wanted = Rect{left, bottom, right - left, top - bottom};
    // A corner past the mapping's horizon bounds nothing: the whole extent may be needed.
    wanted = wanted.IsFinite() ? wanted.Intersect(extent) : extent;
    // The margin leaves room for taps around the mapped position. With an identity B, a
    // destination of 100 x 50 at (10, 20) inside the extent asks for 106 x 56 at (7, 17).
    return {wanted.x - 3, wanted.y - 3, wanted.width + 6, wanted.height + 6};
}

Image KeystoneFilter::outputImage()
{
    const Image* input = ImageValue(*this, "inputImage");
    const Rect e = input != nullptr ? input->extent() : Rect();
    if (input == nullptr || e.IsEmpty() || !e.IsFinite()) {
        DebugLog("Error! KeystoneFilter::outputImage() no input image with an extent; the output is empty");
        return Image();
    }
    if (kernels_.size() < 3) {
        DebugLog("Error! KeystoneFilter::outputImage() no kernels; the output is empty");
        return Image();
    }
    // K from its columns; an unset column is the identity's.
    Vec4 c[3] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    VectorValue(*this, "inputColumn1", c[0]);
    VectorValue(*this, "inputColumn2", c[1]);
    VectorValue(*this, "inputColumn3", c[2]);
    // The constructor takes rows while the inputs are columns, so the indices are transposed here.
    const CMatrix3x3 K(c[0][0], c[1][0], c[2][0], c[0][1], c[1][1], c[2][1], c[0][2], c[1][2], c[2][2]);
    CMatrix3x3 B;
    bool invertible = false;
    // If MatrixB fails, invertible stays false, so the one check below covers both a bad B and a
    // singular one.
    const CMatrix3x3 inverse = MatrixB(K, e, B) ? B.SafeInverse(invertible) : CMatrix3x3();
    if (!invertible || !inverse.IsFinite()) {
        DebugLog("Error! KeystoneFilter::outputImage() the mapping (%g %g %g, %g %g %g, %g %g %g) has no inverse; "
                 "the output is empty",
                 K.GetElement(0), K.GetElement(1), K.GetElement(2), K.GetElement(3), K.GetElement(4), K.GetElement(5),
                 K.GetElement(6), K.GetElement(7), K.GetElement(8));
        return Image();
    }
    // The output shape: the extent's corners mapped forward, bounded from the doubles.
    const double xs[4] = {e.x, e.MaxX(), e.x, e.MaxX()}, ys[4] = {e.y, e.y, e.MaxY(), e.MaxY()};
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (int i = 0; i < 4; ++i) {
        double x, y;
        ApplyMatrixWithPoint(xs[i], ys[i], inverse, x, y);
        // The first corner seeds the bounds. Starting from the zeros instead would pull the origin
        // into the shape: corners from 100 to 300 would give a box starting at 0.
        x0 = i == 0 ? x : std::min(x0, x);
        x1 = i == 0 ? x : std::max(x1, x);
        y0 = i == 0 ? y : std::min(y0, y);
        y1 = i == 0 ? y : std::max(y1, y);
    }
    const Rect shape{x0, y0, x1 - x0, y1 - y0};
    if (!shape.IsFinite()) {
        DebugLog("Error! KeystoneFilter::outputImage() the mapped extent is not finite; the output is empty");
        return Image();
    }

    // Trims 0.01 from each side, so a width of 200 becomes 199.98; the shape and the region
    // callback keep using the full extent.
    const Image cropped = input->imageByCroppingToRect({e.x + 0.01, e.y + 0.01, e.width - 0.02, e.height - 0.02});
    const Sampler source(cropped, eFilterMode::kLinear, eWrapMode::kBlack);
    const Vec4 r1 = RowOf(B, 0), r2 = RowOf(B, 1), r3 = RowOf(B, 2);
    // B and e are captured by value, so the callback doesn't depend on this call's locals or on
    // the filter.
    const RoiCallback region = [B, e](int index, const Rect& d) { return RegionOf(index, d, B, e); };
    // Read at every request, so that a change between renders takes effect at once.
    int interpolation = 2;
    if (IsDebugKeySet("ksViewInterpol")) {
        const double key = GetDebugValue("ksViewInterpol");
        // Truncates towards zero, so 1.9 selects bilinear. Converting a huge or NaN value to int
        // would be undefined, so those become 0 and fall through to Lanczos.
        interpolation = std::fabs(key) < 1e9 ? int(std::trunc(key)) : 0;
    }
    if (interpolation == 1)
        return kernels_[0]->apply(shape, region, {source, r1, r2, r3});
    // The weight image goes second, where both EightTapTwin and RegionOf expect it at index 1.
    if (interpolation == 2)
        return kernels_[1]->apply(shape, region, {source, CubicWeightSampler(), r1, r2, r3});
    return kernels_[2]->apply(shape, region, {source, Lanczos3WeightSampler(), r1, r2, r3});
}

}  // namespace cimg

// The keystone geometry: the matrices and rectangles over a table of edge cases, the pixel
// inverse against the normalised mappings, the homography of two quads, a grid photographed
// with a tilted camera straightened again, and hostile parameter values.
#include "processing/lens/Keystone.h"

#include "core/image/BufferedImage.h"
#include "processing/lens/KeystoneCrop.h"

#include "KeystoneTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using keystonetest::Near;
using keystonetest::Params;

namespace {

constexpr double kPi = 3.14159265358979323846;

void ExpectRect(const tKeyRect& r, double l, double t, double rr, double b, double tolerance, const char* name)
{
    EXPECT_NEAR(r.left, l, tolerance) << name;
    EXPECT_NEAR(r.top, t, tolerance) << name;
    EXPECT_NEAR(r.right, rr, tolerance) << name;
    EXPECT_NEAR(r.bottom, b, tolerance) << name;
}

// Rz(-rot) Mx: what a non-zero mode makes of a keystone without offsets or aspect.
CMatrix3x3 RotationAndMirror(double degrees, bool mirror)
{
    const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a), g = mirror ? -1 : 1;
    return CMatrix3x3(c, s, 0, -s, c, 0, 0, 0, 1) * CMatrix3x3(g, 0, 0, 0, 1, 0, 0, 0, 1);
}

}  // namespace

TEST(Keystone, EdgeCases)
{
    const tKeyPoint square(1000, 1000), wide(1200, 800);
    const struct {
        const char* name;
        std::function<void()> check;
    } cases[] = {
        {"mode 0 without offsets or aspect is the identity",
         [&] {
             const CKeystone k(wide, 0, Params(0, 0, 12.5, 55, 0, 80, true));
             EXPECT_EQ(k.GetForward(), CMatrix3x3());
             EXPECT_EQ(k.GetInverse(), CMatrix3x3());
             EXPECT_EQ(k.GetPixelInverse(), CMatrix3x3());
             EXPECT_FALSE(Params(0, 0, 12.5).IsActive());
         }},
        {"a non-zero mode turns and mirrors",
         [&] {
             for (bool mirror : {false, true}) {
                 const CKeystone k(wide, 1, Params(0, 0, 30, 55, 0, 80, mirror));
                 EXPECT_TRUE(Near(k.GetForward(), RotationAndMirror(30, mirror), 1e-15)) << mirror;
             }
         }},
        {"amount 0 leaves the aspect alone",
         [&] {
             const CKeystone none(wide, 0, Params(40, -30, 0, 55, 0, 0));
             EXPECT_EQ(none.GetForward(), CMatrix3x3());
             const CKeystone aspect(wide, 0, Params(40, -30, 0, 55, 50, 0));
             EXPECT_TRUE(Near(aspect.GetForward(), CKeystone::AspectMatrix(50, false, 0), 1e-15));
             const CKeystone turned(wide, 1, Params(40, -30, 20, 55, 0, 0));
             EXPECT_TRUE(Near(turned.GetForward(), RotationAndMirror(20, false), 1e-15));
         }},
        {"a field of view of 0 or below counts as 1 degree",
         [&] {
             const CKeystone one(wide, 0, Params(30, 10, 0, 1));
             for (double fov : {0.0, -20.0})
                 EXPECT_EQ(CKeystone(wide, 0, Params(30, 10, 0, fov)).GetForward(), one.GetForward()) << fov;
             EXPECT_FALSE(Near(CKeystone(wide, 0, Params(30, 10, 0, 2)).GetForward(), one.GetForward(), 1e-6));
         }},
        {"aspect 100 and -100 stretch by 2",
         [&] {
             double sx = 0, sy = 0;
             CKeystone::AspectScaleFactors(1, 100, sx, sy);
             EXPECT_NEAR(sx, 4.0 / 3, 1e-15);
             EXPECT_NEAR(sy, 2.0 / 3, 1e-15);
             CKeystone::AspectScaleFactors(1, -100, sx, sy);
             EXPECT_NEAR(sx, 2.0 / 3, 1e-15);
             EXPECT_NEAR(sy, 4.0 / 3, 1e-15);
             const CKeystone k(square, 0, Params(0, 0, 0, 55, 100));
             EXPECT_TRUE(Near(k.MapForward({0.6, 0.3}), {0.8, 0.2}, 1e-15));
             ExpectRect(k.GetOuterRect(), -4.0 / 3, 2.0 / 3, 4.0 / 3, -2.0 / 3, 1e-15, "aspect 100");
             // Along the axes of the turned image: a turned stretch keeps a turned axis.
             const CKeystone turned(square, 1, Params(0, 0, 90, 55, 100));
             EXPECT_TRUE(Near(turned.MapForward({0, 0.6}), {0.8, 0}, 1e-12));
         }},
        {"45 degrees tilt about the image's x axis",
         [&] {
             const CKeystone k(square, 0, Params(100, 0, 0, 55, 0, 100));
             // Horizontal lines stay horizontal, the middle column stays, the side columns lean.
             for (double y : {-0.6, 0.0, 0.5}) {
                 const double y0 = k.MapForward({-0.7, y}).y;
                 EXPECT_NEAR(k.MapForward({0.3, y}).y, y0, 1e-12) << y;
                 EXPECT_NEAR(k.MapForward({0, y}).x, 0, 1e-12) << y;
             }
             const double top = k.MapForward({0.5, -0.5}).x, bottom = k.MapForward({0.5, 0.5}).x;
             EXPECT_GT(std::fabs(top - bottom), 0.05);
             // The horizontal offset 100 tilts about the y axis instead.
             const CKeystone h(square, 0, Params(0, 100, 0, 55, 0, 100));
             EXPECT_NEAR(h.MapForward({0.4, -0.6}).x, h.MapForward({0.4, 0.5}).x, 1e-12);
         }},
        {"a mirrored image flips the tilt direction",
         [&] {
             const CKeystone plain(wide, 0, Params(30, 20, 10, 45, 25, 80, false));
             const CKeystone mirrored(wide, 0, Params(30, 20, 10, 45, 25, 80, true));
             for (const tKeyPoint& p : {tKeyPoint(0.3, -0.4), tKeyPoint(-0.6, 0.2), tKeyPoint(0.9, 0.6)}) {
                 const tKeyPoint q = plain.MapForward({-p.x, p.y});
                 EXPECT_TRUE(Near(mirrored.MapForward(p), {-q.x, q.y}, 1e-12)) << p.x << " " << p.y;
             }
         }},
        {"the outer rectangle of a square identity",
         [&] {
             const CKeystone k(square, 0, Params(0, 0));
             ExpectRect(k.GetOuterRect(), -1, 1, 1, -1, 0, "square");
             EXPECT_EQ(k.GetOuterPixelRect(), CXRect(0, 1000, 1000, 0));
             ExpectRect(CKeystone(wide, 0, Params(0, 0)).GetOuterRect(), -1, 2.0 / 3, 1, -2.0 / 3, 1e-15, "wide");
         }},
        {"the whole crop is the outer rectangle y down",
         [&] {
             const CKeystone k(wide, 1, Params(20, -15, 7, 50, 10));
             const tKeyRect o = k.GetOuterRect();
             ExpectRect(k.CropToNormalized({0, 0, 1, 1}), o.left, -o.top, o.right, -o.bottom, 1e-15, "whole");
             const CXRect out = k.GetOutputPixelRect({0, 0, 1, 1});
             const CXRect outer = k.GetOuterPixelRect();
             // The same size, each edge rounded on its own.
             EXPECT_NEAR(out.GetWidth(), outer.GetWidth(), 1);
             EXPECT_NEAR(out.GetHeight(), outer.top - outer.bottom, 1);
         }},
        {"a crop without width has no centre",
         [&] {
             const CKeystone k(wide, 1, Params(20, -15, 7));
             const sKeystoneCropCentre c = k.GetCropCentre({0.4, 0.1, 0.4, 0.9});
             EXPECT_EQ(c.Centre.x, 0);
             EXPECT_EQ(c.Centre.y, 0);
             ExpectRect(c.Rect, 0, 0, 0, 0, 0, "no width");
             // A crop with size: its centre comes back through the forward mapping.
             const sKeystoneCropCentre d = k.GetCropCentre({0.2, 0.1, 0.6, 0.7});
             const tKeyRect r = k.RelativeToOuter({0.2, 0.1, 0.6, 0.7});
             EXPECT_TRUE(Near(k.MapForwardYUp(d.Centre), {(r.left + r.right) / 2, (r.top + r.bottom) / 2}, 1e-12));
             ExpectRect(d.Rect, (r.left - r.right) / 2, (r.top - r.bottom) / 2, (r.right - r.left) / 2,
                        (r.bottom - r.top) / 2, 1e-12, "centred");
             ExpectRect(k.OuterToRelative(r), 0.2, 0.1, 0.6, 0.7, 1e-12, "round trip");
         }},
        {"an image without size has the all-zero outer rectangle",
         [&] {
             for (const tKeyPoint& size : {tKeyPoint(0, 0), tKeyPoint(0, 500), tKeyPoint(800, 0), tKeyPoint(-5, 3)}) {
                 const CKeystone k(size, 1, Params(30, 20, 10));
                 ExpectRect(k.GetOuterRect(), 0, 0, 0, 0, 0, "empty");
                 // In pixels: nothing wide or high (where it sits carries no meaning).
                 for (const CXRect& r : {k.GetOuterPixelRect(), k.GetOutputPixelRect({0, 0, 1, 1})}) {
                     EXPECT_EQ(r.GetWidth(), 0);
                     EXPECT_EQ(r.GetHeight(), 0);
                 }
                 EXPECT_EQ(k.GetAspectRatio(), size.y != 0 ? size.x / size.y : 0.0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// The debug key makes the stretch act along the unrotated axes.
TEST(Keystone, AspectBeforeRotationKey)
{
    const double rot = 30;
    const CMatrix3x3 along = CKeystone::AspectMatrix(60, true, rot);
    double sx = 0, sy = 0;
    CKeystone::AspectScaleFactors(1, 60, sx, sy);
    EXPECT_FALSE(Near(along, CMatrix3x3(sx, 0, 0, 0, sy, 0, 0, 0, 1), 1e-6));
    lgtest::ScopedKeys keys{{"AspectBeforeRotation", 0}};
    EXPECT_TRUE(Near(CKeystone::AspectMatrix(60, true, rot), CMatrix3x3(sx, 0, 0, 0, sy, 0, 0, 0, 1), 1e-15));
}

// The pixel inverse is the normalised inverse seen in pixels, and the input rectangle of a
// crop holds the source of every pixel of its output rectangle.
TEST(Keystone, PixelInverseAndRectanglesAgreeWithTheMappings)
{
    const double W = 1500, H = 1000, m = 1500;
    for (int mode : {0, 1}) {
        const CKeystone k({W, H}, mode, Params(-35, 25, 6, 40, -20, 90, mode == 1));
        ASSERT_TRUE(k.IsValid());
        std::mt19937 random(7);
        std::uniform_real_distribution<double> x(0, W), y(0, H);
        for (int i = 0; i < 50; ++i) {
            const tKeyPoint p(x(random), y(random));
            const tKeyPoint n((p.x - W / 2) * 2 / m, (p.y - H / 2) * 2 / m);
            const tKeyPoint back = k.MapInverse(n);
            const tKeyPoint expected(back.x * m / 2 + W / 2, back.y * m / 2 + H / 2);
            const tKeyPoint viaPixels = FromHomogeneous(k.GetPixelInverse() * ToHomogeneous(p));
            EXPECT_TRUE(Near(viaPixels, expected, 1e-9)) << i;
            EXPECT_TRUE(Near(k.MapForward(back), n, 1e-12)) << i;
        }
        const tKeyRect crop{0.1, 0.2, 0.7, 0.9};
        const CXRect out = k.GetOutputPixelRect(crop), in = k.GetInputPixelRect(crop);
        for (int yy = out.top; yy < out.bottom; yy += 37)
            for (int xx = out.left; xx < out.right; xx += 41) {
                const tKeyPoint s = FromHomogeneous(k.GetPixelInverse() * CVector3(xx, yy, 1));
                EXPECT_GE(s.x, in.left - 2.0);
                EXPECT_LE(s.x, in.right + 2.0);
                EXPECT_GE(s.y, in.top - 2.0);
                EXPECT_LE(s.y, in.bottom + 2.0);
            }
    }
}

TEST(Keystone, HomographyFromQuadsMapsEachCorner)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    for (int i = 0; i < 20; ++i) {
        tKeyPoint src[4] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}, dst[4];
        for (int k = 0; k < 4; ++k) {
            src[k] = {src[k].x * 0.8 + jitter(random), src[k].y * 0.6 + jitter(random)};
            dst[k] = {src[k].x * 1.1 + jitter(random), src[k].y * 0.9 + jitter(random)};
        }
        const CMatrix3x3 h = CKeystone::HomographyFromQuads(src, dst);
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(Near(FromHomogeneous(h * ToHomogeneous(dst[k])), src[k], 1e-12)) << i << " " << k;
    }
    // Three points on a line, a fourth point on a line through two, a point repeated.
    const tKeyPoint good[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const tKeyPoint degenerate[][4] = {{{0, 0}, {1, 1}, {2, 2}, {0, 1}},
                                       {{0, 0}, {1, 0}, {0, 1}, {2, 0}},
                                       {{0, 0}, {0, 0}, {0, 1}, {1, 1}},
                                       {{0, 0}, {1, 0}, {0, std::nan("")}, {1, 1}}};
    for (const auto& quad : degenerate) {
        EXPECT_EQ(CKeystone::HomographyFromQuads(good, quad), CMatrix3x3());
        EXPECT_EQ(CKeystone::HomographyFromQuads(quad, good), CMatrix3x3());
    }
    EXPECT_TRUE(lgtest::LogContains("degenerate quad"));
}

// Known truth: a grid of lines on a plane seen by a camera turned away from it by a known
// tilt (the plane's top farther off, so its vertical lines converge upward) is rendered here
// from the projection itself, point by point; the keystone of the matching offset at full
// amount makes its vertical lines parallel again, each within 0.5 pixels of its place.
TEST(Keystone, TiltedGridBecomesParallelAgain)
{
    constexpr uint32_t W = 900, H = 600;
    const double m = W, tilt = 15 * kPi / 180, fov = 50 * kPi / 180;
    const double D = (W / m) / std::tan(fov / 2) * std::sqrt(1 + std::tan(tilt) * std::tan(tilt));
    const double lines[] = {-0.6, -0.3, 0.0, 0.3, 0.6};
    const double rows[] = {-0.45, -0.15, 0.15, 0.45};
    // The grid in the plane's own coordinates (normalised), dark lines 1.5 pixels wide.
    auto grid = [&](double a, double b) {
        double v = 1;
        for (double x : lines)
            v -= 0.9 * std::exp(-std::pow((a - x) * m / 2 / 1.5, 2));
        for (double y : rows)
            v -= 0.9 * std::exp(-std::pow((b - y) * m / 2 / 1.5, 2));
        return std::max(v, 0.0);
    };
    // The photograph: a point (a, b, 0) of the plane turned by Rx(-tilt) is seen at
    // D (a, b cos t) / (D - b sin t); each pixel takes the plane point it sees.
    auto photo = CBufferedImage::New(W, H, 3);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const double u = (x - W / 2.0) * 2 / m, v = (y - H / 2.0) * 2 / m;
            const double b = v * D / (D * std::cos(tilt) + v * std::sin(tilt));
            const double a = u * (D - b * std::sin(tilt)) / D;
            uint16_t* p = photo->GetPixelPtr(int32_t(x), int32_t(y));
            p[0] = p[1] = p[2] = uint16_t(std::lround(grid(a, b) * 50000));
        }

    // Where each line runs in a picture: the darkness centroid near an expected column, on
    // rows away from the horizontal lines.
    auto spread = [&](const CBufferedImage& image, double expected, int32_t rowFrom, int32_t rowTo, double& worst) {
        double low = 1e9, high = -1e9;
        for (int32_t y = rowFrom; y < rowTo; ++y) {
            double sum = 0, weight = 0;
            const int32_t c = int32_t(std::lround(expected));
            const uint16_t* left = image.GetPixelPtr(c - 6, y);
            const uint16_t* right = image.GetPixelPtr(c + 6, y);
            if (left == nullptr || right == nullptr)
                continue;
            // Darkness against the row's own level at the window's ends, so that a horizontal
            // line across the window weighs nothing.
            const double level = (left[1] + right[1]) / 2.0;
            for (int32_t x = c - 6; x <= c + 6; ++x) {
                const double dark = std::max(0.0, level - image.GetPixelPtr(x, y)[1]);
                sum += dark * x;
                weight += dark;
            }
            if (weight < 20000)
                continue;  // a horizontal line or nothing here
            const double centre = sum / weight;
            low = std::min(low, centre);
            high = std::max(high, centre);
            worst = std::max(worst, std::fabs(centre - expected));
        }
        return high - low;
    };

    // The correction at a share of the offset: the whole offset straightens the lines, four
    // fifths of it leave the outer ones leaning.
    for (double share : {1.0, 0.8}) {
        const CKeystone k({double(W), double(H)}, 0, Params(-100 * std::tan(tilt) * share, 0, 0, 50, 0, 100));
        const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
        CXRect src(k.GetInputPixelRect({0, 0, 1, 1}), CXRect(0, 0, W, H));
        src.Inset(-3, -3);
        auto source = photo->CopyRect(src, false);
        ASSERT_NE(source, nullptr);
        auto corrected = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
        k.Apply(*source, src, *corrected, dst);
        // Rows of the middle of the corrected picture.
        const int32_t rowFrom = int32_t(corrected->fHeight / 5), rowTo = int32_t(corrected->fHeight * 4 / 5);
        for (double a : lines) {
            double worst = 0;
            const double column = a * m / 2 + W / 2.0 - dst.left;
            const double width = spread(*corrected, column, rowFrom, rowTo, worst);
            if (share == 1.0) {
                EXPECT_LE(width, 0.5) << a;
                EXPECT_LE(worst, 0.5) << a;
            } else if (std::fabs(a) > 0.5) {
                EXPECT_GT(width, 1.0) << a;
            }
        }
    }
    // The photograph itself has converging lines: the outer ones lean by pixels.
    double worst = 0;
    EXPECT_GT(spread(*photo, 0.6 * m / 2 + W / 2.0, int32_t(H / 5), int32_t(H * 4 / 5), worst), 5);
}

// Hostile parameter values from archives and users: no undefined conversion, finite
// rectangles, an identity or empty result where the values make no mapping, and a warp of a
// small image that writes only black or the source's values.
TEST(Keystone, HostileParametersGiveFiniteResults)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0, 1, -1, 45, 100, -100, 1e6, 1e308, -1e308, inf, -inf, nan, 1e-300, 180, 359.9};
    const tKeyPoint sizes[] = {{9, 7}, {7, 9}, {0, 0}, {1, 1}, {1e9, 3}, {nan, 5}, {inf, inf}};
    std::mt19937 random(3);
    std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
    auto image = CBufferedImage::New(9, 7, 3);
    for (size_t i = 0; i < size_t(9 * 7 * 3); ++i)
        image->fData[i] = uint16_t(1000 + i * 37);
    const uint16_t lowest = image->fData[0], highest = image->fData[9 * 7 * 3 - 1];
    auto output = CBufferedImage::New(6, 5, 3);
    int invalid = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const tKeyPoint& size = sizes[size_t(trial) % std::size(sizes)];
        sKeystoneParams p = Params(values[pick(random)], values[pick(random)], values[pick(random)],
                                   values[pick(random)], values[pick(random)], values[pick(random)], trial % 2 == 0);
        // Every field alone as well, the others neutral.
        if (trial < int(std::size(values)) * 6) {
            p = Params(0, 0, 0, 55, 0, 80);
            double* fields[] = {&p.VerticalOffset, &p.HorizontalOffset, &p.Rotation, &p.FieldOfView, &p.Aspect,
                                &p.Amount};
            *fields[trial / int(std::size(values))] = values[size_t(trial) % std::size(values)];
        }
        const CKeystone k(size, trial % 3 == 0 ? 0 : 1, p);
        invalid += k.IsValid() ? 0 : 1;
        for (int e = 0; e < 9; ++e) {
            ASSERT_TRUE(std::isfinite(k.GetForward().GetElement(e))) << trial;
            ASSERT_TRUE(std::isfinite(k.GetPixelInverse().GetElement(e))) << trial;
        }
        const tKeyRect outer = k.GetOuterRect();
        ASSERT_TRUE(std::isfinite(outer.left) && std::isfinite(outer.top) && std::isfinite(outer.right) &&
                    std::isfinite(outer.bottom))
            << trial;
        // Every pixel rectangle's width and height must fit the 32-bit sizes of its users.
        const auto sizesFit = [](const CXRect& r) {
            return int64_t(r.right) - r.left <= INT32_MAX && int64_t(r.bottom) - r.top <= INT32_MAX &&
                   int64_t(r.left) - r.right <= INT32_MAX && int64_t(r.top) - r.bottom <= INT32_MAX;
        };
        ASSERT_TRUE(sizesFit(k.GetOuterPixelRect())) << trial;
        const tKeyRect crops[] = {{0, 0, 1, 1}, {0.25, 0.1, 0.5, 0.9}, {nan, 0, inf, 1}};
        for (const tKeyRect& crop : crops) {
            ASSERT_TRUE(sizesFit(k.GetOutputPixelRect(crop))) << trial;
            const sKeystoneCropCentre c = k.GetCropCentre(crop);
            const tKeyRect fitted = k.FitCropRect(c, true);
            ASSERT_TRUE(fitted.left >= 0 && fitted.top >= 0 && fitted.right <= 1 && fitted.bottom <= 1) << trial;
            (void)k.FitCropRect(c, false);
        }
        (void)MaxEdgeRatio(k.GetOutline(), RectCorners({-0.5, 0.5, 0.5, -0.5}), {0, 0});
        CXRect src(k.GetInputPixelRect({0, 0, 1, 1}), CXRect(0, 0, 9, 7));
        src.Inset(-3, -3);
        const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
        auto source = image->CopyRect(CXRect(src, CXRect(-3, -3, 12, 10)), false);
        if (source == nullptr)
            continue;
        std::fill(output->fData, output->fData + 6 * 5 * 3, uint16_t(0));
        k.Apply(*source, CXRect(src, CXRect(-3, -3, 12, 10)), *output, dst, 2);
        k.ApplyNearest(*source, CXRect(src, CXRect(-3, -3, 12, 10)), *output, dst);
        for (size_t i = 0; i < size_t(6 * 5 * 3); ++i)
            ASSERT_TRUE(output->fData[i] == 0 || (output->fData[i] >= lowest && output->fData[i] <= highest)) << trial;
    }
    EXPECT_GT(invalid, 0);
    EXPECT_TRUE(lgtest::LogContains("give no proper mapping"));
}

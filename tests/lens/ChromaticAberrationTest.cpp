/*
 * Tests a lens correction that tells, for a pixel of the corrected image and a colour plane, where
 * in the source to read. Coefficients reach it either from lens tables that the fixture installs
 * or from a warp opcode, and Make turns either into the correction object whose sets, source
 * points and corrected images are then examined. Expected values come from hand arithmetic, from
 * lensfun with OpenCV's remap, and from the radial law written out again in the tests. The
 * installed tables are shared state, so the fixture class drops them after the test body.
 */
#include "processing/lens/ChromaticAberration.h"

#include "lens/AberrationFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>
#include <lensfun/lensfun.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

using namespace lenstest;

namespace {

// The same sensor code that DescriptionWith stores as ccdType, so the object and the lens info
// describe one capture.
constexpr int32_t kSensor = 8;
// 0.006 mm a pixel. With the size below, the corner lies hypot(300, 200) = 360.6 pixels or 2.16 mm
// from the centre, which is the range of radii the polynomials see.
constexpr double kPitch = 6e-6;  // metres
// Both even, so kW / 2 and kH / 2 are exact in integer arithmetic and the centre falls on a whole
// coordinate.
constexpr int32_t kW = 600, kH = 400;

class AberrationModelTest : public ::testing::Test {
protected:
    // gtest runs this after the body has returned, also after a failed ASSERT, so the body's lens
    // info and correction objects are destroyed before the tables go.
    void TearDown() override { ForgetLenses(); }
};

// Flag 1 asks for the aberration sets, 2 for the distortion and 3 for both. The lens may be null
// when an opcode brings the coefficients.
std::unique_ptr<CCorrectChromaticAberration> Make(const CLensInfo* lens, int32_t flags, int32_t shots = 1,
                                                  std::vector<sDngOpcode> opcodes = {}, int32_t w = kW,
                                                  int32_t h = kH, double pitch = kPitch)
{
    // The constructor wants the pitch between width and height, unlike the parameter order above.
    return std::make_unique<CCorrectChromaticAberration>(kSensor, lens, flags, shots, w, pitch, h, opcodes);
}

// Compares five terms, so the expected vector must hold at least five. The tolerance is absolute
// near zero and relative for large terms: 1e-7 for 0, 3e-7 for 2.
void ExpectSet(const tLensSet& set, std::vector<double> expected, const std::string& what)
{
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(set[i], expected[i], 1e-7 * (1 + std::fabs(expected[i]))) << what << " term " << i;
}

}  // namespace

TEST_F(AberrationModelTest, EdgeCases)
{
    // Terms of rising powers of the radius in mm, in thousandths of the distance from the centre.
    // Red's first term of 2 alone makes a pixel 300 from the centre read 0.6 pixel further in.
    const std::vector<double> red = {2, 0.1, 0.01, 0, 0}, blue = {-3, 0.2, 0, 0, 0};
    const struct {
        const char* name;
        // Returns void because gtest's ASSERT macros need that of the function they stand in.
        std::function<void()> check;
    } cases[] = {
        {"flags 1: green reads in place, red and blue take the lens's sets",
         [&] {
             // The distortion is non-zero on purpose: with flags 1 it must stay out of the sets,
             // which the zero green set shows.
             auto lens = LensWith(red, blue, {5, 0.3, 0, 0, 0});
             auto ca = Make(lens.get(), 1);
             ASSERT_TRUE(ca->IsActive());
             ExpectSet(ca->GetSet(1), {0, 0, 0, 0, 0}, "green");
             ExpectSet(ca->GetSet(0), red, "red");
             ExpectSet(ca->GetSet(2), blue, "blue");
             // A point far off the centre, since the centre itself would stay in place under any
             // coefficients.
             const CTemplatePoint<double> p = ca->SourcePoint(1, 17, 301);
             EXPECT_DOUBLE_EQ(p.x, 17);
             EXPECT_DOUBLE_EQ(p.y, 301);
         }},
        {"shots 6 and 16 halve the pitch",
         [&] {
             auto lens = LensWith(red, blue, {0, 0, 0, 0, 0});
             // The result is in micrometres: 6e-6 m reads as 6. Four shots keep the pitch, so the
             // halving does not follow from having more than one shot.
             for (const auto& [shots, pitch] : {std::pair{1, 6.0}, {4, 6.0}, {6, 3.0}, {16, 3.0}})
                 EXPECT_NEAR(Make(lens.get(), 1, shots)->GetPixelPitch(), pitch, 1e-9) << shots << " shots";
         }},
        {"OptAxisX 10 moves the centre of every map",
         [&] {
             lgtest::ScopedKeys keys{{"OptAxisX", 10}};
             auto lens = LensWith(red, blue, {0, 0, 0, 0, 0});
             auto ca = Make(lens.get(), 1);
             EXPECT_DOUBLE_EQ(ca->GetCentre().x, kW / 2 + 10);
             EXPECT_DOUBLE_EQ(ca->GetCentre().y, kH / 2);
             // At the moved centre the radius is zero, so red reads in place whatever its set.
             const CTemplatePoint<double> p = ca->SourcePoint(0, kW / 2 + 10, kH / 2);
             EXPECT_DOUBLE_EQ(p.x, kW / 2 + 10);
             // The old centre is now 10 pixels or 0.06 mm off the axis; red's sum there is about
             // 2.006, a shift of 0.02 pixel.
             EXPECT_NE(ca->SourcePoint(0, kW / 2, kH / 2).x, kW / 2.0);
         }},
        {"a zero distortion set: zoom 1, k1 unchanged",
         [&] {
             // Three sets of five in a row: red at 0, blue at 5, distortion at 10.
             const double c[15] = {};
             // Starts at a value the call must replace; the zoom comes back through this
             // reference, the zoomed k1 as the return value.
             double zoom = 0;
             EXPECT_DOUBLE_EQ(CCorrectChromaticAberration::CalculateDistortionZoom(kW, kH, c, zoom, kPitch), 0);
             EXPECT_DOUBLE_EQ(zoom, 1);
         }},
        {"k1 = 10 is a pure scale: zoom 1000/990 at every radius, zoomed k1 0",
         [&] {
             // A first term of 10 reads at 1 - 10 / 1000 = 0.99 of the radius everywhere, so a
             // zoom of 1000 / 990 cancels it and leaves no distortion.
             double c[15] = {};
             c[10] = 10;
             // Radii in mm from near the centre to just past the corner; 1.8 is half the width.
             for (double rho : {0.5, 1.0, 1.8, 2.2})
                 EXPECT_NEAR(CCorrectChromaticAberration::DistortionZoomAtRadius(c + 10, rho), 1000.0 / 990, 1e-12);
             double zoom = 0;
             EXPECT_NEAR(CCorrectChromaticAberration::CalculateDistortionZoom(kW, kH, c, zoom, kPitch), 0, 1e-9);
             EXPECT_NEAR(zoom, 1000.0 / 990, 1e-12);
             // The same cancelling seen through the object: green ends with a zero set, and with
             // flags 3 red keeps the lens's terms without being scaled by the zoom.
             auto lens = LensWith(red, blue, {10, 0, 0, 0, 0});
             ExpectSet(Make(lens.get(), 2)->GetSet(1), {0, 0, 0, 0, 0}, "zoomed distortion");
             ExpectSet(Make(lens.get(), 3)->GetSet(0), red, "red of flags 3");
         }},
        {"distZoom 1.25 forces zoom 0.8; 0 and below are ignored",
         [&] {
             double c[15] = {};
             c[10] = 10;
             double zoom = 0;
             {
                 // The key is the inverse of the zoom, 1 / 1.25 = 0.8, and takes the place of the
                 // computed 1000 / 990. The inner block ends the override before the next values
                 // are tried.
                 lgtest::ScopedKeys keys{{"distZoom", 1.25}};
                 CCorrectChromaticAberration::CalculateDistortionZoom(kW, kH, c, zoom, kPitch);
                 EXPECT_DOUBLE_EQ(zoom, 0.8);
             }
             // The zoom still holds 0.8 here, so the first pass also shows that the computed value
             // is written again.
             for (double bad : {0.0, -2.0}) {
                 lgtest::ScopedKeys keys{{"distZoom", bad}};
                 CCorrectChromaticAberration::CalculateDistortionZoom(kW, kH, c, zoom, kPitch);
                 EXPECT_NEAR(zoom, 1000.0 / 990, 1e-12) << bad;
             }
         }},
        {"a 3-plane warp with flags 1: red plane 0, green plane 1, blue plane 2",
         [&] {
             // No lens is needed. Unlike the built-in model, green has its own terms here even
             // with flags 1. The four radial terms fill the start of a set and the fifth is 0.
             auto ca = Make(nullptr, 1, 1,
                            {WarpOpcode({{1.01, 0.1, 0, 0, 0, 0}, {1, 0.2, 0, 0, 0, 0}, {0.99, 0.3, 0, 0, 0, 0}})});
             ASSERT_TRUE(ca->IsActive());
             EXPECT_TRUE(ca->IsWarpModel());
             ExpectSet(ca->GetSet(0), {1.01, 0.1, 0, 0, 0}, "red");
             ExpectSet(ca->GetSet(1), {1, 0.2, 0, 0, 0}, "green");
             ExpectSet(ca->GetSet(2), {0.99, 0.3, 0, 0, 0}, "blue");
             auto single = Make(nullptr, 1, 1, {WarpOpcode({{1.01, 0.1, 0, 0, 0, 0}})});
             ExpectSet(single->GetSet(0), {1.01, 0.1, 0, 0, 0}, "one plane: red follows green");
             ExpectSet(single->GetSet(2), {1.01, 0.1, 0, 0, 0}, "one plane: blue follows green");
         }},
        {"InvertWarpRadius of the identity returns y",
         [&] {
             // The inverse finds the r for which r times the radial factor is y; with a factor of
             // 1 that is y itself.
             const double kr[4] = {1, 0, 0, 0};
             for (double y : {0.0, 0.25, 0.5, 0.9, 1.0})
                 EXPECT_NEAR(CCorrectChromaticAberration::InvertWarpRadius(kr, y), y, 1e-12);
             // No closed answer is at hand for this curve, so the result is put back through
             // WarpRadialFactor and must give 0.6 again.
             const double bulge[4] = {1, 0.1, -0.05, 0.01};
             const double r = CCorrectChromaticAberration::InvertWarpRadius(bulge, 0.6);
             EXPECT_NEAR(r * CCorrectChromaticAberration::WarpRadialFactor(bulge, r), 0.6, 1e-9);
         }},
        {"MakeWarpedPoint of the centre is the centre",
         [&] {
             // Strong terms, so that only a zero radius can leave the point in place. The odd size
             // of 601 x 401 puts a whole pixel, 300, 200, in the exact middle.
             const double kr[4] = {1.3, -0.7, 0.2, 5};
             const CTemplatePoint<double> p =
                 CCorrectChromaticAberration::MakeWarpedPoint(kW + 1, kH + 1, CXPoint((kW + 1) / 2, (kH + 1) / 2), kr);
             EXPECT_DOUBLE_EQ(p.x, (kW + 1) / 2);
             EXPECT_DOUBLE_EQ(p.y, (kH + 1) / 2);
         }},
    };
    // A failed ASSERT leaves just the lambda it stands in, so the later cases still run; the trace
    // names the case in the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// The rows vary the first, usable one. With a null lens there are no other coefficients to fall
// back on, so a rejected opcode leaves nothing to correct.
TEST_F(AberrationModelTest, DamagedInputsLeaveTheObjectInactiveOrOnTheBuiltInModel)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Six terms make a complete plane: four radial and two tangential.
    const std::vector<double> good = {1, 0.1, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::vector<sDngOpcode> opcodes;
        int32_t flags, shots, width;
        double pitch;
        // Two separate answers: warp says that an opcode was accepted as the model, active that a
        // correction will take place. Bad planes clear both; bad flags, pitch, width or shot count
        // leave the model chosen but idle. Flag 8 contains neither 1 nor 2.
        bool active, warp;
    } cases[] = {
        {"usable warp", {WarpOpcode({good})}, 3, 1, kW, kPitch, true, true},
        {"two planes", {WarpOpcode({good, good})}, 3, 1, kW, kPitch, false, false},
        {"no planes", {WarpOpcode({})}, 3, 1, kW, kPitch, false, false},
        {"three terms", {WarpOpcode({{1, 0.1, 0}})}, 3, 1, kW, kPitch, false, false},
        {"a NaN term", {WarpOpcode({{1, nan, 0, 0, 0, 0}})}, 3, 1, kW, kPitch, false, false},
        {"an infinite term", {WarpOpcode({good, {1, 0, HUGE_VAL, 0, 0, 0}, good})}, 3, 1, kW, kPitch, false, false},
        {"a damaged entry first", {WarpOpcode({{nan}}), WarpOpcode({good})}, 3, 1, kW, kPitch, true, true},
        {"no correction flag", {WarpOpcode({good})}, 8, 1, kW, kPitch, false, true},
        {"pitch 0", {WarpOpcode({good})}, 3, 1, kW, 0, false, true},
        {"negative pitch", {WarpOpcode({good})}, 3, 1, kW, -1e-6, false, true},
        {"NaN pitch", {WarpOpcode({good})}, 3, 1, kW, nan, false, true},
        {"width 0", {WarpOpcode({good})}, 3, 1, 0, kPitch, false, true},
        {"shot count 0", {WarpOpcode({good})}, 3, 0, kW, kPitch, false, true},
    };
    for (const auto& c : cases) {
        auto ca = Make(nullptr, c.flags, c.shots, c.opcodes, c.width, kH, c.pitch);
        EXPECT_EQ(ca->IsActive(), c.active) << c.name;
        EXPECT_EQ(ca->IsWarpModel(), c.warp) << c.name;
        // An inactive object copies: the source comes back unchanged.
        auto image = Chart(16, 12);
        CBufferedImage out(16, 12, 3);
        ca->CorrectRgbImage(*image, CXRect(0, 0, 16, 12), out, CXRect(0, 0, 16, 12));
        if (!c.active) {
            // 16 x 12 pixels of three 2-byte samples, compared as one block, which relies on rows
            // without padding.
            EXPECT_EQ(0, std::memcmp(out.fData, image->fData, 16 * 12 * 3 * 2)) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// lensfun as the peer of the model: its ptlens distortion and poly3 aberration with the
// coefficients mapped into its normalised radius.

namespace {

// Crop factor 1 and aspect ratio 1.5 fit the 600 x 400 frame, and the calibrations are entered at
// 50 mm, the focal length Map asks for, so none has to be interpolated.
struct sLensfunPeer {
    lfLens lens;
    sLensfunPeer()
    {
        lens.SetMaker("Peer");
        lens.SetModel("Peer");
        lens.MinFocal = lens.MaxFocal = 50;
        lens.CropFactor = 1;
        lens.AspectRatio = 1.5;
        lens.Type = LF_RECTILINEAR;
    }
    void Distortion(float a, float b, float c)
    {
        lfLensCalibDistortion dc = {LF_DIST_MODEL_PTLENS, 50, {a, b, c}};
        lens.AddCalibDistortion(&dc);
    }
    // Red and blue alternate in lensfun's term order, first the constant pair, then the linear,
    // then the quadratic.
    void Aberration(float vr, float vb, float cr, float cb, float br, float bb)
    {
        lfLensCalibTCA tc = {LF_TCA_MODEL_POLY3, 50, {vr, vb, cr, cb, br, bb}};
        lens.AddCalibTCA(&tc);
    }
    /// Source coordinates (R x, y, G x, y, B x, y per pixel) in our pixel frame: lensfun puts
    /// the centre at (W - 1) / 2, we at W / 2, so its pixel x is our x - 0.5. One point a call:
    /// lensfun's row loop drifts from its own formula by some hundredths of a pixel.
    std::vector<float> Map(int flags, int32_t w, int32_t h)
    {
        lfModifier mod(&lens, 1, w, h);
        // Scale 1.0 keeps lensfun from resizing the picture, and the final false asks for
        // correction rather than its reverse.
        mod.Initialize(&lens, LF_PF_U16, 50, 8, 10, 1.0, LF_RECTILINEAR, flags, false);
        std::vector<float> out(size_t(w) * size_t(h) * 6);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                mod.ApplySubpixelGeometryDistortion(float(x) - 0.5f, float(y) - 0.5f, 1, 1,
                                                    out.data() + (size_t(y) * size_t(w) + size_t(x)) * 6);
        // Undoes the half pixel taken off the input, so the results are in our frame too.
        for (float& v : out)
            v += 0.5f;
        return out;
    }
};

/// lensfun's normalising radius in pixels, measured on a pure c-term distortion.
double LensfunUnitRadius(int32_t w, int32_t h)
{
    sLensfunPeer peer;
    const float c = 0.05f;
    peer.Distortion(0, 0, c);
    const std::vector<float> map = peer.Map(LF_MODIFY_DISTORTION, w, h);
    const int32_t y = h / 2;
    const double d = w / 2.0;  // pixel 0 of the centre row
    // Element 2 is green's x. The c term alone gives k = 1 + c (r - 1) with r in lensfun's units,
    // hence r = (k - 1) / c + 1. A k of 1.025 would mean r = 1.5, and 300 pixels / 1.5 is a unit
    // of 200 pixels.
    const double k = (w / 2.0 - map[size_t(y) * size_t(w) * 6 + 2]) / d;  // Rd / Ru
    return d / ((k - 1) / c + 1);
}

}  // namespace

TEST_F(AberrationModelTest, LensfunPtlensAndPoly3AreTheBuiltInModel)
{
    // lensfun runs at scale 1, so our own zoom must be held at 1 or the two maps would differ by a
    // factor.
    lgtest::ScopedKeys keys{{"distZoom", 1}};
    const double unit = LensfunUnitRadius(kW, kH);  // pixels
    // A coarse check on the measured unit before the coefficients are divided by its powers.
    ASSERT_GT(unit, 150);
    ASSERT_LT(unit, 400);
    const double R = unit * kPitch * 1000;  // mm
    // ptlens a, b, c and poly3 for red and blue.
    const double a = 0.004, b = -0.012, c = 0.02;
    const double vr = 1.0003, cr = -0.0002, br = 0.0001, vb = 0.9996, cb = 0.0003, bb = -0.0001;
    // lensfun's factor is 1 - (a + b + c) + c r + b r^2 + a r^3 and ours is 1 - F / 1000, so the
    // signs flip and r = rho / R brings in the powers of R. The first term is 1000 * 0.012 = 12.
    const std::vector<double> distortion = {1000 * (a + b + c), -1000 * c / R, -1000 * b / (R * R),
                                            -1000 * a / (R * R * R), 0};
    // The aberration sets add to the distortion set in our model; lensfun applies them after it.
    const std::vector<double> red = {1000 * (1 - vr), -1000 * cr / R, -1000 * br / (R * R), 0, 0};
    // The same conversion for a factor of v + c r + b r^2: the first blue term is 1000 * (1 -
    // 0.9996) = 0.4.
    const std::vector<double> blue = {1000 * (1 - vb), -1000 * cb / R, -1000 * bb / (R * R), 0, 0};
    auto lens = LensWith(red, blue, distortion);
    ASSERT_TRUE(lens->HasCoefficients());

    const struct {
        const char* name;
        int32_t flags;
        int lensfunFlags;
        bool withDistortion, withAberration;
    } cases[] = {
        {"ptlens distortion", 2, LF_MODIFY_DISTORTION, true, false},
        {"poly3 aberration", 1, LF_MODIFY_TCA, false, true},
        {"both", 3, LF_MODIFY_DISTORTION | LF_MODIFY_TCA, true, true},
    };
    for (const auto& k : cases) {
        sLensfunPeer peer;
        if (k.withDistortion)
            peer.Distortion(float(a), float(b), float(c));
        if (k.withAberration)
            peer.Aberration(float(vr), float(vb), float(cr), float(cb), float(br), float(bb));
        const std::vector<float> map = peer.Map(k.lensfunFlags, kW, kH);
        auto ca = Make(lens.get(), k.flags);
        double worst = 0;
        for (int32_t y = 0; y < kH; y += 7) {
            for (int32_t x = 0; x < kW; x += 5) {
                for (int32_t plane = 0; plane < 3; ++plane) {
                    const CTemplatePoint<double> p = ca->SourcePoint(plane, x, y);
                    // Six floats a pixel, two for each plane.
                    const float* m = map.data() + (size_t(y) * kW + size_t(x)) * 6 + size_t(plane) * 2;
                    worst = std::max({worst, std::fabs(p.x - m[0]), std::fabs(p.y - m[1])});
                }
            }
        }
        // Adding the sets instead of applying them in turn costs roughly 0.012 * 0.0004 * 360
        // pixels = 0.002 pixel, which fits under this limit.
        EXPECT_LT(worst, 0.01) << k.name;
    }

    // A chart corrected by us and by OpenCV's remap at lensfun's coordinates.
    sLensfunPeer peer;
    peer.Distortion(float(a), float(b), float(c));
    peer.Aberration(float(vr), float(vb), float(cr), float(cb), float(br), float(bb));
    const std::vector<float> map = peer.Map(LF_MODIFY_DISTORTION | LF_MODIFY_TCA, kW, kH);
    auto chart = Chart(kW, kH);
    CBufferedImage ours(kW, kH, 3);
    auto ca = Make(lens.get(), 3);
    ASSERT_TRUE(ca->CorrectRgbImage(*chart, CXRect(0, 0, kW, kH), ours, CXRect(0, 0, kW, kH)));
    // Wraps the chart's samples without copying them, so the chart must outlive this Mat and its
    // rows must be packed.
    cv::Mat source(kH, kW, CV_16UC3, chart->fData);
    std::vector<cv::Mat> planes;
    // remap moves all channels of an image alike, but here each plane has its own coordinates.
    cv::split(source, planes);
    std::vector<cv::Mat> corrected(3);
    for (int32_t plane = 0; plane < 3; ++plane) {
        cv::Mat mx(kH, kW, CV_32F), my(kH, kW, CV_32F);
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                const float* m = map.data() + (size_t(y) * kW + size_t(x)) * 6 + size_t(plane) * 2;
                mx.at<float>(y, x) = m[0];
                my.at<float>(y, x) = m[1];
            }
        }
        cv::remap(planes[size_t(plane)], corrected[size_t(plane)], mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    }
    cv::Mat reference;
    cv::merge(corrected, reference);
    // The 8-pixel border is left out because reads there can pass the edge, where the two sides
    // may fill in differently. 50 dB allows an RMS error of about 207 of 65535.
    EXPECT_GE(Psnr(ours.fData, reference.ptr<uint16_t>(), kW, 3, CXRect(8, 8, kW - 8, kH - 8)), 50);
}

// Paints each dot where the law says its final position is read from, corrects the image, and
// expects the dot's centre of mass back at that position in all three planes.
TEST_F(AberrationModelTest, DotsMovedByAKnownRadialLawReturn)
{
    // Red and blue scaled against green, and a barrel distortion, all in mm of sensor radius.
    const std::vector<double> red = {0.6, 0.002, 0, 0, 0}, blue = {-0.5, -0.003, 0, 0, 0},
                              distortion = {-4, 0, 0.5, 0, 0};
    // The law below has no zoom, so the object must not add one.
    lgtest::ScopedKeys keys{{"distZoom", 1}};
    auto lens = LensWith(red, blue, distortion);
    auto ca = Make(lens.get(), 3);
    const double s = kPitch * 1000, cx = kW / 2, cy = kH / 2;
    // The law: destination p reads from p - F(rho) / 1000 (p - c), F the summed sets.
    auto law = [&](int32_t plane, double x, double y, double& sx, double& sy) {
        double k[5];
        // Green takes the distortion alone; red and blue add their own set to it.
        for (int32_t i = 0; i < 5; ++i)
            k[i] = distortion[size_t(i)] + (plane == 0 ? red[size_t(i)] : plane == 2 ? blue[size_t(i)] : 0);
        const double rho = std::hypot(x - cx, y - cy) * s;
        // For green at 1.8 mm this is -4 + 0.5 * 3.24 = -2.38, so a pixel 300 from the centre
        // reads 0.71 pixel further out.
        const double F = k[0] + rho * (k[1] + rho * (k[2] + rho * (k[3] + rho * k[4])));
        sx = x - F / 1000 * (x - cx);
        sy = y - F / 1000 * (y - cy);
    };
    // Fractional steps put most dots between pixels. The last lies at 561.5, 360.1, so the
    // measuring windows stay inside the image.
    std::vector<CTemplatePoint<double>> dots;
    for (int32_t j = 0; j < 4; ++j)
        for (int32_t i = 0; i < 6; ++i)
            dots.push_back({40 + i * 104.3, 40 + j * 106.7});
    CBufferedImage image(kW, kH, 3);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            for (int32_t plane = 0; plane < 3; ++plane) {
                double v = 3000;
                for (const auto& d : dots) {
                    double sx = 0, sy = 0;
                    law(plane, d.x, d.y, sx, sy);
                    const double r2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                    // At 10 pixels the Gaussian has fallen far below one count, and the dots stand
                    // over 100 apart, so they do not add up: the peak stays near 53000, within 16
                    // bits.
                    if (r2 < 100)
                        v += 50000 * std::exp(-r2 / (2 * 1.6 * 1.6));
                }
                image.fData[(size_t(y) * kW + size_t(x)) * 3 + size_t(plane)] = uint16_t(v);
            }
        }
    }
    CBufferedImage out(kW, kH, 3);
    ASSERT_TRUE(ca->CorrectRgbImage(image, CXRect(0, 0, kW, kH), out, CXRect(0, 0, kW, kH)));
    for (const auto& d : dots) {
        for (int32_t plane = 0; plane < 3; ++plane) {
            double sum = 0, mx = 0, my = 0;
            for (int32_t y = int32_t(d.y) - 7; y <= int32_t(d.y) + 8; ++y) {
                for (int32_t x = int32_t(d.x) - 7; x <= int32_t(d.x) + 8; ++x) {
                    const double sample = out.fData[(size_t(y) * kW + size_t(x)) * 3 + size_t(plane)];
                    // The background would pull the centre of mass towards the middle of the
                    // window; clamping keeps undershoot of the interpolation from counting as
                    // negative weight.
                    const double v = std::max(0.0, sample - 3000);
                    sum += v;
                    mx += v * x;
                    my += v * y;
                }
            }
            ASSERT_GT(sum, 0);
            // The tolerance is well below the shift being undone: green's dot at 40, 40 was
            // painted near x = 39.4.
            EXPECT_NEAR(mx / sum, d.x, 0.05) << "plane " << plane << " dot " << d.x << ", " << d.y;
            EXPECT_NEAR(my / sum, d.y, 0.05) << "plane " << plane << " dot " << d.x << ", " << d.y;
        }
    }
}

TEST_F(AberrationModelTest, SourceMarginsAndShiftsCoverTheReads)
{
    // Per set: red pulled in, blue pushed out, a distortion bending both ways.
    double c[15] = {6, 0.3, 0, 0, 0, -5, -0.2, 0, 0, 0, -9, 0, 1.5, 0, 0};
    const double s = kPitch * 1000, cx = kW / 2, cy = kH / 2;
    // Not centred on the optical axis, so the four margins differ and a mixed-up side would show.
    const CXRect rect(40, 30, 420, 330);
    CXRect m;
    CCorrectChromaticAberration::GetSourceMargins(c, true, cx, cy, rect, m, s);
    // The reads of each set along each edge, brute force.
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    // Each set is taken by itself here, not added to the distortion as in SourcePoint.
    for (int32_t set = 0; set < 3; ++set) {
        const double* k = c + 5 * set;
        auto source = [&](double x, double y, double& sx, double& sy) {
            const double rho = std::hypot(x - cx, y - cy) * s;
            const double F = k[0] + rho * (k[1] + rho * (k[2] + rho * (k[3] + rho * k[4])));
            sx = x - F / 1000 * (x - cx);
            sy = y - F / 1000 * (y - cy);
        };
        // 1 / 512 is exact in binary, so t reaches 1 and both ends of an edge, the corners, are
        // included.
        for (double t = 0; t <= 1; t += 1.0 / 512) {
            double sx = 0, sy = 0;
            source(rect.left, rect.top + t * rect.GetHeight(), sx, sy);
            left = std::min(left, sx - rect.left);
            source(rect.right, rect.top + t * rect.GetHeight(), sx, sy);
            right = std::max(right, sx - rect.right);
            source(rect.left + t * rect.GetWidth(), rect.top, sx, sy);
            top = std::min(top, sy - rect.top);
            source(rect.left + t * rect.GetWidth(), rect.bottom, sx, sy);
            bottom = std::max(bottom, sy - rect.bottom);
        }
    }
    // Margins are whole-pixel offsets from the edges of the rectangle, negative at left and top,
    // and have to enclose the reads after rounding outwards.
    EXPECT_LE(m.left, std::floor(left));
    EXPECT_LE(m.top, std::floor(top));
    EXPECT_GE(m.right, std::ceil(right));
    EXPECT_GE(m.bottom, std::ceil(bottom));
    // The other bound: without it, margins of any excessive size would pass.
    for (double slack : {left - m.left, top - m.top, m.right - right, m.bottom - bottom})
        EXPECT_LT(slack, 3) << "margins stay close to the reads";
    // A zero set needs no margin at all.
    const double zero[15] = {};
    // Uses the same m, so the margins of the call before must be overwritten.
    CCorrectChromaticAberration::GetSourceMargins(zero, true, cx, cy, rect, m, s);
    EXPECT_EQ(m, CXRect(0, 0, 0, 0));

    // The largest shift along each axis bounds what every plane reads.
    auto lens = LensWith({c[0], c[1], 0, 0, 0}, {c[5], c[6], 0, 0, 0}, {c[10], 0, c[12], 0, 0});
    lgtest::ScopedKeys keys{{"distZoom", 1}};
    auto ca = Make(lens.get(), 3);
    double dx = 0, dy = 0;
    for (int32_t plane = 0; plane < 3; ++plane) {
        // Includes both ends: 400 and 600 are multiples of 8, so the far corners, at the greatest
        // radius, are sampled.
        for (int32_t y = 0; y <= kH; y += 8) {
            for (int32_t x = 0; x <= kW; x += 8) {
                const CTemplatePoint<double> p = ca->SourcePoint(plane, x, y);
                dx = std::max(dx, std::fabs(p.x - x));
                dy = std::max(dy, std::fabs(p.y - y));
            }
        }
    }
    // False asks for the shift along x, true along y; one pixel of tolerance is granted on each.
    EXPECT_GE(ca->MaxShiftPixels(false) + 1, dx);
    EXPECT_GE(ca->MaxShiftPixels(true) + 1, dy);
    EXPECT_LE(ca->MaxShiftPixels(false), dx + 3);
}

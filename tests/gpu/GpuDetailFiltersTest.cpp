// The rotation, unsharp-mask and recovery filters: quarter turns and the split of an angle,
// the Lanczos table and the Gaussian weights, a rotated scene against its analytic rotation,
// the unsharp mask against the line sharpener, the recovery filter's derived values and
// early returns, registration, and every kernel on pocl against its twin.
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/RecoveryFilter.h"
#include "processing/gpu/RotateSharpenFilters.h"
#include "processing/tone/sharpen/SharpenAndBlur.h"

#include "GpuRenderSupport.h"
#include "GpuTestSupport.h"
#include "tone/sharpen/SharpenSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace cimg;

namespace {

using gputest::FloatImage;
using gputest::RandomRgba;
using gputest::Render;

// Written to full double precision, because LanczosTable compares the filter's slider limits with
// it for equality, without a tolerance. A shortened literal would fail there even though the
// angles elsewhere would still pass.
constexpr double kPi = 3.141592653589793;

/// A smooth colour scene, periods of 17 to 31 pixels, at a point (x, y) of working space.
Vec4 Scene(double x, double y)
{
    // The amplitudes keep every colour inside 0..1: a runs from 0.3 to 0.7 and b adds or takes at
    // most 0.15, so red and green stay within 0.15..0.85, and blue within 0.1..0.7. Nothing is
    // clipped, and an error can be measured against a peak of 1.
    const double a = 0.5 + 0.2 * std::sin(2 * kPi * x / 23 + 0.3) * std::cos(2 * kPi * y / 31);
    const double b = 0.15 * std::sin(2 * kPi * (x + y) / 17);
    return {float(a + b), float(a - b), float(0.4 + 0.3 * std::cos(2 * kPi * (x - 0.5 * y) / 29)), 1.0f};
}

/// The scene sampled at the pixel centres of a w x h bitmap at (0, 0), first row at the top.
Image SceneImage(uint32_t w, uint32_t h)
{
    std::vector<float> px(size_t{w} * h * 4);
    for (uint32_t row = 0; row < h; ++row)
        for (uint32_t col = 0; col < w; ++col) {
            // Working space has y pointing up while rows are stored from the top, so the row is
            // turned over here. With h = 80, row 0 samples y = 79.5 and row 79 samples y = 0.5;
            // the halves are pixel centres.
            const Vec4 v = Scene(col + 0.5, h - row - 0.5);
            std::copy(v.begin(), v.end(), px.begin() + std::ptrdiff_t((size_t{row} * w + col) * 4));
        }
    return FloatImage(px, w, h);
}

// The CPU device has to be allowed before support is first asked for, hence the order in SetUp. A
// failed ASSERT_TRUE there keeps the test body from running, so the tests can take a usable device
// and registered filters for granted.
class GpuDetailFilters : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
        RegisterGpuFilters();
    }
};

}  // namespace

// An angle is the nearest multiple of a quarter turn plus a remainder, and the quarter is counted
// modulo 4. 0.8 lies just above pi / 4 = 0.7854, so it becomes one quarter and 0.8 - 1.5708 =
// -0.7708. -2.5 is two quarters backwards, counted as 2, and -2.5 + 3.1416 = 0.6416 is left.
TEST_F(GpuDetailFilters, AnglesSplitIntoQuarterTurnsAndARemainder)
{
    const struct {
        double angle;
        int quarter;
        float remainder;
    } cases[] = {
        {kPi / 2, 1, 0.0f}, {-kPi / 2, 3, 0.0f}, {kPi, 2, 0.0f}, {0.8, 1, -0.7708f}, {0.3, 0, 0.3f}, {-2.5, 2, 0.6416f},
    };
    for (const auto& c : cases) {
        // Both start values lie outside what SplitAngle may give, so an output that is left
        // unwritten fails the checks.
        int quarter = -1;
        float r = 99;
        LanczosRotateFilter::SplitAngle(c.angle, quarter, r);
        EXPECT_EQ(quarter, c.quarter) << c.angle;
        EXPECT_NEAR(r, c.remainder, 1e-4) << c.angle;
    }
    // Angles far beyond a float's reach still give a quarter turn and a remainder within an
    // eighth turn; whole turns added to 0.8 change nothing.
    const double large[] = {0.8 + 2 * kPi * 1e7, 1e300, -1e300, std::numeric_limits<double>::max(), 5e38};
    // 5e38 is already past the largest float, about 3.4e38, so narrowing an angle before it is
    // split would turn it into infinity. For the huge values just the ranges are checked, as
    // neighbouring doubles there are much further apart than a whole turn.
    for (double angle : large) {
        int quarter = -1;
        float r = 99;
        LanczosRotateFilter::SplitAngle(angle, quarter, r);
        EXPECT_GE(quarter, 0) << angle;
        EXPECT_LE(quarter, 3) << angle;
        EXPECT_LE(std::fabs(r), kPi / 4 + 1e-6) << angle;
        // Here the exact result can still be asked for: near 6.3e7 doubles are about 7e-9 apart,
        // so the 0.8 survives the ten million added turns well within the tolerance of 1e-4.
        if (angle == large[0]) {
            EXPECT_EQ(quarter, 1);
            EXPECT_NEAR(r, -0.7708f, 1e-4);
        }
    }
}

// A quarter turn only moves pixels to other places, so the samples are compared for equality. The
// sides 7 and 5 differ so that a swapped width and height shows, and the random pixels tell every
// position from every other.
TEST_F(GpuDetailFilters, QuarterTurnsAreExactAndNeedNoPass)
{
    const uint32_t w = 7, h = 5;
    const std::vector<float> px = RandomRgba(w, h, 4);
    const Image input = FloatImage(px, w, h);
    const struct {
        double angle;
        int turns;  // counter-clockwise
    } cases[] = {{kPi / 2, 1}, {-kPi / 2, 3}, {kPi, 2}};
    for (const auto& c : cases) {
        LanczosRotateFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputAngle", c.angle);
        const Image out = filter.outputImage();
        ASSERT_NE(out.node()->kind, sNode::kKernel) << "no resampling pass";
        const Rect e = out.extent();
        // An odd number of quarter turns swaps the sides, so the 7 x 5 input becomes 5 wide and 7
        // high; the half turn keeps them.
        const bool side = c.turns % 2 == 1;
        ASSERT_EQ(e.width, side ? h : w);
        ASSERT_EQ(e.height, side ? w : h);
        for (bool gpu : {false, true}) {
            const std::vector<float> got = Render(out, e, gpu);
            // Output row k (from the top), column i, against the input pixel it came from.
            const uint32_t ow = uint32_t(e.width), oh = uint32_t(e.height);
            for (uint32_t k = 0; k < oh; ++k)
                for (uint32_t i = 0; i < ow; ++i) {
                    uint32_t col = 0, row = 0;  // of the input, row from the top
                    const uint32_t yUp = oh - 1 - k;  // output row from the bottom
                    // Traced for the output's top-left pixel, i = 0 and k = 0: yUp is 6, so col =
                    // 6 and row = 4 - (5 - 1 - 0) = 0. The input's top-right corner lands at the
                    // top left, as a counter-clockwise turn demands.
                    if (c.turns == 1) {  // (x, y) -> (-y, x)
                        col = yUp, row = h - 1 - (ow - 1 - i);
                    } else if (c.turns == 2) {  // (x, y) -> (-x, -y)
                        // For i = 0 and k = 0 this gives col = 6 and row = 4 - (4 - 4) = 4, the
                        // opposite corner of the input.
                        col = w - 1 - i, row = h - 1 - (oh - 1 - yUp);
                    } else {  // (x, y) -> (y, -x)
                        // Here i = 0 and k = 0 give col = 6 - 6 = 0 and row = 4: the input's
                        // bottom-left corner comes to the top left, which is the clockwise turn.
                        col = w - 1 - yUp, row = h - 1 - i;
                    }
                    for (size_t ch = 0; ch < 4; ++ch)
                        ASSERT_EQ(got[(size_t(k) * ow + i) * 4 + ch], px[(size_t(row) * w + col) * 4 + ch])
                            << c.angle << " at " << i << ", " << k << (gpu ? " on pocl" : "");
                }
        }
    }
}

TEST_F(GpuDetailFilters, LanczosTable)
{
    const Sampler& table = LanczosRotateFilter::lanczosTable();
    EXPECT_EQ(&table, &LanczosRotateFilter::lanczosTable()) << "made once";
    // Each texel packs four separate weights, and the two rows hold different taps. A linear read
    // would blend neighbouring phases, and between the rows it would blend tap 0 with tap 4, so
    // the mode is part of the table's contract.
    EXPECT_EQ(table.filter(), eFilterMode::kNearest);
    const std::vector<float> rows = Render(table.image(), {0, 0, 512, 2}, false);
    for (int i = 0; i < 512; ++i) {
        float w[8], sum = 0;
        // The eight weights of phase i are spread over two texels of column i. Tap 6 of phase 3,
        // for example, is in row 1 at texel 512 + 3 = 515, component 2, which is float 2062 of the
        // rendered rows.
        for (int j = 0; j < 8; ++j) {
            // Taps 0 to 3 in the top row, 4 to 7 in the bottom one.
            w[j] = rows[size_t((j / 4) * 512 + i) * 4 + size_t(j % 4)];
            sum += w[j];
        }
        ASSERT_NEAR(sum, 1.0f, 1e-5) << i;
        // Column 0 has its centre at 0.5 / 512 = 1 / 1024 of a pixel, so this phase is almost no
        // shift at all and nearly the whole weight has to sit on one tap.
        if (i == 0) {
            for (int j = 0; j < 8; ++j) {
                if (j != 4) {
                    EXPECT_GT(w[4], w[j]) << "tap 4 is nearest at phase 1/1024";
                }
            }
            const float x = 1.0f / 1024, t = x * float(kPi);
            // The expected value is the Lanczos kernel with four lobes, sinc(t) * sinc(t / 4),
            // written as one fraction: sin(t) / t times 4 sin(t / 4) / t. Both sides carry the
            // factor sum, which was found to be 1 within 1e-5 just before.
            EXPECT_NEAR(w[4] * sum, 4 * std::sin(t) * std::sin(t / 4) / (t * t) * sum, 1e-4);
        }
    }
    const auto attributes = LanczosRotateFilter::customAttributes().at("inputAngle");
    // std::get with a type throws when the attribute holds another kind of value, and at() throws
    // when it is absent, so these lines check the kind and the presence as well as the number.
    EXPECT_EQ(std::get<double>(attributes.at("CIAttributeSliderMin")), -kPi);
    EXPECT_EQ(std::get<double>(attributes.at("CIAttributeSliderMax")), kPi);
    EXPECT_EQ(std::get<double>(attributes.at("CIAttributeDefault")), 0.2);
    EXPECT_EQ(std::get<double>(attributes.at("CIAttributeIdentity")), 0.0);
    EXPECT_EQ(std::get<std::string>(attributes.at("CIAttributeType")), "CIAttributeTypeAngle");
}

TEST_F(GpuDetailFilters, ShearPassesAndTheirRegions)
{
    // 0.8 rad: the 90 degree turn, then three shears by (tan(r / 2), 0), (0, -sin r).
    LanczosRotateFilter filter;
    filter.setValue("inputImage", SceneImage(20, 12));
    filter.setValue("inputAngle", 0.8);
    const Image out = filter.outputImage();
    ASSERT_EQ(out.node()->kind, sNode::kKernel);
    int passes = 0;
    // The walk goes from the output back to the input. Argument 0 of every shear is a sampler over
    // the image the pass before it made, and the loop ends at the first node that is no kernel, so
    // the quarter turn itself is not counted.
    for (const sNode* n = out.node().get(); n->kind == sNode::kKernel;
         n = std::get<Sampler>(n->args[0]).image().node().get()) {
        EXPECT_EQ(n->kernel->name(), "lgLanczosShear");
        ++passes;
    }
    EXPECT_EQ(passes, 3);
    const float r = -0.7708f;
    // A rotation by r equals a shear along x, one along y and the first one again. This is the x
    // shear, tan(-0.3854), about -0.406; the y component is 0, so only the width of a requested
    // region may grow.
    const Vec2 shear{std::tan(r / 2), 0};
    const Rect dest{10, 20, 30, 40};
    const Rect mapped = AffineTransform{1, 0, shear.x, 1, 0, 0}.ApplyToRect(dest);
    EXPECT_EQ(LanczosRotateFilter::regionOf(0, dest, shear),
              (Rect{mapped.x - 4, mapped.y, mapped.width + 8, mapped.height}));
    const AffineTransform yMap{1, 0.5, 0, 1, 0, 0};
    // With a y shear of 0.5 a region 30 wide and 40 high needs 40 + 0.5 * 30 = 55 rows. The eight
    // taps add 4 more at each end, 63 in all, and the margin now goes to the height and not to the
    // width.
    EXPECT_EQ(LanczosRotateFilter::regionOf(0, dest, {0, 0.5f}).height, yMap.ApplyToRect(dest).height + 8);
    // Argument 1 is the weight table. It is needed whole whatever region is asked for, since the
    // phase that a pixel uses does not follow from its place in the table.
    EXPECT_EQ(LanczosRotateFilter::regionOf(1, dest, shear), (Rect{0, 0, 512, 2}));
}

TEST_F(GpuDetailFilters, RotatedSceneMatchesItsAnalyticRotation)
{
    const uint32_t w = 96, h = 80;
    const double theta = 0.3;
    LanczosRotateFilter filter;
    filter.setValue("inputImage", SceneImage(w, h));
    filter.setValue("inputAngle", theta);
    const Image out = filter.outputImage();
    // The corners of the rotated extent do not fall on whole pixels, so the region is put on the
    // pixel grid first. The loops below then turn a row and a column into pixel centres by adding
    // 0.5.
    const Rect e = out.extent().Integral();
    const std::vector<float> got = Render(out, e, false);
    double squared = 0;
    size_t count = 0;
    for (int k = 0; k < int(e.height); ++k)
        for (int i = 0; i < int(e.width); ++i) {
            const double px = e.x + i + 0.5, py = e.y + e.height - 1 - k + 0.5;
            // The source point: rotated back by theta about the origin.
            const double sx = std::cos(theta) * px + std::sin(theta) * py;
            const double sy = -std::sin(theta) * px + std::cos(theta) * py;
            // Points less than 8 pixels from the scene's border are left out: the taps there reach
            // past the input, where the analytic scene goes on but the bitmap does not.
            if (sx < 8 || sy < 8 || sx > w - 8 || sy > h - 8)
                continue;
            const Vec4 want = Scene(sx, sy);
            for (size_t c = 0; c < 3; ++c) {
                const double d = got[(size_t(k) * size_t(e.width) + size_t(i)) * 4 + c] - want[c];
                squared += d * d;
                ++count;
            }
        }
    // The rest is about 80 x 64 = 5120 points with three channels each. The lower bound makes sure
    // that the average below is taken over a real area, not over a few pixels or none.
    ASSERT_GT(count, 3 * 3000u);
    // The peak is 1, so 40 dB means a mean squared error of at most 1e-4, or a typical error of
    // 0.01 per sample.
    const double psnr = 10 * std::log10(1.0 / (squared / double(count)));
    EXPECT_GE(psnr, 40.0);
}

TEST_F(GpuDetailFilters, GaussianWeights)
{
    const struct {
        float radius;
        int16_t taps;
        float w0, w1;
    } cases[] = {
        {1.0f, 3, float(1 / (1 + 2 * std::exp(-1.0))), float(std::exp(-1.0) / (1 + 2 * std::exp(-1.0)))},
        {0.3f, 3, 0, 0},
        {3.0f, 9, 0, 0},
    };
    for (const auto& c : cases) {
        // The array starts at 9 so that a weight CalculateGauss does not write spoils the sum.
        // With three taps the unused entries 2 to 4 must therefore come back as 0.
        float w[5] = {9, 9, 9, 9, 9};
        int16_t n = 0;
        USMFilter::CalculateGauss(c.radius, w, n);
        EXPECT_EQ(n, c.taps) << c.radius;
        float sum = w[0];
        // The array holds the centre and one side of a symmetric kernel, so every entry but the
        // first counts twice. Nine taps are the centre and 4 on each side, which fills all five
        // entries.
        for (int k = 1; k < 5; ++k)
            sum += 2 * w[k];
        EXPECT_NEAR(sum, 1.0f, 1e-6) << c.radius;
        // A w0 of 0 marks the cases that give no expected weights. For radius 1 the neighbour
        // weighs exp(-1) = 0.36788 against 1 at the centre; divided by 1.73576 that makes 0.57612
        // and 0.21194.
        if (c.w0 > 0) {
            EXPECT_NEAR(w[0], 0.57612f, 1e-5);
            EXPECT_NEAR(w[1], 0.21194f, 1e-5);
            EXPECT_NEAR(w[0], c.w0, 1e-6);
            EXPECT_NEAR(w[1], c.w1, 1e-6);
            EXPECT_EQ(w[2], 0.0f);
        }
        if (c.taps == 9) {
            for (int k = 0; k < 5; ++k) {
                EXPECT_GT(w[k], 0.0f) << k;
            }
        }
    }
    // These are the edge values of the second argument. Zero does not divide by zero but gives
    // exp(-400), the same as exp(-(2 / 0.1)^2), and a negative one gives exactly 1.
    EXPECT_EQ(USMFilter::distribution(2, 0), std::exp(-400.0));
    EXPECT_EQ(USMFilter::distribution(2, -1), 1.0);

    // Radius 3 at full size: nine taps, so the blurs ask for 4 more pixels on every side.
    std::vector<int32_t> amounts(16384, 100);
    USMFilter filter;
    filter.setValue("inputImage", SceneImage(16, 12));
    filter.setValue("inputRadius", 3.0);
    filter.setValue("inputZoomFactor", 1.0);
    filter.setValue("inputAmount", USMFilter::AmountTableImage(amounts.data()));
    const Image out = filter.outputImage();
    // The outermost node keeps its source in input, while a kernel node keeps its sources in args.
    // That is why the first step back differs from the next one, which goes through the sampler in
    // argument 0.
    const sNode* combine = out.node()->input.get();
    ASSERT_EQ(combine->kind, sNode::kKernel);
    const sNode* down = std::get<Sampler>(combine->args[0]).image().node().get();
    ASSERT_EQ(down->kind, sNode::kKernel);
    EXPECT_EQ(down->kernel->name(), "lgUsmDown");
    // Four more pixels on each side turn 10 into 10 + 2 * 4 = 18 and move the origin to -4, in x
    // as well as in y.
    EXPECT_EQ(down->roi(0, {0, 0, 10, 10}), (Rect{-4, -4, 18, 18}));
}

TEST_F(GpuDetailFilters, UnsharpMaskAgreesWithTheLineSharpener)
{
    const int w = 48, h = 40;
    std::mt19937 rng(8);
    std::vector<uint16_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The stripes run diagonally, 12 pixels of x wide, so edges cross both rows and
                // columns. The highest sample is 11000 + 3000 + 599 = 14599, which leaves room
                // below 16383 for the overshoot of the sharpening.
                const double edge = (x + 2 * y) % 24 < 12 ? 4000 : 11000;
                rgb[(size_t(y) * w + x) * 3 + size_t(c)] = uint16_t(edge + 1500 * c + int(rng() % 600));
            }
    for (double radius : {0.7, 1.5, 3.0}) {
        CSharpenAndBlur cpu(w, 150, 640, 0, radius);
        std::vector<uint16_t> expected(rgb.size());
        ASSERT_EQ(sharpentest::SharpenRows(cpu, rgb.data(), expected.data(), w, h), h);

        std::vector<float> px(size_t(w) * h * 4);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            for (size_t c = 0; c < 3; ++c)
                px[i * 4 + c] = rgb[i * 3 + c] / 16383.0f;
            px[i * 4 + 3] = 1;
        }
        USMFilter filter;
        filter.setValue("inputImage", FloatImage(px, uint32_t(w), uint32_t(h)));
        filter.setValue("inputRadius", radius);
        filter.setValue("inputZoomFactor", 1.0);
        // The filter gets the amount table the line sharpener has built for itself, so both sides
        // work with the same strengths and a difference can only come from the blur and the way
        // the results are combined.
        filter.setValue("inputAmount", USMFilter::AmountTableImage(cpu.GetAmountTable().data()));
        const std::vector<float> got = Render(filter.outputImage(), {0, 0, double(w), double(h)}, false);
        double total = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (size_t c = 0; c < 3; ++c)
                total += std::fabs(got[i * 4 + c] * 16383.0 - expected[i * 3 + c]);
        const double mean = total / (double(w) * h * 3);
        // The limit is one hundredth of the 14-bit range, about 164 levels on average. On its own
        // it could be met by a filter that does nothing, so the check on moved below asks that the
        // CPU result differ from the source by more than three times this error.
        EXPECT_LE(mean, 0.01 * 16383) << radius;
        double moved = 0;
        for (size_t i = 0; i < rgb.size(); ++i)
            moved += std::fabs(double(expected[i]) - rgb[i]);
        EXPECT_GT(moved / double(rgb.size()), 3 * mean) << "the sharpening itself is far larger";
    }
}

// isSameAs compares recipes and not pixels: in these cases the filter must hand back the very
// image it was given, without adding a pass. The NaN cases matter because a comparison such as
// radius < 0.1 is false for NaN.
TEST_F(GpuDetailFilters, UnsharpMaskReturnsItsInput)
{
    const Image input = SceneImage(16, 12);
    std::vector<int32_t> amounts(16384, 100);
    const struct {
        const char* name;
        double radius, zoom;
    } cases[] = {{"radius 0", 0, 1}, {"effective radius below 0.1", 0.09, 1}, {"radius NaN", std::nan(""), 1},
                 {"scale 0", 1, 0}, {"scale NaN", 1, std::nan("")}};
    for (const auto& c : cases) {
        USMFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputRadius", c.radius);
        filter.setValue("inputZoomFactor", c.zoom);
        filter.setValue("inputAmount", USMFilter::AmountTableImage(amounts.data()));
        EXPECT_TRUE(filter.outputImage().isSameAs(input)) << c.name;
    }
    // The scale from the pixel width: the larger side of 16 x 12 over 32 is 0.5.
    USMFilter filter;
    filter.setValue("inputImage", input);
    // Taken alone 0.05 would fall under the limit of 0.1 that the case with 0.09 shows. No zoom
    // factor is set, so the scale has to come from the pixel width, and at half scale the sigma is
    // large enough for the filter to work.
    filter.setValue("inputRadius", 0.05);
    filter.setValue("inputPixelWidth", 32.0);
    filter.setValue("inputAmount", USMFilter::AmountTableImage(amounts.data()));
    EXPECT_FALSE(filter.outputImage().isSameAs(input)) << "0.05 at half scale is sigma "
                                                        << CSharpenAndBlur::ScaledSharpenSigma(0.05, 0.5);
    LanczosRotateFilter rotate;
    rotate.setValue("inputImage", input);
    rotate.setValue("inputAngle", std::nan(""));
    EXPECT_TRUE(rotate.outputImage().isSameAs(input));
    EXPECT_TRUE(lgtest::LogContains("inputAngle nan is no angle"));
}

TEST_F(GpuDetailFilters, RecoveryDerivedValues)
{
    // Each call starts from a new filter, so settings never carry over from one group of checks to
    // the next. The result is empty when the values are refused, hence the ASSERT_TRUE before each
    // use.
    auto derive = [](const std::function<void(RecoveryFilter&)>& set) {
        RecoveryFilter f;
        set(f);
        return f.derivedValues();
    };
    // Gains (2, 1, 1.5): M 2, normalised (1, 0.5, 0.75), mu 0.5, R 2, flags (0, 1, 1), exempt
    // channel 0, spread 2.
    auto a = derive([](RecoveryFilter& f) { f.setValue("neutralGain", Vec4{2, 1, 1.5f, 0}); });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gains, (Vec4{1, 0.5f, 0.75f, 1}));
    EXPECT_DOUBLE_EQ(a->mu, 0.5);
    EXPECT_DOUBLE_EQ(a->R, 2);
    EXPECT_EQ(a->flags, (Vec4{0, 1, 1, 1}));
    EXPECT_EQ(a->exempt, 0);
    EXPECT_DOUBLE_EQ(a->P, 2);
    // The inverse gains are 1 over the normalised ones, so 0.5 gives 2. The least ratios are mu
    // over the normalised gain: 0.5 / 1, 0.5 / 0.5 and 0.5 / 0.75. The fourth component stays 1
    // throughout.
    EXPECT_EQ(a->inverseGains, (Vec4{1, 2, float(1 / 0.75), 1}));
    EXPECT_EQ(a->minRatios, (Vec4{0.5f, 1, float(0.5 / 0.75), 1}));
    // (1, 1, 1): every flag 1, exempt 0, P = hi = 1, G1 = G0.
    auto b = derive([](RecoveryFilter& f) {
        f.setValue("neutralGain", Vec4{1, 1, 1, 0});
        f.setValue("sensGain", 1.5);
        f.setValue("isoGain", 2.0);
    });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->flags, (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(b->exempt, 0);
    EXPECT_DOUBLE_EQ(b->P, 1);
    EXPECT_DOUBLE_EQ(b->G1, b->G0);
    // G0 is the product of the two gains that were set, 1.5 * 2.0.
    EXPECT_DOUBLE_EQ(b->G0, 3);
    // (1, 2, 1): exempt channel 0 although green is the largest; flags (1, 0, 1).
    auto c = derive([](RecoveryFilter& f) { f.setValue("neutralGain", Vec4{1, 2, 1, 0}); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->exempt, 0);
    EXPECT_EQ(c->flags, (Vec4{1, 0, 1, 1}));
    // Version 2: amount 1, E = N = 1, the identity curve, no knee.
    auto v2 = derive([](RecoveryFilter& f) {
        f.setValue("neutralGain", Vec4{2, 1, 1.5f, 0});
        f.setValue("exposureToolVersion", 2.0);
        // An amount of -50 and an evGain of 3 would change the result in version 1. They are set
        // here so that the neutral values below prove that version 2 ignores them.
        f.setValue("inputRecoveryAmount", -50.0);
        f.setValue("evGain", 3.0);
    });
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->amount, 1.0);
    EXPECT_EQ(v2->E, 1.0);
    EXPECT_EQ(v2->N, 1.0);
    EXPECT_EQ(v2->curve, (Vec4{0, 1, 0, 0}));
    EXPECT_EQ(v2->gamma, 0.0);
    // Version 1: the curve through (gamma, H gamma) reaching 1 at 1.
    auto v1 = derive([](RecoveryFilter& f) {
        f.setValue("neutralGain", Vec4{2, 1, 1.5f, 0});
        f.setValue("exposureToolVersion", 1.0);
        f.setValue("inputRecoveryAmount", 60.0);
        f.setValue("evGain", 1.5);
        f.setValue("isoGain", 2.0);
    });
    ASSERT_TRUE(v1);
    EXPECT_DOUBLE_EQ(v1->amount, 0.6);
    // The curve holds the constant, linear and quadratic coefficients in this order. Its value at
    // 1 is therefore just their sum, and its value at gamma is the polynomial written out below.
    const Vec4 k = v1->curve;
    EXPECT_NEAR(k[0] + k[1] + k[2], 1.0, 1e-6);
    const double g = v1->gamma;
    EXPECT_NEAR(k[0] + k[1] * g + k[2] * g * g, v1->H * g, 1e-5);
    // A truncation level of 65535 without margins: limits 1; exempt channel 2 keeps its
    // threshold at its limit, the others 0.25 below.
    auto t = derive([](RecoveryFilter& f) {
        f.setValue("neutralGain", Vec4{1, 1, 2, 0});
        f.setValue("inputTruncLevel", 65535.0);
        f.setValue("boBlendDiff", Vec4{655.35f, 0, 6553.5f, 0});
    });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->exempt, 2);
    EXPECT_EQ(t->limits, (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(t->thresholds, (Vec4{0.75f, 0.75f, 1, 1}));
    // The differences are scaled by 65535 first, so 655.35 becomes 0.01 and 6553.5 becomes 0.1.
    // Each blend limit is the channel's limit of 1 less that difference: 0.99, 1 and 0.9.
    EXPECT_EQ(t->blendLimits, (Vec4{0.99f, 1, 0.9f, 1}));
    EXPECT_EQ(t->blendDiffs, (Vec4{0.01f, 0, 0.1f, 0}));

    // Refused: gains that are not positive and finite, and a curve that divides by zero.
    const std::function<void(RecoveryFilter&)> refused[] = {
        [](RecoveryFilter& f) { f.setValue("neutralGain", Vec4{0, 1, 1, 0}); },
        [](RecoveryFilter& f) { f.setValue("neutralGain", Vec4{1, -2, 1, 0}); },
        [](RecoveryFilter& f) { f.setValue("neutralGain", Vec4{1, 1, INFINITY, 0}); },
        [](RecoveryFilter& f) {
            // Version 1 is chosen for the cases with a zero gain because it computes a curve from
            // the gains; version 2 takes the identity curve and would have nothing to divide.
            f.setValue("exposureToolVersion", 1.0);
            f.setValue("isoGain", 0.0);
        },
        [](RecoveryFilter& f) {
            f.setValue("exposureToolVersion", 1.0);
            f.setValue("evGain", 0.0);
        },
        [](RecoveryFilter& f) { f.setValue("exposureToolVersion", std::nan("")); },
    };
    for (const auto& set : refused) {
        RecoveryFilter f;
        set(f);
        EXPECT_FALSE(f.derivedValues());
        const Image input = SceneImage(4, 4);
        f.setValue("inputImage", input);
        // Without a local factor the filter returns its input anyway, as the next test shows.
        // Setting one makes sure that the input comes back here because the derived values were
        // refused.
        f.setValue("inputLocalFactor", 1.0);
        EXPECT_TRUE(f.outputImage().isSameAs(input));
    }
}

TEST_F(GpuDetailFilters, RecoveryPassesByVersionAmountAndKernel)
{
    const Image input = SceneImage(6, 4);
    // The filter is gone when make returns, while the image is examined afterwards. A recipe
    // therefore has to carry everything it needs and may not refer back to its filter.
    auto make = [&](const std::function<void(RecoveryFilter&)>& set) {
        auto f = std::make_shared<RecoveryFilter>();
        f->setValue("inputImage", input);
        f->setValue("inputLocalFactor", 0.5);
        f->setValue("neutralGain", Vec4{2, 1, 1.5f, 0});
        set(*f);
        return f->outputImage();
    };
    // A node that is no kernel gives an empty name, so an unexpected result fails the comparison
    // instead of reading a kernel that is not there.
    auto kernelOf = [](const Image& out) {
        return out.node()->kind == sNode::kKernel ? out.node()->kernel->name() : std::string();
    };
    EXPECT_TRUE(make([](RecoveryFilter& f) { f.setValue("inputLocalFactor", Value()); }).isSameAs(input))
        << "no local factor: the input";
    // A local factor that is no number gives the input; a finite one, however large, a pass.
    const struct {
        // 1e300 is finite as a double but becomes infinite as a float. The case demands that the
        // test for a number be made on the value as it was set, before it is narrowed for the
        // kernel.
        double factor;
        bool input;
    } factors[] = {{std::nan(""), true}, {INFINITY, true}, {-INFINITY, true}, {1e300, false}, {-1e300, false}};
    for (const auto& c : factors) {
        const Image out = make([&](RecoveryFilter& f) { f.setValue("inputLocalFactor", c.factor); });
        EXPECT_EQ(out.isSameAs(input), c.input) << c.factor;
        if (!c.input) {
            EXPECT_EQ(kernelOf(out), "lgRecovery") << c.factor;
        }
    }
    EXPECT_TRUE(lgtest::LogContains("inputLocalFactor nan is no number"));
    EXPECT_EQ(kernelOf(make([](RecoveryFilter&) {})), "lgRecovery");
    EXPECT_EQ(kernelOf(make([](RecoveryFilter& f) { f.setValue("kernelNb", 1.0); })), "lgRecoverySimple");
    EXPECT_EQ(kernelOf(make([](RecoveryFilter& f) { f.setValue("kernelNb", 2.0); })), "lgRecoveryDesat");
    EXPECT_TRUE(make([](RecoveryFilter& f) { f.setValue("kernelNb", 3.0); }).isEmpty()) << "kernelNb 3: no image";
    const auto negative = [](RecoveryFilter& f) {
        f.setValue("exposureToolVersion", 1.0);
        f.setValue("inputRecoveryAmount", -50.0);
    };
    EXPECT_EQ(kernelOf(make(negative)), "lgRecoveryClip") << "only the clipping pass";
    // kernelNb 3 gave no image above. With a negative amount in version 1 the clipping pass is
    // chosen without regard to the kernel number, so the same setting still renders.
    EXPECT_EQ(kernelOf(make([&](RecoveryFilter& f) {
                  negative(f);
                  f.setValue("kernelNb", 3.0);
              })),
              "lgRecoveryClip");
    EXPECT_EQ(kernelOf(make([&](RecoveryFilter& f) {
                  negative(f);
                  f.setValue("inputLocalMap", SceneImage(3, 2));
              })),
              "lgRecovery")
        << "a local map goes to the kernel";
    EXPECT_EQ(kernelOf(make([](RecoveryFilter& f) {
                  f.setValue("exposureToolVersion", 2.0);
                  f.setValue("inputRecoveryAmount", -50.0);
              })),
              "lgRecovery")
        << "version 2 never clips";
    // The empty sampler is made once per filter.
    RecoveryFilter f;
    EXPECT_EQ(&f.emptySampler(), &f.emptySampler());
    EXPECT_EQ(f.emptySampler().image().extent(), (Rect{0, 0, 2, 2}));
}

TEST_F(GpuDetailFilters, RegisteredNames)
{
    const struct {
        const char* name;
        const char* display;
    } cases[] = {{"VNLanczosRotate", "Varnelholm Lanczos Rotation"},
                 {"VNRecovery", "Varnelholm recovery Filter"},
                 {"USMFilter", ""}};
    for (const auto& c : cases) {
        EXPECT_NE(FilterRegistry::filterWithName(c.name), nullptr) << c.name;
        EXPECT_EQ(FilterRegistry::displayName(c.name), c.display) << c.name;
    }
    // The shared pointer from filterWithName is a temporary, so the cast result is only compared
    // with null and never kept. A name that is not found gives a null cast and a failed check, not
    // a crash.
    EXPECT_NE(dynamic_cast<LanczosRotateFilter*>(FilterRegistry::filterWithName("VNLanczosRotate").get()), nullptr);
    EXPECT_NE(dynamic_cast<USMFilter*>(FilterRegistry::filterWithName("USMFilter").get()), nullptr);
}

TEST_F(GpuDetailFilters, EveryKernelOnPoclEqualsItsTwin)
{
    const uint32_t w = 36, h = 22;
    const Image input = FloatImage(RandomRgba(w, h, 13), w, h);
    const Image map = FloatImage(RandomRgba(9, 5, 14), 9, 5);
    std::vector<int32_t> amounts(16384);
    // The amounts repeat from -50 to 249, so the unsharp mask meets negative, zero and positive
    // strengths within one picture.
    for (size_t i = 0; i < amounts.size(); ++i)
        amounts[i] = int32_t(i % 300) - 50;
    const Image table = USMFilter::AmountTableImage(amounts.data());
    auto recovery = [&](const std::function<void(Filter&)>& set) {
        // set is captured by value because the builder outlives the parameter it came in. The
        // other captures are references to locals of the test, which live until the loop at the
        // end has run every builder.
        return [&, set] {
            auto f = std::make_shared<RecoveryFilter>();
            f->setValue("neutralGain", Vec4{1.9f, 1, 1.4f, 0});
            f->setValue("inputTruncLevel", 52000.0);
            f->setValue("bo16bMargins", Vec4{1000, 600, 1200, 0});
            f->setValue("boBlendDiff", Vec4{900, 2500, 2500, 0});
            f->setValue("inputLocalFactor", 0.4);
            f->setValue("isoGain", 1.2);
            f->setValue("sensGain", 1.1);
            set(*f);
            return std::shared_ptr<Filter>(f);
        };
    };
    auto usm = [&](double radius, bool local) {
        return [&, radius, local] {
            auto f = std::make_shared<USMFilter>();
            f->setValue("inputRadius", radius);
            f->setValue("inputZoomFactor", 1.0);
            f->setValue("inputAmount", table);
            if (local) {
                f->setValue("inputLocalMap", map);
                f->setValue("inputLocalValue", 80.0);
            }
            return std::shared_ptr<Filter>(f);
        };
    };
    auto rotate = [](double angle) {
        return [angle] {
            auto f = std::make_shared<LanczosRotateFilter>();
            f->setValue("inputAngle", angle);
            return std::shared_ptr<Filter>(f);
        };
    };
    const struct {
        const char* name;
        std::function<std::shared_ptr<Filter>()> make;
    } cases[] = {
        {"rotation by 0.3", rotate(0.3)},
        {"rotation by 0.8 (a quarter turn and three shears)", rotate(0.8)},
        {"unsharp mask, three taps", usm(0.5, false)},
        {"unsharp mask, nine taps, local map", usm(3.0, true)},
        {"recovery with the curve and a local map",
         recovery([&](Filter& f) {
             f.setValue("exposureToolVersion", 1.0);
             f.setValue("inputRecoveryAmount", 60.0);
             f.setValue("evGain", 1.3);
             f.setValue("inputLocalMap", map);
         })},
        {"recovery, version 2", recovery([](Filter&) {})},
        {"recovery, simple kernel", recovery([](Filter& f) { f.setValue("kernelNb", 1.0); })},
        {"recovery, desaturation",
         recovery([](Filter& f) {
             f.setValue("kernelNb", 2.0);
             f.setValue("inputDesatLum", Vec4{0.3f, 0.59f, 0.11f, 0});
             f.setValue("inputDesatLumC", Vec4{0.6f, 0.3f, 0, 0});
             f.setValue("inputDesatAlpha", Vec4{0.8f, 0, 0, 0});
         })},
        {"recovery, negative amount",
         recovery([](Filter& f) {
             f.setValue("exposureToolVersion", 1.0);
             f.setValue("inputRecoveryAmount", -50.0);
         })},
    };
    for (const auto& c : cases) {
        auto filter = c.make();
        filter->setValue("inputImage", input);
        const Image out = filter->outputImage();
        ASSERT_FALSE(out.isEmpty()) << c.name;
        // A filter that handed back its input would compare equal on both paths without running a
        // kernel. Asking for a kernel or resampling node at the top excludes that.
        ASSERT_EQ(out.node()->kind == sNode::kKernel || out.node()->kind == sNode::kResample, true) << c.name;
        const Rect r = out.extent().Integral();
        bool usedGpu = false;
        const std::vector<float> onGpu = Render(out, r, true, &usedGpu);
        // If the renderer fell back to the CPU, both results would come from the twins and agree
        // trivially, so the comparison counts only with this flag set.
        EXPECT_TRUE(usedGpu) << c.name;
        const std::vector<float> onCpu = Render(out, r, false);
        for (size_t i = 0; i < onGpu.size(); ++i)
            ASSERT_NEAR(onGpu[i], onCpu[i], 1e-5) << c.name << " at " << i;
    }
}

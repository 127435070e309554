// The float reducers and expanders of every scaling method, and how the key picks them.
#include "processing/tone/clarity/PyramidScaling.h"

#include "ClaritySupport.h"
#include "processing/tone/clarity/Clarity.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

using lgtest::AtF;
using lgtest::Float1;
using lgtest::ScopedKey;

namespace {

// Flattens row by row, so two images can be compared with one EXPECT_EQ. The size is not part of
// the result: a 2x3 and a 3x2 image holding the same samples in this order compare equal.
std::vector<float> Values(const CGenImage& image)
{
    std::vector<float> v;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x)
            v.push_back(AtF(image, x, y));
    return v;
}

// Random samples rather than a rising sequence. Dividing by 65536 keeps each value exact in a
// float and below 1: 65535 becomes 0.99998.
std::vector<float> Ramp(size_t n, uint32_t seed)
{
    std::vector<float> v;
    for (uint16_t s : lgtest::RandomSamples(n, seed))
        v.push_back(s / 65536.0f);
    return v;
}

TEST(PyramidScaling, KernelsAtSigmaOne)
{
    const sGaussKernels k = MakeGaussKernels(1.0f);
    const float k4[] = {0.1345f, 0.3655f, 0.3655f, 0.1345f};
    const float k5[] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(k.k4[i], k4[i], 1e-4) << i;
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(k.k5[i], k5[i], 1e-4) << i;
    // The weights come from exp(-d * d / 2) at distances 0.5 and 1.5, divided by their sum: 0.8825
    // / (0.8825 + 0.3247) = 0.7311. Near and far therefore add up to 1.
    EXPECT_NEAR(k.near, 0.7311f, 1e-4);
    EXPECT_NEAR(k.far, 0.2689f, 1e-4);
    // The same formula for samples two target pixels apart: exp(-2) = 0.1353, divided by 1 + 2 x
    // 0.1353, gives 0.1065 for each side and leaves 0.7870 for the centre.
    EXPECT_NEAR(k.g, 0.1065f, 1e-4);
    EXPECT_NEAR(k.e, 0.7870f, 1e-4);

    // Three samples to five: an odd target puts the 3-tap kernel on the samples and means
    // between them.
    const CClarity clarity(0, nullptr);
    const float x0 = 0.2f, x1 = 0.5f, x2 = 0.9f;
    auto row = Float1(3, 1, {x0, x1, x2});
    auto up = ExpandGauss(clarity, *row, 5, 1);
    ASSERT_NE(up, nullptr);
    // There is no sample to the left, so its weight falls to the edge sample: 0.7870 + 0.1065 =
    // 0.8935.
    EXPECT_NEAR(AtF(*up, 0, 0), 0.8935f * x0 + 0.1065f * x1, 1e-4);
    EXPECT_NEAR(AtF(*up, 1, 0), (x0 + x1) / 2, 1e-6);
    EXPECT_NEAR(AtF(*up, 2, 0), 0.1065f * x0 + 0.7870f * x1 + 0.1065f * x2, 1e-4);
    EXPECT_NEAR(AtF(*up, 3, 0), (x1 + x2) / 2, 1e-6);
    // An even target interpolates near and far between the samples.
    up = ExpandGauss(clarity, *row, 6, 1);
    // Targets 2 and 3 both belong to x1; the first leans towards x0, the second towards x2.
    EXPECT_NEAR(AtF(*up, 2, 0), k.near * x1 + k.far * x0, 1e-6);
    EXPECT_NEAR(AtF(*up, 3, 0), k.near * x1 + k.far * x2, 1e-6);
    // The missing right neighbour is replaced by x2 itself, and near + far = 1 gives x2 back.
    EXPECT_NEAR(AtF(*up, 5, 0), x2, 1e-6);
}

TEST(PyramidScaling, ReduceGaussSizesAndValues)
{
    const CClarity clarity(0, nullptr);
    // The expected values below hold only while these kernels use the same sigma as the reducer
    // does with this clarity object.
    const sGaussKernels k = MakeGaussKernels(1.0f);
    const struct {
        int32_t w, h, ow, oh;
    } sizes[] = {{4, 4, 2, 2}, {5, 5, 3, 3}, {1, 1, 1, 1}, {1, 6, 1, 3}, {7, 2, 4, 1}};
    for (const auto& s : sizes) {
        auto out = ReduceGauss(clarity, *Float1(s.w, s.h, Ramp(size_t(s.w * s.h), 5)));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fWidth, s.ow);
        EXPECT_EQ(out->fHeight, s.oh);
    }
    auto one = Float1(1, 1, {0.25f});
    // Every tap lands on the only sample, so the result shows that the weights add up to 1.
    EXPECT_NEAR(AtF(*ReduceGauss(clarity, *one), 0, 0), 0.25f, 1e-6);
    // Even width: between samples, the edge repeated. Odd width: on samples, mirrored.
    const std::vector<float> x = {0.1f, 0.4f, 0.2f, 0.8f};
    // A single row keeps the vertical pass neutral and leaves the horizontal kernel alone. Output
    // 0 lies between samples 0 and 1, and its tap at -1 reads sample 0 again: about 0.223.
    auto even = ReduceGauss(clarity, *Float1(4, 1, x));
    EXPECT_NEAR(AtF(*even, 0, 0), k.k4[0] * x[0] + k.k4[1] * x[0] + k.k4[2] * x[1] + k.k4[3] * x[2], 1e-6);
    EXPECT_NEAR(AtF(*even, 1, 0), k.k4[0] * x[1] + k.k4[1] * x[2] + k.k4[2] * x[3] + k.k4[3] * x[3], 1e-6);
    const std::vector<float> y = {0.1f, 0.4f, 0.2f, 0.8f, 0.6f};
    auto odd = ReduceGauss(clarity, *Float1(5, 1, y));
    // The mirror counts the edge sample twice: position -1 reads y[0] and position -2 reads y[1].
    EXPECT_NEAR(AtF(*odd, 0, 0), k.k5[0] * y[1] + k.k5[1] * y[0] + k.k5[2] * y[0] + k.k5[3] * y[1] + k.k5[4] * y[2],
                1e-6);
    EXPECT_NEAR(AtF(*odd, 2, 0), k.k5[0] * y[2] + k.k5[1] * y[3] + k.k5[2] * y[4] + k.k5[3] * y[4] + k.k5[4] * y[3],
                1e-6);
}

// Fails if a method does not renormalise its weights where taps fall outside the image. The sizes
// mix odd and even sides, since each parity can take a different kernel.
TEST(PyramidScaling, ConstantStaysConstantThroughMethodsZeroToThree)
{
    const CClarity clarity(0, nullptr);
    const float v = 0.3712f;
    for (int method = 0; method <= 3; ++method) {
        ScopedKey key("CLScalingMethod", method);
        for (auto [w, h] : {std::pair{16, 12}, {17, 13}, {15, 12}, {12, 15}, {5, 5}, {1, 1}, {2, 9}}) {
            auto flat = Float1(w, h, {v});
            auto down = Downscale(clarity, *flat);
            ASSERT_NE(down, nullptr);
            EXPECT_EQ(down->fWidth, (w + 1) / 2);
            EXPECT_EQ(down->fHeight, (h + 1) / 2);
            for (float s : Values(*down))
                ASSERT_NEAR(s, v, 1e-6) << "method " << method << " " << w << "x" << h;
            // The target size has to be passed because halving loses the parity: a side of 9 can
            // come from 17 or from 18.
            auto up = UpscaleToSize(clarity, *down, w, h);
            ASSERT_NE(up, nullptr);
            EXPECT_EQ(up->fWidth, w);
            for (float s : Values(*up))
                ASSERT_NEAR(s, v, 1e-6) << "method " << method << " " << w << "x" << h;
        }
    }
}

TEST(PyramidScaling, BoxReductionsFillEverySample)
{
    // Both sides odd: the cross covers the inner samples only; the others take the box
    // edges' values, so the result never holds a sample it did not compute.
    auto image = Float1(13, 11, Ramp(143, 17));
    auto box = ReduceBox(*image);
    auto edges = ReduceBoxEdges(*image);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->fWidth, 7);
    ASSERT_EQ(box->fHeight, 6);
    for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < 7; ++j) {
            // With H = 11 and W = 13, integer division gives i <= 2 and j <= 3, so 6 of the 42
            // samples take the cross. Starting at 1 keeps the reads at 2 * i - 1 and 2 * j - 1
            // inside the image.
            const bool cross = i >= 1 && i <= 2 && j >= 1 && j <= 3;  // i <= H/2 - 3, j <= W/2 - 3
            const float expected =
                cross ? 0.4f * AtF(*image, 2 * j, 2 * i) + 0.15f * AtF(*image, 2 * j, 2 * i - 1) +
                            0.15f * AtF(*image, 2 * j, 2 * i + 1) + 0.15f * AtF(*image, 2 * j - 1, 2 * i) +
                            0.15f * AtF(*image, 2 * j + 1, 2 * i)
                      : AtF(*edges, j, i);
            EXPECT_NEAR(AtF(*box, j, i), expected, 1e-6) << j << "," << i;
        }
    }
    // The box edges: 2 x 2 means, pairs along the odd edge, the corner as it is.
    auto small = Float1(3, 3, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f});
    auto e = ReduceBoxEdges(*small);
    // The mean of 0.1, 0.2, 0.4 and 0.5. The last column then averages 0.3 and 0.6, the last row
    // 0.7 and 0.8, and the corner stays 0.9.
    EXPECT_NEAR(AtF(*e, 0, 0), 0.3f, 1e-6);
    EXPECT_NEAR(AtF(*e, 1, 0), 0.45f, 1e-6);
    EXPECT_NEAR(AtF(*e, 0, 1), 0.75f, 1e-6);
    EXPECT_NEAR(AtF(*e, 1, 1), 0.9f, 1e-6);
}

TEST(PyramidScaling, BurtAdelsonAndLinearExpansions)
{
    auto row = Float1(3, 1, {0.2f, 0.5f, 0.9f});
    auto five = ExpandBurtAdelson5(*row, 6, 1);
    ASSERT_NE(five, nullptr);
    // The first position keeps the taps 0.8 and -0.15; inner even ones three taps over 0.5; odd
    // ones the mean of their neighbours.
    EXPECT_NEAR(AtF(*five, 0, 0), (0.8f * 0.2f - 0.15f * 0.5f) / 0.65f, 1e-6);
    // The divisor is the sum of the taps used, -0.15 + 0.8 - 0.15 = 0.5, which gives 0.47.
    EXPECT_NEAR(AtF(*five, 2, 0), (-0.15f * 0.2f + 0.8f * 0.5f - 0.15f * 0.9f) / 0.5f, 1e-6);
    EXPECT_NEAR(AtF(*five, 1, 0), (0.2f + 0.5f) / 2, 1e-6);
    auto nine = ExpandBurtAdelson9(*row, 6, 1);
    EXPECT_NEAR(AtF(*nine, 2, 0), (0.25f * 0.2f + 0.8f * 0.5f + 0.25f * 0.9f) / 1.3f, 1e-6);
    // Only three taps fall on samples here, so the divisor is 0.525 + 0.525 + 0.05 = 1.1 and the
    // result 0.375.
    EXPECT_NEAR(AtF(*nine, 1, 0), (0.525f * 0.2f + 0.525f * 0.5f + 0.05f * 0.9f) / 1.1f, 1e-6);
    auto linear = ExpandLinear(*row, 6, 1);
    // Even positions copy a sample and odd ones take the mean of two; the last has no right
    // neighbour and repeats 0.9.
    const float expected[] = {0.2f, 0.35f, 0.5f, 0.7f, 0.9f, 0.9f};
    for (int32_t x = 0; x < 6; ++x)
        EXPECT_NEAR(AtF(*linear, x, 0), expected[x], 1e-6) << x;
    // The Burt-Adelson kernel's negative taps may overshoot the input range.
    auto step = Float1(8, 1, {0, 0, 0, 0, 1, 1, 1, 1});
    auto reduced = ReduceBurtAdelson(*step);
    // The input holds only 0 and 1, so a result below 0 needs a negative tap on the ones. Code
    // that uses this reduction cannot rely on the input's range.
    EXPECT_LT(AtF(*reduced, 1, 0), 0.0f);
}

TEST(PyramidScaling, MethodKeyAndRefusedTargets)
{
    const CClarity clarity(0, nullptr);
    auto image = Float1(9, 7, Ramp(63, 3));
    // Made once, outside the keys below, so both sides of each expansion check start from the same
    // 5x4 image.
    auto down = ReduceBox(*image);
    {
        ScopedKey key("CLScalingMethod", 4);
        EXPECT_EQ(Values(*Downscale(clarity, *image)), Values(*ReduceBoxEdges(*image)));
        // No expansion of its own: the linear one.
        EXPECT_EQ(Values(*UpscaleToSize(clarity, *down, 9, 7)), Values(*ExpandLinear(*down, 9, 7)));
    }
    {
        ScopedKey key("CLScalingMethod", 7);
        // An unknown method falls back to the Gaussian pair in both directions and leaves a log
        // line.
        EXPECT_EQ(Values(*Downscale(clarity, *image)), Values(*ReduceGauss(clarity, *image)));
        EXPECT_EQ(Values(*UpscaleToSize(clarity, *down, 9, 7)), Values(*ExpandGauss(clarity, *down, 9, 7)));
        EXPECT_TRUE(lgtest::LogContains("CLScalingMethod 7 unknown"));
    }
    for (int method = 0; method <= 3; ++method) {
        ScopedKey key("CLScalingMethod", method);
        // A side of n can grow only to 2n - 1 or 2n, so 5x4 allows widths 9 and 10 and heights 7
        // and 8. Here the width is too large; in the next check only the height is.
        EXPECT_EQ(UpscaleToSize(clarity, *down, 11, 7), nullptr) << method;
        EXPECT_EQ(UpscaleToSize(clarity, *down, 10, 9), nullptr) << method;
    }
    EXPECT_TRUE(lgtest::LogContains("cannot enlarge 5x4 to 11x7"));
    CGenImage gray16(4, 4, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(Downscale(clarity, gray16), nullptr);
    // 8x8 is the exact double of 4x4, so the refusal comes from the sample format and not from the
    // size.
    EXPECT_EQ(UpscaleToSize(clarity, gray16, 8, 8), nullptr);
}

}  // namespace

// The float image operations of clarity: grey images by three methods (L* checked against
// LittleCMS), colour ratios and their reapplication, and the discrete levels.
#include "processing/tone/clarity/ClarityImageOps.h"

#include "ClaritySupport.h"
#include "processing/color/ColorCalculator.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>

namespace {

// Values run row by row with three floats per pixel, and all w * h * 3 must be present, because
// there is no single-value fill here as in Float1. Copying through GetRow for each row keeps this
// independent of how far apart the rows lie in memory.
std::unique_ptr<CGenImage> Rgb(int32_t w, int32_t h, const std::vector<float>& values)
{
    auto image = std::make_unique<CGenImage>(w, h, 3, 5, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(values.data() + size_t(y) * size_t(w) * 3, size_t(w) * 3,
                    reinterpret_cast<float*>(image->GetRow(y)));
    return image;
}

// Points at the first channel of a pixel. The step is the image's own channel count, so the same
// helper reads three-channel colours and the one-channel greys.
const float* Px(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const float*>(image.GetRow(y)) + size_t(x) * size_t(image.fChannels);
}

TEST(ClarityImageOps, GrayscaleByEachMethod)
{
    struct sPixel {
        float r, g, b;
    };
    // Black and white pin the ends of the scale, one pixel is neutral, and the others have unequal
    // channels, so swapped weights would show. Six pixels fill the 3 x 2 image exactly.
    const sPixel pixels[] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.125f}, {0.9f, 0.1f, 0.4f}, {0.18f, 0.18f, 0.18f},
                             {0.02f, 0.6f, 0.95f}};
    std::vector<float> values;
    for (const sPixel& p : pixels)
        values.insert(values.end(), {p.r, p.g, p.b});
    const auto rgb = Rgb(3, 2, values);
    const auto weighted = ToGrayscale(*rgb, 0), mean = ToGrayscale(*rgb, 1), lightness = ToGrayscale(*rgb, 2);
    ASSERT_NE(weighted, nullptr);
    ASSERT_NE(mean, nullptr);
    ASSERT_NE(lightness, nullptr);
    const CMatrix3x3 w = CColorCalculator::GetRGBToXYZMatrix(2);
    for (int i = 0; i < 6; ++i) {
        const sPixel& p = pixels[i];
        // Row-major position: pixel 4 sits at x = 1, y = 1.
        const int32_t x = i % 3, y = i / 3;
        // For pixel 2 the weighted sum is 0.14947 + 0.14676 + 0.01425 = 0.31048, while its mean is
        // 0.875 / 3 = 0.29167, so the two methods cannot be mistaken for each other.
        EXPECT_FLOAT_EQ(*Px(*weighted, x, y), 0.29894f * p.r + 0.58704f * p.g + 0.11402f * p.b) << i;
        EXPECT_FLOAT_EQ(*Px(*mean, x, y), (p.r + p.g + p.b) / 3) << i;
        // L* of the pixel's XYZ in the wide RGB space (gamma 2.2), by LittleCMS against D50.
        const CVector3 xyz = w * CVector3(std::pow(double(p.r), 2.2), std::pow(double(p.g), 2.2),
                                          std::pow(double(p.b), 2.2));
        const cmsCIEXYZ in{xyz.x, xyz.y, xyz.z};
        cmsCIELab lab;
        cmsXYZ2Lab(cmsD50_XYZ(), &lab, &in);
        // L* runs from 0 to 100, so the tolerance is a hundred-thousandth of the scale. It leaves
        // room for float results against a reference worked out in double.
        EXPECT_NEAR(*Px(*lightness, x, y), lab.L, 1e-3) << i;
    }
    // Pixel 1 is white and must reach the top of the L* scale, a check that does not lean on the
    // LittleCMS result.
    EXPECT_NEAR(*Px(*lightness, 1, 0), 100.0, 1e-3);

    // The nearest values on either side of the valid methods 0 to 2.
    for (int method : {-1, 3}) {
        EXPECT_EQ(ToGrayscale(*rgb, method), nullptr) << method;
    }
    // Method 0 is valid here, so the refusal can only come from the single channel.
    EXPECT_EQ(ToGrayscale(*lgtest::Float1(2, 2, {0.5f}), 0), nullptr);
    EXPECT_TRUE(lgtest::LogContains("ToGrayscale() needs a 3-channel float image and method 0, 1 or 2"));
}

TEST(ClarityImageOps, RatiosAndTheirReapplication)
{
    // The mean greys of the four pixels are 0, 11666.67, 30000 and 200: black, a strong colour, a
    // neutral and a dark colour.
    const auto rgb = Rgb(2, 2, {0, 0, 0, 20000, 10000, 5000, 30000, 30000, 30000, 100, 200, 300});
    const auto gray = ToGrayscale(*rgb, 1);
    const auto ratio = ColorRatio(*rgb, *gray);
    ASSERT_NE(ratio, nullptr);
    // Black has no ratios, and stays black whatever grey it is given.
    EXPECT_EQ(Px(*ratio, 0, 0)[0], 0.0f);
    EXPECT_EQ(Px(*ratio, 0, 0)[2], 0.0f);
    // 20000 / 11666.67 is about 1.714; a ratio exceeds 1 where a channel is brighter than the
    // grey.
    EXPECT_FLOAT_EQ(Px(*ratio, 1, 0)[0], 20000.0f / (35000.0f / 3));

    // Reapplied to the same grey, the ratios give the colours back.
    const auto again = std::make_unique<CGenImage>(*ratio, CGenImage::kCopy);
    // ApplyColorRatio overwrites its first argument with the colours, so it works on a copy and
    // the ratios stay intact.
    ASSERT_TRUE(ApplyColorRatio(*again, *gray));
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(Px(*again, x, y)[c], Px(*rgb, x, y)[c], 0.02) << x << y << c;

    // A ratio of 2 on a grey of 40000 clamps at 65535; black stays black.
    const auto twice = Rgb(2, 1, {2, 2, 0.5f, 0, 0, 0});
    // The single value fills both grey pixels. In the first, 2 * 40000 = 80000 is cut to 65535
    // while 0.5 * 40000 = 20000 stays, so the clamp acts on each channel separately.
    ASSERT_TRUE(ApplyColorRatio(*twice, *lgtest::Float1(2, 1, {40000})));
    EXPECT_EQ(Px(*twice, 0, 0)[0], 65535.0f);
    EXPECT_EQ(Px(*twice, 0, 0)[2], 20000.0f);
    EXPECT_EQ(Px(*twice, 1, 0)[1], 0.0f);

    // Images that do not match change nothing.
    const auto small = lgtest::Float1(1, 1, {1});
    EXPECT_EQ(ColorRatio(*rgb, *small), nullptr);
    EXPECT_FALSE(ApplyColorRatio(*twice, *small));
    // Still the clamped value from the successful call above, so the refused call wrote nothing
    // here.
    EXPECT_EQ(Px(*twice, 0, 0)[0], 65535.0f);
    EXPECT_TRUE(lgtest::LogContains("ApplyColorRatio() needs a 3-channel and a 1-channel float image of one size"));
}

TEST(ClarityImageOps, DiscreteLevels)
{
    const std::vector<float> twenty = DiscreteLevels(20);
    ASSERT_EQ(twenty.size(), 20u);
    // Twenty levels have 19 gaps between them, hence the division by 19: level 1 is about 0.0526.
    // The two ends are then compared exactly, without the rounding allowance.
    for (int j = 0; j < 20; ++j)
        EXPECT_FLOAT_EQ(twenty[size_t(j)], float(j) / 19.0f) << j;
    EXPECT_EQ(twenty.front(), 0.0f);
    EXPECT_EQ(twenty.back(), 1.0f);
    EXPECT_EQ(DiscreteLevels(2), (std::vector<float>{0, 1}));
    // A single level leaves no gap to divide by; the lower end alone is expected.
    EXPECT_EQ(DiscreteLevels(1), (std::vector<float>{0}));
    EXPECT_TRUE(DiscreteLevels(0).empty());
    EXPECT_TRUE(DiscreteLevels(-4).empty());
}

}  // namespace

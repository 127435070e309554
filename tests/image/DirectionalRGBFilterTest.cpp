#include "core/image/DirectionalRGBFilter.h"

#include "image/ImageTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

struct sImage {
    sImage(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h * 3), scratch(pixels.size()) {}
    DirectionalRGBFilterJob Job(int32_t borderX, int32_t borderY)
    {
        DirectionalRGBFilterJob job;
        job.fBorderX = borderX;
        job.fBorderY = borderY;
        job.fWidth = width;
        job.fHeight = height;
        job.fImage = pixels.data();
        job.fScratch = scratch.data();
        job.fBytes = pixels.size() * sizeof(uint16_t);
        return job;
    }
    uint16_t* At(int32_t x, int32_t y) { return pixels.data() + (size_t(y) * width + x) * 3; }
    int32_t width, height;
    std::vector<uint16_t> pixels, scratch;
};

TEST(DirectionalRGBFilter, FlatWindowIsUnchanged)
{
    sImage image(9, 9);
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = 5000;
        image.pixels[i + 1] = 7000;
        image.pixels[i + 2] = 3000;
    }
    const std::vector<uint16_t> before = image.pixels;
    DirectionalRGBFilter(image.Job(4, 4));
    EXPECT_EQ(image.pixels, before);
    EXPECT_EQ(image.scratch, before);
}

TEST(DirectionalRGBFilter, VerticalEdgeIsReestimatedAlongTheColumn)
{
    // Grey, columns 0..3 at a, columns 4.. at b. For pixel (4, 4) the column varies not at
    // all and every other direction by at least 0.75 |a - b|, the largest 1.125 |a - b|.
    // The column's luminance kernel gives 11 b - 5 a - 5 b, limited to 65535.
    struct sCase {
        double a, b;
    } cases[] = {{1000, 20000}, {30000, 32000}, {20000, 1000}};
    for (const sCase& c : cases) {
        sImage image(9, 9);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 9; ++x)
                for (int32_t s = 0; s < 3; ++s)
                    image.At(x, y)[s] = uint16_t(x < 4 ? c.a : c.b);
        DirectionalRGBFilter(image.Job(4, 4));
        const double k = std::min(0.3, 1.125 * std::fabs(c.a - c.b) * 0.2 / (c.b + 10));
        const double estimate = std::clamp(6 * c.b - 5 * c.a, 0.0, 65535.0);
        const double expect = (1 - k) * c.b + k * estimate;
        for (int32_t s = 0; s < 3; ++s)
            EXPECT_NEAR(image.At(4, 4)[s], expect, 1.0) << c.a << " " << c.b;
        // Rows outside the interior stay as they were.
        EXPECT_EQ(image.At(4, 1)[0], uint16_t(c.b));
    }
}

TEST(DirectionalRGBFilter, BordersAndBadJobs)
{
    // No taller than the border: only the copy happens.
    sImage low(9, 4);
    low.pixels = lgtest::RandomSamples(low.pixels.size(), 3);
    const std::vector<uint16_t> before = low.pixels;
    DirectionalRGBFilter(low.Job(4, 4));
    EXPECT_EQ(low.pixels, before);
    EXPECT_EQ(low.scratch, before);

    // A border below 4 never lets the window leave the image (ASan checks the reads).
    sImage small(5, 5);
    small.pixels = lgtest::RandomSamples(small.pixels.size(), 4);
    const std::vector<uint16_t> edge = small.pixels;
    DirectionalRGBFilter(small.Job(0, 0));
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 5; ++x)
            if (x != 2 || y != 2) {
                for (int32_t s = 0; s < 3; ++s)
                    EXPECT_EQ(small.At(x, y)[s], edge[(size_t(y) * 5 + x) * 3 + s]);
            }

    sImage image(9, 9);
    DirectionalRGBFilterJob job = image.Job(4, 4);
    job.fBytes -= 2;
    image.scratch.assign(image.scratch.size(), 1);
    DirectionalRGBFilter(job);
    EXPECT_EQ(image.scratch[0], 1);
    EXPECT_TRUE(lgtest::LogContains("Error! DirectionalRGBFilter() 9 x 9 image"));
    job = image.Job(4, 4);
    job.fScratch = nullptr;
    DirectionalRGBFilter(job);
}

}  // namespace

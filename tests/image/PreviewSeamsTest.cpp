// The camera preview's seam and colour-outlier corrections on small synthetic previews.

#include "core/image/PreviewSeams.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct sPreview {
    sPreview(int32_t w, int32_t h, uint16_t value) : width(w), height(h), pixels(size_t(w) * size_t(h) * 3, value) {}
    uint16_t* At(int32_t x, int32_t y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
    int32_t width, height;
    std::vector<uint16_t> pixels;
};

// Top half `top`, bottom half `bottom`, every channel.
sPreview HorizontalStep(int32_t w, int32_t h, uint16_t top, uint16_t bottom)
{
    sPreview p(w, h, top);
    for (int32_t y = h / 2; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch)
                p.At(x, y)[ch] = bottom;
    return p;
}

TEST(PreviewSeams, WindowsStayInTheirQuadrant)
{
    sPreview p(64, 32, 100);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 32; x < 64; ++x)
            p.At(x, y)[1] = 300;
    sSeamWindowStats stats[3];
    MeasureSeamWindow(stats, p.pixels.data(), 64, 32, 32, 8, 16);
    EXPECT_EQ(stats[1].mean, 300);
    EXPECT_EQ(stats[1].deviation, 0);
    MeasureSeamWindow(stats, p.pixels.data(), 64, 32, 31, 8, 16);
    EXPECT_EQ(stats[1].mean, 100);
    // Too few pixels for a deviation: a corner window of 4 x 4 of the needed 81 / 4.
    p.At(0, 0)[0] = 200;
    MeasureSeamWindow(stats, p.pixels.data(), 64, 32, 0, 0, 9);
    EXPECT_EQ(stats[0].deviation, 0);
    EXPECT_EQ(stats[0].mean, (200.0 + 15 * 100) / 16);
}

TEST(PreviewSeams, BrightSeamsStay)
{
    sPreview p = HorizontalStep(120, 64, 2000, 2100);
    const std::vector<uint16_t> before = p.pixels;
    CorrectPreviewSplitSeams(p.pixels.data(), 120, 64);
    EXPECT_EQ(p.pixels, before) << "every window pair above the level maximum";
}

TEST(PreviewSeams, StepIsSplitAcrossTheSeam)
{
    // A flat dark preview with a step t = 100 across the middle row: full weights. The
    // first entry of a seam half holds 25.5/50 of the step, so column 0 (no vertical share)
    // moves by half of it, 25.5 rounded away from zero.
    sPreview p = HorizontalStep(120, 64, 100, 200);
    CorrectPreviewSplitSeams(p.pixels.data(), 120, 64);
    EXPECT_EQ(p.At(0, 0)[0], 100) << "the corner pixel never changes";
    for (int32_t y = 1; y < 32; ++y)
        EXPECT_EQ(p.At(0, y)[1], 126) << "row " << y;
    for (int32_t y = 33; y < 64; ++y)
        EXPECT_EQ(p.At(0, y)[2], 200 - 26) << "row " << y;
    // Inside the image the step shrinks towards both sides of the seam.
    EXPECT_GT(p.At(30, 31)[0], 100);
    EXPECT_LT(p.At(30, 32)[0], 200);
}

TEST(PreviewSeams, ColourOutliers)
{
    sPreview p(8, 6, 400);
    p.At(3, 2)[1] = 4000;
    p.At(0, 3)[0] = 9000;  // on the border: stays
    p.At(7, 1)[2] = 9000;
    p.At(5, 5)[1] = 9000;
    CorrectPreviewColourOutliers(p.pixels.data(), 8, 6);
    EXPECT_EQ(p.At(3, 2)[1], 400) << "407 x 400/407";
    EXPECT_EQ(p.At(3, 2)[0], 400);
    EXPECT_EQ(p.At(3, 2)[2], 400);
    EXPECT_EQ(p.At(0, 3)[0], 9000);
    EXPECT_EQ(p.At(7, 1)[2], 9000);
    EXPECT_EQ(p.At(5, 5)[1], 9000);
    // The tests read the image as it was: the neighbour of a corrected pixel still saw 9000.
    sPreview q(5, 5, 400);
    q.At(2, 2)[0] = 2000;
    q.At(1, 2)[0] = 800;  // raised by the outlier next to it, but not an outlier itself
    CorrectPreviewColourOutliers(q.pixels.data(), 5, 5);
    EXPECT_EQ(q.At(1, 2)[0], 800);
    EXPECT_LT(q.At(2, 2)[0], 2000);

    sPreview narrow(2, 5, 400);
    narrow.At(1, 2)[1] = 9000;
    CorrectPreviewColourOutliers(narrow.pixels.data(), 2, 5);
    EXPECT_EQ(narrow.At(1, 2)[1], 9000);
}

}  // namespace

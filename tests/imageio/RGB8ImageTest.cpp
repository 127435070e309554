// The operations on 8-bit RGB images: where each Exif orientation puts the stored corners,
// the averages of shrinking, and crops that reach past the image.

#include "platform/imageio/RGB8Image.h"

#include <gtest/gtest.h>

namespace {

// A 3 x 2 image whose pixels are numbered 1..6 row by row in their red component.
sRGB8Image Numbered()
{
    sRGB8Image image = MakeRGB8Image(3, 2);
    for (uint8_t i = 0; i < 6; ++i)
        image.pixels[3 * i] = uint8_t(i + 1);
    return image;
}

TEST(RGB8Image, OrientationsPutTheStoredCornersWhereExifShowsThem)
{
    // The shown image's rows, in stored pixel numbers.
    struct sCase {
        int32_t orientation;
        uint32_t width;
        std::vector<uint8_t> shown;
    } cases[] = {
        {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
        {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
        {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.orientation);
        const sRGB8Image shown = ApplyOrientation(Numbered(), c.orientation);
        ASSERT_EQ(shown.width, c.width);
        ASSERT_EQ(shown.height, 6 / c.width);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(shown.pixels[3 * i], c.shown[i]) << i;
    }
}

TEST(RGB8Image, ShrinkingAveragesAndCropsFillWithBlack)
{
    sRGB8Image image = MakeRGB8Image(4, 2);
    const uint8_t reds[8] = {10, 20, 30, 41, 50, 60, 70, 80};
    for (int i = 0; i < 8; ++i)
        image.pixels[3 * i] = reds[i];
    const sRGB8Image half = FitWithin(image, 2);
    ASSERT_EQ(half.width, 2u);
    ASSERT_EQ(half.height, 1u);
    EXPECT_EQ(half.pixels[0], 35);  // (10 + 20 + 50 + 60) / 4
    EXPECT_EQ(half.pixels[3], 55);  // (30 + 41 + 70 + 80) / 4, rounded
    EXPECT_EQ(FitWithin(image, 4).pixels, image.pixels);

    const sRGB8Image crop = CropImage(image, -1, 1, 3, 2);
    ASSERT_EQ(crop.width, 3u);
    const uint8_t expected[6] = {0, 50, 60, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(crop.pixels[3 * i], expected[i]) << i;
    EXPECT_TRUE(MakeRGB8Image(20000, 20000).IsEmpty());
}

}  // namespace

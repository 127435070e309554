/*
 * Checks two holders of 16-bit samples, mostly with images whose sample values encode their own
 * position, so a wrong offset, stride or row shows up as a wrong number. For CBufferedImage the
 * main concerns are the row stride, which may exceed the packed width, and who owns the block: a
 * rectangle inside the image shares the samples and may take the block over, while one reaching
 * outside gets a packed copy with repeated edges. CImageBuffer is instead filled and read line by
 * line through separate write and read positions that stop at the last row.
 */
#include "core/image/BufferedImage.h"
#include "core/image/ImageBuffer.h"

#include "image/ImageTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// A w x h image with spp samples per pixel, sample s of (x, y) = 1000 * s + 10 * y + x.
std::unique_ptr<CBufferedImage> Numbered(uint32_t w, uint32_t h, uint32_t spp, uint32_t stride = 0)
{
    // A stride of 0 gives packed rows. Padding samples of a wider stride are not set here, so
    // tests must not compare them.
    auto image = CBufferedImage::New(w, h, spp, stride);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t s = 0; s < spp; ++s)
                image->GetPixelPtr(int32_t(x), int32_t(y))[s] = uint16_t(1000 * s + 10 * y + x);
    return image;
}

// Has to keep the same formula as Numbered(). The coordinates are those of the source image, so
// tests on a cropped copy add the crop's offset first.
uint16_t Expected(int64_t x, int64_t y, uint32_t s)
{
    return uint16_t(1000 * s + 10 * y + x);
}

TEST(BufferedImage, StrideIsNeverBelowPackedRows)
{
    struct sCase {
        uint32_t w, spp, stride, expect;
    } cases[] = {{4, 3, 0, 12}, {4, 3, 5, 12}, {4, 3, 20, 20}, {1, 1, 1, 1}};
    // Strides of 0 and 5 are both raised to 4 * 3 = 12, while 20 is kept.
    for (const sCase& c : cases)
        EXPECT_EQ(CBufferedImage(c.w, 2, c.spp, c.stride).fSamplesPerRow, c.expect);
}

TEST(BufferedImage, SizesThatCannotBeHeldGiveNoImage)
{
    // A stride above 32 bits, and stride x height past any block.
    EXPECT_EQ(CBufferedImage::New(0x80000000u, 1, 3), nullptr);
    // The sample count still fits in 64 bits here, but at two bytes each the byte count does not.
    EXPECT_EQ(CBufferedImage::New(0xFFFFFFFFu, 0xFFFFFFFFu, 1), nullptr);
    EXPECT_TRUE(lgtest::LogContains("samples cannot be held"));
    // 2^32 samples and more are fine in size_t (not allocated here: wrapped).
    uint16_t dummy[3] = {};
    // The image only wraps dummy, which is far smaller than the stated size, so pointers may be
    // computed but no sample read. Row 5 starts at 5 * 2^30, which 32-bit arithmetic would wrap to
    // 2^30.
    auto wide = CBufferedImage::New(0x40000000u, 8, 1, 0, dummy);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->GetPixelPtr(0, 5) - wide->fData, ptrdiff_t(5) * 0x40000000);
    // Zero width is not an error: there is an image, but no pixel to point to.
    auto empty = CBufferedImage::New(0, 3, 3);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetPixelPtr(0, 0), nullptr);
}

TEST(BufferedImage, GetPixelPtr)
{
    auto image = Numbered(4, 3, 3, 20);
    EXPECT_EQ(image->GetPixelPtr(4, 0), nullptr);
    EXPECT_EQ(image->GetPixelPtr(0, 3), nullptr);
    EXPECT_EQ(image->GetPixelPtr(-1, 0), nullptr);
    EXPECT_EQ(image->GetPixelPtr(0, -1), nullptr);
    // Row 2 at a stride of 20 samples, then 3 pixels of 3 samples: 40 + 9 = 49.
    EXPECT_EQ(image->GetPixelPtr(3, 2), image->fData + 2 * 20 + 9);
}

TEST(BufferedImage, CopyRectInsideWrapsAndAdoptOutlivesTheSource)
{
    auto source = Numbered(5, 4, 3);
    uint16_t* data = source->fData;
    // With false the result is a view that owns nothing, so it is valid only while the source
    // keeps its block.
    auto whole = source->CopyRect(CXRect(0, 0, 5, 4), false);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->fData, data);
    EXPECT_EQ(whole->fOwnedBlock, nullptr);
    whole.reset();

    // With true and a rectangle inside the image, the block moves to the result without copying.
    // Its data starts one row and one pixel in, 15 + 3 samples, and the stride stays 15 although 3
    // pixels need only 9.
    auto trimmed = source->CopyRect(CXRect(1, 1, 4, 3), true);
    ASSERT_NE(trimmed, nullptr);
    EXPECT_EQ(trimmed->fData, data + 1 * 15 + 3);
    EXPECT_EQ(trimmed->fSamplesPerRow, 15u);
    EXPECT_EQ(source->fOwnedBlock, nullptr);
    source.reset();  // ASan would report any read below as use after free
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            for (uint32_t s = 0; s < 3; ++s)
                EXPECT_EQ(trimmed->GetPixelPtr(x, y)[s], Expected(x + 1, y + 1, s));
}

TEST(BufferedImage, CopyRectOutsideRepeatsTheEdges)
{
    struct sCase {
        CXRect rect;
    } cases[] = {{CXRect(-2, -2, 5, 5)}, {CXRect(1, 1, 4, 4)}, {CXRect(-1, 2, 1, 9)}, {CXRect(2, -3, 7, 1)}};
    // The stride of 11 leaves two padding samples per row, which must not get into the packed
    // copies.
    auto source = Numbered(3, 3, 3, 11);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.rect.ToShortString());
        auto copy = source->CopyRect(c.rect, true);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->fOwnedBlock, nullptr);
        EXPECT_NE(source->fOwnedBlock, nullptr);  // a copy never takes the block
        EXPECT_EQ(copy->fWidth, uint32_t(c.rect.GetWidth()));
        EXPECT_EQ(copy->fSamplesPerRow, copy->fWidth * 3);
        for (int32_t y = 0; y < c.rect.GetHeight(); ++y)
            for (int32_t x = 0; x < c.rect.GetWidth(); ++x) {
                // Coordinates outside 0 to 2 take the nearest edge pixel. For the rectangle (-1,
                // 2, 1, 9), copy pixel (0, 6) stands for (-1, 8) and gets source pixel (0, 2).
                const int64_t sx = std::clamp<int64_t>(c.rect.left + x, 0, 2);
                const int64_t sy = std::clamp<int64_t>(c.rect.top + y, 0, 2);
                for (uint32_t s = 0; s < 3; ++s)
                    ASSERT_EQ(copy->GetPixelPtr(x, y)[s], Expected(sx, sy, s)) << x << "," << y;
            }
    }
}

TEST(BufferedImage, CopyRectOfNothingIsRefused)
{
    auto source = Numbered(3, 3, 1);
    // An empty and an inverted rectangle, then one touching each side of the image from outside.
    // Right and bottom are exclusive, so touching shares no pixel and there is no edge to repeat.
    const CXRect refused[] = {CXRect(1, 1, 1, 2), CXRect(2, 2, 1, 1), CXRect(3, 0, 5, 2),
                              CXRect(-4, 0, 0, 2), CXRect(0, -5, 2, 0), CXRect(0, 3, 2, 4)};
    for (const CXRect& r : refused)
        EXPECT_EQ(source->CopyRect(r, false), nullptr) << r.ToShortString();
    EXPECT_TRUE(lgtest::LogContains("CBufferedImage::CopyRect() rect L3T0R5B2 misses the 3 x 3 image"));
}

TEST(BufferedImage, CloneIsPackedAndOwnsItsRows)
{
    auto source = Numbered(4, 3, 3, 17);
    auto clone = source->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->fSamplesPerRow, 12u);
    EXPECT_NE(clone->fData, source->fData);
    // Dropping the source first makes the read below depend on the clone's own block.
    source.reset();
    EXPECT_EQ(clone->GetPixelPtr(3, 2)[2], Expected(3, 2, 2));
}

TEST(BufferedImage, DumpRawWritesPackedRowsIntoTheDumpFolder)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    auto image = Numbered(4, 2, 3, 20);
    ASSERT_TRUE(image->DumpRaw("stage.raw"));
    std::ifstream in(folder / "stage.raw", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // 4 x 2 pixels of 3 two-byte samples are 48 bytes; the 8 padding samples per row are left out,
    // so row 1 starts at sample 12.
    ASSERT_EQ(bytes.size(), 48u);
    const uint16_t* v = reinterpret_cast<const uint16_t*>(bytes.data());
    EXPECT_EQ(v[12], Expected(0, 1, 0));
    EXPECT_EQ(v[23], Expected(3, 1, 2));
    EXPECT_FALSE(image->DumpRaw(folder.string() + "/missing/stage.raw"));
}

TEST(ImageBuffer, SizesLinesAndPixels)
{
    // The capacity is 100 pixels, and a size must stay below it: 10 x 10 is refused, 9 x 11 = 99
    // is accepted.
    CImageBuffer buffer(100);
    EXPECT_FALSE(buffer.SetSize(10, 10));
    EXPECT_FALSE(buffer.SetSize(-1, 2));
    ASSERT_TRUE(buffer.SetSize(9, 11));
    std::fill(buffer.GetBuffer(), buffer.GetBuffer() + 300, 0);
    std::vector<uint16_t> line(9 * 3);
    for (int32_t y = 0; y < 11; ++y) {
        for (int32_t x = 0; x < 9; ++x)
            for (int32_t s = 0; s < 3; ++s)
                line[size_t(x) * 3 + s] = uint16_t(1000 * s + 10 * y + x);
        EXPECT_EQ(buffer.PutLine(line.data()), 0);
    }
    std::vector<uint16_t> extra(9 * 3, 0xBEEF);
    buffer.PutLine(extra.data());  // a twelfth line does nothing
    EXPECT_EQ(buffer.GetPixel(8, 10), CRGBPixel(108, 1108, 2108));
    // The twelfth line would start at sample 297, where only the spare hundredth pixel is left, so
    // a write past the last row shows here.
    for (int32_t i = 99 * 3; i < 100 * 3; ++i)
        EXPECT_EQ(buffer.GetBuffer()[i], 0) << i;
    // Positions outside the image give a default pixel rather than an error.
    EXPECT_EQ(buffer.GetPixel(9, 0), CRGBPixel());
    EXPECT_EQ(buffer.GetPixel(-1, 0), CRGBPixel());
    EXPECT_EQ(buffer.GetPixelRelative(1.0, 1.0), CRGBPixel(108, 1108, 2108));
    EXPECT_EQ(buffer.GetPixelRelative(-0.5, 0), CRGBPixel());
    std::vector<uint16_t> read(9 * 3);
    // Reading starts at row 0 although eleven lines were just written. The eleventh read returns
    // row 10, whose first sample is 100.
    for (int32_t y = 0; y < 11; ++y)
        buffer.GetLine(read.data());
    EXPECT_EQ(read[0], 10 * 10);
    std::fill(read.begin(), read.end(), 7);
    // Past the last row GetLine() leaves the caller's line untouched, so the 7 stays until the
    // position is reset.
    buffer.GetLine(read.data());
    EXPECT_EQ(read[0], 7);
    buffer.ResetReadPosition();
    buffer.GetLine(read.data());
    EXPECT_EQ(read[0], 0);
    buffer.Clear();
    EXPECT_EQ(buffer.GetPixel(8, 10), CRGBPixel());

    CImageBuffer small(100);
    ASSERT_TRUE(small.SetSize(4, 3));
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x)
            for (int32_t s = 0; s < 3; ++s)
                line[size_t(x) * 3 + s] = uint16_t(10 * y + x);
        small.PutLine(line.data());
    }
    // The middle of the 4 x 3 image is pixel (2, 1), with the value 10 * 1 + 2 = 12.
    EXPECT_EQ(small.GetPixelRelative(0.5, 0.5), CRGBPixel(12, 12, 12));
    CImageBuffer none;
    EXPECT_FALSE(none.SetSize(1, 1));
    EXPECT_EQ(none.GetBuffer(), nullptr);
}

}  // namespace

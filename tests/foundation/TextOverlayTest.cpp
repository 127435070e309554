/*
 * Checks drawing into caller-owned pixel buffers of several layouts, and writing those buffers to
 * TIFF files and reading them back. The drawing tests inspect the buffer directly, by index or
 * through the bounding box of the pixels that were set. The file tests compare with libtiff's
 * command line tools as well as with the project's own reader, so an error shared by writer and
 * reader would still show. Those tools must be installed for the tests to pass.
 */
#include "core/foundation/TextOverlay.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The bounding box of the pixels set to a value, in a grey image.
struct sBox {
    // Starts inside out, so the first pixel found replaces all four sides. A blank image keeps
    // right and bottom at -1.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

// Expects one byte per pixel and rows without padding.
sBox Box(const std::vector<uint8_t>& grey, int width, int height)
{
    sBox box;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (grey[static_cast<size_t>(y * width + x)] != 0) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// The fourth constructor argument selects the layout: 0 is a 16-bit mosaic, 2 is 8-bit grey, 3 is
// 8-bit RGB and 5 is float RGB. In the mosaic the pixel's position picks the colour: the second
// value serves both mixed positions and the third the odd/odd one.
TEST(TextOverlay, PixelsByLayout)
{
    std::vector<uint16_t> bayer(16, 0);
    CTextOverlay mosaic(bayer.data(), 4, 4, 0, 0);
    mosaic.SetColor16(10, 20, 30, 40);
    const struct {
        int x, y;
        uint16_t expected;
    } cases[] = {{0, 0, 10}, {1, 0, 20}, {0, 1, 20}, {1, 1, 30}};
    for (const auto& c : cases) {
        mosaic.SetPixel(c.x, c.y);
        EXPECT_EQ(bayer[static_cast<size_t>(c.y * 4 + c.x)], c.expected) << c.x << "," << c.y;
    }
    // Without the bounds check these would wrap into neighbouring rows: (4, 0) is index 4, the
    // pixel (0, 1), and (-1, 2) is index 7, the pixel (3, 1).
    mosaic.SetPixel(4, 0);  // outside: ignored
    mosaic.SetPixel(-1, 2);

    std::vector<uint8_t> rgb(3 * 4, 0);
    CTextOverlay rgb8(rgb.data(), 2, 2, 3, 0);
    rgb8.SetColor(1.0f, 0.5f, -3.0f, 2.0f);  // clamped
    rgb8.SetPixel(1, 1);
    // Pixel (1, 1) starts at byte (1 * 2 + 1) * 3 = 9. The 0.5 becomes 127 because 127.5 is cut
    // off.
    EXPECT_EQ(rgb[9], 255);
    EXPECT_EQ(rgb[10], 127);
    EXPECT_EQ(rgb[11], 0);

    float mean[4] = {};
    // The region is clipped to the 4 x 4 image, and the return value is the number of means filled
    // in.
    EXPECT_EQ(mosaic.GetRegionMean(mean, -5, -5, 100, 100), 4);
    EXPECT_FLOAT_EQ(mean[3], 30.0f / 4);  // odd/odd positions: one set of four
    // Only the pixel (1, 1) counts here; a black neighbour in the region would pull the mean below
    // 255.
    EXPECT_EQ(rgb8.GetRegionMean(mean, 1, 1, 2, 2), 3);
    EXPECT_FLOAT_EQ(mean[0], 255.0f);
}

TEST(TextOverlay, FittedTextIsPlacedAsLaidDown)
{
    // 640 x 480 and "12": a = 160, glyph size 120, glyphs at x = 160 and 320, bottom line 400.
    std::vector<uint8_t> grey(640 * 480, 0);
    // A stride of 0 means rows without padding.
    CTextOverlay overlay(grey.data(), 640, 480, 2, 0);
    overlay.SetColor(1, 1, 1, 1);
    overlay.DrawTextFitted("12");
    sBox box = Box(grey, 640, 480);
    // "1" is the two right-hand segments of the first glyph; "2" ends on the right side of
    // the second; the top segment of "2" is at 400 - 240.
    EXPECT_GE(box.left, 160 + 120 - 12);
    // The tolerance of 12, a tenth of the glyph size, leaves room for the thickness of the
    // strokes. The left edge must therefore lie between 268 and 292.
    EXPECT_LE(box.left, 160 + 120 + 12);
    EXPECT_LE(box.right, 320 + 120 + 12);
    EXPECT_GE(box.top, 400 - 240 - 12);
    EXPECT_LE(box.bottom, 400 + 12);
    EXPECT_GT(box.bottom, 400 - 12);

    std::vector<uint8_t> blank(64 * 64, 0);
    CTextOverlay nothing(blank.data(), 64, 64, 2, 0);
    nothing.DrawText("#!?", 10, 10, 5, 40);  // characters without a glyph draw nothing
    EXPECT_EQ(Box(blank, 64, 64).right, -1);
}

// The stride is larger than the width, and the file keeps the padding columns: its width is 8, not
// 6. Its size is 512 bytes before the samples plus 2 * 8 * 5 = 80 bytes of samples.
TEST(TextOverlay, DumpIsReadByLibtiffAndByUs)
{
    lgtest::TempFolder tmp;
    const int width = 6, stride = 8, height = 5;
    std::vector<uint16_t> bayer(static_cast<size_t>(stride * height));
    // The values differ from each other and reach 39000, which still fits 16 bits, so misplaced
    // samples or swapped bytes show up in the comparison.
    for (size_t i = 0; i < bayer.size(); ++i)
        bayer[i] = static_cast<uint16_t>(i * 1000);
    CTextOverlay overlay(bayer.data(), width, height, 0, stride);
    std::string path = tmp / "dump.tif";
    ASSERT_TRUE(overlay.WriteTiff(path));
    EXPECT_EQ(fs::file_size(path), 512u + 2u * stride * height);

    // Standard error is merged into the output so that the search for warnings below sees them
    // too.
    auto info = lgtest::RunCommand("tiffinfo " + path + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 8 Image Length: 5"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Bits/Sample: 16"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;

    uint32_t w = 0, h = 0, bits = 0, channels = 0;
    std::vector<uint8_t> back = ReadTiffFile(path, w, h, bits, channels);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(bits, 16u);
    EXPECT_EQ(channels, 1u);
    // Has to stop the test on a mismatch, because memcmp reads back.size() bytes from both
    // buffers.
    ASSERT_EQ(back.size(), bayer.size() * 2);
    EXPECT_EQ(std::memcmp(back.data(), bayer.data(), back.size()), 0);

    // Float RGB converts to 16-bit RGB; libtiff's own copy in big-endian order reads back.
    std::vector<float> rgb = {0.0f, 0.5f, 1.0f, -1.0f, 0.25f, 2.0f};
    CTextOverlay floats(rgb.data(), 2, 1, 5, 0);
    ASSERT_TRUE(floats.WriteTiff(tmp / "rgb.tif"));
    // The -B option makes tiffcp write big-endian, so the header reader has to swap bytes. The
    // count of 12 is 2 pixels * 3 channels * 2 bytes.
    ASSERT_EQ(lgtest::RunCommand("tiffcp -B " + (tmp / "rgb.tif") + " " + (tmp / "rgb-mm.tif")).status, 0);
    FILE* mm = std::fopen((tmp / "rgb-mm.tif").c_str(), "rb");
    ASSERT_NE(mm, nullptr);
    uint32_t compression = 0, offset = 0, count = 0;
    EXPECT_TRUE(ReadTiffHeader(mm, w, h, bits, channels, compression, offset, count));
    std::fclose(mm);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(channels, 3u);
    EXPECT_EQ(count, 12u);
    back = ReadTiffFile(tmp / "rgb.tif", w, h, bits, channels);
    ASSERT_EQ(back.size(), 12u);
    const uint16_t* s = reinterpret_cast<const uint16_t*>(back.data());
    EXPECT_EQ(s[0], 0);
    // 0.5 * 65535 is 32767.5, which is rounded up here, unlike the 8-bit colour that SetColor cuts
    // off. Values outside 0 to 1 are clamped.
    EXPECT_EQ(s[1], 32768);
    EXPECT_EQ(s[2], 65535);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(s[5], 65535);
}

// The number that replaces "%d" goes up with each named dump, whatever the pattern: the third
// success is number 3 under a new name, and the refused .png uses up none.
TEST(TextOverlay, NamedDumpsAndBadFiles)
{
    lgtest::TempFolder tmp;
    std::vector<uint8_t> grey(16, 7);
    CTextOverlay overlay(grey.data(), 4, 4, 2, 0);
    EXPECT_TRUE(overlay.WriteTiffNamed(tmp / "frame%d.TIFF"));
    EXPECT_TRUE(overlay.WriteTiffNamed(tmp / "frame%d.TIFF"));
    EXPECT_TRUE(fs::exists(tmp / "frame1.TIFF"));
    EXPECT_TRUE(fs::exists(tmp / "frame2.TIFF"));
    EXPECT_FALSE(overlay.WriteTiffNamed(tmp / "frame.png"));
    // Only "%d" is replaced; other markers are plain text, never a format.
    EXPECT_TRUE(overlay.WriteTiffNamed(tmp / "%s%n%d.tif"));
    EXPECT_TRUE(fs::exists(tmp / "%s%n3.tif"));
    // A missing folder is not created; the write just fails.
    EXPECT_FALSE(overlay.WriteTiff(tmp / "missing-folder/x.tif"));

    uint32_t w = 0, h = 0, bits = 0, channels = 0;
    // Cut short: the header promises more samples than the file holds.
    std::string cut = tmp / "cut.tif";
    fs::copy_file(tmp / "frame1.TIFF", cut);
    // The whole file has 512 + 16 = 528 bytes, so 8 of the 16 samples are left. The reader returns
    // nothing rather than a partial image.
    fs::resize_file(cut, 520);
    EXPECT_TRUE(ReadTiffFile(cut, w, h, bits, channels).empty());
    // Not a TIFF file.
    std::ofstream(tmp / "text.tif") << std::string(3000, 'x');
    // At 3000 bytes the text is longer than a dump's 512-byte header, so it must be refused for
    // its content, not its length.
    EXPECT_TRUE(ReadTiffFile(tmp / "text.tif", w, h, bits, channels).empty());
    FILE* f = std::fopen((tmp / "text.tif").c_str(), "rb");
    uint32_t compression = 0, offset = 0, count = 0;
    EXPECT_FALSE(ReadTiffHeader(f, w, h, bits, channels, compression, offset, count));
    std::fclose(f);
}

TEST(TextOverlay, DirectoryEntriesStaySorted)
{
    std::vector<uint8_t> grey(4, 0);
    CTextOverlay overlay(grey.data(), 2, 2, 2, 0);
    // Tag 305 is added before 270 on purpose, so ascending order can't come from the order of the
    // calls. TIFF requires sorted entries. Four ASCII bytes still fit into the entry itself.
    EXPECT_TRUE(overlay.SetTiffTag(305, 2, 4, 'A'));
    const char text[] = "Lumigrade diagnostic dump";
    // The sizeof counts the terminating zero, which TIFF includes in ASCII counts: 25 characters
    // plus 1 give the 26 in the dump. tiffdump shortens long text, so the expected string ends at
    // "dum".
    EXPECT_TRUE(overlay.SetTiffTagArray(270, 2, sizeof text, text));
    lgtest::TempFolder tmp;
    ASSERT_TRUE(overlay.WriteTiff(tmp / "tags.tif"));
    auto dump = lgtest::RunCommand("tiffdump " + (tmp / "tags.tif") + " 2>&1");
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("ImageDescription (270) ASCII (2) 26<Lumigrade diagnostic dum"), std::string::npos)
        << dump.output;
    // Every directory entry in tag order.
    size_t p270 = dump.output.find("ImageDescription"), p273 = dump.output.find("StripOffsets"),
           p305 = dump.output.find("Software");
    EXPECT_LT(p270, p273);
    EXPECT_LT(p273, p305);
}

}  // namespace

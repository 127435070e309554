// The TIFF debug writers of RGB images, read back by libtiff and its tools.
#include "core/image/RGBImage.h"

#include "core/foundation/StreamFactory.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

namespace {

// Samples whose high and low bytes differ, so a wrong byte order shows.
std::vector<uint16_t> Ramp(int32_t width, int32_t height)
{
    // Three interleaved samples per pixel, row by row. The casts come before the product so that
    // it is formed in size_t rather than in 32 bits.
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3);
    // The values start 0x0102, 0x0403, 0x0704 and wrap modulo 65536. The step is odd, so no value
    // repeats within 65536 samples; the largest image here has 64 * 64 * 3 = 12288, and a shifted
    // row or swapped channel therefore shows up as a mismatch.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(0x0102 + i * 0x0301);
    return samples;
}

// What ReadStripTiff found in a file. The zeros remain for a tag the file lacks, and samples holds
// width * 3 values per row without padding.
struct sTiffImage {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, channels = 0, photometric = 0;
    bool tiled = false;
    std::vector<uint16_t> samples;
};

// The whole image through libtiff's scanline reader (strip files only).
bool ReadStripTiff(const std::string& path, sTiffImage& image)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr)
        return false;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
    // The defaulted getter fills in the standard's value when the tag is absent (1 bit, 1
    // channel), so such a file fails the check below instead of being read as RGB.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &image.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &image.channels);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &image.photometric);
    image.tiled = TIFFIsTiled(tiff) != 0;
    // The loop below writes 6 bytes per pixel straight into samples, so the layout has to be
    // confirmed before the first line is read.
    bool ok = !image.tiled && image.bits == 16 && image.channels == 3;
    image.samples.resize(size_t(image.width) * image.height * 3);
    // The first line that fails ends the loop through ok, and control still reaches TIFFClose, so
    // the handle is released on that path too.
    for (uint32_t y = 0; ok && y < image.height; ++y)
        ok = TIFFReadScanline(tiff, image.samples.data() + size_t(y) * image.width * 3, y, 0) == 1;
    TIFFClose(tiff);
    return ok;
}

class RGBImageTiff : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
};

// With swapBack on or off, the caller's buffer must equal its earlier copy after the call, and the
// file must decode to those same samples. The odd size of 7 x 5 gives rows of 42 bytes, so padding
// or a wrong stride would shift the later rows.
TEST_F(RGBImageTiff, StripFileHoldsTheSamplesAndLeavesTheBufferAlone)
{
    lgtest::TempFolder folder;
    const int32_t w = 7, h = 5;
    for (bool swapBack : {false, true}) {
        SCOPED_TRACE(swapBack);
        std::vector<uint16_t> buffer = Ramp(w, h);
        const std::vector<uint16_t> original = buffer;
        // Both rounds use the same name, so the second one also overwrites an existing file.
        std::string path = folder / "strip.tif";
        ASSERT_TRUE(CRGBImage::WriteTiff(w, h, buffer.data(), path.c_str(), swapBack));
        EXPECT_EQ(buffer, original);

        sTiffImage image;
        ASSERT_TRUE(ReadStripTiff(path, image));
        EXPECT_EQ(image.width, uint32_t(w));
        EXPECT_EQ(image.height, uint32_t(h));
        EXPECT_EQ(image.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(image.samples, original);
    }

    // A shorter file written over a longer one is all there is.
    std::vector<uint16_t> big = Ramp(64, 64), small = Ramp(2, 1);
    std::string path = folder / "again.tif";
    // This file carries 64 * 64 * 6 = 24576 bytes of pixels; the next one, under the same path,
    // carries only 12.
    ASSERT_TRUE(CRGBImage::WriteTiff(64, 64, big.data(), path.c_str(), false));
    ASSERT_TRUE(CRGBImage::WriteTiff(2, 1, small.data(), path.c_str(), false));
    // A writer that reopened the file without truncating it would leave more than 24576 bytes
    // here.
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
    // Joining stderr to the output puts the tool's complaints into the message of a failed check.
    lgtest::CommandResult info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 2 Image Length: 1"), std::string::npos) << info.output;
}

// Each row breaks a single argument and keeps the others usable, so a refusal can be traced to the
// named cause. Both writers have to return false for it.
TEST_F(RGBImageTiff, WritersRefuseWhatTheyCannotWrite)
{
    lgtest::TempFolder folder;
    std::vector<uint16_t> buffer = Ramp(4, 4);
    std::string missing = folder / "no-such-folder/x.tif";
    std::string good = folder / "x.tif";
    struct sCase {
        const char* what;
        // The tile value serves as both tile width and tile length, and only TiledTiffDump
        // receives it.
        int32_t width, height, tile;
        const uint16_t* buffer;
        const char* path;
    };
    const sCase cases[] = {
        {"missing folder", 4, 4, 16, buffer.data(), missing.c_str()},
        {"no path", 4, 4, 16, buffer.data(), nullptr},
        {"empty path", 4, 4, 16, buffer.data(), ""},
        {"no buffer", 4, 4, 16, nullptr, good.c_str()},
        {"no width", 0, 4, 16, buffer.data(), good.c_str()},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(CRGBImage::WriteTiff(c.width, c.height, c.buffer, c.path, true));
        EXPECT_FALSE(CRGBImage::TiledTiffDump(c.width, c.height, c.tile, c.tile, c.buffer, c.path));
    }
    // Tiles must be multiples of 16.
    EXPECT_FALSE(CRGBImage::TiledTiffDump(4, 4, 24, 16, buffer.data(), good.c_str()));
    // The rows without a buffer or a width name a path that could be created, so a writer that
    // opened its file before checking the arguments would leave one behind.
    EXPECT_FALSE(std::filesystem::exists(good));
}

// A 40 x 20 image in 16 x 16 tiles needs 3 columns and 2 rows of tiles, with the right and bottom
// ones only partly covered. The test checks the directory, then the placing of the tiles, then the
// pixels.
TEST_F(RGBImageTiff, TiledFileUntilesToTheSource)
{
    lgtest::TempFolder folder;
    const int32_t w = 40, h = 20;
    const std::vector<uint16_t> source = Ramp(w, h);
    std::string path = folder / "tiled.tif";
    ASSERT_TRUE(CRGBImage::TiledTiffDump(w, h, 16, 16, source.data(), path.c_str()));

    lgtest::CommandResult info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Tile Width: 16 Tile Length: 16"), std::string::npos) << info.output;
    // The strip tags of the first layout are gone.
    EXPECT_EQ(info.output.find("Rows/Strip"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;

    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    ASSERT_TRUE(TIFFIsTiled(tiff));
    EXPECT_EQ(TIFFNumberOfTiles(tiff), 6u);
    // libtiff hands out pointers to its own arrays here. They are valid until TIFFClose and must
    // not be freed by the test.
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_TILEOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_TILEBYTECOUNTS, &counts));
    for (uint32_t i = 0; i < 6; ++i) {
        // A full uncompressed tile: 16 * 16 pixels * 3 channels * 2 bytes = 1536. Edge tiles are
        // stored at full size as well.
        EXPECT_EQ(counts[i], 1536u) << i;
        // The tiles follow each other without gaps in index order, so tile 5 starts 7680 bytes
        // after tile 0.
        EXPECT_EQ(offsets[i], offsets[0] + 1536u * i) << i;
    }
    TIFFClose(tiff);

    std::string strips = folder / "strips.tif";
    // ReadStripTiff rejects tiled files, so tiffcp first rearranges the tiles into strips.
    lgtest::CommandResult copy = lgtest::RunCommand("tiffcp -s '" + path + "' '" + strips + "' 2>&1");
    ASSERT_EQ(copy.status, 0) << copy.output;
    sTiffImage image;
    ASSERT_TRUE(ReadStripTiff(strips, image));
    // The recorded size is rounded up to whole tiles: 40 becomes 48, and 20 becomes 32.
    ASSERT_EQ(image.width, 48u);
    ASSERT_EQ(image.height, 32u);
    // The source at the top left; the edge tiles are zero beyond it.
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // The range test also protects the index: source has rows of 40 pixels, while the
                // image read back has rows of 48.
                uint16_t expected = x < uint32_t(w) && y < uint32_t(h) ? source[(size_t(y) * w + x) * 3 + c] : 0;
                ASSERT_EQ(image.samples[(size_t(y) * image.width + x) * 3 + c], expected) << x << "," << y;
            }
}

}  // namespace

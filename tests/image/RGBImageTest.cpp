// RGB images with their factors, dumps and colour-difference report; crops and their
// positions.
#include "core/image/RGBImage.h"

#include "image/ImageTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Checks RGB images, crops and mosaic crops on small buffers whose results can be worked out by
// hand. Many of the images wrap the test's own array, so a change made through the image shows up
// there, and the array has to outlive the image. Single samples are read through At16, which
// combines the image's row pointer with its channel count. The tests that write dumps take a fresh
// dump folder first and then look at file sizes, or read the files back whole with ReadText.
uint16_t At16(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x * image.fChannels + c];
}

// Binary mode keeps dump bytes and line ends unchanged. A file that cannot be opened gives an
// empty string, so the caller's comparison fails instead of this helper.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RGBImage, ChannelFactors)
{
    // Two pixels chosen for saturation and truncation: 40000 x 2 is held at 65535, and 3 x 0.5 =
    // 1.5 becomes 1.
    uint16_t s[6] = {40000, 3, 1, 1, 3, 65535};
    CRGBImage image(2, 1, 1, CGenImage::kWrap, s);
    EXPECT_EQ(image.fChannels, 3);
    ASSERT_TRUE(image.SetChannelFactors(2.0, 0.5, 2.0));
    // A zero or negative factor rejects the whole call. The 1.2 passed with it must not stick, so
    // the factors read back below are still 2, 0.5 and 2.
    EXPECT_FALSE(image.SetChannelFactors(1.2, 0, 1.0));
    EXPECT_FALSE(image.SetChannelFactors(1.2, 1.0, -1.0));
    double r = 0, g = 0, b = 0;
    ASSERT_TRUE(image.GetChannelFactors(r, g, b));
    EXPECT_EQ(r, 2.0);
    EXPECT_EQ(g, 0.5);
    EXPECT_EQ(b, 2.0);
    ASSERT_TRUE(image.ApplyChannelFactors());
    // The image wraps s, so the scaled samples are read straight from the array.
    EXPECT_EQ((std::vector<uint16_t>(s, s + 6)), (std::vector<uint16_t>{65535, 1, 2, 2, 1, 65535}));

    // The factors are not carried over to an image shaped like another.
    CRGBImage shaped(image, CGenImage::kZeroed);
    shaped.GetChannelFactors(r, g, b);
    EXPECT_EQ(r, 1.0);
    EXPECT_EQ(shaped.fType, 1);
    EXPECT_EQ(shaped.fWidth, 2);

    // With no pixels there is nothing to scale, and the call reports false.
    CRGBImage empty(0, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(empty.ApplyChannelFactors());
    uint16_t padded[8] = {};
    // A pixel of three samples takes 6 bytes but the rows are 8 bytes apart. Factors are refused
    // on an image with such gaps between its rows.
    CRGBImage gapped(1, 2, 1, CGenImage::kWrap, padded, 8);
    EXPECT_FALSE(gapped.ApplyChannelFactors());
}

TEST(RGBImage, DumpsReadBackAndTiles)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    std::vector<uint16_t> samples = lgtest::RandomSamples(5 * 4 * 3, 11);
    ASSERT_TRUE(CRGBImage::DumpRawBuffer(5, 4, samples.data(), "rgb"));
    // The size is built into the file name, and the file holds bare samples without a header: 5 x
    // 4 x 3 samples of 2 bytes are 120 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder / "rgbW5H4.raw"), 5u * 4 * 3 * 2);
    std::vector<uint16_t> back(samples.size());
    ASSERT_TRUE(CRGBImage::ReadRawBuffer(5, 4, back.data(), "rgb"));
    EXPECT_EQ(back, samples);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(CRGBImage::DumpRawByteBuffer(2, 1, bytes, "bytes"));
    EXPECT_EQ(std::filesystem::file_size(folder / "bytesW2H1.raw"), 6u);

    // 40 x 20 in 16 x 16 tiles: 3 x 2 tiles of 16 x 16 RGB samples.
    std::vector<uint16_t> big = lgtest::RandomSamples(40 * 20 * 3, 5, 1);
    CRGBImage image(40, 20, 1, CGenImage::kWrap, big.data());
    int32_t count = 0;
    std::unique_ptr<CRGBImage> tiled = image.Tile(16, 16, count);
    ASSERT_NE(tiled, nullptr);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(tiled->fChannels, 3);
    // Partly filled tiles count as whole ones: 40 / 16 rounds up to 3 columns and 20 / 16 to 2
    // rows, so the tiled image measures 48 x 32.
    EXPECT_EQ(tiled->fWidth, 48);
    EXPECT_EQ(tiled->fHeight, 32);
    ASSERT_TRUE(CRGBImage::DumpTiled(40, 20, 16, 16, big.data(), "tiles"));
    // One tile is 16 x 16 x 3 samples of 2 bytes, which makes 1536 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder / "tilesW48H32.raw"), 6u * 1536);
    EXPECT_FALSE(CRGBImage::DumpTiled(40, 20, 24, 16, big.data(), "tiles"));

    // Tiles large enough to live in a mapped block change hands with it: the RGB tiles hold
    // the samples, untile back to the source, and free the block when they go.
    std::vector<uint16_t> large = lgtest::RandomSamples(1203 * 601 * 3, 8, 1);
    CRGBImage source(1203, 601, 1, CGenImage::kWrap, large.data());
    std::unique_ptr<CRGBImage> largeTiles = source.Tile(256, 256, count);
    ASSERT_NE(largeTiles, nullptr);
    // 1203 / 256 rounds up to 5 and 601 / 256 to 3.
    EXPECT_EQ(count, 15);
    EXPECT_TRUE(largeTiles->fOwnsBuffer);
    // Untile needs the source size as well as the tile size, because the tiled image has the
    // padded size 1280 x 768 and the padding has to be cut off again.
    std::unique_ptr<CGenImage> untiled = largeTiles->Untile(256, 256, 1203, 601);
    ASSERT_NE(untiled, nullptr);
    EXPECT_EQ(std::memcmp(untiled->fBuffer.pV, large.data(), large.size() * 2), 0);
}

TEST(RGBImage, CompareDeltaE)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    lgtest::TempFolder tmp;
    const std::string report = tmp / "report.txt";
    std::vector<uint16_t> a = lgtest::RandomSamples(4 * 3 * 3, 2, 0, 60000);
    // An image compared with itself at offset 0 gives zero in the summary, in the first pixel row
    // of the report and in the whole difference dump.
    ASSERT_TRUE(CRGBImage::CompareDeltaE(4, 3, a.data(), a.data(), 0, 0, 0, 0, 4, 3, report.c_str()));
    std::istringstream lines(ReadText(report));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "DeltaEcie76=0 (4x3 pixels)");
    // The second line of the report is read and dropped; the column heads are on the third.
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "DeltaR   DeltaG   DeltaB\t\tDeltaL   DeltaA   DeltaB");
    std::getline(lines, line);
    EXPECT_EQ(line, "      0       0       0\t\t      0       0       0");
    const std::string diff = ReadText((folder / "ImgDeltaEW4H3.raw").string());
    EXPECT_EQ(diff, std::string(4 * 3 * 3 * 2, '\0'));

    // B is A one pixel to the right with red raised by 300: Da = 300 k, DL = -100 k.
    std::vector<uint16_t> pa(2 * 1 * 3), pb(2 * 1 * 3, 0);
    pa = {1000, 2000, 3000, 9, 9, 9};
    pb = {0, 0, 0, 1300, 2000, 3000};
    ASSERT_TRUE(CRGBImage::CompareDeltaE(2, 1, pa.data(), pb.data(), 1, 0, 0, 0, 2, 1, report.c_str()));
    // k maps the 16-bit range to 0 to 100. The result is about 0.4825 and is not halved over the
    // two pixels of the area.
    const double k = 100.0 / 65535.0, e = std::sqrt(300 * k * 300 * k + 100 * k * 100 * k);
    double got = -1;
    ASSERT_EQ(std::sscanf(ReadText(report).c_str(), "DeltaEcie76=%lf", &got), 1);
    EXPECT_NEAR(got, e, 1e-5);  // only pixel 0 has a partner
    const std::string shown = ReadText((folder / "ImgDeltaEW2H1.raw").string());
    ASSERT_EQ(shown.size(), 12u);
    uint16_t d[6];
    std::memcpy(d, shown.data(), 12);
    // The dump stores magnitudes scaled by 8192: 300 k gives 3750 and 100 k gives 1250, although
    // the lightness difference is negative.
    EXPECT_EQ(d[0], uint16_t(300 * k * 8192));
    EXPECT_EQ(d[1], uint16_t(100 * k * 8192));
    EXPECT_EQ(d[2], 0);
    // Pixel 1 has no partner at this offset and is dumped as zero.
    EXPECT_EQ(d[3], 0);
    EXPECT_TRUE(lgtest::LogContains("DeltaE for " + report + " is "));
}

TEST(CropImage, WindowsPositionsAndTransposition)
{
    uint16_t s[4] = {1, 2, 3, 4};
    CGenImage source(2, 2, 1, 1, CGenImage::kWrap, s);
    // The arguments run left, width, top, height. Columns 0 to 2 stand for source columns -1 to 1,
    // so column 0 repeats the edge sample of column 1 and cell (2, 1) is source pixel (1, 1).
    CCropImage window(-1, 3, 0, 2, source);
    EXPECT_EQ(window.fLeft, -1);
    EXPECT_EQ(window.fTop, 0);
    EXPECT_TRUE(window.fOwnsBuffer);
    for (int32_t y = 0; y < 2; ++y)
        EXPECT_EQ(At16(window, 0, y), At16(window, 1, y)) << y;
    EXPECT_EQ(At16(window, 2, 1), 4);

    // Here the two numbers are only the recorded position; the whole source is taken, shared with
    // kWrap and duplicated with kCopy.
    CCropImage wrapped(7, 8, source, CGenImage::kWrap);
    EXPECT_EQ(wrapped.fBuffer.pV, s);
    CCropImage copied(7, 8, source, CGenImage::kCopy);
    EXPECT_NE(copied.fBuffer.pV, s);
    EXPECT_EQ(At16(copied, 1, 1), 4);
    // Making an image shaped like a crop carries the position over.
    CCropImage again(copied, CGenImage::kZeroed);
    EXPECT_EQ(again.fLeft, 7);
    EXPECT_EQ(again.fTop, 8);

    std::vector<uint16_t> four = lgtest::Ramp(8);
    CGenImage wide(4, 2, 1, 1, CGenImage::kWrap, four.data());
    CCropImage crop(10, 20, wide, CGenImage::kCopy);
    std::unique_ptr<CGenImage> t = crop.Transpose();
    // The result comes back as a base pointer, but it must still be a crop, since the position has
    // to be swapped together with the axes. The cast pointer is borrowed; t keeps the ownership.
    auto* tc = dynamic_cast<CCropImage*>(t.get());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->fWidth, 2);
    EXPECT_EQ(tc->fHeight, 4);
    EXPECT_EQ(tc->fLeft, 20);
    EXPECT_EQ(tc->fTop, 10);
    EXPECT_EQ(At16(*tc, 1, 3), At16(crop, 3, 1));
}

TEST(CropMosaicImage, WindowsKeepPositionAndPhase)
{
    // A 4 x 4 mosaic, red at (0, 0); sample = 10 * row + column.
    std::vector<uint16_t> s(16);
    for (int32_t i = 0; i < 16; ++i)
        s[size_t(i)] = uint16_t(10 * (i / 4) + i % 4);
    CMosaicImage source(4, 4, 1, 1, CGenImage::kWrap, s.data(), -1, 0);

    struct sCase {
        int32_t x, y, width, height, phase;
    };
    // The expected phase is the parity of x plus twice the parity of y, also for negative starts:
    // (-1, 1) gives 1 + 2 = 3 and (2, -2) gives 0.
    const sCase cases[] = {{0, 0, 2, 2, 0}, {1, 0, 2, 2, 1}, {0, 1, 2, 2, 2}, {-1, 1, 3, 4, 3}, {2, -2, 3, 3, 0}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // The constructor takes x, width, y, height, which is not the order of the fields in
        // sCase.
        CCropMosaicImage crop(c.x, c.width, c.y, c.height, source);
        ASSERT_NE(crop.fBuffer.pV, nullptr);
        EXPECT_TRUE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fLeft, c.x);
        EXPECT_EQ(crop.fTop, c.y);
        EXPECT_EQ(crop.GetBayerPhase(), c.phase);
        // Every cell holds the source pixel nearest to it: edges are repeated, not zero.
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                // For the window at (-1, 1), cell (0, 3) falls on source position (-1, 4), which
                // is clamped to (0, 3) and so reads 30.
                int32_t sx = std::clamp(c.x + x, 0, 3), sy = std::clamp(c.y + y, 0, 3);
                ASSERT_EQ(At16(crop, x, y), 10 * sy + sx) << x << "," << y;
            }
    }
    // The plain mosaic window still leaves the outside zero.
    CMosaicImage plain(-1, 3, 1, 2, source);
    EXPECT_EQ(At16(plain, 0, 0), 0);
    EXPECT_EQ(At16(plain, 1, 0), 10);

    CMosaicImage odd(4, 4, 1, 1, CGenImage::kWrap, s.data(), -1, 2);
    CCropMosaicImage wrapped(5, 6, odd, CGenImage::kWrap);
    EXPECT_EQ(wrapped.fBuffer.pV, s.data());
    // Position (5, 6) does not shift the phase here, because the buffer still starts at the
    // source's first pixel; phase 2 is taken over as it is.
    EXPECT_EQ(wrapped.GetBayerPhase(), 2);
    EXPECT_EQ(wrapped.fLeft, 5);
    CCropMosaicImage copied(5, 6, odd, CGenImage::kCopy);
    EXPECT_NE(copied.fBuffer.pV, s.data());
    EXPECT_EQ(At16(copied, 3, 3), 33);
    CCropMosaicImage again(copied, CGenImage::kZeroed);
    EXPECT_EQ(again.fLeft, 5);
    EXPECT_EQ(again.fTop, 6);
    EXPECT_EQ(again.GetBayerPhase(), 2);
    // Position and phase are carried over, the samples are not: 33 in the copy is 0 here.
    EXPECT_EQ(At16(again, 3, 3), 0);
}

}  // namespace

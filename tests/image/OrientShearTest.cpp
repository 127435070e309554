/*
 * Checks CopyOriented and ShearRows on small 16-bit RGB images held as flat vectors, three
 * interleaved samples per pixel. Orientations are tested twice: by applying one and then its
 * inverse, and by writing a tagged TIFF, letting ImageMagick's convert turn it upright and
 * comparing the pixels. The shear tests use a ramp, whose interpolated values can be worked out by
 * hand, and a hard edge, which makes the filter overshoot. Only the ImageMagick test needs an
 * outside program and files; the others work in memory.
 */
#include "core/image/OrientShear.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A w x h RGB image whose samples name their pixel and channel.
std::vector<uint16_t> Numbered(int32_t w, int32_t h)
{
    std::vector<uint16_t> v(size_t(w * h * 3));
    // Steps of 7 keep the samples distinct as long as they fit 16 bits; the 7 x 4 image ends at 83
    // * 7 + 1 = 582. None is 0, so a sample left unwritten in a zeroed buffer can't pass for a
    // copied one.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint16_t(i * 7 + 1);
    return v;
}

TEST(OrientShear, OrientationsUndoEachOther)
{
    const int32_t w = 5, h = 3;
    const std::vector<uint16_t> src = Numbered(w, h);
    // The mirrors, the half turn and the two diagonal flips are their own inverses; the quarter
    // turns 6 and 8 undo only each other.
    struct sCase {
        const char* name;
        int32_t first, second;
        bool swapped;
    } cases[] = {
        {"3 twice", 3, 3, false}, {"2 twice", 2, 2, false}, {"4 twice", 4, 4, false},
        {"5 twice", 5, 5, true},  {"7 twice", 7, 7, true},  {"6 then 8", 6, 8, true},
        {"8 then 6", 8, 6, true},
    };
    for (const sCase& c : cases) {
        std::vector<uint16_t> once(src.size()), back(src.size());
        ASSERT_TRUE(CopyOriented(w, h, src.data(), once.data(), c.first));
        // Rules out a plain copy, which would survive the round trip as well.
        EXPECT_NE(once, src) << c.name;
        // Orientations 5 to 8 turn rows into columns, so the second call must be given the 3 x 5
        // size of the intermediate image, not the source's 5 x 3.
        const int32_t w2 = c.swapped ? h : w;
        const int32_t h2 = c.swapped ? w : h;
        ASSERT_TRUE(CopyOriented(w2, h2, once.data(), back.data(), c.second));
        EXPECT_EQ(back, src) << c.name;
    }
    // Orientation 6 (quarter turn clockwise): destination row 0 is source column 0 read bottom
    // to top, so its first pixel is the source's bottom-left one.
    std::vector<uint16_t> turned(src.size());
    CopyOriented(w, h, src.data(), turned.data(), 6);
    // (h - 1) * w * 3 = 2 * 5 * 3 = 30 is the first sample of that pixel; the three samples
    // compared are 211, 218 and 225.
    EXPECT_TRUE(std::equal(turned.begin(), turned.begin() + 3, src.begin() + (h - 1) * w * 3));
    // Unknown values copy.
    std::vector<uint16_t> copy(src.size());
    ASSERT_TRUE(CopyOriented(w, h, src.data(), copy.data(), 42));
    EXPECT_EQ(copy, src);
    EXPECT_FALSE(CopyOriented(w, h, nullptr, copy.data(), 1));
    EXPECT_FALSE(CopyOriented(0, h, src.data(), copy.data(), 1));
}

struct sTiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using tTiff = std::unique_ptr<TIFF, sTiffCloser>;

// Stores the rows in the order given and records the orientation only as a tag; libtiff doesn't
// turn the pixels. The handle closes when t leaves scope, so the file is complete once the
// function has returned and convert can read it.
bool WriteTiff(const std::string& path, int32_t w, int32_t h, const std::vector<uint16_t>& rgb, int32_t orientation)
{
    tTiff t(TIFFOpen(path.c_str(), "w"));
    if (!t)
        return false;
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_ORIENTATION, uint16_t(orientation));
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    for (int32_t y = 0; y < h; ++y) {
        if (TIFFWriteScanline(t.get(), const_cast<uint16_t*>(rgb.data()) + size_t(y * w * 3), uint32_t(y)) < 0)
            return false;
    }
    return true;
}

// Sets w, h and rgb once the header is accepted; a scanline that fails later returns false with
// them already changed, so they count only when the result is true.
bool ReadTiff(const std::string& path, int32_t& w, int32_t& h, std::vector<uint16_t>& rgb)
{
    tTiff t(TIFFOpen(path.c_str(), "r"));
    if (!t)
        return false;
    uint32_t tw = 0, th = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &tw);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &th);
    TIFFGetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    // The limit of 4096 also keeps w * h * 3 inside int32_t: 4096 * 4096 * 3 = 50331648. A tag
    // that couldn't be read is still 0 and is refused here.
    if (spp != 3 || bps != 16 || tw == 0 || th == 0 || tw > 4096 || th > 4096)
        return false;
    w = int32_t(tw);
    h = int32_t(th);
    rgb.assign(size_t(w * h * 3), 0);
    for (int32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t.get(), rgb.data() + size_t(y * w * 3), uint32_t(y)) < 0)
            return false;
    }
    return true;
}

TEST(OrientShear, EveryOrientationMatchesImageMagickAutoOrient)
{
    lgtest::TempFolder folder;
    const int32_t w = 7, h = 4;
    const std::vector<uint16_t> src = Numbered(w, h);
    for (int32_t orientation = 1; orientation <= 8; ++orientation) {
        const std::string in = folder / ("in" + std::to_string(orientation) + ".tif");
        const std::string out = folder / ("out" + std::to_string(orientation) + ".tif");
        ASSERT_TRUE(WriteTiff(in, w, h, src, orientation));
        // The 16-bit depth is what ReadTiff accepts, and 2>&1 adds convert's error text to its
        // normal output for the failure message.
        lgtest::CommandResult run =
            lgtest::RunCommand("convert '" + in + "' -auto-orient -compress none -depth 16 '" + out + "' 2>&1");
        ASSERT_EQ(run.status, 0) << run.output;
        int32_t ow = 0, oh = 0;
        std::vector<uint16_t> expected;
        ASSERT_TRUE(ReadTiff(out, ow, oh, expected)) << orientation;
        std::vector<uint16_t> ours(src.size());
        ASSERT_TRUE(CopyOriented(w, h, src.data(), ours.data(), orientation));
        EXPECT_EQ(ow, orientation >= 5 ? h : w) << orientation;
        EXPECT_EQ(oh, orientation >= 5 ? w : h) << orientation;
        EXPECT_EQ(ours, expected) << "orientation " << orientation;
    }
}

TEST(OrientShear, ShearRowsPlacesAndResamplesEachRow)
{
    // A ramp row, the same in every row: the interpolation of a ramp is the ramp.
    const int32_t w = 12, h = 5;
    std::vector<uint16_t> src(size_t(w * h * 3));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                src[size_t((y * w + x) * 3 + c)] = uint16_t(1000 + 100 * x + c);
    int32_t newWidth = 0;
    std::vector<uint16_t> out = ShearRows(src.data(), w, h, newWidth, 65535, 0.5);
    // The output grows by the largest row shift, (h - 1) * 0.5 = 2 columns.
    ASSERT_EQ(newWidth, w + 2);
    ASSERT_EQ(out.size(), size_t(newWidth * h * 3));
    auto at = [&](int32_t x, int32_t y, int32_t c) { return out[size_t((y * newWidth + x) * 3 + c)]; };
    // Row 0 moves by d = 2 (placed from column 2), the last row by 0 (from column 0); each row
    // reads the source one pixel to the right of its place.
    EXPECT_EQ(at(0, 0, 0), 0);
    EXPECT_EQ(at(1, 0, 0), 0);
    EXPECT_EQ(at(2, 0, 0), 1100);
    EXPECT_EQ(at(2, 0, 2), 1102);
    EXPECT_EQ(at(0, 4, 0), 1100);
    // The last row fills columns 0 to 11, so column 12 is padding.
    EXPECT_EQ(at(12, 4, 0), 0);
    // Row 1 moves by 1.5: from column 1, interpolated at k + 1 - 0.5.
    EXPECT_NEAR(at(1 + 4, 1, 0), 1000 + 100 * 4.5, 1.0);

    // Shear 0 keeps the width and moves each row one pixel left; the last pixel repeats the
    // source pixel at width - 2.
    out = ShearRows(src.data(), w, h, newWidth, 65535, 0.0);
    ASSERT_EQ(newWidth, w);
    EXPECT_EQ(out[0], 1100);
    EXPECT_EQ(out[size_t((w - 1) * 3)], 1000 + 100 * (w - 2));

    // Negative shear: row 0 stays, the last moves by (h - 1) |s|.
    out = ShearRows(src.data(), w, h, newWidth, 65535, -1.0);
    ASSERT_EQ(newWidth, w + 4);
    EXPECT_EQ(out[size_t(((h - 1) * newWidth + 4) * 3)], 1100);
    EXPECT_EQ(out[size_t(((h - 1) * newWidth + 3) * 3)], 0);
}

TEST(OrientShear, ShearOvershootIsClamped)
{
    const int32_t w = 16, h = 3;
    std::vector<uint16_t> edge(size_t(w * h * 3));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                edge[size_t((y * w + x) * 3 + c)] = x < 8 ? 0 : 60000;
    int32_t newWidth = 0;
    std::vector<uint16_t> out = ShearRows(edge.data(), w, h, newWidth, 50000, 0.5);
    ASSERT_EQ(newWidth, w + 1);
    // Row 1 moves by 0.5: the Lanczos ringing around the edge goes below 0 and above the top.
    const uint16_t* row = out.data() + size_t(newWidth * 3);
    // The bright side, 60000, lies above the limit, so the clamp shows there as exactly 50000.
    // Columns 3 to 6 lie on the dark side, before the edge and away from the left border; a small
    // negative sum wrapped into 16 bits would be near 65535 and fail the upper check.
    bool top = false, bottom = false;
    for (int32_t x = 0; x < w; ++x) {
        EXPECT_LE(row[x * 3], 50000);
        top = top || row[x * 3] == 50000;
        bottom = bottom || (x > 2 && x < 7 && row[x * 3] == 0);
    }
    EXPECT_TRUE(top);
    EXPECT_TRUE(bottom);

    // Rows under four pixels read inside themselves.
    std::vector<uint16_t> tiny{10, 20, 30, 40, 50, 60};
    out = ShearRows(tiny.data(), 2, 1, newWidth, 65535, 0.7);
    ASSERT_EQ(newWidth, 2);
    std::vector<uint16_t> one{7, 8, 9, 7, 8, 9};
    out = ShearRows(one.data(), 1, 2, newWidth, 65535, 0.25);
    // The shift across the two rows is only 0.25 column, which adds no whole column to the width.
    ASSERT_EQ(newWidth, 1);
    EXPECT_EQ(out, (std::vector<uint16_t>{7, 8, 9, 7, 8, 9}));

    EXPECT_TRUE(ShearRows(nullptr, 4, 4, newWidth, 65535, 0.5).empty());
    EXPECT_EQ(newWidth, 0);
    // With one row, the infinite shear gives 0 * infinity, a NaN that compares false with any
    // limit. In the next call the shift is 999 * 1e12 columns, far past int32_t; tiny holds just
    // two pixels, so that call must be refused before the rows are read.
    EXPECT_TRUE(ShearRows(tiny.data(), 2, 1, newWidth, 65535, std::numeric_limits<double>::infinity()).empty());
    EXPECT_TRUE(ShearRows(tiny.data(), 2, 1000, newWidth, 65535, 1e12).empty());
}

}  // namespace

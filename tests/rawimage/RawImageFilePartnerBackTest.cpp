// The thumbnail and preview of the partner back's files (a first directory holding
// ColorMatrix1): files written by libtiff in every orientation and both byte orders, read
// back turned into their displayed form, and strips that do not match their image refused.

#include "RawImageFileFixture.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kWidth = 5;
constexpr int32_t kHeight = 3;

struct sPartnerFile {
    int32_t orientation = 1;
    uint16_t compression = COMPRESSION_NONE;
    bool bigEndian = false;
};

// Stored pixels that name their place: red the column, green the row, blue a constant.
std::vector<uint8_t> Stored()
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 3];
            p[0] = uint8_t(10 + x);
            p[1] = uint8_t(20 + y);
            p[2] = 99;
        }
    return pixels;
}

// The displayed image of the stored one, from the meaning of the TIFF Orientation values (where
// the stored first row and column appear on screen), independent of the code under test.
std::vector<uint8_t> Displayed(const std::vector<uint8_t>& stored, int32_t orientation)
{
    const bool sideways = orientation >= 5 && orientation <= 8;
    const int32_t dw = sideways ? kHeight : kWidth;
    std::vector<uint8_t> out(stored.size());
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            std::pair<int32_t, int32_t> d{x, y};
            switch (orientation) {
            case 2: d = {kWidth - 1 - x, y}; break;
            case 3: d = {kWidth - 1 - x, kHeight - 1 - y}; break;
            case 4: d = {x, kHeight - 1 - y}; break;
            case 5: d = {y, x}; break;
            case 6: d = {kHeight - 1 - y, x}; break;
            case 7: d = {kHeight - 1 - y, kWidth - 1 - x}; break;
            case 8: d = {y, kWidth - 1 - x}; break;
            default: break;
            }
            for (int c = 0; c < 3; ++c)
                out[(size_t(d.second) * dw + d.first) * 3 + c] = stored[(size_t(y) * kWidth + x) * 3 + c];
        }
    return out;
}

bool WritePartnerFile(const std::string& path, const sPartnerFile& f)
{
    TIFF* tif = TIFFOpen(path.c_str(), f.bigEndian ? "wb" : "wl");
    if (tif == nullptr)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(kHeight));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(f.orientation));
    const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    std::vector<uint8_t> pixels = Stored();
    const tmsize_t written = TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size()));
    const bool ok = written >= 0 && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

class RawImageFilePartnerBackTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }
    lgtest::TempFolder folder_;
};

// Every orientation in both byte orders: the thumbnail, the oriented thumbnail and the
// oriented preview all show the displayed image; sizes are exchanged for 5 to 8.
TEST_F(RawImageFilePartnerBackTest, ThumbnailAndPreviewInEveryOrientation)
{
    const std::vector<uint8_t> stored = Stored();
    for (bool bigEndian : {false, true})
        for (int32_t orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + (bigEndian ? " big" : " little"));
            const std::string path =
                folder_ / ("o" + std::to_string(orientation) + (bigEndian ? "b" : "l") + ".fff");
            sPartnerFile f;
            f.orientation = orientation;
            f.bigEndian = bigEndian;
            ASSERT_TRUE(WritePartnerFile(path, f));
            const std::vector<uint8_t> expected = Displayed(stored, orientation);
            const bool sideways = orientation >= 5;
            const std::pair<int32_t, int32_t> displayedSize =
                sideways ? std::pair(kHeight, kWidth) : std::pair(kWidth, kHeight);

            CRawImageFile file(Spec(path), false);
            int32_t width = 0, height = 0;
            std::vector<uint8_t> thumbnail(stored.size());
            EXPECT_EQ(file.ReadThumbnail(width, height, thumbnail.data(), thumbnail.size(), false), 0);
            EXPECT_EQ(std::pair(width, height), displayedSize);
            EXPECT_EQ(thumbnail, expected);
            width = height = 0;
            EXPECT_EQ(file.ReadThumbnail(width, height, nullptr, 0, true), 0);
            EXPECT_EQ(std::pair(width, height), displayedSize);

            std::vector<uint8_t> turned = stored;
            width = kWidth;
            height = kHeight;
            ASSERT_TRUE(file.OrientThumbnail(width, height, turned.data(), turned.size()));
            EXPECT_EQ(std::pair(width, height), displayedSize);
            EXPECT_EQ(turned, expected);

            uint64_t size = 0;
            ASSERT_EQ(file.ReadPreviewData(size, nullptr, false), 0);
            ASSERT_EQ(size, stored.size());
            std::vector<uint8_t> data(size);
            ASSERT_EQ(file.ReadPreviewData(size, data.data(), false), 0);
            EXPECT_EQ(data, stored);
            std::vector<uint8_t> preview(stored.size());
            width = height = 0;
            ASSERT_TRUE(file.OrientPreview(preview.data(), preview.size(), data.data(), data.size(), width, height));
            EXPECT_EQ(std::pair(width, height), displayedSize);
            EXPECT_EQ(preview, expected);
        }
}

// Rooms that cannot hold the image and compressed thumbnails: a compressed thumbnail gives its
// size and 1, a room one byte short -1, and nothing past the room is written.
TEST_F(RawImageFilePartnerBackTest, RoomsAndCompressedThumbnails)
{
    const uint64_t image = uint64_t(kWidth) * kHeight * 3;
    struct sCase {
        const char* name;
        uint16_t compression;
        uint64_t room;
        int32_t thumbnail;   // ReadThumbnail with a buffer of room bytes
        int32_t preview;     // ReadPreviewData with room bytes
    };
    const sCase cases[] = {
        {"plain", COMPRESSION_NONE, image, 0, 0},
        {"room one short", COMPRESSION_NONE, image - 1, -1, -1},
        {"compressed", COMPRESSION_LZW, 2 * image, 1, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ / (std::string(c.name) + ".fff");
        sPartnerFile f;
        f.compression = c.compression;
        ASSERT_TRUE(WritePartnerFile(path, f));
        CRawImageFile file(Spec(path), false);
        std::vector<uint8_t> buffer(c.room + 16, 0xEE);
        int32_t width = 0, height = 0;
        EXPECT_EQ(file.ReadThumbnail(width, height, buffer.data(), c.room, false), c.thumbnail);
        if (c.thumbnail >= 0) {
            EXPECT_EQ(std::pair(width, height), std::pair(kWidth, kHeight));
        }
        // Nothing past the room is ever written.
        for (size_t i = c.room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << i;
        uint64_t size = c.room;
        EXPECT_EQ(file.ReadPreviewData(size, buffer.data(), false), c.preview);
        for (size_t i = c.room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << i;
        // A preview source shorter than the image is not turned.
        std::vector<uint8_t> source(image - 1), out(image);
        width = height = 0;
        EXPECT_FALSE(file.OrientPreview(out.data(), out.size(), source.data(), source.size(), width, height));
    }
}

// The partner back's paths answer only for its files.
TEST_F(RawImageFilePartnerBackTest, OtherFilesHaveNoPartnerPreview)
{
    const std::string path = folder_ / "capture.3fr";
    ASSERT_TRUE(RawImageTest::WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    uint64_t size = 0;
    EXPECT_EQ(file.ReadPreviewData(size, nullptr, false), -1);
    std::vector<uint8_t> source(size_t(kWidth) * kHeight * 3), out(source.size());
    int32_t width = kWidth, height = kHeight;
    EXPECT_FALSE(file.OrientPreview(out.data(), out.size(), source.data(), source.size(), width, height));
}

}  // namespace

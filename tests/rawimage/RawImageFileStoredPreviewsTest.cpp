// The stored previews of a raw file written and read through its directory tree: the 8-bit
// preview with its thumbnail, the 16-bit preview of the third directory in both sample
// ranges, the size limits of the readers, and what is left out while the resizer is missing.
// Files are checked by tiffinfo and exiftool besides our own reader.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/PreviewCacheController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace RawImageTest;

namespace {

// Nearest-neighbour resizing line by line, enough to tell where the thumbnail's pixels came
// from.
class NearestLineResizer : public CPreviewLineResizer {
public:
    NearestLineResizer(int32_t width, int32_t height, int32_t targetWidth, int32_t targetHeight, uint16_t* destination)
        : width_(width), height_(height), targetWidth_(targetWidth), targetHeight_(targetHeight),
          destination_(destination)
    {
    }
    bool ProcessLine(const uint16_t* line) override
    {
        if (row_ >= height_)
            return false;
        for (int32_t y = 0; y < targetHeight_; ++y) {
            if (int64_t(y) * height_ / targetHeight_ != row_)
                continue;
            for (int32_t x = 0; x < targetWidth_; ++x) {
                const int64_t sx = int64_t(x) * width_ / targetWidth_;
                for (int c = 0; c < 3; ++c)
                    destination_[(int64_t(y) * targetWidth_ + x) * 3 + c] = line[sx * 3 + c];
            }
        }
        ++row_;
        return true;
    }

private:
    int32_t width_, height_, targetWidth_, targetHeight_;
    uint16_t* destination_;
    int32_t row_ = 0;
};

class NearestResizer : public CPreviewResizeService {
public:
    std::unique_ptr<CPreviewLineResizer> NewResizer(int32_t width, int32_t height, int32_t targetWidth,
                                                    int32_t targetHeight, uint16_t* destination) const override
    {
        return std::make_unique<NearestLineResizer>(width, height, targetWidth, targetHeight, destination);
    }
};

class RawImageFileStoredPreviewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        SetPreviewResizeService(std::make_shared<NearestResizer>());
    }
    void TearDown() override { SetPreviewResizeService(nullptr); }

    /// A file of the oldest layout (one directory, no raw header) of a camera-raw source.
    std::string OldLayoutFile(const std::string& name)
    {
        const std::string path = folder_ / name;
        CRawCaptureInfo info;
        info.SetFromRawVideoFrame(99, 13, 0, 100, 100, 0, 0, 40, 30, CXRect(2, 2, 38, 28));
        EXPECT_TRUE(WriteOldLayoutFile(path, info, std::vector<uint16_t>(40 * 30, 0x1010)));
        return path;
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path)
    {
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }
    /// width x height RGB samples: value at (x, y, c).
    template <typename F>
    static std::vector<uint16_t> Image(int32_t width, int32_t height, F value)
    {
        std::vector<uint16_t> rgb(size_t(width) * height * 3);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[(size_t(y) * width + x) * 3 + c] = value(x, y, c);
        return rgb;
    }
    /// The raw strip bytes of directory n of the file (0 the main one), in file order.
    static std::vector<uint8_t> StripBytes(const std::string& path, int n)
    {
        auto file = Open(path);
        file->KeepOpen();
        CImageFileDirectory* d = file->GetDirectory();
        for (int i = 0; i < n && d != nullptr; ++i)
            d = d->GetNext();
        if (d == nullptr)
            return {};
        uint64_t bytes = 0;
        CStream* strip = d->GetStripStream(0, &bytes);
        std::vector<uint8_t> out(static_cast<size_t>(bytes));
        if (strip != nullptr)
            strip->ReadBytes(out.data(), out.size());
        return out;
    }

    /// The file's raw data still read whole.
    static void ExpectRawReads(const std::string& path)
    {
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.headerAccepted) << path;
        EXPECT_TRUE(back.rawRead) << path;
        EXPECT_EQ(back.raw, MetadataCaptureRaw()) << path;
    }

    lgtest::TempFolder folder_;
};

// The long side of the thumbnail is 300 pixels, the short side scaled and rounded down.
TEST_F(RawImageFileStoredPreviewsTest, ThumbnailSizes)
{
    struct sCase {
        int32_t width, height, thumbWidth, thumbHeight;
    };
    const sCase cases[] = {
        {6000, 4000, 300, 200}, {4000, 6000, 200, 300}, {2000, 1333, 300, 199}, {300, 300, 300, 300}, {100, 7, 300, 21},
    };
    for (const sCase& c : cases) {
        int32_t w = 0, h = 0;
        CRawImageFile::ThumbnailSize(c.width, c.height, w, h);
        EXPECT_EQ(w, c.thumbWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.thumbHeight) << c.width << "x" << c.height;
    }
    // 14-bit samples to 8 bits; full-range values above 0xBFFF are white, none wraps.
    const std::pair<uint16_t, uint8_t> samples[] = {{0, 0}, {63, 0}, {64, 1}, {16383, 255}, {16384, 255},
                                                    {49151, 255}, {49152, 255}, {65535, 255}};
    for (const auto& [v, eight] : samples)
        EXPECT_EQ(CRawImageFile::ToEightBit(v), eight) << v;
}

// An 8-bit preview of 600 x 400 goes into the main directory and the second, which share its
// pixels; its thumbnail of 300 x 200 into a tag of 180006 bytes. A sample of 16383 is 255.
TEST_F(RawImageFileStoredPreviewsTest, EightBitPreviewAndThumbnail)
{
    const std::string path = OldLayoutFile("eight.3fr");
    const int32_t width = 600, height = 400;
    std::vector<uint16_t> rgb = Image(width, height, [](int x, int y, int c) {
        return uint16_t(x == 0 && y == 0 ? 16383 : (x * 20 + y * 7 + c * 1000) % 16384);
    });
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), width, height, false, nullptr), 0) << lgtest::LogText();
    }
    auto file = Open(path);
    CImageFileDirectory* main = file->GetDirectory();
    file->KeepOpen();
    main = file->GetDirectory();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(main->GetNext(), nullptr);
    EXPECT_EQ(main->GetWidth(), 600u);
    EXPECT_EQ(main->GetHeight(), 400u);
    EXPECT_EQ(main->GetNext()->GetNewSubfileType(), 1u);
    EXPECT_EQ(main->GetNext()->GetStripOffset(0), main->GetStripOffset(0));
    EXPECT_EQ(main->GetTagByteSize(50458), 180006u);
    std::vector<uint8_t> stored = StripBytes(path, 1);
    ASSERT_EQ(stored.size(), size_t(width) * height * 3);
    EXPECT_EQ(stored[0], 255);
    for (size_t i : {size_t(3), size_t(5000), stored.size() - 1})
        EXPECT_EQ(stored[i], rgb[i] >> 6) << i;

    int32_t tw = 0, th = 0;
    std::vector<uint8_t> thumb(300 * 200 * 3);
    ASSERT_EQ(file->ReadThumbnail(tw, th, thumb.data(), thumb.size(), false), 0);
    EXPECT_EQ(tw, 300);
    EXPECT_EQ(th, 200);
    EXPECT_EQ(thumb[0], 255);
    EXPECT_EQ(thumb[(size_t(10) * 300 + 7) * 3 + 2], rgb[(size_t(20) * 600 + 14) * 3 + 2] >> 6);
    // ReadPreviewRGB gives the same pixels.
    int32_t pw = 0, ph = 0;
    ASSERT_TRUE(file->ReadPreviewRGB(nullptr, 0, pw, ph));
    EXPECT_EQ(pw, 600);
    EXPECT_EQ(ph, 400);
    std::vector<uint8_t> back(stored.size());
    ASSERT_TRUE(file->ReadPreviewRGB(back.data(), back.size(), pw, ph));
    EXPECT_EQ(back, stored);

    lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
    EXPECT_NE(tiff.output.find("Image Width: 600 Image Length: 400"), std::string::npos) << tiff.output;
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -IFD1:ImageWidth '" + path + "'").output, "600\n");
}

// Every 16-bit value goes to its clamped 8-bit sample in the stored preview, over rows of 257
// pixels (771 samples, so the converter's pieces of 16 leave a tail on every row).
TEST_F(RawImageFileStoredPreviewsTest, EightBitSamplesOfEveryValue)
{
    const int32_t width = 257, height = 86;
    std::vector<uint16_t> rgb = Image(width, height, [](int x, int y, int c) {
        return uint16_t((size_t(y) * width * 3 + size_t(x) * 3 + size_t(c)) * 40503u);
    });
    const std::string path = OldLayoutFile("every.3fr");
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), width, height, false, nullptr), 0) << lgtest::LogText();
    }
    std::vector<uint8_t> stored = StripBytes(path, 1);
    ASSERT_EQ(stored.size(), rgb.size());
    std::vector<uint8_t> expected(rgb.size());
    std::vector<bool> seen(65536, false);
    for (size_t i = 0; i < rgb.size(); ++i) {
        expected[i] = CRawImageFile::ToEightBit(rgb[i]);
        seen[rgb[i]] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 65536) << "the image holds every 16-bit value";
    EXPECT_TRUE(stored == expected);
}

// The 16-bit preview goes into the third directory: 14-bit samples as 4v + v/4096 (16383 as
// 65535), read back as they were written; full-range samples unchanged under the marker of
// tag 340 (three SHORTs 65535) that tiffinfo shows, read back brought to 14 bits. A later
// 14-bit write takes the marker away again.
TEST_F(RawImageFileStoredPreviewsTest, SixteenBitPreviewInBothRanges)
{
    const std::string path = OldLayoutFile("sixteen.3fr");
    const int32_t width = 60, height = 40;
    std::vector<uint16_t> eight = Image(width, height, [](int, int, int) { return uint16_t(8000); });
    std::vector<uint16_t> rgb = Image(width, height, [](int x, int y, int c) {
        return uint16_t(x == 0 && y == 0 ? 16383 : (x * 200 + y * 70 + c * 3000) % 16384);
    });
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, eight.data(), width, height, false, nullptr), 0);
        ASSERT_EQ(file->WritePreviewImage(true, rgb.data(), width, height, false, nullptr), 0) << lgtest::LogText();
    }
    std::vector<uint8_t> stored = StripBytes(path, 2);
    ASSERT_EQ(stored.size(), size_t(width) * height * 6);
    EXPECT_EQ(stored[0], 0xFF);  // big-endian 65535
    EXPECT_EQ(stored[1], 0xFF);
    {
        auto file = Open(path);
        int32_t w = 1000, h = 1000;
        bool fullRange = true;
        std::vector<uint16_t> back(size_t(w) * h * 3);
        ASSERT_EQ(file->ReadPreviewImage(true, back.data(), w, h, fullRange, false, false), 0) << lgtest::LogText();
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_FALSE(fullRange);
        back.resize(rgb.size());
        EXPECT_EQ(back, rgb);
        int32_t sw = 0, sh = 0;
        ASSERT_TRUE(file->GetStoredPreviewSize(sw, sh));
        EXPECT_EQ(sw, width);
        EXPECT_EQ(sh, height);
    }
    std::vector<uint16_t> full = Image(width, height, [](int x, int, int c) { return uint16_t(x * 1000 + c); });
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(true, full.data(), width, height, true, nullptr), 0);
        EXPECT_TRUE(file->IsPreviewFullRange());
    }
    lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
    EXPECT_NE(tiff.output.find("Min Sample Value: 65535"), std::string::npos) << tiff.output;
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -IFD2:SMinSampleValue '" + path + "'").output, "65535 65535 65535\n");
    {
        auto file = Open(path);
        int32_t w = width, h = height;
        bool fullRange = false;
        std::vector<uint16_t> back(full.size());
        ASSERT_EQ(file->ReadPreviewImage(true, back.data(), w, h, fullRange, false, false), 0);
        EXPECT_TRUE(fullRange);
        EXPECT_EQ(back[3 * 7], full[3 * 7]);  // gain 1, no ungained flag: unchanged
        ASSERT_EQ(file->WritePreviewImage(true, rgb.data(), width, height, false, nullptr), 0);
        ASSERT_EQ(file->ReadPreviewImage(true, back.data(), w, h, fullRange, false, false), 0);
        EXPECT_FALSE(fullRange);
        EXPECT_EQ(back, rgb);
    }
}

// Every 16-bit value through the 16-bit preview, in both sample ranges and both byte orders,
// byte for byte as the file stores it: full-range samples unchanged, 14-bit ones as 4v + v/4096,
// with samples above 14 bits stored as 65535 (not wrapped to a dark value). The image spans
// two pieces of the write, the second ending in a part of a vector step. The little-endian
// file is a plain TIFF of two directories written by libtiff (named as a raw file, so that it
// is taken without a maker); the capture is big-endian.
TEST_F(RawImageFileStoredPreviewsTest, SixteenBitSamplesOfEveryValue)
{
    const int32_t width = 611, height = 389;
    std::vector<uint16_t> rgb = Image(width, height, [](int x, int y, int c) {
        return uint16_t((size_t(y) * width * 3 + size_t(x) * 3 + size_t(c)) * 40503u);
    });
    std::vector<bool> seen(65536, false);
    for (uint16_t v : rgb)
        seen[v] = true;
    ASSERT_EQ(std::count(seen.begin(), seen.end(), true), 65536) << "the image holds every 16-bit value";

    const std::string littleEndian = folder_ / "little.fff";
    {
        TIFF* tif = TIFFOpen(littleEndian.c_str(), "wl");
        ASSERT_NE(tif, nullptr);
        const uint8_t pixels[4 * 3 * 3] = {};
        for (int directory = 0; directory < 2; ++directory) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(4));
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(3));
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(3));
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(pixels), sizeof pixels), tmsize_t(sizeof pixels));
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        }
        TIFFClose(tif);
    }
    const std::string bigEndian = OldLayoutFile("big.3fr");
    {
        auto file = Open(bigEndian);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), width, height, false, nullptr), 0) << lgtest::LogText();
    }

    struct sCase {
        const char* name;
        const std::string& path;
        bool big;
        bool fullRange;
    };
    const sCase cases[] = {
        {"big-endian, 14 bits", bigEndian, true, false},
        {"big-endian, full range", bigEndian, true, true},
        {"little-endian, 14 bits", littleEndian, false, false},
        {"little-endian, full range", littleEndian, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto file = Open(c.path);
            ASSERT_EQ(file->WritePreviewImage(true, rgb.data(), width, height, c.fullRange, nullptr), 0)
                << lgtest::LogText();
        }
        const std::vector<uint8_t> stored = StripBytes(c.path, 2);
        ASSERT_EQ(stored.size(), rgb.size() * 2);
        size_t wrong = 0;
        for (size_t i = 0; i < rgb.size(); ++i) {
            const uint32_t v = c.fullRange ? rgb[i] : std::min<uint32_t>(rgb[i], 16383);
            const uint32_t expected = c.fullRange ? v : 4 * v + v / 4096;
            const uint32_t got = c.big ? uint32_t(stored[2 * i]) << 8 | stored[2 * i + 1]
                                       : uint32_t(stored[2 * i + 1]) << 8 | stored[2 * i];
            if (got != expected && wrong++ < 5)
                ADD_FAILURE() << "sample " << i << " of value " << rgb[i] << " stored as " << got << ", not "
                              << expected;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Limits smaller than the stored preview and a file whose chain holds only the main
// directory give -1 with their log lines; the limits stay as they were.
TEST_F(RawImageFileStoredPreviewsTest, ReadRefusals)
{
    const std::string lone = OldLayoutFile("lone.3fr");
    {
        auto file = Open(lone);
        int32_t w = 100, h = 100;
        bool fullRange = false;
        EXPECT_EQ(file->ReadPreviewImage(true, nullptr, w, h, fullRange, false, false), -1);
        EXPECT_TRUE(lgtest::LogContains("No ifd in " + lone));
        int32_t sw = 0, sh = 0;
        EXPECT_FALSE(file->GetStoredPreviewSize(sw, sh));
        // The 16-bit preview needs the second directory to follow.
        std::vector<uint16_t> rgb(30 * 20 * 3, 100);
        EXPECT_EQ(file->WritePreviewImage(true, rgb.data(), 30, 20, false, nullptr), -1);
        EXPECT_TRUE(lgtest::LogContains("No ifd1 in " + lone));
    }
    const std::string path = OldLayoutFile("limits.3fr");
    std::vector<uint16_t> rgb(60 * 40 * 3, 100);
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), 60, 40, false, nullptr), 0);
        int32_t w = 100, h = 100;
        bool fullRange = false;
        EXPECT_EQ(file->ReadPreviewImage(true, nullptr, w, h, fullRange, false, false), -1);
        EXPECT_TRUE(lgtest::LogContains("No ifd1 in " + path));
        ASSERT_EQ(file->WritePreviewImage(true, rgb.data(), 60, 40, false, nullptr), 0);
    }
    struct sCase {
        int32_t w, h;
    };
    for (const sCase& c : {sCase{59, 40}, sCase{60, 39}, sCase{10, 10}}) {
        auto file = Open(path);
        int32_t w = c.w, h = c.h;
        bool fullRange = false;
        std::vector<uint16_t> buffer(size_t(c.w) * c.h * 3);
        EXPECT_EQ(file->ReadPreviewImage(true, buffer.data(), w, h, fullRange, false, false), -1);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        char line[200];
        std::snprintf(line, sizeof line, "CRawImageFile::ReadPreviewImage() width,height=%d,%d / new w,h=60,40 in %s",
                      c.w, c.h, path.c_str());
        EXPECT_TRUE(lgtest::LogContains(line)) << lgtest::LogText();
    }
    // Sizes that cannot be stored are refused before anything is written.
    auto file = Open(path);
    EXPECT_EQ(file->WritePreviewImage(false, rgb.data(), 0, 40, false, nullptr), -1);
    EXPECT_EQ(file->WritePreviewImage(false, rgb.data(), 70000, 70000, false, nullptr), -1);
}

// While no resizer is registered the preview is written without a new thumbnail, and the
// result tells so.
TEST_F(RawImageFileStoredPreviewsTest, NoResizerNoThumbnail)
{
    SetPreviewResizeService(nullptr);
    const std::string path = OldLayoutFile("noresizer.3fr");
    std::vector<uint16_t> rgb(60 * 40 * 3, 4000);
    {
        auto file = Open(path);
        EXPECT_EQ(file->WritePreviewImage(false, rgb.data(), 60, 40, false, nullptr), -1);
        EXPECT_TRUE(lgtest::LogContains("no resizer is registered"));
    }
    auto file = Open(path);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(file->ReadPreviewRGB(nullptr, 0, w, h));
    EXPECT_EQ(w, 60);
    EXPECT_EQ(file->GetDirectory() != nullptr ? 1 : 0, 0);
    file->KeepOpen();
    EXPECT_EQ(file->GetDirectory()->FindTag(50458), nullptr);
}


/// A capture of 64 x 48 with the source information (tag 46279) and no 16-bit preview.
std::string CaptureWithoutPreview16(const std::string& path, bool bigEndian)
{
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    info.SetHostRevision("9.9.9");
    std::vector<uint8_t> record = SourceInfoRecord(info);
    auto h = MakeMetadataCapture(64, 48, false);
    h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
    EXPECT_TRUE(WriteHeaderFile(*h, path, bigEndian));
    return path;
}

// The 16-bit preview made from the raw data is written back as the preview sub-IFD;
// the source information stays in the file (exiftool sees tag 0xb4c7, our reader reads it),
// the raw data stay whole, and a second call finds the preview and makes none.
TEST_F(RawImageFileStoredPreviewsTest, CreateMissingPreview16KeepsTheSourceInformation)
{
    RegisterRawPreviewDecimator();
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        const std::string path = CaptureWithoutPreview16(folder_ / (bigEndian ? "mm.3fr" : "ii.3fr"), bigEndian);
        {
            auto file = Open(path);
            int32_t w = 0, h = 0;
            std::unique_ptr<uint16_t[]> preview = file->CreateMissingPreview16(w, h, 0, true, true);
            ASSERT_NE(preview, nullptr) << lgtest::LogText();
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
        }
        const std::string tags = lgtest::RunCommand("exiftool -u -H -IFD0:all '" + path + "'").output;
        EXPECT_NE(tags.find("0xb4c7"), std::string::npos) << tags;
        EXPECT_EQ(lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1 | grep -c Error").output, "0\n");
        ExpectRawReads(path);
        auto file = Open(path);
        ASSERT_NE(file->GetSourceInfo(), nullptr);
        EXPECT_EQ(file->GetSourceInfo()->GetHostRevision(), "9.9.9");
        int32_t w = 0, h = 0;
        ASSERT_TRUE(file->GetStoredPreviewSize(w, h)) << lgtest::LogText();
        EXPECT_EQ(file->CreateMissingPreview16(w, h, 0, false, true), nullptr);
    }
    SetPreviewDecimatorMaker(nullptr);
    SetPreviewDecimatorAddLines(nullptr);
}

// The raw header's 16-bit preview: its size within the caller's limits, a strip that holds
// less than width x height x 6 bytes read only as far as it goes (the rest black), and one
// past the end of the file read up to the end.
TEST_F(RawImageFileStoredPreviewsTest, RawHeaderPreviewStrips)
{
    const int32_t width = 20, height = 15;
    struct sCase {
        const char* name;
        int64_t cut;  // bytes taken off the strip's length (<0: the file cut there)
    };
    const sCase cases[] = {{"whole", 0}, {"short", 600}, {"past the end", -1}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ / (std::string(c.name) + ".3fr");
        auto h = MakeMetadataCapture(64, 48, false);
        std::vector<uint16_t> preview = CaptureTest::Rgb16(width, height, 100);
        h->SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(width, height), 1, false, 1);
        ASSERT_TRUE(WriteHeaderFile(*h, path, false));
        uint64_t offset = 0, length = 0;
        {
            auto file = Open(path);
            ASSERT_TRUE(file->GetPreviewStrip(offset, length, nullptr, true));
        }
        ASSERT_EQ(length, uint64_t(width) * height * 6);
        // Without the ungained flag the stored samples are divided by the ISO gain's integer part.
        {
            auto file = Open(path);
            const int gain = std::max(1, int(file->GetIsoGain()));
            ASSERT_FALSE(file->HasUngainedPreview());
            for (uint16_t& v : preview)
                v = uint16_t(gain >= 2 ? v / gain : v);
        }
        std::string bytes = lgtest::ReadFile(path);
        if (c.cut > 0) {
            // Patch the strip's byte count in the preview IFD.
            auto file = Open(path);
            file->GetRawTiffHeader()->SetIntegerTag(kPreviewIfd, 279, int32_t(length - c.cut), kTypeLong);
            int32_t w = 100, hh = 100;
            bool fullRange = false;
            std::vector<uint16_t> out(size_t(w) * hh * 3, 7);
            ASSERT_EQ(file->ReadPreviewImage(true, out.data(), w, hh, fullRange, false, false), 0);
            EXPECT_TRUE(lgtest::LogContains("holds " + std::to_string(length - c.cut) + " bytes"));
            const size_t kept = size_t(length - c.cut) / 2;
            EXPECT_TRUE(std::equal(preview.begin(), preview.begin() + ptrdiff_t(kept), out.begin()));
            EXPECT_TRUE(std::all_of(out.begin() + ptrdiff_t(kept), out.begin() + ptrdiff_t(preview.size()),
                                    [](uint16_t v) { return v == 0; }));
            continue;
        }
        if (c.cut < 0) {
            bytes.resize(size_t(offset + length / 2));
            lgtest::WriteFile(path, bytes);
        }
        auto file = Open(path);
        int32_t w = width - 1, hh = height;
        bool fullRange = false;
        std::vector<uint16_t> out(size_t(100) * 100 * 3, 7);
        EXPECT_EQ(file->ReadPreviewImage(true, out.data(), w, hh, fullRange, false, false), -1);
        EXPECT_EQ(w, width - 1);
        w = 100;
        hh = 100;
        ASSERT_EQ(file->ReadPreviewImage(true, out.data(), w, hh, fullRange, false, false), c.cut == 0 ? 0 : -1)
            << lgtest::LogText();
        EXPECT_TRUE(fullRange);
        EXPECT_EQ(w, width);
        EXPECT_EQ(hh, height);
        if (c.cut == 0) {
            EXPECT_TRUE(std::equal(preview.begin(), preview.end(), out.begin()));
        }
    }
}

class RecordingCache : public IPreviewImageCache {
public:
    int32_t AddItem(const std::string& name, const uint8_t* pixels, int32_t width, int32_t height,
                    int32_t depth) override
    {
        this->name = name;
        this->pixels.assign(pixels, pixels + size_t(width) * height * depth);
        return 0;
    }
    std::string name;
    std::vector<uint8_t> pixels;
};

// With a hand-off record the strip is reserved but not written: the record receives its
// place and the pixels, the cache a copy under the file's frame key.
TEST_F(RawImageFileStoredPreviewsTest, HandOffReceivesTheStrip)
{
    const std::string path = OldLayoutFile("handoff.3fr");
    std::vector<uint16_t> rgb = Image(60, 40, [](int x, int y, int c) { return uint16_t((x + y + c) << 6); });
    RecordingCache cache;
    sPreviewHandOff handOff;
    handOff.cache = &cache;
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), 60, 40, false, &handOff), 0);
        EXPECT_EQ(cache.name, file->GetCacheName());
    }
    ASSERT_NE(handOff.pixels, nullptr);
    EXPECT_EQ(handOff.byteCount, 60u * 40u * 3u);
    EXPECT_EQ(handOff.pixels[3 * 61 + 2], 1 + 1 + 2);
    EXPECT_EQ(cache.pixels.size(), 60u * 40u * 3u);
    EXPECT_EQ(cache.pixels[3 * 61 + 2], 4);
    std::string bytes = lgtest::ReadFile(path);
    ASSERT_GE(bytes.size(), uint64_t(handOff.stripOffset) + handOff.byteCount);
    auto file = Open(path);
    file->KeepOpen();
    EXPECT_EQ(file->GetDirectory()->GetStripOffset(0), handOff.stripOffset);
}

class HalvingCorrection : public CPreviewCorrectionService {
public:
    std::vector<uint16_t> CorrectPreview(const uint16_t* rgb, int32_t width, int32_t height, const CFileSpec&,
                                         CImageCorrection&, const sCorrectionContext*, CImageData*) const override
    {
        std::vector<uint16_t> out(rgb, rgb + size_t(width) * height * 3);
        for (uint16_t& v : out)
            v = uint16_t(v / 2);
        return out;
    }
};

class NoImageCorrection : public HalvingCorrection {
public:
    std::vector<uint16_t> CorrectPreview(const uint16_t*, int32_t, int32_t, const CFileSpec&, CImageCorrection&,
                                         const sCorrectionContext*, CImageData*) const override
    {
        return {};
    }
};

// The corrected preview: null while no preview correction is registered (logged) and when
// the correction gives no image; otherwise the corrected samples, which UpdateStoredPreview
// stores as the file's 8-bit preview.
TEST_F(RawImageFileStoredPreviewsTest, CorrectedPreview)
{
    const std::string path = OldLayoutFile("corrected.3fr");
    std::vector<uint16_t> rgb = Image(60, 40, [](int x, int, int c) { return uint16_t(x * 200 + c * 64); });
    {
        auto file = Open(path);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), 60, 40, false, nullptr), 0);
        ASSERT_EQ(file->WritePreviewImage(true, rgb.data(), 60, 40, false, nullptr), 0);
    }
    CImageCorrection correction;
    correction.ApplyEV = false;
    auto file = Open(path);
    int32_t w = 2000, h = 2000;
    EXPECT_EQ(file->UpdatePreviewImage(correction, nullptr, nullptr, w, h), nullptr);
    EXPECT_TRUE(lgtest::LogContains("no preview correction is registered"));
    SetPreviewCorrectionService(std::make_shared<NoImageCorrection>());
    EXPECT_EQ(file->UpdatePreviewImage(correction, nullptr, nullptr, w, h), nullptr);
    SetPreviewCorrectionService(std::make_shared<HalvingCorrection>());
    std::unique_ptr<uint16_t[]> corrected = file->UpdatePreviewImage(correction, nullptr, nullptr, w, h);
    ASSERT_NE(corrected, nullptr) << lgtest::LogText();
    EXPECT_EQ(w, 60);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(corrected[3 * 30 + 1], rgb[3 * 30 + 1] / 2);
    file->UpdateStoredPreview(correction, nullptr, nullptr);
    SetPreviewCorrectionService(nullptr);
    std::vector<uint8_t> stored = StripBytes(path, 1);
    ASSERT_EQ(stored.size(), 60u * 40u * 3u);
    EXPECT_EQ(stored[3 * 30 + 1], (rgb[3 * 30 + 1] / 2) >> 6);
}

// A capture turned by 90 degrees: the main directory takes the preview's sides exchanged
// and its pixels turned back by 270 degrees, so that they lie as the sensor saw them; the
// thumbnail is made from the preview as given.
TEST_F(RawImageFileStoredPreviewsTest, TurnedCaptureStoresThePreviewTurnedBack)
{
    const std::string path = folder_ / "turned.3fr";
    auto header = MakeMetadataCapture(64, 48, true);  // Orientation 6
    ASSERT_TRUE(WriteHeaderFile(*header, path, true));
    const int32_t width = 30, height = 20;
    std::vector<uint16_t> rgb =
        Image(width, height, [](int x, int y, int c) { return uint16_t((x * 8 + y) << 6 | c); });
    {
        auto file = Open(path);
        ASSERT_EQ(file->GetOrientation(), 90);
        ASSERT_EQ(file->WritePreviewImage(false, rgb.data(), width, height, false, nullptr), 0) << lgtest::LogText();
        EXPECT_EQ(file->WritePreviewImage(true, rgb.data(), width, height, false, nullptr), -1)
            << "the 16-bit preview of a capture lives in its raw header";
    }
    const std::string tiff = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1").output;
    EXPECT_NE(tiff.find("Image Width: 20 Image Length: 30"), std::string::npos) << tiff;
    std::vector<uint8_t> stored = StripBytes(path, 0);
    ASSERT_EQ(stored.size(), size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int nx = y, ny = width - 1 - x;  // a turn by 270 degrees clockwise
            ASSERT_EQ(stored[(size_t(ny) * height + nx) * 3], x * 8 + y) << x << "," << y;
        }
    auto file = Open(path);
    int32_t tw = 0, th = 0;
    ASSERT_EQ(file->ReadThumbnail(tw, th, nullptr, 0, false), 0);
    EXPECT_EQ(tw, 300);
    EXPECT_EQ(th, 200);
    ExpectRawReads(path);
}

class RecordingController : public CPreviewCacheController {
public:
    explicit RecordingController(std::string* seen) : seen_(seen) {}
    void UpdateMoviePreview(const CFileSpec& spec, CImageCorrection&, const sCorrectionContext*, CImageData*) override
    {
        *seen_ = spec.GetFullPath();
    }

private:
    std::string* seen_;
};

// A movie's preview is the preview cache controller's to render; nothing is written into
// the movie, and the file's read is done.
TEST_F(RawImageFileStoredPreviewsTest, MoviePreviewGoesToTheController)
{
    const std::string path = folder_ / "clip.mov";
    lgtest::WriteFile(path, "not a tiff");
    std::string seen;
    SetPreviewCacheController(std::make_unique<RecordingController>(&seen));
    CRawImageFile movie(CFileSpec(path.c_str(), CFileSpec::kReadOnly), true, CRawImageFile::kKindPlatformImage);
    *movie.ReadPendingFlag() = 1;
    CImageCorrection correction;
    movie.UpdateStoredPreview(correction, nullptr, nullptr);
    EXPECT_EQ(seen, path);
    EXPECT_EQ(*movie.ReadPendingFlag(), 0);
    EXPECT_EQ(lgtest::ReadFile(path), "not a tiff");
    CRawImageFile::ReleasePreviewCacheController();
}

}  // namespace

namespace {

// A full-range preview of the raw data whose samples tell whether the seams were corrected.
class FullRangePreviews : public HalvingCorrection {
public:
    std::vector<uint16_t> NewFullRangePreview(CRawImageFile&, int32_t& width, int32_t& height,
                                              bool seamCorrect) const override
    {
        ++calls;
        seamCorrected = seamCorrect;
        width = 30;
        height = 20;
        return std::vector<uint16_t>(size_t(width) * height * 3, seamCorrect ? 60000 : 50000);
    }
    mutable int calls = 0;
    mutable bool seamCorrected = false;
};

}  // namespace

// The third directory's preview is made again as full range when it is not, or when the
// split sensor's seams still want correcting; a seam correction writes the stitched flag
// back into the capture info, set while the recipe is not valid and cleared once it is.
TEST_F(RawImageFileStoredPreviewsTest, RefreshUngainedPreview)
{
    constexpr uint64_t kStitched = CRawCaptureInfo::kPreviewStitched;
    static_assert(kStitched == 0x20000);
    struct sCase {
        const char* name;
        bool stitched;      // the flag before
        bool validRecipe;
        bool fullRangeStored;
        int calls;          // previews made
        bool seamCorrected;
        bool stitchedAfter;
    };
    const sCase cases[] = {
        {"stitched_valid_full", true, true, true, 0, false, true},
        {"stitched_valid_14bit", true, true, false, 1, false, true},
        {"stitched_invalid", true, false, true, 1, true, true},
        {"clear_valid", false, true, true, 1, true, false},
        {"clear_invalid", false, false, false, 1, true, true},
    };
    std::vector<uint16_t> old = Image(30, 20, [](int x, int, int c) { return uint16_t(x * 100 + c); });
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ / (std::string(c.name) + ".3fr");
        CRawCaptureInfo info;
        info.SetFromRawVideoFrame(99, 13, 0, 100, 100, 0, 0, 40, 30, CXRect(2, 2, 38, 28));  // sensor 13: split
        info.SetRawCorrectionBits(kStitched, c.stitched);
        const uint64_t otherBits = info.GetRawCorrection() & ~kStitched;
        ASSERT_TRUE(WriteOldLayoutFile(path, info, std::vector<uint16_t>(40 * 30, 0x1010)));
        {
            auto file = Open(path);
            ASSERT_EQ(file->WritePreviewImage(false, old.data(), 30, 20, false, nullptr), 0);
            ASSERT_EQ(file->WritePreviewImage(true, old.data(), 30, 20, c.fullRangeStored, nullptr), 0);
        }
        auto service = std::make_shared<FullRangePreviews>();
        SetPreviewCorrectionService(service);
        {
            auto file = Open(path);
            sStitchRecipe recipe;
            recipe.stitchStrategy = c.validRecipe ? 0 : sStitchRecipe::kNotDetected;
            file->GetStitchInterface().SetRecipe(recipe);
            EXPECT_EQ(file->RefreshUngainedPreview(), 0) << lgtest::LogText();
        }
        SetPreviewCorrectionService(nullptr);
        EXPECT_EQ(service->calls, c.calls);
        EXPECT_EQ(service->seamCorrected, c.seamCorrected);

        auto file = Open(path);
        int32_t w = 30, h = 20;
        bool fullRange = false;
        std::vector<uint16_t> back(old.size());
        ASSERT_EQ(file->ReadPreviewImage(true, back.data(), w, h, fullRange, false, false), 0);
        EXPECT_EQ(fullRange, c.calls > 0 || c.fullRangeStored);
        if (c.calls > 0)
            EXPECT_EQ(back[3 * 17], c.seamCorrected ? 60000 : 50000);
        else
            EXPECT_EQ(back[3 * 17], old[3 * 17]);
        std::shared_ptr<CRawCaptureInfo> after = file->GetRawCaptureInfo();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ((after->GetRawCorrection() & kStitched) != 0, c.stitchedAfter);
        EXPECT_EQ(after->GetRawCorrection() & ~kStitched, otherBits);
        EXPECT_EQ(after->GetISOValue(), 100);
    }
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -IFD2:SMinSampleValue '" + (folder_ / "clear_valid.3fr") + "'").output,
              "65535 65535 65535\n");

    // Refusals: no third directory, and no full-range preview to be had; nothing is written.
    const std::string onlyEight = OldLayoutFile("only_eight.3fr");
    ASSERT_EQ(Open(onlyEight)->WritePreviewImage(false, old.data(), 30, 20, false, nullptr), 0);
    const std::string before = lgtest::ReadFile(onlyEight);
    EXPECT_EQ(Open(onlyEight)->RefreshUngainedPreview(), -1);
    EXPECT_TRUE(lgtest::LogContains("No ifd2 in " + onlyEight));
    const std::string noService = OldLayoutFile("no_service.3fr");
    {
        auto file = Open(noService);
        ASSERT_EQ(file->WritePreviewImage(false, old.data(), 30, 20, false, nullptr), 0);
        ASSERT_EQ(file->WritePreviewImage(true, old.data(), 30, 20, false, nullptr), 0);
    }
    const std::string unchanged = lgtest::ReadFile(noService);
    {
        auto file = Open(noService);
        EXPECT_EQ(file->RefreshUngainedPreview(), -1);
        EXPECT_TRUE(lgtest::LogContains("no full-range preview of " + noService + " could be made"));
    }
    EXPECT_EQ(lgtest::ReadFile(noService), unchanged);
    EXPECT_EQ(lgtest::ReadFile(onlyEight), before);
}

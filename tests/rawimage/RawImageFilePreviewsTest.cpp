// Previews and thumbnails of raw files: thumbnails of both versions, the 8-bit preview with
// its length checks, the 16-bit preview plain and lossless in every stored orientation, and
// the ungained preview written over it and read back, in both byte orders.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "processing/multishot/MultiShot.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

using namespace RawImageTest;

namespace {

constexpr int kPreviewWidth = 20;
constexpr int kPreviewHeight = 15;

class RawImageFilePreviewsTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    std::string Path(const std::string& name) const { return folder_ / name; }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }

    /// A capture whose 16-bit preview has the orientation and compression given.
    static bool WriteCapture(const std::string& path, bool bigEndian, int32_t orientation, int32_t compression,
                             const std::function<void(CRawTiffHeader&)>& edit = nullptr)
    {
        auto h = MakeMetadataCapture(64, 48, false);
        std::vector<uint16_t> preview = CaptureTest::Rgb16(kPreviewWidth, kPreviewHeight, 100);
        h->SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(kPreviewWidth, kPreviewHeight), 1, false,
                    compression);
        h->SetIntegerTag(kPreviewIfd, 274, orientation, kTypeShort);
        if (edit)
            edit(*h);
        return WriteHeaderFile(*h, path, bigEndian);
    }

    /// An interleaved image turned clockwise by degrees, written independently of the code
    /// under test.
    template <typename T>
    static std::vector<T> Turn(const std::vector<T>& source, int width, int height, int degrees)
    {
        std::vector<T> out(source.size());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                int nx = x, ny = y, nw = width;
                if (degrees == 90) {
                    nx = height - 1 - y;
                    ny = x;
                    nw = height;
                } else if (degrees == 180) {
                    nx = width - 1 - x;
                    ny = height - 1 - y;
                } else if (degrees == 270) {
                    nx = y;
                    ny = width - 1 - x;
                    nw = height;
                }
                for (int c = 0; c < 3; ++c)
                    out[(size_t(ny) * nw + nx) * 3 + c] = source[(size_t(y) * width + x) * 3 + c];
            }
        return out;
    }

    static std::vector<uint8_t> Thumbnail(uint16_t version, uint16_t width, uint16_t height, bool bigEndian)
    {
        std::vector<uint8_t> bytes(6 + (version <= 2 ? 20 : 0) + size_t(width) * height * 3);
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(bigEndian);
        stream.WriteUShort(version);
        stream.WriteUShort(width);
        stream.WriteUShort(height);
        for (size_t i = 6 + (version <= 2 ? 20 : 0); i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + version);
        return bytes;
    }

    /// The file's raw data still read whole and unchanged.
    static void ExpectRawIntact(const std::string& path)
    {
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.headerAccepted) << path;
        EXPECT_TRUE(back.rawRead) << path;
        EXPECT_EQ(back.raw, MetadataCaptureRaw()) << path;
    }

    lgtest::TempFolder folder_;
};

// A version-2 thumbnail of 160 x 120 reads 6 + 20 + 57600 bytes, a version-3 one 6 + 57600;
// the version-3 tag wins. A destination too small, a size the tag cannot hold and a file
// without thumbnail give -1.
TEST_F(RawImageFilePreviewsTest, ThumbnailsOfBothVersions)
{
    struct sCase {
        const char* name;
        std::vector<uint32_t> tags;
        std::vector<uint16_t> versions;
        uint64_t capacity;
        int32_t result;
        uint16_t version;
    };
    const sCase cases[] = {
        {"v2", {46273}, {2}, 57600, 0, 2},
        {"v3", {50458}, {3}, 57600, 0, 3},
        {"both", {46273, 50458}, {2, 3}, 57600, 0, 3},
        {"small", {50458}, {3}, 57599, -1, 0},
        {"none", {}, {}, 57600, -1, 0},
    };
    for (bool bigEndian : {true, false})
        for (const sCase& c : cases) {
            const std::string path = Path(std::string(c.name) + (bigEndian ? ".3fr" : ".fff"));
            std::vector<std::vector<uint8_t>> stored;
            auto h = MakeMetadataCapture(64, 48, true);
            for (size_t i = 0; i < c.tags.size(); ++i) {
                stored.push_back(Thumbnail(c.versions[i], 160, 120, bigEndian));
                h->SetTagBytes(kMainIfd, c.tags[i], stored.back().data(), uint32_t(stored.back().size()), true,
                               kTypeByte);
            }
            ASSERT_TRUE(WriteHeaderFile(*h, path, bigEndian));
            CRawImageFile file(Spec(path), false);
            int32_t width = 0, height = 0;
            std::vector<uint8_t> buffer(57600);
            EXPECT_EQ(file.ReadThumbnail(width, height, buffer.data(), c.capacity, true), c.result) << c.name;
            if (c.result != 0)
                continue;
            EXPECT_EQ(width, 160);
            EXPECT_EQ(height, 120);
            EXPECT_EQ(file.GetThumbnailVersion(), c.version);
            const std::vector<uint8_t>& expected = stored.back();
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.end() - 57600)) << c.name;
            EXPECT_EQ(file.ReadThumbnail(width, height, nullptr, 0, false), 0);
        }

    // A thumbnail that claims more pixels than its tag holds.
    std::vector<uint8_t> bad = Thumbnail(3, 160, 120, true);
    bad.resize(1000);
    auto h = MakeMetadataCapture(64, 48, true);
    h->SetTagBytes(kMainIfd, 50458, bad.data(), uint32_t(bad.size()), true, kTypeByte);
    ASSERT_TRUE(WriteHeaderFile(*h, Path("claims.3fr"), true));
    CRawImageFile file(Spec(Path("claims.3fr")), false);
    int32_t width = 0, height = 0;
    std::vector<uint8_t> buffer(57600);
    EXPECT_EQ(file.ReadThumbnail(width, height, buffer.data(), buffer.size(), false), -1);
}

// The 8-bit preview of the main IFD: read straight and turned; a strip longer than the size
// asked or than the destination is refused with the "Invalid preview length" line.
TEST_F(RawImageFilePreviewsTest, Preview8Bit)
{
    const std::string path = Path("preview8.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    std::vector<CXPoint> sizes = file.GetPreviewSizes();
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].x, 16);
    EXPECT_EQ(sizes[0].y, 12);
    const std::vector<uint8_t> stored = CaptureTest::Rgb8(16, 12);
    for (int rotation : {0, 90, 180, 270}) {
        std::vector<uint8_t> out(stored.size());
        ASSERT_TRUE(file.ReadPreviewRGB8(out.data(), out.size(), rotation, 16, 12)) << rotation;
        EXPECT_EQ(out, Turn(stored, 16, 12, rotation)) << rotation;
    }
    std::vector<uint8_t> out(stored.size());
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(file.ReadPreviewRGB8(out.data(), out.size(), 0, 16, 11));
    EXPECT_TRUE(lgtest::LogContains("Invalid preview length 576 expected 528"));
    EXPECT_FALSE(file.ReadPreviewRGB8(out.data(), out.size() - 1, 0, 16, 12));
}

// The 16-bit preview reads back in displayed orientation for Orientation 1, 3, 6 and 8,
// plain and lossless, in both byte orders.
TEST_F(RawImageFilePreviewsTest, Preview16InEveryOrientation)
{
    const std::vector<uint16_t> stored = CaptureTest::Rgb16(kPreviewWidth, kPreviewHeight, 100);
    struct sOrientation {
        int32_t code;
        int degrees;
    };
    for (bool bigEndian : {true, false})
        for (int32_t compression : {1, 7})
            for (const sOrientation& o : {sOrientation{1, 0}, sOrientation{3, 180}, sOrientation{6, 90},
                                          sOrientation{8, 270}}) {
                const std::string path = Path("p16_" + std::to_string(o.code) + "_" + std::to_string(compression) +
                                              (bigEndian ? ".3fr" : ".fff"));
                ASSERT_TRUE(WriteCapture(path, bigEndian, o.code, compression));
                CRawImageFile file(Spec(path), false);
                CXPoint size;
                ASSERT_TRUE(file.GetPreviewSizeInto(size, 1, nullptr));
                const bool turned = o.degrees == 90 || o.degrees == 270;
                EXPECT_EQ(size.x, turned ? kPreviewHeight : kPreviewWidth);
                std::vector<uint16_t> out(stored.size());
                ASSERT_TRUE(file.ReadPreview16(out.data(), out.size())) << path;
                EXPECT_EQ(out, Turn(stored, kPreviewWidth, kPreviewHeight, o.degrees)) << path;
                std::vector<uint16_t> again(stored.size());
                ASSERT_TRUE(file.ReadPreviewSubIFD16(again.data(), again.size()));
                EXPECT_EQ(again, out);
                EXPECT_FALSE(file.ReadPreview16(out.data(), out.size() - 1));
            }
}

// Crafted strip lengths and offsets are refused, never read past the destination.
TEST_F(RawImageFilePreviewsTest, CraftedPreviewStrips)
{
    const std::string path = Path("crafted.3fr");
    ASSERT_TRUE(WriteCapture(path, true, 1, 1));
    CRawImageFile file(Spec(path), false);
    uint64_t offset = 0, length = 0;
    int32_t compression = 0;
    ASSERT_TRUE(file.GetPreviewStrip(offset, length, &compression, true));
    EXPECT_EQ(length, uint64_t(kPreviewWidth) * kPreviewHeight * 6);
    EXPECT_EQ(compression, 1);
    std::vector<uint16_t> out(size_t(kPreviewWidth) * kPreviewHeight * 3);
    struct sCase {
        uint64_t offset;
        uint64_t length;
        int32_t compression;
        bool ok;
    };
    for (const sCase& c : {sCase{offset, length, 1, true}, sCase{offset, length + 2, 1, false},
                           sCase{uint64_t(1) << 40, length, 1, false}, sCase{offset, uint64_t(1) << 40, 1, false},
                           sCase{offset, length, 7, false}, sCase{uint64_t(1) << 40, 64, 7, false}})
        EXPECT_EQ(file.ReadPreviewStrip16(out.data(), out.size(), c.offset, c.length, c.compression), c.ok)
            << c.offset << " " << c.length << " " << c.compression;
    // A main IFD holding the 16-bit preview serves 16-bit requests; 8-bit ones fail.
    const std::string main16 = Path("main16.3fr");
    ASSERT_TRUE(WriteCapture(main16, false, 1, 1, [](CRawTiffHeader& h) {
        std::vector<uint16_t> big = CaptureTest::Rgb16(16, 12, 300);
        h.SetImage(kMainIfd, big.data(), 16, 3, CXPoint(16, 12), 1, true, 1);
    }));
    CRawImageFile sixteen(Spec(main16), false);
    EXPECT_FALSE(sixteen.GetPreviewStrip(offset, length, nullptr, false));
    ASSERT_TRUE(sixteen.GetPreviewStrip(offset, length, nullptr, true));
    EXPECT_EQ(length, 16u * 12 * 6);
    EXPECT_TRUE(sixteen.GetPreviewSizes().empty());
}

// An ungained preview in displayed orientation is written over the stored 16-bit preview,
// turned back, and reads back equal; its flag is set. A compressed slot and a short source
// are refused.
TEST_F(RawImageFilePreviewsTest, UngainedPreviewWrittenAndReadBack)
{
    for (bool bigEndian : {true, false})
        for (int32_t orientation : {1, 3, 6, 8}) {
            const std::string path =
                Path("ungained_" + std::to_string(orientation) + (bigEndian ? ".3fr" : ".fff"));
            ASSERT_TRUE(WriteCapture(path, bigEndian, orientation, 1));
            std::vector<uint16_t> displayed = CaptureTest::Rgb16(kPreviewWidth, kPreviewHeight, 900);
            {
                CRawImageFile file(Spec(path), false);
                EXPECT_FALSE(file.HasUngainedPreview());
                EXPECT_FALSE(file.WriteUngainedPreview(displayed.data(), displayed.size() - 1));
                ASSERT_TRUE(file.WriteUngainedPreview(displayed.data(), displayed.size())) << path;
                EXPECT_TRUE(file.SetUngainedPreviewFlag(true));
            }
            CRawImageFile file(Spec(path), false);
            EXPECT_TRUE(file.HasUngainedPreview());
            std::vector<uint16_t> out(displayed.size());
            ASSERT_TRUE(file.ReadPreview16(out.data(), out.size()));
            EXPECT_EQ(out, displayed) << path;
            ExpectRawIntact(path);
        }
    const std::string path = Path("ungained_lossless.3fr");
    ASSERT_TRUE(WriteCapture(path, true, 1, 7));
    CRawImageFile file(Spec(path), false);
    std::vector<uint16_t> displayed = CaptureTest::Rgb16(kPreviewWidth, kPreviewHeight, 900);
    EXPECT_FALSE(file.WriteUngainedPreview(displayed.data(), displayed.size()));
    file.SetNoPreviewGain(true);
    EXPECT_TRUE(file.GetNoPreviewGain());
}

// Turns of images of odd sizes (single rows and columns, blocks of rows cut at their edges,
// the last source column whose pixels have no bytes after them) agree with a plain
// pixel-by-pixel turn, whole and a band of rows at a time, for the 8-bit and the 16-bit RGB
// pixels of the previews.
TEST_F(RawImageFilePreviewsTest, TurnsAcrossCopyTiles)
{
    struct sSize {
        int width;
        int height;
    };
    // 1931 x 1451 is large enough (8 MiB of 8-bit pixels) for the quarter turns to stream
    // their whole cache lines past the caches.
    const sSize sizes[] = {{70, 45}, {1, 1}, {1, 301}, {301, 1}, {257, 263}, {3, 517}, {1931, 1451}};
    for (const sSize& size : sizes) {
        const int width = size.width, height = size.height;
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        const std::vector<uint8_t> rgb8 = CaptureTest::Rgb8(width, height);
        const std::vector<uint16_t> rgb16 = CaptureTest::Rgb16(width, height, 3);
        for (int degrees : {0, 90, 180, 270}) {
            const std::string what = name + " by " + std::to_string(degrees);
            std::vector<uint8_t> out8(rgb8.size());
            int32_t w = width, h = height;
            ASSERT_TRUE(CRawImageFileData::RotateCopyPixels(out8.data(), rgb8.data(), &w, &h, 24, degrees));
            const std::vector<uint8_t> expected8 = Turn(rgb8, width, height, degrees);
            EXPECT_EQ(out8, expected8) << what;
            std::vector<uint16_t> out16(rgb16.size());
            w = width, h = height;
            ASSERT_TRUE(CRawImageFileData::RotateCopyPixels(out16.data(), rgb16.data(), &w, &h, 48, degrees));
            const std::vector<uint16_t> expected16 = Turn(rgb16, width, height, degrees);
            EXPECT_EQ(out16, expected16) << what;
            EXPECT_EQ(w, degrees % 180 == 0 ? width : height);
            // Turned a band of rows at a time, as a strip is read; each band from a buffer
            // of its own size, so that a read past a band's end shows under the sanitizers.
            for (int band : {1, 7, 32, 129, height}) {
                std::vector<uint8_t> banded8(rgb8.size());
                std::vector<uint16_t> banded16(rgb16.size());
                for (int first = 0; first < height; first += band) {
                    const int last = std::min(height, first + band);
                    const size_t from = size_t(first) * width * 3, to = size_t(last) * width * 3;
                    const std::vector<uint8_t> rows8(rgb8.begin() + ptrdiff_t(from), rgb8.begin() + ptrdiff_t(to));
                    const std::vector<uint16_t> rows16(rgb16.begin() + ptrdiff_t(from),
                                                       rgb16.begin() + ptrdiff_t(to));
                    ASSERT_TRUE(CRawImageFileData::RotateCopyRows(banded8.data(), rows8.data(), width, height, 3,
                                                                  degrees, first, last));
                    ASSERT_TRUE(CRawImageFileData::RotateCopyRows(banded16.data(), rows16.data(), width, height, 6,
                                                                  degrees, first, last));
                }
                EXPECT_EQ(banded8, expected8) << what << " in bands of " << band;
                EXPECT_EQ(banded16, expected16) << what << " in bands of " << band;
            }
        }
    }
    const int width = 70, height = 45;
    const std::vector<uint16_t> rgb16 = CaptureTest::Rgb16(width, height, 3);
    std::vector<uint16_t> out(rgb16.size());
    EXPECT_FALSE(CRawImageFileData::RotateCopyRows(out.data(), rgb16.data(), width, height, 6, 90, 40, 46));
    EXPECT_FALSE(CRawImageFileData::RotateCopyRows(out.data(), rgb16.data(), width, height, 4, 90, 0, 1));
    EXPECT_FALSE(CRawImageFileData::RotateCopyRows(out.data(), rgb16.data(), width, height, 6, 45, 0, 1));
}

// Previews of odd sizes larger than several read bands (read and turned on several threads)
// come out whole in every orientation and both byte orders: the 16-bit preview by its
// Orientation, the 8-bit one by the rotation asked.
TEST_F(RawImageFilePreviewsTest, LargePreviewsTurnAcrossReadBands)
{
    const int width = 601, height = 517;
    const std::vector<uint16_t> stored16 = CaptureTest::Rgb16(width, height, 7);
    const std::vector<uint8_t> stored8 = CaptureTest::Rgb8(width, height);
    struct sOrientation {
        int32_t code;
        int degrees;
    };
    for (bool bigEndian : {true, false})
        for (const sOrientation& o :
             {sOrientation{1, 0}, sOrientation{3, 180}, sOrientation{6, 90}, sOrientation{8, 270}}) {
            const std::string path = Path("large_" + std::to_string(o.code) + (bigEndian ? ".3fr" : ".fff"));
            auto h = MakeMetadataCapture(64, 48, false);
            h->SetImage(kMainIfd, stored8.data(), 8, 3, CXPoint(width, height), 1, true, 1);
            h->SetImage(kPreviewIfd, stored16.data(), 16, 3, CXPoint(width, height), 1, false, 1);
            h->SetIntegerTag(kPreviewIfd, 274, o.code, kTypeShort);
            ASSERT_TRUE(WriteHeaderFile(*h, path, bigEndian));
            CRawImageFile file(Spec(path), false);
            std::vector<uint16_t> out16(stored16.size());
            ASSERT_TRUE(file.ReadPreview16(out16.data(), out16.size())) << path;
            EXPECT_EQ(out16, Turn(stored16, width, height, o.degrees)) << path;
            std::vector<uint8_t> out8(stored8.size());
            ASSERT_TRUE(file.ReadPreviewRGB8(out8.data(), out8.size(), o.degrees, width, height)) << path;
            EXPECT_EQ(out8, Turn(stored8, width, height, o.degrees)) << path;
        }
}

}  // namespace

// The ungained preview made again from the raw samples of a written capture (raw crop at
// (2, 2), turned by 90 degrees, white level 16383): against the block means of the samples
// the test wrote (factor 2 keeps every sample of a block) scaled to 16 bits and turned, in
// both byte orders; written back, it is what the file's 16-bit preview reads. A wrong size
// and a missing decimator give false with the flag cleared.
TEST_F(RawImageFilePreviewsTest, RecalculatedPreviewFollowsTheRawSamples)
{
    struct sRegistered {
        sRegistered() { RegisterRawPreviewDecimator(); }
        ~sRegistered()
        {
            SetPreviewDecimatorMaker(nullptr);
            SetPreviewDecimatorAddLines(nullptr);
        }
    };
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(64, 48, 7);
    // The unturned block grid is 15 x 20; each block starts at (2 + 2 bx, 2 + 2 by).
    const int gridWidth = kPreviewHeight, gridHeight = kPreviewWidth;
    std::vector<double> grid(size_t(gridWidth) * gridHeight * 3);
    for (int by = 0; by < gridHeight; ++by)
        for (int bx = 0; bx < gridWidth; ++bx) {
            const size_t at = size_t(2 + 2 * by) * 64 + size_t(2 + 2 * bx);
            double* rgb = &grid[(size_t(by) * gridWidth + bx) * 3];
            rgb[0] = raw[at];
            rgb[1] = (raw[at + 1] + raw[at + 64]) / 2.0;
            rgb[2] = raw[at + 65];
        }
    const std::vector<double> displayed = Turn(grid, gridWidth, gridHeight, 90);
    const double scale = 65535.0 / 16383.0;
    auto expectNear = [&](const std::vector<uint16_t>& out, const std::string& what) {
        int wrong = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs(double(out[i]) - displayed[i] * scale) > 6 && ++wrong <= 5)
                ADD_FAILURE() << what << " sample " << i << ": " << out[i] << " for " << displayed[i] * scale;
    };
    for (bool bigEndian : {true, false}) {
        sRegistered registered;
        const std::string path = Path(std::string("recalc") + (bigEndian ? ".3fr" : ".fff"));
        ASSERT_TRUE(WriteCapture(path, bigEndian, 6, 1));
        std::vector<uint16_t> out(size_t(kPreviewWidth) * kPreviewHeight * 3, 0);
        {
            CRawImageFile file(Spec(path), false);
            file.SetNoPreviewGain(true);
            bool made = false;
            ASSERT_TRUE(file.RecalcUngainedPreview(out.data(), out.size(), kPreviewWidth, kPreviewHeight, made, false))
                << path << lgtest::LogText();
            EXPECT_TRUE(made);
            expectNear(out, path);
            EXPECT_FALSE(file.HasUngainedPreview()) << "nothing written without write-back";

            bool flag = true;
            EXPECT_FALSE(file.RecalcUngainedPreview(out.data(), out.size(), kPreviewWidth - 2, kPreviewHeight, flag,
                                                    false));
            EXPECT_FALSE(flag);
            EXPECT_TRUE(lgtest::LogContains("RecalcUngainedPreview: preview sizes mismatch"));
            EXPECT_FALSE(file.RecalcUngainedPreview(out.data(), out.size() - 1, kPreviewWidth, kPreviewHeight, flag,
                                                    false));
            // Written back, the recalculated preview replaces the stored one.
            std::vector<uint16_t> written(out.size(), 0);
            ASSERT_TRUE(file.RecalcUngainedPreview(written.data(), written.size(), kPreviewWidth, kPreviewHeight, flag,
                                                   true));
            EXPECT_EQ(written, out);
        }
        CRawImageFile reopened(Spec(path), false);
        EXPECT_TRUE(reopened.HasUngainedPreview());
        std::vector<uint16_t> back(out.size(), 0);
        ASSERT_TRUE(reopened.ReadPreview16(back.data(), back.size()));
        EXPECT_EQ(back, out) << path;
        ExpectRawIntact(path);
    }
    // Without a decimator nothing can be made.
    const std::string path = Path("recalc_nodecimator.3fr");
    ASSERT_TRUE(WriteCapture(path, true, 6, 1));
    CRawImageFile file(Spec(path), false);
    std::vector<uint16_t> out(size_t(kPreviewWidth) * kPreviewHeight * 3, 0);
    bool flag = true;
    EXPECT_FALSE(file.RecalcUngainedPreview(out.data(), out.size(), kPreviewWidth, kPreviewHeight, flag, false));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(lgtest::LogContains("RecalcUngainedPreview->NewUncorrectedPreviewImage returned NULL newRawPreview"));
}

namespace {

// The ungained preview of multi-shot captures (three components, and four shots) made again
// from one shot's Bayer plane, in bands of two rows, unturned: asked with the flag set, against
// the block means the test takes from the samples it wrote (factor 2, red on even rows and
// columns) less the black level, in both byte orders. The decimator holds the ISO gain of white
// level 16383 in its output's bit remapping, which the flag takes out again: written back
// without it, the file's 16-bit preview is the remapped output. Without the extraction nothing
// is made.
TEST_F(RawImageFilePreviewsTest, MultiShotPreviewFromOneShot)
{
    struct sRegistered {
        sRegistered()
        {
            RegisterRawPreviewDecimator();
            RegisterMultiShotServices();
        }
        ~sRegistered()
        {
            SetPreviewDecimatorMaker(nullptr);
            SetPreviewDecimatorAddLines(nullptr);
            SetBayerExtractor(nullptr);
        }
    };
    constexpr int kRawWidth = 64, kRawHeight = 48, kWidth = 32, kHeight = 24;
    auto write = [](const std::string& path, bool bigEndian, int components, std::vector<uint16_t>& raw) {
        raw.resize(size_t(kRawWidth) * kRawHeight * components);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = uint16_t(1200 + (i * 37) % 13000);
        auto h = MakeMetadataCapture(kRawWidth, kRawHeight, false);
        h->SetImage(kRawIfd, raw.data(), 16, components, CXPoint(kRawWidth, kRawHeight), 0, false, 1);
        const std::vector<uint16_t> preview = CaptureTest::Rgb16(kWidth, kHeight, 100);
        h->SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(kWidth, kHeight), 1, false, 1);
        h->SetIntegerTag(kPreviewIfd, 274, 1, kTypeShort);
        const int32_t shots[10] = {4, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        h->SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, shots, 10, kTypeSLong);
        return WriteHeaderFile(*h, path, bigEndian);
    };
    for (int components : {3, 4})
        for (bool bigEndian : {true, false}) {
            SCOPED_TRACE(::testing::Message() << components << " components, "
                                              << (bigEndian ? "big-endian" : "little-endian"));
            sRegistered registered;
            const std::string path = Path("multi" + std::to_string(components) + (bigEndian ? ".3fr" : ".fff"));
            std::vector<uint16_t> raw;
            ASSERT_TRUE(write(path, bigEndian, components, raw));
            // Shot 0 of four; for three components the sample of the pixel's Bayer colour.
            auto plane = [&](int x, int y) {
                const size_t pixel = size_t(y) * kRawWidth + x;
                return double(components == 4 ? raw[pixel * 4] : raw[pixel * 3 + (x & 1) + (y & 1)]);
            };
            std::vector<uint16_t> out(size_t(kWidth) * kHeight * 3, 0);
            std::vector<uint16_t> written(out.size(), 0);
            {
                CRawImageFile file(Spec(path), false);
                ASSERT_EQ(file.GetShotCount(), 4);
                ASSERT_EQ(file.GetComponentCount(), components);
                const double black = file.GetBlackLevel();
                const double gain = file.GetIsoGain();
                ASSERT_EQ(gain, 4.0);
                bool flag = true;
                ASSERT_TRUE(file.RecalcUngainedPreview(out.data(), out.size(), kWidth, kHeight, flag, false))
                    << lgtest::LogText();
                EXPECT_TRUE(flag);
                int wrong = 0;
                for (int by = 0; by < kHeight; ++by)
                    for (int bx = 0; bx < kWidth; ++bx) {
                        const int x = 2 * bx, y = 2 * by;
                        const double rgb[3] = {plane(x, y), (plane(x + 1, y) + plane(x, y + 1)) / 2,
                                               plane(x + 1, y + 1)};
                        for (int c = 0; c < 3; ++c) {
                            const double expected = std::max(0.0, rgb[c] - black);
                            const uint16_t got = out[(size_t(by) * kWidth + bx) * 3 + c];
                            if (std::abs(got - expected) > 8 && ++wrong <= 5)
                                ADD_FAILURE() << "block " << bx << ", " << by << " channel " << c << ": " << got
                                              << " for " << expected;
                        }
                    }
                EXPECT_FALSE(file.HasUngainedPreview());
                // Written back without the flag: the decimator's remapped output.
                flag = false;
                ASSERT_TRUE(file.RecalcUngainedPreview(written.data(), written.size(), kWidth, kHeight, flag, true));
                EXPECT_TRUE(flag);
                EXPECT_NE(written, out);
                std::vector<uint16_t> undone = written;
                ShiftPreviewBits(undone.data(), 4, undone.size());
                EXPECT_EQ(undone, out);
            }
            CRawImageFile reopened(Spec(path), false);
            EXPECT_TRUE(reopened.HasUngainedPreview());
            std::vector<uint16_t> back(out.size(), 0);
            ASSERT_TRUE(reopened.ReadPreview16(back.data(), back.size()));
            EXPECT_EQ(back, written);
            // Without the extraction nothing is made.
            SetBayerExtractor(nullptr);
            gDebugManager->ClearLogLines();
            bool flag = true;
            EXPECT_FALSE(reopened.RecalcUngainedPreview(out.data(), out.size(), kWidth, kHeight, flag, false));
            EXPECT_FALSE(flag);
            EXPECT_TRUE(lgtest::LogContains("no multi-shot extraction is registered"));
        }
}

}  // namespace

namespace {

// A big-endian file of the oldest layout, without raw sub-IFD (so without raw header): IFD0
// a 4 x 3 8-bit image with the raw samples (46275) and the source information (46279) in
// private tags, IFD1 another small image and IFD2 the 16-bit RGB preview of previewWidth x
// previewHeight.
bool WriteDirectoryOnlyFile(const std::string& path, const std::vector<uint16_t>& raw, CRawCaptureInfo& info,
                            int previewWidth, int previewHeight)
{
    CSourceInfo source;
    source.SetSourceType(CSourceInfo::kCameraRaw);
    source.SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(info));
    const std::vector<uint8_t> record = SourceInfoRecord(source);
    struct sEntry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;  // the value in file order; more than 4 bytes lie after the IFDs
    };
    auto u32 = [](uint32_t x) {
        return std::vector<uint8_t>{uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
    };
    auto u16 = [](uint16_t x) { return std::vector<uint8_t>{uint8_t(x >> 8), uint8_t(x), 0, 0}; };
    std::vector<uint8_t> samples;
    for (uint16_t v : raw) {
        samples.push_back(uint8_t(v >> 8));
        samples.push_back(uint8_t(v));
    }
    const uint32_t previewBytes = uint32_t(previewWidth) * uint32_t(previewHeight) * 6;
    auto image = [&](uint32_t width, uint32_t height, uint16_t bits, std::vector<uint8_t> pixels) {
        std::vector<sEntry> entries = {
            {256, 4, 1, u32(width)},
            {257, 4, 1, u32(height)},
            {258, 3, 3, {uint8_t(bits >> 8), uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits), uint8_t(bits >> 8),
                         uint8_t(bits)}},
            {259, 3, 1, u16(1)},
            {262, 3, 1, u16(2)},
            {273, 4, 1, pixels},  // the strip: its bytes, placed after the IFDs
            {277, 3, 1, u16(3)},
            {278, 4, 1, u32(height)},
            {279, 4, 1, u32(uint32_t(pixels.size()))},
        };
        return entries;
    };
    std::vector<std::vector<sEntry>> ifds = {image(4, 3, 8, std::vector<uint8_t>(36, 0x40)),
                                             image(2, 2, 8, std::vector<uint8_t>(12, 0x20)),
                                             image(uint32_t(previewWidth), uint32_t(previewHeight), 16,
                                                   std::vector<uint8_t>(previewBytes, 0x11))};
    ifds[0].push_back({271, 2, uint32_t(std::strlen(kTestMake)) + 1,
                       std::vector<uint8_t>(kTestMake, kTestMake + std::strlen(kTestMake) + 1)});
    ifds[0].push_back({46275, 3, uint32_t(raw.size()), samples});
    ifds[0].push_back({46279, 1, uint32_t(record.size()), record});
    for (auto& entries : ifds)
        std::sort(entries.begin(), entries.end(), [](const sEntry& a, const sEntry& b) { return a.tag < b.tag; });
    uint32_t valuesAt = 8;
    for (const auto& entries : ifds)
        valuesAt += 2 + 12 * uint32_t(entries.size()) + 4;
    std::vector<uint8_t> file = {'M', 'M', 0, 42, 0, 0, 0, 8};
    std::vector<uint8_t> values;
    for (size_t d = 0; d < ifds.size(); ++d) {
        file.push_back(uint8_t(ifds[d].size() >> 8));
        file.push_back(uint8_t(ifds[d].size()));
        for (const sEntry& e : ifds[d]) {
            for (uint8_t b : {uint8_t(e.tag >> 8), uint8_t(e.tag), uint8_t(e.type >> 8), uint8_t(e.type)})
                file.push_back(b);
            for (uint8_t b : u32(e.count))
                file.push_back(b);
            std::vector<uint8_t> field = e.data;
            if (e.tag == 273 || field.size() > 4) {
                field = u32(valuesAt + uint32_t(values.size()));
                values.insert(values.end(), e.data.begin(), e.data.end());
                if (values.size() % 2 != 0)
                    values.push_back(0);
            }
            field.resize(4, 0);
            file.insert(file.end(), field.begin(), field.end());
        }
        const uint32_t next = d + 1 < ifds.size() ? uint32_t(file.size()) + 4 : 0;
        for (uint8_t b : u32(next))
            file.push_back(b);
    }
    file.insert(file.end(), values.begin(), values.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return bool(out);
}

// Files without raw header: the ungained preview made again from the first directory's raw
// samples against the block means the test takes from them (a single shot from its raw crop at
// (2, 2); four shots of three components over the capture's crop size from (0, 0), each pixel's
// Bayer colour), and written back into the third directory's 16-bit strip (flag set, read back
// by a new object's directory). A preview strip too short for the preview fails.
TEST_F(RawImageFilePreviewsTest, PreviewWithoutRawHeader)
{
    struct sRegistered {
        sRegistered()
        {
            RegisterRawPreviewDecimator();
            RegisterMultiShotServices();
        }
        ~sRegistered()
        {
            SetPreviewDecimatorMaker(nullptr);
            SetPreviewDecimatorAddLines(nullptr);
            SetBayerExtractor(nullptr);
        }
    } registered;
    constexpr int kRawWidth = 64, kRawHeight = 48;
    struct sCase {
        const char* name;
        int shots;
        int width, height;  // the preview
        int left, top;      // where block (0, 0) starts
        int rawWidth, rawHeight, components;
    };
    const sCase cases[] = {{"single", 1, 30, 22, 2, 2, kRawWidth, kRawHeight, 1},
                           {"four shots", 4, 30, 22, 0, 0, 60, 44, 3}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> raw(size_t(c.rawWidth) * c.rawHeight * c.components);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = uint16_t(300 + (i * 53) % 9000);
        CRawCaptureInfo info;
        info.SetFromRawVideoFrame(99, 13, 0, 100, 100, 0, 0, kRawWidth, kRawHeight,
                                  CXRect(2, 2, kRawWidth - 2, kRawHeight - 2));
        info.GetBufferInfo().SetShotCount(c.shots);
        const std::string path = Path(std::string("noheader_") + std::to_string(c.shots) + ".3fr");
        ASSERT_TRUE(WriteDirectoryOnlyFile(path, raw, info, c.width, c.height));
        auto sample = [&](int x, int y) {
            const size_t pixel = size_t(y) * c.rawWidth + x;
            return double(c.components == 1 ? raw[pixel] : raw[pixel * 3 + (x & 1) + (y & 1)]);
        };
        std::vector<uint16_t> out(size_t(c.width) * c.height * 3, 0);
        {
            CRawImageFile file(Spec(path), false);
            ASSERT_EQ(file.GetRawTiffHeader(), nullptr);
            ASSERT_EQ(file.GetShotCount(), c.shots);
            EXPECT_EQ(file.GetIsoGain(), 1.0);
            bool flag = true;
            ASSERT_TRUE(file.RecalcUngainedPreview(out.data(), out.size(), c.width, c.height, flag, true))
                << lgtest::LogText();
            EXPECT_TRUE(flag);
            int wrong = 0;
            for (int by = 0; by < c.height; ++by)
                for (int bx = 0; bx < c.width; ++bx) {
                    const int x = c.left + 2 * bx, y = c.top + 2 * by;
                    const double rgb[3] = {sample(x, y), (sample(x + 1, y) + sample(x, y + 1)) / 2,
                                           sample(x + 1, y + 1)};
                    for (int ch = 0; ch < 3; ++ch) {
                        const uint16_t got = out[(size_t(by) * c.width + bx) * 3 + ch];
                        if (std::abs(got - rgb[ch]) > 2 && ++wrong <= 5)
                            ADD_FAILURE() << "block " << bx << ", " << by << " channel " << ch << ": " << got
                                          << " for " << rgb[ch];
                    }
                }
        }
        CRawImageFile reopened(Spec(path), false);
        EXPECT_TRUE(reopened.HasUngainedPreview());
        {
            CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
            CImageFileDirectory root(&stream, true, false);
            ASSERT_NE(root.GetNext(), nullptr);
            CImageFileDirectory* third = root.GetNext()->GetNext();
            ASSERT_NE(third, nullptr);
            uint64_t bytes = 0;
            CStream* strip = third->GetStripStream(0, &bytes);
            ASSERT_NE(strip, nullptr);
            ASSERT_EQ(bytes, out.size() * 2);
            std::vector<uint8_t> stored(static_cast<size_t>(bytes));
            strip->ReadBytes(stored.data(), stored.size());
            std::vector<uint16_t> back(out.size());
            for (size_t i = 0; i < back.size(); ++i)
                back[i] = uint16_t(stored[2 * i] << 8 | stored[2 * i + 1]);
            EXPECT_EQ(back, out);
        }
        // A preview larger than the third directory's strip is not written.
        std::vector<uint16_t> larger(size_t(c.width + 2) * c.height * 3, 0);
        bool flag = true;
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(reopened.RecalcUngainedPreview(larger.data(), larger.size(), c.width + 2, c.height, flag, true));
        EXPECT_FALSE(flag);
        EXPECT_TRUE(lgtest::LogContains("has no preview strip"));
    }
}

}  // namespace

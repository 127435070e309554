// Previews and thumbnails of raw files: thumbnails of both versions, the 8-bit preview with
// its length checks, the 16-bit preview plain and lossless in every stored orientation, and
// the ungained preview written over it and read back, in both byte orders.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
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
    const sSize sizes[] = {{70, 45}, {1, 1}, {1, 301}, {301, 1}, {257, 263}, {3, 517}};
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

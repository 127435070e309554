// The raw data of the raw file object over captures of the capture writer: the full read in
// both byte orders, uncompressed and lossless (LibRaw reads the same uncompressed samples),
// short and missing buffers, the 10-bit sensor, and rectangles read through the cached block.

#include "RawImageFileFixture.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstring>
#include <filesystem>

using namespace RawImageTest;

namespace {

constexpr int kWidth = 50;
constexpr int kHeight = 40;

class RawImageFileRawData : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    /// Writes a capture of kWidth x kHeight of the given samples; its path.
    std::string Write(const std::string& name, const std::vector<uint16_t>& raw, bool bigEndian, bool compress,
                      int32_t sensorType = 13)
    {
        CaptureTest::sCapture c;
        c.width = kWidth;
        c.height = kHeight;
        c.compress = compress;
        auto h = CaptureTest::MakeCapture(c, raw);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensorType, kTypeLong);
        std::string path = folder_ / name;
        EXPECT_TRUE(WriteHeaderFile(*h, path, bigEndian));
        return path;
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path)
    {
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }

    lgtest::TempFolder folder_;
};

TEST_F(RawImageFileRawData, ReadsExactlyTheSamplesWritten)
{
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(kWidth, kHeight, 3);
    struct sCase {
        const char* name;
        bool bigEndian;
        bool compress;
    } cases[] = {{"little.3fr", false, false}, {"big.3fr", true, false}, {"little-lossless.fff", false, true},
                 {"big-lossless.fff", true, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write(c.name, raw, c.bigEndian, c.compress);
        auto file = Open(path);
        ASSERT_FALSE(file->IsOpenFailed());
        uint64_t offset = 0, length = 0;
        ASSERT_TRUE(file->GetRawDataPosition(offset, length));
        EXPECT_GT(offset, 0u);
        if (!c.compress) {
            EXPECT_EQ(length, raw.size() * 2);
        }

        std::vector<uint16_t> samples(raw.size());
        uint64_t count = samples.size();
        ASSERT_EQ(file->ReadRawData(samples.data(), count, false, true, nullptr), raw.size());
        EXPECT_EQ(count, raw.size());
        EXPECT_EQ(samples, raw);

        if (!c.compress) {
            LibRaw libraw;
            ASSERT_EQ(libraw.open_file(path.c_str()), LIBRAW_SUCCESS);
            ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
            ASSERT_NE(libraw.imgdata.rawdata.raw_image, nullptr);
            EXPECT_EQ(std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image,
                                            libraw.imgdata.rawdata.raw_image + raw.size()),
                      samples);
        }
    }
}

TEST_F(RawImageFileRawData, BufferEdges)
{
    std::vector<uint16_t> raw = CaptureTest::BayerImage(kWidth, kHeight, 5);
    for (uint16_t& v : raw)
        v &= 1023;
    const std::string plain = Write("plain.3fr", raw, true, false);
    const std::string tenBit = Write("tenbit.3fr", raw, true, false, 18);
    constexpr uint16_t kGuard = 0xBEEF;
    struct sCase {
        const char* name;
        const std::string* path;
        bool buffer;
        uint64_t capacity;
        uint64_t result;
        uint64_t count;
        uint16_t shift;
        const char* log;
    } cases[] = {
        {"no buffer gives the size", &plain, false, 0, 0, raw.size(), 0, nullptr},
        {"short buffer gets what fits", &plain, true, 1000, 1000, 1000, 0, "ReadRawData buffer too small 2000 > 1000"},
        {"capacity 0 reads all", &plain, true, 0, raw.size(), raw.size(), 0, nullptr},
        {"10-bit sensor shifted to 16 bits", &tenBit, true, raw.size(), raw.size(), raw.size(), 6, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Open(*c.path);
        std::vector<uint16_t> samples(raw.size() + 8, kGuard);
        uint64_t count = c.capacity;
        EXPECT_EQ(file->ReadRawData(c.buffer ? samples.data() : nullptr, count, false, true, nullptr), c.result);
        EXPECT_EQ(count, c.count);
        for (uint64_t i = 0; i < c.result; ++i)
            ASSERT_EQ(samples[i], uint16_t(raw[i] << c.shift)) << i;
        // Nothing past what was delivered is touched.
        for (uint64_t i = c.result; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], kGuard) << i;
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log));
        }
    }
    // A stored 1023 reads as 65472.
    std::vector<uint16_t> all(raw.size(), 1023);
    auto file = Open(Write("white.3fr", all, false, false, 18));
    uint64_t count = all.size();
    ASSERT_EQ(file->ReadRawData(all.data(), count, false, true, nullptr), all.size());
    EXPECT_EQ(all[0], 65472);
}

TEST_F(RawImageFileRawData, ReadCropUsesTheCachedBlock)
{
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(kWidth, kHeight, 9);
    const std::string path = Write("crop.3fr", raw, false, true);
    auto file = Open(path);
    auto expectRect = [&](const std::vector<uint16_t>& out, const CXRect& r, int stride) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                ASSERT_EQ(out[size_t(y - r.top) * stride + (x - r.left)], raw[size_t(y) * kWidth + x]) << x << "," << y;
    };
    CXRect first(4, 6, 20, 16);
    std::vector<uint16_t> out(16 * 10);
    ASSERT_TRUE(file->ReadCrop(out.data(), out.size(), 16, first, nullptr));
    expectRect(out, first, 16);

    // The block is kept: with the file gone a rectangle inside it is still delivered.
    std::filesystem::rename(path, path + ".away");
    CXRect second(30, 20, 50, 40);
    std::vector<uint16_t> out2(24 * 20, 0);
    ASSERT_TRUE(file->ReadCrop(out2.data(), out2.size(), 24, second, nullptr));
    expectRect(out2, second, 24);

    // Refused, nothing written: a rectangle outside the block, a destination too small.
    std::vector<uint16_t> guard(24 * 20, 7);
    EXPECT_FALSE(file->ReadCrop(guard.data(), guard.size(), 24, CXRect(40, 30, 60, 40), nullptr));
    EXPECT_FALSE(file->ReadCrop(guard.data(), 24 * 19, 24, second, nullptr));
    EXPECT_EQ(guard, std::vector<uint16_t>(24 * 20, 7));
}

TEST_F(RawImageFileRawData, ReadCropFailsWhenNothingCanBeRead)
{
    const std::string path = Write("gone.3fr", CaptureTest::BayerImage(kWidth, kHeight, 2), false, false);
    auto file = Open(path);
    std::filesystem::remove(path);
    std::vector<uint16_t> out(100, 7);
    EXPECT_FALSE(file->ReadCrop(out.data(), out.size(), 10, CXRect(0, 0, 10, 10), nullptr));
    EXPECT_EQ(out, std::vector<uint16_t>(100, 7));
    // A second try finds no stale block standing for the data.
    EXPECT_FALSE(file->ReadCrop(out.data(), out.size(), 10, CXRect(0, 0, 10, 10), nullptr));
}

}  // namespace

namespace {

class RawImageFileRawWrite : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    lgtest::TempFolder folder_;
};

TEST_F(RawImageFileRawWrite, CropAndMultiShotTablesGoIntoTheHeader)
{
    auto header = MakeMetadataCapture(64, 48, false);
    CRawImageFile file(std::move(header), "memory", 0, 0);
    ASSERT_TRUE(file.SetRawCrop(CXRect(6, 4, 56, 44)));
    CXRect crop;
    ASSERT_TRUE(file.GetRawCrop(crop));
    EXPECT_EQ(crop, CXRect(6, 4, 56, 44));

    // Four shots without positions: 4, -1 and eight zeros; more than 16 shots are refused.
    ASSERT_TRUE(file.SetMultiShot(4, nullptr));
    int32_t values[34] = {};
    uint32_t count = 34;
    ASSERT_TRUE(CRawImageFileData::GetMultiShot(file.GetRawTiffHeader(), values, &count));
    EXPECT_EQ(std::vector<int32_t>(values, values + count), (std::vector<int32_t>{4, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(file.GetShotCount(), 4);
    EXPECT_FALSE(file.SetMultiShot(17, nullptr));

    // exiftool reads the crop from the raw sub-IFD of the written file.
    file.SetMultiShot(1, nullptr);
    std::string path = folder_ / "crop.3fr";
    ASSERT_TRUE(WriteHeaderFile(*file.GetRawTiffHeader(), path, true));
    lgtest::CommandResult r =
        lgtest::RunCommand("exiftool -s -s -s -n -SubIFD:DefaultCropOrigin -SubIFD:DefaultCropSize '" + path + "'");
    EXPECT_EQ(r.output, "6 4\n50 40\n");

    // A new empty header replaces the old one; operations then find no raw crop.
    CRawTiffHeader* empty = file.SetRawTiffHeader(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(file.GetRawTiffHeader(), empty);
    EXPECT_FALSE(file.GetRawCrop(crop));
}

TEST_F(RawImageFileRawWrite, RawStripHoldsACopyOfTheSamples)
{
    CRawImageFile file(MakeMetadataCapture(16, 12, false), "memory", 0, 0);
    std::vector<uint16_t> samples(6 * 4);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(1000 + i);
    ASSERT_TRUE(file.WriteRawStrip(6, 4, samples.data()));
    std::vector<uint16_t> expected = samples;
    samples.assign(samples.size(), 0);  // the caller's memory may go
    const void* data = nullptr;
    int32_t type = 0;
    uint32_t count = 0, value = 0;
    ASSERT_TRUE(file.GetRawTiffHeader()->GetTagInfo(kRawIfd, 46275, type, count, value, &data));
    EXPECT_EQ(type, kTypeShort);
    ASSERT_EQ(count, expected.size());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size() * 2), 0);
    EXPECT_FALSE(file.WriteRawStrip(70000, 70000, samples.data()));
}

}  // namespace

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

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

using namespace RawImageTest;

namespace {

// The image has 50 * 40 = 2000 samples. The literal "2000 > 1000" in the expected log line and the
// crop rectangles below depend on these sizes, so change them together.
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
        // The sensor type decides how samples are delivered on reading: the default 13 returns
        // them as stored, while BufferEdges passes 18 and gets them shifted up from 10 to 16 bits.
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensorType, kTypeLong);
        std::string path = folder_ / name;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string. After a failed write the path is still returned.
        EXPECT_TRUE(WriteHeaderFile(*h, path, bigEndian));
        return path;
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path)
    {
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }

    // GoogleTest builds a new fixture object for each test, so each test gets its own folder
    // object.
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
        // Two bytes per sample give 4000 bytes here. The length of lossless data depends on the
        // image content, so it has no fixed value to compare with.
        if (!c.compress) {
            EXPECT_EQ(length, raw.size() * 2);
        }

        std::vector<uint16_t> samples(raw.size());
        // Both input and output: the capacity of the buffer in samples going in, the number of
        // samples coming back.
        uint64_t count = samples.size();
        ASSERT_EQ(file->ReadRawData(samples.data(), count, false, true, nullptr), raw.size());
        EXPECT_EQ(count, raw.size());
        EXPECT_EQ(samples, raw);

        if (!c.compress) {
            // An independent decoder has to agree with our reader. The samples are copied into a
            // vector because raw_image belongs to the LibRaw object. Comparing the first 2000 in
            // sequence relies on LibRaw seeing rows of exactly kWidth, without padding.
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
    // Cut to 10 bits so that the shift by 6 in the 10-bit case loses nothing: the largest value,
    // 1023, becomes 65472, which still fits 16 bits.
    for (uint16_t& v : raw)
        v &= 1023;
    const std::string plain = Write("plain.3fr", raw, true, false);
    const std::string tenBit = Write("tenbit.3fr", raw, true, false, 18);
    // No expected sample can equal this guard: unshifted samples are at most 1023, and shifted
    // ones are multiples of 64 while 0xBEEF is odd.
    constexpr uint16_t kGuard = 0xBEEF;
    // Here capacity is what goes in through count, result is the return value and count is what
    // the call leaves there. They differ without a buffer: the call returns 0 but reports 2000. A
    // capacity of 0 together with a buffer means no limit, so the caller must have room for the
    // whole image.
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
        // Eight samples more than the image, so that an overrun shows even in the cases that read
        // everything.
        std::vector<uint16_t> samples(raw.size() + 8, kGuard);
        uint64_t count = c.capacity;
        EXPECT_EQ(file->ReadRawData(c.buffer ? samples.data() : nullptr, count, false, true, nullptr), c.result);
        EXPECT_EQ(count, c.count);
        // The shift is done in int, so the cast brings the expected value back to the 16 bits of a
        // sample. With no buffer the result is 0, this loop is empty and the next one checks the
        // whole vector.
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
    // The same vector is source and destination: the file is written from it first, then the read
    // overwrites it. As it starts out holding 1023, finding 65472 also shows that the read
    // delivered something.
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
    // Compares a delivered rectangle with the same area of the full image. Right and bottom are
    // exclusive and stride counts samples. For the rectangle starting at (4, 6), out[0] must equal
    // raw[6 * 50 + 4] = raw[304]. A failed ASSERT leaves this lambda, not the test.
    auto expectRect = [&](const std::vector<uint16_t>& out, const CXRect& r, int stride) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                ASSERT_EQ(out[size_t(y - r.top) * stride + (x - r.left)], raw[size_t(y) * kWidth + x]) << x << "," << y;
    };
    CXRect first(4, 6, 20, 16);
    std::vector<uint16_t> out(16 * 10);
    ASSERT_TRUE(file->ReadCrop(out.data(), out.size(), 16, first, nullptr));
    expectRect(out, first, 16);
    // A stride wider than the rectangle: the samples between the rows stay as they were.
    std::vector<uint16_t> wide(24 * 10, 7);
    ASSERT_TRUE(file->ReadCrop(wide.data(), wide.size(), 24, first, nullptr));
    expectRect(wide, first, 24);
    for (int y = 0; y < 10; ++y)
        for (int x = 16; x < 24; ++x)
            EXPECT_EQ(wide[size_t(y) * 24 + x], 7) << x << "," << y;

    // The block is kept: with the file gone a rectangle inside it is still delivered.
    std::filesystem::rename(path, path + ".away");
    // Shares no sample with the first rectangle, so it can be delivered only if the kept block
    // covers more than what was asked for before. It also ends exactly at the image's right and
    // bottom edges, 50 and 40.
    CXRect second(30, 20, 50, 40);
    std::vector<uint16_t> out2(24 * 20, 0);
    ASSERT_TRUE(file->ReadCrop(out2.data(), out2.size(), 24, second, nullptr));
    expectRect(out2, second, 24);

    // Refused, nothing written: a rectangle outside the block, a destination too small.
    std::vector<uint16_t> guard(24 * 20, 7);
    // The right edge 60 lies beyond the width of 50. The rectangle is refused as a whole, not
    // clipped to the columns that exist.
    EXPECT_FALSE(file->ReadCrop(guard.data(), guard.size(), 24, CXRect(40, 30, 60, 40), nullptr));
    // 24 * 19 = 456 samples are too few for 20 rows however the last row is counted: even without
    // its trailing gap 19 * 24 + 20 = 476 are needed.
    EXPECT_FALSE(file->ReadCrop(guard.data(), 24 * 19, 24, second, nullptr));
    EXPECT_EQ(guard, std::vector<uint16_t>(24 * 20, 7));
}

TEST_F(RawImageFileRawData, ReadCropFailsWhenNothingCanBeRead)
{
    const std::string path = Write("gone.3fr", CaptureTest::BayerImage(kWidth, kHeight, 2), false, false);
    auto file = Open(path);
    // Removed after opening but before the first ReadCrop. Unlike in the previous test, no block
    // has been read yet that could stand in for the file.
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
    // The file object takes over the header, so from here on it is reached through
    // GetRawTiffHeader().
    CRawImageFile file(std::move(header), "memory", 0, 0);
    ASSERT_TRUE(file.SetRawCrop(CXRect(6, 4, 56, 44)));
    CXRect crop;
    ASSERT_TRUE(file.GetRawCrop(crop));
    EXPECT_EQ(crop, CXRect(6, 4, 56, 44));

    // Four shots without positions: 4, -1 and eight zeros; more than 16 shots are refused.
    ASSERT_TRUE(file.SetMultiShot(4, nullptr));
    // The table has two leading values and two per shot: 2 + 2 * 4 = 10 for four shots, and 34 for
    // the maximum of 16. count goes in as the room available and comes back as the number of
    // values.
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
    // Three -s options print bare values without tag names and -n keeps them numeric, so the
    // output can be compared as text. The size is 56 - 6 = 50 by 44 - 4 = 40. The test needs
    // exiftool on the search path.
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
    // The pointer leads to the values held by the header. Since the caller's vector was zeroed
    // above, a header that merely referred to it would fail the comparison below.
    ASSERT_TRUE(file.GetRawTiffHeader()->GetTagInfo(kRawIfd, 46275, type, count, value, &data));
    EXPECT_EQ(type, kTypeShort);
    ASSERT_EQ(count, expected.size());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size() * 2), 0);
    // 70000 * 70000 is 4,900,000,000, more than 32 bits hold; wrapped, it would look like a valid
    // 605,032,704. The vector has just 24 samples, so the refusal has to come before any are read.
    EXPECT_FALSE(file.WriteRawStrip(70000, 70000, samples.data()));
}

TEST_F(RawImageFileRawWrite, RgbBufferSetsSizeAndCropTurned)
{
    // Crop 100 x 50 (the capture's crop keeps a border of 2), turned 90 degrees.
    CRawImageFile file(MakeMetadataCapture(104, 54, false), "memory", 0, 0);
    ASSERT_EQ(file.GetOrientation(), 90);
    // The RGB image has twice the crop's size in each direction: 200 x 100 pixels with 3
    // components are 60000 samples, the same as 12 * 100 * 50. Turned by 90 degrees, the sides
    // swap to 100 x 200.
    std::vector<uint16_t> rgb(size_t(12) * 100 * 50, 1);
    ASSERT_TRUE(file.SetRgbRawBuffer(rgb.data(), true));
    CXPoint size;
    ASSERT_TRUE(file.GetRawSize(size));
    EXPECT_EQ(size, CXPoint(100, 200));
    CXRect crop;
    ASSERT_TRUE(file.GetRawCrop(crop));
    EXPECT_EQ(crop, CXRect(0, 0, 100, 200));
    CRawTiffBuffer* block = file.GetRawTiffHeader()->FindBuffer(kRawIfd, kStripOffsets);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->components, 3u);
    // The capacity is in bytes, two for each sample.
    EXPECT_EQ(block->capacity, rgb.size() * 2);

    // Without a raw crop nothing is placed and the call fails.
    auto header = MakeMetadataCapture(16, 12, false);
    // 50719 and 50720 are DefaultCropOrigin and DefaultCropSize, which together form the raw crop.
    header->DeleteTag(kRawIfd, 50719);
    header->DeleteTag(kRawIfd, 50720);
    CRawImageFile noCrop(std::move(header), "memory", 0, 0);
    EXPECT_FALSE(noCrop.SetRgbRawBuffer(rgb.data(), false));
    // The header may have no strip block or one of its own. What must not happen is that a failed
    // call leaves it pointing into the caller's memory.
    CRawTiffBuffer* kept = noCrop.GetRawTiffHeader()->FindBuffer(kRawIfd, kStripOffsets);
    EXPECT_TRUE(kept == nullptr || kept->data != reinterpret_cast<uint8_t*>(rgb.data()));
}

TEST_F(RawImageFileRawWrite, SixShotBufferDoublesTheCropAndWritesTables)
{
    constexpr int kW = 40, kH = 30;
    std::vector<uint16_t> data(size_t(kW) * kH * 6, 3);
    // The black hot-pixel list is left empty on purpose; the checks on tag 62 and on the log line
    // at the end of the loop depend on that.
    CRawImageFile::sMultiShotTables tables;
    tables.highSensitivity = {-5, 7};
    tables.colour = {1, 2, 3};
    tables.blemishes = {-1, 4};
    tables.shotPositions = {0, 1, -1, 0};
    // The first case doubles each edge of the stored crop: (10, 20, 2010, 1520) becomes (20, 40,
    // 4020, 3040). With Old6Margin set, the stored crop is ignored and the result is twice the
    // buffer size, (0, 0, 80, 60).
    struct sCase {
        const char* name;
        bool oldMargin;
        CXRect crop;
    } cases[] = {{"stored crop doubled", false, CXRect(20, 40, 4020, 3040)},
                 {"old margin", true, CXRect(0, 0, 2 * kW, 2 * kH)}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass, so that the log line found at the end comes from this pass and not
        // from the one before.
        gDebugManager->ClearLogLines();
        if (c.oldMargin)
            gDebugManager->SetValue("Old6Margin", false, 1);
        CRawImageFile file(MakeMetadataCapture(16, 12, false), "memory", 0, 0);
        ASSERT_TRUE(file.SetRawCrop(CXRect(10, 20, 2010, 1520)));
        // EXPECT lets the test go on after a failure here, so the key is still removed on the next
        // line and does not affect later tests.
        EXPECT_TRUE(file.SetSixShotBuffer(data.data(), kW, kH, 6, tables));
        gDebugManager->RemoveKey("Old6Margin", false);
        CXRect crop;
        ASSERT_TRUE(file.GetRawCrop(crop));
        EXPECT_EQ(crop, c.crop);
        // The raw size stays that of the buffer, 40 x 30, although the crop is given in doubled
        // coordinates.
        CXPoint size;
        ASSERT_TRUE(file.GetRawSize(size));
        EXPECT_EQ(size, CXPoint(kW, kH));
        // The counts are the lengths of the tables set above. The types of 59, 61 and 63 are
        // signed because those tables hold negative values such as -5 and -1.
        struct sTag {
            uint32_t tag;
            int32_t type;
            uint32_t count;
        } tags[] = {{59, kTypeSLong, 2}, {60, kTypeLong, 3}, {61, kTypeSShort, 2}, {63, kTypeSShort, 4}};
        for (const sTag& t : tags) {
            int32_t type = 0;
            uint32_t count = 0, value = 0;
            const void* bytes = nullptr;
            ASSERT_TRUE(file.GetRawTiffHeader()->GetTagInfo(kMakerNoteIfd, t.tag, type, count, value, &bytes)) << t.tag;
            EXPECT_EQ(type, t.type) << t.tag;
            EXPECT_EQ(count, t.count) << t.tag;
        }
        int32_t hs[2] = {};
        uint32_t n = 2;
        ASSERT_TRUE(file.GetRawTiffHeader()->GetMultiIntegerTag(kMakerNoteIfd, 59, hs, &n));
        EXPECT_EQ(hs[0], -5);
        // The empty black hot-pixel list is logged, not written.
        EXPECT_EQ(file.GetRawTiffHeader()->GetTag(kMakerNoteIfd, 62), nullptr);
        EXPECT_TRUE(lgtest::LogContains("CRawImageFile::SetSixShotBuffer() blackHotPixList size=0"));
    }
    // There is no file to read a header from, so the call has nothing to write its tables into and
    // must fail.
    CRawImageFile headless(CFileSpec("/nonexistent/x.3fr", CFileSpec::kReadOnly), true);
    EXPECT_FALSE(headless.SetSixShotBuffer(data.data(), kW, kH, 6, tables));
}

/// The values of IFD 0's tag in a TIFF file, read here without the program's readers.
std::vector<uint16_t> ReadTagShorts(const std::string& path, uint16_t wanted)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A TIFF file starts with "MM" when big-endian and "II" when little-endian. Reads go through
    // at(), so a truncated file throws and fails the test instead of reading past the end.
    const bool big = b.at(0) == 'M';
    auto u16 = [&](size_t o) { return big ? uint16_t(b.at(o) << 8 | b.at(o + 1)) : uint16_t(b.at(o + 1) << 8 | b.at(o)); };
    // The upper half is widened before the shift; as a plain int, a value of 0x8000 or more would
    // overflow.
    auto u32 = [&](size_t o) { return big ? uint32_t(u16(o)) << 16 | u16(o + 2) : uint32_t(u16(o + 2)) << 16 | u16(o); };
    const size_t ifd = u32(4);
    for (size_t i = 0; i < u16(ifd); ++i) {
        // An IFD is a 2-byte entry count followed by 12-byte entries: tag at 0, type at 2, value
        // count at 4, value or offset at 8.
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) != wanted)
            continue;
        std::vector<uint16_t> v(u32(e + 4));
        // Treats the last field as an offset, which holds for three or more shorts. One or two
        // would be stored in the field itself, so this reader does not suit them.
        for (size_t k = 0; k < v.size(); ++k)
            v[k] = u16(u32(e + 8) + 2 * k);
        return v;
    }
    return {};
}

TEST_F(RawImageFileRawWrite, RawDataTagInTheFilesOrder)
{
    std::vector<uint16_t> samples(300000);
    // The multiplier spreads the values over all 16 bits, so a wrong byte order shows: sample 1 is
    // 0x1EEF and would read as 0xEF1E.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 7919);
    const std::vector<uint16_t> original = samples;
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::string path = folder_ / (big ? "big.3fr" : "little.3fr");
        ASSERT_TRUE(WriteSmallFile(path, big));
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), false);
        ASSERT_EQ(file.WriteRawData(samples.data(), samples.size()), 0);
        EXPECT_EQ(samples, original);
        // Closed first, so that everything is on its way to the file before the separate reader
        // opens it.
        file.Close();
        EXPECT_EQ(ReadTagShorts(path, 46275), original);
    }

    // A write that fails half way (the file may not grow past its limit) leaves the
    // caller's samples as they were.
    std::string path = folder_ / "limited.3fr";
    ASSERT_TRUE(WriteSmallFile(path, true));
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), false);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, the
    // write reports an error instead. It must be set before the limit is lowered.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // Leaves room for 300000 more bytes while the samples need 600000, so the write starts and
    // then fails. Lowering just the soft limit allows it to be raised again afterwards.
    limited.rlim_cur = std::filesystem::file_size(path) + 300000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked after the limit and the handler are restored. An ASSERT in
    // between would return early and leave both in force for the rest of the process.
    const int32_t result = file.WriteRawData(samples.data(), samples.size());
    file.Close();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(samples, original);

    // Refused: no samples, more than the sample limit, a file that is not there.
    EXPECT_EQ(file.WriteRawData(nullptr, 10), -1);
    // 2^31 samples would be 2^32 bytes, one more than a 32-bit length can express. The vector
    // holds 300000, so the count must be refused before the samples are touched.
    EXPECT_EQ(file.WriteRawData(samples.data(), uint64_t(1) << 31), -1);
    CRawImageFile gone(CFileSpec((folder_ / "gone.3fr").c_str(), CFileSpec::kReadWrite), true);
    EXPECT_EQ(gone.WriteRawData(samples.data(), 100), -1);
    EXPECT_EQ(gone.NewRawDataStream(100), nullptr);
}

TEST_F(RawImageFileRawWrite, RawDataStreamStaysValidUntilWrite)
{
    std::string path = folder_ / "stream.3fr";
    ASSERT_TRUE(WriteSmallFile(path, false));
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), false);
    // The argument counts samples, not bytes: four samples take the 8 bytes written below. The
    // test does not delete the stream and uses it only before Write().
    CStream* stream = file.NewRawDataStream(4);
    ASSERT_NE(stream, nullptr);
    const uint16_t values[4] = {1, 2, 3, 0xABCD};
    ASSERT_EQ(stream->WriteBytes(values, sizeof values), 0);
    // Success is a value above 0 here, while WriteRawData returns 0. The file object is still open
    // when the tag is read back, so Write() itself must have brought the data to the file.
    EXPECT_GT(file.Write(), 0u);
    EXPECT_EQ(ReadTagShorts(path, 46275), (std::vector<uint16_t>{1, 2, 3, 0xABCD}));
}

}  // namespace

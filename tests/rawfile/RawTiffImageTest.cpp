// The image blocks of the raw capture header: SetImage, ReadImageData with crops, JPEG and
// multi-strip lossless JPEG strips, ReadPixelsFrom and GetBitsPerSample, over files the
// writer made and copies of them cut or patched.

#include "core/rawfile/RawImageInterpreter.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/JpegFixtures.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace CaptureTest;
using namespace TiffTags;

namespace {

// Checks how pixels get into and out of a capture header. Most tests write a capture with Write,
// open it again with Read, which loads the header alone, and call ReadImageData, which puts the
// pixels in the block found under kStripOffsets; that block is compared with the source. Damaged
// input comes from cutting the file or from PatchRawTag, and a failed read must leave no block
// behind. CCountingStream measures how much is read, and CFakeInterpreter offers an image embedded
// in a stream. The stream factory has to be set up first, as the JPEG tests decode through it.
std::vector<uint8_t> EncodeJpeg(int width, int height, bool flat)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // Flat images have the one colour 200, 100, 50, which survives JPEG coding to within a few
    // units. The others are a grey ramp: (i / 3) % width is the column, so at width 40 the last
    // column gets 39 * 255 / 40 = 248.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = flat ? uint8_t(i % 3 == 0 ? 200 : i % 3 == 1 ? 100 : 50) : uint8_t((i / 3) % width * 255 / width);
    return lgtest::EncodeJpeg(rgb, width, height);
}

class RawTiffImage : public testing::Test {
protected:
    // Runs once before the first test of the suite, so that gStreamFactory is ready for all of
    // them.
    static void SetUpTestSuite() { InitStreamFactory(); }

    /// A capture written to a file; the reader's header of it.
    std::string Write(const sCapture& c, const std::vector<uint16_t>& raw, bool big = true)
    {
        // The counter gives each capture its own file, so one test can write several without
        // overwriting the first.
        std::string path = folder_ / ("capture" + std::to_string(count_++) + ".3fr");
        auto h = MakeCapture(c, raw);
        auto out = NewFile(path, big);
        // The stream ends with this function, so the file is finished before a caller opens it by
        // the returned path.
        EXPECT_TRUE(WriteCapture(*h, *out, true));
        return path;
    }

    static std::unique_ptr<CRawTiffHeader> Read(CStream& stream)
    {
        auto h = std::make_unique<CRawTiffHeader>();
        EXPECT_TRUE(h->ReadHeader(stream, false, false));
        return h;
    }

    static std::vector<uint16_t> Samples(const CRawTiffHeader& h, int32_t slot)
    {
        // Without a block the result is empty, so a comparison with the expected pixels fails
        // cleanly. The bytes are taken as 16-bit samples, which makes this unfit for 8-bit images.
        const CRawTiffBuffer* block = h.FindBuffer(slot, kStripOffsets);
        if (block == nullptr)
            return {};
        const uint16_t* p = reinterpret_cast<const uint16_t*>(block->data);
        return std::vector<uint16_t>(p, p + block->capacity / 2);
    }

    lgtest::TempFolder folder_;
    int count_ = 0;
};

// SetImage takes 8 or 16 bits here and refuses 12 bits and 2 samples. The sample count decides the
// photometric value: 1 gives 32803 (CFA), 3 gives 2 (RGB) and 4 gives 5 (separated). BitsPerSample
// has one value per sample, while SamplesPerPixel is written just for more than one.
TEST_F(RawTiffImage, SetImageDescribesTheImage)
{
    struct {
        int bits, samples;
        bool ok;
        int photometric;
        uint32_t bitsCount;
    } cases[] = {{12, 1, false, 0, 0}, {16, 2, false, 0, 0}, {16, 1, true, 32803, 1},
                 {8, 3, true, 2, 3},    {16, 4, true, 5, 4},  {8, 1, true, 32803, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.samples << " samples");
        CRawTiffHeader h;
        // Two bytes per sample are enough for both depths; at 8 bits half of the buffer is left
        // unused.
        std::vector<uint8_t> pixels(size_t(6) * 4 * c.samples * 2, 7);
        EXPECT_EQ(h.SetImage(kRawIfd, pixels.data(), c.bits, c.samples, CXPoint(6, 4), 0, true, 1), c.ok);
        if (!c.ok) {
            EXPECT_EQ(h.GetIfd(kRawIfd), nullptr) << "nothing is set";
            continue;
        }
        int32_t v = 0;
        EXPECT_TRUE(h.GetIntegerTag(kRawIfd, kPhotometric, v));
        EXPECT_EQ(v, c.photometric);
        EXPECT_EQ(h.GetTag(kRawIfd, kBitsPerSample)->count, c.bitsCount);
        EXPECT_EQ(h.GetTag(kRawIfd, kBitsPerSample)->type, kTypeShort);
        EXPECT_EQ(h.GetTag(kRawIfd, kSamplesPerPixel) != nullptr, c.samples > 1);
        EXPECT_TRUE(h.GetIntegerTag(kRawIfd, 274, v));
        EXPECT_TRUE(h.GetIntegerTag(kRawIfd, kStripByteCounts, v));
        // The size in bytes of one uncompressed strip: 6 * 4 * 3 * 8 / 8 = 72 for 8-bit RGB. The
        // block must have exactly this capacity.
        EXPECT_EQ(v, 6 * 4 * c.samples * c.bits / 8);
        const CRawTiffBuffer* block = h.FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->capacity, uint32_t(v));
        EXPECT_TRUE(block->rectangle == CXRect(0, 0, 6, 4));
        EXPECT_EQ(std::memcmp(block->data, pixels.data(), block->capacity), 0);
    }
}

// The SubIFDs tag has one LONG per sub-directory, the raw IFD first and the preview second.
// Setting an image adds zeros until its own place exists, so a preview turns {4000} into {4000,
// 0}. Offsets already there are kept, and an image in the main IFD needs no place and adds no tag.
TEST_F(RawTiffImage, SetImageKeepsRoomForTheSubIfds)
{
    struct {
        int32_t slot;
        std::vector<int32_t> before;  // empty: no SubIFDs yet
        std::vector<int32_t> after;
    } cases[] = {{kPreviewIfd, {4000}, {4000, 0}}, {kPreviewIfd, {}, {0, 0}}, {kRawIfd, {}, {0}},
                 {kRawIfd, {300, 500}, {300, 500}}, {kMainIfd, {}, {}}};
    for (const auto& c : cases) {
        CRawTiffHeader h;
        h.CreateIfd(kMainIfd);
        if (!c.before.empty())
            h.SetMultiIntegerTag(kMainIfd, kTESubIFD, c.before.data(), uint32_t(c.before.size()), kTypeLong);
        ASSERT_TRUE(h.SetImage(c.slot, nullptr, 8, 3, CXPoint(4, 4), 1, false, 1));
        // The -1 fill differs from the zeros the tag is expected to contain, so an element the
        // getter did not write would show up.
        int32_t subs[4] = {-1, -1, -1, -1};
        uint32_t n = 4;
        if (c.after.empty()) {
            EXPECT_EQ(h.GetTag(kMainIfd, kTESubIFD), nullptr);
            continue;
        }
        ASSERT_TRUE(h.GetMultiIntegerTag(kMainIfd, kTESubIFD, subs, &n));
        EXPECT_EQ(std::vector<int32_t>(subs, subs + n), c.after);
        EXPECT_EQ(h.GetTag(kMainIfd, kTESubIFD)->type, kTypeLong);
    }
}

TEST_F(RawTiffImage, CompressedRgbPreviewReadsBack)
{
    std::vector<uint16_t> rgb = Rgb16(50, 30, 2000);
    sCapture c;
    // The capture is made without a preview of its own, so that SetImage below creates the preview
    // IFD.
    c.previewIfd = false;
    std::vector<uint16_t> raw = BayerImage(c.width, c.height, 3);
    auto h = MakeCapture(c, raw);
    ASSERT_TRUE(h->SetImage(kPreviewIfd, rgb.data(), 16, 3, CXPoint(50, 30), 1, false, 7));
    int32_t compression = 0, bytes = 0;
    ASSERT_TRUE(h->GetIntegerTag(kPreviewIfd, kCompression, compression));
    EXPECT_EQ(compression, 7);
    ASSERT_TRUE(h->GetIntegerTag(kPreviewIfd, kStripByteCounts, bytes));
    // A compressed strip is shorter than the buffer reserved for it, so the tag must give the
    // bytes used, not the capacity.
    EXPECT_EQ(uint32_t(bytes), h->FindBuffer(kPreviewIfd, kStripOffsets)->used);
    EXPECT_LT(uint64_t(bytes), rgb.size() * 2);
    std::string path = folder_ / "rgb.3fr";
    {
        // The inner scope ends the output stream before the file is opened for reading.
        auto out = NewFile(path, false);
        ASSERT_TRUE(WriteCapture(*h, *out, false));
    }
    auto in = OpenForReading(path);
    auto back = Read(*in);
    ASSERT_TRUE(back->ReadImageData(kPreviewIfd, *in, 0, nullptr));
    // Equality to the last bit is required, as compression 7 stands for lossless JPEG on 16-bit
    // data.
    EXPECT_EQ(Samples(*back, kPreviewIfd), rgb);
    CXRect crop(5, 3, 17, 29);
    ASSERT_TRUE(back->ReadImageData(kPreviewIfd, *in, 0, &crop));
    std::vector<uint16_t> part = Samples(*back, kPreviewIfd);
    // The right and bottom edges are exclusive: columns 5 to 16 and rows 3 to 28 give 12 * 26
    // pixels of 3 samples. The last sample is therefore the third one of column 16 in row 28.
    ASSERT_EQ(part.size(), 12u * 26 * 3);
    EXPECT_EQ(part[0], rgb[(3 * 50 + 5) * 3]);
    EXPECT_EQ(part.back(), rgb[(28 * 50 + 16) * 3 + 2]);
}

// The same crops run over uncompressed data and over compressed strips of 7 rows. 64 rows make
// nine full strips and a last one of a single row, which the crop at row 63 hits alone. Rows 30 to
// 49 start inside strip 4 and end in strip 7. Crops that pass an edge by one pixel are refused,
// not trimmed.
TEST_F(RawTiffImage, CropsOfUncompressedAndStripedData)
{
    const int width = 90, height = 64;
    std::vector<uint16_t> raw = BayerImage(width, height, 21);
    for (int rows : {0, 7}) {
        SCOPED_TRACE(testing::Message() << "rows per strip " << rows);
        sCapture c;
        c.width = width;
        c.height = height;
        c.compress = rows > 0;
        c.rowsPerStrip = rows;
        std::string path = Write(c, raw);
        struct {
            CXRect crop;
            bool ok;
        } cases[] = {
            {CXRect(), true},                 {CXRect(0, 0, width, height), true}, {CXRect(10, 5, 30, 20), true},
            {CXRect(0, 30, width, 50), true}, {CXRect(80, 40, 90, 64), true},      {CXRect(3, 63, 4, 64), true},
            {CXRect(0, 0, 10, 65), false},    {CXRect(-1, 0, 10, 10), false},      {CXRect(0, 0, 91, 10), false},
            {CXRect(5, 5, 5, 9), true},  // empty: the whole image
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.crop.left << "," << k.crop.top << "," << k.crop.right << ","
                                            << k.crop.bottom);
            // Each crop gets a newly read header, so that a block left by the previous crop can't
            // satisfy it.
            auto in = OpenForReading(path);
            auto h = Read(*in);
            EXPECT_EQ(h->ReadImageData(kRawIfd, *in, 0, &k.crop), k.ok);
            if (!k.ok) {
                EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr);
                continue;
            }
            CXRect r = k.crop.IsEmpty() ? CXRect(0, 0, width, height) : k.crop;
            std::vector<uint16_t> expected;
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    expected.push_back(raw[size_t(y) * width + x]);
            EXPECT_EQ(Samples(*h, kRawIfd), expected);
            // The block records which part of the image it holds. An empty crop must be recorded
            // as the full rectangle.
            EXPECT_TRUE(h->FindBuffer(kRawIfd, kStripOffsets)->rectangle == r);
        }
    }
}

// A stream that counts the bytes read through it.
class CCountingStream : public CStream {
public:
    // The byte order is kept per stream object, so it has to be taken over from the inner stream,
    // or numbers would be read the wrong way round.
    explicit CCountingStream(CStream& inner) : inner_(inner) { SetSwap(inner.GetSwap()); }
    void ReadBytes(void* dst, size_t count) override
    {
        inner_.ReadBytes(dst, count);
        // Counted after the inner call, so a read that throws adds nothing.
        read_ += count;
    }
    int32_t WriteBytes(const void* src, size_t count) override { return inner_.WriteBytes(src, count); }
    // The position belongs to the inner stream alone. Moving either stream moves both.
    void SetPosition(uint64_t offset) override { inner_.SetPosition(offset); }
    uint64_t GetPosition() override { return inner_.GetPosition(); }
    void Flush() override {}
    uint64_t GetSize() override { return inner_.GetSize(); }
    void SetSize(uint64_t size) override { inner_.SetSize(size); }
    uint64_t read_ = 0;

private:
    // Just a reference: the inner stream must outlive this one.
    CStream& inner_;
};

TEST_F(RawTiffImage, SameCropIsReadOnceAndLaterStripsAlone)
{
    const int width = 80, height = 70;
    std::vector<uint16_t> raw = BayerImage(width, height, 4);
    sCapture c;
    c.width = width;
    c.height = height;
    c.compress = true;
    c.rowsPerStrip = 10;
    std::string path = Write(c, raw);
    auto in = OpenForReading(path);
    auto h = Read(*in);
    // Created after the header was read, so the counter starts at the image data.
    CCountingStream counting(*in);
    CXRect crop(0, 52, 20, 58);  // inside strip 5
    ASSERT_TRUE(h->ReadImageData(kRawIfd, counting, 0, &crop));
    const CRawTiffTag* counts = h->GetTag(kRawIfd, kStripByteCounts);
    // Strip 0 is looked at for its JPEG header, with at most 2048 bytes, and strip 5 is read
    // whole. Reading the strips in between would break this bound.
    EXPECT_LE(counting.read_, std::min<uint64_t>(counts->GetValueAt(0), 2048) + counts->GetValueAt(5))
        << "only the header of strip 0 and the strip that holds the crop";
    uint64_t first = counting.read_;
    ASSERT_TRUE(h->ReadImageData(kRawIfd, counting, 0, &crop));
    EXPECT_EQ(counting.read_, first) << "the block holds that crop already";
    // One column wider than the block in memory, so the block can't serve it and the file must be
    // read again.
    CXRect other(0, 52, 21, 58);
    ASSERT_TRUE(h->ReadImageData(kRawIfd, counting, 0, &other));
    EXPECT_GT(counting.read_, first);
}

TEST_F(RawTiffImage, FailedReadLeavesNoBlockBehind)
{
    std::vector<uint16_t> raw = BayerImage(64, 48, 5);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        sCapture c;
        c.compress = compress;
        c.rowsPerStrip = compress ? 8 : 0;
        std::string path = Write(c, raw);
        std::vector<uint8_t> bytes = TiffTest::ReadAll(path);
        auto whole = OpenForReading(path);
        auto h = Read(*whole);
        // A good read comes first, so that a block exists. The failing read must remove it too, or
        // a caller would find the old pixels and take them for the crop asked for.
        ASSERT_TRUE(h->ReadImageData(kRawIfd, *whole, 0, nullptr));
        // The same header over a file whose end was cut off.
        std::string cutPath = folder_ / "cut.3fr";
        bytes.resize(bytes.size() - 100);
        TiffTest::WriteAll(cutPath, bytes);
        auto cut = OpenForReading(cutPath);
        // The last 8 rows, which need the bytes that were cut off.
        CXRect crop(0, 40, 64, 48);
        EXPECT_FALSE(h->ReadImageData(kRawIfd, *cut, 0, &crop));
        EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr);
        EXPECT_FALSE(h->ReadImageData(kRawIfd, *cut, 0, &crop)) << "a failed read is never taken as read";
        EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr);
    }
}

// Patches one LONG entry of the raw IFD in a written file.
void PatchRawTag(const std::string& path, uint16_t tag, uint32_t value)
{
    auto in = OpenForReading(path);
    CRawTiffHeader h;
    // In a helper, a failed ASSERT ends the helper and not the test that called it; the test runs
    // on with the file unpatched.
    ASSERT_TRUE(h.ReadHeader(*in, false, false));
    // The result is the file position of the 12-byte entry: id at 0, type at 2, count at 4, value
    // at 8. A position of 0 means there is no such entry.
    uint32_t at = h.GetTagEntryOffset(kRawIfd, tag);
    ASSERT_NE(at, 0u);
    // The byte order must be asked for before the stream is released, and the stream released
    // before the file is written again.
    bool big = in->GetSwap();
    in.reset();
    std::vector<uint8_t> bytes = TiffTest::ReadAll(path);
    // The type is set to LONG so that values beyond 16 bits, such as 0x7FFFFFFF, fit whatever type
    // was there. The count stays as it is, so the patch suits tags with a single value.
    uint16_t type = big ? uint16_t(kTypeLong << 8) : uint16_t(kTypeLong);
    std::memcpy(&bytes[at + 2], &type, 2);
    uint32_t v = big ? __builtin_bswap32(value) : value;
    std::memcpy(&bytes[at + 8], &v, 4);
    TiffTest::WriteAll(path, bytes);
}

// The strips hold 64 x 48 pixels in 6 strips of 8 rows, and each patch makes the directory claim
// another width, height or strip height. Smaller claims would let the decoder write past the
// block, larger ones would leave part of it unfilled, so both must fail. The crop takes the other
// path through the decoder and must refuse as well.
TEST_F(RawTiffImage, DecoderIsBoundedByTheImageTheIfdDescribes)
{
    const int width = 64, height = 48;
    std::vector<uint16_t> raw = BayerImage(width, height, 6);
    struct {
        uint16_t tag;
        uint32_t value;
    } patches[] = {{kImageLength, 40},    {kImageWidth, 60},    {kImageLength, 56},          {kRowsPerStrip, 16},
                   {kImageLength, 30000}, {kImageWidth, 30000}, {kRowsPerStrip, 0x7FFFFFFF}};
    for (const auto& p : patches) {
        SCOPED_TRACE(testing::Message() << "tag " << p.tag << " = " << p.value);
        sCapture c;
        c.compress = true;
        c.rowsPerStrip = 8;
        std::string path = Write(c, raw);
        PatchRawTag(path, p.tag, p.value);
        auto in = OpenForReading(path);
        auto h = Read(*in);
        EXPECT_FALSE(h->ReadImageData(kRawIfd, *in, 0, nullptr));
        EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr);
        CXRect crop(0, 2, 10, 6);  // a crop decodes through a scratch of one strip
        EXPECT_FALSE(h->ReadImageData(kRawIfd, *in, 0, &crop));
        EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr);
    }
    EXPECT_TRUE(lgtest::LogContains("cannot come from")) << "an image far larger than the file is never allocated";
    // Uncompressed data claimed beyond the file's end is not read.
    sCapture c;
    std::string path = Write(c, raw);
    // 30000 rows of 64 two-byte samples would need 3840000 bytes, far more than the file has.
    PatchRawTag(path, kImageLength, 30000);
    auto in = OpenForReading(path);
    auto h = Read(*in);
    EXPECT_FALSE(h->ReadImageData(kRawIfd, *in, 0, nullptr));
    // Nor are strips or values that lie beyond it loaded for a rewrite.
    PatchRawTag(path, kStripByteCounts, 0x7FFFFFF0u);
    auto again = OpenForReading(path);
    auto r = Read(*again);
    // Loading everything still succeeds as a whole: the strip that can't lie in the file is
    // skipped and the preview is loaded.
    ASSERT_TRUE(r->ReadAllData(*again));
    EXPECT_EQ(r->FindBuffer(kRawIfd, kStripOffsets), nullptr);
    EXPECT_NE(r->FindBuffer(kPreviewIfd, kStripOffsets), nullptr);
}

TEST_F(RawTiffImage, JpegStripDecodesToRgb)
{
    const std::vector<uint8_t> jpeg = EncodeJpeg(40, 24, false);
    ASSERT_FALSE(jpeg.empty());
    // The frame size a JPEG declares sits in its SOF0 segment.
    size_t sof = 2;
    // Starts behind the 2-byte start mark and goes from segment to segment. The big-endian length
    // at +2 counts itself but not the marker, hence the extra 2 per step. 0xC0 is the SOF0 marker.
    while (sof + 4 < jpeg.size() && jpeg[sof + 1] != 0xC0)
        sof += 2 + (size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
    // Stops the test if no SOF0 was found, and makes sure that the four size bytes at sof + 5 to
    // sof + 8 exist before they are patched.
    ASSERT_LT(sof + 9, jpeg.size());
    struct {
        int width, height;
        bool claimHuge;  // the JPEG declares 17000 x 17000
        bool ok;
        const char* log;
    } cases[] = {{40, 24, false, true, nullptr},
                 {41, 24, false, false, "gStreamFactory->DecompressJpeg() failed"},
                 {40, 24, true, false, "gStreamFactory->DecompressJpeg() failed"},
                 {17000, 17000, true, false, "cannot come from a JPEG"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.claimHuge ? " huge" : ""));
        std::vector<uint8_t> bytes = jpeg;
        if (c.claimHuge) {
            const uint8_t size[4] = {0x42, 0x68, 0x42, 0x68};  // 17000, 17000
            std::memcpy(&bytes[sof + 5], size, 4);
        }
        CRawTiffHeader h;
        h.SetStringTag(kMainIfd, kMake, "Varnelholm");
        ASSERT_TRUE(h.SetImage(kMainIfd, nullptr, 8, 3, CXPoint(c.width, c.height), 1, false, 1));
        // SetImage has described an uncompressed image, so the compression can be changed to JPEG
        // just after it. The strip buffer is then resized to the JPEG data and filled by hand.
        h.SetIntegerTag(kMainIfd, kCompression, 7, kTypeShort);
        CRawTiffBuffer* block = h.GetTagBuffer(kMainIfd, kStripOffsets, uint32_t(bytes.size()), false, 1, nullptr);
        std::memcpy(block->data, bytes.data(), bytes.size());
        std::string path = folder_ / "jpeg.tif";
        {
            auto out = NewFile(path, true);
            ASSERT_TRUE(h.WriteAllButTo(*out, nullptr, false, false, 0, false, false));
        }
        auto in = OpenForReading(path);
        auto back = Read(*in);
        EXPECT_EQ(back->ReadImageData(kMainIfd, *in, 0, nullptr), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(lgtest::LogContains(c.log));
            EXPECT_EQ(back->FindBuffer(kMainIfd, kStripOffsets), nullptr);
            continue;
        }
        // JPEG loses detail, so the expected pixels come from decoding the same bytes directly and
        // not from the source image. The one case that gets this far uses the unpatched JPEG.
        sDecodedImage reference = gStreamFactory->DecompressJpeg(jpeg.data(), jpeg.size());
        const CRawTiffBuffer* rgb = back->FindBuffer(kMainIfd, kStripOffsets);
        ASSERT_EQ(rgb->capacity, 40u * 24 * 3);
        EXPECT_EQ(std::memcmp(rgb->data, reference.rgb.get(), rgb->capacity), 0);
        int32_t v = 0;
        // After the read the tags describe the decoded pixels: compression 1 and 40 * 24 * 3 =
        // 2880 bytes.
        EXPECT_TRUE(back->GetIntegerTag(kMainIfd, kCompression, v));
        EXPECT_EQ(v, 1);
        EXPECT_TRUE(back->GetIntegerTag(kMainIfd, kStripByteCounts, v));
        EXPECT_EQ(v, 40 * 24 * 3);
    }
}

// Width and height are divided by the same whole number, dropping fractions: 3001 x 200 is halved
// to 1500 x 100, while 2999 stays as it is. 30000 x 100 is divided by 15, giving 2000 x 6. With
// reduce 0 a wide image keeps its size.
TEST_F(RawTiffImage, ReadPixelsFromReducesLargePreviews)
{
    struct {
        int width, height, reduce;
        uint32_t outWidth, outHeight;
    } cases[] = {{3001, 200, 1, 1500, 100}, {2999, 200, 1, 2999, 200},  {30000, 100, 1, 2000, 6},
                 {6000, 400, 1, 1500, 100}, {6000, 400, 0, 6000, 400}, {4500, 300, 2, 1500, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " reduce " << c.reduce);
        std::vector<uint8_t> jpeg = EncodeJpeg(c.width, c.height, true);
        CRawTiffHeader h;
        h.CreateIfd(kMainIfd);
        ASSERT_TRUE(h.ReadPixelsFrom(kMainIfd, jpeg.data(), uint32_t(jpeg.size()), c.reduce));
        const CRawTiffBuffer* block = h.FindBuffer(kMainIfd, kStripOffsets);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(block->rectangle == CXRect(0, 0, int(c.outWidth), int(c.outHeight)));
        ASSERT_EQ(block->capacity, c.outWidth * c.outHeight * 3);
        EXPECT_NEAR(block->data[0], 200, 3);
        // The second byte from the end is the green sample of the last pixel, so this also shows
        // that the block is filled to its end.
        EXPECT_NEAR(block->data[block->capacity - 2], 100, 3);
        EXPECT_EQ(h.GetTag(kMainIfd, kImageWidth), nullptr) << "no tag is changed";
    }
    // A gradient: every output pixel is the mean of its 2 x 2 block.
    std::vector<uint8_t> jpeg = EncodeJpeg(3200, 40, false);
    sDecodedImage full = gStreamFactory->DecompressJpeg(jpeg.data(), jpeg.size());
    CRawTiffHeader h;
    h.CreateIfd(kMainIfd);
    ASSERT_TRUE(h.ReadPixelsFrom(kMainIfd, jpeg.data(), uint32_t(jpeg.size()), 1));
    const uint8_t* out = h.FindBuffer(kMainIfd, kStripOffsets)->data;
    // The first and last output columns and one between. Column 1599 averages input columns 3198
    // and 3199, the last ones there are.
    for (uint32_t x : {0u, 17u, 1599u}) {
        for (uint32_t ch = 0; ch < 3; ++ch) {
            uint32_t sum = 0;
            for (uint32_t dy = 0; dy < 2; ++dy)
                for (uint32_t dx = 0; dx < 2; ++dx)
                    sum += full.rgb[((2 * 5 + dy) * 3200 + 2 * x + dx) * 3 + ch];
            // Output row 5 comes from input rows 10 and 11. The mean is cut down, not rounded: a
            // sum of 7 gives 1.
            EXPECT_EQ(out[(5 * 1600 + x) * 3 + ch], sum / 4);
        }
    }
    std::vector<uint8_t> small(100, 0xFF);
    EXPECT_FALSE(h.ReadPixelsFrom(kMainIfd, small.data(), 100, 1)) << "100 bytes are refused";
    // Breaks the start mark of the JPEG. It is put back afterwards, so that the last check can
    // fail just for the missing IFD.
    jpeg[0] = 0;
    EXPECT_FALSE(h.ReadPixelsFrom(kMainIfd, jpeg.data(), uint32_t(jpeg.size()), 1));
    jpeg[0] = 0xFF;
    EXPECT_FALSE(h.ReadPixelsFrom(kPreviewIfd, jpeg.data(), uint32_t(jpeg.size()), 1)) << "no IFD in the slot";
}

// An interpreter that lists one smaller image inside the stream and reads it.
class CFakeInterpreter : public CameraDevice::IRawImageInterpreter {
public:
    CFakeInterpreter(CameraDevice::tRawImageReadCallback reader, uint64_t offset, uint64_t size)
        : reader_(std::move(reader)), offset_(offset), size_(size)
    {
    }
    // Appends a single descriptor, whose offset counts from the start of the stream given to
    // ReadPixelsFrom.
    bool GetImageList(std::vector<CameraDevice::sRawImageDescriptor>& list, bool, uint32_t) override
    {
        CameraDevice::sRawImageDescriptor d;
        d.offset = offset_;
        d.size = size_;
        d.compressed = true;
        list.push_back(d);
        return true;
    }
    bool ReadImage(const CameraDevice::sRawImageDescriptor& image, void* destination, uint64_t capacity) override
    {
        uint32_t n = uint32_t(std::min(image.size, capacity));
        // The reader returns 0 on success. An image larger than the destination is read up to the
        // capacity and then reported as failed.
        return reader_(image.offset, n, destination) == 0 && n == image.size;
    }
    bool ReadMetadata(CameraDevice::tParameterMap&) override { return false; }
    int StreamFormat() const override { return 0; }
    void SetReader(CameraDevice::tRawImageReadCallback reader) override { reader_ = std::move(reader); }

private:
    CameraDevice::tRawImageReadCallback reader_;
    uint64_t offset_, size_;
};

TEST_F(RawTiffImage, ReadPixelsFromTakesTheEmbeddedImage)
{
    // The stream: a large JPEG followed by a small one, which the interpreter lists.
    std::vector<uint8_t> large = EncodeJpeg(400, 300, true);
    std::vector<uint8_t> small = EncodeJpeg(40, 30, true);
    std::vector<uint8_t> stream = large;
    stream.insert(stream.end(), small.begin(), small.end());
    // The maker is registered for the whole process and refers to the local vectors, so it has to
    // be removed again before they go out of scope.
    CameraDevice::SetRawImageInterpreterMaker([&](CameraDevice::tRawImageReadCallback reader) {
        return std::make_unique<CFakeInterpreter>(std::move(reader), large.size(), small.size());
    });
    for (int reduce : {1, 2}) {
        // A new copy for each pass, because ReadPixelsFrom may write into the buffer it is given.
        std::vector<uint8_t> bytes = stream;
        CRawTiffHeader h;
        h.CreateIfd(kMainIfd);
        ASSERT_TRUE(h.ReadPixelsFrom(kMainIfd, bytes.data(), uint32_t(bytes.size()), reduce));
        // A reduce of 2 takes the small image listed by the interpreter, and 1 decodes the stream
        // from its start, which gives the large one.
        EXPECT_TRUE(h.FindBuffer(kMainIfd, kStripOffsets)->rectangle ==
                    (reduce > 1 ? CXRect(0, 0, 40, 30) : CXRect(0, 0, 400, 300)));
        if (reduce > 1) {
            EXPECT_EQ(std::memcmp(bytes.data(), small.data(), small.size()), 0) << "copied over the start";
        }
    }
    CameraDevice::SetRawImageInterpreterMaker(nullptr);
    std::vector<uint8_t> bytes = stream;
    CRawTiffHeader h;
    h.CreateIfd(kMainIfd);
    // With no interpreter registered the call still succeeds: it logs the fact and decodes the
    // large JPEG at the start of the stream.
    ASSERT_TRUE(h.ReadPixelsFrom(kMainIfd, bytes.data(), uint32_t(bytes.size()), 2));
    EXPECT_TRUE(h.FindBuffer(kMainIfd, kStripOffsets)->rectangle == CXRect(0, 0, 400, 300));
    EXPECT_TRUE(lgtest::LogContains("no stream interpreter of the camera device layer is registered"));
}

// The samples must agree on one depth, so {8, 16, 8} gives -1. The number of samples is still
// reported as 3 in that case. Without the tag the result is also -1, but the output keeps its -7,
// which tells the two failures apart.
TEST_F(RawTiffImage, BitsPerSampleSharedByTheSamples)
{
    struct {
        std::vector<int32_t> bits;  // empty: no tag
        int32_t result;
    } cases[] = {{{16}, 16}, {{8, 8, 8}, 8}, {{8, 16, 8}, -1}, {{16, 16, 16, 16}, 16}, {{}, -1}};
    for (const auto& c : cases) {
        CRawTiffHeader h;
        h.CreateIfd(kRawIfd);
        if (!c.bits.empty())
            h.SetMultiIntegerTag(kRawIfd, kBitsPerSample, c.bits.data(), uint32_t(c.bits.size()), kTypeShort);
        int32_t samples = -7;
        EXPECT_EQ(h.GetBitsPerSample(kRawIfd, &samples), c.result);
        EXPECT_EQ(samples, c.bits.empty() ? -7 : int32_t(c.bits.size()));
    }
}

}  // namespace

// Writing raw capture files: the layout, the deferred raw data, compression, patching, the
// preview update in place, rewrites, and the failures that must reach the caller.

#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

using namespace CaptureTest;
using namespace TiffTags;

namespace {

// The file's bytes are loaded as they lie and swapped only for a big-endian file, so the result is
// right on a little-endian host. The bytes 00 00 01 00 load as 0x00010000 and swap to 0x100, that
// is 256. The memcpy allows any alignment; the caller must keep at + 4 within the vector.
uint32_t U32(const std::vector<uint8_t>& b, uint64_t at, bool big)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return big ? __builtin_bswap32(v) : v;
}

// The two-byte counterpart: the bytes 12 34 of a big-endian file load as 0x3412 and come back as
// 0x1234. The caller keeps at + 2 within the vector.
uint16_t U16(const std::vector<uint8_t>& b, uint64_t at, bool big)
{
    uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return big ? __builtin_bswap16(v) : v;
}

/// Value i of a strip tag, one value or an array.
uint32_t StripValue(const CRawTiffTag* tag, uint32_t i)
{
    return tag->count == 1 ? tag->GetValue() : tag->GetValueAt(i);
}

/// A memory stream that grows, read back as a byte vector.
std::vector<uint8_t> Bytes(CStreamDirectMemory& s, uint64_t size)
{
    // The copy starts at the stream's first byte whatever its position, and stays valid when the
    // stream is written further. The size must lie within the stream's memory, so callers pass the
    // write position or an end they have worked out.
    return std::vector<uint8_t>(s.GetData(), s.GetData() + size);
}

/// A file stream that fails writes once a byte budget is spent, or corrupts what it reads
/// at the start of the file: the disk full, or a disk that does not keep what it was given.
class CFaultyStream : public CStream {
public:
    // The byte order is taken over once, at construction, so the inner stream needs its own set
    // before it is wrapped. The inner stream is held by reference and must outlive the wrapper.
    explicit CFaultyStream(CStream& inner) : inner_(inner) { SetSwap(inner.GetSwap()); }
    void ReadBytes(void* dst, size_t count) override
    {
        // Taken before the read, since the read moves the position and the test below asks where
        // it began.
        uint64_t at = inner_.GetPosition();
        inner_.ReadBytes(dst, count);
        // Damages the last byte of a read that begins at offset 0, and spends one of
        // corruptReads_. An XOR with a nonzero value is sure to change the byte, and the count
        // test keeps the index from going below zero. Reads that begin elsewhere pass unharmed and
        // spend nothing.
        if (at == 0 && count > 0 && corruptReads_ > 0) {
            --corruptReads_;
            static_cast<uint8_t*>(dst)[count - 1] ^= 0x5A;
        }
        reads_ += count;
    }
    int32_t WriteBytes(const void* src, size_t count) override
    {
        // A write is taken whole or refused whole. With a budget of 1000, a write of 600 leaves
        // 400; a following write of 500 is then refused with nothing written and the 400 still
        // there, so a smaller one could yet succeed. Comparing before subtracting keeps the
        // unsigned budget from wrapping.
        if (count > budget_) {
            // The two ways a stream can report failure, an exception or a negative result. The
            // writer has to turn both into a false return.
            if (throwOnFull_)
                throw std::runtime_error("disk full");
            return -1;
        }
        budget_ -= count;
        return inner_.WriteBytes(src, count);
    }
    void SetPosition(uint64_t offset) override { inner_.SetPosition(offset); }
    uint64_t GetPosition() override { return inner_.GetPosition(); }
    void Flush() override { inner_.Flush(); }
    uint64_t GetSize() override { return inner_.GetSize(); }
    void SetSize(uint64_t size) override { inner_.SetSize(size); }

    // The default is so large that writes are in effect unlimited; a test lowers it to make the
    // disk fill up.
    uint64_t budget_ = UINT64_MAX;
    // How many more reads from offset 0 are to be damaged. One spoils a single check of the
    // header; two spoil the check after its rewrite as well.
    int corruptReads_ = 0;
    bool throwOnFull_ = false;
    uint64_t reads_ = 0;

private:
    CStream& inner_;
};

// Builds headers whose directories end just before or just after a 256-byte boundary, checks the
// offsets and the position the writer leaves, then reads the header back to see that the entries
// and the link to the raw IFD survive.
TEST(RawTiffWriter, IfdsAndHeaderBlockOnTheirBoundaries)
{
    // An IFD takes 2 + 12 n + 4 bytes and IFD0 starts at 8. 20 entries end at 254, so the next
    // block starts at 256; 21 end at 266 and push it to 512. With 42 entries IFD0 ends at 518, the
    // raw IFD goes to 768, its 10 entries end at 894, which rounds up to 1024, and the reserve of
    // 100 gives 1124.
    struct {
        int mainEntries;  // entries of IFD0 once written, SubIFDs included
        bool raw;
        uint32_t reserve;
        uint32_t rawOffset;
        uint64_t headerEnd;
    } cases[] = {
        {1, false, 0, 0, 256},        {20, false, 0, 0, 256},      {21, false, 0, 0, 512},
        {21, false, 10240, 0, 10752}, {20, true, 0, 256, 512},     {21, true, 0, 512, 768},
        {41, true, 0, 512, 768},      {42, true, 100, 768, 1124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mainEntries << " entries, raw " << c.raw);
        CRawTiffHeader h;
        h.CreateIfd(kMainIfd);
        // One tag fewer is set when there is a raw IFD, because the writer adds the SubIFDs entry
        // to IFD0 itself. The 42-entry case therefore sets 41 tags here.
        for (int i = 0; i < c.mainEntries - (c.raw ? 1 : 0); ++i)
            h.SetIntegerTag(kMainIfd, 1000 + i, i, kTypeShort);
        for (int i = 0; c.raw && i < 10; ++i)
            h.SetIntegerTag(kRawIfd, 2000 + i, i, kTypeLong);
        CStreamDirectMemory out(nullptr, 4096);
        out.SetSwap(false);
        ASSERT_TRUE(h.WriteAllButTo(out, nullptr, false, false, c.reserve, false, false));
        EXPECT_EQ(h.GetIfd(kMainIfd)->offset, 8u);
        EXPECT_EQ(h.GetIfd(kMainIfd)->Count(), c.mainEntries);
        if (c.raw) {
            EXPECT_EQ(h.GetIfd(kRawIfd)->offset, c.rawOffset);
        }
        EXPECT_EQ(out.GetPosition(), c.headerEnd) << "the data cursor starts after the header block";
        std::vector<uint8_t> file = Bytes(out, out.GetPosition());
        CStreamDirectMemory in(file.data(), file.size());
        CRawTiffHeader back;
        ASSERT_TRUE(back.ReadHeader(in, false, true));
        EXPECT_EQ(back.GetIfd(kMainIfd)->Count(), c.mainEntries);
        EXPECT_EQ(back.GetIfd(kRawIfd) != nullptr, c.raw);
    }
}

// The sizes 255, 256 and 257 straddle the limit between small and large values: 256 still counts
// as small. The largest value has the lowest tag number, so a layout that simply followed tag
// order would put it first and fail.
TEST(RawTiffWriter, SmallValuesGoFirstThenTheLargeOnes)
{
    CRawTiffHeader h;
    std::vector<uint8_t> v255(255, 1), v256(256, 2), v257(257, 3), v10(10, 4);
    h.SetTagBytes(kMainIfd, 700, v257.data(), 257, true, kTypeUndefined);
    h.SetTagBytes(kMainIfd, 701, v255.data(), 255, true, kTypeUndefined);
    h.SetTagBytes(kMainIfd, 702, v256.data(), 256, true, kTypeUndefined);
    h.SetTagBytes(kExifIfd, 703, v10.data(), 10, true, kTypeUndefined);
    CStreamDirectMemory out(nullptr, 8192);
    ASSERT_TRUE(h.WriteAllButTo(out, nullptr, false, false, 0, false, false));
    uint32_t at257 = h.GetTag(kMainIfd, 700)->value.word, at255 = h.GetTag(kMainIfd, 701)->value.word;
    uint32_t at256 = h.GetTag(kMainIfd, 702)->value.word, at10 = h.GetTag(kExifIfd, 703)->value.word;
    // IFD0 holds the three values and the Exif pointer, 4 entries, and ends at 8 + 54 = 62; the
    // Exif IFD then starts at 256 and, with a single entry, the values follow at 512.
    const uint32_t valuesStart = 512;  // IFD0 at 8, the Exif IFD at 256
    EXPECT_EQ(at255, valuesStart);
    EXPECT_EQ(at256, valuesStart + 256);
    EXPECT_EQ(at10, valuesStart + 512) << "the small values of every IFD come before any large one";
    // Values start on 4-byte boundaries: 255 bytes take 256, and the 10 bytes at 1024 take 12.
    // That puts the large value at 1036; it ends at 1293, and the data cursor stops at 1296.
    EXPECT_EQ(at257, valuesStart + 512 + 12);
    std::vector<uint8_t> file = Bytes(out, out.GetPosition());
    EXPECT_EQ(file[at257], 3);
    EXPECT_EQ(file[at10 + 9], 4);
    EXPECT_EQ(out.GetPosition(), AlignUp4(at257 + 257));
}

// Tags that depend on the layout are filled in by the writer, not the caller: strip sizes, the
// offsets of the sub-IFDs, Exif and GPS, and the maker note's entry. The header given to the
// writer holds the final values afterwards, so the checks read them from there without reading the
// file back.
TEST(RawTiffWriter, WriterSetsTheStripAndPointerTags)
{
    std::vector<uint16_t> raw = BayerImage(64, 48, 3);
    sCapture c;
    auto h = MakeCapture(c, raw);
    h->DeleteIfd(kExifIfd);  // the maker note needs an Exif IFD: the writer makes one
    CStreamDirectMemory out(nullptr, 1 << 16);
    out.SetSwap(true);
    ASSERT_TRUE(h->WriteAllButTo(out, nullptr, false, false, 10240, false, false));
    int32_t v = 0;
    ASSERT_TRUE(h->GetIntegerTag(kRawIfd, kRowsPerStrip, v));
    EXPECT_EQ(v, 48);
    ASSERT_TRUE(h->GetIntegerTag(kRawIfd, kStripByteCounts, v));
    EXPECT_EQ(v, 64 * 48 * 2);
    // n goes in as the room in the array and comes back as the number of values. The order counts:
    // the raw IFD comes first and the preview second.
    int32_t subs[2] = {0, 0};
    uint32_t n = 2;
    ASSERT_TRUE(h->GetMultiIntegerTag(kMainIfd, kTESubIFD, subs, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(uint32_t(subs[0]), h->GetIfd(kRawIfd)->offset);
    EXPECT_EQ(uint32_t(subs[1]), h->GetIfd(kPreviewIfd)->offset);
    ASSERT_TRUE(h->GetIntegerTag(kMainIfd, kExifIFDOffset, v));
    EXPECT_EQ(uint32_t(v), h->GetIfd(kExifIfd)->offset);
    ASSERT_TRUE(h->GetIntegerTag(kMainIfd, kTagGPS, v));
    EXPECT_EQ(uint32_t(v), h->GetIfd(kGpsIfd)->offset);
    const CRawTiffTag* note = h->GetTag(kExifIfd, kMakerNote);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->type, kTypeUndefined);
    EXPECT_EQ(note->value.word, h->GetIfd(kMakerNoteIfd)->offset);
    // The entry's count covers the padding too, so only its remainder is checked. A maker note IFD
    // at 1300 lies 20 past a boundary and needs a count that leaves 236 modulo 256; one on a
    // boundary needs a remainder of 0, which the outer modulo supplies.
    EXPECT_EQ(note->count % 256, (256 - note->value.word % 256) % 256) << "the block runs to the next 256 boundary";
    char version[8] = {0};
    uint32_t size = sizeof version;
    ASSERT_TRUE(h->CopyBytesTag(kExifIfd, 36864, version, &size));
    // The value is four characters without a closing zero, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(version, 4), "0210") << "a made Exif IFD gets its version";
    // The raw data ends the file.
    ASSERT_TRUE(h->GetIntegerTag(kRawIfd, kStripOffsets, v));
    EXPECT_EQ(uint64_t(v) + 64 * 48 * 2, out.GetPosition());
    EXPECT_GT(uint32_t(v), h->GetIfd(kPreviewIfd)->offset);
}

// With the third argument set, the writer turns the 16-bit main preview into an 8-bit layout: the
// area is reserved and the tags describe it, but the pixels are not written. 10 x 6 pixels of 3
// samples take 180 bytes instead of 360, and the raw data follows directly after them.
TEST(RawTiffWriter, HalvedMainPreviewIsLeftForLater)
{
    std::vector<uint16_t> raw = BayerImage(32, 20, 4);
    CRawTiffHeader h;
    h.SetStringTag(kMainIfd, kMake, "Varnelholm");
    std::vector<uint16_t> preview = Rgb16(10, 6, 7);
    ASSERT_TRUE(h.SetImage(kMainIfd, preview.data(), 16, 3, CXPoint(10, 6), 1, false, 1));
    ASSERT_TRUE(h.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(32, 20), 0, false, 1));
    lgtest::TempFolder folder;
    auto out = NewFile(folder / "halved.3fr", false);
    ASSERT_TRUE(h.WriteAllButTo(*out, nullptr, true, false, 0, false, false));
    EXPECT_EQ(h.GetBitsPerSample(kMainIfd, nullptr), 8);
    int32_t offset = 0, bytes = 0, rawOffset = 0;
    ASSERT_TRUE(h.GetIntegerTag(kMainIfd, kStripOffsets, offset));
    ASSERT_TRUE(h.GetIntegerTag(kMainIfd, kStripByteCounts, bytes));
    ASSERT_TRUE(h.GetIntegerTag(kRawIfd, kStripOffsets, rawOffset));
    EXPECT_EQ(bytes, 10 * 6 * 3);
    // The raw offset is worked out from the halved size. Had the writer laid the preview out at 16
    // bits, the raw data would start 180 bytes further on.
    EXPECT_EQ(rawOffset, int32_t(AlignUp4(uint32_t(offset) + 180)));
    std::vector<uint8_t> file = TiffTest::ReadAll(folder / "halved.3fr");
    for (int i = 0; i < bytes; ++i)
        ASSERT_EQ(file[size_t(offset + i)], 0) << "the main preview's area stays unwritten";
    EXPECT_EQ(U16(file, uint32_t(rawOffset), false), raw[0]);
}

// A block can hold elements of different sizes; its chunk table gives the element size and count
// of each run, so that swapping for a big-endian stream treats them differently. Here 3 two-byte
// elements are followed by 4 single bytes, filling the 10 bytes exactly.
TEST(RawTiffWriter, WriteBufferFollowsTheChunkTable)
{
    for (bool big : {false, true}) {
        uint8_t data[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA1, 0xA2, 0xA3, 0xA4};
        CRawTiffBuffer block(kMainIfd, 700, sizeof data, false, 1, data);
        CRawTiffHeader::SetChunkCount(&block, 2);
        CRawTiffHeader::SetChunk(&block, 0, 2, 3);
        CRawTiffHeader::SetChunk(&block, 1, 1, 4);
        CStreamDirectMemory out(nullptr, 64);
        out.SetSwap(big);
        ASSERT_TRUE(CRawTiffHeader::WriteBuffer(&block, out));
        std::vector<uint8_t> file = Bytes(out, out.GetPosition());
        // For the big-endian stream the bytes of the three pairs change places while the last four
        // stay as they are. For the little-endian one the block goes out unchanged.
        std::vector<uint8_t> expected = big ? std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0xA1, 0xA2, 0xA3, 0xA4}
                                            : std::vector<uint8_t>(data, data + 10);
        EXPECT_EQ(file, expected);
        // Six bytes in the first chunk and five in the second make 11, one more than the block
        // holds.
        CRawTiffHeader::SetChunk(&block, 1, 1, 5);
        EXPECT_FALSE(CRawTiffHeader::WriteBuffer(&block, out)) << "a chunk past the block's end";
        // These chunks need 6 + 3 = 9 bytes and would fit the block, so the refusal can only come
        // from the element size.
        CRawTiffHeader::SetChunk(&block, 1, 3, 1);
        EXPECT_FALSE(CRawTiffHeader::WriteBuffer(&block, out)) << "3-byte elements";
    }
}

// WriteLastBlock writes up to two runs of values at a position beyond the present end of the
// stream. The gap must come out as zeros, what was there before must stay, and the byte order must
// be the stream's.
TEST(RawTiffWriter, WriteLastBlockExtendsAShortStream)
{
    lgtest::TempFolder folder;
    const uint16_t values[3] = {0x1234, 0x5678, 0x9ABC};
    // A memory stream grows only by writing; a file by its size.
    CStreamDirectMemory memory(nullptr, 100);
    memory.SetSwap(true);
    // Three 16-bit values at 200 end at 206, which is the size read back next. Offset 150 lies in
    // the gap between the stream's 100 bytes and the new data.
    ASSERT_TRUE(CRawTiffHeader::WriteLastBlock(memory, 200, values, 3, true, nullptr, 0, false));
    std::vector<uint8_t> m = Bytes(memory, 206);
    EXPECT_EQ(U16(m, 200, true), 0x1234);
    EXPECT_EQ(U16(m, 204, true), 0x9ABC);
    EXPECT_EQ(m[150], 0);
    auto file = NewFile(folder / "short.bin", false);
    file->WriteBytes(std::vector<uint8_t>(100, 0xEE).data(), 100);
    // The first run covers 200 to 206 and the single value of the second follows at 206, so the
    // file ends at 208. The byte at 99 shows that the old content survives, the one at 150 that
    // the gap is zero.
    ASSERT_TRUE(CRawTiffHeader::WriteLastBlock(*file, 200, values, 3, true, values, 1, true));
    EXPECT_EQ(file->GetSize(), 208u);
    std::vector<uint8_t> f = TiffTest::ReadAll(folder / "short.bin");
    EXPECT_EQ(U16(f, 202, false), 0x5678);
    EXPECT_EQ(U16(f, 206, false), 0x1234) << "the second part follows the first";
    EXPECT_EQ(f[99], 0xEE);
    EXPECT_EQ(f[150], 0);
}

// The predictor is chosen from the photometric and samples tags. The table covers absent tags, a
// photometric value for which the sample count makes no difference, and value 2, where 1 and 3
// samples give 10, the larger counts listed give 11, and 2 samples fall back to 8.
TEST(RawTiffWriter, LosslessPredictorFollowsTheLayout)
{
    struct {
        int photometric;  // 0: none
        int samples;      // 0: none
        int predictor;
    } cases[] = {{0, 1, 8}, {32803, 0, 8}, {32803, 1, 8}, {32803, 3, 8}, {2, 1, 10}, {2, 3, 10},
                 {2, 4, 11}, {2, 6, 11}, {2, 16, 11}, {2, 2, 8}};
    for (const auto& c : cases) {
        CRawTiffHeader h;
        h.CreateIfd(kRawIfd);
        if (c.photometric)
            h.SetIntegerTag(kRawIfd, kPhotometric, c.photometric, kTypeShort);
        if (c.samples)
            h.SetIntegerTag(kRawIfd, kSamplesPerPixel, c.samples, kTypeShort);
        EXPECT_EQ(h.LosslessPredictor(kRawIfd), c.predictor) << c.photometric << " " << c.samples;
    }
    CRawTiffHeader h;
    h.SetIntegerTag(kRawIfd, kPhotometric, 32803, kTypeShort);
    // A debug setting overrides the choice: the same header without it gives 8, as the table above
    // shows. The setting is global, so it is removed again or later tests would see it; the check
    // is an EXPECT so that the removal runs even when it fails.
    gDebugManager->SetValue("losslessPredictor", false, 10);
    EXPECT_EQ(h.LosslessPredictor(kRawIfd), 10);
    gDebugManager->RemoveKey("losslessPredictor", false);
}

struct sRoundTrip {
    // Becomes the suffix of the test's name, so it must be unique in the list and made of letters,
    // digits or underscores.
    const char* name;
    bool bigEndian;
    bool compress;
    // 0 asks for the whole image in one strip.
    int rowsPerStrip;
    // Passed to WriteCapture to choose between writing the raw data along with the header and
    // writing it afterwards from the last block.
    bool deferred;
};

class RawTiffRoundTrip : public testing::TestWithParam<sRoundTrip> {};

// Writes a capture in one of the layouts, reads it back through the reader and compares pixels,
// strip tables, preview, maker note and image ID. The strip tables are also compared with those of
// the header that did the writing, which must be kept in step with the file.
TEST_P(RawTiffRoundTrip, ReaderGetsBackWhatWasWritten)
{
    const sRoundTrip& p = GetParam();
    lgtest::TempFolder folder;
    std::string path = folder / "capture.3fr";
    sCapture c;
    c.width = 96;
    c.height = 70;
    c.compress = p.compress;
    c.rowsPerStrip = p.rowsPerStrip;
    std::vector<uint16_t> raw = BayerImage(c.width, c.height, 11);
    auto h = MakeCapture(c, raw);
    {
        // The inner scope closes the file before it is opened again for reading.
        auto out = NewFile(path, p.bigEndian);
        ASSERT_TRUE(WriteCapture(*h, *out, p.deferred));
    }
    std::vector<uint8_t> file = TiffTest::ReadAll(path);
    // A TIFF file begins with MM or II for its byte order.
    EXPECT_EQ(file[0], p.bigEndian ? 'M' : 'I');
    sReadBack back = ReadCapture(path);
    ASSERT_TRUE(back.headerAccepted);
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, raw);
    const CRawTiffTag* offsets = back.header->GetTag(kRawIfd, kStripOffsets);
    // Rounds up so that a short last strip counts: 70 rows in strips of 16 give (70 + 15) / 16 =
    // 5, the last with 6 rows. Strips of 7 give exactly 10, and strips of one row give 70.
    uint32_t strips = p.rowsPerStrip > 0 ? uint32_t((c.height + p.rowsPerStrip - 1) / p.rowsPerStrip) : 1;
    EXPECT_EQ(offsets->count, strips);
    // The file holds exactly what the header now says: the raw strips end it.
    const CRawTiffTag* counts = back.header->GetTag(kRawIfd, kStripByteCounts);
    // The last strip in the table must also be the last in the file, with nothing after it. The
    // sum is made in 64 bits so that it cannot wrap.
    uint64_t end = uint64_t(StripValue(offsets, strips - 1)) + StripValue(counts, strips - 1);
    EXPECT_EQ(end, file.size());
    if (p.compress) {
        uint64_t compressed = 0;
        for (uint32_t i = 0; i < strips; ++i)
            compressed += StripValue(counts, i);
        EXPECT_LT(compressed, raw.size() * 2);
    }
    // The header given to WriteLast knows the places too.
    for (uint32_t i = 0; i < strips; ++i)
        EXPECT_EQ(StripValue(h->GetTag(kRawIfd, kStripOffsets), i), StripValue(offsets, i)) << i;

    ASSERT_TRUE(back.header->ReadImageData(kPreviewIfd, *OpenForReading(path), 0, nullptr));
    std::vector<uint16_t> preview = Rgb16(20, 15, 100);
    CRawTiffBuffer* block = back.header->FindBuffer(kPreviewIfd, kStripOffsets);
    // The fixture's preview is 20 x 15 with 3 samples, so 900 values or 1800 bytes. The size is
    // asserted first because the comparison below reads that many bytes from both sides.
    ASSERT_EQ(block->capacity, preview.size() * 2);
    EXPECT_EQ(std::memcmp(block->data, preview.data(), block->capacity), 0);
    int32_t v = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kMakerNoteIfd, 18, v));
    EXPECT_EQ(v, 67);
    char id[64] = {0};
    // The length passed is one less than the buffer, which leaves the last zero in place and the
    // text terminated.
    EXPECT_TRUE(back.header->GetStringTag(kExifIfd, kImageUniqueID, id, sizeof id - 1));
    EXPECT_STREQ(id, kImageId);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawTiffRoundTrip,
    testing::Values(sRoundTrip{"LittleUncompressed", false, false, 0, false},
                    sRoundTrip{"BigUncompressedDeferred", true, false, 0, true},
                    sRoundTrip{"LittleCompressed", false, true, 0, false},
                    sRoundTrip{"BigCompressedDeferred", true, true, 0, true},
                    sRoundTrip{"BigStripsInline", true, true, 16, false},
                    sRoundTrip{"LittleStripsDeferred", false, true, 7, true},
                    sRoundTrip{"OneRowStrips", false, true, 1, true}),
    [](const testing::TestParamInfo<sRoundTrip>& info) { return std::string(info.param.name); });

// Between the two steps of a deferred write the file has a valid header but no raw data, and the
// reader must be able to tell. The test reads the file at both points: the header is accepted each
// time, the raw image only after WriteLast.
TEST(RawTiffWriter, StripTagsAreWrittenOnlyOnceTheDataIsThere)
{
    for (bool compress : {false, true}) {
        lgtest::TempFolder folder;
        std::string path = folder / "capture.3fr";
        sCapture c;
        c.compress = compress;
        // The captures here are 48 rows high, so strips of 10 rows give 5 strips, the last with 8
        // rows.
        c.rowsPerStrip = compress ? 10 : 0;
        std::vector<uint16_t> raw = BayerImage(c.width, c.height, 5);
        auto h = MakeCapture(c, raw);
        auto out = NewFile(path, true);
        sRawLastBlock last;
        ASSERT_TRUE(h->WriteAllButTo(*out, &last, false, false, 10240, false, true));
        EXPECT_EQ(h->FindBuffer(kRawIfd, kStripOffsets), nullptr) << "the raw data moved into the last block";
        ASSERT_TRUE(last.HasRawData());
        EXPECT_EQ(last.compress, compress);
        EXPECT_EQ(last.stripCount, compress ? 5u : 1u);
        EXPECT_TRUE(last.bigEndian);
        sReadBack early = ReadCapture(path);
        EXPECT_TRUE(early.headerAccepted);
        EXPECT_FALSE(early.rawRead) << "a file without its raw data is not read as whole";
        if (!compress) {
            std::vector<uint8_t> file = TiffTest::ReadAll(path);
            // stripCountsPosition is where the byte count lies in the file. With one strip it is a
            // single LONG in the file's byte order, and it must be zero until the data is there.
            EXPECT_EQ(U32(file, last.stripCountsPosition, true), 0u) << "zeroRawByteCount";
        }
        // No header is given: the last block carries the positions of the strip tags and the
        // file's byte order, so the file can be finished from it alone.
        ASSERT_TRUE(CRawTiffHeader::WriteLast(*out, last, nullptr, h->LosslessPredictor(kRawIfd), 1));
        sReadBack done = ReadCapture(path);
        ASSERT_TRUE(done.rawRead);
        EXPECT_EQ(done.raw, raw);
        last.FreeRawData();
        EXPECT_FALSE(last.HasRawData());
    }
}

// A caller may ask for the raw data to start later than the layout put it. The strip offset was
// settled when the header was laid out, so WriteLast has to write the new one into the file; the
// data alone would be found at the wrong place.
TEST(RawTiffWriter, MinimumRawPositionMovesTheRawData)
{
    for (bool compress : {false, true}) {
        lgtest::TempFolder folder;
        std::string path = folder / "capture.3fr";
        sCapture c;
        c.compress = compress;
        std::vector<uint16_t> raw = BayerImage(c.width, c.height, 6);
        auto h = MakeCapture(c, raw);
        auto out = NewFile(path, false);
        sRawLastBlock last;
        ASSERT_TRUE(h->WriteAllButTo(*out, &last, false, false, 0, false, compress));
        // Set between the two steps, since rawPosition is known only after the layout. The extra
        // 4096 bytes make a start that the layout would not give by itself.
        last.minimumRawPosition = last.rawPosition + 4096;
        ASSERT_TRUE(CRawTiffHeader::WriteLast(*out, last, h.get(), 8, 1));
        sReadBack back = ReadCapture(path);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        int32_t offset = 0;
        ASSERT_TRUE(back.header->GetIntegerTag(kRawIfd, kStripOffsets, offset));
        EXPECT_EQ(uint64_t(offset), last.minimumRawPosition);
    }
}

// The fourth argument defers the preview's pixels as well. They move out of the header into an
// extra block of the last block, and WriteLast must put both images where the tags say.
TEST(RawTiffWriter, DeferredPreviewIsWrittenBeforeTheRaw)
{
    lgtest::TempFolder folder;
    std::string path = folder / "capture.3fr";
    sCapture c;
    std::vector<uint16_t> raw = BayerImage(c.width, c.height, 8);
    auto h = MakeCapture(c, raw);
    auto out = NewFile(path, true);
    sRawLastBlock last;
    ASSERT_TRUE(h->WriteAllButTo(*out, &last, false, true, 10240, false, false));
    ASSERT_EQ(last.extraCount, 1u);
    EXPECT_TRUE(last.extra[0].is16bit);
    // Counted in 16-bit elements, not bytes or pixels: 20 x 15 pixels of 3 samples are 900
    // elements.
    EXPECT_EQ(last.extra[0].elementCount, 20u * 15 * 3);
    EXPECT_EQ(h->FindBuffer(kPreviewIfd, kStripOffsets), nullptr);
    ASSERT_TRUE(CRawTiffHeader::WriteLast(*out, last, h.get(), 8, 1));
    sReadBack back = ReadCapture(path);
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, raw);
    ASSERT_TRUE(back.header->ReadImageData(kPreviewIfd, *OpenForReading(path), 0, nullptr));
    std::vector<uint16_t> preview = Rgb16(20, 15, 100);
    EXPECT_EQ(std::memcmp(back.header->FindBuffer(kPreviewIfd, kStripOffsets)->data, preview.data(), preview.size() * 2),
              0);
}

// A successful write clears the header's changed state, so WriteIfChanged returns false and leaves
// the stream at 0. False here means that there was nothing to do. Setting a tag marks the header
// as changed, and the whole file is then written, at the same length as before.
TEST(RawTiffWriter, WriteToAndWriteIfChanged)
{
    std::vector<uint16_t> raw = BayerImage(40, 30, 2);
    sCapture c;
    c.width = 40;
    c.height = 30;
    auto h = MakeCapture(c, raw);
    CStreamDirectMemory out(nullptr, 1 << 16);
    ASSERT_TRUE(h->WriteTo(out));
    const uint64_t size = out.GetPosition();
    EXPECT_EQ(size, uint64_t(h->GetFileSize()));
    CStreamDirectMemory again(nullptr, 1 << 16);
    EXPECT_FALSE(h->WriteIfChanged(again)) << "nothing changed since the write";
    EXPECT_EQ(again.GetPosition(), 0u);
    h->SetStringTag(kMainIfd, 305, "Lumigrade TEST");
    EXPECT_TRUE(h->WriteIfChanged(again));
    EXPECT_EQ(again.GetPosition(), size);
}

// ---------------------------------------------------------------------------------------
// Failures reach the caller, and the capture's data stays to be written again.

TEST(RawTiffWriterFaults, FailedRawWriteKeepsTheData)
{
    for (bool compress : {false, true}) {
        for (bool throws : {false, true}) {
            SCOPED_TRACE(testing::Message() << "compress " << compress << " throws " << throws);
            lgtest::TempFolder folder;
            std::string path = folder / "capture.3fr";
            sCapture c;
            c.width = 200;
            c.height = 120;
            c.compress = compress;
            std::vector<uint16_t> raw = BayerImage(c.width, c.height, 9);
            auto h = MakeCapture(c, raw);
            auto file = NewFile(path, true);
            sRawLastBlock last;
            ASSERT_TRUE(h->WriteAllButTo(*file, &last, false, false, 10240, false, compress));
            // Taken before the failing write: the file may then grow by no more than the 1000
            // bytes of the budget.
            const uint64_t headerSize = file->GetSize();
            CFaultyStream full(*file);
            // The raw image is 200 x 120 x 2 = 48000 bytes uncompressed, far more than the budget.
            full.budget_ = 1000;  // the disk fills up part way through the raw data
            full.throwOnFull_ = throws;
            EXPECT_FALSE(CRawTiffHeader::WriteLast(full, last, h.get(), 8, 1));
            // An ASSERT, since the second attempt below has nothing to write without the data.
            ASSERT_TRUE(last.HasRawData()) << "the capture's data is kept";
            EXPECT_FALSE(ReadCapture(path).rawRead);
            EXPECT_LE(file->GetSize(), headerSize + 1000);
            // Written again once there is room: the whole capture.
            ASSERT_TRUE(CRawTiffHeader::WriteLast(*file, last, h.get(), 8, 1));
            sReadBack back = ReadCapture(path);
            ASSERT_TRUE(back.rawRead);
            EXPECT_EQ(back.raw, raw);
        }
    }
}

// Takes one capture through failures at both steps. A failed header write leaves the raw data with
// the header; a failed WriteLast leaves it with the last block. So the same objects can go on to a
// good target, and at the end they do.
TEST(RawTiffWriterFaults, UnwritableTargets)
{
    std::vector<uint16_t> raw = BayerImage(64, 48, 1);
    sCapture c;
    auto h = MakeCapture(c, raw);
    // /dev/full can be opened, but writes to it fail for lack of space. The failure thus comes
    // from writing, not from opening, as the assertion on IsOpen confirms.
    CStreamUnixFileBased full(CFileSpec("/dev/full", CFileSpec::kReadWrite));
    ASSERT_TRUE(full.IsOpen());
    sRawLastBlock last;
    EXPECT_FALSE(h->WriteAllButTo(full, &last, false, false, 10240, false, false));
    EXPECT_NE(h->FindBuffer(kRawIfd, kStripOffsets), nullptr) << "the raw data stays with the header";
    EXPECT_FALSE(last.HasRawData());

    lgtest::TempFolder folder;
    std::string path = folder / "capture.3fr";
    auto file = NewFile(path, true);
    ASSERT_TRUE(h->WriteAllButTo(*file, &last, false, false, 10240, false, false));
    EXPECT_FALSE(CRawTiffHeader::WriteLast(full, last, h.get(), 8, 1));
    EXPECT_TRUE(last.HasRawData());
    // The same last block now meets a second kind of refusal, a file opened for reading only, and
    // must keep its data once more.
    CStreamUnixFileBased readOnly(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
    EXPECT_FALSE(CRawTiffHeader::WriteLast(readOnly, last, h.get(), 8, 1));
    EXPECT_TRUE(last.HasRawData());
    EXPECT_TRUE(CRawTiffHeader::WriteLast(*file, last, h.get(), 8, 1));
}

// The writer reads the header back and compares it with what it wrote. One difference is answered
// by writing the block again; a second difference makes the write fail, since the file cannot be
// relied on.
TEST(RawTiffWriterFaults, HeaderBlockThatReadsBackDifferentlyFails)
{
    std::vector<uint16_t> raw = BayerImage(64, 48, 1);
    for (int corrupt : {1, 2}) {
        sCapture c;
        auto h = MakeCapture(c, raw);
        lgtest::TempFolder folder;
        auto file = NewFile(folder / "capture.3fr", false);
        CFaultyStream disk(*file);
        // With 1, only the first check is spoiled and the one after the rewrite reads the true
        // bytes. With 2, both are spoiled, although what the file holds is right.
        disk.corruptReads_ = corrupt;
        bool ok = h->WriteAllButTo(disk, nullptr, false, false, 10240, false, false);
        EXPECT_TRUE(lgtest::LogContains("header write failed - first block re-written"));
        if (corrupt == 1) {
            EXPECT_TRUE(ok) << "the rewrite read back right";
            EXPECT_TRUE(ReadCapture(folder / "capture.3fr").rawRead);
        } else {
            EXPECT_FALSE(ok) << "a header that still reads back differently is a failed write";
            EXPECT_TRUE(lgtest::LogContains("reads back differently after its rewrite"));
        }
    }
}

// WriteLast refuses extra blocks that share or overlap their place before it writes anything. The
// extra blocks are freed even so, while the raw data stays, so a caller can write the raw data
// again but no longer the extras.
TEST(RawTiffWriterFaults, ExtraBlocksAtOnePositionAreRefused)
{
    std::vector<uint16_t> raw = BayerImage(64, 48, 1);
    sCapture c;
    auto h = MakeCapture(c, raw);
    lgtest::TempFolder folder;
    auto file = NewFile(folder / "capture.3fr", false);
    sRawLastBlock last;
    ASSERT_TRUE(h->WriteAllButTo(*file, &last, false, true, 10240, false, false));
    ASSERT_EQ(last.extraCount, 1u);
    const uint64_t size = file->GetSize();
    struct {
        uint64_t position;
        uint64_t elements;
    } seconds[] = {{last.extra[0].position, 4}, {last.extra[0].position + 4, 4}};
    for (const auto& second : seconds) {
        // Built by hand around the positions of the real last block, so that apart from the extra
        // blocks it fits the file. The real one is left untouched for the final write.
        sRawLastBlock copy;
        copy.rawData = std::make_unique<CRawTiffBuffer>(kRawIfd, 273, uint32_t(raw.size() * 2), true, 1, raw.data());
        copy.rawValueCount = raw.size();
        copy.rawPosition = last.rawPosition;
        copy.stripCount = 1;
        copy.stripOffsetsPosition = last.stripOffsetsPosition;
        copy.stripCountsPosition = last.stripCountsPosition;
        for (int i = 0; i < 2; ++i) {
            copy.extra[i].block = std::make_unique<CRawTiffBuffer>(kPreviewIfd, 273, 64, true, 3, nullptr);
            copy.extra[i].is16bit = true;
        }
        copy.extra[0].position = last.extra[0].position;
        copy.extra[0].elementCount = 4;
        copy.extra[1].position = second.position;
        copy.extra[1].elementCount = second.elements;
        copy.extraCount = 2;
        EXPECT_FALSE(CRawTiffHeader::WriteLast(*file, copy, nullptr, 8, 1));
        EXPECT_EQ(copy.extra[0].block, nullptr) << "every owned block is freed";
        EXPECT_EQ(copy.extra[1].block, nullptr);
        EXPECT_TRUE(copy.HasRawData()) << "the raw data is kept";
        EXPECT_EQ(file->GetSize(), size) << "nothing was written";
    }
    // The untouched last block still completes the file, which shows that the refusals did it no
    // harm.
    EXPECT_TRUE(CRawTiffHeader::WriteLast(*file, last, nullptr, 8, 1));
}

TEST(RawTiffWriterFaults, FilesBeyondFourGiBAreRefused)
{
    // Blocks over caller memory are laid out before anything reads them: the layout fails
    // first, so a small buffer stands in for 3 GB of image data.
    static uint8_t stand[16];
    CRawTiffHeader h;
    h.SetStringTag(kMainIfd, kMake, "Varnelholm");
    h.SetIntegerTag(kMainIfd, kImageLength, 1000, kTypeLong);
    h.SetIntegerTag(kRawIfd, kImageLength, 1000, kTypeLong);
    // Each block of 0xC0000000 bytes, 3 GiB, fits a 32-bit offset by itself; only the two together
    // pass the limit. In 32 bits their sum would wrap to 0x80000000 and look like 2 GiB, so the
    // layout has to add in 64 bits.
    ASSERT_NE(h.GetTagBuffer(kMainIfd, 273, 0xC0000000u, false, 3, stand), nullptr);
    ASSERT_NE(h.GetTagBuffer(kRawIfd, 273, 0xC0000000u, true, 1, stand), nullptr);
    CStreamDirectMemory out(nullptr, 1 << 16);
    EXPECT_FALSE(h.WriteAllButTo(out, nullptr, false, false, 0, false, false));
    EXPECT_TRUE(lgtest::LogContains("would pass the 4 GiB of a TIFF file"));

    // A last block whose raw data would end beyond 4 GiB writes nothing.
    for (bool compress : {false, true}) {
        std::vector<uint16_t> raw = BayerImage(64, 48, 1);
        sRawLastBlock last;
        last.rawData = std::make_unique<CRawTiffBuffer>(kRawIfd, 273, uint32_t(raw.size() * 2), true, 1, raw.data());
        last.rawValueCount = raw.size();
        // The start still fits a 32-bit offset but the end does not: 64 x 48 x 2 = 6144 bytes from
        // 1000 below the limit end 5144 beyond it.
        last.rawPosition = 0x100000000ull - 1000;
        last.width = 64;
        last.height = 48;
        last.stripCount = 1;
        // Both tag positions lie inside the 1024-byte stream, so it is not these that make the
        // write fail.
        last.stripOffsetsPosition = 100;
        last.stripCountsPosition = 112;
        last.compress = compress;
        CStreamDirectMemory small(nullptr, 1024);
        EXPECT_FALSE(CRawTiffHeader::WriteLast(small, last, nullptr, 8, 1));
        EXPECT_EQ(small.GetSize(), 1024u);
        last.rawPosition = 2000;
        // The position itself is harmless now, but the minimum moves the data to 4 GiB, which a
        // 32-bit strip offset cannot hold.
        last.minimumRawPosition = 0x100000000ull;
        EXPECT_FALSE(CRawTiffHeader::WriteLast(small, last, nullptr, 8, 1));
        EXPECT_TRUE(last.HasRawData());
    }
}

// The strip tags have no image data behind them here, so the writer must carry their values over
// as they are, in the type they have. Three SHORTs take 6 bytes and three LONGs 12; filling the
// array as LONGs whatever its type would run 6 bytes past the short one.
TEST(RawTiffWriterFaults, RewriteOfStripArraysOfAnyTypeStaysInBounds)
{
    // A file read from elsewhere may hold StripOffsets as SHORTs, with or without its data.
    for (int32_t type : {int(kTypeShort), int(kTypeLong)}) {
        CRawTiffHeader h;
        h.SetStringTag(kMainIfd, kMake, "Other");
        int32_t offsets[3] = {300, 400, 500}, counts[3] = {100, 100, 100};
        ASSERT_TRUE(h.SetMultiIntegerTag(kMainIfd, kStripOffsets, offsets, 3, type));
        ASSERT_TRUE(h.SetMultiIntegerTag(kMainIfd, kStripByteCounts, counts, 3, type));
        CStreamDirectMemory out(nullptr, 4096);
        EXPECT_EQ(h.WriteAllButTo(out, nullptr, false, false, 0, true, false), true);
        std::vector<uint8_t> file = Bytes(out, out.GetPosition());
        CStreamDirectMemory in(file.data(), file.size());
        CRawTiffHeader back;
        ASSERT_TRUE(back.ReadHeader(in, false, true));
        uint32_t n = 3;
        int32_t read[3] = {0, 0, 0};
        ASSERT_TRUE(back.GetMultiIntegerTag(kMainIfd, kStripOffsets, read, &n));
        EXPECT_EQ(read[2], 500);
    }
}

TEST(RawTiffWriterFaults, StreamNotAtTheStartIsRefused)
{
    std::vector<uint16_t> raw = BayerImage(16, 8, 1);
    CRawTiffHeader h;
    h.SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(16, 8), 0, false, 1);
    CStreamDirectMemory out(nullptr, 4096);
    // Moves the stream 4 bytes on. The offsets in a TIFF file count from its start, and the layout
    // puts IFD0 at 8, so a header written from here would point to the wrong places.
    out.WriteULong(7);
    EXPECT_FALSE(h.WriteAllButTo(out, nullptr, false, false, 0, false, false));
}

// ---------------------------------------------------------------------------------------
// Rewrites and the preview update of existing files

TEST(RawTiffWriter, RewriteOfAReadFileKeepsItsData)
{
    for (int rows : {0, 9}) {
        SCOPED_TRACE(rows);
        lgtest::TempFolder folder;
        sCapture c;
        c.width = 80;
        c.height = 50;
        c.compress = true;
        c.rowsPerStrip = rows;
        std::vector<uint16_t> raw = BayerImage(c.width, c.height, 12);
        auto h = MakeCapture(c, raw);
        // A value too large to be loaded when the header is read, and a second main IFD.
        std::vector<uint8_t> large(40000);
        // A pattern instead of a constant, so that bytes shifted or left out would show in the
        // comparison.
        for (size_t i = 0; i < large.size(); ++i)
            large[i] = uint8_t(i * 7);
        h->SetTagBytes(kMakerNoteIfd, 50, large.data(), uint32_t(large.size()), true, kTypeUndefined);
        {
            auto out = NewFile(folder / "first.3fr", true);
            ASSERT_TRUE(WriteCapture(*h, *out, true));
        }
        CStreamUnixFileBased in(CFileSpec((folder / "first.3fr").c_str(), CFileSpec::kReadOnlyNoMap));
        CRawTiffHeader read;
        // Reading the header alone leaves the large value's pointer null. ReadAllData must come
        // before the rewrite, because the second file is written from what is in memory.
        ASSERT_TRUE(read.ReadHeader(in, false, false));
        EXPECT_EQ(read.GetTag(kMakerNoteIfd, 50)->data, nullptr);
        ASSERT_TRUE(read.ReadAllData(in));
        ASSERT_NE(read.GetTag(kMakerNoteIfd, 50)->data, nullptr);
        ASSERT_NE(read.FindBuffer(kRawIfd, kStripOffsets), nullptr);
        std::unique_ptr<CRawTiffIfd> second = std::make_unique<CRawTiffIfd>();
        second->Init(kSecondIfd);
        // A value of up to 4 bytes lies in the entry itself. The word holds the characters from
        // its low byte up: 0x61, 0x62, 0x63 and 0 are "abc" and its closing zero.
        second->SetTag(305, kTypeAscii, 4, 0x00636261, nullptr, false);  // "abc"
        read.SetIfd(kSecondIfd, std::move(second));
        {
            auto out = NewFile(folder / "second.3fr", false);
            ASSERT_TRUE(read.WriteAllButTo(*out, nullptr, false, false, 0, true, false));
        }
        sReadBack back = ReadCapture(folder / "second.3fr");
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        // The large value is again left out when the header is read, so it has to be loaded before
        // the comparison.
        ASSERT_TRUE(back.header->ReadAllData(*OpenForReading(folder / "second.3fr")));
        const CRawTiffTag* value = back.header->GetTag(kMakerNoteIfd, 50);
        ASSERT_NE(value->data, nullptr);
        EXPECT_EQ(std::memcmp(value->data, large.data(), large.size()), 0);
        ASSERT_NE(back.header->GetIfd(kSecondIfd), nullptr) << "IFD0 links the second main IFD";
        char text[8] = {0};
        EXPECT_TRUE(back.header->GetStringTag(kSecondIfd, 305, text, sizeof text - 1));
        EXPECT_STREQ(text, "abc");
    }
}

// Replaces the preview of a finished file without rewriting the rest. The raw image must read back
// unchanged, and the file may grow only when the new preview does not fit the reserve.
TEST(RawTiffWriter, PreviewIsUpdatedInPlace)
{
    // A small preview fits the reserve after the values; a large one goes after the raw data.
    struct {
        bool big;
        int width, height;
        bool grows;
    } cases[] = {{false, 30, 20, false}, {true, 30, 20, false}, {true, 60, 40, true}, {false, 60, 40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.big ? " MM" : " II"));
        lgtest::TempFolder folder;
        std::string path = folder / "capture.3fr";
        sCapture capture;
        std::vector<uint16_t> raw = BayerImage(capture.width, capture.height, 13);
        auto h = MakeCapture(capture, raw);
        {
            auto out = NewFile(path, c.big);
            ASSERT_TRUE(WriteCapture(*h, *out, true));
        }
        const uint64_t before = TiffTest::ReadAll(path).size();
        CStreamUnixFileBased file(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        CRawTiffHeader read;
        ASSERT_TRUE(read.ReadHeader(file, false, false));
        // False also means that there was nothing to update, as with WriteIfChanged. Once SetImage
        // has changed the preview, the same call must return true.
        EXPECT_FALSE(read.UpdatePreviewIfd(file)) << "nothing changed";
        std::vector<uint16_t> preview = Rgb16(c.width, c.height, 900);
        ASSERT_TRUE(read.SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(c.width, c.height), 1, false, 1));
        ASSERT_TRUE(read.UpdatePreviewIfd(file));
        EXPECT_EQ(file.GetSize() > before, c.grows);
        sReadBack back = ReadCapture(path);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        ASSERT_TRUE(back.header->ReadImageData(kPreviewIfd, *OpenForReading(path), 0, nullptr));
        CRawTiffBuffer* block = back.header->FindBuffer(kPreviewIfd, kStripOffsets);
        ASSERT_EQ(block->capacity, preview.size() * 2);
        EXPECT_EQ(std::memcmp(block->data, preview.data(), block->capacity), 0);
        // An independent reader goes over the directories and, with -D, the image data too, so an
        // error shared by our own writer and reader would still show.
        std::string report = TiffTest::RunTool("tiffinfo -D '" + path + "'");
        EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    }
}

}  // namespace

namespace {

/// Every tag of every directory but the preview sub-IFD, with its values loaded, as text:
/// slot, tag, type, count and the value bytes (or the inline value). IFD0's SubIFDs is left
/// out, since a preview update is what changes it.
std::vector<std::string> TagsBesidesPreview(const std::string& path)
{
    std::vector<std::string> lines;
    auto stream = OpenForReading(path);
    CRawTiffHeader header;
    // A file that cannot be read gives an empty list. The caller has to check for that, since two
    // failed reads would compare as equal.
    if (!header.ReadHeader(*stream, false, false) || !header.ReadAllData(*stream))
        return lines;
    for (int32_t slot = 0; slot < CRawTiffHeader::kSlotCount; ++slot) {
        const CRawTiffIfd* ifd = slot == kPreviewIfd ? nullptr : header.GetIfd(slot);
        // The conditional yields a temporary, a copy of the entries or an empty list, which the
        // loop keeps alive to its end. An absent directory and the preview's slot therefore add no
        // lines.
        for (const CRawTiffTag& tag : ifd != nullptr ? ifd->entries : std::vector<CRawTiffTag>()) {
            if (slot == kMainIfd && tag.id == kTESubIFD)
                continue;
            std::string line = std::to_string(slot) + " " + std::to_string(tag.id) + " " + std::to_string(tag.type) +
                               " " + std::to_string(tag.count) + ":";
            // A value that was not loaded is noted as such, which avoids reading through a null
            // pointer and makes a difference show if it is loaded in the other list.
            if (tag.IsOutOfLine() && tag.data == nullptr) {
                line += " not loaded";
            } else if (tag.IsOutOfLine()) {
                const uint8_t* bytes = static_cast<const uint8_t*>(tag.data);
                for (uint64_t i = 0; i < tag.ByteSize(); ++i)
                    line += " " + std::to_string(bytes[i]);
            } else {
                line += " " + std::to_string(tag.value.word);
            }
            lines.push_back(line);
        }
    }
    return lines;
}

/// exiftool's reading of the file as group, tag number and value, without its own file facts,
/// the preview sub-IFD and the SubIFDs pointer. The names are left out: exiftool names some
/// private tags after the images it finds beside them. The maker note is left to our reader:
/// exiftool reads an unknown maker note's values from a base of its own guessing, which here
/// takes in bytes of IFD0 such as the preview's offset.
std::vector<std::string> ExiftoolTagsBesidesPreview(const std::string& path)
{
    // The options keep the comparison strict: duplicates and unknown tags are listed, values stay
    // unformatted, and each line carries the directory's group and the decimal tag number.
    std::string report = TiffTest::RunTool("exiftool -a -G1 -s -n -u -D '" + path + "'");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < report.size()) {
        // A last line without a newline ends at the end of the report; start then passes the size
        // and the loop stops.
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        std::string line = report.substr(start, end - start);
        start = end + 1;
        // rfind with position 0 tests for a prefix. The space in " SubIFD" makes it match the tag
        // name of the pointer and not the bracketed group, so the raw directory's own lines stay
        // in the comparison.
        const bool skipped = line.rfind("[ExifTool]", 0) == 0 || line.rfind("[System]", 0) == 0 ||
                             line.rfind("[File]", 0) == 0 || line.rfind("[SubIFD1]", 0) == 0 || line.rfind("[MakerUnknown]", 0) == 0 ||
                             line.find(" SubIFD") != std::string::npos;
        std::istringstream fields(line);
        std::string group, id, name;
        fields >> group >> id >> name;
        const size_t value = line.find(": ");
        // The text from ": " on is the value. The name is read just to be dropped, and a line
        // without that separator is kept whole rather than lost.
        if (!line.empty() && !skipped)
            lines.push_back(group + " " + id + " " + (value != std::string::npos ? line.substr(value) : line));
    }
    return lines;
}

/// The lines only one of the two lists has, marked "-" (before) and "+" (after); empty when
/// they agree.
std::string Differences(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    // Lines are looked up one by one, which alone would miss repeats and order: a, a, b against a,
    // b finds every line on the other side. The comparison of the whole lists at the end catches
    // such cases, so an empty result does mean equal.
    std::string text;
    for (const std::string& line : before)
        if (std::find(after.begin(), after.end(), line) == after.end())
            text += "- " + line + "\n";
    for (const std::string& line : after)
        if (std::find(before.begin(), before.end(), line) == before.end())
            text += "+ " + line + "\n";
    if (text.empty() && before != after)
        text = "the same lines in another order or number\n";
    return text;
}

// Lists the tags before and after a preview update, with our reader and, where it is installed,
// with exiftool. Apart from the preview and the SubIFDs pointer the lists must agree, and the raw
// image must still be found.
TEST(RawTiffWriter, PreviewUpdateKeepsTheRawSubIfdAndEveryTag)
{
    // A capture written with the raw sub-IFD alone gets the preview sub-IFD added; one that
    // has both gets its preview replaced. A small preview fits the reserve, a large one goes
    // after the raw data.
    struct {
        bool previewIfd;
        bool big;
        int width, height;
    } cases[] = {{false, false, 30, 20}, {false, true, 30, 20}, {false, true, 60, 40}, {true, false, 30, 20},
                 {true, true, 60, 40}};
    // Where exiftool is not installed its comparisons are left out; those of our own reader and
    // tiffinfo still run.
    const bool haveExiftool = TiffTest::RunTool("command -v exiftool").find("exiftool") != std::string::npos;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.previewIfd ? "pair " : "raw only ") << c.width << " x " << c.height
                                        << (c.big ? " MM" : " II"));
        lgtest::TempFolder folder;
        const std::string path = folder / "capture.3fr";
        {
            // With a value too large to be loaded when the header is read: it lies in the
            // header all the same.
            auto h = RawImageTest::MakeMetadataCapture(64, 48, c.previewIfd);
            std::vector<uint8_t> large(40000);
            for (size_t i = 0; i < large.size(); ++i)
                large[i] = uint8_t(i * 7);
            h->SetTagBytes(kMakerNoteIfd, 50, large.data(), uint32_t(large.size()), true, kTypeUndefined);
            ASSERT_TRUE(RawImageTest::WriteHeaderFile(*h, path, c.big));
        }
        const std::vector<std::string> tags = TagsBesidesPreview(path);
        // Guards the comparison further down: an unreadable file gives an empty list, and two
        // empty lists would agree.
        ASSERT_FALSE(tags.empty());
        const std::vector<std::string> outside = haveExiftool ? ExiftoolTagsBesidesPreview(path) : std::vector<std::string>();
        std::vector<uint16_t> preview = Rgb16(c.width, c.height, 700);
        {
            CStreamUnixFileBased file(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
            file.SetSwap(c.big);
            CRawTiffHeader read;
            ASSERT_TRUE(read.ReadHeader(file, false, false));
            ASSERT_TRUE(read.SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(c.width, c.height), 1, false, 1));
            ASSERT_TRUE(read.UpdatePreviewIfd(file));
        }

        sReadBack back = ReadCapture(path);
        ASSERT_TRUE(back.headerAccepted);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, RawImageTest::MetadataCaptureRaw());
        // There is room for three, so that a directory added instead of replaced would show in n.
        // For a capture with the raw sub-IFD alone the pointer goes from one LONG, held in the
        // entry, to two, which need 8 bytes elsewhere; the raw offset must stay first.
        int32_t subs[3] = {0, 0, 0};
        uint32_t n = 3;
        ASSERT_TRUE(back.header->GetMultiIntegerTag(kMainIfd, kTESubIFD, subs, &n));
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(uint32_t(subs[0]), back.header->GetIfd(kRawIfd)->offset);
        ASSERT_TRUE(back.header->ReadImageData(kPreviewIfd, *OpenForReading(path), 0, nullptr));
        CRawTiffBuffer* block = back.header->FindBuffer(kPreviewIfd, kStripOffsets);
        ASSERT_EQ(block->capacity, preview.size() * 2);
        EXPECT_EQ(std::memcmp(block->data, preview.data(), block->capacity), 0);
        EXPECT_EQ(Differences(tags, TagsBesidesPreview(path)), "");

        // tiffinfo reports errors on the error stream, so that is joined to the output being
        // searched.
        std::string report = TiffTest::RunTool("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(report.find("Error"), std::string::npos) << report;
        if (haveExiftool) {
            EXPECT_EQ(Differences(outside, ExiftoolTagsBesidesPreview(path)), "");
            std::string width = TiffTest::RunTool("exiftool -s3 -n -SubIFD1:ImageWidth '" + path + "'");
            EXPECT_EQ(width, std::to_string(c.width) + "\n");
        }
    }
}

/// The first count bytes of a file.
std::vector<uint8_t> ReadStart(const std::string& path, size_t count)
{
    // Reads just the start, since the caller's file is close to 4 GiB long. The result is cut to
    // what was really read, so a file that is too short gives fewer bytes and fails the
    // comparison.
    std::vector<uint8_t> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

TEST(RawTiffWriter, PreviewUpdateWithoutRoomLeavesTheFileAlone)
{
    // A capture grown (sparsely) to the 4 GiB a TIFF file can address has no room after its
    // end, and the preview is too large for the reserve: the update is refused, nothing of the
    // file changes, and the file still reads whole once it is cut back.
    lgtest::TempFolder folder;
    const std::string path = folder / "capture.3fr";
    {
        auto h = RawImageTest::MakeMetadataCapture(64, 48, false);
        ASSERT_TRUE(RawImageTest::WriteHeaderFile(*h, path, true));
    }
    const std::vector<uint8_t> before = TiffTest::ReadAll(path);
    const std::vector<std::string> tags = TagsBesidesPreview(path);
    // 2^32 - 16 leaves 16 bytes below the limit, far too few for the 14400 bytes of the preview.
    // The value is worked out in 64 bits before the cast.
    const off_t full = off_t((uint64_t(1) << 32) - 16);
    ASSERT_EQ(truncate(path.c_str(), full), 0);
    {
        CStreamUnixFileBased file(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        file.SetSwap(true);
        CRawTiffHeader read;
        ASSERT_TRUE(read.ReadHeader(file, false, false));
        std::vector<uint16_t> preview = Rgb16(60, 40, 700);
        ASSERT_TRUE(read.SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(60, 40), 1, false, 1));
        // False alone could also mean that nothing had changed; the log message checked below
        // shows that the lack of room was the reason.
        EXPECT_FALSE(read.UpdatePreviewIfd(file));
    }
    EXPECT_TRUE(lgtest::LogContains("UpdatePreviewIfd() no room")) << lgtest::LogText();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Size and start are checked separately: an unchanged size shows that nothing was appended,
    // and the first bytes cover the whole of the original capture, header and raw data.
    EXPECT_EQ(info.st_size, full);
    EXPECT_EQ(ReadStart(path, before.size()), before);
    // Takes off the empty tail, so that the original capture can be read and its tags compared
    // with the list made before.
    ASSERT_EQ(truncate(path.c_str(), off_t(before.size())), 0);
    sReadBack back = ReadCapture(path);
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, RawImageTest::MetadataCaptureRaw());
    EXPECT_EQ(TagsBesidesPreview(path), tags);
}

}  // namespace

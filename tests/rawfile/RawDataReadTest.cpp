// Raw data reading over captures written by the raw file writer: the samples come back
// exactly, in both byte orders, uncompressed and compressed, and LibRaw reads the same; then
// the top black rows, hostile sizes, small buffers, skips, the corrections run while reading
// and the per-back calibration file of a capture on a card.

#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "rawfile/RawDataDoubles.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

using namespace TiffTags;
using namespace RawDataTest;

namespace {

using Data = CRawImageFileData;

// One layout of a written capture. A rowsPerStrip of 0 puts the whole image into one strip.
struct sOrderCase {
    const char* name;
    bool bigEndian;
    bool compress;
    int rowsPerStrip;
};

class RawDataRead : public testing::TestWithParam<sOrderCase> {};

// Runs once per layout: the file is read whole, then in bands, and the uncompressed ones are also
// decoded by LibRaw for an independent answer.
TEST_P(RawDataRead, ReturnsExactlyTheSamplesWritten)
{
    const sOrderCase& c = GetParam();
    sWrittenCapture file;
    CaptureTest::sCapture capture;
    capture.width = 96;
    capture.height = 64;
    capture.compress = c.compress;
    capture.rowsPerStrip = c.rowsPerStrip;
    ASSERT_TRUE(file.Write(capture, c.bigEndian));
    // Makes sure the file took the layout asked for; a capture silently stored uncompressed would
    // pass the comparisons without touching the decoder.
    ASSERT_EQ(Data::IsRawDataCompressed(file.header.get()), c.compress);

    CRawSampleBuffer buffer;
    CXPoint size;
    // Starts at a value that is neither success nor failure, so the 0 below shows the read set it.
    int32_t failed = -1;
    ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(size, CXPoint(96, 64));
    // The empty buffer was allocated by the read, and with no black rows asked for it holds
    // exactly 96 x 64 = 6144 samples.
    ASSERT_EQ(buffer.Capacity(), file.raw.size());
    EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + buffer.Capacity()), file.raw);

    // Decoding in bands of "TileMulti" rows gives the same samples: 64 rows in 6 bands.
    {
        // Five bands of 11 rows and a last one of 9. The uneven end matters: a band height that
        // divides 64 would not exercise a short band. The key is removed when the block ends.
        sDebugKey bands("TileMulti", 11);
        CRawSampleBuffer banded;
        ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), banded, size, 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(std::vector<uint16_t>(banded.Data(), banded.Data() + banded.Capacity()), file.raw);
    }

    // LibRaw reads the same samples from the uncompressed file (it leaves the maker's packed
    // lossless JPEG to the maker's own make).
    if (!c.compress) {
        LibRaw libraw;
        ASSERT_EQ(libraw.open_file(file.path.c_str()), LIBRAW_SUCCESS);
        ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
        // LibRaw fills this pointer only for images with one value per pixel, so it is checked
        // before use.
        ASSERT_NE(libraw.imgdata.rawdata.raw_image, nullptr);
        // Copies the first width x height values, which match the capture's rows as long as LibRaw
        // adds no padding to them.
        std::vector<uint16_t> decoded(libraw.imgdata.rawdata.raw_image,
                                      libraw.imgdata.rawdata.raw_image + file.raw.size());
        EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + buffer.Capacity()), decoded);
    }
}

// The last layout cuts 64 rows into 4 strips of 16, so strips and compression are tested together
// with the other byte order.
INSTANTIATE_TEST_SUITE_P(Files, RawDataRead,
                         testing::Values(sOrderCase{"LittleUncompressed", false, false, 0},
                                         sOrderCase{"BigUncompressed", true, false, 0},
                                         sOrderCase{"LittleCompressed", false, true, 0},
                                         sOrderCase{"BigCompressedStrips", true, true, 16}),
                         [](const testing::TestParamInfo<sOrderCase>& info) { return std::string(info.param.name); });

// Compressed raw data in one strip and in several, as the raw file writer lays it out: every
// sample comes back through our reader, and through LibRaw where LibRaw has a decoder for the
// stream. LibRaw decodes the word-packed streams (selection value 8) only under the maker's
// make, and its decoder for them reads one run of words from the first strip on, with no
// restart markers; the byte-packed selection value 6 it reads with its T.81 decoder, which
// counts a restart interval in samples where these streams count rows. So LibRaw checks the
// single-strip files, and the layout of the strips is checked byte by byte against what a
// reader of several strips relies on.
struct sStripCase {
    const char* name;
    int width;
    int height;
    int rowsPerStrip;  // 0: one strip
    bool bigEndian;
    int selectionValue;
};

// GoogleTest finds this function through the parameter's type and prints the case name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const sStripCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawDataCompressedStrips : public testing::TestWithParam<sStripCase> {};

// The make under which LibRaw decodes the word-packed lossless JPEG of compressed raw data.
constexpr const char* kWordPackedMake = "Hasselblad";

// Reads an integer tag of the raw IFD as a list. The count goes in as the room of 4096 values and
// comes back as the number read; a tag that cannot be read gives an empty list, which the size
// checks of the caller then report.
std::vector<uint32_t> RawTagValues(const CRawTiffHeader& h, uint32_t tag)
{
    int32_t values[4096];
    uint32_t count = 4096;
    if (!h.GetMultiIntegerTag(kRawIfd, tag, values, &count))
        return {};
    return std::vector<uint32_t>(values, values + count);
}

TEST_P(RawDataCompressedStrips, EverySampleComesBack)
{
    const sStripCase& c = GetParam();
    // Has to be set before the capture is written, since the selection value ends up in the
    // stream. The check on the scan header below confirms that it got there.
    sDebugKey predictor("losslessPredictor", c.selectionValue);
    sWrittenCapture file;
    CaptureTest::sCapture capture;
    capture.width = c.width;
    capture.height = c.height;
    capture.compress = true;
    capture.rowsPerStrip = c.rowsPerStrip;
    // Derived from the size, so layouts of different size get different images: 128 x 96 uses seed
    // 992.
    capture.seed = uint32_t(c.width * 7 + c.height);
    const bool wordPacked = c.selectionValue == 8;
    ASSERT_TRUE(file.Write(capture, c.bigEndian, [&](CRawTiffHeader& h) {
        // The make is changed only for the word-packed streams, because LibRaw chooses its decoder
        // for them by this tag.
        if (wordPacked)
            h.SetStringTag(kMainIfd, kMake, kWordPackedMake);
    }));

    // Our reader: every sample.
    CRawSampleBuffer buffer;
    CXPoint size;
    int32_t failed = -1;
    ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(size, CXPoint(c.width, c.height));
    ASSERT_EQ(buffer.Capacity(), file.raw.size());
    EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + buffer.Capacity()), file.raw);

    // The strips: one per RowsPerStrip rows (the last one shorter), back to back, the first
    // with the header, each later one starting with the restart marker of its interval and
    // the last one ending the stream; the restart interval is the strip's row count.
    const int rows = c.rowsPerStrip > 0 ? c.rowsPerStrip : c.height;
    // Rounds up so that a remainder gets a strip of its own: 37 rows in strips of 5 give (37 + 4)
    // / 5 = 8 strips, the last with 2 rows.
    const size_t strips = size_t((c.height + rows - 1) / rows);
    const std::vector<uint32_t> offsets = RawTagValues(*file.header, kStripOffsets);
    const std::vector<uint32_t> counts = RawTagValues(*file.header, kStripByteCounts);
    ASSERT_EQ(offsets.size(), strips);
    ASSERT_EQ(counts.size(), strips);
    // For a single strip the tag holds the full height.
    EXPECT_EQ(RawTagValues(*file.header, kRowsPerStrip), std::vector<uint32_t>{uint32_t(rows)});
    // The file is read as plain bytes, past our own reader, so that the layout is judged
    // independently of it.
    std::ifstream in(file.path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (size_t k = 0; k < strips; ++k) {
        // Four bytes are the least that leaves room for a two-byte marker at either end, which the
        // checks below read.
        ASSERT_GE(counts[k], 4u) << k;
        // The sum is taken in 64 bits, so a large offset and count cannot wrap to a small number
        // and pass.
        ASSERT_LE(uint64_t(offsets[k]) + counts[k], bytes.size()) << k;
        if (k > 0) {
            // No gap and no overlap: a reader may then take all the strips as one run of bytes.
            EXPECT_EQ(offsets[k], offsets[k - 1] + counts[k - 1]) << k;
            EXPECT_EQ(bytes[offsets[k]], 0xFF) << k;
            // Restart markers count from 0xD0 to 0xD7 and begin again. With 17 strips, strip 7
            // starts with 0xD7, strip 8 with 0xD0 and strip 9 with 0xD1.
            EXPECT_EQ(bytes[offsets[k] + 1], 0xD0 + (k & 7)) << k;
        }
    }
    // Offsets from here on are relative to the first strip, where the JPEG stream begins; the end
    // is an offset in the file.
    const uint8_t* stream = bytes.data() + offsets[0];
    const uint64_t end = uint64_t(offsets.back()) + counts.back();
    // The stream opens with the start-of-image marker 0xFFD8 and closes with the end-of-image
    // marker 0xFFD9, the latter in the last strip only.
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0xD8);
    EXPECT_EQ(bytes[end - 2], 0xFF);
    EXPECT_EQ(bytes[end - 1], 0xD9);
    // The segments up to the scan: a DRI of the strip's rows exactly when there are several.
    size_t at = 2;
    // Stays at -1 when the segment is absent, which is what a single strip must show for the
    // restart interval.
    int restart = -1, selection = -1;
    // Needs a marker and a length field, four bytes, before it reads them.
    while (at + 4 <= counts[0]) {
        ASSERT_EQ(stream[at], 0xFF) << at;
        const uint8_t marker = stream[at + 1];
        if (marker == 0xFF) {  // a fill byte
            ++at;
            continue;
        }
        // The length is big-endian in JPEG whatever the byte order of the file. It counts its own
        // two bytes but not the marker, hence the step of 2 + length further down.
        const size_t length = size_t(stream[at + 2]) << 8 | stream[at + 3];
        if (marker == 0xDD)
            restart = stream[at + 4] << 8 | stream[at + 5];
        // The scan header holds a component count, two bytes per component and then the selection
        // value. With one component the value is at offset 7, with two at offset 9.
        if (marker == 0xDA)
            selection = stream[at + 4 + 1 + 2 * stream[at + 4]];
        // Steps over the scan header too before leaving the loop, so that the position is at the
        // first byte after it.
        at += 2 + length;
        if (marker == 0xDA)
            break;
    }
    EXPECT_EQ(selection, c.selectionValue);
    EXPECT_EQ(restart, strips > 1 ? rows : -1);
    if (strips > 1) {
        // Interval 0 starts with its marker right after the scan header, as every other does.
        while (at < counts[0] && stream[at] == 0xFF && stream[at + 1] == 0xFF)
            ++at;
        // Any fill bytes have been passed over here. Number 0 fits the scheme above, where strip k
        // starts with marker k & 7.
        EXPECT_EQ(stream[at], 0xFF);
        EXPECT_EQ(stream[at + 1], 0xD0);
        // Files with several strips end here; LibRaw is given the single-strip ones.
        return;
    }

    // LibRaw on the single strip: every sample, and no complaint.
    LibRaw libraw;
    ASSERT_EQ(libraw.open_file(file.path.c_str()), LIBRAW_SUCCESS);
    // The stored size has to match before the flat sample arrays can be compared value by value.
    ASSERT_EQ(libraw.imgdata.sizes.raw_width, c.width);
    ASSERT_EQ(libraw.imgdata.sizes.raw_height, c.height);
    // Capturing has to be ended before anything can leave the test, so the result of unpack is
    // kept and checked after the output has been collected.
    testing::internal::CaptureStderr();
    const int unpacked = libraw.unpack();
    const std::string complaints = testing::internal::GetCapturedStderr();
    ASSERT_EQ(unpacked, LIBRAW_SUCCESS);
    // A decoder may report success and still warn about damaged data, so the text counts as well.
    EXPECT_EQ(complaints, "");
    ASSERT_NE(libraw.imgdata.rawdata.raw_image, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + file.raw.size()),
              file.raw);
}

// Covers even strips, 8 of 12 rows; short last strips, such as 40 rows in sevens with 5 left over;
// and more than 8 strips, where 50 rows in threes make 17 and nine single rows make 9, both enough
// for the marker numbers to begin again.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RawDataCompressedStrips,
    testing::Values(sStripCase{"OneStrip", 128, 96, 0, false, 8},
                    sStripCase{"OneStripBigEndian", 130, 37, 0, true, 8},
                    sStripCase{"OneWideStrip", 2400, 40, 0, false, 8},
                    sStripCase{"OneStripByteStuffed", 96, 40, 0, false, 6},
                    sStripCase{"EvenStrips", 128, 96, 12, false, 8},
                    sStripCase{"ShortLastStrip", 130, 37, 5, true, 8},
                    sStripCase{"MarkerNumbersWrap", 64, 50, 3, false, 8},
                    sStripCase{"OneRowStrips", 32, 9, 1, false, 8},
                    sStripCase{"WideStrips", 2400, 40, 7, false, 8},
                    sStripCase{"ByteStuffedStrips", 96, 40, 6, true, 6}),
    [](const testing::TestParamInfo<sStripCase>& info) { return std::string(info.param.name); });

// A small capture with top black rows of 2 x 10 samples written into the maker note.
bool WriteWithTopBlack(sWrittenCapture& file, bool compress, std::vector<uint16_t>& black)
{
    CaptureTest::sCapture capture;
    capture.width = 32;
    capture.height = 24;
    capture.compress = compress;
    black.resize(20);
    // The values run from 4000 to 4019, so a lost, moved or byte-swapped sample is recognised.
    std::iota(black.begin(), black.end(), uint16_t(4000));
    return file.Write(capture, true, [&](CRawTiffHeader& h) {
        // UNDEFINED bytes in the file's byte order (big-endian here).
        std::vector<uint8_t> bytes;
        // The high byte goes first: 4000 is 0x0FA0 and becomes 0x0F, 0xA0. A tag of undefined type
        // is plain bytes, so the samples must already be in the file's order.
        for (uint16_t v : black) {
            bytes.push_back(uint8_t(v >> 8));
            bytes.push_back(uint8_t(v));
        }
        h.SetTagBytes(kMakerNoteIfd, kTopBlackDataMaker, bytes.data(), uint32_t(bytes.size()), true, kTypeUndefined);
        // Rows first, then columns: 2 x 10 makes the 20 samples stored above.
        int32_t blackSize[2] = {2, 10};
        h.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, blackSize, 2, kTypeLong);
    });
}

TEST(RawDataReadEdges, TopBlackSamplesGoInFront)
{
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "uncompressed");
        sWrittenCapture file;
        std::vector<uint16_t> black;
        ASSERT_TRUE(WriteWithTopBlack(file, compress, black));
        CRawSampleBuffer buffer;
        CXPoint size;
        // Starts at a wrong count, so a read that leaves it alone is noticed.
        uint32_t topBlack = 99;
        ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, &topBlack, nullptr, nullptr));
        ASSERT_EQ(topBlack, 20u);
        // 20 black samples and 32 x 24 = 768 image samples share one buffer, the black ones in
        // front; a caller has to add the count to reach the first pixel.
        ASSERT_EQ(buffer.Capacity(), 20 + file.raw.size());
        EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + 20), black);
        EXPECT_EQ(std::vector<uint16_t>(buffer.Data() + 20, buffer.Data() + buffer.Capacity()), file.raw);
        CRawSampleBuffer plain;
        // Without a place for the count the black samples are left out and the buffer holds the
        // image alone. Otherwise a caller could not know where the image starts.
        ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), plain, size, 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(plain.Capacity(), file.raw.size());
    }
}

TEST(RawDataReadEdges, SmallCallerBuffersGetTheWholeRowsThatFit)
{
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "uncompressed");
        sWrittenCapture file;
        CaptureTest::sCapture capture;
        capture.width = 32;
        capture.height = 24;
        capture.compress = compress;
        ASSERT_TRUE(file.Write(capture, false));
        // Room for 10.5 rows, then a guard zone that must stay untouched.
        const uint64_t capacity = 32 * 10 + 16;
        std::vector<uint16_t> memory(capacity + 64, 0xBEEF);
        // Wraps the test's own memory with the stated capacity, which leaves the 64 samples behind
        // it outside what the read may use.
        CRawSampleBuffer buffer(memory.data(), capacity);
        CXPoint size;
        // A short buffer is no failure: the read succeeds, logs the 768 samples needed against the
        // 336 there are, and delivers the first rows.
        ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, nullptr));
        EXPECT_TRUE(lgtest::LogContains("CRawImageFileData::ReadRaw buffer too small 768 > 336"));
        // 336 / 32 leaves 10 whole rows, 320 samples; the 16 samples of a half row stay unused.
        EXPECT_EQ(std::vector<uint16_t>(memory.begin(), memory.begin() + 320),
                  std::vector<uint16_t>(file.raw.begin(), file.raw.begin() + 320));
        // Starts inside the stated capacity, so the half row is checked together with the guard
        // zone.
        for (uint64_t i = 320; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], 0xBEEF) << "sample " << i << " written past the whole rows";
    }
}

// The capture is a valid one of 32 x 24, so 768 samples in 1536 bytes when uncompressed. A patch
// then makes the header in memory disagree with the file. A slightly short strip is accepted, the
// other cases have to fail with their own message.
TEST(RawDataReadEdges, HostileSizesAndPositions)
{
    struct sCase {
        const char* name;
        bool compress;
        std::function<void(CRawTiffHeader&, uint32_t offset, uint32_t length)> patch;
        bool ok;
        const char* log;
    };
    const sCase cases[] = {
        {"strip one byte short of 2wh", false,
         [](CRawTiffHeader& h, uint32_t, uint32_t length) {
             // 1535 bytes hold 767 whole samples and one odd byte, so a single sample is missing.
             h.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(length - 1), kTypeLong);
         },
         true, "strip ends 1 samples early"},
        {"strip under wh bytes", false,
         [](CRawTiffHeader& h, uint32_t, uint32_t length) {
             // 767 bytes are one less than one byte per sample, the bound below which a strip is
             // refused. They hold 383 whole samples.
             h.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(length / 2 - 1), kTypeLong);
         },
         false, "Invalid image size: expected 768 got 383"},
        {"three components one sample short", false,
         [](CRawTiffHeader& h, uint32_t, uint32_t length) {
             // 32 x 8 pixels of three components need 768 samples as well, and 1534 bytes hold
             // 767. Here even one missing sample is refused, unlike the single-component case
             // above.
             h.SetIntegerTag(kRawIfd, kSamplesPerPixel, 3, kTypeShort);
             h.SetIntegerTag(kRawIfd, kPhotometric, 2, kTypeShort);
             h.SetIntegerTag(kRawIfd, kImageLength, 8, kTypeLong);
             h.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(length - 2), kTypeLong);
         },
         false, "Invalid image size: expected 768 got 767"},
        {"strip past the file's end", false,
         [](CRawTiffHeader& h, uint32_t offset, uint32_t) {
             // Clears the file size kept in the header, so the end of the file has to be noticed
             // by other means. The strip keeps its length and starts 100 bytes later.
             h.SetFileSize(0);
             h.SetIntegerTag(kRawIfd, kStripOffsets, int32_t(offset + 100), kTypeLong);
         },
         false, "lie past the file's end"},
        {"raw size far beyond any image", false,
         [](CRawTiffHeader& h, uint32_t, uint32_t) {
             // 2^20 x 2^20 is 2^40 samples, which a 32-bit product would turn into 0. The size has
             // to be refused before any memory is requested for it.
             h.SetIntegerTag(kRawIfd, kImageWidth, 1 << 20, kTypeLong);
             h.SetIntegerTag(kRawIfd, kImageLength, 1 << 20, kTypeLong);
         },
         false, "raw size 1048576 x 1048576"},
        {"compressed image of another width", true,
         [](CRawTiffHeader& h, uint32_t, uint32_t) { h.SetIntegerTag(kRawIfd, kImageWidth, 16, kTypeLong); }, false,
         "compressed data is no image of 16 x 24"},
        {"compressed strip past the file's end", true,
         [](CRawTiffHeader& h, uint32_t, uint32_t length) {
             // The same with compressed data: the start stays right and the length claims 4096
             // bytes more.
             h.SetFileSize(0);
             h.SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(length + 4096), kTypeLong);
         },
         false, "of compressed data at"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sWrittenCapture file;
        CaptureTest::sCapture capture;
        capture.width = 32;
        capture.height = 24;
        capture.compress = c.compress;
        ASSERT_TRUE(file.Write(capture, false));
        uint32_t offset = 0, length = 0;
        // The position is taken before the patch, so the patches can work from the true offset and
        // length.
        ASSERT_TRUE(Data::GetRawDataPosition(file.header.get(), &offset, &length));
        c.patch(*file.header, offset, length);
        CRawSampleBuffer buffer;
        CXPoint size;
        int32_t failed = -1;
        EXPECT_EQ(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed),
                  c.ok);
        EXPECT_TRUE(lgtest::LogContains(c.log));
        // The flag agrees with the return value: 1 after a failure, 0 after a read that only came
        // up short.
        EXPECT_EQ(failed, c.ok ? 0 : 1);
        if (!c.ok) {
            EXPECT_TRUE(buffer.IsEmpty()) << "a failed read frees its buffer";
        } else {
            ASSERT_EQ(buffer.Capacity(), file.raw.size());
            // Leaves the last sample out; it is the one the shortened strip no longer covers.
            EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + file.raw.size() - 1),
                      std::vector<uint16_t>(file.raw.begin(), file.raw.end() - 1));
            EXPECT_EQ(buffer.Data()[file.raw.size() - 1], 0) << "the missing tail reads as 0";
        }
    }
}

// The strip's position and size stay right and its content is broken, so the failure comes from
// the decoder and not from the checks on the sizes.
TEST(RawDataReadEdges, DamagedCompressedDataFailsAndFreesTheBuffer)
{
    sWrittenCapture file;
    CaptureTest::sCapture capture;
    capture.compress = true;
    ASSERT_TRUE(file.Write(capture, false));
    uint32_t offset = 0, length = 0;
    ASSERT_TRUE(Data::GetRawDataPosition(file.header.get(), &offset, &length));
    {
        // Opened for reading as well as writing; writing alone would empty the file.
        std::fstream patch(file.path, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(offset);
        // The length is passed because the text starts with a zero byte and would count as empty
        // if its end were searched for.
        patch.write("\0\0\0\0", 4);  // no SOI
    }
    // The stream opened before the change may hold old bytes in its buffer, so the file is opened
    // afresh.
    ASSERT_TRUE(file.Reopen());
    CRawSampleBuffer buffer;
    CXPoint size;
    int32_t failed = 0;
    EXPECT_FALSE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(buffer.IsEmpty());
    // Without a failure flag the buffer stays with the caller.
    EXPECT_FALSE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, nullptr));
    // Passing the flag thus decides who cleans up: a caller that passes none gets a buffer whose
    // samples must not be used after a false return.
    EXPECT_FALSE(buffer.IsEmpty());
}

TEST(RawDataReadEdges, SkippedReadsStartInsideTheStrip)
{
    sWrittenCapture file;
    CaptureTest::sCapture capture;
    capture.width = 32;
    capture.height = 24;
    ASSERT_TRUE(file.Write(capture, true));
    // Five rows of pixels from pixel 40 on (row 1, column 8).
    CXPoint size(32, 5);
    CRawSampleBuffer buffer;
    // The size is an input here, giving the rows wanted. Skipping 40 pixels passes row 0 and 8
    // columns of row 1, and 5 x 32 = 160 samples follow, up to sample 199 of the image.
    ASSERT_TRUE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 40, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + 160),
              std::vector<uint16_t>(file.raw.begin() + 40, file.raw.begin() + 200));
    EXPECT_EQ(buffer.Data()[160], 0) << "nothing read beyond the rows asked for";
    // A skip beyond the strip, and a skip into compressed data, are refused.
    size = CXPoint(32, 5);
    // The strip holds 768 pixels, so 769 is the first skip that lies beyond its end. The size is
    // set again beforehand because it is passed by reference.
    EXPECT_FALSE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 32 * 24 + 1, nullptr, nullptr,
                               nullptr));
    sWrittenCapture compressed;
    capture.compress = true;
    ASSERT_TRUE(compressed.Write(capture, true));
    size = CXPoint(32, 5);
    CRawSampleBuffer other;
    // Compressed samples have codes of varying length, so the place of pixel 40 is unknown without
    // decoding what comes before it.
    EXPECT_FALSE(Data::ReadRaw(compressed.header.get(), compressed.stream.get(), other, size, 40, nullptr, nullptr,
                               nullptr));
    EXPECT_TRUE(lgtest::LogContains("cannot skip 40 pixels of compressed data"));
}

// A CCD capture (sensor type 16) whose capture did not apply the CTE correction, with a
// correction data record of its own.
bool WriteCcdCapture(sWrittenCapture& file, uint64_t corrections, bool record = true)
{
    CaptureTest::sCapture capture;
    capture.width = 32;
    capture.height = 24;
    std::vector<uint16_t> black;
    return file.Write(capture, false, [&](CRawTiffHeader& h) {
        h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 16, kTypeShort);
        // Records which corrections count as already applied; the reader leaves those out.
        Data::SetRawCorrection(&h, corrections);
        if (record) {
            // 48 bytes of 0x5A, so a test can tell by length and first byte that a calibration was
            // built from this record and not from a separate file.
            std::vector<uint8_t> bytes(48, 0x5A);
            bytes[4] = 48;
            h.SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, bytes.data(), 48, true, kTypeUndefined);
        }
        // 40 bytes are 20 samples of two bytes, matching the 2 x 10 size set below.
        std::vector<uint8_t> topBlack(40, 1);
        h.SetTagBytes(kMakerNoteIfd, kTopBlackDataMaker, topBlack.data(), 40, true, kTypeUndefined);
        int32_t blackSize[2] = {2, 10};
        h.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, blackSize, 2, kTypeLong);
    });
}

std::vector<uint16_t> Plus(const std::vector<uint16_t>& v, int add, int times = 1)
{
    std::vector<uint16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = uint16_t((v[i] + add) * times);
    return out;
}

TEST(RawDataCorrectedRead, CteCorrectionRunsOnReadUnlessAppliedOrSwitchedOff)
{
    sCalibrationService service;
    struct sCase {
        const char* name;
        uint64_t corrections;
        const char* key;
        bool corrected;
    };
    const sCase cases[] = {
        {"CTE not applied", 0, nullptr, true},
        {"CTE applied at capture", 0x2000, nullptr, false},
        {"switched off", 0, "ignoreDiffCteVBit", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The service stays registered for all cases, so its record is cleared to keep one case
        // from answering for another.
        service.log = {};
        sWrittenCapture file;
        ASSERT_TRUE(WriteCcdCapture(file, c.corrections));
        // Set after the capture is written and kept until the end of the pass, so the key is in
        // force during the read alone.
        std::unique_ptr<sDebugKey> key = c.key ? std::make_unique<sDebugKey>(c.key, 1) : nullptr;
        Data data(file.header.get(), file.stream.get());
        std::vector<uint16_t> samples(file.raw.size());
        CXPoint size;
        int32_t failed = -1;
        // 300 is a black level of the test's choosing, which has to reach the calibration
        // unchanged.
        ASSERT_TRUE(data.ReadCorrectedRawInto(samples.data(), samples.size(), size, 0, nullptr, 300, &failed));
        EXPECT_EQ(failed, 0);
        // Uncorrected samples equal those written, so a correction run twice or run when it should
        // not be shows up here.
        EXPECT_EQ(samples, c.corrected ? Plus(file.raw, 1) : file.raw);
        if (c.corrected) {
            EXPECT_EQ(service.log.blackSamples, 20u) << "the top black rows go to the calibration first";
            EXPECT_EQ(service.log.byteCount, 48u);
            EXPECT_EQ(service.log.sourceHead[0], 0x5A) << "built over the file's correction data record";
            EXPECT_EQ(service.log.blackLevel, 300);
            // The header stores rows then columns, 2 and 10; the calibration gets them as x = 10
            // columns and y = 2 rows.
            EXPECT_EQ(service.log.topBlackSize, CXPoint(10, 2));
            // The list is empty until the gains are set, so its 64 zeros also prove that the call
            // was made.
            EXPECT_EQ(service.log.imprint, std::vector<uint8_t>(64, 0));
        }
    }
}

TEST(RawDataCorrectedRead, CorrectionThatCannotRunNeverReportsSamples)
{
    // With a record but no raw correction registered, the read fails.
    {
        sWrittenCapture file;
        // No calibration service exists in this block, though the capture carries a record and
        // still needs the correction.
        ASSERT_TRUE(WriteCcdCapture(file, 0));
        Data data(file.header.get(), file.stream.get());
        CRawSampleBuffer buffer;
        CXPoint size;
        int32_t failed = 0;
        // Failing is the rule here: handing out uncorrected samples as corrected ones would
        // mislead the caller.
        EXPECT_FALSE(data.ReadCorrectedRaw(buffer, size, 0, nullptr, 0, &failed));
        EXPECT_EQ(failed, 1);
        EXPECT_TRUE(lgtest::LogContains("NewQubrixQFCalibration() no raw correction is registered"));
    }
    // Without a record nothing could correct the samples: they come as read.
    {
        sCalibrationService service;
        sWrittenCapture file;
        // The last argument leaves the correction record out while the service is registered, the
        // reverse of the block above.
        ASSERT_TRUE(WriteCcdCapture(file, 0, false));
        Data data(file.header.get(), file.stream.get());
        CRawSampleBuffer buffer;
        CXPoint size;
        ASSERT_TRUE(data.ReadCorrectedRaw(buffer, size, 0, nullptr, 0, nullptr));
        EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + buffer.Capacity()), file.raw);
        EXPECT_EQ(service.log.byteCount, 0u) << "no calibration was made";
    }
}

TEST(RawDataCorrectedRead, DatabaseModeRunsTheCaptureCorrectionIntoTheCallersBuffer)
{
    sCalibrationService calibration;
    sCameraDataService cameraData;
    // Has to be set before the flags are asked for, because the mode changes which corrections are
    // wanted.
    sDebugKey mode("DataBaseMode", 1);
    sWrittenCapture file;
    ASSERT_TRUE(WriteCcdCapture(file, 0x2000));
    Data data(file.header.get(), file.stream.get());
    uint64_t applied = 0, extra = 0, wanted = 0;
    data.GetRawCorrectionFlags(&applied, &extra, &wanted);
    // The header marks 0x2000; 0x800 and 0x1000 are added to what counts as applied.
    EXPECT_EQ(applied, 0x2000u | 0x800 | 0x1000);
    EXPECT_EQ(wanted, 0x2000u | 0x4000 | 0x100 | 0x8000);
    // What is wanted and not yet applied: 0xE100 without the bits of 0x3800 leaves 0xC100.
    EXPECT_EQ(extra, 0x4000u | 0x100 | 0x8000);

    // Eight samples of filler follow the image, and the capacity passed below leaves them out.
    std::vector<uint16_t> samples(file.raw.size() + 8, 0xBEEF);
    CXPoint size;
    ASSERT_TRUE(data.ReadCorrectedRawInto(samples.data(), file.raw.size(), size, 0, nullptr, 0, nullptr));
    EXPECT_EQ(std::vector<uint16_t>(samples.begin(), samples.begin() + ptrdiff_t(file.raw.size())), Plus(file.raw, 0, 2));
    EXPECT_EQ(samples.back(), 0xBEEF);
    EXPECT_EQ(cameraData.wanted, wanted);
    // The mark is set in the header in memory; the file keeps 0x2000, on which the second half of
    // the test relies.
    EXPECT_EQ(Data::GetRawCorrection(file.header.get()), wanted) << "marked as applied";

    // The header read again (still unmarked): without capture control registered the
    // correction cannot run, which is false and logged.
    ASSERT_TRUE(file.Reopen());
    Data again(file.header.get(), file.stream.get());
    // Removed before its service goes out of scope; the calibration stays registered, so the
    // missing capture correction is the one thing that can fail.
    SetCameraDataMaker(nullptr);
    EXPECT_FALSE(again.ReadCorrectedRawInto(samples.data(), file.raw.size(), size, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(lgtest::LogContains("NewCameraData() no capture control is registered"));
}

TEST(RawDataCorrectedRead, CalibrationFileOfACardCaptureIsFoundAtTheCardsRoot)
{
    // The factory is global and may exist from an earlier test, so it is created only when
    // missing.
    if (gStreamFactory == nullptr)
        InitStreamFactory();
    sCalibrationService service;
    sWrittenCapture file;
    ASSERT_TRUE(WriteCcdCapture(file, 0));
    // The id's high 32 bits, 0x00112233 in the fixture's id ...8899AABBCCDDEEFF: its last 16
    // digits count.
    const uint64_t id = Data::GetImageUniqueID(file.header.get());
    // The number passes through a signed 32-bit type, so an id with its top bit set would give a
    // name with a minus sign. For 0x00112233 the name is 1122867.CCD.
    const std::string name = std::to_string(int32_t(uint32_t(id >> 32))) + ".CCD";
    struct sCase {
        const char* capture;     // folder of the capture below the card
        const char* calibration; // folder of the calibration file
        bool found;
    };
    // A folder of three digits and VRNBL is left for its parent, and a DCIM parent is left once
    // more for the card's root. ARCHIVE is no DCIM, so the search ends there. Names without the
    // three digits in front, as VRNBL or 12X3VRNBL, mean the capture's own folder is searched.
    const sCase cases[] = {
        {"DCIM/123VRNBL", "", true},
        {"DCIM/123VRNBL", "DCIM", false},
        {"ARCHIVE/123VRNBL", "ARCHIVE", true},
        {"DCIM/VRNBL", "DCIM/VRNBL", true},
        {"DCIM/12X3VRNBL", "DCIM/12X3VRNBL", true},
        {"DCIM/12X3VRNBL", "", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.capture) + " with the file in '" + c.calibration + "'");
        // A new card per case, so no calibration file from an earlier case can be found.
        lgtest::TempFolder card;
        std::filesystem::create_directories(card / c.capture);
        std::filesystem::create_directories(card / c.calibration);
        // No capture is created at this path. The search goes by the folder names in it, while the
        // data comes from the capture written above.
        std::string capturePath = card / (std::string(c.capture) + "/capture.3FR");
        // Differs from the capture's own record in both length and content, 300 bytes of 0xC3
        // against 48 of 0x5A, so the two checks below name the source used.
        std::vector<uint8_t> ccd(300, 0xC3);
        {
            // The inner block closes the file, so its bytes are on disk before the search.
            std::ofstream out(card / (std::string(c.calibration) + "/" + name), std::ios::binary);
            out.write(reinterpret_cast<const char*>(ccd.data()), std::streamsize(ccd.size()));
        }
        service.log = {};
        Data data(file.header.get(), file.stream.get());
        auto calibration = data.CreateQFCalibration(0, 0, capturePath.c_str());
        // A calibration comes back in either case: when no file is found, the capture's own record
        // takes its place.
        ASSERT_NE(calibration, nullptr);
        EXPECT_EQ(service.log.byteCount, c.found ? 300u : 48u);
        EXPECT_EQ(service.log.sourceHead[0], c.found ? 0xC3 : 0x5A);
        // A calibration found on the card is passed to the store once; the capture's own record is
        // not stored.
        EXPECT_EQ(service.log.stored, c.found ? 1 : 0);
    }
    // Flag 0x400 keeps to the file's own record.
    lgtest::TempFolder card;
    std::filesystem::create_directories(card / "DCIM/100VRNBL");
    // The unnamed stream closes at the end of the statement. The file lies at the root of the
    // card, where the first case above shows it would be found without the flag.
    std::ofstream(card / name) << "calibration";
    service.log = {};
    Data data(file.header.get(), file.stream.get());
    std::string capturePath = card / "DCIM/100VRNBL/capture.3FR";
    ASSERT_NE(data.CreateQFCalibration(0x400, 0, capturePath.c_str()), nullptr);
    // 48 is the length of the capture's record, so the file on the card was passed over.
    EXPECT_EQ(service.log.byteCount, 48u);
}

}  // namespace

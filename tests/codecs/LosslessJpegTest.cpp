// The lossless JPEG reader and writer: round trips for every selection value the writer
// codes, the header error table, chunked decoding, resuming, restart markers, the exact
// bytes of small streams and the overflow buffer.
#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/Progress.h"
#include "codecs/CodecTestImages.h"
#include "support/LosslessJpegReference.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace {

// A picture of x by y pixels with nf samples each, stored row by row with the components
// interleaved, so samples has x * y * nf entries.
struct sImage {
    uint16_t x, y;
    uint8_t nf;
    std::vector<uint16_t> samples;
};

// Codes the whole image into a buffer with room to spare and returns the stream cut to its length.
// The restart argument is the number of rows per interval, 0 for none.
std::vector<uint8_t> Encode(const sImage& image, int sv, int restart = 0)
{
    CLosslessJpegWriter writer(image.x, image.y, image.samples.data(), sv, image.nf);
    writer.SetRestartInterval(restart);
    size_t width = static_cast<size_t>(image.x) * image.nf;
    // Five bytes per sample, five more per sample of one row, and 1024 for the headers. The writer
    // stops early when space runs out, so a tight buffer would show up as missing rows.
    std::vector<uint8_t> buffer(width * image.y * 5 + 5 * width + 1024);
    uint32_t length = writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size()));
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(writer.GetRowsDone(), image.y);
    buffer.resize(length);
    return buffer;
}

// The fixed seeds make each image repeatable. Random samples ignore the picture's shape, while
// smooth ones are built from its width, height and component count.
sImage MakeImage(uint16_t x, uint16_t y, uint8_t nf, bool random, uint32_t seed)
{
    size_t n = static_cast<size_t>(x) * y * nf;
    return {x, y, nf, random ? lgtest::RandomSamples(n, seed) : lgtest::SmoothSamples(x, y, nf, seed)};
}

// ---------------------------------------------------------------------------------------
// Round trips.

struct sRoundTrip {
    const char* name;
    int sv;
    uint8_t nf;
    uint16_t x, y;
    int restart;
    bool random;
};

// Several heights are not multiples of their restart interval, so the last interval is short:
// sv10_restart5 has 22 rows, four intervals of five and one of two. The component counts follow
// the selection value, such as three for 12 and one for 8.
const sRoundTrip kRoundTrips[] = {
    {"sv8_random", 8, 1, 64, 40, 0, true},
    {"sv8_smooth_restart3", 8, 1, 130, 33, 3, false},
    {"sv9_random", 9, 1, 61, 20, 0, true},
    {"sv9_smooth", 9, 1, 100, 20, 0, false},
    {"sv10_random", 10, 1, 90, 21, 0, true},
    {"sv10_restart5", 10, 1, 48, 22, 5, false},
    {"sv11_4", 11, 4, 33, 17, 0, true},
    {"sv11_6", 11, 6, 20, 15, 0, true},
    {"sv11_16", 11, 16, 9, 12, 4, true},
    {"sv12_random", 12, 3, 41, 19, 0, true},
    {"sv12_smooth", 12, 3, 50, 30, 7, false},
    {"sv6_random", 6, 1, 57, 23, 0, true},
    {"sv6_smooth_restart4", 6, 1, 64, 30, 4, false},
};

class RoundTrip : public testing::TestWithParam<sRoundTrip> {};

TEST_P(RoundTrip, DecodesBitExact)
{
    const sRoundTrip& c = GetParam();
    sImage image = MakeImage(c.x, c.y, c.nf, c.random, 7);
    std::vector<uint8_t> stream = Encode(image, c.sv, c.restart);
    int32_t result = 0;
    uint32_t error = 0;
    std::vector<uint16_t> decoded = lgtest::DecodeWhole(stream, &result, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(result, static_cast<int32_t>(image.samples.size()));
    // Comparing inside EXPECT_TRUE keeps a failure to one line instead of printing the samples.
    EXPECT_TRUE(decoded == image.samples);
}

INSTANTIATE_TEST_SUITE_P(Codec, RoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// These streams come from the reference encoder because the writer does not code this whole range;
// it refuses 7, for example. The reader is thus checked against an encoder other than its own
// partner.
TEST(LosslessJpegReader, DecodesStandardPredictorsOneToSeven)
{
    sImage image = MakeImage(37, 21, 1, false, 3);
    for (int predictor = 1; predictor <= 7; ++predictor) {
        // An interval of 5 over 21 rows leaves a last interval of one row, where the prediction
        // starts afresh and no row above belongs to the interval.
        for (int restart : {0, 5}) {
            SCOPED_TRACE(testing::Message() << "predictor " << predictor << " restart " << restart);
            std::vector<uint8_t> stream =
                lgtest::EncodeReferenceLossless(image.samples, image.x, image.y, predictor, restart);
            // Starting at 1 makes the check below fail if the decode does not report its error
            // state.
            uint32_t error = 1;
            EXPECT_TRUE(lgtest::DecodeWhole(stream, nullptr, &error) == image.samples);
            EXPECT_EQ(error, 0u);
        }
    }
}

// Two or more components in one byte-packed scan are interleaved pixel by pixel, each
// predicted from its own neighbours.
TEST(LosslessJpegReader, DecodesInterleavedComponents)
{
    // Eight samples a row: four pixels of two components, predictor 1.
    const std::vector<uint16_t> samples = {1000, 50000, 1010, 49990, 1005, 50100, 990,  50000,
                                           1200, 40000, 1100, 40100, 1300, 39000, 1250, 65535};
    // In the first row the sample 1010 is predicted from 1000, two places back, giving a
    // difference of 10. Taking the sample just before it, 50000, would mix the two components.
    std::vector<uint8_t> stream = lgtest::EncodeReferenceLossless(samples, 4, 2, 1, 0, 2);
    int32_t result = 0;
    uint32_t error = 1;
    EXPECT_EQ(lgtest::DecodeWhole(stream, &result, &error), samples);
    EXPECT_EQ(result, 16);
    EXPECT_EQ(error, 0u);

    // The larger images repeat this for two and three components with each predictor, with and
    // without restarts. Four rows per interval over 17 rows again leave a last interval of one
    // row.
    for (uint8_t nf : {2, 3}) {
        sImage image = MakeImage(23, 17, nf, false, 9);
        for (int predictor = 1; predictor <= 7; ++predictor) {
            for (int restart : {0, 4}) {
                SCOPED_TRACE(testing::Message() << "nf " << int{nf} << " predictor " << predictor << " restart " << restart);
                stream = lgtest::EncodeReferenceLossless(image.samples, image.x, image.y, predictor, restart, nf);
                EXPECT_TRUE(lgtest::DecodeWhole(stream, &result, &error) == image.samples);
                EXPECT_EQ(result, static_cast<int32_t>(image.samples.size()));
                EXPECT_EQ(error, 0u);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The header error table: each case patches a good selection-value-8 stream.

std::vector<uint8_t> GoodStream()
{
    // HeaderErrors sizes its output for these 16 x 8 samples and expects 128 of them from the
    // cases without an error, so the dimensions must change together.
    sImage image = MakeImage(16, 8, 1, false, 1);
    return Encode(image, 8);
}

// Offsets in the writer's 64-byte header: SOI 0, SOF3 2 (fill byte at 15), DHT 16,
// SOS 54.
constexpr size_t kSof = 2, kDht = 16, kSos = 54;

// Returns a copy with the bytes put in before offset at. What follows moves back, so the kSof,
// kDht and kSos offsets no longer hold beyond that point.
std::vector<uint8_t> Insert(std::vector<uint8_t> s, size_t at, std::vector<uint8_t> bytes)
{
    s.insert(s.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
    return s;
}

// Returns a copy with bytes overwritten in place, so the length and the other offsets stay as they
// were. The caller must keep at plus the patch within the stream, since nothing checks it.
std::vector<uint8_t> Patch(std::vector<uint8_t> s, size_t at, std::vector<uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<long>(at));
    return s;
}

std::vector<uint8_t> SecondTable()
{
    std::vector<uint8_t> s = GoodStream();
    // The table segment is 38 bytes, a 2-byte marker and a length field of 0x24 = 36, which takes
    // it from offset 16 up to the SOS at 54.
    std::vector<uint8_t> dht(s.begin() + kDht, s.begin() + kDht + 38);
    dht[4] = 0x01;  // Tc/Th 1
    return Insert(s, kDht, dht);
}

// One damaged or unusual stream and the code it must give, 0 meaning that it decodes. make is a
// plain function pointer, so its lambdas cannot capture, and a stream is built when its test runs,
// not when the table is set up.
struct sHeaderCase {
    const char* name;
    std::vector<uint8_t> (*make)();
    uint32_t error;
};

// Patch offsets count from the segment's 0xFF: +1 is the marker code and +2 the length. In the
// frame header +7 is the width and +9 the component count; in the table +5 starts the 16 length
// counts and +21 the symbols. So dht_overfull asks for three codes of one bit where two exist, and
// dht_symbol_missing replaces the last symbol, 16, with 17.
const sHeaderCase kHeaderCases[] = {
    {"fill_before_soi", [] { return Insert(GoodStream(), 0, {0xFF, 0xFF}); }, 0},
    {"sof11_is_lossless", [] { return Patch(GoodStream(), kSof + 1, {0xCB}); }, 0},
    {"not_a_marker", [] { return Insert(GoodStream(), 0, {0x00}); }, kJpegErrNoMarker},
    {"empty", [] { return std::vector<uint8_t>(); }, kJpegErrExhausted},
    {"truncated_header", [] { auto s = GoodStream(); s.resize(40); return s; }, kJpegErrExhausted},
    {"no_soi", [] { return Patch(GoodStream(), 1, {0xC0}); }, kJpegErrNoSOI},
    {"bad_marker_code", [] { return Insert(GoodStream(), kSos, {0xFF, 0xF5, 0x00, 0x02}); }, kJpegErrBadMarker},
    {"restart_in_header", [] { return Insert(GoodStream(), kSos, {0xFF, 0xD3}); }, kJpegErrBadMarker},
    {"dht_counts_above_256", [] { return Patch(GoodStream(), kDht + 5, {0xFF, 0xFF}); }, kJpegErrHuffmanCounts},
    {"two_tables", SecondTable, kJpegErrTooManyTables},
    {"quant_table", [] {
         // The segment is well formed, 67 = 2 + 1 + 64 bytes, so it is the presence of a
         // quantization table that is refused, not its shape.
         std::vector<uint8_t> dqt = {0xFF, 0xDB, 0x00, 67, 0x00};
         dqt.resize(dqt.size() + 64, 1);
         return Insert(GoodStream(), kSos, dqt);
     }, kJpegErrTooManyTables},
    {"baseline_frame", [] { return Patch(GoodStream(), kSof + 1, {0xC0}); }, kJpegErrMissingSegment},
    {"no_frame", [] {
         auto s = GoodStream();
         s.erase(s.begin() + kSof, s.begin() + kDht);
         return s;
     }, kJpegErrMissingSegment},
    {"no_scan", [] {
         // The stream keeps SOI, frame and table and then goes straight to the end marker. The
         // expected code is that of input running out, not of a missing segment.
         auto s = GoodStream();
         s.resize(kSos);
         s.insert(s.end(), {0xFF, 0xD9});
         return s;
     }, kJpegErrExhausted},
    {"no_table", [] {
         auto s = GoodStream();
         s.erase(s.begin() + kDht, s.begin() + kSos);
         return s;
     }, kJpegErrMissingSegment},
    {"sof_length_7", [] { return Patch(GoodStream(), kSof + 2, {0x00, 0x07}); }, kJpegErrFrameLength},
    {"dht_overfull", [] { return Patch(GoodStream(), kDht + 5, {0x03}); }, kJpegErrBadHuffman},
    {"dht_symbol_missing", [] { return Patch(GoodStream(), kDht + 21 + 16, {0x11}); }, kJpegErrBadHuffman},
    {"symbol_above_30", [] {
         // One table of 32 codes of length 5 holding the symbols 0 to 31.
         std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 2 + 1 + 16 + 32, 0x00, 0, 0, 0, 0, 32};
         // Five of the 16 length counts are in the initializer above; these are the other eleven.
         dht.resize(dht.size() + 11, 0);
         for (uint8_t i = 0; i < 32; ++i)
             dht.push_back(i);
         // The new table replaces the writer's table instead of joining it, since a second table
         // would end in a different error.
         auto s = GoodStream();
         s.erase(s.begin() + kDht, s.begin() + kSos);
         return Insert(s, kDht, dht);
     }, kJpegErrHuffmanSymbol},
    {"scan_components_13", [] { return Patch(GoodStream(), kSos + 4, {13}); }, kJpegErrScanComponents},
    {"sos_length_5", [] { return Patch(GoodStream(), kSos + 2, {0x00, 0x05}); }, kJpegErrScanLength},
    {"dri_length_3", [] { return Insert(GoodStream(), kSos, {0xFF, 0xDD, 0x00, 0x03, 0x00}); }, kJpegErrRestartLength},
    {"dqt_precision_2", [] { return Insert(GoodStream(), kSos, {0xFF, 0xDB, 0x00, 0x03, 0x20}); }, kJpegErrQuantPrecision},
    {"dqt_16bit_short", [] {
         // The high half of 0x10 selects 16-bit entries, so a table needs 2 + 1 + 128 = 131 bytes,
         // but the segment has 100.
         std::vector<uint8_t> dqt = {0xFF, 0xDB, 0x00, 100, 0x10};
         dqt.resize(dqt.size() + 97, 0);
         return Insert(GoodStream(), kSos, dqt);
     }, kJpegErrQuantLength},
    {"zero_width", [] { return Patch(GoodStream(), kSof + 7, {0x00, 0x00}); }, kJpegErrFrameSize},
    // Rows of X x Nf samples that the scan does not fill.
    {"sv8_two_components", [] { return Patch(GoodStream(), kSof + 9, {2}); }, kJpegErrLayout},
    {"byte_packed_scan_of_one_of_two_components", [] {
         std::vector<uint8_t> s = lgtest::EncodeReferenceLossless(MakeImage(16, 8, 1, false, 1).samples, 16, 8, 1);
         return Patch(s, kSof + 9, {2});
     }, kJpegErrLayout},
};

class HeaderErrors : public testing::TestWithParam<sHeaderCase> {};

// Runs a stream through the plain Decode path and checks both places an error shows: GetError
// holds the code, and the return value is its negative. A good stream returns its sample count
// instead.
TEST_P(HeaderErrors, RecordsTheCode)
{
    std::vector<uint8_t> stream = GetParam().make();
    CLosslessJpegReader reader;
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    std::vector<uint16_t> out(16 * 8);
    // The end pointer bounds the output, so a header patched to claim larger rows cannot make the
    // reader write beyond the vector.
    reader.SetOutputEnd(out.data() + out.size());
    int32_t r = reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
    EXPECT_EQ(reader.GetError(), GetParam().error);
    if (GetParam().error == 0)
        EXPECT_EQ(r, 16 * 8);
    else
        EXPECT_EQ(r, -static_cast<int32_t>(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Codec, HeaderErrors, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first code is the one that callers see, since later errors are often its consequences. The
// log line carries both, the refused 20 and the 5 already held.
TEST(LosslessJpegReader, FirstErrorWinsAndLaterOnesAreLogged)
{
    CLosslessJpegReader reader;
    reader.SetError(kJpegErrBadMarker);
    reader.SetError(kJpegErrCarryFull);
    EXPECT_EQ(reader.GetError(), kJpegErrBadMarker);
    EXPECT_TRUE(lgtest::LogContains("CJpegReader::SetError(20) err was 5"));
}

TEST(LosslessJpegReader, WriterTableGivesElevenAndTwelveBitLookups)
{
    std::vector<uint8_t> stream = GoodStream();
    CLosslessJpegReader reader;
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    // Reading the headers alone is enough to build the lookup tables and needs no output buffer; 0
    // means no samples and no error.
    EXPECT_EQ(reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1), 0);
    // The longest code in the writer's table has 11 bits. Its codes of ones with one final zero
    // begin at length 6, with 111110, and twice that gives the 12 bits of the pair table.
    EXPECT_EQ(reader.GetSingleBits(), 11);
    EXPECT_EQ(reader.GetPairBits(), 12);
}

TEST(LosslessJpegReader, PairTableWidthIsCapped)
{
    // Codes 0, 10, ..., 111110, then 11111100 and 11111101, then 111111100 to 111111110
    // and one code each of lengths 10 to 16: the codes of ones and one final zero begin
    // at length 9, which asks for a pair table of 2^18 entries.
    std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 2 + 1 + 16 + 18, 0x00, 1, 1, 1, 1, 1, 1, 0, 2, 3,
                                1,    1,    1,    1,               1,    1, 1};
    for (uint8_t i = 0; i < 18; ++i)
        dht.push_back(i);
    sImage image = MakeImage(16, 8, 1, false, 1);
    std::vector<uint8_t> s = Encode(image, 8);
    // Only the table is exchanged, so the coded data no longer fits it. The decode runs to have
    // the tables built, and its result is deliberately not checked.
    s.erase(s.begin() + kDht, s.begin() + kSos);
    s = Insert(s, kDht, dht);
    CLosslessJpegReader reader;
    reader.SetInputBuffer(s.data(), static_cast<uint32_t>(s.size()));
    std::vector<uint16_t> out(16 * 8);
    reader.SetOutputEnd(out.data() + out.size());
    reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
    // The longest code sets the single lookup, 16 bits here, and is not capped. The pair lookup
    // would want 18 bits and stops at the limit.
    EXPECT_EQ(reader.GetSingleBits(), 16);
    EXPECT_EQ(reader.GetPairBits(), CLosslessJpegReader::kMaxPairBits);
}

// ---------------------------------------------------------------------------------------
// Chunked, resumed and bounded decoding.

struct sChunkCase {
    int sv;
    uint8_t nf;
    int restart;
};

class ChunkedDecode : public testing::TestWithParam<sChunkCase> {};

// Feeds the stream through DecodeBuffer in pieces of different sizes and expects the result of a
// single call. A piece can end inside a marker, a code or a stuffed byte pair, so the reader has
// to carry the unread rest over to the next call.
TEST_P(ChunkedDecode, EqualsOneShot)
{
    const sChunkCase& c = GetParam();
    sImage image = MakeImage(c.nf == 3 ? 30 : 60, 24, c.nf, false, 11);
    std::vector<uint8_t> stream = Encode(image, c.sv, c.restart);
    std::mt19937 rng(5);
    for (uint32_t chunk : {1u, 3u, 7u, 64u, 1000u, 0u}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk);
        CLosslessJpegReader reader;
        std::vector<uint16_t> out(image.samples.size(), 0);
        size_t at = 0;
        int32_t r = 0;
        bool first = true;
        while (at < stream.size()) {
            // The first chunk holds the headers; random sizes when chunk is 0.
            size_t n = first ? 100 : chunk != 0 ? chunk : 1 + rng() % 200;
            // The last piece is cut to what remains, which also makes the end test in the next
            // call exact.
            n = std::min(n, stream.size() - at);
            // The output pointer stays at the image start on each call, because the reader keeps
            // its own place. The result is likewise the running total, so the value from the last
            // call must be the full count.
            r = reader.DecodeBuffer(out.data(), stream.data() + at, static_cast<uint32_t>(n), at + n == stream.size(),
                                    out.data() + out.size());
            ASSERT_GE(r, 0);
            at += n;
            first = false;
        }
        EXPECT_EQ(r, static_cast<int32_t>(image.samples.size()));
        EXPECT_TRUE(out == image.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, ChunkedDecode,
                         testing::Values(sChunkCase{8, 1, 0}, sChunkCase{8, 1, 4}, sChunkCase{9, 1, 0},
                                         sChunkCase{10, 1, 0}, sChunkCase{12, 3, 0}, sChunkCase{6, 1, 0},
                                         sChunkCase{6, 1, 3}));

TEST(LosslessJpegReader, HeadersSplitOverChunks)
{
    sImage image = MakeImage(40, 10, 1, true, 2);
    std::vector<uint8_t> stream = Encode(image, 10);
    CLosslessJpegReader reader;
    std::vector<uint16_t> out(image.samples.size());
    uint16_t* end = out.data() + out.size();
    // The frame header starts at byte 2 and is 13 bytes long, so ten bytes end inside it. Both
    // short calls return 0, which means that more input is needed and is not an error.
    EXPECT_EQ(reader.DecodeBuffer(out.data(), stream.data(), 10, false, end), 0);
    EXPECT_EQ(reader.DecodeBuffer(out.data(), stream.data() + 10, 50, false, end), 0);
    int32_t r = reader.DecodeBuffer(out.data(), stream.data() + 60, static_cast<uint32_t>(stream.size() - 60), true, end);
    EXPECT_EQ(r, static_cast<int32_t>(out.size()));
    EXPECT_TRUE(out == image.samples);
}

TEST(LosslessJpegReader, Sv8StreamCutInARowResumesAtItsStart)
{
    sImage image = MakeImage(64, 20, 1, false, 4);
    std::vector<uint8_t> stream = Encode(image, 8);
    std::vector<uint16_t> out(image.samples.size(), 0);
    CLosslessJpegReader reader;
    reader.SetOutputEnd(out.data() + out.size());
    // Cut in the middle of a row: the decoded count stops at a whole row.
    uint32_t cut = static_cast<uint32_t>(stream.size() / 2 + 3);
    // The reader is told of part of the buffer, although the rest is already in memory.
    reader.SetInputBuffer(stream.data(), cut);
    int32_t r = reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
    ASSERT_GT(r, 0);
    ASSERT_LT(r, static_cast<int32_t>(out.size()));
    // A row that was begun but not finished is not counted, which is what makes its start a valid
    // place to resume.
    EXPECT_EQ(r % 64, 0);
    // Running out of input is not an error here, unlike in DecodeBuffer when its last flag is set.
    EXPECT_EQ(reader.GetError(), 0u);
    // The bytes keep arriving into the same buffer: mode 1 with rows -1 continues.
    reader.SetInputLength(static_cast<uint32_t>(stream.size()));
    // The image start is passed again and the result counts from there. The kDecodeContinue calls
    // in other tests pass the address of the next row instead.
    r = reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
    EXPECT_EQ(r, static_cast<int32_t>(out.size()));
    EXPECT_TRUE(out == image.samples);
}

TEST(LosslessJpegReader, ResumeAfterRowZeroNeedsWordPacking)
{
    sImage image = MakeImage(32, 20, 1, false, 4);
    for (int sv : {2, 10}) {
        // Selection value 2 comes from the reference encoder as a byte-packed stream, while the
        // writer's 10 is packed in words.
        std::vector<uint8_t> stream = sv == 2 ? lgtest::EncodeReferenceLossless(image.samples, 32, 20, 2)
                                              : Encode(image, sv);
        std::vector<uint16_t> out(image.samples.size());
        CLosslessJpegReader reader;
        reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
        reader.SetOutputEnd(out.data() + out.size());
        // The third argument limits this call to five rows, or 160 samples.
        ASSERT_EQ(reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, 5), 5 * 32);
        // The output pointer moves on by the five decoded rows, yet a successful result is still
        // the total from row 0, 640 samples.
        int32_t r = reader.Decode(out.data() + 5 * 32, CLosslessJpegReader::kDecodeContinue, -1);
        if (sv == 2) {
            EXPECT_EQ(r, -static_cast<int32_t>(kJpegErrStartRow));
        } else {
            EXPECT_EQ(r, static_cast<int32_t>(out.size()));
            EXPECT_TRUE(out == image.samples);
        }
    }
}

TEST(LosslessJpegReader, RowsStopAtTheOutputEnd)
{
    sImage image = MakeImage(32, 20, 1, false, 4);
    for (int sv : {8, 12, 6}) {
        // Selection value 12 codes three components, so its rows are 96 samples wide instead of
        // 32.
        sImage im = sv == 12 ? MakeImage(32, 20, 3, false, 4) : image;
        std::vector<uint8_t> stream = Encode(im, sv);
        size_t width = 32u * im.nf;
        std::vector<uint16_t> out(width * 20 + 8, 0xABCD);
        CLosslessJpegReader reader;
        reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
        reader.SetOutputEnd(out.data() + width * 7 + 5);  // room for 7 rows and a bit
        int32_t r = reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
        EXPECT_EQ(r, -static_cast<int32_t>(kJpegErrOutputEnd));
        // Seven whole rows fit, 224 samples or 672 with three components. The eighth has room for
        // five samples and must not be started, so the marker value has to survive from that point
        // on.
        EXPECT_EQ(reader.GetDecodedCount(), static_cast<int32_t>(7 * width));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(width * 7), out.end(),
                                [](uint16_t v) { return v == 0xABCD; }));
    }
}

TEST(LosslessJpegReader, CorruptOrTruncatedStreamsFailCleanly)
{
    sImage image = MakeImage(40, 16, 1, true, 9);
    for (int sv : {8, 9, 10, 6}) {
        std::vector<uint8_t> stream = Encode(image, sv);
        // Truncated: a one-shot decode of the whole (short) input stops short of Y rows.
        std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() * 2 / 3));
        int32_t result = 0;
        lgtest::DecodeWhole(cut, &result);
        EXPECT_LT(result, static_cast<int32_t>(image.samples.size())) << "sv " << sv;
        // The same, through DecodeBuffer with the last flag: an error.
        CLosslessJpegReader reader;
        std::vector<uint16_t> out(image.samples.size());
        int32_t r = reader.DecodeBuffer(out.data(), cut.data(), static_cast<uint32_t>(cut.size()), true,
                                        out.data() + out.size());
        // With the last flag set no more input can come, so the shortage that a plain Decode lets
        // pass becomes an error.
        EXPECT_EQ(r, -static_cast<int32_t>(kJpegErrExhausted)) << "sv " << sv;
    }
}

// Lets the first query pass and answers yes from the second on, and counts the queries so the test
// can tell how often the reader asked.
class CancelAt : public CProgress {
public:
    bool IsCancelled() override { return ++asked >= 2; }
    int asked = 0;
};

TEST(LosslessJpegReader, CancellationStopsAtARowSevenModSixteen)
{
    sImage image = MakeImage(16, 64, 1, false, 3);
    std::vector<uint8_t> stream = Encode(image, 8);
    CLosslessJpegReader reader;
    CancelAt progress;
    progress.Start(1000, "");
    // The decode owns the second half of the progress range, so its own fraction has to be scaled
    // into 0.5 to 1.0.
    progress.SetSubRange(0.5, 1.0);
    reader.SetProgress(&progress);
    std::vector<uint16_t> out(image.samples.size());
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    EXPECT_EQ(reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1), -1);
    EXPECT_EQ(reader.GetError(), kJpegErrCancelled);
    EXPECT_EQ(reader.GetDecodedCount(), 23 * 16);  // rows 0 to 22; row 23 asked to stop
    // The two queries fall at rows 7 and 23, sixteen rows apart, and the second one stops the
    // decode.
    EXPECT_EQ(progress.asked, 2);
    // Row 23 of 64, within the second half of the range: (0.5 + 0.5 * 23 / 64) * 1000.
    EXPECT_EQ(progress.GetLastValue(), 680);
}

// The safe count is how far another thread may read while the decode goes on. It trails the
// decoded rows and catches up when the last row is done.
TEST(LosslessJpegReader, HeadersOnlyAndSafeSampleCount)
{
    sImage image = MakeImage(8, 300, 1, false, 3);
    std::vector<uint8_t> stream = Encode(image, 8);
    CLosslessJpegReader reader;
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    EXPECT_EQ(reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1), 0);
    EXPECT_EQ(reader.GetSafeSampleCount(), 0);
    std::vector<uint16_t> out(image.samples.size());
    EXPECT_EQ(reader.Decode(out.data(), CLosslessJpegReader::kDecodeContinue, 128), 128 * 8);
    // 128 rows are decoded, but none are released yet.
    EXPECT_EQ(reader.GetSafeSampleCount(), 0);
    EXPECT_EQ(reader.Decode(out.data() + 128 * 8, CLosslessJpegReader::kDecodeContinue, 72), 200 * 8);
    // With 200 rows decoded the count stays 64 rows behind: 136 * 8 = 1088 samples.
    EXPECT_EQ(reader.GetSafeSampleCount(), (200 - 64) * 8);
    EXPECT_EQ(reader.Decode(out.data() + 200 * 8, CLosslessJpegReader::kDecodeContinue, -1), 300 * 8);
    // After the last row nothing is held back, otherwise a consumer would wait forever for the
    // tail.
    EXPECT_EQ(reader.GetSafeSampleCount(), 300 * 8);
    EXPECT_TRUE(out == image.samples);
}

TEST(LosslessJpegReader, ByteStuffingSkipsTheByteAfterEveryFF)
{
    // 32768 + 255 and then +0: category 8 (code 1011) and 11111111, then category 0
    // (1111110): the second data byte is 0xFF, stuffed with 0x00. The data starts at 63.
    std::vector<uint16_t> samples2 = {33023, 33023};
    std::vector<uint8_t> s2 = lgtest::EncodeReferenceLossless(samples2, 2, 1, 1);
    // The byte is code 1011 and the first four of the eight ones. The other four and the first
    // four ones of 1111110 make the 0xFF that follows.
    ASSERT_EQ(s2[63], 0xBF);
    auto ff = std::find(s2.begin() + 63, s2.end(), 0xFF);
    ASSERT_NE(ff, s2.end());
    ASSERT_EQ(*(ff + 1), 0x00);
    *(ff + 1) = 0x5A;  // any value after 0xFF carries no data
    EXPECT_TRUE(lgtest::DecodeWhole(s2) == samples2);
}

// ---------------------------------------------------------------------------------------
// The writer's exact bytes.

TEST(LosslessJpegWriter, FlatFourByTwoImage)
{
    // 32768 is also the starting prediction, so all eight residuals are 0 and the data is one code
    // repeated: 8 * 7 = 56 bits.
    std::vector<uint16_t> samples(8, 32768);
    CLosslessJpegWriter writer(4, 2, samples.data(), 8, 1);
    std::vector<uint8_t> buffer(200, 0xEE);
    uint32_t length = writer.EncodeImage(buffer.data(), 200);
    // 64 header bytes, the 56 bits rounded up to two 32-bit words, and the two bytes of the end
    // marker.
    ASSERT_EQ(length, 64u + 8u + 2u);
    // The extra 0xFF at offset 15 is a fill byte, which JPEG allows before a marker. It makes the
    // header 64 bytes long, so the data words start aligned.
    const uint8_t header[64] = {
        0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x10, 0x00, 0x02, 0x00, 0x04, 0x01, 0x00, 0x11, 0x00, 0xFF,
        0xFF, 0xC4, 0x00, 0x24, 0x00, 0, 2, 1, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
        6, 7, 5, 4, 8, 9, 10, 3, 11, 1, 2, 12, 0, 13, 14, 15, 16,
        0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(buffer.data(), header, 64), 0);
    // Symbol 0 has the 7-bit code 1111110; 56 bits in all, in two words stored least
    // significant byte first.
    const uint8_t data[10] = {0xEF, 0xF7, 0xFB, 0xFD, 0x00, 0x7E, 0xBF, 0xDF, 0xFF, 0xD9};
    EXPECT_EQ(std::memcmp(buffer.data() + 64, data, 10), 0);

    // The incremental path: the same data and one zero word, no EOI.
    CLosslessJpegWriter incremental(4, 2, samples.data(), 8, 1);
    std::vector<uint8_t> buffer2(200, 0xEE);
    incremental.BeginEncode(buffer2.data(), 200, false);
    // Four codes of 7 bits do not fill a 32-bit word, so the position stays at the end of the
    // header.
    EXPECT_EQ(incremental.EncodeAvailable(1), 64u);  // 28 bits pending
    EXPECT_EQ(incremental.EncodeAvailable(1), 64u);  // nothing new
    // The argument is the total number of rows available, not an increment. The second row brings
    // the data to 56 bits, written out as two words with a zero word after them.
    EXPECT_EQ(incremental.EncodeAvailable(2), 64u + 12u);
    EXPECT_EQ(std::memcmp(buffer2.data() + 64, data, 8), 0);
    EXPECT_EQ(std::memcmp(buffer2.data() + 72, "\0\0\0\0", 4), 0);
}

TEST(LosslessJpegWriter, SmallStreamsCodeAsDescribed)
{
    // A first sample of 0 with selection value 8: category 16, sixteen 1-bits after the
    // second code of the pair.
    {
        // The first difference is 0 - 32768, the one size that needs category 16. The second
        // sample matches the starting prediction and has category 0.
        std::vector<uint16_t> samples = {0, 32768};
        CLosslessJpegWriter writer(2, 1, samples.data(), 8, 1);
        std::vector<uint8_t> b(200);
        writer.EncodeImage(b.data(), 200);
        // code(16) = 11111111110 (11 bits), code(0) = 1111110, then 16 ones: 34 bits.
        uint32_t w0 = b[64] | b[65] << 8 | b[66] << 16 | static_cast<uint32_t>(b[67]) << 24;
        // The words are put together least significant byte first, the order in which the writer
        // stores them. The first holds 11 + 7 + 14 bits, so two of the sixteen ones are left for
        // the second.
        uint32_t w1 = b[68] | b[69] << 8 | b[70] << 16 | static_cast<uint32_t>(b[71]) << 24;
        EXPECT_EQ(w0, 0b11111111110'1111110'11111111111111u);
        EXPECT_EQ(w1, 0b11u << 30);
        EXPECT_TRUE(lgtest::DecodeWhole(std::vector<uint8_t>(b.begin(), b.begin() + 74)) == samples);
    }
    // Selection value 12, one pixel (1, 2, 3): g = 3, ranked first, so it has code 00.
    {
        std::vector<uint16_t> samples = {1, 2, 3};
        CLosslessJpegWriter writer(1, 1, samples.data(), 12, 3);
        // The statistics are already there before any encoding, because the constructor gathers
        // them to build the table.
        EXPECT_EQ(writer.GetStatistics()[3], 1u);
        EXPECT_EQ(writer.GetHuffmanTables().front().codes[0].symbol, 3);
        std::vector<uint8_t> b(200);
        uint32_t n = writer.EncodeImage(b.data(), 200);
        // The data is a single 4-byte word in front of the 2-byte end marker, since two bits of
        // code and three fields of three bits make 11 bits. The top byte of the word is its last
        // in memory.
        size_t data = n - 2 - 4;
        EXPECT_EQ(b[data + 3], 0b00'001'010u);
        EXPECT_EQ(b[data + 2], 0b011'00000u);
        EXPECT_GT(writer.EstimatedSize(), 0u);
    }
    // Selection value 9, one row of 10 samples: blocks of 8 and 2; the first residual is
    // the first sample.
    {
        // A block is a 4-bit field holding the width less one, then its residuals in that width.
        // Residuals from -5 to 5 need 4 bits, so the first block takes 4 + 8 * 4 = 36 bits; the
        // second has two zeros of one bit and takes 6.
        std::vector<uint16_t> samples = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        CLosslessJpegWriter writer(10, 1, samples.data(), 9, 1);
        std::vector<uint8_t> b(200);
        uint32_t n = writer.EncodeImage(b.data(), 200);
        // SOI, SOF3 with its fill byte, SOS, then 36 + 6 bits in two words, and EOI.
        EXPECT_EQ(n, 2u + 14u + 10u + 8u + 2u);
        // Residuals 5, -2, -5, 3, 0...: width 4, so the field 0011 and then 0101.
        EXPECT_EQ(b[26 + 3], 0x35);
        EXPECT_TRUE(lgtest::DecodeWhole(std::vector<uint8_t>(b.begin(), b.begin() + n)) == samples);
    }
}

TEST(LosslessJpegWriter, RestartMarkersEveryFourRows)
{
    sImage image = MakeImage(8, 10, 1, false, 1);
    CLosslessJpegWriter writer(8, 10, image.samples.data(), 8, 1);
    writer.SetRestartInterval(4);
    std::vector<uint8_t> b(4000);
    uint32_t n = writer.EncodeImage(b.data(), 4000);
    const auto& at = writer.GetRestartPositions();
    // Ten rows in fours give intervals at rows 0, 4 and 8. The first has a marker too, right at
    // the start of the data, which is what lets each interval be decoded from a marker.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0], writer.GetDataStart());
    EXPECT_EQ(at[0], 70u);  // after a 6-byte DRI: not word-aligned
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b[at[i]], 0xFF);
        // The marker number follows the interval, 0xD0, 0xD1 and 0xD2.
        EXPECT_EQ(b[at[i] + 1], 0xD0 + i);
    }
    EXPECT_TRUE(lgtest::DecodeWhole(std::vector<uint8_t>(b.begin(), b.begin() + n)) == image.samples);
}

TEST(LosslessJpegReader, RestartIntervalWithoutMarkersDecodesAsIfNoneWereExpected)
{
    sImage image = MakeImage(40, 13, 1, true, 2);
    for (int sv : {8, 10}) {
        // The inserted segment announces an interval of 4, but the data was coded without markers.
        // The reader must therefore look for a marker before it restarts its prediction, not
        // restart on the row count alone.
        std::vector<uint8_t> stream = Insert(Encode(image, sv), kSos, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04});
        EXPECT_TRUE(lgtest::DecodeWhole(stream) == image.samples) << "sv " << sv;
    }
    std::vector<uint8_t> standard = lgtest::EncodeReferenceLossless(image.samples, 40, 13, 4);
    // The reference stream's data begins at 63, one byte earlier than the writer's, and the scan
    // header takes 10 bytes, so 53 is where it starts.
    EXPECT_TRUE(lgtest::DecodeWhole(Insert(standard, 63 - 10, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04})) == image.samples);
}

TEST(LosslessJpegWriter, UnsupportedSelectionValueFailsOnTheFirstRow)
{
    sImage image = MakeImage(8, 10, 1, false, 1);
    CLosslessJpegWriter writer(8, 10, image.samples.data(), 7, 1);
    std::vector<uint8_t> b(4000);
    writer.BeginEncode(b.data(), 4000, false);
    EXPECT_FALSE(writer.EncodeRows(4000, 10));
    // The row that failed is counted, so a refusal shows as 1, not 0. Callers have to compare the
    // count with the height to detect failure.
    EXPECT_EQ(writer.GetRowsDone(), 1u);
    EXPECT_TRUE(lgtest::LogContains("fEncodeTable NULL in EncodeRow"));
    EXPECT_TRUE(lgtest::LogContains("Encode with predictor 7 FAILED"));
}

TEST(LosslessJpegWriter, NeverWritesPastItsBuffer)
{
    sImage image = MakeImage(64, 64, 1, true, 1);
    for (int sv : {6, 8, 9, 10}) {
        // 10 and 63 bytes cannot hold the 64-byte header of selection value 8, so the limit is met
        // before any data. The larger sizes run out among the rows, as 64 x 64 samples of noise
        // take 8192 bytes uncoded.
        for (uint32_t capacity : {10u, 63u, 500u, 3000u}) {
            // The 64 bytes behind the capacity act as a guard area: a changed value there means a
            // write beyond the limit.
            std::vector<uint8_t> b(capacity + 64, 0xEE);
            CLosslessJpegWriter writer(64, 64, image.samples.data(), sv, 1);
            uint32_t n = writer.EncodeImage(b.data(), capacity);
            EXPECT_LE(n, capacity);
            EXPECT_LT(writer.GetRowsDone(), 64u);
            EXPECT_TRUE(std::all_of(b.begin() + capacity, b.end(), [](uint8_t v) { return v == 0xEE; }));
        }
    }
}

TEST(LosslessJpegWriter, IncrementalEncodeOpensAnOverflowBuffer)
{
    sImage image = MakeImage(100, 60, 1, true, 8);
    // A first buffer for about a third of the stream.
    std::vector<uint8_t> first(100 * 60 * 1 + 1000);
    CLosslessJpegWriter writer(100, 60, image.samples.data(), 8, 1);
    writer.BeginEncode(first.data(), static_cast<uint32_t>(first.size()), true);
    // Rows arrive five at a time as running totals, so the change to the second buffer happens in
    // the middle of the encode.
    for (uint32_t rows = 5; rows <= 60; rows += 5)
        writer.EncodeAvailable(rows);
    ASSERT_EQ(writer.GetRowsDone(), 60u);
    ASSERT_TRUE(writer.HasOverflow());
    // The writer still reports the caller's first buffer, whose beginning stays part of the
    // stream.
    ASSERT_EQ(writer.GetSavedBuffer(), first.data());
    // Taking the buffer hands its memory to the test. It can be larger than its contents, so the
    // overflow length says how much to append.
    std::vector<uint8_t> overflow = writer.TakeOverflowBuffer();
    // The stream is the used part of the first buffer followed by the used part of the overflow,
    // joined without a gap.
    std::vector<uint8_t> stream(first.begin(), first.begin() + writer.GetSavedLength());
    stream.insert(stream.end(), overflow.begin(), overflow.begin() + writer.GetOverflowLength());
    EXPECT_TRUE(lgtest::DecodeWhole(stream) == image.samples);

    // Without overflow the stream stops short.
    CLosslessJpegWriter refused(100, 60, image.samples.data(), 8, 1);
    refused.BeginEncode(first.data(), static_cast<uint32_t>(first.size()), false);
    // The same rows and buffer with overflow turned off: the encode has to stop instead of opening
    // a second buffer.
    refused.EncodeAvailable(60);
    EXPECT_LT(refused.GetRowsDone(), 60u);
    EXPECT_FALSE(refused.HasOverflow());
}

TEST(LosslessJpegWriter, CopyTaskFeedsItThroughTheFoundationInterface)
{
    sImage image = MakeImage(32, 10, 1, false, 8);
    std::vector<uint8_t> b(32 * 10 * 5 + 1024);
    // No samples are given at construction; they come with the calls below.
    CLosslessJpegWriter writer(32, 10, nullptr, 8, 1);
    writer.BeginEncode(b.data(), static_cast<uint32_t>(b.size()), false);
    CJpegWriter* fed = &writer;
    // The sample count is a total from the image start. 32 * 4 + 5 covers four whole rows, and the
    // five samples of the next row wait until it is complete.
    fed->AddAvailableSamples(image.samples.data(), 32 * 4 + 5);
    EXPECT_EQ(writer.GetRowsDone(), 4u);
    fed->AddAvailableSamples(image.samples.data(), 32 * 10);
    EXPECT_EQ(writer.GetRowsDone(), 10u);
    EXPECT_TRUE(lgtest::DecodeWhole(std::vector<uint8_t>(b.begin(), b.begin() + writer.GetWritePosition())) ==
                image.samples);
}

TEST(LosslessJpegWriter, IncrementalEqualsWholeImage)
{
    sImage image = MakeImage(64, 50, 1, false, 8);
    std::vector<uint8_t> whole = Encode(image, 10);
    std::vector<uint8_t> b(whole.size() + 64 * 5 + 100);
    CLosslessJpegWriter writer(64, 50, image.samples.data(), 10, 1);
    writer.BeginEncode(b.data(), static_cast<uint32_t>(b.size()), false);
    uint32_t n = 0;
    // The repeated 1 is a call with nothing new, which must not add bytes. The uneven steps check
    // that bits left over between calls join up as in a single pass.
    for (uint32_t rows : {1u, 1u, 7u, 20u, 50u})
        n = writer.EncodeAvailable(image.samples.data(), rows * 64);
    // The same bytes, without the EOI.
    ASSERT_EQ(n, whole.size() - 2);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + n, whole.begin()));
}

TEST(LosslessJpegWriter, TwoThreadEncodeIsByteIdenticalToOneThread)
{
    sImage image = MakeImage(256, 181, 1, false, 12);
    std::vector<uint8_t> one(image.samples.size() * 4), two(image.samples.size() * 4);
    CLosslessJpegWriter single(256, 181, image.samples.data(), 8, 1);
    // One writer is held to a single thread as the reference; the other keeps the default setting.
    single.SetAllowThreads(false);
    uint32_t n1 = single.EncodeImage(one.data(), static_cast<uint32_t>(one.size()));
    CLosslessJpegWriter threaded(256, 181, image.samples.data(), 8, 1);
    uint32_t n2 = threaded.EncodeImage(two.data(), static_cast<uint32_t>(two.size()));
    // Equal lengths come first, because the comparison below covers n1 bytes of both buffers.
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(std::memcmp(one.data(), two.data(), n1), 0);
    EXPECT_EQ(threaded.GetRowsDone(), 181u);

    // A buffer whose halves cannot each hold half the stream: one thread codes it all.
    uint32_t tight = n1 + 256 * 5 + 64;
    std::vector<uint8_t> three(tight);
    CLosslessJpegWriter fallback(256, 181, image.samples.data(), 8, 1);
    uint32_t n3 = fallback.EncodeImage(three.data(), tight);
    ASSERT_EQ(n3, n1);
    EXPECT_EQ(std::memcmp(one.data(), three.data(), n1), 0);
}

// Each layout breaks a condition of its selection value: an odd row width for 8 and 10, or an
// unsuitable component count for 8, 9, 11 and 12.
TEST(LosslessJpegWriter, LayoutsThatCannotRoundTripAreRefused)
{
    struct sLayout {
        int sv;
        uint16_t x;
        uint8_t nf;
    };
    for (sLayout l : {sLayout{8, 7, 1}, sLayout{8, 8, 3}, sLayout{10, 9, 1}, sLayout{11, 4, 3}, sLayout{12, 4, 1},
                      sLayout{9, 4, 2}}) {
        std::vector<uint16_t> samples(static_cast<size_t>(l.x) * l.nf * 4, 100);
        CLosslessJpegWriter writer(l.x, 4, samples.data(), l.sv, l.nf);
        std::vector<uint8_t> b(4000);
        writer.EncodeImage(b.data(), 4000);
        // One row out of four is how a failure on the first row shows, as with an unsupported
        // selection value.
        EXPECT_EQ(writer.GetRowsDone(), 1u) << "selection value " << l.sv;
    }
}

TEST(LosslessJpegReader, ConsumerFollowsTheSafeSampleCount)
{
    // The decode runs on its own thread; the consumer reads only what the safe count
    // allows, and every sample it reads is final.
    sImage image = MakeImage(64, 600, 1, false, 21);
    std::vector<uint8_t> stream = Encode(image, 8);
    CLosslessJpegReader reader;
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    std::vector<uint16_t> out(image.samples.size());
    reader.SetOutputEnd(out.data() + out.size());
    // Atomic because the decoder thread sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
        done = true;
    });
    size_t checked = 0;
    bool same = true;
    while (checked < out.size() && same) {
        // The flag is read before the safe count. If it was already set, the count read next is
        // the final one; in the other order the decode could end between the two reads and the
        // loop would leave with samples unread.
        bool finished = done;
        size_t safe = static_cast<size_t>(reader.GetSafeSampleCount());
        for (; checked < safe && same; ++checked)
            same = out[checked] == image.samples[checked];
        // A decode that fails early never releases all the samples, so this exit keeps the test
        // from waiting forever.
        if (finished && checked == safe)
            break;
        std::this_thread::yield();
    }
    // The join comes before the checks and is reached after a mismatch too, since destroying a
    // thread that is still joinable ends the program.
    decoder.join();
    EXPECT_TRUE(same);
    EXPECT_EQ(checked, out.size());
}

}  // namespace

/*
 * Builds small calibration blocks in memory and checks what the section decoders make of them.
 * Apart from the curve table tests, a test lays sections into a block, reads the header back with
 * HeaderOf and hands bytes and header to a decoder, whose output is compared with numbers worked
 * out by hand. Short sections and impossible sizes must make the decoder return false, and several
 * tests also want an emptied result or a log line. The log is shared through gDebugManager, so
 * tests that search it clear it first.
 */
#include "processing/rawcorrection/QFCalibrationSections.h"

#include "core/foundation/StreamDirectMemory.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

using lgtest::CalibrationBlockBuilder;

// The header of a built block, read and ruled as the engine does.
sQFCalibrationHeader HeaderOf(std::vector<uint8_t>& bytes)
{
    // The header starts zeroed, and the rules run after the read because they need the length of
    // the whole block to judge its offsets. A failed read is recorded as a test failure but does
    // not stop the test, so a header is returned in that case too.
    sQFCalibrationHeader h{};
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    EXPECT_TRUE(SetHeaderFromStream(h, stream));
    ApplyCalibrationBlockRules(h, bytes.size());
    return h;
}

// Packs fields most significant bit first into little-endian 16-bit words.
class BitWriter {
public:
    // Appends the lowest bits of the value, highest of them first: Put(0x1234, 16) adds 0001 0010
    // 0011 0100. Bits above the given count are ignored, and a count of 0 writes nothing. Because
    // i-- takes effect before the body, i runs from bits - 1 down to 0 there.
    void Put(uint32_t value, uint32_t bits)
    {
        for (uint32_t i = bits; i-- > 0;) {
            current_ = uint16_t((current_ << 1) | ((value >> i) & 1));
            // A word is stored as soon as it holds 16 bits, so a field may straddle two words. In
            // the first test the second 10-bit field has 6 bits in the third word and 4 in the
            // fourth.
            if (++used_ == 16) {
                words_.push_back(current_);
                current_ = 0;
                used_ = 0;
            }
        }
    }
    // Works on a copy and leaves the pending bits as they are, so more fields can be put
    // afterwards.
    std::vector<uint16_t> Words()
    {
        std::vector<uint16_t> out = words_;
        // The unfinished word is shifted up so that its bits are read first and zeros pad its end:
        // 68 bits give four full words and a fifth whose 4 bits move up by 12.
        if (used_ != 0)
            out.push_back(uint16_t(current_ << (16 - used_)));
        return out;
    }

private:
    std::vector<uint16_t> words_;
    uint16_t current_ = 0;
    uint32_t used_ = 0;
};

TEST(QFCalibrationSections, CodedStreamAddsFieldsToTheValueFourBack)
{
    // Two pixels, one line: the column-offset line (2 values) and one group (4 values).
    BitWriter exact;
    // Fields carry a bias, 128 for the 8-bit and 512 for the 10-bit ones, and the first four
    // values start from zero. Value 0 is 0 - 128. The 8-bit field 0xFF announces a 16-bit one, so
    // value 1 is 0x1234 - 128. Values 2 and 3 are 0 - 512 and 512 - 512. Value 4 adds to value 0:
    // -128 + 130 - 128 = -126.
    exact.Put(0, 8);
    exact.Put(0xFF, 8);
    exact.Put(0x1234, 16);
    exact.Put(0, 10);
    exact.Put(512, 10);
    exact.Put(130, 8);
    exact.Put(128 + 5, 8);  // value 5: value 1 + 5

    CalibrationBlockBuilder b(30, 2, 1);
    b.Set32(28, 1);
    b.AddWords(104, exact.Words());
    b.AddWords(0, std::vector<uint16_t>(4, 0));
    std::vector<uint8_t> bytes = b.Bytes();
    sQFCalibrationHeader h = HeaderOf(bytes);
    // (4 x 2 x 1 + 1004 - 1000) / 2 = 6 values. Only the difference counts, and the rules
    // would drop offsets past the block, so they are set after them.
    h.fPixelArrayOffset = 1004;
    h.fCodedBase = 1000;

    std::vector<uint16_t> values;
    ASSERT_TRUE(DecodeCodedStream(bytes, h, values));
    const std::vector<uint16_t> expected = {uint16_t(-128), uint16_t(0x1234 - 128), uint16_t(-512), 0,
                                            uint16_t(-126), uint16_t(0x1234 - 128 + 5)};
    EXPECT_EQ(values, expected);

    sQFCodedArrays arrays;
    // The six values are split in stored order into two column offsets, two pixel offsets and two
    // gains. Offsets lose a further 2048, so -512 becomes -2560; gains stay unsigned words, so
    // -126 reads as 65410.
    ASSERT_TRUE(DecodeCodedArrays(bytes, h, arrays));
    EXPECT_EQ(arrays.columnOffsets, (std::vector<int16_t>{int16_t(-128 - 2048), int16_t(0x1234 - 128 - 2048)}));
    EXPECT_TRUE(arrays.darkLines.empty());
    EXPECT_EQ(arrays.pixels.offsets, (std::vector<int16_t>{-512 - 2048, -2048}));
    EXPECT_EQ(arrays.pixels.gains, (std::vector<uint16_t>{uint16_t(-126), uint16_t(0x1234 - 128 + 5)}));
}

TEST(QFCalibrationSections, CodedStreamWithABadCountOrTooFewBitsIsDropped)
{
    CalibrationBlockBuilder b(30, 2, 1);
    b.Set32(28, 1);
    // At the field widths of the test above, six values take 8 + 8 + 10 + 10 + 8 + 8 = 52 bits,
    // more than are stored here.
    b.AddWords(104, {0x0000, 0x0000});  // 32 bits: four values of the six
    std::vector<uint8_t> bytes = b.Bytes();
    sQFCalibrationHeader h = HeaderOf(bytes);
    std::vector<uint16_t> values;

    h.fPixelArrayOffset = 1004;
    h.fCodedBase = 1000;
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(DecodeCodedStream(bytes, h, values));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(lgtest::LogContains("coded arrays dropped"));

    // (8 + 1004 - 1010) / 2 = 1.
    h.fCodedBase = 1010;  // 1 value: fewer than the layout needs
    EXPECT_FALSE(DecodeCodedStream(bytes, h, values));
    // 8 + 1004 - 100000 = -98988, a size that would turn huge if it were taken as unsigned.
    h.fCodedBase = 100000;  // negative
    EXPECT_FALSE(DecodeCodedStream(bytes, h, values));
}

TEST(QFCalibrationSections, SixteenBitPixelArrayRemovesTheOffsetBias)
{
    CalibrationBlockBuilder b(19, 4, 2);
    // A group is two offsets followed by the two gains of the same pixels. The first group gives
    // pixels 0 and 1 the offsets 2053 - 2048 = 5 and 2041 - 2048 = -7 with gains 32768 and 40000;
    // a stored offset of 0 gives the lowest result, -2048. Gains are taken as they stand.
    b.AddWords(92, {2048 + 5, 2048 - 7, 32768, 40000, 2048, 0, 1, 2,  // line 0: two groups
                    2048 + 1, 2048 + 2, 3, 4, 2048 + 3, 2048 + 4, 5, 6});
    std::vector<uint8_t> bytes = b.Bytes();
    const sQFCalibrationHeader h = HeaderOf(bytes);
    sQFPixelArray array;
    ASSERT_TRUE(DecodePixelArray(bytes, h, array));
    EXPECT_EQ(array.offsets, (std::vector<int16_t>{5, -7, 0, -2048, 1, 2, 3, 4}));
    EXPECT_EQ(array.gains, (std::vector<uint16_t>{32768, 40000, 1, 2, 3, 4, 5, 6}));
    sQFCompactPixelArray compact;
    EXPECT_FALSE(DecodeCompactPixelArray(bytes, h, compact)) << "a 16-bit array is not compact";
}

TEST(QFCalibrationSections, CompactGroupHoldsAPixelAndItsMirror)
{
    // Ten pixels, one line: group 0 holds pixels 0 and 9.
    std::vector<uint8_t> groups(5 * 4, 0);
    // The four bytes are the offset codes of pixels 0 and 9, then their gain codes, all signed.
    // Ten pixels make five groups, and the other four stay zero.
    groups[0] = uint8_t(-3);
    groups[1] = 4;
    groups[2] = uint8_t(-1);
    groups[3] = 2;
    CalibrationBlockBuilder b(20, 10, 1);
    // The gain for code 0 and the gain step for one code: code -1 gives 32768 - 100 = 32668 and
    // code 2 gives 32768 + 200 = 32968.
    b.Set16(162, 32768).Set16(164, 100);
    b.AddBytes(92, groups);
    std::vector<uint8_t> bytes = b.Bytes();
    const sQFCalibrationHeader h = HeaderOf(bytes);
    ASSERT_TRUE(IsCompactPixelArray(h));
    sQFCompactPixelArray compact;
    ASSERT_TRUE(DecodeCompactPixelArray(bytes, h, compact));
    EXPECT_EQ(compact.offsetCodes[0], -3);
    EXPECT_EQ(compact.offsetCodes[1], 4);
    // Expanding puts the values back in pixel order, so the second code of group 0 lands on pixel
    // 9. Pixel 1 belongs to a zero group and gets offset 0 and the base gain.
    const sQFPixelArray pixels = ExpandCompactPixelArray(compact, h);
    EXPECT_EQ(pixels.offsets[0], -9);
    EXPECT_EQ(pixels.offsets[9], 16);
    EXPECT_EQ(pixels.gains[0], 32668);
    EXPECT_EQ(pixels.gains[9], 32968);
    EXPECT_EQ(pixels.offsets[1], 0);
    EXPECT_EQ(pixels.gains[1], 32768);

    // An offset code stands for its square with its sign kept: -3 gives -9, and the extremes 127
    // and -128 give 16129 and -16384, which still fit 16 bits.
    struct Code {
        int8_t code;
        int16_t offset;
    } codes[] = {{0, 0}, {1, 1}, {-1, -1}, {127, 16129}, {-128, -16384}};
    for (const Code& c : codes)
        EXPECT_EQ(DecodeOffsetCode(c.code), c.offset) << int(c.code);
}

TEST(QFCalibrationSections, ImpossibleDimensionsOrShortSectionsAreDropped)
{
    // A pixel takes two words, so 4 x 2 pixels need 16 and the short case has 15. With a zero
    // width or height the array would need no words at all, and a length check alone would let it
    // through.
    struct Case {
        const char* name;
        uint16_t width, height;
        size_t words;
    } cases[] = {
        {"zero width", 0, 2, 64}, {"zero height", 4, 0, 64}, {"too wide", 16386, 1, 64}, {"short", 4, 2, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationBlockBuilder b(19, c.width, c.height);
        b.AddWords(92, std::vector<uint16_t>(c.words, 2048));
        b.AddWords(104, std::vector<uint16_t>(c.words, 2048));
        std::vector<uint8_t> bytes = b.Bytes();
        const sQFCalibrationHeader h = HeaderOf(bytes);
        gDebugManager->ClearLogLines();
        sQFPixelArray array;
        EXPECT_FALSE(DecodePixelArray(bytes, h, array));
        EXPECT_TRUE(array.offsets.empty());
        EXPECT_TRUE(lgtest::LogContains("pixel array dropped"));
    }
}

std::vector<uint16_t> Iota(size_t n, uint16_t first)
{
    // Consecutive numbers let a decoded value tell which stored word it came from. They wrap at 16
    // bits.
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint16_t(first + i);
    return v;
}

TEST(QFCalibrationSections, OldLayoutDiffusionTableIsRemapped)
{
    for (bool secondBlock : {false, true}) {
        SCOPED_TRACE(secondBlock);
        CalibrationBlockBuilder b(8, 4, 2);
        b.Set8(36, 7).Set8(37, 28);  // before 29 July: the old layout
        std::vector<uint16_t> words = Iota(20, 100);
        if (secondBlock) {
            const auto second = Iota(10, 500);
            words.insert(words.end(), second.begin(), second.end());
        }
        b.AddWords(96, words);
        std::vector<uint8_t> bytes = b.Bytes();
        const sQFCalibrationHeader h = HeaderOf(bytes);
        sQFDiffusionTable table;
        ASSERT_TRUE(DecodeDiffusionTable(bytes, h, table));
        ASSERT_EQ(table.stride, 15);
        const std::vector<int16_t> line1(table.values.begin() + 15, table.values.end());
        // w0..w9 of line 1 are 110..119, placed 0=w0 1=w8 2=w2 3=w4 4=w6 5=w1 6=w3 7=w5 8=w9 9=w7.
        const std::vector<int16_t> head = {110, 118, 112, 114, 116, 111, 113, 115, 119, 117};
        EXPECT_EQ(std::vector<int16_t>(line1.begin(), line1.begin() + 10), head);
        const std::vector<int16_t> tail = secondBlock ? std::vector<int16_t>{505, 506, 507, 508, 509}
                                                      : std::vector<int16_t>(5, 0);
        EXPECT_EQ(std::vector<int16_t>(line1.begin() + 10, line1.end()), tail);
    }
}

TEST(QFCalibrationSections, DiffusionTableStrideFollowsTheVersion)
{
    // Twelve stored values keep a stride of 12, while seven or eight are widened to 10. Version 15
    // takes at most 15 a line. The version 9 cases lie on and after 29 July, the first day of the
    // newer layout.
    struct Case {
        uint16_t version;
        uint8_t month, day;
        size_t perLine;  // stored values per line
        int32_t stride;
    } cases[] = {
        {25, 1, 1, 12, 12}, {25, 1, 1, 8, 10}, {15, 1, 1, 20, 15}, {9, 7, 29, 12, 12}, {9, 8, 1, 7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.perLine);
        CalibrationBlockBuilder b(c.version, 4, 2);
        b.Set8(36, c.month).Set8(37, c.day);
        b.AddWords(96, Iota(2 * c.perLine, 1));
        std::vector<uint8_t> bytes = b.Bytes();
        const sQFCalibrationHeader h = HeaderOf(bytes);
        sQFDiffusionTable table;
        ASSERT_TRUE(DecodeDiffusionTable(bytes, h, table));
        ASSERT_EQ(table.stride, c.stride);
        ASSERT_EQ(table.values.size(), size_t(2 * c.stride));
        const size_t n = std::min<size_t>(c.perLine, c.version < 20 ? 15 : 1000);
        if (c.stride == 10 && c.perLine <= 9) {
            // Widened: the first six values, then four zeros.
            EXPECT_EQ(table.values[10 + 5], int16_t(n + 6));
            EXPECT_EQ(table.values[10 + 6], 0);
            EXPECT_EQ(table.values[10 + 9], 0);
        } else {
            EXPECT_EQ(table.values[size_t(c.stride)], int16_t(n + 1));
        }
    }
}

TEST(QFCalibrationSections, Version30TableCopiesEmptyLinesFromTwoAbove)
{
    std::vector<uint16_t> section(52, 0);
    section[0] = 1;   // mode
    // Counted in bytes from the start of the section: the 52 words before the table take 104
    // bytes.
    section[4] = 104; // table offset
    section[6] = 3;   // values per line
    // Five lines of three values: lines 2 and 3 empty, line 4 empty with an empty line 2 above.
    const std::vector<uint16_t> rows = {7, 8, 9, 4, 5, 6, 0, 0, 1, 0, 0, 2, 0, 0, 3};
    section.insert(section.end(), rows.begin(), rows.end());
    CalibrationBlockBuilder b(30, 4, 5);
    b.AddWords(96, section);
    std::vector<uint8_t> bytes = b.Bytes();
    const sQFCalibrationHeader h = HeaderOf(bytes);
    sQFDiffusionTable table;
    ASSERT_TRUE(DecodeDiffusionTable(bytes, h, table));
    EXPECT_EQ(table.block.size(), 26u);
    EXPECT_EQ(table.stride, 3);
    EXPECT_EQ(table.values, (std::vector<int16_t>{7, 8, 9, 4, 5, 6, 7, 8, 9, 4, 5, 6, 7, 8, 9}));

    // A table offset that points past the section is dropped, never read.
    std::vector<uint16_t> bad = section;
    // The section is 67 words or 134 bytes long, so byte 200 lies behind its end.
    bad[4] = 200;
    CalibrationBlockBuilder c(30, 4, 5);
    c.AddWords(96, bad);
    bytes = c.Bytes();
    EXPECT_FALSE(DecodeDiffusionTable(bytes, HeaderOf(bytes), table));
    // The table still held the good result of the call before, so this also shows that a failed
    // decode empties it.
    EXPECT_TRUE(table.values.empty());
}

TEST(QFCalibrationSections, DiffusionTableOfHeightZeroIsDropped)
{
    CalibrationBlockBuilder b(25, 4, 0);
    b.AddWords(96, Iota(20, 1));
    std::vector<uint8_t> bytes = b.Bytes();
    sQFDiffusionTable table;
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(DecodeDiffusionTable(bytes, HeaderOf(bytes), table));
    EXPECT_TRUE(lgtest::LogContains("diffusion table dropped: height 0"));
}

TEST(QFCalibrationSections, BlemishLinesWithTopBitsCountAsEmpty)
{
    CalibrationBlockBuilder b(25, 4, 3);
    b.AddWords(100, {5, 1, 10, 11, 0x8001, 3, 2, 2, 20, 21, 22});  // the last line is cut short
    std::vector<uint8_t> bytes = b.Bytes();
    std::vector<uint16_t> data;
    ASSERT_TRUE(DecodeBlemishes(bytes, HeaderOf(bytes), data));
    EXPECT_EQ(data, (std::vector<uint16_t>{5, 1, 10, 11, 0, 0}))
        << "the second line is empty; the third would run past the section";
}

TEST(QFCalibrationSections, BadColumnsAreSplitAndBoundedBySection)
{
    CalibrationBlockBuilder b(30, 4, 100);
    b.Set16(254, 40).Set16(50, 12).Set16(60, 2);  // second list from line 40 + 12 - 2 = 50
    b.AddWords(108, {4, 10, 4, 49, 0, 11, 6, 50, 0, 12, 9, 80, 0, 13, 9});  // four stored, 3.5 present
    std::vector<uint8_t> bytes = b.Bytes();
    const sQFCalibrationHeader h = HeaderOf(bytes);
    sQFBadColumns columns;
    gDebugManager->ClearLogLines();
    ASSERT_TRUE(DecodeBadColumns(bytes, h, false, columns));
    EXPECT_TRUE(lgtest::LogContains("CQubrixQFCalibration BadColumns 3/4"));
    ASSERT_EQ(columns.first.size(), 1u);
    ASSERT_EQ(columns.second.size(), 2u);
    EXPECT_EQ(columns.first[0].column, 10);
    EXPECT_EQ(columns.second[0].column, 11);
    EXPECT_EQ(columns.second[1].kind, 9);

    // With the flag set, the record stored as kind 9 comes out as kind 7.
    ASSERT_TRUE(DecodeBadColumns(bytes, h, true, columns));
    EXPECT_EQ(columns.second[1].kind, 7);
}

TEST(QFCalibrationSections, PointCurveReachingFullScaleEndsAt65535)
{
    // A point at 65535 is interpolated as 65536: halfway gives 32768, and input 99 gives 64880.64,
    // cut to 64880. The point at 200 lies behind full scale and has no effect.
    const std::vector<sQFCurvePoint> points = {{0, 0}, {100, 65535}, {200, 10}};
    const std::vector<uint16_t> table = BuildCurveTable(points, 1, 0);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[50], 32768);
    EXPECT_EQ(table[99], uint16_t(99 * 65536.0f / 100));
    EXPECT_EQ(table[100], 65535);
    EXPECT_EQ(table[65535], 65535);
}

TEST(QFCalibrationSections, PointCurveHoldsItsLastOutputAboveItsLastPoint)
{
    // Two interleaved channels; channel 1 is 0,0 / 1000,2000 / 2000,3000.
    const std::vector<sQFCurvePoint> points = {{0, 0}, {0, 0}, {10, 10}, {1000, 2000}, {20, 20}, {2000, 3000}};
    const std::vector<uint16_t> table = BuildCurveTable(points, 2, 1);
    // Channel 1 takes every second point from index 1. Input 500 is halfway to 1000,2000, and
    // input 1500 gives 2000 + 500 = 2500.
    EXPECT_EQ(table[500], 1000);
    EXPECT_EQ(table[1500], 2500);
    EXPECT_EQ(table[2000], 3000);
    EXPECT_EQ(table[65535], 3000);
    const std::vector<uint16_t> identity = BuildCurveTable(std::span(points).first(2), 1, 0);
    EXPECT_EQ(identity[1234], 1234) << "fewer than three points give the identity";
}

TEST(QFCalibrationSections, CurvePointsAndSegmentsAreReadInsideTheirSection)
{
    CalibrationBlockBuilder b(25, 4, 2);
    b.Set32(140, 3).Set16(160, 2);
    b.AddWords(136, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});  // 11 words: one short of 3 x 2 points
    std::vector<uint8_t> bytes = b.Bytes();
    std::vector<sQFCurvePoint> points;
    EXPECT_FALSE(DecodeCurvePoints(bytes, HeaderOf(bytes), points));

    // Three words, then 64 segments of four channels with a slope and an intercept each: 64 x 4 x
    // 2 = 512 words. A segment covers 256 inputs.
    std::vector<uint16_t> segments(3 + 512, 0);
    segments[0] = 1;
    segments[3 + 1 * 8 + 2 * 2] = 512;             // segment 1, channel 2: slope 512
    segments[3 + 1 * 8 + 2 * 2 + 1] = 1000;        // intercept 1000
    segments[3 + 63 * 8 + 0] = uint16_t(-32768);   // segment 63, channel 0: steep down
    segments[3 + 63 * 8 + 1] = uint16_t(-32000);
    CalibrationBlockBuilder c(25, 4, 2);
    c.AddWords(136, segments);
    bytes = c.Bytes();
    std::vector<int16_t> table;
    ASSERT_TRUE(DecodeSegmentTable(bytes, HeaderOf(bytes), table));
    // Input 266 is step 10 of segment 1. A slope of 512 adds 1 a step, so the result is 1000 + 10.
    EXPECT_EQ(table[(256 + 10) * 4 + 2], 1010);
    // Slope -32768 takes off 64 a step: -32000 - 255 x 64 = -48320, below what 16 bits hold.
    EXPECT_EQ(table[(63 * 256 + 255) * 4 + 0], -32768) << "saturated";
    segments[0] = 2;
    CalibrationBlockBuilder d(25, 4, 2);
    d.AddWords(136, segments);
    bytes = d.Bytes();
    EXPECT_FALSE(DecodeSegmentTable(bytes, HeaderOf(bytes), table)) << "form must be 1";
}

TEST(QFCalibrationSections, GainGridFormSizeAndTileCount)
{
    std::vector<uint16_t> words(16, 0);
    words[0] = 1;
    words[1] = 64;
    words[2] = 64;
    words[3] = 1;
    words[4] = 1;
    std::vector<uint16_t> one = words;
    // Sixteen words come before the values, and a tile takes four values, so a grid of 1 x 1 is
    // complete with these.
    one.insert(one.end(), {100, 200, 300, 400});
    CalibrationBlockBuilder b(30, 4, 2);
    b.AddWords(144, one);
    std::vector<uint8_t> bytes = b.Bytes();
    sQFGainGridData grid;
    ASSERT_TRUE(DecodeGainGrid(bytes, HeaderOf(bytes), grid));
    EXPECT_EQ(grid.values, (std::vector<uint16_t>{100, 200, 300, 400}));

    // Each case changes the form or the tile counts of the good section. 2048 x 513 tiles of four
    // values make the logged 4202496, and 2 x 1 tiles need eight values where four are stored. A
    // null text means that no log line is checked.
    struct Case {
        const char* name;
        uint16_t form, across, down;
        const char* logged;
    } cases[] = {
        {"form 2", 2, 1, 1, nullptr}, {"zero across", 1, 0, 1, nullptr},
        {"too many tiles", 1, 2048, 513, "Numtiles=4202496 in CQubrixQFCalibration()"},
        {"values past the section", 1, 2, 1, "gain grid dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> w = one;
        w[0] = c.form;
        w[3] = c.across;
        w[4] = c.down;
        CalibrationBlockBuilder e(30, 4, 2);
        e.AddWords(144, w);
        bytes = e.Bytes();
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(DecodeGainGrid(bytes, HeaderOf(bytes), grid));
        EXPECT_TRUE(grid.values.empty());
        if (c.logged != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.logged));
        }
    }
}

}  // namespace

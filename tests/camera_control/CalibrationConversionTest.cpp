// The newer calibration header rewritten into the classic "GAIN" header: every field for
// each sensor layout, the gain limits, the text numbers, the capacity and the invalid
// headers with their log line; and the frame check of multi-shot sequences.
#include "camera/control/CalibrationConversion.h"

#include "core/foundation/DebugManager.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores the value lowest byte first whatever the host's byte order: 0x01020304 lands as 04 03 02
// 01. Nothing is bounds-checked, so the caller must have room for four bytes at the offset.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The float's bit pattern goes through memcpy, which avoids an aliasing cast, and then through
// Put32 for the byte order: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
void PutFloat(std::vector<uint8_t>& b, size_t at, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    Put32(b, at, v);
}

uint32_t U16(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
}

// Composed of two U16 reads with the low half first, the inverse of Put32.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return U16(b, at) | U16(b, at + 2) << 16;
}

// The inputs a test may vary before NewerHeader lays them out. The defaults describe a header that
// converts without complaint, so each test changes just what it is about.
struct sNewer {
    // Selects the sensor layout: 2 comes out as the classic kind 17 with 12000 x 8816, see
    // SensorLayoutKinds.
    uint32_t kind = 2;
    float gains[4] = {1.0f, 1.5f, 0.75f, 1.25f};
    // Comma-separated text: the first number ends up as a 16-bit value at 0x22, the following five
    // as single bytes from 0x24 to 0x28.
    const char* numbers = "3,12,7,250,9,1";
    const char* serial = "SN 12345";
    // Becomes the classic word at 0x04 as long as word1C is zero; otherwise that word is
    // 0xFFFFFFFF.
    uint32_t word18 = 0x01020304;
    uint32_t word1C = 0;
    uint32_t word64 = 0xCAFE;
};

/// A newer header in a 512-byte buffer whose unused bytes are 0xAB, so that a byte the
/// conversion forgets to clear shows.
std::vector<uint8_t> NewerHeader(const sNewer& n, size_t capacity = 512)
{
    // At least 152 bytes are allocated because the last gain ends at 0x94 + 4 = 152. The buffer is
    // cut to the requested capacity at the end, so a 151-byte header is a complete one that has
    // lost its last byte.
    std::vector<uint8_t> b(std::max<size_t>(capacity, 152), 0xAB);
    const uint8_t tag[4] = {0x32, 0x49, 0x41, 0x47};
    std::memcpy(b.data(), tag, 4);
    Put32(b, 0x18, n.word18);
    Put32(b, 0x1C, n.word1C);
    // The 32-byte text field is zeroed first, so the copied characters are followed by a
    // terminator. The text must therefore stay shorter than 32 characters; the serial below has
    // the same rule with 16 bytes, which end where the word at 0x64 begins.
    std::memset(b.data() + 0x30, 0, 32);
    std::memcpy(b.data() + 0x30, n.numbers, std::strlen(n.numbers));
    Put32(b, 0x50, n.kind);
    std::memset(b.data() + 0x54, 0, 16);
    std::memcpy(b.data() + 0x54, n.serial, std::strlen(n.serial));
    Put32(b, 0x64, n.word64);
    for (int i = 0; i < 3; ++i)
        PutFloat(b, 0x88 + 4 * i, n.gains[i]);
    PutFloat(b, 0x94, n.gains[3]);
    b.resize(capacity);
    return b;
}

class CalibrationConversion : public testing::Test {
protected:
    // The log outlives a single test, so a message left by an earlier one could satisfy or spoil
    // the LogContains checks.
    void SetUp() override { gDebugManager->ClearLogLines(); }
};

TEST_F(CalibrationConversion, NewerHeaderBecomesTheClassicHeaderField_by_field)
{
    sNewer n;
    std::vector<uint8_t> b = NewerHeader(n);
    // The length goes in as the size of the newer header and comes back as the size of the classic
    // one. 200 differs from 512, so a length that is not updated shows.
    uint32_t length = 200;
    ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "GAIN");
    struct {
        size_t offset;
        int bytes;
        uint32_t value;
    } const fields[] = {
        {0x04, 4, 0x01020304}, {0x0C, 4, 12345}, {0x14, 4, 0xCAFE}, {0x18, 4, 512},  {0x20, 2, 40},
        {0x22, 2, 3},          {0x24, 1, 12},    {0x25, 1, 7},      {0x26, 1, 250},  {0x27, 1, 9},
        {0x28, 1, 1},          {0x29, 1, 14},    {0x2C, 2, 12000},  {0x2E, 2, 8816}, {0x30, 2, 68},
        {0x32, 2, 112},        {0x34, 2, 11668}, {0x36, 2, 8812},   {0x3A, 2, 68},   {0x3C, 2, 112},
        {0x42, 2, 17},         {0x50, 2, 14},    {0x52, 2, 16384},  {0x54, 2, 24576}, {0x56, 2, 12288},
        {0xBC, 2, 20480},      {0xBE, 2, 20480}, {0xC4, 4, 5},      {0x102, 2, 2},   {0x104, 2, 11735},
        {0x106, 2, 8816},      {0x108, 2, 64},   {0x10A, 2, 108},   {0x10C, 2, 11672}, {0x10E, 2, 8816},
    };
    // Remembers which bytes the table accounts for; the four tag bytes are entered by hand because
    // they were compared as text above.
    std::vector<bool> listed(512, false);
    listed[0] = listed[1] = listed[2] = listed[3] = true;
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << f.offset);
        // Reads as many bytes as the entry is wide. The gains can be followed here: 1.5 is 1.5 *
        // 16384 = 24576 at 0x54, and 0.75 is 12288 at 0x56.
        const uint32_t got = f.bytes == 1 ? b[f.offset] : f.bytes == 2 ? U16(b, f.offset) : U32(b, f.offset);
        EXPECT_EQ(got, f.value);
        for (int i = 0; i < f.bytes; ++i)
            listed[f.offset + i] = true;
    }
    // Whatever the table does not list has to be zero. Since the buffer was filled with 0xAB, a
    // byte the conversion skips fails here, and so does a new output field that was not added to
    // the table.
    for (size_t i = 0; i < 512; ++i) {
        if (!listed[i]) {
            EXPECT_EQ(b[i], 0) << "byte " << i << " is not cleared";
        }
    }
    EXPECT_FALSE(lgtest::LogContains("Invalid calibration header"));
}

TEST_F(CalibrationConversion, SensorLayoutKinds)
{
    // Kinds 1 and 15 give the same layout, as do 2 and 17. 0x8001 has the low bits of kind 1 and
    // is still refused, so the kind is compared with its high bit included.
    struct {
        uint32_t kind;
        bool converted;
        uint32_t classicKind, v1, v2;
    } const cases[] = {
        {1, true, 15, 8384, 6304},   {15, true, 15, 8384, 6304}, {2, true, 17, 12000, 8816},
        {17, true, 17, 12000, 8816}, {3, false, 0, 0, 0},        {0x8001, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        sNewer n;
        n.kind = c.kind;
        std::vector<uint8_t> b = NewerHeader(n);
        const std::vector<uint8_t> before = b;
        uint32_t length = 300;
        ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
        // An unknown kind must change neither the buffer nor the length, so a caller still holds
        // the header it passed in.
        if (!c.converted) {
            EXPECT_EQ(b, before) << "left as it is";
            EXPECT_EQ(length, 300u);
            continue;
        }
        EXPECT_EQ(length, 512u);
        EXPECT_EQ(U16(b, 0x42), c.classicKind);
        EXPECT_EQ(U16(b, 0x2C), c.v1);
        EXPECT_EQ(U16(b, 0x2E), c.v2);
    }
}

TEST_F(CalibrationConversion, GainsInFixedPointWithTheirLimits)
{
    // The factor is 16384 for 1.0. 3.9999 gives 65534 and still fits 16 bits, but 4.0 would be
    // 65536, so it falls back to 16384, the value of 1.0. A negative gain falls back likewise,
    // while zero is kept as zero.
    struct {
        float gain;
        uint32_t fixed;
    } const cases[] = {
        {1.0f, 16384}, {0.5f, 8192}, {2.5f, 40960}, {3.9999f, 65534}, {4.0f, 16384}, {-0.5f, 16384}, {0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain);
        sNewer n;
        n.gains[0] = n.gains[1] = n.gains[2] = n.gains[3] = c.gain;
        std::vector<uint8_t> b = NewerHeader(n);
        // 152 is the shortest length accepted for a newer header; BuffersTooSmallAndInvalidHeaders
        // shows 151 being refused.
        uint32_t length = 152;
        ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
        ASSERT_EQ(length, 512u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(U16(b, 0x52 + 2 * i), c.fixed);
        EXPECT_EQ(U16(b, 0xBE), c.fixed);
        // The word at 0xBC follows the fourth gain but is raised to 16384: a gain of 0.5 leaves
        // 8192 at 0xBE and 16384 at 0xBC, whereas 2.5 gives 40960 in both.
        EXPECT_EQ(U16(b, 0xBC), std::max<uint32_t>(c.fixed, 16384)) << "never below 1.0";
    }
}

TEST_F(CalibrationConversion, WordAt4NumbersAndSerialText)
{
    sNewer n;
    n.word1C = 1;  // the word at 0x18 is not used then
    // The x ends the second number just as a comma would, so the text reads as 65, 1 and 2, and
    // the fields without a number become 0.
    n.numbers = "65,1x2";
    // Letters before the digits are skipped, which leaves 9876.
    n.serial = "abc9876";
    std::vector<uint8_t> b = NewerHeader(n);
    uint32_t length = 512;
    ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
    EXPECT_EQ(U32(b, 0x04), 0xFFFFFFFFu);
    EXPECT_EQ(U16(b, 0x22), 65u);
    EXPECT_EQ(b[0x24], 1) << "a number ends at its first non-digit";
    EXPECT_EQ(b[0x25], 2);
    EXPECT_EQ(b[0x26], 0) << "no more numbers";
    EXPECT_EQ(U32(b, 0x0C), 9876u);
}

TEST_F(CalibrationConversion, BuffersTooSmallAndInvalidHeaders)
{
    {
        // A newer header in a buffer that cannot take 512 bytes is never overrun.
        std::vector<uint8_t> b = NewerHeader(sNewer(), 511);
        // This header is valid and fails on space alone, one byte short of 512, so its message
        // differs from the one for invalid headers.
        const std::vector<uint8_t> before = b;
        uint32_t length = 511;
        ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
        EXPECT_EQ(b, before);
        EXPECT_EQ(length, 511u);
        EXPECT_TRUE(lgtest::LogContains("cannot hold the 512-byte classic header"));
    }
    {
        // One byte less than a newer header needs. The log line quotes the first 16 bytes and the
        // length that was judged.
        std::vector<uint8_t> b = NewerHeader(sNewer(), 151);
        uint32_t length = 151;
        ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
        EXPECT_TRUE(lgtest::LogContains("ConvertToClassicCalibration(0x32 49 41 47 AB AB AB AB AB AB AB AB AB AB AB AB "
                                        "151) Invalid calibration header"));
    }
    {
        // A null buffer with zero capacity must be reported without being read, hence no bytes
        // after 0x in the message.
        uint32_t length = 0;
        ConvertToClassicCalibration(nullptr, 0, length);
        EXPECT_TRUE(lgtest::LogContains("ConvertToClassicCalibration(0x 0) Invalid calibration header"));
    }
    {
        // A length beyond the buffer counts as the buffer.
        std::vector<uint8_t> b(100, 0);
        uint32_t length = 100000;
        ConvertToClassicCalibration(b.data(), uint32_t(b.size()), length);
        EXPECT_TRUE(lgtest::LogContains("ConvertToClassicCalibration(0x00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                        "100) Invalid calibration header"));
    }
    // The blocks above have logged the very message that the next block expects to be absent.
    gDebugManager->ClearLogLines();
    {
        // A header that is already classic passes through untouched and without a message, so
        // converting twice does no harm.
        std::vector<uint8_t> classic(512, 7);
        std::memcpy(classic.data(), "GAIN", 4);
        const std::vector<uint8_t> before = classic;
        uint32_t length = 512;
        ConvertToClassicCalibration(classic.data(), 512, length);
        EXPECT_EQ(classic, before);
        EXPECT_EQ(length, 512u);
        EXPECT_FALSE(lgtest::LogContains("Invalid calibration header"));
        // The buffer still has 512 bytes, but the stated length decides: 300 is too short for a
        // classic header.
        length = 300;
        ConvertToClassicCalibration(classic.data(), 512, length);
        EXPECT_TRUE(lgtest::LogContains("Invalid calibration header")) << "a classic header is 512 bytes";
    }
}

// ---------------------------------------------------------------------------------------

constexpr uint32_t kSide = 24;

TEST(FrameConsistency, AgreementThresholdsAndRefusals)
{
    std::vector<uint16_t> flat(kSide * kSide, 1000);
    std::vector<uint16_t> doubled(kSide * kSide, 2000);
    std::vector<uint16_t> black(kSide * kSide, 0);
    // Pixels alternately 2.5 % above and below B: an RMS of about 0.025.
    std::vector<uint16_t> wobbly(kSide * kSide);
    // The side is even, so the parity of i is that of the column; adding the row turns the stripes
    // into a checkerboard.
    for (uint32_t i = 0; i < wobbly.size(); ++i)
        wobbly[i] = (i + i / kSide) % 2 == 0 ? 1025 : 975;
    // Only 99 (or 100) pixels of A above 100 in the compared columns.
    auto sparse = [](int count) {
        std::vector<uint16_t> a(kSide * kSide, 50);
        // Fills 23 columns per row starting at column 1, because column 0 is not compared: k = 0
        // is row 0 column 1, and k = 23 is row 1 column 1. The 99th pixel falls in row 4.
        for (int k = 0; k < count; ++k)
            a[(k / (kSide - 1)) * kSide + 1 + k % (kSide - 1)] = 1000;
        return a;
    };
    const std::vector<uint16_t> sparse99 = sparse(99);
    const std::vector<uint16_t> sparse100 = sparse(100);

    struct {
        const char* name;
        const std::vector<uint16_t>* a;
        const std::vector<uint16_t>* b;
        // First row and column, then the end row and column, which are excluded: rows 5 to 5 are
        // an empty area and are refused.
        int32_t r0, c0, r1, c1;
        // The strict limit lies below the 0.025 of the wobbly frame and the loose one above it, so
        // that frame alone tells the two apart.
        bool strict;
        bool expected;
    } const cases[] = {
        {"identical", &flat, &flat, 0, 0, kSide, kSide, true, true},
        {"brighter frame scaled", &doubled, &flat, 0, 0, kSide, kSide, true, true},
        {"2.5 % apart, strict", &wobbly, &flat, 0, 0, kSide, kSide, true, false},
        {"2.5 % apart, loose", &wobbly, &flat, 0, 0, kSide, kSide, false, true},
        {"99 pixels", &sparse99, &sparse99, 0, 0, kSide, kSide, false, false},
        {"100 pixels", &sparse100, &sparse100, 0, 0, kSide, kSide, false, true},
        {"no rows", &flat, &flat, 5, 0, 5, kSide, false, false},
        {"no columns", &flat, &flat, 0, 7, kSide, 7, false, false},
        {"black B", &flat, &black, 0, 0, kSide, kSide, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckFrameConsistency(c.a->data(), c.b->data(), kSide, c.r0, c.c0, c.r1, c.c1, c.strict),
                  c.expected);
    }
}

}  // namespace

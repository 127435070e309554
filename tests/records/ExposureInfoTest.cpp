// The decoded exposure-info record, its stored block, its conversions to f-numbers and
// times, and the capture info's accessors over an imprint or a record.

#include "core/records/ExposureInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The numerator goes into the high 16 bits and the denominator into the low 16, so Packed(20, 10)
// is 0x0014000A. The shift is done on an unsigned value, and the denominator has to fit 16 bits
// without a sign or it would spill into the numerator.
int32_t Packed(int32_t numerator, int32_t denominator)
{
    return int32_t(uint32_t(numerator) << 16 | uint32_t(denominator));
}

// Neighbouring fields get different values, so a field read from the wrong offset shows up in the
// tests that start from this record.
sExposureInfo Format1()
{
    sExposureInfo r;
    r.format = 1;
    r.modeByte = 0b10'01'0110;  // code A 2, code B 1, carried 6
    const uint8_t carried[6] = {1, 2, 3, 250, 5, 6};
    std::memcpy(r.carried, carried, 6);
    r.apertureCode = 96;
    r.programByte = 0b1'0'011'101;  // flag C, no flag D, program 3, metering 5
    // As a signed 14-bit number this is -12: 0x4000 - 12 = 0x3FF4. The top two bits of the 16 stay
    // clear.
    r.shutterValue = 0x3FF4;
    r.extraValues[0] = -12;
    r.extraValues[1] = 127;
    r.extraValues[2] = 36;
    r.exposureCompensation = -6;
    return r;
}

// Compares field by field instead of the whole struct with memcmp, since padding between fields
// may differ in equal records. EXPECT is used throughout, so one run reports every field that
// differs.
void ExpectSame(const sExposureInfo& a, const sExposureInfo& b)
{
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.modeByte, b.modeByte);
    EXPECT_EQ(0, std::memcmp(a.carried, b.carried, sizeof a.carried));
    EXPECT_EQ(a.apertureCode, b.apertureCode);
    EXPECT_EQ(a.programByte, b.programByte);
    EXPECT_EQ(a.shutterValue, b.shutterValue);
    EXPECT_EQ(0, std::memcmp(a.extraValues, b.extraValues, sizeof a.extraValues));
    EXPECT_EQ(a.exposureCompensation, b.exposureCompensation);
    EXPECT_EQ(0, std::memcmp(a.payload, b.payload, sizeof a.payload));
}

TEST(ExposureInfo, StoredBlockRoundTrips)
{
    sExposureInfo record = Format1();
    uint8_t block[kExposureInfoBlockSize];
    ASSERT_EQ(record.Encode(block), kExposureInfoFormat1BlockSize);
    // Format 1 takes 18 bytes: format, the fixed 1, mode, six carried bytes, aperture, program,
    // two shutter bytes, three extra values and two compensation bytes. Signed values are in two's
    // complement, so the extra value -12 is 0xF4 and the compensation -6 is 0xFF, 0xFA.
    const uint8_t expected[18] = {1, 1, 0b10010110, 1, 2, 3, 250, 5, 6, 96, 0b10011101, 0x3F, 0xF4, 0xF4, 127, 36,
                                  0xFF, 0xFA};
    EXPECT_EQ(0, std::memcmp(block, expected, sizeof expected)) << "values big-endian, byte 1 the value 1";
    sExposureInfo back;
    ASSERT_TRUE(back.Decode(std::span<const uint8_t>(block, kExposureInfoFormat1BlockSize)));
    ExpectSame(back, record);

    // Byte 1 is not checked on reading, and always written as 1.
    block[1] = 9;
    ASSERT_TRUE(back.Decode(std::span<const uint8_t>(block, 18)));
    uint8_t again[kExposureInfoBlockSize];
    back.Encode(again);
    EXPECT_EQ(again[1], 1);

    // Another format carries its 47 bytes; a capture info keeps 46 of the 48, so the last
    // two are lost on the way back.
    sExposureInfo other;
    other.format = 3;
    for (size_t i = 0; i < sizeof other.payload; ++i)
        other.payload[i] = uint8_t(200 + i);
    // Here the payload starts right after the format byte, so payload[i] lands in block[1 + i] and
    // payload[46] in block[47]. Byte 1 therefore holds payload data in this format and not the
    // fixed 1.
    ASSERT_EQ(other.Encode(block), kExposureInfoBlockSize);
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[47], uint8_t(200 + 46));
    // Decoding from the 46 bytes of an imprint fills payload[0] to payload[44]. The last two
    // payload bytes have no source and must come out as 0, which is why the full block is decoded
    // again below for the exact comparison.
    ASSERT_TRUE(back.Decode(std::span<const uint8_t>(block, kCameraImprintSize)));
    EXPECT_EQ(back.format, 3u);
    EXPECT_EQ(back.payload[44], uint8_t(200 + 44));
    EXPECT_EQ(back.payload[45], 0);
    EXPECT_EQ(back.payload[46], 0);
    ASSERT_TRUE(back.Decode(std::span<const uint8_t>(block, kExposureInfoBlockSize)));
    ExpectSame(back, other);

    // A short format-1 block reads its missing bytes as 0; an empty one is refused.
    const uint8_t shortBlock[3] = {1, 1, 0xC0};
    // The third byte is the mode byte. 0xC0 has its top two bits set, which gives code A 3, while
    // the compensation bytes lie beyond the end and give 0.
    ASSERT_TRUE(back.Decode(shortBlock));
    EXPECT_EQ(back.GetCodeA(), 3);
    EXPECT_EQ(back.exposureCompensation, 0);
    EXPECT_FALSE(back.Decode(std::span<const uint8_t>()));
    EXPECT_EQ(back.format, 1u) << "a refused block leaves the record";
}

TEST(ExposureInfo, FieldsOfFormat1AndOtherFormats)
{
    sExposureInfo r = Format1();
    EXPECT_EQ(r.GetCodeA(), 2);
    EXPECT_EQ(r.GetCodeB(), 1);
    EXPECT_EQ(r.GetExposureProgramCode(), 3);
    EXPECT_EQ(r.GetMeteringCode(), 5);
    EXPECT_TRUE(r.GetFlagC());
    EXPECT_FALSE(r.GetFlagD());
    EXPECT_EQ(r.GetExposureCompensation(), -6);
    EXPECT_EQ(r.GetExtraValue(0), -12);
    // Index 3 is past the three stored extra values and gives 0.
    EXPECT_EQ(r.GetExtraValue(3), 0);
    EXPECT_EQ(r.GetExtraByte2(), 36);
    // The program byte still holds metering 5. The marker in the compensation field alone makes
    // the getter answer 0.
    r.exposureCompensation = kNoExposureCompensation;
    EXPECT_EQ(r.GetMeteringCode(), 0) << "no metering without an exposure compensation";

    // Outside format 1 the fields have no meaning, so the getters must not look at them: even with
    // all bits of the program byte set, the program is 0 and flag C is off. Codes A and B answer
    // 255 here, not 0.
    sExposureInfo other;
    other.format = 2;
    other.programByte = 0xFF;
    EXPECT_EQ(other.GetCodeA(), 255);
    EXPECT_EQ(other.GetCodeB(), 255);
    EXPECT_EQ(other.GetExposureProgramCode(), 0);
    EXPECT_FALSE(other.GetFlagC());
    EXPECT_EQ(other.GetApertureRational(), 0);
    EXPECT_EQ(other.GetShutterRational(), 0);
}

// The f-number doubles every 24 codes: 0 is 1.0, 24 is 2.0, 48 is 4.0 and 72 is 8.0. Codes between
// give the customary values, such as 5.6 for 60. High codes stop at 90.0, as 200 and 251 show, and
// 252 and 255 give 0 for no value.
TEST(ExposureInfo, ApertureCodes)
{
    struct {
        uint8_t code;
        int32_t expected;
    } cases[] = {
        {0, Packed(10, 10)},  {24, Packed(20, 10)},  {48, Packed(40, 10)},  {36, Packed(28, 10)},
        {72, Packed(80, 10)}, {60, Packed(56, 10)},  {251, Packed(900, 10)}, {200, Packed(900, 10)},
        {252, 0},             {255, 0},
    };
    for (const auto& c : cases) {
        sExposureInfo r;
        r.format = 1;
        r.apertureCode = c.code;
        EXPECT_EQ(r.GetApertureRational(), c.expected) << int(c.code);
    }
}

// Each 12 steps halve the time: 0 is 1 s, 12 is 1/2 s, 24 is 1/4 s, with customary values such as
// 1/125 for 84. The low 14 bits are signed, so 0x3FF4 is -12 and gives 2 s. Results stop at 1/8000
// s and 32 s. The values 253 to 255 are answered apart from this scale, two of them with
// denominator 0.
TEST(ExposureInfo, ShutterValues)
{
    struct {
        uint16_t value;
        int32_t expected;
    } cases[] = {
        {0, Packed(10, 10)},      {12, Packed(5, 10)},     {36, Packed(1, 8)},     {0x3FF4, Packed(20, 10)},
        {24, Packed(1, 4)},       {84, Packed(1, 125)},    {120, Packed(1, 1000)}, {168, Packed(1, 8000)},
        {200, Packed(1, 8000)},   {0x3F40, Packed(320, 10)}, {0x3000, Packed(320, 10)},
        {253, Packed(1, 0)},      {254, Packed(3, 0)},     {255, 0},
        // Only the low 14 bits count.
        {0xC000 | 12, Packed(5, 10)},
    };
    for (const auto& c : cases) {
        sExposureInfo r;
        r.format = 1;
        r.shutterValue = c.value;
        int32_t got = r.GetShutterRational();
        EXPECT_EQ(got, c.expected) << std::hex << c.value << " gives " << std::dec << (got >> 16) << "/" << (got & 0xFFFF);
    }
}

// An imprint with the given mode byte, program byte, extra values and compensation.
std::vector<uint8_t> Imprint(uint8_t mode, uint8_t program, int8_t e0, int8_t e1, int8_t e2, int16_t compensation)
{
    // The bytes not set below hold 100 plus their index, so a test can tell from a copied byte
    // which position it came from.
    std::vector<uint8_t> imprint(kCameraImprintSize);
    for (size_t i = 0; i < imprint.size(); ++i)
        imprint[i] = uint8_t(100 + i);
    imprint[1] = mode;
    imprint[9] = program;
    imprint[12] = uint8_t(e0);
    imprint[13] = uint8_t(e1);
    imprint[14] = uint8_t(e2);
    // The imprint keeps the compensation low byte first, unlike the big-endian stored block: -6
    // becomes 0xFA at 15 and 0xFF at 16.
    imprint[15] = uint8_t(compensation);
    imprint[16] = uint8_t(uint16_t(compensation) >> 8);
    return imprint;
}

// The same accessors are asked of an imprint (kind 2), a record (kind 1) and three sources that
// give nothing: no kind, a kind without data, and an unknown kind with a valid pointer.
TEST(CaptureExposureInfo, AccessorsOverImprintAndRecord)
{
    struct sExpect {
        bool available;
        int32_t codeA, codeB, program, metering;
        bool meteringAvailable, flagC, flagD;
        bool compensationAvailable;
        float compensation;
        bool extra0, extra1;
        float extra0Value;
    };
    // The mode byte gives code A 1 and code B 3. Extra values and compensation are in twelfths, so
    // 24 reads as 2.0 and -6 as -0.5, while 127 marks an extra value that is absent.
    std::vector<uint8_t> imprint = Imprint(0b01'11'0000, 0b0'1'100'110, 24, 127, 0, -6);
    sExposureInfo record = Format1();
    // Both sources now carry program code 4 and metering code 6. The program comes out as 9 from
    // either, but the metering is 254 from the imprint and the unchanged 6 from the record.
    record.programByte = 0b0'0'100'110;  // program 4, metering 6
    struct {
        const char* name;
        int32_t kind;
        const void* data;
        sExpect e;
    } cases[] = {
        {"imprint", 2, imprint.data(), {true, 1, 3, 9, 254, true, false, true, true, -0.5f, true, false, 2.0f}},
        {"record", 1, &record, {true, 2, 1, 9, 6, true, false, false, true, -0.5f, true, false, -1.0f}},
        {"none", 0, nullptr, {false, 0, 0, 0, 0, false, false, false, false, 0, false, false, 0}},
        {"record missing", 1, nullptr, {false, 0, 0, 0, 0, false, false, false, false, 0, false, false, 0}},
        {"other kind", 5, imprint.data(), {false, 0, 0, 0, 0, false, false, false, false, 0, false, false, 0}},
    };
    for (const auto& c : cases) {
        CCaptureExposureInfo info;
        info.SetExposureInfo(c.kind, c.data);
        int32_t a = -1, b = -1, program = -1, metering = -1;
        bool flagC = false, flagD = false;
        float compensation = 99, extra = 99;
        EXPECT_EQ(info.GetExposureCodeA(a), c.e.available) << c.name;
        EXPECT_EQ(info.GetExposureCodeB(b), c.e.available) << c.name;
        EXPECT_EQ(info.GetExposureProgram(program), c.e.available) << c.name;
        EXPECT_EQ(info.GetMeteringMode(metering), c.e.meteringAvailable) << c.name;
        EXPECT_EQ(info.GetExposureFlagC(flagC), c.e.available) << c.name;
        EXPECT_EQ(info.GetExposureFlagD(flagD), c.e.available) << c.name;
        EXPECT_EQ(info.GetExposureCompensation(compensation), c.e.compensationAvailable) << c.name;
        EXPECT_EQ(info.GetExposureExtraValue(0, extra), c.e.extra0) << c.name;
        float unused = 0;
        EXPECT_EQ(info.GetExposureExtraValue(1, unused), c.e.extra1) << c.name;
        EXPECT_FALSE(info.GetExposureExtraValue(3, unused)) << c.name;
        // Without a source just the return values are checked; what the output arguments then hold
        // is left open.
        if (!c.e.available)
            continue;
        EXPECT_EQ(a, c.e.codeA) << c.name;
        EXPECT_EQ(b, c.e.codeB) << c.name;
        EXPECT_EQ(program, c.e.program) << c.name;
        EXPECT_EQ(metering, c.e.metering) << c.name;
        EXPECT_EQ(flagC, c.e.flagC) << c.name;
        EXPECT_EQ(flagD, c.e.flagD) << c.name;
        EXPECT_FLOAT_EQ(compensation, c.e.compensation) << c.name;
        EXPECT_FLOAT_EQ(extra, c.e.extra0Value) << c.name;
    }
}

TEST(CaptureExposureInfo, ProgramsCompensationAndInlineRecord)
{
    // Expected program for each three-bit code, by index: code 0 gives 1, code 3 gives 2, and
    // codes 5 to 7 give 0.
    const int32_t exif[8] = {1, 3, 4, 2, 9, 0, 0, 0};
    for (uint8_t code = 0; code < 8; ++code) {
        // The program code sits in bits 3 to 5 of the program byte, with the metering code below
        // it and the two flags above.
        std::vector<uint8_t> imprint = Imprint(0, uint8_t(code << 3), 0, 0, 0, 0);
        CCaptureExposureInfo info;
        info.SetExposureInfo(2, imprint.data());
        int32_t program = -1;
        ASSERT_TRUE(info.GetExposureProgram(program));
        EXPECT_EQ(program, exif[code]) << int(code);
    }

    // Without a compensation the imprint still gives its metering code, but says so.
    std::vector<uint8_t> imprint = Imprint(0, 0b00000011, 0, 0, 0, kNoExposureCompensation);
    CCaptureExposureInfo info;
    info.SetExposureInfo(2, imprint.data());
    int32_t metering = -1;
    float ev = 7;
    EXPECT_FALSE(info.GetMeteringMode(metering));
    EXPECT_EQ(metering, 3);
    // Unlike the metering accessor, this one leaves its argument untouched when it fails, so the 7
    // survives.
    EXPECT_FALSE(info.GetExposureCompensation(ev));
    EXPECT_EQ(ev, 7);

    uint8_t record[kInlineExposureRecordSize];
    ASSERT_TRUE(info.GetInlineExposureInfo(record));
    // The record is imprint bytes 1 to 16 followed by bytes 18 to 33, 32 bytes in all.
    std::vector<uint8_t> expected(imprint.begin() + 1, imprint.begin() + 17);
    expected.insert(expected.end(), imprint.begin() + 18, imprint.begin() + 34);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), expected) << "byte 17 is left out";

    // A copy holds its own record; the record form has no inline exposure record.
    sExposureInfo decoded = Format1();
    CCaptureExposureInfo withRecord;
    withRecord.SetExposureInfo(1, &decoded);
    CCaptureExposureInfo copy = withRecord;
    // The source moves on to an imprint after the copy was made, so a record shared between the
    // two objects would be seen to change or vanish in the copy.
    withRecord.SetExposureInfo(2, imprint.data());
    ASSERT_NE(copy.GetRecord(), nullptr);
    EXPECT_EQ(copy.GetKind(), 1);
    EXPECT_EQ(copy.GetRecord()->apertureCode, decoded.apertureCode);
    EXPECT_FALSE(copy.GetInlineExposureInfo(record));
}

}  // namespace

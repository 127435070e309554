/*
 * Reads calibration block headers from memory and checks the two steps that make them usable.
 * SetHeaderFromStream copies the fields from their stored offsets, checks tag and version and
 * settles the long header flag. ApplyCalibrationBlockRules then needs the size of the data to
 * limit the length, drop offsets past it and clear what a version does not carry. Section sizes
 * are derived from the offsets that remain, so they are asked for after the rules.
 */
#include "processing/rawcorrection/QFCalibrationHeader.h"

#include "core/foundation/StreamDirectMemory.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using lgtest::CalibrationBlockBuilder;

// The position is reported whether or not the header was accepted, because callers also check how
// far a refused one moved the stream.
bool ReadHeader(std::vector<uint8_t>& bytes, sQFCalibrationHeader& header, uint64_t* position = nullptr)
{
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    const bool ok = SetHeaderFromStream(header, stream);
    if (position != nullptr)
        *position = stream.GetPosition();
    return ok;
}

// A header packed by Python's struct module with a distinct value in every named field, so
// that a field read from the wrong offset shows.
const char* kPackScript = R"PY(
import struct, sys
b = bytearray(428 + 64)
b[0:4] = b'GAIN'
def u16(o, v): struct.pack_into('<H', b, o, v)
def s16(o, v): struct.pack_into('<h', b, o, v)
def u32(o, v): struct.pack_into('<I', b, o, v)
u32(4, 480); u32(12, 0x12345678); u32(24, 428); u32(28, 1)
u16(32, 30); u16(34, 2011); b[36] = 9; b[37] = 17; b[41] = 14
u16(44, 6000); u16(46, 4000); u16(48, 11); u16(50, 12); u16(54, 4012); u16(56, 20)
u16(58, 31); u16(60, 32); s16(66, -3); u16(80, 12); u16(82, 4096); u16(84, 4097); u16(86, 4098)
u32(88, 430); u32(92, 432); u32(96, 434); u32(100, 436); u32(104, 438); u32(108, 440); u32(112, 442)
u32(136, 444); u32(140, 7); u32(144, 446); b[148:160] = b'\xee' * 12
u16(160, 2); u16(162, 30000); u16(164, 77); s16(166, -100); s16(168, -101); s16(170, 102); s16(172, -103)
u16(186, 0x10); u16(188, 17000); u32(192, 448)
s16(200, -1); s16(202, 2); s16(204, -3); s16(206, 4); u16(254, 1999); u16(260, 260)
u32(384, 0xAABBCCDD); u32(412, 0x01020304); u32(424, 0x0A0B0C0D)
sys.stdout.buffer.write(bytes(b))
)PY";

TEST(QFCalibrationHeader, ReadsEveryFieldAtItsStoredOffset)
{
    lgtest::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string script = folder / "pack.py", block = folder / "block.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << kPackScript;
    ASSERT_EQ(std::system(("python3 " + script + " > " + block).c_str()), 0);
    std::ifstream in(block, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header's 428 bytes plus 64 more that the section offsets can point into.
    ASSERT_EQ(bytes.size(), 492u);

    sQFCalibrationHeader h;
    // A filler that is not zero tells a field that was read from one that was skipped: the
    // reserved bytes are 0xEE in the block and must still be 0x5A afterwards.
    std::memset(&h, 0x5A, sizeof(h));
    uint64_t position = 0;
    ASSERT_TRUE(ReadHeader(bytes, h, &position));
    // The stream stops after the fixed header, not at the stored length of 480.
    EXPECT_EQ(position, 428u);
    EXPECT_EQ(h.fLength, 480u);
    EXPECT_EQ(h.fSerialNumber, 0x12345678u);
    EXPECT_EQ(h.fDataOffset, 428u);
    EXPECT_EQ(h.fCoding, 1u);
    EXPECT_EQ(h.fVersion, 30);
    EXPECT_EQ(h.fYear, 2011);
    EXPECT_EQ(h.fMonth, 9);
    EXPECT_EQ(h.fDay, 17);
    EXPECT_EQ(h.fPrecisionShift, 14);
    EXPECT_EQ(h.fRawWidth, 6000);
    EXPECT_EQ(h.fRawHeight, 4000);
    EXPECT_EQ(h.fReadoutLeft, 11);
    EXPECT_EQ(h.fReadoutTop, 12);
    EXPECT_EQ(h.fReadoutBottom, 4012);
    EXPECT_EQ(h.fDarkLineCount, 20);
    EXPECT_EQ(h.fImageLeft, 31);
    EXPECT_EQ(h.fImageTop, 32);
    EXPECT_EQ(h.fSensorType, -3);
    EXPECT_EQ(h.fGainShift, 12);
    EXPECT_EQ(h.fChannelGains[0], 4096);
    EXPECT_EQ(h.fChannelGains[2], 4098);
    EXPECT_EQ(h.fDarkLinesOffset, 430u);
    EXPECT_EQ(h.fPixelArrayOffset, 432u);
    EXPECT_EQ(h.fDiffusionTableOffset, 434u);
    EXPECT_EQ(h.fBlemishOffset, 436u);
    EXPECT_EQ(h.fColumnOffsetsOffset, 438u);
    EXPECT_EQ(h.fBadColumnsOffset, 440u);
    EXPECT_EQ(h.fCodedBase, 442u);
    EXPECT_EQ(h.fCurveOffset, 444u);
    EXPECT_EQ(h.fCurvePointCount, 7u);
    EXPECT_EQ(h.fGainGridOffset, 446u);
    EXPECT_EQ(h.fReserved148[0], 0x5A) << "the reserved bytes are skipped, not read";
    EXPECT_EQ(h.fReadoutChannels, 2);
    EXPECT_EQ(h.fGainOffset, 30000);
    EXPECT_EQ(h.fGainScale, 77);
    EXPECT_EQ(h.fSmearStart, -100);
    EXPECT_EQ(h.fSmearStartRight, -101);
    EXPECT_EQ(h.fSmearStep, 102);
    EXPECT_EQ(h.fSmearStepRight, -103);
    EXPECT_EQ(h.fFlags, 0x10);
    EXPECT_EQ(h.fSensitivityGain, 17000);
    EXPECT_EQ(h.fSection192, 448u);
    EXPECT_EQ(h.fExcessCoefficients[0], -1);
    EXPECT_EQ(h.fExcessCoefficients[3], 4);
    EXPECT_EQ(h.fSplitRow, 1999);
    EXPECT_EQ(h.Value260(), 260);
    EXPECT_EQ(h.fSection384, 0xAABBCCDDu);
    EXPECT_EQ(h.fUnknown412[0], 0x01020304u);
    EXPECT_EQ(h.fUnknown412[3], 0x0A0B0C0Du);
}

TEST(QFCalibrationHeader, RefusesAWrongTagOrAVersionBelowSix)
{
    // The log line shows the four tag bytes in hexadecimal and the version in decimal, so 30 stays
    // 30. A byte above 0x7F is sign-extended when printed, which turns C7 into ffffffc7. The third
    // case differs from the first in the last letter alone, so the whole tag has to be compared.
    struct Case {
        const char* tag;
        uint16_t version;
        bool valid;
        const char* logged;
    } cases[] = {
        {"GAIN", 5, false, "SetHeaderFromStream() 47 41 49 4e 5"},
        {"GAIN", 6, true, nullptr},
        {"GAIX", 30, false, "SetHeaderFromStream() 47 41 49 58 30"},
        {"\xC7\x41\x49\x4e", 30, false, "SetHeaderFromStream() ffffffc7 41 49 4e 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Cleared for each case, so that a message from an earlier one cannot satisfy the check.
        gDebugManager->ClearLogLines();
        CalibrationBlockBuilder b(c.version, 8, 4);
        std::vector<uint8_t> bytes = b.Bytes();
        // The tag is overwritten after the block is built, which leaves the rest of the header
        // valid.
        std::memcpy(bytes.data(), c.tag, 4);
        sQFCalibrationHeader h{};
        uint64_t position = 0;
        EXPECT_EQ(ReadHeader(bytes, h, &position), c.valid);
        EXPECT_EQ(position, 428u) << "a failed header still advances the stream";
        EXPECT_EQ(h.fRawWidth, 8) << "a failed header still fills the record";
        if (c.logged != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.logged;
        }
    }
}

TEST(QFCalibrationHeader, LongHeaderFlagOfVersion13FollowsTheCalibrationDate)
{
    // For sensors 4 and 6 the flag counts from 8 November 2007 on; sensor 5 loses it at a later
    // date too. The year decides before the month: 1 January 2008 keeps the flag although its
    // month is the smaller one, and 31 December 2006 loses it.
    struct Case {
        int16_t sensor;
        uint16_t year;
        uint8_t month, day;
        bool keeps;
    } cases[] = {
        {6, 2007, 11, 7, false}, {6, 2007, 11, 8, true}, {4, 2007, 12, 1, true}, {6, 2008, 1, 1, true},
        {6, 2006, 12, 31, false}, {5, 2009, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sensor << " " << c.year << "-" << int(c.month) << "-" << int(c.day));
        CalibrationBlockBuilder b(13, 8, 4);
        b.Set16(66, uint16_t(c.sensor)).Set16(34, c.year).Set8(36, c.month).Set8(37, c.day);
        // 0x30 sets both flag bits examined below. The gain at 188 and the grid offset at 144 are
        // stored in each case, so a zero afterwards means that they were cleared.
        b.Set16(186, 0x30).Set16(160, 1).Set16(188, 123);
        b.AddWords(144, std::vector<uint16_t>(32, 1));  // a gain grid, past offset 144
        std::vector<uint8_t> bytes = b.Bytes();
        sQFCalibrationHeader h{};
        ASSERT_TRUE(ReadHeader(bytes, h));
        EXPECT_EQ((h.fFlags & kQFFlagLongHeader) != 0, c.keeps);
        EXPECT_EQ(h.fFlags & kQFFlagChannelGainsType9, 0x10) << "the other flags stay";
        // The flag is already settled by reading; the fields that depend on it are checked once
        // the rules have run.
        ApplyCalibrationBlockRules(h, bytes.size());
        EXPECT_EQ(h.fGainGridOffset != 0, c.keeps);
        EXPECT_EQ(h.fSensitivityGain, c.keeps ? 123 : 0);
        EXPECT_EQ(h.fCurvePointCount, 0u);
    }
}

TEST(QFCalibrationHeader, RulesClampTheLengthAndDropSectionsPastIt)
{
    CalibrationBlockBuilder b(30, 8, 4);
    b.AddWords(100, std::vector<uint16_t>(10, 0));  // blemishes at 428
    std::vector<uint8_t> bytes = b.Bytes();         // 448 bytes
    sQFCalibrationHeader h{};
    ASSERT_TRUE(ReadHeader(bytes, h));
    // The length comes down to the 448 bytes that exist, and the offsets are judged against that:
    // 448 stays but its section is empty and so not present, while 449 and 5000 become 0.
    h.fLength = 100000;  // more than the stream holds
    h.fGainGridOffset = 448;
    h.fCurveOffset = 449;
    h.fSections400[2] = 5000;
    h.fSensorType = 17;
    // With sensor type 17 the rules exchange this value for 11735.
    h.SetValue260(11976);
    ApplyCalibrationBlockRules(h, bytes.size());
    EXPECT_EQ(h.fLength, 448u);
    EXPECT_EQ(h.fGainGridOffset, 448u) << "an offset equal to the length stays";
    EXPECT_EQ(CalibrationSectionSize(h, h.fGainGridOffset), 0u);
    EXPECT_FALSE(IsCalibrationSectionPresent(h, h.fGainGridOffset));
    EXPECT_EQ(h.fCurveOffset, 0u);
    EXPECT_EQ(h.fSections400[2], 0u);
    EXPECT_EQ(h.Value260(), 11735);
    // The blemish section starts at 428 and ends at 448, the size of its ten words.
    EXPECT_EQ(CalibrationSectionSize(h, h.fBlemishOffset), 20u);
}

TEST(QFCalibrationHeader, OlderVersionsLoseTheFieldsTheyDoNotCarry)
{
    for (uint16_t version : {12, 13, 14}) {
        SCOPED_TRACE(version);
        CalibrationBlockBuilder b(version, 8, 4);
        // The words at 130 and 132 are elements 7 and 8 of the array that starts at 116. Version
        // 12 keeps the first and loses the second, so the cut lies between them.
        b.Set16(130, 9).Set16(132, 9).Set16(146, 7);  // 146: the gain grid offset's high half
        b.Set16(140, 3).Set16(160, 2);
        std::vector<uint8_t> bytes = b.Bytes();
        sQFCalibrationHeader h{};
        ASSERT_TRUE(ReadHeader(bytes, h));
        // The 7 in the high half makes a grid offset of 7 x 65536 = 458752, far beyond the real
        // block. The huge length and size keep the length rule out of play, so that the version
        // decides.
        h.fLength = 0xFFFFFFFF;
        ApplyCalibrationBlockRules(h, 0x7FFFFFFF);
        EXPECT_EQ(h.fUnknown116[7], 9) << "offset 130 is kept";
        EXPECT_EQ(h.fUnknown116[8], version <= 12 ? 0 : 9);
        EXPECT_EQ(h.fCurvePointCount, version <= 12 ? 0u : 3u);
        EXPECT_EQ(h.fReadoutChannels, version <= 13 ? 0 : 2);
    }
}

TEST(QFCalibrationHeader, SectionSizeRunsToTheNearestOffsetAbove)
{
    sQFCalibrationHeader h{};
    h.fLength = 1000;
    h.fDarkLinesOffset = 500;
    h.fPixelArrayOffset = 600;
    h.fSection192 = 550;
    // Neither this offset nor the 510 below ends the section at 500, although both are nearer than
    // 550; the size is 550 - 500 = 50.
    h.fCodedBase = 520;  // takes no part
    h.fSections228[0] = 510;
    EXPECT_EQ(CalibrationSectionSize(h, 500), 50u);
    // No offset lies above 600, so the section runs to the length: 1000 - 600 = 400.
    EXPECT_EQ(CalibrationSectionSize(h, 600), 400u);
    EXPECT_EQ(CalibrationSectionSize(h, 999), 1u);
    EXPECT_EQ(CalibrationSectionSize(h, 1000), 0u);
    // An offset past the length gives 0 and not a wrapped unsigned difference.
    EXPECT_EQ(CalibrationSectionSize(h, 2000), 0u);
}

}  // namespace

// Frames, checksum, tables and reply checks of the shutter protocol, without a line.
#include "libs/obturakit/ObturaProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace ObturaKit;

namespace {

TEST(ObturaProtocol, ChecksumsOfKnownFrames)
{
    // The checksum works out as 0xFFFF minus the byte sum. The read setup request sums to 3, which
    // gives 0xFFFC; the initial command sums to 1 + 20 + 10 = 31, which gives 0xFFE0. No bytes
    // leave the start value 0xFFFF.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t checksum;
    };
    const auto initial = MakeInitialStandardCommand();
    // The last two bytes of the built command are its checksum, so they are cut off before the sum
    // is taken again.
    const Case cases[] = {
        {"read setup request", {0, 3, 0, 0, 0}, 0xFFFC},
        {"initial standard command", std::vector<uint8_t>(initial.begin(), initial.end() - 2), 0xFFE0},
        {"empty", {}, 0xFFFF},
        // 257 x 0xFF reach exactly 0; the next byte wraps by 0xFFFF (not 0x10000).
        {"wraps by 0xFFFF", std::vector<uint8_t>(258, 0xFF), 0xFF00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputeChecksum(c.bytes), c.checksum) << c.name;
}

TEST(ObturaProtocol, RequestBytes)
{
    const auto readSetup = MakeSimpleRequest(kCommandReadSetup);
    // The checksum travels high byte first, behind a five-byte header whose second byte is the
    // command code.
    EXPECT_EQ(std::vector<uint8_t>(readSetup.begin(), readSetup.end()), (std::vector<uint8_t>{0, 3, 0, 0, 0, 0xFF, 0xFC}));

    const auto standard = MakeInitialStandardCommand();
    // 27 bytes are five of header, 20 of payload and two of checksum; byte 4 carries the payload
    // length. The bytes not set below must be zero.
    std::vector<uint8_t> expected(27, 0);
    expected[1] = 1;
    expected[4] = 20;
    expected[5] = 0x0A;
    expected[25] = 0xFF;
    expected[26] = 0xE0;
    EXPECT_EQ(std::vector<uint8_t>(standard.begin(), standard.end()), expected);
}

TEST(ObturaProtocol, TableEntries)
{
    struct Case {
        bool aperture;
        int index;
        double value;
        const char* label;
    };
    const Case cases[] = {
        {false, 0, 0.0001221, "1/8000"}, {false, 6, 0.0002441, "1/4000"}, {false, 24, 0.001953, "1/500"},
        {false, 36, 0.007812, "1/125"},  {false, 72, 0.5, "1/2"},         {false, 78, 1.0, "1s"},
        {false, 79, 1.12, "1.1s"},       {false, 114, 64.0, "64s"},       {false, 153, 5792.62, "5793s"},
        {false, 156, 8192.0, "8192s"},   {false, 157, 10000.0, "-----"},  {true, 0, 1.0, "1.0"},
        {true, 24, 4.0, "4.0"},          {true, 30, 5.6, "5.6"},          {true, 41, 10.5, "10.5"},
        {true, 89, 170.0, "170"},
    };
    for (const Case& c : cases) {
        const sTableEntry& entry = c.aperture ? kApertureList[c.index] : kExposureTimeList[c.index];
        EXPECT_DOUBLE_EQ(entry.value, c.value) << (c.aperture ? "aperture " : "exposure ") << c.index;
        EXPECT_STREQ(entry.label, c.label) << (c.aperture ? "aperture " : "exposure ") << c.index;
    }
}

TEST(ObturaProtocol, TablesRiseAndStayNearTheirRule)
{
    // Six entries make one doubling, with 1 s at index 78: index 72 gives 2^-1 = 0.5 s and index
    // 156 gives 2^13 = 8192 s. The last entry is left out because the 10000 at index 157 does not
    // lie on this curve.
    for (int i = 1; i < kExposureTimeEntries - 1; ++i) {
        EXPECT_GT(kExposureTimeList[i].value, kExposureTimeList[i - 1].value) << i;
        EXPECT_NEAR(kExposureTimeList[i].value / std::exp2((i - 78) / 6.0), 1.0, 0.003) << i;
    }
    for (int i = 1; i < kApertureEntries; ++i) {
        EXPECT_GT(kApertureList[i].value, kApertureList[i - 1].value) << i;
        // Twelve entries double the f-number, so index 30 gives 2^2.5 = 5.66 where the table holds
        // the customary 5.6. Such rounded values are why 6 % is allowed here against 0.3 % for the
        // times.
        EXPECT_NEAR(kApertureList[i].value / std::exp2(i / 12.0), 1.0, 0.06) << i;
    }
}

TEST(ObturaProtocol, ExposureIndexOfATime)
{
    struct Case {
        unsigned ms;
        int index;
    };
    // Zero maps to the shortest time. 4000000000 ms is far beyond 8192 s and ends at 156, so an
    // overlong time does not select entry 157, labelled with dashes.
    const Case cases[] = {{0, 0}, {2, 24}, {8, 36}, {500, 72}, {1000, 78}, {64000, 114}, {4000000000u, 156}};
    for (const Case& c : cases)
        EXPECT_EQ(GetExposureTime2Index(c.ms), c.index) << c.ms << " ms";
    EXPECT_EQ(ExposureIndexToMilliseconds(36), 8u);  // 7.812 ms, halves up
    EXPECT_EQ(ExposureIndexToMilliseconds(114), 64000u);
}

TEST(ObturaProtocol, PollLimit)
{
    // With the first argument true the limit is 30000 + 5 + 7000 ms; with false the two times are
    // ignored and 7000 ms remain.
    EXPECT_EQ(PollLimitMs(true, 30000, 5), 37005);
    EXPECT_EQ(PollLimitMs(false, 30000, 5), 7000);
}

TEST(ObturaProtocol, ReplyChecks)
{
    // The length has to be set before the checksum, because the checksum covers the length byte.
    // Each case below spoils a copy of this accepted frame.
    std::vector<uint8_t> good(kSimpleFrameLength, 0);
    good[1] = kCommandWriteSetup;
    SetPayloadLength(good);
    SetChecksum(good);
    ASSERT_EQ(CheckReply(good, kCommandWriteSetup, 7), eReplyCheck::kOK);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        eReplyCheck expected;
    };
    // Recomputing the checksum after a change leaves that change as the only fault; otherwise a
    // checksum error could be reported in place of the one under test. The checksum cases skip
    // this on purpose.
    auto reseal = [](std::vector<uint8_t>& f) { SetChecksum(f); };
    const Case cases[] = {
        {"short", [](auto& f) { f.pop_back(); }, eReplyCheck::kWrongLength},
        {"long", [](auto& f) { f.push_back(0); }, eReplyCheck::kWrongLength},
        {"nothing", [](auto& f) { f.clear(); }, eReplyCheck::kWrongLength},
        {"zero echo", [&](auto& f) { f[1] = 0; reseal(f); }, eReplyCheck::kWrongEcho},
        {"status", [&](auto& f) { f[2] = 1; reseal(f); }, eReplyCheck::kBadStatus},
        {"payload length", [&](auto& f) { f[4] = 9; reseal(f); }, eReplyCheck::kBadPayloadLength},
        {"checksum", [](auto& f) { f[6] ^= 1; }, eReplyCheck::kBadChecksum},
        {"body changed", [](auto& f) { f[0] = 7; }, eReplyCheck::kBadChecksum},
    };
    for (const Case& c : cases) {
        auto frame = good;
        c.spoil(frame);
        EXPECT_EQ(CheckReply(frame, kCommandWriteSetup, 7), c.expected) << c.name;
    }
    // The same status byte that gives kBadStatus above is accepted when the last argument is
    // false. The frame still needs a valid checksum.
    auto status = good;
    status[2] = 1;
    SetChecksum(status);
    EXPECT_EQ(CheckReply(status, kCommandWriteSetup, 7, false), eReplyCheck::kOK) << "status not asked for";
}

TEST(ObturaProtocol, LensDataFieldsStayInsideTheirWidth)
{
    // Filling the record with letters leaves no zero byte or blank to end a text, so the lengths
    // 40 and 10 show that decoding itself stops at the field width and terminates the string.
    std::array<uint8_t, kSetupRecordLength> record;
    record.fill('A');
    record[Setup::kMinApertureIndex] = 20;
    record[Setup::kMaxApertureIndex] = 60;
    SetInt(record, 90, Setup::kFocalLength, Setup::kFocalLength + 1);
    const sLensData lens = DecodeLensData(record);
    EXPECT_EQ(std::strlen(lens.manufacturer), 40u);
    EXPECT_EQ(std::strlen(lens.serialNumber), 10u);
    EXPECT_EQ(lens.minApertureIndex, 20u);
    EXPECT_EQ(lens.maxApertureIndex, 60u);
    EXPECT_EQ(lens.focalLength, 90u);
}

}  // namespace

// The raw buffer info: its 109-byte record and the old layout, the range checks of its
// reader, the crop borders, what it gives the raw buffer, the sensor defaults, the
// multi-shot repair, and its filling from a capture picture header and from a raw file.

#include "core/records/RawImageBufferInfo.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/records/RecordStream.h"
#include "records/RecordTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace RecordTest;

namespace {

// The bytes come in by value because Over builds its stream on memory the caller must keep: the
// copy stays alive and writable until the read returns, so a temporary can be passed straight in.
// They must start with the u32 length, and bigEndian must match the order they were built with.
bool ReadRecord(std::vector<uint8_t> bytes, CRawImageBufferInfo& info, bool bigEndian = true)
{
    auto stream = Over(bytes, bigEndian);
    return ReadBoundedWithLength(*stream, info);
}

// Works in two passes: the inner Bytes flattens the body, the outer one encodes the length in
// front of it. Both need the same byte order, since the second pass copies the finished body
// unchanged as raw bytes and swaps just the prefix.
std::vector<uint8_t> RecordBytes(const sBufferFields& f, bool bigEndian = true)
{
    return Bytes(WithLength(Bytes(BufferInfoBody(f), bigEndian)), bigEndian);
}

// Compares what the reader is expected to keep. The reserved bytes, the flags and the trailing
// floats of the fixture are not compared, so a test that depends on them has to check their effect
// itself.
void ExpectFields(const CRawImageBufferInfo& info, const sBufferFields& f)
{
    EXPECT_EQ(info.GetInfoVersion(), f.version);
    EXPECT_EQ(info.GetWidth(), f.dims[0]);
    EXPECT_EQ(info.GetHeight(), f.dims[1]);
    EXPECT_EQ(info.GetBorderLeft(), f.dims[2]);
    EXPECT_EQ(info.GetBorderRight(), f.dims[3]);
    EXPECT_EQ(info.GetBorderTop(), f.dims[4]);
    EXPECT_EQ(info.GetBorderBottom(), f.dims[5]);
    EXPECT_EQ(info.GetShotCount(), f.shots);
    EXPECT_EQ(info.GetLevelSetIndex(), f.selector);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(info.GetLevels()[i], f.levels[size_t(i)]);
    // The packed codes are stored as plain bytes, so they must come back in the same sequence
    // whichever byte order the record uses.
    EXPECT_EQ(0, std::memcmp(info.GetPackedCodes(), f.packed.data(), 8));
    EXPECT_EQ(info.GetBlackStandardDeviation(), f.deviation);
    double rgbi[3], wb[3];
    // The getters return doubles while the record stores floats. Widening a float to double is
    // exact, so comparing with equality holds here.
    info.GetRGBiGains(rgbi);
    info.GetWhiteBalanceGains(wb);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rgbi[i], double(f.rgbi[size_t(i)]));
        EXPECT_EQ(wb[i], double(f.wb[size_t(i)]));
    }
    EXPECT_EQ(info.GetAuxWord(), f.aux);
}

TEST(RawImageBufferInfo, ReadsTheRecordInBothByteOrders)
{
    sBufferFields f;
    for (bool bigEndian : {true, false}) {
        CRawImageBufferInfo info;
        ASSERT_TRUE(ReadRecord(RecordBytes(f, bigEndian), info, bigEndian));
        ExpectFields(info, f);
    }
    // The body adds up to 1 version byte, 4 for the info version, 24 for size and borders, 4 for
    // shots and selector, 12 for levels, 8 packed, 14 reserved, 2 for the deviation, 24 for gains,
    // 2 for the auxiliary word and 14 of tail: 109.
    EXPECT_EQ(Bytes(BufferInfoBody(f)).size(), CRawImageBufferInfo::kStreamedSize);
}

// Written and read back, every field up to the auxiliary word is kept; the gains come back
// at float precision.
TEST(RawImageBufferInfo, RoundTripsWithLength)
{
    sBufferFields f;
    CRawImageBufferInfo info;
    ASSERT_TRUE(ReadRecord(RecordBytes(f), info));
    // None of these values is exact in binary, so passing through a float changes them. That is
    // why the expected gains further down are the float constants 1.1f, 2.2f and 3.3f and not
    // these doubles.
    double gains[3] = {1.1, 2.2, 3.3};
    info.SetRGBiGains(gains);
    // Passing true counts the four bytes of the length prefix as well, which makes 113.
    EXPECT_EQ(info.GetStreamedSize(true), CRawImageBufferInfo::kStreamedSize + 4);
    for (bool bigEndian : {true, false}) {
        std::vector<uint8_t> bytes = Written([&](CStream& s) { info.WriteWithLength(s); }, bigEndian);
        ASSERT_EQ(bytes.size(), CRawImageBufferInfo::kStreamedSize + 4);
        // The base's reader and the bounded one agree.
        for (bool bounded : {true, false}) {
            CRawImageBufferInfo back;
            auto stream = Over(bytes, bigEndian);
            ASSERT_TRUE(bounded ? ReadBoundedWithLength(*stream, back) : back.ReadWithLength(*stream));
            // Both readers must end right behind the record, reserved tail included; otherwise
            // whatever follows it in a larger stream would be read from the wrong place.
            EXPECT_EQ(stream->GetPosition(), bytes.size());
            sBufferFields expected = f;
            expected.rgbi = {1.1f, 2.2f, 3.3f};
            ExpectFields(back, expected);
        }
    }
    // The keyed form is the base's: the version alone.
    CKeyCoderMac coder;
    info.WriteKeys(coder);
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>{"streamableVersion"});
    CRawImageBufferInfo keyed;
    keyed.ReadKeys(coder);
    // The stored version is the leading version byte, 1 in the fixture too. It is separate from
    // the info version, which is 6 by default there.
    EXPECT_EQ(keyed.GetStoredVersion(), 1);
}

// The old layout has neither the leading version byte nor the 14-byte tail, but one extra u16
// after the auxiliary word: 109 - 1 - 14 + 2 = 96 bytes. It also has no length prefix, so the
// reader itself must know where the record ends.
TEST(RawImageBufferInfo, ReadsTheOldLayout)
{
    sBufferFields f;
    f.version = 3;
    std::vector<uint8_t> bytes = Bytes(BufferInfoBody(f, true));
    ASSERT_EQ(bytes.size(), CRawImageBufferInfo::kOldLayoutSize);
    bytes.push_back(0x77);  // what follows the record
    auto stream = Over(bytes);
    CRawImageBufferInfo info;
    ASSERT_TRUE(info.ReadCompatible(stream.get(), true));
    ExpectFields(info, f);
    // The position shows that the discarded word 0xBEEF was consumed and the 0x77 behind it was
    // not.
    EXPECT_EQ(stream->GetPosition(), CRawImageBufferInfo::kOldLayoutSize);
    // A null stream counts as success, not as a failed read.
    EXPECT_TRUE(info.ReadCompatible(nullptr, true));
}

// The reader stops at the first value out of range: that one becomes 0, the rest stay
// unread, and the message names it.
TEST(RawImageBufferInfo, RangeChecksOfTheReader)
{
    struct sCase {
        const char* name;
        uint32_t version;
        int index;  // of the size or border changed, -1 for none
        int32_t value;
        bool ok;
        const char* message;
    } cases[] = {
        {"version 116", 116, -1, 0, true, nullptr},
        {"version 117", 117, -1, 0, false, "CRawImageBufferInfo::ReadCompatible() fInfoVersion=117!"},
        {"version huge", 0xFFFFFFF0u, -1, 0, false, "CRawImageBufferInfo::ReadCompatible() fInfoVersion=-16!"},
        {"width 20000", 6, 0, 20000, true, nullptr},
        {"width -20000", 6, 0, -20000, true, nullptr},
        {"width 20001", 6, 0, 20001, false, "CRawImageBufferInfo::ReadCompatible() fWidth=20001!"},
        {"height -20001", 6, 1, -20001, false, "CRawImageBufferInfo::ReadCompatible() fHeight=-20001!"},
        {"left", 6, 2, 30000, false, "CRawImageBufferInfo::ReadCompatible() fBorderLeft=30000!"},
        {"right", 6, 3, 20001, false, "CRawImageBufferInfo::ReadCompatible() fBorderRight=20001!"},
        {"top", 6, 4, INT32_MIN, false, "CRawImageBufferInfo::ReadCompatible() fBorderTop=-2147483648!"},
        {"bottom", 6, 5, 20001, false, "CRawImageBufferInfo::ReadCompatible() fBorderBottom=20001!"},
    };
    // The limits are inclusive: version 116 and sizes of 20000 or -20000 pass, one step further
    // fails. The version is compared unsigned but logged signed, so 0xFFFFFFF0 shows as -16.
    // INT32_MIN is there because its negation does not fit an int32_t, so a check built on the
    // absolute value could let it through.
    for (const sCase& c : cases) {
        sBufferFields f;
        f.version = c.version;
        if (c.index >= 0)
            f.dims[size_t(c.index)] = c.value;
        // A fresh object for each case, so a field the reader never reached still shows its
        // initial 0 and not a value from the case before.
        CRawImageBufferInfo info;
        EXPECT_EQ(ReadRecord(RecordBytes(f), info), c.ok) << c.name;
        if (c.ok) {
            ExpectFields(info, f);
            continue;
        }
        EXPECT_TRUE(lgtest::LogContains(c.message)) << c.name;
        if (c.index < 0) {
            EXPECT_EQ(info.GetInfoVersion(), 0u) << c.name;
            EXPECT_EQ(info.GetWidth(), 0) << c.name;
        } else {
            const int32_t got[6] = {info.GetWidth(),       info.GetHeight(),    info.GetBorderLeft(),
                                    info.GetBorderRight(), info.GetBorderTop(), info.GetBorderBottom()};
            // Fields before the bad one keep what was read. For "left", index 2, width 4096 and
            // height 5456 stay, while the left border and the three after it are 0. The order of
            // got has to follow that of dims.
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(got[i], i < c.index ? f.dims[size_t(i)] : 0) << c.name << " field " << i;
        }
        EXPECT_EQ(info.GetShotCount(), 0) << c.name;
        EXPECT_EQ(info.GetAuxWord(), 0) << c.name;
    }
    // In the old layout a damaged record is skipped whole, so what follows stays in place.
    sBufferFields f;
    f.dims[1] = 25000;
    std::vector<uint8_t> bytes = Bytes(BufferInfoBody(f, true));
    bytes.push_back(0x77);
    auto stream = Over(bytes);
    CRawImageBufferInfo info;
    EXPECT_FALSE(info.ReadCompatible(stream.get(), true));
    // The height is rejected after 12 bytes, yet the stream stands at 96. With no length prefix to
    // skip by, the reader has to pass over the rest of the record on its own.
    EXPECT_EQ(stream->GetPosition(), CRawImageBufferInfo::kOldLayoutSize);
}

TEST(RawImageBufferInfo, CropBorders)
{
    struct sCase {
        const char* name;
        std::array<int32_t, 6> dims;
        int16_t shots;
        int32_t components;
        std::array<int32_t, 4> edges;  // top, left, bottom, right
    } cases[] = {
        {"single shot", {4096, 5456, 8, 14, 10, 12}, 1, 1, {10, 8, 5444, 4082}},
        {"six shots, four components doubles", {3000, 2000, 8, 8, 8, 8}, 6, 4, {8, 8, 3992, 5992}},
        {"four shots, four components", {3000, 2000, 8, 8, 8, 8}, 4, 4, {8, 8, 1992, 2992}},
        {"six shots, three components", {3000, 2000, 8, 8, 8, 8}, 6, 3, {8, 8, 1992, 2992}},
        {"negative border", {3000, 2000, -20000, 8, 8, 8}, 1, 1, {8, -20000, 1992, 2992}},
    };
    // The edges are positions in the image, not border widths: for the single shot, bottom is 5456
    // - 12 = 5444 and right is 4096 - 14 = 4082. Six shots with four components double the size
    // first, not the borders: 2 * 3000 - 8 = 5992 and 2 * 2000 - 8 = 3992. Four shots, or three
    // components, leave the size as it is.
    for (const sCase& c : cases) {
        sBufferFields f;
        f.dims = c.dims;
        f.shots = c.shots;
        CRawImageBufferInfo info;
        ASSERT_TRUE(ReadRecord(RecordBytes(f), info)) << c.name;
        // The component count is not part of the stored record, so it has to be set after reading.
        info.SetComponentCount(c.components);
        std::array<int32_t, 4> edges{};
        info.GetCropBorders(edges[0], edges[1], edges[2], edges[3]);
        EXPECT_EQ(edges, c.edges) << c.name;
    }
    // A border beyond the range (only a record set in memory can hold one) gives four zeros.
    CRawImageBufferInfo info;
    info.SetGeometry(3000, 2000, 8, 20001, 8, 8);
    // Starting from ones proves that the zeros are written by the call and are not left over.
    std::array<int32_t, 4> edges{1, 1, 1, 1};
    info.GetCropBorders(edges[0], edges[1], edges[2], edges[3]);
    EXPECT_EQ(edges, (std::array<int32_t, 4>{0, 0, 0, 0}));
}

// Untrusted records give the raw buffer no black statistics, but their whole geometry and
// gains.
TEST(RawImageBufferInfo, CopyToRawBuffer)
{
    struct sCase {
        const char* name;
        uint32_t version;
        int reservedByte, flagByte, floatIndex;
        bool trusted;
    } cases[] = {
        {"version 6", 6, -1, -1, -1, true},
        {"version 5", 5, -1, -1, -1, true},
        {"version 4", 4, -1, -1, -1, false},
        {"reserved byte", 6, 13, -1, -1, false},
        {"first reserved byte", 5, 0, -1, -1, false},
        // The reserved flags and floats are never read, so stored ones do not count.
        {"reserved flag in the stream", 6, -1, 1, -1, true},
        {"reserved float in the stream", 6, -1, -1, 2, true},
    };
    // The black statistics are passed on from info version 5 upwards, and just when the reserved
    // bytes are zero. One non-zero reserved byte is enough to drop them, even in version 6.
    for (const sCase& c : cases) {
        sBufferFields f;
        f.version = c.version;
        if (c.reservedByte >= 0)
            f.reserved[size_t(c.reservedByte)] = 1;
        if (c.flagByte >= 0)
            f.flags[size_t(c.flagByte)] = 1;
        if (c.floatIndex >= 0)
            f.floats[size_t(c.floatIndex)] = 0.5f;
        std::vector<uint8_t> bytes = RecordBytes(f);
        CRawImageBufferInfo info;
        auto stream = Over(bytes);
        ASSERT_TRUE(ReadBoundedWithLength(*stream, info)) << c.name;
        // The black level is not in the record either; it is set by hand so that its transfer can
        // be seen.
        info.SetBlackLevel(512);
        CRawImageBuffer raw(1, 1, nullptr);
        ASSERT_TRUE(info.CopyToRawBuffer(raw));
        const sBufferFieldsCopied buffer(raw);
        EXPECT_EQ(buffer.width, 4096) << c.name;
        EXPECT_EQ(buffer.height, 5456) << c.name;
        // The helper turns the right edge of the active area back into a border: 4096 - 4082 = 14.
        EXPECT_EQ(buffer.right, 14) << c.name;
        EXPECT_EQ(buffer.shots, 4) << c.name;
        EXPECT_EQ(buffer.selector, 1) << c.name;
        // The helper reads the levels at the reference shot, which is the selector, so this also
        // shows that they were stored for shot 1.
        EXPECT_EQ(buffer.levels[2], 30) << c.name;
        EXPECT_TRUE(buffer.rgbiSet) << c.name;
        EXPECT_EQ(buffer.rgbi[2], 2.5) << c.name;
        // The channel gains of the raw buffer come from the white balance gains, here the first
        // one, 2.125.
        EXPECT_EQ(buffer.channels[0], 2.125) << c.name;
        EXPECT_EQ(buffer.aux, c.trusted ? 20 : 0) << c.name;
        EXPECT_EQ(buffer.deviation, c.trusted ? 17 : 0) << c.name;
        EXPECT_EQ(buffer.blackLevel, c.trusted ? 512 : 0) << c.name;
    }
}

TEST(RawImageBufferInfo, SensorDefaults)
{
    struct sCase {
        int32_t ccd, back;
        bool known;
        int32_t width, height, right;
    } cases[] = {
        {9, 0, true, 7262, 5456, 8}, {8, 0, true, 6542, 4916, 8}, {6, 11, true, 4090, 5456, 14},
        {6, 12, true, 4096, 5456, 8}, {7, 0, false, 100, 50, 8},
    };
    // For type 6 the back decides as well: back 11 gives width 4090 and right border 14, back 12
    // gives 4096 and 8. An unknown type such as 7 returns false and keeps the 100 by 50 size, but
    // the version and the borders are still overwritten.
    for (const sCase& c : cases) {
        CRawImageBufferInfo info;
        info.SetGeometry(100, 50, 1, 1, 1, 1);
        EXPECT_EQ(info.SetSensorDefaults(c.ccd, c.back), c.known) << c.ccd;
        EXPECT_EQ(info.GetInfoVersion(), 6u);
        EXPECT_EQ(info.GetWidth(), c.width) << c.ccd;
        EXPECT_EQ(info.GetHeight(), c.height) << c.ccd;
        EXPECT_EQ(info.GetBorderRight(), c.right) << c.ccd;
        EXPECT_EQ(info.GetBorderLeft(), 8);
        if (c.known) {
            EXPECT_EQ(info.GetShotCount(), 1);
            EXPECT_EQ(info.GetAuxWord(), 20);
            double gains[3];
            info.GetWhiteBalanceGains(gains);
            EXPECT_EQ(gains[1], 1.0);
        }
    }
}

TEST(RawImageBufferInfo, FixMultiDimBug)
{
    struct sCase {
        const char* name;
        uint32_t version;
        int32_t width, height, orientation, ccd, components;
        bool changed;
    } cases[] = {
        {"type 9 stored across", 5, 7262, 5456, 90, 9, 4, false},
        {"type 9 stored upright", 5, 5456, 7262, 90, 9, 4, true},
        {"type 11 at 270", 5, 5000, 6000, 270, 11, 6, true},
        {"other type always", 5, 7000, 5000, 270, 12, 16, true},
        {"at 180", 5, 5456, 7262, 180, 9, 4, false},
        {"version 6", 6, 5456, 7262, 90, 9, 4, false},
        {"three components", 5, 5456, 7262, 90, 9, 3, false},
        {"record's own components", 5, 5456, 7262, 90, 9, 0, true},
    };
    // The repair needs a quarter turn (90 or 270), at least four components and, without the debug
    // key, an old info version. Types 9 and 11 are swapped when stored upright, so 7262 by 5456
    // stays while 5456 by 7262 is turned; type 12 is swapped even when wider than high.
    for (const sCase& c : cases) {
        sBufferFields f;
        f.version = c.version;
        // Four different borders make each one traceable: left and right (1, 2) trade places with
        // top and bottom (3, 4).
        f.dims = {c.width, c.height, 1, 2, 3, 4};
        CRawImageBufferInfo info;
        ASSERT_TRUE(ReadRecord(RecordBytes(f), info));
        // This count serves when the argument is 0, as in the last case. A non-zero argument wins
        // over it: with 3 passed, nothing is changed although the record says 4.
        info.SetComponentCount(4);
        EXPECT_EQ(info.FixMultiDimBug(c.orientation, c.ccd, c.components), c.changed) << c.name;
        if (c.changed) {
            EXPECT_EQ(info.GetWidth(), c.height) << c.name;
            EXPECT_EQ(info.GetHeight(), c.width) << c.name;
            EXPECT_EQ(info.GetBorderLeft(), 3) << c.name;
            EXPECT_EQ(info.GetBorderTop(), 1) << c.name;
            EXPECT_EQ(info.GetBorderRight(), 4) << c.name;
            EXPECT_EQ(info.GetBorderBottom(), 2) << c.name;
        } else {
            EXPECT_EQ(info.GetWidth(), c.width) << c.name;
        }
    }
    // The debug key opens the repair to every version.
    sBufferFields f;
    f.dims = {5456, 7262, 1, 2, 3, 4};
    CRawImageBufferInfo info;
    ASSERT_TRUE(ReadRecord(RecordBytes(f), info));
    gDebugManager->SetValue("IgnCRawImageBufferInfoVer", false, 1);
    EXPECT_TRUE(info.FixMultiDimBug(90, 9, 4));
    // The debug manager is global, so a key left behind would change the outcome of later tests.
    gDebugManager->RemoveKey("IgnCRawImageBufferInfoVer", false);
}

TEST(RawImageBufferInfo, BlackStandardDeviationKey)
{
    CRawImageBufferInfo info;
    info.SetBlackStandardDeviation(33);
    EXPECT_EQ(info.GetBlackStandardDeviation(), 33);
    gDebugManager->SetValue("BlackStandardDeviation", false, 70000.4);
    // The key overrides the value set before, and it is cut to 16 bits without a range check:
    // 70000 - 65536 = 4464.
    EXPECT_EQ(info.GetBlackStandardDeviation(), uint16_t(70000));
    gDebugManager->RemoveKey("BlackStandardDeviation", false);
    info.SetBlackLevel(100);
    EXPECT_EQ(info.GetBlackLevel(), 100);
}

TEST(RawImageBufferInfo, FromCaptureHeader)
{
    struct sCase {
        uint16_t shots;
        int16_t expected;
    } shotCases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 4}, {5, 4}, {6, 6}, {7, 6}, {8, 1}, {16, 16}, {17, 1}};
    // Counts between the supported ones fall to the next lower multi-shot count, 5 to 4 and 7 to
    // 6. Outside those, 0, 3, 8 and 17 become a single shot.
    for (const sCase& c : shotCases) {
        sPictureHeader h;
        h.shotCount = c.shots;
        CRawImageBufferInfo info;
        info.SetFromCaptureHeader(h);
        EXPECT_EQ(info.GetShotCount(), c.expected) << c.shots;
    }
    sPictureHeader h;
    h.width = 7212;
    h.height = 5412;
    h.cropLeft = 10;
    h.cropTop = 20;
    h.cropRight = 7200;
    h.cropBottom = 5412;  // not below the height: no bottom border
    h.blackLevel = 256;
    h.whiteScale = 4.0;
    h.whiteBalanceGains[0] = 2.0;
    h.whiteBalanceGains[1] = 1.0;
    h.whiteBalanceGains[2] = 1.5;
    h.sensorType = 9;
    CRawImageBufferInfo info;
    info.SetFromCaptureHeader(h);
    EXPECT_EQ(info.GetInfoVersion(), 6u);
    EXPECT_EQ(info.GetWidth(), 7212);
    EXPECT_EQ(info.GetBorderLeft(), 10);
    // The header holds crop edges, the info holds borders: 7212 - 7200 = 12.
    EXPECT_EQ(info.GetBorderRight(), 12);
    EXPECT_EQ(info.GetBorderTop(), 20);
    EXPECT_EQ(info.GetBorderBottom(), 0);
    EXPECT_EQ(info.GetComponentCount(), 1);
    EXPECT_EQ(info.GetBlackLevel(), 256);
    double rgbi[3], wb[3];
    info.GetRGBiGains(rgbi);
    info.GetWhiteBalanceGains(wb);
    // The RGBi gain comes from the white scale of the header, the white balance from its own three
    // gains.
    EXPECT_EQ(rgbi[2], 4.0);
    EXPECT_EQ(wb[2], 1.5);
    // Sensor types 4 and 6 carry fixed borders.
    for (uint64_t correction : {uint64_t(0), uint64_t(5)}) {
        // The header keeps its crop edges from above, yet none of them shows up in the borders.
        // The raw correction picks the set: 0 gives the wide borders, the non-zero 5 gives 8 on
        // each side.
        h.sensorType = 6;
        h.rawCorrection = correction;
        info.SetFromCaptureHeader(h);
        EXPECT_EQ(info.GetBorderLeft(), correction == 0 ? 44 : 8);
        EXPECT_EQ(info.GetBorderRight(), correction == 0 ? 68 : 8);
        EXPECT_EQ(info.GetBorderTop(), correction == 0 ? 30 : 8);
        EXPECT_EQ(info.GetBorderBottom(), correction == 0 ? 50 : 8);
    }
}

TEST(RawImageBufferInfo, FromRawFile)
{
    struct sCase {
        const char* name;
        int32_t shots, components, orientation;
        CXPoint size;
        CXRect crop;
        std::array<int32_t, 6> dims;  // width, height, left, right, top, bottom
    } cases[] = {
        {"single shot", 1, 1, 90, {6000, 4000}, {8, 10, 5990, 3980}, {6000, 4000, 8, 10, 10, 20}},
        {"four shots turned", 4, 3, 90, {4000, 6000}, {10, 8, 3980, 5990}, {6000, 4000, 8, 10, 10, 20}},
        {"sixteen shots halved", 16, 3, 0, {12000, 8000}, {16, 20, 11981, 7960}, {6000, 4000, 8, 9, 10, 20}},
        {"six shots, six components", 6, 6, 0, {3000, 2000}, {8, 8, 5990, 3990}, {3000, 2000, 8, 10, 8, 10}},
    };
    // With four shots at 90 degrees, size and borders are turned: the top border 8 becomes the
    // left one, and the right one, 4000 - 3980 = 20, the bottom. Sixteen shots are halved with
    // integer division: 12000 - 11981 = 19 gives 9. With six shots and six components the crop
    // lies in doubled coordinates, so right is 2 * 3000 - 5990 = 10 while the size stays 3000 by
    // 2000.
    for (const sCase& c : cases) {
        sFakeRawFile file;
        file.shots = c.shots;
        file.components = c.components;
        file.orientation = c.orientation;
        file.rawSize = c.size;
        file.crop = c.crop;
        CRawImageBufferInfo info;
        info.SetFromRawFile(file);
        const std::array<int32_t, 6> got = {info.GetWidth(),       info.GetHeight(),    info.GetBorderLeft(),
                                            info.GetBorderRight(), info.GetBorderTop(), info.GetBorderBottom()};
        EXPECT_EQ(got, c.dims) << c.name;
        EXPECT_EQ(info.GetComponentCount(), c.components) << c.name;
        EXPECT_EQ(info.GetShotCount(), c.shots) << c.name;
        EXPECT_EQ(info.GetBlackLevel(), 256) << c.name;
        // The stored deviation 12.75 is truncated, not rounded.
        EXPECT_EQ(info.GetBlackStandardDeviation(), 12) << c.name;
        double rgbi[3], wb[3];
        info.GetRGBiGains(rgbi);
        info.GetWhiteBalanceGains(wb);
        // All RGBi gains of a raw file stem from its ISO gain, 2.0 in the fake file.
        EXPECT_EQ(rgbi[1], 2.0) << c.name;
        EXPECT_EQ(wb[2], 2.25) << c.name;
    }
    // Without stored deviations the file computes one; out of range gives 0.
    sFakeRawFile file;
    file.storedDeviations.clear();
    CRawImageBufferInfo info;
    info.SetFromRawFile(file);
    EXPECT_EQ(info.GetBlackStandardDeviation(), 30);
    // 70000 does not fit 16 bits. Here it is dropped to 0, unlike the debug key, whose value
    // wraps.
    file.deviation = 70000;
    info.SetFromRawFile(file);
    EXPECT_EQ(info.GetBlackStandardDeviation(), 0);
    file.computedDeviation = false;
    // 40 would be in range, so the 0 below can come just from the file reporting that it computed
    // nothing.
    file.deviation = 40;
    info.SetFromRawFile(file);
    EXPECT_EQ(info.GetBlackStandardDeviation(), 0);
}

}  // namespace

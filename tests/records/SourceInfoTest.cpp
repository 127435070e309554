// The source info: version 4 read and written, the older layouts 1 to 3 written by hand,
// the capture info it owns (and the default one it writes for a camera raw source without
// one), copies, hostile records, and the capture holder of the camera.

#include "core/records/SourceInfo.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RecordStream.h"
#include "records/RecordTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace RecordTest;

namespace {

std::vector<uint8_t> DateRecord()
{
    return Bytes({U8(1), U16(2024), U8(5), U8(6), U8(7), U8(8), U8(9), U8(0)});
}

std::vector<uint8_t> CaptureRecord(uint8_t body)
{
    CRawCaptureInfo info;
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    bytes[5] = body;  // after the version byte and the info version
    return bytes;
}

// A source info of a version as its writer laid it out.
std::vector<uint8_t> Layout(uint8_t version, bool flag, int16_t type, bool withCapture, int16_t rating = 3)
{
    std::vector<sField> s = {U8(version), U8(flag ? 1 : 0), U16(uint16_t(type)), U16(0), F32(0.25f)};
    Append(s, WithLength(DateRecord()));
    if (withCapture)
        Append(s, WithLength(CaptureRecord(140)));
    if (version >= 2)
        Append(s, {U16(0x1234), U16(0)});
    if (version >= 3)
        Append(s, {U8(0), Text("host 7.1"), Text("second")});
    if (version >= 4)
        s.push_back(U16(uint16_t(rating)));
    return Bytes(s);
}

bool Read(std::vector<uint8_t> bytes, CSourceInfo& info)
{
    auto stream = Over(bytes);
    bool ok = info.Read(*stream);
    EXPECT_EQ(stream->GetPosition(), bytes.size());
    return ok;
}

TEST(SourceInfo, Version4RoundTrips)
{
    sSeamsInstalled seams;
    std::vector<uint8_t> stored = Layout(4, true, 1, true, -2);
    CSourceInfo info;
    ASSERT_TRUE(Read(stored, info));
    EXPECT_EQ(info.GetStoredVersion(), 4);
    EXPECT_TRUE(info.GetRatingFlag());
    EXPECT_EQ(info.GetSourceType(), 1);
    EXPECT_EQ(info.GetReservedFloat(), 0.25f);
    EXPECT_EQ(info.GetDateTime(), CDateTime(2024, 5, 6, 7, 8, 9, CDateTime::kNoGMTOffset));
    ASSERT_NE(info.GetRawCaptureInfo(), nullptr);
    EXPECT_EQ(info.GetRawCaptureInfo()->GetCameraBody(), 140);
    EXPECT_EQ(info.GetReservedWord(), 0x1234);
    EXPECT_EQ(info.GetHostRevision(), "host 7.1");
    EXPECT_EQ(info.GetSecondText(), "second");
    EXPECT_EQ(info.GetRating(), -2);
    EXPECT_EQ(Written([&](CStream& s) { info.Write(s); }), stored);
    for (bool bigEndian : {true, false}) {
        std::vector<uint8_t> framed = Written([&](CStream& s) { info.WriteWithLength(s); }, bigEndian);
        CSourceInfo back;
        auto stream = Over(framed, bigEndian);
        ASSERT_TRUE(ReadBoundedWithLength(*stream, back));
        EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), stored);
    }
    // The keyed form is the base's.
    CKeyCoderMac coder;
    info.WriteKeys(coder);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 4);
    EXPECT_EQ(coder.GetKeys().size(), 1u);
}

TEST(SourceInfo, OlderLayouts)
{
    sSeamsInstalled seams;
    struct sCase {
        uint8_t version;
        bool flag;
        int32_t rating;
        const char* host;
        uint16_t word;
    } cases[] = {
        {1, true, 0, "", 0}, {1, false, 1, "", 0}, {2, true, 0, "", 0x1234}, {3, false, 1, "host 7.1", 0x1234},
        {4, true, 3, "host 7.1", 0x1234},
    };
    for (const sCase& c : cases) {
        CSourceInfo info;
        ASSERT_TRUE(Read(Layout(c.version, c.flag, 1, true), info)) << int(c.version);
        EXPECT_EQ(info.GetRating(), c.rating) << int(c.version);
        EXPECT_EQ(info.GetHostRevision(), c.host) << int(c.version);
        EXPECT_EQ(info.GetReservedWord(), c.word) << int(c.version);
        ASSERT_NE(info.GetRawCaptureInfo(), nullptr);
        EXPECT_EQ(info.GetRawCaptureInfo()->GetCameraBody(), 140);
    }
}

// Only a camera raw source carries a capture info in the stream.
TEST(SourceInfo, OtherSourcesCarryNoCaptureInfo)
{
    sSeamsInstalled seams;
    CSourceInfo info;
    info.SetSourceType(1);
    ASSERT_NE(info.GetRawCaptureInfo(), nullptr);
    info.SetSourceType(2);
    ASSERT_NE(info.GetRawCaptureInfo(), nullptr);  // kept
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    const std::vector<uint8_t> emptyDate = Bytes({U8(1), U16(0), U8(0), U8(0), U8(0), U8(0), U8(0), U8(0)});
    std::vector<sField> expected = {U8(4), U8(0), U16(2), U16(0), F32(0)};
    Append(expected, WithLength(emptyDate));
    Append(expected, {U16(0), U16(0), U8(0), Text(""), Text(""), U16(1)});
    EXPECT_EQ(bytes, Bytes(expected));
    // Reading a source of type 2 leaves a held capture info as it is.
    CSourceInfo holder;
    holder.SetSourceType(1);
    CRawCaptureInfo* held = holder.GetRawCaptureInfo();
    ASSERT_TRUE(Read(Layout(4, false, 2, false), holder));
    EXPECT_EQ(holder.GetSourceType(), 2);
    EXPECT_EQ(holder.GetRawCaptureInfo(), held);
    EXPECT_EQ(held->GetCameraBody(), 99);
    info.SetSourceType(0);
    EXPECT_NE(info.GetRawCaptureInfo(), nullptr);
}

// A new source info is of type 1 without a capture info; it is written with a default one,
// so that the reader, which expects one, reads the fields after it where they are.
TEST(SourceInfo, CameraRawWithoutCaptureInfo)
{
    sSeamsInstalled seams;
    CSourceInfo info;
    EXPECT_EQ(info.GetSourceType(), 1);
    EXPECT_EQ(info.GetRawCaptureInfo(), nullptr);
    EXPECT_EQ(info.GetRating(), 1);
    info.SetHostRevision("rev 12");
    info.SetRating(4);
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    EXPECT_EQ(info.GetRawCaptureInfo(), nullptr);  // writing does not change the record
    CSourceInfo back;
    ASSERT_TRUE(Read(bytes, back));
    ASSERT_NE(back.GetRawCaptureInfo(), nullptr);
    EXPECT_EQ(back.GetRawCaptureInfo()->GetCameraBody(), 99);
    EXPECT_EQ(back.GetHostRevision(), "rev 12");
    EXPECT_EQ(back.GetRating(), 4);
}

TEST(SourceInfo, CopiesOwnTheirCaptureInfo)
{
    CSourceInfo info;
    info.SetSourceType(1);
    info.SetDateTime(CDateTime(2020, 1, 2, 3, 4, 5, 3600));
    info.SetSecondText("x");
    CSourceInfo copy(info);
    ASSERT_NE(copy.GetRawCaptureInfo(), nullptr);
    EXPECT_NE(copy.GetRawCaptureInfo(), info.GetRawCaptureInfo());
    EXPECT_EQ(copy.GetDateTime(), info.GetDateTime());
    EXPECT_EQ(copy.GetDateTime().GetGMTOffset(), 3600);
    EXPECT_EQ(copy.GetSecondText(), "x");
    info.SetRawCaptureInfo(nullptr);
    EXPECT_NE(copy.GetRawCaptureInfo(), nullptr);
    CSourceInfo assigned;
    assigned = copy;
    EXPECT_NE(assigned.GetRawCaptureInfo(), copy.GetRawCaptureInfo());
}

// Stored source infos are outside input: every length is bounded by the bytes there.
TEST(SourceInfo, HostileRecords)
{
    sSeamsInstalled seams;
    std::vector<uint8_t> good = Layout(4, false, 1, true);
    // A capture info whose length runs past the end of the record fails the read; a date
    // whose length does so is read as far as it goes.
    std::vector<uint8_t> bytes = good;
    size_t captureLength = 1 + 1 + 2 + 2 + 4 + 4 + DateRecord().size();
    bytes[captureLength] = 0xFF;
    CSourceInfo info;
    auto stream = Over(bytes);
    EXPECT_FALSE(info.Read(*stream));
    EXPECT_EQ(stream->GetPosition(), bytes.size());
    // Every cut of the record reads without harm.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
        CSourceInfo partial;
        auto cutStream = Over(cut);
        partial.Read(*cutStream);
    }
}

TEST(CaptureInfo, HolderOfTheCaptureInProgress)
{
    // The holder only keeps the raw file object's address and never uses it.
    alignas(16) unsigned char storage[16] = {};
    auto* file = reinterpret_cast<CRawImageFile*>(storage);
    CRawImageBuffer buffer(1, 1, nullptr);
    CCaptureInfo capture(file);
    EXPECT_EQ(capture.GetRawFile(), file);
    EXPECT_EQ(capture.GetStatus(), 1);
    EXPECT_EQ(capture.GetRawBuffer(), nullptr);
    capture.SetStatus(7);
    capture.SetRawBuffer(&buffer);
    EXPECT_EQ(capture.GetRawBuffer(), &buffer);
    capture.Reset(nullptr);
    EXPECT_EQ(capture.GetRawFile(), nullptr);
    EXPECT_EQ(capture.GetStatus(), 1);
    EXPECT_EQ(capture.GetRawBuffer(), nullptr);
}

}  // namespace

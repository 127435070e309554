/*
 * Checks how streamable records are stored, in plain, length-framed and keyed form. Two small
 * record classes stand for readers and writers of different versions. A framed read uses the
 * stored length to step over what the record did not read, so data after the record stays
 * reachable whichever version wrote it.
 */
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamDirectMemory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Written(CStreamDirectMemory& s)
{
    return Bytes(s.GetData(), s.GetData() + s.GetPosition());
}

// A record that reads fewer bytes than were framed, like an old reader meeting a newer
// record with extra trailing fields.
class CSixByteRecord : public CStreamable {
public:
    bool Read(CStream& s) override
    {
        // The base reads the version byte, which with the u32 and the final byte makes the 6
        // bytes.
        CStreamable::Read(s);
        value = s.ReadULong();
        s.ReadUChar();
        return true;
    }
    uint32_t value = 0;
};

// Version 2 of a record: version 1 had only `a`.
class CVersionedRecord : public CStreamable {
public:
    int8_t GetVersion() const override { return writeVersion; }
    void Write(CStream& s) override
    {
        CStreamable::Write(s);
        s.WriteULong(a);
        if (writeVersion >= 2)
            s.WriteULong(b);
    }
    bool Read(CStream& s) override
    {
        CStreamable::Read(s);
        a = s.ReadULong();
        // The stored version is set by the base Read, so that call must come first. A version 1
        // payload ends after `a`, and reading on would take bytes that belong to whatever follows.
        if (GetStoredVersion() >= 2)
            b = s.ReadULong();
        return true;
    }
    int8_t writeVersion = 2;
    uint32_t a = 0, b = 0;
};

TEST(Streamable, BaseStreamForms)
{
    CStreamable base;
    CStreamDirectMemory plain(nullptr, 16);
    base.Write(plain);
    EXPECT_EQ(Written(plain), Bytes({0x01}));

    CStreamDirectMemory framed(nullptr, 16);
    framed.SetSwap(true);
    base.WriteWithLength(framed);
    // The length is a 4-byte value in stream order and counts the payload only, not itself.
    EXPECT_EQ(Written(framed), Bytes({0, 0, 0, 1, 1}));
    EXPECT_EQ(base.GetStreamedSize(true), 5u);
    EXPECT_EQ(base.GetStreamedSize(false), 1u);
}

TEST(Streamable, FramedReadSkipsUnreadTail)
{
    // Length 10, of which the record reads 6; then a marker that must be read next.
    Bytes input = {0, 0, 0, 10, 3, 0, 0, 0, 42, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0x77};
    CStreamDirectMemory s(input.data(), input.size());
    s.SetSwap(true);
    CSixByteRecord record;
    EXPECT_TRUE(record.ReadWithLength(s));
    EXPECT_EQ(record.GetStoredVersion(), 3);
    EXPECT_EQ(record.value, 42u);
    // 4 bytes of length plus 10 of payload, although the record itself stopped at position 10.
    EXPECT_EQ(s.GetPosition(), 14u);
    EXPECT_EQ(s.ReadUChar(), 0x77);
}

TEST(Streamable, OlderReaderSkipsNewerFieldsAndNewerReaderReadsOlder)
{
    CVersionedRecord newer;
    newer.a = 11;
    newer.b = 22;
    CStreamDirectMemory s(nullptr, 64);
    newer.WriteWithLength(s);
    s.WriteULong(0xFEEDFACE);
    s.SetPosition(0);
    CSixByteRecord old;  // reads the version and one u32 and a byte
    // The version 2 payload is 1 + 4 + 4 = 9 bytes and this reader takes 6, so the marker is found
    // only if the other 3 are skipped.
    old.ReadWithLength(s);
    EXPECT_EQ(old.value, 11u);
    EXPECT_EQ(s.ReadULong(), 0xFEEDFACE);

    CVersionedRecord v1;
    v1.writeVersion = 1;
    v1.a = 5;
    CStreamDirectMemory t(nullptr, 64);
    v1.WriteWithLength(t);
    t.SetPosition(0);
    CVersionedRecord reader;
    reader.b = 99;
    EXPECT_TRUE(reader.ReadWithLength(t));
    EXPECT_EQ(reader.GetStoredVersion(), 1);
    EXPECT_EQ(reader.a, 5u);
    EXPECT_EQ(reader.b, 99u);  // not in version 1: left as it was
}

TEST(Streamable, FramedLengthPastEndStopsAtEnd)
{
    // The length claims 4294967280 bytes where 3 follow. The skip must end at position 7 and the
    // read must report failure.
    Bytes input = {0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3};
    CStreamDirectMemory s(input.data(), input.size());
    s.SetSwap(true);
    CStreamable record;
    EXPECT_FALSE(record.ReadWithLength(s));
    EXPECT_EQ(s.GetPosition(), input.size());
}

TEST(Streamable, KeyedForms)
{
    CKeyCoderMac coder;
    CStreamable base;
    base.WriteKeys(coder);
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>({"streamableVersion"}));
    EXPECT_EQ(coder.GetInt("streamableVersion"), 1);

    CVersionedRecord record;
    CKeyCoderMac empty;
    // Without the version key the stored version becomes 0, which differs from a written version
    // 1.
    record.ReadKeys(empty);
    EXPECT_EQ(record.GetStoredVersion(), 0);

    CStreamableWithGUID guid;
    guid.SetGUID("abc");
    CKeyCoderMac keyed;
    guid.WriteKeys(keyed);
    EXPECT_EQ(keyed.GetString("GUID"), "abc");
    CStreamableWithGUID back;
    back.ReadKeys(keyed);
    EXPECT_EQ(back.GetGUID(), "abc");
    EXPECT_EQ(back.GetStoredVersion(), 1);
    EXPECT_EQ(guid.GetStreamedSize(false), 1u);  // the GUID is not in the stream form
}

}  // namespace

/*
 * Checks the stream classes by the bytes, positions and errors they leave behind. The typed tests
 * run case tables over a direct memory stream, where the swap flag selects big-endian (true) or
 * little-endian (false) order. A memory stream given a null block owns its memory and grows, while
 * one given a caller's block stays within it. Later tests cover the counting null stream, copying
 * between streams, and the buffer, whose reads are compared with those of an unbuffered stream
 * over the same bytes.
 */
#include "core/foundation/Stream.h"
#include "core/foundation/StreamBuffer.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamNull.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Everything written into an owned direct memory stream, up to its position.
Bytes Written(CStreamDirectMemory& s)
{
    // Call this before rewinding, since the position marks the end of the data. GetSize would also
    // count the unused part of the block, 64 bytes after a 4-byte write.
    return Bytes(s.GetData(), s.GetData() + s.GetPosition());
}

struct sWriteCase {
    const char* name;
    bool swap;
    std::function<void(CStream&)> write;
    Bytes expected;
};

TEST(Stream, TypedWritesLayBytesInStreamOrder)
{
    // WriteDouble puts its two 32-bit words in the opposite order to a plain IEEE double. 1.0 is
    // 0x3FF00000 00000000: big-endian output starts with the low word, little-endian output with
    // the high word, F0 3F being its last two bytes. Both string writes add a closing 0.
    const sWriteCase cases[] = {
        {"ulong big", true, [](CStream& s) { s.WriteULong(0x01020304); }, {1, 2, 3, 4}},
        {"ulong little", false, [](CStream& s) { s.WriteULong(0x01020304); }, {4, 3, 2, 1}},
        {"ushort big", true, [](CStream& s) { s.WriteUShort(0xA1B2); }, {0xA1, 0xB2}},
        {"short little", false, [](CStream& s) { s.WriteShort(-2); }, {0xFE, 0xFF}},
        {"char low byte", true, [](CStream& s) { s.WriteChar(0x1FF); }, {0xFF}},
        {"float big", true, [](CStream& s) { s.WriteFloat(1.0f); }, {0x3F, 0x80, 0, 0}},
        {"double words big", true, [](CStream& s) { s.WriteDouble(1.0); }, {0, 0, 0, 0, 0x3F, 0xF0, 0, 0}},
        {"double words little", false, [](CStream& s) { s.WriteDouble(1.0); }, {0, 0, 0xF0, 0x3F, 0, 0, 0, 0}},
        {"cstring", true, [](CStream& s) { s.WriteCString("ab"); }, {'a', 'b', 0}},
        {"string", true, [](CStream& s) { s.WriteString("xyz"); }, {'x', 'y', 'z', 0}},
        {"ulong array big", true, [](CStream& s) { uint32_t v[] = {1, 0x0A0B0C0D}; s.WriteULongArray(v, 2); },
         {0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"short array big", true, [](CStream& s) { uint16_t v[] = {0x0102, 0x0304}; s.WriteShortArray(v, 2); },
         {1, 2, 3, 4}},
        {"short array little", false, [](CStream& s) { uint16_t v[] = {0x0102, 0x0304}; s.WriteShortArray(v, 2); },
         {2, 1, 4, 3}},
    };
    for (const auto& c : cases) {
        CStreamDirectMemory s(nullptr, 64);
        s.SetSwap(c.swap);
        c.write(s);
        EXPECT_EQ(Written(s), c.expected) << c.name;
    }
}

// Results pass through double so that one table can hold different read types. A double represents
// 32-bit integers exactly, so the comparison loses nothing.
struct sReadCase {
    const char* name;
    bool swap;
    Bytes input;
    std::function<double(CStream&)> read;
    double expected;
};

TEST(Stream, TypedReadsDecodeStreamOrder)
{
    // ReadDouble expects the plain IEEE layout and ReadDoubleSwappedWords the word order that
    // WriteDouble produces, so the same 1.0 needs different input for each. The signed cases check
    // sign extension: FF FE big-endian is -2.
    const sReadCase cases[] = {
        {"ulong big", true, {1, 2, 3, 4}, [](CStream& s) { return double(s.ReadULong()); }, double(0x01020304)},
        {"ulong little", false, {1, 2, 3, 4}, [](CStream& s) { return double(s.ReadULong()); }, double(0x04030201)},
        {"short signed", true, {0xFF, 0xFE}, [](CStream& s) { return double(s.ReadShort()); }, -2},
        {"char signed", true, {0x80}, [](CStream& s) { return double(s.ReadChar()); }, -128},
        {"bool nonzero", true, {0x02}, [](CStream& s) { return double(s.ReadBool()); }, 1},
        {"ieee double big", true, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, [](CStream& s) { return s.ReadDouble(); }, 1.0},
        {"ieee double little", false, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, [](CStream& s) { return s.ReadDouble(); }, 1.0},
        {"swapped words big", true, {0, 0, 0, 0, 0x3F, 0xF0, 0, 0},
         [](CStream& s) { return s.ReadDoubleSwappedWords(); }, 1.0},
        {"swapped words little", false, {0, 0, 0xF0, 0x3F, 0, 0, 0, 0},
         [](CStream& s) { return s.ReadDoubleSwappedWords(); }, 1.0},
        // All four bytes make the element, not just the last.
        {"ulong array all bytes", true, {0, 1, 2, 3},
         [](CStream& s) { uint32_t v = 0; s.ReadULongArray(&v, 1); return double(v); }, 66051},
        {"float big", true, {0xC0, 0, 0, 0}, [](CStream& s) { return double(s.ReadFloat()); }, -2.0},
    };
    for (const auto& c : cases) {
        Bytes input = c.input;
        CStreamDirectMemory s(input.data(), input.size());
        s.SetSwap(c.swap);
        EXPECT_EQ(c.read(s), c.expected) << c.name;
        // A read must consume exactly its own width, or the next field would be decoded from the
        // wrong place.
        EXPECT_EQ(s.GetPosition(), input.size()) << c.name;
    }
}

TEST(Stream, DoublesRoundTripInBothOrders)
{
    const double values[] = {1.0, -0.0, 3.141592653589793, 1e-300, -7.25e120};
    for (bool swap : {true, false}) {
        CStreamDirectMemory s(nullptr, 16);
        s.SetSwap(swap);
        for (double v : values)
            s.WriteDouble(v);
        s.SetPosition(0);
        // This is the counterpart of WriteDouble; ReadDouble would join the two halves the wrong
        // way round.
        for (double v : values)
            EXPECT_EQ(s.ReadDoubleSwappedWords(), v) << "swap " << swap;
    }
}

TEST(Stream, ArraysCrossChunkBoundaries)
{
    // More values than one scratch chunk holds, so the chunked paths run several rounds.
    std::vector<uint32_t> longs(12345);
    std::vector<uint16_t> shorts(23456);
    // Both multipliers are odd, so the values within each array are distinct after truncation, and
    // a lost, repeated or misplaced chunk shows up in the comparison.
    for (size_t i = 0; i < longs.size(); ++i)
        longs[i] = static_cast<uint32_t>(i * 2654435761u);
    for (size_t i = 0; i < shorts.size(); ++i)
        shorts[i] = static_cast<uint16_t>(i * 40503u);
    for (bool swap : {true, false}) {
        CStreamDirectMemory s(nullptr, 1024);
        s.SetSwap(swap);
        s.WriteULongArray(longs.data(), static_cast<uint32_t>(longs.size()));
        // The shorts start right after 12345 * 4 = 49380 bytes, so a wrong position after the
        // first array would spoil them too.
        s.WriteShortArray(shorts.data(), static_cast<uint32_t>(shorts.size()));
        s.SetPosition(0);
        std::vector<uint32_t> longsBack(longs.size());
        std::vector<uint16_t> shortsBack(shorts.size());
        s.ReadULongArray(longsBack.data(), static_cast<uint32_t>(longsBack.size()));
        s.ReadShortArray(shortsBack.data(), static_cast<uint32_t>(shortsBack.size()));
        EXPECT_EQ(longsBack, longs);
        EXPECT_EQ(shortsBack, shorts);
    }
}

TEST(Stream, StringReadsStopAtZeroAndAtLimits)
{
    Bytes input = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    CStreamDirectMemory s(input.data(), input.size());
    EXPECT_EQ(s.ReadString(), "ab");
    char buf[8];
    // The fill shows which bytes the read touches: with a limit of 2, buf[2] must still be 'X'.
    std::memset(buf, 'X', sizeof buf);
    s.ReadCString(buf, 2);  // no 0 within the limit: not terminated
    EXPECT_EQ(std::string(buf, 3), "cdX");
    // A text running into the end of the stream ends there instead of looping.
    EXPECT_EQ(s.ReadString(), "ef");
    s.ReadCString(buf, 0);
    EXPECT_EQ(s.GetPosition(), input.size());
}

TEST(StreamDirectMemory, FixedBlockThrowsOnWritePastEnd)
{
    // A block passed in by the caller cannot grow: 16 bytes fill it exactly, and the next one must
    // throw and leave the size alone.
    uint8_t block[16] = {};
    CStreamDirectMemory s(block, sizeof block);
    uint8_t data[16];
    std::memset(data, 0xAB, sizeof data);
    EXPECT_NO_THROW(s.WriteBytes(data, 16));
    EXPECT_EQ(block[15], 0xAB);
    try {
        s.WriteUChar(1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Writing past eof direct memory");
    }
    EXPECT_EQ(s.GetSize(), 16u);
}

TEST(StreamDirectMemory, OwnedBlockGrowsByWholeSteps)
{
    CStreamDirectMemory s(nullptr, 1000);
    Bytes data(2500, 7);
    s.WriteBytes(data.data(), data.size());
    // Growth goes by whole steps of the initial size: the 1000 bytes already there plus three more
    // steps. GetSize reports the block, GetPosition the bytes written.
    EXPECT_EQ(s.GetSize(), 4000u);
    EXPECT_EQ(s.GetPosition(), 2500u);

    // An initial size of 0 gives no usable step, yet the first write must still find room for its
    // 4 bytes.
    CStreamDirectMemory empty(nullptr, 0);
    empty.WriteULong(5);
    EXPECT_GE(empty.GetSize(), 4u);
    empty.SetPosition(0);
    EXPECT_EQ(empty.ReadULong(), 5u);
}

TEST(StreamDirectMemory, ReadPastEndZeroFillsAndKeepsPosition)
{
    gDebugManager->ClearLogLines();
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CStreamDirectMemory s(block, sizeof block);
    s.SetPosition(4);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    // Position 4 plus 8 bytes passes the end at 8. The read is all or nothing: even the four bytes
    // still available come out as zeros.
    s.ReadBytes(out, 8);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    EXPECT_EQ(s.GetPosition(), 4u);
    EXPECT_TRUE(lgtest::LogContains("reads beond the size of the stream. position: 4, count: 8, size: 8"));

    s.SetPosition(100);
    EXPECT_EQ(s.GetPosition(), 8u);
    EXPECT_TRUE(lgtest::LogContains("SetPosition( 100 ) is larger than the size: 8"));
    // Typed reads past the end give zeros, never stale memory.
    EXPECT_EQ(s.ReadULong(), 0u);
}

TEST(StreamNull, CountsWrittenBytes)
{
    // Position and size both add up what is written: 3 + 5 + 7 = 15, then four shorts of 2 bytes
    // make 23.
    CStreamNull s;
    uint8_t bytes[7] = {};
    s.WriteBytes(bytes, 3);
    s.WriteBytes(bytes, 5);
    s.WriteBytes(bytes, 7);
    EXPECT_EQ(s.GetPosition(), 15u);
    EXPECT_EQ(s.GetSize(), 15u);
    uint16_t shorts[4] = {};
    s.WriteShortArray(shorts, 4);
    EXPECT_EQ(s.GetSize(), 23u);
}

TEST(Stream, CopyFromCopiesWhatRemains)
{
    // A count of 0 means everything from the current position, so start 3 gives 7 of the 10 bytes.
    // A count beyond the end is cut down, 100 also giving 7.
    struct {
        uint64_t start, count, expected;
    } const cases[] = {{0, 0, 10}, {3, 0, 7}, {3, 4, 4}, {3, 100, 7}, {10, 0, 0}};
    for (const auto& c : cases) {
        Bytes input = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        CStreamDirectMemory src(input.data(), input.size());
        src.SetPosition(c.start);
        CStreamDirectMemory dst(nullptr, 4);
        dst.CopyFrom(src, c.count);
        Bytes got = Written(dst);
        EXPECT_EQ(got.size(), c.expected) << c.start << "/" << c.count;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.start + i);
    }
}

// A reading buffer must give the same bytes and positions as the stream it wraps, for any
// capacity, including reads larger than the buffer and seeks inside and outside it.
TEST(StreamBuffer, ReadsLikeTheWrappedStream)
{
    Bytes input(5000);
    // The i / 256 term keeps the pattern from repeating after 256 bytes: byte 0 is 0 but byte 256
    // is 1, so a read that lands 256 bytes off is noticed.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 7 + i / 256);
    // The steps share one buffer per capacity, so each starts with whatever the previous one left
    // in it. The order matters: read straight on, go back, jump far, then take everything at once.
    const struct {
        uint64_t seek;
        size_t count;
    } steps[] = {{0, 10}, {10, 100}, {5, 3}, {4000, 900}, {100, 2000}, {120, 1}, {4999, 1}, {0, 5000}};
    for (size_t capacity : {0, 1, 16, 1000, 8192}) {
        CStreamDirectMemory plain(input.data(), input.size());
        CStreamDirectMemory inner(input.data(), input.size());
        CStreamBuffer buffered(inner, capacity);
        for (const auto& step : steps) {
            Bytes a(step.count), b(step.count);
            plain.SetPosition(step.seek);
            buffered.SetPosition(step.seek);
            plain.ReadBytes(a.data(), a.size());
            buffered.ReadBytes(b.data(), b.size());
            EXPECT_EQ(a, b) << "capacity " << capacity << " seek " << step.seek;
            EXPECT_EQ(plain.GetPosition(), buffered.GetPosition()) << "capacity " << capacity;
        }
        EXPECT_EQ(buffered.GetSize(), input.size());
    }
}

TEST(StreamBuffer, WritesReachTheWrappedStream)
{
    // Capacity 0 must still pass data on, and 3 is smaller than one 4-byte value.
    for (size_t capacity : {0, 3, 64, 4096}) {
        CStreamDirectMemory inner(nullptr, 16);
        inner.SetSwap(true);
        {
            CStreamBuffer buffered(inner, capacity);
            EXPECT_TRUE(buffered.GetSwap());
            for (uint32_t i = 0; i < 100; ++i)
                buffered.WriteULong(i);
            Bytes big(500, 0x5A);
            buffered.WriteBytes(big.data(), big.size());
        }  // the destructor writes what is pending
        ASSERT_EQ(inner.GetPosition(), 900u) << capacity;
        // Value i lies at offset 4 * i, so lost or reordered output would put something other than
        // 57 here.
        inner.SetPosition(4 * 57);
        EXPECT_EQ(inner.ReadULong(), 57u);
        inner.SetPosition(899);
        EXPECT_EQ(inner.ReadUChar(), 0x5A);
    }
}

TEST(StreamBuffer, WriteAfterReadLandsAtTheLogicalPosition)
{
    Bytes input(100, 0);
    CStreamDirectMemory inner(input.data(), input.size());
    {
        CStreamBuffer buffered(inner, 32);
        uint8_t skip[10];
        // Filling the 32-byte buffer can leave the inner stream ahead of the 10 bytes handed out.
        // The write must land at byte 10, where the caller stands, and leave byte 32 alone.
        buffered.ReadBytes(skip, sizeof skip);
        buffered.WriteUChar(0xCC);
        buffered.Flush();
    }
    EXPECT_EQ(input[10], 0xCC);
    EXPECT_EQ(input[32], 0);
}

}  // namespace

/*
 * Checks reading and extending a container whose data is split into tracks, each a list of extents
 * named by a table and a fixed-size tail at the file's end. The fixture script writes a file from
 * a JSON description and fills its data with bytes computed from their offsets, so a wrong seek
 * shows up as a wrong byte. The tests then open a track over the shared container stream and
 * compare sizes, positions and bytes with the offsets they put into the table. They cover tails
 * rebuilt from the table, the head region of track 2, extent boundaries, replaced extensions,
 * inconsistent tables and a file shortened while open.
 */
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/StreamContainerTrack.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Rebuilding a missing tail reads the table from this fixed offset, so fixtures without a valid
// tail must place their records here.
constexpr uint64_t T = CStreamContainerTrack::kCameraTableOffset;

// The data byte at a file offset, as the fixture script writes it.
uint8_t Pattern(uint64_t o)
{
    // The first term alone repeats after 256 bytes; the second shifts each 256-byte block by 13,
    // so a read that is off by a whole block is noticed. Offset 0 gives 3, while offset 256 gives
    // 1792 + 13 + 3 = 1808, which is 16 as a byte. The script has to use the same formula.
    return static_cast<uint8_t>(o * 7 + (o >> 8) * 13 + 3);
}

std::string Script()
{
    return std::string(LG_TEST_SOURCE_DIR) + "/tests/rawfile/container_fixture.py";
}

// Writes a container with the fixture script; see the script for the description.
void MakeContainer(const std::string& path, const std::string& json)
{
    // The single quotes keep the shell from touching the JSON's double quotes, so the JSON must
    // not contain a single quote itself. The path is passed unquoted and must hold no spaces.
    auto r = lgtest::RunCommand("python3 " + Script() + " write " + path + " '" + json + "'");
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test carries on after a failure here.
    ASSERT_EQ(r.status, 0) << json;
}

std::string ReadBack(const std::string& path)
{
    auto r = lgtest::RunCommand("python3 " + Script() + " read " + path);
    // Not fatal, because a function that returns a value cannot use ASSERT_EQ. The output keeps
    // the script's final newline, which comparisons must include.
    EXPECT_EQ(r.status, 0);
    return r.output;
}

std::shared_ptr<CStream> OpenFile(const std::string& path, int32_t access = CFileSpec::kReadWrite)
{
    // Shared ownership lets a test pass the result straight to Open() and keep no reference of its
    // own; the track then has to keep the container alive.
    return std::make_shared<CStreamUnixFileBased>(CFileSpec(path.c_str(), access));
}

// Joins with a comma and a space, as in "[1, 3, 450]", because the append test compares this text
// literally with what the script prints.
std::string Json(std::initializer_list<uint64_t> values)
{
    std::string s = "[";
    for (uint64_t v : values)
        s += (s.size() > 1 ? ", " : "") + std::to_string(v);
    return s + "]";
}

// The bytes of a track read whole from position 0.
std::vector<uint8_t> ReadAll(CStreamContainerTrack& track)
{
    // Suits tracks 0 and 3 only. In track 2, position 0 lies in the head region, which GetSize()
    // leaves out, so this would return head bytes and miss the end of the records.
    std::vector<uint8_t> bytes(static_cast<size_t>(track.GetSize()));
    track.SetPosition(0);
    track.ReadBytes(bytes.data(), bytes.size());
    return bytes;
}

void ExpectPattern(const uint8_t* bytes, uint64_t fileOffset, size_t count, const std::string& what)
{
    // Stops at the first mismatch, so one wrong offset gives one failure instead of one for each
    // byte.
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != Pattern(fileOffset + i)) {
            ADD_FAILURE() << what << ": byte " << i << " is not the file's byte at " << fileOffset + i;
            return;
        }
    }
}

// A small camera-like file with a valid tail: head region [0, 256), parameter records of 256
// bytes in [256, 1280), frames in [1280, 1580), the table at 1580.
std::string SmallFile(uint64_t headOffset, bool headListed)
{
    std::string records = headListed ? "[[0, 256, 2, 0], [256, 1024, 2, 0], [1280, 300, 0, 0]]"
                                     : "[[256, 1024, 2, 0], [1280, 300, 0, 0]]";
    uint64_t count = headListed ? 3 : 2;
    // The tail values are, in order: version, record count, table offset, head offset, the lengths
    // of tracks 0, 1 and 2, frame count and record size. Track 2 is given as 1024 bytes even when
    // the head is listed as an extent of that track.
    return "{\"size\": 1580, \"table\": 1580, \"records\": " + records +
           ", \"tail\": " + Json({1, count, 1580, headOffset, 300, 0, 1024, 3, 256}) + "}";
}

TEST(StreamContainerTrack, RebuiltTailSumsTheCameraTable)
{
    lgtest::TempFolder tmp;
    std::string path = tmp / "cut.3FV";
    // A recording cut off before its tail: the last 60 bytes are zeros (version 0).
    MakeContainer(path, "{\"size\": " + std::to_string(T + 8644) + ", \"table\": " + std::to_string(T) +
                            ", \"records\": [" + Json({T + 4096, 1000, 0, 0}) + ", " + Json({T + 5096, 500, 1, 0}) +
                            ", " + Json({T + 5596, 2048, 2, 0}) + ", " + Json({T + 7644, 1000, 0, 7}) +
                            ", [0, 0, 9, 0]], \"tail\": [0, 0, 0, 0, 0, 0, 0, 0, 0]}");
    auto container = OpenFile(path);
    sContainerTail tail;
    ASSERT_TRUE(CStreamContainerTrack::ReadTail(tail, *container));
    EXPECT_EQ(tail.version, 1u);
    // The all-zero record after the four real ones ends the scan and is not counted.
    EXPECT_EQ(tail.allocInfoCount, 4u);
    EXPECT_EQ(tail.allocInfoOffset, T);
    // Track 0 has two extents of 1000 bytes with the other tracks' data between them, so the sum
    // proves that records are added up by track and not by position.
    EXPECT_EQ(tail.trackLength[0], 2000u);
    EXPECT_EQ(tail.trackLength[1], 500u);
    EXPECT_EQ(tail.trackLength[2], 2048u);
    EXPECT_EQ(tail.recordSize, 512u);
    EXPECT_EQ(tail.headOffset + tail.frameCount, 0u);

    auto frames = CStreamContainerTrack::Open(container, 0);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames->GetSize(), 2000u);
    EXPECT_EQ(frames->GetRecordCount(), 0u) << "only track 2 has records";
    std::vector<uint8_t> bytes = ReadAll(*frames);
    ExpectPattern(bytes.data(), T + 4096, 1000, "first extent");
    ExpectPattern(bytes.data() + 1000, T + 7644, 1000, "second extent");
    // A read past the end leaves the buffer as it was and the position at the end.
    uint8_t past[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Four of the eight requested bytes remain before the end at 2000, and they come from the
    // second extent at its offset 996.
    frames->SetPosition(1996);
    frames->ReadBytes(past, sizeof past);
    ExpectPattern(past, T + 7644 + 996, 4, "the last bytes");
    EXPECT_EQ(past[4], 0xEE);
    EXPECT_EQ(frames->GetPosition(), 2000u);
    EXPECT_EQ(frames->WriteBytes(past, 1), -1);

    // Track 2: the head region runs from 0 to the table, the records follow it.
    auto meta = CStreamContainerTrack::Open(container, 2);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->GetSize(), 2048u);
    EXPECT_EQ(meta->GetRecordCount(), 4u);
    // Record numbers count from the end of the head region, unlike stream positions: record 1
    // starts 512 bytes into the extent at T + 5596, while position 0 is byte 0 of the file.
    auto record = meta->ReadRecord(1, false);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetPosition(), 0u);
    ExpectPattern(record->GetData(), T + 5596 + 512, 512, "record 1");
    auto rest = meta->ReadRecord(2, true);
    ASSERT_NE(rest, nullptr);
    // Two records of 512 bytes remain from record 2 on. Only a lower bound is checked, since the
    // returned stream may be larger than its content.
    ASSERT_GE(rest->GetSize(), 1024u);
    ExpectPattern(rest->GetData(), T + 5596 + 1024, 1024, "records 2 to the end");
    EXPECT_EQ(meta->ReadRecord(4, false), nullptr);
    auto head = std::vector<uint8_t>(16);
    meta->SetPosition(0);
    meta->ReadBytes(head.data(), head.size());
    ExpectPattern(head.data(), 0, 16, "head region");

    EXPECT_EQ(CStreamContainerTrack::Open(container, 3), nullptr) << "no extents";
    EXPECT_EQ(CStreamContainerTrack::GetExtensionOffset(*container), 0u);
}

TEST(StreamContainerTrack, RebuildingReportsOnStandardError)
{
    lgtest::TempFolder tmp;
    struct sCase {
        const char* name;
        std::string records;
        uint64_t after;
        const char* stderrText;
        bool opens;
    } const cases[] = {
        {"offset not a multiple of 4", "[" + Json({T + 4098, 100, 0, 0}) + "]", 8000,
         "ReconstructTail: first allocInfo not valid", false},
        {"offset not beyond the table", "[" + Json({T, 100, 0, 0}) + "]", 8000,
         "ReconstructTail: first allocInfo not valid", false},
        {"extension first", "[" + Json({T + 4096, 100, 3, 0}) + "]", 8000, "ReconstructTail: first allocInfo not valid",
         false},
        {"offset past the file", "[" + Json({T + 1000000, 100, 0, 0}) + "]", 8000,
         "ReconstructTail: first allocInfo not valid", false},
        // The file ends inside the third record: a zero-length record, then the end of data.
        {"zero length, then past the end", "[" + Json({T + 40, 10, 0, 0}) + ", " + Json({T + 40, 0, 1, 0}) + "]", 10,
         "ReconstructTail: Zero lengthReconstructTail: allocInfo past EOD", true},
    };
    for (const sCase& c : cases) {
        std::string path = tmp / "case.3FV";
        // With a null tail the file ends after the "after" bytes. In the last case that is T + 40
        // + 10: a third record would need to reach T + 60, and the one good extent ends exactly at
        // the end of the file.
        MakeContainer(path, "{\"size\": " + std::to_string(T) + ", \"table\": " + std::to_string(T) +
                                ", \"records\": " + c.records + ", \"after\": " + std::to_string(c.after) +
                                ", \"tail\": null}");
        auto container = OpenFile(path);
        uint64_t size = container->GetSize();
        testing::internal::CaptureStderr();
        auto track = CStreamContainerTrack::Open(container, 0);
        std::string err = testing::internal::GetCapturedStderr();
        // The messages carry no line breaks, so two of them run together in the expected text. The
        // zero-length record is reported but does not stop the scan, as the second message shows.
        EXPECT_EQ(err, c.stderrText) << c.name;
        EXPECT_EQ(track != nullptr, c.opens) << c.name;
        if (!c.opens) {
            // These calls may report on standard error again; capturing it keeps that out of the
            // test's own output.
            testing::internal::CaptureStderr();
            EXPECT_EQ(CStreamContainerTrack::GetExtensionOffset(*container), 0u) << c.name;
            EXPECT_FALSE(CStreamContainerTrack::AppendExtension(*container, 100)) << c.name;
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(container->GetSize(), size) << c.name << ": nothing written";
        } else if (track) {
            EXPECT_EQ(track->GetSize(), 10u) << c.name;
        }
    }
}

TEST(StreamContainerTrack, HeadRegionOfTrackTwo)
{
    lgtest::TempFolder tmp;
    struct sCase {
        const char* name;
        uint64_t headOffset;
        bool headListed;
    } const cases[] = {
        {"head region from 0 added", 0, false},
        {"head region listed in the table", 0, true},
        {"head region from a later offset ends at the first extent", 64, false},
    };
    for (const sCase& c : cases) {
        std::string path = tmp / "small.3FV";
        MakeContainer(path, SmallFile(c.headOffset, c.headListed));
        auto meta = CStreamContainerTrack::Open(OpenFile(path), 2);
        ASSERT_NE(meta, nullptr) << c.name;
        EXPECT_EQ(meta->GetSize(), 1024u) << c.name << ": the head is not counted";
        EXPECT_EQ(meta->GetRecordCount(), 4u) << c.name;
        EXPECT_EQ(meta->GetFrameCount(), 3u) << c.name;
        for (uint32_t i = 0; i < 4; ++i) {
            auto record = meta->ReadRecord(i, false);
            ASSERT_NE(record, nullptr) << c.name;
            // The records lie at the same offsets in all three cases, so neither a listed nor an
            // added head may shift the numbering.
            ExpectPattern(record->GetData(), 256 + 256 * i, 256, std::string(c.name) + " record " + std::to_string(i));
        }
        uint8_t first = 0;
        meta->SetPosition(0);
        meta->ReadBytes(&first, 1);
        EXPECT_EQ(first, Pattern(c.headOffset)) << c.name;
    }
}

TEST(StreamContainerTrack, ExtentBoundariesAndPositions)
{
    lgtest::TempFolder tmp;
    std::string path = tmp / "ext.3FV";
    MakeContainer(path, "{\"size\": 450, \"table\": 450, \"records\": [[100, 100, 3, 0], [200, 200, 0, 0], "
                        "[400, 50, 3, 0]], \"tail\": " + Json({1, 3, 450, 0, 200, 0, 0, 0, 0}) + "}");
    auto container = OpenFile(path);
    auto ext = CStreamContainerTrack::Open(container, 3);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->GetSize(), 150u);
    ext->SetPosition(100);
    EXPECT_EQ(ext->GetPosition(), 100u);
    uint8_t b = 0;
    ext->ReadBytes(&b, 1);
    EXPECT_EQ(b, Pattern(400)) << "position 100 is the end of the first extent";
    uint8_t two[2] = {};
    // A single read across the gap: byte 199 ends the first extent and the next byte comes from
    // offset 400.
    ext->SetPosition(99);
    ext->ReadBytes(two, 2);
    EXPECT_EQ(two[0], Pattern(199));
    EXPECT_EQ(two[1], Pattern(400));
    EXPECT_EQ(ext->GetPosition(), 101u);
    ext->SetPosition(1000);
    EXPECT_EQ(ext->GetPosition(), 150u) << "beyond the last extent";
    EXPECT_EQ(CStreamContainerTrack::GetExtensionOffset(*container), 100u);

    // Positions over extents of 5, 3 and 7 bytes of a memory container, against a walk.
    std::vector<uint8_t> memory(64);
    // Each byte holds its own offset, so the value read tells where it came from. None exceeds 63,
    // which leaves 0xFF free to mean that nothing was read.
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<uint8_t>(i);
    auto mem = std::make_shared<CStreamDirectMemory>(memory.data(), memory.size());
    std::vector<sAllocInfo> extents = {{40, 5, 0, 0}, {10, 3, 0, 0}, {20, 7, 0, 0}};
    CStreamContainerTrack track(mem, extents, 15);
    for (uint64_t p = 0; p <= 17; ++p) {
        // Works out the extent independently of the class. Position 8 leaves 3 after the first
        // extent, exactly the length of the second, so the step below moves on to the third and
        // expects byte 20.
        uint64_t left = p, i = 0;
        while (i < extents.size() && left > extents[i].length)
            left -= extents[i++].length;
        track.SetPosition(p);
        EXPECT_EQ(track.GetPosition(), std::min<uint64_t>(p, 15)) << p;
        uint8_t got = 0xFF;
        track.ReadBytes(&got, 1);
        if (i < extents.size() && left == extents[i].length)
            left = 0, ++i;  // at an extent's end the next byte is the next extent's first
        uint8_t want = i < extents.size() ? static_cast<uint8_t>(extents[i].offset + left) : 0xFF;
        EXPECT_EQ(got, want) << p;
    }
}

TEST(StreamContainerTrack, AppendExtensionReplacesEarlierExtensionRecords)
{
    lgtest::TempFolder tmp;
    std::string path = tmp / "append.3FV";
    MakeContainer(path, "{\"size\": 450, \"table\": 450, \"records\": [[100, 100, 3, 0], [200, 200, 0, 5], "
                        "[400, 50, 3, 0]], \"tail\": " + Json({1, 3, 450, 0, 200, 0, 0, 9, 512}) + "}");
    auto container = OpenFile(path);
    uint64_t end = container->GetSize();
    // Three records of 20 bytes and the 60-byte tail follow the 450 data bytes, giving 570.
    ASSERT_EQ(end, 450u + 60 + 60);
    // Writes the new table and tail beyond a gap of 64 bytes and leaves the position at the start
    // of that gap. The caller must then write exactly the announced number of bytes there.
    ASSERT_TRUE(CStreamContainerTrack::AppendExtension(*container, 64));
    EXPECT_EQ(container->GetPosition(), end);
    std::string extension(64, 'X');
    ASSERT_EQ(container->WriteBytes(extension.data(), extension.size()), 0);

    // Both old extension records are gone and one new one is added, so the count falls from 3 to
    // 2. The new table starts at 570 + 64 = 634 and the file ends at 634 + 40 + 60 = 734. The
    // frame record's last field, the frame count and the record size are carried over.
    EXPECT_EQ(ReadBack(path), "{\"tail\": " + Json({1, 2, end + 64, 0, 200, 0, 0, 9, 512}) +
                                  ", \"records\": [[200, 200, 0, 5], " + Json({end, 64, 3, 0}) +
                                  "], \"tableEnd\": " + std::to_string(end + 64 + 40) +
                                  ", \"size\": " + std::to_string(end + 64 + 40 + 60) + "}\n");
    EXPECT_EQ(CStreamContainerTrack::GetExtensionOffset(*container), end);
    auto ext = CStreamContainerTrack::Open(container, 3);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->GetSize(), 64u);
    std::vector<uint8_t> bytes = ReadAll(*ext);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), extension);
    auto frames = CStreamContainerTrack::Open(container, 0);
    ASSERT_NE(frames, nullptr);
    ExpectPattern(ReadAll(*frames).data(), 200, 200, "frames kept");

    // A container that cannot be written is left as it was.
    auto readOnly = OpenFile(path, CFileSpec::kReadOnly);
    uint64_t size = readOnly->GetSize();
    EXPECT_FALSE(CStreamContainerTrack::AppendExtension(*readOnly, 16));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_TRUE(lgtest::LogContains("CStreamContainerTrack::AppendExtension() writing"));
}

TEST(StreamContainerTrack, CraftedTablesOpenNothing)
{
    lgtest::TempFolder tmp;
    // Far beyond the file's few hundred bytes, yet small enough that 20 bytes for each record
    // still fits in 64 bits.
    const uint64_t huge = uint64_t(1) << 40;
    struct sCase {
        const char* name;
        std::string records;
        std::string tail;
        uint32_t track;
    } const cases[] = {
        {"a count the file cannot hold", "[[200, 200, 0, 0]]", Json({1, huge, 450, 0, 200, 0, 0, 0, 0}), 0},
        {"a table past the end", "[[200, 200, 0, 0]]", Json({1, 1, huge, 0, 200, 0, 0, 0, 0}), 0},
        {"an extent whose end wraps", "[[18446744073709551600, 32, 0, 0]]", Json({1, 1, 450, 0, 32, 0, 0, 0, 0}), 0},
        {"an extent past the end", "[[200, 100000, 0, 0]]", Json({1, 1, 450, 0, 100000, 0, 0, 0, 0}), 0},
        {"an extension past the end", "[[200, 100000, 3, 0]]", Json({1, 1, 450, 0, 0, 0, 0, 0, 0}), 3},
        {"overlapping extents that add up to more than the file", "[[0, 400, 0, 0], [10, 400, 0, 0]]",
         Json({1, 2, 450, 0, 800, 0, 0, 0, 0}), 0},
    };
    // In the wrapping case the offset is 2^64 - 16, so adding 32 gives 16, which a plain end check
    // would accept. The overlapping extents end at 400 and 410, inside the file, and only their
    // sum of 800 gives them away.
    for (const sCase& c : cases) {
        std::string path = tmp / "crafted.3FV";
        MakeContainer(path, "{\"size\": 450, \"table\": 450, \"records\": " + c.records + ", \"tail\": " + c.tail + "}");
        auto container = OpenFile(path);
        EXPECT_EQ(CStreamContainerTrack::Open(container, c.track), nullptr) << c.name;
        EXPECT_EQ(CStreamContainerTrack::GetExtensionOffset(*container), 0u) << c.name;
    }

    // Stored record sizes that the track's bytes do not back allocate nothing.
    std::string path = tmp / "records.3FV";
    MakeContainer(path, "{\"size\": 450, \"table\": 450, \"records\": [[100, 300, 2, 0]], \"tail\": " +
                            Json({1, 1, 450, 0, 0, 0, 0xFFFFFFFF, 0, 0x7FFFFFFF}) + "}");
    auto meta = CStreamContainerTrack::Open(OpenFile(path), 2);
    ASSERT_NE(meta, nullptr);
    // The count comes from the tail alone: 4294967295 / 2147483647 rounds down to 2, although the
    // extent holds just 300 bytes. A record number below the count is therefore no promise that
    // ReadRecord() succeeds.
    EXPECT_EQ(meta->GetRecordCount(), 2u);
    EXPECT_EQ(meta->ReadRecord(0, false), nullptr);
    EXPECT_EQ(meta->ReadRecord(1, true), nullptr);

    // Too short for a tail.
    lgtest::WriteFile(path, std::string(60, '\1'));
    auto tiny = OpenFile(path);
    sContainerTail tail;
    EXPECT_FALSE(CStreamContainerTrack::ReadTail(tail, *tiny));
    EXPECT_EQ(CStreamContainerTrack::Open(tiny, 0), nullptr);
    EXPECT_FALSE(CStreamContainerTrack::AppendExtension(*tiny, 10));
    EXPECT_EQ(std::filesystem::file_size(path), 60u);
}

TEST(StreamContainerTrack, AFileCutAfterOpeningEndsTheReadWithWhatWasRead)
{
    lgtest::TempFolder tmp;
    std::string path = tmp / "cut.3FV";
    MakeContainer(path, "{\"size\": 450, \"table\": 450, \"records\": [[200, 200, 0, 0]], \"tail\": " +
                            Json({1, 1, 450, 0, 200, 0, 0, 0, 0}) + "}");
    auto frames = CStreamContainerTrack::Open(OpenFile(path), 0);
    ASSERT_NE(frames, nullptr);
    // Shortened after Open() has checked the extents against the file size, so the shortage can
    // only be noticed during the read. The extent starts at 200, which leaves 50 of its 200 bytes.
    ASSERT_EQ(truncate(path.c_str(), 250), 0);
    std::vector<uint8_t> bytes(200, 0xEE);
    frames->ReadBytes(bytes.data(), bytes.size());
    // The position advances by the bytes really read, which is how a caller can tell a short read.
    EXPECT_EQ(frames->GetPosition(), 50u);
    ExpectPattern(bytes.data(), 200, 50, "what the file still holds");
    EXPECT_EQ(bytes[50], 0xEE) << "the rest of the buffer is left as it was";
    EXPECT_TRUE(lgtest::LogContains("CStreamContainerTrack::ReadBytes() 50 of 200 bytes read at file offset 200"));
}

}  // namespace

/*
 * Runs the file streams against real files in temporary folders and compares what the stream
 * reports with what is on disk. The Unix and handle kinds share the tests on positions and
 * growing, and the memory-mapped kind joins them for concurrent reads. The rest pins down where
 * the kinds differ: creating files, refusing writes, falling back to reading, and coping with
 * files that are empty or shrink. Buffers are filled with a marker value beforehand, so a short
 * read shows as bytes left untouched.
 */
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/foundation/StreamMacMemoryMapped.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using lgtest::ReadFile;
using lgtest::WriteFile;

// Asks the file system and not the stream, so a size the stream only believes in cannot pass. A
// missing file gives 0, the same as an empty one.
uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

using Factory = std::function<std::unique_ptr<CStream>(const CFileSpec&)>;

// Pairs a stream kind with a maker, so one test body can run over several kinds; the name goes
// into failure messages to tell them apart.
struct sKind {
    const char* name;
    Factory make;
};

// The memory-mapped kind is left out because it refuses writes. The concurrent read test picks
// these two by index, so their order and number matter there.
const sKind kWritableKinds[] = {
    {"unix", [](const CFileSpec& s) { return std::make_unique<CStreamUnixFileBased>(s); }},
    {"handle", [](const CFileSpec& s) { return std::make_unique<CStreamMacFileBased>(s); }},
};

TEST(FileStream, SetPositionPastTheEndNeverGrowsTheFile)
{
    for (const auto& kind : kWritableKinds) {
        lgtest::TempFolder folder;
        std::string path = folder / "ten.bin";
        WriteFile(path, "0123456789");
        auto stream = kind.make(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        ASSERT_TRUE(stream->IsOpen()) << kind.name;
        // Position and size are separate: the position may stand at 100 in a file of 10 bytes, and
        // only a write there would make the file longer.
        stream->SetPosition(100);
        EXPECT_EQ(stream->GetPosition(), 100u) << kind.name;
        EXPECT_EQ(stream->GetSize(), 10u) << kind.name;
        uint8_t byte = 0xEE;
        stream->ReadBytes(&byte, 1);
        // The marker is still there, so a read past the end neither fills the buffer with zeros
        // nor reports through it.
        EXPECT_EQ(byte, 0xEE) << kind.name;
        EXPECT_EQ(FileSize(path), 10u) << kind.name;
        // A corrupt offset of gigabytes costs nothing either.
        stream->SetPosition(uint64_t(1) << 40);
        EXPECT_EQ(FileSize(path), 10u) << kind.name;

        // Writes and SetSize do change the size.
        stream->SetPosition(12);
        // Two bytes written at 12 end at 14. The gap at 10 and 11 reads as zeros, which is why the
        // expected string is built with an explicit length.
        EXPECT_EQ(stream->WriteBytes("AB", 2), 0) << kind.name;
        EXPECT_EQ(FileSize(path), 14u) << kind.name;
        EXPECT_EQ(ReadFile(path), std::string("0123456789\0\0AB", 14)) << kind.name;
        stream->SetSize(4);
        EXPECT_EQ(ReadFile(path), "0123") << kind.name;
    }
}

TEST(FileStream, ReadBytesAtKeepsThePosition)
{
    lgtest::TempFolder folder;
    std::string path = folder / "data.bin";
    WriteFile(path, "abcdefgh");
    CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    stream.SetPosition(2);
    char buffer[3] = {};
    // The arguments are count, then offset: 3 bytes from offset 5 are "fgh". The position stays at
    // 2, so the next plain read gives 'c'.
    stream.ReadBytesAt(buffer, 3, 5);
    EXPECT_EQ(std::string(buffer, 3), "fgh");
    EXPECT_EQ(stream.GetPosition(), 2u);
    EXPECT_EQ(stream.ReadUChar(), 'c');
    // The Unix kind answers false and an empty path even though it was opened from a read-only
    // specification, so neither call tells how it was opened.
    EXPECT_FALSE(stream.IsReadOnly());
    EXPECT_EQ(stream.GetFileSpec().GetFullPath(), "");
}

// The three file kinds read at offsets from several threads at once without their position
// (the memory-mapped kind neither past its size nor through its read-ahead block); a memory
// stream and a stream that is not open say they cannot, reading nothing.
TEST(FileStream, ConcurrentReadsAtOffsetsKeepThePosition)
{
    lgtest::TempFolder folder;
    const std::string path = folder / "pattern.bin";
    std::string bytes;
    // The i / 7 term breaks the 256-byte cycle that i * 31 alone would have. The pattern then
    // repeats only every 896 bytes, and 75002 is no multiple of that, so pieces read from each
    // other's offsets would not match.
    for (int i = 0; i < 300007; ++i)
        bytes.push_back(char(i * 31 + i / 7));
    WriteFile(path, bytes);
    const CFileSpec spec(path.c_str(), CFileSpec::kReadOnly);
    const sKind kinds[] = {
        kWritableKinds[0],
        kWritableKinds[1],
        {"mapped", [](const CFileSpec& s) { return std::make_unique<CStreamMacMemoryMapped>(s); }},
    };
    for (const sKind& kind : kinds) {
        auto stream = kind.make(spec);
        ASSERT_TRUE(stream->IsOpen()) << kind.name;
        stream->SetPosition(5);
        // A read of no bytes into no buffer asks whether the stream can do concurrent reads at
        // all; an open file says yes, the memory stream below says no.
        EXPECT_TRUE(stream->ReadBytesConcurrently(nullptr, 0, 0)) << kind.name;
        constexpr int kThreads = 4;
        constexpr size_t kPiece = 75002;  // the last piece runs 1 byte past the end
        std::vector<std::string> pieces(kThreads, std::string(kPiece, '.'));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread has its own piece and its own offset, so they share only the stream.
                // The last one starts at 225006 and finds 75001 bytes; a short read at the end
                // still returns true.
                EXPECT_TRUE(stream->ReadBytesConcurrently(pieces[size_t(t)].data(), kPiece, uint64_t(t) * kPiece));
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t) {
            // substr stops at the end of the data, so the expected text of the last piece is one
            // byte shorter, and the byte after it must still be '.'.
            const std::string expected = bytes.substr(size_t(t) * kPiece, kPiece);
            EXPECT_EQ(pieces[size_t(t)].substr(0, expected.size()), expected) << kind.name << " piece " << t;
            EXPECT_EQ(pieces[size_t(t)].substr(expected.size()), std::string(kPiece - expected.size(), '.'))
                << kind.name << " piece " << t;
        }
        EXPECT_EQ(stream->GetPosition(), 5u) << kind.name;
        // Reading on from 5 shows that the real position is unmoved, not just the reported one.
        EXPECT_EQ(stream->ReadUChar(), uint8_t(bytes[5])) << kind.name;
    }
    std::vector<uint8_t> memory(16, 1);
    CStreamDirectMemory direct(memory.data(), memory.size());
    uint8_t byte = 0xEE;
    EXPECT_FALSE(direct.ReadBytesConcurrently(&byte, 1, 0));
    EXPECT_FALSE(direct.ReadBytesConcurrently(nullptr, 0, 0));
    EXPECT_EQ(byte, 0xEE);
    CStreamUnixFileBased missing(CFileSpec((folder / "missing.bin").c_str(), CFileSpec::kReadOnly));
    EXPECT_FALSE(missing.ReadBytesConcurrently(&byte, 1, 0));
}

TEST(FileStream, UnixKindNeverCreatesAndNotOpenDoesNothing)
{
    lgtest::TempFolder folder;
    std::string path = folder / "missing.bin";
    for (int32_t access : {CFileSpec::kReadOnly, CFileSpec::kWriteOnly, CFileSpec::kReadWrite}) {
        CStreamUnixFileBased stream(CFileSpec(path.c_str(), access));
        EXPECT_FALSE(stream.IsOpen());
        // A stream that is not open takes the write and returns 0, unlike the -1 of a read-only
        // stream, so callers must ask IsOpen to notice.
        EXPECT_EQ(stream.WriteBytes("x", 1), 0);
        EXPECT_EQ(stream.GetSize(), 0u);
        EXPECT_EQ(stream.GetPosition(), 0u);
        EXPECT_EQ(stream.ReadULong(), 0u);
    }
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST(FileStream, HandleKindCreatesOrFallsBackToReading)
{
    lgtest::TempFolder folder;
    std::string path = folder / "new.bin";
    {
        // The inner block destroys the stream before the file is read back.
        CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        ASSERT_TRUE(stream.IsOpen());
        EXPECT_FALSE(stream.IsReadOnly());
        // Numbers are stored with the highest byte first, so 0x01020304 becomes 01 02 03 04 on
        // disk.
        stream.WriteULong(0x01020304);
        stream.Flush();
    }
    EXPECT_EQ(ReadFile(path), "\x01\x02\x03\x04");

    // What cannot be opened for writing is opened for reading; writes are refused. A folder
    // shows it whatever the privileges of the test.
    CStreamMacFileBased folderStream(CFileSpec(folder.Path().c_str(), CFileSpec::kReadWrite));
    ASSERT_TRUE(folderStream.IsOpen());
    EXPECT_TRUE(folderStream.IsReadOnly());
    // The specification shows the access that was obtained, not the kReadWrite that was asked for.
    EXPECT_EQ(folderStream.GetFileSpec().GetAccess(), CFileSpec::kReadOnly);
    EXPECT_EQ(folderStream.WriteBytes("zz", 2), -1);

    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    // Some users, such as root, may write despite mode 0400, and then no fallback happens. The
    // folder check above has already covered the fallback by that point.
    if (access(path.c_str(), W_OK) == 0)
        GTEST_SKIP() << "running with privileges that write any file";
    CStreamMacFileBased fallback(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    ASSERT_TRUE(fallback.IsOpen());
    EXPECT_TRUE(fallback.IsReadOnly());
    EXPECT_EQ(fallback.GetFileSpec().GetAccess(), CFileSpec::kReadOnly);
    EXPECT_EQ(fallback.WriteBytes("zz", 2), -1);
    EXPECT_EQ(fallback.ReadULong(), 0x01020304u);
}

TEST(FileStream, HandleKindReadOnlyRefusesWritesAndLeavesTheFile)
{
    lgtest::TempFolder folder;
    std::string path = folder / "keep.bin";
    WriteFile(path, "keep");
    // Both read-only modes behave alike, and the specification must keep the one it was given and
    // not fold it into kReadOnly. SetSize returns nothing to check, so the file contents
    // afterwards prove that it did nothing.
    for (int32_t access : {CFileSpec::kReadOnly, CFileSpec::kReadOnlyNoMap}) {
        CStreamMacFileBased stream(CFileSpec(path.c_str(), access));
        ASSERT_TRUE(stream.IsOpen());
        EXPECT_TRUE(stream.IsReadOnly());
        EXPECT_EQ(stream.WriteBytes("XXXX", 4), -1);
        stream.SetSize(0);
        EXPECT_EQ(stream.GetFileSpec().GetAccess(), access);
    }
    EXPECT_EQ(ReadFile(path), "keep");
}

TEST(FileStream, TemporaryFilesGetUniqueNamesInTheTemporaryFolder)
{
    std::set<std::string> paths;
    // Each marker is used twice, so names must differ between streams of one marker as well as
    // between the two.
    for (const char* marker : {"*tempinc*", "*tempinc*", "*temp*", "*temp*"}) {
        CStreamMacFileBased stream(CFileSpec(marker, CFileSpec::kReadWrite));
        ASSERT_TRUE(stream.IsOpen()) << marker;
        std::string path = stream.GetFileSpec().GetFullPath();
        EXPECT_EQ(CFileSpec(path.c_str(), false).GetParentPath(), Paths::TemporaryFolder());
        EXPECT_EQ(stream.WriteBytes("t", 1), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 077 covers the permission bits of group and others; none of them may be set.
        EXPECT_EQ(st.st_mode & 077, 0u) << "temporary files are private";
        paths.insert(path);
    }
    EXPECT_EQ(paths.size(), 4u);
    int numbered = 0;
    for (const std::string& path : paths) {
        std::string name = CFileSpec(path.c_str(), false).ActualName(true);
        // rfind with position 0 tests for a prefix. The two name styles differ by one space,
        // "TWTemp " against "TW Temp-", and two of the four files must have the first.
        numbered += name.rfind("TWTemp ", 0) == 0 ? 1 : 0;
        EXPECT_TRUE(name.rfind("TWTemp ", 0) == 0 || name.rfind("TW Temp-", 0) == 0) << name;
        // These files lie outside any TempFolder, so the test deletes them itself.
        unlink(path.c_str());
    }
    EXPECT_EQ(numbered, 2);
}

TEST(FileStream, MemoryMappedReadsOnlyWhatIsThere)
{
    lgtest::TempFolder folder;
    std::string empty = folder / "empty.bin";
    WriteFile(empty, "");
    // An empty file counts as not open, just like a missing one, so a caller cannot tell the two
    // apart by IsOpen.
    EXPECT_FALSE(CStreamMacMemoryMapped(CFileSpec(empty.c_str(), CFileSpec::kReadOnly)).IsOpen());
    EXPECT_FALSE(CStreamMacMemoryMapped(CFileSpec((folder / "none").c_str(), CFileSpec::kReadOnly)).IsOpen());

    std::string path = folder / "six.bin";
    WriteFile(path, "ABCDEF");
    CStreamMacMemoryMapped stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    ASSERT_TRUE(stream.IsOpen());
    EXPECT_TRUE(stream.IsReadOnly());
    EXPECT_EQ(stream.GetSize(), 6u);
    EXPECT_EQ(stream.GetFileSpec().GetFullPath(), path);
    EXPECT_EQ(stream.WriteBytes("x", 1), -1);

    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    // From position 4 only "EF" is left of the 8 bytes asked for. The position moves by the 2
    // bytes copied, to 6 and not to 12.
    stream.SetPosition(4);
    stream.ReadBytes(buffer, 8);
    EXPECT_EQ(std::string(buffer, 8), "EF......");
    EXPECT_EQ(stream.GetPosition(), 6u);

    std::memset(buffer, '.', sizeof buffer);
    stream.SetPosition(1000);  // no range test on positioning; reads copy nothing
    stream.ReadBytes(buffer, 8);
    EXPECT_EQ(std::string(buffer, 8), "........");
    EXPECT_EQ(stream.GetPosition(), 1000u);

    // An offset read works from its own offset, even with the position far past the end.
    stream.ReadBytesAt(buffer, 2, 0);
    EXPECT_EQ(std::string(buffer, 2), "AB");
}

TEST(FileStream, MemoryMappedSmallReadsAcrossBlocksGiveTheFileBytes)
{
    lgtest::TempFolder folder;
    std::string path = folder / "pattern.bin";
    std::string bytes;
    for (int i = 0; i < 200003; ++i)
        bytes.push_back(static_cast<char>((i * 131) >> 3));
    WriteFile(path, bytes);
    CStreamMacMemoryMapped stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    std::string read;
    char piece[7];
    // ReadBytes returns no count, so the bytes copied are taken from how far the position moved.
    // 200003 is 28571 times 7 plus 6, so the last piece adds only 6 bytes.
    while (stream.GetPosition() < stream.GetSize()) {
        uint64_t before = stream.GetPosition();
        stream.ReadBytes(piece, sizeof piece);
        read.append(piece, static_cast<size_t>(stream.GetPosition() - before));
    }
    EXPECT_TRUE(read == bytes);
    // Backwards, and a large read straight through.
    stream.SetPosition(65530);
    // These 7 bytes run from 65530 to 65536 and so cross the 65536 boundary; the next read goes
    // back to 3, far behind the data last read.
    stream.ReadBytes(piece, 7);
    EXPECT_EQ(std::string(piece, 7), bytes.substr(65530, 7));
    stream.SetPosition(3);
    stream.ReadBytes(piece, 7);
    EXPECT_EQ(std::string(piece, 7), bytes.substr(3, 7));
    std::string large(100000, '\0');
    stream.SetPosition(50000);
    stream.ReadBytes(large.data(), large.size());
    EXPECT_TRUE(large == bytes.substr(50000, 100000));
}

TEST(FileStream, MemoryMappedSurvivesAFileThatShrinks)
{
    lgtest::TempFolder folder;
    std::string path = folder / "shrinks.bin";
    WriteFile(path, std::string(3 * 65536, 'x'));
    CStreamMacMemoryMapped stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    ASSERT_TRUE(stream.IsOpen());
    // The stream was opened at 196608 bytes, so what it learned about the size at opening is now
    // wrong.
    ASSERT_EQ(truncate(path.c_str(), 100), 0);  // another program cuts the file

    std::vector<char> buffer(65536, '.');
    stream.SetPosition(2 * 65536);
    stream.ReadBytes(buffer.data(), buffer.size());  // a mapping would die of SIGBUS here
    EXPECT_EQ(buffer[0], '.');
    // Nothing was copied, so the position stays at 131072.
    EXPECT_EQ(stream.GetPosition(), 2u * 65536);
    stream.SetPosition(90);
    // From 90 only 10 bytes remain before the cut at 100. The two dots after them are left from
    // the first fill, as the read before this one changed nothing.
    stream.ReadBytes(buffer.data(), 20);
    EXPECT_EQ(std::string(buffer.data(), 12), "xxxxxxxxxx..");
    EXPECT_EQ(stream.GetPosition(), 100u);
}

}  // namespace

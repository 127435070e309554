/*
 * Exercises the memory helpers from pointer alignment up to a process-wide heap for large blocks.
 * Since ownership and page advice cannot be seen through the buffers alone, the tests also ask the
 * kernel, by reading the process's own mapping tables under /proc. Blocks kept for reuse and the
 * heap are static state shared by the whole process, so the tests that use them clear them at the
 * end. Messages are checked through the debug manager's log, which is emptied first where an older
 * line could match.
 */
#include "core/foundation/MemoryBuffers.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(AlignPointerTest, RoundsUpToTheAlignment)
{
    const struct {
        uintptr_t address;
        uint64_t alignment;
        uintptr_t expected;
    } cases[] = {{0x1003, 16, 0x1010}, {0x1010, 16, 0x1010}, {0x1011, 16, 0x1020}, {0x1003, 0, 0x1003},
                 {0x1003, 1, 0x1003},  {0x1001, 3, 0x1002},  {0, 64, 0}};
    // The result is the next multiple, not a bit mask, so alignments that are not powers of two
    // work: 0x1001 is 4097, and the next multiple of 3 is 4098, or 0x1002. Alignments 0 and 1
    // leave the address alone.
    for (const auto& c : cases)
        EXPECT_EQ(AlignPointer(c.address, c.alignment), c.expected) << std::hex << c.address << " " << c.alignment;
}

// Whether the kernel lists the mapping that holds address (with its length).
bool MappingOf(const void* address, uint64_t& length)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        // The end address is exclusive, so a block that begins where another mapping ends is not
        // mistaken for part of it. length is written only when a mapping is found.
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && a >= start && a < end) {
            length = end - start;
            return true;
        }
    }
    return false;
}

// The "VmFlags" line of the mapping that holds address ("" when none is listed).
std::string VmFlagsOf(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    const auto a = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        char dash = 0;
        // Each mapping has a header line with its address range, followed by attribute lines.
        // Attribute names can start with a hex digit, as AnonHugePages does, so a header is
        // accepted only when the dash and the second number are there too. The flag set here then
        // holds until the next header.
        if (std::sscanf(line.c_str(), "%llx%c%llx", &start, &dash, &end) == 3 && dash == '-')
            inside = a >= start && a < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// The kernel shows hg for memory marked with MADV_HUGEPAGE. The leading space anchors the match to
// the start of a flag.
bool AdvisedForHugePages(const void* address) { return VmFlagsOf(address).find(" hg") != std::string::npos; }

TEST(AdviseHugePagesTest, AdvisesExactlyTheWholeHugePagesInsideTheRange)
{
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    constexpr size_t kPage = CLargeBuffer::kHugePageBytes;
    CLargeBuffer block;  // 8 huge pages on a 2 MiB boundary, already advised as a whole
    ASSERT_TRUE(block.Allocate(8 * kPage, false));
    uint8_t* base = block.Data();
    ASSERT_TRUE(AdvisedForHugePages(base));
    // A fresh mapping without advice, to see which of its pages the call marks.
    const struct {
        size_t offset;  // from a huge-page boundary
        size_t bytes;
        bool advised;
        size_t firstAdvised, endAdvised;  // offsets of the marked range when advised
    } cases[] = {
        {0, 0, false, 0, 0},
        {4096, kPage, false, 0, 0},                   // no whole page inside
        {4096, 2 * kPage - 8192, false, 0, 0},        // ends short of the second boundary
        {4096, 2 * kPage, true, kPage, 2 * kPage},    // one whole page, rounded inward
        {0, 3 * kPage + 100, true, 0, 3 * kPage},     // the partial tail is left out
    };
    // The start is rounded up and the end down to huge-page boundaries. From 4096, 2 * kPage bytes
    // reach past the second boundary and cover the page between kPage and 2 * kPage; with 8192
    // bytes less the range stops 4096 short of it and covers none.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.bytes);
        // Moving the start up to a boundary loses less than one huge page of the six, so the four
        // that are probed below lie inside the mapping.
        void* raw = mmap(nullptr, 6 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(raw, MAP_FAILED);
        auto* aligned = reinterpret_cast<uint8_t*>(AlignPointer(reinterpret_cast<uintptr_t>(raw), kPage));
        aligned[c.offset] = 9;
        EXPECT_EQ(AdviseHugePages(aligned + c.offset, c.bytes), c.advised);
        EXPECT_EQ(aligned[c.offset], 9);  // advice never changes the contents
        // Two probes per huge page. The kernel splits a mapping where its flags change, so each
        // probe sees the flags of its own part.
        for (size_t at = 0; at < 4 * kPage; at += kPage / 2) {
            const bool expected = c.advised && at >= c.firstAdvised && at < c.endAdvised;
            EXPECT_EQ(AdvisedForHugePages(aligned + at), expected) << at;
        }
        munmap(raw, 6 * kPage);
    }
    EXPECT_FALSE(AdviseHugePages(nullptr, 8 * kPage));
    // Start plus length wraps around here, so the computed end would lie below the start.
    EXPECT_FALSE(AdviseHugePages(base + 4096, SIZE_MAX));  // a range past the address space
}

TEST(LargeBufferTest, LargeBlocksAreMappedOnHugePageBoundariesAndReadAsZeros)
{
    struct sCase {
        size_t size;
        bool zeroed;
        bool mapped;
    } cases[] = {{0, true, false},         {100, true, false},        {100, false, false},
                 {4 * kMiB - 1, true, false}, {4 * kMiB, false, true}, {9 * kMiB + 3, false, true}};
    // The switch to mapping comes at exactly 4 MiB: one byte less still gives an ordinary block.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.size);
        CLargeBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(c.size, c.zeroed));
        EXPECT_EQ(buffer.Size(), c.size);
        EXPECT_EQ(buffer.IsMapped(), c.mapped);
        if (c.size == 0) {
            EXPECT_TRUE(buffer.IsEmpty());
            continue;
        }
        ASSERT_NE(buffer.Data(), nullptr);
        if (c.mapped) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % CLargeBuffer::kHugePageBytes, 0u);
            uint64_t length = 0;
            ASSERT_TRUE(MappingOf(buffer.Data(), length));
            // The kernel may list neighbouring anonymous mappings as one, so the length can be
            // larger than the block but never smaller.
            EXPECT_GE(length, c.size);
        }
        // Fresh anonymous mappings read as zeros even when zeroing was not asked for. Only the
        // 100-byte block without zeroing has no promised contents, so it is not read.
        if (c.zeroed || c.mapped) {
            EXPECT_TRUE(std::all_of(buffer.Data(), buffer.Data() + c.size, [](uint8_t b) { return b == 0; }));
        }
        std::memset(buffer.Data(), 0x5A, c.size);  // every byte is writable
    }
}

TEST(LargeBufferTest, MovesHandOverTheBlockAndFreeingUnmapsIt)
{
    CLargeBuffer a;
    ASSERT_TRUE(a.Allocate(6 * kMiB, false));
    uint8_t* block = a.Data();
    a.Data()[6 * kMiB - 1] = 7;
    CLargeBuffer b(std::move(a));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(b.Data(), block);
    CLargeBuffer c;
    ASSERT_TRUE(c.Allocate(100, true));
    // The target already owns a block of 100 bytes, so this covers assignment to a buffer in use,
    // not just to an empty one.
    c = std::move(b);
    EXPECT_EQ(c.Data(), block);
    EXPECT_EQ(c.Data()[6 * kMiB - 1], 7);
    c.Reset();
    uint64_t length = 0;
    // block serves only as an address to look up; its memory is gone. Blocks from plain Allocate
    // are not kept for reuse.
    EXPECT_FALSE(MappingOf(block, length));
    EXPECT_TRUE(c.IsEmpty());
}

// A reused block takes a mapping one of its length left when it was freed, old bytes and
// all (two are kept); a block of another length gets a fresh mapping (zeros) and the kept
// ones go; small blocks come from malloc and are never kept; moves carry the mark.
TEST(LargeBufferTest, AReusedBlockTakesTheMappingTheLastOneOfItsLengthLeft)
{
    // Mappings kept by earlier tests would otherwise be handed out here and spoil the address and
    // zero checks.
    CLargeBuffer::ReleaseSpare();
    uint64_t length = 0;
    CLargeBuffer a;
    ASSERT_TRUE(a.AllocateReused(6 * kMiB));
    ASSERT_TRUE(a.IsMapped());
    uint8_t* first = a.Data();
    std::memset(first, 0x5A, 6 * kMiB);
    a.Reset();
    EXPECT_TRUE(MappingOf(first, length)) << "kept for the next one";

    CLargeBuffer b;
    // 100 bytes less still rounds up to three granules of 2 MiB, so it counts as the same length.
    ASSERT_TRUE(b.AllocateReused(6 * kMiB - 100));  // the same 2 MiB granules
    EXPECT_EQ(b.Data(), first);
    EXPECT_EQ(b.Size(), 6 * kMiB - 100);
    EXPECT_EQ(b.Data()[6 * kMiB - 101], 0x5A);
    CLargeBuffer moved(std::move(b));
    moved.Reset();  // kept again, through the move
    EXPECT_TRUE(MappingOf(first, length));

    // Two of one length alive together are both kept and both taken again.
    CLargeBuffer x, y;
    ASSERT_TRUE(x.AllocateReused(6 * kMiB));
    ASSERT_TRUE(y.AllocateReused(6 * kMiB));
    EXPECT_EQ(x.Data(), first);
    // A set, because the order in which the two kept mappings come back is not fixed.
    const std::set<uint8_t*> pair = {x.Data(), y.Data()};
    x.Reset();
    y.Reset();
    CLargeBuffer x2, y2;
    ASSERT_TRUE(x2.AllocateReused(6 * kMiB));
    ASSERT_TRUE(y2.AllocateReused(6 * kMiB));
    EXPECT_EQ((std::set<uint8_t*>{x2.Data(), y2.Data()}), pair);
    x2.Reset();
    y2.Reset();

    CLargeBuffer plain;
    ASSERT_TRUE(plain.Allocate(6 * kMiB, false));
    // The kept mapping is still in place, so the kernel cannot give its address to a new one.
    EXPECT_NE(plain.Data(), first) << "an ordinary block never takes it";
    EXPECT_EQ(plain.Data()[0], 0);
    plain.Reset();
    EXPECT_TRUE(MappingOf(first, length));

    CLargeBuffer other;
    ASSERT_TRUE(other.AllocateReused(10 * kMiB));
    EXPECT_TRUE(std::all_of(other.Data(), other.Data() + 10 * kMiB, [](uint8_t v) { return v == 0; }))
        << "another length: a fresh mapping";
    uint8_t* second = other.Data();
    other.Reset();
    EXPECT_TRUE(MappingOf(second, length));
    CLargeBuffer::ReleaseSpare();
    EXPECT_FALSE(MappingOf(second, length));

    CLargeBuffer small;
    ASSERT_TRUE(small.AllocateReused(100));
    EXPECT_FALSE(small.IsMapped());
    small.Reset();
    CLargeBuffer next;
    ASSERT_TRUE(next.AllocateReused(6 * kMiB));
    EXPECT_TRUE(std::all_of(next.Data(), next.Data() + 6 * kMiB, [](uint8_t v) { return v == 0; }))
        << "nothing was kept of the small block";
    next.Reset();
    CLargeBuffer::ReleaseSpare();
}

TEST(LargeBufferTest, ImpossibleSizesFailCleanly)
{
    CLargeBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(100, true));
    // Rounding this size up to whole granules would wrap past zero. The failed call also drops the
    // 100-byte block held before, leaving the buffer empty.
    EXPECT_FALSE(buffer.Allocate(SIZE_MAX - 10, false));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_TRUE(lgtest::LogContains("CLargeBuffer::Allocate"));
}

TEST(AlignedBufferTest, ReturnsAnAlignedAddressInsideTheBlock)
{
    for (uint64_t alignment : {0u, 1u, 16u, 64u, 4096u}) {
        CAlignedBuffer buffer(alignment);
        uint8_t* p = buffer.Allocate(100);
        ASSERT_NE(p, nullptr);
        const uint64_t effective = alignment == 0 ? 1 : alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % effective, 0u) << alignment;
        // Up to alignment - 1 bytes may be skipped to reach a boundary, so that many are added:
        // 100 + 64 - 1 = 163.
        EXPECT_EQ(buffer.GetAllocatedSize(), 100 + effective - 1);
        p[0] = 1;
        p[99] = 2;  // the whole requested size lies inside the block (ASan checks)
        // Allocating again replaces the block, so p must not be used from here on.
        uint8_t* again = buffer.Allocate(10);
        ASSERT_NE(again, nullptr);
        again[9] = 3;
    }
    CAlignedBuffer buffer(64);
    buffer.Allocate(100);
    EXPECT_EQ(buffer.GetAllocatedSize(), 163u);
}

TEST(LongAlignedBufferTest, RoundsToWholeWordsPlusOne)
{
    const struct {
        size_t n;
        size_t expected;
    } cases[] = {{0, 4}, {5, 8}, {8, 12}, {7, 8}};
    // The size is (n / 4 + 1) * 4 with whole division: 7 gives (1 + 1) * 4 = 8, and 8 gives (2 +
    // 1) * 4 = 12. At least one byte beyond n is therefore always there.
    for (const auto& c : cases) {
        CLongAlignedBuffer buffer(c.n);
        EXPECT_EQ(buffer.GetSize(), c.expected) << c.n;
        buffer.GetData()[c.expected - 1] = 0;
    }
}

class MemoryManagerTest : public ::testing::Test {
protected:
    // The heap is static, so it is dropped after each test, even one that stopped at a failed
    // assertion.
    void TearDown() override { CMemoryManager::SetHeapSize(0); }
};

TEST_F(MemoryManagerTest, CarvesLargeBlocksOnTheGridAndFallsBackWhenFull)
{
    ASSERT_EQ(CMemoryManager::SetHeapSize(64 * kMiB), kVarOK);
    gDebugManager->ClearLogLines();
    uint8_t* first = CMemoryManager::AllocateBytes(18 * kMiB);
    uint8_t* second = CMemoryManager::AllocateBytes(18 * kMiB);
    uint8_t* third = CMemoryManager::AllocateBytes(18 * kMiB);
    ASSERT_NE(first, nullptr);
    // An 18 MiB block takes up 20 MiB. Three of them use 60 of the 64 MiB, the 0x3c00000 in the
    // dump below, and leave no room for a fourth.
    EXPECT_EQ(second, first + 20 * kMiB);
    EXPECT_EQ(third, first + 40 * kMiB);
    EXPECT_FALSE(lgtest::LogContains("heap full"));

    uint8_t* fourth = CMemoryManager::AllocateBytes(18 * kMiB);
    ASSERT_NE(fourth, nullptr);
    // Outside the 64 MiB that begin at the first block, so it did not come from the heap.
    EXPECT_TRUE(fourth < first || fourth >= first + 64 * kMiB);
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager::AllocateBytes(18874368) heap full, try normal allocation"));
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager:: (AllocateBytes) dump buffer start"));
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager::dump"));
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager:: max 0x4000000, used 0x3c00000, largest chunk 0x1800000"));
    fourth[18 * kMiB - 1] = 1;  // an ordinary block of the full size

    // A freed heap block is reused by the next large request.
    CMemoryManager::FreeBytes(&second);
    EXPECT_EQ(second, nullptr);
    // 17 MiB fits in the 20 MiB gap that the second block left, so the same address comes back.
    uint8_t* reused = CMemoryManager::AllocateBytes(17 * kMiB);
    EXPECT_EQ(reused, first + 20 * kMiB);

    // FreeBytes takes heap blocks and ordinary ones alike; the caller need not know which it
    // holds.
    for (uint8_t** block : {&first, &third, &fourth, &reused})
        CMemoryManager::FreeBytes(block);
}

TEST_F(MemoryManagerTest, SmallRequestsAndNoHeapUseOrdinaryAllocation)
{
    ASSERT_EQ(CMemoryManager::SetHeapSize(64 * kMiB), kVarOK);
    uint8_t* heapBlock = CMemoryManager::AllocateBytes(16 * kMiB + 1);
    // The heap serves only requests above 16 MiB: exactly 16 MiB is allocated normally, one byte
    // more is not.
    uint8_t* exact = CMemoryManager::AllocateBytes(16 * kMiB);
    ASSERT_NE(exact, nullptr);
    EXPECT_TRUE(exact < heapBlock || exact >= heapBlock + 64 * kMiB);
    // Another heap request still starts at the second grid step: the 16 MiB block took no room.
    uint8_t* next = CMemoryManager::AllocateBytes(17 * kMiB);
    EXPECT_EQ(next, heapBlock + 20 * kMiB);
    for (uint8_t** block : {&heapBlock, &exact, &next})
        CMemoryManager::FreeBytes(block);

    CMemoryManager::SetHeapSize(0);
    uint8_t* withoutHeap = CMemoryManager::AllocateBytes(17 * kMiB);
    ASSERT_NE(withoutHeap, nullptr);
    withoutHeap[17 * kMiB - 1] = 1;
    CMemoryManager::FreeBytes(&withoutHeap);
    uint8_t* none = nullptr;
    // A pointer to null and a null argument are both accepted and do nothing.
    CMemoryManager::FreeBytes(&none);
    CMemoryManager::FreeBytes(nullptr);
}

TEST_F(MemoryManagerTest, ResizingWithBlocksInUseDumpsThem)
{
    ASSERT_EQ(CMemoryManager::SetHeapSize(64 * kMiB), kVarOK);
    uint8_t* block = CMemoryManager::AllocateBytes(20 * kMiB);
    ASSERT_NE(block, nullptr);
    gDebugManager->ClearLogLines();
    // The block is still handed out, so the resize logs it, with its 20 MiB as 0x1400000, and goes
    // ahead all the same. The test does not touch block again.
    ASSERT_EQ(CMemoryManager::SetHeapSize(32 * kMiB), kVarOK);
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager:: (SetHeapSize) dump"));
    EXPECT_TRUE(lgtest::LogContains("size: 0x1400000"));
    uint8_t* fresh = CMemoryManager::AllocateBytes(20 * kMiB);
    ASSERT_NE(fresh, nullptr);
    gDebugManager->ClearLogLines();
    CMemoryManager::SetHeapSize(0);
    EXPECT_TRUE(lgtest::LogContains("CMemoryManager:: (SetHeapSize(0)) dump"));
}

}  // namespace

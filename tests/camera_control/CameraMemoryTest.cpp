// The camera's block pool and the burst timer's table: slot layout of mode 3, the multi-shot
// block and its reuse, blocks that follow a new block size, impossible sizes; the timer's
// rows, header, missing columns and clearing, on a hand-set clock.
#include "camera/control/BurstTimer.h"
#include "camera/control/CameraMemory.h"
#include "core/foundation/DebugManager.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using CameraControl::CCameraMemory;
using CameraControl::CCameraMemoryEntry;

// Checks the camera's block pool by writing whole blocks and reading them back, and the burst
// timer by the table it prints to the log. Each block gets its own value before any is read, so
// blocks that overlap show up as a wrong value, and the last element is the one checked because it
// lies at the far edge. The timer tests set the clock by hand and pick the table's lines out of
// the shared debug log, which has to be cleared first.
constexpr uint32_t kBlock = 1000;

// Writes every element of a block: the sanitizer reports a block that is shorter or freed.
void Fill(uint16_t* block, uint64_t elements, uint16_t value)
{
    for (uint64_t i = 0; i < elements; ++i)
        block[i] = value;
}

TEST(CameraMemory, SlotModeLaysNineSlotsOverTheBigAndSingleEntries)
{
    CCameraMemory memory;
    memory.SetBlockSize(kBlock);
    EXPECT_EQ(memory.SlotBuffer(0), nullptr) << "mode 2 has no slots";
    // Only now may slots be asked for; with nine of them the valid indices are 0 to 8.
    memory.SetMode(CCameraMemory::kSlotsMode, 9);

    std::vector<uint16_t*> slots;
    for (uint32_t i = 0; i < 9; ++i) {
        slots.push_back(memory.SlotBuffer(i));
        ASSERT_NE(slots.back(), nullptr) << i;
        Fill(slots.back(), kBlock, uint16_t(i));
    }
    // Slots 0-2 are the thirds of one allocation, 3-5 the single entries.
    EXPECT_EQ(slots[1], slots[0] + kBlock);
    EXPECT_EQ(slots[2], slots[0] + 2 * kBlock);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(slots[3 + size_t(i)], memory.EntryBuffer(i)) << i;
    // Says only that all nine differ. Where slots 6 to 8 come from is left open.
    EXPECT_EQ(std::set<uint16_t*>(slots.begin(), slots.end()).size(), 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        // Ownership must hold for an address inside a block, not just for its start.
        EXPECT_TRUE(memory.Owns(slots[i] + kBlock - 1)) << i;
        EXPECT_EQ(slots[i][kBlock - 1], i) << "no two slots overlap";
        EXPECT_EQ(memory.SlotBuffer(i), slots[i]) << "a slot keeps its block";
    }
    EXPECT_EQ(memory.SlotBuffer(9), nullptr);
    int outside = 0;
    EXPECT_FALSE(memory.Owns(&outside));
}

TEST(CameraMemory, ShotBufferGrowsForMoreShotsAndIsReused)
{
    CCameraMemory memory;
    memory.SetBlockSize(kBlock);
    EXPECT_EQ(memory.ShotBuffer(4), nullptr) << "only in mode 1";
    memory.SetMode(CCameraMemory::kMultiShotMode, 0);
    uint16_t* four = memory.ShotBuffer(4);
    ASSERT_NE(four, nullptr);
    // The two sizes used here fit nine blocks per shot plus three: 4 * 9 + 3 = 39, and 6 * 9 + 3 =
    // 57.
    Fill(four, 39 * kBlock, 1);
    uint16_t* six = memory.ShotBuffer(6);
    ASSERT_NE(six, nullptr);
    Fill(six, 57 * kBlock, 2);
    // From here on the old pointer may only be compared, not read or written.
    EXPECT_FALSE(memory.Owns(four)) << "the smaller block is given up";
    EXPECT_EQ(memory.ShotBuffer(4), six) << "a smaller request reuses the larger block";
    // 260 modulo 256 is 4, which the block for six shots already covers, so nothing is allocated.
    EXPECT_EQ(memory.ShotBuffer(260), six) << "the shot count counts modulo 256";
    // The two reuses left the contents alone.
    EXPECT_EQ(six[57 * kBlock - 1], 2);
}

TEST(CameraMemory, SlotsFollowANewBlockSize)
{
    CCameraMemory memory;
    memory.SetBlockSize(kBlock);
    memory.SetMode(CCameraMemory::kSlotsMode, 8);
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_NE(memory.SlotBuffer(i), nullptr);
    // The camera goes on to another image size without leaving slot mode.
    const uint32_t larger = 3 * kBlock;
    // The slots already hold blocks of 1000 elements. They must be replaced when next asked for,
    // or the fill of 3000 below would run past their end.
    memory.SetBlockSize(larger);
    std::set<uint16_t*> seen;
    for (uint32_t i = 0; i < 8; ++i) {
        uint16_t* slot = memory.SlotBuffer(i);
        ASSERT_NE(slot, nullptr) << i;
        Fill(slot, larger, uint16_t(i));
        EXPECT_TRUE(memory.Owns(slot + larger - 1)) << i;
        seen.insert(slot);
    }
    EXPECT_EQ(seen.size(), 8u);
    // A second pass, after all eight were filled: a slot that shared memory with a later one would
    // now hold that one's index.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(memory.SlotBuffer(i)[larger - 1], i) << "blocks of the new size do not overlap";
}

TEST(CameraMemory, ImpossibleSizesLeaveTheEntryEmpty)
{
    CCameraMemoryEntry entry;
    // The product does not fit in 64 bits, so it has to be refused before a wrapped size reaches
    // the allocator.
    EXPECT_FALSE(entry.Allocate(UINT64_MAX / 2, 4));
    EXPECT_EQ(entry.Buffer(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CCameraMemoryEntry::Allocate("));
    // The failed attempt leaves the entry usable: 3 * 2 is 6 bytes, rounded up to 8.
    ASSERT_TRUE(entry.Allocate(3, 2));
    EXPECT_EQ(entry.Bytes(), 8u) << "rounded up to a multiple of 4";
}

class BurstTimerTest : public testing::Test {
protected:
    void SetUp() override { gDebugManager->ClearLogLines(); }
    // The timer asks this function for the time, so a mark gets whatever now was set to just
    // before.
    CBurstTimer timer{[this] { return now; }};
    uint32_t now = 0;

    void MarkAt(uint32_t time, uint32_t id, uint32_t column)
    {
        now = time;
        timer.Mark(id, column);
    }
    std::vector<std::string> TableLines()
    {
        std::vector<std::string> lines;
        for (const std::string& line : gDebugManager->GetLogLines()) {
            // A row is an id followed by seven times with three decimals, one for each column of
            // the header. Whatever else is in the log is skipped.
            static const std::regex row(R"(^.*\s+\d+ +\d+\.\d{3}   +\d+\.\d{3}( +\d+\.\d{3}){5}$)");
            if (line.find("CBurstTimer Detected") != std::string::npos || std::regex_match(line, row))
                lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(BurstTimerTest, PrintsRowsForMarkedIdsOnlyAndClearsFinishedOnes)
{
    // The mark at 10000 becomes the zero of the table: 10250 prints as 0.250, 13125 as 3.125, and
    // the later mark of 7 at 12000 as 2.000. A column without a mark prints 0.000.
    MarkAt(10000, 5, CBurstTimer::kDetected);
    MarkAt(10250, 5, CBurstTimer::kFetchStart);
    MarkAt(11500, 7, CBurstTimer::kDetected);
    MarkAt(12000, 7, CBurstTimer::kDetected);  // the later mark wins
    MarkAt(13125, 5, CBurstTimer::kCaptureDone);
    MarkAt(14000, 8, CBurstTimer::kCaptureDone);  // no Detected: no row, but cleared

    timer.Print(true);
    const std::vector<std::string> lines = TableLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("CBurstTimer Detected FetchStart FetchEnd PreviewReady CaptureReady CaptureStart CaptureDone"),
              std::string::npos);
    EXPECT_NE(lines[1].find("          5    0.000      0.250    0.000        0.000        0.000        0.000       3.125"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("          7    2.000      0.000    0.000        0.000        0.000        0.000       0.000"),
              std::string::npos)
        << lines[2];
    // The count is of marks, not ids: both Detected marks of 7 are still there, though only the
    // later one is printed.
    EXPECT_EQ(timer.MarkCount(), 2u) << "the marks of 5 and 8 went, those of 7 stay";

    // Otherwise the lines of the first table would be counted again.
    gDebugManager->ClearLogLines();
    timer.Print(false);
    EXPECT_EQ(TableLines().size(), 2u) << "header and the row of 7";
}

TEST_F(BurstTimerTest, NoMarksPrintNothing)
{
    // Without marks even the header is left out.
    timer.Print(true);
    EXPECT_TRUE(TableLines().empty());
}

}  // namespace

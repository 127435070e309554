// Frame buffers of the live stream: block layout and counters.
#include "cordexa/StreamBuffer.h"

#include <gtest/gtest.h>

namespace {

// Checks how one buffer is divided into consecutive blocks and how its queue and transfer counters
// move. A buffer starts as a single block, resizing replaces that layout, and validity depends on
// the bytes received as well as on the flag.
TEST(StreamBuffer, NewBufferIsOneFreeValidBlock)
{
    USB::StreamBuffer buffer(4096);
    EXPECT_EQ(buffer.TotalSize(), 4096u);
    EXPECT_EQ(buffer.TotalBlocks(), 1u);
    EXPECT_EQ(buffer.Block(0), buffer.Data());
    EXPECT_EQ(buffer.BlockSize(0), 4096u);
    EXPECT_EQ(buffer.Block(1), nullptr);
    EXPECT_EQ(buffer.State(), USB::StreamBuffer::STATE_FREE);
    EXPECT_FALSE(buffer.IsValid());  // valid, but nothing received yet
    buffer.UpdateTransferredBytes(4096);
    EXPECT_TRUE(buffer.IsValid());
}

TEST(StreamBuffer, ResizeBlocksLaysThemOutInOrder)
{
    USB::StreamBuffer buffer(100);
    const std::vector<size_t> plan{1000, 2000, 300};
    buffer.ResizeBlocks(plan);
    // The total follows the plan, 1000 + 2000 + 300, not the 100 bytes given at construction.
    EXPECT_EQ(buffer.TotalSize(), 3300u);
    ASSERT_EQ(buffer.TotalBlocks(), 3u);
    EXPECT_EQ(buffer.Block(0), buffer.Data());
    EXPECT_EQ(buffer.Block(1), buffer.Data() + 1000);
    EXPECT_EQ(buffer.Block(2), buffer.Data() + 3000);
    EXPECT_EQ(buffer.BlockSize(2), 300u);
    EXPECT_TRUE(buffer.IsBlockSizesEqual(plan));
    // Same total of 3300, but split differently, so the sum alone is not enough.
    EXPECT_FALSE(buffer.IsBlockSizesEqual({1000, 2300}));
    EXPECT_FALSE(buffer.IsBlockSizesEqual({1000, 2000}));

    // Moving the start by 500 shortens the block from 2000 to 1500, so its end stays at offset
    // 3000.
    buffer.UpdateBlockPos(1, 500);
    EXPECT_EQ(buffer.Block(1), buffer.Data() + 1500);
    EXPECT_EQ(buffer.BlockSize(1), 1500u);
}

TEST(StreamBuffer, BlockCountersAndReset)
{
    USB::StreamBuffer buffer(10);
    buffer.ResizeBlocks({4, 4, 2});
    buffer.IncreaseQueuedBlocks();
    buffer.IncreaseQueuedBlocks();
    EXPECT_EQ(buffer.RemainingUnqueuedBlocks(), 1u);
    buffer.DecreaseQueuedBlocks();
    buffer.IncreaseTransferredBlocks();
    buffer.UpdateTransferredBytes(4);
    buffer.SetValid(false);
    EXPECT_EQ(buffer.RemainingTransferredBlocks(), 2u);
    // A transferred block does not count as unqueued again: 3 blocks - 1 transferred - 1 queued =
    // 1.
    EXPECT_EQ(buffer.RemainingUnqueuedBlocks(), 1u);
    buffer.Reset();
    EXPECT_EQ(buffer.TransferredBlocks(), 0u);
    EXPECT_EQ(buffer.QueuedBlocks(), 0u);
    EXPECT_EQ(buffer.TransferredBytes(), 0u);
    // All 10 bytes (4 + 4 + 2) arrive, so IsValid can hold only if Reset also undid
    // SetValid(false).
    buffer.UpdateTransferredBytes(10);
    EXPECT_TRUE(buffer.IsValid());
    buffer.DecreaseQueuedBlocks();  // never below zero
    EXPECT_EQ(buffer.QueuedBlocks(), 0u);
}

}  // namespace

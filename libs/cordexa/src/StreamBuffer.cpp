/*
 * Manages one heap allocation split into consecutive blocks, together with counts of queued and
 * transferred blocks. It starts as a single block; ResizeBlocks lays out new ones, and
 * UpdateBlockPos moves the position from which Block and BlockSize compute the free part. Nothing
 * here takes a lock.
 */
#include "cordexa/StreamBuffer.h"

#include "cordexa/Debug.h"

#include <numeric>

namespace USB {

// The memory is left uninitialised. Size 0 still allocates one byte, so the data pointer is not
// null.
StreamBuffer::StreamBuffer(size_t size)
    : mTotalSize(size), mCapacity(size), mData(std::make_unique_for_overwrite<uint8_t[]>(size > 0 ? size : 1))
{
    mBlocks.push_back(BlockInfo{mData.get(), size, 0, 0});
}

uint8_t* StreamBuffer::Block(size_t index)
{
    if (index >= mBlocks.size())
        return nullptr;
    const BlockInfo& block = mBlocks[index];
    return block.start + block.offset + block.position;
}

// Gives the space left after the current position, not the full size: a block of 100 at position
// 30 yields 70.
size_t StreamBuffer::BlockSize(size_t index) const
{
    if (index >= mBlocks.size())
        return 0;
    const BlockInfo& block = mBlocks[index];
    return block.position < block.size ? block.size - block.position : 0;
}

void StreamBuffer::UpdateBlockPos(size_t index, size_t position)
{
    // A position equal to the size marks a full block; anything larger is silently ignored.
    if (index < mBlocks.size() && position <= mBlocks[index].size)
        mBlocks[index].position = position;
}

void StreamBuffer::ResizeBlocks(const std::vector<size_t>& sizes)
{
    const size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
    // Reallocates only when the total changes, which invalidates pointers obtained from Block.
    // With an equal total the memory and its contents stay.
    if (total != mCapacity) {
        mData = std::make_unique_for_overwrite<uint8_t[]>(total > 0 ? total : 1);
        mCapacity = total;
    }
    mTotalSize = total;
    mBlocks.clear();
    size_t offset = 0;
    for (size_t size : sizes) {
        // Sizes 100 and 50 give offsets 0 and 100. Positions restart at 0, but the transfer
        // counters are left alone.
        mBlocks.push_back(BlockInfo{mData.get(), size, 0, offset});
        offset += size;
    }
}

bool StreamBuffer::IsBlockSizesEqual(const std::vector<size_t>& sizes) const
{
    if (sizes.size() != mBlocks.size())
        return false;
    size_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] != mBlocks[i].size)
            return false;
        total += sizes[i];
    }
    return total == mTotalSize;
}

// Block layout and positions are kept; only the counters and the valid flag change.
void StreamBuffer::Reset()
{
    mTransferredBytes = 0;
    mTransferredBlocks = 0;
    mQueuedBlocks = 0;
    mValid = true;
}

void StreamBuffer::DecreaseQueuedBlocks()
{
    // The count is unsigned, so going below zero would wrap to a huge value.
    if (mQueuedBlocks > 0)
        --mQueuedBlocks;
}

size_t StreamBuffer::RemainingTransferredBlocks() const
{
    return mTransferredBlocks < mBlocks.size() ? mBlocks.size() - mTransferredBlocks : 0;
}

size_t StreamBuffer::RemainingUnqueuedBlocks() const
{
    const size_t used = mTransferredBlocks + mQueuedBlocks;
    // Of 5 blocks with 2 transferred and 1 queued, 2 remain. The comparison keeps the subtraction
    // from wrapping.
    return used < mBlocks.size() ? mBlocks.size() - used : 0;
}

void StreamBuffer::Print() const
{
    Core::debug_print_func(4, "Print", "Size: %d", static_cast<int>(mTotalSize));
    Core::debug_print_func(4, "Print", "Transferred blocks: %d", static_cast<int>(mTransferredBlocks));
    Core::debug_print_func(4, "Print", "Queued blocks: %d", static_cast<int>(mQueuedBlocks));
    Core::debug_print_func(4, "Print", "State: %d", static_cast<int>(mState));
    Core::debug_print_func(4, "Print", "Total blocks: %d", static_cast<int>(mBlocks.size()));
    Core::debug_print_func(4, "Print", "Transferred bytes: %d", static_cast<int>(mTransferredBytes));
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        const BlockInfo& block = mBlocks[i];
        Core::debug_print_func(4, "Print", "Block %d", static_cast<int>(i));
        Core::debug_print_func(4, "Print", "- TotalSize: %d", static_cast<int>(block.size));
        Core::debug_print_func(4, "Print", "- RemainingSize: %d", static_cast<int>(block.size - block.position));
        Core::debug_print_func(4, "Print", "- CurrentPos: %d", static_cast<int>(block.position));
        Core::debug_print_func(4, "Print", "- Offset: %d", static_cast<int>(block.offset));
    }
}

}  // namespace USB

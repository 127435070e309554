#pragma once
// One frame buffer of the live stream: data cut into blocks that transfers fill.

#include "cordexa/Cordexa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace USB {

/// A frame buffer of the stream. While handed out to the reader the stream never touches
/// it, until the reader's next request.
class CORDEXA_EXPORT StreamBuffer {
public:
    enum State_t { STATE_FREE = 0, STATE_FILLING = 1, STATE_HANDED_OUT = 2, STATE_READY = 3 };
    enum StateChangeRequest_t { RESET = 0, FRAME_RECEIVED = 1, FRAME_REQUESTED = 2 };

    /// The bytes from `offset` to `offset + size` of the data; `position` counts bytes
    /// already written into the block.
    struct BlockInfo {
        uint8_t* start;
        size_t size;
        size_t position;
        size_t offset;
    };

    /// A buffer of `size` bytes with one block over all of it; valid and free.
    explicit StreamBuffer(size_t size);

    uint8_t* Data() { return mData.get(); }
    const uint8_t* Data() const { return mData.get(); }
    size_t TotalSize() const { return mTotalSize; }
    size_t TotalBlocks() const { return mBlocks.size(); }
    /// Where the next byte of block `index` goes; null when the index is out of range.
    uint8_t* Block(size_t index);
    /// Bytes still free in block `index` (0 when out of range).
    size_t BlockSize(size_t index) const;
    void UpdateBlockPos(size_t index, size_t position);
    /// Rebuilds the blocks from `sizes` one after the other from offset 0; reallocates
    /// the data when the total changes.
    void ResizeBlocks(const std::vector<size_t>& sizes);
    bool IsBlockSizesEqual(const std::vector<size_t>& sizes) const;

    State_t State() const { return mState; }
    void SetState(State_t state) { mState = state; }
    /// Clears the counters and marks the buffer valid.
    void Reset();
    /// Valid and every byte of the total size received.
    bool IsValid() const { return mValid && mTransferredBytes == mTotalSize; }
    void SetValid(bool valid) { mValid = valid; }
    void IncreaseTransferredBlocks() { ++mTransferredBlocks; }
    size_t TransferredBlocks() const { return mTransferredBlocks; }
    void IncreaseQueuedBlocks() { ++mQueuedBlocks; }
    void DecreaseQueuedBlocks();
    size_t QueuedBlocks() const { return mQueuedBlocks; }
    void SetQueuedBlocks(size_t blocks) { mQueuedBlocks = blocks; }
    size_t RemainingTransferredBlocks() const;
    size_t RemainingUnqueuedBlocks() const;
    void UpdateTransferredBytes(size_t bytes) { mTransferredBytes += bytes; }
    size_t TransferredBytes() const { return mTransferredBytes; }
    /// Sets the total size field only.
    void SetTransferSize(size_t size) { mTotalSize = size; }
    /// Logs the buffer's counters and blocks.
    void Print() const;

private:
    size_t mTotalSize = 0;
    size_t mCapacity = 0;
    std::unique_ptr<uint8_t[]> mData;
    std::vector<BlockInfo> mBlocks;
    size_t mTransferredBlocks = 0;
    size_t mQueuedBlocks = 0;
    size_t mTransferredBytes = 0;
    bool mValid = true;
    State_t mState = STATE_FREE;
    std::mutex mLock;  // kept for callers that share a buffer; the buffer itself never takes it
};

}  // namespace USB

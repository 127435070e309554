/*
 * Serves reads and writes from one block of memory through a moving position, on a caller's block
 * of fixed size or on an owned one that grows with realloc when a write does not fit. The position
 * never passes size_: every change to it is checked or clamped against size_, and size_ never
 * shrinks after construction. The bounds tests depend on this, because size_ - position_ is
 * unsigned and would wrap to a huge value otherwise.
 */
#include "core/foundation/StreamDirectMemory.h"

#include "core/foundation/DebugManager.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
// An owned stream created empty still needs a step to grow by.
constexpr uint64_t kDefaultGrowthStep = 65536;
}

CStreamDirectMemory::CStreamDirectMemory(void* memory, uint64_t size)
{
    SetSwap(false);
    if (memory != nullptr) {
        data_ = static_cast<uint8_t*>(memory);
        size_ = size;
        return;
    }
    owned_ = true;
    step_ = size > 0 ? size : kDefaultGrowthStep;
    if (size == 0)
        return;
    data_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (data_ == nullptr) {
        DebugLog("CStreamDirectMemory::CStreamDirectMemory could not allocate memory of size %llu",
                 static_cast<unsigned long long>(size));
        // size_ stays 0 here but owned_ and step_ are set, so a later write tries to allocate
        // again: realloc on a null data_ acts as malloc.
        return;
    }
    size_ = size;
}

CStreamDirectMemory::~CStreamDirectMemory()
{
    if (owned_)
        std::free(data_);
}

void CStreamDirectMemory::ReadBytes(void* dst, size_t count)
{
    if (dst == nullptr || count == 0)
        return;
    // All or nothing: a read that does not fit gives only zeros and leaves the position where it
    // was, so the bytes that remain can still be read with a smaller count.
    if (count > size_ - position_) {
        DebugLog("CStreamDirectMemory::ReadBytes( ), reads beond the size of the stream. position: %llu, count: %llu, size: %llu",
                 static_cast<unsigned long long>(position_), static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(size_));
        std::memset(dst, 0, count);
        return;
    }
    std::memcpy(dst, data_ + position_, count);
    position_ += count;
}

int32_t CStreamDirectMemory::WriteBytes(const void* src, size_t count)
{
    if (count == 0)
        return 0;
    if (owned_ && count > size_ - position_) {
        // Grow by as many whole steps as the count needs.
        uint64_t steps = (count - 1) / step_ + 1;
        // With a step of 100, size 100, position 90 and count 150, steps is 2 and the new size
        // 300, enough for the 240 needed. The count is not reduced by the free space, so one
        // growth is enough wherever the position is.
        uint64_t newSize = size_ + step_ * steps;
        bool overflow = steps > UINT64_MAX / step_ || newSize < size_ || newSize > SIZE_MAX;
        void* grown = overflow ? nullptr : std::realloc(data_, static_cast<size_t>(newSize));
        if (grown == nullptr) {
            DebugLog("Could not extend buffer to size %llu", static_cast<unsigned long long>(newSize));
        } else {
            data_ = static_cast<uint8_t*>(grown);
            size_ = newSize;
        }
    }
    if (count > size_ - position_)
        throw std::runtime_error("Writing past eof direct memory");
    std::memcpy(data_ + position_, src, count);
    position_ += count;
    return 0;
}

void CStreamDirectMemory::SetPosition(uint64_t offset)
{
    if (offset > size_) {
        DebugLog("CStreamDirectMemory::SetPosition( %llu ) is larger than the size: %llu",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size_));
        // Seeking never grows the block; a write from the clamped position appends at the end.
        position_ = size_;
        return;
    }
    position_ = offset;
}

// Little-endian data is already in memory order: one block copy, no swapping.
static_assert(std::endian::native == std::endian::little, "the block-copy path assumes a little-endian host");
void CStreamDirectMemory::ReadShortArray(uint16_t* dst, uint32_t count)
{
    if (GetSwap()) {
        CStream::ReadShortArray(dst, count);
        return;
    }
    // The count is widened before it is doubled, so a count above 2^31 does not wrap in 32 bits.
    ReadBytes(dst, 2 * static_cast<size_t>(count));
}

void CStreamDirectMemory::WriteShortArray(const uint16_t* src, uint32_t count)
{
    if (GetSwap()) {
        CStream::WriteShortArray(src, count);
        return;
    }
    WriteBytes(src, 2 * static_cast<size_t>(count));
}

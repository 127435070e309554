/*
 * Hands out byte blocks from ordinary allocation, anonymous mappings and one process-wide heap,
 * and takes each back by the route it came from. CLargeBuffer notes in mapped_ and reused_ whether
 * Reset must free, unmap or park its block; parked mappings wait in two process-wide places under
 * a mutex, where AllocateReused looks first. CMemoryManager carves large requests out of a single
 * buffer, and FreeBytes tells heap blocks from malloc'd ones by finding them in the map of blocks
 * handed out. SetHeapSize takes no lock, so it must not overlap with other uses of the heap.
 */
#include "core/foundation/MemoryBuffers.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

void sFreeDeleter::operator()(uint8_t* bytes) const
{
    std::free(bytes);
}

uintptr_t AlignPointer(uintptr_t address, uint64_t alignment)
{
    // An alignment of 0 would divide by zero in the remainder below.
    if (alignment < 2)
        return address;
    // Overshoots, then cuts back: with alignment 4096, address 4097 becomes 8192, while 4096 goes
    // to 8191 and back to 4096. The remainder also serves alignments that are not powers of two.
    // The sum must not pass UINTPTR_MAX, or it wraps to a small address.
    const uintptr_t rounded = address + static_cast<uintptr_t>(alignment - 1);
    return rounded - rounded % static_cast<uintptr_t>(alignment);
}

bool AdviseHugePages(void* block, size_t bytes)
{
    constexpr size_t kPage = CLargeBuffer::kHugePageBytes;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    // The last test keeps start + bytes from wrapping further down.
    if (block == nullptr || bytes < kPage || start > UINTPTR_MAX - bytes)
        return false;
    // The start rounds up and the end down, so the advice never reaches memory outside the block.
    // 3 MiB starting at 1 MiB hold one whole page, from 2 to 4 MiB; 2 MiB starting there hold
    // none, as both bounds become 2 MiB.
    const uintptr_t first = AlignPointer(start, kPage);
    const uintptr_t end = (start + bytes) / kPage * kPage;
    if (first >= end)
        return false;
    return madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) == 0;
}

// At least 1, so that alignment_ - 1 in Allocate cannot wrap to the largest value.
CAlignedBuffer::CAlignedBuffer(uint64_t alignment) : alignment_(alignment == 0 ? 1 : alignment) {}

CAlignedBuffer::~CAlignedBuffer() = default;

uint8_t* CAlignedBuffer::Allocate(size_t size)
{
    // The old block goes first, so the two are never held together and a failed call leaves the
    // buffer empty.
    block_.reset();
    allocated_ = 0;
    // Tested by subtraction, because the sum itself could wrap and give a block that is too small.
    if (alignment_ - 1 > SIZE_MAX - size)
        return nullptr;
    // The extra bytes leave room to move the start up: size 100 at alignment 4096 takes 4195
    // bytes, and a move of 4095 still leaves 100.
    const size_t total = size + static_cast<size_t>(alignment_ - 1);
    block_.reset(static_cast<uint8_t*>(std::malloc(total)));
    if (!block_)
        return nullptr;
    allocated_ = total;
    // block_ keeps the address malloc returned, the only one free accepts; the caller gets the
    // aligned one.
    return reinterpret_cast<uint8_t*>(AlignPointer(reinterpret_cast<uintptr_t>(block_.get()), alignment_));
}

CLongAlignedBuffer::CLongAlignedBuffer(size_t n) : size_(n / 4 * 4 + 4)
{
    // Made in the body because block_ is declared before size_ and would be initialised before it.
    // The array starts as zeros, and a failure throws instead of giving null.
    block_ = std::make_unique<uint8_t[]>(size_);
}

CLongAlignedBuffer::~CLongAlignedBuffer() = default;

namespace {

// The mappings the last reused blocks left behind (constant-initialised: blocks freed while
// the program ends still find them). Two: a capture's data and its raw file's pixels are
// alive together, one after the other capture after capture.
struct sLargeSpare {
    uint8_t* data = nullptr;
    size_t length = 0;
};
constexpr int kLargeSpareCount = 2;
std::mutex sLargeSpareMutex;  // guards sLargeSpares
sLargeSpare sLargeSpares[kLargeSpareCount];

using tLargeSpares = std::array<sLargeSpare, kLargeSpareCount>;

// Takes every kept mapping; the caller holds sLargeSpareMutex.
tLargeSpares TakeSparesLocked()
{
    tLargeSpares taken;
    // Emptying each place as it is copied passes ownership to the caller, who must unmap what it
    // gets.
    for (int i = 0; i < kLargeSpareCount; ++i)
        taken[size_t(i)] = std::exchange(sLargeSpares[i], sLargeSpare{});
    return taken;
}

// Unmaps mappings taken from the spares, outside the lock.
void UnmapSpares(const tLargeSpares& spares)
{
    for (const sLargeSpare& spare : spares) {
        if (spare.data != nullptr)
            munmap(spare.data, spare.length);
    }
}

}  // namespace

// mapped_ and reused_ are cleared in the source too, so its destructor neither frees nor parks the
// block that moved.
CLargeBuffer::CLargeBuffer(CLargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)), reused_(std::exchange(other.reused_, false))
{
}

CLargeBuffer& CLargeBuffer::operator=(CLargeBuffer&& other) noexcept
{
    // Without this test a self-assignment would release the very block it is to keep.
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        reused_ = std::exchange(other.reused_, false);
    }
    return *this;
}

CLargeBuffer::~CLargeBuffer()
{
    Reset();
}

void CLargeBuffer::Reset()
{
    if (data_ != nullptr) {
        if (mapped_ > 0 && reused_) {
            // Into a free place, else over a mapping of another length, else over the first.
            sLargeSpare evicted;
            {
                std::lock_guard<std::mutex> lock(sLargeSpareMutex);
                // With 8 and 32 MiB parked and an 8 MiB block coming in, the 32 MiB mapping gives
                // way and two of 8 MiB remain.
                sLargeSpare* place = &sLargeSpares[0];
                for (sLargeSpare& spare : sLargeSpares) {
                    if (spare.data == nullptr) {
                        place = &spare;
                        break;
                    }
                    if (spare.length != mapped_)
                        place = &spare;
                }
                // The displaced mapping is only taken out here and unmapped after the lock ends,
                // so other threads do not wait for the system call.
                evicted = std::exchange(*place, sLargeSpare{data_, mapped_});
            }
            if (evicted.data != nullptr)
                munmap(evicted.data, evicted.length);
        } else if (mapped_ > 0) {
            munmap(data_, mapped_);
        } else {
            std::free(data_);
        }
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    reused_ = false;
}

bool CLargeBuffer::AllocateReused(size_t size)
{
    // This may park the buffer's own mapping, which the search below then hands straight back if
    // the length still fits.
    Reset();
    if (size >= kMappedThreshold && size <= size_t(PTRDIFF_MAX) - 2 * kHugePageBytes) {
        // Lengths are compared after rounding, so requests for 9 and 10 MiB share one 10 MiB
        // mapping.
        const size_t length = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        tLargeSpares others;
        {
            std::lock_guard<std::mutex> lock(sLargeSpareMutex);
            for (sLargeSpare& spare : sLargeSpares) {
                if (spare.data != nullptr && spare.length == length) {
                    // Emptying the place under the lock keeps two buffers from getting the same
                    // mapping.
                    data_ = std::exchange(spare, sLargeSpare{}).data;
                    size_ = size;
                    mapped_ = length;
                    reused_ = true;
                    return true;
                }
            }
            // None of this length: the kept ones are of a size no longer asked for.
            others = TakeSparesLocked();
        }
        // Unmapped before the new block is made, so the stale mappings do not add to peak memory.
        UnmapSpares(others);
    }
    if (!Allocate(size, false))
        return false;
    // Only a mapping can be parked; after a fall-back to malloc the flag stays false and Reset
    // frees the block.
    reused_ = IsMapped();
    return true;
}

// Reaches parked mappings only: a reused block still in use is parked when it is freed later.
void CLargeBuffer::ReleaseSpare()
{
    tLargeSpares others;
    {
        std::lock_guard<std::mutex> lock(sLargeSpareMutex);
        others = TakeSparesLocked();
    }
    UnmapSpares(others);
}

bool CLargeBuffer::Allocate(size_t size, bool zeroed)
{
    Reset();
    // Success with a null Data(), so callers must judge by the return value and not by the
    // pointer.
    if (size == 0)
        return true;
    // No object may be larger than the address difference type holds.
    if (size > size_t(PTRDIFF_MAX) - 2 * kHugePageBytes) {
        DebugLog("Error! CLargeBuffer::Allocate(%llu) no block of that size", (unsigned long long)size);
        return false;
    }
    if (size >= kMappedThreshold) {
        // Map one huge page more than needed and cut the mapping down to the aligned part,
        // so that the block starts and ends on 2 MiB boundaries.
        const size_t length = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        // mmap aligns only to the system's page size. For a length of 4 MiB, 6 MiB are reserved;
        // if they start at 5 MiB, the block starts at 6 MiB and 1 MiB is cut off at either end.
        const size_t reserve = length + kHugePageBytes;
        void* base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(base);
            const uintptr_t aligned = AlignPointer(start, kHugePageBytes);
            const size_t head = aligned - start;
            const size_t tail = reserve - head - length;
            if (head > 0)
                munmap(base, head);
            if (tail > 0)
                munmap(reinterpret_cast<void*>(aligned + length), tail);
            // The result is ignored, since a refusal costs speed only.
            AdviseHugePages(reinterpret_cast<void*>(aligned), length);
            data_ = reinterpret_cast<uint8_t*>(aligned);
            size_ = size;
            mapped_ = length;
            return true;
        }
        DebugLog("Warning! CLargeBuffer::Allocate(%llu) mapping refused; trying malloc", (unsigned long long)size);
    }
    // mapped_ is still 0 here, also after a refused mapping, which is how Reset knows to call
    // free.
    data_ = static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
    if (data_ == nullptr) {
        DebugLog("Error! CLargeBuffer::Allocate(%llu) no memory", (unsigned long long)size);
        return false;
    }
    size_ = size;
    return true;
}

namespace {

// The one heap. Created and deleted only by SetHeapSize, which runs while no other thread
// uses the heap; every other access only reads the pointer.
std::unique_ptr<CMemoryManager> sManager;

// The log's %x conversions show the low 32 bits of addresses and sizes.
unsigned Low32(uint64_t value)
{
    return static_cast<unsigned>(value & 0xFFFFFFFFu);
}

unsigned Low32(const void* address)
{
    return Low32(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace

CMemoryManager::CMemoryManager(CKey /*key*/) : mutex_(CMutexMac::Create()) {}

CMemoryManager::~CMemoryManager() = default;

// Heap blocks must all be back before this call: their records vanish with the map, and FreeBytes
// would then pass an address inside the buffer to free.
ResultCode CMemoryManager::SetHeapSize(uint64_t bytes)
{
    if (bytes == 0) {
        if (sManager && !sManager->blocks_.empty())
            sManager->DumpLocked("SetHeapSize(0)");
        sManager.reset();
        return kVarOK;
    }
    if (!sManager)
        sManager = std::make_unique<CMemoryManager>(CKey());
    CMemoryManager& m = *sManager;
    if (!m.blocks_.empty())
        m.DumpLocked("SetHeapSize");
    // The old buffer goes before the new one is reserved, so both need not fit at once. If
    // reserving fails, the manager stays with no buffer and AllocateBytes falls back to malloc.
    m.buffer_.reset();
    m.bufferSize_ = 0;
    m.blocks_.clear();
    if (bytes > SIZE_MAX)
        return kVarNOTSET;
    m.buffer_.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes))));
    if (!m.buffer_)
        return kVarNOTSET;
    m.bufferSize_ = bytes;
    return kVarOK;
}

uint8_t* CMemoryManager::AllocateBytes(uint64_t n)
{
    if (n > kLargeBlock) {
        if (sManager) {
            CMemoryManager& m = *sManager;
            // The protector releases the mutex on every way out of this block, the heap-full
            // fall-back included.
            CMutexProtector lock(m.mutex_.get());
            // The mask works because kGrid is a power of two: 16777217 bytes become 20971520, five
            // grid steps.
            const uint64_t a = (n + kGrid - 1) & ~(kGrid - 1);
            // First fit: offsets from the buffer's start, so that no pointer past the buffer
            // is ever formed.
            uint64_t start = 0;
            // The map is in address order, and start is the end of the block before. With 20 MiB
            // blocks at 0 and 40 MiB, a 20 MiB request stops at the gap at 20 MiB, while a 24 MiB
            // one passes it and ends at 60 MiB.
            for (const auto& [blockStart, length] : m.blocks_) {
                const auto offset = static_cast<uint64_t>(blockStart - m.buffer_.get());
                if (offset >= start + a)
                    break;
                start = offset + length;
            }
            // Covers the room behind the last block too. Testing start first keeps the subtraction
            // from wrapping.
            if (m.buffer_ && start <= m.bufferSize_ && a <= m.bufferSize_ - start) {
                uint8_t* block = m.buffer_.get() + start;
                m.blocks_[block] = a;
                return block;
            }
            DebugLog("CMemoryManager::AllocateBytes(%ld) heap full, try normal allocation", static_cast<long>(n));
            m.DumpLocked("AllocateBytes");
        } else {
            DebugLog("CMemoryManager::AllocateBytes(%ld) heap full, try normal allocation", static_cast<long>(n));
        }
    }
    auto* block = n <= SIZE_MAX ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n))) : nullptr;
    if (block == nullptr)
        DebugLog("CMemoryManager::AllocateBytes(%ld) buffer = NULL", static_cast<long>(n));
    return block;
}

void CMemoryManager::FreeBytes(uint8_t** block)
{
    if (block == nullptr || *block == nullptr)
        return;
    bool fromHeap = false;
    if (sManager) {
        CMutexProtector lock(sManager->mutex_.get());
        // The erase count tells in one step whether the block was the heap's. Free space is not
        // recorded, so neighbouring gaps join by themselves.
        fromHeap = sManager->blocks_.erase(*block) > 0;
    }
    if (!fromHeap)
        std::free(*block);
    *block = nullptr;
}

void CMemoryManager::dump(const char* label)
{
    if (!sManager)
        return;
    CMutexProtector lock(sManager->mutex_.get());
    sManager->DumpLocked(label);
}

void CMemoryManager::DumpLocked(const char* label)
{
    // The caller holds the mutex or, in SetHeapSize, is the heap's only user.
    if (gDebugManager == nullptr)
        return;
    gDebugManager->Log("CMemoryManager:: (%s) dump buffer start 0x%x, total size: 0x%x", label != nullptr ? label : "",
                       Low32(buffer_.get()), Low32(bufferSize_));
    uint64_t used = 0;
    uint64_t largest = 0;
    uint64_t previous = 0;  // offset of the previous block start, the buffer's start at first
    for (const auto& [start, length] : blocks_) {
        gDebugManager->Log("CMemoryManager::dump 0x%x, size: 0x%x", Low32(start), Low32(length));
        const auto offset = static_cast<uint64_t>(start - buffer_.get());
        largest = std::max(largest, offset - previous);
        previous = offset;
        used += length;
    }
    if (bufferSize_ >= previous)
        largest = std::max(largest, bufferSize_ - previous);
    gDebugManager->Log("CMemoryManager:: max 0x%x, used 0x%x, largest chunk 0x%x", Low32(bufferSize_), Low32(used),
                       Low32(largest));
}

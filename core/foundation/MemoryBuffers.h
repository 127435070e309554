#pragma once
// Owned memory blocks for device and vector code, and CMemoryManager, the process-wide
// private heap for very large blocks: one buffer reserved up front and carved on a 4 MiB
// grid, with ordinary allocation as the fall-back.

#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CXMutex;

/// Frees memory that came from malloc: the blocks here can be large and their allocation
/// may fail, which is reported as null rather than thrown.
struct sFreeDeleter {
    void operator()(uint8_t* bytes) const;
};

/// The smallest multiple of `alignment` not below `address`; the address itself for an
/// alignment below 2.
uintptr_t AlignPointer(uintptr_t address, uint64_t alignment);

/// Offers the whole 2 MiB pages inside [block, block + bytes) for transparent huge pages, so
/// that first touching a large zero-filled block costs one page fault per 2 MiB instead of
/// one per 4 KiB where the kernel allows it. Advice only: the contents do not change, and a
/// kernel without transparent huge pages keeps 4 KiB pages. False when the range holds no
/// whole huge page or the kernel refuses the advice.
bool AdviseHugePages(void* block, size_t bytes);

/// An owned heap block whose usable start is aligned to a boundary.
class CAlignedBuffer {
public:
    /// An alignment of 0 is taken as 1.
    explicit CAlignedBuffer(uint64_t alignment);
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;
    ~CAlignedBuffer();

    /// Frees the previous block and allocates size + alignment - 1 bytes; returns the aligned
    /// address inside it, valid until the next Allocate or the destructor. Null when the
    /// allocation fails.
    uint8_t* Allocate(size_t size);
    uint64_t GetAlignment() const { return alignment_; }
    /// The bytes of the whole block (0 before the first Allocate).
    size_t GetAllocatedSize() const { return allocated_; }

private:
    std::unique_ptr<uint8_t, sFreeDeleter> block_;
    size_t allocated_ = 0;
    uint64_t alignment_;
};

/// An owned byte array with room for n bytes rounded up to whole 32-bit words, plus one more
/// word when n is already a multiple of 4: (n / 4) * 4 + 4 bytes.
class CLongAlignedBuffer {
public:
    explicit CLongAlignedBuffer(size_t n);
    CLongAlignedBuffer(const CLongAlignedBuffer&) = delete;
    CLongAlignedBuffer& operator=(const CLongAlignedBuffer&) = delete;
    virtual ~CLongAlignedBuffer();

    uint8_t* GetData() { return block_.get(); }
    size_t GetSize() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> block_;
    size_t size_;
};

/// An owned block for large pixel and stream buffers. From kMappedThreshold bytes on it is
/// mapped anonymously on a 2 MiB boundary and marked for transparent huge pages, so that the
/// first touch of the block costs one page fault per 2 MiB instead of one per 4 KiB where
/// the kernel allows it; smaller blocks, and large ones when the mapping is refused, come
/// from malloc. Mapped blocks always read as zeros (the kernel gives zero pages); malloc'd
/// ones only when Allocate was asked for zeros. A block from AllocateReused may hold the old
/// bytes of the one before it.
class CLargeBuffer {
public:
    /// Blocks of at least this many bytes are mapped.
    static constexpr size_t kMappedThreshold = size_t(4) << 20;
    /// The boundary and granule of mapped blocks.
    static constexpr size_t kHugePageBytes = size_t(2) << 20;

    CLargeBuffer() = default;
    CLargeBuffer(CLargeBuffer&& other) noexcept;
    CLargeBuffer& operator=(CLargeBuffer&& other) noexcept;
    CLargeBuffer(const CLargeBuffer&) = delete;
    CLargeBuffer& operator=(const CLargeBuffer&) = delete;
    ~CLargeBuffer();

    /// Frees the previous block and gets one of size bytes (0 frees only). zeroed: the block
    /// must read as zeros; leave it false where the caller writes every byte anyway. False,
    /// with the buffer empty and a log line, when no memory can be had.
    bool Allocate(size_t size, bool zeroed);
    /// As Allocate without zeros, for a block the caller overwrites whole before it reads
    /// it: a mapped block takes a mapping such a block left when it was freed, if it has
    /// the same length (its old bytes still in it), and leaves its own behind when it is
    /// freed. Two mappings at most are kept so, process-wide; a request of a length none of
    /// them has unmaps them. This spares the kernel's clearing of fresh pages for buffers of
    /// one size made capture after capture (a capture's data and its raw file's pixels).
    bool AllocateReused(size_t size);
    /// Unmaps the mappings reused blocks left behind, if any.
    static void ReleaseSpare();
    void Reset();

    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    bool IsEmpty() const { return data_ == nullptr; }
    /// Whether the block is mapped (and was offered huge pages) rather than malloc'd.
    bool IsMapped() const { return mapped_ > 0; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes of the mapping at data_, 0 for a malloc'd block
    bool reused_ = false;  // from AllocateReused: the mapping is kept as the spare when freed
};

/// The private heap. All operations reach the one instance, which SetHeapSize creates and
/// deletes. AllocateBytes and FreeBytes may be called from any thread; SetHeapSize only while
/// no block of the heap is in use.
class CMemoryManager {
public:
    /// Requests above this size are served from the heap; smaller ones never are.
    static constexpr uint64_t kLargeBlock = 16777216;
    /// Heap blocks are whole multiples of this grid.
    static constexpr uint64_t kGrid = 4194304;

    /// Only SetHeapSize can make the key, so the instance stays the only one.
    class CKey {
        friend class CMemoryManager;
        CKey() = default;
    };
    explicit CMemoryManager(CKey key);
    CMemoryManager(const CMemoryManager&) = delete;
    CMemoryManager& operator=(const CMemoryManager&) = delete;
    ~CMemoryManager();

    /// 0 removes the heap. Any other size (re)creates it with a new buffer of that size;
    /// blocks still recorded are dumped to the log and become invalid. kVarNOTSET when the
    /// buffer cannot be reserved (the heap then has none).
    static ResultCode SetHeapSize(uint64_t bytes);
    /// A block of n bytes, from the heap for large requests when there is room, else from
    /// ordinary allocation. Null (and a log line) when neither has it. Free with FreeBytes.
    static uint8_t* AllocateBytes(uint64_t n);
    /// Returns the block to the heap or frees it; sets *block to null. Null does nothing.
    static void FreeBytes(uint8_t** block);
    /// Writes the buffer, its blocks and their totals to the log under the label.
    static void dump(const char* label);

private:
    void DumpLocked(const char* label);

    std::unique_ptr<CXMutex> mutex_;       // guards blocks_
    std::map<uint8_t*, uint64_t> blocks_;  // start -> length of the blocks handed out, by address
    std::unique_ptr<uint8_t, sFreeDeleter> buffer_;  // the reserved heap; null when none
    uint64_t bufferSize_ = 0;
};

#pragma once
// CameraControl::CCameraMemory: the camera's pool of large 16-bit image blocks. Blocks are
// allocated once and handed out again and again, so a burst of captures does not allocate
// and free hundreds of megabytes per shot. The mode says who uses them: the raw planes
// (modes 1, 2 and 4, with one multi-shot block in mode 1) or the capture slots (mode 3).
// Its own namespace keeps it apart from the camera's interface of the same name, which it
// implements.
//
// Not thread-safe: the callers serialise their calls (the capture manager takes slot
// buffers under its own mutex).

#include "camera/control/CameraServices.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace CameraControl {

/// One allocation of the pool.
class CCameraMemoryEntry {
public:
    /// Frees the old allocation and allocates count x size bytes, rounded up to a multiple
    /// of 4; on failure (also when the size does not fit 64 bits) the entry is left empty
    /// (logged) and the result is false.
    bool Allocate(uint64_t count, uint64_t size);
    uint16_t* Buffer() const { return fBuffer; }
    uint64_t Bytes() const { return fBytes; }
    uint32_t ElementSize() const { return fElementSize; }
    uint32_t ElementCount() const { return fElementCount; }
    bool Contains(const void* address) const;

private:
    std::unique_ptr<uint8_t[]> fAllocated;
    uint16_t* fBuffer = nullptr;
    uint64_t fBytes = 0;
    uint32_t fElementSize = 0;
    uint32_t fElementCount = 0;
};

class CCameraMemory : public ::CCameraMemory {
public:
    /// Empty, mode 2, no slots, block size 0.
    CCameraMemory() = default;
    ~CCameraMemory() override;

    /// When the size changes the big entry (3 blocks) and each existing single entry (one
    /// block) are reallocated, and every slot that pointed into one of them points into the
    /// new allocation.
    void SetBlockSize(uint32_t elements) override;
    void SetMode(int mode, uint32_t slotCount) override;
    /// A slot's block in mode 3 (made on first use for slots above 5); null outside mode 3,
    /// for an index not below the slot count or when memory cannot be had.
    uint16_t* SlotBuffer(uint32_t index);
    uint16_t* EntryBuffer(int index) override;
    uint16_t* ShotBuffer(int shots) override;
    bool Owns(const void* address) const override;

    uint32_t GetSlotCount() const { return uint32_t(fSlots.size()); }

private:
    struct sSlot {
        CCameraMemoryEntry* entry = nullptr;  // the entry the buffer lies in (not owned)
        uint16_t* buffer = nullptr;
        uint32_t elementSize = 0;
        uint32_t count = 0;
        bool ownEntry = false;  // the entry was made for this slot alone
    };

    CCameraMemoryEntry* NewEntry(uint64_t count, uint64_t size);
    void RemoveEntry(CCameraMemoryEntry* entry);
    void PointSlot(sSlot& slot, CCameraMemoryEntry* entry, uint64_t blockIndex);

    std::list<std::unique_ptr<CCameraMemoryEntry>> fEntries;
    CCameraMemoryEntry* fBigEntry = nullptr;
    CCameraMemoryEntry* fSingleEntries[3] = {nullptr, nullptr, nullptr};
    std::vector<sSlot> fSlots;
};

/// Makes the camera build its pool from this class.
void RegisterCameraMemory();

}  // namespace CameraControl

/*
 * Hands out long-lived blocks of 16-bit elements to the camera's raw planes and capture slots. The
 * entry list owns the memory, while the big entry, the single entries and the slots hold plain
 * pointers into it, so code that reallocates or removes an entry must also repoint or clear the
 * slots that used it. Slot buffers are given out in mode 3 and the multi-shot block in mode 1.
 * Entries are sized from the block size current when they are made, and a later size change
 * reallocates the big and single ones in place.
 */
#include "camera/control/CameraMemory.h"

#include "core/foundation/DebugManager.h"

#include <cstdio>
#include <limits>
#include <new>

namespace CameraControl {

namespace {

constexpr uint64_t kElementBytes = 2;
constexpr uint32_t kFixedSlots = 6;  // slots 0-2 in the big entry, 3-5 in the single entries

}  // namespace

bool CCameraMemoryEntry::Allocate(uint64_t count, uint64_t size)
{
    // The old block is released before the new one is requested, so the two never exist together.
    // Pointers taken from Buffer() earlier are invalid after this call, whether it succeeds or
    // not.
    fAllocated.reset();
    fBuffer = nullptr;
    fBytes = 0;
    fElementSize = 0;
    fElementCount = 0;
    // Holding back 3 leaves room for the rounding below, so neither the product nor the sum can
    // wrap.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - 3;
    if (size != 0 && count > limit / size) {
        DebugLog("CCameraMemoryEntry::Allocate( %ld, %ld ) fAllocated == NULL", long(count), long(size));
        return false;
    }
    // Three 2-byte elements are 6 bytes, and (6 + 3) with the low two bits cleared gives 8.
    const uint64_t bytes = (count * size + 3) & ~uint64_t(3);
    // A request for zero bytes succeeds but leaves the buffer null, so callers test Buffer() and
    // not the result.
    if (bytes == 0 || bytes > std::numeric_limits<size_t>::max())
        return bytes == 0;
    fAllocated.reset(new (std::nothrow) uint8_t[bytes]);
    if (!fAllocated) {
        DebugLog("CCameraMemoryEntry::Allocate( %ld, %ld ) fAllocated == NULL", long(count), long(size));
        return false;
    }
    fBuffer = reinterpret_cast<uint16_t*>(fAllocated.get());
    fBytes = bytes;
    fElementSize = uint32_t(size);
    fElementCount = count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                 : uint32_t(count);
    return true;
}

bool CCameraMemoryEntry::Contains(const void* address) const
{
    const auto* p = static_cast<const uint8_t*>(address);
    const uint8_t* start = fAllocated.get();
    return start != nullptr && p >= start && p < start + fBytes;
}

CCameraMemory::~CCameraMemory() = default;

// The entry is returned even when it got no memory. Its address stays valid while the list grows,
// because the list holds it through a unique_ptr.
CCameraMemoryEntry* CCameraMemory::NewEntry(uint64_t count, uint64_t size)
{
    auto entry = std::make_unique<CCameraMemoryEntry>();
    entry->Allocate(count, size);
    fEntries.push_back(std::move(entry));
    return fEntries.back().get();
}

void CCameraMemory::RemoveEntry(CCameraMemoryEntry* entry)
{
    fEntries.remove_if([entry](const std::unique_ptr<CCameraMemoryEntry>& e) { return e.get() == entry; });
}

void CCameraMemory::PointSlot(sSlot& slot, CCameraMemoryEntry* entry, uint64_t blockIndex)
{
    const uint64_t block = GetBlockSize();
    // The whole block has to fit. With 1000 elements per block, index 2 needs 3 * 1000 * 2 = 6000
    // bytes, exactly the three blocks of the big entry; anything beyond clears the slot.
    if (entry == nullptr || entry->Buffer() == nullptr || (blockIndex + 1) * block * kElementBytes > entry->Bytes()) {
        slot = sSlot{};
        return;
    }
    slot.entry = entry;
    slot.buffer = entry->Buffer() + blockIndex * block;
    slot.elementSize = uint32_t(kElementBytes);
    slot.count = uint32_t(block);
    slot.ownEntry = false;
}

void CCameraMemory::SetBlockSize(uint32_t elements)
{
    if (elements == GetBlockSize())
        return;
    ::CCameraMemory::SetBlockSize(elements);
    // Slots that pointed into an entry about to move remember which block they held.
    std::vector<std::pair<sSlot*, uint64_t>> moved;
    // Indices are worked out before reallocation, while the buffers still describe the old layout:
    // 2000 elements into the big entry with an old block of 1000 is index 2. Slots with their own
    // entry are skipped, since SlotBuffer enlarges them on next use.
    for (sSlot& slot : fSlots) {
        if (slot.entry == nullptr || slot.ownEntry)
            continue;
        const uint64_t oldBlock = slot.count;
        const uint64_t index = oldBlock == 0 ? 0 : uint64_t(slot.buffer - slot.entry->Buffer()) / oldBlock;
        moved.emplace_back(&slot, index);
    }
    if (fBigEntry != nullptr)
        fBigEntry->Allocate(uint64_t(elements) * 3, kElementBytes);
    for (CCameraMemoryEntry* single : fSingleEntries) {
        if (single != nullptr)
            single->Allocate(elements, kElementBytes);
    }
    for (auto& [slot, index] : moved)
        PointSlot(*slot, slot->entry, index);
}

void CCameraMemory::SetMode(int mode, uint32_t slotCount)
{
    // A larger slot count is worked through even when mode 3 is already on, so the added slots get
    // blocks. A smaller count does not shrink the vector.
    if (mode == kSlotsMode && fSlots.size() < slotCount)
        fSlots.resize(slotCount);
    else if (mode == GetMode())
        return;
    if (mode == kSlotsMode) {
        const uint64_t block = GetBlockSize();
        if (fBigEntry == nullptr)
            fBigEntry = NewEntry(block * 3, kElementBytes);
        for (uint32_t i = 0; i < 3 && slotCount > 3 + i; ++i) {
            if (fSingleEntries[i] != nullptr)
                break;
            fSingleEntries[i] = NewEntry(block, kElementBytes);
        }
        for (uint32_t i = 0; i < 3 && i < fSlots.size(); ++i) {
            if (fSlots[i].ownEntry)
                continue;
            if (fBigEntry->Buffer() == nullptr) {
                DebugLog("bufPtr NULL in CCameraMemory::SetMode(%d,%u,%d,%d)!!", 3, unsigned(i), 0, 0);
                std::fprintf(stderr, "bufPtr NULL in CCameraMemory::SetMode(%d,%u,%d,%d)!!\n", 3, unsigned(i), 0, 0);
            }
            PointSlot(fSlots[i], fBigEntry, i);
        }
        for (uint32_t i = 3; i < kFixedSlots && i < fSlots.size(); ++i) {
            CCameraMemoryEntry* single = fSingleEntries[i - 3];
            if (!fSlots[i].ownEntry && single != nullptr && single->Buffer() != nullptr)
                PointSlot(fSlots[i], single, 0);
        }
    }
    ::CCameraMemory::SetMode(mode, slotCount);
}

uint16_t* CCameraMemory::SlotBuffer(uint32_t index)
{
    if (GetMode() != kSlotsMode || index >= fSlots.size())
        return nullptr;
    sSlot& slot = fSlots[index];
    const uint32_t block = GetBlockSize();
    // A block made for this slot under a smaller block size is made again before it is used.
    if (slot.ownEntry && slot.entry != nullptr && slot.entry->ElementCount() < block) {
        slot.entry->Allocate(block, kElementBytes);
        slot.buffer = slot.entry->Buffer();
        slot.count = slot.buffer != nullptr ? block : 0;
    }
    // A slot without a block gets an entry of its own here. If that fails the slot stays empty,
    // and the next call tries again.
    if (slot.buffer == nullptr) {
        if (slot.ownEntry && slot.entry != nullptr)
            RemoveEntry(slot.entry);
        CCameraMemoryEntry* entry = NewEntry(block, kElementBytes);
        slot = sSlot{};
        if (entry->Buffer() != nullptr) {
            slot = sSlot{entry, entry->Buffer(), uint32_t(kElementBytes), block, true};
        } else {
            RemoveEntry(entry);
        }
    }
    return slot.buffer;
}

uint16_t* CCameraMemory::EntryBuffer(int index)
{
    if (index < 0 || index > 2)
        return nullptr;
    const int mode = GetMode();
    const bool makes = mode == kMultiShotMode || mode == kThreePlanesMode || (mode == kFirstPlaneMode && index == 0);
    CCameraMemoryEntry*& single = fSingleEntries[index];
    if (makes && single == nullptr)
        single = NewEntry(GetBlockSize(), kElementBytes);
    return single != nullptr ? single->Buffer() : nullptr;
}

uint16_t* CCameraMemory::ShotBuffer(int shots)
{
    if (GetMode() != kMultiShotMode)
        return nullptr;
    const uint64_t block = GetBlockSize();
    // Four shots need 4 * 9 + 3 = 39 blocks.
    const uint64_t blocks = uint64_t(uint32_t(shots) % 256) * 9 + 3;
    const uint64_t elements = blocks * block;
    if (fBigEntry == nullptr)
        fBigEntry = NewEntry(elements, kElementBytes);
    if (fBigEntry->Buffer() != nullptr && fBigEntry->Bytes() >= elements * kElementBytes)
        return fBigEntry->Buffer();
    // The old entry is removed only after its slots have moved to successive blocks of the new
    // one. Contents are not copied, and if the new allocation failed PointSlot clears those slots.
    CCameraMemoryEntry* old = fBigEntry;
    fBigEntry = NewEntry(elements, kElementBytes);
    uint64_t next = 0;
    for (sSlot& slot : fSlots) {
        if (slot.entry == old && !slot.ownEntry)
            PointSlot(slot, fBigEntry, next++);
    }
    RemoveEntry(old);
    return fBigEntry->Buffer();
}

bool CCameraMemory::Owns(const void* address) const
{
    for (const std::unique_ptr<CCameraMemoryEntry>& entry : fEntries) {
        if (entry->Contains(address))
            return true;
    }
    return false;
}

void RegisterCameraMemory()
{
    SetCameraMemoryMaker([]() -> std::unique_ptr<::CCameraMemory> { return std::make_unique<CCameraMemory>(); });
}

}  // namespace CameraControl

/*
 * Keeps the header of a TIFF-based raw file in memory as a fixed set of IFD slots plus separately
 * owned data blocks, and reads, edits, relocates and measures it. Reading runs from the byte-order
 * mark to the main IFD and then follows the offsets stored there to the raw, preview, GPS, Exif
 * and maker note IFDs; the stream's position and swap setting carry over from step to step. The
 * tag setters pack values of up to four bytes into the entry itself and end in SetTag, which
 * creates a missing IFD. The computed file size stays cached until a new read or SetFileSize
 * replaces it. A process-wide record of the pending raw write lets the size check allow for data
 * that is still on its way to the disk.
 */
#include "core/rawfile/RawTiffHeader.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageUniqueId.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace TiffTags;

namespace {

std::string& CameraModuleModel()
{
    static std::string model;
    return model;
}

// Shared by all headers. CheckContents asks this handler about a make it does not recognise
// itself, and rejects such a header while the handler is empty.
CRawTiffHeader::tMakeAcceptance& MakeAcceptance()
{
    static CRawTiffHeader::tMakeAcceptance acceptance;
    return acceptance;
}

// A prefix test: "VN1" and "VN25" match, "VN0" does not. The chain stops at the first mismatch, so
// a text shorter than three characters is not read past its terminator.
bool IsVnModel(const char* model)
{
    return model[0] == 'V' && model[1] == 'N' && model[2] >= '1' && model[2] <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CRawTiffBuffer

CRawTiffBuffer::CRawTiffBuffer(uint32_t bufferSlot, uint16_t bufferTag, uint32_t bufferCapacity, bool is16bit,
                               uint32_t bufferComponents, void* callerData, bool overwritten)
    : slot(bufferSlot), tag(bufferTag), capacity(bufferCapacity), components(bufferComponents)
{
    // Caller memory is used in place and storage_ stays empty, so destroying the block does not
    // free it. The caller has to keep it alive as long as the block.
    if (callerData != nullptr) {
        data = static_cast<uint8_t*>(callerData);
        external = true;
    } else {
        if (overwritten ? storage_.AllocateReused(capacity) : storage_.Allocate(capacity, true)) {
            data = storage_.Data();
        } else {
            DebugLog("CRawTiffBuffer::CRawTiffBuffer( %d ), Available memory: %d MB", int(capacity), 0);
            // A null data pointer is how a failed allocation shows, since the constructor still
            // completes. GetTagBuffer tests it and drops the block.
            data = nullptr;
        }
    }
    // At first one chunk spans the whole block: 1000 bytes of 16-bit data become element size 2
    // with 500 elements, of byte data size 1 with 1000. SetChunkCount discards this chunk.
    chunks.push_back(sChunk{1u + (is16bit ? 1u : 0u), capacity >> (is16bit ? 1 : 0)});
}

CRawTiffBuffer::~CRawTiffBuffer() = default;

bool CRawTiffBuffer::Write(CStream& stream) const
{
    return CRawTiffHeader::WriteBuffer(this, stream);
}

// ---------------------------------------------------------------------------------------
// IFDs

CRawTiffHeader::CRawTiffHeader() = default;
CRawTiffHeader::~CRawTiffHeader() = default;

// Null stands for an invalid slot as well as an empty one, so callers need a single test. The
// header keeps ownership; the pointer dies when the slot is reset, re-read or replaced.
CRawTiffIfd* CRawTiffHeader::GetIfd(int32_t slot) const
{
    return ValidSlot(slot) ? ifds_[slot].get() : nullptr;
}

// Replaces an IFD already in the slot, which leaves pointers to it or its tags dangling. SetTag
// and CopyIfds therefore call it just for empty slots.
CRawTiffIfd* CRawTiffHeader::CreateIfd(int32_t slot)
{
    if (!EditableSlot(slot))
        return nullptr;
    ifds_[slot] = std::make_unique<CRawTiffIfd>();
    ifds_[slot]->Init(slot);
    return ifds_[slot].get();
}

// Takes ownership in either case: with an invalid slot the passed IFD is destroyed on return.
// Passing null empties the slot.
void CRawTiffHeader::SetIfd(int32_t slot, std::unique_ptr<CRawTiffIfd> ifd)
{
    if (ValidSlot(slot))
        ifds_[slot] = std::move(ifd);
}

void CRawTiffHeader::DeleteIfd(int32_t slot)
{
    if (ValidSlot(slot))
        ifds_[slot].reset();
}

// Merges into what is here rather than replacing it: a slot that is empty in the other header
// keeps its present IFD. Slot 5 takes part only with all set.
bool CRawTiffHeader::CopyIfds(const CRawTiffHeader* other, bool all)
{
    if (other == nullptr)
        return false;
    for (int32_t slot = 0; slot <= (all ? 5 : 4); ++slot) {
        CRawTiffIfd* source = other->GetIfd(slot);
        if (source == nullptr)
            continue;
        CRawTiffIfd* target = GetIfd(slot) != nullptr ? GetIfd(slot) : CreateIfd(slot);
        target->MergeFrom(*source, all);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Tags

CRawTiffTag* CRawTiffHeader::GetTag(int32_t slot, uint32_t tag) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr ? ifd->FindTag(tag) : nullptr;
}

bool CRawTiffHeader::GetTagInfo(int32_t slot, uint32_t tag, int32_t& type, uint32_t& count, uint32_t& value,
                                const void** data) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && ifd->GetTagInfo(tag, type, count, value, data);
}

uint32_t CRawTiffHeader::GetTagEntryOffset(int32_t slot, uint32_t tag) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr ? ifd->GetEntryOffset(tag) : 0;
}

bool CRawTiffHeader::GetIntegerTag(int32_t slot, uint32_t tag, int32_t& out) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && ifd->GetIntegerValue(tag, out);
}

bool CRawTiffHeader::GetMultiIntegerTag(int32_t slot, uint32_t tag, int32_t* values, uint32_t* count) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && count != nullptr && ifd->GetMultiIntegerValue(tag, values, *count);
}

bool CRawTiffHeader::GetMultiShortTag(int32_t slot, uint32_t tag, int16_t* values, uint32_t* count) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && count != nullptr && ifd->GetMultiShortValue(tag, values, *count);
}

bool CRawTiffHeader::SetTag(int32_t slot, uint32_t tag, int32_t type, uint32_t count, uint32_t value,
                            const void* data, bool ownsData)
{
    CRawTiffIfd* ifd = GetIfd(slot);
    if (ifd == nullptr && EditableSlot(slot))
        ifd = CreateIfd(slot);
    // An existing IFD is not enough, because the slot has to be editable as well; this second test
    // covers an IFD found in a slot that is not.
    if (ifd == nullptr || !EditableSlot(slot)) {
        DebugLog("SetTag(%2d, %2d, %6d, %2d) Failed", slot, int(tag), int(count), type);
        return false;
    }
    return ifd->SetTag(tag, type, count, value, data, ownsData);
}

bool CRawTiffHeader::SetIntegerTag(int32_t slot, uint32_t tag, int32_t value, int32_t type)
{
    uint32_t v = uint32_t(value);
    // The value is written through the field of its own width, so a BYTE or SHORT lands in the
    // first bytes of the entry's value field on hosts of either byte order. Passing the plain
    // integer would put it in the last bytes on a big-endian host.
    CRawTiffTag packer;
    switch (type) {
    case kTypeByte: case kTypeSByte:
        packer.value.bytes[0] = uint8_t(v);
        break;
    case kTypeShort: case kTypeSShort:
        packer.value.shorts[0] = uint16_t(v);
        break;
    case kTypeLong: case kTypeSLong:
        packer.value.word = v;
        break;
    // Here the undefined type means that the sign picks the type: 7 is stored as LONG, -7 as
    // SLONG. An entry of type UNDEFINED cannot be made through this method.
    case kTypeUndefined:
        type = value < 0 ? kTypeSLong : kTypeLong;
        packer.value.word = v;
        break;
    default:
        return false;
    }
    return SetTag(slot, tag, type, 1, packer.value.word, nullptr, false);
}

bool CRawTiffHeader::DeleteTag(int32_t slot, uint32_t tag)
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && EditableSlot(slot) && ifd->DeleteTag(tag);
}

namespace {

// Packs count values of the chosen type into the entry field or into an array.
bool PackValues(CRawTiffHeader& header, int32_t slot, uint32_t tag, int32_t type, uint32_t count,
                const std::function<int32_t(uint32_t)>& valueAt)
{
    uint32_t size = CRawTiffTag::TypeSize(type);
    // The product is taken in 64 bits: 2^30 LONG values need 2^32 bytes, which in 32 bits would
    // wrap to 0 and pass for a value that fits the entry.
    uint64_t bytes = uint64_t(size) * count;
    if (bytes > UINT32_MAX)
        return false;
    // TIFF keeps values of up to four bytes in the entry itself, so two SHORTs are packed here
    // while three, six bytes, go to an array.
    if (bytes <= 4) {
        CRawTiffTag packer;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = uint32_t(valueAt(i));
            if (size == 1)
                packer.value.bytes[i] = uint8_t(v);
            else if (size == 2)
                packer.value.shorts[i] = uint16_t(v);
            else
                packer.value.word = v;
        }
        return header.SetTag(slot, tag, type, count, packer.value.word, nullptr, false);
    }
    std::vector<uint8_t> array(static_cast<size_t>(bytes));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = uint32_t(valueAt(i));
        if (size == 1) {
            array[i] = uint8_t(v);
        } else if (size == 2) {
            // Narrowing to 16 bits first makes memcpy take the right two bytes on any host; the
            // array holds host byte order.
            uint16_t s = uint16_t(v);
            std::memcpy(&array[2 * i], &s, 2);
        } else {
            std::memcpy(&array[4 * i], &v, 4);
        }
    }
    CRawTiffTag* existing = header.GetTag(slot, tag);
    if (existing != nullptr && existing->data != nullptr && existing->ByteSize() == bytes && existing->type == type &&
        existing->count == count) {
        // The loaded array of the same size is reused in place, whoever owns it.
        std::memcpy(existing->data, array.data(), array.size());
        // The copy in place bypasses SetTag, so the IFD has to be marked as changed here or the
        // new values would go unnoticed by code that looks at the flag.
        if (CRawTiffIfd* ifd = header.GetIfd(slot))
            ifd->changed = true;
        return true;
    }
    // The array is a local that dies on return, hence the ownership flag. The value field of the
    // entry being replaced is handed on, or 0 for a new tag.
    return header.SetTag(slot, tag, type, count, existing != nullptr ? existing->value.word : 0, array.data(), true);
}

// The integer types an array setter accepts, on a slot that may be edited.
bool PackIntegers(CRawTiffHeader& header, int32_t slot, uint32_t tag, int32_t type, uint32_t count,
                  const std::function<int32_t(uint32_t)>& valueAt)
{
    // Text, rational and undefined types are refused because the packing loop handles plain
    // integers of one, two or four bytes. The slot is checked here as well, since the copy in
    // place does not pass through the check in SetTag.
    bool integer = type == kTypeByte || type == kTypeSByte || type == kTypeShort || type == kTypeSShort ||
                   type == kTypeLong || type == kTypeSLong;
    return integer && slot >= 0 && slot <= 5 && PackValues(header, slot, tag, type, count, valueAt);
}

}  // namespace

bool CRawTiffHeader::SetMultiIntegerTag(int32_t slot, uint32_t tag, const int32_t* values, uint32_t count,
                                        int32_t type)
{
    // A null array reads as count zeros, so a tag can be given its size before its values are
    // known. Without a type such an array becomes SHORT, so room for 32-bit values has to be
    // requested as LONG.
    auto valueAt = [values](uint32_t i) { return values != nullptr ? values[i] : 0; };
    if (type == kTypeUndefined) {
        // The type follows the range of all the values, so that no value loses its sign or
        // its high bits: SHORT for 0..65535, SSHORT for -32768..32767 with a negative value,
        // LONG for other non-negative values, SLONG otherwise.
        int32_t lowest = 0, highest = 0;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t v = valueAt(i);
            lowest = i == 0 ? v : std::min(lowest, v);
            highest = i == 0 ? v : std::max(highest, v);
        }
        // For example {1, 70000} becomes LONG, {-5, 300} SSHORT and {-5, 40000} SLONG, because
        // 40000 does not fit a signed 16-bit value. An empty array ends up as SHORT.
        if (lowest >= 0)
            type = highest <= 65535 ? kTypeShort : kTypeLong;
        else
            type = lowest >= -32768 && highest <= 32767 ? kTypeSShort : kTypeSLong;
    }
    bool ok = PackIntegers(*this, slot, tag, type, count, valueAt);
    if (!ok)
        DebugLog("SetMultiIntegerTag(%d, %d, %p, %d, %d) Failed", slot, int(tag), static_cast<const void*>(values),
                 int(count), type);
    return ok;
}

bool CRawTiffHeader::SetMultiShortTag(int32_t slot, uint32_t tag, const int16_t* values, uint32_t count,
                                      int32_t type)
{
    auto valueAt = [values](uint32_t i) { return values != nullptr ? int32_t(values[i]) : 0; };
    // Sixteen bits hold any input, so just the sign matters: one negative value turns the whole
    // array into SSHORT. An explicit SHORT would store -1 as 65535.
    if (type == kTypeUndefined) {
        type = kTypeShort;
        for (uint32_t i = 0; i < count; ++i)
            if (valueAt(i) < 0)
                type = kTypeSShort;
    }
    bool ok = PackIntegers(*this, slot, tag, type, count, valueAt);
    if (!ok)
        DebugLog("SetMultiShortTag(%d, %d, %p, %d, %d) failed", slot, int(tag), static_cast<const void*>(values),
                 int(count), type);
    return ok;
}

bool CRawTiffHeader::GetStringTag(int32_t slot, uint32_t tag, char* buffer, uint32_t size) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && ifd->GetString(tag, buffer, size);
}

bool CRawTiffHeader::SetStringTag(int32_t slot, uint32_t tag, const char* text)
{
    if (text == nullptr)
        return false;
    // The count of a TIFF text includes its terminator: "abc" takes four bytes and fits the entry,
    // "abcd" takes five and needs an array. An empty text is stored with count 1.
    uint64_t length = strlen(text) + 1;
    if (length > UINT32_MAX)
        return false;
    if (length <= 4) {
        CRawTiffTag packer;
        std::memcpy(packer.value.bytes, text, size_t(length));
        return SetTag(slot, tag, kTypeAscii, uint32_t(length), packer.value.word, nullptr, false);
    }
    return SetTag(slot, tag, kTypeAscii, uint32_t(length), 0, text, true);
}

bool CRawTiffHeader::GetBytesTag(int32_t slot, uint32_t tag, const void** data, uint32_t* count) const
{
    CRawTiffTag* entry = GetTag(slot, tag);
    if (entry == nullptr || (entry->type != kTypeByte && entry->type != kTypeUndefined))
        return false;
    // The pointer is borrowed from the entry or its array and ends with them. For more than four
    // bytes it can be null although the method returns true, when the entry has no array in
    // memory, so callers have to test it.
    if (data != nullptr)
        *data = entry->count <= 4 ? static_cast<const void*>(entry->value.bytes) : entry->data;
    if (count != nullptr)
        *count = entry->count;
    return true;
}

bool CRawTiffHeader::CopyBytesTag(int32_t slot, uint32_t tag, void* buffer, uint32_t* size) const
{
    CRawTiffTag* entry = GetTag(slot, tag);
    if (entry == nullptr || size == nullptr || (entry->type != kTypeByte && entry->type != kTypeUndefined))
        return false;
    const void* source = entry->count <= 4 ? static_cast<const void*>(entry->value.bytes) : entry->data;
    // The copy is all or nothing: a buffer that is too small fails and leaves both buffer and size
    // untouched. On success size changes from the capacity to the number of bytes copied.
    if (source == nullptr || *size < entry->count || buffer == nullptr)
        return false;
    std::memcpy(buffer, source, entry->count);
    *size = entry->count;
    return true;
}

bool CRawTiffHeader::SetTagBytes(int32_t slot, uint32_t tag, const void* data, uint32_t byteLength, bool owns,
                                 int32_t type)
{
    uint32_t size = CRawTiffTag::TypeSize(type);
    // A type without a size would otherwise divide by zero in the next step.
    if (size == 0)
        return false;
    // Rounds down to whole elements, so 10 bytes of LONG give a count of 2 and the last two bytes
    // are dropped.
    uint32_t count = byteLength / size;
    if (uint64_t(count) * size <= 4) {
        CRawTiffTag packer;
        // The limit of 4 matters although the test above passed, because that test uses the
        // rounded count: 7 bytes of LONG count as one value, yet byteLength is still 7. Null data
        // leaves the packer's initial value.
        if (data != nullptr)
            std::memcpy(packer.value.bytes, data, std::min<uint32_t>(byteLength, 4));
        return SetTag(slot, tag, type, count, packer.value.word, nullptr, false);
    }
    return SetTag(slot, tag, type, count, 0, data, owns);
}

// ---------------------------------------------------------------------------------------
// Data blocks

CRawTiffBuffer* CRawTiffHeader::FindBuffer(int32_t slot, uint32_t tag) const
{
    for (const auto& block : buffers_)
        if (int32_t(block->slot) == slot && block->tag == tag)
            return block.get();
    return nullptr;
}

CRawTiffBuffer* CRawTiffHeader::GetTagBuffer(int32_t slot, uint32_t tag, uint32_t capacity, bool is16bit,
                                             uint32_t components, void* callerData, bool overwritten)
{
    CRawTiffBuffer* existing = FindBuffer(slot, tag);
    // A block that is large enough is returned as it stands, with its old contents, chunks and
    // memory; the other arguments are then ignored. With 1000 bytes present, a request for 800
    // gets the same block, while one for 1200 discards it and its data.
    if (existing != nullptr && existing->capacity >= capacity)
        return existing;
    DeleteBuffer(slot, tag);
    auto block = std::make_unique<CRawTiffBuffer>(uint32_t(slot), uint16_t(tag), capacity, is16bit, components,
                                                  callerData, overwritten);
    // The old block is gone by now, so after a null result the tag has no block at all.
    if (block->data == nullptr)
        return nullptr;
    buffers_.insert(buffers_.begin(), std::move(block));
    return buffers_.front().get();
}

void CRawTiffHeader::DeleteBuffer(int32_t slot, uint32_t tag)
{
    RemoveBuffer(FindBuffer(slot, tag));
}

void CRawTiffHeader::RemoveBuffer(CRawTiffBuffer* block)
{
    if (block == nullptr)
        return;
    // The pointer is compared and not dereferenced, so a block that this header does not hold is
    // left alone. Erasing destroys the block and ends pointers to it.
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [block](const auto& b) { return b.get() == block; });
    if (it != buffers_.end())
        buffers_.erase(it);
}

void CRawTiffHeader::SetChunkCount(CRawTiffBuffer* block, uint32_t n)
{
    // Drops the previous chunks and creates n empty ones for SetChunk to fill. This has to come
    // first, as SetChunk ignores an index beyond the count.
    if (block != nullptr)
        block->chunks.assign(n, CRawTiffBuffer::sChunk{1, 0});
}

void CRawTiffHeader::SetChunk(CRawTiffBuffer* block, uint32_t i, uint32_t elementSize, uint32_t count)
{
    if (block != nullptr && i < block->chunks.size())
        block->chunks[i] = CRawTiffBuffer::sChunk{elementSize, count};
}

// Takes a snapshot of the raw IFD's tag ids. HadRawTag answers from it, so tags added or deleted
// later make no difference until the next call.
void CRawTiffHeader::CacheRawTagList()
{
    rawTagList_.clear();
    if (CRawTiffIfd* raw = GetIfd(kRawIfd))
        for (const auto& e : raw->entries)
            rawTagList_.push_back(e.id);
}

bool CRawTiffHeader::HadRawTag(uint32_t tag) const
{
    return std::find(rawTagList_.begin(), rawTagList_.end(), tag) != rawTagList_.end();
}

void CRawTiffHeader::CacheMainTagList()
{
    mainTagList_.clear();
    // Set even without a main IFD, which tells an empty snapshot from one that was not taken.
    mainTagListRecorded_ = true;
    if (CRawTiffIfd* main = GetIfd(kMainIfd))
        for (const auto& e : main->entries)
            mainTagList_.push_back(e.id);
}

// Asks the snapshot made by CacheMainTagList, not the present main IFD; before that call it finds
// nothing. GetTag answers for the current state.
bool CRawTiffHeader::HasTag(uint32_t tag) const
{
    return std::find(mainTagList_.begin(), mainTagList_.end(), tag) != mainTagList_.end();
}

// ---------------------------------------------------------------------------------------
// Reading

bool CRawTiffHeader::ReadTiffHeader(CStream& stream)
{
    uint64_t position = stream.GetPosition();
    // Eight bytes cover the byte-order mark, the number 42 and the offset of the first IFD.
    if (!RangeInFile(position, 8, stream.GetSize()))
        return false;
    uint8_t order[2];
    stream.ReadBytes(order, 2);
    // The swap setting has to be in place before the number 42 is read, and it stays on the stream
    // for the IFDs that follow. With any other mark the stream keeps its setting and the test for
    // 42 decides.
    if (order[0] == 'I' && order[1] == 'I')
        stream.SetSwap(false);
    else if (order[0] == 'M' && order[1] == 'M')
        stream.SetSwap(true);
    if (stream.ReadUShort() != 42)
        return false;
    // Leaves the stream at the first IFD, which is where ReadIfd expects it.
    stream.SetPosition(stream.ReadULong());
    return true;
}

bool CRawTiffHeader::ReadIfd(int32_t slot, CStream& stream)
{
    if (!ValidSlot(slot))
        return false;
    // The slot is emptied before any check, so a failed read leaves no stale IFD behind.
    // ReadSubIfds sets the raw IFD aside first because of this.
    ifds_[slot].reset();
    // The smallest IFD takes 6 bytes: a two-byte entry count and a four-byte offset of the next
    // IFD.
    if (!RangeInFile(stream.GetPosition(), 6, stream.GetSize()))
        return false;
    auto ifd = std::make_unique<CRawTiffIfd>();
    ifd->Init(slot);
    if (!ifd->Read(stream))
        return false;
    ifds_[slot] = std::move(ifd);
    return true;
}

// Fills the raw and preview slots from the main IFD's pointer tag; a file without that tag counts
// as success and changes nothing. A lone sub-IFD becomes the raw one whatever its subfile type,
// while with several the type decides: 0 is the raw image, 1 the preview.
bool CRawTiffHeader::ReadSubIfds(CStream& stream, bool firstOnly)
{
    CRawTiffIfd* main = GetIfd(kMainIfd);
    CRawTiffTag* pointer = main != nullptr ? main->FindTag(kTESubIFD) : nullptr;
    if (pointer == nullptr)
        return true;
    // Kept so that the raw IFD held so far can be put back when no new one is found.
    std::unique_ptr<CRawTiffIfd> previous = std::move(ifds_[kRawIfd]);
    int32_t single = 0;
    if (pointer->count == 1 && main->GetIntegerValue(kTESubIFD, single)) {
        stream.SetPosition(uint32_t(single));
        if (ReadIfd(kRawIfd, stream))
            return true;
        ifds_[kRawIfd] = std::move(previous);
        return false;
    }
    int32_t offsets[2] = {0, 0};
    uint32_t n = 2;
    if (!main->GetMultiIntegerValue(kTESubIFD, offsets, n))
        n = 0;
    // The array has room for two offsets, so the loop is held to two whatever count came back.
    n = std::min<uint32_t>(n, 2);
    bool haveRaw = false;
    for (uint32_t i = 0; i < n && (!firstOnly || i == 0); ++i) {
        stream.SetPosition(uint32_t(offsets[i]));
        auto ifd = std::make_unique<CRawTiffIfd>();
        ifd->Init(kRawIfd);
        if (!RangeInFile(stream.GetPosition(), 6, stream.GetSize()) || !ifd->Read(stream)) {
            if (!haveRaw)
                ifds_[kRawIfd] = std::move(previous);
            return false;
        }
        int32_t kind = -1;
        if (!ifd->GetIntegerValue(kNewSubfile, kind))
            continue;
        if (kind == 0) {
            // Two full-size images leave it open which one is the raw data, so the read fails; the
            // first one found stays in its slot.
            if (haveRaw)
                return false;
            ifds_[kRawIfd] = std::move(ifd);
            haveRaw = true;
        } else if (kind == 1) {
            // The IFD was set up for the raw slot because its kind is known only after reading, so
            // its own slot number has to be corrected before it is stored.
            ifd->slot = kPreviewIfd;
            ifds_[kPreviewIfd] = std::move(ifd);
        }
    }
    if (!haveRaw && ifds_[kRawIfd] == nullptr)
        ifds_[kRawIfd] = std::move(previous);
    return true;
}

// Stores the first bytes of the file as a tag of the main IFD. A stream of four bytes or less is
// refused, as its bytes would belong in the entry itself instead of an array. The stream is left
// behind the bytes read.
bool CRawTiffHeader::ReadSourceFileInfo(CStream& stream)
{
    uint64_t bytes = std::min<uint64_t>(kSourceFileInfoBytes, stream.GetSize());
    if (bytes <= 4)
        return false;
    std::vector<uint8_t> head(static_cast<size_t>(bytes));
    stream.SetPosition(0);
    stream.ReadBytes(head.data(), head.size());
    return SetTag(kMainIfd, kTagSourceFileInfo, kTypeUndefined, uint32_t(bytes), 0, head.data(), true);
}

bool CRawTiffHeader::ReadHeader(CStream& stream, bool keepSourceFileInfo, bool lenient)
{
    if (!ReadTiffHeader(stream))
        return false;
    // The slots are cleared only after the TIFF header was recognised, so a stream that is not
    // TIFF leaves the present contents alone. The cached size is dropped too, or GetFileSize would
    // answer for the old file.
    for (int32_t slot = 0; slot <= 5; ++slot)
        ifds_[slot].reset();
    fileSize_ = 0;
    if (!ReadIfd(kMainIfd, stream))
        return false;
    bool subs = ReadSubIfds(stream, false);
    bool gps = false;
    if (subs) {
        int32_t gpsOffset = 0;
        if (GetIntegerTag(kMainIfd, kTagGPS, gpsOffset)) {
            if (gpsOffset != 0) {
                stream.SetPosition(uint32_t(gpsOffset));
                gps = ReadIfd(kGpsIfd, stream);
            } else {
                // An offset of 0 points to no IFD, so the entry is removed instead of being kept
                // as a pointer to nothing.
                DeleteTag(kMainIfd, kTagGPS);
            }
        }
    }
    // With lenient set, unreadable sub-IFDs do not end the work: Exif and maker note are still
    // tried and the result is true. The GPS IFD is read only when the sub-IFDs were fine.
    if (subs || lenient) {
        int32_t exifOffset = 0;
        if (GetIntegerTag(kMainIfd, kExifIFDOffset, exifOffset) && exifOffset != 0) {
            stream.SetPosition(uint32_t(exifOffset));
            if (ReadIfd(kExifIfd, stream)) {
                CRawTiffTag* note = GetTag(kExifIfd, kMakerNote);
                // Six bytes is the smallest IFD, and above four bytes the value field holds a
                // position rather than the data itself. A maker note that cannot be parsed just
                // leaves its slot empty.
                if (note != nullptr && note->type == kTypeUndefined && note->count >= 6) {
                    stream.SetPosition(note->value.word);
                    ReadIfd(kMakerNoteIfd, stream);
                }
            }
        }
    }
    if (subs && gps && keepSourceFileInfo)
        ReadSourceFileInfo(stream);
    return subs || lenient;
}

// The short form of ReadHeader: main IFD, first sub-IFD and Exif IFD, all of them required. It
// does not clear the other slots or the cached file size, so what they held before remains.
bool CRawTiffHeader::ReadMainIfds(CStream& stream)
{
    if (!ReadTiffHeader(stream) || !ReadIfd(kMainIfd, stream) || !ReadSubIfds(stream, true) ||
        GetIfd(kRawIfd) == nullptr)
        return false;
    int32_t exifOffset = 0;
    if (!GetIntegerTag(kMainIfd, kExifIFDOffset, exifOffset) || exifOffset == 0)
        return false;
    stream.SetPosition(uint32_t(exifOffset));
    return ReadIfd(kExifIfd, stream);
}

// Follows the chain from the main IFD to the second and from there to the third, in that order
// because the second supplies the link to the third. Slots already filled are not read again.
// Returns the last IFD read by this call, or null when there was none.
CRawTiffIfd* CRawTiffHeader::ReadNextIfds(CStream& stream)
{
    CRawTiffIfd* last = nullptr;
    int32_t from[2] = {kMainIfd, kSecondIfd};
    int32_t to[2] = {kSecondIfd, kThirdIfd};
    for (int i = 0; i < 2; ++i) {
        CRawTiffIfd* source = GetIfd(from[i]);
        if (source == nullptr || GetIfd(to[i]) != nullptr)
            continue;
        // The link follows the two-byte count and the 12-byte entries: an IFD at 8 with 10 entries
        // has it at 8 + 2 + 120 = 130. This relies on the IFD still having as many entries as in
        // the file.
        uint64_t nextField = uint64_t(source->offset) + 2 + 12 * uint64_t(source->Count());
        if (!RangeInFile(nextField, 4, stream.GetSize()))
            continue;
        stream.SetPosition(nextField);
        uint32_t next = stream.ReadULong();
        if (next == 0)
            continue;
        stream.SetPosition(next);
        if (ReadIfd(to[i], stream))
            last = GetIfd(to[i]);
    }
    return last;
}

namespace {

// Entries whose values are positions in the file.
bool NamesPositions(uint16_t id)
{
    constexpr uint16_t kInteroperabilityIFD = 40965;
    constexpr uint16_t kJpegInterchangeFormat = 513;
    // Byte counts are not listed, because moving a block does not change its length.
    return id == kStripOffsets || id == kTileOffsets || id == kTESubIFD || id == kExifIFDOffset || id == kTagGPS ||
           id == kInteroperabilityIFD || id == kJpegInterchangeFormat;
}

bool SameShape(const CRawTiffTag& a, const CRawTiffTag& b) { return a.type == b.type && a.count == b.count; }

// The length comes from the first entry alone, so the caller has to make sure with SameShape that
// both arrays are equally long.
bool SameLoadedValues(const CRawTiffTag& a, const CRawTiffTag& b)
{
    return a.data != nullptr && b.data != nullptr && std::memcmp(a.data, b.data, size_t(a.ByteSize())) == 0;
}

}  // namespace

// Carries this header from one file layout to another while keeping edits made in between: a
// position is replaced only where it still equals the one in before. A strip offset of 5000 here
// and in before and 5200 in after becomes 5200; one that was set to 7000 meanwhile stays.
void CRawTiffHeader::Relocate(const CRawTiffHeader& before, const CRawTiffHeader& after)
{
    for (int32_t slot = 0; slot < kSlotCount; ++slot) {
        CRawTiffIfd* ifd = ifds_[slot].get();
        const CRawTiffIfd* was = before.ifds_[slot].get();
        const CRawTiffIfd* now = after.ifds_[slot].get();
        if (ifd == nullptr || was == nullptr || now == nullptr)
            continue;
        if (ifd->offset == was->offset)
            ifd->offset = now->offset;
        for (CRawTiffTag& e : ifd->entries) {
            const CRawTiffTag* b = was->FindTag(e.id);
            const CRawTiffTag* a = now->FindTag(e.id);
            // A tag missing in either layout, or differing in type or count, has no matching
            // position to take over and is left as it is.
            if (b == nullptr || a == nullptr || !SameShape(e, *b) || !SameShape(e, *a))
                continue;
            if (NamesPositions(e.id) && e.IsOutOfLine()) {
                // The positions themselves are the loaded values.
                if (SameLoadedValues(e, *b) && a->data != nullptr)
                    e.SetData(a->data, a->ByteSize(), true);
                else if (e.data == nullptr || b->data == nullptr || a->data == nullptr)
                    DebugLog("Warning! CRawTiffHeader::Relocate() the %u positions of tag %u in IFD %d are not "
                             "loaded; they keep the old layout",
                             e.count, unsigned(e.id), int(slot));
            }
            // For an array the field holds the array's own position, so a list of strip offsets
            // needs both steps: its contents above and its place here. Ordinary values held in the
            // entry, such as a width, are not positions and stay.
            if ((e.IsOutOfLine() || NamesPositions(e.id)) && e.value.word == b->value.word)
                e.value.word = a->value.word;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Sizes and checks

int32_t CRawTiffHeader::GetFileSize()
{
    // Zero means not yet computed. Later tag edits do not reset the cached figure.
    if (fileSize_ != 0)
        return fileSize_;
    uint64_t size = 0;
    // First finds the furthest end of the directories and of the arrays in memory; values held in
    // the entries add nothing, as the directory size covers them.
    for (int32_t slot = 0; slot <= 5; ++slot) {
        CRawTiffIfd* ifd = GetIfd(slot);
        if (ifd == nullptr)
            continue;
        size = std::max<uint64_t>(size, uint64_t(ifd->offset) + ifd->GetDirectorySize());
        for (const auto& e : ifd->entries)
            if (e.data != nullptr && e.value.word != 0)
                size = std::max<uint64_t>(size, uint64_t(e.value.word) + e.ByteSize());
    }
    // The order matters: the raw strip comes first and its end replaces the figure found so far,
    // after which the main and preview strips can only raise it.
    for (int32_t slot : {int32_t(kRawIfd), int32_t(kMainIfd), int32_t(kPreviewIfd)}) {
        int32_t offset = 0, bytes = 0;
        if (!GetIntegerTag(slot, kStripOffsets, offset) || !GetIntegerTag(slot, kStripByteCounts, bytes))
            continue;
        int32_t compression = 1, rows = 0, width = 0, samples = 0, bits = 0;
        GetIntegerTag(slot, kCompression, compression);
        if (compression == 1 && GetIntegerTag(slot, kRowsPerStrip, rows) && GetIntegerTag(slot, kImageWidth, width) &&
            GetIntegerTag(slot, kSamplesPerPixel, samples) && GetIntegerTag(slot, kBitsPerSample, bits)) {
            // Uncompressed data has a known least size: 4000 rows of 6000 single 16-bit samples
            // need 4000 * 6000 * 1 * 2 = 48000000 bytes. A smaller byte count is raised to that
            // for this calculation, without changing the tag. The product is taken in 64 bits
            // because it can exceed 32.
            int64_t expected = int64_t(rows) * width * samples * (bits / 8);
            if (int64_t(uint32_t(bytes)) < expected) {
                DebugLog("CRawTiffHeader::GetFileSize(): %d < %d * %d * %d * %d !", bytes, rows, width, samples,
                         bits / 8);
                bytes = int32_t(std::min<int64_t>(expected, INT32_MAX));
            }
        }
        uint64_t end = uint64_t(uint32_t(offset)) + uint32_t(bytes);
        if (slot == kRawIfd)
            size = end;
        else
            size = std::max(size, end);
    }
    fileSize_ = int32_t(std::min<uint64_t>(size, INT32_MAX));
    return fileSize_;
}

// Fixes the size and shortens a single raw strip that would reach past it: with offset 10000,
// count 5000 and size 12000 the count becomes 2000. It does not lengthen a strip, and raw data in
// several strips is left alone.
void CRawTiffHeader::SetFileSize(int32_t size)
{
    fileSize_ = size;
    CRawTiffTag* offsets = GetTag(kRawIfd, kStripOffsets);
    CRawTiffTag* counts = GetTag(kRawIfd, kStripByteCounts);
    if (offsets == nullptr || counts == nullptr || offsets->count != 1 || counts->count != 1)
        return;
    int64_t offset = offsets->GetValue();
    if (offset + int64_t(counts->GetValue()) > size) {
        int64_t bytes = int64_t(size) - offset;
        // A strip that starts beyond the size gives a negative count, which needs the signed type
        // to keep its sign.
        SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(bytes), bytes < 0 ? kTypeSLong : kTypeLong);
    }
}

// Zero means that there is no answer: a tag is missing, there are several strips, or a type other
// than LONG is used. Adding in 64 bits keeps an end above 4 GB from wrapping.
uint64_t CRawTiffHeader::GetStripEnd(int32_t slot) const
{
    CRawTiffTag* offsets = GetTag(slot, kStripOffsets);
    CRawTiffTag* counts = GetTag(slot, kStripByteCounts);
    if (offsets == nullptr || counts == nullptr || offsets->count != 1 || counts->count != 1 ||
        offsets->type != kTypeLong || counts->type != kTypeLong)
        return 0;
    return uint64_t(offsets->value.word) + counts->value.word;
}

bool CRawTiffHeader::CheckContents(bool checkSizes)
{
    if (GetIfd(kMainIfd) == nullptr || GetIfd(kRawIfd) == nullptr || GetIfd(kExifIfd) == nullptr)
        return false;
    // Without a maker note the make and model have to vouch for the file: either a known camera
    // module or one that the registered handler accepts. With a maker note neither is looked at.
    if (GetIfd(kMakerNoteIfd) == nullptr) {
        char make[40] = {0}, model[40] = {0};
        if (!GetStringTag(kMainIfd, kMake, make, sizeof make - 1) ||
            !GetStringTag(kMainIfd, kModel, model, sizeof model - 1))
            return false;
        if (!IsCameraModule(make, model)) {
            bool accepted = false;
            // The handler answers twice: its result tells whether it knows the make at all, and
            // accepted whether this header passes. Just the first case is logged.
            if (!MakeAcceptance() || !MakeAcceptance()(*this, make, accepted)) {
                DebugLog("CRawTiffHeader::CheckContents() no handler for the make \"%s\"", make);
                return false;
            }
            if (!accepted)
                return false;
        }
    }
    if (checkSizes) {
        // Uses the cached size without computing it, so GetFileSize or SetFileSize has to run
        // before; otherwise the limit is 0 unless a pending write raises it.
        int64_t limit = fileSize_;
        int32_t pending = 0;
        // While the raw data of this capture is still being written, the IFDs may reach up to the
        // recorded position.
        if (CPendingRawWrite::Instance().GetForHeader(*this, pending))
            limit = std::max<int64_t>(limit, pending);
        for (int32_t slot = 0; slot <= 5; ++slot) {
            CRawTiffIfd* ifd = GetIfd(slot);
            if (ifd != nullptr && int64_t(ifd->GetEndOffset()) > limit)
                return false;
        }
    }
    return true;
}

// Compares the unique image ids in the Exif IFDs. A missing id on either side gives false, so two
// headers without ids do not count as the same image.
bool CRawTiffHeader::IsSameImage(const CRawTiffHeader& other) const
{
    char a[100] = {0}, b[100] = {0};
    if (!GetStringTag(kExifIfd, kImageUniqueID, a, 99) || !other.GetStringTag(kExifIfd, kImageUniqueID, b, 99))
        return false;
    return std::strncmp(a, b, 99) == 0;
}

void CRawTiffHeader::SetCameraModuleModel(const std::string& model)
{
    CameraModuleModel() = model;
}

// The configured model is considered for the first make only, while the VN pattern holds for both.
// Comparisons are exact, including case, and an empty configured model matches nothing.
bool CRawTiffHeader::IsCameraModule(const char* make, const char* model)
{
    if (make == nullptr || model == nullptr)
        return false;
    if (std::strcmp(make, "Varnelholm") == 0)
        return (!CameraModuleModel().empty() && CameraModuleModel() == model) || IsVnModel(model);
    return std::strcmp(make, "Quintara") == 0 && IsVnModel(model);
}

void CRawTiffHeader::SetMakeAcceptance(tMakeAcceptance acceptance)
{
    MakeAcceptance() = std::move(acceptance);
}

// ---------------------------------------------------------------------------------------
// CPendingRawWrite

CPendingRawWrite::CPendingRawWrite() : mutex_(CMutexMac::Create()) {}

// There is one record for the whole process, so it remembers a single pending write and a later
// Set replaces the earlier one.
CPendingRawWrite& CPendingRawWrite::Instance()
{
    static CPendingRawWrite record;
    return record;
}

void CPendingRawWrite::Set(uint64_t id, int32_t position)
{
    // Id and position change under one lock, so that Get cannot pair the id of one capture with
    // the position of another.
    CMutexProtector lock(mutex_.get());
    id_ = id;
    position_ = position;
}

bool CPendingRawWrite::Get(uint64_t id, int32_t& position)
{
    CMutexProtector lock(mutex_.get());
    // Id 0 stands for no capture, so Set with 0 clears the record. On false the position is left
    // untouched, and CheckContents relies on that for its initial 0.
    if (id == 0 || id != id_)
        return false;
    position = position_;
    return true;
}

// Finds the capture by the unique id text in the header's Exif IFD. The lock is taken inside Get
// alone, after the text has been parsed.
bool CPendingRawWrite::GetForHeader(const CRawTiffHeader& header, int32_t& position)
{
    char text[256] = {0};
    if (!header.GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text - 1))
        return false;
    // A damaged id matches no pending write.
    uint64_t id = 0;
    return ParseImageUniqueID(text, id) && Get(id, position);
}

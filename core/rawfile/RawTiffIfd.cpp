/*
 * Decodes, edits and encodes TIFF directories and their 12-byte entries. CRawTiffIfd::Read lets
 * each CRawTiffTag parse its entry and load its values, and the typed getters then work from
 * memory without the stream. Values of four bytes or fewer sit in the entry's value field; larger
 * ones sit behind data, with value.word as their file offset, and much of the code branches on
 * that split. SetTag and MergeFrom add entries in id order and raise changed. For a new layout,
 * AllocateData or AllocateDataUpTo must assign offsets from a free list before Write, because
 * entries go out ahead of the data they point to.
 */
#include "core/rawfile/RawTiffIfd.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace TiffTags;

namespace {

// Rounds half away from zero; false for values no 32-bit integer holds (and NaN).
bool RoundHalfAway(double x, int32_t& result)
{
    // The cast truncates toward zero, so the half is added beforehand and the range test runs on
    // the shifted value: 2147483647.4 passes and gives 2147483647, while 2147483647.5 becomes
    // 2147483648.0 and fails. The test is written as a negated "in range" so that NaN, for which
    // both comparisons are false, is rejected as well.
    double r = x >= 0 ? x + 0.5 : x - 0.5;
    if (!(r > -2147483649.0 && r < 2147483648.0))
        return false;
    result = int32_t(r);
    return true;
}

// Reads element index of a packed array through memcpy, since the bytes need not be aligned for T.
// There is no bounds check: the caller must have compared index with the count and data with null.
template <typename T>
T At(const void* data, uint32_t index)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(data) + sizeof(T) * index, sizeof(T));
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CRawTiffTag

CRawTiffTag::CRawTiffTag(const CRawTiffTag& other)
{
    *this = other;
}

// An owning tag must point at its own storage_; a plain member copy would leave data aimed at the
// other tag's buffer. This matters on each insertion into or removal from the entries vector,
// which copies tags to new places. A borrowed pointer is simply shared.
CRawTiffTag& CRawTiffTag::operator=(const CRawTiffTag& other)
{
    if (this == &other)
        return *this;
    id = other.id;
    type = other.type;
    count = other.count;
    value = other.value;
    ownsData = other.ownsData;
    if (other.ownsData) {
        storage_ = other.storage_;
        data = storage_.empty() ? nullptr : storage_.data();
    } else {
        storage_.clear();
        data = other.data;
    }
    return *this;
}

// The type code indexes the table directly. Codes outside 1 to 13 give 0, so ByteSize() is 0 as
// well and such an entry is treated as holding its value inline.
uint32_t CRawTiffTag::TypeSize(int32_t t)
{
    static constexpr uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return t >= 1 && t <= 13 ? kSizes[t] : 0;
}

uint64_t CRawTiffTag::GetDataSize() const
{
    return data != nullptr ? ByteSize() : 0;
}

// An inline value is present as soon as the entry is, so a null data pointer means "not loaded"
// just for values above four bytes.
bool CRawTiffTag::HasData() const
{
    return ByteSize() <= 4 || data != nullptr;
}

// The product is formed in 64 bits so that a large count cannot wrap to a small size. The output
// field is left untouched on failure.
bool CRawTiffTag::FitsInEntry(int32_t t, uint32_t n, uint32_t v, uint32_t& field)
{
    if (uint64_t(n) * TypeSize(t) > 4)
        return false;
    field = v;
    return true;
}

// Drops the values but keeps id, type, count and value, so a file offset in value.word survives.
// For a borrowed pointer this forgets the address without releasing the caller's memory.
void CRawTiffTag::FreeData()
{
    storage_.clear();
    storage_.shrink_to_fit();
    data = nullptr;
    ownsData = false;
}

// After this call data either points at storage_ (owned) or at the caller's memory (borrowed), and
// ownsData is true only with a non-null pointer.
void CRawTiffTag::SetData(const void* source, uint64_t byteLength, bool owns)
{
    if (owns) {
        // When the source already is the tag's own buffer, the buffer is kept as it stands.
        // Otherwise the copy is completed before the old storage is replaced.
        if (source != storage_.data()) {
            std::vector<uint8_t> copy(static_cast<size_t>(byteLength));
            if (source != nullptr && byteLength > 0)
                std::memcpy(copy.data(), source, size_t(byteLength));
            storage_ = std::move(copy);
        }
        data = storage_.empty() ? nullptr : storage_.data();
    } else {
        storage_.clear();
        data = const_cast<void*>(source);
    }
    ownsData = owns && data != nullptr;
}

// True does not promise loaded data: a value above the limit leaves data null and its file offset
// in value.word. The stream may end up anywhere in the file, so the caller has to seek before the
// next entry.
bool CRawTiffTag::ReadFrom(CStream& stream, uint32_t maxBytes)
{
    id = stream.ReadUShort();
    // Both ids are folded into one here, so later lookups need to ask for kTESubIFD alone.
    if (id == kAlternateSubIFD)
        id = kTESubIFD;
    type = stream.ReadUShort();
    count = stream.ReadULong();
    value.word = 0;
    FreeData();
    // These two entries are loaded whatever their size; UINT64_MAX stands for "no limit" in the
    // tests below.
    uint64_t limit = (id == kBlemishListMaker || id == kBlackHotPixMaker) ? UINT64_MAX : maxBytes;
    if (count == 0)
        return true;
    if (type < 1 || type > 13)
        return false;
    uint64_t fileSize = stream.GetSize();
    uint32_t size = TypeSize(type);
    // The range is checked against the file size before the buffer is resized, so a corrupt count
    // fails here instead of requesting a huge allocation.
    auto load = [&](uint64_t bytes) {
        if (!RangeInFile(value.word, bytes, fileSize))
            return false;
        storage_.resize(size_t(bytes));
        return true;
    };
    // One-byte values need no byte swapping and are copied raw. Up to four fit in the entry; from
    // five on, the field is an offset, and 0 is refused because the TIFF header occupies the start
    // of the file.
    if (size == 1) {
        if (count < 5) {
            stream.ReadBytes(value.bytes, 4);
            return true;
        }
        value.word = stream.ReadULong();
        if (value.word == 0)
            return false;
        if (count <= limit) {
            if (!load(count))
                return false;
            stream.SetPosition(value.word);
            stream.ReadBytes(storage_.data(), count);
        }
    } else if (size == 2) {
        // Two separate 16-bit reads put each inline value in host order and keep the first one in
        // shorts[0]. A single 32-bit read could exchange the two halves.
        if (count < 3) {
            value.shorts[0] = stream.ReadUShort();
            value.shorts[1] = stream.ReadUShort();
            return true;
        }
        value.word = stream.ReadULong();
        if (value.word == 0)
            return false;
        if (count <= limit / 2) {
            if (!load(2 * uint64_t(count)))
                return false;
            stream.SetPosition(value.word);
            for (uint32_t i = 0; i < count; ++i) {
                uint16_t v = stream.ReadUShort();
                std::memcpy(storage_.data() + 2 * i, &v, 2);
            }
        }
    } else {
        // Eight-byte types count as two words per element, so even one RATIONAL (words = 2) lies
        // out of line. A single four-byte value (words = 1) is already complete in value.word,
        // where 0 is a valid value and not a bad offset.
        uint64_t words = size == 8 ? 2 * uint64_t(count) : count;
        value.word = stream.ReadULong();
        if (words < 2)
            return true;
        if (value.word == 0)
            return false;
        if (words < limit / 4 || limit == UINT64_MAX) {
            if (!load(4 * words))
                return false;
            stream.SetPosition(value.word);
            for (uint64_t i = 0; i < words; ++i) {
                uint32_t v = stream.ReadULong();
                std::memcpy(storage_.data() + 4 * i, &v, 4);
            }
            if (type == kTypeDouble && !stream.GetSwap()) {
                // Doubles are stored as two words, high word first in little-endian files.
                for (uint64_t i = 0; i + 1 < words; i += 2)
                    std::swap_ranges(storage_.data() + 4 * i, storage_.data() + 4 * i + 4, storage_.data() + 4 * i + 4);
            }
        }
    }
    // storage_ is still empty here when the value was over the limit, and data then stays null.
    if (!storage_.empty()) {
        data = storage_.data();
        ownsData = true;
    }
    return true;
}

// Mirrors the layout rules of ReadFrom: an offset or a four-byte value goes out as one word,
// shorts as two 16-bit units, and bytes raw, so that the stream applies byte order to units of the
// right size.
void CRawTiffTag::Write(CStream& stream) const
{
    stream.WriteUShort(id);
    stream.WriteUShort(uint16_t(type));
    stream.WriteULong(count);
    uint64_t bytes = ByteSize();
    uint32_t size = TypeSize(type);
    if (bytes > 4 || size > 2) {
        stream.WriteULong(value.word);
    } else if (size == 1 || size == 0) {
        stream.WriteBytes(value.bytes, 4);
    } else {
        stream.WriteUShort(value.shorts[0]);
        stream.WriteUShort(value.shorts[1]);
    }
}

// Needs a final file offset in value.word. Without loaded data there is nothing to write, which
// counts as success.
bool CRawTiffTag::WriteData(CStream* stream) const
{
    if (stream == nullptr)
        return false;
    if (data == nullptr)
        return true;
    stream->SetPosition(value.word);
    // The loaded values are in host order, so they are written element by element at their own
    // width and the stream can apply the file's byte order.
    switch (type) {
    case kTypeShort: case kTypeSShort:
        for (uint32_t i = 0; i < count; ++i)
            stream->WriteUShort(At<uint16_t>(data, i));
        break;
    case kTypeLong: case kTypeSLong: case kTypeFloat: case kTypeIfd:
        for (uint32_t i = 0; i < count; ++i)
            stream->WriteULong(At<uint32_t>(data, i));
        break;
    case kTypeRational: case kTypeSRational:
        // A rational is two 32-bit words, numerator then denominator, hence twice the count.
        for (uint32_t i = 0; i < 2 * count; ++i)
            stream->WriteULong(At<uint32_t>(data, i));
        break;
    case kTypeDouble:
        for (uint32_t i = 0; i < count; ++i)
            stream->WriteDouble(At<double>(data, i));
        break;
    default:
        stream->WriteBytes(data, count);
        break;
    }
    return true;
}

// Returns the first value widened to 32 bits. Signed types are sign-extended so that a cast to
// int32_t restores them: the SBYTE 0xFE comes back as 0xFFFFFFFE, which is -2. GetIntegerValue
// calls this just for byte and short counts that fit in the entry.
uint32_t CRawTiffTag::GetValue() const
{
    if (count == 0)
        return 0;
    if (data != nullptr)
        return GetValueAt(0);
    switch (type) {
    case kTypeByte: case kTypeUndefined: case kTypeAscii: return value.bytes[0];
    case kTypeSByte: return uint32_t(int32_t(int8_t(value.bytes[0])));
    case kTypeShort: return value.shorts[0];
    case kTypeSShort: return uint32_t(int32_t(int16_t(value.shorts[0])));
    case kTypeLong: case kTypeSLong: case kTypeIfd: return value.word;
    default: return 0;
    }
}

// Works on loaded data alone. An inline value, an index past the count and a float, double or
// rational type all give 0, so a result of 0 does not prove that the element exists.
uint32_t CRawTiffTag::GetValueAt(uint32_t index) const
{
    if (data == nullptr || index >= count)
        return 0;
    switch (type) {
    case kTypeByte: case kTypeUndefined: case kTypeAscii: return At<uint8_t>(data, index);
    case kTypeSByte: return uint32_t(int32_t(At<int8_t>(data, index)));
    case kTypeShort: return At<uint16_t>(data, index);
    case kTypeSShort: return uint32_t(int32_t(At<int16_t>(data, index)));
    case kTypeLong: case kTypeSLong: case kTypeIfd: return At<uint32_t>(data, index);
    default: return 0;
    }
}

bool CRawTiffTag::GetRationalAt(uint32_t index, int64_t& numerator, int64_t& denominator) const
{
    if ((type != kTypeRational && type != kTypeSRational) || data == nullptr || index >= count)
        return false;
    uint32_t num = At<uint32_t>(data, 2 * index), den = At<uint32_t>(data, 2 * index + 1);
    // The 64-bit outputs hold both readings of the same bits: 0xFFFFFFFF is 4294967295 for
    // RATIONAL and -1 for SRATIONAL. A zero denominator is passed on, so callers must test for it
    // before dividing.
    if (type == kTypeSRational) {
        numerator = int32_t(num);
        denominator = int32_t(den);
    } else {
        numerator = num;
        denominator = den;
    }
    return true;
}

// Shrinking just lowers the count and keeps the data. Growing an owned tag does not preserve its
// contents: the buffer is refilled with zeros. Its new size comes from ByteSize(), so type must be
// set before this call.
void CRawTiffTag::SetCount(uint32_t newCount)
{
    bool grows = newCount > count;
    uint32_t old = count;
    count = newCount;
    if (!grows || data == nullptr)
        return;
    if (ownsData) {
        storage_.assign(size_t(ByteSize()), 0);
        data = storage_.empty() ? nullptr : storage_.data();
    } else {
        // Memory the tag does not own cannot grow: the count changes all the same, so a
        // caller that goes on reading by count would pass the end; the data is dropped.
        DebugLog("Tag (id: %d, Type: %d) count (%d) larger than allocated memory. Memory cannot be increased", id,
                 type, int(newCount));
        (void)old;
        data = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// CRawTiffIfd

void CRawTiffIfd::Init(int32_t newSlot)
{
    // An offset of 0 marks a directory with no place in a file; GetEntryOffset and GetEndOffset
    // answer 0 for it.
    offset = 0;
    slot = newSlot;
    changed = false;
    entries.clear();
}

// Loads the entries in file order, leaving entries empty on failure. The next-IFD offset behind
// the entries is not read, and the stream is not left at it.
bool CRawTiffIfd::Read(CStream& stream)
{
    entries.clear();
    uint64_t position = stream.GetPosition();
    offset = uint32_t(position);
    uint64_t fileSize = stream.GetSize();
    if (!RangeInFile(position, 2, fileSize))
        return false;
    uint32_t n = stream.ReadUShort();
    // The whole table must lie within the file before anything is allocated: a 2-byte count, 12
    // bytes per entry and the 4-byte next offset, so 3 entries need 2 + 36 + 4 = 42 bytes.
    if (n < 1 || n > kMaxEntries || !RangeInFile(position, 2 + 12 * uint64_t(n) + 4, fileSize))
        return false;
    entries.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Loading the previous entry's data may have moved the stream, so each entry's position is
        // computed afresh.
        stream.SetPosition(position + 2 + 12 * uint64_t(i));
        if (!entries[i].ReadFrom(stream, CRawTiffTag::kLoadLimit)) {
            // A maker note entry with a count above 100 may fail without rejecting the directory;
            // it stays in the list with null data. A failure of any other entry discards the whole
            // directory.
            if (!(slot == kMakerNoteIfd && entries[i].count > 100)) {
                entries.clear();
                return false;
            }
        }
        // Ids must rise strictly, which also rules out duplicates and gives InsertTag the sorted
        // list it relies on. kTESubIFD is exempt because ReadFrom may have substituted that id, so
        // its position need not match its number.
        if (i > 0 && entries[i].id != kTESubIFD && entries[i].id <= entries[i - 1].id) {
            DebugLog("Error! CRawTiffIfd::Read() entry %u at %u: tag %u after tag %u", i, offset, entries[i].id,
                     entries[i - 1].id);
            entries.clear();
            return false;
        }
    }
    changed = false;
    return true;
}

// A stricter test than Read applies: slots 0 to 5, fewer than 100 entries and, in a maker note, no
// id above 50. kSecondIfd (7) and kThirdIfd (8) therefore do not pass, while an empty directory in
// an accepted slot does.
bool CRawTiffIfd::IsPlausible() const
{
    if (slot < 0 || slot >= 6 || entries.size() >= 100)
        return false;
    if (slot == kMakerNoteIfd)
        for (const auto& e : entries)
            if (e.id > 50)
                return false;
    return true;
}

// The pointer leads into the entries vector, so inserting or deleting a tag can invalidate it.
CRawTiffTag* CRawTiffIfd::FindTag(uint32_t id)
{
    for (auto& e : entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

const CRawTiffTag* CRawTiffIfd::FindTag(uint32_t id) const
{
    return const_cast<CRawTiffIfd*>(this)->FindTag(id);
}

// Gives the file position of the entry itself, not of its value. For an IFD at 8, the entry with
// index 2 is at 8 + 2 + 24 = 34. 0 means that the tag is absent or the directory has no place yet.
uint32_t CRawTiffIfd::GetEntryOffset(uint32_t id) const
{
    if (offset == 0)
        return 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == id)
            return offset + 2 + 12 * uint32_t(i);
    return 0;
}

// Returns the existing tag or puts an empty one before the first larger id: 7 goes between 5 and
// 9. The new tag has type 0 and count 0 until the caller fills it. changed is not set here, so
// callers must do that.
CRawTiffTag* CRawTiffIfd::InsertTag(uint32_t id)
{
    if (CRawTiffTag* found = FindTag(id))
        return found;
    auto it = std::find_if(entries.begin(), entries.end(), [id](const CRawTiffTag& e) { return e.id > id; });
    it = entries.insert(it, CRawTiffTag());
    it->id = uint16_t(id);
    return &*it;
}

bool CRawTiffIfd::SetTag(uint32_t id, int32_t type, uint32_t count, uint32_t value, const void* data, bool ownsData)
{
    CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr) {
        tag = InsertTag(id);
        changed = true;
    }
    // The comparison must come before the fields are overwritten. It can raise changed but does
    // not clear it, so earlier edits remain recorded.
    if (tag->type != type || tag->count != count || tag->value.word != value)
        changed = true;
    // The type goes first because SetCount sizes a growing buffer from it.
    tag->type = type;
    tag->SetCount(count);
    tag->value.word = value;
    // Data is compared by address, not by content, so equal bytes at another address still count
    // as a change. Passing null releases what the tag held.
    if (data != tag->data) {
        changed = true;
        tag->FreeData();
    }
    if (data != nullptr)
        tag->SetData(data, tag->ByteSize(), ownsData);
    return true;
}

bool CRawTiffIfd::DeleteTag(uint32_t id)
{
    auto it = std::find_if(entries.begin(), entries.end(), [id](const CRawTiffTag& e) { return e.id == id; });
    if (it == entries.end())
        return false;
    entries.erase(it);
    changed = true;
    return true;
}

// Without all, this fills gaps: entries already here win, and source values that were not loaded
// are skipped. With all, the source's entries replace those with the same id, loaded or not.
bool CRawTiffIfd::MergeFrom(const CRawTiffIfd& other, bool all)
{
    for (const auto& source : other.entries) {
        if (!all && !source.HasData())
            continue;
        CRawTiffTag* existing = FindTag(source.id);
        if (existing != nullptr && !all)
            continue;
        CRawTiffTag* target = existing != nullptr ? existing : InsertTag(source.id);
        target->type = source.type;
        target->count = source.count;
        // The copied word is still the source's file offset. AllocateData without all skips
        // nonzero offsets, so placing merged data afresh takes all = true.
        target->value = source.value;
        target->FreeData();
        // Taking a private copy lets this directory outlive the other one, even if the source tag
        // borrowed its memory.
        if (source.data != nullptr)
            target->SetData(source.data, source.ByteSize(), true);
    }
    changed = true;
    return true;
}

// The outputs stay untouched when the tag is absent. The returned pointer is the tag's own and is
// good just until that tag's data is changed or freed.
bool CRawTiffIfd::GetTagInfo(uint32_t id, int32_t& type, uint32_t& count, uint32_t& value, const void** data) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr)
        return false;
    type = tag->type;
    count = tag->count;
    value = tag->value.word;
    if (data != nullptr)
        *data = tag->data;
    return true;
}

uint64_t CRawTiffIfd::GetEndOffset() const
{
    if (offset == 0)
        return 0;
    // The directory takes 12 bytes per entry plus 6 for the count and the next offset, so 10
    // entries at offset 8 end at 134. Loaded data can push the end further; out-of-line values
    // that were not loaded are not counted.
    uint64_t end = uint64_t(offset) + GetDirectorySize();
    for (const auto& e : entries)
        if (e.data != nullptr && e.value.word != 0)
            end = std::max(end, uint64_t(e.value.word) + e.ByteSize());
    return end;
}

bool CRawTiffIfd::WriteEntries(CStream& stream, bool seekFirst, bool zeroSingleByteCount) const
{
    if (seekFirst) {
        // Offsets below 8 would fall inside the TIFF header. The seek then skips the two-byte
        // entry count, so this path rewrites the entries in place.
        if (offset < 8)
            return false;
        stream.SetPosition(offset + 2);
    }
    for (const auto& e : entries) {
        // A count of 1 means that the byte count itself is in the entry; with more strips the word
        // could be an offset, which must not be cleared. The zero goes into a copy, so the entry
        // in memory keeps its real value.
        if (zeroSingleByteCount && e.id == kStripByteCounts && e.count == 1) {
            CRawTiffTag zero = e;
            zero.value.word = 0;
            zero.Write(stream);
        } else {
            e.Write(stream);
        }
    }
    return true;
}

// Starts at the stream's current position, which the caller must have set. Offsets in the entries
// must be final by now.
bool CRawTiffIfd::Write(CStream& stream, uint32_t nextOffset, const CRawTiffHeader* buffers, bool zeroSingleByteCount)
{
    stream.WriteUShort(uint16_t(entries.size()));
    WriteEntries(stream, false, zeroSingleByteCount && slot == kRawIfd);
    stream.WriteULong(nextOffset);
    for (const auto& e : entries) {
        // The strip offset array is left out: its entry is written above, but its data is not.
        if (e.data == nullptr || e.id == kStripOffsets)
            continue;
        // A buffer registered for this slot and id supplies the bytes in place of the tag's loaded
        // data, at the same offset.
        const CRawTiffBuffer* buffer = buffers != nullptr ? buffers->FindBuffer(slot, e.id) : nullptr;
        if (buffer != nullptr) {
            stream.SetPosition(e.value.word);
            if (!buffer->Write(stream))
                return false;
        } else if (!e.WriteData(&stream)) {
            return false;
        }
    }
    // Reached only after the data went out, so a failed write leaves changed as it was.
    changed = false;
    return true;
}

bool CRawTiffIfd::AllocateData(tFreeList& list, bool all)
{
    for (auto& e : entries) {
        // Without all, a nonzero offset means "already placed" and is kept. Values that were not
        // loaded keep their old offset in either mode.
        if (e.data == nullptr || !e.IsOutOfLine() || (!all && e.value.word != 0))
            continue;
        if (e.ByteSize() > UINT32_MAX)
            return false;
        // On failure, the entries handled before this one keep their new offsets and the list
        // stays reduced.
        uint32_t at = AllocateFree(list, uint32_t(e.ByteSize()));
        if (at == 0)
            return false;
        e.value.word = at;
    }
    return true;
}

// Unlike AllocateData, this ignores earlier offsets and places anew. Data of exactly limit bytes
// is still placed; larger or unloaded values get offset 0.
bool CRawTiffIfd::AllocateDataUpTo(tFreeList& list, uint32_t limit)
{
    for (auto& e : entries) {
        if (!e.IsOutOfLine())
            continue;
        if (e.data == nullptr || e.ByteSize() > limit) {
            e.value.word = 0;
            continue;
        }
        uint32_t at = AllocateFree(list, uint32_t(e.ByteSize()));
        if (at == 0)
            return false;
        e.value.word = at;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Typed getters

bool GetMultiIntegerValue(int32_t type, uint32_t count, uint32_t value, const void* data, int32_t values[],
                          uint32_t& capacity)
{
    // capacity is the room in values on entry. On return it is the count if that fitted, even
    // after a failure, and is otherwise unchanged.
    uint32_t cap = capacity;
    bool ok = true;
    CRawTiffTag inlineTag;
    inlineTag.value.word = value;
    // inlineLimit is the first count that no longer fits in four bytes: 5 for bytes, 3 for shorts,
    // 2 for longs. Below it the values are taken from the entry's word, else from data.
    auto source = [&](uint32_t inlineLimit) -> const void* {
        return count < inlineLimit ? static_cast<const void*>(inlineTag.value.bytes) : data;
    };
    switch (type) {
    case kTypeByte: case kTypeSByte: case kTypeShort: case kTypeSShort: case kTypeSLong: {
        uint32_t size = CRawTiffTag::TypeSize(type);
        const void* p = source(size == 1 ? 5 : size == 2 ? 3 : 2);
        // These types fail outright when the array is too small, whereas LONG and IFD below fill
        // what fits. With count 10 and capacity 4, a SHORT array writes nothing and returns false;
        // a LONG array gives 4 values and true, with capacity still 4.
        if (count > cap || (p == nullptr && count > 0)) {
            ok = false;
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            switch (type) {
            case kTypeByte: values[i] = At<uint8_t>(p, i); break;
            case kTypeSByte: values[i] = At<int8_t>(p, i); break;
            case kTypeShort: values[i] = At<uint16_t>(p, i); break;
            case kTypeSShort: values[i] = At<int16_t>(p, i); break;
            default: values[i] = At<int32_t>(p, i); break;
            }
        }
        break;
    }
    case kTypeLong: case kTypeIfd: {
        const void* p = source(2);
        uint32_t n = std::min(count, cap);
        if (p == nullptr && n > 0) {
            ok = false;
            break;
        }
        for (uint32_t i = 0; i < n; ++i)
            values[i] = At<int32_t>(p, i);
        break;
    }
    case kTypeRational: case kTypeSRational: {
        // Only whole quotients are accepted: an unsigned 10/5 gives 2, while 7/2 stores 3 but
        // reports failure. The loop stops at the first bad element, so earlier ones are already
        // written.
        if (data == nullptr) {
            ok = false;
            break;
        }
        uint32_t n = std::min(count, cap);
        for (uint32_t i = 0; i < n && ok; ++i) {
            uint32_t num = At<uint32_t>(data, 2 * i), den = At<uint32_t>(data, 2 * i + 1);
            if (den == 1) {
                values[i] = int32_t(num);
            } else if (den == 0) {
                ok = false;
            } else {
                if (type == kTypeRational && num >= 0x80000000u)
                    num = 0x7FFFFFFF;
                values[i] = int32_t(num / den);
                if (num % den != 0)
                    ok = false;
            }
        }
        break;
    }
    default:
        ok = false;
        break;
    }
    if (!ok)
        DebugTrace("GetMultiIntegerValue(type=%2d, count=%6d, val=%6d) failed!", type, int(count), int(value));
    if (count <= cap)
        capacity = count;
    return ok;
}

bool GetMultiShortValue(int32_t type, uint32_t count, uint32_t value, const void* data, int16_t values[],
                        uint32_t& capacity)
{
    // Follows the capacity rules of GetMultiIntegerValue but has no rational case, so those types
    // fail here.
    uint32_t cap = capacity;
    bool ok = true;
    CRawTiffTag inlineTag;
    inlineTag.value.word = value;
    uint32_t size = CRawTiffTag::TypeSize(type);
    const void* p = (size == 1 && count < 5) || (size == 2 && count < 3) || (size == 4 && count < 2)
                        ? static_cast<const void*>(inlineTag.value.bytes)
                        : data;
    switch (type) {
    case kTypeByte: case kTypeSByte: case kTypeShort: case kTypeSShort: case kTypeSLong:
        if (count > cap || (p == nullptr && count > 0)) {
            ok = false;
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            switch (type) {
            case kTypeByte: values[i] = int16_t(At<uint8_t>(p, i)); break;
            case kTypeSByte: values[i] = At<int8_t>(p, i); break;
            // Unsigned shorts keep their 16 bits and change sign when large: 40000 comes out as
            // -25536. Callers wanting the unsigned value must cast back to uint16_t.
            case kTypeShort: case kTypeSShort: values[i] = At<int16_t>(p, i); break;
            default: values[i] = int16_t(At<int32_t>(p, i)); break;
            }
        }
        break;
    case kTypeLong: case kTypeIfd: {
        uint32_t n = std::min(count, cap);
        if (p == nullptr && n > 0) {
            ok = false;
            break;
        }
        // Just the low 16 bits of each long survive: 65537 becomes 1.
        for (uint32_t i = 0; i < n; ++i)
            values[i] = int16_t(At<uint32_t>(p, i));
        break;
    }
    default:
        ok = false;
        break;
    }
    if (!ok)
        DebugTrace("GetMultiShortValue(%d,%d,%d...) failed!", type, int(count), int(value));
    if (count <= cap)
        capacity = count;
    return ok;
}

// Yields one integer. Inline byte and short arrays give their first element, and longs and floats
// need a count of exactly 1. Floats and doubles are rounded, while a rational must divide evenly:
// 72/1 gives 72, but 1/60 fails.
bool CRawTiffIfd::GetIntegerValue(uint32_t id, int32_t& result) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr)
        return false;
    int32_t t = tag->type;
    if (((t == kTypeByte || t == kTypeSByte) && tag->count >= 1 && tag->count <= 4) ||
        ((t == kTypeShort || t == kTypeSShort) && tag->count >= 1 && tag->count <= 2)) {
        result = int32_t(tag->GetValue());
        return true;
    }
    // Rejecting an empty entry here is what lets the rational and double branches below read
    // element 0 without checking the count again.
    if (tag->count == 0)
        return false;
    if (tag->count == 1 && (t == kTypeLong || t == kTypeSLong || t == kTypeIfd)) {
        result = int32_t(tag->value.word);
        return true;
    }
    if (tag->count == 1 && t == kTypeFloat) {
        float f;
        std::memcpy(&f, &tag->value.word, 4);
        return RoundHalfAway(f, result);
    }
    if ((t == kTypeRational || t == kTypeSRational) && tag->data != nullptr) {
        uint32_t num = At<uint32_t>(tag->data, 0), den = At<uint32_t>(tag->data, 1);
        if (den == 0 || num % den != 0)
            return false;
        result = int32_t(num / den);
        return true;
    }
    if (t == kTypeDouble && tag->data != nullptr) {
        return RoundHalfAway(At<double>(tag->data, 0), result);
    }
    return false;
}

bool CRawTiffIfd::GetMultiIntegerValue(uint32_t id, int32_t values[], uint32_t& capacity) const
{
    const CRawTiffTag* tag = FindTag(id);
    // The leading :: selects the free function; the member of the same name would otherwise hide
    // it. If the tag is absent, capacity is not touched.
    return tag != nullptr && ::GetMultiIntegerValue(tag->type, tag->count, tag->value.word, tag->data, values, capacity);
}

bool CRawTiffIfd::GetMultiShortValue(uint32_t id, int16_t values[], uint32_t& capacity) const
{
    const CRawTiffTag* tag = FindTag(id);
    return tag != nullptr && ::GetMultiShortValue(tag->type, tag->count, tag->value.word, tag->data, values, capacity);
}

bool CRawTiffIfd::GetMultiDoubleValue(uint32_t id, double values[], uint32_t& capacity) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr)
        return false;
    // True here does not mean that values were written. With too little room, capacity becomes the
    // required count and the array is left alone, so a caller must compare capacity with its own
    // size and call again with a larger array.
    if (tag->count > capacity) {
        capacity = tag->count;
        return true;
    }
    switch (tag->type) {
    case kTypeRational: case kTypeSRational:
        if (tag->data == nullptr)
            return false;
        for (uint32_t i = 0; i < tag->count; ++i) {
            uint32_t num = At<uint32_t>(tag->data, 2 * i), den = At<uint32_t>(tag->data, 2 * i + 1);
            double n = tag->type == kTypeSRational ? double(int32_t(num)) : double(num);
            // A zero denominator gives 0.0 here, whereas GetDouble fails on it.
            values[i] = den != 0 ? n / den : 0.0;
        }
        break;
    case kTypeFloat:
        for (uint32_t i = 0; i < tag->count; ++i) {
            float f;
            // A single float is held in the entry's word, so data is needed just for two or more.
            if (tag->count == 1)
                std::memcpy(&f, &tag->value.word, 4);
            else if (tag->data != nullptr)
                f = At<float>(tag->data, i);
            else
                return false;
            values[i] = f;
        }
        break;
    case kTypeDouble:
        if (tag->data == nullptr)
            return false;
        for (uint32_t i = 0; i < tag->count; ++i)
            values[i] = At<double>(tag->data, i);
        break;
    default: {
        // Integer types go through the integer getter. The temporary holds exactly count elements,
        // so nothing is cut off, and the check above keeps it within the caller's capacity.
        std::vector<int32_t> ints(tag->count);
        uint32_t n = tag->count;
        if (!::GetMultiIntegerValue(tag->type, tag->count, tag->value.word, tag->data, ints.data(), n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            values[i] = ints[i];
        break;
    }
    }
    capacity = tag->count;
    return true;
}

// Passes on the raw terms of the first element. For SRATIONAL these are the signed bits in
// unsigned variables, and a zero denominator is not refused. Integer entries are returned over 1,
// so a SHORT 72 becomes 72/1.
bool CRawTiffIfd::GetRational(uint32_t id, uint32_t& numerator, uint32_t& denominator) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr)
        return false;
    if ((tag->type == kTypeRational || tag->type == kTypeSRational) && tag->data != nullptr && tag->count > 0) {
        numerator = At<uint32_t>(tag->data, 0);
        denominator = At<uint32_t>(tag->data, 1);
        return true;
    }
    int32_t v;
    if (!GetIntegerValue(id, v))
        return false;
    numerator = uint32_t(v);
    denominator = 1;
    return true;
}

// The fractional types are tried first because GetIntegerValue would round a float or double and
// refuse a rational such as 1/60. It serves as the fallback for the integer types.
bool CRawTiffIfd::GetDouble(uint32_t id, double& result) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr)
        return false;
    if (tag->type == kTypeFloat && tag->count > 0) {
        float f;
        if (tag->count == 1)
            std::memcpy(&f, &tag->value.word, 4);
        else if (tag->data != nullptr)
            f = At<float>(tag->data, 0);
        else
            return false;
        result = f;
        return true;
    }
    if (tag->type == kTypeDouble && tag->count > 0) {
        if (tag->data == nullptr)
            return false;
        result = At<double>(tag->data, 0);
        return true;
    }
    int64_t num = 0, den = 0;
    if (tag->GetRationalAt(0, num, den)) {
        // A SRATIONAL denominator is signed like its numerator.
        if (den == 0)
            return false;
        result = double(num) / double(den);
        return true;
    }
    int32_t v;
    if (!GetIntegerValue(id, v))
        return false;
    result = v;
    return true;
}

bool CRawTiffIfd::GetString(uint32_t id, char* buffer, uint32_t bufferSize) const
{
    const CRawTiffTag* tag = FindTag(id);
    if (tag == nullptr || tag->type != kTypeAscii || buffer == nullptr || bufferSize == 0)
        return false;
    if (tag->data != nullptr && tag->count < 256) {
        uint32_t n = std::min(tag->count, bufferSize);
        std::memcpy(buffer, tag->data, n);
        if (n < bufferSize)
            buffer[n] = 0;
        return true;
    }
    if (tag->count <= 4) {
        uint32_t n = 0;
        // Short strings come from the entry itself and end at the first zero byte, at count or
        // when one byte of room is left for the terminator.
        while (n < tag->count && n + 1 < bufferSize && tag->value.bytes[n] != 0) {
            buffer[n] = char(tag->value.bytes[n]);
            ++n;
        }
        buffer[n] = 0;
        return true;
    }
    return false;
}

void CRawTiffIfd::ListMem() const
{
    std::printf("ListMem disabled because of 64 bit issues\n");
}

// ---------------------------------------------------------------------------------------
// Free ranges

tFreeList InitFreeList(uint32_t reserved)
{
    // reserved must be above 0, because AllocateFree reports failure as 0 and a range starting
    // there would be mistaken for it. For 10 reserved bytes the range starts at 12 with length
    // 0x7FFFFFF0. A start at or beyond the limit gives length 0, from which nothing can be
    // allocated.
    uint32_t start = uint32_t(AlignUp4(reserved));
    return tFreeList{sFreeRange{start, start < 0x7FFFFFFCu ? 0x7FFFFFFCu - start : 0}};
}

uint32_t AllocateFree(tFreeList& list, uint32_t size)
{
    // Rounding the size keeps later starts on multiples of 4: with a range at 12, a request for 10
    // bytes returns 12 and moves the range to 24. The choice is by lowest start, not by tightest
    // fit.
    uint64_t rounded = AlignUp4(size);
    sFreeRange* best = nullptr;
    for (auto& range : list)
        if (range.length >= rounded && (best == nullptr || range.start < best->start))
            best = &range;
    // A size of 0 is refused as well, so 0 is returned both for "no room" and for "nothing to
    // place".
    if (best == nullptr || rounded == 0)
        return 0;
    uint32_t at = best->start;
    best->start += uint32_t(rounded);
    best->length -= uint32_t(rounded);
    return at;
}

// Empties the list instead of giving space back; later AllocateFree calls return 0 until a new
// list is made.
void FreeList(tFreeList& list)
{
    list.clear();
}

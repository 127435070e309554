/*
 * Reads the directories of a TIFF file into a tree of objects, checks the tags of each image
 * directory and answers queries for tags, strips and pixel rows. ReadFile takes the byte order and
 * first offset from the header; ReadDirectory then loads one table, sorts it, has
 * AcceptImageStructure check it and calls itself for the directories it points to. The whole tree
 * shares one stream that it does not own, and reads move its position, so a stream returned by a
 * query must be used before the next one. Lookups by id need the tags sorted.
 */
#include "core/rawfile/ImageFileDirectory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

using namespace TiffTags;

// ---------------------------------------------------------------------------------------
// CTag

CTag::CTag(uint16_t tagId, uint16_t tagType, uint32_t tagCount, uint32_t field) : id(tagId), type(tagType), count(tagCount)
{
    value.word = field;
}

CTag::~CTag() = default;

uint32_t CTag::TypeSize(uint16_t tagType)
{
    return TiffTags::TypeSize(tagType);
}

// The product is kept in 64 bits because a count from a file can be huge: 0x20000000 values of 8
// bytes make 2^32 bytes, which would wrap to 0 in 32 bits and look like a value that fits the
// entry.
uint64_t CTag::GetByteSize() const
{
    return ByteSize(type, count);
}

uint32_t CTag::GetField() const
{
    return value.word;
}

void CTag::SetField(uint32_t field)
{
    value.word = field;
}

// Gives the file offset when the data lies outside the entry, else the first element held in the
// entry. ReadDirectory builds on this: it can ask a pointer tag for its target without caring
// which of the two cases applies.
uint32_t CTag::GetValue() const
{
    if (IsOffset())
        return value.word;
    switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: return value.bytes[0];
    case kTypeShort: return value.shorts[0];
    case kTypeLong: return value.word;
    default: return 0;
    }
}

// The field is written in units of its type so that the stream's byte order acts on each element.
// With swapping on a little-endian machine, the shorts 3 and 0 become 00 03 00 00; written as one
// long they would come out as 00 00 00 03 and the first short would read as 0.
void CTag::Write(CStream& stream) const
{
    stream.WriteUShort(id);
    stream.WriteUShort(type);
    stream.WriteULong(count);
    if (IsOffset()) {
        stream.WriteULong(value.word);
        return;
    }
    switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined:
        stream.WriteBytes(value.bytes, 4);
        break;
    case kTypeShort: case kTypeSShort:
        stream.WriteUShort(value.shorts[0]);
        stream.WriteUShort(value.shorts[1]);
        break;
    default:
        stream.WriteULong(value.word);
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Reading

// What one read of a tree shares: the directory offsets already read (a link back to one of
// them ends that branch) and the number of directories read.
struct CImageFileDirectory::sReadContext {
    std::set<uint32_t> visited;
    // Counted over the whole tree and not per branch, so the limit holds for the file as a whole.
    uint32_t directories = 0;
};

// With readHeader false this makes an empty directory that shares the stream, which is how
// ReadDirectory creates children before filling them. After a failed read the object is emptied
// again, unless force is set: then whatever was read stays and fValid tells that it was not
// accepted.
CImageFileDirectory::CImageFileDirectory(CStream* stream, bool readHeader, bool force) : fStream(stream)
{
    Reset(0);
    if (stream != nullptr && readHeader) {
        ReadFile(force);
        if (!fValid && !force)
            Reset(0);
    }
}

CImageFileDirectory::~CImageFileDirectory() = default;

// A missing stream counts as a file of 0 bytes, so size checks need no test of their own for the
// stream.
uint64_t CImageFileDirectory::FileSize() const
{
    return fStream != nullptr ? fStream->GetSize() : 0;
}

// Returns the object to an empty directory at the given offset but keeps its stream. The tags and
// child directories are owned here and destroyed, so pointers from earlier queries must not be
// used afterwards. The parent link and the SubIFD index are cleared as well, which is why they
// have to be set after this call. The defaults describe an image in the main chain, and
// ReadDirectory corrects them for other kinds.
void CImageFileDirectory::Reset(uint32_t offset)
{
    fOffset = offset;
    fNextOffset = 0;
    fNext.reset();
    fParent = nullptr;
    fSubDirectories.clear();
    fParentTag = 0;
    fTags.clear();
    fEntryCount = 0;
    fSubIFDs.clear();
    fSubIFDIndex = -1;
    fSubIFDEntryOffset = 0;
    fInMainChain = true;
    fChanged = false;
    fValid = false;
    fLastFlushOk = false;
    fIsImage = true;
    fLayingOut = false;
    fBitsPerSample = 0;
    fBitsArray.clear();
    fCompression = 1;
    fDescription.clear();
    fHeight = fWidth = 0;
    fPixelLayout = kPixelNone;
    fMake.clear();
    fModel.clear();
    fNewSubfileType = fPhotometric = fResolutionUnit = fRowsPerStrip = fSamplesPerPixel = 0;
    fStripByteCounts.clear();
    fStripOffsets.clear();
    fStripCount = 0;
    fTileWidth = fTileLength = 0;
    fTileOffsets.clear();
    fTileByteCounts.clear();
    fTileCount = 0;
    fHasXResolution = fHasYResolution = false;
    fXResolution = fYResolution = sRational{};
    fSubIFDCount = 0;
    fPrivateFlags = 0;
    fLineBuffer.clear();
    fLineBytes = 0;
    fReserved.clear();
    fStripsToCome.clear();
}

bool CImageFileDirectory::ReadFile(bool force)
{
    Reset(0);
    if (fStream == nullptr || FileSize() < 21)
        return false;
    uint8_t order[2] = {0, 0};
    fStream->SetPosition(0);
    fStream->ReadBytes(order, 2);
    bool known = order[0] == order[1] && (order[0] == 'I' || order[0] == 'M');
    // The byte order must be set before the magic number is read. In an 'MM' file 42 is stored as
    // 00 2A; without swapping, a little-endian machine would read 10752 and refuse the file.
    if (known)
        fStream->SetSwap(order[0] == 'M');
    else if (!force)
        return false;
    uint16_t magic = fStream->ReadUShort();
    uint32_t first = fStream->ReadULong();
    if (!known || magic != 42)
        return false;
    sReadContext context;
    return ReadDirectory(first, nullptr, 0, force, context);
}

// Loads one directory and, depth first, all it leads to: Exif, GPS and maker note directories,
// then SubIFDs, then the next link. The children are visited when this directory is accepted or
// force is set, and their failure does not change the result here. A next directory gets the
// previous one as its parent, with tag 0.
bool CImageFileDirectory::ReadDirectory(uint32_t offset, CImageFileDirectory* parent, uint32_t parentTag, bool force,
                                        sReadContext& context)
{
    Reset(offset);
    fParent = parent;
    // Tag 0 marks a next link and leaves the defaults of Reset in place. A SubIFD is outside the
    // main chain but still an image, so its tags are checked like those of a main directory; Exif,
    // GPS and maker note directories are no images and skip that check.
    if (parentTag != 0) {
        fInMainChain = false;
        if (parentTag != kTESubIFD) {
            fIsImage = false;
            fParentTag = parentTag;
        }
    }
    uint64_t fileSize = FileSize();
    if (offset < kHeaderSize || !RangeInFile(offset, 2, fileSize)) {
        DebugLog("Error! CImageFileDirectory::ReadDirectory() offset %u outside file of %llu bytes", offset,
                 static_cast<unsigned long long>(fileSize));
        return false;
    }
    // The insertion itself tells whether the offset is new. Because the set is shared by the whole
    // tree, a directory reachable by two paths is loaded for the path that comes first in reading
    // order, and a next link to itself ends at the second visit.
    if (!context.visited.insert(offset).second) {
        DebugLog("Error! CImageFileDirectory::ReadDirectory() directory at %u is linked twice", offset);
        return false;
    }
    // The recursion uses the call stack, so its depth has to be bounded. GetDepth needs fParent,
    // which was therefore set before the early returns above.
    if (++context.directories > kMaxDirectories || GetDepth() > kMaxDepth) {
        DebugLog("Error! CImageFileDirectory::ReadDirectory() more than %u directories or nesting deeper than %u",
                 kMaxDirectories, kMaxDepth);
        return false;
    }
    fStream->SetPosition(offset);
    uint16_t count = fStream->ReadUShort();
    if (count == 0 || count > kMaxEntries)
        return false;
    // The table is the count, 12 bytes for each entry and the 4-byte next link: 10 entries need 2
    // + 120 + 4 = 126 bytes. It is checked as a whole here, so the block read below needs no check
    // per entry.
    if (!RangeInFile(offset, 2 + 12 * uint64_t(count) + 4, fileSize)) {
        DebugLog("Error! CImageFileDirectory::ReadDirectory() %u entries at %u pass the end of the file (%llu)", count,
                 offset, static_cast<unsigned long long>(fileSize));
        return false;
    }
    fEntryCount = count;
    fTags.reserve(count);
    // The entries and the next link are read in one call and taken apart in memory, in the
    // file's byte order (the stream's typed reads would make a call for every value).
    std::vector<uint8_t> table(size_t(12 * uint64_t(count) + 4));
    fStream->SetPosition(offset + 2);
    fStream->ReadBytes(table.data(), table.size());
    CStreamDirectMemory entries(table.data(), table.size());
    // The memory stream has a byte order of its own and must take over that of the file before the
    // first typed read.
    entries.SetSwap(fStream->GetSwap());
    for (uint32_t i = 0; i < count; ++i) {
        // The entry's position in the file, kept with the tag. In a directory at 8 the entry with
        // index 2 lies at 8 + 2 + 24 = 34.
        uint32_t entry = offset + 2 + 12 * i;
        entries.SetPosition(12 * uint64_t(i));
        uint16_t id = entries.ReadUShort();
        uint16_t type = entries.ReadUShort();
        uint32_t n = entries.ReadULong();
        // Both ids are folded into one before the sort, so that every later lookup needs to know a
        // single SubIFD tag.
        if (id == kAlternateSubIFD)
            id = kTESubIFD;
        auto tag = std::make_unique<CTag>(id, type, n, 0);
        tag->owner = this;
        tag->entry = entry;
        // The field has room for 4 bytes. Two shorts fit and are read in place; three shorts take
        // 6 bytes, so the field holds the offset of their data instead.
        if (ByteSize(type, n) > 4) {
            tag->value.word = entries.ReadULong();
        } else {
            // The counterpart of CTag::Write: bytes are taken as they stand, while shorts and
            // longs are swapped element by element.
            switch (type) {
            case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined:
                entries.ReadBytes(tag->value.bytes, 4);
                break;
            case kTypeShort: case kTypeSShort:
                tag->value.shorts[0] = entries.ReadUShort();
                tag->value.shorts[1] = entries.ReadUShort();
                break;
            default:
                tag->value.word = entries.ReadULong();
                break;
            }
        }
        // The children are noted here and read later, since their reading moves the file stream
        // and looks up tags that are not yet sorted. The records stay in the file's entry order.
        if (id == kExifIFDOffset || id == kTagGPS || id == kMakerNote)
            fSubDirectories.push_back(sSubDirectory{id, entry, nullptr});
        else if (id == kTESubIFD)
            fSubIFDEntryOffset = entry;
        fTags.push_back(std::move(tag));
    }
    // FindTag searches by halves and fails on unsorted tags, and a file need not keep them in
    // order. The sort is stable so that among entries with the same id the first one in the file
    // remains the one FindTag returns.
    std::stable_sort(fTags.begin(), fTags.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    entries.SetPosition(12 * uint64_t(count));
    fNextOffset = entries.ReadULong();
    fStream->SetPosition(offset + 2 + 12 * uint64_t(count) + 4);

    // AcceptImageStructure finds its tags through FindTag, so it must come after the sort. A
    // directory that is no image is accepted once its table has been read.
    fValid = fIsImage ? AcceptImageStructure() : true;
    if (fValid || force) {
        for (auto& record : fSubDirectories) {
            CTag* pointer = FindTag(record.tag);
            // An offset of 0 means no directory, and the record then keeps a null pointer.
            if (pointer == nullptr || pointer->GetValue() == 0)
                continue;
            // The object stays in the record even if its reading fails, so a non-null directory is
            // not necessarily a valid one. If an id occurs twice, both records find the same first
            // tag, and the second read ends because the offset has been visited.
            record.directory = std::make_unique<CImageFileDirectory>(fStream, false, false);
            record.directory->ReadDirectory(pointer->GetValue(), this, record.tag, force, context);
        }
        // The count is set near the end of AcceptImageStructure. It is therefore 0 for directories
        // that are no images, and for those refused before that point even when force is set.
        if (fSubIFDCount != 0)
            ReadSubIFDs(force, context);
        if (fNextOffset != 0) {
            fNext = std::make_unique<CImageFileDirectory>(fStream, false, false);
            fNext->ReadDirectory(fNextOffset, this, 0, force, context);
        }
    }
    return fValid;
}

// Creates one child for each offset so that the index in fSubIFDs matches the index in the tag.
// After the first failure the remaining offsets are not read unless force is set: if the second of
// four fails, the last two become empty children that merely know their parent and index.
void CImageFileDirectory::ReadSubIFDs(bool force, sReadContext& context)
{
    if (fSubIFDCount < 1 || fSubIFDCount > kMaxSubIFDs)
        return;
    CTag* tag = FindTag(kTESubIFD);
    std::vector<uint32_t> offsets;
    // The values are copied out before any child is read, because reading a child moves the shared
    // stream.
    if (tag == nullptr || !ReadTagValues(*tag, offsets, kMaxSubIFDs))
        return;
    bool allValid = true;
    for (size_t i = 0; i < offsets.size(); ++i) {
        auto child = std::make_unique<CImageFileDirectory>(fStream, false, false);
        child->fSubIFDIndex = int32_t(i);
        if (allValid || force) {
            if (!child->ReadDirectory(offsets[i], this, kTESubIFD, force, context))
                allValid = false;
            // ReadDirectory starts with Reset, which puts the index back to -1, so it has to be
            // set again. The assignment above serves the children that are left unread.
            child->fSubIFDIndex = int32_t(i);
        } else {
            child->fParent = this;
            child->fInMainChain = false;
        }
        fSubIFDs.push_back(std::move(child));
    }
}

// Widens the elements of a tag to 32 bits, from the entry or from the file. The limit applies to
// the tag's count, which is tested before anything is stored. A false result leaves the list
// empty.
bool CImageFileDirectory::ReadTagValues(const CTag& tag, std::vector<uint32_t>& values, uint64_t limit) const
{
    values.clear();
    if (tag.count > limit)
        return false;
    uint32_t size = TypeSize(tag.type);
    if (!tag.IsOffset()) {
        switch (tag.type) {
        case kTypeShort: case kTypeSShort:
            for (uint32_t i = 0; i < tag.count && i < 2; ++i)
                values.push_back(tag.value.shorts[i]);
            break;
        case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined:
            for (uint32_t i = 0; i < tag.count && i < 4; ++i)
                values.push_back(tag.value.bytes[i]);
            break;
        default:
            if (tag.count > 0)
                values.push_back(tag.value.word);
            break;
        }
        return true;
    }
    // The range is tested before memory is reserved, so a damaged count is refused instead of
    // leading to a huge allocation.
    if (size == 0 || size == 8 || !RangeInFile(tag.value.word, tag.GetByteSize(), FileSize()))
        return false;
    fStream->SetPosition(tag.value.word);
    bool rational = tag.type == kTypeRational || tag.type == kTypeSRational;
    // A rational is a numerator and a denominator and fills two places: a resolution of 300/1
    // gives 300 and 1. Callers must expect twice the tag's count.
    uint64_t words = rational ? uint64_t(tag.count) * 2 : tag.count;
    values.reserve(words);
    for (uint64_t i = 0; i < words; ++i) {
        if (size == 1)
            values.push_back(fStream->ReadUChar());
        else if (size == 2)
            values.push_back(fStream->ReadUShort());
        else
            values.push_back(fStream->ReadULong());
    }
    return true;
}

// Returns exactly the bytes the tag counts, including a terminating zero: "ABC" stored with count
// 4 gives a string of size 4, which does not compare equal to "ABC". Data that does not lie in the
// file gives an empty string.
std::string CImageFileDirectory::ReadTagBytes(const CTag& tag) const
{
    uint64_t size = tag.GetByteSize();
    if (!tag.IsOffset())
        return std::string(reinterpret_cast<const char*>(tag.value.bytes), size_t(size));
    if (fStream == nullptr || !RangeInFile(tag.value.word, size, FileSize()))
        return std::string();
    std::string text(size_t(size), '\0');
    fStream->SetPosition(tag.value.word);
    fStream->ReadBytes(text.data(), text.size());
    return text;
}

namespace {

// Accepts null so that the result of FindTag can be passed on unchecked. TIFF lets a writer choose
// either type for sizes, offsets and byte counts.
bool IsShortOrLong(const CTag* tag)
{
    return tag != nullptr && (tag->type == kTypeShort || tag->type == kTypeLong);
}

}  // namespace

// Checks the tags an image needs and fills the fields from them on the way. It stops at the first
// tag it cannot accept and keeps the fields set so far, so a forced tree can hold half-filled
// directories. The order matters: the sample default needs the bits array, the rows need the
// height and strip count, and the strip size needs all of these.
bool CImageFileDirectory::AcceptImageStructure()
{
    std::vector<uint32_t> values;
    uint64_t fileSize = FileSize();
    // Arrays of values cannot hold more entries than the file has bytes.
    uint64_t limit = std::min<uint64_t>(fileSize, UINT32_MAX);

    if (CTag* tag = FindTag(kNewSubfile)) {
        fNewSubfileType = tag->GetValue();
        if (tag->count != 1 || tag->type != kTypeLong)
            return false;
    }
    CTag* width = FindTag(kImageWidth);
    if (!IsShortOrLong(width) || width->count != 1 || width->GetValue() == 0)
        return false;
    fWidth = width->GetValue();
    CTag* height = FindTag(kImageLength);
    if (!IsShortOrLong(height) || height->count != 1 || height->GetValue() == 0)
        return false;
    fHeight = height->GetValue();

    CTag* bits = FindTag(kBitsPerSample);
    if (bits == nullptr || bits->type != kTypeShort)
        return false;
    if (bits->count != 1 && bits->count != 3 && bits->count != 4 && bits->count != 6)
        return false;
    if (!ReadTagValues(*bits, fBitsArray, 6) || fBitsArray.empty())
        return false;
    // One number stands for the depth of all channels from here on, so they must agree: 8, 8, 8 is
    // accepted as 8, while 5, 6, 5 is refused.
    for (uint32_t b : fBitsArray)
        if (b != fBitsArray[0])
            return false;
    fBitsPerSample = fBitsArray[0];

    // A missing Compression tag means 1, uncompressed, which is TIFF's default.
    fCompression = 1;
    if (CTag* tag = FindTag(kCompression))
        fCompression = tag->GetValue();

    CTag* photometric = FindTag(kPhotometric);
    if (photometric == nullptr || photometric->count != 1)
        return false;
    fPhotometric = photometric->GetValue();

    if (CTag* tag = FindTag(kImageDescription); tag != nullptr && tag->type == kTypeAscii && tag->count != 0)
        fDescription = ReadTagBytes(*tag);
    if (CTag* tag = FindTag(kTagUngainedPreview)) {
        // The value becomes the set of flags that SetPrivateFlag changes.
        fPrivateFlags = tag->GetValue();
        if (tag->count != 1 || tag->type != kTypeLong)
            return false;
    }
    if (CTag* tag = FindTag(kMake); tag != nullptr && tag->type == kTypeAscii && tag->count != 0)
        fMake = ReadTagBytes(*tag);
    if (CTag* tag = FindTag(kModel); tag != nullptr && tag->type == kTypeAscii && tag->count != 0)
        fModel = ReadTagBytes(*tag);

    CTag* offsets = FindTag(kStripOffsets);
    // Strips are preferred; tile offsets are looked for when there are no strip offsets. The
    // choice decides which table and which count the rest of the checks use.
    bool tiles = offsets == nullptr;
    if (tiles)
        offsets = FindTag(kTileOffsets);
    if (!IsShortOrLong(offsets) || offsets->count == 0)
        return false;
    std::vector<uint32_t>& offsetTable = tiles ? fTileOffsets : fStripOffsets;
    if (!ReadTagValues(*offsets, offsetTable, limit))
        return false;
    if (tiles) {
        fTileCount = offsets->count;
    } else {
        fStripCount = offsets->count;
    }

    CTag* samples = FindTag(kSamplesPerPixel);
    if (samples == nullptr && fBitsArray.size() == 1) {
        // TIFF's default of one sample per pixel: the raw capture writer leaves the tag out
        // of single-sample images, and their directories must stay in the tree a writer of
        // the file sees.
        fSamplesPerPixel = 1;
    } else if (samples == nullptr || samples->count != 1) {
        return false;
    } else {
        fSamplesPerPixel = samples->GetValue();
    }
    if (fSamplesPerPixel != 1 && fSamplesPerPixel != 3 && fSamplesPerPixel != 4 && fSamplesPerPixel != 6)
        return false;

    // Without RowsPerStrip a single strip holds the whole image, and any other layout must state
    // its tile size. When the tag is present the tile size stays 0, which GetStripStream takes for
    // an image in strips.
    if (CTag* rows = FindTag(kRowsPerStrip)) {
        if (rows->count != 1 || !IsShortOrLong(rows))
            return false;
        fRowsPerStrip = rows->GetValue();
    } else if (fStripCount == 1) {
        fRowsPerStrip = fHeight;
    } else {
        CTag* tileLength = FindTag(kTileLength);
        CTag* tileWidth = FindTag(kTileWidth);
        if (tileLength == nullptr || tileWidth == nullptr)
            return false;
        fTileLength = tileLength->GetValue();
        fTileWidth = tileWidth->GetValue();
    }

    CTag* counts = FindTag(kStripByteCounts);
    bool tileCounts = counts == nullptr;
    if (tileCounts)
        counts = FindTag(kTileByteCounts);
    if (counts == nullptr)
        return false;
    // Offsets and byte counts are used with the same index, so both tables must have the same
    // length.
    uint32_t expected = tiles ? fTileCount : fStripCount;
    if (counts->count != expected || !IsShortOrLong(counts))
        return false;
    std::vector<uint32_t>& countTable = tileCounts ? fTileByteCounts : fStripByteCounts;
    if (!ReadTagValues(*counts, countTable, limit))
        return false;
    if (tiles != tileCounts) {
        // Strip offsets with tile byte counts (or the reverse): keep both tables in step.
        (tiles ? fTileByteCounts : fStripByteCounts) = countTable;
    }
    if (!tiles && fStripCount == 1 && fCompression == 1 && !fStripByteCounts.empty()) {
        // Each row of a sample is rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8
        // = 2 bytes, so 4 such rows of one sample take 8.
        uint64_t full = uint64_t(fSamplesPerPixel) * fHeight * ((uint64_t(fBitsPerSample) * fWidth + 7) / 8);
        // The stored count of a single uncompressed strip is replaced by the image's size,
        // but a strip is never taken to reach past the end of the file.
        uint64_t available = fStripOffsets[0] <= fileSize ? fileSize - fStripOffsets[0] : 0;
        if (full > available) {
            DebugLog("CImageFileDirectory: strip at %u of %llu bytes cut to the %llu bytes in the file", fStripOffsets[0],
                     static_cast<unsigned long long>(full), static_cast<unsigned long long>(available));
            // The full size is noted before it is cut, as the table keeps just the shortened
            // count. A strip of 5000 bytes at 100 in a file of 2100 bytes is noted with 5000 and
            // gets a count of 2000.
            fStripsToCome.emplace_back(fStripOffsets[0], full);
            full = available;
        }
        fStripByteCounts[0] = uint32_t(std::min<uint64_t>(full, UINT32_MAX));
    }

    for (uint32_t id : {uint32_t(kXResolution), uint32_t(kYResolution)}) {
        CTag* tag = FindTag(id);
        // The resolution is optional: one with the wrong type or count is passed over and does not
        // cost the directory its validity.
        if (tag == nullptr || tag->count != 1 || tag->type != kTypeRational)
            continue;
        if (!ReadTagValues(*tag, values, 1) || values.size() < 2)
            continue;
        sRational& r = id == kXResolution ? fXResolution : fYResolution;
        r = sRational{values[0], values[1]};
        (id == kXResolution ? fHasXResolution : fHasYResolution) = true;
    }
    // TIFF's default unit is 2, the inch. It is set when there is a resolution other than zero,
    // and before the tag is read so that a unit in the file replaces it.
    if ((fHasXResolution && fXResolution.numerator != 0) || (fHasYResolution && fYResolution.numerator != 0))
        fResolutionUnit = 2;
    if (CTag* unit = FindTag(kResolutionUnit)) {
        fResolutionUnit = unit->GetValue();
        if (unit->count != 1 || unit->type != kTypeShort || fResolutionUnit < 1 || fResolutionUnit > 3)
            return false;
    }
    if (CTag* sub = FindTag(kTESubIFD)) {
        fSubIFDCount = sub->count;
        if (sub->type != kTypeLong)
            return false;
    }

    // The photometric values are TIFF's: 1 is gray with black as zero, 2 is RGB and 5 is CMYK. Six
    // samples of 16 bits are tested first and count whatever the photometric value. A combination
    // without a layout gives kPixelNone, but the directory is still accepted.
    uint32_t p = fPhotometric, s = fSamplesPerPixel, b = fBitsPerSample;
    if (s == 6 && b == 16)
        fPixelLayout = kPixelMulti16;
    else if (p == 1 && s == 1)
        fPixelLayout = b == 16 ? kPixelGray16 : b == 8 ? kPixelGray8 : b == 1 ? kPixelBilevel : kPixelNone;
    else if (p == 2 && s == 3)
        fPixelLayout = b == 16 ? kPixelRGB16 : b == 8 ? kPixelRGB8 : kPixelNone;
    else if (p == 5 && s == 4)
        fPixelLayout = b == 16 ? kPixelCMYK16 : b == 8 ? kPixelCMYK8 : kPixelNone;
    else
        fPixelLayout = kPixelNone;
    // The row buffer is made when a row is first read, once the row is known to lie in the file.
    fLineBytes = uint64_t(fBitsPerSample) * fWidth * fSamplesPerPixel / 8;
    return true;
}

// ---------------------------------------------------------------------------------------
// Tree and queries

CImageFileDirectory* CImageFileDirectory::GetRoot()
{
    // The climb passes through next links too, as the previous directory is the parent of the
    // next. From any directory that ReadFile has read it ends at the first one of the file.
    CImageFileDirectory* root = this;
    while (root->fParent != nullptr)
        root = root->fParent;
    return root;
}

// Both limits are needed: the count comes from the tag, while the list stays empty when the count
// is too large or the offsets cannot be read. The child returned may be one that failed or was
// never read.
CImageFileDirectory* CImageFileDirectory::GetSubIFD(uint32_t index) const
{
    if (index >= fSubIFDCount || index >= fSubIFDs.size())
        return nullptr;
    return fSubIFDs[index].get();
}

// Null means either that there is no such tag or that its offset was 0.
CImageFileDirectory* CImageFileDirectory::FindSubDirectory(uint32_t tag) const
{
    const sSubDirectory* record = FindSubDirectoryRecord(tag);
    return record != nullptr ? record->directory.get() : nullptr;
}

// The first record of either kind decides, in the file's entry order, even if its directory is
// null.
CImageFileDirectory* CImageFileDirectory::FindExifOrMakerNoteDirectory() const
{
    for (const auto& record : fSubDirectories)
        if (record.tag == kMakerNote || record.tag == kExifIFDOffset)
            return record.directory.get();
    return nullptr;
}

const CImageFileDirectory::sSubDirectory* CImageFileDirectory::FindSubDirectoryRecord(uint32_t tag) const
{
    for (const auto& record : fSubDirectories)
        if (record.tag == tag)
            return &record;
    return nullptr;
}

// Counts next links as well as nesting: the third directory of the main chain has depth 2, and its
// Exif directory depth 3.
uint32_t CImageFileDirectory::GetDepth() const
{
    uint32_t depth = 0;
    for (const CImageFileDirectory* d = fParent; d != nullptr; d = d->fParent)
        ++depth;
    return depth;
}

void CImageFileDirectory::ClearSubDirectories()
{
    fSubDirectories.clear();
}

// Sets the same marks as ReadDirectory does for a directory below a tag. Tag 0 changes the parent
// alone; marks left by an earlier link are not taken back.
void CImageFileDirectory::SetParentLink(CImageFileDirectory* parent, uint32_t tag)
{
    fParent = parent;
    if (tag != 0) {
        fInMainChain = false;
        if (tag != kTESubIFD) {
            fIsImage = false;
            fParentTag = tag;
        }
    }
}

// Searches by halves, so whatever adds a tag must keep fTags in ascending order of id. The tag
// returned still belongs to the directory.
CTag* CImageFileDirectory::FindTag(uint32_t id) const
{
    auto it = std::lower_bound(fTags.begin(), fTags.end(), id, [](const auto& tag, uint32_t v) { return tag->id < v; });
    return it != fTags.end() && (*it)->id == id ? it->get() : nullptr;
}

int32_t CImageFileDirectory::IndexOfTag(uint32_t id) const
{
    for (size_t i = 0; i < fTags.size(); ++i)
        if (fTags[i]->id == id)
            return int32_t(i);
    return -1;
}

bool CImageFileDirectory::GetTagIdAt(uint32_t index, uint32_t& id) const
{
    if (index >= fTags.size())
        return false;
    id = fTags[index]->id;
    return true;
}

uint16_t CImageFileDirectory::GetTagType(uint32_t id) const
{
    CTag* tag = FindTag(id);
    return tag != nullptr ? tag->type : 0;
}

uint64_t CImageFileDirectory::GetTagByteSize(uint32_t id) const
{
    CTag* tag = FindTag(id);
    return tag != nullptr ? tag->GetByteSize() : 0;
}

uint32_t CImageFileDirectory::GetTagCount(uint32_t id) const
{
    CTag* tag = FindTag(id);
    return tag != nullptr ? tag->count : 0;
}

// Answers for values held in the entry itself; a missing tag or one with its data elsewhere gives
// -1 and leaves the outputs as they were.
int32_t CImageFileDirectory::GetTagInfo(uint32_t id, uint32_t& count, uint16_t& type, uint32_t& value) const
{
    CTag* tag = FindTag(id);
    if (tag == nullptr || tag->IsOffset())
        return -1;
    count = tag->count;
    type = tag->type;
    value = tag->value.word;
    return 0;
}

// Returns -1 for a missing tag, else the number of values delivered. A call without a buffer
// returns 0 but still sets count and type, so a caller can size its buffer first. Rationals arrive
// as doubles, or as pairs of 32-bit numbers when rawRationals is set; both take 8 bytes.
int64_t CImageFileDirectory::GetTagValues(uint32_t id, uint32_t& count, uint16_t& type, uint64_t bufferBytes,
                                          void* buffer, bool rawRationals) const
{
    CTag* tag = FindTag(id);
    if (tag == nullptr)
        return -1;
    count = tag->count;
    type = tag->type;
    if (bufferBytes == 0 || buffer == nullptr)
        return 0;
    if (!tag->IsOffset()) {
        // The whole 4-byte field is copied whatever the count, so even a single byte needs a
        // buffer of 4.
        if (bufferBytes < 4)
            return 0;
        std::memcpy(buffer, &tag->value, 4);
        return tag->count;
    }
    if (fStream == nullptr)
        return 0;
    uint32_t fileValueSize = tag->type == kTypeRational || tag->type == kTypeSRational ? 8 : TypeSize(tag->type);
    if (fileValueSize == 0)
        fileValueSize = 1;
    uint32_t valueSize = fileValueSize;
    // Whole values only: a buffer of 18 bytes takes 4 of 10 longs.
    uint64_t n = std::min<uint64_t>(tag->count, bufferBytes / valueSize);
    uint64_t fileSize = FileSize();
    // Counts the whole values between the offset and the end of the file: with 4-byte values at 90
    // in a file of 100 bytes there are 2. An offset past the end gives 0 and keeps the subtraction
    // from wrapping.
    uint64_t available = tag->value.word <= fileSize ? (fileSize - tag->value.word) / fileValueSize : 0;
    if (n > available) {
        DebugLog("CImageFileDirectory::GetTagValues() tag %u: %llu of %u values lie in the file", id,
                 static_cast<unsigned long long>(available), tag->count);
        n = available;
    }
    fStream->SetPosition(tag->value.word);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; ++i) {
        switch (tag->type) {
        case kTypeShort: case kTypeSShort: {
            uint16_t v = fStream->ReadUShort();
            std::memcpy(out + 2 * i, &v, 2);
            break;
        }
        case kTypeLong: case kTypeSLong: case kTypeFloat: {
            uint32_t v = fStream->ReadULong();
            std::memcpy(out + 4 * i, &v, 4);
            break;
        }
        case kTypeRational: case kTypeSRational: {
            uint32_t num = fStream->ReadULong();
            uint32_t den = fStream->ReadULong();
            if (rawRationals) {
                std::memcpy(out + 8 * i, &num, 4);
                std::memcpy(out + 8 * i + 4, &den, 4);
            } else {
                // The parts are read unsigned and must be turned into signed numbers first:
                // 0xFFFFFFFF over 2 is -0.5 as a signed rational, but about 2.1 billion as an
                // unsigned one.
                double v = tag->type == kTypeSRational ? double(int32_t(num)) / double(int32_t(den))
                                                       : double(num) / double(den);
                // A zero denominator gives 0 in place of an infinity or NaN. In raw form the
                // caller sees the zero and has to deal with it.
                if (den == 0)
                    v = 0;
                std::memcpy(out + 8 * i, &v, 8);
            }
            break;
        }
        case kTypeDouble: {
            double v = fStream->ReadDoubleSwappedWords();
            std::memcpy(out + 8 * i, &v, 8);
            break;
        }
        default:
            out[i] = fStream->ReadUChar();
            break;
        }
    }
    return int64_t(n);
}

std::string CImageFileDirectory::GetStringTag(uint32_t id) const
{
    CTag* tag = FindTag(id);
    return tag != nullptr ? ReadTagBytes(*tag) : std::string();
}

// Positions the shared stream at the tag's data and returns it; the caller must not delete it. The
// size is set for every tag found, even when null is returned because the value lies in the entry.
CStream* CImageFileDirectory::GetTagStream(uint32_t id, uint64_t* byteSize) const
{
    CTag* tag = FindTag(id);
    if (tag == nullptr)
        return nullptr;
    if (byteSize != nullptr)
        *byteSize = tag->GetByteSize();
    if (!tag->IsOffset() || tag->value.word == 0 || fStream == nullptr)
        return nullptr;
    if (!RangeInFile(tag->value.word, tag->GetByteSize(), FileSize())) {
        DebugLog("Error! CImageFileDirectory::GetTagStream() tag %u data at %u passes the end of the file", id,
                 tag->value.word);
        return nullptr;
    }
    fStream->SetPosition(tag->value.word);
    return fStream;
}

// Serves strips and tiles by the same index. The byte count is cut to what the file holds, so data
// that starts exactly at the end of the file gives a stream with 0 bytes.
CStream* CImageFileDirectory::GetStripStream(uint32_t index, uint64_t* byteCount) const
{
    bool tiled = fTileWidth != 0 && fTileLength != 0;
    uint32_t limit = tiled ? fTileCount : fStripCount;
    if (index >= limit || fStream == nullptr)
        return nullptr;
    bool strips = !fStripOffsets.empty();
    const auto& offsets = strips ? fStripOffsets : fTileOffsets;
    const auto& counts = strips ? fStripByteCounts : fTileByteCounts;
    if (index >= offsets.size() || index >= counts.size())
        return nullptr;
    uint64_t fileSize = FileSize();
    if (offsets[index] > fileSize)
        return nullptr;
    if (byteCount != nullptr)
        *byteCount = std::min<uint64_t>(counts[index], fileSize - offsets[index]);
    fStream->SetPosition(offsets[index]);
    return fStream;
}

// Knows strips alone: for an image in tiles, as for an index out of range, the answer is 0.
uint32_t CImageFileDirectory::GetStripOffset(uint32_t index) const
{
    return index < fStripCount && index < fStripOffsets.size() ? fStripOffsets[index] : 0;
}

uint32_t CImageFileDirectory::GetStripByteCount(uint32_t index) const
{
    return index < fStripCount && index < fStripByteCounts.size() ? fStripByteCounts[index] : 0;
}

// Reads one row of interleaved samples and scales them to 14 bits. The bytes are taken as stored,
// so the strips must be uncompressed. The capacity counts 16-bit values, not bytes.
bool CImageFileDirectory::ReadScanLine(uint32_t row, uint16_t* destination, uint64_t capacity, uint32_t skipPixels)
{
    if (row >= fHeight || fStream == nullptr || destination == nullptr)
        return false;
    if (fRowsPerStrip == 0) {
        DebugLog("Error! CImageFileDirectory::ReadScanLine() RowsPerStrip is 0");
        return false;
    }
    // With 32 rows per strip, row 70 lies in strip 2 and is row 70 - 64 = 6 of that strip.
    uint32_t strip = row / fRowsPerStrip;
    if (strip >= fStripCount || strip >= fStripOffsets.size()) {
        DebugLog("Error! CImageFileDirectory::ReadScanLine() row %u lies in strip %u of %u", row, strip, fStripCount);
        return false;
    }
    // The skip covers all samples of a pixel and never exceeds the row. In a 16-bit RGB row of 100
    // pixels, 600 bytes, skipping 10 pixels leaves out 60 bytes and delivers 270 values.
    uint64_t skip = std::min<uint64_t>(fLineBytes, uint64_t(skipPixels) * fBitsPerSample * fSamplesPerPixel / 8);
    uint64_t bytes = fLineBytes - skip;
    uint64_t position = fStripOffsets[strip] + uint64_t(row - strip * fRowsPerStrip) * fLineBytes + skip;
    if (!RangeInFile(position, bytes, FileSize())) {
        DebugLog("Error! CImageFileDirectory::ReadScanLine() row %u at %llu passes the end of the file", row,
                 static_cast<unsigned long long>(position));
        return false;
    }
    if (fBitsPerSample != 8 && fBitsPerSample != 16)
        return true;
    uint64_t values = fBitsPerSample == 16 ? bytes / 2 : bytes;
    if (values > capacity) {
        DebugLog("Error! CImageFileDirectory::ReadScanLine() %llu values for a buffer of %llu",
                 static_cast<unsigned long long>(values), static_cast<unsigned long long>(capacity));
        return false;
    }
    fLineBuffer.resize(size_t(bytes));
    fStream->SetPosition(position);
    fStream->ReadBytes(fLineBuffer.data(), fLineBuffer.size());
    if (fBitsPerSample == 16) {
        // The values are put together byte by byte in the file's order, since the block read does
        // not swap. The shift by 2 takes 65535 to 16383; the shift by 6 for 8-bit data takes 255
        // to 16320, so both depths share one range.
        bool bigEndian = fStream->GetSwap();
        for (uint64_t i = 0; i < values; ++i) {
            const uint8_t* p = &fLineBuffer[2 * i];
            uint16_t v = bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
            destination[i] = uint16_t(v >> 2);
        }
    } else {
        for (uint64_t i = 0; i < values; ++i)
            destination[i] = uint16_t(fLineBuffer[i] << 6);
    }
    return true;
}

int32_t CImageFileDirectory::GetResolution() const
{
    if (!fHasXResolution || fXResolution.denominator == 0)
        return 0;
    // Adding 0.5 before the cut rounds to the nearest whole number: 2996/10 gives 300. The
    // resolution unit is not taken into account.
    return int32_t(double(fXResolution.numerator) / fXResolution.denominator + 0.5);
}

double CImageFileDirectory::GetXResolution() const
{
    // 0.0 stands for a missing resolution as well as for one with a zero denominator, which must
    // not be divided by.
    return fHasXResolution && fXResolution.denominator != 0 ? double(fXResolution.numerator) / fXResolution.denominator
                                                            : 0.0;
}

double CImageFileDirectory::GetYResolution() const
{
    return fHasYResolution && fYResolution.denominator != 0 ? double(fYResolution.numerator) / fYResolution.denominator
                                                            : 0.0;
}

bool CImageFileDirectory::IsSwapped() const
{
    return fStream != nullptr && fStream->GetSwap();
}

// The length is in bytes and is halved here. An odd last byte is left alone: 5 bytes swap two
// values.
void CImageFileDirectory::SwapShorts(uint16_t* values, uint64_t byteLength)
{
    for (uint64_t i = 0; i < byteLength / 2; ++i)
        values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}

// The bit argument is a mask, not a position. The directory is marked as changed only if the flags
// really differ, so setting a flag twice does not mark it again.
void CImageFileDirectory::SetPrivateFlag(uint32_t bit, bool set)
{
    uint32_t flags = set ? (fPrivateFlags | bit) : (fPrivateFlags & ~bit);
    if (flags != fPrivateFlags) {
        fPrivateFlags = flags;
        fChanged = true;
    }
}

// Writing and rewriting TIFF files through the directory tree: block allocation, setting
// tags, laying out and flushing directories, compaction.

#include "core/rawfile/ImageFileDirectory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace TiffTags;

namespace {

// A row is picked by the ePixelLayout value used as index: kPixelCMYK8 is 4 and gives 8 bits, 4
// samples, photometric 5. In the last row, kPixelMulti16, the 6 samples are a placeholder, since
// SetPixelLayout takes the caller's sample count for that layout.
struct sLayoutRow {
    uint32_t bits;
    uint32_t samples;
    uint32_t photometric;
};

// Bits, samples and photometric interpretation of the pixel layouts 0 to 7.
constexpr sLayoutRow kLayouts[] = {
    {8, 3, 2}, {16, 3, 2}, {8, 1, 1}, {1, 1, 1}, {8, 4, 5}, {16, 1, 1}, {16, 4, 5}, {16, 6, 2},
};

// Packs up to 4 bytes of values into the entry field, lowest part of value first. Two shorts in
// 0x00020001 become shorts[0] = 1 and shorts[1] = 2. Unused bytes stay 0, so equal values give
// equal words, which InsertTag relies on to see that nothing changed. Types without an inline form
// here give 0.
uint32_t InlineField(uint16_t type, uint32_t count, uint32_t value)
{
    CTag packer(0, type, count, 0);
    switch (type) {
    case kTypeAscii:
        // The last of the count characters is the terminator and is left 0: count 3 with value
        // 0x4241 gives 'A', 'B', 0.
        for (uint32_t i = 0; i + 1 < count && i < 4; ++i)
            packer.value.bytes[i] = uint8_t(value >> (8 * i));
        break;
    case kTypeShort: case kTypeSShort:
        for (uint32_t i = 0; i < count && i < 2; ++i)
            packer.value.shorts[i] = uint16_t(value >> (16 * i));
        break;
    case kTypeLong: case kTypeSLong:
        packer.value.word = value;
        break;
    case kTypeByte: case kTypeSByte: case kTypeUndefined:
        for (uint32_t i = 0; i < count && i < 4; ++i)
            packer.value.bytes[i] = uint8_t(value >> (8 * i));
        break;
    default:
        break;
    }
    return packer.value.word;
}

// A double as numerator / 2^k with the largest k that keeps both below 2^29.
void ToRational(double v, bool isSigned, uint32_t& numerator, uint32_t& denominator)
{
    // The sign is taken off here and put back at the end, and NaN becomes 0. Infinity passes
    // through fabs and is caught by the cap that follows, so the conversion to uint32_t stays in
    // range.
    double x = std::isnan(v) ? 0.0 : std::fabs(v);
    // Values past the 32-bit numerator (31 bits when signed) are held at its largest value.
    double top = isSigned ? 2147483647.0 : 4294967295.0;
    x = std::min(x, top);
    uint32_t num = uint32_t(x);
    uint32_t den = 1;
    // The test comes before each doubling, so the loop ends on the first step that brings either
    // number to about 2^29. 1.5 becomes 805306368 / 536870912, and 300 becomes 629145600 /
    // 2097152. A numerator that enters the loop is at most 536870910, so one doubling still fits
    // 31 bits and a signed rational can hold it.
    while (num <= 0x1FFFFFFE && den < 0x1FFFFFFF) {
        x *= 2;
        den *= 2;
        num = uint32_t(x);
    }
    // The negative numerator is stored as its 32-bit two's complement pattern, and the denominator
    // stays positive. Going through int64_t avoids negating an unsigned number.
    if (isSigned && v < 0)
        num = uint32_t(-int64_t(num));
    numerator = num;
    denominator = den;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and tree building

CImageFileDirectory::CImageFileDirectory(CStream* stream, int32_t height, int32_t width, int32_t pixelLayout,
                                         int32_t dpi, uint32_t resolutionUnit, uint32_t samples, uint32_t tileWidth,
                                         uint32_t tileLength)
    : fStream(stream)
{
    // The members are reset before the setters run, because the setters compare against the
    // current values to decide whether the directory has changed. SetImageStructure then flushes,
    // so constructing the object already writes to the stream. Its result is dropped here; a flush
    // that succeeds sets fValid.
    Reset(0);
    SetImageStructure(height, width, pixelLayout, dpi, resolutionUnit, samples, tileWidth, tileLength);
}

CImageFileDirectory::CImageFileDirectory(CStream* stream, CImageFileDirectory* model) : fStream(stream)
{
    // WriteDirectory with false copies the model's first strip into a block of its own instead of
    // sharing the strip tables, so the two directories do not name the same pixels afterwards.
    Reset(0);
    WriteDirectory(model, false);
}

// The new directory goes at the end of the chain, so its parent is the last directory and not
// necessarily this one. Nothing is marked changed and nothing is written: when the new directory
// is flushed, WriteLinkToThis patches its offset into the parent's next link.
CImageFileDirectory* CImageFileDirectory::AppendNextDirectory()
{
    CImageFileDirectory* last = this;
    while (last->fNext != nullptr)
        last = last->fNext.get();
    last->fNext = std::make_unique<CImageFileDirectory>(fStream, false, false);
    last->fNext->fParent = last;
    return last->fNext.get();
}

CImageFileDirectory* CImageFileDirectory::AddSubIFD()
{
    auto child = std::make_unique<CImageFileDirectory>(fStream, false, false);
    // The index is the child's slot in the SubIFD offset array. Flush writes that array in the
    // order of fSubIFDs, and WriteLinkToThis patches slot fSubIFDIndex, so the numbering and the
    // order of push_back must agree. The same counter becomes the tag's count in LayOutImage.
    child->fSubIFDIndex = int32_t(fSubIFDCount++);
    child->fParent = this;
    child->fInMainChain = false;
    fSubIFDs.push_back(std::move(child));
    fChanged = true;
    return fSubIFDs.back().get();
}

// A tag leads to at most one sub-directory here: an existing one is destroyed together with its
// subtree and its entry, so pointers into it must not be kept. The returned pointer survives later
// growth of fSubDirectories, because the vector holds owning pointers and the directory itself
// does not move.
CImageFileDirectory* CImageFileDirectory::AddSubDirectory(uint32_t tag)
{
    for (auto it = fSubDirectories.begin(); it != fSubDirectories.end(); ++it) {
        if (it->tag == tag) {
            fSubDirectories.erase(it);
            RemoveTag(tag);
            break;
        }
    }
    auto child = std::make_unique<CImageFileDirectory>(fStream, false, false);
    child->SetParentLink(this, tag);
    CImageFileDirectory* result = child.get();
    fSubDirectories.push_back(sSubDirectory{tag, 0, std::move(child)});
    // Exif and GPS links are a single LONG holding the offset. Other sub-directories get an
    // UNDEFINED entry with count 0, because their byte size is not known yet; for a maker note
    // LayOutPlain fills in the count and WriteLinkToThis the offset.
    if (tag == kExifIFDOffset || tag == kTagGPS)
        AddTag(tag, kTypeLong, 1, 0);
    else
        AddTag(tag, kTypeUndefined, 0, 0);
    fChanged = true;
    return result;
}

// ---------------------------------------------------------------------------------------
// Image structure

bool CImageFileDirectory::SetImageStructure(int32_t height, int32_t width, int32_t pixelLayout, int32_t dpi,
                                            uint32_t resolutionUnit, uint32_t samples, uint32_t tileWidth,
                                            uint32_t tileLength)
{
    // Negative sizes become 0. A height of 0 makes LayOutImage refuse the directory, so the
    // closing Flush then returns false.
    SetHeight(height > 0 ? uint32_t(height) : 0);
    SetWidth(width > 0 ? uint32_t(width) : 0);
    // The directory's own photometric value is passed on, so the layout's table value applies
    // unless the current one is above 5, which SetPixelLayout keeps.
    SetPixelLayout(pixelLayout, fPhotometric, samples);
    SetResolutionUnit(resolutionUnit);
    SetResolution(dpi);
    SetTileLength(tileLength);
    SetTileWidth(tileWidth);
    return Flush(false);
}

void CImageFileDirectory::SetPixelLayout(int32_t layout, uint32_t photometric, uint32_t samples)
{
    if (layout == fPixelLayout && photometric == fPhotometric)
        return;
    fPixelLayout = layout;
    // A layout outside the table, such as kPixelNone, is stored but leaves bits, samples and
    // photometric as they were. The range check is also what keeps the index inside kLayouts.
    if (layout >= 0 && layout <= kPixelMulti16) {
        const sLayoutRow& row = kLayouts[layout];
        fBitsPerSample = row.bits;
        fSamplesPerPixel = layout == kPixelMulti16 ? samples : row.samples;
        fPhotometric = row.photometric;
    }
    // Values above 5 override the table: layout 0 with photometric 2 ends as 2, and layout 0 with
    // photometric 6 ends as 6. Values up to 5 are ignored in favour of the row's own.
    if (photometric > 5)
        fPhotometric = photometric;
    fChanged = true;
}

#define LG_SET_MEMBER(member, v) \
    do {                         \
        if ((member) != (v)) {   \
            (member) = (v);      \
            fChanged = true;     \
        }                        \
    } while (0)

void CImageFileDirectory::SetHeight(uint32_t height) { LG_SET_MEMBER(fHeight, height); }
void CImageFileDirectory::SetWidth(uint32_t width) { LG_SET_MEMBER(fWidth, width); }
void CImageFileDirectory::SetNewSubfileType(uint32_t type) { LG_SET_MEMBER(fNewSubfileType, type); }
void CImageFileDirectory::SetResolutionUnit(uint32_t unit) { LG_SET_MEMBER(fResolutionUnit, unit); }
void CImageFileDirectory::SetTileWidth(uint32_t width) { LG_SET_MEMBER(fTileWidth, width); }
void CImageFileDirectory::SetTileLength(uint32_t length) { LG_SET_MEMBER(fTileLength, length); }

void CImageFileDirectory::SetResolution(int32_t dpi)
{
    // The same fraction serves both axes: 300 dpi is stored as 4915200 / 16384. With 0 dpi the
    // numerator is 0, and LayOutImage then adds no resolution tags.
    sRational r{uint32_t(dpi) * 16384u, 16384u};
    if (!fHasXResolution || !fHasYResolution || fXResolution.numerator != r.numerator ||
        fXResolution.denominator != r.denominator || fYResolution.numerator != r.numerator ||
        fYResolution.denominator != r.denominator) {
        fXResolution = fYResolution = r;
        fHasXResolution = fHasYResolution = true;
        fChanged = true;
    }
}

// Tables and tags go together, since a tag left behind would still name the old arrays. Once no
// strip names them, the blocks of the old pixels no longer show up in CollectBlocks and their room
// can be given out again.
void CImageFileDirectory::ClearStrips()
{
    fStripCount = 0;
    fStripOffsets.clear();
    fStripByteCounts.clear();
    fTileOffsets.clear();
    fTileByteCounts.clear();
    fTileCount = 0;
    for (uint32_t id : {uint32_t(kStripByteCounts), uint32_t(kStripOffsets), uint32_t(kTileByteCounts),
                        uint32_t(kTileOffsets)})
        RemoveTag(id);
    fChanged = true;
}

void CImageFileDirectory::InitStrips(uint32_t count, uint32_t rowsPerStrip)
{
    fRowsPerStrip = rowsPerStrip;
    // A count of 0 changes only the rows per strip and keeps the tables. Otherwise all offsets
    // restart at 0, which means "no place yet" to GetStripWriteStream, LayOutImage and
    // CollectInto.
    if (count != 0) {
        fStripCount = count;
        fStripOffsets.assign(count, 0);
        fStripByteCounts.assign(count, 0);
    }
    fChanged = true;
}

// Gives strip index a place in the file and leaves the stream there, ready for length bytes. It
// returns nullptr for a length of 0 or one past 32 bits, an index out of range, a lack of room or
// a missing stream. A directory without strips gets one first; its rows per strip of 0 is replaced
// by the image height in LayOutImage.
CStream* CImageFileDirectory::GetStripWriteStream(uint64_t length, uint32_t index)
{
    if (fStripCount == 0)
        InitStrips(1, 0);
    bool tiled = fTileWidth != 0 && fTileLength != 0;
    uint32_t limit = tiled ? fTileCount : fStripCount;
    if (length == 0 || length > UINT32_MAX || index >= limit)
        return nullptr;
    if (index < fStripOffsets.size()) {
        // A strip of unchanged length is written over in place without marking the directory
        // changed. A shorter one keeps its offset and only its byte count changes; a longer one,
        // or one without a place, gets a new block.
        if (fStripOffsets[index] == 0 || fStripByteCounts[index] != length) {
            if (fStripOffsets[index] == 0 || fStripByteCounts[index] < length) {
                uint32_t offset = AllocateBlock(2, length, true, index);
                if (offset == 0)
                    return nullptr;
                fStripOffsets[index] = offset;
            }
            fStripByteCounts[index] = uint32_t(length);
            fChanged = true;
        }
        if (fStream == nullptr)
            return nullptr;
        fStream->SetPosition(fStripOffsets[index]);
        return fStream;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Tags

void CImageFileDirectory::InsertTag(std::unique_ptr<CTag> tag)
{
    tag->owner = this;
    auto it = std::lower_bound(fTags.begin(), fTags.end(), tag->id,
                               [](const auto& t, uint16_t id) { return t->id < id; });
    if (it != fTags.end() && (*it)->id == tag->id) {
        CTag& old = **it;
        if (old.type == tag->type && old.count == tag->count && old.value.word == tag->value.word)
            return;
        // The replacement takes over the entry's place in the file, so that code patching the file
        // through tag->entry still finds it before the next flush.
        tag->entry = old.entry;
        *it = std::move(tag);
    } else {
        fTags.insert(it, std::move(tag));
    }
    fChanged = true;
}

void CImageFileDirectory::AddTag(uint32_t id, uint16_t type, uint32_t count, uint32_t field)
{
    InsertTag(std::make_unique<CTag>(uint16_t(id), type, count, field));
}

void CImageFileDirectory::RemoveTag(uint32_t id)
{
    int32_t index = IndexOfTag(id);
    if (index >= 0) {
        fTags.erase(fTags.begin() + index);
        fChanged = true;
    }
}

// Writes the values first and adds the entry last. Values of 4 bytes or fewer are packed into the
// entry; larger ones go to a block in the stream at once, while the directory naming them is
// written only by Flush. Returns 0, or -1 when the size passes 32 bits, values are missing or no
// block is found.
int32_t CImageFileDirectory::SetTag(uint32_t id, uint32_t count, uint16_t type, const void* values, bool rawRationals)
{
    uint64_t size = ByteSize(type, count);
    if (size > UINT32_MAX || (values == nullptr && size > 0)) {
        DebugLog("Error! CImageFileDirectory::SetTag() tag %u: %u values of type %u", id, count, type);
        return -1;
    }
    if (type == kTypeAscii) {
        // The text is cut at its first NUL and SetStringTag recomputes the count, so the stored
        // count can be smaller than the one passed in. A text without a terminator within count
        // gains one.
        std::string text(static_cast<const char*>(values), count);
        return SetStringTag(id, text.c_str());
    }
    bool outOfLine = size > 4;
    uint32_t offset = 0;
    if (outOfLine) {
        // When the tag already has data of the same size, this returns its present offset and the
        // new values overwrite the old ones. AddTag then meets an identical entry and leaves the
        // directory unchanged. With a different size the data goes to a new block.
        offset = AllocateBlock(id, size, false, 0);
        if (offset == 0 || fStream == nullptr) {
            DebugLog("Error! CImageFileDirectory::SetTag() no place for tag %u (%llu bytes)", id,
                     static_cast<unsigned long long>(size));
            return -1;
        }
        fStream->SetPosition(offset);
    }
    CTag packer(0, type, count, 0);
    const auto* bytes = static_cast<const uint8_t*>(values);
    switch (type) {
    case kTypeShort: case kTypeSShort:
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t v;
            // memcpy is used because the caller's buffer need not be aligned for the value type.
            // The typed writes then put each value out in the stream's byte order, which one raw
            // copy of the array would not do.
            std::memcpy(&v, bytes + 2 * i, 2);
            if (outOfLine)
                fStream->WriteUShort(v);
            else
                packer.value.shorts[i] = v;
        }
        break;
    case kTypeLong: case kTypeSLong: case kTypeFloat:
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, bytes + 4 * i, 4);
            if (outOfLine)
                fStream->WriteULong(v);
            else
                packer.value.word = v;
        }
        break;
    case kTypeRational: case kTypeSRational:
        // A rational takes 8 bytes, so with a count of 1 or more the data is out of line and the
        // stream is present; no inline case is needed. The input is 8 bytes per value either way:
        // a numerator and denominator pair when rawRationals is set, otherwise a double to
        // convert.
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t num, den;
            if (rawRationals) {
                std::memcpy(&num, bytes + 8 * i, 4);
                std::memcpy(&den, bytes + 8 * i + 4, 4);
            } else {
                double v;
                std::memcpy(&v, bytes + 8 * i, 8);
                ToRational(v, type == kTypeSRational, num, den);
            }
            fStream->WriteULong(num);
            fStream->WriteULong(den);
        }
        break;
    case kTypeDouble:
        for (uint32_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, bytes + 8 * i, 8);
            fStream->WriteDouble(v);
        }
        break;
    case kTypeByte: case kTypeSByte: case kTypeUndefined:
        if (outOfLine)
            fStream->WriteBytes(bytes, count);
        else if (count > 0)
            std::memcpy(packer.value.bytes, bytes, count);
        break;
    default:
        break;
    }
    AddTag(id, type, count, outOfLine ? offset : packer.value.word);
    return 0;
}

int32_t CImageFileDirectory::SetStringTag(uint32_t id, const char* text)
{
    if (text == nullptr)
        text = "";
    // The count of an ASCII tag includes the terminator. "abc" has length 4 and fits the entry,
    // while "abcd" has length 5 and needs a block.
    uint64_t length = strlen(text) + 1;
    if (length > UINT32_MAX)
        return -1;
    if (length > 4) {
        uint32_t offset = AllocateBlock(id, length, false, 0);
        if (offset == 0 || fStream == nullptr)
            return -1;
        fStream->SetPosition(offset);
        fStream->WriteBytes(text, length);
        AddTag(id, kTypeAscii, uint32_t(length), offset);
    } else {
        CTag packer(0, kTypeAscii, uint32_t(length), 0);
        std::memcpy(packer.value.bytes, text, length);
        AddTag(id, kTypeAscii, uint32_t(length), packer.value.word);
    }
    return 0;
}

int32_t CImageFileDirectory::SetInlineTag(uint32_t id, uint32_t count, uint16_t type, uint32_t value)
{
    if (ByteSize(type, count) > 4)
        return -1;
    // Photometric is kept in the member and not in the tag list, because LayOutImage writes that
    // tag anew from fPhotometric on each image flush and would replace an entry set here.
    if (id == kPhotometric) {
        LG_SET_MEMBER(fPhotometric, value);
        return 0;
    }
    AddTag(id, type, count, InlineField(type, count, value));
    return 0;
}

// For callers that write the values themselves. The tag is added before its data exists, which
// reserves the block against further allocations; the caller then has to write exactly the tag's
// byte size from the returned position. Sizes that fit the entry give nullptr, as they have no
// block.
CStream* CImageFileDirectory::NewTagStream(uint32_t id, uint32_t count, uint16_t type)
{
    uint64_t size = ByteSize(type, count);
    if (size <= 4 || size > UINT32_MAX)
        return nullptr;
    uint32_t offset = AllocateBlock(id, size, false, 0);
    if (offset == 0)
        return nullptr;
    AddTag(id, type, count, offset);
    if (fStream == nullptr)
        return nullptr;
    fStream->SetPosition(offset);
    return fStream;
}

// Copies values, not entries: each tag is read into memory and set anew, so out-of-line data gets
// a block of its own in the destination. Tags without data or reaching past the end of the file
// are skipped, and the result counts those that were stored.
uint32_t CImageFileDirectory::CopyTagsTo(CImageFileDirectory& destination) const
{
    uint32_t copied = 0;
    for (const auto& tag : fTags) {
        uint64_t size = tag->GetByteSize();
        if (size == 0)
            continue;
        if (tag->IsOffset() && !RangeInFile(tag->value.word, size, FileSize())) {
            DebugLog("CImageFileDirectory::CopyTagsTo() tag %u passes the end of the file; not copied", tag->id);
            continue;
        }
        std::vector<uint8_t> buffer(size_t(AlignUp4(std::max<uint64_t>(size, 4))));
        uint32_t count = 0;
        uint16_t type = 0;
        // Rationals are taken as raw pairs on both sides, so numerator and denominator arrive
        // unchanged instead of passing through a double.
        GetTagValues(tag->id, count, type, buffer.size(), buffer.data(), true);
        if (destination.SetTag(tag->id, count, type, buffer.data(), true) == 0)
            ++copied;
    }
    return copied;
}

// ---------------------------------------------------------------------------------------
// Blocks and allocation

void CImageFileDirectory::CollectInto(std::vector<sBlock>& blocks, uint32_t depth, uint64_t& lastStrip)
{
    // Offset 0 means the data has no place yet, so there is nothing to reserve. Tags leading to a
    // sub-directory are left out, because the sub-directory reports its own blocks further down.
    for (const auto& tag : fTags) {
        if (!tag->IsOffset() || tag->value.word == 0 || FindSubDirectoryRecord(tag->id) != nullptr)
            continue;
        blocks.push_back(sBlock{sBlock::kTagData, tag->value.word, tag->GetByteSize(), this, tag.get(), 0, depth});
    }
    // Outside a flush the block in the file still has the entry count last read or written, even
    // when tags have been added since. During a flush fOffset names the new block, which has room
    // for all current tags. A directory of n entries takes 2 bytes of count, 12n of entries and 4
    // of next link, so 5 entries take 66 bytes.
    uint64_t entries = fLayingOut ? fTags.size() : fEntryCount;
    if (fOffset != 0 && entries != 0)
        blocks.push_back(sBlock{sBlock::kDirectory, fOffset, 12 * entries + 6, this, nullptr, 0, depth});
    for (const auto& range : fReserved)
        blocks.push_back(sBlock{sBlock::kReserved, range.first, range.second, this, nullptr, 0, depth});
    for (uint32_t i = 0; i < fStripCount && i < fStripOffsets.size() && i < fStripByteCounts.size(); ++i) {
        if (fStripOffsets[i] != 0 && fStripByteCounts[i] != 0)
            blocks.push_back(sBlock{sBlock::kStrip, fStripOffsets[i], fStripByteCounts[i], this, nullptr, i, depth});
        // Tracks the highest strip offset in the whole tree, including strips without a byte
        // count. CollectBlocks needs it to tell the last strip from the other ones still to come.
        lastStrip = std::max<uint64_t>(lastStrip, fStripOffsets[i]);
    }
    for (const auto& strip : fStripsToCome)
        blocks.push_back(sBlock{sBlock::kStripToCome, strip.first, strip.second, this, nullptr, 0, depth});
    for (auto& sub : fSubIFDs)
        sub->CollectInto(blocks, depth + 1, lastStrip);
    for (auto& record : fSubDirectories)
        if (record.directory != nullptr)
            record.directory->CollectInto(blocks, depth + 1, lastStrip);
    if (fNext != nullptr)
        fNext->CollectInto(blocks, depth + 1, lastStrip);
}

std::vector<CImageFileDirectory::sBlock> CImageFileDirectory::CollectBlocks()
{
    std::vector<sBlock> blocks;
    uint64_t lastStrip = 0;
    // The collection starts at the root whichever directory asks, since all of them share one file
    // and a block free for one may be taken by another.
    GetRoot()->CollectInto(blocks, 0, lastStrip);
    // A strip still to come keeps its place: a capture file written but for its deferred
    // blocks has them written there later. The file's last strip is the raw data, which their
    // writer puts after whatever the file holds by then; its room is not kept.
    std::erase_if(blocks, [&](const sBlock& block) {
        return block.kind == sBlock::kStripToCome && block.offset == lastStrip;
    });
    std::stable_sort(blocks.begin(), blocks.end(), [](const sBlock& a, const sBlock& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.depth < b.depth;
    });
    return blocks;
}

// Finds a 4-byte aligned offset for length bytes, or returns 0. In directory mode id 1 stands for
// a directory and id 2 for a strip; otherwise id is a tag. Nothing is recorded here: the place
// counts as taken only once a tag, strip or fOffset names it, so a caller must store the result
// before asking for another block.
uint32_t CImageFileDirectory::AllocateBlock(uint32_t id, uint64_t length, bool directoryMode, uint32_t stripIndex)
{
    // Data of 4 bytes or fewer sits in its entry; strip data always needs a block, however
    // small the image.
    bool strip = directoryMode && id == 2;
    if (length == 0 || (length < 5 && !strip))
        return 0;
    // A directory counts as small whatever its length, so it may use the low part of the file that
    // is closed to larger data.
    bool small = length < kSmallBlockLimit || (directoryMode && id == 1);
    // Data of the same size stays where it is. Data that changes size goes to a new block;
    // its old block stays taken until the tag or strip no longer names it, so that what the
    // file's current directories reference is never overwritten by the new data.
    if (directoryMode && id == 2) {
        if (stripIndex < fStripOffsets.size() && fStripOffsets[stripIndex] != 0 &&
            fStripByteCounts[stripIndex] == length)
            return fStripOffsets[stripIndex];
    } else if (!directoryMode) {
        CTag* tag = FindTag(id);
        if (tag != nullptr && tag->IsOffset() && tag->value.word != 0 && tag->GetByteSize() == length)
            return tag->value.word;
    }
    uint64_t position = kHeaderSize;
    bool found = false;
    // First fit over the sorted blocks. With a header of 8 bytes and blocks at 5000 (30 bytes) and
    // 6000, a request for 40 bytes gets offset 8. One for 300 bytes may not start that low, so it
    // moves on to 5032, the aligned end of the first block, where 968 bytes are free.
    for (const sBlock& block : CollectBlocks()) {
        uint64_t gap = block.offset > position ? block.offset - position : 0;
        if (gap >= length && (small || position >= kLargeBlockStart)) {
            found = true;
            break;
        }
        // The maximum matters where blocks overlap or share an offset: a short block inside a
        // longer one must not pull the position back into taken bytes.
        position = std::max(position, AlignUp4(block.offset + block.length));
    }
    if (!found && !small && position < kLargeBlockStart)
        position = kLargeBlockStart;
    // Offsets in the file are 32 bits wide, so a block has to end within that range. Zero can
    // stand for failure because the header occupies the start of the file.
    if (position + length > UINT32_MAX) {
        DebugLog("Error! CImageFileDirectory::AllocateBlock() %llu bytes do not fit below 4 GiB",
                 static_cast<unsigned long long>(length));
        return 0;
    }
    return uint32_t(position);
}

uint64_t CImageFileDirectory::GetEndOfData()
{
    // The blocks come sorted by offset, so back() is the one that starts highest in the file. A
    // tree that references nothing gives 0.
    std::vector<sBlock> blocks = CollectBlocks();
    if (blocks.empty())
        return 0;
    return AlignUp4(blocks.back().offset + blocks.back().length);
}

// ---------------------------------------------------------------------------------------
// Layout and flushing

bool CImageFileDirectory::LayOut(bool plainLayout)
{
    return (!fIsImage || plainLayout) ? LayOutPlain() : LayOutImage();
}

bool CImageFileDirectory::LayOutPlain()
{
    if (fTags.empty())
        return false;
    uint64_t size = 12 * uint64_t(fTags.size()) + 6;
    CTag* makerNote = fParentTag == kMakerNote && fParent != nullptr ? fParent->FindTag(kMakerNote) : nullptr;
    if (makerNote != nullptr) {
        // The count is set directly on the parent's tag, which does not mark the parent changed.
        // WriteLinkToThis therefore writes this count along with the offset when it patches the
        // parent's entry.
        makerNote->count = uint32_t(size);
        CImageFileDirectory* grand = fParent->fParent;
        CTag* safety = grand != nullptr ? grand->FindTag(kDNGMakerNoteSafety) : nullptr;
        uint64_t dataSize = 0, largest = 0;
        for (const auto& tag : fTags) {
            if (tag->IsOffset()) {
                dataSize += tag->GetByteSize();
                largest = std::max(largest, tag->GetByteSize());
            }
        }
        // The single run is made only when the grandparent directory carries a non-zero safety tag
        // and the maker note has out-of-line data; otherwise the data stays where it is and just
        // the directory is placed.
        if (safety != nullptr && safety->GetValue() != 0 && dataSize > 0 && fStream != nullptr) {
            // The whole maker note becomes one run (directory, then its data back to back),
            // so that a reader can copy it as a unit.
            uint64_t total = size + dataSize;
            if (total > UINT32_MAX)
                return false;
            uint32_t block = AllocateBlock(1, total, true, 0);
            if (block == 0)
                return false;
            makerNote->count = uint32_t(total);
            std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(largest, UINT32_MAX)));
            // The data starts right behind the directory. With 5 entries and a block at 8000, the
            // directory takes 66 bytes and the first data lands at 8066. The old data is still
            // reserved while the block is chosen, so the copy does not overwrite what it has yet
            // to read.
            uint64_t position = block + size;
            for (auto& tag : fTags) {
                if (!tag->IsOffset())
                    continue;
                uint64_t length = tag->GetByteSize();
                if (RangeInFile(tag->value.word, length, FileSize())) {
                    fStream->SetPosition(tag->value.word);
                    fStream->ReadBytes(buffer.data(), size_t(length));
                } else {
                    std::fill(buffer.begin(), buffer.begin() + ptrdiff_t(length), 0);
                }
                fStream->SetPosition(position);
                fStream->WriteBytes(buffer.data(), size_t(length));
                tag->value.word = uint32_t(position);
                position += length;
            }
            fOffset = block;
            return true;
        }
    }
    fOffset = AllocateBlock(1, size, true, 0);
    return fOffset != 0;
}

bool CImageFileDirectory::LayOutImage()
{
    if (fTileWidth != 0 && fTileLength != 0) {
        DebugLog("Error! CImageFileDirectory::Flush() tiled images are not written");
        return false;
    }
    // The tags are rebuilt from the members before any block is placed, because the directory's
    // size depends on the final number of tags. Out-of-line tags are entered with field 0 to mark
    // them as unplaced; their old blocks are held in fReserved by Flush meanwhile.
    AddTag(kNewSubfile, kTypeLong, 1, fNewSubfileType);
    for (uint32_t id : {uint32_t(kImageWidth), uint32_t(kImageLength)}) {
        uint32_t v = id == kImageWidth ? fWidth : fHeight;
        if (v == 0)
            continue;
        // Sizes up to 16383 are stored as SHORT and from 16384 on as LONG.
        uint16_t type = v < 0x4000 ? kTypeShort : kTypeLong;
        AddTag(id, type, 1, InlineField(type, 1, v));
    }
    if (fHeight == 0 || fPixelLayout == kPixelNone || fSamplesPerPixel == 0)
        return false;
    AddTag(kBitsPerSample, kTypeShort, fSamplesPerPixel,
           fSamplesPerPixel == 1 ? InlineField(kTypeShort, 1, fBitsPerSample) : 0);
    // A compression tag that is already there wins over the member; without one the image is
    // written as uncompressed.
    if (CTag* compression = FindTag(kCompression))
        fCompression = compression->GetValue();
    else {
        fCompression = 1;
        AddTag(kCompression, kTypeShort, 1, InlineField(kTypeShort, 1, 1));
    }
    AddTag(kPhotometric, kTypeShort, 1, InlineField(kTypeShort, 1, fPhotometric));
    AddTag(kTagUngainedPreview, kTypeLong, 1, fPrivateFlags);
    if (fStripCount == 0 || fStripOffsets.size() < fStripCount || fStripByteCounts.size() < fStripCount) {
        fStripCount = 1;
        fStripOffsets.assign(1, 0);
        fStripByteCounts.assign(1, 0);
    }
    AddTag(kStripOffsets, kTypeLong, fStripCount, 0);
    AddTag(kSamplesPerPixel, kTypeShort, 1, InlineField(kTypeShort, 1, fSamplesPerPixel));
    if (fStripCount == 1)
        fRowsPerStrip = fHeight;
    if (fRowsPerStrip == 0)
        return false;
    AddTag(kRowsPerStrip, kTypeLong, 1, fRowsPerStrip);
    if (fStripCount == 1 && fCompression == 1) {
        // Each row is padded to whole bytes per sample: a bilevel image 10 pixels wide and 100
        // high needs (10 + 7) / 8 = 2 bytes a row, 200 in all. If the size differs from the
        // recorded one, the offset is cleared so that the strip gets a new block below.
        uint64_t full = uint64_t(fSamplesPerPixel) * fHeight * ((uint64_t(fBitsPerSample) * fWidth + 7) / 8);
        if (full > UINT32_MAX)
            return false;
        if (full != fStripByteCounts[0]) {
            fStripOffsets[0] = 0;
            fStripByteCounts[0] = uint32_t(full);
        }
    }
    AddTag(kStripByteCounts, kTypeLong, fStripCount, fStripCount == 1 ? fStripByteCounts[0] : 0);
    if (fStripByteCounts[0] == 0)
        return false;
    bool resolution = false;
    if (fHasXResolution && fXResolution.numerator != 0) {
        AddTag(kXResolution, kTypeRational, 1, 0);
        resolution = true;
    }
    if (fHasYResolution && fYResolution.numerator != 0) {
        AddTag(kYResolution, kTypeRational, 1, 0);
        resolution = true;
    }
    if (resolution) {
        if (fResolutionUnit == 0)
            fResolutionUnit = 2;
        AddTag(kResolutionUnit, kTypeShort, 1, InlineField(kTypeShort, 1, fResolutionUnit));
    }
    if (fSubIFDCount != 0)
        AddTag(kTESubIFD, kTypeLong, fSubIFDCount, 0);

    fOffset = AllocateBlock(1, 12 * uint64_t(fTags.size()) + 6, true, 0);
    if (fOffset == 0)
        return false;
    // Reserves a block for a tag's data and stores it in the tag at once, so that the next
    // allocation sees it as taken. The contents are written by Flush after the directory. A tag
    // that is absent counts as success.
    auto place = [this](uint32_t id) {
        CTag* tag = FindTag(id);
        if (tag == nullptr)
            return true;
        uint32_t offset = AllocateBlock(id, tag->GetByteSize(), false, 0);
        if (offset == 0)
            return false;
        FindTag(id)->value.word = offset;
        return true;
    };
    if (fSamplesPerPixel > 1 && !place(kBitsPerSample))
        return false;
    if (FindTag(kXResolution) != nullptr && !place(kXResolution))
        return false;
    if (FindTag(kYResolution) != nullptr && !place(kYResolution))
        return false;
    if (fSubIFDCount == 1) {
        // A single SubIFD offset sits in the entry itself. It is 0 while the child has no place,
        // and the child's own flush patches it later; several offsets need an array.
        FindTag(kTESubIFD)->value.word = fSubIFDs.empty() ? 0 : fSubIFDs[0]->fOffset;
    } else if (fSubIFDCount > 1 && !place(kTESubIFD)) {
        return false;
    }
    for (uint32_t id = kImageSettings; id <= kTagBurnout; ++id) {
        CTag* tag = FindTag(id);
        if (tag != nullptr && tag->count != 0 && tag->value.word == 0 && !place(id))
            return false;
    }
    if (fStripCount >= 2 && !place(kStripByteCounts))
        return false;
    if (fStripCount == 1) {
        // An uncompressed strip asks again even when it has a place and gets its present offset
        // back if the length is unchanged. A compressed strip that already has data keeps its
        // offset, as its length cannot be worked out from the image size.
        if (fStripOffsets[0] == 0 || fCompression == 1) {
            uint32_t offset = AllocateBlock(2, fStripByteCounts[0], true, 0);
            if (offset == 0)
                return false;
            fStripOffsets[0] = offset;
        }
        FindTag(kStripOffsets)->value.word = fStripOffsets[0];
    } else if (!place(kStripOffsets)) {
        return false;
    }
    // With several strips no pixel blocks are allocated here, so at least the first must have been
    // placed through GetStripWriteStream before the flush.
    return fStripOffsets[0] != 0;
}

// Makes the written directory reachable by storing its offset where the file refers to it: the
// header for the root, the next link for the main chain, or an entry of the parent. If the parent
// has unwritten changes its bytes in the file are left alone, because the parent's own flush will
// write the link.
void CImageFileDirectory::WriteLinkToThis()
{
    CStream& s = *fStream;
    if (fParent == nullptr) {
        s.SetPosition(0);
        uint8_t order = s.GetSwap() ? 'M' : 'I';
        uint8_t mark[2] = {order, order};
        s.WriteBytes(mark, 2);
        s.WriteUShort(42);
        s.WriteULong(fOffset);
        return;
    }
    CImageFileDirectory& parent = *fParent;
    if (fInMainChain) {
        parent.fNextOffset = fOffset;
        if (!parent.fChanged && parent.fOffset != 0) {
            // The next link follows the 2-byte count and the entries: a parent at 5000 with 10
            // entries has it at 5122.
            s.SetPosition(parent.fOffset + 2 + 12 * uint64_t(parent.fEntryCount));
            s.WriteULong(fOffset);
        }
        return;
    }
    if (fSubIFDIndex >= 0) {
        CTag* tag = parent.FindTag(kTESubIFD);
        if (parent.fChanged || parent.fSubIFDEntryOffset == 0 || tag == nullptr)
            return;
        // An entry holds id and type in its first 4 bytes, the count at +4 and the value or offset
        // at +8. With one SubIFD that last field is the link itself.
        if (parent.fSubIFDs.size() == 1) {
            tag->value.word = fOffset;
            s.SetPosition(parent.fSubIFDEntryOffset + 8);
            s.WriteULong(fOffset);
            return;
        }
        uint32_t count = uint32_t(parent.fSubIFDs.size());
        if (tag->count != count || !tag->IsOffset() || tag->value.word == 0) {
            // A new array is written in full before the entry names it.
            tag->count = count;
            uint32_t offset = parent.AllocateBlock(kTESubIFD, 4 * uint64_t(count), false, 0);
            if (offset == 0)
                return;
            s.SetPosition(offset);
            for (auto& sub : parent.fSubIFDs)
                s.WriteULong(sub->fOffset);
            tag->value.word = offset;
            s.SetPosition(parent.fSubIFDEntryOffset + 4);
            s.WriteULong(count);
            s.WriteULong(offset);
            return;
        }
        // The array keeps its place and just this child's slot is rewritten: the child with index
        // 2 is found 8 bytes into it.
        s.SetPosition(tag->value.word + 4 * uint64_t(fSubIFDIndex));
        s.WriteULong(fOffset);
        return;
    }
    if (fParentTag != 0) {
        CTag* tag = parent.FindTag(fParentTag);
        if (tag == nullptr)
            return;
        // The tag in memory is updated even when the parent is still changed, so that the parent's
        // later flush writes the right offset.
        tag->value.word = fOffset;
        const sSubDirectory* record = parent.FindSubDirectoryRecord(fParentTag);
        if (!parent.fChanged && record != nullptr && record->entryOffset != 0) {
            if (fParentTag == kMakerNote) {
                s.SetPosition(record->entryOffset + 4);
                s.WriteULong(tag->count);
            }
            s.SetPosition(record->entryOffset + 8);
            s.WriteULong(fOffset);
        }
    }
}

// Writes this directory alone, to a new block, and does nothing when it is unchanged. On failure
// fChanged stays set, so a later call tries again. Children are not flushed here; FlushAll does
// that.
bool CImageFileDirectory::Flush(bool plainLayout)
{
    if (!fChanged)
        return true;
    if (fStream == nullptr) {
        fLastFlushOk = false;
        return false;
    }
    fLayingOut = true;
    // The directory as it stands in the file keeps its block and array blocks until the new
    // directory and the link to it are written.
    uint32_t oldOffset = fOffset;
    fReserved.clear();
    if (fOffset != 0 && fEntryCount != 0)
        fReserved.emplace_back(fOffset, 12 * uint64_t(fEntryCount) + 6);
    // This has to run before the layout step, which resets tag fields to 0 and would lose the old
    // offsets. Sub-directory tags are left out because those directories report their own blocks.
    for (const auto& tag : fTags)
        if (tag->IsOffset() && tag->value.word != 0 && FindSubDirectoryRecord(tag->id) == nullptr)
            fReserved.emplace_back(tag->value.word, tag->GetByteSize());
    // With fOffset at 0 the directory has no current block to collect, and its old one is
    // represented by fReserved alone until the layout step sets the new offset.
    fOffset = 0;
    bool ok = LayOut(plainLayout);
    if (!ok) {
        fOffset = oldOffset;
        fReserved.clear();
        fLayingOut = false;
        fLastFlushOk = false;
        return false;
    }
    CStream& s = *fStream;
    // The directory and its arrays first, the link that makes them live last. The entries are
    // put together in memory in the stream's byte order and written in one call, where the
    // stream's typed writes would make a call for every byte.
    std::vector<uint8_t> table(size_t(12 * uint64_t(fTags.size()) + 6));
    CStreamDirectMemory entries(table.data(), table.size());
    entries.SetSwap(s.GetSwap());
    entries.WriteUShort(uint16_t(fTags.size()));
    for (size_t i = 0; i < fTags.size(); ++i) {
        CTag& tag = *fTags[i];
        // The entries follow the 2-byte count: with the directory at 5000, entry 3 is at 5038. The
        // positions are remembered in the tag, the SubIFD offset and the sub-directory records,
        // which child flushes and Compact use to patch single fields.
        uint32_t entry = fOffset + 2 + 12 * uint32_t(i);
        tag.entry = entry;
        if (tag.id == kTESubIFD)
            fSubIFDEntryOffset = entry;
        for (auto& record : fSubDirectories)
            if (record.tag == tag.id)
                record.entryOffset = entry;
        tag.Write(entries);
    }
    fEntryCount = uint16_t(fTags.size());
    // A next directory without a place yet gives 0, the end of the chain. Its own flush patches
    // the link afterwards.
    fNextOffset = fNext != nullptr ? fNext->fOffset : 0;
    entries.WriteULong(fNextOffset);
    s.SetPosition(fOffset);
    s.WriteBytes(table.data(), table.size());
    // In the image layout the arrays have only been reserved so far, and their values come from
    // the members, so they are written now. In the plain layout the tags already point at existing
    // data.
    if (fIsImage && !plainLayout) {
        if (CTag* tag = FindTag(kTESubIFD); tag != nullptr && fSubIFDs.size() >= 2 && tag->IsOffset()) {
            s.SetPosition(tag->value.word);
            for (auto& sub : fSubIFDs)
                s.WriteULong(sub->fOffset);
        }
        if (CTag* tag = FindTag(kBitsPerSample); tag != nullptr && fSamplesPerPixel > 1 && tag->IsOffset()) {
            s.SetPosition(tag->value.word);
            for (uint32_t i = 0; i < fSamplesPerPixel; ++i)
                s.WriteUShort(uint16_t(fBitsPerSample));
        }
        for (uint32_t id : {uint32_t(kXResolution), uint32_t(kYResolution)}) {
            CTag* tag = FindTag(id);
            if (tag == nullptr)
                continue;
            const sRational& r = id == kXResolution ? fXResolution : fYResolution;
            s.SetPosition(tag->value.word);
            s.WriteULong(r.numerator);
            s.WriteULong(r.denominator);
        }
        if (fStripCount >= 2) {
            s.SetPosition(FindTag(kStripOffsets)->value.word);
            s.WriteULongArray(fStripOffsets.data(), fStripCount);
            s.SetPosition(FindTag(kStripByteCounts)->value.word);
            s.WriteULongArray(fStripByteCounts.data(), fStripCount);
        }
    }
    WriteLinkToThis();
    fReserved.clear();
    s.Flush();
    // The stream is left at the first strip, where the pixels of an image are to be written.
    if (!fStripOffsets.empty() && fStripOffsets[0] != 0)
        s.SetPosition(fStripOffsets[0]);
    fChanged = false;
    fValid = true;
    fLayingOut = false;
    fLastFlushOk = true;
    return true;
}

// Flushes the whole tree from the root, parents before children. After a parent is written its
// fChanged is clear, which lets each child's WriteLinkToThis patch the new offset into it. The
// result covers the directories, their SubIFDs and the next chain; outcomes of tag-linked
// sub-directories are not part of it.
bool CImageFileDirectory::FlushAll()
{
    struct sWalker {
        static bool Flush(CImageFileDirectory& d)
        {
            bool ok = d.Flush(false);
            bool subs = true;
            for (auto& sub : d.fSubIFDs)
                subs = subs && Flush(*sub);
            for (auto& record : d.fSubDirectories)
                if (record.directory != nullptr)
                    Flush(*record.directory);
            bool chain = d.fNext == nullptr || Flush(*d.fNext);
            return ok && subs && chain;
        }
    };
    return sWalker::Flush(*GetRoot());
}

// Takes over the model's size, layout, resolution and preview flag, and then either its strip
// tables or the pixels of its first strip. With copyStripTables both directories name the same
// strip data and no pixels are copied. A missing strip stream is logged and the flush is still
// attempted.
bool CImageFileDirectory::WriteDirectory(CImageFileDirectory* model, bool copyStripTables)
{
    if (model == nullptr)
        return false;
    SetWidth(model->fWidth);
    SetHeight(model->fHeight);
    SetPixelLayout(model->fPixelLayout, fPhotometric, model->fSamplesPerPixel);
    SetResolutionUnit(model->fResolutionUnit);
    SetResolution(model->fHasXResolution ? model->GetResolution() : 0);
    SetUngainedPreviewFlag(model->GetUngainedPreviewFlag());
    if (copyStripTables) {
        fStripCount = model->fStripCount;
        fStripOffsets = model->fStripOffsets;
        fStripByteCounts = model->fStripByteCounts;
        fRowsPerStrip = model->fRowsPerStrip;
        fChanged = true;
    } else {
        uint64_t count = 0;
        CStream* source = model->GetStripStream(0, &count);
        // The source position is read before GetStripWriteStream is called, since both may be the
        // same stream and that call moves it. For the same reason the loop sets the position
        // before each read and each write.
        uint64_t from = source != nullptr ? source->GetPosition() : 0;
        CStream* target = source != nullptr ? GetStripWriteStream(count, 0) : nullptr;
        if (source == nullptr || target == nullptr) {
            DebugLog("CImageFileDirectory::WriteDirectory(): missing stream %p %p", static_cast<void*>(source),
                     static_cast<void*>(target));
        } else {
            uint64_t to = target->GetPosition();
            std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(count, kCopyChunk)));
            for (uint64_t done = 0; done < count;) {
                size_t piece = size_t(std::min<uint64_t>(count - done, kCopyChunk));
                source->SetPosition(from + done);
                source->ReadBytes(buffer.data(), piece);
                target->SetPosition(to + done);
                target->WriteBytes(buffer.data(), piece);
                done += piece;
            }
        }
    }
    return Flush(false);
}

// ---------------------------------------------------------------------------------------
// Compaction

void CImageFileDirectory::PatchMovedBlock(const sBlock& block, uint64_t newOffset)
{
    // Only the references in memory; Compact writes them to the file once every block has
    // its new place.
    CImageFileDirectory& d = *block.directory;
    uint32_t to = uint32_t(newOffset);
    switch (block.kind) {
    case sBlock::kTagData:
        block.tag->value.word = to;
        break;
    case sBlock::kStrip:
        d.fStripOffsets[block.strip] = to;
        // With one strip the tag's field is the strip's offset and has to follow it. With several,
        // the field names the offset array, which is tag data and moves as a block of its own.
        if (CTag* offsets = d.FindTag(kStripOffsets); offsets != nullptr && d.fStripCount == 1)
            offsets->value.word = to;
        break;
    case sBlock::kDirectory: {
        // The recorded entry positions move with the directory: if it goes from 9000 to 5000, an
        // entry at 9014 becomes 5014, and WriteMovedBlock then patches its field at 5022. A
        // position of 0 means the entry is not in the file and stays 0.
        int64_t shift = int64_t(to) - int64_t(d.fOffset);
        d.fOffset = to;
        for (auto& tag : d.fTags)
            if (tag->entry != 0)
                tag->entry = uint32_t(int64_t(tag->entry) + shift);
        if (d.fSubIFDEntryOffset != 0)
            d.fSubIFDEntryOffset = uint32_t(int64_t(d.fSubIFDEntryOffset) + shift);
        for (auto& record : d.fSubDirectories)
            if (record.entryOffset != 0)
                record.entryOffset = uint32_t(int64_t(record.entryOffset) + shift);
        break;
    }
    case sBlock::kReserved:
    case sBlock::kStripToCome:
        break;
    }
}

void CImageFileDirectory::WriteMovedBlock(const sBlock& block)
{
    CStream& s = *fStream;
    CImageFileDirectory& d = *block.directory;
    switch (block.kind) {
    case sBlock::kTagData:
        // A tag that has not been written has no entry in the file to patch; its new offset stays
        // in memory until the next flush.
        if (block.tag->entry != 0) {
            s.SetPosition(block.tag->entry + 8);
            s.WriteULong(block.tag->value.word);
        }
        break;
    case sBlock::kStrip: {
        CTag* offsets = d.FindTag(kStripOffsets);
        if (offsets == nullptr)
            break;
        if (d.fStripCount == 1) {
            if (offsets->entry != 0) {
                s.SetPosition(offsets->entry + 8);
                s.WriteULong(offsets->value.word);
            }
        } else if (offsets->IsOffset()) {
            // The tag's field already holds the array's new place, because all references in
            // memory were updated before this call. Slot n of the array is at 4n, so strip 3 is
            // patched 12 bytes into it.
            s.SetPosition(offsets->value.word + 4 * uint64_t(block.strip));
            s.WriteULong(d.fStripOffsets[block.strip]);
        }
        break;
    }
    case sBlock::kDirectory: {
        // The parent is written already (or moved with its data), so the link is patched.
        bool changed = d.fParent != nullptr && d.fParent->fChanged;
        if (d.fParent != nullptr)
            d.fParent->fChanged = false;
        d.WriteLinkToThis();
        if (d.fParent != nullptr)
            d.fParent->fChanged = changed;
        break;
    }
    case sBlock::kReserved:
    case sBlock::kStripToCome:
        break;
    }
}

uint64_t CImageFileDirectory::Compact()
{
    if (fStream == nullptr)
        return 0;
    std::vector<sBlock> blocks = CollectBlocks();
    // Data still to come has nothing to move; the file is cut after what it holds.
    std::erase_if(blocks, [](const sBlock& block) { return block.kind == sBlock::kStripToCome; });
    uint64_t position = kHeaderSize;
    size_t first = 0;
    // Gaps below the limit in front of the first large one are left as they are. From that point
    // on the remaining blocks are packed together, small gaps included, so position is both the
    // end of the part that stays and the first target.
    for (; first < blocks.size(); ++first) {
        uint64_t gap = blocks[first].offset > position ? blocks[first].offset - position : 0;
        if (gap >= kSmallBlockLimit)
            break;
        position = std::max(position, AlignUp4(blocks[first].offset + blocks[first].length));
    }
    bool moved = first < blocks.size();
    std::vector<uint64_t> targets(blocks.size(), 0);
    std::vector<uint8_t> buffer;
    uint64_t fileSize = FileSize();
    for (size_t i = first; i < blocks.size(); ++i) {
        const sBlock& block = blocks[i];
        // Two references to the same offset, such as shared strip tables, are one piece of data.
        // It is copied once and both get the same target; a second copy could read bytes that the
        // first has already overwritten.
        if (i > first && block.offset == blocks[i - 1].offset) {
            targets[i] = targets[i - 1];
            continue;
        }
        targets[i] = position;
        // Blocks move down only, and every target lies below its source, so copying in
        // ascending order never overwrites data that is still to be copied.
        for (uint64_t done = 0; done < block.length;) {
            size_t piece = size_t(std::min<uint64_t>(block.length - done, kCopyChunk));
            buffer.resize(piece);
            // Parts of a block outside the file are written as zeros, so the block keeps its full
            // length and the ones after it keep their computed places. The size is taken before
            // any copying starts.
            if (RangeInFile(block.offset + done, piece, fileSize)) {
                fStream->SetPosition(block.offset + done);
                fStream->ReadBytes(buffer.data(), piece);
            } else {
                std::fill(buffer.begin(), buffer.end(), 0);
            }
            fStream->SetPosition(position + done);
            fStream->WriteBytes(buffer.data(), piece);
            done += piece;
        }
        position = AlignUp4(position + block.length);
    }
    // Two passes are needed: a field can be patched in the file only when the new position of the
    // directory holding it is known, and that directory may come later in the block order than the
    // data it names.
    for (size_t i = first; i < blocks.size(); ++i)
        if (targets[i] != blocks[i].offset)
            PatchMovedBlock(blocks[i], targets[i]);
    for (size_t i = first; i < blocks.size(); ++i)
        if (targets[i] != blocks[i].offset)
            WriteMovedBlock(blocks[i]);
    // The cut is made even when nothing moved, which drops bytes behind the last block. The return
    // value is the new size after a move, and 0 when there was no large gap to close.
    fStream->SetSize(position);
    fStream->Flush();
    return moved ? position : 0;
}

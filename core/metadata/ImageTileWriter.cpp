/*
 * Stores named tiles of 16-bit samples in a single TIFF tag laid out as a header, an entry table,
 * the names and one marked pixel block per tile. Load takes in the table and names and leaves the
 * pixels in the stream, from which they are fetched when asked for. Adding or replacing a tile
 * first brings all old pixels into memory, because Write lays the whole tag out anew. Write keeps
 * only tiles that were touched through SetTile or AddTile and drops the others from the list.
 */
#include "core/metadata/ImageTileWriter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>

namespace {

constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kChannels = 3;
constexpr uint16_t kBytesPerSample = 2;

uint64_t AlignUp4(uint64_t value)
{
    // Adding 3 and clearing the two low bits gives the next multiple of 4: 13 becomes 16, and 16
    // stays 16.
    return (value + 3) & ~uint64_t(3);
}

// True when [offset, offset + length) lies within a block of `size` bytes.
bool InBlock(uint64_t offset, uint64_t length, uint64_t size)
{
    // Compares with the space left instead of adding offset and length, a sum that could wrap.
    return offset <= size && length <= size - offset;
}

}  // namespace

CImageTileWriter::CImageTileWriter(CImageFileDirectory* directory)
{
    Load(directory);
}

CImageTileWriter::~CImageTileWriter() = default;

uint64_t CImageTileWriter::SampleCount(const sEntry& entry) const
{
    return uint64_t(entry.width) * entry.height * entry.channels;
}

void CImageTileWriter::Load(CImageFileDirectory* directory)
{
    // Everything is reset first, so each early return below leaves a writer without tiles instead
    // of the previous directory's.
    stream_ = nullptr;
    base_ = 0;
    tagBytes_ = 0;
    entries_.clear();
    if (directory == nullptr)
        return;
    uint64_t size = 0;
    CStream* stream = directory->GetTagStream(kTagCachedTiles, &size);
    // Four bytes are the least a tag can hold, the version and the entry count.
    if (stream == nullptr || size < 4)
        return;
    uint64_t base = stream->GetPosition();
    uint16_t version = stream->ReadUShort();
    uint16_t count = stream->ReadUShort();
    // A tag of another version is treated like an absent one, without a log entry.
    if (version != kVersion || count == 0)
        return;
    if (!InBlock(4, uint64_t(kEntryBytes) * count, size)) {
        DebugLog("Error! CImageTileWriter::Load() %u entries do not fit a tag of %llu bytes", count,
                 static_cast<unsigned long long>(size));
        return;
    }
    // Filled locally and moved into the member at the end, so one entry that does not fit rejects
    // the whole table and no half-checked list is left.
    std::vector<sEntry> entries(count);
    for (sEntry& e : entries) {
        e.nameOffset = stream->ReadULong();
        e.nameLength = stream->ReadULong();
        e.dataOffset = stream->ReadULong();
        e.width = stream->ReadULong();
        e.height = stream->ReadULong();
        e.channels = stream->ReadUShort();
        e.bytesPerSample = stream->ReadUShort();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        sEntry& e = entries[i];
        // w x h fits 64 bits; a sample count past the tag's size is refused before it is
        // multiplied further.
        uint64_t pixels = uint64_t(e.width) * e.height;
        // The 4 added to the sample bytes is the mark before each pixel block. The tests run left
        // to right, so the product is formed only after the pixel count has been bounded.
        bool fits = e.bytesPerSample == kBytesPerSample && e.channels != 0 && InBlock(e.nameOffset, e.nameLength, size) &&
                    pixels <= size && InBlock(e.dataOffset, 4 + pixels * e.channels * kBytesPerSample, size);
        if (!fits) {
            DebugLog("Error! CImageTileWriter::Load() entry %zu (%u x %u x %u, %u bytes a sample, data at %u) does not "
                     "fit a tag of %llu bytes",
                     i, e.width, e.height, e.channels, e.bytesPerSample, e.dataOffset,
                     static_cast<unsigned long long>(size));
            return;
        }
        e.name.resize(e.nameLength);
        // Offsets in the table count from the start of the tag, not of the stream.
        stream->SetPosition(base + e.nameOffset);
        stream->ReadBytes(e.name.data(), e.name.size());
        stream->SetPosition(base + e.dataOffset);
        // A wrong mark spoils only this entry. It stays in the list, so the indexes of the others
        // do not shift, and SetTile can replace it.
        e.damaged = stream->ReadULong() != kBlockMark;
    }
    entries_ = std::move(entries);
    stream_ = stream;
    base_ = base;
    tagBytes_ = size;
}

bool CImageTileWriter::ReadPixels(const sEntry& entry, std::vector<uint16_t>& pixels)
{
    // Pixels in memory come first: for an added or replaced tile the stream holds none, or the old
    // ones.
    if (!entry.pixels.empty()) {
        pixels = entry.pixels;
        return true;
    }
    if (stream_ == nullptr || entry.damaged)
        return false;
    stream_->SetPosition(base_ + entry.dataOffset);
    // Reading the mark also moves the stream to the first sample.
    if (stream_->ReadULong() != kBlockMark)
        return false;
    pixels.resize(size_t(SampleCount(entry)));
    stream_->ReadShortArray(pixels.data(), uint32_t(pixels.size()));
    return true;
}

std::string CImageTileWriter::GetTile(uint32_t index, std::vector<uint16_t>* pixels, uint32_t& width, uint32_t& height)
{
    width = height = 0;
    if (index >= entries_.size())
        return std::string();
    const sEntry& e = entries_[index];
    if (e.width == 0 || e.height == 0 || (stream_ == nullptr && e.pixels.empty()))
        return std::string();
    // The size is set before the damage test, so a caller can tell the two failures apart: an
    // empty name with a size means a tile that cannot be read, one with zero sizes means no tile.
    width = e.width;
    height = e.height;
    if (e.damaged)
        return std::string();
    // A null pointer asks for name and size alone and reads no pixels.
    if (pixels != nullptr) {
        // Read into a local vector, so the caller's pixels stay as they were when reading fails.
        std::vector<uint16_t> samples;
        if (!ReadPixels(e, samples))
            return std::string();
        pixels->swap(samples);
    }
    return e.name;
}

std::string CImageTileWriter::GetTileName(uint32_t index) const
{
    return index < entries_.size() ? entries_[index].name : std::string();
}

void CImageTileWriter::LoadAllTiles()
{
    // Runs once; afterwards the pixels of every readable entry are in memory, and Write uses the
    // flag to know that it may lay out the tag again.
    if (loaded_)
        return;
    for (sEntry& e : entries_) {
        // A damaged entry keeps no pixels; Write drops it unless a new tile replaced it.
        if (e.pixels.empty() && !e.damaged && SampleCount(e) != 0)
            ReadPixels(e, e.pixels);
    }
    loaded_ = true;
}

void CImageTileWriter::AddTile(const std::string& name, const uint16_t* samples, uint32_t width, uint32_t height)
{
    uint64_t count = uint64_t(width) * height * kChannels;
    if (samples == nullptr || count == 0 || count * kBytesPerSample > UINT32_MAX) {
        DebugLog("Error! CImageTileWriter::AddTile() tile %s of %u x %u not taken", name.c_str(), width, height);
        return;
    }
    // Has to happen even though the new tile brings its own pixels: Write rewrites the tag from
    // memory alone, and it leaves the tag as it is while the loaded flag is unset.
    LoadAllTiles();
    sEntry e;
    e.width = width;
    e.height = height;
    e.channels = kChannels;
    e.bytesPerSample = kBytesPerSample;
    // Without this the next Write would drop the new tile.
    e.touched = true;
    e.name = name;
    e.pixels.assign(samples, samples + count);
    entries_.push_back(std::move(e));
}

bool CImageTileWriter::SetTile(uint32_t index, const std::string& name, const uint16_t* samples, uint32_t width,
                               uint32_t height)
{
    uint64_t pixels = uint64_t(width) * height;
    if (pixels == 0 || name.empty() || samples == nullptr)
        return false;
    uint64_t bytes = pixels * kChannels * kBytesPerSample;
    // The bytes already taken never pass the limit, so the subtraction cannot wrap. A tile of 100
    // x 100 takes 10000 * 3 * 2 = 60000 bytes.
    if (bytes > kMaxBytes - bytesTaken_)
        return false;
    // Charged before the comparison below, so tiles that are kept unchanged use up the limit as
    // well as new ones.
    bytesTaken_ += uint32_t(bytes);
    if (index < entries_.size()) {
        entries_[index].touched = true;
        // The name stands for the content: an equal name on an undamaged entry keeps the stored
        // pixels without comparing samples. False then means that nothing was stored, but the
        // entry is marked and survives Write.
        if (entries_[index].name == name && !entries_[index].damaged)
            return false;
        // Called before the entry changes, while its size and offset still describe the block in
        // the stream.
        LoadAllTiles();
        sEntry& e = entries_[index];
        e.name = name;
        e.width = width;
        e.height = height;
        e.channels = kChannels;
        e.bytesPerSample = kBytesPerSample;
        e.damaged = false;
        e.pixels.assign(samples, samples + pixels * kChannels);
        return true;
    }
    // An index past the end appends, so with 3 entries a tile given for index 7 becomes entry 3.
    AddTile(name, samples, width, height);
    return true;
}

bool CImageTileWriter::Write(CImageFileDirectory* directory)
{
    // Closes up the list, so indexes used before this call may name other tiles afterwards. It
    // happens even without a directory.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const sEntry& e) { return !e.touched || e.damaged; }),
                   entries_.end());
    if (directory == nullptr)
        return false;
    if (entries_.empty()) {
        directory->RemoveTag(kTagCachedTiles);
        return true;
    }
    // Only adding or replacing a tile loads the pixels; when neither happened, the tag in the
    // directory stays as it is.
    if (!loaded_)
        return true;

    uint64_t n = entries_.size();
    uint64_t names = 0;
    for (const sEntry& e : entries_)
        names += e.name.size();
    // With 24 bytes an entry, two tiles whose names total 15 bytes end at 4 + 48 + 15 = 67, so the
    // first pixel block starts at 68.
    uint64_t dataStart = AlignUp4(4 + kEntryBytes * n + names);
    uint64_t used = dataStart;
    for (const sEntry& e : entries_)
        used += 4 + uint64_t(e.pixels.size()) * kBytesPerSample;
    // The entry count is stored in 16 bits and the offsets in 32. Subtracting one step leaves room
    // for the rounding that follows.
    if (n > UINT16_MAX || used > UINT32_MAX - kAllocationStep) {
        DebugLog("Error! CImageTileWriter::Write() %llu tiles of %llu bytes do not fit a tag",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(used));
        return false;
    }
    // Rounds up to a whole number of steps. Taking 1 off first keeps an exact multiple unchanged,
    // while one byte more takes another step.
    uint64_t allocated = (used - 1) / kAllocationStep * kAllocationStep + kAllocationStep;
    CStream* stream = directory->NewTagStream(kTagCachedTiles, uint32_t(allocated), kTypeUndefined);
    if (stream == nullptr) {
        DebugLog("Error! CImageTileWriter::Write() no room for %llu bytes of tiles",
                 static_cast<unsigned long long>(allocated));
        return false;
    }
    uint64_t base = stream->GetPosition();
    uint64_t nameAt = 4 + kEntryBytes * n, dataAt = dataStart;
    // The offsets are assigned in list order, and the loops below must write names and blocks in
    // that same order for them to hold.
    for (sEntry& e : entries_) {
        e.nameOffset = uint32_t(nameAt);
        e.nameLength = uint32_t(e.name.size());
        e.dataOffset = uint32_t(dataAt);
        nameAt += e.name.size();
        dataAt += 4 + uint64_t(e.pixels.size()) * kBytesPerSample;
    }
    stream->WriteUShort(kVersion);
    stream->WriteUShort(uint16_t(n));
    for (const sEntry& e : entries_) {
        stream->WriteULong(e.nameOffset);
        stream->WriteULong(e.nameLength);
        stream->WriteULong(e.dataOffset);
        stream->WriteULong(e.width);
        stream->WriteULong(e.height);
        stream->WriteUShort(e.channels);
        stream->WriteUShort(e.bytesPerSample);
    }
    for (const sEntry& e : entries_)
        stream->WriteBytes(e.name.data(), e.name.size());
    const std::vector<uint8_t> zeros(kAllocationStep, 0);
    // After the loop above nameAt is the end of the names, so this fills the gap of at most 3
    // bytes before the first block.
    stream->WriteBytes(zeros.data(), size_t(dataStart - nameAt));
    for (const sEntry& e : entries_) {
        stream->WriteULong(kBlockMark);
        stream->WriteShortArray(e.pixels.data(), uint32_t(e.pixels.size()));
    }
    // The rest of the tag is written too, so that the file reaches the tag's end.
    for (uint64_t left = allocated - used; left > 0;) {
        size_t piece = size_t(std::min<uint64_t>(left, zeros.size()));
        stream->WriteBytes(zeros.data(), piece);
        left -= piece;
    }
    // From here on the entries' new offsets refer to this stream, so base and size have to change
    // along with it.
    stream_ = stream;
    base_ = base;
    tagBytes_ = allocated;
    return true;
}

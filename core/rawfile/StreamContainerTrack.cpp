#include "core/rawfile/StreamContainerTrack.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

using ull = unsigned long long;

constexpr uint64_t kRecordSize = CStreamContainerTrack::kAllocInfoSize;
// Table records are read in pieces of this many, so no buffer is sized by a stored count.
constexpr uint64_t kRecordsPerRead = 4096;

uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void Put(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

sContainerTail DecodeTail(const uint8_t* p)
{
    sContainerTail t;
    t.version = Get32(p);
    t.allocInfoCount = Get64(p + 4);
    t.allocInfoOffset = Get64(p + 12);
    t.headOffset = Get64(p + 20);
    for (int i = 0; i < 3; ++i)
        t.trackLength[i] = Get64(p + 28 + 8 * i);
    t.frameCount = Get32(p + 52);
    t.recordSize = Get32(p + 56);
    return t;
}

void EncodeTail(const sContainerTail& t, uint8_t* p)
{
    Put(p, t.version, 4);
    Put(p + 4, t.allocInfoCount, 8);
    Put(p + 12, t.allocInfoOffset, 8);
    Put(p + 20, t.headOffset, 8);
    for (int i = 0; i < 3; ++i)
        Put(p + 28 + 8 * i, t.trackLength[i], 8);
    Put(p + 52, t.frameCount, 4);
    Put(p + 56, t.recordSize, 4);
}

sAllocInfo DecodeAllocInfo(const uint8_t* p)
{
    sAllocInfo a;
    a.offset = Get64(p);
    a.length = Get64(p + 8);
    a.track = Get16(p + 16);
    a.reserved = Get16(p + 18);
    return a;
}

void EncodeAllocInfo(const sAllocInfo& a, uint8_t* p)
{
    Put(p, a.offset, 8);
    Put(p + 8, a.length, 8);
    Put(p + 16, a.track, 2);
    Put(p + 18, a.reserved, 2);
}

// Reads count bytes at offset; false when the container gave fewer.
bool ReadAt(CStream& container, uint64_t offset, void* dst, uint64_t count)
{
    container.SetPosition(offset);
    container.ReadBytes(dst, static_cast<size_t>(count));
    return container.GetPosition() == offset + count;
}

bool InsideFile(const sAllocInfo& a, uint64_t fileSize)
{
    return a.offset <= fileSize && a.length <= fileSize - a.offset;
}

// The whole table of the tail, bounded by the bytes the file holds between the table's
// offset and its end.
bool ReadTable(CStream& container, const sContainerTail& tail, std::vector<sAllocInfo>& table)
{
    uint64_t fileSize = container.GetSize();
    if (tail.allocInfoOffset > fileSize || tail.allocInfoCount > (fileSize - tail.allocInfoOffset) / kRecordSize) {
        DebugLog("Error! CStreamContainerTrack::ReadTable() %llu allocInfo records at offset %llu do not fit a file "
                 "of %llu bytes",
                 ull(tail.allocInfoCount), ull(tail.allocInfoOffset), ull(fileSize));
        return false;
    }
    table.clear();
    table.reserve(static_cast<size_t>(tail.allocInfoCount));
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(tail.allocInfoCount, kRecordsPerRead) * kRecordSize));
    for (uint64_t done = 0; done < tail.allocInfoCount;) {
        uint64_t n = std::min(tail.allocInfoCount - done, kRecordsPerRead);
        if (!ReadAt(container, tail.allocInfoOffset + done * kRecordSize, bytes.data(), n * kRecordSize)) {
            DebugLog("Error! CStreamContainerTrack::ReadTable() short read of the allocInfo records at offset %llu",
                     ull(tail.allocInfoOffset + done * kRecordSize));
            return false;
        }
        for (uint64_t i = 0; i < n; ++i)
            table.push_back(DecodeAllocInfo(bytes.data() + i * kRecordSize));
        done += n;
    }
    return true;
}

void LogOutsideExtent(const char* where, const sAllocInfo& a, uint64_t fileSize)
{
    DebugLog("Error! CStreamContainerTrack::%s() extent of track %u at offset %llu, length %llu, lies outside the "
             "file of %llu bytes",
             where, unsigned(a.track), ull(a.offset), ull(a.length), ull(fileSize));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tail and table

bool CStreamContainerTrack::ReadTail(sContainerTail& tail, CStream& container)
{
    uint64_t size = container.GetSize();
    if (size <= kTailSize)
        return false;
    uint8_t bytes[kTailSize];
    if (!ReadAt(container, size - kTailSize, bytes, kTailSize))
        return false;
    tail = DecodeTail(bytes);
    if (tail.version == 1)
        return true;
    return ReconstructTail(tail, container);
}

bool CStreamContainerTrack::ReconstructTail(sContainerTail& tail, CStream& container)
{
    tail = sContainerTail{};
    tail.version = 1;
    tail.allocInfoOffset = kCameraTableOffset;
    tail.recordSize = 512;
    uint64_t size = container.GetSize();
    if (tail.allocInfoOffset > size || kRecordSize > size - tail.allocInfoOffset)
        return false;
    uint8_t bytes[kRecordSize];
    uint64_t position = tail.allocInfoOffset;
    if (!ReadAt(container, position, bytes, kRecordSize))
        return false;
    position += kRecordSize;
    sAllocInfo record = DecodeAllocInfo(bytes);
    if (record.track > 2 || record.offset >= size || record.offset % 4 != 0 || record.offset <= tail.allocInfoOffset) {
        std::fputs("ReconstructTail: first allocInfo not valid", stderr);
        return false;
    }
    while (record.track <= 2) {
        if (!InsideFile(record, size))
            break;
        tail.trackLength[record.track] += record.length;
        ++tail.allocInfoCount;
        if (kRecordSize > size - position) {
            std::fputs("ReconstructTail: allocInfo past EOD", stderr);
            break;
        }
        if (!ReadAt(container, position, bytes, kRecordSize))
            break;
        position += kRecordSize;
        record = DecodeAllocInfo(bytes);
        if (record.length == 0)
            std::fputs("ReconstructTail: Zero length", stderr);
    }
    return true;
}

uint64_t CStreamContainerTrack::GetExtensionOffset(CStream& container)
{
    sContainerTail tail;
    std::vector<sAllocInfo> table;
    if (!ReadTail(tail, container) || !ReadTable(container, tail, table))
        return 0;
    uint64_t fileSize = container.GetSize();
    uint64_t first = 0;
    bool found = false;
    for (const sAllocInfo& a : table) {
        if (a.track != 3)
            continue;
        // The caller cuts the file back to this offset: one that the file does not hold is
        // not believed.
        if (!InsideFile(a, fileSize)) {
            LogOutsideExtent("GetExtensionOffset", a, fileSize);
            return 0;
        }
        if (!found || a.offset < first)
            first = a.offset;
        found = true;
    }
    return found ? first : 0;
}

namespace {

// The table and tail of the container with every track-3 extent replaced by one of length
// bytes at offset, the table placed at tableOffset; tail is the one read, changed in place.
std::vector<uint8_t> ExtensionTable(sContainerTail& tail, const std::vector<sAllocInfo>& table, uint64_t offset,
                                    uint64_t length, uint64_t tableOffset)
{
    std::vector<sAllocInfo> kept;
    kept.reserve(table.size() + 1);
    for (const sAllocInfo& a : table) {
        if (a.track <= 2)
            kept.push_back(a);
    }
    sAllocInfo extension;
    extension.offset = offset;
    extension.length = length;
    extension.track = 3;
    kept.push_back(extension);
    tail.allocInfoCount = kept.size();
    tail.allocInfoOffset = tableOffset;

    std::vector<uint8_t> bytes(kept.size() * kRecordSize + CStreamContainerTrack::kTailSize);
    for (size_t i = 0; i < kept.size(); ++i)
        EncodeAllocInfo(kept[i], bytes.data() + i * kRecordSize);
    EncodeTail(tail, bytes.data() + kept.size() * kRecordSize);
    return bytes;
}

// Writes count bytes at offset; false (logged) when the container took fewer.
bool WriteAt(CStream& container, uint64_t offset, const uint8_t* data, uint64_t count, const char* what)
{
    container.SetPosition(offset);
    int32_t status = count == 0 ? 0 : container.WriteBytes(data, static_cast<size_t>(count));
    if (status != 0 || container.GetPosition() != offset + count) {
        DebugLog("Error! CStreamContainerTrack::%s() writing %llu bytes at %llu failed (%d)", what, ull(count),
                 ull(offset), status);
        return false;
    }
    return true;
}

}  // namespace

bool CStreamContainerTrack::AppendExtension(CStream& container, uint64_t length)
{
    sContainerTail tail;
    std::vector<sAllocInfo> table;
    if (!ReadTail(tail, container) || !ReadTable(container, tail, table))
        return false;
    uint64_t end = container.GetSize();
    if (length > UINT64_MAX - end) {
        DebugLog("Error! CStreamContainerTrack::AppendExtension() %llu bytes after %llu overflow", ull(length), ull(end));
        return false;
    }
    std::vector<uint8_t> bytes = ExtensionTable(tail, table, end, length, end + length);
    try {
        container.SetPosition(tail.allocInfoOffset);
        int32_t status = container.WriteBytes(bytes.data(), bytes.size());
        if (status != 0 || container.GetPosition() != tail.allocInfoOffset + bytes.size()) {
            DebugLog("Error! CStreamContainerTrack::AppendExtension() writing %llu bytes of table and tail at %llu "
                     "failed (%d)",
                     ull(bytes.size()), ull(tail.allocInfoOffset), status);
            return false;
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CStreamContainerTrack::AppendExtension() %s", e.what());
        return false;
    }
    container.SetPosition(end);
    return true;
}

bool CStreamContainerTrack::ReplaceExtension(CStream& container, const uint8_t* data, uint64_t length,
                                             uint64_t reuseFrom)
{
    sContainerTail tail;
    std::vector<sAllocInfo> table;
    if ((data == nullptr && length > 0) || !ReadTail(tail, container) || !ReadTable(container, tail, table))
        return false;
    const sContainerTail before = tail;
    const uint64_t end = container.GetSize();
    if (length > UINT64_MAX / 2 - end) {
        DebugLog("Error! CStreamContainerTrack::ReplaceExtension() %llu bytes after %llu overflow", ull(length),
                 ull(end));
        return false;
    }
    // The block can move back to reuseFrom only when that lies behind every frame, movie and
    // meta extent; the first copy then goes far enough out that the second fits before it.
    uint64_t behind = 0;
    for (const sAllocInfo& a : table) {
        if (a.track <= 2)
            behind = std::max(behind, a.offset + a.length);
    }
    const bool reuse = reuseFrom != 0 && reuseFrom >= behind && reuseFrom <= end;
    sContainerTail probe = tail;
    const uint64_t total = length + ExtensionTable(probe, table, 0, length, 0).size();
    const uint64_t at = reuse ? std::max(end, reuseFrom + total) : end;
    std::vector<uint8_t> bytes = ExtensionTable(tail, table, at, length, at + length);
    const uint64_t tableBytes = bytes.size() - kTailSize;
    try {
        // 1. The tail read (or rebuilt) goes last first: until step 3 the file reads as before.
        uint8_t oldTail[kTailSize];
        EncodeTail(before, oldTail);
        const uint64_t tailAt = at + length + tableBytes;
        if (!WriteAt(container, tailAt, oldTail, kTailSize, "ReplaceExtension"))
            return false;
        container.Flush();
        // 2. The new block and table, then 3. the tail that points at them.
        if (!WriteAt(container, at, data, length, "ReplaceExtension") ||
            !WriteAt(container, at + length, bytes.data(), tableBytes, "ReplaceExtension"))
            return false;
        container.Flush();
        if (!WriteAt(container, tailAt, bytes.data() + tableBytes, kTailSize, "ReplaceExtension"))
            return false;
        container.Flush();
        if (!reuse)
            return true;

        // 4. The same block, table and tail at reuseFrom, which nothing refers to now, and
        // the file cut after them.
        sContainerTail compact = before;
        std::vector<uint8_t> moved = ExtensionTable(compact, table, reuseFrom, length, reuseFrom + length);
        if (!WriteAt(container, reuseFrom, data, length, "ReplaceExtension") ||
            !WriteAt(container, reuseFrom + length, moved.data(), moved.size(), "ReplaceExtension"))
            return true;
        container.Flush();
        container.SetSize(reuseFrom + total);
        container.Flush();
    } catch (const std::exception& e) {
        DebugLog("Error! CStreamContainerTrack::ReplaceExtension() %s", e.what());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Tracks

std::unique_ptr<CStreamContainerTrack> CStreamContainerTrack::Open(const std::shared_ptr<CStream>& container,
                                                                   uint32_t index)
{
    sContainerTail tail;
    std::vector<sAllocInfo> table;
    if (!container || !ReadTail(tail, *container) || !ReadTable(*container, tail, table))
        return nullptr;
    uint64_t fileSize = container->GetSize();
    uint64_t size = index <= 2 ? tail.trackLength[index] : 0;

    std::vector<sAllocInfo> extents;
    if (index == 2) {
        uint64_t smallest = tail.allocInfoOffset;
        bool headListed = false;
        for (const sAllocInfo& a : table) {
            if (a.length == 0)
                continue;
            smallest = std::min(smallest, a.offset);
            if (a.track == 2 && a.offset == tail.headOffset)
                headListed = true;
        }
        // The head region runs from headOffset up to the first extent; it is not counted in
        // the track's size nor in its records.
        if (!headListed && smallest > tail.headOffset) {
            sAllocInfo head;
            head.offset = tail.headOffset;
            head.length = smallest - tail.headOffset;
            head.track = 2;
            extents.push_back(head);
        }
    }
    // The extents of one track never overlap, so together they fit the file; overlapping
    // ones would make a small file read as a huge track.
    uint64_t bytes = extents.empty() ? 0 : extents[0].length;
    for (const sAllocInfo& a : table) {
        if (a.length == 0 || a.track != index)
            continue;
        if (!InsideFile(a, fileSize)) {
            LogOutsideExtent("Open", a, fileSize);
            return nullptr;
        }
        if (a.length > fileSize - bytes) {
            DebugLog("Error! CStreamContainerTrack::Open() the extents of track %u add up to more than the file's "
                     "%llu bytes",
                     index, ull(fileSize));
            return nullptr;
        }
        bytes += a.length;
        extents.push_back(a);
        if (index == 3)
            size += a.length;
    }
    if (extents.empty())
        return nullptr;
    auto track = std::make_unique<CStreamContainerTrack>(container, extents, size);
    track->frameCount_ = tail.frameCount;
    if (index == 2) {
        track->metaBytes_ = static_cast<uint32_t>(tail.trackLength[2]);
        track->recordSize_ = tail.recordSize;
    }
    return track;
}

CStreamContainerTrack::CStreamContainerTrack(std::shared_ptr<CStream> container, const std::vector<sAllocInfo>& extents,
                                             uint64_t size)
    : container_(std::move(container)), extents_(extents), size_(size)
{
    starts_.reserve(extents_.size() + 1);
    uint64_t sum = 0;
    starts_.push_back(0);
    for (const sAllocInfo& a : extents_) {
        // Extents inside one file cannot pass 64 bits, but a track made by hand may.
        sum = a.length > UINT64_MAX - sum ? UINT64_MAX : sum + a.length;
        starts_.push_back(sum);
    }
}

CStreamContainerTrack::~CStreamContainerTrack() = default;

int32_t CStreamContainerTrack::WriteBytes(const void*, size_t)
{
    return -1;
}

void CStreamContainerTrack::Locate(uint64_t position)
{
    // Frame-by-frame reading asks for the position it stands at, or one inside the current
    // extent: no search then. Standing at the start of the next extent instead of at the end
    // of this one reads the same bytes.
    if (index_ < extents_.size() && position >= starts_[index_] &&
        position - starts_[index_] <= extents_[index_].length) {
        offset_ = position - starts_[index_];
        return;
    }
    // The first extent whose end reaches the position: a position at an extent's end stays at
    // the end of that extent, as a walk from the first extent would leave it.
    auto it = std::lower_bound(starts_.begin() + 1, starts_.end(), position);
    if (it == starts_.end()) {
        index_ = extents_.size();
        offset_ = 0;
        return;
    }
    index_ = static_cast<uint64_t>(it - starts_.begin()) - 1;
    offset_ = position - starts_[index_];
}

void CStreamContainerTrack::SetPosition(uint64_t position)
{
    Locate(position);
}

uint64_t CStreamContainerTrack::GetPosition()
{
    if (index_ >= extents_.size())
        return starts_.back();
    return starts_[index_] + offset_;
}

void CStreamContainerTrack::ReadBytes(void* dst, size_t count)
{
    if (index_ >= extents_.size() || count == 0 || dst == nullptr)
        return;
    auto* out = static_cast<uint8_t*>(dst);
    offset_ = std::min(offset_, extents_[index_].length);
    size_t done = 0;
    while (done < count && index_ < extents_.size()) {
        const sAllocInfo& extent = extents_[index_];
        uint64_t n = std::min<uint64_t>(extent.length - offset_, count - done);
        if (n > 0) {
            uint64_t at = extent.offset + offset_;
            container_->SetPosition(at);
            container_->ReadBytes(out + done, static_cast<size_t>(n));
            uint64_t reached = container_->GetPosition();
            uint64_t got = reached >= at ? std::min(reached - at, n) : 0;
            if (got < n) {
                // The file is shorter than its table says (cut since it was opened).
                offset_ += got;
                DebugLog("Error! CStreamContainerTrack::ReadBytes() %llu of %llu bytes read at file offset %llu",
                         ull(got), ull(n), ull(at));
                return;
            }
            done += static_cast<size_t>(n);
            offset_ += n;
        }
        if (offset_ >= extent.length) {
            ++index_;
            offset_ = 0;
        }
    }
}

uint32_t CStreamContainerTrack::GetRecordCount() const
{
    return recordSize_ == 0 ? 0 : metaBytes_ / recordSize_;
}

std::unique_ptr<CStreamDirectMemory> CStreamContainerTrack::ReadRecord(uint32_t index, bool toEnd)
{
    if (recordSize_ == 0 || index >= GetRecordCount())
        return nullptr;
    uint64_t start = extents_[0].length + uint64_t(index) * recordSize_;
    uint64_t count = toEnd ? metaBytes_ - uint64_t(index) * recordSize_ : recordSize_;
    // The stored sizes say how much to copy; the track's extents say how much there is.
    if (start > starts_.back() || count > starts_.back() - start) {
        DebugLog("Error! CStreamContainerTrack::ReadRecord() record %u (%llu bytes at %llu) lies beyond the %llu "
                 "bytes of the track",
                 index, ull(count), ull(start), ull(starts_.back()));
        return nullptr;
    }
    auto memory = std::make_unique<CStreamDirectMemory>(nullptr, recordSize_);
    SetPosition(start);
    uint8_t piece[512];
    for (uint64_t left = count; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof piece));
        uint64_t before = GetPosition();
        ReadBytes(piece, n);
        size_t got = static_cast<size_t>(GetPosition() - before);
        memory->WriteBytes(piece, got);
        if (got < n)
            break;
        left -= n;
    }
    memory->SetPosition(0);
    return memory;
}

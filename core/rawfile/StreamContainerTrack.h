#pragma once
// The raw video container (".3FV"): one file interleaving several logical byte streams, the
// tracks, in extents anywhere in the file. A table of 20-byte allocation records lists the
// extents in order, and a 60-byte tail at the very end says where the table is. All integers
// are little-endian and packed:
//
//   tail   u32 version (1), u64 allocInfoCount, u64 allocInfoOffset, u64 headOffset,
//          u64 trackLength[3], u32 frameCount, u32 recordSize
//   record u64 offset, u64 length, u16 track, u16 reserved
//
// Tracks: 0 frame data, 1 an MP4 stream, 2 the head region (from headOffset up to the first
// extent) followed by fixed-size parameter records, 3 extension metadata written after
// recording. A camera writes its table at 0x2A5200; once extension data is appended, the
// table and the tail follow it at the end of the file.
//
// CStreamContainerTrack presents one track as a read-only stream. Tracks of one file share
// its container stream and position it before every read, so they may be used alternately on
// one thread, never from several threads at once.

#include "core/foundation/Stream.h"

#include <cstdint>
#include <memory>
#include <vector>

class CStreamDirectMemory;

struct sContainerTail {
    uint32_t version = 0;
    uint64_t allocInfoCount = 0;
    uint64_t allocInfoOffset = 0;
    uint64_t headOffset = 0;
    uint64_t trackLength[3] = {0, 0, 0};
    uint32_t frameCount = 0;
    uint32_t recordSize = 0;
};

struct sAllocInfo {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint16_t track = 0;
    uint16_t reserved = 0;
};

class CStreamContainerTrack : public CStream {
public:
    static constexpr uint64_t kTailSize = 60;
    static constexpr uint64_t kAllocInfoSize = 20;
    /// Where a camera writes the table, and where a rebuilt tail looks for it.
    static constexpr uint64_t kCameraTableOffset = 0x2A5200;

    /// A new track over the extents of the index in the container's table, or none when the
    /// container has no readable tail and table or the track has no extents.
    static std::unique_ptr<CStreamContainerTrack> Open(const std::shared_ptr<CStream>& container, uint32_t index);

    /// A track over the given extents, positioned at 0.
    CStreamContainerTrack(std::shared_ptr<CStream> container, const std::vector<sAllocInfo>& extents, uint64_t size);
    ~CStreamContainerTrack() override;

    /// Reads from the track's position. A read past the last extent, or one that the container
    /// cannot satisfy, stops there and leaves the rest of the buffer as it was.
    void ReadBytes(void* dst, size_t count) override;
    /// Tracks are read-only: -1.
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t position) override;
    uint64_t GetPosition() override;
    void Flush() override {}
    /// The size fixed when the track was opened.
    uint64_t GetSize() override { return size_; }
    void SetSize(uint64_t) override {}

    uint32_t GetFrameCount() const { return frameCount_; }
    uint32_t GetRecordSize() const { return recordSize_; }
    uint32_t GetMetaBytes() const { return metaBytes_; }
    /// Parameter records of track 2; 0 for the other tracks.
    uint32_t GetRecordCount() const;
    /// Record index of track 2 (or, with toEnd, everything from it to the end of the records)
    /// in a new memory stream positioned at 0; none for an index out of range or a record
    /// that lies beyond the track's data.
    std::unique_ptr<CStreamDirectMemory> ReadRecord(uint32_t index, bool toEnd);

    /// The tail, rebuilt from the table when the stored one is not valid; false when there is
    /// none.
    static bool ReadTail(sContainerTail& tail, CStream& container);
    /// A tail rebuilt in memory from the table at kCameraTableOffset; false when that fails.
    static bool ReconstructTail(sContainerTail& tail, CStream& container);
    /// Where the extension data (track 3) begins; 0 when there is none.
    static uint64_t GetExtensionOffset(CStream& container);
    /// Reserves length bytes of extension data at the end of the file, replacing earlier
    /// extension records, and writes the new table and tail after them. True with the
    /// container positioned at the reserved bytes; the caller then writes exactly length bytes.
    static bool AppendExtension(CStream& container, uint64_t length);
    /// Stores length bytes of data as the only extension extent so that the file ends in a
    /// valid tail at every moment: the new block and table are written after the end while
    /// the old tail is kept last, then the new tail replaces it. When reuseFrom (0: never)
    /// lies behind every other track, the block, table and tail are then written again at
    /// reuseFrom and the file is cut after them. False, the file still describing its
    /// earlier extension, when a write fails.
    static bool ReplaceExtension(CStream& container, const uint8_t* data, uint64_t length, uint64_t reuseFrom);

private:
    void Locate(uint64_t position);

    std::shared_ptr<CStream> container_;
    std::vector<sAllocInfo> extents_;
    // starts_[i] is the track position where extent i begins; starts_.back() is the sum of
    // all extents, so positioning is a binary search instead of a walk.
    std::vector<uint64_t> starts_;
    uint64_t index_ = 0;
    uint64_t offset_ = 0;
    uint64_t size_ = 0;
    uint32_t frameCount_ = 0;
    uint32_t metaBytes_ = 0;
    uint32_t recordSize_ = 0;
};

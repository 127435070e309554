#pragma once

#include "core/foundation/FileReference.h"
#include "core/foundation/Stream.h"

#include <cstdint>
#include <vector>

/// The read-only stream for large files that are only read. Its size is fixed when it is
/// opened; reads copy at most the bytes left before that size and nothing beyond it,
/// whatever the position.
///
/// Reads go through pread on the descriptor it keeps rather than through a live mapping:
/// a mapped file that another program truncates kills the reader with SIGBUS on the next
/// touch of a vanished page, while pread just returns fewer bytes. Small reads (tags, header
/// fields) are served from a block of 64 KiB read ahead, so they cost a copy, not a system
/// call. An empty or unreadable file gives a stream that is not open.
class CStreamMacMemoryMapped : public CStream {
public:
    explicit CStreamMacMemoryMapped(const CFileSpec& spec);
    ~CStreamMacMemoryMapped() override;

    void ReadBytes(void* dst, size_t count) override;
    /// pread on the descriptor, at most up to the size fixed at opening; the block read ahead
    /// is neither used nor changed. A short read is logged.
    bool ReadBytesConcurrently(void* dst, size_t count, uint64_t offset) override;
    /// Writes nothing; -1.
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t offset) override { position_ = offset; }
    uint64_t GetPosition() override { return position_; }
    void Flush() override {}
    CFileSpec GetFileSpec() const override { return spec_; }
    uint64_t GetSize() override { return size_; }
    void SetSize(uint64_t) override {}
    bool IsOpen() const override { return fd_ >= 0; }

private:
    CFileSpec spec_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool shrinkLogged_ = false;
    // The block read ahead: file bytes [blockStart_, blockStart_ + blockLength_).
    std::vector<uint8_t> block_;
    uint64_t blockStart_ = 0;
    size_t blockLength_ = 0;
};

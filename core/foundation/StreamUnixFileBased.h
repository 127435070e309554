#pragma once

#include "core/foundation/Stream.h"

class CFileSpec;

/// A stream over a POSIX file descriptor: read-only for access 1 and 4, write-only for 2,
/// read-write otherwise. It never creates the file; a missing file gives a stream that is
/// not open, whose operations do nothing and return 0. Positioning never changes the size:
/// only writes and SetSize do.
class CStreamUnixFileBased : public CStream {
public:
    explicit CStreamUnixFileBased(const CFileSpec& spec);
    ~CStreamUnixFileBased() override;

    void ReadBytes(void* dst, size_t count) override;
    /// 0 when every byte was written, -1 otherwise.
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t offset) override;
    uint64_t GetPosition() override;
    void Flush() override {}
    void StartWriteBack(uint64_t offset, uint64_t length) override;
    /// Reads at the offset and leaves the position where it was.
    void ReadBytesAt(void* dst, size_t count, uint64_t offset) override;
    /// pread on the descriptor.
    bool ReadBytesConcurrently(void* dst, size_t count, uint64_t offset) override;
    uint64_t GetSize() override;
    void SetSize(uint64_t size) override;
    bool IsOpen() const override { return fd_ >= 0; }

private:
    int fd_ = -1;
};

#pragma once

#include "core/foundation/FileReference.h"
#include "core/foundation/Stream.h"

/// The general file stream. Access 1 and 4 open the file for reading (writes return -1);
/// any other access opens it for reading and writing, creating it when it is missing, and
/// falls back to reading (access 1) when the file cannot be opened for writing.
///
/// The paths "*temp*" and "*tempinc*" make a new file with a unique name in the temporary
/// folder ("TW Temp-XXXXXX", "TWTemp <n>-XXXXXX" with a process-wide counter n); the file
/// stays after the stream is gone and GetFileSpec names it.
///
/// Creator and type codes have no counterpart on Linux file systems; they stay in the
/// specification only.
class CStreamMacFileBased : public CStream {
public:
    explicit CStreamMacFileBased(const CFileSpec& spec);
    ~CStreamMacFileBased() override;

    /// A short read is logged; only the bytes read are copied.
    void ReadBytes(void* dst, size_t count) override;
    /// pread on the descriptor; a short read is logged.
    bool ReadBytesConcurrently(void* dst, size_t count, uint64_t offset) override;
    /// -1 when read-only or when not every byte could be written, else 0.
    int32_t WriteBytes(const void* src, size_t count) override;
    /// Moves the position only; the size changes by writes and SetSize alone.
    void SetPosition(uint64_t offset) override;
    uint64_t GetPosition() override;
    /// Synchronises the file to disk.
    void Flush() override;
    void StartWriteBack(uint64_t offset, uint64_t length) override;
    CFileSpec GetFileSpec() const override { return spec_; }
    uint64_t GetSize() override;
    void SetSize(uint64_t size) override;
    bool IsOpen() const override { return fd_ >= 0; }

private:
    CFileSpec spec_;
    int fd_ = -1;
};

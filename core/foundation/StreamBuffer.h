#pragma once

#include "core/foundation/Stream.h"

#include <vector>

/// A read (or write) buffer over another stream, which it does not own and which must
/// outlive it. A capacity of 0 passes every operation straight through. Destroying a
/// buffer in write mode writes the pending bytes and flushes the wrapped stream.
class CStreamBuffer : public CStream {
public:
    CStreamBuffer(CStream& wrapped, size_t capacity);
    ~CStreamBuffer() override;

    void ReadBytes(void* dst, size_t count) override;
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t offset) override;
    uint64_t GetPosition() override;
    void Flush() override;
    uint64_t GetSize() override;
    void SetSize(uint64_t) override {}

private:
    void WritePending();

    CStream& wrapped_;
    std::vector<uint8_t> buffer_;
    // Reading: bytes [start_, end_) are read ahead. Writing: bytes [0, end_) are pending.
    size_t start_ = 0;
    size_t end_ = 0;
    bool writing_ = false;
};

#pragma once

#include "core/foundation/Stream.h"

/// A stream that only counts: writes add to the byte count, reads do nothing. It measures
/// the streamed size of records and headers.
class CStreamNull : public CStream {
public:
    void ReadBytes(void* dst, size_t count) override;
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t offset) override { count_ = offset; }
    uint64_t GetPosition() override { return count_; }
    void Flush() override {}
    void WriteShortArray(const uint16_t* src, uint32_t count) override;
    uint64_t GetSize() override { return count_; }
    void SetSize(uint64_t) override {}

private:
    uint64_t count_ = 0;
};

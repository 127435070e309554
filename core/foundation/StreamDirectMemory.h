#pragma once

#include "core/foundation/Stream.h"

/// A stream over one block of memory. It starts little-endian (swap flag clear).
///
/// Given a block, it works on the caller's memory and never grows it; a write that does not
/// fit throws std::runtime_error("Writing past eof direct memory"). Given no block, it
/// allocates `size` bytes, owns them and grows in steps of the initial size when a write
/// goes past the end. GetSize is the capacity of the block, not the highest byte written.
class CStreamDirectMemory : public CStream {
public:
    CStreamDirectMemory(void* memory, uint64_t size);
    ~CStreamDirectMemory() override;

    void ReadBytes(void* dst, size_t count) override;
    int32_t WriteBytes(const void* src, size_t count) override;
    void SetPosition(uint64_t offset) override;
    uint64_t GetPosition() override { return position_; }
    void Flush() override {}
    void ReadShortArray(uint16_t* dst, uint32_t count) override;
    void WriteShortArray(const uint16_t* src, uint32_t count) override;
    uint64_t GetSize() override { return size_; }
    void SetSize(uint64_t) override {}

    /// The block itself; valid until the next write that grows it.
    const uint8_t* GetData() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
    uint64_t step_ = 0;
    bool owned_ = false;
};

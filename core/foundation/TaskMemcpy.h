#pragma once
// CTaskMemcpy: a dedicated task thread that copies a large block in pieces, so that a lossless
// JPEG encoder can start on the first rows while the rest is still being copied.
//
// Commands: type 4 with the offset in `object` and the length of the next piece in the
// value word; type 2 ends the thread. After each pass it posts a type-4 reply.

#include "core/foundation/Task.h"

#include <cstdint>

/// The encoder side the copy thread feeds: it is told how many 16-bit samples of the
/// destination are filled, and encodes every complete row among them. The codecs register
/// their lossless JPEG writer through this interface.
class CJpegWriter {
public:
    virtual ~CJpegWriter();
    virtual void AddAvailableSamples(const uint16_t* samples, uint64_t count) = 0;
};

class CTaskMemcpy : public CTask {
public:
    /// Neither buffer nor the writer is owned; all must outlive the thread.
    CTaskMemcpy(uint8_t* destination, const uint8_t* source, uint32_t firstLength, CJpegWriter* writer);

    int Run() override;
    /// Waits for the reply of the last piece, then tells the thread to end.
    void Finish();

private:
    uint8_t* destination_;
    const uint8_t* source_;
    uint32_t length_;
    CJpegWriter* writer_;
};

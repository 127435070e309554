#pragma once
// CTaskCaptureDecompressor: the dedicated task thread that decompresses a capture while
// its blocks are still arriving from the camera. The capture data sends it one job at a
// time as a type-4 command and waits for the type-4 reply before it touches that job or
// its output again; a type-2 command ends the thread.
//
// Replies to a block job that was decoded: `object` = bytes of output written for the
// capture so far, value = the job's error flag. A set-up job, and a block job that came
// before any set-up job with a header, get a reply with both 0.

#include "core/codecs/CaptureDecompressor.h"
#include "core/foundation/Task.h"

#include <cstdint>

/// What the decompressor reads of a capture's header: the two dimensions of the leading
/// block, whose product is the number of 16-bit samples that precede the compressed stream
/// uncompressed. The capture fetcher's header record of a capture carries one.
struct sDecompressHeader {
    uint16_t leadingWidth = 0;
    uint16_t leadingHeight = 0;
};

/// One job; the sender owns it and keeps it alive until the reply arrives.
struct sDecompressJob {
    const sDecompressHeader* captureHeader = nullptr;
    uint16_t* outputPosition = nullptr;  // none: a set-up job for the header's capture
    uint16_t* outputEnd = nullptr;       // end of the capture's output buffer
    const uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    uint8_t last = 0;
    uint8_t error = 0;  // set to 1 by the task when decoding failed during this job
};

class CTaskCaptureDecompressor : public CTask {
public:
    CTaskCaptureDecompressor();
    ~CTaskCaptureDecompressor() override;

    /// The thread body: serves jobs until a type-2 command; returns 0.
    int Run() override;

    /// Decodes one block of the current capture into the output; returns the bytes of
    /// output written for the capture so far. error is set to 1 when decoding failed
    /// during this block. Runs on the task's thread.
    uint32_t Decompress(uint16_t* outputPosition, const uint8_t* block, uint32_t blockLength, bool last,
                        uint8_t& error, uint16_t* outputEnd);

private:
    void HandleJob(sDecompressJob* job, CThreadMessage& reply);

    CCaptureDecompressor work_;
    bool quit_ = false;
    const sDecompressHeader* captureHeader_ = nullptr;
};

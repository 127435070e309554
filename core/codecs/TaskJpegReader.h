#pragma once
// CTaskJpegReader: decodes one whole stream that is already in memory on a thread of its
// own, so that a consumer on another thread can read the top rows while the lower ones
// are still being decoded. The consumer reads up to the reader's GetSafeSampleCount; when
// the decode has ended the task posts one type-4 reply, and the thread then ends.

#include "core/foundation/Task.h"

#include <atomic>
#include <cstdint>

class CJpegReader;

class CTaskJpegReader : public CTask {
public:
    /// Neither is owned: the reader (with its input set) and the output must outlive the
    /// task's thread.
    CTaskJpegReader(CJpegReader* reader, uint16_t* output);
    ~CTaskJpegReader() override;

    /// The thread body: decodes every row, posts the type-4 reply; whether the decode
    /// gave more than 0 samples.
    int Run() override;

    /// The decode's result (samples, -1 cancelled, or minus the reader's error code); 0
    /// until the reply is posted.
    int32_t GetDecodeResult() const { return decodeResult_.load(std::memory_order_acquire); }
    bool Succeeded() const { return GetDecodeResult() > 0; }

private:
    CJpegReader* reader_;
    uint16_t* output_;
    std::atomic<int32_t> decodeResult_{0};
};

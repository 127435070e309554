#pragma once
// CCaptureDecompressor: the work of the capture decompressor task without its thread.
// A capture arrives block by block: first a leading block of 16-bit samples that travel
// uncompressed, then a lossless JPEG stream that goes to the decoder chunk by chunk. The
// task that runs it on its own thread only maps its commands onto BeginCapture and
// Decompress and replies with their results.

#include "core/codecs/LosslessJpegReader.h"

#include <cstdint>
#include <string>

class CCaptureDecompressor {
public:
    /// Starts a capture (a set-up job): clears the per-capture counts; leadingSamples
    /// samples precede the compressed stream.
    void BeginCapture(uint32_t leadingSamples);
    /// Whether a capture was started; blocks before that are ignored.
    bool HasCapture() const { return active_; }

    /// One block of the capture, in stream order. outputPosition is where this block's
    /// output goes (the first block's fixes the capture's output base); nothing is written
    /// at or past outputEnd when it is given. Returns the bytes of output written for the
    /// capture so far; error is set when decoding failed during this block (the first
    /// failing block only), and the block's and the previous block's log lines are logged.
    uint32_t Decompress(uint16_t* outputPosition, const uint8_t* block, uint32_t length, bool last,
                        uint16_t* outputEnd, bool& error);

    const CLosslessJpegReader& GetReader() const { return reader_; }

private:
    CLosslessJpegReader reader_;
    bool active_ = false;
    uint32_t leadingSamples_ = 0;
    uint64_t leadingBytes_ = 0;   // bytes of the leading block copied so far
    uint32_t inputBytes_ = 0;
    uint32_t outputSamples_ = 0;
    uint16_t* outputBase_ = nullptr;
    std::string previousLine_;
    bool readerReset_ = false;
    bool leadingFailed_ = false;  // the leading block did not fit; the capture is given up
};

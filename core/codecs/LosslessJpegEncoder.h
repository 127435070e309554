#pragma once
// CLosslessJpegEncoder: writes standard byte-packed lossless JPEG (T.81 process 14,
// selection value 6, one fixed Huffman table, 0xFF 0x00 stuffing) through a write
// callback. The DNG writer compresses a CFA image with it as 2W × H/2 samples, so that the
// sample above a sample is the one of the same colour two image rows up.
//
// SetJpegCallbacks and EncodeLosslessJpeg drive an encoder of the calling thread: two
// exports on two threads each register their own callbacks and never share state.

#include "core/foundation/ResultCode.h"

#include <array>
#include <cstdint>
#include <functional>

class CLosslessJpegEncoder {
public:
    /// Reads up to count bytes into buffer, setting status; returns the bytes read. Kept for
    /// the callers that register one; the encoder reads nothing.
    using tReadCallback = std::function<uint32_t(uint8_t* buffer, uint32_t count, int32_t& status)>;
    /// Takes count bytes of the stream; returns kVarOK, or a failure that stops the encode.
    using tWriteCallback = std::function<ResultCode(const uint8_t* buffer, uint32_t count)>;

    /// The stream reaches the write callback in pieces of at most this many bytes.
    static constexpr uint32_t kChunkSize = 4098;
    /// The frame header holds 16-bit dimensions.
    static constexpr uint32_t kMaxDimension = 65535;

    void SetCallbacks(tReadCallback read, tWriteCallback write);

    /// Writes one complete stream of width × height samples (one component, row after row)
    /// through the write callback. Returns kVarOK; kVarNOTSET without a write callback;
    /// kVarInvalidParam, before anything is written, for no samples, a dimension of 0 or
    /// above 65535, or a component count other than 1; or the write callback's failure,
    /// after which nothing more is written.
    ResultCode Encode(const uint16_t* samples, uint32_t width, uint32_t height, uint32_t components);

private:
    struct sOutput;

    tReadCallback read_;
    tWriteCallback write_;
};

/// Registers the callbacks of the calling thread's encoder.
void SetJpegCallbacks(CLosslessJpegEncoder::tReadCallback read, CLosslessJpegEncoder::tWriteCallback write);
/// CLosslessJpegEncoder::Encode on the calling thread's encoder.
ResultCode EncodeLosslessJpeg(const uint16_t* samples, uint32_t width, uint32_t height, uint32_t components);

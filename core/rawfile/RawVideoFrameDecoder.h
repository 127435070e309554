#pragma once
// What the raw video file needs of the camera device layer's raw-video frame codec
// (CRawVideoCodec): one frame decoder per file, configured from the file's companding record
// and crop, that gives the stride of frames in the stream and decodes each frame into 16-bit
// Bayer samples. The camera device layer sits above this folder; it registers a maker of its
// codec at start-up. Until it does, NewRawVideoFrameDecoder logs and gives none, and the raw
// video file cannot decode frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace CameraDevice {

class IRawVideoFrameDecoder {
public:
    virtual ~IRawVideoFrameDecoder() = default;
    /// Code tables 0 and 3 take 3 values, table 1 takes 7; table 2 is accepted and ignored.
    /// Fewer values than a table takes are refused (false, nothing changed).
    virtual bool SetCodeTable(int index, const uint16_t* values, size_t count) = 0;
    /// The expansion curve: one signed 16-bit residual per code, 2^E entries.
    virtual void SetCurve(const uint16_t* values, size_t count) = 0;
    /// Code width E and samples of `sampleBits` (2E) bits.
    virtual void SetCodeBits(int codeBits, int sampleBits) = 0;
    /// From the crop rectangle; the decoder keeps its own margins inside it.
    virtual void SetInnerWindow(int left, int right, int top, int bottom) = 0;
    virtual void SetFrameSize(int width, int height) = 0;
    /// Bytes of one coded frame of the set size; 0 while it has none.
    virtual uint64_t FrameBytes() const = 0;
    /// Decodes `in` (inBytes) into out (width × height samples), scaled to 16 bits with the
    /// three gains when given. False, nothing written, when the decoder is not configured or
    /// the input is shorter than a frame.
    virtual bool Decode(uint16_t* out, const uint8_t* in, uint64_t inBytes, int width, int height, bool scaleTo16,
                        const double* gains) = 0;
};

using tRawVideoFrameDecoderMaker = std::function<std::unique_ptr<IRawVideoFrameDecoder>()>;

/// Registered by the camera device layer at start-up; an empty maker removes it.
void SetRawVideoFrameDecoderMaker(tRawVideoFrameDecoderMaker maker);
/// A new decoder with its built-in defaults, or none (logged) while no maker is registered.
std::unique_ptr<IRawVideoFrameDecoder> NewRawVideoFrameDecoder();

}  // namespace CameraDevice

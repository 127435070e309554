#pragma once
// CCameraDevicePixelRead: the image services every reading device shares, built on the
// device's plain ReadData: a preview of a capture at a wanted size, its pixels, its metadata,
// the streaming of a whole capture to a consumer (double buffer, read-ahead, retries,
// deletion on the camera) and the deletion of a capture.
//
// Threads: ReadImageData reads the next block on a read-ahead thread while the consumer gets
// the current one, and deletes the capture on the camera on the same thread after the last
// block, as long as the consumer takes longer over a block than a hand-over between threads
// costs; the consumer runs a job itself when the thread has not begun it yet. The thread is
// joined before the call returns, so the device's ReadData and Action may be called from a
// thread other than the caller's, but never at the same time for one device.

#include "camera/device/CameraDevice.h"
#include "camera/device/RawImageInterpreter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CTask;

namespace CameraDevice {

/// Takes one piece of a capture: its bytes, its offset in the capture stream, its length and
/// whether it is the last. The bytes are valid only during the call. Its result is not used.
using ImageDataSink = std::function<int(const uint8_t* data, uint32_t offset, uint32_t length, bool last)>;
/// Takes pixel runs of a capture with a work buffer and the image format. The classic device
/// hands it complete pixel runs; the reading base never calls it.
using ImagePixelSink = std::function<int(const uint8_t* data, uint32_t length, uint8_t* work,
                                         const sCameraDeviceImageFormat& format)>;
/// Returns a buffer of at least `size` bytes for a preview, or null.
using PreviewAllocator = std::function<uint8_t*(uint32_t size)>;

/// The camera action that deletes a capture on the camera.
inline constexpr uint32_t kDeleteCaptureAction = 9;

class CCameraDevicePixelRead : public CCameraDevice {
public:
    CCameraDevicePixelRead();
    /// Shuts down a reader task when one was supplied: posts it a quit message and takes its
    /// replies until the quit comes back.
    ~CCameraDevicePixelRead() override;

    /// Gives the device a reader task it then owns (none by default).
    void SetReaderTask(std::unique_ptr<CTask> task);
    /// Waits for an outstanding request of the reader task, then posts it a new one; without
    /// a reader task nothing is posted. Always true.
    bool SignalReader();

    /// An interpreter over the capture (handed to the caller) and the one format of its
    /// full-resolution data: kVarOK, else kDeviceImageUnusable with the format untouched.
    ResultCode ReadPixelsInterpret(std::unique_ptr<CRawImageInterpreter>& interpreter, const sCameraDeviceImage& image,
                                   sCameraDeviceImageFormat& format);

    // The image operations, in slot order.
    /// Chooses the listed preview of format.bits nearest in pixel count to the wanted
    /// format.width × format.height and copies its format (the caller's `compressed` kept)
    /// with the reduction scale. Reads it into `buffer` (bufferSize bytes) when given; else
    /// into what `allocate` returns for format.size bytes; without either nothing is read.
    virtual ResultCode ReadPreview(sCameraDeviceImage image, uint8_t* buffer, uint64_t bufferSize,
                                   sCameraDeviceImageFormat& format, const PreviewAllocator& allocate);
    /// The first `length` bytes of the capture.
    virtual ResultCode ReadImageBlock(uint8_t* buffer, uint32_t& length, sCameraDeviceImage image);
    /// format.size in: the size of `pixels` in bytes; format.compressed in: whether the
    /// stored bytes are accepted. Out: the image's format, its size limited to the buffer.
    virtual ResultCode ReadPixels(uint8_t* pixels, sCameraDeviceImageFormat& format, sCameraDeviceImage image);
    virtual ResultCode ReadMeta(sCameraDeviceImage image, tParameterMap& map);
    /// Streams a complete capture (kind 4, state 3) to the sink, header first, then the
    /// rest in stream order; retries a failed pass when the camera deletes captures, and
    /// deletes the capture on the camera at the end.
    virtual ResultCode ReadImageData(const ImageDataSink& sink, const ImagePixelSink& pixelSink,
                                     sCameraDeviceImage image);
    /// Deletes a complete capture on the camera; with "IgnoreCaptures" 2 or more it is read
    /// through first.
    virtual ResultCode DeleteImageData(sCameraDeviceImage image);

    /// ReadImageData reads the next block on a second thread only while the sink takes at
    /// least this long over a block (50 µs by default: about what handing a read to a thread
    /// and back costs); a quicker sink gets the next block read on its own thread. A call
    /// starts with the pace the last call's sink ended with (the first call reads ahead).
    void SetReadAheadWorth(std::chrono::microseconds worth) { mReadAheadWorth = worth; }

protected:
    /// Reads through ReadData on the image's location.
    RawStreamReader CaptureReader(const sCameraDeviceImage& image);

    std::unique_ptr<CTask> mReaderTask;
    bool mReaderBusy = false;

private:
    /// The block buffer of the last ReadImageData, lent out for one call: a call that finds
    /// it lent (none should overlap) makes its own.
    std::vector<uint8_t> TakeBlockBuffer();
    void GiveBackBlockBuffer(std::vector<uint8_t> buffer);

    std::mutex mBlockBufferLock;  // guards mBlockBuffer
    std::vector<uint8_t> mBlockBuffer;
    std::chrono::microseconds mReadAheadWorth{50};
    std::atomic<bool> mReadAheadLastWorth{true};  // whether the last call's sink was worth a read-ahead
};

}  // namespace CameraDevice

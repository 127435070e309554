#pragma once
// What the raw file layer needs of the camera device layer's interpreter of JPEG and TIFF
// byte streams (CameraDevice::CRawImageInterpreter): the list of images a stream holds, the
// bytes of one of them and the stream's metadata as a parameter map. The camera device layer sits above this folder; it registers a
// maker of its interpreter at start-up. Until it does, NewRawImageInterpreter logs and gives
// none, and callers go on without the embedded images.

#include "core/rawfile/CameraParameter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace CameraDevice {

/// One image of a stream: its pixel format, size and where its data lies in the stream.
struct sRawImageDescriptor {
    int32_t bitsPerSample = 0;
    int32_t samplesPerPixel = 0;
    bool compressed = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

/// Reads size bytes at offset into destination: 0 on success (size may come back smaller when
/// the read crosses the end of the stream), -1 when offset lies beyond the end.
using tRawImageReadCallback = std::function<int32_t(uint64_t offset, uint32_t& size, void* destination)>;

class IRawImageInterpreter {
public:
    virtual ~IRawImageInterpreter() = default;
    /// The images of the stream, at most maximumCount; false when it cannot be parsed.
    virtual bool GetImageList(std::vector<sRawImageDescriptor>& list, bool includeReduced, uint32_t maximumCount) = 0;
    /// Copies one listed image into destination (capacity bytes); false when it does not fit
    /// or cannot be read.
    virtual bool ReadImage(const sRawImageDescriptor& image, void* destination, uint64_t capacity) = 0;
    /// Fills map with one "Group:Name" key per tag the interpreter knows; false when the stream
    /// is neither TIFF nor JPEG.
    virtual bool ReadMetadata(tParameterMap& map) = 0;
    /// The kind detected on first use: 0 unknown, 1 TIFF "II", 2 TIFF "MM", 3 JPEG.
    virtual int StreamFormat() const = 0;
    /// Replaces the read callback and forgets the cached pages.
    virtual void SetReader(tRawImageReadCallback reader) = 0;
};

using tRawImageInterpreterMaker = std::function<std::unique_ptr<IRawImageInterpreter>(tRawImageReadCallback reader)>;

/// Registered by the camera device layer at start-up; an empty maker removes it.
void SetRawImageInterpreterMaker(tRawImageInterpreterMaker maker);
/// An interpreter over the reader, or none (logged) while no maker is registered.
std::unique_ptr<IRawImageInterpreter> NewRawImageInterpreter(tRawImageReadCallback reader);

}  // namespace CameraDevice

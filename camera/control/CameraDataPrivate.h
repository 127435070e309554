#pragma once
// Tag numbers and small helpers the three parts of the camera data share, and the bridge
// that lets a raw file's own calibration correct the camera data's run (the stored-capture
// correction and the older-back import use it).

#include "camera/control/CameraServices.h"
#include "core/rawfile/RawDataServices.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace CameraControl {

// The raw file layer's calibration engine behind the camera's engine interface: the black
// rows open the image, and every chunk after them goes to the engine with the whole image
// as its destination, where the engine puts the lines it has finished.
class CFileCalibrationBridge : public CQubrixQFCalibration {
public:
    explicit CFileCalibrationBridge(std::unique_ptr<::CQubrixQFCalibration> engine) : engine_(std::move(engine)) {}
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    int32_t CorrectImage(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                         uint64_t destinationCount) override
    {
        // With a top-black size the first chunk is the black rows above the image: the
        // engine learns from them, nothing is placed. The raw file layer has told the engine
        // their size from the file already.
        const CXPoint black = GetTopBlackSize();
        if (first && black.x > 0 && black.y > 0) {
            std::vector<uint16_t> scratch(count);
            return engine_->CorrectImage(pixels, count, true, scratch.data(), count, 0) ? 0 : -2;
        }
        return engine_->CorrectImage(pixels, count, false, destination, destinationCount, 0) ? 0 : -2;
    }

private:
    std::unique_ptr<::CQubrixQFCalibration> engine_;
};

}  // namespace CameraControl

namespace CameraControl::CameraDataTags {

constexpr int32_t kTypeByte = 1;
constexpr int32_t kTypeShort = 3;
constexpr int32_t kTypeLong = 4;
constexpr int32_t kTypeUndefined = 7;
constexpr int32_t kTypeSLong = 9;

constexpr uint32_t kNewSubfileType = 254;
constexpr uint32_t kImageWidth = 256;
constexpr uint32_t kImageLength = 257;
constexpr uint32_t kBitsPerSample = 258;
constexpr uint32_t kCompression = 259;
constexpr uint32_t kMake = 271;
constexpr uint32_t kModel = 272;
constexpr uint32_t kStripOffsets = 273;
constexpr uint32_t kOrientation = 274;
constexpr uint32_t kStripByteCounts = 279;
constexpr uint32_t kSubIfds = 330;
constexpr uint32_t kIsoSpeedRatings = 34855;
constexpr uint32_t kThumbnailV3 = 50458;
constexpr uint32_t kDefaultCropOrigin = 50719;
constexpr uint32_t kDefaultCropSize = 50720;
constexpr uint32_t kColorMatrix1 = 50721;
constexpr uint32_t kBaselineExposure = 50730;
constexpr uint32_t kOpcodeList1 = 51008;
constexpr uint32_t kThumbnailCropMaker = 89;

constexpr uint32_t kCompressionLossless = 7;
// The correction word's bit that marks the seam step as done.
constexpr uint64_t kStitchDoneBit = 0x20000;

/// A 16-bit value of the calibration header at a byte offset (the header's own order).
inline uint16_t HeaderU16(const uint8_t* header, uint32_t offset)
{
    uint16_t v;
    std::memcpy(&v, header + offset, 2);
    return v;
}
inline int16_t HeaderI16(const uint8_t* header, uint32_t offset)
{
    return int16_t(HeaderU16(header, offset));
}
inline uint32_t HeaderU32(const uint8_t* header, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, header + offset, 4);
    return v;
}

inline bool IsCmosSensorType(int32_t type)
{
    return type == 15 || type == 17 || type == 18 || type == 19;
}

}  // namespace CameraControl::CameraDataTags

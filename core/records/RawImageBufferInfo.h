#pragma once
// CRawImageBufferInfo: the raw pixel buffer of one capture: its full size, the four borders
// that cut the active area out of it, its shots and colour components, two triples of
// per-channel gains and the black statistics of the sensor. It lives inside every capture
// info and travels with it.
//
// Stream form (109 bytes; values in the stream's byte order): the version byte 1, then
//   u32 info version, i32 width, height, border left, right, top, bottom, i16 shot count,
//   i16 level-set selector, 3 x i32 levels, 8 bytes packed codes, 14 reserved bytes,
//   u16 black standard deviation, 3 x f32 RGBi gains, 3 x f32 white-balance gains,
//   u16 auxiliary black word, 2 reserved flag bytes, 3 x f32 reserved.
// The gains are doubles in memory and floats in the stream. The reserved flags and floats
// are written but never read. The old layout inside old capture infos is the body from the
// info version to the auxiliary word, one discarded u16 after it, and no version byte.

#include "core/foundation/Geometry.h"
#include "core/foundation/Streamable.h"

#include <cstdint>

class CRawImageBuffer;
class CRawFileValues;
class CStream;
struct sPictureHeader;

class CRawImageBufferInfo : public CStreamable {
public:
    /// The layout version of every record this system builds.
    static constexpr uint32_t kInfoVersion = 6;
    /// Info versions at and above this are refused.
    static constexpr uint32_t kMaxInfoVersion = 117;
    /// Sizes and borders beyond this magnitude are refused.
    static constexpr int32_t kMaxDimension = 20000;
    /// Bytes of the streamed body with its version byte.
    static constexpr uint32_t kStreamedSize = 109;
    /// Bytes of the old layout (no version byte, one trailing u16).
    static constexpr uint32_t kOldLayoutSize = 96;

    CRawImageBufferInfo() = default;

    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    /// Reads the body up to the auxiliary word (with oldLayout one more u16, discarded). A
    /// null stream reads nothing and gives true. A value out of range fails: it is set to 0,
    /// the fields after it stay unread, the failure is traced, and (old layout) the stream
    /// moves past the record so that what follows it is read in place.
    bool ReadCompatible(CStream* stream, bool oldLayout);

    /// Fills the record from the picture header of a fresh capture.
    void SetFromCaptureHeader(const sPictureHeader& header);
    /// Fills the record from an open raw file.
    void SetFromRawFile(CRawFileValues& file);
    /// Fallback contents when an old file's record cannot be read; false (with only the
    /// version and the borders set) when the CCD type is not 6, 8 or 9.
    bool SetSensorDefaults(int32_t ccdType, int32_t backModel);

    /// The edges of the active area; all four 0 when a border is out of range.
    void GetCropBorders(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const;
    int32_t GetBlackLevel() const { return blackLevel_; }
    /// Stores the level when it differs.
    void SetBlackLevel(int32_t level);
    /// The stored value, or that of the debug key "BlackStandardDeviation".
    uint16_t GetBlackStandardDeviation() const;
    void SetBlackStandardDeviation(uint16_t value) { blackStandardDeviation_ = value; }
    void GetRGBiGains(double gains[3]) const;
    void SetRGBiGains(const double gains[3]);
    void GetWhiteBalanceGains(double gains[3]) const;
    void SetWhiteBalanceGains(const double gains[3]);
    /// Fills the raw buffer: geometry and gains always, the black statistics only when the
    /// record can be trusted with them (version 5 or later, reserved fields all zero).
    bool CopyToRawBuffer(CRawImageBuffer& buffer) const;
    /// Repairs old records whose multi-shot size was stored unrotated; true when it changed
    /// the record. A component count of 0 means the record's own.
    bool FixMultiDimBug(int32_t orientation, int32_t ccdType, int32_t componentCount);

    uint32_t GetInfoVersion() const { return infoVersion_; }
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    int32_t GetBorderLeft() const { return borderLeft_; }
    int32_t GetBorderRight() const { return borderRight_; }
    int32_t GetBorderTop() const { return borderTop_; }
    int32_t GetBorderBottom() const { return borderBottom_; }
    /// Size and borders of the buffer.
    void SetGeometry(int32_t width, int32_t height, int32_t left, int32_t right, int32_t top, int32_t bottom);
    int32_t GetShotCount() const { return shotCount_; }
    void SetShotCount(int32_t shots) { shotCount_ = int16_t(shots); }
    int32_t GetLevelSetIndex() const { return levelSetIndex_; }
    const int32_t* GetLevels() const { return levels_; }
    const uint8_t* GetPackedCodes() const { return packedCodes_; }
    uint16_t GetAuxWord() const { return auxWord_; }
    int32_t GetComponentCount() const { return componentCount_; }
    void SetComponentCount(int32_t count) { componentCount_ = count; }

private:
    bool TrustsBlackStatistics() const;

    uint32_t infoVersion_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t borderLeft_ = 0;
    int32_t borderRight_ = 0;
    int32_t borderTop_ = 0;
    int32_t borderBottom_ = 0;
    int16_t shotCount_ = 0;
    int16_t levelSetIndex_ = 0;
    int32_t levels_[3] = {0, 0, 0};
    uint8_t packedCodes_[8] = {};
    uint8_t reservedBytes_[14] = {};
    uint16_t blackStandardDeviation_ = 0;
    double rgbiGains_[3] = {0, 0, 0};
    double whiteBalanceGains_[3] = {0, 0, 0};
    uint16_t auxWord_ = 0;
    uint8_t reservedFlags_[2] = {};
    float reservedFloats_[3] = {0, 0, 0};
    // Not streamed: set by whoever fills or reads the record.
    int32_t componentCount_ = 0;
    int32_t blackLevel_ = 0;
};

/*
 * Fills the record of one capture's raw buffer from a stream, a picture header, an open raw file
 * or fixed sensor sizes, and passes it on through CopyToRawBuffer. Borders are held as the number
 * of columns or rows cut off at each side, so crop edges are converted on the way in and
 * GetCropBorders turns borders into edges again. Component count and black level are not part of
 * the stream: after a read they must be set before GetCropBorders, FixMultiDimBug or
 * CopyToRawBuffer can depend on them. FixMultiDimBug changes size and borders in place, so it
 * belongs before the geometry is used.
 */
#include "core/records/RawImageBufferInfo.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawfile/RawFileValues.h"
#include "core/image/RawImageBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

bool WithinDimension(int64_t value)
{
    // The 64-bit parameter matters: the magnitude of INT32_MIN does not fit an int32_t, but it
    // does here and is refused like any other large value. The limit itself, 20000 or -20000, is
    // accepted.
    return std::llabs(value) <= CRawImageBufferInfo::kMaxDimension;
}

bool AllZero(const void* bytes, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool CRawImageBufferInfo::Read(CStream& stream)
{
    // The base class goes first here and in Write because the version byte precedes the body; the
    // old layout has none, so its readers call ReadCompatible directly.
    CStreamable::Read(stream);
    return ReadCompatible(&stream, false);
}

// The order and widths must mirror ReadCompatible. Members are written as stored, so a deviation
// forced by the debug key does not get into the stream, and gains are rounded to float precision.
void CRawImageBufferInfo::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteULong(infoVersion_);
    for (int32_t value : {width_, height_, borderLeft_, borderRight_, borderTop_, borderBottom_})
        stream.WriteULong(uint32_t(value));
    stream.WriteShort(shotCount_);
    stream.WriteShort(levelSetIndex_);
    for (int32_t level : levels_)
        stream.WriteULong(uint32_t(level));
    stream.WriteBytes(packedCodes_, sizeof packedCodes_);
    stream.WriteBytes(reservedBytes_, sizeof reservedBytes_);
    stream.WriteUShort(blackStandardDeviation_);
    for (double gain : rgbiGains_)
        stream.WriteFloat(float(gain));
    for (double gain : whiteBalanceGains_)
        stream.WriteFloat(float(gain));
    stream.WriteUShort(auxWord_);
    stream.WriteBytes(reservedFlags_, sizeof reservedFlags_);
    for (float value : reservedFloats_)
        stream.WriteFloat(value);
}

bool CRawImageBufferInfo::ReadCompatible(CStream* stream, bool oldLayout)
{
    if (stream == nullptr)
        return true;
    // Taken before the first read, since a failure in the old layout is skipped relative to the
    // record's start, however many fields were already consumed.
    uint64_t start = stream->GetPosition();
    auto fail = [&]() {
        if (oldLayout) {
            // No length prefix moves the stream past a damaged record: skip its fixed size,
            // so that the fields of the capture info after it are read where they are.
            uint64_t end = std::min<uint64_t>(start + kOldLayoutSize, std::max(stream->GetSize(), start));
            // The end is held between the start and the stream's size: a record starting at 1000
            // in a stream of 1050 bytes moves to 1050, not to 1096, and the position never falls
            // behind the start.
            stream->SetPosition(end);
        }
        return false;
    };
    infoVersion_ = stream->ReadULong();
    // Version 116 still passes and 117 is refused. The reset to 0 also makes TrustsBlackStatistics
    // reject the record if it is used despite the failure.
    if (infoVersion_ >= kMaxInfoVersion) {
        DebugTrace("CRawImageBufferInfo::ReadCompatible() fInfoVersion=%d!", int(infoVersion_));
        infoVersion_ = 0;
        return fail();
    }
    // The table is in stream order, so moving an entry would assign the values to the wrong
    // fields; the names serve the trace alone.
    std::pair<int32_t*, const char*> dimensions[] = {
        {&width_, "fWidth"},           {&height_, "fHeight"},       {&borderLeft_, "fBorderLeft"},
        {&borderRight_, "fBorderRight"}, {&borderTop_, "fBorderTop"}, {&borderBottom_, "fBorderBottom"},
    };
    for (auto& [field, name] : dimensions) {
        *field = int32_t(stream->ReadULong());
        if (!WithinDimension(*field)) {
            DebugTrace("CRawImageBufferInfo::ReadCompatible() %s=%d!", name, *field);
            *field = 0;
            return fail();
        }
    }
    shotCount_ = stream->ReadShort();
    levelSetIndex_ = stream->ReadShort();
    for (int32_t& level : levels_)
        level = int32_t(stream->ReadULong());
    stream->ReadBytes(packedCodes_, sizeof packedCodes_);
    stream->ReadBytes(reservedBytes_, sizeof reservedBytes_);
    blackStandardDeviation_ = stream->ReadUShort();
    for (double& gain : rgbiGains_)
        gain = stream->ReadFloat();
    for (double& gain : whiteBalanceGains_)
        gain = stream->ReadFloat();
    auxWord_ = stream->ReadUShort();
    // The fields up to the auxiliary word take 94 bytes; this discarded word brings the old record
    // to kOldLayoutSize, 96. In the new layout the reserved flags and floats, 14 bytes, stay
    // unread, so the stream stops before the end of the record.
    if (oldLayout)
        stream->ReadUShort();
    return true;
}

void CRawImageBufferInfo::SetFromCaptureHeader(const sPictureHeader& header)
{
    infoVersion_ = kInfoVersion;
    width_ = header.width;
    height_ = header.height;
    borderLeft_ = header.cropLeft;
    // The header gives the crop's right and bottom as edges, the record wants what is cut off:
    // width 7262 with edge 7254 gives a border of 8. An edge at or beyond the size gives 0, never
    // a negative border.
    borderRight_ = header.cropRight < width_ ? width_ - header.cropRight : 0;
    borderTop_ = header.cropTop;
    borderBottom_ = header.cropBottom < height_ ? height_ - header.cropBottom : 0;
    componentCount_ = 1;
    // Header counts are folded into the four counts used here: 5 becomes 4, 7 becomes 6, and a
    // count not listed, such as 2, is treated as a single shot.
    switch (header.shotCount) {
    case 4: case 5: shotCount_ = 4; break;
    case 6: case 7: shotCount_ = 6; break;
    case 16: shotCount_ = 16; break;
    default: shotCount_ = 1; break;
    }
    levelSetIndex_ = 0;
    std::fill(std::begin(levels_), std::end(levels_), 0);
    std::memset(reservedBytes_, 0, sizeof reservedBytes_);
    blackStandardDeviation_ = 0;
    blackLevel_ = header.blackLevel;
    for (int i = 0; i < 3; ++i) {
        rgbiGains_[i] = header.whiteScale;
        whiteBalanceGains_[i] = header.whiteBalanceGains[i];
    }
    auxWord_ = 0;
    // This must follow the crop conversion above, because for these two types the fixed borders
    // replace whatever the header's crop gave.
    if (header.sensorType == 4 || header.sensorType == 6) {
        // These sensors carry fixed dark borders: wide ones on raw data, 8 on corrected data.
        if (header.rawCorrection == 0) {
            borderLeft_ = 44;
            borderRight_ = 68;
            borderTop_ = 30;
            borderBottom_ = 50;
        } else {
            borderLeft_ = borderRight_ = borderTop_ = borderBottom_ = 8;
        }
    }
    std::memset(reservedFlags_, 0, sizeof reservedFlags_);
    std::fill(std::begin(reservedFloats_), std::end(reservedFloats_), 0.0f);
}

// The order of steps matters: size and crop are first turned, then halved, and the borders are
// computed last from the adjusted values. The packed codes are not touched and keep their earlier
// contents.
void CRawImageBufferInfo::SetFromRawFile(CRawFileValues& file)
{
    infoVersion_ = kInfoVersion;
    CXPoint size;
    file.GetRawSize(size);
    width_ = size.x;
    height_ = size.y;
    levelSetIndex_ = 0;
    std::fill(std::begin(levels_), std::end(levels_), 0);
    std::memset(reservedBytes_, 0, sizeof reservedBytes_);
    double iso = file.GetIsoGain();
    std::fill(std::begin(rgbiGains_), std::end(rgbiGains_), iso);
    file.GetWhiteBalanceGains(whiteBalanceGains_);
    auxWord_ = 0;
    shotCount_ = int16_t(file.GetShotCount());
    CXRect crop;
    file.GetRawCrop(crop);
    componentCount_ = file.GetComponentCount();
    // Odd quarter turns swap the axes: 90 / 90 = 1 and 270 / 90 = 3 are odd, 180 / 90 = 2 is not.
    // Comparing with 0 instead of 1 also covers negative angles, whose remainder is -1.
    if (componentCount_ == 3 && shotCount_ >= 2 && (file.GetOrientation() / 90) % 2 != 0) {
        // Three-component multi-shot data are stored turned.
        std::swap(width_, height_);
        crop.Set(crop.top, crop.left, crop.bottom, crop.right);
    }
    // Size and crop are scaled together so that the borders below come out in the halved units;
    // halving one alone would shift the right and bottom borders.
    if (componentCount_ == 3 && (shotCount_ == 16 || shotCount_ == 6)) {
        width_ /= 2;
        height_ /= 2;
        crop *= 0.5;
    }
    borderTop_ = crop.top;
    borderLeft_ = crop.left;
    // Sizes and crops of a damaged file need not fit the borders: the borders saturate.
    auto saturate = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    // Here the crop is measured at twice the buffer's size: a width of 4000 with a right edge of
    // 7990 gives 8000 - 7990 = 10. Widening before the multiplication keeps a large width from
    // overflowing.
    if (shotCount_ >= 6 && componentCount_ >= 6) {
        borderRight_ = saturate(2 * int64_t(width_) - crop.right);
        borderBottom_ = saturate(2 * int64_t(height_) - crop.bottom);
    } else {
        borderRight_ = saturate(int64_t(width_) - crop.right);
        borderBottom_ = saturate(int64_t(height_) - crop.bottom);
    }
    double deviation = 0;
    std::vector<double> stored;
    // The stored list has precedence and its first entry stands for the capture; the single value
    // is asked for when the list is missing or empty.
    bool have = file.GetStoredBlackStandardDeviations(stored) && !stored.empty();
    if (have)
        deviation = stored[0];
    else
        have = file.GetBlackStandardDeviation(deviation);
    // The fraction is cut off, so 12.7 is kept as 12 and 0.6 becomes 0. Zero, negative, NaN and
    // too large values fail the comparisons and also give 0, which keeps the conversion in range.
    blackStandardDeviation_ = have && deviation > 0 && deviation < 65535 ? uint16_t(deviation) : 0;
    blackLevel_ = file.GetBlackLevel();
    std::memset(reservedFlags_, 0, sizeof reservedFlags_);
    std::fill(std::begin(reservedFloats_), std::end(reservedFloats_), 0.0f);
}

// Sizes include the borders: type 9 leaves 7262 - 16 = 7246 by 5456 - 16 = 5440 active pixels. The
// component count is not set here, so it stays as the caller left it.
bool CRawImageBufferInfo::SetSensorDefaults(int32_t ccdType, int32_t backModel)
{
    infoVersion_ = kInfoVersion;
    borderLeft_ = borderRight_ = borderTop_ = borderBottom_ = 8;
    switch (ccdType) {
    case 9:
        width_ = 7262;
        height_ = 5456;
        break;
    case 8:
        width_ = 6542;
        height_ = 4916;
        break;
    case 6:
        height_ = 5456;
        if (backModel == 11) {
            width_ = 4090;
            // Replaces the common 8 set above, so the active width is 4090 - 8 - 14 = 4068 instead
            // of 4096 - 16 = 4080.
            borderRight_ = 14;
        } else {
            width_ = 4096;
        }
        break;
    default:
        return false;
    }
    shotCount_ = 1;
    levelSetIndex_ = 0;
    std::fill(std::begin(levels_), std::end(levels_), 0);
    std::memset(packedCodes_, 0, sizeof packedCodes_);
    std::memset(reservedBytes_, 0, sizeof reservedBytes_);
    blackStandardDeviation_ = 0;
    blackLevel_ = 0;
    std::fill(std::begin(rgbiGains_), std::end(rgbiGains_), 1.0);
    std::fill(std::begin(whiteBalanceGains_), std::end(whiteBalanceGains_), 1.0);
    // With version 6 and cleared reserved bytes, a fresh record passes TrustsBlackStatistics, so
    // CopyToRawBuffer hands on this value rather than 0.
    auxWord_ = 20;
    return true;
}

// Bottom and right are exclusive edges: width 7262 with a right border of 8 gives 7254. The
// parameters run top, left, bottom, right, unlike SetGeometry with left, right, top, bottom; all
// are int32_t, so the compiler does not notice a mix-up.
void CRawImageBufferInfo::GetCropBorders(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const
{
    if (!WithinDimension(borderTop_) || !WithinDimension(borderLeft_) || !WithinDimension(borderBottom_) ||
        !WithinDimension(borderRight_)) {
        top = left = bottom = right = 0;
        return;
    }
    // Multi-shot buffers of four or more components hold half the sensor's size.
    bool doubled = shotCount_ >= 5 && componentCount_ >= 4;
    // The borders already count in full-size units, so only the size is doubled: 2 * 4000 - 10 =
    // 7990.
    int64_t w = doubled ? 2 * int64_t(width_) : width_;
    int64_t h = doubled ? 2 * int64_t(height_) : height_;
    top = borderTop_;
    left = borderLeft_;
    bottom = int32_t(h - borderBottom_);
    right = int32_t(w - borderRight_);
}

void CRawImageBufferInfo::SetBlackLevel(int32_t level)
{
    if (level != blackLevel_)
        blackLevel_ = level;
}

uint16_t CRawImageBufferInfo::GetBlackStandardDeviation() const
{
    // This only traces; a suspicious value is still returned unchanged.
    if ((blackStandardDeviation_ == 0 || blackStandardDeviation_ > 2000) && IsDebugKeySet("LogBsd"))
        DebugTrace("CRawImageBufferInfo::GetBlackStandardDeviation() BlackStandardDeviation=%d",
                   int(blackStandardDeviation_));
    double forced = 0;
    // Converting an out-of-range double to an integer is undefined, hence the clamp and the test
    // for finite values. The narrowing to 16 bits then wraps: 70000 gives 4464 and -1 gives 65535.
    if (gDebugManager != nullptr && gDebugManager->LookupValue("BlackStandardDeviation", forced))
        return uint16_t(std::isfinite(forced) ? int32_t(std::clamp(forced, -2147483648.0, 2147483647.0)) : 0);
    return blackStandardDeviation_;
}

void CRawImageBufferInfo::GetRGBiGains(double gains[3]) const
{
    std::copy(std::begin(rgbiGains_), std::end(rgbiGains_), gains);
}

void CRawImageBufferInfo::SetRGBiGains(const double gains[3])
{
    std::copy(gains, gains + 3, rgbiGains_);
}

void CRawImageBufferInfo::GetWhiteBalanceGains(double gains[3]) const
{
    std::copy(std::begin(whiteBalanceGains_), std::end(whiteBalanceGains_), gains);
}

void CRawImageBufferInfo::SetWhiteBalanceGains(const double gains[3])
{
    std::copy(gains, gains + 3, whiteBalanceGains_);
}

void CRawImageBufferInfo::SetGeometry(int32_t width, int32_t height, int32_t left, int32_t right, int32_t top,
                                      int32_t bottom)
{
    width_ = width;
    height_ = height;
    borderLeft_ = left;
    borderRight_ = right;
    borderTop_ = top;
    borderBottom_ = bottom;
}

// ReadCompatible does not fill the reserved flags and floats, so for a fresh record read from a
// stream the version and the reserved bytes decide.
bool CRawImageBufferInfo::TrustsBlackStatistics() const
{
    return infoVersion_ >= 5 && AllZero(reservedBytes_, sizeof reservedBytes_) &&
           AllZero(reservedFlags_, sizeof reservedFlags_) &&
           std::all_of(std::begin(reservedFloats_), std::end(reservedFloats_), [](float f) { return f == 0; });
}

bool CRawImageBufferInfo::CopyToRawBuffer(CRawImageBuffer& buffer) const
{
    bool trusted = TrustsBlackStatistics();
    buffer.SetSize(width_, height_);
    buffer.SetBorders(borderLeft_, borderRight_, borderTop_, borderBottom_);
    buffer.SetShotCount(shotCount_);
    // Untrusted statistics are sent as 0 instead of being skipped, so the buffer does not keep
    // values from an earlier fill. The members are read directly, so the debug key's deviation has
    // no effect here.
    buffer.SetAuxBlackWord(trusted ? auxWord_ : 0);
    buffer.SetBlackStandardDeviation(trusted ? blackStandardDeviation_ : 0);
    buffer.SetBlackLevel(trusted ? blackLevel_ : 0);
    buffer.SetLevelSet(levelSetIndex_, levels_);
    buffer.SetRGBiGains(rgbiGains_);
    buffer.SetChannelGains(whiteBalanceGains_);
    return true;
}

bool CRawImageBufferInfo::FixMultiDimBug(int32_t orientation, int32_t ccdType, int32_t componentCount)
{
    if (componentCount == 0)
        componentCount = componentCount_;
    if (!(infoVersion_ == 5 || IsDebugKeySet("IgnCRawImageBufferInfoVer")) || componentCount < 4 ||
        (orientation != 90 && orientation != 270))
        return false;
    // Records of these sensors were only wrong when stored upright.
    if ((ccdType == 6 || ccdType == 9 || ccdType == 11) && !(width_ < height_))
        return false;
    // Exchanging the axes pairs left with top and right with bottom. The version stays 5, so a
    // second call can match again: a type 6 record of 4096 x 5456 becomes 5456 x 4096 and is then
    // left alone, but for types without the upright test a second call would undo the repair.
    std::swap(width_, height_);
    std::swap(borderLeft_, borderTop_);
    std::swap(borderRight_, borderBottom_);
    if (GetDebugValue("LogMulti") >= 1.0)  // the value truncated to an integer is above 0
        DebugTrace("CRawImageBufferInfo Fixed MultiDimBug orientation=%d ccdType=%d InfoVersion=%d orientation=%d",
                   orientation, ccdType, int(infoVersion_), orientation);
    return true;
}

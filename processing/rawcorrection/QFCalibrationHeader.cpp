/*
 * Fills a calibration header from a stream, field by field, then brings it into a state in which
 * its section offsets can be used. SetHeaderFromStream comes first and judges the tag and version;
 * ApplyCalibrationBlockRules then needs the number of bytes at hand to cut the length and drop
 * offsets beyond it. The two section queries work on the resulting length and offsets, with 0
 * standing for a section that is absent.
 */
#include "processing/rawcorrection/QFCalibrationHeader.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"

#include <algorithm>
#include <cstring>

namespace {

// The field's declared type picks the overload and with it the stream call, so changing a type in
// the record also changes how the stream is read.
void Read(CStream& s, uint8_t& v) { v = s.ReadUChar(); }
void Read(CStream& s, uint16_t& v) { v = s.ReadUShort(); }
void Read(CStream& s, int16_t& v) { v = s.ReadShort(); }
void Read(CStream& s, uint32_t& v) { v = s.ReadULong(); }
template <typename T, size_t N>
void Read(CStream& s, T (&values)[N])
{
    for (T& v : values)
        Read(s, v);
}

// The flag that says a version-13 header carries the long form was set wrongly on backs
// calibrated before 8 November 2007; only sensor types 4 and 6 from that date keep it.
bool KeepsLongHeaderFlag(const sQFCalibrationHeader& h)
{
    // Any version other than 13 loses the flag as well, whatever its sensor type or date.
    if (h.fVersion != 13 || (h.fSensorType != 4 && h.fSensorType != 6))
        return false;
    if (h.fYear != 2007)
        return h.fYear > 2007;
    // Within 2007 the month decides, and the day only in November: 7 November gives false, 8
    // November and 1 December give true.
    if (h.fMonth != 11)
        return h.fMonth > 11;
    return h.fDay >= 8;
}

// The offset counts bytes of the record in memory, so its layout must stay fixed. It must not
// exceed the record's size, or the unsigned subtraction wraps.
void ClearFrom(sQFCalibrationHeader& header, size_t offset)
{
    std::memset(reinterpret_cast<uint8_t*>(&header) + offset, 0, sizeof(header) - offset);
}

}  // namespace

// Each read moves the stream on, so the order here is the stored order: a field left out or
// swapped shifts all that follow. The record is overwritten even when the result is false.
bool SetHeaderFromStream(sQFCalibrationHeader& h, CStream& s)
{
    s.ReadBytes(h.fTag, sizeof(h.fTag));
    Read(s, h.fLength);
    Read(s, h.fUnknown8);
    Read(s, h.fSerialNumber);
    Read(s, h.fUnknown16);
    Read(s, h.fUnknown20);
    Read(s, h.fDataOffset);
    Read(s, h.fCoding);
    Read(s, h.fVersion);
    Read(s, h.fYear);
    Read(s, h.fMonth);
    Read(s, h.fDay);
    Read(s, h.fUnknown38);
    Read(s, h.fPrecisionShift);
    Read(s, h.fUnknown42);
    Read(s, h.fRawWidth);
    Read(s, h.fRawHeight);
    Read(s, h.fReadoutLeft);
    Read(s, h.fReadoutTop);
    Read(s, h.fReadoutRight);
    Read(s, h.fReadoutBottom);
    Read(s, h.fDarkLineCount);
    Read(s, h.fImageLeft);
    Read(s, h.fImageTop);
    Read(s, h.fUnknown62);
    Read(s, h.fUnknown64);
    Read(s, h.fSensorType);
    Read(s, h.fUnknown68);
    Read(s, h.fUnknown72);
    Read(s, h.fUnknown76);
    Read(s, h.fUnknown78);
    Read(s, h.fGainShift);
    Read(s, h.fChannelGains);
    Read(s, h.fDarkLinesOffset);
    Read(s, h.fPixelArrayOffset);
    Read(s, h.fDiffusionTableOffset);
    Read(s, h.fBlemishOffset);
    Read(s, h.fColumnOffsetsOffset);
    Read(s, h.fBadColumnsOffset);
    Read(s, h.fCodedBase);
    Read(s, h.fUnknown116);
    Read(s, h.fCurveOffset);
    Read(s, h.fCurvePointCount);
    Read(s, h.fGainGridOffset);
    // The reserved bytes are skipped, and the record keeps what it held there.
    s.SetPosition(s.GetPosition() + sizeof(h.fReserved148));
    Read(s, h.fReadoutChannels);
    Read(s, h.fGainOffset);
    Read(s, h.fGainScale);
    Read(s, h.fSmearStart);
    Read(s, h.fSmearStartRight);
    Read(s, h.fSmearStep);
    Read(s, h.fSmearStepRight);
    Read(s, h.fUnknown174);
    Read(s, h.fUnknown184);
    Read(s, h.fFlags);
    Read(s, h.fSensitivityGain);
    Read(s, h.fUnknown190);
    Read(s, h.fSection192);
    Read(s, h.fUnknown196);
    Read(s, h.fExcessCoefficients);
    Read(s, h.fUnknown208);
    Read(s, h.fUnknown220);
    Read(s, h.fUnknown224);
    Read(s, h.fSections228);
    s.ReadBytes(h.fUnknown240, sizeof(h.fUnknown240));
    Read(s, h.fQuadGeometry248);
    Read(s, h.fSplitRow);
    Read(s, h.fQuadGeometry256);
    Read(s, h.fUnknown276);
    Read(s, h.fQuadValues296);
    Read(s, h.fUnknown330);
    Read(s, h.fQuadValues350);
    Read(s, h.fSection384);
    Read(s, h.fUnknown388);
    Read(s, h.fSection392);
    Read(s, h.fUnknown396);
    Read(s, h.fSections400);
    Read(s, h.fUnknown412);

    if (!KeepsLongHeaderFlag(h))
        h.fFlags &= uint16_t(~kQFFlagLongHeader);

    if (std::memcmp(h.fTag, "GAIN", 4) != 0 || h.fVersion < 6) {
        DebugLog("SetHeaderFromStream() %x %x %x %x %d", int(static_cast<signed char>(h.fTag[0])),
                 int(static_cast<signed char>(h.fTag[1])), int(static_cast<signed char>(h.fTag[2])),
                 int(static_cast<signed char>(h.fTag[3])), int(h.fVersion));
        return false;
    }
    return true;
}

void ApplyCalibrationBlockRules(sQFCalibrationHeader& h, uint64_t available)
{
    // The length is cut first because the offsets below are checked against it.
    if (h.fLength > available)
        h.fLength = uint32_t(available);
    if (h.fSensorType == 17 && h.Value260() == 11976)
        h.SetValue260(11735);
    uint32_t* offsets[] = {&h.fDarkLinesOffset, &h.fPixelArrayOffset, &h.fDiffusionTableOffset, &h.fBlemishOffset,
                           &h.fColumnOffsetsOffset, &h.fBadColumnsOffset, &h.fCodedBase, &h.fCurveOffset,
                           &h.fGainGridOffset, &h.fSection192, &h.fSections228[0], &h.fSections228[1],
                           &h.fSections228[2], &h.fSection384, &h.fSection392, &h.fSections400[0],
                           &h.fSections400[1], &h.fSections400[2]};
    for (uint32_t* offset : offsets) {
        // An offset equal to the length survives here, but both queries below treat it as holding
        // nothing. With length 1000, 1001 becomes 0 and 1000 stays.
        if (*offset > h.fLength)
            *offset = 0;
    }
    // Shorter header forms end early, so whatever was read past their end is zeroed. Versions
    // above 13 keep the whole record.
    if (h.fVersion <= 12)
        ClearFrom(h, 132);
    else if (h.fVersion == 13 && (h.fFlags & kQFFlagLongHeader) == 0)
        ClearFrom(h, 144);
}

// No size is stored: a section runs to the nearest higher offset listed, or to the block's end.
// With length 1000 and sections at 200, 500 and 800, offset 200 gives 300 and 800 gives 200.
// Offset 0 is not refused, so presence has to be asked separately.
uint64_t CalibrationSectionSize(const sQFCalibrationHeader& h, uint64_t offset)
{
    const uint64_t length = h.fLength;
    if (offset >= length)
        return 0;
    const uint32_t bounds[] = {h.fDarkLinesOffset,    h.fPixelArrayOffset, h.fDiffusionTableOffset,
                               h.fBlemishOffset,      h.fColumnOffsetsOffset, h.fSection192,
                               h.fBadColumnsOffset,   h.fCurveOffset,      h.fGainGridOffset};
    uint64_t end = length;
    for (uint32_t bound : bounds) {
        // The strict comparison skips absent sections and the section's own start.
        if (bound > offset && bound < end)
            end = bound;
    }
    return end - offset;
}

bool IsCalibrationSectionPresent(const sQFCalibrationHeader& h, uint64_t offset)
{
    return offset != 0 && offset < h.fLength;
}

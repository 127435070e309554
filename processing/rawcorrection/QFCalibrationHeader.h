#pragma once
// The 428-byte header of a back's calibration block ('GAIN'), the rules applied while it is
// taken in, and the sizes of the block's sections.
//
// Every multi-byte field is little-endian: callers read the block through a stream whose
// swap flag is clear. Section offsets count from the block's first byte (the tag). The
// record has exactly the layout of the stored header, field for field, without gaps.

#include <cstddef>
#include <cstdint>

class CStream;

struct sQFCalibrationHeader {
    char fTag[4];                  // 0: "GAIN"
    uint32_t fLength;              // 4: bytes of the whole block
    uint32_t fUnknown8;            // 8
    uint32_t fSerialNumber;        // 12: names the ".CCD" cache file
    uint32_t fUnknown16;           // 16
    uint32_t fUnknown20;           // 20
    uint32_t fDataOffset;          // 24: first byte of the data area
    uint32_t fCoding;              // 28: 1 = pixel arrays in the coded form
    uint16_t fVersion;             // 32: valid from 6
    uint16_t fYear;                // 34
    uint8_t fMonth;                // 36
    uint8_t fDay;                  // 37
    uint8_t fUnknown38[3];         // 38
    uint8_t fPrecisionShift;       // 41: fraction bits s of the weights; unity 1 << s
    uint16_t fUnknown42;           // 42
    uint16_t fRawWidth;            // 44: pixels per line of the calibration arrays
    uint16_t fRawHeight;           // 46: lines of the calibration arrays
    uint16_t fReadoutLeft;         // 48
    uint16_t fReadoutTop;          // 50
    uint16_t fReadoutRight;        // 52
    uint16_t fReadoutBottom;       // 54
    uint16_t fDarkLineCount;       // 56
    uint16_t fImageLeft;           // 58
    uint16_t fImageTop;            // 60
    uint16_t fUnknown62;           // 62
    uint16_t fUnknown64;           // 64
    int16_t fSensorType;           // 66
    uint32_t fUnknown68;           // 68
    uint32_t fUnknown72;           // 72
    uint16_t fUnknown76;           // 76
    uint16_t fUnknown78;           // 78
    uint16_t fGainShift;           // 80: fraction bits of the channel gains (low 5 bits)
    uint16_t fChannelGains[3];     // 82: red, green, blue
    uint32_t fDarkLinesOffset;     // 88
    uint32_t fPixelArrayOffset;    // 92
    uint32_t fDiffusionTableOffset;  // 96
    uint32_t fBlemishOffset;       // 100
    uint32_t fColumnOffsetsOffset;  // 104
    uint32_t fBadColumnsOffset;    // 108
    uint32_t fCodedBase;           // 112
    uint16_t fUnknown116[10];      // 116
    uint32_t fCurveOffset;         // 136
    uint32_t fCurvePointCount;     // 140: 0 selects the segment form
    uint32_t fGainGridOffset;      // 144
    uint8_t fReserved148[12];      // 148: skipped by the reader, left untouched
    uint16_t fReadoutChannels;     // 160
    uint16_t fGainOffset;          // 162: 0 = the 16-bit gain form
    uint16_t fGainScale;           // 164
    int16_t fSmearStart;           // 166
    int16_t fSmearStartRight;      // 168
    int16_t fSmearStep;            // 170
    int16_t fSmearStepRight;       // 172
    uint16_t fUnknown174[5];       // 174
    uint16_t fUnknown184;          // 184
    uint16_t fFlags;               // 186
    uint16_t fSensitivityGain;     // 188: units of 2^-s, 0 = 1.0
    uint16_t fUnknown190;          // 190
    uint32_t fSection192;          // 192: only bounds the other sections
    uint32_t fUnknown196;          // 196
    int16_t fExcessCoefficients[4];  // 200
    uint32_t fUnknown208[3];       // 208
    uint16_t fUnknown220[2];       // 220
    uint32_t fUnknown224;          // 224
    uint32_t fSections228[3];      // 228
    uint8_t fUnknown240[8];        // 240
    uint16_t fQuadGeometry248[3];  // 248
    uint16_t fSplitRow;            // 254: from version 30, the first line of the second bad-column list
    uint16_t fQuadGeometry256[10];  // 256 (the value at 260 is [2])
    uint16_t fUnknown276[10];      // 276
    uint16_t fQuadValues296[17];   // 296
    uint16_t fUnknown330[10];      // 330
    uint16_t fQuadValues350[17];   // 350
    uint32_t fSection384;          // 384
    uint32_t fUnknown388;          // 388
    uint32_t fSection392;          // 392
    uint16_t fUnknown396[2];       // 396
    uint32_t fSections400[3];      // 400
    uint32_t fUnknown412[4];       // 412

    /// The u16 at offset 260 (one of the four-output sensor geometry values).
    uint16_t Value260() const { return fQuadGeometry256[2]; }
    void SetValue260(uint16_t value) { fQuadGeometry256[2] = value; }
};

static_assert(sizeof(sQFCalibrationHeader) == 428, "the calibration header is 428 bytes");
static_assert(offsetof(sQFCalibrationHeader, fSensorType) == 66);
static_assert(offsetof(sQFCalibrationHeader, fGainGridOffset) == 144);
static_assert(offsetof(sQFCalibrationHeader, fReadoutChannels) == 160);
static_assert(offsetof(sQFCalibrationHeader, fFlags) == 186);
static_assert(offsetof(sQFCalibrationHeader, fExcessCoefficients) == 200);
static_assert(offsetof(sQFCalibrationHeader, fSplitRow) == 254);
static_assert(offsetof(sQFCalibrationHeader, fSection384) == 384);
static_assert(offsetof(sQFCalibrationHeader, fUnknown412) == 412);

constexpr uint32_t kQFCalibrationHeaderBytes = 428;
/// fFlags: the channel gains hold also for sensor type 9.
constexpr uint16_t kQFFlagChannelGainsType9 = 0x10;
/// fFlags: a version-13 header that carries the fields beyond offset 144.
constexpr uint16_t kQFFlagLongHeader = 0x20;

/// Reads the 428 header bytes at the stream's position, field by field through the
/// stream's typed reads, and leaves the position behind them. True when the tag is "GAIN"
/// and the version at least 6; otherwise logs the tag and version and returns false (the
/// record is filled and the stream advanced all the same).
bool SetHeaderFromStream(sQFCalibrationHeader& header, CStream& stream);

/// The rules applied to a valid header before its sections are read: the length is
/// lowered to the bytes available, the sensor-type-17 geometry value is corrected, every
/// section offset beyond the length becomes 0, and the fields that older versions do not
/// carry are cleared.
void ApplyCalibrationBlockRules(sQFCalibrationHeader& header, uint64_t available);

/// The size of the section at the offset: the distance to the nearest section offset
/// above it, or to the block's length. 0 for an offset at or beyond the length.
uint64_t CalibrationSectionSize(const sQFCalibrationHeader& header, uint64_t offset);

/// True when the section at the offset is present: non-zero and below the length.
bool IsCalibrationSectionPresent(const sQFCalibrationHeader& header, uint64_t offset);

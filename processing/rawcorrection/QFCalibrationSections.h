#pragma once
// Decoders of the sections of a calibration block. Each takes the block's bytes from its
// first byte (the tag) and a header that has passed ApplyCalibrationBlockRules, and reads
// only inside its own section: when the section is absent it returns false quietly; when
// the header's sizes or counts do not fit the section it logs the section it drops and
// returns false, outputs empty.

#include "processing/rawcorrection/QFCalibrationHeader.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

/// Largest width and height of the calibration arrays that the decoders accept.
constexpr uint32_t kQFMaxArrayDimension = 16384;

/// The per-pixel offsets and gains in the 16-bit form: offsets signed (bias removed),
/// gains with unity 32768; fRawWidth per line.
struct sQFPixelArray {
    std::vector<int16_t> offsets;
    std::vector<uint16_t> gains;
};

/// The compact form as the line correction keeps it: per line fRawWidth signed code bytes,
/// bytes 2g and 2g + 1 holding the codes of group g (pixel g and its mirror pixel).
struct sQFCompactPixelArray {
    std::vector<int8_t> offsetCodes;
    std::vector<int8_t> gainCodes;
};

/// The arrays that the coded form carries, laid out as in the plain form.
struct sQFCodedArrays {
    std::vector<int16_t> columnOffsets;  // empty when the block has no column-offset line
    std::vector<uint16_t> darkLines;
    sQFPixelArray pixels;
};

/// The per-line diffusion parameters: fRawHeight entries of stride values.
struct sQFDiffusionTable {
    int32_t stride = 0;
    std::vector<int16_t> values;
    /// The 26-value block of a version-30 section (empty before version 30); [0] is the mode.
    std::vector<uint32_t> block;
};

struct sQFBadColumn {
    uint16_t column = 0;
    uint16_t kind = 0;
    uint16_t firstLine = 0;
    uint16_t value = 0;
};

/// The bad-column list, split at the header's split row (from version 30).
struct sQFBadColumns {
    std::vector<sQFBadColumn> first;
    std::vector<sQFBadColumn> second;
};

struct sQFCurvePoint {
    uint16_t x = 0;
    uint16_t y = 0;
};

/// The gain grid as stored: its sixteen header words and tiles across x down x 4 values.
struct sQFGainGridData {
    std::array<uint16_t, 16> words{};
    std::vector<uint16_t> values;
    uint16_t TileWidth() const { return words[1]; }
    uint16_t TileHeight() const { return words[2]; }
    uint16_t TilesAcross() const { return words[3]; }
    uint16_t TilesDown() const { return words[4]; }
};

/// Largest tiles across x tiles down x 4 of a gain grid.
constexpr uint64_t kQFMaxGainGridValues = 4194303;

/// Bias of the stored offsets.
constexpr int32_t kQFOffsetBias = 2048;

/// True when the pixel array has the compact form (version 20 on, a gain base).
bool IsCompactPixelArray(const sQFCalibrationHeader& header);
/// An offset code c decodes to c * |c|.
int16_t DecodeOffsetCode(int8_t code);
/// A gain code c decodes to c * fGainScale + fGainOffset, truncated to 16 bits.
uint16_t DecodeGainCode(int8_t code, const sQFCalibrationHeader& header);

bool DecodeDarkLines(std::span<const uint8_t> block, const sQFCalibrationHeader& header, std::vector<uint16_t>& lines);
bool DecodeColumnOffsets(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                         std::vector<int16_t>& offsets);
/// The pixel array in the 16-bit form; false for a compact array.
bool DecodePixelArray(std::span<const uint8_t> block, const sQFCalibrationHeader& header, sQFPixelArray& array);
/// True when the header's pixel array (in its form) fits its section; logs and returns
/// false otherwise. Callers check it before they allocate the array's storage.
bool PixelArrayFits(std::span<const uint8_t> block, const sQFCalibrationHeader& header);
/// The same into storage of fRawWidth x fRawHeight values each, which callers place
/// where they keep the array (behind dark lines, say).
bool DecodePixelArrayInto(std::span<const uint8_t> block, const sQFCalibrationHeader& header, std::span<int16_t> offsets,
                          std::span<uint16_t> gains);
/// The pixel array in the compact form, as raw bytes; false for a 16-bit array.
bool DecodeCompactPixelArray(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                             sQFCompactPixelArray& array);
/// Decodes compact codes into per-pixel offsets and gains (group g gives pixel g and pixel
/// fRawWidth - 1 - g).
sQFPixelArray ExpandCompactPixelArray(const sQFCompactPixelArray& compact, const sQFCalibrationHeader& header);

/// The values of the coded bit stream (fCoding 1), as decoded: the column-offset line, the
/// dark lines and the 16-bit pixel array in that order.
bool DecodeCodedStream(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                       std::vector<uint16_t>& values);
/// The coded stream split into its arrays.
bool DecodeCodedArrays(std::span<const uint8_t> block, const sQFCalibrationHeader& header, sQFCodedArrays& arrays);

bool DecodeDiffusionTable(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                          sQFDiffusionTable& table);
/// The blemish data in its stored form, line by line: a, n and n pairs (a and n both 0
/// when either has its top bit set). Stops at the section's end (logged).
bool DecodeBlemishes(std::span<const uint8_t> block, const sQFCalibrationHeader& header, std::vector<uint16_t>& data);
/// The records that lie inside the section; fewer than the stored count is logged.
/// recorrect forces every kind to 7.
bool DecodeBadColumns(std::span<const uint8_t> block, const sQFCalibrationHeader& header, bool recorrect,
                      sQFBadColumns& columns);

/// The stored points of the point form, all channels interleaved.
bool DecodeCurvePoints(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                       std::vector<sQFCurvePoint>& points);
/// The curve of one channel through its points (every channels-th point from the channel):
/// 65536 entries. Entries above the last point hold the last output (65535 once full
/// scale is reached); entries below the first point are 0.
std::vector<uint16_t> BuildCurveTable(std::span<const sQFCurvePoint> points, uint32_t channels, uint32_t channel);
/// The four-channel segment table of the segment form: 16384 inputs x 4 channels.
bool DecodeSegmentTable(std::span<const uint8_t> block, const sQFCalibrationHeader& header,
                        std::vector<int16_t>& table);

/// The gain grid; absent for a form other than 1 or a zero dimension, refused (logged)
/// for more than kQFMaxGainGridValues values.
bool DecodeGainGrid(std::span<const uint8_t> block, const sQFCalibrationHeader& header, sQFGainGridData& grid);

#pragma once
// The black measurements at the start of a capture: the noise level and spot threshold
// from a stored level or from the black block that precedes the image, the per-parity level
// of a line's overscan, and the statistics of the dark lines of two-channel CCD backs.

#include <cstdint>

struct sQFCalibrationHeader;

/// The noise level (16.16, in/out) and the spot threshold (3 x noise variance, at most
/// 200) of a capture. fromLevel: from the level passed in (a level of 0 is logged).
/// Otherwise measured on the block of width pixels x height lines that starts buffer: the
/// image columns of lines 4 .. height - 3, less the line's overscan levels from
/// overscanStart (none when not positive); a column saturated in the block's last line
/// counts only on the first of them. A block without samples gives 0 and 0 (logged).
void StartBlockBlackCorrection(const uint16_t* buffer, uint32_t& noiseLevel, int16_t& spotThreshold,
                               const sQFCalibrationHeader& header, int32_t overscanStart, int32_t width,
                               int32_t height, bool fromLevel);

/// The level of each parity of a line's right overscan from overscanStart: the mean of the
/// running medians of three of that parity's samples; 0 and 0 when overscanStart is not
/// positive, and 0 for a parity with fewer than three samples.
void MeasureOverscanOffsets(int32_t offsets[2], const uint16_t* line, int32_t overscanStart, int32_t stride);

/// Standard deviation of n samples from their sums, each held as a low 32-bit word and a
/// carry byte (unsigned for the squares, signed for the values); 0 when not positive.
float StdDevFromWideSums(uint8_t squaresCarry, uint32_t squaresLow, int8_t sumCarry, uint32_t sumLow, uint32_t n);

/// Measures the dark lines 4 .. fDarkLineCount - 1 of buffer (stride pixels per line, the
/// image's columns from 2 (fImageLeft - fReadoutLeft), the overscan from overscanStart):
/// the excess noise above the readout noise (noiseLevel, 16.16), the dark scale against
/// darkMap (fRawWidth x fDarkLineCount, bias 2048; 4096ths), the residual black of the even
/// and odd readout channel through the two response tables (65536 entries each; [2] and
/// [3] copy [0] and [1]), the spot threshold, and the rises of defective columns added to
/// columnOffsets (fRawWidth entries). Fewer than five dark lines or an overscan of fewer
/// than five columns give zero results (logged).
void MeasureBlackLineStatistics(const uint16_t* buffer, int32_t& darkScale, int16_t channelOffsets[4],
                                int16_t* columnOffsets, const uint16_t* darkMap, const uint16_t* const tables[2],
                                const sQFCalibrationHeader& header, int32_t overscanStart, int32_t stride,
                                uint32_t& noiseLevel, int16_t& spotThreshold);

#pragma once
// The per-pixel correction of a raw line as it arrives, and the last pass before it leaves:
// black level, response curve, trailing charge, dark frame, column offsets and gains, with
// every untrusted pixel set in the line's defect bits (pixel x is bit 31 - x % 32 of word
// x / 32). ApplyDefectBits finally writes 65535 exactly where a bit is set.
//
// Ranges: with start <= 0 an operation covers pixels 0 .. count - 1, otherwise start ..
// start + count - 1; source and destination are indexed by the same pixel number. Every
// operation that marks pixels first clears the bits of its range (bit by bit up to the next
// word boundary, whole words after it).

#include <cstdint>

struct sQFCalibrationHeader;

/// Values above this are saturated in the full corrections.
constexpr uint16_t kCcdSaturated = 65531;
/// Values above this are saturated in the gain and copy forms.
constexpr uint16_t kLineSaturated = 65533;

/// Full correction of a line read out in one direction. switches are the calibration's
/// correction bits (0x2 black, 0x4 response table, 0x8 trailing charge, 0x10 second black,
/// 0x20 dark frame, 0x40 column offsets, 0x80 gain array, 0x100 channel gains). The dark
/// frame and the gain array hold one value per pixel of the line: int16_t and uint16_t
/// when the header's fGainOffset is 0, one signed byte each otherwise. table (65536
/// entries) may be null, and 0x4 is then ignored. defectBits may be null.
void CorrectCcdLine(int32_t line, uint16_t* destination, const uint16_t* source, int32_t pixels, uint16_t black,
                    uint32_t switches, int32_t darkScale, uint16_t secondBlack, const int16_t* columnOffsets,
                    uint32_t* defectBits, const void* darkFrame, const void* gainArray, const uint16_t* table,
                    const sQFCalibrationHeader& header);

/// The same for a line whose source interleaves two readout channels: source pixel 2k is
/// left pixel k (destination k), 2k + 1 right pixel k (destination pixels - 1 - k). Column
/// offsets, defect bits and gain parity follow the destination position; the dark frame and
/// the gain array are read in source order. 0x4 needs both tables.
void CorrectCcdLineDual(int32_t line, uint16_t* destination, const uint16_t* source, int32_t pixels,
                        const uint16_t black[2], uint32_t switches, int32_t darkScale, const uint16_t secondBlack[2],
                        const int16_t* columnOffsets, uint32_t* defectBits, const void* darkFrame,
                        const void* gainArray, const uint16_t* const tables[2], const sQFCalibrationHeader& header);

/// Marks the pixels of the range above 65533.
void MarkSaturatedLine(const uint16_t* line, uint32_t* defectBits, int32_t count, int32_t start);
/// Copies the range and marks its pixels above 65533.
void CopyLineMarkSaturated(uint16_t* destination, const uint16_t* source, uint32_t* defectBits, int32_t count,
                           int32_t start);

// Gains around a black level, Q14 (16384 = 1.0), gains[x % 2]. Whole blocks of 32 pixels
// take SSE2 paths while both gains lie in 16384 .. 65535, the program-wide vector switch is
// on and the debug key "nosimd" is not set; they give the same bytes as the scalar code.

/// ((v - black) * gain >> 14) + black within 0 .. 65535, marking pixels above 65533;
/// pixels 0 and 1 of the line are copied.
void ApplyLineGainMarked(uint16_t* destination, const uint16_t* source, uint32_t* defectBits, int32_t count,
                         int32_t start, uint16_t black, const int32_t gains[2]);
/// The same without marks: saturated input gives 65535, every other result at most 65534.
void ApplyLineGain(uint16_t* destination, const uint16_t* source, int32_t count, int32_t start, uint16_t black,
                   const int32_t gains[2]);
/// ApplyLineGain in place over pixels 0 .. count - 1, parity counted from the first pixel.
void ApplyLineGainInPlace(uint16_t* line, int32_t count, uint16_t black, const int32_t gains[2]);
/// Signed black-free data: base + (s * gain >> 13) within 0 .. 65535 (Q13 gains); a source
/// below -16384 is a marker and gives a marked 65535.
void ApplySignedLineGain(uint16_t* destination, const int16_t* source, int32_t base, uint32_t* defectBits,
                         int32_t count, int32_t start, const int32_t gains[2]);

/// Range and exponent (4096ths) of one half of the charge-transfer correction.
struct sDeferredChargeRange {
    int16_t range = 0;
    int16_t exponent = 0;
};
/// The coefficient record of one half: the coefficient (4096ths) is its second value.
struct sDeferredChargeCoefficient {
    int16_t reserved0 = 0;
    int16_t coefficient = 0;
    int16_t reserved[2] = {0, 0};
};
static_assert(sizeof(sDeferredChargeCoefficient) == 8);

/// Horizontal charge-transfer correction of a line with black at 512: the left half from
/// pixel 0 rightward, the right half from the last pixel leftward, each over pixels / 2
/// pixels and only when its range and exponent are positive.
void CorrectDeferredCharge(uint16_t* line, const sDeferredChargeRange ranges[2],
                           const sDeferredChargeCoefficient coefficients[2], int32_t power, int32_t pixels);

/// Writes the defect bits into the line: 65535 where a bit is set, and an unmarked 65535
/// becomes 65534.
void ApplyDefectBits(uint16_t* line, const uint32_t* defectBits, int32_t count);

/// pixel = floor(pixel * factor), 0 when not positive, at most 65534.
void ScaleLine(uint16_t* line, int32_t count, double factor);

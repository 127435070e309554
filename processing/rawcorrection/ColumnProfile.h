#pragma once
// Column profiles of raw data: a robust level per column, the part of it that rises above
// the neighbouring columns, and the columns that rise far enough to count as defective.
// Also the host byte-order query used before 16-bit samples are swapped.

#include <cstdint>

class CXRect;

/// The robust mean level of every column of rect (right and bottom exclusive) in data of
/// stride samples per row: medians of row triples, medians of five of those per block of 15
/// rows, averaged over the whole blocks. profile receives rect.right - rect.left entries.
/// False, nothing written, for fewer than 15 rows or a rectangle outside the stride.
bool CalcColumnProfile(const uint16_t* data, int32_t stride, const CXRect& rect, uint16_t* profile);

/// rise[i] = how far profile[i] lies above the median of profile[i - 2 .. i + 2], 0 when
/// not above; the first two and last two entries are 0.
void HighPassProfile(const uint16_t* profile, int32_t n, uint16_t* rise);

/// Mean and sample variance (each rounded, at most 65535) of values[i * step] for
/// i = 1 .. n - 2 that lie within limit of the median of themselves and their two
/// neighbours. False, nothing written, for n < 3 or fewer than two accepted values.
bool ProfileMeanAndVariance(const uint16_t* values, int32_t step, int32_t n, uint16_t limit, uint16_t* mean,
                            uint16_t* variance);

/// Clears every rise at or below threshold, and of two adjacent rises above it the smaller
/// (the earlier on a tie). Returns how many rises were above the threshold.
uint16_t KeepDefectColumnRises(uint16_t* rise, int32_t n, uint16_t threshold);

/// The whole chain over rect: profile, rise, the variance of the rises and the threshold
/// max(8, 3 x variance) (at most 65535). rise (when given, rect width entries) keeps the
/// rises of the defect candidates and 0 elsewhere; count is the number of candidates.
/// profile and rise may be null (scratch arrays are then used). The outputs are untouched
/// when the rectangle is too small or the rises give no variance.
void FindDefectColumns(const uint16_t* data, int32_t stride, const CXRect& rect, uint16_t* profile, uint16_t* rise,
                       uint16_t* variance, uint16_t* threshold, uint16_t* count);

/// False on the supported little-endian hosts; callers swap 16-bit samples only when true.
bool IsBigEndianHost();

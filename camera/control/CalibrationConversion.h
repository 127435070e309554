#pragma once
// The back's calibration header in its two layouts, and the frame check of a multi-shot
// sequence. Backs of the newer generation send a header that starts with the bytes "2IAG"
// (the u32 0x47414932); the raw correction engine reads only the classic 512-byte "GAIN"
// header, so the camera rewrites the newer form in place before it builds its calibration.

#include <cstdint>

/// Sizes of the two header layouts.
inline constexpr uint32_t kNewerCalibrationHeaderSize = 152;
inline constexpr uint32_t kClassicCalibrationHeaderSize = 512;
/// The bytes of the classic header the conversion fills; the rest up to 512 are zero.
inline constexpr uint32_t kClassicCalibrationWritten = 428;

/// Rewrites a calibration header of the newer layout in place into the classic "GAIN" form
/// and sets `length` to 512. `capacity` is what the buffer holds: a newer header in a buffer
/// of less than 512 bytes is refused (logged) and left alone, as is one whose sensor layout
/// kind is unknown. A classic header of at least 512 bytes stays as it is; anything else is
/// logged as an invalid calibration header and left unchanged.
void ConvertToClassicCalibration(uint8_t* header, uint32_t capacity, uint32_t& length);

/// Whether two 16-bit frames of one scene agree over rows [firstRow, endRow) and columns
/// [firstColumn, endColumn) (stride in pixels): A is scaled by the ratio of the frames'
/// sums, and the RMS of the relative difference over the pixels of A above 100 must stay
/// below 0.02 (strict) or 0.035. False for an empty range, a frame B that sums to zero and
/// fewer than 100 pixels to compare.
bool CheckFrameConsistency(const uint16_t* frameA, const uint16_t* frameB, uint32_t stride, int32_t firstRow,
                           int32_t firstColumn, int32_t endRow, int32_t endColumn, bool strict);

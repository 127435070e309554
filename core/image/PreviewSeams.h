#pragma once
// Corrections of the small RGB preview a camera delivers during a capture: the brightness
// steps where the quadrants of a four-output sensor meet (across the middle row and the
// middle column), and single-channel outliers (hot samples that show as coloured dots).
// Both work in place on W x H pixels of three interleaved 16-bit samples and own their work
// memory only for the call.
//
// The seam correction reads its settings once per call from the debug keys "HwSplitWin"
// (16), "HwSplitLevelMin" (500), "HwSplitLevelMax" (1000), "HwSplitDevMin" (0.1),
// "HwSplitDevMax" (0.2) and "HwSplitRad" (50).

#include <cstdint>

struct sSeamWindowStats {
    double mean = 0;
    double deviation = 0;
};

/// Removes the steps across the middle row and the middle column.
void CorrectPreviewSplitSeams(uint16_t* image, int32_t width, int32_t height);
/// Per channel, the statistics of the d x d window centred on (x, y), restricted to the
/// quadrant of (x, y).
void MeasureSeamWindow(sSeamWindowStats stats[3], const uint16_t* image, int32_t width, int32_t height, int32_t x,
                       int32_t y, int32_t side);
/// Limits single-channel outliers; the first and last row and column stay.
void CorrectPreviewColourOutliers(uint16_t* image, int32_t width, int32_t height);

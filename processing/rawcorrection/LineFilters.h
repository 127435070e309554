#pragma once
// The delayed filters of the streaming raw correction: operations on one line of a 16-bit
// Bayer raw buffer that need the lines around it, run some lines behind the newest one.
// Same-colour neighbours lie two columns and two lines apart. Lines are addressed with a
// stride in pixels; the callers make sure the lines the operations read exist.

#include <cstdint>

struct sQFBadColumn;

/// Spike clamp of pixels 2 .. count - 3 against same-colour neighbours of the line and of
/// the lines two above and two below; pixels 0, 1, count - 2 and count - 1 (and lines of
/// fewer than 5 pixels) are copied. A pixel lowered from above the range has its defect bit
/// cleared when defectBits is given. output may be line (then the left neighbour is the
/// clamped value).
void ClampSpikes(uint16_t* output, const uint16_t* line, const uint16_t* above, const uint16_t* below,
                 uint32_t* defectBits, int32_t count);
/// ClampSpikes of a buffer line against line - 2 * stride and line + 2 * stride.
void ClampLineSpikes(uint16_t* output, const uint16_t* line, int32_t stride, uint32_t* defectBits, int32_t count);

/// The nine-line noise-spot filter: dark pixels (below 128 x strength) that stand out of a
/// smooth neighbourhood are replaced by the local weighted mean scaled to their colour.
/// lines[4] is the centre line; strength 0 copies it; pixels 0 .. 3 and the last four are
/// copied. output must not be one of the lines.
void FilterNoiseSpotsLines(uint16_t* output, const uint16_t* const lines[9], int32_t count, uint16_t strength);
/// The same over the lines centre - 4 * stride .. centre + 4 * stride of a buffer.
void FilterNoiseSpots(uint16_t* output, const uint16_t* centre, int32_t stride, int32_t count, uint16_t strength);

/// Fills the pixels of bad columns of kinds 4 and 6 that apply to the line (upper part:
/// line >= first line; lower part: line <= first line) and lie in 3 .. width - 3, each from
/// its diagonal neighbours.
void FillBadColumnPixels(uint16_t* target, const uint16_t* above, const uint16_t* below, const sQFBadColumn* records,
                         int32_t recordCount, int32_t threshold, int32_t width, int32_t line, bool upper);
/// target[column] becomes the mean of the middle two of its four diagonal same-colour
/// neighbours when it differs from it by less than threshold.
void FillPixelFromDiagonals(uint16_t* target, const uint16_t* above, const uint16_t* below, int32_t threshold,
                            int32_t column);

/// The level fix of one bad-column pixel: when its column's mean lies between 0.25 and 2.5
/// standard deviations away from the mean of its own colour in the (2 radius + 1)-square
/// window, and every colour of the window is flat, the pixel becomes that mean. The
/// window's radius lines and columns on every side must lie inside the buffer.
void FixColumnPixelLevel(uint16_t* pixel, int32_t stride, int32_t radius);

#pragma once
// Neighbourhood filters of one image row: smoothing, diagonal detail, 3 x 3 medians,
// minimum/maximum clamps and a 5 x 5 integer kernel. Each takes a pointer to the first sample
// of a row inside an image, so that the rows above and below are reachable at minus and plus
// the stride (in samples), and writes `width` outputs. The caller keeps the rows above and
// below inside the image.
//
// The SSE2 filters work eight 16-bit or four float samples at a time and take any width (the
// samples past the last full group, and the row ends, go through the same arithmetic one by
// one); no alignment is needed. Each has a scalar twin that gives the same results. The float
// filters have AVX2 forms too, eight samples at a time with the same results, to be called
// only where the processor has AVX2 (ProcessorHasAvx2).

#include <cstdint>

/// (4 c + 2 (left + right + above + below) + the four diagonal neighbours) >> 4; the first and
/// last outputs are 0.
void SmoothRow3x3(const uint16_t* row, uint16_t* out, int32_t stride, int32_t width);
/// floor((4 c - the four diagonal neighbours) / 8); the first and last outputs are 0.
void DiagonalDetailRow(const uint16_t* row, int16_t* out, int32_t stride, int32_t width);
/// The median of the medians of (x-1, x, x+1) in the rows above, at and below; the first and
/// last outputs are copied from the row.
void FilterRow3x3(const uint16_t* row, uint16_t* out, int32_t stride, int32_t width);
/// Sum over dy, dx in -2..2 of coef[(dy + 2) * 5 + dx + 2] times the sample at dx * step,
/// dy * stride from p, shifted right arithmetically by shift.
int32_t Convolve5x5(const uint16_t* p, int32_t step, int32_t stride, const int32_t coefficients[25], int32_t shift);

/// With avg(a, b) = (a + b + 1) >> 1: w = avg(avg(c, below), avg(c, above)) per column, then
/// avg(avg(w[x], w[x+1]), avg(w[x], w[x-1])); a w beyond the row ends counts as 0.
void SmoothRow3x3SSE2(const uint16_t* row, int16_t* out, int32_t stride, int32_t width);
void SmoothRow3x3Scalar(const uint16_t* row, int16_t* out, int32_t stride, int32_t width);
/// With w = avg(above, below): (c >> 1) - (avg(w[x-1], w[x+1]) >> 1); a w beyond the row ends
/// counts as 0.
void DiagonalDetailRowSSE2(const uint16_t* row, int16_t* out, int32_t stride, int32_t width);
void DiagonalDetailRowScalar(const uint16_t* row, int16_t* out, int32_t stride, int32_t width);

/// s = above + 2 c + below per column, then (s[x-1] + 2 s[x] + s[x+1]) / 16; the edge columns
/// stand in for the missing ones beyond the row ends.
void SmoothRow3x3FloatSSE2(const float* row, float* out, int32_t stride, int32_t width);
void SmoothRow3x3FloatScalar(const float* row, float* out, int32_t stride, int32_t width);
void SmoothRow3x3FloatAvx2(const float* row, float* out, int32_t stride, int32_t width);
/// The median of the column medians of (above, c, below) at x-1, x and x+1; the edge columns
/// stand in for the missing ones.
void MedianRow3x3FloatSSE2(const float* row, float* out, int32_t stride, int32_t width);
void MedianRow3x3FloatScalar(const float* row, float* out, int32_t stride, int32_t width);
void MedianRow3x3FloatAvx2(const float* row, float* out, int32_t stride, int32_t width);
/// The maximum and minimum of (x-1, x, x+1) of one row. Left of sample 0 stands sample 3 (the
/// last sample of a shorter row), right of the last sample 0.
void MinMaxRow3FloatSSE2(const float* row, float* maxOut, float* minOut, int32_t width);
void MinMaxRow3FloatScalar(const float* row, float* maxOut, float* minOut, int32_t width);
void MinMaxRow3FloatAvx2(const float* row, float* maxOut, float* minOut, int32_t width);
/// c clamped to [min(left, right, minAbove, minBelow), max(left, right, maxAbove, maxBelow)],
/// the four rows being MinMaxRow3 outputs of the neighbouring rows; left and right as in
/// MinMaxRow3.
void ClampRowToNeighboursSSE2(const float* row, const float* maxAbove, const float* minAbove,
                              const float* maxBelow, const float* minBelow, float* out, int32_t width);
void ClampRowToNeighboursScalar(const float* row, const float* maxAbove, const float* minAbove,
                                const float* maxBelow, const float* minBelow, float* out, int32_t width);
void ClampRowToNeighboursAvx2(const float* row, const float* maxAbove, const float* minAbove,
                              const float* maxBelow, const float* minBelow, float* out, int32_t width);

#pragma once
// Texture continuation across a defective column: where a regular fine texture (a woven or
// printed pattern) crosses the column, the missing pixel is predicted from the dominant
// periodic component of a signal along its line, so that the pattern runs on instead of
// blurring into a visible line.
//
// The signal interleaves the line's own pixels (even samples) with the vertical averages of
// the lines above and below (odd samples); the pixel itself takes part with its current
// value. The predictors only read the buffer: 1 line above and below the pixel and 16 (or
// 12) pixels left and right of it in memory order must be readable.

#include <cstdint>

/// The 34-sample predictor with 25-tap band and smoothing filters. Returns the pixel's current
/// value when the neighbourhood is black, flat or not clearly periodic; a prediction always
/// lies between the smallest and largest sample of the signal.
uint16_t TexturePredict34(const uint16_t* pixel, int32_t stride);

/// The 26-sample predictor with recursive band filters, with the same contract.
uint16_t TexturePredict26(const uint16_t* pixel, int32_t stride);

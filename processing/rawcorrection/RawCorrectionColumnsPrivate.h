#pragma once
// The decisions inside the interpolation of defective columns, shared with its tests.

#include <array>
#include <cstdint>
#include <span>

namespace ColumnInterpolation {

constexpr int32_t kDirections = 14;

/// True when the 4 x 4 grid turned by 45 degrees around the pixel (the pixel itself not
/// among it) carries a fine pattern: its highest-sequency Walsh-Hadamard coefficients
/// outweigh all lower ones and 1/32 of the mean level.
bool HasHighFrequencyPattern(const uint16_t* pixel, int32_t stride);

/// Bit k set for every direction whose weighted cost is at most the threshold: the larger of
/// 1.5 times the smallest cost and the second smallest (so at least two directions qualify).
uint32_t ContributingDirections(const std::array<int32_t, kDirections>& cost);

/// The mean of the estimates, from four on without the largest and the smallest non-zero one
/// (an estimate of 0 counts but is never dropped), limited to 0 ... 65535. An empty list
/// gives -1.
int32_t TrimmedMean(std::span<const int64_t> estimates);

}  // namespace ColumnInterpolation

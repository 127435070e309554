#pragma once
// A 5 x 5 integer kernel over a 16-bit image addressed by two steps, so that the same call
// serves mosaic planes, interleaved samples and transposed walks.

#include <cstdint>

/// The sum of weights[5 * (dy + 2) + (dx + 2)] * centre[dx * columnStep + dy * rowStep] over
/// dx, dy = -2 ... 2, taken in 32-bit two's-complement arithmetic and shifted right by shift
/// as an unsigned value. A caller that expects a signed sum reads the result as int32_t with
/// shift 0. The 25 positions must lie inside the caller's buffer.
uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep, const int32_t weights[25],
                        uint32_t shift);

#pragma once
// Helpers shared by the line corrections: pixel ranges and defect-bit words.

#include "core/image/MsbBits.h"

#include <algorithm>
#include <cstdint>

namespace linecorrection {

using Bits = MsbBits<uint32_t>;

/// The pixels [first, end) that an operation of count pixels from start covers.
struct sRange {
    int32_t first = 0;
    int32_t end = 0;
};

inline sRange RangeOf(int32_t count, int32_t start)
{
    const int32_t first = start > 0 ? start : 0;
    return {first, first + std::max(count, 0)};
}

/// Clears the bits of [first, end): bit by bit up to the next word boundary, then whole
/// words up to the word that holds the last pixel.
inline void ClearBits(uint32_t* bits, sRange r)
{
    if (bits == nullptr || r.end <= r.first)
        return;
    int32_t x = r.first;
    for (; x < r.end && x % 32 != 0; ++x)
        Bits::Clear(bits, x);
    for (int32_t w = x / 32; x < r.end && w <= (r.end - 1) / 32; ++w)
        bits[w] = 0;
}

inline void Mark(uint32_t* bits, int32_t x)
{
    if (bits != nullptr)
        Bits::Set(bits, x);
}

template <typename T>
T Clamp(T v, T lo, T hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace linecorrection

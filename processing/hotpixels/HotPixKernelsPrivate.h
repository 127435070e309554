#pragma once
// Helpers the hot-pixel kernel files share.

#include <cmath>
#include <cstdint>

namespace HotPix {

/// A double truncated toward zero and clamped to int32 (0 for NaN), so that no threshold
/// conversion is undefined, whatever the parameters.
inline int32_t TruncToInt32(double x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return int32_t(x);
}

/// Zeros among the 25 pixels of the 5 x 5 window around p (all colours); s in pixels.
int32_t WindowZeros(const uint16_t* p, int64_t s);

}  // namespace HotPix

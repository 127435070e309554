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

/// The line analysis of the ridge limits. Line k runs from the centre through near[k] (one
/// pixel away) to far[k] (two away); lines k and 7 - k point in opposite directions. A line
/// whose far value is below 1 takes no part.
struct sRidgeLines {
    double maxNear = 0;   // the largest near value (at least near[0])
    double maxFar = 0;    // the largest far value (at least far[0])
    double gap = 0;       // the largest near - far, at least 0
    double lineTerm = 0;  // the largest extrapolation (at least 1), raised across a ridge, lowered in a valley
};
sRidgeLines RidgeLines(const double near[8], const double far[8], double maxRidgeContrib);

/// Zeros among the 25 pixels of the 5 x 5 window around p (all colours); s in pixels.
int32_t WindowZeros(const uint16_t* p, int64_t s);

}  // namespace HotPix

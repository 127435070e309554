#pragma once
// Pieces of the colour correction that the portable and the SSE2 row routines share.

#include "core/image/ColorCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vectormethods {

/// A curve index: truncated, 65535 for 65536 or more, 0 for zero, less or NaN.
inline uint16_t CurveIndex(double v)
{
    // Selections the compiler turns into max and min (a NaN fails the first test and
    // becomes 0); every value in 65535..65536 truncates to 65535 as the limit does.
    const double low = v > 0.0 ? v : 0.0;
    const double limited = low < 65535.0 ? low : 65535.0;
    return uint16_t(int32_t(limited));
}

/// The correction's numbers in the form the pixel loop uses.
struct sCorrectionConstants {
    explicit sCorrectionConstants(const CColorCorrection& cc);
    double m[9];
    double s;
    /// N[1], N[2], N[4], N[5], N[7], N[8], each divided by the chroma scale.
    double n[6];
    int32_t width;
    double uMax;
    double vMax;
    /// 1 / (fDesatHigh - fDesatLow).
    double rampScale;
    /// The largest curve index.
    double indexLimit = 65535.0;
};

/// The colour correction's default output for groups x 16 pixels in AVX-512 (on processors for
/// which ProcessorHasAvx512), bit for bit the
/// samples of the groups of four (VectorMethodsAVX512.cpp); with curves (R, G, B, 65536
/// entries each) every input sample is first looked up in its channel's curve. The caller has
/// checked the correction as the groups of four need it (usable, the cell index within 16
/// bits); out may be in.
void CorrectWideGroups(const CColorCorrection& cc, const sCorrectionConstants& k, uint16_t* out, const uint16_t* in,
                       int32_t groups, bool skipLuminanceLimit, const uint16_t* const* curves);

/// The output modes that debug value 37 selects; any other value is the default.
enum eOutputMode : int { kDefaultOutput = 0, kMatrixOutput = 15, kLuminanceOutput = 30, kCurve2Output = 40 };
inline eOutputMode OutputModeOf(uint16_t value)
{
    if (value == 15)
        return kMatrixOutput;
    if (value == 30)
        return kLuminanceOutput;
    if (value >= 40 && value <= 50)
        return kCurve2Output;
    return kDefaultOutput;
}

}  // namespace vectormethods

#pragma once
// Pieces of the colour correction that the portable and the SSE2 row routines share.

#include <cstdint>

class CColorCorrection;

namespace vectormethods {

/// A curve index: truncated, 65535 for 65536 or more, 0 for zero, less or NaN.
uint16_t CurveIndex(double v);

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
};

/// One pixel of ColorCorrectRow in double precision with the output mode of debug value 37.
void CorrectPixel(const CColorCorrection& cc, const sCorrectionConstants& k, uint16_t mode, bool skipLuminanceLimit,
                  double R, double G, double B, uint16_t* out);

}  // namespace vectormethods

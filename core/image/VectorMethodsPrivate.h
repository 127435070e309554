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
};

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

/// One pixel of ColorCorrectRow in double precision with one output mode.
template <eOutputMode mode, bool skipLuminanceLimit>
inline void CorrectPixel(const CColorCorrection& cc, const sCorrectionConstants& k, double R, double G, double B,
                         uint16_t* out)
{
    const double Y = k.m[0] * R + k.m[1] * G + k.m[2] * B;
    if (!(Y > 0.0)) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    const double U = k.m[3] * R + k.m[4] * G + k.m[5] * B;
    const double V = k.m[6] * R + k.m[7] * G + k.m[8] * B;
    // The deviation from the mean and the mean, both times 3: exact in integers, and their
    // ratio is dev / mean without dividing by 3.
    const double sum = R + G + B;
    const double dev3 =
        std::max(std::max(std::fabs(3.0 * R - sum), std::fabs(3.0 * G - sum)), std::fabs(3.0 * B - sum));
    // Written as selections so that the compiler need not branch on every pixel.
    const double ramp = (dev3 / sum - cc.fDesatLow) * k.rampScale;
    double f = sum * cc.fDesatHigh > dev3 ? ramp : 1.0;
    if constexpr (!skipLuminanceLimit) {
        const double mid = cc.fLumLin * Y + cc.fLumQuad * Y * Y + cc.fLumConst;
        const double low = cc.fLumLowSlope * Y;
        const double L = Y > cc.fLumHigh ? 1.0 : (Y > cc.fLumLow ? mid : low);
        f = std::min(L, f);
    }
    f = std::max(0.0, f);
    const double sy = k.s / Y;
    // At most the last cell but one, then at least 0 (a NaN position fails the test and is 0).
    const double tu = U * sy - cc.fTableULow, tv = V * sy - cc.fTableVLow;
    const double u = tu > 0.0 ? (tu < k.uMax ? tu : k.uMax) : 0.0;
    const double v = tv > 0.0 ? (tv < k.vMax ? tv : k.vMax) : 0.0;
    const int32_t iu = int32_t(u), iv = int32_t(v);
    const double fu = u - iu, fv = v - iv;
    const double* t = cc.fChromaTable.data() + 2 * (size_t(iv) * k.width + iu);
    const double* t2 = t + 2 * k.width;
    const double a0 = t[0] + fu * (t[2] - t[0]), a1 = t2[0] + fu * (t2[2] - t2[0]);
    const double b0 = t[1] + fu * (t[3] - t[1]), b1 = t2[1] + fu * (t2[3] - t2[1]);
    const double A = a0 + fv * (a1 - a0);
    const double Bq = b0 + fv * (b1 - b0);
    const double P = Y * f * A, Q = Y * f * Bq;
    const uint16_t ir = CurveIndex(Y + k.n[0] * P + k.n[1] * Q);
    const uint16_t ig = CurveIndex(Y + k.n[2] * P + k.n[3] * Q);
    const uint16_t ib = CurveIndex(Y + k.n[4] * P + k.n[5] * Q);
    const uint16_t* c1 = cc.fCurve1.data();
    const uint16_t* c2 = cc.fCurve2.data();
    if constexpr (mode == kMatrixOutput) {
        const double r = c1[ir], g = c1[ig], b = c1[ib];
        out[0] = c2[CurveIndex(1.26915 * r - 0.10988 * g - 0.15994 * b)];
        out[1] = c2[CurveIndex(-0.13881 * r + 1.13687 * g + 0.00194 * b)];
        out[2] = c2[CurveIndex(0.00011 * r - 0.06228 * g + 1.06672 * b)];
    } else if constexpr (mode == kLuminanceOutput) {
        const double yc = std::min(Y, 65535.0);
        const double d = c1[CurveIndex(yc)] - yc;
        out[0] = c2[CurveIndex(Y + k.n[0] * P + k.n[1] * Q + d)];
        out[1] = c2[CurveIndex(Y + k.n[2] * P + k.n[3] * Q + d)];
        out[2] = c2[CurveIndex(Y + k.n[4] * P + k.n[5] * Q + d)];
    } else if constexpr (mode == kCurve2Output) {
        const double r = c1[ir], g = c1[ig], b = c1[ib];
        const double lum = std::clamp(0.29876 * r + 0.58661 * g + 0.11463 * b, 0.0, 65535.0);
        const double d = c2[CurveIndex(lum)] - lum;
        out[0] = uint16_t(std::clamp(r + d, 0.0, 65535.0));
        out[1] = ig == 0 ? 0 : uint16_t(std::clamp(g + d, 0.0, 65535.0));
        out[2] = uint16_t(std::clamp(b + d, 0.0, 65535.0));
    } else {
        out[0] = c1[ir];
        out[1] = c1[ig];
        out[2] = c1[ib];
    }
}


}  // namespace vectormethods

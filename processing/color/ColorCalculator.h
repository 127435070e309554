#pragma once
// CColorCalculator: one colour held as relative CIE XYZ (a space's white has Y = 1). It takes
// the colour from RGB in one of eight working spaces (linear, or encoded by the space's
// transfer curve) and gives it back as CIE L*a*b* against one of the standard whites.
//
// RGB spaces: 0 Adobe RGB (1998), 1 sRGB, 2 the program's own wide RGB, 3 ECI RGB v2 (L*
// curve), 4 ProPhoto RGB, 5 Wide Gamut RGB, 6 an XYZ-like RGB, 7 a very wide RGB; any other
// index is taken as 2. Whites: 0 A, 1 B, 2 C, 3 D50, 4 D55, 5 D65, 6 D75, 7 E, 8 F2, 9 F7,
// 10 F11; any other index is D50.

#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Vector.h"

#include <cstdint>

class CColorCalculator {
public:
    /// 216 / 24389 and 24389 / 27: where the CIE lightness turns from its linear to its cube-root
    /// part, and the slope of the linear part.
    static constexpr double kEpsilon = 216.0 / 24389.0;
    static constexpr double kKappa = 24389.0 / 27.0;
    static constexpr int32_t kRGBSpaceCount = 8;
    static constexpr int32_t kWhitePointCount = 11;
    static constexpr int32_t kDefaultWhiteIndex = 3;  // D50

    CColorCalculator() = default;
    virtual ~CColorCalculator() = default;

    static CVector3 GetWhitePoint(int32_t whiteIndex);
    /// Linear RGB to D50-relative XYZ; rows X, Y, Z.
    static CMatrix3x3 GetRGBToXYZMatrix(int32_t rgbSpace);
    /// The space's transfer curve decoded: sRGB's, the L* curve of space 3, else gamma 2.2.
    static double ToLinear(int32_t rgbSpace, double encoded);

    /// XYZ = matrix × rgb, the values first decoded by the space's curve unless `linear`.
    void SetRGB(double r, double g, double b, int32_t rgbSpace, bool linear = false);
    void SetXYZ(const CVector3& xyz) { fXYZ = xyz; }
    const CVector3& GetXYZ() const { return fXYZ; }

    /// The colour difference of two (L*, a*, b*) triples by formula: 0 the Euclidean distance
    /// (CIE76), 1 the distance in the a*b* plane, 2 the absolute lightness difference, 5
    /// CIEDE2000 with kL = kC = kH = 1; -1 for any other formula.
    static double DeltaE(const CVector3& lab1, const CVector3& lab2, int32_t formula);

    /// The colour from (L*, a*, b*) relative to the white of `whiteIndex` (D50 by default).
    void SetLab(const CVector3& lab, int32_t whiteIndex = kDefaultWhiteIndex);
    /// The colour of a reflectance spectrum in percent (count values from `firstWavelength`
    /// nm, `step` nm apart) lit by the white of `illuminant` and seen by the CIE 1931 2°
    /// observer (observer 0), normalised so that a perfect reflector gives that white. The
    /// number of samples used, or -1 (colour unchanged) for no values, a step that is not
    /// positive, another observer, or a range that misses 360 to 830 nm.
    int32_t SetSpectrum(const double* values, int32_t firstWavelength, int32_t step, int32_t count,
                        int32_t illuminant = kDefaultWhiteIndex, int32_t observer = 0);
    /// The colour as linear RGB of the space (transfer curve not applied), each component
    /// clamped to 0..1.
    CVector3 GetLinearRGB(int32_t rgbSpace) const;

    /// The colour as (L*, a*, b*) relative to the white.
    CVector3 GetLab(const CVector3& white) const;
    CVector3 GetLab(int32_t whiteIndex) const { return GetLab(GetWhitePoint(whiteIndex)); }

private:
    CVector3 fXYZ;
    // Kept for the record's layout; the operations here do not use them.
    [[maybe_unused]] int64_t fReserved = 0;
    [[maybe_unused]] bool fOutOfGamut = false;
    [[maybe_unused]] int32_t fReservedInt = 0;
    [[maybe_unused]] bool fReservedFlag = true;
};

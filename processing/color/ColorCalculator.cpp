/*
 * Converts one colour between RGB, CIE XYZ, L*a*b* and reflectance spectra, and measures the
 * difference of two L*a*b* colours. SetRGB, SetLab and SetSpectrum each overwrite the same stored
 * XYZ, which GetLab and GetLinearRGB then read without changing it, so a setter has to run first.
 * Nothing adapts the stored XYZ from one white to another: the RGB matrices are relative to D50,
 * while SetLab and SetSpectrum scale to whichever white the caller names. DeltaE and the table
 * lookups are independent of the stored colour.
 */
#include "processing/color/ColorCalculator.h"

#include <cmath>

namespace {

// The standard whites, in white-index order; the constants are shared by every colour unit.
const CVector3* const kWhitePoints[CColorCalculator::kWhitePointCount] = {
    &kWhitePointA,   &kWhitePointB, &kWhitePointC,  &kWhitePointD50, &kWhitePointD55, &kWhitePointD65,
    &kWhitePointD75, &kWhitePointE, &kWhitePointF2, &kWhitePointF7,  &kWhitePointF11};

constexpr int32_t kDefaultRGBSpace = 2;
constexpr int32_t kDefaultWhite = 3;  // D50

enum class eTransfer { kGamma22, kSRGB, kLightness };

struct sRGBSpace {
    double matrix[9];
    eTransfer transfer;
};

// The order is the public space index. Each matrix row sums to the matching component of the D50
// white, for example 0.43604 + 0.38512 + 0.14305 = 0.96421 for X in sRGB, so equal linear r, g and
// b give a D50 neutral. A new entry must keep that property.
const sRGBSpace kRGBSpaces[CColorCalculator::kRGBSpaceCount] = {
    // Adobe RGB (1998)
    {{0.60974, 0.20528, 0.14919, 0.31111, 0.62567, 0.06322, 0.01947, 0.06087, 0.74457}, eTransfer::kGamma22},
    // sRGB
    {{0.43604, 0.38512, 0.14305, 0.22249, 0.71690, 0.06061, 0.01393, 0.09708, 0.71391}, eTransfer::kSRGB},
    // the program's own wide RGB
    {{0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724}, eTransfer::kGamma22},
    // ECI RGB v2
    {{0.65027, 0.17804, 0.13588, 0.32028, 0.60205, 0.07767, 0, 0.06783, 0.75708}, eTransfer::kLightness},
    // ProPhoto RGB
    {{0.79767, 0.13519, 0.03134, 0.28804, 0.71188, 0.00009, 0, 0, 0.82491}, eTransfer::kGamma22},
    // Wide Gamut RGB
    {{0.71646, 0.101, 0.14674, 0.25871, 0.72472, 0.01657, 0, 0.05121, 0.7737}, eTransfer::kGamma22},
    // XYZ-like RGB
    {{0.96408, 0.00008, 0.00005, 0.00006, 0.99986, 0.00008, -0.00002, 0.00003, 0.82487}, eTransfer::kGamma22},
    // very wide RGB
    {{0.87226, 0.07622, 0.01574, 0.28112, 0.69989, 0.01899, 0, 0, 0.82521}, eTransfer::kGamma22},
};

const sRGBSpace& Space(int32_t index)
{
    return kRGBSpaces[index >= 0 && index < CColorCalculator::kRGBSpaceCount ? index : kDefaultRGBSpace];
}

constexpr double kPi = 3.14159265358979323846;

double Degrees(double radians) { return radians * 180.0 / kPi; }
double Radians(double degrees) { return degrees * kPi / 180.0; }

// The hue angle of (a, b) in degrees, 0..360; 0 for the neutral axis.
double HueAngle(double a, double b)
{
    if (a == 0.0 && b == 0.0)
        return 0.0;
    // atan2 gives -180 to 180, so negative angles are moved up a full turn: -90 becomes 270.
    const double h = Degrees(std::atan2(b, a));
    return h < 0.0 ? h + 360.0 : h;
}

// CIEDE2000 (G. Sharma, W. Wu, E. N. Dalal, "The CIEDE2000 colour-difference formula", 2005),
// with the parametric factors 1.
double DeltaE2000(const CVector3& lab1, const CVector3& lab2)
{
    const double c1 = std::hypot(lab1.y, lab1.z), c2 = std::hypot(lab2.y, lab2.z);
    const double cMean = (c1 + c2) / 2.0;
    const double cMean7 = std::pow(cMean, 7.0);
    // g falls from 0.5 near the neutral axis to almost 0 at high chroma, so a* is stretched by up
    // to 1.5 for near-grays and hardly at all for vivid colours. Hue and chroma below use the
    // stretched a*.
    const double g = 0.5 * (1.0 - std::sqrt(cMean7 / (cMean7 + std::pow(25.0, 7.0))));
    const double a1 = (1.0 + g) * lab1.y, a2 = (1.0 + g) * lab2.y;
    const double cp1 = std::hypot(a1, lab1.z), cp2 = std::hypot(a2, lab2.z);
    const double hp1 = HueAngle(a1, lab1.z), hp2 = HueAngle(a2, lab2.z);

    const double dL = lab2.x - lab1.x;
    const double dC = cp2 - cp1;
    double dh = 0.0;
    // A neutral colour has no hue, so when either chroma is 0 the hue difference stays 0.
    // Otherwise the difference takes the short way round: hues 350 and 20 give -330, which becomes
    // 30.
    if (cp1 * cp2 != 0.0) {
        dh = hp2 - hp1;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    // Turns the hue angle into a chord length in the units of chroma: two colours of chroma 20
    // that lie 60 degrees apart give 2 * 20 * sin(30) = 20.
    const double dH = 2.0 * std::sqrt(cp1 * cp2) * std::sin(Radians(dh / 2.0));

    const double lMean = (lab1.x + lab2.x) / 2.0;
    const double cpMean = (cp1 + cp2) / 2.0;
    // With a neutral colour involved the sum is left undivided, because the neutral's hue is 0 and
    // the sum is then the other colour's hue. Otherwise the mean must lie on the shorter arc: 350
    // and 20 sum to 370, and (370 - 360) / 2 gives 5, not 185.
    double hMean = hp1 + hp2;
    if (cp1 * cp2 != 0.0) {
        if (std::fabs(hp1 - hp2) <= 180.0)
            hMean /= 2.0;
        else
            hMean = hMean < 360.0 ? (hMean + 360.0) / 2.0 : (hMean - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos(Radians(hMean - 30.0)) + 0.24 * std::cos(Radians(2.0 * hMean)) +
                     0.32 * std::cos(Radians(3.0 * hMean + 6.0)) - 0.20 * std::cos(Radians(4.0 * hMean - 63.0));
    const double dTheta = 30.0 * std::exp(-std::pow((hMean - 275.0) / 25.0, 2.0));
    const double cpMean7 = std::pow(cpMean, 7.0);
    const double rc = 2.0 * std::sqrt(cpMean7 / (cpMean7 + std::pow(25.0, 7.0)));
    const double l50 = (lMean - 50.0) * (lMean - 50.0);
    // The lightness weight is 1 at a mean L* of 50 and grows towards both ends, to about 1.75 at
    // 100, so equal steps count less in very dark or very light colours.
    const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    const double sc = 1.0 + 0.045 * cpMean;
    const double sh = 1.0 + 0.015 * cpMean * t;
    // Couples the chroma and hue terms for blues: dTheta peaks at a mean hue of 275 degrees and
    // fades quickly on either side.
    const double rt = -std::sin(Radians(2.0 * dTheta)) * rc;
    const double l = dL / sl, c = dC / sc, h = dH / sh;
    return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

double LabF(double t)
{
    return t > CColorCalculator::kEpsilon ? std::cbrt(t) : (CColorCalculator::kKappa * t + 16.0) / 116.0;
}

double LabFInverse(double f)
{
    // Tests the cube of f, not f, because kEpsilon is a limit on the XYZ ratio. This is the same
    // switch point that LabF uses, so the two functions undo each other.
    return f * f * f > CColorCalculator::kEpsilon ? f * f * f : (116.0 * f - 16.0) / CColorCalculator::kKappa;
}

// The CIE 1931 2° colour-matching functions as the multi-lobe Gaussian fit of Wyman, Sloan
// and Shirley ("Simple analytic approximations to the CIE XYZ color matching functions",
// 2013), within about 1 % of the tabulated values over the visible range.
double Lobe(double wavelength, double mean, double sigmaBelow, double sigmaAbove)
{
    const double t = (wavelength - mean) / (wavelength < mean ? sigmaBelow : sigmaAbove);
    return std::exp(-0.5 * t * t);
}

CVector3 MatchingFunctions(double w)
{
    return {1.056 * Lobe(w, 599.8, 37.9, 31.0) + 0.362 * Lobe(w, 442.0, 16.0, 26.7) - 0.065 * Lobe(w, 501.1, 20.4, 26.2),
            0.821 * Lobe(w, 568.8, 46.9, 40.5) + 0.286 * Lobe(w, 530.9, 16.3, 31.1),
            1.217 * Lobe(w, 437.0, 11.8, 36.0) + 0.681 * Lobe(w, 459.0, 26.0, 13.8)};
}

// The relative power of the light: Planck's law at the correlated colour temperature of the
// white (from its chromaticity by McCamy's formula). The integrated white is then scaled onto
// the standard white, so the light's spectrum only shapes the colours between.
double LightPower(double wavelengthNm, double kelvin)
{
    const double l = wavelengthNm * 1e-9;
    const double c2 = 1.4388e-2;
    // Planck's constant factor is left out, since SetSpectrum divides by a sum that carries the
    // same weights and any common factor cancels.
    return 1.0 / (l * l * l * l * l * (std::exp(c2 / (l * kelvin)) - 1.0));
}

double CorrelatedTemperature(const CVector3& white)
{
    const double sum = white.x + white.y + white.z;
    const double x = white.x / sum, y = white.y / sum;
    // For D50, with a chromaticity near (0.3457, 0.3585), n is about -0.079 and the result about
    // 5000 K.
    const double n = (x - 0.3320) / (0.1858 - y);
    return 449.0 * n * n * n + 3525.0 * n * n + 6823.3 * n + 5520.33;
}

}  // namespace

void CColorCalculator::SetLab(const CVector3& lab, int32_t whiteIndex)
{
    const CVector3 white = GetWhitePoint(whiteIndex);
    const double fy = (lab.x + 16.0) / 116.0;
    const double fx = fy + lab.y / 500.0;
    const double fz = fy - lab.z / 200.0;
    // kKappa * kEpsilon is 8, the L* where the curve turns linear. An L* of 50 gives fy = 66 / 116
    // = 0.569 and Y = 0.184 of the white.
    const double y = lab.x > CColorCalculator::kKappa * CColorCalculator::kEpsilon ? fy * fy * fy : lab.x / kKappa;
    fXYZ = {white.x * LabFInverse(fx), white.y * y, white.z * LabFInverse(fz)};
}

int32_t CColorCalculator::SetSpectrum(const double* values, int32_t firstWavelength, int32_t step, int32_t count,
                                      int32_t illuminant, int32_t observer)
{
    if (values == nullptr || count < 1 || step < 1 || observer != 0)
        return -1;
    const CVector3 white = GetWhitePoint(illuminant);
    const double kelvin = CorrelatedTemperature(white);
    CVector3 sum, reflector;
    int32_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Computed in double so that a large index times step cannot overflow an int32_t.
        const double w = double(firstWavelength) + double(i) * step;
        // A skipped sample is missing from both sums, so a gap or a non-finite value does not
        // darken the result.
        if (w < 360.0 || w > 830.0 || !std::isfinite(values[i]))
            continue;
        const CVector3 weighted = MatchingFunctions(w) * LightPower(w, kelvin);
        sum = sum + weighted * (values[i] / 100.0);
        reflector = reflector + weighted;
        ++used;
    }
    if (used == 0 || reflector.x <= 0 || reflector.y <= 0 || reflector.z <= 0)
        return -1;
    // Dividing by the perfect reflector's sums makes the result independent of step and sample
    // count: a flat 50 percent spectrum gives exactly half the white. The colour is written only
    // here, after the last failing return.
    fXYZ = {sum.x / reflector.x * white.x, sum.y / reflector.y * white.y, sum.z / reflector.z * white.z};
    return used;
}

CVector3 CColorCalculator::GetLinearRGB(int32_t rgbSpace) const
{
    bool ok = false;
    const CVector3 rgb = GetRGBToXYZMatrix(rgbSpace).SafeInverse(ok) * fXYZ;
    // Written so that NaN fails the first comparison and comes out as 0.
    auto clamp = [](double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; };
    return {clamp(rgb.x), clamp(rgb.y), clamp(rgb.z)};
}

CVector3 CColorCalculator::GetWhitePoint(int32_t whiteIndex)
{
    return *kWhitePoints[whiteIndex >= 0 && whiteIndex < kWhitePointCount ? whiteIndex : kDefaultWhite];
}

CMatrix3x3 CColorCalculator::GetRGBToXYZMatrix(int32_t rgbSpace)
{
    return CMatrix3x3(Space(rgbSpace).matrix);
}

double CColorCalculator::ToLinear(int32_t rgbSpace, double encoded)
{
    switch (Space(rgbSpace).transfer) {
    case eTransfer::kSRGB:
        return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
    case eTransfer::kLightness: {
        // The L* curve on a 0 to 1 scale: 0.08 stands for L* 8, and both branches give about
        // 0.00886 there, so the curve has no jump.
        if (encoded <= 0.08)
            return encoded * 100.0 / kKappa;
        const double f = (encoded + 0.16) / 1.16;
        return f * f * f;
    }
    case eTransfer::kGamma22:
        break;
    }
    return std::pow(encoded, 2.2);
}

void CColorCalculator::SetRGB(double r, double g, double b, int32_t rgbSpace, bool linear)
{
    if (!linear) {
        r = ToLinear(rgbSpace, r);
        g = ToLinear(rgbSpace, g);
        b = ToLinear(rgbSpace, b);
    }
    fXYZ = GetRGBToXYZMatrix(rgbSpace) * CVector3(r, g, b);
}

double CColorCalculator::DeltaE(const CVector3& lab1, const CVector3& lab2, int32_t formula)
{
    const CVector3 d = lab1 - lab2;
    switch (formula) {
    case 0:
        return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    case 1:
        return std::hypot(d.y, d.z);
    case 2:
        return std::fabs(d.x);
    case 5:
        return DeltaE2000(lab1, lab2);
    default:
        // Real differences are never negative, so -1 cannot be mistaken for one.
        return -1.0;
    }
}

CVector3 CColorCalculator::GetLab(const CVector3& white) const
{
    // The white's components are divisors and must not be 0. A colour equal to the white gives 1
    // for all three terms, hence L* = 116 - 16 = 100 with a* and b* at 0.
    const double fx = LabF(fXYZ.x / white.x);
    const double fy = LabF(fXYZ.y / white.y);
    const double fz = LabF(fXYZ.z / white.z);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

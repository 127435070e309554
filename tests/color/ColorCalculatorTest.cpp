// The colour calculator: the spaces' whites, the whites' Lab, the transfer curves and the
// index fallbacks; Lab against LittleCMS's cmsXYZ2Lab, sRGB decoding against LittleCMS's
// parametric sRGB curve, and whole RGB → Lab conversions against transicc with the shipped
// working profile, Adobe RGB and sRGB.
#include "processing/color/ColorCalculator.h"

#include "support/TempFolder.h"
#include "tools/profiles/StandardProfiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// D50 as X, Y, Z with Y = 1, rounded to four decimals and indexed like the rows of the matrices.
// The spectrum test uses the finer 0.96422 and 0.82521; the difference of about 2e-5 vanishes in
// the 5e-4 tolerance used with this array.
constexpr double kD50[3] = {0.9642, 1.0, 0.8252};

// Plain Euclidean distance in Lab, computed here so that the transicc comparison does not lean on
// the calculator's own DeltaE. A difference of (3, 4, 0) gives 5.
double DeltaE(const CVector3& a, const CVector3& b)
{
    const CVector3 d = a - b;
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

}  // namespace

TEST(ColorCalculator, EveryRGBSpaceMapsItsWhiteNearD50)
{
    // Indexes outside 0..7 take the program's own wide RGB (space 2).
    for (int32_t space : {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 1000}) {
        SCOPED_TRACE("space " + std::to_string(space));
        // RGB (1, 1, 1) decodes to (1, 1, 1) in each space, so its XYZ must be the sum of each
        // matrix row. That ties SetRGB to the matrix, and the second check ties the matrix to D50.
        const CMatrix3x3 m = CColorCalculator::GetRGBToXYZMatrix(space);
        CColorCalculator calculator;
        calculator.SetRGB(1, 1, 1, space);
        const CVector3& xyz = calculator.GetXYZ();
        for (int r = 0; r < 3; ++r) {
            const CVector3 row = m.GetRow(r);
            EXPECT_NEAR(xyz[r], row.x + row.y + row.z, 1e-12);
            EXPECT_NEAR(xyz[r], kD50[r], 5e-4);
        }
    }
    // The white check alone cannot show which space an index fell back to, because all the whites
    // lie near D50. The matrices are therefore compared whole, and the last line makes sure that
    // two different spaces do compare unequal.
    EXPECT_TRUE(CColorCalculator::GetRGBToXYZMatrix(8) == CColorCalculator::GetRGBToXYZMatrix(2));
    EXPECT_TRUE(CColorCalculator::GetRGBToXYZMatrix(-1) == CColorCalculator::GetRGBToXYZMatrix(2));
    EXPECT_FALSE(CColorCalculator::GetRGBToXYZMatrix(1) == CColorCalculator::GetRGBToXYZMatrix(2));
}

TEST(ColorCalculator, WhitesAndBlackInLab)
{
    const CVector3 whites[] = {kWhitePointA,   kWhitePointB, kWhitePointC,  kWhitePointD50, kWhitePointD55, kWhitePointD65,
                               kWhitePointD75, kWhitePointE, kWhitePointF2, kWhitePointF7,  kWhitePointF11};
    // The range runs two steps past each end of the eleven-entry table. Outside 0..10 the expected
    // white is D50, the same as index 3.
    for (int32_t index = -2; index <= 12; ++index) {
        SCOPED_TRACE("white " + std::to_string(index));
        const bool inTable = index >= 0 && index <= 10;
        const CVector3 expected = inTable ? whites[index] : kWhitePointD50;
        EXPECT_TRUE(CColorCalculator::GetWhitePoint(index) == expected);
        CColorCalculator calculator;
        // A white divided by itself gives 1 in each channel, so L = 116 * 1 - 16 = 100 while a and
        // b, being differences of equal terms, are 0.
        calculator.SetXYZ(expected);
        const CVector3 white = calculator.GetLab(index);
        EXPECT_NEAR(white.x, 100, 1e-12);
        EXPECT_NEAR(white.y, 0, 1e-12);
        EXPECT_NEAR(white.z, 0, 1e-12);
        // Black lies below epsilon and so takes the linear part of the Lab curve. The cube root
        // alone would give L = -16 here instead of 0.
        calculator.SetRGB(0, 0, 0, 2);
        const CVector3 black = calculator.GetLab(index);
        EXPECT_NEAR(black.x, 0, 1e-12);
        EXPECT_NEAR(black.y, 0, 1e-12);
        EXPECT_NEAR(black.z, 0, 1e-12);
    }
}

TEST(ColorCalculator, TransferCurves)
{
    // The L* curve meets its linear part at 0.08, where both give epsilon.
    const double f = (0.08 + 0.16) / 1.16;
    // Both parts are worked out by hand first: 8 / kappa, and (0.24 / 1.16) cubed, each about
    // 0.008856. Only then is ToLinear held to that value.
    EXPECT_NEAR(0.08 * 100 / CColorCalculator::kKappa, CColorCalculator::kEpsilon, 1e-15);
    EXPECT_NEAR(f * f * f, CColorCalculator::kEpsilon, 1e-15);
    EXPECT_NEAR(CColorCalculator::ToLinear(3, 0.08), CColorCalculator::kEpsilon, 1e-15);
    // The next double above 0.08 is the nearest input on the curved side, so a jump between the
    // two parts would show here.
    EXPECT_NEAR(CColorCalculator::ToLinear(3, std::nextafter(0.08, 1.0)), CColorCalculator::kEpsilon, 1e-12);
    EXPECT_NEAR(CColorCalculator::ToLinear(3, 1.0), 1.0, 1e-15);
    EXPECT_NEAR(CColorCalculator::ToLinear(3, 0.5), std::pow(0.66 / 1.16, 3), 1e-15);

    // Spaces 0, 2, 4 and 7 are plain 2.2 powers, and 8 and -1 fall back to space 2's curve. In
    // space 1 the input 0.04 lies just under the sRGB break at 0.04045, so it is divided by 12.92,
    // giving about 0.0031.
    struct Case {
        int32_t space;
        double encoded;
        double linear;
    } cases[] = {
        {0, 0.5, std::pow(0.5, 2.2)}, {2, 0.25, std::pow(0.25, 2.2)}, {4, 0.75, std::pow(0.75, 2.2)},
        {7, 0.1, std::pow(0.1, 2.2)}, {8, 0.5, std::pow(0.5, 2.2)},   {-1, 0.5, std::pow(0.5, 2.2)},
        {1, 0.04, 0.04 / 12.92},      {1, 1.0, 1.0},                  {1, 0.0, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(CColorCalculator::ToLinear(c.space, c.encoded), c.linear, 1e-15) << c.space << " " << c.encoded;
}

TEST(ColorCalculator, SRGBDecodingEqualsLittleCMSParametricCurve)
{
    // IEC 61966-2-1 as LittleCMS's type-4 parametric curve: Y = (aX + b)^g above d, cX below.
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    ASSERT_NE(curve, nullptr);
    for (int i = 0; i <= 1000; ++i) {
        const double e = i / 1000.0;
        // cmsEvalToneCurveFloat takes and returns a float, so agreement ends at single precision,
        // and 2e-7 leaves room for that rounding.
        EXPECT_NEAR(CColorCalculator::ToLinear(1, e), cmsEvalToneCurveFloat(curve, float(e)), 2e-7) << e;
    }
    cmsFreeToneCurve(curve);
}

TEST(ColorCalculator, LabEqualsLittleCMS)
{
    // The fixed seed repeats the same samples in each run, so a failure can be reproduced. The
    // upper limit of 1.2 also covers values brighter than the white.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.2);
    // Small values reach the linear part below epsilon.
    std::uniform_real_distribution<double> dark(0.0, 0.02);
    for (int32_t whiteIndex : {3, 5, 0}) {
        const CVector3 white = CColorCalculator::GetWhitePoint(whiteIndex);
        // LittleCMS gets the calculator's own white, so the comparison is of the Lab formula alone
        // and not of the white's digits.
        const cmsCIEXYZ cmsWhite = {white.x, white.y, white.z};
        for (int i = 0; i < 1000; ++i) {
            // Each fourth sample draws all three values from the dark range, 250 for each white.
            // That range reaches 0.02, past epsilon at about 0.0089, so both sides of the joint
            // are met.
            std::uniform_real_distribution<double>& d = i % 4 == 0 ? dark : unit;
            const CVector3 xyz(d(random), d(random), d(random));
            CColorCalculator calculator;
            calculator.SetXYZ(xyz);
            const CVector3 lab = calculator.GetLab(whiteIndex);
            const cmsCIEXYZ cmsXyz = {xyz.x, xyz.y, xyz.z};
            cmsCIELab expected;
            cmsXYZ2Lab(&cmsWhite, &expected, &cmsXyz);
            EXPECT_NEAR(lab.x, expected.L, 1e-6);
            EXPECT_NEAR(lab.y, expected.a, 1e-6);
            EXPECT_NEAR(lab.z, expected.b, 1e-6);
        }
    }
}

TEST(ColorCalculator, RGBToLabEqualsTransicc)
{
    // The profiles must be written before transicc runs, since two of the cases below name files
    // in this folder.
    lgtest::TempFolder folder;
    ASSERT_TRUE(standardprofiles::WriteAll(folder.Path()));
    // Primaries, secondaries and a grey ramp, on transicc's 0..255 scale.
    std::vector<CVector3> colours = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {0, 255, 255},
                                     {255, 0, 255}, {255, 255, 0}, {255, 255, 255}, {0, 0, 0}};
    // The ramp runs 8, 24, ... 248, which is 16 greys and, with the eight colours above, 24 in
    // all.
    for (int grey = 8; grey < 255; grey += 16)
        colours.emplace_back(grey, grey, grey);
    // One colour a line. The answers are matched to the colours by position only, so the order
    // here must stay that of the vector.
    std::ostringstream input;
    for (const CVector3& c : colours)
        input << c.x << " " << c.y << " " << c.z << "\n";
    const std::string inputPath = folder / "colours.txt";
    {
        // The file is closed before the command starts; otherwise the text could still sit in the
        // stream's buffer and transicc would read too little.
        FILE* f = std::fopen(inputPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(input.str().c_str(), f);
        std::fclose(f);
    }
    // The file names contain spaces and pass through a shell, hence the single quotes. The / binds
    // tighter than +, so the path is joined before it is quoted. *sRGB is transicc's built-in
    // profile and needs no file.
    struct Case {
        int32_t space;
        std::string profile;  // transicc's input profile
    } cases[] = {
        {2, "'" + folder / "Varnelholm RGB.icc" + "'"},
        {0, "'" + folder / "Adobe RGB (1998).icc" + "'"},
        {1, "*sRGB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // -t1 asks for the relative colorimetric intent, under which the profile's white becomes
        // Lab (100, 0, 0). That is why the result is compared with GetLab(3), the Lab relative to
        // D50.
        const lgtest::CommandResult result =
            lgtest::RunCommand("transicc -v0 -t1 -i" + c.profile + " -o*Lab < '" + inputPath + "' 2>/dev/null");
        ASSERT_EQ(result.status, 0);
        std::istringstream lines(result.output);
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line)) {
            std::istringstream values(line);
            CVector3 expected;
            if (!(values >> expected.x >> expected.y >> expected.z))
                continue;  // the banner
            // Checked before n is used as an index, so surplus numeric lines stop the test instead
            // of reading past the colours.
            ASSERT_LT(n, colours.size());
            const CVector3& rgb = colours[n++];
            CColorCalculator calculator;
            calculator.SetRGB(rgb.x / 255, rgb.y / 255, rgb.z / 255, c.space);
            EXPECT_LT(DeltaE(calculator.GetLab(3), expected), 0.1) << rgb.x << " " << rgb.y << " " << rgb.z;
        }
        // Without this count, empty or short output would pass, because the loop would simply
        // compare fewer colours.
        EXPECT_EQ(n, colours.size());
    }
}

TEST(ColorCalculator, DeltaEFormulas)
{
    // The differences are 3, 4 and 3, so formula 0 gives sqrt(34), about 5.83. Formula 1 gives 5,
    // which is sqrt(16 + 9), and formula 2 gives 3.
    const CVector3 a(50, 20, -10), b(53, 16, -7);
    EXPECT_NEAR(CColorCalculator::DeltaE(a, b, 0), std::sqrt(9.0 + 16 + 9), 1e-12);
    EXPECT_NEAR(CColorCalculator::DeltaE(a, b, 1), 5.0, 1e-12);
    EXPECT_NEAR(CColorCalculator::DeltaE(a, b, 2), 3.0, 1e-12);
    // An unsupported formula answers -1, which no distance can be, so a caller can tell it from a
    // result.
    for (int32_t formula : {-1, 3, 4, 6})
        EXPECT_EQ(CColorCalculator::DeltaE(a, b, formula), -1.0) << formula;
    EXPECT_EQ(CColorCalculator::DeltaE(a, a, 5), 0.0);

    // CIEDE2000 against LittleCMS on 100 pairs, neutral and near-neutral ones among them
    // (the hue angle's special cases), then Sharma's published pairs 1 and 17.
    std::mt19937 rng(2000);
    std::uniform_real_distribution<double> lightness(0, 100), chroma(-110, 110), small(-2, 2);
    for (int i = 0; i < 100; ++i) {
        CVector3 p(lightness(rng), chroma(rng), chroma(rng)), q(lightness(rng), chroma(rng), chroma(rng));
        // A neutral p has zero chroma and therefore no defined hue angle.
        if (i % 10 == 0)
            p.y = p.z = 0;
        // Here q stays within 2 units of p on each axis, which tests small differences.
        if (i % 10 == 1)
            q = CVector3(p.x + small(rng), p.y + small(rng), p.z + small(rng));
        const cmsCIELab lp{p.x, p.y, p.z}, lq{q.x, q.y, q.z};
        EXPECT_NEAR(CColorCalculator::DeltaE(p, q, 5), cmsCIE2000DeltaE(&lp, &lq, 1, 1, 1), 1e-6) << i;
    }
    EXPECT_NEAR(CColorCalculator::DeltaE(CVector3(50, 2.6772, -79.7751), CVector3(50, 0, -82.7485), 5), 2.0425, 1e-4);
    EXPECT_NEAR(CColorCalculator::DeltaE(CVector3(50, 2.5, 0), CVector3(73, 25, -18), 5), 27.1492, 1e-4);
}

TEST(ColorCalculator, LabAndLinearRGBEqualLittleCMS)
{
    // A linear sRGB profile: sRGB's primaries and white, gamma 1.
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    // Gamma 1 leaves the channels linear, so the transform's output can be compared directly with
    // GetLinearRGB. The one curve serves all three channels and is freed once at the end.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE rgb = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // Relative colorimetric maps the D50 Lab white to RGB (1, 1, 1). Without optimisation
    // LittleCMS evaluates the full pipeline rather than a precalculated table.
    cmsHTRANSFORM transform =
        cmsCreateTransform(lab, TYPE_Lab_DBL, rgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(transform, nullptr);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> l(2, 98), ab(-70, 70);
    for (int i = 0; i < 200; ++i) {
        const CVector3 value(l(rng), ab(rng), ab(rng));
        CColorCalculator calculator;
        calculator.SetLab(value, 3);
        const cmsCIELab in{value.x, value.y, value.z};
        cmsCIEXYZ xyz;
        const CVector3 d50 = CColorCalculator::GetWhitePoint(3);
        const cmsCIEXYZ ourWhite{d50.x, d50.y, d50.z};
        cmsLab2XYZ(&ourWhite, &xyz, &in);
        EXPECT_NEAR(calculator.GetXYZ().x, xyz.X, 1e-9);
        EXPECT_NEAR(calculator.GetXYZ().y, xyz.Y, 1e-9);
        EXPECT_NEAR(calculator.GetXYZ().z, xyz.Z, 1e-9);
        double out[3];
        cmsDoTransform(transform, &in, out, 1);
        const CVector3 ours = calculator.GetLinearRGB(1);
        // Many of these random Lab values lie outside sRGB, and LittleCMS returns doubles below 0
        // or above 1 for them. The calculator limits its result to 0..1, so the reference is
        // clamped the same way first.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(ours[c], std::clamp(out[c], 0.0, 1.0), 2e-3) << i << " " << c;
    }
    cmsDeleteTransform(transform);
    cmsCloseProfile(lab);
    cmsCloseProfile(rgb);
    cmsFreeToneCurve(linear);
}

TEST(ColorCalculator, SpectraIntegrateUnderTheLight)
{
    // Thirty-six samples from 380 nm in steps of 10 end at 730 nm, and index 22 is 380 + 220 = 600
    // nm. Reflectances are in percent, so 40.0 means a share of 0.4.
    std::vector<double> flat(36, 40.0), red(36, 4.0);
    for (int i = 22; i < 36; ++i)  // 600 nm on
        red[size_t(i)] = 80.0;
    CColorCalculator calculator;
    // A flat reflectance is that share of the light's white.
    ASSERT_EQ(calculator.SetSpectrum(flat.data(), 380, 10, 36, 3, 0), 36);
    EXPECT_NEAR(calculator.GetXYZ().x, 0.4 * 0.96422, 1e-12);
    EXPECT_NEAR(calculator.GetXYZ().y, 0.4, 1e-12);
    EXPECT_NEAR(calculator.GetXYZ().z, 0.4 * 0.82521, 1e-12);
    ASSERT_GT(calculator.SetSpectrum(red.data(), 380, 10, 36, 3, 0), 0);
    const CVector3 lab = calculator.GetLab(3);
    EXPECT_GT(lab.y, 30);  // red
    EXPECT_GT(lab.z, 20);  // and yellowish: an orange-red patch
    // Refused: no step, another observer, a range outside the visible.
    const CVector3 before = calculator.GetXYZ();
    // Refusals are told by a negative return, while a success returned 36, the number of samples.
    EXPECT_LT(calculator.SetSpectrum(flat.data(), 380, 0, 36, 3, 0), 0);
    EXPECT_LT(calculator.SetSpectrum(flat.data(), 380, 10, 36, 3, 1), 0);
    EXPECT_LT(calculator.SetSpectrum(flat.data(), 900, 10, 36, 3, 0), 0);
    // The compared value is a copy taken after the red patch, so this shows that the refused calls
    // left the stored colour alone.
    EXPECT_EQ(calculator.GetXYZ(), before);
}

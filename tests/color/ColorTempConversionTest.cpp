// Colour temperature and tint: the slider steps, the tint scales and the presets; D65 and the
// ends of the table; temperature to gains and back; whites on the Planckian and daylight loci
// against LittleCMS's cmsTempFromWhitePoint (every 5 K to 6000 K, which covers the 325-mired
// row); gains that are none; the sensor's setup and the
// registered services.
#include "processing/color/ColorTempConversion.h"

#include "color/ColorTestSupport.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "core/records/Neutralization.h"
#include "processing/color/ColorServices.h"
#include "processing/color/RawColorParams.h"
#include "processing/core/ProcessParams.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

struct sWhite {
    double X, Y, Z;
};

sWhite FromUV(double u, double v)
{
    const double d = 2 * u - 8 * v + 4;
    const double x = 3 * u / d, y = 2 * v / d;
    return {x / y, 1.0, (1 - x - y) / y};
}

// The Planckian locus in CIE 1960 (u, v) by Krystek's rational approximation (1000 to 15000 K).
sWhite Planckian(double t)
{
    const double u = (0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) /
                     (1 + 8.42420235e-4 * t + 7.08145163e-7 * t * t);
    const double v = (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) /
                     (1 - 2.89741816e-5 * t + 1.61456053e-7 * t * t);
    return FromUV(u, v);
}

// With the identity as camera matrix, the gains that make a white neutral are 1 / XYZ.
void Temperature(const CColorTempConversion& c, const sWhite& w, int32_t& t, double& d, bool snap = false)
{
    c.CalculateTemperature(t, d, snap, 1 / w.X, 1 / w.Y, 1 / w.Z);
}

double LittleCmsTemperature(const sWhite& w)
{
    const double sum = w.X + w.Y + w.Z;
    const cmsCIExyY xyY{w.X / sum, w.Y / sum, 1.0};
    double t = 0;
    EXPECT_TRUE(cmsTempFromWhitePoint(&t, &xyY));
    return t;
}

}  // namespace

TEST(ColorTemperature, SliderStepsTintsAndPresets)
{
    const std::pair<int32_t, int32_t> steps[] = {{0, 2000},     {-3, 2000},    {70, 5500},   {120, 8000},
                                                 {121, 8100},   {140, 10000},  {150, 20000}, {156, 50000},
                                                 {157, 50000},  {1000, 50000}};
    for (auto [step, kelvin] : steps)
        EXPECT_EQ(ColorTemperatureFromStep(step), kelvin) << step;
    const std::pair<int32_t, int32_t> temperatures[] = {{5500, 70}, {9000, 130}, {50000, 156}, {60000, 156},
                                                        {2000, 0},  {1500, 0},   {5525, 71},   {5524, 70}};
    for (auto [kelvin, step] : temperatures)
        EXPECT_EQ(StepFromColorTemperature(kelvin), step) << kelvin;
    EXPECT_EQ(UvOffsetToTint(0.01), -30);
    EXPECT_EQ(UvOffsetToTint(0.1), -150);
    EXPECT_EQ(UvOffsetToTint(-1.0), 150);
    EXPECT_EQ(TintToUvOffset(0), 0.0);
    EXPECT_DOUBLE_EQ(TintToUvOffset(10), -1.0 / 300);

    const struct {
        int32_t temperature, tint;
    } presets[] = {{5500, 10}, {6500, 10}, {7500, 10}, {2850, 0}, {3800, 21}, {5500, 0}};
    for (uint16_t i = 0; i < 6; ++i) {
        int32_t t = 0, tint = -1;
        ASSERT_TRUE(GetWhiteBalancePreset(i, t, tint)) << i;
        EXPECT_EQ(t, presets[i].temperature) << i;
        EXPECT_EQ(tint, presets[i].tint) << i;
    }
    int32_t t = 123, tint = 456;
    EXPECT_FALSE(GetWhiteBalancePreset(6, t, tint));
    EXPECT_FALSE(GetWhiteBalancePreset(65535, t, tint));
    EXPECT_EQ(t, 123);
    EXPECT_EQ(tint, 456);

    const std::vector<float> table = GetIsotemperatureTable();
    ASSERT_EQ(table.size(), 124u);
    EXPECT_EQ(table[4 * 19], 325.0f);
    EXPECT_EQ(table[4 * 19 + 1], float(CColorTempConversion::k325MiredU));
    EXPECT_EQ(table[4 * 30 + 3], -116.45f);
}

TEST(ColorTemperature, D65AndTheEndsOfTheTable)
{
    const CColorTempConversion identity;
    int32_t t = 0;
    double d = 1;
    Temperature(identity, {0.95047, 1, 1.08883}, t, d);
    EXPECT_EQ(t, 6502);
    EXPECT_NEAR(d, -0.00326, 5e-6);
    // Beyond the 10-mired line, and beyond the 600-mired one.
    Temperature(identity, FromUV(0.17, 0.24), t, d);
    EXPECT_EQ(t, 50000);
    Temperature(identity, FromUV(0.36, 0.362), t, d);
    EXPECT_EQ(t, 1667);
    // Temperature 0 is 100000 mired, far beyond the table: the 0.001 floor keeps the gains
    // finite.
    CVector3 gains;
    identity.CalculateGains(gains, 0, 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(std::isfinite(gains[c]) && gains[c] >= 1.0) << c;
    EXPECT_EQ(gains.Min(), 1.0);
}

TEST(ColorTemperature, GainsAndBackAgain)
{
    // A camera that sees XYZ through a mixing matrix: the conversion undoes it.
    const CColorTempConversion identity;
    const CColorTempConversion camera(CMatrix3x3(0.6, 0.3, 0.1, 0.25, 0.7, 0.05, 0.05, 0.1, 0.9).Inverse());
    for (const CColorTempConversion* c : {&identity, &camera}) {
        for (int32_t kelvin = 2000; kelvin <= 20000; kelvin += kelvin < 8000 ? 7 : 61) {
            for (double tint : {0.0, -0.005, 0.004}) {
                CVector3 gains;
                c->CalculateGains(gains, kelvin, tint);
                int32_t back = 0;
                double tintBack = 0;
                c->CalculateTemperature(back, tintBack, false, gains.x, gains.y, gains.z);
                ASSERT_EQ(back, kelvin) << "tint " << tint;
                ASSERT_NEAR(tintBack, tint, 2e-6) << kelvin;
            }
        }
    }
    // The free functions take the sensor's setup.
    CVector3 a;
    CalculateGainsFromMatrix(a, CMatrix3x3(), 4200, 0.001);
    CVector3 b;
    identity.CalculateGains(b, 4200, 0.001);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(identity.CalculateGains(4200.9, 0.001) == b) << "the stage's form truncates the temperature";
}

TEST(ColorTemperature, WhitesAgainstLittleCms)
{
    const CColorTempConversion identity;
    for (int32_t kelvin = 2000; kelvin <= 20000; kelvin += kelvin < 6000 ? 5 : 50) {
        // Planckian whites to 4000 K, daylight whites from there (LittleCMS's own).
        sWhite w;
        if (kelvin < 4000) {
            w = Planckian(kelvin);
        } else {
            cmsCIExyY xyY;
            ASSERT_TRUE(cmsWhitePointFromTemp(&xyY, kelvin));
            w = {xyY.x / xyY.y, 1.0, (1 - xyY.x - xyY.y) / xyY.y};
        }
        int32_t ours = 0;
        double d = 0;
        Temperature(identity, w, ours, d);
        const double theirs = LittleCmsTemperature(w);
        // LittleCMS's table holds the same 0.24702 at 325 mired, so the two agree there too:
        // to the rounding of our integer kelvin.
        EXPECT_NEAR(ours, theirs, 0.5 + 1e-9) << kelvin;
    }
}

TEST(ColorTemperature, SnapAndGainsThatAreNone)
{
    const CColorTempConversion identity;
    CVector3 gains;
    identity.CalculateGains(gains, 5523, 0.0021);
    int32_t t = 0;
    double d = 0;
    identity.CalculateTemperature(t, d, false, gains.x, gains.y, gains.z);
    ASSERT_EQ(t, 5523);
    identity.CalculateTemperature(t, d, true, gains.x, gains.y, gains.z);
    EXPECT_EQ(t, 5500);
    EXPECT_DOUBLE_EQ(d, TintToUvOffset(UvOffsetToTint(0.0021)));

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (CVector3 bad : {CVector3(0, 1, 1), CVector3(1, -2, 1), CVector3(1, 1, nan), CVector3(inf, 1, 1)}) {
        t = 0;
        d = 1;
        identity.CalculateTemperature(t, d, false, bad.x, bad.y, bad.z);
        EXPECT_EQ(t, 5500);
        EXPECT_EQ(d, 0.0);
    }
    EXPECT_TRUE(lgtest::LogContains("are not all positive and finite"));
    // A camera matrix without an inverse: the identity, logged, and finite gains.
    CColorTempConversion singular(CMatrix3x3(1, 2, 3, 2, 4, 6, 0, 0, 1));
    EXPECT_TRUE(singular.GetBackwardMatrix() == CMatrix3x3());
    EXPECT_TRUE(lgtest::LogContains("has no inverse"));
    singular.CalculateGains(gains, 5000, 0);
    EXPECT_TRUE(std::isfinite(gains.x) && std::isfinite(gains.y) && std::isfinite(gains.z));
}

TEST(ColorTemperature, SensorSetupAndServices)
{
    CRawColorParams::Release();
    // Sensor type 11, variant 4: a LUT whose flash matrix and neutral set the camera's white.
    ColorTest::WriteNameList({{1035, "LUTTableTemp.xml"}});
    ColorTest::WriteLut("LUTTableTemp.xml", "{\"Version\": \"1.0\", \"tf\": 5500, \"vf\": [-0.4, 0, 0.6], "
                                            "\"mf\": [1.2,-1.6,-2, -1.8,1,-1.6, -2,-1.7,1.4]}");
    const CColorTempConversion sensor(11, 4);
    const CMatrix3x3 backward = GetNeutralColorMatrix(11, 4, 0, 0);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(sensor.GetBackwardMatrix().GetElement(i), backward.GetElement(i), 1e-12);
    const CMatrix3x3 product = sensor.GetForwardMatrix() * sensor.GetBackwardMatrix();
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(product.GetElement(i), i % 4 == 0 ? 1.0 : 0.0, 1e-12);

    CVector3 gains;
    CalculateGainsFromTemperature(gains, 11, 4, 3400, -0.002);
    int32_t t = 0;
    double d = 0;
    CalculateTemperatureFromGains(11, 4, gains, t, d, false);
    EXPECT_EQ(t, 3400);
    EXPECT_NEAR(d, -0.002, 2e-6);

    // The registered services give the same.
    const ColorTest::ScopedColorServices services;
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    ASSERT_NE(service, nullptr);
    double viaService[3] = {0, 0, 0};
    ASSERT_TRUE(service->CalculateGainsFromTemperature(11, 4, 3400.7, -0.002, viaService));
    EXPECT_EQ(viaService[0], gains.x);
    EXPECT_EQ(viaService[2], gains.z);
    double kelvin = 0, offset = 0;
    ASSERT_TRUE(service->CalculateTemperatureFromGains(11, 4, viaService, kelvin, offset, true));
    EXPECT_EQ(kelvin, 3400);
    EXPECT_DOUBLE_EQ(offset, TintToUvOffset(UvOffsetToTint(-0.002)));
    double presetKelvin = 0;
    int32_t presetTint = 0;
    EXPECT_TRUE(service->GetWhiteBalancePreset(4, presetKelvin, presetTint));
    EXPECT_EQ(presetKelvin, 3800);
    EXPECT_EQ(presetTint, 21);
    EXPECT_FALSE(service->GetWhiteBalancePreset(-1, presetKelvin, presetTint));
    EXPECT_DOUBLE_EQ(service->TintToUvOffset(30), -0.01);
    // The white-balance stage's conversions.
    std::unique_ptr<CColorTempConversionBase> stage = MakeColorTempConversion(11, 4);
    ASSERT_NE(stage, nullptr);
    EXPECT_TRUE(stage->CalculateGains(3400, -0.002) == gains);
    // A render's parameters carry the gains of its temperature and tint on the description's
    // sensor and IR filter; another IR filter reads another LUT and gets other gains.
    CImageCorrection correction;
    correction.ColorTemperature = 3400;
    correction.Tint = -0.002;
    auto description = std::make_shared<sRawDescription>();
    description->ccdType = 11;
    description->irFilter = 4;
    sProcessParams params;
    FillProcessParams(description, &params, nullptr, &correction, nullptr, nullptr);
    CVector3 expected;
    sensor.CalculateGains(expected, 3400, -0.002);
    EXPECT_TRUE(params.fGains == expected);
    EXPECT_FALSE(params.fGains == CVector3(1, 1, 1));
    description->irFilter = 0;
    FillProcessParams(description, &params, nullptr, &correction, nullptr, nullptr);
    EXPECT_FALSE(params.fGains == expected);
    CRawColorParams::Release();
    std::filesystem::remove(ColorTest::ColormapPath("LUTTableTemp.xml"));
}

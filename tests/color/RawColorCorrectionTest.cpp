// The raw colour correction: the mode table and the dark-tone desaturation curve, the
// temperature that reaches the sensor's LUT (written by Python's plistlib), the output-space
// and fixed matrices, rows in place and apart, the calibration's linearisation, Apply against
// a LittleCMS pipeline, the hue/saturation map, the factories and the registered seams.
#include "processing/color/RawColorCorrection.h"

#include "color/ColorTestSupport.h"
#include "core/foundation/DebugManager.h"
#include "core/image/ImageServices.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorServices.h"
#include "processing/color/RawColorParams.h"
#include "processing/tone/Gradation.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using ColorTest::ScopedKeys;

// Sensor type 11, variant 4: LUT key 1035.
constexpr int32_t kSensor = 11;
// The key holds the variant above the type: 4 x 256 + 11 = 1035. Variants 1 to 3 of type 11 give
// plain 11, so with another variant here the LUT written under 1035 would not be found.
constexpr int32_t kVariant = 4;

// The LUT cache outlives a single test, so this fixture empties it on both sides: before, so that
// the file written here is really read, and after, so that later tests do not get this LUT from
// memory.
class RawColorLut : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRawColorParams::Release();
        // The matrix runs from 1 (tungsten, 3000 K) to 2 (flash, 8000 K) on the diagonal.
        ColorTest::WriteNameList({{1035, "LUTTableRaw.xml"}});
        // Matrix entries are stored as 2 x (value - 1): 0 stands for 1, -2 for 0 and 2 for 2. The
        // line between the two is straight in kelvin, so 5500 K gives a diagonal of 1 + 2500 /
        // 5000 = 1.5.
        ColorTest::WriteLut("LUTTableRaw.xml",
                            "{\"Version\": \"1.0\", \"tf\": 8000, \"tt\": 3000, "
                            "\"mt\": [0,-2,-2, -2,0,-2, -2,-2,0], \"mf\": [2,-2,-2, -2,2,-2, -2,-2,2], "
                            "\"CbS\": -20, \"CbE\": 84, \"CrS\": -32, \"CrE\": 56, \"DivFactor\": 32}");
    }
    void TearDown() override
    {
        CRawColorParams::Release();
        std::filesystem::remove(ColorTest::ColormapPath("LUTTableRaw.xml"));
    }
};

// Samples are interleaved, three to a pixel. The caller passes its own seeded generator, so a
// failing row comes up again on the next run.
std::vector<uint16_t> RandomRow(std::mt19937& rng, size_t pixels, int low = 0, int high = 65535)
{
    std::uniform_int_distribution<int> sample(low, high);
    std::vector<uint16_t> row(3 * pixels);
    for (uint16_t& v : row)
        v = uint16_t(sample(rng));
    return row;
}

std::vector<uint16_t> Applied(CRawColorCorrection& cc, const std::vector<uint16_t>& in, const float* factors = nullptr)
{
    std::vector<uint16_t> out(in.size());
    // Apply counts pixels, not samples, hence the division by 3. The factors, when given, are one
    // float per pixel and so a third of the row's length.
    cc.Apply(out.data(), in.data(), int32_t(in.size() / 3), factors);
    return out;
}

// EXPECT rather than ASSERT, so that one run shows each element that is off. A tolerance of 0 asks
// for equal values.
void ExpectMatrixNear(const CMatrix3x3& a, const CMatrix3x3& b, double tolerance)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a.GetElement(i), b.GetElement(i), tolerance) << "element " << i;
}

}  // namespace

// Each case builds one correction under its keys and reads back the prepared tables; no pixel is
// corrected here.
TEST(RawColorCorrection, ModesDesaturationAndNeutralBand)
{
    // The thresholds lower and upper bound the parabola, and floor is its value at lower. The
    // fields low and high are the neutral band, and gradation and inverted are what
    // SelectGradation is asked for.
    struct sCase {
        const char* name;
        int32_t mode, sensor, variant;
        std::vector<std::pair<std::string, double>> keys;
        int32_t effective;
        double lower, upper, floor, low, high, gain;
        int gradation;
        bool inverted;
    };
    // The requested mode and the effective one differ: 1 becomes 6 and 4 becomes 7, but only on
    // some sensors, while 5 becomes 9 on both sensors tried. Thresholds 1 and 2 with floor 1
    // switch the dark-tone curve off, since the parabola is then 1 at both ends. With
    // CCDesatRepro, mode 1 gets a real curve from 650 to 1650, whereas mode 4 gets only the band
    // values 0.005 and 0.07.
    const sCase cases[] = {
        {"standard", 0, 0, 0, {}, 0, 650, 15500, 0.887, 0.005, 0.07, 1.0, 2, false},
        {"reproduction on another sensor is standard", 1, 5, 0, {}, 0, 650, 15500, 0.887, 0.005, 0.07, 1.0, 2, false},
        {"mode 4 on another sensor is standard", 4, 10, 0, {}, 0, 650, 15500, 0.887, 0.005, 0.07, 1.0, 2, false},
        {"reproduction", 1, 4, 0, {}, 6, 1, 2, 1, 0, 0, 1.7, 7, false},
        {"reproduction with its curve", 1, 0, 0, {{"CCDesatRepro", 1}}, 6, 650, 1650, 0.887, 0.005, 0.07, 1.7, 7,
         false},
        {"mode 4", 4, 16, 0, {}, 7, 1, 2, 1, 0, 0, 1.0, 7, false},
        {"mode 4 keeps its band with the key", 4, 16, 0, {{"CCDesatRepro", 1}}, 7, 1, 2, 1, 0.005, 0.07, 1.0, 7, false},
        {"mode 5 inverts on every sensor", 5, 5, 0, {}, 9, 1, 2, 1, 0, 0, 1.0, 7, true},
        {"mode 5 on an extended sensor", 5, 12, 0, {}, 9, 1, 2, 1, 0, 0, 1.0, 7, true},
        {"another mode", 3, 12, 0, {}, 0, 650, 15500, 0.887, 0.005, 0.07, 1.0, 2, false},
        {"base threshold from CCIsoCut", 0, 0, 0, {{"CCIsoCut", 800}}, 0, 800, 15500, 0.887, 0.005, 0.07, 1.0, 2,
         false},
        {"CCDesat50 over CCIsoCut", 0, 0, 0, {{"CCIsoCut", 800}, {"CCDesat50", 700.4}}, 0, 700, 15500, 0.887, 0.005,
         0.07, 1.0, 2, false},
        {"ISO level is always 50", 0, 0, 0, {{"CCIsoLevel", 7}, {"CCDesat400", 2000}}, 0, 650, 15500, 0.887, 0.005,
         0.07, 1.0, 2, false},
        {"no grey band from variant 6", 0, 0, 6, {{"NoMk2GoToGray", 1}}, 0, 650, 15500, 0.887, 0, 0, 1.0, 2, false},
        {"variant 5 keeps its band", 0, 0, 5, {{"NoMk2GoToGray", 1}}, 0, 650, 15500, 0.887, 0.005, 0.07, 1.0, 2,
         false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys must be set before the constructor runs, because it already prepares the
        // thresholds and tables checked below.
        ScopedKeys keys(c.keys);
        CRawColorCorrection cc(c.sensor, c.variant, 2, c.mode, nullptr, 0, 5500);
        EXPECT_EQ(cc.GetEffectiveMode(), c.effective);
        EXPECT_EQ(cc.GetMode(), c.mode);
        const CColorCorrection& t = *cc.GetColorCorrection();
        EXPECT_DOUBLE_EQ(t.fLumLow, c.lower);
        EXPECT_DOUBLE_EQ(t.fLumHigh, c.upper);
        // The slope is the floor divided by the lower threshold, for instance 0.887 / 650 = about
        // 0.001365. A straight line from zero thus meets the parabola at the threshold, and the
        // factor has no jump there.
        EXPECT_DOUBLE_EQ(t.fLumLowSlope * c.lower, c.floor);
        // The parabola reaches the floor at the lower threshold and 1 at the upper one.
        EXPECT_NEAR(t.fLumLin * c.lower + t.fLumQuad * c.lower * c.lower + t.fLumConst, c.floor, 1e-9);
        EXPECT_NEAR(t.fLumLin * c.upper + t.fLumQuad * c.upper * c.upper + t.fLumConst, 1.0, 1e-9);
        EXPECT_DOUBLE_EQ(t.fDesatLow, c.low);
        EXPECT_DOUBLE_EQ(t.fDesatHigh, c.high);
        EXPECT_DOUBLE_EQ(cc.GetOutputGain(), c.gain);
        EXPECT_TRUE(t.fUseSIMD);
        CGradationManager manager;
        // The two pointers form one range of 65536 entries, so both calls have to give the same
        // table, and the manager has to live until it is copied.
        std::vector<uint16_t> expected(manager.SelectGradation(c.gradation, 1, c.inverted),
                                       manager.SelectGradation(c.gradation, 1, c.inverted) + 65536);
        EXPECT_EQ(t.fCurve1, expected);
    }
}

// A backward matrix is the output space's matrix times the inverse of the YCC matrix. The test
// rebuilds that product from the public matrices, then checks which sensors replace it with the
// fixed one.
TEST(RawColorCorrection, MatricesOfTheOutputSpacesAndSensors)
{
    const CMatrix3x3 ycc = CRawColorCorrection::GetYCCMatrix();
    const CMatrix3x3 ws = CRawColorCorrection::GetWorkingSpaceMatrix();
    // The stored inverses agree with the matrices to their five digits.
    ExpectMatrixNear(CRawColorCorrection::GetWorkingSpaceInverse() * ws, CMatrix3x3(), 5e-5);
    ExpectMatrixNear(CRawColorCorrection::GetXYZToROMMMatrix() * CRawColorCorrection::GetROMMToXYZMatrix(),
                     CMatrix3x3(), 5e-5);
    // The index is the output space. A default CMatrix3x3 is the identity, so space 0 stays in the
    // working space. Space 3 has no working-space factor, which sets it apart from space 4.
    const CMatrix3x3 expected[6] = {CMatrix3x3(),
                                    CRawColorCorrection::GetWideOutputMatrix().Inverse() * ws,
                                    CRawColorCorrection::GetXYZToROMMMatrix() * ws,
                                    CRawColorCorrection::GetXYZNormalisingMatrix().Inverse(),
                                    CRawColorCorrection::GetXYZNormalisingMatrix().Inverse() * ws,
                                    CRawColorCorrection::GetROMMToXYZMatrix().Inverse() * ws};
    // Space 6 is one past the last known space, to pin down the fallback to the matrix of space 0.
    for (int32_t space = 0; space <= 6; ++space) {
        SCOPED_TRACE(space);
        CRawColorCorrection cc(0, 0, 2, 0, nullptr, space, 5500);
        ExpectMatrixNear(cc.GetBackwardMatrix(), expected[space < 6 ? space : 0] * ycc.Inverse(), 1e-12);
        // Spaces 1 to 5 take the second gradation kind and the widened grid.
        const bool output = space >= 1 && space <= 5;
        CGradationManager manager;
        EXPECT_EQ(cc.GetColorCorrection()->fCurve1[30000], manager.SelectGradation(2, output ? 2 : 1, false)[30000]);
        // The width depends only on the space not being 0. Space 6 therefore gets the wide grid of
        // 165 although its matrix and gradation are those of space 0.
        EXPECT_EQ(cc.GetColorCorrection()->TableWidth(), space != 0 ? 105 + 60 : 105);
    }
    // Sensor types 4 and 6 (not variant 4, not "forcecf") use the fixed backward matrix.
    struct sSensor {
        int32_t type, variant;
        bool forcecf, fixed;
    };
    // The key "forcecf" turns the fixed matrix off for type 6 but not for type 4, whose second
    // case still expects it. Type 6 with variant 4 goes without it even when the key is not set.
    for (const sSensor& s : {sSensor{4, 0, false, true}, sSensor{4, 0, true, true}, sSensor{6, 1, false, true},
                             sSensor{6, 1, true, false}, sSensor{6, 4, false, false}, sSensor{8, 0, false, false}}) {
        SCOPED_TRACE(std::to_string(s.type) + "/" + std::to_string(s.variant) + (s.forcecf ? " forcecf" : ""));
        // Held by pointer because the key is set in some cases only, yet must stay set past the
        // if, while the correction is built and checked.
        std::unique_ptr<ScopedKeys> key;
        if (s.forcecf)
            key = std::make_unique<ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{{"forcecf", 1}});
        CRawColorCorrection cc(s.type, s.variant, 2, 0, nullptr, 0, 5500);
        // In output space 0 the output matrix is the identity, so the inverse YCC matrix is all
        // that remains for the sensors without the fixed one.
        const CMatrix3x3 want = s.fixed ? CRawColorCorrection::GetFixedBackwardMatrix() : ycc.Inverse();
        ExpectMatrixNear(cc.GetBackwardMatrix(), want, 1e-12);
    }
    // Starting from zeros makes an element that the call fails to write show up as a mismatch.
    CMatrix3x3 fixed(0, 0, 0, 0, 0, 0, 0, 0, 0);
    GetFixedColorMatrix(&fixed);
    // The constants are single precision: double(1.5772f) is not 1.5772. Written as doubles they
    // would fail the exact comparison below.
    const float values[9] = {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(fixed.GetElement(i), double(values[i]));
    // A null target has to be accepted. There is nothing to compare: the test passes by getting
    // beyond this call.
    CRawColorCorrection::GetFixedColorMatrix(nullptr);
}

TEST_F(RawColorLut, TemperatureReachesTheLutTruncated)
{
    // Just under 5500, so that truncation (5499) and rounding (5500) give different temperatures.
    CRawColorCorrection cc(kSensor, kVariant, 2, 0, nullptr, 0, 5499.9);
    EXPECT_EQ(cc.GetColorCorrection()->fCachedTemperature, 5499);
    const CMatrix3x3 at5499 = GetSensorColorMatrix(5499, kSensor, kVariant, 0);
    // Guards the test itself: the diagonal is 1.4998 at 5499 K and 1.5 at 5500 K. Were the two
    // matrices equal, the check below could not tell which temperature had been used.
    ASSERT_NE(at5499, GetSensorColorMatrix(5500, kSensor, kVariant, 0));
    ExpectMatrixNear(cc.GetForwardMatrix(),
                     CRawColorCorrection::GetYCCMatrix() * (CRawColorCorrection::GetWorkingSpaceInverse() * at5499),
                     1e-12);
    // The multipliers scale the camera matrix's columns.
    const double multipliers[3] = {2, 1, 0.5};
    // This constructor takes the multipliers directly. Three different values are used so that
    // scaling rows instead of columns, or mixing up the channels, would give another matrix.
    CRawColorCorrection scaled(kSensor, kVariant, multipliers, 5499);
    CMatrix3x3 m = at5499;
    m.ScaleColumns(CVector3(2, 1, 0.5));
    ExpectMatrixNear(scaled.GetForwardMatrix(),
                     CRawColorCorrection::GetYCCMatrix() * (CRawColorCorrection::GetWorkingSpaceInverse() * m), 1e-12);

    // A new temperature prepares again; the same one, or one that truncates alike, does not
    // move the LUT's temperature.
    cc.SetTemperature(3000.5);
    EXPECT_EQ(cc.GetColorCorrection()->fCachedTemperature, 3000);
    cc.SetTemperature(std::nan(""));
    // Converting NaN to an integer is undefined in C++, so it needs a case of its own. Kelvin 0
    // asks the LUT for its default matrix instead of a point between tungsten and flash.
    EXPECT_EQ(cc.GetColorCorrection()->fCachedTemperature, 0) << "what is not a number reaches the LUT as 0";
    // The correction keeps the temperature as it was given; only the whole number handed to the
    // LUT is replaced.
    EXPECT_TRUE(std::isnan(cc.GetTemperature()));
}

TEST(RawColorCorrection, RowsInPlaceApartAndEmpty)
{
    std::mt19937 rng(3);
    // Pixels are taken in fours with a separate form for the rest: 1 and 3 use only the rest, 4
    // and 1000 only the groups, and 17 both, as 4 x 4 + 1.
    for (int32_t pixels : {1, 3, 4, 17, 1000}) {
        SCOPED_TRACE(pixels);
        CRawColorCorrection cc(0, 0, 2, 0, nullptr, 0, 5500);
        const std::vector<uint16_t> in = RandomRow(rng, size_t(pixels));
        const std::vector<uint16_t> apart = Applied(cc, in);
        std::vector<uint16_t> inPlace = in;
        cc.Apply(inPlace.data(), inPlace.data(), pixels, nullptr);
        EXPECT_EQ(inPlace, apart);
        // Without this, an Apply that merely copied the row would pass the in-place comparison
        // too.
        EXPECT_NE(apart, in);
    }
    CRawColorCorrection cc(0, 0, 2, 0, nullptr, 0, 5500);
    // The 9s differ from the input, so any write for a count of 0 would be seen.
    std::vector<uint16_t> untouched(6, 9);
    const std::vector<uint16_t> in = {1, 2, 3, 4, 5, 6};
    cc.Apply(untouched.data(), in.data(), 0, nullptr);
    EXPECT_EQ(untouched, std::vector<uint16_t>(6, 9));

    // A correction the row operation refuses gives the pixels unchanged.
    cc.SetColorCorrection(std::make_unique<CColorCorrection>());
    // Applied starts from a row of zeros, so equality here shows that the pixels were copied and
    // not just left alone.
    EXPECT_EQ(Applied(cc, in), in);
    std::vector<uint16_t> same = in;
    // Source and target are the same memory, which the copy has to bear, since Apply may be called
    // in place.
    CRawColorCorrection::CopyPixels(same.data(), same.data(), 2);
    EXPECT_EQ(same, in);
}

// The linearisation is checked by doing it by hand: the row is sent through the correction's own
// tables, then corrected with the linearisation switched off, and must equal what Apply gives in
// one go.
TEST(RawColorCorrection, CalibrationLinearisationUsesARowOfItsOwn)
{
    CCLCalibration calibration;
    std::vector<uint16_t> r(4096), g(4096), b(4096);
    for (size_t i = 0; i < 4096; ++i) {
        // Each channel gets its own slope, so a swapped curve would show. Red reaches the top
        // early: 20 x 3277 = 65540 is cut to 65535, where the plain cast would wrap round to 4.
        r[i] = uint16_t(std::min<size_t>(65535, 20 * i));
        g[i] = uint16_t(16 * i);
        b[i] = uint16_t(12 * i);
    }
    calibration.SetCurveR(r);
    calibration.SetCurveG(g);
    calibration.SetCurveB(b);
    CRawColorCorrection cc(0, 0, 7, 1, &calibration, 0, 5000);
    ASSERT_NE(cc.GetCalibration(), nullptr);
    const CColorCorrection& t = *cc.GetColorCorrection();
    // The 4096 points are spread over all 16-bit values. This is an ASSERT because the loops below
    // index the tables with raw samples.
    ASSERT_EQ(t.fLinearR.size(), 65536u);

    std::mt19937 rng(5);
    const std::vector<uint16_t> in = RandomRow(rng, 503);
    // A copy to compare with later: when the target is another row, the linearised samples must
    // not be written back into the source.
    const std::vector<uint16_t> before = in;
    // No gain yet: nothing to linearise without factors.
    const std::vector<uint16_t> plain = Applied(cc, in);
    EXPECT_EQ(cc.SetLinearizationGain(1.5), 1.5);
    const std::vector<uint16_t> linearised = Applied(cc, in);
    EXPECT_EQ(in, before) << "the caller's row is not changed";
    EXPECT_NE(linearised, plain);
    std::vector<uint16_t> inPlace = in;
    cc.Apply(inPlace.data(), inPlace.data(), 503, nullptr);
    EXPECT_EQ(inPlace, linearised);
    std::vector<uint16_t> manual = in;
    for (size_t i = 0; i < manual.size(); i += 3) {
        manual[i] = t.fScaledR[manual[i]];
        manual[i + 1] = t.fScaledG[manual[i + 1]];
        manual[i + 2] = t.fScaledB[manual[i + 2]];
    }
    {
        // The correction already exists at this point, so the key has to be looked up during Apply
        // and not only when the tables are prepared.
        ScopedKeys off{{"CLNoLinearization", 1}};
        EXPECT_EQ(Applied(cc, manual), linearised);
        EXPECT_EQ(Applied(cc, in), plain);
    }
    // With factors: x / factor through the unscaled curve, times the factor.
    std::vector<float> factors(503);
    // Every fifth pixel has factor 0 and other multiples of 7 have -1, the degenerate cases. The
    // rest run from 0.5 to 3.0 in steps of 0.25.
    for (size_t p = 0; p < factors.size(); ++p)
        factors[p] = p % 5 == 0 ? 0.0f : p % 7 == 0 ? -1.0f : 0.5f + float(p % 11) * 0.25f;
    const std::vector<uint16_t> local = Applied(cc, in, factors.data());
    std::vector<uint16_t> byHand = in;
    const std::vector<uint16_t>* curves[3] = {&t.fLinearR, &t.fLinearG, &t.fLinearB};
    for (size_t p = 0; p < factors.size(); ++p)
        for (int c = 0; c < 3; ++c) {
            const float v = factors[p];
            // With factor 0.75, a sample of 30000 looks up entry 40000, and 60000 gives 80000,
            // which is held at 65535. Factor 0 gives infinity, or NaN for a sample of 0. NaN fails
            // the comparison with 0 and takes entry 0.
            const float x = float(in[3 * p + size_t(c)]) / v;
            const size_t i = x > 0 ? size_t(std::min(x, 65535.0f)) : 0;
            const float y = float((*curves[c])[i]) * v;
            // Zero and negative factors end here as 0, so those pixels turn black. The limits come
            // before the cast because converting an out-of-range float to an integer is undefined.
            byHand[3 * p + size_t(c)] = y > 0 ? uint16_t(std::min(y, 65535.0f)) : 0;
        }
    // Set only now, after the row with factors was made: that one needs the linearisation, while
    // the row done by hand must not get it twice.
    ScopedKeys off{{"CLNoLinearization", 1}};
    EXPECT_EQ(Applied(cc, byHand), local);
    EXPECT_EQ(in, before);
}

TEST(RawColorCorrection, SettersPrepareAsAFreshCorrection)
{
    // Each case changes one input of a prepared correction; it must then correct as one made
    // with that input from the start, and reach the output gain and mode the input asks for.
    enum class eSet { kMode, kOutputSpace, kCalibrationGain };
    struct sCase {
        const char* name;
        int32_t sensor, mode, space;
        eSet set;
        int32_t value;
        int32_t effective;
        double gain;
        int32_t width;
    };
    // The gains tell the sources apart: 1.7 is reproduction's own, 1.3 the calibration's, and 1.0
    // means none. Width 165 goes with an output space other than 0. One case sets the mode already
    // in force, which must leave a valid correction too.
    const sCase cases[] = {
        {"to reproduction", 4, 0, 0, eSet::kMode, 1, 6, 1.7, 105},
        {"back to standard", 4, 1, 0, eSet::kMode, 0, 0, 1.0, 105},
        {"to mode 5", 5, 0, 0, eSet::kMode, 5, 9, 1.0, 105},
        {"the same mode again", 16, 4, 0, eSet::kMode, 4, 7, 1.0, 105},
        {"to an output space", 0, 0, 0, eSet::kOutputSpace, 2, 0, 1.0, 165},
        {"back to the working space", 0, 0, 3, eSet::kOutputSpace, 0, 0, 1.0, 105},
        {"reproduction takes the calibration's gain", 4, 1, 0, eSet::kCalibrationGain, 1, 6, 1.3, 105},
        {"mode 4 takes the calibration's gain", 16, 4, 0, eSet::kCalibrationGain, 1, 7, 1.3, 105},
        {"reproduction keeps its own gain", 4, 1, 0, eSet::kCalibrationGain, 0, 6, 1.7, 105},
        {"the standard mode has no gain to take", 4, 0, 0, eSet::kCalibrationGain, 1, 0, 1.0, 105},
    };
    CCLCalibration calibration;
    calibration.SetGain(1.3);
    std::mt19937 rng(7);
    const std::vector<uint16_t> row = RandomRow(rng, 512);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The gain cases with a calibration, the others on the sensor's LUT.
        const CCLCalibration* withCalibration = c.set == eSet::kCalibrationGain ? &calibration : nullptr;
        CRawColorCorrection changed(c.sensor, 0, 2, c.mode, withCalibration, c.space, 5500);
        int32_t mode = c.mode, space = c.space;
        switch (c.set) {
        // The assignment inside the call also records the new value, so that the fresh correction
        // below is built with it.
        case eSet::kMode: changed.SetMode(mode = c.value); break;
        case eSet::kOutputSpace: changed.SetOutputSpace(space = c.value); break;
        case eSet::kCalibrationGain:
            // The mode and output-space setters are expected to prepare by themselves; this switch
            // is followed by an explicit Prepare so that the new gain takes effect.
            changed.SetUseCalibrationGain(c.value != 0);
            changed.Prepare();
            break;
        }
        CRawColorCorrection fresh(c.sensor, 0, 2, mode, withCalibration, space, 5500);
        fresh.SetUseCalibrationGain(c.set == eSet::kCalibrationGain && c.value != 0);
        fresh.Prepare();
        EXPECT_EQ(changed.GetEffectiveMode(), c.effective);
        EXPECT_DOUBLE_EQ(changed.GetOutputGain(), c.gain);
        EXPECT_EQ(changed.GetColorCorrection()->TableWidth(), c.width);
        // Both corrections go through the same arithmetic with the same inputs, so the matrices
        // must agree exactly.
        ExpectMatrixNear(changed.GetForwardMatrix(), fresh.GetForwardMatrix(), 0);
        ExpectMatrixNear(changed.GetBackwardMatrix(), fresh.GetBackwardMatrix(), 0);
        EXPECT_EQ(changed.GetColorCorrection()->GetChromaTable(), fresh.GetColorCorrection()->GetChromaTable());
        EXPECT_EQ(Applied(changed, row), Applied(fresh, row));
    }
}

TEST(RawColorCorrection, SetCalibrationWithoutOnePrepares)
{
    CCLCalibration calibration;
    std::vector<double> table = calibration.GetLutTableStd();
    // Shifting the whole table by 3 makes it differ from the default one; otherwise the checks
    // could not tell the calibration's table from the LUT's.
    for (double& v : table)
        v += 3;
    calibration.SetLutTableStd(table.data());
    CRawColorCorrection cc(0, 0, 2, 0, &calibration, 0, 5500);
    EXPECT_EQ(cc.GetColorCorrection()->GetChromaTable(), table);
    EXPECT_TRUE(cc.GetColorCorrection()->fGridFromCalibration);
    cc.SetCalibration(nullptr);
    EXPECT_EQ(cc.GetCalibration(), nullptr);
    EXPECT_FALSE(cc.GetColorCorrection()->fGridFromCalibration) << "the LUT's tables replace the calibration's";
    // The LUT's table for this sensor equals that of a default calibration, which is why an
    // untouched CCLCalibration can serve as the expected value.
    EXPECT_EQ(cc.GetColorCorrection()->GetChromaTable(), CCLCalibration().GetLutTableStd());
    cc.SetCalibration(&calibration);
    EXPECT_EQ(cc.GetColorCorrection()->GetChromaTable(), table);
}

// With a calibration of identity tables in mode 4 (no neutral band, the neutral curve) the
// transform is the matrix B F (column 0 of B counting 1, as the transform takes it) and the
// gradation: a LittleCMS pipeline of that matrix and the gradation as three tone curves.
TEST(RawColorCorrection, MatchesALittleCmsPipeline)
{
    CCLCalibration calibration;
    const double m[9] = {0.9, 0.2, -0.05, 0.05, 0.8, 0.1, -0.02, 0.15, 0.95};
    calibration.SetColorMatrix(m);
    CRawColorCorrection cc(0, 0, 7, 4, &calibration, 0, 5000);
    // The comparison holds only without dark-tone desaturation, which depends on the pixel's
    // luminance and so cannot be part of a fixed matrix. Effective mode 7 has it switched off.
    ASSERT_EQ(cc.GetEffectiveMode(), 7);
    CMatrix3x3 backward = cc.GetBackwardMatrix();
    backward.SetColumn(0, CVector3(1, 1, 1));
    const CMatrix3x3 bf = backward * cc.GetForwardMatrix();
    double matrix[9];
    bf.Get(matrix);

    const std::vector<uint16_t>& gradation = cc.GetColorCorrection()->fCurve1;
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    // LittleCMS takes at most 65530 entries in a 16-bit table: the gradation goes in as a
    // sampled float curve of all 65536.
    std::vector<cmsFloat32Number> samples(gradation.begin(), gradation.end());
    // LittleCMS's float curves work from 0 to 1, not in 16-bit codes.
    for (cmsFloat32Number& v : samples)
        v /= 65535.0f;
    cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(context, 65536, samples.data());
    ASSERT_NE(curve, nullptr);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsPipeline* full = cmsPipelineAlloc(context, 3, 3);
    cmsPipeline* linear = cmsPipelineAlloc(context, 3, 3);
    ASSERT_TRUE(cmsPipelineInsertStage(full, cmsAT_END, cmsStageAllocMatrix(context, 3, 3, matrix, nullptr)));
    ASSERT_TRUE(cmsPipelineInsertStage(full, cmsAT_END, cmsStageAllocToneCurves(context, 3, curves)));
    // The second pipeline stops before the curve. It shows where on the gradation a pixel lands,
    // which the finished value alone cannot tell.
    ASSERT_TRUE(cmsPipelineInsertStage(linear, cmsAT_END, cmsStageAllocMatrix(context, 3, 3, matrix, nullptr)));

    // Colours near grey, so that the chroma stays inside the grid; 4003 pixels, so that the
    // last three take the double-precision form.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> level(300, 60000), tint(0.6, 1.4);
    std::vector<uint16_t> in(3 * 4003);
    for (size_t p = 0; p < in.size(); p += 3) {
        const double y = level(rng);
        // The tint is drawn anew for each channel. The brightest level times the strongest tint is
        // 84000, so the value is limited before the cast.
        for (int c = 0; c < 3; ++c)
            in[p + size_t(c)] = uint16_t(std::min(65535.0, y * tint(rng)));
    }
    const std::vector<uint16_t> ours = Applied(cc, in);
    const CVector3 luma = cc.GetForwardMatrix().GetRow(0);
    int compared = 0, flat = 0;
    for (size_t p = 0; p < in.size(); p += 3) {
        // Mode 4's curve ends at luminance 2. Below that the chroma may still be scaled, and the
        // plain matrix would no longer describe the result.
        if (luma.x * in[p] + luma.y * in[p + 1] + luma.z * in[p + 2] < 2)
            continue;
        cmsUInt16Number theirs[3];
        cmsPipelineEval16(&in[p], theirs, full);
        // LittleCMS's value before the tone curve: ours takes the curve at it or at a
        // neighbour (single precision, truncation in the last pixels), never further.
        cmsFloat32Number x[3] = {in[p] / 65535.0f, in[p + 1] / 65535.0f, in[p + 2] / 65535.0f}, y[3];
        cmsPipelineEvalFloat(x, y, linear);
        for (int c = 0; c < 3; ++c) {
            // The float pipeline does not limit the matrix result, so saturated colours can leave
            // 0 to 1. A value of 1.02 has to count as 65535 before it can index the gradation.
            const int k = int(std::lround(std::clamp(y[c] * 65535.0, 0.0, 65535.0)));
            const int lo = std::max(k - 1, 0), hi = std::min(k + 1, 65535);
            const int a = std::min(gradation[size_t(lo)], gradation[size_t(hi)]);
            const int b = std::max(gradation[size_t(lo)], gradation[size_t(hi)]);
            const int v = ours[p + size_t(c)];
            ASSERT_TRUE(v >= a && v <= b) << "pixel " << p / 3 << " channel " << c << ": " << v << " against "
                                          << gradation[size_t(k)] << " at " << y[c] * 65535.0;
            // LittleCMS gets one code more on either side than ours, for the rounding of its
            // sampled float curve.
            ASSERT_TRUE(theirs[c] >= a - 1 && theirs[c] <= b + 1) << "LittleCMS's curve is ours";
            // Where the curve rises by at most a code a step, the two agree within 1.
            if (b - a <= 2) {
                // This is tighter than the two range checks: with neighbours 100, 101 and 102,
                // those would let ours be 100 and LittleCMS's 103.
                ASSERT_LE(std::abs(v - int(theirs[c])), 1) << "pixel " << p / 3 << " channel " << c;
                ++flat;
            }
            ++compared;
        }
    }
    // 4003 pixels give 12009 channel values, so no more than two pixels may have been skipped as
    // too dark.
    EXPECT_GT(compared, 12000);
    // Makes sure that the strict comparison applied to over half of the values; on a steep curve
    // it would hardly be reached.
    EXPECT_GT(flat, compared / 2);
    // The pipelines own the stages put into them, and the curve stage holds copies, so the curve
    // is freed once, separately. The context goes last because the others were allocated in it.
    cmsPipelineFree(full);
    cmsPipelineFree(linear);
    cmsFreeToneCurve(curve);
    cmsDeleteContext(context);
}

TEST(RawColorCorrection, HueSatMap)
{
    // The map has 4 hues, 3 saturations and 2 values, with three floats to an entry. The -7 marks
    // entries not yet written, as it is not a value the map is expected to hold.
    std::vector<float> map(size_t(4 * 3 * 2 * 3), -7.0f);
    CRawColorCorrection::BuildHueSatMap(0, 0, map.data(), 4, 3, 2, 5500);
    // Saturation 0 is (0, 1, 1) everywhere; every entry was written and is finite.
    for (size_t e = 0; e < map.size(); e += 3) {
        for (size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(std::isfinite(map[e + i]) && map[e + i] != -7.0f) << e / 3;
        // Saturation runs fastest, so every third entry has saturation 0.
        if ((e / 3) % 3 == 0) {
            EXPECT_EQ(map[e], 0.0f);
            EXPECT_EQ(map[e + 1], 1.0f);
            EXPECT_EQ(map[e + 2], 1.0f);
        }
    }
    // Value 0: black has no luminance.
    EXPECT_EQ(map[3 * 1], 0.0f);
    // Entry 1 is hue 0, saturation 0.5 and value 0: it has colour by its saturation, yet must
    // still come out neutral.
    EXPECT_EQ(map[3 * 1 + 1], 1.0f);
    // The default LUT's identity matrices and grid leave a bright, moderately saturated colour
    // nearly as it is.
    const double ones[3] = {1, 1, 1};
    const CRawColorCorrection cc(0, 0, ones, 5500);
    float entry[3];
    cc.GetHueSatEntry(200, 0.3, 0.9, entry);
    EXPECT_NEAR(entry[0], 0, 1.0);
    EXPECT_NEAR(entry[1], 1, 0.05);
    EXPECT_NEAR(entry[2], 1, 0.05);
    // A single value division sits at 0.5; hues wrap as the map's hue shifts ask.
    std::vector<float> one(size_t(2 * 2 * 1 * 3));
    CRawColorCorrection::BuildHueSatMap(0, 0, one.data(), 2, 2, 1, 5500);
    float half[3];
    cc.GetHueSatEntry(180, 1, 0.5, half);
    // Entry 3 is the second hue and second saturation of a 2 by 2 map: hue 180 and saturation 1,
    // the colour asked for above.
    EXPECT_EQ(one[3 * 3], half[0]);
    EXPECT_EQ(one[3 * 3 + 1], half[1]);
}

TEST(RawColorCorrection, FactoriesAndRegisteredSeams)
{
    CCLCalibration calibration;
    // No temperature is passed to the factory below; it has to come from the calibration.
    calibration.SetColorTemp(4300);
    std::unique_ptr<CRawColorCorrection> target = CreateRawColorCorrection(0, 4, &calibration);
    ASSERT_NE(target, nullptr) << "the target driver's factory gives an object";
    EXPECT_EQ(target->GetMode(), 4);
    EXPECT_EQ(target->GetTemperature(), 4300);
    EXPECT_NE(target->GetCalibration(), nullptr);
    // A missing calibration is allowed and still gives an object.
    EXPECT_NE(CreateRawColorCorrection(0, 4, nullptr), nullptr);
    std::unique_ptr<CRawColorCorrection> render = CreateRawColorCorrection(12, 1, 3, 1, nullptr, 2, 6100);
    EXPECT_EQ(render->GetEffectiveMode(), 6);
    EXPECT_EQ(render->GetTemperature(), 6100);

    // Has to live to the end of the test, since the seam and the table service used below are
    // reached through what it registers.
    const ColorTest::ScopedColorServices services;
    // The capture buffer's seam gives the raw colour correction.
    std::unique_ptr<CRawColorCorrectionBase> buffer = MakeRawColorCorrection(0, 0, 2, 0, 0, 5500);
    // The seam's type is only the base class, so the cast is what proves which correction is
    // behind it. Being an ASSERT, it also stops the test before a null buffer is used.
    ASSERT_NE(dynamic_cast<CRawColorCorrection*>(buffer.get()), nullptr);
    CRawColorCorrection direct(0, 0, 2, 0, nullptr, 0, 5500);
    std::mt19937 rng(9);
    const std::vector<uint16_t> in = RandomRow(rng, 64);
    std::vector<uint16_t> viaSeam(in.size());
    buffer->Apply(viaSeam.data(), in.data(), 64, nullptr);
    EXPECT_EQ(viaSeam, Applied(direct, in));
    // The DNG export's hue/saturation entries are this correction's.
    std::shared_ptr<const CColorTableService> tables = GetColorTableService();
    ASSERT_NE(tables, nullptr);
    float fromService[3], fromCorrection[3];
    ASSERT_TRUE(tables->MapHueSatValue(0, 0, 2850, 120, 0.6, 0.8, fromService));
    const double ones[3] = {1, 1, 1};
    // Multipliers of 1 and the same temperature, hue, saturation and value as the service was
    // given, so the results are compared exactly.
    CRawColorCorrection(0, 0, ones, 2850).GetHueSatEntry(120, 0.6, 0.8, fromCorrection);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fromService[i], fromCorrection[i]);
    double matrix[9];
    ASSERT_TRUE(tables->GetNeutralColorMatrix(0, 0, 0, matrix));
    // The service takes no closed-loop flag, so its matrix is compared with the one for flag 0.
    EXPECT_EQ(CMatrix3x3(matrix), GetNeutralColorMatrix(0, 0, 0, 0));
}

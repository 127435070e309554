/*
 * Checks lens data lookups against a small synthetic table set whose coefficients are chosen so
 * that a result shows which records it came from. The fixture installs the set for the whole
 * process, makes the lens data over it and removes the set afterwards. FindLens fills 15 doubles,
 * red from 0, blue from 5 and distortion from 10, and settles the setup that GetIlluminationCurve
 * then reads. FilterIlluminationCurve in turn works on the curve built last, so the curve tests
 * keep that order of calls.
 */
#include "processing/lens/LcacLensData.h"

#include "lens/LensTableInstall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace lenstest;

namespace {

// Installs the synthetic set before the lens data below is made over it.
struct SyntheticSet {
    // The installed tables are shared state, so the destructor has to take them out again or later
    // tests would look up lenses in this set.
    SyntheticSet() { Install(SyntheticTables()); }
    ~SyntheticSet() { SetLcacTables(nullptr); }
};

class LcacLensDataTest : public ::testing::Test {
protected:
    // Members are constructed in the order of declaration and destroyed in reverse, so set_ must
    // stay above data_: the tables are then in place before the lens data is made and outlive it.
    SyntheticSet set_;
    CLcacLensData data_;
};

// The key of the fixed 80 mm lens: both range ends and the current position carry the same code,
// followed by kind 1, focus step 5 and the aperture code.
LensBytes Prime(uint8_t aperture = 36) { return Key(kCode80, kCode80, kCode80, 1, 5, aperture); }

}  // namespace

TEST(LcacFocalLength, FromCode)
{
    // Codes 24 apart differ by about a factor of two: 49, 73 and 97 give 38, 75 and 150 mm, in
    // whole millimetres.
    const struct {
        int32_t code, mm;
    } cases[] = {{1, 9}, {25, 19}, {49, 38}, {56, 45}, {73, 75}, {97, 150}, {161, 950}, {185, 1900}};
    for (const auto& c : cases)
        EXPECT_EQ(CLcacLensData::FocalLengthFromCodeValue(c.code), c.mm) << "code " << c.code;
    // Codes far outside the bytes' range stay defined.
    EXPECT_GT(CLcacLensData::FocalLengthFromCodeValue(100000), 0);
    // A very small code runs down to 0 mm, while the large one above is only required to stay
    // positive.
    EXPECT_EQ(CLcacLensData::FocalLengthFromCodeValue(-100000), 0);
}

TEST_F(LcacLensDataTest, ColourTemperatureAndApertureInterpolation)
{
    // In these records red0 is the temperature divided by 100 and red1 the aperture code, 100 for
    // the closing record. So 4200 K, halfway from 2900 to 5500, gives 29 + 0.5 * 26 = 42. Aperture
    // 57 lies 9 of 18 codes past 48, which gives 48 + 0.5 * 52 = 74.
    const struct {
        double kelvin;
        uint8_t aperture;
        double red0, red1;
    } cases[] = {
        {2000, 36, 29, 36},           // below the first key: the 2900 K record
        {7000, 36, 65, 36},           // above the last: 6500 K
        {4200, 36, 42, 36},           // halfway between 2900 and 5500
        {5500, 42, 55, 42},           // halfway between apertures 36 and 48
        {5500, 20, 55, 36},           // below the first code: the first record
        {5500, 57, 55, 48 + 0.5 * 52},  // towards 255, whose key is 48 + 18
        {5500, 70, 55, 100},          // past 66: the closing record
    };
    for (const auto& c : cases) {
        LensBytes b = Prime(c.aperture);
        double out[15] = {};
        // Temperatures and apertures outside the keys must still be found, since the end records
        // hold there.
        ASSERT_TRUE(data_.FindLens(b.state, b.id, 0, c.kelvin, 15, out)) << c.kelvin;
        EXPECT_NEAR(out[0], c.red0, 1e-4) << c.kelvin << " K, aperture " << int(c.aperture);
        EXPECT_NEAR(out[1], c.red1, 1e-4) << c.kelvin << " K, aperture " << int(c.aperture);
        EXPECT_NEAR(out[5], c.red0 + 1, 1e-4) << "the blue set follows the same keys";
        EXPECT_EQ(out[10], 7) << "the distortion set at level 15";
    }
}

TEST_F(LcacLensDataTest, KeysThatMustMatchExactly)
{
    // Unlike temperature and aperture, these keys are never blended: position 65 lies between the
    // calibrated 50 and 80 and still finds nothing.
    const struct {
        const char* what;
        LensBytes bytes;
        bool found;
        double red0;
    } cases[] = {
        {"zoom at a calibrated position", Key(kCode50, kCode110, kCode80, 2, 0), true, 80},
        {"zoom at its other position", Key(kCode50, kCode110, kCode50, 2, 0), true, 50},
        {"zoom between its positions", Key(kCode50, kCode110, kCode65, 2, 0), false, -1},
        {"another kind", Key(kCode80, kCode80, kCode80, 3, 5), false, -1},
        {"another focus step", Key(kCode80, kCode80, kCode80, 1, 6), false, -1},
    };
    for (const auto& c : cases) {
        double out[15];
        // The records expected here hold no red0 of -1, so this fill shows whether a failed lookup
        // wrote anything.
        std::fill(std::begin(out), std::end(out), -1.0);
        EXPECT_EQ(data_.FindLens(c.bytes.state, c.bytes.id, 0, 5500, 15, out), c.found) << c.what;
        EXPECT_EQ(out[0], c.red0) << c.what << ": a failed lookup leaves the output";
    }
}

TEST_F(LcacLensDataTest, ExtensionIgnoresTiltAndConvertersCompareAsBytes)
{
    LensBytes b = Prime();
    // The record for extension 13 carries 13 as its first red coefficient, which tells it apart
    // from the plain lens with 55.
    b.id.bytes[4] = 13;
    SetTiltShift(b.id, 0, 500, 0);  // 5 degrees, ignored with an extension
    double out[15] = {};
    ASSERT_TRUE(data_.FindLens(b.state, b.id, 0, 5500, 15, out));
    EXPECT_EQ(out[0], 13);

    // A -8 converter: every focal code is taken less the converter code.
    LensBytes conv = Key(kCode80 - 8, kCode80 - 8, kCode80 - 8, 1, 5);
    // 0xF8 is -8 as a signed byte. Taking -8 from kCode80 - 8 leads back to kCode80, so the 80 mm
    // lens matches, and its converter record is marked with -8.
    conv.id.bytes[3] = 0xF8;
    ASSERT_TRUE(data_.FindLens(conv.state, conv.id, 0, 5500, 15, out));
    EXPECT_EQ(out[0], -8);
}

TEST_F(LcacLensDataTest, LevelsGateTheLookupAndTheDistortionSet)
{
    // The same key is looked up at two levels: 12 finds the lens but writes only red and blue, and
    // 9 refuses it and writes nothing.
    LensBytes b = Prime();
    double out[15];
    std::fill(std::begin(out), std::end(out), -1.0);
    EXPECT_TRUE(data_.FindLens(b.state, b.id, 0, 5500, 12, out));
    EXPECT_EQ(out[0], 55);
    EXPECT_EQ(out[10], -1) << "level 12 leaves the distortion set";
    std::fill(std::begin(out), std::end(out), -1.0);
    EXPECT_FALSE(data_.FindLens(b.state, b.id, 0, 5500, 9, out));
    EXPECT_EQ(out[0], -1);
}

TEST_F(LcacLensDataTest, TiltValues)
{
    // Tilt is given in hundredths of a degree, rounded to whole degrees and held within 10 either
    // way: 250 is 2.5 and gives 3, while 1060 would round to 11 and gives 10.
    const struct {
        int tilt;
        int degrees;
    } cases[] = {{1060, 10}, {-40, 0}, {-1060, -10}, {250, 3}, {2047, 10}, {-2048, -10}};
    for (const auto& c : cases) {
        sLensIdentity id;
        SetTiltShift(id, 0, c.tilt, 0);
        int32_t degrees = 99;
        ASSERT_TRUE(data_.GetTiltDegrees(id, degrees));
        EXPECT_EQ(degrees, c.degrees) << c.tilt;
    }
    sLensIdentity id;
    SetTiltShift(id, -291, 350, 100);
    double shift = 0, tilt = 0, rotation = 0;
    // Here the tilt keeps its fraction and comes back in radians, as does the rotation, where the
    // stored 100 stands for 5 degrees. The shift is only divided by 100.
    ASSERT_TRUE(data_.GetTiltShift(id, shift, tilt, rotation));
    EXPECT_NEAR(shift, -2.91, 1e-12);
    EXPECT_NEAR(tilt, 3.5 * std::numbers::pi / 180, 1e-12);
    EXPECT_NEAR(rotation, 5.0 * std::numbers::pi / 180, 1e-12);

    // An identity without tilt and shift data makes both calls fail, and the 7 must survive.
    sLensIdentity none;
    int32_t degrees = 7;
    EXPECT_FALSE(data_.GetTiltDegrees(none, degrees));
    EXPECT_FALSE(data_.GetTiltShift(none, shift, tilt, rotation));
    EXPECT_EQ(degrees, 7);
}

TEST_F(LcacLensDataTest, FocalRows)
{
    // A row is taken whole, without blending: 5.0 still gives row 0 and 5.1 already row 1. Below
    // the first row and above the last, the end rows hold.
    const struct {
        float focal;
        double row;
    } cases[] = {{5.0f, 0}, {5.1f, 1}, {4.0f, 0}, {50.0f, 14}, {30.0f, 14}, {12.7f, 10}};
    for (const auto& c : cases) {
        double out[15] = {};
        ASSERT_TRUE(data_.GetFocalRowCoefficients(15, out, c.focal));
        EXPECT_EQ(out[0], c.row) << c.focal;
        EXPECT_EQ(out[5], c.row + 0.5);
        EXPECT_EQ(out[10], c.row + 0.25);
    }
    double out[15] = {};
    // Level 14 is refused although the focal length has a row, so only the level can be the cause.
    EXPECT_FALSE(data_.GetFocalRowCoefficients(14, out, 5.0f));
}

TEST_F(LcacLensDataTest, BlendedFallOffCurve)
{
    LensBytes b = Prime(36);
    double out[15];
    // The lookup comes first because the curve is read from the setup it finds.
    ASSERT_TRUE(data_.FindLens(b.state, b.id, 0, 5500, 15, out));
    // Starts as true so that the check below proves the call clears it.
    bool noData = true;
    int32_t count = 0;
    const uint8_t* positions = nullptr;
    const uint16_t* values = nullptr;
    ASSERT_TRUE(data_.GetIlluminationCurve(b.state, noData, count, positions, values));
    EXPECT_FALSE(noData);
    ASSERT_EQ(count, 31);
    EXPECT_EQ(positions[30], 30);
    // 1000 rising by 10 a mm to the first knot, then 20, then 30, ending on the last knot.
    EXPECT_EQ(values[0], 1000);
    EXPECT_EQ(values[9], 1090);
    EXPECT_EQ(values[10], 1100);
    EXPECT_EQ(values[25], 1450);
    EXPECT_EQ(values[30], 1600);

    // Halfway between apertures 36 and 60 (48): the upper list ends later, so the lower's
    // length holds; its knots (1200 at 10, 1500 at 20) blend in.
    b.state.bytes[7] = 48;
    // No new lookup is needed after the aperture changed: the curve call takes the aperture from
    // the state it is given and blends again within the setup already found.
    ASSERT_TRUE(data_.GetIlluminationCurve(b.state, noData, count, positions, values));
    ASSERT_EQ(count, 31);
    EXPECT_EQ(values[10], (1100 + 1200) / 2);
    EXPECT_EQ(values[20], (1300 + 1500) / 2);

    // A smoothing with weights 1, 1 averages each sample with the one nearer the centre.
    const double weights[2] = {1, 1};
    // The innermost sample has no neighbour nearer the centre and so keeps its value.
    data_.FilterIlluminationCurve(2, weights);
    EXPECT_EQ(data_.GetFilteredCurve()[0], values[0]);
    EXPECT_EQ(data_.GetFilteredCurve()[10], (values[9] + values[10]) / 2.0);
}

TEST_F(LcacLensDataTest, UpperListShorterThanTheLowerHoldsItsLastValue)
{
    // Replaces the fixture's set, so the test makes its own lens data below instead of using
    // data_, which was made over the earlier tables.
    Install(Tables({Lens(1, 80, 80, 80,
                         {FocusStep(5, {SetupRecord(0, 0, 0, 0, {Tagged(1)},
                                              {Illum(36, {10, 30}, {1100, 1500}), Illum(60, {10}, {1300})})})}),
                    EmptyLens()}));
    CLcacLensData data;
    LensBytes b = Prime(48);
    double out[15];
    ASSERT_TRUE(data.FindLens(b.state, b.id, 0, 5500, 15, out));
    bool noData = false;
    int32_t count = 0;
    const uint8_t* positions = nullptr;
    const uint16_t* values = nullptr;
    ASSERT_TRUE(data.GetIlluminationCurve(b.state, noData, count, positions, values));
    ASSERT_EQ(count, 31);
    EXPECT_EQ(values[30], (1500 + 1300) / 2) << "the upper curve holds 1300 past its last knot";
    // At 20 mm the lower list is halfway from 1100 to 1500, which is 1300, and the upper one
    // already holds its last value.
    EXPECT_EQ(values[20], (1300 + 1300) / 2);
}

TEST_F(LcacLensDataTest, NoCurveWithoutAFoundLensOrFallOffData)
{
    bool noData = true;
    int32_t count = -1;
    const uint8_t* positions = nullptr;
    const uint16_t* values = nullptr;
    LensBytes b = Prime();
    EXPECT_FALSE(data_.GetIlluminationCurve(b.state, noData, count, positions, values)) << "nothing found yet";

    double out[15];
    ASSERT_TRUE(data_.FindLens(b.state, b.id, 0, 5500, 15, out));
    ASSERT_TRUE(data_.GetIlluminationCurve(b.state, noData, count, positions, values));
    LensBytes other = Key(kCode50, kCode110, kCode65, 2, 0);
    // Position 65 is not calibrated, so this lookup fails after a successful one and must clear
    // the setup.
    ASSERT_FALSE(data_.FindLens(other.state, other.id, 0, 5500, 15, out));
    EXPECT_FALSE(data_.GetIlluminationCurve(b.state, noData, count, positions, values))
        << "a failed lookup leaves no setup of the lens found before";
    EXPECT_EQ(data_.GetSetupIndex(), kLcacNoEntry);

    LensBytes extension = Prime();
    extension.id.bytes[4] = 13;
    ASSERT_TRUE(data_.FindLens(extension.state, extension.id, 0, 5500, 15, out));
    // A setup without fall-off data is no failure: the call returns true and reports the lack
    // through noData and a count of 0.
    ASSERT_TRUE(data_.GetIlluminationCurve(extension.state, noData, count, positions, values));
    EXPECT_TRUE(noData);
    EXPECT_EQ(count, 0);
}

TEST(LcacLensDataEmpty, ShippedTablesFindNothing)
{
    // A plain TEST without the fixture, so no synthetic set is installed. The key below is the one
    // the fixture's tests do find.
    SetLcacTables(nullptr);
    CLcacLensData data;
    LensBytes b = Key(kCode80, kCode80, kCode80, 1, 5);
    double out[15] = {};
    EXPECT_FALSE(data.FindLens(b.state, b.id, 0, 5500, 15, out));
    EXPECT_FALSE(data.GetFocalRowCoefficients(15, out, 10.0f));
}

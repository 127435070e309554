/*
 * Checks what CLensInfo makes of the lens bytes in a raw description: coefficients, one row for
 * each tilt/shift position from -10 to 10, and fall-off curves. Lens bytes are built first,
 * Description puts them into the camera imprint, and CLensInfo looks them up in the installed
 * synthetic tables. Tables, tables maker and debug keys are shared by the process, so they are set
 * before a CLensInfo is built and reset afterwards. Further tests cover the registered services
 * and the tilt/shift text of the metadata.
 */
#include "core/records/LensInfo.h"

#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawDescription.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensServices.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "core/foundation/StreamDirectMemory.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace lenstest;

namespace {

/// A description whose camera imprint carries the lens data (block bytes 1-16 and 18-33).
std::unique_ptr<sRawDescription> Description(const LensBytes& lens, uint32_t fNumber = 0, int32_t ccdType = 8)
{
    auto d = std::make_unique<sRawDescription>();
    // Another kind hides the lens bytes: KeysNeedTheWholeLensSettingAndAFocalCode sets 1 and finds
    // no coefficients.
    d->exposureInfoKind = 2;
    std::copy(std::begin(lens.state.bytes), std::end(lens.state.bytes), d->exposureInfoBlock + 1);
    std::copy(std::begin(lens.id.bytes), std::end(lens.id.bytes), d->exposureInfoBlock + 18);
    d->apertureRational = fNumber;
    d->ccdType = ccdType;
    return d;
}

// Shift and tilt are given in hundredths, so 150 is 1.5 mm and 300 is 3 degrees. The rotation
// counts twentieths of a degree: 40 is 2 degrees.
LensBytes TiltLens(uint8_t kind, uint8_t code, uint8_t step, int tiltHundredths)
{
    LensBytes b = Key(code, code, code, kind, step);
    SetTiltShift(b.id, 150, tiltHundredths, 40);
    return b;
}

// The synthetic tables return the position as the first red coefficient, so this value tells which
// position a row was looked up for.
double Red0(const CLensInfo& info, int position) { return info.GetPositionRow(position)[0]; }

class LensInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterLensServices();
        Install(SyntheticTables());
    }
    void TearDown() override
    {
        FreeIllumCache();
        SetLcacTables(nullptr);
        SetLensTablesMaker(nullptr);
    }
};

// Numerator in the upper 16 bits, denominator in the lower: 63 / 10 = 6.3.
constexpr uint32_t kF63 = (63u << 16) | 10;

}  // namespace

TEST_F(LensInfoTest, RowsRepeatTheLastPositionOfTheLens)
{
    auto d = Description(TiltLens(80, kCode28, 9, 300), kF63);
    CLensInfo info(d.get(), 5500, -1, -1, {}, -1);
    ASSERT_TRUE(info.HasCoefficients());
    ASSERT_TRUE(info.HasTiltShift());
    // Three degrees of tilt give positions -3 to 3. Rows further out repeat the nearest end, so
    // row 10 reads 3 and row -10 reads -3.
    for (int j = -10; j <= 10; ++j)
        EXPECT_EQ(Red0(info, j), std::clamp(j, -3, 3)) << "row " << j << " (focus step 9: no damping)";
    double shift = 0, tilt = 0, rotation = 0, fourth = -1;
    ASSERT_TRUE(info.GetTiltShift(shift, tilt, rotation, fourth));
    EXPECT_NEAR(shift, 1.5, 1e-12);
    EXPECT_EQ(fourth, 0);
}

TEST_F(LensInfoTest, AFailedPositionLeavesTheBaseCoefficientsFromThere)
{
    // Ten degrees of tilt ask for all positions from -10 to 10. Rows are filled upwards from -10,
    // and the lookup fails at -2, so even the positions after it keep the base coefficients.
    auto d = Description(TiltLens(81, kCode45, 0, 1000));
    CLensInfo info(d.get(), 5500, -1, -1, {}, -1);
    ASSERT_TRUE(info.HasTiltShift());
    for (int j = -10; j <= -3; ++j)
        EXPECT_EQ(Red0(info, j), j) << "looked up: row " << j;
    for (int j = -2; j <= 10; ++j)
        EXPECT_EQ(Red0(info, j), 0) << "base coefficients: row " << j;
    // The fall-off curve belongs to the lens's untilted setup, not to nothing.
    std::vector<double> curve(500);
    ASSERT_TRUE(info.GetIllumination(500, 10, curve.data()));
    EXPECT_GT(curve[250], 1.0);
}

TEST_F(LensInfoTest, DampingOfThe28mmTiltShiftLens)
{
    // The row columns are factors on the undamped value. In the first case row -2 becomes -2 * 0.4
    // = -0.8, and row -10 repeats the damped row -3, giving -3 * 0.1 = -0.3. Equal bounds leave an
    // aperture range of no width, and the rows then stay undamped.
    const struct {
        const char* what;
        uint32_t fNumber;
        double minAp, maxAp;
        double row1, row2, row3, row10;
    } cases[] = {
        {"f/6.3, near focus", kF63, 6.3, 41.0, 0.7, 0.4, 0.1, 0.1},
        {"equal aperture bounds", kF63, 8.0, 8.0, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        gDebugManager->SetValue("lcMinAp", false, c.minAp);
        gDebugManager->SetValue("lcMaxAp", false, c.maxAp);
        // Focus step 2 is near enough for damping, unlike step 9 in
        // RowsRepeatTheLastPositionOfTheLens.
        auto d = Description(TiltLens(80, kCode28, 2, 300), c.fNumber);
        CLensInfo info(d.get(), 5500, -1, -1, {}, -1);
        ASSERT_TRUE(info.HasTiltShift()) << c.what;
        EXPECT_NEAR(Red0(info, -1), -1 * c.row1, 1e-12) << c.what;
        EXPECT_NEAR(Red0(info, -2), -2 * c.row2, 1e-12) << c.what;
        EXPECT_NEAR(Red0(info, -3), -3 * c.row3, 1e-12) << c.what;
        EXPECT_NEAR(Red0(info, -10), -3 * c.row10, 1e-12) << c.what;
        // The blue set starts at index 5 and the distortion set at index 10. Undamped, the
        // synthetic blue value is half the position.
        EXPECT_NEAR(info.GetPositionRow(-1)[5], -0.5 * c.row1, 1e-12) << c.what << ": the blue set too";
        EXPECT_EQ(info.GetPositionRow(-1)[10], 7) << c.what << ": not the distortion set";
        EXPECT_EQ(Red0(info, 2), 2) << c.what << ": positive positions stay";
    }
    // TearDown does not touch these keys, so they would otherwise carry over into later tests.
    gDebugManager->RemoveKey("lcMinAp", false);
    gDebugManager->RemoveKey("lcMaxAp", false);
}

TEST_F(LensInfoTest, PlainLensAndLensesWithoutData)
{
    auto prime = Description(Key(kCode80, kCode80, kCode80, 1, 5));
    CLensInfo info(prime.get(), 4200, -1, -1, {}, -1);
    ASSERT_TRUE(info.HasCoefficients());
    // The synthetic table returns a hundredth of its parameter: 4200 / 100 = 42.
    EXPECT_NEAR(info.GetCoefficient(0), 42, 1e-4) << "the table parameter is the colour temperature";
    EXPECT_EQ(info.GetCoefficient(15), 0);
    // Starting at -1 shows that a failing GetTiltShift still writes its outputs: zeros, and 100
    // for the fourth.
    double shift = -1, tilt = -1, rotation = -1, fourth = -1;
    EXPECT_FALSE(info.GetTiltShift(shift, tilt, rotation, fourth));
    EXPECT_EQ(shift, 0);
    EXPECT_EQ(tilt, 0);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(fourth, 100);
    EXPECT_EQ(Red0(info, -5), 0) << "no rows without tilt/shift data";

    // A copy has a table object of its own that knows the lens.
    CLensInfo copy(info);
    EXPECT_TRUE(copy.HasCoefficients());
    std::vector<double> a(300), b(300);
    ASSERT_TRUE(info.GetIllumination(300, 10, a.data()));
    ASSERT_TRUE(copy.GetIllumination(300, 10, b.data()));
    EXPECT_EQ(a, b);
    EXPECT_GT(a[200], 1.0);

    // Without lens data: the fixed-lens sensor takes its focal row, others nothing.
    auto noLens = std::make_unique<sRawDescription>();
    noLens->ccdType = 18;
    noLens->focalLength = 5.1;
    CLensInfo fixed(noLens.get(), 5500, -1, -1, {}, -1);
    EXPECT_TRUE(fixed.HasCoefficients());
    EXPECT_EQ(fixed.GetCoefficient(0), 1);
    EXPECT_FALSE(fixed.HasIllumination());
    // The array is uninitialised on purpose of the check: the call returns false and yet must have
    // filled all 4500 gains with 1.
    float floats[4500];
    EXPECT_FALSE(fixed.GetIlluminationFloats(floats));
    EXPECT_TRUE(std::all_of(std::begin(floats), std::end(floats), [](float g) { return g == 1.0f; }));

    noLens->ccdType = 8;
    // The illumination list is judged apart from the lens, so it is usable although no lens is
    // found.
    CLensInfo none(noLens.get(), 5500, -1, -1, {{1, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}}, -1);
    EXPECT_FALSE(none.HasCoefficients());
    EXPECT_FALSE(none.HasIllumination());
    EXPECT_TRUE(none.IsIlluminationListUsable()) << "a type-1 entry of three items";
}

TEST_F(LensInfoTest, KeysNeedTheWholeLensSettingAndAFocalCode)
{
    LensBytes b = Key(kCode80, kCode80, kCode80, 1, 5);
    auto decoded = Description(b);
    decoded->exposureInfoKind = 1;  // a decoded record carries no 32 bytes
    EXPECT_FALSE(CLensInfo(decoded.get(), 5500, -1, -1, {}, -1).HasCoefficients());
    b.id.bytes[7] = 1;  // marked unusable
    EXPECT_FALSE(CLensInfo(Description(b).get(), 5500, -1, -1, {}, -1).HasCoefficients());
}

TEST(LensInfoUnregistered, NoLensFoundUntilTheTablesAreRegistered)
{
    SetLensTablesMaker(nullptr);
    // Cleared first, so that the message found below comes from this construction.
    gDebugManager->ClearLogLines();
    auto d = Description(Key(kCode80, kCode80, kCode80, 1, 5));
    CLensInfo info(d.get(), 5500, -1, -1, {}, -1);
    EXPECT_FALSE(info.HasCoefficients());
    EXPECT_TRUE(lgtest::LogContains("no lens found"));
    // Starting from zeros proves that the failing call writes neutral gains of 1.
    std::vector<double> curve(10, 0);
    EXPECT_FALSE(info.GetIllumination(10, 1, curve.data()));
    EXPECT_EQ(curve, std::vector<double>(10, 1.0));
}

TEST(LensServices, FillTheSeamsBelow)
{
    RegisterLensServices();
    EXPECT_EQ(FocalLengthFromCode(97), 150) << "lens codes in the raw file object";

    // The raw correction's diffusion profile of a capture's lens data: the default lens's
    // value 120 gives (-0.00329, -0.00119, 0.00143), scaled by 2^10 for sensor type 8.
    std::vector<double> values(15, 106);
    // Turns the fifteen values into 106 to 120, so step 14 holds the 120 named above.
    for (int i = 0; i < 15; ++i)
        values[size_t(i)] += i;
    Install(Tables({EmptyLens()}, {},
                   {Dict({{"FocalMin", I(80)},
                          {"FocalMax", I(80)},
                          {"Focal", I(80)},
                          {"Accessory", I(-1)},
                          {"Values", Reals(values)}})}));
    lgtest::CalibrationBlockBuilder block(25, 4, 4);
    block.Set16(66, 8).Set8(41, 10);
    std::vector<uint8_t> bytes = block.Bytes();
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    RawCorrection::CQubrixQFCalibration engine(stream, bytes.size(), 0, nullptr, 0);
    uint8_t lensData[32] = {};
    // Focal code 80 mm in all three places and focus step 14 in byte 21 select the last value of
    // the one record installed.
    lensData[13] = lensData[17] = lensData[18] = kCode80;
    lensData[21] = 14;
    const sQFLensRecord lens{1, 1, lensData};
    // The profile has to be set before it is read back through GetDiffusionProfile.
    engine.SetDiffusionProfile(&lens);
    const int16_t* t = engine.GetDiffusionProfile();
    // The conversion to int16_t cuts towards zero: -3.37, -1.22 and 1.46 become -3, -1 and 1.
    EXPECT_EQ(std::vector<int16_t>(t, t + 3), (std::vector<int16_t>{int16_t(-0.00329 * 1024), int16_t(-0.00119 * 1024),
                                                                      int16_t(0.00143 * 1024)}));
    SetLcacTables(nullptr);
    SetLensTablesMaker(nullptr);
    SetLensCorrectionService(nullptr);
    SetLensDiffusionProfileProvider(nullptr);
}

TEST_F(LensInfoTest, TiltShiftTextOfTheMetadata)
{
    LensBytes tilted = Key(kCode28, kCode28, kCode28, 80, 9);
    SetTiltShift(tilted.id, -151, 300, 205);  // -1.51 mm, 3 degrees, 10.25 degrees
    // The text shortens the values: -1.51 mm shows as -1.5, and rotation 205 / 20 = 10.25 degrees
    // as 10.
    EXPECT_EQ(FormatTiltShiftText(*Description(tilted)), "Tilt: 3.0 Shift: -1.5 Rot: 10");
    EXPECT_EQ(FormatTiltShiftText(*Description(Key(kCode80, kCode80, kCode80, 1, 5))), "") << "no tilt/shift values";
    LensBytes unknown = tilted;
    // The tilt/shift values are still in the bytes, so the empty text comes from the unknown lens
    // alone.
    unknown.id.bytes[6] = 99;
    EXPECT_EQ(FormatTiltShiftText(*Description(unknown)), "") << "a lens the tables do not hold";
}

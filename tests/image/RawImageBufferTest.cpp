// The raw capture buffer: its starting state, geometry and orientation, the sensor layouts,
// the capture mask, and the two checks of a multi-shot capture.

#include "camera/catalogues/SensorCatalogue.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/ImageServices.h"
#include "core/image/RawImageBuffer.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the raw capture buffer through its public calls: what it holds after construction, how
// borders and orientation set its active size, and how a multi-shot capture is accepted or
// rejected. Many of the buffers are built without planes, since these checks need geometry and
// counters but no samples. CNoColour is a colour correction that does nothing; it stands in where
// the buffer merely has to own one. The colour correction maker and the preferences provider are
// registered outside the buffers, so the tests that set them clear them again.
struct CNoColour : CRawColorCorrectionBase {
    // Touches neither buffer: the tests ask whether a correction is present, not what it computes.
    void Apply(uint16_t*, const uint16_t*, int32_t, const float*) override {}
};

TEST(RawImageBuffer, StartingState)
{
    CRawImageBuffer none(17, 5, nullptr);
    EXPECT_EQ(none.GetPlane(0, nullptr), nullptr);
    int32_t rowLength = 0;
    auto* mask = static_cast<uint16_t*>(none.GetPlane(6, &rowLength));
    ASSERT_NE(mask, nullptr);
    // The mask has one bit per pixel, 16 to a word, and a row starts on a new word. Five rows of
    // two words are the ten words compared next.
    EXPECT_EQ(rowLength, 2) << "width 17 takes two mask words";
    EXPECT_EQ(std::vector<uint16_t>(mask, mask + 10), std::vector<uint16_t>(10, 0));
    none.SetMasked(16, 0, true);
    EXPECT_EQ(mask[1], 0x8000) << "pixel 16 is the first bit of the second word";
    EXPECT_TRUE(none.IsMasked(16, 0));
    EXPECT_FALSE(none.IsMasked(17, 0));
    EXPECT_EQ(none.GetPlane(3, &rowLength), nullptr);
    // The row length is reported even for a plane that is absent.
    EXPECT_EQ(rowLength, 17);
    EXPECT_EQ(none.GetBadPixelSwitch(), 25);
    EXPECT_EQ(none.GetShotLevelTolerance(), 15);
    EXPECT_EQ(none.GetShotCount(), 1);
    EXPECT_EQ(none.GetPreviewState().fFactor, 4);
    double gains[3] = {};
    EXPECT_TRUE(none.GetRGBiGain(gains));
    EXPECT_EQ(gains[2], 1.0);

    // All three planes: every pixel starts as raw 10, plane 4 0, plane 5 0x8000. The
    // planes are rounded up to 16 bytes.
    alignas(16) static uint16_t planes[3][4 * 3 + 8];
    // The first pointer is deliberately one word past a 16-byte boundary, so the buffer starts
    // using it at word 8. The 8 spare words in each array leave room for that: words 8 to 19 are
    // the 12 pixels.
    uint16_t* pointers[3] = {planes[0] + 1, planes[1], planes[2]};
    CRawImageBuffer full(4, 3, pointers);
    EXPECT_EQ(full.GetPlane(0, nullptr), planes[0] + 8);
    EXPECT_EQ(planes[0][8], 10);
    EXPECT_EQ(planes[0][8 + 11], 10);
    EXPECT_EQ(planes[1][11], 0);
    EXPECT_EQ(planes[2][11], 0x8000);
    // Row 2 starts 2 x 4 words after the aligned start. Row 3 is past the last row and gives null.
    EXPECT_EQ(static_cast<uint16_t*>(full.GetPlaneRow(0, 2)), planes[0] + 8 + 8);
    EXPECT_EQ(full.GetPlaneRow(0, 3), nullptr);
}

TEST(RawImageBuffer, OrientationAndActiveSizes)
{
    CRawImageBuffer buffer(100, 60, nullptr);
    struct sCase {
        double angle;
        int16_t stored;
        double returned;
    } cases[] = {{-50, 270, 310}, {315, 0, -45}, {44.9, 0, 44.9}, {45, 90, 45}, {180, 180, 180}, {720 + 100, 90, 100}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.angle);
        EXPECT_DOUBLE_EQ(buffer.SetOrientation(c.angle), c.returned);
        EXPECT_EQ(buffer.GetOrientation(), c.stored);
    }
    // The order is left, right, top, bottom, which leaves 90 x 50 active pixels of 100 x 60.
    buffer.SetBorders(3, 7, 6, 4);
    buffer.SetOrientation(90);
    // First arguments 16 and 6 double the size, 0 does not. The second argument asks for the
    // displayed size, which swaps width and height at 90 degrees.
    EXPECT_EQ(buffer.GetActiveWidth(16, false), 2 * 90);
    EXPECT_EQ(buffer.GetActiveWidth(0, true), 50) << "display oriented: the active height";
    EXPECT_EQ(buffer.GetActiveHeight(6, true), 2 * 90);
    const CXRect crop = buffer.GetCropRect();
    // The crop stays in raw coordinates: the orientation of 90 does not turn it.
    EXPECT_EQ((std::vector<int>{crop.left, crop.top, crop.right, crop.bottom}), (std::vector<int>{3, 6, 93, 56}));
    int32_t top, left, bottom, right;
    buffer.GetActiveArea(&top, &left, &bottom, &right);
    // This call hands out top and left first, unlike the rectangle above.
    EXPECT_EQ((std::vector<int>{top, left, bottom, right}), (std::vector<int>{6, 3, 56, 93}));
}

TEST(RawImageBuffer, SensorLayouts)
{
    const int32_t type = 12;
    CRawImageBuffer buffer(GetSensorWidth(type), GetSensorHeight(type), nullptr);
    buffer.SetSensor(type, 0, false);
    int32_t top, left, bottom, right;
    buffer.GetActiveArea(&top, &left, &bottom, &right);
    EXPECT_EQ((std::vector<int>{left, buffer.GetWidth() - right, top, buffer.GetHeight() - bottom}),
              (std::vector<int>{3, 7, 6, 4}));
    ASSERT_NE(buffer.GetDefectBitmap(), nullptr);
    // The defect bitmap has twice the active width and height, so its size follows the borders.
    EXPECT_EQ(buffer.GetDefectBitmap()->GetWidth(), 2 * buffer.GetActiveWidth(1, false));
    EXPECT_EQ(buffer.GetDefectBitmap()->GetHeight(), 2 * buffer.GetActiveHeight(1, false));
    EXPECT_EQ(buffer.GetColorCorrection(), nullptr) << "no maker registered: no colour correction";

    // The margins start at -1 so that values left unset cannot match a real border.
    int32_t ml = -1, mt = -1, mr = -1, mb = -1;
    GetSensorFrameMargins(type, &ml, &mt, &mr, &mb);
    // SetSensor with its last argument true and SetSensorBorders have to arrive at the same
    // catalogue margins.
    for (bool catalogue : {true, false}) {
        CRawImageBuffer other(buffer.GetWidth(), buffer.GetHeight(), nullptr);
        if (catalogue)
            other.SetSensor(type, 0, true);
        else
            other.SetSensorBorders(type);
        other.GetActiveArea(&top, &left, &bottom, &right);
        EXPECT_EQ((std::vector<int>{left, top, other.GetWidth() - right, other.GetHeight() - bottom}),
                  (std::vector<int>{ml, mt, mr, mb}));
    }
    CRawImageBuffer unknown(100, 100, nullptr);
    unknown.SetSensor(40, 0, true);
    unknown.GetActiveArea(&top, &left, &bottom, &right);
    EXPECT_EQ(left, 3) << "a type outside the catalogue keeps the defaults";

    // A registered maker gives the buffer its colour correction.
    int32_t madeFor = -1;
    // The maker writes to a local variable through a reference, so it must be unregistered before
    // this test returns; a later call would otherwise use a dead variable.
    SetRawColorCorrectionMaker([&](int32_t sensor, int32_t, int32_t gradation, int32_t mode, int32_t outputSpace,
                                   double temperature) -> std::unique_ptr<CRawColorCorrectionBase> {
        madeFor = sensor;
        EXPECT_EQ(gradation, 2);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(outputSpace, 0);
        EXPECT_EQ(temperature, 5700.0);
        return std::make_unique<CNoColour>();
    });
    // Setting borders for a type also asks the maker for a correction, which the buffer then owns.
    unknown.SetSensorBorders(9);
    SetRawColorCorrectionMaker(nullptr);
    EXPECT_EQ(madeFor, 9);
    EXPECT_NE(unknown.GetColorCorrection(), nullptr);
}

TEST(RawImageBuffer, FindNextMaskedWalksRowOrder)
{
    CRawImageBuffer buffer(40, 4, nullptr);
    buffer.SetMasked(39, 0, true);
    buffer.SetMasked(0, 1, true);
    buffer.SetMasked(33, 2, true);
    // The search starts after the given position, so x = -1 is needed to include pixel (0, 0).
    // Each hit is passed back in as the next starting point.
    int32_t x = -1, y = 0;
    std::vector<std::pair<int32_t, int32_t>> found;
    while (buffer.FindNextMasked(&x, &y))
        found.emplace_back(x, y);
    EXPECT_EQ(found, (std::vector<std::pair<int32_t, int32_t>>{{39, 0}, {0, 1}, {33, 2}}));
    // When nothing is left, the position ends at column 0 of the row below the last, here (0, 4).
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 4);
    x = 39;
    y = 0;
    ASSERT_TRUE(buffer.FindNextMasked(&x, &y)) << "after the last column: column 0 of the next row";
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 1);
}

TEST(RawImageBuffer, CaptureChecks)
{
    CRawImageBuffer buffer(100, 100, nullptr);
    // The preference fractions are read only with a colour correction and a provider.
    SetRawBufferPreferencesProvider([] {
        sRawBufferPreferences p;
        // The provider gives fractions and the buffer keeps percentages: 0.30 becomes 30.
        p.badPixelLimit = 0.30;
        p.shotLevelTolerance = 0.15;
        return std::optional<sRawBufferPreferences>(p);
    });
    buffer.PrepareCapture(4, nullptr, 0);
    EXPECT_EQ(buffer.GetBadPixelSwitch(), 25) << "no colour correction: the percentages stay";
    buffer.SetColorCorrection(std::make_unique<CNoColour>());
    // PrepareCapture also sets the orientation: 100 comes back unchanged and is stored as 90.
    EXPECT_DOUBLE_EQ(buffer.PrepareCapture(4, nullptr, 100), 100);
    SetRawBufferPreferencesProvider(nullptr);
    EXPECT_EQ(buffer.GetBadPixelSwitch(), 30);
    EXPECT_EQ(buffer.GetShotLevelTolerance(), 15);
    EXPECT_EQ(buffer.GetOrientation(), 90);

    const int32_t reference[3] = {880, 900, 900};
    for (int c = 0; c < 3; ++c)
        buffer.SetShotLevel(0, c, reference[c]);
    struct sCase {
        int32_t levels[3];
        // With a tolerance of 15 %, 1000 against 880 is 13.6 % off and passes, 1200 is 36 % off
        // and fails, and 760 against 900 is 15.6 % off and fails. One channel out of range is
        // enough to reject the shot.
        bool pass;
    } cases[] = {{{1000, 1000, 1000}, true}, {{1200, 1000, 1000}, false}, {{880, 900, 760}, false}};
    for (const sCase& c : cases) {
        for (int ch = 0; ch < 3; ++ch)
            buffer.SetShotLevel(1, ch, c.levels[ch]);
        EXPECT_EQ(buffer.CheckShotLevels(1), c.pass) << c.levels[0];
    }
    buffer.SetShotLevel(0, 1, 0);
    // Both levels are zero and so equal, yet the check fails, since no ratio can be formed with a
    // zero reference.
    buffer.SetShotLevel(1, 1, 0);
    EXPECT_FALSE(buffer.CheckShotLevels(1)) << "a zero reference level cannot pass";

    // 10000 pixels / 100 × 4 shots: 400 allowed.
    buffer.SetBadMultiShotPixels(400, 100);
    // The limit itself is still accepted. 400 of 10000 pixels are 4 %, and one more pixel is
    // rejected as 4.01 %.
    EXPECT_TRUE(buffer.CheckBadMultiShotPixels());
    EXPECT_TRUE(lgtest::LogContains("BadMultiShotPixels=4% / badMultiShotPixelsThr=4% (Accepted)"));
    buffer.SetBadMultiShotPixels(401, 100);
    EXPECT_FALSE(buffer.CheckBadMultiShotPixels());
    EXPECT_TRUE(lgtest::LogContains("BadMultiShotPixels=4.01% / badMultiShotPixelsThr=4% (Rejected)"));
    buffer.SetBadMultiShotPixels(9000, 0);
    EXPECT_TRUE(buffer.CheckBadMultiShotPixels()) << "no divisor: the check is skipped, logged";
    EXPECT_TRUE(lgtest::LogContains("no bad-pixel divisor"));

    CRawImageBuffer single(100, 100, nullptr);
    single.SetBadMultiShotPixels(9999, 1);
    // This buffer was not prepared for several shots, so its shot count is 1 and both checks pass
    // whatever was recorded.
    EXPECT_TRUE(single.CheckBadMultiShotPixels());
    EXPECT_TRUE(single.CheckShotLevels(1));
}

TEST(RawImageBuffer, GainsAndShiftPatterns)
{
    CRawImageBuffer buffer(10, 10, nullptr);
    const double good[3] = {1.5, 2, 2.5};
    const double bad[3] = {1, 0, 1};
    double out[3] = {};
    buffer.SetRGBiGain(good);
    // The refused set changes the valid flag but not the stored values, so the getter returns
    // false and still fills in the earlier gains.
    buffer.SetRGBiGain(bad);
    EXPECT_FALSE(buffer.GetRGBiGain(out)) << "a gain that is not positive marks the gains unset";
    EXPECT_EQ(out[1], 2.0) << "and keeps the old ones";
    buffer.SetRGBiGains(bad);
    EXPECT_TRUE(buffer.GetRGBiGain(out)) << "recorded gains are stored as they are";

    const int8_t dx[16] = {-1, 2, -3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -128};
    const int8_t dy[16] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 127};
    buffer.SetShiftPattern(3, dx, dy);
    // Pattern kind 3 stores nothing. Kind 1 is read back through GetShiftPattern4 and kind 2 as 16
    // shifts.
    EXPECT_EQ(buffer.GetShiftPattern(), nullptr);
    buffer.SetShiftPattern(1, dx, dy);
    ASSERT_NE(buffer.GetShiftPattern4(), nullptr);
    EXPECT_EQ(buffer.GetShiftPattern4()[2].x, -3);
    buffer.SetShiftPattern(2, dx, dy);
    // The two ends of the signed 8-bit range must come back with their sign.
    EXPECT_EQ(buffer.GetShiftPattern()[15].x, -128);
    EXPECT_EQ(buffer.GetShiftPattern()[15].y, 127);
}

}  // namespace

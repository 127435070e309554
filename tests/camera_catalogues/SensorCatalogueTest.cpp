// The sensor catalogue against the published sensor tables, row by row, and the neutral
// answers for codes outside them.
#include "camera/catalogues/SensorCatalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// One row of expected sizes per sensor type. Rows are filled by position, so swapping two int32_t
// members still compiles and quietly exchanges their columns. A 0 in the active or transfer size,
// or a -1 in the readout width and active origin, means the type has no such value.
struct sSizeRow {
    int32_t type, width, height, frameWidth, frameHeight, transferWidth, transferHeight, readoutWidth,
        activeLeft, activeTop;
    double pitch, binnedPitch, baseIso;  // base ISO with a back of the 50 to 54 family
    int32_t rotation;
};

// Types without an active size still have a frame size and a pixel pitch. The binned pitch differs
// from the plain one for types 15 and 17 only, where it is three times as large: 3 * 0.0053 =
// 0.0159 and 3 * 0.0046 = 0.0138.
constexpr sSizeRow kSizeRows[] = {
    {0, 0, 0, 3120, 2060, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {1, 0, 0, 3120, 2060, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {2, 0, 0, 3120, 2060, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {3, 0, 0, 4090, 4090, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {4, 4080, 4080, 4096, 4096, 4192, 4160, 4144, 44, 30, 0.009, 0.009, 50, 90},
    {5, 0, 0, 3120, 2060, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {6, 4080, 5440, 4096, 5456, 4192, 5520, 4144, 44, 30, 0.009, 0.009, 50, 90},
    {7, 3876, 2584, 3884, 2592, 4012, 2684, -1, -1, -1, 0.0068, 0.0068, 100, 0},
    {8, 6496, 4872, 6542, 4916, 6960, 4964, 6626, 66, 38, 0.0068, 0.0068, 100, 0},
    {9, 7216, 5412, 7262, 5456, 7680, 5504, 7346, 66, 38, 0.0068, 0.0068, 50, 0},
    {10, 0, 0, 3120, 2060, 0, 0, -1, -1, -1, 0.012, 0.012, 50, 0},
    {11, 8176, 6132, 8282, 6240, 8704, 6272, 8282, 54, 46, 0.006, 0.006, 50, 0},
    {12, 8956, 6708, 9044, 6732, 9216, 7170, 9044, 44, 44, 0.006, 0.006, 80, 0},
    {13, 7304, 5478, 7410, 5586, 7936, 5820, 7410, 54, 46, 0.006, 0.006, 100, 0},
    {14, 8956, 6708, 9044, 6732, 9216, 7170, 9044, 44, 44, 0.006, 0.006, 80, 0},
    {15, 8272, 6200, 8374, 6304, 8448, 6304, -1, -1, -1, 0.0053, 0.0159, 100, 0},
    {16, 10320, 7752, 10400, 7776, 10752, 8214, 10400, 40, 50, 0.0052, 0.0052, 50, 0},
    {17, 11600, 8700, 12000, 8820, 12000, 8816, -1, -1, -1, 0.0046, 0.0138, 64, 0},
    {18, 4000, 3000, 4000, 3000, 4000, 3000, -1, -1, -1, 0.00155, 0.00155, 100, 0},
    {19, 5472, 3648, 5472, 3648, 5472, 3648, -1, -1, -1, 0.0024, 0.0024, 100, 0},
};

// The expected edges of the image area, each as plain and full value, then the image rectangle,
// the margins and the split lines. Right and bottom lie one past the last pixel: type 4 starts at
// column 44, is 4080 wide and has its right edge at 4124. The margins are stored left, right, top,
// bottom, which is not the order in which the function takes them.
struct sAreaRow {
    int32_t type, top, fullTop, left, fullLeft, right, fullRight, bottom, fullBottom;
    int32_t rectLeft, rectTop, rectRight, rectBottom;
    bool rectValid;
    int32_t marginLeft, marginRight, marginTop, marginBottom;
    int32_t splitColumn, splitFirstRow, splitLastRow, splitRow;
};

// Where a type has a left edge, the full value is that edge less the left margin. For types 11 and
// 13 this is 53 - 54 = -1, a real coordinate, while -1 in the four split columns means there is no
// such line. The full right edge follows no such rule: it is two columns less than the plain one
// for types 8, 9, 11 and 13.
constexpr sAreaRow kAreaRows[] = {
    {0, 0, 0, 0, 0, 0, 0, 2060, 2060, 0, 0, 0, 2060, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {1, 0, 0, 0, 0, 0, 0, 2060, 2060, 0, 0, 0, 2060, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {2, 0, 0, 0, 0, 0, 0, 2060, 2060, 0, 0, 0, 2060, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {3, 0, 0, 0, 0, 0, 0, 4090, 4090, 0, 0, 0, 4090, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {4, 30, 22, 44, 36, 4124, 4124, 4110, 4118, 44, 30, 4124, 4110, true, 8, 8, 8, 8, -1, -1, -1, -1},
    {5, 0, 0, 0, 0, 0, 0, 2060, 2060, 0, 0, 0, 2060, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {6, 30, 22, 44, 36, 4124, 4124, 5470, 5478, 44, 30, 4124, 5470, true, 8, 8, 8, 8, -1, -1, -1, -1},
    {7, 48, 44, 64, 60, 3940, 3940, 2632, 2636, 64, 48, 3940, 2632, true, 4, 4, 4, 4, -1, -1, -1, -1},
    {8, 38, 18, 65, 41, 6561, 6559, 4910, 4934, 65, 38, 6561, 4910, true, 24, 22, 20, 24, 3271, 4, 4907, -1},
    {9, 38, 18, 66, 42, 7282, 7280, 5450, 5474, 66, 38, 7282, 5450, true, 24, 22, 20, 24, 3631, 4, 5447, -1},
    {10, 0, 0, 0, 0, 0, 0, 2060, 2060, 0, 0, 0, 2060, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {11, 46, 30, 53, -1, 8229, 8227, 6178, 6270, 53, 46, 8229, 6178, true, 54, 52, 16, 92, 4141, 4, 6159, -1},
    {12, 44, 32, 44, 0, 9000, 9000, 6752, 6764, 44, 44, 9000, 6752, true, 44, 44, 12, 12, 4522, 0, 6715, 3398},
    {13, 46, 30, 53, -1, 7357, 7355, 5524, 5616, 53, 46, 7357, 5524, true, 54, 52, 16, 92, 3705, 4, 5505, -1},
    {14, 44, 32, 44, 0, 9000, 9000, 6752, 6764, 44, 44, 9000, 6752, true, 44, 44, 12, 12, 4522, 0, 6715, 3398},
    {15, 0, 0, 0, 0, 8272, 8322, 6300, 6304, 2, 0, 8372, 6300, true, 52, 50, 100, 4, -1, -1, -1, -1},
    {16, 50, 38, 40, 0, 10360, 10360, 7802, 7814, 40, 50, 10360, 7802, true, 40, 40, 12, 12, 5200, 0, 7759, 3888},
    {17, 0, 0, 0, 0, 11600, 11666, 8816, 8820, 2, 0, 11732, 8816, true, 68, 332, 116, 4, -1, -1, -1, -1},
    {18, 0, 0, 0, 0, 0, 0, 3000, 3000, 0, 0, 0, 3000, false, 8, 8, 8, 8, -1, -1, -1, -1},
    {19, 0, 0, 0, 0, 0, 0, 3648, 3648, 0, 0, 0, 3648, false, 8, 8, 8, 8, -1, -1, -1, -1},
};

// Any rectangle with the four edge members serves, as the foundation's rectangle does.
struct sRect {
    // No expected edge is -7, so an edge that the call leaves unwritten shows up as a mismatch.
    int32_t left = -7, top = -7, right = -7, bottom = -7;
};

TEST(SensorCatalogue, SizesAndPhysicalValuesFollowTheTable)
{
    // The trace adds the sensor type to every failure message, since the checks themselves do not
    // name it.
    for (const sSizeRow& r : kSizeRows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(GetSensorWidth(r.type), r.width);
        EXPECT_EQ(GetSensorHeight(r.type), r.height);
        EXPECT_EQ(GetSensorFrameWidth(r.type), r.frameWidth);
        EXPECT_EQ(GetSensorFrameHeight(r.type), r.frameHeight);
        EXPECT_EQ(GetSensorTransferWidth(r.type), r.transferWidth);
        EXPECT_EQ(GetSensorTransferHeight(r.type), r.transferHeight);
        EXPECT_EQ(GetSensorReadoutWidth(r.type), r.readoutWidth);
        EXPECT_EQ(GetSensorActiveLeft(r.type), r.activeLeft);
        EXPECT_EQ(GetSensorActiveTop(r.type), r.activeTop);
        // The second argument selects the binned pitch when it is 1; zero and negative values both
        // mean the plain one.
        EXPECT_DOUBLE_EQ(GetSensorPixelPitchMm(r.type, 0), r.pitch);
        EXPECT_DOUBLE_EQ(GetSensorPixelPitchMm(r.type, -3), r.pitch);
        EXPECT_DOUBLE_EQ(GetSensorPixelPitchMm(r.type, 1), r.binnedPitch);
        EXPECT_DOUBLE_EQ(GetSensorPixelPitchMeters(r.type, 1), r.binnedPitch * 0.001);
        // Back 50 is passed because the base ISO of type 12 depends on the back; with back 0 its
        // row would give 50, not 80.
        EXPECT_DOUBLE_EQ(GetSensorBaseIso(r.type, 50), r.baseIso);
        EXPECT_EQ(GetSensorRotation(r.type), r.rotation);
        // The diagonal is taken over the active size and turned into millimetres with the plain
        // pitch, never the binned one. Type 4 has 4080 by 4080 pixels, so about 5770 pixels and,
        // at 0.009 mm each, about 51.9 mm. Types without an active size give zero for both.
        double pixels = std::sqrt(double(r.width) * r.width + double(r.height) * r.height);
        auto [mm, px] = GetSensorDiagonal(r.type);
        EXPECT_DOUBLE_EQ(px, pixels);
        EXPECT_DOUBLE_EQ(mm, pixels * r.pitch);
    }
}

TEST(SensorCatalogue, ImageAreaMarginsAndSplitLinesFollowTheTable)
{
    for (const sAreaRow& r : kAreaRows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(GetSensorAreaTop(r.type, false), r.top);
        EXPECT_EQ(GetSensorAreaTop(r.type, true), r.fullTop);
        EXPECT_EQ(GetSensorAreaLeft(r.type, false), r.left);
        EXPECT_EQ(GetSensorAreaLeft(r.type, true), r.fullLeft);
        EXPECT_EQ(GetSensorAreaRight(r.type, false), r.right);
        EXPECT_EQ(GetSensorAreaRight(r.type, true), r.fullRight);
        EXPECT_EQ(GetSensorAreaBottom(r.type, false), r.bottom);
        EXPECT_EQ(GetSensorAreaBottom(r.type, true), r.fullBottom);

        sRect rect;
        // The rectangle is filled in even when the answer is false: type 0 leaves 0, 0, 0, 2060. A
        // caller has to look at the result and not at the edges.
        EXPECT_EQ(GetSensorImageRect(r.type, rect), r.rectValid);
        EXPECT_EQ(rect.left, r.rectLeft);
        EXPECT_EQ(rect.top, r.rectTop);
        EXPECT_EQ(rect.right, r.rectRight);
        EXPECT_EQ(rect.bottom, r.rectBottom);

        int32_t left = 0, top = 0, right = 0, bottom = 0;
        // The order is left, top, right, bottom. All four are int32_t pointers, so a mix-up would
        // compile.
        GetSensorFrameMargins(r.type, &left, &top, &right, &bottom);
        EXPECT_EQ(left, r.marginLeft);
        EXPECT_EQ(right, r.marginRight);
        EXPECT_EQ(top, r.marginTop);
        EXPECT_EQ(bottom, r.marginBottom);
        // Margins and active size make up the frame of the CCD types; the two small CMOS
        // types have margins of 8 around an active area as large as their frame.
        if (GetSensorWidth(r.type) != 0 && !IsSensorType18Or19(r.type)) {
            // Types 15 and 17 pass through this check too. For type 17 the width is 68 + 11600 +
            // 332 = 12000 and the height 116 + 8700 + 4 = 8820.
            EXPECT_EQ(left + GetSensorWidth(r.type) + right, GetSensorFrameWidth(r.type));
            EXPECT_EQ(top + GetSensorHeight(r.type) + bottom, GetSensorFrameHeight(r.type));
        }

        // The split column is half the frame width where there is one: 6542 / 2 = 3271 for type 8.
        // A split row exists only for types 12, 14 and 16; types 8, 9, 11 and 13 are divided by a
        // column alone.
        EXPECT_EQ(GetSensorSplitColumn(r.type), r.splitColumn);
        EXPECT_EQ(GetSensorSplitFirstRow(r.type), r.splitFirstRow);
        EXPECT_EQ(GetSensorSplitLastRow(r.type), r.splitLastRow);
        EXPECT_EQ(GetSensorSplitRow(r.type), r.splitRow);
    }
}

// An unknown code must give a harmless value instead of reading past a table. The neutral value
// differs between functions: 0 for sizes and edges, -1 for positions that may be absent, 1 for
// factors and 50 for the base ISO.
TEST(SensorCatalogue, CodesOutsideTheCatalogueGetNeutralAnswers)
{
    // Both neighbours of the valid range 0 to 19 are here, and the two extremes of int32_t catch a
    // range check that overflows or forgets negative codes.
    for (int32_t type : {-1, 20, 21, 255, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(GetSensorWidth(type), 0);
        EXPECT_EQ(GetSensorHeight(type), 0);
        EXPECT_EQ(GetSensorFrameWidth(type), 0);
        EXPECT_EQ(GetSensorFrameHeight(type), 0);
        EXPECT_EQ(GetSensorTransferWidth(type), 0);
        EXPECT_EQ(GetSensorTransferHeight(type), 0);
        EXPECT_EQ(GetSensorReadoutWidth(type), -1);
        EXPECT_EQ(GetSensorActiveLeft(type), -1);
        EXPECT_EQ(GetSensorActiveTop(type), -1);
        EXPECT_EQ(GetSensorPixelPitchMm(type, 1), 0.0);
        EXPECT_EQ(GetSensorPixelPitchMeters(type, 0), 0.0);
        EXPECT_EQ(GetSensorDiagonal(type), std::make_pair(0.0, 0.0));
        EXPECT_EQ(GetSensorBaseIso(type, 50), 50.0);
        EXPECT_EQ(GetSensorRotation(type), 0);
        // Binning and readout factor fall back to 1, so that multiplying or dividing by them
        // changes nothing; 0 would break a division.
        EXPECT_EQ(GetSensorVideoBinning(type), 1);
        EXPECT_EQ(GetSensorVideoTopRow(type), 0);
        EXPECT_EQ(GetSensorReadoutFactor(type), 1);
        EXPECT_EQ(GetSensorSplitColumn(type), -1);
        EXPECT_EQ(GetSensorSplitFirstRow(type), -1);
        EXPECT_EQ(GetSensorSplitLastRow(type), -1);
        EXPECT_EQ(GetSensorSplitRow(type), -1);
        for (bool full : {false, true}) {
            EXPECT_EQ(GetSensorAreaTop(type, full), 0);
            EXPECT_EQ(GetSensorAreaLeft(type, full), 0);
            EXPECT_EQ(GetSensorAreaRight(type, full), 0);
            EXPECT_EQ(GetSensorAreaBottom(type, full), 0);
        }
        sRect rect;
        EXPECT_FALSE(GetSensorImageRect(type, rect));

        // Four different start values show that an unknown type leaves the outputs as they were. A
        // caller therefore has to set them before the call.
        int32_t left = 11, top = 12, right = 13, bottom = 14;
        GetSensorFrameMargins(type, &left, &top, &right, &bottom);
        EXPECT_EQ(left, 11);
        EXPECT_EQ(top, 12);
        EXPECT_EQ(right, 13);
        EXPECT_EQ(bottom, 14);
        // The side trim likewise writes nothing when it returns false.
        int32_t first = 5, second = 6;
        EXPECT_FALSE(GetCmosSensorSideTrim(type, first, second));
        EXPECT_EQ(first, 5);
        EXPECT_EQ(second, 6);

        // IsNotCmosSensor is the plain opposite of IsCmosSensor, so it is true for unknown codes
        // as well and does not show that a code is valid. The other predicates are false for them.
        EXPECT_TRUE(IsNotCmosSensor(type));
        EXPECT_FALSE(IsCmosSensor(type) || IsSensorType12Or14Or16(type) || IsSensorType18Or19(type) ||
                     IsSonySensor(type) || IsSensorType4To19Except5_7_10(type) ||
                     IsSensorType7To8Or12To19(type) || IsSplitSensor(type) || IsSensorType11Or13(type) ||
                     IsSensorType11To16Except15(type));
    }
}

// Type 12 has base ISO 80 with backs 50, 51, 52 and 54 and 50 with the others tried. Back 53 is
// left out of that group although it lies inside the range, so a simple test for 50 to 54 would be
// wrong. Type 14 keeps 80 even with back 0.
TEST(SensorCatalogue, BaseIsoOfType12DependsOnTheBack)
{
    for (int32_t back : {50, 51, 52, 54})
        EXPECT_EQ(GetSensorBaseIso(12, back), 80.0) << back;
    for (int32_t back : {0, 49, 53, 55, 60, 65})
        EXPECT_EQ(GetSensorBaseIso(12, back), 50.0) << back;
    EXPECT_EQ(GetSensorBaseIso(14, 0), 80.0);
}

// The video binning of 3 for types 15 and 17 agrees with their binned pitch in the size table. A
// trim of 0 in a row means that the type has no side trim, so the call must return false.
TEST(SensorCatalogue, CmosVideoAndReadoutValues)
{
    struct {
        int32_t type, binning, topRow, readoutFactor, trim;
    } const rows[] = {{15, 3, 868, 1, 42}, {17, 3, 1218, 1, 58}, {11, 1, 0, 2, 0}, {13, 1, 0, 2, 0},
                      {18, 1, 0, 1, 0},    {12, 1, 0, 1, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(GetSensorVideoBinning(r.type), r.binning);
        EXPECT_EQ(GetSensorVideoTopRow(r.type), r.topRow);
        EXPECT_EQ(GetSensorReadoutFactor(r.type), r.readoutFactor);
        // Starting at -5 tells an untouched output from one written as 0. Where there is a trim,
        // both sides get the same value, 42 for type 15 and 58 for type 17.
        int32_t first = -5, second = -5;
        EXPECT_EQ(GetCmosSensorSideTrim(r.type, first, second), r.trim != 0);
        EXPECT_EQ(first, r.trim != 0 ? r.trim : -5);
        EXPECT_EQ(second, r.trim != 0 ? r.trim : -5);
    }
}

TEST(SensorCatalogue, FamilyPredicatesOverEveryType)
{
    // Each list is the complete set of types for which the predicate holds. The lists live as long
    // as the rows because they are created in this initializer; assigning one later would leave it
    // pointing at a destroyed array.
    struct {
        bool (*predicate)(int32_t);
        const char* name;
        std::initializer_list<int32_t> types;
    } const rows[] = {
        {IsSensorType12Or14Or16, "12/14/16", {12, 14, 16}},
        {IsCmosSensor, "cmos", {15, 17, 18, 19}},
        {IsNotCmosSensor, "not cmos", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}},
        {IsSensorType18Or19, "18/19", {18, 19}},
        {IsSonySensor, "sony", {15, 17}},
        {IsSensorType4To19Except5_7_10, "4-19", {4, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {IsSensorType7To8Or12To19, "7-8/12-19", {7, 8, 12, 13, 14, 15, 16, 17, 18, 19}},
        {IsSplitSensor, "split", {8, 9, 11, 12, 13, 14, 16}},
        {IsSensorType11Or13, "11/13", {11, 13}},
        {IsSensorType11To16Except15, "11-16", {11, 12, 13, 14, 16}},
        // The names other parts of the program use answer the same.
        {IsSensorType12Or14Or16Copy, "copy", {12, 14, 16}},
        {IsSplitSensorForStitch, "stitch", {8, 9, 11, 12, 13, 14, 16}},
        {IsSensorType7Or8Or12To19, "7/8/12-19", {7, 8, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const auto& r : rows) {
        for (int32_t type = 0; type < kSensorTypeCount; ++type) {
            // A type missing from the list must give false, so a predicate that accepts too much
            // fails just as one that accepts too little.
            bool expected = std::find(r.types.begin(), r.types.end(), type) != r.types.end();
            EXPECT_EQ(r.predicate(type), expected) << r.name << " type " << type;
        }
    }
}

// Several functions are reachable under a second name, and both names must go on giving the same
// answer. A value changed for one has to change for the other.
TEST(SensorCatalogue, OtherNamesGiveTheSameValues)
{
    // Runs one code past either end, so the neutral answers are compared as well.
    for (int32_t type = -1; type <= kSensorTypeCount; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(GetSensorActiveX0(type), GetSensorActiveLeft(type));
        EXPECT_EQ(GetSensorActiveY0(type), GetSensorActiveTop(type));
        EXPECT_EQ(GetSensorActiveBayerStartRow(type), GetSensorSplitFirstRow(type));
        EXPECT_EQ(GetSensorActiveBayerEndRow(type), GetSensorSplitLastRow(type));
        EXPECT_EQ(GetSensorRowKind(type), GetSensorReadoutFactor(type));
        EXPECT_EQ(GetVideoDecimation(type), GetSensorVideoBinning(type));
        EXPECT_EQ(GetVideoRowOffset(type), GetSensorVideoTopRow(type));
        EXPECT_EQ(GetSensorOverscanColumn(type), GetSensorReadoutWidth(type));
        // Back 51 takes type 12 through its special base ISO of 80, so the second name has to pass
        // the back on.
        EXPECT_EQ(GetBaseIso(type, 51), GetSensorBaseIso(type, 51));
        // Both arrays start out equal, so for unknown types, where neither call writes anything,
        // they still compare equal.
        int32_t a[4] = {-9, -9, -9, -9}, b[4] = {-9, -9, -9, -9};
        GetSensorBorders(type, &a[0], &a[1], &a[2], &a[3]);
        GetSensorFrameMargins(type, &b[0], &b[1], &b[2], &b[3]);
        EXPECT_TRUE(std::equal(a, a + 4, b));
        sRect dark, image;
        // GetSensorDarkArea speaks of a dark area, but it answers with the same validity and side
        // edges as the image rectangle.
        EXPECT_EQ(GetSensorDarkArea(type, dark), GetSensorImageRect(type, image));
        EXPECT_EQ(dark.left, image.left);
        EXPECT_EQ(dark.right, image.right);
        int32_t f1 = 0, s1 = 0, f2 = 0, s2 = 0;
        EXPECT_EQ(GetSensorDarkMargins(type, f1, s1), GetCmosSensorSideTrim(type, f2, s2));
        EXPECT_EQ(f1, f2);
    }
}

// Each margin output is optional, and a null pointer is passed over without disturbing the others.
// Here only the top margin of type 17 is wanted, which is 116.
TEST(SensorCatalogue, NullMarginOutputsAreSkipped)
{
    int32_t top = 0;
    GetSensorFrameMargins(17, nullptr, &top, nullptr, nullptr);
    EXPECT_EQ(top, 116);
}

}  // namespace

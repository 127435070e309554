// Lens catalogue: the aperture and focal-length texts the program ships, and the lookups over
// a made-up lens table.
#include "camera/catalogues/LensCatalogue.h"

#include "CatalogueFixture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

using lgtest::Fixture;

// GetLensKeyName turns an aperture code into its f-number text. A code is twelve times the Av
// value, so the f-number is about 2 to the power code / 24: code 36 gives 2^1.5, shown as 2.8, and
// code 78 gives 2^3.25, shown as 9.5.
TEST(LensCatalogue, ApertureTexts)
{
    struct {
        int32_t code;
        const char* text;
    } const rows[] = {
        {156, "90"},
        {152, "82"},
        {150, "77"},
        {148, "73"},
        {144, "64"},
        {140, "58"},
        {138, "55"},
        {136, "51"},
        {132, "45"},
        {128, "41"},
        {126, "39"},
        {124, "36"},
        {120, "32"},
        {116, "29"},
        {114, "27"},
        {112, "25"},
        {108, "22"},
        {104, "20"},
        {102, "19"},
        {100, "18"},
        {96, "16"},
        {92, "14"},
        {90, "13"},
        {88, "12"},
        {84, "11"},
        {80, "10"},
        {78, "9.5"},
        {76, "9"},
        {72, "8"},
        {68, "7.1"},
        {66, "6.8"},
        {64, "6.3"},
        {60, "5.6"},
        {56, "5"},
        {54, "4.8"},
        {52, "4.5"},
        {48, "4"},
        {44, "3.5"},
        {42, "3.4"},
        {40, "3.2"},
        {36, "2.8"},
        {32, "2.5"},
        {30, "2.4"},
        {28, "2.2"},
        {24, "2"},
        {20, "1.8"},
        {18, "1.7"},
        {16, "1.6"},
        {12, "1.4"},
        {8, "1.3"},
        {6, "1.2"},
        {4, "1.1"},
        {0, "1.0"},
        {-1, ""}
    };
    // Fails the build if a row is lost or added by accident while the table is edited.
    static_assert(sizeof rows / sizeof rows[0] == 54);
    for (const auto& r : rows) {
        EXPECT_EQ(GetLensKeyName(r.code), r.text) << r.code;
        // Both functions must know the same codes: the rational is zero for -1 and for no other
        // row.
        EXPECT_EQ(GetApertureRational(r.code) == 0, r.code == -1) << r.code;
    }
    // Codes between two entries are not rounded to a neighbour: 37 lies right beside 36 and still
    // gives no text.
    for (int32_t code : {37, 1, 2, 157, 160, -2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(GetLensKeyName(code), "") << code;
        EXPECT_EQ(GetApertureRational(code), 0u) << code;
    }
}

// The rational is packed into 32 bits, numerator in the high half and denominator in the low half.
// Code 36 is 28/10 for f/2.8 and code 84 is 11/1; code 0 is written 10/10, not 1/1, so the exact
// bits matter and not just the quotient.
TEST(LensCatalogue, ApertureRationals)
{
    const uint32_t rows[][2] = {
        {36, 28u << 16 | 10}, {84, 11u << 16 | 1}, {0, 10u << 16 | 10}, {78, 95u << 16 | 10},
        {156, 90u << 16 | 1}, {24, 2u << 16 | 1},  {68, 71u << 16 | 10},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetApertureRational(static_cast<int32_t>(r[0])), r[1]) << r[0];
}

// The position in the list is the manual lens index. These texts come from the index alone, with
// no catalogue passed in, so they exist even for rows that the fixture leaves free, such as index
// 2.
TEST(LensCatalogue, ManualFocalTexts)
{
    const char* const texts[] = {
        "40",  "40",  "50",  "80",  "120", "150", "180", "250", "250", "350", "30",
        "30",  "60",  "80",  "100", "160", "350", "500", "500", "50",  "50",  "60-120",
        "60-120", "60-120", "60-120", "80", "110", "150", "250", "300", "300", "350", "1700",
    };
    static_assert(sizeof texts / sizeof texts[0] == 33);
    for (int32_t i = 0; i < 33; ++i)
        EXPECT_EQ(GetManualLensFocalText(i), texts[i]) << i;
    for (int32_t i : {-1, 33, INT_MAX})
        EXPECT_EQ(GetManualLensFocalText(i), "") << i;
}

// The focal range must match exactly or the answer is -1. Among rows with that range, the one
// agreeing in both focal length and kind wins, where -1 accepts any value. If none agrees, the
// first row with the range is returned: 80-80 at 55 with kind 2 gives row 0, although row 1 has
// kind 2, and 60-120 at 100 gives row 21.
TEST(LensCatalogue, LookupByCodes)
{
    struct {
        bool manual;
        int32_t focalMin, focalMax, focal, kind, index;
    } const rows[] = {
        {false, 80, 80, 80, 1, 0},    {false, 80, 80, 80, 2, 1},     {false, 80, 80, -1, 2, 1},
        {false, 80, 80, 80, 7, 0},    {false, 80, 80, -1, -1, 0},    {false, 80, 80, 55, 2, 0},
        {false, 50, 110, 70, 1, 2},   {false, 150, 150, -1, -1, 5},  {false, 90, 90, -1, -1, -1},
        {false, 40, 40, 40, 80, -1},  {true, 40, 40, 40, 81, 1},     {true, 40, 40, -1, -1, 0},
        {true, 60, 120, 80, -1, 22},  {true, 60, 120, 100, -1, 21},  {true, 60, 120, -1, 1, 21},
        {true, 80, 80, 80, 1, 3},     {true, 50, 110, 50, 1, -1},
    };
    for (const auto& r : rows) {
        // The same codes can give different answers in the two tables: 40-40 at 40 with kind 80 is
        // absent from the coded lenses but is manual row 0.
        int32_t found = r.manual ? FindManualLensIndex(Fixture(), r.focalMin, r.focalMax, r.focal, r.kind)
                                 : FindLensIndex(Fixture(), r.focalMin, r.focalMax, r.focal, r.kind);
        EXPECT_EQ(found, r.index) << r.manual << " " << r.focalMin << "-" << r.focalMax << "@" << r.focal << " k"
                                  << r.kind;
    }
}

// Manual indices end at 32 and coded ones at 25, so 33 and 26 are the first values past each
// table. A free row and an index outside the table both give an empty name.
TEST(LensCatalogue, NamesByIndex)
{
    EXPECT_EQ(GetLensTableName(Fixture(), 0), "Manual 40");
    EXPECT_EQ(GetLensTableName(Fixture(), 2), "");
    EXPECT_EQ(GetLensTableName(Fixture(), 33), "");
    EXPECT_EQ(GetLensTableName(Fixture(), -1), "");
    EXPECT_TRUE(HasManualLensEntry(Fixture(), 0));
    EXPECT_FALSE(HasManualLensEntry(Fixture(), 2)) << "a row the table leaves free";
    EXPECT_FALSE(HasManualLensEntry(Fixture(), 33));
    EXPECT_FALSE(HasManualLensEntry(Fixture(), -1));
    EXPECT_EQ(GetCodedLensName(Fixture(), 2), "Coded Zoom");
    EXPECT_EQ(GetCodedLensName(Fixture(), -1), "");
    EXPECT_EQ(GetCodedLensName(Fixture(), 26), "");
}

// Spells out the group and index it was asked for, so a test can see which message the lens code
// requested.
std::string LabelSource(const char* group, int32_t index)
{
    return std::string("<") + group + "#" + std::to_string(index) + ">";
}

// A coded lens found in the table gives its own name, and a zoom adds "@" and the focal length if
// that lies within the range, ends included: 50 is added, 120 is not. A lens not found gets a name
// built from the line name, the focal length or range, and "II" for kind 2. In such a built name a
// focal length inside a zoom range takes the place of "II". Manual names are used as they stand.
TEST(LensCatalogue, DisplayNames)
{
    struct {
        bool manual, longPrefix;
        int32_t focalMin, focalMax, focal, kind;
        const char* name;
    } const rows[] = {
        {false, false, 50, 110, 70, 1, "Coded Zoom@70"},
        {false, false, 50, 110, 50, 1, "Coded Zoom@50"},
        {false, false, 50, 110, 120, 1, "Coded Zoom"},
        {false, true, 80, 80, 80, 2, "Coded 80 II"},
        {false, false, 90, 90, 90, 2, "SL 90 II"},
        {false, true, 90, 90, 90, 2, "LongLine 90 II"},
        {false, false, 90, 90, 90, 1, "SL 90"},
        {false, true, 35, 70, 50, 2, "LongLine 35-70@50"},
        {false, false, 35, 70, 20, 2, "SL 35-70 II"},
        {false, false, 35, 70, 20, 1, "SL 35-70"},
        {true, false, 40, 40, 40, 80, "Manual 40"},
        {true, true, 40, 40, 40, 81, "Manual 40 B"},
        {true, false, 60, 120, 100, 1, "Manual Zoom"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetLensName(Fixture(), r.manual, r.longPrefix, r.focalMin, r.focalMax, r.focal, r.kind), r.name)
            << r.name;
}

TEST(LensCatalogue, UnnamedManualLensTakesTheLocalizedLabel)
{
    // Without a message source the label is missing, as a missing localized entry is.
    EXPECT_EQ(GetLensName(Fixture(), true, false, 120, 120, 120, 1), "");
    EXPECT_TRUE(lgtest::LogContains("Missing localizable string: Label#7"));
    SetLensMessageSource(LabelSource);
    EXPECT_EQ(GetLensName(Fixture(), true, false, 120, 120, 120, 1), "<Label#7>");
    // A manual lens that is not in the table at all gets the same label as the row without a name.
    EXPECT_EQ(GetLensName(Fixture(), true, false, 10, 10, 10, 1), "<Label#7>");
    // The message source outlives the test, so it is put back to null to keep later tests from
    // getting these labels.
    SetLensMessageSource(nullptr);
}

// Whatever its name says, GetLensFocalLength returns the focus distance in millimetres stored for
// a step. Step 0 is valid and holds 0, so a caller must test for -1, not 0, to notice a bad step
// or an unknown lens. Lens selection follows the lookup by codes, including its fall back to the
// first row with the range.
TEST(LensCatalogue, FocusDistancesByStep)
{
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, 0, 80, 80, 80, 1), 0);
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, 1, 80, 80, 80, 1), 30000);
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, 15, 80, 80, 80, 1), 2000);
    EXPECT_EQ(GetLensFocalLength(Fixture(), true, 2, 60, 120, 80, 1), 28000);
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, 16, 80, 80, 80, 1), -1);
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, -1, 80, 80, 80, 1), -1);
    EXPECT_EQ(GetLensFocalLength(Fixture(), false, 1, 90, 90, 90, 1), -1);
    EXPECT_EQ(GetLensFocalLength(Fixture(), true, 1, 80, 80, 80, 7), 30000);  // first with the range
}

TEST(LensCatalogue, CloseFocusApertureAndFocalLength)
{
    EXPECT_DOUBLE_EQ(GetLensCloseFocusDistance(Fixture(), 0), 0.6);
    EXPECT_DOUBLE_EQ(GetLensCloseFocusDistance(Fixture(), 5), 1.3);
    // A free row and any index outside the table share the default of 0.7.
    for (int32_t index : {-1, 3, 26, INT_MIN})
        EXPECT_DOUBLE_EQ(GetLensCloseFocusDistance(Fixture(), index), 0.7) << index;

    // The Av value is the largest aperture code divided by 12: 48 gives 4.0 and 36 gives 3.0.
    EXPECT_DOUBLE_EQ(GetLensApertureAv(Fixture(), 0), 4.0);
    EXPECT_DOUBLE_EQ(GetLensApertureAv(Fixture(), 1), 3.0);
    // Row 3 exists, but its code 12 gives -1.0 just as the free row 2 does, so -1.0 does not prove
    // that a lens is missing.
    for (int32_t index : {3, 2, 33, -1})
        EXPECT_DOUBLE_EQ(GetLensApertureAv(Fixture(), index), -1.0) << index;
    EXPECT_DOUBLE_EQ(GetLensApertureAvByCodes(Fixture(), true, 40, 40, 40, 81), 3.0);
    EXPECT_DOUBLE_EQ(GetLensApertureAvByCodes(Fixture(), false, 150, 150, -1, -1), 38 / 12.0);
    EXPECT_DOUBLE_EQ(GetLensApertureAvByCodes(Fixture(), false, 40, 40, 40, 80), -1.0);
    EXPECT_DOUBLE_EQ(GetLensApertureAvByCodes(Fixture(), true, 80, 80, 80, 100), -1.0);  // f/1.4

    // The answer is the row's own focal length and not an end of its range: row 22 covers 60 to
    // 120 and gives 80.
    EXPECT_EQ(GetLensFixedFocalLength(Fixture(), 22), 80);
    EXPECT_EQ(GetLensFixedFocalLength(Fixture(), 21), 60);
    for (int32_t index : {2, 33, -1})
        EXPECT_EQ(GetLensFixedFocalLength(Fixture(), index), 0) << index;
}

// Row 0 accepts aperture codes from 48 to 132, both ends included, so 47 and 133 fail. The
// distance may be zero and has no upper limit in these rows, but negative values and NaN are
// refused.
TEST(LensCatalogue, LensSettingValidity)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        int32_t index, aperture;
        double distance;
        bool valid;
    } const rows[] = {
        {0, 48, 1.0, true},   {0, 132, 0.0, true},  {0, 90, 1e9, true},   {0, 47, 1.0, false},
        {0, 133, 1.0, false}, {0, 60, -0.1, false}, {0, 60, nan, false},  {-1, 60, 1.0, false},
        {2, 60, 1.0, false},  {33, 60, 1.0, false}, {INT_MAX, 60, 1.0, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(IsLensSettingValid(Fixture(), r.index, r.aperture, r.distance), r.valid)
            << r.index << " " << r.aperture << " " << r.distance;
}

TEST(LensCatalogue, NearestFocusStep)
{
    // The fixture's steps run from 30 m down to 4 m in 2 m steps.
    const float inf = std::numeric_limits<float>::infinity();
    // The input is in metres and the steps are in millimetres, counted from 0. Exactly halfway the
    // farther step wins: 29.0 stays at step 0 and 28.9 moves to step 1. Below the last step at 4 m
    // the answer is 14. Zero, negative, infinite and NaN distances give 0, as do rows that hold no
    // lens, so 0 can mean either the farthest step or no answer.
    struct {
        int32_t index;
        float metres;
        int step;
    } const rows[] = {
        {0, 40.0f, 0},  {0, 30.0f, 0},  {0, 29.0f, 0}, {0, 28.9f, 1}, {0, 28.0f, 1}, {0, 27.0f, 1},
        {0, 26.5f, 2},  {0, 4.0f, 13},  {0, 3.0f, 14}, {0, 0.001f, 14}, {0, 0.0f, 0}, {0, -1.0f, 0},
        {0, std::nanf(""), 0}, {0, inf, 0}, {0, 1e12f, 0}, {-1, 5.0f, 0}, {2, 5.0f, 0}, {33, 5.0f, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetLensFocusStep(Fixture(), r.index, r.metres), r.step) << r.index << " " << r.metres;
}

// These overloads take no catalogue argument and read the shared one. Once lens rows ship, the
// expectations here have to change with them.
TEST(LensCatalogue, ShippedCatalogueHasNoLensRows)
{
    // No lens rows ship yet, so every lookup gives its not-found answer.
    EXPECT_EQ(FindLensIndex(80, 80, 80, 1), -1);
    EXPECT_EQ(FindManualLensIndex(60, 120, 80, -1), -1);
    EXPECT_EQ(GetLensTableName(0), "");
    EXPECT_EQ(GetCodedLensName(0), "");
    EXPECT_EQ(GetLensFocalLength(false, 1, 80, 80, 80, 1), -1);
    EXPECT_DOUBLE_EQ(GetLensCloseFocusDistance(0), 0.7);
    EXPECT_DOUBLE_EQ(LensMinDistance(-1), 0.7);
    EXPECT_DOUBLE_EQ(GetLensApertureAv(0), -1.0);
    EXPECT_DOUBLE_EQ(GetLensApertureAvByCodes(true, 40, 40, 40, -1), -1.0);
    EXPECT_EQ(GetLensFixedFocalLength(0), 0);
    EXPECT_FALSE(IsLensSettingValid(0, 36, 1.0));
    EXPECT_EQ(GetLensFocusStep(0, 3.0f), 0);
    EXPECT_EQ(GetLensDistanceStep(0, 3.0f), 0);
    // The built name puts a space between line name and focal length, and keeps it when there is
    // no line name.
    EXPECT_EQ(GetLensName(false, false, 80, 80, 80, 2), " 80 II");
}

}  // namespace

// The camera value codes: both tables read in both directions, the formula paths beside them,
// and the inputs that once reached an integer as a non-finite value.
#include "camera/link/CameraValueCodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Packs a fraction into one word, numerator in the upper 16 bits and denominator in the lower:
// Fraction(1, 125) is 0x0001007D. Nothing is masked, so a denominator above 65535 would run into
// the numerator; the values used here all fit.
constexpr uint32_t Fraction(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// One dial position: the code and the fraction it stands for. The fraction is kept unreduced
// because the comparison is on the packed bits, so 5/10 and 1/2 would count as different values.
struct sRow {
    int32_t code;
    uint32_t numerator;
    uint32_t denominator;
};

// The dial values, written out here apart from the code's tables.
constexpr sRow kShutterRows[] = {
    {-60, 32, 1},   {-56, 25, 1},    {-54, 23, 1},    {-52, 20, 1},    {-48, 16, 1},   {-44, 13, 1},
    {-42, 11, 1},   {-40, 10, 1},    {-36, 8, 1},     {-32, 63, 10},   {-30, 6, 1},    {-28, 5, 1},
    {-24, 4, 1},    {-20, 32, 10},   {-18, 3, 1},     {-16, 25, 10},   {-12, 2, 1},    {-8, 16, 10},
    {-6, 14, 10},   {-4, 13, 10},    {0, 1, 1},       {4, 8, 10},      {6, 7, 10},     {8, 6, 10},
    {12, 5, 10},    {16, 4, 10},     {18, 3, 10},     {20, 3, 10},     {24, 1, 4},     {28, 1, 5},
    {30, 1, 6},     {32, 1, 6},      {36, 1, 8},      {40, 1, 10},     {42, 1, 10},    {44, 1, 13},
    {48, 1, 15},    {52, 1, 20},     {54, 1, 20},     {56, 1, 25},     {60, 1, 30},    {64, 1, 40},
    {66, 1, 45},    {68, 1, 50},     {72, 1, 60},     {76, 1, 80},     {78, 1, 90},    {80, 1, 100},
    {84, 1, 125},   {88, 1, 160},    {90, 1, 180},    {92, 1, 200},    {96, 1, 250},   {100, 1, 320},
    {102, 1, 350},  {104, 1, 400},   {108, 1, 500},   {112, 1, 640},   {114, 1, 750},  {116, 1, 800},
    {120, 1, 1000}, {124, 1, 1250},  {126, 1, 1500},  {128, 1, 1600},  {132, 1, 2000}, {136, 1, 2500},
    {138, 1, 3000}, {140, 1, 3200},  {144, 1, 4000},  {148, 1, 5000},  {150, 1, 6000}, {152, 1, 6400},
    {156, 1, 8000}, {160, 1, 10500}, {162, 1, 12000}, {164, 1, 13500}, {168, 1, 16000}, {253, 1, 0},
    {254, 3, 0},    {255, 0, 0},
};

// No two rows hold the same fraction, so unlike the shutter table this one reads back to exactly
// the code it started from.
constexpr sRow kApertureRows[] = {
    {0, 1, 1},    {4, 11, 10},  {6, 12, 10},  {8, 13, 10},  {12, 14, 10}, {16, 16, 10}, {18, 17, 10},
    {20, 18, 10}, {24, 2, 1},   {28, 22, 10}, {30, 24, 10}, {32, 25, 10}, {36, 28, 10}, {40, 32, 10},
    {42, 34, 10}, {44, 35, 10}, {48, 4, 1},   {52, 45, 10}, {54, 48, 10}, {56, 5, 1},   {60, 56, 10},
    {64, 63, 10}, {66, 68, 10}, {68, 71, 10}, {72, 8, 1},   {76, 9, 1},   {78, 95, 10}, {80, 10, 1},
    {84, 11, 1},  {88, 12, 1},  {90, 13, 1},  {92, 14, 1},  {96, 16, 1},  {100, 18, 1}, {102, 19, 1},
    {104, 20, 1}, {108, 22, 1}, {112, 25, 1}, {114, 27, 1}, {116, 29, 1}, {120, 32, 1}, {124, 36, 1},
    {126, 39, 1}, {128, 41, 1}, {132, 45, 1}, {136, 51, 1}, {138, 55, 1}, {140, 58, 1}, {144, 64, 1},
    {148, 73, 1}, {150, 77, 1}, {152, 82, 1}, {156, 90, 1},
};

// Codes whose value another, smaller code shares: the reverse lookup gives the larger one.
bool SharesWithLarger(int32_t code)
{
    // The pairs are 18 and 20 (3/10), 30 and 32 (1/6), 40 and 42 (1/10), 52 and 54 (1/20). The
    // partner is 2 higher in each pair, which is why the shutter test adds 2 to the expected code.
    return code == 18 || code == 30 || code == 40 || code == 52;
}

TEST(CameraValueCodes, ShutterTableBothWays)
{
    for (const sRow& row : kShutterRows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(ShutterCodeToExposureTime(row.code), Fraction(row.numerator, row.denominator));
        // The rows with a zero denominator take part as well: 1/0, 3/0 and 0/0 must come back as
        // 253, 254 and 255 rather than be treated as overlong times.
        const int32_t back = ExposureTimeToShutterCode(Fraction(row.numerator, row.denominator));
        EXPECT_EQ(back, SharesWithLarger(row.code) ? row.code + 2 : row.code);
    }
}

TEST(CameraValueCodes, ApertureTableBothWays)
{
    for (const sRow& row : kApertureRows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(ApertureCodeToFNumber(row.code), Fraction(row.numerator, row.denominator));
        EXPECT_EQ(FNumberToApertureCode(Fraction(row.numerator, row.denominator)), row.code);
    }
    // Four codes share the value 0, so the way back can name just one of them, and that is 255.
    for (int32_t code = 252; code <= 255; ++code)
        EXPECT_EQ(ApertureCodeToFNumber(code), 0u) << code;
    EXPECT_EQ(FNumberToApertureCode(0), 255);
}

TEST(CameraValueCodes, FormulaPaths)
{
    // Codes outside the tables, and the 16-bit reading of large codes.
    EXPECT_EQ(ShutterCodeToExposureTime(0xFFF4), Fraction(2, 1));
    // Adding 0x10000 leaves the low 16 bits as they were, so the result may not change. In the
    // same way 0xFFF4 above reads as -12, the code of 2 s.
    EXPECT_EQ(ShutterCodeToExposureTime(1), ShutterCodeToExposureTime(1 + 0x10000));
    EXPECT_EQ(ExposureTimeToShutterCode(Fraction(1, 125)), 84);
    // 2/250 is not a pair in the table, so the code has to come from the value of the fraction and
    // not from a match of its bits.
    EXPECT_EQ(ExposureTimeToShutterCode(Fraction(2, 250)), 84) << "1/125 written another way";
    // The scale is -12 × log2(seconds): 1 s gives 0, doubling the time takes 12 off and halving it
    // adds 12.
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(1000000), 0);
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(2000000), -12);
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(500000), 12);
    // The scale alone would give about 239 for 1 µs.
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(1), 168) << "limited to the shortest code";
    // The longest time 32 bits can hold is about 4295 s; log2 of that is 12.07, and 12 × 12.07
    // rounds to 145.
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(4294967295u), -145);

    EXPECT_EQ(ApertureCodeToFNumberTimes10(91), 137) << "the formula alone gives 139";
    EXPECT_EQ(ApertureCodeToFNumberTimes10(43), 34);
    // The opening doubles every 24 codes, so code 60 is 10 × 2^2.5 = 56.57, here 57. The table
    // holds 56/10 for the same code, so the two readings are not interchangeable.
    EXPECT_EQ(ApertureCodeToFNumberTimes10(60), 57);
    // 56 lies halfway between F10(59) = 55 and F10(60) = 57: a tie keeps the first estimate,
    // and only the table gives f/5.6 its code 60.
    EXPECT_EQ(FNumberTimes10ToApertureCode(56), 59);
    EXPECT_EQ(FNumberToApertureCode(Fraction(56, 10)), 60);
    EXPECT_EQ(FNumberTimes10ToApertureCode(10), 0);
    // F/16 is 2^4, and 4 × 24 is 96.
    EXPECT_EQ(FNumberTimes10ToApertureCode(160), 96);
    EXPECT_EQ(FNumberTimes10ToApertureCode(100000), 156) << "limited to the smallest opening";
    // 57/10 has no row in the table, so it takes the formula path, where 57 is exactly F10(60).
    EXPECT_EQ(FNumberToApertureCode(Fraction(57, 10)), 60);
}

TEST(CameraValueCodes, ZeroAndUnboundedInputs)
{
    // 0 µs (0/5 s) had its logarithm taken; it is the shortest time there is.
    EXPECT_EQ(ExposureMicrosecondsToShutterCode(0), 168);
    // The numerator decides here: 0 over a nonzero denominator is a time of zero, unlike 0/0,
    // which is the table's code 255.
    EXPECT_EQ(ExposureTimeToShutterCode(Fraction(0, 5)), 168);
    // F × 10 of 0 or less is below every opening.
    EXPECT_EQ(FNumberTimes10ToApertureCode(0), 0);
    EXPECT_EQ(FNumberTimes10ToApertureCode(-5), 0);
    // This packs to 10, not to 0. The all-zero word 0/0 gives 255 instead, as the aperture table
    // test expects.
    EXPECT_EQ(FNumberToApertureCode(Fraction(0, 10)), 0);
    // Times and F-numbers beyond 32-bit microseconds, or over a zero denominator, saturate.
    EXPECT_EQ(ExposureTimeToShutterCode(Fraction(65535, 1)), -145);
    // 7/0 is not one of the zero-denominator rows, so it saturates at the same code as the longest
    // 32-bit time.
    EXPECT_EQ(ExposureTimeToShutterCode(Fraction(7, 0)), -145);
    EXPECT_EQ(FNumberToApertureCode(Fraction(7, 0)), 156);
    // Large codes stay within 32 bits.
    EXPECT_EQ(ApertureCodeToFNumberTimes10(std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ApertureCodeToFNumberTimes10(-100000), 0);
    // 32765 lies one below 32766, which is a marker that reads as -1, so it still counts as an
    // ordinary code and its huge value is capped.
    EXPECT_EQ(IsoCodeToIso(32765), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(IsoCodeToIso(std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max());
}

TEST(CameraValueCodes, IsoCodes)
{
    // Each doubling of the ISO value adds 12 to the code, starting from ISO 50 at 24.
    struct {
        int32_t iso;
        int32_t code;
    } const cases[] = {{50, 24}, {100, 36}, {200, 48}, {400, 60}, {800, 72}, {1600, 84}, {3200, 96}, {6400, 108}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsoToIsoCode(c.iso), c.code) << c.iso;
        EXPECT_EQ(IsoCodeToIso(c.code), c.iso) << c.code;
    }
    EXPECT_EQ(IsoToIsoCode(80), 32);
    EXPECT_EQ(IsoCodeToIso(32), 80);
    // A value just above a full step goes up to the next one and not to the nearest: 51 takes the
    // code of ISO 100, and 102 that of ISO 200.
    EXPECT_EQ(IsoToIsoCode(51), 36);
    EXPECT_EQ(IsoToIsoCode(102), 48);
    // -1 and 32766 stand for each other. Code 0 also reads as -1, but -1 never turns back into 0
    // here.
    EXPECT_EQ(IsoToIsoCode(-1), 32766);
    // Values below the scale are held at its lower end: ISO 25 gets the code of ISO 50, and code
    // 10 reads as ISO 50.
    EXPECT_EQ(IsoToIsoCode(25), 24);
    EXPECT_EQ(IsoCodeToIso(0), -1);
    EXPECT_EQ(IsoCodeToIso(32766), -1);
    EXPECT_EQ(IsoCodeToIso(10), 50);
    // Code 30 lies halfway between 24 and 36 and reads as the upper step, ISO 100.
    EXPECT_EQ(IsoCodeToIso(30), 100);
}

}  // namespace

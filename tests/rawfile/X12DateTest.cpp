/*
 * Checks the conversions from exposure indices to codes and from codes to microseconds and packed
 * ratios, then the default date and its stream form. An index becomes a code and the code becomes
 * a time or a ratio, so the later checks build on the mapping that the first test pins down. The
 * third-stop test installs a time table that is shared state and takes it out again before it
 * ends.
 */
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ShutterTimeCodes.h"
#include "core/rawfile/X12Date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

double RatioValue(uint32_t packed)
{
    return double(packed >> 16) / double(packed & 0xFFFF);
}

TEST(X12Codes, IndicesToCodes)
{
    struct sCase {
        // Ten codes make a stop and three indices make a stop: index 44 is 14 stops and two
        // thirds, so 20 + 140 + 7 gives 167.
        uint16_t index, aperture, shutter;
    } const cases[] = {{0, 20, 30}, {1, 23, 33}, {2, 27, 37}, {3, 30, 40}, {6, 40, 50}, {44, 167, 177}, {45, 170, 180}};
    for (const sCase& c : cases) {
        EXPECT_EQ(ApertureIndexToCode(c.index), c.aperture) << c.index;
        EXPECT_EQ(ShutterIndexToCode(c.index), c.shutter) << c.index;
    }
}

TEST(X12Codes, ShutterCodeToMicroseconds)
{
    // Fractions are cut: code 5 gives 125 * 2^0.5 = 176.8, hence 176. Code -20 is held at the time
    // of code 0.
    struct sCase {
        int16_t code;
        uint32_t microseconds;
    } const cases[] = {
        {0, 125},          {10, 250},         {20, 500},         {30, 1000},       {40, 2000},
        {50, 4000},        {60, 8000},        {70, 16667},       {80, 33334},      {100, 125000},
        {130, 1000000},    {160, 8000000},    {170, 15000000},   {180, 30000000},  {33, 1231},
        {5, 176},          {-20, 125},        {240, 1920000000}, {250, 3840000000u},
        // Beyond 32 bits the time saturates instead of wrapping.
        {252, 0xFFFFFFFFu}, {400, 0xFFFFFFFFu}, {32767, 0xFFFFFFFFu},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(ShutterCodeToMicroseconds(c.code), c.microseconds) << c.code;
    EXPECT_EQ(ShutterCodeToMicroseconds(static_cast<int16_t>(ShutterIndexToCode(45))), 30000000u);
}

TEST(X12Codes, CodesToRatios)
{
    EXPECT_EQ(ShutterCodeToRatio(30), (1u << 16) | 1000u);
    EXPECT_EQ(ShutterCodeToRatio(130), (1u << 16) | 1u);
    EXPECT_EQ(ShutterCodeToRatio(255), 0u);
    EXPECT_NE(ShutterCodeToRatio(252), 0u) << "a saturated time still has a ratio";
    EXPECT_EQ(ApertureCodeToRatio(255), 0u);
    // Code 200 is held at the value of code 130, which is 2^(130/20) = 90.51.
    EXPECT_EQ(ApertureCodeToRatio(130), ApertureCodeToRatio(200));
    EXPECT_NEAR(RatioValue(ApertureCodeToRatio(130)), 90.51, 0.01);
    EXPECT_NEAR(RatioValue(ApertureCodeToRatio(20)), 2.0, 1e-4);
    EXPECT_NEAR(RatioValue(ApertureCodeToRatio(30)), 2.83, 0.01);
}

TEST(X12Codes, ThirdStopClassesUseTheCameraCodesUntilATableIsRegistered)
{
    EXPECT_EQ(uint32_t(ThirdStopCodeToShutterRational(0)), (1u << 16) | 1000u);
    EXPECT_EQ(uint32_t(ThirdStopCodeToShutterRational(45)), (30u << 16) | 1u);
    // The table accepts code 180 alone. Index 0 becomes code 30, which it refuses, so the ratio is
    // 0 and the built-in time is not used.
    SetShutterTimeCodeTable([](int32_t code, int64_t& microseconds) {
        microseconds = code == 180 ? 32000000 : 0;
        return code == 180;
    });
    EXPECT_EQ(uint32_t(ThirdStopCodeToShutterRational(45)), (32u << 16) | 1u);
    EXPECT_EQ(ThirdStopCodeToShutterRational(0), 0);
    SetShutterTimeCodeTable(nullptr);
    EXPECT_EQ(uint32_t(ThirdStopCodeToShutterRational(45)), (30u << 16) | 1u);
}

TEST(X12Date, DefaultsAndStreamForm)
{
    CX12_Date d;
    EXPECT_EQ(d.year, 2002);
    EXPECT_EQ(d.month, 8);
    EXPECT_EQ(d.day, 19);
    EXPECT_EQ(d.hour, 13);
    EXPECT_EQ(d.minute, 21);
    EXPECT_EQ(d.second, 58);
    CStreamDirectMemory s(nullptr, 16);
    d.Write(s);
    EXPECT_EQ(s.GetPosition(), 1u) << "the date itself is not streamed";
}

}  // namespace

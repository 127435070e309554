// HSV conversions against Python's colorsys on 10,000 colours, and their edge cases.
#include "processing/color/HSV.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

// Converts reference colours from a Python script to HSV, sends the results back to RGB, and then
// checks chosen values and hues outside the accepted range.
TEST(HSV, AgreesWithColorsysBothWays)
{
    const std::string script = std::string(LG_TEST_SOURCE_DIR) + "/tests/color/HsvReference.py";
    const lgtest::CommandResult result = lgtest::RunCommand("python3 '" + script + "'");
    ASSERT_EQ(result.status, 0);
    std::istringstream lines(result.output);
    double r, g, b, h, s, v;
    int n = 0;
    while (lines >> r >> g >> b >> h >> s >> v) {
        double gh, gs, gv;
        CHSV::RgbToHsv(gh, gs, gv, r, g, b);
        EXPECT_NEAR(gh, h, 1e-9) << r << " " << g << " " << b;
        EXPECT_NEAR(gs, s, 1e-12) << r << " " << g << " " << b;
        EXPECT_EQ(gv, v);
        // Valid channels are not negative, so a reverse conversion that wrote nothing would fail
        // the comparisons below.
        double br = -1, bg = -1, bb = -1;
        CHSV::HsvToRgb(br, bg, bb, gh, gs, gv);
        EXPECT_NEAR(br, r, 1e-9) << r << " " << g << " " << b;
        EXPECT_NEAR(bg, g, 1e-9) << r << " " << g << " " << b;
        EXPECT_NEAR(bb, b, 1e-9) << r << " " << g << " " << b;
        ++n;
    }
    // Reading stops at the first token that is not a number, so the count catches output that is
    // cut short.
    EXPECT_EQ(n, 10000);
}

TEST(HSV, EdgeCases)
{
    double h, s, v;
    // Blue is the largest channel, so hue is 240 + 60 * (0.5 - 0.5) / 0.5 = 240 and saturation is
    // (1 - 0.5) / 1 = 0.5.
    CHSV::RgbToHsv(h, s, v, 0.5, 0.5, 1);
    EXPECT_DOUBLE_EQ(h, 240);
    EXPECT_DOUBLE_EQ(s, 0.5);
    EXPECT_DOUBLE_EQ(v, 1);
    double r, g, b;
    CHSV::HsvToRgb(r, g, b, 240, 0.5, 1);
    EXPECT_DOUBLE_EQ(r, 0.5);
    EXPECT_DOUBLE_EQ(g, 0.5);
    EXPECT_DOUBLE_EQ(b, 1);
    // Black would make saturation 0 / 0; both hue and saturation must come out as plain 0.
    CHSV::RgbToHsv(h, s, v, 0, 0, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 0);

    // Hue 360 is hue 0; below 0 and from 420 on nothing is written.
    double r0, g0, b0, r1, g1, b1;
    CHSV::HsvToRgb(r0, g0, b0, 0, 0.7, 0.9);
    CHSV::HsvToRgb(r1, g1, b1, 360, 0.7, 0.9);
    EXPECT_DOUBLE_EQ(r0, r1);
    EXPECT_DOUBLE_EQ(g0, g1);
    EXPECT_DOUBLE_EQ(b0, b1);
    for (double hue : {-1.0, 420.0, std::nan("")}) {
        r = g = b = 7;
        CHSV::HsvToRgb(r, g, b, hue, 0.5, 0.5);
        EXPECT_EQ(r, 7);
        EXPECT_EQ(g, 7);
        EXPECT_EQ(b, 7);
    }
}

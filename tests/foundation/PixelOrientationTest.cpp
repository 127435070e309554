#include "core/foundation/PixelOrientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pixels named by one letter: each pixel's three samples are the letter, 'a' + 1, 'a' + 2.
std::vector<unsigned char> Pixels(const std::string& letters)
{
    std::vector<unsigned char> out;
    for (char c : letters)
        for (int k = 0; k < 3; ++k)
            out.push_back(static_cast<unsigned char>(c + k));
    return out;
}

std::string Letters(const std::vector<unsigned char>& pixels)
{
    std::string out;
    for (size_t i = 0; i < pixels.size(); i += 3)
        out += static_cast<char>(pixels[i]);
    return out;
}

TEST(PixelOrientation, OrientRGB8OnAThreeByTwoImage)
{
    // abc
    // def
    struct Case {
        unsigned short orientation;
        const char* rows;  // the output, rows back to back
    };
    const Case cases[] = {
        {1, "abcdef"}, {2, "cbafed"}, {3, "fedcba"}, {4, "defabc"},
        {5, "adbecf"},  // 2 x 3: row k is column k, top to bottom
        {6, "daebfc"},  // clockwise: column k, bottom to top
        {7, "fcebda"},  // transverse
        {8, "cfbead"},  // anticlockwise
        {0, "abcdef"}, {9, "abcdef"},
    };
    std::vector<unsigned char> src = Pixels("abcdef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        std::vector<unsigned char> dst(src.size(), 0);
        OrientRGB8(3, 2, src.data(), dst.data(), c.orientation);
        EXPECT_EQ(Letters(dst), c.rows);
        EXPECT_EQ(dst, Pixels(c.rows)) << "all three samples move together";
    }

    // A 2 x 1 image turned clockwise is 1 x 2: A above B.
    std::vector<unsigned char> ab = Pixels("AB"), out(6, 0);
    OrientRGB8(2, 1, ab.data(), out.data(), 6);
    EXPECT_EQ(Letters(out), "AB");
}

TEST(PixelOrientation, ShearRGB8RowsPlacesRowsAndKeepsFlatAreas)
{
    // 0.5 on 10 x 5: 10 + trunc(4 x 0.5) = 12; row 0 shifts by 2 (at column 2), row 4 by 0.
    const int w = 10, h = 5;
    std::vector<unsigned char> src(size_t(w) * h * 3, 200);
    int outWidth = -1;
    std::vector<unsigned char> out = ShearRGB8Rows(src.data(), w, h, &outWidth, 0.5);
    ASSERT_EQ(outWidth, 12);
    ASSERT_EQ(out.size(), size_t(12) * h * 3);
    auto at = [&](int row, int column) { return out[(size_t(row) * 12 + size_t(column)) * 3]; };
    // Whole shifts: row 0 (2.0) and row 4 (0.0) keep the flat value exactly where they land.
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(at(0, k), k >= 2 ? 200 : 0) << k;
        EXPECT_EQ(at(4, k), k < 10 ? 200 : 0) << k;
    }
    // Row 1 shifts by 1.5: it starts at column 1 and fills 10 columns; the flat value stays
    // within a unit of truncation.
    for (int k = 1; k < 11; ++k)
        EXPECT_NEAR(at(1, k), 200, 1) << k;
    EXPECT_EQ(at(1, 0), 0);
    EXPECT_EQ(at(1, 11), 0);

    // Negative shear: the last row moves furthest.
    out = ShearRGB8Rows(src.data(), w, h, &outWidth, -0.5);
    ASSERT_EQ(outWidth, 12);
    EXPECT_EQ(out[0], 200) << "row 0 at column 0";
    EXPECT_EQ(out[(size_t(4) * 12 + 1) * 3], 0) << "row 4 starts at column 2";
    EXPECT_EQ(out[(size_t(4) * 12 + 2) * 3], 200);
}

TEST(PixelOrientation, ShearRGB8RowsClampsAndStaysInsideNarrowRows)
{
    // A hard edge rings under Lanczos: the overshoot is clamped to 0..255.
    std::vector<unsigned char> edge;
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 3; ++c)
            edge.push_back(k < 4 ? 0 : 255);
    edge.insert(edge.end(), edge.begin(), edge.end());  // two rows
    int outWidth = 0;
    std::vector<unsigned char> out = ShearRGB8Rows(edge.data(), 8, 2, &outWidth, 0.5);
    ASSERT_EQ(outWidth, 8);
    bool sawTop = false;
    for (unsigned char v : out)
        sawTop = sawTop || v == 255;
    EXPECT_TRUE(sawTop) << "the ringing above 255 is held at 255, not wrapped";

    // Rows of 1, 2 and 3 pixels: the reflected taps stay inside the row (ASan would catch a
    // read past it), and a flat row keeps its value.
    for (int width = 1; width <= 3; ++width) {
        SCOPED_TRACE(width);
        std::vector<unsigned char> flat(size_t(width) * 3 * 3, 90);
        out = ShearRGB8Rows(flat.data(), width, 3, &outWidth, 0.25);
        ASSERT_EQ(outWidth, width);
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(out[size_t(row) * size_t(width) * 3], 90, 1);
    }

    EXPECT_TRUE(ShearRGB8Rows(nullptr, 4, 4, &outWidth, 0.5).empty());
    EXPECT_EQ(outWidth, 0);
    EXPECT_TRUE(ShearRGB8Rows(edge.data(), 0, 2, &outWidth, 0.5).empty());
}

}  // namespace

/*
 * Checks the rolling line buffers for Bayer and RGB images by comparing window entries with the
 * row and column they must show. The images come from Rows, whose values name their own position,
 * and the expected position is worked out here, by BayerRow or by clamping. Each walk reads the
 * current window first and then calls Advance, which moves it down one row.
 */
#include "core/image/RollBuffer.h"

#include "image/ImageTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

// Sample x of row y is 100 * y + x (x < 100): every read tells which row and column it saw.
std::vector<uint16_t> Rows(int32_t w, int32_t h, int32_t samples = 1)
{
    std::vector<uint16_t> v(size_t(w) * h * samples);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w * samples; ++x)
            v[(size_t(y) * w * samples) + x] = uint16_t(100 * y + x);
    return v;
}

// The row a Bayer window entry must show: rows outside the image repeat row 0 or 1 above and
// the last two rows below, each with its parity.
int32_t BayerRow(int64_t row, int32_t h)
{
    // -1 & 1 is 1 and -2 & 1 is 0, so the row just above the image shows row 1 and the one above
    // that shows row 0.
    if (row < 0)
        return int32_t(row & 1);
    // Row h - 2 has the parity of h: with h = 9, row 9 shows row 7 and row 10 shows row 8.
    if (row >= h)
        return h - 2 + int32_t((row - h) & 1);
    return int32_t(row);
}

TEST(RollBuffer, LinesAndHalfOfWindowSizes)
{
    // Entries run from -half to half + 1, so lines is 2 * half + 2: window 36 gives half 18 and 38
    // lines.
    struct sCase {
        int32_t window, lines, half;
    } cases[] = {{3, 2, 0}, {5, 6, 2}, {36, 38, 18}, {8, 10, 4}};
    std::vector<uint16_t> s = Rows(8, 8);
    for (const sCase& c : cases) {
        CRollBufferBeyer b(s.data(), 8, 8, 2, c.window);
        EXPECT_EQ(b.GetLines(), c.lines) << c.window;
        EXPECT_EQ(b.GetHalf(), c.half) << c.window;
    }
}

TEST(RollBuffer, BayerWindowsKeepParityEverywhere)
{
    // The window of 12 is taller than its image of 3 rows, and 2 x 2 is the smallest size a Bayer
    // buffer accepts.
    struct sCase {
        int32_t w, h, padding, window;
    } cases[] = {{6, 9, 4, 5}, {5, 3, 3, 12}, {7, 12, 2, 36}, {2, 2, 2, 3}, {4, 7, 0, 8}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " padding " << c.padding << " window " << c.window);
        std::vector<uint16_t> s = Rows(c.w, c.h);
        CRollBufferBeyer b(s.data(), c.w, c.h, c.padding, c.window);
        ASSERT_TRUE(b.IsValid());
        uint16_t** window = b.GetWindow();
        // Advance must still return a window past the last row, though entries are compared only
        // while current is inside the image.
        for (int32_t current = 0; current < c.h + 3; ++current) {
            for (int32_t k = -b.GetHalf(); k <= b.GetHalf() + 1 && current < c.h; ++k) {
                const int32_t row = BayerRow(current + k, c.h);
                for (int32_t x = -c.padding; x < c.w + c.padding; ++x) {
                    const int32_t column = x < 0 ? ((-x) & 1) : x >= c.w ? c.w - 2 + ((x - c.w) & 1) : x;
                    ASSERT_EQ(window[k][x], 100 * row + column) << "row " << current << " entry " << k << " x " << x;
                }
            }
            window = b.Advance();
            ASSERT_NE(window, nullptr);
        }
    }
}

TEST(RollBuffer, RgbWindowsRepeatTheEdgeRowsAndPixels)
{
    const int32_t w = 3, h = 5, padding = 2;
    std::vector<uint16_t> s = Rows(w, h, 3);
    CRollBufferRGB b(s.data(), w, h, padding, 8);
    ASSERT_TRUE(b.IsValid());
    // Padding is passed in pixels but reported in samples: 2 pixels * 3 samples = 6.
    EXPECT_EQ(b.GetPadding(), 6);
    uint16_t** window = b.GetWindow();
    for (int32_t current = 0; current < h; ++current) {
        for (int32_t k = -b.GetHalf(); k <= b.GetHalf() + 1; ++k) {
            const int32_t row = std::clamp(current + k, 0, h - 1);
            for (int32_t x = -padding; x < w + padding; ++x)
                for (int32_t s3 = 0; s3 < 3; ++s3)
                    ASSERT_EQ(window[k][3 * x + s3], 100 * row + 3 * std::clamp(x, 0, w - 1) + s3)
                        << "row " << current << " entry " << k << " x " << x;
        }
        window = b.Advance();
    }
}

TEST(RollBuffer, RowsTooNarrowOrShortAreRefused)
{
    std::vector<uint16_t> s = Rows(4, 4, 3);
    // A Bayer edge repeats two rows or columns to keep the parity, so a single one is too few; RGB
    // repeats just one and accepts 1 x 1.
    CRollBufferBeyer narrow(s.data(), 1, 4, 2, 5);
    EXPECT_FALSE(narrow.IsValid());
    EXPECT_EQ(narrow.Advance(), nullptr);
    EXPECT_FALSE(CRollBufferBeyer(s.data(), 4, 1, 2, 5).IsValid());
    EXPECT_FALSE(CRollBufferBeyer(nullptr, 4, 4, 2, 5).IsValid());
    EXPECT_FALSE(CRollBufferBeyer(s.data(), 4, 4, -1, 5).IsValid());
    EXPECT_FALSE(CRollBufferRGB(s.data(), 0, 4, 2, 5).IsValid());
    EXPECT_TRUE(CRollBufferRGB(s.data(), 1, 1, 2, 5).IsValid());
    EXPECT_TRUE(lgtest::LogContains("CRollBufferBeyer() refuses 1 x 4 rows"));
}

TEST(RollBuffer, OldTenLineWindow)
{
    const int32_t w = 6, h = 7;
    std::vector<uint16_t> s = Rows(w, h);
    CRollBuffer b(s.data(), w, h);
    ASSERT_TRUE(b.IsValid());
    // Entries are compared past the end as well: with current = 8 and h = 7, entry -4 is still row
    // 4 and entry 5 repeats row 5.
    for (int32_t current = 0; current < h + 2; ++current) {
        for (int32_t k = -4; k <= 5; ++k) {
            const int32_t row = BayerRow(current + k, h);
            EXPECT_EQ(b.GetLine(k)[0], 100 * row) << current << " " << k;
            EXPECT_EQ(b.GetLine(k)[-1], 100 * row + 1);
            EXPECT_EQ(b.GetLine(k)[w + 3], 100 * row + w - 1);
        }
        EXPECT_EQ(b.GetLine(6), nullptr);
        ASSERT_TRUE(b.Advance());
    }
    EXPECT_FALSE(CRollBuffer(s.data(), 1, h).IsValid());
}

}  // namespace

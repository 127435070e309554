// The Bayer grid map: both sizing rules, refused element types, the row selection and its
// weights, corner flags of the interpolation, columns beyond the grid, and the text file (round
// trip, hostile and damaged files).

#include "processing/demosaic_interp/BayerGridMap.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(BayerGridMap, SizesOfBothInitForms)
{
    // Flags as a byte array round width / res up, while an integer channel count takes the
    // quotient plus one. The two differ only at exact multiples: 1024 / 256 gives 4 against 5, but
    // 1000 / 256 gives 4 both ways.
    const struct {
        int32_t width, res;
        int32_t roundedUp, plusOne;
    } cases[] = {{1000, 256, 4, 4}, {1024, 256, 4, 5}, {1, 256, 1, 1}, {256, 256, 1, 2}, {257, 256, 2, 2}};
    for (const auto& c : cases) {
        const uint8_t green1[4] = {0, 1, 0, 0};
        CBayerGridMap up, plus;
        // The seventh argument picks the overload: a pointer to four channel flags here, a plain
        // channel count in the next call.
        ASSERT_EQ(up.Init(c.width, c.width, c.res, c.res, 0, 0, green1, 5), kVarOK);
        ASSERT_EQ(plus.Init(c.width, c.width, c.res, c.res, 0, 0, 1, 5), kVarOK);
        EXPECT_EQ(up.fNbOfGridPoints_X, c.roundedUp) << c.width;
        EXPECT_EQ(up.fNbOfGridPoints_Y, c.roundedUp) << c.width;
        EXPECT_EQ(plus.fNbOfGridPoints_X, c.plusOne) << c.width;
    }
    // Flags given as the bytes of a 32-bit 256: one channel, Green1.
    const uint32_t word = 256;
    // On a little-endian machine 256 is stored as the bytes 0, 1, 0, 0, so only the second flag is
    // set.
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    CBayerGridMap g;
    ASSERT_EQ(g.Init(1000, 800, 256, 256, 10, 20, bytes, 5), kVarOK);
    EXPECT_EQ(g.fChannelCount, 1);
    EXPECT_EQ(g.fChannels[1], 1);
    // Four points across (1000 / 256 rounded up) times one channel; as 4-byte floats that makes 16
    // bytes a row.
    EXPECT_EQ(g.fRowValues, 4);
    EXPECT_EQ(g.fRowBytes, 16);
    // The centre is the offset plus half a cell: 10 + 128 here and 20 + 128 below.
    EXPECT_EQ(g.fCenterOfsX, 138);
    EXPECT_EQ(g.fCenterOfsY, 148);
    CBayerGridMap four;
    ASSERT_EQ(four.Init(512, 512, 128, 128, 0, 0, 4, 5), kVarOK);
    // The plus-one rule gives 512 / 128 + 1 = 5 points, each with four channels side by side in
    // the row.
    EXPECT_EQ(four.fRowValues, 20);
    EXPECT_EQ(four.fMinimum.size(), 4u);
}

TEST(BayerGridMap, RefusedInitsAllocateNothing)
{
    // Apart from the case that is about flags, each row passes a valid one-channel set, so the
    // refusal comes from the value its name tells.
    const uint8_t none[4] = {0, 0, 0, 0};
    const uint8_t one[4] = {1, 0, 0, 0};
    const struct {
        const char* name;
        int32_t width, res, type;
        const uint8_t* flags;
    } cases[] = {
        {"element type 2", 100, 10, 2, one}, {"element type 4", 100, 10, 4, one}, {"element type 0", 100, 10, 0, one},
        {"element type 7", 100, 10, 7, one}, {"no channel", 100, 10, 5, none},    {"resolution 0", 100, 0, 5, one},
        {"width 0", 0, 10, 5, one},          {"too many points", 1 << 20, 1, 5, one},
    };
    for (const auto& c : cases) {
        CBayerGridMap g;
        EXPECT_EQ(g.Init(c.width, c.width, c.res, c.res, 0, 0, c.flags, c.type), kVarInvalidParam) << c.name;
        // A refused Init must leave the grid empty, and selecting a row of an empty grid must fail
        // rather than set offsets into no data.
        EXPECT_TRUE(g.IsEmpty()) << c.name;
        EXPECT_FALSE(g.SelectRow(0)) << c.name;
    }
    // Init accepts more element types than the text reader, which refuses 1 and 6 in the
    // damaged-file test.
    for (int32_t type : {1, 3, 5, 6}) {
        CBayerGridMap g;
        EXPECT_EQ(g.Init(100, 100, 10, 10, 0, 0, one, type), kVarOK) << type;
    }
}

TEST(BayerGridMap, RowSelectionAndWeights)
{
    // 1024 / 256 + 1 makes five rows of points, 0 to 4.
    CBayerGridMap g;
    ASSERT_EQ(g.Init(1024, 1024, 256, 256, 0, 0, 1, 5), kVarOK);
    // The expected values follow (y + 128) / 256: the whole part is row0 and one minus the
    // fraction is its weight. For y = 64 that is 192 / 256, so row 0 with weight 0.25. Above the
    // grid the weight stays 1 on row 0; at 1023 row1 is held at the last row, 4; at 1152 the
    // quotient reaches 5 and the selection fails.
    const struct {
        int32_t y;
        bool ok;
        int64_t row0, row1;
        double w0;
    } cases[] = {
        {0, true, 0, 1, 0.5},   {128, true, 1, 2, 1.0}, {64, true, 0, 1, 0.25},
        {-200, true, 0, 1, 1.0}, {1023, true, 4, 4, 1.0 - 127.0 / 256}, {1024 + 128, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(g.SelectRow(c.y), c.ok) << c.y;
        if (!c.ok)
            continue;
        // fRow0 and fRow1 are offsets counted in values, not row numbers: with five values a row,
        // row 4 starts at 20.
        EXPECT_EQ(g.fRow0, c.row0 * g.fRowValues) << c.y;
        EXPECT_EQ(g.fRow1, c.row1 * g.fRowValues) << c.y;
        EXPECT_DOUBLE_EQ(g.fWeightRow0, c.w0) << c.y;
        EXPECT_DOUBLE_EQ(g.fWeightRow1, 1 - c.w0) << c.y;
    }
}

TEST(BayerGridMap, CornersOfTheInterpolation)
{
    CBayerGridMap g;
    ASSERT_EQ(g.Init(1024, 1024, 256, 256, 0, 0, 1, 5), kVarOK);
    // At takes column, row, channel, so the flags below run along the upper row first: corner 1 is
    // column 1 of row 0, corner 2 is column 0 of row 1.
    g.At(0, 0, 0) = 1.0f;
    g.At(1, 0, 0) = 3.0f;
    g.At(0, 1, 0) = 5.0f;
    g.At(1, 1, 0) = 7.0f;
    ASSERT_TRUE(g.SelectRow(0));  // weights 0.5 and 0.5
    {
        // The flags are read and written by Interpolate, so each call that needs all corners
        // starts from a fresh array.
        uint8_t all[4] = {1, 1, 1, 1};
        int32_t used = -1;
        EXPECT_DOUBLE_EQ(g.Interpolate(0, 0, all, &used), 4.0);
        EXPECT_EQ(used, 4);
    }
    {
        // Only corners 0 and 1, equal weights: their mean.
        uint8_t top[4] = {1, 1, 0, 0};
        int32_t used = -1;
        EXPECT_DOUBLE_EQ(g.Interpolate(0, 0, top, &used), 2.0);
        EXPECT_EQ(used, 2);
    }
    {
        // A flagged corner without a value loses its flag; the others carry the result.
        g.At(1, 0, 0) = 0.0f;
        uint8_t all[4] = {1, 1, 1, 1};
        int32_t used = -1;
        const double v = g.Interpolate(0, 0, all, &used);
        EXPECT_EQ(all[1], 0);
        EXPECT_EQ(used, 3);
        // The three remaining weights of 0.25 are scaled back to a sum of 1, giving 13 / 3 instead
        // of 13 / 4.
        EXPECT_NEAR(v, (1.0 + 5.0 + 7.0) / 3, 1e-12);
        // With no corner left there is no weight to divide by; the result is a plain 0 with a used
        // count of 0.
        uint8_t none[4] = {0, 0, 0, 0};
        EXPECT_EQ(g.Interpolate(0, 0, none, &used), 0.0);
        EXPECT_EQ(used, 0);
    }
    // Columns far past either edge use the edge points.
    g.At(4, 0, 0) = 9.0f;
    // Column 4 is the last of the five. Rows 0 and 1 are still selected from SelectRow(0) above,
    // so both need the value.
    g.At(4, 1, 0) = 9.0f;
    uint8_t all[4] = {1, 1, 1, 1};
    int32_t used = 0;
    EXPECT_DOUBLE_EQ(g.Interpolate(100000, 0, all, &used), 9.0);
    uint8_t again[4] = {1, 1, 1, 1};
    // Column 0 holds 1 and 5 in the two selected rows, and their equal weights give 3.
    EXPECT_DOUBLE_EQ(g.Interpolate(-100000, 0, again, &used), 3.0);
    // A channel the grid lacks gives 0.
    EXPECT_EQ(g.Interpolate(0, 1, again, &used), 0.0);
}

TEST(BayerGridMap, TextRoundTrip)
{
    lgtest::TempFolder folder;
    CBayerGridMap g;
    const uint8_t green1[4] = {0, 1, 0, 0};
    ASSERT_EQ(g.Init(1000, 600, 256, 256, 0, 0, green1, 5), kVarOK);
    // With at most four columns, r * 7 + c differs at every point, so swapped rows and columns
    // would show when the file is read back.
    for (int32_t r = 0; r < g.fNbOfGridPoints_Y; ++r)
        for (int32_t c = 0; c < g.fNbOfGridPoints_X; ++c)
            g.At(c, r, 0) = 0.9f + 0.01f * float(r * 7 + c);
    g.fMinimum[0] = 0.9f;
    g.fMaximum[0] = 1.1f;
    g.fMean[0] = 1.0f;
    g.fStdDev[0] = 0.05f;
    const std::string name = folder / "GGMap";
    ASSERT_EQ(g.WriteToFile(name), 0);
    // WriteToFile and ReadFromFile take the name without its extension; the file on disk ends in
    // .txt.
    std::ifstream text(name + ".txt");
    std::string line1, line4;
    std::getline(text, line1);
    EXPECT_EQ(line1, "fNbOfGridPoints_X=4,fNbOfGridPoints_Y=3");
    for (int i = 0; i < 3; ++i)
        std::getline(text, line4);
    EXPECT_EQ(line4, "Red=0,Green1=1,Green2=0,Blue=0");

    CBayerGridMap back;
    ASSERT_EQ(back.ReadFromFile(name), 0);
    EXPECT_EQ(back.fNbOfGridPoints_X, 4);
    EXPECT_EQ(back.fNbOfGridPoints_Y, 3);
    EXPECT_EQ(back.fResX, 256);
    EXPECT_EQ(back.fChannelCount, 1);
    EXPECT_EQ(back.fChannels[1], 1);
    EXPECT_EQ(back.fCenterOfsX, 128);
    // Values pass through decimal text, so they are compared within a tolerance and not bit for
    // bit.
    EXPECT_NEAR(back.fStdDev[0], 0.05f, 1e-9);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_NEAR(back.At(c, r, 0), g.At(c, r, 0), 1e-7) << c << "," << r;

    CBayerGridMap empty;
    EXPECT_EQ(empty.WriteToFile(folder / "Empty"), -1);
    EXPECT_EQ(empty.ReadFromFile(folder / "Missing"), -1);
}

TEST(BayerGridMap, HostileAndDamagedFilesAreRefused)
{
    lgtest::TempFolder folder;
    // This head announces 2 x 1 points, so a one-channel file needs exactly two values after the
    // statistics.
    const std::string head = "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\nfResX=256,fResY=256\nfabsOfsX=0,fabsOfsY=0\n";
    const std::string stats = "Minimum=1.0, Maximum=1.0, Mean=1.0, StdDev=0.0\n";
    // The first case shows that the shared pieces form a readable file, so the later ones fail by
    // their own change. The huge grid asks for 4e18 points, which fits in 64 signed bits, but its
    // size at 4 bytes each does not.
    const struct {
        const char* name;
        std::string text;
        int32_t result;
    } cases[] = {
        {"good", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=5\n" + stats + "1.0 1.1 \n", 0},
        {"element type 1", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=1\n" + stats + "1.0 1.1 \n", -1},
        {"element type 6", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=6\n" + stats + "1.0 1.1 \n", -1},
        {"no channel", head + "Red=0,Green1=0,Green2=0,Blue=0\nElementType=5\n" + stats + "1.0 1.1 \n", -1},
        {"short of values", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=5\n" + stats + "1.0\n", -1},
        {"a value not a number", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=5\n" + stats + "1.0 x \n", -1},
        {"no statistics", head + "Red=0,Green1=1,Green2=0,Blue=0\nElementType=5\n1.0 1.1 \n", -1},
        {"zero points",
         "fNbOfGridPoints_X=0,fNbOfGridPoints_Y=1\nfResX=256,fResY=256\nfabsOfsX=0,fabsOfsY=0\nRed=1,Green1=0,Green2=0,"
         "Blue=0\nElementType=5\n" + stats,
         -1},
        {"huge grid",
         "fNbOfGridPoints_X=2000000000,fNbOfGridPoints_Y=2000000000\nfResX=1,fResY=1\nfabsOfsX=0,fabsOfsY=0\nRed=1,"
         "Green1=0,Green2=0,Blue=0\nElementType=5\n" + stats,
         -1},
        {"negative resolution", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\nfResX=-256,fResY=256\nfabsOfsX=0,fabsOfsY=0\n"
         "Red=1,Green1=0,Green2=0,Blue=0\nElementType=5\n" + stats + "1 1 \n",
         -1},
        {"truncated head", "fNbOfGridPoints_X=2\n", -1},
        {"empty", "", -1},
    };
    for (const auto& c : cases) {
        const std::string name = folder / "grid";
        {
            // Every case reuses one file name, so the old text is cut off first. The inner scope
            // closes the stream, which flushes the text before it is read.
            std::ofstream out(name + ".txt", std::ios::trunc);
            out << c.text;
        }
        CBayerGridMap g;
        EXPECT_EQ(g.ReadFromFile(name), c.result) << c.name;
    }
}

TEST(BayerGridMap, DecimationFactor)
{
    // A ratio just below a whole number counts as that number: 2.99 gives 3, while 2.89 is cut to
    // 2. Ratios below 1 and a zero divisor both give 1.
    const struct {
        double a, b;
        int32_t factor;
    } cases[] = {{100, 200, 1}, {200, 100, 2}, {299, 100, 3}, {289, 100, 2}, {100, 100, 1}, {7, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CBayerGridMap::GetDecimationFactor(c.a, c.b), c.factor) << c.a << "/" << c.b;
}

}  // namespace

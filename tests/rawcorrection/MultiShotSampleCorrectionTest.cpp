#include "processing/rawcorrection/MultiShotSampleCorrection.h"

#include "core/foundation/DebugManager.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

// An interleaved RGB image of 24 x 16 pixels, walked with step a along the rows and step b
// down the columns unless a case says otherwise.
constexpr int32_t kW = 24, kH = 16, kRow = 3 * kW;

struct Image {
    std::vector<uint16_t> v = std::vector<uint16_t>(size_t(kRow * kH), 0);
    uint16_t* Pixel(int32_t x, int32_t y) { return &v[size_t(y * kRow + 3 * x)]; }
    sInterleavedImage16 View() { return {v.data(), kW, kH, kRow}; }
    void Fill(const std::function<std::array<uint16_t, 3>(int32_t, int32_t)>& f)
    {
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const auto s = f(x, y);
                std::copy(s.begin(), s.end(), Pixel(x, y));
            }
    }
};

// One entry with its roles: which call, and the channels of A, B and C.
struct Entry {
    const char* name;
    bool block;
    int32_t selector;  // the flag of the line entry, the mode of the block entry
    int32_t count;
    int32_t a, b, c;
};
const Entry kEntries[] = {
    {"line, flag clear", false, 0, 2, 1, 0, 2}, {"line, flag set", false, 1, 2, 1, 2, 0},
    {"line, four shots", false, 0, 4, 1, 0, 2}, {"block, mode 1", true, 1, 2, 0, 2, 1},
    {"block, mode 0", true, 0, 2, 1, 2, 0},     {"block, other mode", true, 7, 2, 1, 0, 2},
    {"block of four", true, 7, 4, 1, 0, 2},
};

bool Correct(const Entry& e, Image& image, int32_t x, int32_t y, bool mark, int32_t stepA = 3, int32_t stepB = kRow)
{
    return e.block ? CorrectMultiShotBlock(image.View(), e.selector, image.Pixel(x, y), stepA, stepB, e.count, mark)
                   : CorrectMultiShotSample(image.View(), e.selector != 0, image.Pixel(x, y), stepA, stepB, e.count,
                                            mark);
}

// The pixels of the block of an entry at (x, y).
bool InBlock(const Entry& e, int32_t x, int32_t y, int32_t px, int32_t py)
{
    return px >= x && px < x + e.count && py >= y && py < y + (e.block ? e.count : 1);
}

std::array<uint16_t, 3> Roles(const Entry& e, uint16_t a, uint16_t b, uint16_t c)
{
    std::array<uint16_t, 3> s{};
    s[size_t(e.a)] = a;
    s[size_t(e.b)] = b;
    s[size_t(e.c)] = c;
    return s;
}

TEST(MultiShotSampleCorrection, TheRecomputedChannelFollowsTheNeighbourhoodsProportions)
{
    const struct {
        const char* name;
        uint16_t a, b, c;       // the neighbourhood
        uint16_t expected;      // C of the block
    } cases[] = {
        // Proportions 682, 1365 and 2047 in 4096ths of A + B + C + 1.
        {"uniform 1000, 2000, 3000", 1000, 2000, 3000, 3000},
        {"no position with three non-zero channels", 1000, 2000, 0, 0},
    };
    for (const Entry& e : kEntries)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.name);
            Image image;
            image.Fill([&](int32_t, int32_t) { return Roles(e, c.a, c.b, c.c); });
            const int32_t x = 9, y = 7;
            for (int32_t py = 0; py < kH; ++py)
                for (int32_t px = 0; px < kW; ++px)
                    if (InBlock(e, x, y, px, py))
                        image.Pixel(px, py)[e.c] = 5555;
            ASSERT_TRUE(Correct(e, image, x, y, false));
            for (int32_t py = 0; py < kH; ++py)
                for (int32_t px = 0; px < kW; ++px) {
                    const auto want = Roles(e, c.a, c.b, InBlock(e, x, y, px, py) ? c.expected : c.c);
                    for (int32_t ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(image.Pixel(px, py)[ch], want[size_t(ch)]) << px << "," << py << " channel " << ch;
                }
        }
}

TEST(MultiShotSampleCorrection, DarkAndBrightNeighboursEachLendTheirOwnProportions)
{
    // A checker of dark pixels with little C and bright ones with much: a target takes the
    // proportions of the pixels as bright as itself, one between the two a blend of both.
    const struct {
        uint16_t a, b;
        double expected;
    } cases[] = {{1000, 1000, 500}, {4000, 4000, 8000}, {2500, 2500, 2690}};
    for (const Entry& e : kEntries)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << e.name << ": target " << c.a);
            Image image;
            image.Fill([&](int32_t x, int32_t y) {
                return ((x + y) & 1) != 0 ? Roles(e, 4000, 4000, 8000) : Roles(e, 1000, 1000, 500);
            });
            const int32_t x = 9, y = 7;
            image.Pixel(x, y)[e.a] = c.a;
            image.Pixel(x, y)[e.b] = c.b;
            ASSERT_TRUE(Correct(e, image, x, y, false));
            EXPECT_NEAR(image.Pixel(x, y)[e.c], c.expected, c.expected * 0.05);
        }
}

TEST(MultiShotSampleCorrection, AFlatWindowReplacesTheBlocksReferenceSamples)
{
    // The block's A samples stray by +12 and -12 alternately, which leaves the window mean
    // at 1000.
    const struct {
        const char* name;
        bool flat;
        uint16_t first, last;  // A of the block's first and last sample afterwards
    } cases[] = {{"flat", true, 1000, 1000}, {"textured", false, 1012, 988}};
    for (const Entry& e : kEntries)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.name);
            Image image;
            image.Fill([&](int32_t x, int32_t) {
                const uint16_t a = c.flat || (x & 1) == 0 ? 1000 : 3000;
                return Roles(e, a, 2000, 3000);
            });
            const int32_t x = 10, y = 7;  // even, so that the textured block starts at an A of 1000
            for (int32_t py = 0; py < kH; ++py)
                for (int32_t px = 0; px < kW; ++px)
                    if (InBlock(e, x, y, px, py))
                        image.Pixel(px, py)[e.a] = ((px - x + py - y) & 1) == 0 ? 1012 : 988;
            ASSERT_TRUE(Correct(e, image, x, y, false));
            EXPECT_EQ(image.Pixel(x, y)[e.a], c.first);
            EXPECT_EQ(image.Pixel(x + e.count - 1, y)[e.a], c.last);
        }
}

TEST(MultiShotSampleCorrection, MarkingModeWritesMarksInsteadOfValues)
{
    // C proportional to A over a textured window; the unmarked run shows the value that the
    // marked run stands for.
    const struct {
        uint16_t c1000;  // C of the pixels whose A is 1000
        double value;
        uint16_t mark;
    } cases[] = {{20000, 20000, 10}, {100, 100, 65000}};
    for (const Entry& e : kEntries)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << e.name << ": C " << c.value);
            Image image;
            image.Fill([&](int32_t x, int32_t) {
                const bool bright = (x & 1) != 0;
                return Roles(e, bright ? 3000 : 1000, bright ? 6000 : 2000, uint16_t(bright ? 3 * c.c1000 / 2 : c.c1000));
            });
            Image marked = image;
            const int32_t x = 10, y = 7;
            ASSERT_TRUE(Correct(e, image, x, y, false));
            ASSERT_TRUE(Correct(e, marked, x, y, true));
            EXPECT_NEAR(image.Pixel(x, y)[e.c], c.value, c.value * 0.05);
            EXPECT_EQ(marked.Pixel(x, y)[e.c], c.mark);
            EXPECT_EQ(marked.Pixel(x, y)[e.a], image.Pixel(x, y)[e.a]) << "a textured window keeps A";
        }
    // A flat window marks the block's reference samples as well.
    const Entry& e = kEntries[0];
    Image flat;
    flat.Fill([&](int32_t, int32_t) { return Roles(e, 1000, 2000, 3000); });
    ASSERT_TRUE(Correct(e, flat, 10, 7, true));
    EXPECT_EQ(flat.Pixel(10, 7)[e.a], 65000);
}

TEST(MultiShotSampleCorrection, AWindowThatLeavesTheImageIsRefused)
{
    const Entry& line = kEntries[0];   // 10 x 5 window, 4 columns and 2 rows before the target
    const Entry& block = kEntries[6];  // 12 x 12 window, 4 before, block of 4
    const struct {
        const char* name;
        const Entry& entry;
        int32_t x, y, stepA, stepB;
        bool accepted;
    } cases[] = {
        {"line entry, fits at the top left", line, 4, 2, 3, kRow, true},
        {"line entry, fits at the bottom right", line, kW - 6, kH - 3, 3, kRow, true},
        {"line entry, one column too far left", line, 3, 7, 3, kRow, false},
        {"line entry, one column too far right", line, kW - 5, 7, 3, kRow, false},
        {"line entry, one row too high", line, 10, 1, 3, kRow, false},
        {"line entry, one row too low", line, 10, kH - 2, 3, kRow, false},
        {"line entry, walking up and left", line, 4, 2, -3, -kRow, false},
        {"line entry, walking up and left from the far corner", line, kW - 5, kH - 3, -3, -kRow, true},
        {"line entry, transposed steps", line, 2, 4, kRow, 3, true},
        {"line entry, transposed steps past the top", line, 2, 3, kRow, 3, false},
        {"line entry, a step of part of a pixel", line, 10, 7, 4, kRow, false},
        {"block entry, fits", block, 4, 4, 3, kRow, true},
        {"block entry, the block reaches past the right edge", block, kW - 7, 4, 3, kRow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        image.Fill([&](int32_t x, int32_t y) { return Roles(c.entry, uint16_t(900 + x), uint16_t(1800 + y), 7); });
        const Image before = image;
        gDebugManager->ClearLogLines();
        EXPECT_EQ(Correct(c.entry, image, c.x, c.y, false, c.stepA, c.stepB), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(image.v, before.v);
            EXPECT_TRUE(lgtest::LogContains("nothing corrected"));
        }
    }
    Image image;
    EXPECT_FALSE(CorrectMultiShotSample(image.View(), false, image.Pixel(10, 7), 3, kRow, 0, false)) << "no shots";
    uint16_t elsewhere[3] = {1, 2, 3};
    EXPECT_FALSE(CorrectMultiShotBlock(image.View(), 1, elsewhere, 3, kRow, 2, false)) << "a target outside the image";
}

}  // namespace

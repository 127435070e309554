// The min/max noise reduction: its threshold table, its refusals, the callback stop, and both
// rules against a model written on the plain Bayer layout (same-colour neighbours two pixels
// away), so the packing into cells is checked as well as the clamping.
#include "processing/hotpixels/MinMaxNr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// The eight same-colour neighbours of (x, y) in the unfiltered image.
void Neighbours(const std::vector<uint16_t>& img, int32_t w, int32_t x, int32_t y, uint16_t v[8])
{
    int i = 0;
    for (int32_t dy = -2; dy <= 2; dy += 2)
        for (int32_t dx = -2; dx <= 2; dx += 2)
            if (dx != 0 || dy != 0)
                v[i++] = img[size_t(y + dy) * w + x + dx];
}

// What the filter should make of img: pixels of cells 1 .. n - 2 in both directions get the
// rule, everything else stays. Returns the scalar rule's count.
int32_t Model(const std::vector<uint16_t>& img, int32_t w, int32_t h, int32_t limit, bool vector,
              std::vector<uint16_t>& out)
{
    out = img;
    int32_t count = 0;
    for (int32_t y = 2; y < 2 * (h / 2) - 2; ++y)
        for (int32_t x = 2; x < w - 2; ++x) {
            uint16_t v[8];
            Neighbours(img, w, x, y, v);
            const uint16_t c = img[size_t(y) * w + x];
            uint16_t& o = out[size_t(y) * w + x];
            if (!vector) {
                int64_t sum = 0;
                for (uint16_t n : v)
                    sum += n;
                if (sum >= 8 * int64_t(limit))
                    continue;
                const uint16_t lo = *std::min_element(v, v + 8), hi = *std::max_element(v, v + 8);
                if (c > hi || c < lo) {
                    o = std::clamp(c, lo, hi);
                    ++count;
                }
            } else {
                int32_t eighths = 0, lo = 65535, hi = 0;
                for (uint16_t n : v) {
                    eighths += n / 8;
                    lo = std::min(lo, n / 2);
                    hi = std::max(hi, n / 2);
                }
                if (eighths / 2 >= limit / 2)
                    continue;
                if (c / 2 < lo)
                    o = uint16_t(2 * lo);
                else if (c / 2 > hi)
                    o = uint16_t(2 * hi);
            }
        }
    return count;
}

std::vector<uint16_t> Noise(int32_t w, int32_t h, int lo, int hi, uint32_t seed)
{
    std::vector<uint16_t> v(size_t(w) * h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (uint16_t& x : v)
        x = uint16_t(d(rng));
    return v;
}

TEST(MinMaxOnly, ThresholdFollowsTheNoiseLevel)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double level;
        double threshold;
    } cases[] = {
        {0, 1024},           {34.9, 1024},  {35, 1024},     {55, 8704},    {75, 16384},
        {125, 24576},        {249.9, 32761.4464},           {250, 32768},  {1000, 32768},
        {nan, 32768},        {-5, 1024},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> buffer(16, 100);
        CMinMaxNr nr;
        nr.fThreshold = 5000;  // mode 2 resets it first
        EXPECT_EQ(MinMaxOnly(nr, buffer.data(), 4, 4, nullptr, 2, 100, c.level, true), 0) << c.level;
        EXPECT_NEAR(nr.fThreshold, c.threshold, 1e-9) << c.level;
    }
    // A mode above 2 with a level of exactly 0 keeps what the record held.
    std::vector<uint16_t> buffer(16, 100);
    CMinMaxNr nr;
    nr.fThreshold = 5000;
    EXPECT_EQ(MinMaxOnly(nr, buffer.data(), 4, 4, nullptr, 3, 100, 0.0, true), 0);
    EXPECT_EQ(nr.fThreshold, 5000);
}

TEST(MinMaxOnly, RefusalsLeaveTheBufferAsItWas)
{
    const std::vector<uint16_t> original = Noise(12, 10, 0, 3000, 4);
    const struct {
        const char* name;
        bool nullBuffer;
        int32_t width;
        double strength;
    } cases[] = {
        {"null buffer", true, 12, 100}, {"strength -1", false, 12, -1}, {"strength 101", false, 12, 101},
        {"odd width", false, 11, 100},  {"negative width", false, -12, 100},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> buffer = original;
        CMinMaxNr nr;
        EXPECT_EQ(MinMaxOnly(nr, c.nullBuffer ? nullptr : buffer.data(), c.width, 10, nullptr, 2, c.strength, 100,
                             false),
                  2)
            << c.name;
        EXPECT_EQ(buffer, original) << c.name;
        EXPECT_EQ(nr.fCorrected, 0) << c.name;
    }
}

TEST(MinMaxOnly, BothRulesMatchTheirModelOnNoise)
{
    // Dark noise with a few bright and dark outliers. The widths leave rows whose ends go
    // through the one-value form of the vector rule after sixteen- and eight-lane steps.
    for (auto [w, h] : {std::pair{22, 14}, std::pair{64, 40}, std::pair{6, 7}, std::pair{70, 12}}) {
        std::vector<uint16_t> img = Noise(w, h, 200, 1800, uint32_t(w));
        for (size_t i = 7; i < img.size(); i += 37)
            img[i] = uint16_t(i % 2 != 0 ? 40000 : 3);
        img[size_t(2 * w + 3)] = 50000;  // inside even the smallest case
        // Scalar; eight SSE2 lanes; sixteen AVX2 lanes where the processor has them.
        for (int path = 0; path < 3; ++path) {
            const bool vector = path > 0;
            std::vector<uint16_t> buffer = img;
            CMinMaxNr nr;
            nr.fAllowAVX2 = path == 2;
            ASSERT_EQ(MinMaxOnly(nr, buffer.data(), w, h, nullptr, 2, 100, 75.0, vector), 0);
            EXPECT_EQ(nr.mEnableSIMD, vector && h % 2 == 0);
            std::vector<uint16_t> expected;
            const int32_t count = Model(img, w, h, 16384, nr.mEnableSIMD, expected);
            EXPECT_EQ(buffer, expected) << w << "x" << h << " path " << path;
            EXPECT_EQ(nr.fCorrected, count);
            EXPECT_NE(buffer, img) << "the case should change something";
        }
    }
}

TEST(MinMaxOnly, SinglePixelsAndTheThresholdEdge)
{
    // A 12 x 12 field; the pixel under test at (6, 6), its neighbours two pixels away.
    const struct {
        const char* name;
        uint16_t field;
        uint16_t centre;
        bool vector;
        uint16_t expected;
        int32_t count;
    } cases[] = {
        {"bright pixel, scalar: the neighbours' maximum", 101, 9000, false, 107, 1},
        {"bright pixel, vector: the maximum halved and doubled", 101, 9000, true, 106, 0},
        {"dark pixel, scalar: the neighbours' minimum", 101, 3, false, 101, 1},  // all neighbours 101
        {"dark pixel, vector", 101, 3, true, 100, 0},
        {"mean just below the threshold is clamped", 1023, 9000, false, 1023, 1},
        {"mean at the threshold stays", 1024, 9000, false, 9000, 0},
        {"mean at the threshold stays, vector", 1024, 9000, true, 9000, 0},
        {"mean just below the threshold, vector", 1023, 9000, true, 1022, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> img(144, c.field);
        img[6 * 12 + 6] = c.centre;
        if (c.centre > c.field && c.field == 101)
            img[4 * 12 + 8] = 107;  // the brightest neighbour (odd, so the vector rule shows its halving)
        CMinMaxNr nr;
        ASSERT_EQ(MinMaxOnly(nr, img.data(), 12, 12, nullptr, 2, 100, 0.0, c.vector), 0) << c.name;
        EXPECT_EQ(img[6 * 12 + 6], c.expected) << c.name;
        EXPECT_EQ(nr.fCorrected, c.count) << c.name;
    }
}

TEST(MinMaxOnly, FlatAndShortImagesComeBackUnchanged)
{
    for (bool vector : {false, true}) {
        std::vector<uint16_t> flat(40 * 30, 777);
        CMinMaxNr nr;
        EXPECT_EQ(MinMaxOnly(nr, flat.data(), 40, 30, nullptr, 2, 100, 300, vector), 0);
        EXPECT_EQ(flat, std::vector<uint16_t>(40 * 30, 777));

        // Five rows are two cell rows: nothing is filtered, the layout is put back.
        std::vector<uint16_t> shortImage = Noise(16, 5, 0, 500, 9);
        shortImage[2 * 16 + 6] = 60000;
        const std::vector<uint16_t> before = shortImage;
        EXPECT_EQ(MinMaxOnly(nr, shortImage.data(), 16, 5, nullptr, 2, 100, 300, vector), 0);
        EXPECT_EQ(shortImage, before);
        EXPECT_EQ(nr.fCorrected, 0);
    }
    CMinMaxNr nr;
    EXPECT_EQ(MinMaxOnly(nr, std::vector<uint16_t>(1).data(), 0, 0, nullptr, 2, 100, 300, true), 0);
    std::vector<uint16_t> oneRow = {5, 9000, 5, 5, 5, 5};
    EXPECT_EQ(MinMaxOnly(nr, oneRow.data(), 6, 1, nullptr, 2, 100, 300, true), 0);
    EXPECT_EQ(oneRow, (std::vector<uint16_t>{5, 9000, 5, 5, 5, 5}));
}

std::vector<double> gProgressCalls;

bool StopAtOnce(double fraction, double cellRows)
{
    gProgressCalls.push_back(fraction);
    gProgressCalls.push_back(cellRows);
    return true;
}

bool NeverStop(double, double)
{
    return false;
}

TEST(MinMaxOnly, CallbackStopsAndRestoresTheRowLayout)
{
    // 60 rows are 30 cell rows. Hot pixels in cell rows 10 and 27: the callback after cell row
    // 25 stops the pass, so the first is clamped and the second stays.
    std::vector<uint16_t> img(16 * 60, 500);
    img[20 * 16 + 6] = 30000;
    img[54 * 16 + 7] = 30000;
    std::vector<uint16_t> expected = img;
    expected[20 * 16 + 6] = 500;
    gProgressCalls.clear();
    CMinMaxNr nr;
    EXPECT_EQ(MinMaxOnly(nr, img.data(), 16, 60, StopAtOnce, 2, 100, 0.0, false), 6);
    EXPECT_EQ(img, expected);
    ASSERT_EQ(gProgressCalls.size(), 2u);
    EXPECT_DOUBLE_EQ(gProgressCalls[0], 25 * 0.1 / 30);
    EXPECT_EQ(gProgressCalls[1], 30);

    std::vector<uint16_t> again(16 * 60, 500);
    again[54 * 16 + 7] = 30000;
    EXPECT_EQ(MinMaxOnly(nr, again.data(), 16, 60, NeverStop, 2, 100, 0.0, false), 0);
    EXPECT_EQ(again, std::vector<uint16_t>(16 * 60, 500));
}

}  // namespace

// Shot levels: the reference histograms of the first shot, and the black offset and gain
// of every later shot, through the cases where the levels must stay neutral or be halved.

#include "processing/multishot/MultiShot.h"

#include "multishot/MultiShotFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

namespace {

using lgtest::multishot::sShot;

sShot ShotFrom(int32_t width, int32_t height, const std::function<uint16_t(int32_t, int32_t)>& f)
{
    std::vector<uint16_t> plane(size_t(width) * height);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            plane[size_t(r) * width + c] = f(r, c);
    return sShot(width, height, std::move(plane));
}

// A ramp over the pixels of each channel (every level of 100 .. 100 + 4 x pixels / 4 used
// about equally), with a channel-dependent base.
uint16_t Ramp(int32_t r, int32_t c, int32_t width, int32_t base)
{
    return uint16_t(base + 40 * ((r & 1) * 2 + (c & 1)) + (r / 2) * (width / 2) + c / 2);
}

struct sLevels {
    int32_t offset[4], mul[4], div[4];
};

sLevels Prepare(CMultiShot& shot, sShot& raw, int32_t mode = 1)
{
    sLevels levels{};
    shot.PrepareShotLevels(*raw.raw, mode, levels.offset, levels.mul, levels.div);
    ++shot.fShotIndex;
    return levels;
}

TEST(MultiShotLevelsTest, OffsetAndGainBringAShotOntoTheFirst)
{
    constexpr int32_t w = 64, h = 64;
    struct sCase {
        const char* name;
        std::function<uint16_t(int32_t, int32_t)> reference, later;
        std::array<int32_t, 4> offset;
        // Expected gain mul / div within 0.5 per cent; 0 for "mul equals div".
        double gain;
    };
    const auto ref = [](int32_t r, int32_t c) { return Ramp(r, c, w, 100); };
    const sCase cases[] = {
        {"the same shot", ref, ref, {0, 0, 0, 0}, 0},
        {"37 black above", ref, [&](int32_t r, int32_t c) { return uint16_t(ref(r, c) + 37); }, {-37, -37, -37, -37}, 0},
        {"20 black below", ref, [&](int32_t r, int32_t c) { return uint16_t(ref(r, c) - 20); }, {20, 20, 20, 20}, 0},
        // The reference's darkest 5 per cent lie above 1000: no offset, the gain still counts.
        {"a bright reference", [](int32_t r, int32_t c) { return Ramp(r, c, w, 3000); },
         [](int32_t r, int32_t c) { return uint16_t(Ramp(r, c, w, 3000) * 1.1); }, {0, 0, 0, 0}, 1 / 1.1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiShot shot(1, false, false);
        sShot first = ShotFrom(w, h, c.reference), second = ShotFrom(w, h, c.later);
        const sLevels neutral = Prepare(shot, first);
        for (int32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(neutral.offset[ch], 0);
            EXPECT_EQ(neutral.mul[ch], 1);
            EXPECT_EQ(neutral.div[ch], 1);
        }
        ASSERT_NE(shot.fHistogramStretch, nullptr);
        const sLevels levels = Prepare(shot, second);
        for (int32_t ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(levels.offset[ch], c.offset[size_t(ch)]);
            if (c.gain == 0) {
                EXPECT_EQ(levels.mul[ch], levels.div[ch]);
            } else {
                EXPECT_NEAR(double(levels.mul[ch]) / levels.div[ch], c.gain, 0.005 * c.gain);
            }
        }
        // The levels of the reference (entry 1) and of the shot (entry 2): red, mean green, blue.
        EXPECT_EQ(shot.fShotLevels[1][0], levels.mul[0]);
        EXPECT_EQ(shot.fShotLevels[1][1], (levels.mul[1] + levels.mul[2]) / 2);
        EXPECT_EQ(shot.fShotLevels[2][2], levels.div[3]);
    }
}

TEST(MultiShotLevelsTest, FillCountsEverySampleOfTheEvenActiveArea)
{
    struct sCase {
        const char* name;
        int32_t width, height;
        int32_t left, right, top, bottom;  // borders
        std::function<uint16_t(int32_t, int32_t)> sample;
    };
    // Few levels, so that bins are hit many times, near and far apart.
    const auto few = [](int32_t r, int32_t c) { return uint16_t((r * 7919 + c * 104729 + r * c) % 23 * 1000); };
    const auto extremes = [](int32_t r, int32_t c) { return uint16_t((r + c) % 3 == 0 ? 0 : 65535); };
    const sCase cases[] = {
        {"rows a multiple of four", 12, 8, 0, 0, 0, 0, few},
        {"two rows past the last four", 10, 6, 0, 0, 0, 0, few},
        {"odd top and left, two columns past the last four", 17, 13, 1, 2, 1, 2, few},
        {"odd active extents cut to even", 13, 9, 2, 0, 3, 1, few},
        {"two columns", 5, 12, 1, 2, 0, 0, few},
        {"two rows", 12, 5, 0, 0, 3, 0, few},
        {"levels 0 and 65535", 14, 10, 0, 0, 1, 1, extremes},
        {"one level", 16, 16, 0, 0, 0, 0, [](int32_t, int32_t) { return uint16_t(777); }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sShot raw = ShotFrom(c.width, c.height, c.sample);
        raw.raw->SetBorders(c.left, c.right, c.top, c.bottom);
        const int32_t height = (c.height - c.top - c.bottom) & ~1, width = (c.width - c.left - c.right) & ~1;
        std::vector<std::vector<uint32_t>> expected(4, std::vector<uint32_t>(CHistogramStretch::kLevels, 0));
        for (int32_t r = c.top; r < c.top + height; ++r)
            for (int32_t col = c.left; col < c.left + width; ++col)
                ++expected[size_t((r & 1) * 2 + (col & 1))][c.sample(r, col)];
        // The stretch starts on another shot, so the fill must clear what that one counted.
        sShot other = ShotFrom(c.width, c.height, [](int32_t r, int32_t col) { return uint16_t(r * 100 + col); });
        CHistogramStretch stretch(*other.raw);
        EXPECT_EQ(stretch.Fill(*raw.raw), (height / 2) * (width / 2));
        for (int32_t ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            const uint32_t* hist = stretch.GetHistogram(ch);
            EXPECT_TRUE(std::equal(expected[size_t(ch)].begin(), expected[size_t(ch)].end(), hist));
        }
    }
}

TEST(MultiShotLevelsTest, ReferenceLimits)
{
    struct sCase {
        const char* name;
        int32_t width, height;
        uint16_t low, high;  // every channel: half its pixels at low, half at high
        int32_t refCount, refTotal;
        double refMean;
    };
    const sCase cases[] = {
        // 8 x 8 is 16 pixels a channel: below 20, no 5 per cent level and no offset.
        {"under 20 pixels", 8, 8, 100, 200, 0, 16, 150},
        // Levels from 40960 up are counted but take no part in the totals and means.
        {"half above 40960", 40, 40, 500, 50000, 20, 200, 500},
        // A saturated first shot: no pixel below the limit.
        {"saturated", 40, 40, 65535, 65535, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sShot raw = ShotFrom(c.width, c.height, [&](int32_t r, int32_t) { return (r / 2) % 2 == 0 ? c.low : c.high; });
        CHistogramStretch stretch(*raw.raw);
        for (int32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(stretch.fRefTotal[ch], c.refTotal);
            EXPECT_DOUBLE_EQ(stretch.fRefMean[ch], c.refMean);
            EXPECT_EQ(stretch.fRefCount[ch], c.refCount);
        }
        int32_t offset[4], refMean[4], shotMean[4];
        sShot later = ShotFrom(c.width, c.height, [&](int32_t r, int32_t) {
            return uint16_t(std::min(65535, ((r / 2) % 2 == 0 ? c.low : c.high) + 30));
        });
        ASSERT_TRUE(stretch.GetStretch(*later.raw, offset, refMean, shotMean));
        for (int32_t ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            if (c.refTotal == 0) {
                // Left as it is rather than a mean of nothing.
                EXPECT_EQ(offset[ch], 0);
                EXPECT_EQ(refMean[ch], 1);
                EXPECT_EQ(shotMean[ch], 1);
            } else if (c.refCount == 0) {
                EXPECT_EQ(offset[ch], 0);
                EXPECT_EQ(refMean[ch], int32_t(c.refMean));
                EXPECT_EQ(shotMean[ch], int32_t(c.refMean) + 30);
            } else {
                EXPECT_EQ(offset[ch], -30);
                EXPECT_EQ(refMean[ch], shotMean[ch]);
            }
        }
    }
}

TEST(MultiShotLevelsTest, MeansAbove32000AreHalvedTogether)
{
    constexpr int32_t w = 40, h = 40;
    sShot first = ShotFrom(w, h, [](int32_t r, int32_t c) { return uint16_t(36000 + r + c); });
    sShot second = ShotFrom(w, h, [](int32_t r, int32_t c) { return uint16_t(std::min(65535.0, 1.05 * (36000 + r + c))); });
    CMultiShot shot(1, false, false);
    Prepare(shot, first);
    const sLevels levels = Prepare(shot, second);
    for (int32_t ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_LE(levels.mul[ch], 32000);
        EXPECT_LE(levels.div[ch], 32000);
        // The reference channel's 5 per cent level is above 1000: no offset, only the gain.
        EXPECT_EQ(levels.offset[ch], 0);
        EXPECT_NEAR(double(levels.mul[ch]) / levels.div[ch], 1 / 1.05, 0.001);
    }
}

TEST(MultiShotLevelsTest, NoReferenceWithoutModeOrWithTheSwitch)
{
    sShot first = ShotFrom(40, 40, [](int32_t r, int32_t c) { return Ramp(r, c, 40, 100); });
    sShot second = ShotFrom(40, 40, [](int32_t r, int32_t c) { return uint16_t(Ramp(r, c, 40, 100) + 50); });
    {
        CMultiShot shot(1, false, false);
        shot.fHsOffset[4] = 7;
        Prepare(shot, first, 0);
        EXPECT_EQ(shot.fHistogramStretch, nullptr);
        sLevels levels{{7, 7, 7, 7}, {3, 3, 3, 3}, {2, 2, 2, 2}};
        shot.PrepareShotLevels(*second.raw, 0, levels.offset, levels.mul, levels.div);
        EXPECT_EQ(levels.offset[0], 7) << "without a reference the entries keep their values";
        EXPECT_EQ(levels.mul[0], 3);
    }
    lgtest::ScopedKeys keys{{"NoHistoStretch", 1}};
    CMultiShot shot(1, false, false);
    const sLevels levels = Prepare(shot, first, 1);
    EXPECT_EQ(shot.fHistogramStretch, nullptr);
    EXPECT_EQ(levels.mul[0], 1);
}

TEST(MultiShotLevelsTest, ShiftedSumOverTheFirstPixels)
{
    std::vector<uint32_t> hist(CHistogramStretch::kLevels, 0);
    hist[2] = 3, hist[5] = 4;
    struct sCase {
        int32_t n, offset;
        double sum;
    };
    const sCase cases[] = {{0, 0, 0}, {2, 0, 4}, {3, 0, 6}, {5, 0, 16}, {7, 0, 26}, {100, 0, 26}, {5, 10, 66}, {3, -2, 0}};
    for (const sCase& c : cases)
        EXPECT_DOUBLE_EQ(CHistogramStretch::ShiftedSum(hist.data(), c.n, c.offset), c.sum) << c.n << " " << c.offset;
}

}  // namespace

// The moire chroma builder: the blend thresholds of the quad filter, the colour-ratio
// clearing of the mask, the chroma's clearing rules, smoothing, and the chroma of a smooth
// colour scene against its true G/R and G/B.
#include "processing/noise/MoireChromaBuilder.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Red, green and blue of a smooth colour scene at a sample position.
struct sRgb {
    double r, g, b;
};
// Red stays within 1500 to 4500, green within 4000 to 8000 and blue within 1300 to 3700, so G/R
// and G/B lie between about 0.9 and 6.2, well inside the plausible range. The shortest wave is
// about 547 samples long, which makes the scene nearly flat across one averaging window.
sRgb Scene(double x, double y)
{
    return {3000 + 1500 * std::sin(x / 111.0) * std::cos(y / 159.0), 6000 + 2000 * std::cos((x + y) / 183.0),
            2500 + 1200 * std::sin(y / 87.0 + 1)};
}

// Fills the samples row by row from a function of column and row. GetRow gives bytes, hence the
// cast to 16-bit samples before indexing by x.
std::unique_ptr<CMosaicImage> Mosaic(int32_t w, int32_t h, const std::function<uint16_t(int32_t, int32_t)>& value)
{
    auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = value(x, y);
    return m;
}

uint16_t SceneSample(int32_t x, int32_t y)
{
    const sRgb c = Scene(x, y);
    // Phase 0 is an even row and column (red), 3 an odd row and column (blue), and 1 and 2 are the
    // two greens. Sample (41, 40) gives (0 << 1) | 1 = 1, a green on a red row.
    const int32_t phase = ((y & 1) << 1) | (x & 1);
    return uint16_t(phase == 0 ? c.r : phase == 3 ? c.b : c.g);
}

// A mosaic with a fine texture on top of the scene, so that averaging changes samples.
uint16_t TexturedSample(int32_t x, int32_t y)
{
    // The factor runs from 0.92 to 1.08, so the largest sample is about 8640 and cannot overflow
    // 16 bits. The texture repeats about every 4.8 columns and 9 rows, so samples of one colour
    // two apart still differ.
    return uint16_t(SceneSample(x, y) * (1 + 0.08 * std::sin(x * 1.3 + y * 0.7)));
}

// One byte per cell of s x s samples, with value called in cell coordinates, not sample
// coordinates. The extra cell gives the far edge a grid point: 96 columns at step 2 make 49 cells.
std::unique_ptr<CGenImage> Mask(int32_t w, int32_t h, int32_t s, const std::function<uint8_t(int32_t, int32_t)>& value)
{
    auto mask = std::make_unique<CGenImage>(w / s + 1, h / s + 1, 1, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < mask->fHeight; ++y)
        for (int32_t x = 0; x < mask->fWidth; ++x)
            mask->GetRow(y)[x] = value(x, y);
    return mask;
}

// Takes a mosaic as well as a plain image, but the rows must hold 16-bit samples; on a byte mask
// it would read two cells at once.
uint16_t Sample(const CGenImage& m, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(m.GetRow(y))[x];
}

// The moire interface's parameter set: a 16, b 5, s 2, T 25, blend 17 .. 33, smoothing 33.
std::unique_ptr<CMoireChromaBuilder> Builder(const CMosaicImage& m, CGenImage& mask, bool simd = false)
{
    // The builder gets the addresses of the caller's mosaic and mask and clears cells in that same
    // mask, which is how the tests see what was rejected. Keep both alive while the builder is in
    // use.
    return std::make_unique<CMoireChromaBuilder>(&m, &mask, 16, 5, 2, 25, 17, 33, true, 33, simd, nullptr);
}

// A run at level 40, above the blend range, supplies the pure averages. Every other level is then
// predicted from those averages and the input alone.
TEST(MoireChroma, MaskLevelsLeaveBlendOrReplaceQuads)
{
    const int32_t w = 96, h = 80;
    const auto m = Mosaic(w, h, TexturedSample);
    auto filtered = [&](uint8_t q) {
        auto mask = Mask(w, h, 2, [&](int32_t, int32_t) { return q; });
        auto builder = Builder(*m, *mask);
        EXPECT_NE(builder->FilterMaskedQuads(), nullptr);
        // The mask and the builder end with this lambda, so the filtered mosaic is copied out
        // before they go.
        return std::make_unique<CMosaicImage>(*builder->fFiltered, CGenImage::kCopy);
    };
    const auto replaced = filtered(40);
    int32_t changed = 0;
    // The levels sit on the edges of the rule: 25 is the last left alone, 26 the first blended, 33
    // the last in the blend and 34 the first replaced outright.
    for (uint8_t q : {25, 26, 30, 33, 34}) {
        const auto out = filtered(q);
        // The weight of the input sample: 7/16 at level 26, 3/16 at 30 and 0 at 33, where the
        // blend already equals the average. At 25 the formula would give 1/2, but the threshold
        // leaves the sample untouched, so the result jumps there.
        const double k = (33.0 - q) / 16.0;
        for (int32_t y = 20; y < h - 20; ++y)
            for (int32_t x = 16; x < w - 20; ++x) {
                const double in = Sample(*m, x, y), average = Sample(*replaced, x, y);
                // The blend is cut to a whole number, not rounded. With average 6000, input 6100
                // and level 26 it is 6000 * 0.5625 + 6100 * 0.4375 = 6043.75, stored as 6043.
                const int32_t want = q <= 25 ? int32_t(in) : q > 33 ? int32_t(average) : int32_t(average * (1 - k) + in * k);
                ASSERT_EQ(Sample(*out, x, y), want) << int(q) << " " << x << "," << y;
                // Counted at level 34 alone, where the output is the average; the loops visit 60 x
                // 40 = 2400 samples there.
                changed += q == 34 && average != in;
            }
    }
    EXPECT_GT(changed, 500);  // the averages are not the input
}

// The filtered samples come out equal to the input in every case here, so the mask cell is what
// tells a rejected quad from an accepted one.
TEST(MoireChroma, ImplausibleQuadsLeaveTheMask)
{
    const int32_t w = 80, h = 80;
    struct sCase {
        const char* name;
        std::function<uint16_t(int32_t, int32_t)> sample;
        bool cleared;
    } cases[] = {
        {"plausible", SceneSample, false},
        {"a zero sample", [](int32_t x, int32_t y) { return x == 41 && y == 40 ? uint16_t(0) : SceneSample(x, y); }, true},
        {"red 30 times blue", [](int32_t x, int32_t y) {
             // 30000 / 992 is about 30.2. The greens beside them are near 7800, within a factor of
             // 15 of both, so it is the red to blue ratio that makes this quad implausible.
             return x == 40 && y == 40 ? uint16_t(30000) : x == 41 && y == 41 ? uint16_t(992) : SceneSample(x, y);
         },
         true},
    };
    for (const auto& c : cases) {
        const auto m = Mosaic(w, h, c.sample);
        // One masked quad alone: its range holds only itself, so its values stay.
        auto mask = Mask(w, h, 2, [](int32_t x, int32_t y) { return x == 20 && y == 20 ? uint8_t(200) : uint8_t(0); });
        auto builder = Builder(*m, *mask);
        ASSERT_NE(builder->FilterMaskedQuads(), nullptr);
        // Cell (20, 20) at step 2 covers samples 40 and 41 in both directions, the quad that the
        // cases alter.
        EXPECT_EQ(mask->GetRow(20)[20], c.cleared ? 0 : 200) << c.name;
        for (int32_t y = 40; y < 42; ++y)
            for (int32_t x = 40; x < 42; ++x)
                EXPECT_EQ(Sample(*builder->fFiltered, x, y), Sample(*m, x, y)) << c.name;
    }
}

TEST(MoireChroma, ChromaClearingRules)
{
    // want0 is G/R and want1 is G/B. The plain case gives 2000 / 1000 = 2 and 2000 / 1600 = 1.25,
    // both exact in a float, so they can be compared for equality. One implausible ratio resets
    // both to 1: in the last case G/R would be a plausible 1.5.
    struct sCase {
        const char* name;
        uint16_t red, green, blue;
        float want0, want1;
        bool cleared;
    } cases[] = {
        {"plain", 1000, 2000, 1600, 2.0f, 1.25f, false},
        {"green over red 15", 100, 1500, 1000, 1.0f, 1.0f, true},
        {"green sum 4", 1000, 1, 1000, 1.0f, 1.0f, true},
        {"green over blue 1/15", 1000, 1500, 22500, 1.0f, 1.0f, true},
    };
    const int32_t w = 40, h = 40;
    for (const auto& c : cases) {
        // With one value per colour, the ratio of window means is the ratio of the values. In the
        // green sum case the 3 x 3 window holds four greens of 1, so their sum is 4.
        const auto m = Mosaic(w, h, [&](int32_t x, int32_t y) {
            const int32_t phase = ((y & 1) << 1) | (x & 1);
            return phase == 0 ? c.red : phase == 3 ? c.blue : c.green;
        });
        auto mask = Mask(w, h, 2, [](int32_t, int32_t) { return uint8_t(0); });
        mask->GetRow(10)[10] = 200;
        auto builder = Builder(*m, *mask);
        CBayerGridMap grid;
        ASSERT_EQ(grid.Init(w, h, 2, 2, 0, 0, 2, 5), kVarOK);
        // Must run before ComputeChroma, which takes its sums from fFiltered. The grid must be
        // initialised by then too, as the ratios are written into it.
        builder->FilterMaskedQuads();
        const auto chroma = builder->ComputeChroma(&grid);
        ASSERT_NE(chroma, nullptr);
        EXPECT_EQ(grid.At(10, 10, 0), c.want0) << c.name;
        EXPECT_EQ(grid.At(10, 10, 1), c.want1) << c.name;
        EXPECT_EQ(mask->GetRow(10)[10], c.cleared ? 0 : 200) << c.name;
        // The chroma image is the grid map's own buffer.
        EXPECT_EQ(reinterpret_cast<const float*>(chroma->GetRow(10))[20], grid.At(10, 10, 0));
    }
    auto mask = Mask(w, h, 2, [](int32_t, int32_t) { return uint8_t(0); });
    const auto m = Mosaic(w, h, SceneSample);
    // Without a grid there is nowhere to put the ratios, and Build returns null.
    EXPECT_EQ(Builder(*m, *mask)->Build(nullptr), nullptr);
}

TEST(MoireChroma, ChromaAtStepTwoFollowsTheWindowRule)
{
    // Each grid point's window, written out as the general rule takes it: the sums, counts and
    // dark counts (samples under 3) of the four colours over the window, then the ratios, the
    // clearing and the dark cells' left neighbours. Dark patches of every size, lone dark
    // samples of each colour and implausible ratios, on a mask with holes. With vector code
    // (eight points a step, the dark ones by the plain rule) and without it ("nosimd"), at
    // widths where the steps end anywhere in the row.
    for (const auto& [w, h] : {std::pair<int32_t, int32_t>{96, 70}, {97, 71}, {131, 75}, {115, 64}})
        for (bool vector : {true, false}) {
            // The builder is made with its own vector flag off in both passes, so this key is the
            // difference between them. The keys object lives to the end of the loop body and so
            // covers the ComputeChroma call.
            lgtest::ScopedKeys keys(vector ? std::initializer_list<std::pair<std::string, double>>{}
                                           : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            const std::string name = std::to_string(w) + " x " + std::to_string(h) + (vector ? "" : " nosimd");
            const auto m = Mosaic(w, h, [](int32_t x, int32_t y) -> uint16_t {
                // Unsigned arithmetic wraps, which makes this a repeatable scatter depending on
                // position alone; the model can read the same mosaic again without a stored seed.
                const uint32_t hash = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
                // Patches of 6 x 5 samples valued 0 or 1, large enough to hold a whole 3 x 3
                // window and to darken just part of others.
                if ((x / 6 + y / 5) % 7 == 0)
                    return uint16_t(hash % 2);
                // Lone values from 0 to 3: the first three fall under the dark limit of 3, and 3
                // itself just escapes it.
                if (hash % 17 == 0)
                    return uint16_t(hash % 4);
                if (hash % 23 == 0)
                    return uint16_t(60000);
                // Patches where blue alone, or red alone, lies far above the greens: one
                // ratio implausible, the other plausible.
                const bool red = (x & 1) == 0 && (y & 1) == 0, blue = (x & 1) != 0 && (y & 1) != 0;
                // G/B is 1/60 here while G/R is 1. Red is handled first, so the good red ratio has
                // already been stored when blue fails and must be overwritten.
                if ((x / 4 + y / 6) % 5 == 2)
                    return uint16_t(blue ? 60000 : 1000);
                // The reverse: G/R fails first, and blue is not looked at.
                if ((x / 6 + y / 4) % 5 == 3)
                    return uint16_t(red ? 60000 : 1000);
                return SceneSample(x, y);
            });
            auto mask = Mask(w, h, 2, [](int32_t x, int32_t y) { return uint8_t((x * 3 + y) % 11 == 0 ? 0 : 200); });
            // Copied before ComputeChroma runs, since that call clears cells in the builder's
            // mask.
            auto want = std::make_unique<CGenImage>(*mask, CGenImage::kCopy);
            auto builder = Builder(*m, *mask);
            CBayerGridMap grid;
            ASSERT_EQ(grid.Init(w, h, 2, 2, 0, 0, 2, 5), kVarOK);
            // Stands in for the filter pass, so that ComputeChroma sums exactly the samples the
            // model below reads from the mosaic.
            builder->fFiltered = std::make_unique<CMosaicImage>(*m, CGenImage::kCopy);
            ASSERT_NE(builder->ComputeChroma(&grid), nullptr);
            const int32_t nx = grid.fNbOfGridPoints_X, ny = grid.fNbOfGridPoints_Y;
            std::vector<float> ratios(size_t(nx) * size_t(ny) * 2, 0.0f);
            int32_t cleared = 0, dark = 0;
            // The order left to right matters: a dark cell takes over its left neighbour's ratio
            // and tests its mask, so that neighbour must be finished first.
            for (int32_t y = 2; y < h - 2; y += 2)
                for (int32_t x = 2; x < w - 2; x += 2) {
                    const int32_t cx = x / 2, cy = y / 2;
                    int64_t sum[4] = {};
                    // Centres have even coordinates, so a window holds one red, two greens of each
                    // kind and four blues.
                    int32_t count[4] = {}, low[4] = {};
                    for (int32_t wy = y - 1; wy <= y + 1; ++wy)
                        for (int32_t wx = x - 1; wx <= x + 1; ++wx) {
                            const int32_t list = ((wy & 1) << 1) | (wx & 1);
                            // Dark samples stay in the sum; they are left out of the counts used
                            // for the means.
                            sum[list] += Sample(*m, wx, wy);
                            ++count[list];
                            low[list] += Sample(*m, wx, wy) < 3;
                        }
                    float* out = ratios.data() + (size_t(cy) * size_t(nx) + size_t(cx)) * 2;
                    // A reference into the expected mask, so a clearing here is seen when the next
                    // cell to the right tests its left neighbour.
                    uint8_t& cell = want->GetRow(cy)[cx];
                    const int64_t sG = sum[1] + sum[2];
                    const int32_t nG = count[1] + count[2] - low[1] - low[2];
                    // In a patch of zeros and ones the four greens sum to at most 4, so the cell
                    // is cleared. A single green that is not dark is not enough either, however
                    // bright.
                    if (sG <= 4 || nG <= 1) {
                        out[0] = out[1] = 1.0f;
                        cell = 0;
                        ++cleared;
                        continue;
                    }
                    for (int32_t channel = 0; channel < 2; ++channel) {
                        const int32_t list = channel == 0 ? 0 : 3;
                        const int32_t nC = count[list] - low[list];
                        if (sum[list] > 4 && nC > 0) {
                            // The green mean over the colour's mean, written with one division.
                            // Greens 1000, 1000, 1000 and 2 with a red of 500 give sG 3002 and nG
                            // 3, hence 3002 / (500 * 3), about 2.0013.
                            const double ratio = double(nC) * double(sG) / (double(sum[list]) * double(nG));
                            if (ratio < builder->fRatioMin || ratio > builder->fRatioMax) {
                                cell = 0;
                                out[0] = out[1] = 1.0f;
                                ++cleared;
                                // A bad red ratio ends the cell, so blue cannot write a ratio over
                                // the 1 just stored.
                                break;
                            }
                            out[channel] = float(ratio);
                        } else if (cell != 0 && out[channel] < 0x1p-23f && want->GetRow(cy)[cx - 1] != 0) {
                            // Two floats back is the same channel of the cell to the left. That
                            // value may itself have been taken over, so one ratio can run along a
                            // dark stretch.
                            const float left = out[channel - 2];
                            // A left value still at 0, such as in the border column the loop
                            // skips, gives the neutral ratio 1. Where this cell or its left
                            // neighbour is unmasked, the branch is not entered and the ratio stays
                            // 0.
                            out[channel] = left > 0x1p-23f ? left : 1.0f;
                            ++dark;
                        }
                    }
                }
            // These two bounds keep the comparison from passing on a mosaic that no longer reaches
            // the clearing and dark branches.
            EXPECT_GT(cleared, 100) << name;
            EXPECT_GT(dark, 5) << name;
            for (int32_t cy = 1; cy < ny; ++cy)
                for (int32_t cx = 1; cx < nx; ++cx) {
                    // The model leaves the last points of a row or column uncomputed, so they are
                    // not compared.
                    if (2 * cx >= w - 2 || 2 * cy >= h - 2)
                        continue;
                    const size_t at = (size_t(cy) * size_t(nx) + size_t(cx)) * 2;
                    ASSERT_EQ(grid.At(cx, cy, 0), ratios[at]) << name << " " << cx << "," << cy;
                    ASSERT_EQ(grid.At(cx, cy, 1), ratios[at + 1]) << name << " " << cx << "," << cy;
                    ASSERT_EQ(mask->GetRow(cy)[cx], want->GetRow(cy)[cx]) << name << " " << cx << "," << cy;
                }
        }
}

TEST(MoireChroma, WindowCounts)
{
    // The counts are for a window centred on red. For n = 5 the offsets -2, 0, 2 hit red columns
    // and -1, 1 the others, giving 3 * 3 = 9 reds, 3 * 2 = 6 of each green and 2 * 2 = 4 blues, 25
    // in total.
    struct sCase {
        int32_t n, red, green, blue;
    } cases[] = {{3, 1, 2, 4}, {5, 9, 6, 4}, {9, 25, 20, 16}};
    for (const auto& c : cases) {
        int32_t r = 0, g1 = 0, g2 = 0, b = 0;
        ASSERT_TRUE(GetBayerWindowCounts(c.n, r, g1, g2, b));
        EXPECT_EQ(r, c.red) << c.n;
        EXPECT_EQ(g1, c.green) << c.n;
        EXPECT_EQ(g2, c.green) << c.n;
        EXPECT_EQ(b, c.blue) << c.n;
    }
}

TEST(MoireChroma, SmoothColourSceneGivesItsTrueRatios)
{
    // Masked everywhere (below the strong level 205, so the runs reach 16 samples each way).
    const int32_t w = 160, h = 128;
    const auto m = Mosaic(w, h, SceneSample);
    for (int32_t step : {2, 4}) {
        auto mask = Mask(w, h, step, [](int32_t, int32_t) { return uint8_t(200); });
        CMoireChromaBuilder builder(m.get(), mask.get(), 16, 5, step, 25, 17, 33, true, 33, false, nullptr);
        CBayerGridMap grid;
        ASSERT_EQ(grid.Init(w, h, step, step, 0, 0, 2, 5), kVarOK);
        const auto chroma = builder.Build(&grid);
        ASSERT_NE(chroma, nullptr);
        int32_t checked = 0;
        double worst = 0;
        for (int32_t y = 24; y < h - 24; y += step)
            for (int32_t x = 24; x < w - 24; x += step) {
                // Whole-number division makes the shift 0 at step 2 and 2 at step 4, so the
                // coarser grid is compared with the scene two samples up and to the left of its
                // point.
                const sRgb truth = Scene(x - 2 * (step / 4), y - 2 * (step / 4));
                const double gr = grid.At(x / step, y / step, 0), gb = grid.At(x / step, y / step, 1);
                // Relative errors, so one limit of 2 percent serves both ratios although their
                // sizes differ.
                worst = std::max({worst, std::fabs(gr / (truth.g / truth.r) - 1), std::fabs(gb / (truth.g / truth.b) - 1)});
                ++checked;
                ASSERT_EQ(mask->GetRow(y / step)[x / step], 200) << x << "," << y;
            }
        // Guards against empty loops: 56 x 40 = 2240 points are visited at step 2 and 28 x 20 =
        // 560 at step 4.
        EXPECT_GT(checked, 1000 / (step * step));
        EXPECT_LT(worst, 0.02) << step;
    }
}

TEST(MoireChroma, SmoothingAveragesMaskedCells)
{
    const auto m = Mosaic(40, 40, SceneSample);
    // Cells 0 to 14 lie above the smoothing level of 33 and the rest below it.
    auto mask = Mask(40, 40, 2, [](int32_t x, int32_t) { return x < 15 ? uint8_t(200) : uint8_t(20); });
    auto builder = Builder(*m, *mask);
    auto chroma = std::make_unique<CGenImage>(21, 21, 2, 5, CGenImage::kZeroed, nullptr);
    auto at = [&](int32_t x, int32_t y) { return reinterpret_cast<float*>(chroma->GetRow(y)) + 2 * x; };
    for (int32_t y = 0; y < 21; ++y)
        for (int32_t x = 0; x < 21; ++x) {
            at(x, y)[0] = 2.0f;
            at(x, y)[1] = 1.5f;
        }
    at(8, 8)[0] = 4.5f;   // a spike in the masked part
    at(17, 8)[0] = 4.5f;  // and one outside it (mask 20, not above 33)
    builder->SmoothChroma(*chroma);
    // Averaging the spike with cells of 2.0 leaves 2 + 2.5 / n for n cells, so a result under 2.2
    // needs at least 13 of them. The bound above 2.0 shows the spike itself was counted.
    EXPECT_LT(at(8, 8)[0], 2.2f);
    EXPECT_GT(at(8, 8)[0], 2.0f);
    // The second channel was flat, so it must come back exactly, untouched by the spike in the
    // first.
    EXPECT_EQ(at(8, 8)[1], 1.5f);
    EXPECT_EQ(at(17, 8)[0], 4.5f);
    EXPECT_EQ(at(1, 8)[0], 2.0f);  // outside the smoothed border
}

// The lane rule written out on its own: a candidate counts in a lane when its sample and its
// 3 x 3 mean lie within the bounds of the centre's, and one of its neighbour means does.
void ModelLanes(const sQuadLanes& centre, const sQuadLanes& bounds, const std::vector<sQuadLanes>& candidates,
                uint32_t sums[16], uint16_t counts[16])
{
    for (int32_t i = 0; i < 16; ++i)
        for (const sQuadLanes& c : candidates) {
            // The bounds are inclusive: a difference equal to the bound passes. The signed
            // widening keeps a candidate above the centre from wrapping to a huge difference.
            const bool value = std::abs(int32_t(centre.v[i]) - int32_t(c.v[i])) <= bounds.v[i];
            const bool mean = std::abs(int32_t(centre.m9[i]) - int32_t(c.m9[i])) <= bounds.m9[i];
            const bool first = std::abs(int32_t(centre.n1[i]) - int32_t(c.n1[i])) <= bounds.n1[i];
            const bool second = std::abs(int32_t(centre.n2[i]) - int32_t(c.n2[i])) <= bounds.n2[i];
            if (value && mean && (first || second)) {
                // Sixty candidates of 65535 add up to 3932100, which is why the sums have 32 bits
                // while 16 suffice for the counts.
                sums[i] += c.v[i];
                ++counts[i];
            }
        }
}

TEST(MoireChroma, SixteenLaneKernelAgreesWithTheLaneRule)
{
    std::mt19937 random(7);
    // Values near the centre's, so that every test goes either way; some at the extremes.
    auto near = [&](uint16_t centre, int32_t spread) {
        // A spread of 300 draws from 601 values and gives offsets from -300 to 300. The clamp
        // below stops a centre of 0 or 65535 from wrapping round.
        const int32_t v = int32_t(centre) + int32_t(random() % uint32_t(2 * spread + 1)) - spread;
        return uint16_t(std::clamp(v, 0, 65535));
    };
    for (int32_t trial = 0; trial < 200; ++trial) {
        sQuadLanes centre{}, bounds{};
        for (int32_t i = 0; i < 16; ++i) {
            // In every tenth trial the lanes alternate between 0 and 65535, where 16-bit
            // differences would overflow first.
            const uint16_t base = trial % 10 == 0 ? uint16_t(i % 2 ? 65535 : 0) : uint16_t(random() % 65536);
            centre.v[i] = base;
            centre.m9[i] = near(base, 300);
            centre.n1[i] = near(base, 300);
            centre.n2[i] = near(base, 300);
            // Bounds run from 4 to 403 while candidates stray up to 500 from the centre, so tests
            // both pass and fail.
            bounds.v[i] = uint16_t(4 + random() % 400);
            bounds.m9[i] = uint16_t(4 + random() % 400);
            bounds.n1[i] = uint16_t(4 + random() % 400);
            bounds.n2[i] = uint16_t(4 + random() % 400);
        }
        std::vector<sQuadLanes> candidates(size_t(1 + random() % 60));
        for (sQuadLanes& c : candidates)
            for (int32_t i = 0; i < 16; ++i) {
                c.v[i] = near(centre.v[i], 500);
                c.m9[i] = near(centre.m9[i], 500);
                c.n1[i] = near(centre.n1[i], 500);
                c.n2[i] = near(centre.n2[i], 500);
            }
        uint32_t wantSums[16] = {}, sums[16] = {}, scalarSums[16] = {};
        uint16_t wantCounts[16] = {}, counts[16] = {}, scalarCounts[16] = {};
        ModelLanes(centre, bounds, candidates, wantSums, wantCounts);
        // The last argument selects the vector code here and the plain loop in the next call. Both
        // are held to the model and not just to each other, so an error they share would still
        // show.
        CMoireChromaBuilder::AccumulateLanes(centre, bounds, candidates.data(), int32_t(candidates.size()), sums,
                                             counts, true);
        CMoireChromaBuilder::AccumulateLanes(centre, bounds, candidates.data(), int32_t(candidates.size()),
                                             scalarSums, scalarCounts, false);
        for (int32_t i = 0; i < 16; ++i) {
            ASSERT_EQ(sums[i], wantSums[i]) << trial << " lane " << i;
            ASSERT_EQ(counts[i], wantCounts[i]) << trial << " lane " << i;
            ASSERT_EQ(scalarSums[i], wantSums[i]) << trial << " lane " << i;
            ASSERT_EQ(scalarCounts[i], wantCounts[i]) << trial << " lane " << i;
        }
    }
}

// The first half checks the vector pass on a fully masked scene; the second checks one masked
// quad, where its treatment of the mask differs from the scalar pass.
TEST(MoireChroma, SixteenLanePassKeepsItsBlocksAndTheTrueRatios)
{
    const int32_t w = 160, h = 128;
    const auto m = Mosaic(w, h, SceneSample);
    // Masked everywhere: the 16-lane pass's chroma of a smooth scene is its true ratios too.
    auto mask = Mask(w, h, 2, [](int32_t, int32_t) { return uint8_t(200); });
    CMoireChromaBuilder builder(m.get(), mask.get(), 16, 5, 2, 25, 17, 33, false, 33, true, nullptr);
    CBayerGridMap grid;
    ASSERT_EQ(grid.Init(w, h, 2, 2, 0, 0, 2, 5), kVarOK);
    ASSERT_NE(builder.Build(&grid), nullptr);
    double worst = 0;
    for (int32_t y = 24; y < h - 24; y += 2)
        for (int32_t x = 24; x < w - 64; x += 2) {
            const sRgb truth = Scene(x, y);
            worst = std::max({worst, std::fabs(grid.At(x / 2, y / 2, 0) / (truth.g / truth.r) - 1),
                              std::fabs(grid.At(x / 2, y / 2, 1) / (truth.g / truth.b) - 1)});
        }
    EXPECT_LT(worst, 0.02);
    int32_t changed = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            changed += Sample(*builder.fFiltered, x, y) != Sample(*m, x, y);
    EXPECT_GT(changed, 1000);  // the lanes were averaged, not copied

    // A zero sample in a masked quad: the vector pass does not validate the mask.
    const auto zero = Mosaic(w, h, [](int32_t x, int32_t y) { return x == 41 && y == 40 ? uint16_t(0) : SceneSample(x, y); });
    auto single = Mask(w, h, 2, [](int32_t x, int32_t y) { return x == 20 && y == 20 ? uint8_t(200) : uint8_t(0); });
    CMoireChromaBuilder lone(zero.get(), single.get(), 16, 5, 2, 25, 17, 33, false, 33, true, nullptr);
    ASSERT_NE(lone.FilterMaskedQuadsSimd(), nullptr);
    // The scalar pass clears this cell for the same zero sample, as the case in
    // ImplausibleQuadsLeaveTheMask expects.
    EXPECT_EQ(single->GetRow(20)[20], 200);
    // A sub-block with one masked quad averages it as the scalar pass does, without the
    // candidate mask test: alone, its range holds only itself, and nothing else changes.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            ASSERT_EQ(Sample(*lone.fFiltered, x, y), Sample(*zero, x, y)) << x << "," << y;
}

}  // namespace


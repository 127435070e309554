// The grid maps and raw masks of the moire mask generator: sizes and the empty last row and
// column, uniform mosaics, the raw-mask window rules, black unmasking, the morphology of the
// path without labelling, and refused grid sizes.
#include "processing/noise/MoireMaskGenerator.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

namespace {

// Builds a one-channel mosaic of 16-bit samples by calling value once per pixel, row by row. The
// cast to uint16_t matches the pixel type 1 given to the constructor, and each row is located
// through GetRow, so no row stride is assumed.
std::unique_ptr<CMosaicImage> Mosaic(int32_t w, int32_t h, const std::function<uint16_t(int32_t, int32_t)>& value)
{
    auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = value(x, y);
    return m;
}

// Same fill as Mosaic, but with pixel type 5, whose samples are read and written as float. The
// type argument and the cast must change together, otherwise the rows are read with the wrong
// sample size.
std::unique_ptr<CGenImage> Gradient(int32_t w, int32_t h, const std::function<float(int32_t, int32_t)>& value)
{
    auto g = std::make_unique<CGenImage>(w, h, 1, 5, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<float*>(g->GetRow(y))[x] = value(x, y);
    return g;
}

// One-channel 8-bit image with the same value everywhere. Tests start from it and then overwrite
// single cells through Cell.
std::unique_ptr<CGenImage> Bytes(int32_t w, int32_t h, uint8_t fill)
{
    auto b = std::make_unique<CGenImage>(w, h, 1, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            b->GetRow(y)[x] = fill;
    return b;
}

// Reference to one byte of an interleaved 8-bit map: cell (2, y) channel 1 of a three-channel map
// is byte 7 of its row. It is writable even though the image is const, so tests use it both to
// plant values and to read results. Nothing checks the range or the pixel type, so it must not be
// used on float or 16-bit images.
uint8_t& Cell(const CGenImage& map, int32_t x, int32_t y, int32_t c = 0)
{
    return map.GetRow(y)[x * map.fChannels + c];
}

// Each map has size / grid + 1 cells per axis, so there is one more cell than whole grid steps.
// For 33 x 18 at grid 2 that is 17 x 10 cells, of which 16 x 9 are filled.
TEST(MoireGridMaps, SizesLeaveTheLastRowAndColumnEmpty)
{
    struct sCase {
        int32_t l, w, h, g;
    } cases[] = {{3, 33, 18, 2}, {4, 32, 20, 2}, {5, 34, 19, 4}, {6, 40, 40, 4}};
    for (const auto& c : cases) {
        const auto m = Mosaic(c.w, c.h, [](int32_t, int32_t) { return uint16_t(1000); });
        CMoireMaskGenerator generator(m.get(), c.l, CXRect(0, 0, c.w, c.h), false, nullptr, 1.0, 20);
        // The expected sizes and the filled rule below are computed from this grid size, so a
        // different choice by the generator has to stop the test here.
        ASSERT_EQ(generator.fGridSize, c.g);
        const auto lum = generator.MakeLumImage();
        const auto lab = generator.MakeLabMap(c.g);
        ASSERT_NE(lum, nullptr);
        ASSERT_NE(lab, nullptr);
        for (const CGenImage* map : {lum.get(), lab.get()}) {
            ASSERT_EQ(map->fWidth, c.w / c.g + 1);
            ASSERT_EQ(map->fHeight, c.h / c.g + 1);
            for (int32_t y = 0; y < map->fHeight; ++y)
                for (int32_t x = 0; x < map->fWidth; ++x) {
                    // A cell is filled when its whole grid square lies inside the mosaic. With
                    // width 33 and grid 2, cell 15 ends at 32 and is filled, while cell 16 would
                    // end at 34 and stays 0.
                    const bool filled = (x + 1) * c.g <= c.w && (y + 1) * c.g <= c.h;
                    // 1000 / 255 truncated for the luminance; (65535 / 2) / 255 for the chroma.
                    for (int32_t ch = 0; ch < map->fChannels; ++ch)
                        EXPECT_EQ(Cell(*map, x, y, ch), filled ? (ch == 0 ? 3 : 128) : 0)
                            << c.w << "x" << c.h << " " << x << "," << y << " " << ch;
                }
        }
        // Cells whose neighbourhood reaches the empty last row or column see an edge there.
        const auto edges = generator.MakeColorEdgeMap(*lab, nullptr);
        ASSERT_NE(edges, nullptr);
        // The bounds skip the empty last row and column and the ones next to them. At 17 cells
        // wide, x stops at 14, whose right neighbour 15 is still filled. The low border is
        // included, so row 0 and column 0 must not produce an edge on a uniform mosaic.
        for (int32_t y = 0; y + 2 < edges->fHeight; ++y)
            for (int32_t x = 0; x + 2 < edges->fWidth; ++x)
                for (int32_t ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(Cell(*edges, x, y, ch), 0) << x << "," << y << " " << ch;
    }
}

TEST(MoireGridMaps, LabMapSeparatesTheColours)
{
    // Red 4000, greens 8000, blue 2000 at scale 2: v = 2/255, A = 65535/4.
    const auto m = Mosaic(16, 16, [](int32_t x, int32_t y) {
        // Position inside the 2 x 2 colour pattern: 0 is even row and even column, 3 is odd row
        // and odd column, and 1 and 2 are the two greens.
        const int32_t phase = ((y & 1) << 1) | (x & 1);
        return uint16_t(phase == 0 ? 4000 : phase == 3 ? 2000 : 8000);
    });
    CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 16, 16), false, nullptr, 2.0, 20);
    const auto lab = generator.MakeLabMap(2);
    ASSERT_NE(lab, nullptr);
    // The value 5500 below is the mean of one pattern, (4000 + 8000 + 8000 + 2000) / 4, and gives
    // 43 after truncation. The product a * v is 128.5, the same neutral level that grey has at
    // scale 1, so the chroma offset does not move with the scale.
    const double v = 2.0 / 255, a = 65535.0 / 4;
    EXPECT_EQ(Cell(*lab, 3, 3, 0), uint8_t(v * 5500));
    EXPECT_EQ(Cell(*lab, 3, 3, 1), uint8_t((4000 + a) * v));  // 159
    EXPECT_EQ(Cell(*lab, 3, 3, 2), uint8_t((6000 + a) * v));  // 175
    // The luminance image must agree with channel 0 of the lab map for the same cell, also at a
    // scale other than 1.
    EXPECT_EQ(generator.MakeLumImage()->GetRow(3)[3], uint8_t(2.0 / 255 * 5500));
}

// With grid 2 the step at column 20 falls exactly between cell 9, which covers columns 18 and 19,
// and cell 10, which covers 20 and 21. Both cells have the other side in their neighbourhood, so
// both report the edge, and cells 8 and 11 do not.
TEST(MoireGridMaps, ColourEdgeMapSeesALuminanceEdge)
{
    // A vertical step between grey 2000 and grey 12000 at column 20 of the mosaic.
    const auto m = Mosaic(40, 24, [](int32_t x, int32_t) { return uint16_t(x < 20 ? 2000 : 12000); });
    CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 40, 24), false, nullptr, 1.0, 20);
    const auto lab = generator.MakeLabMap(2);
    std::unique_ptr<CGenImage> texture;
    const auto edges = generator.MakeColorEdgeMap(*lab, &texture);
    ASSERT_NE(edges, nullptr);
    ASSERT_NE(texture, nullptr);
    for (int32_t x = 1; x + 2 < edges->fWidth; ++x) {
        const bool atEdge = x == 9 || x == 10;
        // The bound 55 is the level that SuppressEdgeGradients must exceed before it clears a
        // gradient, so this step is strong enough to take effect there.
        if (atEdge)
            EXPECT_GT(Cell(*edges, x, 5, 1), 55) << x;
        else
            EXPECT_EQ(Cell(*edges, x, 5, 1), 0) << x;
        EXPECT_EQ(Cell(*edges, x, 5, 0), 0) << x;  // no chroma edge on grey
        // A pure luminance step must not count as colour texture, not even in the two edge cells.
        EXPECT_EQ(Cell(*texture, x, 5), 0) << x;
    }
}

// The gradient has one value per mosaic pixel while the texture and edge maps have one per 2 x 2
// grid cell, so pixel (x, y) is governed by cell (x / 2, y / 2). An 8 x 8 mosaic therefore needs 5
// x 5 maps.
TEST(MoireGridMaps, TextureAndEdgeSuppressionChangeTheRightGradients)
{
    const auto m = Mosaic(8, 8, [](int32_t, int32_t) { return uint16_t(1000); });
    CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 8, 8), false, nullptr, 1.0, 20);
    auto gradient = Gradient(8, 8, [](int32_t x, int32_t) { return x < 4 ? 0.035f : 0.2f; });
    auto texture = Bytes(5, 5, 200);
    Cell(*texture, 3, 0) = 128;
    // This changes the gradient in place, so the later comparisons for the suppressed image use
    // the raised values. Pixel (4, 0) lies in cell 2 with texture 200 and gains (200 - 128) /
    // 1024, about 0.07; pixel (6, 0) lies in cell 3 with 128 and gains nothing.
    ASSERT_TRUE(generator.AddColorTexture(*gradient, *texture));
    auto at = [](const CGenImage& g, int32_t x, int32_t y) { return reinterpret_cast<const float*>(g.GetRow(y))[x]; };
    EXPECT_EQ(at(*gradient, 0, 0), 0.035f);                        // not above 9/256
    EXPECT_EQ(at(*gradient, 4, 0), float(double(0.2f) + 72 / 1024.0));  // cell 200
    EXPECT_EQ(at(*gradient, 6, 0), 0.2f);                          // cell 128
    auto edges = std::make_unique<CGenImage>(5, 5, 3, 0, CGenImage::kZeroed, nullptr);
    // Cell (0, 1) covers pixels 0 to 1 across and 2 to 3 down, which is why (0, 2) and (1, 3)
    // become 0 while (0, 0) keeps its value.
    Cell(*edges, 0, 1, 1) = 56;
    Cell(*edges, 2, 1, 1) = 55;
    const auto suppressed = generator.SuppressEdgeGradients(*gradient, *edges);
    ASSERT_NE(suppressed, nullptr);
    EXPECT_EQ(at(*suppressed, 0, 2), 0.0f);
    EXPECT_EQ(at(*suppressed, 1, 3), 0.0f);
    EXPECT_EQ(at(*suppressed, 4, 2), at(*gradient, 4, 2));  // channel 1 at 55 is not above it
    EXPECT_EQ(at(*suppressed, 0, 0), at(*gradient, 0, 0));
    EXPECT_EQ(at(*gradient, 0, 2), 0.035f);  // the input is left alone
}

// Runs the same gradients through the path with labelling and the one without. They differ in two
// ways: the labelled path keeps weak cells below the mask threshold and takes the stronger
// checkerboard class, while the other clears weak cells and averages the whole window.
TEST(MoireGridMaps, RawMaskWindowRules)
{
    struct sCase {
        const char* name;
        std::function<float(int32_t, int32_t)> gradient;
        int32_t labelled, noLab;  // inner cell values
    } cases[] = {
        {"zero window keeps nothing", [](int32_t, int32_t) { return 0.0f; }, 0, 0},
        // r = 1 and 40 (81) samples at or above the floor: v = 0.1 x 1024.
        {"equal gradients keep v", [](int32_t, int32_t) { return 0.1f; }, 102, 102},
        // v = 20 lies below the mask threshold 25 of index 4.
        {"weak cell", [](int32_t, int32_t) { return 0.02f; }, 20, 0},
        // One checkerboard class at 0.1, the other at 0.3: the larger kept mean wins.
        // Without labelling the whole window counts: 41 samples of 0.1 and 40 of 0.3.
        {"stronger class", [](int32_t x, int32_t y) { return ((x + y) & 1) ? 0.3f : 0.1f; }, 255,
         int32_t((41 * double(0.1f) + 40 * double(0.3f)) / 81 * 1024)},
    };
    for (const auto& c : cases) {
        const auto g = Gradient(40, 40, c.gradient);
        const auto m = Mosaic(40, 40, [](int32_t, int32_t) { return uint16_t(1000); });
        for (bool labelling : {true, false}) {
            // The key has to be in place before the generator is built, since fUseLabelling is
            // checked right after construction. The list types are spelled out because a bare
            // braced list cannot be an operand of the conditional operator.
            lgtest::ScopedKeys keys(labelling ? std::initializer_list<std::pair<std::string, double>>{}
                                              : std::initializer_list<std::pair<std::string, double>>{
                                                    {"noMoireLab", 1}});
            CMoireMaskGenerator generator(m.get(), 4, CXRect(0, 0, 40, 40), false, nullptr, 1.0, 20);
            ASSERT_EQ(generator.fUseLabelling, labelling);
            const auto mask = labelling ? generator.MakeRawMask(*g) : generator.MakeRawMaskNoLab(*g);
            ASSERT_NE(mask, nullptr);
            ASSERT_EQ(mask->fWidth, 21);
            // Centres 8, 10, .. 28: cells 4 .. 14; the rest stays 0.
            for (int32_t y = 0; y < 21; ++y)
                for (int32_t x = 0; x < 21; ++x) {
                    // Window centres sit on even coordinates, so each 9 x 9 window starts on an
                    // even x + y and holds 41 samples of that class and 40 of the other. That
                    // makes the mixed case the same in every visited cell: 0.3 x 1024 is capped at
                    // 255 with labelling, and the full mean gives 203 without.
                    const bool visited = x >= 4 && x <= 14 && y >= 4 && y <= 14;
                    const int32_t want = !visited ? 0 : labelling ? c.labelled : c.noLab;
                    ASSERT_EQ(Cell(*mask, x, y), want) << c.name << " " << labelling << " " << x << "," << y;
                }
        }
    }
}

// The cases come in pairs on either side of each count limit. The kept means are 69 and 86. The
// outlier itself is neither averaged, hence the divisor 39, nor counted as large: otherwise the
// case with 9 large samples would reach 10 and be kept.
TEST(MoireGridMaps, RawMaskOutlierRules)
{
    // Index 1 needs 10 large samples (>= 0.05) when the window has outliers (r > 1.15, trunc
    // 81 x 0.13) and 6 otherwise (trunc 81 x 0.075). A 19 x 19 gradient holds one window,
    // centred on (8, 8); both checkerboard classes get the same 40 values, by position p in
    // the class, and the 81st sample (huge here) belongs to neither.
    struct sCase {
        const char* name;
        std::function<float(int32_t)> value;
        uint8_t want;
    } cases[] = {
        {"5 large, no outlier", [](int32_t p) { return p < 5 ? 0.2f : 0.045f; }, 0},
        {"6 large, no outlier", [](int32_t p) { return p < 6 ? 0.2f : 0.045f; },
         uint8_t((6 * double(0.2f) + 34 * double(0.045f)) / 40 * 1024)},
        {"9 large and an outlier", [](int32_t p) { return p == 39 ? 20.0f : p < 9 ? 0.3f : 0.01f; }, 0},
        {"10 large and an outlier", [](int32_t p) { return p == 39 ? 20.0f : p < 10 ? 0.3f : 0.01f; },
         uint8_t((10 * double(0.3f) + 29 * double(0.01f)) / 39 * 1024)},
    };
    const auto m = Mosaic(19, 19, [](int32_t, int32_t) { return uint16_t(1000); });
    CMoireMaskGenerator generator(m.get(), 1, CXRect(0, 0, 19, 19), false, nullptr, 1.0, 20);
    ASSERT_EQ(generator.fMaskThreshold, 63);
    for (const auto& c : cases) {
        const auto g = Gradient(19, 19, [&](int32_t x, int32_t y) {
            // Running index inside the 9 x 9 window, 0 to 80. As the row length is odd, even and
            // odd indices are exactly the two checkerboard classes, so i >> 1 gives samples 2p and
            // 2p + 1 the same value, one in each class.
            const int32_t i = (y - 4) * 9 + (x - 4);
            if (x < 4 || y < 4 || x > 12 || y > 12)
                return 0.0f;
            return i == 80 ? 1000.0f : c.value(i >> 1);
        });
        const auto mask = generator.MakeRawMask(*g);
        ASSERT_NE(mask, nullptr);
        // The centre (8, 8) at grid 2 lands in mask cell (4, 4).
        EXPECT_EQ(Cell(*mask, 4, 4), c.want) << c.name;
    }
}

// Below the limit a mask value is scaled by the square root of luminance over limit, truncated,
// and then cleared if it falls under the mask threshold of 25. The mask is modified in place.
TEST(MoireGridMaps, UnmaskBlackLowersCellsUnderDarkLuminance)
{
    const auto m = Mosaic(16, 16, [](int32_t, int32_t) { return uint16_t(1000); });
    CMoireMaskGenerator generator(m.get(), 4, CXRect(0, 0, 16, 16), false, nullptr, 1.0, 20);
    // The expected values divide by this limit of 7, so it is pinned first.
    ASSERT_EQ(generator.fBlackLimit / (generator.fBlackDivisor * 256), 7);
    struct sCase {
        uint8_t lum, mask, want;
    } cases[] = {
        {7, 200, 200},                                    // at the limit: unchanged
        {6, 200, uint8_t(200 * std::sqrt(6.0 / 7))},      // 185
        {3, 200, uint8_t(200 * std::sqrt(3.0 / 7))},      // 130
        {1, 60, 0},                                       // 22 < 25: cleared
        {0, 255, 0},
        {2, 0, 0},
    };
    for (const auto& c : cases) {
        auto lum = Bytes(9, 9, 100);
        auto mask = Bytes(9, 9, 0);
        Cell(*lum, 4, 4) = c.lum;
        Cell(*mask, 4, 4) = c.mask;
        // A neighbour under luminance 100 shows that the change is made cell by cell and does not
        // spread.
        Cell(*mask, 5, 4) = 90;
        ASSERT_TRUE(generator.UnmaskBlack(*lum, *mask));
        EXPECT_EQ(Cell(*mask, 4, 4), c.want) << int(c.lum);
        EXPECT_EQ(Cell(*mask, 5, 4), 90);
    }
}

// The two planted cells stay apart after growing by one cell: the strong region covers 2 to 4 in x
// and the weak one 6 to 8, so no checked value mixes both. The argument 200 separates strong from
// weak, and 0.1 separates flat gradient (0.0) from busy (0.5).
TEST(MoireGridMaps, DilationAndErosionOfThePathWithoutLabelling)
{
    // Mask 10 x 10 over a 20 x 20 gradient: d = f = 2, e = 1, o = 1, row offset 0 -> cell (j, i)
    // reads pixel (2j + 1, 2i).
    const auto flat = Gradient(20, 20, [](int32_t, int32_t) { return 0.0f; });
    const auto busy = Gradient(20, 20, [](int32_t, int32_t) { return 0.5f; });
    auto mask = Bytes(10, 10, 0);
    Cell(*mask, 3, 3) = 220;  // strong: spreads anywhere
    Cell(*mask, 7, 6) = 100;  // weak: spreads only over texture
    const auto dilatedFlat = CMoireMaskGenerator::DilateMask(*mask, 200, *flat, 0.1);
    const auto dilatedBusy = CMoireMaskGenerator::DilateMask(*mask, 200, *busy, 0.1);
    ASSERT_NE(dilatedFlat, nullptr);
    ASSERT_NE(dilatedBusy, nullptr);
    EXPECT_EQ(Cell(*dilatedFlat, 2, 2), 220);
    EXPECT_EQ(Cell(*dilatedFlat, 4, 4), 220);
    EXPECT_EQ(Cell(*dilatedFlat, 8, 7), 0);
    EXPECT_EQ(Cell(*dilatedFlat, 7, 6), 100);
    EXPECT_EQ(Cell(*dilatedBusy, 8, 7), 100);
    EXPECT_EQ(Cell(*dilatedBusy, 6, 5), 100);
    // Erosion: the zero cells around the weak region peel its outer ring on flat gradient; its
    // centre has no zero neighbour, and 220 is strong.
    const auto erodedFlat = CMoireMaskGenerator::ErodeMask(*dilatedBusy, 200, *flat, 0.1);
    const auto erodedBusy = CMoireMaskGenerator::ErodeMask(*dilatedBusy, 200, *busy, 0.1);
    ASSERT_NE(erodedFlat, nullptr);
    EXPECT_EQ(Cell(*erodedFlat, 6, 5), 0);
    EXPECT_EQ(Cell(*erodedFlat, 8, 7), 0);
    EXPECT_EQ(Cell(*erodedFlat, 7, 6), 100);
    EXPECT_EQ(Cell(*erodedFlat, 3, 3), 220);
    EXPECT_EQ(Cell(*erodedFlat, 2, 2), 220);
    // Over texture the same ring cell survives although it has zero neighbours.
    EXPECT_EQ(Cell(*erodedBusy, 6, 5), 100);
    // Refused inputs.
    EXPECT_EQ(CMoireMaskGenerator::DilateMask(*Bytes(2, 2, 0), 200, *flat, 0.1), nullptr);
    // The gradient has the accepted 20 x 20 size but holds bytes instead of floats, so the pixel
    // type alone causes the refusal.
    EXPECT_EQ(CMoireMaskGenerator::ErodeMask(*mask, 200, *Bytes(20, 20, 0), 0.1), nullptr);
}

// The forced sizes cover an odd value, zero, and an even but negative value. All four map builders
// must return null, and the gradient matches the mosaic size so that the grid size is the cause.
TEST(MoireGridMaps, OddOrNonPositiveGridSizesGiveNull)
{
    const auto m = Mosaic(32, 32, [](int32_t, int32_t) { return uint16_t(1000); });
    const auto g = Gradient(32, 32, [](int32_t, int32_t) { return 0.1f; });
    for (double forced : {3.0, 0.0, -2.0}) {
        lgtest::ScopedKey key("ForcemoireMaskGridSize", forced);
        CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 32, 32), false, nullptr, 1.0, 20);
        ASSERT_EQ(generator.fGridSize, int32_t(forced));
        // Cleared after construction so that the log check below sees messages of the four calls
        // and not earlier ones.
        gDebugManager->ClearLogLines();
        EXPECT_EQ(generator.MakeLumImage(), nullptr) << forced;
        EXPECT_EQ(generator.MakeLabMap(generator.fGridSize), nullptr);
        EXPECT_EQ(generator.MakeRawMask(*g), nullptr);
        EXPECT_EQ(generator.MakeRawMaskNoLab(*g), nullptr);
        EXPECT_TRUE(lgtest::LogContains("is not even and positive") || lgtest::LogContains("refused"))
            << lgtest::LogText();
    }
    // Tiny mosaics give maps of one cell, all 0.
    const auto tiny = Mosaic(1, 1, [](int32_t, int32_t) { return uint16_t(65535); });
    // Width 1 at grid 2 gives 1 / 2 + 1 = 1 cell. Its square would need two columns, so it stays 0
    // even though the only pixel is at the 16-bit maximum. The forced key ended with the loop body
    // and no longer applies here.
    CMoireMaskGenerator generator(tiny.get(), 3, CXRect(0, 0, 1, 1), false, nullptr, 1.0, 20);
    const auto lum = generator.MakeLumImage();
    ASSERT_NE(lum, nullptr);
    EXPECT_EQ(lum->fWidth, 1);
    EXPECT_EQ(Cell(*lum, 0, 0), 0);
}

}  // namespace

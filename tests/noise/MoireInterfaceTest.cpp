// The moire interface and the generator's parameters: margins, neutralisation, the map added
// to the mask, the recolouring rules by strength and map, the ratio lookups, the attenuation,
// and the mask written into a whole-image map.
#include "processing/noise/MoireInterface.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"
#include "MoireScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(MoireGenerator, ParametersBySuppressionIndex)
{
    // The grid cell doubles from 2 to 4 samples at index 5, the second threshold falls at each
    // step from 131 to 18, and the run radius is 16 times the index, for example 3 * 16 = 48.
    struct sCase {
        int32_t l, grid, mask, mask2, label, outlierCount, count, runRadius;
    } cases[] = {
        {1, 2, 63, 131, 155, 10, 6, 16}, {2, 2, 45, 98, 145, 15, 6, 32}, {3, 2, 27, 65, 100, 2, 0, 48},
        {4, 2, 25, 48, 100, 2, 0, 64},   {5, 4, 25, 33, 100, 2, 0, 80},  {6, 4, 25, 18, 105, 2, 0, 96},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.l);
        // This constructor is given no mosaic, which is why the image pointer is expected to be
        // null below.
        CMoireMaskGenerator g(c.l, false, nullptr, 1.0, 10);
        EXPECT_EQ(g.fGridSize, c.grid);
        EXPECT_EQ(CMoireMaskGenerator::GetMoireMaskGridSize(c.l), c.grid);
        EXPECT_EQ(g.fMaskThreshold, c.mask);
        EXPECT_EQ(g.fMaskThreshold2, c.mask2);
        EXPECT_EQ(g.fLabelThreshold, c.label);
        // The generator holds fractions, so they are compared as whole counts of the 81 samples of
        // a 9 x 9 window, truncated by the cast.
        EXPECT_EQ(int32_t(81 * g.fRatioCountFraction), c.outlierCount);
        EXPECT_EQ(int32_t(81 * g.fMinCountFraction), c.count);
        EXPECT_EQ(g.fChromaRunRadius, c.runRadius);
        EXPECT_EQ(g.fGradientThreshold, 180);
        EXPECT_EQ(g.fBayerImage, nullptr);
    }
}

TEST(MoireGenerator, ForcedGridOfZeroOrLessGivesNoMask)
{
    const auto mosaic = moirescene::RenderMosaic();
    for (double forced : {0.0, -2.0}) {
        lgtest::ScopedKey key("ForcemoireMaskGridSize", forced);
        // The log is emptied for each forced size, so that the line found below was written by
        // this call and not by the one before.
        gDebugManager->ClearLogLines();
        CMoireMaskGenerator g(3, false, nullptr, 1.0, 20);
        EXPECT_EQ(g.CreateMoireMask(mosaic.get(), CXRect(0, 0, mosaic->fWidth, mosaic->fHeight)), nullptr);
        EXPECT_TRUE(lgtest::LogContains("CreateMoireMask() EdgeMaskGridSize=" + std::to_string(int(forced))))
            << lgtest::LogText();
        // The mosaic is already bound to the generator when the call gives up, so a null mask does
        // not mean that the image pointer stayed null.
        EXPECT_EQ(g.fBayerImage, mosaic.get());
    }
}

TEST(MoireInterface, ExtraMargin)
{
    // Strengths 7 and -1 are logged but still give a margin, and the radius still counts there: at
    // -1 it is 16 for radius 0 and 24 for radius 7.
    struct sCase {
        int32_t strength, radius, margin;
        bool logged;
    } cases[] = {
        {3, 3, 30, false}, {5, 7, 44, false}, {0, 0, 24, false}, {4, 1, 26, false},
        {5, 2, 42, false}, {7, 3, 22, true},  {-1, 7, 24, true}, {-1, 0, 16, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strength << "," << c.radius);
        gDebugManager->ClearLogLines();
        EXPECT_EQ(CMoireInterface::GetExtraMargin(c.strength, c.radius), c.margin);
        EXPECT_EQ(lgtest::LogContains("GetExtraMargin() moireSuppressionStrength=" + std::to_string(c.strength)),
                  c.logged);
    }
    // Set only after the table, since the key replaces the computed margin: strength 3 with radius
    // 3 gave 30 above and now gives 40, the fraction of 40.7 being cut off.
    lgtest::ScopedKey key("MoireMargin", 40.7);
    EXPECT_EQ(CMoireInterface::GetExtraMargin(3, 3), 40);
}

// A flat RGGB mosaic: red 1000, greens 2000, blue 4000 (G/R 2, G/B 0.5).
std::vector<uint16_t> FlatBayer(int32_t w, int32_t h, uint16_t red = 1000, uint16_t green = 2000,
                                uint16_t blue = 4000)
{
    std::vector<uint16_t> b(size_t(w) * h);
    // Even rows alternate red and green, odd rows green and blue, so red sits where both
    // coordinates are even and blue where both are odd.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            b[size_t(y) * w + x] = (y & 1) == 0 ? ((x & 1) == 0 ? red : green) : ((x & 1) == 0 ? green : blue);
    return b;
}

TEST(MoireInterface, NeutralisationOnlyOutsideTheNeutralBand)
{
    // Gains of 1.05 and 0.995 fall inside the neutral band and leave the samples as they are. A
    // red gain of 1.2 turns 1000 into 1200, and a blue gain of 20 would give 80000, which is held
    // at 65535.
    struct sCase {
        CVector3 gains;
        uint16_t red, green, blue;
    } cases[] = {
        {CVector3(1, 1.05, 0.995), 1000, 2000, 4000},
        {CVector3(1.2, 1, 1), 1200, 2000, 4000},
        {CVector3(1, 1, 20), 1000, 2000, 65535},
    };
    for (const sCase& c : cases) {
        // Neutralisation multiplies the samples in place, so each case needs a fresh buffer.
        std::vector<uint16_t> bayer = FlatBayer(8, 8);
        CMoireInterface moire(8, 8, bayer.data(), 2, 2, 1.0, 20, CXRect(0, 0, 8, 8), 0, c.gains, 0, nullptr);
        // The return value tells whether samples were changed, so it is expected to be true just
        // where the red or blue level differs from the flat mosaic's.
        EXPECT_EQ(moire.NeutraliseBayer(), c.red != 1000 || c.blue != 4000);
        EXPECT_EQ(bayer, FlatBayer(8, 8, c.red, c.green, c.blue)) << c.gains.x << "," << c.gains.z;
    }
}

TEST(MoireInterface, GeneratorCropFollowsTheRotation)
{
    // The rectangle's left of -4 and top of -6 become 4 columns and 6 rows cut from the 40 x 30
    // buffer. Unrotated they come off the left and top, at 180 off the right (40 - 4 = 36) and
    // bottom (30 - 6 = 24). At 90 and 270 they swap axes: 40 - 6 = 34 and 30 - 4 = 26 at 90.
    std::vector<uint16_t> bayer = FlatBayer(40, 30);
    struct sCase {
        int32_t rotation;
        CXRect expected;
    } cases[] = {
        {0, CXRect(4, 6, 40, 30)}, {90, CXRect(0, 0, 34, 26)}, {180, CXRect(0, 0, 36, 24)}, {270, CXRect(6, 4, 40, 30)},
    };
    for (const sCase& c : cases) {
        CMoireInterface moire(40, 30, bayer.data(), 2, 2, 1.0, 20, CXRect(-4, -6, 10, 10), c.rotation,
                              CVector3(1, 1, 1), 3, nullptr);
        ASSERT_NE(moire.GetGenerator(), nullptr);
        EXPECT_EQ(moire.GetGenerator()->fCropRect, c.expected) << c.rotation;
    }
    gDebugManager->ClearLogLines();
    // A null buffer yields no generator even at strength 3, so callers have to check
    // GetGenerator() for null.
    CMoireInterface none(40, 30, nullptr, 2, 2, 1.0, 20, CXRect(), 0, CVector3(1, 1, 1), 3, nullptr);
    EXPECT_EQ(none.GetGenerator(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CMoireInterface() bayerBuf NULL"));
}

// A 64 x 64 flat crop with a margin of 8 and its 48 x 48 RGB crop (1000, 1900, 3000); a user
// map of 64 x 64 (the whole image is the crop) marks where the mask goes.
struct sFlatCrop {
    static constexpr int32_t kSide = 64, kMargin = 8, kRgb = kSide - 2 * kMargin;
    std::vector<uint16_t> bayer = FlatBayer(kSide, kSide);
    std::vector<uint16_t> rgb = std::vector<uint16_t>(size_t(kRgb) * kRgb * 3);
    std::vector<int16_t> map = std::vector<int16_t>(size_t(kSide) * kSide, 1);
    // Strength 0 creates no generator, so the mask comes from the user map alone and its shape is
    // exactly what a test draws.
    CMoireInterface moire{CVector3(1, 1, 1), 0, nullptr, 0, 1.0, 20, 1.0};

    sFlatCrop()
    {
        // Green and blue differ from the mosaic's 2000 and 4000, so a result shows whether it was
        // derived from these values or from the Bayer samples.
        for (size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = 1000;
            rgb[i + 1] = 1900;
            rgb[i + 2] = 3000;
        }
    }
    // Has to run before FilterRGB, PrepareRow or GetMask are of use. FilterRGB later writes into
    // this rgb vector without being handed it again, so the vector must stay alive and must not be
    // reallocated in between.
    bool Create()
    {
        return moire.CreateMaskAndChroma(&map, bayer.data(), CXRect(0, 0, kSide, kSide), kSide, rgb.data(),
                                         CXRect(kMargin, kMargin, kSide - kMargin, kSide - kMargin), kRgb * 3, kMargin,
                                         kMargin, kSide, kSide);
    }
    // Takes Bayer coordinates, which must lie in 8 .. 55. For example (24, 24) is RGB pixel (16,
    // 16), at offset (16 * 48 + 16) * 3 = 2352.
    const uint16_t* Pixel(int32_t bayerX, int32_t bayerY) const
    {
        return rgb.data() + (size_t(bayerY - kMargin) * kRgb + size_t(bayerX - kMargin)) * 3;
    }
};

TEST(MoireInterface, RecolouringByStrengthAndSite)
{
    // The ratios are G/R 2 and G/B 0.5. At a red site with w = 1, green is 1000 * 2 = 2000 and
    // blue 2000 / 0.5 = 4000. At a blue site the sample is the RGB crop's 3000, so green is 1500
    // and red 750. Strength 3 means w = 0.5: green at red is halfway between 1900 and 2000, 1950.
    // With a map, t is mapScale * mapValue, so 0.5 * 1 puts blue at red halfway between 3000 and
    // 4000, 3500.
    struct sCase {
        const char* name;
        int32_t strength;
        double mapScale;
        int16_t mapValue;
        bool keepGreen;
        // Expected (R, G, B) at a red, a green and a blue site.
        uint16_t red[3], green[3], blue[3];
    } cases[] = {
        // w = 0: only the missing colours; green stays.
        {"strength 1", 1, 0, 0, false, {1000, 1900, 4000}, {950, 1900, 3800}, {750, 1900, 3000}},
        // w = 1: green at red and blue sites from the site's own sample.
        {"strength 5", 5, 0, 0, false, {1000, 2000, 4000}, {950, 1900, 3800}, {750, 1500, 3000}},
        {"strength 3", 3, 0, 0, false, {1000, 1950, 4000}, {950, 1900, 3800}, {750, 1700, 3000}},
        {"useMoireRGBFilter", 5, 0, 0, true, {1000, 1900, 4000}, {950, 1900, 3800}, {750, 1900, 3000}},
        // t = 0.5: half of each demosaiced colour stays (w = 1).
        {"map t 0.5", 0, 0.5, 1, false, {1000, 1950, 3500}, {975, 1900, 3400}, {875, 1700, 3000}},
        // t = 0: nothing changes.
        {"map t 0", 0, 0.5, 0, false, {1000, 1900, 3000}, {1000, 1900, 3000}, {1000, 1900, 3000}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer because only one case sets the key. It is released at the end of each
        // pass, so the map cases after it run without the key.
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.keepGreen)
            key = std::make_unique<lgtest::ScopedKey>("useMoireRGBFilter", 1);
        sFlatCrop crop;
        ASSERT_TRUE(crop.Create());
        // With a map scale of 0 these values have no say: the strength cases pass a map of zeros
        // and are still recoloured.
        std::vector<int16_t> values(size_t(64) * 64, c.mapValue);
        ASSERT_TRUE(crop.moire.FilterRGB(c.mapScale, c.strength, values, 64, 64, 0, 0));
        // One 2 x 2 quad away from the border: red at even coordinates, the two greens, and blue
        // at odd ones.
        for (const auto& [x, y, want] : {std::tuple{24, 24, c.red}, std::tuple{25, 24, c.green},
                                         std::tuple{24, 25, c.green}, std::tuple{25, 25, c.blue}}) {
            const uint16_t* px = crop.Pixel(x, y);
            // The ratios come back through a bilinear weighting: within one unit.
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(px[k], want[k], 1) << x << "," << y << " channel " << k;
        }
    }
}

TEST(MoireInterface, UnmaskedCellsAndNoEstimateLeaveThePixel)
{
    sFlatCrop crop;
    // Left half of the image without map value: no mask there.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 32; ++x)
            crop.map[size_t(y) * 64 + x] = 0;
    ASSERT_TRUE(crop.Create());
    const std::vector<uint16_t> before = crop.rgb;
    // An empty map with sizes of -1 stands for no strength map, leaving strength 5 to decide for
    // the whole crop.
    ASSERT_TRUE(crop.moire.FilterRGB(0, 5, {}, -1, -1, 0, 0));
    int32_t changed = 0;
    for (int32_t y = 8; y < 56; ++y)
        for (int32_t x = 8; x < 56; ++x) {
            // Same conversion from Bayer to RGB coordinates as in Pixel(), with the margin of 8
            // and the side of 48 written out.
            const size_t i = (size_t(y - 8) * 48 + size_t(x - 8)) * 3;
            const bool same = std::equal(before.begin() + i, before.begin() + i + 3, crop.rgb.begin() + i);
            if (x < 8 + 24) {
                EXPECT_TRUE(same) << x << "," << y;  // cells of image columns < 32
            }
            changed += !same;
        }
    // The masked half has 24 * 48 = 1152 pixels. The lower bound makes sure that the left half did
    // not stay merely because the filter did nothing.
    EXPECT_GT(changed, 400);

    // An RGB-less interface has nothing to filter.
    CMoireInterface bare(CVector3(1, 1, 1), 0, nullptr, 0, 1.0, 20, 0);
    EXPECT_FALSE(bare.FilterRGB(0, 5, {}, -1, -1, 0, 0));
}

TEST(MoireInterface, BorderCellsBelow20ReturnNegatedRedAndAreLeft)
{
    // One level-19 ring around an unmasked square: ValidMoireMaskThr 15 makes the attenuation
    // of "MoireAttenuate" use level 19.
    lgtest::ScopedKeys keys({{"MoireAttenuate", 1}, {"ValidMoireMaskThr", 15}});
    sFlatCrop crop;
    // Samples 28 .. 35 are cells 14 .. 17 on the grid of 2, so the ring around the hole runs
    // through row 13 and column 13.
    for (int32_t y = 28; y < 36; ++y)
        for (int32_t x = 28; x < 36; ++x)
            crop.map[size_t(y) * 64 + x] = 0;
    ASSERT_TRUE(crop.Create());
    const CGenImage* mask = crop.moire.GetMask();
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->GetRow(14)[14], 0);
    EXPECT_EQ(mask->GetRow(13)[14], 19);
    EXPECT_EQ(mask->GetRow(10)[10], 255);
    double r = 0, b = 0;
    // Selects the row for the GetChromaRatios calls that follow, which take only a column. Bayer
    // row 26 is grid row 13, on the ring.
    ASSERT_TRUE(crop.moire.PrepareRow(26));
    // The return value is the mask level of the cell. Below 20 the red ratio comes back negated,
    // as the sign to leave the pixel, while the blue one stays positive.
    EXPECT_EQ(crop.moire.GetChromaRatios(28, r, b), 19);
    EXPECT_LT(r, 0);
    EXPECT_GT(b, 0);
    EXPECT_EQ(crop.moire.GetChromaRatios(20, r, b), 255);
    EXPECT_NEAR(r, 2.0, 1e-9);
    EXPECT_NEAR(b, 0.5, 1e-9);
    const std::vector<uint16_t> before = crop.rgb;
    ASSERT_TRUE(crop.moire.FilterRGB(0, 5, {}, -1, -1, 0, 0));
    // Columns 26 .. 29 on row 26 lie in cells 13 and 14 of the ring, which must keep their colours
    // even at full strength.
    for (int32_t x = 26; x < 30; ++x) {
        const size_t i = (size_t(26 - 8) * 48 + size_t(x - 8)) * 3;
        EXPECT_TRUE(std::equal(before.begin() + i, before.begin() + i + 3, crop.rgb.begin() + i)) << x;
    }
}

TEST(MoireInterface, ImplausibleInterpolatedRatioTakesTheCellsOwn)
{
    sFlatCrop crop;
    ASSERT_TRUE(crop.Create());
    CBayerGridMap* grid = crop.moire.GetGridMap();
    ASSERT_NE(grid, nullptr);
    // Cell (10, 10) keeps G/R 2; its right and lower neighbours hold 4000.
    for (const auto& [px, py] : {std::pair{11, 10}, std::pair{10, 11}, std::pair{11, 11}})
        grid->At(px, py, 0) = 4000;
    // Row 21 and column 21 both lie in cell 10, in the half nearer to the altered neighbours. The
    // row has to be prepared before Interpolate is asked for a column.
    ASSERT_TRUE(crop.moire.PrepareRow(21));
    uint8_t corners[4] = {1, 1, 1, 1};
    int32_t used = 0;
    // Confirms that the neighbours really dominate here: mixing 2 with 4000 passes 1000 only when
    // they carry about a quarter of the weight or more. Without this the test could pass without
    // reaching the fallback.
    ASSERT_GT(grid->Interpolate(21, 0, corners, &used), 1000);
    double r = 0, b = 0;
    EXPECT_EQ(crop.moire.GetChromaRatios(21, r, b), 255);
    EXPECT_DOUBLE_EQ(r, 2.0);
    // Only channel 0 was altered, so G/B keeps its value whichever way it is looked up.
    EXPECT_DOUBLE_EQ(b, 0.5);
}

TEST(MoireInterface, RefusedCropsAndMaps)
{
    // In the first case 16 - 2 * 8 leaves no pixel inside the margins. In the second the map lacks
    // one row of its stated 64 x 64, and in the third its width is 0.
    struct sCase {
        const char* name;
        int32_t side, margin, mapWidth, mapHeight;
        size_t mapValues;
    } cases[] = {
        {"crop of twice the margin", 16, 8, 16, 16, 256},
        {"map shorter than its size", 64, 8, 64, 64, 64 * 63},
        {"map of 0 x 5", 64, 8, 0, 5, 64},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> bayer = FlatBayer(c.side, c.side);
        // Kept at 1 or more so that the RGB buffer is not empty when the margins use up the whole
        // crop.
        const int32_t rgbSide = std::max(c.side - 2 * c.margin, 1);
        std::vector<uint16_t> rgb(size_t(rgbSide) * rgbSide * 3, 7);
        std::vector<int16_t> map(c.mapValues, 1);
        CMoireInterface moire(CVector3(1, 1, 1), 0, nullptr, 0, 1.0, 20, 1.0);
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(moire.CreateMaskAndChroma(&map, bayer.data(), CXRect(0, 0, c.side, c.side), c.side, rgb.data(),
                                               CXRect(c.margin, c.margin, c.side - c.margin, c.side - c.margin),
                                               rgbSide * 3, c.margin, c.margin, c.mapWidth, c.mapHeight));
        EXPECT_TRUE(lgtest::LogContains("Error! CMoireInterface")) << lgtest::LogText();
        // A refused call leaves the interface without a mask, so PrepareRow fails, and the RGB
        // samples still hold their filler of 7.
        EXPECT_EQ(moire.GetMask(), nullptr);
        EXPECT_FALSE(moire.PrepareRow(c.margin));
        EXPECT_EQ(rgb, std::vector<uint16_t>(rgb.size(), 7));
    }
    // No generator and no map: no mask, said so.
    sFlatCrop crop;
    // The pointer to the map is still passed, but an empty map counts as none.
    crop.map.clear();
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(crop.Create());
    EXPECT_TRUE(lgtest::LogContains("MoireMask generation failed or no moire found"));
}

TEST(MoireInterface, MaskWithoutChromaFails)
{
    // A chroma grid at step 2 holds at most 2^21 points: a 3000 x 3000 crop has a mask but no
    // chroma.
    const int32_t side = 3000;
    std::vector<uint16_t> bayer = FlatBayer(side, side);
    std::vector<uint16_t> rgb(size_t(side - 16) * (side - 16) * 3, 7);
    std::vector<int16_t> map(size_t(side) * side, 1);
    CMoireInterface moire(CVector3(1, 1, 1), 0, nullptr, 0, 1.0, 20, 1.0);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(moire.CreateMaskAndChroma(&map, bayer.data(), CXRect(0, 0, side, side), side, rgb.data(),
                                           CXRect(8, 8, side - 8, side - 8), (side - 16) * 3, 8, 8, side, side));
    EXPECT_TRUE(lgtest::LogContains("fMoireChroma generation failed")) << lgtest::LogText();
    // The mask is dropped together with the missing chroma, so no later call can work with only
    // one of them.
    EXPECT_EQ(moire.GetMask(), nullptr);
    EXPECT_FALSE(moire.PrepareRow(100));
    // The RGB buffer is known by now, so the filter reports success, unlike on an interface that
    // was never given one, but without a mask it changes nothing.
    EXPECT_TRUE(moire.FilterRGB(0, 5, {}, -1, -1, 0, 0));
    EXPECT_EQ(rgb[0], 7);
}

TEST(MoireInterface, AttenuationLowersTheRingsAroundUnmaskedCells)
{
    CGenImage mask(9, 9, 1, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 9; ++x)
            mask.GetRow(y)[x] = 255;
    mask.GetRow(4)[4] = 0;
    // With no rings to lower there is no new image, and a caller has to go on with the mask it
    // has.
    EXPECT_EQ(CMoireInterface::AttenuateMask(&mask, 0, 255, 4, 19), nullptr);
    // Two rings, the inner at 19 and the next one 4 higher at 23. Rings count diagonal steps as
    // one: (3, 3) is in the first, (2, 2) and column 6 of row 4 in the second, and (1, 1), three
    // steps away, keeps 255.
    const auto lowered = CMoireInterface::AttenuateMask(&mask, 2, 255, 4, 19);
    ASSERT_NE(lowered, nullptr);
    EXPECT_EQ(lowered->GetRow(4)[4], 0);
    EXPECT_EQ(lowered->GetRow(3)[3], 19);
    EXPECT_EQ(lowered->GetRow(4)[6], 23);
    EXPECT_EQ(lowered->GetRow(2)[2], 23);
    EXPECT_EQ(lowered->GetRow(1)[1], 255);
    EXPECT_EQ(mask.GetRow(3)[3], 255);  // the input stays
}

// The scene's zone plate through the mask-only path into a whole-image map at subsampling 4.
TEST(MoireInterface, MaskOnlyWritesTheMapOfItsOwnRows)
{
    const auto mosaic = moirescene::RenderMosaic();
    const int32_t w = mosaic->fWidth, h = mosaic->fHeight, m = 24, u = 4;
    std::vector<uint16_t> bayer(size_t(w) * h);
    // The rows are copied one by one into a buffer without padding, because w is passed as its row
    // stride.
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(reinterpret_cast<const uint16_t*>(mosaic->GetRow(y)), w, bayer.data() + size_t(y) * w);
    const CXRect source(0, 0, w, h), output(m, m, w - m, h - m);
    // The map must have exactly this many values: one more or one less is refused and leaves it
    // all zero.
    const size_t cells = size_t(w / u) * (h / u);
    struct sCase {
        const char* name;
        size_t values;
        int32_t ownTop, ownBottom;
        bool written;
    } cases[] = {
        {"whole map", cells, 0, 0, true},
        {"own rows 100 .. 200", cells, 100, 200, true},
        {"map too large", cells + 1, 0, 0, false},
        {"map too small", cells - 1, 0, 0, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> crop = bayer;
        std::vector<int16_t> map(c.values, 0);
        CMoireInterface moire(CVector3(1, 1, 1), 3, nullptr, 0, 1.0, 20, 25.7);
        EXPECT_EQ(moire.CreateMaskOnly(&map, u, crop.data(), source, w, output, m, m, w, h, c.ownTop, c.ownBottom),
                  c.written);
        int32_t set = 0, outside = 0;
        for (size_t i = 0; i < map.size(); ++i) {
            if (map[i] == 0)
                continue;
            ++set;
            const int32_t row = int32_t(i / size_t(w / u));
            // A map row covers u image rows. For own rows 100 .. 200, row 24 (96 .. 99) and row 50
            // (from 200) are outside, rows 25 to 49 inside. Equal bounds of 0 mean no limit, so
            // nothing is counted then.
            outside += c.ownBottom > c.ownTop && (row * u + u <= c.ownTop || row * u >= c.ownBottom);
            // Mask level times strength times map scale: 255 * 3 * 25.7 = 19660.5, cut to 19660,
            // which fits the 16-bit map.
            EXPECT_EQ(map[i], int16_t(std::trunc(255 * 3 * 25.7)));
        }
        if (c.written)
            EXPECT_GT(set, 100);
        else
            EXPECT_EQ(set, 0);
        EXPECT_EQ(outside, 0);
    }
    // No generator, no map: nothing to do.
    std::vector<int16_t> map(cells, 0);
    CMoireInterface off(CVector3(1, 1, 1), 0, nullptr, 0, 1.0, 20, 25.7);
    EXPECT_FALSE(off.CreateMaskOnly(&map, u, bayer.data(), source, w, output, m, m, w, h));
    CMoireInterface on(CVector3(1, 1, 1), 3, nullptr, 0, 1.0, 20, 25.7);
    // A generator alone is not enough here: the result goes into the map, so an empty one is
    // refused.
    std::vector<int16_t> empty;
    EXPECT_FALSE(on.CreateMaskOnly(&empty, u, bayer.data(), source, w, output, m, m, w, h));
}

}  // namespace

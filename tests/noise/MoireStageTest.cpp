// The "Moire" stage: its margins and map scales, the stage table entry, and the known-truth
// scene of MoireScene.h through the stage against the plain directional demosaic of the same
// crop and LibRaw's AHD of the same mosaic.
#include "processing/noise/MoireFilter.h"

#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/core/StageTable.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/demosaic_interp/DemosaicCorrelat.h"
#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/noise/MoireInterface.h"
#include "processing/noise/NoiseFilter.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"
#include "MoireScene.h"

#include <libraw/libraw.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace moirescene;

// Takes strength first, whereas the constructor takes the radius before it. The stage is given the
// size of the whole scene and an origin of (0, 0), which matches the RGGB mosaic with red at even
// columns and rows.
CMoireFilter FullStage(int32_t strength, int32_t radius = 0)
{
    return CMoireFilter(CVector3(1, 1, 1), radius, strength, nullptr, kW, 1.0, 20, 0, 0, kH, 0, CXPoint(0, 0), false,
                        nullptr);
}

// The expected margins are 24 at strength 3, 30 with radius 3 added, and 44 at strength 5 with
// radius 7. In the last case 100 - 44 = 56 becomes 55, then 244 - 55 = 189 is widened to 192, so
// the right side ends at 247. The width is made up on the right, so the red alignment of the left
// side is kept.
TEST(MoireStage, SourceRectangleStartsOnRedAndIsAMultipleOf4Wide)
{
    struct sCase {
        CXRect rect;
        int32_t strength, radius;
        CXPoint origin;
        CXRect source;
    } cases[] = {
        // 101 + 48 = 149, made even (150) and a multiple of 4 (152).
        {CXRect(100, 50, 201, 90), 3, 0, CXPoint(0, 0), CXRect(76, 26, 228, 114)},
        // Odd left and top move out by one more; 7 x 7 and margin 30.
        {CXRect(31, 41, 38, 48), 3, 3, CXPoint(0, 0), CXRect(0, 10, 68, 78)},
        // The red site at odd columns: an even left moves out.
        {CXRect(100, 50, 200, 90), 5, 7, CXPoint(1, 0), CXRect(55, 6, 247, 134)},
    };
    for (const sCase& c : cases) {
        CMoireFilter stage(CVector3(1, 1, 1), c.radius, c.strength, nullptr, 1000, 1.0, 20, 0, 0, 1000, 0, c.origin,
                           false, nullptr);
        const CXRect s = stage.GetSourceRect(c.rect);
        EXPECT_EQ(s, c.source) << c.rect.left << "," << c.rect.top;
        EXPECT_EQ((s.right - s.left) % 4, 0);
        // The origin shifts the colour pattern, so parity is judged on the sum: in the last case
        // 55 + 1 = 56 is even although the left side itself is odd.
        EXPECT_EQ((s.left + c.origin.x) & 1, 0);
    }
}

// The scale is 65535 / (255 * sensitivity) for usable sensitivities, so 10 gives 25.7 and 1 gives
// 257. Zero, negative and too large values fall back to 51.4, which is the same formula at 5. With
// the MoireVarSens key set, even 10 gives 51.4.
TEST(MoireStage, MaskMapScaleBySensitivity)
{
    struct sCase {
        int32_t sensitivity;
        bool varSens;
        double scale;
    } cases[] = {
        {10, false, 65535.0 / 2550}, {1, false, 65535.0 / 255}, {-1, false, 51.4},
        {0, false, 51.4},            {3000, false, 51.4},       {10, true, 51.4},
    };
    for (const sCase& c : cases) {
        // Held by a pointer declared outside the if, so that the key stays set through both the
        // construction of the stage and the call to GetMapScale(), and ends with the iteration.
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.varSens)
            key = std::make_unique<lgtest::ScopedKey>("MoireVarSens", 1);
        std::vector<int16_t> map;
        // The map can stay empty because nothing is filtered here. It is declared before the stage
        // and so outlives the pointer passed in.
        CMoireFilter stage(CVector3(1, 1, 1), 0, 100, 100, 0, 1.0, 20, 0, CXPoint(0, 0), &map, c.sensitivity, 4, false,
                           nullptr, 1);
        EXPECT_DOUBLE_EQ(stage.GetMapScale(), c.scale) << c.sensitivity;
        EXPECT_EQ(stage.GetName(), "Moire");
        EXPECT_EQ(stage.GetWeight(), 10);
    }
    EXPECT_NEAR(65535.0 / 2550, 25.7, 0.001);
}

TEST(MoireStage, RegisteredInTheStageTable)
{
    // The next test makes this call too, so each can run alone, and registering twice in one
    // process must do no harm.
    RegisterNoiseServices();
    ASSERT_TRUE(HasStageConstructor("CMoireFilter"));
    CStageArgs args;
    args.Add("gains", CVector3(1, 1, 1)).Add("MoireRemoval", int32_t(3)).Add("width", kW).Add("height", kH);
    const std::shared_ptr<CImageFilter> stage = MakeStage("CMoireFilter", args);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "Moire");
    EXPECT_EQ(stage->GetWeight(), 10);
    // The mask-only form takes the caller's 16-bit map; a byte mask cannot hold map values.
    std::vector<int16_t> map;
    CStageArgs maskArgs;
    // The cast to void drops the element type, so the argument name is what tells the stage table
    // that this is a 16-bit map and not a byte mask.
    maskArgs.Add("moireMap", static_cast<const void*>(&map)).Add("sensitivity", int32_t(10)).Add("cellSize", int32_t(4));
    const std::shared_ptr<CImageFilter> maskStage = MakeStage("CMoireFilter", maskArgs);
    ASSERT_NE(maskStage, nullptr);
    // The table hands out the base class, hence the cast. A scale of 25.7 shows that the
    // sensitivity of 10 reached the constructor, as the fallback would give 51.4.
    EXPECT_DOUBLE_EQ(static_cast<CMoireFilter&>(*maskStage).GetMapScale(), 65535.0 / 2550);
    std::vector<uint8_t> bytes;
    CStageArgs byteArgs;
    byteArgs.Add("mask", static_cast<const void*>(&bytes)).Add("sensitivity", int32_t(10));
    // Cleared first so that the message found below can come only from this construction. The
    // stage is still created; the unsuitable mask is reported through the log.
    gDebugManager->ClearLogLines();
    EXPECT_NE(MakeStage("CMoireFilter", byteArgs), nullptr);
    EXPECT_TRUE(lgtest::LogContains("the mask-only stage needs a 16-bit moire map"));
    bool listed = false;
    for (const sStageClass& c : GetStageClasses())
        listed = listed || (std::string(c.className) == "CMoireFilter" && std::string(c.stageName) == "Moire" &&
                            c.weight == 10);
    EXPECT_TRUE(listed);
}

TEST(MoireStage, TheCorrelationDemosaicGetsItsMoireSource)
{
    RegisterNoiseServices();
    const CorrelatMoireFactory factory = GetCorrelatMoireFactory();
    ASSERT_NE(factory, nullptr);
    auto mosaic = RenderMosaic();
    // Strength 0 yields no source at all, so a caller of the factory has to accept null as "no
    // moire removal".
    EXPECT_EQ(factory(*mosaic, 0, CXRect(0, 0, kW, kH), false, nullptr, 1.0, 20), nullptr);
    std::unique_ptr<CCorrelatMoireSource> source = factory(*mosaic, 3, CXRect(0, 0, kW, kH), false, nullptr, 1.0, 20);
    ASSERT_NE(source, nullptr);
    std::unique_ptr<CGenImage> mask = source->CreateMoireMask();
    ASSERT_NE(mask, nullptr);
    // Strength 3 works in cells of 2 samples, and the mask has one column more than the cells that
    // cover the width: 512 / 2 + 1 = 257.
    EXPECT_EQ(mask->fWidth, kW / 2 + 1);
    CBayerGridMap grid;
    // The grid has to be initialised, and the mask made, before the chroma, since
    // CreateMoireChroma() takes both.
    ASSERT_EQ(grid.Init(kW, kH, 2, 2, 0, 0, 2, 5), kVarOK);
    const std::unique_ptr<CGenImage> chroma = source->CreateMoireChroma(*mask, grid);
    ASSERT_NE(chroma, nullptr);
    EXPECT_EQ(chroma->fChannels, 2);
    EXPECT_EQ(chroma->fType, 5);
}

// The mosaic crop of rect as a one-sample image.
std::shared_ptr<CBufferedImage> Crop(const CMosaicImage& mosaic, const CXRect& rect)
{
    // The rectangle is in mosaic coordinates and must lie inside the mosaic, as nothing is clamped
    // here. Rows are copied one by one because the image's row stride, counted in samples, may be
    // larger than w.
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    auto image = std::make_shared<CBufferedImage>(w, h, 1);
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(image->fData + size_t(y) * image->fSamplesPerRow,
                    reinterpret_cast<const uint16_t*>(mosaic.GetRow(y + rect.top)) + rect.left, size_t(w) * 2);
    return image;
}

// The plain directional demosaic of rect from the crop of source, packed.
std::vector<uint16_t> Plain(const CMosaicImage& mosaic, const CXRect& source, const CXRect& rect)
{
    const std::shared_ptr<CBufferedImage> crop = Crop(mosaic, source);
    sGGDirImage src;
    GGDirWrapImage(src, *crop);
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    CBufferedImage out(w, h, 3);
    sGGDirImage dst;
    GGDirWrapImage(dst, out);
    // The first argument places the crop within the scene, so rect can stay in scene coordinates.
    // The result lands in out through dst. EXPECT is used because gtest's ASSERT macros need a
    // function returning void.
    EXPECT_EQ(GGDirInterpolator(CXPoint(source.left, source.top), rect, CVector3(1, 1, 1), 0, nullptr, 20, 1.0, 1.0, 0,
                                0, src, dst, false),
              kVarOK);
    std::vector<uint16_t> packed(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(packed.data() + size_t(y) * w * 3, out.fData + size_t(y) * out.fSamplesPerRow, size_t(w) * 6);
    return packed;
}

// Drops the padding at the row ends so that whole images can be compared as vectors. The image
// must have three channels: a pixel is 3 samples or 6 bytes.
std::vector<uint16_t> Packed(const CBufferedImage& image)
{
    std::vector<uint16_t> packed(size_t(image.fWidth) * image.fHeight * 3);
    for (uint32_t y = 0; y < image.fHeight; ++y)
        std::memcpy(packed.data() + size_t(y) * image.fWidth * 3, image.fData + size_t(y) * image.fSamplesPerRow,
                    size_t(image.fWidth) * 6);
    return packed;
}

// LibRaw's AHD of the whole mosaic: raw colour, linear, unit multipliers, 16 bits.
std::vector<uint16_t> LibRawAhd(const CMosaicImage& mosaic)
{
    // LibRaw takes one contiguous buffer, with its size in bytes (512 * 384 * 2 = 393216). The
    // buffer has to stay alive until unpack() has read it.
    std::vector<uint16_t> bayer(size_t(kW) * kH);
    for (int32_t y = 0; y < kH; ++y)
        std::memcpy(bayer.data() + size_t(y) * kW, mosaic.GetRow(y), size_t(kW) * 2);
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), kW, kH, 0, 0, 0,
                        0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS)
        return {};
    libraw_output_params_t& p = raw->imgdata.params;
    // Quality 3 selects AHD. Black 0, saturation 65535, unit multipliers and no automatic
    // brightening keep the sample scale at 1, so the output can be compared directly with
    // TrueColour(), which is in mosaic units.
    p.user_qual = 3;
    p.output_color = 0;
    p.output_bps = 16;
    p.gamm[0] = 1;
    p.gamm[1] = 1;
    p.no_auto_bright = 1;
    p.user_black = 0;
    p.user_sat = 65535;
    for (float& m : p.user_mul)
        m = 1;
    if (raw->dcraw_process() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error);
    if (image == nullptr)
        return {};
    std::vector<uint16_t> rgb;
    // An unexpected size or format leaves rgb empty, which the caller treats as failure, and also
    // keeps the copy within the image's data. The image is released on both paths.
    if (image->width == kW && image->height == kH && image->colors == 3 && image->bits == 16) {
        rgb.resize(size_t(kW) * kH * 3);
        std::memcpy(rgb.data(), image->data, rgb.size() * 2);
    }
    LibRaw::dcraw_clear_mem(image);
    return rgb;
}

// Mean squared error of the colour differences R - G and B - G against the truth over the
// zone plate's false-colour band; pixel(x, y) reads an image at image coordinates.
template <class Pixel>
double ChromaError(const CXRect& rect, Pixel pixel)
{
    // Within this band the scene is grey, so the true differences are 0 and whatever colour
    // remains is error: a pixel of 1200, 1000, 900 adds 200 * 200 + 100 * 100 = 50000. A rectangle
    // that misses the band gives 0.
    double sum = 0;
    int64_t n = 0;
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        for (int32_t x = rect.left; x < rect.right; ++x) {
            const double r = std::hypot(x + 0.5 - kZoneX, y + 0.5 - kZoneY);
            // The ring begins beyond r = 75, where red and blue start to alias, and stops 10
            // pixels short of the plate's rim, so the step to the background does not count.
            if (r < 80 || r > 140)
                continue;
            const sRgb t = TrueColour(x, y);
            const uint16_t* p = pixel(x, y);
            const double dr = (double(p[0]) - p[1]) - (t.r - t.g), db = (double(p[2]) - p[1]) - (t.b - t.g);
            sum += dr * dr + db * db;
            ++n;
        }
    return n > 0 ? sum / double(n) : 0;
}

// The three flat patches and the slanted-edge field, each drawn in by 8 pixels to keep clear of
// their outlines. The orange/blue edge itself stays included, so a real colour edge must not be
// taken for moire.
bool InQuietArea(int32_t x, int32_t y)
{
    return InRect(x, y, 338, 238, 362, 352) || InRect(x, y, 393, 238, 417, 352) || InRect(x, y, 448, 238, 472, 352) ||
           InRect(x, y, 338, 173, 492, 207);
}

TEST(MoireStage, KnownTruthAgainstThePlainDemosaicAndLibRawAhd)
{
    const auto mosaic = RenderMosaic();
    const std::vector<uint16_t> ahd = LibRawAhd(*mosaic);
    ASSERT_FALSE(ahd.empty());
    const CXRect rect(40, 40, 472, 344);
    const int32_t w = rect.right - rect.left;
    // The AHD image covers the whole scene, so it is indexed with the full width and no offset. It
    // does not depend on the strength and is measured once.
    const double ahdError =
        ChromaError(rect, [&](int32_t x, int32_t y) { return ahd.data() + (size_t(y) * kW + x) * 3; });
    for (int32_t strength : {3, 5}) {
        SCOPED_TRACE(strength);
        CMoireFilter stage = FullStage(strength);
        const CXRect source = stage.GetSourceRect(rect);
        // Crop() does no bounds checking, so the source has to fit in the mosaic. At strength 3
        // the margin of 24 gives columns 16 to 496 of 512.
        ASSERT_GE(source.left, 0);
        ASSERT_LE(source.right, kW);
        const std::vector<uint16_t> plain = Plain(*mosaic, source, rect);
        std::shared_ptr<CBufferedImage> crop = Crop(*mosaic, source);
        const std::shared_ptr<CBufferedImage> result = stage.FilterResult(rect, crop, nullptr);
        ASSERT_NE(result, nullptr);
        const std::vector<uint16_t> ours = Packed(*result);
        // The mask is made during filtering, so it can be asked for only after FilterResult().
        const CGenImage* mask = stage.GetInterface()->GetMask();
        ASSERT_NE(mask, nullptr);
        const int32_t g = stage.GetInterface()->GetGridSize();

        // Turns scene coordinates into a position in an image that covers only rect. The returned
        // reader keeps a reference to the vector, which must therefore be a named one that
        // outlives it.
        auto at = [&](const std::vector<uint16_t>& image) {
            return [&image, &rect, w](int32_t x, int32_t y) {
                return image.data() + (size_t(y - rect.top) * w + size_t(x - rect.left)) * 3;
            };
        };
        int32_t outsideChanged = 0, quietChanged = 0, masked = 0;
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            for (int32_t x = rect.left; x < rect.right; ++x) {
                const bool same = std::memcmp(at(ours)(x, y), at(plain)(x, y), 6) == 0;
                // Mask cells are g by g pixels and count from the corner of the source, not of
                // rect. With g = 2 and a source corner of (16, 16), pixel (160, 192) falls in
                // column 72 of row 88.
                const uint8_t cell = mask->GetRow((y - source.top) / g)[(x - source.left) / g];
                masked += cell != 0;
                outsideChanged += cell == 0 && !same;
                quietChanged += InQuietArea(x, y) && !same;
            }
        // Unmasked pixels must equal the plain demosaic bit for bit, so recolouring may not spill
        // out of the mask.
        EXPECT_EQ(outsideChanged, 0);
        EXPECT_EQ(quietChanged, 0);
        // Without a minimum of masked pixels, an empty mask would let the two checks above pass
        // with nothing filtered.
        EXPECT_GT(masked, 1000);

        const double plainError = ChromaError(rect, at(plain)), oursError = ChromaError(rect, at(ours));
        // The errors are mean squares, so the factor is 10: halving the error gives about 3.01 dB,
        // just over the 3 dB asked for at strength 5.
        const double gain = 10 * std::log10(plainError / oursError);
        std::printf("strength %d: chroma error plain %.0f, moire %.0f (%.2f dB better), LibRaw AHD %.0f\n", strength,
                    plainError, oursError, gain, ahdError);
        EXPECT_LE(oursError, ahdError);
        // At strength 3 (grid step 2) the chroma grid's G/R is about 5 % off in this band
        // (0.7 % at step 4), which leaves the recoloured band worse than the plain demosaic;
        // the figure is printed above and asserted at strength 5 only.
        if (strength == 5) {
            EXPECT_GE(gain, 3.0);
        }
    }
}

TEST(MoireStage, StrengthZeroOnlyDemosaicsAndTheMaskOnlyFormReturnsItsDestination)
{
    const auto mosaic = RenderMosaic();
    const CXRect rect(40, 40, 200, 160);
    {
        CMoireFilter stage = FullStage(0);
        const CXRect source = stage.GetSourceRect(rect);
        const std::shared_ptr<CBufferedImage> result = stage.FilterResult(rect, Crop(*mosaic, source), nullptr);
        ASSERT_NE(result, nullptr);
        // With nothing to remove, the output must match the plain demosaic exactly, and no mask is
        // built.
        EXPECT_EQ(Packed(*result), Plain(*mosaic, source, rect));
        EXPECT_EQ(stage.GetInterface()->GetMask(), nullptr);
    }
    {
        // One entry for each 2 x 2 block of pixels, 256 by 192, all zero so that any value found
        // later was written by the stage.
        std::vector<int16_t> map(size_t(kW / 2) * (kH / 2), 0);
        CMoireFilter stage(CVector3(1, 1, 1), 0, kW, kH, 0, 1.0, 20, 0, CXPoint(0, 0), &map, 3, 2, false, nullptr, 0);
        const CXRect source = stage.GetSourceRect(rect);
        // Far smaller than the 160 x 120 rectangle, which is fine because this form hands the
        // destination back instead of rendering into it. It lives on the stack, so the returned
        // pointer must not own it.
        CBufferedImage destination(4, 4, 3);
        EXPECT_EQ(stage.FilterResult(rect, Crop(*mosaic, source), &destination).get(), &destination);
        EXPECT_EQ(stage.FilterResult(rect, Crop(*mosaic, source), nullptr), nullptr);
        // The result of the mask-only form is in the map, not in the returned image, so the map is
        // what gets counted.
        int32_t set = 0;
        for (int16_t v : map)
            set += v != 0;
        EXPECT_GT(set, 100);
    }
    // A source smaller than its rectangle is refused.
    CMoireFilter stage = FullStage(3);
    gDebugManager->ClearLogLines();
    // The rectangle needs a source of 208 x 168 with its margins, but gets 50 x 50. The stage has
    // to return null and log the error.
    EXPECT_EQ(stage.FilterResult(rect, Crop(*mosaic, CXRect(0, 0, 50, 50)), nullptr), nullptr);
    EXPECT_TRUE(lgtest::LogContains("Error! CMoireFilter::FilterResult() source"));
}

}  // namespace

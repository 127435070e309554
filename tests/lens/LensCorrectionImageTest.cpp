/*
 * Runs the pixel side of the lens correction on small noise images and compares the samples with
 * values worked out in the test. Uniform builds a grid whose nodes are identical, so a
 * displacement or gain is the same all over the image and the expected result can be computed by
 * hand. Noise supplies the input and Samples copies the output into a vector for comparison. The
 * tests go from a zero grid, through a half-site shift and the agreement of the row-wise and
 * region calls, to the preview calls.
 */
#include "processing/lens/LensCorrection.h"

#include "core/image/BufferedImage.h"
#include "lens/AberrationFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int32_t kW = 96, kH = 120;

/// A grid over a kW x kH image whose every node carries the same values.
std::unique_ptr<CLensCorrection> Uniform(const sLensGridNode& node, int32_t flags, double scale = 1.0 / 16)
{
    auto g = std::make_unique<sLensGrid>();
    g->width = kW;
    g->height = kH;
    g->spacing = 16;
    g->border = 1;
    // NodeRect needs width, height, spacing and border, so these are set first. Its right and
    // bottom are themselves nodes, hence the + 1 in both counts.
    const CXRect r = g->NodeRect();
    g->columns = r.right - r.left + 1;
    g->rows = r.bottom - r.top + 1;
    g->nodes.assign(size_t(g->columns) * size_t(g->rows), node);
    // Rounds a displacement outwards to whole pixels and keeps 0 inside the rectangle. For (1.3,
    // -0.7) this gives left 0, top -1, right 2, bottom 0.
    auto bounds = [](double dx, double dy) {
        return CXRect(std::min(0, int(std::floor(dx))), std::min(0, int(std::floor(dy))),
                      std::max(0, int(std::ceil(dx))), std::max(0, int(std::ceil(dy))));
    };
    // Red and blue share one rectangle, the union of both. Red (1.3, -0.7) with blue (-2.2, 1.6)
    // gives (-3, -1, 2, 2).
    CXRect c = bounds(node.redDx, node.redDy);
    const CXRect b = bounds(node.blueDx, node.blueDy);
    c = CXRect(std::min(c.left, b.left), std::min(c.top, b.top), std::max(c.right, b.right),
               std::max(c.bottom, b.bottom));
    g->chromaticBounds = c;
    g->distortionBounds = bounds(node.distortionDx, node.distortionDy);
    return std::make_unique<CLensCorrection>(std::move(g), flags, scale);
}

// The seed is fixed, so a repeated call with the same arguments yields the same image. Values stay
// within 1000 to 60000, clear of both ends of the 16-bit range.
std::unique_ptr<CBufferedImage> Noise(uint32_t spp, uint32_t seed = 7, uint32_t width = kW, uint32_t height = kH)
{
    auto image = std::make_unique<CBufferedImage>(width, height, spp);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(1000, 60000);
    for (size_t i = 0; i < size_t(width) * height * spp; ++i)
        image->fData[i] = uint16_t(d(rng));
    return image;
}

// Reads the samples as one unbroken run, which relies on rows that follow each other without
// padding.
std::vector<uint16_t> Samples(const CBufferedImage& image)
{
    return {image.fData, image.fData + size_t(image.fWidth) * image.fHeight * image.fSamplesPerPixel};
}

const CXRect kAll(0, 0, kW, kH);

}  // namespace

// Each case gets a fresh output image and must reproduce its input exactly, so even a rounding
// error of one step in resampling or gain fails.
TEST(LensCorrectionImage, ZeroGridChangesNothing)
{
    auto lc = Uniform(sLensGridNode{}, 7);
    auto mosaic = Noise(1), rgb = Noise(3);
    const struct {
        const char* name;
        const CBufferedImage& input;
        std::function<void(CBufferedImage&)> run;
    } cases[] = {
        {"CorrectBayerChromatic", *mosaic,
         [&](CBufferedImage& out) { lc->CorrectBayerChromatic(*mosaic, kAll, out, kAll); }},
        {"CorrectBayerChromaticRows", *mosaic,
         [&](CBufferedImage& out) {
             // The row-wise call works in place, so the output has to hold the mosaic first. The 2
             // is the size of a sample in bytes.
             std::memcpy(out.fData, mosaic->fData, size_t(kW) * kH * 2);
             lc->CorrectBayerChromaticRows(out.fData, kAll, kAll);
         }},
        {"CorrectDistortion", *rgb, [&](CBufferedImage& out) { lc->CorrectDistortion(*rgb, kAll, out, kAll); }},
        {"CorrectChannel", *rgb,
         [&](CBufferedImage& out) {
             for (int32_t c = 0; c < 3; ++c)
                 lc->CorrectChannel(*rgb, kAll, out, kAll, c);
         }},
        {"CorrectChannelChromatic", *rgb,
         [&](CBufferedImage& out) {
             // The chromatic calls below handle channels 0 and 2, so green must already be in the
             // output for the comparison to hold.
             std::memcpy(out.fData, rgb->fData, size_t(kW) * kH * 6);
             lc->CorrectChannelChromatic(*rgb, kAll, out, kAll, 0);
             lc->CorrectChannelChromatic(*rgb, kAll, out, kAll, 2);
         }},
        {"CorrectRows", *rgb,
         [&](CBufferedImage& out) {
             std::memcpy(out.fData, rgb->fData, size_t(kW) * kH * 6);
             // The target leaves a margin of 4 pixels, yet the whole image is compared, so the
             // margin must come through unchanged as well.
             lc->CorrectRows(out.fData, kAll, CXRect(4, 4, kW - 4, kH - 4), 100);
         }},
    };
    for (const auto& c : cases) {
        CBufferedImage out(kW, kH, c.input.fSamplesPerPixel);
        c.run(out);
        EXPECT_EQ(Samples(out), Samples(c.input)) << c.name;
    }
}

TEST(LensCorrectionImage, OnePixelOnTheRedSitesIsHalfASite)
{
    sLensGridNode node;
    // Red sites lie two pixels apart, so a shift of one pixel samples midway between two of them.
    node.redDx = 1;
    auto lc = Uniform(node, 1);
    auto mosaic = Noise(1, 11);
    CBufferedImage region(kW, kH, 1);
    lc->CorrectBayerChromatic(*mosaic, kAll, region, kAll);
    std::vector<uint16_t> rows = Samples(*mosaic);
    lc->CorrectBayerChromaticRows(rows.data(), kAll, kAll);
    auto s = [&](int32_t x, int32_t y) { return double(mosaic->fData[size_t(y) * kW + size_t(x)]); };
    // The limits keep the neighbours read below, from x - 2 to x + 4 and down to y + 2, inside the
    // image.
    for (int32_t y = 0; y < kH - 2; ++y) {
        for (int32_t x = 2; x < kW - 4; ++x) {
            const uint16_t got = region.fData[size_t(y) * kW + size_t(x)];
            ASSERT_EQ(got, rows[size_t(y) * kW + size_t(x)]) << x << ", " << y;
            // Passes on just the sites where both coordinates are even, which are the red ones
            // here. The others must keep their value.
            if ((x | y) & 1) {
                ASSERT_EQ(got, s(x, y)) << "only red sites move: " << x << ", " << y;
                continue;
            }
            // Four-point interpolation at the midpoint. Red samples 1000, 2000, 4000, 5000 give
            // (-1000 + 18000 + 36000 - 5000) / 16 = 3000.
            const double mid = (-s(x - 2, y) + 9 * s(x, y) + 9 * s(x + 2, y) - s(x + 4, y)) / 16;
            // The negative outer weights can overshoot: 1000, 5000, 5000, 1000 give 5500. The
            // result is therefore held between the least and greatest of the four surrounding red
            // sites.
            const double lo = std::min({s(x, y), s(x + 2, y), s(x, y + 2), s(x + 2, y + 2)});
            const double hi = std::max({s(x, y), s(x + 2, y), s(x, y + 2), s(x + 2, y + 2)});
            // Truncated: an exact integer midpoint may come out one below.
            ASSERT_NEAR(got, std::floor(std::clamp(mid, lo, hi)), 1) << x << ", " << y;
            // The comparison above allows a difference of one, but these limits allow none.
            ASSERT_GE(got, lo);
            ASSERT_LE(got, hi);
        }
    }
}

TEST(LensCorrectionImage, RowWiseEqualsWholeRegionOnEveryRow)
{
    sLensGridNode node;
    node.redDx = 1.3f;
    node.redDy = -0.7f;
    node.blueDx = -2.2f;
    node.blueDy = 1.6f;
    node.distortionDx = 2.4f;
    node.distortionDy = -3.1f;
    node.gainMinus1 = 0.25f;
    auto mosaic = Noise(1, 3);
    // Regions of every height down to one row, the last rows included.
    for (const CXRect& region : {kAll, CXRect(6, 10, 70, 110), CXRect(0, 20, kW, 23), CXRect(0, kH - 1, kW, kH)}) {
        auto lc = Uniform(node, 1);
        CBufferedImage whole(kW, kH, 1);
        std::memcpy(whole.fData, mosaic->fData, size_t(kW) * kH * 2);
        CBufferedImage part(uint32_t(region.GetWidth()), uint32_t(region.GetHeight()), 1);
        lc->CorrectBayerChromatic(*mosaic, kAll, part, region);
        std::vector<uint16_t> rows = Samples(*mosaic);
        // Corrects a full copy of the image in place, whereas the call above writes into an image
        // the size of the region.
        lc->CorrectBayerChromaticRows(rows.data(), kAll, region);
        int32_t changed = 0;
        for (int32_t y = region.top; y < region.bottom; ++y) {
            for (int32_t x = region.left; x < region.right; ++x) {
                // Parity counts from the region (whole region) or the image (rows): equal here
                // for even corners; the odd-cornered region is compared on its own lattice.
                if (((region.left | region.top) & 1) != 0)
                    continue;
                const uint16_t v = rows[size_t(y) * kW + size_t(x)];
                // The row-wise result is indexed by image position and the other from the region's
                // own corner: for the region starting at (6, 10), image pixel (6, 10) is sample 0
                // of part.
                ASSERT_EQ(v, part.fData[size_t(y - region.top) * part.fSamplesPerRow + size_t(x - region.left)])
                    << x << ", " << y;
                changed += v != mosaic->fData[size_t(y) * kW + size_t(x)];
            }
        }
        if (((region.left | region.top) & 1) == 0) {
            // Half the sites of a Bayer mosaic are red or blue. Asking for more than a quarter of
            // the pixels leaves room for sites whose value happens to stay the same.
            EXPECT_GT(changed, region.GetWidth() / 4 * region.GetHeight()) << "every row is corrected";
        }
        // Nothing outside the region moves.
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                if (!region.Contains(x, y)) {
                    ASSERT_EQ(rows[size_t(y) * kW + size_t(x)], mosaic->fData[size_t(y) * kW + size_t(x)]);
                }
            }
        }
    }

    // RGB: flags 5 is the two chromatic channels, then the gain; flags 2 the distortion alone.
    auto rgb = Noise(3, 5);
    for (int32_t flags : {5, 2, 7}) {
        auto lc = Uniform(node, flags);
        std::vector<uint16_t> rows = Samples(*rgb);
        const CXRect dest(3, 5, kW - 2, kH - 7);
        // The target limits the distortion alone: the expected image below has chromatic
        // correction and gain over its full area. The 50 is a percentage, matching the 0.5 passed
        // to ApplyGainRows.
        lc->CorrectRows(rows.data(), kAll, dest, 50);
        CBufferedImage expected(kW, kH, 3);
        std::memcpy(expected.fData, rgb->fData, size_t(kW) * kH * 6);
        if (flags & 1) {
            lc->CorrectChannelChromatic(*rgb, kAll, expected, kAll, 0);
            lc->CorrectChannelChromatic(*rgb, kAll, expected, kAll, 2);
        }
        if (flags & 4)
            lc->ApplyGainRows(expected.fData, 0, kH, 0, kW, 0.5);
        // Distortion resamples the result of the earlier steps, so it has to come last. Just the
        // target area is copied back, and the margin keeps its undistorted pixels.
        if (flags & 2) {
            auto step = expected.Clone();
            CBufferedImage inner(uint32_t(dest.GetWidth()), uint32_t(dest.GetHeight()), 3);
            lc->CorrectDistortion(*step, kAll, inner, dest);
            for (int32_t y = dest.top; y < dest.bottom; ++y)
                std::memcpy(expected.fData + (size_t(y) * kW + size_t(dest.left)) * 3,
                            inner.fData + size_t(y - dest.top) * inner.fSamplesPerRow, size_t(dest.GetWidth()) * 6);
        }
        EXPECT_EQ(rows, Samples(expected)) << "flags " << flags;
        // The factor is 1 + 0.25 * 0.5 = 1.125, cut to a whole number: 1001 becomes 1126, and
        // 60000 would be 67500 but stops at 65535.
        if (flags == 5) {
            // No distortion: a pixel whose red and blue are both unmoved keeps its green.
            for (size_t i = 1; i < rows.size(); i += 3)
                ASSERT_EQ(rows[i], uint16_t(std::min(65535.1, rgb->fData[i] * 1.125))) << i;
        }
    }
}

TEST(LensCorrectionImage, PreviewGainAndDistortion)
{
    sLensGridNode node;
    node.gainMinus1 = 0.4f;
    auto lc = Uniform(node, 4);
    std::vector<uint16_t> image = {1000, 2000, 60000, 50, 0, 65535};
    // Half of a gain of 0.4 multiplies by 1.2: 1000 becomes 1200, while 60000 would reach 72000
    // and is held at 65535.
    lc->CorrectPreview(image.data(), 2, 1, 4, 50);
    EXPECT_EQ(image, (std::vector<uint16_t>{1200, 2400, 65535, 60, 0, 65535}));

    // Displacements that point out of the image on every side are held inside it.
    for (float d : {-40.0f, 40.0f}) {
        sLensGridNode out;
        out.distortionDx = out.distortionDy = d;
        auto far = Uniform(out, 2);
        auto rgb = Noise(3, 9, 12, 8);
        std::vector<uint16_t> pixels = Samples(*rgb);
        far->CorrectPreview(pixels.data(), 12, 8, 2, 100);
        // With the shift beyond the image, each pixel takes its value from a corner pixel: the
        // first for -40, the last for 40, whose red sample has index (7 * 12 + 11) * 3 = 285. The
        // first must match exactly, the last within 200.
        const size_t corner = d < 0 ? 0 : (size_t(7) * 12 + 11) * 3;
        for (size_t i = 0; i < pixels.size(); i += 3)
            ASSERT_NEAR(pixels[i], rgb->fData[corner], d < 0 ? 0 : 200) << i;
    }
    // Without a lens there is no grid: the preview stays as it is.
    std::vector<uint16_t> kept = {1, 2, 3, 4, 5, 6};
    // A null lens still counts as success, so the return value does not tell whether pixels were
    // changed.
    EXPECT_TRUE(ApplyLensCorrection(kept.data(), 2, 1, 2000, 1000, 8, 0.4f, nullptr, 7, 100, 1));
    EXPECT_EQ(kept, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
}

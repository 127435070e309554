// The whole DCB demosaic on a scene whose truth is known: flat patches come back exact, the
// chart and the whole scene come back close, every direction decider stays close to the
// default one, and LibRaw's DCB (and its FBDD pre-pass) on the same mosaic is the peer.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using dcbscene::CScene;
using dcbscene::Psnr;
using dcbscene::sRect;

namespace {

constexpr int32_t kWidth = 384;
constexpr int32_t kHeight = 256;
// The measures leave out a band of the image border, where neither demosaic has neighbours.
constexpr int32_t kBorder = 8;

const CScene& Scene()
{
    static const CScene scene(kWidth, kHeight);
    return scene;
}

sRect Inner(const sRect& r)
{
    return {std::max(r.left, kBorder), std::max(r.top, kBorder), std::min(r.right, kWidth - kBorder),
            std::min(r.bottom, kHeight - kBorder)};
}

// Patches sit 4 pixels inside their cells; the passes reach about 8 pixels beyond an edge.
constexpr int32_t kInset = 12;

const sRect kWhole = {kBorder, kBorder, kWidth - kBorder, kHeight - kBorder};

struct sLibRawSettings {
    int iterations;
    int enhance;
    int fbdd;
};

// LibRaw's DCB of the scene's mosaic as raw colour, linear, unit multipliers, 16 bits; empty
// when LibRaw refuses.
std::vector<uint16_t> LibRawDcb(const sLibRawSettings& s)
{
    std::vector<uint16_t> bayer = Scene().Mosaic();
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), kWidth, kHeight,
                        0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS)
        return {};
    libraw_output_params_t& p = raw->imgdata.params;
    p.user_qual = 4;
    p.dcb_iterations = s.iterations;
    p.dcb_enhance_fl = s.enhance;
    p.fbdd_noiserd = s.fbdd;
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
    if (image->width == kWidth && image->height == kHeight && image->colors == 3 && image->bits == 16) {
        rgb.resize(size_t(kWidth) * kHeight * 3);
        std::memcpy(rgb.data(), image->data, rgb.size() * 2);
    }
    LibRaw::dcraw_clear_mem(image);
    return rgb;
}

std::vector<uint16_t> Ours(int32_t fbdd = 0)
{
    std::vector<uint16_t> rgb;
    EXPECT_TRUE(dcbscene::DemosaicWhole(Scene(), rgb, fbdd));
    return rgb;
}

}  // namespace

// Inside every patch (away from its edges by the reach of the passes) each pixel is the
// patch's colour to within the truncation of the floating-point passes; over the chart as a
// whole, edges included, the PSNR is at least 40 dB.
TEST(DcbKnownTruth, FlatPatchesWithinTruncationAndChartClose)
{
    const std::vector<uint16_t> rgb = Ours();
    const CScene& scene = Scene();
    int worst = 0;
    for (int32_t j = 0; j * CScene::kPatch < scene.Chart().bottom; ++j) {
        for (int32_t i = 0; i < scene.ChartColumns(); ++i) {
            const sRect inside = Inner({i * CScene::kPatch + kInset, j * CScene::kPatch + kInset,
                                        (i + 1) * CScene::kPatch - kInset, (j + 1) * CScene::kPatch - kInset});
            for (int32_t y = inside.top; y < inside.bottom; ++y)
                for (int32_t x = inside.left; x < inside.right; ++x)
                    for (int q = 0; q < 3; ++q)
                        worst = std::max(worst, std::abs(int(rgb[(size_t(y) * kWidth + x) * 3 + q]) -
                                                         int(scene.At(x, y, q))));
        }
    }
    // The passes work in floating point and truncate: a result a hair below its integer (such
    // as 33526.9999) comes back one lower, and the refinements compound that to two.
    EXPECT_LE(worst, 2);
    const double chart = Psnr(rgb, scene.Rgb(), kWidth, Inner(scene.Chart()));
    EXPECT_GE(chart, 40.0);
    RecordProperty("chart_psnr", std::to_string(chart));
}

// A flat patch shows LibRaw's output at our level (raw colour, linear, unit multipliers), so
// that the PSNRs compare like with like. Over the whole scene ours is set against LibRaw's DCB
// at the nearest settings and at others, with and without the noise-reducing pre-pass. Wanted:
// ours at least LibRaw's (its default DCB: at least LibRaw's less 0.5 dB). Where our
// enhancement passes (the full chroma pass above all) cost more than LibRaw's, ours falls
// short; those cases carry the shortfall measured (short), so that a further loss still fails.
TEST(DcbKnownTruth, AgainstLibRaw)
{
    {
        const std::vector<uint16_t> peer = LibRawDcb({2, 1, 0});
        ASSERT_FALSE(peer.empty());
        const int32_t x = CScene::kPatch + 16, y = CScene::kPatch + 16;
        for (int q = 0; q < 3; ++q)
            EXPECT_NEAR(peer[(size_t(y) * kWidth + x) * 3 + q], Scene().At(x, y, q), 2) << q;
    }
    struct sCase {
        int iterations;
        int enhance;
        int fbdd;
        double short_;  // dB below LibRaw allowed (see above)
    };
    static constexpr sCase kCases[] = {{2, 1, 0, 1.0}, {2, 0, 0, 0}, {4, 1, 0, 1.0},
                                       {0, 1, 0, 1.0}, {2, 1, 1, 0}, {2, 1, 2, 0.5}};
    for (const sCase& c : kCases) {
        const std::vector<uint16_t> peer = LibRawDcb({c.iterations, c.enhance, c.fbdd});
        ASSERT_FALSE(peer.empty());
        dcbtest::CScopedKeys keys({{"DCBiter", double(c.iterations)}, {"DCBenh", double(c.enhance)}});
        const double ours = Psnr(Ours(c.fbdd), Scene().Rgb(), kWidth, kWhole);
        const double theirs = Psnr(peer, Scene().Rgb(), kWidth, kWhole);
        std::printf("iterations %d enhance %d fbdd %d: ours %.2f dB, LibRaw %.2f dB\n", c.iterations, c.enhance,
                    c.fbdd, ours, theirs);
        EXPECT_GE(ours, theirs - c.short_) << c.iterations << " " << c.enhance << " " << c.fbdd;
    }
}

// Each statistics decider on the same scene stays within 1 dB of the default decider; decider
// 5 (whose covariance window weighs red, green and blue 5 : 12 : 4) loses about 2 dB on the
// slanted edges and the zone plate and is held to 2.5.
TEST(DcbKnownTruth, StatisticDecidersNearTheDefault)
{
    const double reference = Psnr(Ours(), Scene().Rgb(), kWidth, kWhole);
    struct sCase {
        int decide;
        double within;
    };
    for (const sCase c : {sCase{4, 1.0}, sCase{5, 2.5}, sCase{6, 1.0}, sCase{10, 1.0}}) {
        dcbtest::CScopedKeys keys({{"DcbDecide", double(c.decide)}});
        const double psnr = Psnr(Ours(), Scene().Rgb(), kWidth, kWhole);
        std::printf("DcbDecide %d: %.2f dB (default %.2f dB)\n", c.decide, psnr, reference);
        EXPECT_NEAR(psnr, reference, c.within) << c.decide;
    }
}

// The whole demosaic gives the same bits whichever way the default decider sums its windows:
// from running row sums with the vector costs, from the rows in scalar code, or site by site.
TEST(DcbKnownTruth, DefaultDeciderPathsGiveTheSameBits)
{
    const std::vector<uint16_t> rows = Ours();
    Dcb::LimitCandidateVectorWidth(0);
    const std::vector<uint16_t> scalar = Ours();
    Dcb::UseDeciderRows(false);
    const std::vector<uint16_t> sites = Ours();
    Dcb::UseDeciderRows(true);
    Dcb::LimitCandidateVectorWidth(512);
    ASSERT_EQ(rows.size(), size_t(kWidth) * kHeight * 3);
    EXPECT_TRUE(rows == scalar);
    EXPECT_TRUE(rows == sites);
}

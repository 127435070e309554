// The gradient interpolator through the dispatcher on a scene whose truth is known (colour
// chart, slanted edges, zone plate, mosaicked RGGB), against LibRaw's interpolations of the
// same mosaic written as a 3FR by our raw writer and read by LibRaw's file reader (raw colour,
// linear, unit multipliers): at least AHD's PSNR less 0.5 dB, and above PPG's, 20 pixels inside
// the border.

#include "processing/demosaic_interp/GGDirInterpolator.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"
#include "support/LibRawPeer.h"
#include "support/TempFolder.h"
#include "tests/rawfile/CaptureFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 320;
constexpr int32_t kBorder = 20;

const dcbscene::CScene& Scene()
{
    static const dcbscene::CScene scene(kWidth, kHeight);
    return scene;
}

/// The scene's mosaic written as a 3FR by our raw writer, for LibRaw's own file reader; empty
/// when it cannot be written.
std::string Written3fr(const lgtest::TempFolder& folder)
{
    CaptureTest::sCapture c;
    c.width = kWidth;
    c.height = kHeight;
    c.gps = false;
    const std::vector<uint16_t> mosaic = Scene().Mosaic();
    std::unique_ptr<CRawTiffHeader> header = CaptureTest::MakeCapture(c, mosaic);
    const std::string path = folder / "scene.3fr";
    auto out = CaptureTest::NewFile(path, false);
    if (out == nullptr || !header->WriteAllButTo(*out, nullptr, false, false, 10240, false, false))
        return {};
    return path;
}

std::vector<uint16_t> LibRawDemosaic(int quality, const std::string& file)
{
    return lgtest::LibRawDevelopFile(file, kWidth, kHeight, quality);
}

/// Ours over the whole scene: the border band the interpolator cannot fill is left 0 and
/// lies outside the measure.
std::vector<uint16_t> Ours(int16_t colorFilter)
{
    std::vector<uint16_t> mosaic = Scene().Mosaic();
    std::vector<uint16_t> inner;
    interptest::sRun r;
    r.colorFilter = colorFilter;
    EXPECT_EQ(interptest::Run(mosaic, kWidth, kHeight, CXRect(16, 16, kWidth - 16, kHeight - 16), inner, r), kVarOK);
    std::vector<uint16_t> rgb(size_t(kWidth) * kHeight * 3, 0);
    for (int32_t y = 16; y < kHeight - 16; ++y)
        std::copy_n(inner.begin() + int64_t(y - 16) * (kWidth - 32) * 3, (kWidth - 32) * 3,
                    rgb.begin() + (int64_t(y) * kWidth + 16) * 3);
    return rgb;
}

TEST(InterpKnownTruth, AgainstLibRawAhdAndPpg)
{
    const dcbscene::sRect inner = {kBorder, kBorder, kWidth - kBorder, kHeight - kBorder};
    lgtest::TempFolder folder;
    const std::string file = Written3fr(folder);
    ASSERT_FALSE(file.empty());
    double peer[5] = {};
    const char* names[5] = {"linear", "VNG", "PPG", "AHD", "DCB"};
    for (int q = 0; q < 5; ++q) {
        const std::vector<uint16_t> rgb = LibRawDemosaic(q, file);
        ASSERT_FALSE(rgb.empty()) << names[q];
        peer[q] = dcbscene::Psnr(rgb, Scene().Rgb(), kWidth, inner);
    }
    const double ours = dcbscene::Psnr(Ours(0), Scene().Rgb(), kWidth, inner);
    std::printf("ours %.2f dB; LibRaw linear %.2f, VNG %.2f, PPG %.2f, AHD %.2f, DCB %.2f\n", ours, peer[0], peer[1],
                peer[2], peer[3], peer[4]);
    EXPECT_GE(ours, peer[3] - 0.5);
    EXPECT_GT(ours, peer[2]);
    EXPECT_GT(ours, peer[0]);
    // Flat patches come back to within a few counts in their middle.
    const std::vector<uint16_t> rgb = Ours(0);
    const int32_t x = dcbscene::CScene::kPatch + 16, y = dcbscene::CScene::kPatch + 16;
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgb[(size_t(y) * kWidth + x) * 3 + c], Scene().At(x, y, c), 4) << c;
}

// The colour filter trades a little detail for smooth colour: on this noiseless scene it
// stays within 3 dB of the unfiltered result at strength 20.
TEST(InterpKnownTruth, ColourFilterKeepsTheScene)
{
    const dcbscene::sRect inner = {kBorder + 40, kBorder + 40, kWidth - kBorder - 40, kHeight - kBorder - 40};
    std::vector<uint16_t> mosaic = Scene().Mosaic();
    std::vector<uint16_t> plain = Ours(0);
    std::vector<uint16_t> filtered(size_t(kWidth) * kHeight * 3, 0);
    {
        std::vector<uint16_t> part;
        interptest::sRun r;
        r.colorFilter = 20;
        ASSERT_EQ(interptest::Run(mosaic, kWidth, kHeight, CXRect(40, 40, kWidth - 40, kHeight - 40), part, r), kVarOK);
        for (int32_t y = 40; y < kHeight - 40; ++y)
            std::copy_n(part.begin() + int64_t(y - 40) * (kWidth - 80) * 3, (kWidth - 80) * 3,
                        filtered.begin() + (int64_t(y) * kWidth + 40) * 3);
    }
    const double a = dcbscene::Psnr(plain, Scene().Rgb(), kWidth, inner);
    const double b = dcbscene::Psnr(filtered, Scene().Rgb(), kWidth, inner);
    std::printf("colour filter 0: %.2f dB, 20: %.2f dB\n", a, b);
    EXPECT_GT(b, a - 3);
}

}  // namespace

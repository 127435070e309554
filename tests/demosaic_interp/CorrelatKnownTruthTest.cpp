// The correlation demosaic on a scene whose truth is known (colour chart, slanted edges,
// tinted zone plate, mosaicked RGGB), without moire data, against LibRaw's AHD of the same
// mosaic (raw colour, linear, unit multipliers): at least AHD's PSNR less 1 dB, 20 pixels
// inside the border.

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "demosaic_dcb/DcbScene.h"
#include "support/LibRawPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 320;
constexpr int32_t kBorder = 20;

TEST(CorrelatKnownTruth, AgainstLibRawAhd)
{
    const dcbscene::CScene scene(kWidth, kHeight);
    const dcbscene::sRect inner = {kBorder, kBorder, kWidth - kBorder, kHeight - kBorder};
    const std::vector<uint16_t> ahd = lgtest::LibRawDevelop(scene.Mosaic(), kWidth, kHeight, 3);
    ASSERT_FALSE(ahd.empty());

    std::vector<uint16_t> bayer = scene.Mosaic();
    std::vector<uint16_t> rgb(size_t(kWidth) * kHeight * 3, 0);
    const double gains[3] = {1, 1, 1};
    CDemosaicCorrelat cdm(kWidth, kHeight, bayer.data(), CXRect(0, 0, kWidth, kHeight), 0, 1.0, 10, 0, 0, 0, gains,
                          rgb.data(), 0, 0xffff, nullptr, false, nullptr);
    ASSERT_TRUE(cdm.Run());
    const double ours = dcbscene::Psnr(rgb, scene.Rgb(), kWidth, inner);
    const double peer = dcbscene::Psnr(ahd, scene.Rgb(), kWidth, inner);
    std::printf("correlation demosaic %.2f dB, LibRaw AHD %.2f dB\n", ours, peer);
    EXPECT_GE(ours, peer - 1.0);
    // Every value inside the margins is filled.
    size_t open = 0;
    for (int32_t y = 8; y < kHeight - 8; ++y)
        for (int32_t x = 8; x < kWidth - 8; ++x)
            for (int c = 0; c < 3; ++c)
                open += rgb[(size_t(y) * kWidth + x) * 3 + c] == 0 && scene.At(x, y, c) != 0;
    EXPECT_EQ(open, 0u);
}

}  // namespace

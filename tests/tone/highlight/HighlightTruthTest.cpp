// A neutral ramp and a grey sphere, rendered in linear light, recorded through white-balance
// gains as a Bayer mosaic and clipped at the truncation level: where one channel clipped and
// the other two stayed valid, the passes rebuild it from them.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "HighlightSupport.h"
#include "core/image/GenImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using hltest::Make;
using hltest::sScene;
using hltest::sSetup;

namespace {

constexpr int kClip = 60000;
const std::array<double, 3> kGains = {2, 1, 1.5};

sSetup TruthSetup()
{
    sSetup s;
    s.gains = kGains;
    s.truncLevel = kClip;
    s.noCurveGain = true;
    return s;
}

enum class ePass { kBayerWithMap, kFast };

std::vector<uint16_t> Recover(ePass pass, const sScene& scene, std::vector<uint16_t> mosaic)
{
    auto hr = Make(TruthSetup());
    const int w = scene.width, h = scene.height;
    std::vector<uint16_t> out(size_t(w - 4) * size_t(h - 4));
    const CXRect srcRect(0, 0, w, h), dstRect(2, 2, w - 2, h - 2);
    if (pass == ePass::kFast) {
        EXPECT_TRUE(hr->RunBayerFast(mosaic.data(), srcRect, w, out.data(), dstRect, w - 4));
        return out;
    }
    auto map = GenerateBoMap(mosaic.data(), srcRect, w, hr->fBoAbs, 0, 0);
    EXPECT_NE(map, nullptr);
    EXPECT_TRUE(hr->RunBayer(mosaic.data(), srcRect, w, out.data(), dstRect, w - 4, {}, 1, {}, 1, map.get(), srcRect));
    return out;
}

}  // namespace

TEST(HighlightTruth, ClippedGreenIsRebuiltFromRedAndBlue)
{
    const sScene scene{256, 256, 120000};
    const auto mosaic = scene.Mosaic(kGains, kClip);
    auto hr = Make(TruthSetup());
    for (ePass pass : {ePass::kBayerWithMap, ePass::kFast}) {
        const auto out = Recover(pass, scene, mosaic);
        int checked = 0;
        for (int y = 3; y < scene.height - 3; ++y) {
            for (int x = 3; x < scene.width - 3; ++x) {
                // Every sample of the neighbourhood in one smooth region, green clipped at the
                // centre, red and blue valid all around.
                bool usable = scene.Luminance(x, y) / kGains[1] >= kClip;
                for (int dy = -1; dy <= 1 && usable; ++dy) {
                    for (int dx = -1; dx <= 1 && usable; ++dx) {
                        const int sx = x + dx, sy = y + dy;
                        const bool sameRegion = scene.InRamp(x, y) ? scene.InRamp(sx, sy) && scene.InRamp(sx, sy + 1)
                                                                   : scene.InSphere(sx, sy);
                        const double l = scene.Luminance(sx, sy);
                        usable = sameRegion && l / kGains[0] < hr->fBoAbs[0] && l / kGains[2] < hr->fBoAbs[2];
                    }
                }
                if (!usable)
                    continue;
                // Every channel, gained by its normalised gain, lands on half the luminance.
                const double truth = scene.Luminance(x, y) / 2;
                const double got = out[size_t(y - 2) * size_t(scene.width - 4) + size_t(x - 2)];
                EXPECT_NEAR(got, truth, 0.02 * truth) << int(pass) << " at " << x << "," << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 2000) << int(pass);
    }
}

TEST(HighlightTruth, WithoutClippingTheOutputIsTheGainedInput)
{
    const sScene scene{128, 128, 50000};
    const auto mosaic = scene.Mosaic(kGains, kClip);
    auto hr = Make(TruthSetup());
    for (ePass pass : {ePass::kBayerWithMap, ePass::kFast}) {
        const auto out = Recover(pass, scene, mosaic);
        for (int i = 0; i < scene.height - 4; ++i) {
            for (int j = 0; j < scene.width - 4; ++j) {
                const int colour = (i & 1) + (j & 1);
                const uint16_t raw = mosaic[size_t(i + 2) * size_t(scene.width) + size_t(j + 2)];
                ASSERT_EQ(out[size_t(i) * size_t(scene.width - 4) + size_t(j)],
                          uint16_t(raw * hr->fNormGain[colour]))
                    << int(pass) << " at " << j << "," << i;
            }
        }
    }
}

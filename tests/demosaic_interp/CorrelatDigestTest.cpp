// The correlation demosaic's whole output, pinned: Run over a table of small
// synthetic mosaics (even and odd sizes, areas inside and against the Bayer
// edges, gains, scale, white level, moire data off, uniform and varying) must
// give the same 64-bit digest of its output and of the white-balanced Bayer
// buffer as the plain code these digests were taken from. Any change to a pass
// or kernel that moves one sample by one shows here.

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "demosaic_dcb/DcbScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

uint64_t DigestOf(const std::vector<uint16_t>& v)
{
    uint64_t h = 1469598103934665603ull;
    for (const uint16_t x : v) {
        h = (h ^ (x & 0xff)) * 1099511628211ull;
        h = (h ^ (x >> 8)) * 1099511628211ull;
    }
    return h;
}

enum class eDigestScene { kNoise, kZonePlate, kEdges, kFlatWithSpots };

// A mosaic of the scene: each Bayer site takes its colour's share of a grey
// pattern, so green and the site's colour keep ratios that the kernels can
// follow, with noise on top.
std::vector<uint16_t> DigestMosaic(eDigestScene scene, int32_t w, int32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(w) * h);
    static constexpr double kShare[3] = {0.55, 1.0, 0.4};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int colour = ((x ^ y) & 1) != 0 ? 1 : (y & 1) == 0 ? 0 : 2;
            double v = 0;
            switch (scene) {
            case eDigestScene::kNoise:
                v = rng() % 4 == 0 ? double(rng() % 65536) : 500.0 + rng() % 3000;
                break;
            case eDigestScene::kZonePlate: {
                const double dx = x - w * 0.4, dy = y - h * 0.6;
                v = 9000 + 8000 * std::cos((dx * dx + dy * dy) * 0.05) + double(rng() % 200);
                break;
            }
            case eDigestScene::kEdges:
                v = ((x + 2 * y) % 23 < 11 ? 3000 : 20000) + ((x * 3 + y) % 17 < 5 ? 9000 : 0) + double(rng() % 60);
                break;
            case eDigestScene::kFlatWithSpots:
                v = rng() % 29 == 0 ? 40000.0 + rng() % 25000 : 6000.0 + rng() % 40;
                break;
            }
            m[size_t(y) * w + x] = uint16_t(std::min(v * kShare[colour], 65535.0));
        }
    return m;
}

// Moire data whose mask and chroma vary from cell to cell, so that the moire
// weights take every branch (none, partial, full) and the grid interpolation
// sees mixed corner flags.
struct sDigestMoire {
    static inline uint32_t seed = 0;
    static inline bool uniform = false;
};

class CDigestMoireSource : public CCorrelatMoireSource {
public:
    CDigestMoireSource(int32_t w, int32_t h, int32_t g) : fW(w), fH(h), fG(g) {}
    std::unique_ptr<CGenImage> CreateMoireMask() override
    {
        const int32_t cw = (fW + fG - 1) / fG, ch = (fH + fG - 1) / fG;
        auto mask = std::make_unique<CGenImage>(cw, ch, 1, 0, CGenImage::kZeroed, nullptr);
        std::mt19937 rng(sDigestMoire::seed);
        for (size_t k = 0; k < size_t(cw) * ch; ++k)
            mask->fBuffer.pC[k] = sDigestMoire::uniform ? uint8_t(30) : uint8_t(rng() % 36);
        return mask;
    }
    std::unique_ptr<CGenImage> CreateMoireChroma(CGenImage& mask, CBayerGridMap& grid) override
    {
        std::mt19937 rng(sDigestMoire::seed + 1);
        for (float& v : grid.fData)
            v = float(0.2 + (rng() % 300) / 100.0);
        auto chroma = std::make_unique<CGenImage>(mask.fWidth, mask.fHeight, 2, 5, CGenImage::kZeroed, nullptr);
        for (size_t k = 0; k < size_t(mask.fWidth) * mask.fHeight * 2; ++k)
            chroma->fBuffer.pF[k] = float(0.3 + (rng() % 250) / 100.0);
        return chroma;
    }
    int32_t fW, fH, fG;
};

std::unique_ptr<CCorrelatMoireSource> DigestMoireFactory(CMosaicImage& bayer, int32_t level, const CXRect&, bool,
                                                         CTaskQueues*, double, double)
{
    return std::make_unique<CDigestMoireSource>(bayer.fWidth, bayer.fHeight, level < 5 ? 2 : 4);
}

struct sDigestCase {
    const char* name;
    eDigestScene scene;
    int32_t w, h;                  // Bayer buffer
    int32_t left, top, outW, outH; // output area
    int32_t moire;                 // moire level (0: none)
    bool uniformMoire;
    double gainR, gainB, scale;
    int32_t white;
    uint64_t rgbDigest, bayerDigest;
};

class CorrelatDigest : public ::testing::Test {
protected:
    void TearDown() override { SetCorrelatMoireFactory(nullptr); }
};

TEST_F(CorrelatDigest, RunMatchesThePinnedOutputs)
{
    const sDigestCase cases[] = {
        {"noise 48x48", eDigestScene::kNoise, 48, 48, 0, 0, 48, 48, 0, false, 1, 1, 1, 0xffff, 0x0503c45441859407ull,
         0xf21644323a1b5908ull},
        {"noise 37x53 odd", eDigestScene::kNoise, 37, 53, 0, 0, 37, 53, 0, false, 1.7, 2.3, 1, 0xffff,
         0x8c1dd129a6e358d8ull, 0xec5f8a4f11bbb906ull},
        {"zone plate 64x64", eDigestScene::kZonePlate, 64, 64, 0, 0, 64, 64, 0, false, 1, 1, 1, 0xffff,
         0x552ea634e8f4ab01ull, 0x2939526237b7dd3cull},
        {"zone plate 71x45 odd, gains", eDigestScene::kZonePlate, 71, 45, 0, 0, 71, 45, 0, false, 2.1, 1.6, 1, 0xffff,
         0xd75f3b75e940192cull, 0x7624c653d1aa3ceeull},
        {"zone plate inner area", eDigestScene::kZonePlate, 80, 72, 9, 7, 50, 48, 0, false, 1, 1, 1, 0xffff,
         0x8e2da775fa1ab089ull, 0x2111123aafeee225ull},
        {"zone plate area past the edges", eDigestScene::kZonePlate, 60, 58, 13, 11, 70, 70, 0, false, 1, 1, 1.5,
         0xffff, 0x863d619891f6afcbull, 0x6c1b49fd03fef53full},
        {"edges 96x40", eDigestScene::kEdges, 96, 40, 0, 0, 96, 40, 0, false, 1.3, 1.9, 1, 0xffff,
         0x6454f6e77ab38e47ull, 0xc447bc773c6b5dc0ull},
        {"edges 33x77 odd, white level", eDigestScene::kEdges, 33, 77, 0, 0, 33, 77, 0, false, 1, 1, 0.5, 20000,
         0x24457788215c7303ull, 0xd3b30710b845441aull},
        {"spots 52x50", eDigestScene::kFlatWithSpots, 52, 50, 0, 0, 52, 50, 0, false, 1, 1, 1, 0xffff,
         0xfed3d04b83bd16adull, 0xf8d2295785fbaac0ull},
        {"zone plate, moire 2 varying", eDigestScene::kZonePlate, 64, 60, 0, 0, 64, 60, 2, false, 1, 1, 1, 0xffff,
         0x49cc92ceac87de04ull, 0x3a15d68a3ff3fd5bull},
        {"zone plate 67x59, moire 6 varying", eDigestScene::kZonePlate, 67, 59, 0, 0, 67, 59, 6, false, 1.4, 1.2, 1,
         0xffff, 0xd52a477432d2a912ull, 0xccfa0521df6f791dull},
        {"noise, moire 1 uniform", eDigestScene::kNoise, 48, 44, 0, 0, 48, 44, 1, true, 1, 1, 1, 0xffff,
         0xc43698c9fe72842eull, 0x8f0b65b9f1b07d0eull},
        {"edges inner area, moire 3 varying", eDigestScene::kEdges, 70, 66, 5, 6, 52, 50, 3, false, 1.5, 2, 1, 0xffff,
         0x10eccb6c4caf256full, 0x318a7c1143783e0aull},
        {"spots, moire 2 varying", eDigestScene::kFlatWithSpots, 45, 47, 0, 0, 45, 47, 2, false, 1, 1, 1, 0xffff,
         0x186afea0e02592baull, 0xd9c6a47fb56fc3ccull},
    };
    uint32_t seed = 100;
    for (const sDigestCase& c : cases) {
        ++seed;
        std::vector<uint16_t> bayer = DigestMosaic(c.scene, c.w, c.h, seed);
        std::vector<uint16_t> rgb(size_t(c.outW) * c.outH * 3, 0);
        const double gains[3] = {c.gainR, 1.0, c.gainB};
        sDigestMoire::seed = seed;
        sDigestMoire::uniform = c.uniformMoire;
        SetCorrelatMoireFactory(c.moire > 0 ? &DigestMoireFactory : nullptr);
        CDemosaicCorrelat cdm(c.w, c.h, bayer.data(), CXRect(0, 0, c.outW, c.outH), c.left, c.scale, 10, c.top, 0,
                              c.moire, gains, rgb.data(), 0, c.white, nullptr, false, nullptr);
        ASSERT_TRUE(cdm.Run()) << c.name;
        if (c.moire > 0) {
            EXPECT_NE(cdm.fMoireMask, nullptr) << c.name;
        }
        const uint64_t dr = DigestOf(rgb), db = DigestOf(bayer);
        EXPECT_EQ(dr, c.rgbDigest) << c.name;
        EXPECT_EQ(db, c.bayerDigest) << c.name;
        if (dr != c.rgbDigest || db != c.bayerDigest)
            std::printf("%s: 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull\n", c.name, dr, db);
    }
}

// Objects run one after another on a thread share its kept work plane: what one leaves there
// must not reach the next. A run of the flat scene with spots (whose flat sites the green pass
// skips, leaving their codes as found) after a run of noise of the same size gives what it
// gives first.
TEST_F(CorrelatDigest, RunAfterAnotherRunGivesItsOwnOutput)
{
    constexpr int32_t kW = 52, kH = 50;
    const double gains[3] = {1, 1, 1};
    auto run = [&](eDigestScene scene, uint32_t seed) {
        std::vector<uint16_t> bayer = DigestMosaic(scene, kW, kH, seed);
        std::vector<uint16_t> rgb(size_t(kW) * kH * 3, 0);
        CDemosaicCorrelat cdm(kW, kH, bayer.data(), CXRect(0, 0, kW, kH), 0, 1.0, 10, 0, 0, 0, gains, rgb.data(), 0,
                              0xffff, nullptr, false, nullptr);
        EXPECT_TRUE(cdm.Run());
        return rgb;
    };
    const std::vector<uint16_t> first = run(eDigestScene::kFlatWithSpots, 5);
    run(eDigestScene::kNoise, 6);
    EXPECT_EQ(run(eDigestScene::kFlatWithSpots, 5), first);
}

// The benchmark's scene (chart, slanted edges, zone plate) as one tile, whole
// and as an area inside its source like the benchmark's tiles.
TEST_F(CorrelatDigest, SceneTileMatchesThePinnedOutput)
{
    const dcbscene::CScene scene(176, 144, false);
    struct sArea {
        int32_t left, top, outW, outH;
        uint64_t rgbDigest;
    };
    const sArea areas[] = {{0, 0, 176, 144, 0x9f2f42efe07ad03dull}, {10, 10, 156, 124, 0x3822dbf1e65e93e9ull}};
    for (const sArea& a : areas) {
        std::vector<uint16_t> bayer = scene.Mosaic();
        std::vector<uint16_t> rgb(size_t(a.outW) * a.outH * 3, 0);
        const double gains[3] = {1, 1, 1};
        CDemosaicCorrelat cdm(176, 144, bayer.data(), CXRect(0, 0, a.outW, a.outH), a.left, 1.0, 10, a.top, 0, 0, gains,
                              rgb.data(), 0, 0xffff, nullptr, false, nullptr);
        ASSERT_TRUE(cdm.Run());
        const uint64_t d = DigestOf(rgb);
        EXPECT_EQ(d, a.rgbDigest) << a.left;
        if (d != a.rgbDigest)
            std::printf("scene at %d: 0x%016" PRIx64 "ull\n", a.left, d);
    }
}

} // namespace

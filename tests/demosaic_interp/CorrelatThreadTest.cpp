// Eight correlation-demosaic objects on eight threads, one per tile as the moire stage runs
// them, give the results of the same tiles on one thread, bit for bit. Each object works in
// place on its own copy of the tile's source area (the ThreadSanitizer build runs this).

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "demosaic_dcb/DcbScene.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 320;
constexpr int32_t kMargin = 16;

struct sTile {
    CXRect out;  // in the scene
    CXRect source;
    std::vector<uint16_t> bayer;
    std::vector<uint16_t> rgb;
    bool ok = false;
};

std::vector<sTile> MakeTiles(const std::vector<uint16_t>& mosaic)
{
    std::vector<sTile> tiles;
    for (int32_t ty = 0; ty < 2; ++ty)
        for (int32_t tx = 0; tx < 4; ++tx) {
            sTile t;
            t.out = CXRect(tx * 128, ty * 160, tx * 128 + 128, ty * 160 + 160);
            // The source area keeps the Bayer phase: margins of an even size.
            t.source = CXRect(std::max(t.out.left - kMargin, 0), std::max(t.out.top - kMargin, 0),
                              std::min(t.out.right + kMargin, kWidth), std::min(t.out.bottom + kMargin, kHeight));
            const int32_t w = t.source.right - t.source.left;
            for (int32_t y = t.source.top; y < t.source.bottom; ++y)
                t.bayer.insert(t.bayer.end(), mosaic.begin() + int64_t(y) * kWidth + t.source.left,
                               mosaic.begin() + int64_t(y) * kWidth + t.source.left + w);
            t.rgb.assign(size_t(128) * 160 * 3, 0);
            tiles.push_back(std::move(t));
        }
    return tiles;
}

void RunTile(sTile& t)
{
    const double gains[3] = {1.6, 1.0, 1.3};
    CDemosaicCorrelat cdm(t.source.right - t.source.left, t.source.bottom - t.source.top, t.bayer.data(),
                          CXRect(0, 0, 128, 160), t.out.left - t.source.left, 1.0, 10, t.out.top - t.source.top, 0, 0,
                          gains, t.rgb.data(), 0, 0xffff, nullptr, false, nullptr);
    t.ok = cdm.Run();
}

TEST(CorrelatThreads, EightTilesOnEightThreadsEqualOneThread)
{
    const dcbscene::CScene scene(kWidth, kHeight);
    const std::vector<uint16_t> mosaic = scene.Mosaic();
    std::vector<sTile> serial = MakeTiles(mosaic), parallel = MakeTiles(mosaic);
    for (sTile& t : serial)
        RunTile(t);
    std::vector<std::thread> threads;
    for (sTile& t : parallel)
        threads.emplace_back([&t]() { RunTile(t); });
    for (std::thread& th : threads)
        th.join();
    for (size_t k = 0; k < serial.size(); ++k) {
        EXPECT_TRUE(serial[k].ok && parallel[k].ok) << k;
        EXPECT_EQ(serial[k].rgb, parallel[k].rgb) << k;
        EXPECT_EQ(serial[k].bayer, parallel[k].bayer) << k;
    }
    // Interior tiles are filled inside their margins: the tiles really ran.
    size_t filled = 0;
    for (const uint16_t v : serial[1].rgb)
        filled += v != 0;
    EXPECT_GT(filled, serial[1].rgb.size() * 9 / 10);
}

}  // namespace

// Chain tiles of the demosaic stage pulled on eight threads at once give the pixels the same
// tiles give on one thread, at colour-filter strengths 0, 20 and 45: the stage and the
// dispatcher keep their state in the call.

#include "processing/demosaic_dcb/DemosaicFilter.h"

#include "processing/core/ImageProcessor.h"
#include "demosaic_stages/StageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Four tiles across and three down (96 + 96 + 64 rows, so the last ones are short): 12 in all.
constexpr int32_t kW = 384, kH = 256, kTile = 96;

std::vector<uint16_t> Render(int32_t colorFilter, int32_t threads)
{
    const std::vector<uint16_t> mosaic = dcbscene::CScene(kW, kH, false).Mosaic();
    // One processor and one stage serve all the threads, so state kept in them between calls could
    // show as differing pixels.
    CImageProcessor processor;
    processor.AddFilter(std::make_shared<stagetest::CMosaicSource>(mosaic, kW, kH));
    processor.AddFilter(
        std::make_shared<CDemosaicFilter>(CVector3(1.2, 1, 1.4), colorFilter, 0, CXPoint(0, 0), false, 1.0, 0.0, 8.0,
                                          0.0, nullptr));
    std::vector<CXRect> tiles;
    for (int32_t y = 0; y < kH; y += kTile)
        for (int32_t x = 0; x < kW; x += kTile)
            tiles.emplace_back(x, y, std::min(x + kTile, kW), std::min(y + kTile, kH));
    std::vector<uint16_t> rgb(size_t(kW) * kH * 3, 0);
    // Hands each tile to one thread. A worker stops at its first index past the end, so the
    // counter runs beyond 12.
    std::atomic<size_t> next{0};
    std::atomic<int32_t> failures{0};
    auto work = [&] {
        for (size_t i = next++; i < tiles.size(); i = next++) {
            // Made anew for each tile, so no two threads share a context.
            CFilterContext context(kW, kH, kW, kH, {0, 0}, nullptr, 0xFFFF);
            std::shared_ptr<CBufferedImage> out =
                processor.GetLastFilter()->Filter(tiles[i], nullptr, nullptr, &context);
            if (out == nullptr) {
                ++failures;
                continue;
            }
            // No lock is needed: the tiles do not overlap, so the threads fill different samples.
            stagetest::Place(*out, tiles[i], rgb, kW);
        }
    };
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < threads; ++t)
        pool.emplace_back(work);
    // The workers refer to locals of this function, so they must end before the results are read
    // and before it returns.
    for (std::thread& t : pool)
        t.join();
    // A failed tile leaves zeros, and zeros in both runs would compare equal; this count catches
    // that.
    EXPECT_EQ(failures.load(), 0);
    return rgb;
}

TEST(DemosaicTilesThreads, EightThreadsEqualOne)
{
    for (int32_t strength : {0, 20, 45}) {
        const std::vector<uint16_t> one = Render(strength, 1);
        const std::vector<uint16_t> eight = Render(strength, 8);
        EXPECT_TRUE(one == eight) << "strength " << strength;
    }
}

}  // namespace

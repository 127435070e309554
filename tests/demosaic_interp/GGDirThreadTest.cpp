// The dispatcher on eight threads: output bands, each its own call, equal one call over the
// whole mosaic bit for bit (the vector interpolator by default).

#include "processing/demosaic_interp/GGDirInterpolator.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

std::vector<uint16_t> Dispatched(std::vector<uint16_t>& mosaic, int32_t w, int32_t h, int16_t colorFilter,
                                 const CXRect& out)
{
    std::vector<uint16_t> rgb;
    interptest::sRun r;
    r.colorFilter = colorFilter;
    EXPECT_EQ(interptest::Run(mosaic, w, h, out, rgb, r), kVarOK);
    return rgb;
}

// Tiles of 512 with their margins; each call keeps its own planes.
TEST(GradientInterpolateSSE2, EightThreadsEqualOne)
{
    const int32_t w = 1200, h = 1040;
    const dcbscene::CScene scene(w, h);
    std::vector<uint16_t> mosaic = scene.Mosaic();
    for (int16_t cf : {int16_t(0), int16_t(20)}) {
        const std::vector<uint16_t> whole = Dispatched(mosaic, w, h, cf, CXRect(0, 0, w, h));
        std::vector<std::vector<uint16_t>> bands(8);
        std::vector<std::thread> threads;
        const int32_t band = h / 8;
        for (int32_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                std::vector<uint16_t> copy = mosaic;
                bands[size_t(t)] = Dispatched(copy, w, h, cf, CXRect(0, t * band, w, (t + 1) * band));
            });
        for (auto& t : threads)
            t.join();
        for (int32_t t = 0; t < 8; ++t) {
            const auto first = whole.begin() + int64_t(t) * band * w * 3;
            EXPECT_TRUE(std::equal(bands[size_t(t)].begin(), bands[size_t(t)].end(), first)) << "band " << t << " cf " << cf;
        }
    }
}

}  // namespace

// The demosaic stage runs one DCB object per tile, several tiles at once: the scene cut into
// tiles with 16-pixel margins and demosaiced on 8 threads equals the same tiles on one
// thread, bit for bit.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "core/foundation/TaskParallel.h"
#include "demosaic_dcb/DcbScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

std::vector<uint16_t> DemosaicTiles(const dcbscene::CScene& scene, const std::vector<dcbscene::sTile>& tiles,
                                    uint32_t threads, int& failures)
{
    const std::vector<uint16_t> mosaic = scene.Mosaic();
    std::vector<uint16_t> rgb(size_t(scene.Width()) * scene.Height() * 3, 0);
    std::atomic<int> failed{0};
    // Each tile writes only its own output rectangle.
    RunParallel(uint32_t(tiles.size()), threads, "DcbTileTest", [&](uint32_t i) {
        if (!dcbscene::DemosaicTile(mosaic, scene.Width(), tiles[i], rgb))
            ++failed;
    });
    failures = failed.load();
    return rgb;
}

}  // namespace

TEST(DcbTiles, EightThreadsEqualOne)
{
    const dcbscene::CScene scene(384, 256);
    const std::vector<dcbscene::sTile> tiles = dcbscene::CutTiles(scene.Width(), scene.Height(), 96, 64);
    ASSERT_EQ(tiles.size(), 16u);
    int failuresOne = 0;
    int failuresEight = 0;
    const std::vector<uint16_t> one = DemosaicTiles(scene, tiles, 1, failuresOne);
    const std::vector<uint16_t> eight = DemosaicTiles(scene, tiles, 8, failuresEight);
    EXPECT_EQ(failuresOne, 0);
    EXPECT_EQ(failuresEight, 0);
    EXPECT_TRUE(one == eight);
    // The tiles cover the image: no pixel stays at the 0 it started with in all three values.
    int blank = 0;
    for (size_t p = 0; p < one.size() / 3; ++p)
        blank += one[p * 3] == 0 && one[p * 3 + 1] == 0 && one[p * 3 + 2] == 0 ? 1 : 0;
    EXPECT_EQ(blank, 0);
}

// Tiles large enough for their pass blocks to be kept: threads that take and give back the kept
// block at once, the second time over blocks the first left full of another tile's values,
// still give the single thread's result.
TEST(DcbTiles, KeptBlocksSharedByThreads)
{
    const dcbscene::CScene scene(640, 512);
    const std::vector<dcbscene::sTile> tiles = dcbscene::CutTiles(scene.Width(), scene.Height(), 320, 256);
    ASSERT_EQ(tiles.size(), 4u);
    int failures = 0;
    const std::vector<uint16_t> one = DemosaicTiles(scene, tiles, 1, failures);
    EXPECT_EQ(failures, 0);
    for (int run = 0; run < 2; ++run) {
        const std::vector<uint16_t> four = DemosaicTiles(scene, tiles, 4, failures);
        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(one == four) << run;
    }
}

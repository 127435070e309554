#include "core/foundation/TaskParallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct sBand {
    uint32_t worker;
    int32_t top, bottom;
};

// Every band of a run, and whether two bands that ran at once ever had the same worker.
struct sBandRun {
    std::vector<sBand> bands;
    bool workerShared = false;
};

sBandRun Deal(int32_t first, int32_t end, uint32_t threads, int32_t minRows)
{
    sBandRun run;
    std::mutex lock;
    std::vector<std::atomic<int>> busy(64);
    RunParallelBands(first, end, threads, minRows, "Test Bands", [&](uint32_t worker, int32_t top, int32_t bottom) {
        if (worker >= busy.size() || busy[worker].fetch_add(1) != 0)
            run.workerShared = true;
        {
            const std::lock_guard<std::mutex> hold(lock);
            run.bands.push_back({worker, top, bottom});
        }
        if (worker < busy.size())
            busy[worker].fetch_sub(1);
    });
    std::sort(run.bands.begin(), run.bands.end(), [](const sBand& a, const sBand& b) { return a.top < b.top; });
    return run;
}

// The bands tile the rows in order, start a multiple of minRows from first, shrink towards the
// end and name workers below the thread count.
TEST(RunParallelBands, BandsTileTheRowsInShrinkingSteps)
{
    struct sCase {
        int32_t first, end;
        uint32_t threads;
        int32_t minRows;
    };
    const sCase cases[] = {
        {0, 4996, 8, 16}, {2, 4094, 8, 4}, {0, 7, 8, 16}, {-5, 3, 3, 2},
        {10, 11, 4, 1},   {0, 1000, 1, 8}, {0, 333, 0, 0}, {0, 64, 16, 16},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.end << ", " << c.threads << " threads, min "
                                        << c.minRows);
        const sBandRun run = Deal(c.first, c.end, c.threads, c.minRows);
        EXPECT_FALSE(run.workerShared);
        ASSERT_FALSE(run.bands.empty());
        const int32_t least = std::max(c.minRows, 1);
        const uint32_t width = c.threads == 0 ? GetParallelWidth() : c.threads;
        int32_t row = c.first;
        for (size_t b = 0; b < run.bands.size(); ++b) {
            const sBand& band = run.bands[b];
            EXPECT_EQ(band.top, row);
            EXPECT_LT(band.top, band.bottom);
            EXPECT_EQ((band.top - c.first) % least, 0);
            EXPECT_LT(band.worker, width);
            if (b + 1 < run.bands.size()) {
                EXPECT_EQ((band.bottom - band.top) % least, 0);
                EXPECT_GE(band.bottom - band.top, run.bands[b + 1].bottom - run.bands[b + 1].top);
            }
            row = band.bottom;
        }
        EXPECT_EQ(row, c.end);
    }
}

TEST(RunParallelBands, LargeRangesStartWithLargeBands)
{
    const sBandRun run = Deal(0, 4996, 8, 16);
    // A sixteenth of the rows, rounded down to the step, then down to the step at the end.
    EXPECT_EQ(run.bands.front().bottom - run.bands.front().top, 304);
    EXPECT_EQ(run.bands[run.bands.size() - 2].bottom - run.bands[run.bands.size() - 2].top, 16);
    EXPECT_LT(run.bands.size(), 4996u / 64);
}

TEST(RunParallelBands, EmptyRangesRunNothing)
{
    for (int32_t end : {0, -3}) {
        RunParallelBands(0, end, 4, 8, "Test Bands", [](uint32_t, int32_t, int32_t) { FAIL(); });
    }
}

}  // namespace

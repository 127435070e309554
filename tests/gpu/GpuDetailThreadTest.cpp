// The rotation filter's Lanczos table, first asked for on many threads at once: one table.
#include "processing/gpu/RotateSharpenFilters.h"

#include "processing/gpu/CIContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace cimg;

TEST(LanczosTable, FirstRequestsOnManyThreadsMakeOneTable)
{
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<const Sampler*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Every thread asks as soon as all are ready.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            seen[size_t(t)] = &LanczosRotateFilter::lanczosTable();
        });
    for (std::thread& t : threads)
        t.join();
    for (const Sampler* s : seen)
        EXPECT_EQ(s, seen[0]);
    // A whole table: every phase's eight weights add up to 1.
    std::vector<float> rows(512 * 2 * 4);
    ASSERT_TRUE(Context(false).render(seen[0]->image(), {0, 0, 512, 2}, rows.data(), 512 * 16, ePixelFormat::kRGBAf,
                                      nullptr));
    for (size_t i = 0; i < 512; ++i) {
        float sum = 0;
        for (size_t j = 0; j < 8; ++j)
            sum += rows[((j / 4) * 512 + i) * 4 + j % 4];
        ASSERT_NEAR(sum, 1.0f, 1e-5) << i;
    }
}

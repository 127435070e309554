// Clarity on the areas of one image from eight threads at once, sharing one precomputed
// pyramid (read only) and the clarity cache entry: the areas come out as on one thread.
#include "processing/tone/clarity/Clarity.h"

#include "ClarityAreaSupport.h"
#include "processing/tone/clarity/ClarityShared.h"
#include "processing/tone/clarity/LaplacianPyramid.h"
#include "processing/tone/clarity/PyramidCol.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

TEST(ClarityThreads, AreasOnEightThreadsAsOnOne)
{
    const int32_t w = 256, h = 192;
    const auto gray = lgtest::TexturedGray(w, h, 2000, 52000, 2500, 5.0);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1.0, 0.8, 0.65);
    auto col = std::make_shared<CPyramidCol>();
    // Built once before any thread starts; every later call shares this pyramid.
    ASSERT_GT(CClarity(100, nullptr).CreatePyramidCol(*gray, 1, 4, col, 7000), 0);

    std::vector<CXRect> areas;
    // Steps of 64 over 256 x 192 give 4 x 3 = 12 areas, more than the eight threads, so some
    // threads take several. The margin makes neighbours overlap and pushes the outer areas past
    // the image.
    for (int32_t y = 0; y < h; y += 64)
        for (int32_t x = 0; x < w; x += 64)
            areas.push_back(GetClarityMargin(CXRect(x, y, x + 64, y + 64)));
    // Each area's samples, edges repeated where the margin reaches past the image.
    auto cut = [&](const CXRect& r) {
        std::vector<uint16_t> part;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                // Clamping repeats the border: x = -16 reads column 0 and x = 260 reads column
                // 255.
                const size_t i = size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1));
                part.insert(part.end(), rgb.begin() + long(3 * i), rgb.begin() + long(3 * i + 3));
            }
        return part;
    };
    // Each call owns its samples, CClarity object and masks, and the samples are filtered in
    // place. Only the pyramid is common to the calls.
    auto filter = [&](size_t i) {
        std::vector<uint16_t> samples = cut(areas[i]);
        CClarity clarity(60, nullptr);
        // A separate pointer object per call, so threads never hand the same shared_ptr variable
        // to the filter.
        std::shared_ptr<CPyramidCol> pyramid = col;
        // One mask value per pixel, 0, 10 or 20 depending on the area, so the areas do not all run
        // with the same mask.
        std::vector<float> clarityMask(samples.size() / 3, float(i % 3) * 10), shadowMask, recoveryMask;
        clarity.LaplacianFilterI(samples.data(), areas[i], areas[i], pyramid, 60, 1.0, 2, 25, 15, clarityMask,
                                 shadowMask, recoveryMask, 7000, w, h, false);
        return samples;
    };
    std::vector<std::vector<uint16_t>> serial;
    for (size_t i = 0; i < areas.size(); ++i)
        serial.push_back(filter(i));

    // Sized before the threads start: each one writes only its own elements, and the outer vector
    // never reallocates under them.
    std::vector<std::vector<uint16_t>> parallel(areas.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            pthread_setname_np(pthread_self(), "clarity test");
            // fetch_add hands out each index once, so no area is filtered twice; a thread stops at
            // the first index past the last area.
            for (size_t i; (i = next.fetch_add(1)) < areas.size();) {
                parallel[i] = filter(i);
                // The cache entry is shared state too: replaced under its mutex.
                CMutexProtector lock(LaplacianCacheMutex());
                LaplacianCacheEntry() = std::make_shared<_LaplacianCache>();
            }
        });
    // All threads must have finished before their results are read below.
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < areas.size(); ++i)
        EXPECT_EQ(parallel[i], serial[i]) << i;
    CMutexProtector lock(LaplacianCacheMutex());
    EXPECT_NE(LaplacianCacheEntry(), nullptr);
    // The entry outlives this test, so it is emptied again; the cache test expects to find it
    // null.
    LaplacianCacheEntry().reset();
}

}  // namespace

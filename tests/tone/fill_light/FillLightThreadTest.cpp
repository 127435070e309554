// One fill-light map applied by four threads to row bands of an image, each with a CClarify
// of its own, gives the bits of one call over the whole image.
#include "processing/tone/fill_light/FillLight.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

TEST(FillLightThreads, RowBandsEqualOneCall)
{
    const int width = 64, height = 48, threads = 4;
    std::vector<uint16_t> image(size_t(width) * height * 3);
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> sample(0, 45000);
    for (uint16_t& v : image)
        v = uint16_t(sample(rng));
    const auto map = CreateClarifyMap(image.data(), width, height, CVector3(1.2, 1, 1.4), 90, 40);
    ASSERT_NE(map, nullptr);

    std::vector<uint16_t> whole = image;
    ApplyFillLightWithMap(whole.data(), CXRect(0, 0, width, height), height, map, CVector3(1.2, 1, 1.4));
    ASSERT_NE(whole, image);

    std::vector<uint16_t> banded = image;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const int y0 = height * t / threads, y1 = height * (t + 1) / threads;
            ApplyFillLightWithMap(banded.data() + size_t(y0) * width * 3, CXRect(0, y0, width, y1), height, map,
                                  CVector3(1.2, 1, 1.4));
        });
    for (std::thread& th : pool)
        th.join();
    EXPECT_EQ(banded, whole);
}

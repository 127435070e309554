#include "core/foundation/ImageCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tCache = CImageCacheTemplate<unsigned char>;

std::unique_ptr<unsigned char[]> Filled(size_t n, unsigned char v)
{
    auto b = std::make_unique<unsigned char[]>(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(v + i);
    return b;
}

// Adds a w x 1 item of one component.
int32_t Add(tCache& cache, const std::string& name, uint32_t bytes, int32_t value = 0)
{
    auto b = Filled(bytes, 1);
    return cache.AddItem(name, bytes, 1, b, 1, value, true);
}

TEST(ImageCache, ItemTakesOverOrCopies)
{
    auto mine = Filled(12, 7);
    CImageCacheItem<unsigned char> copied(2, 2, mine, 3, 5, false);
    ASSERT_NE(mine, nullptr) << "the caller keeps its buffer";
    ASSERT_NE(copied.buffer, nullptr);
    EXPECT_NE(copied.buffer.get(), mine.get());
    EXPECT_EQ(copied.buffer[11], mine[11]);
    EXPECT_EQ(copied.GetByteSize(), 12u);
    EXPECT_EQ(copied.value, 5);

    unsigned char* raw = mine.get();
    CImageCacheItem<unsigned char> taken(2, 2, mine, 3, 0, true);
    EXPECT_EQ(mine, nullptr) << "the caller's pointer is cleared";
    EXPECT_EQ(taken.buffer.get(), raw);

    std::unique_ptr<unsigned char[]> none;
    CImageCacheItem<unsigned char> empty(100, 100, none, 3, 0, false);
    EXPECT_EQ(empty.buffer, nullptr);
    EXPECT_EQ(empty.width + empty.height + empty.components, 0u);

    auto wide = std::make_unique<unsigned short[]>(6);
    CImageCacheItem<unsigned short> deep(3, 1, wide, 2, 0, false);
    EXPECT_EQ(deep.GetByteSize(), 12u) << "16-bit samples count two bytes each";
}

TEST(ImageCache, AddReplacesAndCounts)
{
    tCache cache("test", 3, 0, nullptr);
    auto b = Filled(2 * 2 * 3, 0);
    EXPECT_EQ(cache.AddItem("a", 2, 2, b, 0, 9, false), 0) << "components 0 takes the default";
    EXPECT_EQ(cache.GetItem("a")->components, 3u);
    EXPECT_EQ(cache.GetTotalSize(), 12u);
    EXPECT_EQ(Add(cache, "a", 40), 0);
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_EQ(cache.GetTotalSize(), 40u) << "the replaced item's bytes leave the total";
    EXPECT_EQ(cache.GetLastItemSize(), 40u);
    std::unique_ptr<unsigned char[]> none;
    EXPECT_EQ(cache.AddItem("b", 4, 4, none, 1, 0, false), -1);
    EXPECT_EQ(cache.GetItem("b"), nullptr);
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_TRUE(cache.RemoveItem("a"));
    EXPECT_FALSE(cache.RemoveItem("a"));
    EXPECT_EQ(cache.GetTotalSize(), 0u);
}

TEST(ImageCache, EvictionRunsBeforeAnAdditionAndMayOvershootByOneItem)
{
    // The raw file controller's cache scaled down: a maximum of 10000 bytes, 1000 below it.
    tCache cache("test", 1, 10000, nullptr);
    ASSERT_EQ(Add(cache, "oldest", 4000), 0);
    ASSERT_EQ(Add(cache, "older", 3000), 0);
    ASSERT_EQ(Add(cache, "small", 80), 0);
    ASSERT_EQ(Add(cache, "fill", 1920), 0);
    ASSERT_EQ(cache.GetTotalSize(), 9000u);
    ASSERT_EQ(Add(cache, "new", 3000), 0);
    EXPECT_EQ(cache.GetCount(), 5u) << "nothing is evicted while the total is below the maximum";
    EXPECT_EQ(cache.GetTotalSize(), 12000u);
    ASSERT_EQ(Add(cache, "next", 10), 0);
    // The oldest unretained item of more than 100 bytes goes first, until the total fits.
    EXPECT_EQ(cache.GetItem("oldest"), nullptr);
    EXPECT_NE(cache.GetItem("older"), nullptr);
    EXPECT_NE(cache.GetItem("small"), nullptr);
    EXPECT_EQ(cache.GetTotalSize(), 8010u);
}

TEST(ImageCache, RetainedItemsAreNeitherEvictedNorDeleted)
{
    tCache cache("Retaining", 1, 0, nullptr);
    ASSERT_EQ(Add(cache, "a", 500), 0);
    ASSERT_EQ(Add(cache, "b", 500), 0);
    std::shared_ptr<CImageCacheItem<unsigned char>> held = cache.GetItem("a");
    held->retained = 1;
    // "a" is the first by name and the oldest; as it is retained, EvictOne gives up.
    EXPECT_FALSE(cache.EvictOne());
    EXPECT_EQ(cache.GetCount(), 2u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.RemoveItem("a"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Retaining: Deleting retained cache item. Item is not deleted.\n");
    EXPECT_EQ(cache.GetItem("a"), nullptr);
    EXPECT_EQ(cache.GetTotalSize(), 500u);
    ASSERT_NE(held->buffer, nullptr) << "the retainer still holds the pixels";
    EXPECT_EQ(held->buffer[499], static_cast<unsigned char>(1 + 499));
    EXPECT_TRUE(cache.EvictOne());
    EXPECT_FALSE(cache.EvictOne()) << "empty";
}

TEST(ImageCache, ThreadsAddAndEvict)
{
    tCache cache("threads", 1, 20000, nullptr);
    constexpr int kAdders = 4, kRounds = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAdders; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < kRounds; ++i)
                EXPECT_EQ(Add(cache, "t" + std::to_string(t) + "-" + std::to_string(i % 40), 101 + 7 * (i % 13)), 0);
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            cache.EvictOne();
            if (auto item = cache.GetItem("t0-1")) {
                EXPECT_EQ(item->GetByteSize(), uint64_t(item->width));
            }
        }
    });
    for (int t = 0; t < kAdders; ++t)
        threads[t].join();
    done = true;
    threads.back().join();
    uint64_t sum = 0;
    for (int t = 0; t < kAdders; ++t) {
        for (int i = 0; i < 40; ++i) {
            if (auto item = cache.GetItem("t" + std::to_string(t) + "-" + std::to_string(i))) {
                sum += item->GetByteSize();
            }
        }
    }
    EXPECT_EQ(cache.GetTotalSize(), sum) << "the total is the sum of what the cache holds";
    EXPECT_LE(cache.GetTotalSize(), 20000u + 101 + 7 * 12);
}

}  // namespace

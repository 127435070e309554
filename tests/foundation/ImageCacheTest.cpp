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

// A rename moves the entry whole (samples and value) and replaces an entry of the new name,
// whose bytes leave the total; equal names or an absent entry change nothing.
TEST(ImageCache, RenameMovesTheEntry)
{
    tCache cache("test", 1, 0, nullptr);
    ASSERT_EQ(Add(cache, "a", 10, 4), 0);
    ASSERT_EQ(Add(cache, "b", 30), 0);
    EXPECT_FALSE(cache.RenameItem("a", "a"));
    EXPECT_FALSE(cache.RenameItem("none", "c"));
    EXPECT_EQ(cache.GetCount(), 2u);
    EXPECT_EQ(cache.GetTotalSize(), 40u);

    EXPECT_TRUE(cache.RenameItem("a", "c"));
    EXPECT_FALSE(cache.HasItem("a"));
    ASSERT_NE(cache.GetItem("c"), nullptr);
    EXPECT_EQ(cache.GetItem("c")->value, 4);
    EXPECT_EQ(cache.GetItem("c")->buffer[9], 10);
    EXPECT_EQ(cache.GetTotalSize(), 40u);

    EXPECT_TRUE(cache.RenameItem("c", "b"));
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_EQ(cache.GetItem("b")->width, 10u);
    EXPECT_EQ(cache.GetTotalSize(), 10u) << "the replaced entry's bytes leave the total";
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
        // The cache's name stands in both name places; two items were stamped so far.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Retaining, Deleting retained cache item. Item is not deleted.: Retaining, Usage: 2 Item Retain: 1\n");
    EXPECT_EQ(cache.GetItem("a"), nullptr);
    EXPECT_EQ(cache.GetTotalSize(), 500u);
    ASSERT_NE(held->buffer, nullptr) << "the retainer still holds the pixels";
    EXPECT_EQ(held->buffer[499], static_cast<unsigned char>(1 + 499));
    EXPECT_TRUE(cache.EvictOne());
    EXPECT_FALSE(cache.EvictOne()) << "empty";
}

// A 16-bit, 3-sample cache of 20 MiB as the capture flow keeps its raw previews.
using tPreviewCache = CImageCacheTemplate<unsigned short>;
constexpr uint64_t kMiB = 1024 * 1024;

// Adds an item of `bytes` bytes as one row of one sample (whole MiB do not divide by 3 samples).
int32_t AddPreview(tPreviewCache& cache, const std::string& name, uint64_t bytes)
{
    uint32_t width = static_cast<uint32_t>(bytes / 2);
    auto b = std::make_unique<unsigned short[]>(width);
    return cache.AddItem(name, width, 1, b, 1, 0, true);
}

TEST(ImageCache, PreviewCacheEvictsOldestUntilTheLimitThenAdds)
{
    tPreviewCache cache("", 3, 20 * kMiB, nullptr);
    // 19 MiB in four items, "d" the oldest by use: fetching "a", "b" and "c" makes them newer.
    ASSERT_EQ(AddPreview(cache, "a", 6 * kMiB), 0);
    ASSERT_EQ(AddPreview(cache, "b", 6 * kMiB), 0);
    ASSERT_EQ(AddPreview(cache, "c", 6 * kMiB), 0);
    ASSERT_EQ(AddPreview(cache, "d", 1 * kMiB), 0);
    uint32_t w = 0, h = 0;
    unsigned short pixel[3];
    testing::internal::CaptureStderr();
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(cache.FetchImage(name, w, h, pixel, sizeof pixel, nullptr), 0);
    testing::internal::GetCapturedStderr();  // the small buffer's lines
    ASSERT_EQ(cache.GetTotalSize(), 19 * kMiB);

    // 19 MiB is within the limit: nothing goes, and the new item may take the cache past it.
    ASSERT_EQ(AddPreview(cache, "new", 3 * kMiB), 0);
    EXPECT_EQ(cache.GetCount(), 5u);
    EXPECT_EQ(cache.GetTotalSize(), 22 * kMiB);

    // 22 MiB: "d" (1 MiB, the oldest by use) goes, then "a" (oldest of the fetched), leaving
    // 15 MiB within the limit; then the next 3 MiB are added.
    ASSERT_EQ(AddPreview(cache, "next", 3 * kMiB), 0);
    EXPECT_FALSE(cache.HasItem("d"));
    EXPECT_FALSE(cache.HasItem("a"));
    for (const char* name : {"b", "c", "new", "next"})
        EXPECT_TRUE(cache.HasItem(name)) << name;
    EXPECT_EQ(cache.GetTotalSize(), 18 * kMiB);

    // Past the limit again with "b", the first by name and the oldest, retained: eviction stops.
    ASSERT_EQ(AddPreview(cache, "big", 6 * kMiB), 0);
    ASSERT_EQ(cache.GetTotalSize(), 24 * kMiB);
    cache.GetItem("b")->retained = 1;
    ASSERT_EQ(AddPreview(cache, "more", 1 * kMiB), 0);
    EXPECT_EQ(cache.GetCount(), 6u) << "a retained oldest item stops the eviction";
    EXPECT_EQ(cache.GetTotalSize(), 25 * kMiB);
    cache.GetItem("b")->retained = 0;
}

TEST(ImageCache, FetchImageGivesSizeValueAndAtMostTheCapacity)
{
    tPreviewCache cache("previews", 3, 0, nullptr);
    auto b = std::make_unique<unsigned short[]>(2 * 2 * 3);
    for (int i = 0; i < 12; ++i)
        b[i] = static_cast<unsigned short>(1000 + i);
    ASSERT_EQ(cache.AddItem("/x/a.3FRFrame:2", 2, 2, b, 0, 7, false), 0);

    uint32_t w = 99, h = 99;
    int32_t value = -5;
    EXPECT_EQ(cache.FetchImage("/x/absent", w, h, nullptr, 0, &value), -1);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(value, -5) << "an absent key leaves the value";

    EXPECT_EQ(cache.FetchImage("/x/a.3FRFrame:2", w, h, nullptr, 0, &value), 0) << "size only";
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(value, 7);

    struct Case {
        const char* name;
        uint64_t capacity;
        size_t copied;
        const char* log;
    };
    const Case cases[] = {
        {"whole", 24, 12, ""},
        {"small", 10, 5, "FetchImage buffer too small 24 > 10\n"},
        {"none", 0, 0, "FetchImage buffer too small 24 > 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned short> out(16, 0xFFFF);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache.FetchImage("/x/a.3FRFrame:2", w, h, out.data(), c.capacity, nullptr), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < c.copied ? 1000 + i : 0xFFFF) << i;
    }
}

TEST(ImageCache, LogItemLine)
{
    tCache cache("cache", 1, 0, nullptr);
    ASSERT_EQ(Add(cache, "k", 200), 0);
    testing::internal::CaptureStderr();
    cache.LogItem("Message", "k", cache.GetItem("k").get());
    cache.LogItem("Message", "k", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cache, Message: k, Usage: 1 Item Retain: 0\n"
              "cache, Message: k, Usage: 1\n");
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

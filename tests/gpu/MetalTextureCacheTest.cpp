// The texture cache's table: what it stores, replaces, finds and evicts.
#include "processing/gpu/MetalTextureCache.h"

#include <gtest/gtest.h>

namespace {

// Two calls with the same number compare equal, because shared_ptr compares the stored addresses
// and not the owners. The address is made up, so it must never be dereferenced, and the deleter
// does nothing. Numbers start at 1, since 0 would equal nullptr.
std::shared_ptr<MetalTexture> Tex(int n)
{
    // Identity only: the cache never looks inside a texture.
    return std::shared_ptr<MetalTexture>(reinterpret_cast<MetalTexture*>(static_cast<uintptr_t>(n) * 16),
                                         [](MetalTexture*) {});
}

TEST(MetalTextureCache, ItemIdsWithZeroLowByteAreNotStored)
{
    MetalTextureCache cache(50);
    // 256 is 0x100, whose low byte is zero, and the returned stamp 0 means nothing was stored. 288
    // is 0x120 and passes.
    EXPECT_EQ(cache.addItemWithTexture(Tex(1), nullptr, 7, 256, -1), 0u);
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_NE(cache.addItemWithTexture(Tex(1), nullptr, 7, 288, -1), 0u);
    EXPECT_EQ(cache.count(), 1u);
}

TEST(MetalTextureCache, SameImageAndItemReplacesWhateverTheCentreValue)
{
    MetalTextureCache cache(50);
    cache.addItemWithTexture(Tex(1), nullptr, 7, 288, 5);
    cache.addItemWithTexture(Tex(2), nullptr, 8, 288, 5);
    // Image 7 and item 288 are already present with centre value 5, so this takes that entry's
    // place, and a search with 5 then finds nothing.
    cache.addItemWithTexture(Tex(3), nullptr, 7, 288, 6);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.findItemWithId(7, 288, 6), Tex(3));
    EXPECT_EQ(cache.findItemWithId(7, 288, 5), nullptr);
    EXPECT_EQ(cache.findItemWithId(8, 288, 5), Tex(2));
}

TEST(MetalTextureCache, FullCacheEvictsTheLeastRecentlyUsed)
{
    MetalTextureCache cache(3);
    cache.addItemWithTexture(Tex(1), nullptr, 1, 1, 0);
    cache.addItemWithTexture(Tex(2), nullptr, 1, 2, 0);
    cache.addItemWithTexture(Tex(3), nullptr, 1, 3, 0);
    // The first item is used again, so the second is now the oldest.
    ASSERT_EQ(cache.findItemWithId(1, 1, 0), Tex(1));
    // The limit of 3 is reached, so one entry has to go. The order of last use is now 2, 3, 1,
    // which makes item 2 the victim.
    cache.addItemWithTexture(Tex(4), nullptr, 1, 4, 0);
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_EQ(cache.findItemWithId(1, 1, 0), Tex(1));
    EXPECT_EQ(cache.findItemWithId(1, 2, 0), nullptr);
    EXPECT_EQ(cache.findItemWithId(1, 4, 0), Tex(4));
}

TEST(MetalTextureCache, CentreValueMinusOneMatchesEitherWay)
{
    MetalTextureCache cache(50);
    cache.addItemWithTexture(Tex(1), nullptr, 9, 1, 42);
    cache.addItemWithTexture(Tex(2), nullptr, 9, 2, -1);
    // The wildcard works in the query here and in the stored entry two lines below; two different
    // real values, 42 and 41, do not match.
    EXPECT_EQ(cache.findItemWithId(9, 1, -1), Tex(1));
    EXPECT_EQ(cache.findItemWithId(9, 1, 41), nullptr);
    EXPECT_EQ(cache.findItemWithId(9, 2, 1234), Tex(2));
}

TEST(MetalTextureCache, StampsFindOnlyUntilTheNextUse)
{
    MetalTextureCache cache(50);
    uint64_t stamp = cache.addItemWithTexture(Tex(1), nullptr, 3, 1, 0);
    EXPECT_EQ(cache.findCacheId(stamp), Tex(1));
    EXPECT_EQ(cache.findCacheId(stamp), nullptr);  // re-stamped by the hit
}

TEST(MetalTextureCache, RemovalByImageAndByIds)
{
    MetalTextureCache cache(50);
    cache.addItemWithTexture(Tex(1), nullptr, 5, 1, 0);
    cache.addItemWithTexture(Tex(2), nullptr, 5, 2, 0);
    cache.addItemWithTexture(Tex(3), nullptr, 6, 1, 0);
    // removeItem() takes the item before the image, the reverse of addItemWithTexture(). Both
    // removals return how many entries went.
    EXPECT_EQ(cache.removeItem(1, 6), 1);
    EXPECT_EQ(cache.removeId(5), 2);
    EXPECT_EQ(cache.count(), 0u);
}

TEST(MetalTextureCache, RemoveOldestOnEmptyCacheSaysSo)
{
    MetalTextureCache cache(50);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.removeOldest());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "removeOldest failed\n");
}

TEST(MetalTextureCache, ListingSkipsImageZero)
{
    MetalTextureCache cache(50);
    cache.addItemWithTexture(Tex(1), nullptr, 0, 0x101, 0);
    // The listing splits an item id into its high and low byte, so 0x205 prints as 2+5. Images
    // come out in ascending order, 4 before 12, although 12 was added first.
    cache.addItemWithTexture(Tex(2), nullptr, 12, 0x205, -1);
    cache.addItemWithTexture(Tex(3), nullptr, 4, 0x301, 7);
    testing::internal::CaptureStderr();
    cache.list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "4 3+1 (7)\n4 count = 1\n12 2+5 (-1)\n12 count = 1\n");
}

}  // namespace

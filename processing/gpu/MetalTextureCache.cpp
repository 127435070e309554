/*
 * Holds the textures in one unsorted vector and ranks them by a counter: an insertion or a hit
 * raises usageCount_ and gives the item the new value, so the smallest value marks the next item
 * to evict. Lookup, removal and eviction are linear scans. The Locked helpers expect mutex_ to be
 * held already; it is not recursive, so code inside a lock must call them and not their public
 * counterparts.
 */
#include "processing/gpu/MetalTextureCache.h"

#include <cstdio>
#include <limits>

std::unique_ptr<MetalTextureCache> MetalTextureCache::cacheWithMaxCount(uint32_t maxCount)
{
    return std::make_unique<MetalTextureCache>(maxCount);
}

MetalTextureCache::MetalTextureCache(uint32_t maxCount) : maxCount_(maxCount)
{
    items_.reserve(maxCount);
}

uint64_t MetalTextureCache::addItem(std::shared_ptr<MetalTextureCacheItem> item)
{
    // The counter is raised before use, so stamps start at 1 and 0 can mean "not stored". An item
    // id of 512 is refused, 513 passes with low byte 1.
    if (!item || (item->itemId & 0xFF) == 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the capacity check, so replacing an entry of a full cache frees its own slot
    // and evicts no unrelated item. The centre value is not compared, so the new item also
    // replaces one computed for another value.
    removeItemLocked(item->itemId, item->imageId);
    // The false from an empty cache ends the loop when maxCount_ is 0; the size test alone would
    // never let it stop.
    while (items_.size() >= maxCount_ && removeOldestLocked()) {
    }
    item->usageCount = ++usageCount_;
    items_.push_back(item);
    return item->usageCount;
}

uint64_t MetalTextureCache::addItemWithTexture(std::shared_ptr<MetalTexture> texture, const void* bytes,
                                               uint64_t imageId, uint32_t itemId, int32_t centerVal)
{
    auto item = std::make_shared<MetalTextureCacheItem>();
    item->texture = std::move(texture);
    item->bufferId = bytes;
    item->imageId = imageId;
    item->itemId = itemId;
    item->centerVal = centerVal;
    return addItem(std::move(item));
}

std::shared_ptr<MetalTexture> MetalTextureCache::findItemWithId(uint64_t imageId, uint32_t itemId, int32_t centerVal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_) {
        if (item->imageId != imageId || item->itemId != itemId)
            continue;
        if (centerVal == -1 || item->centerVal == centerVal || item->centerVal == -1) {
            item->usageCount = ++usageCount_;
            return item->texture;
        }
    }
    return nullptr;
}

std::shared_ptr<MetalTexture> MetalTextureCache::findCacheId(uint64_t stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_) {
        if (item->usageCount == stamp) {
            // A hit uses up the stamp it was found by: with the counter at 9, finding stamp 5
            // turns it into 10, and a second search for 5 misses.
            item->usageCount = ++usageCount_;
            return item->texture;
        }
    }
    return nullptr;
}

int MetalTextureCache::removeId(uint64_t imageId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int removed = 0;
    // Walks backwards so that erase shifts only items already checked; the test happens before the
    // decrement, so an empty vector never yields an index.
    for (size_t i = items_.size(); i-- > 0;) {
        if (items_[i]->imageId == imageId) {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
        }
    }
    return removed;
}

int MetalTextureCache::removeItem(uint32_t itemId, uint64_t imageId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return removeItemLocked(itemId, imageId);
}

int MetalTextureCache::removeItemLocked(uint32_t itemId, uint64_t imageId)
{
    int removed = 0;
    for (size_t i = items_.size(); i-- > 0;) {
        if (items_[i]->itemId == itemId && items_[i]->imageId == imageId) {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
        }
    }
    return removed;
}

bool MetalTextureCache::removeOldest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return removeOldestLocked();
}

bool MetalTextureCache::removeOldestLocked()
{
    if (items_.empty()) {
        fputs("removeOldest failed\n", stderr);
        return false;
    }
    size_t oldest = 0;
    for (size_t i = 1; i < items_.size(); ++i)
        if (items_[i]->usageCount < items_[oldest]->usageCount)
            oldest = i;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(oldest));
    return true;
}

uint32_t MetalTextureCache::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(items_.size());
}

void MetalTextureCache::list()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Lists ids in ascending order without sorting: each round picks the smallest id above the
    // previous one, so ids 7, 3, 7 give groups 3 and 7. Starting at 0 is what leaves image 0 out.
    uint64_t previous = 0;
    for (;;) {
        uint64_t next = std::numeric_limits<uint64_t>::max();
        bool found = false;
        for (const auto& item : items_) {
            if (item->imageId > previous && item->imageId <= next) {
                next = item->imageId;
                found = true;
            }
        }
        if (!found)
            return;
        int n = 0;
        for (const auto& item : items_) {
            if (item->imageId != next)
                continue;
            fprintf(stderr, "%llu %u+%u (%d)\n", static_cast<unsigned long long>(next), item->itemId / 256,
                    item->itemId & 0xFF, item->centerVal);
            ++n;
        }
        fprintf(stderr, "%llu count = %d\n", static_cast<unsigned long long>(next), n);
        if (next == std::numeric_limits<uint64_t>::max())
            return;
        previous = next;
    }
}

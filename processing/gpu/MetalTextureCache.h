#pragma once
// MetalTextureCache: a bounded cache of device textures that are worth keeping from one GPU
// run to the next (pyramid levels of an image, say). Items are keyed by the image they belong
// to, what they are within it and the parameter value they were computed for; the least
// recently used item makes room for a new one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MetalTexture;

class MetalTextureCacheItem {
public:
    uint64_t usageCount = 0;          // the cache's use stamp at the last insertion or hit
    const void* bufferId = nullptr;   // the host buffer the texture was made from; identity only
    uint32_t itemId = 0;              // high part itemId / 256, low byte never 0 for a stored item
    uint64_t imageId = 0;             // 0: no image
    int32_t centerVal = -1;           // -1 matches every value
    std::shared_ptr<MetalTexture> texture;
};

class MetalTextureCache {
public:
    static std::unique_ptr<MetalTextureCache> cacheWithMaxCount(uint32_t maxCount);
    explicit MetalTextureCache(uint32_t maxCount);

    /// Stores the item in place of any item with the same item and image id, evicting the
    /// least recently used ones while the cache is full. The stamp given to the item, or 0
    /// when an item whose low item-id byte is 0 is not stored.
    uint64_t addItem(std::shared_ptr<MetalTextureCacheItem> item);
    uint64_t addItemWithTexture(std::shared_ptr<MetalTexture> texture, const void* bytes, uint64_t imageId,
                                uint32_t itemId, int32_t centerVal);
    /// The first item of the image and item id whose centre value matches (either side -1
    /// matches all); a hit re-stamps the item. Null on a miss.
    std::shared_ptr<MetalTexture> findItemWithId(uint64_t imageId, uint32_t itemId, int32_t centerVal);
    /// The texture of the item stamped with this value; re-stamps it.
    std::shared_ptr<MetalTexture> findCacheId(uint64_t stamp);
    /// Removes every item of the image; the number removed.
    int removeId(uint64_t imageId);
    /// Removes every item with both ids, whatever its centre value; the number removed.
    int removeItem(uint32_t itemId, uint64_t imageId);
    /// Removes the least recently used item; false (and a line on stderr) when empty.
    bool removeOldest();
    uint32_t count();
    /// Debug listing to stderr, image by image (items of image 0 are not listed).
    void list();

private:
    int removeItemLocked(uint32_t itemId, uint64_t imageId);
    bool removeOldestLocked();

    std::mutex mutex_;  // guards items_ and usageCount_
    std::vector<std::shared_ptr<MetalTextureCacheItem>> items_;
    uint64_t usageCount_ = 0;
    uint32_t maxCount_;
};

#pragma once
// CImageCacheTemplate<T>: named image buffers of samples of type T (unsigned char for 8-bit
// previews, unsigned short for 16-bit data) under one mutex, with a size limit in bytes and
// eviction of the oldest unretained items. CImageCacheItem<T> is one entry.

#include "core/foundation/Mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

template <typename T>
class CImageCacheItem {
public:
    /// With takeOver the item takes the caller's buffer and leaves the caller's pointer null;
    /// otherwise it copies width x height x components samples. An item that ends without a
    /// buffer (none given, or the copy could not be allocated) has width, height and components 0.
    CImageCacheItem(uint32_t width, uint32_t height, std::unique_ptr<T[]>& buffer, uint32_t components, int32_t value,
                    bool takeOver);
    /// Copies width x height x components samples of the caller's pixels (none: no buffer).
    CImageCacheItem(uint32_t width, uint32_t height, const T* pixels, uint32_t components, int32_t value);
    CImageCacheItem(const CImageCacheItem&) = delete;
    CImageCacheItem& operator=(const CImageCacheItem&) = delete;
    virtual ~CImageCacheItem();

    /// width x height x components x sizeof(T).
    uint64_t GetByteSize() const;

    uint32_t width = 0;
    uint32_t height = 0;
    std::unique_ptr<T[]> buffer;
    uint32_t components = 0;
    /// The cache's entry counter when the item was added: lower is older.
    uint32_t sequence = 0;
    /// Non-zero while someone uses the item: it is then never evicted nor deleted by the cache.
    /// Changed under the cache's mutex.
    uint32_t retained = 0;
    int32_t value = 0;
};

template <typename T>
class CImageCacheTemplate {
public:
    using tItem = CImageCacheItem<T>;
    // Items are shared so that a retained item that leaves the map lives on with whoever
    // retained it, and goes when they let it go.
    using tMap = std::map<std::string, std::shared_ptr<tItem>>;

    /// maxSize 0 means no limit. Without a mutex the cache makes its own.
    CImageCacheTemplate(const std::string& name, uint32_t defaultComponents, uint64_t maxSize,
                        std::unique_ptr<CXMutex> mutex);
    CImageCacheTemplate(const CImageCacheTemplate&) = delete;
    CImageCacheTemplate& operator=(const CImageCacheTemplate&) = delete;
    /// Removes every entry with RemoveItem.
    virtual ~CImageCacheTemplate();

    /// Replaces any entry of the name by a new item (see CImageCacheItem for the buffer),
    /// first evicting old entries when the new one would push the total above the maximum.
    /// 0, or -1 when the item got no buffer (nothing is then added).
    int32_t AddItem(const std::string& name, uint32_t width, uint32_t height, std::unique_ptr<T[]>& buffer,
                    uint32_t components, int32_t value, bool takeOver);
    /// AddItem of a copy of the caller's pixels, which stay the caller's.
    int32_t AddCopy(const std::string& name, uint32_t width, uint32_t height, const T* pixels, uint32_t components,
                    int32_t value);
    /// Removes the named entry; false when there is none.
    bool RemoveItem(const std::string& name);
    /// Moves the entry of `from` (buffer, size, value, stamps) to the name `to`, replacing an
    /// entry of that name; false (nothing changed) when the names are equal or `from` is absent.
    bool RenameItem(const std::string& from, const std::string& to);
    /// Removes every entry whose name is not kept (retained items stay alive with their
    /// holders); the number removed.
    size_t RemoveAllExcept(const std::vector<std::string>& keep);
    /// Removes one entry and returns the next; the caller holds the mutex. A retained item
    /// is not deleted (a warning goes to standard error); the entry goes either way.
    typename tMap::iterator RemoveItem(typename tMap::iterator entry);
    /// Removes the oldest unretained entry of more than 100 bytes, else the first in name
    /// order. False when the cache is empty or that pick is retained.
    bool EvictOne();
    /// Evicts while a maximum is set, the total lies above it and EvictOne removes something.
    void EvictUntilFits();

    /// The named item, or none; it stays valid while held, even once evicted.
    std::shared_ptr<tItem> GetItem(const std::string& name);
    bool HasItem(const std::string& name);
    /// The named item's size and value; with a buffer, also its samples, at most bufferBytes
    /// of them (a smaller buffer gets what fits and a log line), and the item counts as used.
    /// An absent name gives 0 x 0 and -1.
    int32_t FetchImage(const std::string& name, uint32_t& width, uint32_t& height, T* buffer, uint64_t bufferBytes,
                       int32_t* value);
    /// One line on standard error: the cache's name, the message, the given name, the use
    /// counter and, with an item, its retain count.
    void LogItem(const char* message, const std::string& name, const tItem* item) const;

    const std::string& GetName() const { return name_; }
    uint32_t GetDefaultComponents() const { return defaultComponents_; }
    uint64_t GetMaxSize() const { return maxSize_.load(); }
    /// Raises the maximum to bytes when it is lower (never lowers it); any thread.
    void RaiseMaxSize(uint64_t bytes);
    uint64_t GetTotalSize();
    uint64_t GetLastItemSize();
    size_t GetCount();
    CXMutex* GetMutex() const { return mutex_.get(); }

protected:
    /// Replaces the entry by the item made for the components (0: the default), evicting first.
    int32_t Insert(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                   const std::function<std::shared_ptr<tItem>(uint32_t components)>& make);

    std::string name_;
    uint32_t defaultComponents_;
    std::atomic<uint64_t> maxSize_;
    // Everything below is guarded by mutex_.
    uint64_t totalSize_ = 0;
    uint64_t lastItemSize_ = 0;
    std::atomic<uint32_t> entryCounter_{0};
    tMap items_;
    std::unique_ptr<CXMutex> mutex_;
};

extern template class CImageCacheItem<unsigned char>;
extern template class CImageCacheItem<unsigned short>;
extern template class CImageCacheTemplate<unsigned char>;
extern template class CImageCacheTemplate<unsigned short>;

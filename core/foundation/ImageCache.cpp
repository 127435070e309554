/*
 * Keeps decoded pixel buffers by name, with a running byte total, and drops old ones when a size
 * limit is passed. Adding goes through Insert, which removes an entry of the same name, evicts if
 * needed, builds the item and only then enters it in the map and the total. Readers either share
 * an item through GetItem or copy its pixels out with FetchImage. The map and the total are
 * guarded by one mutex, which methods take again when they call each other, so it must allow
 * repeated locking by the same thread.
 */
#include "core/foundation/ImageCache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

template <typename T>
CImageCacheItem<T>::CImageCacheItem(uint32_t w, uint32_t h, std::unique_ptr<T[]>& source, uint32_t c, int32_t v,
                                    bool takeOver)
    : width(w), height(h), components(c), value(v)
{
    // Taking over moves the pointer and leaves the caller's source empty; otherwise the pixels are
    // copied and the source is untouched. Either way the source must hold w * h * c elements.
    if (takeOver) {
        buffer = std::move(source);
    } else if (source) {
        uint64_t count = uint64_t(w) * h * c;
        // The division checks that the byte count fits in size_t before it is multiplied out.
        if (count > 0 && count <= SIZE_MAX / sizeof(T)) {
            try {
                buffer = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(count));
                std::memcpy(buffer.get(), source.get(), static_cast<size_t>(count) * sizeof(T));
            } catch (const std::bad_alloc&) {
                buffer.reset();
            }
        }
    }
    // An item without pixels gets zero dimensions, so GetByteSize is 0 and Insert can tell the
    // failure by the null buffer.
    if (!buffer)
        width = height = components = 0;
}

// Copies from a plain pointer, which must cover w * h * c elements. A null pointer, an empty image
// or a failed allocation leaves an item without a buffer.
template <typename T>
CImageCacheItem<T>::CImageCacheItem(uint32_t w, uint32_t h, const T* pixels, uint32_t c, int32_t v)
    : width(w), height(h), components(c), value(v)
{
    uint64_t count = uint64_t(w) * h * c;
    if (pixels != nullptr && count > 0 && count <= SIZE_MAX / sizeof(T)) {
        try {
            buffer = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(count));
            std::memcpy(buffer.get(), pixels, static_cast<size_t>(count) * sizeof(T));
        } catch (const std::bad_alloc&) {
            buffer.reset();
        }
    }
    if (!buffer)
        width = height = components = 0;
}

template <typename T>
CImageCacheItem<T>::~CImageCacheItem() = default;

template <typename T>
uint64_t CImageCacheItem<T>::GetByteSize() const
{
    return uint64_t(width) * height * components * sizeof(T);
}

template <typename T>
CImageCacheTemplate<T>::CImageCacheTemplate(const std::string& name, uint32_t defaultComponents, uint64_t maxSize,
                                            std::unique_ptr<CXMutex> mutex)
    : name_(name), defaultComponents_(defaultComponents), maxSize_(maxSize), mutex_(std::move(mutex))
{
    // The cache is filled on worker threads and read on the main thread; it is never left
    // without its lock.
    if (!mutex_)
        mutex_ = CMutexMac::Create();
}

// Entries go through RemoveItem and not a plain clear, so that items still marked as retained are
// logged.
template <typename T>
CImageCacheTemplate<T>::~CImageCacheTemplate()
{
    CMutexProtector lock(mutex_.get());
    for (auto it = items_.begin(); it != items_.end();)
        it = RemoveItem(it);
}

template <typename T>
int32_t CImageCacheTemplate<T>::AddItem(const std::string& name, uint32_t width, uint32_t height,
                                        std::unique_ptr<T[]>& buffer, uint32_t components, int32_t value, bool takeOver)
{
    // The item is built inside Insert, under the lock and after the component count is settled.
    // With takeOver the caller's buffer is therefore emptied only at that point.
    return Insert(name, width, height, components, [&](uint32_t c) {
        return std::make_shared<tItem>(width, height, buffer, c, value, takeOver);
    });
}

template <typename T>
int32_t CImageCacheTemplate<T>::AddCopy(const std::string& name, uint32_t width, uint32_t height, const T* pixels,
                                        uint32_t components, int32_t value)
{
    return Insert(name, width, height, components,
                  [&](uint32_t c) { return std::make_shared<tItem>(width, height, pixels, c, value); });
}

template <typename T>
int32_t CImageCacheTemplate<T>::Insert(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                                       const std::function<std::shared_ptr<tItem>(uint32_t components)>& make)
{
    CMutexProtector lock(mutex_.get());
    // The old entry goes first, so its bytes do not count against the limit. If building the new
    // item then fails, the name is left without an entry.
    RemoveItem(name);
    uint32_t c = components != 0 ? components : defaultComponents_;
    // 0 components stand for the cache's default: 1000 x 800 with 3 components of 2 bytes is
    // 4,800,000 bytes.
    uint64_t incoming = uint64_t(width) * height * c * sizeof(T);
    if (maxSize_ != 0 && totalSize_ + incoming > maxSize_)
        EvictUntilFits();
    std::shared_ptr<tItem> item = make(c);
    if (!item->buffer)
        return -1;
    // A rising counter serves as the age: the lower the sequence, the longer ago the item was
    // added or last copied out by FetchImage.
    item->sequence = entryCounter_.fetch_add(1);
    lastItemSize_ = item->GetByteSize();
    totalSize_ += lastItemSize_;
    items_[name] = std::move(item);
    return 0;
}

template <typename T>
void CImageCacheTemplate<T>::RaiseMaxSize(uint64_t bytes)
{
    uint64_t current = maxSize_.load();
    // A failed exchange reloads current, so the test runs again on the newest value. When two
    // threads raise 100 to 200 and to 300, the limit ends at 300 in either order.
    while (current < bytes && !maxSize_.compare_exchange_weak(current, bytes)) {
    }
}

template <typename T>
bool CImageCacheTemplate<T>::RenameItem(const std::string& from, const std::string& to)
{
    if (from == to)
        return false;
    CMutexProtector lock(mutex_.get());
    auto it = items_.find(from);
    if (it == items_.end())
        return false;
    // This reference keeps the item alive while it is in neither entry.
    std::shared_ptr<tItem> item = it->second;
    items_.erase(it);
    // An item already under the new name is replaced, and RemoveItem takes its bytes off the
    // total. The moved item's bytes stay counted, so nothing is added for it.
    if (auto old = items_.find(to); old != items_.end())
        RemoveItem(old);
    items_[to] = std::move(item);
    return true;
}

template <typename T>
bool CImageCacheTemplate<T>::RemoveItem(const std::string& name)
{
    CMutexProtector lock(mutex_.get());
    auto it = items_.find(name);
    if (it == items_.end())
        return false;
    RemoveItem(it);
    return true;
}

template <typename T>
size_t CImageCacheTemplate<T>::RemoveAllExcept(const std::vector<std::string>& keep)
{
    CMutexProtector lock(mutex_.get());
    size_t removed = 0;
    for (auto it = items_.begin(); it != items_.end();) {
        if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
            ++it;
            continue;
        }
        it = RemoveItem(it);
        ++removed;
    }
    return removed;
}

// Drops one entry and returns the next, so loops can continue from the result. The caller must
// hold the lock.
template <typename T>
typename CImageCacheTemplate<T>::tMap::iterator CImageCacheTemplate<T>::RemoveItem(typename tMap::iterator entry)
{
    uint64_t size = entry->second->GetByteSize();
    // The total is unsigned, so it is held at 0 rather than allowed to wrap.
    totalSize_ = size <= totalSize_ ? totalSize_ - size : 0;
    if (entry->second->retained != 0)
        LogItem("Deleting retained cache item. Item is not deleted.", name_, entry->second.get());
    // Without retainers holding it, the item is freed with its entry.
    return items_.erase(entry);
}

template <typename T>
bool CImageCacheTemplate<T>::EvictOne()
{
    CMutexProtector lock(mutex_.get());
    if (items_.empty())
        return false;
    auto pick = items_.begin();
    for (auto it = std::next(items_.begin()); it != items_.end(); ++it) {
        const tItem& item = *it->second;
        if (item.sequence < pick->second->sequence && item.retained == 0 && item.GetByteSize() > 100)
            pick = it;
    }
    if (pick->second->retained != 0)
        return false;
    RemoveItem(pick);
    return true;
}

template <typename T>
void CImageCacheTemplate<T>::EvictUntilFits()
{
    CMutexProtector lock(mutex_.get());
    // A limit of 0 means no limit. The loop also ends when EvictOne finds nothing it may drop, so
    // the total can stay above the limit.
    while (maxSize_ != 0 && totalSize_ > maxSize_ && !items_.empty() && EvictOne()) {
    }
}

template <typename T>
std::shared_ptr<CImageCacheItem<T>> CImageCacheTemplate<T>::GetItem(const std::string& name)
{
    CMutexProtector lock(mutex_.get());
    auto it = items_.find(name);
    // The shared pointer stays valid after the entry is evicted or replaced. This lookup does not
    // renew the item's sequence.
    return it == items_.end() ? nullptr : it->second;
}

template <typename T>
bool CImageCacheTemplate<T>::HasItem(const std::string& name)
{
    CMutexProtector lock(mutex_.get());
    return items_.find(name) != items_.end();
}

// With a null buffer this only reports the dimensions and value, which lets a caller size its
// buffer first. The entry may be replaced between two such calls, so bufferBytes must always state
// the real capacity in bytes.
template <typename T>
int32_t CImageCacheTemplate<T>::FetchImage(const std::string& name, uint32_t& width, uint32_t& height, T* buffer,
                                           uint64_t bufferBytes, int32_t* value)
{
    CMutexProtector lock(mutex_.get());
    auto it = items_.find(name);
    if (it == items_.end()) {
        width = height = 0;
        return -1;
    }
    tItem& item = *it->second;
    width = item.width;
    height = item.height;
    if (buffer != nullptr) {
        // The caller's capacity always bounds the copy: a buffer of unknown size is never
        // written past.
        uint64_t bytes = item.GetByteSize();
        if (bytes > bufferBytes) {
            std::fprintf(stderr, "FetchImage buffer too small %lu > %lu\n", static_cast<unsigned long>(bytes),
                         static_cast<unsigned long>(bufferBytes));
            std::fflush(stderr);
            // A short buffer gets the leading bytes only, and the call still returns 0 with the
            // full width and height.
            bytes = bufferBytes;
        }
        if (bytes > 0 && item.buffer)
            std::memcpy(buffer, item.buffer.get(), static_cast<size_t>(bytes));
        // Only a call that passes a buffer counts as a use and makes the item young again.
        item.sequence = entryCounter_.fetch_add(1);
    }
    if (value != nullptr)
        *value = item.value;
    return 0;
}

template <typename T>
void CImageCacheTemplate<T>::LogItem(const char* message, const std::string& name, const tItem* item) const
{
    if (item != nullptr)
        std::fprintf(stderr, "%s, %s: %s, Usage: %u Item Retain: %d\n", name_.c_str(), message, name.c_str(),
                     entryCounter_.load(), static_cast<int>(item->retained));
    else
        std::fprintf(stderr, "%s, %s: %s, Usage: %u\n", name_.c_str(), message, name.c_str(), entryCounter_.load());
    std::fflush(stderr);
}

template <typename T>
uint64_t CImageCacheTemplate<T>::GetTotalSize()
{
    CMutexProtector lock(mutex_.get());
    return totalSize_;
}

template <typename T>
uint64_t CImageCacheTemplate<T>::GetLastItemSize()
{
    CMutexProtector lock(mutex_.get());
    // This is the size of the last item added successfully; removing that item does not change it.
    return lastItemSize_;
}

template <typename T>
size_t CImageCacheTemplate<T>::GetCount()
{
    CMutexProtector lock(mutex_.get());
    return items_.size();
}

// The template bodies are in this source file, so other sources can link only against the 8-bit
// and 16-bit instances created here.
template class CImageCacheItem<unsigned char>;
template class CImageCacheItem<unsigned short>;
template class CImageCacheTemplate<unsigned char>;
template class CImageCacheTemplate<unsigned short>;

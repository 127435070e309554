#include "processing/demosaic_interp/PlaneBlocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace planeblocks {

namespace {

struct sBlock {
    void* block;
    size_t bytes;
};

struct sKept;

/// Every thread's record of kept blocks, so that they stay reachable from a global while
/// the thread lives: at exit the leak checker may look before the main thread's record is
/// destroyed, and it does not always search thread-local storage. Never destroyed itself, since threads may still end after static destruction.
struct sRegistry {
    std::mutex lock;
    std::vector<sKept*> records;
};

sRegistry& Registry()
{
    static sRegistry* registry = new sRegistry;
    return *registry;
}

/// One thread's kept blocks, oldest first.
struct sKept {
    std::vector<sBlock> blocks;
    size_t bytes = 0;
    sKept()
    {
        sRegistry& r = Registry();
        const std::lock_guard<std::mutex> hold(r.lock);
        r.records.push_back(this);
    }
    ~sKept()
    {
        for (const sBlock& b : blocks)
            std::free(b.block);
        sRegistry& r = Registry();
        const std::lock_guard<std::mutex> hold(r.lock);
        r.records.erase(std::find(r.records.begin(), r.records.end(), this));
    }
    sKept(const sKept&) = delete;
    sKept& operator=(const sKept&) = delete;
};

sKept& Kept()
{
    // On the heap, so that the registry's pointer keeps its blocks reachable.
    thread_local const std::unique_ptr<sKept> kept = std::make_unique<sKept>();
    return *kept;
}

/// calloc hands large blocks over as fresh zero pages; its blocks are 16-byte aligned here,
/// else the block is taken aligned and cleared by hand.
void* Fresh(size_t bytes)
{
    void* p = std::calloc(bytes, 1);
    if (p != nullptr && (reinterpret_cast<uintptr_t>(p) & 15) != 0) {
        std::free(p);
        p = nullptr;
        if (posix_memalign(&p, 64, bytes) != 0)
            return nullptr;
        std::memset(p, 0, bytes);
    }
    return p;
}

}  // namespace

void* Take(size_t bytes, size_t& capacity, bool cleared)
{
    capacity = 0;
    if (bytes == 0)
        return nullptr;
    // The smallest kept block of the size up to a quarter more (tiles at the image's edges
    // are a little smaller).
    sKept& kept = Kept();
    size_t best = kept.blocks.size();
    for (size_t i = 0; i < kept.blocks.size(); ++i) {
        const size_t b = kept.blocks[i].bytes;
        if (b >= bytes && b - bytes <= bytes / 4 && (best == kept.blocks.size() || b < kept.blocks[best].bytes))
            best = i;
    }
    if (best == kept.blocks.size()) {
        size_t freed = 0, drop = 0;
        for (; drop < kept.blocks.size() && freed < bytes; ++drop) {
            freed += kept.blocks[drop].bytes;
            std::free(kept.blocks[drop].block);
        }
        kept.blocks.erase(kept.blocks.begin(), kept.blocks.begin() + std::ptrdiff_t(drop));
        kept.bytes -= freed;
        void* p = Fresh(bytes);
        capacity = p != nullptr ? bytes : 0;
        return p;
    }
    const sBlock taken = kept.blocks[best];
    kept.blocks.erase(kept.blocks.begin() + std::ptrdiff_t(best));
    kept.bytes -= taken.bytes;
    if (cleared)
        std::memset(taken.block, 0, bytes);
    capacity = taken.bytes;
    return taken.block;
}

void Give(void* block, size_t capacity)
{
    if (block == nullptr)
        return;
    sKept& kept = Kept();
    if (capacity == 0 || capacity > kKeptBytes) {
        std::free(block);
        return;
    }
    // The oldest go until this one fits.
    size_t drop = 0;
    while (kept.bytes + capacity > kKeptBytes) {
        std::free(kept.blocks[drop].block);
        kept.bytes -= kept.blocks[drop].bytes;
        ++drop;
    }
    kept.blocks.erase(kept.blocks.begin(), kept.blocks.begin() + std::ptrdiff_t(drop));
    kept.blocks.push_back({block, capacity});
    kept.bytes += capacity;
}

size_t KeptBytes() { return Kept().bytes; }

}  // namespace planeblocks

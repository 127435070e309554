#pragma once
// Zero-filled blocks for the interpolators' planes, kept by each thread between objects.
//
// The raw chain makes one interpolator per output tile, and a gradient interpolator holds
// some 35 MB of planes for a 512-pixel tile: taken fresh from the system, every page of them
// costs a fault when first written, about a third of the vector interpolator's time. A block
// given back on a thread is therefore kept for that thread's next request of about its size
// (at most kKeptBytes a thread), and cleared when handed out again, so a plane starts
// zero-filled either way. A plane that every pass writes before it reads may be asked for
// uncleared: then a kept block keeps whatever its last owner left in it. A request that no kept block serves first frees kept blocks of at
// least its size, oldest first, so that what a thread holds and keeps together never grows
// past what it held before. A thread's kept blocks are freed when it ends.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace planeblocks {

/// The bytes a thread keeps at most.
constexpr size_t kKeptBytes = size_t(64) << 20;

/// A block whose first bytes are zero-filled (unless cleared is false: then only a fresh
/// block is), 16-byte aligned, and its capacity (bytes or up to a quarter more); null when it
/// cannot be allocated.
void* Take(size_t bytes, size_t& capacity, bool cleared = true);
/// Hands a block from Take back with its capacity (null is ignored).
void Give(void* block, size_t capacity);
/// The bytes this thread keeps now.
size_t KeptBytes();

struct sGiveBack {
    size_t capacity = 0;
    void operator()(void* block) const { Give(block, capacity); }
};

template <class T>
using tPlane = std::unique_ptr<T[], sGiveBack>;

/// A zero-filled plane of n samples (with cleared false, one of any contents), or null when
/// it cannot be allocated (or n is 0).
template <class T>
tPlane<T> NewPlane(size_t n, bool cleared = true)
{
    if (n == 0 || n > SIZE_MAX / sizeof(T))
        return tPlane<T>(nullptr, sGiveBack{0});
    size_t capacity = 0;
    T* p = static_cast<T*>(Take(n * sizeof(T), capacity, cleared));
    return tPlane<T>(p, sGiveBack{capacity});
}

}  // namespace planeblocks

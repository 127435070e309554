#pragma once
// Helpers shared by the scalar and the SIMD passes of the Bayer noise reduction.

#include "core/foundation/Progress.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace BayerNrDetail {

// Runs band(from, to) over [0, count) in chunks of `chunk` items that `threads` threads (the
// caller's among them) take in turn, so that a thread slowed down by others' work does not
// hold up the rest. A band returning false stops every thread at its next chunk.
template <class F>
inline void RunBands(int32_t threads, int32_t count, int32_t chunk, F&& band)
{
    const int32_t chunks = count > 0 ? (count + chunk - 1) / chunk : 0;
    const int32_t n = std::max(1, std::min(threads, chunks));
    std::atomic<int32_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        for (;;) {
            const int32_t k = next.fetch_add(1);
            if (k >= chunks || stop.load())
                return;
            if (!band(k * chunk, std::min(count, (k + 1) * chunk)))
                stop = true;
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(size_t(n - 1));
    for (int32_t b = 1; b < n; ++b)
        workers.emplace_back(work);
    work();
    for (std::thread& t : workers)
        t.join();
}

// Progress and cancellation shared by the bands of one loop.
struct sBandProgress {
    CTaskQueues* queues = nullptr;
    int32_t firstRow = 0;
    std::mutex lock;
    std::atomic<bool> stopped{false};
    int64_t donePairs = 0;

    // After the row pair at source row i: false when the loop must stop.
    bool RowDone(int32_t i)
    {
        if (queues == nullptr)
            return true;
        std::lock_guard<std::mutex> hold(lock);
        ++donePairs;
        if (i % 32 != 0)
            return true;
        if (stopped.load() || queues->IsCancelled()) {
            stopped = true;
            return false;
        }
        // With one band this is i / 32; with several, the rows finished so far.
        const int64_t reached = firstRow + 2 * donePairs;
        queues->AdvanceProgress(uint16_t(std::min<int64_t>(reached / 32, 65535)));
        return true;
    }
};

}  // namespace BayerNrDetail

#include "core/foundation/TaskParallel.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> gParallelWidth{0};

}  // namespace

uint32_t GetParallelWidth()
{
    const uint32_t set = gParallelWidth.load();
    return set > 0 ? set : std::max(1u, std::thread::hardware_concurrency());
}

void SetParallelWidth(uint32_t threads)
{
    gParallelWidth.store(threads);
}

void RunParallel(uint32_t count, uint32_t threads, const char* name, const std::function<void(uint32_t)>& job)
{
    if (count == 0)
        return;
    if (threads == 0)
        threads = GetParallelWidth();
    threads = std::min(threads, count);
    std::atomic<uint32_t> next{0};
    auto work = [&] {
        for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            job(i);
    };
    const std::string threadName = name != nullptr ? name : "Worker";
    // Worker t (the caller is worker 0) starts workers 2t + 1 and 2t + 2 before it works and
    // joins them after: the caller works after two thread starts and the last worker starts
    // after about log2(threads) of them, where one thread starting all the others in turn
    // would keep the caller and the last ones waiting (a start takes tens of microseconds, more
    // while the machine is busy).
    std::function<void(uint32_t)> start = [&](uint32_t t) {
        std::thread children[2];
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t child = 2 * t + 1 + c;
            if (child >= threads)
                break;
            try {
                children[c] = std::thread([&, child] {
                    SetCurrentThreadName(threadName);
                    start(child);
                });
            } catch (const std::system_error& e) {
                DebugLog("Warning! RunParallel() %s: thread %u of %u not started (%s)", threadName.c_str(), child,
                         threads, e.what());
                break;
            }
        }
        work();
        for (std::thread& child : children) {
            if (child.joinable())
                child.join();
        }
    };
    start(0);
}

void RunParallelBands(int32_t first, int32_t end, uint32_t threads, int32_t minRows, const char* name,
                      const std::function<void(uint32_t worker, int32_t top, int32_t bottom)>& band)
{
    if (end <= first)
        return;
    if (threads == 0)
        threads = GetParallelWidth();
    const int64_t rows = int64_t(end) - first;
    const int64_t least = std::max<int64_t>(minRows, 1);
    threads = uint32_t(std::clamp<int64_t>(threads, 1, (rows + least - 1) / least));
    const int64_t divisor = 2 * int64_t(threads);
    std::atomic<int32_t> next{first};
    // Each worker takes the next band until none is left; one compare-exchange per band keeps
    // the bands in row order without a lock.
    RunParallel(threads, threads, name, [&](uint32_t worker) {
        int32_t top = next.load();
        while (top < end) {
            const int64_t size = std::max<int64_t>(1, (int64_t(end) - top) / divisor / least) * least;
            const int32_t bottom = int32_t(std::min<int64_t>(end, top + size));
            if (next.compare_exchange_weak(top, bottom)) {
                band(worker, top, bottom);
                top = next.load();
            }
        }
    });
}

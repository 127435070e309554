#include "core/foundation/TaskParallel.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"

#include <algorithm>
#include <atomic>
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
    std::vector<std::thread> workers;
    const std::string threadName = name != nullptr ? name : "Worker";
    for (uint32_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back([&] {
                SetCurrentThreadName(threadName);
                work();
            });
        } catch (const std::system_error& e) {
            DebugLog("Warning! RunParallel() %s: thread %u of %u not started (%s)", threadName.c_str(), t, threads,
                     e.what());
            break;
        }
    }
    work();
    for (std::thread& worker : workers)
        worker.join();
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

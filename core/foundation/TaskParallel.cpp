/*
 * Spreads numbered jobs over the calling thread and its workers. They all draw the next index from
 * one atomic counter, so a slow job holds up only its own thread, and the final join makes every
 * result ready on return.
 */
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
    // hardware_concurrency may return 0 when the count is unknown; the max keeps at least one
    // thread.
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
    // 5 jobs on 8 threads use 5: the caller and 4 workers.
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
            // Capturing locals by reference holds because the workers are joined before the
            // function returns. A job must not throw: an exception leaving a worker ends the
            // program.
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

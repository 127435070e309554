#pragma once
// Small helpers shared by the USB device tests.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <thread>

namespace cordexa_test {

/// Threads of this process right now.
inline size_t ThreadCount()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

/// Waits until `condition` holds, checking again every few milliseconds; for states the
/// library offers no notification of. The timeout only bounds a failing test.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

constexpr auto kWait = std::chrono::seconds(10);

}  // namespace cordexa_test

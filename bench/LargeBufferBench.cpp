// The first touch of a fresh 200 MB buffer: CLargeBuffer (mapped on 2 MiB boundaries with
// transparent huge pages advised) against new + memset of the same size, both allocated,
// written whole and freed in every iteration. The counter "ratio" is new + memset's time over
// the large buffer's, summed over the run; "huge_MB" is how much of the last large buffer the
// kernel gave as huge pages (0: it gave 4 KiB pages only).

#include "core/foundation/MemoryBuffers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr size_t kBytes = size_t(200) * 1000 * 1000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The AnonHugePages of the mapping that holds address, in kB (from /proc/self/smaps).
long HugePagesKb(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    const auto a = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 && line.find(':') > line.find('-')) {
            inside = a >= start && a < end;
            continue;
        }
        long kb = 0;
        if (inside && std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1)
            return kb;
    }
    return 0;
}

std::string TransparentHugePages()
{
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    return mode;
}

void BM_FirstTouch(benchmark::State& state)
{
    double large = 0, plain = 0;
    long hugeKb = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        CLargeBuffer buffer;
        if (!buffer.Allocate(kBytes, false)) {
            state.SkipWithError("no large buffer");
            break;
        }
        std::memset(buffer.Data(), 0x5A, kBytes);
        benchmark::DoNotOptimize(buffer.Data());
        auto touched = Clock::now();
        // The smaps walk is not the large buffer's cost.
        hugeKb = HugePagesKb(buffer.Data());
        auto walked = Clock::now();
        buffer.Reset();
        auto t1 = Clock::now();
        {
            std::unique_ptr<uint8_t[]> block(new uint8_t[kBytes]);
            std::memset(block.get(), 0x5A, kBytes);
            benchmark::DoNotOptimize(block.get());
        }
        auto t2 = Clock::now();
        const double ours = Seconds(t0, touched) + Seconds(walked, t1);
        large += ours;
        plain += Seconds(t1, t2);
        state.SetIterationTime(ours);
    }
    state.counters["new_memset_ms"] = plain * 1e3 / double(state.iterations());
    state.counters["ratio"] = plain / large;
    state.counters["huge_MB"] = double(hugeKb) / 1024.0;
    state.SetLabel("transparent_hugepage: " + TransparentHugePages());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

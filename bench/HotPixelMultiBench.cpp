// Multi-shot hot-pixel removal and cosmic-ray removal on a 4-shot 25-megapixel capture
// (200 MB), as ratios to a memcpy of the buffer: Run on one thread, the cosmic scan on one
// and on eight threads, with the share of a core each of the eight threads had and, beside
// it, a plain read of the buffer over the same number of bands and threads in the same
// iterations (the scaling this machine's memory allows a scan of it); the peak memory either
// call adds, as a multiple of the buffer; and a digest of each result, to compare builds.

#include "ParallelPeer.h"
#include "RatioReporter.h"

#include "processing/hotpixels/HotPixelMultiNr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kShots = 4;
constexpr int kWidth = 6144;
constexpr int kHeight = 4096;  // 25.2 million pixels of four samples

// A smooth scene with noise, one hot sensor pixel in 5000 and a cosmic hit in 20000 samples.
const std::vector<uint16_t>& Capture()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * kShots);
        std::mt19937 rng(85);
        std::normal_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> rare(0, 19999);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const int colour = (y & 1) * 2 + (x & 1);
                const double gain = colour == 0 ? 0.5 : (colour == 3 ? 0.7 : 1.0);
                const bool hot = rare(rng) < 4;
                for (int s = 0; s < kShots; ++s) {
                    const double level = gain * (2500 + 1000 * std::sin((x + s) / 300.0) + 800 * std::cos(y / 170.0));
                    double value = level + std::sqrt(level) * unit(rng);
                    if (hot)
                        value += 8000;
                    if (rare(rng) == 0)
                        value += 12000;
                    v[(size_t(y) * kWidth + x) * kShots + s] = uint16_t(std::clamp(value, 0.0, 65535.0));
                }
            }
        return v;
    }();
    return image;
}

std::unique_ptr<CHotPixelMultiNr> MakeObject(uint16_t* buffer)
{
    return std::make_unique<CHotPixelMultiNr>(buffer, kShots, CXRect(0, 0, kWidth, kHeight),
                                              CXRect(0, 0, kWidth, kHeight), kWidth, 20.0, 2.0, 0.35, 3.0, 1.0, 5.0,
                                              10.0, false, false, 0, 0, true, 0, false, nullptr, 0, 0, 0);
}

// Resident memory in bytes: the peak since the last reset (VmHWM) or now (VmRSS).
int64_t ResidentBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field))) * 1024;
    return -1;
}

double PeakMultiple(const std::function<void()>& call)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = ResidentBytes("VmRSS:");
    call();
    const int64_t peak = ResidentBytes("VmHWM:");
    const double bufferBytes = double(Capture().size()) * 2;
    return (double(peak - before) + bufferBytes) / bufferBytes;
}

// FNV-1a of the corrected buffer, so that builds can be compared for bit-equal results.
unsigned long long Digest(const std::vector<uint16_t>& v)
{
    uint64_t h = 14695981039346656037ull;
    for (uint16_t x : v)
        h = (h ^ x) * 1099511628211ull;
    return static_cast<unsigned long long>(h);
}

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Capture();
    std::vector<uint16_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size() * 2);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_Memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Run(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Capture();
    std::vector<uint16_t> buffer(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buffer.data(), source.data(), source.size() * 2);
        auto nr = MakeObject(buffer.data());
        state.ResumeTiming();
        benchmark::DoNotOptimize(nr->Run());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_Run)->Name("Run")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Cosmic(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Capture();
    std::vector<uint16_t> buffer(source.size());
    const int32_t threads = int32_t(state.range(0));
    // The scan's bands: eight a thread on more than one.
    const size_t bands = threads > 1 ? size_t(threads) * 8 : 1;
    const size_t band = (buffer.size() + bands - 1) / bands;
    double stream = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buffer.data(), source.data(), source.size() * 2);
        auto nr = MakeObject(buffer.data());
        state.ResumeTiming();
        benchmark::DoNotOptimize(nr->CosmicRayDetect(true, threads));
        benchmark::ClobberMemory();
        state.PauseTiming();
        stream += StreamPass(buffer.data(), nullptr, buffer.size(), threads, band);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
    state.counters["stream_ms"] = stream * 1e3 / double(std::max<int64_t>(1, int64_t(state.iterations())));
}
// The processor time is the whole process's, every scan thread's included.
BENCHMARK(BM_Cosmic)
    ->Name("Cosmic/threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string one = "Cosmic/threads/1/iterations:3/process_time/real_time";
    const std::string eight = "Cosmic/threads/8/iterations:3/process_time/real_time";
    reporter.PrintRatio("Run/iterations:2/real_time", "memcpy/real_time", "limit 50");
    reporter.PrintRatio(one, "memcpy/real_time", "limit 20");
    reporter.PrintRatio(one, eight, "at least 6");
    PrintParallelPeer(reporter, 8);
    // Whether the eight threads had their cores: on a shared machine the eight-thread figure
    // says more about the load than about the scan when each thread got only part of a core.
    if (reporter.times.count(one) && reporter.times.count(eight))
        std::printf("Cosmic on 8 threads: %.2f of a core per thread, processor time %.2f x one thread's\n",
                    reporter.cpuTimes[eight] / (8 * reporter.times[eight]),
                    reporter.cpuTimes[eight] / reporter.cpuTimes[one]);
    // A plain read of the buffer over the same bands: how far this machine's memory lets a scan
    // of it scale in this run.
    if (reporter.counters[one].count("stream_ms") && reporter.counters[eight].count("stream_ms") &&
        reporter.counters[eight]["stream_ms"] > 0)
        std::printf("Plain read of the buffer on 8 threads: %.2f x faster than on one (the scan's memory bound)\n",
                    reporter.counters[one]["stream_ms"] / reporter.counters[eight]["stream_ms"]);
    std::vector<uint16_t> buffer(Capture());
    {
        auto nr = MakeObject(buffer.data());
        std::printf("Run peak memory: %.2f x the buffer (limit 2.1)\n", PeakMultiple([&] { nr->Run(); }));
        std::printf("Run result digest: %016llx\n", Digest(buffer));
    }
    std::memcpy(buffer.data(), Capture().data(), buffer.size() * 2);
    {
        auto nr = MakeObject(buffer.data());
        std::printf("Cosmic peak memory (8 threads): %.2f x the buffer (limit 2.1)\n",
                    PeakMultiple([&] { nr->CosmicRayDetect(true, 8); }));
        std::printf("Cosmic result digest: %016llx\n", Digest(buffer));
    }
    benchmark::Shutdown();
    return 0;
}

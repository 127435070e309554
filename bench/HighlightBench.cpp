// Highlight recovery of a 25-megapixel mosaic with 2 % of its samples clipped, on one thread,
// beside a memcpy of the mosaic timed in the same iterations ("ratio_memcpy": pass over
// memcpy, "ratio_memcpy_cpu" the same in processor time; the fast pass aims at 3 or less, the
// Bayer pass with its burn-out map at 5 or less), and the Bayer pass on eight threads over row
// bands, each thread with its own copy of the recoverer, beside the same pass on one thread
// ("speedup": one over eight; the aim is 6 or more; "core_share": the share of a core each of
// the eight threads had, which bounds it on a loaded machine; "work_ratio": their processor
// time over that of the one pass).
#include "core/image/GenImage.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 5000;
constexpr int kHeight = 5000;
constexpr int kClip = 60000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// The processor time the calling thread has had.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// Textured samples well below the clip, with one block in fifty clipped.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> m = [] {
        std::vector<uint16_t> s(size_t(kWidth) * kHeight);
        uint32_t r = 12345;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                r = r * 1664525u + 1013904223u;
                const bool clipped = (x / 50 + y / 50 * 7) % 50 == 0;
                s[size_t(y) * kWidth + size_t(x)] = uint16_t(clipped ? kClip : 20000 + (r >> 20) * 8);
            }
        }
        return s;
    }();
    return m;
}

std::unique_ptr<CHighlightRecoverer> Recoverer()
{
    const double gains[3] = {2, 1, 1.5};
    return std::make_unique<CHighlightRecoverer>(gains, 100, kClip, false, true, 1, 1, 1, false, 0, true, false);
}

const CXRect kSrc(0, 0, kWidth, kHeight);
const CXRect kDst(2, 2, kWidth - 2, kHeight - 2);
constexpr int kDstW = kWidth - 4;
constexpr int kDstH = kHeight - 4;

void PassAgainstMemcpy(benchmark::State& state, bool fast)
{
    const auto& src = Mosaic();
    auto hr = Recoverer();
    auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), kSrc, kWidth, hr->fBoAbs, 0, 0);
    std::vector<uint16_t> dst(size_t(kDstW) * kDstH), copy(src.size());
    double pass = 0, memcpyTime = 0, passCpu = 0, memcpyCpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadSeconds();
        auto t0 = Clock::now();
        std::memcpy(copy.data(), src.data(), src.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(copy.data());
        auto t1 = Clock::now();
        const double c1 = ThreadSeconds();
        if (fast)
            hr->RunBayerFast(src.data(), kSrc, kWidth, dst.data(), kDst, kDstW);
        else
            hr->RunBayer(src.data(), kSrc, kWidth, dst.data(), kDst, kDstW, {}, 1, {}, 1, map.get(), kSrc);
        benchmark::DoNotOptimize(dst.data());
        auto t2 = Clock::now();
        const double c2 = ThreadSeconds();
        memcpyTime += Seconds(t0, t1);
        pass += Seconds(t1, t2);
        memcpyCpu += c1 - c0;
        passCpu += c2 - c1;
        state.SetIterationTime(Seconds(t1, t2));
    }
    state.counters["ratio_memcpy"] = pass / memcpyTime;
    // The same ratio in the thread's processor time, which leaves out the time the shared
    // machine gave to others.
    state.counters["ratio_memcpy_cpu"] = passCpu / memcpyCpu;
    state.counters["MPix_per_s"] = benchmark::Counter(double(kDstW) * kDstH * double(state.iterations()) / 1e6 / pass);
}

void BM_RunBayerFast(benchmark::State& state) { PassAgainstMemcpy(state, true); }
void BM_RunBayerWithMap(benchmark::State& state) { PassAgainstMemcpy(state, false); }

void BM_RunBayerEightThreads(benchmark::State& state)
{
    constexpr int kThreads = 8;
    // Bands of 64 rows handed out in turn: on a shared machine a thread that gets less of a
    // core takes fewer bands instead of holding up the rest.
    constexpr int kBandRows = 64;
    const auto& src = Mosaic();
    auto hr = Recoverer();
    auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), kSrc, kWidth, hr->fBoAbs, 0, 0);
    std::vector<uint16_t> one(size_t(kDstW) * kDstH), many(one.size());
    std::vector<CHighlightRecoverer> copies(kThreads, *hr);
    const int bands = (kDstH + kBandRows - 1) / kBandRows;
    double single = 0, parallel = 0, singleCpu = 0, threadCpu = 0;
    for (auto _ : state) {
        const double cpu0 = ThreadSeconds();
        auto t0 = Clock::now();
        hr->RunBayer(src.data(), kSrc, kWidth, one.data(), kDst, kDstW, {}, 1, {}, 1, map.get(), kSrc);
        auto t1 = Clock::now();
        singleCpu += ThreadSeconds() - cpu0;
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        std::vector<double> cpu(kThreads, 0);
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const double started = ThreadSeconds();
                for (int b = next++; b < bands; b = next++) {
                    const int top = b * kBandRows;
                    const int rows = std::min(kBandRows, kDstH - top);
                    copies[size_t(t)].RunBayer(src.data() + size_t(top) * kWidth,
                                               CXRect(0, top, kWidth, top + rows + 4), kWidth,
                                               many.data() + size_t(top) * kDstW,
                                               CXRect(2, top + 2, kWidth - 2, top + rows + 2), kDstW, {}, 1, {}, 1,
                                               map.get(), kSrc);
                }
                cpu[size_t(t)] = ThreadSeconds() - started;
            });
        }
        for (auto& t : threads)
            t.join();
        auto t2 = Clock::now();
        single += Seconds(t0, t1);
        parallel += Seconds(t1, t2);
        for (double c : cpu)
            threadCpu += c;
        state.SetIterationTime(Seconds(t1, t2));
        if (one != many)
            state.SkipWithError("eight threads differ from one pass");
    }
    state.counters["speedup"] = single / parallel;
    // The share of a core each of the eight threads had while they ran (on a loaded machine
    // the speedup cannot pass eight times this), and the processor time of the eight over that
    // of the one pass (above 1: work the banding adds).
    state.counters["core_share"] = threadCpu / kThreads / parallel;
    state.counters["work_ratio"] = threadCpu / singleCpu;
}

BENCHMARK(BM_RunBayerFast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunBayerWithMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunBayerEightThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

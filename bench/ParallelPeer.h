#pragma once
// The machine's own scaling at the moment of a run: a fixed amount of arithmetic split evenly
// over a number of threads, each thread on its own registers and nothing in memory; and a
// plain pass with a benchmark's own memory traffic, over row bands on one thread and on
// several. On a shared or virtual machine a program can scale only as far as these do, so a
// benchmark that promises a speed-up over threads runs them beside its own cases and prints
// them.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

inline void ParallelPeer(benchmark::State& state)
{
    const int64_t threads = state.range(0);
    constexpr int64_t kSteps = int64_t(1) << 27;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        std::vector<double> sums(static_cast<size_t>(threads));
        for (int64_t t = 0; t < threads; ++t)
            workers.emplace_back([&sums, t, threads] {
                pthread_setname_np(pthread_self(), "lg-bench-peer");
                double v = 1.0 + double(t);
                for (int64_t i = 0; i < kSteps / threads; ++i)
                    v = v * 1.0000001 + 1e-9;
                sums[size_t(t)] = v;
            });
        for (std::thread& w : workers)
            w.join();
        benchmark::DoNotOptimize(sums.data());
    }
}

/// Registers the peer on one thread and on each of `threads`, named "ParallelPeer/N/real_time".
inline void RegisterParallelPeer(std::initializer_list<int> threads)
{
    auto* peer = benchmark::RegisterBenchmark("ParallelPeer", ParallelPeer)->Arg(1);
    for (int n : threads)
        peer->Arg(n);
    peer->Unit(benchmark::kMillisecond)->UseRealTime();
}

/// The peer's speed-up on `threads` threads in this run, as a line below a benchmark's own.
template <class Reporter>
void PrintParallelPeer(Reporter& reporter, int threads)
{
    reporter.PrintRatio("ParallelPeer/1/real_time", "ParallelPeer/" + std::to_string(threads) + "/real_time",
                        "the machine's own scaling in this run: arithmetic alone, evenly split");
}

/// The machine's scaling of memory traffic at the moment of a run: one plain pass over count
/// samples of src, in bands of band samples that threads threads (1: the calling one) take in
/// turn from a shared counter, as the benchmarks hand out their row bands. With dst, each
/// sample is read and dst[i] = src[i] + 1 written (the traffic of a pass that writes its own
/// output); without, the samples are only read and summed (that of a scan). Seconds of wall
/// time; a memory-bound pass can scale over threads only as far as this does.
inline double StreamPass(const uint16_t* src, uint16_t* dst, size_t count, int threads, size_t band)
{
    band = std::max<size_t>(band, 1);
    const size_t bands = (count + band - 1) / band;
    std::atomic<size_t> next{0};
    std::vector<uint64_t> sums(size_t(std::max(threads, 1)), 0);
    auto work = [&](size_t t) {
        uint64_t sum = 0;
        for (size_t b = next++; b < bands; b = next++) {
            const size_t first = b * band, end = std::min(count, first + band);
            if (dst != nullptr) {
                for (size_t i = first; i < end; ++i)
                    dst[i] = uint16_t(src[i] + 1);
            } else {
                for (size_t i = first; i < end; ++i)
                    sum += src[i];
            }
        }
        sums[t] = sum;
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (threads <= 1) {
        work(0);
    } else {
        std::vector<std::thread> workers;
        workers.reserve(size_t(threads));
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&work, t] {
                pthread_setname_np(pthread_self(), "lg-bench-stream");
                work(size_t(t));
            });
        for (std::thread& w : workers)
            w.join();
    }
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sums.data());
    if (dst != nullptr)
        benchmark::DoNotOptimize(dst);
    return std::chrono::duration<double>(t1 - t0).count();
}

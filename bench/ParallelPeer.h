#pragma once
// The machine's own scaling at the moment of a run: a fixed amount of arithmetic split evenly
// over a number of threads, each thread on its own registers and nothing in memory. On a
// shared or virtual machine a program can scale only as far as this does, so a benchmark that
// promises a speed-up over threads runs it beside its own cases and prints both.

#include <benchmark/benchmark.h>
#include <pthread.h>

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

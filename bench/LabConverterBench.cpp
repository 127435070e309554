// The Lab converter's opponent space on a 24 MP 16-bit RGB image, in place: RGB16ToOpponent
// and OpponentToRGB16 each beside a memcpy of the same bytes in the same iterations
// ("ratio_to_memcpy", "ratio_back_memcpy"; the target is 3 or less for each). The memcpy
// restores the source, so every iteration converts the same data. The eight-thread run works
// on row bands and checks that both results equal those of one thread, bit for bit.
#include "processing/color/LabConverter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWidth = 6000;
constexpr size_t kHeight = 4000;
constexpr size_t kSamples = kWidth * kHeight * 3;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<uint16_t> Source()
{
    std::vector<uint16_t> s(kSamples);
    uint32_t x = 12345;
    for (uint16_t& v : s) {
        x = x * 1664525u + 1013904223u;
        v = uint16_t(x >> 16);
    }
    return s;
}

template <typename Convert>
void Run(uint16_t* data, int threads, Convert convert)
{
    if (threads == 1) {
        convert(data, kWidth * kHeight);
        return;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            const size_t top = kHeight * size_t(t) / size_t(threads);
            const size_t bottom = kHeight * size_t(t + 1) / size_t(threads);
            convert(data + top * kWidth * 3, (bottom - top) * kWidth);
        });
    for (std::thread& w : workers)
        w.join();
}

void BM_OpponentSpace(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const std::vector<uint16_t> source = Source();
    const size_t bytes = kSamples * 2;
    const CLabConverter converter;
    auto toOpponent = [&converter](uint16_t* p, size_t n) { converter.RGB16ToOpponent(p, p, n); };
    auto toRGB = [&converter](uint16_t* p, size_t n) { converter.OpponentToRGB16(p, p, n); };
    std::vector<uint16_t> referenceOpponent, referenceRGB;
    if (threads > 1) {
        std::vector<uint16_t> one = source;
        Run(one.data(), 1, toOpponent);
        referenceOpponent = one;
        Run(one.data(), 1, toRGB);
        referenceRGB = one;
    }
    std::vector<uint16_t> image(kSamples);
    double forward = 0, back = 0, plain = 0;
    bool same = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(image.data(), source.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        Run(image.data(), threads, toOpponent);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        if (!referenceOpponent.empty())
            same = same && image == referenceOpponent;
        const auto t3 = Clock::now();
        Run(image.data(), threads, toRGB);
        benchmark::ClobberMemory();
        const auto t4 = Clock::now();
        if (!referenceRGB.empty())
            same = same && image == referenceRGB;
        plain += Seconds(t0, t1);
        forward += Seconds(t1, t2);
        back += Seconds(t3, t4);
        state.SetIterationTime(Seconds(t1, t2) + Seconds(t3, t4));
    }
    if (!same)
        state.SkipWithError("row bands differ from one thread");
    if (plain > 0) {
        state.counters["ratio_to_memcpy"] = forward / plain;
        state.counters["ratio_back_memcpy"] = back / plain;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}
BENCHMARK(BM_OpponentSpace)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

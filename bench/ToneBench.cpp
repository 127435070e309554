// The exposure stage ("ev") on a 24 MP 16-bit RGB image, beside a memcpy of the same bytes in
// the same iterations ("ratio_memcpy": ev over memcpy; the target is 2 or less). The memcpy
// also restores the source samples, so every iteration scales the same data. The eight-thread
// run works on row bands and checks that its bytes equal one pass of one thread.
#include "core/image/BufferedImage.h"
#include "processing/tone/EVFilter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<uint16_t> Source()
{
    std::vector<uint16_t> s(size_t(kWidth) * kHeight * 3);
    uint32_t x = 12345;
    for (uint16_t& v : s) {
        x = x * 1664525u + 1013904223u;
        v = uint16_t(x >> 16);
    }
    return s;
}

void Run(CEVFilter& ev, CBufferedImage& image, CFilterContext& context, int threads)
{
    if (threads == 1) {
        ev.FilterResult(image, CXRect(0, 0, int32_t(kWidth), int32_t(kHeight)), &context);
        return;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const int32_t top = int32_t(kHeight * uint32_t(t) / uint32_t(threads));
            const int32_t bottom = int32_t(kHeight * uint32_t(t + 1) / uint32_t(threads));
            auto band = image.CopyRect(CXRect(0, top, int32_t(kWidth), bottom), false);
            ev.FilterResult(*band, CXRect(0, top, int32_t(kWidth), bottom), &context);
        });
    for (std::thread& w : workers)
        w.join();
}

void BM_ExposureStage(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const std::vector<uint16_t> source = Source();
    const size_t bytes = source.size() * 2;
    auto image = CBufferedImage::New(kWidth, kHeight, 3);
    CEVFilter ev(0, nullptr, 1.37);
    CFilterContext context{int32_t(kWidth), int32_t(kHeight), int32_t(kWidth), int32_t(kHeight), CXPoint(), nullptr,
                           65535};
    std::vector<uint16_t> reference;
    if (threads > 1) {
        auto one = CBufferedImage::New(kWidth, kHeight, 3);
        std::memcpy(one->fData, source.data(), bytes);
        Run(ev, *one, context, 1);
        reference.assign(one->fData, one->fData + source.size());
    }
    double ours = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(image->fData, source.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        Run(ev, *image, context, threads);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        plain += Seconds(t0, t1);
        ours += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t1, t2));
    }
    if (!reference.empty() && std::memcmp(reference.data(), image->fData, bytes) != 0)
        state.SkipWithError("row bands differ from one pass");
    if (plain > 0)
        state.counters["ratio_memcpy"] = ours / plain;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ExposureStage)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

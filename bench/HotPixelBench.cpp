// Hot-pixel removal on a 25-megapixel mosaic: one pass of each kernel set on one thread,
// beside OpenCV's 3 x 3 median over the four colour planes and a memcpy of the buffer; and
// the group-of-four step on one and on eight threads.

#include "RatioReporter.h"

#include "processing/hotpixels/HotPixGroup.h"
#include "processing/hotpixels/HotPixelNr.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times hot-pixel removal and its baselines on one synthetic mosaic, which is built on first use
// and then only read. Each benchmark writes to buffers of its own, so they can run in any order or
// be filtered. The reporter gathers the times by benchmark name, and main looks them up afterwards
// to print ratios and throughput. Those lookups are plain strings, so they must follow the
// registered names.
constexpr int kWidth = 6144;
constexpr int kHeight = 4096;  // 25.2 million pixels

// A smooth scene per CFA colour with Poisson-like noise and one hot pixel in 2000.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(99);
        std::normal_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> hot(0, 1999);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Position in the 2 x 2 cell, 0 to 3; cells 0 and 3 get lower gains, the two
                // others share 1.0.
                const int colour = (y & 1) * 2 + (x & 1);
                const double gain = colour == 0 ? 0.5 : (colour == 3 ? 0.7 : 1.0);
                // The bracket stays between 700 and 4300, so the level is positive and its square
                // root below is defined. At x = 0, y = 0 it is 0.5 * 3300 = 1650, with noise of
                // about 41; a hot pixel there lands near 9650.
                const double level = gain * (2500 + 1000 * std::sin(x / 300.0) + 800 * std::cos(y / 170.0));
                double value = level + std::sqrt(level) * unit(rng);
                if (hot(rng) == 0)
                    value += 8000;
                v[size_t(y) * kWidth + x] = uint16_t(std::clamp(value, 0.0, 65535.0));
            }
        return v;
    }();
    return image;
}

void BM_RunStandard(benchmark::State& state, bool twin)
{
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> buffer(source.size());
    const CXRect rect(0, 0, kWidth, kHeight);
    for (auto _ : state) {
        // The pass works in place, so without a fresh copy the second iteration would get an
        // already corrected mosaic. Copy and construction are kept out of the time.
        state.PauseTiming();
        std::memcpy(buffer.data(), source.data(), source.size() * 2);
        CHotPixelNr nr(twin, false, 0, 0, true, 0, false, 20.0, 0.35, 3.0, 1.0, 2.0, 10.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(nr.Run(buffer.data(), rect, kWidth, buffer.data(), rect, kWidth));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK_CAPTURE(BM_RunStandard, standard, false)->Name("Run/standard")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunStandard, twin, true)->Name("Run/twin")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvMedian(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Mosaic();
    // The four colour planes, split outside the timed loop.
    std::vector<cv::Mat> planes, filtered(4);
    for (int c = 0; c < 4; ++c) {
        // Declared inside the loop because cv::Mat copies share their pixels: one plane reused for
        // all four colours would leave four views of the last.
        cv::Mat plane(kHeight / 2, kWidth / 2, CV_16UC1);
        for (int y = 0; y < kHeight / 2; ++y)
            for (int x = 0; x < kWidth / 2; ++x)
                plane.at<uint16_t>(y, x) = source[size_t(2 * y + (c >> 1)) * kWidth + 2 * x + (c & 1)];
        planes.push_back(plane);
    }
    for (auto _ : state) {
        for (int c = 0; c < 4; ++c)
            cv::medianBlur(planes[size_t(c)], filtered[size_t(c)], 3);
        benchmark::DoNotOptimize(filtered[3].data);
    }
    // The four quarter-size planes add up to the whole mosaic, so the byte rate compares with the
    // other benchmarks.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_OpenCvMedian)->Name("OpenCV/medianBlur3x3")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size() * 2);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_Memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupStep(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> out(source.size());
    const HotPix::sGroupParams params = HotPix::DefaultGroupParams(false);
    const int32_t threads = int32_t(state.range(0));
    // Rounded down to a multiple of four: 6138 becomes 6136, so columns 4 to 6136 hold 1533 whole
    // groups of four.
    const int32_t colEnd = (kWidth - 6) & ~3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HotPix::HotPixGroupRows(source.data(), kWidth, 6, kHeight - 6, 4, colEnd, params,
                                                         out.data(), kWidth, threads));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kHeight - 12) * (colEnd - 4));
}
BENCHMARK(BM_GroupStep)->Name("GroupStep/threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Both sides of the ratio on one thread: OpenCV would otherwise spread its median over
    // every core.
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    // Prints a over b, so above 1 means a took longer. A pair with a missing time, as after a
    // filtered run, is left out without a message.
    auto ratio = [&](const char* a, const char* b) {
        if (t.count(a) == 0 || t.count(b) == 0 || t[b] <= 0)
            return;
        std::printf("%-28s / %-24s = %.2f\n", a, b, t[a] / t[b]);
    };
    ratio("Run/standard/real_time", "OpenCV/medianBlur3x3/real_time");
    ratio("Run/twin/real_time", "OpenCV/medianBlur3x3/real_time");
    ratio("Run/standard/real_time", "memcpy/real_time");
    ratio("Run/twin/real_time", "memcpy/real_time");
    // Must match the rows and columns BM_GroupStep passes: 4084 * 6132 = 25,043,088 pixels.
    const double groupPixels = double(kHeight - 12) * double(((kWidth - 6) & ~3) - 4);
    for (const char* name : {"GroupStep/threads/1/real_time", "GroupStep/threads/8/real_time"}) {
        // The time is in milliseconds, the unit set at registration: 100 ms would print 250.4
        // Mpx/s.
        if (t.count(name) != 0)
            std::printf("%-28s = %.1f Mpx/s (limit: 50 on one thread, 300 on eight)\n", name,
                        groupPixels / (t[name] * 1e-3) / 1e6);
    }
    // One thread's time over that of eight, which is the speedup.
    ratio("GroupStep/threads/1/real_time", "GroupStep/threads/8/real_time");
    benchmark::Shutdown();
    return 0;
}

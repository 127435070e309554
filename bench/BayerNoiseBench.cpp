// The scalar Bayer noise passes on an 8-megapixel mosaic, first and second pass with kernels
// 16 and 32, on one and on eight threads, beside OpenCV's bilateralFilter (d = 33, float) of
// the same plane: a yardstick of a comparable edge-preserving filter, not a twin. Figures in
// megapixels per second; after the runs the thread ratios and the ratios against OpenCV are
// printed.
#include "processing/bayernr/BayerNoiseReduction.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 3504, kHeight = 2336;  // 8.2 MP

// Built once, on the first call, and then shared, so the Bayer passes and the OpenCV filter work
// on the same samples and the cost of making them falls outside the timed loops. The fixed seed
// repeats the same sequence on each run of the program.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(3);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // Integer division cuts the plane into a checkerboard of patches 97 wide and 83
                // high: x = 96, y = 0 gives 1500, x = 97, y = 0 gives 5000, and x = 97, y = 83
                // gives 1500 again. The steps are the edges a filter has to keep.
                const double level = ((x / 97 + y / 83) % 2) ? 5000 : 1500;
                std::normal_distribution<double> noise(level, 40);
                // Clamped before the cast, since converting a negative double to an unsigned type
                // is undefined.
                v[size_t(y) * kWidth + size_t(x)] = uint16_t(std::max(0.0, noise(rng)));
            }
        return v;
    }();
    return mosaic;
}

void BM_BayerPass(benchmark::State& state)
{
    const int32_t kernel = int32_t(state.range(0));
    const bool second = state.range(1) != 0;
    const int32_t threads = int32_t(state.range(2));
    CBayerNoiseReduction nr(0, 0, true, nullptr, false, 100, 100, 1, 1, true, false, nullptr, false);
    nr.SetKernelSize(kernel);
    nr.Init1P(1.0);
    nr.fUseSqrt = true;
    nr.Init2PSqrt(0);
    nr.SetThreadCount(threads);
    // A private copy, made before timing starts, because the passes take a pointer to mutable
    // samples and the shared mosaic must stay as it is for the other runs.
    std::vector<uint16_t> src = Mosaic();
    const int32_t m = nr.fMarginX;
    // The destination loses the margin on both sides of each axis; a margin of 16, for example,
    // would leave 3472 x 2304. Its rows are packed, so w also serves as the stride.
    const int32_t w = kWidth - 2 * m, h = kHeight - 2 * m;
    std::vector<uint16_t> dst(size_t(w) * size_t(h));
    for (auto _ : state) {
        const CXRect s(0, 0, kWidth, kHeight), d(0, 0, w, h);
        const bool ok = second ? nr.Run2P(src.data(), s, kWidth, dst.data(), d, w)
                               : nr.Run(src.data(), s, kWidth, dst.data(), d, w) != 0;
        if (!ok)
            state.SkipWithError("pass refused");
        benchmark::DoNotOptimize(dst.data());
    }
    // Counts the pixels written, not those read, so the margins don't flatter the rate.
    state.counters["Mpx/s"] =
        benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OpenCvBilateral33(benchmark::State& state)
{
    const std::vector<uint16_t>& mosaic = Mosaic();
    cv::Mat plane(kHeight, kWidth, CV_16UC1, const_cast<uint16_t*>(mosaic.data()));
    cv::Mat f;
    // OpenCV's bilateralFilter takes 8-bit or float input only, so the 16-bit plane is converted
    // first, outside the timing.
    plane.convertTo(f, CV_32F);
    cv::Mat out;
    for (auto _ : state) {
        // The colour sigma of 300 lies well above the noise of 40 and well below the 3500 step
        // between patches, so noise is averaged while edges stay.
        cv::bilateralFilter(f, out, 33, 300, 16);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Arguments: kernel, second pass, threads.
BENCHMARK(BM_BayerPass)
    ->Args({16, 0, 1})->Args({16, 0, 8})->Args({32, 0, 1})->Args({32, 0, 8})
    ->Args({16, 1, 1})->Args({16, 1, 8})->Args({32, 1, 1})->Args({32, 1, 8})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenCvBilateral33)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These strings must equal the names the library builds from function, arguments, iteration
    // count and real-time flag. Change a registration above without changing them and the lookup
    // below finds nothing, so the ratio silently goes unprinted.
    const char* passes[][2] = {{"BM_BayerPass/16/0/1/iterations:1/real_time", "BM_BayerPass/16/0/8/iterations:1/real_time"},
                               {"BM_BayerPass/32/0/1/iterations:1/real_time", "BM_BayerPass/32/0/8/iterations:1/real_time"},
                               {"BM_BayerPass/16/1/1/iterations:1/real_time", "BM_BayerPass/16/1/8/iterations:1/real_time"},
                               {"BM_BayerPass/32/1/1/iterations:1/real_time", "BM_BayerPass/32/1/8/iterations:1/real_time"}};
    const std::string cv = "BM_OpenCvBilateral33/iterations:1/real_time";
    for (const auto& p : passes) {
        // A command-line filter may have left out either run of the pair.
        if (!reporter.times.count(p[0]) || !reporter.times.count(p[1]))
            continue;
        std::printf("%s: 1 thread / 8 threads: %.2f (wanted at least 6)\n", p[0],
                    reporter.times[p[0]] / reporter.times[p[1]]);
        // Here a figure above 1 means the Bayer pass took longer than OpenCV.
        if (reporter.times.count(cv))
            std::printf("%s: time / OpenCV bilateral d=33: %.2f (8 threads), %.2f (1 thread)\n", p[0],
                        reporter.times[p[1]] / reporter.times[cv], reporter.times[p[0]] / reporter.times[cv]);
    }
    benchmark::Shutdown();
    return 0;
}

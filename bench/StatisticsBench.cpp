// The statistics templates per pixel over a 25-megapixel 16-bit plane: CStatistics and
// CStatHist collecting every sample, beside a plain loop of the same sums and OpenCV's
// meanStdDev over the same plane.

#include "RatioReporter.h"

#include "core/image/Statistics.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <random>
#include <vector>

namespace {

// Times four ways of gathering statistics over one shared plane of pseudo-random samples, then
// prints ratios of their times. The two statistics classes go through one template that resets,
// feeds and computes per iteration, while the plain loop and OpenCV serve as yardsticks. The
// ratios are looked up by benchmark name after the run, so renaming a benchmark or changing its
// registration options means changing the strings in main too.
constexpr int kWidth = 6144;
constexpr int kHeight = 4096;

const std::vector<uint16_t>& Plane()
{
    // Filled on the first call, which each benchmark makes before its timed loop. The fixed seed
    // gives every run the same samples.
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> level(200, 60000);
        for (uint16_t& s : v)
            s = uint16_t(level(rng));
        return v;
    }();
    return image;
}

template <class TStat>
void Collect(benchmark::State& state, TStat& stat)
{
    const std::vector<uint16_t>& plane = Plane();
    for (auto _ : state) {
        // Reset and compute are timed along with the collecting; without the reset, samples would
        // pile up across iterations.
        stat.ResetStat();
        for (uint16_t s : plane)
            stat.CollectStat(s);
        sStatValues v;
        stat.ComputeStat(v, false);
        benchmark::DoNotOptimize(v.sd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plane.size()) * 2);
}

void BM_StatisticsCollect(benchmark::State& state)
{
    CStatistics<unsigned short> stat("Plane");
    Collect(state, stat);
}
BENCHMARK(BM_StatisticsCollect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatHistCollect(benchmark::State& state)
{
    // 65536 is the number of levels from 0 to 65535.
    CStatHist<unsigned short> stat("Plane", 0, 65535, 65536);
    Collect(state, stat);
}
BENCHMARK(BM_StatHistCollect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSums(benchmark::State& state)
{
    const std::vector<uint16_t>& plane = Plane();
    for (auto _ : state) {
        double sum = 0, sumSq = 0;
        // 6144 * 4096 = 25165824 samples, well within int32_t.
        int32_t n = 0;
        for (uint16_t s : plane) {
            const double v = s;
            sum += v;
            sumSq += v * v;
            ++n;
        }
        // Keeps the compiler from dropping sums that nothing else reads.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(sumSq);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plane.size()) * 2);
}
BENCHMARK(BM_PlainSums)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvMeanStdDev(benchmark::State& state)
{
    // A mutable copy, since cv::Mat takes a non-const pointer. The Mat doesn't own the samples, so
    // the vector must outlive it.
    std::vector<uint16_t> plane = Plane();
    const cv::Mat mat(kHeight, kWidth, CV_16UC1, plane.data());
    cv::setNumThreads(1);
    for (auto _ : state) {
        cv::Scalar mean, sd;
        cv::meanStdDev(mat, mean, sd);
        benchmark::DoNotOptimize(sd[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plane.size()) * 2);
}
BENCHMARK(BM_OpenCvMeanStdDev)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* a, const char* b, const char* wanted) {
        // Both names are checked first, so a benchmark filtered out on the command line prints no
        // ratio.
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (%s)\n", a, b, reporter.times[a] / reporter.times[b], wanted);
    };
    ratio("BM_StatisticsCollect/real_time", "BM_PlainSums/real_time", "at most 1.5 wanted");
    ratio("BM_StatHistCollect/real_time", "BM_PlainSums/real_time", "at most 3 wanted");
    ratio("BM_StatisticsCollect/real_time", "BM_OpenCvMeanStdDev/real_time", "beside OpenCV");
    return 0;
}

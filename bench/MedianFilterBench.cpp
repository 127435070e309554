// The window median and the min/max filter on a 25-megapixel plane: WindowMedian 3 x 3 and
// 5 x 5 on one thread beside OpenCV's medianBlur (also held to one thread, and also writing a
// new image each time), and MinMaxOnly's
// vector path beside a memcpy of the buffer, with OpenCV's 3 x 3 erode plus dilate reported
// next to it.

#include "RatioReporter.h"

#include "processing/hotpixels/MedianFilters.h"
#include "processing/hotpixels/MinMaxNr.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 6144;
constexpr int kHeight = 4096;  // 25.2 million pixels

// A dark Bayer scene with noise: the min/max filter's threshold covers most of it.
const std::vector<uint16_t>& Plane()
{
    // Generated once from a fixed seed, so every benchmark in the run filters the same noise.
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(5);
        std::normal_distribution<double> unit(0.0, 1.0);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // The waves span 200 to 1000, and the checkerboard term adds 100 to every other
                // pixel, like colour planes of different brightness. With a noise deviation of 30
                // the samples rarely come near zero; the clamp below keeps the conversion to 16
                // bits valid if one does.
                const double level = 600 + 400 * std::sin(x / 250.0) * std::cos(y / 190.0) + 100 * ((x ^ y) & 1);
                v[size_t(y) * kWidth + x] = uint16_t(std::clamp(level + 30 * unit(rng), 0.0, 65535.0));
            }
        return v;
    }();
    return image;
}

void BM_WindowMedian(benchmark::State& state)
{
    const int k = int(state.range(0));
    // A private copy, because the shared plane is const and the image below is given a writable
    // pointer. That image wraps the buffer, so source must stay alive as long as it does.
    std::vector<uint16_t> source = Plane();
    const CGenImage image(kWidth, kHeight, 1, 1, CGenImage::kWrap, source.data());
    for (auto _ : state) {
        // The result is a new image, freed at the end of each iteration, so allocation and release
        // are part of the time.
        std::unique_ptr<CGenImage> out = WindowMedian(image, k, k, 1);
        benchmark::DoNotOptimize(out->fBuffer.pV);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_WindowMedian)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvMedianBlur(benchmark::State& state)
{
    // Windows of 3 and 5 are the ones medianBlur accepts for 16-bit samples; larger ones work on
    // 8-bit images only, so this peer cannot follow to other sizes.
    const int k = int(state.range(0));
    std::vector<uint16_t> source = Plane();
    const cv::Mat mat(kHeight, kWidth, CV_16UC1, source.data());
    // The setting is global to OpenCV, so each OpenCV benchmark here makes it for itself and does
    // not depend on which ran before.
    cv::setNumThreads(1);
    for (auto _ : state) {
        // A new output each time, as WindowMedian returns a new image.
        cv::Mat out;
        cv::medianBlur(mat, out, k);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_OpenCvMedianBlur)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinMaxOnlyVector(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Plane();
    std::vector<uint16_t> buffer(source.size());
    for (auto _ : state) {
        // The filter changes the buffer in place, so the noisy plane is restored before each pass;
        // otherwise later passes would run on data already filtered. The clock is stopped during
        // that copy.
        state.PauseTiming();
        std::memcpy(buffer.data(), source.data(), source.size() * 2);
        state.ResumeTiming();
        // A new object for each pass, so nothing carries over from the previous one.
        CMinMaxNr nr;
        benchmark::DoNotOptimize(MinMaxOnly(nr, buffer.data(), kWidth, kHeight, nullptr, 2, 100, 60.0, true));
        // Makes the compiler treat the buffer as read here, so the filter's writes cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_MinMaxOnlyVector)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick for the in-place filter: one read and one write of each sample, with no work
// between them.
void BM_MemcpyOfBuffer(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Plane();
    std::vector<uint16_t> buffer(source.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), source.size() * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_MemcpyOfBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvErodeDilate(benchmark::State& state)
{
    std::vector<uint16_t> source = Plane();
    const cv::Mat mat(kHeight, kWidth, CV_16UC1, source.data());
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // Unlike the output in the median peer, these are reused: the first iteration allocates them
    // and later ones write into the same memory.
    cv::Mat low, high;
    cv::setNumThreads(1);
    for (auto _ : state) {
        // With a full 3 x 3 kernel, erode gives the smallest and dilate the largest sample around
        // each pixel. These are the two extremes alone, without a threshold or a change to the
        // plane.
        cv::erode(mat, low, kernel);
        cv::dilate(mat, high, kernel);
        benchmark::DoNotOptimize(low.data);
        benchmark::DoNotOptimize(high.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()) * 2);
}
BENCHMARK(BM_OpenCvErodeDilate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* a, const char* b, const char* wanted) {
        // Both names are looked up first, because the index operator would add a missing one with
        // a time of zero and the division would be meaningless. If a filter on the command line
        // leaves one benchmark out, its ratio is not printed.
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (%s)\n", a, b, reporter.times[a] / reporter.times[b], wanted);
    };
    // The names must match the reported ones, argument and "/real_time" included; a misspelt one
    // makes its line vanish without an error.
    ratio("BM_WindowMedian/3/real_time", "BM_OpenCvMedianBlur/3/real_time", "at most 2 wanted");
    ratio("BM_WindowMedian/5/real_time", "BM_OpenCvMedianBlur/5/real_time", "at most 3 wanted");
    ratio("BM_MinMaxOnlyVector/real_time", "BM_MemcpyOfBuffer/real_time", "at most 3 wanted");
    // Has no bound: it only shows where the filter stands next to OpenCV's two passes.
    ratio("BM_MinMaxOnlyVector/real_time", "BM_OpenCvErodeDilate/real_time", "beside OpenCV");
    return 0;
}

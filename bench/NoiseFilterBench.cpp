// The noise passes and the recursive low-pass filters, each beside a peer measured in the same
// run:
// - the fourth-order float IIR filter (cut-off period 8) on a 24-megapixel plane, scalar and
//   SSE2, beside four memcpy's of the plane and OpenCV's GaussianBlur of the same width
//   (sigma 1.5: half amplitude at the same frequency as the zero-phase Butterworth);
// - the black-offset subtraction of 24 megapixels beside a memcpy of the samples;
// - the grey CCD pass with kernel 8 on 4 megapixels beside OpenCV's fastNlMeansDenoising of
//   the same 16-bit image (a yardstick of a comparable non-local filter, not a twin).
// After the runs the ratios are printed.
#include "core/image/IIRFilter.h"
#include "core/image/NoiseReduction.h"
#include "processing/noise/GrayNoiseReduction.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Each benchmark prepares its input and buffers before its loop, so that mainly the filter or its
// peer is timed. The float filters, the copies and the OpenCV blur share one static plane; the
// offset test and its copy use equal constant buffers, and the two grey denoisers get scenes from
// one generator at slightly different sizes. A reporter collects the times by benchmark name, and
// main divides them pairwise once all runs are over.
constexpr int32_t kWidth = 6000, kHeight = 4000;  // 24 MP
// 2448 * 1632 = 3,995,136 pixels of output; the CCD pass reads a border in addition to this.
constexpr int32_t kGreyWidth = 2448, kGreyHeight = 1632;  // 4 MP

const std::vector<float>& Plane()
{
    // The plane is made on first use, ahead of the caller's timed loop, and never changed
    // afterwards.
    static const std::vector<float> plane = [] {
        std::vector<float> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0, 20);
        // A checkerboard of 64-pixel squares: x = 10, y = 10 gives 0 + 0, even, so 1000; x = 70, y
        // = 10 gives 1 + 0, odd, so 3000. The Gaussian noise on top has a deviation of 20.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                v[size_t(y) * kWidth + size_t(x)] = float((x / 64 + y / 64) % 2 ? 3000 : 1000) + noise(rng);
        return v;
    }();
    return plane;
}

std::vector<uint16_t> GreyScene(int32_t w, int32_t h)
{
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    std::mt19937 rng(2);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The distribution is rebuilt for each pixel because its mean changes between squares.
            // Poisson noise grows with the square root of the mean, about 45 at 2000 and 77 at
            // 6000, so the values stay far below the 16-bit limit.
            std::poisson_distribution<int32_t> photons(((x / 97 + y / 83) % 2) ? 6000 : 2000);
            v[size_t(y) * size_t(w) + size_t(x)] = uint16_t(photons(rng));
        }
    }
    return v;
}

void BM_IIR4FloatScalar(benchmark::State& state)
{
    const std::vector<float>& src = Plane();
    std::vector<float> dst(src.size());
    C2DIIRFilter4Order_Float filter(kWidth, kHeight);
    for (auto _ : state) {
        // The SSE2 run passes the same table row and the same limits, so the ratio of the two
        // shows only the difference between the implementations.
        filter.Filter(src.data(), dst.data(), kWidth, kHeight, kIIR4OrderTable[12].data(), 65535, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(float)));
}

void BM_IIR4FloatSSE2(benchmark::State& state)
{
    const std::vector<float>& src = Plane();
    std::vector<float> dst(src.size());
    // Built before the loop, as in the scalar run, so construction is in neither time.
    C2DIIRFilter4Order_FloatSSE2 filter(kWidth, kHeight);
    for (auto _ : state) {
        filter.Filter(src.data(), dst.data(), kWidth, kHeight, kIIR4OrderTable[12].data(), 65535, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(float)));
}

void BM_FourMemcpyOfPlane(benchmark::State& state)
{
    const std::vector<float>& src = Plane();
    std::vector<float> a(src.size()), b(src.size());
    for (auto _ : state) {
        // Each copy reads what the one before it wrote, so the four form a chain that ends in b.
        std::memcpy(a.data(), src.data(), src.size() * sizeof(float));
        std::memcpy(b.data(), a.data(), src.size() * sizeof(float));
        std::memcpy(a.data(), b.data(), src.size() * sizeof(float));
        std::memcpy(b.data(), a.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(b.data());
    }
    // Counts the plane once, 96,000,000 bytes, though it is copied four times; the rate is thus
    // per filtered plane, like those of the filters.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(float)));
}

void BM_OpenCvGaussianBlur(benchmark::State& state)
{
    cv::setNumThreads(1);  // our filter runs on one thread
    const std::vector<float>& src = Plane();
    // The Mat refers to the shared plane without copying it. The const_cast holds good only
    // because the blur reads its input and writes elsewhere.
    cv::Mat in(kHeight, kWidth, CV_32F, const_cast<float*>(src.data()));
    // Already of the right size and type, so OpenCV does not have to allocate it inside the loop.
    cv::Mat out(kHeight, kWidth, CV_32F);
    for (auto _ : state) {
        // The zero size lets OpenCV derive the kernel from sigma: 1.5 * 8 + 1 = 13 taps for float
        // data. At a period of 8 this Gaussian passes exp(-2 * pi^2 * 1.5^2 / 64), about 0.5.
        cv::GaussianBlur(in, out, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(float)));
}

void BM_SubtractOffset(benchmark::State& state)
{
    // Every sample exceeds the offset of 100, so no difference goes below zero. Filling both
    // vectors here also touches their memory before the timing starts.
    std::vector<uint16_t> src(size_t(kWidth) * kHeight, 1234);
    std::vector<uint16_t> dst(src.size());
    for (auto _ : state) {
        CNoiseReduction::SubtractOffset(src.data(), int32_t(src.size()), 100, dst.data(), nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(uint16_t)));
}

void BM_MemcpySamples(benchmark::State& state)
{
    // Same size and contents as in the subtraction run, which makes this copy the floor for
    // reading and writing the same amount of data.
    std::vector<uint16_t> src(size_t(kWidth) * kHeight, 1234);
    std::vector<uint16_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(uint16_t)));
}

void BM_GrayCcdKernel8(benchmark::State& state)
{
    CGrayNoiseReductionCcd pass(0, 0, true, nullptr, false, 200, 10, 1, 1, nullptr, false);
    // The kernel sizes are set before SetupParameters, and the margin is read only after both, so
    // the source is sized from the settings the pass will run with.
    pass.SetKernelSizeX(8);
    pass.SetKernelSizeY(8);
    pass.SetupParameters(0);
    const int32_t m = pass.fMarginX;
    // The source is larger by the margin on every side; a margin of 10, for example, would give
    // 2468 x 1652. One margin serves both directions.
    const int32_t w = kGreyWidth + 2 * m, h = kGreyHeight + 2 * m;
    std::vector<uint16_t> src = GreyScene(w, h);
    std::vector<uint16_t> dst(size_t(kGreyWidth) * kGreyHeight);
    for (auto _ : state) {
        // The output rectangle is the source less its margin, exactly kGreyWidth x kGreyHeight.
        // The strides are in samples: w for the source, kGreyWidth for the tightly packed result.
        pass.Run(src.data(), CXRect(0, 0, w, h), w, dst.data(), CXRect(m, m, w - m, h - m), kGreyWidth);
        benchmark::DoNotOptimize(dst.data());
    }
    // Counts output pixels only, not the margin, so the rate compares with that of the OpenCV run.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void BM_OpenCvFastNlMeans(benchmark::State& state)
{
    cv::setNumThreads(1);
    std::vector<uint16_t> src = GreyScene(kGreyWidth, kGreyHeight);
    cv::Mat in(kGreyHeight, kGreyWidth, CV_16U, src.data());
    // Left empty, so the first call allocates it within the timed part.
    cv::Mat out;
    // The strength goes in as a vector, one entry per channel, because the OpenCV overload that
    // accepts a norm takes it that way; 16-bit input needs the L1 norm.
    const std::vector<float> h{200.0f};
    for (auto _ : state) {
        // Search window 17 (a kernel of 8 each side), patch 7, L1 norm for 16-bit samples.
        cv::fastNlMeansDenoising(in, out, h, 7, 17, cv::NORM_L1);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

BENCHMARK(BM_IIR4FloatScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IIR4FloatSSE2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourMemcpyOfPlane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvGaussianBlur)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtractOffset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySamples)->Unit(benchmark::kMillisecond);
// The fixed count is short because each pass is slow, and it appears in the name that main looks
// up.
BENCHMARK(BM_GrayCcdKernel8)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenCvFastNlMeans)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A pair is printed only if both times are there, so a run narrowed by a filter skips the
    // rest. Testing with count also keeps operator[] from inserting a zero time and dividing by
    // it.
    auto ratio = [&](const char* a, const char* b, const char* wanted) {
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (%s)\n", a, b, reporter.times[a] / reporter.times[b], wanted);
    };
    // Here the slower code is on top, so a higher number is better: the speed-up of SSE2 over
    // scalar. In the pairs below a lower number is better.
    ratio("BM_IIR4FloatScalar", "BM_IIR4FloatSSE2", "at least 2 wanted");
    ratio("BM_IIR4FloatSSE2", "BM_FourMemcpyOfPlane", "at most 3 wanted");
    ratio("BM_IIR4FloatSSE2", "BM_OpenCvGaussianBlur", "beside OpenCV");
    ratio("BM_SubtractOffset", "BM_MemcpySamples", "at most 1.5 wanted");
    ratio("BM_GrayCcdKernel8/iterations:2", "BM_OpenCvFastNlMeans/iterations:1", "yardstick");
    return 0;
}

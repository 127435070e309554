// The line sharpener's luminance-only unsharp mask over 25 megapixels of 14-bit RGB on one
// thread, the portable class and the product's (its vector row steps where the processor has
// them: the widest, and AVX2 at most), beside two peers measured in the same run:
// - OpenCV's unsharp mask on the same CV_16UC3 image, one thread: GaussianBlur with the same
//   number of taps and the same Gaussian (the sharpener's exp(-(x / s)^2) is a standard
//   deviation of s / sqrt 2), then addWeighted;
// - a memcpy of the same rows into an output image.
// After the runs the ratios are printed.
#include "processing/tone/sharpen/SharpenAndBlur.h"
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include "RatioReporter.h"
#include "tone/sharpen/SharpenSupport.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 6144, kHeight = 4096;  // 25 MP
constexpr double kSigma = 2.0;                     // seven taps
constexpr int32_t kAmount = 150;

const std::vector<uint16_t>& Scene()
{
    static const std::vector<uint16_t> scene = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0, 60);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    const float base = ((x / 37 + y / 29) % 2 ? 9000.0f : 3000.0f) + 800.0f * c;
                    v[(size_t(y) * kWidth + size_t(x)) * 3 + size_t(c)] =
                        uint16_t(std::clamp(base + noise(rng), 0.0f, 16383.0f));
                }
        return v;
    }();
    return scene;
}

template <class Sharpener>
void SharpenLuminance(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Scene();
    std::vector<uint16_t> out(in.size());
    int taps = 0;
    for (auto _ : state) {
        Sharpener sharpener(kWidth, kAmount, 640, 128, kSigma);
        taps = sharpener.GetTaps();
        if (sharpentest::SharpenRows(sharpener, in.data(), out.data(), kWidth, kHeight) != kHeight)
            state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["taps"] = taps;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(uint16_t)));
}

// The portable steps.
void BM_SharpenLuminance(benchmark::State& state) { SharpenLuminance<CSharpenAndBlur>(state); }

// The product's sharpener (RegisterSharpener makes this class), its vector steps at most as
// wide as the argument in bits.
void BM_SharpenLuminanceProduct(benchmark::State& state)
{
    SharpenSimd::LimitLuminanceVectorWidth(int(state.range(0)));
    {
        const CSharpenAndBlurSSE probe(kWidth, kAmount, 640, 128, kSigma);
        state.counters["vector bits"] = probe.GetLuminanceVectorWidth();
    }
    SharpenLuminance<CSharpenAndBlurSSE>(state);
    SharpenSimd::LimitLuminanceVectorWidth(512);
}

void BM_OpenCvUnsharpMask(benchmark::State& state)
{
    cv::setNumThreads(1);  // the sharpener runs on one thread
    const std::vector<uint16_t>& in = Scene();
    cv::Mat src(kHeight, kWidth, CV_16UC3, const_cast<uint16_t*>(in.data()));
    cv::Mat blurred(kHeight, kWidth, CV_16UC3), out(kHeight, kWidth, CV_16UC3);
    const double a = kAmount / 100.0;
    for (auto _ : state) {
        cv::GaussianBlur(src, blurred, cv::Size(7, 7), kSigma / std::sqrt(2.0), kSigma / std::sqrt(2.0),
                         cv::BORDER_REPLICATE);
        cv::addWeighted(src, 1 + a, blurred, -a, 0, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(uint16_t)));
}

void BM_MemcpyRows(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Scene();
    std::vector<uint16_t> out(in.size());
    const size_t row = size_t(kWidth) * 3;
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            std::memcpy(out.data() + size_t(y) * row, in.data() + size_t(y) * row, row * sizeof(uint16_t));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(uint16_t)));
}

BENCHMARK(BM_SharpenLuminance)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SharpenLuminanceProduct)->Arg(512)->Arg(256)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OpenCvUnsharpMask)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_MemcpyRows)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Scene();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_SharpenLuminance/repeats:5", "BM_OpenCvUnsharpMask/repeats:5", "at most 1.5 wanted");
    reporter.PrintRatio("BM_SharpenLuminance/repeats:5", "BM_MemcpyRows/repeats:5", "at most 3 wanted");
    reporter.PrintRatio("BM_SharpenLuminanceProduct/512/repeats:5", "BM_OpenCvUnsharpMask/repeats:5",
                        "at most 1.5 wanted");
    reporter.PrintRatio("BM_SharpenLuminanceProduct/512/repeats:5", "BM_MemcpyRows/repeats:5", "at most 3 wanted");
    reporter.PrintRatio("BM_SharpenLuminanceProduct/256/repeats:5", "BM_MemcpyRows/repeats:5",
                        "AVX2 at most, beside the memcpy");
    reporter.PrintRatio("BM_SharpenLuminanceProduct/512/repeats:5", "BM_SharpenLuminanceProduct/256/repeats:5",
                        "the widest steps over AVX2 at most");
    return 0;
}

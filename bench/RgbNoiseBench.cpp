// The RGB noise reduction's paths on one thread beside OpenCV's bilateral filter (float, window
// 2K + 1), and the grey kernel on pocl beside the CPU pass on one thread each. Every kernel runs
// on a 1024 x 384 area, so that the largest kernels stay within seconds (every path costs the
// same per pixel wherever it is); kernel 16 also runs on a whole 24-megapixel image. The SIMD
// loop runs as Run chooses it (32 pixels at a time where the processor has AVX-512) and in
// SSE4.1 groups of 8. Figures are per output pixel (items/s).
#include "core/foundation/DebugManager.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/noise/GrayNoiseReductionMetal.h"
#include "processing/noise/RGBNoiseReduction.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Both sides must exceed twice the largest kernel, because the margin k is cut from each edge: at
// k = 32 the output shrinks to 960 x 320.
constexpr int32_t kWidth = 1024, kHeight = 384;  // the area filtered per iteration at every kernel
constexpr int32_t kFullWidth = 6000, kFullHeight = 4000;  // 24 MP, at kernel 16

// Flat colour patches with noise of 120 per sample.
std::vector<uint16_t> Render(int32_t width, int32_t height)
{
    std::vector<uint16_t> v(size_t(width) * height * 3);
    // The fixed seed gives the same image in every run, so timings stay comparable.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 120);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                // Integer division makes a chequerboard of 61 x 47 patches: x = 61, y = 0 gives 1,
                // so the channels sit at 30000, 33000 and 36000; x = 61, y = 47 gives 2, so 9000,
                // 11000 and 13000.
                const double level = ((x / 61 + y / 47) % 2) ? 30000 + 3000 * c : 9000 + 2000 * c;
                // The clamp comes before the cast, since converting a double outside the uint16_t
                // range is undefined.
                v[(size_t(y) * width + x) * 3 + c] = uint16_t(std::clamp(level + noise(rng), 0.0, 65535.0));
            }
    return v;
}

const std::vector<uint16_t>& Rgb(bool full)
{
    static const std::vector<uint16_t> area = Render(kWidth, kHeight);
    if (!full)
        return area;
    // Rendered on the first call with full set, so runs without the 24 MP benchmarks don't pay for
    // its 144 MB.
    static const std::vector<uint16_t> whole = Render(kFullWidth, kFullHeight);
    return whole;
}

// Path 0 the scalar loop, 1 the SIMD loop, 2 the vector interleaved path, 3 the SIMD loop in
// SSE4.1 groups of 8.
void RunRgbNr(benchmark::State& state, int32_t k, int32_t path, bool full)
{
    const int32_t w = full ? kFullWidth : kWidth, h = full ? kFullHeight : kHeight;
    // The last two flags pick the path: both false for 0, both true for 1 and 3, and only the
    // first true for 2.
    CRGBNoiseReduction nr(0, 0, true, nullptr, nullptr, 300.0, 10, 1, 1, path != 0, path == 1 || path == 3);
    // Paths 1 and 3 pass the same constructor flags; this limit alone tells them apart.
    nr.fWidestGroup = path == 3 ? 8 : 32;
    nr.SetupParameters(1, 3);
    // Kernel and step are written after SetupParameters and before the margins are calculated, so
    // that the benchmark's values are the ones in place for both margins and Run.
    nr.fKernelSizeX = nr.fKernelSizeY = k;
    // The step grows with the kernel (1, 2, 3, 4 for 8, 16, 24, 32), which keeps k / step at 8.
    nr.fStepX = nr.fStepY = k <= 8 ? 1 : k / 8;
    nr.CalcMarginX();
    nr.CalcMarginY();
    // A private, writable copy keeps the shared static image as rendered for the benchmarks that
    // follow.
    std::vector<uint16_t> src = Rgb(full);
    std::vector<uint16_t> dst(size_t(w - 2 * k) * (h - 2 * k) * 3);
    for (auto _ : state) {
        // Strides count samples, not pixels or bytes. The target rectangle is in source
        // coordinates, while dst holds just that interior, hence its shorter stride.
        nr.Run(src.data(), CXRect(0, 0, w, h), 3 * w, dst.data(), CXRect(k, k, w - k, h - k), 3 * (w - 2 * k));
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (w - 2 * k) * (h - 2 * k));
}

void BM_RgbNr(benchmark::State& state)
{
    RunRgbNr(state, int32_t(state.range(0)), int32_t(state.range(1)), false);
}
// Arguments, iteration count and real time all become part of the benchmark's name, which main
// spells out again; a change here must be made there too.
BENCHMARK(BM_RgbNr)
    ->ArgsProduct({{8, 16, 24, 32}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RgbNr24MP(benchmark::State& state)
{
    RunRgbNr(state, 16, int32_t(state.range(0)), true);
}
BENCHMARK(BM_RgbNr24MP)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCvBilateral(benchmark::State& state, int32_t k, bool full)
{
    const int32_t w = full ? kFullWidth : kWidth, h = full ? kFullHeight : kHeight;
    // The Mat wraps the static image without copying it; the const_cast holds because convertTo
    // only reads from it.
    cv::Mat u16(h, w, CV_16UC3, const_cast<uint16_t*>(Rgb(full).data()));
    cv::Mat f, out;
    // bilateralFilter takes 8-bit or float input, not 16-bit, so the conversion is done once,
    // outside the timing.
    u16.convertTo(f, CV_32FC3);
    for (auto _ : state) {
        cv::bilateralFilter(f, out, 2 * k + 1, 900.0, double(k));
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (w - 2 * k) * (h - 2 * k));
}

void BM_OpenCvBilateral(benchmark::State& state)
{
    OpenCvBilateral(state, int32_t(state.range(0)), false);
}
BENCHMARK(BM_OpenCvBilateral)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvBilateral24MP(benchmark::State& state)
{
    OpenCvBilateral(state, 16, true);
}
BENCHMARK(BM_OpenCvBilateral24MP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int32_t kGrayWidth = 2048, kGrayHeight = 1024;

const std::vector<uint16_t>& Gray()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kGrayWidth) * kGrayHeight);
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0, 40);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t(std::clamp(4000 + noise(rng), 0.0, 65535.0));
        return v;
    }();
    return image;
}

// 0 the CPU pass, 1 the kernel on pocl.
void BM_GrayCcd(benchmark::State& state)
{
    const bool gpu = state.range(0) == 1;
    CGrayNrGpuCcd cpu(100, nullptr, 0, 60.0, 1.0, 2.0);
    cpu.SetupParameters(0.0);
    cpu.fUseWeightedLum = false;
    const CXRect srcRect(0, 0, kGrayWidth, kGrayHeight);
    const CXRect dstRect(12, 9, kGrayWidth - 12, kGrayHeight - 9);
    std::vector<uint16_t> dst(size_t(kGrayWidth - 24) * (kGrayHeight - 18));
    std::vector<uint16_t> src = Gray();
    // Declared outside the if so that the device stays leased through the timed loop.
    MetalDeviceLease lease;
    if (gpu) {
        lease = MetalDevice::sharedPool().availableInstance(false);
        if (!lease) {
            state.SkipWithError("no OpenCL device");
            return;
        }
    }
    // The same area as dstRect, but as origin and size (2024 x 1006) instead of edges.
    const double crop[4] = {12, 9, double(kGrayWidth - 24), double(kGrayHeight - 18)};
    // The kernel gets its thresholds from the CPU object, so that object is set up even when only
    // the GPU is timed.
    const sGrayGpuParams p{100, float(cpu.fChannelThr), float(cpu.fPatternThr2)};
    if (gpu)  // the build, outside the timed loop
        denoiseGray(*lease, src.data(), kGrayWidth, dst.data(), kGrayWidth - 24, kGrayWidth, kGrayHeight, crop, false,
                    p, 8, 8);
    for (auto _ : state) {
        if (gpu)
            denoiseGray(*lease, src.data(), kGrayWidth, dst.data(), kGrayWidth - 24, kGrayWidth, kGrayHeight, crop,
                        false, p, 8, 8);
        else
            cpu.Run(src.data(), srcRect, kGrayWidth, dst.data(), dstRect, kGrayWidth - 24);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (kGrayWidth - 24) * (kGrayHeight - 18));
}
BENCHMARK(BM_GrayCcd)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // pocl's CPU device on one thread, as the CPU pass.
    setenv("POCL_CPU_MAX_CU_COUNT", "1", 1);
    // These variables must be set before the first device lease, as pocl reads them when it
    // initialises its devices.
    setenv("POCL_MAX_PTHREAD_COUNT", "1", 1);
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Rebuilds the registered name, for example BM_RgbNr/16/1/iterations:1/real_time for kernel 16
    // on path 1.
    auto rgb = [](int32_t k, int32_t path) {
        return "BM_RgbNr/" + std::to_string(k) + "/" + std::to_string(path) + "/iterations:1/real_time";
    };
    for (int32_t k : {8, 16, 24, 32}) {
        // The slower candidate comes first, so 3 means the SIMD loop takes a third of the scalar
        // time.
        reporter.PrintRatio(rgb(k, 0), rgb(k, 1), k == 16 ? "scalar over SIMD loop, at least 3 wanted" : "scalar over SIMD loop");
        reporter.PrintRatio(rgb(k, 0), rgb(k, 3), "scalar over SIMD loop in SSE4.1 groups of 8");
        reporter.PrintRatio(rgb(k, 0), rgb(k, 2), "scalar over vector interleaved");
    }
    // Only these two kernels are registered for OpenCV.
    for (int32_t k : {8, 16})
        reporter.PrintRatio("BM_OpenCvBilateral/" + std::to_string(k) + "/iterations:1/real_time", rgb(k, 1),
                            "OpenCV bilateral over SIMD loop");
    const std::string full = "BM_RgbNr24MP/";
    reporter.PrintRatio(full + "0/iterations:1/real_time", full + "1/iterations:1/real_time",
                        "24 MP at kernel 16: scalar over SIMD loop, at least 3 wanted");
    reporter.PrintRatio(full + "0/iterations:1/real_time", full + "3/iterations:1/real_time",
                        "24 MP at kernel 16: scalar over SIMD loop in SSE4.1 groups of 8");
    reporter.PrintRatio(full + "0/iterations:1/real_time", full + "2/iterations:1/real_time",
                        "24 MP at kernel 16: scalar over vector interleaved");
    reporter.PrintRatio("BM_OpenCvBilateral24MP/iterations:1/real_time", full + "1/iterations:1/real_time",
                        "24 MP at kernel 16: OpenCV bilateral over SIMD loop");
    // Here a lower ratio is better: 2 means pocl takes twice the CPU pass's time.
    reporter.PrintRatio("BM_GrayCcd/1/iterations:2/real_time", "BM_GrayCcd/0/iterations:2/real_time",
                        "pocl kernel over CPU pass, one thread each, at most 2 wanted");
    return 0;
}

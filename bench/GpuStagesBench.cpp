// The GPU stages on pocl beside their CPU paths on the same number of threads, on a
// 25-megapixel mosaic: the hot-pixel kernel beside the group step, the first-pass and the
// square-root denoise kernels (kernel size 16) beside the CPU object's first and second
// passes (targets within 2x), and the upload plus crop copy-back beside a memcpy of the
// bytes (within 3x). On a shared machine run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true: the ratios are then the medians'.
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/hotpixels/HotPixGroup.h"
#include "processing/hotpixels/HotPixelMetal.h"

#include "core/foundation/DebugManager.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kW = 6144, kH = 4096;  // 25 megapixels
constexpr int32_t kThreads = 3;

std::vector<uint16_t> Mosaic(uint32_t w, uint32_t h)
{
    std::vector<uint16_t> v(size_t{w} * h);
    std::mt19937 random(5);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint16_t(2000 + random() % 200 + ((i * 7919) % 997 == 0 ? 30000 : 0));
    return v;
}

const std::vector<uint16_t>& Frame()
{
    static const std::vector<uint16_t> v = Mosaic(kW, kH);
    return v;
}

void BM_HotPixelKernel(benchmark::State& state)
{
    CHotPixelMetal hp(false);
    std::vector<uint16_t> out(Frame().size());
    const double crop[4] = {0, 0, kW, kH};
    // The pool and the kernel's program are built once, before the timed runs.
    removeHotPixels(Frame().data(), kW, out.data(), kW, kW, kH, crop, hp.GetParamBlock());
    for (auto _ : state)
        if (!removeHotPixels(Frame().data(), kW, out.data(), kW, kW, kH, crop, hp.GetParamBlock()))
            state.SkipWithError("no GPU run");
}
BENCHMARK(BM_HotPixelKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_HotPixelCpu(benchmark::State& state)
{
    CHotPixelMetal hp(false);
    std::vector<uint16_t> out(Frame());
    for (auto _ : state)
        benchmark::DoNotOptimize(HotPix::HotPixGroupRows(Frame().data(), kW, 4, kH - 4, 4, kW - 4,
                                                         hp.GetGroupParams(), out.data(), kW, kThreads));
}
BENCHMARK(BM_HotPixelCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

constexpr int32_t kNrKernel = 16;

// The GPU object for the pass; the square-root pass's relative threshold is the GPU block's.
CBayerNoiseReductionMetal GpuNr(bool sqrtPass)
{
    CBayerNoiseReductionMetal nr(2, 256, false, 1.0, 2.0, 40.0);
    nr.Init1P(1.0);
    nr.fUseSqrt = sqrtPass;
    if (sqrtPass)
        nr.Init2PSqrt(0);
    nr.SetKernelSize(kNrKernel);
    return nr;
}

void BM_DenoiseKernel(benchmark::State& state, bool sqrtPass)
{
    CBayerNoiseReductionMetal nr = GpuNr(sqrtPass);
    std::vector<uint16_t> out(Frame().size());
    const CXRect whole(0, 0, int(kW), int(kH));
    // The pool and the kernels' programs are built once, before the timed runs.
    nr.Run(Frame().data(), whole, kW, out.data(), whole, kW);
    for (auto _ : state)
        if (nr.Run(Frame().data(), whole, kW, out.data(), whole, kW) != 1)
            state.SkipWithError("no GPU run");
}
BENCHMARK_CAPTURE(BM_DenoiseKernel, first, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_CAPTURE(BM_DenoiseKernel, sqrt, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_DenoiseCpu(benchmark::State& state, bool sqrtPass)
{
    const CBayerNoiseReductionMetal gpu = GpuNr(sqrtPass);
    CBayerNoiseReduction cpu(256, 2, false, nullptr, false, 40.0, 0, 1.0, 2.0, true, false, nullptr, true);
    cpu.SetKernelSize(kNrKernel);
    cpu.SetThreadCount(kThreads);
    cpu.fLumaThr = gpu.fLumaThr;
    cpu.fChannelThr = gpu.fChannelThr;
    cpu.fPatternThr = gpu.fPatternThr;
    cpu.fPatternThr2 = gpu.fPatternThr2;
    if (sqrtPass) {
        cpu.Init2PSqrt(0);
        cpu.fUseSqrt = true;
        cpu.fLumaRelThr = cpu.fLumaGrRelThr = double(float(gpu.fLumaRelThr));
    }
    std::vector<uint16_t> src = Frame();
    const int32_t m = cpu.fMarginX;
    std::vector<uint16_t> out(size_t(kW - 2 * m) * (kH - 2 * m));
    const CXRect whole(0, 0, int(kW), int(kH)), inner(m, m, int(kW) - m, int(kH) - m);
    for (auto _ : state) {
        const bool ok = sqrtPass ? cpu.Run2P(src.data(), whole, kW, out.data(), inner, int(kW) - 2 * m)
                                 : cpu.Run(src.data(), whole, kW, out.data(), inner, int(kW) - 2 * m) == 1;
        if (!ok)
            state.SkipWithError("no CPU run");
    }
}
BENCHMARK_CAPTURE(BM_DenoiseCpu, first, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_CAPTURE(BM_DenoiseCpu, sqrt, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_UploadAndCopyBack(benchmark::State& state)
{
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    if (!lease) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<uint16_t> out(Frame().size());
    const double crop[4] = {0, 0, kW, kH};
    for (auto _ : state) {
        auto texture = lease->textureWithSamples(Frame().data(), kW, kH, kW, kMetalUsageRead);
        if (!texture || !lease->copyFromOutTexture(*texture, out.data(), crop, kW))
            state.SkipWithError("no round trip");
    }
}
BENCHMARK(BM_UploadAndCopyBack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

// The peer: the same bytes there and back.
void BM_MemcpyTwice(benchmark::State& state)
{
    std::vector<uint16_t> mid(Frame().size()), out(Frame().size());
    for (auto _ : state) {
        memcpy(mid.data(), Frame().data(), Frame().size() * 2);
        memcpy(out.data(), mid.data(), mid.size() * 2);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MemcpyTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv)
{
    // pocl on as many threads as the CPU paths, and its CPU device admitted.
    setenv("POCL_CPU_MAX_CU_COUNT", "3", 1);
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    RegisterBayerNrGpu();
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_HotPixelKernel/min_time:1.000/real_time", "BM_HotPixelCpu/min_time:1.000/real_time",
                        "within 2");
    reporter.PrintRatio("BM_DenoiseKernel/first/min_time:1.000/real_time",
                        "BM_DenoiseCpu/first/min_time:1.000/real_time", "within 2");
    reporter.PrintRatio("BM_DenoiseKernel/sqrt/min_time:1.000/real_time",
                        "BM_DenoiseCpu/sqrt/min_time:1.000/real_time", "within 2");
    reporter.PrintRatio("BM_UploadAndCopyBack/min_time:1.000/real_time", "BM_MemcpyTwice/min_time:1.000/real_time",
                        "within 3");
    return 0;
}

// The GPU stages on pocl beside their CPU paths on the same number of threads: the hot-pixel
// kernel on a 25-megapixel mosaic beside the group step (target within 2x), the first-pass
// denoise kernel beside the CPU object's first pass on 2 megapixels (the window of kernel
// size 16 makes the full frame too slow for a quick run; target within 2x), and the upload
// plus crop copy-back of the 25-megapixel mosaic beside a memcpy of its bytes (within 3x).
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
constexpr uint32_t kNrW = 1632, kNrH = 1224;  // 2 megapixels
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

const std::vector<uint16_t>& NrFrame()
{
    static const std::vector<uint16_t> v = Mosaic(kNrW, kNrH);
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

void BM_DenoiseKernel(benchmark::State& state)
{
    CBayerNoiseReductionMetal nr(2, 256, false, 1.0, 2.0, 40.0);
    nr.Init1P(1.0);
    nr.SetKernelSize(16);
    std::vector<uint16_t> out(NrFrame().size());
    nr.Run(NrFrame().data(), {0, 0, int(kNrW), int(kNrH)}, kNrW, out.data(), {0, 0, int(kNrW), int(kNrH)}, kNrW);
    for (auto _ : state)
        if (nr.Run(NrFrame().data(), {0, 0, int(kNrW), int(kNrH)}, kNrW, out.data(), {0, 0, int(kNrW), int(kNrH)},
                   kNrW) != 1)
            state.SkipWithError("no GPU run");
}
BENCHMARK(BM_DenoiseKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_DenoiseCpu(benchmark::State& state)
{
    CBayerNoiseReductionMetal gpu(2, 256, false, 1.0, 2.0, 40.0);
    gpu.Init1P(1.0);
    CBayerNoiseReduction cpu(256, 2, false, nullptr, false, 40.0, 0, 1.0, 2.0, true, false, nullptr, true);
    cpu.SetKernelSize(16);
    cpu.SetThreadCount(kThreads);
    cpu.fLumaThr = gpu.fLumaThr;
    cpu.fChannelThr = gpu.fChannelThr;
    cpu.fPatternThr = gpu.fPatternThr;
    cpu.fPatternThr2 = gpu.fPatternThr2;
    std::vector<uint16_t> src = NrFrame();
    const int32_t m = cpu.fMarginX;
    std::vector<uint16_t> out(size_t(kNrW - 2 * m) * (kNrH - 2 * m));
    for (auto _ : state)
        cpu.Run(src.data(), {0, 0, int(kNrW), int(kNrH)}, kNrW, out.data(),
                {m, m, int(kNrW) - m, int(kNrH) - m}, int(kNrW) - 2 * m);
}
BENCHMARK(BM_DenoiseCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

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
    reporter.PrintRatio("BM_DenoiseKernel/min_time:1.000/real_time", "BM_DenoiseCpu/min_time:1.000/real_time",
                        "within 2");
    reporter.PrintRatio("BM_UploadAndCopyBack/min_time:1.000/real_time", "BM_MemcpyTwice/min_time:1.000/real_time",
                        "within 3");
    return 0;
}

// The GPU interpolator on pocl beside the CPU path, both through the dispatcher on one
// whole-image call of the known-truth scene (2048 x 1024, mosaicked RGGB), at colour filter 0
// and 20, timed on the wall clock. pocl runs the kernels on this machine's processor, so there is no target: the ratio
// GPU / CPU (the CPU path on one thread, the vector gradient interpolator) is printed.

#include "RatioReporter.h"

#include "core/foundation/DebugManager.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/gpu/MetalDevice.h"
#include "tests/demosaic_dcb/DcbScene.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int32_t kW = 2048, kH = 1024;

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = dcbscene::CScene(kW, kH).Mosaic();
    return mosaic;
}

void BM_Dispatch(benchmark::State& state)
{
    const bool gpu = state.range(0) != 0;
    const int16_t colorFilter = int16_t(state.range(1));
    if (gpu && !MetalDevice::isSupported()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    std::vector<uint16_t> mosaic = Mosaic();
    const int32_t m = GetInterpolationMargin(colorFilter);
    const CXRect out(m, m, kW - m, kH - m);
    std::vector<uint16_t> rgb(size_t(out.right - out.left) * size_t(out.bottom - out.top) * 3);
    sGGDirImage src;
    src.data = mosaic.data();
    src.width = kW;
    src.height = kH;
    src.samples = 1;
    src.rowBytes = kW * 2;
    sGGDirImage dst;
    dst.data = rgb.data();
    dst.width = out.right - out.left;
    dst.height = out.bottom - out.top;
    dst.samples = 3;
    dst.rowBytes = dst.width * 6;
    for (auto _ : state) {
        if (GGDirInterpolator({0, 0}, out, {1, 1, 1}, colorFilter, nullptr, 0, 1, 1, 0, 0, src, dst, gpu) != kVarOK)
            state.SkipWithError("dispatch failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.counters["Mpix/s"] = benchmark::Counter(double(kW) * kH, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Dispatch)->ArgsProduct({{0, 1}, {0, 20}})->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // pocl's processor device stands in for a GPU here.
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (int cf : {0, 20})
        reporter.PrintRatio("BM_Dispatch/1/" + std::to_string(cf) + "/min_time:2.000/real_time",
                            "BM_Dispatch/0/" + std::to_string(cf) + "/min_time:2.000/real_time",
                            "GPU on pocl / CPU path, no target");
    return 0;
}

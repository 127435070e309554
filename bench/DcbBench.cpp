// The DCB candidates and direction deciders on one thread. Building both plain candidates of
// a 25-megapixel mosaic, in one sweep each and step by step, is measured beside a memcpy of
// the bytes the candidates read and write (the work image read twice, 8 bytes per pixel each
// time, and two candidates of 12 bytes per pixel written: 40 bytes per pixel moved, the same
// as a memcpy of 20 bytes per pixel). Each decider reports its megapixels per second on a
// 4-megapixel mosaic. On a shared machine, run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and take the ratio of the medians.

#include "DcbBenchMosaic.h"
#include "RatioReporter.h"

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t kLargeWidth = 6144;
constexpr int32_t kLargeHeight = 4096;  // 25.2 million pixels

CDcbInterpolation& Large()
{
    static std::unique_ptr<CDcbInterpolation> dcb = DcbBench::MakeMosaic(kLargeWidth, kLargeHeight);
    return *dcb;
}

void BM_BothCandidates(benchmark::State& state)
{
    CDcbInterpolation& dcb = Large();
    for (auto _ : state) {
        dcb.BuildCandidateHor(dcb.fImHor.get());
        dcb.BuildCandidateVer(dcb.fImVer.get());
        benchmark::DoNotOptimize(dcb.fImVer.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dcb.PixelCount()) * 40);
}
BENCHMARK(BM_BothCandidates)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same candidates built step by step, one sweep of the image per step.
void BM_BothCandidatesByStep(benchmark::State& state)
{
    CDcbInterpolation& dcb = Large();
    for (auto _ : state) {
        dcb.InterpolateGreenHor(dcb.fImHor.get());
        dcb.InterpolateColorHor(dcb.fImHor.get());
        dcb.CopyBayerSamples(dcb.fImHor.get());
        dcb.InterpolateGreenVer(dcb.fImVer.get());
        dcb.InterpolateColorVer(dcb.fImVer.get());
        dcb.CopyBayerSamples(dcb.fImVer.get());
        benchmark::DoNotOptimize(dcb.fImVer.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dcb.PixelCount()) * 40);
}
BENCHMARK(BM_BothCandidatesByStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The six steps one by one, to show which one costs what.
void BM_CandidateStep(benchmark::State& state)
{
    CDcbInterpolation& dcb = Large();
    using Step = void (CDcbInterpolation::*)(float*);
    static const Step kSteps[6] = {&CDcbInterpolation::InterpolateGreenHor, &CDcbInterpolation::InterpolateColorHor,
                                   &CDcbInterpolation::CopyBayerSamples,    &CDcbInterpolation::InterpolateGreenVer,
                                   &CDcbInterpolation::InterpolateColorVer, &CDcbInterpolation::CopyBayerSamples};
    const int step = int(state.range(0));
    float* cand = step < 3 ? dcb.fImHor.get() : dcb.fImVer.get();
    for (auto _ : state) {
        (dcb.*kSteps[step])(cand);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CandidateStep)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOfCandidateBytes(benchmark::State& state)
{
    const size_t bytes = size_t(kLargeWidth) * kLargeHeight * 20;
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 2);
}
BENCHMARK(BM_MemcpyOfCandidateBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int32_t kDeciderWidth = 2048;
constexpr int32_t kDeciderHeight = 2048;

CDcbInterpolation& DeciderMosaic()
{
    static std::unique_ptr<CDcbInterpolation> dcb = [] {
        auto d = DcbBench::MakeMosaic(kDeciderWidth, kDeciderHeight);
        d->BuildCandidateHor(d->fImHor.get());
        d->BuildCandidateVer(d->fImVer.get());
        d->fImGradC = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 2, "gradients");
        return d;
    }();
    return *dcb;
}

// Each decider as the main pass runs it: the red/blue pass and, where there is one, the
// green-site twin.
void RunDecider(CDcbInterpolation& d, int number)
{
    const float* h = d.fImHor.get();
    const float* v = d.fImVer.get();
    switch (number) {
    case 0: d.DecideHV(h, v); break;
    case 1: d.DecideHVNormDiffSd(h, v); break;
    case 2: d.DecideHVCorrelation(h, v); break;
    case 3:
        d.DecideHVMinColDIffSd(h, v);
        d.DecideHVMinColDIffSdAtGr(h, v);
        break;
    case 7:
        d.DecideHVComposite(h, v);
        d.DecideHVCompositeAtGr(h, v);
        break;
    case 8:
        d.DecideGradCDiff(h, v);
        d.DecideGradCDiffAtGr(h, v);
        break;
    case 11: d.DecideGrad2(h, v); break;
    case 100: d.ForceHorizontal(h); break;
    default: d.ForceVertical(v); break;
    }
}

void BM_Decider(benchmark::State& state)
{
    CDcbInterpolation& dcb = DeciderMosaic();
    const int number = int(state.range(0));
    for (auto _ : state) {
        RunDecider(dcb, number);
        benchmark::DoNotOptimize(dcb.fImageDir.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(dcb.PixelCount()));
    state.counters["MP/s"] = benchmark::Counter(double(dcb.PixelCount()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Decider)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(7)->Arg(8)->Arg(11)->Arg(100)->Arg(101)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_BothCandidates/real_time", "BM_MemcpyOfCandidateBytes/real_time", "at most 3 wanted");
    reporter.PrintRatio("BM_BothCandidatesByStep/real_time", "BM_MemcpyOfCandidateBytes/real_time", "step by step");
    return 0;
}

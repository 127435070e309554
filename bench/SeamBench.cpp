// The stitch correction of a two-half sensor over a type-11-sized raw buffer (8282 x 6240
// samples): CorrectImage of each model on one thread beside a memcpy of the same buffer
// (within 2x wanted), and the detection alone, which reads only the columns around the seam
// (below one memcpy wanted). The split correction of a quadrant sensor over a type-14-sized
// buffer (9044 x 6732): a stored recipe handed to a fresh correction and applied to all three
// seams, for each model, beside the same memcpy (within 2x wanted).

#include "RatioReporter.h"

#include "processing/seams/SeamInterface.h"
#include "processing/seams/SplitCorrection.h"
#include "processing/seams/StitchCorrection.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 8282;
constexpr int32_t kHeight = 6240;
constexpr int32_t kSeam = 4141;
constexpr int32_t kType = 11;
const std::vector<double> kBlackSd = {20, 20, 20, 20};

/// A smooth scene near 1000 with noise of SD 20 and a channel step of (4, -2, -2, 6) from the
/// seam column on.
const std::vector<uint16_t>& Scene()
{
    static const std::vector<uint16_t> scene = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(17);
        std::normal_distribution<double> noise(0, 20);
        const double step[4] = {4, -2, -2, 6};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                double s = 1000 + 30 * std::sin(y / 240.0) + (y % 150 < 3 ? 300 : 0) + noise(rng);
                if (x >= kSeam)
                    s -= step[2 * (y & 1) + (x & 1)];
                v[size_t(y) * kWidth + size_t(x)] = uint16_t(std::lround(std::fmax(s, 0)));
            }
        return v;
    }();
    return scene;
}

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& scene = Scene();
    std::vector<uint16_t> target(scene.size());
    for (auto _ : state) {
        std::memcpy(target.data(), scene.data(), scene.size() * 2);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(scene.size()) * 2);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

/// CorrectImage with a model put in place as a stored recipe would be.
void Correct(benchmark::State& state, int32_t strategy, const std::vector<double>& coef)
{
    std::vector<uint16_t> buffer = Scene();
    CStitchCorrection stitch(buffer.data(), kWidth, kHeight, 0, kBlackSd, 25.0, 1.0, 300, kType, false);
    stitch.fStitchStrategy = strategy;
    const double left[4] = {-2, 1, 1, -3}, right[4] = {2, -1, -1, 3};
    std::copy(left, left + 4, stitch.fChannelOffsetLeft);
    std::copy(right, right + 4, stitch.fChannelOffsetRight);
    if (strategy == eGlobalNOrder)
        stitch.fValueModel.SetPolynomial(int32_t(coef.size()) - 1, coef.data());
    if (strategy == eYCorrection)
        stitch.fYModel.SetPolynomial(int32_t(coef.size()) - 1, coef.data());
    for (auto _ : state) {
        const bool applied = stitch.CorrectImage();
        benchmark::DoNotOptimize(applied);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()) * 2);
}

void BM_CorrectChannelOffset(benchmark::State& state) { Correct(state, eChannelOffset, {}); }
BENCHMARK(BM_CorrectChannelOffset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorrectValueModel(benchmark::State& state) { Correct(state, eGlobalNOrder, {20, -0.02, 1e-7}); }
BENCHMARK(BM_CorrectValueModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorrectYModel(benchmark::State& state) { Correct(state, eYCorrection, {-20, 0.0064}); }
BENCHMARK(BM_CorrectYModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Detect(benchmark::State& state)
{
    std::vector<uint16_t> buffer = Scene();
    int32_t strategy = 0;
    for (auto _ : state) {
        CStitchCorrection stitch(buffer.data(), kWidth, kHeight, 0, kBlackSd, 25.0, 1.0, 300, kType, false);
        stitch.Detect();
        strategy = stitch.fStitchStrategy;
        benchmark::DoNotOptimize(strategy);
    }
    state.counters["model"] = strategy;
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int32_t kSplitWidth = 9044;
constexpr int32_t kSplitHeight = 6732;

/// A smooth quadrant-sensor scene near 1000 with noise of SD 20.
const std::vector<uint16_t>& SplitScene()
{
    static const std::vector<uint16_t> scene = [] {
        std::vector<uint16_t> v(size_t(kSplitWidth) * kSplitHeight);
        std::mt19937 rng(19);
        std::normal_distribution<double> noise(0, 20);
        for (int32_t y = 0; y < kSplitHeight; ++y)
            for (int32_t x = 0; x < kSplitWidth; ++x)
                v[size_t(y) * kSplitWidth + size_t(x)] =
                    uint16_t(std::lround(std::fmax(1000 + 30 * std::sin(y / 240.0) + noise(rng), 0)));
        return v;
    }();
    return scene;
}

void BM_SplitMemcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& scene = SplitScene();
    std::vector<uint16_t> target(scene.size());
    for (auto _ : state) {
        std::memcpy(target.data(), scene.data(), scene.size() * 2);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(scene.size()) * 2);
}
BENCHMARK(BM_SplitMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What the interface does with a stored split recipe: a correction over the buffer, the
/// recipe handed to it, all three seams corrected.
void SplitStored(benchmark::State& state, uint8_t strategy, const sRecipePoly& poly)
{
    std::vector<uint16_t> buffer = SplitScene();
    sSplitRecipe recipe;
    for (int32_t s = 0; s < sSplitRecipe::kGroups; ++s) {
        recipe.strategy[s] = strategy;
        for (sRecipePoly& p : recipe.groups[s])
            p = poly;
    }
    bool applied = false;
    for (auto _ : state) {
        CSplitCorrection split(buffer.data(), kSplitWidth, kSplitHeight, 0, kBlackSd, 25.0, 1.0, 256, 14, false);
        applied = CSeamInterfaceService::HandOver(recipe, split, 0) && split.CorrectImage();
        benchmark::DoNotOptimize(applied);
        benchmark::ClobberMemory();
    }
    state.counters["applied"] = applied ? 1 : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()) * 2);
}

void BM_SplitStoredChannelOffset(benchmark::State& state) { SplitStored(state, eChannelOffset, {0, {3, 0, 0}}); }
BENCHMARK(BM_SplitStoredChannelOffset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitStoredValuePoly(benchmark::State& state) { SplitStored(state, eGlobalNOrder, {1, {4, -0.001, 0}}); }
BENCHMARK(BM_SplitStoredValuePoly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitStoredYChannel(benchmark::State& state) { SplitStored(state, eYChannel, {1, {2, 0.0005, 0}}); }
BENCHMARK(BM_SplitStoredYChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitStoredChanPoly(benchmark::State& state) { SplitStored(state, eChanPoly, {1, {4, -0.001, 0}}); }
BENCHMARK(BM_SplitStoredChanPoly)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Detection and correction of a capture without stored recipe: the scene lowered to 500 (below
/// the models' value limit) with a step of 5 on the left of the vertical seam and above the
/// horizontal one, a fresh copy each time.
void BM_SplitDetectAndCorrect(benchmark::State& state)
{
    static const std::vector<uint16_t> stepped = [] {
        std::vector<uint16_t> v = SplitScene();
        CSplitCorrection probe(v.data(), kSplitWidth, kSplitHeight, 0, kBlackSd, 25.0, 1.0, 256, 14, false);
        for (int32_t y = 0; y < kSplitHeight; ++y)
            for (int32_t x = 0; x < kSplitWidth; ++x)
                v[size_t(y) * kSplitWidth + size_t(x)] = uint16_t(v[size_t(y) * kSplitWidth + size_t(x)] - 500 +
                                                                  (x < probe.fXmiddle ? 5 : 0) +
                                                                  (y < probe.fYmiddle ? 5 : 0));
        return v;
    }();
    std::vector<uint16_t> buffer(stepped.size());
    int32_t strategy = -1;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buffer.data(), stepped.data(), buffer.size() * 2);
        state.ResumeTiming();
        CSplitCorrection split(buffer.data(), kSplitWidth, kSplitHeight, 0, kBlackSd, 25.0, 1.0, 256, 14, false);
        if (split.Detect())
            split.CorrectImage();
        strategy = split.GetSplitStrategy(0);
        benchmark::ClobberMemory();
    }
    state.counters["strategy"] = strategy;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()) * 2);
}
BENCHMARK(BM_SplitDetectAndCorrect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* name : {"BM_CorrectChannelOffset", "BM_CorrectValueModel", "BM_CorrectYModel"})
        reporter.PrintRatio(std::string(name) + "/real_time", "BM_Memcpy/real_time", "at most 2 wanted");
    reporter.PrintRatio("BM_Detect/real_time", "BM_Memcpy/real_time", "below 1 wanted");
    for (const char* name :
         {"BM_SplitStoredChannelOffset", "BM_SplitStoredValuePoly", "BM_SplitStoredYChannel", "BM_SplitStoredChanPoly"})
        reporter.PrintRatio(std::string(name) + "/real_time", "BM_SplitMemcpy/real_time", "at most 2 wanted");
    reporter.PrintRatio("BM_SplitDetectAndCorrect/real_time", "BM_SplitMemcpy/real_time", "at most 3 wanted");
    return 0;
}

// The lens geometry of a capture: the RGB lens stage's reverse transforms (the mask of a
// 4096 x 4096 tile and its rectangle) through the inverse map beside the same transforms by
// iteration of the forward model, in the same run; an "RGBLens" tile of 1024 x 1024 (fall-off
// and distortion) beside the aberration engine's own fall-off and CorrectRgbImage of the same
// area.
#include "BenchLens.h"
#include "RatioReporter.h"

#include "core/image/BufferedImage.h"
#include "processing/core/ImageFilter.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/LensCorrectionBase.h"
#include "processing/lens/RGBLensFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Both sides are larger than kTile, so the 4096 x 4096 mask tile lies wholly on the sensor.
constexpr int32_t kSensorW = 6496, kSensorH = 4872;
constexpr int32_t kTile = 4096;
constexpr int32_t kRgbTile = 1024;

// Builds the same lens geometry with or without the inverse map. That map is the only difference
// between the two sides of the transform benchmarks, so their ratio shows what it saves.
std::shared_ptr<CLensCorrectionBase> Geometry(bool withMap)
{
    auto lens = std::make_shared<CLensCorrectionBase>(5500, -1, -1, kSensorW, kSensorH, -1.0, kPitch, kSensorW,
                                                      kSensorH, 0, 6, &BenchLensDescription(), std::vector<sDngOpcode>{});
    if (withMap)
        lens->CreateInvDistortionMap();
    return lens;
}

// The tile in the sensor's top-left corner, where the lens moves points most.
const CXRect kMaskTile(0, 0, kTile, kTile);

// Times the reverse transform of a whole mask tile; the argument chooses the inverse map (1) or
// iteration of the forward model (0).
void BM_PointTransform(benchmark::State& state)
{
    const bool map = state.range(0) != 0;
    const std::shared_ptr<CLensCorrectionBase> lens = Geometry(map);
    if (!lens->HasLensData()) {
        state.SkipWithError("no lens");
        return;
    }
    // The mask has to cover the area that the tile's points map to, so its size comes from the
    // rectangle transform. Both transforms are made from the same lens and with the same flag; a
    // mismatch would leave the mask covering another area than the one read.
    const CXRect mapped = CRGBLensFilter::MakeRectTransform(lens, false)(kMaskTile);
    // A flat mask is enough, as only the time is taken and the result is not checked.
    const std::vector<float> mask(size_t(mapped.GetWidth()) * size_t(mapped.GetHeight()), 0.5f);
    const CFilterContext::PointTransform transform = CRGBLensFilter::MakePointTransform(lens, false);
    for (auto _ : state) {
        // The returned vector lives for one iteration, so its release is timed along with the
        // transform, equally for both settings of the map.
        std::vector<float> out = transform(mask, 0, 0, mapped, kMaskTile);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTile * kTile);
}
// ArgName puts the label into the reported name, as in "BM_PointTransform/map:1/real_time"; main
// looks the times up under these names.
BENCHMARK(BM_PointTransform)->ArgName("map")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RectTransform(benchmark::State& state)
{
    const bool map = state.range(0) != 0;
    const std::shared_ptr<CLensCorrectionBase> lens = Geometry(map);
    const CFilterContext::RectTransform transform = CRGBLensFilter::MakeRectTransform(lens, false);
    for (auto _ : state) {
        CXRect r = transform(kMaskTile);
        benchmark::DoNotOptimize(r);
    }
    // Counts the points along the tile's four sides, 4 * 4096 = 16384, and not its area.
    state.SetItemsProcessed(int64_t(state.iterations()) * 4 * kTile);
}
// Reported in microseconds, unlike the mask transform. The unit cancels out in main's ratio, as
// both settings of the map share it.
BENCHMARK(BM_RectTransform)->ArgName("map")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The price of the map: each iteration builds the lens geometry and its inverse map from scratch,
// so the constructor is included in the time.
void BM_CreateInvDistortionMap(benchmark::State& state)
{
    for (auto _ : state) {
        const std::shared_ptr<CLensCorrectionBase> lens = Geometry(true);
        benchmark::DoNotOptimize(lens.get());
    }
}
BENCHMARK(BM_CreateInvDistortionMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes only its size from the rectangle; the pattern starts at the image's first sample wherever
// the rectangle lies. The stage and the engine therefore get identical input for the same source
// area.
std::unique_ptr<CBufferedImage> Chart(const CXRect& r)
{
    auto image = std::make_unique<CBufferedImage>(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 3);
    for (size_t i = 0; i < size_t(r.GetWidth()) * size_t(r.GetHeight()) * 3; ++i)
        image->fData[i] = uint16_t(20000 + 15000 * std::sin(double(i % 7919) * 0.01));
    return image;
}

// A tile near the corner: fall-off and distortion (flags 6), the source grown by the stage's
// margins.
const CXRect kRgbRect(300, 200, 300 + kRgbTile, 200 + kRgbTile);

void BM_RgbLensTile(benchmark::State& state)
{
    // The deleter does nothing, because the description is only borrowed from BenchLensDescription
    // and must not be deleted when the last pointer goes.
    std::shared_ptr<const sRawDescription> d(&BenchLensDescription(), [](const sRawDescription*) {});
    CRGBLensFilter filter(6, 100, 5500, -1, -1, -1.0, kPitch, false, kSensorW / 4, kSensorH / 4, d, {}, nullptr);
    CFilterContext context(kSensorW, kSensorH, kSensorW, kSensorH, CXPoint(), nullptr, 65535);
    // The filter is given its context before it is asked whether it is valid and which source area
    // it needs.
    filter.Prepare(&context);
    if (!filter.IsValid()) {
        state.SkipWithError("no lens");
        return;
    }
    const CXRect source = filter.GetSourceRect(kRgbRect);
    const std::unique_ptr<CBufferedImage> chart = Chart(source);
    for (auto _ : state) {
        // FilterResult takes the input over, so every iteration needs its own copy of the chart.
        // The clone is timed; the peer clones as well, so both sides carry that cost.
        std::shared_ptr<CBufferedImage> input = chart->Clone();
        std::shared_ptr<CBufferedImage> out = filter.FilterResult(kRgbRect, std::move(input), nullptr);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRgbTile * kRgbTile);
}
BENCHMARK(BM_RgbLensTile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Does the stage's work by calling the engine directly, so that the ratio of the two shows what
// the filter adds around it.
void BM_CorrectRgbImageTile(benchmark::State& state)
{
    // The engine is given a pointer to this object. Declared first, it is destroyed last and
    // outlives the engine.
    const CLensInfo lens(&BenchLensDescription(), 5500, -1, -1, std::vector<sLensCorrectionEntry>{}, -1);
    CCorrectChromaticAberration engine(kSensor, &lens, 6, 1, kSensorW, kPitch, kSensorH, {});
    // The same source area as the stage's.
    std::shared_ptr<const sRawDescription> d(&BenchLensDescription(), [](const sRawDescription*) {});
    // This filter is never run; it is prepared only to give the same source rectangle as in
    // BM_RgbLensTile.
    CRGBLensFilter filter(6, 100, 5500, -1, -1, -1.0, kPitch, false, kSensorW / 4, kSensorH / 4, d, {}, nullptr);
    CFilterContext context(kSensorW, kSensorH, kSensorW, kSensorH, CXPoint(), nullptr, 65535);
    filter.Prepare(&context);
    const CXRect source = filter.GetSourceRect(kRgbRect);
    const std::unique_ptr<CBufferedImage> chart = Chart(source);
    for (auto _ : state) {
        std::unique_ptr<CBufferedImage> input = chart->Clone();
        // Allocated inside the loop, since the stage also hands back an output image in each
        // iteration.
        CBufferedImage out(kRgbTile, kRgbTile, 3);
        // The fall-off is corrected first and over the whole source area, margins included,
        // because CorrectRgbImage then draws its output pixels from that area. It changes the
        // samples in place, which is why the input is a fresh clone.
        engine.ApplyIllumination(input->fData, source, 100);
        engine.CorrectRgbImage(*input, source, out, kRgbRect);
        benchmark::DoNotOptimize(out.fData);
    }
    // Only the 1024 x 1024 output pixels are counted, not the margins, as in the stage's
    // benchmark.
    state.SetItemsProcessed(int64_t(state.iterations()) * kRgbTile * kRgbTile);
}
BENCHMARK(BM_CorrectRgbImageTile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The slow side comes first, so these two ratios are speed-ups and larger is better. In the
    // last one the stage is divided by the bare engine: 1.2 means 20 percent of extra time.
    reporter.PrintRatio("BM_PointTransform/map:0/real_time", "BM_PointTransform/map:1/real_time",
                        "iteration over the inverse map, at least 20 wanted");
    reporter.PrintRatio("BM_RectTransform/map:0/real_time", "BM_RectTransform/map:1/real_time",
                        "iteration over the inverse map, at least 20 wanted");
    reporter.PrintRatio("BM_RgbLensTile/real_time", "BM_CorrectRgbImageTile/real_time", "at most 1.2 wanted");
    return 0;
}

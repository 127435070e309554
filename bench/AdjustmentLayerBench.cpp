// Adjustment layer masks and tiles, each beside a peer measured in the same run:
// - the 16-bit parameter mask of a feathered, rotated ellipse over 4000 x 3000 pixels against
//   a plain per-pixel evaluation of the same weight formula (the two masks are compared
//   first and must agree to one unit);
// - encoding a painted 256 x 256 tile as PNG against zlib's compress2 at the default level
//   on the same 128 KiB of samples.
// After the runs the ratios are printed.
#include "core/records/AdjustmentLayer.h"
#include "core/records/MaskTilePng.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

CAdjustmentLayerEllipse BenchEllipse()
{
    CAdjustmentLayerEllipse e;
    e.Center = {0.45, 0.55};
    e.RadiusX = 0.3;
    e.RadiusY = 0.25;
    e.Feather = 0.3;
    e.Rotation = 0.5;
    return e;
}

std::unique_ptr<CAdjustmentLayerList> EllipseList()
{
    auto list = std::make_unique<CAdjustmentLayerList>();
    list->SetSize(kWidth, kHeight);
    auto layer = std::make_unique<CAdjustmentLayer>();
    layer->GetEllipses().push_back(BenchEllipse());
    layer->SetAmount(kAdjustmentEV, 1.5);
    list->AddLayer(std::move(layer));
    return list;
}

// The weight formula, evaluated for every pixel.
std::vector<int16_t> PlainEllipseMask(const CAdjustmentLayerEllipse& e)
{
    std::vector<int16_t> mask(size_t(kWidth) * kHeight);
    const double rx = e.RadiusX * kWidth, ry = e.RadiusY * kHeight, f = e.Feather;
    const double cx = e.Center.x * kWidth, cy = e.Center.y * kHeight;
    const double c = std::cos(e.Rotation), s = std::sin(e.Rotation);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double u = dx * c - dy * s, v = dx * s + dy * c;
            const double r = std::sqrt((u / rx) * (u / rx) + (v / ry) * (v / ry));
            const float q = float(1 - (r - (1 - f)) / (2 * f));
            const float w = q <= 0 ? 0.0f : q >= 1 ? 1.0f : (1 - std::cos(3.1415927f * q)) / 2;
            mask[size_t(y) * kWidth + size_t(x)] = int16_t(w * 32767.0f);
        }
    }
    return mask;
}

void ParameterMask16Ellipse(benchmark::State& state)
{
    auto list = EllipseList();
    for (auto _ : state) {
        std::vector<int16_t> mask = list->CreateParameterMask16(kAdjustmentEV, kWidth, kHeight, CXRect());
        benchmark::DoNotOptimize(mask.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(ParameterMask16Ellipse)->Unit(benchmark::kMillisecond);

void PlainEllipse(benchmark::State& state)
{
    const CAdjustmentLayerEllipse e = BenchEllipse();
    for (auto _ : state) {
        std::vector<int16_t> mask = PlainEllipseMask(e);
        benchmark::DoNotOptimize(mask.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(PlainEllipse)->Unit(benchmark::kMillisecond);

std::vector<uint16_t> PaintedTile()
{
    CAdjustmentLayerList list;
    list.SetSize(512, 512);  // a 256 x 256 mask: one tile
    auto layer = std::make_shared<CAdjustmentLayer>();
    layer->SetAmount(kAdjustmentEV, 1);
    list.AddLayer(layer);
    const double strokes[][4] = {{20, 30, 480, 200}, {60, 470, 400, 60}, {250, 250, 500, 500}};
    for (const auto& s : strokes) {
        layer->AddStrokePoint({s[0], s[1]}, false, 60, 0.6, 2);
        layer->AddStrokePoint({s[2], s[3]}, false, 60, 0.6, 2);
        layer->EndStroke();
    }
    return layer->GetTilePixels(0)->GetPixels();
}

void EncodeTilePng(benchmark::State& state)
{
    const std::vector<uint16_t> pixels = PaintedTile();
    std::vector<uint8_t> png;
    for (auto _ : state) {
        MaskTilePng::Encode(pixels, 256, 256, png);
        benchmark::DoNotOptimize(png.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 2));
    state.counters["bytes"] = double(png.size());
}
BENCHMARK(EncodeTilePng)->Unit(benchmark::kMicrosecond);

void Compress2Tile(benchmark::State& state)
{
    const std::vector<uint16_t> pixels = PaintedTile();
    std::vector<uint8_t> samples(pixels.size() * 2);
    for (size_t i = 0; i < pixels.size(); ++i) {
        samples[2 * i] = uint8_t(pixels[i] >> 8);
        samples[2 * i + 1] = uint8_t(pixels[i]);
    }
    std::vector<uint8_t> out(compressBound(uLong(samples.size())));
    uLongf length = 0;
    for (auto _ : state) {
        length = uLongf(out.size());
        compress2(out.data(), &length, samples.data(), uLong(samples.size()), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size()));
    state.counters["bytes"] = double(length);
}
BENCHMARK(Compress2Tile)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    // The same mask to one unit, before anything is timed.
    const std::vector<int16_t> ours = EllipseList()->CreateParameterMask16(kAdjustmentEV, kWidth, kHeight, CXRect());
    const std::vector<int16_t> plain = PlainEllipseMask(BenchEllipse());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(int(ours[i]) - int(plain[i])));
    std::printf("largest difference between the masks: %d\n", worst);
    if (worst > 1)
        return 1;

    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* a, const char* b) {
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f\n", b, a, reporter.times[b] / reporter.times[a]);
    };
    ratio("ParameterMask16Ellipse", "PlainEllipse");  // at least 3 wanted
    ratio("EncodeTilePng", "Compress2Tile");           // at least 1 / 1.5 wanted
    return 0;
}

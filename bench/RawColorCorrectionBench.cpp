// The raw colour correction of a 24-megapixel image row by row on one thread: Apply with a
// calibration's linearisation curves, beside the bare row operation (ColorCorrectRow on the
// same tables, without the linearisation), a memcpy of the same rows and LittleCMS converting
// them through a 16-bit matrix-shaper transform (TYPE_RGB_16). Two peers show what bounds the
// limits: the linearisation's three curve reads a pixel alone, and all of Apply's table reads
// (linearisation, grid, gradation) without the arithmetic between them.
//
// Limits printed by main: Apply within 1.2x of the bare row operation and within 3x of the
// memcpy.

#include "bench/RatioReporter.h"
#include "core/image/ColorCorrection.h"
#include "core/image/VectorMethods.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/RawColorCorrection.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;  // 24 megapixels
constexpr size_t kRow = size_t(kWidth) * 3;

// Colour gradients over the frame with a little noise, so that neighbouring pixels fall into
// neighbouring grid cells as in a capture.
const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> px(size_t(kHeight) * kRow);
        uint32_t state = 2024;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const double fx = double(x) / kWidth, fy = double(y) / kHeight;
                const double base[3] = {2500 + 52000 * fx * fy, 3000 + 38000 * fy, 1800 + 31000 * (1 - fx) * fy};
                for (int c = 0; c < 3; ++c) {
                    state = state * 1664525u + 1013904223u;
                    const double noise = double(state >> 24) - 128.0;
                    px[size_t(y) * kRow + size_t(x) * 3 + size_t(c)] =
                        uint16_t(std::clamp(base[c] + 3 * noise, 0.0, 65535.0));
                }
            }
        return px;
    }();
    return image;
}

// A calibration as a run leaves it: a grid that moves every node a little and three reduced
// channel curves.
CCLCalibration Calibration()
{
    CCLCalibration calibration;
    std::vector<double> table = calibration.GetLutTableStd();
    for (size_t i = 0; i < table.size(); ++i)
        table[i] += 0.3 * std::sin(double(i) * 0.01);
    calibration.SetLutTableStd(table.data());
    std::vector<uint16_t> curve(4096);
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = uint16_t(std::min(65535.0, 65536.0 * std::pow(double(i) / 4096.0, 0.95)));
    calibration.SetCurveR(curve);
    calibration.SetCurveG(curve);
    calibration.SetCurveB(curve);
    const double m[9] = {1.7, -0.5, -0.2, -0.3, 1.6, -0.3, 0.05, -0.6, 1.55};
    calibration.SetColorMatrix(m);
    return calibration;
}

CRawColorCorrection& Correction()
{
    static CRawColorCorrection* correction = [] {
        const CCLCalibration calibration = Calibration();
        auto* c = new CRawColorCorrection(0, 0, 2, 0, &calibration, 0, 5500);
        c->SetLinearizationGain(1.1);
        return c;
    }();
    return *correction;
}

void ApplyWithLinearisation(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    CRawColorCorrection& correction = Correction();
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            correction.Apply(out.data() + size_t(y) * kRow, in.data() + size_t(y) * kRow, kWidth, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(ApplyWithLinearisation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareColorCorrectRow(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    const CColorCorrection& tables = *Correction().GetColorCorrection();
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            gVectorMethods->ColorCorrectRow(tables, out.data() + size_t(y) * kRow, in.data() + size_t(y) * kRow,
                                            kWidth, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BareColorCorrectRow)->Unit(benchmark::kMillisecond)->UseRealTime();

void MemcpyRows(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            std::memcpy(out.data() + size_t(y) * kRow, in.data() + size_t(y) * kRow, kRow * sizeof(uint16_t));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(MemcpyRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The linearisation's share alone: each sample through its channel's curve into a row of its
// own, as Apply did before it took the curves on the way into the correction.
void LinearisationLookups(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    const CColorCorrection& cc = *Correction().GetColorCorrection();
    const uint16_t* r = cc.fScaledR.data();
    const uint16_t* g = cc.fScaledG.data();
    const uint16_t* b = cc.fScaledB.data();
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            const uint16_t* s = in.data() + size_t(y) * kRow;
            uint16_t* o = out.data() + size_t(y) * kRow;
            for (size_t i = 0; i < kRow; i += 3) {
                o[i] = r[s[i]];
                o[i + 1] = g[s[i + 1]];
                o[i + 2] = b[s[i + 2]];
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(LinearisationLookups)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table reads of Apply alone: each sample through its channel's linearisation curve into
// a scratch row, then each through the gradation curve, and one read of the grid per pixel,
// without the arithmetic between them.
void TableReadsOnly(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size()), scratch(kRow);
    const CColorCorrection& cc = *Correction().GetColorCorrection();
    const uint16_t* r = cc.fScaledR.data();
    const uint16_t* g = cc.fScaledG.data();
    const uint16_t* b = cc.fScaledB.data();
    const uint16_t* c1 = cc.fCurve1.data();
    const float* grid = cc.GetChromaTableSingle().data();
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            const uint16_t* s = in.data() + size_t(y) * kRow;
            uint16_t* o = out.data() + size_t(y) * kRow;
            for (size_t i = 0; i < kRow; i += 3) {
                scratch[i] = r[s[i]];
                scratch[i + 1] = g[s[i + 1]];
                scratch[i + 2] = b[s[i + 2]];
            }
            for (size_t i = 0; i < kRow; i += 3) {
                const float* t = grid + (size_t(scratch[i + 1]) & 16383);
                o[i] = uint16_t(c1[scratch[i]] + uint16_t(t[0]));
                o[i + 1] = c1[scratch[i + 1]];
                o[i + 2] = c1[scratch[i + 2]];
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(TableReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void LittleCmsMatrixShaper16(benchmark::State& state)
{
    cmsCIExyY white = {0.3457, 0.3585, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE source = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsHPROFILE target = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_16, target, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            cmsDoTransform(transform, in.data() + size_t(y) * kRow, out.data() + size_t(y) * kRow, kWidth);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    cmsDeleteTransform(transform);
    cmsCloseProfile(source);
    cmsCloseProfile(target);
    cmsFreeToneCurve(linear);
}
BENCHMARK(LittleCmsMatrixShaper16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Seven repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven = repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::string repetitions = "--benchmark_repetitions=7", interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    Correction();
    Image();
    CMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.medians.empty() ? reporter.times : reporter.medians;
    std::printf("%s\n", reporter.medians.empty() ? "figures of the last run:" : "figures from the medians:");
    auto ratio = [&](const char* slow, const char* fast, const char* what) {
        const std::string a = std::string(slow) + "/real_time", b = std::string(fast) + "/real_time";
        if (t.count(a) && t.count(b))
            std::printf("%s: %s / %s = %.2f\n", what, slow, fast, t[a] / t[b]);
    };
    ratio("ApplyWithLinearisation", "BareColorCorrectRow", "Apply against the bare row operation (limit 1.2)");
    ratio("ApplyWithLinearisation", "MemcpyRows", "Apply against a memcpy of the rows (limit 3)");
    ratio("LittleCmsMatrixShaper16", "ApplyWithLinearisation", "LittleCMS against Apply");
    // What bounds the two limits on this machine: the table reads alone against the copy, and
    // the linearisation's reads alone against the bare row operation.
    ratio("TableReadsOnly", "MemcpyRows", "the table reads alone against a memcpy of the rows");
    const std::string lookups = "LinearisationLookups/real_time", bare = "BareColorCorrectRow/real_time";
    if (t.count(lookups) && t.count(bare))
        std::printf("the bare row operation and the linearisation's reads alone against the bare operation: "
                    "(BareColorCorrectRow + LinearisationLookups) / BareColorCorrectRow = %.2f\n",
                    (t[bare] + t[lookups]) / t[bare]);
    return 0;
}

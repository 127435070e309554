// The gradation stage (hue keeping off) on 25 MP 16-bit RGB beside a memcpy of the same
// bytes, timed in the same iterations (the memcpy also restores the source); the local white
// balance over a temperature gradient layer beside the base-gain path, with a colour
// temperature conversion that costs what a Robertson conversion costs (a matrix inverse and
// a few powers per call). The main prints gradation over memcpy (wanted 3 or less) and local
// over base (wanted 3 or less).
#include "RatioReporter.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "core/foundation/KeyCoderMac.h"
#include "processing/tone/GradationFilter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4167;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

const std::vector<uint16_t>& Source()
{
    static std::vector<uint16_t> s;
    if (s.empty()) {
        s.resize(size_t(kWidth) * kHeight * 3);
        uint32_t x = 12345;
        for (uint16_t& v : s) {
            x = x * 1664525u + 1013904223u;
            v = uint16_t(x >> 16);
        }
    }
    return s;
}

std::vector<uint16_t> Curve(double gamma)
{
    std::vector<uint16_t> t(16384);
    for (int i = 0; i < 16384; ++i)
        t[size_t(i)] = uint16_t(16383.0 * std::pow(i / 16383.0, gamma));
    return t;
}

void BM_Gradation(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source();
    const size_t bytes = source.size() * 2;
    const std::vector<uint16_t> g = Curve(0.45), c = Curve(1.1);
    const uint16_t* gradation[3] = {g.data(), g.data(), g.data()};
    const uint16_t* contrast[3] = {c.data(), c.data(), c.data()};
    CGradationFilter filter(gradation, contrast, contrast, 2, false);
    auto image = CBufferedImage::New(kWidth, kHeight, 3);
    double ours = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(image->fData, source.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        filter.FilterResult(*image, CXRect(0, 0, int32_t(kWidth), int32_t(kHeight)), nullptr);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        plain += Seconds(t0, t1);
        ours += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t1, t2));
    }
    if (plain > 0)
        state.counters["ratio_memcpy"] = ours / plain;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Gradation)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A conversion that does what a real one does per call: the white point of the temperature,
// the camera's matrix applied and inverted.
class CBenchConversion : public CColorTempConversionBase {
public:
    CVector3 CalculateGains(double kelvin, double tintOffset) const override
    {
        const double m = 1e6 / kelvin;
        const double u = 0.18 + 0.0001 * std::pow(m, 1.1) + tintOffset;
        const double v = 0.26 + 0.00008 * std::pow(m, 1.05);
        const double x = 3 * u / (2 * u - 8 * v + 4), y = 2 * v / (2 * u - 8 * v + 4);
        const double X = x / y, Z = (1 - x - y) / y;
        const double a[9] = {0.9 + X * 0.01, 0.1, 0.05, 0.2, 1.0, 0.1, 0.02, 0.15, 0.8 + Z * 0.01};
        const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                           a[2] * (a[3] * a[7] - a[4] * a[6]);
        return CVector3(1.0 / (a[0] * X + a[1] + a[2] * Z) * det, 1.0, 1.0 / (a[6] * X + a[7] + a[8] * Z) * det);
    }
};

// A temperature layer ramping from 0 at the left to +50 at the right, over the image.
std::shared_ptr<CAdjustmentLayerList> Layers()
{
    CKeyCoderMac coder;
    coder.SetInt("Width", int32_t(kWidth));
    coder.SetInt("Height", int32_t(kHeight));
    coder.SetInt("TileFactor", 1);
    auto list = std::make_shared<CAdjustmentLayerList>();
    list->ReadKeys(coder);
    auto layer = std::make_unique<CAdjustmentLayer>();
    layer->SetAmount(kAdjustmentTemp, 50);
    std::vector<uint16_t> mask(size_t(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            mask[size_t(y) * kWidth + x] = uint16_t(65535.0 * x / kWidth);
    // The list gives the layer the size its mask is made for.
    list->AddLayer(std::move(layer));
    list->GetLayer(0)->SetMaskImage(mask);
    return list;
}

void BM_WhiteBalance(benchmark::State& state)
{
    const bool local = state.range(0) != 0;
    SetColorTempConversionMaker([](int32_t, int32_t) { return std::make_unique<CBenchConversion>(); });
    static const std::shared_ptr<CAdjustmentLayerList> layers = Layers();
    const std::vector<uint16_t>& source = Source();
    const size_t bytes = source.size() * 2;
    CWhiteBalanceFilter filter(0, 0, 5000, 0, 0, 4.0, false, CVector3(1.8, 1.0, 1.4));
    CFilterContext context{int32_t(kWidth), int32_t(kHeight), int32_t(kWidth), int32_t(kHeight), CXPoint(),
                           local ? layers : nullptr, 65535};
    auto image = CBufferedImage::New(kWidth, kHeight, 3);
    if (local) {
        // The local path must have run: its gains differ from the base gains over the ramp.
        auto base = CBufferedImage::New(kWidth, 8, 3);
        auto ramp = CBufferedImage::New(kWidth, 8, 3);
        std::memcpy(base->fData, source.data(), size_t(kWidth) * 8 * 6);
        std::memcpy(ramp->fData, source.data(), size_t(kWidth) * 8 * 6);
        CWhiteBalanceFilter(0, 0, 5000, 0, 0, 4.0, false, CVector3(1.8, 1.0, 1.4))
            .FilterResult(*base, CXRect(0, 0, int32_t(kWidth), 8), nullptr);
        filter.FilterResult(*ramp, CXRect(0, 0, int32_t(kWidth), 8), &context);
        if (std::memcmp(base->fData, ramp->fData, size_t(kWidth) * 8 * 6) == 0)
            state.SkipWithError("the local path did not run");
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image->fData, source.data(), bytes);
        state.ResumeTiming();
        filter.FilterResult(*image, CXRect(0, 0, int32_t(kWidth), int32_t(kHeight)), &context);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    SetColorTempConversionMaker(nullptr);
}
// What the local path spends on the layers' temperature mask alone (the tint has no layer,
// so the stage fetches no tint mask), fetched as the stage fetches it without mask
// transforms from a mask it reads unreduced: 32 rows at a time. Arg 1 fetches it whole, as a
// stage with transforms does.
void BM_TemperatureMask(benchmark::State& state)
{
    static const std::shared_ptr<CAdjustmentLayerList> layers = Layers();
    CFilterContext context{int32_t(kWidth), int32_t(kHeight), int32_t(kWidth), int32_t(kHeight), CXPoint(), layers,
                           65535};
    const int32_t rows = state.range(0) != 0 ? int32_t(kHeight) : 32;
    for (auto _ : state) {
        for (int32_t top = 0; top < int32_t(kHeight); top += rows) {
            const CXRect band(0, top, int32_t(kWidth), std::min(top + rows, int32_t(kHeight)));
            std::vector<float> t = ApplyReverseTransforms(&context, kAdjustmentTemp, 1, band);
            benchmark::DoNotOptimize(t.data());
        }
    }
}
BENCHMARK(BM_TemperatureMask)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_WhiteBalance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto& [name, counters] : reporter.counters)
        if (counters.count("ratio_memcpy"))
            std::printf("%s over memcpy: %.2f (3 or less)\n", name.c_str(), counters["ratio_memcpy"]);
    reporter.PrintRatio("BM_WhiteBalance/1/repeats:3", "BM_WhiteBalance/0/repeats:3", "3 or less");
    reporter.PrintRatio("BM_TemperatureMask/0/repeats:3", "BM_WhiteBalance/0/repeats:3", "the mask's share");
    reporter.PrintRatio("BM_TemperatureMask/1/repeats:3", "BM_WhiteBalance/0/repeats:3",
                        "a whole mask, for comparison");
    benchmark::Shutdown();
    return 0;
}

// The GPU gradation filter on a 24-megapixel image: rendered on the CPU twins beside the CPU
// gradation stage over the same number of threads (float RGBA moves 16 bytes a pixel against
// the stage's 6), and on the OpenCL device (pocl) when there is one.
#include "RatioReporter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/DisplayFilters.h"
#include "processing/gpu/GradationFilter.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/tone/GradationFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace cimg;

namespace {

constexpr uint32_t kW = 6000, kH = 4000;

// Holds the input of both sides: the same random samples as 16-bit RGB for the CPU stage and as
// float RGBA for the filter, with one set of curves for both.
struct sSetup {
    std::vector<uint16_t> tables[3][3];  // gradation, contrast, user by channel
    // These point into the storage of the tables above, so a table must not be resized after its
    // pointer is taken, and a copied setup would still point into the first one.
    const uint16_t* p[3][3];
    std::vector<uint16_t> rgb16;
    std::vector<float> rgba;
    sSetup()
    {
        for (int kind = 0; kind < 3; ++kind)
            for (int c = 0; c < 3; ++c) {
                auto& t = tables[kind][c];
                t.resize(16384);
                for (int k = 0; k < 16384; ++k) {
                    const double x = k / 16383.0;
                    // The first kind is a gamma of 1.8, 2.0 or 2.2 by channel, the second a line
                    // mixed with a cosine S-curve, the third a mild power. All run from 0 to 1, so
                    // the rounded entry fits 0 to 16383. For channel 1 of the first kind, k = 4096
                    // gives x = 0.25, y = 0.5 and an entry of 8192.
                    const double y = kind == 0 ? std::pow(x, 1.0 / (1.8 + 0.2 * c))
                                     : kind == 1 ? 0.6 * x + 0.4 * (0.5 - 0.5 * std::cos(M_PI * x))
                                                 : std::pow(x, 0.9);
                    t[size_t(k)] = uint16_t(std::lround(y * 16383.0));
                }
                p[kind][c] = t.data();
            }
        rgb16.resize(size_t{kW} * kH * 3);
        // The fill value sets alpha to 1 for good, since the loop below writes only the three
        // colours.
        rgba.resize(size_t{kW} * kH * 4, 1.0f);
        uint32_t s = 12345;
        for (size_t i = 0; i < size_t{kW} * kH; ++i)
            for (size_t c = 0; c < 3; ++c) {
                s = s * 1664525u + 1013904223u;
                // The upper half of the 32-bit state is taken, so samples cover the full 16-bit
                // range; dividing by 65535 maps them to 0 to 1.
                const uint16_t v = uint16_t(s >> 16);
                rgb16[i * 3 + c] = v;
                rgba[i * 4 + c] = float(v) / 65535.0f;
            }
    }
};

sSetup& Setup()
{
    static sSetup setup;
    return setup;
}

Image GradationImage(bool keepHue)
{
    sSetup& s = Setup();
    // The setup is fetched first, so it is built before this static image and destroyed after it,
    // and the pixels outlast the image. A row is 6000 pixels of 16 bytes, 96000 bytes.
    static const Image input = Image::FromBitmap(s.rgba.data(), size_t{kW} * 16, kW, kH, ePixelFormat::kRGBAf, nullptr);
    GradationFilter filter;
    filter.setValue("inputImage", input);
    // Without kernels an empty image is returned, which RenderGradation reports as a skipped
    // benchmark.
    if (GradationFilter::classKernels().empty())
        return Image();
    // The three table sets go in by the same order of kinds as in the CPU stage's constructor;
    // exchanging two would make the sample check fail or compare different curves.
    filter.setValue("inputGradation", GradationFilter::CurveTableImage(s.p[0]));
    filter.setValue("inputContrastCurve", GradationFilter::CurveTableImage(s.p[1]));
    filter.setValue("inputUserCurve", GradationFilter::CurveTableImage(s.p[2]));
    filter.setValue("inputUseLumaContrast", keepHue ? 1.0 : 0.0);
    return filter.outputImage();
}

void RenderGradation(benchmark::State& state, bool gpu, bool keepHue)
{
    const Image out = GradationImage(keepHue);
    if (out.isEmpty()) {
        state.SkipWithError("no gradation kernels");
        return;
    }
    std::vector<float> dst(size_t{kW} * kH * 4);
    // The context is made once outside the loop, so its construction is not timed.
    Context context(gpu);
    for (auto _ : state) {
        if (!context.render(out, {0, 0, kW, kH}, dst.data(), size_t{kW} * 16, ePixelFormat::kRGBAf, nullptr))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(dst.data());
    }
    // A render asked of the device but done elsewhere is marked as skipped, so that its time is
    // not taken for a device figure.
    if (gpu && !context.lastRenderUsedGpu())
        state.SkipWithError("no OpenCL device");
    // The figures count only for a right result: sampled pixels against the CPU stage.
    sSetup& s = Setup();
    // The step gives 2407 samples out of 24,000,000 pixels. It shares no factor with the row
    // length of 6000, so the samples wander over the columns instead of staying in a few.
    for (size_t i = 0; i < size_t{kW} * kH; i += 9973) {
        uint16_t px[3] = {s.rgb16[i * 3], s.rgb16[i * 3 + 1], s.rgb16[i * 3 + 2]};
        // The image lies over px, so the stage replaces the three source samples with its result.
        // That is compared with the render on the tables' scale of 0 to 16383, with one step
        // allowed for rounding.
        CBufferedImage one(1, 1, 3, 0, px);
        CGradationFilter stage(s.p[0], s.p[1], s.p[2], 3, keepHue);
        stage.FilterResult(one, CXRect(0, 0, 1, 1), nullptr);
        // Rendered rows come top first, as the bitmap's.
        for (size_t c = 0; c < 3; ++c)
            if (std::fabs(dst[i * 4 + c] * 16383.0f - float(px[c])) > 1.0f) {
                state.SkipWithError("the render differs from the CPU stage");
                return;
            }
    }
}

// The CPU stage over row bands, one thread a band, as many as the twins use.
void CpuStage(benchmark::State& state, bool keepHue)
{
    sSetup& s = Setup();
    std::vector<uint16_t> work(s.rgb16.size());
    // The hardware count may be reported as 0, which would leave no worker and divide by zero
    // below.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        state.PauseTiming();
        // The stage works in place, so each iteration needs the source samples again; otherwise
        // the second would grade what the first had already graded. The copy is kept out of the
        // time.
        std::copy(s.rgb16.begin(), s.rgb16.end(), work.begin());
        state.ResumeTiming();
        std::vector<std::thread> workers;
        // Rounded up so that the bands cover all rows. With 3 threads a band is 1334 rows and the
        // last one 1332; with more threads than rows a band is one row and the loop stops when the
        // rows run out.
        const uint32_t per = (kH + threads - 1) / threads;
        for (unsigned t = 0; t < threads; ++t) {
            const uint32_t y0 = per * t, y1 = std::min(kH, per * (t + 1));
            if (y0 >= y1)
                break;
            // The row limits are captured by value because they end with this pass of the loop,
            // while the thread may still be starting. What is captured by reference lives until
            // the joins.
            workers.emplace_back([&, y0, y1] {
                // Each band covers its own rows of the work buffer, so the threads write without
                // locks; the curve tables are shared but only read.
                CBufferedImage band(kW, y1 - y0, 3, 0, work.data() + size_t{y0} * kW * 3);
                CGradationFilter stage(s.p[0], s.p[1], s.p[2], 3, keepHue);
                stage.FilterResult(band, CXRect(0, 0, int(kW), int(y1 - y0)), nullptr);
            });
        }
        // The joins are inside the timed part, so the figure covers the slowest band and the cost
        // of starting the threads.
        for (auto& w : workers)
            w.join();
        benchmark::DoNotOptimize(work.data());
    }
}

// The renderer's own share: one pass that only reads and writes each pixel (the alpha filter).
void BM_TwinsOnePassFloor(benchmark::State& state)
{
    sSetup& s = Setup();
    AlphaFilter filter;
    filter.setValue("inputImage", Image::FromBitmap(s.rgba.data(), size_t{kW} * 16, kW, kH, ePixelFormat::kRGBAf, nullptr));
    const Image out = filter.outputImage();
    std::vector<float> dst(size_t{kW} * kH * 4);
    Context context(false);
    for (auto _ : state) {
        context.render(out, {0, 0, kW, kH}, dst.data(), size_t{kW} * 16, ePixelFormat::kRGBAf, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_TwinsHueKept(benchmark::State& state) { RenderGradation(state, false, true); }
void BM_CpuStageHueKept(benchmark::State& state) { CpuStage(state, true); }
void BM_PoclHueKept(benchmark::State& state) { RenderGradation(state, true, true); }
void BM_TwinsPlain(benchmark::State& state) { RenderGradation(state, false, false); }
void BM_CpuStagePlain(benchmark::State& state) { CpuStage(state, false); }

// Wall time is used because the CPU stage's work is done in other threads, which the main thread's
// CPU time would not show. UseRealTime and Iterations also add /iterations:3/real_time to the
// name, and the main looks results up by that text.
BENCHMARK(BM_TwinsOnePassFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TwinsHueKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpuStageHueKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// This one runs two iterations, so its name carries iterations:2, and its lookup in the main
// differs from the others.
BENCHMARK(BM_PoclHueKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_TwinsPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpuStagePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    // The kernel texts of the source tree.
    Filter::setKernelFolder(LG_BENCH_KERNELS);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_TwinsHueKept/iterations:3/real_time", "BM_CpuStageHueKept/iterations:3/real_time",
                        "wanted at most 2");
    reporter.PrintRatio("BM_TwinsOnePassFloor/iterations:3/real_time", "BM_CpuStageHueKept/iterations:3/real_time",
                        "for information: the renderer's share, a pass that only copies");
    reporter.PrintRatio("BM_PoclHueKept/iterations:2/real_time", "BM_CpuStageHueKept/iterations:3/real_time",
                        "the pocl path, for information");
    reporter.PrintRatio("BM_TwinsPlain/iterations:3/real_time", "BM_CpuStagePlain/iterations:3/real_time",
                        "for information: the stage's plain path is one table a channel");
    benchmark::Shutdown();
    return 0;
}

// The DCB object's light passes, its heavier colour and refinement passes and its statistics
// deciders on a 25-megapixel working image, one thread.
//
// Each light pass (green again at the sites, the post passes, the plane copies, the map passes,
// the green corrections, the own-colour limit, the luminance / chroma conversions, the gradient
// images and their smoothing) runs beside a memcpy of the planes it touches: a pass that
// reads the work image (8 bytes a pixel) and writes a two-float map (8) is set against a
// memcpy of 16 bytes a pixel. Wanted: at most 3 times the memcpy. The passes that return a
// new map pay for its fresh pages the first time (BM_FreshMap shows that part alone); later
// maps get the block the last one left (CDcbInterpolation::ReleaseBuffer).
//
// Each decider (site member and green twin as the main pass runs them) and each heavier pass
// (refinement, the three colour passes, DoColor also in its plain code, the noise-reducing green
// and chroma steps) runs beside LibRaw developing the same mosaic with its DCB (user_qual 4).
// LibRaw's interpolation step alone is timed between its progress callbacks (the whole
// development is reported beside it). Wanted: each below 1/10 of LibRaw's DCB step.
//
// The thin-line colour filter has two lines. BM_HeavyPass's DoHVColorFilter runs on the
// synthetic mosaic as the other heavier passes find it: each pixel holds only its own sample
// and every direction code is 0. The filter corrects no pixel there, so the line times only its
// decisions, the chroma and the mean tables. BM_HVColorFilterDeveloped runs it on a developed
// image of the same size (the known-truth scene through the object's own passes, direction
// codes from the green gradients), where it corrects about 1.8 million pixels (the counter
// "corrected"): that line times the corrections as well. Both are set against the same LibRaw
// step.
//
// LibRaw runs its OpenMP regions on one thread: the program starts itself again with
// OMP_NUM_THREADS=1 when that is not set.
//
// On a shared machine, run with --benchmark_repetitions=3 and take the ratio of the medians.

#include "DcbBenchMosaic.h"
#include "RatioReporter.h"

#include "core/foundation/MemoryBuffers.h"
#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "tests/demosaic_dcb/DcbScene.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kWidth = 6144;
constexpr int32_t kHeight = 4096;  // 25.2 million pixels
constexpr uint64_t kPixels = uint64_t(kWidth) * kHeight;

struct sLarge {
    std::unique_ptr<CDcbInterpolation> dcb;
    std::vector<uint16_t> pristine;  // the work image as the deciders find it
};

sLarge& Large()
{
    static sLarge large = [] {
        sLarge l;
        l.dcb = DcbBench::MakeMosaic(kWidth, kHeight);
        CDcbInterpolation& d = *l.dcb;
        d.BuildCandidateHor(d.fImHor.get());
        d.BuildCandidateVer(d.fImVer.get());
        d.ImageToColorPlane(d.fImRB.get(), d.fImageDir.get());
        d.fTrace = CDcbInterpolation::AllocateBuffer<uint8_t>(kPixels, 3, "bench trace");
        d.fImGradH = CDcbInterpolation::AllocateBuffer<float>(kPixels, 3, "bench gradH");
        d.fImGradV = CDcbInterpolation::AllocateBuffer<float>(kPixels, 3, "bench gradV");
        std::memset(d.fImGradH.get(), 0, size_t(kPixels) * 12);
        std::memset(d.fImGradV.get(), 0, size_t(kPixels) * 12);
        l.pristine.assign(d.fImageDir.get(), d.fImageDir.get() + kPixels * 4);
        return l;
    }();
    return large;
}

void Restore(sLarge& l) { std::memcpy(l.dcb->fImageDir.get(), l.pristine.data(), l.pristine.size() * 2); }

// A map the consuming passes can take; made while the timer is paused.
DcbBuffer<float> InputMap(CDcbInterpolation& d, benchmark::State& state)
{
    state.PauseTiming();
    DcbBuffer<float> map = d.DoBayerGradient();
    state.ResumeTiming();
    return map;
}

// The luminance / chroma plane of the conversions, 3 doubles a pixel.
double* LchPlane()
{
    static std::vector<double> plane(size_t(kPixels) * 3, 0.0);
    return plane.data();
}

struct sLightPass {
    const char* name;
    int bytesPerPixel;  // of the planes the pass touches
    std::function<void(CDcbInterpolation&, benchmark::State&)> run;
};

const std::vector<sLightPass>& LightPasses()
{
    static const std::vector<sLightPass> passes = {
        {"DoNyquist", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoNyquist(); }},
        {"DoPp", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoPp(); }},
        {"DoPpInterpolOnly", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoPpInterpolOnly(); }},
        {"ColorPlaneToImage", 20, [](CDcbInterpolation& d, benchmark::State&) { d.ColorPlaneToImage(d.fImRB.get()); }},
        {"ImageToColorPlane", 20,
         [](CDcbInterpolation& d, benchmark::State&) { d.ImageToColorPlane(d.fImRB.get(), d.fImageDir.get()); }},
        {"PlaneToImage", 20,
         [](CDcbInterpolation& d, benchmark::State&) { d.PlaneToImage(d.fImHor.get(), d.fImageDir.get()); }},
        {"FillTraceDirection", 11,
         [](CDcbInterpolation& d, benchmark::State&) { d.FillTraceDirection(d.fImageDir.get(), 1, d.fTrace.get()); }},
        {"DoGradientMap", 16, [](CDcbInterpolation& d, benchmark::State&) { benchmark::DoNotOptimize(d.DoGradientMap()); }},
        {"DoBayerGradient", 16,
         [](CDcbInterpolation& d, benchmark::State&) { benchmark::DoNotOptimize(d.DoBayerGradient()); }},
        {"DoDiagonalGradient", 16,
         [](CDcbInterpolation& d, benchmark::State&) { benchmark::DoNotOptimize(d.DoDiagonalGradient()); }},
        {"DoDebugGradients", 32, [](CDcbInterpolation& d, benchmark::State&) { d.DoDebugGradients(); }},
        {"DoSecondGradient", 16,
         [](CDcbInterpolation& d, benchmark::State& s) { benchmark::DoNotOptimize(d.DoSecondGradient(InputMap(d, s))); }},
        {"LowpassAbs", 16,
         [](CDcbInterpolation& d, benchmark::State& s) {
             DcbBuffer<float> map = InputMap(d, s);
             benchmark::DoNotOptimize(d.LowpassAbs(map, 3, 3));
         }},
        // The map passes and corrections read and write the work image in place; the spread
        // test of the map pass also reads both candidates (12 bytes a pixel each).
        {"DoMapOrg", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoMapOrg(0); }},
        {"DoMapTest", 32, [](CDcbInterpolation& d, benchmark::State&) { d.DoMapTest(1, false, 62, false, true); }},
        {"DoMap", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoMap(2, false, 62); }},
        {"DoCorrection", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoCorrection(2, 0); }},
        {"DoContrastCorrection", 8, [](CDcbInterpolation& d, benchmark::State&) { d.DoContrastCorrection(1); }},
        {"FbddCorrection", 8, [](CDcbInterpolation& d, benchmark::State&) { d.FbddCorrection(); }},
        // The conversions: the work image and a plane of 3 doubles a pixel.
        {"RgbToLch", 32, [](CDcbInterpolation& d, benchmark::State&) { d.RgbToLch(LchPlane()); }},
        {"LchToRgb", 32, [](CDcbInterpolation& d, benchmark::State&) { d.LchToRgb(LchPlane()); }},
        {"DivGradients", 12,
         [](CDcbInterpolation& d, benchmark::State& s) {
             DcbBuffer<float> map = InputMap(d, s);
             benchmark::DoNotOptimize(d.DivGradients(map.get()));
             s.PauseTiming();
             map.reset();
             s.ResumeTiming();
         }},
    };
    return passes;
}

void BM_LightPass(benchmark::State& state)
{
    sLarge& l = Large();
    const sLightPass& pass = LightPasses()[size_t(state.range(0))];
    state.SetLabel(pass.name);
    for (auto _ : state) {
        pass.run(*l.dcb, state);
        benchmark::ClobberMemory();
    }
    Restore(l);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels) * pass.bytesPerPixel);
}
BENCHMARK(BM_LightPass)->DenseRange(0, 21)->Unit(benchmark::kMillisecond)->UseRealTime();

// The direction map over three int32 planes of its own (12 bytes a pixel each) and the work
// image: 44 bytes a pixel.
void BM_ApplyDirectionMap(benchmark::State& state)
{
    sLarge& l = Large();
    std::vector<int32_t> out(kPixels * 3, 1), a(kPixels * 3, 2), b(kPixels * 3, 3);
    for (auto _ : state) {
        l.dcb->ApplyDirectionMap(out.data(), a.data(), b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels) * 44);
}
BENCHMARK(BM_ApplyDirectionMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy of bytesPerPixel x 25.2 million bytes, in blocks of 8 bytes a pixel.
void BM_MemcpyPlanes(benchmark::State& state)
{
    const size_t block = size_t(kPixels) * 8;
    static std::vector<uint8_t> from(block, 1);
    static std::vector<uint8_t> to(block, 0);
    const size_t total = size_t(kPixels) * size_t(state.range(0));
    for (auto _ : state) {
        for (size_t done = 0; done < total; done += block)
            std::memcpy(to.data(), from.data(), std::min(block, total - done));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total) * 2);
}
BENCHMARK(BM_MemcpyPlanes)->Arg(8)->Arg(11)->Arg(12)->Arg(16)->Arg(20)->Arg(32)->Arg(44)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// What a pass that returns a new two-float map pays the first time before it computes
// anything: the map allocated as AllocateBuffer allocates a fresh one (zero pages from the
// system, offered huge pages), every value written once, and freed again (not kept, as the
// object's blocks are).
void BM_FreshMap(benchmark::State& state)
{
    const size_t bytes = size_t(kPixels) * 2 * sizeof(float);
    for (auto _ : state) {
        std::unique_ptr<float[], decltype(&std::free)> map(static_cast<float*>(std::calloc(bytes, 1)), &std::free);
        if (map == nullptr) {
            state.SkipWithError("no memory for the map");
            return;
        }
        AdviseHugePages(map.get(), bytes);
        for (uint64_t i = 0; i < kPixels * 2; ++i)
            map[i] = 1.0f;
        benchmark::DoNotOptimize(map.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels) * 8);
}
BENCHMARK(BM_FreshMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunDecider(CDcbInterpolation& d, int decide)
{
    const float* h = d.fImHor.get();
    const float* v = d.fImVer.get();
    switch (decide) {
    case 4:
        d.DecideDiffCovar(h, v);
        d.DecideDiffCovarAtGr(h, v);
        break;
    case 5: d.DecideDiffCovar5r12g4b(h, v); break;
    case 6:
        d.DecideDiffCorrelation(h, v);
        d.DecideDiffCorrelationAtGr(h, v);
        break;
    default:
        d.DecideRatioSqCov(h, v);
        d.DecideRatioSqCovAtGr(h, v);
        break;
    }
}

void BM_StatisticDecider(benchmark::State& state)
{
    sLarge& l = Large();
    Restore(l);
    for (auto _ : state) {
        RunDecider(*l.dcb, int(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] = benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StatisticDecider)->Arg(4)->Arg(5)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heavier passes, each set against LibRaw's DCB step: wanted below 1/10 of it.
struct sHeavyPass {
    const char* name;
    std::function<void(CDcbInterpolation&)> run;
};

const std::vector<sHeavyPass>& HeavyPasses()
{
    static const std::vector<sHeavyPass> passes = {
        {"DoRefined", [](CDcbInterpolation& d) { d.DoRefined(2); }},
        {"DoColorFull", [](CDcbInterpolation& d) { d.DoColorFull(); }},
        {"DoHVColorFilter", [](CDcbInterpolation& d) { d.DoHVColorFilter(); }},
        {"FbddGreen", [](CDcbInterpolation& d) { d.FbddGreen(); }},
        {"FbddChromaCorrection", [](CDcbInterpolation& d) { d.FbddChromaCorrection(LchPlane()); }},
        {"DoColor", [](CDcbInterpolation& d) { d.DoColor(); }},
        // The plain code of the same pass, the peer of its vector rows in the same run.
        {"DoColor plain",
         [](CDcbInterpolation& d) {
             Dcb::LimitCandidateVectorWidth(0);
             d.DoColor();
             Dcb::LimitCandidateVectorWidth(512);
         }},
    };
    return passes;
}

void BM_HeavyPass(benchmark::State& state)
{
    sLarge& l = Large();
    Restore(l);
    const sHeavyPass& pass = HeavyPasses()[size_t(state.range(0))];
    state.SetLabel(pass.name);
    l.dcb->RgbToLch(LchPlane());
    for (auto _ : state) {
        pass.run(*l.dcb);
        benchmark::ClobberMemory();
    }
    Restore(l);
    state.counters["MP/s"] = benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HeavyPass)->DenseRange(0, int(HeavyPasses().size()) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The thin-line colour filter on a developed image. The known-truth scene is developed by the
// object's own passes (the whole demosaic, as one crop), its RGB put in a work image of the
// bench's size and each pixel's direction code taken from the green gradients: 1 (vertical)
// where green changes more across the row than down the column, 0 elsewhere and on the
// border. Made once, outside the timed region; the work image is put back before each run,
// with the timer paused. The pass corrects the pixels it finds on the chart's patch borders,
// the edges and the zone plate; setup runs it once and counts the pixels it changed (a run that
// changes none is an error), reported as the counter "corrected".
struct sDeveloped {
    std::unique_ptr<CDcbInterpolation> dcb;
    std::vector<uint16_t> pristine;  // the developed work image with its direction codes
    int64_t corrected = 0;           // pixels one run of the filter changes
};

sDeveloped& Developed()
{
    static sDeveloped developed = [] {
        sDeveloped s;
        std::vector<uint16_t> rgb;
        if (!dcbscene::DemosaicWhole(dcbscene::CScene(kWidth, kHeight, false), rgb))
            return s;
        s.dcb = DcbBench::MakeMosaic(kWidth, kHeight);
        uint16_t* image = s.dcb->fImageDir.get();
        const auto green = [&](int32_t r, int32_t c) { return int32_t(rgb[(int64_t(r) * kWidth + c) * 3 + 1]); };
        for (int32_t r = 0; r < kHeight; ++r) {
            for (int32_t c = 0; c < kWidth; ++c) {
                const int64_t p = int64_t(r) * kWidth + c;
                std::copy_n(rgb.data() + p * 3, 3, image + p * 4);
                const bool inside = r > 0 && r + 1 < kHeight && c > 0 && c + 1 < kWidth;
                image[p * 4 + 3] = uint16_t(inside && std::abs(green(r, c - 1) - green(r, c + 1)) >
                                                          std::abs(green(r - 1, c) - green(r + 1, c)));
            }
        }
        s.pristine.assign(image, image + kPixels * 4);
        s.dcb->DoHVColorFilter();
        for (uint64_t p = 0; p < kPixels; ++p)
            s.corrected += std::memcmp(image + p * 4, s.pristine.data() + p * 4, 8) != 0;
        std::memcpy(image, s.pristine.data(), s.pristine.size() * 2);
        return s;
    }();
    return developed;
}

void BM_HVColorFilterDeveloped(benchmark::State& state)
{
    sDeveloped& s = Developed();
    if (s.dcb == nullptr) {
        state.SkipWithError("the scene's development failed");
        return;
    }
    if (s.corrected == 0) {
        state.SkipWithError("the filter corrects no pixel of the developed scene");
        return;
    }
    uint16_t* image = s.dcb->fImageDir.get();
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image, s.pristine.data(), s.pristine.size() * 2);
        state.ResumeTiming();
        s.dcb->DoHVColorFilter();
        benchmark::ClobberMemory();
    }
    std::memcpy(image, s.pristine.data(), s.pristine.size() * 2);
    state.counters["corrected"] = double(s.corrected);
    state.counters["MP/s"] = benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HVColorFilterDeveloped)->Unit(benchmark::kMillisecond)->UseRealTime();

// LibRaw's progress callbacks: it reports no callback of its own for the interpolation, so
// the step runs from the end of the pre-interpolation (iteration 1) to the next callback (the
// colour conversion; the green mixing, median filter and highlight steps are off).
struct sStageClock {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    Clock::time_point end;
    bool started = false;
    bool ended = false;
};

int StageCallback(void* data, enum LibRaw_progress stage, int iteration, int)
{
    auto* clock = static_cast<sStageClock*>(data);
    const auto now = sStageClock::Clock::now();
    if (stage == LIBRAW_PROGRESS_PRE_INTERPOLATE && iteration == 1 && !clock->started) {
        clock->start = now;
        clock->started = true;
    } else if (clock->started && !clock->ended) {
        clock->end = now;
        clock->ended = true;
    }
    return 0;
}

void BM_LibRawDcb(benchmark::State& state)
{
    sLarge& l = Large();
    std::vector<uint16_t> bayer(kPixels);
    for (uint64_t p = 0; p < kPixels; ++p)
        bayer[p] = l.pristine[p * 4 + uint64_t(CDcbInterpolation::ColorAt(int(p / kWidth), int(p % kWidth)))];
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), kWidth, kHeight, 0,
                        0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS) {
        state.SkipWithError("LibRaw cannot open the mosaic");
        return;
    }
    if (raw->imgdata.rawdata.raw_image == nullptr ||
        std::memcmp(raw->imgdata.rawdata.raw_image, bayer.data(), size_t(kWidth) * 2 * 4) != 0) {
        state.SkipWithError("LibRaw reads other samples");
        return;
    }
    raw->imgdata.params.user_qual = 4;
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.no_auto_bright = 1;
    sStageClock clock;
    raw->set_progress_handler(StageCallback, &clock);
    double whole = 0;
    for (auto _ : state) {
        clock = sStageClock{};
        const auto start = sStageClock::Clock::now();
        if (raw->dcraw_process() != LIBRAW_SUCCESS || !clock.ended) {
            state.SkipWithError("LibRaw's DCB development failed");
            return;
        }
        const auto end = sStageClock::Clock::now();
        whole += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(clock.end - clock.start).count());
    }
    state.counters["whole_ms"] = whole * 1000 / double(state.iterations());
}
BENCHMARK(BM_LibRawDcb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    const char* threads = std::getenv("OMP_NUM_THREADS");
    if (threads == nullptr || std::string(threads) != "1") {
        setenv("OMP_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& passes = LightPasses();
    for (size_t i = 0; i < passes.size(); ++i) {
        const std::string memcpy = "BM_MemcpyPlanes/" + std::to_string(passes[i].bytesPerPixel) + "/real_time";
        reporter.PrintRatio("BM_LightPass/" + std::to_string(i) + "/real_time", memcpy,
                            (std::string(passes[i].name) + ": at most 3 wanted").c_str());
    }
    reporter.PrintRatio("BM_ApplyDirectionMap/real_time", "BM_MemcpyPlanes/44/real_time", "at most 3 wanted");
    reporter.PrintRatio("BM_FreshMap/real_time", "BM_MemcpyPlanes/16/real_time", "a new map alone");
    for (int decide : {4, 5, 6, 10}) {
        reporter.PrintRatio("BM_StatisticDecider/" + std::to_string(decide) + "/real_time",
                            "BM_LibRawDcb/iterations:2/manual_time", "below 0.1 wanted");
    }
    const auto& heavy = HeavyPasses();
    // The last pass is the plain code of the one before it, a peer rather than a figure.
    for (size_t i = 0; i + 1 < heavy.size(); ++i) {
        reporter.PrintRatio("BM_HeavyPass/" + std::to_string(i) + "/real_time", "BM_LibRawDcb/iterations:2/manual_time",
                            (std::string(heavy[i].name) + ": below 0.1 wanted").c_str());
    }
    reporter.PrintRatio("BM_HeavyPass/" + std::to_string(heavy.size() - 2) + "/real_time",
                        "BM_HeavyPass/" + std::to_string(heavy.size() - 1) + "/real_time",
                        "DoColor's rows against its plain code");
    reporter.PrintRatio("BM_HVColorFilterDeveloped/real_time", "BM_LibRawDcb/iterations:2/manual_time",
                        "DoHVColorFilter on the developed scene: below 0.1 wanted");
    return 0;
}

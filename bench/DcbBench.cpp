// The whole DCB demosaic of a 25-megapixel scene, and its candidates and direction deciders
// on one thread.
//
// Whole demosaic: the known-truth scene of the tests (chart, slanted edges, zone plate) at
// 6144 x 4096, mosaicked RGGB, demosaiced by us in the demosaic stage's tiles (512 x 512
// output pixels, 16-pixel margins, one object per tile) on 8 threads of the task framework and
// on one, and by LibRaw's DCB (user_qual 4, two correction passes, enhanced colours, raw
// colour, linear, 16 bits): its interpolation stage, timed between its progress callbacks, and
// its whole dcraw_process beside it. Every run is a forked child that makes the mosaic itself;
// its peak memory is getrusage's ru_maxrss, its PSNR against the rendered truth is printed.
// Wanted: ours on 8 threads at least 4 times faster than LibRaw's stage, at most half its peak.
//
// Candidates and deciders: building both plain candidates of
// a 25-megapixel mosaic, in one sweep each and step by step, is measured beside a memcpy of
// the bytes the candidates read and write (the work image read twice, 8 bytes per pixel each
// time, and two candidates of 12 bytes per pixel written: 40 bytes per pixel moved, the same
// as a memcpy of 20 bytes per pixel). Each decider reports its megapixels per second on a
// 4-megapixel mosaic. On a shared machine, run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and take the ratio of the medians.

#include "DcbBenchMosaic.h"
#include "RatioReporter.h"

#include "core/foundation/TaskParallel.h"
#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "tests/demosaic_dcb/DcbScene.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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


// What a child reports of one whole demosaic.
struct sChildResult {
    double stageSeconds = 0;  // the demosaic (ours) or LibRaw's interpolation stage
    double wholeSeconds = 0;  // ours: the same; LibRaw: dcraw_process
    long peakKb = 0;
    double psnr = 0;
    int ok = 0;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The measure leaves out a band of the border, where neither demosaic has neighbours.
dcbscene::sRect Measured(const dcbscene::CScene& scene)
{
    return {8, 8, scene.Width() - 8, scene.Height() - 8};
}

// What the child holds when it starts: the pages it shares with the harness (which may
// still hold the candidate benchmarks' images) count in its resident set, but not in what
// the demosaic itself needs.
long gBaselineKb = 0;

long ResidentKb()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident set so far, less the baseline.
long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss - gBaselineKb;
}

sChildResult OursWhole(uint32_t threads)
{
    sChildResult result;
    const dcbscene::CScene scene(kLargeWidth, kLargeHeight, false);
    const std::vector<uint16_t> mosaic = scene.Mosaic();
    const std::vector<dcbscene::sTile> tiles = dcbscene::CutTiles(kLargeWidth, kLargeHeight, 512, 512);
    std::vector<uint16_t> rgb(size_t(kLargeWidth) * kLargeHeight * 3);
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    RunParallel(uint32_t(tiles.size()), threads, "DcbBenchTile", [&](uint32_t i) {
        if (!dcbscene::DemosaicTile(mosaic, kLargeWidth, tiles[i], rgb))
            ++failed;
    });
    const auto end = Clock::now();
    result.stageSeconds = result.wholeSeconds = Seconds(start, end);
    result.peakKb = PeakKb();
    result.psnr = dcbscene::PsnrAgainstTruth(scene, rgb, Measured(scene));
    result.ok = failed == 0 ? 1 : 0;
    return result;
}

// LibRaw's progress callbacks: the interpolation stage runs from its own callback, or where
// LibRaw gives none from the last one before it (the pre-interpolation), to the next callback
// of another stage.
struct sStages {
    Clock::time_point start, end;
    bool started = false;
    bool ended = false;
    LibRaw_progress startStage = LIBRAW_PROGRESS_START;
};

int StageCallback(void* data, enum LibRaw_progress stage, int, int)
{
    auto* s = static_cast<sStages*>(data);
    const auto now = Clock::now();
    if (s->ended)
        return 0;
    if (stage == LIBRAW_PROGRESS_PRE_INTERPOLATE || stage == LIBRAW_PROGRESS_INTERPOLATE) {
        if (!s->started || stage != s->startStage) {
            s->start = now;
            s->started = true;
            s->startStage = stage;
        }
        return 0;
    }
    if (s->started) {
        s->end = now;
        s->ended = true;
    }
    return 0;
}

sChildResult LibRawWhole()
{
    sChildResult result;
    const dcbscene::CScene scene(kLargeWidth, kLargeHeight, false);
    std::vector<uint16_t> bayer = scene.Mosaic();
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), kLargeWidth,
                        kLargeHeight, 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS)
        return result;
    libraw_output_params_t& p = raw->imgdata.params;
    p.user_qual = 4;
    p.dcb_iterations = 2;
    p.dcb_enhance_fl = 1;
    p.output_color = 0;
    p.output_bps = 16;
    p.gamm[0] = 1;
    p.gamm[1] = 1;
    p.no_auto_bright = 1;
    p.user_black = 0;
    p.user_sat = 65535;
    for (float& m : p.user_mul)
        m = 1;
    sStages stages;
    raw->set_progress_handler(StageCallback, &stages);
    const auto start = Clock::now();
    const int processed = raw->dcraw_process();
    const auto end = Clock::now();
    if (processed != LIBRAW_SUCCESS || !stages.ended)
        return result;
    result.stageSeconds = Seconds(stages.start, stages.end);
    result.wholeSeconds = Seconds(start, end);
    int error = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error);
    result.peakKb = PeakKb();
    if (image == nullptr)
        return result;
    if (image->width == kLargeWidth && image->height == kLargeHeight && image->colors == 3 && image->bits == 16) {
        std::vector<uint16_t> rgb(size_t(kLargeWidth) * kLargeHeight * 3);
        std::memcpy(rgb.data(), image->data, rgb.size() * 2);
        LibRaw::dcraw_clear_mem(image);
        raw.reset();
        result.psnr = dcbscene::PsnrAgainstTruth(scene, rgb, Measured(scene));
        result.ok = 1;
    } else {
        LibRaw::dcraw_clear_mem(image);
    }
    return result;
}

// Runs job in a forked child and returns what it reports through a pipe; ok 0 when the child
// fails.
sChildResult InChild(sChildResult (*job)(uint32_t), uint32_t arg)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gBaselineKb = ResidentKb();
        const sChildResult r = job(arg);
        const ssize_t written = write(fds[1], &r, sizeof r);
        _exit(written == ssize_t(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    sChildResult r;
    if (pid < 0 || read(fds[0], &r, sizeof r) != ssize_t(sizeof r))
        r = sChildResult{};
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return r;
}

sChildResult OursJob(uint32_t threads) { return OursWhole(threads); }
sChildResult LibRawJob(uint32_t) { return LibRawWhole(); }

void ReportChild(benchmark::State& state, const sChildResult& r)
{
    state.counters["peak_MB"] = double(r.peakKb) / 1024.0;
    state.counters["psnr_dB"] = r.psnr;
    state.counters["whole_s"] = r.wholeSeconds;
}

// Ours in tiles on range(0) threads.
void BM_WholeDcbTiles(benchmark::State& state)
{
    for (auto _ : state) {
        const sChildResult r = InChild(OursJob, uint32_t(state.range(0)));
        if (!r.ok) {
            state.SkipWithError("our demosaic failed");
            return;
        }
        state.SetIterationTime(r.stageSeconds);
        ReportChild(state, r);
    }
}
BENCHMARK(BM_WholeDcbTiles)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// LibRaw's interpolation stage (manual time) and its whole development (whole_s).
void BM_LibRawDcbStage(benchmark::State& state)
{
    for (auto _ : state) {
        const sChildResult r = InChild(LibRawJob, 0);
        if (!r.ok) {
            state.SkipWithError("LibRaw's DCB development failed");
            return;
        }
        state.SetIterationTime(r.stageSeconds);
        ReportChild(state, r);
    }
}
BENCHMARK(BM_LibRawDcbStage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_BothCandidates/real_time", "BM_MemcpyOfCandidateBytes/real_time", "at most 3 wanted");
    reporter.PrintRatio("BM_BothCandidatesByStep/real_time", "BM_MemcpyOfCandidateBytes/real_time", "step by step");
    const std::string ours8 = "BM_WholeDcbTiles/8/iterations:1/manual_time";
    const std::string ours1 = "BM_WholeDcbTiles/1/iterations:1/manual_time";
    const std::string libraw = "BM_LibRawDcbStage/iterations:1/manual_time";
    reporter.PrintRatio(ours8, libraw, "at most 0.25 wanted");
    reporter.PrintRatio(ours1, libraw, "one thread");
    auto& c = reporter.counters;
    if (c.count(ours8) && c.count(libraw) && c[libraw]["peak_MB"] > 0) {
        std::printf("peak memory ours (8 threads) / LibRaw: %.0f MB / %.0f MB = %.2f (at most 0.5 wanted)\n",
                    c[ours8]["peak_MB"], c[libraw]["peak_MB"], c[ours8]["peak_MB"] / c[libraw]["peak_MB"]);
        std::printf("PSNR ours %.2f dB, LibRaw %.2f dB; LibRaw's whole dcraw_process %.2f s\n", c[ours8]["psnr_dB"],
                    c[libraw]["psnr_dB"], c[libraw]["whole_s"]);
    }
    return 0;
}

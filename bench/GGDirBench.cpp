// The interpolators through their dispatch, and the small passes around them.
//
// Whole demosaic: the known-truth scene of the tests (chart, slanted edges, zone plate) at
// 6144 x 4096 (25 MP) and 12288 x 8192 (100 MP, ours only), mosaicked RGGB, demosaiced as the
// raw chain cuts it (512 x 512 output tiles, each with its source crop grown by the margin, one
// dispatch per tile) on 8 threads and on one, beside LibRaw's linear, VNG, PPG, AHD and DCB
// (user_qual 0..4, raw colour, linear, 16 bits, OMP_NUM_THREADS=1): its interpolation stage
// timed between its progress callbacks (whole_s: open, unpack and the whole development), and
// LibRaw's half_size development whole. Ours runs as the vector gradient interpolator (the
// default), the scalar one ("nosimd") and the half-size one ("AllowLowQuality", quality 50),
// at colour filter 0 and 20. Every run is a forked child that makes the mosaic itself; its
// peak memory is getrusage's ru_maxrss less what it started with; the PSNR against the truth
// 20 pixels inside the border is printed. Wanted: the scalar interpolator on one thread within
// 3 times LibRaw's AHD (one thread each, at both colour filters); the vector interpolator on 8
// threads within 0.5 s on 100 MP, within a quarter of LibRaw's DCB and AHD on 25 MP with at
// most half DCB's peak memory, and on one thread at least 3 times the scalar one; the
// half-size interpolator above 300 Mpix/s on one thread and within 3 times a memcpy of the
// bytes it reads and writes.
//
// Passes: the tile copy with its fixed-point gains, the conversion to RGB and each green-green
// pass on one thread, each beside a memcpy of the bytes it reads and writes; wanted within 3
// times the memcpy. On a shared machine run with --benchmark_repetitions=3.

#include "RatioReporter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskParallel.h"
#include "core/image/BufferedImage.h"
#include "processing/demosaic_dcb/GreengreenFilter.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "tests/demosaic_dcb/DcbScene.h"
#include "tests/support/LibRawPeer.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct sChildResult {
    int ok = 0;
    double stageSeconds = 0;
    long peakKb = 0;
    double psnr = 0;
    double wholeSeconds = 0;
};

long gBaselineKb = 0;

long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss - gBaselineKb;
}

dcbscene::sRect Measured(const dcbscene::CScene& s) { return {20, 20, s.Width() - 20, s.Height() - 20}; }

enum eMode { kVector = 0, kScalar = 1, kHalfSize = 2 };

// Ours: 512-pixel output tiles, each dispatched over its source crop inside the whole mosaic.
sChildResult Ours(int32_t width, int32_t height, uint32_t threads, bool psnr, int16_t colorFilter = 0,
                  int mode = kVector)
{
    sChildResult result;
    // In the forked child: the keys choose the interpolator of this run only.
    if (mode == kScalar)
        gDebugManager->SetValue("nosimd", false, 1);
    if (mode == kHalfSize)
        gDebugManager->SetValue("AllowLowQuality", false, 1);
    const double quality = mode == kHalfSize ? 50 : 0;
    const dcbscene::CScene scene(width, height, false);
    std::vector<uint16_t> mosaic = scene.Mosaic();
    std::vector<uint16_t> rgb(size_t(width) * height * 3, 0);
    const int32_t m = GetInterpolationMargin(colorFilter);
    std::vector<CXRect> tiles;
    for (int32_t y = 0; y < height; y += 512)
        for (int32_t x = 0; x < width; x += 512)
            tiles.emplace_back(std::max(x, m), std::max(y, m), std::min(x + 512, width - m),
                               std::min(y + 512, height - m));
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    RunParallel(uint32_t(tiles.size()), threads, "GGDirBenchTile", [&](uint32_t i) {
        const CXRect& out = tiles[i];
        CXRect q(std::max(0, out.left - m) & ~1, std::max(0, out.top - m) & ~1, std::min(width, out.right + m),
                 std::min(height, out.bottom + m));
        q.right -= (q.right - q.left) & 1;
        q.bottom -= (q.bottom - q.top) & 1;
        sGGDirImage src, dst;
        src.data = mosaic.data() + size_t(q.top) * width + q.left;
        src.width = q.right - q.left;
        src.height = q.bottom - q.top;
        src.samples = 1;
        src.rowBytes = width * 2;
        dst.data = rgb.data() + (size_t(out.top) * width + out.left) * 3;
        dst.width = out.right - out.left;
        dst.height = out.bottom - out.top;
        dst.samples = 3;
        dst.rowBytes = width * 6;
        if (GGDirInterpolator({q.left, q.top}, out, {1, 1, 1}, colorFilter, nullptr, 0, 1, 1, 0, quality, src, dst,
                              false) != kVarOK)
            ++failed;
    });
    result.stageSeconds = Seconds(start, Clock::now());
    result.peakKb = PeakKb();
    if (psnr)
        result.psnr = dcbscene::PsnrAgainstTruth(scene, rgb, Measured(scene));
    result.ok = failed == 0;
    return result;
}

struct sStages {
    Clock::time_point start, end;
    bool started = false;
    bool ended = false;
    LibRaw_progress startStage = LIBRAW_PROGRESS_START;
};

// The interpolation stage runs from its own callback (or the pre-interpolation one) to the
// next callback of another stage.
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

sChildResult LibRawPeer(int32_t width, int32_t height, int quality)
{
    setenv("OMP_NUM_THREADS", "1", 1);
    sChildResult result;
    const dcbscene::CScene scene(width, height, false);
    sStages stages;
    const auto start = Clock::now();
    auto handler = [&](LibRaw& raw) { raw.set_progress_handler(StageCallback, &stages); };
    std::vector<uint16_t> rgb = lgtest::LibRawDevelop(scene.Mosaic(), width, height, quality, handler);
    result.wholeSeconds = Seconds(start, Clock::now());
    result.peakKb = PeakKb();
    if (rgb.empty() || !stages.ended)
        return result;
    result.stageSeconds = Seconds(stages.start, stages.end);
    result.psnr = dcbscene::PsnrAgainstTruth(scene, rgb, Measured(scene));
    result.ok = 1;
    return result;
}

template <class Job>
sChildResult InChild(Job job)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        gBaselineKb = usage.ru_maxrss;
        const sChildResult r = job();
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

void Report(benchmark::State& state, const sChildResult& r)
{
    state.SetIterationTime(r.stageSeconds);
    state.counters["peak_MB"] = double(r.peakKb) / 1024.0;
    state.counters["psnr_dB"] = r.psnr;
    if (r.wholeSeconds > 0)
        state.counters["whole_s"] = r.wholeSeconds;
}

// range(0): threads; range(1): 25 or 100 megapixels; range(2): colour filter; range(3): mode.
void BM_OursTiles(benchmark::State& state)
{
    const bool large = state.range(1) == 100;
    for (auto _ : state) {
        const sChildResult r = InChild([&] {
            return Ours(large ? 12288 : 6144, large ? 8192 : 4096, uint32_t(state.range(0)), !large,
                        int16_t(state.range(2)), int(state.range(3)));
        });
        if (!r.ok) {
            state.SkipWithError("our demosaic failed");
            return;
        }
        Report(state, r);
    }
}
BENCHMARK(BM_OursTiles)
    ->Args({8, 25, 0, kVector})
    ->Args({1, 25, 0, kVector})
    ->Args({1, 25, 0, kScalar})
    ->Args({8, 100, 0, kVector})
    ->Args({8, 25, 20, kVector})
    ->Args({1, 25, 20, kVector})
    ->Args({1, 25, 20, kScalar})
    ->Args({8, 100, 20, kVector})
    ->Args({1, 25, 0, kHalfSize})
    ->Args({1, 25, 20, kHalfSize})
    ->Args({8, 100, 0, kHalfSize})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_LibRaw(benchmark::State& state)
{
    for (auto _ : state) {
        const sChildResult r = InChild([&] { return LibRawPeer(6144, 4096, int(state.range(0))); });
        if (!r.ok) {
            state.SkipWithError("LibRaw failed");
            return;
        }
        Report(state, r);
    }
}
BENCHMARK(BM_LibRaw)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// LibRaw's half_size development of the same mosaic, timed whole (it has no interpolation).
sChildResult LibRawHalfSize(int32_t width, int32_t height)
{
    setenv("OMP_NUM_THREADS", "1", 1);
    sChildResult result;
    const dcbscene::CScene scene(width, height, false);
    std::vector<uint16_t> mosaic = scene.Mosaic();
    auto raw = std::make_unique<LibRaw>();
    const auto start = Clock::now();
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(mosaic.data()), unsigned(mosaic.size() * 2), ushort(width),
                        ushort(height), 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS)
        return result;
    std::vector<uint16_t> rgb = lgtest::LibRawDevelopOpened(*raw, width / 2, height / 2, 0,
                                                            [](LibRaw& r) { r.imgdata.params.half_size = 1; });
    result.stageSeconds = Seconds(start, Clock::now());
    result.wholeSeconds = result.stageSeconds;
    result.peakKb = PeakKb();
    result.ok = !rgb.empty();
    return result;
}

void BM_LibRawHalfSize(benchmark::State& state)
{
    for (auto _ : state) {
        const sChildResult r = InChild([&] { return LibRawHalfSize(6144, 4096); });
        if (!r.ok) {
            state.SkipWithError("LibRaw failed");
            return;
        }
        Report(state, r);
    }
}
BENCHMARK(BM_LibRawHalfSize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A memcpy of what the half-size interpolator reads and writes on 25 MP: the mosaic (2 bytes a
// pixel) and the RGB result (6 bytes).
void BM_MemcpyOfHalfSize(benchmark::State& state)
{
    const size_t n = size_t(6144) * 4096;
    std::vector<uint16_t> mosaic(n, 1), copy(n), rgb(3 * n, 2), rgbCopy(3 * n);
    for (auto _ : state) {
        std::memcpy(copy.data(), mosaic.data(), n * 2);
        std::memcpy(rgbCopy.data(), rgb.data(), n * 6);
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(rgbCopy.data());
    }
}
BENCHMARK(BM_MemcpyOfHalfSize)->Unit(benchmark::kMillisecond);

// The passes on a 16-megapixel mosaic, one thread.
constexpr int32_t kPassSide = 4096;

const std::vector<uint16_t>& PassMosaic()
{
    static const std::vector<uint16_t> mosaic = dcbscene::CScene(kPassSide, kPassSide, false).Mosaic();
    return mosaic;
}

void BM_GainCopy(benchmark::State& state)
{
    const std::vector<uint16_t>& in = PassMosaic();
    std::vector<uint16_t> out(in.size());
    const sGGDirGains g = GGDirFixedGains({2.1, 1, 1.6}, 1, 1);
    for (auto _ : state) {
        for (int32_t y = 0; y < kPassSide; ++y)
            GGDirGainRow(in.data() + size_t(y) * kPassSide, out.data() + size_t(y) * kPassSide, kPassSide,
                         (y & 1) == 0, g);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_GainCopy)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfMosaic(benchmark::State& state)
{
    const std::vector<uint16_t>& in = PassMosaic();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * 2);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MemcpyOfMosaic)->Unit(benchmark::kMillisecond);

void BM_ConvertRgb(benchmark::State& state)
{
    const size_t n = size_t(kPassSide) * kPassSide / 4;
    std::vector<uint16_t> lum(n, 20000);
    std::vector<int16_t> cr(n, 1200), cb(n, -800);
    std::vector<uint16_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i)
        lum[i] = uint16_t(10000 + (i * 7) % 20000);
    for (auto _ : state) {
        for (size_t y = 0; y < n / kPassSide; ++y)
            GGDirConvertRow(lum.data() + y * kPassSide, cr.data() + y * kPassSide, cb.data() + y * kPassSide,
                            rgb.data() + y * kPassSide * 3, kPassSide, 1.0);
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_ConvertRgb)->Unit(benchmark::kMillisecond);

// The conversion reads 6 bytes and writes 6 a pixel: a memcpy of 6 bytes a pixel.
void BM_MemcpyOfConversion(benchmark::State& state)
{
    const size_t n = size_t(kPassSide) * kPassSide / 4 * 3;
    std::vector<uint16_t> in(n, 1), out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), n * 2);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MemcpyOfConversion)->Unit(benchmark::kMillisecond);

// range(0): 0 bloom suppression, 1 adaptive blend, 2 global ratio, 3 grid applied, 4 grid computed.
void BM_GreenPass(benchmark::State& state)
{
    std::vector<uint16_t> work = PassMosaic();
    CGGbalance b;
    b.SetImage(work.data(), kPassSide, kPassSide, 0);
    if (state.range(0) == 3 && !b.ComputeGGrid()) {
        state.SkipWithError("no grid");
        return;
    }
    for (auto _ : state) {
        bool ok = true;
        switch (state.range(0)) {
        case 0:
            ok = b.SuppressBloomGG();
            break;
        case 1:
            ok = b.AdaptiveGreenBlur(-19.999999999999982, 30.000000000000007);
            break;
        case 2:
            b.GlobalGreenBalance();
            break;
        case 3:
            ok = b.ApplyGGrid();
            break;
        default:
            b.fGrid.reset();
            ok = b.ComputeGGrid();
            break;
        }
        if (!ok)
            state.SkipWithError("pass failed");
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_GreenPass)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Equilibration(benchmark::State& state)
{
    const CXRect rect(4, 4, kPassSide - 4, kPassSide - 4);
    CGreengreenFilter f({0, 0}, false, true, nullptr);
    const CXRect q = f.GetSourceRect(rect);
    CBufferedImage source{uint32_t(kPassSide), uint32_t(kPassSide), 1};
    std::memcpy(source.fData, PassMosaic().data(), PassMosaic().size() * 2);
    CBufferedImage out(uint32_t(rect.right - rect.left), uint32_t(rect.bottom - rect.top), 1);
    for (auto _ : state) {
        f.EquilibrateGreens(rect, q, source, out, 0);
        benchmark::DoNotOptimize(out.fData);
    }
}
BENCHMARK(BM_Equilibration)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ours = [](int threads, int mp, int cf, int mode) {
        return "BM_OursTiles/" + std::to_string(threads) + "/" + std::to_string(mp) + "/" + std::to_string(cf) + "/" +
               std::to_string(mode) + "/iterations:1/manual_time";
    };
    // The scalar interpolator on one thread is the one held to LibRaw's one-thread times (within
    // 3 times AHD's), at both colour filters; the vector one on 8 threads is printed beside them.
    const std::string ours8 = ours(8, 25, 0, kVector);
    const char* names[5] = {"linear", "VNG", "PPG", "AHD", "DCB"};
    for (int q = 0; q < 5; ++q) {
        const std::string peer = "BM_LibRaw/" + std::to_string(q) + "/iterations:1/manual_time";
        for (int cf : {0, 20}) {
            const std::string one = std::string("scalar, one thread, colour filter ") + std::to_string(cf) +
                                    " / LibRaw " + names[q] + (q == 3 ? ", at most 3 wanted" : ", one thread each");
            reporter.PrintRatio(ours(1, 25, cf, kScalar), peer, one.c_str());
        }
        const std::string eight = std::string("vector on 8 threads / LibRaw ") + names[q];
        reporter.PrintRatio(ours8, peer, eight.c_str());
    }
    for (int cf : {0, 20}) {
        reporter.PrintRatio(ours(1, 25, cf, kVector), ours(1, 25, cf, kScalar),
                            cf == 0 ? "vector / scalar, one thread, at most 1/3 wanted"
                                    : "vector / scalar, one thread, colour filter 20, at most 1/3 wanted");
        const std::string dcb = "BM_LibRaw/4/iterations:1/manual_time", ahd = "BM_LibRaw/3/iterations:1/manual_time";
        reporter.PrintRatio(ours(8, 25, cf, kVector), dcb, "vector on 8 threads / LibRaw DCB, at most 0.25 wanted");
        reporter.PrintRatio(ours(8, 25, cf, kVector), ahd, "vector on 8 threads / LibRaw AHD, at most 0.25 wanted");
        const std::string large = ours(8, 100, cf, kVector);
        if (reporter.times.count(large))
            std::printf("%s: %.3f s on 100 MP (at most 0.5 s wanted)\n", large.c_str(), reporter.times[large] / 1000);
        if (reporter.counters.count(ours(8, 25, cf, kVector)) && reporter.counters.count(dcb))
            std::printf("peak memory, vector on 8 threads (colour filter %d) / LibRaw DCB: %.2f (at most 0.5 wanted)\n",
                        cf, reporter.counters[ours(8, 25, cf, kVector)]["peak_MB"] /
                                reporter.counters[dcb]["peak_MB"]);
        const std::string half = ours(1, 25, cf, kHalfSize);
        if (reporter.times.count(half))
            std::printf("half-size, one thread, colour filter %d: %.0f Mpix/s (above 300 wanted)\n", cf,
                        6144.0 * 4096 / (reporter.times[half] / 1000) / 1e6);
        reporter.PrintRatio(half, "BM_MemcpyOfHalfSize", "half-size / memcpy of its bytes, at most 3 wanted");
        reporter.PrintRatio(half, "BM_LibRawHalfSize/iterations:1/manual_time", "half-size / LibRaw half_size");
    }
    auto& c = reporter.counters;
    for (const auto& [name, counters] : c)
        if (counters.count("peak_MB"))
            std::printf("%s: peak %.0f MB, PSNR %.2f dB\n", name.c_str(), counters.at("peak_MB"),
                        counters.at("psnr_dB"));
    reporter.PrintRatio("BM_GainCopy", "BM_MemcpyOfMosaic", "at most 3 wanted");
    reporter.PrintRatio("BM_ConvertRgb", "BM_MemcpyOfConversion", "at most 3 wanted");
    for (int p = 0; p < 5; ++p)
        reporter.PrintRatio("BM_GreenPass/" + std::to_string(p), "BM_MemcpyOfMosaic", "at most 3 wanted");
    reporter.PrintRatio("BM_Equilibration", "BM_MemcpyOfMosaic", "at most 3 wanted");
    return 0;
}

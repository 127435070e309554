// The correlation demosaic of moire areas on the known-truth scene of the tests (chart,
// slanted edges, zone plate) at 6144 x 4096 (25 MP), mosaicked RGGB, without moire data, cut
// into 512 x 512 tiles: each object writes its tile grown by the six samples that the passes
// leave at every edge of their output, from a source area 16 samples wider still that it
// white-balances in place; one object per tile, on one thread and on 8,
// beside LibRaw's AHD (user_qual 3, raw colour, linear, 16 bits) of the same mosaic on one
// thread (OMP_NUM_THREADS=1) and with its own threads. LibRaw's interpolation stage is timed
// between its progress callbacks, in a forked child so that its thread count holds; the PSNR
// against the truth 20 pixels inside the border is printed. Wanted: ours on one thread within
// 3 times AHD's one-thread time.

#include "RatioReporter.h"

#include "core/foundation/TaskParallel.h"
#include "processing/demosaic_interp/DemosaicCorrelat.h"
#include "tests/demosaic_dcb/DcbScene.h"
#include "tests/support/LibRawPeer.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kWidth = 6144;
constexpr int32_t kHeight = 4096;
constexpr int32_t kTile = 512;
constexpr int32_t kMargin = 16;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const dcbscene::CScene& Scene()
{
    static const dcbscene::CScene scene(kWidth, kHeight, false);
    return scene;
}

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = Scene().Mosaic();
    return mosaic;
}

dcbscene::sRect Measured() { return {20, 20, kWidth - 20, kHeight - 20}; }

constexpr int32_t kEdge = 6;  // the band the passes leave unwritten at each output edge

struct sTile {
    CXRect out, grown, source;
    std::vector<uint16_t> bayer, rgb;
};

// Each tile's source area copied out (the objects change it), before the clock starts.
std::vector<sTile> Tiles()
{
    std::vector<sTile> tiles;
    const std::vector<uint16_t>& m = Mosaic();
    for (int32_t y = 0; y < kHeight; y += kTile)
        for (int32_t x = 0; x < kWidth; x += kTile) {
            sTile t;
            t.out = CXRect(x, y, std::min(x + kTile, kWidth), std::min(y + kTile, kHeight));
            t.grown = CXRect(std::max(x - kEdge, 0), std::max(y - kEdge, 0), std::min(t.out.right + kEdge, kWidth),
                             std::min(t.out.bottom + kEdge, kHeight));
            t.source = CXRect(std::max(x - kMargin, 0), std::max(y - kMargin, 0),
                              std::min(t.out.right + kMargin, kWidth), std::min(t.out.bottom + kMargin, kHeight));
            const int32_t w = t.source.right - t.source.left;
            t.bayer.reserve(size_t(w) * (t.source.bottom - t.source.top));
            for (int32_t r = t.source.top; r < t.source.bottom; ++r)
                t.bayer.insert(t.bayer.end(), m.begin() + int64_t(r) * kWidth + t.source.left,
                               m.begin() + int64_t(r) * kWidth + t.source.left + w);
            t.rgb.assign(size_t(t.grown.right - t.grown.left) * (t.grown.bottom - t.grown.top) * 3, 0);
            tiles.push_back(std::move(t));
        }
    return tiles;
}

double gPsnrOurs = 0;

// range(0): threads.
void BM_CorrelatTiles(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<sTile> tiles = Tiles();
        std::atomic<int> failed{0};
        const double gains[3] = {1, 1, 1};
        const auto start = Clock::now();
        RunParallel(uint32_t(tiles.size()), uint32_t(state.range(0)), "CdmBenchTile", [&](uint32_t i) {
            sTile& t = tiles[i];
            CDemosaicCorrelat cdm(t.source.right - t.source.left, t.source.bottom - t.source.top, t.bayer.data(),
                                  CXRect(0, 0, t.grown.right - t.grown.left, t.grown.bottom - t.grown.top),
                                  t.grown.left - t.source.left, 1.0, 10, t.grown.top - t.source.top, 0, 0, gains,
                                  t.rgb.data(), 0, 0xffff, nullptr, false, nullptr);
            if (!cdm.Run())
                ++failed;
        });
        state.SetIterationTime(Seconds(start, Clock::now()));
        if (failed != 0) {
            state.SkipWithError("a tile failed");
            return;
        }
        std::vector<uint16_t> rgb(size_t(kWidth) * kHeight * 3, 0);
        for (const sTile& t : tiles) {
            const int32_t gw = t.grown.right - t.grown.left, w = t.out.right - t.out.left;
            for (int32_t r = t.out.top; r < t.out.bottom; ++r)
                std::copy_n(t.rgb.begin() + (int64_t(r - t.grown.top) * gw + (t.out.left - t.grown.left)) * 3, w * 3,
                            rgb.begin() + (int64_t(r) * kWidth + t.out.left) * 3);
        }
        gPsnrOurs = dcbscene::PsnrAgainstTruth(Scene(), rgb, Measured());
        state.counters["psnr_dB"] = gPsnrOurs;
    }
}
BENCHMARK(BM_CorrelatTiles)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

struct sStages {
    Clock::time_point start, end;
    bool started = false, ended = false;
};

int StageCallback(void* data, enum LibRaw_progress stage, int, int)
{
    auto* s = static_cast<sStages*>(data);
    const auto now = Clock::now();
    if (s->ended)
        return 0;
    if (stage == LIBRAW_PROGRESS_PRE_INTERPOLATE || stage == LIBRAW_PROGRESS_INTERPOLATE) {
        if (!s->started) {
            s->start = now;
            s->started = true;
        }
        return 0;
    }
    if (s->started) {
        s->end = now;
        s->ended = true;
    }
    return 0;
}

struct sPeer {
    int ok = 0;
    double seconds = 0, psnr = 0;
};

// LibRaw's AHD in a forked child; oneThread pins OpenMP to one thread before LibRaw starts.
sPeer Ahd(bool oneThread)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (oneThread)
            setenv("OMP_NUM_THREADS", "1", 1);
        sPeer p;
        sStages stages;
        auto handler = [&](LibRaw& raw) { raw.set_progress_handler(StageCallback, &stages); };
        const std::vector<uint16_t> rgb = lgtest::LibRawDevelop(Mosaic(), kWidth, kHeight, 3, handler);
        if (!rgb.empty() && stages.ended) {
            p.ok = 1;
            p.seconds = Seconds(stages.start, stages.end);
            p.psnr = dcbscene::PsnrAgainstTruth(Scene(), rgb, Measured());
        }
        const ssize_t n = write(fds[1], &p, sizeof p);
        _exit(n == ssize_t(sizeof p) ? 0 : 1);
    }
    close(fds[1]);
    sPeer p;
    if (pid < 0 || read(fds[0], &p, sizeof p) != ssize_t(sizeof p))
        p = sPeer{};
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return p;
}

// range(0): 1 one thread, 0 LibRaw's own threads.
void BM_LibRawAhd(benchmark::State& state)
{
    Mosaic();
    for (auto _ : state) {
        const sPeer p = Ahd(state.range(0) == 1);
        if (p.ok == 0) {
            state.SkipWithError("LibRaw failed");
            return;
        }
        state.SetIterationTime(p.seconds);
        state.counters["psnr_dB"] = p.psnr;
    }
}
BENCHMARK(BM_LibRawAhd)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string ours1 = "BM_CorrelatTiles/1/iterations:1/manual_time";
    const std::string ours8 = "BM_CorrelatTiles/8/iterations:1/manual_time";
    const std::string ahd1 = "BM_LibRawAhd/1/iterations:1/manual_time";
    const std::string ahdOwn = "BM_LibRawAhd/0/iterations:1/manual_time";
    reporter.PrintRatio(ours1, ahd1, "at most 3 wanted");
    reporter.PrintRatio(ours8, ahd1, "ours on 8 threads");
    reporter.PrintRatio(ours8, ahdOwn, "both with their threads");
    return 0;
}

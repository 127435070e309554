// Dust removal on a 100-megapixel RGB render (12,000 x 8,400 pixels): the estimation of 16
// spots of radius 50 on 1, 2, 4 and 8 worker threads (8 threads at least 5 times faster than
// one is wanted on 8 cores), and the application of their stored gain maps beside a memcpy of
// the pixels the maps touch, in the same run (within 3 times the copy is wanted), and beside
// the same pixels read and written back, the least an application in place does. Beside the
// thread counts, an evenly split arithmetic loop shows how far the machine itself scales.

#include "ParallelPeer.h"
#include "RatioReporter.h"
#include "processing/rawcorrection/DustGain.h"
#include "processing/rawcorrection/DustRemoval.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kWidth = 12000;
constexpr int32_t kHeight = 8400;
constexpr double kRadius = 50;

struct sRender {
    std::vector<uint16_t> samples;
    tDustPoints spots;
    // Each spot's window as it was, to put back between runs: the estimate of a spot already
    // removed would stop early.
    std::vector<std::vector<uint16_t>> windows;

    uint16_t* At(int32_t x, int32_t y) { return samples.data() + (size_t(y) * kWidth + size_t(x)) * 3; }
};

sRender& Render()
{
    static sRender render = [] {
        sRender r;
        r.samples.resize(size_t(kWidth) * kHeight * 3);
        for (int32_t y = 0; y < kHeight; ++y) {
            uint16_t* row = r.samples.data() + size_t(y) * kWidth * 3;
            for (int32_t x = 0; x < kWidth; ++x) {
                // Gentle gradients: every spot's estimate does about the same work, so
                // the parts of the threads are even.
                row[x * 3] = uint16_t(18000 + x / 5);
                row[x * 3 + 1] = uint16_t(22000 + y / 3);
                row[x * 3 + 2] = uint16_t(15000 + (x + y) / 10);
            }
        }
        for (int i = 0; i < 16; ++i) {
            const double cx = 600 + (i % 4) * 2900.0, cy = 700 + (i / 4) * 2100.0;
            r.spots.emplace_back(0, cx, cy, kRadius, 2);
            for (int32_t y = int32_t(cy - kRadius); y <= int32_t(cy + kRadius); ++y)
                for (int32_t x = int32_t(cx - kRadius); x <= int32_t(cx + kRadius); ++x) {
                    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    if (d2 < kRadius * kRadius)
                        for (int c = 0; c < 3; ++c)
                            r.At(x, y)[c] = uint16_t(r.At(x, y)[c] * (0.8 + 0.2 * d2 / (kRadius * kRadius)));
                }
            const CXRect w = r.spots.back().GetWindowRect();
            std::vector<uint16_t> saved;
            for (int32_t y = w.top; y < w.bottom; ++y)
                saved.insert(saved.end(), r.At(w.left, y), r.At(w.right, y));
            r.windows.push_back(std::move(saved));
        }
        return r;
    }();
    return render;
}

void RestoreWindows(sRender& r)
{
    for (size_t i = 0; i < r.spots.size(); ++i) {
        const CXRect w = r.spots[i].GetWindowRect();
        const size_t row = size_t(w.GetWidth()) * 3;
        for (int32_t y = w.top; y < w.bottom; ++y)
            std::memcpy(r.At(w.left, y), r.windows[i].data() + size_t(y - w.top) * row, row * sizeof(uint16_t));
    }
}

void RemoveDust(benchmark::State& state)
{
    sRender& r = Render();
    for (auto _ : state) {
        state.PauseTiming();
        RestoreWindows(r);
        state.ResumeTiming();
        CDust dust(CXRect(0, 0, kWidth, kHeight), r.samples.data(), CMatrix3x3(), 3);
        dust.SetThreadCount(uint32_t(state.range(0)));
        benchmark::DoNotOptimize(dust.RemoveDust(r.spots));
        benchmark::ClobberMemory();
    }
}

// The spots with maps of the shape their radius makes, close to 1 so that repeated runs keep
// the render's levels.
const tDustPoints& SpotsWithMaps()
{
    static const tDustPoints spots = [] {
        tDustPoints s = Render().spots;
        for (CDustPoint& spot : s) {
            const int32_t n = spot.GetGainMapSide();
            std::vector<float> map(size_t(n) * n);
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j)
                    map[size_t(i) * n + j] = 1.0f + 0.25f * float(std::exp(-((i - n / 2) * (i - n / 2) + (j - n / 2) * (j - n / 2)) / 800.0));
            spot.SetGainMap(map.data(), uint32_t(map.size()));
        }
        return s;
    }();
    return spots;
}

void ApplyGainMaps(benchmark::State& state)
{
    sRender& r = Render();
    const tDustPoints& spots = SpotsWithMaps();
    sDustBufferFrame frame;
    frame.width = frame.fullWidth = frame.imageWidth = kWidth;
    frame.height = frame.fullHeight = frame.imageHeight = kHeight;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ApplyDustGainMaps(spots, r.samples.data(), frame));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * 100 * 100 * 6);
}

// The rows of every spot's square copied out of the render, and written back when asked.
void CopyTouchedRows(benchmark::State& state, bool writeBack)
{
    sRender& r = Render();
    const tDustPoints& spots = SpotsWithMaps();
    std::vector<uint16_t> scratch(size_t(100) * 3);
    for (auto _ : state) {
        for (const CDustPoint& spot : spots) {
            const int32_t left = int32_t(spot.GetX() - kRadius), top = int32_t(spot.GetY() - kRadius);
            for (int32_t y = top; y < top + 100; ++y) {
                std::memcpy(scratch.data(), r.At(left, y), scratch.size() * sizeof(uint16_t));
                benchmark::DoNotOptimize(scratch.data());
                if (writeBack)
                    std::memcpy(r.At(left, y), scratch.data(), scratch.size() * sizeof(uint16_t));
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * 100 * 100 * 6);
}

// The peer: the touched pixels read.
void MemcpyTouchedPixels(benchmark::State& state)
{
    CopyTouchedRows(state, false);
}

// The least an in-place application must do: the same pixels read and written back.
void RewriteTouchedPixels(benchmark::State& state)
{
    CopyTouchedRows(state, true);
}

}  // namespace

BENCHMARK(RewriteTouchedPixels)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RemoveDust)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ApplyGainMaps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(MemcpyTouchedPixels)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* threads : {"2", "4", "8"})
        reporter.PrintRatio("RemoveDust/1/real_time", std::string("RemoveDust/") + threads + "/real_time",
                            "8 threads at least 5 wanted on 8 cores");
    PrintParallelPeer(reporter, 8);
    reporter.PrintRatio("ApplyGainMaps/real_time", "MemcpyTouchedPixels/real_time", "at most 3 wanted");
    reporter.PrintRatio("RewriteTouchedPixels/real_time", "MemcpyTouchedPixels/real_time",
                        "the pixels read and written back, against the copy that only reads them");
    reporter.PrintRatio("ApplyGainMaps/real_time", "RewriteTouchedPixels/real_time",
                        "the application against the pixels read and written back");
    return 0;
}

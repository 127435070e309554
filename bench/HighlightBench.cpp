// Highlight recovery of a 25-megapixel mosaic with 2 % of its samples clipped, on one thread,
// beside a memcpy of the mosaic timed in the same iterations ("ratio_memcpy": pass over
// memcpy, "ratio_memcpy_cpu" the same in processor time; the fast pass aims at 3 or less, the
// Bayer pass with its burn-out map at 5 or less), and the Bayer pass on eight threads over row
// bands, each thread with its own copy of the recoverer, beside the same pass on one thread
// ("speedup": one over eight; the aim is 6 or more; "core_share": the share of a core each of
// the eight threads had, which bounds it on a loaded machine; "work_ratio": their processor
// time over that of the one pass; "stream_speedup": the same one over eight of a plain pass
// that reads the mosaic and writes a destination of its size over the same bands, timed in
// the same iterations: the scaling this machine's memory allows such traffic). Beside them,
// LibRaw develops the same mosaic written by our raw writer as an uncompressed 3FR, with its
// highlight rebuild ("highlight" 5) and with plain clipping (0): the difference of the two is
// the cost of its rebuild, reported beside the Bayer pass's time in the same iterations.
#include "core/image/GenImage.h"
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "support/LibRawPeer.h"
#include "tests/rawfile/CaptureFixture.h"

#include "BenchCapture.h"
#include "ParallelPeer.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 5000;
constexpr int kHeight = 5000;
constexpr int kClip = 60000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// The processor time the calling thread has had.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// Textured samples well below the clip, with one block in fifty clipped.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> m = [] {
        std::vector<uint16_t> s(size_t(kWidth) * kHeight);
        uint32_t r = 12345;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                r = r * 1664525u + 1013904223u;
                const bool clipped = (x / 50 + y / 50 * 7) % 50 == 0;
                s[size_t(y) * kWidth + size_t(x)] = uint16_t(clipped ? kClip : 20000 + (r >> 20) * 8);
            }
        }
        return s;
    }();
    return m;
}

std::unique_ptr<CHighlightRecoverer> Recoverer()
{
    const double gains[3] = {2, 1, 1.5};
    return std::make_unique<CHighlightRecoverer>(gains, 100, kClip, false, true, 1, 1, 1, false, 0, true, false);
}

const CXRect kSrc(0, 0, kWidth, kHeight);
const CXRect kDst(2, 2, kWidth - 2, kHeight - 2);
constexpr int kDstW = kWidth - 4;
constexpr int kDstH = kHeight - 4;

void PassAgainstMemcpy(benchmark::State& state, bool fast)
{
    const auto& src = Mosaic();
    auto hr = Recoverer();
    auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), kSrc, kWidth, hr->fBoAbs, 0, 0);
    std::vector<uint16_t> dst(size_t(kDstW) * kDstH), copy(src.size());
    double pass = 0, memcpyTime = 0, passCpu = 0, memcpyCpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadSeconds();
        auto t0 = Clock::now();
        std::memcpy(copy.data(), src.data(), src.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(copy.data());
        auto t1 = Clock::now();
        const double c1 = ThreadSeconds();
        if (fast)
            hr->RunBayerFast(src.data(), kSrc, kWidth, dst.data(), kDst, kDstW);
        else
            hr->RunBayer(src.data(), kSrc, kWidth, dst.data(), kDst, kDstW, {}, 1, {}, 1, map.get(), kSrc);
        benchmark::DoNotOptimize(dst.data());
        auto t2 = Clock::now();
        const double c2 = ThreadSeconds();
        memcpyTime += Seconds(t0, t1);
        pass += Seconds(t1, t2);
        memcpyCpu += c1 - c0;
        passCpu += c2 - c1;
        state.SetIterationTime(Seconds(t1, t2));
    }
    state.counters["ratio_memcpy"] = pass / memcpyTime;
    // The same ratio in the thread's processor time, which leaves out the time the shared
    // machine gave to others.
    state.counters["ratio_memcpy_cpu"] = passCpu / memcpyCpu;
    state.counters["MPix_per_s"] = benchmark::Counter(double(kDstW) * kDstH * double(state.iterations()) / 1e6 / pass);
}

void BM_RunBayerFast(benchmark::State& state) { PassAgainstMemcpy(state, true); }
void BM_RunBayerWithMap(benchmark::State& state) { PassAgainstMemcpy(state, false); }

void BM_RunBayerEightThreads(benchmark::State& state)
{
    constexpr int kThreads = 8;
    // Bands of 64 rows handed out in turn: on a shared machine a thread that gets less of a
    // core takes fewer bands instead of holding up the rest.
    constexpr int kBandRows = 64;
    const auto& src = Mosaic();
    auto hr = Recoverer();
    auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), kSrc, kWidth, hr->fBoAbs, 0, 0);
    std::vector<uint16_t> one(size_t(kDstW) * kDstH), many(one.size()), stream(src.size());
    std::vector<CHighlightRecoverer> copies(kThreads, *hr);
    const int bands = (kDstH + kBandRows - 1) / kBandRows;
    double single = 0, parallel = 0, singleCpu = 0, threadCpu = 0, streamOne = 0, streamMany = 0;
    for (auto _ : state) {
        const double cpu0 = ThreadSeconds();
        auto t0 = Clock::now();
        hr->RunBayer(src.data(), kSrc, kWidth, one.data(), kDst, kDstW, {}, 1, {}, 1, map.get(), kSrc);
        auto t1 = Clock::now();
        singleCpu += ThreadSeconds() - cpu0;
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        std::vector<double> cpu(kThreads, 0);
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const double started = ThreadSeconds();
                for (int b = next++; b < bands; b = next++) {
                    const int top = b * kBandRows;
                    const int rows = std::min(kBandRows, kDstH - top);
                    copies[size_t(t)].RunBayer(src.data() + size_t(top) * kWidth,
                                               CXRect(0, top, kWidth, top + rows + 4), kWidth,
                                               many.data() + size_t(top) * kDstW,
                                               CXRect(2, top + 2, kWidth - 2, top + rows + 2), kDstW, {}, 1, {}, 1,
                                               map.get(), kSrc);
                }
                cpu[size_t(t)] = ThreadSeconds() - started;
            });
        }
        for (auto& t : threads)
            t.join();
        auto t2 = Clock::now();
        single += Seconds(t0, t1);
        parallel += Seconds(t1, t2);
        for (double c : cpu)
            threadCpu += c;
        state.SetIterationTime(Seconds(t1, t2));
        if (one != many)
            state.SkipWithError("eight threads differ from one pass");
        const size_t band = size_t(kBandRows) * kWidth;
        streamOne += StreamPass(src.data(), stream.data(), src.size(), 1, band);
        streamMany += StreamPass(src.data(), stream.data(), src.size(), kThreads, band);
    }
    state.counters["speedup"] = single / parallel;
    state.counters["stream_speedup"] = streamOne / streamMany;
    // The share of a core each of the eight threads had while they ran (on a loaded machine
    // the speedup cannot pass eight times this), and the processor time of the eight over that
    // of the one pass (above 1: work the banding adds).
    state.counters["core_share"] = threadCpu / kThreads / parallel;
    state.counters["work_ratio"] = threadCpu / singleCpu;
}

/// Where the capture was written; empty until then, and when it could not be.
std::string gCapturePath;

/// The bench mosaic as an uncompressed 3FR of our raw writer, written once; empty when it
/// cannot be written.
const std::string& Capture()
{
    static const bool written = [] {
        CaptureTest::sCapture c;
        c.width = kWidth;
        c.height = kHeight;
        c.gps = false;
        auto header = CaptureTest::MakeCapture(c, Mosaic());
        const std::string target = lgbench::TargetPath("lg-bench-highlight.3fr");
        auto out = CaptureTest::NewFile(target, false);
        if (!header->WriteAllButTo(*out, nullptr, false, false, 10240, false, false)) {
            unlink(target.c_str());
            return false;
        }
        gCapturePath = target;
        return true;
    }();
    (void)written;
    return gCapturePath;
}

/// LibRaw's development of the capture (raw colour, linear, 16 bits, the simplest
/// interpolation, so that the rest of the development adds as little as it can to both runs),
/// with the recoverer's white balance and clip level; seconds, or a negative value when LibRaw
/// refuses.
double LibRawDevelop(LibRaw& raw, int highlight)
{
    const auto t0 = Clock::now();
    const std::vector<uint16_t> rgb = lgtest::LibRawDevelopOpened(raw, kWidth, kHeight, 0, [highlight](LibRaw& r) {
        libraw_output_params_t& p = r.imgdata.params;
        p.highlight = highlight;
        p.user_sat = kClip;
        p.user_mul[0] = 2;
        p.user_mul[2] = 1.5f;
    });
    const auto t1 = Clock::now();
    return rgb.empty() ? -1 : Seconds(t0, t1);
}

void BM_RunBayerBesideLibRaw(benchmark::State& state)
{
    const std::string& path = Capture();
    LibRaw raw;
    if (path.empty() || raw.open_file(path.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS) {
        state.SkipWithError("capture not written or not read by LibRaw");
        return;
    }
    const auto& src = Mosaic();
    auto hr = Recoverer();
    auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), kSrc, kWidth, hr->fBoAbs, 0, 0);
    std::vector<uint16_t> dst(size_t(kDstW) * kDstH);
    double ours = 0, clipped = 0, rebuilt = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        hr->RunBayer(src.data(), kSrc, kWidth, dst.data(), kDst, kDstW, {}, 1, {}, 1, map.get(), kSrc);
        benchmark::DoNotOptimize(dst.data());
        const auto t1 = Clock::now();
        // Each development starts again from the unpacked raw data; both make the output
        // image, so their difference is the rebuild alone.
        const double plain = LibRawDevelop(raw, 0);
        const double rebuild = LibRawDevelop(raw, 5);
        if (plain < 0 || rebuild < 0) {
            state.SkipWithError("LibRaw's development failed");
            break;
        }
        ours += Seconds(t0, t1);
        clipped += plain;
        rebuilt += rebuild;
        state.SetIterationTime(Seconds(t0, t1));
    }
    const double n = double(std::max<int64_t>(1, int64_t(state.iterations())));
    state.counters["libraw_clip_ms"] = clipped * 1e3 / n;
    state.counters["libraw_rebuild_ms"] = rebuilt * 1e3 / n;
    // The rebuild's own cost: LibRaw's development with it less the one without.
    state.counters["libraw_rebuild_only_ms"] = (rebuilt - clipped) * 1e3 / n;
    state.counters["ratio_libraw_rebuild_only"] = rebuilt > clipped ? ours / (rebuilt - clipped) : 0;
    state.counters["ratio_libraw_rebuild"] = ours / rebuilt;
}

BENCHMARK(BM_RunBayerFast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunBayerWithMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunBayerEightThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunBayerBesideLibRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintParallelPeer(reporter, 8);
    if (!gCapturePath.empty())
        unlink(gCapturePath.c_str());
    return 0;
}

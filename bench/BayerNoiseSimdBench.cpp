// The SIMD Bayer noise passes (the AVX-512 kernels where the processor has them, the SSE4.1
// ones otherwise; the vector width is printed) on a 25-megapixel mosaic, kernels 16 and 32, on
// one and eight threads, beside the scalar passes on a 4-megapixel crop of it (one thread) and
// OpenCV's bilateralFilter (d = 33, float) of the whole plane on the same thread counts.
// Figures in megapixels per second; the ratios are printed after the runs.
//
// BM_PeakMemory measures, for every path, the memory a pass holds at its peak beyond the
// caller's source and destination: the process's resident high-water mark, reset before the
// pass, less the resident size before it. Allocations from 256 KiB on are mapped on their own,
// so that what a pass frees goes back at once and what it allocates shows.
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNrSimd.h"

#include "ParallelPeer.h"
#include "RatioReporter.h"
#include "core/foundation/DebugManager.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 6144, kHeight = 4096;  // 25.2 MP
constexpr int32_t kCrop = 2048;                   // 4.2 MP

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0, 40);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const double level = ((x / 97 + y / 83) % 2) ? 5000 : 1500;
                v[size_t(y) * kWidth + size_t(x)] = uint16_t(std::max(0.0, level + noise(rng)));
            }
        return v;
    }();
    return mosaic;
}

// One pass over width x height of the mosaic (from its top-left corner) into a destination of
// that less the margins.
void RunPass(benchmark::State& state, int32_t width, int32_t height, bool simd, bool twoByOne = false)
{
    const int32_t kernel = int32_t(state.range(0));
    const bool second = state.range(1) != 0;
    const int32_t threads = int32_t(state.range(2));
    CBayerNoiseReduction nr(0, 0, true, nullptr, false, 100, 100, 1, 1, true, twoByOne, nullptr, simd);
    nr.SetKernelSize(kernel);
    nr.Init1P(1.0);
    nr.fUseSqrt = true;
    nr.Init2PSqrt(0);
    nr.SetThreadCount(threads);
    const std::vector<uint16_t>& src = Mosaic();
    const int32_t m = nr.fMarginX;
    const int32_t w = width - 2 * m, h = height - 2 * m;
    std::vector<uint16_t> dst(size_t(w) * size_t(h));
    for (auto _ : state) {
        const CXRect s(0, 0, width, height), d(0, 0, w, h);
        uint16_t* in = const_cast<uint16_t*>(src.data());
        const bool ok = second ? nr.Run2P(in, s, kWidth, dst.data(), d, w) : nr.Run(in, s, kWidth, dst.data(), d, w) != 0;
        if (!ok)
            state.SkipWithError("pass refused");
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The fourth argument 1 forces the tile loop on a first pass that would take the simple one,
// 2 the pair-accumulating pass ("NrTwoPass", one thread by design), 3 the 2x1-dim passes (a
// one-line stage along the rows, then one along the columns in strips transposed and back).
void BM_SimdPass(benchmark::State& state)
{
    if (!BayerNrSimd::HaveSse41()) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    const char* key = state.range(3) == 1 ? "NrForceTileLoop" : state.range(3) == 2 ? "NrTwoPass" : nullptr;
    if (key != nullptr)
        gDebugManager->SetValue(key, false, 1);
    RunPass(state, kWidth, kHeight, true, state.range(3) == 3);
    if (key != nullptr)
        gDebugManager->RemoveKey(key, false);
}

// Resident kilobytes of this process: "VmRSS" or "VmHWM" of /proc/self/status.
int64_t StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1));
    return -1;
}

// Sets the resident high-water mark to the present resident size.
bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// One pass on the whole mosaic by path: 0 the simple first pass, 1 the first-pass tiles, 2 the
// pair-accumulating pass, 3 the 2x1-dim first pass, 4 the second-pass tiles, 5 the 2x1-dim
// second pass; in place (the source is the destination) or into a destination less the
// margins. Counters: the peak in MB and in source sizes.
void BM_PeakMemory(benchmark::State& state)
{
    if (!BayerNrSimd::HaveSse41()) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    const int32_t kernel = int32_t(state.range(0));
    const int32_t path = int32_t(state.range(1));
    const bool inPlace = state.range(2) != 0;
    const char* key = path == 1 ? "NrForceTileLoop" : path == 2 ? "NrTwoPass" : nullptr;
    if (key != nullptr)
        gDebugManager->SetValue(key, false, 1);
    const bool second = path >= 4, twoByOne = path == 3 || path == 5;
    CBayerNoiseReduction nr(0, 0, true, nullptr, false, 100, 100, 1, 1, true, twoByOne, nullptr, true);
    nr.SetKernelSize(kernel);
    nr.Init1P(1.0);
    nr.fUseSqrt = true;
    nr.Init2PSqrt(0);
    nr.SetThreadCount(8);
    std::vector<uint16_t> src = Mosaic();
    const int32_t m = nr.fMarginX;
    const int32_t w = inPlace ? kWidth : kWidth - 2 * m, h = inPlace ? kHeight : kHeight - 2 * m;
    std::vector<uint16_t> dst(inPlace ? 0 : size_t(w) * size_t(h), 1);
    double peakMb = 0;
    for (auto _ : state) {
        const CXRect s(0, 0, kWidth, kHeight), d(0, 0, w, h);
        uint16_t* out = inPlace ? src.data() : dst.data();
        malloc_trim(0);
        const int64_t before = StatusKb("VmRSS");
        if (!ResetPeak() || before < 0) {
            state.SkipWithError("no resident high-water mark");
            break;
        }
        const bool ok = second ? nr.Run2P(src.data(), s, kWidth, out, d, inPlace ? kWidth : w)
                               : nr.Run(src.data(), s, kWidth, out, d, inPlace ? kWidth : w) != 0;
        peakMb = double(StatusKb("VmHWM") - before) / 1024.0;
        if (!ok)
            state.SkipWithError("pass refused");
        benchmark::DoNotOptimize(out);
    }
    if (key != nullptr)
        gDebugManager->RemoveKey(key, false);
    const double sourceMb = double(kWidth) * kHeight * 2 / (1024.0 * 1024.0);
    state.counters["peakMB"] = peakMb;
    state.counters["sources"] = peakMb / sourceMb;
}

void BM_ScalarPassCrop(benchmark::State& state)
{
    RunPass(state, kCrop, kCrop, false);
}

void BM_OpenCvBilateral33(benchmark::State& state)
{
    cv::setNumThreads(int(state.range(0)));
    const std::vector<uint16_t>& mosaic = Mosaic();
    cv::Mat plane(kHeight, kWidth, CV_16UC1, const_cast<uint16_t*>(mosaic.data()));
    cv::Mat f;
    plane.convertTo(f, CV_32F);
    cv::Mat out;
    for (auto _ : state) {
        cv::bilateralFilter(f, out, 33, 300, 16);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Arguments: kernel, second pass, threads.
BENCHMARK(BM_SimdPass)
    ->Args({16, 0, 1, 0})->Args({16, 0, 8, 0})->Args({32, 0, 1, 0})->Args({32, 0, 8, 0})
    ->Args({16, 0, 1, 1})->Args({16, 0, 8, 1})->Args({32, 0, 1, 1})->Args({32, 0, 8, 1})
    ->Args({16, 1, 1, 0})->Args({16, 1, 8, 0})->Args({32, 1, 1, 0})->Args({32, 1, 8, 0})
    ->Args({16, 0, 1, 2})->Args({32, 0, 1, 2})
    ->Args({16, 0, 1, 3})->Args({32, 0, 1, 3})->Args({16, 1, 1, 3})->Args({32, 1, 1, 3})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScalarPassCrop)
    ->Args({16, 0, 1})->Args({32, 0, 1})->Args({16, 1, 1})->Args({32, 1, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Arguments: kernel, path, in place.
BENCHMARK(BM_PeakMemory)
    ->ArgsProduct({{16, 32}, {0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenCvBilateral33)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    // Large blocks mapped on their own and unmapped when freed (BM_PeakMemory).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintParallelPeer(reporter, 8);
    auto name = [](const std::string& bm, int32_t k, int32_t second, int32_t threads) {
        return bm + "/" + std::to_string(k) + "/" + std::to_string(second) + "/" + std::to_string(threads) +
               "/iterations:1/real_time";
    };
    std::printf("SIMD vector width: %d bits\n", BayerNrSimd::VectorWidth());
    auto& t = reporter.times;
    const double fullMpx = double(kWidth) * kHeight, cropMpx = double(kCrop) * kCrop;
    const std::string cv1 = "BM_OpenCvBilateral33/1/iterations:1/real_time";
    const std::string cv8 = "BM_OpenCvBilateral33/8/iterations:1/real_time";
    struct sPath {
        const char* label;
        int32_t second, tiles;
    };
    for (const sPath& p : {sPath{"first pass, simple", 0, 0}, sPath{"first pass, tiles", 0, 1},
                           sPath{"second pass, tiles", 1, 0}})
        for (int32_t k : {16, 32}) {
            auto simd = [&](int32_t threads) {
                return "BM_SimdPass/" + std::to_string(k) + "/" + std::to_string(p.second) + "/" +
                       std::to_string(threads) + "/" + std::to_string(p.tiles) + "/iterations:1/real_time";
            };
            const std::string s1 = simd(1), s8 = simd(8);
            const std::string sc = name("BM_ScalarPassCrop", k, p.second, 1);
            if (!t.count(s1) || !t.count(s8) || !t.count(sc))
                continue;
            // Per pixel: the crop's time scaled to the whole mosaic.
            const double scalarFull = t[sc] * fullMpx / cropMpx;
            std::printf("%s K %d: SIMD / scalar per Mpx, 1 thread: %.2fx (wanted at least %d)\n", p.label, k,
                        scalarFull / t[s1], p.second ? 6 : 8);
            std::printf("%s K %d: 8 threads / 1 thread: %.2fx (wanted at least 6)\n", p.label, k, t[s1] / t[s8]);
            if (t.count(cv1) && t.count(cv8))
                std::printf("%s K %d: OpenCV bilateral time / SIMD time: %.2f (1 thread), %.2f (8 threads) "
                            "(wanted at least 1)\n",
                            p.label, k, t[cv1] / t[s1], t[cv8] / t[s8]);
        }
    for (int32_t k : {16, 32}) {
        auto simd = [&](int32_t path) {
            return "BM_SimdPass/" + std::to_string(k) + "/0/1/" + std::to_string(path) + "/iterations:1/real_time";
        };
        const std::string pairs = simd(2), simple = simd(0), sc = name("BM_ScalarPassCrop", k, 0, 1);
        if (!t.count(pairs) || !t.count(sc))
            continue;
        std::printf("first pass, pairs K %d: SIMD / scalar per Mpx, 1 thread: %.2fx (wanted at least 8)\n", k,
                    t[sc] * fullMpx / cropMpx / t[pairs]);
        if (t.count(simple))
            std::printf("first pass, pairs K %d: simple time / pairs time, 1 thread: %.2f\n", k, t[simple] / t[pairs]);
    }
    for (int32_t second : {0, 1})
        for (int32_t k : {16, 32}) {
            const std::string twoByOne = "BM_SimdPass/" + std::to_string(k) + "/" + std::to_string(second) +
                                         "/1/3/iterations:1/real_time";
            const std::string sc = name("BM_ScalarPassCrop", k, second, 1);
            if (!t.count(twoByOne) || !t.count(sc))
                continue;
            std::printf("%s pass, 2x1-dim K %d: SIMD / scalar (two-dimensional) per Mpx, 1 thread: %.2fx\n",
                        second ? "second" : "first", k, t[sc] * fullMpx / cropMpx / t[twoByOne]);
        }
    const char* paths[] = {"first pass, simple", "first pass, tiles", "first pass, pairs", "first pass, 2x1-dim",
                           "second pass, tiles", "second pass, 2x1-dim"};
    for (int32_t inPlace : {0, 1})
        for (int32_t path = 0; path < 6; ++path)
            for (int32_t k : {16, 32}) {
                const std::string run = "BM_PeakMemory/" + std::to_string(k) + "/" + std::to_string(path) + "/" +
                                        std::to_string(inPlace) + "/iterations:1/real_time";
                if (reporter.counters.count(run) == 0 || reporter.counters[run].count("sources") == 0)
                    continue;
                std::printf("%s K %d %s: peak beyond the caller's buffers %.0f MB, %.2f source sizes "
                            "(wanted at most one private copy and tiles, 1 and a little)\n",
                            paths[path], k, inPlace ? "in place" : "into a destination", reporter.counters[run]["peakMB"],
                            reporter.counters[run]["sources"]);
            }
    benchmark::Shutdown();
    return 0;
}

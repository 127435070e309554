// The SSE4.1 Bayer noise passes on a 25-megapixel mosaic, kernels 16 and 32, on one and eight
// threads, beside the scalar passes on a 4-megapixel crop of it (one thread) and OpenCV's
// bilateralFilter (d = 33, float) of the whole plane on the same thread counts. Figures in
// megapixels per second; the ratios are printed after the runs.
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNrSimd.h"

#include "RatioReporter.h"
#include "core/foundation/DebugManager.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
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
void RunPass(benchmark::State& state, int32_t width, int32_t height, bool simd)
{
    const int32_t kernel = int32_t(state.range(0));
    const bool second = state.range(1) != 0;
    const int32_t threads = int32_t(state.range(2));
    CBayerNoiseReduction nr(0, 0, true, nullptr, false, 100, 100, 1, 1, true, false, nullptr, simd);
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
// 2 the pair-accumulating pass ("NrTwoPass", one thread by design).
void BM_SimdPass(benchmark::State& state)
{
    if (!BayerNrSimd::HaveSse41()) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    const char* key = state.range(3) == 1 ? "NrForceTileLoop" : state.range(3) == 2 ? "NrTwoPass" : nullptr;
    if (key != nullptr)
        gDebugManager->SetValue(key, false, 1);
    RunPass(state, kWidth, kHeight, true);
    if (key != nullptr)
        gDebugManager->RemoveKey(key, false);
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
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScalarPassCrop)
    ->Args({16, 0, 1})->Args({32, 0, 1})->Args({16, 1, 1})->Args({32, 1, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenCvBilateral33)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const std::string& bm, int32_t k, int32_t second, int32_t threads) {
        return bm + "/" + std::to_string(k) + "/" + std::to_string(second) + "/" + std::to_string(threads) +
               "/iterations:1/real_time";
    };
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
    benchmark::Shutdown();
    return 0;
}

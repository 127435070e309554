// Clarity on the areas of a 24-megapixel image (6144 x 4096 in 96 areas of 512 x 512) with
// the image's precomputed low-resolution pyramid, as the clarity stage renders them:
//
//   BM_ClarityAreas/1  one thread, beside twenty OpenCV Laplacian pyramids (pyrDown, pyrUp and
//                      subtract per level, then pyrUp and add back up; CV_16U) of every area
//                      in the same iterations. "ratio_opencv" is ours over OpenCV's time; the
//                      target is 1.5 or less.
//   BM_ClarityAreas/8  eight threads taking areas in turn. "speedup" is the one-thread time of
//                      the same run's first case over this one's; the target is 6 or more. The
//                      areas must come out bit-identical to one thread's.
//
// On a shared machine the threads get what the scheduler leaves them: "cores_used" is the
// process's processor time over the wall time of the filtering, and "cpu_per_area_ratio" the
// processor time of eight threads over that of one for the same areas (1 when threading adds
// no work of its own).
#include "processing/tone/clarity/Clarity.h"
#include "processing/tone/clarity/LaplacianPyramid.h"
#include "processing/tone/clarity/PyramidCol.h"

#include "OpenCvPyramid.h"
#include "ParallelPeer.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 6144;
constexpr int kHeight = 4096;
constexpr int kArea = 512;
constexpr int kGreyRef = 9000;
constexpr int kPeerPyramids = 20;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A scene with structure at every scale: soft gradients, a texture and noise.
struct sScene {
    std::vector<uint16_t> rgb;
    std::shared_ptr<CPyramidCol> pyramid;
    std::vector<CXRect> areas;
    double oneThread = 0;     // seconds per iteration of the one-thread case
    double oneThreadCpu = 0;  // processor seconds per iteration of the one-thread case
    std::vector<std::vector<uint16_t>> oneThreadResult;
};

sScene& Scene()
{
    static sScene scene = [] {
        sScene s;
        s.rgb.resize(size_t(kWidth) * kHeight * 3);
        uint32_t r = 123456789;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                r = r * 1664525u + 1013904223u;
                const double g = 14000 + 9000 * std::sin(x / 700.0) * std::cos(y / 900.0) +
                                 2500 * std::sin(x / 3.1) * std::sin(y / 4.3) + double(r >> 23);
                const double v = std::clamp(g, 0.0, 65535.0);
                uint16_t* p = &s.rgb[3 * (size_t(y) * kWidth + size_t(x))];
                p[0] = uint16_t(v);
                p[1] = uint16_t(v * 0.8);
                p[2] = uint16_t(v * 0.6);
            }
        CGenImage image(kWidth, kHeight, 3, 1, CGenImage::kWrap, s.rgb.data());
        const std::unique_ptr<CGenImage> gray = MakeGrayImage16(image);
        s.pyramid = std::make_shared<CPyramidCol>();
        CClarity(100, nullptr).CreatePyramidCol(*gray, 1, 4, s.pyramid, kGreyRef);
        for (int y = 0; y < kHeight; y += kArea)
            for (int x = 0; x < kWidth; x += kArea)
                s.areas.emplace_back(x, y, x + kArea, y + kArea);
        return s;
    }();
    return scene;
}

std::vector<uint16_t> Cut(const sScene& s, const CXRect& r)
{
    std::vector<uint16_t> part;
    part.reserve(size_t(r.GetWidth()) * r.GetHeight() * 3);
    for (int y = r.top; y < r.bottom; ++y)
        part.insert(part.end(), s.rgb.begin() + 3 * (size_t(y) * kWidth + size_t(r.left)),
                    s.rgb.begin() + 3 * (size_t(y) * kWidth + size_t(r.right)));
    return part;
}

void FilterArea(const sScene& s, const CXRect& r, std::vector<uint16_t>& samples)
{
    CClarity clarity(50, nullptr);
    std::shared_ptr<CPyramidCol> pyramid = s.pyramid;
    std::vector<float> noMask1, noMask2, noMask3;
    clarity.LaplacianFilterI(samples.data(), r, r, pyramid, 50, 1.0, 3, 30, 0, noMask1, noMask2, noMask3, kGreyRef,
                             kWidth, kHeight, false);
}

void BM_ClarityAreas(benchmark::State& state)
{
    cv::setNumThreads(1);
    sScene& s = Scene();
    const int threads = int(state.range(0));
    std::vector<std::vector<uint16_t>> inputs, results(s.areas.size());
    std::vector<cv::Mat> grays;
    for (const CXRect& r : s.areas) {
        inputs.push_back(Cut(s, r));
        CGenImage area(kArea, kArea, 3, 1, CGenImage::kWrap, inputs.back().data());
        const std::unique_ptr<CGenImage> g = MakeGrayImage16(area);
        grays.push_back(cv::Mat(kArea, kArea, CV_16UC1, g->fBuffer.pV).clone());
    }
    double ours = 0, peer = 0, cpu = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < inputs.size(); ++i)
            results[i] = inputs[i];
        double oursNow = 0;
        if (threads == 1) {
            // Area by area, ours and then the peer on the same area, so that a change in the
            // machine's load falls on both sides alike.
            for (size_t i = 0; i < s.areas.size(); ++i) {
                const double c0 = ProcessSeconds();
                const auto t0 = Clock::now();
                FilterArea(s, s.areas[i], results[i]);
                const auto t1 = Clock::now();
                cpu += ProcessSeconds() - c0;
                for (int k = 0; k < kPeerPyramids; ++k)
                    benchmark::DoNotOptimize(OpenCvRoundTrip(grays[i], 4).data);
                const auto t2 = Clock::now();
                oursNow += Seconds(t0, t1);
                peer += Seconds(t1, t2);
            }
        } else {
            const double c0 = ProcessSeconds();
            const auto t0 = Clock::now();
            std::atomic<size_t> next{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&] {
                    pthread_setname_np(pthread_self(), "clarity bench");
                    for (size_t i; (i = next.fetch_add(1)) < s.areas.size();)
                        FilterArea(s, s.areas[i], results[i]);
                });
            for (std::thread& t : pool)
                t.join();
            oursNow = Seconds(t0, Clock::now());
            cpu += ProcessSeconds() - c0;
        }
        ours += oursNow;
        state.SetIterationTime(oursNow);
    }
    const double perIteration = ours / double(state.iterations());
    const double cpuPerIteration = cpu / double(state.iterations());
    state.counters["cores_used"] = cpu / ours;
    if (threads == 1) {
        s.oneThread = perIteration;
        s.oneThreadCpu = cpuPerIteration;
        s.oneThreadResult = results;
        state.counters["ratio_opencv"] = ours / peer;
    } else if (s.oneThread > 0) {
        state.counters["speedup"] = s.oneThread / perIteration;
        state.counters["cpu_per_area_ratio"] = cpuPerIteration / s.oneThreadCpu;
        if (results != s.oneThreadResult)
            state.SkipWithError("areas differ from the one-thread run");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.rgb.size() * 2));
}
BENCHMARK(BM_ClarityAreas)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintParallelPeer(reporter, 8);
    return 0;
}

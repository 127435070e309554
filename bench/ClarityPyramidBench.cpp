// Clarity's pyramids on a 50 MP grey image, one thread, beside an OpenCV Laplacian pyramid of
// the same image built in the same iterations (pyrDown, pyrUp and subtract per level, then
// pyrUp and add back up, until the smaller side is at most 4). "ratio_opencv" is ours over
// OpenCV's time: the target is 1.5 or less for the 16-bit residual pyramid (CV_16U), 2 or less
// for the float pyramids (CV_32F, the default Gaussian scaling).
#include "processing/tone/clarity/LaplacianPyramid.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include "OpenCvPyramid.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 8160;
constexpr int kHeight = 6120;
constexpr int kMinSize = 4;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A gradient with noise, so neither side meets flat data; within 16384 .. 49151, so that no
// residual clamps and the collapse must give the image back exactly.
std::vector<uint16_t> Source()
{
    std::vector<uint16_t> s(size_t(kWidth) * kHeight);
    uint32_t r = 987654321;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            r = r * 1664525u + 1013904223u;
            s[size_t(y) * kWidth + size_t(x)] = uint16_t(16384 + (x + y) % 30000 + (r >> 22));
        }
    return s;
}

// Times ours and the peer in every iteration; the manual time is ours, the counter the ratio.
template <class Ours, class Peer>
void TimeBoth(benchmark::State& state, Ours ours, Peer peer)
{
    double oursTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        peer();
        const auto t2 = Clock::now();
        oursTotal += Seconds(t0, t1);
        peerTotal += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    if (peerTotal > 0)
        state.counters["ratio_opencv"] = oursTotal / peerTotal;
}

void BM_ResidualPyramid16(benchmark::State& state)
{
    cv::setNumThreads(1);
    const std::vector<uint16_t> samples = Source();
    CGenImage image(kWidth, kHeight, 1, 1, CGenImage::kCopy, const_cast<uint16_t*>(samples.data()));
    const cv::Mat mat(kHeight, kWidth, CV_16UC1, const_cast<uint16_t*>(samples.data()));
    const CClarity clarity(0, nullptr);
    std::unique_ptr<CGenImage> back;
    TimeBoth(
        state,
        [&] {
            ImageList gaussian, residuals;
            MakePyramidI(clarity, image, 100000, kMinSize, gaussian, residuals);
            back = CollapsePyramidI(std::span(residuals).first(residuals.size() - 1), *residuals.back());
            benchmark::DoNotOptimize(back.get());
        },
        [&] { benchmark::DoNotOptimize(OpenCvRoundTrip(mat, kMinSize).data); });
    // Checked after the timed loop, on the last round trip.
    if (back == nullptr || std::memcmp(back->fBuffer.pV, samples.data(), samples.size() * 2) != 0)
        state.SkipWithError("the collapse did not give the image back");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size() * 2));
}
BENCHMARK(BM_ResidualPyramid16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FloatPyramid(benchmark::State& state)
{
    cv::setNumThreads(1);
    const std::vector<uint16_t> samples = Source();
    CGenImage image(kWidth, kHeight, 1, 5, CGenImage::kUninitialised, nullptr);
    for (size_t i = 0; i < samples.size(); ++i)
        image.fBuffer.pF[i] = samples[i] / 65536.0f;
    const cv::Mat mat(kHeight, kWidth, CV_32FC1, image.fBuffer.pF);
    const CClarity clarity(0, nullptr);
    TimeBoth(
        state,
        [&] {
            const ImagePyramid gaussian = BuildGaussianPyramid(clarity, image, 100000);
            const ImagePyramid laplacian = BuildLaplacianPyramid(clarity, gaussian);
            benchmark::DoNotOptimize(CollapsePyramid(clarity, laplacian).get());
        },
        [&] { benchmark::DoNotOptimize(OpenCvRoundTrip(mat, kMinSize).data); });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size() * 4));
}
BENCHMARK(BM_FloatPyramid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

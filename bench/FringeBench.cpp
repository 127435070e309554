// The fringe removal on a 25 MP 16-bit RGB picture with slanted edges and fringes, each step
// beside a peer of the same run: the false-colour stage's passes at half resolution beside a
// memcpy of the plane each pass walks, the whole stage once, the distance transform beside
// OpenCV's (DIST_L2, DIST_MASK_5) and the colour fringe stage's gradients beside OpenCV's
// Sobel on CV_16S.
//
// Fresh pages cost more here than a copy of them, so each pass is timed twice on the same
// terms as its peer: into an output made once and used again (warm, beside memcpy between two
// warm blocks) and into a new output each time (fresh, beside a copy into a new block of the
// plane's size).
#include "RatioReporter.h"

#include "core/foundation/MemoryBuffers.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/lens/ColorFringeFilter.h"
#include "processing/lens/ColorRecovery.h"
#include "processing/lens/FalseColorFringeFilter.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 6144, kHeight = 4096;  // 25 MP
constexpr int32_t kHalfWidth = kWidth / 2, kHalfHeight = kHeight / 2;

// Dark and bright slanted bands with purple and green fringes, as the stage meets them.
const CGenImage& Picture()
{
    static const std::unique_ptr<CGenImage> image = [] {
        auto p = std::make_unique<CGenImage>(kWidth, kHeight, 3, 1, CGenImage::kUninitialised, nullptr);
        for (int32_t y = 0; y < kHeight; ++y) {
            uint16_t* row = reinterpret_cast<uint16_t*>(p->GetRow(y));
            for (int32_t x = 0; x < kWidth; ++x) {
                const double d = std::fmod(x * 0.9 + y * 0.4, 96.0);
                const double level = d < 48 ? 8000 : 44000;
                const bool purple = d >= 48 && d < 51, green = d >= 93;
                row[3 * x] = uint16_t(purple ? 30000 : green ? 9000 : level + 900 * std::sin(x * 0.05));
                row[3 * x + 1] = uint16_t(purple ? 9000 : green ? 36000 : level);
                row[3 * x + 2] = uint16_t(purple ? 38000 : green ? 12000 : level - 700 * std::cos(y * 0.07));
            }
        }
        return p;
    }();
    return *image;
}

const CGenImage& Half()
{
    static const std::unique_ptr<CGenImage> half = UImageView::Downscale2x(Picture(), 1.5);
    return *half;
}

const COwnedMaskView& HalfEdges()
{
    static const COwnedMaskView mask = CFalseColorFringeFilter::CleanMask(
        CFalseColorFringeFilter::HueEdgeMask(UImageView::FromGenImage(Half())));
    return mask;
}

// A copy of bytes between two blocks made once (warm), or into a block made anew each time
// (fresh), as the passes' new outputs are.
void Memcpy(benchmark::State& state, size_t bytes, bool fresh = false)
{
    CLargeBuffer from, to;
    from.Allocate(bytes, false);
    std::memset(from.Data(), 1, bytes);
    if (!fresh) {
        to.Allocate(bytes, false);
        std::memset(to.Data(), 0, bytes);
    }
    for (auto _ : state) {
        if (fresh)
            to.Allocate(bytes, false);
        std::memcpy(to.Data(), from.Data(), bytes);
        benchmark::DoNotOptimize(to.Data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

constexpr size_t kFullRgb = size_t(kWidth) * kHeight * 6, kHalfRgb = size_t(kHalfWidth) * kHalfHeight * 6;
constexpr size_t kHalfMask = size_t(kHalfWidth) * kHalfHeight, kFullWeights = size_t(kWidth) * kHeight * 2;

void BM_MemcpyFullRgb(benchmark::State& state) { Memcpy(state, kFullRgb); }
BENCHMARK(BM_MemcpyFullRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MemcpyHalfRgb(benchmark::State& state) { Memcpy(state, kHalfRgb); }
BENCHMARK(BM_MemcpyHalfRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MemcpyHalfMask(benchmark::State& state) { Memcpy(state, kHalfMask); }
BENCHMARK(BM_MemcpyHalfMask)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MemcpyFullWeights(benchmark::State& state) { Memcpy(state, kFullWeights); }
BENCHMARK(BM_MemcpyFullWeights)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FreshCopyFullRgb(benchmark::State& state) { Memcpy(state, kFullRgb, true); }
BENCHMARK(BM_FreshCopyFullRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FreshCopyHalfRgb(benchmark::State& state) { Memcpy(state, kHalfRgb, true); }
BENCHMARK(BM_FreshCopyHalfRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FreshCopyHalfMask(benchmark::State& state) { Memcpy(state, kHalfMask, true); }
BENCHMARK(BM_FreshCopyHalfMask)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FreshCopyFullWeights(benchmark::State& state) { Memcpy(state, kFullWeights, true); }
BENCHMARK(BM_FreshCopyFullWeights)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unique_ptr<CGenImage> Rgb16(int32_t width, int32_t height)
{
    return std::make_unique<CGenImage>(width, height, 3, 1, CGenImage::kUninitialised, nullptr);
}

// A pass into an output made (and written) once before the timing.
template <class Pass>
void Warm(benchmark::State& state, const Pass& pass)
{
    pass();
    for (auto _ : state) {
        pass();
        benchmark::ClobberMemory();
    }
}

void BM_Downscale2x(benchmark::State& state)
{
    const auto out = Rgb16(kHalfWidth, kHalfHeight);
    Warm(state, [&] { UImageView::Downscale2x(Picture(), 1.5, *out); });
}
BENCHMARK(BM_Downscale2x)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Downscale2xFresh(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(UImageView::Downscale2x(Picture(), 1.5));
}
BENCHMARK(BM_Downscale2xFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upscale2x(benchmark::State& state)
{
    const auto out = Rgb16(kWidth, kHeight);
    Warm(state, [&] { UImageView::Upscale2x(Half(), 1.5, *out); });
}
BENCHMARK(BM_Upscale2x)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upscale2xFresh(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(UImageView::Upscale2x(Half(), 1.5));
}
BENCHMARK(BM_Upscale2xFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

const COwnedImageView<uint16_t, 1>& HalfWeights()
{
    static const COwnedImageView<uint16_t, 1> weights = [] {
        COwnedImageView<uint16_t, 1> w(kHalfWidth, kHalfHeight, 0);
        for (int32_t y = 0; y < kHalfHeight; ++y)
            for (int32_t x = 0; x < kHalfWidth; ++x)
                *w.Pixel(x, y) = *HalfEdges().Pixel(x, y) ? 65535 : 0;
        return w;
    }();
    return weights;
}

void BM_UpscaleMax2x(benchmark::State& state)
{
    const auto out = COwnedImageView<uint16_t, 1>::Uninitialised(kWidth, kHeight);
    Warm(state, [&] { UImageView::UpscaleMax2x(HalfWeights(), out); });
}
BENCHMARK(BM_UpscaleMax2x)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpscaleMax2xFresh(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(UImageView::UpscaleMax2x(HalfWeights()).fData);
}
BENCHMARK(BM_UpscaleMax2xFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fifteen diffusion passes, the hue of every pixel and the vote: into a mask and with working
// memory made once (warm), and with both made anew each time (fresh).
void BM_HueEdgeMask(benchmark::State& state)
{
    const CRGBView view = UImageView::FromGenImage(Half());
    const auto mask = COwnedMaskView::Uninitialised(kHalfWidth, kHalfHeight);
    CHueEdgeScratch scratch;
    Warm(state, [&] { CFalseColorFringeFilter::HueEdgeMask(view, mask, scratch); });
}
BENCHMARK(BM_HueEdgeMask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HueEdgeMaskFresh(benchmark::State& state)
{
    const CRGBView view = UImageView::FromGenImage(Half());
    for (auto _ : state)
        benchmark::DoNotOptimize(CFalseColorFringeFilter::HueEdgeMask(view).fData);
}
BENCHMARK(BM_HueEdgeMaskFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanMask(benchmark::State& state)
{
    const auto out = COwnedMaskView::Uninitialised(kHalfWidth, kHalfHeight);
    Warm(state, [&] { CFalseColorFringeFilter::CleanMask(HalfEdges(), out); });
}
BENCHMARK(BM_CleanMask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanMaskFresh(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CFalseColorFringeFilter::CleanMask(HalfEdges()).fData);
}
BENCHMARK(BM_CleanMaskFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Into an output made once, as OpenCV's below (whose own scratch is made each call, as ours).
void BM_DistanceTransform(benchmark::State& state)
{
    const auto distance = COwnedImageView<float, 1>::Uninitialised(kHalfWidth, kHalfHeight);
    Warm(state, [&] { CFalseColorFringeFilter::DistanceTransform(HalfEdges(), distance); });
}
BENCHMARK(BM_DistanceTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvDistanceTransform(benchmark::State& state)
{
    cv::setNumThreads(1);
    cv::Mat zeroAtMarks(kHalfHeight, kHalfWidth, CV_8U);
    for (int32_t y = 0; y < kHalfHeight; ++y)
        for (int32_t x = 0; x < kHalfWidth; ++x)
            zeroAtMarks.at<uint8_t>(y, x) = *HalfEdges().Pixel(x, y) ? 0 : 1;
    cv::Mat distance;
    for (auto _ : state) {
        cv::distanceTransform(zeroAtMarks, distance, cv::DIST_L2, cv::DIST_MASK_5, CV_32F);
        benchmark::DoNotOptimize(distance.data);
    }
}
BENCHMARK(BM_OpenCvDistanceTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recovery of the pixels within two pixels of a hue edge, on a copy of the half picture.
void BM_ColorRecovery(benchmark::State& state)
{
    const COwnedImageView<float, 1> distance = CFalseColorFringeFilter::DistanceTransform(HalfEdges());
    for (auto _ : state) {
        state.PauseTiming();
        COwnedRGBView image(UImageView::FromGenImage(Half()));
        COwnedMaskView mask(kHalfWidth, kHalfHeight, 0);
        for (int32_t y = 0; y < kHalfHeight; ++y)
            for (int32_t x = 0; x < kHalfWidth; ++x)
                *mask.Pixel(x, y) = *distance.Pixel(x, y) <= 2;
        state.ResumeTiming();
        ColorRecovery(8, 25, image, mask);
        benchmark::DoNotOptimize(image.fData);
    }
}
BENCHMARK(BM_ColorRecovery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FalseColorFringeFilter(benchmark::State& state)
{
    const CGenImage& picture = Picture();
    CFalseColorFringeFilter filter(50, 50, false, nullptr, 235, 345, 60, 190, 1.0);
    // The stage gets the request grown by its margin; here the picture is that source.
    const CXRect request(48, 48, kWidth - 52, kHeight - 52);
    for (auto _ : state) {
        state.PauseTiming();
        auto input = std::make_shared<CBufferedImage>(uint32_t(kWidth), uint32_t(kHeight), 3);
        std::memcpy(input->fData, picture.fBuffer.pV, size_t(kWidth) * kHeight * 6);
        state.ResumeTiming();
        benchmark::DoNotOptimize(filter.FilterResult(request, input, nullptr));
    }
}
BENCHMARK(BM_FalseColorFringeFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Into a plane made once, as OpenCV's output below, and into a new plane each time beside
// OpenCV's into a new matrix each time.
void BM_DirectionalSobel(benchmark::State& state)
{
    CColorFringeFilter filter(nullptr, 1.0);
    CGenImage gradient(kWidth, kHeight, 3, 2, CGenImage::kZeroed, nullptr);
    Warm(state, [&] { filter.DirectionalSobel(Picture(), CColorFringeFilter::kKernelB, "vertic", gradient); });
}
BENCHMARK(BM_DirectionalSobel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectionalSobelFresh(benchmark::State& state)
{
    CColorFringeFilter filter(nullptr, 1.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.DirectionalSobel(Picture(), CColorFringeFilter::kKernelB, "vertic"));
}
BENCHMARK(BM_DirectionalSobelFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCvSobel16S(benchmark::State& state, bool fresh)
{
    cv::setNumThreads(1);
    cv::Mat picture(kHeight, kWidth, CV_16UC3, Picture().fBuffer.pV), signed16;
    picture.convertTo(signed16, CV_16SC3, 0.5);
    cv::Mat gradient;
    for (auto _ : state) {
        if (fresh)
            gradient.release();
        cv::Sobel(signed16, gradient, CV_16S, 1, 0, 3);
        benchmark::DoNotOptimize(gradient.data);
    }
}

void BM_OpenCvSobel16S(benchmark::State& state) { OpenCvSobel16S(state, false); }
BENCHMARK(BM_OpenCvSobel16S)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_OpenCvSobel16SFresh(benchmark::State& state) { OpenCvSobel16S(state, true); }
BENCHMARK(BM_OpenCvSobel16SFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // OpenCV's distance transform takes a scratch block of about 25 MB from malloc each call.
    // Whether malloc maps it afresh (4 KiB faults, several times the transform's own time
    // here) or hands back the last one depends on its adaptive threshold, that is on what
    // the process freed before; held fixed, the peer's scratch is warm in every run.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    benchmark::Initialize(&argc, argv);
    // The synthetic picture, its half and its hue edges are made before any timing.
    HalfEdges();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_Downscale2x/real_time", "BM_MemcpyFullRgb/real_time", "at most 3 wanted; both warm");
    reporter.PrintRatio("BM_Downscale2xFresh/real_time", "BM_FreshCopyFullRgb/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_Upscale2x/real_time", "BM_MemcpyFullRgb/real_time", "at most 3 wanted; both warm");
    reporter.PrintRatio("BM_Upscale2xFresh/real_time", "BM_FreshCopyFullRgb/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_UpscaleMax2x/real_time", "BM_MemcpyFullWeights/real_time", "at most 3 wanted; both warm");
    reporter.PrintRatio("BM_UpscaleMax2xFresh/real_time", "BM_FreshCopyFullWeights/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_HueEdgeMask/real_time", "BM_MemcpyHalfRgb/real_time",
                        "17 passes (15 diffusion, hue, vote), 3 each: at most 51 wanted; both warm");
    reporter.PrintRatio("BM_HueEdgeMaskFresh/real_time", "BM_FreshCopyHalfRgb/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_CleanMask/real_time", "BM_MemcpyHalfMask/real_time", "at most 3 wanted; both warm");
    reporter.PrintRatio("BM_CleanMaskFresh/real_time", "BM_FreshCopyHalfMask/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_DistanceTransform/real_time", "BM_MemcpyHalfMask/real_time", "four sweeps");
    reporter.PrintRatio("BM_ColorRecovery/real_time", "BM_MemcpyHalfRgb/real_time", "recovery and 20 damping passes");
    reporter.PrintRatio("BM_DistanceTransform/real_time", "BM_OpenCvDistanceTransform/real_time", "at most 1.5 wanted");
    reporter.PrintRatio("BM_DirectionalSobel/real_time", "BM_OpenCvSobel16S/real_time", "at most 2 wanted; both warm");
    reporter.PrintRatio("BM_DirectionalSobelFresh/real_time", "BM_OpenCvSobel16SFresh/real_time", "both into fresh pages");
    reporter.PrintRatio("BM_FalseColorFringeFilter/real_time", "BM_MemcpyFullRgb/real_time", "the whole stage");
    return 0;
}

// The lens corrections at full resolution and on previews, each beside a peer of the same run:
// CorrectRgbImage (aberration and distortion) of 25 MP 16-bit RGB on one and eight bands beside
// OpenCV's cubic remap with precomputed maps on the same thread count; the preview lens map
// on 2 MP beside a memcpy of image and map bytes; the in-place mosaic pass on 100 MP beside a
// memcpy of the mosaic.
#include "BenchLens.h"
#include "RatioReporter.h"

#include "core/image/BufferedImage.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "processing/lens/ChromaticAberration.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// 6144 x 4096 is 25,165,824 pixels; with three 16-bit samples each, one RGB image takes about 151
// MB. The engine and the OpenCV peer both use this size, so their times can be divided directly.
constexpr int32_t kRgbW = 6144, kRgbH = 4096;        // 25 MP
constexpr int32_t kPreviewW = 1728, kPreviewH = 1152;  // 2 MP
constexpr int32_t kMosaicW = 12288, kMosaicH = 8192;   // 100 MP

// The benchmarks hand the address of this object to their engines, so it is a function static: it
// is built on the first call and stays in place until the program exits.
const CLensInfo& Lens()
{
    static const std::unique_ptr<CLensInfo> lens = std::make_unique<CLensInfo>(
        &BenchLensDescription(), 5500, -1, -1, std::vector<sLensCorrectionEntry>{}, -1);
    return *lens;
}

// Fills an image with a repeating sine whose values stay between 5000 and 35000, well inside 16
// bits. The result depends only on the size, so the engine and its peer work on the same samples.
std::unique_ptr<CBufferedImage> Chart(int32_t w, int32_t h, uint32_t spp)
{
    auto image = std::make_unique<CBufferedImage>(uint32_t(w), uint32_t(h), spp);
    // The pattern repeats every 7919 samples, which does not divide the row length, so successive
    // rows differ. An RGB row of 6144 pixels has 18432 samples, and 18432 % 7919 = 2594, so each
    // row starts 2594 samples further into the pattern than the one above.
    for (size_t i = 0; i < size_t(w) * size_t(h) * spp; ++i)
        image->fData[i] = uint16_t(20000 + 15000 * std::sin(double(i % 7919) * 0.01));
    return image;
}

void BM_CorrectRgbImage(benchmark::State& state)
{
    const int32_t threads = int32_t(state.range(0));
    CCorrectChromaticAberration ca(kSensor, &Lens(), 3, 1, kRgbW, kPitch, kRgbH, {});
    // Stops before the charts are allocated: the time of an engine with nothing to correct would
    // say nothing beside the remap.
    if (!ca.IsActive()) {
        state.SkipWithError("no lens");
        return;
    }
    // Both images are made before the loop, so neither their allocation nor the sine fill is
    // timed, and the destination is reused by all iterations.
    auto source = Chart(kRgbW, kRgbH, 3);
    CBufferedImage destination(kRgbW, kRgbH, 3);
    const CXRect all(0, 0, kRgbW, kRgbH);
    for (auto _ : state) {
        ca.CorrectRgbImage(*source, all, destination, all, threads);
        benchmark::DoNotOptimize(destination.fData);
    }
    // Six bytes per pixel: three samples of two bytes. The int64_t factor comes first so that the
    // whole product is computed in 64 bits; at 150,994,944 bytes per pass, 32 bits would overflow
    // at the 15th iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * kRgbW * kRgbH * 6);
}
// Wall time is what counts when work is spread over bands, since the calling thread's CPU time
// leaves out other threads. UseRealTime also appends "/real_time" to the reported name, which the
// lookups in main rely on.
BENCHMARK(BM_CorrectRgbImage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One map pair (the green plane's source positions) for the three interleaved planes.
void BM_OpenCvRemapCubic(benchmark::State& state)
{
    const int32_t threads = int32_t(state.range(0));
    const bool fixed = state.range(1) != 0;
    // The engine only supplies the geometry here; the pixels are moved by OpenCV.
    CCorrectChromaticAberration ca(kSensor, &Lens(), 3, 1, kRgbW, kPitch, kRgbH, {});
    auto source = Chart(kRgbW, kRgbH, 3);
    cv::Mat mx(kRgbH, kRgbW, CV_32F), my(kRgbH, kRgbW, CV_32F);
    // remap takes output pixel (x, y) from the source position (mx, my), so the maps hold
    // SourcePoint's result for each output pixel. They are filled before the loop and their cost
    // is not timed.
    for (int32_t y = 0; y < kRgbH; ++y) {
        for (int32_t x = 0; x < kRgbW; ++x) {
            const CTemplatePoint<double> p = ca.SourcePoint(1, x, y);
            mx.at<float>(y, x) = float(p.x);
            my.at<float>(y, x) = float(p.y);
        }
    }
    // Copying a cv::Mat shares its data, so without the fixed flag m1 and m2 are simply the float
    // maps. With it, convertMaps gives them new storage: whole-pixel positions in m1 and indices
    // of the interpolation fractions in m2.
    cv::Mat m1 = mx, m2 = my;
    if (fixed)
        cv::convertMaps(mx, my, m1, m2, CV_16SC2);
    // Wraps the chart's samples without copying them, so source has to outlive this header.
    const cv::Mat in(kRgbH, kRgbW, CV_16UC3, source->fData);
    // Kept outside the loop: the first remap allocates it and later ones reuse it, much like the
    // engine's preallocated destination.
    cv::Mat out;
    cv::setNumThreads(threads);
    for (auto _ : state) {
        cv::remap(in, out, m1, m2, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
    // The thread count is global to OpenCV; a negative value puts its default back for whatever
    // runs next.
    cv::setNumThreads(-1);
    state.SetBytesProcessed(int64_t(state.iterations()) * kRgbW * kRgbH * 6);
}
// Each pair is {threads, fixed}: {8, 1} runs as "BM_OpenCvRemapCubic/8/1/real_time", the
// fixed-point maps on eight threads.
BENCHMARK(BM_OpenCvRemapCubic)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ApplyLensMap(benchmark::State& state)
{
    CCorrectChromaticAberration ca(kSensor, &Lens(), 6, 1, kRgbW, kPitch, kRgbH, {});
    auto preview = Chart(kPreviewW, kPreviewH, 3);
    ca.CorrectWithLensMap(preview->fData, kPreviewW, kPreviewH, kSensor, 6, 100);  // builds the map
    for (auto _ : state) {
        ca.CorrectWithLensMap(preview->fData, kPreviewW, kPreviewH, kSensor, 6, 100);
        benchmark::DoNotOptimize(preview->fData);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPreviewW * kPreviewH * 6);
}
BENCHMARK(BM_ApplyLensMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyImageAndMap(benchmark::State& state)
{
    // 1728 x 1152 is 1,990,656 pixels, so the image part of the copy is about 11.9 MB; the map
    // adds one sLensMapEntry per pixel.
    const size_t pixels = size_t(kPreviewW) * kPreviewH;
    std::vector<uint16_t> image(pixels * 3, 1), copy(pixels * 3);
    std::vector<sLensMapEntry> map(pixels), mapCopy(pixels);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), image.size() * 2);
        std::memcpy(mapCopy.data(), map.data(), map.size() * sizeof(sLensMapEntry));
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(mapCopy.data());
    }
    // Counts the image bytes only, as BM_ApplyLensMap does, so the two throughputs compare like
    // their times although the map is copied too.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels) * 6);
}
BENCHMARK(BM_MemcpyImageAndMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorrectBayerInPlace(benchmark::State& state)
{
    CCorrectChromaticAberration ca(kSensor, &Lens(), 1, 1, kMosaicW, kPitch, kMosaicH, {});
    // The mosaic is corrected in place and not refilled, so each iteration starts from the output
    // of the one before.
    auto mosaic = Chart(kMosaicW, kMosaicH, 1);
    const CXRect all(0, 0, kMosaicW, kMosaicH);
    for (auto _ : state) {
        ca.CorrectBayerInPlace(mosaic->fData, all, all);
        benchmark::DoNotOptimize(mosaic->fData);
    }
    // The only memory beside the mosaic: the window of rows with their margins.
    const int32_t lines = (ca.MaxShiftPixels(true) * 2 + 20) / 4 * 4 + 2;
    // Computed from the largest shifts, not measured. With both shifts at 10 pixels, lines is 40 /
    // 4 * 4 + 2 = 42 and a row has 12288 + 2 * 18 = 12324 samples of two bytes, which gives about
    // 1.04 MB.
    state.counters["window_MB"] = double(lines) * (kMosaicW + 2 * (ca.MaxShiftPixels(false) + 8)) * 2 / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMosaicW) * kMosaicH * 2);
}
BENCHMARK(BM_CorrectBayerInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOfMosaic(benchmark::State& state)
{
    std::vector<uint16_t> mosaic(size_t(kMosaicW) * kMosaicH, 1), copy(mosaic.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), mosaic.data(), mosaic.size() * 2);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mosaic.size()) * 2);
}
BENCHMARK(BM_MemcpyOfMosaic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The ratios come after the run because the reporter collects the times during it. The names
    // must match the reported ones exactly: function, arguments, then "real_time".
    reporter.PrintRatio("BM_CorrectRgbImage/1/real_time", "BM_OpenCvRemapCubic/1/0/real_time",
                        "float maps, at most 1.5 wanted");
    reporter.PrintRatio("BM_CorrectRgbImage/8/real_time", "BM_OpenCvRemapCubic/8/0/real_time",
                        "float maps, at most 1.5 wanted");
    reporter.PrintRatio("BM_CorrectRgbImage/1/real_time", "BM_OpenCvRemapCubic/1/1/real_time", "fixed-point maps");
    reporter.PrintRatio("BM_CorrectRgbImage/8/real_time", "BM_OpenCvRemapCubic/8/1/real_time", "fixed-point maps");
    // Here a larger number is better: eight bands would ideally give 8.
    reporter.PrintRatio("BM_CorrectRgbImage/1/real_time", "BM_CorrectRgbImage/8/real_time",
                        "one band over eight, at least 5 wanted");
    reporter.PrintRatio("BM_ApplyLensMap/real_time", "BM_MemcpyImageAndMap/real_time", "at most 3 wanted");
    reporter.PrintRatio("BM_CorrectBayerInPlace/real_time", "BM_MemcpyOfMosaic/real_time", "at most 3 wanted");
    // The wanted bounds are only printed; a ratio outside them does not change the exit code.
    return 0;
}

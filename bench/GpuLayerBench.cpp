// The GPU layer's CPU paths beside their peers: the JPEG operation on a 1920 x 1080 frame
// beside tjCompress2 of the same 8-bit pixels alone, and a 24-megapixel affine + crop render
// on the twins beside a memcpy of its float bytes split over the same threads.
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/JPEGFromCIOperation.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace cimg;

namespace {

// Times two image operations, each beside a plain baseline over the same amount of data. The two
// frame benchmarks read one shared 8-bit buffer and the render starts from one shared float image,
// each built on first use and kept until the process ends. Recipe, output buffers and the
// compressor handle are set up before the loops. No ratio is computed here: the pairs are compared
// by their reported times.
constexpr uint32_t kFrameW = 1920, kFrameH = 1080;
constexpr uint32_t kBigW = 6000, kBigH = 4000;

const std::vector<uint8_t>& FramePixels()
{
    static const std::vector<uint8_t> px = [] {
        std::vector<uint8_t> p(size_t{kFrameW} * kFrameH * 4);
        // Bits 24 to 31 of the product become the sample, which scatters neighbouring values: i =
        // 1 gives 158, i = 2 gives 60. Every fourth byte is an opaque alpha.
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = (i % 4 == 3) ? 255 : uint8_t((i * 2654435761u) >> 24);
        return p;
    }();
    return px;
}

void BM_JpegOperationFrame(benchmark::State& state)
{
    Image image = Image::FromBitmap(FramePixels().data(), kFrameW * 4, kFrameW, kFrameH, ePixelFormat::kRGBA8,
                                    &ColorSpace::SRGB());
    // 0.55 is the counterpart of the 55 passed to tjCompress2 below; change both together or the
    // pair no longer compares.
    sJPEGOptions options{0.55, ColorSpace::SRGB().iccData()};
    for (auto _ : state) {
        std::vector<uint8_t> jpeg = JPEGFromCIOperation::Encode(image, options);
        if (jpeg.empty())
            state.SkipWithError("no JPEG");
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_JpegOperationFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

// The peer: libjpeg-turbo alone on the same pixels at the same quality.
void BM_TjCompressFrame(benchmark::State& state)
{
    tjhandle handle = tjInitCompress();
    for (auto _ : state) {
        // Given a null pointer, tjCompress2 allocates the output itself, so each pass has its own
        // buffer to release with tjFree.
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, FramePixels().data(), kFrameW, kFrameW * 4, kFrameH, TJPF_RGBX, &jpeg, &size,
                        TJSAMP_420, 55, 0) != 0)
            state.SkipWithError("tjCompress2 failed");
        benchmark::DoNotOptimize(jpeg);
        tjFree(jpeg);
    }
    tjDestroy(handle);
}
BENCHMARK(BM_TjCompressFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

const Image& BigImage()
{
    static const Image image = [] {
        std::vector<float> px(size_t{kBigW} * kBigH * 4);
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = (i % 4 == 3) ? 1.0f : float(i % 1000) / 1000.0f;
        return Image::FromBitmap(px.data(), size_t{kBigW} * 16, kBigW, kBigH, ePixelFormat::kRGBAf, nullptr);
    }();
    return image;
}

void BM_AffineCropRenderTwins(benchmark::State& state)
{
    Image recipe = BigImage()
                       .imageByApplyingTransform(AffineTransform::Rotation(0.02).Then(AffineTransform::Translation(40, -60)))
                       .imageByCroppingToRect({0, 0, kBigW, kBigH});
    // Four floats make 16 bytes a pixel and 96,000 a row; the render rectangle, the row stride and
    // this buffer must change together.
    std::vector<float> out(size_t{kBigW} * kBigH * 4);
    Context context(false);
    for (auto _ : state) {
        if (!context.render(recipe, {0, 0, kBigW, kBigH}, out.data(), size_t{kBigW} * 16, ePixelFormat::kRGBAf,
                            nullptr))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size() * 4));
}
BENCHMARK(BM_AffineCropRenderTwins)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The peer: the render's float bytes copied once, split over the threads the twins use.
void BM_MemcpyFloatBytesPerThread(benchmark::State& state)
{
    size_t bytes = size_t{kBigW} * kBigH * 16;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        std::vector<std::thread> workers;
        // Rounded up so that the shares cover every byte: with 7 threads, six copy 54,857,143
        // bytes and the last 54,857,142.
        size_t per = (bytes + threads - 1) / threads;
        for (unsigned t = 0; t < threads; ++t) {
            size_t at = per * t;
            // A share starting at or past the end copies nothing; without the test the unsigned
            // bytes - at would wrap.
            size_t n = at >= bytes ? 0 : std::min(per, bytes - at);
            // at and n are captured by value because they go out of scope before the worker may
            // have read them.
            workers.emplace_back([&, at, n] { std::memcpy(to.data() + at, from.data() + at, n); });
        }
        for (auto& w : workers)
            w.join();
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyFloatBytesPerThread)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

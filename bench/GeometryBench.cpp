// The line resizer and the quarter turn on one thread, each beside peers measured in the
// same run: 100 MP (10000 x 10000 16-bit RGB) to 2500 x 2500 and 2500 x 2500 to 1000 x 1000
// through CResize, OpenCV's resize (INTER_AREA) and libvips's vips_resize, and a memcpy of
// the source; the 90-degree turn of 100 MP beside a memcpy of its bytes and OpenCV's rotate.
// The main prints CResize over OpenCV (wanted 1.5 or less), over libvips and over memcpy
// (wanted 3 or less), and the turn over memcpy (wanted 3 or less).
#include "RatioReporter.h"
#include "core/image/BufferedImage.h"
#include "processing/lens/OrientationFilter.h"
#include "processing/lens/Resize.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Each entry keeps one ratio for both directions, 4 to 1 in the first and 2.5 to 1 in the second;
// the libvips peer needs this, as it takes a single scale worked out from the widths.
struct sSize {
    uint32_t width, height, targetWidth, targetHeight;
};
// A benchmark's Arg is an index into this table and into the two slots of Source, so a third size
// needs a third slot there.
constexpr sSize kSizes[] = {{10000, 10000, 2500, 2500}, {2500, 2500, 1000, 1000}};

// A smooth scene with some texture, 14-bit, the same for every peer.
const std::vector<uint16_t>& Source(int which)
{
    // Each scene is filled the first time it is asked for and then kept. The benchmarks ask before
    // their timed loop, so the fill stays out of the figures; the large scene holds 600,000,000
    // bytes.
    static std::vector<uint16_t> sources[2];
    std::vector<uint16_t>& s = sources[which];
    if (s.empty()) {
        const sSize& z = kSizes[which];
        s.resize(size_t(z.width) * z.height * 3);
        uint32_t r = 77;
        for (uint32_t y = 0; y < z.height; ++y)
            for (uint32_t x = 0; x < z.width; ++x) {
                // A fixed seed and a wrapping 32-bit step give the same pixels in every run.
                r = r * 1664525u + 1013904223u;
                const uint32_t base = (x * 7 + y * 3) % 12000;
                // The largest sum is 11999 + 1023 + 600 = 13622, below 16384, so a sample stays
                // within 14 bits and the cast loses nothing.
                for (uint32_t c = 0; c < 3; ++c)
                    s[(size_t(y) * z.width + x) * 3 + c] = uint16_t(base + ((r >> (8 + c * 4)) & 1023) + c * 300);
            }
    }
    return s;
}

void BM_CResize(benchmark::State& state)
{
    const sSize& z = kSizes[state.range(0)];
    const std::vector<uint16_t>& source = Source(int(state.range(0)));
    std::vector<uint16_t> out(size_t(z.targetWidth) * z.targetHeight * 3);
    CResize resize(z.width, z.height, z.targetWidth, z.targetHeight, false);
    for (auto _ : state) {
        // Every iteration starts again at source row 0, so the resizer is set up afresh for it,
        // and that cost is part of the measured time.
        resize.Init(z.width, z.height, z.targetWidth, z.targetHeight, false);
        uint32_t row = 0, produced = 0;
        while (produced < z.targetHeight) {
            bool consumed = false, ready = false;
            // One call may take in the source row, finish a target row, or do both or neither. The
            // two flags therefore move the two positions separately, and the same source row is
            // offered again until it is consumed.
            resize.ProcessLine(source.data() + size_t(row) * z.width * 3,
                               out.data() + size_t(produced) * z.targetWidth * 3, consumed, ready);
            produced += ready ? 1 : 0;
            // The position stops at the last source row, so the pointer stays inside the scene if
            // the resizer still has target rows to give after consuming it.
            if (consumed && row + 1 < z.height)
                ++row;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The bytes counted are those of the source, two a sample, in the resizers as in the memcpy,
    // so their throughputs can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

void BM_OpenCvArea(benchmark::State& state)
{
    const sSize& z = kSizes[state.range(0)];
    const std::vector<uint16_t>& source = Source(int(state.range(0)));
    // The line resizer is driven from one thread, so OpenCV is held to one as well.
    cv::setNumThreads(1);
    // The matrix wraps the scene without copying it. The cast is needed because the constructor
    // takes a plain pointer; the resize only reads through it.
    const cv::Mat in(int(z.height), int(z.width), CV_16UC3, const_cast<uint16_t*>(source.data()));
    // OpenCV allocates the result in the first iteration and reuses it afterwards, because its
    // size and type do not change.
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(int(z.targetWidth), int(z.targetHeight)), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

void BM_VipsResize(benchmark::State& state)
{
    const sSize& z = kSizes[state.range(0)];
    const std::vector<uint16_t>& source = Source(int(state.range(0)));
    vips_concurrency_set(1);
    for (auto _ : state) {
        // The image refers to the scene's memory without a copy, and the length is given in bytes,
        // hence the 2.
        VipsImage* in = vips_image_new_from_memory(source.data(), source.size() * 2, int(z.width), int(z.height), 3,
                                                   VIPS_FORMAT_USHORT);
        VipsImage* out = nullptr;
        // The scale is 2500 / 10000 = 0.25 for the first size and 1000 / 2500 = 0.4 for the
        // second. The closing nullptr ends the list of optional arguments.
        if (in == nullptr || vips_resize(in, &out, double(z.targetWidth) / z.width, nullptr) != 0) {
            state.SkipWithError(vips_error_buffer());
            break;
        }
        size_t size = 0;
        // libvips computes lazily, so the pixels are resized during this write; without it the
        // loop would time little more than building the pipeline. The buffer it returns belongs to
        // the caller and is freed below.
        void* pixels = vips_image_write_to_memory(out, &size);
        benchmark::DoNotOptimize(pixels);
        g_free(pixels);
        g_object_unref(out);
        g_object_unref(in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

void BM_MemcpySource(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source(int(state.range(0)));
    // The vector clears itself here, so its pages are already mapped when the timing starts.
    std::vector<uint16_t> copy(source.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size() * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

// The quarter turn of the 100 MP source into an image of the turned shape.
void BM_Turn90(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source(0);
    CBufferedImage in(kSizes[0].width, kSizes[0].height, 3, 0, const_cast<uint16_t*>(source.data()), false);
    // Width and height change places, as a quarter turn requires, though the first size is square
    // and both are 10000.
    auto out = CBufferedImage::New(kSizes[0].height, kSizes[0].width, 3);
    // Touched once, as the memcpy's destination is: page faults are not the turn's work.
    std::memset(out->fData, 0, source.size() * 2);
    for (auto _ : state) {
        COrientationFilter::Rotate(in, *out, 90);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

void BM_OpenCvRotate90(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source(0);
    cv::setNumThreads(1);
    const cv::Mat in(int(kSizes[0].height), int(kSizes[0].width), CV_16UC3, const_cast<uint16_t*>(source.data()));
    cv::Mat out;
    for (auto _ : state) {
        cv::rotate(in, out, cv::ROTATE_90_CLOCKWISE);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size() * 2));
}

// Arg and Repetitions become part of the reported name, such as BM_CResize/0/repeats:3. The main
// looks results up by those names, so a change here must be made there too.
BENCHMARK(BM_CResize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_OpenCvArea)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_VipsResize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MemcpySource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Turn90)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_OpenCvRotate90)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv)
{
    // libvips must be started before any other call into it, so this comes ahead of the
    // benchmarks.
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string r = "/repeats:3";
    for (const char* size : {"/0", "/1"}) {
        const std::string ours = "BM_CResize" + std::string(size) + r;
        reporter.PrintRatio(ours, "BM_OpenCvArea" + std::string(size) + r, "1.5 or less");
        reporter.PrintRatio(ours, "BM_VipsResize" + std::string(size) + r, "libvips, for comparison");
        reporter.PrintRatio(ours, "BM_MemcpySource" + std::string(size) + r, "3 or less");
    }
    // The turn has no Arg and so no index in its name; its peer is the memcpy at index 0, which
    // copies the same 100 MP scene.
    reporter.PrintRatio("BM_Turn90" + r, "BM_MemcpySource/0" + r, "3 or less");
    reporter.PrintRatio("BM_Turn90" + r, "BM_OpenCvRotate90" + r, "OpenCV, for comparison");
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}

// The save server's tile pass over a 100-megapixel render with a memory-bound test kernel
// (each tile's pixels written from their coordinates) on 1, 2, 4 and 8 threads, against the
// same kernel over the whole rectangle on one thread, in the same run.
// Wanted: one thread within 1.05x of the kernel alone; four threads at least 3x faster on
// four cores.

#include "capture/TaskServerSaveFrom3f.h"

#include "core/image/BufferedImage.h"
#include "processing/core/ImageData.h"

#include "ParallelPeer.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int32_t kWidth = 12000;
constexpr int32_t kHeight = 8334;

ResultCode Kernel(const CXRect& rect, CBufferedImage& image)
{
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        uint16_t* p = image.GetPixelPtr(0, y - rect.top);
        for (int32_t x = rect.left; x < rect.right; ++x, p += 3) {
            p[0] = uint16_t(x + y);
            p[1] = uint16_t(x - y);
            p[2] = uint16_t(x ^ y);
        }
    }
    return kVarOK;
}

CBufferedImage& Output()
{
    static CBufferedImage image(kWidth, kHeight, 3);
    return image;
}

void BM_KernelAlone(benchmark::State& state)
{
    CBufferedImage& image = Output();
    for (auto _ : state) {
        Kernel(CXRect(0, 0, kWidth, kHeight), image);
        benchmark::ClobberMemory();
    }
}

// Arg: threads.
void BM_ProcessTiles(benchmark::State& state)
{
    CTaskServerSaveFrom3f server(std::make_unique<CImageDataMacNG>(), nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    server.SetTileRenderer([](const CXRect& tile, CBufferedImage& image, sProcessParams&, CTaskQueues*, double) {
        return Kernel(tile, image);
    });
    sProcessParams params;
    params.fCrop = CXRect(0, 0, kWidth, kHeight);
    CBufferedImage& image = Output();
    for (auto _ : state) {
        if (server.ProcessTiles(nullptr, nullptr, params, image, nullptr, int32_t(state.range(0))) != kVarOK)
            state.SkipWithError("a tile failed");
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_KernelAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessTiles)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Output();
    Kernel(CXRect(0, 0, kWidth, kHeight), Output());  // every page touched before timing
    benchmark::Initialize(&argc, argv);
    RegisterParallelPeer({2, 4, 8});
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_ProcessTiles/threads:1/real_time", "BM_KernelAlone/real_time", "at most 1.05 wanted");
    for (const char* threads : {"2", "4", "8"})
        reporter.PrintRatio("BM_KernelAlone/real_time", std::string("BM_ProcessTiles/threads:") + threads + "/real_time",
                            "the speed-up; at least 3 wanted with 4 threads on 4 cores");
    for (int threads : {2, 4, 8})
        PrintParallelPeer(reporter, threads);
    return 0;
}

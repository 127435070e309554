// Transposing and tiling a 100-megapixel 16-bit image, each beside a memcpy of the same bytes
// in the same run: the transpose should stay within 3 times the copy, Tile followed by
// Untile within 2 times.
//
// Tile makes a new image each time, whose fresh pages the system must map and clear as they
// are first written; the copy peers come in both forms (into a kept buffer, and into one
// allocated for each copy as Tile allocates), and tiling in both forms too (Tile's new image,
// and TileInto a kept one), so that each form is compared with its like. Large images keep
// their pixels on huge pages, so each copy is measured into such blocks as well.
#include "RatioReporter.h"

#include "core/foundation/MemoryBuffers.h"
#include "core/image/GenImage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 11600, kHeight = 8700;  // 100.9 megapixels

CGenImage& Source()
{
    static std::unique_ptr<CGenImage> image = [] {
        auto made = std::make_unique<CGenImage>(kWidth, kHeight, 1, 1, CGenImage::kUninitialised, nullptr);
        for (uint64_t i = 0; i < uint64_t(kWidth) * kHeight; ++i)
            made->fBuffer.pUS[i] = uint16_t(i * 2654435761u >> 16);
        return made;
    }();
    return *image;
}

void Memcpy(benchmark::State& state)
{
    const CGenImage& s = Source();
    std::vector<uint8_t> target(size_t(s.GetBufferSize()));
    for (auto _ : state) {
        std::memcpy(target.data(), s.fBuffer.pV, target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(target.size()));
}

// The same copy into a block allocated for it and freed after, as Tile's image is.
void MemcpyFresh(benchmark::State& state)
{
    const CGenImage& s = Source();
    const size_t bytes = size_t(s.GetBufferSize());
    for (auto _ : state) {
        void* target = std::malloc(bytes);
        if (target == nullptr) {
            state.SkipWithError("no memory");
            break;
        }
        std::memcpy(target, s.fBuffer.pV, bytes);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        std::free(target);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The two copies again into blocks mapped on huge pages, kept and fresh, as the images'
// own large buffers are: the same pages on both sides of each comparison.
void MemcpyLarge(benchmark::State& state)
{
    const CGenImage& s = Source();
    CLargeBuffer target;
    if (!target.Allocate(size_t(s.GetBufferSize()), false)) {
        state.SkipWithError("no memory");
        return;
    }
    std::memset(target.Data(), 0, target.Size());
    for (auto _ : state) {
        std::memcpy(target.Data(), s.fBuffer.pV, target.Size());
        benchmark::DoNotOptimize(target.Data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(target.Size()));
}

void MemcpyFreshLarge(benchmark::State& state)
{
    const CGenImage& s = Source();
    const size_t bytes = size_t(s.GetBufferSize());
    for (auto _ : state) {
        CLargeBuffer target;
        if (!target.Allocate(bytes, false)) {
            state.SkipWithError("no memory");
            break;
        }
        std::memcpy(target.Data(), s.fBuffer.pV, bytes);
        benchmark::DoNotOptimize(target.Data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void Transpose(benchmark::State& state)
{
    const CGenImage& s = Source();
    CGenImage target(kHeight, kWidth, 1, 1, CGenImage::kUninitialised, nullptr);
    for (auto _ : state) {
        if (!CGenImage::TransposeInto(s, target))
            state.SkipWithError("transpose refused");
        benchmark::DoNotOptimize(target.fBuffer.pV);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

void TileUntile(benchmark::State& state)
{
    const CGenImage& s = Source();
    std::vector<uint16_t> back(size_t(kWidth) * kHeight);
    for (auto _ : state) {
        int32_t count = 0;
        std::unique_ptr<CGenImage> tiled = s.Tile(256, 256, count);
        std::unique_ptr<CGenImage> untiled =
            tiled != nullptr ? tiled->Untile(256, 256, kWidth, kHeight, back.data()) : nullptr;
        if (untiled == nullptr)
            state.SkipWithError("tiling refused");
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

// Tile into an image kept from one call to the next, then Untile into a kept buffer.
void TileUntileKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    std::vector<uint16_t> back(size_t(kWidth) * kHeight);
    int32_t count = 0;
    std::unique_ptr<CGenImage> tiled = s.Tile(256, 256, count);
    for (auto _ : state) {
        std::unique_ptr<CGenImage> untiled =
            tiled != nullptr && s.TileInto(256, 256, *tiled, count)
                ? tiled->Untile(256, 256, kWidth, kHeight, back.data())
                : nullptr;
        if (untiled == nullptr)
            state.SkipWithError("tiling refused");
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyFreshLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileUntileKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Transpose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileUntile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The operations must give back the source before their speed means anything.
    {
        CGenImage small(300, 170, 1, 1, CGenImage::kUninitialised, nullptr);
        for (int32_t i = 0; i < 300 * 170; ++i)
            small.fBuffer.pUS[i] = uint16_t(i * 7);
        std::unique_ptr<CGenImage> twice = small.Transpose()->Transpose();
        int32_t count = 0;
        std::unique_ptr<CGenImage> back = small.Tile(64, 32, count)->Untile(64, 32, 300, 170);
        if (std::memcmp(twice->fBuffer.pV, small.fBuffer.pV, 300 * 170 * 2) != 0 ||
            std::memcmp(back->fBuffer.pV, small.fBuffer.pV, 300 * 170 * 2) != 0) {
            std::printf("transpose or tiling does not give the source back\n");
            return 1;
        }
    }
    // Five repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven = repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    CMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.medians.empty() ? reporter.times : reporter.medians;
    std::printf("%s\n", reporter.medians.empty() ? "figures of the last run:" : "figures from the medians:");
    auto ratio = [&](const char* a, const char* b, double limit, const char* what) {
        const std::string x = std::string(a) + "/real_time", y = std::string(b) + "/real_time";
        if (t.count(x) && t.count(y))
            std::printf("%s / %s: %.2f (at most %.0f wanted; %s)\n", b, a, t[y] / t[x], limit, what);
    };
    ratio("Memcpy", "Transpose", 3, "both into kept buffers");
    ratio("Memcpy", "TileUntile", 2, "Tile's new image against a kept buffer");
    ratio("MemcpyFresh", "TileUntile", 2, "Tile's new image against a copy into a new block");
    ratio("Memcpy", "TileUntileKept", 2, "both into kept buffers");
    ratio("MemcpyLarge", "Transpose", 3, "both into kept huge-page buffers");
    ratio("MemcpyLarge", "TileUntile", 2, "Tile's new image against a kept huge-page buffer");
    ratio("MemcpyFreshLarge", "TileUntile", 2, "Tile's new image against a copy into a new huge-page block");
    ratio("MemcpyLarge", "TileUntileKept", 2, "both into kept buffers, the copy's on huge pages");
    return 0;
}

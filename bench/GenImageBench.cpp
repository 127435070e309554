// Transposing and tiling a 100-megapixel 16-bit image, each beside a memcpy of the same bytes
// in the same run: the transpose should stay within 3 times the copy, Tile followed by
// Untile within 2 times.
//
// Tile and Untile each move every byte of the image once, so the pair moves it twice. The
// pair is printed against three peers: one copy of the image into a kept buffer (the figure
// asked for); the two copies the pair makes, each into the kind of memory its operation
// writes (Tile a new image, whose fresh pages the system must map and clear as they are
// first written; Untile here the caller's kept buffer), the second copy reading the first's
// output as Untile reads Tile's; and, for the forms that write into kept memory (Untile into
// the caller's buffer, TileInto into a kept image), two copies into kept buffers. Each
// operation is also printed against its own copy. Large images keep their pixels in mapped
// blocks offered huge pages, so the copies into new or kept images use such blocks too.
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

// The two copies Tile and Untile make: the image into a new block, as Tile's image is, then
// that block into a kept buffer, as Untile into the caller's buffer.
void CopyTwiceNewThenKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    const size_t bytes = size_t(s.GetBufferSize());
    std::vector<uint8_t> kept(bytes);
    for (auto _ : state) {
        CLargeBuffer fresh;
        if (!fresh.Allocate(bytes, false)) {
            state.SkipWithError("no memory");
            break;
        }
        std::memcpy(fresh.Data(), s.fBuffer.pV, bytes);
        std::memcpy(kept.data(), fresh.Data(), bytes);
        benchmark::DoNotOptimize(kept.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(bytes));
}

// The same two copies into kept blocks: a kept huge-page block, as TileInto's kept image, then
// a kept buffer, as Untile's.
void CopyTwiceKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    const size_t bytes = size_t(s.GetBufferSize());
    std::vector<uint8_t> kept(bytes);
    CLargeBuffer middle;
    if (!middle.Allocate(bytes, false)) {
        state.SkipWithError("no memory");
        return;
    }
    std::memset(middle.Data(), 0, bytes);
    for (auto _ : state) {
        std::memcpy(middle.Data(), s.fBuffer.pV, bytes);
        std::memcpy(kept.data(), middle.Data(), bytes);
        benchmark::DoNotOptimize(kept.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(bytes));
}

constexpr int32_t kTile = 256;

void TileNew(benchmark::State& state)
{
    const CGenImage& s = Source();
    for (auto _ : state) {
        int32_t count = 0;
        std::unique_ptr<CGenImage> tiled = s.Tile(kTile, kTile, count);
        if (tiled == nullptr)
            state.SkipWithError("tiling refused");
        benchmark::DoNotOptimize(tiled.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

void TileKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    int32_t count = 0;
    std::unique_ptr<CGenImage> tiled = s.Tile(kTile, kTile, count);
    if (tiled == nullptr) {
        state.SkipWithError("tiling refused");
        return;
    }
    for (auto _ : state) {
        if (!s.TileInto(kTile, kTile, *tiled, count))
            state.SkipWithError("tiling refused");
        benchmark::DoNotOptimize(tiled->fBuffer.pV);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

// Untile into the caller's buffer, kept from one call to the next.
void UntileKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    int32_t count = 0;
    std::unique_ptr<CGenImage> tiled = s.Tile(kTile, kTile, count);
    std::vector<uint16_t> back(size_t(kWidth) * kHeight);
    for (auto _ : state) {
        std::unique_ptr<CGenImage> untiled =
            tiled != nullptr ? tiled->Untile(kTile, kTile, kWidth, kHeight, back.data()) : nullptr;
        if (untiled == nullptr)
            state.SkipWithError("untiling refused");
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

// Tile's new image, then Untile into the caller's kept buffer.
void TileUntile(benchmark::State& state)
{
    const CGenImage& s = Source();
    std::vector<uint16_t> back(size_t(kWidth) * kHeight);
    for (auto _ : state) {
        int32_t count = 0;
        std::unique_ptr<CGenImage> tiled = s.Tile(kTile, kTile, count);
        std::unique_ptr<CGenImage> untiled =
            tiled != nullptr ? tiled->Untile(kTile, kTile, kWidth, kHeight, back.data()) : nullptr;
        if (untiled == nullptr)
            state.SkipWithError("tiling refused");
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.GetBufferSize()));
}

// TileInto a kept image, then Untile into a kept buffer.
void TileUntileKept(benchmark::State& state)
{
    const CGenImage& s = Source();
    std::vector<uint16_t> back(size_t(kWidth) * kHeight);
    int32_t count = 0;
    std::unique_ptr<CGenImage> tiled = s.Tile(kTile, kTile, count);
    for (auto _ : state) {
        std::unique_ptr<CGenImage> untiled =
            tiled != nullptr && s.TileInto(kTile, kTile, *tiled, count)
                ? tiled->Untile(kTile, kTile, kWidth, kHeight, back.data())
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
BENCHMARK(CopyTwiceNewThenKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopyTwiceKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Transpose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UntileKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileUntile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileUntileKept)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    auto ratio = [&](const char* a, const char* b, const char* limit, const char* what) {
        const std::string x = std::string(a) + "/real_time", y = std::string(b) + "/real_time";
        if (t.count(x) && t.count(y))
            std::printf("  %-16s / %-20s %5.2f  %s%s\n", b, a, t[y] / t[x], limit, what);
    };
    std::printf("Transpose (one move of the image):\n");
    ratio("Memcpy", "Transpose", "[at most 3] ", "both into kept buffers");
    ratio("MemcpyLarge", "Transpose", "", "both into kept buffers, the copy's on huge pages");
    std::printf("Tile + Untile (two moves of the image; Tile into a new image, Untile into the caller's buffer):\n");
    ratio("Memcpy", "TileUntile", "[at most 2] ",
          "(a) against one copy of the image into a kept buffer");
    ratio("CopyTwiceNewThenKept", "TileUntile", "",
          "(b) against the two copies the pair makes: into a new huge-page block, then that into a kept buffer");
    std::printf("Tile + Untile into kept memory (Untile into the caller's buffer; in place of Tile, its copy step\n"
                "TileInto on a kept image):\n");
    ratio("Memcpy", "TileUntileKept", "", "(a) against one copy into a kept buffer");
    ratio("CopyTwiceKept", "TileUntileKept", "", "(c) against two copies into kept buffers (huge-page, then plain)");
    std::printf("Each operation against a copy into the same kind of memory:\n");
    ratio("MemcpyFreshLarge", "TileNew", "", "Tile's new image / a copy into a new huge-page block");
    ratio("MemcpyLarge", "TileKept", "", "TileInto a kept image / a copy into a kept huge-page block");
    ratio("Memcpy", "UntileKept", "", "Untile into the caller's buffer / a copy into a kept buffer");
    return 0;
}

// Transposing and tiling a 100-megapixel 16-bit image, each beside a memcpy of the same bytes
// in the same run: the transpose should stay within 3 times the copy, Tile followed by
// Untile within 2 times.
#include "RatioReporter.h"

#include "core/image/GenImage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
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
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* a, const char* b, double limit) {
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (at most %.0f wanted)\n", b, a, reporter.times[b] / reporter.times[a], limit);
    };
    ratio("Memcpy/real_time", "Transpose/real_time", 3);
    ratio("Memcpy/real_time", "TileUntile/real_time", 2);
    return 0;
}

// The multi-shot merge of a sixteen-shot capture of 50 merged megapixels (4096 x 3072 sensor
// pixels a shot): one levelled shot merged into the RGB buffer, and the histogram fill of one
// shot, each beside a memcpy of the bytes it touches on one thread. The merge reads the shot
// and writes every other pixel of every other merged row (whole cache lines of those rows);
// the fill reads the shot and clears 1 MiB of counters.

#include "RatioReporter.h"

#include "core/image/RawImageBuffer.h"
#include "processing/multishot/MultiShot.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 4096, kHeight = 3072;
constexpr int32_t kMergedWidth = 2 * kWidth, kMergedHeight = 2 * kHeight;

// A smooth scene with a little noise, as a shot of a real subject is.
std::vector<uint16_t> ShotPlane(int32_t shot)
{
    std::vector<uint16_t> plane(size_t(kWidth) * kHeight);
    uint32_t seed = 12345u + uint32_t(shot);
    for (int32_t r = 0; r < kHeight; ++r)
        for (int32_t c = 0; c < kWidth; ++c) {
            seed = seed * 1664525u + 1013904223u;
            plane[size_t(r) * kWidth + c] = uint16_t(2000 + 6 * (r + c) + (seed >> 26) + 13 * shot);
        }
    return plane;
}

struct sFixture {
    std::vector<uint16_t> plane = ShotPlane(0);
    std::unique_ptr<CRawImageBuffer> raw;
    std::vector<uint16_t> merged;
    std::unique_ptr<CMultiShot> merge;

    sFixture()
    {
        raw = std::make_unique<CRawImageBuffer>(kWidth, kHeight, nullptr);
        raw->SetRawData(plane.data());
        merged.assign(size_t(kMergedWidth) * kMergedHeight * 3, CMultiShot::kEmpty);
        merge = std::make_unique<CMultiShot>(2, true, false);
        merge->SetBuffer(merged.data(), 3 * kMergedWidth, kMergedWidth, kMergedHeight);
        // The reference histograms make the later shots take the levelled path.
        merge->fHistogramStretch = std::make_unique<CHistogramStretch>(*raw);
        for (int32_t i = 4; i < 64; ++i)
            merge->fHsOffset[i] = -13, merge->fHsMul[i] = 1021, merge->fHsDiv[i] = 1000;
    }
};

sFixture& Fixture()
{
    static sFixture fixture;
    return fixture;
}

// Bytes the merge of one shot touches: the shot, and half the merged buffer's rows.
constexpr size_t kMergeBytes = size_t(kWidth) * kHeight * 2 + size_t(kMergedWidth) * kMergedHeight * 3;
// Bytes the histogram fill touches: the shot and the counters.
constexpr size_t kFillBytes = size_t(kWidth) * kHeight * 2 + size_t(4) * 65536 * 4;

void MergeShot(benchmark::State& state)
{
    sFixture& f = Fixture();
    int32_t shot = 1;
    for (auto _ : state) {
        f.merge->fShotIndex = int16_t(shot);
        benchmark::DoNotOptimize(f.merge->MergeShot(f.raw.get(), nullptr, true));
        shot = shot % 15 + 1;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMergeBytes));
}

void HistogramFill(benchmark::State& state)
{
    sFixture& f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.merge->fHistogramStretch->Fill(*f.raw));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFillBytes));
}

void Memcpy(benchmark::State& state, size_t bytes)
{
    std::vector<uint8_t> from(bytes, 7), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void MemcpyMergeBytes(benchmark::State& state) { Memcpy(state, kMergeBytes); }
void MemcpyFillBytes(benchmark::State& state) { Memcpy(state, kFillBytes); }

BENCHMARK(MergeShot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyMergeBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HistogramFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyFillBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("MergeShot/real_time", "MemcpyMergeBytes/real_time", "at most 3 wanted");
    reporter.PrintRatio("HistogramFill/real_time", "MemcpyFillBytes/real_time", "at most 3 wanted");
    return 0;
}

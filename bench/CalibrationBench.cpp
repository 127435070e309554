// Building the QF calibration engine from a calibration block of a 9044 x 7170 back (16-bit
// pixel array, column offsets, dark lines, diffusion table, bad columns, gain grid), beside
// a memcpy of the same block. The engine should stay within 3x of the copy.

#include "RatioReporter.h"

#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "support/CalibrationBlockBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kWidth = 9044;
constexpr uint16_t kHeight = 7170;
constexpr uint16_t kDarkLines = 16;

// Made once and shared, so engine and memcpy are measured on identical bytes.
const std::vector<uint8_t>& Block()
{
    static const std::vector<uint8_t> block = [] {
        lgtest::CalibrationBlockBuilder b(19, kWidth, kHeight);
        b.Set16(56, kDarkLines).Set16(160, 2).Set8(41, 14);
        b.AddWords(104, std::vector<uint16_t>(kWidth, 2048 + 3));
        b.AddWords(88, std::vector<uint16_t>(size_t(kDarkLines) * kWidth, 520));
        b.AddWords(96, std::vector<uint16_t>(size_t(kHeight) * 15, 7));
        b.AddWords(108, {2, 100, 4, 10, 0, 200, 9, 0, 0});
        // Sixteen header words, then 36 x 28 x 4 = 4032 entries; resize fills only the new ones
        // with 4000 and keeps the header. The 36 and 28 in the header must match the resize.
        std::vector<uint16_t> grid = {1, 256, 256, 36, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        grid.resize(16 + 36 * 28 * 4, 4000);
        b.AddWords(144, grid);
        // The pixel array last, written in place: groups of offset, offset, gain, gain.
        std::vector<uint8_t> bytes = b.Bytes();
        const size_t at = bytes.size();
        bytes.resize(at + size_t(kWidth) * kHeight * 4);
        uint8_t* p = bytes.data() + at;
        // Each 8-byte group covers two pixels, hence half the pixel count.
        for (size_t i = 0; i < size_t(kWidth) * kHeight / 2; ++i, p += 8) {
            // The low bits of i vary the values around 2048 and 32768: i = 5 gives 2053, 2043,
            // 32773, 32763.
            const uint16_t v[4] = {uint16_t(2048 + (i & 15)), uint16_t(2048 - (i & 7)), uint16_t(32768 + (i & 255)),
                                   uint16_t(32768 - (i & 127))};
            std::memcpy(p, v, 8);
        }
        // The array was appended behind the builder's back, so its start and the new total size
        // are written in by hand, low byte first. This has to follow the resize, which sets the
        // final size.
        for (int i = 0; i < 4; ++i) {
            bytes[92 + i] = uint8_t(at >> (8 * i));
            bytes[4 + i] = uint8_t(bytes.size() >> (8 * i));
        }
        return bytes;
    }();
    return block;
}

void BM_Engine(benchmark::State& state)
{
    std::vector<uint8_t> block = Block();
    for (auto _ : state) {
        // A new stream for each iteration, so that every engine reads the block from its start.
        // Building and destroying both objects is part of the measured time.
        CStreamDirectMemory stream(block.data(), block.size());
        RawCorrection::CQubrixQFCalibration engine(stream, block.size(), 0, nullptr, 0);
        benchmark::DoNotOptimize(engine.GetGainArray().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_Engine)->Name("Engine/9044x7170")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint8_t>& block = Block();
    for (auto _ : state) {
        // Allocated inside the loop, so the yardstick includes obtaining and zero-filling the
        // memory as well as the copy.
        std::vector<uint8_t> copy(block.size());
        std::memcpy(copy.data(), block.data(), block.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_Memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The limit of 3 is only printed next to the ratio; exceeding it doesn't change the exit code.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    // The keys are the registered names plus the suffix that UseRealTime adds, and must change
    // together with them.
    if (t.count("Engine/9044x7170/real_time") != 0 && t.count("memcpy/real_time") != 0)
        std::printf("%-28s / %-16s = %.2f (limit 3)\n", "Engine/9044x7170", "memcpy",
                    t["Engine/9044x7170/real_time"] / t["memcpy/real_time"]);
    benchmark::Shutdown();
    return 0;
}

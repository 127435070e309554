// Decoding one 4096 × 2160 raw-video frame of 6-bit codes: the vector path beside the
// per-sample rule and a memcpy of the decoded frame, in the same run. The vector path must be
// at least 3 times the per-sample rule and take under 1/30 s on one core. The frame is made
// once: random codes over a window inside a crop of the frame, coefficients near a camera's.

#include "camera/device/RawVideoCodec.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Times three loops over one shared frame and prints how they compare. Frame() builds the codec
// settings, the coded bytes and the output buffer on first use; Decode runs either path over them,
// and CopyOfTheOutput copies that same output buffer. The reporter collects times under the
// benchmark names, which main looks up. The limits are only printed: the exit code is 0 whatever
// the ratios.
constexpr int kWidth = 4096, kHeight = 2160;

struct sFrame {
    CRawVideoCodec codec;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> out;

    // The vector zero-fills the output here, so its pages are touched before a timed decode writes
    // to them.
    sFrame() : out(size_t(kWidth) * kHeight)
    {
        const int16_t class0[3] = {9568, 20767, 2205};
        const int16_t class1[7] = {-1904, 4135, -7908, -1318, -4453, 26666, 17420};
        const int16_t class2[3] = {10213, 17894, 4462};
        // No lengths are passed, so each array must hold as many coefficients as its class needs:
        // seven for class 1, three for the others. Classes 0 and 2 share one set.
        codec.SetCoefficients(0, class0);
        codec.SetCoefficients(1, class1);
        codec.SetCoefficients(2, class0);
        codec.SetCoefficients(3, class2);
        std::vector<int16_t> table(64);
        // A signed square law with one entry for each 6-bit code: code 0 gives -31 * 31 * 2 =
        // -1922, code 31 gives 0 and code 63 gives 32 * 32 * 2 = 2048, all within int16_t.
        for (int k = 0; k < 64; ++k)
            table[size_t(k)] = int16_t((k - 31) * std::abs(k - 31) * 2);
        codec.SetResidualTable(table.data(), table.size());
        codec.SetBits(6, 12);
        codec.SetPredictionWindow(16, kWidth - 16, 8, kHeight - 8);
        codec.SetSize(kWidth, kHeight);
        // The length is asked of the codec once bits and size are set, so it follows any change to
        // them.
        bytes.resize(codec.FrameBytes());
        // The fixed seed gives the same codes in each run.
        std::mt19937 random(4096);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
    }
};

sFrame& Frame()
{
    static sFrame frame;
    return frame;
}

void Decode(benchmark::State& state, bool vector)
{
    sFrame& f = Frame();
    for (auto _ : state) {
        // Both paths get the same arguments, so the times differ by the path alone.
        const bool ok = vector ? f.codec.DecodeFrame(f.out.data(), f.bytes.data(), f.bytes.size(), kWidth, kHeight,
                                                     true, nullptr)
                               : f.codec.DecodeFramePerSample(f.out.data(), f.bytes.data(), f.bytes.size(), kWidth,
                                                              kHeight, true, nullptr);
        if (!ok)
            state.SkipWithError("the frame did not decode");
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    // Counts decoded bytes, 4096 * 2160 * 2 = 17694720 an iteration, so the rate compares directly
    // with the memcpy's.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.out.size() * 2));
}

void VectorPath(benchmark::State& state) { Decode(state, true); }
void PerSampleRule(benchmark::State& state) { Decode(state, false); }

void CopyOfTheOutput(benchmark::State& state)
{
    sFrame& f = Frame();
    std::vector<uint16_t> copy(f.out.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), f.out.data(), f.out.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.out.size() * 2));
}

BENCHMARK(VectorPath)->Unit(benchmark::kMillisecond);
BENCHMARK(PerSampleRule)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyOfTheOutput)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto vector = reporter.times.find("VectorPath");
    const auto sample = reporter.times.find("PerSampleRule");
    const auto copy = reporter.times.find("CopyOfTheOutput");
    // A benchmark left out by a command-line filter has no entry, hence the lookups are checked
    // before dividing.
    if (vector != reporter.times.end() && sample != reporter.times.end() && vector->second > 0) {
        std::printf("per-sample rule / vector path: %.2f (at least 3)\n", sample->second / vector->second);
        std::printf("vector path: %.2f ms a frame (limit 33.33 ms)\n", vector->second);
    }
    if (vector != reporter.times.end() && copy != reporter.times.end() && copy->second > 0)
        std::printf("vector path / memcpy of the output: %.2f\n", vector->second / copy->second);
    benchmark::Shutdown();
    return 0;
}

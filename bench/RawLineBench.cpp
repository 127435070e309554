// The per-line raw correction on a synthetic 64-megapixel frame in memory: the full
// two-channel CCD correction with every switch, the gain forms with and without their SSE2
// kernels, and the spike clamp with the noise-spot filter, each beside a memcpy of the same
// lines. main prints each operation's time over memcpy (limit 3) and each scalar gain
// form's time over its SSE2 form (at least 2).

#include "RatioReporter.h"

#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/LineCorrection.h"
#include "processing/rawcorrection/LineFilters.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 8192;
constexpr int32_t kHeight = 8192;
// 8192 x 8192 = 67,108,864 pixels, so each 16-bit plane takes 128 MiB.
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// A smooth frame with a little noise, a dark band at the top (where the spot filter works)
// and a few saturated pixels.
struct sFrame {
    std::vector<uint16_t> source, destination;
    std::vector<int16_t> signedSource;
    std::vector<int8_t> dark, gain;
    std::vector<int16_t> columns;
    std::vector<uint16_t> table;
    // Sized for one bit per column, 8192 / 32 = 256 words, which needs a width divisible by 32.
    // The constructor leaves every word at zero.
    std::vector<uint32_t> bits;
    sQFCalibrationHeader header{};

    sFrame()
        : source(kPixels), destination(kPixels), signedSource(kPixels), dark(kPixels), gain(kPixels),
          columns(kWidth), table(65536), bits(size_t(kWidth / 32))
    {
        // The fixed seed gives the same frame in every run, so times from different runs can be
        // compared.
        std::mt19937 random(3);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                const size_t i = size_t(y) * kWidth + x;
                // One draw serves the whole pixel: the full value gives the noise and the
                // saturated pixels, the value shifted by 8 the dark entry and by 16 the gain
                // entry.
                const uint32_t r = random();
                // The top 2048 lines are flat at 300. Below them the level climbs from 1000 in the
                // first column to 8999 in the last; 8000 * 8191 still fits in 32 bits.
                const int32_t level = y < kHeight / 4 ? 300 : 1000 + (8000 * x) / kWidth;
                // About one pixel in 4099 is saturated. The noise runs from -20 to 20, so the
                // lowest value is 280 and the cast to unsigned never sees a negative number.
                source[i] = r % 4099 == 0 ? 65535 : uint16_t(level + int32_t(r % 41) - 20);
                // Halving first keeps the result within int16_t: 65535 becomes 32767 - 512 =
                // 32255, and 280 becomes -372. BM_Gain passes the same 512 to ApplySignedLineGain.
                signedSource[i] = int16_t(source[i] / 2 - 512);
                // The shift leaves 24 bits, so the conversion to int32_t stays positive and the
                // remainder gives -3 to 3. The gain below gets -10 to 10 in the same way.
                dark[i] = int8_t(int32_t(r >> 8) % 7 - 3);
                gain[i] = int8_t(int32_t(r >> 16) % 21 - 10);
            }
        }
        for (int32_t x = 0; x < kWidth; ++x)
            columns[size_t(x)] = int16_t(x % 5);
        // A curve that never falls and cannot overflow: 6400 maps to 6300 and 65535 to 64512.
        for (int32_t i = 0; i < 65536; ++i)
            table[size_t(i)] = uint16_t(i - i / 64);
        header.fGainShift = 12;
        header.fChannelGains[0] = 4096;
        header.fChannelGains[1] = 4300;
        header.fChannelGains[2] = 3900;
        header.fGainOffset = 32768;
        header.fGainScale = 40;
        header.fSmearStart = 20;
        header.fSmearStartRight = 30;
        header.fSmearStep = 1;
        header.fSmearStepRight = 1;
    }
    // y must lie in 0 to kHeight - 1, as neither accessor checks it.
    const uint16_t* Line(int32_t y) const { return source.data() + size_t(y) * kWidth; }
    uint16_t* Out(int32_t y) { return destination.data() + size_t(y) * kWidth; }
};

// Built on the first call and shared by all the benchmarks, which call it before their timed
// loops, so the filling is not measured. The destination keeps what the previous benchmark wrote.
sFrame& Frame()
{
    static sFrame frame;
    return frame;
}

void Finish(benchmark::State& state)
{
    benchmark::DoNotOptimize(Frame().destination.data());
    benchmark::ClobberMemory();
    // One iteration counts as one pass over a 16-bit plane, 134,217,728 bytes, whatever other
    // planes the operation reads.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(uint16_t)));
}

void BM_Memcpy(benchmark::State& state)
{
    sFrame& f = Frame();
    for (auto _ : state) {
        // Copies line by line, like the corrections it is compared with, and not as one block.
        for (int32_t y = 0; y < kHeight; ++y)
            std::memcpy(f.Out(y), f.Line(y), size_t(kWidth) * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    Finish(state);
}
// UseRealTime adds "/real_time" to the reported name, and main looks the time up under that full
// name.
BENCHMARK(BM_Memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CcdLineDual(benchmark::State& state)
{
    sFrame& f = Frame();
    const uint16_t black[2] = {200, 210}, second[2] = {3, 4};
    const uint16_t* tables[2] = {f.table.data(), f.table.data()};
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            // The dark and gain planes cover the whole frame and advance with the line; the
            // columns and bits are one line long and serve every line.
            const size_t at = size_t(y) * kWidth;
            CorrectCcdLineDual(y, f.Out(y), f.Line(y), kWidth, black, 0x1FE, 900, second, f.columns.data(),
                               f.bits.data(), f.dark.data() + at, f.gain.data() + at, tables, f.header);
        }
    }
    Finish(state);
}
BENCHMARK(BM_CcdLineDual)->Name("CorrectCcdLineDual/all")->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 1: the SSE2 kernels, 0: the scalar code.
template <int kForm>
void BM_Gain(benchmark::State& state)
{
    sFrame& f = Frame();
    // The SIMD switch outlives this function, so its state is saved here and put back after the
    // loop; otherwise a scalar run would leave the kernels off for the benchmarks after it.
    const bool wasEnabled = GetSimdEnabled();
    SetSimdEnabled(state.range(0) != 0);
    const int32_t gains[2] = {17000, 19000};
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            // kForm is a template argument, so the compiler can drop the other cases and the
            // choice need not cost anything per line.
            switch (kForm) {
            case 0:
                ApplyLineGainMarked(f.Out(y), f.Line(y), f.bits.data(), kWidth, 0, 200, gains);
                break;
            case 1:
                ApplyLineGain(f.Out(y), f.Line(y), kWidth, 0, 200, gains);
                break;
            case 2:
                // Reads and writes the destination, so its input is whatever the previous pass
                // left there, not the source.
                ApplyLineGainInPlace(f.Out(y), kWidth, 200, gains);
                break;
            default:
                ApplySignedLineGain(f.Out(y), f.signedSource.data() + size_t(y) * kWidth, 512, f.bits.data(), kWidth,
                                    0, gains);
                break;
            }
        }
    }
    SetSimdEnabled(wasEnabled);
    Finish(state);
}
BENCHMARK(BM_Gain<0>)->Name("ApplyLineGainMarked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gain<1>)->Name("ApplyLineGain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gain<2>)->Name("ApplyLineGainInPlace")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gain<3>)->Name("ApplySignedLineGain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The delayed filters as the owners run them: the spike clamp in place two lines behind,
// the spot filter into a ring slot four lines behind.
void BM_SpikesAndSpots(benchmark::State& state)
{
    sFrame& f = Frame();
    // Every line's filter result overwrites the same slot, so the frame is not changed by it.
    std::vector<uint16_t> slot(static_cast<size_t>(kWidth));
    for (auto _ : state) {
        // The clamp changes the frame in place, so each iteration needs a fresh copy of the
        // source, made while the clock is stopped.
        state.PauseTiming();
        std::memcpy(f.destination.data(), f.source.data(), kPixels * sizeof(uint16_t));
        state.ResumeTiming();
        for (int32_t y = 4; y < kHeight - 4; ++y) {
            ClampLineSpikes(f.Out(y - 2), f.Out(y - 2), kWidth, nullptr, kWidth);
            FilterNoiseSpots(slot.data(), f.Out(y), kWidth, kWidth, 5);
        }
        benchmark::DoNotOptimize(slot.data());
    }
    Finish(state);
}
BENCHMARK(BM_SpikesAndSpots)->Name("ClampSpikes+FilterNoiseSpots")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    // Prints nothing when either time is absent, as after a run with a filter. Asking count first
    // also keeps t[...] from adding a zero entry and dividing by it.
    const auto ratio = [&](const std::string& a, const std::string& b, const char* limit) {
        if (t.count(a) != 0 && t.count(b) != 0)
            std::printf("%-40s / %-34s = %.2f (%s)\n", a.c_str(), b.c_str(), t[a] / t[b], limit);
    };
    const std::string memcpyTime = "memcpy/real_time";
    ratio("CorrectCcdLineDual/all/real_time", memcpyTime, "limit 3");
    ratio("ClampSpikes+FilterNoiseSpots/real_time", memcpyTime, "limit 3");
    for (const char* form : {"ApplyLineGainMarked", "ApplyLineGain", "ApplyLineGainInPlace", "ApplySignedLineGain"}) {
        const std::string name(form);
        // The two ratios read in opposite directions: the SSE2 form over memcpy should be small,
        // the scalar form over SSE2 large. With 40 ms for memcpy, 100 for SSE2 and 250 for scalar,
        // both print 2.50.
        ratio(name + "/1/real_time", memcpyTime, "limit 3");
        ratio(name + "/0/real_time", name + "/1/real_time", "at least 2");
    }
    benchmark::Shutdown();
    return 0;
}

// The camera data of an 8384 x 6304 capture: the correction loop without a calibration
// engine (chunked copy into the destination) beside a memcpy of the same bytes (at most
// 1.2 x wanted), and the preview built from the corrected pixels beside a plain summing pass
// over the samples (at most 2 x wanted), in the same run.

#include "RatioReporter.h"
#include "camera/control/CameraData.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 8384;
constexpr int32_t kHeight = 6304;

// The lambda fills the static buffer on the first call only, so the four benchmarks share one set
// of samples. The fixed seed gives the same values in every run, and the mask keeps them within 0
// to 16383.
std::vector<uint16_t>& Raw()
{
    static std::vector<uint16_t> raw = [] {
        std::vector<uint16_t> r(size_t(kWidth) * kHeight);
        std::mt19937 random(3);
        for (uint16_t& s : r)
            s = uint16_t(random() & 0x3FFF);
        return r;
    }();
    return raw;
}

void CopyRaw(benchmark::State& state)
{
    std::vector<uint16_t>& raw = Raw();
    std::vector<uint16_t> copy(raw.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), raw.data(), raw.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        // The buffer's address has been handed out above, so this makes the compiler assume the
        // copied bytes are read; without the pair it could drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size() * 2));
}

void CorrectAndCopyWithoutEngine(benchmark::State& state)
{
    std::vector<uint16_t>& raw = Raw();
    std::vector<uint16_t> destination(raw.size());
    CRawTiffHeader header;
    // Built once before the loop, so that only the call itself is timed.
    CameraControl::CCameraData data(nullptr, false, &header);
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts from true, whatever the call leaves in
        // it.
        bool decoderDone = true;
        bool ok = data.CorrectAndCopy(destination.data(), raw.data(), CXPoint(kWidth, kHeight), 0, true, nullptr,
                                      nullptr, decoderDone, nullptr, nullptr, nullptr, nullptr, false);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size() * 2));
}

void SumSamples(benchmark::State& state)
{
    std::vector<uint16_t>& raw = Raw();
    for (auto _ : state) {
        // The sum needs 64 bits: 52,852,736 samples of up to 16383 can reach about 8.7e11, far
        // beyond a 32-bit range.
        uint64_t sum = 0;
        for (uint16_t s : raw)
            sum += s;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size() * 2));
}

void BuildPreview(benchmark::State& state)
{
    CRawTiffHeader header;
    CRawImageFileData::SetRawSize(&header, CXPoint(kWidth, kHeight));
    // The crop covers the whole frame, so it leaves no sample out, and the white level below is
    // the largest value the mask in Raw() lets through.
    CRawImageFileData::SetRawCrop(&header, CXRect(0, 0, kWidth, kHeight));
    CRawImageFileData::SetWhiteLevel(&header, 16383);
    CameraControl::CCameraData data(nullptr, false, &header);
    for (auto _ : state) {
        bool ok = data.BuildPreview(Raw().data(), nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Raw().size() * 2));
}

BENCHMARK(CopyRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(CorrectAndCopyWithoutEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(SumSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildPreview)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Prints a ratio only when both benchmarks ran, since a filter on the command line can leave
    // one out. The result is only printed: the exit code stays 0 above the wanted limit too.
    auto ratio = [&](const char* a, const char* b, double wanted) {
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (at most %.1f wanted)\n", a, b, reporter.times[a] / reporter.times[b], wanted);
    };
    ratio("CorrectAndCopyWithoutEngine", "CopyRaw", 1.2);
    ratio("BuildPreview", "SumSamples", 2.0);
    return 0;
}

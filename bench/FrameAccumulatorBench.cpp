// A large frame from the host (a data element of 60 MiB, as a settings or file payload
// would be) cut out of 64 KiB pipe chunks by the message accumulator, beside a memcpy of
// the same bytes: the accumulator should cost a few copies of the frame, not more.
#include "app/AgLuaTE.h"
#include "app/RoduduFrame.h"
#include "app/RoduduMessageAccumulator.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr size_t kPayload = 60u << 20;
constexpr size_t kChunk = 64 * 1024;

const std::vector<uint8_t>& BigFrame()
{
    static const std::vector<uint8_t> frame = [] {
        std::vector<uint8_t> payload(kPayload);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 31 + 7);
        AgLuaTEData data(payload.data(), int32_t(payload.size()));
        return BuildRoduduFrame(AgLuaTEString("setSettings"), 42, &data);
    }();
    return frame;
}

void BM_AccumulateBigFrame(benchmark::State& state)
{
    const std::vector<uint8_t>& frame = BigFrame();
    for (auto _ : state) {
        AgRCMessageAccumulator accumulator;
        for (size_t at = 0; at < frame.size(); at += kChunk)
            accumulator.formMessagesWithData(std::span(frame).subspan(at, std::min(kChunk, frame.size() - at)));
        auto message = accumulator.getNextMessage();
        if (!message)
            state.SkipWithError("no message");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_AccumulateBigFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

// The peer: the frame's bytes copied once in the same chunks into a buffer of their size.
void BM_CopyBigFrame(benchmark::State& state)
{
    const std::vector<uint8_t>& frame = BigFrame();
    for (auto _ : state) {
        std::vector<uint8_t> copy(frame.size());
        for (size_t at = 0; at < frame.size(); at += kChunk)
            std::memcpy(copy.data() + at, frame.data() + at, std::min(kChunk, frame.size() - at));
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_CopyBigFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

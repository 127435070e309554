// The RGB 8-bit and grey 8-bit line handlers over a 100-megapixel render (10,000 lines of
// 10,000 pixels) written into memory, beside a memcpy of the lines' bytes into the same
// memory in the same run: each handler within 3 times the copy is wanted.

#include "RatioReporter.h"
#include "core/foundation/Stream.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ImageData.h"
#include "processing/core/LineHandler.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWidth = 10000;
constexpr uint32_t kLines = 10000;

// Writes into a ring of 64 MiB: the render's output goes to memory without holding it whole.
class CRingStream : public CStream {
public:
    CRingStream() : fBytes(size_t(64) << 20) {}
    void ReadBytes(void*, size_t) override {}
    int32_t WriteBytes(const void* src, size_t count) override
    {
        if (fPos + count > fBytes.size())
            fPos = 0;
        std::memcpy(fBytes.data() + fPos, src, count);
        fPos += count;
        return 0;
    }
    void SetPosition(uint64_t offset) override { fPos = size_t(offset); }
    uint64_t GetPosition() override { return fPos; }
    void Flush() override {}
    uint64_t GetSize() override { return fBytes.size(); }
    void SetSize(uint64_t) override {}
    std::vector<uint8_t> fBytes;
    size_t fPos = 0;
};

std::vector<uint16_t> RenderedLine()
{
    std::vector<uint16_t> line(size_t(kWidth) * 3);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = uint16_t((i * 2654435761u) & 0x3FFF);
    return line;
}

void Handler(benchmark::State& state, uint32_t mode)
{
    CImageCorrection correction;
    correction.SetMode(mode);
    CImageDataMacNG data;
    data.SetCurrentCorrection(&correction);
    CRingStream stream;
    const std::vector<uint16_t> rendered = RenderedLine();
    std::vector<uint16_t> line(rendered.size());
    for (auto _ : state) {
        std::unique_ptr<CLineHandler> handler = data.NewLineHandler(&stream, kWidth);
        for (uint32_t y = 0; y < kLines; ++y) {
            // Each line arrives fresh from the render, as in the writer.
            std::memcpy(line.data(), rendered.data(), line.size() * 2);
            benchmark::DoNotOptimize(handler->PutLine(line.data()));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLines * kWidth * 6);
}

void RGB8Handler(benchmark::State& state) { Handler(state, 0); }
void Gray8Handler(benchmark::State& state) { Handler(state, 2); }

// The peer: the same fresh line per line, and its bytes copied into the ring.
void MemcpyLines(benchmark::State& state)
{
    CRingStream stream;
    const std::vector<uint16_t> rendered = RenderedLine();
    std::vector<uint16_t> line(rendered.size());
    for (auto _ : state) {
        for (uint32_t y = 0; y < kLines; ++y) {
            std::memcpy(line.data(), rendered.data(), line.size() * 2);
            stream.WriteBytes(line.data(), line.size() * 2);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLines * kWidth * 6);
}

}  // namespace

BENCHMARK(MemcpyLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB8Handler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Gray8Handler)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("RGB8Handler/real_time", "MemcpyLines/real_time", "at most 3 wanted");
    reporter.PrintRatio("Gray8Handler/real_time", "MemcpyLines/real_time", "at most 3 wanted");
    return 0;
}

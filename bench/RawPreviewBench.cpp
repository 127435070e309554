// The preview of a 100-megapixel capture: decimated as it streams in (orientation 0, factor
// 4, with a defect bitmap, 1 MB of rows per call) and built whole for a caller (the 4 x 4
// path), each beside a memcpy of the raw plane in the same run. Within 2 x of the copy is
// wanted.

#include "RatioReporter.h"
#include "core/image/RawImageBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 11664;
constexpr int32_t kHeight = 8750;
constexpr size_t kBlockBytes = 1 << 20;

std::vector<uint16_t>& Plane()
{
    // The lambda runs once, on the first call. Its fixed seed repeats the same plane in every run,
    // and the mask keeps the samples within 0 to 16383.
    static std::vector<uint16_t> plane = [] {
        std::vector<uint16_t> p(size_t(kWidth) * kHeight);
        std::mt19937 random(1);
        for (uint16_t& s : p)
            s = uint16_t(random() & 0x3FFF);
        return p;
    }();
    return plane;
}

// Sets up a buffer over the shared plane. The plane is static, so the pointer given to SetRawData
// stays valid for as long as the buffer is used.
std::unique_ptr<CRawImageBuffer> Capture()
{
    auto buffer = std::make_unique<CRawImageBuffer>(kWidth, kHeight, nullptr);
    buffer->SetRawData(Plane().data());
    buffer->SetSensor(40, 0, false);  // the default borders, an empty defect bitmap
    sRawPreviewRequest request;
    request.factor = 4;
    // The rectangle has to be filled in before the request is handed over on the next line.
    buffer->GetActiveArea(&request.rect[0], &request.rect[1], &request.rect[2], &request.rect[3]);
    buffer->SetPreviewParams(request);
    return buffer;
}

void CopyPlane(benchmark::State& state)
{
    std::vector<uint16_t>& plane = Plane();
    // The vector's zero fill touches its memory before the loop, so the first timed copy does not
    // pay for that.
    std::vector<uint16_t> copy(plane.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), plane.data(), plane.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plane.size() * 2));
}

void UpdatePreviewRows(benchmark::State& state)
{
    auto buffer = Capture();
    // Whole rows only: 1,048,576 / 23,328 bytes per row gives 44.
    const int32_t rowsPerBlock = int32_t(kBlockBytes / (size_t(kWidth) * 2));
    for (auto _ : state) {
        // The request is made anew inside the timed loop, so its cost counts as part of the
        // preview.
        sRawPreviewRequest request;
        request.factor = 4;
        buffer->GetActiveArea(&request.rect[0], &request.rect[1], &request.rect[2], &request.rect[3]);
        buffer->SetPreviewParams(request);
        // rows is the running total of rows arrived, not the size of a block. It goes 44, 88 and
        // so on to 8712, then 8756, which is cut to 8750: 199 calls. The bound of one block past
        // the height is what lets the last, partial block through.
        for (int32_t rows = rowsPerBlock; rows < kHeight + rowsPerBlock; rows += rowsPerBlock)
            buffer->UpdatePreviewRows(std::min(rows, kHeight));
        benchmark::DoNotOptimize(buffer->GetPreviewState().fRowsDone);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Plane().size() * 2));
}

void BuildPreview4x4(benchmark::State& state)
{
    auto buffer = Capture();
    int32_t w = 0, h = 0;
    buffer->GetPreviewSize(&w, &h, 4);
    // Three samples per preview pixel, at the size reported for factor 4.
    std::vector<uint16_t> destination(size_t(w) * size_t(h) * 3);
    for (auto _ : state) {
        buffer->BuildPreview(destination.data(), 4, true, nullptr);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Plane().size() * 2));
}

// Registered without UseRealTime, so the reported names carry no suffix and main can look them up
// as they stand.
BENCHMARK(CopyPlane)->Unit(benchmark::kMillisecond);
BENCHMARK(UpdatePreviewRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildPreview4x4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Skips a pair when a filter left out either benchmark. A 150 ms preview over a 100 ms copy
    // prints 1.50.
    auto ratio = [&](const char* a, const char* b) {
        if (reporter.times.count(a) && reporter.times.count(b))
            std::printf("%s / %s: %.2f (at most 2 wanted)\n", a, b, reporter.times[a] / reporter.times[b]);
    };
    ratio("UpdatePreviewRows", "CopyPlane");
    ratio("BuildPreview4x4", "CopyPlane");
    return 0;
}

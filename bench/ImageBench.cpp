// The image types on 100-megapixel data, each iteration beside its peer on the same bytes:
// CopyRect with edge replication and Clone of an RGB image against a memcpy of the same
// samples into a fresh block (both allocate their result), and the preview decimator's
// AddLines over a Bayer mosaic (factor 8, filters on) against a memcpy of the mosaic, in the
// vector and in the scalar layout. The iteration time is ours; the counters give the peer's
// mean time in ms and the ratio ours / peer, summed over the run.

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/PreviewDecimator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 11600;
constexpr int kHeight = 8700;  // 100.9 million pixels
constexpr size_t kPixels = size_t(kWidth) * kHeight;
constexpr int kMargin = 8;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> v = [] {
        std::vector<uint16_t> m(kPixels);
        uint32_t state = 777;
        for (size_t i = 0; i < m.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            m[i] = uint16_t(2000 + (i % 4000) + (state >> 27));
        }
        return m;
    }();
    return v;
}

CBufferedImage& RgbImage()
{
    static std::unique_ptr<CBufferedImage> image = [] {
        auto i = CBufferedImage::New(kWidth, kHeight, 3);
        for (size_t s = 0; s < kPixels * 3; ++s)
            i->fData[s] = uint16_t(s * 2654435761u >> 16);
        return i;
    }();
    return *image;
}

// Runs ours and the peer once per iteration and reports both.
void Compare(benchmark::State& state, size_t bytes, const std::function<void()>& ours,
             const std::function<void()>& peer)
{
    double oursTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours();
        auto t1 = Clock::now();
        peer();
        auto t2 = Clock::now();
        state.SetIterationTime(Seconds(t0, t1));
        oursTotal += Seconds(t0, t1);
        peerTotal += Seconds(t1, t2);
    }
    state.counters["memcpy_ms"] = peerTotal * 1e3 / double(state.iterations());
    state.counters["ratio"] = oursTotal / peerTotal;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// A memcpy of the image's samples into a block allocated for it, as CopyRect and Clone do.
void FreshMemcpy(const CBufferedImage& image, size_t samples)
{
    auto block = std::make_unique_for_overwrite<uint16_t[]>(samples);
    std::memcpy(block.get(), image.fData, std::min(samples, kPixels * 3) * 2);
    benchmark::DoNotOptimize(block.get());
}

void BM_CopyRectReplicated(benchmark::State& state)
{
    CBufferedImage& image = RgbImage();
    const CXRect rect(-kMargin, -kMargin, kWidth + kMargin, kHeight + kMargin);
    const size_t samples = size_t(kWidth + 2 * kMargin) * (kHeight + 2 * kMargin) * 3;
    Compare(
        state, samples * 2,
        [&] {
            auto copy = image.CopyRect(rect, false);
            benchmark::DoNotOptimize(copy->fData);
        },
        [&] { FreshMemcpy(image, samples); });
}
BENCHMARK(BM_CopyRectReplicated)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_Clone(benchmark::State& state)
{
    CBufferedImage& image = RgbImage();
    Compare(
        state, kPixels * 6,
        [&] {
            auto copy = image.Clone();
            benchmark::DoNotOptimize(copy->fData);
        },
        [&] { FreshMemcpy(image, kPixels * 3); });
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// state.range(0): 1 vector layout, 0 scalar ("nosimd").
void BM_DecimatorAddLines(benchmark::State& state)
{
    const std::vector<uint16_t>& mosaic = Mosaic();
    const bool vector = state.range(0) != 0;
    if (!vector)
        gDebugManager->SetValue("nosimd", false, 1);
    const int32_t factor = 8;
    std::vector<uint16_t> preview(size_t(kWidth / factor) * (kHeight / factor) * 3);
    std::vector<uint16_t> copy(mosaic.size());
    bool layoutOk = true;
    Compare(
        state, mosaic.size() * 2,
        [&] {
            CPreviewDecimator d;
            d.Setup(kWidth, kHeight, 0, 0, 0, 0, factor, preview.data(), 0, 256, false);
            layoutOk = layoutOk && d.UsesVectorLayout() == vector && d.HasMinFilter();
            d.AddLines(mosaic.data(), kHeight);
            benchmark::DoNotOptimize(preview.data());
        },
        [&] {
            std::memcpy(copy.data(), mosaic.data(), mosaic.size() * 2);
            benchmark::DoNotOptimize(copy.data());
        });
    gDebugManager->RemoveKey("nosimd", false);
    if (!layoutOk)
        state.SkipWithError("the decimator did not use the layout asked for");
}
BENCHMARK(BM_DecimatorAddLines)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// The "Noise" stage on a 25-megapixel mosaic pulled through a chain, beside the same passes
// (the first hot-pixel pass, the Bayer pass, the black offset) run bare on the same data:
// the stage's own cost is the ratio of the two, which should stay within 5 %. Both sides
// take the source crop out of the whole mosaic once per iteration, as the chain's source
// stage does.
#include "core/image/BufferedImage.h"
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/core/ImageProcessor.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/noise/NoiseInterface.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 6144, kHeight = 4096;  // 25.2 MP
constexpr int32_t kBlack = 256;
constexpr int32_t kInset = 64;  // the output rectangle leaves room for the margins

// The mosaic is built on the first call and kept for the whole run, so both benchmarks read
// identical data. The fixed seed also makes it repeat from run to run.
CBufferedImage& Mosaic()
{
    static const std::unique_ptr<CBufferedImage> mosaic = [] {
        auto image = std::make_unique<CBufferedImage>(kWidth, kHeight, 1);
        CBufferedImage& m = *image;
        std::mt19937 rng(5);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // Integer division gives a checkerboard of cells 97 wide and 83 high: (0, 0) has
                // an even sum and gets 1500, (97, 0) an odd one and gets 5000, (97, 83) is even
                // again.
                const double level = ((x / 97 + y / 83) % 2) ? 5000 : 1500;
                std::normal_distribution<double> noise(level + kBlack, 30);
                // Samples are stored with the black level in, so they centre on 1756 or 5256. The
                // clamp keeps a negative draw from being converted to an unsigned type.
                m.fData[size_t(y) * m.fSamplesPerRow + size_t(x)] = uint16_t(std::max(0.0, noise(rng)));
            }
        // Outliers far above both levels give the hot-pixel pass something to find. Positions may
        // repeat, so 2000 is an upper bound.
        for (int32_t k = 0; k < 2000; ++k)
            m.fData[size_t(rng() % kHeight) * m.fSamplesPerRow + rng() % kWidth] = 60000;
        return image;
    }();
    return *mosaic;
}

// Both benchmarks build their filter here, so the bare passes run with the stage's own settings.
std::shared_ptr<CNoiseFilter> MakeNoise()
{
    return std::make_shared<CNoiseFilter>(9, 0, kBlack, false, false, 1.0, 1.0, 1.0, 200, 200, 20, 1.0, 20, 0,
                                          nullptr, true, 10, 0, CXPoint(0, 0), 0, nullptr);
}

// 6016 x 3968 samples are produced.
const CXRect kOut(kInset, kInset, kWidth - kInset, kHeight - kInset);

class CWholeSource : public CImageFilter {
public:
    CWholeSource() : CImageFilter("source", 1, nullptr) {}
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage*, CBufferedImage*, CFilterContext*) override
    {
        return std::shared_ptr<CBufferedImage>(Mosaic().CopyRect(rect, false));
    }
};

void BM_NoiseStage(benchmark::State& state)
{
    // Building the mosaic here keeps its cost out of the timed loop.
    Mosaic();
    CImageProcessor processor;
    processor.AddFilter(std::make_shared<CWholeSource>());
    processor.AddFilter(MakeNoise());
    for (auto _ : state) {
        CFilterContext context(kWidth, kHeight, kWidth, kHeight, {0, 0}, nullptr, 0xFFFF);
        std::shared_ptr<CBufferedImage> out = processor.Process(kOut, nullptr, &context);
        benchmark::DoNotOptimize(out.get());
        if (out == nullptr)
            state.SkipWithError("the stage gave no image");
    }
    // The rate counts the whole mosaic at two bytes a sample, not just the output rectangle; the
    // other benchmark counts alike, so the rates compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}

void BM_PassesBare(benchmark::State& state)
{
    Mosaic();
    std::shared_ptr<CNoiseFilter> stage = MakeNoise();
    CNoiseInterface& noise = *stage->GetNoiseInterface();
    // Asking the stage for its source rectangle makes this side crop the same area.
    const CXRect q = stage->GetSourceRect(kOut);
    const int32_t mx = noise.GetMarginX(), my = noise.GetMarginY();
    // The first pass reads its margins around the output, so this rectangle must lie inside q for
    // the pointer arithmetic below to hold.
    const CXRect inner(kOut.left - mx, kOut.top - my, kOut.right + mx, kOut.bottom + my);
    const int32_t w = kOut.right - kOut.left, h = kOut.bottom - kOut.top;
    for (auto _ : state) {
        std::unique_ptr<CBufferedImage> src = Mosaic().CopyRect(q, false);
        auto dst = CBufferedImage::New(uint32_t(w), uint32_t(h), 1);
        const int32_t stride = int32_t(src->fSamplesPerRow);
        // Without a hot-pixel pass this step is skipped. Otherwise it works in place and must come
        // first, because the next pass reads its result.
        if (CHotPixelNr* hot = noise.GetHotPixPass(0)) {
            hot->AttachBuffer(stride, q.bottom - q.top, src->fData);
            hot->Run(src->fData, q, stride, src->fData, q, stride);
        }
        // The crop's first sample is q's corner; an inner rectangle 2 rows down and 3 columns in
        // would start at 2 * stride + 3.
        uint16_t* at = src->fData + size_t(inner.top - q.top) * stride + size_t(inner.left - q.left);
        noise.GetFirstPass()->Run(at, inner, stride, dst->fData, kOut, int32_t(dst->fSamplesPerRow));
        // Going row by row respects a stride that may exceed the width.
        for (int32_t y = 0; y < h; ++y) {
            uint16_t* row = dst->fData + size_t(y) * dst->fSamplesPerRow;
            CNoiseReduction::SubtractOffset(row, w, kBlack, row, nullptr);
        }
        benchmark::DoNotOptimize(dst->fData);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}

// The iteration and repetition counts become part of the reported name, so changing them means
// changing the strings in main too.
BENCHMARK(BM_NoiseStage)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_PassesBare)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_NoiseStage/iterations:2/repeats:3/real_time",
                        "BM_PassesBare/iterations:2/repeats:3/real_time", "the stage's overhead: at most 1.05");
    benchmark::Shutdown();
    return 0;
}

// Moire detection on a 24-megapixel mosaic (6000 x 4000, a rendered scene of textures, zone
// plates and flat areas) on one thread:
//   - the gradient detector beside LibRaw's PPG demosaic of the same mosaic (user_qual 2,
//     OMP_NUM_THREADS=1, its interpolation stage timed between its progress callbacks), a
//     full-resolution pass as yardstick: within 1.5 wanted;
//   - the grid maps, the raw mask, the labelling with the object statistics, the growth and
//     the chroma builder (scalar or 16-lane quad filter), each as a share of the whole mask
//     time (all stages in one run).
#include "core/image/ConnectedComponents.h"
#include "core/image/GenImage.h"
#include "core/image/LabelImage.h"
#include "core/image/MorphologyParams.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/noise/MoireChromaBuilder.h"
#include "processing/noise/MoireGradientDetector.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "processing/noise/ObjectStats.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// One synthetic mosaic, built once and kept in a function-local static, feeds every benchmark
// here. The gradient detector is timed alone, LibRaw reports its own interpolation time through a
// progress callback, and the whole mask run passes each stage's result to the next while taking a
// time stamp between stages. The LibRaw and whole-mask runs hand their measured seconds to the
// benchmark library as manual time. After the runs main prints the detector's ratio to LibRaw,
// found by the full benchmark names.
constexpr int32_t kWidth = 6000, kHeight = 4000, kIndex = 3;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    // The cast to a double duration gives seconds, the unit SetIterationTime expects.
    return std::chrono::duration<double>(b - a).count();
}

// Zone plates on a grey ground with a slow colour wash and photon-like noise.
const std::vector<uint16_t>& Mosaic()
{
    // The lambda runs on the first call only; main makes that call before any benchmark, so
    // building the scene is never timed.
    static const std::vector<uint16_t> samples = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        uint32_t seed = 12345;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // Row parity is the high bit and column parity the low one, so 0 is red, 1 and 2
                // are green and 3 is blue, matching the RGGB pattern given to LibRaw. The sample
                // at x = 5, y = 3 has phase 3.
                const int32_t phase = ((y & 1) << 1) | (x & 1);
                const double wash[4] = {0.8 + 0.2 * std::sin(x / 700.0), 1.0, 1.0, 0.7 + 0.2 * std::cos(y / 500.0)};
                double level = 0.3;
                // Plates of radius 300 on a 1500-sample grid: about one tenth of the area.
                const double dx = (x % 1500) - 750, dy = (y % 1500) - 750, r2 = dx * dx + dy * dy;
                // The fringes tighten with the radius, at r / 600 cycles per sample. At r = 300
                // that is half a cycle, the limit of the full grid; red or blue samples lie two
                // apart in a row and reach their limit at r = 150, so the outer ring aliases in
                // colour.
                if (r2 < 300.0 * 300.0)
                    level = 0.5 + 0.4 * std::cos(M_PI * r2 / 600.0);
                // Unsigned overflow wraps by definition, so the sequence is the same in every run
                // and the timings compare like with like.
                seed = seed * 1664525u + 1013904223u;
                // The top 12 bits give 0 to 4095, which this maps to noise from -30 up to just
                // under 30.
                const double noise = (double(seed >> 20) / 4096.0 - 0.5) * 60;
                // Values stay between about 2270 (level 0.1, wash 0.5) and 36330 (level 0.9, wash
                // 1), so the clamp does not bite with these constants; it keeps the conversion to
                // 16 bits defined if they are changed.
                v[size_t(y) * kWidth + x] = uint16_t(std::clamp(300 + 40000 * level * wash[phase] + noise, 0.0, 65535.0));
            }
        return v;
    }();
    return samples;
}

CMosaicImage& MosaicImage()
{
    // The constructor takes a mutable pointer, hence the const_cast. A write through it would
    // change the scene that the LibRaw run copies.
    static CMosaicImage image(kWidth, kHeight, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(Mosaic().data()), -1, 0);
    return image;
}

struct sTimes {
    // All times are in seconds. The stages follow one another without gaps, so their sum is the
    // run from the first time stamp to the last.
    double gradient = 0, maps = 0, rawMask = 0, statistics = 0, growth = 0, chroma = 0;
    double Whole() const { return gradient + maps + rawMask + statistics + growth + chroma; }
};

// The stages of the mask generator's labelling path, first pass, then the chroma.
sTimes RunMask(bool simd)
{
    sTimes t;
    CMosaicImage& mosaic = MosaicImage();
    // Built before the first time stamp, so its set-up is in no stage's time. It must exist before
    // the detector, which takes its crop, thresholds and scale from it.
    CMoireMaskGenerator generator(&mosaic, kIndex, CXRect(0, 0, kWidth, kHeight), false, nullptr, 1.0, 20);
    auto a = Clock::now();
    CMoireGradientDetector detector(&mosaic, generator.fCropRect, true, generator.fGradientThreshold,
                                    generator.fGradientThreshold / 9, generator.fMaskScale, kIndex, nullptr);
    auto gradient = detector.Run();
    auto b = Clock::now();
    t.gradient = Seconds(a, b);
    // These three calls form a chain: the edge map is made from the Lab map, and the edges then
    // act on the gradient map to give the working map that the raw mask is made from.
    auto lab = generator.MakeLabMap(generator.fGridSize);
    auto edges = generator.MakeColorEdgeMap(*lab, nullptr);
    auto working = generator.SuppressEdgeGradients(*gradient, *edges);
    auto c = Clock::now();
    t.maps = Seconds(b, c);
    // The raw mask needs only the working map, so the gradient map is let go here; the time this
    // takes counts towards the raw mask.
    gradient.reset();
    auto mask = generator.MakeRawMask(*working);
    auto d = Clock::now();
    t.rawMask = Seconds(c, d);
    auto labels = std::make_unique<CLabelImage>(*mask, generator.fLabelThreshold);
    CConnectedComponents cc(8, 65534);
    cc.Labelize_binary(*labels);
    CBayerStats stats(labels.get(), &mosaic, generator.fGridSize, nullptr);
    int32_t count = 0;
    // The gradient statistics run only if the Bayer statistics returned 0. If either fails, count
    // stays 0 and the selection below is skipped, leaving the labels as they were.
    if (stats.ComptueBayerObjStats() == 0 && Get_obj_gradient_stats(mask.get(), labels.get()) == 0) {
        const int32_t cells = labels->fWidth * labels->fHeight;
        // Integer division makes the first limit 64 / 3 = 21. The second is the number of label
        // cells less a thousandth of them: 1,000,000 cells would give 999,000.
        auto kept = Find_Objects_By_LuminanceColorVariation(stats, 64 / kIndex, cells - cells / 1000, kIndex, 95,
                                                            110, &count);
        if (count > 0)
            cc.Select_objs(*labels, kept.data(), count, 2);
    }
    stats.ComputeSummaryStats();
    auto e = Clock::now();
    t.statistics = Seconds(d, e);
    const sMorphologyParams params;
    // The growth argument is 3 * 3 + 4 = 13 at index 3. The returned image is overwritten
    // completely below from the labels, so only its size and storage matter here.
    auto grown = labels->SetDirty(params, *mask, generator.fLabelThreshold, stats, 3 * kIndex + 4, generator.fGridSize);
    auto f = Clock::now();
    // The mask fill, the grid set-up and the builder's construction come after this time stamp and
    // are therefore counted as chroma.
    t.growth = Seconds(e, f);
    // The final mask: 255 under every label.
    for (int32_t y = 0; y < grown->fHeight; ++y)
        for (int32_t x = 0; x < grown->fWidth; ++x)
            grown->GetRow(y)[x] = labels->GetLabelRow(y)[x] != 0 ? 255 : 0;
    CBayerGridMap grid;
    grid.Init(kWidth, kHeight, generator.fGridSize, generator.fGridSize, 0, 0, 2, 5);
    // The two middle thresholds lie 8 below and 8 above the mask threshold, while the mask passed
    // in holds only 0 and 255.
    CMoireChromaBuilder builder(&mosaic, grown.get(), generator.fChromaRunRadius, kIndex, generator.fGridSize,
                                generator.fMaskThreshold, generator.fMaskThreshold - 8, generator.fMaskThreshold + 8,
                                true, generator.fMaskThreshold2, simd, nullptr);
    auto chroma = builder.Build(&grid);
    // Keeps the result observable, so the compiler cannot drop the work before the last time
    // stamp.
    benchmark::DoNotOptimize(chroma.get());
    t.chroma = Seconds(f, Clock::now());
    return t;
}

void BM_GradientDetector(benchmark::State& state)
{
    CMosaicImage& mosaic = MosaicImage();
    for (auto _ : state) {
        // The detector is built anew in each iteration, so its construction is part of the time.
        // The thresholds are fixed at the 9 to 1 ratio that RunMask uses: 180 / 9 = 20.
        CMoireGradientDetector detector(&mosaic, CXRect(0, 0, kWidth, kHeight), true, 180, 20, 1024.0, kIndex,
                                        nullptr);
        auto map = detector.Run();
        benchmark::DoNotOptimize(map.get());
    }
    // Two bytes a sample, 48,000,000 bytes an iteration, the same count as the LibRaw run, so the
    // printed rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}

struct sStages {
    Clock::time_point start, end;
    bool started = false, ended = false;
};

int StageCallback(void* data, enum LibRaw_progress stage, int, int)
{
    // The pointer is the sStages object given to set_progress_handler, which must outlive
    // dcraw_process.
    auto* s = static_cast<sStages*>(data);
    const auto now = Clock::now();
    // Later stages still call back; without this test they would move the end past the
    // interpolation.
    if (s->ended)
        return 0;
    if (stage == LIBRAW_PROGRESS_PRE_INTERPOLATE || stage == LIBRAW_PROGRESS_INTERPOLATE) {
        if (!s->started || stage == LIBRAW_PROGRESS_INTERPOLATE) {
            s->start = now;
            s->started = true;
        }
        return 0;
    }
    // The first callback of another stage after the interpolation has begun marks its end.
    // Callbacks before that leave both times unset.
    if (s->started) {
        s->end = now;
        s->ended = true;
    }
    // Zero tells LibRaw to go on; any other value would cancel the processing.
    return 0;
}

void BM_LibRawPPG(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh copy, since open_bayer wants a mutable buffer. It is declared before the LibRaw
        // object and so outlives it, which matters because LibRaw reads from the caller's memory.
        std::vector<uint16_t> bayer = Mosaic();
        auto raw = std::make_unique<LibRaw>();
        sStages stages;
        if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2),
                            ushort(kWidth), ushort(kHeight), 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) !=
                LIBRAW_SUCCESS ||
            raw->unpack() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw refused the mosaic");
            return;
        }
        libraw_output_params_t& p = raw->imgdata.params;
        p.user_qual = 2;
        // Raw colour, linear gamma, no automatic brightening and unit multipliers keep the
        // development plain. All parameters must be set before dcraw_process.
        p.output_color = 0;
        p.output_bps = 16;
        p.gamm[0] = p.gamm[1] = 1;
        p.no_auto_bright = 1;
        p.user_black = 0;
        p.user_sat = 65535;
        for (float& m : p.user_mul)
            m = 1;
        raw->set_progress_handler(StageCallback, &stages);
        // Without an end mark the interval would be meaningless, so a run whose callbacks never
        // closed the stage is rejected as well.
        if (raw->dcraw_process() != LIBRAW_SUCCESS || !stages.ended) {
            state.SkipWithError("LibRaw did not develop");
            return;
        }
        // Manual timing needs this call in every iteration; the copy, unpacking and remaining
        // development stay outside the result.
        state.SetIterationTime(Seconds(stages.start, stages.end));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}

void BM_WholeMask(benchmark::State& state)
{
    // Sums over all iterations, so each share is a ratio of totals and longer iterations weigh
    // more. The six shares add up to 1.
    sTimes sum;
    for (auto _ : state) {
        const sTimes t = RunMask(state.range(0) != 0);
        sum.gradient += t.gradient;
        sum.maps += t.maps;
        sum.rawMask += t.rawMask;
        sum.statistics += t.statistics;
        sum.growth += t.growth;
        sum.chroma += t.chroma;
        state.SetIterationTime(t.Whole());
    }
    const double whole = sum.Whole();
    state.counters["gradient_share"] = sum.gradient / whole;
    state.counters["maps_share"] = sum.maps / whole;
    state.counters["rawmask_share"] = sum.rawMask / whole;
    state.counters["statistics_share"] = sum.statistics / whole;
    state.counters["growth_share"] = sum.growth / whole;
    state.counters["chroma_share"] = sum.chroma / whole;
}

// The iteration count and the timing mode become part of the reported name, so changing either
// here means changing the strings in main too.
BENCHMARK(BM_GradientDetector)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibRawPPG)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// range(0): the chroma builder's 16-lane quad filter (1) or the scalar one (0).
BENCHMARK(BM_WholeMask)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    setenv("OMP_NUM_THREADS", "1", 1);
    // Builds the scene up front; otherwise the first benchmark to ask for it would pay for it.
    Mosaic();
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_GradientDetector/iterations:3/real_time", "BM_LibRawPPG/iterations:3/manual_time",
                        "at most 1.5 wanted");
    benchmark::Shutdown();
    return 0;
}

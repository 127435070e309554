// Moire reduction on a 24-megapixel crop (6000 x 4000: zone plates on a grey ground with a
// slow colour wash and noise), one thread, all in one run, each run over the crop in output
// tiles of 2000 x 2000 as a render chain pulls them (a chroma grid at step 2 holds at most
// 2^21 points, about 8 megapixels):
//   - the moire mask and chroma at suppression index 3 beside the plain directional demosaic
//     of the same crop (GGDirInterpolator): within 1x wanted;
//   - the whole "Moire" stage at strength 3 (demosaic, mask, chroma, recolouring) beside
//     LibRaw's AHD of the same mosaic (user_qual 3, OMP_NUM_THREADS=1, timed whole).
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/noise/MoireFilter.h"
#include "processing/noise/MoireMaskGenerator.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Each benchmark works from the same static mosaic, and the three for this code cut it into the
// same output tiles. A shared stage configuration turns each output tile into the source rectangle
// it needs, the samples are copied out with the timer paused, and then only the mask and chroma,
// the demosaic or the full stage is timed. LibRaw instead develops the whole mosaic in one call.
// The scene must exist before the runs, and main prints the two ratios from the finished times.
constexpr int32_t kWidth = 6000, kHeight = 4000, kIndex = 3;

const std::vector<uint16_t>& Mosaic()
{
    // Built once on first use and then shared read-only; every tile copy reads from this vector.
    static const std::vector<uint16_t> samples = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight);
        uint32_t seed = 12345;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const int32_t phase = ((y & 1) << 1) | (x & 1);
                // Only red and blue are washed: red swings between 0.6 and 1.0 along x, blue
                // between 0.5 and 0.9 along y, and both greens stay at 1.
                const double wash[4] = {0.8 + 0.2 * std::sin(x / 700.0), 1.0, 1.0, 0.7 + 0.2 * std::cos(y / 500.0)};
                double level = 0.3;
                // Distances are taken from the centre of each 1500-sample cell, giving four plates
                // across. Down the image the centres lie at 750, 2250 and 3750, so the last row of
                // plates is cut off at 4000.
                const double dx = (x % 1500) - 750, dy = (y % 1500) - 750, r2 = dx * dx + dy * dy;
                if (r2 < 300.0 * 300.0)
                    level = 0.5 + 0.4 * std::cos(M_PI * r2 / 600.0);
                seed = seed * 1664525u + 1013904223u;
                // The noise is uniform, from -30 up to just under 30, and does not grow with the
                // signal.
                const double noise = (double(seed >> 20) / 4096.0 - 0.5) * 60;
                v[size_t(y) * kWidth + x] =
                    uint16_t(std::clamp(300 + 40000 * level * wash[phase] + noise, 0.0, 65535.0));
            }
        return v;
    }();
    return samples;
}

// The crop's output rectangle, the mosaic less the stage's margin and its rounding, in tiles.
const CXRect kRect(40, 40, kWidth - 48, kHeight - 40);
// The step in both directions; tiles at the right and bottom edges are smaller.
constexpr int32_t kTile = 2000;

std::vector<CXRect> Tiles()
{
    std::vector<CXRect> tiles;
    // Tiles go row by row, without overlap, and are cut at the rectangle's edge. Columns start at
    // 40, 2040 and 4040 with widths 2000, 2000 and 1912; rows start at 40 and 2040 with heights
    // 2000 and 1920. That makes six tiles and 23,175,040 output pixels.
    for (int32_t y = kRect.top; y < kRect.bottom; y += kTile)
        for (int32_t x = kRect.left; x < kRect.right; x += kTile)
            tiles.emplace_back(x, y, std::min(x + kTile, kRect.right), std::min(y + kTile, kRect.bottom));
    return tiles;
}

CMoireFilter Stage()
{
    // One place for the settings, so all tile benchmarks ask the same stage for their source
    // rectangles and read the same samples.
    return CMoireFilter(CVector3(1, 1, 1), 0, kIndex, nullptr, kWidth, 1.0, 20, 0, 0, kHeight, 0, CXPoint(0, 0),
                        false, nullptr);
}

std::shared_ptr<CBufferedImage> Source(const CXRect& s)
{
    // The rectangle must lie inside the mosaic, as nothing here clips it; the inset of kRect
    // leaves room for the border the stage adds around a tile.
    const int32_t w = s.right - s.left, h = s.bottom - s.top;
    auto image = std::make_shared<CBufferedImage>(w, h, 1);
    // Copied row by row because the two strides differ: the mosaic advances by kWidth samples, the
    // image by its own fSamplesPerRow. The byte count is two per sample.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(image->fData + size_t(y) * image->fSamplesPerRow,
                    Mosaic().data() + size_t(y + s.top) * kWidth + s.left, size_t(w) * 2);
    return image;
}

void BM_MaskAndChroma(benchmark::State& state)
{
    CMoireFilter stage = Stage();
    for (auto _ : state) {
        for (const CXRect& tile : Tiles()) {
            // Cutting out the source is not part of the work being measured, so the timer stands
            // still until the tile is ready.
            state.PauseTiming();
            const CXRect s = stage.GetSourceRect(tile);
            std::shared_ptr<CBufferedImage> source = Source(s);
            // The width is the row stride of the buffer, and the mosaic, the mask rectangle and
            // the grid all use this same value.
            const int32_t w = int32_t(source->fSamplesPerRow), h = int32_t(source->fHeight);
            // The mosaic is built on the source's own samples, so source has to live as long as it
            // does; both last until the end of the tile.
            CMosaicImage mosaic(w, h, 1, 1, CGenImage::kWrap, source->fData, -1, 0);
            state.ResumeTiming();
            // The generator is built inside the timed part for every tile. It also supplies the
            // grid size, so the grid is set up from it between the mask and the chroma.
            CMoireMaskGenerator generator(kIndex, false, nullptr, 1.0, 20);
            std::unique_ptr<CGenImage> mask = generator.CreateMoireMask(&mosaic, CXRect(0, 0, w, h));
            CBayerGridMap grid;
            grid.Init(w, h, generator.fGridSize, generator.fGridSize, 0, 0, 2, 5);
            // A tile may yield no mask; then the chroma is skipped and only the mask's time
            // counts.
            std::unique_ptr<CGenImage> chroma =
                mask != nullptr ? generator.CreateMoireChroma(mask.get(), &grid) : nullptr;
            benchmark::DoNotOptimize(chroma.get());
        }
    }
}
BENCHMARK(BM_MaskAndChroma)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_PlainDemosaic(benchmark::State& state)
{
    // Used only for its source rectangles, so that the plain demosaic reads the same border as the
    // mask run.
    CMoireFilter stage = Stage();
    for (auto _ : state) {
        for (const CXRect& tile : Tiles()) {
            state.PauseTiming();
            const CXRect s = stage.GetSourceRect(tile);
            std::shared_ptr<CBufferedImage> source = Source(s);
            sGGDirImage src, dst;
            GGDirWrapImage(src, *source);
            // The output is allocated while the timer is paused, so only the interpolation and the
            // release of the tile's buffers are timed.
            GGDirAllocImage(dst, tile.right - tile.left, tile.bottom - tile.top, 3);
            std::unique_ptr<CBufferedImage> out = GGDirMakeBufferedImage(dst, true);
            state.ResumeTiming();
            // The tile is in coordinates of the whole mosaic; the first argument gives the
            // position of the source's top left corner in them.
            benchmark::DoNotOptimize(GGDirInterpolator(CXPoint(s.left, s.top), tile, CVector3(1, 1, 1), 0, nullptr,
                                                       20, 1.0, 1.0, 0, 0, src, dst, false));
        }
    }
}
BENCHMARK(BM_PlainDemosaic)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MoireStage(benchmark::State& state)
{
    CMoireFilter stage = Stage();
    for (auto _ : state) {
        for (const CXRect& tile : Tiles()) {
            state.PauseTiming();
            // The source is moved into the call below, so each tile needs a new one, made while
            // the timer is paused.
            std::shared_ptr<CBufferedImage> source = Source(stage.GetSourceRect(tile));
            state.ResumeTiming();
            benchmark::DoNotOptimize(stage.FilterResult(tile, std::move(source), nullptr));
        }
    }
}
BENCHMARK(BM_MoireStage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_LibRawAhd(benchmark::State& state)
{
    for (auto _ : state) {
        // Copying, opening and unpacking are left out; the timer resumes once the parameters are
        // set, so the time covers the complete development.
        state.PauseTiming();
        std::vector<uint16_t> bayer = Mosaic();
        auto raw = std::make_unique<LibRaw>();
        if (raw->open_bayer(reinterpret_cast<unsigned char*>(bayer.data()), unsigned(bayer.size() * 2), kWidth,
                            kHeight, 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS ||
            raw->unpack() != LIBRAW_SUCCESS) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("LibRaw refused the mosaic");
            break;
        }
        libraw_output_params_t& p = raw->imgdata.params;
        // Quality 3 selects AHD. The settings after it switch off colour conversion, the gamma
        // curve and brightening, so that little but the demosaic is left.
        p.user_qual = 3;
        p.output_color = 0;
        p.output_bps = 16;
        p.gamm[0] = p.gamm[1] = 1;
        p.no_auto_bright = 1;
        p.user_black = 0;
        p.user_sat = 65535;
        for (float& m : p.user_mul)
            m = 1;
        state.ResumeTiming();
        if (raw->dcraw_process() != LIBRAW_SUCCESS)
            state.SkipWithError("LibRaw failed");
    }
}
// This run covers all 24,000,000 samples, about 3 per cent more than the tiles do, which slightly
// favours the tiled stage in the ratio.
BENCHMARK(BM_LibRawAhd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    setenv("OMP_NUM_THREADS", "1", 1);
    Mosaic();
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered ones exactly, with the iteration count and the real_time
    // suffix.
    reporter.PrintRatio("BM_MaskAndChroma/iterations:2/real_time", "BM_PlainDemosaic/iterations:2/real_time",
                        "at most 1 wanted");
    reporter.PrintRatio("BM_MoireStage/iterations:2/real_time", "BM_LibRawAhd/iterations:2/real_time",
                        "shown beside it");
    benchmark::Shutdown();
    return 0;
}

// The seamless correction of the 512 x 512 crops of a 9044 x 6732 image on one thread: the
// first crop, which measures the seams, and the later ones, which reuse the gains, beside a
// memcpy of a crop.
//
// CorrectCrop of a 4096 x 4096 Bayer crop on one thread with the base kernel and the tile-grid
// kernel, beside a memcpy of the crop and beside OpenCV's linear resize of the gain grid to
// the crop followed by a multiply (also on one thread). The kernels run with the widest
// vector loops the processor has (argument 512) and with SSE2 alone (128).

#include "RatioReporter.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/records/RawDescription.h"
#include "processing/seams/CustomWhiteFactory.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "processing/seams/Seamless.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Used both as the side of the square crop and as the row stride handed to CorrectCrop. At two
// bytes a sample the crop takes 32 MiB.
constexpr int kSide = 4096;
constexpr int kSensor = 12;

// Filled on the first call and shared after that. The fixed seed gives every benchmark the same
// samples, from 2000 to 21999. Callers that hand the samples to a correction take a copy of their
// own first, since the shared ones must stay as they are.
const std::vector<uint16_t>& Crop()
{
    static const std::vector<uint16_t> crop = [] {
        std::vector<uint16_t> v(size_t(kSide) * kSide);
        std::mt19937 rng(3);
        for (auto& s : v)
            s = uint16_t(2000 + rng() % 20000);
        return v;
    }();
    return crop;
}

// Levels falling off towards the corners, as a lens gives them.
std::vector<uint16_t> FallOff(int32_t columns, int32_t rows)
{
    // Four levels per cell, stored side by side, so cell (r, c) starts at (r * columns + c) * 4.
    std::vector<uint16_t> grid(size_t(columns) * rows * 4);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            // Offsets from the middle as a fraction of the grid, from -0.5 up to just under 0.5,
            // so the shape of the fall-off is the same for any grid size.
            const double dx = (c - columns / 2.0) / columns, dy = (r - rows / 2.0) / rows;
            const double level = 40000 * (1 - 0.6 * (dx * dx + dy * dy));
            // The four levels of a cell drop by 5% each. The middle gets 40000, 38000, 36000 and
            // 34000; at the corner r = c = 0 the level is 40000 * (1 - 0.6 * 0.5) = 28000 and the
            // fourth value 23800, so everything fits 16 bits.
            for (int k = 0; k < 4; ++k)
                grid[(size_t(r) * columns + c) * 4 + k] = uint16_t(level * (1 - 0.05 * k));
        }
    return grid;
}

void BM_BaseCorrectCrop(benchmark::State& state)
{
    // A private copy, filled before the clock starts. It is not restored between iterations, so
    // each one works on whatever the one before left in it.
    std::vector<uint16_t> crop = Crop();
    CCustomWhite white;
    const int32_t columns = 50, rows = 50;  // cells of 100 pixels over 4900 x 4900
    white.SetGrid(columns, rows, FallOff(columns, rows));
    const double pitch = GetSensorPixelPitchMeters(kSensor);
    // Fifty grid points have 49 gaps, so the grid spans 4900 pixels and its centre is at 2450. The
    // centre is given in pixels, while the sizes are multiplied by the pixel pitch.
    white.fCenterX = (columns - 1) * 100 / 2, white.fCenterY = (rows - 1) * 100 / 2;
    white.fHSize = (columns - 1) * 100 * pitch, white.fVSize = (rows - 1) * 100 * pitch;
    white.fAdjustLight = true;
    white.SetSensorInfo(1, 1, 0, 256, false, 100, kSensor);
    white.fVectorWidth = int32_t(state.range(0));
    for (auto _ : state) {
        bool done = white.CorrectCrop(crop.data(), CXRect(100, 100, 100 + kSide, 100 + kSide), kSide, false);
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(crop.size()) * 2);
}
BENCHMARK(BM_BaseCorrectCrop)->Arg(512)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TileGridCorrectCrop(benchmark::State& state)
{
    std::vector<uint16_t> crop = Crop();
    CCustomWhite stored;
    stored.fVersion = 200;
    // 192 * 47 = 9024 columns and 198 * 34 = 6732 rows of pixels are covered, so the crop below,
    // which ends at 6096 x 5096, lies wholly inside the grid.
    const int32_t columns = 192, rows = 198;  // the tile grid of 47 x 34 pixels
    stored.SetGrid(columns, rows, FallOff(columns, rows));
    CCustomWhiteRU60 white(stored, 0, false);
    white.fAdjustLight = true;
    white.SetSensorInfo(1, 1, 0, 256, false, 100, kSensor);
    white.fVectorWidth = int32_t(state.range(0));
    for (auto _ : state) {
        bool done = white.CorrectCrop(crop.data(), CXRect(2000, 1000, 2000 + kSide, 1000 + kSide), kSide, false);
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(crop.size()) * 2);
}
BENCHMARK(BM_TileGridCorrectCrop)->Arg(512)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOfCrop(benchmark::State& state)
{
    const std::vector<uint16_t>& crop = Crop();
    // Allocated and zeroed before the loop, so the timed copies do not pay for the first touch of
    // the memory.
    std::vector<uint16_t> copy(crop.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), crop.data(), crop.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(crop.size()) * 2);
}
BENCHMARK(BM_MemcpyOfCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvResizeMultiply(benchmark::State& state)
{
    cv::setNumThreads(1);
    const std::vector<uint16_t>& crop = Crop();
    // The matrix wraps the shared samples without copying them. The cast is only there because the
    // constructor takes a non-const pointer; the multiply reads this matrix and writes to another.
    cv::Mat samples(kSide, kSide, CV_16UC1, const_cast<uint16_t*>(crop.data()));
    cv::Mat grid(41, 41, CV_32FC1);
    // A bowl of gains: 1.0 at the middle point (20, 20) and 1 + 0.001 * 800 = 1.8 at the corners.
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            grid.at<float>(r, c) = 1.0f + 0.001f * float((r - 20) * (r - 20) + (c - 20) * (c - 20));
    // Declared outside the loop so that OpenCV allocates them in the first iteration and reuses
    // them afterwards, as size and type stay the same.
    cv::Mat gains, out;
    for (auto _ : state) {
        cv::resize(grid, gains, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
        // The output type has to be named because the inputs differ in type (16-bit and float).
        // The largest product, about 21999 * 1.8 = 39598, does not saturate.
        cv::multiply(samples, gains, out, 1, CV_16U);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(crop.size()) * 2);
}
BENCHMARK(BM_OpenCvResizeMultiply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The seamless correction over the 512 x 512 crops of a 9044 x 6732 image: the first crop
// of an image measures the four seams on the strips, the later ones reuse the gains.
constexpr int kRawWidth = 9044, kRawHeight = 6732, kTile = 512;

std::unique_ptr<sCwSmlData> SeamStrips()
{
    std::vector<uint16_t> raw(size_t(kRawWidth) * kRawHeight);
    std::mt19937 rng(5);
    for (int32_t y = 0; y < kRawHeight; ++y)
        for (int32_t x = 0; x < kRawWidth; ++x) {
            // Sections read out with slightly different gains.
            const double section = 1 + 0.01 * (y >= 3366) + 0.004 * ((x >= 2266) + (x >= 4522) - (x >= 6778));
            // The lower half is 1% brighter, and the four column sections have gains of 1, 1.004,
            // 1.008 and 1.004. This makes one horizontal and three vertical steps. A noise-free
            // 6000 in the third section of the lower half becomes about 6000 * 1.018 = 6108.
            raw[size_t(y) * kRawWidth + x] = uint16_t((6000 + rng() % 200) * section);
        }
    CMosaicImage whole(kRawWidth, kRawHeight, 1, 1, CGenImage::kWrap, raw.data(), -1, 0);
    auto data = std::make_unique<sCwSmlData>();
    data->fFileName = "/bench/seams.3fr";
    // The strip constructor takes x, width, y, height, in that order. Only the widths and heights
    // depend on the size of the whole image.
    for (int i = 0; i < 4; ++i)
        data->fStrips[i] = std::make_unique<CMosaicImage>(
            CCustomWhiteRU60::GetSeamStripX(i), CCustomWhiteRU60::GetSeamStripWidth(i, kRawWidth),
            CCustomWhiteRU60::GetSeamStripY(i), CCustomWhiteRU60::GetSeamStripHeight(i, kRawHeight), whole);
    return data;
}

// The same grid and sensor settings as in the tile-grid benchmark, but fVectorWidth is left as the
// object sets it.
CCustomWhiteRU60 SeamlessWhite()
{
    CCustomWhite stored;
    stored.fVersion = 200;
    stored.SetGrid(192, 198, FallOff(192, 198));
    CCustomWhiteRU60 white(stored, 0, false);
    white.fAdjustLight = true;
    white.SetSensorInfo(1, 1, 0, 256, false, 100, kSensor);
    return white;
}

const std::vector<uint16_t>& Tile()
{
    // The first 512 * 512 samples in storage order, which are the top 64 rows of the crop and not
    // a square cut from it. As the samples are plain noise, this makes no difference.
    static const std::vector<uint16_t> tile(Crop().begin(), Crop().begin() + kTile * kTile);
    return tile;
}

void BM_SeamlessFirstCrop(benchmark::State& state)
{
    const std::unique_ptr<sCwSmlData> strips = SeamStrips();
    CCustomWhiteRU60 white = SeamlessWhite();
    std::vector<uint16_t> tile = Tile();
    // Centred where the vertical step at 2266 meets the horizontal one at 3366, so the crop has
    // samples on both sides of each.
    const CXRect crop(2266 - kTile / 2, 3366 - kTile / 2, 2266 + kTile / 2, 3366 + kTile / 2);
    for (auto _ : state) {
        state.PauseTiming();
        // Without the reset, only the first iteration would measure the seams and the rest would
        // time the reuse of its gains. The strips are copied afresh too, so each measurement
        // starts from the same data; both steps stay off the clock.
        ResetSeamGainCache();
        std::unique_ptr<sCwSmlData> copy = CCustomWhiteFactory::CpyCwSmlData(strips.get());
        state.ResumeTiming();
        bool done = DoCWSeamless(white, tile.data(), crop, kTile, copy.get());
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SeamlessFirstCrop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SeamlessLaterCrop(benchmark::State& state)
{
    const std::unique_ptr<sCwSmlData> strips = SeamStrips();
    CCustomWhiteRU60 white = SeamlessWhite();
    std::vector<uint16_t> tile = Tile();
    // The cache outlives a benchmark, so it is emptied of what an earlier one left. The untimed
    // call that follows then measures the seams, and the loop finds the gains ready.
    ResetSeamGainCache();
    DoCWSeamless(white, tile.data(), CXRect(0, 0, kTile, kTile), kTile, strips.get());
    // Every whole crop of the image in turn, one an iteration.
    const int columns = kRawWidth / kTile, rows = kRawHeight / kTile;
    int index = 0;
    for (auto _ : state) {
        // There are 17 whole columns and 13 whole rows, so 221 positions before the walk starts
        // again. Index 18 gives x = 512, y = 512. The same buffer is corrected at every position;
        // only the coordinates change.
        const int x = (index % columns) * kTile, y = (index / columns % rows) * kTile;
        ++index;
        bool done = DoCWSeamless(white, tile.data(), CXRect(x, y, x + kTile, y + kTile), kTile, strips.get());
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.counters["measured"] = double(SeamGainCacheCounts().measured);
}
BENCHMARK(BM_SeamlessLaterCrop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyOfTile(benchmark::State& state)
{
    const std::vector<uint16_t>& tile = Tile();
    std::vector<uint16_t> copy(tile.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), tile.data(), tile.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOfTile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The usual main macro is not enough here: the reporter has to outlive the run, because the ratios
// are taken from its results once all benchmarks are done.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* kernel : {"BM_BaseCorrectCrop", "BM_TileGridCorrectCrop"}) {
        for (const char* width : {"/512", "/128"}) {
            // Must match the name the library reports, for example
            // BM_BaseCorrectCrop/512/real_time: function, argument, then the suffix that
            // UseRealTime adds. A change to a registration above has to be repeated here.
            const std::string name = std::string(kernel) + width + "/real_time";
            reporter.PrintRatio(name, "BM_MemcpyOfCrop/real_time", "at most 3 wanted");
            reporter.PrintRatio(name, "BM_OpenCvResizeMultiply/real_time", "at most 1 wanted");
        }
    }
    reporter.PrintRatio("BM_SeamlessLaterCrop/real_time", "BM_MemcpyOfTile/real_time", "at most 3 wanted");
    reporter.PrintRatio("BM_SeamlessFirstCrop/real_time", "BM_MemcpyOfTile/real_time", "the measurement, reported");
    return 0;
}

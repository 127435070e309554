// The erode recovery of a 25-megapixel Bayer output with a burned-out disc of one megapixel:
// the recoverer's loop, which visits only the frontier kept from the last iteration, beside
// the plain scan of every position in every iteration, on the same input in the same run
// ("ratio_plain": plain over frontier, both over their first 200 iterations; the bytes of both must be equal, or the run fails).
// The burn-out truncation stage on a 25-megapixel mosaic and on 8-megapixel RGB beside a
// memcpy of the same bytes ("ratio_memcpy", the aim 1.5 or less), and the 14-bit RGBToLab of
// 4 megapixels beside lcms2's TYPE_RGB_16 to TYPE_Lab_16 transform of the same rows
// ("ratio_lcms": ours over lcms2's, the aim 1 or less).
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/core/ColorManager.h"
#include "processing/tone/highlight/HighlightFilters.h"
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "tone/highlight/ErodeReference.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr int kSide = 5000;
// A disc of about one megapixel.
constexpr int kRadius = 564;

/// A flat neutral output at 40000 with a gentle ramp, and the burn-out map of a disc in its
/// middle, as the Bayer pass leaves a clipped flat highlight.
struct sErodeInput {
    std::vector<uint16_t> dst;
    std::unique_ptr<CGenImage> map;
    sErodeInput() : dst(size_t(kSide) * kSide), map(std::make_unique<CGenImage>(kSide, kSide, 1, 0, CGenImage::kZeroed, nullptr))
    {
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                dst[size_t(y) * kSide + size_t(x)] = uint16_t(40000 + (x + y) / 500);
                const int dx = x - kSide / 2, dy = y - kSide / 2;
                if (dx * dx + dy * dy < kRadius * kRadius)
                    map->GetRow(y)[x] = 255;
            }
        }
    }
};

std::unique_ptr<CHighlightRecoverer> ErodeRecoverer()
{
    const double gains[3] = {1, 1, 1};
    return std::make_unique<CHighlightRecoverer>(gains, 100, 40000, true, true, 1, 1, 1, false, 0, true, true);
}

void ErodeFrontierAgainstPlainScan(benchmark::State& state)
{
    static const sErodeInput input;
    auto hr = ErodeRecoverer();
    // The plain scan reads the whole map every iteration: 200 of them keep it to seconds.
    hr->fErodeMaxIter = 200;
    double frontier = 0, plain = 0;
    int iterations = 0;
    for (auto _ : state) {
        std::vector<uint16_t> a = input.dst, b = input.dst;
        auto t0 = Clock::now();
        const sErodeRunInfo got = hr->RunErode(a.data(), kSide, kSide, kSide, input.map->GetRow(0), kSide, kSide,
                                               kSide, 0, 0);
        auto t1 = Clock::now();
        CGenImage plainImage(kSide, kSide, 1, 1, CGenImage::kWrap, b.data());
        const sErodeRunInfo want = hltest::ReferenceErode(*hr, plainImage, *input.map, 0, 0);
        auto t2 = Clock::now();
        if (a != b || got.counts != want.counts) {
            state.SkipWithError("the frontier loop and the plain scan differ");
            return;
        }
        if (a == input.dst) {
            state.SkipWithError("nothing was rebuilt");
            return;
        }
        frontier += Seconds(t0, t1);
        plain += Seconds(t1, t2);
        iterations = got.iterations;
        benchmark::DoNotOptimize(a.data());
    }
    state.counters["ratio_plain"] = plain / frontier;
    state.counters["frontier_s"] = frontier / double(state.iterations());
    state.counters["plain_s"] = plain / double(state.iterations());
    state.counters["erode_iterations"] = iterations;
}
BENCHMARK(ErodeFrontierAgainstPlainScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BurnOutTruncAgainstMemcpy(benchmark::State& state)
{
    const bool bayer = state.range(0) == 1;
    const uint32_t w = bayer ? 5000 : 3464, h = bayer ? 5000 : 2309, spp = bayer ? 1 : 3;
    const size_t n = size_t(w) * h * spp;
    std::vector<uint16_t> source(n);
    uint32_t r = 1;
    for (auto& s : source) {
        r = r * 1664525u + 1013904223u;
        s = uint16_t(r >> 16);
    }
    CBurnOutTruncFilter filter(13, 60650, CVector3(2, 1, 1.5), int(spp), true, false, nullptr);
    auto image = CBufferedImage::New(w, h, spp);
    std::vector<uint16_t> copy(n);
    double clip = 0, memcpyTime = 0;
    for (auto _ : state) {
        std::memcpy(image->fData, source.data(), n * 2);
        auto t0 = Clock::now();
        std::memcpy(copy.data(), source.data(), n * 2);
        auto t1 = Clock::now();
        filter.FilterResult(*image, CXRect(1, 0, int(w) + 1, int(h)), nullptr);
        auto t2 = Clock::now();
        memcpyTime += Seconds(t0, t1);
        clip += Seconds(t1, t2);
        benchmark::DoNotOptimize(image->fData);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["ratio_memcpy"] = clip / memcpyTime;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * 2));
}
BENCHMARK(BurnOutTruncAgainstMemcpy)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void RGBToLabAgainstLcms(benchmark::State& state)
{
    constexpr size_t kPixels = 4000000;
    std::vector<uint16_t> rgb(3 * kPixels), ours(3 * kPixels), theirs(3 * kPixels);
    uint32_t r = 7;
    for (auto& s : rgb) {
        r = r * 1664525u + 1013904223u;
        s = uint16_t((r >> 16) % 16384);
    }
    CColorManager manager;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM transform = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    if (transform == nullptr) {
        state.SkipWithError("no lcms2 transform");
        return;
    }
    double mine = 0, peer = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        manager.RGBToLab(rgb.data(), ours.data(), kPixels);
        auto t1 = Clock::now();
        cmsDoTransform(transform, rgb.data(), theirs.data(), cmsUInt32Number(kPixels));
        auto t2 = Clock::now();
        mine += Seconds(t0, t1);
        peer += Seconds(t1, t2);
        benchmark::DoNotOptimize(ours.data());
        benchmark::DoNotOptimize(theirs.data());
    }
    cmsDeleteTransform(transform);
    state.counters["ratio_lcms"] = mine / peer;
    state.counters["ns_per_pixel"] = mine / double(state.iterations()) / double(kPixels) * 1e9;
    state.counters["lcms_ns_per_pixel"] = peer / double(state.iterations()) / double(kPixels) * 1e9;
}
BENCHMARK(RGBToLabAgainstLcms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The "icc" stage on a 24 MP 16-bit RGB image (6000 × 4000, sRGB to Adobe RGB, pre-shift 2)
// beside bare cmsDoTransform of an equal LittleCMS transform over the same rows, each
// iteration measuring both ("ratio_bare": ours over bare, per row and with the image in one
// chunk; the target is 1.10 or less), the image in one chunk beside our own per-row
// conversion in the same run ("ratio_per_row": 1.0 or less wanted), and a cached
// GetTransform against its 1 us limit ("ratio_limit").
#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/color/ICCFilter.h"
#include "tools/profiles/StandardProfiles.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct sSetup {
    std::string folder;
    std::unique_ptr<CColorSyncManagerNG> manager;
    std::unique_ptr<CBufferedImage> source;

    sSetup()
    {
        folder = (std::filesystem::temp_directory_path() / "lg-icc-bench").string();
        std::filesystem::create_directories(folder);
        standardprofiles::WriteAll(folder);
        CColorSyncManagerNG::SetProfileFolders({folder});
        manager = std::make_unique<CColorSyncManagerNG>();
        manager->RefreshProfileLists();
        source = CBufferedImage::New(kWidth, kHeight, 3);
        std::mt19937 rng(3);
        for (size_t i = 0; i < size_t(kWidth) * kHeight * 3; ++i)
            source->fData[i] = uint16_t(rng() & 0x3FFF);
    }
    ~sSetup()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    CColorWorld World() const
    {
        CFileSpec a, b;
        a.SetFullPath("sRGB Profile");
        b.SetFullPath("Adobe RGB (1998)");
        return CColorWorld(a, 1, b, 1);
    }
    std::vector<uint8_t> Bytes(const char* name) const
    {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

sSetup& Setup()
{
    static sSetup setup;
    return setup;
}

void BM_ICCFilter(benchmark::State& state)
{
    const bool oneChunk = state.range(0) != 0;
    sSetup& s = Setup();
    CICCFilter filter(s.World(), s.manager.get(), 2, 0, nullptr);
    // The peer: an equal transform, made with the same flags, called on every row.
    auto srgb = s.Bytes("sRGB Profile.icc");
    auto adobe = s.Bytes("Adobe RGB (1998).icc");
    cmsHPROFILE profiles[2] = {cmsOpenProfileFromMem(srgb.data(), cmsUInt32Number(srgb.size())),
                               cmsOpenProfileFromMem(adobe.data(), cmsUInt32Number(adobe.size()))};
    cmsUInt32Number intents[2] = {cmsGetHeaderRenderingIntent(profiles[0]), cmsGetHeaderRenderingIntent(profiles[1])};
    cmsBool bpc[2] = {FALSE, FALSE};
    cmsFloat64Number adaptation[2] = {1.0, 1.0};
    cmsHTRANSFORM bare = cmsCreateExtendedTransform(nullptr, 2, profiles, bpc, intents, adaptation, nullptr, 0,
                                                    TYPE_RGB_16, TYPE_RGB_16,
                                                    cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_NOCACHE);
    auto work = CBufferedImage::New(kWidth, kHeight, 3);
    const size_t samples = size_t(kWidth) * kHeight * 3;
    // The peer converts the very samples our transform sees: the source after the pre-shift.
    auto shifted = s.source->Clone();
    CICCFilter::ShiftSamples(shifted->fData, 2, samples);
    // Runs: 0 ours as asked, 1 the bare peer, 2 (chunk only) ours per row, the other peer.
    const int kinds = oneChunk ? 3 : 2;
    double total[3] = {0, 0, 0};
    int first = 0;
    for (auto _ : state) {
        // The runs rotate in order, so that none always meets another's cache state.
        double runs[3] = {0, 0, 0};
        for (int k = 0; k < kinds; ++k) {
            const int kind = (first + k) % kinds;
            std::memcpy(work->fData, (kind == 1 ? shifted : s.source)->fData, samples * 2);
            if (oneChunk && kind == 0)
                gDebugManager->SetValue("iCCinOneChunk", false, 1);
            else
                gDebugManager->RemoveKey("iCCinOneChunk", false);
            auto t0 = Clock::now();
            if (kind != 1) {
                filter.FilterResult(*work, CXRect(0, 0, kWidth, kHeight), nullptr);
            } else {
                for (uint32_t y = 0; y < kHeight; ++y) {
                    uint16_t* row = work->GetPixelPtr(0, int32_t(y));
                    cmsDoTransform(bare, row, row, kWidth);
                }
            }
            auto t1 = Clock::now();
            benchmark::DoNotOptimize(work->fData[samples - 1]);
            runs[kind] = Seconds(t0, t1);
        }
        first = (first + 1) % kinds;
        for (int k = 0; k < kinds; ++k)
            total[k] += runs[k];
        state.SetIterationTime(runs[0]);
    }
    const double n = double(state.iterations());
    state.counters["bare_ms"] = total[1] / n * 1000;
    state.counters["ratio_bare"] = total[0] / total[1];
    if (oneChunk) {
        state.counters["per_row_ms"] = total[2] / n * 1000;
        state.counters["ratio_per_row"] = total[0] / total[2];
    }
    cmsDeleteTransform(bare);
    cmsCloseProfile(profiles[0]);
    cmsCloseProfile(profiles[1]);
    gDebugManager->RemoveKey("iCCinOneChunk", false);
}
BENCHMARK(BM_ICCFilter)->Arg(0)->Arg(1)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetTransformCached(benchmark::State& state)
{
    sSetup& s = Setup();
    CColorWorld world = s.World();
    benchmark::DoNotOptimize(s.manager->GetTransform(&world));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.manager->GetTransform(&world));
    state.counters["ratio_limit"] =
        benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetTransformCached);

}  // namespace

BENCHMARK_MAIN();

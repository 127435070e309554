// The render chain's colour and detail stages beside peers measured in the same run:
// - selective colour on 24 megapixels beside a plain RGB -> HSL -> RGB loop (wanted within
//   1.5x);
// - applying a fill-light map beside a memcpy of the same bytes, one thread (within 3x), with
//   the widest vector loop and with AVX2 at most;
// - building a fill-light map beside OpenCV's CLAHE on the same 16-bit luminance;
// - the vector line passes of the sharpener beside its scalar passes (at least 3x), also with
//   AVX2 at most, and OpenCV's sepFilter2D with the same kernel (within 1.5x);
// - selective colour and fill light on eight threads over row bands, which must equal one
//   thread bit for bit.
#include "RatioReporter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "processing/color/SelectiveColorFilter.h"
#include "processing/tone/fill_light/FillLight.h"
#include "processing/tone/fill_light/FillLightRuns.h"
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;  // 24 megapixels
constexpr int kMapWidth = 1200;
constexpr int kMapHeight = 800;
constexpr int kLineWidth = 6000;
constexpr int kLines = 400;

const std::vector<uint16_t>& Image14()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> s(0, 16383);
        for (uint16_t& x : v)
            x = uint16_t(s(rng));
        return v;
    }();
    return image;
}

const std::vector<uint16_t>& Image16(int width, int height)
{
    static std::vector<uint16_t> image;
    if (image.size() != size_t(width) * height * 3) {
        image.resize(size_t(width) * height * 3);
        std::mt19937 rng(2);
        std::uniform_int_distribution<int> s(0, 50000);
        // A smooth field with noise: tiles see different histograms.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    image[(size_t(y) * width + x) * 3 + c] =
                        uint16_t((x * 20000 / width + y * 25000 / height + s(rng) / 10) % 60000);
    }
    return image;
}

std::vector<sHueRange> Ranges()
{
    sHueRange a;
    a.SrcH = 20, a.DstH = 40, a.SrcL = 50, a.DstL = 70, a.DstS = 10, a.Angle = 40;
    sHueRange b;
    b.SrcH = 210, b.DstH = 190, b.SrcL = 50, b.DstL = 40, b.DstS = -15, b.Angle = 30;
    return {a, b};
}

void SelectiveRows(const CSelectiveColorFilter& f, uint16_t* out, const uint16_t* in, int y0, int y1)
{
    for (int y = y0; y < y1; ++y)
        ApplySelectiveColor(f.GetTables(), f.GetTables().fSaturationScale, out + size_t(y) * kWidth * 3,
                            in + size_t(y) * kWidth * 3, kWidth);
}

void BM_SelectiveColor(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image14();
    std::vector<uint16_t> out(in.size());
    CSelectiveColorFilter filter(Ranges(), 20, 30);
    for (auto _ : state) {
        SelectiveRows(filter, out.data(), in.data(), 0, kHeight);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * 2));
}

void BM_PlainHslRoundTrip(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image14();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); i += 3) {
            float h, s, l, r, g, b;
            RgbToHsl(in[i] / 16384.0f, in[i + 1] / 16384.0f, in[i + 2] / 16384.0f, h, s, l);
            HslToRgb(h, s, l, r, g, b);
            out[i] = uint16_t(r * 16383);
            out[i + 1] = uint16_t(g * 16383);
            out[i + 2] = uint16_t(b * 16383);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * 2));
}

std::shared_ptr<CClarifyMap> Map()
{
    static const std::shared_ptr<CClarifyMap> map =
        CreateClarifyMap(Image16(kMapWidth, kMapHeight).data(), kMapWidth, kMapHeight, CVector3(1, 1, 1), 70, 30);
    return map;
}

void BM_AddFillLight(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image14();
    std::vector<uint16_t> work(in.size());
    CClarify clarify(Map());
    const int rows = 400;  // a band: the map's lookups, not the page faults of a fresh copy
    // One call before the timed ones, as the memcpy beside it copies once before its own: the
    // first call of a process also faults in its tables' fresh pages, which a render's later
    // bands do not pay again.
    std::memcpy(work.data(), in.data(), size_t(kWidth) * rows * 3 * 2);
    clarify.AddFillLight(CXRect(0, 1000, kWidth, 1000 + rows), work.data(), kHeight, CVector3(1, 1, 1));
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), in.data(), size_t(kWidth) * rows * 3 * 2);
        state.ResumeTiming();
        clarify.AddFillLight(CXRect(0, 1000, kWidth, 1000 + rows), work.data(), kHeight, CVector3(1, 1, 1));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * rows * 6);
}

// The same with the AVX2 loop at most, beside the widest.
void BM_AddFillLightAvx2(benchmark::State& state)
{
    FillLightRuns::LimitVectorWidth(256);
    BM_AddFillLight(state);
    FillLightRuns::LimitVectorWidth(512);
}

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image14();
    std::vector<uint16_t> work(in.size());
    const int rows = 400;
    std::memcpy(work.data(), in.data(), size_t(kWidth) * rows * 6);
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + size_t(kWidth) * 3 * 1000, size_t(kWidth) * rows * 6);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * rows * 6);
}

void BM_CreateMap(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image16(kMapWidth, kMapHeight);
    for (auto _ : state)
        benchmark::DoNotOptimize(CreateClarifyMap(in.data(), kMapWidth, kMapHeight, CVector3(1, 1, 1), 70, 30));
}

void BM_OpenCvClahe(benchmark::State& state)
{
    const std::vector<uint16_t>& in = Image16(kMapWidth, kMapHeight);
    cv::Mat lum(kMapHeight, kMapWidth, CV_16U);
    for (int y = 0; y < kMapHeight; ++y)
        for (int x = 0; x < kMapWidth; ++x) {
            const uint16_t* p = in.data() + (size_t(y) * kMapWidth + x) * 3;
            lum.at<uint16_t>(y, x) = uint16_t(std::min(65535.0, p[0] * 0.298 + p[1] * 0.587 + p[2] * 0.144));
        }
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(20, 20));
    cv::Mat out;
    for (auto _ : state) {
        clahe->apply(lum, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// The sharpener's two passes over kLines rows of a chroma-mode line of kLineWidth pixels.
class CPasses : public CSharpenAndBlurSSE {
public:
    using CSharpenAndBlurSSE::CSharpenAndBlurSSE;
    void Run(bool vector)
    {
        for (int r = 0; r < kLines; ++r) {
            const int slot = r % Taps;
            if (vector) {
                HorizontalPass(slot);
                VerticalPass();
            } else {
                CSharpenAndBlur::HorizontalPass(slot);
                CSharpenAndBlur::VerticalPass();
            }
        }
        benchmark::DoNotOptimize(OutRow.data());
    }
    void Fill()
    {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> s(0, 16383);
        for (int slot = 0; slot < Taps; ++slot)
            for (size_t i = 0; i < size_t(kLineWidth + Taps - 1) * 3; ++i)
                RingRow(slot)[i] = uint16_t(s(rng));
    }
};

std::unique_ptr<CPasses> Passes(int widest = 512)
{
    CImageCorrection correction;
    correction.ApplyUSM = true;
    correction.SetUSMAmount(100);
    correction.SetUSMRadius(5);
    correction.ColorNoiseRadius = 20;  // 7 taps
    gDebugValues[36] = 0;
    SharpenSimd::LimitLuminanceVectorWidth(widest);
    auto p = std::make_unique<CPasses>(kLineWidth, &correction, nullptr, 1.0);
    SharpenSimd::LimitLuminanceVectorWidth(512);
    gDebugValues[36] = 1;
    p->Fill();
    return p;
}

// 0: the scalar passes, 1: the widest vector passes, 2: the vector passes with AVX2 at most.
void BM_SharpenPasses(benchmark::State& state)
{
    const std::unique_ptr<CPasses> p = Passes(state.range(0) == 2 ? 256 : 512);
    if (state.range(0) != 0 && !p->UsesVectorPasses()) {
        state.SkipWithError("no vector passes");
        return;
    }
    for (auto _ : state)
        p->Run(state.range(0) != 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLineWidth * kLines);
}

void BM_OpenCvSepFilter(benchmark::State& state)
{
    const std::unique_ptr<CPasses> p = Passes();
    // The luminance kernel on all three channels (the same taps and sum as the chroma one).
    const auto k = p->GetLumaKernel();
    cv::Mat kernel(1, int(k.size()), CV_32F);
    for (size_t i = 0; i < k.size(); ++i)
        kernel.at<float>(0, int(i)) = float(k[i]) / float(p->GetLumaSum());
    cv::Mat src(kLines, kLineWidth, CV_16UC3), dst;
    cv::randu(src, 0, 16383);
    cv::setNumThreads(1);
    for (auto _ : state) {
        cv::sepFilter2D(src, dst, CV_16U, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLineWidth * kLines);
}

// Row bands on eight threads against one thread: the same bits.
void BM_BandsOnThreads(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const std::vector<uint16_t>& in = Image14();
    CSelectiveColorFilter filter(Ranges(), 20, 30);
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                SelectiveRows(filter, out.data(), in.data(), kHeight * t / threads, kHeight * (t + 1) / threads);
                const int y0 = kHeight * t / threads, y1 = kHeight * (t + 1) / threads;
                CClarify clarify(Map());
                clarify.AddFillLight(CXRect(0, y0, kWidth, y1), out.data() + size_t(y0) * kWidth * 3, kHeight,
                                     CVector3(1, 1, 1));
            });
        for (std::thread& th : pool)
            th.join();
        benchmark::DoNotOptimize(out.data());
    }
    static std::vector<uint16_t> single;
    if (threads == 1)
        single = out;
    else if (!single.empty())
        state.counters["equal"] = single == out ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_SelectiveColor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainHslRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AddFillLight)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AddFillLightAvx2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CreateMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenCvClahe)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SharpenPasses)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenCvSepFilter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BandsOnThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string it = "/iterations:";
    reporter.PrintRatio("BM_SelectiveColor" + it + "2/real_time", "BM_PlainHslRoundTrip" + it + "2/real_time",
                        "wanted at most 1.5");
    reporter.PrintRatio("BM_AddFillLight" + it + "5/real_time", "BM_Memcpy" + it + "20/real_time",
                        "wanted at most 3");
    reporter.PrintRatio("BM_AddFillLight" + it + "5/real_time", "BM_AddFillLightAvx2" + it + "5/real_time",
                        "the widest loop over AVX2 at most");
    reporter.PrintRatio("BM_CreateMap" + it + "3/real_time", "BM_OpenCvClahe" + it + "10/real_time",
                        "beside OpenCV CLAHE");
    reporter.PrintRatio("BM_SharpenPasses/0" + it + "5/real_time", "BM_SharpenPasses/1" + it + "5/real_time",
                        "scalar over vector, wanted at least 3");
    reporter.PrintRatio("BM_SharpenPasses/1" + it + "5/real_time", "BM_OpenCvSepFilter" + it + "5/real_time",
                        "wanted at most 1.5");
    reporter.PrintRatio("BM_SharpenPasses/0" + it + "5/real_time", "BM_SharpenPasses/2" + it + "5/real_time",
                        "scalar over the AVX2 passes at most");
    reporter.PrintRatio("BM_BandsOnThreads/1" + it + "1/real_time", "BM_BandsOnThreads/8" + it + "1/real_time",
                        "8 threads speed-up");
    const auto& c = reporter.counters["BM_BandsOnThreads/8" + it + "1/real_time"];
    if (c.count("equal"))
        std::printf("8 threads over row bands equal one thread: %s\n", c.at("equal") != 0 ? "yes" : "NO");
    return 0;
}

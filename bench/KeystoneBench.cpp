// The keystone warp of a 25-megapixel 16-bit RGB image (a render of the whole image with
// keystone, fine rotation and mirror) on eight threads and on one, beside OpenCV's
// warpPerspective with cubic interpolation of the same image through the same inverse map on
// eight threads and on one. After the runs the ratios are printed: ours on eight threads
// against OpenCV's (wanted within 1.5), one thread against eight (wanted at least 5), and
// OpenCV's own thread ratio and one thread against one, which show what the machine's load
// left of its processors.
#include "processing/lens/Keystone.h"

#include "core/image/BufferedImage.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t kWidth = 6144, kHeight = 4096;  // 25.2 MP

sKeystoneParams Params()
{
    sKeystoneParams p;
    p.VerticalOffset = 18;
    p.HorizontalOffset = -9;
    p.Rotation = 2.5;
    p.Mirror = true;
    return p;
}

struct sScene {
    std::unique_ptr<CBufferedImage> image;
    std::unique_ptr<CKeystone> keystone;
    CXRect dst;
};

const sScene& Scene()
{
    static const sScene scene = [] {
        sScene s;
        s.image = CBufferedImage::New(kWidth, kHeight, 3);
        for (uint32_t y = 0; y < kHeight; ++y) {
            uint16_t* row = s.image->GetPixelPtr(0, int32_t(y));
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    row[x * 3 + c] = uint16_t(30000 + 20000 * std::sin(x * 0.01 + c) * std::cos(y * 0.013) +
                                              double((x * 7 + y * 13 + c * 5) % 97) * 10);
        }
        s.keystone = std::make_unique<CKeystone>(tKeyPoint(kWidth, kHeight), 1, Params());
        s.dst = s.keystone->GetOutputPixelRect({0, 0, 1, 1});
        return s;
    }();
    return scene;
}

void BM_KeystoneApply(benchmark::State& state)
{
    const sScene& s = Scene();
    auto out = CBufferedImage::New(uint32_t(s.dst.GetWidth()), uint32_t(s.dst.GetHeight()), 3);
    for (auto _ : state) {
        s.keystone->Apply(*s.image, CXRect(0, 0, kWidth, kHeight), *out, s.dst, unsigned(state.range(0)));
        benchmark::DoNotOptimize(out->fData);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(s.dst.GetWidth()) * s.dst.GetHeight() / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OpenCvWarpPerspectiveCubic(benchmark::State& state)
{
    const sScene& s = Scene();
    const int previous = cv::getNumThreads();
    cv::setNumThreads(int(state.range(0)));
    // Destination pixel (j, i) is keystone pixel (j + left, i + top).
    const CMatrix3x3 map =
        s.keystone->GetPixelInverse() * CMatrix3x3(1, 0, s.dst.left, 0, 1, s.dst.top, 0, 0, 1);
    double m[9];
    map.Get(m);
    const cv::Mat M(3, 3, CV_64F, m);
    const cv::Mat in(int(kHeight), int(kWidth), CV_16UC3, s.image->fData, size_t(s.image->fSamplesPerRow) * 2);
    cv::Mat out(s.dst.GetHeight(), s.dst.GetWidth(), CV_16UC3);
    for (auto _ : state) {
        cv::warpPerspective(in, out, M, out.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(previous);
    state.counters["Mpx/s"] = benchmark::Counter(double(s.dst.GetWidth()) * s.dst.GetHeight() / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Argument: threads.
BENCHMARK(BM_KeystoneApply)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_OpenCvWarpPerspectiveCubic)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_KeystoneApply/8/repeats:5/real_time", "BM_OpenCvWarpPerspectiveCubic/8/repeats:5/real_time",
                        "8 threads each, wanted at most 1.5");
    reporter.PrintRatio("BM_KeystoneApply/1/repeats:5/real_time", "BM_KeystoneApply/8/repeats:5/real_time", "wanted at least 5");
    reporter.PrintRatio("BM_OpenCvWarpPerspectiveCubic/1/repeats:5/real_time",
                        "BM_OpenCvWarpPerspectiveCubic/8/repeats:5/real_time", "OpenCV's own, for the load");
    reporter.PrintRatio("BM_KeystoneApply/1/repeats:5/real_time", "BM_OpenCvWarpPerspectiveCubic/1/repeats:5/real_time",
                        "one thread each");
    benchmark::Shutdown();
    return 0;
}

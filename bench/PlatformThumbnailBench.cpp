// The platform image source's 1000-pixel thumbnail of a 24-megapixel JPEG (6000 x 4000): by
// the decoder's DCT scaling and averaging down, against two figures of the same run: the full
// decode averaged down (what the thumbnail would cost without the DCT scaling), and
// libjpeg-turbo's own scaled decode to the same reduction through its TurboJPEG interface
// (the peer). The promise: at least 3x faster than the full decode, within 1.5x of the peer.
//
// The JPEG is written once by the image destination into $TMPDIR and removed at the end.

#include "RatioReporter.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

const std::vector<uint8_t>& JpegBytes()
{
    static const std::vector<uint8_t> bytes = [] {
        sRGB8Image image = MakeRGB8Image(kWidth, kHeight);
        uint32_t noise = 12345;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                noise = noise * 1103515245u + 12345u;
                uint8_t* p = image.pixels.data() + (uint64_t(y) * kWidth + x) * 3;
                p[0] = uint8_t(x * 255 / kWidth);
                p[1] = uint8_t(y * 255 / kHeight);
                p[2] = uint8_t((noise >> 16) & 0x3F);
            }
        const char* folder = std::getenv("TMPDIR");
        const std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/lg-thumbnail-bench.jpg";
        std::vector<uint8_t> out;
        if (imageio::WriteImageFile(path, imageio::kDestinationJPEG, image, CPropertyDictionary())) {
            std::ifstream in(path, std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::remove(path.c_str());
        return out;
    }();
    return bytes;
}

void Thumbnail(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = JpegBytes();
    for (auto _ : state) {
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithData(bytes);
        sRGB8Image thumbnail;
        if (source == nullptr || !source->CreateThumbnail({1000, true, true}, thumbnail) || thumbnail.width != 1000) {
            state.SkipWithError("no thumbnail");
            return;
        }
        benchmark::DoNotOptimize(thumbnail.pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(Thumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

void FullDecodeThenFit(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = JpegBytes();
    for (auto _ : state) {
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithData(bytes);
        sRGB8Image image;
        if (source == nullptr || !source->CreateImage(image)) {
            state.SkipWithError("no image");
            return;
        }
        sRGB8Image thumbnail = FitWithin(image, 1000);
        benchmark::DoNotOptimize(thumbnail.pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(FullDecodeThenFit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: TurboJPEG decoding at a quarter of the size (1500 x 1000), as the source does
// before it averages down.
void TurboJpegQuarter(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = JpegBytes();
    tjhandle handle = tjInitDecompress();
    std::vector<uint8_t> out(size_t(kWidth / 4) * (kHeight / 4) * 3);
    for (auto _ : state) {
        if (tjDecompress2(handle, bytes.data(), (unsigned long)bytes.size(), out.data(), kWidth / 4, 0, kHeight / 4,
                          TJPF_RGB, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(handle);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(TurboJpegQuarter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("FullDecodeThenFit/real_time", "Thumbnail/real_time", "at least 3");
    reporter.PrintRatio("Thumbnail/real_time", "TurboJpegQuarter/real_time", "at most 1.5");
    return 0;
}

// The pixel rows of a 100-megapixel save written by the save server (RGB 8 and 16 bits, no
// compression, one run of rows after the header), against libtiff writing the same samples
// as one uncompressed strip and a plain write of the same byte count, in the same run. The
// server's time includes what it does to the samples (the scale to 16 bits, the byte order
// of the stream, the cut to 8 bits) and the release of the render buffer it takes over; the
// peers get their bytes ready-made.
// Wanted: within 1.1x of libtiff, within 1.3x of the plain write.

#include "capture/TaskServerSaveFrom3f.h"

#include "core/foundation/StreamMacFileBased.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "processing/core/ImageData.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 10000;
constexpr int32_t kHeight = 10000;
constexpr size_t kSamples = size_t(kWidth) * kHeight * 3;

std::string TargetPath(const char* name)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/" + name;
}

// The render's 14-bit samples.
const std::vector<uint16_t>& Rendered()
{
    static const std::vector<uint16_t> samples = [] {
        std::vector<uint16_t> s(kSamples);
        for (size_t i = 0; i < kSamples; ++i)
            s[i] = uint16_t((i * 2654435761u >> 7) & 0x3FFF);
        return s;
    }();
    return samples;
}

// What the peers write: the samples as the file holds them.
const std::vector<uint8_t>& FileBytes(bool sixteen)
{
    static std::vector<uint8_t> bytes8, bytes16;
    std::vector<uint8_t>& bytes = sixteen ? bytes16 : bytes8;
    if (bytes.empty()) {
        const std::vector<uint16_t>& s = Rendered();
        bytes.resize(sixteen ? kSamples * 2 : kSamples);
        for (size_t i = 0; i < kSamples; ++i) {
            const uint16_t v = uint16_t(s[i] << 2);
            if (sixteen)
                std::memcpy(bytes.data() + i * 2, &v, 2);
            else
                bytes[i] = uint8_t(v >> 8);
        }
    }
    return bytes;
}

// Arg: mode (0 RGB 8 bits, 1 RGB 16 bits).
void BM_WriteTIFFImageData(benchmark::State& state)
{
    const uint32_t mode = uint32_t(state.range(0));
    CTaskServerSaveFrom3f server(std::make_unique<CImageDataMacNG>(), nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    server.GetRenderData()->GetCurrentCorrection()->SetMode(mode);
    server.GetRenderData()->GetCurrentDescription()->SetZoom(100);
    const std::string path = TargetPath("lg-bench-save.tif");
    const std::vector<uint16_t>& rendered = Rendered();
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        // The render buffer as the server makes one for a render.
        std::unique_ptr<uint16_t[]> buffer = NewRenderBuffer(kSamples);
        std::memcpy(buffer.get(), rendered.data(), kSamples * 2);
        state.ResumeTiming();
        CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        if (server.WriteTIFFImageData(std::move(buffer), &stream, kWidth, kHeight, false) != 0)
            state.SkipWithError("the rows were not written");
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mode == 1 ? kSamples * 2 : kSamples));
}

void BM_LibTiffStrip(benchmark::State& state)
{
    const bool sixteen = state.range(0) == 1;
    const std::vector<uint8_t>& bytes = FileBytes(sixteen);
    const std::string path = TargetPath("lg-bench-libtiff.tif");
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, sixteen ? 16 : 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(kHeight));
        if (TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(bytes.data()), tmsize_t(bytes.size())) < 0)
            state.SkipWithError("libtiff did not write the strip");
        TIFFClose(tif);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_PlainWrite(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = FileBytes(state.range(0) == 1);
    const std::string path = TargetPath("lg-bench-plain.bin");
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 8 << 20));
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += size_t(n);
        }
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_WriteTIFFImageData)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibTiffStrip)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Rendered();
    FileBytes(false);
    FileBytes(true);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* mode : {"0", "1"}) {
        const std::string ours = std::string("BM_WriteTIFFImageData/mode:") + mode + "/real_time";
        reporter.PrintRatio(ours, std::string("BM_LibTiffStrip/mode:") + mode + "/real_time", "at most 1.1 wanted");
        reporter.PrintRatio(ours, std::string("BM_PlainWrite/mode:") + mode + "/real_time", "at most 1.3 wanted");
    }
    return 0;
}

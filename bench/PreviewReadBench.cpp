// Extracting the stored previews of a 100-megapixel capture through the raw file object: the
// 8-bit preview straight and turned by 90 degrees, the 16-bit preview plain, lossless and
// turned by 90 (Orientation 6). Beside each, as the baseline of the same run, a plain pread
// of the same strip bytes. The promise: within 1.2x of the baseline unturned, 2x turned.
// The ungained 16-bit preview made again from the raw samples, against LibRaw opening,
// unpacking and developing the same file at half size (dcraw_process): not slower.
//
// The captures (2912 x 2184 previews over a lossless 11600 x 8700 mosaic; for the ungained
// preview a 576 x 432 one) are written once into $TMPDIR by the raw capture writer and removed
// at the end.

#include "RatioReporter.h"
#include "bench/BenchCapture.h"
#include "tests/rawfile/CaptureFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawPreviewDecimator.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPreviewWidth = 2912;
constexpr int kPreviewHeight = 2184;

// The ungained preview is made at the 16-bit preview's size, which the raw previews' block
// grid must cover: a 20-pixel block of the mosaic per preview pixel.
constexpr int kUngainedWidth = 576;
constexpr int kUngainedHeight = 432;

enum eCapture { kPlain = 0, kLossless = 1, kTurned = 2, kUngained = 3, kCaptureCount = 4 };

std::string CapturePath(int index)
{
    return lgbench::TargetPath(("lg_preview_bench_" + std::to_string(index) + ".3fr").c_str());
}

bool EnsureCaptures()
{
    static const bool written = [] {
        InitStreamFactory();
        const std::vector<uint8_t> rgb8 = CaptureTest::Rgb8(kPreviewWidth, kPreviewHeight);
        const std::vector<uint16_t> rgb16 = CaptureTest::Rgb16(kPreviewWidth, kPreviewHeight, 100);
        const std::vector<uint16_t> ungained = CaptureTest::Rgb16(kUngainedWidth, kUngainedHeight, 100);
        for (int i = 0; i < kCaptureCount; ++i) {
            CaptureTest::sCapture c;
            c.width = lgbench::kCaptureWidth;
            c.height = lgbench::kCaptureHeight;
            c.mainPreview = false;
            c.previewIfd = false;
            // Lossless raw data, as cameras store it, halves the room the three files take.
            c.compress = true;
            auto h = CaptureTest::MakeCapture(c, lgbench::CaptureMosaic());
            h->SetImage(0, rgb8.data(), 8, 3, CXPoint(kPreviewWidth, kPreviewHeight), 1, true, 1);
            if (i == kUngained) {
                h->SetImage(5, ungained.data(), 16, 3, CXPoint(kUngainedWidth, kUngainedHeight), 1, false, 1);
                // The raw previews need the crop and the white level of the mosaic.
                CRawImageFileData::SetRawCrop(h.get(), CXRect(2, 2, c.width - 2, c.height - 2));
                h->SetIntegerTag(kRawIfd, 50717, 16383, 4);
            } else
                h->SetImage(5, rgb16.data(), 16, 3, CXPoint(kPreviewWidth, kPreviewHeight), 1, false,
                            i == kLossless ? 7 : 1);
            h->SetIntegerTag(5, 274, i == kTurned ? 6 : 1, 3);
            auto out = CaptureTest::NewFile(CapturePath(i), true);
            if (!h->WriteAllButTo(*out, nullptr, false, false, 10240, false, false)) {
                std::fprintf(stderr, "capture %s not written\n", CapturePath(i).c_str());
                return false;
            }
        }
        return true;
    }();
    return written;
}

CFileSpec Spec(int index)
{
    return CFileSpec(CapturePath(index).c_str(), CFileSpec::kReadOnly);
}

void Preview8(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    CRawImageFile file(Spec(kPlain), false);
    std::vector<uint8_t> out(size_t(kPreviewWidth) * kPreviewHeight * 3);
    const int32_t rotation = int32_t(state.range(0));
    for (auto _ : state) {
        if (!file.ReadPreviewRGB8(out.data(), out.size(), rotation, kPreviewWidth, kPreviewHeight))
            state.SkipWithError("preview not read");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(Preview8)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

void Preview16(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    CRawImageFile file(Spec(int(state.range(0))), false);
    std::vector<uint16_t> out(size_t(kPreviewWidth) * kPreviewHeight * 3);
    for (auto _ : state) {
        if (!file.ReadPreview16(out.data(), out.size()))
            state.SkipWithError("preview not read");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size() * 2));
}
BENCHMARK(Preview16)->Arg(kPlain)->Arg(kLossless)->Arg(kTurned)->Unit(benchmark::kMillisecond);

// The baseline: open the file and pread the strip's bytes, as the object must at least.
void PlainStripRead(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    const int index = int(state.range(0)) % 10;
    const bool sixteen = state.range(0) >= 10;
    uint64_t offset = 0, length = 0;
    {
        CRawImageFile file(Spec(index), false);
        CRawImageFile::CTempOpen open(&file, true);
        if (!file.GetPreviewStrip(offset, length, nullptr, sixteen)) {
            state.SkipWithError("no strip");
            return;
        }
    }
    std::vector<uint8_t> out(length);
    const std::string path = CapturePath(index);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t done = 0;
        while (done < length) {
            const ssize_t n = pread(fd, out.data() + done, length - done, off_t(offset + done));
            if (n <= 0)
                break;
            done += uint64_t(n);
        }
        close(fd);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
// 0: the 8-bit strip; 10 + capture: the 16-bit strip of that capture.
BENCHMARK(PlainStripRead)->Arg(0)->Arg(10)->Arg(11)->Arg(12)->Unit(benchmark::kMillisecond);

// The ungained preview made again from the lossless raw samples of its capture, not written
// back.
void RecalcUngained(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    RegisterRawPreviewDecimator();
    CRawImageFile file(Spec(kUngained), false);
    std::vector<uint16_t> out(size_t(kUngainedWidth) * kUngainedHeight * 3);
    for (auto _ : state) {
        bool made = false;
        if (!file.RecalcUngainedPreview(out.data(), out.size(), kUngainedWidth, kUngainedHeight, made, false) ||
            !made) {
            for (const std::string& line : gDebugManager->GetLogLines())
                std::fprintf(stderr, "%s\n", line.c_str());
            state.SkipWithError("preview not made");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(RecalcUngained)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: LibRaw opening the same file, unpacking its raw samples and developing them at
// half size.
void LibRawHalfSize(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    const std::string path = CapturePath(kUngained);
    auto raw = std::make_unique<LibRaw>();
    for (auto _ : state) {
        raw->imgdata.params.half_size = 1;
        if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
            raw->dcraw_process() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw failed");
            break;
        }
        benchmark::DoNotOptimize(raw->imgdata.image);
        raw->recycle();
    }
}
BENCHMARK(LibRawHalfSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct sRatio {
        const char* name;
        const char* run;
        const char* baseline;
        double limit;
    };
    const sRatio ratios[] = {
        {"8-bit preview", "Preview8/0", "PlainStripRead/0", 1.2},
        {"8-bit preview turned by 90", "Preview8/90", "PlainStripRead/0", 2.0},
        {"16-bit preview plain", "Preview16/0", "PlainStripRead/10", 1.2},
        {"16-bit preview lossless", "Preview16/1", "PlainStripRead/11", 1.2},
        {"16-bit preview turned by 90", "Preview16/2", "PlainStripRead/12", 2.0},
    };
    // The ungained preview against LibRaw's half-size development.
    const sRatio peers[] = {
        {"ungained preview made again", "RecalcUngained/real_time", "LibRawHalfSize/real_time", 1.0},
    };
    for (const sRatio& r : ratios) {
        auto run = reporter.times.find(r.run);
        auto base = reporter.times.find(r.baseline);
        if (run == reporter.times.end() || base == reporter.times.end() || base->second <= 0)
            continue;
        const double ratio = run->second / base->second;
        std::printf("%-30s %.2fx the plain strip read (limit %.1fx)%s\n", r.name, ratio, r.limit,
                    ratio <= r.limit ? "" : "  OVER");
    }
    for (const sRatio& r : peers) {
        auto run = reporter.times.find(r.run);
        auto base = reporter.times.find(r.baseline);
        if (run == reporter.times.end() || base == reporter.times.end() || base->second <= 0)
            continue;
        const double ratio = run->second / base->second;
        std::printf("%-30s %.2fx LibRaw's half-size development (limit %.1fx)%s\n", r.name, ratio, r.limit,
                    ratio <= r.limit ? "" : "  OVER");
    }
    for (int i = 0; i < kCaptureCount; ++i)
        unlink(CapturePath(i).c_str());
    benchmark::Shutdown();
    return 0;
}

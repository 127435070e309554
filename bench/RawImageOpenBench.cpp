// Opening a 3FR and reading its metadata, at 10 and at 100 megapixels: the raw file object
// reads the directories, the raw header and the metadata blocks, never the raw data, so the
// time must not grow with the raw size. Beside it, as baselines on the same files: reading
// the first 64 KiB (what an open needs at most) and reading the whole file (what reading the
// raw data would cost).
//
// The two files are written once into the temporary folder ($TMPDIR) by the raw capture
// writer and removed at the end.

#include "tests/rawimage/RawImageFileFixture.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/SourceInfo.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct sSize {
    int width;
    int height;
};
// 10.0 and 100.9 million pixels.
constexpr sSize kSizes[2] = {{3872, 2592}, {11600, 8700}};

std::string CapturePath(int index)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/lg_open_bench_" + std::to_string(index) + ".3fr";
}

// Writes both captures on first use; false when one cannot be written.
bool EnsureCaptures()
{
    static const bool written = [] {
        InitStreamFactory();
        for (int i = 0; i < 2; ++i) {
            auto header = RawImageTest::MakeMetadataCapture(kSizes[i].width, kSizes[i].height, true);
            if (!RawImageTest::WriteHeaderFile(*header, CapturePath(i), true)) {
                std::fprintf(stderr, "capture %s not written\n", CapturePath(i).c_str());
                return false;
            }
        }
        return true;
    }();
    return written;
}

void OpenAndReadMetadata(benchmark::State& state)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    CFileSpec spec(CapturePath(int(state.range(0))).c_str(), CFileSpec::kReadOnly);
    for (auto _ : state) {
        auto file = std::make_shared<CRawImageFile>(spec, false);
        int32_t width = 0, height = 0;
        file->GetImageSize(width, height);
        double sum = file->GetIso() + file->GetIsoGain() + file->GetAnalogGain() + file->GetSensitivityGain() +
                     file->GetShutterRational() + file->GetApertureRational() + file->GetFocalLength35mm(-1) +
                     file->GetOrientation() + file->GetRating() + file->GetXMPRating() + file->GetColorTemperature() +
                     double(file->GetImageUniqueID()) + width + height;
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(file->GetGPS());
        benchmark::DoNotOptimize(file->GetSourceInfo());
        if (!file->CheckContents())
            state.SkipWithError("the capture is not accepted");
    }
    state.counters["megapixels"] = double(kSizes[state.range(0)].width) * kSizes[state.range(0)].height / 1e6;
}
BENCHMARK(OpenAndReadMetadata)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Baselines: read the first bytes of the file, or all of it, with read(2).
void ReadBytes(benchmark::State& state, bool whole)
{
    if (!EnsureCaptures()) {
        state.SkipWithError("captures not written");
        return;
    }
    std::string path = CapturePath(int(state.range(0)));
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t bytes = 0;
        for (ssize_t n; (n = read(fd, buffer.data(), whole ? buffer.size() : 65536)) > 0;) {
            bytes += uint64_t(n);
            if (!whole)
                break;
        }
        close(fd);
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(int64_t(total));
}

void ReadFirst64KiB(benchmark::State& state)
{
    ReadBytes(state, false);
}
BENCHMARK(ReadFirst64KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void ReadWholeFile(benchmark::State& state)
{
    ReadBytes(state, true);
}
BENCHMARK(ReadWholeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int i = 0; i < 2; ++i)
        std::remove(CapturePath(i).c_str());
    return 0;
}

// The DNG export of a 100-megapixel capture, uncompressed and lossless-JPEG compressed, in the
// same run as its peers: the source's raw strip read plus a plain write of the DNG's size
// (the uncompressed export should take at most 1.5 times that) and LibRaw unpacking the
// compressed DNG (the compressed export should take at most 1.5 times LibRaw's decode). The
// ratios are printed after the table. Files go to $TMPDIR and are removed at the end.

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"

#include "BenchCapture.h"
#include "RatioReporter.h"
#include "RawImageFileDngFixture.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using lgbench::TargetPath;

constexpr int kWidth = lgbench::kCaptureWidth;
constexpr int kHeight = lgbench::kCaptureHeight;

std::string SourcePath(bool compressed)
{
    return TargetPath(compressed ? "lg-dng-bench-compressed.3fr" : "lg-dng-bench-plain.3fr");
}

std::string DngPath(bool compressed)
{
    return TargetPath(compressed ? "lg-dng-bench-compressed.dng" : "lg-dng-bench-plain.dng");
}

// The source captures, written once: the by-line "dngnocomp" asks for an uncompressed DNG.
bool EnsureSources()
{
    static const bool written = [] {
        InitStreamFactory();
        RegisterMetaCollection();
        SetColorTableService(std::make_shared<DngTest::CFixedColors>());
        for (bool compressed : {false, true}) {
            DngTest::sSource s;
            s.width = kWidth;
            s.height = kHeight;
            s.left = 2;
            s.top = 2;
            s.right = kWidth - 2;
            s.bottom = kHeight - 2;
            s.byline = compressed ? "" : "dngnocomp";
            s.previewWidth = 580;
            s.previewHeight = 435;
            if (DngTest::WriteSource(SourcePath(compressed), s).empty())
                return false;
        }
        return true;
    }();
    return written;
}

uint64_t FileSize(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

void BM_WriteAsDng(benchmark::State& state)
{
    const bool compressed = state.range(0) != 0;
    if (!EnsureSources()) {
        state.SkipWithError("the source capture could not be written");
        return;
    }
    CRawImageFile file(CFileSpec(SourcePath(compressed).c_str(), CFileSpec::kReadOnly), false);
    const std::string dng = DngPath(compressed);
    for (auto _ : state) {
        if (file.WriteAsDNG(CFileSpec(dng.c_str(), CFileSpec::kReadWrite), nullptr) != 0) {
            state.SkipWithError("WriteAsDNG failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 2);
    state.counters["dng_MB"] = double(FileSize(dng)) / 1e6;
}

// What an uncompressed export cannot do without: read the source's raw strip and write a
// file of the DNG's size.
void BM_SourceReadPlusPlainWrite(benchmark::State& state)
{
    if (!EnsureSources()) {
        state.SkipWithError("the source capture could not be written");
        return;
    }
    const std::string source = SourcePath(false);
    const uint64_t readBytes = uint64_t(kWidth) * kHeight * 2;
    uint64_t writeBytes = FileSize(DngPath(false));
    if (writeBytes == 0)
        writeBytes = readBytes;
    std::vector<char> buffer(size_t(std::max(readBytes, writeBytes)));
    const std::string target = TargetPath("lg-dng-bench-plain-write.bin");
    for (auto _ : state) {
        int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const uint64_t sourceSize = FileSize(source);
        ssize_t got = in >= 0 ? pread(in, buffer.data(), size_t(readBytes), off_t(sourceSize - readBytes)) : -1;
        if (in >= 0)
            close(in);
        int out = open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ssize_t put = out >= 0 ? write(out, buffer.data(), size_t(writeBytes)) : -1;
        if (out >= 0)
            close(out);
        if (got != ssize_t(readBytes) || put != ssize_t(writeBytes)) {
            state.SkipWithError("plain read or write failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    std::remove(target.c_str());
    state.SetBytesProcessed(state.iterations() * int64_t(readBytes));
}

// LibRaw opening and unpacking the compressed DNG.
void BM_LibRawUnpack(benchmark::State& state)
{
    const std::string dng = DngPath(true);
    if (FileSize(dng) == 0) {
        state.SkipWithError("the compressed DNG has not been written");
        return;
    }
    for (auto _ : state) {
        LibRaw raw;
        if (raw.open_file(dng.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw failed");
            return;
        }
        benchmark::DoNotOptimize(raw.imgdata.rawdata.raw_image);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 2);
}

}  // namespace

BENCHMARK(BM_WriteAsDng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SourceReadPlusPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibRawUnpack)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_WriteAsDng/0/iterations:3", "BM_SourceReadPlusPlainWrite/iterations:3",
                        "uncompressed export: at most 1.5");
    reporter.PrintRatio("BM_WriteAsDng/1/iterations:3", "BM_LibRawUnpack/iterations:3",
                        "compressed export: at most 1.5");
    for (bool compressed : {false, true}) {
        std::remove(SourcePath(compressed).c_str());
        std::remove(DngPath(compressed).c_str());
    }
    return 0;
}

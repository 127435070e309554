// The raw file object's full raw read (CRawImageFile::ReadRawData) of a 100-megapixel capture,
// each iteration beside its peers on the same file: a plain positioned read (pread) of the
// strip bytes and LibRaw's open_file + unpack for uncompressed files in both byte orders, the
// lossless-JPEG decoder alone on the strip in memory for a compressed file. The counters give
// the peers' mean times and ReadRawData's time over each ("ratio_*"); the file stays in the
// page cache, so the figures are those of memory, not of the disk.

#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "tests/rawfile/CaptureFixture.h"

#include "BenchCapture.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = lgbench::kCaptureWidth;
constexpr int kHeight = lgbench::kCaptureHeight;
// The cast applies to the width first, so the product is formed in size_t and not in int.
constexpr size_t kSamples = size_t(kWidth) * kHeight;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using lgbench::TargetPath;

const std::vector<uint16_t>& RawImage()
{
    return lgbench::CaptureMosaic();
}

// The values double as indexes into Capture's paths and names and as the benchmark's argument, so
// a reordering must be carried through to all of them.
enum eKind { kLittle, kBig, kCompressed };

// Writes the file of a kind on the first call and returns the stored path afterwards. An empty
// result means the write failed. Nothing else is remembered about a failure, so the next call
// tries again.
const std::string& Capture(eKind kind)
{
    static std::string paths[3];
    std::string& path = paths[kind];
    if (!path.empty())
        return path;
    const std::vector<uint16_t>& raw = RawImage();
    CaptureTest::sCapture c;
    c.width = kWidth;
    c.height = kHeight;
    c.compress = kind == kCompressed;
    auto h = CaptureTest::MakeCapture(c, raw);
    h->SetIntegerTag(kMakerNoteIfd, 17, 13, TiffTags::kTypeShort);  // a 16-bit sensor: no shift
    const char* names[3] = {"lg-bench-image-le.3fr", "lg-bench-image-be.3fr", "lg-bench-image-ljpeg.3fr"};
    std::string target = TargetPath(names[kind]);
    auto out = CaptureTest::NewFile(target, kind == kBig);
    // The path is stored only once the write has succeeded, which is what lets callers take an
    // empty string as failure.
    if (h->WriteAllButTo(*out, nullptr, false, false, 10240, false, false))
        path = target;
    return path;
}

struct sStrip {
    uint64_t offset = 0, length = 0;
};

sStrip StripOf(const std::string& path)
{
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    sStrip s;
    file.GetRawDataPosition(s.offset, s.length);
    return s;
}

// Fills destination, which must have room for strip.length bytes. pread may return less than was
// asked for, so the loop goes on from where it stopped: with offset 1000 and length 500, a first
// read of 300 bytes is followed by a request for 200 at 1300. An empty strip succeeds without a
// read.
bool Pread(int fd, const sStrip& strip, uint8_t* destination)
{
    for (uint64_t done = 0; done < strip.length;) {
        ssize_t n = pread(fd, destination + done, size_t(strip.length - done), off_t(strip.offset + done));
        // Zero is the end of the file and a negative value an error. Without the test for zero, a
        // file shorter than the strip would keep the loop running forever.
        if (n <= 0)
            return false;
        done += uint64_t(n);
    }
    return true;
}

void BM_ReadRawData(benchmark::State& state)
{
    InitStreamFactory();
    const eKind kind = eKind(state.range(0));
    const std::string& path = Capture(kind);
    if (path.empty()) {
        state.SkipWithError("capture not written");
        return;
    }
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    const sStrip strip = StripOf(path);
    std::vector<uint16_t> samples(kSamples);
    // The 8 extra bytes lie past the strip; the length given to the decoder below does not include
    // them.
    std::vector<uint8_t> peerBytes(size_t(strip.length) + 8);
    std::vector<uint16_t> decoded(kSamples);
    // Opened once outside the loop, so the pread figure holds no open, while LibRaw's figure
    // includes its own open_file. A failed open shows up as a failed Pread.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (kind == kCompressed)
        Pread(fd, strip, peerBytes.data());  // the decoder's input, outside the timed loop
    double ours = 0, plain = 0, libraw = 0, decoder = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        uint64_t count = samples.size();
        if (file.ReadRawData(samples.data(), count, false, true, nullptr) != kSamples)
            state.SkipWithError("ReadRawData failed");
        // One reading of the clock ends our interval and starts the peer's, so no time falls
        // between the two.
        auto t1 = Clock::now();
        ours += Seconds(t0, t1);
        if (kind != kCompressed) {
            if (!Pread(fd, strip, peerBytes.data()))
                state.SkipWithError("pread failed");
            auto t2 = Clock::now();
            // Constructed after t2, so the set-up counts as LibRaw's time; the destructor runs
            // after t3 and does not.
            LibRaw peer;
            if (peer.open_file(path.c_str()) != LIBRAW_SUCCESS || peer.unpack() != LIBRAW_SUCCESS)
                state.SkipWithError("LibRaw failed");
            benchmark::DoNotOptimize(peer.imgdata.rawdata.raw_image);
            auto t3 = Clock::now();
            plain += Seconds(t1, t2);
            libraw += Seconds(t2, t3);
        } else {
            CLosslessJpegReader reader;
            reader.SetInputBuffer(peerBytes.data(), strip.length);
            // The end is one past the last sample that decoded has room for.
            reader.SetOutputEnd(decoded.data() + kSamples);
            if (reader.Decode(decoded.data(), CLosslessJpegReader::kDecodeAll, -1) <= 0)
                state.SkipWithError("decoder failed");
            decoder += Seconds(t1, Clock::now());
        }
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(peerBytes.data());
        // Only ReadRawData's time is reported. The peers' work is left out of it, so the run lasts
        // longer on the wall clock than the minimum time set at registration.
        state.SetIterationTime(Seconds(t0, t1));
    }
    if (fd >= 0)
        close(fd);
    // The sums are in seconds: 0.5 s over 10 iterations gives 50 ms. The ratios need no division
    // by n, as both sums cover the same iterations.
    const double n = double(state.iterations());
    if (kind != kCompressed) {
        state.counters["pread_ms"] = plain * 1e3 / n;
        state.counters["libraw_ms"] = libraw * 1e3 / n;
        state.counters["ratio_pread"] = ours / plain;
        state.counters["ratio_libraw"] = ours / libraw;
    } else {
        state.counters["decode_ms"] = decoder * 1e3 / n;
        state.counters["ratio_decode"] = ours / decoder;
    }
    // Counts two bytes per decoded sample, also for the compressed file, so the throughput of the
    // three kinds can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSamples * 2));
}
BENCHMARK(BM_ReadRawData)
    ->ArgName("little0_big1_ljpeg2")
    ->Arg(kLittle)
    ->Arg(kBig)
    ->Arg(kCompressed)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (eKind kind : {kLittle, kBig, kCompressed})
        if (!Capture(kind).empty())
            unlink(Capture(kind).c_str());
    return 0;
}

// Reading the raw data of a 100-megapixel capture with CRawImageFileData::ReadRaw, each
// iteration beside its peer on the same bytes: for an uncompressed file a plain positioned
// read (pread) of the strip, for a lossless-JPEG file the codec decoding the same strip from
// memory. Then a lossless 3FR opened and read the way a file is opened (ReadHeader and
// ReadImageData): in one strip beside the bare one-thread decode of the stream in memory,
// and in 512-row strips on n threads beside the same read on one thread. The counter "ratio"
// is our time over the peer's, summed over the run; the file stays in the page cache, so the
// figures are those of memory, not of the disk.

#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/TaskParallel.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"

#include "BenchCapture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = lgbench::kCaptureWidth;
constexpr int kHeight = lgbench::kCaptureHeight;
constexpr size_t kSamples = size_t(kWidth) * kHeight;

using Clock = std::chrono::steady_clock;

using lgbench::TargetPath;

const std::vector<uint16_t>& RawImage()
{
    return lgbench::CaptureMosaic();
}

// Writes the capture once per run, the way a capture is saved, in the host's byte order;
// compressed captures in strips of rowsPerStrip rows (0: one strip).
std::map<int, std::string>& CapturePaths()
{
    static std::map<int, std::string> paths;
    return paths;
}

const std::string& Capture(bool compress, int rowsPerStrip = 0)
{
    std::string& path = CapturePaths()[compress ? rowsPerStrip + 1 : 0];
    if (!path.empty())
        return path;
    std::vector<uint16_t> raw = RawImage();
    CRawTiffHeader h;
    h.SetStringTag(kMainIfd, 271, "Varnelholm");
    h.SetStringTag(kMainIfd, 272, "VN5 bench");
    h.SetImage(kRawIfd, nullptr, 16, 1, CXPoint(kWidth, kHeight), 0, false, 1);
    h.GetTagBuffer(kRawIfd, 273, uint32_t(kSamples * 2), true, 1, raw.data());
    if (compress)
        h.SetIntegerTag(kRawIfd, 259, 7, 3);
    if (compress && rowsPerStrip > 0)
        h.SetIntegerTag(kRawIfd, 278, rowsPerStrip, 4);
    h.SetStringTag(kExifIfd, 42016, "00112233445566778899AABBCCDDEEFF");
    h.SetIntegerTag(kMakerNoteIfd, 17, 18, 3);
    std::string target = TargetPath(
        compress ? ("lg-bench-read-compressed-" + std::to_string(rowsPerStrip) + ".3fr").c_str() : "lg-bench-read.3fr");
    int fd = open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    CStreamUnixFileBased out(CFileSpec(target.c_str(), CFileSpec::kReadWrite));
    out.SetSwap(false);
    sRawLastBlock last;
    if (h.WriteAllButTo(out, &last, false, false, 10240, false, compress) &&
        CRawTiffHeader::WriteLast(out, last, &h, h.LosslessPredictor(kRawIfd), 1))
        path = target;
    return path;
}

struct sOpenCapture {
    std::unique_ptr<CStreamUnixFileBased> stream;
    CRawTiffHeader header;
    uint32_t offset = 0, length = 0;
    bool ok = false;

    explicit sOpenCapture(const std::string& path)
    {
        stream = std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
        stream->SetSwap(false);
        ok = header.ReadHeader(*stream, false, false);
        header.SetFileSize(int32_t(stream->GetSize()));
        ok = ok && CRawImageFileData::GetRawDataPosition(&header, &offset, &length);
    }
};

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Times ReadRaw of the capture and then the peer on the same bytes in every iteration; the
// iteration time is ReadRaw's, and the counters give the peer's mean time and the ratio.
void RunBesidePeer(benchmark::State& state, bool compress, const char* peerName,
                   const std::function<bool(const sOpenCapture&, uint16_t*)>& peer)
{
    const std::string& path = Capture(compress);
    if (path.empty()) {
        state.SkipWithError("capture not written");
        return;
    }
    sOpenCapture capture(path);
    if (!capture.ok) {
        state.SkipWithError("capture not read");
        return;
    }
    std::vector<uint16_t> samples(kSamples), peerSamples(kSamples);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        CRawSampleBuffer buffer(samples.data(), samples.size());
        CXPoint size;
        if (!CRawImageFileData::ReadRaw(&capture.header, capture.stream.get(), buffer, size, 0, nullptr, nullptr,
                                        nullptr))
            state.SkipWithError("ReadRaw failed");
        auto t1 = Clock::now();
        if (!peer(capture, peerSamples.data()))
            state.SkipWithError("the peer failed");
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(peerSamples.data());
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.counters[peerName] = theirs * 1e3 / double(state.iterations());
    state.counters["ratio"] = ours / theirs;
    state.counters["strip_MB"] = double(capture.length) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSamples * 2));
}

void BM_ReadRawUncompressed(benchmark::State& state)
{
    int fd = open(Capture(false).c_str(), O_RDONLY | O_CLOEXEC);
    RunBesidePeer(state, false, "pread_ms", [fd](const sOpenCapture& capture, uint16_t* destination) {
        auto* bytes = reinterpret_cast<uint8_t*>(destination);
        for (size_t done = 0; done < capture.length;) {
            ssize_t n = pread(fd, bytes + done, capture.length - done, off_t(capture.offset + done));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    });
    if (fd >= 0)
        close(fd);
}
BENCHMARK(BM_ReadRawUncompressed)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_ReadRawCompressed(benchmark::State& state)
{
    // The peer decodes the strip already in memory, loaded outside the timed loop.
    std::vector<uint8_t> strip;
    if (!Capture(true).empty()) {
        sOpenCapture capture(Capture(true));
        strip.resize(capture.length + 8);
        capture.stream->SetPosition(capture.offset);
        capture.stream->ReadBytes(strip.data(), capture.length);
    }
    RunBesidePeer(state, true, "decode_ms", [&strip](const sOpenCapture& capture, uint16_t* destination) {
        CLosslessJpegReader reader;
        reader.SetInputBuffer(strip.data(), capture.length);
        reader.SetOutputEnd(destination + kSamples);
        return reader.Decode(destination, CLosslessJpegReader::kDecodeAll, -1) > 0;
    });
}
BENCHMARK(BM_ReadRawCompressed)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// ReadHeader and ReadImageData of the raw IFD on batches of threads threads, as a file is
// opened; false when the samples did not come.
bool ReadImageData(const std::string& path, uint32_t threads)
{
    SetParallelWidth(threads);
    CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
    stream.SetSwap(false);
    CRawTiffHeader header;
    bool ok = header.ReadHeader(stream, false, false);
    header.SetFileSize(int32_t(stream.GetSize()));
    ok = ok && header.ReadImageData(kRawIfd, stream, 0, nullptr);
    const CRawTiffBuffer* block = header.FindBuffer(kRawIfd, 273);
    ok = ok && block != nullptr && block->capacity == kSamples * 2;
    if (ok)
        benchmark::DoNotOptimize(block->data);
    SetParallelWidth(0);
    return ok;
}

// Args: rows per strip (0: one strip), threads.
void BM_ReadImageDataCompressed(benchmark::State& state)
{
    const int rowsPerStrip = int(state.range(0));
    const uint32_t threads = uint32_t(state.range(1));
    const std::string& path = Capture(true, rowsPerStrip);
    if (path.empty()) {
        state.SkipWithError("capture not written");
        return;
    }
    // One strip: the peer decodes the stream, loaded outside the timed loop, on one thread.
    std::vector<uint8_t> strip;
    std::vector<uint16_t> peerSamples;
    if (rowsPerStrip == 0) {
        sOpenCapture capture(path);
        strip.resize(capture.length + 8);
        capture.stream->SetPosition(capture.offset);
        capture.stream->ReadBytes(strip.data(), capture.length);
        peerSamples.resize(kSamples);
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!ReadImageData(path, threads))
            state.SkipWithError("ReadImageData failed");
        auto t1 = Clock::now();
        if (rowsPerStrip == 0) {
            CLosslessJpegReader reader;
            reader.SetInputBuffer(strip.data(), uint32_t(strip.size() - 8));
            reader.SetOutputEnd(peerSamples.data() + kSamples);
            if (reader.Decode(peerSamples.data(), CLosslessJpegReader::kDecodeAll, -1) <= 0)
                state.SkipWithError("the peer failed");
            benchmark::DoNotOptimize(peerSamples.data());
        } else if (!ReadImageData(path, 1)) {
            state.SkipWithError("the one-thread read failed");
        }
        auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.counters[rowsPerStrip == 0 ? "decode_ms" : "one_thread_ms"] = theirs * 1e3 / double(state.iterations());
    state.counters["ratio"] = ours / theirs;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSamples * 2));
}
BENCHMARK(BM_ReadImageDataCompressed)
    ->ArgNames({"rowsPerStrip", "threads"})
    ->Args({0, 1})
    ->Args({512, 8})
    ->Args({512, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [key, path] : CapturePaths())
        if (!path.empty())
            unlink(path.c_str());
    return 0;
}

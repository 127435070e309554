// Writing a 100-megapixel capture as a raw file, uncompressed and lossless-JPEG compressed,
// the way a capture is saved (everything but the raw data, then the raw data from the last
// block), against a plain sequential write of the same byte count to the same folder. With
// sync the file is flushed to the disk in the timed loop (the disk's own bandwidth); without,
// the figures are those of the page cache and swing with the kernel's writeback. Last, the
// capture written and flushed with no pause between runs beside a plain write and fsync of
// the very bytes of the file, in the same iteration: the counter "ratio" is the capture
// write's time over the plain write's, summed over the run.

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/TaskParallel.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"

#include "BenchCapture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = lgbench::kCaptureWidth;
constexpr int kHeight = lgbench::kCaptureHeight;
constexpr size_t kRawBytes = size_t(kWidth) * kHeight * 2;

using lgbench::TargetPath;

const std::vector<uint16_t>& RawImage()
{
    return lgbench::CaptureMosaic();
}

void SyncFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

std::unique_ptr<CStreamUnixFileBased> NewFile(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    return std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
}

// The capture header as the capture code fills it; the raw block is the caller's image.
std::unique_ptr<CRawTiffHeader> MakeCapture(bool compress, int rowsPerStrip)
{
    auto h = std::make_unique<CRawTiffHeader>();
    h->SetStringTag(kMainIfd, 271, "Varnelholm");
    h->SetStringTag(kMainIfd, 272, "VN5 bench");
    std::vector<uint8_t> preview(size_t(580) * 435 * 3, 128);
    h->SetImage(kMainIfd, preview.data(), 8, 3, CXPoint(580, 435), 1, true, 1);
    h->SetImage(kRawIfd, nullptr, 16, 1, CXPoint(kWidth, kHeight), 0, false, 1);
    h->GetTagBuffer(kRawIfd, 273, uint32_t(kRawBytes), true, 1, const_cast<uint16_t*>(RawImage().data()));
    if (compress) {
        h->SetIntegerTag(kRawIfd, 259, 7, 3);
        if (rowsPerStrip > 0)
            h->SetIntegerTag(kRawIfd, 278, rowsPerStrip, 4);
    }
    h->SetStringTag(kExifIfd, 42016, "00112233445566778899AABBCCDDEEFF");
    h->SetIntegerTag(kMakerNoteIfd, 17, 18, 3);
    return h;
}

// Arg: sync (0, 1).
void BM_PlainSequentialWrite(benchmark::State& state)
{
    const bool sync = state.range(0) != 0;
    const std::vector<uint16_t>& raw = RawImage();
    const std::string path = TargetPath("lg-bench-plain.bin");
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    for (auto _ : state) {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        for (size_t done = 0; done < kRawBytes;) {
            ssize_t n = write(fd, bytes + done, std::min<size_t>(kRawBytes - done, 8 << 20));
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += size_t(n);
        }
        if (sync)
            fsync(fd);
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRawBytes));
}
BENCHMARK(BM_PlainSequentialWrite)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: compress (0, 1), rows per strip (0: one strip), pause between runs in ms, sync.
void BM_RawCaptureWrite(benchmark::State& state)
{
    const bool compress = state.range(0) != 0;
    const int rowsPerStrip = int(state.range(1));
    const uint32_t pause = CRawTiffHeader::GetWritePauseMilliseconds();
    CRawTiffHeader::SetWritePauseMilliseconds(uint32_t(state.range(2)));
    const bool sync = state.range(3) != 0;
    const std::string path = TargetPath("lg-bench-capture.3fr");
    RawImage();
    uint64_t fileSize = 0;
    for (auto _ : state) {
        auto h = MakeCapture(compress, rowsPerStrip);
        auto out = NewFile(path);
        out->SetSwap(true);
        sRawLastBlock last;
        if (!h->WriteAllButTo(*out, &last, false, false, 10240, false, compress) ||
            !CRawTiffHeader::WriteLast(*out, last, h.get(), h->LosslessPredictor(kRawIfd), 1)) {
            state.SkipWithError("the capture was not written");
            break;
        }
        fileSize = out->GetSize();
        out.reset();
        if (sync)
            SyncFile(path);
    }
    CRawTiffHeader::SetWritePauseMilliseconds(pause);
    unlink(path.c_str());
    state.counters["file_MB"] = double(fileSize) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRawBytes));
}
BENCHMARK(BM_RawCaptureWrite)
    ->ArgNames({"compress", "rowsPerStrip", "pauseMs", "sync"})
    ->Args({0, 0, 0, 0})
    ->Args({0, 0, 10, 0})
    ->Args({1, 0, 0, 0})
    ->Args({1, 512, 0, 0})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 10, 1})
    ->Args({1, 0, 0, 1})
    ->Args({1, 0, 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Writes bytes to path in 8 MB writes and flushes it to the disk.
bool PlainWriteAndSync(const std::string& path, const std::vector<uint8_t>& bytes)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 8 << 20));
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok;
}

// Args: compress (0, 1), rows per strip (0: one strip), threads, big-endian (0, 1). No pause
// between runs; every write is flushed to the disk.
void BM_CaptureWriteBesidePlainWrite(benchmark::State& state)
{
    const bool compress = state.range(0) != 0;
    const int rowsPerStrip = int(state.range(1));
    const uint32_t threads = uint32_t(state.range(2));
    const bool bigEndian = state.range(3) != 0;
    const uint32_t pause = CRawTiffHeader::GetWritePauseMilliseconds();
    CRawTiffHeader::SetWritePauseMilliseconds(0);
    SetParallelWidth(threads);
    const std::string path = TargetPath("lg-bench-capture.3fr");
    const std::string plainPath = TargetPath("lg-bench-plain.bin");
    RawImage();
    std::vector<uint8_t> fileBytes;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            auto h = MakeCapture(compress, rowsPerStrip);
            auto out = NewFile(path);
            out->SetSwap(bigEndian);
            sRawLastBlock last;
            if (!h->WriteAllButTo(*out, &last, false, false, 10240, false, compress) ||
                !CRawTiffHeader::WriteLast(*out, last, h.get(), h->LosslessPredictor(kRawIfd), 1)) {
                state.SkipWithError("the capture was not written");
                break;
            }
        }
        SyncFile(path);
        auto t1 = std::chrono::steady_clock::now();
        if (fileBytes.empty()) {
            // The file's bytes once, outside the timing.
            std::ifstream in(path, std::ios::binary);
            fileBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        auto t2 = std::chrono::steady_clock::now();
        if (!PlainWriteAndSync(plainPath, fileBytes)) {
            state.SkipWithError("the plain write failed");
            break;
        }
        auto t3 = std::chrono::steady_clock::now();
        ours += Seconds(t0, t1);
        theirs += Seconds(t2, t3);
        state.SetIterationTime(Seconds(t0, t1));
    }
    SetParallelWidth(0);
    CRawTiffHeader::SetWritePauseMilliseconds(pause);
    unlink(path.c_str());
    unlink(plainPath.c_str());
    state.counters["file_MB"] = double(fileBytes.size()) / 1e6;
    state.counters["plain_ms"] = theirs * 1e3 / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRawBytes));
}
BENCHMARK(BM_CaptureWriteBesidePlainWrite)
    ->ArgNames({"compress", "rowsPerStrip", "threads", "big"})
    ->Args({1, 512, 8, 1})
    ->Args({1, 512, 1, 1})
    ->Args({0, 0, 1, 1})
    ->Args({0, 0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();

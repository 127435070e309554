// A 100-megapixel capture's raw data written through the "3f Writer" task, beside a direct
// CRawTiffHeader::WriteLast of the same job and a plain sequential write of the same bytes,
// all three in each iteration: uncompressed, and precompressed in two blocks, at a pause of
// 0 ms and the default between the writer's runs. The header is written (untimed) before
// each of the two raw writes; the three take turns at going first, and each starts with the
// files' earlier bytes on the disk. Counters: "task_over_direct" and "task_over_plain" are the
// task's time over the direct write's and over the plain write's, summed over the run;
// "handover_ms" is the task's own cost per job (a small capture through the task less the
// same written directly) and "handover_over_direct" that cost over the direct write of the
// whole capture, the share the task adds apart from the disk's moods. Files go to $TMPDIR.

#include "camera/control/Task3fWriter.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"

#include "BenchCapture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

constexpr int kWidth = lgbench::kCaptureWidth;
constexpr int kHeight = lgbench::kCaptureHeight;
constexpr size_t kRawBytes = size_t(kWidth) * kHeight * 2;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The capture header over the mosaic (caller memory: no copy of the raw data); a smaller
// size takes the mosaic's first samples.
std::unique_ptr<CRawTiffHeader> MakeCapture(bool compress, CXPoint size)
{
    auto h = std::make_unique<CRawTiffHeader>();
    h->SetStringTag(kMainIfd, 271, "Varnelholm");
    h->SetStringTag(kMainIfd, 272, "VN5 bench");
    h->SetImage(kRawIfd, nullptr, 16, 1, size, 0, false, 1);
    h->GetTagBuffer(kRawIfd, 273, uint32_t(size_t(size.x) * size_t(size.y) * 2), true, 1,
                    const_cast<uint16_t*>(lgbench::CaptureMosaic().data()));
    if (compress)
        h->SetIntegerTag(kRawIfd, 259, 7, 3);
    h->SetStringTag(kExifIfd, 42016, "00112233445566778899AABBCCDDEEFF");
    return h;
}

// Writes all but the raw data into path and fills the job; precompressed: the mosaic's
// bytes stand in for compressed data in two blocks.
bool PrepareJob(const std::string& path, bool precompressed, sRawWriteJob& job,
                CXPoint size = CXPoint(kWidth, kHeight))
{
    const size_t rawBytes = size_t(size.x) * size_t(size.y) * 2;
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    auto h = MakeCapture(precompressed, size);
    CStreamUnixFileBased out(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    out.SetSwap(true);
    job = sRawWriteJob();
    if (!h->WriteAllButTo(out, &job.last, false, false, 10240, false, precompressed))
        return false;
    job.last.file = CFileSpec(path.c_str(), CFileSpec::kWriteOnly);
    if (precompressed) {
        auto* bytes = reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(lgbench::CaptureMosaic().data()));
        const uint32_t half = uint32_t(rawBytes / 2);
        job.last.rawData = std::make_unique<CRawTiffBuffer>(1, 273, half, false, 1, bytes);
        job.last.secondPart = std::make_unique<CRawTiffBuffer>(1, 273, uint32_t(rawBytes - half), false, 1, bytes + half);
        job.last.precompressedLength = half;
        job.last.secondPartLength = rawBytes - half;
    }
    return job.HasFirstBlock();
}

// The file is emptied beforehand (untimed), as the raw writes find their files with only
// the header in them.
bool EmptyFile(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool PlainWrite(const std::string& path)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(lgbench::CaptureMosaic().data());
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < kRawBytes;) {
        ssize_t n = write(fd, bytes + done, std::min<size_t>(kRawBytes - done, 8 << 20));
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    close(fd);
    return ok;
}

// Args: precompressed (0, 1), pause between the writer's runs in ms.
void BM_WriterTaskBesideDirectAndPlain(benchmark::State& state)
{
    const bool precompressed = state.range(0) != 0;
    const uint32_t savedPause = CRawTiffHeader::GetWritePauseMilliseconds();
    CRawTiffHeader::SetWritePauseMilliseconds(uint32_t(state.range(1)));
    if (gStreamFactory == nullptr)
        InitStreamFactory();
    lgbench::CaptureMosaic();
    const std::string taskPath = lgbench::TargetPath("lg-bench-task.3fr");
    const std::string directPath = lgbench::TargetPath("lg-bench-direct.3fr");
    const std::string plainPath = lgbench::TargetPath("lg-bench-plain.bin");

    CTaskManagerMac manager;
    auto writer = std::make_shared<CTask3fWriter>();
    writer->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    if (manager.CreateThread(writer) != 0) {
        state.SkipWithError("the writer did not start");
        return;
    }
    // The three writes of an iteration take turns at going first, and each starts once the
    // bytes written before it are on the disk (untimed): a write is never held up by the
    // write-back of the one before it.
    enum { kDirect, kTask, kPlain };
    double seconds[3] = {0, 0, 0};
    // The direct write opens its stream as the writer does and flushes it as the writer does:
    // the two differ by the hand-over alone.
    auto writeDirect = [](const std::string& path, sRawWriteJob& job) {
        CFileSpec spec(path.c_str(), CFileSpec::kWriteOnly);
        std::unique_ptr<CStream> out = gStreamFactory->NewFileStream(spec);
        if (!out || !CRawTiffHeader::WriteLast(*out, job.last, nullptr, 8, 1))
            return false;
        out->Flush();
        return true;
    };
    auto writeThroughTask = [&writer](sRawWriteJob& job) {
        CThreadMessage work(CThreadMessage::kWork);
        work.object = reinterpret_cast<uint64_t>(&job);
        writer->PostCommand(work);
        CThreadMessage reply;
        writer->GetReply(reply, true);
        return job.writeResult == kVarOK;
    };
    auto settle = [&]() {
        for (const std::string* path : {&directPath, &taskPath, &plainPath}) {
            int fd = open(path->c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                fdatasync(fd);
                close(fd);
            }
        }
    };
    int64_t round = 0;
    for (auto _ : state) {
        bool ok = true;
        for (int turn = 0; ok && turn < 3; ++turn) {
            const int which = int((round + turn) % 3);
            sRawWriteJob job;
            if (which == kPlain ? !EmptyFile(plainPath)
                                : !PrepareJob(which == kDirect ? directPath : taskPath, precompressed, job)) {
                state.SkipWithError("the file was not prepared");
                ok = false;
                break;
            }
            settle();
            const auto start = std::chrono::steady_clock::now();
            if (which == kDirect) {
                ok = writeDirect(directPath, job);
            } else if (which == kTask) {
                ok = writeThroughTask(job);
            } else {
                ok = PlainWrite(plainPath);
            }
            const double took = Seconds(start, std::chrono::steady_clock::now());
            if (!ok) {
                state.SkipWithError(which == kDirect ? "the direct write failed"
                                    : which == kTask ? "the task's write failed"
                                                     : "the plain write failed");
                break;
            }
            seconds[which] += took;
            if (which == kTask)
                state.SetIterationTime(took);
        }
        if (!ok)
            break;
        ++round;
    }
    const double direct = seconds[kDirect], task = seconds[kTask], plain = seconds[kPlain];

    // The task's own share, apart from the disk: a 64 x 64 capture written directly and
    // through the task in turns; the difference per job is the hand-over (message, thread
    // wake-ups, opening the file), set beside the direct write of the whole capture.
    constexpr int kSmallJobs = 64;
    double small[2] = {0, 0};
    for (int i = 0; i < 2 * kSmallJobs && state.error_occurred() == false; ++i) {
        const bool throughTask = (i & 1) != 0;
        sRawWriteJob job;
        const std::string& path = throughTask ? taskPath : directPath;
        if (!PrepareJob(path, precompressed, job, CXPoint(64, 64))) {
            state.SkipWithError("the small header was not written");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = throughTask ? writeThroughTask(job) : writeDirect(path, job);
        small[throughTask ? 1 : 0] += Seconds(start, std::chrono::steady_clock::now());
        if (!ok) {
            state.SkipWithError("a small write failed");
            break;
        }
    }
    const double handOver = (small[1] - small[0]) / kSmallJobs;
    writer->StopThread();
    CRawTiffHeader::SetWritePauseMilliseconds(savedPause);
    unlink(taskPath.c_str());
    unlink(directPath.c_str());
    unlink(plainPath.c_str());
    const double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["direct_ms"] = direct * 1e3 / n;
    state.counters["plain_ms"] = plain * 1e3 / n;
    state.counters["task_over_direct"] = direct > 0 ? task / direct : 0;
    state.counters["task_over_plain"] = plain > 0 ? task / plain : 0;
    state.counters["handover_ms"] = handOver * 1e3;
    state.counters["handover_over_direct"] = direct > 0 ? handOver / (direct / n) : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRawBytes));
}
BENCHMARK(BM_WriterTaskBesideDirectAndPlain)
    ->ArgNames({"precompressed", "pauseMs"})
    ->Args({0, 0})
    ->Args({0, 10})
    ->Args({1, 0})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

}  // namespace

BENCHMARK_MAIN();

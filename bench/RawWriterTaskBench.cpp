// A 100-megapixel capture's raw data written through the "3f Writer" task, beside a direct
// CRawTiffHeader::WriteLast of the same job and a plain sequential write of the same bytes,
// all three in each iteration: uncompressed, and precompressed in two blocks, at a pause of
// 0 ms and the default between the writer's runs. The header is written (untimed) before
// each of the two raw writes. Counters: "task_over_direct" and "task_over_plain" are the
// task's time over the direct write's and over the plain write's, summed over the run.
// Files go to $TMPDIR.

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

// The capture header over the mosaic (caller memory: no copy of the raw data).
std::unique_ptr<CRawTiffHeader> MakeCapture(bool compress)
{
    auto h = std::make_unique<CRawTiffHeader>();
    h->SetStringTag(kMainIfd, 271, "Varnelholm");
    h->SetStringTag(kMainIfd, 272, "VN5 bench");
    h->SetImage(kRawIfd, nullptr, 16, 1, CXPoint(kWidth, kHeight), 0, false, 1);
    h->GetTagBuffer(kRawIfd, 273, uint32_t(kRawBytes), true, 1,
                    const_cast<uint16_t*>(lgbench::CaptureMosaic().data()));
    if (compress)
        h->SetIntegerTag(kRawIfd, 259, 7, 3);
    h->SetStringTag(kExifIfd, 42016, "00112233445566778899AABBCCDDEEFF");
    return h;
}

// Writes all but the raw data into path and fills the job; precompressed: the mosaic's
// bytes stand in for compressed data in two blocks.
bool PrepareJob(const std::string& path, bool precompressed, sRawWriteJob& job)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    auto h = MakeCapture(precompressed);
    CStreamUnixFileBased out(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    out.SetSwap(true);
    job = sRawWriteJob();
    if (!h->WriteAllButTo(out, &job.last, false, false, 10240, false, precompressed))
        return false;
    job.last.file = CFileSpec(path.c_str(), CFileSpec::kWriteOnly);
    if (precompressed) {
        auto* bytes = reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(lgbench::CaptureMosaic().data()));
        const uint32_t half = uint32_t(kRawBytes / 2);
        job.last.rawData = std::make_unique<CRawTiffBuffer>(1, 273, half, false, 1, bytes);
        job.last.secondPart = std::make_unique<CRawTiffBuffer>(1, 273, uint32_t(kRawBytes - half), false, 1, bytes + half);
        job.last.precompressedLength = half;
        job.last.secondPartLength = kRawBytes - half;
    }
    return job.HasFirstBlock();
}

bool PlainWrite(const std::string& path)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(lgbench::CaptureMosaic().data());
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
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
    double task = 0, direct = 0, plain = 0;
    for (auto _ : state) {
        sRawWriteJob job;
        if (!PrepareJob(directPath, precompressed, job)) {
            state.SkipWithError("the header was not written");
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        {
            CStreamUnixFileBased out(CFileSpec(directPath.c_str(), CFileSpec::kWriteOnly));
            out.SetSwap(true);
            if (!CRawTiffHeader::WriteLast(out, job.last, nullptr, 8, 1)) {
                state.SkipWithError("the direct write failed");
                break;
            }
        }
        auto t1 = std::chrono::steady_clock::now();

        if (!PrepareJob(taskPath, precompressed, job)) {
            state.SkipWithError("the header was not written");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        CThreadMessage work(CThreadMessage::kWork);
        work.object = reinterpret_cast<uint64_t>(&job);
        writer->PostCommand(work);
        CThreadMessage reply;
        writer->GetReply(reply, true);
        auto t3 = std::chrono::steady_clock::now();
        if (job.writeResult != kVarOK) {
            state.SkipWithError("the task's write failed");
            break;
        }

        auto t4 = std::chrono::steady_clock::now();
        if (!PlainWrite(plainPath)) {
            state.SkipWithError("the plain write failed");
            break;
        }
        auto t5 = std::chrono::steady_clock::now();
        direct += Seconds(t0, t1);
        task += Seconds(t2, t3);
        plain += Seconds(t4, t5);
        state.SetIterationTime(Seconds(t2, t3));
    }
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
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();

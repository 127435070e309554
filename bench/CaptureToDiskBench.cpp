// One 8384 x 6304 16-bit capture taken by a remote camera, from the capture announced by the
// scripted fetch device to its raw file written and flushed (the fetch, the camera's read of
// the fetched capture, the correction run without an engine and the write), beside a plain
// sequential write and fsync of the file's byte count in the same folder, in the same run.
// Wanted: within 1.3 x with the raw writer's pause at 0; the default pause is reported too.
// The phases' shares and times per capture (fetch, correction run, pixels and preview stored
// into the raw file, writing the file) are printed after the runs, and the time of the run's
// first capture, taken before the timed ones.

#include "RatioReporter.h"
#include "camera/control/Camera.h"
#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraDeviceHolder.h"
#include "camera_control/FetcherCaptures.h"
#include "camera_control/HeldFetcher.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/RawTiffHeader.h"
#include "support/ScriptedFetchDevice.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 8384, kH = 6304;

class CPool : public CCameraMemory {
public:
    uint16_t* EntryBuffer(int index) override
    {
        if (index < 0 || index > 2 || GetBlockSize() == 0)
            return nullptr;
        while (blocks_.size() <= size_t(index))
            blocks_.emplace_back(GetBlockSize());
        return blocks_[size_t(index)].data();
    }

private:
    std::vector<std::vector<uint16_t>> blocks_;
};

using lgtest::CHeldFetcher;

class CBenchCamera : public CCameraMac {
public:
    CBenchCamera() : CCameraMac(nullptr, nullptr) {}
    using CCamera::fCalibration;
    using CCamera::fCameraInitMark;
    using CCamera::fCameraType;
    using CCamera::fCaptureFetcher;
    using CCamera::fInitLevel;
    using CCamera::fStatus;
};

struct sRig {
    CTaskManagerMac tasks;
    lgtest::CScriptedFetchDevice device;
    std::unique_ptr<CBenchCamera> camera;
    CHeldFetcher* fetcher = nullptr;
    std::vector<uint8_t> data;
    std::string folder;
    uint32_t nextId = 1;
    double fetchSeconds = 0, captureSeconds = 0;
    // Of the capture: the correction run and the storing of its pixels and preview in the
    // raw file, from the camera data's own timing line ("capturetiming").
    double runSeconds = 0, storeSeconds = 0;
    uint64_t fileBytes = 0;
    // The first capture of the run, taken before any timing (see BM_CaptureToDisk).
    bool warmedUp = false;
    double firstCaptureSeconds = 0;
    uint32_t timedCaptures = 0;

    sRig()
    {
        // The program's own English texts, from the source tree.
        setenv("LUMIGRADE_RESOURCES", LG_BENCH_SOURCE_DIR "/resources", 0);
        InitStreamFactory();
        CreateMessageFactory();
        if (gDebugManager != nullptr)
            gDebugManager->SetValue("capturetiming", false, 1);
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        SetCameraMemoryMaker([] { return std::make_unique<CPool>(); });
        camera = std::make_unique<CBenchCamera>();
        device.AddInt("SensorType", 6);
        device.AddInt("SensorWidth", int32_t(kW));
        device.AddInt("SensorHeight", int32_t(kH));
        camera->SetTaskManager(&tasks);
        camera->GetDeviceHolder()->AddDevice(&device, 1, this);
        fetcher = lgtest::MakeRemoteWithHeldFetcher(*camera, &tasks);
        bool created = false;
        camera->AllocateRawBuffer(int32_t(kW), int32_t(kH), created);
        data = lgtest::fetcher::RawBytes(1, kW * kH);
        folder = (std::filesystem::current_path() / "capture_to_disk_bench.d").string();
        std::filesystem::create_directories(folder);
    }
    ~sRig()
    {
        camera->fCaptureFetcher.reset();
        camera->GetDeviceHolder()->RemoveDevice(&device);
        camera.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

sRig& Rig()
{
    static sRig rig;
    return rig;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/// Adds the run and save seconds of the camera data's timing lines logged since the last call.
void TakeTimingLines(sRig& rig)
{
    if (gDebugManager == nullptr)
        return;
    for (const std::string& line : gDebugManager->GetLogLines()) {
        const size_t run = line.find(" JRC="), save = line.find(" SC=");
        if (line.find("CCameraData::RunAndSave(): start") == std::string::npos || run == std::string::npos ||
            save == std::string::npos)
            continue;
        rig.runSeconds += std::atof(line.c_str() + run + 5);
        rig.storeSeconds += std::atof(line.c_str() + save + 4);
    }
    gDebugManager->ClearLogLines();
}

/// Queues capture `id` on the scripted device and removes the last file of that name.
void PrepareCapture(sRig& rig, uint32_t id, const std::string& path)
{
    // The header block as a camera sends it: directories and preview, the raw samples
    // behind it only.
    lgtest::fetcher::sHeaderOptions options;
    options.width = kW;
    options.height = kH;
    options.rawInHeader = false;
    rig.device.AddCapture(id, lgtest::fetcher::HeaderBytes(id, options), rig.data, 0x100000);
    std::filesystem::remove(path);
}

/// Announces capture `id`, fetches it and saves it to `path`; the seconds of both halves.
bool TakeCapture(sRig& rig, uint32_t id, const std::string& path, double& fetchSeconds, double& captureSeconds)
{
    const auto t0 = std::chrono::steady_clock::now();
    rig.device.Announce(id, "3FR");
    if (rig.fetcher->FetchCapture(id) != id)
        return false;
    rig.fetcher->FetchDone();
    const auto t1 = std::chrono::steady_clock::now();
    const CFileSpec target(path.c_str(), CFileSpec::kReadWrite);
    if (rig.camera->Capture(0, target, nullptr, nullptr, 0, false) != 0)
        return false;
    const auto t2 = std::chrono::steady_clock::now();
    fetchSeconds = Seconds(t0, t1);
    captureSeconds = Seconds(t1, t2);
    return true;
}

void BM_CaptureToDisk(benchmark::State& state)
{
    sRig& rig = Rig();
    CRawTiffHeader::SetWritePauseMilliseconds(uint32_t(state.range(0)));
    const std::string path = rig.folder + "/capture.3fr";
    double fetch = 0, capture = 0;
    // The program's first capture also maps the memory later captures reuse; a studio session
    // takes capture after capture, and the plain write's buffer is warm too, so the first one
    // is taken before the timing and reported apart.
    if (!rig.warmedUp) {
        PrepareCapture(rig, rig.nextId, path);
        if (!TakeCapture(rig, rig.nextId++, path, fetch, capture)) {
            state.SkipWithError("the first capture was not saved");
            return;
        }
        rig.firstCaptureSeconds = fetch + capture;
        rig.warmedUp = true;
        TakeTimingLines(rig);
        rig.runSeconds = rig.storeSeconds = 0;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t id = rig.nextId++;
        PrepareCapture(rig, id, path);
        state.ResumeTiming();
        if (!TakeCapture(rig, id, path, fetch, capture)) {
            state.SkipWithError("the capture was not fetched and saved");
            break;
        }
        state.PauseTiming();
        rig.fetchSeconds += fetch;
        rig.captureSeconds += capture;
        ++rig.timedCaptures;
        TakeTimingLines(rig);
        state.ResumeTiming();
    }
    std::error_code ec;
    rig.fileBytes = std::filesystem::file_size(path, ec);
    state.SetBytesProcessed(int64_t(state.iterations() * rig.fileBytes));
}

void BM_PlainWriteAndSync(benchmark::State& state)
{
    sRig& rig = Rig();
    const uint64_t bytes = rig.fileBytes != 0 ? rig.fileBytes : uint64_t(kW) * kH * 2;
    std::vector<uint8_t> buffer(bytes, 0x5A);
    const std::string path = rig.folder + "/plain.bin";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, std::min<size_t>(buffer.size() - done, 1 << 20));
            if (n <= 0)
                break;
            done += size_t(n);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_CaptureToDisk)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PlainWriteAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CaptureToDisk)->Arg(int64_t(CRawTiffHeader::GetWritePauseMilliseconds()))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const uint32_t defaultPause = CRawTiffHeader::GetWritePauseMilliseconds();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string zero = "BM_CaptureToDisk/0/iterations:4/real_time";
    const std::string plain = "BM_PlainWriteAndSync/iterations:4/real_time";
    reporter.PrintRatio(zero, plain, "capture to disk over a plain write and fsync, pause 0; wanted at most 1.3");
    reporter.PrintRatio("BM_CaptureToDisk/" + std::to_string(defaultPause) + "/iterations:2/real_time", plain,
                        "the same with the default write pause");
    const sRig& rig = Rig();
    const double total = rig.fetchSeconds + rig.captureSeconds;
    const double write = std::max(0.0, rig.captureSeconds - rig.runSeconds - rig.storeSeconds);
    if (total > 0) {
        std::printf("phases over all capture runs: fetch %.0f %%, correction run %.0f %%, pixels and preview into the "
                    "raw file %.0f %%, writing the file and the rest %.0f %% (default pause %u ms)\n",
                    100 * rig.fetchSeconds / total, 100 * rig.runSeconds / total, 100 * rig.storeSeconds / total,
                    100 * write / total, unsigned(defaultPause));
        const double captures = double(rig.timedCaptures);
        std::printf("per capture: fetch %.0f ms, correction run %.0f ms, pixels and preview into the raw file %.0f ms, "
                    "writing the file and the rest %.0f ms (%.0f captures)\n",
                    1000 * rig.fetchSeconds / captures, 1000 * rig.runSeconds / captures,
                    1000 * rig.storeSeconds / captures, 1000 * write / captures, captures);
    }
    if (rig.warmedUp)
        std::printf("the run's first capture, untimed above: %.0f ms\n", 1000 * rig.firstCaptureSeconds);
    return 0;
}

// ReadRawVideoCrop of the whole crop of a decoded 3840 × 2160 raw video frame beside, in the
// same run, a memcpy of the same rows out of the frame: the crop read may cost at most 1.5
// times that. The recording is written once by the tests' recording writer into $TMPDIR; its
// first frame is decoded into the file object's frame buffer before the runs.

#include "BenchCapture.h"
#include "RatioReporter.h"

#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "rawfile/RawVideoRecording.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using namespace RawVideoTest;

struct sSetup {
    sRecording recording;
    std::string path = lgbench::TargetPath("lg-raw-video-crop-bench.3fv");
    std::unique_ptr<CRawImageFile> file;
    sRawDescription description;
    bool ready = false;

    sSetup()
    {
        InitStreamFactory();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
        recording.width = 3840;
        recording.height = 2160;
        recording.crop[0] = 16;
        recording.crop[1] = 8;
        recording.crop[2] = 3840 - 32;
        recording.crop[3] = 2160 - 16;
        recording.frames = 2;
        WriteBytes(path, Recording(recording));
        file = std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ready = file->GetRawVideoParms(0, description, false, true, false) && file->GetBufferedFrame() == 0;
    }
    ~sSetup() { unlink(path.c_str()); }
};

sSetup& Setup()
{
    static sSetup setup;
    return setup;
}

void ReadRawVideoCrop(benchmark::State& state)
{
    sSetup& s = Setup();
    if (!s.ready) {
        state.SkipWithError("the frame was not decoded");
        return;
    }
    const CXRect& crop = s.description.rawCrop;
    for (auto _ : state) {
        CRawImageFile::sRawVideoCropRequest request;
        request.rect = CXRect(0, 0, crop.GetWidth(), crop.GetHeight());
        if (!s.file->ReadRawVideoCrop(0, s.description, request))
            state.SkipWithError("ReadRawVideoCrop failed");
        benchmark::DoNotOptimize(request.pixels.get());
        benchmark::ClobberMemory();
    }
}

// The peer: the same rows copied out of a frame of the same size into a new array of the
// same room, as the crop read must allocate one for its caller.
void MemcpyRows(benchmark::State& state)
{
    sSetup& s = Setup();
    const CXRect& crop = s.description.rawCrop;
    const size_t width = size_t(crop.GetWidth()), height = size_t(crop.GetHeight());
    std::vector<uint16_t> frame(size_t(s.recording.width) * size_t(s.recording.height), 7);
    for (auto _ : state) {
        std::unique_ptr<uint16_t[]> out(new uint16_t[width * height * 2]);
        for (size_t y = 0; y < height; ++y)
            std::memcpy(out.get() + y * width, frame.data() + (size_t(crop.top) + y) * size_t(s.recording.width) +
                                                   size_t(crop.left),
                        width * sizeof(uint16_t));
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(ReadRawVideoCrop)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto crop = reporter.times.find("ReadRawVideoCrop");
    const auto peer = reporter.times.find("MemcpyRows");
    if (crop != reporter.times.end() && peer != reporter.times.end() && peer->second > 0)
        std::printf("ReadRawVideoCrop / memcpy of its rows: %.3f (at most 1.5)\n", crop->second / peer->second);
    benchmark::Shutdown();
    return 0;
}

// Live-stream throughput through the simulated bus, against a plain memcpy of the same
// frames in the same run. The simulated bus copies each frame once into the stream's
// buffer (what the USB stack's transfer does); the library itself should add no copy
// once the buffers have the frame's block layout, so the two figures should be close.
#include "SimRig.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

using State = USB::AsyncBulkEndpoint::StreamState;

void BM_LiveStream(benchmark::State& state)
{
    const uint32_t length = static_cast<uint32_t>(state.range(0));
    usbsim::SimRig rig;
    std::shared_ptr<usbsim::SimCamera> camera;
    USB::CameraDevice* device = rig.PlugAndClaim({}, camera);
    if (device == nullptr || !device->AsyncTransferSetup(0x100000, 1, 100)) {
        state.SkipWithError("no simulated camera");
        return;
    }
    auto frame = std::make_shared<const std::vector<uint8_t>>(
        camera->Padded(usbsim::SimCamera::MakeLiveFrame(length, 1)));
    camera->SetRepeat(camera->Config().dataIn, frame);

    std::mutex lock;
    std::condition_variable wake;
    size_t ready = 0;
    device->AsyncStartStream([&](State s) {
        if (s == State::FRAME_READY) {
            std::lock_guard<std::mutex> guard(lock);
            ++ready;
            wake.notify_all();
        }
    });
    size_t seen = 0;
    size_t frames = 0;
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return ready > seen; });
            seen = ready;
        }
        USB::StreamBuffer* buffer = nullptr;
        if (device->GetStreamBuffer(&buffer)) {
            benchmark::DoNotOptimize(buffer->Data()[length - 1]);
            ++frames;
        }
    }
    camera->SetRepeat(camera->Config().dataIn, nullptr);
    device->AsyncStopStream();
    state.SetBytesProcessed(static_cast<int64_t>(frames) * length);
    state.counters["frames_read"] = static_cast<double>(frames);
    state.counters["frames_ready"] = static_cast<double>(seen);
}

void BM_MemcpyFrame(benchmark::State& state)
{
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> frame = usbsim::SimCamera::MakeLiveFrame(static_cast<uint32_t>(length), 1);
    std::vector<uint8_t> target(length);
    for (auto _ : state) {
        std::memcpy(target.data(), frame.data(), length);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

// A small frame, one of a few blocks, and one near the largest the camera sends.
BENCHMARK(BM_MemcpyFrame)->Arg(300000)->Arg(3000000)->Arg(11000000);
BENCHMARK(BM_LiveStream)->Arg(300000)->Arg(3000000)->Arg(11000000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

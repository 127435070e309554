// Reading a whole 8384 × 6304 16-bit capture from the simulated USB camera through the USB
// camera device's ReadImageData (a data request, then block reads on a read-ahead thread,
// the header interpreted, every piece handed to a sink), beside the simulated bus's plain
// DataRead of the same bytes in the same block size, in the same run. The device should
// cost little beyond the transfer itself: the limit is 1.2.
#include "SimCameraModel.h"
#include "SimRig.h"
#include "RatioReporter.h"

#include "camera/device/CameraDeviceUSBx.h"
#include "core/foundation/DebugManager.h"
#include "support/KeltraCapture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace CameraDevice;

namespace {


// The capture, padded to whole transfer units as the camera sends it. Made once.
const std::shared_ptr<const std::vector<uint8_t>>& Capture()
{
    static const std::shared_ptr<const std::vector<uint8_t>> capture = [] {
        lgtest::sKeltraCapture c = lgtest::TypicalCapture();
        c.fullWidth = 8384;
        c.fullHeight = 6304;
        std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(c);
        bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
        return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    }();
    return capture;
}

void BM_ReadImageData(benchmark::State& state)
{
    const uint32_t kBlock = static_cast<uint32_t>(state.range(0));
    // The second argument 1 reads without the read-ahead thread, to show what the thread
    // hand-offs of the reading base cost on this machine.
    if (state.range(1) != 0)
        gDebugManager->SetValue("ReadImageDataWithoutThread", false, 1);
    else
        gDebugManager->RemoveKey("ReadImageDataWithoutThread", false);
    const auto& capture = Capture();
    usbsim::SimRig rig;
    std::shared_ptr<usbsim::SimCamera> camera;
    USB::CameraDevice* usb = rig.PlugAndClaim({}, camera);
    while (usb != nullptr && !usb->Connected())  // marked right after the library accepted it
        std::this_thread::yield();
    if (usb == nullptr) {
        state.SkipWithError("no simulated camera");
        return;
    }
    usbsim::SimCameraModel model(camera, &rig.Bus());
    model.SetInt(41, kBlock);
    model.SetCanDoResult(9, 11);  // the capture stays on the camera for the next pass
    CCameraDeviceUSBx device(usb);
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.size = static_cast<uint32_t>(capture->size());
    image.state = 3;
    uint64_t received = 0;
    const ImageDataSink sink = [&](const uint8_t* data, uint32_t, uint32_t length, bool) {
        if (length > 0)
            benchmark::DoNotOptimize(data[length - 1]);
        received += length;
        return 0;
    };
    for (auto _ : state) {
        // Every pass reads a new capture, as a capture flow does (the same bytes).
        image.index = model.AddCapture(capture);
        received = 0;
        if (device.ReadImageData(sink, {}, image) != kVarOK || received != capture->size()) {
            state.SkipWithError("the capture did not arrive whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture->size()));
}

void BM_PlainDataRead(benchmark::State& state)
{
    const uint32_t kBlock = static_cast<uint32_t>(state.range(0));
    const auto& capture = Capture();
    usbsim::SimRig rig;
    std::shared_ptr<usbsim::SimCamera> camera;
    USB::CameraDevice* usb = rig.PlugAndClaim({}, camera);
    if (usb == nullptr) {
        state.SkipWithError("no simulated camera");
        return;
    }
    std::vector<uint8_t> block(kBlock);
    for (auto _ : state) {
        camera->QueueData(camera->Config().dataIn, capture);
        for (size_t offset = 0; offset < capture->size(); offset += kBlock) {
            const size_t n = std::min<size_t>(kBlock, capture->size() - offset);
            if (!usb->DataRead(block.data(), n, 2000)) {
                state.SkipWithError("DataRead failed");
                break;
            }
            benchmark::DoNotOptimize(block[n - 1]);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture->size()));
}

}  // namespace

// Block sizes the cameras report as 'Device:MaxBlockSize': 1 MiB and 4 MiB.
BENCHMARK(BM_ReadImageData)->Args({0x100000, 0})->Args({0x400000, 0})->Args({0x100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PlainDataRead)->Arg(0x100000)->Arg(0x400000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

int main(int argc, char** argv)
{
    // The two sides run interleaved in random order unless told otherwise, so that a change of
    // the machine's load during the run weighs on both alike (flags given later win).
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    Capture();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* block : {"1048576", "4194304"}) {
        auto device = reporter.times.find(std::string("BM_ReadImageData/") + block + "/0/min_time:2.000/real_time");
        auto plain = reporter.times.find(std::string("BM_PlainDataRead/") + block + "/min_time:2.000/real_time");
        if (device != reporter.times.end() && plain != reporter.times.end() && plain->second > 0)
            std::printf("ReadImageData / plain DataRead, blocks of %s bytes: %.3f (limit 1.2)\n", block,
                        device->second / plain->second);
    }
    auto direct = reporter.times.find("BM_ReadImageData/1048576/1/min_time:2.000/real_time");
    auto plain = reporter.times.find("BM_PlainDataRead/1048576/min_time:2.000/real_time");
    if (direct != reporter.times.end() && plain != reporter.times.end() && plain->second > 0)
        std::printf("ReadImageData without read-ahead / plain DataRead, blocks of 1048576 bytes: %.3f\n",
                    direct->second / plain->second);
    benchmark::Shutdown();
    return 0;
}

// Both capture fetchers over hostile camera bytes: the input is played through a scripted
// reading device as two announcements of the same code, each capture's header block and its
// image blocks (resent in part when the flags say so), and the header a classic camera gives
// when asked for it again, so that the header repair and the GPS directory written into it
// run too. Then the queries and deletes.
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureFetcher3fr.h"
#include "camera/control/Camera.h"
#include "camera/control/CaptureManager.h"
#include "camera/device/CameraDeviceHolder.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawfile/KeltraPicture.h"
#include "fuzz/CaptureFetcherInput.h"
#include "tests/support/ScriptedFetchDevice.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Headers whose areas would need more than this are left out: the fetcher's own limit is the
// largest sensor, far above the fuzzer's memory budget.
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 22;

bool SmallEnough(const std::vector<uint8_t>& header)
{
    std::vector<uint8_t> copy = header;
    CStreamDirectMemory stream(copy.data(), copy.size());
    CKeltraPicture picture(&stream);
    try {
        if (!picture.ReadTiffHeader(false))
            return true;  // refused on the fetcher's own path
    } catch (...) {
        return true;
    }
    const sPictureHeader& p = picture.GetHeader();
    return uint64_t(p.width) * p.height <= kMaxFuzzPixels && p.correctionData[1] <= kMaxFuzzPixels &&
           uint32_t(p.rawOffset) <= kMaxFuzzPixels && p.headerSize <= kMaxFuzzPixels;
}

class CFuzzCamera : public CCameraMac {
public:
    CFuzzCamera() : CCameraMac(nullptr, nullptr) {}
    uint32_t GetMilliseconds() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < fuzzinput::kFetcherPrefix)
        return 0;
    const uint8_t flags = bytes[0];
    char code[5] = {};
    std::memcpy(code, bytes + 1, 4);
    const size_t h = std::min<size_t>(size - fuzzinput::kFetcherPrefix, size_t(bytes[5] | bytes[6] << 8));
    const uint32_t blockSize = std::max<uint32_t>(1, uint32_t(bytes[7] | bytes[8] << 8));
    const uint8_t* body = bytes + fuzzinput::kFetcherPrefix;
    const std::vector<uint8_t> header(body, body + h);
    const std::vector<uint8_t> data(body + h, bytes + size);
    if (!SmallEnough(header))
        return 0;
    const std::vector<uint8_t> again(bytes + size - std::min<size_t>(size, 256), bytes + size);

    if (gStreamFactory == nullptr)
        InitStreamFactory();
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "lgfuzz-fetcher-XXXXXX").string();
        return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    CCaptureData::SetMemoryQuery([] { return 1e12; });

    lgtest::CScriptedFetchDevice device;
    device.AddInt("SensorType", 6);
    device.AddInt("ImageHeaderSize", int32_t(again.size()));
    device.SetClassicLink((flags & 2) != 0);
    CTaskManagerMac manager;
    {
        CFuzzCamera camera;
        camera.SetTaskManager(&manager);
        camera.GetDeviceHolder()->AddDevice(&device, 1, nullptr);
        {
            // No task manager for the fetcher: no fetch or decompressor thread, every call
            // runs here.
            // A fix waits for each capture, so that the GPS directory is written into the
            // header read again.
            CGPSStack gps;
            sGPSFix fix;
            fix.valid = true;
            DegreesToDMS(fix.latitude, 'a', 47.25);
            DegreesToDMS(fix.longitude, 'o', -8.5);
            fix.altitude = 400;
            std::unique_ptr<CameraControl::CCaptureFetcher> fetcher;
            if (flags & 1) {
                auto fetcher3fr = std::make_unique<CameraControl::CCaptureFetcher3fr>(&camera, nullptr, 0, false,
                                                                                      nullptr, &gps);
                fetcher3fr->SetDestination(CFileSpec(folder.c_str(), false));
                fetcher = std::move(fetcher3fr);
            } else {
                fetcher = std::make_unique<CameraControl::CCaptureFetcher>(&camera, nullptr);
            }
            // The first block of each capture shows the progress the camera's answer gives.
            struct sQuietProgress : CameraControl::ICaptureProgressSink {
                void ShowCaptureProgress(int32_t, int32_t, uint32_t) override {}
            } progress;
            CameraDevice::sCameraParameter images;
            for (int32_t value : {int32_t(flags >> 4), 0, int32_t(blockSize)})
                images.AddInt(value);
            device.values["Device:CurrentImages,0,2000"] = images;
            fetcher->SetProgress(&progress);
            const bool readAhead = (flags & 8) != 0;
            if (readAhead)
                device.AddInt("PreFetchHeaders", 1);
            fetcher->DeviceChanged();
            for (uint32_t id = 1; id <= 2; ++id)
                device.data[CameraDevice::MakeLocation(CameraDevice::kImageMemoryCameraData, id)] = again;
            for (uint32_t id = 1; id <= 2; ++id) {
                lgtest::CScriptedFetchDevice::sCapture capture;
                capture.bytes = header;
                capture.bytes.insert(capture.bytes.end(), data.begin(), data.end());
                capture.blocks.emplace_back(0, uint32_t(header.size()));
                for (uint32_t offset = uint32_t(header.size()); offset < capture.bytes.size(); offset += blockSize) {
                    const uint32_t length = std::min<uint32_t>(blockSize, uint32_t(capture.bytes.size()) - offset);
                    if ((flags & 4) && offset > header.size())
                        capture.blocks.emplace_back(offset - std::min<uint32_t>(offset, blockSize / 2), length);
                    capture.blocks.emplace_back(offset, length);
                }
                device.SetCapture(id, capture);
                if (!readAhead) {
                    device.Announce(id, code);
                } else if (id == 1) {
                    // Both announced: the second one's header is read ahead during the first.
                    device.Announce(1, code);
                    device.Announce(2, code);
                }
                gps.Push(&fix);
                fetcher->FetchCapture(id);
                fetcher->FetchDone();
            }
            std::vector<uint8_t> out(4096);
            bool end = false, error = false;
            for (uint32_t id = 1; id <= 2; ++id) {
                while (fetcher->ReadCaptureData(id, out.data(), uint32_t(out.size()), end, error) > 0) {
                }
            }
            fetcher->NextCaptureToReport(-1, true, false);
            fetcher->NextFailedCapture(true);
            fetcher->FirstReportableFrom(0);
            fetcher->DeleteCaptureDataForIDs(1, -1);
            fetcher->DeleteCaptureDataForIDs(-1, 3);
            fetcher->DeleteAfter(0);
        }
        camera.GetDeviceHolder()->RemoveDevice(&device);
    }
    CCaptureData::SetMemoryQuery(nullptr);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove(entry.path(), ec);
    return 0;
}

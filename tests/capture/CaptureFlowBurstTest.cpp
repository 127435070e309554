// Captures of a burst taken by the flow through the direct camera proxy and a camera that
// fetches them from a scripted device: the first is written but for its raw data, which the
// camera's writer task adds after the flow completed the file; the host hears of each file
// once, and each file holds its own fetched samples (LibRaw).
#include "capture/CaptureFlowMacNG.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawimage/RawImageFile.h"

#include "CaptureFlowFixture.h"
#include "camera_control/CameraFixture.h"
#include "camera_control/CapturedFiles.h"
#include "camera_control/FetcherCaptures.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lgtest::fetcher;

class CHeldFetcher : public CameraControl::CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CHeldFetcher() override { StopTasks(); }
    /// Announcements only queue: the test fetches on its own thread.
    void HoldTask() { fBusy = true; }
};

class CRemoteCamera : public lgtest::CTestCamera {
public:
    using CCamera::f3fWriterTask;
    using CCamera::fCameraInitMark;
};

/// A machine of two processors: the camera then writes burst captures through its writer.
class CTwoCores : public CTaskManagerMac {
public:
    uint16_t GetCoreCount() override { return 2; }
};

struct BurstFixture : lgtest::CaptureFixture {
    static constexpr uint32_t kW = 600, kH = 400;
    CTwoCores taskManager;
    std::unique_ptr<lgtest::CScriptedFetchDevice> device = std::make_unique<lgtest::CScriptedFetchDevice>();
    CRemoteCamera* camera = nullptr;
    CHeldFetcher* fetcher = nullptr;
    std::unique_ptr<CCameraProxyDirect> direct;

    void SetUp() override
    {
        lgtest::CaptureFixture::SetUp();
        CreateMessageFactory();
        SetCalibrationUpdateFolder(GetSupportFolderSpec().GetFullPath() + "/no-medium");
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        SetCameraMemoryMaker([] { return std::make_unique<lgtest::CTestCameraMemory>(); });
        auto owned = std::make_unique<CRemoteCamera>();
        camera = owned.get();
        device->AddInt("SensorType", 6);
        device->AddInt("SensorWidth", int32_t(kW));
        device->AddInt("SensorHeight", int32_t(kH));
        camera->SetTaskManager(&taskManager);
        camera->GetDeviceHolder()->AddDevice(device.get(), 1, this);
        auto held = std::make_unique<CHeldFetcher>(camera, &taskManager);
        fetcher = held.get();
        fetcher->DeviceChanged();
        fetcher->HoldTask();
        camera->fCaptureFetcher = std::move(held);
        camera->fStatus = 1;  // the camera takes its pictures by itself
        camera->fInitLevel = 0x10;
        camera->fCameraInitMark = true;
        camera->fCameraType = 200;
        camera->fCalibration = std::make_unique<sCameraCalibration>();
        bool created = false;
        ASSERT_TRUE(camera->AllocateRawBuffer(int32_t(kW), int32_t(kH), created));
        direct = std::make_unique<CCameraProxyDirect>(std::move(owned), nullptr, nullptr, 0);
        direct->cameraReady = true;
        flow = std::make_unique<CCaptureFlowMacNG>(delegate, delegate, delegate, delegate, nullptr, imageData.get(),
                                                   nullptr, direct.get(), &browser, nullptr, nullptr, nullptr,
                                                   nullptr);
        flow->SetPreferences(&preferences);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        flow.reset();
        camera->fCaptureFetcher.reset();
        camera->GetDeviceHolder()->RemoveDevice(device.get());
        direct.reset();
        CCaptureData::SetMemoryQuery(nullptr);
        SetCameraMemoryMaker(nullptr);
    }
    /// Queues capture id on the device; fetched at once unless it is to wait (a burst).
    void Offer(uint32_t id, bool fetch)
    {
        sHeaderOptions options;
        options.width = kW;
        options.height = kH;
        device->AddCapture(id, HeaderBytes(id, options), RawBytes(id, kW * kH), 300);
        device->Announce(id, "3FR");
        if (fetch) {
            ASSERT_EQ(fetcher->FetchCapture(id), id);
            fetcher->FetchDone();
        }
    }
};

TEST_F(BurstFixture, EachFileOfABurstIsAnnouncedOnceAndHoldsItsOwnSamples)
{
    Offer(21, true);
    Offer(22, false);  // announced, not yet fetched: the first capture goes to the writer
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0) << lgtest::LogText();
    const std::string first = flow->GetCaptureFileSpec().GetFullPath();
    EXPECT_NE(camera->f3fWriterTask, nullptr) << "the raw data went to the writer";

    ASSERT_EQ(fetcher->FetchCapture(22), 22u);
    fetcher->FetchDone();
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0) << lgtest::LogText();
    const std::string second = flow->GetCaptureFileSpec().GetFullPath();
    ASSERT_NE(first, second);

    EXPECT_EQ(delegate->written, (std::vector<std::string>{first, second}));
    EXPECT_EQ(ReadCaptureFile(first, kW * kH).samples, FetchedSamples(21, kW * kH)) << lgtest::LogText();
    EXPECT_EQ(ReadCaptureFile(second, kW * kH).samples, FetchedSamples(22, kW * kH)) << lgtest::LogText();
    for (const std::string& path : {first, second})
        EXPECT_TRUE(CRawImageFile(CFileSpec(path.c_str(), false), false).IsValid()) << path;
}

}  // namespace

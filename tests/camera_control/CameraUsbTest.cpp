// The camera object over its own USB source and the simulated camera: a camera plugged in,
// polled, bound, reporting a change, unplugged and deleted, as the camera's poll does it; a
// card image imported from it.

#include "CameraFixture.h"
#include "HeldFetcher.h"

#include "CapturedFiles.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDeviceUSBx.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "rawfile/CaptureFixture.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/DebugKeys.h"
#include "camera/device/UsbInterface.h"
#include "SimCameraModel.h"
#include "SimCaptureFile.h"
#include "SimRig.h"
#include "support/TestLog.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace CameraDevice;
using namespace lgtest;

namespace {

bool Eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CameraUsbTest : public CameraFixture {};

using lgtest::CHeldFetcher;

class CRemoteUsbCamera : public CTestCamera {
public:
    using CCamera::fCameraInitMark;
};

/// The identity of a running back: sensor type 6, IR type 0, back type 41.
void SetUpBack(usbsim::SimCameraModel& model)
{
    model.SetInt(28, 1);   // Running
    model.SetInt(14, 6);   // SensorType
    model.SetInt(16, 0);   // IrType
    model.SetInt(36, 41);  // BackType
    model.SetChars(37, "HX");
    model.SetChars(39, "XK0001");
}

}  // namespace

TEST_F(CameraUsbTest, APluggedCameraIsBoundReportsChangesAndGoesAway)
{
    usbsim::SimRig rig;
    CTestCamera camera;
    CUsbInterface* usb = camera.GetUsbInterface();
    ASSERT_NE(usb, nullptr) << "the camera object makes its USB source";

    usbsim::SimCameraConfig config;
    auto simulated = rig.Plug(config);
    usbsim::SimCameraModel model(simulated, &rig.Bus());
    model.SetInt(10, 200);
    model.SetControl(10, true, true, "LI3,100,200,400");
    model.SetControl(23, true, false, "");
    model.SetInt(22, 4711);
    ASSERT_TRUE(Eventually([&] { return usb->GetNumDevices() == 1; }));

    usb->Poll();
    CCameraDevicePixelRead* device = camera.GetDevice();
    ASSERT_NE(device, nullptr) << "the poll announced the device and the camera bound it";
    EXPECT_NE(dynamic_cast<CCameraDeviceUSBx*>(device), nullptr);
    EXPECT_EQ(camera.GetDeviceHolder()->GetCurrentDevice(), device);
    const auto& readable = camera.GetReadableParameters();
    EXPECT_NE(std::find(readable.begin(), readable.end(), "Iso"), readable.end());
    EXPECT_NE(std::find(readable.begin(), readable.end(), "BodyType"), readable.end());
    const auto& writable = camera.GetWritableParameters();
    EXPECT_NE(std::find(writable.begin(), writable.end(), "Iso"), writable.end());
    EXPECT_EQ(std::find(writable.begin(), writable.end(), "BodyType"), writable.end());

    camera.TakeEventFlags(CCamera::kSerialNumberChanged);
    model.SendParameterChanged(22, "i4712");
    ASSERT_TRUE(Eventually([&] { return (camera.GetEventFlags() & CCamera::kSerialNumberChanged) != 0; }))
        << "the camera's report reached the camera object";

    rig.Unplug(simulated);
    ASSERT_TRUE(Eventually([&] {
        usb->Poll();
        return camera.GetDeviceHolder()->GetCurrentDevice() == nullptr;
    })) << "the removal was announced";
    EXPECT_TRUE(camera.fDeviceKept) << "the interface still holds the device";
    // The camera's poll lets go of the kept device, then deletes it.
    camera.fDevice = nullptr;
    camera.fDeviceKept = false;
    usb->Delete(device);
    EXPECT_EQ(usb->GetCurrentDevice(), nullptr);
}

// The simulated camera through the camera's poll and the direct proxy: connected, polled
// through its first idle polls, and released by the tether service's picture request.
TEST_F(CameraUsbTest, PolledCameraTakesAPictureAsOneAction)
{
    lgtest::CStandIns standIns;
    lgtest::ScopedKeys keys{{"nocf", 1}};
    usbsim::SimRig rig;
    CTaskManagerMac tasks;
    auto owned = std::make_unique<CTestCamera>();
    CTestCamera& camera = *owned;
    ASSERT_NE(camera.GetUsbInterface(), nullptr);
    camera.SetTaskManager(&tasks);
    CCameraProxyDirect proxy(std::move(owned), nullptr, nullptr, 1);

    usbsim::SimCameraConfig config;
    auto simulated = rig.Plug(config);
    usbsim::SimCameraModel model(simulated, &rig.Bus());
    SetUpBack(model);
    model.SetInt(51, 1);     // RoduduedCaptureEnabled
    model.SetInt(10, 100);
    model.SetControl(10, true, true, "LI3,100,200,400");
    ASSERT_TRUE(Eventually([&] { return camera.GetUsbInterface()->GetNumDevices() == 1; }));

    // 0: the control stage ran; 2: the proxy ran the back stage. A USB camera device announces
    // its body type and ISO once when it is made: they come as 10 and 22 before the camera is
    // first seen idle (19), which the next poll turns into a settings refresh (10).
    std::vector<int> events;
    for (int i = 0; i < 7; ++i)
        events.push_back(proxy.PollCamera());
    EXPECT_EQ(events, (std::vector<int>{0, 2, 10, 22, 19, 10, 0}));
    ASSERT_NE(camera.GetDevice(), nullptr);
    EXPECT_TRUE(proxy.cameraReady);
    EXPECT_TRUE(proxy.deviceInfo.valid);
    EXPECT_EQ(proxy.deviceInfo.sensorType, 6);

    auto actions = [&] {
        size_t count = 0;
        for (const auto& request : model.Requests())
            count += request.kind == 1 ? 1 : 0;
        return count;
    };
    const size_t before = actions();
    EXPECT_EQ(proxy.TakePictureFromCamera(0, 0), 0);
    EXPECT_EQ(actions(), before + 1) << "one action reached the camera";

    rig.Unplug(simulated);
    ASSERT_TRUE(Eventually([&] { return proxy.PollCamera() == 6; })) << "the camera is reported gone";
    EXPECT_FALSE(proxy.cameraReady);
    EXPECT_EQ(camera.GetDevice(), nullptr) << "the poll let go of the departed device";
}

// A card image of the simulated camera through the older-back transfer: listed, its preview
// header read from its first block, imported through the 3f Writer and read back whole.
TEST_F(CameraUsbTest, ACardImageIsImportedFromTheCamera)
{
    lgtest::CStandIns standIns;
    lgtest::ScopedKeys keys{{"nocf", 1}};
    lgtest::TempFolder folder;
    usbsim::SimRig rig;
    CTaskManagerMac tasks;
    auto owned = std::make_unique<CTestCamera>();
    CTestCamera& camera = *owned;
    camera.SetTaskManager(&tasks);
    CCameraProxyDirect proxy(std::move(owned), nullptr, nullptr, 1);

    // The card file: a capture of the raw file writer, large enough for a preview smaller
    // than its image.
    CaptureTest::sCapture capture;
    capture.width = 1200;
    capture.height = 800;
    capture.gps = false;
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(capture.width, capture.height, 5);
    {
        auto header = CaptureTest::MakeCapture(capture, raw);
        CRawImageFileData::SetRawCrop(header.get(), CXRect(0, 0, capture.width, capture.height));
        auto out = CaptureTest::NewFile(folder / "card.3fr", true);
        ASSERT_TRUE(CaptureTest::WriteCapture(*header, *out, false));
    }
    const std::string text = lgtest::ReadFile(folder / "card.3fr");

    usbsim::SimCameraConfig config;
    auto simulated = rig.Plug(config);
    usbsim::SimCameraModel model(simulated, &rig.Bus());
    SetUpBack(model);
    model.SetInt(30, 3);  // Protocol
    usbsim::SimCameraModel::CardFile file;
    file.type = 1;
    file.name = "DCIM/B0000001.3FR";
    file.bytes = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
    model.AddCardFile(0, file);
    ASSERT_TRUE(Eventually([&] { return camera.GetUsbInterface()->GetNumDevices() == 1; }));
    ASSERT_TRUE(Eventually([&] {
        proxy.PollCamera();
        return proxy.cameraReady && proxy.deviceInfo.valid;
    }));

    const std::string path = folder / "imported.3fr";
    {
        std::unique_ptr<CCameraTransfer> transfer = proxy.CreateTransfer(true);
        ASSERT_EQ(transfer->imageCount, 1);
        std::unique_ptr<CRawTiffHeader> header;
        std::string name;
        sCameraPreviewRecord record;
        ASSERT_TRUE(transfer->TransferPreview({&header, &name, nullptr, 0, nullptr, nullptr, &record}));
        EXPECT_EQ(name, "DCIM/B0000001.3FR");
        ASSERT_TRUE(transfer->ReadPreviewFromBuffer(&record));
        EXPECT_NE(header->FindBuffer(kMainIfd, 273), nullptr) << "the preview decodes";
        CRawImageFile source(std::move(header), name, 0, 0);
        CRawImageFile destination(CFileSpec(path.c_str(), int32_t(CFileSpec::kReadWrite)), true);
        ASSERT_EQ(transfer->TransferImage(&destination, &source, nullptr, nullptr), 0);
    }
    const std::vector<usbsim::SimCameraModel::DataRequest> reads = model.DataRequests();
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const auto& r) { return r.name == "DCIM/B0000001.3FR"; }))
        << "the camera was asked for its named file";
    const CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, raw);
    LibRaw libraw;
    ASSERT_EQ(libraw.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + raw.size()),
              raw);
}

// Captures the simulated camera takes by itself and sends over USB, with and without the
// black rows its sensor reads above the image: the fetcher takes the whole capture, the
// camera saves it, and the file holds the camera's frame (LibRaw) and passes tiffinfo.
TEST_F(CameraUsbTest, ACaptureWithOrWithoutTopBlackRowsIsFetchedAndSavedWhole)
{
    for (const uint32_t topBlackRows : {0u, 8u}) {
        SCOPED_TRACE(testing::Message() << topBlackRows << " top-black rows");
        lgtest::CStandIns standIns;
        lgtest::TempFolder folder;
        CreateMessageFactory();
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        usbsim::SimRig rig;
        CTaskManagerMac tasks;
        CRemoteUsbCamera camera;
        camera.SetTaskManager(&tasks);
        CUsbInterface* usb = camera.GetUsbInterface();
        ASSERT_NE(usb, nullptr);

        usbsim::SimCaptureInfo info;  // 1200 x 800, the size the raw file's preview needs
        info.topBlackRows = topBlackRows;
        auto simulated = rig.Plug(usbsim::SimCameraConfig{});
        usbsim::SimCameraModel model(simulated, &rig.Bus());
        SetUpBack(model);
        model.SetInt(18, int32_t(info.width));   // SensorWidth
        model.SetInt(19, int32_t(info.height));  // SensorHeight
        model.SetCaptureMaker([info](uint32_t index) {
            usbsim::SimCaptureInfo shot = info;
            shot.imageId = index;
            return std::make_shared<const std::vector<uint8_t>>(
                usbsim::MakeCaptureFile(shot, usbsim::SimulatedFrame(shot, index)));
        });
        ASSERT_TRUE(Eventually([&] { return usb->GetNumDevices() == 1; }));
        usb->Poll();
        CCameraDevicePixelRead* device = camera.GetDevice();
        ASSERT_NE(device, nullptr);

        lgtest::CHeldFetcher* fetcher = lgtest::MakeRemoteWithHeldFetcher(camera, &tasks);
        bool created = false;
        ASSERT_TRUE(camera.AllocateRawBuffer(int32_t(info.width), int32_t(info.height), created));

        sTakePictureArgument picture;
        ASSERT_EQ(device->Action(kTakePictureAction, &picture), kVarOK);
        ASSERT_TRUE(Eventually([&] { return fetcher->FirstPendingImage() == 1; })) << "the capture was announced";
        ASSERT_EQ(fetcher->FetchCapture(1), 1u) << lgtest::LogText();
        fetcher->FetchDone();

        const std::string path = folder / "shot.3fr";
        const CFileSpec target(path.c_str(), CFileSpec::kReadWrite);
        ASSERT_EQ(camera.Capture(0, target, nullptr, nullptr, 0, false), 0) << lgtest::LogText();
        const lgtest::fetcher::sCaptureOnDisk disk = lgtest::fetcher::ReadCaptureFile(path, size_t(info.width) * info.height);
        EXPECT_EQ(disk.samples, usbsim::SimulatedFrame(info, 1)) << lgtest::LogText();
        const lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(tiff.status, 0) << tiff.output;

        camera.fCaptureFetcher.reset();
        rig.Unplug(simulated);
        ASSERT_TRUE(Eventually([&] {
            usb->Poll();
            return camera.GetDeviceHolder()->GetCurrentDevice() == nullptr;
        }));
        camera.fDevice = nullptr;
        camera.fDeviceKept = false;
        usb->Delete(device);
        CCaptureData::SetMemoryQuery(nullptr);
    }
}

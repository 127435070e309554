// The camera object over its classic source, the real transport and the simulated back: the
// back found when the camera is made, one plugged in later, their binding, the image
// directory mark, a back that goes away and comes back, and a capture the camera takes
// itself, reads straight from the back and saves as a raw file LibRaw reads. Time runs on
// the back's clock.

#include "CameraFixture.h"

#include "SimBack.h"
#include "SimBody.h"
#include "SimClassic.h"
#include "SimNewer.h"
#include "camera/device/CameraDeviceClassic.h"
#include "camera/device/ClassicInterface.h"
#include "camera/link/CameraHW.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "camera/link/VarnelholmHW.h"
#include "camera/catalogues/CatalogueData.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "CapturedFiles.h"
#include "FetcherCaptures.h"
#include "core/foundation/StreamFactory.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <memory>
#include <string>

using namespace CameraDevice;
using namespace lgtest;

namespace {

/// The camera with what a capture needs set up in reach.
class CCaptureCamera : public CTestCamera {
public:
    using CCamera::fCameraInitMark;
    using CCamera::fCaptureInfo;
};

class CameraClassicTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        CHWInterfaceSCSITaskMac::ResetProcessState();
        CHWInterfaceSCSITaskMac::SetScsiBackend(rig.MakeBackend());
        CHWInterfaceSCSITaskMac::SetTimeSource(rig.ClockFunction(), rig.SleepFunction());
        catalogue.bodyWords = {{130, {"TESTMAKE", {"MODEL 7"}}}};
        CVarnelholmHW::SetBodyCatalogueData(&catalogue);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        camera.reset();
        headers.reset();
        body.reset();
        classic.reset();
        loop.reset();
        CVarnelholmHW::SetBodyCatalogueData(nullptr);
        CHWInterfaceSCSITaskMac::ResetProcessState();
    }

    /// The camera's header block: the largest link block.
    static constexpr uint32_t kHeaderBlock = 2048000;

    /// A back of the newest generation at /dev/sg0, set up before the transport hears of it.
    void PlugBack()
    {
        sScsiDeviceInfo info;
        info.node = "/dev/sg0";
        info.vendor = "Varnelho";
        info.interconnect = "FireWire";
        info.guid = 0x0011223344556677ull;
        rig.Arrive(info, [this](backsim::CSimBack& back) {
            back.SetInquiry("VARNELHO", "Varnelho", "0412");
            backsim::sSimClassicSetup setup;
            setup.systemStatus = true;
            setup.headerBlock = kHeaderBlock;
            classic = std::make_unique<backsim::CSimClassic>(back, setup);
            headers = std::make_unique<backsim::CSimHeaderReads>(back, *classic);
            loop = std::make_unique<backsim::CSimLoop>(back);
            loop->SetValue32(60, 204800);
            backsim::sSimBodyState state;
            state.bodies = {{"TESTMAKE", "MODEL 7"}};
            body = std::make_unique<backsim::CSimCameraBody>(back, *classic, state);
        });
    }
    void UnplugBack()
    {
        rig.Remove("/dev/sg0");
        headers.reset();
        body.reset();
        classic.reset();
        loop.reset();
    }

    void MakeCamera()
    {
        camera = std::make_unique<CCaptureCamera>();
        camera->GetClassicInterface()->SetDeviceClock([this] { return static_cast<uint32_t>(rig.Now()); },
                                                       rig.SleepFunction());
    }

    CCameraDeviceClassic* Classic() { return dynamic_cast<CCameraDeviceClassic*>(camera->GetDevice()); }

    backsim::CSimRig rig;
    std::unique_ptr<backsim::CSimClassic> classic;
    std::unique_ptr<backsim::CSimLoop> loop;
    std::unique_ptr<backsim::CSimCameraBody> body;
    std::unique_ptr<backsim::CSimHeaderReads> headers;
    sCatalogueData catalogue;
    std::unique_ptr<CCaptureCamera> camera;
};

}  // namespace

TEST_F(CameraClassicTest, TheCameraMakesAndBindsTheClassicTransportAndABackFoundThenIsConnected)
{
    // The back is there before the camera: the first transport of the process finds it while
    // it is made, before the camera binds it.
    PlugBack();
    camera = std::make_unique<CCaptureCamera>();
    ASSERT_NE(camera->GetClassicTransport(), nullptr);
    EXPECT_EQ(camera->GetClassicTransport()->GetDeviceID(), CDeviceID(9, 0));
    EXPECT_EQ(camera->GetClassicInterface()->GetInterface(), camera->GetClassicTransport());
    ASSERT_NE(Classic(), nullptr) << "the reserved place was filled and the device bound";
    EXPECT_EQ(Classic()->GetHardware()->GetLinkCamera(), static_cast<CLinkCamera*>(camera.get())) << "the link reports to the camera";
    EXPECT_EQ(static_cast<CLinkCamera*>(camera.get())->GetLinkTransport(), camera->GetClassicTransport());
    EXPECT_EQ(camera->GetDeviceHolder()->GetCurrentDevice(), camera->GetDevice());
    EXPECT_NE(camera->fInitDebug.find(" Connect("), std::string::npos);

    // The connect marked the image directory changed, once; the transport's device is there.
    EXPECT_TRUE(camera->TakeImageDirectoryChanged());
    EXPECT_FALSE(camera->TakeImageDirectoryChanged());
    camera->GetClassicTransport()->SetDeviceDisappeared(true);
    EXPECT_TRUE(camera->TakeImageDirectoryChanged()) << "the transport's mark is asked too";
}

TEST_F(CameraClassicTest, ABackThatGoesIsReleasedAndItsQueuedImagesWaitForItsReturn)
{
    MakeCamera();
    EXPECT_EQ(camera->GetDevice(), nullptr);
    PlugBack();
    CCameraDeviceClassic* device = Classic();
    ASSERT_NE(device, nullptr) << "the back that arrived was bound at once";
    device->InitialPolls();
    for (int i = 0; i < 4; ++i)
        device->PollNow();
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = 5;
    image.state = 3;
    image.tag = {'m', 'e', 'm', 0};
    device->AddImage(image);

    UnplugBack();
    EXPECT_EQ(camera->GetDevice(), nullptr);
    EXPECT_EQ(camera->GetDeviceHolder()->GetCurrentDevice(), nullptr);
    EXPECT_EQ(camera->GetClassicInterface()->GetDevice(), nullptr);
    EXPECT_FALSE(camera->GetClassicTransport()->IsOpen());
    const sCameraDeviceState* kept = camera->GetDeviceHolder()->GetSavedState();
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->images.size(), 1u);
    EXPECT_EQ(kept->images[0].index, 5u);

    PlugBack();
    ASSERT_NE(Classic(), nullptr);
    EXPECT_EQ(camera->GetDeviceHolder()->GetSavedState(), nullptr) << "the same camera took its state back";
}

TEST_F(CameraClassicTest, AHostCaptureIsTakenReadFromTheDeviceAndSavedAsARawFileLibRawDecodes)
{
    CreateMessageFactory();
    SetCameraMemoryMaker([] { return std::make_unique<CTestCameraMemory>(); });
    const std::filesystem::path folder = std::filesystem::path(GetSupportFolderSpec().GetFullPath()) /
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder);

    // What the back will store: a capture as a camera keeps it, its header (a small capture
    // file with the maker note's correction-data entry) and the raw samples behind it.
    constexpr uint32_t kW = 1200, kH = 800, kId = 1;
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.fullWidth = kW;
    c.fullHeight = kH;
    for (lgtest::sCaptureTag& tag : c.full) {
        if (tag.id == 50720)
            tag.values = {int64_t(kW) - 4, int64_t(kH) - 6};
    }
    for (lgtest::sCaptureTag& tag : c.exif) {
        if (tag.id == 42016)
            tag.text = "00000000000000000000000000000001";
    }
    std::erase_if(c.makerNote, [](const lgtest::sCaptureTag& tag) { return tag.id == 33; });
    c.makerNote.push_back(lgtest::Ints(30, 3, {3}));
    c.makerNote.push_back(lgtest::Ints(25, 7, std::vector<int64_t>(64, 0)));
    c.previewWidth = 64;
    c.previewHeight = 48;
    // The camera keeps the header in its header block.
    std::vector<uint8_t> header = lgtest::WriteKeltraCapture(c);
    ASSERT_LT(header.size(), kHeaderBlock);
    header.resize(kHeaderBlock, 0);
    const std::vector<uint8_t> raw = lgtest::fetcher::RawBytes(kId, kW * kH);
    const std::vector<uint8_t> image = lgtest::fetcher::Join(header, raw);
    ASSERT_GT(image.size(), kHeaderBlock) << "the data go on behind the header block";

    MakeCamera();
    PlugBack();
    CCameraDeviceClassic* device = Classic();
    ASSERT_NE(device, nullptr);
    device->InitialPolls();
    device->PollNow();
    classic->SetNextImage(image, uint16_t(kW), uint16_t(kH));
    // The device lists the images of its slots while someone takes them (the capture
    // fetcher, which the camera's poll makes; none here).
    device->SetImageCallback([](sCameraDeviceImage) { return false; }, kAnyImageCallback);

    camera->fStatus = 19;
    camera->fInitLevel = 0x10;
    camera->fCameraInitMark = true;
    camera->fCameraType = 200;
    camera->fCalibration = std::make_unique<sCameraCalibration>();
    bool created = false;
    ASSERT_TRUE(camera->AllocateRawBuffer(int32_t(kW), int32_t(kH), created));

    const std::string path = (folder / "host.3fr").string();
    CProgress progress;
    bool dontDraw = true;
    EXPECT_EQ(camera->Capture(0, CFileSpec(path.c_str(), CFileSpec::kReadWrite), &dontDraw, &progress, 0, false), 0);
    EXPECT_EQ(classic->Exposures(), 1) << "the camera took the picture";
    ASSERT_TRUE(std::filesystem::exists(path));
    // LibRaw reads the raw samples the back sent.
    const lgtest::fetcher::sCaptureOnDisk disk = lgtest::fetcher::ReadCaptureFile(path, kW * kH);
    EXPECT_TRUE(disk.samples == lgtest::fetcher::FetchedSamples(kId, kW * kH));
    ASSERT_FALSE(disk.uniqueId.empty());
    EXPECT_EQ(disk.uniqueId.substr(0, disk.uniqueId.find_last_not_of('\n') + 1).back(), '1') << disk.uniqueId;
    EXPECT_EQ(classic->Frees(), 1) << "the read cleared the back's slot";

    SetCameraMemoryMaker(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The camera object over its classic source, the real transport and the simulated back: the
// back found when the camera is made, one plugged in later, their binding, the image
// directory mark, and a back that goes away and comes back. Time runs on the back's clock.

#include "CameraFixture.h"

#include "SimBack.h"
#include "SimBody.h"
#include "SimClassic.h"
#include "SimNewer.h"
#include "camera/device/CameraDeviceClassic.h"
#include "camera/device/ClassicInterface.h"
#include "camera/link/CameraHW.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "core/foundation/DebugManager.h"

#include <memory>
#include <string>

using namespace CameraDevice;
using namespace lgtest;

namespace {

class CameraClassicTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        CHWInterfaceSCSITaskMac::ResetProcessState();
        CHWInterfaceSCSITaskMac::SetScsiBackend(rig.MakeBackend());
        CHWInterfaceSCSITaskMac::SetTimeSource(rig.ClockFunction(), rig.SleepFunction());
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        camera.reset();
        body.reset();
        classic.reset();
        loop.reset();
        CHWInterfaceSCSITaskMac::ResetProcessState();
    }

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
            classic = std::make_unique<backsim::CSimClassic>(back, setup);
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
        body.reset();
        classic.reset();
        loop.reset();
    }

    void MakeCamera()
    {
        camera = std::make_unique<CTestCamera>();
        camera->GetClassicInterface()->SetDeviceClock([this] { return static_cast<uint32_t>(rig.Now()); },
                                                       rig.SleepFunction());
    }

    CCameraDeviceClassic* Classic() { return dynamic_cast<CCameraDeviceClassic*>(camera->GetDevice()); }

    backsim::CSimRig rig;
    std::unique_ptr<backsim::CSimClassic> classic;
    std::unique_ptr<backsim::CSimLoop> loop;
    std::unique_ptr<backsim::CSimCameraBody> body;
    std::unique_ptr<CTestCamera> camera;
};

}  // namespace

TEST_F(CameraClassicTest, TheCameraMakesAndBindsTheClassicTransportAndABackFoundThenIsConnected)
{
    // The back is there before the camera: the first transport of the process finds it while
    // it is made, before the camera binds it.
    PlugBack();
    camera = std::make_unique<CTestCamera>();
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

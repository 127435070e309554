// The camera object over its own USB source and the simulated camera: a camera plugged in,
// polled, bound, reporting a change, unplugged and deleted, as the camera's poll does it.

#include "CameraFixture.h"

#include "camera/device/CameraDeviceUSBx.h"
#include "camera/device/UsbInterface.h"
#include "SimCameraModel.h"
#include "SimRig.h"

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

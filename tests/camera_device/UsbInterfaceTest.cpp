// The USB interface over the simulated bus: cameras arriving and leaving on the library's
// threads, the camera's poll claiming, registering and announcing them.

#include "UsbTestSupport.h"

#include "camera/device/CameraDeviceHolder.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/UsbInterface.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "cordexa/Debug.h"

#include <filesystem>

using namespace CameraDevice;
using namespace usbtest;

namespace {

// Runs the interface against a simulated bus. Arrivals and removals come in on the library's
// threads, while the tests call Poll themselves and read the two inboxes to see what the holder
// was told. A camera's path is plug, listing, Poll, then removal, Poll and Delete.
class UsbInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The interface gets a plain pointer to the holder, so the holder must outlive it.
        usb.reset(CUsbInterface::Create(&holder));
        ASSERT_TRUE(usb) << "the simulated bus accepts the maker's vendor id";
    }
    void TearDown() override
    {
        // The camera object lets go of the device before the interface goes.
        if (CCameraDevice* current = holder.GetCurrentDevice())
            holder.DeactivateDevice(current);
        // Reset here, while the holder, the inboxes and the simulated bus still exist.
        usb.reset();
    }

    // The address also forms the serial number, "SIM5" for 5, so cameras at different addresses
    // can be told apart. The default bcd is USB 2.0.
    usbsim::SimCameraConfig Camera(uint8_t address, uint16_t bcd = 0x0200)
    {
        usbsim::SimCameraConfig config;
        config.address = address;
        config.bcdUSB = bcd;
        config.serial = "SIM" + std::to_string(address);
        return config;
    }
    /// Plugs a camera in and waits until the interface listed it.
    std::shared_ptr<usbsim::SimCamera> Arrive(const usbsim::SimCameraConfig& config, size_t listed = 1)
    {
        auto camera = rig.Plug(config);
        EXPECT_TRUE(Eventually([&] { return usb->GetNumDevices() == listed; }));
        return camera;
    }

    // Members are destroyed in reverse order, so the bus goes last, and the inboxes stay valid as
    // long as the holder whose callbacks fill them.
    usbsim::SimRig rig;
    Inbox<CCameraDevice*> appeared;
    Inbox<CCameraDevice*> gone;
    CCameraDeviceHolder holder{[this](CCameraDevice* device) { appeared.Add(device); },
                               [this](CCameraDevice* device) { gone.Add(device); }};
    std::unique_ptr<CUsbInterface> usb;
};

}  // namespace

TEST_F(UsbInterfaceTest, PollClaimsRegistersAndAnnouncesAnArrivedCamera)
{
    auto camera = Arrive(Camera(5));
    EXPECT_EQ(appeared.Size(), 0u) << "nothing happens before the poll";
    usb->Poll();
    // The inbox is read without waiting, because the announcement has been made by the time Poll
    // returns.
    ASSERT_EQ(appeared.Size(), 1u);
    CCameraDevice* device = appeared.Items()[0];
    EXPECT_EQ(usb->GetCurrentDevice(), device);
    EXPECT_EQ(holder.IndexOfDevice(device), 0);
    // The model answers the camera messages, so it has to exist before the parameter is read.
    usbsim::SimCameraModel model(camera, &rig.Bus());
    model.SetInt(10, 320);
    int32_t iso = 0;
    ASSERT_EQ(ReadParameterInt(*device, "Device:Iso", iso), kVarOK) << "the poll claimed the camera";
    EXPECT_EQ(iso, 320);
    usb->Poll();
    EXPECT_EQ(appeared.Size(), 1u) << "a second poll changes nothing";
}

TEST_F(UsbInterfaceTest, AnArrivalThatLeavesBeforeThePollRegistersNothing)
{
    auto first = Arrive(Camera(5));
    rig.Unplug(first);
    // Waiting for the empty list makes sure the removal was handled before the first poll;
    // otherwise that poll could still find the camera.
    ASSERT_TRUE(Eventually([&] { return usb->GetNumDevices() == 0; }));
    usb->Poll();
    usb->Poll();
    EXPECT_EQ(appeared.Size(), 0u);
    EXPECT_EQ(gone.Size(), 0u);
    EXPECT_EQ(usb->GetCurrentDevice(), nullptr);

    auto again = Arrive(Camera(6));
    usb->Poll();
    ASSERT_EQ(appeared.Size(), 1u) << "the next arrival is served";
    EXPECT_EQ(usb->GetCurrentDevice(), appeared.Items()[0]);
}

TEST_F(UsbInterfaceTest, ASecondCameraIsRefusedWhileTheFirstIsServed)
{
    auto first = Arrive(Camera(5));
    usb->Poll();
    ASSERT_EQ(appeared.Size(), 1u);
    CCameraDevice* device = appeared.Items()[0];
    holder.ActivateDevice(device);
    // Plugged directly instead of through Arrive, which would wait for a listing that doesn't
    // come.
    auto second = rig.Plug(Camera(6));
    // The first camera leaving after it tells that the second one was dealt with.
    rig.Unplug(first);
    // Polling inside the condition is needed, since a removal reaches the holder through Poll and
    // not straight from the library's thread.
    ASSERT_TRUE(Eventually([&] {
        usb->Poll();
        return gone.Size() >= 1;
    }));
    EXPECT_EQ(gone.Items()[0], device);
    EXPECT_EQ(usb->GetNumDevices(), 0u) << "the second camera was never listed";
    EXPECT_EQ(usb->GetCurrentDevice(), device) << "kept until the camera object deletes it";

    holder.DeactivateDevice(device);
    usb->Poll();
    EXPECT_GE(gone.Size(), 2u) << "every poll announces the removal until Delete";
    int32_t unused = 0;
    // The address of a local int serves as a pointer the interface doesn't know. There is no
    // device behind it, so Delete may compare it but must not follow it.
    usb->Delete(reinterpret_cast<CCameraDevice*>(&unused));
    EXPECT_EQ(usb->GetCurrentDevice(), device) << "another device is left alone";
    usb->Delete(device);
    EXPECT_EQ(usb->GetCurrentDevice(), nullptr);
    // The earlier polls added a varying number of announcements, so the count is taken afresh to
    // show that Delete ended them.
    const size_t announced = gone.Size();
    usb->Poll();
    EXPECT_EQ(gone.Size(), announced);
}

TEST_F(UsbInterfaceTest, AUsb2CameraIsASlowLink)
{
    struct Case {
        uint16_t bcd;
        bool slow;
    };
    uint8_t address = 5;
    // Both cameras pass through the same interface one after the other, at addresses 5 and 6.
    for (const Case c : {Case{0x0200, true}, Case{0x0300, false}}) {
        auto camera = Arrive(Camera(address++, c.bcd));
        usb->Poll();
        ASSERT_FALSE(appeared.Items().empty());
        CCameraDevice* device = appeared.Items().back();
        EXPECT_EQ(device->IsSlowLink(), c.slow) << std::hex << c.bcd;
        // Starts at -1, which is neither of the expected answers, so a read that leaves it alone
        // is noticed.
        int32_t reduced = -1;
        ASSERT_EQ(ReadParameterInt(*device, "Device:ReducedLinkSpeed", reduced), kVarOK);
        EXPECT_EQ(reduced, c.slow ? 1 : 0);
        // Counted, not compared: a new device may take the address of the last one.
        const size_t announced = gone.Size();
        rig.Unplug(camera);
        ASSERT_TRUE(Eventually([&] {
            usb->Poll();
            return gone.Size() > announced;
        }));
        EXPECT_EQ(gone.Items().back(), device);
        // The interface keeps a removed device as its current one until Delete, so this clears the
        // place for the next camera.
        usb->Delete(device);
    }
}

TEST_F(UsbInterfaceTest, LogPclibOpensTheLibrarysLogInTheLogsFolder)
{
    InitStreamFactory();  // the support folder
    const std::filesystem::path log =
        std::filesystem::path(GetApplicationSupportSpec().GetFullPath()) / "Logs" / "PcLib.txt";
    ASSERT_TRUE(log.is_absolute());
    // Removes a log left by an earlier run, which would make the check for its absence fail. A
    // missing file is no error here.
    std::filesystem::remove(log);
    auto quiet = Arrive(Camera(5));
    usb->Poll();
    EXPECT_FALSE(std::filesystem::exists(log)) << "only with the debug key";
    rig.Unplug(quiet);
    ASSERT_TRUE(Eventually([&] {
        usb->Poll();
        return gone.Size() >= 1;
    }));
    // The removed camera is still the current device at this point, so this call finds it and
    // frees the place for the second one.
    usb->Delete(usb->GetCurrentDevice());

    // The key is set before the camera arrives, and the log is expected as soon as it's listed,
    // without a poll. The debug manager is global, so the key is taken out again before anything
    // is checked.
    gDebugManager->SetValue("LogPclib", false, 1);
    auto logged = Arrive(Camera(6));
    gDebugManager->RemoveKey("LogPclib", false);
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
    Core::debug_close_file();
}

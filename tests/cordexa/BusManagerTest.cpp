// Hot-plug through the bus manager, against the simulated bus.
#include "DeviceTestSupport.h"
#include "SimRig.h"

#include <gtest/gtest.h>

namespace {

using cordexa_test::kWait;
using usbsim::SimCameraConfig;
using usbsim::SimRig;

// Checks which simulated cameras the bus manager offers to a registered device manager, which ones
// it lists, and what a departure does to that list. A test builds a rig, plugs configurations that
// differ in vendor, product and address, then waits on the count of attach or detach calls before
// asserting, because events are handled on another thread. Nothing arrives until a manager is
// registered, either by starting the rig or by adding the manager directly. Where an event must
// have no visible effect, a second camera is plugged afterwards as a marker that the earlier event
// has been handled.
SimCameraConfig Camera(uint16_t vendor, uint16_t product, uint8_t address)
{
    SimCameraConfig config;
    config.vendorId = vendor;
    config.productId = product;
    config.address = address;
    return config;
}

TEST(BusManager, ListedVendorArrivesWhateverItsProductAndLeaves)
{
    SimRig rig;
    rig.Start();
    auto camera = rig.Plug(Camera(usbsim::kSimVendorFirst, 42, 9));  // product outside the list
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(1, kWait));
    ASSERT_EQ(rig.Manager().Attached().size(), 1u);
    USB::CameraDevice* device = rig.Manager().Attached()[0];
    EXPECT_EQ(device->ProductID(), 42);
    // Listed and marked connected right after DeviceAttached returned.
    EXPECT_TRUE(cordexa_test::Eventually([&] { return device->Connected() && rig.Manager().GetNumDevices() == 1; }));

    rig.Unplug(camera);
    ASSERT_TRUE(rig.Manager().WaitForDetached(1, kWait));
    EXPECT_EQ(rig.Manager().GetNumDevices(), 0u);
}

TEST(BusManager, UnlistedVendorNeverReachesTheManager)
{
    SimRig rig;
    rig.Start();
    rig.Plug(Camera(0x1234, 1, 3));
    rig.Plug(Camera(usbsim::kSimVendorFirst, 1, 4));
    // Events are handled in order: once the second arrived, the first was seen too.
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(1, kWait));
    // The attach call is counted before the device is listed, so the list size is polled instead
    // of being read once.
    ASSERT_TRUE(cordexa_test::Eventually([&] { return rig.Manager().GetNumDevices() == 1; }));
    EXPECT_EQ(rig.Manager().AttachCalls(), 1u);
    EXPECT_EQ(rig.Manager().Attached()[0]->VendorID(), usbsim::kSimVendorFirst);
}

TEST(BusManager, DevicesPresentBeforeRegistrationArrive)
{
    SimRig rig;
    // Plugged before Start, so the arrival has to come from registration picking up devices
    // already on the bus.
    rig.Plug(Camera(usbsim::kSimVendorFirst, 2, 5));
    rig.Start();
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(1, kWait));
    EXPECT_EQ(rig.Manager().Attached().size(), 1u);
}

TEST(BusManager, SecondCameraWithTheSameIdsIsIgnoredAndEitherDepartureRemovesTheFirst)
{
    SimRig rig;
    rig.Start();
    rig.Plug(Camera(usbsim::kSimVendorFirst, 3, 10));
    auto twin = rig.Plug(Camera(usbsim::kSimVendorFirst, 3, 11));
    // A marker with another product: once its attach call is seen, the twin at address 11 has been
    // handled too. Three plugs therefore give only two calls.
    rig.Plug(Camera(usbsim::kSimVendorFirst, 4, 12));
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(2, kWait));
    ASSERT_TRUE(cordexa_test::Eventually([&] { return rig.Manager().GetNumDevices() == 2; }));
    EXPECT_EQ(rig.Manager().AttachCalls(), 2u);

    // The twin was never offered, yet its departure matches the listed camera with the same vendor
    // and product. Product 3 goes and product 4 is left, although the camera at address 10 is
    // still plugged.
    rig.Unplug(twin);
    ASSERT_TRUE(rig.Manager().WaitForDetached(1, kWait));
    EXPECT_EQ(rig.Manager().GetNumDevices(), 1u);
    EXPECT_EQ(rig.Manager().Attached()[0]->ProductID(), 4);
}

TEST(BusManager, RefusedDeviceIsNotListedAndItsDepartureCallsNothing)
{
    SimRig rig;
    rig.Start();
    // A nonzero result from the manager refuses the device; zero, set again further down, accepts
    // it.
    rig.Manager().SetAttachResult(1);
    auto refused = rig.Plug(Camera(usbsim::kSimVendorFirst, 5, 20));
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(1, kWait));
    EXPECT_EQ(rig.Manager().GetNumDevices(), 0u);
    rig.Unplug(refused);
    rig.Manager().SetAttachResult(0);
    // Its attach call shows that the refused camera's departure has already been processed, so a
    // detach count of zero is conclusive.
    rig.Plug(Camera(usbsim::kSimVendorFirst, 6, 21));
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(2, kWait));
    EXPECT_EQ(rig.Manager().DetachedCount(), 0u);
}

TEST(BusManager, AddingAManagerTwiceRegistersItOnce)
{
    SimRig rig;
    rig.Plug(Camera(usbsim::kSimVendorFirst, 1, 30));
    // Registers directly instead of through Start, to see both return values. A double
    // registration would offer the waiting camera twice.
    EXPECT_TRUE(USB::BusManager::Instance()->AddDeviceManager(&rig.Manager()));
    EXPECT_FALSE(USB::BusManager::Instance()->AddDeviceManager(&rig.Manager()));
    ASSERT_TRUE(rig.Manager().WaitForAttachCalls(1, kWait));
    EXPECT_EQ(rig.Manager().AttachCalls(), 1u);
}

TEST(BusManager, EveryThreadAndReferenceIsGoneAfterUnload)
{
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
    const size_t threads = cordexa_test::ThreadCount();
    std::shared_ptr<usbsim::SimBus> bus;
    {
        SimRig rig;
        // Holding the bus beyond the rig's lifetime lets its reference count be read after
        // everything else is torn down.
        bus = rig.BusPtr();
        std::shared_ptr<usbsim::SimCamera> camera;
        // Claiming makes the leak check meaningful: the two checks below confirm that threads and
        // references exist before the rig is destroyed.
        ASSERT_NE(rig.PlugAndClaim(Camera(usbsim::kSimVendorFirst, 1, 40), camera), nullptr);
        EXPECT_GT(cordexa_test::ThreadCount(), threads);
        EXPECT_GT(bus->References(), 0);
    }
    EXPECT_EQ(cordexa_test::ThreadCount(), threads);
    EXPECT_EQ(bus->References(), 0);
    // A later bus manager starts afresh.
    SimRig again;
    again.Start();
    again.Plug(Camera(usbsim::kSimVendorFirst, 1, 41));
    EXPECT_TRUE(again.Manager().WaitForAttachCalls(1, kWait));
}

}  // namespace

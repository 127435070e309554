// The device holder between the sources and the camera object: registrations and reserved
// places, the two announcements, activation, and the state kept for a returning camera.
#include "camera/device/CameraDeviceHolder.h"

#include "support/TestCameraDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace CameraDevice;
using lgtest::CTestCameraDevice;
using lgtest::MakeImage;

// The callbacks only record pointers, so no device becomes current through an announcement here.
// Tests on this fixture call ActivateDevice and DeactivateDevice themselves.
class HolderTest : public ::testing::Test {
protected:
    std::vector<CCameraDevice*> appeared;
    std::vector<CCameraDevice*> gone;
    // Declared after both vectors, so they exist before the holder can call back and are still
    // there while it is destroyed.
    CCameraDeviceHolder holder{[this](CCameraDevice* d) { appeared.push_back(d); },
                               [this](CCameraDevice* d) { gone.push_back(d); }};
    // Only the addresses serve, as source identities. The equal values show that sources are told
    // apart by pointer.
    const int sourceX = 0;
    const int sourceY = 0;
};

TEST_F(HolderTest, RegistrationsAndReservedPlaces)
{
    CTestCameraDevice classic;
    holder.AddDevice(&classic, 2, &sourceX);
    holder.AddDevice(&classic, 2, &sourceX);
    std::vector<sDeviceRegistration> records;
    EXPECT_EQ(holder.GetRegistrations(records), kVarOK);
    EXPECT_EQ(records.size(), 1u) << "one record";
    EXPECT_EQ(appeared.size(), 2u) << "announced twice for a non-zero key";

    // A reserved place {none, 3, X} is filled, not appended to; Y's place with key 3 stays.
    holder.AddDevice(nullptr, 3, &sourceY);
    // The order matters: Y's place sits at index 1 and X's at index 2, so a search by key 3 alone
    // would stop at Y's and fill the wrong one.
    holder.AddDevice(nullptr, 3, &sourceX);
    CTestCameraDevice second;
    holder.AddDevice(&second, 3, &sourceX);
    // The vector is refilled, not appended to: it held one record from the earlier call and comes
    // back with three.
    holder.GetRegistrations(records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].device, nullptr);
    EXPECT_EQ(records[2].device, &second);
    EXPECT_EQ(holder.IndexOfDevice(&second), 2);
    // Two announcements of `classic` and one of `second`; reserving a place with a null device
    // announces nothing.
    EXPECT_EQ(appeared.size(), 3u);

    // USB devices come with key 0 and are announced by their interface.
    CTestCameraDevice usb;
    holder.AddDevice(&usb, 0, &sourceY);
    EXPECT_EQ(appeared.size(), 3u);
    holder.NotifyDeviceAppeared(&usb);
    // A null device is ignored, so the count below rises by one only, from 3 to 4.
    holder.NotifyDeviceAppeared(nullptr);
    EXPECT_EQ(appeared.back(), &usb);
    EXPECT_EQ(appeared.size(), 4u);

    holder.RemoveDevice(&classic);
    EXPECT_EQ(holder.IndexOfDevice(&classic), -1);
    EXPECT_EQ(holder.IndexOfDevice(&second), 1) << "later records move up";
    CTestCameraDevice stranger;
    holder.RemoveDevice(&stranger);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone.back(), &stranger) << "announced even when not registered";
}

TEST_F(HolderTest, ActivationAndDeactivation)
{
    auto first = std::make_unique<CTestCameraDevice>("A1");
    CTestCameraDevice other("B2");
    holder.AddDevice(first.get(), 1, &sourceX);
    holder.AddDevice(&other, 2, &sourceX);

    CTestCameraDevice unregistered;
    // kVarOK does not mean the device became current; only GetCurrentDevice tells.
    EXPECT_EQ(holder.ActivateDevice(&unregistered), kVarOK);
    EXPECT_EQ(holder.GetCurrentDevice(), nullptr);

    EXPECT_EQ(holder.ActivateDevice(first.get()), kVarOK);
    EXPECT_EQ(holder.GetCurrentDevice(), first.get());
    EXPECT_EQ(holder.ActivateDevice(&other), kVarOK);
    EXPECT_EQ(holder.GetCurrentDevice(), first.get()) << "another device is current";
    std::vector<sDeviceRegistration> records;
    holder.GetRegistrations(records);
    EXPECT_TRUE(records[0].active);
    EXPECT_FALSE(records[1].active);

    EXPECT_EQ(holder.DeactivateDevice(nullptr), kDeviceValueMissing);
    EXPECT_EQ(holder.DeactivateDevice(&other), kVarOK);
    EXPECT_EQ(holder.GetCurrentDevice(), first.get()) << "not the current one";

    // Must come before the test ends: the holder owns the current device, and `first` would
    // otherwise be deleted by its unique_ptr as well.
    EXPECT_EQ(holder.DeactivateDevice(first.get()), kVarOK);
    EXPECT_EQ(holder.GetCurrentDevice(), nullptr);
    holder.GetRegistrations(records);
    EXPECT_FALSE(records[0].active);
    // `first` is back with its source, which deletes it.
}

TEST_F(HolderTest, StateRefusedByAnotherCameraIsDiscarded)
{
    auto before = std::make_unique<CTestCameraDevice>("SN-100");
    before->AddImage(MakeImage(4, 11));
    before->AddImage(MakeImage(4, 12, 2));
    holder.AddDevice(before.get(), 1, &sourceX);
    holder.ActivateDevice(before.get());
    // Same order as when the removal callback deactivates: the record goes first, then the current
    // device. The saved state must outlive the device, which is deleted before the check.
    holder.RemoveDevice(before.get());
    holder.DeactivateDevice(before.get());
    before.reset();
    ASSERT_NE(holder.GetSavedState(), nullptr);
    EXPECT_EQ(holder.GetSavedState()->images.size(), 2u);

    auto stranger = std::make_unique<CTestCameraDevice>("SN-999");
    holder.AddDevice(stranger.get(), 1, &sourceX);
    // The saved state belongs to "SN-100". Activating "SN-999" drops it for good instead of
    // keeping it for a later return, and none of its two images reach the new device.
    holder.ActivateDevice(stranger.get());
    EXPECT_EQ(holder.GetSavedState(), nullptr);
    EXPECT_EQ(stranger->GetImageCount(), 0u);
    holder.RemoveDevice(stranger.get());
    holder.DeactivateDevice(stranger.get());
}

TEST(CameraDeviceHolder, ReturningCameraContinues)
{
    // The callbacks need the holder they are passed to, so they reach it through this pointer. It
    // must be set before the first AddDevice, which already calls back.
    CCameraDeviceHolder* self = nullptr;
    CCameraDeviceHolder holder([&](CCameraDevice* d) { self->ActivateDevice(d); },
                               [&](CCameraDevice* d) { self->DeactivateDevice(d); });
    self = &holder;
    const int source = 0;

    auto first = std::make_unique<CTestCameraDevice>("SN-100");
    first->AddImage(MakeImage(4, 11));
    first->AddImage(MakeImage(4, 12, 2));
    // Key 1 is non-zero, so the announcement runs inside this call and the device is current on
    // return.
    holder.AddDevice(first.get(), 1, &source);
    EXPECT_EQ(holder.GetCurrentDevice(), first.get());
    // The callback deactivates the device within this call, which hands ownership back and makes
    // the reset below legitimate.
    holder.RemoveDevice(first.get());
    EXPECT_EQ(holder.GetCurrentDevice(), nullptr);
    first.reset();

    auto back = std::make_unique<CTestCameraDevice>("SN-100");
    holder.AddDevice(back.get(), 1, &source);
    ASSERT_EQ(holder.GetCurrentDevice(), back.get());
    // `back` was given no images itself; both come from the state saved from `first`, and are
    // fetched in their old order, 11 then 12.
    ASSERT_EQ(back->GetImageCount(), 2u);
    sCameraDeviceImage image;
    back->FetchNewImage(image, false);
    EXPECT_EQ(image.index, 11u);
    back->FetchNewImage(image, false);
    EXPECT_EQ(image.state, 2);
    EXPECT_EQ(holder.GetSavedState(), nullptr) << "taken by the device";
    // `back` is destroyed before `holder`, so without the release the holder would be left with a
    // deleted device.
    static_cast<void>(back.release());  // the holder owns the current device
}

}  // namespace

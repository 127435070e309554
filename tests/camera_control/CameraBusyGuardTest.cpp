// The busy guard of device use: uses run side by side, a disconnect waits for the running
// ones and refuses new ones, and nothing is refused without a disconnect.
#include "camera/control/Camera.h"

#include "CameraFixture.h"
#include "core/foundation/TaskManagerMac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::MakeDevice;

class BusyGuardTest : public CameraFixture {
protected:
    CTaskManagerMac taskManager;
};

TEST_F(BusyGuardTest, DisconnectWaitsForARunningUseAndRefusesNewOnes)
{
    auto device = MakeDevice();
    CTestCamera camera;
    camera.SetTaskManager(&taskManager);
    Connect(camera, *device);

    // Two uses at once on two threads.
    ASSERT_EQ(camera.BeginDeviceUse("ReadFile"), device.get());
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread user([&] {
        ASSERT_EQ(camera.BeginDeviceUse("MaxBlockSize"), device.get()) << "uses run side by side";
        holding = true;
        while (!release.load())
            std::this_thread::yield();
        camera.EndDeviceUse();
    });
    while (!holding.load())
        std::this_thread::yield();
    camera.EndDeviceUse();  // ends this thread's use only: the other still holds

    std::atomic<bool> disconnected{false};
    std::thread disconnect([&] {
        Disconnect(camera, *device);
        disconnected = true;
    });
    // Once the disconnect is pending new uses are refused.
    while (camera.BeginDeviceUse("GetBatteryState") != nullptr)
        camera.EndDeviceUse();
    EXPECT_FALSE(disconnected.load()) << "the disconnect waits for the running use";
    release = true;
    user.join();
    disconnect.join();
    EXPECT_TRUE(disconnected.load());
    EXPECT_EQ(camera.GetDevice(), nullptr);
    EXPECT_EQ(camera.BeginDeviceUse("ReadFile"), nullptr) << "none after the release";
}

TEST_F(BusyGuardTest, UsesRacingADisconnect)
{
    auto device = MakeDevice();
    CTestCamera camera;
    camera.SetTaskManager(&taskManager);
    Connect(camera, *device);

    std::atomic<bool> disconnectStarted{false};
    std::atomic<bool> disconnectDone{false};
    std::atomic<int> active{0};
    std::atomic<int> refusedEarly{0};
    std::atomic<int> usedAfter{0};
    std::atomic<int> granted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            ready.fetch_add(1);
            for (int i = 0; i < 2000; ++i) {
                auto* used = camera.BeginDeviceUse("AdjustFocus");
                if (!used) {
                    // The mark is set before the disconnect begins, so a refusal sees it.
                    if (!disconnectStarted.load())
                        refusedEarly.fetch_add(1);
                    continue;
                }
                if (disconnectDone.load())
                    usedAfter.fetch_add(1);
                active.fetch_add(1);
                granted.fetch_add(1);
                used->IsLensShutterActive();
                active.fetch_sub(1);
                camera.EndDeviceUse();
            }
        });
    }
    while (ready.load() < 4)
        std::this_thread::yield();
    while (granted.load() < 100)
        std::this_thread::yield();
    disconnectStarted = true;
    Disconnect(camera, *device);
    EXPECT_EQ(active.load(), 0) << "no use runs once the disconnect is done";
    disconnectDone = true;
    for (std::thread& user : users)
        user.join();
    EXPECT_EQ(usedAfter.load(), 0) << "none after the release";
    EXPECT_EQ(refusedEarly.load(), 0) << "none refused without a disconnect";
    EXPECT_EQ(camera.GetDevice(), nullptr);
}

}  // namespace

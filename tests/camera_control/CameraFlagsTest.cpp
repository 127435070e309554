// The pending-event flags under threads: device callbacks set their bits while the poll takes
// others out; every bit set is reported by a later poll.
#include "camera/control/Camera.h"

#include "CameraFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace CameraDevice;
using lgtest::CameraFixture;
using lgtest::CTestCamera;

class EventFlagsTest : public CameraFixture {};

TEST_F(EventFlagsTest, CallbacksAndThePollLoseNoBit)
{
    lgtest::CStandIns standIns;
    auto device = lgtest::MakeDevice();
    device->AddInt("Running", 1);
    CTestCamera camera;
    Connect(camera, *device);
    ASSERT_EQ(camera.PollEvent(), 0);
    ASSERT_EQ(camera.PollEvent(), 2);
    camera.InitCamera(nullptr, nullptr);
    camera.fInitLevel |= 0x10;  // no calibration check on every idle poll
    for (int i = 0; i < 3; ++i)
        camera.PollEvent();

    // Each emitter raises its change, then waits until a poll has reported it, many times.
    struct sEmitter {
        const char* parameter;
        int event;
    };
    const std::array<sEmitter, 3> emitters = {{{"EvAdjust", 10}, {"Battery", 22}, {"VolumeLabel", 12}}};
    constexpr int kRounds = 300;
    std::array<std::atomic<int>, 3> reported{};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (size_t e = 0; e < emitters.size(); ++e) {
        threads.emplace_back([&, e] {
            for (int round = 0; round < kRounds; ++round) {
                const int seen = reported[e].load();
                device->EmitChanged(FullParameterName(emitters[e].parameter), MakeIntParameter(round));
                while (reported[e].load() == seen)
                    std::this_thread::yield();
            }
            ++finished;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool lost = false;
    while (finished.load() < static_cast<int>(emitters.size())) {
        const int event = camera.PollEvent();
        for (size_t e = 0; e < emitters.size(); ++e) {
            if (event == emitters[e].event)
                ++reported[e];
        }
        if (std::chrono::steady_clock::now() > deadline) {
            lost = true;  // an emitter waits for a report that never comes: its bit was lost
            for (std::atomic<int>& count : reported)
                count += kRounds * 2;
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(lost) << "a bit set by a callback was never reported";
    Disconnect(camera, *device);
}

}  // namespace

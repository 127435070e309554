#pragma once
// A simulated shutter on a pseudo-terminal and the kit initialised to find it there.

#include "libs/obturakit/ObturaKitOptions.h"
#include "tools/shuttersim/ShutterSimulator.h"

#include <obturakit/ObturaKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace obktest {

using namespace std::chrono_literals;

/// Generous: the suite runs under sanitizers on a loaded two-core machine.
constexpr auto kPatience = 20s;

/// Polls `condition` until it holds or `timeout` passed.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline bool KitConnected()
{
    unsigned connected = 0;
    return OBKGetConnected(&connected) == kOBKSuccess && connected == 1;
}

/// Options that keep the kit to the port the test names: no FTDI adapters, no system ports.
inline ObturaKit::sManagerOptions TestOptions(std::chrono::milliseconds period)
{
    ObturaKit::sManagerOptions options;
    options.keepAlivePeriod = period;
    options.search.searchSystem = false;
    return options;
}

class KitFixture : public ::testing::Test {
protected:
    /// A period so long that no heartbeat comes during a test: every frame the simulator sees
    /// is one the test caused.
    static constexpr std::chrono::milliseconds kNoHeartbeat = std::chrono::hours(1);
    /// A period short enough to see many heartbeats quickly.
    static constexpr std::chrono::milliseconds kFastHeartbeat = 50ms;

    void StartKit(std::chrono::milliseconds period, const ShutterSim::sLensProfile& profile = {})
    {
        sim = std::make_unique<ShutterSim::CShutterSimulator>(profile);
        std::string error;
        ASSERT_TRUE(sim->Start(error)) << error;
        ::setenv("OBTURAKIT_PORT", sim->Path().c_str(), 1);
        ObturaKit::SetManagerOptions(TestOptions(period));
        ASSERT_EQ(OBKInit(), unsigned(kOBKSuccess));
        ASSERT_TRUE(WaitFor(KitConnected)) << "the kit did not find the simulated shutter";
    }

    /// Waits until the keep-alive thread has sent `count` more standard commands.
    void WaitForHeartbeats(int count)
    {
        const int from = sim->Counters().standardFrames;
        ASSERT_TRUE(sim->WaitUntil([&](const ShutterSim::sCounters& c) { return c.standardFrames >= from + count; },
                                   kPatience));
    }

    void TearDown() override
    {
        OBKExit();
        ::unsetenv("OBTURAKIT_PORT");
        ObturaKit::SetManagerOptions({});
        sim.reset();
    }

    std::unique_ptr<ShutterSim::CShutterSimulator> sim;
};

}  // namespace obktest

// Lending devices from a pool of devices that have no OpenCL device behind them, so the
// choices can be set up exactly: scores, low power, held devices, waiting takers.
#include "processing/gpu/MetalDevice.h"

#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The score is set before the pool takes the device, so each test fixes the ranking by its list
// order and numbers alone.
std::shared_ptr<MetalDevice> Fake(const char* name, double score, bool lowPower = false)
{
    auto device = MetalDevice::unboundDevice(name, lowPower);
    device->setBenchMark(score);
    return device;
}

TEST(MetalDevicePool, EqualScoresPreferTheEarlierDevice)
{
    MetalDevicePool pool({Fake("a", 5), Fake("b", 5), Fake("c", 4)}, false);
    EXPECT_EQ(pool.preferredIndex(), 0);
    MetalDeviceLease lease = pool.availableInstance(false);
    EXPECT_EQ(lease->name(), "a");
}

TEST(MetalDevicePool, LowPowerScoresCountHalf)
{
    // The low-power 10 counts as 10 / 2 = 5, which loses to 6, so index 1 is preferred although
    // its raw mark is lower.
    MetalDevicePool pool({Fake("integrated", 10, true), Fake("discrete", 6)}, false);
    EXPECT_EQ(pool.preferredIndex(), 1);
    EXPECT_DOUBLE_EQ(pool.deviceAt(0)->benchScore(), 5);
}

TEST(MetalDevicePool, WithoutNoiseReductionScoresAreZeroAndTheFirstIsPreferred)
{
    // With true as the second argument the pool replaces both marks of 9 by 0; the tie then goes
    // to index 0.
    MetalDevicePool pool({Fake("a", 9), Fake("b", 9)}, true);
    EXPECT_EQ(pool.deviceAt(0)->benchMark(), 0);
    EXPECT_EQ(pool.preferredIndex(), 0);
    EXPECT_TRUE(lgtest::LogContains("no GPU noise reduction, score 0"));
}

TEST(MetalDevicePool, BenchmarkInputLiesIn4000To4032)
{
    std::vector<uint16_t> input = MetalDevicePool::benchmarkInput();
    ASSERT_EQ(input.size(), 640000u);
    for (uint16_t v : input)
        ASSERT_TRUE(v >= 4000 && v <= 4032) << v;
}

TEST(MetalDevicePool, BestFreeWhileTheBestIsHeld)
{
    MetalDevicePool pool({Fake("slow", 1), Fake("fast", 8), Fake("middle", 4)}, false);
    MetalDeviceLease best = pool.availableInstance(false);
    ASSERT_EQ(best->name(), "fast");
    EXPECT_FALSE(best->available());
    // With the 8 still held, a request that does not insist on the preferred device gets the best
    // free one: 4 before 1.
    MetalDeviceLease next = pool.availableInstance(false);
    EXPECT_EQ(next->name(), "middle");
    best.release();
    EXPECT_TRUE(pool.deviceAt(1)->available());
    best.release();  // a second release gives nothing back twice
    MetalDeviceLease again = pool.availableInstance(false);
    EXPECT_EQ(again->name(), "fast");
}

TEST(MetalDevicePool, PreferredWaitsForItsDeviceEvenWhenAnotherIsFree)
{
    MetalDevicePool pool({Fake("best", 8), Fake("other", 1)}, false);
    MetalDeviceLease held = pool.availableInstance(true);
    ASSERT_EQ(held->name(), "best");
    std::atomic<bool> got{false};
    std::string name;
    std::thread taker([&] {
        MetalDeviceLease lease = pool.availableInstance(true);
        // Written before got is set and read only after join, so the plain string needs no lock.
        name = lease->name();
        got = true;
    });
    // The pause gives the taker time to reach its wait while held still keeps the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(pool.deviceAt(1)->available());
    // The release has to come before join: the taker ends only once it gets this device.
    held.release();
    taker.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(name, "best");
}

TEST(MetalDevicePool, EmptyPoolLendsNothing)
{
    MetalDevicePool pool({}, true);
    // An empty lease tests as false, and with no device to wait for even the preferred request
    // must return at once.
    EXPECT_FALSE(pool.availableInstance(false));
    EXPECT_FALSE(pool.availableInstance(true));
}

TEST(MetalDevicePool, TakersNeverShareADevice)
{
    MetalDevicePool pool({Fake("a", 3), Fake("b", 2), Fake("c", 1)}, false);
    std::atomic<int> holders[3] = {0, 0, 0};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // One request in five insists on the preferred device; adding t staggers these
                // among the threads, mixing both kinds of taker.
                MetalDeviceLease lease = pool.availableInstance((i + t) % 5 == 0);
                int index = lease->name()[0] - 'a';
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread holds the same device.
                if (holders[index].fetch_add(1) != 0)
                    shared = true;
                std::this_thread::yield();
                // The count must drop while the lease is still alive, or the next holder could see
                // a stale 1.
                holders[index].fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(shared.load());
    // Every lease ended with its loop pass, so after the joins no device may remain held.
    for (size_t i = 0; i < pool.size(); ++i)
        EXPECT_TRUE(pool.deviceAt(i)->available());
}

TEST(MetalDevice, ThreadGroupsAndCopyRegions)
{
    // Groups of 16 are rounded up, with at least one even for 0.
    EXPECT_EQ(MetalThreadGroups(0), 1u);
    EXPECT_EQ(MetalThreadGroups(16), 1u);
    EXPECT_EQ(MetalThreadGroups(17), 2u);
    // Width 730 is rounded up to 732, a multiple of 4, giving 732 / 4 = 183 texels; x 8 becomes
    // texel 2.
    const double wide[4] = {8, 2, 730, 3};
    sMetalCopyRegion r = MetalCopyRegion(wide);
    EXPECT_FALSE(r.direct);
    EXPECT_EQ(r.readWidth, 732u);
    EXPECT_EQ(r.texelWidth, 183u);
    EXPECT_EQ(r.texelX, 2u);
    const double exact[4] = {0, 0, 728, 3};
    r = MetalCopyRegion(exact);
    EXPECT_TRUE(r.direct);
    EXPECT_EQ(r.readWidth, 728u);
}

TEST(MetalDevice, KernelNamesInTextOrder)
{
    // Names inside either kind of comment are skipped, and b stays before a because the result is
    // not sorted.
    EXPECT_EQ(MetalKernelNames("// __kernel void hidden(\n__kernel void b(int x) {}\n/* kernel void c( */"
                               "kernel  void a(float y) {}"),
              (std::vector<std::string>{"b", "a"}));
}

}  // namespace

// The live-frame stream: planning, hunting, rotation of the four buffers, stop and loss.
#include "DeviceTestSupport.h"
#include "LogFile.h"
#include "SimRig.h"

#include <gtest/gtest.h>

namespace {

using cordexa_test::kWait;
using State = USB::AsyncBulkEndpoint::StreamState;
using Bytes = std::vector<uint8_t>;

// Runs the stream against a simulated camera. Tests queue transfers on its data endpoint, Start
// installs a callback that records each state change, and WaitFor sleeps until enough of them have
// been recorded. Data is mostly queued before Start, so the order of transfers is fixed.
class LiveStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        log.Open();
        device = rig.PlugAndClaim({}, camera);
        ASSERT_NE(device, nullptr);
        in = camera->Config().dataIn;
        // The camera's live-video settings, with a short block timeout: every timeout in
        // these tests comes from a camera that has nothing more to send.
        ASSERT_TRUE(device->AsyncTransferSetup(0x100000, 1, 150));
    }
    // Stops the stream while the fixture is still whole, since the callback captures this.
    // TearDown also runs after a failed SetUp, when device can still be null.
    void TearDown() override
    {
        if (device != nullptr && device->Claimed())
            device->AsyncStopStream();
    }

    // State is recorded and the waiter notified under the lock, so a change can't slip in between
    // the check in WaitFor and its sleep.
    bool Start()
    {
        return device->AsyncStartStream([this](State state) {
            std::lock_guard<std::mutex> guard(lock);
            states.push_back(state);
            wake.notify_all();
        });
    }
    // The caller must hold the lock. The mutex is not recursive, so the predicate in WaitFor has
    // to use this and not Count, which would lock it again.
    size_t CountLocked(State state) const
    {
        return static_cast<size_t>(std::count(states.begin(), states.end(), state));
    }
    size_t Count(State state)
    {
        std::lock_guard<std::mutex> guard(lock);
        return CountLocked(state);
    }
    // Counts every state recorded since the fixture was built, not just new ones. It returns at
    // once for a state already seen, so waiting for a second frame needs a count of 2.
    bool WaitFor(State state, size_t count = 1)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, kWait, [&] { return CountLocked(state) >= count; });
    }
    std::vector<State> States()
    {
        std::lock_guard<std::mutex> guard(lock);
        return states;
    }
    void QueueFrame(const Bytes& frame) { camera->QueueData(in, camera->Padded(frame)); }

    // The stream callback uses these: they outlive the rig and its devices.
    cordexa_test::LogFile log{"stream"};
    std::mutex lock;
    std::condition_variable wake;
    std::vector<State> states;
    usbsim::SimRig rig;
    std::shared_ptr<usbsim::SimCamera> camera;
    // Not owned here; the tests go on using it after the camera is unplugged.
    USB::CameraDevice* device = nullptr;
    uint8_t in = 0;
};

struct PlanCase {
    const char* name;
    uint32_t length;
    std::vector<size_t> blocks;
};

// LiveStream already derives from the test base class, so only the parameter interface is added.
// TestWithParam would bring in that base a second time.
class LiveStreamPlan : public LiveStream, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(LiveStreamPlan, FrameIsPlannedInMegabyteBlocksAndHandedOutWhole)
{
    const PlanCase& c = GetParam();
    const Bytes frame = usbsim::SimCamera::MakeLiveFrame(c.length, 1);
    QueueFrame(frame);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor(State::FRAME_READY));
    USB::StreamBuffer* buffer = nullptr;
    ASSERT_TRUE(device->GetStreamBuffer(&buffer));
    ASSERT_EQ(buffer->TotalBlocks(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i)
        EXPECT_EQ(buffer->BlockSize(i), c.blocks[i]) << "block " << i;
    // Compares the frame's own length only, so the padding behind it in the last block is ignored.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer->Data()));
    const std::vector<State> seen = States();
    // At least two, not exactly two: the stream is still running and may have reported more by
    // now.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], State::RECEIVING);
    EXPECT_EQ(seen[1], State::FRAME_READY);

    EXPECT_TRUE(device->AsyncStopStream());
    EXPECT_EQ(device->AsyncStreamStatus(), -7);  // ended by the expected timeout
}

// Padding explains the last blocks: 3000000 less two blocks of 1048576 leaves 902848, which is
// padded to 903168, and 4000 becomes 4096. Exactly three megabyte blocks need no padding and must
// not produce an empty fourth.
INSTANTIATE_TEST_SUITE_P(
    Table, LiveStreamPlan,
    ::testing::Values(PlanCase{"three_million", 3000000, {1048576, 1048576, 903168}},
                      PlanCase{"rest_exactly_two_mib", 3 * 1048576, {1048576, 1048576, 1048576}},
                      PlanCase{"fits_one_transfer", 4000, {4096}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds three unusable transfers ahead of one good frame. The stream has to reject each for its
// own reason and still find the header of the fourth.
TEST_F(LiveStream, HuntsForTheHeaderWhenOutOfSync)
{
    Bytes junk(1000, 0x55);
    camera->QueueData(in, junk);  // no header at all
    Bytes stub = usbsim::SimCamera::MakeLiveFrame(40, 2);
    camera->QueueData(in, stub);  // a header with fewer than 64 bytes behind it
    Bytes huge = usbsim::SimCamera::MakeLiveFrame(512, 3);
    // The length field is little-endian at bytes 12 to 15, so these bytes read as 0x7FFFFFFF, the
    // 2147483647 in the log line below.
    huge[12] = 0xFF, huge[13] = 0xFF, huge[14] = 0xFF, huge[15] = 0x7F;  // claims 2 GiB
    camera->QueueData(in, huge);
    const Bytes frame = usbsim::SimCamera::MakeLiveFrame(70000, 4);
    QueueFrame(frame);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor(State::FRAME_READY));
    USB::StreamBuffer* buffer = nullptr;
    ASSERT_TRUE(device->GetStreamBuffer(&buffer));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer->Data()));
    EXPECT_TRUE(log.Contains("We seem to be out-of-sync. Start hunting frame! 0 0"));
    EXPECT_TRUE(log.Contains("We seem to be out-of-sync. Start hunting frame! 1 0"));
    EXPECT_TRUE(log.Contains("Live frame length 2147483647 out of range"));
    EXPECT_EQ(Count(State::FRAME_READY), 1u);
}

TEST_F(LiveStream, BlockTimeoutWhileReceivingDropsTheFrame)
{
    const Bytes broken = camera->Padded(usbsim::SimCamera::MakeLiveFrame(3000000, 5));
    // Exactly the first block, so the timeout falls between blocks of a frame already being
    // received. The rest then arrives without a header and has to be skipped while hunting.
    camera->QueueData(in, Bytes(broken.begin(), broken.begin() + 1048576));
    camera->QueueFault(in, usbsim::SimInItem::Timeout);
    camera->QueueData(in, Bytes(broken.begin() + 1048576, broken.end()));
    const Bytes good = usbsim::SimCamera::MakeLiveFrame(5000, 6);
    QueueFrame(good);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor(State::FRAME_READY));
    const std::vector<State> seen = States();
    // RECEIVING the broken frame, straight back to HUNTING, and only the good frame is ready.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], State::RECEIVING);
    EXPECT_EQ(seen[1], State::HUNTING);
    EXPECT_EQ(Count(State::FRAME_READY), 1u);
    USB::StreamBuffer* buffer = nullptr;
    ASSERT_TRUE(device->GetStreamBuffer(&buffer));
    EXPECT_TRUE(std::equal(good.begin(), good.end(), buffer->Data()));
}

TEST_F(LiveStream, ReaderGetsTheNewestFrameAndNothingTwice)
{
    const Bytes first = usbsim::SimCamera::MakeLiveFrame(20000, 7);
    const Bytes second = usbsim::SimCamera::MakeLiveFrame(20000, 8);
    QueueFrame(first);
    QueueFrame(second);
    ASSERT_TRUE(Start());
    // Both frames must be complete before the first read; otherwise the reader could rightly get
    // the first one.
    ASSERT_TRUE(WaitFor(State::FRAME_READY, 2));
    USB::StreamBuffer* buffer = nullptr;
    ASSERT_TRUE(device->GetStreamBuffer(&buffer));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer->Data()));
    EXPECT_FALSE(device->GetStreamBuffer(&buffer));
    // The pointer held a buffer before the call, so this shows that a refused call clears it.
    EXPECT_EQ(buffer, nullptr);

    // A frame handed out stays untouched while later frames arrive.
    const Bytes third = usbsim::SimCamera::MakeLiveFrame(20000, 9);
    const Bytes fourth = usbsim::SimCamera::MakeLiveFrame(20000, 10);
    QueueFrame(third);
    ASSERT_TRUE(WaitFor(State::FRAME_READY, 3));
    ASSERT_TRUE(device->GetStreamBuffer(&buffer));
    // The fourth frame arrives while the third is still held by the reader, and the comparison
    // below would fail if it were written into the same buffer.
    QueueFrame(fourth);
    ASSERT_TRUE(WaitFor(State::FRAME_READY, 4));
    EXPECT_TRUE(std::equal(third.begin(), third.end(), buffer->Data()));
}

TEST_F(LiveStream, StartWhileStreamingIsRefused)
{
    ASSERT_TRUE(Start());
    EXPECT_FALSE(Start());
    Bytes buffer(512);
    EXPECT_FALSE(device->DataRead(buffer.data(), buffer.size(), 10));  // no synchronous read meanwhile
    // Status is 1 while the stream runs and turns to -7 once it has been stopped.
    EXPECT_EQ(device->AsyncStreamStatus(), 1);
    EXPECT_TRUE(device->AsyncStopStream());
    EXPECT_EQ(device->AsyncStreamStatus(), -7);
    EXPECT_TRUE(Start());  // and a new stream can start
}

TEST_F(LiveStream, UnpluggedCameraFailsTheStreamAndStopsEverything)
{
    // Replaces the short block timeout of SetUp with one far longer than the test waits, so the
    // failure has to come from the unplugging.
    ASSERT_TRUE(device->AsyncTransferSetup(0x100000, 1, 60000));
    const Bytes frame = camera->Padded(usbsim::SimCamera::MakeLiveFrame(3000000, 11));
    // Only the first of three blocks is sent, which leaves the stream in the middle of a frame
    // when the camera goes.
    camera->QueueData(in, Bytes(frame.begin(), frame.begin() + 1048576));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor(State::RECEIVING));
    rig.Unplug(camera);
    ASSERT_TRUE(WaitFor(State::FAILED));
    ASSERT_TRUE(rig.Manager().WaitForDetached(1, kWait));
    EXPECT_FALSE(device->AsyncStartStream(nullptr));
    USB::StreamBuffer* buffer = nullptr;
    EXPECT_FALSE(device->GetStreamBuffer(&buffer));
    EXPECT_EQ(Count(State::FRAME_READY), 0u);
}

}  // namespace

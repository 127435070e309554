// Capture slots: the source size of a capture, source buffers kept or replaced by size, the
// slot's life from Start to Release with its timing on a hand-set clock, a Release before
// the task's reply, a buffer replaced while a copy runs (kept until the copy ends, then
// freed), and the slot's Capture task running the processor on its own named thread.
#include "camera/control/RemoteCapture.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManagerMac.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kMB = 1000000;

// A processor that holds the slot's thread until the test lets it go, and records the
// thread it ran on.
class CGatedProcessor : public ICaptureSlotProcessor {
public:
    void RunCapture(CRemoteCapture& slot) override
    {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(mutex);
        threadName = name;
        ids.push_back(slot.GetFirstId());
        running = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        running = false;
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void WaitRunning()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return running; });
    }

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool open = false;
    bool running = false;
    std::string threadName;
    std::vector<uint32_t> ids;
};

// IsDone never waits: the poll thread asks again until the reply is there.
bool AwaitDone(CRemoteCapture& slot, uint32_t now)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!slot.IsDone(now)) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RemoteCapture, SourceBufferSize)
{
    EXPECT_EQ(CRemoteCapture::SourceBufferSize(6000, 4000), 60000000u);
    EXPECT_EQ(CRemoteCapture::SourceBufferSize(3, 3), 3u * 3 * 2) << "the extra quarter rounds down";
}

TEST(RemoteCapture, SourceBuffersKeptWhileLargeEnough)
{
    CRemoteCapture slot;
    slot.SetNeededSourceSize(12 * kMB);
    uint16_t* buffer = nullptr;
    uint32_t size = 10 * kMB;
    ASSERT_TRUE(slot.SourceBuffer(buffer, size));
    EXPECT_EQ(size, 12 * kMB) << "allocated at the needed size";
    EXPECT_TRUE(slot.OwnsSource());
    buffer[size / 2 - 1] = 1;  // the whole buffer is there

    uint16_t* again = nullptr;
    size = 10 * kMB;
    ASSERT_TRUE(slot.SourceBuffer(again, size));
    EXPECT_EQ(again, buffer) << "10 MB asked of a 12 MB source: kept";
    EXPECT_EQ(size, 12 * kMB);

    slot.SetNeededSourceSize(16 * kMB);
    size = 14 * kMB;
    ASSERT_TRUE(slot.SourceBuffer(again, size));
    EXPECT_EQ(size, 16 * kMB) << "14 MB asked of a 12 MB source: the needed 16 MB";
    again[size / 2 - 1] = 1;

    // A buffer of camera memory is never freed by the slot, and one too small is replaced.
    std::vector<uint16_t> pool(1000);
    slot.SetBuffers(pool.data(), 2000, pool.data(), 500);
    EXPECT_FALSE(slot.OwnsSource());
    size = 4000;
    ASSERT_TRUE(slot.SourceBuffer(again, size));
    EXPECT_NE(again, pool.data());
    EXPECT_EQ(size, 16 * kMB);
    EXPECT_EQ(slot.TemporaryBuffer(), pool.data()) << "the pool's temporary buffer stays";
    slot.SetTemporarySize(400);
    EXPECT_EQ(slot.TemporaryBuffer(), pool.data()) << "large enough";
    slot.SetTemporarySize(600);
    uint16_t* temporary = slot.TemporaryBuffer();
    ASSERT_NE(temporary, nullptr);
    EXPECT_NE(temporary, pool.data());
    temporary[599] = 1;
    EXPECT_TRUE(slot.FreePreAllocated()) << "an idle slot";
}

TEST(RemoteCapture, ReplacedWhileReadingFreedWhenTheCopyEnds)
{
    gDebugManager->ClearLogLines();
    CRemoteCapture slot;
    slot.SetNeededSourceSize(4096);
    uint16_t* buffer = nullptr;
    uint32_t size = 4096;
    ASSERT_TRUE(slot.SourceBuffer(buffer, size));
    slot.SetReading(true);
    slot.SetNeededSourceSize(8192);
    uint16_t* bigger = nullptr;
    size = 8192;
    ASSERT_TRUE(slot.SourceBuffer(bigger, size));
    EXPECT_TRUE(slot.IsOrphaned());
    EXPECT_TRUE(lgtest::LogContains("CRemoteCapture::SourceBuffer(8192) while reading!"));
    // The copy still writes into the old buffer: it must still be there.
    buffer[2047] = 7;
    EXPECT_EQ(buffer[2047], 7);
    std::vector<uint16_t> pool(100);
    slot.SetBuffers(pool.data(), 200, nullptr, 0);
    EXPECT_TRUE(lgtest::LogContains("CRemoteCapture::SetBuffers("));
    bigger[4095] = 7;  // orphaned too, still alive
    slot.SetReading(false);
    EXPECT_FALSE(slot.IsOrphaned());
    // The leak checker of the sanitizer build reports the orphans if they were not freed.
}

TEST(RemoteCaptureTask, StartDoneReleaseWithTimingOnTheCaptureThread)
{
    CTaskManagerMac manager;
    CGatedProcessor processor;
    CRemoteCapture slot;
    EXPECT_FALSE(slot.Start(5, 10)) << "no task yet";
    ASSERT_TRUE(slot.CreateTasks(&processor, manager));
    ASSERT_NE(slot.GetCompressorTask(), nullptr);
    EXPECT_EQ(slot.GetCaptureTask()->GetName(), "Capture");

    slot.Timing().idleSince = 100;
    ASSERT_TRUE(slot.Start(7, 150));
    EXPECT_FALSE(slot.IsIdle());
    EXPECT_EQ(slot.GetFirstId(), 7u);
    EXPECT_EQ(slot.GetLastId(), 7u);
    processor.WaitRunning();
    EXPECT_FALSE(slot.IsDone(160));
    slot.Release(170);
    EXPECT_FALSE(slot.IsIdle()) << "released before the task replied: still busy";
    slot.SetHeader(std::make_unique<CRawTiffHeader>());

    processor.Open();
    ASSERT_TRUE(AwaitDone(slot, 200));
    slot.Release(260);
    EXPECT_TRUE(slot.IsIdle());
    EXPECT_EQ(slot.GetHeader(), nullptr) << "the capture's header goes with the release";
    const CRemoteCapture::sTiming& t = slot.Timing();
    EXPECT_EQ(t.idleTotal, 50u);
    EXPECT_EQ(t.busyTotal, 50u);
    EXPECT_EQ(t.holdTotal, 60u);
    EXPECT_EQ(t.idleSince, 260u);
    EXPECT_EQ(t.count, 1u);
    {
        std::lock_guard lock(processor.mutex);
        EXPECT_EQ(processor.threadName, "Capture");
        EXPECT_EQ(processor.ids, std::vector<uint32_t>{7});
    }

    // A second capture on the same slot; a failed status is kept until the next start.
    slot.SetStatus(-1);
    ASSERT_TRUE(slot.Start(8, 300));
    EXPECT_EQ(slot.GetStatus(), 0);
    ASSERT_TRUE(AwaitDone(slot, 310));
    slot.Release(320);
    EXPECT_EQ(slot.Timing().count, 2u);
    slot.Reset();
    EXPECT_EQ(slot.GetFirstId(), 0u);
    EXPECT_EQ(slot.Timing().count, 0u);
}

}  // namespace

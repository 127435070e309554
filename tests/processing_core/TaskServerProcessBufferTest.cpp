// The "Process Buffer" server: dust removal through the registered service, what reaches the
// owner, and cancels of waiting items.

#include "core/foundation/TaskManagerMac.h"
#include "core/records/ImageCorrectionObjects.h"
#include "foundation/TaskTestSupport.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/TaskServerProcessBuffer.h"

#include <gtest/gtest.h>

using namespace tasktest;

namespace {

// A dust spot whose x can be changed from outside, so a test can tell whether the owner sees the
// spot before or after the removal ran.
class CSpot : public CDustPointValues {
public:
    double GetX() override { return x; }
    double GetY() override { return 2; }
    void ClearGainMap() override {}
    double x = 1;
};

// Stands in for the server's owner and records what DustRemoved delivers. The other callbacks do
// nothing or report that they have nothing.
class COwner : public CCaptureFlowServices {
public:
    CCameraImage* GetCameraImage() override { return nullptr; }
    bool ReadCachedRawCrop(const CFileSpec&, const CXRect&, uint16_t*, uint64_t, int32_t) override { return false; }
    void CropProcessed(const CFileSpec&, const CXRect&, std::vector<uint16_t>&, ResultCode, const sProcessParams*,
                       int32_t, const std::string&) override
    {
    }
    void DustRemoved(const CFileSpec&, const CDustPointValues& point, int32_t value) override
    {
        ++calls;
        // GetX is not const in the interface, hence the cast. Reading x during the call captures
        // the position as it is at the time of the report.
        x = const_cast<CDustPointValues&>(point).GetX();
        this->value = value;
    }
    int calls = 0;
    double x = 0;
    int32_t value = 0;
};

// Runs a real server under a task manager. Tests submit items, poll the manager until they have
// ended and then look at the owner.
class ProcessBufferServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The removal service is registered globally, so it is cleared on both sides of a test to
        // keep one test's function from serving the next.
        SetDustRemovalService(nullptr);
        server = std::make_shared<CTaskServerProcessBuffer>(&owner);
        ASSERT_NE(manager.AddTask(server), 0);
    }
    // The first test registers a function that refers to a local of its body; it must not stay
    // registered once that body has returned.
    void TearDown() override { SetDustRemovalService(nullptr); }
    // Queues one item and returns its id for Ended. The buffer has 4 * 3 * 3 = 36 samples whatever
    // width and height say, which lets a caller announce a size the buffer cannot fill.
    int32_t Submit(int32_t value, int32_t width = 4, int32_t height = 3)
    {
        auto spot = std::make_shared<CSpot>();
        return manager.AddServerTask(std::make_unique<CTaskContextProcessBuffer>(
                                         CFileSpec("/tmp/a.3fr", CFileSpec::kReadOnly), spot, value,
                                         std::vector<uint16_t>(4 * 3 * 3, 100), width, height),
                                     "dust", 1, false);
    }
    // The manager may already have dropped a task that is done, so a missing task counts as ended.
    // Otherwise the comparison relies on the end states being ordered from kFinished upwards.
    bool Ended(int32_t id)
    {
        auto task = manager.GetTask(id);
        return task == nullptr || task->GetState() >= CTask::kFinished;
    }

    CRunLoop loop;
    // Takes the address of loop, so loop has to be declared before it; the reverse order of
    // destruction then lets the manager go first.
    CTaskManagerMac manager{&loop};
    COwner owner;
    std::shared_ptr<CTaskServerProcessBuffer> server;
};

TEST_F(ProcessBufferServer, RemovalReachesTheOwnerOnlyWhenItSucceeds)
{
    std::vector<uint16_t> seen;
    SetDustRemovalService([&](std::vector<uint16_t*>& buffers, int32_t w, int32_t h,
                              std::vector<std::shared_ptr<CDustPointValues>>& points, int32_t channels) -> ResultCode {
        if (buffers.size() != 1 || points.size() != 1 || channels != 3)
            return kVarERROR;
        // Overwritten by each run that gets this far, so seen is compared before the next items
        // are submitted.
        seen.assign(buffers[0], buffers[0] + size_t(w) * h * 3);
        static_cast<CSpot&>(*points[0]).x = 9;  // the removal updates the spot
        // Width decides the outcome: 4 succeeds and 2 fails.
        return w == 4 ? kVarOK : kVarERROR;
    });
    const int32_t good = Submit(42);
    ASSERT_TRUE(PollUntil(manager, [&] { return Ended(good); }));
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.value, 42);
    // The spot started at 1, so 9 shows that the owner receives the point as the removal left it.
    EXPECT_EQ(owner.x, 9);
    EXPECT_EQ(seen, std::vector<uint16_t>(36, 100));
    // A failed removal, and a buffer smaller than its size says: nothing reported.
    const int32_t failed = Submit(43, 2, 3);
    // Claims 4 * 30 * 3 = 360 samples over a buffer of 36. Its width of 4 would let the removal
    // succeed, so a call for this item would raise the owner's count.
    const int32_t small = Submit(44, 4, 30);
    ASSERT_TRUE(PollUntil(manager, [&] { return Ended(failed) && Ended(small); }));
    EXPECT_EQ(owner.calls, 1);
}

TEST_F(ProcessBufferServer, WithoutARemovalNothingIsReported)
{
    const int32_t id = Submit(1);
    ASSERT_TRUE(PollUntil(manager, [&] { return Ended(id); }));
    EXPECT_EQ(owner.calls, 0);
    auto task = manager.GetTask(id);
    // The state can be inspected only if the manager still keeps the ended task.
    if (task != nullptr) {
        EXPECT_EQ(task->GetState(), CTask::kFailed);
        EXPECT_EQ(task->GetResult(), kVarERROR);
    }
}

// The first item is held inside the removal so that the second has to queue behind it, and the
// second is then cancelled before it can start.
TEST_F(ProcessBufferServer, CancelOfAWaitingItemEndsItCancelled)
{
    // The function shares ownership of the gate, so the gate stays alive as long as the function
    // may wait on it.
    auto gate = std::make_shared<CGate>();
    SetDustRemovalService([gate](std::vector<uint16_t*>&, int32_t, int32_t,
                                 std::vector<std::shared_ptr<CDustPointValues>>&, int32_t) -> ResultCode {
        gate->Wait(kTimeoutMs);
        return kVarOK;
    });
    const int32_t first = Submit(1);
    const int32_t waiting = Submit(2);
    manager.PollTasks();
    auto task = manager.GetTask(waiting);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->GetState(), CTask::kWaiting);
    task->CancelWaiting();
    // Checked without polling in between: the result must be set by the time CancelWaiting
    // returns.
    EXPECT_EQ(task->GetResult(), kVarCancel);
    // Opened only after the cancel; otherwise the worker could finish the first item and pick up
    // the second.
    gate->Open();
    ASSERT_TRUE(PollUntil(manager, [&] { return Ended(first); }));
    EXPECT_EQ(owner.calls, 1);
    // Value 1 belongs to the first item, so the single report did not come from the cancelled one.
    EXPECT_EQ(owner.value, 1);
}

}  // namespace

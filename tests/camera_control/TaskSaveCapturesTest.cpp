// The "Save 3fr Captures" task: queued streams closed oldest first by one work message, an
// empty queue, and streams still queued when the task goes.
#include "camera/control/TaskSaveCaptures.h"

#include "core/foundation/Mutex.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/ThreadMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A stream that records when it is closed (deleted).
class CRecordingStream : public CStreamDirectMemory {
public:
    CRecordingStream(int number, std::vector<int>* closed) : CStreamDirectMemory(nullptr, 16), fNumber(number), fClosed(closed) {}
    ~CRecordingStream() override { fClosed->push_back(fNumber); }

private:
    int fNumber;
    std::vector<int>* fClosed;
};

class TaskSaveCapturesTest : public testing::Test {
protected:
    std::shared_ptr<CTaskSaveCaptures> MakeTask()
    {
        auto task = std::make_shared<CTaskSaveCaptures>(manager.CreateMutex());
        task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
        return task;
    }
    CTaskManagerMac manager;
    std::vector<int> closed;  // written by the task's thread until it is joined
};

TEST_F(TaskSaveCapturesTest, StreamsQueuedBeforeTheTaskRunsAreClosedOldestFirst)
{
    auto task = MakeTask();
    EXPECT_EQ(task->GetName(), "Save 3fr Captures");
    EXPECT_EQ(task->Enqueue(std::make_unique<CRecordingStream>(1, &closed)), 0);
    EXPECT_EQ(task->Enqueue(std::make_unique<CRecordingStream>(2, &closed)), 0);
    EXPECT_EQ(task->QueueLength(), 2u);
    ASSERT_EQ(manager.CreateThread(task), 0);
    // The first work message drains both; the second finds the queue empty.
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    ASSERT_TRUE(task->StopThread());
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(task->QueueLength(), 0u);
    CThreadMessage reply;
    ASSERT_TRUE(task->GetReply(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kWork) << "one reply when the loop ends";
}

TEST_F(TaskSaveCapturesTest, StreamsStillQueuedAreClosedWithTheTask)
{
    auto task = MakeTask();
    task->Enqueue(std::make_unique<CRecordingStream>(3, &closed));
    task->Enqueue(std::make_unique<CRecordingStream>(4, &closed));
    task.reset();
    EXPECT_EQ(closed, (std::vector<int>{3, 4}));
}

}  // namespace

/*
 * Drives the task manager with test servers of numbered kinds and jobs that a gate can hold in
 * mid-run. AddTask registers a server with its own thread, AddServerTask queues a job for a kind,
 * and PollTasks hands waiting jobs to idle servers and takes in the results of ended ones. Job
 * states therefore move on when the test polls, not when the worker finishes, which is why tests
 * wait with PollUntil. A server must be added before jobs of its kind. The last tests cover shared
 * mutexes, timed actions and calls onto the main loop.
 */
#include "core/foundation/TaskManagerMac.h"

#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "foundation/TaskTestSupport.h"
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <random>
#include <set>

using namespace tasktest;

namespace {

// Gives each test a fresh loop and manager, with helpers that add servers and jobs and read a
// job's state by id.
class TaskManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<CTestServer> AddServer(uint32_t kind, const char* name)
    {
        auto server = std::make_shared<CTestServer>(kind, name);
        EXPECT_NE(manager.AddTask(server), 0);
        return server;
    }
    // Returns the id of the new job, or 0 if no server of that kind exists. A job with a gate
    // stays active until the gate opens or a cancel reaches it; the test keeps its own share of
    // the gate to open it later.
    int32_t AddJob(int32_t kind, int32_t priority, std::shared_ptr<CGate> gate = nullptr, ResultCode result = 0)
    {
        auto context = std::make_unique<CTestContext>(kind, priority, result);
        context->fGate = std::move(gate);
        return manager.AddServerTask(std::move(context), "job", 1, false);
    }
    uint32_t StateOf(int32_t id)
    {
        auto task = manager.GetTask(id);
        // 99 stands for a task that has left the list, so a wait on a state does not have to check
        // for null.
        return task ? task->GetState() : 99;
    }

    // The manager holds a pointer to the loop, so the loop is declared first and thereby destroyed
    // last.
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
};

// Collects the names of this process's threads from /proc, where each thread has a directory with
// a comm file. Equal names merge, so the set tells whether a name exists, not how often.
std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this open. The read then fails and an empty
        // name is inserted, which does not disturb the lookups.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

}  // namespace

TEST_F(TaskManagerTest, NoServerOfTheKindLaunchesNothing)
{
    AddServer(5, "ImageFile Reader");
    // Compared with the earlier count rather than with zero, because the server itself is in the
    // list.
    int32_t before = manager.CountTasks(false);
    EXPECT_EQ(AddJob(8, 1), 0);
    EXPECT_EQ(manager.CountTasks(false), before);
}

TEST_F(TaskManagerTest, OnePollStartsOneTaskPerIdleServer)
{
    auto gate = std::make_shared<CGate>();
    auto a = AddServer(8, "Process Crop");
    auto b = AddServer(8, "Process Crop");
    // All three jobs share one gate, so the first two keep both servers busy and the third has to
    // wait.
    int32_t ids[3] = {AddJob(8, 1, gate), AddJob(8, 1, gate), AddJob(8, 1, gate)};
    manager.PollTasks();
    EXPECT_EQ(StateOf(ids[0]), CTask::kActive);
    EXPECT_EQ(StateOf(ids[1]), CTask::kActive);
    EXPECT_EQ(StateOf(ids[2]), CTask::kWaiting);
    EXPECT_EQ(manager.GetTask(ids[0])->GetParent(), a);
    EXPECT_EQ(manager.GetTask(ids[1])->GetParent(), b);
    EXPECT_EQ(manager.CountIdleServers(8), 0);
    // Active and waiting jobs both count as unfinished: 2 + 1.
    EXPECT_EQ(manager.CountUnfinishedClientTasks(8), 3);
    gate->Open();
    // Finished jobs of a server nobody sees leave the list in the poll that ends them.
    EXPECT_TRUE(PollUntil(manager, [&] { return manager.CountUnfinishedClientTasks(8) == 0; }));
    EXPECT_EQ(manager.GetTask(ids[2]), nullptr);
    // The third job goes to whichever server is free first, so only the sum is certain.
    EXPECT_EQ(a->Ran().size() + b->Ran().size(), 3u);
    EXPECT_EQ(a->finished + b->finished, 3);
}

TEST_F(TaskManagerTest, HigherPriorityStartsFirstWhateverTheListOrder)
{
    auto gate = std::make_shared<CGate>();
    auto server = AddServer(8, "Process Crop");
    // Queued from lowest to highest, so that starting in list order would pick the wrong job.
    int32_t low = AddJob(8, 0, gate);
    int32_t normal = AddJob(8, 1, gate);
    int32_t high = AddJob(8, 2, gate);
    manager.PollTasks();
    EXPECT_EQ(StateOf(high), CTask::kActive);
    EXPECT_EQ(StateOf(normal), CTask::kWaiting);
    EXPECT_EQ(StateOf(low), CTask::kWaiting);
    gate->Open();
    EXPECT_TRUE(PollUntil(manager, [&] { return manager.CountUnfinishedClientTasks(8) == 0; }));
    EXPECT_EQ(server->Ran(), (std::vector<int32_t>{high, normal, low}));
}

TEST_F(TaskManagerTest, VisibleTasksStayUntilRemoved)
{
    AddServer(4, "Save from 3f server");
    // Finished jobs of kind 4 stay in the list, whereas those of kind 8 leave it in the poll that
    // ends them.
    int32_t id = AddJob(4, 1);
    EXPECT_TRUE(PollUntil(manager, [&] { return StateOf(id) == CTask::kFinished; }));
    auto task = manager.GetTask(id);
    EXPECT_FLOAT_EQ(task->GetProgress(), 0.5f);
    EXPECT_EQ(task->GetStatusText(), "done");
    // Only the job is counted; the server is left out when visible tasks are asked for.
    EXPECT_EQ(manager.CountTasks(true), 1);
    EXPECT_EQ(manager.RemoveTask(id), 0);
    EXPECT_EQ(manager.RemoveTask(id), kErrorTaskNotFound);
    // An id that is no longer in the list counts as finished, so waiting for a removed task comes
    // to an end.
    EXPECT_TRUE(manager.IsTaskFinished(id, true));
}

TEST_F(TaskManagerTest, AllTasksKeyKeepsFinishedJobs)
{
    // With this key set a finished job of kind 8 stays in the list, so its state can still be
    // read.
    gDebugManager->SetValue("alltasks", false, 1);
    AddServer(8, "Process Crop");
    int32_t id = AddJob(8, 1);
    EXPECT_TRUE(PollUntil(manager, [&] { return StateOf(id) == CTask::kFinished; }));
    // The debug manager is shared by the tests. A key left behind would make later tests find
    // finished jobs they expect to be gone.
    gDebugManager->RemoveKey("alltasks", false);
}

TEST_F(TaskManagerTest, ActiveTaskCannotBeRemoved)
{
    auto gate = std::make_shared<CGate>();
    AddServer(8, "Process Crop");
    int32_t id = AddJob(8, 1, gate);
    manager.PollTasks();
    // The worker is still using the job, so removal is refused and the job stays in the list.
    EXPECT_EQ(manager.RemoveTask(id), kErrorTaskActive);
    EXPECT_NE(manager.GetTask(id), nullptr);
    EXPECT_FALSE(manager.IsTaskFinished(id, false));
    gate->Open();
    EXPECT_TRUE(PollUntil(manager, [&] { return manager.GetTask(id) == nullptr; }));
}

TEST_F(TaskManagerTest, FailedPreparationNeverRunsTheJob)
{
    auto server = AddServer(8, "Process Crop");
    server->prepareResult = 5;
    int32_t id = AddJob(8, 1);
    manager.PollTasks();
    // The job fails within the same poll, without reaching the worker. Unlike a finished job of
    // kind 8 it stays in the list, so the client can read the result.
    EXPECT_EQ(StateOf(id), CTask::kFailed);
    EXPECT_EQ(manager.GetTask(id)->GetResult(), 5);
    EXPECT_TRUE(server->Ran().empty());
}

TEST_F(TaskManagerTest, JobResultReachesTheClient)
{
    AddServer(4, "Save from 3f server");
    int32_t id = AddJob(4, 1, nullptr, kErrorTaskFailed);
    EXPECT_TRUE(PollUntil(manager, [&] { return StateOf(id) == CTask::kFailed; }));
    EXPECT_EQ(manager.GetTask(id)->GetResult(), kErrorTaskFailed);
}

TEST_F(TaskManagerTest, CancelWithoutWaitEndsWhenTheJobSeesIt)
{
    auto gate = std::make_shared<CGate>();
    AddServer(4, "Save from 3f server");
    int32_t id = AddJob(4, 1, gate);
    manager.PollTasks();
    // Without waiting this only passes on the request: the job is still active afterwards, and a
    // later poll takes in its end.
    EXPECT_EQ(manager.CancelTask(id, false), 0);
    EXPECT_EQ(StateOf(id), CTask::kActive);
    // The gate is never opened. The job ends because it looks for a cancel while it waits there.
    EXPECT_TRUE(PollUntil(manager, [&] { return StateOf(id) == CTask::kFailed; }));
    EXPECT_EQ(manager.GetTask(id)->GetResult(), kVarCancel);
    // An ended task and an unknown id give the same -1.
    EXPECT_EQ(manager.CancelTask(id, false), -1);
    EXPECT_EQ(manager.CancelTask(12345, false), -1);
}

TEST_F(TaskManagerTest, CancelWithWaitReturnsWithTheServerIdle)
{
    auto gate = std::make_shared<CGate>();
    auto server = AddServer(4, "Save from 3f server");
    int32_t id = AddJob(4, 1, gate);
    manager.PollTasks();
    // No poll loop is needed after this call: on return the job has failed and the server is ready
    // for the next one.
    EXPECT_EQ(manager.CancelTask(id, true), 0);
    EXPECT_EQ(StateOf(id), CTask::kFailed);
    EXPECT_EQ(manager.GetTask(id)->GetResult(), kVarCancel);
    EXPECT_EQ(server->GetState(), CTask::kWaiting);
    EXPECT_EQ(server->finished.load(), 1);
}

TEST_F(TaskManagerTest, CancelAllGivesUpOnAStuckWorkerAndQuitsCleanly)
{
    // A short bound is safe here: only the stuck job is waited for, and it never answers.
    auto stuck = std::make_shared<CGate>();
    manager.SetWaitLimit(100);
    auto server = AddServer(8, "Process Crop");
    auto context = std::make_unique<CTestContext>(8, 1);
    context->fGate = stuck;
    // This job ignores the cancel and stays at its gate, which forces the manager to run into its
    // wait limit.
    context->fHonourCancel = false;
    int32_t stuckId = manager.AddServerTask(std::move(context), "stuck", 1, false);
    int32_t waiting = AddJob(8, 1);
    manager.PollTasks();
    ASSERT_EQ(StateOf(stuckId), CTask::kActive);

    // Switches polling off, waits at most the limit for the active job and then marks it as timed
    // out. The job that never started fails as well.
    manager.CancelAllTasks();
    EXPECT_FALSE(manager.IsPollingEnabled());
    EXPECT_FALSE(manager.PollTasks());
    EXPECT_EQ(StateOf(stuckId), CTask::kFailed);
    EXPECT_EQ(manager.GetTask(stuckId)->GetResult(), kErrorTaskTimeout);
    EXPECT_EQ(StateOf(waiting), CTask::kFailed);
    EXPECT_EQ(server->removed.load(), 1);

    // The stuck job may still read its client after that is removed from the list.
    EXPECT_EQ(manager.RemoveTask(stuckId), 0);
    // Only the gate can release this worker, so it must open before the fixture is torn down.
    stuck->Open();
    EXPECT_TRUE(WaitUntil([&] { return server->Ran().size() == 1 && server->GetCurrentClient() != nullptr; }));
}

TEST_F(TaskManagerTest, PrepareQuitAsksWhenVisibleWorkIsUnfinished)
{
    // Stands in for the user: gives a preset answer and counts the questions.
    struct CAnswer : CHeadlessAlertPresenter {
        bool answer = false;
        int asked = 0;
        bool Confirm(const std::string&) override
        {
            ++asked;
            return answer;
        }
    };
    auto presenter = std::make_shared<CAnswer>();
    SetAlertPresenter(presenter);
    auto gate = std::make_shared<CGate>();
    AddServer(4, "Save from 3f server");
    int32_t id = AddJob(4, 1, gate);
    manager.PollTasks();
    // A refusal changes nothing: polling stays on and the job keeps running.
    EXPECT_FALSE(manager.PrepareQuit());
    EXPECT_TRUE(manager.IsPollingEnabled());
    EXPECT_EQ(StateOf(id), CTask::kActive);
    presenter->answer = true;
    // A yes cancels the work even though the gate is still closed, and turns polling off.
    EXPECT_TRUE(manager.PrepareQuit());
    EXPECT_FALSE(manager.IsPollingEnabled());
    EXPECT_EQ(StateOf(id), CTask::kFailed);
    EXPECT_EQ(presenter->asked, 2);
    // The presenter is set globally; without this reset later tests would be asked through this
    // one.
    SetAlertPresenter(nullptr);
}

TEST_F(TaskManagerTest, QueriesAndRemovalHelpers)
{
    auto gate = std::make_shared<CGate>();
    AddServer(5, "ImageFile Reader");
    AddServer(9, "Import server");
    int32_t active = AddJob(5, 1, gate);
    int32_t waiting = AddJob(5, 1, gate);
    auto hidden = std::make_unique<CTestContext>(9, 1);
    hidden->fHidden = true;
    int32_t finished = manager.AddServerTask(std::move(hidden), "import", 1, true);
    // One reader job starts, the other waits for the same server, and the import job is expected
    // to be finished right after this single poll.
    manager.PollTasks();
    EXPECT_EQ(manager.GetServersOfKind(5).size(), 1u);
    EXPECT_NE(manager.GetServer(9), nullptr);
    EXPECT_EQ(manager.GetServer(1), nullptr);
    EXPECT_EQ(manager.GetClientTasks(5, true).size(), 2u);
    EXPECT_EQ(manager.CountClientTasksInState(CTask::kFinished, 9), 1);
    EXPECT_EQ(manager.CountTasks(true), 0);  // hidden import, reader jobs not shown
    // The two servers were added first and hold places 0 and 1, so the first job is at 2.
    EXPECT_EQ(manager.GetTaskAt(2, false)->GetId(), active);
    EXPECT_EQ(manager.GetTaskAt(10, false), nullptr);
    // Reading the flag clears it, so the second call gives false.
    EXPECT_TRUE(manager.TakeListChanged());
    EXPECT_FALSE(manager.TakeListChanged());
    // Takes out the active job too, which RemoveTask alone would refuse; its gate is never opened
    // here.
    EXPECT_EQ(manager.RemoveImageFileReaderTasks(), 2);
    EXPECT_EQ(manager.GetTask(active), nullptr);
    EXPECT_EQ(manager.GetTask(waiting), nullptr);
    EXPECT_NE(manager.GetTask(finished), nullptr);
    EXPECT_FALSE(manager.HasUnfinishedClientTasks());
}

TEST_F(TaskManagerTest, SharedMutexesAreMadeOnceAcrossThreads)
{
    // Each thread writes only its own slot, and the slots are read after the joins, so the vector
    // needs no lock.
    std::vector<CXMutex*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = manager.GetMutex(4); });
    for (auto& thread : threads)
        thread.join();
    // Eight threads may all be the first to ask, yet they must get the same mutex.
    for (CXMutex* mutex : seen)
        EXPECT_EQ(mutex, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    // A number without a mutex gives null here, and LockMutex gives false for -1, so callers have
    // to check the result before relying on the lock.
    EXPECT_EQ(manager.GetMutex(5), nullptr);
    EXPECT_TRUE(manager.LockMutex(4, true));
    manager.UnlockMutex(4);
    EXPECT_FALSE(manager.LockMutex(-1, true));
}

TEST_F(TaskManagerTest, FinishedCallbackRunsOnTheWorkerAndPollsOnTheLoop)
{
    // The callback takes a plain pointer, so everything it needs travels in this struct. The
    // counter is atomic because a worker raises it while the test thread may read it.
    struct sSignal {
        CTaskManagerMac* manager;
        std::atomic<int> calls{0};
    } signal{&manager};
    manager.SetTaskFinishedCallback(
        [](void* data) {
            auto* s = static_cast<sSignal*>(data);
            ++s->calls;
            // The poll is posted rather than called here, so that task states change on the loop's
            // thread and not on the worker's.
            s->manager->RunOnMainThread([](void* d) { static_cast<sSignal*>(d)->manager->PollTasks(); }, data);
        },
        &signal);
    AddServer(4, "Save from 3f server");
    int32_t id = AddJob(4, 1);
    manager.PollTasks();  // starts the job; the callback's posted poll finishes it
    // The test itself does not poll again. Running the loop executes the posted poll, and without
    // it the job would stay active.
    EXPECT_TRUE(loop.RunUntil([&] { return StateOf(id) == CTask::kFinished; }, kTimeoutMs));
    EXPECT_EQ(signal.calls.load(), 1);
}

TEST_F(TaskManagerTest, ServerThreadsCarryTheirNamesCutTo15Characters)
{
    AddServer(4, "Save from 3f server");
    AddServer(8, "Process Crop");
    // Linux keeps 15 characters of a thread name, so "Save from 3f server" is seen as "Save from
    // 3f se". The wait allows for threads that do not carry their name yet.
    EXPECT_TRUE(WaitUntil([] {
        auto names = ThreadNames();
        return names.count("Save from 3f se") == 1 && names.count("Process Crop") == 1;
    }));
}

TEST_F(TaskManagerTest, ServerIgnoresOtherCommandsAndEndsOnQuit)
{
    auto server = std::make_shared<CTestServer>(8, "Process Crop");
    ASSERT_NE(manager.AddTask(server), 0);
    server->PostCommand(CThreadMessage(5));
    server->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    CThreadMessage reply;
    ASSERT_TRUE(server->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
    // The first reply already answers the quit, which shows that command 5 was passed over without
    // a reply.
    EXPECT_EQ(reply.GetType(), CThreadMessage::kQuit);
    EXPECT_TRUE(server->Ran().empty());
    EXPECT_TRUE(server->StopThread());
}

TEST_F(TaskManagerTest, QuitPostedDuringAJobIsNotLost)
{
    auto server = std::make_shared<CTestServer>(8, "Process Crop");
    ASSERT_NE(manager.AddTask(server), 0);
    auto context = std::make_unique<CTestContext>(8, 1);
    auto started = std::make_shared<CGate>();
    auto gate = std::make_shared<CGate>();
    context->fStarted = started;
    context->fGate = gate;
    // The client is set up and run by hand. No PollTasks takes in the replies, so they stay in the
    // queue for the test to read in order.
    auto client = std::make_shared<CTask>(std::move(context), 0, 1);
    client->SetParent(server);
    client->Run();
    // The quit has to arrive in the middle of the job, so the test first waits until the job has
    // started.
    ASSERT_TRUE(started->Wait(kTimeoutMs));
    server->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    int checks = server->cancelChecks.load();
    // The check under way may have begun before the quit was posted. Two more checks mean that at
    // least one began after it, with the quit already in the queue.
    ASSERT_TRUE(WaitUntil([&] { return server->cancelChecks.load() > checks + 1; }));
    gate->Open();
    std::vector<uint32_t> replies;
    CThreadMessage reply;
    while (replies.empty() || replies.back() != CThreadMessage::kQuit) {
        ASSERT_TRUE(server->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
        replies.push_back(reply.GetType());
    }
    // kWork comes before kQuit: the quit seen during the job is kept until the job has ended and
    // is then answered.
    EXPECT_EQ(replies, (std::vector<uint32_t>{CThreadMessage::kProgress, CThreadMessage::kStatus,
                                              CThreadMessage::kWork, CThreadMessage::kQuit}));
}

TEST_F(TaskManagerTest, ThreadTaskThatReturnsAtOncePostsOneThreadEnded)
{
    // Returns at once, so the thread may already be over when CreateThread comes back.
    struct CQuick : CTask {
        int Run() override { return 0; }
    };
    auto task = std::make_shared<CQuick>();
    // Set before the thread starts, because its end is reported through the reply queue.
    task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    ASSERT_EQ(manager.CreateThread(task), 0);
    CThreadMessage reply;
    ASSERT_TRUE(task->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kQuit);
    EXPECT_TRUE(task->StopThread());
    // With the thread stopped nothing more can arrive, so an empty queue proves that the end was
    // posted only once.
    EXPECT_FALSE(task->GetReplyQueue()->Get(reply, false));
    EXPECT_EQ(manager.CreateThread(nullptr), kErrorNULLPointer);
}

TEST_F(TaskManagerTest, StressStartsCancelsAndRemovesAcrossServers)
{
    std::vector<std::shared_ptr<CTestServer>> servers;
    for (int i = 0; i < 3; ++i)
        servers.push_back(AddServer(8, "Process Crop"));
    for (int i = 0; i < 2; ++i)
        servers.push_back(AddServer(4, "Save from 3f server"));
    // The fixed seed repeats the same choices in each run; only the timing of the threads varies.
    std::mt19937 random(12345);
    std::vector<int32_t> ids;
    std::vector<std::shared_ptr<CGate>> gates;
    for (int i = 0; i < 300; ++i) {
        int32_t kind = random() % 2 ? 8 : 4;
        std::shared_ptr<CGate> gate;
        // About a third of the jobs get a gate. The gates are collected so that they can be opened
        // later, even after their jobs are cancelled or removed.
        if (random() % 3 == 0) {
            gate = std::make_shared<CGate>();
            gates.push_back(gate);
        }
        int32_t id = AddJob(kind, int32_t(random() % 3), gate, random() % 5 == 0 ? kErrorTaskFailed : 0);
        ASSERT_NE(id, 0);
        ids.push_back(id);
        // Polling only each seventh round lets waiting jobs pile up, so cancels and removals meet
        // them in different states.
        if (i % 7 == 0)
            manager.PollTasks();
        // Drawn from all ids so far, so it may be ended or removed already, and each call has to
        // cope with that.
        int32_t victim = ids[random() % ids.size()];
        switch (random() % 6) {
        case 0:
            manager.CancelTask(victim, false);
            break;
        case 1:
            manager.CancelTask(victim, true);
            break;
        case 2:
            manager.RemoveTask(victim);
            break;
        default:
            break;
        }
        // Opens the gates handed out so far, so that held jobs do not block the five servers for
        // the whole run.
        if (i % 50 == 0)
            for (auto& g : gates)
                g->Open();
    }
    for (auto& g : gates)
        g->Open();
    EXPECT_TRUE(PollUntil(manager, [&] { return !manager.HasUnfinishedClientTasks(); }));
    for (const auto& server : servers)
        EXPECT_EQ(server->GetState(), CTask::kWaiting);
    std::set<int32_t> ran;
    // insert reports false for an id that is already present, so a job handed to two servers or
    // run twice shows up here.
    for (const auto& server : servers)
        for (int32_t id : server->Ran())
            EXPECT_TRUE(ran.insert(id).second) << "job " << id << " ran twice";
    for (int32_t id : ids)
        EXPECT_TRUE(manager.IsTaskFinished(id, false));
    manager.CancelClientTasksOfKind(4, true);
    // Ended jobs of kind 4 stay in the list until they are taken out, so this call is what empties
    // it.
    manager.RemoveOrCancelTasks(manager.GetClientTasks(4, false), true);
    EXPECT_EQ(manager.GetClientTasks(4, false).size(), 0u);
}

TEST(TaskManagerMacTest, CoreCountFollowsTheSystemThenTheArgument)
{
    // The system's figure wins unless it is 0: "-cores 8" with 4 from the system gives 4. Only
    // with 0 does the argument count, and a value of 0 or 50, a text or a missing value falls back
    // to 3.
    struct sCase {
        std::vector<std::string> arguments;
        long system;
        uint16_t expected;
    };
    const sCase cases[] = {
        {{"lumigrade", "-cores", "8"}, 0, 8},
        {{"lumigrade", "-cores", "8"}, 4, 4},
        {{"lumigrade", "-cores", "50"}, 0, 3},
        {{"lumigrade", "-cores", "0"}, 0, 3},
        {{"lumigrade", "-cores", "abc"}, 0, 3},
        {{"lumigrade", "-cores"}, 0, 3},
        {{"-cores"}, 0, 3},
        {{}, 16, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTaskManagerMac::CoreCountFrom(c.arguments, c.system), c.expected);
    CTaskManagerMac manager;
    EXPECT_GE(manager.GetCoreCount(), 1);
    EXPECT_EQ(manager.GetThreadCount(), manager.GetCoreCount());
    EXPECT_GT(manager.GetPhysicalMemoryGB(), 0.0);
}

TEST(TaskManagerMacTest, TimedActionsKeepTheirTokensAndHonourKeep)
{
    CRunLoop loop;
    CTaskManagerMac manager(&loop);
    struct sCounter {
        int fired = 0;
        int stopAt = 3;
    } repeating;
    int32_t first = manager.AddDelayedAction(
        1, true,
        [](void* data, bool* keep) {
            auto* c = static_cast<sCounter*>(data);
            // The action repeats until it clears keep, here in its third call.
            if (++c->fired == c->stopAt)
                *keep = false;
        },
        &repeating);
    EXPECT_EQ(first, 1);
    bool oneShot = false;
    int32_t second = manager.AddDelayedFunction(1, false, [&] { oneShot = true; });
    EXPECT_EQ(second, 2);
    // Due only after a minute, so it is still pending when it is cancelled.
    int32_t cancelled = manager.AddDelayedFunction(60000, false, [] {});
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(manager.CancelDelayedAction(cancelled), 0);
    // Token 3 is not handed out again, so an old token cannot hit a newer action.
    EXPECT_EQ(manager.AddDelayedFunction(60000, false, [] {}), 4);

    EXPECT_TRUE(loop.RunUntil([&] { return repeating.fired == 3 && oneShot; }, kTimeoutMs));
    bool later = false;
    // These 30 ms on the loop give the 1 ms action time to fire again if clearing keep had not
    // ended it.
    manager.AddDelayedFunction(30, false, [&] { later = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return later; }, kTimeoutMs));
    EXPECT_EQ(repeating.fired, 3);
    // A token is void once its action has ended itself, has fired as a one-shot or was cancelled;
    // each of the three cases is tried.
    EXPECT_EQ(manager.CancelDelayedAction(first), kVarERROR);
    EXPECT_EQ(manager.CancelDelayedAction(second), kVarERROR);
    EXPECT_EQ(manager.CancelDelayedAction(cancelled), kVarERROR);
}

TEST(TaskManagerMacTest, MainThreadCallsRunInOrderOnTheMainLoop)
{
    CRunLoop loop;
    // The manager below is built without a loop, so its calls go to the one set here.
    CRunLoop::SetMain(&loop);
    CTaskManagerMac manager;
    std::string trace;
    // Both ways of posting are mixed from one thread; "abc" comes out only if they share one
    // order.
    std::thread poster([&] {
        manager.RunOnMainThread([](void* d) { *static_cast<std::string*>(d) += 'a'; }, &trace);
        RunOnMainQueue([&] { trace += 'b'; });
        manager.RunOnMainThread([](void* d) { *static_cast<std::string*>(d) += 'c'; }, &trace);
    });
    // The loop is not running yet, so this join returns only because posting does not wait for the
    // call to run. Afterwards the trace is touched by the test thread alone.
    poster.join();
    EXPECT_TRUE(loop.RunUntil([&] { return trace.size() == 3; }, kTimeoutMs));
    EXPECT_EQ(trace, "abc");
    // The loop is a local object, so the global pointer must not outlive it.
    CRunLoop::SetMain(nullptr);
    EXPECT_FALSE(RunOnMainQueue([] {}));
    // Without a loop nothing can be scheduled, and 0 takes the place of a token, which start at 1.
    EXPECT_EQ(manager.AddDelayedFunction(1, false, [] {}), 0);
}

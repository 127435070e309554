/*
 * Checks the message protocol between a task and the server that runs it. The server's side posts
 * progress, status and done messages to the reply queue, and the client applies them in
 * ProcessReplies; work and cancel travel the other way through the command queue. The tests fill
 * and read these queues by hand in place of a worker, so the order of messages is fixed. Tests
 * that expect replies to be applied activate both sides first, because an inactive client leaves
 * its replies queued.
 */
#include "core/foundation/Task.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/TaskServer.h"
#include "foundation/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tasktest;

namespace {

// Fixes the kind and name so that SetUp can build it without arguments. The kind matches the 8 in
// the client's context.
class CQueueOnlyServer : public CThreadlessServer {
public:
    CQueueOnlyServer() : CThreadlessServer(8, "Process Crop") {}
};

// A reply in raw form. The meaning of object depends on the type: progress counts in steps of
// 1/10000, while done and status carry a result code.
struct sReply {
    uint32_t type;
    uint64_t object;
    const char* text;
};

// The replies to post, then what client and server must show after a single ProcessReplies call.
struct sReplyCase {
    const char* name;
    std::vector<sReply> replies;
    // The return value of ProcessReplies: true once a message was taken, even if its type changed
    // nothing.
    bool handled;
    float progress;
    const char* statusText;
    uint32_t state;
    ResultCode result;
    uint32_t serverState;
    int finished;
};

class TaskTest : public ::testing::Test {
protected:
    // Leaves the client waiting. The table test calls this again for each row, so that no queued
    // reply, state or finish count carries over.
    void SetUp() override
    {
        server = std::make_shared<CQueueOnlyServer>();
        client = std::make_shared<CTask>(std::make_unique<CTaskContext>(8), 0, 1);
        client->SetParent(server);
    }
    // Sets the states of a running job directly. Unlike Run, this posts no work command, so the
    // command queue stays empty for the checks that follow.
    void Activate()
    {
        client->SetState(CTask::kActive);
        server->SetState(CTask::kActive);
    }
    std::shared_ptr<CQueueOnlyServer> server;
    std::shared_ptr<CTask> client;
};

}  // namespace

TEST_F(TaskTest, RepliesAreAppliedToTheActiveClient)
{
    // The detour through int64_t sign-extends the negative code to the 64 bits of the message
    // field, the same form SendDone produces.
    const uint64_t failed = static_cast<uint64_t>(static_cast<int64_t>(kErrorTaskFailed));
    // A done reply ends the job on both sides: the client becomes finished or failed by its code,
    // the server goes back to waiting and FinishTask runs once. A status reply also stores its
    // object as the result, hence the 7 in the third row. In the last row progress stays 0 because
    // processing stops at the done.
    const sReplyCase cases[] = {
        {"progress, status, done", {{5, 2500, nullptr}, {6, 0, "abc"}, {4, 0, nullptr}}, true, 0.25f, "abc",
         CTask::kFinished, 0, CTask::kWaiting, 1},
        {"done with an error", {{4, failed, nullptr}}, true, 0.0f, "", CTask::kFailed, kErrorTaskFailed,
         CTask::kWaiting, 1},
        {"status keeps the task active", {{6, 7, "stage"}}, true, 0.0f, "stage", CTask::kActive, 7, CTask::kActive, 0},
        {"unknown and echoed cancel types are consumed", {{9, 1, nullptr}, {1, 0, "x"}}, true, 0.0f, "",
         CTask::kActive, 0, CTask::kActive, 0},
        {"nothing queued", {}, false, 0.0f, "", CTask::kActive, 0, CTask::kActive, 0},
        {"replies after done stay queued", {{4, 0, nullptr}, {5, 10000, nullptr}}, true, 0.0f, "", CTask::kFinished,
         0, CTask::kWaiting, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Activate();
        for (const auto& r : c.replies) {
            CThreadMessage message(r.type);
            message.object = r.object;
            message.SetText(r.text);
            server->GetReplyQueue()->Post(message);
        }
        EXPECT_EQ(client->ProcessReplies(), c.handled);
        EXPECT_FLOAT_EQ(client->GetProgress(), c.progress);
        EXPECT_EQ(client->GetStatusText(), c.statusText);
        EXPECT_EQ(client->GetState(), c.state);
        EXPECT_EQ(client->GetResult(), c.result);
        EXPECT_EQ(server->GetState(), c.serverState);
        EXPECT_EQ(server->finished, c.finished);
    }
}

// The server hears of a progress value only when it differs from the one before: 2500, 2500, 5000
// gives two calls, with 0.25 and 0.5.
TEST_F(TaskTest, RepeatedProgressNotifiesTheServerOnce)
{
    Activate();
    for (uint64_t value : {2500u, 2500u, 5000u}) {
        CThreadMessage message(CThreadMessage::kProgress);
        message.object = value;
        server->GetReplyQueue()->Post(message);
    }
    EXPECT_TRUE(client->ProcessReplies());
    EXPECT_EQ(server->changes, (std::vector<float>{0.25f, 0.5f}));
}

// The client was never activated, so the done message must still be in the queue afterwards.
TEST_F(TaskTest, InactiveTaskConsumesNothing)
{
    server->GetReplyQueue()->Post(CThreadMessage(CThreadMessage::kWork));
    EXPECT_FALSE(client->ProcessReplies());
    CThreadMessage left;
    EXPECT_TRUE(server->GetReplyQueue()->Get(left, false));
    EXPECT_EQ(left.GetType(), CThreadMessage::kWork);
}

// Run is tried three times: against a busy server, against an idle one with a cancel still queued,
// and against an idle one with an empty queue. Only the last starts the job; the second uses up
// the cancel and leaves the client waiting for another Run.
TEST_F(TaskTest, RunPostsAWorkItemOnlyToAnIdleServerWithoutPendingCancel)
{
    server->SetState(CTask::kActive);
    client->Run();
    CThreadMessage command;
    EXPECT_FALSE(server->GetCommandQueue()->Get(command, false));
    EXPECT_EQ(client->GetState(), CTask::kWaiting);

    server->SetState(CTask::kWaiting);
    server->PostCommand(CThreadMessage(CThreadMessage::kCancel));
    client->Run();
    EXPECT_EQ(client->GetState(), CTask::kWaiting);
    EXPECT_FALSE(server->GetCommandQueue()->Get(command, false));  // the cancel was answered

    client->Run();
    EXPECT_EQ(client->GetState(), CTask::kActive);
    EXPECT_EQ(server->GetState(), CTask::kActive);
    ASSERT_TRUE(server->GetCommandQueue()->Get(command, false));
    EXPECT_EQ(command.GetType(), CThreadMessage::kWork);
    // The work item names its task by raw address, which does not keep the task alive.
    EXPECT_EQ(command.object, reinterpret_cast<uint64_t>(client.get()));
}

TEST_F(TaskTest, CancelWithoutWaitLeavesTheTaskActive)
{
    SetLocalizedTextProvider([](const std::string& group, int index) {
        return group == "TaskMessage" && index == 3 ? std::string("Cancelled") : std::string();
    });
    client->Cancel(false);  // waiting: nothing happens
    EXPECT_EQ(client->GetStatusText(), "");
    CThreadMessage command;
    EXPECT_FALSE(server->GetCommandQueue()->Get(command, false));

    Activate();
    client->Cancel(false);
    EXPECT_EQ(client->GetState(), CTask::kActive);
    EXPECT_EQ(client->GetStatusText(), "Cancelled");
    // A provisional result: without waiting, the task stays active until the worker's done reply
    // brings the final code.
    EXPECT_EQ(client->GetResult(), kVarWaitingForCancel);
    ASSERT_TRUE(server->GetCommandQueue()->Get(command, false));
    EXPECT_EQ(command.GetType(), CThreadMessage::kCancel);
    SetLocalizedTextProvider(nullptr);
}

// The replies are queued before the call, since no worker will answer during it. Cancel skips the
// progress, takes the done and applies its code, so the client fails with kVarCancel and the
// server is free again.
TEST_F(TaskTest, CancelWithWaitTakesTheDoneReplyAndFreesTheServer)
{
    Activate();
    CThreadMessage progress(CThreadMessage::kProgress);
    progress.object = 5000;
    server->GetReplyQueue()->Post(progress);
    CThreadMessage done(CThreadMessage::kWork);
    done.object = static_cast<uint64_t>(static_cast<int64_t>(kVarCancel));
    server->GetReplyQueue()->Post(done);
    client->Cancel(true, kTimeoutMs);
    EXPECT_EQ(client->GetState(), CTask::kFailed);
    EXPECT_EQ(client->GetResult(), kVarCancel);
    EXPECT_EQ(server->GetState(), CTask::kWaiting);
    EXPECT_EQ(server->finished, 1);
    EXPECT_FLOAT_EQ(client->GetProgress(), 0.0f);  // replies before the done are dropped
}

// With no done reply within 30 ms only the client is given up. The server must stay active and
// FinishTask must not run, or new work could be handed to a worker that is still busy.
TEST_F(TaskTest, CancelWithWaitGivesUpOnASilentWorker)
{
    Activate();
    client->Cancel(true, 30);
    EXPECT_EQ(client->GetState(), CTask::kFailed);
    EXPECT_EQ(client->GetResult(), kErrorTaskTimeout);
    EXPECT_EQ(server->GetState(), CTask::kActive);  // its job still runs
    EXPECT_EQ(server->finished, 0);
}

TEST_F(TaskTest, CancelWaitingTellsTheServerAndFails)
{
    // This server type counts the ClientTaskRemoved calls, which the fixture's server does not.
    auto crop = std::make_shared<CTestServer>(8, "Process Crop");
    client->SetParent(crop);
    client->CancelWaiting();
    EXPECT_EQ(client->GetState(), CTask::kFailed);
    EXPECT_EQ(crop->removed.load(), 1);
    client->CancelWaiting();  // no longer waiting
    EXPECT_EQ(crop->removed.load(), 1);
}

// A preview takes 3 bytes per pixel: 10 x 10 needs 300, 5 x 5 needs 75. The smaller one overwrites
// bytes 0 to 74 and leaves the old 7 from byte 75 on, so the valid part follows from width and
// height, not from the buffer's size.
TEST_F(TaskTest, PreviewBufferOnlyGrows)
{
    std::vector<uint8_t> big(300, 7), small(75, 9);
    client->SetPreview(10, 10, big.data());
    client->SetPreview(5, 5, small.data());
    EXPECT_EQ(client->GetPreview().size(), 300u);
    EXPECT_EQ(client->GetPreviewWidth(), 5);
    EXPECT_EQ(client->GetPreviewHeight(), 5);
    EXPECT_EQ(client->GetPreview()[74], 9);
    EXPECT_EQ(client->GetPreview()[75], 7);
    // A negative width must not reach the size calculation as a huge unsigned number; the buffer
    // keeps its size.
    client->SetPreview(-3, 4, small.data());
    EXPECT_EQ(client->GetPreview().size(), 300u);
}

TEST_F(TaskTest, ServerReportsInTheWireUnits)
{
    server->SendProgress(0.33339f);
    server->SendDone(kVarCancel);
    server->SendStatusText("stage two");
    CThreadMessage reply;
    ASSERT_TRUE(server->GetReplyQueue()->Get(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kProgress);
    // 0.33339 times 10000 is 3333.9, which is cut off, not rounded.
    EXPECT_EQ(reply.object, 3333u);
    ASSERT_TRUE(server->GetReplyQueue()->Get(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
    EXPECT_EQ(reply.object, 0xFFFFFFFF80C80003ull);
    ASSERT_TRUE(server->GetReplyQueue()->Get(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kStatus);
    EXPECT_STREQ(reply.GetText(), "stage two");
    EXPECT_EQ(reply.object, 0u);
}

// CheckCancel looks past other commands to find a cancel, removes it and echoes it as a reply.
// Without one it returns false and posts nothing. From quit, work, cancel, 7 the queue keeps quit,
// work, 7.
TEST_F(TaskTest, CheckCancelTakesOnlyACancelAndKeepsTheRestInOrder)
{
    EXPECT_FALSE(server->CheckCancel());
    CThreadMessage reply;
    EXPECT_FALSE(server->GetReplyQueue()->Get(reply, false));

    server->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    CThreadMessage work(CThreadMessage::kWork);
    work.object = 42;
    server->PostCommand(work);
    EXPECT_FALSE(server->CheckCancel());
    server->PostCommand(CThreadMessage(CThreadMessage::kCancel));
    server->PostCommand(CThreadMessage(7));
    EXPECT_TRUE(server->CheckCancel());
    ASSERT_TRUE(server->GetReplyQueue()->Get(reply, false));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kCancel);

    std::vector<uint32_t> left;
    CThreadMessage command;
    while (server->GetCommandQueue()->Get(command, false))
        left.push_back(command.GetType());
    EXPECT_EQ(left, (std::vector<uint32_t>{CThreadMessage::kQuit, CThreadMessage::kWork, 7u}));
}

// The destructor calls StopThread, which has to return even if no thread was ever started. A null
// name reads back as an empty string.
TEST(TaskServerTest, DestroyingAServerWithoutThreadDoesNotBlock)
{
    auto server = std::make_unique<CTestServer>(8, nullptr);
    EXPECT_EQ(server->GetName(), "");
    server.reset();
    SUCCEED();
}

TEST(LocalizedTextTest, MissingTextIsEmptyAndLogged)
{
    SetLocalizedTextProvider(nullptr);
    EXPECT_EQ(GetLocalizedText("TaskMessage", 3), "");
    auto lines = gDebugManager->GetLogLines();
    ASSERT_FALSE(lines.empty());
    // The log names the missing text as group#index, and the newest line is the last.
    EXPECT_NE(lines.back().find("Missing localizable string: TaskMessage#3"), std::string::npos);
}

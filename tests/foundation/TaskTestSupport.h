#pragma once
// A test server whose jobs block on a gate until the test opens it, and the waits the task
// tests share. Every wait is for a condition, bounded by a generous timeout.

#include "core/foundation/TaskManager.h"
#include "core/foundation/TaskServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tasktest {

constexpr uint32_t kTimeoutMs = 20000;

class CGate {
public:
    void Open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait(uint32_t ms)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct CTestContext : CTaskContext {
    CTestContext(int32_t kind, int32_t priority, ResultCode result = 0) : CTaskContext(kind), fResult(result)
    {
        fPriority = priority;
    }
    ResultCode fResult;
    std::shared_ptr<CGate> fGate;     // the job waits for it when set
    std::shared_ptr<CGate> fStarted;  // opened when the job begins
    bool fHonourCancel = true;
};

class CTestServer : public CTaskServer {
public:
    using CTaskServer::CTaskServer;
    ~CTestServer() override { StopThread(); }

    void RunTask() override
    {
        CTask* client = GetCurrentClient();
        auto* context = static_cast<CTestContext*>(client->GetContext());
        {
            std::lock_guard lock(mutex_);
            ran_.push_back(client->GetId());
        }
        if (context->fStarted)
            context->fStarted->Open();
        if (context->fGate) {
            for (;;) {
                if (context->fHonourCancel) {
                    ++cancelChecks;
                    if (CheckCancel()) {
                        SendDone(kVarCancel);
                        return;
                    }
                }
                if (context->fGate->Wait(2))
                    break;
            }
        }
        SendProgress(0.5f);
        SendStatusText("done");
        SendDone(context->fResult);
    }
    int16_t PrepareTask(CTask*) override { return prepareResult; }
    void FinishTask(CTask*) override { ++finished; }
    void ClientTaskRemoved(CTask*) override { ++removed; }

    std::vector<int32_t> Ran()
    {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    int16_t prepareResult = 0;
    std::atomic<int> finished{0};
    std::atomic<int> removed{0};
    std::atomic<int> cancelChecks{0};

private:
    std::mutex mutex_;  // guards ran_
    std::vector<int32_t> ran_;
};

/// A server without a thread: the test plays its worker through the queues.
class CThreadlessServer : public CTaskServer {
public:
    CThreadlessServer(uint32_t kind, const char* name) : CTaskServer(kind, name)
    {
        SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
    }
    void RunTask() override {}
    void ProgressChanged(float progress) override { changes.push_back(progress); }
    void FinishTask(CTask*) override { ++finished; }
    /// Takes every queued reply.
    std::vector<CThreadMessage> Replies()
    {
        std::vector<CThreadMessage> replies;
        CThreadMessage reply;
        while (GetReplyQueue()->Get(reply, false))
            replies.push_back(reply);
        return replies;
    }
    std::vector<float> changes;
    int finished = 0;
};

/// Polls the manager until the predicate holds; false after the timeout.
inline bool PollUntil(CTaskManager& manager, const std::function<bool()>& done, uint32_t ms = kTimeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        manager.PollTasks();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// Waits without polling for a condition another thread makes true.
inline bool WaitUntil(const std::function<bool()>& done, uint32_t ms = kTimeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tasktest

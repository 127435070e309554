#pragma once
// CTask, the unit of asynchronous work, and CTaskContext, the description of one job.
//
// A task plays one of three roles with the same two message queues: a dedicated task thread
// (a subclass overrides Run with its thread body), a task server (CTaskServer, which loops on
// its command queue) or a client task (made by the task manager for one CTaskContext; it has
// no queues of its own and borrows its server's).
//
// Replies: 4 done with a ResultCode in `object`, 5 progress in 1/10000, 6 status text with a
// ResultCode in `object`. Client tasks change state only on the thread that polls the task
// manager.

#include "core/foundation/DateTime.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/ThreadMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CTaskManager;
class CTaskServer;

/// The base of every job description: the kind of server that handles it, whether it is
/// hidden from the list of visible tasks and its priority (2 starts before 1, 1 before 0).
class CTaskContext {
public:
    explicit CTaskContext(int32_t kind) : fKind(kind) {}
    CTaskContext(const CTaskContext&) = delete;
    CTaskContext& operator=(const CTaskContext&) = delete;
    virtual ~CTaskContext();

    int32_t fKind;
    bool fHidden = false;
    int32_t fPriority = 1;
};

/// Names the calling thread; Linux keeps at most 15 characters, so longer names are cut.
void SetCurrentThreadName(const std::string& name);

class CTask {
public:
    enum eState : uint32_t { kWaiting = 0, kActive = 1, kFinished = 2, kFailed = 3 };
    using FinishedCallback = void (*)(void* data);

    /// How long a cancel with wait, and a stop of the thread, wait for the worker by
    /// default before they give up on it.
    static constexpr uint32_t kDefaultWaitLimitMs = 10000;

    /// A task without queues, context or parent: a server or a dedicated task thread.
    CTask();
    /// A client task; it owns the context from now on.
    CTask(std::unique_ptr<CTaskContext> context, uint32_t kind, int32_t tag);
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;
    /// Stops a thread that still runs (see StopThread), then frees queues and context.
    virtual ~CTask();

    /// A client task posts its work item to an idle server; a thread task overrides this
    /// with its thread body and returns 0.
    virtual int Run();
    /// Drains the replies while the task is active; true when at least one was taken.
    virtual bool ProcessReplies();
    /// Tells the parent server that this client is done.
    virtual void NotifyFinished();
    /// The parent server's preparation result (0 without a parent), also kept as result.
    virtual int16_t Prepare();
    /// Tells the parent server that this client was removed or cancelled before it ran.
    virtual void NotifyRemoved();
    /// Progress of a client of this task changed; empty here.
    virtual void ProgressChanged(float progress);

    // Queue access: every call goes to the root of the parent chain (a client's server).
    void PostCommand(const CThreadMessage& message);
    bool GetCommand(CThreadMessage& message, bool wait);
    void PostReply(const CThreadMessage& message);
    bool GetReply(CThreadMessage& message, bool wait);

    /// Cancels an active task (nothing otherwise). With wait, blocks until the worker's done
    /// reply arrives, but at most waitLimitMs: then the task is marked failed with
    /// kErrorTaskTimeout, its server stays busy, and the give-up is logged. Must not be
    /// called on the worker's own thread.
    void Cancel(bool wait, uint32_t waitLimitMs = kDefaultWaitLimitMs);
    /// Cancels a task that has not started (nothing otherwise).
    void CancelWaiting();
    /// Keeps a copy of width x height RGB pixels; the buffer only grows.
    void SetPreview(int16_t width, int16_t height, const uint8_t* rgb);

    // Thread plumbing for the task manager's CreateThread.
    /// Takes over the thread that runs this task.
    void AttachThread(std::thread thread);
    bool HasThread() const { return thread_.joinable(); }
    /// Called by the thread starter when Run has returned; wakes StopThread.
    void MarkThreadEnded();
    /// Posts a quit command and waits up to waitLimitMs for the thread to end, then joins
    /// it. A thread that does not end in time is logged and detached (it keeps the task
    /// alive itself); false then. True when there was no thread or it ended.
    bool StopThread(uint32_t waitLimitMs = kDefaultWaitLimitMs);

    void SetQueues(std::unique_ptr<CThreadMessageQueue> replyQueue, std::unique_ptr<CThreadMessageQueue> commandQueue);
    CThreadMessageQueue* GetReplyQueue() const { return replyQueue_.get(); }
    CThreadMessageQueue* GetCommandQueue() const { return commandQueue_.get(); }
    /// The end of the parent chain: the server of a client, the task itself otherwise.
    CTask* GetRoot();

    int32_t GetId() const { return id_; }
    void SetId(int32_t id) { id_ = id; }
    CTaskContext* GetContext() const { return context_.get(); }
    std::shared_ptr<CTask> GetParent() const { return parent_; }
    void SetParent(std::shared_ptr<CTask> parent) { parent_ = std::move(parent); }
    CTask* GetCurrentClient() const { return currentClient_.load(); }
    void SetCurrentClient(CTask* client) { currentClient_.store(client); }
    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    float GetProgress() const { return progress_; }
    uint32_t GetState() const { return state_.load(); }
    void SetState(uint32_t state) { state_.store(state); }
    uint32_t GetKind() const { return kind_; }
    void SetKind(uint32_t kind) { kind_ = kind; }
    ResultCode GetResult() const { return result_; }
    void SetResult(ResultCode result) { result_ = result; }
    const std::string& GetStatusText() const { return statusText_; }
    void SetStatusText(const std::string& text) { statusText_ = text; }
    int32_t GetTag() const { return tag_; }
    CTaskManager* GetManager() const { return manager_; }
    void SetManager(CTaskManager* manager) { manager_ = manager; }
    const std::vector<uint8_t>& GetPreview() const { return preview_; }
    int16_t GetPreviewWidth() const { return previewWidth_; }
    int16_t GetPreviewHeight() const { return previewHeight_; }
    void SetFinishedCallback(FinishedCallback callback, void* data);
    FinishedCallback GetFinishedCallback() const { return finishedCallback_; }
    void* GetCallbackData() const { return callbackData_; }
    int32_t GetWeight() const { return weight_; }
    /// The number of items the task stands for (1 by default).
    void SetWeight(int32_t weight) { weight_ = weight; }

    CDateTime fQueuedTime;
    CDateTime fStartedTime;
    CDateTime fEndedTime;

protected:
    /// The parent as a server, or null.
    CTaskServer* GetParentServer() const;

private:
    int32_t id_ = 0;
    std::unique_ptr<CThreadMessageQueue> replyQueue_;
    std::unique_ptr<CThreadMessageQueue> commandQueue_;
    std::unique_ptr<CTaskContext> context_;
    std::shared_ptr<CTask> parent_;
    std::atomic<CTask*> currentClient_{nullptr};
    std::string name_;
    float progress_ = 0;
    // Written on the polling thread; atomic so that waits on other threads read it safely.
    std::atomic<uint32_t> state_{kWaiting};
    uint32_t kind_ = 0;
    ResultCode result_ = 0;
    std::string statusText_;
    int32_t tag_ = 0;
    CTaskManager* manager_ = nullptr;
    std::vector<uint8_t> preview_;
    int16_t previewWidth_ = 0;
    int16_t previewHeight_ = 0;
    FinishedCallback finishedCallback_ = nullptr;
    void* callbackData_ = nullptr;
    int32_t weight_ = 1;
    // Set while a cancel with wait drains this task's replies, so that a poll on another
    // thread leaves them to it.
    std::atomic<bool> cancelling_{false};

    std::thread thread_;
    std::mutex threadMutex_;  // guards threadEnded_
    std::condition_variable threadEndedSignal_;
    bool threadEnded_ = false;
};

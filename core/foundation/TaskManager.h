#pragma once
// CTaskManager: the registry and scheduler of the task framework. It registers task servers
// and client tasks, hands out ids, queues each job on a server of its kind, starts waiting
// jobs on idle servers (priority 2, then 1, then 0), drains replies, removes finished jobs and
// cancels them. Polling, starting, removing and cancelling belong to the main thread. The
// platform operations are abstract; CTaskManagerMac implements them.

#include "core/foundation/DateTime.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Task.h"
#include "core/foundation/ThreadMessage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CTaskServer;

class CTaskManager {
public:
    using DelayedCallback = void (*)(void* data, bool* keep);
    using MainThreadCall = void (*)(void* data);
    static constexpr int kSharedMutexCount = 5;

    CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;
    /// Stops the thread of every registered task (bounded by the wait limit), then
    /// releases the tasks and the mutexes.
    virtual ~CTaskManager();

    /// Registers a server or thread task: gives it an id and both queues and starts its
    /// thread. 0 when the thread could not be started (nothing is registered then).
    virtual int32_t AddTask(std::shared_ptr<CTask> task);
    /// Called at the end of AddServerTask; empty here.
    virtual void TasksChanged();
    virtual std::unique_ptr<CXMutex> CreateMutex() = 0;
    virtual uint16_t GetCoreCount() = 0;
    virtual int32_t GetThreadCount();
    virtual double GetPhysicalMemoryGB() = 0;
    virtual std::unique_ptr<CThreadMessageQueue> CreateMessageQueue() = 0;
    /// Starts the task's thread; 0 when it started, a ResultCode otherwise.
    virtual ResultCode CreateThread(std::shared_ptr<CTask> task) = 0;
    virtual int32_t AddDelayedAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data) = 0;
    virtual ResultCode CancelDelayedAction(int32_t token) = 0;
    virtual int32_t AddDelayedFunction(uint32_t delayMs, bool repeat, std::function<void()> function) = 0;
    virtual void RunOnMainThread(MainThreadCall function, void* data) = 0;
    virtual void GetCurrentDate(CDateTime& date) = 0;

    /// Stored and copied into every task already registered and every later one.
    void SetTaskFinishedCallback(CTask::FinishedCallback callback, void* data);
    /// Makes a client task for the context (owned from now on) on a server of its kind.
    /// Returns its id, or 0 (and the context dropped) when no such server is registered.
    int32_t AddServerTask(std::unique_ptr<CTaskContext> context, const char* name, int32_t tag, bool addedAsFinished);
    /// Drains replies of active clients, removes finished invisible ones and starts waiting
    /// ones. True when any reply was handled.
    bool PollTasks();
    void StartWaitingTasks(int32_t priority);
    /// kErrorTaskNotFound, kErrorTaskActive, or 0 after removal.
    ResultCode RemoveTask(int32_t id);
    /// 0 after cancelling an active task, -1 otherwise.
    int32_t CancelTask(int32_t id, bool wait);
    /// Disables polling; fails every waiting client and cancels every active one with
    /// wait, without holding the list mutex while it waits.
    void CancelAllTasks();
    /// Whether the application may quit; asks the user when visible work is unfinished.
    bool PrepareQuit();

    std::shared_ptr<CTask> GetTask(int32_t id);
    std::shared_ptr<CTaskServer> GetServer(uint32_t kind);
    std::vector<std::shared_ptr<CTask>> GetServersOfKind(uint32_t kind);
    std::vector<std::shared_ptr<CTask>> GetClientTasks(uint32_t kind, bool unfinishedOnly);
    int32_t CountIdleServers(uint32_t kind);
    int32_t CountUnfinishedClientTasks(uint32_t kind);
    int32_t CountClientTasksInState(uint32_t state, uint32_t kind);
    int32_t CountTasks(bool visibleOnly);
    std::shared_ptr<CTask> GetTaskAt(int32_t n, bool visibleOnly);
    int32_t CountUnfinishedVisibleTasks(int32_t type);
    bool HasUnfinishedClientTasks();
    bool TakeTasksChanged() { return tasksChanged_.exchange(false); }
    bool TakeListChanged() { return listChanged_.exchange(false); }
    bool IsPollingEnabled() const { return pollingEnabled_.load(); }

    /// True when the task is gone or has ended; with wait, polls every 100 ms until then.
    bool IsTaskFinished(int32_t id, bool wait);
    /// Polls every 10 ms until no unfinished client of that kind is left; whether any of
    /// those polls handled a reply.
    bool WaitForClientTasksOfKind(uint32_t kind);
    /// Cancels (with wait) the active jobs of the image file reader servers, then removes
    /// the others; the number removed.
    int32_t RemoveImageFileReaderTasks();
    void CancelClientTasksOfKind(uint32_t kind, bool wait);
    void RemoveOrCancelTasks(const std::vector<std::shared_ptr<CTask>>& tasks, bool wait);

    /// The shared mutex of index 0..4, made on first use (once, whatever the threads);
    /// null for another index or when it could not be made.
    CXMutex* GetMutex(int index);
    bool LockMutex(int index, bool wait);
    void UnlockMutex(int index);

    /// Which tasks the user sees (type 1) and which are kept after they finish.
    bool IsTaskVisible(const CTask* task, int32_t type);
    /// The first idle server of the task's kind, else the last busy one, else null.
    std::shared_ptr<CTaskServer> FindServerForTask(const CTask* task);

    /// How long cancels with wait and thread stops wait for a worker before giving up.
    void SetWaitLimit(uint32_t milliseconds) { waitLimitMs_.store(milliseconds); }
    uint32_t GetWaitLimit() const { return waitLimitMs_.load(); }

    /// The server kind of the image file reader.
    static constexpr uint32_t kImageFileReaderKind = 5;

protected:
    /// Stops every registered thread; subclasses call it first in their destructors so that
    /// no thread outlives what their platform operations own.
    void StopAllThreads();

private:
    /// Cancels one active task with wait and keeps it alive on its server when the cancel
    /// gave up on a stuck job.
    void CancelWithWait(const std::shared_ptr<CTask>& task);
    std::vector<std::shared_ptr<CTask>> SnapshotTasks();
    static bool IsClientOfKind(const CTask& task, uint32_t kind);

    std::unique_ptr<CXMutex> listMutex_;  // guards tasks_ (recursive)
    std::vector<std::shared_ptr<CTask>> tasks_;
    std::atomic<int32_t> nextId_{1};
    std::atomic<bool> tasksChanged_{false};
    std::atomic<bool> listChanged_{false};
    std::atomic<bool> pollingEnabled_{true};
    CTask::FinishedCallback finishedCallback_ = nullptr;  // under listMutex_
    void* callbackData_ = nullptr;                        // under listMutex_
    std::array<std::once_flag, kSharedMutexCount> sharedMutexOnce_;
    std::array<std::unique_ptr<CXMutex>, kSharedMutexCount> sharedMutexes_;
    std::atomic<uint32_t> waitLimitMs_{CTask::kDefaultWaitLimitMs};
};

#pragma once
// CTaskManagerMac: the task manager's platform operations on this system. Mutexes and queues
// are the POSIX ones of this folder, threads are std::threads that the task itself joins,
// the processor count comes from sysconf, and timed actions and main-thread calls go to the
// program's main run loop (or the loop given at construction).

#include "core/foundation/TaskManager.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CRunLoop;

class CTaskManagerMac : public CTaskManager {
public:
    /// Timed actions and main-thread calls go to the loop, or, when it is null, to the
    /// main loop registered at the time of each call. The loop must outlive the manager.
    explicit CTaskManagerMac(CRunLoop* loop = nullptr);
    /// Stops the threads, then cancels the timed actions that are still pending.
    ~CTaskManagerMac() override;

    std::unique_ptr<CXMutex> CreateMutex() override;
    uint16_t GetCoreCount() override;
    double GetPhysicalMemoryGB() override;
    std::unique_ptr<CThreadMessageQueue> CreateMessageQueue() override;
    /// Starts a thread that runs the task's Run and then posts a type-2 reply (thread
    /// ended). The thread holds the task until it ends; the task joins it. A thread that
    /// cannot be started is logged and reported as kVarERROR.
    ResultCode CreateThread(std::shared_ptr<CTask> task) override;
    /// Tokens count from 1 and are never reused; 0 when no run loop is there.
    int32_t AddDelayedAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data) override;
    /// 0, or kVarERROR for a token that is not pending.
    ResultCode CancelDelayedAction(int32_t token) override;
    int32_t AddDelayedFunction(uint32_t delayMs, bool repeat, std::function<void()> function) override;
    /// Queues function(data) on the main loop and returns at once.
    void RunOnMainThread(MainThreadCall function, void* data) override;
    void GetCurrentDate(CDateTime& date) override;

    /// The processor count: 3, or the number after "-cores" when it is 1 to 49, unless
    /// the system reports its count (systemCount > 0), which then wins.
    static uint16_t CoreCountFrom(const std::vector<std::string>& arguments, long systemCount);

private:
    struct sHelper;
    CRunLoop* Loop() const;
    int32_t AddAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data, std::function<void()> function);

    CRunLoop* loop_;
    std::shared_ptr<sHelper> helper_;
};

/// Queues a copy of the function on the program's main loop; never waits. False (logged)
/// when no main loop is registered or the function is empty.
bool RunOnMainQueue(std::function<void()> function);

#pragma once
// CTaskServer: a task that owns one named worker thread and runs client tasks on it, one at a
// time. Its kind is the kind of the CTaskContext subclass it handles; its name is also its
// thread's name.

#include "core/foundation/Task.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CTaskServer : public CTask {
public:
    /// The name may be null.
    CTaskServer(uint32_t kind, const char* name);
    /// Waits for the worker thread's end (posting it a quit), never for a reply. A subclass
    /// whose RunTask uses its own members should call StopThread in its own destructor.
    ~CTaskServer() override;

    /// The worker thread body: runs each work item's RunTask until a quit.
    int Run() override;
    /// Does the job of the current client task; ends with exactly one SendDone.
    virtual void RunTask() = 0;
    /// Called on the polling thread after a client's done reply was processed.
    virtual void FinishTask(CTask* client);
    virtual int32_t Reserved() { return 0; }
    /// Action code 1 or 2 on a list of clients; no caller uses it yet.
    virtual void HandleClientTasks(const std::vector<std::shared_ptr<CTask>>& clients, int action);
    /// Called before a waiting client starts; non-zero fails it without running it.
    virtual int16_t PrepareTask(CTask* client);
    virtual void ClientTaskAdded(CTask* client, bool addedAsFinished);
    virtual void ClientTaskRemoved(CTask* client);

    /// Posts progress (fraction 0..1) as fraction x 10000, truncated toward zero.
    void SendProgress(float fraction);
    /// Posts the done reply with the result widened with its sign, then calls the finished
    /// callback when one is set.
    void SendDone(ResultCode result);
    /// Posts a status reply owning a copy of the text; its result word is 0.
    void SendStatusText(const std::string& text);
    /// Takes a pending cancel from the command queue, answers it with the localized cancel
    /// text and returns true. Every other pending command stays queued, in order.
    bool CheckCancel();

    /// Keeps a client alive whose cancel gave up on this server's running job, so that the
    /// job never reads a destroyed task. Released when that job returns.
    void KeepClientAlive(std::shared_ptr<CTask> client);

protected:
    /// The cancel text "TaskMessage#3".
    static std::string CancelText();

private:
    std::mutex abandonedMutex_;  // guards abandoned_
    std::vector<std::shared_ptr<CTask>> abandoned_;
};

/*
 * Runs client jobs one after another on a worker thread. Run blocks on the command queue; a work
 * command carries the client's address, which becomes the current client for RunTask, and a quit
 * ends the loop. A job reports back by posting replies and can poll CheckCancel between its steps.
 * The client hooks do nothing here and are there for subclasses to override.
 */
#include "core/foundation/TaskServer.h"

#include "core/foundation/LocalizedText.h"

#include <memory>

CTaskServer::CTaskServer(uint32_t kind, const char* name)
{
    SetKind(kind);
    if (name != nullptr)
        SetName(name);
}

CTaskServer::~CTaskServer()
{
    // Must happen before the members are destroyed, because Run locks abandonedMutex_ and clears
    // abandoned_ on the worker thread.
    StopThread();
}

int CTaskServer::Run()
{
    SetCurrentThreadName(GetName());
    for (;;) {
        CThreadMessage command;
        GetCommand(command, true);
        if (command.GetType() == CThreadMessage::kQuit)
            break;
        if (command.GetType() == CThreadMessage::kWork) {
            SetCurrentClient(reinterpret_cast<CTask*>(command.object));
            RunTask();
            // A client whose cancel gave up on this job may be released now: nothing
            // reads it any more.
            std::lock_guard lock(abandonedMutex_);
            // This may drop the last reference to a client while the lock is held, so a client's
            // destructor must not call KeepClientAlive on this server.
            abandoned_.clear();
        }
    }
    return 0;
}

void CTaskServer::FinishTask(CTask*) {}

void CTaskServer::HandleClientTasks(const std::vector<std::shared_ptr<CTask>>&, int) {}

int16_t CTaskServer::PrepareTask(CTask*)
{
    return 0;
}

void CTaskServer::ClientTaskAdded(CTask*, bool) {}

void CTaskServer::ClientTaskRemoved(CTask*) {}

void CTaskServer::SendProgress(float fraction)
{
    CThreadMessage reply(CThreadMessage::kProgress);
    // 0.5 is sent as 5000. Going through int64_t keeps the sign of a negative fraction.
    reply.object = static_cast<uint64_t>(static_cast<int64_t>(fraction * 10000.0f));
    PostReply(reply);
}

void CTaskServer::SendDone(ResultCode result)
{
    CThreadMessage reply(CThreadMessage::kWork);
    reply.object = static_cast<uint64_t>(static_cast<int64_t>(result));
    // Posted before the callback runs, so that code woken by the callback can look for the reply.
    PostReply(reply);
    if (FinishedCallback callback = GetFinishedCallback())
        callback(GetCallbackData());
}

void CTaskServer::SendStatusText(const std::string& text)
{
    CThreadMessage reply(CThreadMessage::kStatus);
    reply.SetText(text.c_str());
    PostReply(reply);
}

bool CTaskServer::CheckCancel()
{
    CThreadMessageQueue* commands = GetRoot()->GetCommandQueue();
    if (commands == nullptr)
        return false;
    // Only a cancel is taken: a quit or any other command behind it stays for the loop.
    CThreadMessage cancel;
    if (!commands->TakeFirstOfType(cancel, CThreadMessage::kCancel))
        return false;
    // The message taken from the queue goes back as the reply, with the text added.
    cancel.SetText(CancelText().c_str());
    PostReply(cancel);
    return true;
}

void CTaskServer::KeepClientAlive(std::shared_ptr<CTask> client)
{
    std::lock_guard lock(abandonedMutex_);
    abandoned_.push_back(std::move(client));
}

std::string CTaskServer::CancelText()
{
    return GetLocalizedText("TaskMessage", 3);
}

/*
 * Keeps one list of servers and client jobs and moves each job through it: a job is entered under
 * a server of its kind, waits until a poll finds such a server idle, runs, has its replies drained
 * by later polls and is then dropped or kept for display. A client is a task of kind 0 whose
 * parent is its server. The list and the finished callback share a recursive mutex, so methods
 * holding it may call each other, while cancels and thread stops wait without it. Progress depends
 * on repeated PollTasks calls, which do nothing while polling is disabled.
 */
#include "core/foundation/TaskManager.h"

#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/TaskServer.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>

// CreateMutex is still pure virtual while this constructor runs, so the list mutex comes straight
// from CMutexMac.
CTaskManager::CTaskManager() : listMutex_(CMutexMac::Create()) {}

CTaskManager::~CTaskManager()
{
    StopAllThreads();
    // The list is emptied under the mutex but released after it is unlocked, so code reached from
    // a task's destructor finds an empty, unlocked list.
    std::vector<std::shared_ptr<CTask>> tasks;
    {
        CMutexProtector lock(listMutex_.get());
        tasks.swap(tasks_);
    }
    // Clients go first: they hold their servers.
    for (auto& task : tasks)
        if (task->GetKind() == 0)
            task.reset();
    tasks.clear();
}

void CTaskManager::StopAllThreads()
{
    // Works on a copy: StopThread may wait for a worker, and that worker may need the list mutex
    // to finish.
    for (const auto& task : SnapshotTasks())
        if (task->HasThread())
            task->StopThread(waitLimitMs_.load());
}

std::vector<std::shared_ptr<CTask>> CTaskManager::SnapshotTasks()
{
    CMutexProtector lock(listMutex_.get());
    return tasks_;
}

bool CTaskManager::IsClientOfKind(const CTask& task, uint32_t kind)
{
    if (task.GetKind() != 0)
        return false;
    std::shared_ptr<CTask> parent = task.GetParent();
    return parent && parent->GetKind() == kind;
}

void CTaskManager::TasksChanged() {}

int32_t CTaskManager::GetThreadCount()
{
    return GetCoreCount();
}

void CTaskManager::SetTaskFinishedCallback(CTask::FinishedCallback callback, void* data)
{
    // AddTask and AddServerTask read the pair under this same lock, so they never combine a new
    // callback with old data.
    CMutexProtector lock(listMutex_.get());
    finishedCallback_ = callback;
    callbackData_ = data;
    for (const auto& task : tasks_)
        task->SetFinishedCallback(callback, data);
}

int32_t CTaskManager::AddTask(std::shared_ptr<CTask> task)
{
    if (!task)
        return 0;
    // Drawn before the thread starts, so a failed start uses up an id. Numbering begins at 1,
    // which leaves 0 free to mean failure.
    int32_t id = nextId_.fetch_add(1);
    task->SetId(id);
    // Queues and callback must be in place before CreateThread, since the new thread may use them
    // at once.
    task->SetQueues(CreateMessageQueue(), CreateMessageQueue());
    {
        CMutexProtector lock(listMutex_.get());
        task->SetFinishedCallback(finishedCallback_, callbackData_);
    }
    int32_t result = 0;
    if (CreateThread(task) == 0) {
        GetCurrentDate(task->fQueuedTime);
        GetCurrentDate(task->fStartedTime);
        task->SetManager(this);
        CMutexProtector lock(listMutex_.get());
        tasks_.push_back(task);
        result = id;
    }
    tasksChanged_.store(true);
    listChanged_.store(true);
    return result;
}

int32_t CTaskManager::AddServerTask(std::unique_ptr<CTaskContext> context, const char* name, int32_t tag, bool addedAsFinished)
{
    auto task = std::make_shared<CTask>(std::move(context), 0, tag);
    task->SetId(nextId_.fetch_add(1));
    if (name != nullptr)
        task->SetName(name);
    int32_t result = 0;
    // This server decides whether the job is accepted and becomes its first parent;
    // StartWaitingTasks searches again and may pick another one of the kind.
    if (std::shared_ptr<CTaskServer> server = FindServerForTask(task.get())) {
        task->SetParent(server);
        task->SetManager(this);
        GetCurrentDate(task->fQueuedTime);
        // The end state is set before the job enters the list, so StartWaitingTasks never sees it
        // waiting and does not run it.
        if (addedAsFinished) {
            task->fStartedTime = task->fQueuedTime;
            task->fEndedTime = task->fQueuedTime;
            task->SetState(CTask::kFinished);
        }
        {
            CMutexProtector lock(listMutex_.get());
            task->SetFinishedCallback(finishedCallback_, callbackData_);
            tasks_.push_back(task);
        }
        server->ClientTaskAdded(task.get(), addedAsFinished);
        result = task->GetId();
    }
    tasksChanged_.store(true);
    listChanged_.store(true);
    TasksChanged();
    return result;
}

std::shared_ptr<CTaskServer> CTaskManager::FindServerForTask(const CTask* task)
{
    if (task == nullptr || task->GetKind() != 0 || task->GetContext() == nullptr)
        return nullptr;
    uint32_t kind = static_cast<uint32_t>(task->GetContext()->fKind);
    std::shared_ptr<CTaskServer> last;
    CMutexProtector lock(listMutex_.get());
    for (const auto& candidate : tasks_) {
        if (candidate->GetKind() != kind)
            continue;
        auto server = std::dynamic_pointer_cast<CTaskServer>(candidate);
        if (!server)
            continue;
        // A waiting server is taken at once. Otherwise the last one of the kind is returned
        // whatever its state: if A and B are both active, the result is B, so a caller must test
        // the state before starting a job.
        if (server->GetState() == CTask::kWaiting)
            return server;
        last = server;
    }
    return last;
}

// The parent's kind decides. Type 1 shows jobs of server kinds 4 and 9 unless their context is
// hidden; types 2 and 3 pick one of these kinds and ignore the hidden flag. The "alltasks" key
// overrides both for every client with a parent.
bool CTaskManager::IsTaskVisible(const CTask* task, int32_t type)
{
    if (task == nullptr || task->GetKind() != 0 || !task->GetParent())
        return false;
    if (IsDebugKeySet("alltasks"))
        return true;
    uint32_t kind = task->GetParent()->GetKind();
    switch (type) {
    case 0:
        return true;
    case 1:
        return (kind == 4 || kind == 9) && !(task->GetContext() != nullptr && task->GetContext()->fHidden);
    case 2:
        return kind == 4;
    case 3:
        return kind == 9;
    default:
        return false;
    }
}

bool CTaskManager::PollTasks()
{
    if (!pollingEnabled_.load())
        return false;
    bool changed = false;
    std::vector<int32_t> finished;
    {
        CMutexProtector lock(listMutex_.get());
        // Walks a copy: if handling a reply adds or removes a task on this thread, the recursive
        // mutex lets it through, and iterators into tasks_ would become invalid.
        std::vector<std::shared_ptr<CTask>> tasks = tasks_;
        for (const auto& task : tasks) {
            if (task->GetKind() != 0 || task->GetState() != CTask::kActive)
                continue;
            if (!task->ProcessReplies())
                continue;
            changed = true;
            // The reply may have ended the job. Unless type 1 shows it, it is removed after the
            // loop; a visible one stays listed until another call removes it.
            if (task->GetState() != CTask::kActive) {
                GetCurrentDate(task->fEndedTime);
                if (!IsTaskVisible(task.get(), 1))
                    finished.push_back(task->GetId());
            }
        }
    }
    for (int32_t id : finished)
        RemoveTask(id);
    // Starting follows draining, so a server that has become idle by now can take a job in the
    // same poll. Starts do not affect the result.
    StartWaitingTasks(2);
    StartWaitingTasks(1);
    StartWaitingTasks(0);
    return changed;
}

void CTaskManager::StartWaitingTasks(int32_t priority)
{
    CMutexProtector lock(listMutex_.get());
    std::vector<std::shared_ptr<CTask>> waiting;
    for (const auto& task : tasks_)
        if (task->GetKind() == 0 && task->GetState() == CTask::kWaiting && task->GetContext() != nullptr &&
            task->GetContext()->fPriority == priority)
            waiting.push_back(task);
    for (const auto& task : waiting) {
        // An idle server is preferred, so an active one here means that none of the kind is
        // waiting; the job stays queued for a later poll.
        std::shared_ptr<CTaskServer> server = FindServerForTask(task.get());
        if (!server || server->GetState() == CTask::kActive)
            continue;
        // A job that cannot be prepared stays listed as failed and is not retried, since only
        // waiting jobs are collected.
        if (task->Prepare() != 0) {
            task->SetState(CTask::kFailed);
            continue;
        }
        task->SetParent(server);
        GetCurrentDate(task->fStartedTime);
        task->Run();
    }
}

ResultCode CTaskManager::RemoveTask(int32_t id)
{
    std::shared_ptr<CTask> removed;
    {
        CMutexProtector lock(listMutex_.get());
        auto found = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& task) { return task->GetId() == id; });
        if (found == tasks_.end())
            return kErrorTaskNotFound;
        // RemoveOrCancelTasks relies on this code to learn that it must cancel the job instead.
        if ((*found)->GetState() == CTask::kActive)
            return kErrorTaskActive;
        // This reference outlives the lock, so if it is the last one, the task is destroyed after
        // the mutex is released.
        removed = *found;
        removed->NotifyRemoved();
        tasks_.erase(found);
    }
    listChanged_.store(true);
    return 0;
}

void CTaskManager::CancelWithWait(const std::shared_ptr<CTask>& task)
{
    // After a timeout the worker may still be using the job, so the server keeps it alive even
    // once it has left the list.
    task->Cancel(true, waitLimitMs_.load());
    if (task->GetResult() == kErrorTaskTimeout)
        if (auto server = std::dynamic_pointer_cast<CTaskServer>(task->GetParent()))
            server->KeepClientAlive(task);
}

int32_t CTaskManager::CancelTask(int32_t id, bool wait)
{
    std::shared_ptr<CTask> task = GetTask(id);
    if (!task || task->GetState() != CTask::kActive)
        return -1;
    if (wait)
        CancelWithWait(task);
    else
        task->Cancel(false);
    GetCurrentDate(task->fEndedTime);
    return 0;
}

void CTaskManager::CancelAllTasks()
{
    // Goes off first so that no poll starts a waiting job during the cancels; it is not switched
    // on again here.
    pollingEnabled_.store(false);
    std::vector<std::shared_ptr<CTask>> active;
    {
        CMutexProtector lock(listMutex_.get());
        for (const auto& task : tasks_) {
            if (task->GetKind() != 0)
                continue;
            if (task->GetState() == CTask::kWaiting) {
                task->NotifyRemoved();
                task->SetState(CTask::kFailed);
            } else if (task->GetState() == CTask::kActive) {
                active.push_back(task);
            }
        }
    }
    // The waits happen without the list mutex, so that nothing that needs the list
    // (a worker's callback, another query) can block a quit.
    for (const auto& task : active)
        CancelWithWait(task);
}

bool CTaskManager::PrepareQuit()
{
    // Polling pauses while the question is open. Refusing turns it back on; agreeing leaves it
    // off. Unfinished jobs the user does not see are cancelled further down without asking.
    if (CountUnfinishedVisibleTasks(1) != 0) {
        pollingEnabled_.store(false);
        if (!GetAlertPresenter()->Confirm(GetLocalizedText("Alert", 20))) {
            pollingEnabled_.store(true);
            return false;
        }
        CancelAllTasks();
    }
    if (HasUnfinishedClientTasks())
        CancelAllTasks();
    return true;
}

std::shared_ptr<CTask> CTaskManager::GetTask(int32_t id)
{
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_)
        if (task->GetId() == id)
            return task;
    return nullptr;
}

std::shared_ptr<CTaskServer> CTaskManager::GetServer(uint32_t kind)
{
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_)
        if (task->GetKind() == kind)
            return std::dynamic_pointer_cast<CTaskServer>(task);
    return nullptr;
}

std::vector<std::shared_ptr<CTask>> CTaskManager::GetServersOfKind(uint32_t kind)
{
    std::vector<std::shared_ptr<CTask>> servers;
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_)
        if (task->GetKind() == kind && !task->GetParent())
            servers.push_back(task);
    return servers;
}

std::vector<std::shared_ptr<CTask>> CTaskManager::GetClientTasks(uint32_t kind, bool unfinishedOnly)
{
    // Unfinished means a state up to kActive, so this and the counts below depend on the order of
    // the state values. The result is a snapshot; tasks may change state or leave the list
    // afterwards.
    std::vector<std::shared_ptr<CTask>> clients;
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_)
        if (IsClientOfKind(*task, kind) && (!unfinishedOnly || task->GetState() <= CTask::kActive))
            clients.push_back(task);
    return clients;
}

int32_t CTaskManager::CountIdleServers(uint32_t kind)
{
    CMutexProtector lock(listMutex_.get());
    return static_cast<int32_t>(std::count_if(tasks_.begin(), tasks_.end(), [kind](const auto& task) {
        return task->GetKind() == kind && task->GetState() == CTask::kWaiting;
    }));
}

int32_t CTaskManager::CountUnfinishedClientTasks(uint32_t kind)
{
    CMutexProtector lock(listMutex_.get());
    return static_cast<int32_t>(std::count_if(tasks_.begin(), tasks_.end(), [kind](const auto& task) {
        return IsClientOfKind(*task, kind) && task->GetState() <= CTask::kActive;
    }));
}

int32_t CTaskManager::CountClientTasksInState(uint32_t state, uint32_t kind)
{
    CMutexProtector lock(listMutex_.get());
    return static_cast<int32_t>(std::count_if(tasks_.begin(), tasks_.end(), [state, kind](const auto& task) {
        return IsClientOfKind(*task, kind) && task->GetState() == state;
    }));
}

int32_t CTaskManager::CountTasks(bool visibleOnly)
{
    CMutexProtector lock(listMutex_.get());
    if (!visibleOnly)
        return static_cast<int32_t>(tasks_.size());
    return static_cast<int32_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [this](const auto& task) { return IsTaskVisible(task.get(), 1); }));
}

std::shared_ptr<CTask> CTaskManager::GetTaskAt(int32_t n, bool visibleOnly)
{
    if (n < 0)
        return nullptr;
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_) {
        if (visibleOnly && !IsTaskVisible(task.get(), 1))
            continue;
        // Only tasks that pass the filter count, as in CountTasks: with n = 1 the first match
        // lowers it to 0 and the second is returned.
        if (n-- == 0)
            return task;
    }
    return nullptr;
}

int32_t CTaskManager::CountUnfinishedVisibleTasks(int32_t type)
{
    // Sums weights rather than tasks: two jobs of weight 3 and 1 give 4.
    int32_t count = 0;
    CMutexProtector lock(listMutex_.get());
    for (const auto& task : tasks_)
        if (task->GetKind() == 0 && task->GetState() <= CTask::kActive && IsTaskVisible(task.get(), type))
            count += task->GetWeight();
    return count;
}

bool CTaskManager::HasUnfinishedClientTasks()
{
    CMutexProtector lock(listMutex_.get());
    return std::any_of(tasks_.begin(), tasks_.end(),
                       [](const auto& task) { return task->GetKind() == 0 && task->GetState() <= CTask::kActive; });
}

bool CTaskManager::IsTaskFinished(int32_t id, bool wait)
{
    for (;;) {
        // Looked up again on each round because the poll below may remove the job; a missing id
        // counts as finished.
        std::shared_ptr<CTask> task = GetTask(id);
        if (!task || task->GetState() >= CTask::kFinished)
            return true;
        if (!wait)
            return false;
        SleepMilliseconds(100);
        PollTasks();
    }
}

bool CTaskManager::WaitForClientTasksOfKind(uint32_t kind)
{
    bool handled = false;
    while (CountUnfinishedClientTasks(kind) != 0) {
        SleepMilliseconds(10);
        // PollTasks stands on the left so that it runs on every round; the other way round, the
        // first handled reply would end all polling and the loop could hang.
        handled = PollTasks() || handled;
    }
    return handled;
}

int32_t CTaskManager::RemoveImageFileReaderTasks()
{
    for (const auto& task : GetClientTasks(kImageFileReaderKind, false)) {
        if (task->GetState() != CTask::kActive)
            continue;
        CancelWithWait(task);
        GetCurrentDate(task->fEndedTime);
    }
    int32_t removed = 0;
    // Fetched again to see the states after the cancels. Waiting and ended jobs go too; one still
    // active is passed over and not counted.
    for (const auto& task : GetClientTasks(kImageFileReaderKind, false))
        if (task->GetState() != CTask::kActive && RemoveTask(task->GetId()) == 0)
            ++removed;
    return removed;
}

void CTaskManager::CancelClientTasksOfKind(uint32_t kind, bool wait)
{
    for (const auto& task : GetClientTasks(kind, false)) {
        if (task->GetState() == CTask::kWaiting) {
            task->NotifyRemoved();
            // The loop walks a copy, so erasing is harmless to it. The lock covers just this
            // branch, and CancelTask waits without it.
            CMutexProtector lock(listMutex_.get());
            tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
            listChanged_.store(true);
        } else if (task->GetState() == CTask::kActive) {
            CancelTask(task->GetId(), wait);
        }
    }
}

void CTaskManager::RemoveOrCancelTasks(const std::vector<std::shared_ptr<CTask>>& tasks, bool wait)
{
    // Waiting and ended jobs are removed at once; an active one is cancelled but stays listed.
    for (const auto& task : tasks)
        if (task && RemoveTask(task->GetId()) == kErrorTaskActive)
            CancelTask(task->GetId(), wait);
}

CXMutex* CTaskManager::GetMutex(int index)
{
    if (index < 0 || index >= kSharedMutexCount)
        return nullptr;
    // One flag per index lets racing threads create a mutex once. A null from CreateMutex is
    // final, because the flag then counts as used.
    std::call_once(sharedMutexOnce_[size_t(index)], [this, index] { sharedMutexes_[size_t(index)] = CreateMutex(); });
    return sharedMutexes_[size_t(index)].get();
}

bool CTaskManager::LockMutex(int index, bool wait)
{
    CXMutex* mutex = GetMutex(index);
    return mutex != nullptr && mutex->Lock(wait);
}

void CTaskManager::UnlockMutex(int index)
{
    if (CXMutex* mutex = GetMutex(index))
        mutex->Unlock();
}

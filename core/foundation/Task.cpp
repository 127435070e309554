#include "core/foundation/Task.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/TaskServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <pthread.h>

namespace {

// A done reply carries the result widened to 64 bits; the receiver reads its low 32 bits.
ResultCode ResultFromWord(uint64_t word)
{
    return static_cast<ResultCode>(static_cast<uint32_t>(word));
}

// How long one wait of a cancel lasts before it looks again whether the task is still
// active (a poll on another thread may have taken the done reply).
constexpr uint32_t kCancelSliceMs = 50;

// A task without queues posts nothing and receives no message (type 0).
void PostTo(CThreadMessageQueue* queue, const CThreadMessage& message)
{
    if (queue != nullptr)
        queue->Post(message);
}

bool GetFrom(CThreadMessageQueue* queue, CThreadMessage& message, bool wait)
{
    if (queue == nullptr) {
        message.SetType(CThreadMessage::kNone);
        return false;
    }
    return queue->Get(message, wait);
}

}  // namespace

CTaskContext::~CTaskContext() = default;

void SetCurrentThreadName(const std::string& name)
{
    // The kernel keeps 15 characters and a terminating zero; longer names make the call fail.
    std::string cut = name.substr(0, 15);
    int error = pthread_setname_np(pthread_self(), cut.c_str());
    if (error != 0)
        DebugLog("Error! SetCurrentThreadName() '%s' failed with %d", cut.c_str(), error);
}

CTask::CTask() = default;

CTask::CTask(std::unique_ptr<CTaskContext> context, uint32_t kind, int32_t tag)
    : context_(std::move(context)), kind_(kind), tag_(tag)
{
}

CTask::~CTask()
{
    if (thread_.joinable()) {
        if (thread_.get_id() != std::this_thread::get_id())
            DebugLog("Warning! CTask::~CTask() '%s' thread still running, stopping it", name_.c_str());
        StopThread();
    }
}

CTaskServer* CTask::GetParentServer() const
{
    return dynamic_cast<CTaskServer*>(parent_.get());
}

CTask* CTask::GetRoot()
{
    CTask* task = this;
    while (task->parent_)
        task = task->parent_.get();
    return task;
}

void CTask::SetQueues(std::unique_ptr<CThreadMessageQueue> replyQueue, std::unique_ptr<CThreadMessageQueue> commandQueue)
{
    replyQueue_ = std::move(replyQueue);
    commandQueue_ = std::move(commandQueue);
}

void CTask::SetFinishedCallback(FinishedCallback callback, void* data)
{
    finishedCallback_ = callback;
    callbackData_ = data;
}

void CTask::PostCommand(const CThreadMessage& message)
{
    PostTo(GetRoot()->commandQueue_.get(), message);
}

bool CTask::GetCommand(CThreadMessage& message, bool wait)
{
    return GetFrom(GetRoot()->commandQueue_.get(), message, wait);
}

void CTask::PostReply(const CThreadMessage& message)
{
    PostTo(GetRoot()->replyQueue_.get(), message);
}

bool CTask::GetReply(CThreadMessage& message, bool wait)
{
    return GetFrom(GetRoot()->replyQueue_.get(), message, wait);
}

int CTask::Run()
{
    if (!parent_ || parent_->GetState() == kActive)
        return 0;
    CTaskServer* server = GetParentServer();
    if (server != nullptr && server->CheckCancel())
        return 0;
    PostCommand(CThreadMessage(this));
    SetState(kActive);
    parent_->SetState(kActive);
    return 0;
}

bool CTask::ProcessReplies()
{
    if (cancelling_.load())
        return false;
    bool handled = false;
    while (GetState() == kActive) {
        CThreadMessage reply;
        if (!GetReply(reply, false))
            break;
        handled = true;
        switch (reply.GetType()) {
        case CThreadMessage::kWork: {
            if (parent_)
                parent_->SetState(kWaiting);
            ResultCode result = ResultFromWord(reply.object);
            if (result != 0) {
                result_ = result;
                SetState(kFailed);
            } else {
                SetState(kFinished);
            }
            NotifyFinished();
            break;
        }
        case CThreadMessage::kStatus:
            result_ = ResultFromWord(reply.object);
            if (reply.GetText() != nullptr)
                statusText_ = reply.GetText();
            break;
        case CThreadMessage::kProgress: {
            float progress = static_cast<float>(static_cast<double>(static_cast<int64_t>(reply.object)) / 10000.0);
            if (progress != progress_) {
                progress_ = progress;
                if (parent_)
                    parent_->ProgressChanged(progress);
            }
            break;
        }
        default:
            break;
        }
    }
    return handled;
}

void CTask::NotifyFinished()
{
    if (CTaskServer* server = GetParentServer())
        server->FinishTask(this);
}

int16_t CTask::Prepare()
{
    CTaskServer* server = GetParentServer();
    int16_t result = server != nullptr ? server->PrepareTask(this) : int16_t(0);
    result_ = result;
    return result;
}

void CTask::NotifyRemoved()
{
    if (CTaskServer* server = GetParentServer())
        server->ClientTaskRemoved(this);
}

void CTask::ProgressChanged(float) {}

void CTask::Cancel(bool wait, uint32_t waitLimitMs)
{
    if (GetState() != kActive)
        return;
    PostCommand(CThreadMessage(CThreadMessage::kCancel));
    CThreadMessageQueue* replies = GetRoot()->replyQueue_.get();
    if (wait && replies != nullptr) {
        cancelling_.store(true);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
        bool done = false;
        // Replies before the done reply are dropped: the job is over for its owner.
        while (!done && GetState() == kActive) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            CThreadMessage reply;
            if (!replies->GetWithTimeout(reply, static_cast<uint32_t>(std::min<int64_t>(left, kCancelSliceMs))))
                continue;
            if (reply.GetType() != CThreadMessage::kWork)
                continue;
            done = true;
            SetState(kFailed);
            if (parent_)
                parent_->SetState(kWaiting);
            result_ = ResultFromWord(reply.object);
            NotifyFinished();
        }
        cancelling_.store(false);
        if (!done && GetState() == kActive) {
            // The worker is stuck: give up so that quitting cannot hang. The server stays
            // busy (its job still runs) and gets no new work.
            DebugLog("Error! CTask::Cancel() '%s' id %d: no done reply within %u ms, task marked failed",
                     name_.c_str(), id_, waitLimitMs);
            SetState(kFailed);
            result_ = kErrorTaskTimeout;
        }
    }
    statusText_ = GetLocalizedText("TaskMessage", 3);
    if (result_ == 0)
        result_ = kVarWaitingForCancel;
}

void CTask::CancelWaiting()
{
    if (GetState() != kWaiting)
        return;
    statusText_ = GetLocalizedText("TaskMessage", 3);
    NotifyRemoved();
    SetState(kFailed);
}

void CTask::SetPreview(int16_t width, int16_t height, const uint8_t* rgb)
{
    size_t bytes = width > 0 && height > 0 ? size_t(width) * size_t(height) * 3 : 0;
    if (bytes > preview_.size())
        preview_.assign(bytes, 0);
    if (rgb != nullptr && bytes > 0)
        std::memcpy(preview_.data(), rgb, bytes);
    previewWidth_ = width;
    previewHeight_ = height;
}

void CTask::AttachThread(std::thread thread)
{
    thread_ = std::move(thread);
}

void CTask::MarkThreadEnded()
{
    {
        std::lock_guard lock(threadMutex_);
        threadEnded_ = true;
    }
    threadEndedSignal_.notify_all();
}

bool CTask::StopThread(uint32_t waitLimitMs)
{
    if (!thread_.joinable())
        return true;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The thread let go of the task's last owner on its way out; it touches nothing
        // of the task after that, so letting it end on its own is safe.
        thread_.detach();
        return true;
    }
    if (commandQueue_)
        commandQueue_->Post(CThreadMessage(CThreadMessage::kQuit));
    bool ended;
    {
        std::unique_lock lock(threadMutex_);
        ended = threadEndedSignal_.wait_for(lock, std::chrono::milliseconds(waitLimitMs), [this] { return threadEnded_; });
    }
    if (!ended) {
        // The thread holds its own reference to the task, so detaching leaves nothing
        // dangling; it ends whenever its job does.
        DebugLog("Error! CTask::StopThread() '%s' did not end within %u ms, left running", name_.c_str(), waitLimitMs);
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

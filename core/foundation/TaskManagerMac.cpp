/*
 * Supplies the platform side of the manager: mutexes, queues, worker threads, core and memory
 * figures, timed actions and calls onto a run loop. A timed action lives in a map under its token;
 * the timer carries the token and looks the action up when it fires, so an action taken out of the
 * map no longer runs. The map's mutex is not recursive and is not held while an action runs.
 * Destruction stops the threads first, then the timers.
 */
#include "core/foundation/TaskManagerMac.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/SystemUtilities.h"
#include "platform/runloop/RunLoop.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace {

// The program's arguments, from the kernel's copy (NUL-separated).
std::vector<std::string> ProcessArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    // Each NUL ends an argument, so empty ones keep their place: a, NUL, NUL, b, NUL gives "a", ""
    // and "b". An unreadable file gives an empty list.
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        arguments.push_back(current);
    return arguments;
}

}  // namespace

// The pending timed actions. Timer callbacks reach it through a weak pointer, so a timer that
// fires after the manager is gone does nothing.
struct CTaskManagerMac::sHelper {
    struct sAction {
        CRunLoop* loop = nullptr;
        CRunLoop::Token timer = 0;
        DelayedCallback callback = nullptr;
        void* data = nullptr;
        std::function<void()> function;
        bool repeating = false;
    };

    std::mutex mutex;  // guards actions and nextToken
    std::map<int32_t, sAction> actions;
    int32_t nextToken = 0;

    void Execute(int32_t token)
    {
        // Copied out so that the action runs unlocked; it may add or cancel actions, which would
        // deadlock if this mutex were still held.
        sAction action;
        {
            std::lock_guard lock(mutex);
            auto found = actions.find(token);
            if (found == actions.end())
                return;
            action = found->second;
        }
        // Starts as the repeat flag; a callback may clear it to end a repeating action. A plain
        // function has no such say and repeats until cancelled.
        bool keep = action.repeating;
        if (action.callback != nullptr)
            action.callback(action.data, &keep);
        else if (action.function)
            action.function();
        if (keep)
            return;
        if (action.repeating)
            action.loop->CancelTimer(action.timer);
        std::lock_guard lock(mutex);
        // Erased by token because the action may have changed the map; a missing entry does no
        // harm.
        actions.erase(token);
    }
};

CTaskManagerMac::CTaskManagerMac(CRunLoop* loop) : loop_(loop), helper_(std::make_shared<sHelper>()) {}

CTaskManagerMac::~CTaskManagerMac()
{
    StopAllThreads();
    std::lock_guard lock(helper_->mutex);
    for (const auto& [token, action] : helper_->actions)
        action.loop->CancelTimer(action.timer);
    helper_->actions.clear();
}

CRunLoop* CTaskManagerMac::Loop() const
{
    return loop_ != nullptr ? loop_ : CRunLoop::GetMain();
}

std::unique_ptr<CXMutex> CTaskManagerMac::CreateMutex()
{
    return CMutexMac::Create();
}

uint16_t CTaskManagerMac::CoreCountFrom(const std::vector<std::string>& arguments, long systemCount)
{
    // The "-cores" argument is a fallback, as a positive systemCount wins. With systemCount 0,
    // "-cores 8" gives 8, while "-cores 64" is out of range and leaves 3. The last valid pair
    // counts.
    int count = 3;
    if (arguments.size() >= 2) {
        for (size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] != "-cores")
                continue;
            const std::string& text = arguments[i + 1];
            // At most three digits get through, so stoi can neither throw nor overflow.
            if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
                continue;
            int number = std::stoi(text);
            if (number >= 1 && number <= 49)
                count = number;
        }
    }
    if (systemCount > 0)
        return static_cast<uint16_t>(systemCount);
    std::fputs("hw.physicalcp not found", stderr);
    return static_cast<uint16_t>(count);
}

uint16_t CTaskManagerMac::GetCoreCount()
{
    return CoreCountFrom(ProcessArguments(), sysconf(_SC_NPROCESSORS_ONLN));
}

double CTaskManagerMac::GetPhysicalMemoryGB()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors become double before multiplying, so the product cannot overflow a long:
    // 4194304 pages of 4096 bytes give 16.
    return static_cast<double>(pages) * static_cast<double>(pageSize) / double(1ull << 30);
}

std::unique_ptr<CThreadMessageQueue> CTaskManagerMac::CreateMessageQueue()
{
    return std::make_unique<CThreadMessageQueueMac>();
}

ResultCode CTaskManagerMac::CreateThread(std::shared_ptr<CTask> task)
{
    if (!task)
        return kErrorNULLPointer;
    try {
        // The thread holds its own reference, so the task stays alive while it runs even if the
        // manager drops it. The quit message is posted only after Run has returned.
        std::thread thread([held = task]() mutable {
            held->Run();
            if (CThreadMessageQueue* replies = held->GetReplyQueue())
                replies->Post(CThreadMessage(CThreadMessage::kQuit));
            held->MarkThreadEnded();
            // Last act of the thread: when this is the final owner the task is destroyed
            // here, and its destructor lets this thread end on its own.
            held.reset();
        });
        task->AttachThread(std::move(thread));
    } catch (const std::system_error& error) {
        DebugLog("Error! CTaskManagerMac::CreateThread() '%s' could not start a thread: %s", task->GetName().c_str(),
                 error.what());
        return kVarERROR;
    }
    return 0;
}

int32_t CTaskManagerMac::AddAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data,
                                   std::function<void()> function)
{
    CRunLoop* loop = Loop();
    if (loop == nullptr) {
        DebugLog("Error! CTaskManagerMac::AddDelayedAction() no run loop for a %u ms action", delayMs);
        return 0;
    }
    // Held until the entry is filled in, so a timer firing on another thread waits in Execute
    // instead of finding no action. Tokens start at 1, and 0 means failure.
    std::lock_guard lock(helper_->mutex);
    int32_t token = ++helper_->nextToken;
    std::weak_ptr<sHelper> weak = helper_;
    CRunLoop::Token timer = loop->AddTimer(delayMs, repeat, [weak, token] {
        if (auto helper = weak.lock())
            helper->Execute(token);
    });
    if (timer == 0) {
        DebugLog("Error! CTaskManagerMac::AddDelayedAction() the run loop took no timer");
        return 0;
    }
    sHelper::sAction& action = helper_->actions[token];
    action.loop = loop;
    action.timer = timer;
    action.callback = callback;
    action.data = data;
    action.function = std::move(function);
    action.repeating = repeat;
    return token;
}

int32_t CTaskManagerMac::AddDelayedAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data)
{
    return AddAction(delayMs, repeat, callback, data, nullptr);
}

int32_t CTaskManagerMac::AddDelayedFunction(uint32_t delayMs, bool repeat, std::function<void()> function)
{
    return AddAction(delayMs, repeat, nullptr, nullptr, std::move(function));
}

ResultCode CTaskManagerMac::CancelDelayedAction(int32_t token)
{
    std::lock_guard lock(helper_->mutex);
    auto found = helper_->actions.find(token);
    // An action that has ended is no longer in the map, so its token gives the same error as an
    // unknown one.
    if (found == helper_->actions.end())
        return kVarERROR;
    found->second.loop->CancelTimer(found->second.timer);
    helper_->actions.erase(found);
    return 0;
}

void CTaskManagerMac::RunOnMainThread(MainThreadCall function, void* data)
{
    // A failure is only logged, so the caller cannot tell. The data must stay valid until the loop
    // makes the call.
    CRunLoop* loop = Loop();
    if (loop == nullptr || function == nullptr || !loop->Post([function, data] { function(data); }))
        DebugLog("Error! CTaskManagerMac::RunOnMainThread() no run loop takes the call");
}

void CTaskManagerMac::GetCurrentDate(CDateTime& date)
{
    GetCurrentDateTime(date);
    // Cut to whole seconds: 12:00:05.730 becomes 12:00:05.000, so a short job can have equal start
    // and end times.
    date.SetMilliseconds(0);
}

bool RunOnMainQueue(std::function<void()> function)
{
    CRunLoop* loop = CRunLoop::GetMain();
    // Unlike RunOnMainThread, this ignores a loop given to the manager and reports failure to the
    // caller.
    if (loop == nullptr || !function || !loop->Post(std::move(function))) {
        DebugLog("Error! RunOnMainQueue() no main run loop takes the call");
        return false;
    }
    return true;
}

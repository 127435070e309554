/*
 * Runs posted calls, timers and descriptor watches on one thread, in passes built around poll().
 * Additions and watch removals may come from any thread: they change sState under its mutex and
 * then write to an eventfd, which ends a poll still waiting on an older snapshot. RunOnce makes
 * one pass in a fixed order, ready watches, due timers, posted calls, and releases the lock around
 * each callback. RunUntil repeats passes and may sleep in them, while RunPass makes one without
 * waiting. The quit flag is checked before each callback, so a stop leaves the remaining work in
 * place.
 */
#include "platform/runloop/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A borrowed pointer: the loop's owner keeps the object alive, and the destructor clears the
// pointer if it still names that loop.
std::atomic<CRunLoop*> gMainLoop{nullptr};

struct sTimer {
    // Steady-clock time, so setting the system clock neither delays nor hurries a timer.
    Clock::time_point due;
    std::chrono::milliseconds interval;
    bool repeat = false;
    // Shared so that RunOnce can hold the function while the entry is erased, even by the callback
    // itself.
    std::shared_ptr<CRunLoop::Call> call;
};

// Several watches may name the same descriptor; each keeps its own token, events and callback.
struct sWatch {
    int fd = -1;
    unsigned events = 0;
    std::shared_ptr<CRunLoop::WatchCall> call;
};

// Hang-up and error are not asked for here, since poll() reports them in revents regardless.
short ToPollEvents(unsigned events)
{
    short result = 0;
    if (events & CRunLoop::kReadable)
        result |= POLLIN;
    if (events & CRunLoop::kWritable)
        result |= POLLOUT;
    return result;
}

// Bits add up: POLLIN with POLLHUP gives kReadable | kHangUp, 1 + 4 = 5, so a callback must test
// bits and not compare the whole value.
unsigned FromPollEvents(short revents)
{
    unsigned result = 0;
    if (revents & (POLLIN | POLLPRI))
        result |= CRunLoop::kReadable;
    if (revents & POLLOUT)
        result |= CRunLoop::kWritable;
    if (revents & POLLHUP)
        result |= CRunLoop::kHangUp;
    if (revents & (POLLERR | POLLNVAL))
        result |= CRunLoop::kError;
    return result;
}

}  // namespace

struct CRunLoop::sState {
    int wakeFd = -1;
    // Holds the wake-up descriptor and every watched one, for an outside loop to watch.
    int pollFd = -1;
    // Stays set until a run it ended clears it or TakeQuitRequest takes it. A Quit made before Run
    // therefore ends that run before its first pass.
    std::atomic<bool> quit{false};
    // The default id equals no running thread, so IsLoopThread answers false while nobody runs the
    // loop.
    std::atomic<std::thread::id> loopThread{};

    std::mutex mutex;  // guards everything below
    std::deque<Call> posted;
    std::map<Token, sTimer> timers;
    std::map<Token, sWatch> watches;
    // One counter serves timers and watches and is not wound back, so a stale token finds nothing
    // instead of hitting a newer entry.
    Token nextToken = 1;

    // Puts the descriptor into the poll set with the union of its watches' events, or takes it
    // out when none is left. A descriptor closed before its watch was removed has already
    // left the set, so a failure to take it out is no error. Called with mutex held.
    void UpdatePollSet(int fd)
    {
        if (pollFd < 0)
            return;
        uint32_t wanted = 0;
        // With one readable and one writable watch on descriptor 7 the set holds EPOLLIN |
        // EPOLLOUT; removing the writable one leaves EPOLLIN, and removing both gives 0 and takes
        // 7 out.
        for (const auto& [token, watch] : watches)
            if (watch.fd == fd) {
                if (watch.events & kReadable)
                    wanted |= EPOLLIN;
                if (watch.events & kWritable)
                    wanted |= EPOLLOUT;
            }
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        if (wanted == 0) {
            epoll_ctl(pollFd, EPOLL_CTL_DEL, fd, &event);
            return;
        }
        // An epoll set holds a descriptor once, so a change is tried first and ENOENT shows that
        // it must be added. This also covers a number that was closed and opened again.
        if (epoll_ctl(pollFd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT &&
            epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0)
            std::fprintf(stderr, "Error! CRunLoop: descriptor %d cannot be watched, errno %d\n", fd, errno);
    }
};

CRunLoop::CRunLoop() : state_(std::make_unique<sState>())
{
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) {
        std::fprintf(stderr, "Error! CRunLoop::CRunLoop() eventfd failed, errno %d\n", errno);
        return;
    }
    // A failure here leaves the loop valid: Run polls its own list of descriptors, and only
    // GetPollDescriptor then answers -1.
    state_->pollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = state_->wakeFd;
    if (state_->pollFd >= 0 && epoll_ctl(state_->pollFd, EPOLL_CTL_ADD, state_->wakeFd, &event) != 0) {
        close(state_->pollFd);
        state_->pollFd = -1;
    }
}

CRunLoop::~CRunLoop()
{
    // compare_exchange_strong writes to its first argument on failure, hence the copy. Another
    // loop registered as the main one stays registered.
    CRunLoop* self = this;
    gMainLoop.compare_exchange_strong(self, nullptr);
    if (state_->pollFd >= 0)
        close(state_->pollFd);
    if (state_->wakeFd >= 0)
        close(state_->wakeFd);
}

bool CRunLoop::IsValid() const
{
    return state_->wakeFd >= 0;
}

// The eventfd adds up its writes, so many wake-ups before a pass cost that pass a single read.
void CRunLoop::Wake()
{
    uint64_t one = 1;
    // A full counter (never in practice) already guarantees a wake-up, so a failed write
    // loses nothing.
    [[maybe_unused]] ssize_t written = write(state_->wakeFd, &one, sizeof one);
}

bool CRunLoop::Post(Call call)
{
    if (!call || !IsValid())
        return false;
    {
        std::lock_guard lock(state_->mutex);
        state_->posted.push_back(std::move(call));
    }
    // Woken after the lock is released, because the loop's thread takes the same mutex at once.
    Wake();
    return true;
}

CRunLoop::Token CRunLoop::AddTimer(uint32_t delayMs, bool repeat, Call call)
{
    if (!call || !IsValid())
        return 0;
    Token token;
    {
        std::lock_guard lock(state_->mutex);
        token = state_->nextToken++;
        sTimer timer;
        timer.interval = std::chrono::milliseconds(delayMs);
        timer.due = Clock::now() + timer.interval;
        timer.repeat = repeat;
        timer.call = std::make_shared<Call>(std::move(call));
        state_->timers.emplace(token, std::move(timer));
    }
    Wake();
    return token;
}

// No wake-up is needed: at worst the loop wakes at the old due time, finds nothing due and waits
// again.
bool CRunLoop::CancelTimer(Token token)
{
    std::lock_guard lock(state_->mutex);
    return state_->timers.erase(token) != 0;
}

CRunLoop::Token CRunLoop::AddWatch(int fd, unsigned events, WatchCall call)
{
    // Hang-up and error bits are dropped from the request, so asking for these alone leaves 0 and
    // is refused.
    events &= kReadable | kWritable;
    if (fd < 0 || events == 0 || !call || !IsValid())
        return 0;
    Token token;
    {
        std::lock_guard lock(state_->mutex);
        token = state_->nextToken++;
        state_->watches.emplace(token, sWatch{fd, events, std::make_shared<WatchCall>(std::move(call))});
        state_->UpdatePollSet(fd);
    }
    Wake();
    return token;
}

bool CRunLoop::RemoveWatch(Token token)
{
    bool removed;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->watches.find(token);
        removed = found != state_->watches.end();
        if (removed) {
            const int fd = found->second.fd;
            state_->watches.erase(found);
            state_->UpdatePollSet(fd);
        }
    }
    // Ends a poll() that still waits on the descriptor from its snapshot.
    if (removed)
        Wake();
    return removed;
}

// A negative maxWaitMs waits without limit, 0 does not wait. Descriptors and tokens are copied
// under the lock, since poll() must run without it.
bool CRunLoop::RunOnce(int maxWaitMs)
{
    sState& s = *state_;
    std::vector<pollfd> fds;
    std::vector<Token> fdTokens;
    int timeoutMs = maxWaitMs;
    {
        std::lock_guard lock(s.mutex);
        fds.push_back(pollfd{s.wakeFd, POLLIN, 0});
        // Token 0 fills the wake-up descriptor's place, so that fds[i] and fdTokens[i] belong
        // together.
        fdTokens.push_back(0);
        for (const auto& [token, watch] : s.watches) {
            fds.push_back(pollfd{watch.fd, ToPollEvents(watch.events), 0});
            fdTokens.push_back(token);
        }
        if (!s.posted.empty())
            timeoutMs = 0;
        auto now = Clock::now();
        for (const auto& [token, timer] : s.timers) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count();
            // Round up so that a timer is never polled for too early and spun on.
            if (timer.due > now && std::chrono::milliseconds(left) < timer.due - now)
                ++left;
            // With 1.4 ms left the cast gives 1 and the rounding makes it 2. The upper bound of
            // 2^30 ms, about 12 days, keeps the value inside an int; a longer timer just takes
            // another pass.
            int wait = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
            if (timeoutMs < 0 || wait < timeoutMs)
                timeoutMs = wait;
        }
    }

    int ready = poll(fds.data(), fds.size(), timeoutMs);
    // A signal (EINTR) is no failure: the watches are skipped, and due timers and posted calls
    // still run.
    if (ready < 0 && errno != EINTR) {
        std::fprintf(stderr, "Error! CRunLoop::Run() poll failed, errno %d\n", errno);
        return false;
    }

    if (ready > 0) {
        // Emptied before any callback runs, so a wake-up caused by a callback stays for the next
        // poll().
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t got = read(s.wakeFd, &count, sizeof count);
        }
        for (size_t i = 1; i < fds.size() && !s.quit.load(); ++i) {
            if (fds[i].revents == 0)
                continue;
            std::shared_ptr<WatchCall> call;
            {
                std::lock_guard lock(s.mutex);
                auto found = s.watches.find(fdTokens[i]);
                if (found == s.watches.end())
                    continue;  // removed by an earlier callback of this pass
                call = found->second.call;
            }
            (*call)(fds[i].fd, FromPollEvents(fds[i].revents));
        }
    }

    // Timers due now, earliest first; each is looked up again before it fires, so a timer
    // cancelled by an earlier callback stays silent.
    std::vector<std::pair<Clock::time_point, Token>> due;
    auto now = Clock::now();
    {
        std::lock_guard lock(s.mutex);
        for (const auto& [token, timer] : s.timers)
            if (timer.due <= now)
                due.emplace_back(timer.due, token);
    }
    // Timers due at the same instant fire in the order they were added, as the token is the second
    // sort key.
    std::sort(due.begin(), due.end());
    for (const auto& entry : due) {
        if (s.quit.load())
            break;
        std::shared_ptr<Call> call;
        {
            std::lock_guard lock(s.mutex);
            auto found = s.timers.find(entry.second);
            if (found == s.timers.end())
                continue;
            call = found->second.call;
            if (found->second.repeat) {
                // Keep the period; after a stall, start again from now instead of firing
                // a burst of missed periods.
                found->second.due += found->second.interval;
                // With a period of 100 due at 1000, firing at 1030 gives 1100; firing at 1250
                // finds 1100 already past and gives 1350.
                if (found->second.due <= now)
                    found->second.due = now + found->second.interval;
            } else {
                // Removed before the call, so CancelTimer on its own token inside the callback
                // returns false.
                s.timers.erase(found);
            }
        }
        (*call)();
    }

    // Calls posted before this pass, in order; those posted by them wait for the next pass,
    // so a call that posts itself cannot starve timers and watches.
    size_t count;
    {
        std::lock_guard lock(s.mutex);
        count = s.posted.size();
    }
    for (size_t i = 0; i < count && !s.quit.load(); ++i) {
        Call call;
        {
            std::lock_guard lock(s.mutex);
            // A callback may itself run the loop and empty the queue below the count taken above.
            if (s.posted.empty())
                break;
            call = std::move(s.posted.front());
            s.posted.pop_front();
        }
        call();
    }
    return true;
}

void CRunLoop::Run()
{
    RunUntil([] { return false; }, UINT32_MAX);
}

// The predicate is asked before the first pass, so one that already holds runs no callbacks.
// UINT32_MAX means no time limit.
bool CRunLoop::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    if (!IsValid())
        return done();
    sState& s = *state_;
    // The earlier id is put back at the end, so a run nested inside a callback leaves the outer
    // run's thread marked.
    std::thread::id previous = s.loopThread.exchange(std::this_thread::get_id());
    bool forever = timeoutMs == UINT32_MAX;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool result = done();
    while (!result && !s.quit.load()) {
        int wait = -1;
        if (!forever) {
            // Truncated to whole milliseconds: with 0.7 ms left this is 0 and the run ends.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        if (!RunOnce(wait))
            break;
        result = done();
    }
    // A quit ends this run only; one that arrived while the predicate ended it is kept for
    // the next run.
    if (!result)
        s.quit.store(false);
    s.loopThread.store(previous);
    return result;
}

void CRunLoop::Quit()
{
    // Set before the wake-up, so the woken pass is sure to see it.
    state_->quit.store(true);
    if (IsValid())
        Wake();
}

bool CRunLoop::IsLoopThread() const
{
    return state_->loopThread.load() == std::this_thread::get_id();
}

int CRunLoop::GetPollDescriptor() const
{
    return IsValid() ? state_->pollFd : -1;
}

// Watches do not count here; the outside loop learns of them through the poll descriptor.
int CRunLoop::GetTimeToNextTimerMs() const
{
    std::lock_guard lock(state_->mutex);
    if (!state_->posted.empty())
        return 0;
    int64_t best = -1;
    const auto now = Clock::now();
    for (const auto& [token, timer] : state_->timers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count();
        if (timer.due > now && std::chrono::milliseconds(left) < timer.due - now)
            ++left;  // never woken too early and spun on
        left = std::clamp<int64_t>(left, 0, 1 << 30);
        if (best < 0 || left < best)
            best = left;
    }
    return int(best);
}

// Leaves the quit flag alone. While it is set, a pass runs no callbacks, until TakeQuitRequest
// clears it.
bool CRunLoop::RunPass()
{
    if (!IsValid())
        return false;
    sState& s = *state_;
    std::thread::id previous = s.loopThread.exchange(std::this_thread::get_id());
    const bool ok = RunOnce(0);
    s.loopThread.store(previous);
    return ok;
}

bool CRunLoop::TakeQuitRequest()
{
    // Read and cleared in one step, so a Quit from another thread cannot fall between the two.
    return state_->quit.exchange(false);
}

void CRunLoop::SetMain(CRunLoop* loop)
{
    gMainLoop.store(loop);
}

CRunLoop* CRunLoop::GetMain()
{
    return gMainLoop.load();
}

#pragma once
// CRunLoop: the main-thread event loop that stands in for the main queue and its run-loop
// timers. Other threads post calls to it; the thread that runs it executes them in the order
// they were posted, fires one-shot and repeating timers and watches file descriptors.
//
// Every operation may be called from any thread. Callbacks run on the thread inside Run,
// never with the loop's lock held, so a callback may post, add or cancel timers and watches
// (its own included) and call Quit.

#include <cstdint>
#include <functional>
#include <memory>

class CRunLoop {
public:
    /// Names a timer or a watch; 0 is never a valid token.
    using Token = uint64_t;
    /// Readiness bits of a watch and of its callback's argument.
    enum : unsigned { kReadable = 1, kWritable = 2, kHangUp = 4, kError = 8 };

    using Call = std::function<void()>;
    using WatchCall = std::function<void(int fd, unsigned events)>;

    CRunLoop();
    CRunLoop(const CRunLoop&) = delete;
    CRunLoop& operator=(const CRunLoop&) = delete;
    /// Drops what is still queued; must not run while Run is active on another thread.
    ~CRunLoop();

    /// False when the wake-up descriptor could not be made; such a loop runs nothing.
    bool IsValid() const;

    /// Queues the call; calls run in the order they were posted. Never waits. False (and the
    /// call dropped) for an empty call or an invalid loop.
    bool Post(Call call);

    /// Fires the call after delayMs, and then every delayMs while repeat is set, until
    /// cancelled. A repeating timer of 0 ms fires once per pass of the loop. 0 on failure.
    Token AddTimer(uint32_t delayMs, bool repeat, Call call);
    /// True when the timer existed; a one-shot timer that has fired no longer exists.
    bool CancelTimer(Token token);

    /// Calls back whenever the descriptor is ready for the asked events (kReadable,
    /// kWritable); hang-up and error are always reported. The loop does not own the
    /// descriptor. 0 on failure (negative fd, no events, invalid loop).
    Token AddWatch(int fd, unsigned events, WatchCall call);
    bool RemoveWatch(Token token);

    /// Runs until Quit; returns at once when the loop is invalid. Posted calls that are
    /// queued when Quit is seen stay queued for a later Run.
    void Run();
    /// Runs until the predicate holds (checked after every pass) or the timeout has passed,
    /// or Quit is called. Returns the predicate's last answer. For tests and for waiting
    /// on the main thread without blocking its work.
    bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs);
    /// Makes Run return after the callback now running (if any). Thread-safe.
    void Quit();

    /// True on the thread that is inside Run, RunUntil or RunPass.
    bool IsLoopThread() const;

    // For an outside event loop (the desktop toolkit's) that drives this one instead of Run:
    // it watches the poll descriptor, which turns readable whenever a call is posted, a timer
    // or watch changes or a watched descriptor is ready, and it wakes up after the time to
    // the next timer; each time it runs one pass.

    /// A descriptor that is readable while the loop has work; -1 for an invalid loop.
    int GetPollDescriptor() const;
    /// Milliseconds until the next timer is due: 0 when a call is queued or a timer is due,
    /// -1 when there is no timer.
    int GetTimeToNextTimerMs() const;
    /// Runs one pass without waiting: ready watches, due timers and the calls queued before
    /// the pass. False when the loop is invalid or its poll failed.
    bool RunPass();
    /// Whether Quit was called since the last time this was asked (the outside loop then
    /// ends); clears the request.
    bool TakeQuitRequest();

    /// The program's one main loop, registered by its owner at start-up (null until then).
    static void SetMain(CRunLoop* loop);
    static CRunLoop* GetMain();

private:
    struct sState;
    bool RunOnce(int timeoutMs);
    void Wake();

    std::unique_ptr<sState> state_;
};

/*
 * Exercises CRunLoop through its public calls: posted callbacks, one-shot and repeating timers,
 * descriptor watches, quitting, and single passes driven from outside. The usual course is to
 * queue work, drive the loop until a condition over captured locals holds, then compare what the
 * callbacks recorded. Callbacks run on the thread that drives the loop, so most of those locals
 * are plain variables without locks. Where a test must show that something does not happen, a
 * later timer is run to completion first, which gives the unwanted call its chance.
 */
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Generous: the tests wait on conditions, never on the clock, so the bound only matters when
// something is broken.
constexpr uint32_t kTimeoutMs = 20000;

// Both ends are non-blocking, so a callback can read until the pipe is empty without hanging the
// loop. A value of -1 marks an end that is not open; a test that closes an end itself must store
// -1 there, or the destructor would close that number a second time.
struct sPipe {
    int fds[2] = {-1, -1};
    sPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~sPipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

}  // namespace

TEST(RunLoopTest, PostsFromManyThreadsRunInEachThreadsOrder)
{
    CRunLoop loop;
    ASSERT_TRUE(loop.IsValid());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<int> order;
    int total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                loop.Post([&, t, i] {
                    // t and i are copied into the call because it runs after the posting thread
                    // has moved on or ended. seen and total are touched only by the thread inside
                    // RunUntil.
                    seen[t].push_back(i);
                    ++total;
                });
        });
    // Joining first means all 4 * 500 = 2000 calls are queued before any of them runs. How the
    // threads interleave is left open; only the order within each thread is checked.
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(loop.RunUntil([&] { return total == kThreads * kPerThread; }, kTimeoutMs));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST(RunLoopTest, SingleThreadPostsKeepFifoOrderAcrossPasses)
{
    CRunLoop loop;
    std::string trace;
    loop.Post([&] {
        trace += 'a';
        // Posted from a callback: runs after everything already queued.
        loop.Post([&] { trace += 'd'; });
    });
    loop.Post([&] { trace += 'b'; });
    loop.Post([&] { trace += 'c'; });
    EXPECT_TRUE(loop.RunUntil([&] { return trace.size() == 4; }, kTimeoutMs));
    // Had the nested post run on the spot, the trace would read "adbc".
    EXPECT_EQ(trace, "abcd");
    // An empty call is refused instead of being queued.
    EXPECT_FALSE(loop.Post(CRunLoop::Call()));
}

TEST(RunLoopTest, QuitFromAnotherThreadEndsRun)
{
    CRunLoop loop;
    std::atomic<bool> ran{false};
    loop.Post([&] { ran = true; });
    std::thread quitter([&] {
        // Waiting for the posted call ensures that Quit arrives while Run is already under way.
        while (!ran.load())
            std::this_thread::yield();
        loop.Quit();
    });
    loop.Run();
    quitter.join();
    EXPECT_TRUE(ran.load());
}

TEST(RunLoopTest, QuitFromCallbackLeavesLaterPostsQueued)
{
    CRunLoop loop;
    std::string trace;
    loop.Post([&] {
        trace += 'a';
        loop.Quit();
    });
    loop.Post([&] { trace += 'b'; });
    loop.Run();
    EXPECT_EQ(trace, "a");
    // The call that was left behind is still in the queue, and the earlier quit must not end this
    // second run before it.
    EXPECT_TRUE(loop.RunUntil([&] { return trace == "ab"; }, kTimeoutMs));
}

TEST(RunLoopTest, OneShotTimerFiresOnceAndIsGone)
{
    CRunLoop loop;
    int fired = 0;
    CRunLoop::Token token = loop.AddTimer(1, false, [&] { ++fired; });
    // Zero is what a failed registration returns, so no live timer or watch has it as its token.
    ASSERT_NE(token, 0u);
    EXPECT_TRUE(loop.RunUntil([&] { return fired == 1; }, kTimeoutMs));
    // A later, longer timer proves that the first one did not fire again meanwhile.
    bool later = false;
    loop.AddTimer(30, false, [&] { later = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return later; }, kTimeoutMs));
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(loop.CancelTimer(token));
}

TEST(RunLoopTest, RepeatingTimerFiresUntilCancelledFromItsCallback)
{
    CRunLoop loop;
    int fired = 0;
    // Declared ahead of the timer because the callback captures it by reference; the callback
    // first runs inside RunUntil, when the assignment is done.
    CRunLoop::Token token = 0;
    token = loop.AddTimer(1, true, [&] {
        if (++fired == 3) {
            EXPECT_TRUE(loop.CancelTimer(token));
        }
    });
    EXPECT_TRUE(loop.RunUntil([&] { return fired == 3; }, kTimeoutMs));
    bool later = false;
    loop.AddTimer(30, false, [&] { later = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return later; }, kTimeoutMs));
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(loop.CancelTimer(token));
}

TEST(RunLoopTest, TimersFireInDueOrderAndCancelledOnesStaySilent)
{
    CRunLoop loop;
    std::string trace;
    // Due times are counted from each call, so they lie far apart: a busy machine that holds
    // this thread between two calls must not change their order.
    loop.AddTimer(400, false, [&] { trace += 'c'; });
    // Added in the order 400, 1, 200, 200 but expected as 1, 200, 400, so insertion order alone
    // would fail. The dropped timer has the same delay as 'b', so cancelling must go by token and
    // not by due time.
    loop.AddTimer(1, false, [&] { trace += 'a'; });
    CRunLoop::Token dropped = loop.AddTimer(200, false, [&] { trace += 'x'; });
    loop.AddTimer(200, false, [&] { trace += 'b'; });
    EXPECT_TRUE(loop.CancelTimer(dropped));
    EXPECT_TRUE(loop.RunUntil([&] { return trace.size() == 3; }, kTimeoutMs));
    EXPECT_EQ(trace, "abc");
}

TEST(RunLoopTest, TokensAreUniqueAcrossTimersAndWatches)
{
    CRunLoop loop;
    sPipe p;
    CRunLoop::Token a = loop.AddTimer(1000, false, [] {});
    CRunLoop::Token b = loop.AddWatch(p.fds[0], CRunLoop::kReadable, [](int, unsigned) {});
    CRunLoop::Token c = loop.AddTimer(1000, true, [] {});
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // Timers and watches draw on one range of tokens, yet each removal call accepts only its own
    // kind.
    EXPECT_FALSE(loop.RemoveWatch(a));
    EXPECT_FALSE(loop.CancelTimer(b));
    EXPECT_EQ(loop.AddWatch(-1, CRunLoop::kReadable, [](int, unsigned) {}), 0u);
    EXPECT_EQ(loop.AddWatch(p.fds[0], 0, [](int, unsigned) {}), 0u);
}

TEST(RunLoopTest, WatchReadsBytesWrittenToARealPipeByAnotherThread)
{
    CRunLoop loop;
    sPipe p;
    std::string received;
    bool hungUp = false;
    CRunLoop::Token token = loop.AddWatch(p.fds[0], CRunLoop::kReadable, [&](int fd, unsigned events) {
        char buffer[64];
        ssize_t got;
        // Reads until nothing is left: 0 means the write end is closed, -1 that the pipe is empty
        // for now, in which case the watch stays for the next bytes.
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, size_t(got));
        if (got == 0 || (events & CRunLoop::kHangUp)) {
            hungUp = true;
            loop.RemoveWatch(token);
        }
    });
    ASSERT_NE(token, 0u);
    std::thread writer([&] {
        const std::string text = "stdin line one\nline two\n";
        for (char c : text)
            ASSERT_EQ(write(p.fds[1], &c, 1), 1);
        // Closing the write end is what gives the reader its end of file; without it the loop
        // would wait until the timeout.
        close(p.fds[1]);
        p.fds[1] = -1;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return hungUp; }, kTimeoutMs));
    writer.join();
    EXPECT_EQ(received, "stdin line one\nline two\n");
    EXPECT_FALSE(loop.RemoveWatch(token));
}

TEST(RunLoopTest, WritableWatchAndRemovedWatchIsNotCalled)
{
    CRunLoop loop;
    sPipe p;
    int writable = 0;
    CRunLoop::Token token = 0;
    // An empty pipe can be written at once, so this fires without outside help. It would stay
    // writable after one byte, hence the removal inside the callback.
    token = loop.AddWatch(p.fds[1], CRunLoop::kWritable, [&](int fd, unsigned events) {
        EXPECT_TRUE(events & CRunLoop::kWritable);
        ASSERT_EQ(write(fd, "x", 1), 1);
        ++writable;
        loop.RemoveWatch(token);
    });
    int readable = 0;
    CRunLoop::Token silent = loop.AddWatch(p.fds[0], CRunLoop::kReadable, [&](int, unsigned) { ++readable; });
    EXPECT_TRUE(loop.RemoveWatch(silent));
    EXPECT_TRUE(loop.RunUntil([&] { return writable == 1; }, kTimeoutMs));
    // The byte written is there, yet the removed watch never heard of it.
    bool later = false;
    loop.AddTimer(20, false, [&] { later = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return later; }, kTimeoutMs));
    EXPECT_EQ(readable, 0);
    EXPECT_EQ(writable, 1);
    char c = 0;
    EXPECT_EQ(read(p.fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(RunLoopTest, IsLoopThreadOnlyInsideRun)
{
    CRunLoop loop;
    EXPECT_FALSE(loop.IsLoopThread());
    bool inside = false;
    loop.Post([&] { inside = loop.IsLoopThread(); });
    EXPECT_TRUE(loop.RunUntil([&] { return inside; }, kTimeoutMs));
    EXPECT_FALSE(loop.IsLoopThread());
    bool other = true;
    std::thread([&] { other = loop.IsLoopThread(); }).join();
    EXPECT_FALSE(other);
}

TEST(RunLoopTest, MainLoopRegistrationEndsWithTheLoop)
{
    {
        // The inner scope destroys the loop while it is still registered, so the pointer must be
        // cleared with it and not left dangling.
        CRunLoop loop;
        CRunLoop::SetMain(&loop);
        EXPECT_EQ(CRunLoop::GetMain(), &loop);
    }
    EXPECT_EQ(CRunLoop::GetMain(), nullptr);
}

namespace {

// Whether the descriptor turns readable within the time, as an outside loop would see it.
bool Readable(int fd, int timeoutMs)
{
    // A timeout of 0 only asks for the present state; a timeout or an error counts as not
    // readable.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

// An outside loop that watches the poll descriptor and runs passes sees posts from other
// threads, watched pipes, timers and quit requests, and sleeps when there is nothing to do.
TEST(RunLoopTest, OutsideLoopDrivesPassesThroughThePollDescriptor)
{
    CRunLoop loop;
    const int fd = loop.GetPollDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd, 0)) << "an idle loop has nothing to do";
    // With no timer pending the answer is -1, which poll takes as waiting without limit.
    EXPECT_EQ(loop.GetTimeToNextTimerMs(), -1);

    int ran = 0;
    std::thread poster([&] { loop.Post([&] { ran++; }); });
    poster.join();
    ASSERT_TRUE(Readable(fd, int(kTimeoutMs)));
    EXPECT_EQ(loop.GetTimeToNextTimerMs(), 0) << "a queued call is due now";
    bool inside = false;
    loop.Post([&] { inside = loop.IsLoopThread(); });
    ASSERT_TRUE(loop.RunPass());
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(loop.IsLoopThread());
    EXPECT_FALSE(Readable(fd, 0)) << "the pass took the wake-up";

    // A watched pipe makes the descriptor readable; its removal takes it out again.
    sPipe pipe;
    std::string got;
    CRunLoop::Token watch = loop.AddWatch(pipe.fds[0], CRunLoop::kReadable, [&](int readFd, unsigned) {
        char c;
        while (read(readFd, &c, 1) == 1)
            got += c;
    });
    ASSERT_NE(watch, 0u);
    loop.RunPass();  // the wake-up of AddWatch
    EXPECT_FALSE(Readable(fd, 0));
    ASSERT_EQ(write(pipe.fds[1], "ab", 2), 2);
    ASSERT_TRUE(Readable(fd, int(kTimeoutMs)));
    loop.RunPass();
    EXPECT_EQ(got, "ab");
    // A second watch of the same descriptor shares its entry; removing one keeps the other.
    CRunLoop::Token second = loop.AddWatch(pipe.fds[0], CRunLoop::kReadable, [](int, unsigned) {});
    EXPECT_TRUE(loop.RemoveWatch(second));
    loop.RunPass();
    ASSERT_EQ(write(pipe.fds[1], "c", 1), 1);
    ASSERT_TRUE(Readable(fd, int(kTimeoutMs)));
    loop.RunPass();
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(loop.RemoveWatch(watch));
    // Takes any wake-up the removal left, so that the check below depends on the byte 'd' alone.
    loop.RunPass();
    ASSERT_EQ(write(pipe.fds[1], "d", 1), 1);
    EXPECT_FALSE(Readable(fd, 0)) << "a removed watch no longer wakes the outside loop";

    // Timers: the outside loop is told how long to sleep.
    bool fired = false;
    loop.AddTimer(60000, false, [&] { fired = true; });
    loop.RunPass();
    const int wait = loop.GetTimeToNextTimerMs();
    EXPECT_GT(wait, 59000);
    EXPECT_LE(wait, 60000);
    // Added after the 60-second timer but due first, so the reported wait drops to 0. Both
    // callbacks set the same flag, and only this one can be due in the next pass.
    loop.AddTimer(0, false, [&] { fired = true; });
    EXPECT_EQ(loop.GetTimeToNextTimerMs(), 0);
    loop.RunPass();
    EXPECT_TRUE(fired);

    // Quit is a request the outside loop takes once.
    loop.Quit();
    EXPECT_TRUE(Readable(fd, int(kTimeoutMs)));
    EXPECT_TRUE(loop.TakeQuitRequest());
    EXPECT_FALSE(loop.TakeQuitRequest());
}

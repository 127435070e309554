#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Generous: the tests wait on conditions, never on the clock, so the bound only matters when
// something is broken.
constexpr uint32_t kTimeoutMs = 20000;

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
                    seen[t].push_back(i);
                    ++total;
                });
        });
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
    EXPECT_EQ(trace, "abcd");
    EXPECT_FALSE(loop.Post(CRunLoop::Call()));
}

TEST(RunLoopTest, QuitFromAnotherThreadEndsRun)
{
    CRunLoop loop;
    std::atomic<bool> ran{false};
    loop.Post([&] { ran = true; });
    std::thread quitter([&] {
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
    EXPECT_TRUE(loop.RunUntil([&] { return trace == "ab"; }, kTimeoutMs));
}

TEST(RunLoopTest, OneShotTimerFiresOnceAndIsGone)
{
    CRunLoop loop;
    int fired = 0;
    CRunLoop::Token token = loop.AddTimer(1, false, [&] { ++fired; });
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
        CRunLoop loop;
        CRunLoop::SetMain(&loop);
        EXPECT_EQ(CRunLoop::GetMain(), &loop);
    }
    EXPECT_EQ(CRunLoop::GetMain(), nullptr);
}

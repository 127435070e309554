/*
 * Drives one debug manager from four threads that share a key and a log file, then checks the
 * totals once the threads are joined: no lookup may go uncounted and no log line may be lost or
 * split.
 */
#include "core/foundation/DebugManager.h"

#include "foundation/DebugTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Lookups, changes, listings and log lines from several threads at once: every use is
// counted and every file line arrives whole.
TEST(DebugManagerThreads, LookupsAndLinesFromManyThreads)
{
    // The support folder is set up before the manager is made, because the log is later read from
    // Logs inside it.
    std::filesystem::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("Threads.log");
    manager.SetValue("shared", false, 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&manager, t] {
            std::string own = "own" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(manager.IsKeySet("SHARED"));
                manager.SetValue(own, false, i);
                manager.RemoveKey(own, false);
                manager.Log("thread %d line %d", t, i);
                if (i % 50 == 0)
                    manager.ListKeys("a", "", "");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    double value = 0;
    uint32_t uses = 0;
    manager.GetKeyInfo("shared", false, value, uses);
    // 4 threads times 200 rounds make 800 lookups; neither the SetValue before them nor this
    // GetKeyInfo may add to the count.
    EXPECT_EQ(uses, static_cast<uint32_t>(kThreads * kRounds));
    manager.CloseLogFile();
    std::string text = lgtest::ReadWholeFile(support / "Logs" / "Threads.log");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(text.find("\tthread " + std::to_string(t) + " line " + std::to_string(kRounds - 1) + "\n"),
                  std::string::npos);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // Three more lines come on top of the 800 from the threads, so 803 newlines.
    EXPECT_EQ(lines, 3u + kThreads * kRounds);
}

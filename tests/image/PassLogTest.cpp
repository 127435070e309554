/*
 * Checks that CPassLog::Open hands out one shared log per file name and that Print ends its text
 * with a newline only where one is missing. The tests print through several handles, then read the
 * file back from the logs folder.
 */
#include "core/image/PassLog.h"

#include "support/Files.h"
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

TEST(PassLog, OneFileForEveryHolderOfAName)
{
    std::shared_ptr<CPassLog> a = CPassLog::Open("SharedTest.txt");
    std::shared_ptr<CPassLog> b = CPassLog::Open("SharedTest.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->GetPath(), Paths::LogsFolder() + "/SharedTest.txt");
    // Read back while both handles are open, so printed text must reach the file without a close.
    a->Print("first %d", 1);
    b->Print("second\n");
    b->Print("%s", "");
    EXPECT_EQ(lgtest::ReadFile(a->GetPath()), "first 1\nsecond\n\n");
}

TEST(PassLog, LinesOfParallelPassesStayWhole)
{
    // Tiles of one image log from threads of their own into one file.
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::shared_ptr<CPassLog> log = CPassLog::Open("ParallelTest.txt");
            const std::string filler(200, char('a' + t));
            for (int i = 0; i < kLines; ++i)
                log->Print("tile %d line %d %s", t, i, filler.c_str());
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::istringstream text(lgtest::ReadFile(Paths::LogsFolder() + "/ParallelTest.txt"));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(text, line)) {
        int t = -1, i = -1;
        char tail[256] = {};
        // Torn or mixed lines fail here or in the filler check; lost ones lower the final count of
        // 4 * 300 = 1200.
        ASSERT_EQ(std::sscanf(line.c_str(), "tile %d line %d %255s", &t, &i, tail), 3) << line;
        ASSERT_EQ(std::string(tail), std::string(200, char('a' + t))) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

}  // namespace

// The library's own log: levels, the log file, prefixes and packet dumps.
#include "cordexa/Debug.h"
#include "cordexa/Signals.h"

#include "LogFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Level and log file belong to the library and outlast a test, so each test starts from level 3
// and ends by closing the file and restoring that level. Otherwise one test's settings would leak
// into the next in the same process.
class DebugLog : public ::testing::Test {
protected:
    void SetUp() override { Core::debug_set_level(3); }
    void TearDown() override
    {
        Core::debug_close_file();
        Core::debug_set_level(3);
    }
    // Building this member only fixes a path. No file exists until a test calls Open, which lets
    // some tests run without one.
    cordexa_test::LogFile log{"debug"};
};

TEST_F(DebugLog, NothingIsWrittenAtTheDefaultLevelWithoutAFile)
{
    testing::internal::CaptureStderr();
    Core::debug_print("not shown %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugLog, FileGetsEveryLineAndStandardErrorNone)
{
    log.Open();
    testing::internal::CaptureStderr();
    Core::debug_print("to the file %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string text = log.Read();
    // Searching backwards from position 0 can match only at the very start, so this proves the
    // header comes first in the file.
    EXPECT_EQ(text.rfind("Compile time: ", 0), 0u);
    EXPECT_NE(text.find("Command line: test\r\n\r\n"), std::string::npos);
    EXPECT_NE(text.find("to the file 7\r\n"), std::string::npos);
}

TEST_F(DebugLog, LevelFourReachesStandardError)
{
    Core::debug_set_level(4);
    testing::internal::CaptureStderr();
    Core::debug_print("shown");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] >> shown\r\n"), std::string::npos);
}

TEST_F(DebugLog, ThreadNamesArePaddedAndUnnamedThreadsShowTheirId)
{
    log.Open();
    // Each thread is joined before the file is read, so both lines have been printed by then.
    std::thread([] { Core::debug_print("anonymous"); }).join();
    std::thread([] {
        Core::thread_set_name("WORKER");
        Core::debug_print("named");
    }).join();
    const std::string text = log.Read();
    EXPECT_NE(text.find("[WORKER              ] ["), std::string::npos);
    const size_t anonymous = text.find("anonymous");
    ASSERT_NE(anonymous, std::string::npos);
    // Steps back to the start of the line that holds the word. One more character skips the
    // opening bracket and leaves the name field, which is 20 wide: WORKER plus 14 spaces.
    const size_t lineStart = text.rfind('\n', anonymous) + 1;
    const std::string name = text.substr(lineStart + 1, 20);
    // The id differs from run to run, so one hexadecimal digit in the field is all that can be
    // asked for.
    EXPECT_NE(name.find_first_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DebugLog, FunctionNamesAreCutToFifteenAndLongLinesAreCut)
{
    log.Open();
    Core::debug_print_func(2, "AVeryLongFunctionNameIndeed", "x");
    const std::string longText(3000, 'a');
    Core::debug_print("%s", longText.c_str());
    const std::string text = log.Read();
    EXPECT_NE(text.find("[<2>, AVeryLongFuncti] ["), std::string::npos);
    const size_t start = text.find("aaaa");
    ASSERT_NE(start, std::string::npos);
    const size_t end = text.find("\r\n", start);
    // Measured from the start of the line, because the prefix uses up part of the 1023 characters.
    const size_t lineStart = text.rfind('\n', start) + 1;
    EXPECT_EQ(end - lineStart, 1023u);  // one buffer of 1024 bytes with its terminator
}

TEST_F(DebugLog, PacketDumpShowsHeaderAndAtMostThirtyPayloadBytes)
{
    log.Open();
    vnlm_sig_t packet{};
    packet.id[0] = 4;
    packet.origin = 8;
    packet.destination = 5;
    packet.length = 3;  // below 9: the 8-bit count wraps, the dump still stops at 30
    for (size_t i = 0; i < sizeof packet.body; ++i)
        packet.body[i] = static_cast<uint8_t>(i);
    std::memset(packet.body, 0, 5);  // fragment index 0, message id 0
    Core::debug_print_package("Dump", &packet);
    const std::string text = log.Read();
    EXPECT_NE(text.find("Sgnl Or Ds ID Sq Ln   Payload (up to 30 chars)"), std::string::npos);
    // The last column is the wrapped count: 3 - 9 = -6, which is 250 or fa in eight bits.
    EXPECT_NE(text.find("0004 08 05 00 00 fa"), std::string::npos);
    const size_t payload = text.find("0004 08 05 00 00 fa");
    const std::string line = text.substr(payload, text.find("\r\n", payload) - payload);
    // Skipping two spaces leaves the one that leads each byte, so every byte takes three
    // characters and thirty take 90.
    const std::string bytes = line.substr(line.find("  ") + 2);
    EXPECT_EQ(bytes.size(), 30u * 3);
    // The body begins at packet byte 5, so byte 14 is body[9], which the loop above filled with 9.
    EXPECT_EQ(bytes.substr(0, 6), " 09 0a");  // the payload of a first fragment starts at byte 14
}

TEST_F(DebugLog, SleepZeroYields)
{
    Core::thread_sleep(0);
    const uint32_t before = Core::timestamp_get();
    Core::thread_sleep(2);
    // Unsigned subtraction gives the right difference even if the counter wraps between the two
    // readings.
    EXPECT_GE(static_cast<uint32_t>(Core::timestamp_get() - before), 1u);
}

}  // namespace

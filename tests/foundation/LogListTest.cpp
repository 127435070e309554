/*
 * Checks that a log list keeps each added entry's text, file and thumbnail bytes, and that a debug
 * logger writes its values to a text file as differences. The list test overrides the clock hook,
 * so the entry time is fixed. The logger test reads the file back after the logger's scope has
 * closed.
 */
#include "core/foundation/LogList.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

class CFixedClockLogList : public CLogList {
protected:
    void CurrentTime(CDateTime& time) override { time = CDateTime(2020, 1, 2, 3, 4, 5, 0); }
};

TEST(LogList, EntriesKeepTheirFileAndThumbnail)
{
    CFixedClockLogList list;
    const uint8_t pixels[2 * 1 * 3] = {1, 2, 3, 4, 5, 6};
    CFileSpec file("/tmp/capture.3fr", true);
    EXPECT_EQ(list.Add(7, "captured", &file, 2, 1, pixels), 0u);
    list.SetText("detail", true);
    EXPECT_EQ(list.Add(8, "second", nullptr, 0, 0, nullptr), 1u);
    CLogList::sEntry first = list.GetEntry(0);
    EXPECT_EQ(first.code, 7);
    EXPECT_EQ(first.text, "captured");
    EXPECT_EQ(first.time.GetYear(), 2020);
    ASSERT_NE(first.file, nullptr);
    EXPECT_EQ(first.file->GetFullPath(), "/tmp/capture.3fr");
    ASSERT_NE(first.thumbnail, nullptr);
    EXPECT_EQ(*first.thumbnail, std::vector<uint8_t>(pixels, pixels + 6));
    CLogList::sEntry second = list.GetEntry(1);
    EXPECT_EQ(second.file, nullptr);
    EXPECT_EQ(second.thumbnail, nullptr);
    EXPECT_TRUE(second.secondText.empty());  // Add empties the second text
    // Index 5 is past the two entries; the result is an entry with code 0, not a failure.
    EXPECT_EQ(list.GetEntry(5).code, 0);
}

TEST(DebugLogger, WritesDifferencesToTheFirstValue)
{
    InitStreamFactory();
    const std::string path = GetSupportFolderSpec().GetFullPath() + "/timing.txt";
    {
        CDebugLogger logger("timing.txt");
        logger.Add(100, "a");
        logger.Add(130, "b");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Both are relative to 100: 100 - 100 = 0, 130 - 100 = 30.
    EXPECT_EQ(text.str(), "a: 0\nb: 30\n");
}

}  // namespace

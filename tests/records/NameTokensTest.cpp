// Names built from token lists: the token keys of the English strings, the counter text, name
// building with its safe characters, the highest counter among existing names, and the two
// namers (capture and export) with their valid indices and source-name splitting.

#include "core/records/CaptureNameHandler.h"
#include "core/records/ExportNameHandler.h"

#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "records/RecordTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds names with the capture and export namers from token lists and compares them with literal
// text. MakeName gives the tokens their values from the date, job name, counter or source file,
// joins the list's elements with unfit characters replaced, and moves the counter on when
// fAutoIncrement is set. HighestCounter goes the other way and reads the number back out of
// existing names. The log is shared between tests, so SetUp clears it after creating the
// factories; messages left from earlier work cannot then satisfy LogContains.
class NameTokensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        CreateMessageFactory();
        gDebugManager->ClearLogLines();
    }
};

// The capture namer as the capture flow's start-up configures it.
CCaptureNameHandler StartupNamer()
{
    CCaptureNameHandler namer;
    namer.fJobName = "LRJob";
    namer.fTokens = {"Job Name", "_", "Sequence"};
    return namer;
}

TEST_F(NameTokensTest, TokenKeysAreTheEnglishTextsUniqueAndSafe)
{
    CExportNameHandler namer;
    std::set<std::string> keys;
    for (int32_t i = 0; i < CTokenNameHandler::kTokenCount; ++i) {
        const std::string key = namer.GetTokenName(i);
        EXPECT_FALSE(key.empty()) << i;
        EXPECT_EQ(key.find_first_of(":/"), std::string::npos) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_EQ(namer.GetTokenName(3), "Job Name");
    EXPECT_EQ(namer.GetTokenName(5), "Sequence");
    // Display texts are registered under the keys.
    EXPECT_EQ(namer.TranslateToken("Sequence", false), "Sequence");
    EXPECT_EQ(namer.TranslateToken("Job Name", true), "Job Name");
}

// The number is padded with zeros to the width and not cut when longer: width 4 gives 0007 but
// also 10000. A width of zero or less pads nothing, and there the number 0 becomes an empty text
// while 12 stays 12.
TEST(CounterText, DigitsAndNumbers)
{
    const struct {
        int32_t digits;
        int64_t number;
        const char* text;
    } cases[] = {
        {4, 7, "0007"}, {4, 9999, "9999"}, {4, 10000, "10000"}, {6, 1234, "001234"}, {0, 0, ""},
        {0, 12, "12"},  {-3, 0, ""},       {-3, 5, "5"},         {1, 0, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCounterText(c.number, c.digits), c.text) << c.digits << " " << c.number;
    // A width from a settings file that no file name could hold is not allocated.
    EXPECT_EQ(FormatCounterText(1, INT32_MAX).size(), 255u);
}

// Literal elements and job names both have their characters replaced: a colon becomes a dot, and a
// slash, line break, tab or delete character becomes a dash.
TEST_F(NameTokensTest, ElementsAreCopiedSafely)
{
    const struct {
        std::vector<std::string> tokens;
        std::string jobName;
        std::string name;
    } cases[] = {
        {{"a:b/c"}, "", "a.b-c"},
        {{"Date"}, "", ""},                      // set by the namer, empty without a date
        {{"Capture Date"}, "", "Capture Date"},  // never set by this namer: copied as its key
        {{"Job Name", "-", "Job Name"}, "x:y", "x.y-x.y"},
        {{"Job Name"}, "line\nbreak\ttab\x7F", "line-break-tab-"},
        {{}, "LRJob", ""},
    };
    for (const auto& c : cases) {
        CCaptureNameHandler namer;
        namer.fTokens = c.tokens;
        namer.fAutoIncrement = false;
        EXPECT_EQ(namer.MakeName(c.jobName, nullptr), c.name) << c.jobName;
    }
}

TEST_F(NameTokensTest, StartupListNumbersCaptures)
{
    CCaptureNameHandler namer = StartupNamer();
    namer.fSequenceCounter = 12;
    // The counter is used first and advanced afterwards: 12 appears in the name and 13 is stored.
    EXPECT_EQ(namer.MakeName(nullptr), "LRJob_0012");
    EXPECT_EQ(namer.fSequenceCounter, 13);

    // A fresh namer has taken counter value 0 in its constructor.
    CCaptureNameHandler fresh = StartupNamer();
    EXPECT_EQ(fresh.MakeName(nullptr), "LRJob_0001");

    // The call before left the counter at 2; without auto-increment it stays there and the name
    // repeats.
    fresh.fAutoIncrement = false;
    EXPECT_EQ(fresh.MakeName(nullptr), "LRJob_0002");
    EXPECT_EQ(fresh.MakeName(nullptr), "LRJob_0002");

    // The counter stops at the largest number instead of wrapping.
    fresh.fAutoIncrement = true;
    fresh.fSequenceCounter = INT32_MAX;
    EXPECT_EQ(fresh.MakeName(nullptr), "LRJob_2147483647");
    EXPECT_EQ(fresh.MakeName(nullptr), "LRJob_2147483647");
}

// Date format 5 takes the custom text. Its slashes and colon come back as dashes and a dot, so the
// replacement also covers formatted dates. Date format 0 with time format 1 leaves only the time.
TEST_F(NameTokensTest, DatesComeThroughTheFormatterSafely)
{
    CCaptureNameHandler namer;
    namer.fTokens = {"Date"};
    namer.fAutoIncrement = false;
    CDateTime date(2026, 12, 14, 5, 32, 9, CDateTime::kNoGMTOffset);
    namer.fDateFormat = 5;
    namer.fCustomDateFormat = "YYYY/MM/DD h:mm";
    EXPECT_EQ(namer.MakeName("", &date), "2026-12-14 5.32");
    namer.fDateFormat = 0;
    namer.fTimeFormat = 1;
    EXPECT_EQ(namer.MakeName("", &date), "05.32");
}

// A name counts only if its text around the sequence matches the tokens and the sequence has
// exactly fSequenceDigits digits. At width 3, 007 and 012 count, 1000 is too long, 0x9 is not a
// number and XRJob is the wrong job name, which leaves 12.
TEST_F(NameTokensTest, HighestCounterCountsOnlyNamesOfTheFullWidth)
{
    CCaptureNameHandler namer = StartupNamer();
    namer.SetTokenValue(CTokenNameHandler::kJobName, "LRJob");
    namer.fSequenceDigits = 3;
    const std::vector<std::string> names = {"LRJob_007", "LRJob_012", "LRJob_1000", "other", "LRJob_0x9", "XRJob_999"};
    EXPECT_EQ(namer.HighestCounter(names), 12);
    EXPECT_EQ(namer.HighestCounter({}), 0);

    // With a suffix after the sequence, and without a sequence token at all.
    namer.fTokens = {"Job Name", "_", "Sequence", "-x"};
    // 042 is higher but lacks the suffix, so 41 wins.
    EXPECT_EQ(namer.HighestCounter({"LRJob_041-x", "LRJob_042", "LRJob_040-x"}), 41);
    namer.fTokens = {"Job Name", "_"};
    EXPECT_EQ(namer.HighestCounter(names), 0);

    // A width of more digits than 32 bits hold saturates instead of overflowing.
    namer.fTokens = {"Sequence"};
    namer.fSequenceDigits = 12;
    EXPECT_EQ(namer.HighestCounter({"000000000042", "999999999999"}), INT32_MAX);
}

TEST_F(NameTokensTest, TranslateAndValueListing)
{
    CCaptureNameHandler namer = StartupNamer();
    namer.MakeName(nullptr);
    for (bool toKey : {true, false})
        EXPECT_EQ(namer.TranslateToken("no such token", toKey), "no such token");
    EXPECT_EQ(namer.TranslateToken("", true), "");
    // MakeName stored Date, Job Name and Sequence, the Date even though none was given. Index 3 is
    // one past the end and gives an empty key.
    EXPECT_EQ(namer.GetValueCount(), 3);
    EXPECT_EQ(namer.GetValueKey(0, false), "Date");  // map order
    EXPECT_EQ(namer.GetValueKey(3, false), "");
    EXPECT_TRUE(namer.HasValue("Sequence"));
    EXPECT_FALSE(namer.HasValue("Base Name"));
    EXPECT_TRUE(namer.UsesSequenceToken());
    namer.SetValue("Custom", "v");
    EXPECT_EQ(namer.GetTokenValue("Custom"), "v");

    // Copies are whole.
    CCaptureNameHandler copy;
    copy = namer;
    EXPECT_EQ(copy.fTokens, namer.fTokens);
    EXPECT_EQ(copy.fTokenValues, namer.fTokenValues);
    // Both give LRJob_0002: the copy carries its own counter, so naming with one does not advance
    // the other.
    EXPECT_EQ(copy.MakeName(nullptr), namer.MakeName(nullptr));
}

// Index 2 is a real token that the capture namer does not support, so the log can name it; -1 has
// no text, which leaves the gap before the dash.
TEST_F(NameTokensTest, InvalidIndicesGiveEmptyKeysAndLog)
{
    CCaptureNameHandler capture;
    EXPECT_EQ(capture.GetTokenName(2), "");
    EXPECT_TRUE(lgtest::LogContains("Attempt to use invalid token in CaptureNameHandler: Capture Date - key no: 2"));
    EXPECT_EQ(capture.GetTokenName(-1), "");
    EXPECT_TRUE(lgtest::LogContains("Attempt to use invalid token in CaptureNameHandler:  - key no: -1"));
    capture.fTokens = {"Base Name"};
    EXPECT_FALSE(capture.UsesToken(0));

    CExportNameHandler exporter;
    EXPECT_EQ(exporter.GetTokenName(7), "");
    EXPECT_TRUE(lgtest::LogContains("Attempt to use invalid token in ExportNameHandler:  - key no: 7"));
    EXPECT_TRUE(lgtest::LogContains("Missing localizable string: NameTokens#7"));
    // Valid export indices are 0 to 6. Setting a value at 7 adds nothing to the seven values this
    // namer holds before a name is made.
    exporter.SetTokenValue(7, "ignored");
    EXPECT_EQ(exporter.GetValueCount(), 7);
}

// The digits at the end of the source name become the number, rewritten to fSequenceDigits, and
// separators before them are dropped from the base: Studio shoot - 017 gives Studio shoot and
// 0017. Without digits the number is 0, and one too large for 32 bits stops at 2147483647.
TEST_F(NameTokensTest, ExportNamesSplitTheSourceName)
{
    const struct {
        const char* path;
        int32_t digits;
        const char* base;
        const char* number;
        const char* whole;
    } cases[] = {
        {"/shoot/B0001234.3FR", 4, "B", "1234", "B0001234"},
        {"/shoot/B0001234.3FR", 6, "B", "001234", "B0001234"},
        {"/shoot/Studio shoot - 017.fff", 4, "Studio shoot", "0017", "Studio shoot - 017"},
        {"/shoot/0042.fff", 4, "", "0042", "0042"},
        {"/shoot/Take_-_.fff", 4, "Take", "0000", "Take_-_"},
        {"/shoot/Odd,;:!. 9.tif", 2, "Odd", "09", "Odd,;.!. 9"},  // the whole name made safe
        {"/shoot/X99999999999.3fr", 4, "X", "2147483647", "X99999999999"},
        {"/shoot/NoExt", 4, "NoExt", "0000", "NoExt"},
    };
    for (const auto& c : cases) {
        RecordTest::sFakeRawFile file;
        file.baseName = CFileSpec(c.path, true).ActualName(false);
        CExportNameHandler namer;
        namer.fSequenceDigits = c.digits;
        namer.fTokens = {"Base Name", "|", "Source Number", "|", "File Name"};
        EXPECT_EQ(namer.MakeName(&file, nullptr), std::string(c.base) + "|" + c.number + "|" + c.whole) << c.path;
    }
}

// The second call reuses the namer with no file or date, so dates left over from the first call
// would show in the name.
TEST_F(NameTokensTest, ExportNamesTakeDatesJobAndCounter)
{
    RecordTest::sFakeRawFile file;
    file.baseName = "B0001234";
    file.captureDate = CDateTime(2024, 5, 6, 7, 8, 9, CDateTime::kNoGMTOffset);
    CDateTime given(2026, 1, 2, 3, 4, 5, CDateTime::kNoGMTOffset);
    CExportNameHandler namer;
    namer.fDateFormat = 5;
    namer.fCustomDateFormat = "YYMMDD";
    namer.fJobName = "Job/7";
    namer.fTokens = {"Capture Date", "_", "Date", "_", "Job Name", "_", "Sequence"};
    EXPECT_EQ(namer.MakeName(&file, &given), "240506_260102_Job-7_0001");
    // Without a file or a date their tokens are empty; the counter goes on.
    EXPECT_EQ(namer.MakeName(nullptr, nullptr), "__Job-7_0002");
}

}  // namespace

/*
 * Tests CDebugManager below the command level: storing and reading keys, number parsing and
 * formatting, key files, automatic loading at startup, and the log in memory and on disk. A
 * typical file test takes a fresh support folder, acts through one manager and then inspects the
 * files or reads them with a second manager, so that nothing passes by memory alone. The log file
 * has to be closed before its text is read. Two tests use the global gDebugManager; the others
 * make their own.
 */
#include "core/foundation/DebugManager.h"

#include "core/foundation/StreamFactory.h"
#include "foundation/DebugTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A closing newline adds no empty line at the end, but empty lines before it are kept: "\n\na\n"
// gives "", "" and "a". The log tests rely on this when they count lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Works on its own copy of the spec and returns that with write access, which the tests set before
// they save keys.
CFileSpec Writable(CFileSpec spec)
{
    spec.SetAccess(CFileSpec::kReadWrite);
    return spec;
}

}  // namespace

TEST(DebugKeys, NamesAreCaseInsensitiveAsAscii)
{
    struct Case {
        const char* stored;
        const char* asked;
        bool found;
    };
    // Only ASCII letters are folded. C3 84 and C3 A4 are the UTF-8 forms of a capital and a small
    // a-umlaut, and they remain two different keys, while the x after them matches X.
    const Case cases[] = {
        {"LogNr", "lognr", true},   {"LogNr", "LOGNR", true},    {"lognr", "LogNr", true},
        {"LogNr", "lognr2", false}, {"\xC3\x84x", "\xC3\x84X", true},  // non-ASCII bytes are kept as they are
        {"\xC3\x84x", "\xC3\xA4x", false},
    };
    for (const Case& c : cases) {
        CDebugManager manager("unused.log");
        manager.SetValue(c.stored, false, 1);
        EXPECT_EQ(manager.IsKeySet(c.asked), c.found) << c.stored << " / " << c.asked;
    }
    CDebugManager manager("unused.log");
    manager.SetValue("LogNr", false, 2);
    EXPECT_TRUE(manager.HasKey("lognr", false));
    // The listing shows the stored form of the name, which is lower case however it was set.
    manager.ListKeys("a", "", "");
    EXPECT_EQ(manager.GetLogLines().back().substr(0, 10), "     lognr");
}

TEST(DebugKeys, IntegerReadsRoundHalfAwayFromZero)
{
    struct Case {
        double value;
        int expected;
    };
    // The negative halves are the telling rows: adding 0.5 and cutting off would turn -2.5 into
    // -2, not -3.
    const Case cases[] = {{2.5, 3}, {-2.5, -3}, {0.4, 0}, {-0.4, 0}, {1.49, 1}, {-1.5, -2}, {0, 0}, {7, 7}};
    for (const Case& c : cases) {
        CDebugManager manager("unused.log");
        manager.SetValue("n", false, c.value);
        // The default 99 isn't among the expected numbers, so a key that wasn't found can't pass
        // for a correct value.
        EXPECT_EQ(manager.GetInt("n", 99), c.expected) << c.value;
        int looked = 99;
        EXPECT_TRUE(manager.LookupInt("N", looked));
        EXPECT_EQ(looked, c.expected) << c.value;
    }
    CDebugManager manager("unused.log");
    int untouched = 5;
    EXPECT_EQ(manager.GetInt("absent", 99), 99);
    // A key that isn't there leaves the caller's variable alone, so the 5 must survive.
    EXPECT_FALSE(manager.FindInt("absent", untouched));
    EXPECT_EQ(untouched, 5);
}

TEST(DebugKeys, AKeyWithValueZeroIsSetAndUsesAreCounted)
{
    CDebugManager manager("unused.log");
    double value = 0;
    uint32_t uses = 0;
    manager.SetValue("zero", false, 0);
    // The default of 42 tells a key set to 0 apart from a missing key: the first gives 0, the
    // second 42.
    EXPECT_EQ(manager.GetDouble("zero", 42), 0);
    manager.GetKeyInfo("zero", false, value, uses);
    EXPECT_EQ(uses, 2u);  // GetDouble asks twice on a hit
    manager.IsKeySet("ZERO");
    // GetKeyInfo itself adds no use: the count goes from 2 to 3 through the one IsKeySet call in
    // between.
    manager.GetKeyInfo("zero", false, value, uses);
    EXPECT_EQ(uses, 3u);
    manager.SetValue("zero", false, 1);  // setting again starts the count afresh
    manager.GetKeyInfo("zero", false, value, uses);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(uses, 0u);
    EXPECT_EQ(manager.GetDouble("missing", 42), 42);
    manager.GetKeyInfo("missing", false, value, uses);
    EXPECT_EQ(value, CDebugManager::kNoValue);
    manager.GetKeyInfo("autosave", false, value, uses);
    EXPECT_EQ(value, CDebugManager::kNoValue);
}

TEST(DebugKeys, ParseNumberReadsDigitsAndSeparators)
{
    struct Case {
        const char* text;
        double expected;
    };
    // Comma and point both separate decimals, and other characters are skipped, so "1 2" reads as
    // 12. A single minus in front negates, while "--3" and "3-" both give 3. Nine decimals are
    // read, but a tenth makes the whole number 0.
    const Case cases[] = {
        {"1,5", 1.5},  {"1.5", 1.5},        {"abc1.5x", 1.5},      {"", 0},           {"x", 0},
        {"-3", -3},    {"--3", 3},          {"3-", 3},             {"-1,5", -1.5},    {"12", 12},
        {"0.123456789", 0.123456789},       {"0.1234567891", 0},   {"-0.1234567891", 0}, {"1 2", 12},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(CDebugManager::ParseNumber(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DebugKeys, FormatValueWritesADecimalComma)
{
    struct Case {
        double value;
        const char* expected;
    };
    // Up to ten decimals are written, without closing zeros and without an exponent: 1e-10 still
    // shows as 0,0000000001, while 1e-11 becomes 0.
    const Case cases[] = {
        {1.5, "1,5"}, {2, "2"},   {0.125, "0,125"}, {-0.5, "-0,5"}, {1e-11, "0"},        {0, "0"},
        {0.1, "0,1"}, {10, "10"}, {-2, "-2"},       {123.25, "123,25"}, {1e6, "1000000"}, {0.0000000001, "0,0000000001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDebugManager::FormatValue(c.value), c.expected) << c.value;
}

TEST(DebugKeys, KeyLinesPadToColumnsThirtyAndFifty)
{
    struct Case {
        std::string name;
        CDebugManager::sKeyEntry entry;
        std::string expected;
    };
    const std::string longName(40, 'k');
    // The value starts at column 30 and the count at column 50, so "2" is followed by 19 spaces. A
    // name longer than 30 characters gets five spaces instead, and so does its count: those five
    // and the three in front of "Ref count" make the eight in the fourth row. The automatic flag
    // autosave shows neither value nor count.
    const Case cases[] = {
        {"lognr", {2, 0}, "lognr" + std::string(25, ' ') + "2"},
        {"lognr", {2, 2}, "lognr" + std::string(25, ' ') + "2" + std::string(19, ' ') + "   Ref count: 2"},
        {longName, {1.5, 0}, longName + "     1,5"},
        {longName, {1, 7}, longName + "     1" + "        Ref count: 7"},
        {"autosave", {1, 3}, "autosave"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDebugManager::FormatKeyLine(c.name, c.entry), c.expected) << c.name;
}

TEST(DebugKeyFiles, SaveAndLoadRoundTrip)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager writer("unused.log");
    writer.SetValue("LogNr", false, 2);
    writer.SetValue("Smp", false, -1.5);
    EXPECT_TRUE(writer.SaveKeys(Writable(GetDebugKeysSpec())));
    std::string xml = lgtest::ReadWholeFile(support / "DebugKeys.xml");
    EXPECT_NE(xml.find("<key>lognr</key>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>smp</key>"), std::string::npos) << xml;
    // No temporary file may stay behind after a successful save.
    EXPECT_FALSE(fs::exists(support / "DebugKeys.xml.tmp"));

    CDebugManager reader("unused.log");
    reader.SetValue("old", false, 1);
    // Passing false replaces the active keys, so "old" has to go. The log shows the order: first
    // the file is named, then the old keys are cleared.
    EXPECT_TRUE(reader.LoadKeys(GetDebugKeysSpec(), false));
    EXPECT_FALSE(reader.HasKey("old", false));
    EXPECT_EQ(reader.GetDouble("lognr", 0), 2);
    EXPECT_EQ(reader.GetDouble("smp", 0), -1.5);
    const std::vector<std::string> lines = reader.GetLogLines();
    EXPECT_EQ(lines.front(), "Loading keys from file: " + (support / "DebugKeys.xml").string());
    EXPECT_EQ(lines[1], "Debug setting cleared");
}

TEST(DebugKeyFiles, LoadingAnEmptyFileStillClearsAndAMissingOneChangesNothing)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager empty("unused.log");
    EXPECT_FALSE(empty.SaveKeys(Writable(GetDebugKeysSpec())));  // nothing to write, but the file is made
    ASSERT_TRUE(fs::exists(support / "DebugKeys.xml"));

    CDebugManager manager("unused.log");
    manager.SetValue("kept", false, 1);
    // A false result doesn't say whether the keys changed. A missing file and one that can't be
    // parsed both leave them alone, while a readable file without keys clears them and returns
    // false as well.
    EXPECT_FALSE(manager.LoadKeys(GetAutoLoadKeysSpec(), false));
    EXPECT_TRUE(manager.HasKey("kept", false));
    EXPECT_EQ(manager.GetLogLines().back(), "File not found: " + (support / "DebugKeysAutoLoad.xml").string());

    EXPECT_FALSE(manager.LoadKeys(GetDebugKeysSpec(), false));
    EXPECT_FALSE(manager.HasKey("kept", false));

    std::ofstream(support / "DebugKeysAutoLoad.xml") << "not a property list";
    manager.SetValue("kept", false, 1);
    EXPECT_FALSE(manager.LoadKeys(GetAutoLoadKeysSpec(), false));
    EXPECT_TRUE(manager.HasKey("kept", false));
}

TEST(DebugKeyFiles, OldAutoLoadFileIsMigrated)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager writer("unused.log");
    writer.SetValue("LogNr", false, 2);
    ASSERT_TRUE(writer.SaveKeys(Writable(GetAutoLoadKeysSpec())));

    CDebugManager manager("unused.log");
    bool requested = false;
    // Reading the old file writes its keys to DebugKeys.xml together with an added "autoload" key
    // and then deletes the old file. That added key is how the next start knows that loading was
    // requested.
    EXPECT_TRUE(manager.ReadAutoLoadKeys(requested));
    EXPECT_TRUE(requested);
    EXPECT_FALSE(fs::exists(support / "DebugKeysAutoLoad.xml"));
    std::string xml = lgtest::ReadWholeFile(support / "DebugKeys.xml");
    EXPECT_NE(xml.find("<key>autoload</key>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>lognr</key>"), std::string::npos) << xml;
    // The keys land in the auto-load table only; reading them doesn't make them active.
    EXPECT_TRUE(manager.HasKey("lognr", true));
    EXPECT_FALSE(manager.HasKey("lognr", false));

    // The next start reads the new file.
    CDebugManager next("unused.log");
    EXPECT_TRUE(next.ReadAutoLoadKeys(requested));
    EXPECT_TRUE(requested);
    EXPECT_TRUE(next.HasKey("autoload", true));
}

TEST(DebugKeyFiles, StartupAutoLoadAsksUnlessACalibrationFileIsPresent)
{
    fs::path support = lgtest::FreshSupportFolder();
    {
        CDebugManager writer("unused.log");
        writer.SetValue("LogNr", false, 2);
        // The presence of this key is what requests loading; its value 0 doesn't switch it off.
        writer.SetValue("autoload", false, 0);
        ASSERT_TRUE(writer.SaveKeys(Writable(GetDebugKeysSpec())));
    }
    struct Case {
        bool calibrationFile;
        bool answer;
        bool expectAsked;
        bool expectLoaded;
    };
    // The row with the calibration file has to stay last, because the file it creates isn't
    // removed inside the loop and would let later rows load without asking.
    const Case cases[] = {{false, false, true, false}, {false, true, true, true}, {true, false, false, true}};
    for (const Case& c : cases) {
        if (c.calibrationFile)
            std::ofstream(support / "Calibration.Txt") << "x";
        CDebugManager manager("unused.log");
        bool asked = false;
        manager.SetAutoLoadConfirmation([&] {
            asked = true;
            return c.answer;
        });
        manager.RunStartupAutoLoad();
        EXPECT_EQ(asked, c.expectAsked);
        EXPECT_EQ(manager.HasKey("lognr", false), c.expectLoaded);
        // The "autoload" key is a marker for the loader and doesn't become an active key, even
        // when the others do.
        EXPECT_FALSE(manager.HasKey("autoload", false));
    }
    CDebugManager unanswered("unused.log");
    // The calibration file from the last row has to go first, or the keys would load without a
    // question. With no confirmation function set, the answer counts as no.
    fs::remove(support / "Calibration.Txt");
    unanswered.RunStartupAutoLoad();
    EXPECT_FALSE(unanswered.HasKey("lognr", false));
}

TEST(DebugKeyFiles, AutoLoadKeysAreEditedAndSaved)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("unused.log");
    EXPECT_TRUE(manager.SetAutoLoadValue("DumpCW", 1));
    EXPECT_TRUE(manager.SetAutoLoadValue("autoload", 0));
    // The filter ignores case, and an empty filter returns the whole table.
    CDebugManager::KeyMap table = manager.GetAutoLoadKeys("DUMP");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "dumpcw");
    // The marker key reads back as kNoValue, although it was set to 0 two calls earlier.
    EXPECT_EQ(manager.GetAutoLoadKeys("")["autoload"].value, CDebugManager::kNoValue);
    EXPECT_TRUE(manager.RemoveAutoLoadKey("dumpcw"));
    EXPECT_FALSE(manager.RemoveAutoLoadKey("dumpcw"));
    // Removing a key updates the file at once, with no separate save.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "DebugKeys.xml").find("dumpcw"), std::string::npos);
}

TEST(Log, FileBeginsWithTheRunHeaderAndLinesCarryATimeStamp)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("Test.log");
    manager.Log("first %d", 1);
    manager.Log("second");
    manager.CloseLogFile();
    std::vector<std::string> lines = SplitLines(lgtest::ReadWholeFile(support / "Logs" / "Test.log"));
    // Two empty lines and the version line open the run, followed by the two logged texts. The
    // version line's time stamp has no milliseconds; the others have three digits.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::string zone = R"( [+-]\d{4})";
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + zone + "\tlumigrade version [0-9.]+"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + R"(\.\d{3})" + zone + "\tfirst 1"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(stamp + R"(\.\d{3})" + zone + "\tsecond"))) << lines[4];

    // Later lines of the run get no header, also after the file was closed and opened again.
    manager.Log("third");
    manager.CloseLogFile();
    lines = SplitLines(lgtest::ReadWholeFile(support / "Logs" / "Test.log"));
    // Six lines mean that reopening appended to the file and wrote no second header.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[5].find("\tthird"), std::string::npos);
}

TEST(Log, TraceReachesTheFileOnlyWithAutoSave)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("Trace.log");
    manager.Trace("quiet");
    // Without autosave the text reaches the list in memory, and the log file isn't even created.
    EXPECT_FALSE(fs::exists(support / "Logs" / "Trace.log"));
    EXPECT_EQ(manager.GetLogLines().back(), "quiet");
    manager.ExecuteCommand("set autosave");
    manager.Trace("saved");
    manager.CloseLogFile();
    std::string text = lgtest::ReadWholeFile(support / "Logs" / "Trace.log");
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    EXPECT_NE(text.find("\tsaved\n"), std::string::npos);
}

TEST(Log, APercentSignInAnArgumentReachesTheFileUnchanged)
{
    fs::path support = lgtest::FreshSupportFolder();
    // The argument must be formatted only once. If the finished text were used as a format again,
    // its %d, %s and %n would ask for arguments that don't exist.
    const std::string tricky = "100% done %d %s %n";
    DebugLog("value: %s", tricky.c_str());
    gDebugManager->CloseLogFile();
    std::string text = lgtest::ReadWholeFile(support / "Logs" / "Lumigrade.log");
    EXPECT_NE(text.find("\tvalue: " + tricky + "\n"), std::string::npos) << text;
    EXPECT_EQ(gDebugManager->GetLogLines().back(), "value: " + tricky);
}

TEST(Log, LongTextsAreCutTo999Bytes)
{
    CDebugManager manager("unused.log");
    manager.AddFormattedLine("%s", std::string(2000, 'x').c_str());
    EXPECT_EQ(manager.GetLogLines().back().size(), 999u);
}

TEST(Log, TheListKeepsTheNewest500Lines)
{
    CDebugManager manager("unused.log");
    for (int i = 1; i <= 501; ++i)
        manager.AddLine("line " + std::to_string(i));
    std::vector<std::string> lines = manager.GetLogLines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 501");
}

TEST(Log, FileIsRotatedPastTheSizeLimit)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("Big.log");
    const std::string text(900, 'r');
    // The count is worked out from the text alone, but each line in the file also carries a time
    // stamp, a tab and a newline, about 931 bytes for 900 of text. Together with the ten extra
    // lines this takes the output past the limit.
    const uint64_t lines = CDebugManager::kMaxLogFileSize / text.size() + 10;
    for (uint64_t i = 0; i < lines; ++i)
        manager.Log("%s", text.c_str());
    manager.Log("last line");
    manager.CloseLogFile();
    fs::path current = support / "Logs" / "Big.log";
    fs::path older = support / "Logs" / "Big.log.1";
    ASSERT_TRUE(fs::exists(older));
    // The old file may not exceed the limit, so the switch has to come before the line that would
    // cross it.
    EXPECT_LE(fs::file_size(older), CDebugManager::kMaxLogFileSize);
    EXPECT_LT(fs::file_size(current), CDebugManager::kMaxLogFileSize);
    std::vector<std::string> fresh = SplitLines(lgtest::ReadWholeFile(current));
    // Guards the indexing below: two empty lines, the version line and at least one text. Unlike a
    // reopened file, a rotated one gets the header again.
    ASSERT_GE(fresh.size(), 4u);
    EXPECT_EQ(fresh[0], "");
    EXPECT_NE(fresh[2].find("\tlumigrade version "), std::string::npos);
    EXPECT_NE(fresh.back().find("\tlast line"), std::string::npos);
}

TEST(Log, CallbackIsToldUnlessNoAutoRefresh)
{
    // Static, so that the lambda can reach it without a capture. It is set to 0 again below
    // because a static keeps its value if the test is repeated in one run.
    static int calls = 0;
    calls = 0;
    CDebugManager manager("unused.log");
    manager.SetLogCallback([](uint64_t data, int code, const char*, void*) { return calls += (data == 7 && code == 0); }, 7);
    // Setting the callback already calls it once, before a line is added.
    EXPECT_EQ(calls, 1);
    manager.AddLine("a");
    EXPECT_EQ(calls, 2);
    manager.ExecuteCommand("set noautorefresh");
    // Taken after the command, because the command writes a reply line of its own.
    int before = calls;
    manager.AddLine("b");
    EXPECT_EQ(calls, before);
    EXPECT_TRUE(manager.IsNoAutoRefreshOn());
}

TEST(Log, SaveLogWritesEachLineWithZeroCrLf)
{
    fs::path support = lgtest::FreshSupportFolder();
    CDebugManager manager("unused.log");
    CFileSpec target((support / "DebugLog.txt").string().c_str(), CFileSpec::kReadWrite);
    // An empty log returns 0 but still creates the file, a written one returns 1, and a file that
    // can't be opened gives -1.
    EXPECT_EQ(manager.SaveLog(target, false), 0);
    EXPECT_EQ(fs::file_size(support / "DebugLog.txt"), 0u);

    manager.AddLine("a");
    manager.AddLine("bc");
    EXPECT_EQ(manager.SaveLog(target, false), 1);
    // Each line costs its length plus three bytes: 4 for "a" and 5 for "bc", 9 in all.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "DebugLog.txt"), std::string("a\0\r\nbc\0\r\n", 9));
    // Saving moves the lines out of the visible list, which then holds only the message. They stay
    // reachable through GetSavedLine, where an index past the end gives an empty string.
    EXPECT_EQ(manager.GetLogLines(), std::vector<std::string>{"Log saved in: " + target.GetFullPath()});
    EXPECT_EQ(manager.GetSavedLine(1), "bc");
    EXPECT_EQ(manager.GetSavedLine(2), "");

    // Saved lines stay: the next save writes them again, after the "Log saved in" line moved too.
    EXPECT_EQ(manager.SaveLog(target, false), 1);
    // The 9 bytes from before come first, then the message line: 14 characters of "Log saved in:
    // ", the path, and 3 closing bytes, which makes the 17.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "DebugLog.txt").size(), 9u + target.GetFullPath().size() + 17u);
    manager.ClearSavedLines();
    EXPECT_EQ(manager.GetSavedLine(0), "");

    CFileSpec unwritable((support / "missing" / "x.txt").string().c_str(), CFileSpec::kReadWrite);
    EXPECT_EQ(manager.SaveLog(unwritable, false), -1);
    EXPECT_EQ(manager.GetLogLines().back(), "File not found: " + unwritable.GetFullPath());
}

TEST(Log, LaunchLogsAndSetsUnthreaded)
{
    fs::path support = lgtest::FreshSupportFolder();
    LaunchDebugManager(nullptr);
    EXPECT_TRUE(gDebugManager->HasKey("ksUnthreaded", false));
    gDebugManager->CloseLogFile();
    EXPECT_NE(lgtest::ReadWholeFile(support / "Logs" / "Lumigrade.log").find("\tLaunching\n"), std::string::npos);
    // The launch acts on the global manager, so the key has to be removed again or later tests
    // would find it set.
    gDebugManager->RemoveKey("ksunthreaded", false);
}

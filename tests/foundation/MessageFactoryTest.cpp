/*
 * Exercises message lookup, script expansion, message groups and the start-up creation of the
 * global factory. The fixture writes an English and a German strings file to a temporary folder,
 * loads both into a factory and gives it a presenter that records instead of showing anything.
 * Most lookups are checked twice, by the returned text and by the lines in the log of
 * gDebugManager. That log is shared by the whole process, so it has to be cleared before a check
 * that a line is absent or newly written. The creation tests work on the global gMessageFactory
 * and therefore depend on it not having been set before.
 */
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/MessageGroup.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using lgtest::LogContains;

// The UTF-8 byte order mark, which SetUp puts at the head of both strings files.
const std::string kMark = "\xEF\xBB\xBF";

// Records what would have been put before the user.
class CRecordingPresenter : public CAlertPresenter {
public:
    void Alert(const std::string& text) override { alerts.push_back(text); }
    int AlertWithButtons(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        // The texts are not recorded here; the alert test only looks for this 0 coming back
        // through the factory.
        return 0;
    }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
    bool Confirm(const std::string& text) override
    {
        // Recorded before the answer is given, so a refused question appears in the list as well.
        questions.push_back(text);
        return answer;
    }
    std::vector<std::string> alerts;
    std::vector<std::string> questions;
    bool answer = true;
};

// A factory that reads its two strings files from a test folder.
class CTestFactory : public CMessageFactory {
public:
    explicit CTestFactory(std::string folder) : folder_(std::move(folder)) {}
    CFileSpec GetStringsFile(bool preferred) override
    {
        // The flag alone picks the file, so the language set on the machine has no influence on
        // which texts are read.
        const std::string path = folder_ + (preferred ? "/de.strings" : "/en.strings");
        return CFileSpec(path.c_str(), CFileSpec::kReadOnly);
    }

private:
    std::string folder_;
};

class MessageFactoryTest : public ::testing::Test {
protected:
    // English is loaded first, then German, each into its own table. The German file lacks most
    // keys and holds an empty text for Empty#1, which gives the lookups two different reasons to
    // fall back to English.
    void SetUp() override
    {
        lgtest::WriteFile(folder_ / "en.strings", kMark +
                                                      "\"TaskMessage#3\" = \"Cancelled\";\n"
                                                      "\"Alert#2\" = \"Disk full\";\n"
                                                      "\"Empty#1\" = \"English fallback\";\n"
                                                      "\"CaptureError#0\" = \"Capture failed\";\n"
                                                      "\"Caption#0\" = \"Title\";\n"
                                                      "\"FactoryLayoutName#0\" = \"Default\";\n"
                                                      "\"Script#1\" = \"Copy #1@ to #2@\";\n"
                                                      "\"Script#2\" = \"Nothing to fill\";\n");
        lgtest::WriteFile(folder_ / "de.strings", kMark +
                                                      "\"Alert#2\" = \"Platte voll\";\n"
                                                      "\"Empty#1\" = \"\";\n");
        factory_.LoadStrings(false);
        factory_.LoadStrings(true);
        auto presenter = std::make_unique<CRecordingPresenter>();
        // The plain pointer has to be taken before the move, which leaves the local unique_ptr
        // empty. The factory owns the presenter from then on, so presenter_ is good only while the
        // factory keeps it.
        presenter_ = presenter.get();
        factory_.SetPresenter(std::move(presenter));
        // Done last, so that nothing logged while loading, or by an earlier test, counts in the
        // test body.
        gDebugManager->ClearLogLines();
    }

    lgtest::TempFolder folder_;
    // Members are initialized in the order of their declaration, and this initializer reads
    // folder_. Moving factory_ above folder_ would use a folder that does not exist yet.
    CTestFactory factory_{folder_.Path()};
    CRecordingPresenter* presenter_ = nullptr;
};

TEST_F(MessageFactoryTest, LooksUpTheUsersLanguageThenEnglish)
{
    const struct {
        const char* key;
        int index;
        const char* expected;
    } cases[] = {
        {"TaskMessage", 3, "Cancelled"},      // only in English
        {"Alert#2", -1, "Platte voll"},       // the key unchanged
        {"Alert", 2, "Platte voll"},          // the same key built
        {"Empty", 1, "English fallback"},     // an empty localized text falls back
    };
    for (const auto& c : cases)
        EXPECT_EQ(factory_.GetMessage(c.key, c.index), c.expected) << c.key << " " << c.index;
    // Falling back to English is not a miss: none of the four lookups may leave a line in the log.
    EXPECT_TRUE(gDebugManager->GetLogLines().empty());

    // A key absent from both tables gives an empty text, and the log names the key as it was
    // built, Nowhere plus #4.
    EXPECT_EQ(factory_.GetMessage("Nowhere", 4), "");
    EXPECT_TRUE(LogContains("Missing localizable string: Nowhere#4"));
    EXPECT_EQ(factory_.GetUnicodeMessage(u"Alert", 2), u"Platte voll");
}

TEST_F(MessageFactoryTest, EnglishLookupIsSilentOnlyAtTheEndOfFactorySettingNames)
{
    // The English lookup passes over the localized table: the German text for Alert#2 is loaded,
    // yet "Disk full" comes back.
    EXPECT_EQ(factory_.GetEnglishMessage("Alert", 2), "Disk full");
    // Neither this key nor FactoryLayoutName#5 below is in the files and both give an empty text,
    // but only the second one is logged. The exception hangs on the exact name.
    EXPECT_EQ(factory_.GetEnglishMessage("FactorySettingName", 5), "");
    EXPECT_TRUE(gDebugManager->GetLogLines().empty());
    EXPECT_EQ(factory_.GetEnglishMessage("FactoryLayoutName", 5), "");
    EXPECT_TRUE(LogContains("Missing localizable string: FactoryLayoutName#5"));
}

TEST_F(MessageFactoryTest, GroupsAreFoundByIdInTableOrder)
{
    // Ids are positions in the table, from 0 to 32. Both 33, one past the end, and -1 give the
    // substitute name instead of reading outside the table.
    EXPECT_EQ(CMessageFactory::GetGroupName(2), "CaptureError");
    EXPECT_EQ(CMessageFactory::GetGroupName(24), "FilmCurveMenu");
    EXPECT_EQ(CMessageFactory::GetGroupName(32), "LightMeterModes");
    EXPECT_EQ(CMessageFactory::GetGroupName(33), "Unknown group!");
    EXPECT_EQ(CMessageFactory::GetGroupName(-1), "Unknown group!");
    int last = 0;
    // Adding up the flags shows that exactly one entry carries it, and the check on entry 32 shows
    // that it is the final one. A walk that stops at the flag thus neither ends early nor runs off
    // the table.
    for (const auto& entry : kMessageGroups)
        last += entry.isLast;
    EXPECT_EQ(last, 1);
    EXPECT_EQ(kMessageGroups[32].isLast, 1);

    // Message numbers within a group count from 1 while the keys count from 0: group 2, message 1
    // becomes CaptureError#0. For the same reason the unknown group 33 is logged with #0.
    EXPECT_EQ(factory_.GetGroupMessage(2, 1), "Capture failed");
    EXPECT_EQ(factory_.GetGroupMessage(33, 1), "");
    EXPECT_TRUE(LogContains("Missing localizable string: Unknown group!#0"));
}

TEST_F(MessageFactoryTest, ExpandsScriptsWithOneAndTwoArguments)
{
    EXPECT_EQ(factory_.GetScriptMessage(1, std::vector<std::string>{"a.3fr", "Card"}), "Copy a.3fr to Card");
    EXPECT_TRUE(gDebugManager->GetLogLines().empty());

    // The overload for a single string behaves like a list of one. Marker #2@ has no argument, so
    // it stays in the text, and the log gets the complaint, the script and the result.
    EXPECT_EQ(factory_.GetScriptMessage(1, std::string("a.3fr")), "Copy a.3fr to #2@");
    EXPECT_TRUE(LogContains("Too many keys (key #2@ found) in message script, 1 arguments"));
    EXPECT_TRUE(LogContains("Script   : Copy #1@ to #2@"));
    EXPECT_TRUE(LogContains("Transscript: Copy a.3fr to #2@"));

    // Without this, the lines of the previous expansion would still be there for the next checks
    // to find.
    gDebugManager->ClearLogLines();
    // The opposite mismatch: one argument, but no marker to take it. The text comes back unchanged
    // and the log tells how many keys were found.
    EXPECT_EQ(factory_.GetScriptMessage(2, std::string("x")), "Nothing to fill");
    EXPECT_TRUE(LogContains("Only 0 keys found in message script, 1 arguments"));

    gDebugManager->ClearLogLines();
    // A missing script gives an empty text and a log line with its full key.
    EXPECT_EQ(factory_.GetScriptMessage(9, std::string("x")), "");
    EXPECT_TRUE(LogContains("Message Script#9 not found"));
}

TEST(MessageScriptTest, ArgumentsHoldingMarkersAreNotExpandedAgain)
{
    // This test has no fixture to clear the log, and its last check needs a log without older
    // surplus-marker lines.
    gDebugManager->ClearLogLines();
    // In the first case, filling #1@ gives "#2@ and #2@"; a search from the start for the second
    // marker would then hit the inserted text and give "B and #2@". The expected "#2@ and B" holds
    // only if markers are matched in the script itself. In "##1@#" the first and last # belong to
    // no marker and stay.
    const struct {
        const char* script;
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {"#1@ and #2@", {"#2@", "B"}, "#2@ and B"},
        {"#2@ then #1@", {"#2@x", "B"}, "B then #2@x"},
        {"#1@ #1@", {"A"}, "A #1@"},            // each marker once
        {"#01@ #1@", {"A"}, "#01@ A"},          // no leading zeros in markers
        {"##1@#", {"A"}, "#A#"},
        {"end #1", {"A"}, "end #1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMessageFactory::ExpandMessageScript(c.script, c.arguments), c.expected) << c.script;
    // A marker that an argument brings in is not a surplus marker of the script.
    EXPECT_FALSE(LogContains("Too many keys"));
}

TEST(MessageScriptTest, TenArgumentsAndTooMany)
{
    std::vector<std::string> ten;
    std::string script;
    for (int k = 1; k <= 10; ++k) {
        // k = 1 gives 'a' and k = 10 gives 'j', so each letter of the result tells which argument
        // filled its place.
        ten.push_back(std::string(1, static_cast<char>('a' + k - 1)));
        script += "#" + std::to_string(k) + "@";
    }
    // Marker #10@ must be read up to its @; taking it for #1 followed by other text would spoil
    // the final "j".
    EXPECT_EQ(CMessageFactory::ExpandMessageScript(script, ten), "abcdefghij");

    gDebugManager->ClearLogLines();
    // No arguments and no markers agree with each other, so nothing is logged. With a marker in
    // the script, even an empty list leads to the surplus complaint.
    EXPECT_EQ(CMessageFactory::ExpandMessageScript("x", {}), "x");
    EXPECT_TRUE(gDebugManager->GetLogLines().empty());
    EXPECT_EQ(CMessageFactory::ExpandMessageScript("#1@", {}), "#1@");
    EXPECT_TRUE(LogContains("Too many keys (key #1@ found) in message script, 0 arguments"));

    gDebugManager->ClearLogLines();
    // One more than the 99 arguments that are used. The hundredth is dropped, so #100@ stays in
    // the text, and the count line compares the one key found with 99, not 100.
    std::vector<std::string> many(100, "v");
    EXPECT_EQ(CMessageFactory::ExpandMessageScript("#99@ #100@", many), "v #100@");
    EXPECT_TRUE(LogContains("Too many arguments (100) for message script"));
    EXPECT_TRUE(LogContains("Only 1 keys found in message script, 99 arguments"));
}

TEST_F(MessageFactoryTest, AlertsAndQuestionsGoThroughThePresenter)
{
    factory_.ShowAlert("Alert", 2);
    factory_.ShowGroupAlert(2, 1);
    // The answer is changed through the kept pointer, as the factory already owns the presenter.
    presenter_->answer = false;
    EXPECT_FALSE(factory_.AskOkCancel("TaskMessage", 3));
    presenter_->answer = true;
    EXPECT_TRUE(factory_.AskGroupOkCancel(2, 1));
    // Comparing whole lists shows that each call reached the presenter once and in order, and that
    // alerts and questions did not mix. "Platte voll" also shows that alerts use the localized
    // text.
    EXPECT_EQ(presenter_->alerts, (std::vector<std::string>{"Platte voll", "Capture failed"}));
    EXPECT_EQ(presenter_->questions, (std::vector<std::string>{"Cancelled", "Capture failed"}));
    EXPECT_EQ(factory_.ShowMessageBox("Alert", 2, "Caption", 0, 1), 0);
    EXPECT_EQ(factory_.AlertWithButtons("m", "i", "a", "b", "c"), 0);
}

TEST(MessageFactoryCreationTest, LoadsTheShippedStringsAfterTheDebugKeyStep)
{
    // A start value the step could not plausibly produce, so a step that never ran cannot pass for
    // one that saw empty tables.
    size_t tablesSeenByTheStep = 99;
    int steps = 0;
    // The function holds references to locals of this test, which is why it is set back to nullptr
    // before the test ends.
    CMessageFactory::sLoadDebugKeys = [&](CMessageFactory& factory) {
        ++steps;
        tablesSeenByTheStep = factory.GetEnglishTable().size() + factory.GetLocalizedTable().size();
    };
    std::string before = "unchanged";
    // As long as there is no factory, the caller's text is left as it was.
    LocalizeText("Button#0", before);
    EXPECT_EQ(before, "unchanged");

    CreateMessageFactory();
    ASSERT_NE(gMessageFactory, nullptr);
    EXPECT_EQ(steps, 1);
    // Both tables are still empty when the step runs, so debug keys are in place before any
    // strings are loaded.
    EXPECT_EQ(tablesSeenByTheStep, 0u);
    EXPECT_EQ(gMessageFactory->GetEnglishMessage("Button", 0), "OK");
    std::string text;
    LocalizeIndexedText("Button", 1, text);
    EXPECT_EQ(text, "Cancel");
    std::u16string unicode;
    LocalizeUnicodeText(u"TaskMessage#3", unicode);
    EXPECT_FALSE(unicode.empty());

    // A second call keeps the existing object and does not repeat the step, so pointers to the
    // factory stay good.
    CMessageFactory* first = gMessageFactory;
    CreateMessageFactory();
    EXPECT_EQ(gMessageFactory, first);
    EXPECT_EQ(steps, 1);
    CMessageFactory::sLoadDebugKeys = nullptr;
    // The foundation's texts now come from the factory.
    EXPECT_EQ(GetLocalizedText("TaskMessage", 3), "Cancelled");
}

// The default start-up step: a keys file marked "autoload" becomes active at once when a
// calibration text file is present (no question asked).
TEST(MessageFactoryCreationTest, StartUpLoadsTheAutoloadKeys)
{
    const std::string support = Paths::ApplicationSupportFolder();
    ASSERT_TRUE(Paths::MakeFolders(support));
    CKeyCoderMac keys;
    // The value is 0, yet the file is loaded at start-up: the presence of the key counts, not its
    // value.
    keys.SetDouble("autoload", 0);
    // Stored in lower case and read below as "LogNr", so the case of a key name does not matter.
    keys.SetDouble("lognr", 2.5);
    CStreamDirectMemory xml(nullptr, 1024);
    ASSERT_EQ(keys.WriteToStream(xml, false), 0);
    lgtest::WriteFile(support + "/DebugKeys.xml",
                      std::string(reinterpret_cast<const char*>(xml.GetData()), xml.GetPosition()));
    lgtest::WriteFile(support + "/Calibration.txt", "TEMP 5200\n");
    // Makes sure that the 2.5 found at the end can only have come from the file.
    EXPECT_FALSE(gDebugManager->HasKey("LogNr", false));
    InitStreamFactory();  // the first object of the core, before the message factory
    CreateMessageFactory();
    EXPECT_EQ(gDebugManager->GetDouble("LogNr", 0), 2.5);
}

TEST(MessageFactoryLanguageTest, OnlyPlainLanguageCodesNameAFolder)
{
    // A usable code is cut at the first character after it, as in "de_DE.UTF-8" and "sv:de".
    // Values that are not a plain code, such as a path or four letters, give "en", so they never
    // become part of a folder name.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {{"de_DE.UTF-8", "de"}, {"fr", "fr"}, {"C", "en"}, {"POSIX", "en"}, {"../../etc", "en"},
                 {"sv:de", "sv"},       {"EN_us", "en"}, {"abcd", "en"}};
    // By the usual locale rules these variables outrank LANG, so a value inherited from the shell
    // could hide the cases below.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        unsetenv(name);
    for (const auto& c : cases) {
        setenv("LANG", c.value, 1);
        EXPECT_EQ(CMessageFactory::PreferredLanguage(), c.expected) << c.value;
    }
}

TEST(MessageTextTest, SmallTextHelpers)
{
    const struct {
        const char* text;
        // Only spaces are trimmed; the tabs in the second case stay.
        const char* expected;
    } trims[] = {{"  two words  ", "two words"}, {"\tkeep\t", "\tkeep\t"}, {"   ", ""}, {"", ""}};
    for (const auto& c : trims) {
        std::string text = c.text;
        TrimSpaces(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
    // A %s is preferred to a %@ even when it comes later in the text: "a %@ b %s" keeps its %@.
    // Only without a %s is the %@ filled.
    const struct {
        const char* text;
        const char* expected;
    } placeholders[] = {{"a %@ b %s", "a %@ b X"}, {"a %@ b", "a X b"}, {"none", "none"}};
    for (const auto& c : placeholders) {
        std::string text = c.text;
        ReplaceFirstPlaceholder(text, "X");
        EXPECT_EQ(text, c.expected) << c.text;
    }
    EXPECT_EQ(IntToString(-42), "-42");
}

TEST(MessageGroupTest, KeyedFormRoundTrip)
{
    CMessageGroup group(nullptr);
    group.SetName("Labels");
    group.SetCount(2);
    // The last argument is the length in UTF-16 units, without a terminator.
    group.SetString(0, u"First", 5);
    group.SetString(1, u"Second", 6);
    CKeyCoderMac coder;
    EXPECT_EQ(group.WriteKeys(coder), 0);

    CMessageGroup smaller(nullptr);
    smaller.SetName("Labels");
    // Reading enlarges the group from 0 to the stored count of 2. Index 2 is then just past the
    // end and, like -1, gives an empty text.
    smaller.ReadKeys(coder);
    EXPECT_EQ(smaller.GetCount(), 2u);
    EXPECT_EQ(smaller.GetString(1), u"Second");
    EXPECT_EQ(smaller.GetString(2), u"");
    EXPECT_EQ(smaller.GetString(-1), u"");

    CMessageGroup larger(nullptr);
    larger.SetName("Labels");
    larger.SetCount(4);
    larger.SetString(3, u"Kept", 4);
    // Reading never shrinks a group: the two stored texts replace entries 0 and 1, while the count
    // of 4 and the text in entry 3 remain.
    larger.ReadKeys(coder);
    EXPECT_EQ(larger.GetCount(), 4u);
    EXPECT_EQ(larger.GetString(0), u"First");
    EXPECT_EQ(larger.GetString(3), u"Kept");

    CMessageGroup other(nullptr);
    other.SetName("Absent");
    // The coder holds nothing under this name, so the group stays empty.
    other.ReadKeys(coder);
    EXPECT_EQ(other.GetCount(), 0u);
}

// The text export reads back through the strings-file reader.
TEST(MessageGroupTest, WrittenStringsReadBack)
{
    CMessageGroup group(nullptr);
    group.SetName("Titles");
    group.SetCount(2);
    group.SetString(0, u"Say \"cheese\"", 12);
    group.SetString(1, u"\u00C5ngstr\u00F6m", 8);
    CStreamDirectMemory stream(nullptr, 256);
    stream.SetSwap(true);  // big-endian units
    // The big-endian byte order mark, put in front by hand so that the bytes form a complete
    // strings file for the reader.
    const uint8_t mark[] = {0xFE, 0xFF};
    stream.WriteBytes(mark, 2);
    group.WriteStrings(stream);
    StringsTable table;
    ASSERT_TRUE(ReadStringsData(stream.GetData(), stream.GetPosition(), &table, nullptr));
    // The quotes inside the text must survive both ways, so the writer has to escape them and the
    // reader has to undo it.
    EXPECT_EQ(table[u"Titles#0"], u"Say \"cheese\"");
    EXPECT_EQ(table[u"Titles#1"], u"\u00C5ngstr\u00F6m");

    CMessageGroup longName(nullptr);
    // A name too long for the export must raise an exception rather than be cut off.
    longName.SetName(std::string(1000, 'n'));
    longName.SetCount(1);
    CStreamDirectMemory sink(nullptr, 256);
    EXPECT_THROW(longName.WriteStrings(sink), std::runtime_error);
}

TEST(MessageGroupTest, SettingOutsideTheGroupAlerts)
{
    gDebugManager->ClearLogLines();
    CMessageGroup group(nullptr);
    group.SetGroupId(13);
    // With a count of 1, index 0 is the only valid one; 1 and -1 test both sides of it.
    group.SetCount(1);
    // The alert text goes to stderr here, and the capture has to surround both calls.
    testing::internal::CaptureStderr();
    group.SetString(1, u"x", 1);
    group.SetString(-1, u"x", 1);
    const std::string errors = testing::internal::GetCapturedStderr();
    // The pair in the message is the group id followed by the refused index.
    EXPECT_NE(errors.find("Unable to add UCMessage! \n\nError: (13,1)"), std::string::npos);
    EXPECT_NE(errors.find("(13,-1)"), std::string::npos);
    EXPECT_EQ(group.GetString(0), u"");
}

}  // namespace

// Keyword sets: the text-list parser, imports with their alerts, and preset files as
// Python's plistlib writes and reads them.

#include "core/metadata/KeywordExporter.h"

#include "core/foundation/AlertPresenter.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "support/TempFolder.h"
#include "support/RecordingAlerts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Groups = std::vector<std::pair<std::string, KeywordSet>>;

using lgtest::CRecordingAlerts;

// Checks how keyword groups come in from text and preset files and go out as property lists. Text
// goes through ParseKeywordText, whole files through ImportFromFile, and GroupsOf turns the
// exporter's content into a value that can be compared. Python's plistlib stands on the other side
// of the preset files, so reader and writer are not just tested against each other. The fixture
// gives each test a temporary folder and a presenter that records alerts instead of showing them.
class KeywordExporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        // Has to come before the presenter is set and the label is fetched, as both go through
        // gMessageFactory.
        CreateMessageFactory();
        alerts_ = std::make_shared<CRecordingAlerts>();
        gMessageFactory->SetPresenter(alerts_);
        // The group for keywords without a heading takes its name from the message table, so the
        // tests ask for it instead of spelling it out.
        defaultGroup_ = gMessageFactory->GetMessage("Label#27", -1);
    }
    // gMessageFactory is global and outlives the test; this takes the recorder of this test out of
    // it.
    void TearDown() override { gMessageFactory->SetPresenter(nullptr); }

    // True starts the walk at the first group, false moves on, and null ends it. The sets are
    // copied, so the result does not depend on the exporter afterwards.
    static Groups GroupsOf(CKeywordExporter& exporter)
    {
        Groups groups;
        std::string name;
        for (const KeywordSet* set = exporter.NextGroup(name, true); set != nullptr;
             set = exporter.NextGroup(name, false))
            groups.emplace_back(name, *set);
        return groups;
    }
    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = folder_ / name;
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before the path is returned. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Python(const std::string& script, const std::string& path)
    {
        // The script stands in double quotes for the shell, so it may use only single quotes
        // itself. Error output is merged in, which makes a Python failure visible in the
        // comparison.
        return lgtest::RunCommand("python3 -c \"" + script + "\" '" + path + "' 2>&1").output;
    }

    lgtest::TempFolder folder_;
    std::shared_ptr<CRecordingAlerts> alerts_;
    std::string defaultGroup_;
};

TEST_F(KeywordExporterTest, TextListParser)
{
    const std::string D = defaultGroup_;
    const std::string longName(51, 'k');
    std::string manyItems;
    // 10005 different names, so the size of the resulting set equals the number of items taken.
    for (int i = 0; i < 10005; ++i)
        manyItems += "k" + std::to_string(i) + ",";
    struct sCase {
        const char* name;
        std::string text;
        uint32_t result;
        // Keywords without a heading go to the default group, which comes first. A heading is a
        // line followed by lines with a tab, or the part before a colon; blank lines do not end
        // its group. In the cases with an error code no group is left. The limit of 50 counts
        // bytes.
        Groups groups;
    } cases[] = {
        {"indented group", "Colours\n\tred\n\tblue\nanimal", 0, {{D, {"animal"}}, {"Colours", {"blue", "red"}}}},
        {"header line", "Places: Oslo, Rome\nsea", 0, {{D, {"sea"}}, {"Places", {"Oslo", "Rome"}}}},
        {"plain list", "a, b, c,\n", 0, {{D, {"a", "b", "c"}}}},
        {"no empty keyword", "Group\n\tkw1,\nOther", 0, {{D, {"Other"}}, {"Group", {"kw1"}}}},
        {"blanks trimmed", "  New York  ;x\r\n", 0, {{D, {"New York", "x"}}}},
        {"blank lines skipped", "Trees\n\n,;\n\toak\n\n\tbirch\nend", 0,
         {{D, {"end"}}, {"Trees", {"birch", "oak"}}}},
        {"a colon at the end is no header", "tail::,", 0, {{D, {"tail"}}}},
        {"UTF-8 kept", "caf\xC3\xA9", 0, {{D, {"caf\xC3\xA9"}}}},
        {"51 bytes", longName, CKeywordExporter::kNameTooLong, {}},
        {"50 bytes", std::string(50, 'k'), 0, {{D, {std::string(50, 'k')}}}},
        {"only line ends", "\n\r\n\n", CKeywordExporter::kNoKeywords, {}},
        {"not UTF-8", "caf\xE9", CKeywordExporter::kNotUTF8, {}},
        {"sequence cut off", "ab\xC3", CKeywordExporter::kNotUTF8, {}},
        {"continuation byte missing", "a\xE2\x82z", CKeywordExporter::kNotUTF8, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeywordExporter exporter;
        EXPECT_EQ(exporter.ParseKeywordText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.result);
        EXPECT_EQ(GroupsOf(exporter), c.groups);
    }

    CKeywordExporter many;
    EXPECT_EQ(many.ParseKeywordText(reinterpret_cast<const uint8_t*>(manyItems.data()), manyItems.size()),
              CKeywordExporter::kTooManyItems);
    Groups groups = GroupsOf(many);
    ASSERT_EQ(groups.size(), 1u);
    // Unlike the other errors, this one keeps what was read up to the stop.
    EXPECT_EQ(groups[0].second.size(), 10002u) << "the item past the limit is still taken";
}

TEST_F(KeywordExporterTest, ImportsAndTheirAlerts)
{
    struct sCase {
        const char* name;
        std::string file;
        std::string bytes;  // null: the file is not written
        // 50000 bytes are refused for their size, while 49999 commas pass that check and fail
        // later for want of a keyword. Text that is not UTF-8 is converted on import, though the
        // parser alone reports it as an error. Only the lower-case extension selects the property
        // list reader.
        const char* alert;  // null: imported
        Groups groups;
    } cases[] = {
        {"empty file", "empty.txt", "", "Alert#38", {}},
        {"too large", "large.txt", std::string(50000, 'a'), "Alert#42", {}},
        {"largest", "largest.txt", std::string(49999, ','), "Alert#38", {}},
        {"long keyword", "long.txt", "ok\n" + std::string(51, 'x'), "Alert#40", {}},
        {"only line ends", "ends.txt", "\n\n\r", "Alert#38", {}},
        {"8-bit text", "latin.txt", "caf\xE9 au lait", nullptr, {{defaultGroup_, {"caf\xC3\xA9 au lait"}}}},
        {"not a property list", "bad.plist", "Colours\n\tred", "Alert#38", {}},
        {"PLIST is a text list", "upper.PLIST", "red", nullptr, {{defaultGroup_, {"red"}}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by all cases, so alerts of the case before have to go.
        alerts_->alerts.clear();
        const std::string path = WriteFile(c.file, c.bytes);
        CKeywordExporter exporter;
        EXPECT_EQ(exporter.ImportFromFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly)), c.alert == nullptr);
        if (c.alert != nullptr) {
            // Comparing the whole list also demands that exactly one alert was shown.
            EXPECT_EQ(alerts_->alerts, std::vector<std::string>{gMessageFactory->GetMessage(c.alert, -1)});
        } else {
            EXPECT_TRUE(alerts_->alerts.empty());
            EXPECT_EQ(GroupsOf(exporter), c.groups);
        }
    }
    CKeywordExporter exporter;
    const std::string missing = folder_ / "missing.txt";
    EXPECT_FALSE(exporter.ImportFromFile(CFileSpec(missing.c_str(), CFileSpec::kReadOnly)));
}

TEST_F(KeywordExporterTest, ExportReadByPlistlib)
{
    CKeywordExporter exporter;
    exporter.AddKeywords({"red", "blue"}, "Colours");
    exporter.AddKeywords({}, "Empty");
    exporter.AddKeyword("oak", "Trees");
    CFileSpec folder(folder_.Path().c_str(), CFileSpec::kReadWrite);
    // For a folder the given name is used, with its extension replaced: sets.txt becomes
    // sets.plist.
    ASSERT_TRUE(exporter.ExportToFile(folder, "sets.txt"));
    const std::string path = folder_ / "sets.plist";
    // A group without keywords is written without a Presets key. Keywords come out as blue, red
    // although they were added the other way round. Each has one tag that joins keyword, group and
    // a fixed text with tabs, which Python prints as \t.
    EXPECT_EQ(Python("import plistlib,sys; g=plistlib.load(open(sys.argv[1],'rb'))['PresetGroups']; "
                     "print([(x['Name'], x['Enabled'], 'Presets' in x) for x in g]); "
                     "print([(k['Name'], k['Tags']) for k in g[0]['Presets']])",
                     path),
              "[('Colours', True, True), ('Empty', True, False), ('Trees', True, True)]\n"
              "[('blue', {'0': 'blue\\tColours\\tLumigrade keywords'}), "
              "('red', {'0': 'red\\tColours\\tLumigrade keywords'})]\n");

    // Written again in place: the file is replaced whole, not rewritten through.
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    CKeywordExporter one;
    one.AddKeyword("x", "Only");
    CFileSpec file(path.c_str(), CFileSpec::kReadWrite);
    // The target is a file this time, so the name is not used.
    ASSERT_TRUE(one.ExportToFile(file, "ignored"));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // Truncating and rewriting a file keeps its inode number; a different one shows that a new
    // file has taken over the path.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(Python("import plistlib,sys; print(len(plistlib.load(open(sys.argv[1],'rb'))['PresetGroups']))", path),
              "1\n");

    CKeywordExporter none;
    const std::string emptyPath = folder_ / "none.plist";
    // No groups at all still count as a successful export and give an empty dictionary, a form
    // that the import refuses.
    ASSERT_TRUE(none.ExportToFile(CFileSpec(emptyPath.c_str(), CFileSpec::kReadWrite), "x"));
    EXPECT_EQ(Python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')))", emptyPath), "{}\n");

    // The name must stay a plain file name inside the folder, so separators, the parent folder and
    // an empty name are turned down.
    for (const char* refused : {"../escape", "sub/name", "..", ""})
        EXPECT_FALSE(exporter.ExportToFile(folder, refused)) << refused;
    EXPECT_FALSE(exporter.ExportToFile(CFileSpec("", CFileSpec::kReadWrite), "name"));
    const std::string outside = folder_.Path() + "/../escape.plist";
    struct stat st {};
    EXPECT_NE(stat(outside.c_str(), &st), 0);
}

TEST_F(KeywordExporterTest, PresetFilesWrittenByPlistlib)
{
    struct sCase {
        const char* name;
        const char* groups;  // Python literal of the root dictionary
        bool imported;
        // Groups keep the order of the file, and a disabled one is imported like the rest. A
        // preset needs its Tags: 'k' has none and is skipped, while 'm' next to it is taken.
        // Without a usable group the import fails.
        Groups expected;
    } cases[] = {
        {"groups in order, one without presets",
         "{'PresetGroups': [{'Enabled': True, 'Name': 'B', 'Presets': [{'Name': 'x', 'Tags': {'0': 't'}}, "
         "{'Name': 'y', 'Tags': {'0': 't'}}]}, {'Enabled': False, 'Name': 'A'}]}",
         true, {{"B", {"x", "y"}}, {"A", {}}}},
        {"elements of other forms skipped",
         "{'PresetGroups': ['junk', 5, {'Name': 'G', 'Presets': [{'Name': 'k'}, {'Name': 'm', 'Tags': {'0': 'm'}}]}]}",
         true, {{"G", {"m"}}}},
        {"no PresetGroups", "{'Other': 1}", false, {}},
        {"an empty array", "{'PresetGroups': []}", false, {}},
        {"not an array", "{'PresetGroups': 'x'}", false, {}},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        alerts_->alerts.clear();
        const std::string path = folder_ / ("import" + std::to_string(n++) + ".plist");
        // plistlib.dump prints nothing when it succeeds, so any output is an error message and the
        // case stops before the import.
        ASSERT_EQ(Python(std::string("import plistlib,sys; plistlib.dump(") + c.groups + ", open(sys.argv[1],'wb'))",
                         path),
                  "");
        CKeywordExporter exporter;
        EXPECT_EQ(exporter.ImportFromFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly)), c.imported);
        EXPECT_EQ(GroupsOf(exporter), c.expected);
        if (!c.imported) {
            EXPECT_EQ(alerts_->alerts, std::vector<std::string>{gMessageFactory->GetMessage("Alert#38", -1)});
        }
    }

    // A preset file of our own export reads back the same groups.
    CKeywordExporter exporter;
    exporter.AddKeywords({"a", "b"}, "One");
    // Exported without Presets, this group has to come back as an empty set and not vanish.
    exporter.AddKeywords({}, "Two");
    const std::string path = folder_ / "round.plist";
    ASSERT_TRUE(exporter.ExportToFile(CFileSpec(path.c_str(), CFileSpec::kReadWrite), "x"));
    CKeywordExporter back;
    ASSERT_TRUE(back.ImportFromFile(CFileSpec(path.c_str(), CFileSpec::kReadOnly)));
    EXPECT_EQ(GroupsOf(back), GroupsOf(exporter));
}

}  // namespace

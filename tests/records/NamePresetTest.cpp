// Name presets: the extension of each kind, the files a preset is saved to (read back by
// Python's plistlib, and written by it in the older form), names that must not become paths,
// damaged files, and a preset applied to a namer.

#include "core/records/NamePreset.h"

#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/TokenNameHandler.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Checks saving, loading and applying of name presets against real files in a temporary folder.
// Edited supplies a filled preset; SaveNamePreset turns its kind, a file specification and a name
// into a path, and LoadNamePreset reads a file back into a second preset. Python scripts run
// through the shell stand on the other side, so an error shared by the preset's own reader and
// writer still shows. The failure tests also look at whether a refused preset keeps its old
// values.
class NamePresetTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    CFileSpec Spec(const std::string& name) const { return CFileSpec((folder_ / name).c_str(), false); }

    // Prints one key=type:value line per entry. The exit status is not looked at here: a failed
    // script shows up as text that differs from the expected lines.
    std::string PlistLib(const std::string& path) const
    {
        // The type name keeps True apart from the integer 1, so Locked must be stored as a real
        // boolean.
        lgtest::WriteFile(folder_ / "read.py", "import plistlib,sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                               "print('\\n'.join(f'{k}={type(v).__name__}:{v}' for k, v in d.items()))\n");
        return lgtest::RunCommand("python3 " + folder_ / "read.py" + " '" + path + "'").output;
    }

    // The dictionary is Python source pasted into the script. The return type is void because
    // ASSERT_EQ needs that, and a failed assertion leaves only this helper, so the calling test
    // goes on.
    void WriteWithPlistLib(const std::string& path, const std::string& dictionary) const
    {
        lgtest::WriteFile(folder_ / "write.py", "import plistlib,sys\nplistlib.dump(" + dictionary +
                                                    ", open(sys.argv[1], 'wb'))\n");
        ASSERT_EQ(lgtest::RunCommand("python3 " + folder_ / "write.py" + " '" + path + "'").status, 0);
    }

    lgtest::TempFolder folder_;
};

// Digits, time format, date format, version and factory ID are 5, 2, 3, 4 and 17, all different,
// so two of them swapped in the file would be noticed.
CNamePreset Edited(int32_t kind)
{
    CNamePreset p("Studio \xC3\xA9", 5, 2, 3, "yyyy-MM", 4, kind, 17, true, "/Volumes/Shoot");
    p.fTokens = {"Job Name", "_", "Sequence"};
    return p;
}

TEST_F(NamePresetTest, ExtensionsOfTheKinds)
{
    struct sCase {
        int32_t kind;
        bool withDot;
        const char* expected;
    };
    const sCase cases[] = {{1, false, "npep"}, {2, true, ".npip"}, {7, false, "npcp"}, {0, true, ".npcp"},
                           {-1, false, "npcp"}};
    for (const sCase& c : cases)
        EXPECT_EQ(GetNamePresetExtension(c.kind, c.withDot), c.expected) << c.kind;
}

TEST_F(NamePresetTest, SavedFileReadByPlistLibAndLoadedBack)
{
    const CNamePreset p = Edited(2);
    ASSERT_TRUE(SaveNamePreset(p, Spec(""), "Studio"));
    const std::string path = folder_ / "Studio.npip";
    // plistlib gives the keys in file order: the property-list writer sorts them.
    EXPECT_EQ(PlistLib(path), "CustomDateFormat=str:yyyy-MM\nDateFormat=int:3\nFactoryID=int:17\n"
                              "Folder=str:/Volumes/Shoot\nKind=int:2\nLocked=bool:True\nName=str:Studio \xC3\xA9\n"
                              "SequenceDigits=int:5\nTimeFormat=int:2\nTokens=list:['Job Name', '_', 'Sequence']\n"
                              "Varnelholm NamePreset Version=int:1\nVersion=int:4\n");
    CNamePreset back;
    ASSERT_TRUE(LoadNamePreset(back, CFileSpec(path.c_str(), true)));
    EXPECT_EQ(back.fName, p.fName);
    EXPECT_EQ(back.fTokens, p.fTokens);
    EXPECT_EQ(back.fKind, 2);
    EXPECT_EQ(back.fFactoryID, 17);
    EXPECT_EQ(back.fVersion, 4);
    EXPECT_TRUE(back.fLocked);
    EXPECT_EQ(back.fSequenceDigits, 5);
    EXPECT_EQ(back.fTimeFormat, 2);
    EXPECT_EQ(back.fDateFormat, 3);
    EXPECT_EQ(back.fCustomDateFormat, "yyyy-MM");
    EXPECT_EQ(back.fFolder, "/Volumes/Shoot");
}

TEST_F(NamePresetTest, FileNamesOfSavedPresets)
{
    std::filesystem::create_directories(folder_ / "sub");
    struct sCase {
        const char* name;
        int32_t kind;
        std::string spec, presetName;
        bool saved;
        std::string file;  // relative to the test folder; empty when none may appear
    };
    const sCase cases[] = {
        {"the kind's extension replaces the name's", 1, "sub", "Capture.npcp", true, "sub/Capture.npep"},
        {"a name without extension gets it", 0, "sub", "Plain", true, "sub/Plain.npcp"},
        {"a specification of the kind is the file", 1, "sub/Given.npep", "unused.npcp", true, "sub/Given.npep"},
        {"of any case", 2, "sub/Upper.NPIP", "unused", true, "sub/Upper.NPIP"},
        {"another kind's extension names a folder", 2, "sub/x.npep", "y", true, "sub/x.npep/y.npip"},
        {"separators become dashes", 0, "sub", "a/b\\c:d", true, "sub/a-b-c-d.npcp"},
        {"a parent name is refused", 0, "sub", "..", false, ""},
        {"a dot is refused", 0, "sub", ".", false, ""},
        {"an empty name is refused", 0, "sub", "", false, ""},
        {"a missing folder fails", 0, "missing", "Name", false, "missing/Name.npcp"},
    };
    // Made beforehand because saving does not create folders, as the row with the missing one
    // shows.
    std::filesystem::create_directories(folder_ / "sub/x.npep");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SaveNamePreset(Edited(c.kind), Spec(c.spec), c.presetName), c.saved);
        if (!c.file.empty()) {
            EXPECT_EQ(std::filesystem::is_regular_file(folder_ / c.file), c.saved);
        }
    }
    EXPECT_FALSE(SaveNamePreset(Edited(0), CFileSpec("", false), "Name"));
    // Nothing but the files above was written.
    size_t files = 0;
    // Six rows save below sub: Capture, Plain, Given, Upper, y and a-b-c-d. The folder x.npep is
    // not a regular file and adds nothing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.Path()))
        files += entry.is_regular_file() && entry.path().string().find("/sub/") != std::string::npos;
    EXPECT_EQ(files, 6u);
}

TEST_F(NamePresetTest, SavingAgainReplacesTheWholeFile)
{
    CNamePreset p = Edited(0);
    // The first file must be much longer than the second: were it overwritten without being
    // shortened, its tail would stay behind the new content.
    p.fTokens.assign(50, "a long token of many characters");
    ASSERT_TRUE(SaveNamePreset(p, Spec(""), "Again"));
    p.fTokens = {"one"};
    ASSERT_TRUE(SaveNamePreset(p, Spec(""), "Again"));
    CNamePreset back;
    ASSERT_TRUE(LoadNamePreset(back, Spec("Again.npcp")));
    EXPECT_EQ(back.fTokens, std::vector<std::string>{"one"});
}

// The older form lacks the long version key. LoadNamePreset refuses such a file and leaves the
// preset's name alone, while ReadKeys accepts the same dictionary and returns 0.
TEST_F(NamePresetTest, OlderFormIsReadByTheRecordButNotAsAFile)
{
    const std::string path = folder_ / "old.npcp";
    WriteWithPlistLib(path, "{'SequenceDigits': 3, 'Name': 'Old', 'Tokens': ['Date']}");
    CNamePreset fromFile = Edited(0);
    EXPECT_FALSE(LoadNamePreset(fromFile, Spec("old.npcp")));
    EXPECT_EQ(fromFile.fName, Edited(0).fName);

    const std::string bytes = lgtest::ReadFile(path);
    CStreamDirectMemory stream(const_cast<char*>(bytes.data()), bytes.size());
    CKeyCoderMac coder(stream, static_cast<uint32_t>(bytes.size()));
    CNamePreset record;
    EXPECT_EQ(record.ReadKeys(coder), 0);
    EXPECT_EQ(record.fName, "Old");
    EXPECT_EQ(record.fSequenceDigits, 3);
    EXPECT_EQ(record.fTokens, std::vector<std::string>{"Date"});
    EXPECT_EQ(record.fFactoryID, 0);  // the getter's default for a missing key

    // A name alone fits neither form. The -1 comes with fName still Old, so the refusal leaves the
    // name read earlier in place.
    CKeyCoderMac neither;
    neither.SetString("Name", "x");
    EXPECT_EQ(record.ReadKeys(neither), -1);
    EXPECT_EQ(record.fName, "Old");
}

// The preset starts with three tokens, so a reader that took an empty list for a missing key would
// leave them standing.
TEST_F(NamePresetTest, EmptyTokenListReplacesTheTokens)
{
    WriteWithPlistLib(folder_ / "empty.npcp", "{'Varnelholm NamePreset Version': 1, 'Tokens': []}");
    CNamePreset p = Edited(0);
    ASSERT_TRUE(LoadNamePreset(p, Spec("empty.npcp")));
    EXPECT_TRUE(p.fTokens.empty());
}

TEST_F(NamePresetTest, DamagedFilesAreRefused)
{
    struct sCase {
        const char* name;
        std::string bytes;
    };
    const sCase cases[] = {
        {"empty", ""},
        {"not a property list", "Name = Studio"},
        {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Name</key>"},
        {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        lgtest::WriteFile(folder_ / "bad.npcp", c.bytes);
        // A filled preset for each row, so tokens cleared or half read before the refusal would
        // show.
        CNamePreset p = Edited(0);
        EXPECT_FALSE(LoadNamePreset(p, Spec("bad.npcp")));
        EXPECT_EQ(p.fTokens, Edited(0).fTokens);
    }
    CNamePreset p;
    EXPECT_FALSE(LoadNamePreset(p, Spec("missing.npcp")));
}

struct sNamer : CTokenNameHandler {
    void RegisterTokenTexts() override {}
};

TEST_F(NamePresetTest, ApplyCopiesTheNamingSettings)
{
    sNamer namer;
    // The job name is not part of a preset, so a value set beforehand has to survive.
    namer.fJobName = "kept";
    ApplyNamePreset(namer, Edited(0));
    EXPECT_EQ(namer.fSequenceDigits, 5);
    EXPECT_EQ(namer.fDateFormat, 3);
    EXPECT_EQ(namer.fCustomDateFormat, "yyyy-MM");
    EXPECT_EQ(namer.fTimeFormat, 2);
    EXPECT_EQ(namer.fTokens, Edited(0).fTokens);
    EXPECT_EQ(namer.fJobName, "kept");
}

}  // namespace

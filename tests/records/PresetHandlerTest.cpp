// Presets of one kind: factory and user presets in one index space, the files a preset is
// given and written to (read back by Python's plistlib), and presets whose files are damaged
// or cannot be written.

#include "core/records/PresetHandler.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs a CPresetHandler over real folders below a temporary directory and compares what it lists,
// returns and writes with what is on disk. The fixture prepares the paths, and Python's plistlib
// writes and reads the preset files, so the handler's own reading and writing are checked by a
// second implementation. A test puts its files in place first and then calls Handler(), which
// takes the two root folders and finds the presets of this kind below them. Indexes run through
// the factory presets and then on through the user presets.
constexpr const char* kKind = "Capture Sequences";

class PresetHandlerTest : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so no preset is carried over. Only the factory
    // folder is made; the user folder stays missing because UserFolderIsCreatedWhenMissing depends
    // on that, and tests that put files there create it themselves.
    void SetUp() override
    {
        InitStreamFactory();
        factoryFolder_ = folder_ / "res/Settings/" + kKind;
        userFolder_ = folder_ / "sup/Settings/" + kKind;
        std::filesystem::create_directories(factoryFolder_);
    }

    std::unique_ptr<CPresetHandler> Handler()
    {
        return std::make_unique<CPresetHandler>(kKind, CFileSpec((folder_ / "res").c_str(), false),
                                                CFileSpec((folder_ / "sup").c_str(), false));
    }

    // Writes a preset file with plistlib from a Python dictionary literal.
    void WriteWithPlistLib(const std::string& path, const std::string& dictionary)
    {
        // The text is pasted into the script as Python source, so any literal that plistlib can
        // dump will do; DamagedFilesStayListedWithoutArchive passes a list instead of a
        // dictionary.
        lgtest::WriteFile(folder_ / "write.py", "import plistlib,sys\nplistlib.dump(" + dictionary +
                                                    ", open(sys.argv[1], 'wb'))\n");
        // The quotes around the path are needed because the kind's name, and so the folder,
        // contains a space. A failed ASSERT in a helper leaves only the helper, and the calling
        // test runs on.
        ASSERT_EQ(lgtest::RunCommand("python3 " + folder_ / "write.py" + " '" + path + "'").status, 0);
    }

    std::string PlistLib(const std::string& path)
    {
        // Prints the entries as key=value in key order on one line, so {'Plan': 'B'} comes back as
        // "Plan=B" and a newline. If plistlib cannot load the file, nothing is printed and the
        // comparison fails.
        lgtest::WriteFile(folder_ / "read.py", "import plistlib,sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                               "print(' '.join(f'{k}={v}' for k, v in sorted(d.items())))\n");
        return lgtest::RunCommand("python3 " + folder_ / "read.py" + " '" + path + "'").output;
    }

    // Two factory presets and three user presets, each holding its own name under "Plan".
    void MakeFivePresets()
    {
        // The resulting indexes are A 0, B 1, C 2, D 3 and E 4; the tests below count on them.
        WriteWithPlistLib(factoryFolder_ + "/A.xml", "{'Plan': 'A'}");
        WriteWithPlistLib(factoryFolder_ + "/B.xml", "{'Plan': 'B'}");
        std::filesystem::create_directories(userFolder_);
        for (const char* name : {"C", "D", "E"})
            WriteWithPlistLib(userFolder_ + "/" + name + ".xml", std::string("{'Plan': '") + name + "'}");
    }

    // Returned as the base type in a unique_ptr, so that it can be moved straight into AddPreset
    // or UpdatePreset, which take the archive over.
    static std::unique_ptr<CKeyCoder> Archive(const std::string& plan)
    {
        auto coder = std::make_unique<CKeyCoderMac>();
        coder->SetString("Plan", plan);
        return coder;
    }

    static std::vector<std::string> Names(const std::vector<CPresetItem*>& presets)
    {
        std::vector<std::string> names;
        for (const CPresetItem* p : presets)
            names.push_back(p->GetName());
        return names;
    }

    lgtest::TempFolder folder_;
    std::string factoryFolder_;
    std::string userFolder_;
};

TEST_F(PresetHandlerTest, FactoryPresetsComeFirstInOneIndexSpace)
{
    MakeFivePresets();
    auto handler = Handler();
    EXPECT_EQ(Names(handler->GetPresets(true)), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(Names(handler->GetPresets(false)), (std::vector<std::string>{"C", "D", "E"}));
    EXPECT_EQ(handler->GetFactoryCount(), 2u);
    EXPECT_TRUE(handler->GetPresets(true)[0]->IsFactory());
    EXPECT_FALSE(handler->GetPresets(false)[0]->IsFactory());
    const char* expected[] = {"A", "B", "C", "D", "E"};
    // Index 2 has to carry on with C, the first user preset, right after the two factory presets.
    for (int32_t i = 0; i < 5; ++i) {
        CKeyCoder* archive = handler->GetPresetArchive(i);
        ASSERT_NE(archive, nullptr) << i;
        EXPECT_EQ(archive->GetString("Plan"), expected[i]);
    }
    // One step outside either end of 0 to 4 gives null.
    EXPECT_EQ(handler->GetPresetArchive(-1), nullptr);
    EXPECT_EQ(handler->GetPresetArchive(5), nullptr);
    // Pointers are compared: the lookup returns the listed item itself. Names match by exact case,
    // so "d" finds nothing, although the file extension is taken in any case.
    EXPECT_EQ(handler->FindPreset("D"), handler->GetPresets(false)[1]);
    EXPECT_EQ(handler->FindPreset("d"), nullptr);
}

TEST_F(PresetHandlerTest, UpdateTakesOnlyUserPresets)
{
    MakeFivePresets();
    auto handler = Handler();
    struct sCase {
        int32_t index;
        bool archive;
        ResultCode expected;
    };
    // Index 1 is the last factory preset, -1 and 5 lie outside the range, and 2 is a user preset
    // but comes without an archive. Only 3, which is D, may succeed.
    const sCase cases[] = {{1, true, kVarInvalidParam}, {-1, true, kVarInvalidParam}, {5, true, kVarInvalidParam},
                           {2, false, kVarInvalidParam}, {3, true, kVarOK}};
    for (const sCase& c : cases)
        EXPECT_EQ(handler->UpdatePreset(c.index, c.archive ? Archive("new") : nullptr), c.expected) << c.index;
    // The refused update of B must have changed neither the archive in memory nor the factory
    // file.
    EXPECT_EQ(handler->GetPresetArchive(1)->GetString("Plan"), "B");
    EXPECT_EQ(PlistLib(userFolder_ + "/D.xml"), "Plan=new\n");
    EXPECT_EQ(PlistLib(factoryFolder_ + "/B.xml"), "Plan=B\n");
}

TEST_F(PresetHandlerTest, DeleteTakesOnlyUserPresetsAndMovesLaterOnesDown)
{
    MakeFivePresets();
    auto handler = Handler();
    // Index 0 is a factory preset and 7 is past the end. Both calls must do nothing, which the
    // unchanged count of 5 shows.
    handler->DeletePreset(0);
    handler->DeletePreset(7);
    EXPECT_EQ(handler->GetPresetCount(), 5u);
    EXPECT_TRUE(std::filesystem::exists(factoryFolder_ + "/A.xml"));
    handler->DeletePreset(2);
    EXPECT_FALSE(std::filesystem::exists(userFolder_ + "/C.xml"));
    // With C gone, D moves from index 3 to 2, so an index held across a deletion points at another
    // preset.
    EXPECT_EQ(handler->GetPresetArchive(2)->GetString("Plan"), "D");
    EXPECT_EQ(Names(handler->GetPresets(false)), (std::vector<std::string>{"D", "E"}));
}

TEST_F(PresetHandlerTest, DeleteByNameNeverTakesAFactoryPreset)
{
    MakeFivePresets();
    WriteWithPlistLib(userFolder_ + "/A.xml", "{'Plan': 'user A'}");  // the user's A
    auto handler = Handler();
    // Two factory presets and four of the user's, two of the six being named A.
    ASSERT_EQ(handler->GetPresetCount(), 6u);
    // The name belongs to a factory preset, so nothing is deleted, not even the user's file of the
    // same name.
    handler->DeletePresetNamed("A");
    EXPECT_EQ(handler->GetPresetCount(), 6u);
    EXPECT_TRUE(std::filesystem::exists(userFolder_ + "/A.xml"));
    handler->DeletePresetNamed("E");
    EXPECT_EQ(handler->GetPresetCount(), 5u);
    EXPECT_FALSE(std::filesystem::exists(userFolder_ + "/E.xml"));
    handler->DeletePresetNamed("nothing");
    EXPECT_EQ(handler->GetPresetCount(), 5u);
}

TEST_F(PresetHandlerTest, ListingTakesXmlFilesOfAnyCaseOnly)
{
    std::filesystem::create_directories(userFolder_);
    // The upper-case extension counts and is dropped from the name. The text file, the hidden file
    // and the directory named like a preset must all be left out.
    WriteWithPlistLib(userFolder_ + "/Plan.XML", "{'Plan': 'upper'}");
    lgtest::WriteFile(userFolder_ + "/notes.txt", "x");
    lgtest::WriteFile(userFolder_ + "/.hidden.xml", "x");
    std::filesystem::create_directories(userFolder_ + "/folder.xml");
    auto handler = Handler();
    EXPECT_EQ(Names(handler->GetPresets(false)), (std::vector<std::string>{"Plan"}));
    // The factory folder is empty here, so user presets start at index 0.
    EXPECT_EQ(handler->GetPresetArchive(0)->GetString("Plan"), "upper");
}

TEST_F(PresetHandlerTest, UserFolderIsCreatedWhenMissing)
{
    ASSERT_FALSE(std::filesystem::exists(userFolder_));
    auto handler = Handler();
    EXPECT_TRUE(std::filesystem::is_directory(userFolder_));
    EXPECT_EQ(handler->GetPresetCount(), 0u);
    EXPECT_EQ(handler->GetFolderSpec(true).GetFullPath(), factoryFolder_);
}

TEST_F(PresetHandlerTest, AddWritesTheFileOfTheName)
{
    MakeFivePresets();
    auto handler = Handler();
    // The return value is the index of the new preset, here 5 after the existing 0 to 4.
    EXPECT_EQ(handler->AddPreset("Week 1", Archive("week")), 5u);
    EXPECT_EQ(PlistLib(userFolder_ + "/Week 1.xml"), "Plan=week\n");
    EXPECT_EQ(handler->GetPresets(false).back()->GetName(), "Week 1");
    // Slash, backslash and colon cannot stay in a file name; each becomes a hyphen, so a/b\c:d is
    // stored as a-b-c-d.xml.
    EXPECT_EQ(handler->AddPreset("a/b\\c:d", Archive("odd")), 6u);
    EXPECT_EQ(PlistLib(userFolder_ + "/a-b-c-d.xml"), "Plan=odd\n");
    // A missing archive adds nothing, as the list of the new handler below confirms.
    EXPECT_EQ(handler->AddPreset("no archive", nullptr), CPresetHandler::kNoPreset);
    // A new handler finds them.
    EXPECT_EQ(Names(Handler()->GetPresets(false)), (std::vector<std::string>{"C", "D", "E", "Week 1", "a-b-c-d"}));
}

TEST_F(PresetHandlerTest, AddingANameAgainUpdatesThatPreset)
{
    MakeFivePresets();
    auto handler = Handler();
    // The first text is longer on purpose: overwriting without truncating would leave its tail
    // behind the second.
    ASSERT_EQ(handler->AddPreset("Week 1", Archive("first, a longer text than the second")), 5u);
    EXPECT_EQ(handler->AddPreset("Week 1", Archive("second")), 5u);
    EXPECT_EQ(handler->GetPresetCount(), 6u);
    // The file holds the second archive alone: nothing of the longer first one is left.
    EXPECT_EQ(PlistLib(userFolder_ + "/Week 1.xml"), "Plan=second\n");
    // A factory preset of the name is not the user's file: a user preset is added.
    EXPECT_EQ(handler->AddPreset("A", Archive("mine")), 6u);
    // Index 0 is still the factory preset; the user's A stands at 6 with its own archive.
    EXPECT_EQ(handler->GetPresetArchive(0)->GetString("Plan"), "A");
}

TEST_F(PresetHandlerTest, AFailedWriteIsReportedAndAddsNothing)
{
    // The user's presets folder cannot be made: a file stands where it belongs.
    std::filesystem::create_directories(folder_ / "sup/Settings");
    // A regular file at the folder's path makes creating the directory fail, and with it the write
    // of the preset.
    lgtest::WriteFile(userFolder_, "in the way");
    auto handler = Handler();
    EXPECT_EQ(handler->AddPreset("Week 1", Archive("week")), CPresetHandler::kNoPreset);
    EXPECT_EQ(handler->GetPresetCount(), 0u);
    EXPECT_EQ(lgtest::ReadFile(userFolder_), "in the way");
}

TEST_F(PresetHandlerTest, DamagedFilesStayListedWithoutArchive)
{
    std::filesystem::create_directories(userFolder_);
    // Three kinds of damage: XML that breaks off, an empty file, and a valid property list whose
    // root is an array instead of a dictionary. In name order they get the indexes 0, 1 and 2.
    lgtest::WriteFile(userFolder_ + "/Broken.xml", "<?xml version=\"1.0\"?><plist><dict><key>");
    lgtest::WriteFile(userFolder_ + "/Empty.xml", "");
    WriteWithPlistLib(userFolder_ + "/List.xml", "[1, 2]");
    auto handler = Handler();
    ASSERT_EQ(handler->GetPresetCount(), 3u);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(handler->GetPresetArchive(i), nullptr) << i;
    // Mended on disk, the next request reads it.
    WriteWithPlistLib(userFolder_ + "/Broken.xml", "{'Plan': 'mended'}");
    // The same handler is asked again, so a failed load must not be remembered as final.
    ASSERT_NE(handler->GetPresetArchive(0), nullptr);
    EXPECT_EQ(handler->GetPresetArchive(0)->GetString("Plan"), "mended");
}

TEST_F(PresetHandlerTest, ItemsWithoutArchiveDoNotSave)
{
    // The name comes from the file name without its extension, even though no such file exists.
    CPresetItem item(CFileSpec((folder_ / "x.xml").c_str(), false), false, nullptr);
    EXPECT_EQ(item.GetName(), "x");
    EXPECT_EQ(item.Save(), kVarERROR);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "x.xml"));
    // A default item counts as a factory preset and holds no archive.
    CPresetItem blank;
    EXPECT_TRUE(blank.IsFactory());
    EXPECT_EQ(blank.GetArchive(), nullptr);
}

TEST_F(PresetHandlerTest, ClearForgetsPresetsButKeepsFiles)
{
    MakeFivePresets();
    auto handler = Handler();
    handler->ClearPresets();
    // Asking for the count does not list the folders again.
    EXPECT_EQ(handler->GetPresetCount(), 0u);
    EXPECT_TRUE(handler->GetPresets(true).empty());
    EXPECT_TRUE(std::filesystem::exists(userFolder_ + "/C.xml"));
}

}  // namespace

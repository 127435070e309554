// The setup-part lists: the part folders, the part menus, loading a part or group from a file,
// saving part setups (and what copies from them give afterwards), and the dust serial check.

#include "core/records/SetupHandler.h"
#include "core/records/SetupHandlerPart.h"

#include "SetupTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SetupTest;

// The tests write setup files into the fixture's folders, let a part handler scan them, and check
// the ids, menus, corrections and file contents that come back. Files must be written before Part
// is called, because the handler lists what it finds at that moment. Setups are then addressed by
// the ids that FindByName gives, never by file name. Saving goes from a correction to the file and
// the listed entry, copying from the entry back into a correction. A refused call is recognised by
// -1 and by the file or value that stayed as it was.
constexpr int32_t kHeader = CSetupListHandler::kHeaderId;

class SetupHandlerPartTest : public ::testing::Test {
protected:
    std::unique_ptr<CSetupHandlerPart> Part(int32_t part)
    {
        // The scan is done here, so the handler already lists its files when a test gets it. A
        // scan without force is enough for a new handler.
        auto handler = std::make_unique<CSetupHandlerPart>(part, folders_.Resources(), folders_.Support());
        handler->Scan(false);
        return handler;
    }

    /// A part setup file of the part, holding the correction's part keys.
    static void WritePartSetup(const std::string& path, int part, const std::function<void(CImageCorrection&)>& edit)
    {
        // Starts from a default correction, so values that edit does not set go into the file as
        // defaults. WritePartKeys then puts only the keys of the given part into the coder.
        CImageCorrection c;
        edit(c);
        CKeyCoderMac coder;
        ASSERT_EQ(c.WritePartKeys(part, coder), 0);
        // The folder of a part need not exist yet, since a test calls this before any handler has
        // scanned.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        lgtest::WriteFile(path, PlistBytes(coder));
    }

    SetupFolders folders_;
};

TEST_F(SetupHandlerPartTest, PartFoldersLieInsideTheSettingsFolders)
{
    const std::string user = folders_.User("White Balance");
    // Must run before Part(7), whose scan creates folders. Only then does the directory check
    // below show that the scan made the user folder.
    ASSERT_FALSE(std::filesystem::exists(folders_.Path("sup")));
    auto wb = Part(7);  // the scan makes the user folder, level by level
    EXPECT_TRUE(std::filesystem::is_directory(user));
    EXPECT_EQ(wb->GetPartName(), "White Balance");
    CFileSpec spec;
    // The first argument picks the folder: 1 is the user folder, 0 the factory folder, and 2 is
    // refused. With a file name the spec names that file in the folder, with an empty name the
    // folder itself.
    ASSERT_TRUE(wb->GetFolderSpec(1, spec, "x.xml", false));
    EXPECT_EQ(spec.GetFullPath(), user + "/x.xml");
    EXPECT_EQ(spec.GetType(), CSetupListHandler::kSetupType);
    ASSERT_TRUE(wb->GetFolderSpec(0, spec, "", false));
    EXPECT_EQ(spec.GetFullPath(), folders_.Factory("White Balance"));
    EXPECT_FALSE(wb->GetFolderSpec(2, spec, "", false));
    EXPECT_EQ(wb->GetFolderDisplayName(0), "Standard");
    EXPECT_EQ(wb->GetFolderDisplayName(1), "User Defined");
    EXPECT_EQ(wb->GetFolderDisplayName(2), "");

    // Index 16 has no part folder: it is the settings setups' list, with no modify text.
    SetupFolders::WriteSetup(folders_.Factory() + "/Whole.xml");
    auto outside = Part(16);
    EXPECT_EQ(outside->GetPartName(), "");
    EXPECT_GE(outside->FindByName("Whole", false), 0);
    EXPECT_EQ(outside->ModifyMenuText(), "");
    // The -1 is also what ToolNameIndex gives for part 16 in the table below, so the message
    // reports the tool index and not the part number.
    EXPECT_TRUE(lgtest::LogContains("CSetupHandlerPart::ModifyMenuText - tool index -1 missing in case statement"));

    struct sCase {
        int32_t part;
        const char* folder;
        int32_t toolName;
    };
    // The tool name index is not the part number: part 5 gives 10 and part 15 gives 28. The last
    // two rows lie just outside the parts 0 to 15 and give an empty folder name and -1.
    const sCase cases[] = {{0, "Color Corrections", 2}, {5, "Noise Filter", 10}, {11, "Dust", 22},
                           {15, "Defringe", 28},        {-1, "", -1},             {16, "", -1}};
    for (const sCase& c : cases) {
        EXPECT_EQ(CSetupHandlerPart::PartFolderName(c.part), c.folder) << c.part;
        EXPECT_EQ(CSetupHandlerPart::ToolNameIndex(c.part), c.toolName) << c.part;
    }
}

TEST_F(SetupHandlerPartTest, PartMenusFrameTheSetupsWithTheirCommands)
{
    // One setup in each folder, so that both group headers must appear in the menu.
    WritePartSetup(folders_.Factory("White Balance") + "/Daylight.xml", 7, [](CImageCorrection& c) {
        c.ColorTemperature = 5500;
    });
    WritePartSetup(folders_.User("White Balance") + "/Studio.xml", 7, [](CImageCorrection& c) {
        c.ColorTemperature = 3200;
    });
    auto wb = Part(7);
    const int32_t daylight = wb->FindByName("Daylight", false), studio = wb->FindByName("Studio", true);
    const std::vector<sSetupMenuEntry> menu = wb->BuildPartMenu();
    // Commands have negative ids and setups the ids of the scan, so one list can hold both. The -2
    // entries have no text and stand between the blocks: saving, editing, picking with the setups,
    // and presets. The setups start at index 6 with the factory header.
    EXPECT_EQ(Ids(menu), (std::vector<int32_t>{-4, -3, -2, -9, -2, -1, kHeader, daylight, kHeader, studio, -2, -6}));
    EXPECT_EQ(menu[0].text, "Save Tool Settings As...");
    EXPECT_EQ(menu[2].text, "");
    EXPECT_EQ(menu[3].text, "Edit White Balance Setups...");
    EXPECT_EQ(menu[5].text, "Pick Neutral Gray");
    EXPECT_EQ(menu.back().text, "White Balance Presets...");

    auto sharpness = Part(6);
    const std::vector<sSetupMenuEntry> plain = sharpness->BuildPartMenu();
    // Sharpness has no setups here, so no header appears and the list ends at the -1 entry, whose
    // text is empty for this part.
    EXPECT_EQ(Ids(plain), (std::vector<int32_t>{-4, -3, -2, -9, -2, -1}));
    EXPECT_EQ(plain[5].text, "");
    EXPECT_EQ(plain[3].text, "Edit Sharpness Setups...");

    struct sCase {
        uint16_t kind;
        std::vector<int32_t> ids;
    };
    // Option 3 puts a -1 entry first in the settings handler's lists, but a part handler's lists
    // come without it. Kind 3214, the history there, is empty here.
    const sCase cases[] = {{3210, {kHeader, daylight, kHeader, studio}}, {3212, {kHeader, studio}},
                           {0, {kHeader, daylight}},                       {3214, {}},
                           {3, {}}};
    for (const sCase& c : cases)
        EXPECT_EQ(Ids(wb->GetMenuEntries(c.kind, 3)), c.ids) << c.kind;
}

TEST_F(SetupHandlerPartTest, SavedPartSetupsHoldThePartAndCopiesGiveTheNewSettings)
{
    const std::string factoryFile = folders_.Factory("White Balance") + "/Daylight.xml";
    WritePartSetup(factoryFile, 7, [](CImageCorrection& c) { c.ColorTemperature = 5500; });
    auto wb = Part(7);
    CImageCorrection correction;
    correction.ColorTemperature = 4100;
    correction.Tint = -0.02;
    // Contrast does not belong to part 7. It is set so that the saved keys and the copy below can
    // show that it was left out.
    correction.Contrast = 30;

    int32_t id = 0;
    // The slash becomes a dash, since it would otherwise name a subfolder. The id is an output and
    // names the new entry.
    ASSERT_EQ(wb->SavePartAs("a/b", id, correction), 0);
    const std::string file = folders_.User("White Balance") + "/a-b.xml";
    EXPECT_EQ(wb->GetFileSpec(id).GetFullPath(), file);
    EXPECT_EQ(folders_.TopKeys(file), "ColorTemperature Tint\n");
    EXPECT_EQ(wb->GetName(id), "a-b");

    // Saving again replaces the file's keys, and copies from the entry see them at once.
    correction.ColorTemperature = 7000;
    ASSERT_EQ(wb->SavePart(id, correction), 0);
    CImageCorrection copied;
    ASSERT_EQ(wb->CopyPart(id, 7, copied), 0);
    EXPECT_EQ(copied.ColorTemperature, 7000);
    EXPECT_EQ(copied.Contrast, 0);
    correction.ColorTemperature = 7100;
    // Group 9 also holds the color temperature, so this save changes the same entry as SavePart
    // did, from 7000 to 7100.
    ASSERT_EQ(wb->SaveGroup(id, 9, correction), 0);
    ASSERT_EQ(wb->CopyGroup(id, 9, copied), 0);
    EXPECT_EQ(copied.ColorTemperature, 7100);
    // A new handler knows only the files, so finding 7100 here shows that SaveGroup wrote the file
    // and not just the entry of wb.
    auto rescanned = Part(7);
    ASSERT_EQ(rescanned->CopyPart(rescanned->FindByName("a-b", true), 7, copied), 0);
    EXPECT_EQ(copied.ColorTemperature, 7100);

    // Read before the refused saves and compared after them, so a save that returns -1 but still
    // changes the factory file is caught.
    const std::string factoryBytes = lgtest::ReadFile(factoryFile);
    const int32_t factory = wb->FindByName("Daylight", false);
    EXPECT_EQ(wb->SavePart(factory, correction), -1);
    EXPECT_EQ(wb->SaveGroup(factory, 9, correction), -1);
    EXPECT_EQ(lgtest::ReadFile(factoryFile), factoryBytes);
    EXPECT_EQ(wb->SavePart(99, correction), -1);
    // The id is still that of a user setup, so the refusal comes from group 20 alone.
    EXPECT_EQ(wb->SaveGroup(id, 20, correction), -1);
    EXPECT_EQ(wb->CopyPart(99, 7, copied), -1);
    // A name that cleans to nothing, and a part without keys, write nothing.
    EXPECT_EQ(wb->SavePartAs(".xml", id, correction), -1);
    // A failed save overwrites the id with -1, so the id of an earlier save is lost unless the
    // caller kept a copy.
    EXPECT_EQ(id, -1);
    auto calibration = Part(12);
    EXPECT_EQ(calibration->SavePartAs("Cal", id, correction), -1);
    EXPECT_FALSE(std::filesystem::exists(folders_.User("Color Calibration") + "/Cal.xml"));
}

TEST_F(SetupHandlerPartTest, LoadingReadsThePartFromAnyXmlSetupFile)
{
    auto wb = Part(7);
    // These files are written after the scan and outside the part's folders, so loading has to go
    // by the file spec and not by the listed entries.
    const std::string dir = folders_.Path("any");
    WritePartSetup(dir + "/wb.xml", 7, [](CImageCorrection& c) { c.ColorTemperature = 4800; });
    SetupFolders::WriteSetup(dir + "/whole.xml");
    lgtest::WriteFile(dir + "/broken.xml", "<plist><dict>");
    // The content is the same as in wb.xml, so only the extension can be the reason for the
    // refusal below.
    WritePartSetup(dir + "/wb.adjp", 7, [](CImageCorrection& c) { c.ColorTemperature = 4800; });

    struct sCase {
        const char* file;
        bool group;
        int32_t expected;
        int32_t temperature;
    };
    // whole.xml holds a full setup with a default correction, so loading it gives temperature 0,
    // which differs from the 1 of an untouched correction.
    const sCase cases[] = {{"wb.xml", false, 0, 4800},  {"wb.xml", true, 0, 4800},     {"whole.xml", false, 0, 0},
                           {"broken.xml", false, -1, 1}, {"wb.adjp", false, -1, 1},    {"none.xml", true, -1, 1}};
    for (const sCase& c : cases) {
        CImageCorrection correction;
        // A marker value: where loading fails it must still be 1 afterwards, so a failed load
        // changes nothing the caller can see.
        correction.ColorTemperature = 1;
        const CFileSpec file((dir + "/" + c.file).c_str(), true);
        const int32_t result = c.group ? wb->LoadGroupFromFileSpec(file, 9, correction)
                                       : wb->LoadPartFromFileSpec(file, 7, correction);
        EXPECT_EQ(result, c.expected) << c.file;
        EXPECT_EQ(correction.ColorTemperature, c.temperature) << c.file;
    }
}

TEST_F(SetupHandlerPartTest, DustSetupsMatchOnlyTheirCamera)
{
    // The serial number is kept only with dust spots, so the file holds one.
    CKeyCoderMac spot;
    spot.SetDouble("X", 10);
    CKeyCoderMac keys;
    keys.SetBool("ApplyDustRemoval", true);
    keys.SetInt("DustPointCount", 1);
    keys.SetCoderArray("DustPoints", {&spot});
    keys.SetString("DustSerialNumber", "1234");
    std::filesystem::create_directories(folders_.User("Dust"));
    lgtest::WriteFile(folders_.User("Dust") + "/Back1234.xml", PlistBytes(keys));
    WritePartSetup(folders_.User("Dust") + "/Any.xml", 11, [](CImageCorrection&) {});
    auto dust = Part(11);
    const int32_t back = dust->FindByName("Back1234", true), any = dust->FindByName("Any", true);
    struct sCase {
        int32_t id;
        const char* serial;
        bool matches;
    };
    // An empty serial matches, and so does a setup without a serial. Otherwise the whole text must
    // be equal: 1234 does not match 12345, although it begins it. An unknown id such as 99 counts
    // as a match.
    const sCase cases[] = {{back, "", true}, {any, "1235", true}, {back, "1235", false},
                           {back, "1234", true}, {back, "12345", false}, {99, "1235", true}};
    for (const sCase& c : cases)
        EXPECT_EQ(dust->MatchesDustSerial(c.id, c.serial), c.matches) << c.id << " " << c.serial;
}

TEST_F(SetupHandlerPartTest, EveryTextOfTheMenusAndListingsIsShipped)
{
    std::vector<std::string> keys = {"Locations#3", "Locations#5", "Locations#7", "Script#2", "Label#2", "Label#3",
                                     "Label#4", "Label#10", "SpecialCharacters#0"};
    for (int n = 1; n <= 10; ++n)
        keys.push_back("MenuItem#" + std::to_string(n));
    // The numbers come from ToolNameIndex, so a part added within kPartCount is checked without a
    // change here.
    for (int32_t part = 0; part < CSetupHandlerPart::kPartCount; ++part)
        keys.push_back("ToolNames#" + std::to_string(CSetupHandlerPart::ToolNameIndex(part)));
    for (int n : {4, 13})
        keys.push_back("ToolNames#" + std::to_string(n));
    for (int n = 0; n <= 48; ++n) {
        if (n != 34 && n != 45 && n != 46)
            keys.push_back("UIToolLabels#" + std::to_string(n));
    }
    // Only the presence of each text is checked. The wording of some of them is pinned by the menu
    // tests.
    for (const std::string& key : keys)
        EXPECT_FALSE(gMessageFactory->GetEnglishMessage(key, -1).empty()) << key;
}

TEST_F(SetupHandlerPartTest, TheSettingsHandlerMakesEachPartHandlerOnce)
{
    WritePartSetup(folders_.User("Sharpness") + "/Crisp.xml", 6, [](CImageCorrection& c) { c.USMAmount = 200; });
    CSetupHandler handler(nullptr, folders_.Resources(), folders_.Support());
    handler.Scan(false);
    CSetupHandlerPart* sharpness = handler.GetPartHandler(6);
    ASSERT_NE(sharpness, nullptr);
    // The settings handler keeps the part handler and gives out the same pointer again, so the
    // caller must not delete it.
    EXPECT_EQ(handler.GetPartHandler(6), sharpness);
    EXPECT_NE(handler.GetPartHandler(7), sharpness);
    // The test never scans the part handler itself, so GetPartHandler must return one that has
    // already been scanned.
    const int32_t crisp = sharpness->FindByName("Crisp", true);
    ASSERT_GE(crisp, 0);
    CImageCorrection correction;
    ASSERT_EQ(sharpness->CopyPart(crisp, 6, correction), 0);
    EXPECT_EQ(correction.USMAmount, 200);
}

}  // namespace

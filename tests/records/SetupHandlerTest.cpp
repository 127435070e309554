// The settings setups: the default and current ids, the history ids of a test capture flow in
// menus and readings, reading, applying and copying settings, and the files that saving,
// updating, exporting and importing write and read (checked with Python's plistlib).

#include "core/records/SetupHandler.h"

#include "SetupTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SetupTest;

// The tests combine setup files scanned from the fixture's folders with the steps of a test
// capture flow. Both share one range of ids: setups count up from 0 and history step n has the id
// 500 + n, so the same calls can read, copy, delete or export either kind. Setup files must exist
// before Scanned is called, while steps may be added later, because the handler asks the flow when
// it is called. A handler made with a null flow has no history, and requests that need the flow's
// data return -1.
constexpr int32_t kHeader = CSetupListHandler::kHeaderId;

class SetupHandlerTest : public ::testing::Test {
protected:
    // The flow may be null, which gives a handler without history and without a current image. The
    // handler gets a bare pointer and does not own the flow.
    std::unique_ptr<CSetupHandler> Scanned(CCaptureFlowValues* flow)
    {
        auto handler = std::make_unique<CSetupHandler>(flow, folders_.Resources(), folders_.Support());
        handler->Scan(false);
        return handler;
    }

    SetupFolders folders_;
    // Tests change this object after the handler is made and expect the handler to see it. It must
    // outlive every handler that points to it.
    sTestCaptureFlow flow_;
};

TEST_F(SetupHandlerTest, CurrentSettingIdIsTheHistoryPositionWhenThatStepExists)
{
    SetupFolders::WriteSetup(folders_.Factory() + "/Neutral.xml");
    auto handler = Scanned(&flow_);
    const int32_t neutral = handler->FindByName("Neutral", false);
    // Four steps make 0 to 3 the valid positions.
    for (int i = 0; i < 4; ++i)
        flow_.AddStep(nullptr);
    struct sCase {
        bool image;
        int32_t position;
        int32_t expected;
    };
    // Position 3 gives 500 + 3 = 503. Position 4 is one past the last step, -1 is before the
    // first, and without a current image the position does not count. In these cases the default
    // setup is returned, which is Neutral, the only setup there is.
    const sCase cases[] = {{true, 3, 503}, {true, 0, 500}, {true, 4, neutral}, {false, 3, neutral}, {true, -1, neutral}};
    for (const sCase& c : cases) {
        flow_.currentImage = c.image;
        flow_.position = c.position;
        EXPECT_EQ(handler->GetCurrentSettingId(), c.expected) << c.position;
    }
    auto without = Scanned(nullptr);
    EXPECT_EQ(without->GetCurrentSettingId(), neutral);
    // GetHistoryIndex is the inverse of HistoryEntryId: 503 - 500 = 3. An id below 500 belongs to
    // a setup, so 499 gives -1.
    EXPECT_EQ(CSetupHandler::GetHistoryIndex(503), 3);
    EXPECT_EQ(CSetupHandler::GetHistoryIndex(499), -1);
    EXPECT_EQ(CSetupListHandler::HistoryEntryId(2), 502);
}

TEST_F(SetupHandlerTest, HistoryStepsFollowTheSetupsInMenus)
{
    SetupFolders::WriteSetup(folders_.Factory() + "/F.xml");
    SetupFolders::WriteSetup(folders_.User() + "/U.xml");
    auto handler = Scanned(&flow_);
    const int32_t f = handler->FindByName("F", false), u = handler->FindByName("U", true);

    // Without history: kind 3214 is the header alone, BuildMenu has none.
    EXPECT_EQ(handler->GetMenuEntries(3214, 0), (std::vector<sSetupMenuEntry>{{kHeader, "History"}}));
    EXPECT_EQ(Ids(handler->BuildMenu(2)), (std::vector<int32_t>{-4, -3, -8, kHeader, f, kHeader, u}));
    // Two headers and two setups. The history header is not counted while there are no steps,
    // although kind 3214 still returns it.
    EXPECT_EQ(handler->GetMenuCount(), 4);

    for (int i = 0; i < 3; ++i)
        flow_.AddStep(nullptr);
    struct sCase {
        uint16_t kind;
        int32_t option;
        std::vector<int32_t> ids;
    };
    // Option 3 puts a -1 entry in front whatever the kind selects, so kind 3215, which selects
    // nothing, still returns that one entry. Only 3210 and 3214 include the history. The kinds
    // 3212 and 1 both select the user setups.
    const sCase cases[] = {
        {3210, 0, {kHeader, f, kHeader, u, kHeader, 500, 501, 502}},
        {3210, 3, {-1, kHeader, f, kHeader, u, kHeader, 500, 501, 502}},
        {3214, 0, {kHeader, 500, 501, 502}},
        {3211, 0, {kHeader, f}},
        {3212, 3, {-1, kHeader, u}},
        {1, 0, {kHeader, u}},
        {3, 0, {}},
        {3215, 3, {-1}},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(Ids(handler->GetMenuEntries(c.kind, c.option)), c.ids) << c.kind << " " << c.option;
    // The header takes index 0, so step n is found at index n + 1.
    const auto history = handler->GetMenuEntries(3214, 0);
    EXPECT_EQ(history[2], (sSetupMenuEntry{501, "Step 1"}));

    struct sBuild {
        int32_t type;
        std::vector<int32_t> commands;
    };
    // The type decides only which commands stand in front. The setups and the history follow in
    // the same order for each type, and the types 0 and 9 simply have no commands.
    const sBuild builds[] = {{1, {-6}}, {2, {-4, -3, -8}}, {3, {-1}}, {4, {-7}}, {0, {}}, {9, {}}};
    for (const sBuild& b : builds) {
        std::vector<int32_t> expected = b.commands;
        for (int32_t id : {kHeader, f, kHeader, u, kHeader, 500, 501, 502})
            expected.push_back(id);
        EXPECT_EQ(Ids(handler->BuildMenu(b.type)), expected) << b.type;
    }
    EXPECT_EQ(handler->BuildMenu(1)[0], (sSetupMenuEntry{-6, "Import Settings..."}));

    // Positions: 4 of the setups, then the header and the steps.
    EXPECT_EQ(handler->GetMenuCount(), 8);
    struct sPosition {
        int32_t position;
        bool found;
        int32_t id;
        const char* text;
    };
    // Positions count from 1 and include headers: header 1, F 2, header 3, U 4, History 5. Step n
    // is therefore at 6 + n, step 2 at 8, and 9 is past the end.
    const sPosition positions[] = {{2, true, f, "F"},          {5, true, kHeader, "History"}, {6, true, 500, "Step 0"},
                                   {8, true, 502, "Step 2"},   {9, false, 0, ""}};
    for (const sPosition& p : positions) {
        int32_t id = 0;
        std::string text;
        // Starts as true so that the false expected for most entries must have been written by
        // GetEntry.
        bool user = true;
        ASSERT_EQ(handler->GetEntry(p.position, id, text, user), p.found) << p.position;
        if (p.found) {
            EXPECT_EQ(id, p.id) << p.position;
            EXPECT_EQ(text, p.text) << p.position;
            // Only U is a user setup. The history header and the steps report false, like the
            // factory group.
            EXPECT_EQ(user, p.id == u) << p.position;
        }
    }

    // For a history id this is the step's index in the history, not its place in the menu, which
    // is 8 for the same entry.
    EXPECT_EQ(handler->GetMenuIndex(502), 2);
    EXPECT_FALSE(handler->IsUserSetup(502));
    EXPECT_TRUE(handler->IsUserSetup(u));
    EXPECT_EQ(handler->GetName(501), "Step 1");
    EXPECT_EQ(handler->GetSetupFolderDisplayName(501), "History");
    EXPECT_EQ(handler->GetSetupFolderDisplayName(u), "User Defined");
    std::string name;
    bool user = true;
    EXPECT_TRUE(handler->GetNameAndKind(502, name, user));
    EXPECT_EQ(name, "Step 2");
    EXPECT_FALSE(user);
    // There are only three steps, so 505 is in the history range but names nothing.
    EXPECT_FALSE(handler->GetNameAndKind(505, name, user));

    // Deleting a history id is passed on to the flow with the step's index, here 502 - 500 = 2. It
    // is the last step, so 500 and 501 keep their meaning for the checks that follow.
    EXPECT_EQ(handler->DeleteSetup(502), 0);
    EXPECT_EQ(flow_.deleted, (std::vector<int32_t>{2}));
    EXPECT_EQ(flow_.steps.size(), 2u);
    // When the flow refuses, the handler hands the failure on as -1.
    flow_.refuseDelete = true;
    EXPECT_EQ(handler->DeleteSetup(501), -1);
    EXPECT_EQ(Scanned(nullptr)->DeleteSetup(500), -1);
}

TEST_F(SetupHandlerTest, ReadSettingTakesSetupsAndHistorySteps)
{
    // The values belong to different parts and groups, so copying one of them can be checked for
    // not bringing the others along.
    SetupFolders::WriteSetup(folders_.Factory() + "/Warm.xml", [](CImageCorrection& c) {
        c.ColorTemperature = 6500;
        c.Tint = 0.01;
        c.Contrast = 7;
        c.USMAmount = 150;
    });
    // A setup whose setting has no correction.
    CImageSetting bare(nullptr, std::make_unique<CImageDescription>());
    CKeyCoderMac coder;
    coder.SetStreamable("ImageSetting", &bare);
    lgtest::WriteFile(folders_.Factory() + "/Bare.xml", PlistBytes(coder));
    flow_.AddStep([](CImageCorrection& c) { c.Saturation = 33; });
    auto handler = Scanned(&flow_);
    const int32_t warm = handler->FindByName("Warm", false), bareId = handler->FindByName("Bare", false);
    ASSERT_GE(warm, 0);
    // The scan lists this file because it reads as a setup. The lack of a correction only shows
    // when the setting is read.
    ASSERT_GE(bareId, 0);

    struct sCase {
        int32_t id;
        int32_t expected;
    };
    // With one step in the flow, 500 is the only valid history id and 501 is one past it. The id
    // 77 is in the setup range but unused.
    const sCase cases[] = {{warm, 0}, {500, 0}, {bareId, -1}, {501, -1}, {77, -1}, {-1, -1}};
    for (const sCase& c : cases) {
        CImageSetting setting;
        EXPECT_EQ(handler->ReadSetting(c.id, setting), c.expected) << c.id;
    }
    CImageSetting step;
    ASSERT_EQ(handler->ReadSetting(500, step), 0);
    EXPECT_EQ(step.GetCorrection()->Saturation, 33);
    CImageSetting none;
    // The same id that was just read fails without a flow, since the steps live in the flow and
    // not in the handler.
    EXPECT_EQ(Scanned(nullptr)->ReadSetting(500, none), -1);

    // Applying copies both records; a failure leaves them alone.
    CImageCorrection correction;
    CImageDescription description;
    // A marker that differs from both the default and the setup's 7, so an untouched record can be
    // told from a copied one.
    correction.Contrast = -3;
    EXPECT_EQ(handler->ApplySetting(bareId, correction, description), -1);
    EXPECT_EQ(correction.Contrast, -3);
    EXPECT_EQ(handler->ApplySetting(warm, correction, description), 0);
    EXPECT_EQ(correction.Contrast, 7);
    EXPECT_EQ(correction.ColorTemperature, 6500);

    // One part: white balance (7) brings temperature and tint and nothing else.
    CImageCorrection target;
    EXPECT_EQ(handler->CopyPart(warm, 7, target), 0);
    EXPECT_EQ(target.ColorTemperature, 6500);
    EXPECT_DOUBLE_EQ(target.Tint, 0.01);
    EXPECT_EQ(target.Contrast, 0);
    EXPECT_EQ(target.USMAmount, 0);
    // Part 12 has no keys to copy, so the request fails even though the setup itself can be read.
    EXPECT_EQ(handler->CopyPart(warm, 12, target), -1);
    EXPECT_EQ(handler->CopyPart(bareId, 7, target), -1);
    // One group: sharpening (4).
    EXPECT_EQ(handler->CopyGroup(warm, 4, target), 0);
    // The target still holds the white balance copied above. The group adds its own values to it
    // and leaves Contrast at 0.
    EXPECT_EQ(target.USMAmount, 150);
    EXPECT_EQ(target.Contrast, 0);
    EXPECT_EQ(handler->CopyGroup(warm, 20, target), -1);
    // A history id is a valid source for copying too. Group 3 carries the saturation that the step
    // was given.
    EXPECT_EQ(handler->CopyGroup(500, 3, target), 0);
    EXPECT_EQ(target.Saturation, 33);
}

TEST_F(SetupHandlerTest, SaveSetupWritesOnlyTheImageSettingAndNumbersNames)
{
    auto handler = Scanned(&flow_);
    // SaveSetup is called below with a null correction and then takes the one of the flow, so this
    // 12 must turn up in the file.
    flow_.correction->Brightness = 12;
    CImageDescription description;
    description.Rotation = 90;
    // The name goes in as typed and comes back as it was used: the colon becomes a dash and the
    // extension is dropped.
    std::string name = "My:Look.xml";
    int32_t id = -5;
    ASSERT_EQ(handler->SaveSetup(name, id, nullptr, &description), 0);
    EXPECT_EQ(name, "My-Look");
    EXPECT_EQ(handler->GetName(id), "My-Look");
    const std::string file = folders_.User() + "/My-Look.xml";
    EXPECT_EQ(handler->GetFileSpec(id).GetFullPath(), file);
    EXPECT_EQ(folders_.TopKeys(file), "ImageSetting\n");
    // plistlib reads the setting back with the correction the image data gave.
    EXPECT_EQ(folders_.Python("import plistlib,sys\nd = plistlib.load(open(sys.argv[1], 'rb'))['ImageSetting']\n"
                              "print(d['ImageCorrection']['Brightness'], d['ImageDescription']['Rotation'])\n",
                              file),
              "12 90.0\n");
    // The entry holds what the file holds.
    CImageSetting read;
    ASSERT_EQ(handler->ReadSetting(id, read), 0);
    EXPECT_EQ(read.GetCorrection()->Brightness, 12);

    std::string again = "My:Look.xml";
    int32_t second = -1;
    // With both records null, everything is taken from the flow. The cleaned name My-Look is
    // already in the list, so the new setup gets the number 1 and the first file is not replaced.
    ASSERT_EQ(handler->SaveSetup(again, second, nullptr, nullptr), 0);
    EXPECT_EQ(again, "My-Look#1");
    EXPECT_TRUE(std::filesystem::exists(folders_.User() + "/My-Look#1.xml"));
    EXPECT_NE(second, id);

    // Without a capture flow both records must be given; nothing is written otherwise.
    auto without = Scanned(nullptr);
    std::string lone = "Lone";
    EXPECT_EQ(without->SaveSetup(lone, id, nullptr, &description), -1);
    // The id still held the first saved setup, so the failed save must have set it to -1.
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(std::filesystem::exists(folders_.User() + "/Lone.xml"));
    std::string empty = ".set";
    EXPECT_EQ(without->SaveSetup(empty, id, nullptr, &description), -1);
}

TEST_F(SetupHandlerTest, FailedWritesLeaveNoFileAndNoEntry)
{
    auto handler = Scanned(&flow_);
    // A folder where the setup's file would go: the rename cannot replace it.
    std::filesystem::create_directories(folders_.User() + "/Blocked.xml");
    // The list has no setup of this name, since a folder is not taken as a setup file. The name
    // therefore passes unnumbered, and the failure comes only when the file is put in place.
    std::string name = "Blocked";
    int32_t id = 0;
    EXPECT_EQ(handler->SaveSetup(name, id, nullptr, nullptr), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(handler->FindByName("Blocked", true), -1);
    // Nothing but the folder is left in the user folder: no temporary file either.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.User()))
        left.push_back(entry.path().filename().string());
    // Also shows that the folder in the way was neither removed nor renamed.
    EXPECT_EQ(left, (std::vector<std::string>{"Blocked.xml"}));
}

TEST_F(SetupHandlerTest, UpdateSetupRewritesUserSetupsKeepingTheirOtherKeys)
{
    const std::string factoryFile = folders_.Factory() + "/F.xml";
    SetupFolders::WriteSetup(factoryFile);
    // The sort key 05 and the default mark 1 are the other keys that the update has to keep.
    SetupFolders::WriteSetup(folders_.User() + "/U.xml", nullptr, "05", 1);
    auto handler = Scanned(&flow_);
    const int32_t f = handler->FindByName("F", false), u = handler->FindByName("U", true);
    const std::string factoryBytes = lgtest::ReadFile(factoryFile);

    CImageCorrection correction;
    correction.Saturation = -20;
    CImageDescription description;
    EXPECT_EQ(handler->UpdateSetup(f, &correction, &description), -1);
    EXPECT_EQ(lgtest::ReadFile(factoryFile), factoryBytes);
    // Both records are required here. Unlike SaveSetup, the update does not fill a null record
    // from the flow.
    EXPECT_EQ(handler->UpdateSetup(u, &correction, nullptr), -1);
    EXPECT_EQ(handler->UpdateSetup(500, &correction, &description), -1);
    ASSERT_EQ(handler->UpdateSetup(u, &correction, &description), 0);
    // Default and SortKey come from the old file, and only ImageSetting was replaced.
    EXPECT_EQ(folders_.TopKeys(folders_.User() + "/U.xml"), "Default ImageSetting SortKey\n");
    CImageSetting read;
    ASSERT_EQ(handler->ReadSetting(u, read), 0);
    EXPECT_EQ(read.GetCorrection()->Saturation, -20);
    // The reading above came from the entry in memory. The forced scan reads the file again, and
    // since ids are given anew by a scan, U is looked up by name once more.
    handler->Scan(true);
    CImageSetting reread;
    ASSERT_EQ(handler->ReadSetting(handler->FindByName("U", true), reread), 0);
    EXPECT_EQ(reread.GetCorrection()->Saturation, -20);
    EXPECT_EQ(handler->GetDefaultId(), handler->FindByName("U", true));
}

TEST_F(SetupHandlerTest, ExportNeverReplacesAFileInTheTargetFolder)
{
    SetupFolders::WriteSetup(folders_.Factory() + "/Portrait.xml", [](CImageCorrection& c) { c.Contrast = 9; });
    auto handler = Scanned(&flow_);
    const int32_t portrait = handler->FindByName("Portrait", false);
    const std::string out = folders_.Path("out");
    std::filesystem::create_directories(out);
    const CFileSpec folder(out.c_str(), false);

    // The name is a wish on the way in and the real file name with its extension on the way out,
    // so it is set again before each export.
    std::string name = "Portrait";
    ASSERT_EQ(handler->ExportSetup(portrait, folder, name), 0);
    EXPECT_EQ(name, "Portrait.adjp");
    EXPECT_EQ(folders_.TopKeys(out + "/Portrait.adjp"), "ImageSetting\n");
    const std::string first = lgtest::ReadFile(out + "/Portrait.adjp");
    // Portrait.adjp is now in the folder: the next export takes the next name.
    name = "Portrait";
    // The id -1 exports the settings of the current image from the flow and not those of a setup.
    ASSERT_EQ(handler->ExportSetup(-1, folder, name), 0);
    EXPECT_EQ(name, "Portrait#1.adjp");
    EXPECT_EQ(lgtest::ReadFile(out + "/Portrait.adjp"), first);
    // A user setup of the name counts as taken too.
    std::string saved = "Shot";
    int32_t id = 0;
    ASSERT_EQ(handler->SaveSetup(saved, id, nullptr, nullptr), 0);
    name = "Shot";
    ASSERT_EQ(handler->ExportSetup(id, folder, name), 0);
    EXPECT_EQ(name, "Shot#1.adjp");
    // A target naming an .adjp file is written as it is.
    name = "ignored";
    // With a full file name as the target, the wished name is neither used nor changed.
    ASSERT_EQ(handler->ExportSetup(portrait, CFileSpec((out + "/mine.adjp").c_str(), false), name), 0);
    EXPECT_EQ(name, "ignored");
    CImageSetting imported;
    // Reading the export back closes the circle: Contrast 9 was set in Portrait.xml at the start.
    ASSERT_EQ(handler->LoadImportedSetup(CFileSpec((out + "/mine.adjp").c_str(), true), imported), 0);
    EXPECT_EQ(imported.GetCorrection()->Contrast, 9);

    struct sFail {
        int32_t id;
        std::string target;
        std::string name;
    };
    // In order: no target, no name, an id below the -1 of the current image, an unused setup id, a
    // history step that does not exist, and a name that is empty once its extension is dropped.
    const sFail fails[] = {{portrait, "", "x"}, {portrait, out, ""}, {-2, out, "x"}, {77, out, "x"},
                           {501, out, "x"},     {portrait, out, ".xml"}};
    for (const sFail& c : fails) {
        // ExportSetup changes the name it is given, so each case works on a copy of the table's
        // text.
        std::string n = c.name;
        EXPECT_EQ(handler->ExportSetup(c.id, CFileSpec(c.target.c_str(), false), n), -1) << c.id << c.name;
    }
    // Without image data the flow has no current settings, so the id -1 that worked above must now
    // fail.
    flow_.withImageData = false;
    name = "x";
    EXPECT_EQ(handler->ExportSetup(-1, folder, name), -1);
}

TEST_F(SetupHandlerTest, ImportTakesAdjpAndXmlFilesHoldingAnImageSetting)
{
    auto handler = Scanned(&flow_);
    const std::string dir = folders_.Path("in");
    std::filesystem::create_directories(dir);
    // The two files differ in Vibrancy, so each row also proves that its own file was read.
    SetupFolders::WriteSetup(dir + "/good.xml", [](CImageCorrection& c) { c.Vibrancy = 4; });
    SetupFolders::WriteSetup(dir + "/good.adjp", [](CImageCorrection& c) { c.Vibrancy = 5; });
    SetupFolders::WriteSetup(dir + "/upper.ADJP");
    CKeyCoderMac partKeys;
    // A part setup is a readable plist but holds its keys at the top level without an
    // ImageSetting, so it cannot be imported as a whole setting.
    partKeys.SetInt("ColorTemperature", 5000);
    lgtest::WriteFile(dir + "/part.xml", PlistBytes(partKeys));
    lgtest::WriteFile(dir + "/empty.xml", "");
    lgtest::WriteFile(dir + "/broken.adjp", "<?xml version=\"1.0\"?><plist><dict><key>");

    struct sCase {
        const char* file;
        int32_t expected;
        int32_t vibrancy;
    };
    // upper.ADJP has valid content and fails by its extension alone, which is compared with its
    // case.
    const sCase cases[] = {{"good.xml", 0, 4},    {"good.adjp", 0, 5},  {"upper.ADJP", -1, 0}, {"part.xml", -1, 0},
                           {"empty.xml", -1, 0},  {"broken.adjp", -1, 0}, {"missing.xml", -1, 0}};
    for (const sCase& c : cases) {
        CImageSetting setting;
        EXPECT_EQ(handler->LoadImportedSetup(CFileSpec((dir + "/" + c.file).c_str(), true), setting), c.expected)
            << c.file;
        // After a failed load the setting may have no correction, so it is looked at only when the
        // load succeeded.
        if (c.expected == 0) {
            EXPECT_EQ(setting.GetCorrection()->Vibrancy, c.vibrancy) << c.file;
        }
    }
}

TEST_F(SetupHandlerTest, StartUpReadsTheDefaultSetupIntoTheDefaultImageSetting)
{
    // The handler and the default setting are globals, so the test clears them first and does not
    // depend on what ran before it.
    ReleaseSetupHandler();
    EXPECT_EQ(gSetupHandler, nullptr);
    EXPECT_EQ(gDefaultImageSetting, nullptr);
    // The program's own folders: this test program's support folder, no factory setups.
    InitSetupHandler(&flow_);
    ASSERT_NE(gSetupHandler, nullptr);
    ASSERT_NE(gDefaultImageSetting, nullptr);
    EXPECT_EQ(gSetupHandler->GetCaptureFlow(), &flow_);
    // The program's real support folder may already hold setups, so the state without a default
    // can be checked only when there is none.
    if (gSetupHandler->GetDefaultId() < 0) {
        EXPECT_EQ(gDefaultImageSetting->GetDescription(), nullptr);  // stays as constructed
    }

    CFileSpec userFolder;
    ASSERT_TRUE(gSetupHandler->GetFolderSpec(1, userFolder, "", false));
    EXPECT_EQ(userFolder.GetFullPath(), GetSupportFolderSpec().GetFullPath() + "/Settings/User defined");
    EXPECT_TRUE(std::filesystem::is_directory(userFolder.GetFullPath()));
    // Marked as default with 1, so the next start picks this setup whatever else the folder holds.
    SetupFolders::WriteSetup(userFolder.GetFullPath() + "/Start.xml", [](CImageCorrection& c) { c.Contrast = 21; },
                             "", 1);
    // Called again without a release in between: the start replaces the old handler and reads the
    // folders anew, which is how Start.xml is found.
    InitSetupHandler(&flow_);
    ASSERT_NE(gDefaultImageSetting->GetCorrection(), nullptr);
    EXPECT_EQ(gDefaultImageSetting->GetCorrection()->Contrast, 21);
    // This folder is not one of the fixture's, so the file has to be removed by hand. Otherwise a
    // later run would start with it as its default.
    std::filesystem::remove(userFolder.GetFullPath() + "/Start.xml");
    // The global handler points to flow_, which ends with the fixture, so it must be released
    // before the test returns.
    ReleaseSetupHandler();
    EXPECT_EQ(gSetupHandler, nullptr);
}

}  // namespace

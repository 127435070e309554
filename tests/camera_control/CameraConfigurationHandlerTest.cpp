// The configuration list: order and folders, ".ccon" files checked with Python's plistlib
// (written whole through a rename, hostile files refused), import, the device and library
// sets, and the slot writes into a recording proxy.
#include "camera/control/CameraConfigurationHandler.h"

#include "core/foundation/LocalizedText.h"
#include "core/foundation/StreamFactory.h"
#include "FakeCameraProxy.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using C = CCameraConfiguration;
using H = CCameraConfigurationHandler;

// These tests drive the configuration list through numbering, moving, saving, loading, importing
// and writing to the camera. They compare what comes out mostly as "name:ordering" strings, so one
// comparison checks both the position in the list and the stored number. Files are checked from
// outside by running Python's plistlib on them, which also writes input that the handler did not
// make itself. The fixture gives each test its own temporary folder and a predictable source of
// localized labels, which has to be in place before default or imported entries get their names.
class CameraConfigurationHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        // Labels come back as group and index, so "CamConLabels#8" in an expectation names the
        // text that was asked for. Index 7 alone gives a real word, because the import test builds
        // folder names on it.
        SetLocalizedTextProvider([](const std::string& group, int index) {
            if (group == "CamConLabels" && index == 7)
                return std::string("Imported");
            return group + "#" + std::to_string(index);
        });
    }
    // The provider is set through a free function and would outlast the fixture, so it is taken
    // out again after each test.
    void TearDown() override { SetLocalizedTextProvider(nullptr); }

    CFileSpec Spec(const std::string& name) const { return CFileSpec((folder_ / name).c_str(), false); }

    // Runs a Python script with the path as sys.argv[1] and returns what it printed. The path
    // stands in single quotes, so it may hold spaces but no single quote. Error output is merged
    // in, so a Python traceback shows up in the failure message. The newline that print adds is
    // kept, which is why the expected strings end in one.
    std::string PlistLib(const std::string& script, const std::string& path)
    {
        lgtest::WriteFile(folder_ / "script.py", "import plistlib,sys\n" + script);
        // The / binds tighter than the +, so the script's path is complete before the command is
        // joined together.
        const auto result = lgtest::RunCommand("python3 " + folder_ / "script.py" + " '" + path + "' 2>&1");
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }

    // The handler owns the new entry, and the pointer is only borrowed. The ordering is set after
    // AddConfiguration because that call renumbers the list, so a number given here lasts only
    // until the next Add.
    static C* Add(H& h, const std::string& name, const std::string& folder, int32_t ordering)
    {
        C* c = h.AddConfiguration();
        c->SetName(name);
        c->SetFolder(folder);
        c->SetOrdering(ordering);
        return c;
    }

    // Walks the list as it stands without sorting it, so a number that disagrees with its position
    // stays visible.
    static std::vector<std::string> Names(const H& h)
    {
        std::vector<std::string> names;
        for (const auto& c : h.Configurations())
            names.push_back(c->GetName() + ":" + std::to_string(c->GetOrdering()));
        return names;
    }

    lgtest::TempFolder folder_;
};

TEST_F(CameraConfigurationHandlerTest, RenumberPutsCurrentAndFactoryFirstAndGroupsFolders)
{
    H h;
    Add(h, "five", ".root.", 5);
    Add(h, "none", ".root.", -1);
    Add(h, "three", ".root.", 3);
    Add(h, "factory", ".root.", 7)->SetFactory(true);
    Add(h, "current", ".root.", 9)->SetCurrent(true);
    for (const auto& c : h.Configurations()) {  // AddConfiguration renumbered: set them again
        const std::string& n = c->GetName();
        // The current and factory entries both get 0 here, so only their flags can decide which of
        // them comes first.
        c->SetOrdering(n == "five" ? 5 : n == "three" ? 3 : n == "none" ? -1 : 0);
    }
    h.Renumber();
    // The -1 of "none" means no place yet: it goes to the end and gets 4, not to the front as the
    // smallest number. The gaps between 0, 3 and 5 close to 0 to 4.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"current:0", "factory:1", "three:2", "five:3", "none:4"}));

    H folders;
    Add(folders, "a1", "A", 0);
    Add(folders, "r", ".root.", 1);
    Add(folders, "a2", "A", 2);
    for (const auto& c : folders.Configurations())
        c->SetOrdering(c->GetName() == "a1" ? 0 : c->GetName() == "r" ? 1 : 2);
    folders.Renumber();
    // a2 follows its folder's first member; the list keeps its sorted order.
    EXPECT_EQ(Names(folders), (std::vector<std::string>{"a1:0", "r:2", "a2:1"}));
    // The root marker ".root." is not reported as a folder. The call also brings the list into the
    // order of its numbers: before it the list reads a1, r, a2, and after it a1, a2, r.
    EXPECT_EQ(folders.GetFolderNames(), std::vector<std::string>{"A"});
    EXPECT_EQ(Names(folders), (std::vector<std::string>{"a1:0", "a2:1", "r:2"}));
}

TEST_F(CameraConfigurationHandlerTest, MoveInsertsBeforeInReverseOrAfterInOrder)
{
    for (const bool after : {false, true}) {
        H h;
        Add(h, "x", ".root.", 0);
        // The target is named by its ID, since orderings change as entries are put in.
        const int32_t target = Add(h, "y", ".root.", 1)->fConfigurationID;
        CameraConfigurationList moved;
        for (const char* name : {"m1", "m2"}) {
            moved.push_back(std::make_unique<C>());
            moved.back()->SetName(name);
            moved.back()->SetFolder(".root.");
        }
        // The entries change owner, which leaves the passed list empty. Before the target, the
        // result is what putting each one in at index 1 gives: m1 lands there, then m2 pushes it
        // back, so the list reads x, m2, m1, y. After the target they keep their own order.
        h.MoveConfigurations(moved, target, after);
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(Names(h), after ? (std::vector<std::string>{"x:0", "y:1", "m1:2", "m2:3"})
                                  : (std::vector<std::string>{"x:0", "m2:1", "m1:2", "y:3"}));
    }
}

TEST_F(CameraConfigurationHandlerTest, FilesArePropertyListsBothWays)
{
    H h;
    // This adds nine entries, so the one added next is the tenth and is s[9] in the script.
    h.AddDefaultDeviceConfigurations();
    C* portrait = Add(h, "Portr\xC3\xA4t", "Weddings", 20);
    portrait->SetSetting(C::kEVFlashValue, -20);
    const CFileSpec file = Spec("set.ccon");
    ASSERT_EQ(h.SaveToFile(file), 0);
    // The expected line reads: one top-level key, ten entries, the first marked current, the
    // second marked factory, then the tenth with its name, folder and negative flash value. Each
    // entry has 82 keys, so a key added to or dropped from the stored form changes this number.
    EXPECT_EQ(PlistLib("d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                       "s = d['CameraConfigurationSet']\n"
                       "print(len(d), len(s), s[0]['CamConfName'], s[0]['CamConfIsCurrent'], s[1]['CamConfFactory'],\n"
                       "      s[9]['CamConfName'], s[9]['CamConfFolderName'], s[9]['CamConfEVFlashValue'],\n"
                       "      len(s[9]), 'streamableVersion' in s[9])\n",
                       file.GetFullPath()),
              "1 10 CamConLabels#8 True True Portr\xC3\xA4t Weddings -20 82 False\n");

    // A file written elsewhere, with only some keys: the rest are defaults.
    const std::string other = folder_ / "other.ccon";
    // "Two" is written first but has ordering 1, so reading has to sort by ordering and not keep
    // the order of the file.
    PlistLib("plistlib.dump({'CameraConfigurationSet': [{'CamConfName': 'Two', 'CamConfOrdering': 1},"
             " {'CamConfName': 'One', 'CamConfOrdering': 0, 'CamConfExposureMode': 3}]}, open(sys.argv[1], 'wb'))\n",
             other);
    H read;
    ASSERT_EQ(read.LoadFromFile(CFileSpec(other.c_str(), true)), 0);
    ASSERT_EQ(read.Configurations().size(), 2u);
    EXPECT_EQ(Names(read), (std::vector<std::string>{"One:0", "Two:1"}));
    EXPECT_EQ(read.Configurations()[0]->GetSetting(C::kExposureMode), 3);
    EXPECT_EQ(read.Configurations()[1]->GetFolder(), ".root.");
    // "Two" has no setting keys at all, so its settings must equal those of a newly made
    // configuration.
    EXPECT_TRUE(read.Configurations()[1]->SameSettings(C()));

    // Saving an empty list succeeds but leaves out the set key, so the file is an empty
    // dictionary. Loading that file reports kConfigurationsNotRead, the same answer a damaged file
    // gets.
    H empty;
    ASSERT_EQ(empty.SaveToFile(Spec("empty.ccon")), 0);
    EXPECT_EQ(PlistLib("print(plistlib.load(open(sys.argv[1], 'rb')))\n", folder_ / "empty.ccon"), "{}\n");
    EXPECT_EQ(empty.LoadFromFile(Spec("empty.ccon")), H::kConfigurationsNotRead);
    EXPECT_EQ(empty.SaveToFile(Spec("")), kVarERROR);
}

TEST_F(CameraConfigurationHandlerTest, SavingReplacesTheFileInsteadOfRewritingIt)
{
    const std::string path = folder_ / "set.ccon";
    lgtest::WriteFile(path, "old set");
    // A second name of the old file sees the old bytes afterwards: the new set went into a
    // new file renamed over the name, never into the old file cut to 0.
    std::filesystem::create_hard_link(path, folder_ / "link.ccon");
    H h;
    Add(h, "new", ".root.", 0);
    ASSERT_EQ(h.SaveToFile(Spec("set.ccon")), 0);
    EXPECT_EQ(lgtest::ReadFile(folder_ / "link.ccon"), "old set");
    H read;
    ASSERT_EQ(read.LoadFromFile(Spec("set.ccon")), 0);
    EXPECT_EQ(Names(read), std::vector<std::string>{"new:0"});
    // A folder that does not exist is not created on the way; the save fails.
    EXPECT_EQ(h.SaveToFile(CFileSpec((folder_ / "missing/set.ccon").c_str(), false)), kVarERROR);
}

TEST_F(CameraConfigurationHandlerTest, HostileFilesLeaveAnEmptyList)
{
    // This is a well-formed property list with the right key and a usable name. At 1,100,000
    // characters the name alone passes 1 MiB (1,048,576 bytes), so the size is the only ground for
    // refusing it.
    const std::string big = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") +
                            "<key>CameraConfigurationSet</key><array><dict><key>CamConfName</key><string>" +
                            std::string(1100000, 'a') + "</string></dict></array></dict></plist>";
    // The cases get further and further into the reader: no property list, the wrong top-level
    // type, a missing key, the right key with an empty or wrongly typed value, a cut file, and one
    // that is too large.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "not a property list"},
        {"array", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
        {"no set", "<plist version=\"1.0\"><dict><key>Other</key><integer>1</integer></dict></plist>"},
        {"empty set", "<plist version=\"1.0\"><dict><key>CameraConfigurationSet</key><array/></dict></plist>"},
        {"set of text",
         "<plist version=\"1.0\"><dict><key>CameraConfigurationSet</key><string>x</string></dict></plist>"},
        {"set of numbers",
         "<plist version=\"1.0\"><dict><key>CameraConfigurationSet</key><array><integer>3</integer></array></dict>"
         "</plist>"},
        {"cut", "<plist version=\"1.0\"><dict><key>CameraConfigurationSet</key><array><dict>"},
        {"over 1 MiB", big},
    };
    for (const auto& test : cases) {
        const std::string path = folder_ / "hostile.ccon";
        lgtest::WriteFile(path, test.bytes);
        H h;
        // An entry is put in first so that the emptying shows: a failed load does not leave the
        // earlier list standing.
        Add(h, "kept?", ".root.", 0);
        EXPECT_EQ(h.LoadFromFile(Spec("hostile.ccon")), H::kConfigurationsNotRead) << test.name;
        EXPECT_TRUE(h.Configurations().empty()) << test.name;
        // Importing adds to a list, so a failed import must leave the entries and their numbers as
        // they were, unlike a failed load.
        H into;
        Add(into, "stays", ".root.", 0);
        EXPECT_EQ(into.ImportFile(Spec("hostile.ccon")), H::kConfigurationsNotRead) << test.name;
        EXPECT_EQ(Names(into), std::vector<std::string>{"stays:0"}) << test.name;
    }
    H h;
    EXPECT_EQ(h.LoadFromFile(Spec("absent.ccon")), H::kConfigurationsNotRead);
}

TEST_F(CameraConfigurationHandlerTest, ImportFilesUnderAFolderNoExistingFolderContains)
{
    H source;
    Add(source, "Top", ".root.", 0);
    Add(source, "Face", "Portraits", 1);
    ASSERT_EQ(source.SaveToFile(Spec("import.ccon")), 0);

    H h;
    Add(h, "Old", "Imported", 0);
    Add(h, "Loose", ".root.", 1);
    // "Imported" is already taken, so the import goes under "Imported#1". Root entries go straight
    // into that folder, while "Portraits" becomes "Imported#1 Portraits". The numbers continue
    // behind the existing entries, here with 2 and 3.
    ASSERT_EQ(h.ImportFile(Spec("import.ccon")), 0);
    std::vector<std::string> placed;
    for (const auto& c : h.Configurations())
        placed.push_back(c->GetFolder() + "/" + c->GetName() + ":" + std::to_string(c->GetOrdering()));
    EXPECT_EQ(placed, (std::vector<std::string>{"Imported/Old:0", ".root./Loose:1", "Imported#1/Top:2",
                                                "Imported#1 Portraits/Face:3"}));
    // Importing the same file again merges nothing: "Imported#1" is now taken too, so a second
    // pair of folders appears under "Imported#2".
    ASSERT_EQ(h.ImportFile(Spec("import.ccon")), 0);
    EXPECT_EQ(h.GetFolderNames(), (std::vector<std::string>{"Imported", "Imported#1", "Imported#1 Portraits",
                                                            "Imported#2", "Imported#2 Portraits"}));
}

TEST_F(CameraConfigurationHandlerTest, DeviceSetGoesToTheCameraSlotsOrItsFile)
{
    H h;
    // The nine are the current configuration at 0, the factory one at 1 and seven user
    // configurations at 2 to 8.
    EXPECT_EQ(h.LoadDeviceConfigurations(), 0);  // no file yet: the nine defaults
    ASSERT_EQ(h.Configurations().size(), 9u);
    EXPECT_TRUE(h.Configurations()[0]->IsCurrent());
    EXPECT_TRUE(h.Configurations()[1]->IsFactory());
    EXPECT_TRUE(h.Configurations()[1]->IsLocked());
    EXPECT_EQ(h.Configurations()[8]->GetName(), "CamConLabels#10");
    h.Configurations()[3]->SetName("Product shoot 2024");

    lgtest::CFakeCameraProxy proxy;
    EXPECT_TRUE(h.WriteToCamera(&proxy));
    std::vector<int32_t> slots;
    for (const auto& w : proxy.writes) {
        slots.push_back(w.slot);
        EXPECT_EQ(w.block.size(), 638u);
    }
    // Slot 1, the locked factory configuration, is never sent, so eight writes cover nine entries.
    // That shifts the indexes: writes[2] below is slot 3, the renamed entry.
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proxy.writes[2].block.data() + 542)), "Product shoo");
    // A write that the proxy refuses has to show in the result.
    proxy.writeResult = false;
    EXPECT_FALSE(h.WriteToCamera(&proxy));

    // Without a camera the seven user configurations go into the device set file; loading it
    // gives the current and factory configurations back as defaults.
    EXPECT_TRUE(h.WriteToCamera(nullptr));
    EXPECT_EQ(PlistLib("print(len(plistlib.load(open(sys.argv[1], 'rb'))['CameraConfigurationSet']))\n",
                       H::DeviceSetFile().GetFullPath()),
              "7\n");
    H loaded;
    EXPECT_EQ(loaded.LoadDeviceConfigurations(), 0);
    ASSERT_EQ(loaded.Configurations().size(), 9u);
    EXPECT_TRUE(loaded.Configurations()[0]->IsCurrent());
    EXPECT_TRUE(loaded.Configurations()[1]->IsFactory());
    EXPECT_EQ(loaded.Configurations()[2]->GetName(), "CamConLabels#10");
    // The file keeps the whole name, while the camera block above held only its first 12 bytes.
    // The seven stored entries follow the two defaults, so the renamed one is at index 3 again.
    EXPECT_EQ(loaded.Configurations()[3]->GetName(), "Product shoot 2024");
}

TEST_F(CameraConfigurationHandlerTest, LibraryKeepsItsDefaultsUntilAFileExists)
{
    H h;
    // The result says that no file was read, yet the list is filled with three built-in entries.
    // LoadDeviceConfigurations returns 0 in the same situation.
    EXPECT_EQ(h.LoadLibrary(), H::kConfigurationsNotRead);
    ASSERT_EQ(h.Configurations().size(), 3u);
    EXPECT_EQ(Names(h), (std::vector<std::string>{"Full auto:0", "Studio:1", "Fill Flash:2"}));
    EXPECT_EQ(h.Configurations()[1]->GetFolder(), "CamConLabels#11");
    EXPECT_EQ(h.Configurations()[1]->GetSetting(C::kLightMeterMode), 2);
    EXPECT_EQ(h.Configurations()[2]->GetSetting(C::kEVFlashValue), -20);

    // Once a file exists it replaces the built-in entries, so the removed "Full auto" does not
    // come back, and the other two are numbered from 0.
    h.RemoveConfiguration(h.Configurations()[0]->fConfigurationID);
    EXPECT_TRUE(h.SaveLibrary());
    H again;
    EXPECT_EQ(again.LoadLibrary(), 0);
    EXPECT_EQ(Names(again), (std::vector<std::string>{"Studio:0", "Fill Flash:1"}));
}

}  // namespace

// The common setup list: which files a scan takes and the ids they get, the sort order, the
// names MakeUniqueName makes, menu lists and positions, renaming and deleting, and the limit
// of 500 setup ids.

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

// The common list is tested through CSetupHandler, made without a capture flow so that no history
// mixes in. A scan gives ids in the order in which it reads the files, and the list is then sorted
// for display, so an id says nothing about a setup's place. The tests therefore write files, scan,
// look ids up by name, and use them for menus, renaming and deleting. Calls qualified with
// CSetupListHandler reach the base version where CSetupHandler has its own.
class SetupListHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<CSetupHandler> Scanned()
    {
        auto handler = std::make_unique<CSetupHandler>(nullptr, folders_.Resources(), folders_.Support());
        handler->Scan(false);
        return handler;
    }

    SetupFolders folders_;
};

TEST_F(SetupListHandlerTest, ScanTakesExactlyXmlFilesAndSortsByGroupKeyNameAndId)
{
    const std::string factory = folders_.Factory();
    const std::string user = folders_.User();
    // The factory folder lists B.xml, C.XML, a.xml in name order; C.XML is no setup file.
    for (const char* name : {"B.xml", "a.xml", "C.XML"})
        SetupFolders::WriteSetup(factory + "/" + name);
    // User setups: one without a sort key, two with, and two names equal but for case.
    SetupFolders::WriteSetup(user + "/y.xml", nullptr, "02");
    SetupFolders::WriteSetup(user + "/x.xml", nullptr, "01");
    SetupFolders::WriteSetup(user + "/z.xml");
    SetupFolders::WriteSetup(user + "/Same.xml", nullptr, "03");
    // Needs a file system that tells upper from lower case. Otherwise this would write over
    // Same.xml and the list would be one entry short.
    SetupFolders::WriteSetup(user + "/SAME.xml", nullptr, "03");
    auto handler = Scanned();

    // The factory group comes first, with a before B although B has the lower id. In the user
    // group z has no sort key and leads, then come x with 01 and y with 02. SAME and Same are
    // equal in key and upper-cased name, so the lower id decides.
    EXPECT_EQ(Names(*handler), (std::vector<std::string>{"a", "B", "z", "x", "y", "SAME", "Same"}));
    // Files are read in byte order, where capitals come before small letters: B gets 0 and a gets
    // 1. Sorting the list afterwards does not change these ids.
    struct sCase {
        const char* name;
        bool user;
        int32_t id;
    };
    // Ids in scan order: factory B, a; then user SAME, Same, x, y, z.
    const sCase cases[] = {{"B", false, 0}, {"a", false, 1}, {"SAME", true, 2}, {"Same", true, 3},
                           {"x", true, 4},  {"y", true, 5},  {"z", true, 6},    {"C", false, -1}};
    for (const sCase& c : cases)
        EXPECT_EQ(handler->FindByName(c.name, c.user), c.id) << c.name;
    EXPECT_EQ(handler->FindByName("a", true), -1);
    // Two factory and five user files were taken, so 0 to 6 are used. C.XML was left out before it
    // could take an id.
    EXPECT_EQ(handler->GetNextId(), 7);
    // A second scan without force changes nothing; a forced one reads the folders again.
    SetupFolders::WriteSetup(user + "/w.xml");
    handler->Scan(false);
    EXPECT_EQ(handler->FindByName("w", true), -1);
    handler->Scan(true);
    // Only the presence of w is checked. Its id depends on where the file falls in the new scan,
    // so ids should be looked up again after a forced scan.
    EXPECT_GE(handler->FindByName("w", true), 0);
}

TEST_F(SetupListHandlerTest, CompareSetupItemsOrdersGroupThenSortKeyThenUpperNameThenId)
{
    struct sItem {
        int16_t group;
        const char* key;
        const char* name;
        int32_t id;
    };
    struct sCase {
        sItem a, b;
        bool before;
    };
    // In the first five rows a has the id 9 and b the id 0, so the expected order cannot come from
    // the ids. The fifth row compares ABC with ABD; by plain bytes the capital A of ABD would win.
    // The last row must be false because a sort needs a comparison that never puts an item before
    // its equal.
    const sCase cases[] = {
        {{0, "zz", "z", 9}, {1, "", "a", 0}, true},      // lower group first, whatever else
        {{0, "", "z", 9}, {0, "01", "a", 0}, true},      // no sort key before any key
        {{0, "01", "z", 9}, {0, "02", "a", 0}, true},    // smaller key first
        {{0, "0", "z", 9}, {0, "01", "a", 0}, true},     // a proper prefix first
        {{0, "01", "abc", 9}, {0, "01", "ABD", 0}, true},  // names upper-cased
        {{0, "01", "Same", 1}, {0, "01", "SAME", 2}, true},  // equal names: lower id
        {{0, "01", "SAME", 2}, {0, "01", "Same", 1}, false},
        {{0, "01", "ab", 5}, {0, "01", "AB", 5}, false},  // fully equal: neither first
    };
    for (const sCase& c : cases) {
        CSetupItem a, b;
        a.Group = c.a.group;
        a.SortKey = c.a.key;
        a.Name = c.a.name;
        a.Id = c.a.id;
        b.Group = c.b.group;
        b.SortKey = c.b.key;
        b.Name = c.b.name;
        b.Id = c.b.id;
        EXPECT_EQ(CSetupListHandler::CompareSetupItems(a, b), c.before) << c.a.name << " " << c.b.name;
    }
}

TEST_F(SetupListHandlerTest, FilesThatDoNotReadAreSkippedButTakeTheirIds)
{
    const std::string user = folders_.User();
    std::filesystem::create_directories(user);
    lgtest::WriteFile(user + "/a.xml", "");                        // empty
    lgtest::WriteFile(user + "/b.xml", "<plist><dict><key>x");     // does not parse
    // This one parses, but its top level is an array and not a dictionary, so there are no keys to
    // read.
    lgtest::WriteFile(user + "/c.xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    lgtest::WriteFile(user + "/.xml", "");                         // hidden, and all extension
    // 17 MiB of blanks is one MiB over the limit, so the size alone rules the file out.
    lgtest::WriteFile(user + "/e.xml", std::string(17 * 1024 * 1024, ' '));  // over 16 MiB
    SetupFolders::WriteSetup(user + "/f.xml");
    std::filesystem::create_directories(user + "/sub.xml");       // a folder, not recursed into
    SetupFolders::WriteSetup(user + "/sub.xml/g.xml");
    auto handler = Scanned();

    EXPECT_EQ(Names(*handler), (std::vector<std::string>{"f"}));
    // The hidden file and the folder take no id, because they are turned down by name or kind
    // before any reading is tried.
    EXPECT_EQ(handler->FindByName("f", true), 4);  // a, b, c and e took 0 to 3
    EXPECT_TRUE(lgtest::LogContains("NewKeyCoder - unable to parse"));

    struct sCase {
        const char* path;
        bool setup;
        const char* extension;
    };
    // The extension starts at the last dot and keeps its case, so a.xml.bak gives .bak. A setup
    // file needs exactly .xml and some name before it, which is why /s/.xml has the extension but
    // is no setup file.
    const sCase cases[] = {{"/s/a.xml", true, ".xml"},   {"/s/.xml", false, ".xml"}, {"/s/a.XML", false, ".XML"},
                           {"/s/a", false, ""},          {"/s/a.xml.bak", false, ".bak"},
                           {"/s/a.b.xml", true, ".xml"}};
    for (const sCase& c : cases) {
        // None of these paths is created by the test, so both answers come from the path text.
        const CFileSpec file(c.path, true);
        std::string extension;
        handler->GetFileExtension(file, extension);
        EXPECT_EQ(extension, c.extension) << c.path;
        EXPECT_EQ(handler->IsSetupFile(file), c.setup) << c.path;
    }
}

TEST_F(SetupListHandlerTest, MakeUniqueNameCleansAndNumbersAgainstUserSetupsOnly)
{
    auto handler = Scanned();
    struct sCase {
        const char* name;
        std::vector<std::string> userNames;
        std::vector<std::string> factoryNames;
        const char* expected;
    };
    // The plain name and the numbers 1 to 50 are all taken. Numbering stops there and gives an
    // empty name, which callers must treat as a failure.
    std::vector<std::string> fifty = {"a-b-c"};
    for (int n = 1; n <= 50; ++n)
        fifty.push_back("a-b-c#" + std::to_string(n));
    // Slash, backslash and colon become dashes, and known extensions are dropped from the end one
    // after another: a/b:c.xml.set loses .set, then .xml, and becomes a-b-c. An ending such as
    // .xmlx is not known and stays.
    const sCase cases[] = {
        {"a/b:c.xml.set", {}, {}, "a-b-c"},
        {"a/b:c.xml.set", {"a-b-c", "a-b-c#1"}, {}, "a-b-c#2"},
        {"a/b:c.xml.set", fifty, {}, ""},
        {"a\\b", {}, {}, "a-b"},
        {"look.adjp.xml", {}, {}, "look"},
        {".xml", {}, {}, ""},
        {"Portrait", {}, {"Portrait"}, "Portrait"},  // a factory setup's name may be reused
        {"portrait", {"Portrait"}, {}, "portrait"},  // compared byte for byte
        {"a.xmlx", {}, {}, "a.xmlx"},
    };
    for (const sCase& c : cases) {
        // The entries added below have no files, so a forced scan of the empty folders clears what
        // the previous case left in the list.
        handler->Scan(true);
        // Group 1 is the user group and 0 the factory group. The entries have an empty file spec,
        // so names are compared with the list and not with files on disk. The list takes over the
        // coder.
        for (const std::string& n : c.userNames)
            handler->AddSetup(CFileSpec(), n, 1, std::make_unique<CKeyCoderMac>());
        for (const std::string& n : c.factoryNames)
            handler->AddSetup(CFileSpec(), n, 0, std::make_unique<CKeyCoderMac>());
        EXPECT_EQ(handler->MakeUniqueName(c.name), c.expected) << c.name << " " << c.userNames.size();
    }
}

TEST_F(SetupListHandlerTest, MenuListsShowWholeGroupsWithHeaders)
{
    SetupFolders::WriteSetup(folders_.Factory() + "/F1.xml");
    SetupFolders::WriteSetup(folders_.Factory() + "/F2.xml");
    SetupFolders::WriteSetup(folders_.User() + "/U1.xml");
    auto handler = Scanned();
    const int32_t f1 = handler->FindByName("F1", false), f2 = handler->FindByName("F2", false);
    const int32_t u1 = handler->FindByName("U1", true);
    const int32_t h = CSetupListHandler::kHeaderId;

    EXPECT_EQ(handler->GetMenuIndex(f1), 2);  // the header is position 1
    // Counting from 1: header 1, F1 2, F2 3, header 4, U1 5.
    EXPECT_EQ(handler->GetMenuIndex(u1), 5);
    EXPECT_EQ(handler->GetMenuIndex(77), -1);
    EXPECT_EQ(handler->CSetupListHandler::GetMenuCount(), 5);

    struct sCase {
        uint16_t kind;
        std::vector<int32_t> ids;
    };
    // 3210 and 3213 list both groups. 3211 and 0 select the factory group, 3212 and 1 the user
    // group. 3214 is the history, which this part of the list does not know, and the other kinds
    // give nothing, not even a header.
    const sCase cases[] = {
        {3210, {h, f1, f2, h, u1}}, {3211, {h, f1, f2}}, {3212, {h, u1}}, {3213, {h, f1, f2, h, u1}},
        {0, {h, f1, f2}},           {1, {h, u1}},        {2, {}},         {3214, {}},
        {4000, {}},
    };
    for (const sCase& c : cases) {
        std::vector<sSetupMenuEntry> entries;
        handler->AppendEntries(entries, c.kind);
        EXPECT_EQ(Ids(entries), c.ids) << c.kind;
    }
    std::vector<sSetupMenuEntry> entries;
    handler->AppendEntries(entries, 3210);
    EXPECT_EQ(entries[0].text, "Standard");
    EXPECT_EQ(entries[3].text, "User Defined");
    EXPECT_EQ(entries[1].text, "F1");

    // Positions walk the same list; headers tell whose folder they head.
    struct sPosition {
        int32_t position;
        bool found;
        int32_t id;
        bool user;
    };
    // Positions start at 1, so 0 is refused like 6, the first one past the end. The headers at 1
    // and 4 have the same id and differ only in the user flag.
    const sPosition positions[] = {{0, false, 0, false}, {1, true, h, false}, {2, true, f1, false},
                                   {4, true, h, true},   {5, true, u1, true}, {6, false, 0, false}};
    for (const sPosition& p : positions) {
        int32_t id = 0;
        std::string text;
        bool user = false;
        ASSERT_EQ(handler->CSetupListHandler::GetMenuEntry(p.position, id, text, user), p.found) << p.position;
        if (p.found) {
            EXPECT_EQ(id, p.id) << p.position;
            EXPECT_EQ(user, p.user) << p.position;
        }
    }

    handler->SetGroupHeaders(false);
    entries.clear();
    handler->AppendEntries(entries, 3210);
    EXPECT_EQ(Ids(entries), (std::vector<int32_t>{f1, f2, u1}));
    // Without the header in front, F1 moves from position 2 to 1, so positions must be asked for
    // again after this switch.
    EXPECT_EQ(handler->GetMenuIndex(f1), 1);
}

TEST_F(SetupListHandlerTest, DeleteAndRenameTouchOnlyUserSetups)
{
    const std::string factoryFile = folders_.Factory() + "/F.xml";
    SetupFolders::WriteSetup(factoryFile);
    SetupFolders::WriteSetup(folders_.User() + "/Old.xml");
    SetupFolders::WriteSetup(folders_.User() + "/Taken.xml");
    SetupFolders::WriteSetup(folders_.User() + "/Gone.xml");
    auto handler = Scanned();
    const int32_t factory = handler->FindByName("F", false);

    EXPECT_EQ(handler->DeleteSetup(factory), -1);
    EXPECT_TRUE(std::filesystem::exists(factoryFile));
    EXPECT_EQ(handler->DeleteSetup(99), -1);
    const int32_t gone = handler->FindByName("Gone", true);
    EXPECT_EQ(handler->DeleteSetup(gone), 0);
    // Deleting removes the file on disk as well as the entry in the list.
    EXPECT_FALSE(std::filesystem::exists(folders_.User() + "/Gone.xml"));
    EXPECT_EQ(handler->Find(gone), nullptr);

    const int32_t old = handler->FindByName("Old", true);
    // RenameSetup returns nothing, so success shows only in the name, the file spec and the
    // folder. The id stays the same throughout, which is why old is used to the end of the test.
    handler->RenameSetup(old, "A:new/name.xml");
    EXPECT_EQ(handler->GetName(old), "A-new-name");
    EXPECT_EQ(handler->GetFileSpec(old).GetFullPath(), folders_.User() + "/A-new-name.xml");
    EXPECT_TRUE(std::filesystem::exists(folders_.User() + "/A-new-name.xml"));
    EXPECT_FALSE(std::filesystem::exists(folders_.User() + "/Old.xml"));
    // Index 0 is the factory setup F. A-new-name comes before Taken in the user group.
    EXPECT_EQ(Names(*handler).at(1), "A-new-name");  // sorted again
    // The name of another user setup is numbered; an empty name changes nothing.
    handler->RenameSetup(old, "Taken");
    EXPECT_EQ(handler->GetName(old), "Taken#1");
    handler->RenameSetup(old, ".xml");
    EXPECT_EQ(handler->GetName(old), "Taken#1");
    // A file the list does not know blocks the rename: file and entry stay.
    lgtest::WriteFile(folders_.User() + "/Blocked.xml", "x");
    // The file was written after the scan, so the name looks free in the list and is not numbered.
    // Only the check on disk can stop the rename from replacing the file.
    handler->RenameSetup(old, "Blocked");
    EXPECT_EQ(handler->GetName(old), "Taken#1");
    EXPECT_TRUE(std::filesystem::exists(folders_.User() + "/Taken#1.xml"));
    EXPECT_EQ(lgtest::ReadFile(folders_.User() + "/Blocked.xml"), "x");
    EXPECT_EQ(handler->GetSetupFileExtension(old), ".xml");
    EXPECT_EQ(handler->GetSetupFileExtension(99), "");
}

TEST_F(SetupListHandlerTest, DefaultIsTheMarkedSetupElseTheFirst)
{
    auto empty = Scanned();
    EXPECT_EQ(empty->GetDefaultId(), -1);
    EXPECT_EQ(empty->GetFirstId(), -1);

    SetupFolders::WriteSetup(folders_.Factory() + "/A.xml");
    SetupFolders::WriteSetup(folders_.Factory() + "/B.xml");
    auto unmarked = Scanned();
    // The base version knows only marked setups and gives -1 without one. CSetupHandler falls back
    // to the first setup of the sorted list.
    EXPECT_EQ(unmarked->CSetupListHandler::GetDefaultId(), -1);
    EXPECT_EQ(unmarked->GetDefaultId(), unmarked->FindByName("A", false));

    SetupFolders::WriteSetup(folders_.User() + "/U.xml", nullptr, "", 1);
    // C stands before U in the list but carries a 2, which does not make it the default. U with
    // its 1 is chosen although it is in the later group.
    SetupFolders::WriteSetup(folders_.Factory() + "/C.xml", nullptr, "", 2);
    auto marked = Scanned();
    EXPECT_EQ(marked->GetDefaultId(), marked->FindByName("U", true));
}

TEST_F(SetupListHandlerTest, SetupIdsStopBelowTheHistoryIds)
{
    const std::string user = folders_.User();
    // Ten files more than the limit. The three digits keep the byte order equal to the numeric
    // order, so file number n gets the id n.
    for (int n = 0; n < 510; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/s%03d.xml", n);
        SetupFolders::WriteSetup(user + name);
    }
    auto handler = std::make_unique<CSetupHandler>(nullptr, folders_.Resources(), folders_.Support());
    handler->Scan(false);

    EXPECT_EQ(handler->GetEntries().size(), 500u);
    // The last id given is 499. The next would be 500, which is already the id of history step 0.
    EXPECT_EQ(handler->FindByName("s499", true), 499);
    EXPECT_EQ(handler->FindByName("s500", true), -1);
    EXPECT_TRUE(lgtest::LogContains("more than 500 setups"));
    EXPECT_TRUE(lgtest::LogContains("s500.xml and the files after it are left out"));
    // No new setup can be added either, and nothing is written for it.
    CImageCorrection correction;
    CImageDescription description;
    std::string name = "More";
    int32_t id = 0;
    // Both records are given, so no capture flow is needed and the save can fail only because no
    // id is left.
    EXPECT_EQ(handler->SaveSetup(name, id, &correction, &description), -1);
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(std::filesystem::exists(user + "/More.xml"));
}

}  // namespace

// The film-curve menu and the capture-folder menu over preference records of the test's own.
#include "app/FilmCurveMenuHelper.h"

#include "core/foundation/FileReference.h"
#include "core/records/Preferences.h"

#include "MenuTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using lgtest::Text;

TEST(FilmCurveMenu, DefaultChoiceNamesTheCurveItStandsFor)
{
    const std::string base = Text("FilmCurveMenu#0");
    struct sCase {
        int32_t defaultType;
        std::string first;
    } const cases[] = {
        {0, base + " (" + Text("FilmCurveMenu#4") + ")"}, {1, base + " (" + Text("FilmCurveMenu#2") + ")"},
        {2, base + " (" + Text("FilmCurveMenu#1") + ")"}, {3, base + " (" + Text("FilmCurveMenu#3") + ")"},
        {4, base}, {5, base}, {7, base}, {-1, base},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.defaultType);
        const CFilmCurveMenuHelper menu(c.defaultType);
        EXPECT_EQ(lgtest::ChoicesOf(menu), (lgtest::Choices<eFilmCurveType>{
                                               {c.first, eFilmCurveType(4)},
                                               {"(-", eFilmCurveType(6)},
                                               {Text("FilmCurveMenu#1"), eFilmCurveType(2)},
                                               {Text("FilmCurveMenu#2"), eFilmCurveType(1)},
                                               {Text("FilmCurveMenu#3"), eFilmCurveType(3)},
                                               {Text("FilmCurveMenu#5"), eFilmCurveType(5)},
                                               {"(-", eFilmCurveType(6)},
                                               {Text("FilmCurveMenu#4"), eFilmCurveType(0)},
                                           }));
        EXPECT_EQ(menu.GetNumericValue(menu.items[7].value), 0.0);
    }
}

// Folders made in a test folder of their own, kept in lists of a fresh record.
class CaptureFolderMenu : public testing::Test {
protected:
    std::unique_ptr<CFileSpecPersistentMac> Folder(const std::string& name)
    {
        const std::string path = folder_ / name;
        std::filesystem::create_directories(path);
        return std::make_unique<CFileSpecPersistentMac>(CFileSpec(path.c_str(), true));
    }
    // The menu's texts, and whether each value is the record's own entry at that place.
    std::vector<std::string> Texts(const CCaptureDestinationMenuHelper& menu)
    {
        std::vector<std::string> out;
        for (const auto& item : menu.items) {
            EXPECT_NE(item.value, nullptr);
            EXPECT_EQ(item.value->ActualName(true), item.text);
            out.push_back(item.text);
        }
        return out;
    }

    lgtest::TempFolder folder_;
    CPreferences prefs_;
};

TEST_F(CaptureFolderMenu, ListsTheFoldersThatResolve)
{
    using Group = CPreferences;
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Alpha"), Group::kBrowseList);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Gone"), Group::kBrowseList);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Shoot.abc"), Group::kBrowseList);
    prefs_.AddListFolder(Group::kFavoriteGroup, Folder("Studio"), Group::kCaptureList);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Export"), Group::kExportList);
    // Removed after the other folders are made, so that none of them takes its identity.
    std::filesystem::remove(folder_ / "Gone");

    struct sCase {
        int32_t list;
        std::vector<std::string> texts;
    } const cases[] = {
        {0, {"Alpha", "Shoot.abc"}},  // the extension stays
        {3, {"Export"}},
        {7, {"Studio"}},              // favourites after the five recent lists
        {2, {}},
        {-1, {}},
        {10, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(Texts(CCaptureDestinationMenuHelper(prefs_, c.list)), c.texts);
    }
    // The folder that did not resolve stays in the list.
    EXPECT_EQ(prefs_.GetListFolderCount(Group::kRecentGroup, Group::kBrowseList), 3u);
    // The values are the record's entries, not copies.
    const CCaptureDestinationMenuHelper again(prefs_, 0);
    EXPECT_EQ(again.items[0].value, CCaptureDestinationMenuHelper(prefs_, 0).items[0].value);
    EXPECT_EQ(again.items[1].value->GetFullPath(), folder_ / "Shoot.abc");
}

TEST_F(CaptureFolderMenu, ImportListWithoutFoldersOffersTheLastCaptureFolder)
{
    using Group = CPreferences;
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Day 1"), Group::kCaptureList);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Day 2"), Group::kCaptureList);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Day 3"), Group::kCaptureList);
    std::filesystem::remove(folder_ / "Day 3");
    struct sCase {
        int32_t lastCapture;
        std::vector<std::string> texts;
    } const cases[] = {
        {-1, {}},  // the default
        {1, {"Day 2"}},
        {0, {"Day 1"}},
        {2, {}},   // does not resolve
        {3, {}},   // past the list
    };
    EXPECT_EQ(prefs_.GetLastRecent(Group::kCaptureList), -1);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.lastCapture);
        prefs_.SetLastRecent(Group::kCaptureList, c.lastCapture);
        EXPECT_EQ(Texts(CCaptureDestinationMenuHelper(prefs_, 1)), c.texts);
    }
    // Once there is an import folder, the import list is shown as it is.
    prefs_.SetLastRecent(Group::kCaptureList, 1);
    prefs_.AddListFolder(Group::kRecentGroup, Folder("Card"), Group::kImportList);
    EXPECT_EQ(Texts(CCaptureDestinationMenuHelper(prefs_, 1)), std::vector<std::string>{"Card"});
}

TEST_F(CaptureFolderMenu, BuiltWhileAnotherThreadChangesTheLists)
{
    using Group = CPreferences;
    for (const char* name : {"A", "B", "C"})
        prefs_.AddListFolder(Group::kRecentGroup, Folder(name), Group::kBrowseList);
    std::vector<std::unique_ptr<CFileSpecPersistentMac>> spare;
    for (int i = 0; i < 20; ++i)
        spare.push_back(Folder("Spare " + std::to_string(i)));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Adds and drops folders, and resolves them in place, until the menus are built.
        for (size_t i = 0; !stop.load(); ++i) {
            prefs_.AddListFolder(Group::kRecentGroup, std::make_unique<CFileSpecPersistentMac>(*spare[i % 20]),
                                 Group::kBrowseList);
            prefs_.FindListFolder(Group::kRecentGroup, *spare[(i + 7) % 20], Group::kBrowseList);
            if (i % 3 == 0)
                prefs_.RemoveListFolder(Group::kRecentGroup, 0, Group::kBrowseList);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const CCaptureDestinationMenuHelper menu(prefs_, 0);
        EXPECT_LE(menu.items.size(), CPreferences::kMaxRecentFolders);
        for (const auto& item : menu.items)
            EXPECT_FALSE(item.text.empty());
    }
    stop = true;
    writer.join();
}

}  // namespace

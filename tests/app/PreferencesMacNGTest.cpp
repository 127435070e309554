// The preference store on the user-defaults domain: the file it writes as Python's plistlib
// reads it, files plistlib wrote, the captures folder with its name files read back by
// iconv, the folder lists kept across runs, and damaged domain files.
#include "app/PreferencesMacNG.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/records/CameraPreferences.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/UserDefaults.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kLanguages[] = {"English", "de", "es", "fr", "it", "ru", "ja", "ko", "zh_CN"};

// HOME must be set: getenv gives a null pointer for a missing variable, and a std::string cannot
// be built from that.
std::string Home()
{
    return std::getenv("HOME");
}

std::string DomainFile()
{
    return Paths::ConfigFolder() + "/" + CUserDefaults::kApplicationDomain + ".plist";
}

std::string PicturesCaptures()
{
    return Home() + "/Pictures/Lumigrade Captures.localized";
}

// What a new run of the program sees: the domain read again from its file.
std::shared_ptr<CPreferencesMacNG> LoadAgain()
{
    // Without the reset the values could come from the domain still held in memory, and a test
    // would pass without the file being right.
    CUserDefaults::ResetAll();
    auto preferences = std::make_shared<CPreferencesMacNG>();
    CKeyCoderMac coder(std::string(CUserDefaults::kApplicationDomain));
    // ReadKeys also does the start-up work on the folder lists: with an empty domain it makes the
    // captures folder and enters it, which building the object alone does not do.
    preferences->ReadKeys(coder);
    return preferences;
}

// The directory is made first, parents included, so the entry refers to something that exists when
// the store saves it. The caller receives ownership and hands it on to a list.
std::unique_ptr<CFileSpecPersistentMac> Folder(const std::string& path)
{
    fs::create_directories(path);
    return std::make_unique<CFileSpecPersistentMac>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
}

// Shares its name with the Paths that holds the path functions. That works because a name in front
// of :: is looked up among namespaces, types and templates only, so Paths::ConfigFolder() passes
// over this function.
std::vector<std::string> Paths(const CPreferences& preferences, int32_t group, int32_t list)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < preferences.GetListFolderCount(group, list); ++i)
        paths.push_back(preferences.GetListFolder(group, list, i)->GetFullPath());
    return paths;
}

// The domain file's path reaches the script as sys.argv[1], for reading or for writing. The
// temporary folder object lives until the command has returned, so run.py is there while Python
// needs it.
lgtest::CommandResult Python(const std::string& script)
{
    lgtest::TempFolder folder;
    lgtest::WriteFile(folder / "run.py", script);
    return lgtest::RunCommand("python3 " + folder / "run.py" + " '" + DomainFile() + "'");
}

TEST(PreferencesStore, SavedDomainAsPlistlibReadsIt)
{
    CUserDefaults::ResetAll();
    CPreferencesMacNG preferences;
    preferences.SetCaptureISO(200);
    preferences.SetByline("Ansel");
    preferences.AddQuickSelectionFolder(Folder(Home() + "/quick"));
    preferences.Save();

    lgtest::CommandResult result = Python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(d['streamableVersion'])
for key in ['ThumbnailsRecent', 'ThumbnailsFavorite', 'ThumbnailsCapture', 'ThumbnailsRecentImport',
            'ThumbnailsFavoriteImport', 'QuickSelection']:
    print(key, type(d[key]).__name__, len(d[key]))
print('PreviewSize' in d, 'Scan3fLivePreferences' in d, 'ColorTemperature' in d, 'Neutralizations' in d)
print(d['CaptureISO'], d['Byline'], d['GridColor']['R'], d['ControlCamera'])
)");
    ASSERT_EQ(result.status, 0) << result.output;
    // Empty folder lists are written as arrays of length 0, while an unknown temperature and an
    // empty neutralization list leave no key at all. The grid colour and ControlCamera were not
    // set above, so defaults are written too.
    EXPECT_EQ(result.output,
              "37\n"
              "ThumbnailsRecent list 0\n"
              "ThumbnailsFavorite list 0\n"
              "ThumbnailsCapture list 0\n"
              "ThumbnailsRecentImport list 0\n"
              "ThumbnailsFavoriteImport list 0\n"
              "QuickSelection list 1\n"
              "False False False False\n"
              "200 Ansel 3200 True\n");
}

// Two saves go to the same domain: the first stores both entries, the second must take them out. A
// save that merely skipped what is empty would leave the first values in the file, and the reload
// would bring them back.
TEST(PreferencesStore, EmptiedListsDoNotComeBack)
{
    CUserDefaults::ResetAll();
    {
        CPreferencesMacNG preferences;
        preferences.AppendNeutralization(CNeutralization("studio", true, 2.0, 1.0, 1.5));
        preferences.SetCaptureSequence(std::make_unique<CKeyCoderMac>());
        preferences.Save();
        preferences.RemoveNeutralization(0);
        preferences.SetCaptureSequence(nullptr);
        preferences.Save();
    }
    std::shared_ptr<CPreferencesMacNG> again = LoadAgain();
    EXPECT_EQ(again->GetNeutralizationCount(), 0u);
    EXPECT_FALSE(again->HasCaptureSequence());
}

// "ColorTemperature" is one entry for the record and the control panel, whose registered
// default is 5500: loading sees the panel's value, and saving a record that knows no
// temperature stores nothing over it; a temperature set later is stored whole.
TEST(PreferencesStore, TemperatureSharesThePanelsEntry)
{
    CUserDefaults::ResetAll();
    std::shared_ptr<CUserDefaults> defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    PropertyList::Dictionary registered;
    registered["ColorTemperature"] = PropertyList::Value::Integer(5500);
    defaults->RegisterDefaults(registered);

    CPreferencesMacNG unknown;  // -1 until one is known
    unknown.Save();
    // A stored -1 would hide the registered value, so 5500 here means that Save left the entry
    // alone.
    EXPECT_EQ(defaults->CopyValue("ColorTemperature")->AsInteger(), 5500);
    // The image correction has a temperature of its own; the top level must have none.
    lgtest::CommandResult top = Python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    print('ColorTemperature' in plistlib.load(f))
)");
    EXPECT_EQ(top.output, "False\n");

    // Read without LoadAgain, since 5500 exists only as a registered default and not in the file,
    // as the script has just shown.
    CPreferencesMacNG loaded;
    CKeyCoderMac coder(std::string(CUserDefaults::kApplicationDomain));
    loaded.ReadKeys(coder);
    EXPECT_EQ(loaded.GetColorTemperature(), 5500);
    // 48000 is above 32767, so a temperature narrowed to a signed 16-bit number would come back as
    // -17536.
    loaded.SetColorTemperature(48000);
    loaded.Save();
    EXPECT_EQ(LoadAgain()->GetColorTemperature(), 48000);
}

TEST(PreferencesStore, PlistlibFileLoadsWithItsValues)
{
    fs::create_directories(Paths::ConfigFolder());
    lgtest::CommandResult result = Python(R"(
import plistlib, sys
d = {
    'streamableVersion': 36, 'CaptureISO': 800, 'Byline': 'Café', 'NewPreviewSize25': 0,
    'UseLensCorrection': False, 'ColorTemperature': 6500, 'FlashDelay': 12, 'ControlCamera': True,
    'GridColor': {'R': 1, 'G': 2, 'B': 3},
    'Neutralizations': [{'Name': 'Studio', 'Gain': [2.0, 1.0, 1.5], 'Normalized': True,
                         'Temperature': 5200, 'Tint': 4}],
    'CaptureSequence': {'Frames': 6},
    # Damaged by hand: entries that are not dictionaries, a list that is a number.
    'ThumbnailsFavorite': [1, 'two', {'Bookmark': b'not ours'}],
    'QuickSelection': 5,
}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(d, f)
)");
    ASSERT_EQ(result.status, 0) << result.output;
    // The reload must follow the script: its reset makes the store take up a file that was written
    // behind its back.
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_EQ(preferences->GetStoredVersion(), 36);
    EXPECT_EQ(preferences->GetCaptureISO(), 800);
    EXPECT_EQ(preferences->GetByline(), "Caf\xC3\xA9");
    // The stored 0 is a choice, not a size: it reads back as 750 pixels.
    EXPECT_EQ(preferences->GetPreviewSizePixels(), 750);
    EXPECT_FALSE(preferences->GetUseLensCorrection());
    EXPECT_EQ(preferences->GetColorTemperature(), 6500);
    EXPECT_EQ(preferences->GetFlashDelay(), 12);
    EXPECT_TRUE(preferences->GetControlCamera());
    EXPECT_EQ(preferences->GetGridColor(), CRGBPixel(1, 2, 3));
    ASSERT_EQ(preferences->GetNeutralizationCount(), 1u);
    EXPECT_EQ(preferences->GetNeutralization(0)->Temperature, 5200);
    EXPECT_EQ(preferences->CopyCaptureSequence()->GetInt("Frames"), 6);
    // Only the dictionary became an entry; its bookmark does not resolve, and the favourite
    // browse list keeps such entries.
    EXPECT_EQ(preferences->GetListFolderCount(CPreferences::kFavoriteGroup, CPreferences::kBrowseList), 1u);
    // A number where a list belongs counts as an empty list and does not keep the other keys from
    // loading.
    EXPECT_EQ(preferences->GetQuickSelectionCount(), 0u);
}

TEST(PreferencesStore, FirstStartMakesTheCapturesFolder)
{
    CUserDefaults::ResetAll();
    CreatePreferencesStore();
    std::shared_ptr<CPreferences> preferences = GetPreferences();
    ASSERT_NE(preferences, nullptr);
    ASSERT_NE(GetCameraPreferences(), nullptr);
    EXPECT_TRUE(GetCameraPreferences()->IsDefault(*GetCameraPreferences()));

    ASSERT_TRUE(fs::is_directory(PicturesCaptures()));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(PicturesCaptures() + "/.localized"))
        files.push_back(entry.path().filename().string());
    // Together with the loop over the nine names this leaves no room for a stray or misnamed file.
    EXPECT_EQ(files.size(), 9u);
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        std::string path = PicturesCaptures() + "/.localized/" + language + ".strings";
        std::string bytes = lgtest::ReadFile(path);
        ASSERT_GE(bytes.size(), 2u);
        // The big-endian byte order mark. iconv's UTF-16 reads it to choose the byte order and
        // drops it, so the text compared below starts with the quote.
        EXPECT_EQ(bytes.substr(0, 2), "\xFE\xFF");
        lgtest::CommandResult text = lgtest::RunCommand("iconv -f UTF-16 -t UTF-8 '" + path + "'");
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.output, "\"Lumigrade Captures\" = \"Lumigrade Captures\";\n");
    }
    EXPECT_EQ(Paths(*preferences, 0, CPreferences::kBrowseList), std::vector<std::string>{PicturesCaptures()});
    EXPECT_EQ(Paths(*preferences, 0, CPreferences::kCaptureList), std::vector<std::string>{PicturesCaptures()});
    EXPECT_EQ(preferences->GetLastRecent(CPreferences::kBrowseList), 0);
    EXPECT_EQ(preferences->GetLastRecent(CPreferences::kCaptureList), 0);

    // The next run finds the folder through its stored bookmark and adds nothing.
    preferences->Save();
    std::shared_ptr<CPreferencesMacNG> again = LoadAgain();
    EXPECT_EQ(Paths(*again, 0, CPreferences::kBrowseList), std::vector<std::string>{PicturesCaptures()});
    EXPECT_EQ(Paths(*again, 0, CPreferences::kCaptureList), std::vector<std::string>{PicturesCaptures()});
}

TEST(PreferencesStore, PicturesFolderOfTheDesktop)
{
    fs::create_directories(Home() + "/config");
    // The reader has to pass over the comment and the desktop entry, then put the home folder in
    // for $HOME: "$HOME/Bilder" becomes Home() + "/Bilder".
    lgtest::WriteFile(Home() + "/config/user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                      "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(Paths::PicturesFolder(), Home() + "/Bilder");
    CUserDefaults::ResetAll();
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_TRUE(fs::is_directory(Home() + "/Bilder/Lumigrade Captures.localized/.localized"));
    EXPECT_FALSE(fs::exists(Home() + "/Pictures"));
    // A relative path is refused and the default returned, even though no Pictures folder exists
    // here. The changed answer within one run also shows that the first one is not kept.
    lgtest::WriteFile(Home() + "/config/user-dirs.dirs", "XDG_PICTURES_DIR=\"relative/Pics\"\n");
    EXPECT_EQ(Paths::PicturesFolder(), Home() + "/Pictures");
}

TEST(PreferencesStore, CapturesFolderFoundInAnotherFolder)
{
    std::string x = Home() + "/X";
    {
        CUserDefaults::ResetAll();
        CPreferencesMacNG preferences;
        preferences.AddListFolder(0, Folder(Home() + "/elsewhere"), CPreferences::kBrowseList);
        // This entry is second in the list, so the search has to go past the first one, and it
        // lies outside the pictures folder, so its name has to identify it.
        preferences.AddListFolder(0, Folder(x + "/Lumigrade Captures.localized"), CPreferences::kBrowseList);
        preferences.AddListFolder(0, Folder(Home() + "/shoot"), CPreferences::kCaptureList);
        preferences.Save();
    }
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_EQ(Paths(*preferences, 0, CPreferences::kBrowseList).size(), 2u);
    EXPECT_EQ(Paths(*preferences, 0, CPreferences::kCaptureList), std::vector<std::string>{Home() + "/shoot"});
    EXPECT_EQ(lgtest::ReadFile(x + "/Lumigrade Captures.localized/.localized/de.strings").substr(0, 2), "\xFE\xFF");
    EXPECT_FALSE(fs::exists(PicturesCaptures()));
}

TEST(PreferencesStore, DeletedCaptureFoldersAreReplaced)
{
    {
        CUserDefaults::ResetAll();
        CPreferencesMacNG preferences;
        preferences.AddListFolder(0, Folder(Home() + "/browse"), CPreferences::kBrowseList);
        preferences.AddListFolder(0, Folder(Home() + "/gone1"), CPreferences::kCaptureList);
        preferences.AddListFolder(0, Folder(Home() + "/gone2"), CPreferences::kCaptureList);
        preferences.SetLastRecent(CPreferences::kCaptureList, 1);
        preferences.Save();
    }
    // Removed between the save and the reload, so the stored entries no longer lead to a folder.
    // Both are dropped, the emptied list takes over the browse folder, and the selection moves
    // from 1, now past the end, to 0.
    fs::remove_all(Home() + "/gone1");
    fs::remove_all(Home() + "/gone2");
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_EQ(Paths(*preferences, 0, CPreferences::kCaptureList), std::vector<std::string>{Home() + "/browse"});
    EXPECT_EQ(preferences->GetLastRecent(CPreferences::kCaptureList), 0);
}

TEST(PreferencesStore, PruningKeepsTheSelectedImportFolder)
{
    CPreferencesMacNG preferences;
    for (int i = 0; i < 5; ++i)
        preferences.AddListFolder(0, Folder(Home() + "/import" + std::to_string(i)), CPreferences::kImportList);
    fs::remove_all(Home() + "/import0");
    fs::remove_all(Home() + "/import2");
    // Index 3 is import3. The two dropped folders, 0 and 2, both stand before it, so its index
    // falls by 2 to 1 and the same folder stays selected.
    preferences.SetLastRecent(CPreferences::kImportList, 3);
    EXPECT_EQ(preferences.PruneRecentImportFolders(), 1);
    EXPECT_EQ(preferences.GetLastRecent(CPreferences::kImportList), 1);
    EXPECT_EQ(Paths(preferences, 0, CPreferences::kImportList),
              (std::vector<std::string>{Home() + "/import1", Home() + "/import3", Home() + "/import4"}));

    // The selected folder itself dropped: the one after it is selected; past the end: the last.
    fs::remove_all(Home() + "/import3");
    // The list goes from 1, 3, 4 to 1, 4, and index 1 now means import4. After the next removal
    // only import1 is left, so the index is pulled back to 0; an empty list gives -1.
    EXPECT_EQ(preferences.PruneRecentImportFolders(), 1);
    fs::remove_all(Home() + "/import4");
    EXPECT_EQ(preferences.PruneRecentImportFolders(), 0);
    fs::remove_all(Home() + "/import1");
    EXPECT_EQ(preferences.PruneRecentImportFolders(), -1);
}

TEST(PreferencesStore, CapturesFolderThatCannotBeMade)
{
    // A plain file where the Pictures folder should be: no folder, no entry, start-up goes on.
    lgtest::WriteFile(Home() + "/Pictures", "not a folder");
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_EQ(preferences->GetListFolderCount(0, CPreferences::kBrowseList), 0u);
    EXPECT_EQ(preferences->GetListFolderCount(0, CPreferences::kCaptureList), 0u);
    EXPECT_EQ(preferences->GetLastRecent(CPreferences::kBrowseList), -1);

    // Starts as true so that the check below proves the function cleared it. The path is returned
    // even on failure, so a caller must look at this flag and not at the string.
    bool success = true;
    std::string path = EnsureLocalizedFolder(Home() + "/Pictures", "Locations#9", "Fallback", false, success);
    EXPECT_FALSE(success);
    EXPECT_EQ(path, Home() + "/Pictures/Lumigrade Captures.localized");
}

TEST(PreferencesStore, DamagedDomainFileLoadsAsEmpty)
{
    fs::create_directories(Paths::ConfigFolder());
    // Cut off inside the number. Nothing of it may be used: an ISO of 9 would be a half-read
    // value, while 50 is what a store without the key reports.
    lgtest::WriteFile(DomainFile(), "<?xml version=\"1.0\"?><plist><dict><key>CaptureISO</key><integer>9");
    std::shared_ptr<CPreferencesMacNG> preferences = LoadAgain();
    EXPECT_EQ(preferences->GetCaptureISO(), 50);
    EXPECT_EQ(preferences->GetFlashDelay(), 0);
    EXPECT_TRUE(fs::is_directory(PicturesCaptures()));
}

TEST(PreferencesStore, NameFilesOfTheGivenNames)
{
    std::string folder = Home() + "/names";
    fs::create_directories(folder);
    // A names list as long as the languages list gives each language its own fallback; the
    // strings have no such key, so the fallbacks are written, quotes escaped.
    ASSERT_TRUE(WriteFolderNameStrings(folder, "Nothing#1", {"English", "de"}, {"Say \"cheese\"", "Bitte"}));
    lgtest::CommandResult de = lgtest::RunCommand("iconv -f UTF-16 -t UTF-8 '" + folder + "/de.strings'");
    EXPECT_EQ(de.output, "\"Say \\\"cheese\\\"\" = \"Bitte\";\n");
    // No languages means nothing to write, which counts as success. A missing folder is a failure,
    // because this function does not create it.
    EXPECT_TRUE(WriteFolderNameStrings(folder, "Nothing#1", {}, {}));
    EXPECT_FALSE(WriteFolderNameStrings(Home() + "/no-such-folder", "Nothing#1", {"English"}, {"x"}));

    // Unlike WriteFolderNameStrings, this one takes the path without its suffix, adds .localized
    // and makes the folder itself.
    ASSERT_TRUE(WriteEnglishFolderNameStrings(Home() + "/solo", "Nothing#1", "Solo"));
    lgtest::CommandResult solo = lgtest::RunCommand("iconv -f UTF-16 -t UTF-8 '" + Home() + "/solo.localized/English.strings'");
    EXPECT_EQ(solo.output, "\"Solo\" = \"Solo\";\n");
    EXPECT_EQ(LocalizedFolderName("Locations#9", "Fallback", false), "Lumigrade Captures");
    EXPECT_EQ(LocalizedFolderName("Nothing#1", "Fallback", true), "Fallback.localized");
    // The key itself has a string, as the first LocalizedFolderName check shows, but "../en" names
    // no language, so the fallback is returned.
    EXPECT_EQ(LookupLocalizedString("Locations#9", "../en", "Fallback"), "Fallback");
}

}  // namespace

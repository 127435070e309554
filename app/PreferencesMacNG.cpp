/*
 * Stores the preference record with its folder lists in a user-defaults domain and repairs those
 * lists after loading. CreatePreferencesStore installs an empty record and then has ReadKeys fill
 * it. ReadKeys ends in EnsureCaptureFolders, which may create a captures folder on disk and always
 * pulls the stored selections back into range. The free functions below it look up translated
 * names, build the folder path and write the name files. The lists are shared state and are
 * touched directly only under the record's lock, which is released before the methods that add
 * folders or set selections are called.
 */
#include "app/PreferencesMacNG.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Strings.h"
#include "core/foundation/StringsFile.h"
#include "core/foundation/WholeFileWrite.h"
#include "core/records/CameraPreferences.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kCapturesKey = "Locations#9";
constexpr const char* kCapturesFallback = "Lumigrade Captures";
constexpr const char* kLocalizedExtension = ".localized";
constexpr const char* kEnglish = "English";

// The languages the captures folder is named in, in the order the name files are written.
const std::vector<std::string>& FolderLanguages()
{
    static const std::vector<std::string> languages = {kEnglish, "de", "es", "fr", "it", "ru", "ja", "ko", "zh_CN"};
    return languages;
}

// Where each stored list lives: group and list, or the quick selection.
struct sListPlace {
    int32_t group;
    int32_t list;
    bool quickSelection;
};
// Runs parallel to ListKeys(): place i belongs to key i, so index 3 ties "ThumbnailsRecentImport"
// to the recent import list. Both tables must keep the same order and length, or a list would be
// saved and loaded under another list's key.
constexpr sListPlace kListPlaces[] = {
    {CPreferences::kRecentGroup, CPreferences::kBrowseList, false},
    {CPreferences::kFavoriteGroup, CPreferences::kBrowseList, false},
    {CPreferences::kRecentGroup, CPreferences::kCaptureList, false},
    {CPreferences::kRecentGroup, CPreferences::kImportList, false},
    {CPreferences::kFavoriteGroup, CPreferences::kImportList, false},
    {0, 0, true},
};

// Puts the high byte first, which makes the output UTF-16BE whatever the machine's byte order: ';'
// (0x003B) becomes 00 3B.
void AppendUnit(std::string& bytes, char16_t unit)
{
    bytes.push_back(static_cast<char>(unit >> 8));
    bytes.push_back(static_cast<char>(unit & 0xFF));
}

// A quoted text of a strings file; quotation marks and backslashes are escaped so that the
// reader gives the name back as it was.
void AppendQuoted(std::string& bytes, const std::string& text)
{
    AppendUnit(bytes, u'"');
    // Escaping works on UTF-16 units. Both halves of a surrogate pair lie in D800 to DFFF, so
    // neither can be mistaken for a quotation mark or a backslash.
    for (char16_t unit : UTF8ToUnicode(text)) {
        if (unit == u'"' || unit == u'\\')
            AppendUnit(bytes, u'\\');
        AppendUnit(bytes, unit);
    }
    AppendUnit(bytes, u'"');
}

// Builds the single entry in memory first, with the English name as its key and the localized name
// as its value, so that the file is written in one call.
bool WriteNameFile(const std::string& path, const std::string& englishName, const std::string& localizedName)
{
    std::string bytes;
    // The byte order mark comes out as FE FF and tells a reader that the units are big-endian.
    AppendUnit(bytes, 0xFEFF);
    AppendQuoted(bytes, englishName);
    for (char16_t unit : std::u16string(u" = "))
        AppendUnit(bytes, unit);
    AppendQuoted(bytes, localizedName);
    AppendUnit(bytes, u';');
    AppendUnit(bytes, u'\n');
    return WriteFileWhole(path, bytes);
}

bool Resolves(CFileSpecPersistentMac& spec)
{
    return spec.Resolve() == 0;
}

}  // namespace

const std::vector<std::string>& CPreferencesMacNG::ListKeys()
{
    static const std::vector<std::string> keys = {"ThumbnailsRecent",       "ThumbnailsFavorite",
                                                  "ThumbnailsCapture",      "ThumbnailsRecentImport",
                                                  "ThumbnailsFavoriteImport", "QuickSelection"};
    return keys;
}

// Only sets default values; nothing stored is read until ReadKeys is called.
CPreferencesMacNG::CPreferencesMacNG(std::string domain) : fDomain(std::move(domain))
{
    SetDefaults();
    ResetCurrentSetup();
}

CPreferencesMacNG::~CPreferencesMacNG() = default;

int16_t CPreferencesMacNG::WriteKeys(CKeyCoder& coder)
{
    CPreferences::WriteKeys(coder);
    CMutexProtector lock(GetLock());
    for (size_t i = 0; i < ListKeys().size(); ++i) {
        const sListPlace& place = kListPlaces[i];
        FolderList& entries = place.quickSelection ? QuickSelection() : *ListOf(place.group, place.list);
        // These are borrowed pointers; the lists keep ownership. The lock stays held until the
        // coder has taken the records, so no entry can be freed in between.
        std::vector<CStreamable*> records;
        records.reserve(entries.size());
        for (auto& entry : entries)
            records.push_back(entry.get());
        coder.SetStreamableArray(ListKeys()[i], records.data(), records.size());
    }
    return 0;
}

int16_t CPreferencesMacNG::ReadKeys(CKeyCoder& coder)
{
    CPreferences::ReadKeys(coder);
    {
        CMutexProtector lock(GetLock());
        for (size_t i = 0; i < ListKeys().size(); ++i) {
            const sListPlace& place = kListPlaces[i];
            FolderList& entries = place.quickSelection ? QuickSelection() : *ListOf(place.group, place.list);
            // Loading replaces what the lists held, so that a second load does not double them.
            entries.clear();
            for (std::unique_ptr<CKeyCoder>& nested : coder.GetCoderArray(ListKeys()[i])) {
                auto entry = std::make_unique<CFileSpecPersistentMac>();
                entry->ReadKeys(*nested);
                entries.push_back(std::move(entry));
            }
        }
    }
    // Runs after the lock's scope has closed, because it takes the lock itself, and after all
    // lists are loaded, because it judges their entries.
    EnsureCaptureFolders();
    return 0;
}

// The order matters: the keys are written, stale ones are removed, and only then is the domain
// synchronized, so that the file receives both changes. Without a defaults object for the domain
// nothing is saved, and only a log line tells of it.
void CPreferencesMacNG::Save()
{
    std::shared_ptr<CUserDefaults> defaults = CUserDefaults::ForDomain(fDomain);
    if (!defaults) {
        DebugLog("Error! CPreferencesMacNG::Save() no user defaults for the domain \"%s\"", fDomain.c_str());
        return;
    }
    CKeyCoderMac coder(fDomain);
    WriteKeys(coder);
    // The record writes these keys only when it holds something for them; an entry left
    // from an earlier save would bring an emptied list back at the next start.
    if (GetNeutralizationCount() == 0)
        defaults->RemoveValue("Neutralizations");
    if (!HasCaptureSequence())
        defaults->RemoveValue("CaptureSequence");
    if (!defaults->Synchronize())
        DebugLog("Error! CPreferencesMacNG::Save() could not write %s", defaults->GetFilePath().c_str());
}

// Rebuilds the list from the entries that resolve and counts the selection down once for each one
// dropped before it. With A, B, C, D and selection 2 (C), losing A gives B, C, D and selection 1,
// still C. Losing C instead leaves 2, which is now D.
int32_t CPreferencesMacNG::PruneRecentImportFolders()
{
    const int32_t original = GetLastRecent(kImportList);
    int32_t selected = original;
    size_t left = 0;
    {
        CMutexProtector lock(GetLock());
        FolderList& entries = *ListOf(kRecentGroup, kImportList);
        FolderList kept;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (Resolves(*entries[i])) {
                // Moving the entry out leaves a null pointer in the old list, which is replaced as
                // a whole after the loop.
                kept.push_back(std::move(entries[i]));
            } else if (static_cast<int64_t>(i) < original) {
                // Everything after a dropped entry moves up by one, the selected one too.
                --selected;
            }
        }
        entries = std::move(kept);
        left = entries.size();
    }
    // Losing the selected last entry of four leaves three, so 3 becomes 2. An emptied list gives
    // -1, meaning no selection, and a selection that was already -1 stays so.
    if (selected >= static_cast<int64_t>(left))
        selected = static_cast<int32_t>(left) - 1;
    SetLastRecent(kImportList, selected);
    return selected;
}

// Picks one of three courses. If a recent browse entry is a captures folder, that folder is
// completed in place. If no entry resolves but the icon folder does, the icon folder joins the
// list and nothing is made on disk. If neither resolves, the folder is made in Pictures and joins
// the list. When entries resolve but none is a captures folder, the disk is left alone. Afterwards
// the capture list is cleaned and both selections are clamped.
void CPreferencesMacNG::EnsureCaptureFolders()
{
    const std::string folderName = LocalizedFolderName(kCapturesKey, kCapturesFallback, true);

    // The recent browse list: how many entries still resolve, the last of them, and the
    // parent of the first one that is a captures folder.
    size_t resolvable = 0;
    std::optional<CFileSpecPersistentMac> lastResolvable;
    std::string parent;
    {
        CMutexProtector lock(GetLock());
        for (auto& entry : *ListOf(kRecentGroup, kBrowseList)) {
            if (!Resolves(*entry))
                continue;
            ++resolvable;
            lastResolvable = *entry;
            // The compared name includes the ".localized" extension. The first match wins, since a
            // parent once set is not replaced.
            if (parent.empty() && entry->ActualName(true) == folderName)
                parent = entry->GetParentPath();
        }
    }

    bool inPictures = false;
    if (resolvable == 0) {
        auto iconFolder = std::make_unique<CFileSpecPersistentMac>(GetIconFolder());
        if (Resolves(*iconFolder)) {
            AddListFolder(kRecentGroup, std::move(iconFolder), kBrowseList);
        } else {
            parent = Paths::PicturesFolder();
            inPictures = true;
        }
    }

    if (!parent.empty()) {
        bool created = false;
        std::string path = EnsureLocalizedFolder(parent, kCapturesKey, kCapturesFallback, true, created);
        // Only a folder made in Pictures is added to the list; in the other case the parent came
        // from an entry that is already there.
        if (created && inPictures) {
            auto captures = std::make_unique<CFileSpecPersistentMac>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
            if (Resolves(*captures)) {
                lastResolvable = *captures;
                AddListFolder(kRecentGroup, std::move(captures), kBrowseList);
            }
        } else if (!created) {
            DebugLog("Warning! CPreferencesMacNG::EnsureCaptureFolders() the captures folder %s could not be made",
                     path.c_str());
        }
    }

    size_t captureCount = 0;
    size_t browseCount = 0;
    {
        CMutexProtector lock(GetLock());
        FolderList& captures = *ListOf(kRecentGroup, kCaptureList);
        captures.erase(std::remove_if(captures.begin(), captures.end(),
                                      [](const std::unique_ptr<CFileSpecPersistentMac>& entry) {
                                          return !Resolves(*entry);
                                      }),
                       captures.end());
        // An empty capture list starts with a copy of the last browse folder known to resolve, so
        // the two lists never share an entry object.
        if (lastResolvable && captures.empty())
            captures.push_back(std::make_unique<CFileSpecPersistentMac>(*lastResolvable));
        captureCount = captures.size();
        browseCount = ListOf(kRecentGroup, kBrowseList)->size();
    }
    // Caps each selection at the last index: a list of three allows at most 2, an empty one gives
    // -1, and smaller values stay. Browse entries that do not resolve remain in their list and
    // count here, while those of the capture list were erased above.
    SetLastRecent(kBrowseList, std::min(GetLastRecent(kBrowseList), static_cast<int32_t>(browseCount) - 1));
    SetLastRecent(kCaptureList, std::min(GetLastRecent(kCaptureList), static_cast<int32_t>(captureCount) - 1));
}

// Reads the strings file anew on every call. A key that is present with an empty value gives that
// empty text, not the fallback, so callers that need a usable name must check for it.
std::string LookupLocalizedString(const std::string& key, const std::string& localization,
                                  const std::string& fallback)
{
    const std::string folder = localization == kEnglish ? std::string("en") : localization;
    // Keeps the localization a single folder name directly below the resources folder: "de" leads
    // to "de.lproj", while a name with a slash or a leading dot never reaches the file system.
    if (folder.empty() || folder.find('/') != std::string::npos || folder.front() == '.')
        return fallback;
    CFileSpec file((Paths::ResourcesFolder() + "/" + folder + ".lproj/Localizable.strings").c_str(),
                   CFileSpec::kReadOnly);
    StringsTable table;
    ReadStringsFile(file, &table, nullptr);
    auto it = table.find(UTF8ToUnicode(key));
    return it != table.end() ? UnicodeToUTF8(it->second) : fallback;
}

// The fallback is returned without the checks made on the looked-up name, so the caller must pass
// one that is a valid single folder name.
std::string LocalizedFolderName(const std::string& key, const std::string& fallback, bool withExtension)
{
    std::string name = LookupLocalizedString(key, kEnglish, fallback);
    // The name becomes a path component: it must stay one folder inside its parent.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        name = fallback;
    return withExtension ? name + kLocalizedExtension : name;
}

std::string EnsureLocalizedFolder(const std::string& parent, const std::string& key, const std::string& fallback,
                                  bool create, bool& success)
{
    std::string path = parent;
    if (path.empty() || path.back() != '/')
        path += "/";
    path += LocalizedFolderName(key, fallback, true);
    success = false;
    if (!create)
        return path;
    const std::string nameFolder = path + "/" + kLocalizedExtension;
    // Each step needs the folder made by the one before, and the chain stops at the first failure
    // without removing what was already made.
    success = EnsureFolderExists(parent, true) && EnsureFolderExists(path, true) &&
              EnsureFolderExists(nameFolder, true) &&
              WriteFolderNameStrings(nameFolder, key, FolderLanguages(), {fallback});
    return path;
}

bool WriteFolderNameStrings(const std::string& folder, const std::string& key,
                            const std::vector<std::string>& languages, const std::vector<std::string>& names)
{
    const std::string englishName = LocalizedFolderName(key, names.empty() ? std::string() : names.front(), false);
    for (size_t i = 0; i < languages.size(); ++i) {
        // The names serve as fallbacks per language only when there is one for each.
        // EnsureLocalizedFolder passes one name for nine languages, so there an untranslated
        // language gets the English name.
        const std::string& fallback = names.size() == languages.size() ? names[i] : englishName;
        const std::string localizedName = LookupLocalizedString(key, languages[i], fallback);
        if (!WriteNameFile(folder + "/" + languages[i] + ".strings", englishName, localizedName))
            return false;
    }
    return true;
}

// The extension is joined straight to the folder's own name: "/a/Shots" gives
// "/a/Shots.localized/English.strings". The entry's key is the name as passed in, while its value
// may come from the English strings file.
bool WriteEnglishFolderNameStrings(const std::string& folder, const std::string& key, const std::string& name)
{
    const std::string path = folder + kLocalizedExtension;
    if (!EnsureFolderExists(path, true))
        return false;
    return WriteNameFile(path + "/" + kEnglish + ".strings", name, LookupLocalizedString(key, kEnglish, name));
}

void CreatePreferencesStore(const std::string& domain)
{
    auto preferences = std::make_shared<CPreferencesMacNG>(domain);
    // Installed before loading, so code that asks for the process-wide record during ReadKeys
    // already gets this one, still being filled.
    SetPreferences(preferences);
    CKeyCoderMac coder(domain);
    preferences->ReadKeys(coder);
    SetCameraPreferences(std::make_shared<CCameraPreferences>());
}

#pragma once
// CPreferencesMacNG: the preference record kept in the application's user-defaults domain,
// one top-level entry per key, nested records as dictionaries and lists as arrays. It adds
// the browser's folder lists to the stored keys and, after loading, makes sure the browser
// has a usable captures folder: "Lumigrade Captures.localized" in the user's Pictures folder
// on first use, with a hidden ".localized" folder of name files that give the folder its
// name in each language.
//
// CreatePreferencesStore makes the process-wide record, loads it, and makes the camera
// tuning record. Everything here runs on the main thread.

#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"

#include <cstdint>
#include <string>
#include <vector>

class CPreferencesMacNG : public CPreferences {
public:
    /// The stored folder lists: "ThumbnailsRecent", "ThumbnailsFavorite", "ThumbnailsCapture",
    /// "ThumbnailsRecentImport", "ThumbnailsFavoriteImport", "QuickSelection".
    static const std::vector<std::string>& ListKeys();

    explicit CPreferencesMacNG(std::string domain = CUserDefaults::kApplicationDomain);
    ~CPreferencesMacNG() override;

    /// The record's keys, then the six folder lists (always written, empty ones as empty arrays).
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// The record's keys, the six folder lists (entries that are not dictionaries are
    /// skipped), then EnsureCaptureFolders.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// Writes the record into the domain and the domain to its file at once.
    void Save() override;
    /// Drops the recent import folders that no longer resolve and moves "LastRecentImport"
    /// so that it keeps selecting the same folder (the next one when that was dropped, the
    /// last one when it is past the end). Returns the new value.
    int32_t PruneRecentImportFolders() override;

    /// Finds or makes the captures folder; see the file comment.
    void EnsureCaptureFolders();

    const std::string& GetDomain() const { return fDomain; }

private:
    std::string fDomain;
};

/// The key's value in "<resources>/<localization>.lproj/Localizable.strings" ("English"
/// reads the "en" folder); the fallback when the file or the key is missing.
std::string LookupLocalizedString(const std::string& key, const std::string& localization,
                                  const std::string& fallback);
/// The English name of the key, with ".localized" appended when asked. A name that could
/// not be a single folder name ("/", ".", "..", a 0) gives the fallback.
std::string LocalizedFolderName(const std::string& key, const std::string& fallback, bool withExtension);
/// The path of the localized folder in the parent, whatever happens. With create, makes the
/// parent, the folder and its ".localized" subfolder and writes the name files; `success`
/// tells whether all of that worked (always false without create).
std::string EnsureLocalizedFolder(const std::string& parent, const std::string& key, const std::string& fallback,
                                  bool create, bool& success);
/// Writes "<language>.strings" into the folder for each language: FE FF, then in UTF-16BE
/// "\"<English name>\" = \"<localized name>\";\n". Each file is written whole. False at the
/// first file that cannot be written.
bool WriteFolderNameStrings(const std::string& folder, const std::string& key,
                            const std::vector<std::string>& languages, const std::vector<std::string>& names);
/// Makes "<folder>.localized" and writes only its English name file, naming it `name`.
bool WriteEnglishFolderNameStrings(const std::string& folder, const std::string& key, const std::string& name);

/// Makes the process-wide preference record, loads it from the domain, then makes the
/// process-wide camera tuning record. Called once by the core construction, after the
/// stream factory and the message factory.
void CreatePreferencesStore(const std::string& domain = CUserDefaults::kApplicationDomain);

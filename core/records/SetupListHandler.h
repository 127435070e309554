#pragma once
// CSetupListHandler: the common base of every list of setups. A setup is a named, saved set
// of processing settings kept as one XML property list ("<name>.xml") in a factory folder
// (inside the resources) or in the user's folder (in the support folder). The list reads
// each file's archive once and keeps it, numbers the entries from 0 in scan order, sorts
// them (folder group, "SortKey", upper-cased name, id), gives factory setups their display
// names and builds the menu lists with a header before each folder's group.
//
// The base reads two keys of a setup file, "SortKey" (string) and "Default" (integer, 1 for
// the default setup); the subclasses supply the folders and interpret the rest.
//
// Setup files are outside input: they are parsed by the property-list layer, files over
// ArchiveFiles::kMaxArchiveBytes are refused, and a file that does not read is left out. A
// name taken from a file is only ever shown; every name that becomes a file name goes
// through MakeUniqueName first. Files are written whole or not at all (WriteSetupFile).

#include "core/foundation/FileReference.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;
class CStream;

/// One entry of a setup menu: a setup (id 0 and up), a history step (500 and up), a header
/// (kHeaderId, the text is a folder's name) or a command of the menu's owner (small negative
/// ids).
struct sSetupMenuEntry {
    int32_t id = 0;
    std::string text;

    bool operator==(const sSetupMenuEntry& other) const = default;
};

/// One setup of a list.
class CSetupItem {
public:
    CSetupItem();
    CSetupItem(const CSetupItem&) = delete;
    CSetupItem& operator=(const CSetupItem&) = delete;
    virtual ~CSetupItem();

    /// Replaces the archive (the one held before is deleted).
    void SetKeyCoder(std::unique_ptr<CKeyCoder> archive);
    /// The whole archive of the file; null until read. The entry keeps ownership.
    CKeyCoder* GetKeyCoder() const { return archive_.get(); }

    int32_t Id = -1;
    int16_t Folder = 0;
    CFileSpec File;
    std::string Name;
    bool User = true;
    int16_t Group = 0;
    std::string SortKey;
    int32_t Default = 0;

private:
    std::unique_ptr<CKeyCoder> archive_;
};

class CSetupListHandler {
public:
    static constexpr int32_t kHeaderId = -4711;
    /// Setup ids lie below this; history step n has the id kHistoryIdBase + n.
    static constexpr int32_t kHistoryIdBase = 500;
    static constexpr uint32_t kSetupType = 0x66536574;     // 'fSet'
    static constexpr uint32_t kCreatorCode = 0x4C756D67;   // 'Lumg'
    static constexpr const char* kSetupExtension = ".xml";
    static constexpr const char* kSortKey = "SortKey";
    static constexpr const char* kDefaultKey = "Default";

    // Menu kinds of AppendEntries and GetMenuEntries (kinds 0 to 3209 name one folder).
    static constexpr uint16_t kAllGroups = 3210;
    static constexpr uint16_t kFactoryGroups = 3211;
    static constexpr uint16_t kUserGroups = 3212;
    static constexpr uint16_t kFactoryAndUserGroups = 3213;
    static constexpr uint16_t kHistoryOnly = 3214;

    /// Builds the factory-name map; the list stays absent until the first Scan.
    CSetupListHandler();
    CSetupListHandler(const CSetupListHandler&) = delete;
    CSetupListHandler& operator=(const CSetupListHandler&) = delete;
    virtual ~CSetupListHandler();

    /// Id of the first entry in list order whose "Default" is 1; -1 when none.
    virtual int32_t GetDefaultId();
    /// AppendEntries of the kind; the option is for subclasses.
    virtual std::vector<sSetupMenuEntry> GetMenuEntries(uint16_t kind, int32_t option);
    /// The entry at a 1-based menu position, headers counted (all groups); false past the end.
    virtual bool GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& user);
    virtual bool GetNameAndKind(int32_t id, std::string& name, bool& user);
    /// Empty when no entry has the id.
    virtual std::string GetName(int32_t id);
    /// Entries plus one header per group when group headers are on.
    virtual int32_t GetMenuCount();
    virtual std::string GetFolderDisplayName(uint16_t folder) = 0;
    virtual std::string GetSetupFolderDisplayName(int32_t id);
    virtual bool IsUserSetup(int32_t id);
    /// 1-based menu position of the entry, headers counted; -1 when none.
    virtual int32_t GetMenuIndex(int32_t id);
    /// Deletes a user setup and its file: 0, -1 for a factory or unknown id or a failed removal.
    virtual int32_t DeleteSetup(int32_t id);
    virtual int16_t GetFolderGroup(uint16_t folder);
    /// The folder (with the subpath appended) carrying the list's creator and type codes;
    /// false for a folder index that does not exist. With create the user folder is made.
    virtual bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& subpath, bool create) = 0;
    virtual bool GetUserFileSpec(CFileSpec& spec, const std::string& name);
    virtual bool IsFolderRecursive(uint16_t folder);
    virtual int16_t GetUserFolderIndex() = 0;
    /// A file whose name is more than its extension and whose extension is exactly ".xml".
    virtual bool IsSetupFile(const CFileSpec& file);
    /// The part of the last path component from its last '.', dot included (empty without a
    /// '.'); false when the component is nothing but that extension.
    virtual bool GetFileExtension(const CFileSpec& file, std::string& extension);

    /// Builds the list when there is none; rebuilds it only when forced.
    void Scan(bool force);
    /// Reads the entry's file into the entry: 0, -1 when it does not open, is empty, is not
    /// ".xml" or does not parse.
    int32_t ReadSetupItem(CSetupItem& item);
    void Sort();
    /// The entry with the id; null when none. The list keeps ownership.
    CSetupItem* Find(int32_t id) const;
    int32_t GetFirstId() const;
    /// The entry's file; an empty file location when none.
    CFileSpec GetFileSpec(int32_t id) const;
    /// The entry's file name from its last '.'; the whole name without one; empty when none.
    std::string GetSetupFileExtension(int32_t id) const;
    /// The first entry, in list order, of that name (byte for byte) and user flag; -1 when none.
    int32_t FindByName(const std::string& name, bool user) const;
    std::string GetFactoryDisplayName(const std::string& name) const;
    /// 1 + the largest id (1 for an empty list).
    int32_t GetNextId() const;
    void AppendEntries(std::vector<sSetupMenuEntry>& entries, uint16_t kind);
    /// The name with ':', '/' and '\' written '-' and trailing ".set", ".xml" and ".adjp"
    /// removed, followed by "#n" (n = 1 to 50) while a user setup has it; "" when it ends
    /// empty or all 50 are taken. `alsoTaken` marks further names as taken (may be empty).
    std::string MakeUniqueName(const std::string& name,
                               const std::function<bool(const std::string&)>& alsoTaken = nullptr) const;
    /// Adds an entry of the folder that takes the archive; its id.
    int32_t AddSetup(const CFileSpec& file, const std::string& name, int16_t folder,
                     std::unique_ptr<CKeyCoder> archive);
    /// Renames the setup and its file under MakeUniqueName of the new name; nothing when that
    /// is empty or the file system refuses.
    void RenameSetup(int32_t id, const std::string& newName);
    /// Opens a setup file read-only (a read-only request keeps the mapped kind) or read-write;
    /// null when its name has no extension or it does not open.
    std::unique_ptr<CStream> OpenSetupStream(CFileSpec& file, bool read, std::string& extension);
    /// The sort order: true when a comes before b.
    static bool CompareSetupItems(const CSetupItem& a, const CSetupItem& b);
    static int32_t HistoryEntryId(int32_t n) { return kHistoryIdBase + n; }

    bool HasGroupHeaders() const { return groupHeaders_; }
    void SetGroupHeaders(bool on) { groupHeaders_ = on; }
    /// The entries in list order (empty before the first scan).
    std::vector<const CSetupItem*> GetEntries() const;

protected:
    /// The user folder's file for a new setup named `name` + ".xml" (the folder is created);
    /// false when there is no user folder or no id left for a new entry.
    bool GetNewUserSetupFile(const std::string& name, CFileSpec& file);
    /// Writes the archive as the file's whole content (temporary file, then rename), giving
    /// the file the list's codes: false, with the old file unchanged, when it cannot.
    bool WriteSetupFile(const CFileSpec& file, CKeyCoder& archive);
    /// The archive of the file read whole (logged with `where` when something throws);
    /// null when it does not open, is empty or too large, or does not parse.
    std::unique_ptr<CKeyCoder> ReadWholeSetupFile(CFileSpec& file, const std::string& where);
    /// Sets the folders that hold "Settings": the resources folder (factory setups) and the
    /// support folder (user setups). The program's special folders until set.
    void SetBaseFolders(const CFileSpec& resources, const CFileSpec& support);
    /// The folders of the settings lists: "Settings/Standard" of the resources folder
    /// (folder 0) and "Settings/User defined" of the support folder (folder 1), then the
    /// part folder when not empty, then the subpath; with create the user folder is made
    /// with its parents. False for other folders or without a base folder.
    bool GetSettingsFolderSpec(uint16_t folder, const std::string& partFolder, CFileSpec& spec,
                               const std::string& subpath, bool create);
    /// "Locations#3" for folder 0, "Locations#5" for folder 1, empty for others.
    static std::string GetSettingsFolderDisplayName(uint16_t folder);
    /// The localized message of a whole key ("MenuItem#3"); empty without a message factory.
    static std::string Message(const std::string& key, int index = -1);

    uint32_t creator_ = kCreatorCode;
    uint32_t type_ = kSetupType;

private:
    void ScanFolder(uint16_t folder, const CFileSpec& spec, int depth);
    /// Index of the entry with the id in entries_; -1 when none.
    int64_t IndexOf(int32_t id) const;
    bool ShowsGroup(uint16_t kind, int16_t folder);

    std::unique_ptr<std::vector<std::unique_ptr<CSetupItem>>> entries_;
    int32_t nextId_ = 0;
    bool groupHeaders_ = true;
    bool idsExhaustedLogged_ = false;
    std::map<std::string, std::string> factoryNames_;
    CFileSpec resources_;
    CFileSpec support_;
    bool baseFoldersSet_ = false;
};

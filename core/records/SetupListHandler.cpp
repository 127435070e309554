/*
 * Keeps an in-memory list of the setup files found in the folders a subclass names, and answers
 * menu, lookup, rename and delete requests from it. Scan asks the subclass for one folder after
 * another, ScanFolder and ReadSetupItem turn files into entries, and Sort puts them in list order.
 * The menu functions depend on that order, because a header belongs wherever the group differs
 * from the entry before. Until a scan or AddSetup creates the list, lookups give their not-found
 * value. For a new setup the list offers MakeUniqueName, GetNewUserSetupFile, WriteSetupFile and
 * AddSetup as separate steps, so a subclass can stop before anything is written.
 */
#include "core/records/SetupListHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ArchiveFiles.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace {

constexpr const char* kFactoryNameGroup = "FactorySettingName";
// Far beyond any shipped list; keeps a damaged strings file from looping long.
constexpr int kMaxFactoryNames = 10000;
// Only the settings lists scan recursively, never deeply.
constexpr int kMaxFolderDepth = 8;
constexpr int kMaxUniqueSuffix = 50;

// Only '/' separates components. A path that ends in '/' gives an empty string, and a path without
// one is returned whole.
std::string LastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UpperCased(const std::string& text)
{
    // Works byte by byte, so the length never changes. The cast to unsigned char is needed because
    // std::toupper is undefined for negative values, which bytes above 127 would be where char is
    // signed.
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first: for a text shorter than the tail the unsigned subtraction
    // would wrap around.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Defined here and not in the header because the unique_ptr member needs the complete CKeyCoder
// type, which the header only declares.
CSetupItem::CSetupItem() = default;
CSetupItem::~CSetupItem() = default;

void CSetupItem::SetKeyCoder(std::unique_ptr<CKeyCoder> archive)
{
    // A pointer got earlier from GetKeyCoder is dangling after this.
    archive_ = std::move(archive);
}

CSetupListHandler::CSetupListHandler()
{
    // Without a message factory the map stays empty, and GetFactoryDisplayName then returns each
    // name as it is.
    if (gMessageFactory == nullptr)
        return;
    // Factory setup files carry the English names; the map gives their localized names.
    for (int n = 0; n < kMaxFactoryNames; ++n) {
        const std::string base = gMessageFactory->GetFactorySettingName(kFactoryNameGroup, n);
        // The first empty name ends the map, so the numbering in the strings must have no gaps.
        if (base.empty())
            break;
        std::string localized = gMessageFactory->GetMessage(kFactoryNameGroup, n);
        factoryNames_[base] = localized.empty() ? base : localized;
    }
}

CSetupListHandler::~CSetupListHandler() = default;

int32_t CSetupListHandler::GetDefaultId()
{
    if (entries_) {
        for (const auto& item : *entries_) {
            if (item->Default == 1)
                return item->Id;
        }
    }
    return -1;
}

std::vector<sSetupMenuEntry> CSetupListHandler::GetMenuEntries(uint16_t kind, int32_t /*option*/)
{
    std::vector<sSetupMenuEntry> entries;
    AppendEntries(entries, kind);
    return entries;
}

bool CSetupListHandler::GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& user)
{
    // Positions start at 1, so 0 and negative numbers are refused before the walk.
    if (!entries_ || position < 1)
        return false;
    int32_t at = 0;
    for (size_t i = 0; i < entries_->size(); ++i) {
        const CSetupItem& item = *(*entries_)[i];
        // A header uses up a position of its own. Entries with the groups 0, 0, 1 give header 1,
        // entries 2 and 3, header 4, entry 5. GetMenuCount and GetMenuIndex must count by the same
        // rule, or menu positions and ids no longer match.
        if (groupHeaders_ && (i == 0 || (*entries_)[i - 1]->Group != item.Group)) {
            if (++at == position) {
                id = kHeaderId;
                // The header speaks for the whole group but takes its text and user flag from the
                // folder of the group's first entry.
                text = GetFolderDisplayName(static_cast<uint16_t>(item.Folder));
                user = item.Folder == GetUserFolderIndex();
                return true;
            }
        }
        if (++at == position) {
            id = item.Id;
            text = item.Name;
            user = item.User;
            return true;
        }
    }
    return false;
}

bool CSetupListHandler::GetNameAndKind(int32_t id, std::string& name, bool& user)
{
    const CSetupItem* item = Find(id);
    if (item == nullptr)
        return false;
    name = item->Name;
    user = item->User;
    return true;
}

std::string CSetupListHandler::GetName(int32_t id)
{
    const CSetupItem* item = Find(id);
    return item != nullptr ? item->Name : std::string();
}

int32_t CSetupListHandler::GetMenuCount()
{
    if (!entries_)
        return 0;
    // For the groups 0, 0, 1 the count is 5 with headers and 3 without, which is also the last
    // position GetMenuEntry accepts.
    int32_t count = 0;
    for (size_t i = 0; i < entries_->size(); ++i) {
        if (groupHeaders_ && (i == 0 || (*entries_)[i - 1]->Group != (*entries_)[i]->Group))
            ++count;
        ++count;
    }
    return count;
}

std::string CSetupListHandler::GetSetupFolderDisplayName(int32_t id)
{
    const CSetupItem* item = Find(id);
    return item != nullptr ? GetFolderDisplayName(static_cast<uint16_t>(item->Folder)) : std::string();
}

bool CSetupListHandler::IsUserSetup(int32_t id)
{
    const CSetupItem* item = Find(id);
    return item != nullptr && item->User;
}

int32_t CSetupListHandler::GetMenuIndex(int32_t id)
{
    if (!entries_)
        return -1;
    // The inverse of GetMenuEntry: with the groups 0, 0, 1 and headers on, the third entry is at
    // position 5.
    int32_t at = 0;
    for (size_t i = 0; i < entries_->size(); ++i) {
        if (groupHeaders_ && (i == 0 || (*entries_)[i - 1]->Group != (*entries_)[i]->Group))
            ++at;
        ++at;
        if ((*entries_)[i]->Id == id)
            return at;
    }
    return -1;
}

int32_t CSetupListHandler::DeleteSetup(int32_t id)
{
    const int64_t index = IndexOf(id);
    // The user flag is tested before the file is touched, so a factory file is never removed
    // through here.
    if (index < 0 || !(*entries_)[static_cast<size_t>(index)]->User || gStreamFactory == nullptr)
        return -1;
    const int32_t result = gStreamFactory->DeleteFile((*entries_)[static_cast<size_t>(index)]->File);
    // The entry goes only after its file is gone, so a failed removal leaves the list matching the
    // disk. The other entries keep their ids, but pointers to the erased one become invalid.
    if (result == 0)
        entries_->erase(entries_->begin() + index);
    return result;
}

int16_t CSetupListHandler::GetFolderGroup(uint16_t /*folder*/)
{
    // Unless a subclass overrides this, all folders form one group and the menu has a single
    // header.
    return 0;
}

bool CSetupListHandler::GetUserFileSpec(CFileSpec& spec, const std::string& name)
{
    // Passes create as false, so asking for a location never makes the user folder.
    return GetFolderSpec(static_cast<uint16_t>(GetUserFolderIndex()), spec, name, false);
}

bool CSetupListHandler::IsFolderRecursive(uint16_t /*folder*/)
{
    return false;
}

bool CSetupListHandler::GetFileExtension(const CFileSpec& file, std::string& extension)
{
    const std::string name = LastComponent(file.GetFullPath());
    const size_t dot = name.rfind('.');
    extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // "a.b.xml" gives ".xml" and true; "name" gives an empty extension and true; ".xml" gives
    // ".xml" and false, because nothing is left for the name.
    return name.size() > extension.size();
}

bool CSetupListHandler::IsSetupFile(const CFileSpec& file)
{
    std::string extension;
    // The comparison is case-sensitive, so "a.XML" is not taken as a setup file.
    return GetFileExtension(file, extension) && extension == kSetupExtension;
}

void CSetupListHandler::Scan(bool force)
{
    if (entries_ && !force)
        return;
    if (!entries_)
        entries_ = std::make_unique<std::vector<std::unique_ptr<CSetupItem>>>();
    // A forced scan destroys the old entries and numbers from 0 again. Pointers from Find or
    // GetEntries become invalid, and an id kept from before may name another setup afterwards.
    entries_->clear();
    nextId_ = 0;
    idsExhaustedLogged_ = false;
    CFileSpec spec;
    // The first index refused by GetFolderSpec ends the loop, so folder indexes must run from 0
    // without gaps. A subclass has to refuse some index, because the 16-bit counter would
    // otherwise wrap and never stop.
    for (uint16_t folder = 0; GetFolderSpec(folder, spec, std::string(), true); ++folder) {
        // A missing factory folder simply holds no setups.
        if (spec.Exists())
            ScanFolder(folder, spec, 0);
    }
    Sort();
}

void CSetupListHandler::ScanFolder(uint16_t folder, const CFileSpec& spec, int depth)
{
    if (gStreamFactory == nullptr)
        return;
    const bool recursive = IsFolderRecursive(folder);
    for (const CFileSpec& file : gStreamFactory->DirectoryContents(spec, {"xml"}, !recursive, nullptr)) {
        if (file.GetCreator() == CFileSpec::kFolderCode && file.GetType() == CFileSpec::kFolderCode) {
            // The folder itself has depth 0, so subfolders are read down to eight levels below it.
            // The limit also ends the descent if folders link back to themselves.
            if (recursive && depth < kMaxFolderDepth)
                ScanFolder(folder, file, depth + 1);
            continue;
        }
        if (!IsSetupFile(file))
            continue;
        // Ids from kHistoryIdBase name history steps, so no setup may take one.
        if (nextId_ >= kHistoryIdBase) {
            if (!idsExhaustedLogged_)
                DebugLog("Warning! CSetupListHandler::Scan() more than %d setups: %s and the files after it are "
                         "left out",
                         kHistoryIdBase, file.GetFullPath().c_str());
            // Set after the first message so that one scan logs the overflow once, however many
            // files follow. Scan clears it again.
            idsExhaustedLogged_ = true;
            continue;
        }
        auto item = std::make_unique<CSetupItem>();
        item->Folder = static_cast<int16_t>(folder);
        item->File = file;
        item->User = folder == static_cast<uint16_t>(GetUserFolderIndex());
        item->Group = GetFolderGroup(folder);
        const std::string name = LastComponent(file.GetFullPath());
        // Cuts at the last dot only, so "a.b.xml" becomes "a.b".
        item->Name = name.substr(0, name.rfind('.'));
        // The id is taken before reading, so a file that fails leaves a gap.
        item->Id = nextId_++;
        if (ReadSetupItem(*item) != 0)
            continue;
        // From here on sorting and FindByName see the localized name of a factory setup, while
        // File keeps the name on disk.
        if (!item->User)
            item->Name = GetFactoryDisplayName(item->Name);
        entries_->push_back(std::move(item));
    }
}

int32_t CSetupListHandler::ReadSetupItem(CSetupItem& item)
{
    std::string extension;
    auto stream = OpenSetupStream(item.File, true, extension);
    if (!stream)
        return -1;
    // The try block covers parsing and key reading, so a damaged file costs only its own entry and
    // the scan goes on.
    try {
        if (stream->GetSize() == 0 || extension != kSetupExtension)
            return -1;
        auto archive = ArchiveFiles::ReadArchive(*stream);
        if (!archive)
            return -1;
        item.SortKey = archive->GetString(kSortKey);
        item.Default = archive->GetInt(kDefaultKey);
        // Handed over last because both keys are read through the local pointer, which is null
        // after the move.
        item.SetKeyCoder(std::move(archive));
        return 0;
    } catch (const std::exception&) {
        DebugLog("CSetupListHandler::ReadSetupItem - catch");
        return -1;
    }
}

bool CSetupListHandler::CompareSetupItems(const CSetupItem& a, const CSetupItem& b)
{
    if (a.Group != b.Group)
        return a.Group < b.Group;
    // Keys compare as text: "10" comes before "2", and an empty key comes before any other.
    if (a.SortKey != b.SortKey)
        return a.SortKey < b.SortKey;
    const std::string upperA = UpperCased(a.Name);
    const std::string upperB = UpperCased(b.Name);
    if (upperA != upperB)
        return upperA < upperB;
    // Ids differ within a list, so this settles every tie. std::sort does not keep the order of
    // equal elements, and without the id their order could vary.
    return a.Id < b.Id;
}

void CSetupListHandler::Sort()
{
    if (!entries_)
        return;
    // Only the owning pointers change places. Pointers from Find stay valid across a sort, but
    // indexes from IndexOf do not.
    std::sort(entries_->begin(), entries_->end(),
              [](const auto& a, const auto& b) { return CompareSetupItems(*a, *b); });
}

int64_t CSetupListHandler::IndexOf(int32_t id) const
{
    if (!entries_)
        return -1;
    // A linear search, since the list is not ordered by id.
    for (size_t i = 0; i < entries_->size(); ++i) {
        if ((*entries_)[i]->Id == id)
            return static_cast<int64_t>(i);
    }
    return -1;
}

CSetupItem* CSetupListHandler::Find(int32_t id) const
{
    const int64_t index = IndexOf(id);
    // The pointer stays good until the entry is deleted or the list is rebuilt.
    return index < 0 ? nullptr : (*entries_)[static_cast<size_t>(index)].get();
}

int32_t CSetupListHandler::GetFirstId() const
{
    // First in sort order, which need not be the lowest id.
    return entries_ && !entries_->empty() ? entries_->front()->Id : -1;
}

CFileSpec CSetupListHandler::GetFileSpec(int32_t id) const
{
    const CSetupItem* item = Find(id);
    return item != nullptr ? item->File : CFileSpec();
}

std::string CSetupListHandler::GetSetupFileExtension(int32_t id) const
{
    const CSetupItem* item = Find(id);
    if (item == nullptr)
        return std::string();
    const std::string name = LastComponent(item->File.GetFullPath());
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot);
}

int32_t CSetupListHandler::FindByName(const std::string& name, bool user) const
{
    if (entries_) {
        for (const auto& item : *entries_) {
            if (item->Name == name && item->User == user)
                return item->Id;
        }
    }
    return -1;
}

std::string CSetupListHandler::GetFactoryDisplayName(const std::string& name) const
{
    const auto it = factoryNames_.find(name);
    return it != factoryNames_.end() ? it->second : name;
}

int32_t CSetupListHandler::GetNextId() const
{
    // Starts at 0, so an empty list and one holding only id 0 both give 1. The result follows the
    // present entries: after the entry with the largest id is deleted, that id is given out again.
    int32_t largest = 0;
    if (entries_) {
        for (const auto& item : *entries_)
            largest = std::max(largest, item->Id);
    }
    return largest + 1;
}

bool CSetupListHandler::ShowsGroup(uint16_t kind, int16_t folder)
{
    // The range kinds rely on factory folders having lower indexes than the user folder. With user
    // folder 1, kind 3211 shows folder 0, kind 3212 folder 1, and kind 3213 both.
    const int16_t user = GetUserFolderIndex();
    switch (kind) {
    case kAllGroups:
        return true;
    case kFactoryGroups:
        return folder < user;
    case kUserGroups:
        return folder == user;
    case kFactoryAndUserGroups:
        return folder <= user;
    default:
        // kHistoryOnly (3214) also ends here and shows no setups, as it is not below kAllGroups.
        return kind < kAllGroups && folder == static_cast<int16_t>(kind);
    }
}

void CSetupListHandler::AppendEntries(std::vector<sSetupMenuEntry>& entries, uint16_t kind)
{
    if (!entries_)
        return;
    // Carries the decision made at a group's first entry on to the rest of that group. With the
    // folders and groups 0, 0, 1 and user folder 1, kind 3211 yields a header and two entries.
    bool shown = false;
    for (size_t i = 0; i < entries_->size(); ++i) {
        const CSetupItem& item = *(*entries_)[i];
        // A group is shown or left out as a whole, by the folder of its first entry.
        if (i == 0 || (*entries_)[i - 1]->Group != item.Group) {
            shown = ShowsGroup(kind, item.Folder);
            if (shown && groupHeaders_)
                entries.push_back({kHeaderId, GetFolderDisplayName(static_cast<uint16_t>(item.Folder))});
        }
        if (shown)
            entries.push_back({item.Id, item.Name});
    }
}

std::string CSetupListHandler::MakeUniqueName(const std::string& name,
                                              const std::function<bool(const std::string&)>& alsoTaken) const
{
    std::string clean = ArchiveFiles::PlainFileName(name);
    // Repeats until a full pass removes nothing, because one ending can hide another: "a.set.xml"
    // loses ".xml" in the first pass and ".set" in the second.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const char* extension : {".set", ".xml", ".adjp"}) {
            if (EndsWith(clean, extension)) {
                clean.resize(clean.size() - std::char_traits<char>::length(extension));
                trimmed = true;
            }
        }
    }
    // A name made of endings alone, such as ".xml", is used up by the trimming. Callers must treat
    // the empty result as a refusal.
    if (clean.empty())
        return std::string();
    // Factory setups are not compared: a user setup may bear a factory setup's name.
    const auto taken = [this, &alsoTaken](const std::string& candidate) {
        if (alsoTaken && alsoTaken(candidate))
            return true;
        // Asks the list and not the disk, so the list must be scanned for existing names to count.
        return FindByName(candidate, true) >= 0;
    };
    if (!taken(clean))
        return clean;
    // With "Sky" and "Sky#1" taken, the result is "Sky#2".
    for (int n = 1; n <= kMaxUniqueSuffix; ++n) {
        const std::string candidate = clean + "#" + std::to_string(n);
        if (!taken(candidate))
            return candidate;
    }
    return std::string();
}

int32_t CSetupListHandler::AddSetup(const CFileSpec& file, const std::string& name, int16_t folder,
                                    std::unique_ptr<CKeyCoder> archive)
{
    // Once this creates the list, a Scan without force no longer reads the folders.
    if (!entries_)
        entries_ = std::make_unique<std::vector<std::unique_ptr<CSetupItem>>>();
    auto item = std::make_unique<CSetupItem>();
    // Writes no file and does not test the id limit; GetNewUserSetupFile makes that test
    // beforehand.
    item->Id = GetNextId();
    item->File = file;
    item->Name = name;
    item->Folder = folder;
    item->User = GetUserFolderIndex() == folder;
    item->Group = GetFolderGroup(static_cast<uint16_t>(GetUserFolderIndex()));
    item->SetKeyCoder(std::move(archive));
    // Copied first, because item is null once it has been moved into the list.
    const int32_t id = item->Id;
    entries_->push_back(std::move(item));
    Sort();
    return id;
}

void CSetupListHandler::RenameSetup(int32_t id, const std::string& newName)
{
    std::string name = MakeUniqueName(newName);
    CSetupItem* item = Find(id);
    if (name.empty() || item == nullptr || gStreamFactory == nullptr)
        return;
    const std::string oldFileName = LastComponent(item->File.GetFullPath());
    const size_t dot = oldFileName.rfind('.');
    // The file keeps its old extension; MakeUniqueName has already removed one typed by the user.
    if (dot != std::string::npos)
        name += oldFileName.substr(dot);
    CFileSpec renamed;
    // The disk comes first: if the rename fails, the entry still describes the file that exists.
    if (gStreamFactory->Rename(item->File, name, &renamed) != 0)
        return;
    // The 4 is the length of ".xml"; the shown name goes without it.
    item->Name = EndsWith(name, kSetupExtension) ? name.substr(0, name.size() - 4) : name;
    std::string path = item->File.GetFullPath();
    // Replaces just the tail of the path that held the old file name, so a folder of the same name
    // earlier in the path is not touched.
    path.replace(path.size() - oldFileName.size(), oldFileName.size(), name);
    item->File.SetFullPath(path);
    // The name is part of the sort order, so the entry may move; its id stays the same.
    Sort();
}

std::unique_ptr<CStream> CSetupListHandler::OpenSetupStream(CFileSpec& file, bool read, std::string& extension)
{
    if (!GetFileExtension(file, extension) || gStreamFactory == nullptr)
        return nullptr;
    // The access mode is set on the caller's own file object and stays there after the call.
    // ReadSetupItem passes the entry's File, which is therefore left in a read-only mode.
    if (!read)
        file.SetAccess(CFileSpec::kReadWrite);
    else if (file.GetAccess() != CFileSpec::kReadOnly)
        file.SetAccess(CFileSpec::kReadOnly);
    try {
        return gStreamFactory->NewFileStream(file);
    } catch (const std::exception&) {
        // An exception on opening becomes null, so callers have one failure to check.
        return nullptr;
    }
}

// The caller gets a new vector, but the items still belong to the list, so the pointers must not
// be kept across a delete or a forced scan.
std::vector<const CSetupItem*> CSetupListHandler::GetEntries() const
{
    std::vector<const CSetupItem*> list;
    if (entries_) {
        for (const auto& item : *entries_)
            list.push_back(item.get());
    }
    return list;
}

bool CSetupListHandler::GetNewUserSetupFile(const std::string& name, CFileSpec& file)
{
    // AddSetup will take this same number, so testing it here stops the save before a file is
    // written. Id 499 is the last one allowed; 500 already names a history step.
    if (GetNextId() >= kHistoryIdBase) {
        DebugLog("Error! CSetupListHandler::GetNewUserSetupFile() %d setups already, no id for %s", kHistoryIdBase,
                 name.c_str());
        return false;
    }
    return GetFolderSpec(static_cast<uint16_t>(GetUserFolderIndex()), file, name + kSetupExtension, true);
}

bool CSetupListHandler::WriteSetupFile(const CFileSpec& file, CKeyCoder& archive)
{
    // A copy takes the codes, so the caller's file location is unchanged.
    CFileSpec target = file;
    target.SetCreator(creator_);
    target.SetType(type_);
    return ArchiveFiles::WriteArchiveFile(target, archive);
}

std::unique_ptr<CKeyCoder> CSetupListHandler::ReadWholeSetupFile(CFileSpec& file, const std::string& where)
{
    // The extension is not compared here, unlike in ReadSetupItem. The archive goes to the caller
    // and the list is not changed.
    std::string extension;
    auto stream = OpenSetupStream(file, true, extension);
    if (!stream)
        return nullptr;
    try {
        return ArchiveFiles::ReadArchive(*stream);
    } catch (const std::exception&) {
        DebugLog("%s - catch %s", where.c_str(), file.GetFullPath().c_str());
        return nullptr;
    }
}

void CSetupListHandler::SetBaseFolders(const CFileSpec& resources, const CFileSpec& support)
{
    resources_ = resources;
    support_ = support;
    // One flag covers both folders. An empty location given here is not replaced by the program's
    // own folder; GetSettingsFolderSpec then returns false for it.
    baseFoldersSet_ = true;
}

bool CSetupListHandler::GetSettingsFolderSpec(uint16_t folder, const std::string& partFolder, CFileSpec& spec,
                                              const std::string& subpath, bool create)
{
    if (folder > 1)
        return false;
    CFileSpec base = folder == 0 ? (baseFoldersSet_ ? resources_ : GetResourcesFolderSpec())
                                 : (baseFoldersSet_ ? support_ : GetSupportFolderSpec());
    // Without its base folder there is no place for setups (never the working folder).
    if (base.GetFullPath().empty())
        return false;
    base.AppendName("Settings");
    base.AppendName(folder == 0 ? "Standard" : "User defined");
    if (!partFolder.empty())
        base.AppendName(partFolder.c_str());
    // Done before the subpath is added, since that may be a file name and would otherwise be
    // created as a folder. A failure is only logged, and the location is still returned.
    if (folder == 1 && create && gStreamFactory != nullptr && !gStreamFactory->VerifyFolder(base, true))
        DebugLog("Error! CSetupListHandler::GetFolderSpec() cannot create %s", base.GetFullPath().c_str());
    if (!subpath.empty())
        base.AppendName(subpath.c_str());
    base.SetCreator(creator_);
    base.SetType(type_);
    // Assigned only at the end, so the caller's spec is unchanged when the function returns false.
    spec = base;
    return true;
}

std::string CSetupListHandler::GetSettingsFolderDisplayName(uint16_t folder)
{
    if (folder > 1)
        return std::string();
    return Message("Locations", folder == 0 ? 3 : 5);
}

std::string CSetupListHandler::Message(const std::string& key, int index)
{
    return gMessageFactory != nullptr ? gMessageFactory->GetMessage(key, index) : std::string();
}

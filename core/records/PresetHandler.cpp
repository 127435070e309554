/*
 * Keeps presets as one file each and lists them by index. The constructor scans the resources
 * folder and then the support folder into a single vector; the count taken between the scans
 * divides factory from user presets, and updating and deleting refuse indices below it. Listing
 * creates items without an archive, which GetArchive loads from the file when it is asked for.
 * Folder scans and file deletion go through the global stream factory, and without it the lists
 * stay empty.
 */
#include "core/records/PresetHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ArchiveFiles.h"

#include <set>

CPresetItem::CPresetItem() = default;

CPresetItem::CPresetItem(const CFileSpec& file, bool factory, std::unique_ptr<CKeyCoder> archive)
    : name_(file.ActualName(false)), file_(file), factory_(factory), archive_(std::move(archive))
{
}

CPresetItem::~CPresetItem() = default;

// The pointer is valid until SetArchive installs another archive or the item is destroyed, so do
// not keep it across an update.
CKeyCoder* CPresetItem::GetArchive()
{
    if (!archive_)
        archive_ = ArchiveFiles::ReadArchiveFile(file_);
    return archive_.get();
}

void CPresetItem::SetArchive(std::unique_ptr<CKeyCoder> archive)
{
    if (archive.get() != archive_.get())
        archive_ = std::move(archive);
}

ResultCode CPresetItem::Save()
{
    // Save does not read the file itself: a preset that was merely listed has nothing to write
    // until GetArchive or SetArchive has supplied an archive.
    if (!archive_) {
        DebugLog("Error! CPresetItem::Save() %s has no archive", file_.GetFullPath().c_str());
        return kVarERROR;
    }
    return ArchiveFiles::WriteArchiveFile(file_, *archive_) ? kVarOK : kVarERROR;
}

void CPresetItem::DeleteFile()
{
    if (gStreamFactory != nullptr)
        gStreamFactory->DeleteFile(file_);
}

CPresetHandler::CPresetHandler(const std::string& kind)
    : CPresetHandler(kind, GetResourcesFolderSpec(), GetSupportFolderSpec())
{
}

CPresetHandler::CPresetHandler(const std::string& kind, const CFileSpec& resources, const CFileSpec& support)
    : kind_(kind), resources_(resources), support_(support)
{
    LoadFolder(true);
    // The count must be taken between the two scans because it marks where user presets begin: two
    // factory files and three user files give 2, and user indices 2 to 4.
    factoryCount_ = presets_.size();
    LoadFolder(false);
}

CPresetHandler::~CPresetHandler() = default;

CFileSpec CPresetHandler::GetFolderSpec(bool factory) const
{
    CFileSpec folder = factory ? resources_ : support_;
    // Without its base folder there is no place for presets (never the working folder).
    if (folder.GetFullPath().empty())
        return CFileSpec();
    folder.AppendName(kSettingsFolder);
    folder.AppendName(kind_.c_str());
    if (!factory && gStreamFactory != nullptr && !gStreamFactory->VerifyFolder(folder, true))
        DebugLog("Error! CPresetHandler::GetFolderSpec() cannot create %s", folder.GetFullPath().c_str());
    return folder;
}

void CPresetHandler::LoadFolder(bool factory)
{
    if (gStreamFactory == nullptr)
        return;
    const CFileSpec folder = GetFolderSpec(factory);
    if (folder.GetFullPath().empty())
        return;
    for (const CFileSpec& file : gStreamFactory->DirectoryContents(folder, {kExtension}, true, nullptr))
        presets_.push_back(std::make_unique<CPresetItem>(file, factory, nullptr));
}

std::vector<CPresetItem*> CPresetHandler::GetPresets(bool factory) const
{
    std::vector<CPresetItem*> list;
    const size_t first = factory ? 0 : factoryCount_;
    const size_t end = factory ? factoryCount_ : presets_.size();
    for (size_t i = first; i < end; ++i)
        list.push_back(presets_[i].get());
    return list;
}

bool CPresetHandler::IsUserIndex(int64_t index) const
{
    // Both bounds are cast to signed, so an index of -1 falls below the range instead of turning
    // into a huge unsigned value.
    return index >= static_cast<int64_t>(factoryCount_) && index < static_cast<int64_t>(presets_.size());
}

std::string CPresetHandler::PresetFileName(const std::string& name)
{
    return ArchiveFiles::PlainFileName(name) + "." + kExtension;
}

uint32_t CPresetHandler::AddPreset(const std::string& name, std::unique_ptr<CKeyCoder> archive)
{
    if (!archive) {
        DebugLog("Error! CPresetHandler::AddPreset() %s without an archive", name.c_str());
        return kNoPreset;
    }
    CFileSpec file = GetFolderSpec(false);
    file.AppendName(PresetFileName(name).c_str());
    // A preset of that file is the same preset: it takes the new archive.
    for (size_t i = factoryCount_; i < presets_.size(); ++i) {
        // Files are compared, not names: "a/b" and "a:b" both become a-b.xml, so they share one
        // preset and the later archive replaces the earlier.
        if (presets_[i]->GetFile() == file)
            return UpdatePreset(static_cast<int32_t>(i), std::move(archive)) == kVarOK ? static_cast<uint32_t>(i)
                                                                                        : kNoPreset;
    }
    auto preset = std::make_unique<CPresetItem>(file, false, std::move(archive));
    // The file is written before the item joins the list, so a failed write leaves the indices and
    // the count as they were.
    if (preset->Save() != kVarOK)
        return kNoPreset;
    presets_.push_back(std::move(preset));
    return static_cast<uint32_t>(presets_.size() - 1);
}

ResultCode CPresetHandler::UpdatePreset(int32_t index, std::unique_ptr<CKeyCoder> archive)
{
    if (!IsUserIndex(index) || !archive)
        return kVarInvalidParam;
    presets_[static_cast<size_t>(index)]->SetArchive(std::move(archive));
    return presets_[static_cast<size_t>(index)]->Save();
}

CKeyCoder* CPresetHandler::GetPresetArchive(int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= presets_.size())
        return nullptr;
    return presets_[static_cast<size_t>(index)]->GetArchive();
}

CPresetItem* CPresetHandler::FindPreset(const std::string& name) const
{
    for (const auto& preset : presets_) {
        if (preset->GetName() == name)
            return preset.get();
    }
    return nullptr;
}

void CPresetHandler::DeletePreset(int32_t index)
{
    if (!IsUserIndex(index))
        return;
    // The file goes first because erase destroys the item that knows its path. The other items
    // keep their addresses, as the vector holds pointers to them.
    presets_[static_cast<size_t>(index)]->DeleteFile();
    presets_.erase(presets_.begin() + index);
}

void CPresetHandler::DeletePresetNamed(const std::string& name)
{
    for (size_t i = 0; i < presets_.size(); ++i) {
        if (presets_[i]->GetName() == name) {
            DeletePreset(static_cast<int32_t>(i));
            return;
        }
    }
}

void CPresetHandler::ClearPresets()
{
    presets_.clear();
    // GetPresets takes this count as its bound, so a stale value would make it read past the
    // emptied vector.
    factoryCount_ = 0;
}

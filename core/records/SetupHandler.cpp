/*
 * Serves one id space: ids below kHistoryIdBase go to the setup list of the base class, ids from
 * there on to the history of the capture flow. ReadSetting is the common source from which
 * ApplySetting, CopyGroup, CopyPart and ExportSetup take a setting before passing it on through
 * keyed archives. SaveSetup and UpdateSetup run the other way: MakeSetting copies the correction
 * and description, the archive goes to the file, and after that the list takes the same archive.
 * InitSetupHandler has to run before the two globals can be used.
 */
#include "core/records/SetupHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/records/CaptureFlowValues.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"

#include <exception>

// Both globals are borrowed pointers to the objects owned below. InitSetupHandler sets them after
// the objects are filled, and ReleaseSetupHandler clears them before the objects go.
CSetupHandler* gSetupHandler = nullptr;
CHistoryEntry* gDefaultImageSetting = nullptr;

namespace {

// The program's instances behind the two globals.
std::unique_ptr<CSetupHandler> sSetupHandler;
std::unique_ptr<CHistoryEntry> sDefaultImageSetting;

// History lists come from the capture flow; a bound keeps a broken one from looping.
constexpr int32_t kMaxHistorySteps = 1 << 20;

/// Makes `to` equal to `from` through a new keyed archive.
void CopyKeyed(CStreamable& from, CStreamable& to)
{
    // Source and target meet only through their key names, which is how ReadSetting can fill a
    // CImageSetting from a CHistoryEntry.
    CKeyCoderMac coder;
    from.WriteKeys(coder);
    to.ReadKeys(coder);
}

/// A new archive holding only the setting under "ImageSetting".
std::unique_ptr<CKeyCoder> SettingArchive(CImageSetting& setting)
{
    auto archive = std::make_unique<CKeyCoderMac>();
    archive->SetStreamable(CSetupHandler::kImageSettingKey, &setting);
    return archive;
}

}  // namespace

CSetupHandler::CSetupHandler(CCaptureFlowValues* flow) : flow_(flow) {}

CSetupHandler::CSetupHandler(CCaptureFlowValues* flow, const CFileSpec& resources, const CFileSpec& support)
    : flow_(flow), resources_(resources), support_(support), foldersGiven_(true)
{
    // The base class takes the folders for this list. They are also kept in resources_ and
    // support_ because GetPartHandler hands the same pair to the part lists it makes later.
    SetBaseFolders(resources, support);
}

CSetupHandler::~CSetupHandler() = default;

int32_t CSetupHandler::GetDefaultId()
{
    const int32_t id = CSetupListHandler::GetDefaultId();
    return id != -1 ? id : GetFirstId();
}

int32_t CSetupHandler::HistoryStepCount()
{
    if (flow_ == nullptr)
        return 0;
    int32_t n = 0;
    // Steps are probed from 0 up to the first missing one, so the count relies on a history
    // without gaps: steps 0, 1 and 3 would count as 2.
    while (n < kMaxHistorySteps && flow_->HasHistoryEntry(n))
        ++n;
    return n;
}

std::string CSetupHandler::HistoryHeaderText() const
{
    return Message("Locations", kHistoryHeaderLocation);
}

void CSetupHandler::AppendHistory(std::vector<sSetupMenuEntry>& entries)
{
    const int32_t steps = HistoryStepCount();
    // Without a capture flow the count is 0, so the loop body does not reach the null flow_.
    for (int32_t n = 0; n < steps; ++n)
        entries.push_back({HistoryEntryId(n), flow_->GetHistoryEntryText(n)});
}

std::vector<sSetupMenuEntry> CSetupHandler::GetMenuEntries(uint16_t kind, int32_t option)
{
    std::vector<sSetupMenuEntry> entries;
    if (option == 3)
        entries.push_back({-1, Message("MenuItem#8")});
    // These kinds list setups without a history section. A kind that fits neither branch yields
    // just the option 3 command, or an empty list.
    if (kind <= 2 || (kind >= kFactoryGroups && kind <= kFactoryAndUserGroups)) {
        AppendEntries(entries, kind);
    } else if (kind == kAllGroups || kind == kHistoryOnly) {
        if (kind == kAllGroups)
            AppendEntries(entries, kind);
        // The history section has its header even when the image has no history.
        entries.push_back({kHeaderId, HistoryHeaderText()});
        AppendHistory(entries);
    }
    return entries;
}

bool CSetupHandler::GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& user)
{
    // The base count is called by its qualified name because the override here also counts the
    // history. With 12 entries in the base, position 13 is the history header, 14 is step 0 and 15
    // is step 1.
    const int32_t base = CSetupListHandler::GetMenuCount();
    if (position <= base)
        return CSetupListHandler::GetMenuEntry(position, id, text, user);
    const int32_t p = position - base;
    if (p == 1) {
        id = kHeaderId;
        text = HistoryHeaderText();
        user = false;
        return true;
    }
    // The position is above the base count and p is not 1, so p is at least 2 and the step index
    // cannot be negative.
    const int32_t step = p - 2;
    if (flow_ == nullptr || !flow_->HasHistoryEntry(step))
        return false;
    id = HistoryEntryId(step);
    text = flow_->GetHistoryEntryText(step);
    user = false;
    return true;
}

bool CSetupHandler::GetNameAndKind(int32_t id, std::string& name, bool& user)
{
    if (id < kHistoryIdBase)
        return CSetupListHandler::GetNameAndKind(id, name, user);
    if (flow_ == nullptr || !flow_->HasHistoryEntry(GetHistoryIndex(id)))
        return false;
    name = flow_->GetHistoryEntryText(GetHistoryIndex(id));
    user = false;
    return true;
}

std::string CSetupHandler::GetName(int32_t id)
{
    if (id < kHistoryIdBase)
        return CSetupListHandler::GetName(id);
    return flow_ != nullptr ? flow_->GetHistoryEntryText(GetHistoryIndex(id)) : std::string();
}

int32_t CSetupHandler::GetMenuCount()
{
    const int32_t steps = HistoryStepCount();
    // The header counts as an entry once there is a step: 12 setups and 3 steps give 16, while 12
    // setups without history give 12.
    return CSetupListHandler::GetMenuCount() + steps + (steps > 0 ? 1 : 0);
}

std::string CSetupHandler::GetFolderDisplayName(uint16_t folder)
{
    return GetSettingsFolderDisplayName(folder);
}

std::string CSetupHandler::GetSetupFolderDisplayName(int32_t id)
{
    if (id >= kHistoryIdBase)
        return HistoryHeaderText();
    return CSetupListHandler::GetSetupFolderDisplayName(id);
}

bool CSetupHandler::IsUserSetup(int32_t id)
{
    // The range test comes first so that the base class is not asked about a history id; a history
    // step does not count as a user setup.
    return id < kHistoryIdBase && CSetupListHandler::IsUserSetup(id);
}

int32_t CSetupHandler::GetMenuIndex(int32_t id)
{
    if (id >= kHistoryIdBase)
        return GetHistoryIndex(id);
    return CSetupListHandler::GetMenuIndex(id);
}

int32_t CSetupHandler::DeleteSetup(int32_t id)
{
    if (id < kHistoryIdBase)
        return CSetupListHandler::DeleteSetup(id);
    // A negative result of the capture flow is the failure sign; other values are folded into 0.
    if (flow_ == nullptr || flow_->DeleteHistoryEntry(GetHistoryIndex(id)) < 0)
        return -1;
    return 0;
}

int16_t CSetupHandler::GetFolderGroup(uint16_t folder)
{
    // Folder 1 is the one GetUserFolderIndex names, so user setups form group 1 and the other
    // folders group 0.
    return folder == 1 ? 1 : 0;
}

bool CSetupHandler::GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& subpath, bool create)
{
    return GetSettingsFolderSpec(folder, std::string(), spec, subpath, create);
}

int32_t CSetupHandler::ReadSetting(int32_t id, CImageSetting& setting)
{
    if (id >= kHistoryIdBase) {
        if (flow_ == nullptr)
            return -1;
        // The shared pointer keeps the step alive while its keys are copied; a null one means that
        // the step could not be had.
        std::shared_ptr<CHistoryEntry> step = flow_->CopyHistoryEntry(GetHistoryIndex(id));
        if (!step)
            return -1;
        CopyKeyed(*step, setting);
        return 0;
    }
    const CSetupItem* item = Find(id);
    if (item == nullptr || item->GetKeyCoder() == nullptr)
        return -1;
    // A missing "ImageSetting" leaves the setting as it was.
    item->GetKeyCoder()->GetStreamable(kImageSettingKey, &setting);
    // Success is judged by the setting and not by the key. A caller that passes an already filled
    // setting therefore gets 0 with its old values when the key is missing; ApplySetting and the
    // copy methods start from a new setting.
    return setting.GetCorrection() != nullptr && setting.GetDescription() != nullptr ? 0 : -1;
}

int32_t CSetupHandler::ApplySetting(int32_t id, CImageCorrection& correction, CImageDescription& description)
{
    // The local setting absorbs whatever a failed read leaves half filled, so the caller's two
    // objects are written only after a complete read.
    CImageSetting setting;
    const int32_t result = ReadSetting(id, setting);
    if (result == 0) {
        CopyKeyed(*setting.GetCorrection(), correction);
        CopyKeyed(*setting.GetDescription(), description);
    }
    return result;
}

int32_t CSetupHandler::CopyGroup(int32_t id, int group, CImageCorrection& correction)
{
    CImageSetting setting;
    if (ReadSetting(id, setting) != 0)
        return -1;
    // The archive receives just the keys of the one group, so nothing else of the source setting
    // can reach the target correction. A non-zero result from writing or reading becomes -1.
    CKeyCoderMac coder;
    if (setting.GetCorrection()->WriteGroupKeys(group, coder) != 0)
        return -1;
    return correction.ReadGroupKeys(group, coder) == 0 ? 0 : -1;
}

int32_t CSetupHandler::CopyPart(int32_t id, int part, CImageCorrection& correction)
{
    CImageSetting setting;
    if (ReadSetting(id, setting) != 0)
        return -1;
    // This is the path of CopyGroup with the keys of a setup part in place of a group.
    CKeyCoderMac coder;
    if (setting.GetCorrection()->WritePartKeys(part, coder) != 0)
        return -1;
    return correction.ReadPartKeys(part, coder) == 0 ? 0 : -1;
}

int32_t CSetupHandler::LoadImportedSetup(const CFileSpec& file, CImageSetting& setting)
{
    static constexpr const char* kWhere = "CSetupHandler::LoadImportedSetup";
    CFileSpec spec = file;
    std::string extension;
    // GetFileExtension gives the extension with its dot, so the test uses ".adjp" and not
    // kExportExtension, which has no dot and suits the GetShortExtension call in ExportSetup.
    if (!GetFileExtension(spec, extension) || (extension != ".adjp" && extension != kSetupExtension))
        return -1;
    auto archive = ReadWholeSetupFile(spec, kWhere);
    if (!archive)
        return -1;
    try {
        // The key is tested first because GetStreamable leaves the setting unchanged when it is
        // missing, and the caller would then get 0 for a setting that was not loaded.
        if (!archive->HasKey(kImageSettingKey))
            return -1;
        archive->GetStreamable(kImageSettingKey, &setting);
        return 0;
    } catch (const std::exception&) {
        // An exception while decoding ends here as -1; the setting may have been partly filled by
        // then.
        DebugLog("%s - catch %s", kWhere, spec.GetFullPath().c_str());
        return -1;
    }
}

std::unique_ptr<CImageSetting> CSetupHandler::MakeSetting(CImageCorrection* correction,
                                                         CImageDescription* description)
{
    if (correction == nullptr || description == nullptr)
        return nullptr;
    auto copiedCorrection = std::make_unique<CImageCorrection>();
    auto copiedDescription = std::make_unique<CImageDescription>();
    // One archive for both, as the image data writes them together.
    CKeyCoderMac coder;
    coder.SetStreamable("ImageCorrection", correction);
    coder.SetStreamable("ImageDescription", description);
    coder.GetStreamable("ImageCorrection", copiedCorrection.get());
    coder.GetStreamable("ImageDescription", copiedDescription.get());
    // The new setting owns the two copies, while the objects passed in stay with the caller and
    // can change later without affecting it.
    return std::make_unique<CImageSetting>(std::move(copiedCorrection), std::move(copiedDescription));
}

int32_t CSetupHandler::SaveSetup(std::string& name, int32_t& id, CImageCorrection* correction,
                                 CImageDescription* description)
{
    // Clearing the id first makes each failure path below leave -1. The caller's name is replaced
    // even when saving fails later, and is empty when no unique name could be made.
    id = -1;
    name = MakeUniqueName(name);
    if (name.empty())
        return -1;
    CImageDataValues* data = flow_ != nullptr ? flow_->GetImageData() : nullptr;
    // Each missing argument is filled in separately, so a caller can pass a correction and still
    // take the current description. Without image data a missing one stays null, MakeSetting gives
    // null and the save fails.
    if (data != nullptr) {
        if (correction == nullptr)
            correction = data->GetCurrentCorrection();
        if (description == nullptr)
            description = data->GetCurrentDescription();
    }
    std::unique_ptr<CImageSetting> setting = MakeSetting(correction, description);
    CFileSpec file;
    // Nothing is written unless the whole setup can be: no empty file is left behind.
    if (!setting || !GetNewUserSetupFile(name, file))
        return -1;
    std::unique_ptr<CKeyCoder> archive = SettingArchive(*setting);
    if (!WriteSetupFile(file, *archive))
        return -1;
    // The entry is added after the write succeeded, so a failed write leaves no entry without a
    // file. The archive is moved here and must not be used afterwards.
    id = AddSetup(file, name, GetUserFolderIndex(), std::move(archive));
    return 0;
}

int32_t CSetupHandler::UpdateSetup(int32_t id, CImageCorrection* correction, CImageDescription* description)
{
    // A history id is turned into a null entry and so fails the test below together with unknown
    // ids, factory setups and user files of another extension.
    CSetupItem* item = id < kHistoryIdBase ? Find(id) : nullptr;
    std::string extension;
    if (item == nullptr || !item->User || item->GetKeyCoder() == nullptr || !GetFileExtension(item->File, extension) ||
        extension != kSetupExtension)
        return -1;
    // Unlike SaveSetup, a missing correction or description is not taken from the image data; it
    // makes the update fail.
    std::unique_ptr<CImageSetting> setting = MakeSetting(correction, description);
    if (!setting)
        return -1;
    // A copy of the entry's archive takes the setting, so a failed write changes nothing.
    CKeyCoderMac holder;
    // Storing the archive in a temporary one and reading it back yields a separate archive object.
    // The name "Setup" serves just this round trip and does not reach the file.
    holder.SetCoder("Setup", item->GetKeyCoder());
    std::unique_ptr<CKeyCoder> archive = holder.GetCoder("Setup");
    if (!archive)
        return -1;
    archive->SetStreamable(kImageSettingKey, setting.get());
    if (!WriteSetupFile(item->File, *archive))
        return -1;
    item->SetKeyCoder(std::move(archive));
    return 0;
}

int32_t CSetupHandler::ExportSetup(int32_t id, const CFileSpec& target, std::string& name)
{
    if (target.GetFullPath().empty() || name.empty())
        return -1;
    std::unique_ptr<CImageSetting> setting;
    // A negative id other than -1 leaves the setting null and fails below. Ids from 0 on include
    // history steps, so a step can be exported too.
    if (id == -1) {
        CImageDataValues* data = flow_ != nullptr ? flow_->GetImageData() : nullptr;
        if (data == nullptr)
            return -1;
        setting = MakeSetting(data->GetCurrentCorrection(), data->GetCurrentDescription());
    } else if (id >= 0) {
        setting = std::make_unique<CImageSetting>();
        if (ReadSetting(id, *setting) != 0)
            return -1;
    }
    if (!setting)
        return -1;
    CFileSpec file = target;
    // A target that already ends in the export extension is used as it stands: the caller's name
    // stays unchanged and there is no test for an existing file.
    if (GetShortExtension(target.GetFullPath()) != kExportExtension) {
        // Into a folder: never over a file already there.
        const std::string suffix = std::string(".") + kExportExtension;
        // Candidates are tested with the suffix because that is how the file will be named: for
        // "Warm" the folder is searched for "Warm.adjp".
        const std::string clean = MakeUniqueName(name, [&target, &suffix](const std::string& candidate) {
            CFileSpec existing = target;
            existing.AppendName((candidate + suffix).c_str());
            return existing.Exists();
        });
        if (clean.empty())
            return -1;
        name = clean + suffix;
        file.AppendName(name.c_str());
    }
    file.SetType(kSetupType);
    file.SetCreator(creator_);
    std::unique_ptr<CKeyCoder> archive = SettingArchive(*setting);
    return WriteSetupFile(file, *archive) ? 0 : -1;
}

int32_t CSetupHandler::GetCurrentSettingId()
{
    if (flow_ != nullptr) {
        const int32_t position = flow_->GetHistoryPosition();
        // The position is checked against the history because it may name a step that does not
        // exist. Position 4 with an existing step gives id 504.
        if (position >= 0 && flow_->HasHistoryEntry(position))
            return HistoryEntryId(position);
    }
    return GetDefaultId();
}

std::vector<sSetupMenuEntry> CSetupHandler::BuildMenu(int32_t type)
{
    std::vector<sSetupMenuEntry> entries;
    // The commands have negative ids, so they cannot be confused with setups or history steps,
    // whose ids start at 0. A type outside 1 to 4 adds no command but still gets the lists below.
    switch (type) {
    case 1:
        entries.push_back({-6, Message("MenuItem#10")});
        break;
    case 2:
        entries.push_back({-4, Message("MenuItem#4")});
        entries.push_back({-3, Message("MenuItem#3")});
        entries.push_back({-8, Message("MenuItem#6")});
        break;
    case 3:
        entries.push_back({-1, Message("MenuItem#8")});
        break;
    case 4:
        entries.push_back({-7, Message("MenuItem#1")});
        break;
    default:
        break;
    }
    AppendEntries(entries, kAllGroups);
    // Testing step 0 leaves out the header when there is no history, whereas GetMenuEntries shows
    // it regardless.
    if (flow_ != nullptr && flow_->HasHistoryEntry(0)) {
        entries.push_back({kHeaderId, HistoryHeaderText()});
        AppendHistory(entries);
    }
    return entries;
}

CSetupHandlerPart* CSetupHandler::GetPartHandler(int32_t part)
{
    auto it = parts_.find(part);
    if (it != parts_.end())
        return it->second.get();
    auto handler = foldersGiven_ ? std::make_unique<CSetupHandlerPart>(part, resources_, support_)
                                 : std::make_unique<CSetupHandlerPart>(part);
    handler->Scan(false);
    // The list is stored after its scan. The map owns it through a unique_ptr and nothing here
    // erases it, so the returned pointer stays valid, even as more parts are added, until this
    // handler is destroyed.
    return parts_.emplace(part, std::move(handler)).first->second.get();
}

void InitSetupHandler(CCaptureFlowValues* flow)
{
    // A repeated call destroys the earlier handler first, so pointers to it or to its part lists
    // must not be kept across this call.
    ReleaseSetupHandler();
    sSetupHandler = std::make_unique<CSetupHandler>(flow);
    // The list is read once here; later scans happen only when a caller forces one.
    sSetupHandler->Scan(false);
    gSetupHandler = sSetupHandler.get();
    sDefaultImageSetting = std::make_unique<CHistoryEntry>();
    const int32_t id = gSetupHandler->GetDefaultId();
    // An id of -1 means that there are no setups, and the read is skipped. A failed read is logged
    // but does not stop the start-up: the default setting is published as the read left it.
    if (id >= 0 && gSetupHandler->ReadSetting(id, *sDefaultImageSetting) != 0)
        DebugLog("Warning! InitSetupHandler() the default setup %d does not read", id);
    gDefaultImageSetting = sDefaultImageSetting.get();
}

void ReleaseSetupHandler()
{
    // The globals become null first, so code reached while the objects are destroyed finds no
    // dangling pointer. Resetting empty owners does nothing, which lets InitSetupHandler call this
    // before the first handler exists.
    gDefaultImageSetting = nullptr;
    gSetupHandler = nullptr;
    sDefaultImageSetting.reset();
    sSetupHandler.reset();
}

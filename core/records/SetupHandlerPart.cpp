/*
 * Manages the setups of one tool part, whose archives hold correction keys directly and lie in a
 * folder named after the tool. The copy methods read the keys of a listed entry, while the load
 * methods read a file that needs no entry. The save methods build a new archive and write it to
 * the file before the list takes it over. The part number given at construction fixes the folder,
 * the menu texts and the keys that SavePart writes; copying and loading take their part or group
 * as an argument.
 */
#include "core/records/SetupHandlerPart.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/records/ImageCorrection.h"

#include <exception>
#include <memory>

namespace {

struct sPartInfo {
    const char* folder;
    int32_t toolName;  // index in the message group "ToolNames"
};

// The row number is the part number, so the order matters: part 7 is "White Balance" with tool
// name 13. Moving a row would send a part to another tool's folder. A missing last row would leave
// a null folder, from which PartFolderName cannot make a string.
constexpr sPartInfo kParts[CSetupHandlerPart::kPartCount] = {
    {"Color Corrections", 2}, {"Exposure", 5},           {"Gradation Curves", 6},     {"Histogram", 7},
    {"Lens Corrections", 9},  {"Noise Filter", 10},      {"Sharpness", 12},           {"White Balance", 13},
    {"Grayscale", 19},        {"Color Management", 3},   {"Scene Calibration", 21},   {"Dust", 22},
    {"Color Calibration", 23}, {"Adjustment Layers", 25}, {"Keystone Correction", 26}, {"Defringe", 28},
};

constexpr const char* kLoadWhere = "CSetupHandlerPart::LoadPartFromFileSpec";

}  // namespace

CSetupHandlerPart::CSetupHandlerPart(int32_t part) : partName_(PartFolderName(part)), part_(part) {}

CSetupHandlerPart::CSetupHandlerPart(int32_t part, const CFileSpec& resources, const CFileSpec& support)
    : CSetupHandlerPart(part)
{
    SetBaseFolders(resources, support);
}

std::string CSetupHandlerPart::PartFolderName(int32_t part)
{
    return part >= 0 && part < kPartCount ? kParts[part].folder : "";
}

int32_t CSetupHandlerPart::ToolNameIndex(int32_t part)
{
    // An unknown part gives -1, which ModifyMenuText tests before it asks for a message.
    return part >= 0 && part < kPartCount ? kParts[part].toolName : -1;
}

std::vector<sSetupMenuEntry> CSetupHandlerPart::GetMenuEntries(uint16_t kind, int32_t /*option*/)
{
    std::vector<sSetupMenuEntry> entries;
    if (kind <= 2 || (kind >= kAllGroups && kind <= kFactoryAndUserGroups))
        AppendEntries(entries, kind);
    return entries;
}

std::string CSetupHandlerPart::GetFolderDisplayName(uint16_t folder)
{
    return GetSettingsFolderDisplayName(folder);
}

int16_t CSetupHandlerPart::GetFolderGroup(uint16_t folder)
{
    return folder == 1 ? 1 : 0;
}

bool CSetupHandlerPart::GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& subpath, bool create)
{
    return GetSettingsFolderSpec(folder, partName_, spec, subpath, create);
}

int32_t CSetupHandlerPart::CopyGroup(int32_t id, int group, CImageCorrection& correction)
{
    const CSetupItem* item = Find(id);
    if (item == nullptr || item->GetKeyCoder() == nullptr)
        return -1;
    // The result tells whether the entry and its archive exist. What ReadGroupKeys returns is not
    // passed on, unlike in CSetupHandler::CopyGroup.
    correction.ReadGroupKeys(group, *item->GetKeyCoder());
    return 0;
}

int32_t CSetupHandlerPart::CopyPart(int32_t id, int part, CImageCorrection& correction)
{
    const CSetupItem* item = Find(id);
    if (item == nullptr || item->GetKeyCoder() == nullptr)
        return -1;
    correction.ReadPartKeys(part, *item->GetKeyCoder());
    return 0;
}

int32_t CSetupHandlerPart::LoadFromFile(const CFileSpec& file, int index, bool group, CImageCorrection& correction)
{
    CFileSpec spec = file;
    std::string extension;
    // Export files are refused here: they hold a whole "ImageSetting", not part or group keys at
    // the top level.
    if (!GetFileExtension(spec, extension) || extension != kSetupExtension)
        return -1;
    auto archive = ReadWholeSetupFile(spec, kLoadWhere);
    if (!archive)
        return -1;
    // The keys are read straight into the caller's correction, so an exception midway gives -1 but
    // may leave some values already changed.
    try {
        if (group)
            correction.ReadGroupKeys(index, *archive);
        else
            correction.ReadPartKeys(index, *archive);
        return 0;
    } catch (const std::exception&) {
        DebugLog("%s - catch %s", kLoadWhere, spec.GetFullPath().c_str());
        return -1;
    }
}

int32_t CSetupHandlerPart::LoadPartFromFileSpec(const CFileSpec& file, int part, CImageCorrection& correction)
{
    return LoadFromFile(file, part, false, correction);
}

int32_t CSetupHandlerPart::LoadGroupFromFileSpec(const CFileSpec& file, int group, CImageCorrection& correction)
{
    return LoadFromFile(file, group, true, correction);
}

int32_t CSetupHandlerPart::SavePartAs(const std::string& name, int32_t& id, CImageCorrection& correction)
{
    id = -1;
    // The caller's name is const, so a change made for uniqueness shows only in the new list
    // entry, which can be found through the id.
    const std::string clean = MakeUniqueName(name);
    CFileSpec file;
    if (clean.empty() || !GetNewUserSetupFile(clean, file))
        return -1;
    auto archive = std::make_unique<CKeyCoderMac>();
    // A part without keys (12, or outside 0 to 15) would make a setup that holds nothing.
    if (correction.WritePartKeys(part_, *archive) != 0) {
        DebugLog("Error! CSetupHandlerPart::SavePartAs() part %d has no keys to save", part_);
        return -1;
    }
    if (!WriteSetupFile(file, *archive))
        return -1;
    id = AddSetup(file, clean, GetUserFolderIndex(), std::move(archive));
    return 0;
}

int32_t CSetupHandlerPart::SaveKeys(int32_t id, int index, bool group, CImageCorrection& correction)
{
    CSetupItem* item = Find(id);
    std::string extension;
    if (item == nullptr || !item->User || !GetFileExtension(item->File, extension) || extension != kSetupExtension)
        return -1;
    // The archive starts empty and replaces the whole file, so "SortKey" and "Default" of the old
    // one are dropped; CSetupHandler::UpdateSetup keeps such keys instead. That is why both fields
    // of the entry are reset below.
    auto archive = std::make_unique<CKeyCoderMac>();
    // The index matters for a group alone; a part is written under part_, the value SavePart
    // passes anyway.
    const int16_t written = group ? correction.WriteGroupKeys(index, *archive) : correction.WritePartKeys(part_, *archive);
    if (written != 0 || !WriteSetupFile(item->File, *archive))
        return -1;
    // The entry holds what its file now holds, so copies from it give the new settings.
    item->SortKey.clear();
    item->Default = 0;
    item->SetKeyCoder(std::move(archive));
    // Without its sort key the entry may belong elsewhere in the list, so menu positions fetched
    // before a save may no longer fit.
    Sort();
    return 0;
}

int32_t CSetupHandlerPart::SavePart(int32_t id, CImageCorrection& correction)
{
    return SaveKeys(id, part_, false, correction);
}

int32_t CSetupHandlerPart::SaveGroup(int32_t id, int group, CImageCorrection& correction)
{
    return SaveKeys(id, group, true, correction);
}

std::vector<sSetupMenuEntry> CSetupHandlerPart::BuildPartMenu()
{
    // The -1 row stays in the menu with an empty text for other parts, so the first six rows have
    // the same ids for each part. White balance also gets a separator and one more command after
    // the setups.
    const bool whiteBalance = part_ == kWhiteBalancePart;
    std::vector<sSetupMenuEntry> entries = {
        {-4, Message("MenuItem#5")},
        {-3, Message("MenuItem#3")},
        {-2, ""},
        {-9, ModifyMenuText()},
        {-2, ""},
        {-1, whiteBalance ? Message("MenuItem#7") : ""},
    };
    AppendEntries(entries, kAllGroups);
    if (whiteBalance) {
        entries.push_back({-2, ""});
        entries.push_back({-6, Message("MenuItem#9")});
    }
    return entries;
}

std::string CSetupHandlerPart::ModifyMenuText()
{
    const int32_t toolName = ToolNameIndex(part_);
    if (toolName < 0) {
        DebugLog("CSetupHandlerPart::ModifyMenuText - tool index %i missing in case statement", -1);
        return std::string();
    }
    // Without a message factory the menu row keeps its place with an empty text.
    if (gMessageFactory == nullptr)
        return std::string();
    return gMessageFactory->GetScriptMessage(2, Message("ToolNames", toolName));
}

bool CSetupHandlerPart::MatchesDustSerial(int32_t id, const std::string& serial)
{
    if (serial.empty())
        return true;
    // A fresh correction takes the dust group, so the check changes nothing of the caller's.
    // Serials conflict only when both are known and differ: a stored "A1" against "B2" gives
    // false, while an empty serial on either side or a missing entry gives true.
    CImageCorrection copied;
    if (CopyGroup(id, kDustGroup, copied) != 0 || copied.DustSerialNumber.empty())
        return true;
    return copied.DustSerialNumber == serial;
}

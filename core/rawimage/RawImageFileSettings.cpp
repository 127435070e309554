// The list of image settings a raw file carries, in the three forms files have stored it in
// over time, and the "edited" state derived from it.
//
// Newest form first, a reader takes the first one present:
//   - a keyed archive (property list): tag 50457 of the first directory; for the kinds
//     without a directory of their own the side file, or a raw video's "Ifd0:SettingsXML";
//   - the streamed list (tag 46277): i32 current index, i32 count, then each setting with
//     its length prefix;
//   - one setting (tag 46272): a correction and a description in their stream forms.
// Only the keyed archive is written. A calibration that several settings hold (the same
// closed-loop colour calibration or custom white) is stored in full in the first of them and
// as a reference in the later ones; reading puts copies of the full one in their place.
//
// A whole rewrite of a raw file from its raw header goes into a copy beside the file that is
// synced and renamed over it: the path names the old whole file or the new one, never a file
// cut short.
//
// Stored archives and lists are outside input: counts are bounded by the bytes that hold
// them, and an archive that does not parse is kept in the file rather than overwritten by
// the placeholder that stands in for it.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/CameraParameter.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupHandler.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

constexpr uint32_t kTagSettingsXML = 50457;
constexpr uint32_t kTagSettings = 46277;
constexpr const char* kImageSettingsKey = "ImageSettings";
constexpr const char* kCurrentIxKey = "CurrentIx";
constexpr const char* kVersionKey = "Version";
constexpr const char* kApprovalKey = "Approval";
constexpr const char* kGUIDKey = "GUID";
constexpr int32_t kWrittenVersion = 31;
constexpr const char* kRawVideoSettingsKey = "Ifd0:SettingsXML";
constexpr const char* kRawVideoApprovalKey = "MakerNote:ApprovalLevelMaker";
constexpr const char* kRawVideoMakeKey = "Ifd0:Make";
constexpr const char* kFailedName = "Failed to read settings!";
// A stored archive or list larger than this is no settings record of ours.
constexpr uint64_t kMaxSettingsBytes = uint64_t(64) << 20;
// The smallest stream form of a setting with its length prefix: the prefix, the version
// byte, two empty texts and the flags.
constexpr uint64_t kMinStreamedSetting = 4 + 1 + 2 + 4;

constexpr const char* kInitialName = "Initial";

// A new setting of the program's current setup (a setup, or a step of the current image's
// history), named "Initial"; null without a setup handler or when the setup does not read.
std::shared_ptr<CImageSetting> SettingFromCurrentSetup(const char* path)
{
    if (gSetupHandler == nullptr)
        return nullptr;
    CHistoryEntry entry;
    const int32_t id = gSetupHandler->GetCurrentSettingId();
    if (gSetupHandler->ReadSetting(id, entry) != 0) {
        DebugLog("Error! CRawImageFile::ReadSettings() the current setup %d does not read; %s has no setting", id,
                 path);
        return nullptr;
    }
    auto setting = std::make_shared<CImageSetting>(entry);
    setting->SetAutoName(kInitialName);
    return setting;
}

constexpr const char* kClosedLoopCalibKey = "ClosedLoopCalib";
constexpr const char* kCustomWhiteKey = "CustomWhite";

// The correction of a setting, when it may hold a calibration: a setting still waiting as an
// archive without either calibration key holds none and is left undecoded.
CImageCorrection* CalibrationHolder(CImageSetting* setting)
{
    if (setting == nullptr || setting->PendingCorrectionLacks({kClosedLoopCalibKey, kCustomWhiteKey}))
        return nullptr;
    return setting->GetCorrection();
}

// The bytes without the zeros that pad the tag's room after the archive.
void TrimPadding(std::vector<uint8_t>& bytes)
{
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

std::shared_ptr<CImageSetting> CRawImageFile::NewPlaceholderSetting(const std::string& name)
{
    auto setting =
        std::make_shared<CImageSetting>(std::make_unique<CImageCorrection>(), std::make_unique<CImageDescription>());
    setting->SetAutoName(name);
    return setting;
}

std::vector<uint8_t> CRawImageFile::ReadSettingsArchiveBytes(bool& found)
{
    std::vector<uint8_t> bytes;
    found = false;
    const char* path = fFileSpec.GetFullPath().c_str();
    if (fKind == kKindRawVideo) {
        if (fRawVideoFile == nullptr)
            return bytes;
        std::unique_ptr<CStream> value = fRawVideoFile->MetaParameterStream(kRawVideoSettingsKey, false, false);
        auto* memory = dynamic_cast<CStreamDirectMemory*>(value.get());
        if (memory != nullptr && memory->GetSize() > 0 && memory->GetSize() <= kMaxSettingsBytes) {
            bytes.assign(memory->GetData(), memory->GetData() + memory->GetSize());
            found = true;
        }
    } else if (IsForeignFormat()) {
        bytes = ReadSidecarBytes(found);
    } else if (fImageFileDirectory != nullptr && fImageFileDirectory->FindTag(kTagSettingsXML) != nullptr) {
        found = true;
        bytes = TagBytes(*fImageFileDirectory, kTagSettingsXML, kMaxSettingsBytes, "ReadSettings", path);
    }
    TrimPadding(bytes);
    return bytes;
}

std::vector<uint8_t> CRawImageFile::ReadSidecarBytes(bool& found)
{
    std::vector<uint8_t> bytes;
    found = false;
    std::unique_ptr<CStream> sidecar = GetSidecarStream(true);
    if (sidecar == nullptr)
        return bytes;
    const uint64_t size = sidecar->GetSize();
    if (size == 0)
        return bytes;
    found = true;
    if (size > kMaxSettingsBytes) {
        DebugLog("Error! CRawImageFile::ReadSettings() the side file of %s holds %llu bytes; not read",
                 fFileSpec.GetFullPath().c_str(), static_cast<unsigned long long>(size));
        return bytes;
    }
    bytes.resize(size_t(size));
    sidecar->SetPosition(0);
    sidecar->ReadBytes(bytes.data(), bytes.size());
    bytes.resize(size_t(std::min<uint64_t>(sidecar->GetPosition(), size)));
    return bytes;
}

void CRawImageFile::ApplySidecarApproval(CKeyCoder& archive)
{
    if (!archive.HasKey(kApprovalKey))
        return;
    fRating = archive.GetInt(kApprovalKey);
    if (fSourceInfo != nullptr)
        fSourceInfo->SetRating(fRating);
}

bool CRawImageFile::ReadStreamedSettings()
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (fImageFileDirectory == nullptr)
        return false;
    if (fImageFileDirectory->FindTag(kTagSettings) != nullptr) {
        std::vector<uint8_t> bytes = TagBytes(*fImageFileDirectory, kTagSettings, kMaxSettingsBytes, "ReadSettings", path);
        if (bytes.size() < 8)
            return false;
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(true);
        fCurrentSetting = int32_t(stream.ReadULong());
        const int32_t count = int32_t(stream.ReadULong());
        // Each setting needs some bytes; a count the tag cannot hold is not believed.
        const uint64_t room = (bytes.size() - 8) / kMinStreamedSetting;
        if (count < 0 || uint64_t(count) > room) {
            DebugLog("Error! CRawImageFile::ReadSettings() %s claims %d settings in %zu bytes", path, count,
                     bytes.size());
            return false;
        }
        for (int32_t i = 0; i < count; ++i) {
            if (stream.GetPosition() + 4 > bytes.size())
                break;
            auto setting = std::make_shared<CImageSetting>();
            const bool whole = setting->ReadWithLength(stream);
            fSettings.push_back(setting);
            if (!whole) {
                DebugLog("Error! CRawImageFile::ReadSettings() setting %d of %s runs past its tag", i, path);
                break;
            }
        }
        fSettingsVersion = 0;
        return true;
    }
    if (fImageFileDirectory->FindTag(kImageSettings) != nullptr) {
        std::vector<uint8_t> bytes =
            TagBytes(*fImageFileDirectory, kImageSettings, kMaxSettingsBytes, "ReadSettings", path);
        if (bytes.empty())
            return false;
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(true);
        auto correction = std::make_unique<CImageCorrection>();
        auto description = std::make_unique<CImageDescription>();
        if (!correction->Read(stream) || !description->Read(stream))
            DebugLog("Warning! CRawImageFile::ReadSettings() the setting of %s runs past its tag", path);
        auto setting = std::make_shared<CImageSetting>(std::move(correction), std::move(description));
        setting->SetCreated(fCaptureDate);
        setting->SetAutoName(GetBaseName());
        fSettings.push_back(setting);
        fCurrentSetting = 0;
        fSettingsVersion = 0;
        return true;
    }
    return false;
}

ResultCode CRawImageFile::ReadSettings()
{
    fEdited = 0;
    fSettingsArchiveKept = 0;
    std::unique_ptr<CTempOpen> open;
    if (!IsForeignFormat() && fKind != kKindInMemory)
        open = std::make_unique<CTempOpen>(this, true);
    fSettings.clear();
    const char* path = fFileSpec.GetFullPath().c_str();

    bool found = false;
    std::vector<uint8_t> bytes = ReadSettingsArchiveBytes(found);
    ResultCode result = 0;
    if (found) {
        std::unique_ptr<CKeyCoderMac> archive = ReadArchive(bytes.data(), bytes.size());
        if (archive != nullptr) {
            size_t count = 0;
            count = archive->GetStreamableArray(kImageSettingsKey, nullptr, &count);
            std::vector<std::shared_ptr<CImageSetting>> read;
            std::vector<CStreamable*> records;
            for (size_t i = 0; i < count; ++i) {
                read.push_back(std::make_shared<CImageSetting>());
                records.push_back(read.back().get());
            }
            archive->GetStreamableArray(kImageSettingsKey, records.data(), &count);
            fSettings = std::move(read);
            fCurrentSetting = archive->GetInt(kCurrentIxKey);
            fSettingsVersion = archive->GetInt(kVersionKey);
            if (IsForeignFormat() && fKind != kKindRawVideo)
                ApplySidecarApproval(*archive);
        } else if (fKind != kKindRawVideo) {
            fSettings.push_back(NewPlaceholderSetting(kFailedName));
            fCurrentSetting = 0;
            fSettingsArchiveKept = 1;
            DebugLog("CRawImageFile::ReadSettings failed %s", path);
            UpdateEdited();
            return -1;
        }
    } else if (!IsForeignFormat()) {
        ReadStreamedSettings();
    }

    // A raw video without settings of its own starts from the current setup, when the
    // program has one to give; without it the list stays empty.
    if (fSettings.empty() && fKind == kKindRawVideo) {
        if (std::shared_ptr<CImageSetting> initial = SettingFromCurrentSetup(path)) {
            fSettings.push_back(std::move(initial));
            fCurrentSetting = 0;
        }
    }
    if (fSettings.empty()) {
        fSettingsRead = 0;
        result = -1;
    } else {
        ResolveSharedCalibrations();
        fCurrentSetting = std::clamp(fCurrentSetting, 0, int32_t(fSettings.size()) - 1);
        int32_t width = 0;
        int32_t height = 0;
        if (fKind == kKindRawFile && GetImageSize(width, height) && width > 0 && height > 0) {
            for (const auto& setting : fSettings)
                if (CImageDescription* description = setting->GetDescription())
                    description->SetRelativeCropFromCrop(width, height);
        }
        fSettingsRead = 1;
    }
    UpdateEdited();
    return result;
}

// Settings are visited in list order. A full calibration is remembered by its identity; a
// reference (a closed-loop calibration without date, a custom white without its grid) takes
// a copy of the one remembered, or stays as it is with a line on standard error.
void CRawImageFile::ResolveSharedCalibrations()
{
    std::map<std::string, CCLCalibrationValues*> calibrations;
    std::map<std::string, CCustomWhiteValues*> whites;
    for (const auto& setting : fSettings) {
        CImageCorrection* correction = CalibrationHolder(setting.get());
        if (correction == nullptr)
            continue;
        if (CCLCalibrationValues* calibration = correction->GetClosedLoopCalib()) {
            const std::string id = calibration->GetUniqueName();
            if (calibration->HasDate()) {
                calibrations[id] = calibration;
            } else {
                const auto found = calibrations.find(id);
                std::unique_ptr<CCLCalibrationValues> copy =
                    found != calibrations.end() ? found->second->Clone() : nullptr;
                if (copy != nullptr)
                    correction->SetClosedLoopCalib(std::move(copy));
                else
                    std::fprintf(stderr, "Unable to find closed loop calibration with ID: %s\n", id.c_str());
            }
        }
        CCustomWhiteValues* white = correction->GetCustomWhite();
        const std::string id = white != nullptr ? white->GetGUID() : std::string();
        if (id.empty())
            continue;
        if (correction->IsCustomWhiteUsable()) {
            whites[id] = white;
        } else {
            const auto found = whites.find(id);
            std::unique_ptr<CCustomWhiteValues> copy = found != whites.end() ? found->second->Clone() : nullptr;
            if (copy != nullptr)
                correction->SetCustomWhite(std::move(copy));
            else
                std::fprintf(stderr, "Unable to find scene calibration with ID: %s\n", id.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------
// The list

int32_t CRawImageFile::GetSettingCount()
{
    if (fSettingsRead == 0)
        ReadSettings();
    return int32_t(fSettings.size());
}

std::shared_ptr<CImageSetting> CRawImageFile::GetSetting(uint32_t index)
{
    if (fSettingsRead == 0)
        ReadSettings();
    return index < fSettings.size() ? fSettings[index] : nullptr;
}

std::shared_ptr<CImageSetting> CRawImageFile::GetCurrentSetting()
{
    if (fSettingsRead == 0)
        ReadSettings();
    if (fSettings.empty()) {
        fSettings.push_back(NewPlaceholderSetting(kFailedName));
        fCurrentSetting = 0;
        return fSettings.front();
    }
    if (fCurrentSetting < 0)
        return fSettings.front();
    return fSettings[std::min<size_t>(size_t(fCurrentSetting), fSettings.size() - 1)];
}

void CRawImageFile::SetCurrentSettingIndex(int32_t index)
{
    if (index == fCurrentSetting)
        return;
    fCurrentSetting = index;
    UpdateEdited();
    ReadDone();
}

int32_t CRawImageFile::SetSetting(std::shared_ptr<CImageSetting> setting, int32_t index)
{
    if (setting == nullptr)
        return -1;
    if (fKind == kKindPlatformImage) {
        setting->ResetImageSpecificCorrection();
    } else if (fRawCaptureInfo != nullptr || (fSourceInfo != nullptr && fSourceInfo->GetRawCaptureInfo() != nullptr)) {
        int32_t width = 0;
        int32_t height = 0;
        if (CImageCorrection* correction = setting->GetCorrection(); correction != nullptr && GetImageSize(width, height))
            correction->AdaptToImage(width, height, GetSensorRelativeOrientation(), GetSerialNumber());
    }
    if (index < 0 || size_t(index) >= fSettings.size()) {
        // A raw video's undated placeholder makes way for the first real setting.
        if (fKind == kKindRawVideo && fSettings.size() == 1 && fSettings.front()->GetCreated().GetYear() == 0) {
            fSettings.clear();
            fEdited = 0;
        }
        fSettings.push_back(std::move(setting));
        index = int32_t(fSettings.size()) - 1;
    } else {
        fSettings.insert(fSettings.begin() + index, std::move(setting));
    }
    fSettingsRead = 1;
    fSettingsArchiveKept = 0;
    return index;
}

std::shared_ptr<CImageSetting> CRawImageFile::RemoveSettingAt(int32_t index)
{
    if (index < 0 || size_t(index) >= fSettings.size())
        return nullptr;
    std::shared_ptr<CImageSetting> removed = fSettings[size_t(index)];
    fSettings.erase(fSettings.begin() + index);
    fSettingsArchiveKept = 0;
    const bool wasCurrent = index == fCurrentSetting;
    if (index < fCurrentSetting || fCurrentSetting == int32_t(fSettings.size()))
        --fCurrentSetting;
    if (fCurrentSetting < 0)
        fCurrentSetting = 0;
    if (index == 0 || wasCurrent)
        UpdateEdited();
    return removed;
}

bool CRawImageFile::RemoveSetting(int32_t index)
{
    return RemoveSettingAt(index) != nullptr;
}

std::shared_ptr<CImageSetting> CRawImageFile::TakeSetting(int32_t index)
{
    return RemoveSettingAt(index);
}

void CRawImageFile::UpdateEdited()
{
    fEdited = 0;
    if (fCurrentSetting <= 0 || size_t(fCurrentSetting) >= fSettings.size())
        return;
    CImageSetting first(*fSettings.front());
    CImageSetting current(*fSettings[size_t(fCurrentSetting)]);
    if (fKind == kKindPlatformImage) {
        first.ResetImageSpecificCorrection();
        current.ResetImageSpecificCorrection();
    }
    if (current.CompareSettings(first, "Initial", "Default", nullptr, nullptr) > 0)
        fEdited = 1;
}

// ---------------------------------------------------------------------------------------
// Writing

void CRawImageFile::FillSettingsArchive(CKeyCoder& archive)
{
    if (!archive.HasKey(kGUIDKey)) {
        const std::string guid = NewGUID();
        if (!guid.empty())
            archive.SetString(kGUIDKey, guid);
    }
    std::vector<CStreamable*> records;
    for (const auto& setting : fSettings)
        records.push_back(setting.get());
    MarkSharedCalibrations();
    struct sClearMarks {
        CRawImageFile* file;
        ~sClearMarks() { file->ClearSharedCalibrationMarks(); }
    } clearMarks{this};
    archive.SetStreamableArray(kImageSettingsKey, records.data(), records.size());
    archive.SetInt(kCurrentIxKey, fCurrentSetting);
    archive.SetInt(kVersionKey, kWrittenVersion);
}

// Only a full calibration with an identity stands for the later ones: were a reference or a
// record without identity to stand for them, a reader could not restore what they hold.
void CRawImageFile::MarkSharedCalibrations()
{
    std::set<std::string> calibrations;
    std::set<std::string> whites;
    for (const auto& setting : fSettings) {
        CImageCorrection* correction = CalibrationHolder(setting.get());
        if (correction == nullptr)
            continue;
        if (CCLCalibrationValues* calibration = correction->GetClosedLoopCalib()) {
            const std::string id = calibration->GetUniqueName();
            if (!id.empty() && calibration->HasDate() && !calibrations.insert(id).second)
                calibration->SetReferenceOnly(true);
        }
        if (CCustomWhiteValues* white = correction->GetCustomWhite()) {
            const std::string id = white->GetGUID();
            if (!id.empty() && correction->IsCustomWhiteUsable() && !whites.insert(id).second)
                white->SetReferenceOnly(true);
        }
    }
}

void CRawImageFile::ClearSharedCalibrationMarks()
{
    for (const auto& setting : fSettings) {
        // A setting still waiting as an archive was never marked.
        if (setting == nullptr || setting->HasPendingCorrection())
            continue;
        CImageCorrection* correction = setting->GetCorrection();
        if (correction == nullptr)
            continue;
        if (CCLCalibrationValues* calibration = correction->GetClosedLoopCalib())
            calibration->SetReferenceOnly(false);
        if (CCustomWhiteValues* white = correction->GetCustomWhite())
            white->SetReferenceOnly(false);
    }
}

ResultCode CRawImageFile::WriteRawVideoSettings(const std::vector<uint8_t>& bytes)
{
    CFileSpec spec = fFileSpec;
    spec.SetAccess(CFileSpec::kReadWrite);
    CRawVideoFile video(spec);
    if (!video.IsOpen())
        return -1;
    // Readers take a block's maker note by its make: a block without one carries the
    // recording's, so that the rating stored in the maker note reads back.
    const auto& extension = video.GetExtensionParameters();
    if (extension.find(kRawVideoMakeKey) == extension.end()) {
        CameraDevice::sCameraParameter make = video.GetParameter(kRawVideoMakeKey, -1);
        if (!make.values.empty())
            video.SetExtensionParameter(kRawVideoMakeKey, make);
    }
    video.SetExtensionParameter(kRawVideoApprovalKey, CameraDevice::MakeIntParameter(fRating + 1));
    video.SetExtensionParameter(kRawVideoSettingsKey, CameraDevice::MakeBytesParameter(bytes.data(), bytes.size()));
    std::unique_ptr<CStream> block = video.MetaParameterStream(kRawVideoSettingsKey, true, true);
    if (block == nullptr || block->WriteBytes(bytes.data(), bytes.size()) != 0 ||
        video.WriteExtensionMetaData(block.get()) != 0)
        return -1;
    // The recording is read again so that the file object sees its new block.
    fRawVideoFile = std::make_shared<CRawVideoFile>(fFileSpec);
    if (!fRawVideoFile->IsOpen())
        fRawVideoFile.reset();
    return 0;
}

ResultCode CRawImageFile::WriteSettings()
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (fSettingsArchiveKept != 0) {
        DebugLog("Warning! CRawImageFile::WriteSettings() the stored settings of %s do not parse; they are kept",
                 path);
        return 0;
    }
    if (fKind == kKindRawVideo) {
        CKeyCoderMac archive;
        FillSettingsArchive(archive);
        const std::vector<uint8_t> bytes = ArchiveBytes(archive);
        if (bytes.empty() || WriteRawVideoSettings(bytes) != 0) {
            DebugLog("Error! CRawImageFile::WriteSettings() the settings of %s could not be stored", path);
            return -1;
        }
        return 0;
    }
    if (IsForeignFormat()) {
        // The side file keeps the keys of others: its archive is read, changed and written
        // whole.
        bool found = false;
        std::vector<uint8_t> existing = ReadSettingsArchiveBytes(found);
        std::unique_ptr<CKeyCoderMac> archive = existing.empty() ? nullptr : ReadArchive(existing.data(), existing.size());
        if (archive == nullptr)
            archive = std::make_unique<CKeyCoderMac>();
        FillSettingsArchive(*archive);
        archive->SetInt(kApprovalKey, fRating);
        const std::vector<uint8_t> bytes = ArchiveBytes(*archive);
        if (bytes.empty() || !WriteWhole(GetSidecarSpec(false).GetFullPath(), bytes))
            return -1;
        return 0;
    }
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteSettings"))
        return -1;
    CKeyCoderMac archive;
    FillSettingsArchive(archive);
    std::vector<uint8_t> bytes = ArchiveBytes(archive);
    if (bytes.empty())
        return -1;
    const uint64_t room = SettingsTagRoom(bytes.size());
    bytes.resize(size_t(room), 0);
    CStream* stream = fImageFileDirectory->NewTagStream(kTagSettingsXML, uint32_t(room), kTypeByte);
    if (stream == nullptr || stream->WriteBytes(bytes.data(), bytes.size()) != 0 ||
        !fImageFileDirectory->Flush(false)) {
        DebugLog("Error! CRawImageFile::WriteSettings() the settings of %s could not be written", path);
        return -1;
    }
    return 0;
}

uint64_t CRawImageFile::FlushDirectory()
{
    return fImageFileDirectory != nullptr ? fImageFileDirectory->GetEndOfData() : 0;
}

bool CRawImageFile::RewriteHeader()
{
    const std::string path = fFileSpec.GetFullPath();
    if (fRawIFDs == nullptr || fKind != kKindRawFile) {
        DebugLog("Error! CRawImageFile::RewriteHeader() %s has no raw header to write", path.c_str());
        return false;
    }
    bool swap = true;
    {
        // Every value and block the file holds comes into the header before the file is
        // written again from it.
        CTempOpen open(this, true);
        if (open.Failed() || fStream == nullptr) {
            DebugLog("Error! CRawImageFile::RewriteHeader() %s cannot be opened", path.c_str());
            return false;
        }
        swap = fStream->GetSwap();
        if (!fRawIFDs->ReadAllData(*fStream)) {
            DebugLog("Error! CRawImageFile::RewriteHeader() the data of %s could not be read", path.c_str());
            return false;
        }
    }
    // A directory held open would still name the file the rename replaces.
    const bool held = fImageFileDirectory != nullptr;
    const bool heldReadOnly = fFileSpec.IsReadOnlyAccess();
    if (held)
        Close();
    uint64_t written = 0;
    const bool ok = SafeRewriteFile(path, [&](CStream& out) {
        out.SetSwap(swap);
        out.SetSize(0);
        out.SetPosition(0);
        if (!fRawIFDs->WriteAllButTo(out, nullptr, false, false, 0, true, false))
            return false;
        written = out.GetSize();
        return written > 0;
    });
    if (ok)
        fRawIFDs->SetFileSize(int32_t(std::min<uint64_t>(written, uint64_t(INT32_MAX))));
    else
        DebugLog("Error! CRawImageFile::RewriteHeader() %s was not rewritten; the file is as it was", path.c_str());
    if (held)
        Open(heldReadOnly);
    return ok;
}

bool CRawImageFile::CopyDirectoryTagsToHeader()
{
    CImageFileDirectory* directory = fImageFileDirectory.get();
    const uint64_t streamSize = fStream->GetSize();
    const bool listed = fRawIFDs->HasMainTagList();
    for (uint32_t i = 0; i < directory->GetNumberOfTags(); ++i) {
        const CTag* tag = directory->GetTagAt(i);
        if (tag == nullptr || (listed && fRawIFDs->HasTag(tag->id)))
            continue;
        const uint64_t bytes = tag->GetByteSize();
        if (bytes <= 4) {
            if (!fRawIFDs->SetTag(kMainIfd, tag->id, tag->type, tag->count, tag->GetField(), nullptr, false))
                return false;
            continue;
        }
        const uint64_t offset = tag->GetField();
        if (offset + bytes > streamSize || bytes > UINT32_MAX) {
            // Zeros in its place would be a value the file never held.
            DebugLog("Warning! CRawImageFile::WriteAllBut() tag %u of %s lies outside the file; left out",
                     unsigned(tag->id), GetBaseName());
            continue;
        }
        const uint32_t elementSize = CTag::TypeSize(tag->type);
        std::vector<uint8_t> data(size_t((bytes + 7) / 8 * 8), 0);
        fStream->SetPosition(offset);
        if (elementSize == 2)
            fStream->ReadShortArray(reinterpret_cast<uint16_t*>(data.data()), uint32_t(bytes / 2));
        else if (elementSize >= 4)
            fStream->ReadULongArray(reinterpret_cast<uint32_t*>(data.data()), uint32_t(bytes / 4));
        else
            fStream->ReadBytes(data.data(), size_t(bytes));
        if (!fRawIFDs->SetTag(kMainIfd, tag->id, tag->type, tag->count, 0, data.data(), true))
            return false;
    }
    return true;
}

bool CRawImageFile::WriteAllBut(sRawLastBlock* record, bool halvePreview, bool deferPreview,
                                const sCaptureRawData* capture, uint32_t reserve)
{
    const std::string path = fFileSpec.GetFullPath();
    if (fRawIFDs == nullptr) {
        DebugLog("Error! CRawImageFile::WriteAllBut() %s has no raw header to write", path.c_str());
        return false;
    }
    // The byte order of the file written: the existing file's, else the maker's ("MM").
    bool swap = true;
    // A capture's new file has no directory yet: nothing of it is carried over. That is also
    // the empty file that reserved the capture's name (made with O_EXCL before the capture
    // was taken): it holds nothing to carry over, and the written file replaces it.
    std::error_code sizeError;
    const bool placeholder = fImageFileDirectory == nullptr && !path.empty() &&
                             std::filesystem::is_regular_file(path, sizeError) &&
                             std::filesystem::file_size(path, sizeError) == 0 && !sizeError;
    const bool existing = fImageFileDirectory != nullptr ||
                          (!placeholder && gStreamFactory != nullptr && gStreamFactory->FileExists(fFileSpec));
    if (existing) {
        CTempOpen open(this, false);
        if (open.Failed() || fImageFileDirectory == nullptr || fStream == nullptr) {
            DebugLog("WriteAllBut - no fImageFileDirectory(%d) %s", int32_t(fOpenState), GetBaseName());
            return false;
        }
        static std::atomic<uint32_t> previousOpenState{kOpenNone};
        if (previousOpenState.exchange(fOpenState) != fOpenState)
            DebugLog("WriteAllBut - fImageFileDirectory found %d", int32_t(fOpenState));
        if (fSettingsRead != 0 && WriteSettings() != 0)
            DebugLog("Error! CRawImageFile::WriteAllBut() the settings of %s were not written", path.c_str());
        WriteIPTCTags();
        if (fSourceInfo != nullptr && fSourceInfo->GetRating() != fRating)
            SetRating(fRating);
        if (fSourceInfo == nullptr)
            CreateSourceInfoFromHeader();
        swap = fStream->GetSwap();
        if (!CopyDirectoryTagsToHeader()) {
            DebugLog("Error! CRawImageFile::WriteAllBut() the tags of %s could not be taken into its header",
                     path.c_str());
            return false;
        }
    }
    // The file is written whole beside the old one, so the header and the data blocks are
    // laid out in the file the rename puts in place; the old file is never cut short.
    const bool held = fImageFileDirectory != nullptr;
    const bool heldReadOnly = fFileSpec.IsReadOnlyAccess();
    if (held)
        Close();
    // Raw data left for the writer is compressed by it when the raw IFD asks for lossless
    // JPEG: its byte count is then written as 0 until the writer patches it. An uncompressed
    // raw IFD keeps the byte count laid out, which the writer does not patch.
    int32_t rawCompression = 1;
    fRawIFDs->GetIntegerTag(kRawIfd, kCompression, rawCompression);
    const bool compressLater = record != nullptr && capture == nullptr && rawCompression == 7 &&
                               !GetCalibrationText("SAVEUNCOMPRESSED", nullptr, 0, nullptr, true);
    sRawLastBlock local;
    sRawLastBlock* last = record != nullptr ? record : capture != nullptr ? &local : nullptr;
    const bool ok = SafeReplaceFile(path, [&](CStream& out) {
        out.SetSwap(swap);
        out.SetPosition(0);
        if (!fRawIFDs->WriteAllButTo(out, last, halvePreview, deferPreview, reserve, false, compressLater))
            return false;
        if (last == nullptr)
            return true;
        last->file = CFileSpec(path.c_str(), CFileSpec::kReadWrite);
        last->bigEndian = swap;
        if (capture == nullptr)
            return true;
        // The capture's data is the raw data; the header's own block goes. The room laid
        // out is the header's block: samples must fill it exactly, and precompressed data
        // needs the strip tags a compressed raw IFD records for the patch.
        if (capture->data == nullptr || capture->length > UINT32_MAX ||
            (capture->precompressed ? !last->compress : capture->length / 2 != last->rawValueCount)) {
            DebugLog("Error! CRawImageFile::WriteAllBut() the capture's %llu bytes do not fit the raw data of %s",
                     (unsigned long long)capture->length, path.c_str());
            return false;
        }
        last->rawData = std::make_unique<CRawTiffBuffer>(kRawIfd, kStripOffsets, uint32_t(capture->length),
                                                         !capture->precompressed, 1, const_cast<void*>(capture->data));
        last->secondPart.reset();
        if (capture->precompressed) {
            last->precompressedLength = capture->length;
            if (capture->secondPart != nullptr && capture->secondPartLength > 0)
                last->secondPart = std::make_unique<CRawTiffBuffer>(
                    kRawIfd, kStripOffsets, uint32_t(capture->secondPartLength), false, 1,
                    const_cast<void*>(capture->secondPart));
            last->secondPartLength = last->secondPart != nullptr ? capture->secondPartLength : 0;
        } else {
            last->rawValueCount = capture->length / 2;
        }
        return CRawTiffHeader::WriteLast(out, *last, fRawIFDs.get(), 8, 1);
    });
    if (!ok)
        DebugLog("Error! CRawImageFile::WriteAllBut() %s was not written", path.c_str());
    if (held)
        Open(heldReadOnly);
    return ok;
}

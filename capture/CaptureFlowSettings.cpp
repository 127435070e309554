// The current image's setting list and history: finding its raw file, storing and removing
// settings under the task manager's shared mutex 4, the working copy of the selected setting,
// the colour temperature, and clearing the current and the compare image.

#include "capture/CaptureFlow.h"
#include "capture/CaptureFlowPrivate.h"

#include "camera/catalogues/LensCatalogue.h"
#include "camera/control/CameraProxy.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/TaskManager.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileMac.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/Neutralization.h"
#include "core/records/RawDescription.h"
#include "processing/core/ImageData.h"

#include <chrono>
#include <thread>

using CaptureFlowPrivate::CSettingsLock;

namespace {

// The image data selects history step n as setting 500 + n.
constexpr int32_t kHistorySettingBase = 500;
// The controller's event for a changed setting list.
constexpr int32_t kSettingsChangedEvent = 1;
// Files whose metadata is not kept in a raw TIFF directory of their own.
constexpr int32_t kForeignKind = 4;
// The camera family whose files name their lens by maker-note value 74, and that value's
// mark for none.
constexpr int32_t kLensByMakerNoteFamily = 64;
constexpr int32_t kNoMakerNoteValue = 255;

}  // namespace

std::shared_ptr<CRawImageFile> CCaptureFlow::FindOrOpen(const CFileSpec& spec, bool reload)
{
    if (spec.GetFullPath().empty())
        return nullptr;
    if (fThumbnailHandler != nullptr) {
        if (std::shared_ptr<CRawImageFile> listed = fThumbnailHandler->GetRawImageFile(spec, true))
            return listed;
    }
    std::shared_ptr<CRawImageFile> file = std::make_shared<CRawImageFile>(spec, false);
    // A file the raw engine does not read (a JPEG, a TIFF or a raw file of another maker) is
    // read by the platform's image layer, as the browser would hold it.
    if (file->IsOpenFailed() && file->GetKind() == CRawImageFile::kKindRawFile)
        file = std::make_shared<CRawImageFileMac>(spec);
    if (file->IsOpenFailed() || !file->IsValid())
        return nullptr;
    if (reload)
        file->ReloadMetadata();
    return file;
}

std::shared_ptr<CRawImageFile> CCaptureFlow::GetCurrentRawImageFile(int32_t read, int32_t* index)
{
    std::shared_ptr<CRawImageFile> file = HasCurrentImage() ? FindOrOpen(fCurrentFile, false) : nullptr;
    // A file object the browser holds keeps its list as it is: reading it again from the disk
    // would replace entries held only in memory.
    if (file && read == 1 && !file->AreSettingsRead())
        file->ReadSettings();
    if (index != nullptr)
        *index = file ? file->GetCurrentSettingIndex() : 0;
    return file;
}

int32_t CCaptureFlow::GetCurrentSettingCount()
{
    std::shared_ptr<CRawImageFile> file = HasCurrentImage() ? FindOrOpen(fCurrentFile, false) : nullptr;
    if (!file)
        return 0;
    if (!file->AreSettingsRead())
        file->ReadSettings();
    return file->GetSettingCount();
}

bool CCaptureFlow::WaitForTasksOfKind(uint32_t kind)
{
    if (fTaskManager == nullptr)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fBackgroundWaitLimitMs);
    while (fTaskManager->CountUnfinishedClientTasks(kind) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            DebugLog("Error! CCaptureFlow::WaitForTasksOfKind() tasks of kind %u still unfinished after %u ms",
                     kind, fBackgroundWaitLimitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fTaskManager->PollTasks();
    }
    return true;
}

bool CCaptureFlow::WaitForCurrentReads()
{
    // Background reads of raw files take mutex 4 themselves: they are waited for before the
    // mutex is taken, never while it is held, or the two would wait for each other. Reads
    // that outlast the limit are cancelled.
    if (WaitForTasksOfKind(CTaskManager::kImageFileReaderKind))
        return true;
    fTaskManager->RemoveOrCancelTasks(fTaskManager->GetClientTasks(CTaskManager::kImageFileReaderKind, true), false);
    return false;
}

int32_t CCaptureFlow::AddSettingToFile(const CFileSpec& spec, CImageSetting& setting, bool select,
                                       const sRenderedPreview* preview)
{
    int32_t result = -1;
    const bool isCurrent = HasCurrentImage() && spec == fCurrentFile;
    std::shared_ptr<CRawImageFile> file = FindOrOpen(spec, true);
    if (file) {
        if (isCurrent)
            WaitForCurrentReads();
        CSettingsLock lock(fTaskManager.get());
        auto entry = std::make_shared<CHistoryEntry>();
        entry->AssignFrom(&setting);
        if (auto* history = dynamic_cast<CHistoryEntry*>(&setting)) {
            entry->SetAction(history->GetAction());
            entry->SetExportName(history->GetExportName());
            entry->SetReferenceSettingName(history->GetReferenceSettingName());
        }
        entry->SetName(setting.GetName());
        if (entry->GetDescription() != nullptr)
            entry->GetDescription()->SetCaptureType(fCaptureType);
        CDateTime now = GetCurrentDateTime();
        entry->SetCreated(now);
        entry->SetModified(now);
        file->ReloadMetadata();
        const int32_t kind = file->GetKind();
        std::shared_ptr<CImageSetting> previous = file->GetSettingCount() > 0 ? file->GetCurrentSetting() : nullptr;
        const bool previousDated = previous && previous->GetCreated().GetYear() != 0;

        const int32_t index = file->SetSetting(entry, -1);
        if (index >= 0) {
            bool changed = !(previousDated && entry->CompareSettings(*previous, "AddedSetting", "CurrentSetting",
                                                                     nullptr, nullptr, true) == 0);
            file->SetCurrentSettingIndex(index);
            if (changed) {
                if (preview != nullptr && preview->pixels != nullptr && kind != kForeignKind) {
                    file->WritePreviewImage(true, preview->pixels, preview->width, preview->height, false, nullptr);
                } else if (isCurrent && entry->GetCorrection() != nullptr) {
                    file->UpdateStoredPreview(*entry->GetCorrection(), nullptr, fImageData);
                }
            }
            if (isCurrent) {
                if (select) {
                    fCurrentSettingIndex = static_cast<int16_t>(index);
                    if (fImageData != nullptr)
                        fImageData->SelectSetup(kHistorySettingBase + index, nullptr, nullptr);
                }
                UpdateCurrentSetting(file);
                fCurrentHistoryEntry = std::make_shared<CHistoryEntry>(*entry);
            }
            result = 0;
            if (file->WriteSettings() != kVarOK)
                result = -1;
            file->Write();
            if (changed && fThumbnailHandler != nullptr)
                fThumbnailHandler->UpdateThumbnail(spec, false, false, -1);
            fLastSettingChanged = changed;
            if (isCurrent)
                RefreshLoad(-1, 0);
        }
    }
    // Listeners hear of the attempt whatever its outcome, so their views never go stale.
    if (fRawFileController != nullptr)
        fRawFileController->NotifyListeners(kSettingsChangedEvent, spec, nullptr, this);
    return result;
}

int32_t CCaptureFlow::SaveCurrentHistoryEntry()
{
    if (!fCurrentHistoryEntry)
        return -1;
    std::shared_ptr<CHistoryEntry> entry = fCurrentHistoryEntry;
    return AddSettingToFile(fCurrentFile, *entry, true, nullptr);
}

ResultCode CCaptureFlow::RemoveSetting(int32_t index)
{
    std::shared_ptr<CRawImageFile> file = GetCurrentRawImageFile(1, nullptr);
    if (!file)
        return kVarERROR;
    // Out of range changes nothing: the selected index stays as it was.
    if (index < 0 || index >= file->GetSettingCount())
        return kVarERROR;
    const int32_t fileCurrent = file->GetCurrentSettingIndex();
    if (fCurrentSettingIndex == index)
        fCurrentSettingIndex = -1;
    else if (fCurrentSettingIndex > index)
        --fCurrentSettingIndex;
    if (!file->RemoveSetting(index))
        return kVarERROR;
    {
        CSettingsLock lock(fTaskManager.get());
        file->WriteSettings();
        file->Write();
        if (index == fileCurrent) {
            std::shared_ptr<CImageSetting> current = file->GetCurrentSetting();
            if (current && current->GetCorrection() != nullptr)
                file->UpdateStoredPreview(*current->GetCorrection(), nullptr, fImageData);
        }
        if (fThumbnailHandler != nullptr)
            fThumbnailHandler->UpdateThumbnail(fCurrentFile, false, false, -1);
        UpdateCurrentSetting(file);
    }
    if (fRawFileController != nullptr)
        fRawFileController->NotifyListeners(kSettingsChangedEvent, fCurrentFile, nullptr, this);
    return kVarOK;
}

void CCaptureFlow::UpdateCurrentSetting(std::shared_ptr<CRawImageFile> file)
{
    if (!HasCurrentImage())
        return;
    if (!file)
        file = FindOrOpen(fCurrentFile, false);
    if (!file)
        return;
    fCurrentSetting.reset();
    if (file->GetSettingCount() <= 0)
        return;
    std::shared_ptr<CImageSetting> current = file->GetCurrentSetting();
    if (!current)
        return;
    fCurrentSetting = std::make_shared<CImageSetting>(*current);
    CImageCorrection* correction = fCurrentSetting->GetCorrection();
    if (correction == nullptr || file->GetKind() == kForeignKind || correction->ColorTemperature != 0)
        return;
    int32_t temperature = 0, tint = 0;
    if (GetColorTemperature(temperature, tint)) {
        correction->ColorTemperature = temperature;
        correction->Tint = TintToUvOffset(tint);
    } else if (fImageData != nullptr && fImageData->GetCurrentCorrection() != nullptr) {
        const CImageCorrection* data = fImageData->GetCurrentCorrection();
        correction->ColorTemperature = data->ColorTemperature != 0 ? data->ColorTemperature : 5000;
        correction->Tint = data->Tint;
    }
}

std::shared_ptr<CHistoryEntry> CCaptureFlow::GetHistoryEntry(int32_t index)
{
    std::shared_ptr<CRawImageFile> file = GetCurrentRawImageFile(1, nullptr);
    if (!file)
        return nullptr;
    if (index == -1)
        index = fCurrentSettingIndex;
    if (index < 0)
        return nullptr;
    return std::dynamic_pointer_cast<CHistoryEntry>(file->GetSetting(uint32_t(index)));
}

std::shared_ptr<CHistoryEntry> CCaptureFlow::CopyHistoryEntry(int32_t index)
{
    std::shared_ptr<CHistoryEntry> entry = GetHistoryEntry(index);
    return entry ? std::make_shared<CHistoryEntry>(*entry) : nullptr;
}

bool CCaptureFlow::HasHistoryEntry(int32_t index)
{
    return GetHistoryEntry(index) != nullptr;
}

std::string CCaptureFlow::GetHistoryEntryText(int32_t index, bool withDate, bool preferLabel)
{
    std::shared_ptr<CHistoryEntry> entry = GetHistoryEntry(index);
    return entry ? entry->GetDisplayName(withDate, preferLabel) : std::string();
}

bool CCaptureFlow::GetColorTemperature(int32_t& temperature, int32_t& tint)
{
    if (!HasCurrentImage())
        return false;
    if (fHasStoredTemperature) {
        temperature = fStoredTemperature;
        tint = fStoredTint;
        return true;
    }
    int32_t sensorType = fCameraSensorType, colourSetup = fCameraColourSetup;
    if (fUseCameraSensorIds) {
        sensorType = fCameraProxy != nullptr ? fCameraProxy->deviceInfo.sensorType : 15;
        colourSetup = fCameraProxy != nullptr ? fCameraProxy->deviceInfo.irType : 5;
    }
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    double kelvin = 0, offset = 0;
    if (service == nullptr ||
        !service->CalculateTemperatureFromGains(sensorType, colourSetup, fCurrentGains, kelvin, offset, true)) {
        DebugTrace("Warning! CCaptureFlow::GetColorTemperature() no temperature for the gains");
        return false;
    }
    temperature = static_cast<int32_t>(kelvin + 0.5);
    tint = UvOffsetToTint(offset);
    return true;
}

void CCaptureFlow::ClearCurrentImage()
{
    fCurrentFile = CFileSpec();
    if (fViewerPrefetch != nullptr)
        fViewerPrefetch->SetFile(fCurrentFile, CXPoint(0, 0));
    if (fThumbnailHandler != nullptr)
        fThumbnailHandler->SetCurrentFile(fCurrentFile);
    if (fScratchThumbnailHandler != nullptr)
        fScratchThumbnailHandler->SetCurrentFile(fCurrentFile);
    fSourceKind = kSourceOther;
    fPreviewWidth = fPreviewHeight = 0;
    fLevelAngle = 360.0;
    fHasStoredTemperature = false;
    // Nothing of the image gone may describe the next one (its lens, sensor, gains).
    fCurrentRawDescription.reset();
    RefreshLoad(-1, 0);
}

void CCaptureFlow::ClearCompareImage()
{
    fCompareFile = CFileSpec();
    if (fCompareSetting && fDefaultSetting)
        fCompareSetting = std::make_unique<CImageSetting>(*fDefaultSetting);
    fCompareWidth = fCompareHeight = 0;
}

bool CCaptureFlow::IsLensKnown(int32_t& lensType, int32_t& aperture)
{
    if (!HasCurrentImage() || fCurrentRawDescription == nullptr)
        return false;
    // Only family 64 names its lens by the maker-note value; the file is not read otherwise.
    int32_t value = kNoMakerNoteValue;
    if (fCurrentRawDescription->backModel == kLensByMakerNoteFamily) {
        if (std::shared_ptr<CRawImageFile> file = GetCurrentRawImageFile(0, nullptr))
            value = file->GetMakerNoteValue74();
    }
    return IsLensKnown(*fCurrentRawDescription, value, GetCatalogueData(), lensType, aperture);
}

bool CCaptureFlow::IsLensKnown(const sRawDescription& description, int32_t makerNoteValue74,
                               const sCatalogueData& catalogue, int32_t& lensType, int32_t& aperture)
{
    int32_t index = -1;
    if (GetVLensType(index, &description) && index >= 0) {
        lensType = index;
        int32_t code = -1;
        aperture = GetLensAperture(code, &description) ? code : -1;
        return true;
    }
    switch (description.backModel) {
    case kLensByMakerNoteFamily:
        if (makerNoteValue74 == kNoMakerNoteValue || !HasManualLensEntry(catalogue, makerNoteValue74))
            return false;
        lensType = makerNoteValue74;
        aperture = -1;
        return true;
    case 65:
    case 68:
        // These bodies report their lens themselves; only a record saying none is attached
        // leaves it unknown.
        if (IsLensMissing(&description))
            return false;
        lensType = -1;
        aperture = -1;
        return true;
    default:
        return false;
    }
}

bool CCaptureFlow::IsDeletableFile(const CFileSpec& spec)
{
    // A name from outside never reaches a file the browser does not list or one that lies,
    // its links followed, outside the capture folder.
    const std::string path = spec.GetFullPath();
    const CFileSpec folder = CaptureFolder();
    if (fThumbnailHandler == nullptr || fThumbnailHandler->GetRawImageFile(spec, true) == nullptr ||
        !IsPathInsideFolder(path, folder.GetFullPath())) {
        DebugTrace("Error! CCaptureFlow::DeleteFile() %s is no listed file of the capture folder", path.c_str());
        return false;
    }
    return true;
}

bool CCaptureFlow::DeleteFile(const CFileSpec& spec)
{
    if (!IsDeletableFile(spec))
        return false;
    const bool wasCurrent = HasCurrentImage() && spec == fCurrentFile;
    if (wasCurrent)
        ClearCurrentImage();
    if (fThumbnailHandler->TrashFile(spec))
        fThumbnailHandler->RemoveFile(spec);
    return wasCurrent;
}

bool CCaptureFlow::DeleteAllListedFiles()
{
    if (fThumbnailHandler == nullptr)
        return false;
    bool current = false;
    // Each round takes the list's first file; a file that stays first (refused, or not moved
    // to the trash) ends the rounds instead of repeating them for ever.
    CFileSpec previous;
    while (std::shared_ptr<CRawImageFile> first = fThumbnailHandler->GetFileAtIndex(0)) {
        const CFileSpec spec = first->GetFileSpec();
        if (!previous.GetFullPath().empty() && spec == previous) {
            DebugTrace("Warning! CCaptureFlow::DeleteAllListedFiles() %s stays in the list", spec.GetFullPath().c_str());
            break;
        }
        previous = spec;
        current = DeleteFile(spec) || current;
    }
    fThumbnailHandler->RefreshFull();
    return current;
}

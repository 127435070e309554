// Changing many raw files in one go: parts of a setting applied as a new history entry,
// images levelled from the camera's horizon, XMP, rating and names, with one undo record per
// changed file; the undo (and redo) of such a batch; the tools in which the selection differs
// from the current image; and the small operations that store the current setting.

#include "capture/CaptureFlow.h"
#include "capture/CaptureFlowPrivate.h"

#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskManager.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/XMPData.h"
#include "core/metadata/XMPPropertyList.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageUndo.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ExportNameHandler.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupHandler.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <cmath>

using CaptureFlowPrivate::CSettingsLock;

namespace {

// Bits of the parts mask. Of these five only the lens bit occurs in kPartGroups, so a batch that
// copies just dust, keystone, crop or orientation counts no group when the new entry is named.
constexpr uint32_t kLensPart = 0x100;
constexpr uint32_t kDustPart = 0x8000;
constexpr uint32_t kKeystonePart = 0x20000;
constexpr uint32_t kCropPart = 0x80000;
constexpr uint32_t kOrientationPart = 0x200000;
// Levelling runs only when this kind comes together with a mask of exactly kOrientationPart; with
// further bits set, the parts are copied from the source setting as usual.
constexpr int32_t kLevelHistoryKind = 19;
// Setup ids below this are named by the setup handler, the others by the setting itself. A history
// index is added to it to form an id, so entry 3 is loaded as 503.
constexpr int32_t kHistorySetupBase = 500;
constexpr int32_t kStoredHistoryKind = 3;
constexpr int32_t kLensTool = 4;
// Tools not compared for platform images, and dropped from the whole request while a stored
// temperature is in use. The lens tool, bit 4, is among them.
constexpr uint32_t kPlatformTools = 1u << 4 | 1u << 5 | 1u << 9 | 1u << 10 | 1u << 11 | 1u << 12 | 1u << 13;
constexpr int32_t kXMPRating = 31;
constexpr int32_t kXMPKeywords = 2;
// The raw file controller's events.
constexpr int32_t kFileChanged = 1, kLensChanged = 4, kRatingChanged = 5, kXMPChanged = 6, kSeveralXMPChanged = 7;

// The twelve groups of parts a setting's name follows.
constexpr uint32_t kPartGroups[12] = {2, 1 | 128, 4, 16, 0x4000, 32 | 64, 256, 512, 0x1000, 0x40000, 8, 0x2000};

// Undoing takes a narrower set of kinds than modifying: movies and raw video are left out. The
// tool comparison uses the narrower set too.
bool BatchKind(int32_t kind, bool undoing)
{
    if (undoing)
        return kind == CRawImageFile::kKindRawFile || kind == CRawImageFile::kKindPlatformImage;
    return kind == CRawImageFile::kKindRawFile || kind == CRawImageFile::kKindPlatformImage ||
           kind == CRawImageFile::kKindPlatformMovie || kind == CRawImageFile::kKindRawVideo;
}

// Halves move away from zero on both sides, so 1.5 gives 2 and -1.5 gives -2; a plain floor(v +
// 0.5) would turn -1.5 into -1.
int32_t RoundHalfAway(double v)
{
    return int32_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// Marks a name as altered without piling up signs: "A" becomes "A+", "A+" stays as it is, and an
// empty name becomes "+".
std::string WithPlus(std::string name)
{
    if (name.empty() || name.back() != '+')
        name += "+";
    return name;
}

// The index found by the lookup is thrown away, as callers only ask whether the lens is known. A
// null description counts as unknown.
bool LensIdentified(const std::shared_ptr<sRawDescription>& description)
{
    int32_t index = -1;
    return description != nullptr && GetVLensType(index, description.get());
}

// A missing setting or correction counts as no spots, so callers need no null checks of their own.
size_t DustSpots(CImageSetting* setting)
{
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    return correction != nullptr ? correction->DustPoints.size() : 0;
}

// A progress of the flow, started only when the batch is long enough; ends it and tells the
// browser on the way out.
class CBatchProgress {
public:
    // When show is false the progress pointer is dropped, which turns Advance, Cancelled and the
    // final Stop into no-ops; the browser is still told at the end.
    CBatchProgress(CProgress* progress, CThumbnailHandler* handler, bool show, const std::string& text)
        : progress_(show ? progress : nullptr), handler_(handler)
    {
        if (progress_ != nullptr)
            progress_->Start(1000, text);
    }
    // Runs on every way out of the batch, including a cancel, so a started progress is also
    // stopped.
    ~CBatchProgress()
    {
        if (progress_ != nullptr)
            progress_->Stop();
        if (handler_ != nullptr)
            handler_->ProgressEnded();
    }
    CBatchProgress(const CBatchProgress&) = delete;
    CBatchProgress& operator=(const CBatchProgress&) = delete;
    // Gives file k its own slice of the bar: with k = 2 and n = 8 the range is 0.25 to 0.375. The
    // check for n = 0 keeps the division valid.
    void Advance(const std::string& name, size_t k, size_t n)
    {
        if (progress_ == nullptr || n == 0)
            return;
        progress_->SetMessage(name);
        progress_->SetSubRange(double(k) / double(n), double(k + 1) / double(n));
        progress_->SetFraction(0);
    }
    bool Cancelled() { return progress_ != nullptr && progress_->IsCancelled(); }

private:
    // Both pointers are borrowed and must outlive this object. A null progress_ means a silent
    // batch.
    CProgress* progress_;
    CThumbnailHandler* handler_;
};

}  // namespace

// Estimates the work on a scale where 1 is enough to show a progress. XMP or names alone get there
// with 50 files, setting parts alone with 7. The sum stops growing once 1 is reached, which spares
// the dust lookups for large batches.
double CCaptureFlow::BatchEffort(size_t files, bool xmpOrNames, uint32_t parts, size_t sourceDustSpots,
                                 const std::function<bool(size_t)>& fileHasDust)
{
    double effort = xmpOrNames ? double(files) / 50.0 : 0.0;
    if (files > 0 && parts > 0 && effort < 1) {
        effort += double(files) / 7.0;
        if (effort < 1) {
            // When dust is copied, the source's spots are what each file will receive, so they are
            // counted: three files and one spot give 3/7 + 1, above the limit. Otherwise the
            // files' own spots matter, and the first file that has some settles it.
            if ((parts & kDustPart) != 0) {
                effort += double(sourceDustSpots);
            } else {
                for (size_t i = 0; i < files && effort < 1; ++i)
                    if (fileHasDust && fileHasDust(i))
                        effort += 1;
            }
        }
    }
    return effort;
}

// Prefers the object the browser already holds for the same path, so that changes land in the
// instance it shows and not in a second one. The given file serves as fallback, and null stays
// null.
std::shared_ptr<CRawImageFile> CCaptureFlow::BatchFile(const std::shared_ptr<CRawImageFile>& given)
{
    if (given != nullptr && fThumbnailHandler != nullptr) {
        if (std::shared_ptr<CRawImageFile> held = fThumbnailHandler->GetRawImageFile(given->GetFileSpec(), true))
            return held;
    }
    return given;
}

bool CCaptureFlow::WaitForBackgroundFileWork()
{
    // Raw reads and dust gain maps take mutex 4 themselves: they are waited for before the
    // mutex is taken, never while it is held, or each would wait for the other.
    bool ended = WaitForCurrentReads();
    // The wait stands to the left of && so that it still runs after an earlier wait has reported
    // false; swapping the operands would skip it.
    ended = WaitForTasksOfKind(kGainMapServerKind) && ended;
    return WaitForTasksOfKind(kDustGainServerKind) && ended;
}

// Works file by file: wait for background work, change the file under the mutex, write it once,
// then rename and notify with the mutex released. Returns 0 when at least one file changed, else
// -1. Files that cannot be opened or are read-only go to skippedList and do not stop the batch.
int16_t CCaptureFlow::ModifySelectedFiles(const std::vector<std::shared_ptr<CRawImageFile>>& files, uint32_t parts,
                                          int32_t historyKind, int32_t setupId, const CXMPData* xmp,
                                          const char* xmpPresetName, CExportNameHandler* nameHandler,
                                          CRawImageUndoList* undoList, std::vector<CFileSpec>* skippedList,
                                          int32_t rating)
{
    // 1. The source setting.
    auto source = std::make_shared<CImageSetting>();
    // Levelling computes a rotation for each file separately, so it needs no source setting and
    // skips reading one.
    const bool level = parts == kOrientationPart && historyKind == kLevelHistoryKind;
    std::string sourceName;
    if (!level && parts != 0) {
        // An id of -1 stands for the current image's setting as it is now. Both failures below
        // return before any file has been touched.
        if (setupId == -1) {
            if (fImageData == nullptr)
                return -1;
            fImageData->InitImageSetting(source, nullptr, nullptr);
            sourceName = fImageData->GetCurrentSettingName(true);
        } else {
            if (gSetupHandler == nullptr || gSetupHandler->ReadSetting(setupId, *source) != 0) {
                DebugLog("Error! CCaptureFlow::ModifySelectedFiles() setup %d cannot be read", int(setupId));
                return -1;
            }
            sourceName = setupId < kHistorySetupBase ? gSetupHandler->GetName(setupId) : source->GetName();
        }
    }
    const size_t sourceSpots = DustSpots(source.get());

    // 2. The progress, for a batch that takes a while.
    const double effort =
        BatchEffort(files.size(), xmp != nullptr || nameHandler != nullptr, parts, sourceSpots, [&](size_t i) {
            std::shared_ptr<CRawImageFile> file = BatchFile(files[i]);
            return file != nullptr && DustSpots(file->GetCurrentSetting().get()) > 0;
        });
    // Must live through the whole loop, because its destructor is what ends the progress.
    CBatchProgress progress(fProgress, fThumbnailHandler, effort >= 1, "Modifying images");

    // 3. The lens fields: kept only when the current image's lens is known.
    bool currentLensKnown = false;
    CImageCorrection* sourceCorrection = source->GetCorrection();
    if (!level && parts != 0 && (parts & kLensPart) != 0 && sourceCorrection != nullptr) {
        if (HasCurrentImage() && LensIdentified(fCurrentRawDescription)) {
            // A known lens whose values are not valid together keeps its type and distance and
            // loses only the aperture.
            if (!IsLensSettingValid(sourceCorrection->VLensType, sourceCorrection->LensAperture,
                                    sourceCorrection->VLensDistance))
                sourceCorrection->LensAperture = -1;
            currentLensKnown = true;
        } else {
            // With the current lens unknown, its fields say nothing about other files, so they are
            // blanked before any copying.
            sourceCorrection->VLensType = -1;
            sourceCorrection->LensAperture = -1;
            sourceCorrection->VLensDistance = -1.0;
        }
    }
    // 4. Dust spots go only to captures of the camera they were found with.
    const bool dustSerialKnown = (parts & kDustPart) != 0 && sourceSpots > 0 && sourceCorrection != nullptr;
    const std::string dustSerial = dustSerialKnown ? sourceCorrection->DustSerialNumber : std::string();
    // 5.
    const std::string xmpRating = xmp != nullptr ? xmp->GetPropertyString(kXMPRating) : std::string();

    int16_t result = -1;
    bool anyXMPChanged = false;
    bool renameFirst = true;
    size_t k = 0;
    // A cancel is honoured between files only; files already done keep their changes and their
    // undo records.
    for (const std::shared_ptr<CRawImageFile>& given : files) {
        if (progress.Cancelled())
            break;
        if (given == nullptr) {
            DebugLog("Null ptr handed to ModifySelectedFiles");
            continue;
        }
        std::shared_ptr<CRawImageFile> file = BatchFile(given);
        if (!BatchKind(file->GetKind(), false))
            continue;
        const CFileSpec spec = file->GetFileSpec();
        // Has to come before the lock below. The mutex is taken afresh for each file, so new
        // background work may have started since the last one.
        WaitForBackgroundFileWork();
        bool settingChanged = false, xmpChanged = false, ratingChanged = false, written = false;
        std::unique_ptr<CRawImageUndoState> undo;
        {
            CSettingsLock lock(fTaskManager.get());
            // Held to the end of the block, so the file stays open through all changes and the
            // write.
            CRawImageFile::CTempOpen open(file.get(), false);
            if (open.Failed() || file->IsReadOnly()) {
                if (skippedList != nullptr)
                    skippedList->push_back(spec);
                continue;
            }
            // Created before anything is changed. The steps below fill in AddedIndex, XMPData,
            // Rating and OldName only for what really changes, and undo reads those fields to
            // decide what to reverse.
            undo = std::make_unique<CRawImageUndoState>(file.get());
            progress.Advance(file->GetBaseName(), k++, files.size());
            const CDateTime now = GetCurrentDateTime();
            file->ReloadMetadata();
            const bool fileLensKnown = (parts & kLensPart) != 0 && file->GetSourceInfo() != nullptr &&
                                       LensIdentified(file->GetRawDescription());

            // 7. The parts that apply to this file.
            uint32_t effective = parts;
            // For another camera only the dust bit is dropped and the rest still applies: 0x8100
            // becomes 0x100. If dust was all that was asked for, nothing is left and the file gets
            // no history entry.
            if (dustSerialKnown) {
                std::shared_ptr<sRawDescription> description = file->GetRawDescription();
                if (GetCameraSerialNumber(description.get()) != dustSerial)
                    effective &= ~kDustPart;
            }
            // Crop never goes without keystone: a mask of 0x80000 becomes 0xA0000.
            if ((effective & kCropPart) != 0)
                effective |= kKeystonePart;

            // 8. The new history entry.
            if (effective != 0) {
                // The count before adding is the index an appended entry gets: with four settings,
                // 0 to 3, the new one is 4. Undo takes the entry out by this index.
                undo->AddedIndex = file->GetSettingCount();
                std::shared_ptr<CImageSetting> current = file->GetCurrentSetting();
                auto entry = std::make_shared<CHistoryEntry>();
                // The entry starts as a full copy of the file's current setting, so parts outside
                // the mask keep the file's own values.
                entry->AssignFrom(current.get());
                entry->SetAction(historyKind);
                // The current setting need not be a history entry; the cast then gives null and
                // the file's own name counts as empty.
                auto* currentEntry = dynamic_cast<CHistoryEntry*>(current.get());
                CImageCorrection* correction = entry->GetCorrection();
                if (level) {
                    entry->SetName(currentEntry != nullptr ? currentEntry->GetName() : std::string());
                    if (CImageDescription* description = entry->GetDescription()) {
                        // Keeps the quarter turns and replaces the fine angle. A rotation of 92.3
                        // gives 1 quarter, and with a camera horizon of -1.5 the result is 88.5. A
                        // rotation of 359 rounds to 4 quarters, which gives 358.5.
                        const int32_t quarters = RoundHalfAway(std::fmod(description->Rotation, 360.0) / 90.0);
                        description->Rotation = std::fmod(file->GetCameraHorizon() + 90.0 * quarters, 360.0);
                    }
                } else {
                    entry->CopyParts(*source, effective);
                    correction = entry->GetCorrection();
                    // Reached when exactly one of the two lenses is known. A known lens in the
                    // file keeps the file's own values; an unknown one gets blanks, since the
                    // source values describe a different lens. If both are known the source values
                    // stand, and if neither is, they were blanked before the loop.
                    if ((effective & kLensPart) != 0 && fileLensKnown != currentLensKnown && correction != nullptr) {
                        CImageCorrection* own = current != nullptr ? current->GetCorrection() : nullptr;
                        if (fileLensKnown && own != nullptr) {
                            correction->VLensType = own->VLensType;
                            correction->LensAperture = own->LensAperture;
                            correction->VLensDistance = own->VLensDistance;
                        } else {
                            correction->VLensType = -1;
                            correction->LensAperture = -1;
                            correction->VLensDistance = -1.0;
                        }
                    }
                    // Counts groups, not bits: 1, 128 or both add one. All twelve give the
                    // source's name, eleven the source's name with a plus, two to ten an empty
                    // name. With one or none the file's own name gets the plus, so lens plus dust
                    // counts 1 and "A" becomes "A+".
                    int present = 0;
                    for (uint32_t group : kPartGroups)
                        present += (effective & group) != 0 ? 1 : 0;
                    const std::string own = currentEntry != nullptr ? currentEntry->GetName() : std::string();
                    if (present == 12)
                        entry->SetName(sourceName);
                    else if (present == 11)
                        entry->SetName(WithPlus(sourceName));
                    else if (present <= 1)
                        entry->SetName(WithPlus(own));
                    else
                        entry->SetName(std::string());
                }
                entry->SetCreated(now);
                const int32_t index = file->SetSetting(entry, -1);
                if (index >= 0) {
                    // The new entry must be selected first, because the preview below is made from
                    // the file's current setting.
                    file->SetCurrentSettingIndex(index);
                    // The dust gain maps of the new setting are made by the gain-map server,
                    // whose work was waited for before the mutex was taken.
                    if (CImageCorrection* stored = file->GetCurrentSetting()->GetCorrection())
                        file->UpdateStoredPreview(*stored, nullptr, fImageData);
                    if (file->GetKind() == CRawImageFile::kKindPlatformImage && fThumbnailHandler != nullptr)
                        fThumbnailHandler->RefreshFile(spec);
                    settingChanged = true;
                } else {
                    // Nothing was added, so undo must not take out an entry at that index.
                    undo->AddedIndex = -1;
                }
            }

            // 9. XMP.
            if (xmp != nullptr) {
                const CXMPData* old = file->GetXMPData();
                // A file without XMP gets an empty record, not null: a non-null XMPData is how
                // undo knows that the XMP was changed.
                undo->XMPData = old != nullptr ? std::make_unique<CXMPData>(*old) : std::make_unique<CXMPData>();
                bool applied = true;
                // With a preset name only the listed properties are merged into the file's XMP;
                // without one, a copy of the given record replaces all of it.
                if (xmpPresetName != nullptr) {
                    applied = ApplyXMPPreset(*file, *xmp, xmpPresetName);
                } else {
                    file->ExchangeXMPData(std::make_unique<CXMPData>(*xmp));
                }
                if (applied) {
                    written = true;
                    // The two flags differ: written makes the file be stored, while xmpChanged
                    // leads to the XMP notices and looks at the rating property alone.
                    xmpChanged = undo->XMPData->GetPropertyString(kXMPRating) != xmpRating;
                } else {
                    undo->XMPData.reset();
                }
            }
            // 10. The rating.
            const int32_t oldRating = file->GetRating();
            // A rating above 2 leaves the file's rating alone, so a caller can change the other
            // things without touching it.
            if (rating <= 2 && rating != oldRating) {
                undo->Rating = oldRating;
                file->SetRating(rating);
                ratingChanged = true;
            }
            // One write covers setting, XMP and rating, and it happens while the mutex and the
            // open file are still held.
            if (settingChanged || written || ratingChanged)
                file->Write();
        }

        // 12. The name, outside the mutex: the browser renames the file and its entries.
        bool renamed = false;
        if (nameHandler != nullptr && fThumbnailHandler != nullptr) {
            const CDateTime now = GetCurrentDateTime();
            const std::string name = nameHandler->MakeName(file.get(), &now);
            const std::string oldName = file->GetBaseName();
            // An empty or unchanged name means no rename, and OldName stays unset for undo.
            if (!name.empty() && name != oldName) {
                if (fThumbnailHandler->RenameFile(file, name, renameFirst) != 0) {
                    // A failed rename does not end the batch or discard the file's other changes;
                    // the flag stays false for the files that follow.
                    renameFirst = false;
                } else {
                    undo->OldName = oldName;
                    // Undo looks the file up by this spec, so it has to be the one after the
                    // rename.
                    undo->FileSpec = file->GetFileSpec();
                    renamed = true;
                }
            }
        }

        // 13. Notices, the current and the compare image.
        if (!(settingChanged || written || ratingChanged || renamed))
            continue;
        // Called after the mutex has been released, since it can start loading the current or the
        // compare image.
        NotifyBatchChange(file, settingChanged, xmpChanged, ratingChanged, parts != 0, true, currentLensKnown);
        anyXMPChanged = anyXMPChanged || xmpChanged;
        if (undoList != nullptr)
            undoList->Add(std::move(undo));
        result = 0;
    }
    // One closing notice for the whole batch, with an empty file spec, on top of the notices for
    // single files.
    if (anyXMPChanged && fRawFileController != nullptr)
        fRawFileController->NotifyListeners(kSeveralXMPChanged, CFileSpec(), nullptr, this);
    return result;
}

// Tells the browser and the listeners about one changed file, then brings the displayed images up
// to date. The current image comes first; the compare image is reloaded only if the file was not
// handled as the current one.
void CCaptureFlow::NotifyBatchChange(const std::shared_ptr<CRawImageFile>& file, bool settingChanged,
                                     bool xmpChanged, bool ratingChanged, bool followCurrent, bool reloadCompare,
                                     bool lensChanged)
{
    const CFileSpec spec = file->GetFileSpec();
    if (settingChanged && fThumbnailHandler != nullptr)
        fThumbnailHandler->UpdateThumbnail(spec, false, false, -1);
    if (fRawFileController != nullptr) {
        fRawFileController->NotifyListeners(kFileChanged, spec, nullptr, this);
        if (xmpChanged)
            fRawFileController->NotifyListeners(kXMPChanged, spec, nullptr, this);
        if (ratingChanged)
            fRawFileController->NotifyListeners(kRatingChanged, spec, nullptr, this);
    }
    if (followCurrent && HasCurrentImage() && spec == fCurrentFile) {
        if (lensChanged && fRawFileController != nullptr)
            fRawFileController->NotifyListeners(kLensChanged, spec, nullptr, this);
        // The batch has selected another entry, so the index is read again before the reload,
        // which asks for 500 plus this index.
        fCurrentSettingIndex = int16_t(file->GetCurrentSettingIndex());
        UpdateCurrentSetting(file);
        RefreshLoad(kHistorySetupBase + fCurrentSettingIndex, 1);
    } else if (reloadCompare && !fCompareFile.GetFullPath().empty() && spec == fCompareFile) {
        // The local copy in spec keeps the path while the member is emptied, so the same file can
        // be set again from a blank state.
        fCompareFile = CFileSpec();
        SetCompareImage(spec, true);
    }
}

// Copies a property only if the preset lists it and the given record has it set; all others in the
// file keep their values. False means nothing was changed, and the caller then drops its XMP undo
// record.
bool CCaptureFlow::ApplyXMPPreset(CRawImageFile& file, const CXMPData& xmp, const std::string& presetName)
{
    // The named field preset says which of the record's properties go into the file.
    for (const std::unique_ptr<CXMPPropertyList>& preset : CXMPPropertyList::BuildFactoryPresets()) {
        if (preset == nullptr || preset->GetNameUTF8() != presetName)
            continue;
        CXMPData* data = file.GetXMPData();
        if (data == nullptr)
            return false;
        for (int32_t p = 0; p < CXMPHandler::kPropertyCount; ++p)
            if (preset->IsPropertySet(p) && xmp.IsPropertySet(p))
                data->SetPropertyString(p, xmp.GetPropertyString(p));
        return true;
    }
    DebugLog("Error! CCaptureFlow::ApplyXMPPreset() no XMP preset \"%s\"", presetName.c_str());
    return false;
}

// Swaps each record with the state of its file, so running the same list again does the opposite.
// Returns 0 once at least one file could be opened for it, and -1 for an empty list or when every
// file was passed over.
int16_t CCaptureFlow::UndoModifications(CRawImageUndoList& undoList, std::vector<CFileSpec>* skippedList)
{
    const size_t n = undoList.GetCount();
    if (n == 0)
        return -1;
    const CRawImageUndoState* first = undoList.GetItem(0);
    // The first record stands for the batch when judging XMP and names. Settings then add (spots +
    // 2) / 15 per file: without dust, seven files give 14/15 and stay silent, eight pass 1.
    double effort = first->XMPData != nullptr || !first->OldName.empty() ? double(n) / 50.0 : 0.0;
    if (effort < 1 && (first->Setting != nullptr || first->AddedIndex >= 0)) {
        for (size_t i = 0; i < n && effort < 1; ++i) {
            const CRawImageUndoState* record = undoList.GetItem(i);
            size_t spots = DustSpots(record->Setting.get());
            // Before an undo the added entry is still in the file and its spots are counted there;
            // before a redo the record itself holds it. The max keeps -1 from turning into a huge
            // unsigned index.
            if (record->Setting == nullptr && fThumbnailHandler != nullptr) {
                if (std::shared_ptr<CRawImageFile> file = fThumbnailHandler->GetRawImageFile(record->FileSpec, true))
                    spots = DustSpots(file->GetSetting(uint32_t(std::max(0, record->AddedIndex))).get());
            }
            effort += (double(spots) + 2) / 15.0;
        }
    }
    const std::string text = gMessageFactory != nullptr ? gMessageFactory->GetMessage("Progress", 2) : std::string();
    CBatchProgress progress(fProgress, fThumbnailHandler, effort >= 1, text);
    bool anyXMPChanged = false;
    int16_t result = -1;
    for (size_t i = 0; i < n; ++i) {
        CRawImageUndoState* record = undoList.GetItem(i);
        std::shared_ptr<CRawImageFile> file =
            fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(record->FileSpec, true) : nullptr;
        if (file == nullptr || !BatchKind(file->GetKind(), true))
            continue;
        WaitForBackgroundFileWork();
        bool settingChanged = false, xmpChanged = false, ratingChanged = false;
        {
            CSettingsLock lock(fTaskManager.get());
            CRawImageFile::CTempOpen open(file.get(), false);
            if (open.Failed() || file->IsReadOnly()) {
                if (skippedList != nullptr)
                    skippedList->push_back(record->FileSpec);
                continue;
            }
            progress.Advance(file->GetBaseName(), i, n);
            file->ReloadMetadata();
            // The setting goes back where it was taken from, or the added one comes out; the
            // record keeps what it needs to do the opposite the next time.
            const int32_t selected = file->GetCurrentSettingIndex();
            // This test must come first, because AddedIndex keeps its value after an undo. With
            // AddedIndex 4, undo moves the setting into the record and sets RemovedIndex to 4;
            // redo puts it back at 4 and clears Setting, so the next run takes the second branch.
            if (record->Setting != nullptr && record->RemovedIndex >= 0) {
                const int32_t index = file->SetSetting(record->Setting, record->RemovedIndex);
                record->AddedIndex = index;
                record->RemovedIndex = -1;
                record->Setting = nullptr;
                settingChanged = index >= 0;
            } else if (record->AddedIndex >= 0) {
                record->Setting = file->TakeSetting(record->AddedIndex);
                record->RemovedIndex = record->Setting != nullptr ? record->AddedIndex : -1;
                settingChanged = record->Setting != nullptr;
            }
            if (settingChanged) {
                file->SetCurrentSettingIndex(record->SelectedIndex);
                record->SelectedIndex = selected;
                if (CImageCorrection* correction = file->GetCurrentSetting()->GetCorrection())
                    file->UpdateStoredPreview(*correction, nullptr, fImageData);
                if (file->GetKind() == CRawImageFile::kKindPlatformImage && fThumbnailHandler != nullptr)
                    fThumbnailHandler->RefreshFile(file->GetFileSpec());
            }
            if (record->XMPData != nullptr) {
                const std::string before =
                    file->GetXMPData() != nullptr ? file->GetXMPData()->GetPropertyString(kXMPRating) : "";
                record->XMPData = file->ExchangeXMPData(std::move(record->XMPData));
                // A file that had no XMP hands back null. An empty record takes its place, or the
                // next run would leave the XMP out.
                if (record->XMPData == nullptr)
                    record->XMPData = std::make_unique<CXMPData>();
                const std::string after =
                    file->GetXMPData() != nullptr ? file->GetXMPData()->GetPropertyString(kXMPRating) : "";
                xmpChanged = before != after;
            }
            // A negative value means the batch did not change the rating. Otherwise the two
            // ratings trade places.
            if (record->Rating >= 0) {
                const int32_t rating = file->GetRating();
                file->SetRating(record->Rating);
                record->Rating = rating;
                ratingChanged = true;
            }
            if (settingChanged || record->XMPData != nullptr || ratingChanged)
                file->Write();
        }
        bool renamed = false;
        if (!record->OldName.empty() && fThumbnailHandler != nullptr) {
            const std::string name = file->GetBaseName();
            if (fThumbnailHandler->RenameFile(file, record->OldName, true) == 0) {
                // Changed only after a successful rename: the record then holds the name to return
                // to and the path where the file is now.
                record->OldName = name;
                record->FileSpec = file->GetFileSpec();
                renamed = true;
            }
        }
        // The current and the compare image are reloaded only for a changed setting, not for XMP,
        // a rating or a name alone.
        if (settingChanged || xmpChanged || ratingChanged || renamed)
            NotifyBatchChange(file, settingChanged, xmpChanged, ratingChanged, settingChanged, settingChanged,
                              false);
        anyXMPChanged = anyXMPChanged || xmpChanged;
        result = 0;
    }
    if (anyXMPChanged && fRawFileController != nullptr)
        fRawFileController->NotifyListeners(kSeveralXMPChanged, CFileSpec(), nullptr, this);
    return result;
}

// Compares the current correction with each selected file, tool by tool, and returns a bit for
// every tool in which at least one file differs. With no current image or correction the result is
// 0.
uint32_t CCaptureFlow::GetToolDifferences(uint32_t toolMask)
{
    // A positive even "debugKeyCoder" would log every key of every comparison.
    double keyCoder = 0;
    const bool quietKeyCoder = gDebugManager != nullptr && gDebugManager->LookupValue("debugKeyCoder", keyCoder) &&
                               keyCoder > 0 && std::fmod(keyCoder, 2.0) == 0;
    // The key is taken out for the duration and put back at the end, so an early return between
    // the two would lose the user's value. A value of 4 is silenced this way, 3 is not.
    if (quietKeyCoder)
        gDebugManager->RemoveKey("debugKeyCoder", false);
    uint32_t requested = toolMask;
    bool currentLensKnown = false;
    CImageCorrection* currentCorrection = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    uint32_t found = 0;
    if (HasCurrentImage() && currentCorrection != nullptr && fThumbnailHandler != nullptr) {
        // This removes the lens tool as well, which is why the lens is identified only in the
        // other branch.
        if (fHasStoredTemperature)
            requested &= ~kPlatformTools;
        else if ((requested & (1u << kLensTool)) != 0 && fCurrentRawDescription != nullptr)
            currentLensKnown = LensIdentified(fCurrentRawDescription);
        const int32_t first = fThumbnailHandler->GetFirstSelectedIndex();
        const int32_t last = fThumbnailHandler->GetLastSelectedIndex();
        // Stops as soon as every requested tool has been found to differ. A negative first index
        // means there is no selection, and the loop does not start.
        for (int32_t index = first; first >= 0 && index <= last && found != requested; ++index) {
            std::shared_ptr<CRawImageFile> file = fThumbnailHandler->GetFileAtIndex(index);
            if (file == nullptr || !file->IsSelected() || !BatchKind(file->GetKind(), true))
                continue;
            const bool platform = file->GetKind() == CRawImageFile::kKindPlatformImage;
            const bool bothLensesKnown = (requested & (1u << kLensTool)) != 0 && currentLensKnown &&
                                         LensIdentified(file->GetRawDescription());
            std::shared_ptr<CImageSetting> own = file->GetCurrentSetting();
            CImageCorrection* ownCorrection = own != nullptr ? own->GetCorrection() : nullptr;
            if (ownCorrection == nullptr)
                continue;
            for (int32_t tool = 0; tool < 16; ++tool) {
                const uint32_t bit = 1u << tool;
                // A tool already found needs no second look, which leaves fewer comparisons with
                // each further file.
                if ((requested & bit) == 0 || (found & bit) != 0 || (platform && (kPlatformTools & bit) != 0))
                    continue;
                // Two scratch settings receive just this tool's part, so other differences between
                // the images cannot affect the result.
                CImageSetting selected, current;
                selected.CopySetupPartFrom(*ownCorrection, tool);
                current.CopySetupPartFrom(*currentCorrection, tool);
                if (tool == kLensTool && !bothLensesKnown) {
                    // Lens type, aperture and distance mean something only if both lenses are
                    // known. Giving both sides the same values takes these three out of the
                    // comparison while the rest of the lens part still counts.
                    for (CImageSetting* s : {&selected, &current}) {
                        if (CImageCorrection* c = s->GetCorrection()) {
                            c->VLensType = -1;
                            c->LensAperture = 0;
                            c->VLensDistance = 0;
                        }
                    }
                }
                if (selected.CompareSetupPart(current, tool, "SelectedFile", "CurrentTool", nullptr) != 0)
                    found |= bit;
            }
        }
    }
    if (quietKeyCoder)
        gDebugManager->SetValue("debugKeyCoder", false, keyCoder);
    return found;
}

// Overwrites the file's selected history entry with the setting being edited, so the history does
// not grow. Returns -1 without a current image, its file or image data.
int32_t CCaptureFlow::StoreCurrentSettingInCurrentFile()
{
    std::shared_ptr<CRawImageFile> file =
        HasCurrentImage() && fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(fCurrentFile, true)
                                                          : nullptr;
    if (file == nullptr || fImageData == nullptr)
        return -1;
    auto entry = std::make_shared<CHistoryEntry>();
    fImageData->InitImageSetting(entry, nullptr, nullptr);
    entry->SetCreated(GetCurrentDateTime());
    entry->SetAction(kStoredHistoryKind);
    std::shared_ptr<CImageSetting> current = file->GetCurrentSetting();
    // The replacement keeps the names of the entry it displaces, as only the values are meant to
    // change.
    if (current != nullptr) {
        entry->SetAutoName(current->GetAutoName());
        entry->SetName(current->GetName());
    }
    // Comes before the lock for the same reason as in the batch: the tasks waited for need that
    // mutex themselves.
    WaitForBackgroundFileWork();
    {
        CSettingsLock lock(fTaskManager.get());
        file->ReplaceSetting(file->GetCurrentSettingIndex(), entry);
        file->Write();
    }
    fThumbnailHandler->UpdateThumbnail(fCurrentFile, false, false, -1);
    fThumbnailHandler->RefreshFile(fCurrentFile);
    return 0;
}

// Adds the edited setting as a further history entry, where StoreCurrentSettingInCurrentFile
// replaces the selected one. The result is that of AddSettingToFile, or -1 if there is nothing to
// store.
int32_t CCaptureFlow::AppendCurrentSettingToCurrentFile()
{
    if (!HasCurrentImage() || fImageData == nullptr)
        return -1;
    auto entry = std::make_shared<CHistoryEntry>();
    fImageData->InitImageSetting(entry, nullptr, nullptr);
    entry->SetAction(kStoredHistoryKind);
    entry->SetName(fImageData->GetCurrentSettingName(true));
    return AddSettingToFile(fCurrentFile, *entry, true, nullptr);
}

// Renews the thumbnail only; the file itself is neither read again nor written here.
void CCaptureFlow::RefreshOneFile(const CFileSpec& file)
{
    if (fThumbnailHandler != nullptr)
        fThumbnailHandler->UpdateThumbnail(file, false, false, -1);
}

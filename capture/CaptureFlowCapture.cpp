// Taking a new capture into its raw file and completing the file: its first setting, XMP
// date, film curve, GPS position, preview and write-back, then announcing it and, when it is
// to be shown, making it the current image.

#include "capture/CaptureFlow.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "camera/control/CameraProxy.h"
#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "core/image/ImageBuffer.h"
#include "core/metadata/GPSHelper.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/CaptureNameHandler.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/Preferences.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "core/records/SourceInfo.h"
#include "processing/core/CameraPreviewCorrection.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kCaptureErrorGroup = "CaptureError";
constexpr const char* kImageStatusGroup = "ImageStatus";
// The extension of captures named by the flow itself.
constexpr const char* kCaptureExtension = ".fff";
// Previews of a side outside 21..4999 skip the dark test.
constexpr int32_t kDarkTestMin = 21, kDarkTestMax = 4999;

// An empty path and any stat failure count as "not there". ChooseCaptureFile uses the answer to
// decide whether a file is new, and Capture may delete a new one again after a failure.
bool FileExistsAt(const std::string& path)
{
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

// Takes the index plus one so that 0 can mean "nothing to say": 8 shows message 7 of the group,
// while 0 and negative values show none.
void ShowCaptureMessage(const char* group, int32_t indexPlusOne)
{
    if (indexPlusOne <= 0 || gMessageFactory == nullptr)
        return;
    gMessageFactory->ShowAlert(group, indexPlusOne - 1);
}

// Whether one of the types is a double-size capture (16- or 6-shot) and the other not.
bool SizeClassChanges(int32_t a, int32_t b)
{
    // The two types are compared separately, so going from sixteen-shot to six-shot counts as a
    // change too. Single-shot to four-shot does not.
    return (a == CCaptureFlow::kSixteenShot) != (b == CCaptureFlow::kSixteenShot) ||
           (a == CCaptureFlow::kSixShot) != (b == CCaptureFlow::kSixShot);
}

// The picture header of what the camera reports while it builds a capture; the rest of the
// header stays at its defaults.
sPictureHeader HeaderOf(const sCaptureDescription& description)
{
    sPictureHeader header;
    header.exposureNumerator = int16_t(description.shutterNumerator);
    header.exposureDenominator = description.shutterDenominator;
    header.fNumberTimes10 = int16_t(description.fNumberTimes10);
    header.focalLength = description.focalLength;
    header.cameraModelCode = uint32_t(description.bodyType);
    header.imageIdHigh = int32_t(description.serialNumber);
    for (int c = 0; c < 3; ++c)
        header.whiteBalanceGains[c] = description.gains[c];
    header.sensorType = uint32_t(description.sensorType);
    header.backType = uint32_t(description.sensorUnitType);
    header.fNumberPacked = int32_t(description.aperture);
    header.irFilter = uint32_t(description.irType);
    header.shotCount = description.shotCount;
    return header;
}

// Sensors whose diagonal exceeds this take the automatic crop of lenses that ask for it.
constexpr double kAutoCropMinDiagonalMm = 61.4;

// The correction's adjustment layers resized, and kept, to the file's image (nothing while
// its size is not known).
void ResizeLayersToFile(CImageCorrection& correction, CRawImageFile& file)
{
    int32_t width = 0, height = 0;
    if (correction.AdjustmentLayers && file.GetImageSize(width, height) && width > 0 && height > 0)
        correction.AdjustmentLayers->Resize(uint32_t(width), uint32_t(height));
}

// AdaptToImage for a capture: dust spots of another camera or outside the image go, the
// adjustment layers are resized and kept (the correction's own sizing would drop them).
void AdaptCorrectionToCapture(CImageCorrection& correction, int32_t width, int32_t height, int32_t orientation,
                              const std::string& serial)
{
    // The layers are moved out so that AdaptToImage finds none to drop, and they have to be put
    // back before the resize. A negative side is raised to 0 there, because -1 cast to unsigned
    // would become 4294967295.
    std::shared_ptr<CAdjustmentLayerList> layers = std::move(correction.AdjustmentLayers);
    correction.AdaptToImage(width, height, orientation, serial);
    correction.AdjustmentLayers = std::move(layers);
    if (correction.AdjustmentLayers)
        correction.AdjustmentLayers->Resize(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)));
}

}  // namespace

// Fills in the capture's lens without overriding a choice already made. A VLensType of -1 takes
// the found lens, while any other value stays: with 12 set and lens 30 found, 12 is used. For the
// aperture the camera wins, and -1 keeps the value of the correction. With changeCurrent false,
// current is only read and the result goes to the file alone.
void CCaptureFlow::ApplyCaptureLens(int32_t lensIndex, int32_t cameraAperture, CImageCorrection& current,
                                    CImageCorrection* fileCurrent, bool changeCurrent)
{
    if (lensIndex < 0)
        return;
    const int32_t lens = current.VLensType == -1 ? lensIndex : current.VLensType;
    const int32_t aperture = cameraAperture != -1 ? cameraAperture : current.LensAperture;
    if (changeCurrent) {
        current.VLensType = lens;
        current.LensAperture = aperture;
    }
    if (fileCurrent != nullptr) {
        fileCurrent->VLensType = lens;
        fileCurrent->LensAperture = aperture;
    }
}

// Reads lens and aperture from the file's raw description. An unknown lens changes nothing at all;
// an unknown aperture is handed on as -1, which lets the correction's own value stand.
void CCaptureFlow::UpdateCaptureLens(CRawImageFile& file, CImageCorrection& correction, bool show)
{
    std::shared_ptr<sRawDescription> description = file.GetRawDescription();
    int32_t index = -1;
    if (!GetVLensType(index, description.get()) || index < 0)
        return;
    int32_t aperture = -1;
    if (!GetLensAperture(aperture, description.get()))
        aperture = -1;
    std::shared_ptr<CImageSetting> current = file.GetCurrentSetting();
    ApplyCaptureLens(index, aperture, correction, current ? current->GetCorrection() : nullptr, show);
}

// Fits the crop and the dust spots to the image of the new file, each under its own conditions.
// The file's setting 0 is the entry that SetInitialSetting made current, so that has to run first.
void CCaptureFlow::FitCaptureToImage(CRawImageFile& file, bool show)
{
    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    CImageDescription* description = fImageData != nullptr ? fImageData->GetCurrentDescription() : nullptr;
    std::shared_ptr<CImageSetting> first = file.GetSetting(0);
    int32_t width = 0, height = 0;
    // Without the image's size neither the crop nor the spots can be fitted to it.
    if (!file.GetImageSize(width, height) || width <= 0 || height <= 0)
        return;
    std::shared_ptr<sRawDescription> described = file.GetRawDescription();
    CPreferences* preferences = Preferences();
    // An automatic crop is made only when no crop is set, the preference is on, the lens asks for
    // it and the sensor is large enough. A sensor of 44 x 33 mm has a diagonal of 55 mm and gets
    // none; one of 53.4 x 40 mm has about 66.7 mm and passes the 61.4 mm limit.
    if (description != nullptr && description->HasNoRelativeCrop() && preferences != nullptr &&
        preferences->GetAutoCropZRM() && fCameraProxy != nullptr &&
        GetSensorDiagonal(fCameraProxy->deviceInfo.sensorType).first > kAutoCropMinDiagonalMm &&
        IsLensAutoCropFlagSet(described.get())) {
        const CTemplateRect<double> crop = MakeAutomaticRelativeCrop(kAutoCropMargin, nullptr, width, height);
        description->RelativeCrop = crop;
        // The file's entry holds a copy of the description made before this crop existed, so it
        // needs the crop written separately.
        if (first && first->GetDescription() != nullptr)
            first->GetDescription()->RelativeCrop = crop;
    }
    if (correction != nullptr && !correction->DustPoints.empty()) {
        const int32_t orientation = file.GetSensorRelativeOrientation();
        const std::string serial = GetCameraSerialNumber(described.get());
        if (first && first->GetCorrection() != nullptr)
            AdaptCorrectionToCapture(*first->GetCorrection(), width, height, orientation, serial);
        // The live correction belongs to the image on screen. For a capture that is not shown only
        // the file's copy is adapted, and the shown image keeps its spots.
        if (show)
            AdaptCorrectionToCapture(*correction, width, height, orientation, serial);
    }
}

// Turns the camera's report into the two records the capture needs: fCaptureInfo, from which
// UpdateCaptureRawDescription builds its description, and fSourceInfo, which
// WriteCaptureSourceInfo uses for the file. A null report clears fSourceInfo but leaves
// fCaptureInfo as it was.
void CCaptureFlow::UpdateCaptureSourceInfo(const sCaptureDescription* description, int32_t type)
{
    fSourceInfo.reset();
    if (description == nullptr)
        return;
    fSourceInfo = std::make_unique<CSourceInfo>();
    fSourceInfo->SetSourceType(CSourceInfo::kCameraRaw);
    fSourceInfo->SetHostRevision(GetVersionString());
    const double scale = fCameraProxy != nullptr ? fCameraProxy->GetSensorFactor(-1) : 1.0;
    fCaptureInfo = std::make_shared<CRawCaptureInfo>(HeaderOf(*description), scale);
    CRawImageBufferInfo& buffer = fCaptureInfo->GetBufferInfo();
    // Here the reported number of shots decides the type: 4 and 5 both give four-shot, 6 and 7
    // six-shot. A number not listed leaves the type undecided, and the default branch below then
    // keeps the counts as reported.
    if (type == kTypeFromBuffer) {
        switch (buffer.GetShotCount()) {
        case 1: type = kSingleShot; break;
        case 4: case 5: type = kFourShot; break;
        case 6: case 7: type = kSixShot; break;
        case 16: type = kSixteenShot; break;
        default: break;
        }
    }
    switch (type) {
    // A single shot sets only the component count. The multi-shot types also overwrite the shot
    // count, so a report of 5 shots ends as 4 shots with 4 components.
    case kSingleShot: buffer.SetComponentCount(1); break;
    case kFourShot: buffer.SetShotCount(4); buffer.SetComponentCount(4); break;
    case kSixteenShot: buffer.SetShotCount(16); buffer.SetComponentCount(16); break;
    case kSixShot: buffer.SetShotCount(6); buffer.SetComponentCount(6); break;
    default:
        if (type != kTypeFromBuffer || buffer.GetComponentCount() != 0)
            DebugLog("Capturetype =%d shots=%d components=%d", type, buffer.GetShotCount(),
                     buffer.GetComponentCount());
        break;
    }
    // The copy is taken after the switch because buffer refers into fCaptureInfo; an earlier copy
    // would miss the corrected counts.
    fSourceInfo->SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(*fCaptureInfo));
}

// UpdateCaptureSourceInfo must have run before, as it creates fCaptureInfo; without it this
// returns and a description already there stays. Otherwise an older description is logged and
// replaced.
void CCaptureFlow::UpdateCaptureRawDescription()
{
    if (fCaptureRawDescription != nullptr)
        DebugLog("CCaptureFlow::UpdateCaptureRawDescription() non-null");
    if (fCaptureInfo == nullptr)
        return;
    fCaptureRawDescription = std::make_shared<sRawDescription>(nullptr, fCaptureInfo.get());
}

// Merges the file's own source record with the one the flow prepared. The file's record is the
// base if it has one, but source type and host revision come from the flow. With neither record
// nothing is written, and a failed write is only logged, so the capture goes on.
void CCaptureFlow::WriteCaptureSourceInfo(CRawImageFile& file)
{
    CSourceInfo* own = file.GetSourceInfo();
    if (own == nullptr && fSourceInfo == nullptr)
        return;
    // Works on a copy, so the record held by the file or the flow is not changed by the merge
    // itself.
    CSourceInfo info = own != nullptr ? *own : *fSourceInfo;
    if (fSourceInfo != nullptr) {
        // The reported capture info stands in only for a file whose raw data came without one.
        if (info.GetRawCaptureInfo() == nullptr && fSourceInfo->GetRawCaptureInfo() != nullptr)
            info.SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(*fSourceInfo->GetRawCaptureInfo()));
        info.SetSourceType(fSourceInfo->GetSourceType());
        info.SetHostRevision(fSourceInfo->GetHostRevision());
    }
    if (file.WriteSourceInfo(&info) != 0)
        DebugTrace("Warning! CCaptureFlow::Capture() the source information of %s was not written",
                   file.GetFileSpec().GetFullPath().c_str());
    // The write-back builds the record again from the raw header, whose host revision is then
    // the version text; a revision the camera side wrote stays.
    if (fSourceInfo != nullptr && file.GetHostRevision().empty())
        file.SetHostRevision(fSourceInfo->GetHostRevision().c_str());
}

// The fix stays in force for later captures. CompleteCapture uses it only when the camera gave no
// valid fix and the file has no position yet.
void CCaptureFlow::SetFixedGPS(const sGPSFix& fix)
{
    fFixedGPS = fix;
}

// Builds a setting from the live image data and compares it with fCurrentSetting, the state kept
// as the baseline. Without a current image, a baseline or image data there is nothing to lose, so
// the answer is false.
bool CCaptureFlow::CurrentSettingDiffers()
{
    if (!HasCurrentImage() || !fCurrentSetting || fImageData == nullptr)
        return false;
    std::shared_ptr<CImageSetting> now = fImageData->InitImageSetting(nullptr, nullptr, nullptr);
    return now && now->CompareSettings(*fCurrentSetting, "Default", "Current", nullptr, nullptr, true) != 0;
}

// Returns false only when the user cancels. True therefore does not mean that the settings were
// stored: they may be unchanged, discarded or not writable. The saved flag is the one that tells,
// and it becomes true only after a successful write.
bool CCaptureFlow::AskToSaveSettings(bool* saved)
{
    if (saved != nullptr)
        *saved = false;
    CPreferences* preferences = Preferences();
    // Without preferences the adjustments are saved without asking.
    const int32_t flow = preferences != nullptr ? preferences->GetAdjustmentsFlow() : kAdjustmentsAlways;
    if (flow == kAdjustmentsNever || !CurrentSettingDiffers())
        return true;
    if (flow == kAdjustmentsAsk) {
        // The 0 is the answer when no message can be shown; it is neither cancel (-1) nor save
        // (1), so the flow goes on without saving.
        int answer = 0;
        if (gMessageFactory != nullptr) {
            const std::string text = gMessageFactory->GetMessage("Alert", 23);
            const std::string save = gMessageFactory->GetMessage("Button", 7);
            const std::string discard = gMessageFactory->GetMessage("Button", 8);
            const std::string cancel = gMessageFactory->GetMessage("Button", 1);
            answer = gMessageFactory->AlertWithButtons(text.c_str(), "", save.c_str(), discard.c_str(), cancel.c_str());
        }
        if (answer == -1)
            return false;
        if (answer != 1)
            return true;
    } else if (flow != kAdjustmentsAlways) {
        return true;
    }
    if (fImageData == nullptr)
        return true;
    CImageCorrection* correction = fImageData->GetCurrentCorrection();
    CImageDescription* description = fImageData->GetCurrentDescription();
    const std::string name = fImageData->GetCurrentSettingName(true);
    // The entry gets its own copies of the correction and description, so the live ones can change
    // while the entry stays as it was saved.
    CHistoryEntry entry(kHistoryActionKept, std::string(), name,
                        correction != nullptr ? std::make_unique<CImageCorrection>(*correction) : nullptr,
                        description != nullptr ? std::make_unique<CImageDescription>(*description) : nullptr);
    entry.SetName(name);
    if (AddSettingToFile(fCurrentFile, entry, false, nullptr) == 0 && saved != nullptr)
        *saved = true;
    return true;
}

ResultCode CCaptureFlow::CheckCaptureSpace()
{
    // Without a thumbnail handler the free space is not known, and 20,000,000 kB is assumed so
    // that the capture is not held up.
    uint64_t freeKilo = fThumbnailHandler != nullptr ? fThumbnailHandler->GetCaptureFolderSpace() : 20000000;
    // The shift turns bytes into kB, with 100 kB added as reserve. For 104,857,600 expected bytes
    // this gives 102,400 + 100 = 102,500 kB.
    uint64_t needed = (fExpectedRawBytes >> 10) + 100;
    if (freeKilo < needed) {
        DebugTrace("Warning! CCaptureFlow::CheckCaptureSpace() %llu kB free, %llu kB needed",
                   static_cast<unsigned long long>(freeKilo), static_cast<unsigned long long>(needed));
        return -9;
    }
    if (fThumbnailHandler != nullptr && fThumbnailHandler->IsCaptureFolderReadOnly())
        return -9;
    return 0;
}

// An empty result means that there is no capture folder; ChooseCaptureFile then fails. A negative
// recent index means no choice was stored, and the first folder of the list is tried.
CFileSpec CCaptureFlow::CaptureFolder() const
{
    CPreferences* preferences = Preferences();
    if (preferences == nullptr)
        return {};
    int32_t index = preferences->GetLastRecent(CPreferences::kCaptureList);
    if (index < 0)
        index = 0;
    std::optional<CFileSpecPersistentMac> folder =
        preferences->GetListFolder(CPreferences::kRecentGroup, CPreferences::kCaptureList, size_t(index));
    if (!folder)
        return {};
    return CFileSpec(folder->GetFullPath().c_str(), false);
}

// Tries three sources in order: a file already announced, a name from the browser, and a file
// created here. It sets fCaptureFile, and created tells whether this attempt brings the file into
// being; Capture deletes the file after a failure only if it does.
bool CCaptureFlow::ChooseCaptureFile(std::string& message, bool& created)
{
    created = false;
    message.clear();
    if (fThumbnailHandler != nullptr) {
        CFileSpec announced = fThumbnailHandler->GetNewestAnnounced();
        if (!announced.GetFullPath().empty()) {
            fCaptureFile = announced;
            return true;
        }
        CFileSpec browserFile = fThumbnailHandler->NewCaptureFileName(message);
        if (!browserFile.GetFullPath().empty()) {
            fCaptureFile = browserFile;
            // The browser may return the name of a file that exists already. Such a file does not
            // count as created here, so a failed capture leaves it in place.
            created = !FileExistsAt(browserFile.GetFullPath());
            return true;
        }
    }
    // Without a browser naming it the flow names the file itself, by creating it, so that no
    // other writer can take the same name.
    CFileSpec folder = CaptureFolder();
    if (folder.GetFullPath().empty()) {
        DebugTrace("Error! CCaptureFlow::Capture() no capture folder");
        // Clearing the name keeps the steps after a failure from acting on the file of the
        // previous capture.
        fCaptureFile = CFileSpec();
        return false;
    }
    fCaptureFile = CreateUniqueCaptureFile(*fCaptureNameHandler, folder, kCaptureExtension, &message);
    // The empty file exists from here on, so Capture has to remove it if the space check or the
    // camera fails.
    created = !fCaptureFile.GetFullPath().empty();
    return created;
}

// Gives the new file its first history entry, made from copies of the live correction and
// description, or from default ones if there are none. The changes made to the entry here do not
// reach the image on screen.
void CCaptureFlow::SetInitialSetting(CRawImageFile& file, int32_t firstCapture)
{
    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    CImageDescription* description = fImageData != nullptr ? fImageData->GetCurrentDescription() : nullptr;
    std::string name = fImageData != nullptr ? fImageData->GetCurrentSettingName(true) : std::string();
    auto entry = std::make_shared<CHistoryEntry>(
        CHistoryEntry::kApplySetting, std::string(), name,
        correction != nullptr ? std::make_unique<CImageCorrection>(*correction) : std::make_unique<CImageCorrection>(),
        description != nullptr ? std::make_unique<CImageDescription>(*description)
                               : std::make_unique<CImageDescription>());
    entry->SetName(name);
    entry->SetReferenceSettingName(name);
    // The file fits the entry to its image, which would drop layers of another size.
    if (CImageCorrection* own = entry->GetCorrection())
        ResizeLayersToFile(*own, file);
    // The time is read once, so the created, modified and file dates agree exactly.
    CDateTime now = GetCurrentDateTime();
    entry->SetCreated(now);
    entry->SetModified(now);
    file.SetFileDate(now);
    file.SetSetting(entry, -1);
    file.SetCurrentSettingIndex(0);
    CPreferences* preferences = Preferences();
    if (firstCapture == 1 && preferences != nullptr && fCameraProxy != nullptr &&
        fCameraProxy->GetRealBodyType() <= 14) {
        // A default level of 3 is stored as rating 0; any other level is stored as it is, so 2
        // stays 2.
        int32_t level = preferences->GetDefaultApprovalLevel();
        file.SetRating(level == 3 ? 0 : level);
    }
}

// Puts the XMP preset, if there is one, and the capture date into the file. The data object is
// made only when one of them needs it; with neither, the file's XMP is left untouched. The date is
// set after the preset is read, so it takes the place of a date in the preset.
void CCaptureFlow::SetCaptureXMP(CRawImageFile& file, bool setDate)
{
    std::string preset = GetXMPPreset(false);
    std::unique_ptr<CXMPData> xmp;
    if (!preset.empty()) {
        xmp = std::make_unique<CXMPData>();
        xmp->ReadData(preset.data(), uint32_t(preset.size()));
    }
    CDateTime date;
    if (setDate && file.GetDateTime(date)) {
        if (!xmp)
            xmp = std::make_unique<CXMPData>();
        char text[64];
        std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d", date.GetYear(), date.GetMonth(),
                      date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond());
        std::string value = text;
        int offset = date.GetGMTOffset();
        if (offset != CDateTime::kNoGMTOffset) {
            char zone[16];
            // The offset is in seconds and the sign is printed separately, hence the absolute
            // value. For -12600 this gives 210 minutes and the text "-03:30". A date without a
            // known offset gets no zone at all.
            int minutes = std::abs(offset) / 60;
            std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
            value += zone;
        }
        xmp->SetPropertyString(kXMPDateCreated, value);
    }
    if (!xmp)
        return;
    file.SetXMPData(*xmp);
    if (file.WriteXMP(false) != 0)
        DebugTrace("Warning! CCaptureFlow::Capture() the XMP data of %s was not written",
                   file.GetFileSpec().GetFullPath().c_str());
}

// Works out the gains for the next exposure and gives the same three values to the camera, the
// preferences and fCurrentGains. It also stores the sensor type and colour setup, which
// TakeCameraWhiteBalance needs afterwards, so this has to run first.
void CCaptureFlow::SendCaptureWhiteBalance()
{
    if (fCameraProxy == nullptr)
        return;
    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    CPreferences* preferences = Preferences();
    fCameraSensorType = fCameraProxy->deviceInfo.sensorType;
    fCameraColourSetup = fCameraProxy->deviceInfo.irType;
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    const uint32_t sensor = static_cast<uint32_t>(fCameraSensorType);
    double gains[3] = {1.0, 1.0, 1.0};
    // Without a usable temperature the gains stored in the preferences are used. If the first of
    // them is below 0.1 they count as not set and are computed for 5000 K and tint 0, and if that
    // fails too all three become 1.0. Without preferences the starting values of 1.0 stay.
    if (correction == nullptr || correction->ColorTemperature < 1) {
        if (preferences != nullptr)
            preferences->GetCameraGains(gains[0], gains[1], gains[2]);
        if (gains[0] < 0.1 &&
            (service == nullptr || !service->CalculateGainsFromTemperature(sensor, fCameraColourSetup, 5000, 0, gains)))
            gains[0] = gains[1] = gains[2] = 1.0;
    } else if (service == nullptr ||
               !service->CalculateGainsFromTemperature(sensor, fCameraColourSetup, correction->ColorTemperature,
                                                       correction->Tint, gains)) {
        DebugTrace("Warning! CCaptureFlow::Capture() no gains for %d K", correction->ColorTemperature);
        // A failed calculation may have left some values changed, so all three are reset together.
        gains[0] = gains[1] = gains[2] = 1.0;
    }
    fCameraProxy->SetPreviewGains(gains[0], gains[1], gains[2]);
    if (preferences != nullptr)
        preferences->SetCameraGains(gains[0], gains[1], gains[2]);
    std::copy(gains, gains + 3, fCurrentGains);
}

// Runs after the exposure and turns the gains the camera applied back into temperature and tint
// for the live correction. Without a correction, a service or a matching temperature the
// correction stays as it is, though fCurrentGains has the camera's values by then.
void CCaptureFlow::TakeCameraWhiteBalance()
{
    if (fCameraProxy == nullptr || !fCameraProxy->GetUseCameraGains())
        return;
    // The preview hand-over record holds the gains the camera applied; without one the camera
    // recorded none and the correction keeps its balance.
    double gains[3] = {0, 0, 0};
    fCameraProxy->GetPreviewGains(gains[0], gains[1], gains[2]);
    // Written as a negated test so that a NaN gain is refused as well, since each comparison with
    // NaN is false.
    if (!(gains[0] > 0 && gains[1] > 0 && gains[2] > 0))
        return;
    std::copy(gains, gains + 3, fCurrentGains);
    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
    double kelvin = 0, offset = 0;
    if (correction == nullptr || service == nullptr ||
        !service->CalculateTemperatureFromGains(fCameraSensorType, fCameraColourSetup, gains, kelvin, offset, true)) {
        DebugTrace("Warning! CCaptureFlow::Capture() no temperature for the camera's gains");
        return;
    }
    // Adding 0.5 before the cut rounds to the nearest kelvin: 5499.6 becomes 5500.
    correction->ColorTemperature = static_cast<int32_t>(kelvin + 0.5);
    correction->Tint = offset;
}

// Copies the preview to two places that are independent of each other: the image data's preview
// buffer, which is resized to fit, and the camera image, which must already have the same size. A
// preview with too few samples is refused before either is touched.
void CCaptureFlow::CopyPreviewToCameraImage(CRawImageFile& file, const std::vector<uint16_t>& preview,
                                            int32_t width, int32_t height)
{
    const size_t samples = size_t(width) * size_t(height) * 3;
    if (preview.size() < samples)
        return;
    CImageBuffer* held = fImageData != nullptr ? fImageData->GetPreviewImageBuffer() : nullptr;
    if (held != nullptr) {
        if (held->SetSize(width, height))
            std::copy_n(preview.data(), samples, held->GetBuffer());
        else
            DebugTrace("Warning! CCaptureFlow::Capture() the preview (%d x %d) has no room in the image data",
                       width, height);
    }
    CRawImageBuffer* raw = fCameraImage != nullptr ? fCameraImage->GetRawImageBuffer() : nullptr;
    if (raw == nullptr)
        return;
    // The orientation is set before the sizes are compared, so it also holds when the pixels are
    // not copied.
    raw->SetOrientation(double(file.GetOrientation()));
    uint16_t* pixels = nullptr;
    int32_t shownWidth = 0, shownHeight = 0;
    raw->GetPreview(&pixels, &shownWidth, &shownHeight);
    if (pixels == nullptr || shownWidth != width || shownHeight != height) {
        DebugTrace("preview size does not match");
        return;
    }
    std::copy_n(preview.data(), samples, pixels);
}

// Corrects the preview in place with the live correction and description. The caller's buffer
// changes only after a result of the same size with three samples per pixel has come back; in
// other cases the stored preview is kept.
void CCaptureFlow::CorrectCapturePreview(const std::shared_ptr<CRawImageFile>& file, std::vector<uint16_t>& preview,
                                         int32_t width, int32_t height)
{
    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    CImageDescription* description = fImageData != nullptr ? fImageData->GetCurrentDescription() : nullptr;
    if (correction == nullptr)
        return;
    auto wrapped = std::make_shared<CBufferedImage>(uint32_t(width), uint32_t(height), 3, 0, preview.data(), false);
    // Without the render parameters' filler the correction gives nothing (logged) and the
    // stored preview is kept as it is.
    std::shared_ptr<CBufferedImage> corrected = CameraPreviewCorrection::CorrectPreview(
        wrapped, file, nullptr, correction, description, fImageData->GetColorManager(), kProcessCategoryDefault);
    if (!corrected || corrected->fWidth != uint32_t(width) || corrected->fHeight != uint32_t(height) ||
        corrected->fSamplesPerPixel != 3)
        return;
    // Copied row by row, since the rows of the corrected image need not follow each other
    // directly. In preview they do: with a width of 400, row 2 starts at sample 2 * 400 * 3 =
    // 2400.
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(corrected->GetPixelPtr(0, y), size_t(width) * 3, preview.data() + size_t(y) * size_t(width) * 3);
}

// Picks the file, checks the space, sends the white balance, takes the exposure, opens the result
// and lets CompleteCapture finish it. The result is 0 on success; -9 means no file name or no
// space, -1 also covers a missing camera proxy and an invalid raw file. previewShown may be null.
int32_t CCaptureFlow::Capture(int32_t type, bool* previewShown)
{
    const uint32_t startClock = fCameraProxy != nullptr ? GetProcessClockMilliseconds() : 0;
    if (previewShown != nullptr)
        *previewShown = true;
    int forced = 0;
    // The debug key acts on four-shot captures only: 6 turns them into six-shot, 16 into
    // sixteen-shot, and other values leave them alone.
    if (type == kFourShot && gDebugManager != nullptr && gDebugManager->LookupInt("ForceMicro", forced))
        type = forced == 6 ? kSixShot : forced == 16 ? kSixteenShot : kFourShot;
    fAngleOfView = 55.0;
    // Cancelling the save question does not stop the capture. It is taken all the same but not
    // shown, so the current image and its unsaved adjustments stay on screen.
    bool show = ShouldShowNewCapture() ? AskToSaveSettings(nullptr) : false;
    // The folder is not watched while the file is being written. The answer is kept so that the
    // watch is switched on again later only if it was on before.
    bool wasWatching = fThumbnailHandler != nullptr && fThumbnailHandler->UnSubscribeFolder();

    fSingleShotPreview = type == kSingleShotPreview;
    CImageDescription* description = fImageData != nullptr ? fImageData->GetCurrentDescription() : nullptr;
    // Compares with the type of the previous capture, so this must come before fCaptureType is
    // overwritten below. A crop made for the other image size would not fit.
    if (description != nullptr && SizeClassChanges(type, fCaptureType))
        description->SetCrop(0, 0, 0, 0);

    std::string message;
    bool created = false;
    bool dontShowPreview = !show;
    fImageStatus = 0;
    ResultCode result = ChooseCaptureFile(message, created) ? 0 : -9;
    fCaptureType = type;
    SetPreviewDecimation(2 * (show ? 1 : 0));
    if (result == 0)
        result = CheckCaptureSpace();

    if (result == 0) {
        if (fImageData != nullptr && fImageData->GetCurrentCorrection() != nullptr)
            ReadCaptureDefaults(*fImageData->GetCurrentCorrection());
        // The camera is asked for a plain single shot; that it serves as a preview is known only
        // to the flow, through fSingleShotPreview and fCaptureType.
        const int32_t handed = fSingleShotPreview ? kSingleShot : type;
        // Types 0, 1, 2 and 7 report to the flow's own progress, the others to that of the image
        // data. Without image data the flow's is used for all.
        CProgress* progress = (handed == 0 || handed == 1 || handed == 2 || handed == 7 || fImageData == nullptr)
                                  ? fProgress
                                  : fImageData->GetProgress();
        // Has to come before the exposure, as it hands the camera its gains and stores the sensor
        // type for the step back in TakeCameraWhiteBalance.
        SendCaptureWhiteBalance();

        int32_t captureId = 0;
        CPreferences* preferences = Preferences();
        const CFileSpec folder(fCaptureFile.GetParentPath().c_str(), false);
        sCaptureReport report;
        result = fCameraProxy != nullptr
                     ? fCameraProxy->Capture(uint32_t(handed), folder, fCaptureFile.ActualName(true), progress,
                                             preferences != nullptr ? preferences->GetFlashDelay() : 0, captureId,
                                             report)
                     : -1;
        fImageStatus = result == 0 ? report.imageStatus : 0;
        // Placed before SetInitialSetting, which copies the live correction: in this order the
        // temperature and tint of the camera's gains end up in the file's first entry.
        TakeCameraWhiteBalance();

        std::shared_ptr<CRawImageFile> file;
        if (result == 0) {
            file = std::make_shared<CRawImageFile>(fCaptureFile, false);
            if (file->IsOpenFailed() || !file->IsValid()) {
                DebugTrace("CCaptureFlow::Capture() the raw file was invalid");
                result = -1;
                // The camera side wrote it: what is there stays for the user to look at.
                created = false;
                file.reset();
            } else {
                SetInitialSetting(*file, 1);
            }
        }
        // The camera hides the previews of a burst but its last; a capture the flow does not
        // show is hidden as well.
        dontShowPreview = report.dontShowPreview || !show;
        if (previewShown != nullptr)
            *previewShown = !dontShowPreview;
        // The sequencer hears of success and failure alike, and it does so before the file is
        // completed.
        if (fCaptureSequencer != nullptr)
            fCaptureSequencer->OnCaptureDone(result != 0 ? kVarERROR : kVarOK);

        if (result != 0) {
            if (show) {
                fPreviewWidth = fPreviewHeight = 0;
                fLevelAngle = 360.0;
            }
            // Result -16 leaves the announcement in place. Other failures drop it, because
            // ChooseCaptureFile takes an announced file first and could meet the same failed one
            // again.
            if (result != -16 && fThumbnailHandler != nullptr) {
                fThumbnailHandler->DropNewestAnnounced();
                fThumbnailHandler->UpdateThumbnail(fCaptureFile, true, true, -1);
            }
            // Only a file this attempt made is removed: an announced capture the camera
            // delivered earlier, or a written file found invalid, is the user's data.
            if (created)
                unlink(fCaptureFile.GetFullPath().c_str());
        } else {
            CompleteCapture(file, !dontShowPreview);
        }
    } else if (created) {
        // Too little space (or a folder that takes no files): nothing is taken from the camera,
        // so its exposures stay there for a later try; the empty file named for it goes.
        unlink(fCaptureFile.GetFullPath().c_str());
    }

    if (wasWatching)
        fThumbnailHandler->SubscribeFolder();

    // The camera's -4 is reported here and turned into -16 unless fReportNotReady is set. As this
    // is one chain of branches, the changed result does not reach the general error message below;
    // with the flag set, -4 does.
    if (result == -4 && !fReportNotReady) {
        result = -16;
        ShowCaptureMessage(kCaptureErrorGroup, 7 + 1);
    } else if (result == 0) {
        ShowCaptureMessage(kImageStatusGroup, ImageStatusIndex(fImageStatus));
        if (fThumbnailHandler != nullptr) {
            fThumbnailHandler->UpdateThumbnail(fCaptureFile, true, true, -1);
            if (!dontShowPreview)
                fThumbnailHandler->SetCurrentFile(fCurrentFile);
        }
        // Must be set before ApplySetup, which adds this index to kHistorySetupBase and so selects
        // the first entry.
        fCurrentSettingIndex = 0;
        if (!message.empty() && gMessageFactory != nullptr)
            gMessageFactory->Alert(message.c_str());
        // A shown capture's first entry becomes the image data's selected setting. A capture
        // not shown leaves the shown image's selection, and the adjustments made on it, alone.
        if (!dontShowPreview && fImageData != nullptr)
            fImageData->ApplySetup(kHistorySetupBase + fCurrentSettingIndex);
        RefreshLoad(-1, 0);
    } else if (result != -16) {
        ShowCaptureMessage(kCaptureErrorGroup, CaptureErrorIndex(result));
        if (result == -2)
            PreviewNewFileShown(false);
    }
    (void)startClock;
    return result;
}

// Completes a valid raw file in a fixed order: metadata, film curve and source record, fitting and
// lens, preview, settings, then the announcement. A step that fails is logged where it is checked
// and does not stop the rest. With show set the file also becomes the current image.
void CCaptureFlow::CompleteCapture(const std::shared_ptr<CRawImageFile>& filePointer, bool show)
{
    CRawImageFile& file = *filePointer;
    SetPreviewDecimation(2);
    SetCaptureXMP(file, true);

    CImageCorrection* correction = fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    // Curve 4 is replaced by 2, and a missing correction counts as 4, so it ends as 2 as well.
    // Curve 6 is logged but used unchanged.
    int32_t filmCurve = correction != nullptr ? correction->FilmCurve : 4;
    if (filmCurve == 4)
        filmCurve = 2;
    else if (filmCurve == 6)
        DebugTrace("CCaptureFlow::Capture() filmCurve in imageCorr %d", filmCurve);
    file.KeepOpen();

    // The camera's newest fix, else the fixed position for a file that has none.
    sGPSFix newest;
    if (fCameraProxy != nullptr && fCameraProxy->HasGPSStack() && fCameraProxy->GetGPSStack() != nullptr) {
        sGPSFix fix;
        // Empties the stack, so no fix is left over for the next capture. The last one popped
        // counts; if it is not valid, the fixed position gets its chance.
        while (fCameraProxy->GetGPSStack()->Pop(fix))
            newest = fix;
    }
    if (newest.valid)
        file.WriteGPS(newest.latitude, newest.longitude, newest.altitude);
    else if (fFixedGPS.valid && file.GetGPS() == nullptr)
        file.WriteGPS(fFixedGPS.latitude, fFixedGPS.longitude, fFixedGPS.altitude);

    file.SetUngainedPreviewFlag(true);
    WriteCaptureSourceInfo(file);
    file.SetFilmCurve(filmCurve);
    // The crop and the spots need the file's raw description, which is built once: only now
    // that its film curve and source record are written.
    FitCaptureToImage(file, show);

    if (correction != nullptr)
        UpdateCaptureLens(file, *correction, show);

    // The size query takes no limits; the read then takes the size as its limits.
    int32_t width = INT32_MAX, height = INT32_MAX;
    bool fullRange = false;
    std::vector<uint16_t> shownPreview;
    // Called without a buffer, this only asks for the size. A failure or an empty size skips the
    // preview work, and the capture is completed without it.
    if (file.ReadPreviewImage(true, nullptr, width, height, fullRange, false, false) == 0 && width > 0 &&
        height > 0) {
        std::vector<uint16_t> preview;
        try {
            // If the memory is not there the preview stays empty, the read below is not tried, and
            // the file keeps the preview it has.
            preview.resize(size_t(width) * size_t(height) * 3);
        } catch (const std::bad_alloc&) {
            preview.clear();
        }
        // The read gets copies of the size, so it cannot alter the width and height that the
        // buffer was allocated for and that the later steps use.
        int32_t w = width, h = height;
        const bool read =
            !preview.empty() && file.ReadPreviewImage(true, preview.data(), w, h, fullRange, false, false) == 0;
        // A capture that came from no connected camera shows its stored preview.
        if (read && fCameraProxy != nullptr && fCameraProxy->GetCamera() == nullptr)
            CopyPreviewToCameraImage(file, preview, width, height);
        if (read) {
            // The layers take the capture's size; those the user made stay.
            if (correction != nullptr)
                ResizeLayersToFile(*correction, file);
            // Comes before the dark test, the write-back and the cache entry, so all three work
            // with the corrected pixels.
            CorrectCapturePreview(filePointer, preview, width, height);
            fLastCaptureImageId = file.GetImageUniqueID();
            if (width >= kDarkTestMin && width <= kDarkTestMax && height >= kDarkTestMin && height <= kDarkTestMax) {
                bool dark = true;
                // A border of 10 pixels is left out on each side, which is why the smallest side
                // is 21: that leaves exactly one pixel, at position 10. A single sample of 500 or
                // more ends the search. The outcome is only logged.
                for (int32_t y = 10; dark && y < height - 10; ++y)
                    for (int32_t x = 10; dark && x < width - 10; ++x)
                        for (int c = 0; c < 3; ++c)
                            dark = dark && preview[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] < 500;
                std::shared_ptr<sRawDescription> described = file.GetRawDescription();
                const int32_t describedCurve = described != nullptr ? described->filmCurve : filmCurve;
                const int32_t storedCurve = file.GetFilmCurve();
                if (dark) {
                    DebugTrace("CCaptureFlow::Capture(%u_%u) dark preview (%d x %d)",
                               uint32_t(fLastCaptureImageId >> 32), uint32_t(fLastCaptureImageId), width, height);
                    DebugTrace("  isoGain=%g dontShowPreview=%c filmCurve=%d(%d, %d)", file.GetIsoGain(),
                               show ? 'F' : 'T', filmCurve, describedCurve, storedCurve);
                } else if (describedCurve != filmCurve || storedCurve != filmCurve) {
                    DebugTrace("CCaptureFlow::Capture() filmCurve changed %d %d", filmCurve,
                               describedCurve != filmCurve ? describedCurve : storedCurve);
                }
            }
            if (file.WritePreviewImage(true, preview.data(), width, height, fullRange, nullptr) != 0)
                DebugTrace("Warning! CCaptureFlow::Capture() the preview of %s was not stored",
                           fCaptureFile.GetFullPath().c_str());
            // Done after the preview is written to the file, because the move empties the buffer.
            // The pixels are kept only for the cache entry of a shown capture.
            if (show)
                shownPreview = std::move(preview);
        }
    } else {
        width = height = 0;
        DebugTrace("loadedWidth=%d loadedHeight=%d", width, height);
    }

    file.UpdateExif(nullptr, 0, 0);
    if (file.WriteSettings() != kVarOK)
        DebugTrace("Warning! CCaptureFlow::Capture() the settings of %s were not written",
                   fCaptureFile.GetFullPath().c_str());
    file.Write();
    bool announced = false;
    // The file may be announced early, at this point. The flag keeps the announcement at the end
    // from repeating it.
    if (fCameraProxy != nullptr && fCameraProxy->Write3F(nullptr, 0) == kVarTrue) {
        AnnounceCaptureFile(fCaptureFile, false);
        announced = true;
    }

    if (show) {
        fCurrentRawDescription = file.GetRawDescription();
        fSourceInfo.reset();
        fCaptureRawDescription.reset();
        fSourceKind = kSourceCamera;
        fPreviewWidth = width;
        fPreviewHeight = height;
        // Sixteen-shot and six-shot images are twice as large in both directions: a sensor of 8000
        // x 6000 gives 16000 x 12000.
        const int32_t scale = fCaptureType == kSixteenShot || fCaptureType == kSixShot ? 2 : 1;
        fImageWidth = fSensorWidth * scale;
        fImageHeight = fSensorHeight * scale;
        fCurrentIsCapture = true;
        // Capture hands fCurrentFile to the browser after this returns, so it must name the new
        // file by then.
        fCurrentFile = fCaptureFile;
        if (fImageData != nullptr)
            fCurrentSetting = fImageData->InitImageSetting(nullptr, nullptr, nullptr);
        // The capture shown brings its own lens geometry (the lens just written into the
        // correction).
        ReplaceLensCorrection(file, correction);
        fAngleOfView = file.GetAngleOfView();
        ShowCurrentInScratch();
        // The entry is made from the corrected pixels under the key for frame -1. The last value,
        // 1, marks the preview as ungained, in line with the flag set on the file above.
        if (fRawPreviewCache != nullptr && !shownPreview.empty())
            fRawPreviewCache->AddCopy(fCaptureFile.GetFrameKey(-1), uint32_t(width), uint32_t(height),
                                      shownPreview.data(), 0, 1);
    }
    // The host hears of each file once, whichever step (or the writer's report of its raw
    // data) knew it first.
    if (!announced)
        AnnounceCaptureFile(fCaptureFile, false);
    // Cleared for hidden captures too, so that a description made for this exposure does not
    // linger until the next one.
    fCaptureRawDescription.reset();
    if (show && fProgress != nullptr)
        fProgress->Stop();
}

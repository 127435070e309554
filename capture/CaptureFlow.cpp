/*
 * Connects a camera proxy, image data, a thumbnail handler, a task manager and a capture sequencer
 * for one capture session. Poll ticks the thumbnails, asks the camera for an event and hands it to
 * HandleCameraEvent, which updates the proxy and returns a code to the caller; ProcessTasks is a
 * separate poll for background work. The sensor size read from the camera sets the preview
 * decimation, which the preview size getters and the camera's preview target share. The
 * constructor loads the capture sequence from the preferences, and Shutdown stores it there again,
 * so Shutdown has to run before destruction for changes to be kept.
 */
#include "capture/CaptureFlow.h"

#include "camera/control/CameraProxy.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/CaptureNameHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/foundation/KeyCoder.h"
#include "core/records/Neutralization.h"
#include "core/records/Preferences.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "processing/core/CameraPreviewCorrection.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <filesystem>

namespace {

// A capture shown less than this long after the last image switch does not replace it.
constexpr uint32_t kSwitchQuietMs = 7999;

// "CaptureError" index of each capture result (Capture's failures).
struct sErrorIndex {
    int32_t result;
    int32_t index;
};
constexpr sErrorIndex kCaptureErrors[] = {
    {-1, 0}, {-2, 10}, {-3, 1},  {-4, 2},   {-5, 3},   {-6, 4},   {-8, 5},
    {-9, 6}, {-14, 11}, {-16, 7}, {-17, 8}, {-23, 13}, {-24, 14}, {2, 9},
};

}  // namespace

CCaptureFlow::CCaptureFlow(CImageData* imageData, CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                           CThumbnailHandler* thumbnailHandler, RawPreviewCallback previewCallback,
                           void* previewContext, FileCallback fileCallback, void* fileContext)
    : fDeviceManager(deviceManager),
      fCameraProxy(cameraProxy),
      fThumbnailHandler(thumbnailHandler),
      fImageData(imageData),
      fPreviewCallback(previewCallback),
      fPreviewCallbackContext(previewContext),
      fFileCallback(fileCallback),
      fFileCallbackContext(fileContext)
{
    fCameraImage = cameraProxy != nullptr ? cameraProxy->cameraImage.get() : nullptr;
    fProgress = imageData != nullptr ? imageData->GetProgress() : nullptr;
    // The camera side reports the capture it builds through the image data.
    if (imageData != nullptr)
        imageData->SetCaptureSourceSink([this](const sCaptureDescription& description, int type) {
            // Both updates run inside the callback through the captured this, which is why the
            // sink is registered with this as its key and the destructor clears it with the same
            // key.
            UpdateCaptureSourceInfo(&description, type);
            UpdateCaptureRawDescription();
        }, this);
    // Needs fCameraProxy, which the initializer list has already set; without a camera it returns
    // at once and the sensor size stays as it was.
    InitPreviewDecimation();
    fCaptureNameHandler = std::make_unique<CCaptureNameHandler>();
    fDefaultSetting = std::make_unique<CImageSetting>(std::make_unique<CImageCorrection>(),
                                                      std::make_unique<CImageDescription>());
    fDefaultSetting->SetName("Dummy setting!");
    fCompareSetting = std::make_unique<CImageSetting>(*fDefaultSetting);
    // The sequencer gets only a raw pointer to the owner object, so the owner must be created
    // first and outlive the sequencer.
    fSequencerOwner = std::make_unique<CSequencerOwner>(*this);
    fCaptureSequencer = std::make_unique<CCaptureSequencer>(fSequencerOwner.get());
    CPreferences* preferences = Preferences();
    if (preferences != nullptr && preferences->HasCaptureSequence()) {
        if (std::unique_ptr<CKeyCoder> sequence = preferences->CopyCaptureSequence())
            fCaptureSequencer->Decode(*sequence);
    }
    // An empty name means that no sequence was loaded, whether the preferences had none, the copy
    // came back null or decoding left the name empty. Preset 0 then fills the gap.
    if (fCaptureSequencer->GetName().empty())
        fCaptureSequencer->LoadPreset(0);
    // The camera preview correction fills its parameters as every render of the flow does.
    // The filler needs no flow, so it stays registered for the rest of the run.
    SetFillProcessParams([](sProcessParams& params, const std::shared_ptr<sRawDescription>& description,
                            const std::shared_ptr<CRawImageFile>& file, CImageCorrection* correction,
                            CImageDescription* imageDescription, const void*, const std::string&) {
        // Returning false leaves params untouched, since FillProcessParams has not run yet.
        if (description == nullptr || correction == nullptr)
            return false;
        FillProcessParams(description, &params, file.get(), correction, imageDescription, nullptr);
        return true;
    });
}

CCaptureFlow::~CCaptureFlow()
{
    SetRawFileController(nullptr);
    if (fImageData != nullptr)
        fImageData->ClearCaptureSourceSink(this);
    // The sequencer's timed actions live in the task manager: it goes first.
    fCaptureSequencer.reset();
    fTaskManager.reset();
}

// The flow's own preferences win over the global ones. The result can be null, so callers check it
// before use.
CPreferences* CCaptureFlow::Preferences() const
{
    if (fPreferences != nullptr)
        return fPreferences;
    return GetPreferences().get();
}

void CCaptureFlow::AnnounceRawFile(const CFileSpec& file)
{
    RawFileWritten(std::vector<CFileSpec>{file});
}

// Two sides can report the same file, the writer and another one, and only the first report is
// passed on. Say the writer announces a path: the entry (path, true) is stored and the file goes
// out. A later call with false finds that entry, erases it and returns. A third call starts a new
// pair. Two reports from the same side do not cancel each other.
void CCaptureFlow::AnnounceCaptureFile(const CFileSpec& file, bool byWriter)
{
    const std::string path = file.GetFullPath();
    {
        // The lock covers only the list. It is released before AnnounceRawFile, so an export
        // started from there does not run while the mutex is held.
        std::lock_guard<std::mutex> lock(fAnnouncementMutex);
        auto told = std::find_if(fRecentAnnouncements.begin(), fRecentAnnouncements.end(),
                                 [&](const auto& entry) { return entry.first == path && entry.second != byWriter; });
        if (told != fRecentAnnouncements.end()) {
            fRecentAnnouncements.erase(told);
            return;
        }
        fRecentAnnouncements.emplace_back(path, byWriter);
        // The oldest entry is dropped, so a path whose second report never comes cannot make the
        // list grow without end.
        if (fRecentAnnouncements.size() > kRecentAnnouncements)
            fRecentAnnouncements.pop_front();
    }
    AnnounceRawFile(file);
}

void CCaptureFlow::RawFileWritten(const std::vector<CFileSpec>& files)
{
    CPreferences* preferences = Preferences();
    if (preferences == nullptr || !preferences->GetAutoExport() || fThumbnailHandler == nullptr)
        return;
    fThumbnailHandler->AutoExportNewFiles(std::vector<CFileSpec>(files), {});
}

void CCaptureFlow::Show(bool) {}

// Returns how many files were moved. A missing file, a folder that cannot be made or a failed
// rename skips just that file, and the loop goes on with the next one.
int32_t CCaptureFlow::ProcessFileList(const std::vector<CFileSpec>& files)
{
    // Each file goes into the folder "Done" beside it. A name already there is never
    // replaced: the file takes the first free "<name> 1", "<name> 2", ... instead.
    int32_t moved = 0;
    if (gStreamFactory == nullptr)
        return 0;
    for (const CFileSpec& file : files) {
        const std::filesystem::path path(file.GetFullPath());
        if (path.empty() || !gStreamFactory->FileExists(file))
            continue;
        CFileSpec done(file.GetParentPath().c_str(), false);
        done.AppendName("Done");
        if (!gStreamFactory->VerifyFolder(done, true)) {
            DebugLog("Error! CCaptureFlow::ProcessFileList() no folder %s", done.GetFullPath().c_str());
            continue;
        }
        const std::string stem = path.stem().string();
        const std::string extension = path.extension().string();
        // The first name free in "Done" (and, for a numbered one, beside the file too).
        std::string name = path.filename().string();
        // The first pass tests the original name, and each later pass tests the name built at the
        // end of the one before. With "a.raw" already in "Done", pass 1 fails and builds "a
        // 1.raw", which pass 2 tests in both folders. The original name is not tested beside the
        // file, because the file itself holds it there.
        for (int32_t n = 1; n < 10000; ++n) {
            CFileSpec target = done;
            target.AppendName(name.c_str());
            CFileSpec beside(file.GetParentPath().c_str(), false);
            beside.AppendName(name.c_str());
            if (!gStreamFactory->FileExists(target) && (n == 1 || !gStreamFactory->FileExists(beside)))
                break;
            name = stem + " " + std::to_string(n) + extension;
        }
        // Move is given only the target folder, not a name, so a file that needs a numbered name
        // is renamed in its own folder first. That is why the numbered name must be free there
        // too.
        CFileSpec source = file;
        if (name != path.filename().string()) {
            CFileSpec renamed;
            if (gStreamFactory->Rename(file, name, &renamed) != 0) {
                DebugLog("Error! CCaptureFlow::ProcessFileList() %s cannot take the name %s",
                         file.GetFullPath().c_str(), name.c_str());
                continue;
            }
            source = renamed;
        }
        CFileSpec result;
        if (gStreamFactory->Move(source, done, &result) == kVarOK)
            ++moved;
        else
            DebugLog("Error! CCaptureFlow::ProcessFileList() %s was not moved", source.GetFullPath().c_str());
    }
    return moved;
}

void CCaptureFlow::ForwardCameraSetting(int32_t setting, int32_t value)
{
    DebugTrace("Warning! CCaptureFlow::ForwardCameraSetting(%d, %d) not passed on", setting, value);
}

int32_t CCaptureFlow::RunHooks(int32_t first, int32_t second)
{
    ReservedHook2(first, second);
    return ReservedHook3();
}

void CCaptureFlow::PreviewNewFileShown(bool) {}
void CCaptureFlow::PreviewDustGainMapAvailable(bool, uint32_t) {}
void CCaptureFlow::PreviewRawAvailable(CFileSpec*, int32_t) {}
void CCaptureFlow::PreviewTileAvailable(CFileSpec*, CXRect*, uint32_t, int32_t) {}
void CCaptureFlow::PreviewWillSwitchToFile(const char*) {}
void CCaptureFlow::Refresh() {}

// A new capture is shown only if the preferences ask for it and the user's last image switch is
// long enough ago. Without a camera, or with a switch time of 0, there is nothing to wait for.
bool CCaptureFlow::ShouldShowNewCapture()
{
    CPreferences* preferences = Preferences();
    if (preferences == nullptr || !preferences->GetShowCaptures())
        return false;
    if (fCameraProxy == nullptr || fLastSwitchTime == 0)
        return true;
    // The monotonic clock: wall-clock steps (or the processor time of a busy process) must not
    // make a switch look older or newer than it is.
    return GetProcessClockMilliseconds() - fLastSwitchTime > kSwitchQuietMs;
}

void CCaptureFlow::NoteImageSwitch()
{
    if (fFreezeSwitchTime || fCameraProxy == nullptr)
        return;
    // Zero stands for "no switch yet" in ShouldShowNewCapture, so a clock reading of 0 is stored
    // as 1.
    fLastSwitchTime = std::max<uint32_t>(GetProcessClockMilliseconds(), 1);
}

void CCaptureFlow::ShowCurrentInScratch()
{
    if (fScratchThumbnailHandler == nullptr || !HasCurrentImage())
        return;
    fScratchThumbnailHandler->PutFileFirst(fCurrentFile);
}

// Takes the first size that is known: the one set explicitly, then the sensor size divided by the
// decimation, then the image size shrunk by a whole divisor. For a 6000 x 4000 image the divisor
// is 6000 / 800 + 1 = 8, giving 750 x 500. Both getters use the long side for the divisor, which
// keeps the proportions.
int32_t CCaptureFlow::GetPreviewWidth() const
{
    if (fPreviewWidth != 0)
        return fPreviewWidth;
    if (fSensorWidth != 0)
        return fSensorWidth / std::max(fPreviewDecimation, 1);
    return fImageWidth / (std::max(fImageWidth, fImageHeight) / 800 + 1);
}

int32_t CCaptureFlow::GetPreviewHeight() const
{
    if (fPreviewHeight != 0)
        return fPreviewHeight;
    if (fSensorHeight != 0)
        return fSensorHeight / std::max(fPreviewDecimation, 1);
    return fImageHeight / (std::max(fImageWidth, fImageHeight) / 800 + 1);
}

namespace {

// The factor that brings the long side nearest to the target: f or f + 1 with f = s / t, the
// larger on a tie. Floor is the lower candidate.
int32_t ChooseDecimation(int32_t longSide, int32_t target, int32_t& floor)
{
    // A target below 1 would make the next line divide by zero.
    target = std::max(target, 1);
    floor = std::max(1, longSide / target);
    // For a long side of 6000 and a target of 1600, floor is 3. Dividing by 3 gives 2000, which is
    // 400 over; dividing by 4 gives 1500, which is 100 under, so 4 is chosen. A long side below
    // the target makes the left difference negative and keeps 1, as does an unknown size of 0.
    return longSide / floor - target < target - longSide / (floor + 1) ? floor : floor + 1;
}

}  // namespace

// Stores the chosen factor but returns the long side divided by the upper candidate, floor + 1,
// whichever of the two was chosen.
int32_t CCaptureFlow::UpdatePreviewDecimation()
{
    CPreferences* preferences = Preferences();
    int32_t target = kPreviewTargetBase + kPreviewTargetStep * (preferences ? preferences->GetNewPreviewSize25() : 0);
    int32_t s = std::max(fSensorWidth, fSensorHeight);
    int32_t floor = 1;
    fPreviewDecimation = ChooseDecimation(s, target, floor);
    return s / (floor + 1);
}

void CCaptureFlow::SetImageSize(int32_t width, int32_t height)
{
    fImageWidth = width;
    fImageHeight = height;
    UpdatePreviewDecimation();
}

// Only stores the size. The decimation follows at the next UpdatePreviewDecimation, which
// SetImageSize also calls, so set the sensor size before the image size.
void CCaptureFlow::SetSensorSize(int32_t width, int32_t height)
{
    fSensorWidth = width;
    fSensorHeight = height;
}

void CCaptureFlow::SetPreviewSize(int32_t width, int32_t height)
{
    fPreviewWidth = width;
    fPreviewHeight = height;
}

// A matching path is not enough: the file callback must exist and answer query 4 with a nonzero
// value.
bool CCaptureFlow::IsCurrentFile(const CFileSpec& file) const
{
    return file == fCurrentFile && fFileCallback != nullptr && fFileCallback(4, 0, fFileCallbackContext) != 0;
}

bool CCaptureFlow::CurrentFileIsPermanent() const
{
    if (!HasCurrentImage())
        return false;
    CStreamFactory* factory = gStreamFactory;
    if (factory == nullptr)
        return !fCurrentFile.IsTemporary();
    CFileSpec current = fCurrentFile;
    return !factory->IsTemporary(current);
}

void CCaptureFlow::NotifyFileChanged(int32_t event)
{
    if (fRawFileController != nullptr)
        fRawFileController->NotifyListeners(event, fCurrentFile, nullptr, this);
}

// Returns the new task's id, or 0 when there is no context or no task manager. One leading ':' is
// cut from the name.
int32_t CCaptureFlow::LaunchTask(std::unique_ptr<CTaskContext> context, const char* name, int32_t flags)
{
    if (!context)
        return 0;
    if (fTaskManager == nullptr) {
        DebugTrace("Error! CCaptureFlow::LaunchTask(%s) no task manager", name != nullptr ? name : "");
        return 0;
    }
    if (name != nullptr && name[0] == ':')
        ++name;
    // Read before the context is moved into the task manager, because the pointer is empty
    // afterwards.
    const int32_t kind = context->fKind;
    int32_t id = fTaskManager->AddServerTask(std::move(context), name, flags, false);
    if (kind != 5 && kind != 7)
        Show(true);
    return id;
}

void CCaptureFlow::ProcessTasks()
{
    if (fTaskManager == nullptr || !fTaskManager->IsPollingEnabled())
        return;
    bool changed = fTaskManager->TakeListChanged();
    // PollTasks stands on the left of the || so that it runs on each call; the other way round, a
    // changed list would skip the polling.
    if (fTaskManager->PollTasks() || changed)
        Refresh();
    // Thumbnail previews wait until no client task is unfinished, and then a limited number is
    // read per poll.
    if (!fTaskManager->HasUnfinishedClientTasks() && fThumbnailHandler != nullptr)
        fThumbnailHandler->ReadVisiblePreviews(kPendingThumbnailsPerPoll);
}

// Only one call in kPollsPerThumbnailTick reaches the thumbnail handler and returns its result;
// the calls in between return the running count.
int32_t CCaptureFlow::TickThumbnails()
{
    ++fPollCount;
    if (fPollCount < kPollsPerThumbnailTick)
        return static_cast<int32_t>(fPollCount);
    fPollCount = 0;
    return fThumbnailHandler != nullptr ? fThumbnailHandler->PeriodicTick() : 0;
}

int32_t CCaptureFlow::Poll()
{
    TickThumbnails();
    if (fCameraProxy == nullptr)
        return 6;
    return HandleCameraEvent(fCameraProxy->PollCamera());
}

// Events 2, 7, 17 and 21 use fCameraProxy without a check, so a caller must make sure it is set,
// as Poll does. The returned code is the event itself, except that 22 becomes 10.
int32_t CCaptureFlow::HandleCameraEvent(int32_t event)
{
    switch (event) {
    case 2:
        fCameraProxy->LoadInitPreferences(Preferences());
        InitPreviewDecimation();
        return 2;
    case 3:
    case 6:
    case 16:
    case 23:
        fReportNotReady = false;
        return event;
    case 7:
        if (CPreferences* preferences = Preferences())
            fCameraProxy->SetBodyType(static_cast<int32_t>(preferences->GetCameraType()));
        return 7;
    case 17:
        // The gains are set before the preview is shown, so that it appears with the current white
        // balance.
        ApplyCurrentWhiteBalance();
        fCameraProxy->ShowPreview();
        return 17;
    case 19:
        fReportNotReady = true;
        return 19;
    case 21:
        fCameraProxy->InvalidateFailedCapture();
        return 21;
    case 22:
        // Body type or battery: the tether service refreshes its parameters.
        return 10;
    default:
        return event;
    }
}

void CCaptureFlow::InitPreviewDecimation()
{
    SetPreviewDecimation(1);
}

void CCaptureFlow::SetPreviewDecimation(int32_t mode)
{
    if (fCameraProxy == nullptr)
        return;
    uint32_t width = 0, height = 0;
    fCameraProxy->GetActiveAreaSize(width, height);
    // The camera reports unsigned sizes; capping them at INT32_MAX keeps the cast from turning a
    // large value negative.
    fSensorWidth = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
    fSensorHeight = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
    UpdatePreviewDecimation();
    fCameraProxy->SetPreviewTarget(fPreviewCallback, reinterpret_cast<uintptr_t>(fPreviewCallbackContext),
                                   fPreviewDecimation, mode);
}

// Gains stay at 1.0, which changes nothing, when the colour temperature is 0 or less or the
// service gives no result. With no current correction the method returns early and the earlier
// gains remain in force.
void CCaptureFlow::ApplyCurrentWhiteBalance()
{
    if (fImageData == nullptr || fCameraProxy == nullptr)
        return;
    CImageCorrection* correction = fImageData->GetCurrentCorrection();
    if (correction == nullptr)
        return;
    double gains[3] = {1.0, 1.0, 1.0};
    if (correction->ColorTemperature > 0) {
        std::shared_ptr<const CWhiteBalanceService> service = GetWhiteBalanceService();
        if (service == nullptr ||
            !service->CalculateGainsFromTemperature(static_cast<uint32_t>(fCameraProxy->deviceInfo.sensorType),
                                                     fCameraProxy->deviceInfo.irType, correction->ColorTemperature,
                                                     correction->Tint, gains)) {
            DebugTrace("Warning! CCaptureFlow::ApplyCurrentWhiteBalance() no gains for %d K", correction->ColorTemperature);
            // Set again in case the failed calculation had already written some of the values.
            gains[0] = gains[1] = gains[2] = 1.0;
        }
    }
    fCameraProxy->SetPreviewGains(gains[0], gains[1], gains[2]);
    std::copy(gains, gains + 3, fCurrentGains);
}

// The sequence is encoded into a fresh coder, whose ownership then passes to the preferences,
// where the constructor of a later flow can pick it up.
void CCaptureFlow::Shutdown()
{
    if (fCameraProxy != nullptr)
        fCameraProxy->SetRodudued(false, 0);
    CPreferences* preferences = Preferences();
    if (preferences == nullptr || fCaptureSequencer == nullptr || gStreamFactory == nullptr)
        return;
    std::unique_ptr<CKeyCoder> sequence = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (!sequence)
        return;
    fCaptureSequencer->Encode(*sequence);
    preferences->SetCaptureSequence(std::move(sequence));
}

// The result is the table index plus one, so that 0 can mean "not in the table". For example, -14
// has index 11 and gives 12, while -7 is not listed and gives 0.
int32_t CCaptureFlow::CaptureErrorIndex(int32_t result)
{
    for (const sErrorIndex& e : kCaptureErrors)
        if (e.result == result)
            return e.index + 1;
    return 0;
}

// Uses the same one-based scheme, written as index + 1: status 8 has index 1 and gives 2, and an
// unlisted status gives 0.
int32_t CCaptureFlow::ImageStatusIndex(int32_t status)
{
    switch (status) {
    case 8: return 1 + 1;
    case 9: return 0 + 1;
    case 13: return 2 + 1;
    case 14: return 3 + 1;
    default: return 0;
    }
}

int32_t CCaptureFlow::ImageStatusLevel(int32_t status)
{
    switch (status) {
    case 8: return 2;
    case 9: return 1;
    case 13: return 3;
    case 14: return 4;
    default: return 0;
    }
}

// A value that is missing or out of range leaves the correction's own setting as it was. Fractions
// are cut off, so a TEMP of 5500.9 becomes 5500.
void CCaptureFlow::ReadCaptureDefaults(CImageCorrection& correction, const char* calibrationPath)
{
    size_t length = 0, cursor = 0;
    double value = 0;
    if (ReadCalibrationNumbers("TEMP", &value, 1, calibrationPath, nullptr, length, cursor, false) == 1 &&
        value >= 2000 && value <= 50000)
        correction.ColorTemperature = static_cast<int32_t>(value);
    // Both are reset so that the TINT read starts from the same state as the TEMP read and not
    // from where that one ended.
    length = cursor = 0;
    if (ReadCalibrationNumbers("TINT", &value, 1, calibrationPath, nullptr, length, cursor, false) == 1 &&
        value >= -100 && value <= 100)
        correction.Tint = TintToUvOffset(static_cast<int32_t>(value));
}

// The first argument is ignored and false is passed to the proxy instead. As in the owner's other
// methods, the proxy is looked up through the flow at each call, and a flow without a camera is
// simply not ready.
bool CCaptureFlow::CSequencerOwner::IsReadyToCapture(bool, int32_t captureType)
{
    CCameraProxy* proxy = flow_.fCameraProxy;
    return proxy != nullptr && proxy->CanStartCapture(false, captureType);
}

bool CCaptureFlow::CSequencerOwner::CanCaptureFromCamera()
{
    return flow_.fCameraProxy != nullptr && flow_.fCameraProxy->CanCaptureFromCamera();
}

// Returns 0 when there is no camera, so the sequencer cannot tell that case from a proxy that
// reports 0. Setting a value without a camera does nothing.
uint32_t CCaptureFlow::CSequencerOwner::GetAperture()
{
    return flow_.fCameraProxy != nullptr ? flow_.fCameraProxy->GetAperture() : 0;
}

void CCaptureFlow::CSequencerOwner::SetAperture(uint32_t aperture)
{
    if (flow_.fCameraProxy != nullptr)
        flow_.fCameraProxy->SetAperture(aperture);
}

uint32_t CCaptureFlow::CSequencerOwner::GetShutter()
{
    return flow_.fCameraProxy != nullptr ? flow_.fCameraProxy->GetShutter() : 0;
}

void CCaptureFlow::CSequencerOwner::SetShutter(uint32_t shutter)
{
    if (flow_.fCameraProxy != nullptr)
        flow_.fCameraProxy->SetShutter(shutter);
}

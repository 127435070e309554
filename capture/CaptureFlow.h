#pragma once
// CCaptureFlow: the hub between the camera side and the image side. It passes the camera's
// events on to the tether service (Poll), keeps the current and the compare image with their
// preview sizes, the preview subsampling factor of the camera, the two image caches and the
// task manager, and declares the platform operations as virtual slots that CCaptureFlowMacNG
// fills in. Everything runs on the main thread; background work goes to the task manager as
// task contexts (LaunchTask) and comes back through ProcessTasks.
//
// The slots keep their order (ReservedHook1..8 and GetExtraText hold places so that every
// later slot keeps its position).

#include "camera/control/CaptureManager.h"
#include "camera/control/CaptureSequencer.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ImageCache.h"
#include "core/foundation/ResultCode.h"
#include "core/image/RawImageBuffer.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "processing/core/CameraImage.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/ProcessParams.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CAdjustmentLayerList;
class CCameraProxy;
class CClarifyMap;
class CLensCorrectionBase;
class CCaptureNameHandler;
class CDeviceManager;
class CDustPointValues;
class CImageCorrection;
class CImageFileDirectory;
class CImageDescription;
class CImageData;
class CHistoryEntry;
class CImageSetting;
class CPreferences;
class CProgress;
class CRawCaptureInfo;
class CRawImageFile;
class CRawImageFileController;
class CSourceInfo;
class CTask;
class CTaskContext;
class CTaskContextSaveFrom3f;
class CTaskManager;
class CThumbnailHandler;
class CStreamable;
class CTokenNameHandler;
class CExportNameHandler;
class CRawImageUndoList;
class CXMPData;
class CXRect;
class ICameraImage;
class CCameraImage;
struct sCaptureDescription;
struct sCatalogueData;
struct sRawDescription;

/// The colour-pyramid service of the browser side: builds the pyramid of a render's file in
/// the background and reports it (key and pyramid) or its other notification (key only).
class CPyramidService {
public:
    using ReadyCallback = std::function<void(const std::string& key, std::shared_ptr<const void> pyramid)>;
    using NoticeCallback = std::function<void(const std::string& key)>;
    virtual ~CPyramidService() = default;
    virtual void UpdatePyramidInstance(sProcessParams* params, const std::shared_ptr<sRawDescription>& description,
                                       CImageCorrection* correction, bool quiet, ReadyCallback ready,
                                       NoticeCallback notice) = 0;
};
/// Registers (null: removes) the pyramid service; until then pyramid requests are logged.
void SetPyramidService(std::shared_ptr<CPyramidService> service);
std::shared_ptr<CPyramidService> GetPyramidService();

/// One band of the banded moire-mask generation: the rows [top, bottom) it renders and the
/// rows [ownTop, ownBottom) whose mask cells it writes.
struct sMoireBand {
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t ownTop = 0;
    int32_t ownBottom = 0;
    bool operator==(const sMoireBand&) const = default;
};

/// The processed-tile cache of the browser side (its tile controller), as the flow uses it:
/// rendered tiles of 3 channels of 16-bit samples by key.
class CProcessedTileController {
public:
    virtual ~CProcessedTileController() = default;
    /// The key of a render of the file for the parameters (their rectangle included).
    virtual std::string BuildTileCacheID(const CFileSpec& file, const sProcessParams& params) = 0;
    /// The size of the tile held under the key; false when none is.
    virtual bool GetTileSize(const std::string& key, uint32_t& width, uint32_t& height) = 0;
    /// A copy of the tile's samples (width x height x 3); false when none is held.
    virtual bool GetTile(const std::string& key, std::vector<uint16_t>& pixels, uint32_t& width,
                         uint32_t& height) = 0;
    /// Keeps a copy of width x height x 3 samples under the key (replacing one held).
    virtual void PutTile(const std::string& key, const uint16_t* pixels, uint32_t width, uint32_t height) = 0;
    // A file's tiles are those whose keys were built for its frame key (full path, with
    // "Frame:%d" for a frame of a raw video); the flow names files by that key alone.
    /// Gives every tile of fileKey the matching key of newFileKey (its render's part kept),
    /// replacing tiles held under the new keys; whether any moved.
    virtual bool RenameTiles(const std::string& fileKey, const std::string& newFileKey) = 0;
    /// Drops every tile of fileKey; whether any was held.
    virtual bool RemoveTiles(const std::string& fileKey) = 0;
    /// Drops every tile but those of the two file keys (an empty key keeps nothing).
    virtual void KeepFileTiles(const std::string& fileKey, const std::string& otherFileKey) = 0;
    /// Drops every tile.
    virtual void ClearTiles() = 0;
};
/// The viewer's background tile pre-processing of the browser side, as the flow drives it.
class CViewerPrefetch {
public:
    virtual ~CViewerPrefetch() = default;
    /// The file (empty: none) and size the viewer shows.
    virtual void SetFile(const CFileSpec& file, CXPoint size) = 0;
    /// Starts prefetching the file at its sensor size.
    virtual void Prefetch(const CFileSpec& file, CXPoint size) = 0;
    virtual void RawAvailable(const CFileSpec& file) = 0;
    virtual void TileDone(const CFileSpec& file) = 0;
    virtual void SetPaused(bool paused) = 0;
    /// The start flag: set while the prefetch is asked to run.
    virtual void SetStartFlag(bool start) = 0;
    /// The task the task manager runs the prefetch on; null when there is none to start.
    virtual std::shared_ptr<CTask> GetPrefetchTask() = 0;
};
class CCaptureFlow;
/// Registers (empty: removes) the maker of the viewer prefetch the platform side gives its
/// flow (with the tile size); without one the flow prefetches nothing (logged).
using ViewerPrefetchFactory = std::function<std::unique_ptr<CViewerPrefetch>(CCaptureFlow& flow, int32_t tileSize)>;
void SetViewerPrefetchFactory(ViewerPrefetchFactory factory);
ViewerPrefetchFactory GetViewerPrefetchFactory();
using TileControllerFactory = std::function<std::unique_ptr<CProcessedTileController>(CCaptureFlow& flow)>;
/// Registers (empty: removes) the maker of a flow's tile controller; a flow set up without
/// one keeps no tiles (logged).
void SetTileControllerFactory(TileControllerFactory factory);

class CCaptureFlow {
public:
    /// Asked with (4, 0, context) whether the current file is the one shown; non-zero for yes.
    using FileCallback = int32_t (*)(int32_t what, int32_t value, void* context);

    /// Capture types handed to Capture and kept in fCaptureType.
    enum eCaptureType : int32_t {
        kSingleShot = 0,
        kFourShot = 1,
        kSixteenShot = 2,
        kSingleShotPreview = 3,
        kTypeFromBuffer = 5,
        kSixShot = 7,
    };
    /// fSourceKind: a camera capture, or any other source (also while nothing is loaded).
    static constexpr int32_t kSourceCamera = 1;
    static constexpr int32_t kSourceOther = 2;
    /// The long side a preview aims at is kPreviewTargetBase + kPreviewTargetStep x the
    /// "NewPreviewSize25" preference.
    static constexpr int32_t kPreviewTargetBase = 750;
    static constexpr int32_t kPreviewTargetStep = 250;
    /// The thumbnail handler gets its periodic tick on every 51st poll.
    static constexpr uint32_t kPollsPerThumbnailTick = 51;
    /// Thumbnails loaded per idle ProcessTasks.
    static constexpr int32_t kPendingThumbnailsPerPoll = 4;
    /// The size limits of the two caches the platform side makes.
    static constexpr uint64_t kImageCacheBytes = 629145600;
    static constexpr uint64_t kRawPreviewCacheBytes = 20971520;

    /// Nothing is owned but what the members below say. The proxy may be null (no camera
    /// side); the preview callback pair goes to the proxy with the preview factor.
    CCaptureFlow(CImageData* imageData, CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                 CThumbnailHandler* thumbnailHandler, RawPreviewCallback previewCallback, void* previewContext,
                 FileCallback fileCallback, void* fileContext);
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;

    // The slots, in order (the destructor takes the first two).
    virtual ~CCaptureFlow();
    /// Now, as local date and time.
    virtual CDateTime GetCurrentDateTime() = 0;
    /// RawFileWritten with the one file.
    virtual void AnnounceRawFile(const CFileSpec& file);
    /// With the "AutoExport" preference on, the thumbnail handler exports the new files.
    virtual void RawFileWritten(const std::vector<CFileSpec>& files);
    /// Writes the raw file's stored 8-bit preview as a TIFF (72 dpi, one strip) turned, mirrored,
    /// keystone-corrected and cropped as its setting says, with its profile, IPTC, XMP, Exif
    /// and GPS data. The file appears whole or not at all: nothing is written when the preview
    /// does not read. 0, or -1 (logged). The base ignores asJPEG and quality.
    virtual int16_t WritePreviewFile(const CFileSpec& raw, const CFileSpec& out, bool asJPEG, int32_t quality);
    virtual void Show(bool on);
    virtual int16_t OpenWithApplication(const std::vector<CFileSpec>& files) = 0;
    virtual int16_t RevealFiles(const std::vector<CFileSpec>& files) = 0;
    /// Processing a list of files is not built in: -1 with a log line.
    virtual int32_t ProcessFileList(const std::vector<CFileSpec>& files);
    virtual int32_t RefreshLoad(int32_t first, int32_t second) = 0;
    virtual void ReservedHook1() {}
    virtual std::string GetExtraText() { return {}; }
    /// Passes a camera setting on to the proxy; not built in here (logged).
    virtual void ForwardCameraSetting(int32_t setting, int32_t value);
    /// quality on a 0..1023 scale; 0 or -1.
    virtual int16_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& dest, int32_t quality,
                                  bool deleteSource) = 0;
    /// ReservedHook2 with the arguments, then what ReservedHook3 returns.
    virtual int32_t RunHooks(int32_t first, int32_t second);
    virtual void ReservedHook2(int32_t, int32_t) {}
    virtual int32_t ReservedHook3() { return 0; }
    virtual void ReservedHook4() {}
    virtual void ReservedHook5() {}
    virtual void ReservedHook6() {}
    virtual void ReservedHook7() {}
    virtual void PreviewNewFileShown(bool delayLoad);
    virtual void PreviewDustGainMapAvailable(bool compare, uint32_t pointIndex);
    virtual void PreviewRawAvailable(CFileSpec* file, int32_t result);
    virtual void PreviewTileAvailable(CFileSpec* file, CXRect* crop, uint32_t taskId, int32_t result);
    /// The XMP packet to put into new captures (or imports); empty for none.
    virtual std::string GetXMPPreset(bool forImport) = 0;
    virtual std::string ImportAdjustment() = 0;
    /// True when "ShowCaptures" is on and no proxy is set, no switch time is recorded, or
    /// more than 7999 ms passed since the last switch.
    virtual bool ShouldShowNewCapture();
    virtual uint32_t PreviewRowBytes() = 0;
    virtual std::string GetVersionString() = 0;
    virtual void PreviewWillSwitchToFile(const char* path);
    /// Puts the current file first in the scratch handler's list; nothing without one.
    virtual void ShowCurrentInScratch();
    virtual void Refresh();
    virtual void PreviewNewWindowName(const std::string& name) = 0;

    // Accessors and small operations.
    CImageData* GetImageData() const { return fImageData; }
    CThumbnailHandler* GetThumbnailHandler() const { return fThumbnailHandler; }
    CFileSpec GetCaptureFileSpec() const { return fCaptureFile; }
    bool GetCurrentIsCapture() const { return fCurrentIsCapture; }
    int32_t GetCaptureType() const { return fCaptureType; }
    void SetCaptureType(int32_t type) { fCaptureType = type; }
    void SetSingleShotPreview(bool on) { fSingleShotPreview = on; }
    int32_t GetCurrentSettingIndex() const { return fCurrentSettingIndex; }
    void SetCurrentSettingIndex(int32_t index) { fCurrentSettingIndex = static_cast<int16_t>(index); }
    bool GetPreviewIsFull() const { return fPreviewIsFull; }
    int32_t GetSourceKind() const { return fSourceKind; }
    void SetSourceKind(int32_t kind) { fSourceKind = kind; }
    bool IsCameraCapture() const { return fSourceKind == kSourceCamera; }
    bool GetPreviewValid() const { return fPreviewValid; }
    bool GetReportNotReady() const { return fReportNotReady; }
    int32_t GetPreviewDecimation() const { return fPreviewDecimation; }
    bool HasCurrentImage() const { return !fCurrentFile.GetFullPath().empty(); }
    CFileSpec GetCurrentFile() const { return fCurrentFile; }
    /// The loaded preview's width; else the sensor width over the preview factor; else the
    /// image width over (long side / 800 + 1).
    int32_t GetPreviewWidth() const;
    int32_t GetPreviewHeight() const;
    /// Recomputes the preview factor from the sensor size held; the long side over
    /// (floor factor + 1).
    int32_t UpdatePreviewDecimation();
    void SetImageSize(int32_t width, int32_t height);
    void SetSensorSize(int32_t width, int32_t height);
    void SetPreviewSize(int32_t width, int32_t height);
    /// True when the file is the current one and the file callback says it is shown.
    bool IsCurrentFile(const CFileSpec& file) const;
    /// False without a current file or when it is the stream factory's temporary file.
    bool CurrentFileIsPermanent() const;
    /// The raw file controller, when set, tells its listeners (event, current file, this).
    void NotifyFileChanged(int32_t event);
    void SetPreferences(CPreferences* preferences) { fPreferences = preferences; }
    /// The flow listens to the controller's file events (and no longer to a previous one's).
    void SetRawFileController(CRawImageFileController* controller);
    /// A raw file controller event: 1 and 5 (a file changed) give the current (compare) image
    /// its file's raw description again, unless the file is a platform image; 2 (a rename to
    /// `second`) moves the current (compare) image and the cache entries of the old name to the
    /// new one; 3 (a removal) clears the current (compare) image and drops the file's entries.
    void RawFileEvent(int32_t event, const CFileSpec& file, const CFileSpec* second);
    std::shared_ptr<sRawDescription> GetRawDescription(bool compare) const
    {
        return compare ? fCompareRawDescription : fCurrentRawDescription;
    }
    CTaskManager* GetTaskManager() const { return fTaskManager.get(); }
    CImageCacheTemplate<unsigned short>* GetImageCache() const { return fImageCache.get(); }
    CImageCacheTemplate<unsigned short>* GetRawPreviewCache() const { return fRawPreviewCache.get(); }
    CCaptureNameHandler* GetCaptureNameHandler() const { return fCaptureNameHandler.get(); }
    CCaptureSequencer* GetCaptureSequencer() const { return fCaptureSequencer.get(); }
    void SetScratchThumbnailHandler(CThumbnailHandler* handler) { fScratchThumbnailHandler = handler; }

    /// Adds the context as a server task (a leading ':' of the name is dropped); shows the
    /// task list for contexts other than kinds 5 and 7. The task id, 0 when none was made.
    int32_t LaunchTask(std::unique_ptr<CTaskContext> context, const char* name, int32_t flags);
    /// Polls the task manager's replies (Refresh on a change); with nothing waiting or running,
    /// the thumbnail handler loads a few more of its pending thumbnails.
    void ProcessTasks();
    /// One tick of the tether service's poll timer: the camera's next event, acted on. 6 without
    /// a camera proxy; 22 (body type or battery) is reported as 10.
    int32_t Poll();
    int32_t HandleCameraEvent(int32_t event);
    /// Counts polls; on the 51st, the thumbnail handler's periodic tick (its result), else the
    /// count.
    int32_t TickThumbnails();
    /// The preview factor with mode 1 (at construction and when the camera is ready).
    void InitPreviewDecimation();
    /// Asks the proxy for the sensor size, picks the factor that brings the long side nearest
    /// to the target (on a tie the larger) and hands it to the proxy with the mode.
    void SetPreviewDecimation(int32_t mode);
    /// The current correction's white balance as gains, sent to the proxy.
    void ApplyCurrentWhiteBalance();
    /// The end of a run: the camera leaves tethered mode (through the proxy) and the capture
    /// sequencer's settings are stored in the preferences ("CaptureSequence").
    void Shutdown();
    /// The image id of the last capture completed (0 before the first).
    uint64_t GetLastCaptureImageId() const { return fLastCaptureImageId; }

    /// Takes a capture of the type into its raw file and completes the file; previewShown (may
    /// be null) is set on entry and finally to whether the capture became the current image.
    /// 0, or a result of the "CaptureError" table.
    int32_t Capture(int32_t type, bool* previewShown);
    /// The camera's description of the capture it builds (null: none) and the capture type:
    /// a new source record (camera raw, this program's version) and capture info, whose shot
    /// and component counts follow the type. Type 5 takes the type of the camera's shot count.
    void UpdateCaptureSourceInfo(const sCaptureDescription* description, int32_t type);
    /// The raw description of the capture info reported last; nothing without one.
    void UpdateCaptureRawDescription();
    const CSourceInfo* GetCaptureSourceInfo() const { return fSourceInfo.get(); }
    std::shared_ptr<CRawCaptureInfo> GetCaptureInfo() const { return fCaptureInfo; }
    std::shared_ptr<sRawDescription> GetCaptureRawDescription() const { return fCaptureRawDescription; }
    /// A fixed position written into captures that carry none (valid flag set).
    void SetFixedGPS(const sGPSFix& fix);
    /// The raw size in bytes the next capture is expected to need (the space check).
    void SetExpectedRawBytes(uint64_t bytes) { fExpectedRawBytes = bytes; }
    /// Whether the changed adjustments of the current image are stored before the view moves
    /// to a new capture; false only when the user cancels.
    bool AskToSaveSettings(bool* saved);
    /// Whether the image data's current settings differ from the working copy of the current
    /// image's selected setting.
    bool CurrentSettingDiffers();
    /// "AdjustmentsFlow": never store, ask, always store (the default).
    static constexpr int32_t kAdjustmentsNever = 0, kAdjustmentsAsk = 1, kAdjustmentsAlways = 2;
    /// The history action of adjustments kept when the view moves to a new capture.
    static constexpr int32_t kHistoryActionKept = 3;
    /// 0 when the capture may go on, -9 when its folder lacks the space or takes no files.
    ResultCode CheckCaptureSpace();
    /// The folder of "LastRecentCapture"; empty when the preferences name none.
    CFileSpec CaptureFolder() const;

    // The current image's settings and history.
    /// A rendered preview (16-bit RGB) that comes with a setting to store.
    struct sRenderedPreview {
        const uint16_t* pixels = nullptr;
        int32_t width = 0;
        int32_t height = 0;
    };
    /// The current image's raw file (from the browser's lists, else opened; its settings read
    /// with read 1); empty without one. index gets its current setting index (0 without).
    std::shared_ptr<CRawImageFile> GetCurrentRawImageFile(int32_t read, int32_t* index);
    int32_t GetCurrentSettingCount();
    /// Appends a dated copy of the setting to the file's list and makes it the file's current
    /// one; stores the preview given (or renders one for the current image) unless the file's
    /// dated current setting equals it. The raw file controller hears of it (event 1) in every
    /// case. 0, or -1.
    int32_t AddSettingToFile(const CFileSpec& file, CImageSetting& setting, bool select,
                             const sRenderedPreview* preview);
    /// AddSettingToFile of the last stored entry for the current file; -1 without one.
    int32_t SaveCurrentHistoryEntry();
    /// Removes an entry of the current file's list; kVarERROR without a file or such an entry.
    ResultCode RemoveSetting(int32_t index);
    /// Rebuilds fCurrentSetting from the file's current setting (the current file when null).
    void UpdateCurrentSetting(std::shared_ptr<CRawImageFile> file = nullptr);
    /// The history entry at the index (-1: the selected one); empty when there is none.
    std::shared_ptr<CHistoryEntry> GetHistoryEntry(int32_t index);
    std::shared_ptr<CHistoryEntry> CopyHistoryEntry(int32_t index);
    bool HasHistoryEntry(int32_t index);
    std::string GetHistoryEntryText(int32_t index, bool withDate, bool preferLabel);
    /// The stored temperature and tint (user scale), else those of the current gains; false
    /// without a current image or a way to compute them.
    bool GetColorTemperature(int32_t& temperature, int32_t& tint);
    void ClearCurrentImage();
    void ClearCompareImage();
    /// Whether the current image's lens is known: its lens codes name a lens (index and
    /// aperture code, -1 when not told), or, by camera family, the manual lens table holds the
    /// file's maker-note value 74 (family 64: that index, aperture -1) or the description
    /// does not mark the lens as missing (families 65 and 68: -1, -1). False otherwise and
    /// without a current image; the outs are then left alone.
    bool IsLensKnown(int32_t& lensType, int32_t& aperture);
    /// What a capture's lens does to the corrections: with a found lens index (-1: none,
    /// nothing changes) the lens is the current correction's when it names one, else the
    /// found one; the aperture the camera's code (-1: none), else the current one. Both go into
    /// the file's current correction (may be null) and, with changeCurrent (a capture that is
    /// shown), into the current correction; a capture not shown leaves the image on screen as
    /// it is.
    static void ApplyCaptureLens(int32_t lensIndex, int32_t cameraAperture, CImageCorrection& current,
                                 CImageCorrection* fileCurrent, bool changeCurrent);
    /// IsLensKnown for a raw description, the value of its file's maker-note tag 74 (255 when
    /// absent) and a lens catalogue.
    static bool IsLensKnown(const sRawDescription& description, int32_t makerNoteValue74,
                            const sCatalogueData& catalogue, int32_t& lensType, int32_t& aperture);
    /// Moves a file the browser lists in the capture folder to the trash and out of the lists
    /// (the current image is cleared first); whether it was the current image. Any other
    /// name is refused (logged) and changes nothing.
    bool DeleteFile(const CFileSpec& spec);
    /// DeleteFile for the browser's first file until the list is empty or its first file
    /// stays, then a full refresh; whether one of them was the current image.
    bool DeleteAllListedFiles();
    std::shared_ptr<CImageSetting> GetCurrentSetting() const { return fCurrentSetting; }
    /// Whether the last AddSettingToFile counted as a change (stored or rendered a preview).
    bool GetLastSettingChanged() const { return fLastSettingChanged; }

    // The raw preview cache and background raw reads. Keys are frame keys: the path, with
    // "Frame:n" for frame n of a raw video of the current (or compare) image.
    /// The cached preview's size (and pixels, at most bufferBytes) and value; false when absent.
    bool GetFromRawPreviewCache(const CFileSpec& spec, uint32_t& width, uint32_t& height, uint16_t* buffer,
                                uint64_t bufferBytes, int32_t* value, bool compare);
    /// Copies the pixels (width x height x 3) into the raw preview cache.
    void PutRawPreview(const CFileSpec& spec, uint32_t width, uint32_t height, const uint16_t* pixels, int32_t value,
                       bool compare);
    /// True when the preview is (now) in the cache: read from the browser's file when absent.
    bool FillRawPreviewCache(const CFileSpec& spec, bool compare);
    /// Makes frame the current image's frame (file, when given, its raw file) and, for a raw
    /// video, puts that frame's preview into the raw preview cache: under the plain path for
    /// a negative frame, which shows frame 0.
    void CacheVideoFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> file);
    /// The same for the compare image.
    void CacheCompareVideoFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> file);
    /// The frames of the current (compare) image as the browser holds it: 0 for a still
    /// image, an image the browser does not hold, or none.
    int32_t GetFrameCount(bool compare);
    /// True when the raw data is already cached; otherwise starts one "Read raw" task for the
    /// file (none while one waits or runs, none for an empty path) and returns false.
    bool LaunchRawRead(const CFileSpec& spec, bool compare);
    /// True while a "Read raw" task for the file waits or runs.
    bool IsRawReadPending(const CFileSpec& spec);
    /// The frame of a raw video shown as the current (compare) image; -1 for still images.
    void SetFrameIndex(int32_t frame, bool compare) { (compare ? fCompareParams : fCurrentParams).fFrameIndex = frame; }
    /// Where the image file reader hands the raw data it read for the flow.
    CCaptureFlowRawData* GetRawDataSink() { return &fSinks; }
    /// Where the capture manager tells the flow that a deferred raw file is written.
    CameraControl::ICaptureFlowWriteSink* GetWriteSink() { return &fSinks; }

    // Render parameters.
    /// Fills params for the file (looked up in the browser) or, for a capture, from the raw
    /// description alone; then asks for the file's colour pyramid.
    void UpdateProcessParams(std::shared_ptr<sRawDescription> rawDescription, sProcessParams* params,
                             CImageCorrection* correction, CFileSpec file, std::shared_ptr<const void> clarifyMap,
                             bool isCapture);
    /// Refreshes the viewer record of the current (second false) or the compare image.
    void UpdateHiresParams(bool second, std::shared_ptr<sRawDescription> rawDescription, bool isCapture);
    sProcessParams& GetCurrentParams() { return fCurrentParams; }
    sProcessParams& GetCompareParams() { return fCompareParams; }
    void SetDoneCallback(std::function<void(bool)> callback) { fDoneCallback = std::move(callback); }
    void SetCurrentRawFile(std::shared_ptr<CRawImageFile> file, bool compare);
    void SetCaptureRawDescription(std::shared_ptr<sRawDescription> description)
    {
        fCaptureRawDescription = std::move(description);
    }

    /// Makes spec the current image (index: an entry of its settings, -1 its current one,
    /// -2 the same without applying or announcing). False when nothing had to be loaded.
    bool LoadCurrentImage(const CFileSpec& spec, bool* supported, int16_t index, bool apply, bool skipQuestion,
                          bool quiet);
    static constexpr int32_t kCurrentPreviewLimit = 1000;
    static constexpr int32_t kHistorySetupBase = 500;
    double GetAngleOfView() const { return fAngleOfView; }
    /// Loads the file as the current image and tells the file callback (2, or 3 when it was
    /// current already); -1 when the load fails.
    int32_t ShowFile(const CFileSpec& file, int16_t index, bool apply, bool skipQuestion);
    /// Loads the current image again (reload) and, with notify, returns the callback's answer.
    int32_t ReloadCurrent(bool reload, bool notify);
    /// The compare image becomes the current one and the current one the compare image.
    bool SwapImages(bool skipQuestion, bool quiet);
    /// A point turned by the quarter turns of an angle within width x height, and back.
    static CXPoint RotatePoint(int32_t angle, int32_t width, int32_t height, CXPoint point);
    static CXPoint RotatePointBack(int32_t angle, int32_t width, int32_t height, CXPoint point);
    /// The 31 x 31 patch of a colour sample at a relative point of a width x height image.
    static CXRect ColorSampleRect(int32_t width, int32_t height, double relativeX, double relativeY);
    static constexpr int32_t kColorSampleRadius = 15;
    /// False (with alert 18) for a setup file named "Qubrix Default", which is protected.
    static bool AllowsSetupName(const CFileSpec& file);
    /// The setup imports get: with usePreset, the setup that ImportAdjustment names (a
    /// factory setup of that name first, then a user one); otherwise, or when it names none,
    /// the setup list's default. -1 without a setup list.
    int32_t ImportSetupId(bool usePreset);

    // Ratings.
    /// Stores the rating in the current image's raw file (the browser's object, else the
    /// scratch browser's, else the file opened) unless its change block is set, then tells the
    /// raw file controller's listeners (event 5). False without a raw description or when the
    /// rating was not stored.
    bool RateCurrent(int32_t rating);
    /// The same for the compare image; its change block is honoured too.
    bool RateCompare(int32_t rating);
    /// The quality the two measures of a preview give (level: the float one, value: the 16-bit
    /// one); outside [kAutoRatingLow, kAutoRatingHigh] a capture is rated kAutoRating.
    static double PreviewQuality(float level, uint16_t value);
    static constexpr double kAutoRatingLow = 0.75;
    static constexpr double kAutoRatingHigh = 0.9;
    static constexpr int32_t kAutoRating = 1;
    /// With the auto-rating flag set, rates the current image by the image data's measures of
    /// its preview (and refreshes its thumbnail); the flag is cleared in every case.
    void AutomaticRating();
    void SetAutoRating(bool on) { fAutoRating = on; }
    bool GetAutoRating() const { return fAutoRating; }

    // Colour temperature.
    /// With a stored temperature, a current setting whose correction has none takes it (and
    /// the stored tint as its internal offset).
    void ApplyStoredTemperature();
    /// The temperature and tint (user scale) a file stores of itself, as a platform image
    /// gives them; kept until another image is loaded.
    void SetStoredTemperature(int32_t temperature, int32_t tint)
    {
        fStoredTemperature = temperature;
        fStoredTint = tint;
        fHasStoredTemperature = true;
    }
    /// A correction (the current image's, or with compare the compare setting's) without a
    /// temperature takes the one of the image's gains; false when it had one already or has
    /// no correction.
    bool TemperatureFromGains(bool compare);
    /// The white-balance gains of the correction's temperature and tint for the sensor of the
    /// raw description; 1, 1, 1 for a description without sensor type and filter code.
    static void GainsFromTemperature(const sRawDescription& description, const CImageCorrection& correction,
                                     double gains[3]);

    // The colour sample.
    /// The colour sampler of the lens layer: (width x height 16-bit RGB, radius, the two hue
    /// ranges in degrees (from, to, from, to), out six values); false when nothing qualifies.
    using ColourSampler = std::function<bool(const uint16_t* rgb, int32_t width, int32_t height, int32_t radius,
                                             const double hueRanges[4], float values[6])>;
    /// Registers (empty: removes) the sampler; without one samples are -1 (logged). The lens
    /// layer's sampler is registered from the start.
    static void SetColourSampler(ColourSampler sampler);
    /// The lens layer's sampler: its defringe colour picking (purple amount, from, to, green
    /// amount, from, to; -1 in the fields of a colour not suggested).
    static ColourSampler LensColourSampler();
    /// The six values of the colour sampler over the 31 x 31 patch rendered around the
    /// relative point of the current image, with the lens, defringe, layer, dust and tone
    /// stages off and no colour correction; six values of -1 when any of that fails.
    std::array<float, 6> SampleColour(double relativeX, double relativeY);
    /// Queues a save work item; a stream it asks for is opened on a new temporary file beside
    /// its destination. 0, or -1 (the item dropped) when that stream cannot be opened.
    int32_t LaunchSave(std::unique_ptr<CTaskContextSaveFrom3f> item, int32_t* taskId);
    /// Makes spec the compare image: its setting, gains, size, raw description and preview
    /// (into the raw preview cache), with its raw data read in the background. kVarERROR
    /// for the compare image again or an empty name (which still clears the compare image).
    ResultCode SetCompareImage(const CFileSpec& spec, bool quiet);
    static constexpr int32_t kComparePreviewLimit = 2000;
    CFileSpec GetCompareFile() const { return fCompareFile; }
    int32_t GetCompareWidth() const { return fCompareWidth; }
    int32_t GetCompareHeight() const { return fCompareHeight; }
    CImageSetting* GetCompareSetting() const { return fCompareSetting.get(); }

    // Clarity maps.
    /// What a clarity map is built for: the render's white balance, exposure and sensor gains
    /// and its tone amounts.
    struct sClarityMapKey {
        double fGains[3] = {1.0, 1.0, 1.0};
        double fEV = 1.0;
        double fIsoGain = 1.0;
        double fSensitivityGain = 1.0;
        int32_t fBlackLevel = 0;
        int32_t fShadowFill = 0;
        int32_t fClarity = 0;
        int32_t fHighlightRecovery = 0;
    };
    /// The fill-light map of the current (compare) image from its low-resolution RGB: the raw
    /// preview cache's, filled from the file when absent, else a copy of the given buffer. The
    /// map becomes the image's; empty (logged) when no RGB is had.
    std::shared_ptr<CClarifyMap> ClarityMapFor(bool compare, const sClarityMapKey& key,
                                               const CAdjustmentLayerList* layers, const uint16_t* rgb, int32_t width,
                                               int32_t height);
    /// The map of a width x height RGB buffer, which first gets the key's highlight recovery
    /// (weighted by the layers' clarity mask when they use clarity) and its white balance.
    static std::shared_ptr<CClarifyMap> BuildClarifyMap(sClarityMapKey key, uint16_t* rgb, int32_t width,
                                                        int32_t height, const CAdjustmentLayerList* layers);
    std::shared_ptr<const void> GetClarifyMap(bool compare) const
    {
        return compare ? fCompareClarifyMap : fCurrentClarifyMap;
    }
    /// The adjustment-layer parameter of clarity.
    static constexpr int32_t kClarityLayerParameter = 7;

    // The current image's lens correction.
    /// The lens correction built for the current image when its setting was applied or a
    /// capture was shown (null before either).
    std::shared_ptr<CLensCorrectionBase> GetLensCorrectionMap() const { return fLensCorrectionMap; }
    /// A manual lens for the current image's lens correction (index, aperture, distance);
    /// false without one.
    bool TuneLensCorrection(int32_t lensIndex, int32_t aperture, double distance);

    // Dust-spot gain maps.
    /// True when a spot of the list lacks its gain map: it has none (or one of another
    /// shape), or its size is 0.
    static bool NeedsGainMaps(const std::vector<std::unique_ptr<CDustPointValues>>& spots);
    /// The render of spot `index`'s window: params lose the clarity map, recovery, fill,
    /// clarity and the distortion bit of the lens correction, keep as dust spots only the
    /// earlier spots whose disks meet the spot's window, and are for dust sampling (purpose 2)
    /// over the window. With a description the spot's centre is turned by its orientation less
    /// the sensor's mounting rotation within the raw size. The spot as rendered; false (params
    /// untouched) without such a usable spot.
    static bool PrepareDustWindow(size_t index, sProcessParams& params, const sRawDescription* description,
                                  std::shared_ptr<CDustPointValues>* spot);
    static constexpr int32_t kPurposeDustSampling = 2;
    /// Fills the gain map of every spot of the correction at once: each spot's window is
    /// rendered without the colour correction and the spot is removed from it by the raw
    /// correction's dust removal. The number of spots that got a map.
    int32_t SampleDustSpots(const CFileSpec& file, CImageCorrection& correction);
    /// A process-buffer task's samples of spot `index` of a file: copied into that spot of the
    /// current image, the compare image and the gain-map file that show the file, when the
    /// spot there still has the delivered centre, radius and amount and no samples. The view
    /// hears of the current and compare image's. The number of spots that took them.
    int32_t DustSamplesArrived(const CFileSpec& file, const CDustPointValues& delivered, int32_t index);
    /// The gain maps of the current (compare) image's dust spots, or, when its correction's
    /// "DustSerialNumber" names another camera than the image's raw description, its live
    /// parameters lose their dust spots. False when the spots are dropped or nothing is there.
    bool UpdateGainMaps(bool compare, bool fromCapture);
    /// The gain maps of a file's dust spots (the correction's, for the file's raw description),
    /// waited for: its raw data is read when not cached, each spot's window rendered and its
    /// removal run, the replies processed every 20 ms. A wait longer than the limit ends
    /// (logged): the file's read is cancelled and the spots left without maps are free for a
    /// later pass. Whether every spot has its map.
    bool ComputeGainMapsNow(const std::shared_ptr<CRawImageFile>& file, CImageCorrection* correction);
    /// The limit of every wait for background reads and gain maps.
    static constexpr uint32_t kBackgroundWaitLimitMs = 120000;
    /// For tests: a shorter limit of those waits.
    void SetBackgroundWaitLimit(uint32_t milliseconds) { fBackgroundWaitLimitMs = milliseconds; }
    /// Moves the dust tiles the file stores (its tile tag) into the tile cache, where it lacks
    /// them or holds them in another size; a stored tile that does not read whole is skipped.
    /// The number of stored tiles taken or already held; minus the number of the current
    /// setting's dust spots when the file stores none; 0 without spots or a tile cache.
    int32_t LoadDustTiles(const std::shared_ptr<CRawImageFile>& file);
    /// Stores into the file the cached window tiles of its current setting's dust spots that
    /// lie inside the sensor, when the free memory allows a copy; the tag then holds just
    /// those. The number of tiles written.
    int32_t SaveDustTiles(const std::shared_ptr<CRawImageFile>& file);
    CProcessedTileController* GetTileController() const { return fTileController.get(); }
    CViewerPrefetch* GetViewerPrefetch() const { return fViewerPrefetch.get(); }
    static constexpr int32_t kPrefetchTileSize = 800;
    /// Hands the current image (its file and sensor size) to the viewer prefetch when the
    /// current raw file is in state 0; false otherwise.
    bool PrefetchCurrentImage();
    /// Once the current settings are dealt with (AskToSaveSettings), starts the viewer
    /// prefetch: its start flag is set and its task handed to the task manager; the flag is
    /// cleared again when the task manager refuses it. Whether it started.
    bool StartViewerPrefetch();
    /// After the preview of a file that an older host wrote with wrong split data was made
    /// again (its seams detected anew): stores the new stitch and split recipes, marks the file
    /// repaired once the maker note is written, and stores a corrected preview of at most
    /// kRepairPreviewLimit on each side. Seams that were not measured (every group still "not
    /// detected") leave the file's recipe and mark alone. Failures are logged only.
    void RepairStitchData(const std::shared_ptr<CRawImageFile>& file);
    static constexpr int32_t kRepairPreviewLimit = 2000;
    /// The white-balance gains of the file's raw description; false (gains untouched) for a
    /// missing or invalid file or one without raw description.
    static bool GetRawDescriptionGains(CRawImageFile* file, double gains[3]);
    /// For a current image that is a camera capture: the gains of the raw description of
    /// its file, opened afresh; false otherwise.
    bool GetCurrentCaptureGains(double gains[3]);
    /// Queues the render of a tile of the file on a process-crop task; the parameters'
    /// fTaskSequence takes the next number of a program-wide count of launches (any thread).
    /// The rendered tile goes into the tile cache and the view hears of it; a dust window
    /// (purpose 2) goes on to its spot's removal. The task id, 0 when none was made.
    int32_t LaunchTileTask(const CFileSpec& file, sProcessParams params,
                           const std::shared_ptr<sRawDescription>& description, const CImageCorrection& correction,
                           const std::string& text = "tile");
    /// A rendered tile of the view (purpose 1): into the tile cache, then to the view.
    void TileRendered(const CFileSpec& file, const CXRect& rect, const std::vector<uint16_t>& buffer, ResultCode code,
                      const sProcessParams* params, int32_t taskId);
    /// A dust window the pass asked for came back rendered (text: the image and spot): the
    /// spot's removal is queued on a process-buffer task ("Process gainmap"). A window that
    /// did not render frees its spot for the next pass.
    void DustWindowRendered(const CFileSpec& file, const CXRect& rect, std::vector<uint16_t>& buffer, ResultCode code,
                            const sProcessParams* params, const std::string& text);

    // Task servers and the moire mask.
    /// Adds the reader, process-crop, process-buffer and moire-mask servers ("Smp" or the
    /// processor count of crop and buffer servers); the ones not built yet are logged.
    void SetUpTaskServers();
    /// The bands of the banded generation for the rows [top, bottom).
    static std::vector<sMoireBand> MoireBands(int32_t top, int32_t bottom, int32_t threads, int32_t components,
                                              int32_t overlap, int32_t heightFix);
    /// The moire mask of the current image (decimation d: one cell per d x d pixels).
    ResultCode GenerateMoireMask(int32_t mode, std::shared_ptr<std::vector<int16_t>> mask, int32_t sensitivity,
                                 int32_t decimation, CProgress* progress);
    /// The banded generation over rect, run by the moire-mask server or the flow itself.
    ResultCode GenerateMoireMaskBands(const CXRect& rect, int32_t mode, const std::shared_ptr<CRawImageFile>& file,
                                      const sProcessParams& params, CImageCorrection* correction,
                                      const std::shared_ptr<std::vector<int16_t>>& mask, int32_t sensitivity,
                                      int32_t decimation, CProgress* progress);
    CCaptureFlowServices* GetRenderServices() { return &fRenderServices; }

    // Raw data deliveries.
    /// The cache keys' frame: the current or compare record's, 0 for another raw video
    /// (".3FV"), else -1.
    int32_t CacheFrameOf(const CFileSpec& spec) const;
    /// The raw cache's room for one image: width x height x components x 6 bytes, at most
    /// 1700 MiB on a machine with less than 9 GiB.
    static uint64_t RawCacheBytes(uint32_t width, uint32_t height, uint32_t components, double memoryGB);
    static constexpr uint64_t kRawCacheCapBytes = 1782579200;
    /// The physical memory in GiB (for tests; default the task manager's).
    void SetMemoryProbe(std::function<double()> probe) { fMemoryProbe = std::move(probe); }
    /// Frees, step by step until the available memory reaches target, the cached raw data and
    /// previews of files other than the current and compare image, the raw file controller's
    /// 8-bit previews, the other files' tiles and, without keepTiles, every tile; whether the
    /// available memory is then above target.
    bool CollectMemory(bool keepTiles, double target);
    /// The bytes a render of the file's description (its crop, rotated) needs.
    static uint64_t EstimateRenderMemory(CRawImageFile* file, const CImageDescription* description,
                                         const CImageCorrection* correction, bool wide);
    bool IsPendingFile(const CFileSpec& spec) const { return fPendingFiles.count(spec) != 0; }

    // Steps of a capture that stand alone.
    /// The "CaptureError" message index plus 1 for a capture result; 0 when it shows none.
    static int32_t CaptureErrorIndex(int32_t result);
    /// The "ImageStatus" message index plus 1 for an image status; 0 for none.
    static int32_t ImageStatusIndex(int32_t status);
    /// The "ImageStatus" level of a status (not used by captures).
    static int32_t ImageStatusLevel(int32_t status);
    /// "TEMP" (used within 2000..50000 K) and "TINT" (within -100..100) from the calibration
    /// text into the correction. "REPRODUCTION" has no place in this tree's correction.
    static void ReadCaptureDefaults(CImageCorrection& correction, const char* calibrationPath = nullptr);

    // Preview videos, IPTC, raw copies and batch XMP.
    /// Copies the movie track of a raw video into the temporary folder, under names that
    /// alternate per kind ("lgShownPreviewVideo_0.mp4", "_1", ...), and keeps it as the shown
    /// (compare) image's preview video. Nothing is written for a file without a movie.
    void WritePreviewVideo(const CFileSpec& video, bool compare);
    void WritePreviewVideoForFile(CRawImageFile& file, bool compare);
    CFileSpec GetPreviewVideo(bool compare) const { return compare ? fCompPreviewVideo : fShownPreviewVideo; }
    /// Writes the flow's IPTC datasets into the directory; 0 when it holds none.
    int32_t WriteIPTCToDirectory(CImageFileDirectory* directory);
    /// Writes the flow's IPTC datasets into the TIFF file (changed on a copy renamed over it).
    void WriteIPTCToFile(const CFileSpec& file);
    /// Takes the current file's IPTC datasets as the flow's when they differ.
    void LoadIPTCFromCurrentFile();
    /// Takes the file's IPTC datasets as the flow's when they differ.
    void TakeIPTCOf(CRawImageFile& file);
    CIPTCHandler& GetIPTC() { return fIPTC; }
    /// Sets the record version, the copyright and by-line preferences, the file's base name
    /// and today's date ("%04i%02i%02i") into the file's IPTC list.
    void AddStandardIPTC(CRawImageFile& file);
    /// The same with the name of 2:120 given.
    void AddStandardIPTC(CRawImageFile& file, const std::string& baseName);
    /// Writes "c" + the source's base name + ".fff" in the output folder (the last letter
    /// raised, or "a" appended, while the name is taken; at most 26 characters): the source
    /// information, the 16-bit samples (preview size x 3, times 4), the 8-bit preview, the
    /// thumbnail, the source's streamed settings and the standard IPTC. The name is taken by
    /// creating it, never over another file, and the copy is renamed onto it once whole.
    /// The copy's specification; empty (logged, nothing left behind) when none was written.
    CFileSpec WriteRawCopy(CRawImageFile& source, int32_t thumbnailWidth, int32_t thumbnailHeight,
                           const uint8_t* thumbnail, const uint16_t* samples, const uint8_t* preview);
    void SetOutputFolder(const CFileSpec& folder) { fOutputFolder = folder; }
    /// One XMP record for the browser's selection: the first selected file's properties, with
    /// those that differ in later selected files as the "Label#12" text, the common keywords
    /// and the rating (the text too when the ratings differ). The four values are kept for
    /// the record's reset, which here clears it. 0 when merged, -1 without a usable first file.
    int32_t MergeSelectedXMP(CXMPData& xmp, int32_t reset1, int32_t reset2, int32_t reset3, int32_t reset4);

    /// Queues an import of the files into the folder on the import server, named by script
    /// 15 (one file) or 16 (their number); the task counts one item per file. The context
    /// takes the name handler and the record over. 0.
    int32_t LaunchImport(const std::vector<CFileSpec>& files, const CFileSpec& folder,
                         std::unique_ptr<CTokenNameHandler> nameHandler, std::shared_ptr<void> shared,
                         std::unique_ptr<CStreamable> record, int32_t completionValue, int32_t importOption);

    // Changing images in batches.
    /// Applies the parts of a setting (part mask bits 0 to 18 the correction's key groups,
    /// 0x80000 the crop, 0x100000 the output size, 0x200000 rotation and mirror; exactly
    /// 0x200000 with history kind 19 levels the images from the camera's horizon) as a new
    /// history entry of each file, with XMP (through the named field preset when given),
    /// a rating (0 to 2; larger leaves it) and a new name from the name handler. setupId -1
    /// takes the current image's setting, else a setup (below 500) or history entry of the
    /// setup handler. Files that cannot be changed go into skippedList; each changed file
    /// gets an undo record in undoList (may be null). Background reads and gain maps are
    /// waited for before each file's setting mutex is taken. 0 when a file changed, else -1.
    int16_t ModifySelectedFiles(const std::vector<std::shared_ptr<CRawImageFile>>& files, uint32_t parts,
                                int32_t historyKind, int32_t setupId, const CXMPData* xmp, const char* xmpPresetName,
                                CExportNameHandler* nameHandler, CRawImageUndoList* undoList,
                                std::vector<CFileSpec>* skippedList, int32_t rating);
    /// Swaps every recorded change of a batch back (a second call redoes it); files the browser
    /// does not hold are left alone. 0 when a file changed, else -1.
    int16_t UndoModifications(CRawImageUndoList& undoList, std::vector<CFileSpec>* skippedList);
    /// The requested tools (bits 0 to 15; 4 the lens tool) in which a selected file differs
    /// from the current image.
    uint32_t GetToolDifferences(uint32_t toolMask);
    /// Replaces the current file's current setting by the image data's, dated now. 0, or -1.
    int32_t StoreCurrentSettingInCurrentFile();
    /// Appends the image data's setting to the current file as its new current entry.
    int32_t AppendCurrentSettingToCurrentFile();
    /// Asks the browser to refresh the file's thumbnail.
    void RefreshOneFile(const CFileSpec& file);
    /// The effort of a batch of files: n / 50 with XMP or names; with parts and below 1,
    /// n / 7 more, then the source's dust spots (dust part) or one for each file with dust
    /// spots, until 1. A progress shows from 1.
    static double BatchEffort(size_t files, bool xmpOrNames, uint32_t parts, size_t sourceDustSpots,
                              const std::function<bool(size_t)>& fileHasDust);
    /// The task servers whose dust gain maps take the setting mutex.
    static constexpr uint32_t kGainMapServerKind = 8;
    static constexpr uint32_t kDustGainServerKind = 10;

    /// The processor-clock milliseconds of the last image switch (0 = none) and the freeze.
    uint32_t GetLastSwitchTime() const { return fLastSwitchTime; }
    /// Records an image switch now unless frozen (only while a camera is attached).
    void NoteImageSwitch();
    void SetFreezeSwitchTime(bool freeze) { fFreezeSwitchTime = freeze; }

protected:
    /// The flow's answers to the raw file reader (raw data into fImageCache) and to the
    /// capture manager (a raw file its writer finished is announced, unless the capture's
    /// completion announced it already).
    class CFlowSinks : public CCaptureFlowRawData, public CameraControl::ICaptureFlowWriteSink {
    public:
        explicit CFlowSinks(CCaptureFlow& flow) : flow_(flow) {}
        void RawDataRead(const CFileSpec& file, std::unique_ptr<uint16_t[]>& buffer, uint32_t width, uint32_t height,
                         uint32_t components, ResultCode result, bool takeOver) override;
        void RawFileWritten(const CFileSpec& file) override;

    private:
        CCaptureFlow& flow_;
    };
    int32_t FrameOf(bool compare) const;
    /// Announces a capture's file once: a capture is told both by its own completion and,
    /// when its raw data went to the writer, by the writer's report; whichever of the two
    /// comes second is dropped. The same route announcing a file again is a new capture.
    void AnnounceCaptureFile(const CFileSpec& file, bool byWriter);
    /// The preferences set by the tether service, else the program's record; may be null.
    CPreferences* Preferences() const;
    /// fCaptureFile: the newest announced capture, the browser's new file, else a file the flow
    /// creates in the capture folder (created tells whether this attempt made it). False when
    /// no file could be had.
    bool ChooseCaptureFile(std::string& message, bool& created);
    /// The first setting of a capture: a history entry of the current setting, dated, current;
    /// the "DefaultApprovalLevel" rating for a first capture (3 is stored as 0).
    void SetInitialSetting(CRawImageFile& file, int32_t firstCapture);
    /// The XMP preset of captures, with the file's DateTime as photoshop:DateCreated.
    void SetCaptureXMP(CRawImageFile& file, bool setDate);
    /// The capture's white balance: from the current correction's temperature and tint, else
    /// the preferences' camera gains (5000 K when they hold none), to the proxy and back into
    /// the preferences.
    void SendCaptureWhiteBalance();
    /// Writes the capture's source record into the file: the file's own (its capture info
    /// describes the raw data written), else the one the camera side reported, with the
    /// source type and version of the reported one.
    void WriteCaptureSourceInfo(CRawImageFile& file);
    /// Whether the browser lists the file and it lies inside the capture folder.
    bool IsDeletableFile(const CFileSpec& spec);
    /// When the camera applies its own white balance, its gains become the current gains and
    /// the current correction's temperature and tint.
    void TakeCameraWhiteBalance();
    /// Film curve, GPS, preview, Exif, write-back, announcement and the switch to the capture.
    void CompleteCapture(const std::shared_ptr<CRawImageFile>& file, bool show);
    /// The automatic crop (a lens that asks for it on a large sensor, the preference on, no
    /// crop yet) into the current description and the file's first setting; with dust spots,
    /// the file's first correction (and, when shown, the current one) adapted to the image.
    void FitCaptureToImage(CRawImageFile& file, bool show);
    /// The lens the file's lens codes name, with the camera's aperture, into the file's current
    /// setting and, for a capture shown, into the correction (see ApplyCaptureLens).
    void UpdateCaptureLens(CRawImageFile& file, CImageCorrection& correction, bool show);
    /// A new lens correction of the current image, built from the file, the current raw
    /// description and the correction's lens (-1 each without a correction).
    void ReplaceLensCorrection(CRawImageFile& file, const CImageCorrection* correction);
    /// CacheVideoFramePreview of the current or compare image.
    void CacheFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> file, bool compare);
    /// For a capture that came without a camera: the stored preview into the image data's
    /// preview buffer and, when the sizes agree, over the camera image's preview (its raw
    /// buffer given the file's orientation first).
    void CopyPreviewToCameraImage(CRawImageFile& file, const std::vector<uint16_t>& preview, int32_t width,
                                  int32_t height);
    /// The camera preview correction over the stored preview, in place; without a result the
    /// preview stays as stored.
    void CorrectCapturePreview(const std::shared_ptr<CRawImageFile>& file, std::vector<uint16_t>& preview,
                               int32_t width, int32_t height);
    /// A file of the browser's lists, else opened (valid only); with reload its metadata is
    /// read again.
    std::shared_ptr<CRawImageFile> FindOrOpen(const CFileSpec& spec, bool reload);
    /// Waits for the background reads of raw files to end (before mutex 4 is taken), at most
    /// the background wait's limit: then (logged) the reads still there are cancelled.
    /// Whether they ended.
    bool WaitForCurrentReads();
    /// WaitForCurrentReads and the gain-map servers' work, each within the limit (logged).
    bool WaitForBackgroundFileWork();
    /// Polls the task replies every 10 ms until no unfinished client task of the kind is
    /// left, at most the background wait's limit; false (logged) when the limit ended it.
    bool WaitForTasksOfKind(uint32_t kind);
    /// The browser's object for a file of a batch, else the one given.
    std::shared_ptr<CRawImageFile> BatchFile(const std::shared_ptr<CRawImageFile>& given);
    /// The browser's thumbnail and the controller's events for a file a batch changed; with
    /// followCurrent the current image takes its new setting (and with lensChanged hears of its
    /// lens), else with reloadCompare the compare image is loaded again.
    void NotifyBatchChange(const std::shared_ptr<CRawImageFile>& file, bool settingChanged, bool xmpChanged,
                           bool ratingChanged, bool followCurrent, bool reloadCompare, bool lensChanged);
    /// Copies the properties the named field preset lists from xmp into the file's XMP data;
    /// false (logged) for a preset of no such name.
    bool ApplyXMPPreset(CRawImageFile& file, const CXMPData& xmp, const std::string& presetName);
    /// The XMP property number of photoshop:DateCreated.
    static constexpr int32_t kXMPDateCreated = 21;
    /// What the capture sequencer needs of the flow, answered through the camera proxy.
    class CSequencerOwner : public CCaptureSequencerOwner {
    public:
        explicit CSequencerOwner(CCaptureFlow& flow) : flow_(flow) {}
        bool IsReadyToCapture(bool quiet, int32_t captureType) override;
        bool CanCaptureFromCamera() override;
        uint32_t GetAperture() override;
        void SetAperture(uint32_t aperture) override;
        uint32_t GetShutter() override;
        void SetShutter(uint32_t shutter) override;
        int32_t GetCaptureType() override { return flow_.fCaptureType; }
        CTaskManager* GetTaskManager() override { return flow_.fTaskManager.get(); }

    private:
        CCaptureFlow& flow_;
    };

    CDeviceManager* fDeviceManager = nullptr;
    CCameraProxy* fCameraProxy = nullptr;
    ICameraImage* fCameraImage = nullptr;
    CThumbnailHandler* fThumbnailHandler = nullptr;
    CThumbnailHandler* fScratchThumbnailHandler = nullptr;
    CImageData* fImageData = nullptr;
    std::unique_ptr<CImageSetting> fCompareSetting;
    std::unique_ptr<CImageSetting> fDefaultSetting;
    CFileSpec fCaptureFile;
    CFileSpec fCurrentFile;
    CFileSpec fCompareFile;
    uint64_t fLastCaptureImageId = 0;
    int16_t fCurrentSettingIndex = -1;
    bool fCurrentIsCapture = false;
    int32_t fPreviewDecimation = 1;
    int32_t fSensorWidth = 0;
    int32_t fSensorHeight = 0;
    int32_t fImageWidth = 0;
    int32_t fImageHeight = 0;
    int32_t fPreviewWidth = 0;
    int32_t fPreviewHeight = 0;
    int32_t fCompareWidth = 0;
    int32_t fCompareHeight = 0;
    bool fPreviewIsFull = false;
    int32_t fSourceKind = kSourceOther;
    bool fPreviewValid = false;
    uint32_t fPollCount = 0;
    bool fReportNotReady = false;
    int32_t fCaptureType = kSingleShot;
    RawPreviewCallback fPreviewCallback = nullptr;
    void* fPreviewCallbackContext = nullptr;
    FileCallback fFileCallback = nullptr;
    void* fFileCallbackContext = nullptr;
    bool fSingleShotPreview = false;
    CProgress* fProgress = nullptr;
    std::unique_ptr<CTaskManager> fTaskManager;
    CFileSpec fOutputFolder;
    int32_t fCameraSensorType = 0;
    int32_t fCameraColourSetup = 0;
    bool fUseCameraSensorIds = false;
    CRawImageFileController* fRawFileController = nullptr;
    CPreferences* fPreferences = nullptr;
    std::unique_ptr<CCaptureNameHandler> fCaptureNameHandler;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fImageCache;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fRawPreviewCache;
    double fCurrentGains[3] = {1.0, 1.0, 1.0};
    double fCompareGains[3] = {1.0, 1.0, 1.0};
    int32_t fStoredTemperature = 0;
    int32_t fStoredTint = 0;
    double fLevelAngle = 360.0;
    uint32_t fLastSwitchTime = 0;
    bool fFreezeSwitchTime = false;
    bool fHasStoredTemperature = false;
    bool fAutoRating = false;
    std::unique_ptr<CSequencerOwner> fSequencerOwner;
    std::unique_ptr<CCaptureSequencer> fCaptureSequencer;
    std::set<CFileSpec> fPendingFiles;
    std::function<void(bool)> fDoneCallback;
    double fAngleOfView = 55.0;
    double fCompareAngleOfView = 55.0;
    sGPSFix fFixedGPS;
    std::shared_ptr<CImageSetting> fCurrentSetting;
    std::shared_ptr<CHistoryEntry> fCurrentHistoryEntry;
    bool fLastSettingChanged = false;
    CFlowSinks fSinks{*this};
    /// What the processing servers and the camera image reach of the flow.
    class CRenderServices : public CCaptureFlowServices {
    public:
        explicit CRenderServices(CCaptureFlow& flow) : flow_(flow) {}
        CCameraImage* GetCameraImage() override;
        bool ReadCachedRawCrop(const CFileSpec& file, const CXRect& rect, uint16_t* destination, uint64_t capacity,
                               int32_t planes) override;
        void CropProcessed(const CFileSpec& file, const CXRect& rect, std::vector<uint16_t>& buffer, ResultCode code,
                           const sProcessParams* params, int32_t taskId, const std::string& text) override;
        void DustRemoved(const CFileSpec& file, const CDustPointValues& point, int32_t value) override;
        ResultCode GenerateMoireMaskBands(const CXRect& rect, int32_t mode, const std::shared_ptr<CRawImageFile>& file,
                                          const sProcessParams& params, CImageCorrection* correction,
                                          const std::shared_ptr<std::vector<int16_t>>& map, int32_t sensitivity,
                                          int32_t decimation, CProgress* progress) override;

    private:
        CCaptureFlow& flow_;
    };
    CRenderServices fRenderServices{*this};
    /// Jobs posted to the main thread hold it weakly: they do nothing once the flow is gone.
    std::shared_ptr<int> fLifeToken = std::make_shared<int>(0);
    /// The captures announced lately by one route only (path, by the writer), oldest first;
    /// at most one write waits with the writer, so a few entries cover every report.
    std::deque<std::pair<std::string, bool>> fRecentAnnouncements;
    std::mutex fAnnouncementMutex;
    static constexpr size_t kRecentAnnouncements = 8;
    std::function<double()> fMemoryProbe;
    std::unique_ptr<CCameraImage> fRenderImage;
    sProcessParams fCurrentParams;
    sProcessParams fCompareParams;
    sProcessParams fGainMapParams;
    /// What the camera side reported of the capture it builds, from its preparation to the
    /// end of Capture.
    std::unique_ptr<CSourceInfo> fSourceInfo;
    std::shared_ptr<CRawCaptureInfo> fCaptureInfo;
    std::shared_ptr<sRawDescription> fCaptureRawDescription;
    std::shared_ptr<const void> fCurrentClarifyMap;
    std::shared_ptr<const void> fCompareClarifyMap;
    std::shared_ptr<CRawImageFile> fCurrentRawFile;
    std::shared_ptr<sRawDescription> fCurrentRawDescription;
    std::shared_ptr<sRawDescription> fCompareRawDescription;
    std::shared_ptr<CRawImageFile> fCompareRawFile;
    uint64_t fExpectedRawBytes = 0;
    /// The image status the camera reported with the last capture (none in this tree: 0).
    int32_t fImageStatus = 0;
    CFileSpec fShownPreviewVideo;
    CFileSpec fCompPreviewVideo;
    /// What a gain-map pass works for: the current image, the compare image, or the file of
    /// ComputeGainMapsNow.
    static constexpr int32_t kGainMapCurrent = 0, kGainMapCompare = 1, kGainMapFile = 2;
    CImageCorrection* GainMapCorrection(int32_t target) const;
    CFileSpec GainMapTargetFile(int32_t target) const;
    std::shared_ptr<sRawDescription> GainMapDescription(int32_t target) const;
    /// Queues the window render of every spot of the target's correction that has no map and
    /// none coming, once the file's raw data is cached (its read is started otherwise). The
    /// number of renders queued.
    int32_t RunGainMapPass(int32_t target, const sProcessParams& params,
                           const std::shared_ptr<sRawDescription>& description);
    /// Queues the removal of spot `index` of the target's correction from its rendered window
    /// ("Process gainmap"); false (the spot freed) when no task takes it.
    bool QueueSpotRemoval(int32_t target, size_t index, const CFileSpec& file, std::vector<uint16_t> pixels,
                          int32_t side);
    std::unique_ptr<CProcessedTileController> fTileController;
    std::shared_ptr<CLensCorrectionBase> fLensCorrectionMap;
    std::unique_ptr<CViewerPrefetch> fViewerPrefetch;
    /// The file of ComputeGainMapsNow and its correction, while it runs.
    std::shared_ptr<CRawImageFile> fGainMapFile;
    CImageCorrection* fGainMapCorrection = nullptr;
    uint32_t fBackgroundWaitLimitMs = kBackgroundWaitLimitMs;
    /// RateCurrent and RateCompare.
    bool RateImage(bool compare, int32_t rating);
    CIPTCHandler fIPTC;
};

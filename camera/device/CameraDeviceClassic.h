#pragma once
// CCameraDeviceClassic: a camera on the classic SCSI-command link behind the camera device
// interface. The camera never reports anything by itself, so the device polls it: a 300 ms
// repeating action of the task manager (on the main thread) and immediate polls from the
// operations that wait for the camera read the status pages, turn their changes into queued
// parameter names and image-list entries, and hand both to the callbacks.
//
// Pages are double-buffered: a poll reads into the page of index (counter AND 1) and compares
// it with the other one, without copying.
//
// Threads: one recursive device mutex guards every operation and every poll; polls only try
// it, so a poll that finds it held is skipped. Callbacks run after it is released, on the
// polling thread.

#include "camera/device/CameraDevicePixelRead.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CCameraHW;
class CHWInterface;
class CLinkCamera;
class CModePageCameraBody2;
class CModePageMemory2;
class CModePageShortStatus;
class CModePageSystemStatus;
struct sMemorySlot;

namespace CameraDevice {

/// What the device's operations record of themselves, for diagnostics.
struct sOperationRecord {
    uint32_t start = 0;
    uint32_t runStart = 0;
    uint32_t firstStart = 0;
    uint32_t repeats = 0;
    uint32_t end = 0;
    uint32_t busy = 0;
    std::string text;  // below 500 characters

    /// Starts an operation: a repeat of the stored one (same name up to "(" or a blank)
    /// appends the part that differs.
    void Begin(uint32_t now, const std::string& newText);
    void End(uint32_t now);
};

class CCameraDeviceClassic : public CCameraDevicePixelRead {
public:
    using Clock = std::function<uint32_t()>;
    /// The body family whose synchronisation level is tested.
    static constexpr int32_t kTestedBodyFamily = 143;
    using Sleeper = std::function<void(uint32_t)>;

    /// Identifies the camera on the transport (not owned) and builds the protocol object of
    /// its generation; any generation but 1, 3 or 4 leaves the device invalid. The clock and
    /// sleep, when given, replace the tick clock for the device and its link; the camera
    /// object (not owned), when given, is the one the link reports to.
    CCameraDeviceClassic(CHWInterface* transport, CTaskManager* taskManager, Clock clock = {}, Sleeper sleep = {},
                         CLinkCamera* camera = nullptr);
    ~CCameraDeviceClassic() override;

    CVarnelholmHW* GetCameraHW() override;
    CCameraHW* GetHardware() { return mHW.get(); }
    std::unique_ptr<sCameraDeviceState> GetDeviceState() override;
    bool SetDeviceState(std::unique_ptr<sCameraDeviceState>& state) override;
    void SetTaskManager(CTaskManager* taskManager) override;

    ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override;
    ResultCode WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length) override;
    ResultCode ReadParameter(const std::string& name, sCameraParameter& value) override;
    ResultCode WriteParameter(const std::string& name, const sCameraParameter& value) override;
    ResultCode ListParameters(std::vector<std::string>& names) override;
    ResultCode ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                sCameraParameterRange& range) override;
    ResultCode ListLocations(std::vector<int32_t>& kinds) override;
    ResultCode ReadWriteLocationSpec(int32_t kind, bool& first, bool& second, bool& third,
                                     sCameraParameterRange& spec) override;
    ResultCode ListImages(std::vector<sCameraDeviceImage>& images, int kind) override;
    ResultCode GetLocationName(Location location, std::string& name) override;

    /// The camera actions 1 to 8 (9 and 10 are refused): taking pictures, focusing, the
    /// tethered mode, reboot, image updates, live video and stopping.
    ResultCode Action(uint32_t action, void* argument) override;
    /// kVarOK when the action can be done now, else kDeviceFailed.
    ResultCode CanDoAction(uint32_t action, void* argument) override;
    /// The longest a single exposure waits for its image, and the longest the camera may
    /// take to be ready for one.
    static constexpr uint32_t kImageAppearMs = 66000;
    static constexpr uint32_t kReadyWaitMs = 100000;
    /// The longest Stop keeps clearing slots the camera keeps filling.
    static constexpr uint32_t kStopClearLimitMs = 30000;
    uint32_t GetCanDoActionCache() const { return mCanDoCache; }
    int32_t GetStopId() const { return mStopId; }

    // Captures in the camera's memory slots (kind 4); other images go to the reading base.
    /// The header block (at most the link's image block size), then the rest of the wanted
    /// length from the image data.
    ResultCode ReadImageBlock(uint8_t* buffer, uint32_t& length, sCameraDeviceImage image) override;
    /// The pixel data the cached header of the image describes.
    ResultCode ReadPixels(uint8_t* pixels, sCameraDeviceImageFormat& format, sCameraDeviceImage image) override;
    /// Streams a capture block by block while the camera may still write it: the header
    /// first (unless the image's tag is "Hdr": the caller has it), its correction-data area
    /// filled from the kept calibration, then the data; the sink always gets a last block.
    /// A pixel sink is not served (kDeviceNotSupported).
    ResultCode ReadImageData(const ImageDataSink& sink, const ImagePixelSink& pixelSink,
                             sCameraDeviceImage image) override;
    /// Waits (at most a minute) until the camera holds the capture whole, then clears its
    /// slot.
    ResultCode DeleteImageData(sCameraDeviceImage image) override;
    /// The longest DeleteImageData waits for the capture to be whole, and the longest a
    /// header read waits beyond the exposure for the preview.
    static constexpr uint32_t kImageWaitLimitMs = 60000;

    /// One poll; a timer poll also runs the stalled-fetch watchdog and may unblock dispatch.
    void Poll(bool timerCall);
    /// An immediate poll, at least 50 ms after the previous one.
    void PollNow();
    void InitialPolls();
    /// Switches the camera's live video on (variant: the faster mode) or off through the
    /// live-video page; frames are polled and read as data kind 6 while it runs. Switching
    /// off waits up to 5 s for the camera to report it is no longer busy.
    ResultCode SwitchLiveVideo(bool on, bool variant);

    // Memory slots.
    void CheckMemorySlot(const sMemorySlot& slot);
    ResultCode ClearMemorySlot(Location location, bool wait);
    ResultCode SelectMemorySlot(Location location, int* slotOut);
    ResultCode GetMemorySlotData(Location location, uint32_t& available, bool& preview, bool& final);
    /// Moves length bytes (in/out) of a link command in blocks of the link's size.
    ResultCode ReadWrite10(uint8_t command, uint32_t index, uint32_t& length, uint8_t* data, bool write);
    bool CheckMemoryCard(bool askFiles);
    void CheckRestartCaptureFetcher();

    // The camera-body page.
    void PollBody();
    void FlushPendingSettings();
    void ApplyBodyChanges();
    bool CheckBodyLevel(int level);
    /// "CurrentImages" (",since,minimum"): count, reported id, remaining exposure ms.
    /// Without polling, a stale or empty answer is kDevicePollAgain.
    ResultCode ReadCurrentImages(const std::string& name, sCameraParameter& value, bool allowPoll);

    // What the tests and the actions look at.
    int32_t GetBodyCode() const { return mBodyCode; }
    int GetBodyLevel() const { return mBodyLevel; }
    uint32_t GetNextExpectedId() const { return mNextExpectedId; }
    const sOperationRecord& GetOperationRecord() const { return mOperation; }
    /// The most recently read body page; null before the first body read.
    CModePageCameraBody2* LatestBodyPage();
    CModePageSystemStatus* LatestStatusPage();
    uint32_t GetCalibrationUsableSize() const { return mCalibrationUsable; }
    int32_t GetTimerId() const { return mTimerId; }
    void ResetPages();

protected:
    /// Fills the capture's correction-data area of the stream read so far (length bytes of
    /// the requested ones) from the kept calibration: from the "MakerNote" entry
    /// "CorrectionDataMaker" {offset, size} to where "TopBlackDataMaker" begins (or the
    /// image's end), never past the area's own size nor the requested bytes; length then
    /// reaches the copy's end.
    ResultCode InsertCalibrationData(uint8_t* stream, uint32_t& length, uint32_t requested,
                                     const sCameraDeviceImageFormat& image, const tParameterMap& metadata);

    /// Sets the image-read flag and header size for one read, and clears both at the end.
    struct sImageRead {
        sImageRead(CCameraDeviceClassic& device, uint32_t headerSize) : owner(device)
        {
            owner.mImageReadActive = true;
            owner.mImageHeaderSize = headerSize;
        }
        ~sImageRead()
        {
            owner.mImageReadActive = false;
            owner.mImageHeaderSize = 0;
        }
        sImageRead(const sImageRead&) = delete;
        sImageRead& operator=(const sImageRead&) = delete;
        CCameraDeviceClassic& owner;
    };

private:
    struct sCaptureTime {
        uint32_t imageId = 0;
        uint32_t added = 0;
        uint32_t exposureMs = 0;
    };
    struct sLensData {
        uint32_t aperture[2] = {};
        uint32_t shutter[2] = {};
        uint32_t focal[2] = {};
        uint32_t capabilities = 0;
        uint32_t capabilities2 = 0;
        uint32_t word3 = 0;
        uint8_t focusCapabilities = 0;
    };

    uint32_t Now() const { return mClock(); }
    void Pause(uint32_t ms) { mSleep(ms); }
    void Queue(std::string_view name);
    int Generation() const;
    bool TetheredCaptureDisabled();
    bool PollOld();
    bool PollNew();
    void Dispatch();
    void CompareStatusPages(const CModePageSystemStatus& now, const CModePageSystemStatus& before, bool& bodyPolled);
    void ScanSlotsInOrder(const std::vector<sMemorySlot>& slots);
    void CheckCardChange(bool present, bool wasPresent, bool unchanged);
    void RunTetherAction();
    std::vector<sMemorySlot> LatestSlots();
    int FindMemorySlot(Location location);
    bool ReadBodyMP(CModePageCameraBody2& page, bool withLens, CModePageCameraBody2* other, bool& newLens);
    void UpdateLensData(const CModePageCameraBody2& page);
    bool IdentifyBody(CModePageCameraBody2& page);
    void SetupCalibrationData(const uint8_t* data, uint32_t length);
    /// Kind 4 of ReadData: a header read (no image read running, or no header size yet) or
    /// a data read at an offset from the header size on. headerRead: a header read
    /// succeeded.
    ResultCode ReadImageMemory(uint32_t id, uint32_t offset, uint8_t* buffer, uint32_t& length,
                               const std::string& kindName, bool& headerRead);
    /// Triggers an exposure and, unless noWait, waits for its image entry (0, 2 busy, -8 not
    /// supported, -5 time-out, or the link's result).
    int TakePictureAndWait(int type, int parameter, int position, int count, int time, bool noWait,
                           sCameraDeviceImage* imageOut, bool unlock);
    ResultCode UpdateImage(sCameraDeviceImage& image);
    /// Polls without offering images until the oldest slot in use is whole, then clears it.
    bool AwaitAndClearImage(uint32_t budgetMs);
    ResultCode TakePicture(void* argument);
    ResultCode StopAction(void* argument);
    /// Clears every slot in use (those still filling only after 25 scans), at most
    /// kStopClearLimitMs.
    void ClearAllSlots();
    bool CanTakePicture(void* argument);
    /// The exposure time the capture-time table holds for the image, 0 when none.
    uint32_t CaptureExposureMs(uint32_t id) const;
    /// Sleeps with the device mutex released as often as this thread holds it through
    /// sDeviceLock, so that polls and other callers run meanwhile.
    void PauseUnlocked(uint32_t ms);
    /// The device mutex, counted so that PauseUnlocked can let it go.
    struct sDeviceLock {
        explicit sDeviceLock(CCameraDeviceClassic& device) : owner(device)
        {
            owner.mDeviceMutex.lock();
            ++owner.mLockDepth;
        }
        ~sDeviceLock()
        {
            --owner.mLockDepth;
            owner.mDeviceMutex.unlock();
        }
        sDeviceLock(const sDeviceLock&) = delete;
        sDeviceLock& operator=(const sDeviceLock&) = delete;
        CCameraDeviceClassic& owner;
    };
    void BeginOperation(const char* format, ...) LG_PRINTF_FORMAT(2, 3);
    void EndOperation();

    ResultCode ReadParameterUnlocked(int32_t id, const std::string& name, sCameraParameter& value, bool& served);
    ResultCode ReadParameterLocked(int32_t id, const std::string& name, sCameraParameter& value);
    ResultCode BodyWrite(uint32_t mask, const std::function<void(CModePageCameraBody2&)>& put,
                         const std::function<int()>& direct);
    ResultCode LimitedBodyFraction(uint32_t value, bool aperture);
    /// The body family the I2C relay reports ("RealBodyType"); 0 when it cannot be read.
    int32_t RealBodyFamily();
    /// A CMOS sensor (types 15, 17, 18, 19): its live video is sized from the live-video page.
    bool HasCmosSensor();
    /// Whether the relay's family has the focus modes and capability bits a tested-family
    /// page may leave empty.
    bool RealBodyFamilyHasModes();
    ResultCode ReadLensShutterValue(bool aperture, sCameraParameter& value);
    ResultCode LensShutterRange(bool aperture, bool& canRead, bool& canWrite, sCameraParameterRange& range);

    Clock mClock;
    Sleeper mSleep;
    CHWInterface* mTransport = nullptr;
    std::unique_ptr<CCameraHW> mHW;
    CTaskManager* mTaskManager = nullptr;
    int32_t mTimerId = -1;
    uint32_t mLastPollNow = 0;
    uint32_t mLastPollDone = 0;
    uint32_t mCreated = 0;

    std::unique_ptr<CModePageSystemStatus> mStatus[2];
    uint32_t mStatusCounter = 0;
    std::unique_ptr<CModePageCameraBody2> mBody[2];
    uint32_t mBodyCounter = 0;
    std::unique_ptr<CModePageShortStatus> mShortStatus;
    std::unique_ptr<CModePageMemory2> mMemory;
    uint16_t mMemorySlotCount = 0;
    uint32_t mShortStatusMade = 0;
    bool mStillLogged = false;

    int32_t mBodyCode = 99;
    int mBodyLevel = 0;
    double mStoredIso = 0;
    bool mBodyChanged = false;
    bool mIsoPending = false;
    bool mAperturePending = false;
    bool mShutterPending = false;
    bool mTetherChanged = false;
    bool mOtherBodyPending = false;
    bool mMirrorChanged = false;
    sLensData mLens;

    int32_t mStopId = 0;
    uint32_t mNextExpectedId = 0;
    int32_t mPendingExposures = 0;
    uint32_t mLastAddedId = 0;
    uint32_t mLastAddedTime = 0;
    uint32_t mLastSelectedId = 0;
    uint32_t mLastSelectedTime = 0;
    uint32_t mLastStallCheck = 0;
    std::vector<sCaptureTime> mCaptureTimes;
    uint32_t mCaptureTimeInsert = 0;
    bool mSlotsInitialised = false;
    uint32_t mCardChangeTime = 0;
    bool mCardListingDone = false;
    std::vector<std::string> mCardFileNames;

    std::vector<uint8_t> mCalibration;
    uint32_t mCalibrationUsable = 0;
    uint64_t mTransferMs = 0;
    uint64_t mTransferBytes = 0;
    bool mImageReadBusy = false;

    bool mLiveVideoRunning = false;
    bool mFrameReady = false;
    bool mPreviousFrameReady = false;
    bool mFramePosted = false;
    uint8_t mLiveVideoBlock[224] = {};
    uint32_t mFramePosition = 0;
    uint32_t mFrameRemaining = 0;

    uint32_t mRemoteExposureStart = 0;
    bool mCameraBusy = false;
    bool mBodyPollRequested = false;
    bool mSerialPending = false;
    uint32_t mReadyTime = 0;
    bool mInitialPollsDeferred = false;
    bool mTetherActionDone = false;
    bool mDispatchBlocked = false;
    bool mPolling = false;

    // The image read in progress (ReadImageBlock, ReadPixels, ReadImageData) and what the
    // reads of kind 4 keep between calls.
    bool mImageReadActive = false;
    uint32_t mImageHeaderSize = 0;
    bool mContinuationAllowed = false;
    uint32_t mCameraSelectedId = 0;  // the camera selected this image's slot itself
    bool mDeferredClear = false;     // the slot of mDeferredClearId is cleared by the next header read
    uint32_t mDeferredClearId = 0;
    uint32_t mLastUpdateId = 0;
    bool mTetheredSet = false;
    uint32_t mCanDoCache = 0;
    uint32_t mHeaderCacheId = 0;
    std::vector<uint8_t> mHeaderCache;  // the first bytes (at most 4096) of that image's header

    std::unique_ptr<sCameraDeviceState> mDeviceState;
    sOperationRecord mOperation;
    std::recursive_mutex mDeviceMutex;
    int mLockDepth = 0;  // sDeviceLock holds on the owning thread
};

}  // namespace CameraDevice

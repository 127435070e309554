#pragma once
// The classic camera-link protocol of the first generation of backs. A CVarnelholmHW takes
// over the link of a generic CCameraHW once the device identity names this protocol, reads
// the identity and the sensor unit, tethers, keeps a mirror of the camera's status from the
// short-status or system-status page, queues the exposures waiting in the camera's memory
// slots by image id, prepares the capture page, releases the camera and reads image data
// through the data channels.
//
// Every wait runs on the installed link clock and sleeps through the installed sleep.

#include "camera/link/CameraBodyState.h"
#include "camera/link/CameraHW.h"
#include "camera/link/ModePages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CModePageSystemStatus;
struct sCatalogueData;

/// One exposure waiting in a camera memory slot.
struct sRemoteExposure {
    uint32_t totalSize = 0;
    uint32_t currentSize = 0;
    uint32_t imageId = 0;
    uint32_t memorySlot = 0;
    uint32_t timeAdded = 0;
    uint32_t exposureMs = 0;
    uint8_t readable = 0;
    uint8_t previewRead = 0;  // its header with preview was read, or its image is being read
    uint8_t final = 0;
    uint8_t headerRead = 0;   // newer generations: its header was read ahead
};

/// The memory card as its page reports it.
struct sCardInfo {
    uint32_t readTime = 0;  // ms of the link clock; 0 = never read
    uint32_t values[12] = {};
    uint8_t flags[4] = {};
    uint8_t present = 0;
    uint8_t valid = 0;
};

/// The camera's logical disk.
struct sDiskInfo {
    uint32_t capacity = 0;  // 512-byte units
    uint32_t imageCount = 0;
    uint32_t imageBlockSize = 0;
    uint32_t furtherValue = 0;
    uint8_t dirty = 0;
    uint32_t blockUnit = 4096;
    uint32_t transferSize = 384000;
};

/// The day and time of the host, in the six parts the camera keeps.
struct sDateParts {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
sDateParts GetCurrentDateParts();

class CVarnelholmHW : public CCameraHW {
public:
    static constexpr uint32_t kQueueLength = 20;
    static constexpr uint32_t kReleaseWaitLimitMs = 40000;
    static constexpr uint32_t kCameraLogLimit = 0x80000;

    /// Takes over the link of the generic object, which is left handed over.
    explicit CVarnelholmHW(CCameraHW& generic);
    ~CVarnelholmHW() override;

    // Initialisation and identity.
    int InitCamera(uint32_t timeout, int tetherMode, bool* sameDevice) override;
    /// The level-1 initialisation alone, when level1Only is set.
    int InitCameraLevels(uint32_t timeout, int tetherMode, bool level1Only, bool* sameDevice);
    int InitCameraLevel2() override;
    int ReadDeviceIdentity() override;
    int ReadDeviceVersions() override;
    int RefreshIdentity() override;
    int ReadValueF0(uint32_t& value);
    bool IsSameDevice() override;
    bool IsSameSensorUnit() override;
    bool CheckDevice(bool keep) override;
    int ReadSensorUnitInfo() override;

    // Link limits.
    uint32_t MaxBlockSize() override;
    uint32_t MaxImageBlockSize() override;
    uint32_t CalibrationBlockSize() override;
    uint32_t CalibrationBlockCount() override;
    uint32_t CalibrationTransferSize() override;
    int GetMemorySlotCount() override;
    void SetMemorySlotCount(int count) override { memorySlotCount_ = static_cast<uint16_t>(count); }

    // Tether mode.
    int SetRodudued(int mode, bool capture) override;
    bool RoduduChangesBlocked() override;
    bool RoduduChangesUnblocked() override;
    void ResetRodudu(int mode) override;

    // Sensor unit.
    bool IsSensorUnitInvalid() override { return sensorUnitInvalid_ != 0; }
    int GetSensorType() override;
    int GetIrType() override;
    int GetSensorUnitType() override;
    int GetGainModel() override;
    double GetGainScale() override;
    int GetBitsPerSample() override;
    /// The gain of the sensor unit; 2.85 without the flag.
    double GetGainOf(bool withFlag);
    double GetGain() override { return GetGainOf(true); }
    double GetInverseGain() override;
    uint16_t GetSensorUnitWord() override { return unit_.sensorUnitWord; }
    uint16_t GetSensorUnitOptions() override { return unit_.valid != 0 ? unit_.options : 0; }
    double GetSensorUnitValue(int) override { return unit_.value33; }
    bool SupportsMultiShotPositions() override;
    /// The 16 positions' classes of x and y by the layout code; false unless supported.
    bool GetLogicalMultiPositions(uint8_t xOut[16], uint8_t yOut[16]);
    static constexpr uint32_t kSensorUnitRecordSize = 144;
    /// The sensor-unit record the device layer publishes as "SensorUnitEeprom"; with reread
    /// from the EEPROM page, else from what initialisation kept.
    bool ReadSensorUnitEeprom(uint8_t* record, bool reread) override;
    int GetDeviceRevision() override { return deviceRevision_ * 257; }
    uint32_t GetSerialNumber() override { return GetControllerSerialNo(); }
    bool GetSerialString(char* buffer, uint32_t size) override;
    uint32_t GetVersionInfo(int type) override;
    void GetVersionInfos(std::map<int, uint32_t>& versions) override;
    bool GetSensorModeFlag() override;
    uint32_t GetImageDirectoryEntrySize() override;
    bool IsProtocolGeneration4() override { return generation_ == 4; }
    bool IsOlderBackType() override { return unit_.backType < 22; }
    bool IsClassicSensorUnit() override { return true; }
    bool TakeDisplayMessage(char* buffer, uint32_t length) override;
    /// Drops the link; one that went down before the back was initialised leaves the
    /// camera object without aperture and shutter and the mirror reset.
    void SetInterface(CHWInterface* transport) override;
    void SetSingleShotFlag(bool on) override { singleShot_ = on; }
    void SetCardChanged(bool changed) override { cardChanged_ = changed; }
    bool GetCaptureRequested() override { return captureRequested_; }
    int GetCaptureState() override { return shortStatus_->GetCaptureState(); }
    int GetCaptureValue(int) override { return capture_.captureValue; }

    sSensorUnitInfo* GetSensorUnitInfo() override { return &unit_; }
    sDeviceIdentity* GetDeviceIdentity() override { return &identity_; }
    sCaptureSettings* GetCaptureSettings() override { return &capture_; }
    sHWState* GetHWState() override { return &state_; }

    // Status polling.
    int PollStatus(int type, uint32_t interval) override;
    void UpdateFromStatusBits(uint16_t status) override;
    void TranslateSystemStatus(uint16_t& status);
    bool TranslateSystemMemory(sMemorySlot* headRecord);
    int GetStatusFlags(uint32_t interval, uint32_t* flags, uint32_t* remote) override;
    int ReadStatusFlags(uint32_t interval, uint32_t* flags, uint32_t* remote) override;
    uint64_t GetStatusSummary() override;
    bool UsesSystemStatus() override { return systemStatusMode_ > 0; }
    void ClearSystemStatusChanged() override { systemStatusChanged_ = false; }
    void SetRemoteExposure(uint8_t value) override;
    int8_t GetSystemStatusMode() const { return systemStatusMode_; }
    /// The newest generation tries the system-status page (0); the others keep the short one.
    void SetSystemStatusMode();

    // Remote exposures.
    bool PollForRemoteExposures(bool includePending, uint32_t* countOut) override;
    void NextRemote(int64_t imageId) override;
    void ClearRemoteExposures() override;
    void DeleteRemoteExposures() override;
    int DeleteRemoteExposure(uint32_t imageId) override;
    int GetRemoteExposureCount(bool cachedOnly, uint32_t* idInOut, uint32_t* remainingInOut) override;
    uint32_t GetFirstRemoteImageId() override { return remote_[0].imageId; }
    bool GetRemoteHead(sRemoteExposure& head);
    bool ReadHeadMemorySlot(sMemorySlot& record, bool* newerOut);
    bool IsHeadSlotFilled() override;
    int FlushExposures() override;
    bool SetPendingMemoryCheck(bool on) override;
    int SendExposeCommand(bool noWait, int32_t slot);
    void SendStepCommand(uint16_t value) override;
    int TakePictureFromCamera(bool skipChecks) override;
    bool SupportsRemoteRelease() override;
    bool AbleToShoot(int captureType, bool checkLens, char* text, uint32_t textSize, bool checkBusy) override;
    uint32_t GetRemoteCount() const { return remoteCount_; }
    uint32_t GetRemoteHighestId() const { return remoteHighestId_; }
    uint32_t GetRemoteNextId() const { return remoteNextId_; }
    const sRemoteExposure& GetRemote(uint32_t index) const { return remote_[index]; }

    // Capture page, card, display, clock and data channels.
    bool PrepareCapturePage(CModePageCapture2& page);
    /// Keeps the time for the next capture and, where the body takes its exposure time
    /// from the capture page, writes it there.
    void SetExposureTime(uint32_t milliseconds) override;
    int SetCaptureSubMode(int mode) override;
    int WriteDebugFeatures(uint16_t selector, uint16_t value) override;
    int SetLockTiltSensor(bool lock) override;
    int SetFocusBracket(int type, int first, int second) override;
    int SelectCalibrationBlock(int index) override;
    /// Applies a status2 page just read: its status word, status byte and temperatures.
    void UpdateFromStatus2(const CModePageStatus2& page);
    int ReadTemperatures(double* values, int* count) override;
    int GetTemperatures(double* values, int* count) override;
    /// Up to count of the status2 page's monitor values (count in/out).
    int ReadStatusValues(double* values, int& count) override;
    int ReadCardInfo();
    bool GetCardInfo(sCardInfo& out, bool refresh);
    int ReadLogicalDiskInfo(sDiskInfo* out, bool markDirty);
    int GetCardImageCount(bool refresh) override;
    const sDiskInfo& GetDiskRecord() const { return disk_; }
    /// Directory entries widened to 64 bytes; the caller owns the buffer.
    bool ReadImageDirectoryEntries(std::unique_ptr<uint8_t[]>& buffer, uint32_t& count) override;
    int SetDisplayText(const char* text) override;
    /// The display-setup page's mode, flags (left alone with bit 15), fields a and b (left
    /// alone when negative) and text; 0 without anything to change.
    int WriteDisplaySetup(uint8_t mode, uint16_t flags, int32_t a, int32_t b, const char* text) override;
    int GetDateTime(CX12_Date& date) override;
    int SetDateTime(const CX12_Date& date) override;
    int GetOrientation() override;
    int ReadDataChannel(int channel, uint8_t* buffer, uint32_t length, uint32_t offset) override;
    int WriteDataChannel(int channel, const uint8_t* buffer, uint32_t length, uint32_t offset) override;
    /// The camera's log text (at most 0x80000 bytes) when it has at least minimum bytes.
    virtual std::unique_ptr<char[]> ReadCameraLog(uint32_t& length);
    /// The log through the status page's size, with or without the ready check first.
    std::unique_ptr<char[]> ReadCameraLogText(uint32_t& length, bool readyCheck);
    /// Where the strip data of TIFF bytes end, within the expected length (see the .cpp).
    static uint64_t TiffStripEnd(const uint8_t* data, uint64_t bytesRead, uint64_t expected);

    // Picture taking.
    int TakePicture(int captureType, int blackValue, int startPosition, int shotCount, int interval,
                    bool noWait) override;
    bool IsReadyForExposure(bool checkDelay) override;
    bool PictureReady(int& status, int& percent) override;
    void ReleaseImage() override;
    void SetDataOffset(uint32_t offset) override { state_.dataReadOffset = offset; }

    // The image reader.
    /// What an image header tells of the image and its embedded preview.
    struct sHeaderScan {
        uint32_t imageId = 0;
        uint32_t stripOffset = 0;
        uint32_t stripLength = 0;
        uint32_t previewIdPosition = 0;  // where the preview id's value field lies
        uint32_t previewId = 0;
        double exposureTime = -1;
        bool bigEndian = false;
    };
    /// Walks the header's first, Exif and maker-note directories; true when the maker note
    /// names the image whose preview is embedded.
    static bool ScanImageHeader(const uint8_t* data, uint64_t length, sHeaderScan& out);
    /// 1 when the header's preview is (now) its own image's, 0 when not, -1 when the header
    /// cannot be checked. Keeps the strip of a later image's preview for that image.
    int CheckPreview(uint8_t* data, uint32_t length);
    /// Reads the header of the image in queue position q: -9 with a valid preview, 0 without;
    /// -4 for a bad slot or size, -2 when a block failed.
    int ReadImageHeader(uint8_t* buffer, uint32_t size, uint32_t position, char kind);
    /// The queue head's header (with its preview when asked, which then says whether it was
    /// valid); the buffer holds capacity bytes.
    int ReadPreviewHeader(uint8_t* buffer, uint32_t capacity, bool& withPreview, char kind);
    int ReadPreviewHeader(uint8_t* buffer, uint32_t capacity) override
    {
        bool withPreview = false;
        return ReadPreviewHeader(buffer, capacity, withPreview, 'h');
    }
    /// A block of the current picture or live frame into a buffer of capacity bytes.
    int ReadData(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity, bool remote) override;
    double GetTransferRate() override { return transferRate_; }
    uint32_t GetPreviewStripId() const { return previewStripId_; }
    size_t GetPreviewStripSize() const { return previewStrip_.size(); }
    uint32_t GetHeaderCacheId() const { return headerCache_.empty() ? 0 : headerCacheId_; }

    // Live video.
    int HasLiveVideo() override;
    int GetLiveVideoCode() override { return HasLiveVideo() >= 1 ? 65 : 0; }
    bool HasLiveVideoCapability(uint32_t mask) override { return HasLiveVideo() >= 1 && (mask & lvCap_) != 0; }
    int WriteLiveVideoParameters(sLiveVideoSetup& setup) override;
    int RunStopLiveVideo(bool run, bool mode) override;
    bool LiveVideoReady() override;
    /// A block of the live frame (data kind 2): the size is rounded down to 512 and cut to
    /// the bytes left, which set the last flag.
    int ReadLiveVideoBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last);
    bool IsLiveVideoRunning() const { return liveVideoRunning_; }
    bool IsLiveVideoArmed() const { return liveVideoArmed_; }
    uint32_t GetLiveVideoBytesLeft() const { return liveVideoBytesLeft_; }
    uint32_t GetLiveVideoPictureCount() const { return liveVideoPictureCount_; }
    uint32_t GetLiveVideoPollCount() const { return liveVideoPollCount_; }

    // Body settings.
    /// Reads (what 8) or writes one setting of the body page, or all of them (12); false when
    /// nothing was done, with the page's result in result.
    bool SynchronizeWithCamera(int& result, int what);
    int ReadCameraSettings() override;
    bool ReadLensCapabilities(CModePageCameraBody2& page);
    int ReadDisplaySetup() override;
    void UpdateHCameraEvents(const CModePageCameraBody2& page);
    bool GetCameraEventSupport(int level);
    uint32_t GetCameraEventSupport() override { return GetCameraEventSupport(0) ? 1 : 0; }
    int WriteCameraSetting(bool force);
    int WriteCameraSetting(int setting, int value) override { return WriteCameraSetting(setting != 0 || value != 0); }
    int WriteCameraApertureRational(uint32_t value, bool write);
    int WriteCameraApertureRational(uint32_t value) override { return WriteCameraApertureRational(value, true); }
    int WriteCameraShutterRational(uint32_t value) override;
    /// Opens or closes the aperture by about a third or half a stop (factor above or below
    /// 1); limitOut tells whether the range's end was met. The result is the new aperture.
    uint32_t AdjustCameraAperture(int* limitOut, double factor) override;
    int SetExposureMode(int mode) override;
    int SetCameraStep(int step) override;
    int SetMirrorPosition(int position) override;
    int SetLightmeterMode(int mode) override;
    int SetFocusMode(int mode) override;
    int SetEvAdjust(double stops) override;
    int SetBodyType(int code) override { return SetBodyType(code, false); }
    int SetBodyType(int code, bool noWrite);
    bool SelectBodyType(int& code, bool allowSeries);
    int SelectBodyType(int code) override { return SelectBodyType(code, false) ? 1 : 0; }
    int GetBodyType() override { return static_cast<int>(body_.type); }
    const sCameraBodyState* GetBodyState() override { return GetBodyState(false); }
    const sCameraBodyState* GetBodyState(bool force);
    /// Aperture, shutter, the six ranges, the four capability words and the body version.
    bool GetBodyRanges(uint32_t* out) override;
    int GetAdapterCode() override { return static_cast<int>(adapterCode_); }
    void SetAdapterOffset(int n) override { adapterOffset_ = static_cast<uint8_t>(std::max(n - 3, 0)); }
    bool InCalibrationMode() override;
    bool SupportsAutofocus() override;
    bool SupportsFocusAdjust() override;
    int TriggerAutofocus() override;
    int AdjustFocus(int steps) override;
    int ReadIso(int& iso) override;
    int WriteIso(int iso) override;
    double GetMaxIso() override;
    double GetMaxIsoScaled() override;
    bool HasBodyCatalogue() override { return !catalogue_.empty(); }
    /// Reads the adapter and body lists through data channel 82 (-4 for counts above 99 or
    /// 499); entries of older firmware are widened to 88 bytes.
    int LoadBodyCatalogue(uint32_t adapters, uint32_t bodies);
    /// The catalogue entry of a body or adapter; null outside the lists.
    const uint8_t* GetBodyEntry(uint32_t index) const;
    const uint8_t* GetAdapterEntry(uint32_t index) const;
    uint32_t GetBodyCount() const { return bodyCount_; }
    /// The body code of a catalogue index (99 outside the catalogue or without a match).
    int32_t GetBodyCode(uint32_t index) const { return BodyCodeOfEntry(GetBodyEntry(index)); }
    /// The catalogue index of a body code, -1 when none.
    int32_t FindBodyEntry(int32_t code) const { return FindBody(code); }
    uint32_t GetAperture() const { return aperture_; }
    uint32_t GetShutter() const { return shutter_; }
    bool AreBodySettingsValid() const { return bodySettingsValid_ != 0; }
    uint32_t GetLiveVideoCapabilities() const { return lvCap_; }

    static constexpr uint32_t kBodyEntrySize = 88;
    /// The two controller serials whose calibration mode is switched off by "NOCALIBR"
    /// instead of on by "CALIBR" (0: none).
    static void SetCalibrationSerials(uint32_t first, uint32_t second);
    /// Where the "ControlCamera" preference is read from; until one is installed it reads
    /// false, as an empty preference store does.
    static void SetControlCameraSource(std::function<bool()> source);
    /// The catalogue whose body and adapter words name the camera's list entries (null: the
    /// shipped one). Not owned; it must outlive its use.
    static void SetBodyCatalogueData(const sCatalogueData* data);

    // Service operations: the sensor unit's EEPROM, serial numbers, calibration data.
    static constexpr uint32_t kEepromCacheMs = 25000;
    /// The EEPROM snapshot, from the cache while it is younger than 25 s.
    int ReadEEPROM(sEepromSnapshot& out) override;
    int WriteSensorUnitOptions(uint16_t options, bool write) override;
    int WriteBackType(int type) override;
    int GetSerialText(char* out) override;
    int ReadCalibrationHeader(uint8_t* buffer, uint32_t& length, int kind, CProgress* progress) override;
    int WriteCalibrationData(const uint8_t* data, uint32_t length, CProgress* progress) override;
    /// Tethers again in the current mode and selects and writes the body type anew.
    void RefreshRoduduAndBodyType() override;
    /// Kind 3 only: SEND DIAGNOSTIC with byte 2 = 5, then the wait for the camera.
    int SendDiagnostic(int kind) override;
    bool HostCanSetShutter() override;
    bool HostCanSetAperture() override;

    const char* GetDisplayLine(int line) const { return displayText_[line & 1]; }
    bool IsReady() const { return ready_; }
    bool IsBusy() const { return busy_; }
    bool IsPictureReady() const { return pictureReady_; }
    bool IsPendingMemory() const { return pendingMemory_; }
    bool IsSettingsChanged() const { return settingsChanged_; }
    const std::string& GetPendingMessage() const { return pendingMessage_; }
    bool IsCardChanged() const { return cardChanged_; }
    const sCardInfo& GetCardRecord() const { return card_; }
    uint8_t GetCardDebounce() const { return cardDebounce_; }

protected:
    /// The sensor unit's record from its EEPROM page: identity, sensor type (the
    /// "VideoSimulate" value or the page's, 12 read as 14 when asked) and the multi-shot block.
    void TakeSensorUnitPage(const CModePageEEPROM& page);
    int ReadShortStatus(uint16_t& status);
    void ApplyModeRule();
    void WatchCard(uint16_t status, uint32_t now, int type, bool& stop);
    void AddRemoteExposure(uint32_t position, uint32_t slot, const sMemorySlot& record, bool first);
    void InsertRemote(uint32_t position, const sRemoteExposure& entry);
    bool WaitForFinishedSlot();
    int ReadImageBlocks(uint8_t index, uint8_t* buffer, uint32_t length, uint32_t offset, bool tiff);
    /// Checks a client's live-video request against the sensor: sampling at least 1, one to
    /// three regions with rows, each inside the sensor area. False leaves nothing written.
    bool IsLiveVideoRequestValid(const sLiveVideoSetup& setup);
    /// Interval, shot mode and start position of a capture, and the single-shot flag.
    void SetShotFields(CModePageCapture2& page, int shotCount, int interval, int startPosition, bool blackMode);

    /// The picture branch of ReadData; newer makes it the newer generations' reader.
    int ReadPictureBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity, bool remote,
                         bool newer);
    /// Raw command 9 of length bytes (a multiple of 512) at the read offset into a buffer of
    /// capacity bytes; a tail beyond the capacity goes through a buffer of its own.
    int ReadPictureBytes(uint8_t* buffer, uint32_t length, uint32_t capacity, uint32_t address);
    void AppendSummary(bool newer, const char* format, ...) __attribute__((format(printf, 3, 4)));
    /// Where the reader's running summary goes: the pending display message.
    virtual void AppendReadSummary(const char* text);
    /// The pending display message as the reader's summary keeps it, and emptying it.
    virtual const char* PendingDisplayMessage() const { return pendingMessage_.c_str(); }
    virtual void ClearPendingDisplayMessage() { pendingMessage_.clear(); }
    /// The body mirror's share of a changed system-status page: exposure values, modes,
    /// symbols and states. True when a change the log reports was seen.
    bool TranslateBodyStatus(const CModePageSystemStatus& page, uint16_t& status);
    /// The sensor area and read-out width into words 33 to 38 (offset added to the columns).
    void FillLiveVideoArea(sLiveVideoSetup& setup, int32_t columnOffset);
    /// Moves a row range that runs past the area bottom up so that it ends there.
    void FitLiveVideoRows(sLiveVideoSetup& setup, int32_t& first, int32_t& last);
    /// The live-video page read before a request: disarms on a stopped camera or a new sampling.
    void DisarmOnSamplingChange(const CModePageLiveVideoCF& page, const sLiveVideoSetup& setup);
    double ClockSeconds() { return Now() / 1000.0; }
    void ApplyBodyType(int32_t code);
    int SetBodyValue(int what);
    void ClearChangeFlags();
    int32_t BodyCodeOfEntry(const uint8_t* entry) const;
    int32_t FindBody(int32_t code) const;
    int ReadBodyPage(CModePageCameraBody2& page);
    int WriteBodyPage(CModePageCameraBody2& page, uint32_t mask);

    sDeviceIdentity identity_;
    sDiskInfo disk_;
    sCardInfo card_;
    uint8_t cardDebounce_ = 0;
    uint16_t memorySlotCount_ = 0;
    uint8_t sensorUnitInvalid_ = 0;
    uint8_t deviceRevision_ = 0;
    sSensorUnitInfo unit_;
    sCaptureSettings capture_;
    sHWState state_;
    std::unique_ptr<CModePageShortStatus> shortStatus_;
    std::unique_ptr<CModePageSystemStatus> systemStatus_;
    uint8_t statusSnapshot_[20] = {};
    uint32_t pendingSince_ = 0;
    char displayText_[2][32] = {};
    uint32_t subMode_ = 0;
    uint8_t bracketType_ = 0;
    uint16_t bracketLimits_[2] = {};
    uint16_t temperatureCount_ = 0;
    uint32_t outputMask_ = 0;  // the output switches of the newest backs
    uint16_t temperatures_[4][3] = {};  // three samples of each channel
    uint32_t temperatureReadTime_ = 0;
    uint32_t status2ReadTime_ = 0;

    uint32_t remoteCount_ = 0;
    uint32_t remoteHighestId_ = 0;
    uint32_t remoteNextId_ = 0;
    sRemoteExposure remote_[kQueueLength] = {};
    bool zeroIdReported_ = false;

    bool ready_ = false;
    bool pendingMemory_ = false;
    bool pollShortStatus_ = true;
    bool pictureReady_ = false;
    bool backInitialized_ = false;
    bool cameraSetupChanged_ = false;
    bool busy_ = false;
    bool systemStatusChanged_ = false;
    bool settingsChanged_ = false;
    bool liveVideoPicture_ = false;
    bool liveVideoRunning_ = false;
    bool liveVideoArmed_ = false;
    uint32_t liveVideoSwitchTime_ = 0;
    uint32_t liveVideoBytesLeft_ = 0;
    uint32_t liveVideoStartTime_ = 0;  // clock of the last start; 0 none

    // The image reader.
    uint32_t readStartTime_ = 0;
    uint32_t lastRemotePoll_ = 0;
    uint32_t transferTime_ = 0;
    double transferRate_ = 0;
    uint32_t headerCacheId_ = 0;
    uint32_t lastHeaderId_ = 0;
    std::vector<uint8_t> headerCache_;
    int headerCacheResult_ = 0;
    std::vector<uint8_t> previewStrip_;
    uint32_t previewStripId_ = 0;

    // Body settings.
    sCameraBodyState body_;
    uint32_t aperture_ = 0;
    uint32_t shutter_ = 0;
    uint32_t apertureRange_[2] = {};
    uint32_t shutterRange_[2] = {};
    uint32_t focusRange_[2] = {};
    uint32_t cCap_ = 0;
    uint32_t lvCap_ = 0;
    uint32_t mCap_ = 0;
    uint32_t focusModeWord_ = 0;
    uint32_t bodyVersion_ = 0;
    int32_t houseCode_ = 0;
    uint8_t bodySettingsValid_ = 0;
    uint32_t adapterCode_ = 0;
    uint8_t adapterOffset_ = 0;
    uint8_t adapterBytes_[2] = {};
    struct sChangeFlags {
        uint8_t exposureMode = 0;
        uint8_t shutter = 0;
        uint8_t aperture = 0;
        uint8_t iso = 0;
        uint8_t whiteBalance = 0;
        uint8_t lightmeter = 0;
        uint8_t evAdjust = 0;
        uint8_t focusMode = 0;
        uint8_t lightmeterRange = 0;
        uint8_t mirror = 0;
        uint8_t step = 0;
    } changed_;
    std::vector<uint8_t> catalogue_;
    uint32_t adapterCount_ = 0;
    uint32_t bodyCount_ = 0;
    bool cardChanged_ = false;
    bool singleShot_ = true;
    bool captureRequested_ = false;
    int8_t systemStatusMode_ = -1;
    uint32_t liveVideoPictureCount_ = 0;
    uint32_t liveVideoPollCount_ = 0;
    uint16_t status2Byte_ = 0;
    std::string pendingMessage_;

    // The EEPROM snapshot cache.
    void ForgetEepromSnapshot() { snapshotValid_ = false; }
    sEepromSnapshot snapshot_;
    uint32_t snapshotTime_ = 0;
    bool snapshotValid_ = false;
};

#pragma once
// The protocol-independent camera-link object: one camera back through one transport. It
// identifies the device from its INQUIRY answer, keeps the link protocol and generation,
// exchanges mode pages with the waits and retries the backs need, waits for readiness, moves
// raw blocks of camera memory and answers which firmware features the camera has.
//
// Its virtual operations are the one table through which the device layer and the camera
// object reach every camera; the base answers each with a fixed "not available" result, so
// nothing reaches a camera before a protocol class takes over.
//
// Times are milliseconds of the installed link clock, compared by unsigned subtraction so
// they survive its wrap; waits sleep through the installed sleep in steps of 1 to 5 ms.

#include "camera/link/CameraHWRecords.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CHWInterface;
class CLinkCamera;
class CModePage;
class CModePageShortStatus;
class CProgress;
class CX12_Date;
class CX12_ImageDirectory;
struct sCameraBodyState;

/// A list of ISO values, lowest first.
struct sIsoValueList {
    std::vector<double> values;
};

class CCameraHW {
public:
    using Clock = std::function<uint32_t()>;
    using Sleep = std::function<void(uint32_t)>;

    /// The marker the device layer passes to SetInterface for a link that went down.
    static CHWInterface* LinkDownMarker() { return reinterpret_cast<CHWInterface*>(uintptr_t{1}); }

    explicit CCameraHW(CLinkCamera* camera);
    /// The camera object the link reports to (not owned); null without one.
    CLinkCamera* GetLinkCamera() const { return camera_; }
    CCameraHW(const CCameraHW&) = delete;
    CCameraHW& operator=(const CCameraHW&) = delete;

    // The operation table, in order.
    virtual int PollStatus(int /*type*/, uint32_t /*interval*/) { return -1; }
    virtual void UpdateFromStatusBits(uint16_t) {}
    virtual int ReadCameraSettings() { return -1; }
    /// Live video with any of the capability bits of mask.
    virtual bool HasLiveVideoCapability(uint32_t /*mask*/) { return false; }
    /// The loop channel of the newest generation: node, sub-node, address, length, buffer
    /// and the status byte of the answer; -8 in the base.
    virtual int ReadVarnelholmLoop(uint8_t /*node*/, uint8_t /*subNode*/, uint16_t /*address*/, uint16_t /*length*/,
                                   uint8_t* /*buffer*/, uint8_t* /*status*/)
    {
        return -8;
    }
    virtual int WriteVarnelholmLoop(uint8_t /*node*/, uint8_t /*subNode*/, uint16_t /*address*/, uint16_t /*length*/,
                                    const uint8_t* /*data*/)
    {
        return -8;
    }
    virtual uint32_t GetCameraEventSupport() { return 0; }
    virtual bool GetReadTraceLine(char*, uint32_t) { return false; }
    virtual double GetTransferRate() { return 0; }
    virtual int GetLinkSpeed() { return 0; }
    virtual int GetLinkRevision(bool /*fromVersions*/) { return -1; }
    virtual ~CCameraHW();
    virtual int GetGainModel() { return 0; }
    virtual double GetGainScale() { return 1.0; }
    virtual int GetBitsPerSample() { return 16; }
    virtual bool IsSensorUnitInvalid() { return false; }
    virtual uint32_t GetSerialNumber();
    virtual bool GetSerialString(char*, uint32_t) { return false; }
    virtual uint32_t GetFirstRemoteImageId() { return 0; }
    virtual int GetSensorUnitType() { return 0; }
    virtual int GetDeviceRevision() { return 0; }
    virtual int GetCaptureState() { return 0; }
    /// Adds the camera's non-zero version words to versions, keyed by their type.
    virtual void GetVersionInfos(std::map<int, uint32_t>& /*versions*/) {}
    virtual uint32_t GetVersionInfo(int type);
    virtual bool GetBodyRanges(uint32_t*) { return false; }
    virtual const sCameraBodyState* GetBodyState() { return nullptr; }
    virtual bool UsesSystemStatus() { return false; }
    virtual int GetIrType() { return 0; }
    virtual int GetSensorType() { return 0; }
    virtual uint16_t GetSensorUnitWord() { return 0; }
    virtual bool AbleToShoot(int /*captureType*/, bool /*checkLens*/, char* /*text*/, uint32_t /*textSize*/,
                             bool /*checkBusy*/)
    {
        return false;
    }
    virtual uint16_t GetSensorUnitOptions();
    /// The sensor unit's 144-byte service record; false in the base.
    virtual bool ReadSensorUnitEeprom(uint8_t* /*record*/, bool /*reread*/) { return false; }
    virtual bool InCalibrationMode() { return false; }
    virtual double GetSensorUnitValue(int) { return 1.0; }
    virtual double GetGain() { return 1.0; }
    virtual bool RoduduChangesBlocked() { return false; }
    virtual bool RoduduChangesUnblocked() { return false; }
    virtual void SetMemorySlotCount(int) {}
    virtual void CopyShortStatusPage(const CModePageShortStatus&) {}
    virtual bool ReadLoopByte(int /*index*/, int& /*value*/) { return false; }
    virtual bool WriteLoopByte(int /*index*/, int /*value*/) { return false; }
    virtual bool GetSensorModeFlag() { return false; }
    virtual double GetInverseGain();
    virtual int GetLogicalMultiPositions() { return 0; }
    virtual bool SupportsMultiShotPositions() { return false; }
    virtual int HasLiveVideo() { return 0; }
    virtual int GetLiveVideoCode() { return 0; }
    virtual void SetWhiteBalance(int, int) {}
    virtual void SetExposureTime(uint32_t milliseconds);
    virtual void SetRebooted(bool rebooted);
    virtual void SetSingleShotFlag(bool) {}
    virtual void ResetRodudu(int mode);
    virtual int FlushExposures() { return -8; }
    virtual void ClearRemoteExposures() {}
    virtual void NextRemote(int64_t /*imageId*/) {}
    virtual void SendStepCommand(uint16_t) {}
    virtual void SendStepCommands(int, int) {}
    virtual int GetDiskInfo(uint64_t&, uint64_t&) { return 0; }
    virtual int GetDiskInfo(int, uint64_t&, uint64_t&) { return 0; }
    virtual int GetCardInfo() { return 0; }
    virtual void UpdateImageDirectory() {}
    virtual int GetCardImageCount(bool /*refresh*/) { return 0; }
    virtual uint32_t GetImageDirectoryEntrySize() { return 0; }
    virtual bool IsProtocolGeneration4() { return false; }
    virtual int ReadDataChannel(int /*channel*/, uint8_t*, uint32_t /*length*/, uint32_t /*offset*/) { return -2; }
    virtual int WriteDataChannel(int /*channel*/, const uint8_t*, uint32_t /*length*/, uint32_t /*offset*/) { return -2; }
    virtual bool IsOlderBackType() { return false; }
    virtual void ClearSystemStatusChanged() {}
    virtual bool HasBodyCatalogue() { return false; }
    /// The message waiting for the camera's display into buffer (at most length bytes with
    /// its terminating zero), which leaves none waiting; false when none was.
    virtual bool TakeDisplayMessage(char* /*buffer*/, uint32_t /*length*/) { return false; }
    virtual bool IsClassicSensorUnit() { return false; }
    virtual int SetFlushMode(int) { return -3; }
    virtual int GetFlushMode(int&) { return -3; }
    virtual int SetVerticalClockScale(double) { return -3; }
    virtual int SetHorizontalClockScale(int) { return -3; }
    virtual int GetCaptureOption() { return 0; }
    virtual CX12_ImageDirectory* GetImageDirectory() { return nullptr; }
    virtual int InitCameraLevel2() { return -1; }
    /// Identifies the device when needed and tethers it (mode non-zero, link protocol 1).
    /// 0 when the link protocol is 1 or 2; -1 without a transport or identification.
    virtual int InitCamera(uint32_t timeout, int tetherMode, bool* sameDevice);
    virtual uint32_t MaxBlockSize() { return 0; }
    virtual uint32_t MaxImageBlockSize() { return MaxBlockSize(); }
    virtual uint32_t CalibrationBlockSize() { return 0; }
    virtual uint32_t CalibrationTransferSize() { return 0; }
    virtual uint32_t CalibrationBlockCount() { return 0; }
    virtual bool PollForRemoteExposures(bool /*includePending*/, uint32_t* /*countOut*/) { return false; }
    virtual int GetRemoteExposureCount(bool /*cachedOnly*/, uint32_t* /*idInOut*/, uint32_t* /*remainingInOut*/) { return 0; }
    virtual int SetDisplayText(const char*) { return -8; }
    /// Sends the tether command 0xD1 (link protocol 1 with an identity record): 0, -2 when
    /// the transport failed, -1 when it cannot be sent.
    virtual int SetRodudued(int mode, bool capture);
    virtual bool IsSameDevice() { return false; }
    virtual int ReadAccelerometer(double*) { return -3; }
    /// Both outputs 0; -3 in the base.
    virtual int ReadTemperatures(double* value, int* count);
    virtual int GetTemperatures(double* value, int* count) { return ReadTemperatures(value, count); }
    virtual int GetOutputMask(uint32_t&) { return -3; }
    virtual int SetOutputMask(uint32_t) { return -3; }
    virtual int GetDateTime(CX12_Date&) { return -8; }
    virtual int SetDateTime(const CX12_Date&) { return -8; }
    virtual int ReadIso(int&) { return -3; }
    virtual int ReadDisplaySetup() { return -3; }
    virtual int SetRoduduedPowerMode(int) { return -3; }
    virtual int GetRoduduedPowerMode(int*) { return -3; }
    virtual int SetBodyType(int) { return -1; }
    virtual int SetExposureMode(int) { return -3; }
    virtual int SetCameraStep(int) { return -3; }
    virtual int SetMirrorPosition(int) { return -3; }
    virtual int SetLightmeterMode(int) { return -3; }
    virtual int SetFocusMode(int) { return -3; }
    virtual int SetEvAdjust(double) { return -3; }
    virtual int GetBodyType() { return 99; }
    virtual void SetAdapterOffset(int) {}
    virtual int TakePicture(int /*captureType*/, int /*blackValue*/, int /*startPosition*/, int /*shotCount*/,
                            int /*interval*/, bool /*noWait*/)
    {
        return -1;
    }
    virtual int TakePictureFromCamera(bool /*skipChecks*/) { return -8; }
    virtual bool SupportsRemoteRelease() { return false; }
    virtual bool IsReadyForExposure(bool /*checkDelay*/) { return false; }
    virtual bool PictureReady(int& /*status*/, int& /*percent*/) { return false; }
    /// The identity's product text (10 bytes, terminated) into out.
    virtual int GetSerialText(char* /*out*/) { return -8; }
    virtual void RefreshRoduduAndBodyType() {}
    /// True once after an EEPROM write.
    virtual bool TakeEepromWritten();
    virtual int SendDiagnostic(int /*kind*/) { return -8; }
    /// A block of the current picture or live frame: buffer of capacity bytes, length in/out,
    /// the last flag in/out; remote for a camera-triggered image. -2 in the base.
    virtual int ReadData(uint8_t* /*buffer*/, uint32_t& /*length*/, bool /*first*/, bool& /*last*/,
                         uint32_t /*capacity*/, bool /*remote*/)
    {
        return -2;
    }
    virtual void SetDataOffset(uint32_t) {}
    virtual bool HostCanSetShutter() { return false; }
    virtual bool HostCanSetAperture() { return false; }
    virtual bool SupportsAutofocus() { return false; }
    virtual bool SupportsFocusAdjust() { return false; }
    virtual int TriggerAutofocus() { return 0; }
    virtual int GetMemorySlotCount() { return 0; }
    virtual int ReadDeviceIdentity();
    virtual int ReadSensorUnitInfo();
    virtual int GetStatusFlags(uint32_t, uint32_t*, uint32_t*) { return -1; }
    virtual int ReadPreviewHeader(uint8_t*, uint32_t) { return -2; }
    virtual void DeleteRemoteExposures();
    virtual int DeleteRemoteExposure(uint32_t) { return 0; }
    virtual void SetRemoteExposure(uint8_t value);
    virtual int ReadDeviceVersions() { return -8; }
    virtual int RefreshIdentity() { return ReadDeviceIdentity(); }
    virtual int GetOrientation() { return 0; }
    virtual int GetAdapterCode() { return 0; }
    virtual int ReadSerialNumbers(uint32_t* /*serial*/, char* /*identity*/) { return -1; }
    /// The serial number from the text's first run of digits, with an optional 9-byte
    /// identity text.
    virtual int WriteSerialNumber(const char* /*text*/, const char* /*identity*/) { return -1; }
    /// Directory entries widened to 64 bytes into an owned buffer; false in the base.
    virtual bool ReadImageDirectoryEntries(std::unique_ptr<uint8_t[]>& buffer, uint32_t& count);
    virtual int WriteIso(int) { return -3; }
    virtual int SelectBodyType(int) { return 0; }
    virtual int WriteCameraSetting(int setting, int value);
    virtual int WriteCameraApertureRational(uint32_t) { return -2; }
    virtual int WriteCameraShutterRational(uint32_t) { return -2; }
    virtual int SetCaptureMode(int) { return -1; }
    virtual bool PreparePixelCheck() { return false; }
    virtual bool CheckPixelPattern(const uint16_t* /*values*/, int /*row*/) { return true; }
    virtual bool LiveVideoReady() { return false; }
    virtual int WriteLiveVideoParameters(sLiveVideoSetup&) { return -4; }
    virtual int RunStopLiveVideo(bool /*run*/, bool /*mode*/) { return -8; }
    virtual int WriteSensorUnitOptions(uint16_t /*options*/, bool /*write*/) { return -8; }
    virtual bool SetPendingMemoryCheck(bool /*on*/) { return true; }
    virtual int ReadCameraLog(uint8_t*, uint32_t) { return 0; }
    virtual int SendCameraText(const uint8_t* /*data*/, uint32_t /*length*/) { return -8; }
    virtual void SetCardChanged(bool) {}
    virtual bool GetCaptureRequested() { return false; }
    virtual int WriteDebugFeatures(uint16_t, uint16_t) { return -3; }
    virtual int SelectCalibrationBlock(int) { return -3; }
    virtual bool IsHeadSlotFilled() { return false; }
    /// Up to count monitor values (count in/out); -1 and none in the base.
    virtual int ReadStatusValues(double* values, int& count);
    virtual bool GetStatusValueLimits(int /*channel*/, double* /*low*/, double* /*high*/) { return false; }
    virtual int AdjustFocus(int) { return 0; }
    virtual uint32_t AdjustCameraAperture(int* /*limitOut*/, double /*factor*/) { return 0; }
    virtual int WriteDisplaySetup(uint8_t /*mode*/, uint16_t /*flags*/, int32_t /*a*/, int32_t /*b*/, const char* /*text*/)
    {
        return -3;
    }
    virtual int SetCaptureSubMode(int) { return -3; }
    virtual int SetLockTiltSensor(bool) { return -3; }
    virtual int SetFocusBracket(int /*type*/, int /*first*/, int /*second*/) { return -3; }
    virtual int ReadEEPROM(sEepromSnapshot& /*out*/) { return -8; }
    virtual int WriteBackType(int) { return -1; }
    /// Reads calibration data of a kind (0 to 5) into the buffer; length in: the capacity,
    /// out: the bytes delivered.
    virtual int ReadCalibrationHeader(uint8_t* /*buffer*/, uint32_t& length, int /*kind*/, CProgress* /*progress*/)
    {
        length = 0;
        return -2;
    }
    virtual int WriteCalibrationData(const uint8_t* /*data*/, uint32_t /*length*/, CProgress* /*progress*/)
    {
        return -2;
    }
    virtual void ReleaseImage() {}
    virtual void ReadLogicalDiskInfo() {}
    virtual int ReadStatusFlags(uint32_t interval, uint32_t* flags, uint32_t* changed);
    virtual bool IsSameSensorUnit() { return false; }
    /// INQUIRY until an accepted answer; a starting camera is asked every second for 30 s.
    /// With keep, also false when the link protocol changed.
    virtual bool CheckDevice(bool keep);
    virtual sSensorUnitInfo* GetSensorUnitInfo() { return nullptr; }
    virtual sDeviceIdentity* GetDeviceIdentity() { return nullptr; }
    virtual sCaptureSettings* GetCaptureSettings() { return nullptr; }
    virtual sHWState* GetHWState() { return nullptr; }
    virtual bool HasBodyCodeOfGroup146() { return false; }
    virtual int ReadConfiguration(uint8_t* /*buffer*/, uint32_t /*length*/, uint32_t /*block*/) { return -8; }
    virtual int WriteConfiguration(const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*block*/) { return -8; }
    virtual int GetRemoteHead() { return 0; }
    /// Bytes 2, 3 and 4: rebooted, remote exposure and remote setup changed.
    virtual uint64_t GetStatusSummary();
    virtual int GetCaptureValue(int) { return 0; }
    /// Stores the transport (not owned); null or LinkDownMarker drop it.
    virtual void SetInterface(CHWInterface* transport);
    virtual double GetMaxIso();
    virtual double GetMaxIsoScaled() { return GetMaxIso() * 8; }
    /// Doublings from GetMaxIso up to GetMaxIsoScaled; empty when there is no maximum.
    virtual std::unique_ptr<sIsoValueList> GetIsoValues();

    // Plain operations.
    CHWInterface* GetInterface() const { return transport_; }
    void SetClock(Clock clock);
    void SetSleep(Sleep sleep);
    void SetProgress(CProgress* progress, uint32_t durationMs);
    int GetLinkProtocol(bool onlyWithTransport = false) const;
    int GetProtocolGeneration() const { return generation_; }
    bool IsIdentified() const { return identified_; }
    const uint8_t* GetInquiryData() const { return inquiry_; }
    const char* GetClassTag() const { return tag_; }
    bool IsHandedOver() const { return handedOver_; }

    /// Judges an INQUIRY answer: vendor, product row and revision digits.
    bool CheckDeviceResponse(const uint8_t* data, uint32_t length, bool keep, bool* starting);
    void SetProtocol(int linkProtocol, int generation);
    bool IsSameCameraDevice(CHWInterface* transport, int* productCode);
    /// The product row of an INQUIRY product field (16 bytes): 1, 3, 4 or 0.
    static int LookupProductCode(const uint8_t* product);
    /// Product texts of rows 1 to 3 in place of the catalogue's (nothing: the catalogue's).
    static void SetProductRows(std::optional<std::array<std::string, 3>> rows);
    /// Compares a fixed-width field with a text (see the identification rules).
    static bool MatchFixedText(const uint8_t* field, const char* text, bool caseInsensitive, uint32_t width);

    int ReadModePage(CModePage& page, uint8_t pageCode);
    int WriteModePage(CModePage& page, uint8_t pageCode, bool retry);
    bool QueryBusy(int& error, bool forced);
    void ReadyCheck();
    int AwaitReady(uint32_t timeoutMs, bool quick);
    int16_t SendRawCommand(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer);
    int16_t SendRawWriteCommand(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer);
    int16_t SendRawWriteCommandAndWait(uint8_t index, uint32_t address, uint32_t length, uint8_t* buffer);
    int SendControlCommand(uint8_t value);
    bool IsCommandPending();

    bool SupportsFeature(uint32_t bit);
    uint32_t GetControllerSerialNo();
    uint32_t GetBackType();
    void SetExposureTimeMs(uint32_t ms);
    uint32_t GetExposureTimeMs();
    void SetShotDelay(double seconds);
    bool IsShotDelayElapsed();
    int ReadTemperatureRounded(int16_t& value);

    int32_t GetTransferWidth();
    int32_t GetTransferHeight();
    int32_t GetAreaTop(bool full);
    int32_t GetAreaLeft(bool full);
    int32_t GetAreaRight(bool full);
    int32_t GetAreaBottom(bool full);
    int32_t GetReadoutWidth();
    static int32_t GetLinkFrameWidth(int32_t type, bool fromCatalogue);
    static int32_t GetLinkFrameHeight(int32_t type, bool fromCatalogue);

    void WaitWithProgress(uint32_t ms, CProgress* progress);
    static uint32_t RoundDownToMultiple(uint32_t n, uint32_t m);
    static uint32_t RoundUpToMultiple(uint32_t n, uint32_t m);
    static uint32_t clamp(uint32_t low, uint32_t high, uint32_t value);
    static bool MergeLiveVideoRegions(sLiveVideoSetup& setup);

protected:
    /// Taken around every command: refused (contended) without a transport.
    class CHWLock {
    public:
        explicit CHWLock(const CCameraHW& camera) : contended_(camera.transport_ == nullptr) {}
        bool IsContended() const { return contended_; }

    private:
        bool contended_;
    };

    /// Takes the link of another object (transport, identity of the link, clock and the
    /// rest); that one is left handed over and releases none of it.
    void AdoptLink(CCameraHW& other);
    uint32_t Now() const;
    void Pause(uint32_t ms);
    void RefreshProgress();
    /// Keeps the progress alive for ms milliseconds of the link clock.
    void RefreshProgressFor(uint32_t ms);

    char tag_[4] = {'B', 'a', 's', 0};
    int linkProtocol_ = 0;
    int generation_ = 0;
    uint8_t inquiry_[64] = {};
    CLinkCamera* camera_ = nullptr;
    CProgress* progress_ = nullptr;
    uint32_t progressStart_ = 0;
    uint32_t progressEnd_ = 0;
    bool identified_ = false;
    CHWInterface* transport_ = nullptr;
    uint8_t cdb_[10] = {};
    Clock clock_;
    Sleep sleep_;
    bool handedOver_ = false;
    int16_t orientation_ = 0;
    bool eepromWritten_ = false;
};

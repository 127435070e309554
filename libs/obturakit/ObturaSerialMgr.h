#pragma once
// CObturaSerialMgr: the kit's one connection manager. It owns the serial transport, the
// keep-alive thread that finds the shutter and notices when it goes away, the lens data read at
// connection and the stored standard command that carries aperture, exposure time, flash mode,
// wake-up delay and the shutter and aperture control bits.

#include "ObturaProtocol.h"
#include "ObturaSerial.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace ObturaKit {

/// How a manager works; the defaults are the production ones.
struct sManagerOptions {
    /// Pause between two heartbeats, and between two searches while no shutter answers.
    std::chrono::milliseconds keepAlivePeriod{3000};
    sSerialSearch search;
};

/// The defaults stored in the setup record.
struct sDefaults {
    unsigned apertureIndex = 0;
    unsigned exposureMs = 0;
    unsigned flashMode = 0;
};

class CObturaSerialMgr {
public:
    /// Starts the keep-alive thread, which begins by searching for a shutter.
    explicit CObturaSerialMgr(const sManagerOptions& options);
    /// Stops the thread (see Stop).
    ~CObturaSerialMgr();
    CObturaSerialMgr(const CObturaSerialMgr&) = delete;
    CObturaSerialMgr& operator=(const CObturaSerialMgr&) = delete;

    /// Ends the keep-alive thread, waits for it and closes the link. Later calls find no
    /// shutter (4).
    void Stop();

    // Getters: 4 when no shutter is connected unless said otherwise.
    uint8_t GetConnected(bool& connected);  // always 0
    uint8_t GetNumberOfApertureSteps(unsigned& steps);
    uint8_t GetMinApertureIndex(unsigned& index);
    uint8_t GetMaxApertureIndex(unsigned& index);
    uint8_t GetAperture(unsigned& index);
    uint8_t GetNumberOfExposureTimeSteps(unsigned& steps);
    uint8_t GetMinExposureTimeIndex(unsigned& index);
    uint8_t GetExposureTime(unsigned& index);
    uint8_t GetFlashMode(unsigned& mode);
    uint8_t GetStopDown(bool& stopDown);
    uint8_t GetShutterOpen(bool& open);  // 0 also when not connected, `open` then untouched
    uint8_t GetIsReleaseActive(bool& active);
    uint8_t GetFocalLength(unsigned& focalLength);
    uint8_t GetWakeUpDelay(unsigned& delay);

    // Table lookups, without the connection.
    static uint8_t GetApertueValue(int index, double& fNumber);
    static uint8_t GetMaxExposureTimeIndex(unsigned& index);
    static uint8_t GetExposureTimeValue(int index, double& seconds);

    // Texts: 4 not connected, 2 no buffer, 3 buffer under 2 bytes, 5 index out of range.
    uint8_t GetApertureString(int index, char* buffer, int length);
    uint8_t GetExposureTimeString(int index, char* buffer, int length);
    uint8_t GetManufacturer(char* buffer, int length);
    uint8_t GetType(char* buffer, int length);
    uint8_t GetArticleNumber(char* buffer, int length);
    uint8_t GetSerialNumber(char* buffer, int length);

    // Setters: 4 not connected, 5 out of range, 6 the shutter did not confirm (the value stays
    // stored and goes out with the next heartbeat); an unchanged value sends nothing.
    uint8_t SetAperture(int index);
    uint8_t SetExposureTime(int index);
    uint8_t SetFlashMode(int mode);  // 1 above 2
    uint8_t SetStopDown(bool stopDown);
    uint8_t SetShutterOpen(bool open);
    uint8_t SetWakeUpDelay(int delay);  // stored for the next standard command

    /// Fires the shutter and waits until it is idle again; 0, 4 or 6.
    uint8_t Release();
    /// Ends a running exposure; 0, 4 or 6.
    uint8_t AbortExposure();

    uint8_t GetFirmwareVersion(unsigned& version);
    uint8_t GetShutterCount(unsigned long& count);
    uint8_t GetApertureCount(unsigned long& count);

    // Setup record and aperture table.
    uint8_t GetSettings(std::span<uint8_t, kSetupRecordLength> record);
    uint8_t SetSettings(std::span<const uint8_t, kSetupRecordLength> record);
    uint8_t GetWakeUpWithSeparateSignal(bool& on);
    uint8_t SetWakeUpWithSeparateSignal(bool on);
    uint8_t GetDefaultsResponse(sDefaults& defaults);
    uint8_t SetDefaults();
    uint8_t GetLUT(std::span<const uint8_t, kSimpleFrameLength> request, std::span<uint8_t, kApertureTableLength> table);
    uint8_t SetLUT(std::span<const uint8_t, kApertureTableLength> table);
    uint8_t SendSimpleCommand(uint8_t code);
    /// Sends the stored command unchanged; true when the shutter echoed it.
    bool SendStandardCommand();

private:
    enum eAction { kActionPlain = 0, kActionStopDown = 1, kActionShutter = 2, kActionRelease = 3 };

    void Run();
    void Heartbeat();
    uint8_t Connect();
    uint8_t Disconnect();
    bool ProbeLensData(std::array<uint8_t, kSetupRecordLength>& record);
    void ApplyLensData(const std::array<uint8_t, kSetupRecordLength>& record);
    uint8_t ReadSetupLocked();
    uint8_t WriteSetupLocked(std::span<const uint8_t, kSetupRecordLength> record, const char* updated,
                             const char* failed);
    bool UpdateAndSendStandardCommand(eAction action);
    bool ExchangeStandardCommand();
    void SealStandardCommand();
    uint8_t ReadInfo(sShutterInfo& info);
    uint8_t CopyText(const char* text, size_t maxChars, char* buffer, int length);
    /// Waits `duration` or until Stop; false when stopping.
    bool PauseUnlessStopping(std::chrono::milliseconds duration);

    const sManagerOptions mOptions;

    std::mutex mStopLock;  // guards mStopRequest
    std::condition_variable mStopSignal;
    bool mStopRequest = false;
    std::thread mThread;

    // The transport keeps its own lock. Calls use it only while connected, under mLock; the
    // keep-alive thread alone uses it while searching, without mLock.
    CObturaSerial mSerial;

    std::mutex mLock;  // guards everything below; taken by every call and by each heartbeat
    bool mConnected = false;
    std::array<uint8_t, kStandardCommandLength> mStandardCommand;
    std::array<uint8_t, kStandardReplyLength> mStandardReply{};
    std::array<uint8_t, kSetupRecordLength> mSetupRecord{};
    bool mSetupStale = true;
    bool mStopDown = true;
    bool mShutterOpen = false;
    unsigned mMinApertureIndex = 0;
    unsigned mMaxApertureIndex = 0;
    unsigned mShortestExposureMs = 0;
    unsigned mApertureIndex = 0;
    unsigned mExposureMs = 0;
    unsigned mFlashMode = 1;
    sDefaults mDefaults;
    unsigned mFocalLength = 0;
    char mManufacturer[Setup::kManufacturerLength + 1] = {};
    char mType[Setup::kTypeLength + 1] = {};
    char mArticleNumber[Setup::kArticleNoLength + 1] = {};
    char mSerialNumber[Setup::kSerialNoLength + 1] = {};
    unsigned mWakeUpDelay = 5;
};

}  // namespace ObturaKit

#pragma once
// The two newer generations of the classic protocol. CProtocolR47HW (generation 3) keeps the
// classic object and replaces the operations whose sensors or firmware work differently: the
// link speed and revision from the INQUIRY answer, gains, the sensor unit, the read-out
// settings of the capture page and the live-video page of the split and CMOS sensors.
// ProtocolX1006HW (generation 4) adds the loop channel, an addressed value space on the
// camera reached through two vendor commands, and moves identity, clock, temperatures,
// configuration, the ISO list and the camera log onto it.

#include "camera/link/VarnelholmHW.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CProtocolR47HW : public CVarnelholmHW {
public:
    /// Takes over the link of the generic object, which is left handed over.
    explicit CProtocolR47HW(CCameraHW& generic);

    bool GetReadTraceLine(char* buffer, uint32_t size) override;
    /// 100 × 2^k with k from bits 1 to 3 of INQUIRY byte 38.
    int GetLinkSpeed() override;
    int GetLinkRevision(bool fromVersions) override;
    int GetGainModel() override;
    double GetGainScale() override;
    int HasLiveVideo() override;
    bool IsOlderBackType() override { return false; }
    bool IsClassicSensorUnit() override;
    int SetFlushMode(int mode) override;
    int GetFlushMode(int& mode) override;
    int SetVerticalClockScale(double scale) override;
    int SetHorizontalClockScale(int scale) override;
    int GetCaptureOption() override { return captureOption_; }
    /// Capture types 9 to 12 choose a corner output, 13 a second read-out mode, 14 a linear
    /// capture; flush mode and clock scales go with every host exposure.
    int TakePicture(int captureType, int blackValue, int startPosition, int shotCount, int interval,
                    bool noWait) override;
    /// The classic answer, then the queue entries refreshed from the camera's memory slots.
    bool PictureReady(int& status, int& percent) override;
    int ReadSensorUnitInfo() override;
    /// The classic log read without its ready check.
    std::unique_ptr<char[]> ReadCameraLog(uint32_t& length) override { return ReadCameraLogText(length, false); }
    int WriteLiveVideoParameters(sLiveVideoSetup& setup) override;
    /// A block of a CMOS back's live frame (data kind 4): cut to the frame's end, which sets
    /// the last flag, and rounded down to 512.
    int ReadCmosLiveVideoBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last);
    int ReadData(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity, bool remote) override;
    /// Writes the serial number (the text's first run of digits) and, when given, the
    /// identity text into the device-ID page; the records keep the number either way.
    int WriteSerialNumber(const char* text, const char* identity) override;

    /// Generation 3 only: reports sensor type 12 as 14 (or back).
    void SetSensorType12As14(bool on);
    uint16_t GetVerticalClockScaleValue() const { return verticalClockScale_; }
    uint32_t GetPixelCheckFlags() const { return pixelCheckFlags_; }
    const char* GetReadSummary() const { return readSummary_; }

protected:
    struct sGeneration4 {};
    CProtocolR47HW(CCameraHW& generic, sGeneration4);
    /// This generation keeps the reader's summary in a text of its own.
    void AppendReadSummary(const char* text) override;
    const char* PendingDisplayMessage() const override { return readSummary_; }
    void ClearPendingDisplayMessage() override { readSummary_[0] = 0; }

    uint32_t pixelCheckFlags_ = 0;
    uint16_t flushMode_ = 0;
    uint16_t verticalClockScale_ = 0;
    uint16_t captureOption_ = 0;
    char readTraceLine_[200] = {};
    char readSummary_[200] = {};
};

class ProtocolX1006HW : public CProtocolR47HW {
public:
    explicit ProtocolX1006HW(CCameraHW& generic);
    ~ProtocolX1006HW() override;

    static constexpr uint16_t kLoopPayloadLimit = 1024;
    /// Set by a loop read that came back with an error or untouched; cleared by a clean one.
    static bool GetLoopErrorFlag() { return loopError_.load(); }

    int ReadVarnelholmLoop(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length, uint8_t* buffer,
                           uint8_t* status) override;
    int WriteVarnelholmLoop(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length,
                            const uint8_t* data) override;
    /// Reads until the value is complete (status 0xFF): 2 when busy (after half the limit),
    /// -5 when the limit passed first.
    int ReadLoopValue(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length, uint8_t* buffer,
                      uint32_t limitMs);

    /// True whenever a forced status poll succeeds: these backs have no capture-state byte.
    bool IsReadyForExposure(bool checkDelay) override;
    /// The ISO list first, then the classic display setup.
    int ReadDisplaySetup() override;
    bool ReadLoopByte(int index, int& value) override;
    bool WriteLoopByte(int index, int value) override;
    int ReadAccelerometer(double* values) override;
    /// Up to four channels (count in: capacity, out: delivered), in degrees.
    int ReadTemperatures(double* values, int* count) override;
    int GetTemperatures(double* values, int* count) override { return ReadTemperatures(values, count); }
    int GetOutputMask(uint32_t& mask) override;
    int SetOutputMask(uint32_t mask) override;
    int GetDateTime(CX12_Date& date) override;
    int SetDateTime(const CX12_Date& date) override;
    int SetRoduduedPowerMode(int mode) override;
    int GetRoduduedPowerMode(int* mode) override;
    int ReadDeviceVersions() override;
    int ReadSerialNumbers(uint32_t* serial, char* identity) override;
    /// The first 10 bytes of the text (zero-padded) as the product serial; the loop channel
    /// has no identity text to write.
    int WriteSerialNumber(const char* text, const char* identity) override;
    int WriteSerialNumber(const char* text) { return WriteSerialNumber(text, nullptr); }
    bool PreparePixelCheck() override;
    bool CheckPixelPattern(const uint16_t* values, int row) override;
    /// The camera's log text (at most 0x80000 bytes); nothing without one.
    std::unique_ptr<char[]> ReadCameraLog(uint32_t& length) override;
    int SendCameraText(const uint8_t* data, uint32_t length) override;
    int ReadStatusValues(double* values, int& count) override;
    bool GetStatusValueLimits(int channel, double* low, double* high) override;
    bool HasBodyCodeOfGroup146() override;
    int ReadConfiguration(uint8_t* buffer, uint32_t length, uint32_t block) override;
    int WriteConfiguration(const uint8_t* data, uint32_t length, uint32_t block) override;
    /// The ISO list the camera offers (empty without the feature, -8).
    int ReadIsoList();
    std::unique_ptr<sIsoValueList> GetIsoValues() override;
    const std::vector<double>& GetIsoList() const { return isoList_; }

private:
    /// A value read with the operations' 100 ms limit.
    int ReadValue(uint16_t address, uint16_t length, void* buffer, uint8_t node = 0)
    {
        return ReadLoopValue(node, 0, address, length, static_cast<uint8_t*>(buffer), 100);
    }

    std::vector<double> isoList_;
    static std::atomic<bool> loopError_;
};

/// The protocol object for the generation the generic object's device check found (1, 3 or
/// 4), taking over its link; nothing for any other generation, and the generic object keeps
/// its link.
std::unique_ptr<CCameraHW> MakeProtocolObject(CCameraHW& generic);

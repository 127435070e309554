/*
 * Lets tests build a camera proxy with no device behind it. The base class supplies fixed answers
 * and setters that drop their values, so a getter does not reflect an earlier set. The derived
 * class keeps those answers and adds a log of configuration writes, with a result the test
 * chooses. A test that needs other behaviour overrides the operation in a class of its own.
 */
#pragma once
// Camera proxies without a camera for tests: the base proxy with every pure operation
// answered trivially, and one that records the configuration writes (slot and block).
#include "camera/control/CameraProxy.h"
#include "core/foundation/FileReference.h"

#include <cstdint>
#include <vector>

namespace lgtest {

/// The base proxy with the pure operations answered trivially.
class CBaseProxy : public CCameraProxy {
public:
    ResultCode SetRemote3FRMode(int32_t, tRemote3FRCallback, void*) override { return kVarOK; }
    int32_t GetRemote3FRMode() override { return 0; }
    void NotifyRemote3FR(bool) override {}
    // Reports success without filling in the file reference, so the caller keeps whatever it
    // passed.
    ResultCode GetNextRemote3FRFile(CFileSpec&) override { return kVarOK; }
    CDateTime GetCameraDateTime() override { return {}; }
    void SetCameraDateTime(const CDateTime&) override {}
    void SyncCameraClock(uint32_t) override {}
    uint32_t GetControlFlags() override { return 0; }
    bool CanDoThisCaptureType(int, bool, bool) override { return false; }
    double GetIso() override { return 0; }
    void SetIso(double) override {}
    uint32_t GetShutter() override { return 0; }
    void SetShutter(uint32_t) override {}
    uint32_t GetAperture() override { return 0; }
    void SetAperture(uint32_t) override {}
    int32_t GetFocusMode() override { return 255; }
    void SetFocusMode(int32_t) override {}
    int32_t GetExposureMode() override { return 255; }
    void SetExposureMode(int32_t) override {}
    int32_t GetLightmeterMode() override { return 255; }
    void SetLightmeterMode(int32_t) override {}
    double GetEvAdjust() override { return 0; }
    void SetEvAdjust(double) override {}
    uint8_t GetBatteryState() override { return 0; }
    bool GetControlCamera() override { return false; }
    void SetControlCamera(bool) override {}
    bool GetLiveVideo() override { return false; }
    int32_t GetMirrorPosition() override { return 255; }
    void SetMirrorPosition(int32_t) override {}
    uint32_t GetStepTwelfths(bool) override { return 0; }
    void AdjustFocus(int32_t) override {}
    void SetLockTiltSensor(bool) override {}
    int PollCamera() override { return 0; }
    bool IsCaptureReady(bool) override { return false; }
    // This and the other capture checks answer false although IsIdle answers true: the proxy
    // counts as idle but not as able to capture.
    bool CanStartCapture(bool, int) override { return false; }
    bool CanCaptureFromCamera() override { return false; }
    std::vector<uint8_t> ReadSettingsBlock() override { return {}; }
    void WriteSettingsBlock(const std::vector<uint8_t>&) override {}
    ResultCode Capture(uint32_t, const CFileSpec&, const std::string&, CProgress*, uint32_t, int32_t&,
                       sCaptureReport&) override
    {
        // Success comes back with the two output references untouched, so a caller has to
        // initialise them before the call.
        return kVarOK;
    }
    ResultCode Write3F(sRawWriteJob*, int32_t) override { return kVarOK; }
    void DeleteRemoteExposures() override {}
    int32_t SetupCameraImage() override { return 0; }
    // No directory exists here; callers get null, as they do from GetLiveVideoObject.
    CX12_ImageDirectory* ReadImageDirectory() override { return nullptr; }
    void SetCameraWhiteBalance(int32_t, int32_t) override {}
    bool HasPendingCaptures() override { return false; }
    int32_t TakePictureFromCamera(uint32_t, int32_t) override { return 0; }
    bool IsIdle() override { return true; }
    bool SetLiveVideo(bool) override { return false; }
    void SetPreviewTarget(RawPreviewCallback, uintptr_t, int32_t, int32_t) override {}
    // Returns 0 and changes neither the buffer nor the length passed by reference.
    int32_t ReadFile(int32_t, uint8_t*, uint32_t&, uint32_t) override { return 0; }
    void GetActiveAreaSize(uint32_t&, uint32_t&) override {}
    ResultCode CopyCameraFile(const CFileSpec&, int32_t, CProgress*, int32_t) override { return kVarOK; }
    CVideoCameraInterface* GetLiveVideoObject(bool) override { return nullptr; }
    bool IsLiveVideoRunning() override { return false; }
};

class CFakeCameraProxy : public CBaseProxy {
public:
    struct sWrite {
        int32_t slot;
        std::vector<uint8_t> block;
    };
    // In call order, with repeated writes to one slot kept as separate entries.
    std::vector<sWrite> writes;
    // Set to false to make later writes report failure; they are still recorded.
    bool writeResult = true;

    bool WriteConfiguration(const uint8_t* data, uint32_t length, int32_t index) override
    {
        // Copies the bytes, so the record stays valid after the caller reuses or frees its buffer.
        // A length of 0 gives an empty block.
        writes.push_back({index, std::vector<uint8_t>(data, data + length)});
        return writeResult;
    }
};

}  // namespace lgtest

#pragma once
// The camera object over the scripted reading device: a camera whose inner state the tests
// may look at, a capture memory that hands out real blocks, a raw buffer that records what
// the camera set on it, and a fixture that connects a device through the device holder.

#include "camera/control/Camera.h"
#include "camera/device/CameraDeviceHolder.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/RawImageBuffer.h"
#include "support/TestPixelReadDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace lgtest {

/// The camera with its protected members in reach.
class CTestCamera : public CCameraMac {
public:
    explicit CTestCamera(CImageData* imageData = nullptr) : CCameraMac(imageData, nullptr) {}

    uint32_t GetMilliseconds() override { return clock ? *clock : CCameraMac::GetMilliseconds(); }
    /// With onPause set, a pause is handed to it (which moves the test's clock) instead.
    void PauseMilliseconds(uint32_t milliseconds) override
    {
        if (onPause)
            onPause(milliseconds);
        else
            CCameraMac::PauseMilliseconds(milliseconds);
    }

    /// Gives the camera a raw image buffer of the test's (for what reads the camera's).
    void SetRawImageBuffer(std::unique_ptr<CRawImageBuffer> buffer) { fRawImageBuffer = std::move(buffer); }

    const uint32_t* clock = nullptr;
    std::function<void(uint32_t)> onPause;
    using CCamera::fDeviceReadySeen;
    using CCamera::fCalibrationId;
    using CCamera::fCaptureFetcher;
    using CCamera::fCaptureManager;
    using CCamera::fDevice;
    using CCamera::fDeviceKept;
    using CCamera::fDeviceReserved;
    using CCamera::fInitDebug;
    using CCamera::fInitLevel;
    using CCamera::fLiveVideo;
    using CCamera::fParametersStale;
    using CCamera::fFocalLengthPending;
    using CCamera::fProgress;
    using CCamera::fRealBodyType;
    using CCamera::fSerialNumber;
    using CCamera::fStartTime;
    using CCamera::fStatus;
    using CCamera::fUsbInterface;
    using CCamera::fCalibration;
    using CCamera::fLastPreviewId;
    using CCamera::fLastPreviewTime;
    using CCamera::fCalibrationData;
    using CCamera::fCalibrationDataSize;
    using CCamera::fCameraType;
};

/// A pool that records its block size and modes and hands out distinct blocks of that size
/// (the raw buffer made over them sets its starting pixels).
class CTestCameraMemory : public CCameraMemory {
public:
    void SetBlockSize(uint32_t elements) override
    {
        if (elements != GetBlockSize())
            blocks_.clear();
        CCameraMemory::SetBlockSize(elements);
    }
    uint16_t* EntryBuffer(int index) override
    {
        if (index < 0 || index > 2 || GetBlockSize() == 0)
            return nullptr;
        // Zeroed as the camera's own memory comes, but by calloc: a block of a full sensor is
        // then mapped zero pages that only the samples a test writes touch, where a filled
        // vector cleared every page at each camera made.
        while (blocks_.size() <= static_cast<size_t>(index))
            blocks_.emplace_back(static_cast<uint16_t*>(std::calloc(GetBlockSize(), sizeof(uint16_t))));
        return blocks_[static_cast<size_t>(index)].get();
    }
    bool Owns(const void* address) const override
    {
        for (const Block& block : blocks_) {
            if (address == block.get())
                return true;
        }
        return false;
    }

private:
    struct FreeBlock {
        void operator()(uint16_t* block) const { std::free(block); }
    };
    using Block = std::unique_ptr<uint16_t, FreeBlock>;
    std::vector<Block> blocks_;
};

/// Registers the stand-ins for the time of a test and takes them away again.
class CStandIns {
public:
    CStandIns()
    {
        SetCameraMemoryMaker([] { return std::make_unique<CTestCameraMemory>(); });
    }
    ~CStandIns() { SetCameraMemoryMaker(nullptr); }
};

class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        // No removable medium of the machine takes part in a test.
        SetCalibrationUpdateFolder(GetSupportFolderSpec().GetFullPath() + "/no-medium");
    }

    /// Registers the device with the holder, which announces it to the camera.
    void Connect(CTestCamera& camera, CTestPixelReadDevice& device)
    {
        camera.GetDeviceHolder()->AddDevice(&device, 1, this);
    }
    void Disconnect(CTestCamera& camera, CTestPixelReadDevice& device)
    {
        camera.GetDeviceHolder()->RemoveDevice(&device);
    }
};

/// The identity a back reports, as the proxy's device information reads it: IR type 2,
/// protocol 3, back type 41, sensor unit "HX-100", serial "XK000123".
inline void AddBackIdentity(CTestPixelReadDevice& device)
{
    device.AddInt("IrType", 2);
    device.AddInt("Protocol", 3);
    device.AddInt("BackType", 41);
    CameraDevice::sCameraParameter text;
    text.SetString("HX-100");
    device.AddParameter("SensorUnitString", true, false);
    device.SetValue("SensorUnitString", text);
    text.SetString("XK000123");
    device.AddParameter("SerialString", true, false);
    device.SetValue("SerialString", text);
}

/// A device that the camera object binds: owned by the test, lent to the holder while it is
/// current and given back at disconnect or when the camera goes.
inline std::unique_ptr<CTestPixelReadDevice> MakeDevice()
{
    auto device = std::make_unique<CTestPixelReadDevice>();
    device->AddInt("SensorType", 6);
    return device;
}

}  // namespace lgtest

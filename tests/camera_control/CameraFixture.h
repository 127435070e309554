#pragma once
// The camera object over the scripted reading device: a camera whose inner state the tests
// may look at, a capture memory that hands out real blocks, a raw buffer that records what
// the camera set on it, and a fixture that connects a device through the device holder.

#include "camera/control/Camera.h"
#include "camera/device/CameraDeviceHolder.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/RawImageBuffer.h"
#include "support/TestPixelReadDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace lgtest {

/// The camera with its protected members in reach.
class CTestCamera : public CCameraMac {
public:
    explicit CTestCamera(CImageData* imageData = nullptr) : CCameraMac(imageData, nullptr) {}

    uint32_t GetMilliseconds() override { return clock ? *clock : CCameraMac::GetMilliseconds(); }

    const uint32_t* clock = nullptr;
    using CCamera::fCalibrationId;
    using CCamera::fCaptureFetcher;
    using CCamera::fCaptureManager;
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
};

/// A pool that records its block size and modes and hands out distinct blocks. The tests
/// never touch pixels, so each block is a token of a few samples, not the block size.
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
        while (blocks_.size() <= static_cast<size_t>(index))
            blocks_.emplace_back(16);
        return blocks_[static_cast<size_t>(index)].data();
    }
    bool Owns(const void* address) const override
    {
        for (const std::vector<uint16_t>& block : blocks_) {
            if (address == block.data())
                return true;
        }
        return false;
    }

private:
    std::vector<std::vector<uint16_t>> blocks_;
};

/// A raw buffer that keeps its size, planes, gains and layout.
class CTestRawBuffer : public CRawImageBuffer {
public:
    CTestRawBuffer(int32_t width, int32_t height, uint16_t* const* planes, int count) : width_(width), height_(height)
    {
        raw = count > 0 ? planes[0] : nullptr;
        planeCount = count;
    }
    void SetSize(int32_t, int32_t) override {}
    void SetBorders(int32_t, int32_t, int32_t, int32_t) override {}
    void SetShotCount(int32_t) override {}
    void SetLevelSet(int32_t, const int32_t*) override {}
    void SetRGBiGains(const double gains[3]) override
    {
        for (int i = 0; i < 3; ++i)
            iso[i] = gains[i];
        isoSet = true;
    }
    void SetChannelGains(const double*) override {}
    void SetAuxBlackWord(uint16_t) override {}
    void SetBlackStandardDeviation(uint16_t) override {}
    void SetBlackLevel(int32_t) override {}
    int32_t GetWidth() const override { return width_; }
    int32_t GetHeight() const override { return height_; }
    uint16_t* GetPlane(int32_t kind, int32_t* rowLength) override
    {
        if (rowLength)
            *rowLength = width_;
        return kind == 0 ? raw : nullptr;
    }
    void SetRawPlane(uint16_t* plane) override { raw = plane; }
    void GetActiveArea(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const override
    {
        left = 10;
        top = 4;
        right = width_ - 6;
        bottom = height_ - 2;
    }
    int32_t GetOrientation() const override { return orientation; }
    bool GetRGBiGains(double gains[3]) const override
    {
        for (int i = 0; i < 3; ++i)
            gains[i] = iso[i];
        return isoSet;
    }
    void ClearRGBiGains() override { isoSet = false; }
    bool SetSensorType(int32_t type, int32_t, bool) override
    {
        sensorType = type;
        return true;
    }
    void SetType7Layout() override { sensorType = 7; }

    uint16_t* raw = nullptr;
    int planeCount = 0;
    double iso[3] = {};
    bool isoSet = false;
    int32_t sensorType = 0;
    int32_t orientation = 0;

private:
    int32_t width_;
    int32_t height_;
};

/// Registers the stand-ins for the time of a test and takes them away again.
class CStandIns {
public:
    CStandIns()
    {
        SetCameraMemoryMaker([] { return std::make_unique<CTestCameraMemory>(); });
        SetRawImageBufferMaker([this](int32_t w, int32_t h, uint16_t* const* planes, int count) {
            auto buffer = std::make_unique<CTestRawBuffer>(w, h, planes, count);
            made.push_back(buffer.get());
            return buffer;
        });
    }
    ~CStandIns()
    {
        SetCameraMemoryMaker(nullptr);
        SetRawImageBufferMaker(nullptr);
    }
    std::vector<CTestRawBuffer*> made;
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

/// A device that the camera object binds: owned by the test, lent to the holder while it is
/// current and given back at disconnect or when the camera goes.
inline std::unique_ptr<CTestPixelReadDevice> MakeDevice()
{
    auto device = std::make_unique<CTestPixelReadDevice>();
    device->AddInt("SensorType", 6);
    return device;
}

}  // namespace lgtest

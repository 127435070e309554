#pragma once
// CCameraDeviceUse: one use of the camera's bound device, begun at construction through the
// camera's use-counted guard (CCamera::BeginDeviceUse) and ended at destruction. A refused
// use (no camera, no device, a disconnect pending) holds no device.

#include "camera/control/Camera.h"
#include "camera/device/CameraDevicePixelRead.h"

class CCameraDeviceUse {
public:
    /// The camera is not owned and may be null; the operation name is traced only.
    CCameraDeviceUse(CCamera* camera, const char* operation)
        : camera_(camera), device_(camera != nullptr ? camera->BeginDeviceUse(operation) : nullptr)
    {
    }
    ~CCameraDeviceUse()
    {
        if (device_ != nullptr)
            camera_->EndDeviceUse();
    }
    CCameraDeviceUse(const CCameraDeviceUse&) = delete;
    CCameraDeviceUse& operator=(const CCameraDeviceUse&) = delete;

    CameraDevice::CCameraDevicePixelRead* operator->() const { return device_; }
    CameraDevice::CCameraDevicePixelRead* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }

private:
    CCamera* camera_;
    CameraDevice::CCameraDevicePixelRead* device_;
};

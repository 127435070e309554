#pragma once
// The camera object as the camera link sees it. The camera object of the control layer
// implements it; the link never owns it. Every operation has a neutral answer here, so a
// link object built without a camera (identification, tests) behaves as one whose camera
// has nothing to report.

#include <cstdint>

class CHWInterface;

/// The camera device's data and parameter operations that the module-bus relay uses. The
/// classic camera device implements them: data kind 11 is the I2C relay mode page (the whole
/// page, header included), kind 1 with sub-kind 2 (in the high 32 bits) a bulk download image.
/// Results are 0 or the device's result codes.
class CLinkDevice {
public:
    static constexpr int32_t kNotSupported = static_cast<int32_t>(0x80D60004u);
    static constexpr uint64_t kRelayPage = 11;
    static constexpr uint64_t kBulkImage = 1 | uint64_t{2} << 32;

    virtual ~CLinkDevice() = default;
    virtual int32_t ReadData(uint64_t kind, uint32_t id, uint8_t* buffer, uint32_t& length) = 0;
    virtual int32_t WriteData(uint64_t kind, uint32_t id, const uint8_t* buffer, uint32_t& length) = 0;
    /// "Device:" and the parameter's name; the output is written only on success.
    virtual int32_t ReadParameterBool(const char* name, bool& value) = 0;
    virtual int32_t WriteParameterInt(const char* name, int32_t value) = 0;
};

class CLinkCamera {
public:
    virtual ~CLinkCamera() = default;
    /// The camera object's millisecond clock.
    virtual uint32_t GetMilliseconds() { return 0; }
    /// Stops the camera's live video when it has a live-video object (none is created).
    virtual void StopLiveVideo() {}
    /// Current aperture and shutter as packed fractions, ISO as a number (0 none).
    virtual uint32_t GetAperture() { return 0; }
    virtual uint32_t GetShutter() { return 0; }
    virtual double GetIso(int /*liveOverride*/) { return 0; }
    /// Camera-side values reported by the link, with the caller's name for the log.
    virtual void SetCameraApertureValue(uint32_t /*fraction*/, const char* /*caller*/) {}
    virtual void SetCameraShutterValue(uint32_t /*fraction*/, const char* /*caller*/) {}
    virtual void SetCameraTypeValue(int32_t /*bodyCode*/, const char* /*caller*/) {}
    virtual void SetISOValue(const char* /*caller*/, double /*iso*/) {}
    /// The camera's link transport (not owned), its device holder and its current device;
    /// none without a connected camera.
    virtual CHWInterface* GetLinkTransport() { return nullptr; }
    virtual bool HasDeviceHolder() { return false; }
    virtual CLinkDevice* GetCurrentDevice() { return nullptr; }
};

#pragma once
// The camera object as the camera link sees it. The camera object of the control layer
// implements it; the link never owns it. Every operation has a neutral answer here, so a
// link object built without a camera (identification, tests) behaves as one whose camera
// has nothing to report.

#include <cstdint>

class CLinkCamera {
public:
    virtual ~CLinkCamera() = default;
    /// The camera object's millisecond clock.
    virtual uint64_t GetMilliseconds() { return 0; }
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
};

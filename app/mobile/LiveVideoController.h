#pragma once
// The live-video controller as the companion server sees it: it produces the camera's live
// view as JPEG frames for an outside consumer. The program has none yet; until one is set,
// a companion's live-video wishes are logged and no frames come.

#include <cstdint>

class ILiveVideoController {
public:
    virtual ~ILiveVideoController() = default;
    /// Starts (true) or stops the live view on behalf of outside consumers.
    virtual void neededByExternal(bool needed) = 0;
    virtual bool detailMode() const = 0;
    virtual void showZoomed(double x, double y) = 0;
    virtual void showOverview() = 0;
    virtual int32_t markerIndex() const = 0;
    virtual void updateSharpnessCenter(double x, double y, int32_t index) = 0;
    /// The size of the unscaled frames; 0 while unknown.
    virtual double frameWidth() const = 0;
    virtual double frameHeight() const = 0;
};

/// What a frame carries besides its pixels; absent entries are left out of the message.
struct sLiveVideoFrameInfo {
    bool hasScale = false, hasSharpness = false, hasPoint = false, hasIndex = false;
    double scale = 0, sharpness = 0, x = 0, y = 0;
    int32_t index = 0;
};

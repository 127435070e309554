#pragma once
// CRawImageBuffer: the in-memory raw buffer of the image model, as the capture records fill
// it before processing and the camera object sizes and tags it for a capture. The image
// model provides the buffer; the records set its geometry, gains and black statistics, and
// the camera object reads its size and planes and sets its sensor layout and ISO gains.
//
// The image model registers a maker with SetRawImageBufferMaker at start-up; until then
// MakeRawImageBuffer gives none (with a log line), and the camera has no raw buffer.

#include <cstdint>
#include <functional>
#include <memory>

class CRawImageBuffer {
public:
    virtual ~CRawImageBuffer() = default;

    virtual void SetSize(int32_t width, int32_t height) = 0;
    /// Columns and rows cut off at each side of the active area.
    virtual void SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom) = 0;
    virtual void SetShotCount(int32_t shots) = 0;
    /// Selects one of the buffer's level triples and sets it.
    virtual void SetLevelSet(int32_t selector, const int32_t levels[3]) = 0;
    /// The per-channel ISO gains; the buffer no longer marks them as unset.
    virtual void SetRGBiGains(const double gains[3]) = 0;
    virtual void SetChannelGains(const double gains[3]) = 0;
    virtual void SetAuxBlackWord(uint16_t word) = 0;
    virtual void SetBlackStandardDeviation(uint16_t deviation) = 0;
    virtual void SetBlackLevel(int32_t level) = 0;

    // What the camera object uses; the defaults describe a buffer without pixels.
    virtual int32_t GetWidth() const { return 0; }
    virtual int32_t GetHeight() const { return 0; }
    /// The plane of a kind (0 the raw plane) and its row length in samples; null when the
    /// buffer has none.
    virtual uint16_t* GetPlane(int32_t kind, int32_t* rowLength)
    {
        static_cast<void>(kind);
        if (rowLength)
            *rowLength = 0;
        return nullptr;
    }
    /// Points the raw plane at another block (not owned) of the same size.
    virtual void SetRawPlane(uint16_t* plane) { static_cast<void>(plane); }
    /// Columns and rows of the active area: left, top, right, bottom (right and bottom
    /// exclusive). The whole buffer by default.
    virtual void GetActiveArea(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const
    {
        left = top = 0;
        right = GetWidth();
        bottom = GetHeight();
    }
    /// Degrees, a quarter turn 0, 90, 180 or 270.
    virtual int32_t GetOrientation() const { return 0; }
    /// The per-channel ISO gains; false while they are unset.
    virtual bool GetRGBiGains(double gains[3]) const
    {
        static_cast<void>(gains);
        return false;
    }
    /// Marks the per-channel ISO gains unset (the camera reported no ISO).
    virtual void ClearRGBiGains() {}
    /// Lays the buffer out for a sensor type (4, 6, 8, 9, 11-19) with the camera's value and
    /// whether a device is bound; false for a type it does not know.
    virtual bool SetSensorType(int32_t type, int32_t value, bool device)
    {
        static_cast<void>(type);
        static_cast<void>(value);
        static_cast<void>(device);
        return false;
    }
    /// The layout of sensor type 7.
    virtual void SetType7Layout() {}
};

/// Makes a buffer of width × height over caller planes (not owned; planeCount of them, 1 or
/// 3); null when it cannot.
using RawImageBufferMaker =
    std::function<std::unique_ptr<CRawImageBuffer>(int32_t width, int32_t height, uint16_t* const* planes, int planeCount)>;

void SetRawImageBufferMaker(RawImageBufferMaker maker);
/// Null, with a log line, while no maker is registered.
std::unique_ptr<CRawImageBuffer> MakeRawImageBuffer(int32_t width, int32_t height, uint16_t* const* planes,
                                                    int planeCount);

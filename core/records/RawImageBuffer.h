#pragma once
// CRawImageBuffer: the in-memory raw buffer of the image model, as the capture records fill
// it before processing. The image model provides the buffer; the records only set its
// geometry, gains and black statistics through these operations.

#include <cstdint>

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
};

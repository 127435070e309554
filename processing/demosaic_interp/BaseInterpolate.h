#pragma once
// CBaseInterpolate: the interpolator of one tile of a white-balanced RGGB mosaic (red on even
// columns of even rows). It produces a luminance plane L = (R + 2G + B) / 4 and two normalised
// colour differences ((R - G) * 32768) / (R + 2G + B + 1) and ((B - G) * 32768) / (...), all
// with the row length GetRowLength(); the outer GetMargin() pixels of a tile are not valid.

#include <cstdint>

class CBaseInterpolate {
public:
    CBaseInterpolate() = default;
    virtual ~CBaseInterpolate() = default;
    CBaseInterpolate(const CBaseInterpolate&) = delete;
    CBaseInterpolate& operator=(const CBaseInterpolate&) = delete;

    /// Every work plane was allocated.
    virtual bool IsValid() = 0;
    /// Strength of the colour-difference smoothing; 0 is off.
    virtual void SetColorFilter(int32_t strength) = 0;
    /// Interpolates a tile of width x height samples held with the object's tile row length.
    virtual void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height) = 0;
    virtual const uint16_t* GetLuminance() = 0;
    virtual const int16_t* GetChromaRed() = 0;
    virtual const int16_t* GetChromaBlue() = 0;
    virtual int32_t GetMargin() = 0;
    /// The row length of the output planes, in samples.
    virtual int32_t GetRowLength() = 0;

    /// Deliver the gradient pass's planes without refinement or colour filter.
    bool fUnrefined = false;
};

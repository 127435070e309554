#pragma once
// CLinearDecimationInterpolate: the fast, half-resolution interpolator of low-quality renders.
// Each 2 x 2 Bayer cell becomes one pixel of luminance and two colour differences, computed
// from the cell and a few neighbours; the half-size colour differences are cleaned by a 3 x 3
// median where that lowers them, smoothed by a recursive filter when a colour filter is asked
// for, and spread back to full size by pixel doubling.
//
// Every half-size plane lies in the bottom-right quadrant of the full plane of its kind, with
// the full plane's row length, so the object holds five full-size 16-bit planes and no more;
// the doubling fills the full plane from the top while its half plane is still being read.

#include "processing/demosaic_interp/BaseInterpolate.h"

#include <cstdint>
#include <memory>

class CLinearDecimationInterpolate : public CBaseInterpolate {
public:
    /// width is the row length of the mosaic tiles given to Interpolate. Half the width and
    /// half the height are raised to multiples of 8; a zero half size allocates nothing and
    /// IsValid reports false.
    CLinearDecimationInterpolate(int32_t width, int32_t height);
    ~CLinearDecimationInterpolate() override;

    bool IsValid() override;
    /// Stores half the strength; 0 is no smoothing.
    void SetColorFilter(int32_t strength) override { fColorFilter = strength / 2; }
    /// A tile of width x height samples (both even, at most the constructor's), red at even
    /// columns of even rows.
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height) override;
    const uint16_t* GetLuminance() override { return fLuminance.get(); }
    /// The smoothed differences while a colour filter is stored and fUnrefined is clear.
    const int16_t* GetChromaRed() override;
    const int16_t* GetChromaBlue() override;
    /// 4 without a colour filter, else min(filter, 40) + 8.
    int32_t GetMargin() override;

    std::unique_ptr<uint16_t[]> fLuminance;
    std::unique_ptr<int16_t[]> fChromaR;
    std::unique_ptr<int16_t[]> fChromaB;
    std::unique_ptr<int16_t[]> fChromaRSmooth;
    std::unique_ptr<int16_t[]> fChromaBSmooth;
    uint16_t* fHalfLum = nullptr;
    int16_t* fHalfChromaR = nullptr;
    int16_t* fHalfChromaB = nullptr;
    int16_t* fHalfChromaRSmooth = nullptr;
    int16_t* fHalfChromaBSmooth = nullptr;
    int32_t fFullWidth = 0;
    int32_t fColorFilter = 0;
    int32_t fRowLength = 0;
    int32_t fHalfWidth = 0;
    int32_t fHalfHeight = 0;

private:
    bool Smoothed() const { return !fUnrefined && fColorFilter != 0; }
    void CellValues(const uint16_t* mosaic, int32_t n, int32_t hh);
    void Clean();
    void Double(int32_t w, int32_t hh);
};

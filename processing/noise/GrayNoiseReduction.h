#pragma once
// The grey noise reduction of one-channel 16-bit images on the CPU. Each output sample is the
// average of those neighbours in a 2k x 2k window that resemble the centre, in value (or in a
// locally smoothed luminance) and in the pattern of their neighbour pairs; a pixel with fewer
// than two matches keeps its own value. The black offset is subtracted from every result.
// CCD and CMOS sensors have rules of their own: CGrayNoiseReductionCcd and
// CGrayNoiseReductionCmos.
//
// The pair sums of a pixel reach one pixel beyond the window, so a run needs margins of at
// least kernel size + 1; a run whose margins were forced below that is refused.

#include "core/image/NoiseReduction.h"

#include "core/foundation/Geometry.h"

#include <cstdint>

class CGrayNoiseReduction : public CNoiseReduction {
public:
    /// One channel, kernel step 16. Without SIMD and the one-dimensional mode the kernel
    /// sizes are made even; with either they become multiples of 16 (at least 16).
    CGrayNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift, int32_t* maxValueOut,
                        bool oneDim, double noiseLevel, double integrationTime, double digitalGain,
                        double analogGain, CTaskQueues* progress, bool useSimd);
    ~CGrayNoiseReduction() override;

    void CalcMarginX() override;
    void CalcMarginY() override;
    /// Derives the thresholds; opens "GrayLog.txt" in the Logs folder from "LogNr" 9 on.
    virtual bool SetupParameters(double extraBias);
    virtual void SetKernelSizeX(int32_t k);
    virtual void SetKernelSizeY(int32_t k);
    /// The destination grown by the margins: the source area Run needs.
    virtual CXRect GetSourceRect(const CXRect& dstRect);
    /// The per-pixel filter over the buffers Run has set; false when the pass was cancelled
    /// (the rows below the cancel point are left unwritten).
    virtual bool ScalarLoop() = 0;

    bool fOneDim = false;
    bool fUseWeightedLum = false;

protected:
    /// True when the margins leave room for the window and its pair sums; logs otherwise.
    bool MarginsCoverKernel(const char* caller) const;
    /// After a run: the progress done so far becomes the base of the next steps.
    void CarryProgressBase();

private:
    bool fOpenedLog = false;
};

class CGrayNoiseReductionCcd : public CGrayNoiseReduction {
public:
    CGrayNoiseReductionCcd(int32_t blackOffset, int32_t noiseFilterBias, bool signShift, int32_t* maxValueOut,
                           bool oneDim, double noiseLevel, double integrationTime, double digitalGain,
                           double analogGain, CTaskQueues* progress, bool useSimd);

    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    bool SetupParameters(double extraBias) override;
    bool ScalarLoop() override;

    int32_t fPatternThr2 = 0;
};

class CGrayNoiseReductionCmos : public CGrayNoiseReduction {
public:
    /// fUseWeightedLum starts set; the decision layer sets it to its square-root choice.
    CGrayNoiseReductionCmos(int32_t blackOffset, int32_t noiseFilterBias, bool signShift, int32_t* maxValueOut,
                            bool oneDim, double noiseLevel, double integrationTime, double digitalGain,
                            double analogGain, CTaskQueues* progress, bool useSimd);

    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    bool SetupParameters(double extraBias) override;
    /// Without fUseWeightedLum every result is the source sample minus the black offset.
    bool ScalarLoop() override;

    double fLumaSqrtFactor = 0;
    double fPt2Factor = 4.0;
    double fMaxRefLevel = 128;
};

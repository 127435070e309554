#pragma once
// CRgbNrFilter: the stage "RgbNr" of the raw chains, after demosaicing. It owns one
// CRGBNoiseReduction whose strength follows the capture (shot count, sensor type, gains,
// black-level noise), asks its source for the requested rectangle grown by the kernel margins
// and by an extra margin that rounds the filtered area up to whole groups of 8, runs the RGB
// noise reduction and crops the result back to the requested size.

#include "core/foundation/Geometry.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CRGBNoiseReduction;

class CRgbNrFilter : public CImageFilter {
public:
    /// gain is the RGB pass's digital gain; maxValueOut receives 32767 without sign shift.
    CRgbNrFilter(int32_t noiseFilterBias, int32_t blackLevel, int32_t shotCount, int32_t sensorType,
                 int32_t highlightRecovery, double blackSd, double gain, double analogGain, double exposureMs,
                 double integrationMs, int32_t backType, int32_t* maxValueOut, CTaskQueues* progress);
    ~CRgbNrFilter() override;

    /// Pulls GetSourceRect(rect), filters it and crops to rect's size. Null when the source
    /// delivered nothing usable, the RGB noise reduction failed or the run was cancelled.
    /// Without an RGB noise reduction ("WhichNr" 1 or 2) the source's result passes through.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;
    /// rect grown by the kernel margins and the extra margin; records the extra margin.
    CXRect GetSourceRect(const CXRect& rect) override;

    /// The single-shot kernel settings of Sony (types 15, 17) and type-18 sensors; false
    /// without an RGB noise reduction.
    bool SetupSonyParameters(double gain);
    bool SetupQuinParameters();

    CRGBNoiseReduction* GetRgbNoiseReduction() const { return fRgbNr.get(); }
    CXPoint GetExtraMargin() const { return fExtraMargin; }
    int32_t GetCaptureKind() const { return fCaptureKind; }
    double GetBlackSd() const { return fBlackSd; }
    double GetNrBias() const { return fNrBias; }
    double GetColorDiffBias() const { return fColorDiffBias; }

private:
    void SetKernel(int32_t kernel, int32_t step, bool diffColor);

    double fAnalogGain = 1;
    int32_t fSensorType = 0;
    double fExposureTime = 0;
    double fIntegrationTime = 0;
    int32_t fCaptureKind = 0;
    double fBlackSd = 0;
    int32_t fBlackLevel = 0;
    int32_t fWhichNr = 0;
    std::unique_ptr<CRGBNoiseReduction> fRgbNr;
    CXPoint fExtraMargin;
    int32_t fLogLevel = 0;
    double fNrBias = 1;
    double fColorDiffBias = 3;
};

/// Registers the "RgbNr" stage's constructor in the stage table.
void RegisterRgbNrStage();

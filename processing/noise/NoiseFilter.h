#pragma once
// CNoiseFilter: the raw chain's stage "Noise". It builds one CNoiseInterface from the
// capture's values when it is made, asks its source for the output rectangle grown by the
// passes' margins (started on a Bayer quad, even-sized, padded for a GPU pass), and runs the
// noise driver from that source crop into its result. The stage keeps its passes for its
// lifetime, so every rectangle it serves gets the same passes, hot pixels included.
//
// RegisterNoiseServices puts the stage, "RgbNr" and "Moire" into the stage table and the noise
// layer's rules into the seams of the layers below: the RGB noise decision, the black-SD
// estimate of raw descriptions, the multi-shot hot-pixel removal of DNG export and the moire
// data of the DCB and correlation demosaics.

#include "core/foundation/Geometry.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CNoiseInterface;

class CNoiseFilter : public CImageFilter {
public:
    CNoiseFilter(int32_t sensorType, int32_t noiseFilterBias, int32_t blackLevel, bool oneDim, bool nonLinearGain,
                 double isoGain, double analogGain, double sensitivityGain, double exposureMs, double integrationMs,
                 double sensorTemperature, double extraGain, double blackSd, uint64_t rawCorrectionBits,
                 int32_t* maxValueOut, bool simdAvailable, int32_t backType, int32_t highlightRecovery,
                 CXPoint origin, int32_t gpuHotPixOption, CTaskQueues* progress);
    ~CNoiseFilter() override;

    /// Pulls GetSourceRect(rect) from the source and runs the driver into an image of rect's
    /// size (in the source image itself when the two rectangles are equal). Null when the
    /// source delivered nothing, the driver failed or the run was cancelled.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;
    CXRect GetSourceRect(const CXRect& rect) override;

    CNoiseInterface* GetNoiseInterface() const { return fNoise.get(); }
    double GetIsoGain() const { return fIsoGain; }

private:
    std::unique_ptr<CNoiseInterface> fNoise;
    double fIsoGain = 1;
    double fAnalogGain = 1;
    int32_t fNoiseFilterBias = 0;
    double fIntegrationTime = 0;
    double fExposureTime = 0;
    int32_t fGpuHotPixOption = 0;
    double fBlackSd = 0;
    int32_t fSensorType = 0;
    CXPoint fOrigin;
};

/// Registers the "Noise" and "RgbNr" stages, the GPU pass makers, the RGB noise decision, the
/// black-SD estimate and the multi-shot hot-pixel removal; called by start-up and by tests.
/// Safe to call again.
void RegisterNoiseServices();

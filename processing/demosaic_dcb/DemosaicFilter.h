#pragma once
// CDemosaicFilter: the raw chain's stage "demosaic". It turns the one-sample mosaic of its
// source into interleaved 16-bit RGB: it asks for the output rectangle grown by the
// interpolator's margin and started on a red site, with a width that is a multiple of 4, and
// hands the work to the directional interpolator dispatch or, with the debug key "UseDcb", to
// the DCB object (falling back to the dispatch when that object cannot run). It starts no
// threads: renders run its rectangles side by side on the crop servers.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CDemosaicFilter : public CImageFilter {
public:
    CDemosaicFilter(const CVector3& gains, int32_t colorFilter, int32_t sensorType, CXPoint bayerPhase, bool useGpu,
                    double scale, double quality, double noiseLevel, double lateGain, CTaskQueues* progress);
    ~CDemosaicFilter() override;

    /// Pulls GetSourceRect(rect) from the source and demosaics it into output (when output has
    /// rect's size and three samples per pixel) or into a new image. Null when the source
    /// delivered nothing or the demosaic failed or was cancelled.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;
    using CImageFilter::FilterResult;
    /// Demosaics source (the mosaic of GetSourceRect(rect), which the stage takes over) into
    /// destination, or into a new page-aligned image when destination is null. Null, with
    /// nothing allocated kept, for a null source, a source smaller than its rectangle, a
    /// destination smaller than rect or not of three samples, or a failed or cancelled run.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* destination) override;
    CXRect GetSourceRect(const CXRect& rect) override;

    CVector3 fGains;
    double fScale;
    int32_t fColorFilter;
    double fNoiseLevel;
    double fLateGain;
    double fQuality;
    int32_t fSensorType;
    CXPoint fBayerPhase;
    bool fUseGpu;

private:
    bool RunDcb(const CXRect& rect, const CXRect& sourceRect, CBufferedImage& source, uint16_t* out,
                int32_t outRowSamples);
};

/// Registers the stages "demosaic" and "Greengreen" in the stage table; called by start-up and
/// by tests. Safe to call again.
void RegisterDemosaicStages();

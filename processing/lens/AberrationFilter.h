#pragma once
// CAberrationFilter "Aberration": lateral chromatic aberration of single-shot captures, on
// the mosaic before demosaicing. It owns a lens correction made for the aberration flag
// alone, asks it for the margins its output needs and lets it resample Bayer (or, in
// whole-buffer mode, RGB) tiles. Captures of two or more shots, and captures without lens
// data, pass through.

#include "core/foundation/Geometry.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class CLensCorrectionBase;
struct sRawDescription;

class CAberrationFilter : public CImageFilter {
public:
    /// The first seven values are those of the lens correction's value form; the Bayer
    /// origin is the full-image position whose parity fixes the colour phase of the source
    /// rectangles.
    CAberrationFilter(int32_t colorTemperature, int32_t lensIndex, int32_t aperture, int32_t sensorWidth,
                      int32_t sensorHeight, double distance, double pixelPitchMeters, int32_t imageWidth,
                      int32_t imageHeight, CXPoint bayerOrigin, bool wholeBuffer,
                      std::shared_ptr<const sRawDescription> description, CTaskQueues* progress);
    ~CAberrationFilter() override;

    /// The requested rectangle grown by the lens's margins and 6 pixels, then set on the
    /// colour phase with even sizes; unchanged without lens data.
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The corrected tile (a new image of 1 sample a pixel for a single shot, else 3, unless
    /// an output is given). Any failure gives the source's region instead (logged); without
    /// lens data the source passes through (copied into the output when one is given).
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    /// Whether the lens has data, so that the chain builders add the stage.
    bool IsActive() const override { return fHasLensData; }

    /// The source rectangle of a request for the lens's margins: every side grown by the
    /// margin's size and 6, then left and top moved onto the colour phase of the Bayer origin
    /// and the sizes made even.
    static CXRect GrowSourceRect(const CXRect& rect, const CXRect& margins, const CXPoint& bayerOrigin);

    const CLensCorrectionBase* GetLensCorrection() const { return fLensCorrection.get(); }
    int32_t GetShotCount() const { return fShotCount; }

private:
    std::shared_ptr<CBufferedImage> Correct(const CXRect& rect, std::shared_ptr<CBufferedImage> source,
                                            CBufferedImage* output);

    std::unique_ptr<CLensCorrectionBase> fLensCorrection;  // null for multi-shot captures
    bool fHasLensData = false;
    CXPoint fBayerOrigin;
    bool fWholeBuffer = false;
    int32_t fShotCount = 1;
};

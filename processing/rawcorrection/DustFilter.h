#pragma once
// CDustFilter "dust": removes the render's dust spots from the 16-bit RGB image of the chain,
// either by applying the gain maps stored in the spots, or by estimating every spot on a
// source rectangle grown by the spots' windows (CDust::RemoveDust). The chain builder adds it
// when the render carries spots; the stage table makes it as "CDustFilter".
//
// The spots are marked on the unrotated full image. In estimation mode GetSourceRect maps
// them into the rendered frame (orientation, lens distortion) and keeps those near the
// requested rectangle; FilterResult relies on that call for the same rectangle first.

#include "core/foundation/Geometry.h"
#include "core/foundation/Matrix3x3.h"
#include "processing/core/ImageFilter.h"
#include "processing/rawcorrection/DustPoint.h"

#include <cstdint>
#include <memory>

struct sRawDescription;

class CDustFilter : public CImageFilter {
public:
    /// temperature, lensCorrection, lensType, aperture, distance and pixelPitch are handed to
    /// the lens correction unchanged; it is built only when lensCorrection is set and a lens
    /// layer is registered. The description may be null (no orientation, full size 0).
    CDustFilter(tDustPoints spots, int32_t temperature, bool lensCorrection, int32_t lensType, int32_t aperture,
                double distance, double pixelPitch, bool useGainMaps, std::shared_ptr<sRawDescription> description,
                CTaskQueues* progress);
    ~CDustFilter() override;

    using CImageFilter::FilterResult;
    /// The source's image with the spots removed, in output when given (then returned,
    /// unowned). A source that is not 3-sample RGB of the source rectangle's size passes
    /// through unchanged (logged).
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    /// The rectangle itself with stored gain maps; in estimation mode grown by every nearby
    /// spot's margin plus 10.
    CXRect GetSourceRect(const CXRect& rect) override;

    const tDustPoints& GetSpots() const { return fSpots; }
    const tDustPoints& GetWorkingSpots() const { return fWorkingSpots; }
    const CMatrix3x3& GetColorMatrix() const { return fColorMatrix; }
    bool HasLensCorrection() const { return fLensCorrection != nullptr; }
    bool UsesGainMaps() const { return fUseGainMaps; }
    /// Threads of the estimation; 0 for the hardware's.
    void SetThreadCount(uint32_t threads) { fThreads = threads; }

private:
    std::unique_ptr<CDustLensCorrection> fLensCorrection;
    tDustPoints fSpots;
    tDustPoints fWorkingSpots;
    int32_t fSensorType = 0;
    CXRect fSourceRect;
    CMatrix3x3 fColorMatrix;
    int32_t fOrientation = 0;
    int32_t fFullWidth = 0;
    int32_t fFullHeight = 0;
    bool fUseGainMaps = false;
    uint32_t fThreads = 0;
};

/// How far the spots' analysis reaches past each edge of rect: per spot a = Radius * 1.2f,
/// left = max over int(a - (X - rect.left)), and so on; each at least 0.
CXRect GetDustMargins(const tDustPoints& spots, const CXRect& rect);

/// Registers "CDustFilter" in the stage table and the dust estimation of the process-buffer
/// task server.
void RegisterDustServices();

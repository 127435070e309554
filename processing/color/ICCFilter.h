#pragma once
// The "icc" stage: converts 16-bit RGB rows from one profile to another through a colour
// world and the colour manager's cached transform, with a shift before and after.

#include "processing/core/ColorManager.h"
#include "processing/core/ImageFilter.h"

#include <atomic>

class CICCFilter : public CImageFilter {
public:
    CICCFilter(const CColorWorld& world, CColorManager* manager, int32_t preShift, int32_t postShift,
               CTaskQueues* progress);

    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;
    /// Converts the rectangle's rows of source into destination (which may be the source).
    void Convert(const CXRect& rect, const CBufferedImage& source, CBufferedImage& destination);

    const CColorWorld& GetWorld() const { return fWorld; }
    int32_t GetPreShift() const { return fPreShift; }
    int32_t GetPostShift() const { return fPostShift; }

    /// In-place shift of 16-bit samples: left with saturation at 65535, or right.
    static void ShiftSamples(uint16_t* samples, int32_t shift, size_t count);

private:
    CColorWorld fWorld;
    CColorManager* fManager;
    int32_t fPreShift;
    int32_t fPostShift;
    std::atomic<bool> fReportedNoTransform{false};
};

/// Registers the "icc" stage of the RGB chain (pre-shift 2, post-shift 0) and the
/// "SceneCalibration" stage of the raw chains.
void RegisterColorStages();

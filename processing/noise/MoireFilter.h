#pragma once
// CMoireFilter: the raw chain's stage "Moire", in the place of the plain demosaic stage. It
// asks its source for the output rectangle grown by the moire margin (started on a red site,
// its width a multiple of 4), demosaics the crop (the directional interpolator; "UseDcb" the
// DCB object; "useCdm" the correlation demosaic, which handles moire itself) and recolours the
// moire areas through its CMoireInterface, with the user's moire map from the adjustment
// layers added to the strength.
//
// The mask-only form makes no image: it writes the moire mask of its source rectangle into
// the caller's 16-bit map of the whole image (the moire mask tasks), limited to the rows the
// caller says the band owns.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>
#include <vector>

class CImageCorrection;
class CMoireInterface;

class CMoireFilter : public CImageFilter {
public:
    /// The full form. Reads "UseDcb", "LogMoire", "MoireNoUseContext" and "DumpMoire".
    CMoireFilter(const CVector3& gains, int32_t colorNoiseRadius, int32_t strength, const CImageCorrection* correction,
                 int32_t width, double intensityScale, double blackSD, double lateGain, double renderScale,
                 int32_t height, int32_t sensorType, CXPoint bayerOrigin, bool allowGpu, CTaskQueues* progress);
    /// The mask-only form: the mask of each source crop goes into outputMap (not owned) at
    /// outputSubsampling; map values are 65535 / (255 x sensitivity), 51.4 for a sensitivity
    /// that would give 0.1 or less (0 and negative ones included) or with "MoireVarSens".
    /// Only image rows [ownTop, ownBottom) are written (all when ownBottom <= ownTop).
    CMoireFilter(const CVector3& gains, int32_t colorNoiseRadius, int32_t width, int32_t height, int32_t sensorType,
                 double intensityScale, double blackSD, double renderScale, CXPoint bayerOrigin,
                 std::vector<int16_t>* outputMap, int32_t sensitivity, int32_t outputSubsampling, bool allowGpu,
                 CTaskQueues* progress, int32_t taskNumber, int32_t ownTop = 0, int32_t ownBottom = 0);
    ~CMoireFilter() override;

    /// The black SD as given; logs a value below 20 when "LogMoire" > 0.
    double SaneBsd(double blackSD) const;
    /// rect grown by the margin, moved to a red site, made even and a multiple of 4 wide.
    CXRect GetSourceRect(const CXRect& rect) override;
    /// Pulls GetSourceRect(rect) and hands it to FilterResult; delivers into output when it
    /// has rect's shape. The mask-only form returns output itself (the map is its result).
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;
    using CImageFilter::FilterResult;
    /// The RGB crop of rect from the mosaic of GetSourceRect(rect), or destination (not owned)
    /// when given; null on a failed allocation or demosaic. A failed mask leaves the crop
    /// demosaiced. The mask-only form writes the map and returns destination.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* destination) override;

    CMoireInterface* GetInterface() const { return fInterface.get(); }
    double GetMapScale() const { return fMapScale; }
    const std::vector<int16_t>& GetParameterMap() const { return fParameterMap; }

private:
    void CreateInterface();
    bool Demosaic(const CXRect& rect, const CXRect& source, CBufferedImage& mosaic, uint16_t* out,
                  int32_t outRowSamples, int32_t outRowPixels);
    bool RunDcb(const CXRect& rect, const CXRect& source, CBufferedImage& mosaic, uint16_t* out,
                int32_t outRowSamples, int32_t margin);
    bool RunCorrelat(const CXRect& rect, const CXRect& source, CBufferedImage& mosaic, uint16_t* out,
                     int32_t outRowSamples);
    void FilterMoire(const CXRect& rect, const CXRect& source, CBufferedImage& mosaic, uint16_t* out,
                     int32_t outRowSamples, int32_t margin);

    CVector3 fGains;
    double fIntensityScale = 1.0;
    double fBlackSD = 0;
    double fLateGain = 0;
    int32_t fColorNoiseRadius = 0;
    int32_t fStrength = 0;
    double fRenderScale = 0;
    bool fAllowGpu = false;
    int32_t fSensorType = 0;
    bool fMaskOnly = false;
    CXPoint fBayerOrigin;
    bool fUseDcb = false;
    std::vector<int16_t> fParameterMap;
    std::vector<int16_t>* fMaskOutput = nullptr;
    double fMapScale = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    bool fMapIsSigned = true;
    int32_t fMaskSubsampling = 1;
    int32_t fLogLevel = 0;
    int32_t fTaskNumber = 0;
    int32_t fOwnTop = 0;
    int32_t fOwnBottom = 0;
    std::unique_ptr<CMoireInterface> fInterface;
};

/// Registers the "Moire" stage in the stage table and the moire services of the demosaics.
void RegisterMoireStage();

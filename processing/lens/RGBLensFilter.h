#pragma once
// CRGBLensFilter "RGBLens": the lens on interleaved 16-bit RGB (distortion, lateral chromatic
// aberration and light fall-off in any combination of the image's lens settings), through a
// lens correction it builds when the chain is prepared. It tells the chain how far its
// source must reach, and registers reverse transforms so that adjustment-layer masks, drawn
// on the corrected image, reach the uncorrected stages before it.
//
// Debug keys: "CastAnalysis" (whole-image mode: each result is analysed for colour cast and
// fall-off), "NoReverseTransform" (no transforms are registered), "Bmc2RgbMarginOld" (six
// shots or more: one uniform margin on every side).

#include "core/image/DngOpcode.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>
#include <vector>

class CLensCorrectionBase;
struct sRawDescription;

class CRGBLensFilter : public CImageFilter {
public:
    /// flags: 1 lateral chromatic aberration, 2 distortion, 4 light fall-off (sensor type 18
    /// corrects distortion alone); amount: the fall-off strength in percent. Preview sizes of
    /// 0 leave the filter passing its data through (logged).
    CRGBLensFilter(int32_t flags, int32_t amount, int32_t colorTemperature, int32_t lensIndex, int32_t aperture,
                   double distance, double pixelPitchMeters, bool wholeImage, int32_t previewWidth,
                   int32_t previewHeight, std::shared_ptr<const sRawDescription> description,
                   std::vector<sDngOpcode> opcodes, CTaskQueues* progress);
    ~CRGBLensFilter() override;

    /// Builds the lens correction for the context's full image size.
    void Prepare(CFilterContext* context) override;
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The corrected rectangle; a failure passes the source's region on (logged).
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    /// True; with a context, registers the mask and rectangle back-transforms when the
    /// filter corrects distortion.
    bool AddReverseTransform(CFilterContext* context) override;

    /// The region-mode source rectangle for the lens's margins: grown by the margins and 12
    /// pixels, or with six shots or more and oldMargin by one margin g = ((e + 4) rounded down
    /// to a multiple of 4) + 14 on every side, e the largest margin.
    static CXRect GrowSourceRect(const CXRect& rect, const CXRect& margins, int32_t shotCount, bool oldMargin);

    int32_t GetFlags() const { return fFlags; }
    bool IsValid() const { return fValid; }
    int32_t GetPreviewWidth() const { return fPreviewWidth; }
    int32_t GetPreviewHeight() const { return fPreviewHeight; }
    std::shared_ptr<CLensCorrectionBase> GetLensCorrection() const { return fLensCorrection; }

    /// The reverse transforms over a lens correction (image coordinates when whole is set).
    /// The point transform expects one value per pixel of its source rectangle; any other
    /// count gives zeros (logged).
    static CFilterContext::PointTransform MakePointTransform(std::shared_ptr<const CLensCorrectionBase> lens,
                                                             bool wholeImage);
    static CFilterContext::RectTransform MakeRectTransform(std::shared_ptr<const CLensCorrectionBase> lens,
                                                           bool wholeImage);

private:
    std::shared_ptr<CBufferedImage> Correct(const CXRect& rect, std::shared_ptr<CBufferedImage> source,
                                            CBufferedImage* output);

    int32_t fFlags;
    int32_t fAmount;
    int32_t fShotCount = 1;
    int32_t fSensorType = 0;
    int32_t fColorTemperature;
    int32_t fLensIndex;
    int32_t fAperture;
    double fDistance;
    int32_t fOrientation = 0;
    bool fWholeImage;
    int32_t fPreviewWidth;
    int32_t fPreviewHeight;
    bool fValid;
    std::shared_ptr<const sRawDescription> fDescription;
    double fPixelPitch;
    // Built by Prepare, before the chain's threads pull; the transforms share it.
    std::shared_ptr<CLensCorrectionBase> fLensCorrection;
    std::vector<sDngOpcode> fOpcodes;
};

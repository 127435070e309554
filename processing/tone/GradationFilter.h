#pragma once
// Two stages of the camera image's chain:
// - CGradationFilter ("gradation") turns 16-bit RGB into 14-bit graded RGB through the image
//   correction's per-channel tables: the gradation table, then the contrast-curve and the
//   user-curve tables as ratios to it, the user ratio (and with PreserveHue the contrast
//   ratio) keeping the hue of the graded colour.
// - CWhiteBalanceFilter ("whitebalance") multiplies RGB or mosaic samples by white-balance
//   gains: the base gains, or per pixel the gains of the colour temperature and tint shifted
//   by the adjustment layers (kelvin and tint through CColorTempConversion, which the colour
//   management registers). Every gain is divided by the truncation gain, which the chain
//   builder folds into the later exposure (GetGainFactor).

#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <functional>
#include <memory>

/// The gains of a colour temperature for one sensor colour setup: what this stage sees of the
/// colour management's CColorTempConversion, which derives from it.
class CColorTempConversionBase {
public:
    virtual ~CColorTempConversionBase() = default;
    /// RGB gains of the temperature (kelvin) and internal tint offset (TintToUvOffset).
    virtual CVector3 CalculateGains(double kelvin, double tintOffset) const = 0;
};

using tColorTempConversionMaker =
    std::function<std::unique_ptr<CColorTempConversionBase>(int32_t sensorType, int32_t colorVariant)>;
/// Registers (empty: removes) the maker of colour temperature conversions.
void SetColorTempConversionMaker(tColorTempConversionMaker maker);
/// The conversion of that setup; null while no maker is registered.
std::unique_ptr<CColorTempConversionBase> MakeColorTempConversion(int32_t sensorType, int32_t colorVariant);

class CGradationFilter : public CImageFilter {
public:
    /// Tables of channels R, G, B (16384 entries each, owned by the image correction, which
    /// outlives the stage); any may be null. The user tables count only with more than two
    /// user-curve points.
    CGradationFilter(const uint16_t* const gradation[3], const uint16_t* const contrast[3],
                     const uint16_t* const user[3], int16_t userCurvePoints, bool preserveHue,
                     CTaskQueues* progress = nullptr);
    ~CGradationFilter() override;

    /// In place; without gradation tables the image passes unchanged.
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;

    /// The ratio of a table's output to the graded level: table / graded, or the table's
    /// output itself for a graded level of 0.
    static float Ratio(float table, float graded) { return graded != 0.0f ? table / graded : table; }
    /// The colour with the hue of reference and the lightness and saturation of target (all
    /// three 14-bit levels, as floats).
    static void KeepHue(const float target[3], const float reference[3], float out[3]);

private:
    const uint16_t* gradation_[3];
    const uint16_t* contrast_[3];
    const uint16_t* user_[3];
    int16_t userCurvePoints_;
    bool preserveHue_;
};

class CWhiteBalanceFilter : public CImageFilter {
public:
    /// accumulatedGain is the gain of the stages before; baseGains the capture's gains
    /// (normalised to their smallest). With relative the per-pixel gains are taken relative
    /// to the base gains, and without local adjustments the image passes unchanged.
    CWhiteBalanceFilter(int32_t sensorType, int32_t colorVariant, int32_t temperature, int32_t tint,
                        int32_t normalize, double accumulatedGain, bool relative, const CVector3& baseGains,
                        CTaskQueues* progress = nullptr);
    ~CWhiteBalanceFilter() override;

    /// In place: the base gains over three-sample pixels, or with temperature or tint layers
    /// over the rectangle the per-pixel gains (mosaic data by the Bayer phase). Images of
    /// another sample count pass the base path unchanged (logged).
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;
    /// The truncation gain.
    double GetGainFactor() const override { return truncGain_; }
    double GetTruncGain() const { return truncGain_; }

private:
    bool ApplyBase(CBufferedImage& image) const;
    /// The gains of one pixel's temperature and user tint, normalised, relative and truncated.
    CVector3 Gains(const CColorTempConversionBase& conversion, int32_t kelvin, int32_t tint, double ref,
                   bool noLumFactor) const;
    bool ApplyLocal(CBufferedImage& image, const CXRect& rect, CFilterContext& context,
                    const CColorTempConversionBase& conversion) const;

    int32_t sensorType_, colorVariant_;
    int32_t temperature_, tint_;
    int32_t normalize_;
    CVector3 baseGains_;
    bool relative_;
    double truncGain_;
};

#pragma once
// CSelectiveColorFilter ("selective"): the hue tools of the image correction in HSL on 14-bit
// samples: hue ranges that move one band of hues to another hue and change its saturation and
// lightness, a global saturation, vibrancy (extra saturation for mildly saturated colours)
// and local saturation painted on the image.
//
// The hue tables are built once, when the filter is made, and only read afterwards; the
// saturation scale that a render applies is worked out per call (local saturation
// adjustments replace the global scale inside their rectangle only), so one filter serves
// several render threads at once.
//
// BuildHueTables is shared with the export path, which builds its own tables with it.

#include "core/records/ImageCorrection.h"
#include "processing/core/ImageFilter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

/// One hue range: SrcH the band's centre hue (degrees), DstH its target hue, DstL / SrcL its
/// saturation factor, DstS its lightness change in percent, Angle its half-width in degrees;
/// SrcS is not used. The image correction's own record.
using sHueRange = sSelectiveColor;

/// The tables of one filter, immutable once built.
struct sSelectiveColorTables {
    static constexpr int kHueEntries = 65536;
    static constexpr int kVibrancyEntries = 16384;

    /// Tables for the ranges, the saturation scale (saturation + 100) / 100 and the vibrancy
    /// vibrancy / 100; built at once.
    sSelectiveColorTables(std::vector<sHueRange> ranges, float saturationScale, float vibrancy);

    /// Per hue index (hue x 65536 / 360): saturation factor, hue shift in degrees and
    /// lightness change in percent.
    std::vector<float> fSaturationFactor;
    std::vector<float> fHueShift;
    std::vector<float> fLightness;
    float fVibrancy;
    /// The global saturation scale; a render with local saturation uses 1 instead.
    float fSaturationScale;
    std::vector<sHueRange> fRanges;
    /// The vibrancy weight over saturation index / 16383: 0 below 0.1, up to 1 at 0.3, back
    /// to 0 at 0.6.
    std::array<float, kVibrancyEntries> fVibrancyWeight{};

    /// The three hue tables side by side, one 16-byte entry per hue index, for the table pass:
    /// a pixel reads one cache line instead of three. The lightness is stored divided by 100.
    struct sHueEntry {
        float shift;
        float factor;
        float lightness;
        float unused;
    };
    std::vector<sHueEntry> fHueEntries;
};

/// Fills three circular tables of n entries over 0..360 degrees from the ranges: factors 1,
/// shifts and lightness 0, then one smoothstep bump per range and table. A factor that is not
/// a finite positive number (SrcL <= 0) counts as 1 (logged).
void BuildHueTables(const std::vector<sHueRange>& ranges, float* hueShift, float* saturationFactor,
                    float* lightness, int n);
/// Moves the entries within the half-width around the centre hue towards value along a
/// smoothstep falloff; the centre entry ends at value. Centres wrap into 0..360, half-widths
/// stop at 180 degrees; a half-width of 0 or less, or values that are not finite, change
/// nothing.
void AddHueBump(float* table, int n, double centre, double value, double halfWidth);
/// The table pass over pixels RGB pixels (14-bit, three samples each) with the saturation
/// scale of this render; destination may be the source.
void ApplySelectiveColor(const sSelectiveColorTables& tables, float saturationScale, uint16_t* destination,
                         const uint16_t* source, int32_t pixels);
/// Local saturation: each pixel's saturation times ((map value + saturation) / 100 + 1), on
/// samples of white level white; a map value that is not finite counts as 0.
void ApplyLocalSaturation(const float* map, uint16_t* destination, const uint16_t* source, int32_t pixels,
                          int32_t white, int32_t saturation);

class CSelectiveColorFilter : public CImageFilter {
public:
    /// saturation in percent (-100 makes grey), vibrancy 0 for none.
    CSelectiveColorFilter(std::vector<sHueRange> ranges, int32_t saturation, int32_t vibrancy,
                          CTaskQueues* progress = nullptr);
    ~CSelectiveColorFilter() override;

    /// The rectangle's pixels into output when it has the rectangle's size, else into a new
    /// three-sample image of that size.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    const sSelectiveColorTables& GetTables() const { return *fTables; }
    int32_t GetSaturation() const { return fSaturation; }
    int32_t GetVibrancy() const { return fVibrancy; }
    const std::vector<sHueRange>& GetRanges() const { return fRanges; }

private:
    std::vector<sHueRange> fRanges;
    int32_t fSaturation;
    int32_t fVibrancy;
    std::unique_ptr<const sSelectiveColorTables> fTables;
};

#pragma once
// CFalseColorFringeFilter ("defringeFilter"): removes purple and green fringes, pixels of a
// chosen hue range close to strong hue transitions. A hue-edge mask of the (by default
// halved) image gives every pixel its distance to the nearest hue edge; pixels of a range
// within the radius that the range's amount reaches are filled by colour recovery and blended
// with the input under the input's luminance. Adjustment layers of kind 10 raise or lower the
// amount per pixel.

#include "processing/core/ImageFilter.h"
#include "processing/lens/ImageView.h"

#include <array>
#include <memory>
#include <utility>

namespace FringeSimd {
struct sHueEdgeScratch;
}

/// Working memory of the hue-edge mask for a caller that makes masks one after another: its
/// blocks are kept from one call to the next (grown when a picture needs more), so that they
/// are mapped and cleared once. One mask at a time uses it.
class CHueEdgeScratch {
public:
    CHueEdgeScratch();
    ~CHueEdgeScratch();
    CHueEdgeScratch(CHueEdgeScratch&&) noexcept;
    CHueEdgeScratch& operator=(CHueEdgeScratch&&) noexcept;

    FringeSimd::sHueEdgeScratch& Blocks() { return *fBlocks; }

private:
    std::unique_ptr<FringeSimd::sHueEdgeScratch> fBlocks;
};

/// One hue range of the filter: the amount and the bounds in degrees (from exclusive, to
/// inclusive; a to below from is raised by 360, so a range may wrap through 0).
struct sFringeRange {
    double amount = 0;
    double from = 0;
    double to = 0;
    /// Working factor times the render scale: distances are divided by it.
    double distanceScale = 1;

    /// Whether hue h (negative: none) lies in the range.
    bool Contains(double h) const;
};

class CFalseColorFringeFilter : public CImageFilter {
public:
    /// Hue value of pixels without hue.
    static constexpr double kNoHue = -65535;
    /// Radius of the fringe in pixels per unit of amount, at scale 1.
    static constexpr double kRadiusPerAmount = 0.2414213562373095;

    CFalseColorFringeFilter(int32_t purpleAmount, int32_t greenAmount, bool fullResolution, CTaskQueues* progress,
                            double purpleFrom, double purpleTo, double greenFrom, double greenTo, double scale);

    /// The request grown by 50 pixels on every side, left and top truncated to multiples of
    /// 4, width and height made even.
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The request with its fringes removed; null without input. Faults inside (a local map
    /// of the wrong size, sizes the views refuse) are logged and give the input cut to the
    /// request.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    using CImageFilter::FilterResult;

    const sFringeRange& GetPurple() const { return fPurple; }
    const sFringeRange& GetGreen() const { return fGreen; }
    int32_t GetWorkingFactor() const { return fWorkingFactor; }

    /// Hue in degrees [0, 360) of a pixel, or kNoHue when its chroma is below 5 % of its maximum.
    static double GetHue(const uint16_t* rgb);
    /// 1 where the surroundings of a pixel (after 15 passes of anisotropic diffusion) show a hue
    /// transition of at least 4 degrees; 0 elsewhere and on the border.
    static COwnedMaskView HueEdgeMask(const CRGBView& image);
    /// The same into a mask of the image's size (else the consistency text is thrown), every
    /// pixel written, with its working memory in scratch.
    static void HueEdgeMask(const CRGBView& image, const CMaskView& mask, CHueEdgeScratch& scratch);
    /// The mask without the marked pixels that have 3 or 4 marked neighbours; border pixels 0.
    static COwnedMaskView CleanMask(const CMaskView& mask);
    /// The same into a view of the mask's size that does not overlap it (else the
    /// consistency text is thrown), every pixel written.
    static void CleanMask(const CMaskView& mask, const CMaskView& clean);
    /// Per pixel the distance to the nearest marked pixel (about 359 when none is near).
    static COwnedImageView<float, 1> DistanceTransform(const CMaskView& mask);
    /// The same into a view of the mask's size (else the consistency text is thrown).
    static void DistanceTransform(const CMaskView& mask, const CImageView<float, 1>& distance);
    /// The final blend's (L, M) of a pixel with local amount offset a: (0, 0) for a pixel whose
    /// hue lies in neither range.
    static std::pair<double, double> FringeStrength(const uint16_t* rgb, double local, const sFringeRange& purple,
                                                    const sFringeRange& green);

private:
    void Run(const CXRect& rect, const CXRect& sourceRect, const CBufferedImage& input, CBufferedImage& output);

    sFringeRange fPurple;
    sFringeRange fGreen;
    int32_t fWorkingFactor;
};

/// Copies the rectangle at (x, y) of the input, of the output's size, into the output (parts
/// outside the input are left). Shared by the fringe stages' pass-through paths.
void CopyInputRect(const CBufferedImage& input, int32_t x, int32_t y, CBufferedImage& output);

/// Suggested defringe settings for a (2 radius + 1)-pixel square patch around a picked point:
/// purple amount, from, to, green amount, from, to; -1 in the fields of the colour not
/// suggested (all six when none is).
std::array<float, 6> PickDefringeColors(const CBufferedImage& patch, int32_t radius,
                                        std::pair<double, double> purpleSearch,
                                        std::pair<double, double> greenSearch);

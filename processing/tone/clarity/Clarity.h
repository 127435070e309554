#pragma once
// CClarity: the parameters of one clarity run and the tables every run needs.
//
// Clarity is a fast local Laplacian filter on a grey image: the image is mapped through a
// small set of detail curves, each centred on one grey level; the residual pyramid of every
// mapped image is blended into the pyramid of the image, weighted per pixel by how close the
// pixel's smoothed grey level lies to the curve's centre (a hat of width 1 / (n - 1) around
// each centre, so neighbouring weights add up to one). The object is built on the stack for
// each run; its tuning values come from debug keys, read once in the constructor.

#include "core/foundation/Geometry.h"
#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>
#include <vector>

/// One discrete detail curve: fCurve[v] is the signed detail d(v) of grey level v plus 32768,
/// fCenter the grey level the curve is centred on.
struct sDiscCurve {
    std::vector<uint16_t> fCurve;
    uint16_t fCenter = 0;
};

/// A list of owned single-channel images, finest level first.
using ImageList = std::vector<std::unique_ptr<CGenImage>>;

struct CPyramidCol;

class CClarity {
public:
    static constexpr int kTableSize = 65536;
    static constexpr int kDefaultDiscrSteps = 20;

    /// Sets the defaults, reads the keys, builds the curves and the tone table. A curve count
    /// below 2 from "clDiscrSteps" is logged and the default kept: one curve has no step
    /// between centres to blend over.
    CClarity(int amount, std::shared_ptr<CGenImage> image);

    /// Clears the curves and builds `count` of them, centres rising from 0 to 65535; none for
    /// a count of 0 or less. A single curve is centred on 0.
    void MakeDiscCurves(int count);

    /// The step between neighbouring curve centres in 1/65536 (65536 for two curves, so kept
    /// in 32 bits); 0 with fewer than two curves.
    uint32_t GetDelta16() const;

    /// Adds the detail of one remapped image into the output residual list: every residual
    /// sample of the levels from firstLevel below the last one of the remapped pyramid (at most
    /// levelCount) moves by the remapped image's detail, weighted by the hat of width delta16
    /// around `center` over the grey level in the matching Gaussian level of G. The top is never
    /// touched. Lists whose levels do not match G's are logged and left alone.
    void AccumulateRemappedLevel(uint32_t delta16, uint16_t center, int firstLevel, int levelCount,
                                 const CGenImage& remapped, const ImageList& gaussian, ImageList& residuals) const;
    /// The same, the remapped image taken over (its pyramid is built on it in place).
    void AccumulateRemappedLevel(uint32_t delta16, uint16_t center, int firstLevel, int levelCount,
                                 std::unique_ptr<CGenImage> remapped, const ImageList& gaussian,
                                 ImageList& residuals) const;

    /// The number of halvings the pyramid of a width x height image makes (at least 1), stopping
    /// at the level limit or when the smaller side is at most "CLPyramidMinSize" (default 4).
    static int GetNumberOfLevels(int levelLimit, int width, int height);

    /// Clarity, shadow fill and highlight recovery on the interleaved 16-bit RGB samples of
    /// `area` (rows of its width, back to back), changed in place: only each pixel's grey level
    /// changes, its channels keep their ratios. amount, shadowFill and highlightRecovery are in
    /// percent, detail balances fine (+10) against coarse (-10) levels; each mask, when it holds
    /// one value per area pixel, adds to its amount pixel by pixel (a mask of another length is
    /// logged and ignored). greyRef (1 ... 65535) is the image's grey reference level, gain the
    /// render's gain. With a precomputed pyramid of the whole image only three levels of the
    /// area are built and the coarse ones come from it; lowRes works at a size derived from
    /// the full image (fullWidth x fullHeight) and empties the pyramid pointer, resampling the
    /// masks in place. `destination` is not used. An empty area, no samples or a grey reference
    /// outside 1 ... 65535 are logged and change nothing.
    void LaplacianFilterI(uint16_t* samples, const CXRect& area, const CXRect& destination,
                          std::shared_ptr<CPyramidCol>& pyramid, int amount, double gain, int detail, int shadowFill,
                          int highlightRecovery, std::vector<float>& clarityMask, std::vector<float>& shadowMask,
                          std::vector<float>& recoveryMask, int greyRef, int fullWidth, int fullHeight, bool lowRes);

    /// What one effect adds to every pixel of the working image G[0], as a new signed 32-bit
    /// image of its size: the residual lists L_o (unchanged) and L_r (remapped) blended level
    /// by level, collapsed, minus G[0]. Mode 100 blends with the clarity weights of `detail`,
    /// any other mode with the local tone curve of the shadow and highlight amounts. With a
    /// precomputed pyramid (and not lowRes) the area's three finest levels are collapsed onto
    /// the pyramid's own result at the area's place. A blend that cannot be made gives a
    /// zero map (logged); null only when G is empty.
    std::unique_ptr<CGenImage> ClarityDifferenceMap(int mode, int shadows, int highlights, const CXRect& area,
                                                    float gamma, int detail, const ImageList& gaussian,
                                                    const ImageList& original, const ImageList& remapped,
                                                    const std::shared_ptr<CPyramidCol>& pyramid, int pivot,
                                                    int nLevels, int offset, bool lowRes) const;
    /// The residual list whose level l mixes remapped and original by the detail weight of
    /// full-image level l + index (of `count` levels), the top copied from `remapped`. Empty
    /// (logged) for lists that do not match G level by level.
    ImageList BlendPyramidsClarity(int detail, const ImageList& gaussian, const ImageList& original,
                                   const ImageList& remapped, int count, int index) const;
    /// The residual list of the local tone curve: level l (full-image level l + e of d) takes
    /// its share of the curve as a shift and moves between the original and the remapped
    /// detail by the curve's local gain; `count` finer full-image levels that the lists lack
    /// add their shares to level 0. d 0 stands for |G| - 1. Empty (logged) for lists that do
    /// not match.
    ImageList BlendPyramids(int shadows, int highlights, const ImageList& gaussian, float gamma,
                            const ImageList& original, const ImageList& remapped, int pivot, int d, int count,
                            int e) const;
    /// The clarity weight of each of `count` levels (finest first) for the amount and detail;
    /// a single level gets the formula's level-0 weight, none for a count below 1.
    static std::vector<double> GetDetailVector(int amount, int detail, int count);
    /// MakeClarityToneCurve carried into the domain of x^power: 65536 entries on the unit scale.
    static std::vector<float> GetLevelToneCurve(int shadows, int highlights, int pivot, float power);

    /// Prepares the low-resolution clarity pyramid of a whole image from its one-channel 16-bit
    /// grey image: cropped to whole cells of 2^(5 - first), halved last - first times,
    /// normalised to greyRef and gamma mapped, its pyramids remapped through every detail
    /// curve. Fills the pyramid's three lists and its maxValue, and returns that normalisation
    /// maximum. Leaves this object's tone table gamma mapped. Bad arguments (first not below
    /// last, first outside 0 ... 5, greyRef outside 1 ... 65535, no pyramid, an invalid image)
    /// are logged, change nothing and give 0.
    uint16_t CreatePyramidCol(const CGenImage& gray, int first, int last, const std::shared_ptr<CPyramidCol>& pyramid,
                              int greyRef);

    std::shared_ptr<CGenImage> fImage;
    int fAmount = 0;
    int fShadowFill = 0;
    int fHighlightRecovery = 0;
    float fSigma = 0.055f;
    float fFact = 1.0f;
    int64_t fStartLevel = 0;
    int fMaxLevels = 100000;
    int fDiscrSteps = kDefaultDiscrSteps;
    float fGaussian = 1.0f;
    int fGradationFirst = 2;
    float fCurveClarity = 1.0f;
    int fUseDiffCurve = 0;
    int fSlope = 0;
    std::vector<sDiscCurve> fDiscCurves;
    std::vector<uint16_t> fToneTable;
};

/// The rectangle a clarity run must read to produce `area`: grown by the margin ("clMargin",
/// default 4 pixels on each side), its corner moved down to a multiple of 16 and its size up to
/// whole 16-pixel cells, at least two cells on each side.
CXRect GetClarityMargin(const CXRect& area);

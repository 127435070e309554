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

    /// The number of halvings the pyramid of a width x height image makes (at least 1), stopping
    /// at the level limit or when the smaller side is at most "CLPyramidMinSize" (default 4).
    static int GetNumberOfLevels(int levelLimit, int width, int height);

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

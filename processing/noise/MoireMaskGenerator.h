#pragma once
// CMoireMaskGenerator: where a raw Bayer mosaic shows colour moire. Its parameters are fixed by
// the suppression index L when it is made. The map builders here turn the mosaic and its
// full-size float gradient image (CMoireGradientDetector) into coarse 8-bit grid maps
// (luminance, Lab, colour edges) and from them into the raw mask that the labelling passes
// start from.
//
// Every grid map has (W / g + 1) x (H / g + 1) cells for a W x H mosaic and grid size g; cell
// (x, y) covers the g x g block whose top-left sample is (g x, g y), and only blocks wholly
// inside the mosaic are filled, so the last row and column stay 0. The grid size must be even
// and positive (only the debug key "ForcemoireMaskGridSize" can make it otherwise): a builder
// given another one logs and returns null. The mosaic is read without regard to its Bayer
// phase: in each 2 x 2 block at an even row and column, (even, even) is red, (odd, odd) blue,
// the other two green. Builders return new images owned by the caller, or null when an image
// cannot be allocated or an input does not fit.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <memory>

class CBayerGridMap;
class CGenImage;
class CLabelImage;
class CTaskQueues;

class CMoireMaskGenerator {
public:
    /// The parameters of suppression index L. Neither the mosaic nor the progress is owned.
    /// Reads "noMoireLab", "DumpMoire", "LogMoire", "MoireAttenuateNearEdges", "TimeMoire" and
    /// (through GetMoireMaskGridSize) "ForcemoireMaskGridSize".
    CMoireMaskGenerator(const CGenImage* mosaic, int32_t suppression, const CXRect& crop, bool useSimd,
                        CTaskQueues* progress, double intensityScale, double blackSD);
    /// The same without a mosaic and with an empty rectangle.
    CMoireMaskGenerator(int32_t suppression, bool useSimd, CTaskQueues* progress, double intensityScale,
                        double blackSD);

    /// "ForcemoireMaskGridSize" truncated when the key is set, else 2 below index 5 and 4 from it.
    static int32_t GetMoireMaskGridSize(int32_t suppression);

    /// The moire mask of the mosaic (a non-null mosaic replaces fBayerImage and the rectangle
    /// fCropRect): the gradient image, the grid maps and the raw mask, then two labelling
    /// passes that keep and grow the objects whose colour varies much more than their
    /// luminance ("noMoireLab": a graded mask without labelling). One 8-bit cell per
    /// fGridSize square, 0 or 255 (lower values at region borders with
    /// "MoireAttenuateNearEdges"); null when no moire was found, on failure (logged) or on
    /// cancel.
    std::unique_ptr<CGenImage> CreateMoireMask(const CGenImage* mosaic, const CXRect& rect);
    /// The chroma grid of the mosaic for a mask of CreateMoireMask (edited in place by the
    /// chroma builder), over the grid map's buffer; null without mosaic (logged) or on failure.
    std::unique_ptr<CGenImage> CreateMoireChroma(CGenImage* mask, CBayerGridMap* gridMap);
    /// 255 where the label is non-zero, else 0, written into target (which must have the
    /// label image's size) or into a new 8-bit image when target is null. Null when the
    /// target does not fit.
    static std::unique_ptr<CGenImage> LabelsToMask(const CLabelImage& labels, std::unique_ptr<CGenImage> target);

    /// Mean of each block times fIntensityScale / 255, clipped to 0 .. 255 (1 channel).
    std::unique_ptr<CGenImage> MakeLumImage() const;
    /// Per block: 0 the mean of all samples, 1 green - red, 2 green - blue, the differences
    /// moved by 65535 / (2 fIntensityScale), all times fIntensityScale / 255 and clipped
    /// (3 channels). Dumped as "LabMap" when fDumpLevel > 1.
    std::unique_ptr<CGenImage> MakeLabMap(int32_t gridSize) const;
    /// Edge strength of the Lab map's cells: 0 and 2 the chroma contrasts, 1 the luminance
    /// contrast corrected by the chroma (3 channels, the Lab map's size). With texture, also
    /// the colour-texture map (1 channel, same size) into it.
    std::unique_ptr<CGenImage> MakeColorEdgeMap(const CGenImage& labMap, std::unique_ptr<CGenImage>* texture) const;
    /// Adds (c - 128) / 1024 to every gradient above 9/256 whose texture cell c is above 128.
    /// False when the texture map does not cover the gradient image.
    bool AddColorTexture(CGenImage& gradient, const CGenImage& texture) const;
    /// A copy of the gradient image with weak gradients (0 < v < 0.3) cleared on strong edge
    /// cells (channel 1 above fEdgeCellThreshold).
    std::unique_ptr<CGenImage> SuppressEdgeGradients(const CGenImage& gradient, const CGenImage& edgeMap) const;
    /// The same on the gradient image itself, taken and given back (null, the image dropped,
    /// when the edge map does not cover it).
    std::unique_ptr<CGenImage> SuppressEdgeGradients(std::unique_ptr<CGenImage> gradient,
                                                     const CGenImage& edgeMap) const;
    /// The raw mask of the labelling path: per 9 x 9 window of the working gradient, the
    /// kept mean of the stronger checkerboard class, times fMaskScale; cells whose window
    /// holds too few strong or too many outlying samples are cleared, weak cells are kept.
    std::unique_ptr<CGenImage> MakeRawMask(const CGenImage& gradient) const;
    /// The raw mask without labelling: the kept mean of the whole window; weak cells cleared.
    std::unique_ptr<CGenImage> MakeRawMaskNoLab(const CGenImage& gradient) const;
    /// Lowers, in place, the mask cells under dark luminance cells. False when a map is not
    /// 8-bit single-channel.
    bool UnmaskBlack(const CGenImage& luminance, CGenImage& rawMask) const;
    /// The final mask of the path without labelling: dilated (L >= 2) and then, up to L = 4,
    /// eroded where the gradient is flat.
    std::unique_ptr<CGenImage> FinishMaskNoLab(const CGenImage& rawMask, const CGenImage& gradient) const;
    /// Non-zero cells spread into their zero neighbours when strong or on textured gradient.
    static std::unique_ptr<CGenImage> DilateMask(const CGenImage& mask, int32_t strongLevel, const CGenImage& gradient,
                                                 double flatLimit);
    /// Weak cells (1 .. strongLevel - 1) around a zero cell on flat gradient are cleared.
    static std::unique_ptr<CGenImage> ErodeMask(const CGenImage& mask, int32_t strongLevel, const CGenImage& gradient,
                                                double flatLimit);

    double fIntensityScale = 1.0;
    double fBlackSD = 0;
    double fMaskScale = 1024.0;
    double fRatioCountFraction = 0.03;
    double fMinCountFraction = 0.01;
    double fRejectFactor = 4.0;
    double fOutlierRatioHigh = 1.15;
    double fOutlierRatioLow = 0.75;
    double fGradientThreshold = 180;
    double fContrastAddend = 2.0;
    double fContrastFactor = 2.0;
    double fEdgeGain = 25.0;
    double fLumContrastLimit = 4.0;
    float fLargeSampleFloor = 0.05f;
    int32_t fMaskThreshold = 25;
    int32_t fMaskThreshold2 = 25;
    int32_t fLabelThreshold = 100;
    int32_t fSuppressionIndex = 0;
    int32_t fChromaRunRadius = 0;
    int32_t fWindow = 9;
    int32_t fGridSize = 2;
    int32_t fEdgeCellThreshold = 55;
    CXRect fCropRect;
    CTaskQueues* fProgress = nullptr;
    int32_t fBlackLimit = 65535;
    int32_t fBlackDivisor = 32;
    bool fUseLabelling = true;
    bool fUseSimd = false;
    bool fUseColorMaps = true;
    bool fSmoothChroma = true;
    int32_t fDumpLevel = 0;
    int32_t fLogLevel = 0;
    bool fAttenuateNearEdges = false;
    const CGenImage* fBayerImage = nullptr;
    int32_t fTimeLevel = 0;

private:
    // The passes of CreateMoireMask after the raw mask: the labelled mask, or null.
    std::unique_ptr<CGenImage> LabelRawMask(const CGenImage& rawMask, int32_t& objects);
    // Whether the edge map's cells cover the float gradient image (logged when not).
    bool EdgeMapCovers(const CGenImage& gradient, const CGenImage& edgeMap) const;
    // An empty 8-bit grid map of the mosaic for grid size g; null (logged) for a grid size
    // that is odd or not positive, or without a 16-bit single-channel mosaic.
    std::unique_ptr<CGenImage> NewGridMap(int32_t g, int32_t channels, const char* caller) const;
};

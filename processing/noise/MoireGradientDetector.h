#pragma once
// CMoireGradientDetector: the first stage of moire detection. It turns a 16-bit Bayer mosaic
// into a float map of the mosaic's size holding local second-derivative energy divided by the
// local signal level: colour moire shows there as dense, regular, small-scale structure.
// Green sites get the diagonal measure of the greens; red and blue sites a measure over their
// 7 x 7 window that compares the three colour classes (one variant for the labelling mask
// path, a simpler one without labelling).
//
// The mosaic is read without regard to its Bayer phase: (even row, even column) is red,
// (odd, odd) blue, the rest green.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <memory>

class CGenImage;
class CTaskQueues;

class CMoireGradientDetector {
public:
    /// threshold: the gradient threshold T; noiseLevel: n0 (T / 9); dumpScale: the factor of the
    /// 8-bit dumps; suppression: the moire suppression index L. Neither the mosaic nor the
    /// progress is owned; both must outlive Run. Reads "DumpMoire".
    CMoireGradientDetector(const CGenImage* mosaic, const CXRect& crop, bool useLabelling, double threshold,
                           double noiseLevel, double dumpScale, int32_t suppression, CTaskQueues* progress);

    /// The gradient map: float, one channel, the mosaic's size, 0 wherever no measure was
    /// taken. Null when the mosaic is not a 16-bit one-channel image, the map cannot be
    /// allocated, or the progress reports a cancel at the start.
    std::unique_ptr<CGenImage> Run();

    /// Writes 0 to the sites of a map of the mosaic's size that none of the measures below
    /// write (borders, outside the crop), and only to those.
    void ClearUnmeasuredSites(CGenImage& map) const;
    /// The measures one by one, on a zeroed map of the mosaic's size (or one whose other
    /// sites ClearUnmeasuredSites wrote).
    void GreenGradient(CGenImage& map) const;
    void CombinedGradient(CGenImage& map) const;
    void CombinedGradientNoLab(CGenImage& map) const;
    /// The map as 8 bits (value x fDumpScale, clipped) dumped as "<name>GradMap<L>S", only
    /// when fDump; with "LogMoire" above 3 also the line of its extremes.
    void DumpGradMap(const CGenImage& map, const char* name) const;

    double fGradientThreshold = 0;
    double fDarkThreshold = 0;
    double fNoiseThreshold = 0;
    double fClampLow = -0.66;
    double fClampHigh = 0.33;
    double fNoiseClamped = 0;
    double fLevelOffset = 0;
    int32_t fSuppressionIndex = 0;
    CXRect fCropRect;
    const CGenImage* fBayerImage = nullptr;
    bool fUseLabelling = true;
    bool fDump = false;
    double fDumpScale = 1024.0;
    CTaskQueues* fProgress = nullptr;
};

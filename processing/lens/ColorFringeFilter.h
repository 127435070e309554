#pragma once
// CColorFringeFilter: removes coloured fringes along sharp edges of an RGB image. Pixels
// beside an edge peak whose gradients follow the edge are marked, and each marked run is
// pulled into the colour range (ratios and differences to green) of the unmarked pixels on
// its two sides. The two directions run one after the other; edges across columns are handled
// on the transposed image, so that every step walks along contiguous rows.
//
// The stage's name is "whitebalance", the name the white-balance stage carries too: stage
// names key the logs and dumps, and the chain tells the two apart by position.

#include "processing/core/ImageFilter.h"

#include <memory>
#include <string>

class CGenImage;

class CColorFringeFilter : public CImageFilter {
public:
    /// The 3 x 3 gradient kernels: A responds to horizontal edges, B to vertical ones.
    enum eKernel { kKernelA, kKernelB };

    /// Reads the tuning keys ("ColorFringe...", "LogColorFringe", "DumpColorFringe"); the
    /// transition threshold is 2560 / scale unless a key replaces it, and at least 1.
    CColorFringeFilter(CTaskQueues* progress, double scale);

    /// The request with its fringes removed (the input has the request's size). One-channel
    /// images and other channel counts pass unchanged; faults inside are logged and give the
    /// input cut to the request. Null without input.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    using CImageFilter::FilterResult;

    /// Signed 16-bit gradients of a three-channel 16-bit image under the kernel; the
    /// one-pixel border stays 0.
    std::unique_ptr<CGenImage> DirectionalSobel(const CGenImage& image, eKernel kernel, const char* label) const;
    /// The same into a signed 16-bit three-channel plane of the image's size the caller holds
    /// (else std::runtime_error), every sample written.
    void DirectionalSobel(const CGenImage& image, eKernel kernel, const char* label, CGenImage& gradient) const;
    /// The gradient magnitude sqrt(gx^2 + gy^2) per channel, clamped to 65535, as unsigned
    /// 16-bit samples (not used by the stage's run).
    std::unique_ptr<CGenImage> Sobel(const CGenImage& image) const;
    /// The edge mask of the rows of image under their gradients: in the green channel 65535 at
    /// an edge peak, 32767, 32766, ... for the fringe pixels beside it, 0 elsewhere.
    std::unique_ptr<CGenImage> EdgeMask(int32_t threshold, const CGenImage& gradient, const CGenImage& image,
                                        const char* label) const;
    /// Writes source into destination (same size) with every marked run of mask pulled into
    /// its references' colour range.
    void Defringe(const CGenImage& source, const CGenImage& mask, CGenImage& destination, const char* label) const;

    int32_t GetTransitionThreshold() const { return fTransitionThreshold; }
    int32_t GetMaxFringeWidth() const { return fMaxFringeWidth; }
    bool GetUseRatio() const { return fUseRatio; }

private:
    void Run(const CBufferedImage& input, CBufferedImage& output) const;
    void Dump(const CGenImage& image, const std::string& name) const;

    int32_t fTransitionThreshold;
    int32_t fMedGradThreshold = 0;
    int32_t fMinGradThreshold = 0;
    double fMaxRelGrad = 7.0;
    double fScale;
    int32_t fLogLevel = 0;
    int32_t fDumpLevel = 0;
    int32_t fMaxFringeWidth = 8;
    bool fUseRatio = true;
    double fMaxColorDif = 32768.0;
};

#pragma once
// CSharpenAndBlurSSE: the line sharpener with its two convolutions done eight RGB pixels at a
// time with SSE4.1 (chosen at run time; without SSE4.1, and in the luminance-only mode, the
// base class's passes run). Everything else is the base class's.
//
// The vector passes divide in single precision and round to nearest: where the base's
// integer division truncates, a result may be 1 higher. The horizontal pass keeps that
// formula for the pixels after the last full block of eight; the vertical pass divides those
// as the base does.

#include "processing/tone/sharpen/SharpenAndBlur.h"

#include <memory>

namespace SharpenSimd {
struct sLaneKernels;
}

class CSharpenAndBlurSSE : public CSharpenAndBlur {
public:
    CSharpenAndBlurSSE(int32_t width, CImageCorrection* correction, CImageData* imageData, double scale);
    CSharpenAndBlurSSE(int32_t width, int32_t amount, int32_t noiseLimit, int32_t darkLimit, double radius,
                       double scale);
    ~CSharpenAndBlurSSE() override;

    /// Whether this processor has SSE4.1.
    static bool HasVectorPasses();
    /// Whether the passes of this object run as vectors: chroma mode on a processor with
    /// SSE4.1.
    bool UsesVectorPasses() const;

protected:
    void HorizontalPass(int slot) override;
    void VerticalPass() override;

private:
    /// Lays the kernels out by lane again when the base has rebuilt them.
    void RebuildKernels();

    std::unique_ptr<SharpenSimd::sLaneKernels> fLanes;
};

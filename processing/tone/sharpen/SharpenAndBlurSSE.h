#pragma once
// CSharpenAndBlurSSE: the line sharpener with its row steps done as vectors, chosen at run
// time. Everything else is the base class's.
//
// In the chroma mode the two convolutions run eight RGB pixels at a time with SSE4.1. They
// divide in single precision and round to nearest: where the base's integer division
// truncates, a result may be 1 higher. The horizontal pass keeps that formula for the pixels
// after the last full block of eight; the vertical pass divides those as the base does. With
// AVX-512 or AVX2 (and vector code on) blocks of thirty-two or sixteen pixels take the same
// formula, the pixels after them the SSE4.1 passes.
//
// In the luminance-only mode the luminance, both convolutions and the output row with the
// amounts from the table run thirty-two pixels at a time with AVX-512, or sixteen with AVX2,
// and give the base's integers bit for bit (a kernel the vector passes cannot take exactly
// keeps the base's passes).
//
// Without the instructions the base class's steps run. Vector code switched off
// (SetSimdEnabled) or the debug key "nosimd" when the object is made keeps the luminance-only
// mode on the base's steps and the chroma mode on its SSE4.1 passes, which follow the
// processor alone.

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
    /// Explicit sigma, as the base's: luminance only, no position record.
    CSharpenAndBlurSSE(int32_t width, int32_t amount, int32_t darkLimit14, int32_t noiseLimit14, double sigma);
    ~CSharpenAndBlurSSE() override;

    /// Whether this processor has SSE4.1.
    static bool HasVectorPasses();
    /// Whether the passes of this object run as the rounding vectors: chroma mode on a
    /// processor with SSE4.1.
    bool UsesVectorPasses() const;
    /// The vector width in bits of those passes, all with the same results: 512 (AVX-512,
    /// thirty-two pixels a step) or 256 (AVX2, sixteen) with vector code on, the widest steps
    /// limited no lower when the object was made and kernel weights that fit 16 bits; 128
    /// (SSE4.1) otherwise; 0 where they do not run.
    int GetChromaVectorWidth() const;
    /// Whether the luminance-only mode's steps of this object run as vectors (AVX-512 or AVX2,
    /// vector code on): the luminance and the output row always, the convolutions for the
    /// kernels they take exactly.
    bool UsesLuminanceVectors() const;
    /// The vector width in bits of those steps: 512, 256, or 0 (the portable steps, and the
    /// chroma mode).
    int GetLuminanceVectorWidth() const;

protected:
    void HorizontalPass(int slot) override;
    void VerticalPass() override;
    void LuminanceRow(const uint16_t* input, uint16_t* kept, uint16_t* luma, size_t n) override;
    void SharpenRow(const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept, uint16_t* output,
                    size_t n) override;

private:
    /// Lays the kernels out by lane again when the base has rebuilt them.
    void RebuildKernels();

    std::unique_ptr<SharpenSimd::sLaneKernels> fLanes;
    /// SharpenSimd::LuminanceVectorWidth when the object was made.
    int fVectorWidth = 0;
    /// The address of the last input row and of the row expected next (the same step again),
    /// which the output row asks the memory for ahead of the next call; 0 while unknown.
    uintptr_t fLastInput = 0;
    uintptr_t fNextInput = 0;
};

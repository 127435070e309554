#pragma once
// CVectorMethods: row operations on 16-bit pixel data (colour correction of a row, matrix
// conversions, raw-row corrections, the 2-D transform) with a portable implementation here
// and a SIMD subclass, CVectorMethodsSSE2, that overrides two of them. One instance serves
// the process: gVectorMethods, a CVectorMethodsSSE2 made before main.
//
// Pixels are three interleaved unsigned 16-bit samples (R, G, B) unless stated otherwise;
// matrices of nine floats are row-major. "Limited" means clamped to 0..65535. Reads next to a
// row's ends (the neighbours of the first and last pixel) repeat the end pixel.
//
// The row operations keep no state and may run on several threads at once on disjoint rows;
// PrepareFFT2D, ReleaseFFT2D and FFT2D change the transform state and must not run
// concurrently on one instance.

#include <cstdint>
#include <memory>

class CBitMap32Buffer;
class CColorCorrection;
class CFFT2D;

/// The two dark rows of a dark map and, per column, the row from which the first dark row
/// applies (rows above it take the second). No threshold row means no dark value.
struct sDarkMap {
    const uint16_t* darkRow1 = nullptr;
    const uint16_t* darkRow2 = nullptr;
    const int32_t* thresholdRow = nullptr;
    int32_t width = 0;
};

/// What CorrectRawRowWithDarkMap needs besides its row, filled by SetRowContext.
struct sRowContext {
    CBitMap32Buffer* saturation = nullptr;
    const sDarkMap* darkMap = nullptr;
    int32_t offsetFactor = 0;
    int32_t shift = 0;
    int32_t rowOffset = 0;
    int32_t columnOffset = 0;
};

/// Called for each row sample of 65000 or more that CorrectRawRowPair meets.
using tSaturationCallback = void (*)(void* userData, int32_t position);

class CVectorMethods {
public:
    CVectorMethods() = default;
    virtual ~CVectorMethods();
    CVectorMethods(const CVectorMethods&) = delete;
    CVectorMethods& operator=(const CVectorMethods&) = delete;

    virtual void* PassPointer(void* pointer);
    /// Pairs of positions (count even): black subtracted (the black row advanced by increment
    /// when non-zero), the scaled offset removed, gain and the even or odd channel factor
    /// applied; results replace the row and are summed per parity into sums[0] and sums[1].
    virtual void CorrectRawRowPair(uint16_t* row, const int16_t* offsets, const uint16_t* gains, int32_t count,
                                   uint16_t* blackRow, int16_t increment, int32_t offsetFactor, uint32_t* sums,
                                   uint32_t evenFactor, uint32_t oddFactor, tSaturationCallback callback,
                                   void* userData);
    /// out = m x in per pixel in single precision, truncated and limited.
    virtual void MatrixRGBClamped(uint16_t* out, const uint16_t* in, int32_t count, const float* m);
    /// Keeps the state when it was made for rows x columns, else makes a new one. False for
    /// sizes the transform refuses.
    virtual bool PrepareFFT2D(int32_t rows, int32_t columns);
    virtual void ReleaseFFT2D();
    /// The real 2-D transform (rdft2d of FFT2D.h) of rows x columns doubles in place: the
    /// inverse layout (sign -1) when inverse is set, else the forward one (sign +1).
    virtual bool FFT2D(int32_t rows, int32_t columns, bool inverse, double** rowPointers);
    virtual void BlendHighlightQuad(uint32_t* out, const uint32_t* levels, const uint32_t* values,
                                    const uint32_t* scales);
    /// out = m x in per pixel in double precision, truncated toward zero; the low 16 bits are
    /// stored, so results outside -32768..32767 wrap.
    virtual void MatrixRGBTruncated(int16_t* out, const uint16_t* in, int32_t count, const float* m);
    /// Sharpens channel 0 of (L, a, b) pixels with the 5 x 5 weights w[0..5] and amount, then
    /// converts by m. rows holds the rows two above to two below the current one.
    virtual void SharpenAndMatrixRow(uint16_t* out, const int16_t* const rows[5], int32_t count, const float* m,
                                     const float* weights, float amount);
    /// Medians of the ratios p/n and q/n of (n, p, q) triplets around each of four positions.
    virtual void MedianRatioQuad(int32_t* out1, int32_t* out2, const int16_t* rowA, const int16_t* rowB,
                                 const int16_t* rowC);
    virtual void MeanRatioQuad(int32_t* out1, int32_t* out2, const int16_t* rowA, const int16_t* rowB,
                               const int16_t* rowC);
    /// m x in, pulled toward the luminance w . out below b and toward grey for pixels with
    /// little deviation (thresholds c and d).
    virtual void MatrixDesaturateRow(uint16_t* out, const uint16_t* in, int32_t count, const float* m,
                                     const float* w, float a, float b, float c, float d);
    virtual void CorrectRawRow(CBitMap32Buffer* bitmap, uint16_t* row, int32_t black, int32_t gainFactor,
                               uint16_t* secondRow, int32_t offsetFactor, const int16_t* offsets,
                               const uint16_t* gains, int32_t shift, int32_t count, int32_t rowNumber);
    virtual void SetRowContext(sRowContext* context, CBitMap32Buffer* saturation, const sDarkMap* darkMap,
                               int32_t offsetFactor, int32_t shift, int32_t rowOffset, int32_t columnOffset);
    virtual void CorrectRawRowWithDarkMap(const sRowContext& context, const uint16_t* referenceRow, uint16_t* row,
                                          int32_t gainFactor, int32_t black, uint16_t* secondRow,
                                          const int16_t* offsets, const uint16_t* gains, int32_t count,
                                          int32_t rowNumber);
    /// Values, references and scales carry their 16-bit values in the upper halves.
    virtual void QuadMinMaxMean(uint16_t* maxOut, uint16_t* minOut, uint16_t* meanOut, const uint32_t* values,
                                const uint32_t* references, const uint32_t* scales);
    /// Five-point filter of row B with rows A and C above and below; weights (above, left,
    /// centre, right, below) for even and odd positions.
    virtual void FilterRawRowPair(uint16_t* out, const uint16_t* rowA, const uint16_t* rowB, const uint16_t* rowC,
                                  const int32_t* evenWeights, const int32_t* oddWeights, int32_t shift,
                                  int32_t count);
    /// The colour correction of count pixels from in to out (they may be the same row). False,
    /// logged, for a correction whose table or curves do not match its limits.
    virtual bool ColorCorrectRow(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count,
                                 bool skipLuminanceLimit);
    /// ColorCorrectRow of the row's samples each first looked up in its channel's curve
    /// (curves[0] for R, [1] for G, [2] for B, 65536 entries each): the samples that looking the
    /// row up into a copy and correcting the copy gives, without the copy. out may be in.
    /// False, logged and nothing written, as ColorCorrectRow.
    virtual bool ColorCorrectRowAfterCurves(const CColorCorrection& cc, uint16_t* out, const uint16_t* in,
                                            int32_t count, bool skipLuminanceLimit, const uint16_t* const curves[3]);

    CFFT2D* GetFFT() const { return fFFT.get(); }

protected:
    std::unique_ptr<CFFT2D> fFFT;
};

/// Groups of four pixels in SSE2, single precision, rounding to nearest. The colour
/// correction takes groups of sixteen in AVX-512 where the processor has it, with the same
/// samples as the groups of four.
class CVectorMethodsSSE2 : public CVectorMethods {
public:
    void MatrixRGBTruncated(int16_t* out, const uint16_t* in, int32_t count, const float* m) override;
    bool ColorCorrectRow(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count,
                         bool skipLuminanceLimit) override;
    bool ColorCorrectRowAfterCurves(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count,
                                    bool skipLuminanceLimit, const uint16_t* const curves[3]) override;
    /// Whether the group paths run: the program's SIMD switch is on and the debug key
    /// "nosimd" is not set.
    static bool UseGroups();
    /// The widest group of pixels the colour correction takes: 16 (the default; 4 on a
    /// processor without AVX-512) or 4. Set on an instance before its rows run; tests compare
    /// the two widths.
    void SetWidestColorGroup(int32_t pixels) { fWidestColorGroup = pixels; }

private:
    // Whether the colour correction's groups serve a row of count pixels with cc; where they
    // do not, the portable routine converts the row (or refuses a correction that does not
    // match its limits).
    static bool ColorGroupsServe(const CColorCorrection& cc, int32_t count);
    bool WideColorGroupsServe() const;

    int32_t fWidestColorGroup = 16;
};

/// The process-wide instance (a CVectorMethodsSSE2), never null.
extern CVectorMethods* gVectorMethods;

/// x limited to the range between the smaller and the larger of a and b.
int32_t ClampBetween(int32_t a, int32_t b, int32_t x);
void CorrectRawRowMarkSaturated(uint32_t* bitmap, uint16_t* row, int32_t black, int32_t offsetFactor,
                                const int16_t* offsets, const uint16_t* gains, int32_t shift, int32_t count);
/// out[i] and out[i + 1] from the samples up, left, right and down of them, with the ten
/// weights (five per position); limited to 0..65534.
void CrossFilterRowPair(uint16_t* out, const uint16_t* in, int32_t rowStride, const int32_t* weights, int32_t count);
/// Running sums of the even and the odd samples, handed on after every group.
struct sRowPairSums {
    uint64_t even = 0;
    uint64_t odd = 0;
    uint64_t groupsDone = 0;
};
void AccumulateRowPairs(sRowPairSums* record, const uint16_t* row, int32_t group, bool reset, int32_t groups);
void ScaleByFixedWhite(double& x, double& y, double& z);
void ConvertByFixedMatrix(double& x, double& y, double& z);

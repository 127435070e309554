#pragma once
// CPreviewDecimator: turns raw Bayer lines, fed as they arrive, into a small RGB preview.
// Every block of factor x factor samples gives one pixel of three 16-bit samples, black
// corrected and scaled in fixed point, written with an optional rotation of 90, 180 or 270
// degrees. From factor 4 on, the largest and the smallest sample of each Bayer position of a
// block are dropped before averaging, so single hot or dead pixels do not show.
//
// The mosaic's red sites are those with even input column and even input line; the origin
// (samples and lines skipped) thus sets the Bayer phase of the blocks.
//
// Two accumulator layouts give the same preview: the scalar one works line by line; the
// vector one (SSE2, with both filters on, factor 4 or more, the program-wide SIMD switch on
// and the debug key "nosimd" not set) accumulates each block row that arrives whole in one
// AddLines call eight columns at a time, and falls back to the line-by-line path for block
// rows cut between calls.
//
// Nothing is ever written outside the caller's output of M x N pixels (the two output sizes).

#include <cstdint>
#include <vector>

class CPreviewDecimator {
public:
    CPreviewDecimator();
    ~CPreviewDecimator();

    CPreviewDecimator(const CPreviewDecimator&) = delete;
    CPreviewDecimator& operator=(const CPreviewDecimator&) = delete;

    static constexpr int32_t kMaxFactor = 32768;

    /// Black level, 12-bit fixed point and the remap flag, then Init. False (logged) for a
    /// null output, sizes that are not positive, a negative origin, a factor above kMaxFactor
    /// or a rotation other than 0, 90, 180 and 270.
    bool Setup(int32_t inWidth, int32_t inHeight, int32_t originX, int32_t originY, int32_t outSize1,
               int32_t outSize2, int32_t factor, uint16_t* output, int32_t rotation, int32_t black,
               bool remapOutput);
    /// As above with the origin (4, 4) when startInsideBorder is at most 1, else (0, 0).
    bool Setup(int32_t inWidth, int32_t inHeight, int32_t startInsideBorder, int32_t outSize1, int32_t outSize2,
               int32_t factor, uint16_t* output, int32_t rotation, int32_t black, bool remapOutput);
    /// Factor (at least 2), filters, output sizes (0 for input size / factor), accumulators
    /// and placement; ends with SetBlackOffsets(1, 1, 1).
    bool Init(int32_t inWidth, int32_t inHeight, int32_t outSize1, int32_t outSize2, int32_t factor,
              uint16_t* output, int32_t rotation);
    /// Per block phase and channel gain and black offset for the channel gains.
    void SetBlackOffsets(double gainRed, double gainGreen, double gainBlue);
    /// Splits the gain's power of two (1 to 128) off; from 16 on switches to 10-bit fixed
    /// point. The power of two goes into the gains, or with the remap flag into the output
    /// bit remapping.
    void SetGain(double gain);
    void SetOrigin(int32_t originX, int32_t originY);
    /// Accumulates count lines of fInWidth packed samples and writes every completed
    /// decimated row.
    void AddLines(const uint16_t* lines, int32_t count);

    /// The output remapping of one sample (identity while the power of two is 1).
    uint16_t RemapSample(uint32_t sample) const;
    bool UsesVectorLayout() const { return fVector; }
    bool HasMaxFilter() const { return fMaxFilter; }
    bool HasMinFilter() const { return fMinFilter; }
    int32_t GetFactor() const { return fFactor; }
    int32_t GetOutColumns() const { return fOutColumns; }
    int32_t GetOutRows() const { return fOutRows; }
    int32_t GetRowsDone() const { return fRowsDone; }
    int32_t GetPowerOfTwo() const { return fPowerOfTwo; }
    int32_t GetShift() const { return fShift; }
    int32_t GetGain(int32_t phase, int32_t channel) const { return fGain[phase & 3][channel % 3]; }
    int32_t GetOffset(int32_t phase, int32_t channel) const { return fOffset[phase & 3][channel % 3]; }
    int32_t GetRemapBits() const { return fRemapBits; }

private:
    friend void ResampleRGBArea(CPreviewDecimator& decimator, const uint16_t* rgb, int32_t width, int32_t height);

    void ClearAccumulators();
    void AddLineScalar(const uint16_t* line, int64_t y);
    void EmitScalarRow(int32_t blockRow);
    void AddBlockRowVector(const uint16_t* lines, int64_t firstLine, int32_t blockRow);
    uint16_t Sample(int64_t value, int32_t phase, int32_t channel) const;
    void Put(int32_t column, int32_t row, const uint16_t rgb[3]);

    int32_t fInWidth = 0;
    int32_t fInHeight = 0;
    int32_t fOutWidth = 0;
    int32_t fOutHeight = 0;
    int32_t fFactor = 2;
    int32_t fOriginX = 0;
    int32_t fOriginY = 0;
    int32_t fPixelStep = 3;
    int32_t fRowStep = 0;
    int32_t fOutColumns = 0;
    int32_t fOutRows = 0;
    int32_t fLinesDone = 0;
    int32_t fRowsDone = 0;
    int32_t fPowerOfTwo = 1;
    int32_t fRemapBits = 0;
    int32_t fRemapShift = 16;
    int32_t fRemapHighMask = 0;
    int32_t fRemapLowMask = 0;
    int32_t fRemapTop = 0xFFFF;
    int32_t fBlack = 0;
    int32_t fShift = 12;
    uint32_t fOverflowMask = 0xF0000000;
    double fScale = 4096;
    bool fRemapOutput = false;
    int32_t fGain[4][3] = {};
    int32_t fOffset[4][3] = {};
    uint16_t* fOutput = nullptr;
    uint16_t* fOutStart = nullptr;
    // Scalar layout: per decimated column, three channel sums and four per-position maxima
    // and minima of the block row being accumulated.
    std::vector<int64_t> fSums;
    std::vector<uint16_t> fMax;
    std::vector<uint16_t> fMin;
    bool fMaxFilter = false;
    bool fMinFilter = false;

    // Decimated columns that lie inside the input (at most fOutColumns).
    int32_t fBlockColumns = 0;
    bool fVector = false;
    // Vector layout: per input column and line parity, the column sum and the maximum and
    // minimum with the top bit flipped (so signed 16-bit compares order them as unsigned).
    int32_t fVectorColumns = 0;
    std::vector<int32_t> fColumnSums;
    std::vector<uint16_t> fColumnMax;
    std::vector<uint16_t> fColumnMin;
};

/// Undoes the output remapping of a decimator with `levels` as its power of two, in place:
/// samples the remapping only shifted come back exactly, the others up to the low bits the
/// remapping gave to their top bits.
void ShiftPreviewBits(uint16_t* buffer, int32_t levels, uint64_t count);

/// Area-averages a packed three-sample image into the decimator's output grid and rotation.
/// Nothing happens without columns and rows or for a source smaller than the grid.
void ResampleRGBArea(CPreviewDecimator& decimator, const uint16_t* rgb, int32_t width, int32_t height);

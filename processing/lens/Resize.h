#pragma once
// The line resizer of RGB images (three interleaved 16-bit samples a pixel): the caller
// pushes source lines top to bottom and collects destination lines as they become ready,
// so no image is ever held whole. CResize runs up to two stages: CResizeIntegralDown averages
// boxes of integer size where an axis shrinks by two or more, CResizeSpline interpolates
// with a separable 4-tap cubic kernel for the rest (shrinking by less than two, or
// enlarging). With neither stage, lines are copied.
//
// Calling order: after each call the caller moves on to the next source line only when
// `consumed` is set, passes the last line again once none is left, takes the destination
// line whenever `produced` is set, and stops after destination-height lines.
//
// CIntegralDownsizer is the image cache's small box averager of one factor on both axes.

#include <cstdint>
#include <memory>
#include <vector>

/// A resize stage: four sizes and the lines taken and given so far.
class CResizeAC {
public:
    CResizeAC() = default;
    virtual ~CResizeAC() = default;
    CResizeAC(const CResizeAC&) = delete;
    CResizeAC& operator=(const CResizeAC&) = delete;

    virtual void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) = 0;
    /// Prepares a new image; buffers are kept and only ever grow. fullRange sets the
    /// interpolation's ceiling: 65535, else 16383 (data of 14 bits).
    virtual void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                      uint32_t destinationHeight, bool fullRange) = 0;

    uint32_t GetSourceWidth() const { return fSourceWidth; }
    uint32_t GetDestinationWidth() const { return fDestinationWidth; }
    uint32_t GetSourceHeight() const { return fSourceHeight; }
    uint32_t GetDestinationHeight() const { return fDestinationHeight; }
    uint32_t GetLinesIn() const { return fLinesIn; }
    uint32_t GetLinesOut() const { return fLinesOut; }

protected:
    uint32_t fSourceWidth = 0;
    uint32_t fDestinationWidth = 0;
    uint32_t fSourceHeight = 0;
    uint32_t fDestinationHeight = 0;
    uint32_t fLinesIn = 0;
    uint32_t fLinesOut = 0;
};

/// Box averaging by integer factors (rounded to nearest); a last partial box counts as a
/// whole one by its weight. Lines after the last destination line are taken and dropped.
class CResizeIntegralDown : public CResizeAC {
public:
    CResizeIntegralDown(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                        uint32_t destinationHeight);
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    /// fullRange does not count: averages stay within their inputs.
    void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
              bool fullRange = false) override;

    uint16_t GetFactorX() const { return fFactorX; }
    uint16_t GetFactorY() const { return fFactorY; }

private:
    uint16_t fFactorX = 1;
    uint16_t fFactorY = 1;
    // The lines of a box row are first summed per column (fy 16-bit samples fit 32 bits),
    // the columns of a box at the end of the row (64 bits: a box of fx × fy samples passes
    // 32 bits beyond 65537 samples). The partial last box is weighted line by line. With
    // AVX-512 and boxes two columns wide, the row's last line goes into the boxes' sums
    // without passing through the columns'.
    // fSums: the columns' first cache line start (the vectors' stores then split none).
    std::vector<uint32_t> fColumns;
    uint32_t* fSums = nullptr;
    uint64_t fPartial[3] = {0, 0, 0};
    uint32_t fFullBoxes = 0;
    double fPartialWeight = 1.0;
    // The vector loops (chosen at Init: the processor, the vector switch, "nosimd").
    bool fVector = false;
};

/// Separable cubic interpolation over a ring of four horizontally resampled lines. The
/// default kernel is Keys' cubic convolution with a = -2/3; with debug value 10 at 1 the
/// uniform cubic B-spline.
class CResizeSpline : public CResizeAC {
public:
    CResizeSpline(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
                  bool fullRange);
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    /// Tables are rebuilt only for an axis whose sizes changed.
    void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
              bool fullRange) override;

    double GetCeiling() const { return fCeiling; }
    /// Builds of the horizontal and vertical tables so far.
    uint32_t GetTableBuilds() const { return fTableBuilds; }

private:
    void BuildTable(uint32_t source, uint32_t destination, uint16_t* steps, double* weights, uint32_t* taps);
    void HorizontalPass(const uint16_t* source);
    void VerticalPass(uint16_t* destination);
    uint16_t* Slot(uint32_t index) { return fRing.data() + size_t(index % 4) * size_t(fDestinationWidth) * 3; }
    /// The last ring line again (the edges of the vertical window).
    void RepeatLastSlot();

    uint32_t fRingIndex = 0;
    std::vector<uint16_t> fRing;
    std::vector<uint16_t> fHorizontalSteps;
    std::vector<uint16_t> fVerticalSteps;
    size_t fVerticalStepCursor = 0;
    int16_t fState = -1;
    std::vector<double> fHorizontalWeights;
    std::vector<double> fVerticalWeights;
    size_t fVerticalWeightCursor = 0;
    // The source column k of every output column (the sum of its steps).
    std::vector<uint32_t> fHorizontalTaps;
    std::vector<uint32_t> fVerticalTaps;
    uint32_t fHorizontalCapacity = 0;
    uint32_t fVerticalCapacity = 0;
    double fCeiling = 16383.0;
    // The pairs the tables were built for; (0, 0) before the first build.
    uint32_t fTableSourceWidth = 0, fTableDestinationWidth = 0;
    uint32_t fTableSourceHeight = 0, fTableDestinationHeight = 0;
    uint32_t fTableBuilds = 0;
    // The vector passes (chosen at Init) and the output columns [fWideBegin, fWideEnd) whose
    // taps need no edge replacement and are followed by one more source sample.
    bool fVector = false;
    uint32_t fWideBegin = 0, fWideEnd = 0;
    std::vector<double> fWideLine;
    // With AVX-512: per pair of those columns, tap by tap, the pair's two weights four times
    // each (empty otherwise).
    std::vector<double> fPairWeights;
    // With AVX-512, when the taps of every group of eight output samples of those columns lie
    // within sixteen source samples (so when shrinking by up to about 1.3, or enlarging): the
    // horizontal pass a sample a lane into a ring of lines of doubles, which the vertical
    // pass reads without conversions. Per group: the first widened source sample of its
    // window, its lanes' offsets in the window, and tap by tap its lanes' weights.
    bool fSampleLanes = false;
    uint32_t fLaneGroups = 0;
    std::vector<uint32_t> fLaneWindows;
    std::vector<int64_t> fLaneOffsets;
    std::vector<double> fLaneWeights;
    const int64_t* fLaneOffsetStart = nullptr;
    const double* fLaneWeightStart = nullptr;
    // The tables above, the widened line from a cache line start; the ring's slots a whole number of cache lines
    // apart, from where the groups' first sample of each starts a cache line.
    std::vector<double> fSampleLine;
    std::vector<double> fSampleRing;
    double* fSampleLineStart = nullptr;
    double* fSampleRingStart = nullptr;
    size_t fSampleStride = 0;
    double* SampleSlot(uint32_t index) { return fSampleRingStart + size_t(index % 4) * fSampleStride; }
};

class CResize : public CResizeAC {
public:
    CResize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
            bool fullRange);
    ~CResize() override;
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    /// Plans both stages for the sizes. A destination (or source) size of 0 is logged and
    /// leaves the resizer inactive: it takes every line and gives none.
    void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
              bool fullRange) override;

    bool IsIntegralActive() const { return fIntegralActive; }
    bool IsSplineActive() const { return fSplineActive; }
    bool IsInactive() const { return fInactive; }
    uint32_t GetIntermediateWidth() const { return fIntermediateWidth; }
    uint32_t GetIntermediateHeight() const { return fIntermediateHeight; }
    const CResizeIntegralDown* GetIntegralStage() const { return fIntegral.get(); }
    const CResizeSpline* GetSplineStage() const { return fSpline.get(); }

private:
    uint32_t fIntermediateWidth = 0;
    uint32_t fIntermediateHeight = 0;
    std::vector<uint16_t> fIntermediateLine;
    bool fPending = false;
    bool fIntegralActive = false;
    bool fSplineActive = false;
    bool fInactive = false;
    std::unique_ptr<CResizeIntegralDown> fIntegral;
    std::unique_ptr<CResizeSpline> fSpline;
};

/// The image cache's box averager: one factor f on both axes; the first destination
/// width - 1 boxes are f wide, the last takes what is left. A trailing group of fewer than f
/// lines is never output.
class CIntegralDownsizer {
public:
    CIntegralDownsizer(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                       uint32_t destinationHeight);
    virtual ~CIntegralDownsizer() = default;
    /// A destination width of 0 is logged and leaves the factor 0 (nothing done).
    void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight);
    /// 0 with factor 0, 1 when the line was added, 3 when a destination line was written too.
    uint16_t ProcessLine(const uint16_t* source, uint16_t* destination);

    uint16_t GetFactor() const { return fFactor; }
    uint32_t GetLastBoxWidth() const { return fLastBoxWidth; }

private:
    uint16_t fFactor = 0;
    uint32_t fLastBoxWidth = 0;
    std::vector<uint64_t> fSums;
    uint32_t fLineCount = 0;
    uint32_t fDestinationWidth = 0, fDestinationHeight = 0, fSourceWidth = 0, fSourceHeight = 0;
};

/// Fills the line-resizer seams of the scanner TIFF reader, the resize line handler and the
/// raw file's preview writer with CResize (14-bit data, so the ceiling is 16383).
void RegisterResizeServices();

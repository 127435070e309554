#pragma once
// The line resizer of RGB images (three interleaved 16-bit samples a pixel): the caller
// pushes source lines top to bottom and collects destination lines as they become ready,
// so no image is ever held whole. CResize runs up to two stages: CResizeIntegralDown averages
// boxes of integer size where an axis shrinks by two or more, CResizeSpline interpolates
// with a separable 4-tap cubic kernel for the rest (shrinking by less than two, or
// enlarging). With neither stage, lines are copied. With both and AVX-512, the box stage
// writes its lines straight into the spline stage's widened line, and while the spline stage
// works the next box row's source lines are prefetched.
//
// Calling order: after each call the caller moves on to the next source line only when
// `consumed` is set, passes the last line again once none is left, takes the destination
// line whenever `produced` is set, and stops after destination-height lines.
//
// CIntegralDownsizer is the image cache's small box averager of one factor on both axes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// Lines of the caller's image to be asked for into the caches, a cache line at a time, while
/// a stage computes from what it already holds: `lines` lines of `bytes` bytes, the first at
/// address `line`, each `step` bytes after the one before. Addresses are numbers only: they
/// are prefetched, never read, so a wrong guess costs bandwidth, not correctness.
struct sLinesAhead {
    uintptr_t line = 0;
    intptr_t step = 0;
    size_t bytes = 0;
    uint32_t lines = 0;
    size_t at = 0;  // into the current line
    /// Asks for the next cache line, if any is left.
    void Touch()
    {
        if (lines == 0)
            return;
        __builtin_prefetch(reinterpret_cast<const void*>(line + at), 0, 1);
        at += 64;
        if (at >= bytes) {
            at = 0;
            line += uintptr_t(step);
            --lines;
        }
    }
};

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
    /// Until the next Init, writes the lines it produces as doubles into three planes (reds,
    /// greens, blues; stride apart, a multiple of eight, each with room for the width rounded
    /// up to eight; 64-byte aligned) instead of destination, which then serves as scratch.
    /// Only on processors with AVX-512 (ProcessorHasAvx512); nullptr goes back to destination.
    void SetPlaneOutput(double* planes, size_t stride);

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
    // Where SetPlaneOutput sends the lines (nullptr: to destination).
    double* fPlanes = nullptr;
    size_t fPlaneStride = 0;
    // Then the boxes [0, fPlanePairs) keep their sums per box and channel, in three planes
    // fPairStride apart from fPairSumStart (a cache line start), instead of per column.
    uint32_t fPlanePairs = 0;
    std::vector<int32_t> fPairSums;
    int32_t* fPairSumStart = nullptr;
    size_t fPairStride = 0;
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
    /// With the pixel-a-lane passes (see below), the widened line: three planes of doubles
    /// stride apart, as SetPlaneOutput takes them; nullptr otherwise.
    double* GetPlaneLine(size_t& stride);
    /// Whether the caller writes each line into GetPlaneLine() before passing it (the line
    /// passed is then not read); only with the pixel-a-lane passes, until the next Init.
    void SetPlanesFilledAhead(bool ahead);
    /// Lines to ask for during the horizontal passes of the next calls (only those of the
    /// pixel-a-lane passes, two cache lines a group), until all are asked for or replaced.
    void SetLinesAhead(const sLinesAhead& ahead) { fAhead = ahead; }

private:
    void BuildTable(uint32_t source, uint32_t destination, uint16_t* steps, double* weights, uint32_t* taps);
    /// With destination (only with the pixel-a-lane passes), the vertical pass of the window
    /// the line completes too, into destination.
    void HorizontalPass(const uint16_t* source, uint16_t* destination = nullptr);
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
    // With AVX-512 (F, BW, DQ), when the taps of every group of eight of those columns lie
    // within sixteen source pixels (so when shrinking by up to about 1.7, or enlarging): the
    // horizontal pass a pixel a lane, over the line widened to doubles in three planes (reds,
    // greens, blues), into a ring of lines of such planes, which the vertical pass reads
    // without conversions. Per group: the first source pixel of its window, its lanes'
    // offsets in the window, and tap by tap its lanes' weights.
    bool fPixelLanes = false;
    bool fPlanesFilledAhead = false;
    sLinesAhead fAhead;
    uint32_t fLaneGroups = 0;
    std::vector<uint32_t> fLaneWindows;
    std::vector<int64_t> fLaneOffsets;
    std::vector<double> fLaneWeights;
    const int64_t* fLaneOffsetStart = nullptr;
    const double* fLaneWeightStart = nullptr;
    // The tables above and the widened line from a cache line start. A ring slot is three
    // planes fPlaneStride apart, each fPlaneLead doubles of filler before pixel 0 so that the
    // first group's pixel starts a cache line.
    std::vector<double> fPlaneLine;
    std::vector<double> fPlaneRing;
    double* fPlaneLineStart = nullptr;
    double* fPlaneRingStart = nullptr;
    size_t fPlaneLineStride = 0;
    size_t fPlaneStride = 0;
    uint32_t fPlaneLead = 0;
    /// Pixel 0 of the first plane of a ring slot.
    double* PlaneSlot(uint32_t index) { return fPlaneRingStart + size_t(index % 4) * fPlaneStride * 3 + fPlaneLead; }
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
    // The last source line taken and the step from the one before (see ProcessLine).
    uintptr_t fLastSource = 0;
    intptr_t fSourceStep = 0;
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

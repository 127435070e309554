#pragma once
// CGreengreenFilter: the raw chain's stage "Greengreen", which evens out the two greens of
// each 2 x 2 Bayer cell (Green1 on the red rows, Green2 on the blue rows) before demosaicing:
// a tiled local equilibration of each green against its neighbourhood when the render asks
// for it, otherwise the balance mode of debug value 40 (76 none, 77 and others the bloom
// suppression, 78 a computed ratio grid written as GGMap.txt and applied, 79 that grid read
// back, applied and written again as GGMapCompare.txt), and on debug keys an edge-adaptive
// blend with the diagonal greens or one global ratio.
//
// CGGbalance is the short-lived balance object of one step: a view of the buffer, the
// optional grid of local G1/G2 ratios, and the stage's log file "GGBalanceLog.txt" (in the
// dump folder, opened once for the process and written under a lock).

#include "core/foundation/Geometry.h"
#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <cstdio>
#include <memory>

class CBayerGridMap;
class CGenImage;
class CMosaicImage;

class CGGbalance {
public:
    /// fDump from the key "DumpGGData"; the log opened when dumping.
    CGGbalance();
    ~CGGbalance();
    CGGbalance(const CGGbalance&) = delete;
    CGGbalance& operator=(const CGGbalance&) = delete;

    void OpenLog();
    /// A view (not a copy) of width x height 16-bit samples, rows of width samples, with the
    /// Bayer phase (bit 0 the red column offset, bit 1 the red row offset).
    bool SetImage(uint16_t* data, int32_t width, int32_t height, int32_t phase);
    /// One mean G1/G2 ratio over the whole view, each green moved halfway to the other.
    void GlobalGreenBalance();
    /// Half-size G1/G2 ratios times 16383 (unsigned 16-bit); null without memory.
    std::unique_ptr<CGenImage> MakeG1G2Image();
    /// The ratios of the view into ratio (half its size, any contents before).
    void FillG1G2(CGenImage& ratio) const;
    /// Row y of the ratio image (w cells) into out; lanes where vector code may run, the mosaic
    /// rows of ratio row y + rowsAhead (where the view has them) then asked into the cache.
    void FillG1G2Row(int32_t y, uint16_t* out, int32_t w, bool lanes, int32_t rowsAhead = 0) const;
    /// The ratio image, its 5 x 5 median and the grid of 256-pixel cells from it.
    bool ComputeGGrid();
    bool FillGrid(const CGenImage& median);
    /// ComputeGGrid's grid in one sweep of rows, without the whole ratio and median images,
    /// for a view of at least 10 x 10 samples and no grid yet.
    bool ComputeGGridByRows();
    /// Every green of the view moved by the grid's interpolated ratio; false without a view,
    /// without a grid, or for a grid that does not cover the view.
    bool ApplyGGrid();
    bool AdaptiveGreenBlur(double alphaH, double alphaL);
    /// Greens beside a red or blue pixel of 55001 or more take the mean of their chosen
    /// diagonal greens in proportion to that pixel's brightness.
    bool SuppressBloomGG();
    /// The grid as "<name>.txt" in the dump folder; -1 (logged) without a grid.
    int32_t WriteGrid(const char* name);
    /// A fresh grid from "<name>.txt" in the dump folder; -1 and no grid when it cannot be read.
    int32_t ReadGrid(const char* name);
    /// Writes a line to the log file when it is open.
    void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool fDump = false;
    std::FILE* fLog = nullptr;
    std::unique_ptr<CMosaicImage> fImage;
    std::unique_ptr<CBayerGridMap> fGrid;
    /// Greens changed by the last SuppressBloomGG.
    int32_t fCorrectedPixels = 0;
};

class CGreengreenFilter : public CImageFilter {
public:
    CGreengreenFilter(CXPoint bayerPhase, bool cmosSensor, bool equilibrate, CTaskQueues* progress);
    ~CGreengreenFilter() override;

    /// Pulls GetSourceRect(rect) and returns a one-sample image covering exactly rect: the
    /// source itself, balanced in place, when the rectangles agree. Null when the source
    /// delivered nothing usable or the run was cancelled.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;
    using CImageFilter::FilterResult;
    /// The balance of the source (the mosaic of GetSourceRect(rect), taken over) for rect.
    std::shared_ptr<CBufferedImage> FilterResult(const CXRect& rect, std::shared_ptr<CBufferedImage> source);
    CXRect GetSourceRect(const CXRect& rect) override;

    /// The local equilibration of the greens of rect, from the source (at sourceRect) into
    /// output (rect's size, already holding the source's samples there; another buffer than
    /// the source's, else nothing is done and the call is logged).
    void EquilibrateGreens(const CXRect& rect, const CXRect& sourceRect, const CBufferedImage& source,
                           CBufferedImage& output, int32_t phase) const;

    CXPoint fBayerPhase;
    bool fCmosSensor;
    bool fEquilibrate;
};

#pragma once
// Statistics of the labelled objects of a moire raw mask, measured on the 16-bit Bayer mosaic
// beneath each object and on the raw mask itself; the tolerance ranges derived from them; the
// selection of objects whose colour varies much more than their luminance; the growth of
// kept objects by the chroma sign test; and the text table of the records.
//
// Within a label cell's mosaic area the statistics work on 2 x 2 quads at even rows and
// columns: R (even, even), G1 (even, odd), G2 (odd, even), B (odd, odd), whatever the mosaic's
// Bayer phase. Parameter errors of these routines go to standard error, the way their callers
// expect, besides their result codes.

#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDebugManager;
class CLabelImage;
class CMosaicImage;
struct sMorphologyParams;

/// The object record of a label (kObjectRecordSize doubles, kept on the label image).
enum eObjectRecord : int32_t {
    kObjMeanR = 0,       // 0-2 means of R, G, B
    kObjSdR = 3,         // 3-5 their deviations
    kObjMeanY = 6,       // 6-10 means of Y, CR, CB, nCR, nCB
    kObjSdY = 11,        // 11-15 their deviations
    kObjCvR = 16,        // 16-18 coefficients of variation of R, G, B
    kObjCvY = 19,        // 19-23 those of Y, CR, CB, nCR, nCB
    kObjMeanD = 24,      // 24, 25 mean and deviation of D = G1 + G2 - R - B
    kObjMeanDY = 26,     // 26, 27 those of D / Y
    kObjMeanRCross = 28, // 28, 29 means of the red and blue cross geometric means
    kObjSdRCross = 30,   // 30, 31 their deviations
    kObjGreenCv = 36,    // 36-39 green variation of the object's last quad (dumped only)
    kObjMeanGR = 48,     // 48-50 means of G/R, G/B, G1/G2
    kObjSdGR = 51,       // 51-53 their deviations
    kObjMaskMin = 54,    // 54, 55 extremes of the non-zero raw-mask cells
    kObjMaskMax = 55,
    kObjMaskMean = 56,   // 56, 57 their mean and deviation
    kObjMaskSd = 57,
    kObjectRecordSize = 58,
};

constexpr int32_t kSummaryRecordSize = 144;

/// The grade tables (by the number of labelled cells around a candidate, 0 .. 8).
extern const double kGradeT1[9], kGradeT2[9], kGradeT3[9], kGradeT4[9], kGradeT5[9], kGradeT6[9];

class CObjectStats {
public:
    /// Logs "CObjectStats ctor: cs NULL" when the label image has no component table. The
    /// label image is not owned and must outlive the statistics.
    CObjectStats(CLabelImage* labels, CDebugManager* logger);
    virtual ~CObjectStats();

    /// The label count: labels 0 .. GetLabelCount() - 1.
    int32_t GetLabelCount() const;
    /// The object record of a label on the label image, or null.
    double* ObjectRecord(int32_t label) const;
    /// The object's size in cells (0 for a label without component entry).
    int32_t ObjectSize(int32_t label) const;

    CLabelImage* fLabels = nullptr;
    CDebugManager* fLogger = nullptr;
};

/// The statistics of a 16-bit Bayer mosaic under the label image, g mosaic samples per label
/// cell in each direction.
class CBayerStats : public CObjectStats {
public:
    /// Allocates the object records on the label image (zeroed, mask minimum 256), unless the
    /// label image holds no object. The mosaic is not owned.
    CBayerStats(CLabelImage* labels, const CMosaicImage* mosaic, int32_t gridSize, CDebugManager* logger);
    ~CBayerStats() override;

    /// The colour and texture records of every object. 0; -1 without component table; -5 when
    /// the label image does not fit the mosaic (or the grid size is not even and positive).
    int32_t ComptueBayerObjStats();
    /// The summary (tolerance ranges) of every label; replaces an earlier one. 0; -1 without
    /// a real object; -2 without object records; -3 without labels.
    int32_t ComputeSummaryStats();
    /// The summary record of a label, or null before ComputeSummaryStats.
    const double* SummaryRecord(int32_t label) const;

    /// Grows object h (an even label) around its cell (x, y) into the cells within reach that
    /// fit its statistics (see CLabelImage::SetDirty): they get label h + 1 when unlabelled
    /// and 255 in out. Label cell (x, y) maps to the mosaic quad at row g y + rowOffset and
    /// column (g x + columnOffset) & ~1; threshold is the raw-mask level of a neutral cell.
    /// Cells whose quad window would leave the mosaic are not examined. The spiral is one of
    /// CGenImage::GetSpiralOffsets: its cells' offsets in the three images are kept for the
    /// next call with the same spiral (address and count) and row lengths.
    void ChromaSignTest(const sMorphologyParams& params, int32_t x, int32_t y, int32_t rowOffset,
                        int32_t columnOffset, int32_t h, const CGenImage& rawMask, int32_t threshold,
                        const CGenImage::sSpiralOffset* spiral, int32_t spiralCount, CGenImage& out);

    const CMosaicImage* fMosaic = nullptr;
    int32_t fGridSize = 0;
    /// ComptueBayerObjStats leaves the background (label 0) unmeasured, its record "not
    /// available": for callers that read only the objects' records.
    bool fSkipBackground = false;
    std::vector<double> fSummary;  // kSummaryRecordSize per label; empty until computed
    /// ChromaSignTest's scan for other objects in AVX-512 lanes (set by a caller that checked
    /// the processor and the vector switch; off by default).
    bool fVectorSpiral = false;

private:
    // ChromaSignTest's spiral as offsets in the label image, the raw mask and the output (three
    // per cell), for the spiral and row lengths they were taken for.
    std::vector<int64_t> fSpiralOffsets;
    std::vector<int32_t> fSpiralLabelOffsets;  // the label image's offsets alone
    std::vector<int32_t> fSpiralMaskOffsets;   // and the raw mask's
    int32_t fSpiralReach = 0;                  // the largest |x| or |y| of the spiral's cells
    const CGenImage::sSpiralOffset* fSpiralKey = nullptr;
    int32_t fSpiralKeyCount = 0;
    int32_t fSpiralStrides[3] = {0, 0, 0};
};

/// The single-channel variant: it only checks that its image fits the label image.
class CGreyStats : public CObjectStats {
public:
    CGreyStats(CLabelImage* labels, const CGenImage* image, CDebugManager* logger);
    ~CGreyStats() override;
    /// True when the image and the label image have the same size.
    bool IsConsistent() const;

    const CGenImage* fImage = nullptr;
};

/// The raw-mask statistics (record entries 54-57) of every object. 0, or -1 without mask, -2
/// without label image, -3 without object records, -4 when the sizes differ.
int32_t Get_obj_gradient_stats(const CGenImage* rawMask, CLabelImage* labels);

/// The labels (ascending) of the objects of size minimum .. maximum whose raw-mask strength
/// and spread reach strengthLimit and spreadLimit and whose colour deviation is large for
/// their luminance deviation; empty when none (count 0).
std::vector<int32_t> Find_Objects_By_LuminanceColorVariation(const CBayerStats& stats, int32_t minimum,
                                                             int32_t maximum, int32_t suppression,
                                                             double strengthLimit, double spreadLimit,
                                                             int32_t* count);

/// The object table as text, appended to the file at path; "STDOUT" or no path writes to
/// standard error (standard output carries the host's frames). A path without a folder, or
/// one under "\TWDumpDir\", is written in the dump folder. With a list only its labels,
/// otherwise every label. 0; -1 without a real object; -2 when the file does not open.
int32_t output_bayer_obj_featurestable(const CBayerStats& stats, const char* path, int32_t count,
                                       const int32_t* list);

#pragma once
// CMoireChromaBuilder: the chroma grid of the moire filter (mean green / mean red and mean
// green / mean blue around every grid point of a moire-free version of the Bayer data), built
// in three passes over a mosaic and its moire mask:
//
//   1. the quad filter: every masked 2 x 2 quad is replaced, in a private copy of the mosaic,
//      by averages of like-coloured samples along the masked run around it, leaving out
//      samples that differ too much (so edges are not smeared); quads whose colour ratios are
//      implausible are taken out of the mask;
//   2. the chroma: the G/R and G/B ratios of the filtered copy on the grid; implausible ratios
//      clear the mask too;
//   3. optional smoothing of the chroma over 5 x 5 cells.
//
// The mosaic is read without regard to its Bayer phase: in each quad at an even row and
// column, red is top-left, green 1 to its right, green 2 below it, blue diagonal. Mask cell
// (x / s, y / s) stands for mosaic sample (x, y); the chroma's grid step equals s.

#include <cstdint>
#include <memory>
#include <vector>

class CBayerGridMap;
class CGenImage;
class CMosaicImage;
class CTaskQueues;

/// What the 16-lane quad filter compares of 16 neighbouring samples of one row: the samples,
/// the rounded means of their 3 x 3 windows, and two neighbour means (greens: the left/right
/// and the up/down pair; red and blue: the 4 direct and the 4 diagonal neighbours), each
/// neighbour mean built from pair averages (a + b + 1) / 2. As bounds the same four fields
/// hold the largest absolute differences a candidate may show.
struct sQuadLanes {
    uint16_t v[16];
    uint16_t m9[16];
    uint16_t n1[16];
    uint16_t n2[16];
};

class CMoireChromaBuilder {
public:
    /// runRadius a, index b, mask subsampling s, mask threshold T, blend thresholds T_lo and
    /// T_hi, smoothing with threshold T_s, the 16-lane quad filter. The mosaic, mask and
    /// progress are not owned; the mask is changed in place. Reads "MoireACZThr".
    CMoireChromaBuilder(const CMosaicImage* mosaic, CGenImage* mask, int32_t runRadius, int32_t index,
                        int32_t subsampling, int32_t maskThreshold, int32_t blendLow, int32_t blendHigh, bool smooth,
                        int32_t smoothThreshold, bool useSimd, CTaskQueues* progress);
    ~CMoireChromaBuilder();
    CMoireChromaBuilder(const CMoireChromaBuilder&) = delete;
    CMoireChromaBuilder& operator=(const CMoireChromaBuilder&) = delete;

    /// The quad filter, the chroma and its smoothing: the chroma image over the grid map's
    /// buffer (owned by the grid map), or null without a grid map or when the inputs do not
    /// fit (a 16-bit single-channel mosaic, an 8-bit mask of its grid, an even grid step s).
    std::unique_ptr<CGenImage> Build(CBayerGridMap* gridMap);

    /// The scalar quad filter; the filtered copy, or null when the inputs do not fit.
    const CMosaicImage* FilterMaskedQuads();
    /// The 16-lane quad filter: blocks of 16, 32 or 48 samples from each masked quad on, each
    /// 16-sample part with the run of its first quad (ends cut to multiples of 16); parts with
    /// two masked quads or more average every lane over the candidates 16 samples apart
    /// (unmasked quads get the least bounds), others average their masked quads as the scalar
    /// pass does, without the candidate mask test. No colour-ratio validation of the mask.
    /// The filtered copy, or null when the inputs do not fit.
    const CMosaicImage* FilterMaskedQuadsSimd();
    /// For each lane: the sum and count of the candidates whose sample, 3 x 3 mean and one of
    /// the neighbour means lie within the bounds of the centre's (SSE4.1 when vector is set
    /// and the processor has it).
    static void AccumulateLanes(const sQuadLanes& centre, const sQuadLanes& bounds, const sQuadLanes* candidates,
                                int32_t count, uint32_t sums[16], uint16_t counts[16], bool vector);
    /// Four averages (R, G1, G2, B) for the quad at (x, y) over the horizontal candidate range
    /// [xl, xr] and the vertical one [y0, y1), read from the input mosaic.
    void AverageQuad(int32_t x, int32_t y, int32_t xl, int32_t xr, int32_t y0, int32_t y1, bool maskTest,
                     int32_t averages[4]) const;
    /// The G/R (channel 0) and G/B (channel 1) ratios of the filtered copy on the grid map's
    /// points, written into the grid map (two float channels); null without a grid map.
    std::unique_ptr<CGenImage> ComputeChroma(CBayerGridMap* gridMap);
    /// Averages, in place, each masked cell over the masked cells of its 5 x 5 neighbourhood.
    void SmoothChroma(CGenImage& chroma);
    /// A quad whose colour ratios are plausible.
    bool IsPlausible(const int32_t quad[4]) const;

    double fSimilarity = 0;
    double fSimilarityLow = 0;
    double fNeighbourHigh = 0.5;
    double fNeighbourLow = -2.0;
    double fValueHigh = 0.5;
    double fValueLow = -2.0;
    double fRatioMax = 14.0;
    double fRatioMin = 1.0 / 14.0;
    double fRatioMaxWide = 28.0;
    double fRatioMinWide = 1.0 / 28.0;
    double fRatioOffset = 8.0;
    int32_t fRunRadius = 0;
    int32_t fRunRadiusStrong = 0;
    int32_t fBorder = 16;
    int32_t fMaskThreshold = 0;
    int32_t fStrongLevel = 0;
    int32_t fBlendLow = 0;
    int32_t fBlendHigh = 0;
    int32_t fSmoothThreshold = 0;
    int32_t fMaskSubsampling = 2;
    int32_t fMaskRowLength = 0;
    int16_t fAczThreshold = 4;
    int16_t fSimdCeiling[3] = {8192, 8192, 8192};
    bool fSmooth = false;
    bool fValidateRatios = true;
    bool fUseSimd = false;
    CTaskQueues* fProgress = nullptr;
    int32_t fRowCount = 0;
    const CMosaicImage* fMosaic = nullptr;
    CGenImage* fMoireMask = nullptr;
    std::unique_ptr<CMosaicImage> fFiltered;

private:
    bool InputsFit() const;
    uint8_t& MaskCell(int32_t x, int32_t y) const;
    // Every 16 rows: false when the pass is to stop (cancelled), else one progress step.
    bool RowDone(int32_t y);
    // The lane descriptors of mosaic row y (samples outside the mosaic read 65535, rows
    // outside it the first or last row), from column x0 on; kept in a ring of rows.
    const sQuadLanes& LaneRow(int32_t y, int32_t x0);
    void FilterSubBlock(int32_t xs, int32_t y, int32_t f);
    std::vector<uint16_t> fLaneCache;  // 4 planes of the ring's rows
    std::vector<int32_t> fLaneCacheRows;
    int32_t fLanePad = 0;
    sQuadLanes fLaneScratch{};
    // What AverageQuad compares of the four samples of a quad (R, G1, G2, B): the samples,
    // their 3 x 3 sums and their two neighbour sums (N4 and D4 at red and blue sites, H2 and
    // V2 at green ones), each field's four colours side by side.
    struct sQuadRecord {
        int32_t v[4], s9[4], first[4], second[4];
    };
    // The records of the quads at even row y, quad q at column 2 q for columns 2 .. w - 3 (the
    // others unset), kept in a ring of quad rows sized for the scalar filter's vertical reach;
    // a row pushed out is measured again.
    const sQuadRecord* QuadRecordRow(int32_t y);
    // QuadRecordRow's measurement of row y into ring slot slot.
    const sQuadRecord* MeasureQuadRecordRow(int32_t y, int32_t slot);
    // Per colour, the range test lo < centre - other < hi of each field as one unsigned
    // comparison: base - other (modulo 2^32) below width.
    struct sRangeLanes {
        uint32_t base[4][4];   // [field][colour]: centre - lo - 1
        uint32_t width[4][4];  // hi - lo - 1, or 0 for an empty range
    };
    // AverageQuad with the mask test, from the records: the same averages, each sample's sums
    // measured once per pass instead of once per quad that reaches it. Ranges with odd ends
    // or steps go to AverageQuad.
    void AverageQuadFromRecords(int32_t x, int32_t y, int32_t xl, int32_t xr, int32_t y0, int32_t y1,
                                int32_t averages[4]);
    // The candidates' sums and counts over the records: four candidates of four colours in
    // the lanes of one vector (AVX-512, with vector code allowed) or one after the other.
    void AccumulateRecords(int32_t x, int32_t y, int32_t xl, int32_t stepX, int32_t y0, int32_t y1, int32_t stepY,
                           const sRangeLanes& ranges, int64_t total[4], int32_t accepted[4]);
    bool fVectorRecords = false;  // AVX-512 (and BMI2) and vector code allowed when the scalar filter starts
    double fRangeFactors[2][16] = {};  // the bounds' factors of each record field, low and high
    std::vector<const int32_t*> fRecordPointers;  // the vector loop's candidate rows
    std::vector<uint64_t> fCandidateBits;  // per candidate row, its masked candidates
    std::vector<const uint64_t*> fCellBitRows;  // the vector loop's rows of candidate bits
    std::vector<uint64_t> fCellBits;       // at subsampling 2, the masked cells as bits
    size_t fCellBitsStride = 0;            // words per mask row
    std::vector<sQuadRecord> fRecords;  // the ring's quad rows, w / 2 + 1 quads each
    std::vector<int32_t> fRecordRows;
    std::vector<int32_t> fRecordSlots;  // per quad row (y / 2 for y up to h), its ring slot
    std::vector<int32_t> fMaskColumns;  // x / s + dx / s of the current run
    // The horizontal run [xl, xr] and the vertical range [y0, y1) of the masked quad (x, y).
    void FindRuns(int32_t x, int32_t y, int32_t l, int32_t f, int32_t& xl, int32_t& xr, int32_t& y0,
                  int32_t& y1) const;
    // The same from the numbers of masked cells next to the quad's cell, left and right in its
    // row and up and down its column (any number from the limit of the scan on).
    void RunsFromLengths(int32_t y, int32_t l, int32_t f, int32_t left, int32_t right, int32_t up, int32_t down,
                         int32_t& xl, int32_t& xr, int32_t& y0, int32_t& y1) const;
};

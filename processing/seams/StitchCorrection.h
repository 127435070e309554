#pragma once
// CStitchCorrection: the seam correction of the sensors read out in a left and a right half
// without a horizontal seam (sensor types 8, 9, 11 and 13). Detection works on the few columns
// around the seam column only: on every raw row the samples just left of the seam, across it
// and just right of it are reduced to trimmed means per colour (one table per model), windows
// of up to 64 rows smooth them, untrustworthy rows are rejected, and one of three models is
// fitted and checked on the raw pixels next to the seam:
//
//   1 eChannelOffset  one constant offset per Bayer channel,
//   2 eGlobalNOrder   one polynomial of order 0 to 2 in the pixel value,
//   3 eYCorrection    one polynomial of order 1 or 2 along the seam (in the raw row).
//
// The correction adds half of the step on one side of the seam and takes half off the other,
// in place, in one pass over the buffer. Everything runs on the caller's thread; one object
// serves one raw buffer.
//
// The files: StitchCollect.cpp (set-up, collection, row tables), StitchStatistics.cpp
// (window statistics and sample rejection), StitchSelect.cpp (model fits and choice),
// StitchApply.cpp (correction, marking and the detection driver).

#include "core/rawfile/StitchRecipe.h"
#include "processing/seams/SplitBase.h"
#include "processing/seams/StitchModelFit.h"

#include <cstdint>
#include <memory>
#include <vector>

/// The samples of one raw row for one model. Index k (0 or 1) is the column parity inside the
/// windows: k = 0 the colour whose columns have the parity of fXLeftStart.
struct sStitchRowData {
    double meanLeft[2] = {0, 0};    // trimmed mean of the left window
    double meanCentre[2] = {0, 0};  // trimmed mean across the seam
    double diff[2] = {0, 0};        // left minus right
    double sdLeft[2] = {0, 0};
    double sdCentre[2] = {0, 0};
    double sdRight[2] = {0, 0};
    uint8_t accept[2] = {0, 0};     // 1 while the sample may be used
};

/// The window statistics of one raw row for one model, by column index k. 65536 marks a
/// window without accepted samples.
struct sStitchRowStat {
    double meanLevel[2] = {0, 0};
    double meanLeft[2] = {0, 0};
    double meanRight[2] = {0, 0};
    double medianLevel[2] = {0, 0};
    double windowDiff[2] = {0, 0};  // left minus right, held within the model's limit
    /// Accepted samples of the window, negated when mean and median disagree; a row's sample
    /// counts as accepted while this is above 0, and rejection sets it to 0.
    int32_t acceptCount[2] = {0, 0};
};

/// The statistics of one model per Bayer channel (0 R, 1 G1, 2 G2, 3 B).
struct sStitchChannelStats {
    double meanLeft[4] = {-1, -1, -1, -1};
    double meanLevel[4] = {-1, -1, -1, -1};
    double sdLevel[4] = {-1, -1, -1, -1};
    double meanDiff[4] = {-1, -1, -1, -1};
    double sdDiff[4] = {-1, -1, -1, -1};
    double diffScore = 0;
};

/// The limits some camera backs give the value headroom of the three models.
struct sStitchBackLimits {
    int32_t limChan = 805;
    int32_t limLin = 2048;
    int32_t limY = 805;
};

class CStitchCorrection : public CSplitBase {
public:
    static constexpr int32_t kModels = 4;  // index 1..3 by model, 0 unused
    /// The most rows a window covers.
    static constexpr int32_t kMaxWindowRows = 64;

    /// The verification counters of one channel in one band.
    struct sSeamCounters {
        int32_t used = 0;
        int32_t sumBefore = 0;
        int32_t sumAfter = 0;
        int32_t absBefore = 0;
        int32_t absAfter = 0;
        int32_t improved = 0;
        int32_t equal = 0;
        int32_t worsened = 0;
    };

    /// The arguments of CSplitBase, then the set-up of the limits and thresholds.
    CStitchCorrection(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase,
                      const std::vector<double>& blackSd, double sensorTemperature, double isoGain,
                      int32_t blackOffset, int32_t ccdType, bool markStitch);
    ~CStitchCorrection() override;

    /// Collects the seam samples, filters them and chooses a model into fStitchStrategy.
    /// True when a model was chosen. False, logged to the stitch log, without an image, when
    /// the windows do not lie inside it, without usable data, or when no model fits; the
    /// buffer is then unchanged (unless marking is on).
    bool Detect() override;
    /// Applies fStitchStrategy with its parameters in place, or with fMarkStitch paints the
    /// measured values around the seam. True when a correction was applied.
    bool CorrectImage() override;

    /// Takes the headroom of the three models from a camera back's limits, unless the debug
    /// key of the same name is set, and recomputes the limits that depend on them.
    bool SetBackLimits(const sStitchBackLimits& limits);
    /// The buffer was taken and the windows either side of the seam lie inside it.
    bool CanDetect() const override { return fSplitImage != nullptr && WindowsInsideImage(); }
    /// Every limit that depends on the headroom, with the results cleared.
    void ComputeValueLimits();

    // Collection.
    bool CollectData(sStitchRowData* rowData, int32_t model);
    bool CollectSinglePixels(sStitchRowData* rowData);
    void PrintRowTable(const sStitchRowData* rowData, const sStitchRowStat* rowStat) const;

    // Window statistics and rejection.
    bool ComputeChannelStats(const sStitchRowData* rowData, sStitchChannelStats& stats,
                             const sStitchRowStat* rowStat) const;
    bool ComputeWindowStats(const sStitchRowData* rowData, sStitchRowStat* rowStat, int32_t model) const;
    double GetWindowTolerance(int32_t model) const;
    static bool IsG1G2diffInsignificant(const sStitchChannelStats& stats);
    bool AnalyseSamples(bool usable[kModels]);
    int32_t FilterWindow(int32_t rowCount, const sStitchRowData* rowData, sStitchRowStat* rowStat) const;
    int32_t TrimVaryingRuns(int32_t rowCount, sStitchRowStat* rowStat) const;
    int32_t FilterIsles(sStitchRowStat* rowStat) const;

    // Model selection.
    int32_t SelectStrategy(const bool usable[kModels]);
    bool FitYModel(const sStitchRowStat* rowStat);
    bool FitValueModel(const sStitchRowStat* rowStat);
    bool ComputeChannelOffset(const sStitchRowData* rowData, sStitchChannelStats stats);
    bool VerifyModel(int32_t strategy, const sStitchModelFit& model, double& score, int32_t& improved,
                     int32_t& worsened, int32_t residual[3]) const;
    bool AccumulateSeamSteps(int32_t firstRow, int32_t endRow, int32_t column, int32_t strategy, int32_t limit,
                             const sStitchModelFit& model, const sStitchRowData* rowData, sSeamCounters counters[4],
                             int32_t skipped[2]) const;
    bool AcceptValueModel(int32_t order, const double* coef, double mse, double maxMse);
    bool AcceptYModel(int32_t order, const double* coef, double mse, double maxMse);
    int32_t FirstValueOverLimit(int32_t order, const double* coef) const;
    int32_t FirstRowOverLimit(int32_t order, const double* coef) const;
    bool ValueModelMatters(int32_t order, const double* coef) const;
    static int32_t OffsetSignTest(const sStitchChannelStats& stats);
    bool ChannelPatternTest(const sStitchChannelStats& stats) const;
    /// Two-sided probability of Student's t for the means of a (na values) and b (nb): -1
    /// (logged) when it cannot be computed; 0 when both sets have no spread but their means
    /// differ. t gets the statistic, -1 on failure.
    static double TTestProbability(const double* a, int32_t na, const double* b, int32_t nb, double& t);
    /// The regularised incomplete beta function I_x(a, b); 0 at x = 0, 1 at x = 1, -1 for x
    /// outside 0..1 or when its continued fraction does not converge.
    static double IncompleteBeta(double a, double b, double x);

    // Correction.
    bool ApplyChannelOffset(const double left[4], const double right[4]);
    bool ApplyValueModel(const double* coef, int32_t order);
    bool ApplyYModel(const double* coef, int32_t order);
    void MarkSeam(const sStitchRowData* rowData, const sStitchRowStat* rowStat);

    /// The row tables of a model (1..3); null before Detect allocated them.
    sStitchRowData* RowData(int32_t model) const;
    sStitchRowStat* RowStat(int32_t model) const;

    int32_t fLimChan = 256;
    int32_t fLimLin = 2048;
    int32_t fLimY = 512;
    double fOffsetSmallThr = 1.1;
    double fSpreadSmallThr = 1.9;
    double fPairSumSpreadThr = 3.7;
    double fMinChannelOffset = 1.2;
    double fIsleRelMeanThr = 0.01;
    double fJumpLimit = 64.0;
    int32_t fMinSignedGain = 16;
    int32_t fMinImprovedSegments = 2;
    int32_t fMinSignedGainWeak = 128;
    int32_t fSegmentWorsenThr = -16;
    double fSdFloor = 100.0;
    double fSdRatioMax = 1.5;
    double fSdRatioMin = 1 / 1.5;
    double fPolyProbeValue = 32;
    double fMaxChannelPValue = 0.002;
    double fDiffMeanDiffThr = 24;
    double fMaxMseLinear = 0;
    double fValueMax = 65535;
    double fSeamTolerance = 60;
    int32_t fRowCount = 0;
    int32_t fRowEnd = 0;
    int32_t fDiffLimit[kModels] = {};
    int32_t fValueLimit[kModels] = {};
    int32_t fXLeftStart = 0;
    int32_t fXLeftEnd = 0;
    int32_t fXRightStart = 0;
    int32_t fXRightEnd = 0;
    int32_t fCorrRightStart = 0;
    int32_t fCorrLeftEnd = 0;
    int32_t fRedColumnIndex = 0;
    int32_t fOtherColumnIndex = 1;
    int32_t fWindowRows = 0;
    int32_t fHalfWindowRows = 0;
    /// Slots 1..3 hold the row samples of models 1..3, one record per raw row; slot 0 stays
    /// empty (no correction has no samples).
    std::unique_ptr<sStitchRowData[]> fRowData[kModels];
    /// The window statistics of models 1..3 likewise.
    std::unique_ptr<sStitchRowStat[]> fRowStat[kModels];
    int32_t fStitchStrategy = 0;
    double fChannelOffsetLeft[4] = {};
    double fChannelOffsetRight[4] = {};
    sStitchChannelStats fAllRowStats[kModels];
    sStitchChannelStats fAcceptedStats[kModels];
    double fMinQualityRatio[kModels] = {-1, 0.94, 1.0, 1.0};
    sStitchModelFit fYModel;
    sStitchModelFit fValueModel;
    double fValueBlendLimit = 0;
    double fValueBlendLimitSq = 0;

private:
    /// The trimmed means and deviations of the left, centre and right windows (index 0..2) of
    /// one row, by column index: the same for every model, so detection reads each row once.
    struct sWindowSamples {
        double mean[3][2];
        double sd[3][2];
    };
    /// Fills fWindowSamples for the Bayer rows; CollectData takes them from there while it is
    /// filled (during Detect).
    void CacheWindowSamples();
    std::vector<sWindowSamples> fWindowSamples;

    /// The columns detection reads lie inside the image.
    bool WindowsInsideImage() const;
    /// The first row of the Bayer area, held to the rows collected.
    int32_t BayerStart() const;
};

/// P(x) = c0 + c1 x + ... + c_order x^order, the powers formed by repeated multiplication.
double StitchPolynomial(const double* coef, int32_t order, double x);
/// A value moved 0.49999988 away from zero and cut toward zero.
double StitchRound(double value);

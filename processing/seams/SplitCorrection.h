#pragma once
// CSplitCorrection: the seam correction of sensors read out in halves or quadrants. It works
// on the vertical seam at fXmiddle, once for the rows above fYmiddle ("Top", split index 0)
// and once for the rows from it ("Bot", 1), and on quadrant sensors on the horizontal seam
// at fYmiddle ("Hori", 2). Each split index gets a strategy (an eSeamModel value) and its
// model: four channel offsets, a polynomial in the pixel value or along the seam for all
// channels, or one such polynomial per Bayer channel (Red, Green1, Green2, Blue).
//
// This file holds the object, its configuration from the debug keys, the value and
// correction limits of the models, the strips cut across the seams and the access to the
// strategies through which stored recipes are applied.

#include "core/image/Statistics.h"
#include "core/rawfile/StitchRecipe.h"
#include "processing/seams/SplitBase.h"
#include "processing/seams/StitchModelFit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CGenImage;

class CSplitCorrection : public CSplitBase {
public:
    static constexpr int32_t kSplitCount = 3;
    static constexpr int32_t kChannelCount = 4;
    /// Model indices of fValueLimit and fCorrLimit: 0 none, 1 offsets, 2 value polynomial,
    /// 3 to 5 the Y models and the per-channel value polynomials.
    static constexpr int32_t kModelCount = 6;
    /// A channel offset of this size or more is never applied.
    static constexpr double kMaxChannelOffset = 512;

    /// What GetSplitModel gives: the offsets of strategy 1, or the models of strategies 2 to
    /// 5 (one common model for 2 and 3, four for 4 and 5); both null for other strategies.
    struct sSplitModelView {
        const double* offsets = nullptr;
        const sStitchModelFit* models = nullptr;
        int32_t count = 0;
    };

    /// The arguments of CSplitBase. Reads the configuration and runs Init.
    CSplitCorrection(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase,
                     const std::vector<double>& blackSd, double sensorTemperature, double isoGain,
                     int32_t blackOffset, int32_t ccdType, bool markStitch);
    ~CSplitCorrection() override;

    /// Measures each seam's step channel by channel and row by row in strips across it,
    /// keeps the rows it can trust, fits the candidate models and picks each split's
    /// strategy; the image itself is not changed. False when the vertical strips cannot be
    /// cut, or on a sensor without horizontal seam when the vertical filter fails.
    bool Detect() override;
    /// Whether the strips across the vertical seam lie inside the buffer.
    bool CanDetect() const override;
    /// Applies every split's strategy to the raw buffer: the vertical splits, then the
    /// horizontal one, stopping at the first that fails. Without marking or channel dumps the
    /// splits go over the buffer together, band of rows by band of rows, and value corrections
    /// met at one sample are composed into one lookup; the result is the same. With marking the kept strips are
    /// painted over the seams and the result is false: such a buffer is no corrected capture.
    bool CorrectImage() override;

    /// What one split's correction does to the rows firstRow .. endRow - 1 of the image.
    using tRowPass = std::function<void(CSplitImage& image, int32_t firstRow, int32_t endRow)>;

    /// Applies one strategy to split index 0..2 of the image (a raw buffer or a window of it):
    /// split 0 covers the rows above fYmiddle, split 1 the rows from it to the bottom, split 2
    /// the horizontal seam over the whole width. False for an unknown strategy or a model the
    /// routine refuses; true, nothing changed, when the split lies outside the image.
    ///
    /// With pass, the checks, logs and tables are done and the change itself is put in *pass
    /// instead of being made: the samples are changed one by one, each by its value and
    /// position alone, so the pass run over bands of rows in turn changes the image as one
    /// run over all of it does. *pass stays empty when nothing is to change.
    bool Correct(CSplitImage& image, int32_t splitIndex, int32_t strategy, int32_t verbose,
                 tRowPass* pass = nullptr);
    /// The five routines over the along range start .. start + length - 1 (raw coordinates:
    /// rows of a vertical seam, columns of the horizontal one). The near side (left, above)
    /// receives the near share and the far side the far share of the modelled step.
    bool CorrectChannel(CSplitImage& image, int32_t start, int32_t length, const double offsets[4], bool horizontal,
                        int32_t verbose, tRowPass* pass = nullptr);
    /// A polynomial in the sample value, one for all channels. Orders 1 and 2 leave samples
    /// from the value where the polynomial crosses zero (or the default limit) alone; a zero
    /// crossing at 65535 or above is refused.
    bool CorrectValPoly(CSplitImage& image, int32_t start, int32_t length, bool horizontal, int32_t verbose,
                        const double* coef, int32_t order, tRowPass* pass = nullptr);
    /// A polynomial along the seam, one for all channels.
    bool CorrectYDiff(CSplitImage& image, int32_t start, int32_t length, bool horizontal, int32_t verbose,
                      const double* coef, int32_t order, tRowPass* pass = nullptr);
    /// A polynomial along the seam per channel.
    bool CorrectYChannel(CSplitImage& image, int32_t start, int32_t length, const sStitchModelFit models[4],
                         bool horizontal, int32_t verbose, tRowPass* pass = nullptr);
    /// A polynomial in the sample value per channel.
    bool CorrectChanPoly(CSplitImage& image, int32_t start, int32_t length, const sStitchModelFit models[4],
                         bool horizontal, int32_t verbose, tRowPass* pass = nullptr);
    /// Paints the samples either side of the seam from a split's four channel strips (one
    /// row per raw row pair, the eighth column the last sample before the seam and the ninth
    /// the first after it), 16 samples deep on each side. first is the strip's first raw row
    /// (vertical) or column (horizontal). False when a strip is missing or too narrow.
    bool MarkSplitSeam(const std::unique_ptr<CGenImage> stripImages[4], bool vertical, int32_t first = 0);

    /// The value and correction limits, with the results cleared; paints the test pattern
    /// under "testChanOfs".
    void Init();
    /// The largest pixel value that model index k takes into account.
    int32_t ValueLimit(int32_t k, int32_t ccdType, int32_t bSdCount, int32_t blackOffset) const;

    /// The strips across the vertical seam (columns fXmiddle + "SplitOfsX" - 2n, 4n wide):
    /// "Top" over the rows above fYmiddle and, when fYmiddle < fHeight, "Bot" below it. With
    /// stats, each strip is split into channel planes and stats gets 2 x 4 records (entry
    /// 4 i + c; entries of a missing strip stay empty). False (logged) when fYmiddle < 0 or a
    /// strip does not lie inside the image.
    bool ExtractVerticalRawStrips(std::vector<sStatValues>* stats);
    /// The first column of the vertical strips.
    int32_t VerticalStripLeft() const;
    bool ExtractVerticalRawStrips() override { return ExtractVerticalRawStrips(nullptr); }
    /// The strip across the horizontal seam: columns "SplitCropWidth" to the right edge,
    /// rows fYmiddle - 2n .. fYmiddle + 2n - 1. False (logged) when it does not fit.
    bool ExtractHorizontalRawStrips();

    /// The strategy of split index 0..2; -1 (logged) for another index.
    int32_t GetSplitStrategy(int32_t index) const;
    sSplitModelView GetSplitModel(int32_t index) const;
    /// Strategy 1 with four offsets: each offset of magnitude below 512 is stored; others
    /// (and NaN) are refused, logged, and make the result false. The strategy is stored
    /// whatever follows; a strategy other than 1 is false here.
    bool SetSplitStrategy(int32_t index, int32_t strategy, const double offsets[4]);
    /// Strategies 2 and 3 with one model, 4 and 5 with four: copied in (coefficients and
    /// all); false when an order is outside 0..2 or lacks coefficients. Another strategy is
    /// stored and false.
    bool SetSplitStrategy(int32_t index, int32_t strategy, const sStitchModelFit* models);

    /// Rescales the horizontal seam's Y models from channel-plane rows to raw rows.
    void ScaleHoriYModels();
    /// A synthetic step in fHoriStrip (debug key "TestHSplit").
    void FillTestPattern();
    /// Fills short all-rejected runs of a four-value-per-row 16-bit image with 9; returns the
    /// number of values set.
    static int32_t FillShortRejectGaps(int32_t minRun, CGenImage& image);
    /// A 16-bit image whose rows 1 .. height - 2 are the truncated mean of the signed 16-bit
    /// rows above, at and below; null when the image is not a valid 16-bit single-channel one.
    static std::unique_ptr<CGenImage> VerticalMean3(const CGenImage& image);
    /// Writes fit residuals as a csv dump, one row per x; true when a point was copied.
    bool DumpResiduals(const double* points, int32_t last, int32_t count, int32_t columns, const double* residuals,
                       const char* prefix) const;
    /// Per-channel statistics of the rectangle (x0, width, y0, height; a width or height of
    /// 0 or less means the whole image) of an interleaved 16-bit or double image, skipping
    /// samples equal to skip. With fractiles, the fraction's fractile of each channel. False,
    /// touching nothing, when the rectangle does not lie inside the image or the element
    /// type is neither.
    static bool ComputeRegionChannelStats(const CGenImage& image, std::vector<sStatValues>& stats, int32_t x0,
                                          int32_t width, int32_t y0, int32_t height, double fraction,
                                          std::vector<double>* fractiles, double skip);

    double fNoiseLevel = 0;
    double fRangeLimit = 0;
    double fSplitProbeValue = 32;
    double fMaxMseY = 0;
    double fMinMseGain = 0.9;
    double fMaxMseValue = 0;
    double fYPreferRatio = -1;
    double fMaxSdDiff = 0.5;
    double fMaxFiltSd = 30;
    double fNegligibleSdSum = 6;
    double fValPolyIqrMin = 20;
    double fValPolyIqrMinMax = 200;
    double fValPolyMinRange = 512;
    double fPolyDiffQuartMin = 6;
    double fPolyIqrMin = 16;
    double fPolyRangeMin = 64;
    double fYChannelConsistentThr = 6;
    int32_t fNVertSplits = 2;
    int32_t fHasHoriSplit = 0;
    int32_t fFunkySize = 5;
    int32_t fCorrLimit[kModelCount] = {};
    int32_t fValueLimit[kModelCount] = {};
    int32_t fMinFitPoints = 16;
    int32_t fMinHalfPoints = 16;
    int32_t fMinThirdPoints = 16;
    int32_t fMinAcceptRows = 8;
    int32_t fMinAcceptTotal = 32;
    int32_t fMinConsecutive = 8;
    bool fAllowYPoly = false;
    bool fAllowYChannel = false;
    bool fAllowAll = false;
    int32_t fSplitValueLimit = -32000;
    bool fUse284 = true;
    std::unique_ptr<CSplitImage> fHoriStrip;
    std::unique_ptr<CGenImage> fKeptStrip[kSplitCount][kChannelCount];
    std::unique_ptr<CGenImage> fHoriChannel[kChannelCount];
    double fSplitChannelOffset[kSplitCount][kChannelCount] = {};
    sStitchModelFit fSplitYModel[kSplitCount][5];
    sStitchModelFit fSplitValueModel[kSplitCount][5];
    int32_t fVertResampling = 1;
    std::unique_ptr<CSplitImage> fSplitStrip[2];
    std::unique_ptr<CGenImage> fSplitStripChannel[2][kChannelCount];
    int32_t fSplitStrategy[kSplitCount] = {};
    /// The raw buffer holds the "testChanOfs" pattern, or "forceFakeStitch" replaced the
    /// models by made-up steps: whatever is found in or applied to it is no recipe of the
    /// capture and must not be stored with it.
    bool fTestPatternPainted = false;

    // Model fitting and the choice of strategy. Statuses: 0 accepted, 1 too few points, 2
    // residual too large, 3 fit failed, 4 implausible, 5 negligible, 6 no gain over the
    // lower order, 7 not allowed.
    /// The Y polynomial of a block-mean profile (one double channel, or four interleaved).
    int32_t FitYModel(const CGenImage& profile, sStitchModelFit& model, const char* name);
    int32_t EvaluateYOrder(double mse, int32_t order, int32_t rows, const double* coef, sStitchModelFit& model);
    /// The value polynomial over count (1 or 4) channels' difference and side-mean profiles.
    int32_t FitValuePoly(const CGenImage* const* differences, const CGenImage* const* sideMeans,
                         sStitchModelFit& model, int32_t count, const char* name);
    int32_t EvaluateValueOrder(double mse, int32_t order, const double* coef, sStitchModelFit& model);
    /// -1 while the polynomial stays within the correction limit; else the first offending row
    /// (or value).
    int32_t CheckYSanity(int32_t order, const double* coef, int32_t rows) const;
    int32_t CheckOrderSanity(int32_t order, const double* coef) const;
    static bool ModelAcceptable(int32_t status, bool acceptNegligible);
    bool IsStrategyAllowed(int32_t strategy) const;
    /// The Y models of split index s from channel-plane block rows to raw rows.
    void RescaleYModels(int32_t s);
    /// Applies strategy m of split s to a copy of the strip and counts, per channel, the
    /// sample pairs across the seam that came closer (improved) or drew apart (worsened), and
    /// the summed gain in absolute difference. Pairs with a strip sample above the channel's
    /// limit are left out. False, improved all -1, when the strategy cannot be applied.
    bool VerifyModel(int32_t m, const CSplitImage& strip, int32_t s, int32_t improved[4], int32_t worsened[4],
                     double gain[4], const int32_t limits[4]);
    int32_t CompareStrategies(const int32_t yStatus[4], int32_t yCombinedStatus, const int32_t valueStatus[4],
                              int32_t valueCombinedStatus, const int32_t improved[6][4], const int32_t worsened[6][4],
                              const double gain[6][4], int32_t s, int32_t profileLength);

    // The detection's work images.
    /// Per row, 8 int16 columns: the rise-minus-fall count of the left columns of each plane
    /// (0..3), then of the right ones (4..7).
    std::unique_ptr<CGenImage> BuildRamp(const std::unique_ptr<CGenImage> planes[4], int32_t width,
                                         int32_t split) const;
    /// Per row the left and right sums of the four channels, smoothed over three rows.
    std::unique_ptr<CGenImage> BuildSumRamp(const CGenImage& ramp) const;
    /// The row filter: rows not to be trusted become 65535 in the planes. True when the four
    /// accepted-row counts add up to at least fMinAcceptTotal.
    bool ValueSdDiffFilter(double sdLimit, double rangeLimit, double sdDiffLimit, std::unique_ptr<CGenImage> planes[4],
                           int32_t s, int32_t border, int32_t width, int32_t split, int32_t pass,
                           const int32_t valueLimits[4], const CGenImage* sumRamp, int32_t accepted[4],
                           CGenImage* codesOut = nullptr);
    /// Per row (left mean, right mean) as two doubles; 65535 for both where a side is not
    /// sound. Null when the row range is empty or leaves the plane.
    static std::unique_ptr<CGenImage> ComputeSideMeans(const CGenImage& plane, int32_t leftStart, int32_t leftCount,
                                                       int32_t rightCount, int32_t rowStart, int32_t rowCount,
                                                       double rangeLimit, double sdLimit, uint16_t skip);
    /// Left minus right per row; 65535 where either is.
    static std::unique_ptr<CGenImage> DiffProfile(const CGenImage& sideMeans);
    /// The mean of every block of size rows of a one-column double profile (the last partial
    /// block taken as the last size rows); 65535 for a block that is not sound. Null for fewer
    /// rows than a block.
    static std::unique_ptr<CGenImage> BlockMeans(const CGenImage& profile, int32_t size, int32_t rowStart,
                                                 int32_t rowCount, double sdLimit, double rangeLimit);

    /// "Mn=%g/%g Diff=%g Sd=%g/%g " of the first and second half of a plane's columns (or
    /// rows): means, their difference and the SDs; empty when the halves give no statistics.
    static std::string HalvesStatText(const CGenImage& plane, bool rows);

private:
    /// The horizontal seam: its strip corrected by the vertical models, then measured.
    void DetectHorizontal(double blackSd);
    /// The detection of one seam over its four channel planes (transposed for the horizontal
    /// one, so that the seam runs down the columns in both): false when its filter fails.
    bool DetectSeam(int32_t s, std::unique_ptr<CGenImage> planes[4], double sdLimit, const char* splitName);
    void PaintChannelOffsetPattern();
    /// Cuts the vertical strips anew and logs (and under "DumpStitch" dumps) the left and
    /// right halves of their channel planes; the strips are released again.
    void LogVerticalStripStats(const char* title);
};

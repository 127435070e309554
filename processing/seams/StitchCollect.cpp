/*
 * Measures the step across the seam column row by row and marks which rows may feed the model
 * fits. The constructor places the windows and reads the headroom limits; it and SetBackLimits
 * then run ComputeValueLimits, which derives the thresholds per model and clears earlier results,
 * so both belong before collection. CollectData reduces each usable row to trimmed means of a
 * left, a centre and a right window and clears the accept flags of rows that fail the model's
 * tests. CacheWindowSamples can reduce the Bayer rows beforehand for several models, while
 * CollectSinglePixels compares just two pixels on each side.
 */
#include "processing/seams/StitchCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/Statistics.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The blackSd value above which the channel spread threshold no longer follows it.
constexpr double kBlackSdForSpreadThr = 2248;

/// The trimmed mean and deviation of one window colour: the smallest and the largest sample
/// are left out; with fewer than three samples the mean is 0 and the deviation -1.
struct sTrimmed {
    double mean = 0;
    double sd = -1;
};

// Works from running sums, so the samples need no sorting. For 10, 12, 14 and 100 the sum is 136
// and the sum of squares 10440; without 10 and 100 two samples are left with mean 13, variance 340
// / 2 - 169 = 1 and deviation 1.
sTrimmed Trim(double sum, double sumSq, double lo, double hi, int32_t count)
{
    sTrimmed out;
    const int32_t kept = count - 2;
    // One or two samples leave nothing after trimming, and the division below would be by zero or
    // a negative count.
    if (kept < 1)
        return out;
    out.mean = (sum - lo - hi) / kept;
    const double variance = (sumSq - lo * lo - hi * hi) / kept - out.mean * out.mean;
    // Equal samples can give a variance slightly below zero through rounding, and its square root
    // would be NaN.
    out.sd = variance < 0 ? 0.0 : std::sqrt(variance);
    return out;
}

/// The samples of a window from column start, every step columns, count of them.
sTrimmed TrimWindow(const uint16_t* row, int32_t start, int32_t step, int32_t count)
{
    // The starting extremes lie just outside the 16-bit range, so the first sample replaces both.
    double sum = 0, sumSq = 0, lo = 65536, hi = -1;
    for (int32_t i = 0; i < count; ++i) {
        const double v = row[start + i * step];
        sum += v;
        sumSq += v * v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return Trim(sum, sumSq, lo, hi, count);
}

/// The test results of one colour of one row.
struct sColourTests {
    bool value = false;       // failed the value test
    bool difference = false;  // failed the difference test
    bool deviation = false;   // failed the deviation test
    bool centreStep = false;  // failed the centre-step test
    // True unless the centre window's deviation exceeds those of both side windows.
    bool quiet = false;
    // Strict comparisons of the left, centre and right means: two equal neighbours make the row
    // neither falling nor rising.
    bool falling = false;
    bool rising = false;
};

/// The counters of one channel in the collection table.
struct sChannelCounts {
    int32_t accepted = 0;
    int32_t rejected = 0;
    int32_t value = 0;
    int32_t difference = 0;
    int32_t deviation = 0;
    // Samples dropped by the ramp test, including those of neighbouring rows swept out with the
    // ramp row.
    int32_t ramp = 0;
    int32_t centreStep = 0;
};

/// A data file appended to beside the stitch log; closed when it goes.
struct sDataFile {
    std::FILE* file = nullptr;
    ~sDataFile()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

}  // namespace

CStitchCorrection::CStitchCorrection(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase,
                                     const std::vector<double>& blackSd, double sensorTemperature, double isoGain,
                                     int32_t blackOffset, int32_t ccdType, bool markStitch)
    : CSplitBase(buffer, width, height, bayerPhase, blackSd, sensorTemperature, isoGain, blackOffset, ccdType,
                 markStitch)
{
    fLimChan = seams::KeyInt("StitchLimChan", fCatalogueRowRange ? 805 : 256);
    fLimLin = seams::KeyInt("StitchLimLin", 2048);
    fLimY = seams::KeyInt("StitchLimY", fCatalogueRowRange ? 805 : 512);
    fIsleRelMeanThr = seams::KeyValue("IsleRelMeanThr", 0.01);
    fSdFloor = 100.0;
    // The two bounds are reciprocal, so the ratio test treats a noisier left side like a noisier
    // right side: 0.5 to 2 with topline blooming, about 0.67 to 1.5 otherwise.
    fSdRatioMax = fToplineBlooming ? 2.0 : 1.5;
    fSdRatioMin = 1 / fSdRatioMax;
    fPolyProbeValue = std::max(double(fMaxBlackSd), 32.0);
    fMaxChannelPValue = 0.002;
    fMaxMseLinear = seams::KeyValue("StitchMaxMseLinear", 0);

    // The sample count and the seam column come from debug keys: the window columns are
    // formed in 64 bits and held to the int32 range, where they can only lie outside the image.
    auto column = [](int64_t x) { return int32_t(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); };
    const int64_t n = fNSamplesColorSide;
    // A side window holds n samples of each of two interleaved colours, hence 2n columns. With the
    // seam at 1000 and n = 10 the left window is 980 to 999 and the right one 1000 to 1019, both
    // ends included.
    fXLeftStart = column(int64_t(fXmiddle) - 2 * n);
    fXLeftEnd = column(int64_t(fXmiddle) - 1);
    fXRightStart = fXmiddle;
    fXRightEnd = column(int64_t(fXmiddle) + 2 * n - 1);
    // The correction covers whole rows, not just the windows, so its columns are held to the
    // image; a seam outside the image leaves one side empty.
    fCorrRightStart = std::max(fXmiddle, 0);
    fCorrLeftEnd = std::min(fXmiddle, fWidth) - 1;
    if (fLogFile) {
        CStitchLog::Printf("Xmiddle=%5d YactiveBayerStart=%5d YactiveBayerEnd=%5d, width=%5d, height=%5d\n", fXmiddle,
                           fYactiveBayerStart, fYactiveBayerEnd, fWidth, fHeight);
        CStitchLog::Printf("XRightStart=%5d\n", fXRightStart);
    }
    // Must follow the headroom settings above, from which the value limits are computed.
    ComputeValueLimits();
}

CStitchCorrection::~CStitchCorrection() = default;

// The given limits serve as defaults for the debug keys. The recomputation also drops the row
// tables and the chosen strategy, so a call after detection discards its results and invalidates
// pointers into those tables.
bool CStitchCorrection::SetBackLimits(const sStitchBackLimits& limits)
{
    fLimChan = seams::KeyInt("StitchLimChan", limits.limChan);
    fLimLin = seams::KeyInt("StitchLimLin", limits.limLin);
    fLimY = seams::KeyInt("StitchLimY", limits.limY);
    ComputeValueLimits();
    return true;
}

void CStitchCorrection::ComputeValueLimits()
{
    // Rounded down to an even count so that rows can be handled in Bayer pairs: 3001 rows give
    // 3000, and the last one is not examined.
    fRowCount = std::max(fHeight, 0) & ~1;
    // The active end is inclusive while fRowEnd is exclusive, hence the added one.
    fRowEnd = std::min(fYactiveBayerEnd + 1, fRowCount);
    fYModel.Reset();
    fValueModel.Reset();
    for (int32_t m = 0; m < kModels; ++m) {
        fAllRowStats[m] = sStitchChannelStats();
        fAcceptedStats[m] = sStitchChannelStats();
    }
    fStitchStrategy = eNoCorrection;
    // The largest raw value that stays within 16 bits after the gain: a gain of 2 gives 32767.
    fValueMax = 65536 / fIsoGain - 1;
    // Three times the black deviation, held to 20 to 100: a deviation of 5 gives 20, 30 gives 90
    // and 50 gives 100.
    fSeamTolerance = std::clamp(3.0 * fMaxBlackSd, 20.0, 100.0);
    fValueLimit[0] = 0;
    fValueLimit[eChannelOffset] = fBlackOffset + fLimChan;
    fValueLimit[eGlobalNOrder] = fBlackOffset + fLimLin;
    fValueLimit[eYCorrection] = fBlackOffset + fLimY;
    // Taken before the topline blooming branch below raises the value limit, so the blend limit
    // keeps the ordinary headroom.
    fValueBlendLimit = fValueLimit[eGlobalNOrder];
    fValueBlendLimitSq = fValueBlendLimit * fValueBlendLimit;

    fDiffLimit[0] = 0;
    fDiffLimit[eChannelOffset] = 64;
    fDiffLimit[eGlobalNOrder] = fToplineBlooming ? 256 : 64;
    fDiffLimit[eYCorrection] = 64;
    // Noisy sensors need a wider difference limit, or noise alone would reject their rows. A black
    // deviation of 50 raises a limit of 64 to 100, while one of 256 stays; the noise part stops at
    // 128.
    const int32_t noiseLimit = std::min(2 * fMaxBlackSd, 128);
    for (int32_t m = 1; m < kModels; ++m)
        fDiffLimit[m] = std::max(fDiffLimit[m], noiseLimit);
    // Read after the noise adjustment, so a debug key can also set a limit below the noise level.
    fDiffLimit[eChannelOffset] = seams::KeyInt("StitchCorrLimchan", fDiffLimit[eChannelOffset]);
    fDiffLimit[eGlobalNOrder] = seams::KeyInt("StitchCorrLimLin", fDiffLimit[eGlobalNOrder]);
    fDiffLimit[eYCorrection] = seams::KeyInt("StitchCorrLimY", fDiffLimit[eYCorrection]);

    std::fill(std::begin(fChannelOffsetLeft), std::end(fChannelOffsetLeft), 0.0);
    std::fill(std::begin(fChannelOffsetRight), std::end(fChannelOffsetRight), 0.0);
    // Images with fewer than 64 rows get a window as tall as the image.
    fWindowRows = std::min(fRowCount, kMaxWindowRows);
    fHalfWindowRows = fWindowRows / 2;
    for (int32_t m = 0; m < kModels; ++m) {
        fRowData[m].reset();
        fRowStat[m].reset();
    }
    fMinQualityRatio[0] = -1;
    fMinQualityRatio[1] = 0.94;
    fMinQualityRatio[2] = 1.0;
    fMinQualityRatio[3] = 1.0;

    if (fToplineBlooming) {
        fSeamTolerance = std::max(fSeamTolerance, 100.0);
        fValueLimit[eGlobalNOrder] = fBlackOffset + 16384;
        if (fLogStitch > 0)
            DebugTrace("Warning! ToplineBlooming -> Stitch fValueLimit[eGlobalNOrder]=%d", fValueLimit[eGlobalNOrder]);
    }

    fDiffMeanDiffThr = 24;
    // The threshold follows one eighth of the first black deviation between 24 and 281: a
    // deviation of 800 gives 100, while 100 would give 12.5 and so stays at 24. From 2248 upward
    // it is 24 again.
    if (!fBlackSd.empty() && fBlackSd[0] < kBlackSdForSpreadThr && fBlackSd[0] / 8 > 24)
        fDiffMeanDiffThr = fBlackSd[0] / 8;
    fDiffMeanDiffThr = seams::KeyValue("DiffmeandiffTHR", fDiffMeanDiffThr);
}

// A start beyond the collected rows yields fRowCount. Callers also raise their end row to at least
// this value, so an inverted range becomes an empty one.
int32_t CStitchCorrection::BayerStart() const
{
    return std::clamp(fYactiveBayerStart, 0, fRowCount);
}

// Fills rowData, which must hold fRowCount records, using the value and difference limits of the
// given model. The accept flags start from the row's position and are afterwards only cleared.
// Returns false on bad arguments or when too few samples survive.
bool CStitchCorrection::CollectData(sStitchRowData* rowData, int32_t model)
{
    if (rowData == nullptr || model < 1 || model >= kModels || fSplitImage == nullptr || !WindowsInsideImage())
        return false;
    const int32_t n = fNSamplesColorSide;
    // The centre window takes n columns from each side of the seam. Its index k names the same
    // colour as in the side windows when n is even.
    const int32_t centreStart = fXmiddle - n;
    const double s0 = fMaxBlackSd;
    const bool outside = model == eGlobalNOrder && fCatalogueRowRange;
    const int32_t bayerStart = BayerStart();
    const int32_t bayerEnd = std::max(fRowEnd, bayerStart);
    // Sensors with rows outside the Bayer area read their last four rows in the same way as
    // the rows above it; the rows between the Bayer end and those four hold nothing usable.
    const int32_t tailStart = std::max(bayerEnd, fRowCount - 4);

    std::unique_ptr<CGenImage> dump;
    // Each dump row holds the left window and then the right one, 2n columns apiece. Rows that are
    // not visited stay zero.
    if (model == eGlobalNOrder && fDumpStitch && fRowCount > 0)
        dump = std::make_unique<CGenImage>(4 * n, fRowCount, 1, 1, CGenImage::kZeroed, nullptr);
    CStatistics<double> leftMean("leftmean");
    CStatistics<double> rightMean("rightmean");
    sDataFile data;
    if (fLogStitch >= 4) {
        const std::string folder = CGenImage::GetDumpFolder();
        if (!folder.empty())
            data.file = std::fopen((folder + "StitchData_TRunk.txt").c_str(), "a+");
        if (model == eYCorrection && data.file != nullptr)
            std::fprintf(data.file, "%5s %10s %10s %10s\n", "Y", "Left", "Right", "Diff");
    }

    // Flags are set for the whole table before any test, because a ramp also clears rows further
    // down; setting them row by row would accept those again.
    for (int32_t y = 0; y < fRowCount; ++y) {
        const uint8_t flag = y >= bayerStart && y < bayerEnd ? 1 : (outside && (y < bayerStart || y >= tailStart));
        rowData[y].accept[0] = rowData[y].accept[1] = flag;
    }

    sChannelCounts counts[4];
    // Bayer channel of column index k in row y, used for the counters. With an even window start
    // and phase 0, row 0 gives channels 0 and 1, and row 1 gives 2 and 3.
    auto channelOf = [&](int32_t k, int32_t y) {
        return (((fXLeftStart + k) & 1) + 2 * y + fSplitImage->GetBayerPhase()) & 3;
    };
    auto dumpRow = [&](int32_t y, const uint16_t* row) {
        if (dump == nullptr)
            return;
        uint16_t* out = reinterpret_cast<uint16_t*>(dump->GetRow(y));
        std::copy(row + fXLeftStart, row + fXLeftStart + 2 * n, out);
        std::copy(row + fXRightStart, row + fXRightStart + 2 * n, out + 2 * n);
    };
    // The non-Bayer rows: all 2n pixels of each window form one sample set.
    auto singleSet = [&](int32_t y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(y));
        const sTrimmed left = TrimWindow(row, fXLeftStart, 1, 2 * n);
        const sTrimmed centre = TrimWindow(row, centreStart, 1, 2 * n);
        const sTrimmed right = TrimWindow(row, fXRightStart, 1, 2 * n);
        sStitchRowData& r = rowData[y];
        r.meanLeft[0] = left.mean;
        r.meanCentre[0] = centre.mean;
        r.diff[0] = left.mean - right.mean;
        r.sdLeft[0] = left.sd;
        r.sdCentre[0] = centre.sd;
        r.sdRight[0] = right.sd;
        const double L = left.mean, C = centre.mean, R = right.mean;
        const double sL = left.sd, sC = centre.sd, sR = right.sd;
        // A tenth of the mean level, but at least the floor: sides at 3000 allow a deviation of
        // 300, sides at 500 allow 100.
        const double T = std::max(fSdFloor, 0.1 * (L + R) / 2);
        // Adding the black deviation to both sides keeps small deviations from giving extreme
        // ratios: 10 against 4 is 2.5, but with 20 added it is 30 / 24 = 1.25 and passes.
        const double ratio = (sL + s0) / (sR + s0);
        const bool quiet = !(sC > sL && sC > sR);
        // Besides the limits, a centre that does not lie between the sides fails in two cases. A
        // peak or dip of at least s0 on both flanks fails, such as 500, 540, 510 with s0 = 20; a
        // smaller excursion fails when the centre is quiet.
        const bool failed = L > fValueLimit[model] || R > fValueLimit[model] ||
                            std::fabs(L - R) > fDiffLimit[model] ||
                            !(sL <= T && sR <= T && std::fabs(sL - sR) <= T && fSdRatioMin <= ratio &&
                              ratio <= fSdRatioMax) ||
                            ((L - C >= s0 || C - R >= s0) && (C - R <= -s0 || L - C <= -s0)) ||
                            ((C < std::min(L, R) || C > std::max(L, R)) && quiet);
        if (failed) {
            r.accept[0] = r.accept[1] = 0;
            ++counts[3].rejected;
        } else {
            ++counts[3].accepted;
        }
        dumpRow(y, row);
    };

    if (outside)
        for (int32_t y = 0; y < bayerStart; ++y)
            singleSet(y);

    // Quiet, falling and rising of both colours in the two Bayer rows before this one.
    sColourTests history[2][2];
    int32_t bayerRowsSeen = 0;
    // A filled cache has one entry per row; otherwise the windows are reduced here with the same
    // result. The cached values stand for the pixels at caching time, so they must not outlive a
    // change to the buffer or the windows.
    const bool cached = fWindowSamples.size() == size_t(fRowCount);
    for (int32_t y = bayerStart; y < bayerEnd; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(y));
        sStitchRowData& r = rowData[y];
        sTrimmed left[2], centre[2], right[2];
        for (int32_t k = 0; k < 2; ++k) {
            if (cached) {
                const sWindowSamples& w = fWindowSamples[size_t(y)];
                left[k] = {w.mean[0][k], w.sd[0][k]};
                centre[k] = {w.mean[1][k], w.sd[1][k]};
                right[k] = {w.mean[2][k], w.sd[2][k]};
            } else {
                left[k] = TrimWindow(row, fXLeftStart + k, 2, n);
                centre[k] = TrimWindow(row, centreStart + k, 2, n);
                right[k] = TrimWindow(row, fXRightStart + k, 2, n);
            }
            r.meanLeft[k] = left[k].mean;
            r.meanCentre[k] = centre[k].mean;
            r.diff[k] = left[k].mean - right[k].mean;
            r.sdLeft[k] = left[k].sd;
            r.sdCentre[k] = centre[k].sd;
            r.sdRight[k] = right[k].sd;
        }
        leftMean.CollectStat(left[0].mean);
        rightMean.CollectStat(right[0].mean);
        if (model == eYCorrection && data.file != nullptr)
            std::fprintf(data.file, "%5d %10g %10g %10g\n", y, left[0].mean, right[0].mean,
                         left[0].mean - right[0].mean);

        // Both colours are tested before either is judged, because most failures of one colour
        // reject the other too.
        sColourTests tests[2];
        for (int32_t k = 0; k < 2; ++k) {
            const double L = left[k].mean, C = centre[k].mean, R = right[k].mean;
            const double sL = left[k].sd, sC = centre[k].sd, sR = right[k].sd;
            const double T = std::max(fSdFloor, 0.1 * (L + R) / 2);
            const double ratio = (sL + s0) / (sR + s0);
            sColourTests& t = tests[k];
            t.value = L > fValueLimit[model] || R > fValueLimit[model];
            t.difference = std::fabs(L - R) > fDiffLimit[model];
            t.deviation = !(sL <= T && sR <= T && std::fabs(sL - sR) <= T && fSdRatioMin <= ratio &&
                            ratio <= fSdRatioMax);
            t.centreStep = (L - C >= s0 || C - R >= s0) && (C - R <= -s0 || L - C <= -s0);
            t.quiet = !(sC > sL && sC > sR);
            t.falling = L > C && C > R;
            t.rising = L < C && C < R;
        }
        bool ramp = false;
        // A steady slope across the seam looks like a seam step but belongs to the picture. It
        // counts as a ramp when both colours slope the same way in this row and the one before,
        // and the centre is quiet in these two and the row before them.
        if (bayerRowsSeen >= 2) {
            bool quiet = true;
            for (int32_t k = 0; k < 2; ++k)
                quiet = quiet && tests[k].quiet && history[0][k].quiet && history[1][k].quiet;
            const bool falling =
                tests[0].falling && tests[1].falling && history[0][0].falling && history[0][1].falling;
            const bool rising = tests[0].rising && tests[1].rising && history[0][0].rising && history[0][1].rising;
            ramp = quiet && (falling || rising);
        }
        // The older row must be moved before the newer one is overwritten. Rejected rows enter the
        // history as well.
        history[1][0] = history[0][0];
        history[1][1] = history[0][1];
        history[0][0] = tests[0];
        history[0][1] = tests[1];
        ++bayerRowsSeen;

        // A sample failing several tests is counted under each, so these columns need not add up
        // to the rejected total.
        for (int32_t k = 0; k < 2; ++k) {
            sChannelCounts& c = counts[channelOf(k, y)];
            c.value += tests[k].value;
            c.difference += tests[k].difference;
            c.deviation += tests[k].deviation;
            c.centreStep += tests[k].centreStep;
        }
        if (ramp) {
            for (int32_t k = 0; k < 2; ++k) {
                sChannelCounts& c = counts[channelOf(k, y)];
                if (r.accept[k] != 0)
                    ++c.rejected;
                r.accept[k] = 0;
                ++c.ramp;
            }
            if (fHalfWindowRows >= 4) {
                // A full half window of 32 rows clears 15 rows on either side, since the slope
                // probably affects them too. The guards keep the row index from going negative or
                // past the Bayer end.
                for (int32_t j = 1; j <= fHalfWindowRows / 2 - 1; ++j) {
                    for (const int32_t other : {y - j, y + j}) {
                        if ((other < y && j >= y) || (other > y && other >= bayerEnd))
                            continue;
                        for (int32_t k = 0; k < 2; ++k) {
                            if (rowData[other].accept[k] == 0)
                                continue;
                            rowData[other].accept[k] = 0;
                            sChannelCounts& c = counts[channelOf(k, other)];
                            ++c.ramp;
                            // Earlier rows were already counted as accepted; later ones have not
                            // been counted yet, and their cleared flag keeps them out.
                            if (other < y)
                                --c.accepted;
                        }
                    }
                }
            }
        } else {
            for (int32_t k = 0; k < 2; ++k) {
                // A centre step rejects its own colour alone; a value, difference or deviation
                // failure in either colour rejects both.
                const bool rejected = tests[k].centreStep || tests[0].value || tests[1].value ||
                                      tests[0].difference || tests[1].difference || tests[0].deviation ||
                                      tests[1].deviation;
                sChannelCounts& c = counts[channelOf(k, y)];
                if (rejected) {
                    r.accept[k] = 0;
                    ++c.rejected;
                } else if (r.accept[k] != 0) {
                    ++c.accepted;
                }
            }
        }
        dumpRow(y, row);
    }

    if (outside)
        for (int32_t y = tailStart; y < fRowCount; ++y)
            singleSet(y);

    if (dump != nullptr)
        dump->DumpRaw("stitchArea");
    if (data.file != nullptr) {
        char line[256];
        leftMean.FormatStat(line, false);
        std::fputs(line, data.file);
        rightMean.FormatStat(line, false);
        std::fputs(line, data.file);
    }
    int32_t accepted = 0;
    for (const sChannelCounts& c : counts)
        accepted += c.accepted;
    if (fLogFile) {
        CStitchLog::Printf("CollectData: %8s %8s %8s %8s %8s %8s %8s %8s\n", "Accept", "Reject", "RejVal", "RejDiff",
                           "RejVar", "RejSal", "RjMidExt", "Total");
        for (int32_t c = 0; c < 4; ++c) {
            const sChannelCounts& s = counts[c];
            CStitchLog::Printf("%11s: %8d %8d %8d %8d %8d %8d %8d %8d\n", fSplitImage->GetChannelName(c), s.accepted,
                               s.rejected, s.value, s.difference, s.deviation, s.ramp, s.centreStep,
                               s.accepted + s.rejected);
        }
    }
    // Counts samples, not rows: a Bayer row gives up to two and a row outside the Bayer area one.
    // Eight full Bayer rows give 16 and are too few; nine suffice.
    return accepted > 16;
}

// Any early return leaves the cache empty, and CollectData then reduces the windows itself.
// Entries outside the Bayer rows stay zero and are not read.
void CStitchCorrection::CacheWindowSamples()
{
    fWindowSamples.clear();
    if (fSplitImage == nullptr || !WindowsInsideImage() || fNSamplesColorSide < 2)
        return;
    const int32_t n = fNSamplesColorSide;
    const int32_t starts[3] = {fXLeftStart, fXmiddle - n, fXRightStart};
    fWindowSamples.resize(size_t(fRowCount));
    // Rows lie far apart in the buffer: fetch a few rows ahead so that their windows are
    // on their way while this row is reduced.
    constexpr int32_t kAhead = 8;
    const int32_t bayerEnd = std::max(fRowEnd, BayerStart());
    for (int32_t y = BayerStart(); y < bayerEnd; ++y) {
        // The check keeps the look-ahead row inside the range. Both outer ends of the windows are
        // fetched because they may lie in different cache lines; the fetch is a hint and changes
        // no result.
        if (y + kAhead < bayerEnd) {
            const uint16_t* ahead = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(y + kAhead));
            __builtin_prefetch(ahead + fXLeftStart);
            __builtin_prefetch(ahead + fXRightEnd);
        }
        const uint16_t* row = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(y));
        sWindowSamples& w = fWindowSamples[size_t(y)];
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t k = 0; k < 2; ++k) {
                const sTrimmed t = TrimWindow(row, starts[i] + k, 2, n);
                w.mean[i][k] = t.mean;
                w.sd[i][k] = t.sd;
            }
    }
}

// Uses the last two columns left of the seam and the first two right of it, one per colour. With
// no window there is no spread to test, so the deviations are 0 and the difference limit of the
// polynomial value model is the sole test.
bool CStitchCorrection::CollectSinglePixels(sStitchRowData* rowData)
{
    if (rowData == nullptr || fSplitImage == nullptr || !WindowsInsideImage())
        return false;
    const int32_t bayerStart = BayerStart();
    const int32_t bayerEnd = std::max(fRowEnd, bayerStart);
    for (int32_t y = 0; y < fRowCount; ++y) {
        const uint8_t flag = y >= bayerStart && y < bayerEnd ? 1 : 0;
        rowData[y].accept[0] = rowData[y].accept[1] = flag;
    }
    int32_t accepted = 0;
    const int32_t x = fXRightStart;
    for (int32_t y = bayerStart; y < bayerEnd; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(y));
        sStitchRowData& r = rowData[y];
        const double L[2] = {double(row[x - 2]), double(row[x - 1])};
        const double R[2] = {double(row[x]), double(row[x + 1])};
        bool rejected = false;
        for (int32_t k = 0; k < 2; ++k) {
            r.meanLeft[k] = L[k];
            r.meanCentre[k] = (L[k] + R[k]) / 2;
            r.diff[k] = L[k] - R[k];
            r.sdLeft[k] = r.sdCentre[k] = r.sdRight[k] = 0;
            // One colour over the limit rejects the row for both: with a limit of 64, differences
            // of 10 and 80 drop both samples.
            rejected = rejected || std::fabs(L[k] - R[k]) > fDiffLimit[eGlobalNOrder];
        }
        if (rejected) {
            r.accept[0] = r.accept[1] = 0;
            continue;
        }
        accepted += (r.accept[0] != 0) + (r.accept[1] != 0);
    }
    return accepted > 16;
}

// Gathers the whole table in one string and appends it to the log in a single call, one line per
// pair of rows.
void CStitchCorrection::PrintRowTable(const sStitchRowData* rowData, const sStitchRowStat* rowStat) const
{
    if (!fLogFile || rowData == nullptr || rowStat == nullptr)
        return;
    std::string table;
    char line[CDebugManager::kLineBufferSize];
    std::snprintf(line, sizeof line, "%5s\t%5s %5s %5s %5s %5s\t%5s %5s %5s %5s %5s\t", "y", "leftR", "diffR", "ValR",
                  "wdifR", "AccR", "lefG1", "difG1", "ValG1", "wdfG1", "AccG1");
    table += line;
    std::snprintf(line, sizeof line, "%5s %5s %5s %5s %5s\t%5s %5s %5s %5s %5s\t", "lefG2", "difG2", "ValG2", "wdiG2",
                  "AccG2", "leftB", "diffB", "ValB", "wdifB", "AccB");
    table += line;
    table += "\n";
    const int32_t red = fRedColumnIndex, other = fOtherColumnIndex;
    for (int32_t y = 0; y + 1 < fRowCount; y += 2) {
        const sStitchRowStat& s0 = rowStat[y];
        const sStitchRowStat& s1 = rowStat[y + 1];
        // A pair is printed when all four windows have a positive count. A negated count, which
        // marks disagreement of mean and median, hides the pair as well.
        if (!(s0.acceptCount[0] > 0 && s0.acceptCount[1] > 0 && s1.acceptCount[0] > 0 && s1.acceptCount[1] > 0))
            continue;
        const sStitchRowData& d0 = rowData[y];
        const sStitchRowData& d1 = rowData[y + 1];
        std::snprintf(line, sizeof line, "%5d\t%5.0f %5.1f %3s %5.1f %5d\t%5.0f %5.1f %3s %5.1f %5d\t", y,
                      d0.meanLeft[red], d0.diff[red], d0.accept[red] ? "V" : "R", s0.windowDiff[red],
                      s0.acceptCount[red], d0.meanLeft[other], d0.diff[other], d0.accept[other] ? "V" : "R",
                      s0.windowDiff[other], s0.acceptCount[other]);
        table += line;
        // In the second row of a pair the red column holds G2 and the other column holds B, which
        // matches the order of the heading.
        std::snprintf(line, sizeof line, "%5.0f %5.1f %3s %5.1f %5d\t%5.0f %5.1f %3s %5.1f %5d\t", d1.meanLeft[red],
                      d1.diff[red], d1.accept[red] ? "V" : "R", s1.windowDiff[red], s1.acceptCount[red],
                      d1.meanLeft[other], d1.diff[other], d1.accept[other] ? "V" : "R", s1.windowDiff[other],
                      s1.acceptCount[other]);
        table += line;
        table += "\n";
    }
    CStitchLog::Append(table);
}

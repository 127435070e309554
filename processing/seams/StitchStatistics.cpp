/*
 * Measures the step between the levels left and right of a seam and decides which rows are fit to
 * measure it. AnalyseSamples takes each model through a fixed order: ComputeChannelStats over all
 * rows, ComputeWindowStats for sliding means, medians and windowDiff, FilterWindow to reject rows,
 * then ComputeChannelStats again over what is left. The steps share the sStitchRowStat array,
 * where a positive acceptCount marks an accepted row and column and a zero or negative one a
 * rejected entry. GetWindowTolerance reads fAllRowStats, so the first step has to come before the
 * window step.
 */
#include "processing/seams/StitchCorrection.h"

#include "core/foundation/DebugManager.h"
#include "processing/hotpixels/MedianNetworks.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Marks a channel or window without samples.
constexpr double kNoSamples = 65536;

// The variance is the mean of the squares minus the square of the mean: for 1 and 3 it is 10 / 2 -
// 2 * 2 = 1. n must be above 0, since 0 / 0 would give NaN.
double PopulationSd(double sum, double sumSq, double n)
{
    const double mean = sum / n;
    const double variance = sumSq / n - mean * mean;
    // Rounding can push the variance of nearly equal values slightly below 0, and its square root
    // would be NaN.
    return variance < 0 ? 0.0 : std::sqrt(variance);
}

/// The sums of one channel in ComputeChannelStats.
struct sChannelSums {
    // L and R are the levels of the two sides, D their difference and A their average, each with
    // its sum of squares for PopulationSd.
    int32_t n = 0;
    double sumL = 0, sumL2 = 0, sumR = 0, sumR2 = 0, sumD = 0, sumD2 = 0, sumA = 0, sumA2 = 0;
};

/// The entries from .. to - 1 of a window channel's buffer, kept sorted while the window
/// slides: each step takes the leaving entries out and puts the entering ones in, so the
/// exact median of the oldest entries costs a few moves instead of a selection per row.
class CSortedEntries {
public:
    /// The median (rank m / 2) of entries start .. start + m - 1 of values, m odd.
    double Median(const std::vector<double>& values, int32_t start, int32_t m)
    {
        // m must be at least 1. Entries already taken in must keep their values in the buffer,
        // because Remove finds a leaving entry by value.
        const int32_t end = start + m;
        // The slide moves the front forward, so a start before fFrom or past fTo needs a fresh
        // sort.
        if (start < fFrom || start > fTo)
            Rebuild(values, start, end);
        // A failed Remove ends in Rebuild, which sets both bounds to the wanted range and so ends
        // this loop and skips the next two.
        while (fFrom < start)
            if (!Remove(values[size_t(fFrom++)]))
                Rebuild(values, start, end);
        while (fTo > end)
            if (!Remove(values[size_t(--fTo)]))
                Rebuild(values, start, end);
        while (fTo < end) {
            const double v = values[size_t(fTo++)];
            fSorted.insert(std::upper_bound(fSorted.begin(), fSorted.end(), v), v);
        }
        // With m = 5 this is index 2, which has two entries on each side.
        return fSorted[size_t(m / 2)];
    }

private:
    void Rebuild(const std::vector<double>& values, int32_t start, int32_t end)
    {
        fSorted.assign(values.begin() + start, values.begin() + end);
        std::sort(fSorted.begin(), fSorted.end());
        fFrom = start;
        fTo = end;
    }
    bool Remove(double v)
    {
        // Of several equal values one copy is erased, so the duplicates still inside the window
        // stay.
        const auto at = std::lower_bound(fSorted.begin(), fSorted.end(), v);
        if (at == fSorted.end() || *at != v)
            return false;
        fSorted.erase(at);
        return true;
    }

    // Holds the entries fFrom .. fTo - 1 in rising order; it starts empty with both bounds at 0.
    std::vector<double> fSorted;
    int32_t fFrom = 0, fTo = 0;
};

/// One of the four window channels of ComputeWindowStats: the L and R values of its samples
/// in order, the window as the entries start .. end - 1, and the running sums of its flagged
/// samples.
struct sWindowChannel {
    std::vector<double> left, right;
    CSortedEntries sortedLeft, sortedRight;
    int32_t start = 0, end = 0;
    double sumL = 0, sumR = 0;
    int32_t n = 0;
    void Append(double l, double r)
    {
        // The buffers keep the size ComputeWindowStats gave them, and an entry beyond it is
        // dropped. Earlier entries are not rewritten, which CSortedEntries relies on.
        if (size_t(end) < left.size()) {
            left[size_t(end)] = l;
            right[size_t(end)] = r;
            ++end;
        }
    }
};

bool AllPositive(const sStitchRowStat& a, const sStitchRowStat& b)
{
    return a.acceptCount[0] > 0 && a.acceptCount[1] > 0 && b.acceptCount[0] > 0 && b.acceptCount[1] > 0;
}

/// Sets every positive count of the row to 0; returns how many were.
int32_t RejectRow(sStitchRowStat& row)
{
    // Negative counts stay as they are and are not counted: {5, -3} becomes {0, -3} and returns 1.
    int32_t rejected = 0;
    for (int32_t& count : row.acceptCount) {
        if (count > 0) {
            count = 0;
            ++rejected;
        }
    }
    return rejected;
}

}  // namespace

bool CStitchCorrection::ComputeChannelStats(const sStitchRowData* rowData, sStitchChannelStats& stats,
                                            const sStitchRowStat* rowStat) const
{
    if (rowData == nullptr || fSplitImage == nullptr)
        return false;
    sChannelSums sums[4];
    const int32_t columns[2] = {fRedColumnIndex, fOtherColumnIndex};
    for (int32_t r = BayerStart(); r < fRowEnd; ++r) {
        const bool redRow = fSplitImage->IsRedRow(r);
        for (int32_t i = 0; i < 2; ++i) {
            const int32_t k = columns[i];
            // Without rowStat each row counts, whatever its accept flag; with it a row needs both
            // the flag and a positive window count.
            if (rowStat != nullptr && !(rowData[r].accept[k] != 0 && rowStat[r].acceptCount[k] > 0))
                continue;
            // 0 and 1 are the red and the other column of red rows, 2 and 3 the same columns of
            // the other rows. IsG1G2diffInsignificant depends on this layout when it compares 1
            // with 2.
            sChannelSums& s = sums[(redRow ? 0 : 2) + i];
            const double L = rowData[r].meanLeft[k];
            const double D = rowData[r].diff[k];
            // The right level is derived from the left one: L = 100 and D = 4 give R = 96 and A =
            // 98.
            const double R = L - D;
            const double A = (L + R) / 2;
            ++s.n;
            s.sumL += L;
            s.sumL2 += L * L;
            s.sumR += R;
            s.sumR2 += R * R;
            s.sumD += D;
            s.sumD2 += D * D;
            s.sumA += A;
            s.sumA2 += A * A;
        }
    }
    bool result = true;
    for (int32_t c = 0; c < 4; ++c) {
        const sChannelSums& s = sums[c];
        const bool invalid = s.sumL < 1.0 || s.sumR < 1.0 || s.sumL2 < 1.0 || s.sumR2 < 1.0 || s.sumA2 < 1.0 ||
                             s.sumD2 < 1.0;
        // A channel with samples but sums near zero fails the call and keeps the values stats held
        // before. A channel without samples is marked and does not fail the call.
        if (invalid && s.n > 0) {
            result = false;
            continue;
        }
        if (invalid) {
            stats.meanLeft[c] = stats.meanLevel[c] = stats.sdLevel[c] = stats.meanDiff[c] = stats.sdDiff[c] =
                kNoSamples;
            continue;
        }
        const double n = s.n;
        stats.meanLeft[c] = s.sumL / n;
        stats.meanLevel[c] = s.sumA / n;
        stats.sdLevel[c] = PopulationSd(s.sumA, s.sumA2, n);
        stats.meanDiff[c] = s.sumD / n;
        stats.sdDiff[c] = PopulationSd(s.sumD, s.sumD2, n);
    }
    double score = stats.diffScore;
    // A channel without samples adds 65536 / 65536 = 1. Ratios of 0.5, 1, 1.5 and 1 on a starting
    // value of 0 give 4 * 0.25 = 1.
    for (int32_t c = 0; c < 4; ++c)
        score += stats.meanDiff[c] / stats.sdDiff[c];
    stats.diffScore = std::fabs(score) * 0.25;
    if (fLogStitch > 3 && IsG1G2diffInsignificant(stats))
        DebugTrace("Ignoring IsG1G2diffInsignificant");
    return result;
}

// A gap of up to 2 between channels 1 and 2 passes outright. Up to 8 it passes if both differences
// share a sign, are small against their levels and are in line with channels 0 and 3. Differences
// of 6 and 3 at levels of 300 give g = 3 and relG = 0.03, so relRB must reach 0.015.
bool CStitchCorrection::IsG1G2diffInsignificant(const sStitchChannelStats& s)
{
    const double g = std::fabs(s.meanDiff[1] - s.meanDiff[2]);
    if (g <= 2)
        return true;
    // Keeps the divisions below finite when a mean level is 0.
    constexpr double eps = 1.1920928955078125e-07;
    const double relG =
        std::fabs(s.meanDiff[1]) / (s.meanLevel[1] + eps) + std::fabs(s.meanDiff[2]) / (s.meanLevel[2] + eps);
    const double relRB =
        std::fabs(s.meanDiff[0]) / (s.meanLevel[0] + eps) + std::fabs(s.meanDiff[3]) / (s.meanLevel[3] + eps);
    return g <= 8 && relG <= 0.05 && s.meanDiff[1] * s.meanDiff[2] >= 0 &&
           g <= (s.meanLevel[1] + s.meanLevel[2]) * 0.5 / 4.5 && relG <= 2 * relRB;
}

// The tolerance grows with the largest relative spread of the four channels and stays within 5 to
// 50. With fMaxBlackSd 40, a spread of 0.1 gives 4 * 40 * 0.1 = 16, and from 0.25 on fMaxBlackSd
// itself is the cap.
double CStitchCorrection::GetWindowTolerance(int32_t model) const
{
    if (model < 1 || model >= kModels)
        return 5;
    const sStitchChannelStats& s = fAllRowStats[model];
    double cv = -std::numeric_limits<double>::infinity();
    for (int32_t c = 0; c < 4; ++c)
        cv = std::max(cv, s.sdLevel[c] / s.meanLevel[c]);
    const double t = std::min(double(fMaxBlackSd), 4 * fMaxBlackSd * cv);
    if (std::isnan(t) || t < 5)
        return 5;
    return t > 50 ? 50 : t;
}

// Slides a window of fWindowRows rows down the image, two rows at a time, with one sWindowChannel
// for each row of the pair and column. Each step writes the figures of pair cv first and moves the
// window afterwards. Returns true when at least five rows have a positive count in column 1.
bool CStitchCorrection::ComputeWindowStats(const sStitchRowData* rowData, sStitchRowStat* rowStat,
                                           int32_t model) const
{
    if (rowData == nullptr || rowStat == nullptr || model < 1 || model >= kModels)
        return false;
    const double T = GetWindowTolerance(model);
    const int32_t columns[2] = {fRedColumnIndex, fOtherColumnIndex};
    // Room for one entry per row pair, and for the pair a clamped last slide may add.
    const size_t capacity = size_t(fRowCount / 2) + 2;
    sWindowChannel channels[4];
    for (sWindowChannel& w : channels) {
        w.left.assign(capacity, 0);
        w.right.assign(capacity, 0);
    }
    // A row outside the data reads as 0 and not flagged, so the loops need no bounds checks of
    // their own.
    auto sample = [&](int32_t row, int32_t k, double& L, double& R) {
        if (row < 0 || row >= fRowCount) {
            L = R = 0;
            return false;
        }
        L = rowData[row].meanLeft[k];
        R = L - rowData[row].diff[k];
        return rowData[row].accept[k] != 0;
    };

    for (int32_t p = 0; p < fWindowRows / 2; ++p) {
        for (int32_t w = 0; w < 4; ++w) {
            sWindowChannel& ch = channels[w];
            double L, R;
            const bool flagged = sample(2 * p + w / 2, columns[w & 1], L, R);
            // Unflagged samples go into the buffers too, so the medians see them, while the sums
            // and n take flagged ones.
            ch.Append(L, R);
            if (flagged) {
                ch.sumL += L;
                ch.sumR += R;
                ++ch.n;
            }
        }
    }
    // Both bounds are made even so that cv stays on the first row of a pair. A half window of 9
    // and fRowEnd 100 give first 8 and E 90, and the last pair computed is 88 and 89.
    const int32_t first = fHalfWindowRows & ~1;
    const int32_t E = (fRowEnd - fHalfWindowRows) & ~1;
    for (int32_t cv = first; cv < E - 1; cv += 2) {
        for (int32_t w = 0; w < 4; ++w) {
            sWindowChannel& ch = channels[w];
            const int32_t k = columns[w & 1];
            sStitchRowStat& out = rowStat[cv + w / 2];
            if (ch.n >= 1) {
                out.meanLeft[k] = ch.sumL / ch.n;
                out.meanRight[k] = ch.sumR / ch.n;
                out.meanLevel[k] = (out.meanLeft[k] + out.meanRight[k]) / 2;
                // The largest odd count not above n, of the oldest entries of the window
                // (accepted or not).
                int32_t m = std::min(ch.n, ch.end - ch.start);
                // An even count has no single middle entry, so 6 becomes 5. An empty window goes
                // from 0 to -1 and takes the 0 branch below.
                if ((m & 1) == 0)
                    --m;
                out.medianLevel[k] = m > 0 ? (ch.sortedLeft.Median(ch.left, ch.start, m) +
                                              ch.sortedRight.Median(ch.right, ch.start, m)) /
                                                 2
                                           : 0;
            } else {
                // A mean of 65536 against a median of 0 fails the gap test below, and the count
                // stored is then -0, that is 0: not accepted.
                out.meanLeft[k] = out.meanRight[k] = out.meanLevel[k] = kNoSamples;
                out.medianLevel[k] = 0;
            }
            // The sign of the count carries the verdict. Mean 1000, median 960 and T = 5 give a
            // gap of 40, above 0.01 * 1960 = 19.6, so the count is stored negative.
            const double gap = std::fabs(out.meanLevel[k] - out.medianLevel[k]);
            out.acceptCount[k] =
                gap > std::max(0.01 * (out.meanLevel[k] + out.medianLevel[k]), T) ? -ch.n : ch.n;
        }
        // With 16 window rows the first slide takes in rows 16 and 17 and lets go of 0 and 1. Near
        // the end e is held at fRowEnd - 1 and leaving moves with it, so the two stay fWindowRows
        // apart.
        const int32_t e = std::min(cv - first + fWindowRows, fRowEnd - 1);
        const int32_t leaving = e - fWindowRows;
        for (int32_t w = 0; w < 4; ++w) {
            sWindowChannel& ch = channels[w];
            const int32_t k = columns[w & 1];
            double inL, inR, outL, outR;
            const bool entering = sample(e + w / 2, k, inL, inR);
            const bool left = sample(leaving + w / 2, k, outL, outR);
            // A flagged sample that replaces another leaves n unchanged; otherwise n follows
            // whichever side is flagged.
            if (entering) {
                if (left && ch.n > 0) {
                    ch.sumL -= outL;
                    ch.sumR -= outR;
                } else {
                    ++ch.n;
                }
                ch.sumL += inL;
                ch.sumR += inR;
            } else if (left && ch.n > 0) {
                ch.sumL -= outL;
                ch.sumR -= outR;
                --ch.n;
            }
            // Repeated adding and subtracting can leave a small negative rest, which would become
            // a negative mean.
            ch.sumL = std::max(ch.sumL, 0.0);
            ch.sumR = std::max(ch.sumR, 0.0);
            ch.Append(inL, inR);
            if (ch.start < ch.end)
                ++ch.start;
        }
    }

    // The rows above and below the computed pairs repeat the nearest computed pair.
    auto copyLevels = [&](int32_t to, int32_t from) {
        if (to < 0 || to >= fHeight)
            return;
        sStitchRowStat& out = rowStat[to];
        if (from >= 0 && from < fHeight) {
            const sStitchRowStat& in = rowStat[from];
            for (int32_t k = 0; k < 2; ++k) {
                out.meanLevel[k] = in.meanLevel[k];
                out.meanLeft[k] = in.meanLeft[k];
                out.meanRight[k] = in.meanRight[k];
                out.medianLevel[k] = in.medianLevel[k];
            }
        }
        // Rows without a window of their own are not accepted, yet their copied medians give
        // FilterWindow's jump test something to compare with.
        out.acceptCount[0] = out.acceptCount[1] = 0;
    };
    // first is even, so even rows copy the first row of the pair and odd rows the second, and the
    // two kinds of rows do not mix.
    for (int32_t y = 0; y < first - 1; y += 2) {
        copyLevels(y, first);
        copyLevels(y + 1, first + 1);
    }
    for (int32_t y = std::max(E, 0); y < fHeight - 1; y += 2) {
        copyLevels(y, E - 2);
        copyLevels(y + 1, E - 1);
    }

    // The last difference within the limit, for each row of the pair and column, replaces an
    // outlier. With a limit of 20 the differences 4, 35, 6 become 4, 4, 6; before the first one
    // within the limit, 0 is used.
    double last[2][2] = {{0, 0}, {0, 0}};
    int32_t accepted = 0;
    for (int32_t i = BayerStart(); i < fRowEnd - 1; i += 2) {
        for (int32_t pos = 0; pos < 2; ++pos) {
            sStitchRowStat& row = rowStat[i + pos];
            for (int32_t k = 0; k < 2; ++k) {
                const double d = row.meanLeft[k] - row.meanRight[k];
                if (std::fabs(d) > fDiffLimit[model]) {
                    row.windowDiff[k] = last[pos][k];
                } else {
                    row.windowDiff[k] = d;
                    last[pos][k] = d;
                }
            }
            accepted += row.acceptCount[1] > 0;
        }
    }
    return accepted > 4;
}

// A model that fails a step is marked unusable and skips its remaining steps; the others go on.
// One usable model is enough for true.
bool CStitchCorrection::AnalyseSamples(bool usable[kModels])
{
    for (const int32_t m : {eGlobalNOrder, eYCorrection, eChannelOffset}) {
        if (!usable[m])
            continue;
        sStitchRowData* rowData = RowData(m);
        sStitchRowStat* rowStat = RowStat(m);
        if (rowData == nullptr || rowStat == nullptr) {
            usable[m] = false;
            continue;
        }
        usable[m] = ComputeChannelStats(rowData, fAllRowStats[m], nullptr);
        if (usable[m])
            usable[m] = ComputeWindowStats(rowData, rowStat, m);
        if (usable[m])
            FilterWindow(fRowCount, rowData, rowStat);
        if (usable[m]) {
            // If the filter left no rows, this call still succeeds and marks the channels with
            // kNoSamples.
            usable[m] = ComputeChannelStats(rowData, fAcceptedStats[m], rowStat);
            if (m == eGlobalNOrder)
                fAcceptedStats[m].diffScore = std::min(fAcceptedStats[m].diffScore, fAllRowStats[m].diffScore);
        }
    }
    return usable[eChannelOffset] || usable[eGlobalNOrder] || usable[eYCorrection];
}

// The seam and jump tests clear single counts; the pair test comes after them, so that it can drop
// the rest of a pair that has lost one. The key StitchNoRejectAll turns the pair test off.
int32_t CStitchCorrection::FilterWindow(int32_t rowCount, const sStitchRowData* rowData,
                                        sStitchRowStat* rowStat) const
{
    if (rowData == nullptr || rowStat == nullptr)
        return 0;
    const bool keepOthers = seams::KeySet("StitchNoRejectAll");
    int32_t seamRejected = 0, jumpRejected = 0, pairRejected = 0, kept = 0;
    for (int32_t i = BayerStart(); i < fRowEnd - 1; i += 2) {
        for (int32_t r = i; r <= i + 1; ++r)
            for (int32_t k = 0; k < 2; ++k)
                if (rowStat[r].acceptCount[k] > 0 &&
                    std::fabs(rowData[r].meanCentre[k] - rowStat[r].medianLevel[k]) > fSeamTolerance) {
                    rowStat[r].acceptCount[k] = 0;
                    ++seamRejected;
                }
        // Compares with the row two above, the nearest of the same kind; the limit on i keeps r -
        // 2 inside the array. Rejecting leaves medianLevel alone, so a jump does not spread: with
        // a limit of 10, medians 100, 115, 116 lose just the second row.
        if (i >= 3)
            for (int32_t r = i; r <= i + 1; ++r)
                for (int32_t k = 0; k < 2; ++k)
                    if (rowStat[r].acceptCount[k] > 0 &&
                        std::fabs(rowStat[r - 2].medianLevel[k] - rowStat[r].medianLevel[k]) > fJumpLimit) {
                        rowStat[r].acceptCount[k] = 0;
                        ++jumpRejected;
                    }
        if (!AllPositive(rowStat[i], rowStat[i + 1]) && !keepOthers) {
            pairRejected += RejectRow(rowStat[i]) + RejectRow(rowStat[i + 1]);
        } else {
            for (int32_t r = i; r <= i + 1; ++r)
                kept += (rowStat[r].acceptCount[0] > 0) + (rowStat[r].acceptCount[1] > 0);
        }
    }
    // With nothing accepted, the two run filters below have nothing to work on and are skipped.
    if (kept == 0) {
        if (fLogFile)
            CStitchLog::Printf("FilterWindow rejected all (%d) samples", pairRejected);
        return pairRejected;
    }
    int32_t rejected = seamRejected + jumpRejected + pairRejected;
    // Trimming comes first because it shortens runs and evens out windowDiff, and FilterIsles then
    // judges the length and spread of what remains.
    rejected += TrimVaryingRuns(rowCount, rowStat);
    rejected += FilterIsles(rowStat);
    return rejected;
}

// Finds runs of accepted row pairs whose windowDiff varies too much, cuts pairs off their ends and
// sets the rest to the run's medians. Returns the number of counts cleared.
int32_t CStitchCorrection::TrimVaryingRuns(int32_t rowCount, sStitchRowStat* rowStat) const
{
    if (rowStat == nullptr)
        return 0;
    // The rows the arrays hold; a row beyond them counts as not accepted.
    rowCount = std::min(rowCount, fHeight);
    auto pairAccepted = [&](int32_t row) {
        return row >= 0 && row + 1 < fHeight && AllPositive(rowStat[row], rowStat[row + 1]);
    };
    const size_t room = size_t(std::max(rowCount, 1));
    std::vector<double> series[4];
    for (auto& s : series)
        s.assign(room, 0);
    std::vector<double> scratch(room);
    int32_t rejected = 0;
    int32_t i = 0;
    while (i < rowCount - 2) {
        if (!pairAccepted(i)) {
            ++i;
            continue;
        }
        int32_t an = 1;
        int32_t next = i + 2;
        while (next + 1 < rowCount && pairAccepted(next)) {
            ++an;
            next += 2;
        }
        // A run that reaches the last row reaches the bottom of the image: it is left alone,
        // and so is everything below it.
        if (next + 1 >= rowCount)
            break;
        for (int32_t p = 0; p < an; ++p) {
            const sStitchRowStat& a = rowStat[i + 2 * p];
            const sStitchRowStat& b = rowStat[i + 2 * p + 1];
            series[0][size_t(p)] = a.windowDiff[0];
            series[1][size_t(p)] = a.windowDiff[1];
            series[2][size_t(p)] = b.windowDiff[0];
            series[3][size_t(p)] = b.windowDiff[1];
        }
        if (an <= 7) {
            i += an;
            continue;
        }
        double range[4];
        bool varies = false;
        // One series for each row of the pair and column; a range above 10 in one of them is
        // enough to trim the whole run.
        for (int32_t s = 0; s < 4; ++s) {
            const auto [lo, hi] = std::minmax_element(series[s].begin(), series[s].begin() + an);
            range[s] = *hi - *lo;
            varies = varies || range[s] > 10;
        }
        if (!varies) {
            i += 2 * an;
            continue;
        }
        double medians[4];
        double q = 0;
        for (int32_t s = 0; s < 4; ++s) {
            // The median is taken from a copy, so series keeps its row order whatever the
            // selection does to its input.
            std::copy(series[s].begin(), series[s].begin() + an, scratch.begin());
            medians[s] = HotPix::SelectMedianOf(scratch.data(), an);
            q += std::min(1.0, range[s] / an);
        }
        q /= 4;
        // The larger the ranges against the run length, the less is kept. 20 pairs with ranges 12,
        // 4, 4 and 0 give q = (0.6 + 0.2 + 0.2 + 0) / 4 = 0.25, so keep is 14 and drop 6: pairs 3
        // to 16 stay. If an is odd, the extra pair falls off the lower end.
        const int32_t keep = int32_t(an * (1 - q)) & ~1;
        const int32_t drop = (an - keep) & ~1;
        for (int32_t p = 0; p < an; ++p) {
            sStitchRowStat& a = rowStat[i + 2 * p];
            sStitchRowStat& b = rowStat[i + 2 * p + 1];
            if (p >= drop / 2 && p < drop / 2 + keep) {
                a.windowDiff[0] = medians[0];
                a.windowDiff[1] = medians[1];
                b.windowDiff[0] = medians[2];
                b.windowDiff[1] = medians[3];
            } else {
                a.acceptCount[0] = a.acceptCount[1] = b.acceptCount[0] = b.acceptCount[1] = 0;
                rejected += 4;
            }
        }
        i += 2 * an;
    }
    return rejected;
}

// Rejects isles, runs of accepted rows that are too short or whose windowDiff spreads too far. A
// run is judged at the first row after it, so one still open at fRowEnd is left alone.
int32_t CStitchCorrection::FilterIsles(sStitchRowStat* rowStat) const
{
    if (rowStat == nullptr)
        return 0;
    struct sAccumulator {
        int32_t n = 0;
        double sum = 0, sumSq = 0, sumLevel = 0;
    };
    sAccumulator acc[2][2];
    int32_t rejected = 0;
    int32_t length = 0;
    for (int32_t j = BayerStart(); j < fRowEnd; ++j) {
        sStitchRowStat& row = rowStat[j];
        if (row.acceptCount[0] > 0 && row.acceptCount[1] > 0) {
            for (int32_t k = 0; k < 2; ++k) {
                // Even and odd rows are summed apart, so a constant offset between the two does
                // not count as spread.
                sAccumulator& a = acc[j & 1][k];
                ++a.n;
                a.sum += row.windowDiff[k];
                a.sumSq += row.windowDiff[k] * row.windowDiff[k];
                a.sumLevel += row.meanLevel[k];
            }
            ++length;
            continue;
        }
        if (length == 0)
            continue;
        // j is the first row after the run. A run of up to 7 rows is rejected for its length
        // unless j is below 9, near the top.
        bool reject = j >= 9 && length <= 7;
        for (int32_t p = 0; p < 2 && !reject; ++p) {
            for (int32_t k = 0; k < 2 && !reject; ++k) {
                const sAccumulator& a = acc[p][k];
                // A run of one row leaves the other parity empty; its -1 cannot exceed the limit,
                // which is then at least 0.
                const double sd = a.n > 0 ? PopulationSd(a.sum, a.sumSq, a.n) : -1;
                // With fMaxBlackSd 40 the limit is at least 20; a mean level of 1000 and
                // fIsleRelMeanThr 0.05 raise it to 50.
                const double limit = std::max(0.5 * fMaxBlackSd, a.n > 0 ? a.sumLevel / a.n * fIsleRelMeanThr : 0);
                reject = sd > limit;
            }
        }
        if (reject)
            for (int32_t r = j - length; r < j; ++r)
                rejected += RejectRow(rowStat[r]);
        for (auto& parity : acc)
            for (auto& a : parity)
                a = sAccumulator();
        length = 0;
    }
    return rejected;
}

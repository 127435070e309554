/*
 * Measures the step across the vertical seam of a split image and evens it out in place. Detect()
 * collects per-row data for three models, has them analysed and stores the chosen strategy, which
 * CorrectImage() uses to pick one of the Apply methods. Each of these changes the columns up to
 * fCorrLeftEnd and those from fCorrRightStart, so both sides share the correction. The row tables
 * stay after detection because MarkSeam() draws them, and marking therefore needs an earlier
 * Detect().
 */
#include "processing/seams/StitchCorrection.h"

#include "core/foundation/DebugManager.h"
#include "processing/seams/SeamSamples.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <vector>

using seams::AddOffsets;
using seams::LookUp;
using seams::ShareOf;
using seams::ToSample;

sStitchRowData* CStitchCorrection::RowData(int32_t model) const
{
    return model >= 0 && model < kModels ? fRowData[model].get() : nullptr;
}

sStitchRowStat* CStitchCorrection::RowStat(int32_t model) const
{
    return model >= 0 && model < kModels ? fRowStat[model].get() : nullptr;
}

bool CStitchCorrection::WindowsInsideImage() const
{
    if (fSplitImage == nullptr)
        return false;
    // The single-pixel form reads two columns either side of the seam whatever n is.
    const int64_t left = std::min<int64_t>(fXLeftStart, int64_t(fXmiddle) - 2);
    const int64_t right = std::max<int64_t>(fXRightEnd, int64_t(fXmiddle) + 1);
    // Rows and columns are later addressed by fWidth and fHeight, so these must not exceed the
    // real image.
    return left >= 0 && right < fWidth && fWidth <= fSplitImage->fWidth && fHeight <= fSplitImage->fHeight;
}

bool CStitchCorrection::Detect()
{
    if (fSplitImage == nullptr)
        return false;
    if (!WindowsInsideImage()) {
        if (fLogFile)
            CStitchLog::Append("Stitch Outside image\n");
        return false;
    }
    // Each table gets one value-initialised entry per image row, replacing the results of an
    // earlier run.
    for (int32_t m = 1; m < kModels; ++m) {
        fRowData[m] = std::make_unique<sStitchRowData[]>(size_t(fHeight));
        fRowStat[m] = std::make_unique<sStitchRowStat[]>(size_t(fHeight));
    }
    // The indices are column parities relative to fXLeftStart: if that column is red, red is 0 and
    // the other is 1.
    fOtherColumnIndex = fSplitImage->IsRedColumn(fXLeftStart) ? 1 : 0;
    fRedColumnIndex = 1 - fOtherColumnIndex;

    bool collected[kModels] = {false, false, false, false};
    // With fewer than two samples per side only the channel offset model is collected; the other
    // two stay unusable.
    if (fNSamplesColorSide < 2) {
        collected[eChannelOffset] = CollectSinglePixels(RowData(eChannelOffset));
    } else {
        // The three passes below share these cached samples, which are released as soon as the
        // last pass is done.
        CacheWindowSamples();
        for (const int32_t m : {eYCorrection, eGlobalNOrder, eChannelOffset})
            collected[m] = CollectData(RowData(m), m);
        fWindowSamples.clear();
        fWindowSamples.shrink_to_fit();
    }
    // AnalyseSamples() and SelectStrategy() work on this separate array, while collected keeps
    // what the collection itself reported for the marking test at the end.
    bool usable[kModels] = {false, collected[1], collected[2], collected[3]};
    bool result = false;
    if ((usable[1] || usable[2] || usable[3]) && AnalyseSamples(usable)) {
        fStitchStrategy = SelectStrategy(usable);
        if (fStitchStrategy == eNoCorrection) {
            if (fLogFile)
                CStitchLog::Append("No Stitch Correction model applicable\n");
        } else {
            result = true;
        }
    } else if (fLogFile) {
        CStitchLog::Append("No useable data for Stitch Detection Found\n");
    }
    if (fLogFile)
        for (int32_t m = 1; m < kModels; ++m)
            PrintRowTable(RowData(m), RowStat(m));
    if (fMarkStitch && !collected[eChannelOffset])
        MarkSeam(RowData(fStitchStrategy), RowStat(fStitchStrategy));
    return result;
}

bool CStitchCorrection::CorrectImage()
{
    if (fSplitImage == nullptr)
        return false;
    const int32_t s = fStitchStrategy;
    // Marking returns before any correction is applied, so the result is false even when the seam
    // was drawn.
    if (fMarkStitch) {
        if (RowData(s) == nullptr || RowStat(s) == nullptr) {
            DebugTrace("re-detection needed for marking stitch");
            return false;
        }
        MarkSeam(RowData(s), RowStat(s));
        return false;
    }
    switch (s) {
    case eNoCorrection:
        if (fLogStitch != 0)
            DebugTrace("Stitch Correction=None");
        return false;
    case eChannelOffset:
        return ApplyChannelOffset(fChannelOffsetLeft, fChannelOffsetRight);
    case eGlobalNOrder:
        // A model without a usable polynomial is passed on with order -1, for which
        // ApplyValueModel() leaves the image alone and returns true.
        return ApplyValueModel(fValueModel.coef.empty() ? nullptr : fValueModel.coef.data(),
                               fValueModel.HasPolynomial(MAXPOLYORDER) ? fValueModel.order : -1);
    case eYCorrection:
        return ApplyYModel(fYModel.coef.empty() ? nullptr : fYModel.coef.data(),
                           fYModel.HasPolynomial(MAXPOLYORDER) ? fYModel.order : -1);
    default:
        return false;
    }
}

bool CStitchCorrection::ApplyChannelOffset(const double left[4], const double right[4])
{
    if (fLogStitch != 0)
        DebugTrace("Performing channel offset %g %g %g %g", left[0] - right[0], left[1] - right[1],
                   left[2] - right[2], left[3] - right[3]);
    // The right offset with the largest magnitude sets one sign for all four channels: with 1, -5,
    // 2 and 0 channel 1 is dominant and positive is false. On a tie the lower channel wins.
    int32_t dominant = 0;
    for (int32_t c = 1; c < 4; ++c)
        if (std::fabs(right[c]) > std::fabs(right[dominant]))
            dominant = c;
    const bool positive = right[dominant] > 0;
    int32_t leftShare[4], rightShare[4];
    for (int32_t c = 0; c < 4; ++c) {
        seams::StepShares(ShareOf(StitchRound(left[c] - right[c])), positive, leftShare[c], rightShare[c]);
    }
    if (fHeight < 2 || fSplitImage == nullptr)
        return true;
    // fCorrLeftEnd is the last corrected column, whereas AddOffsets() is given an end one past it.
    const int32_t leftEnd = fCorrLeftEnd + 1;
    // Rows go in pairs because channels 0 and 1 alternate along the first row and channels 2 and 3
    // along the second.
    for (int32_t y = 0; y < fHeight - 1; y += 2) {
        for (int32_t p = 0; p < 2; ++p) {
            uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(y + p));
            AddOffsets(row, 0, leftEnd, leftShare[2 * p], leftShare[2 * p + 1]);
            AddOffsets(row, fCorrRightStart, fWidth, rightShare[2 * p], rightShare[2 * p + 1]);
        }
    }
    return true;
}

bool CStitchCorrection::ApplyValueModel(const double* coef, int32_t order)
{
    if (fLogStitch != 0) {
        if (order == 2 && coef != nullptr)
            DebugTrace("Performing linear correction %g %g %g", coef[0], coef[1], coef[2]);
        else if (order == 1 && coef != nullptr)
            DebugTrace("Performing linear correction %g %g", coef[0], coef[1]);
        else if (order == 0 && coef != nullptr)
            DebugTrace("Performing linear correction %g", coef[0]);
        else
            DebugTrace("Performing linear correction order %d", order);
    }
    if (coef == nullptr || order < 0 || fSplitImage == nullptr)
        return true;
    const int32_t leftEnd = fCorrLeftEnd + 1;
    // A constant model needs no table: the same two integer shares are added to every row.
    if (order == 0) {
        const double c0 = coef[0];
        int32_t leftShare = 0, rightShare = 0;
        seams::HalfShares(c0, c0 > 0, leftShare, rightShare);
        for (int32_t y = 0; y < fHeight; ++y) {
            uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(y));
            AddOffsets(row, 0, leftEnd, leftShare, leftShare);
            AddOffsets(row, fCorrRightStart, fWidth, rightShare, rightShare);
        }
        return true;
    }
    // The correction depends on the sample value alone: one table per side, each sample a
    // lookup.
    const double vsat = 65536 / fIsoGain;
    // Blending is switched on when the correction at vsat exceeds one percent of it. With a gain
    // of 2, vsat is 32768 and the threshold 327.68.
    const bool blending = std::fabs(StitchPolynomial(coef, order, vsat)) > 0.01 * vsat;
    // One entry per 16-bit value, so any sample can serve as an index without a range check.
    std::vector<uint16_t> leftTable(65536), rightTable(65536);
    for (int32_t i = 0; i < 65536; ++i) {
        const double v = i;
        const double half = StitchPolynomial(coef, order, v) / 2;
        // Each side moves by half the model value in opposite directions: if the polynomial gives
        // 10 at v = 1000, the left becomes 995 and the right 1005.
        double uLeft = v - half, uRight = v + half;
        if (blending) {
            // The weight of the uncorrected value grows with the square of v and is 1 above
            // fValueBlendLimit, so the correction fades out towards bright samples instead of
            // ending abruptly.
            const double w = v <= fValueBlendLimit ? v * v / fValueBlendLimitSq : 1;
            uLeft = uLeft * (1 - w) + v * w;
            uRight = uRight * (1 - w) + v * w;
            uLeft = StitchRound(uLeft);
        }
        leftTable[size_t(i)] = ToSample(uLeft, uint16_t(i));
        rightTable[size_t(i)] = ToSample(uRight, uint16_t(i));
    }
    for (int32_t y = 0; y < fHeight; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(y));
        LookUp(row, 0, std::min(leftEnd, fWidth), leftTable.data());
        LookUp(row, fCorrRightStart, fWidth, rightTable.data());
    }
    return true;
}

bool CStitchCorrection::ApplyYModel(const double* coef, int32_t order)
{
    if (fLogStitch != 0) {
        if (order == 2 && coef != nullptr)
            DebugTrace("Performing y correction %g %g %g", coef[0], coef[1], coef[2]);
        else if (order == 1 && coef != nullptr)
            DebugTrace("Performing y correction %g %g", coef[0], coef[1]);
        else if (order == 0 && coef != nullptr)
            DebugTrace("Performing y correction %g", coef[0]);
        else
            DebugTrace("Performing y correction order %d", order);
    }
    if (coef == nullptr || order < 0 || fSplitImage == nullptr)
        return true;
    // The model is evaluated in rows of the full image: with fTop = 100, the first row here is
    // computed at 100.
    const double y0 = fSplitImage->fTop;
    const double Ps = StitchPolynomial(coef, order, y0);
    const double Pe = StitchPolynomial(coef, order, y0 + fHeight - 1);
    // The end of the image with the larger correction decides the sign for all rows. With -3 at
    // the top and 2 at the bottom, positive is false throughout, even where the polynomial crosses
    // zero.
    const double dominant = std::fabs(Pe) < std::fabs(Ps) ? Ps : Pe;
    const bool positive = dominant > 0;
    const int32_t leftEnd = fCorrLeftEnd + 1;
    for (int32_t y = 0; y < fHeight; ++y) {
        int32_t leftShare = 0, rightShare = 0;
        seams::HalfShares(seams::Nudge(StitchPolynomial(coef, order, y0 + y)), positive, leftShare, rightShare);
        uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(y));
        AddOffsets(row, 0, leftEnd, leftShare, leftShare);
        AddOffsets(row, fCorrRightStart, fWidth, rightShare, rightShare);
    }
    return true;
}

// Overwrites the two windows with four bands: row means of the left side, its statistics, the
// statistics of the right side and its row means. With windows of columns 0 to 15 and 16 to 31, w
// is 8 and each band is eight columns wide.
void CStitchCorrection::MarkSeam(const sStitchRowData* rowData, const sStitchRowStat* rowStat)
{
    if (rowData == nullptr || rowStat == nullptr || fSplitImage == nullptr || !WindowsInsideImage())
        return;
    const int32_t w = (fXLeftEnd - fXLeftStart + 1) / 2;
    auto put = [&](uint16_t* row, int32_t x, double value) {
        // The loops write two columns per step, so the second one can lie past the window; the
        // test keeps it inside the row.
        if (x >= 0 && x < fWidth)
            row[x] = ToSample(std::trunc(value), row[x]);
    };
    for (int32_t i = 0; i < fHeight; ++i) {
        uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(i));
        const sStitchRowData& d = rowData[i];
        const sStitchRowStat& s = rowStat[i];
        int32_t x = fXLeftStart;
        for (; x < fXLeftEnd - w; x += 2)
            for (int32_t k = 0; k < 2; ++k)
                put(row, x + k, d.accept[k] != 0 ? d.meanLeft[k] : fValueMax - d.meanLeft[k]);
        for (; x < fXLeftEnd; x += 2)
            for (int32_t k = 0; k < 2; ++k)
                put(row, x + k, s.acceptCount[k] < 1 ? 0 : s.meanLeft[k]);
        for (; x < fXRightEnd - w; x += 2)
            for (int32_t k = 0; k < 2; ++k)
                put(row, x + k, s.acceptCount[k] < 1 ? 0 : s.meanRight[k]);
        for (; x < fXRightEnd; x += 2)
            for (int32_t k = 0; k < 2; ++k) {
                // diff is left minus right, so subtracting it from the left mean gives the right
                // mean.
                const double right = d.meanLeft[k] - d.diff[k];
                put(row, x + k, d.accept[k] != 0 ? right : fValueMax - right);
            }
    }
}

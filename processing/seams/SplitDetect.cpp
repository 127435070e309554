// The split correction's detection: for each seam, the channel planes of a narrow strip
// across it are smoothed by a median that respects the seam, rows that ramp, clip, are noisy
// or lie next to such rows are rejected, and the side means of the rows left give the
// difference profiles the candidate models are fitted to.

#include "processing/seams/SplitCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/hotpixels/MedianFilters.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/SplitImage.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Blanked sample in a channel plane. ValueSdDiffFilter writes it over samples above the value
// limit and over whole rejected rows, and ComputeSideMeans leaves it out of the side means. The
// double profiles mark a rejected row with the same number, tested through kRejected.
constexpr uint16_t kSkip = 65535;
// Profile values at or above this are rejected rows.
constexpr double kRejected = 65534.99999999;

// Indexed by seam number: 0 and 1 are the two vertical seam strips, 2 is the horizontal seam.
// DetectSeam relies on the same numbering.
const char* const kSplitNames[CSplitCorrection::kSplitCount] = {"Top", "Bot", "Hori"};

// The Bayer channels of the planes, in plane order.
const char* ChannelName(int32_t c)
{
    // An index outside 0 to 3 gives an empty string, so the result can go straight into a format
    // call.
    static const char* const kNames[4] = {"Red", "Green1", "Green2", "Blue"};
    return c >= 0 && c < 4 ? kNames[c] : "";
}

std::unique_ptr<CGenImage> Copy(const CGenImage& image) { return std::make_unique<CGenImage>(image, CGenImage::kCopy); }

// The image is taken as const, yet the pointer returned is writable: a const reference does not
// keep a function here from changing samples. The caller must know the element type, as nothing is
// checked.
uint16_t* Row16(const CGenImage& image, int32_t y) { return reinterpret_cast<uint16_t*>(image.GetRow(y)); }
double* RowD(const CGenImage& image, int32_t y) { return reinterpret_cast<double*>(image.GetRow(y)); }

// Type 1 is the 16-bit unsigned sample that Row16 reads. In this file type 2 goes with int16_t
// rows and type 6 with double rows.
bool Valid16(const CGenImage* image) { return image != nullptr && image->fBuffer.pV != nullptr && image->fType == 1; }

// Statistics of one side of a row, as the filter and the side means judge it: sound when the
// samples give statistics, a range above rangeLimit is cured by taking out the extremes and
// at least minSamples remain. The SD is judged by the caller.
bool SideStats(CStatMinMax<unsigned short>& stat, double rangeLimit, int32_t minSamples, sStatValues& out)
{
    if (!stat.ComputeStat(out, false))
        return false;
    // A range equal to the limit still passes. The range is not measured again after the extremes
    // are taken out; only the sample count is.
    if (out.maximum - out.minimum > rangeLimit) {
        // minSamples is tested on this path only, so a side with a narrow range is accepted with
        // whatever count ComputeStat was content with.
        if (!stat.DiscardExtremes(false) || !stat.ComputeStat(out, false) || out.nSamples < minSamples)
            return false;
    }
    return true;
}

// Relative noise: the mean of sd / (mean + 0.001) over the records that hold samples.
double RelativeNoise(const std::vector<sStatValues>& records)
{
    double sum = 0;
    int32_t count = 0;
    for (const sStatValues& r : records) {
        if (r.nSamples <= 0)
            continue;
        // The 0.001 keeps the quotient finite for a mean of zero. An sd of 5 on a mean of 100 adds
        // about 0.05.
        sum += r.sd / (r.mean + 0.001);
        ++count;
    }
    return count > 0 ? sum / count : 0;
}

}  // namespace

// Gives each row eight signed scores, columns 0 to 3 for the channels left of the seam and 4 to 7
// for the same channels right of it. A score counts steps up minus steps down between neighbouring
// samples, so it shows a steady trend whatever its steepness. Returns null when a plane is
// missing, too narrow or of another height.
std::unique_ptr<CGenImage> CSplitCorrection::BuildRamp(const std::unique_ptr<CGenImage> planes[4], int32_t width,
                                                       int32_t split) const
{
    for (int32_t c = 0; c < kChannelCount; ++c)
        if (!Valid16(planes[c].get()) || planes[c]->fWidth < width || planes[c]->fHeight != planes[0]->fHeight)
            return nullptr;
    const int32_t h = planes[0]->fHeight;
    auto ramp = std::make_unique<CGenImage>(8, h, 1, 2, CGenImage::kZeroed, nullptr);
    if (!ramp->IsValid())
        return nullptr;
    // Keeps both score ranges inside the checked width; a split of 0 or of width leaves one side
    // empty, with a score of 0.
    split = std::clamp(split, 0, width);
    for (int32_t y = 0; y < h; ++y) {
        int16_t* out = reinterpret_cast<int16_t*>(ramp->GetRow(y));
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const uint16_t* row = Row16(*planes[c], y);
            auto score = [row](int32_t from, int32_t to) {
                int32_t s = 0;
                // The pair that straddles the seam belongs to neither side, so a jump at the seam
                // does not count as a ramp. The samples 5, 6, 7, 8 score 3, while 5, 7, 7, 6 score
                // 1 + 0 - 1 = 0.
                for (int32_t x = from; x + 1 < to; ++x)
                    s += row[x + 1] > row[x] ? 1 : row[x + 1] < row[x] ? -1 : 0;
                return int16_t(s);
            };
            out[c] = score(0, split);
            out[4 + c] = score(split, width);
        }
    }
    if (fDumpStitch)
        ramp->DumpCsvColumns("Ramp", 0, 8, kRejected);
    return ramp;
}

// Reduces the eight scores of a row to two, one per side, by adding the four channels, then
// averages each column over neighbouring rows so that one noisy row weighs less. The thresholds in
// ValueSdDiffFilter apply to these four-channel sums, not to single channels.
std::unique_ptr<CGenImage> CSplitCorrection::BuildSumRamp(const CGenImage& ramp) const
{
    // Accepts eight values per row however they are divided between width and channels.
    if (ramp.fBuffer.pV == nullptr || ramp.fType != 2 || ramp.fWidth * ramp.fChannels != 8)
        return nullptr;
    CGenImage sums(2, ramp.fHeight, 1, 2, CGenImage::kZeroed, nullptr);
    if (!sums.IsValid())
        return nullptr;
    for (int32_t y = 0; y < ramp.fHeight; ++y) {
        const int16_t* in = reinterpret_cast<const int16_t*>(ramp.GetRow(y));
        int16_t* out = reinterpret_cast<int16_t*>(sums.GetRow(y));
        out[0] = int16_t(in[0] + in[1] + in[2] + in[3]);
        out[1] = int16_t(in[4] + in[5] + in[6] + in[7]);
    }
    // The three-row mean works on one column at a time.
    auto smoothed = std::make_unique<CGenImage>(2, ramp.fHeight, 1, 2, CGenImage::kZeroed, nullptr);
    if (!smoothed->IsValid())
        return nullptr;
    for (int32_t side = 0; side < 2; ++side) {
        CGenImage column(1, ramp.fHeight, 1, 2, CGenImage::kZeroed, nullptr);
        if (!column.IsValid())
            return nullptr;
        for (int32_t y = 0; y < ramp.fHeight; ++y)
            reinterpret_cast<int16_t*>(column.GetRow(y))[0] = reinterpret_cast<int16_t*>(sums.GetRow(y))[side];
        std::unique_ptr<CGenImage> mean = VerticalMean3(column);
        if (mean == nullptr)
            return nullptr;
        for (int32_t y = 0; y < ramp.fHeight; ++y)
            reinterpret_cast<int16_t*>(smoothed->GetRow(y))[side] = reinterpret_cast<int16_t*>(mean->GetRow(y))[0];
    }
    if (fDumpStitch)
        smoothed->DumpCsvColumns("SumRamp", 0, 2, kRejected);
    return smoothed;
}

// Judges every row of the four planes and blanks the rejected ones in place, so the caller must
// pass copies it can spare. The left side is columns k to h - 1 and the right side h to width - k
// - 1, which makes h the seam column here, not a height. Row codes are 0 accepted, 1 ramp, 2
// unusable statistics, 3 side difference, 4 value or no samples, 5 SD, 6 unequal SDs, 7 rejected
// through other channels, 8 rejected through a neighbouring row.
bool CSplitCorrection::ValueSdDiffFilter(double sdLimit, double rangeLimit, double sdDiffLimit,
                                         std::unique_ptr<CGenImage> planes[4], int32_t s, int32_t k, int32_t width,
                                         int32_t h, int32_t pass, const int32_t limits[4], const CGenImage* sumRamp,
                                         int32_t accepted[4], CGenImage* codesOut)
{
    for (int32_t c = 0; c < kChannelCount; ++c) {
        accepted[c] = 0;
        if (!Valid16(planes[c].get()) || planes[c]->fWidth < width || planes[c]->fHeight != planes[0]->fHeight)
            return false;
    }
    const int32_t rows = planes[0]->fHeight;
    // A ramp image that does not fit switches the ramp test off instead of failing the filter.
    if (sumRamp != nullptr && (sumRamp->fType != 2 || sumRamp->fHeight < rows || sumRamp->fWidth < 2))
        sumRamp = nullptr;
    if (fDumpStitch && fLogFile) {
        CStitchLog::Printf("ValueSdDiffFilter[%d]:\n", s);
        CStitchLog::Printf("%5s %5s %5s\n", "Color", "nAccept", "nRejectSD");
    }
    CGenImage codes(4, rows, 1, 1, CGenImage::kZeroed, nullptr);
    if (!codes.IsValid())
        return false;
    // The allowed side difference depends on the pass; an out-of-range pass is clamped to the
    // nearest entry.
    const double corrLimit = fCorrLimit[std::clamp(pass, 0, kModelCount - 1)];
    int32_t maxFound[4] = {}, tooHigh[4] = {};
    double maxDiff = 0;
    int32_t prelOk[4] = {};
    CStatMinMax<unsigned short> left("left"), right("right");
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const int32_t limit = limits[c];
        for (int32_t y = 0; y < rows; ++y) {
            uint16_t* row = Row16(*planes[c], y);
            uint16_t& code = Row16(codes, y)[c];
            if (sumRamp != nullptr) {
                const int16_t* r = reinterpret_cast<const int16_t*>(sumRamp->GetRow(y));
                const int32_t L = r[0], R = r[1];
                // Weak trends and trends that cancel out are kept. L = 10 with R = -8 passes
                // because the sum is 2, L = 5 with R = 2 passes because the magnitudes add up to
                // 7, and L = 5 with R = 4 is rejected with 9 on both counts.
                if (!((std::abs(L) <= 3 && std::abs(R) <= 3) || std::abs(L) + std::abs(R) <= 7 ||
                      std::abs(L + R) <= 6)) {
                    // The sums cover all channels, so code 1 falls on all four channels of the row
                    // alike, and the row cannot be forgiven further down.
                    code = 1;
                    continue;
                }
            }
            // The margin k leaves no column on the left of the seam.
            if (k >= h) {
                code = 4;
                continue;
            }
            // One side: values above the limit become 65535 and are left out; the side must
            // give statistics of at least 6 samples after any extremes were taken out and an
            // SD within the limit.
            auto side = [&](CStatMinMax<unsigned short>& stat, int32_t from, int32_t to, sStatValues& out) -> uint16_t {
                stat.ResetStat();
                if (from >= to)
                    return 4;
                for (int32_t x = from; x < to; ++x) {
                    // Taken before the limit is applied, so the log shows the true peak among the
                    // samples looked at.
                    maxFound[c] = std::max<int32_t>(maxFound[c], row[x]);
                    if (row[x] > limit) {
                        // Written into the plane itself, so the sample also stays out of the side
                        // means computed later, even when the row is accepted.
                        row[x] = kSkip;
                        ++tooHigh[c];
                    } else {
                        stat.CollectStat(row[x]);
                    }
                }
                // All samples of the side were above the limit. This is reported as a value
                // rejection, not as code 2, and the two are treated differently when a single
                // channel fails.
                if (stat.GetCount() == 0)
                    return 4;
                if (!SideStats(stat, rangeLimit, 6, out))
                    return 2;
                return out.sd > sdLimit ? 5 : 0;
            };
            sStatValues l, r;
            code = side(left, k, h, l);
            // The right side is looked at only when the left one passed; otherwise its samples
            // stay as they are and do not enter maxFound or tooHigh.
            if (code == 0)
                code = side(right, h, width - k, r);
            if (code != 0)
                continue;
            const double d = std::fabs(l.mean - r.mean);
            maxDiff = std::max(maxDiff, d);
            const double sdSum = l.sd + r.sd;
            // The first test that fails gives the code, so a row is tallied under one reason only.
            if (d > corrLimit)
                code = 3;
            else if (l.mean > limit || r.mean > limit)
                code = 4;
            else if (sdSum > fNegligibleSdSum && std::fabs(l.sd - r.sd) / sdSum > sdDiffLimit)
                code = 6;
            else
                ++prelOk[c];
        }
    }
    if (fLogStitch > 4)
        DebugTrace("maxval=%d maxFoundVal=%d %d %d %d maxFoundDiff=%d prelOk=%d %d %d %d nValue2High=%d %d %d %d",
                   limits[0], maxFound[0], maxFound[1], maxFound[2], maxFound[3], int32_t(maxDiff), prelOk[0],
                   prelOk[1], prelOk[2], prelOk[3], tooHigh[0], tooHigh[1], tooHigh[2], tooHigh[3]);

    // A row with more than one channel rejected, or one without the samples to judge it,
    // takes its neighbours with it; a single channel's rejection alone is forgiven.
    bool previousSound = true;
    // After this loop the four codes of a row are either all zero or all non-zero, so the channels
    // keep the same rows. If row 10 fails, the zero codes of row 9 become 8, those of row 10
    // become 7 and those of row 11 become 8; row 12 is judged on its own again.
    for (int32_t y = 0; y < rows; ++y) {
        uint16_t* code = Row16(codes, y);
        if (!previousSound) {
            for (int32_t c = 0; c < kChannelCount; ++c)
                if (code[c] == 0)
                    code[c] = 8;
            // The row after a failed one is rejected without being judged, so the rejection
            // spreads by one row and does not run on down the strip.
            previousSound = true;
            continue;
        }
        int32_t rejected = 0;
        bool sampleFailure = false;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            rejected += code[c] != 0;
            sampleFailure = sampleFailure || code[c] == 2;
        }
        // Codes 0, 5, 0, 0 are cleared to an accepted row, while 0, 2, 0, 0 reject all four
        // channels. Of the codes that can stand alone, only 2 is enough by itself.
        if (rejected > 1 || sampleFailure) {
            for (int32_t c = 0; c < kChannelCount; ++c)
                if (code[c] == 0)
                    code[c] = 7;
            if (y > 0) {
                // The previous row was already passed by this loop, so it has to be changed
                // afterwards; codes it already has are kept for the tallies.
                uint16_t* previous = Row16(codes, y - 1);
                for (int32_t c = 0; c < kChannelCount; ++c)
                    if (previous[c] == 0)
                        previous[c] = 8;
            }
            previousSound = false;
        } else {
            // Forgiving wipes the single code, so that rejection does not show up in the tallies
            // either.
            for (int32_t c = 0; c < kChannelCount; ++c)
                code[c] = 0;
        }
    }
    if (fLogStitch > 4) {
        int32_t ok[4] = {};
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t c = 0; c < kChannelCount; ++c)
                ok[c] += Row16(codes, y)[c] == 0;
        DebugTrace("after invalidate neib: prelOk= %d %d %d %d", ok[0], ok[1], ok[2], ok[3]);
    }

    // Second index is the code, 1 to 8; code 0 is counted in accepted instead.
    int32_t tallies[4][9] = {};
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const uint16_t code = Row16(codes, y)[c];
            if (code == 0)
                ++accepted[c];
            else if (code <= 8)
                ++tallies[c][code];
            else
                DebugTrace("CSplitCorrection::ValueSdDiffFilter() warning: unknown value reject[%d]=%d", c, code);
        }
    // Blanks the plane's full width, margins included. It reads the codes afresh on each call, so
    // the second call also covers rows that FillShortRejectGaps has marked since the first.
    auto blankRejectedRows = [&] {
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t c = 0; c < kChannelCount; ++c)
                if (Row16(codes, y)[c] != 0)
                    std::fill_n(Row16(*planes[c], y), planes[c]->fWidth, kSkip);
    };
    blankRejectedRows();
    // Runs of accepted rows too short to be trusted go as well; the counts stay.
    FillShortRejectGaps(fMinConsecutive, codes);
    blankRejectedRows();

    if (fDumpStitch) {
        char name[96];
        for (int32_t c = 0; c < kChannelCount; ++c) {
            std::snprintf(name, sizeof name, "thr%dV%d%s", limits[c], s, ChannelName(c));
            planes[c]->DumpRaw(name);
        }
    }
    if (fLogStitch > 4) {
        DebugTrace("Color Accept RejRamp RejSmpNum RejDiff RejVal RejSD RejSdDiff RejCol RejNeib");
        for (int32_t c = 0; c < kChannelCount; ++c)
            DebugTrace("%5d %6d %7d %9d %7d %6d %5d %9d %6d %7d", c, accepted[c], tallies[c][1], tallies[c][2],
                       tallies[c][3], tallies[c][4], tallies[c][5], tallies[c][6], tallies[c][7], tallies[c][8]);
    }
    // A codesOut of the wrong type or size is left untouched and no error is reported. The codes
    // copied are those after the short runs were removed.
    if (codesOut != nullptr && codesOut->fType == 1 && codesOut->fWidth == 4 && codesOut->fHeight == rows)
        for (int32_t y = 0; y < rows; ++y)
            std::copy_n(Row16(codes, y), 4, Row16(*codesOut, y));
    // The limit applies to the sum over the channels, which keep the same rows: 100 accepted rows
    // count as 400. When this returns false the planes have been blanked all the same.
    return accepted[0] + accepted[1] + accepted[2] + accepted[3] >= fMinAcceptTotal;
}

// Gives one row of two doubles, left and right mean, for each row from rowStart on. The left side
// starts at column k and the right side follows it directly, so k + leftCount must be the seam
// column. Returns null when the rectangle does not fit the plane.
std::unique_ptr<CGenImage> CSplitCorrection::ComputeSideMeans(const CGenImage& plane, int32_t k, int32_t leftCount,
                                                              int32_t rightCount, int32_t rowStart, int32_t rowCount,
                                                              double rangeLimit, double sdLimit, uint16_t skip)
{
    // The sums are formed in 64 bits so that large counts cannot overflow and slip past the check.
    if (!Valid16(&plane) || rowCount <= 0 || rowStart < 0 || int64_t(rowStart) + rowCount > plane.fHeight ||
        k < 0 || leftCount < 0 || rightCount < 0 || int64_t(k) + leftCount + rightCount > plane.fWidth)
        return nullptr;
    auto means = std::make_unique<CGenImage>(2, rowCount, 1, 6, CGenImage::kZeroed, nullptr);
    if (!means->IsValid())
        return nullptr;
    CStatMinMax<unsigned short> left("left"), right("right");
    for (int32_t y = 0; y < rowCount; ++y) {
        const uint16_t* row = Row16(plane, rowStart + y);
        auto side = [&](CStatMinMax<unsigned short>& stat, int32_t from, int32_t count, double& mean) {
            stat.ResetStat();
            for (int32_t x = from; x < from + count; ++x)
                if (row[x] != skip)
                    stat.CollectStat(row[x]);
            sStatValues v;
            // One remaining sample is enough here, unlike the 6 asked for in ValueSdDiffFilter. A
            // row blanked by that filter has no samples left to collect.
            if (!SideStats(stat, rangeLimit, 1, v) || v.sd > sdLimit)
                return false;
            mean = v.mean;
            return true;
        };
        double l = 0, r = 0;
        double* out = RowD(*means, y);
        if (side(left, k, leftCount, l) && side(right, k + leftCount, rightCount, r)) {
            out[0] = l;
            out[1] = r;
        } else {
            // Both columns are marked even if only one side failed, as a mean without its
            // counterpart gives no difference.
            out[0] = out[1] = 65535;
        }
    }
    return means;
}

// Turns the side means into left minus right for each row: 105 and 100 give 5. A row with either
// side marked stays marked with 65535, so the profile keeps its length and a row index still means
// the same position along the seam.
std::unique_ptr<CGenImage> CSplitCorrection::DiffProfile(const CGenImage& sideMeans)
{
    if (sideMeans.fBuffer.pV == nullptr || sideMeans.fType != 6 || sideMeans.fWidth * sideMeans.fChannels != 2) {
        if (sideMeans.fType < 0)
            DebugTrace("CGenImage::GetElementType() fType=%d", sideMeans.fType);
        return nullptr;
    }
    auto diff = std::make_unique<CGenImage>(1, sideMeans.fHeight, 1, 6, CGenImage::kZeroed, nullptr);
    if (!diff->IsValid())
        return nullptr;
    for (int32_t y = 0; y < sideMeans.fHeight; ++y) {
        const double* in = RowD(sideMeans, y);
        RowD(*diff, y)[0] = in[0] >= kRejected || in[1] >= kRejected ? 65535 : in[0] - in[1];
    }
    return diff;
}

// Condenses a one-column profile into one mean per block of size rows, leaving out rejected rows.
// A block without usable statistics, or with an SD above sdLimit, becomes 65535. Returns null when
// rowCount is less than size.
std::unique_ptr<CGenImage> CSplitCorrection::BlockMeans(const CGenImage& profile, int32_t size, int32_t rowStart,
                                                        int32_t rowCount, double sdLimit, double rangeLimit)
{
    if (profile.fBuffer.pV == nullptr || profile.fType != 6 || size < 1 || rowCount < size || rowStart < 0 ||
        int64_t(rowStart) + rowCount > profile.fHeight)
        return nullptr;
    const int32_t blocks = (rowCount + size - 1) / size;
    auto out = std::make_unique<CGenImage>(1, blocks, 1, 6, CGenImage::kZeroed, nullptr);
    if (!out->IsValid())
        return nullptr;
    CStatMinMax<double> stat("meanvert");
    for (int32_t i = 0; i < blocks; ++i) {
        // A last partial block is taken as the last size rows.
        const int32_t first = std::min(i * size, rowCount - size);
        stat.ResetStat();
        for (int32_t y = first; y < first + size; ++y) {
            const double v = RowD(profile, rowStart + y)[0];
            if (v < kRejected)
                stat.CollectStat(v);
        }
        sStatValues values;
        bool sound = stat.ComputeStat(values, false);
        // A block with too wide a range gets a second chance without its extremes, provided it has
        // at least two samples to take them from.
        if (sound && values.maximum - values.minimum > rangeLimit)
            sound = values.nSamples >= 2 && stat.DiscardExtremes(false) && stat.ComputeStat(values, false);
        RowD(*out, i)[0] = sound && values.sd <= sdLimit ? values.mean : 65535;
    }
    return out;
}

// Log text comparing the two halves of a plane: top and bottom when rows is true, left and right
// otherwise. With an odd size the second half is one larger, so 5 columns split into 2 and 3.
// Returns an empty string on failure, which the callers simply print or append.
std::string CSplitCorrection::HalvesStatText(const CGenImage& plane, bool rows)
{
    const int32_t half = (rows ? plane.fHeight : plane.fWidth) / 2;
    std::vector<sStatValues> a, b;
    const bool valid =
        half >= 1 &&
        (rows ? ComputeRegionChannelStats(plane, a, 0, 0, 0, half, 0.5, nullptr, 65535) &&
                    ComputeRegionChannelStats(plane, b, 0, 0, half, plane.fHeight - half, 0.5, nullptr, 65535)
              : ComputeRegionChannelStats(plane, a, 0, half, 0, 0, 0.5, nullptr, 65535) &&
                    ComputeRegionChannelStats(plane, b, half, plane.fWidth - half, 0, 0, 0.5, nullptr, 65535));
    if (!valid || a.empty() || b.empty())
        return {};
    char item[160];
    std::snprintf(item, sizeof item, "Mn=%g/%g Diff=%g Sd=%g/%g ", a[0].mean, b[0].mean, a[0].mean - b[0].mean,
                  a[0].sd, b[0].sd);
    return item;
}

// Runs the whole detection for one seam: ramp scores, median, two filter passes, profiles, model
// fits, trial corrections and the choice of a strategy. Seams 0 and 1 are vertical, 2 is
// horizontal. The caller's planes are only read. A false return comes before fSplitStrategy[s] is
// assigned, so the strategy keeps its former value, while models of this seam may already have
// been reset or refitted.
bool CSplitCorrection::DetectSeam(int32_t s, std::unique_ptr<CGenImage> planes[4], double sdLimit,
                                  const char* splitName)
{
    const bool horizontal = s == 2;
    const CSplitImage* strip = horizontal ? fHoriStrip.get() : fSplitStrip[s].get();
    if (strip == nullptr)
        return false;
    // Both seams are worked on with the seam running down the plane's columns.
    std::unique_ptr<CGenImage> upright[4];
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (!Valid16(planes[c].get()))
            return false;
        // The horizontal planes are transposed so that the code below needs one orientation only;
        // anything handed back in strip orientation has to be transposed again.
        upright[c] = horizontal ? planes[c]->Transpose() : Copy(*planes[c]);
        if (!Valid16(upright[c].get()))
            return false;
    }
    const int32_t w = upright[0]->fWidth;
    const int32_t h = upright[0]->fHeight;
    // Assumes that the strip was cut with the seam at its middle.
    const int32_t split = w / 2;
    const char orientation = horizontal ? 'H' : 'V';
    char name[128];

    // Scored on the planes before the median. If either step fails, sumRamp stays null and the
    // filter goes without the ramp test.
    std::unique_ptr<CGenImage> sumRamp;
    if (std::unique_ptr<CGenImage> ramp = BuildRamp(upright, w, split))
        sumRamp = BuildSumRamp(*ramp);

    // Set A: the planes after the seam-respecting median; set B: a copy of it.
    std::unique_ptr<CGenImage> setA[4], setB[4];
    const bool funky = !seams::KeySet("SplitNoFunky");
    if (funky && fLogStitch > 3)
        DebugTrace(horizontal ? "funkyStat T,B" : "funkyStat L,R");
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (!funky) {
            setA[c] = Copy(*upright[c]);
        } else if (horizontal) {
            // The horizontal median works on the original plane, not on the transposed one, so its
            // result is turned upright afterwards.
            if (std::unique_ptr<CGenImage> median =
                    FunkyMedianHori(*planes[c], fFunkySize, fNSamplesColorSide, fUse284))
                setA[c] = median->Transpose();
        } else {
            setA[c] = FunkyMedian(*upright[c], fFunkySize, fNSamplesColorSide, fUse284);
        }
        if (!Valid16(setA[c].get())) {
            if (fLogStitch > 0)
                DebugTrace("CSplitCorrection::Detect() the median of %s %s failed", splitName,
                           ChannelName(c));
            return false;
        }
        if (funky && fLogStitch > 3)
            DebugTrace("After Funky %s", HalvesStatText(*setA[c], false).c_str());
        // The copy has to be taken before filtering, because each pass blanks its own set by its
        // own limits.
        setB[c] = Copy(*setA[c]);
        if (fDumpStitch) {
            std::snprintf(name, sizeof name, "funky%d%c%s", fFunkySize, orientation, ChannelName(c));
            setA[c]->DumpRaw(name);
            // Made for the dump only, to compare with the seam-respecting result; the detection
            // does not use it.
            if (std::unique_ptr<CGenImage> median = WindowMedian(*upright[c], fFunkySize, fFunkySize)) {
                if (horizontal)
                    std::snprintf(name, sizeof name, "median%dH%s", fFunkySize, ChannelName(c));
                else
                    std::snprintf(name, sizeof name, "median%dV%d%s", fFunkySize, s, ChannelName(c));
                median->DumpRaw(name);
            }
        }
    }

    // Two filter passes: set A against the channel-offset value limit, set B against the
    // value-polynomial one.
    const int32_t border = fFunkySize / 2;
    // Indexed by pass, 1 or 2, like fValueLimit. Row 0 of limits is not filled and must not be
    // read.
    int32_t limits[3][4];
    int32_t accepted[3][4] = {};
    bool passed = true;
    const bool filter = !seams::KeySet("SplitNoValueSdDiffFilter");
    const CGenImage* ramp = seams::KeySet("SplitNoRamp") ? nullptr : sumRamp.get();
    for (int32_t p = 1; p <= 2; ++p) {
        std::fill_n(limits[p], 4, fValueLimit[p]);
        std::unique_ptr<CGenImage>* set = p == 1 ? setA : setB;
        if (!filter) {
            // Without the filter all rows count as accepted, so the tests against fMinAcceptRows
            // further down see the full height.
            std::fill_n(accepted[p], 4, h);
            passed = true;
            continue;
        }
        // Each pass overwrites passed, so the check after the loop goes by the second pass, the
        // one on set B.
        passed = ValueSdDiffFilter(sdLimit, fRangeLimit, fMaxSdDiff, set, s, border, w, split, p, limits[p], ramp,
                                   accepted[p]);
        if (fLogStitch == 3)
            DebugTrace("ValueSdDiffFilter %d nAccept=%d %d %d %d", p - 1, accepted[p][0], accepted[p][1],
                       accepted[p][2], accepted[p][3]);
        if (fDumpStitch)
            for (int32_t c = 0; c < kChannelCount; ++c) {
                std::snprintf(name, sizeof name, "VlSdDf%d%s%s", p - 1, splitName, ChannelName(c));
                set[c]->DumpRaw(name);
            }
    }
    sumRamp.reset();
    // Kept before the failure check, so the filtered planes are there for marking even when the
    // seam is given up.
    if (fMarkStitch)
        for (int32_t c = 0; c < kChannelCount; ++c)
            fKeptStrip[s][c] = horizontal ? setB[c]->Transpose() : Copy(*setB[c]);
    if (!passed) {
        if (fLogStitch > 0) {
            if (horizontal)
                DebugTrace("ValueSdDiffFilter Horizontal returned false in CSplitCorrection::Detect()");
            else
                DebugTrace("ValueSdDiffFilter[%d] returned false in CSplitCorrection::Detect()", s);
        }
        return false;
    }

    // Profiles of both sets.
    const double d = fMaxBlackSd;
    std::unique_ptr<CGenImage> sideMeans[2][4], differences[2][4];
    for (int32_t set = 0; set < 2; ++set)
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const CGenImage& plane = set == 0 ? *setA[c] : *setB[c];
            // Both sides get the same number of columns. A split smaller than the border makes the
            // counts negative, which yields null and ends the detection of this seam.
            sideMeans[set][c] =
                ComputeSideMeans(plane, border, split - border, split - border, 0, h, 2 * d, 1.5 * d, kSkip);
            if (sideMeans[set][c] != nullptr)
                differences[set][c] = DiffProfile(*sideMeans[set][c]);
            if (differences[set][c] == nullptr)
                return false;
            if (fDumpStitch) {
                if (horizontal)
                    std::snprintf(name, sizeof name, "Hori%d%s", set, ChannelName(c));
                else
                    std::snprintf(name, sizeof name, "sdHori%s%s", splitName, ChannelName(c));
                differences[set][c]->DumpCsvColumns(name, 0, 1, kRejected);
            }
        }

    // Y models along the seam, from block means of set B.
    int32_t yStatus[4] = {7, 7, 7, 7};
    int32_t yCombinedStatus = 7;
    int32_t profileLength = 0;
    std::vector<sStatValues> offsetStats(4);
    const bool yAllowed = fAllowYChannel || fAllowYPoly;
    if (yAllowed) {
        std::unique_ptr<CGenImage> blocks[4];
        for (int32_t c = 0; c < kChannelCount; ++c) {
            // The limits grow with d as for the side means, at 1.5 d for the SD and 2.25 d for the
            // range. A strip shorter than fVertResampling rows gives null and ends the detection
            // of this seam.
            blocks[c] = BlockMeans(*differences[1][c], fVertResampling, 0, h, 1.5 * d, 2.25 * d);
            if (blocks[c] == nullptr)
                return false;
            if (fDumpStitch) {
                std::snprintf(name, sizeof name, "%s%s%s", horizontal ? "Hori1" : "Block", splitName,
                              ChannelName(c));
                blocks[c]->DumpCsvColumns(name, 0, 1, kRejected);
            }
            std::vector<sStatValues> one;
            // The mean over the sound blocks becomes the channel offset stored below.
            if (ComputeRegionChannelStats(*blocks[c], one, 0, 0, 0, 0, 0.5, nullptr, 65535) && !one.empty())
                offsetStats[size_t(c)] = one[0];
            if (accepted[2][c] >= fMinAcceptRows) {
                if (horizontal)
                    std::snprintf(name, sizeof name, "Hori1%s", ChannelName(c));
                else
                    std::snprintf(name, sizeof name, "%s%s", splitName, ChannelName(c));
                yStatus[c] = FitYModel(*blocks[c], fSplitYModel[s][c], name);
            } else {
                // Clears what an earlier run may have left, so that no stale model is used.
                fSplitYModel[s][c].Reset();
                yStatus[c] = 1;
            }
        }
        profileLength = blocks[0]->fHeight;
        const CGenImage* planesOfBlocks[4] = {blocks[0].get(), blocks[1].get(), blocks[2].get(), blocks[3].get()};
        // Joins the four block profiles into one image for a single fit over all channels. Index 4
        // of the model arrays holds this combined model, 0 to 3 the channels.
        CGenImage combined(planesOfBlocks, 4);
        std::snprintf(name, sizeof name, horizontal ? "%s1Combined" : "%sCombined", splitName);
        yCombinedStatus = combined.IsValid() ? FitYModel(combined, fSplitYModel[s][4], name) : 1;
    } else {
        for (int32_t c = 0; c < kChannelCount; ++c) {
            std::vector<sStatValues> one;
            // Without Y models there are no block means, so the offsets come from the row
            // differences of set A, the set filtered by the first pass limits.
            if (ComputeRegionChannelStats(*differences[0][c], one, 0, 0, 0, 0, 0.5, nullptr, 65535) && !one.empty())
                offsetStats[size_t(c)] = one[0];
        }
    }

    // Value polynomials, per channel and for all channels together.
    int32_t valueStatus[4] = {7, 7, 7, 7};
    if (IsStrategyAllowed(eChanPoly)) {
        int32_t zeroOrder = 0;
        bool allFitted = true;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            if (accepted[2][c] >= fMinAcceptRows) {
                const CGenImage* diff = differences[1][c].get();
                const CGenImage* means = sideMeans[1][c].get();
                std::snprintf(name, sizeof name, "%s%s", splitName, ChannelName(c));
                valueStatus[c] = FitValuePoly(&diff, &means, fSplitValueModel[s][c], 1, name);
                allFitted = allFitted && valueStatus[c] == 0;
            } else {
                fSplitValueModel[s][c].Reset();
                valueStatus[c] = 1;
            }
            // Checked for skipped channels too, after their reset, so they count whenever a reset
            // model has order 0.
            zeroOrder += fSplitValueModel[s][c].order == 0;
        }
        // The channel polynomials stand or fall together: three or more constant ones, or one
        // failed fit, discard all four with status 4. Two constant ones are still accepted.
        if (zeroOrder > 2 || !allFitted)
            for (int32_t c = 0; c < kChannelCount; ++c) {
                fSplitValueModel[s][c].Reset();
                valueStatus[c] = 4;
            }
    } else {
        for (int32_t c = 0; c < kChannelCount; ++c)
            fSplitValueModel[s][c].Reset();
    }
    const CGenImage* diffs[4] = {differences[1][0].get(), differences[1][1].get(), differences[1][2].get(),
                                 differences[1][3].get()};
    const CGenImage* means[4] = {sideMeans[1][0].get(), sideMeans[1][1].get(), sideMeans[1][2].get(),
                                 sideMeans[1][3].get()};
    std::snprintf(name, sizeof name, "%sCombined", splitName);
    // Fitted whether or not eChanPoly is allowed, and without the fMinAcceptRows test.
    const int32_t valueCombinedStatus = FitValuePoly(diffs, means, fSplitValueModel[s][4], 4, name);

    // A channel without any sound sample gets offset 0, that is, no correction.
    for (int32_t c = 0; c < kChannelCount; ++c)
        fSplitChannelOffset[s][c] = offsetStats[size_t(c)].nSamples > 0 ? offsetStats[size_t(c)].mean : 0;
    // Runs once both the channel offsets and the Y models of this seam are in place.
    if (yAllowed)
        RescaleYModels(s);

    // Every candidate tried on a copy of the strip.
    int32_t improved[6][4] = {}, worsened[6][4] = {};
    double gain[6][4] = {};
    // Candidates are numbered from 1, so row 0 of the result arrays stays zero. Candidate 1 is
    // checked with the value limits of the first pass, the others with those of the second,
    // matching the set each pass prepared.
    for (int32_t m = 1; m <= 5; ++m)
        VerifyModel(m, *strip, s, improved[m], worsened[m], gain[m], m == 1 ? limits[1] : limits[2]);
    fSplitStrategy[s] = CompareStrategies(yStatus, yCombinedStatus, valueStatus, valueCombinedStatus, improved,
                                          worsened, gain, s, profileLength);
    return true;
}

// Extracts the strips, detects the vertical seams and then, if there is one, the horizontal seam.
// The order matters, because the horizontal strip is first corrected with the strategies found for
// seams 0 and 1. With a horizontal seam present the result is true even if a vertical seam failed;
// without one, any failed vertical seam makes it false.
bool CSplitCorrection::Detect()
{
    std::vector<sStatValues> rawStats;
    if (fSplitImage == nullptr || !ExtractVerticalRawStrips(&rawStats)) {
        if (fLogStitch > 0)
            DebugTrace("ExtractVerticalRawStrips returned false in CSplitCorrection::Detect()");
        return false;
    }
    if (fLogStitch > 9 && rawStats.size() >= 8)
        DebugTrace("rawStat samples=%d; mean= %8g %8g %8g %8g / %8g %8g %8g %8g ", rawStats[0].nSamples,
                   rawStats[0].mean, rawStats[1].mean, rawStats[2].mean, rawStats[3].mean, rawStats[4].mean,
                   rawStats[5].mean, rawStats[6].mean, rawStats[7].mean);
    const double d = fMaxBlackSd;
    double sdLimit = fMaxFiltSd;
    if (fUse284) {
        const double a = RelativeNoise(rawStats);
        // The noisier the raw strips, the tighter the SD limit. A relative noise of 0.2 gives 0.9
        // d, and from 1 upwards it stays at 0.5 d.
        const double f = a > 1 ? 0.5 : 1 - 0.5 * std::max(a, 0.0);
        sdLimit = d * std::clamp(f, 0.0, 1.0);
    }
    if (fLogStitch > 3)
        for (int32_t i = 0; i < 2; ++i) {
            if (fSplitStrip[i] == nullptr)
                continue;
            char name[96];
            if (fDumpStitch) {
                std::snprintf(name, sizeof name, "SplitVert%s", kSplitNames[i]);
                fSplitStrip[i]->DumpRaw(name);
            }
            DebugTrace("rawStat L,R");
            std::string line;
            for (int32_t c = 0; c < kChannelCount; ++c) {
                if (fSplitStripChannel[i][c] == nullptr)
                    continue;
                std::snprintf(name, sizeof name, "SplitV%s%s", kSplitNames[i], ChannelName(c));
                fSplitStripChannel[i][c]->DumpRaw(name);
                line += HalvesStatText(*fSplitStripChannel[i][c], false);
            }
            DebugTrace("%s", line.c_str());
        }

    bool verticalPassed = true;
    for (int32_t s = 0; s < 2; ++s) {
        // A strip that does not exist is skipped and does not count as a failure.
        if (fSplitStrip[s] == nullptr)
            continue;
        // The second seam is still tried when the first one fails, as each has its own strategy.
        if (!DetectSeam(s, fSplitStripChannel[s], sdLimit, kSplitNames[s]))
            verticalPassed = false;
    }

    // A middle row at or beyond the image height means that there is no lower part, hence no
    // horizontal seam.
    const bool horizontalSeam = fYmiddle < fHeight;
    if (horizontalSeam)
        DetectHorizontal(d);
    if (fLogStitch > 0)
        DebugTrace("splitStrategy= %d %d %d", fSplitStrategy[0], fSplitStrategy[1], fSplitStrategy[2]);
    return horizontalSeam || verticalPassed;
}

// Handles the seam between the upper and lower parts. The strip is extracted, cleared of the
// vertical splits, separated into channels and passed to DetectSeam as seam 2. Failures are not
// reported to Detect, which ignores them for its result.
void CSplitCorrection::DetectHorizontal(double d)
{
    if (!ExtractHorizontalRawStrips()) {
        if (fLogStitch > 0)
            DebugTrace("ExtractHorizontalRawStrips returned false in CSplitCorrection::Detect()");
        return;
    }
    // Called before and after the vertical correction so that the two log lines show its effect.
    // It separates the strip into planes of its own and leaves fHoriChannel alone.
    auto logHalves = [&](const char* title, const char* stripName, const char* planePrefix) {
        if (fLogStitch <= 3)
            return;
        if (fDumpStitch)
            fHoriStrip->DumpRaw(stripName);
        DebugTrace("%s", title);
        std::unique_ptr<CGenImage> planes[4];
        if (!fHoriStrip->SplitChannels(planes))
            return;
        std::string line;
        char name[96];
        for (int32_t c = 0; c < kChannelCount; ++c) {
            std::snprintf(name, sizeof name, "%s%s", planePrefix, ChannelName(c));
            planes[c]->DumpRaw(name);
            line += HalvesStatText(*planes[c], true);
        }
        DebugTrace("%s", line.c_str());
    };
    logHalves("rawStat T,B", "SplitVertTB", "SplitHTB");

    // The horizontal strip is measured after the vertical seams are corrected in it.
    if (!seams::KeySet("SplitIgnoreHoriz")) {
        // Corrects the strip in place; a failure is logged and the detection goes on with the
        // strip as it is.
        for (int32_t i = 0; i < 2; ++i)
            if (!Correct(*fHoriStrip, i, fSplitStrategy[i], 0) && fLogStitch > 0)
                DebugTrace("Correct( RawHorizontalStrip, %d) returned false in SplitCorrection::Detect()", i);
    } else {
        // Resets the members themselves, so the vertical strategies just found are dropped for any
        // later use, not only for this strip.
        fSplitStrategy[0] = fSplitStrategy[1] = 0;
    }
    if (seams::KeySet("TestVSplit")) {
        // The trial works on a copy, so the image itself is not corrected by it; only the dumps
        // show the result.
        CSplitImage whole(*fSplitImage, CGenImage::kCopy);
        if (whole.fBuffer.pV != nullptr && Correct(whole, 0, fSplitStrategy[0], 0) &&
            Correct(whole, 1, fSplitStrategy[1], 0)) {
            std::unique_ptr<CGenImage> planes[4];
            if (whole.SplitChannels(planes))
                for (int32_t c = 0; c < kChannelCount; ++c) {
                    char name[32];
                    std::snprintf(name, sizeof name, "AfterVSplit%d", c);
                    planes[c]->DumpRaw(name);
                }
        }
    }
    if (seams::KeySet("TestHSplit"))
        FillTestPattern();
    logHalves("LRCorrStat T,B", "SplitVertTBAfterLRCorr", "SplitHTBAfterLR");

    for (auto& plane : fHoriChannel)
        plane.reset();
    // Must come after the correction, since the planes are what DetectSeam measures; separated
    // earlier, they would still hold the vertical splits.
    if (!fHoriStrip->SplitChannels(fHoriChannel))
        return;
    if (fDumpStitch) {
        fHoriStrip->DumpRaw("SplitHori");
        for (int32_t c = 0; c < kChannelCount; ++c) {
            char name[32];
            std::snprintf(name, sizeof name, "SplitH%s", ChannelName(c));
            fHoriChannel[c]->DumpRaw(name);
        }
    }
    double sdLimit = fMaxFiltSd;
    if (fUse284) {
        std::vector<sStatValues> records(4);
        for (int32_t c = 0; c < kChannelCount; ++c) {
            std::vector<sStatValues> one;
            if (ComputeRegionChannelStats(*fHoriChannel[c], one, 0, 0, 0, 0, 0.5, nullptr, 65535) && !one.empty())
                records[size_t(c)] = one[0];
        }
        const double b = RelativeNoise(records);
        // Same scheme as for the vertical seams but steeper: a relative noise of 0.5 gives 0.7 d
        // here instead of 0.75 d, and the lowest limit is 0.4 d.
        const double g = b > 1 ? 0.4 : 1 - 0.6 * std::max(b, 0.0);
        sdLimit = d * std::clamp(g, 0.0, 1.0);
    }
    DetectSeam(2, fHoriChannel, sdLimit, kSplitNames[2]);
}

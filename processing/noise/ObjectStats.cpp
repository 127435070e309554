/*
 * Measures colour, luminance and texture of labelled objects from the 2 x 2 quads of a mosaic, and
 * turns the figures into tolerance ranges, a selection of objects and a text table. The results
 * live as 58 doubles per label in one block held by the label image, which the statistics classes
 * only point into. Constructing CBayerStats resets that block, so it has to come first;
 * ComptueBayerObjStats and Get_obj_gradient_stats then fill separate entries of it, in either
 * order. ComputeSummaryStats reads the mosaic entries and must follow ComptueBayerObjStats, while
 * the selection by colour variation reads both kinds.
 */
#include "processing/noise/ObjectStats.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/LabelImage.h"
#include "core/image/MosaicImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// Multipliers for the nine grades of ComputeSummaryStats. The -1 in slot 0 turns a threshold
// negative when the deviations are positive, and puts a range's lower end above its upper end.
const double kGradeT1[9] = {-1, 0.5, 4, 8, 32, 64, 64, 64, 64};
const double kGradeT2[9] = {-1, 1, 2, 12, 16, 16, 32, 32, 32};
const double kGradeT3[9] = {-1, 0.01, 0.03, 0.2, 12, 13, 16, 32, 64};
const double kGradeT4[9] = {-1, 1, 1, 1, 2, 3, 3, 3, 4};
const double kGradeT5[9] = {-1, 1, 2, 4, 4, 4, 4, 4, 4};
const double kGradeT6[9] = {-1, 1, 2, 5, 6, 7, 8, 9, 10};

namespace {

constexpr uint32_t kRecordBytes = kObjectRecordSize * sizeof(double);

// Population deviation from running sums, so no samples have to be kept; n must not be 0. Rounding
// can push the variance of nearly equal samples slightly below 0, which would make the square root
// NaN, hence the clamp.
double Deviation(double sum, double squares, double n)
{
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    return variance < 0 ? 0.0 : std::sqrt(variance);
}

// deviation / mean, 0 for a mean of 0 (a zero colour difference has no relative spread).
double Ratio(double a, double b)
{
    return b != 0 ? a / b : 0.0;
}

// The quantities a quad adds to its object's record, in accumulator order.
enum eQuadValue : int32_t {
    // The order matters: the loops of ComptueBayerObjStats step through kQY to kQNCB, the two
    // crosses and the three ratios by adding an index, in parallel with the record entries. A new
    // quantity must not split these runs.
    kQR, kQG, kQB, kQY, kQCR, kQCB, kQNCR, kQNCB, kQD, kQDY, kQRCross, kQBCross, kQGR, kQGB, kQG1G2, kQCount
};

// Running totals of one label. kQG receives two samples per quad, the others one, so green is
// divided by twice the quad count.
struct sSums {
    double sum[kQCount] = {};
    double squares[kQCount] = {};
    int64_t quads = 0;
};

double GeometricMean9(const double (&v)[9])
{
    double product = 1;
    for (double x : v)
        product *= x;
    // The samples are whole numbers, so the product is either 0 or at least 1, and 0.9 separates
    // the two cases. Nine samples of 65535 give about 2e43, well within a double.
    return product > 0.9 ? std::pow(product, 1.0 / 9.0) : 0.0;
}

// The coefficient of variation of three samples.
double Cv3(double a, double b, double c)
{
    // For 90, 100, 110 the mean is 100, the variance 66.7 and the result about 0.082. Three zero
    // samples give 0 through Ratio.
    const double mean = (a + b + c) / 3;
    const double variance = (a * a + b * b + c * c) / 3 - mean * mean;
    return Ratio(variance < 0 ? 0.0 : std::sqrt(variance), mean);
}

// Marks a record as unmeasured. Deviation never returns a negative number, so -1 cannot be
// mistaken for a measured spread. The coefficients of variation, the green variation and the
// raw-mask entries are left as they are.
void SetNotAvailable(double* d)
{
    // Means 0 and deviations -1 wherever the record holds means with their deviations.
    for (int32_t i = 0; i <= 2; ++i) {
        d[kObjMeanR + i] = 0;
        d[kObjSdR + i] = -1;
    }
    for (int32_t i = 0; i <= 4; ++i) {
        d[kObjMeanY + i] = 0;
        d[kObjSdY + i] = -1;
    }
    for (int32_t i : {kObjMeanD, kObjMeanDY}) {
        // For D and D / Y the deviation sits directly after the mean, unlike the groups above,
        // which hold all their means first.
        d[i] = 0;
        d[i + 1] = -1;
    }
    for (int32_t i = 0; i <= 1; ++i) {
        d[kObjMeanRCross + i] = 0;
        d[kObjSdRCross + i] = -1;
    }
    for (int32_t i = 0; i <= 2; ++i) {
        d[kObjMeanGR + i] = 0;
        d[kObjSdGR + i] = -1;
    }
}

}  // namespace

CObjectStats::CObjectStats(CLabelImage* labels, CDebugManager* logger) : fLabels(labels), fLogger(logger)
{
    // Only a message: the object is still built, and the accessors below check for a null label
    // image themselves.
    if (labels == nullptr || labels->fCC_stats.empty())
        std::fprintf(stderr, "CObjectStats ctor: cs NULL\n");
}

CObjectStats::~CObjectStats() = default;

int32_t CObjectStats::GetLabelCount() const
{
    if (fLabels == nullptr)
        return 0;
    // The smaller of the declared label count and the component table's size, so a label below it
    // can index the table. A negative declared count gives 0.
    return std::max(0, std::min(fLabels->fNobjtot, int32_t(fLabels->fCC_stats.size())));
}

double* CObjectStats::ObjectRecord(int32_t label) const
{
    // The stored record size must be exactly 464 bytes, so a block laid out differently, or none
    // yet, yields null. The arithmetic is done in size_t because label times 464 could overflow 32
    // bits.
    if (fLabels == nullptr || label < 0 || fLabels->fNBStatsSize != kRecordBytes ||
        (size_t(label) + 1) * kRecordBytes > fLabels->fNBStats.size())
        return nullptr;
    // The block comes from the allocator, aligned for doubles.
    return reinterpret_cast<double*>(fLabels->fNBStats.data() + size_t(label) * kRecordBytes);
}

int32_t CObjectStats::ObjectSize(int32_t label) const
{
    if (fLabels == nullptr || label < 0 || size_t(label) >= fLabels->fCC_stats.size())
        return 0;
    return fLabels->fCC_stats[size_t(label)].size;
}

// Replaces whatever records the label image already holds, so a second CBayerStats on the same
// labels discards earlier measurements. Code that only wants to read or extend the records uses
// CObjectStats instead.
CBayerStats::CBayerStats(CLabelImage* labels, const CMosaicImage* mosaic, int32_t gridSize, CDebugManager* logger)
    : CObjectStats(labels, logger), fMosaic(mosaic), fGridSize(gridSize)
{
    if (labels == nullptr || labels->fNobjreal <= 0 || labels->fCC_stats.empty())
        return;
    // One record per component table entry. GetLabelCount never exceeds that number, so each label
    // it admits has a record.
    const size_t count = labels->fCC_stats.size();
    labels->fNBStatsSize = kRecordBytes;
    labels->fNBStats.assign(count * kRecordBytes, 0);
    // 256 lies above every 8-bit mask value, so the first non-zero cell replaces it. It remains
    // for objects without such a cell.
    for (size_t i = 0; i < count; ++i)
        ObjectRecord(int32_t(i))[kObjMaskMin] = 256;
}

CBayerStats::~CBayerStats() = default;

const double* CBayerStats::SummaryRecord(int32_t label) const
{
    if (label < 0 || (size_t(label) + 1) * kSummaryRecordSize > fSummary.size())
        return nullptr;
    return fSummary.data() + size_t(label) * kSummaryRecordSize;
}

// Works in three passes: sum the quads per label, take the green variation at each label's last
// quad, then turn the sums into means and deviations. The sums are local, so a repeated call does
// not add to an earlier one.
int32_t CBayerStats::ComptueBayerObjStats()
{
    if (fLabels == nullptr || fLabels->fCC_stats.empty()) {
        std::fprintf(stderr, "ComptueBayerObjStats: fCCs NULL (no iobjects found)\n");
        return -1;
    }
    const int32_t g = fGridSize;
    const bool mosaicOk = fMosaic != nullptr && fMosaic->IsValid() && fMosaic->fType == 1 && fMosaic->fChannels == 1;
    // The mosaic and grid size are tested first because the later terms dereference and divide by
    // them. The label image may exceed the whole number of cells by less than g: with g = 8 and a
    // mosaic 4000 wide, label widths 500 to 507 pass. A narrower one would let c / g run past its
    // row.
    if (!mosaicOk || g < 2 || (g & 1) != 0 || fLabels->fWidth - fMosaic->fWidth / g < 0 ||
        fLabels->fWidth - fMosaic->fWidth / g >= g || fLabels->fHeight - fMosaic->fHeight / g < 0 ||
        fLabels->fHeight - fMosaic->fHeight / g >= g) {
        std::fprintf(stderr, "getting object stats: inconsistency b/w image and label\n");
        return -5;
    }
    const int32_t labelCount = GetLabelCount();
    // The records are contiguous, so the last one being present proves them all. A label count of
    // 0 asks for label -1 and ends here too.
    if (ObjectRecord(labelCount - 1) == nullptr) {
        std::fprintf(stderr, "getting object stats: inconsistency b/w image and label\n");
        return -5;
    }
    std::vector<sSums> sums(static_cast<size_t>(labelCount));
    // Per object, the mosaic row and column of its last quad, or -1.
    std::vector<std::pair<int32_t, int32_t>> lastQuads(static_cast<size_t>(labelCount), {-1, -1});
    const CMosaicImage& m = *fMosaic;
    // g is even and at least 2, so the margin is at least 2. The crosses reach 2 samples before
    // the quad's first row and column and 3 beyond, and at() does no bounds check, so a smaller
    // margin would read outside the mosaic.
    const int32_t w = m.fWidth, h = m.fHeight, margin = g & ~1;
    auto at = [&m](int32_t x, int32_t y) { return double(reinterpret_cast<const uint16_t*>(m.GetRow(y))[x]); };
    for (int32_t r = margin; r + 1 < h - margin; r += 2) {
        // The quad's object is read at its lower row.
        const uint16_t* labelRow = fLabels->GetLabelRow((r + 1) / g);
        for (int32_t c = margin; c + 1 < w - margin; c += 2) {
            // With g even and c even, both columns of a quad fall in the same cell: for g = 4,
            // columns 8 and 9 both give cell 2. The same holds for rows.
            const int32_t label = labelRow[c / g];
            // Labels at or above the count have neither sums nor a record, so they must be dropped
            // before indexing.
            if (label >= labelCount || (label == 0 && fSkipBackground))
                continue;
            const double red = at(c, r), g1 = at(c + 1, r), g2 = at(c, r + 1), blue = at(c + 1, r + 1);
            const double green = (g1 + g2) / 2, y = (red + g1 + g2 + blue) / 4;
            // The red centre, the four reds two samples away and the four blues on the diagonals.
            // bCross is the mirror image: five blues and four reds around the quad's blue sample.
            const double rCross[9] = {red,           at(c, r - 2),     at(c, r + 2),     at(c - 2, r),
                                      at(c + 2, r),  at(c - 1, r - 1), at(c + 1, r - 1), at(c - 1, r + 1),
                                      blue};
            const double bCross[9] = {blue,              at(c + 1, r - 1), at(c + 1, r + 3), at(c - 1, r + 1),
                                      at(c + 3, r + 1),  red,              at(c + 2, r),     at(c, r + 2),
                                      at(c + 2, r + 2)};
            double v[kQCount];
            v[kQR] = red;
            v[kQG] = g1;  // the second green is added below
            v[kQB] = blue;
            v[kQY] = y;
            // Example with R = 100, G1 = 120, G2 = 124, B = 80: green is 122 and Y 106, so CR =
            // 22, CB = 42, nCR = 0.208 and nCB = 0.396. D is 64 and D / Y 0.604.
            v[kQCR] = green - red;
            v[kQCB] = green - blue;
            // In very dark quads the quotient would be dominated by a few counts of difference, so
            // Y below 4 contributes 0. The quad is still counted in the mean.
            v[kQNCR] = y < 4 ? 0.0 : v[kQCR] / y;
            v[kQNCB] = y < 4 ? 0.0 : v[kQCB] / y;
            v[kQD] = g1 + g2 - red - blue;
            // Y below 4 gives D / Y as 0, as for the normalised colour differences.
            v[kQDY] = y < 4 ? 0.0 : v[kQD] / y;
            v[kQRCross] = GeometricMean9(rCross);
            v[kQBCross] = GeometricMean9(bCross);
            v[kQGR] = Ratio(green, red);
            v[kQGB] = Ratio(green, blue);
            v[kQG1G2] = Ratio(g1, g2);
            sSums& s = sums[size_t(label)];
            for (int32_t i = 0; i < kQCount; ++i) {
                s.sum[i] += v[i];
                s.squares[i] += v[i] * v[i];
            }
            // Both greens enter as separate samples, so the green deviation also contains the
            // difference between G1 and G2.
            s.sum[kQG] += g2;
            s.squares[kQG] += g2 * g2;
            ++s.quads;
            lastQuads[size_t(label)] = {r, c};
        }
    }
    // The green variation of each object's last quad (the only one that stays): along the
    // column, both diagonals and the row through G1.
    for (int32_t label = 0; label < labelCount; ++label) {
        const auto [r, c] = lastQuads[size_t(label)];
        // No quad of this label was measured, either because it lies wholly in the margin or
        // because the background is skipped.
        if (r < 0)
            continue;
        const double g1 = at(c + 1, r);
        double* d = ObjectRecord(label);
        d[kObjGreenCv] = Cv3(at(c + 1, r - 2), g1, at(c + 1, r + 2));
        d[kObjGreenCv + 1] = Cv3(at(c, r + 1), g1, at(c + 2, r - 1));
        d[kObjGreenCv + 2] = Cv3(at(c - 1, r), g1, at(c + 3, r));
        d[kObjGreenCv + 3] = Cv3(at(c, r - 1), g1, at(c + 2, r + 1));
    }
    for (int32_t label = 0; label < labelCount; ++label) {
        const int32_t size = ObjectSize(label);
        if (size <= 0) {
            // Label 1 stands for unlabelled cells and may well be empty, so it is not reported.
            // Records of empty labels are left untouched rather than marked unavailable.
            if (label != 1 && fLogger != nullptr)
                fLogger->Trace("ComptueBayerObjStats: object %d has size %d", label, size);
            continue;
        }
        double* d = ObjectRecord(label);
        const sSums& s = sums[size_t(label)];
        // Objects of one or two cells are too small for a spread, and without quads the divisions
        // below would be by 0. A skipped background also ends here, since it has no quads.
        if (size < 3 || s.quads == 0) {
            SetNotAvailable(d);
            continue;
        }
        const double n = double(s.quads);
        // Green has two samples per quad in its sums, hence the doubled divisor here and in sd.
        auto mean = [&](int32_t q) { return s.sum[q] / (q == kQG ? 2 * n : n); };
        auto sd = [&](int32_t q) { return Deviation(s.sum[q], s.squares[q], q == kQG ? 2 * n : n); };
        const int32_t colours[3] = {kQR, kQG, kQB};
        for (int32_t i = 0; i < 3; ++i) {
            d[kObjMeanR + i] = mean(colours[i]);
            d[kObjSdR + i] = sd(colours[i]);
            d[kObjCvR + i] = Ratio(d[kObjSdR + i], d[kObjMeanR + i]);
        }
        for (int32_t i = 0; i < 5; ++i) {
            d[kObjMeanY + i] = mean(kQY + i);
            d[kObjSdY + i] = sd(kQY + i);
            // CR, CB and their normalised forms can have a negative mean, and the coefficient then
            // turns negative too: mean -20 with deviation 5 gives -0.25.
            d[kObjCvY + i] = Ratio(d[kObjSdY + i], d[kObjMeanY + i]);
        }
        d[kObjMeanD] = mean(kQD);
        d[kObjMeanD + 1] = sd(kQD);
        d[kObjMeanDY] = mean(kQDY);
        d[kObjMeanDY + 1] = sd(kQDY);
        for (int32_t i = 0; i < 2; ++i) {
            d[kObjMeanRCross + i] = mean(kQRCross + i);
            d[kObjSdRCross + i] = sd(kQRCross + i);
        }
        for (int32_t i = 0; i < 3; ++i) {
            d[kObjMeanGR + i] = mean(kQGR + i);
            d[kObjSdGR + i] = sd(kQGR + i);
        }
    }
    return 0;
}

int32_t Get_obj_gradient_stats(const CGenImage* rawMask, CLabelImage* labels)
{
    if (rawMask == nullptr || !rawMask->IsValid() || rawMask->fType != 0 || rawMask->fChannels != 1) {
        std::fprintf(stderr, "Get_obj_gradient_stats: invalid parameter g NULL\n");
        return -1;
    }
    if (labels == nullptr || !labels->IsValid()) {
        std::fprintf(stderr, "Get_obj_gradient_stats: invalid parameter label image NULL\n");
        return -2;
    }
    // The base class gives access to the existing records without resetting them, as constructing
    // a CBayerStats would. If none were allocated, the record lookup below fails and the result is
    // -3.
    CObjectStats view(labels, nullptr);
    const int32_t labelCount = view.GetLabelCount();
    if (labelCount <= 0 || view.ObjectRecord(labelCount - 1) == nullptr) {
        std::fprintf(stderr, "Get_obj_gradient_stats: os NULL\n");
        return -3;
    }
    if (rawMask->fWidth != labels->fWidth || rawMask->fHeight != labels->fHeight) {
        std::fprintf(stderr, "getting object stats: gradient mask %d,%d and label %d,%d sizes inconsistent\n",
                     rawMask->fWidth, rawMask->fHeight, labels->fWidth, labels->fHeight);
        return -4;
    }
    std::vector<double> sum(size_t(labelCount), 0), squares(size_t(labelCount), 0);
    std::vector<int64_t> cells(size_t(labelCount), 0);
    for (int32_t y = 0; y < rawMask->fHeight; ++y) {
        const uint8_t* mask = rawMask->GetRow(y);
        const uint16_t* row = labels->GetLabelRow(y);
        for (int32_t x = 0; x < rawMask->fWidth; ++x) {
            // A zero mask cell counts neither in the mean nor in the extremes, so the mean is the
            // strength of the marked cells and not of the whole object.
            if (mask[x] == 0 || row[x] >= labelCount)
                continue;
            double* d = view.ObjectRecord(row[x]);
            const double v = mask[x];
            // The extremes continue from the values in the record, 256 and 0 after allocation,
            // whereas mean and deviation come from the local sums.
            d[kObjMaskMin] = std::min(d[kObjMaskMin], v);
            d[kObjMaskMax] = std::max(d[kObjMaskMax], v);
            sum[row[x]] += v;
            squares[row[x]] += v * v;
            ++cells[row[x]];
        }
    }
    for (int32_t label = 0; label < labelCount; ++label) {
        double* d = view.ObjectRecord(label);
        if (cells[size_t(label)] == 0) {
            if (label != 1 && d[kObjMaskMean] >= 0.5)
                DebugTrace("Get_obj_gradient_stats: object %d has maskGradMean %g", label, d[kObjMaskMean]);
            continue;
        }
        const double n = double(cells[size_t(label)]);
        d[kObjMaskMean] = sum[size_t(label)] / n;
        d[kObjMaskSd] = Deviation(sum[size_t(label)], squares[size_t(label)], n);
    }
    return 0;
}

// Derives 144 limits per label from the record, mostly as blocks of lower ends and blocks of upper
// ends. The raw-mask entries are not used, so Get_obj_gradient_stats need not have run.
int32_t CBayerStats::ComputeSummaryStats()
{
    const int32_t labelCount = GetLabelCount();
    if (fLabels == nullptr || labelCount <= 0 || ObjectRecord(labelCount - 1) == nullptr) {
        if (fLabels != nullptr && fLabels->fNobjtot <= 0) {
            DebugTrace("CBayerStats::ComputeSummaryStats(): numobj=%d", fLabels->fNobjtot);
            return -3;
        }
        DebugTrace("ComputeSummaryStats: os NULL");
        return -2;
    }
    if (fLabels->fNobjreal <= 0) {
        DebugTrace("ComputeSummaryStats: realnumobj=%d", fLabels->fNobjreal);
        return -1;
    }
    // Pointers handed out earlier by SummaryRecord become invalid here.
    fSummary.assign(size_t(labelCount) * kSummaryRecordSize, 0);
    // nCR and nCB ranges are widened symmetrically to at least this width.
    auto widen = [](double& lower, double& upper) {
        // The width is taken once, before either end moves, so both sides grow equally: 0.30 to
        // 0.40 becomes 0.23 to 0.47.
        const double width = upper - lower;
        if (width < 0.24) {
            lower -= (0.24 - width) / 2;
            upper += (0.24 - width) / 2;
        }
    };
    for (int32_t label = 0; label < labelCount; ++label) {
        const double* d = ObjectRecord(label);
        double* s = fSummary.data() + size_t(label) * kSummaryRecordSize;
        for (int32_t i = 0; i < 3; ++i) {
            // Without a positive mean there is no usable coefficient, and the limits 1 and -1 form
            // a range that no value can satisfy.
            const bool positive = d[kObjMeanR + i] > 0;
            s[i] = positive ? 0.8 * d[kObjCvR + i] : 1;
            s[3 + i] = positive ? 1.3 * d[kObjCvR + i] : -1;
        }
        const double my = d[kObjMeanY], sy = d[kObjSdY];
        // The limits follow the deviation but stay within fixed fractions of the mean. For mean
        // 100 and deviation 20 they are 28 and 172; for deviation 5 the raw 82 and 118 are pulled
        // out to 70 and 130, so a very uniform object still accepts some variation.
        s[6] = std::min(std::max(my - 3.6 * sy, 0.15 * my), 0.7 * my);
        s[11] = std::min(std::max(my + 3.6 * sy, 1.3 * my), 3.4 * my);
        // Multiples of the deviation for CR, CB, nCR and nCB. The wide ranges go to 7-10 and
        // 12-15, the narrow ones to 93-96 and 98-101, each block directly after its luminance
        // limit at 6, 11, 92 or 97.
        const double wide[4] = {4.3, 4.3, 4.0, 4.0}, narrow[4] = {3, 3, 1, 1};
        for (int32_t i = 0; i < 4; ++i) {
            const double mu = d[kObjMeanY + 1 + i], sigma = d[kObjSdY + 1 + i];
            s[7 + i] = mu - wide[i] * sigma;
            s[12 + i] = mu + wide[i] * sigma;
            s[93 + i] = mu - narrow[i] * sigma;
            s[98 + i] = mu + narrow[i] * sigma;
            // Only the normalised differences get a minimum width; CR and CB are in mosaic counts,
            // where 0.24 would mean nothing.
            if (i >= 2) {
                widen(s[7 + i], s[12 + i]);
                widen(s[93 + i], s[98 + i]);
            }
        }
        const double colourProduct = d[kObjSdY] * d[kObjSdY + 1] * d[kObjSdY + 2];
        const double chromaProduct = d[kObjSdY + 3] * d[kObjSdY + 4];
        for (int32_t k = 0; k < 9; ++k) {
            // The thresholds scale with the object's own spread: a colour product of 10 gives 80
            // from kGradeT1 and 2 from kGradeT3 at grade 3.
            s[16 + k] = colourProduct * kGradeT1[k];
            s[25 + k] = colourProduct * kGradeT3[k];
            s[34 + k] = chromaProduct * kGradeT2[k];
            s[43 + k] = chromaProduct * kGradeT4[k];
            // With a D mean of 5 and deviation 2, grade 3 gives -3 to 13, while grade 0 gives 7 to
            // 3, an empty range.
            s[52 + k] = d[kObjMeanD] - kGradeT5[k] * d[kObjMeanD + 1];
            s[61 + k] = d[kObjMeanD] + kGradeT5[k] * d[kObjMeanD + 1];
            s[70 + k] = d[kObjMeanDY] - kGradeT6[k] * d[kObjMeanDY + 1];
            s[79 + k] = d[kObjMeanDY] + kGradeT6[k] * d[kObjMeanDY + 1];
        }
        s[88] = d[kObjMeanY + 1] - d[kObjSdY + 1];
        s[89] = d[kObjMeanY + 1] + d[kObjSdY + 1];
        s[90] = d[kObjMeanY + 2] - d[kObjSdY + 2];
        s[91] = d[kObjMeanY + 2] + d[kObjSdY + 2];
        // The tighter luminance range, clamped like the wide one: mean 100 and deviation 5 give 85
        // to 115.
        s[92] = std::min(std::max(my - sy, 0.6 * my), 0.85 * my);
        s[97] = std::min(std::max(my + sy, 1.15 * my), 2 * my);
        for (int32_t i = 0; i < 3; ++i) {
            s[102 + i] = d[kObjMeanGR + i] - d[kObjSdGR + i];
            s[105 + i] = d[kObjMeanGR + i] + d[kObjSdGR + i];
        }
        for (int32_t i = 0; i < 2; ++i) {
            s[108 + i] = d[kObjMeanRCross + i] - d[kObjSdRCross + i];
            s[110 + i] = d[kObjMeanRCross + i] + d[kObjSdRCross + i];
        }
        // Half to twice each of the entries 32 to 47, among them the green variation at 36 to 39.
        // The last limit, 143, fills the record.
        for (int32_t i = 0; i < 16; ++i) {
            s[112 + i] = 0.5 * d[32 + i];
            s[128 + i] = 2 * d[32 + i];
        }
    }
    return 0;
}

std::vector<int32_t> Find_Objects_By_LuminanceColorVariation(const CBayerStats& stats, int32_t minimum,
                                                             int32_t maximum, int32_t suppression,
                                                             double strengthLimit, double spreadLimit,
                                                             int32_t* count)
{
    std::vector<int32_t> selected;
    if (count != nullptr)
        *count = 0;
    const CLabelImage* labels = stats.fLabels;
    if (labels == nullptr || labels->fNobjreal <= 0) {
        DebugTrace("Find_Objects_By_LuminanceColorVariation() realObjs=%d", labels != nullptr ? labels->fNobjreal : 0);
        return selected;
    }
    const int32_t labelCount = stats.GetLabelCount();
    // The suppression weighs the size credit below and also raises the divisor of the luminance
    // deviation, so a larger value makes all the tests easier to pass.
    const double l = suppression, q = l + 2;
    // Labels 0 and 1 are the background and the unlabelled cells, never candidates.
    for (int32_t label = 2; label < labelCount; ++label) {
        const int32_t n = stats.ObjectSize(label);
        const double* d = stats.ObjectRecord(label);
        // The test for n <= 0 is needed even with a minimum of 0 or less, as the logarithm below
        // requires a positive size.
        if (d == nullptr || n < minimum || n > maximum || n <= 0)
            continue;
        const double size = std::log(double(n)) * l;
        // Larger objects get by with a weaker mask. With suppression 1, 20 cells, mask mean 10 and
        // deviation 4, the size credit is 3.0, so the strength is 13.0 and the spread 20.0.
        if (strengthLimit > size + d[kObjMaskMean] || spreadLimit > 2 * size + d[kObjMaskMean] + d[kObjMaskSd])
            continue;
        // Continuing with 20 cells and suppression 1, a Y deviation of 60 gives 60 / 3 - 9 = 11,
        // so a CR or CB deviation of at least 11 selects the object. Above 10000 cells it is
        // selected whatever its colours.
        const double t = d[kObjSdY] / q - size * q;
        if (d[kObjSdY + 1] >= t || n > 10000 || d[kObjSdY + 2] >= t)
            selected.push_back(label);
    }
    if (count != nullptr)
        *count = int32_t(selected.size());
    return selected;
}

namespace {

// Where a table goes: the dump folder for a bare name or one under "\TWDumpDir\", the path
// as given otherwise.
std::string TablePath(const char* path)
{
    std::string p(path);
    static const std::string kDumpPrefix = "\\TWDumpDir\\";
    // The prefix is cut off and the rest joined to the dump folder with no separator added, so the
    // folder string has to end in one. A shorter path simply fails the comparison.
    if (p.compare(0, kDumpPrefix.size(), kDumpPrefix) == 0)
        return CGenImage::GetDumpFolder() + p.substr(kDumpPrefix.size());
    if (p.find('/') == std::string::npos)
        return CGenImage::GetDumpFolder() + p;
    return p;
}

void PrintTable(FILE* f, const CBayerStats& stats, int32_t count, const int32_t* list)
{
    std::fprintf(f, "object=%d is background\n", 0);
    std::fprintf(f, "object=%d is white (unlabeled - all params should be zero)\n", 1);
    const char* five = "\t%15s\t%15s\t%15s\t%15s\t%15s";
    // The two heading lines are laid out by hand; a change to the columns printed per row has to
    // be repeated here.
    std::fprintf(f, "%6s", "Object");
    std::fprintf(f, five, "Lum Stats", "Gr-Rd Stats", "Gr-Bl Stats", "GRL", "GBL");
    std::fprintf(f, "%3s", " ");
    for (int32_t i = 0; i < 4; ++i)
        std::fprintf(f, "%7s ", "vcText");
    for (int32_t i = 0; i < 2; ++i)
        std::fprintf(f, "%2s%6s%6s%6s", " ", "GRed", "GBlue", "GGrn");
    std::fprintf(f, "\t%17s\t%17s\t%17s", "Red", "Green", "Blue");
    std::fprintf(f, "\t%15s\t%15s", "Gradient", "Gradient");
    std::fprintf(f, "\n");
    std::fprintf(f, "%6s", "number");
    std::fprintf(f, five, "Mean Stdev", "Mean Stdev", "Mean Stdev", "Mean Stdev", "Mean Stdev");
    std::fprintf(f, "%3s", " ");
    // These names follow the order in which ComptueBayerObjStats stores the four green variations.
    for (const char* name : {" Vert  ", " DiagR ", " Horiz ", " DiagL "})
        std::fprintf(f, "%7s ", name);
    std::fprintf(f, "%2s%6s%6s%6s", " ", "Mean", "Mean", "Mean");
    std::fprintf(f, "%2s%6s%6s%6s", " ", "Stdev", "Stdev", "Stdev");
    std::fprintf(f, "\t%17s\t%17s\t%17s", "weighted gravity", "weighted gravity", "weighted gravity");
    std::fprintf(f, "\t%7s %7s\t%7s %7s", "Mean", "Sd", "Minimum", "Maximum");
    std::fprintf(f, "\n");
    const int32_t labelCount = stats.GetLabelCount();
    // The count matters only together with a list; a negative one then prints no rows.
    const int32_t rows = list != nullptr ? std::max(count, 0) : labelCount;
    int32_t written = 0;
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t label = list != nullptr ? list[i] : i;
        const double* d = stats.ObjectRecord(label);
        // Labels from the list that have no record are left out and not counted as written.
        if (d == nullptr)
            continue;
        std::fprintf(f, "%6d\t", label);
        for (int32_t k = 0; k < 3; ++k)
            std::fprintf(f, "%7.1f %7.1f ", d[kObjMeanY + k], d[kObjSdY + k]);
        // The normalised differences are small fractions, so they get four decimals where the
        // counts above get one.
        for (int32_t k = 3; k < 5; ++k)
            std::fprintf(f, "%7.4f %7.4f ", d[kObjMeanY + k], d[kObjSdY + k]);
        std::fprintf(f, "%2s", " ");
        for (int32_t k = 0; k < 4; ++k)
            std::fprintf(f, "%7.4f ", d[kObjGreenCv + k]);
        std::fprintf(f, "%3s", " ");
        std::fprintf(f, "%5.2f %5.2f %5.2f\t", d[kObjMeanGR], d[kObjMeanGR + 1], d[kObjMeanGR + 2]);
        std::fprintf(f, "%5.2f %5.2f %5.2f\t", d[kObjSdGR], d[kObjSdGR + 1], d[kObjSdGR + 2]);
        std::fprintf(f, "%7g %7g\t%7g %7g", d[kObjMaskMean], d[kObjMaskSd], d[kObjMaskMin], d[kObjMaskMax]);
        std::fprintf(f, "\n");
        ++written;
    }
    std::fprintf(f, "total objects including black and white=%d selected objs=%d\n", labelCount, written);
}

}  // namespace

int32_t output_bayer_obj_featurestable(const CBayerStats& stats, const char* path, int32_t count, const int32_t* list)
{
    if (stats.fLabels == nullptr || stats.fLabels->fNobjreal <= 0 || stats.GetLabelCount() <= 0)
        return -1;
    if (path == nullptr || std::strcmp(path, "STDOUT") == 0) {
        PrintTable(stderr, stats, count, list);
        return 0;
    }
    const std::string resolved = TablePath(path);
    FILE* file = std::fopen(resolved.c_str(), "a+");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open file [%s] for output\n", resolved.c_str());
        return -2;
    }
    PrintTable(file, stats, count, list);
    // Buffered text may reach the disk only on closing, so a failure here means an incomplete
    // table and is reported like a file that did not open.
    return std::fclose(file) == 0 ? 0 : -2;
}

// Allocates no records, unlike CBayerStats; ObjectRecord finds some only if they were already set
// up on the label image.
CGreyStats::CGreyStats(CLabelImage* labels, const CGenImage* image, CDebugManager* logger)
    : CObjectStats(labels, logger), fImage(image)
{
}

CGreyStats::~CGreyStats() = default;

bool CGreyStats::IsConsistent() const
{
    // Compares the sizes one to one, with no grid factor; a missing image or label image counts as
    // inconsistent.
    return fLabels != nullptr && fImage != nullptr && fImage->fWidth == fLabels->fWidth &&
           fImage->fHeight == fLabels->fHeight;
}

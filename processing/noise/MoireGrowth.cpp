// The growth of kept moire objects into their surroundings: CLabelImage::SetDirty walks the
// object cells, CBayerStats::ChromaSignTest scores the cells around one of them.
#include "processing/noise/ObjectStats.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "core/image/LabelImage.h"
#include "core/image/MorphologyParams.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireMaskPrivate.h"

#include <algorithm>
#include <cmath>
#include <vector>

std::unique_ptr<CGenImage> CLabelImage::SetDirty(const sMorphologyParams& params, const CGenImage& rawMask,
                                                 int32_t threshold, CBayerStats& stats, int32_t radius,
                                                 int32_t gridSize)
{
    if (!rawMask.IsValid() || rawMask.fType != 0 || rawMask.fChannels != 1 || rawMask.fWidth != fWidth ||
        rawMask.fHeight != fHeight || radius < 0 || gridSize < 2 || (gridSize & 1) != 0) {
        DebugTrace("CLabelImage::SetDirty() raw mask, radius %d or grid size %d refused", radius, gridSize);
        return nullptr;
    }
    auto out = std::make_unique<CGenImage>(rawMask, CGenImage::kCopy);
    if (!out->IsValid())
        return nullptr;
    if (fCC_stats.empty()) {
        DebugTrace("CLabelImage::SetDirty() fCC_stats NULL");
        fDirty = 1;
        return out;
    }
    int32_t spiralCount = 0;
    const auto spiral = GetSpiralOffsets(radius + 1, spiralCount);
    // The quad of a label cell: rows g y + e' and the next, columns from (g x + o) & ~1.
    const int32_t g = gridSize, e = g / 2, rowOffset = e & ~1;
    int32_t columnOffset = (e & 1) != 0 ? e : (g < 4 ? e + 1 : e - 1);
    if (columnOffset > 1)
        columnOffset -= 2;
    const int32_t grownThreshold = uint8_t(threshold - 48);
    // The test only acts on cells that are unlabelled, or labelled with a zero raw mask; a
    // labelled cell with a non-zero mask stays so, and a grown cell only leaves that set. The
    // counts of those cells over the image (a summed-area table) let a cell whose whole reach
    // (the spiral's core, rings 1 to 9) holds none of them skip the test: it would change nothing.
    const int32_t w = fWidth, h = fHeight;
    std::vector<int32_t> active(size_t(w + 1) * size_t(h + 1), 0);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* labels = GetLabelRow(y);
        const uint8_t* mask = rawMask.GetRow(y);
        int32_t run = 0;
        const int32_t* above = active.data() + size_t(y) * size_t(w + 1);
        int32_t* row = active.data() + size_t(y + 1) * size_t(w + 1);
        for (int32_t x = 0; x < w; ++x) {
            run += labels[x] == 0 || (labels[x] >= 2 && mask[x] == 0);
            row[x + 1] = above[x + 1] + run;
        }
    }
    auto activeIn = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, w - 1) + 1;
        y1 = std::min(y1, h - 1) + 1;
        const size_t stride = size_t(w + 1);
        return active[size_t(y1) * stride + size_t(x1)] - active[size_t(y0) * stride + size_t(x1)] -
               active[size_t(y1) * stride + size_t(x0)] + active[size_t(y0) * stride + size_t(x0)];
    };
    constexpr int32_t kCoreReach = 9;
    // The table describes this label image: statistics over another one are tested everywhere.
    const bool ownLabels = stats.fLabels == this;
    stats.fVectorSpiral = ProcessorHasAvx512() && VectorCodeAllowed();
    for (int32_t y = radius + 2; y < fHeight - radius - 2; ++y)
        for (int32_t x = radius + 2; x < fWidth - radius - 2; ++x) {
            const int32_t label = GetLabelRow(y)[x];
            const int32_t m = rawMask.GetRow(y)[x];
            if (label < 2 || (label & 1) != 0 || m == 0 || m < threshold)
                continue;
            if (ownLabels && activeIn(x - kCoreReach, y - kCoreReach, x + kCoreReach, y + kCoreReach) == 0)
                continue;
            stats.ChromaSignTest(params, x, y, rowOffset, columnOffset, label, rawMask, grownThreshold, spiral.get(),
                                 spiralCount, *out);
        }
    fDirty = 1;
    return out;
}

namespace {

// The first spiral index whose core count is the largest one.
constexpr int32_t kSpiralCoreLimit = 440;

struct sMeanSd {
    double mean = 0;
    double sd = 0;
};

template <size_t N>
sMeanSd MeanSd(const double (&v)[N])
{
    double sum = 0, squares = 0;
    for (double x : v) {
        sum += x;
        squares += x * x;
    }
    const double mean = sum / double(N);
    const double variance = squares / double(N) - mean * mean;
    return {mean, variance < 0 ? 0.0 : std::sqrt(variance)};
}

double Div(double a, double b)
{
    return b != 0 ? a / b : 0.0;
}

// The object's ranges agree with the signs of the two colour differences.
bool SignsAgree(const double* s, double cr, double cb)
{
    return (cr > 0 ? s[89] > 0 : s[88] < 0) && (cb > 0 ? s[91] > 0 : s[90] < 0);
}

bool Outside(double v, double lower, double upper)
{
    return v < lower || v > upper;
}

// Whether object u may not stand beside object h: their colour means fall outside each other's
// ranges, or their luminance spreads overlap beyond each other's limits.
bool Incompatible(const double* dh, const double* sh, const double* du, const double* su)
{
    for (int32_t i = 0; i < 4; ++i) {
        if (Outside(du[kObjMeanY + 1 + i], sh[93 + i], sh[98 + i]) ||
            Outside(dh[kObjMeanY + 1 + i], su[93 + i], su[98 + i]))
            return true;
    }
    const double yu = du[kObjMeanY], syu = du[kObjSdY], yh = dh[kObjMeanY], syh = dh[kObjSdY];
    if (yu + 2 * syu > sh[97] && yh + 2 * syh > su[97])
        return true;
    return yu - 2 * syu < sh[92] && yh - 2 * syh < su[92];
}

}  // namespace

void CBayerStats::ChromaSignTest(const sMorphologyParams& params, int32_t x, int32_t y, int32_t rowOffset,
                                 int32_t columnOffset, int32_t h, const CGenImage& rawMask, int32_t threshold,
                                 const CGenImage::sSpiralOffset* spiral, int32_t spiralCount, CGenImage& out)
{
    const double* d = ObjectRecord(h);
    const double* s = SummaryRecord(h);
    if (s == nullptr || d == nullptr) {
        // Without the object's ranges no test can pass.
        DebugTrace("CBayerStats::ChromaSignTest() bo NULL");
        return;
    }
    if (spiral == nullptr || fMosaic == nullptr || fLabels == nullptr)
        return;
    CLabelImage& labels = *fLabels;
    const int32_t labelCount = GetLabelCount();
    // The spiral's cells as element offsets from the centre in the label image and in the two
    // masks, kept while the spiral and the images' row lengths stay.
    const int32_t labelStride = labels.fLineBytes / 2;
    if (fSpiralKey != spiral || fSpiralKeyCount != spiralCount || fSpiralStrides[0] != labelStride ||
        fSpiralStrides[1] != rawMask.fLineBytes || fSpiralStrides[2] != out.fLineBytes) {
        fSpiralKey = spiral;
        fSpiralKeyCount = spiralCount;
        fSpiralStrides[0] = labelStride;
        fSpiralStrides[1] = rawMask.fLineBytes;
        fSpiralStrides[2] = out.fLineBytes;
        fSpiralOffsets.resize(size_t(spiralCount) * 3);
        fSpiralLabelOffsets.resize(size_t(spiralCount));
        fSpiralMaskOffsets.resize(size_t(spiralCount));
        fSpiralReach = 0;
        for (int32_t i = 0; i < spiralCount; ++i) {
            for (int32_t image = 0; image < 3; ++image)
                fSpiralOffsets[size_t(i) * 3 + size_t(image)] =
                    int64_t(spiral[i].y) * fSpiralStrides[image] + spiral[i].x;
            fSpiralLabelOffsets[size_t(i)] = int32_t(fSpiralOffsets[size_t(i) * 3]);
            fSpiralMaskOffsets[size_t(i)] = int32_t(fSpiralOffsets[size_t(i) * 3 + 1]);
            fSpiralReach = std::max({fSpiralReach, std::abs(spiral[i].x), std::abs(spiral[i].y)});
        }
    }
    const int64_t* offsets = fSpiralOffsets.data();
    uint16_t* labelCentre = labels.GetLabelRow(y) + x;
    const uint8_t* maskCentre = rawMask.GetRow(y) + x;
    uint8_t* outCentre = out.GetRow(y) + x;
    // 1. The reach ends before the first cell of an incompatible object. The core count stops
    // growing past the tenth ring (index 440 on): a cell further out ends the reach where the
    // whole spiral would, so the scan stops there.
    int32_t k = spiralCount - 1;
    const int32_t scanned = std::min(spiralCount, kSpiralCoreLimit + 1);
    // The vector scan skips to the next cell of another object; it reads each label with the
    // element after it, so the spiral must stay inside the rows and before the buffer's end.
    const int32_t reach = fSpiralReach;
    const bool vector = fVectorSpiral && x - reach >= 0 && y - reach >= 0 && x + reach + 1 < labelStride &&
                        y + reach < labels.fHeight;
    for (int32_t i = 0; i < scanned; ++i) {
        if (vector) {
            i += MoireSpiralFirstOtherAvx512(labelCentre, fSpiralLabelOffsets.data() + i, scanned - i, h, labelCount);
            if (i >= scanned)
                break;
        }
        const int32_t label = labelCentre[offsets[size_t(i) * 3]];
        const int32_t u = label & ~1;
        if (label < 2 || u == h || u >= labelCount)
            continue;
        const double* du = ObjectRecord(u);
        const double* su = SummaryRecord(u);
        if (du != nullptr && su != nullptr && Incompatible(d, s, du, su)) {
            k = std::max(i - 1, 0);
            break;
        }
    }
    const int32_t n = CGenImage::GetSpiralCoreCount(k);
    const CMosaicImage& m = *fMosaic;
    auto at = [&m](int32_t c, int32_t r) { return double(reinterpret_cast<const uint16_t*>(m.GetRow(r))[c]); };
    const int32_t g = fGridSize;
    const int32_t* labelOffsets = fSpiralLabelOffsets.data();
    const int32_t* maskOffsets = fSpiralMaskOffsets.data();
    for (int32_t i = 0; i < n; ++i) {
        // The cells the loop passes over, found first from the labels and the raw mask alone:
        // label 1, and a label of 2 or more on a non-zero mask cell. Only a cell's own turn
        // changes its label or output, so what is found ahead stays true.
        for (; i < n; ++i) {
            const int32_t label = labelCentre[labelOffsets[i]];
            if (label == 0 || (label >= 2 && maskCentre[maskOffsets[i]] == 0))
                break;
        }
        if (i >= n)
            break;
        const int64_t* at3 = offsets + size_t(i) * 3;
        uint16_t* labelCell = labelCentre + at3[0];
        const int32_t label = *labelCell;
        const int32_t mask = maskCentre[at3[1]];
        uint8_t& target = outCentre[at3[2]];
        if (label >= 2) {
            if (mask != 0)
                continue;
            target = 255;
        }
        if (label != h && label != 0)
            continue;
        const int32_t cx = x + spiral[i].x, cy = y + spiral[i].y;
        // 2. The labels of the 3 x 3 cells around the candidate.
        int32_t empty = 0, grown = 0, other = 0;
        for (int32_t dy = -1; dy <= 1; ++dy) {
            const uint16_t* row = labelCell + int64_t(dy) * labelStride;
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t l = row[dx];
                empty += l == 0;
                grown += l == h + 1;
                other += l >= 2 && l != h + 1;
            }
        }
        if (empty > 8)
            continue;
        const int32_t lambda = grown + other;
        // The tables stop at eight labelled neighbours: nine takes the rejecting grade 0.
        const int32_t grade = lambda <= 8 ? lambda : 0;
        // 3. The candidate's quad; its window reaches two samples beyond it on every side.
        const int32_t r = g * cy + rowOffset, c = (g * cx + columnOffset) & ~1;
        if (r < 2 || c < 2 || r + 3 >= m.fHeight || c + 3 >= m.fWidth)
            continue;
        const double red = at(c, r), g1 = at(c + 1, r), g2 = at(c, r + 1), blue = at(c + 1, r + 1);
        const double green = (g1 + g2) / 2, lum = (red + g1 + g2 + blue) / 4;
        const double delta = d[kObjMeanY] - lum;
        // 4. The pre-filter on the quad's colour differences.
        const double cr = green - red, cb = green - blue;
        const double ncr = lum < 4 ? 0.0 : cr / lum, ncb = lum < 4 ? 0.0 : cb / lum;
        const bool signs = SignsAgree(s, cr, cb);
        if (lambda <= 4 && !signs)
            continue;
        if (std::fabs((d[kObjMeanY + 1] - cr) * (d[kObjMeanY + 2] - cb) * delta) > s[16 + grade])
            continue;
        if (std::fabs((d[kObjMeanY + 3] - ncr) * (d[kObjMeanY + 4] - ncb)) > s[34 + grade])
            continue;
        const double dsum = cr + cb, dy = lum < 4 ? 0.0 : dsum / lum;
        if (dsum < s[52 + grade] || dsum > s[61 + grade] || dy < s[70 + grade] || dy > s[79 + grade])
            continue;
        const int32_t inRange = (s[6] < lum && lum < s[11]) + (s[7] < cr && cr < s[12]) + (s[8] < cb && cb < s[13]) +
                                (s[9] < ncr && ncr < s[14]) + (s[10] < ncb && ncb < s[15]);
        const bool passes = inRange == 5 || (inRange == 4 && signs && lambda > 4) ||
                            (inRange <= 3 && lambda >= params.fFullNeighbourCount);
        if (!passes)
            continue;
        // 5. Local statistics around the red sample.
        const double reds[5] = {red, at(c, r - 2), at(c - 2, r), at(c + 2, r), at(c, r + 2)};
        const double greens[4] = {at(c, r - 1), at(c - 1, r), at(c + 1, r), at(c, r + 1)};
        const double blues[5] = {blue, at(c + 1, r - 1), at(c - 1, r + 1), at(c + 3, r + 1), at(c + 1, r + 3)};
        const sMeanSd sr = MeanSd(reds), sg = MeanSd(greens), sb = MeanSd(blues);
        const double cvR = Div(sr.sd, sr.mean), cvG = Div(sg.sd, sg.mean), cvB = Div(sb.sd, sb.mean);
        const double localCr = sg.mean - sr.mean, localCb = sg.mean - sb.mean;
        // 6.
        if (std::fabs((d[kObjMeanY + 1] - localCr) * (d[kObjMeanY + 2] - localCb) * delta) > s[25 + grade])
            continue;
        // 7. The normalised colour differences of the four blocks around the quad.
        double a1 = 0, a2 = 0;
        for (int32_t by : {r - 1, r + 1})
            for (int32_t bx : {c - 1, c + 1}) {
                double bRed = 0, bBlue = 0, bGreen = 0;
                for (int32_t yy = by; yy <= by + 1; ++yy)
                    for (int32_t xx = bx; xx <= bx + 1; ++xx) {
                        const double v = at(xx, yy);
                        if ((yy & 1) == 0 && (xx & 1) == 0)
                            bRed = v;
                        else if ((yy & 1) != 0 && (xx & 1) != 0)
                            bBlue = v;
                        else
                            bGreen += v / 2;
                    }
                const double bLum = (bRed + bBlue + 2 * bGreen) / 4;
                a1 += Div(bGreen - bRed, bLum) / 4;
                a2 += Div(bGreen - bBlue, bLum) / 4;
            }
        if (std::fabs((d[kObjMeanY + 3] - a1) * (d[kObjMeanY + 4] - a2)) > s[43 + grade])
            continue;
        // 8. Flat texture.
        const double texture = cvR + cvG + cvB;
        if (std::max({cvR, cvG, cvB}) < params.fFlatCvLimit && texture < params.FlatSumLimit(lambda))
            continue;
        // 9. Range hits.
        const double gr = Div(sg.mean, sr.mean), gb = Div(sg.mean, sb.mean);
        const int32_t hits = (s[95] < a1 && a1 < s[100]) + (s[96] < a2 && a2 < s[101]) +
                             (s[102] < gr && gr < s[105]) + (s[103] < gb && gb < s[106]);
        // 10. Distance to the object's colour.
        const double e1 = std::fabs(d[kObjMeanY + 3] - a1) + std::fabs(d[kObjMeanY + 4] - a2);
        const double e2 = std::fabs(d[kObjMeanY + 3] - Div(localCr, lum)) +
                          std::fabs(d[kObjMeanY + 4] - Div(localCb, lum));
        const double pairMean = (g1 + g2) / 2, pairSd = std::fabs(g1 - g2) / 2;
        const double spread = pairSd / (pairMean + 1);
        const double distance = texture > params.fTextureLevel || spread > params.fGreenSpreadLevel ? e1 : e2;
        const double t = params.fDistanceBase - params.fDistanceWeight * distance;
        // 11.
        const double alpha = std::clamp((mask - threshold) / 10.0, -2.0, 2.0);
        const double beta = std::clamp(params.fTextureFactor * texture - params.fTextureOffset, -2.0, 2.0);
        // 12.
        double w = 0;
        if (t > 0) {
            w = std::max(0.0, -alpha) + std::max(0.0, -beta);
            if (hits >= 4 && alpha > 0)
                w += params.fBonusWeight * t;
            else if (hits < 2)
                w -= 0.5;
        }
        const double omega = SignsAgree(s, localCr, localCb) ? w : w - 0.5;
        // 13, 14.
        const double neighbours = lambda >= 1 && lambda <= 8 ? lambda - 3.0 : -3.0;
        const double score = neighbours + t + alpha + beta + omega;
        if (score > params.fAcceptScore) {
            if (target == 0)
                target = 255;
            if (label == 0)
                *labelCell = uint16_t(h + 1);
        }
    }
}

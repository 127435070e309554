#include "processing/noise/MoireChromaBuilder.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/noise/MoireMaskPrivate.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTiny = 0x1p-23;

// One colour of the quad at (x, y): its sample's offset in the quad and whether it is red or
// blue (neighbour sums N4 and D4) or green (H2 and V2).
struct sColour {
    int32_t dx, dy;
    bool redOrBlue;
};
constexpr sColour kColours[4] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {1, 1, true}};

// The sums that describe one sample: the 3 x 3 sum and the two neighbour sums.
struct sSampleSums {
    int64_t s9;
    int64_t first;   // N4 (red, blue) or H2 (greens)
    int64_t second;  // D4 or V2
};

}  // namespace

CMoireChromaBuilder::CMoireChromaBuilder(const CMosaicImage* mosaic, CGenImage* mask, int32_t runRadius,
                                         int32_t index, int32_t subsampling, int32_t maskThreshold,
                                         int32_t blendLow, int32_t blendHigh, bool smooth, int32_t smoothThreshold,
                                         bool useSimd, CTaskQueues* progress)
    : fRunRadius(runRadius),
      fRunRadiusStrong(std::min(3 * runRadius, 96)),
      fMaskThreshold(maskThreshold),
      fStrongLevel(255 - 10 * index),
      fBlendLow(blendLow),
      fBlendHigh(blendHigh),
      fSmoothThreshold(smoothThreshold),
      fMaskSubsampling(subsampling),
      fMaskRowLength(mask != nullptr ? mask->fWidth : 0),
      fSmooth(smooth),
      fUseSimd(useSimd),
      fProgress(progress),
      fMosaic(mosaic),
      fMoireMask(mask)
{
    const double x = 1.0 / (1.0 - 0.05 * index) - 1.0;
    fSimilarity = x;
    fSimilarityLow = -x;
    const double acz = GetDebugValue("MoireACZThr");
    fAczThreshold = IsDebugKeySet("MoireACZThr") ? int16_t(std::clamp(acz, 0.0, 8192.0)) : int16_t(4);
    if (mosaic != nullptr && mosaic->IsValid())
        fFiltered = std::make_unique<CMosaicImage>(*mosaic, CGenImage::kCopy);
}

CMoireChromaBuilder::~CMoireChromaBuilder() = default;

bool CMoireChromaBuilder::InputsFit() const
{
    const int32_t s = fMaskSubsampling;
    if (fMosaic == nullptr || !fMosaic->IsValid() || fMosaic->fType != 1 || fMosaic->fChannels != 1 ||
        fFiltered == nullptr || !fFiltered->IsValid() || fMoireMask == nullptr || !fMoireMask->IsValid() ||
        fMoireMask->fType != 0 || fMoireMask->fChannels != 1 || s < 2 || (s & 1) != 0 ||
        fMoireMask->fWidth <= (fMosaic->fWidth - 1) / s || fMoireMask->fHeight <= (fMosaic->fHeight - 1) / s) {
        DebugTrace("CMoireChromaBuilder: mosaic, mask or subsampling %d refused", s);
        return false;
    }
    return true;
}

uint8_t& CMoireChromaBuilder::MaskCell(int32_t x, int32_t y) const
{
    return fMoireMask->GetRow(y / fMaskSubsampling)[x / fMaskSubsampling];
}

bool CMoireChromaBuilder::RowDone(int32_t y)
{
    if (y % 16 != 0 || fProgress == nullptr)
        return true;
    if (fProgress->IsCancelled())
        return false;
    ++fRowCount;
    fProgress->AdvanceProgress(uint16_t(std::min(fRowCount, 65535)));
    return true;
}

bool CMoireChromaBuilder::IsPlausible(const int32_t q[4]) const
{
    const double r = q[0], g1 = q[1], g2 = q[2], b = q[3];
    if (q[0] == 0 || q[1] == 0 || q[2] == 0 || q[3] == 0)
        return false;
    const double gm = (g1 + g2) / 2, off = fRatioOffset;
    const double greens = g1 / (off + g2), redBlue = r / (off + b), redGreen = r / gm, greenBlue = gm / (off + b);
    if (greens < fRatioMin || greens > fRatioMax || redBlue > fRatioMaxWide || redGreen > fRatioMax ||
        greenBlue > fRatioMax)
        return false;
    if (gm > 256 && (redBlue < fRatioMinWide || redGreen < fRatioMin || greenBlue < fRatioMin))
        return false;
    return true;
}

void CMoireChromaBuilder::FindRuns(int32_t x, int32_t y, int32_t l, int32_t f, int32_t& xl, int32_t& xr,
                                   int32_t& y0, int32_t& y1) const
{
    const int32_t s = fMaskSubsampling, t = fMaskThreshold;
    const int32_t h = fMosaic->fHeight;
    // The scans step by s from (x, y), whose coordinates are not negative, and stay at or
    // above 0: sample x + k s lies in mask column x / s + k, and rows likewise.
    const CGenImage& mask = *fMoireMask;
    const int32_t column = x / s, row = y / s;
    const uint8_t* cells = mask.GetRow(row);
    int32_t left = 0, right = 0, up = 0, down = 0;
    if (l >= 1) {
        while (left < l / s && cells[column - left - 1] > t)
            ++left;
        while (right < l / s && cells[column + right + 1] > t)
            ++right;
    }
    if (f >= 1) {
        const int32_t reach = (f - 1) / s + 1;
        while (up < std::min(reach, y / s) && mask.GetRow(row - up - 1)[column] > t)
            ++up;
        while (down < std::min(reach, (h - y - 1) / s) && mask.GetRow(row + down + 1)[column] > t)
            ++down;
    }
    RunsFromLengths(y, l, f, left, right, up, down, xl, xr, y0, y1);
}

void CMoireChromaBuilder::RunsFromLengths(int32_t y, int32_t l, int32_t f, int32_t left, int32_t right, int32_t up,
                                          int32_t down, int32_t& xl, int32_t& xr, int32_t& y0, int32_t& y1) const
{
    const int32_t s = fMaskSubsampling, h = fMosaic->fHeight;
    // The runs step by s from the quad while the cells are masked: sideways up to l, up and
    // down up to f (the last step up may pass -f), and never past the mosaic's rows.
    xl = xr = 0;
    if (l >= 1) {
        xl = -std::min(left, l / s) * s;
        xr = std::min(right, l / s) * s;
        if (xl >= xr)
            xl = xr = 0;
    }
    int32_t yu = 0, yd = 0;
    if (f >= 1) {
        const int32_t reach = (f - 1) / s + 1;
        yu = -std::min({up, reach, y / s}) * s;
        // A step past -f is brought back to the last multiple of s inside.
        if (yu < -f)
            yu = (f % s) - f;
        yd = std::min({down, reach, (h - y - 1) / s}) * s;
    }
    const int32_t d = std::min(f, yd);
    if (yu < d) {
        y0 = yu;
        y1 = d > 1 ? d : 2;
    } else {
        y0 = 0;
        y1 = 2;
    }
}

namespace {

// The sample step and range of one direction of AverageQuad: long runs are sampled every h
// positions, h = ((end - start - 8) >> 4) with its lowest bit cleared, when h >= 3 and the
// range, moved to multiples of h, still spans it well.
int32_t RunStep(int32_t& start, int32_t& end)
{
    const int32_t h = ((end - start - 8) >> 4) & ~1;
    if (h < 3)
        return 2;
    const int32_t s = start - start % h, e = end - end % h;
    if (s <= -5 && e >= 5 && 4 * h < e - s) {
        start = s;
        end = e;
        return h;
    }
    return 2;
}

}  // namespace

void CMoireChromaBuilder::AverageQuad(int32_t x, int32_t y, int32_t xl, int32_t xr, int32_t y0, int32_t y1,
                                      bool maskTest, int32_t averages[4]) const
{
    const CMosaicImage& m = *fMosaic;
    auto at = [&m](int32_t sx, int32_t sy) { return int64_t(reinterpret_cast<const uint16_t*>(m.GetRow(sy))[sx]); };
    auto sums = [&](int32_t sx, int32_t sy, bool redOrBlue) {
        sSampleSums out{0, 0, 0};
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx)
                out.s9 += at(sx + dx, sy + dy);
        if (redOrBlue) {
            out.first = at(sx - 1, sy) + at(sx + 1, sy) + at(sx, sy - 1) + at(sx, sy + 1);
            out.second = at(sx - 1, sy - 1) + at(sx + 1, sy - 1) + at(sx - 1, sy + 1) + at(sx + 1, sy + 1);
        } else {
            out.first = at(sx - 1, sy) + at(sx + 1, sy);
            out.second = at(sx, sy - 1) + at(sx, sy + 1);
        }
        return out;
    };
    for (int32_t c = 0; c < 4; ++c)
        averages[c] = int32_t(at(x + kColours[c].dx, y + kColours[c].dy));
    if (y0 >= y1)
        return;
    const int32_t stepX = RunStep(xl, xr), stepY = RunStep(y0, y1);
    const int32_t s = fMaskSubsampling;
    for (int32_t c = 0; c < 4; ++c) {
        const sColour& colour = kColours[c];
        const int32_t cx = x + colour.dx, cy = y + colour.dy;
        const int64_t c0 = at(cx, cy);
        const sSampleSums centre = sums(cx, cy, colour.redOrBlue);
        // The bounds, truncated to integers.
        const int64_t valueLo = int64_t(fValueLow * double(c0)), valueHi = int64_t(fValueHigh * double(c0));
        const int64_t simLo = int64_t(fSimilarityLow * double(centre.s9)), simHi = int64_t(fSimilarity * double(centre.s9));
        const int64_t firstLo = int64_t(fNeighbourLow * double(centre.first));
        const int64_t firstHi = int64_t(fNeighbourHigh * double(centre.first));
        const int64_t secondLo = int64_t(fNeighbourLow * double(centre.second));
        const int64_t secondHi = int64_t(fNeighbourHigh * double(centre.second));
        int64_t total = 0;
        int32_t accepted = 0;
        for (int32_t dy = y0; dy < y1; dy += stepY)
            for (int32_t dx = xl; dx <= xr; dx += stepX) {
                if (maskTest && fMoireMask->GetRow(y / s + dy / s)[x / s + dx / s] <= fMaskThreshold)
                    continue;
                const int32_t sx = cx + dx, sy = cy + dy;
                const int64_t v = at(sx, sy);
                if (!(valueLo < c0 - v && c0 - v < valueHi))
                    continue;
                const sSampleSums other = sums(sx, sy, colour.redOrBlue);
                if (!(simLo < centre.s9 - other.s9 && centre.s9 - other.s9 < simHi))
                    continue;
                const bool firstIn = firstLo < centre.first - other.first && centre.first - other.first < firstHi;
                const bool secondIn =
                    secondLo < centre.second - other.second && centre.second - other.second < secondHi;
                if (!firstIn && !secondIn)
                    continue;
                total += v;
                ++accepted;
            }
        if (accepted >= 2)
            averages[c] = int32_t(std::clamp<int64_t>(total / accepted, 0, 65535));
    }
}

inline const CMoireChromaBuilder::sQuadRecord* CMoireChromaBuilder::QuadRecordRow(int32_t y)
{
    // The ring's slot of quad row y / 2, (y / 2) % ring, from a table (no division per look-up);
    // the row is measured only when the slot holds another one.
    const int32_t slot = fRecordSlots[size_t(y / 2)];
    if (fRecordRows[size_t(slot)] == y)
        return fRecords.data() + size_t(slot) * size_t(fMosaic->fWidth / 2 + 1);
    return MeasureQuadRecordRow(y, slot);
}

const CMoireChromaBuilder::sQuadRecord* CMoireChromaBuilder::MeasureQuadRecordRow(int32_t y, int32_t slot)
{
    const CMosaicImage& m = *fMosaic;
    const int32_t w = m.fWidth, quads = w / 2 + 1;
    sQuadRecord* out = fRecords.data() + size_t(slot) * size_t(quads);
    fRecordRows[size_t(slot)] = y;
    const uint16_t* rows[4];
    for (int32_t r = 0; r < 4; ++r)
        rows[r] = reinterpret_cast<const uint16_t*>(m.GetRow(y - 1 + r));
    int32_t x = 2;
    // Sixteen quads a step in vector lanes, each block reading columns x - 1 .. x + 32.
    if (fVectorRecords && w >= 35) {
        const int32_t blocks = (w - 35) / 32 + 1;
        MoireQuadRecordRowAvx512(rows, x, blocks, out[x / 2].v);
        x += 32 * blocks;
    }
    for (; x + 3 <= w; x += 2) {
        sQuadRecord& q = out[x / 2];
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t sx = x + (c & 1), r = 1 + (c >> 1);
            const uint16_t *up = rows[r - 1], *row = rows[r], *down = rows[r + 1];
            q.v[c] = row[sx];
            // The same sums as AverageQuad's, in 32 bits: nine samples stay below 2^20.
            q.s9[c] = int32_t(up[sx - 1]) + up[sx] + up[sx + 1] + row[sx - 1] + row[sx] + row[sx + 1] + down[sx - 1] +
                      down[sx] + down[sx + 1];
            if (c == 0 || c == 3) {
                q.first[c] = int32_t(row[sx - 1]) + row[sx + 1] + up[sx] + down[sx];
                q.second[c] = int32_t(up[sx - 1]) + up[sx + 1] + down[sx - 1] + down[sx + 1];
            } else {
                q.first[c] = int32_t(row[sx - 1]) + row[sx + 1];
                q.second[c] = int32_t(up[sx]) + down[sx];
            }
        }
    }
    return out;
}

namespace {

// v / s, with the division by the usual mask subsampling 2 written out so that it compiles to
// shifts instead of a division per use (the same quotient, truncated toward zero).
inline int32_t CellIndex(int32_t v, int32_t s)
{
    return s == 2 ? v / 2 : v / s;
}

// lo < d < hi for the differences d of the records (below 2^21 in size), as d - (lo + 1) below
// hi - lo - 1 unsigned; the bounds are held to +-2^30, beyond the reach of any difference.
void SetRange(int64_t centre, int64_t lo, int64_t hi, uint32_t& base, uint32_t& width)
{
    constexpr int64_t kLimit = int64_t(1) << 30;
    lo = std::clamp(lo, -kLimit, kLimit);
    hi = std::clamp(hi, -kLimit, kLimit);
    base = uint32_t(int32_t(centre - lo - 1));
    width = uint32_t(std::max<int64_t>(hi - lo - 1, 0));
}

}  // namespace

void CMoireChromaBuilder::AccumulateRecords(int32_t x, int32_t y, int32_t xl, int32_t stepX, int32_t y0, int32_t y1,
                                            int32_t stepY, const sRangeLanes& ranges, int64_t total[4],
                                            int32_t accepted[4])
{
    const int32_t s = fMaskSubsampling, columns = int32_t(fMaskColumns.size()), step = stepX / 2;
    // The vector loop takes every candidate row at once: they must all stay in the ring (a
    // span of fewer quad rows than it holds), and the lanes' sums stay in 32 bits below 32768
    // candidates.
    const int32_t rowCount = (y1 - y0 + stepY - 1) / stepY;
    // Its candidates' mask bits come from one word each (64 candidates, cells at most 64 apart).
    if (fVectorRecords && columns <= 64 && (s != 2 || step <= 64) && int64_t(columns) * rowCount < 32768 &&
        (y1 - y0) / 2 < int32_t(fRecordRows.size())) {
        // Per candidate row its records and the bits of its masked candidates: at the usual
        // subsampling 2 the candidates' cells lie evenly spaced in the row of the mask's bits,
        // else each candidate's bit is taken from its cell.
        fRecordPointers.resize(size_t(rowCount));
        fCellBitRows.resize(size_t(rowCount));
        int32_t firstCell = 0, cellStep = 1;
        if (s == 2) {
            firstCell = x / 2 + xl / 2;
            cellStep = step;
        } else {
            fCandidateBits.resize(size_t(rowCount) + 1);
        }
        const int32_t* maskColumns = fMaskColumns.data();
        const int32_t t = fMaskThreshold;
        for (int32_t r = 0, dy = y0; r < rowCount; ++r, dy += stepY) {
            fRecordPointers[size_t(r)] = QuadRecordRow(y + dy)[(x + xl) / 2].v;
            const int32_t cellRow = CellIndex(y, s) + CellIndex(dy, s);
            if (s == 2) {
                fCellBitRows[size_t(r)] = fCellBits.data() + size_t(cellRow) * fCellBitsStride;
                continue;
            }
            const uint8_t* maskRow = fMoireMask->GetRow(cellRow);
            uint64_t bits = 0;
            for (int32_t k = 0; k < columns; ++k)
                bits |= uint64_t(maskRow[maskColumns[k]] > t) << k;
            fCandidateBits[size_t(r)] = bits;
            fCellBitRows[size_t(r)] = fCandidateBits.data() + r;
        }
        MoireQuadRecordsAvx512(fRecordPointers.data(), fCellBitRows.data(), firstCell, cellStep, rowCount, columns,
                               size_t(step) * (sizeof(sQuadRecord) / sizeof(int32_t)), ranges.base, ranges.width,
                               total, accepted);
        return;
    }
    for (int32_t dy = y0; dy < y1; dy += stepY) {
        const uint8_t* maskRow = fMoireMask->GetRow(CellIndex(y, s) + CellIndex(dy, s));
        const sQuadRecord* row = QuadRecordRow(y + dy) + (x + xl) / 2;
        for (int32_t k = 0; k < columns; ++k) {
            if (maskRow[fMaskColumns[size_t(k)]] <= fMaskThreshold)
                continue;
            const sQuadRecord& other = row[size_t(k) * size_t(step)];
            const int32_t* fields[4] = {other.v, other.s9, other.first, other.second};
            for (int32_t c = 0; c < 4; ++c) {
                bool in[4];
                for (int32_t f = 0; f < 4; ++f)
                    in[f] = ranges.base[f][c] - uint32_t(fields[f][c]) < ranges.width[f][c];
                const bool ok = in[0] && in[1] && (in[2] || in[3]);
                total[c] += ok ? other.v[c] : 0;
                accepted[c] += ok;
            }
        }
    }
}


void CMoireChromaBuilder::AverageQuadFromRecords(int32_t x, int32_t y, int32_t xl, int32_t xr, int32_t y0,
                                                 int32_t y1, int32_t averages[4])
{
    const int32_t s = fMaskSubsampling;
    const int32_t given[4] = {xl, xr, y0, y1};
    const int32_t stepX = RunStep(xl, xr), stepY = RunStep(y0, y1);
    // Every candidate is then a quad at an even row and column, each of its samples of the
    // colour of the centre's in the same lane; other ranges, and any that would read past the
    // records, go to the plain pass.
    if (((x | y | xl | y0 | stepX | stepY) & 1) != 0 || x + xl < 2 || x + xr + 3 > fMosaic->fWidth || y + y0 < 2 ||
        y + y1 + 2 > fMosaic->fHeight) {
        AverageQuad(x, y, given[0], given[1], given[2], given[3], true, averages);
        return;
    }
    const sQuadRecord& centre = QuadRecordRow(y)[x / 2];
    for (int32_t c = 0; c < 4; ++c)
        averages[c] = centre.v[c];
    if (y0 >= y1)
        return;
    // Per colour the bounds, truncated to integers, as AverageQuad takes them.
    sRangeLanes ranges;
    if (fVectorRecords)
        MoireQuadRangesAvx512(centre.v, fRangeFactors[0], fRangeFactors[1], ranges.base[0], ranges.width[0]);
    for (int32_t c = 0; c < 4 && !fVectorRecords; ++c) {
        const double c0 = centre.v[c], s9 = centre.s9[c], first = centre.first[c], second = centre.second[c];
        SetRange(centre.v[c], int64_t(fValueLow * c0), int64_t(fValueHigh * c0), ranges.base[0][c],
                 ranges.width[0][c]);
        SetRange(centre.s9[c], int64_t(fSimilarityLow * s9), int64_t(fSimilarity * s9), ranges.base[1][c],
                 ranges.width[1][c]);
        SetRange(centre.first[c], int64_t(fNeighbourLow * first), int64_t(fNeighbourHigh * first), ranges.base[2][c],
                 ranges.width[2][c]);
        SetRange(centre.second[c], int64_t(fNeighbourLow * second), int64_t(fNeighbourHigh * second),
                 ranges.base[3][c], ranges.width[3][c]);
    }
    fMaskColumns.clear();
    for (int32_t dx = xl; dx <= xr; dx += stepX)
        fMaskColumns.push_back(CellIndex(x, s) + CellIndex(dx, s));
    // The sums are of integers, so the order of the candidates does not change them.
    int64_t total[4] = {0, 0, 0, 0};
    int32_t accepted[4] = {0, 0, 0, 0};
    AccumulateRecords(x, y, xl, stepX, y0, y1, stepY, ranges, total, accepted);
    for (int32_t c = 0; c < 4; ++c)
        if (accepted[c] >= 2)
            averages[c] = int32_t(std::clamp<int64_t>(total[c] / accepted[c], 0, 65535));
}

const CMosaicImage* CMoireChromaBuilder::FilterMaskedQuads()
{
    if (!InputsFit())
        return nullptr;
    const CMosaicImage& m = *fMosaic;
    const int32_t w = m.fWidth, h = m.fHeight;
    // The candidates of a quad at row y lie in the quad rows y - f .. y + f (f at most the
    // strong radius).
    fRecordRows.assign(size_t(std::max(fRunRadiusStrong, 2) + 4), -1);
    // The vector loop also extracts the candidates' mask bits with BMI2 (which every processor
    // with AVX-512 has).
    static const bool bitExtract = __builtin_cpu_supports("bmi2");
    fVectorRecords = ProcessorHasAvx512() && bitExtract && VectorCodeAllowed();
    for (int32_t c = 0; c < 4; ++c) {
        const double low[4] = {fValueLow, fSimilarityLow, fNeighbourLow, fNeighbourLow};
        const double high[4] = {fValueHigh, fSimilarity, fNeighbourHigh, fNeighbourHigh};
        for (int32_t f = 0; f < 4; ++f) {
            fRangeFactors[0][4 * f + c] = low[f];
            fRangeFactors[1][4 * f + c] = high[f];
        }
    }
    fRecords.resize(fRecordRows.size() * size_t(w / 2 + 1));
    fRecordSlots.resize(size_t(h / 2 + 1));
    for (size_t i = 0; i < fRecordSlots.size(); ++i)
        fRecordSlots[i] = int32_t(i % fRecordRows.size());
    // The lengths of the masked runs beside each cell, so that a quad's runs need no scan:
    // down its column in the rows below (not yet filtered, so as at the start), up its column
    // in the rows above (final once the pass is below them), right of it in its row (not yet
    // reached) and left of it (final once passed).
    const int32_t s = fMaskSubsampling, t = fMaskThreshold;
    const CGenImage& cells = *fMoireMask;
    const int32_t columns = cells.fWidth;
    std::vector<int32_t> down(size_t(columns) * size_t(cells.fHeight), 0), up(size_t(columns), 0),
        right(size_t(columns), 0);
    for (int32_t r = cells.fHeight - 2; r >= 0; --r) {
        const uint8_t* below = cells.GetRow(r + 1);
        const int32_t* further = down.data() + size_t(r + 1) * size_t(columns);
        int32_t* lengths = down.data() + size_t(r) * size_t(columns);
        for (int32_t c = 0; c < columns; ++c)
            lengths[c] = below[c] > t ? further[c] + 1 : 0;
    }
    // At subsampling 2 the vector loop reads the masked cells as bits, one row of words per
    // mask row with a word to spare, kept as the pass clears cells.
    if (fVectorRecords && s == 2) {
        fCellBitsStride = size_t(columns) / 64 + 2;
        fCellBits.assign(fCellBitsStride * size_t(cells.fHeight), 0);
        for (int32_t r = 0; r < cells.fHeight; ++r) {
            const uint8_t* rowCells = cells.GetRow(r);
            uint64_t* words = fCellBits.data() + size_t(r) * fCellBitsStride;
            for (int32_t c = 0; c < columns; ++c)
                words[c >> 6] |= uint64_t(rowCells[c] > t) << (c & 63);
        }
    } else {
        fCellBits.clear();
    }
    int32_t upRow = 0;
    for (int32_t y = fBorder + 2; y < h - 2 - fBorder; y += 2) {
        int32_t f = std::min({fRunRadiusStrong, y - 2, h - 2 - y});
        const int32_t row = y / s;
        for (; upRow < row; ++upRow) {
            const uint8_t* above = cells.GetRow(upRow);
            for (int32_t c = 0; c < columns; ++c)
                up[size_t(c)] = above[c] > t ? up[size_t(c)] + 1 : 0;
        }
        const uint8_t* rowCells = cells.GetRow(row);
        right[size_t(columns - 1)] = 0;
        for (int32_t c = columns - 2; c >= 0; --c)
            right[size_t(c)] = rowCells[c + 1] > t ? right[size_t(c + 1)] + 1 : 0;
        const int32_t* downRow = down.data() + size_t(row) * size_t(columns);
        int32_t leftColumn = 0, left = 0;
        const auto* in0 = reinterpret_cast<const uint16_t*>(m.GetRow(y));
        const auto* in1 = reinterpret_cast<const uint16_t*>(m.GetRow(y + 1));
        auto* out0 = reinterpret_cast<uint16_t*>(fFiltered->GetRow(y));
        auto* out1 = reinterpret_cast<uint16_t*>(fFiltered->GetRow(y + 1));
        // The quad's mask column x / s, kept as x steps by 2 (s is even) instead of divided.
        uint8_t* maskRow = fMoireMask->GetRow(row);
        int32_t column = fBorder / s, phase = fBorder % s;
        for (int32_t x = fBorder; x < w - 2 - fBorder; x += 2, phase += 2) {
            if (phase >= s) {
                phase -= s;
                ++column;
            }
            uint8_t& cell = maskRow[column];
            const int32_t q = cell;
            if (q <= fMaskThreshold)
                continue;
            // The candidates' 3 x 3 windows reach one sample past their quad: the right limit
            // keeps them inside the row.
            int32_t l = std::min(x - 2, w - x - 3);
            int32_t r = fRunRadiusStrong;
            if (q < fStrongLevel) {
                r = fRunRadius;
                f = std::min(f, fRunRadius);
            }
            l = std::min(l, r);
            for (; leftColumn < column; ++leftColumn)
                left = rowCells[leftColumn] > t ? left + 1 : 0;
            int32_t xl, xr, y0, y1;
            RunsFromLengths(y, l, f, left, right[size_t(column)], up[size_t(column)], downRow[column], xl, xr, y0,
                            y1);
            int32_t averages[4];
            AverageQuadFromRecords(x, y, xl, xr, y0, y1, averages);
            const int32_t input[4] = {in0[x], in0[x + 1], in1[x], in1[x + 1]};
            int32_t result[4];
            if (q > fBlendHigh) {
                std::copy(averages, averages + 4, result);
            } else if (q > fBlendLow) {
                const double k = double(fBlendHigh - q) / double(fBlendHigh - fBlendLow);
                for (int32_t i = 0; i < 4; ++i)
                    result[i] = int32_t(std::clamp(averages[i] * (1 - k) + input[i] * k, 0.0, 65535.0));
            } else {
                std::copy(input, input + 4, result);
            }
            out0[x] = uint16_t(result[0]);
            out0[x + 1] = uint16_t(result[1]);
            out1[x] = uint16_t(result[2]);
            out1[x + 1] = uint16_t(result[3]);
            if (fValidateRatios && (!IsPlausible(input) || !IsPlausible(averages))) {
                cell = 0;
                if (!fCellBits.empty())
                    fCellBits[size_t(row) * fCellBitsStride + size_t(column >> 6)] &= ~(uint64_t(1) << (column & 63));
            }
        }
        if (!RowDone(y))
            break;
    }
    return fFiltered.get();
}

std::unique_ptr<CGenImage> CMoireChromaBuilder::ComputeChroma(CBayerGridMap* gridMap)
{
    if (gridMap == nullptr || gridMap->IsEmpty() || gridMap->fChannelCount < 2 || fFiltered == nullptr ||
        !fFiltered->IsValid()) {
        DebugTrace("CMoireChromaBuilder::ComputeChroma() no grid map");
        return nullptr;
    }
    const int32_t nx = gridMap->fNbOfGridPoints_X, ny = gridMap->fNbOfGridPoints_Y;
    auto chroma = std::make_unique<CGenImage>(nx, ny, gridMap->fChannelCount, 5, CGenImage::kWrap,
                                              &gridMap->At(0, 0, 0), gridMap->fRowBytes);
    if (!chroma->IsValid())
        return nullptr;
    const CMosaicImage& m = *fFiltered;
    const int32_t w = m.fWidth, h = m.fHeight, gx = gridMap->fResX, gy = gridMap->fResY, s = fMaskSubsampling;
    const int32_t side = gx + 1;
    // At grid step 2 the window is the 3 x 3 samples around each (even) grid point, and the
    // points stay a sample inside the mosaic.
    const bool threeByThree = gx == 2 && gy == 2;
    const bool vectorPoints = threeByThree && s == 2 && ProcessorHasAvx512() && VectorCodeAllowed();
    auto mask = [&](int32_t cx, int32_t cy) -> uint8_t* {
        if (fMoireMask == nullptr || cx >= fMoireMask->fWidth || cy >= fMoireMask->fHeight)
            return nullptr;
        return fMoireMask->GetRow(cy) + cx;
    };
    for (int32_t y = gy; y < h - gy; y += gy) {
        const int32_t top = y - 2 * (gy / 4) - side / 2;
        // One grid point by the plain rule.
        auto point = [&](int32_t x) {
            const int32_t cx = x / s, cy = y / s;
            if (cx >= nx || cy >= ny)
                return;
            const int32_t left = x - 2 * (gx / 4) - side / 2;
            // Sums, counts and dark counts of red, green 1, green 2 and blue in the window.
            int64_t sum[4] = {0, 0, 0, 0};
            int32_t count[4] = {0, 0, 0, 0}, dark[4] = {0, 0, 0, 0};
            if (threeByThree) {
                // The 3 x 3 window around an even site, inside the mosaic: the site is red, its
                // left and right neighbours green 1, those above and below green 2, the
                // corners blue; every list is filled.
                const auto* up = reinterpret_cast<const uint16_t*>(m.GetRow(y - 1)) + x;
                const auto* mid = reinterpret_cast<const uint16_t*>(m.GetRow(y)) + x;
                const auto* down = reinterpret_cast<const uint16_t*>(m.GetRow(y + 1)) + x;
                sum[0] = mid[0];
                sum[1] = int64_t(mid[-1]) + mid[1];
                sum[2] = int64_t(up[0]) + down[0];
                sum[3] = int64_t(up[-1]) + up[1] + down[-1] + down[1];
                count[0] = 1;
                count[1] = count[2] = 2;
                count[3] = 4;
                dark[0] = mid[0] < 3;
                dark[1] = (mid[-1] < 3) + (mid[1] < 3);
                dark[2] = (up[0] < 3) + (down[0] < 3);
                dark[3] = (up[-1] < 3) + (up[1] < 3) + (down[-1] < 3) + (down[1] < 3);
            } else {
                for (int32_t wy = std::max(top, 0); wy < std::min(top + side, h); ++wy) {
                    const auto* row = reinterpret_cast<const uint16_t*>(m.GetRow(wy));
                    for (int32_t wx = std::max(left, 0); wx < std::min(left + side, w); ++wx) {
                        const int32_t list = ((wy & 1) << 1) | (wx & 1);
                        sum[list] += row[wx];
                        ++count[list];
                        dark[list] += row[wx] < 3;
                    }
                }
                for (int32_t list = 0; list < 4; ++list)
                    if (count[list] == 0)
                        DebugTrace("UStatistics CountInterval(): nsamples=%d", count[list]);
            }
            const int32_t channels = chroma->fChannels;
            float* out = reinterpret_cast<float*>(chroma->GetRow(cy)) + channels * cx;
            uint8_t* cell = mask(cx, cy);
            const int64_t sG = sum[1] + sum[2];
            const int32_t nG = count[1] + count[2] - dark[1] - dark[2];
            if (sG <= 4 || nG <= 1) {
                out[0] = out[1] = 1.0f;
                if (cell != nullptr)
                    *cell = 0;
                return;
            }
            bool cleared = false;
            for (int32_t channel = 0; channel < 2 && !cleared; ++channel) {
                const int32_t list = channel == 0 ? 0 : 3;
                const int64_t sC = sum[list];
                const int32_t nC = count[list] - dark[list];
                if (sC > 4 && nC > 0) {
                    const double ratio = double(nC) * double(sG) / (double(sC) * double(nG));
                    if (ratio < fRatioMin || ratio > fRatioMax) {
                        if (cell != nullptr)
                            *cell = 0;
                        out[0] = out[1] = 1.0f;
                        cleared = true;
                    } else {
                        out[channel] = float(ratio);
                    }
                } else if (cell != nullptr && *cell != 0 && out[channel] < kTiny && cx > 0) {
                    // Too dark: a marked cell takes its marked left neighbour's ratio.
                    const uint8_t* leftCell = mask(cx - 1, cy);
                    if (leftCell != nullptr && *leftCell != 0) {
                        const float leftValue = out[channel - channels];
                        out[channel] = leftValue > kTiny ? leftValue : 1.0f;
                    }
                }
            }
        };
        for (int32_t x = gx; x < w - gx;) {
            // Eight points of the row in vector lanes at grid step 2 (columns x - 1 .. x + 16 read);
            // a point whose sums are too dark for the lanes follows the plain rule, after the
            // lanes left of it are stored (it may take its left neighbour's ratio).
            if (vectorPoints && x + 16 < w && x + 14 < w - gx && (x + 14) / 2 < nx && y / 2 < ny) {
                float ratios[2][8];
                uint8_t verdicts[8];
                MoireChromaPointsAvx512(reinterpret_cast<const uint16_t*>(m.GetRow(y - 1)) + x,
                                        reinterpret_cast<const uint16_t*>(m.GetRow(y)) + x,
                                        reinterpret_cast<const uint16_t*>(m.GetRow(y + 1)) + x, fRatioMin, fRatioMax,
                                        ratios, verdicts);
                const int32_t channels = chroma->fChannels;
                float* row = reinterpret_cast<float*>(chroma->GetRow(y / 2));
                for (int32_t j = 0; j < 8; ++j) {
                    const int32_t cx = x / 2 + j;
                    if (verdicts[j] == 2) {
                        point(x + 2 * j);
                        continue;
                    }
                    float* out = row + channels * cx;
                    out[0] = verdicts[j] == 0 ? ratios[0][j] : 1.0f;
                    out[1] = verdicts[j] == 0 ? ratios[1][j] : 1.0f;
                    if (uint8_t* cell = mask(cx, y / 2); cell != nullptr && verdicts[j] == 1)
                        *cell = 0;
                }
                x += 16;
                continue;
            }
            point(x);
            x += gx;
        }
        if (!RowDone(y))
            break;
    }
    return chroma;
}

void CMoireChromaBuilder::SmoothChroma(CGenImage& chroma)
{
    if (chroma.fHeight < 5 || chroma.fWidth < 5 || chroma.fType != 5 || chroma.fChannels < 2 ||
        fMoireMask == nullptr)
        return;
    // The five mask rows (null past the mask: no cell there is masked) and chroma rows around
    // each row; every sum adds its cells in the same order, row by row, left to right.
    const int32_t maskWidth = fMoireMask->fWidth, maskHeight = fMoireMask->fHeight, channels = chroma.fChannels;
    for (int32_t i = 2; i <= chroma.fHeight - 3; ++i) {
        const uint8_t* maskRows[5];
        float* rows[5];
        for (int32_t di = 0; di < 5; ++di) {
            maskRows[di] = i + di - 2 < maskHeight ? fMoireMask->GetRow(i + di - 2) : nullptr;
            rows[di] = reinterpret_cast<float*>(chroma.GetRow(i + di - 2));
        }
        if (maskRows[2] == nullptr)
            continue;
        for (int32_t j = 2; j <= chroma.fWidth - 3; ++j) {
            if (j >= maskWidth || maskRows[2][j] <= fSmoothThreshold)
                continue;
            double sum0 = 0, sum1 = 0;
            int32_t n = 0;
            for (int32_t di = 0; di < 5; ++di) {
                const uint8_t* cells = maskRows[di];
                if (cells == nullptr)
                    continue;
                for (int32_t jj = j - 2; jj <= j + 2; ++jj) {
                    const float* v = rows[di] + channels * jj;
                    if (jj < maskWidth && cells[jj] > fSmoothThreshold && v[0] > 0 && v[1] > 0) {
                        sum0 += v[0];
                        sum1 += v[1];
                        ++n;
                    }
                }
            }
            if (n >= 2) {
                float* v = rows[2] + channels * j;
                v[0] = float(sum0 / n);
                v[1] = float(sum1 / n);
            }
        }
    }
}

std::unique_ptr<CGenImage> CMoireChromaBuilder::Build(CBayerGridMap* gridMap)
{
    if (gridMap == nullptr) {
        DebugTrace("CMoireChromaBuilder::ComputeChroma() no grid map");
        return nullptr;
    }
    const CMosaicImage* filtered = fUseSimd ? FilterMaskedQuadsSimd() : FilterMaskedQuads();
    if (filtered == nullptr)
        return nullptr;
    auto chroma = ComputeChroma(gridMap);
    if (chroma != nullptr && fSmooth)
        SmoothChroma(*chroma);
    return chroma;
}


// ---- The 16-lane quad filter ----

namespace {

uint16_t PairAverage(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) >> 1);
}

uint16_t ClampBound(double v, int32_t low)
{
    return uint16_t(std::clamp(v, double(low), 8192.0));
}

}  // namespace

// In MoireChromaBuilderSse41.cpp, built for SSE4.1.
void AccumulateLanesSse41(const sQuadLanes& centre, const sQuadLanes& bounds, const sQuadLanes* candidates,
                          int32_t count, uint32_t sums[16], uint16_t counts[16]);

void CMoireChromaBuilder::AccumulateLanes(const sQuadLanes& centre, const sQuadLanes& bounds,
                                          const sQuadLanes* candidates, int32_t count, uint32_t sums[16],
                                          uint16_t counts[16], bool vector)
{
    static const bool available = __builtin_cpu_supports("sse4.1");
    if (vector && available) {
        AccumulateLanesSse41(centre, bounds, candidates, count, sums, counts);
        return;
    }
    auto within = [](uint16_t a, uint16_t b, uint16_t bound) { return (a > b ? a - b : b - a) <= bound; };
    for (int32_t k = 0; k < count; ++k) {
        const sQuadLanes& c = candidates[k];
        for (int32_t i = 0; i < 16; ++i) {
            if (!within(centre.v[i], c.v[i], bounds.v[i]) || !within(centre.m9[i], c.m9[i], bounds.m9[i]))
                continue;
            if (!within(centre.n1[i], c.n1[i], bounds.n1[i]) && !within(centre.n2[i], c.n2[i], bounds.n2[i]))
                continue;
            sums[i] += c.v[i];
            counts[i] = uint16_t(std::min(counts[i] + 1, 65535));
        }
    }
}

const sQuadLanes& CMoireChromaBuilder::LaneRow(int32_t y, int32_t x0)
{
    const CMosaicImage& m = *fMosaic;
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t ring = int32_t(fLaneCacheRows.size());
    const size_t span = size_t(w) + 2 * size_t(fLanePad);
    const int32_t slot = ((y % ring) + ring) % ring;
    uint16_t* planes = fLaneCache.data() + size_t(slot) * span * 4;
    if (fLaneCacheRows[size_t(slot)] != y) {
        fLaneCacheRows[size_t(slot)] = y;
        auto at = [&](int32_t sx, int32_t sy) -> uint32_t {
            if (sx < 0 || sx >= w)
                return 65535;
            sy = std::clamp(sy, 0, h - 1);
            return reinterpret_cast<const uint16_t*>(m.GetRow(sy))[sx];
        };
        for (int32_t i = 0; i < int32_t(span); ++i) {
            const int32_t sx = i - fLanePad;
            uint16_t v = 65535, m9 = 65535, n1 = 65535, n2 = 65535;
            if (sx >= 0 && sx < w) {
                uint32_t s9 = 0;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        s9 += at(sx + dx, y + dy);
                v = uint16_t(at(sx, y));
                m9 = uint16_t((2 * s9 + 9) / 18);
                // Red and blue sit where row and column have the same parity.
                if (((sx ^ y) & 1) == 0) {
                    n1 = PairAverage(PairAverage(at(sx - 1, y), at(sx + 1, y)), PairAverage(at(sx, y - 1), at(sx, y + 1)));
                    n2 = PairAverage(PairAverage(at(sx - 1, y - 1), at(sx + 1, y - 1)),
                                     PairAverage(at(sx - 1, y + 1), at(sx + 1, y + 1)));
                } else {
                    n1 = PairAverage(at(sx - 1, y), at(sx + 1, y));
                    n2 = PairAverage(at(sx, y - 1), at(sx, y + 1));
                }
            }
            planes[i] = v;
            planes[span + size_t(i)] = m9;
            planes[2 * span + size_t(i)] = n1;
            planes[3 * span + size_t(i)] = n2;
        }
    }
    const size_t start = size_t(x0 + fLanePad);
    std::copy(planes + start, planes + start + 16, fLaneScratch.v);
    std::copy(planes + span + start, planes + span + start + 16, fLaneScratch.m9);
    std::copy(planes + 2 * span + start, planes + 2 * span + start + 16, fLaneScratch.n1);
    std::copy(planes + 3 * span + start, planes + 3 * span + start + 16, fLaneScratch.n2);
    return fLaneScratch;
}

void CMoireChromaBuilder::FilterSubBlock(int32_t xs, int32_t y, int32_t f)
{
    const CMosaicImage& m = *fMosaic;
    const int32_t w = m.fWidth;
    const int32_t q0 = MaskCell(xs, y);
    const int32_t r = q0 >= fStrongLevel ? fRunRadiusStrong : fRunRadius;
    const int32_t l = std::min({xs - 2, w - xs - 3, r});
    int32_t xl, xr, y0, y1;
    FindRuns(xs, y, l, f, xl, xr, y0, y1);
    // The run ends, cut toward zero to whole lane widths.
    xl = xl / 16 * 16;
    xr = xr / 16 * 16;
    bool masked[8];
    int32_t maskedCount = 0;
    for (int32_t j = 0; j < 8; ++j) {
        masked[j] = xs + 2 * j < w && MaskCell(xs + 2 * j, y) > fMaskThreshold;
        maskedCount += masked[j];
    }
    for (int32_t row = 0; row < 2; ++row) {
        const sQuadLanes centre = LaneRow(y + row, xs);
        sQuadLanes bounds;
        for (int32_t i = 0; i < 16; ++i) {
            const bool on = masked[i / 2];
            bounds.v[i] = on ? ClampBound(centre.v[i] >> 1, fAczThreshold) : uint16_t(fAczThreshold);
            bounds.m9[i] = on ? ClampBound(std::floor(fSimilarity * centre.m9[i] + 0.5), fAczThreshold)
                              : uint16_t(fAczThreshold);
            bounds.n1[i] = on ? ClampBound(centre.n1[i] >> 1, fAczThreshold) : uint16_t(fAczThreshold);
            bounds.n2[i] = on ? ClampBound(centre.n2[i] >> 1, fAczThreshold) : uint16_t(fAczThreshold);
        }
        auto* out = reinterpret_cast<uint16_t*>(fFiltered->GetRow(y + row));
        if (maskedCount >= 2) {
            std::vector<sQuadLanes> candidates;
            for (int32_t dy = y0; dy < y1; dy += 2)
                for (int32_t dx = xl; dx <= xr; dx += 16)
                    candidates.push_back(LaneRow(y + row + dy, xs + dx));
            uint32_t sums[16] = {};
            uint16_t counts[16] = {};
            AccumulateLanes(centre, bounds, candidates.data(), int32_t(candidates.size()), sums, counts, true);
            for (int32_t i = 0; i < 16 && xs + i < w; ++i)
                out[xs + i] = counts[i] >= 2 ? uint16_t(std::min<uint32_t>(sums[i] / counts[i], 65535)) : centre.v[i];
        }
    }
    if (maskedCount >= 2 || maskedCount == 0)
        return;
    // One masked quad: averaged as the scalar pass does, blended by the first quad's level.
    for (int32_t j = 0; j < 8; ++j) {
        const int32_t x = xs + 2 * j;
        if (!masked[j] || x + 1 >= w)
            continue;
        if (ClampBound(reinterpret_cast<const uint16_t*>(m.GetRow(y))[x] >> 1, fAczThreshold) == fAczThreshold)
            continue;
        int32_t averages[4];
        AverageQuad(x, y, xl, xr, y0, y1, false, averages);
        auto* out0 = reinterpret_cast<uint16_t*>(fFiltered->GetRow(y));
        auto* out1 = reinterpret_cast<uint16_t*>(fFiltered->GetRow(y + 1));
        const int32_t input[4] = {out0[x], out0[x + 1], out1[x], out1[x + 1]};
        int32_t result[4];
        if (q0 > fBlendHigh) {
            std::copy(averages, averages + 4, result);
        } else if (q0 > fBlendLow) {
            const double k = double(fBlendHigh - q0) / double(fBlendHigh - fBlendLow);
            for (int32_t i = 0; i < 4; ++i)
                result[i] = int32_t(std::clamp(averages[i] * (1 - k) + input[i] * k, 0.0, 65535.0));
        } else {
            std::copy(input, input + 4, result);
        }
        out0[x] = uint16_t(result[0]);
        out0[x + 1] = uint16_t(result[1]);
        out1[x] = uint16_t(result[2]);
        out1[x + 1] = uint16_t(result[3]);
    }
}

const CMosaicImage* CMoireChromaBuilder::FilterMaskedQuadsSimd()
{
    if (!InputsFit())
        return nullptr;
    const CMosaicImage& m = *fMosaic;
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t c = 2 * fRunRadius;
    const int32_t buffer = c < 47 ? 64 : (c + 16) & ~15;
    const int32_t block = (buffer - c) / 16 * 16 + 16;
    // The lane rows of the candidates reach the vertical limit and one row more each way;
    // their columns the strong radius and a lane width past the block.
    fLanePad = fRunRadiusStrong + 32;
    const int32_t ring = 2 * fRunRadius + 8;
    fLaneCacheRows.assign(size_t(ring), -1 - (1 << 30));
    fLaneCache.assign(size_t(ring) * (size_t(w) + 2 * size_t(fLanePad)) * 4, 0);
    for (int32_t y = fBorder + 2; y < h - 2 - fBorder; y += 2) {
        const int32_t f = std::min({fRunRadius, y - 2, h - 2 - y});
        for (int32_t x = fBorder; x < w - 2 - fBorder && x < w - block;) {
            if (MaskCell(x, y) <= fMaskThreshold) {
                x += 2;
                continue;
            }
            for (int32_t xs = x; xs < x + block; xs += 16)
                FilterSubBlock(xs, y, f);
            x += block;
        }
        if (!RowDone(y))
            break;
    }
    return fFiltered.get();
}

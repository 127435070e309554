#pragma once
// Helpers shared by the stage files of CDcbInterpolation.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

namespace Dcb {

/// A result as it is stored in a work buffer: above 65535 gives 65535, below 0 (or not a
/// number) gives 0, anything else is truncated toward zero.
inline double ClampTruncate(double v)
{
    // Written as selects rather than branches: candidate values change from site to site.
    const double positive = v > 0 ? v : 0;  // also turns a value that is not a number into 0
    return double(int32_t(positive < 65535 ? positive : 65535));
}

/// Debug-key values are doubles; integer settings take the integer part. Values that an int
/// cannot hold (or that are not numbers) are pinned instead of converted, which would be
/// undefined.
inline int32_t TruncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

/// With the debug key "FillDcb", every byte of the buffers (of the given sizes in bytes) is
/// set to the low 8 bits of the key's integer part, so that values a stage never writes stand
/// out in its dumps.
void FillFromKey(std::initializer_list<std::pair<void*, uint64_t>> buffers);

inline uint16_t ToSample(double v) { return uint16_t(ClampTruncate(v)); }

/// The scales of the luminance / chroma plane's C axis: C = kSqrt3 (R - G), and R and G
/// take back C / kTwoSqrt3 each.
constexpr double kSqrt3 = 1.732050808;
constexpr double kTwoSqrt3 = 3.464101615;

inline float ToCandidate(double v) { return float(ClampTruncate(v)); }


/// The value of plane `plane` at (r, c) as a decider sees it for one direction: the raw
/// sample where the position's Bayer colour is that plane, else the direction's candidate.
inline double Sample(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, int plane)
{
    const int64_t p = int64_t(r) * dcb.fDirWidth + c;
    if (CDcbInterpolation::ColorAt(r, c) == plane)
        return dcb.fImageDir[p * 4 + plane];
    return cand[p * 3 + plane];
}

/// The first column the decision sweep visits in row r; then every second one below width - 2.
inline int32_t FirstSweptColumn(int32_t r, bool greenSites) { return (greenSites ? 3 : 2) + (r & 1); }

/// Writes a site's decision: the winner's missing colours (green and o at a red or blue site,
/// k and o at a green site) and the direction code.
inline void WriteDecision(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites, int32_t r,
                          int32_t c, bool horizontal)
{
    const int k = CDcbInterpolation::ColorAt(r, r);
    const int written[2] = {greenSites ? k : 1, 2 - k};
    const int64_t p = int64_t(r) * dcb.fDirWidth + c;
    const float* winner = horizontal ? hor : ver;
    uint16_t* dir = dcb.fImageDir.get();
    for (int plane : written)
        dir[p * 4 + plane] = ToSample(winner[p * 3 + plane]);
    dir[p * 4 + 3] = horizontal ? 0 : 1;
}

/// The decision sweep: every site at least two samples from each border, red and blue sites
/// or (greenSites) the green sites from column 3 on even and 4 on odd rows. decide(r, c, k, o)
/// returns true for the horizontal candidate; the winner's missing colours (green and o at a
/// red or blue site, k and o at a green site) and the direction code go into fImageDir. k is
/// the colour of the row's red or blue sites, o = 2 - k. Nothing is decided below 5 rows.
template <class F>
void DecisionSweep(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites, F decide)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    if (h < 5 || dcb.fImageDir == nullptr || hor == nullptr || ver == nullptr)
        return;
    for (int32_t r = 2; r <= h - 3; ++r) {
        const int k = CDcbInterpolation::ColorAt(r, r);
        const int o = 2 - k;
        for (int32_t c = FirstSweptColumn(r, greenSites); c < w - 2; c += 2)
            WriteDecision(dcb, hor, ver, greenSites, r, c, decide(r, c, k, o));
    }
}

/// CDeciderRows' row sums in AVX-512, in the same order: v3 = (b + c) + e, v5 = (v3 + a) + f.
void SumRows512(const double* a, const double* b, const double* c, const double* e, const double* f, double* v3,
                double* v5, size_t n);
/// SumRows512 of the first n3 values into v3 alone and of the first n5 into v5 alone (same
/// order: v5 = (((b + c) + e) + a) + f), for a direction that reads only one of the sums.
void SumRowsApart512(const double* a, const double* b, const double* c, const double* e, const double* f, double* v3,
                     size_t n3, double* v5, size_t n5);

/// Sums over the rows of a decider's windows, kept row by row for both directions so that
/// each per-pixel quantity is formed once rather than once per window it falls in. The
/// deciders use it on strips of a few hundred columns, so that it stays in the second-level
/// cache. For the row r being decided it holds the quantity rows r - 2 .. r + 2 and, per
/// column, their sums over rows r - 1 .. r + 1 (V3) and r - 2 .. r + 2 (V5). Layout of a row:
/// for the scalar code quantity q of column c at [c * quantities + q], so that a window's sums
/// read neighbouring memory; for the vector code (planar) at [q * width + c], so that eight
/// columns are neighbours. The blocks are spaced by a few cache lines more than their size, so
/// that the seven rows of a direction do not fall on the same cache sets. The buffers come
/// from calloc; Ready is false when they cannot be had (the caller then works site by site).
class CDeciderRows {
public:
    CDeciderRows(int32_t width, int quantities) : fWidth(width), fQuantities(quantities)
    {
        fStride = size_t(quantities) * size_t(width) + kSpacing;
        fBuffer.reset(static_cast<double*>(std::calloc(size_t(2) * 7 * fStride, sizeof(double))));
    }
    bool Ready() const { return fBuffer != nullptr; }
    int32_t Width() const { return fWidth; }
    /// Quantity row rr of direction d (0 horizontal, 1 vertical).
    double* Row(int d, int32_t rr) { return Block(d, rr % 5); }
    const double* V3(int d) { return Block(d, 5); }
    const double* V5(int d) { return Block(d, 6); }
    /// Starts again at the top, for another strip of columns.
    void Reset() { fFilled = -1; }
    /// Makes rows up to r + 2 present, filling each with fill(d, rr, row), and sums the first
    /// `columns` columns of them for r. Rows are asked for in increasing order.
    template <class Fill>
    void Advance(int32_t r, int32_t columns, Fill fill)
    {
        for (int32_t rr = std::max(fFilled + 1, r - 2); rr <= r + 2; ++rr) {
            for (int d = 0; d < 2; ++d)
                fill(d, rr, Row(d, rr));
        }
        fFilled = r + 2;
        const size_t n = size_t(fQuantities) * size_t(std::min(columns, fWidth));
        for (int d = 0; d < 2; ++d) {
            if (fWide && fApart[d][0] >= 0) {
                const size_t w = size_t(fWidth);
                SumRowsApart512(Row(d, r - 2), Row(d, r - 1), Row(d, r), Row(d, r + 1), Row(d, r + 2), Block(d, 5),
                                std::min(n, size_t(fApart[d][0]) * w), Block(d, 6),
                                std::min(n, size_t(fApart[d][1]) * w));
                continue;
            }
            auto sum = fWide ? SumRows512 : SumRows;
            sum(Row(d, r - 2), Row(d, r - 1), Row(d, r), Row(d, r + 1), Row(d, r + 2), Block(d, 5), Block(d, 6), n);
        }
    }
    /// Sums the rows with SumRows512 (only where CandidateVectorWidth is 512).
    void UseWideSums() { fWide = true; }
    /// Sums the planar rows with SumRows512 as well, but of direction d only the first
    /// sums3[d] quantities into V3 and the first sums5[d] into V5: a caller that reads no
    /// more of them spares the rest of the additions and their memory traffic.
    void UseWideSums(const int (&sums3)[2], const int (&sums5)[2])
    {
        fWide = true;
        for (int d = 0; d < 2; ++d) {
            fApart[d][0] = std::clamp(sums3[d], 0, fQuantities);
            fApart[d][1] = std::clamp(sums5[d], 0, fQuantities);
        }
    }

private:
    static constexpr size_t kSpacing = 40;  // doubles: 5 cache lines

    // The blocks never overlap; saying so lets the compiler use vector adds. Sums of values
    // that are not integers depend on the order: V3 is (x-1 + x0) + x+1 and V5 adds x-2 and
    // then x+2 to it.
    static void SumRows(const double* __restrict a, const double* __restrict b, const double* __restrict c,
                        const double* __restrict e, const double* __restrict f, double* __restrict v3,
                        double* __restrict v5, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const double centre = b[i] + c[i] + e[i];
            v3[i] = centre;
            v5[i] = centre + a[i] + f[i];
        }
    }

    double* Block(int d, int slot) { return fBuffer.get() + (size_t(d) * 7 + size_t(slot)) * fStride; }

    size_t fStride = 0;
    int32_t fWidth;
    int fQuantities;
    int32_t fFilled = -1;
    bool fWide = false;
    int fApart[2][2] = {{-1, -1}, {-1, -1}};  // quantities summed into V3, V5 per direction; -1 all
    DcbBuffer<double> fBuffer;
};

/// Strips of this many columns keep a decider's row sums of both directions in the second-level
/// cache (14 rows of 9 to 17 doubles a column: 260 to 490 KB).
constexpr int32_t kDeciderStrip = 256;

namespace Quantities {
/// The nine per-pixel quantities the statistics deciders sum over their windows: each colour,
/// its square and the three products of two colours.
enum eQuantity { kSumR, kSumG, kSumB, kSumRR, kSumGG, kSumBB, kSumGR, kSumRB, kSumGB, kQuantities };
}  // namespace Quantities

/// The quantity of the product of colours a and b.
constexpr int ProductOf(int a, int b)
{
    using namespace Quantities;
    if (a == b)
        return kSumRR + a;
    return a + b == 1 ? kSumGR : a + b == 2 ? kSumRB : kSumGB;
}

/// Columns first .. last - 1 of image row rr of the nine quantities of a direction, by the
/// sample rule, into out: column c's at (c - first) * stride.
inline void FillQuantities(const CDcbInterpolation& dcb, const float* cand, int32_t rr, int32_t first, int32_t last,
                           double* out, int stride)
{
    using namespace Quantities;
    const int32_t w = dcb.fDirWidth;
    const uint16_t* image = dcb.fImageDir.get() + int64_t(rr) * w * 4;
    const float* row = cand + int64_t(rr) * w * 3;
    for (int32_t c = first; c < last; ++c) {
        const int cfa = CDcbInterpolation::ColorAt(rr, c);
        const double own = image[c * 4 + cfa];
        // Selects, not a store into an array read back whole, which would stall.
        const double x[3] = {cfa == 0 ? own : double(row[c * 3]), cfa == 1 ? own : double(row[c * 3 + 1]),
                             cfa == 2 ? own : double(row[c * 3 + 2])};
        double* q = out + int64_t(c - first) * stride;
        q[kSumR] = x[0];
        q[kSumG] = x[1];
        q[kSumB] = x[2];
        q[kSumRR] = x[0] * x[0];
        q[kSumGG] = x[1] * x[1];
        q[kSumBB] = x[2] * x[2];
        q[kSumGR] = x[1] * x[0];
        q[kSumRB] = x[0] * x[2];
        q[kSumGB] = x[1] * x[2];
    }
}

/// The decision sweep over strips of columns with the row sums of rows: per strip, rows top to
/// bottom, fill(d, rr, first, last, row) making columns first .. last - 1 of a quantity row and
/// decideRow(r, k, c, c1, first) the sites c, c + 2, .. below c1 of row r. Each strip carries
/// the two columns on either side that its windows reach. The order of the sites does not
/// matter, as no decision reads what another writes. Planar rows (quantity by quantity) are
/// summed whole.
template <class Fill, class DecideRow>
void StripRowSweep(CDcbInterpolation& dcb, bool greenSites, CDeciderRows& rows, Fill fill, DecideRow decideRow,
                   bool planar = false)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    for (int32_t c0 = 0; c0 < w - 2; c0 += kDeciderStrip) {
        const int32_t c1 = std::min(c0 + kDeciderStrip, w - 2);
        const int32_t first = std::max(0, c0 - 2);
        const int32_t last = std::min(w, c1 + 2);
        rows.Reset();
        for (int32_t r = 2; r <= h - 3; ++r) {
            int32_t c = FirstSweptColumn(r, greenSites);
            c += c < c0 ? (c0 - c + 1) / 2 * 2 : 0;
            if (c >= c1)
                continue;
            rows.Advance(r, planar ? rows.Width() : last - first,
                         [&](int d, int32_t rr, double* out) { fill(d, rr, first, last, out); });
            decideRow(r, CDcbInterpolation::ColorAt(r, r), c, c1, first);
        }
    }
}

/// StripRowSweep site by site: decide(r, c, k, c - first) is true for the horizontal candidate.
template <class Fill, class Decide>
void StripSweep(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites, CDeciderRows& rows,
                Fill fill, Decide decide)
{
    StripRowSweep(dcb, greenSites, rows, fill, [&](int32_t r, int k, int32_t c, int32_t c1, int32_t first) {
        for (; c < c1; c += 2)
            WriteDecision(dcb, hor, ver, greenSites, r, c, decide(r, c, k, c - first));
    });
}

/// One row of sites of the covariance and correlation deciders for the vector code: the colour
/// rows r - 2 .. r + 2 of both directions (FillWholeColours512; local column 0 at the strip's
/// first column), the sites at local, local + 2, .., the window and the settings of the choice.
struct sCovarianceRow {
    /// The window names the decider: the diamond the covariance, the lines the correlation,
    /// the 5 x 5 square without corners the mixed pairs.
    enum eWindow { kDiamond, kLines, kSquare21 };
    /// The most sites of a row in a strip.
    static constexpr int32_t kMaxSites = kDeciderStrip / 2;
    /// Where the entries buffer holds entry j (kind 0 mean, 1 spread, 2 co-statistic) of
    /// direction d for the row's first site; the others follow it.
    static constexpr int EntryAt(int d, int kind, int j) { return ((d * 3 + kind) * 3 + j) * kMaxSites; }
    static constexpr int kEntries = 2 * 3 * 3 * kMaxSites;

    int32_t local;
    int32_t sites;  // at most kMaxSites
    eWindow window;
    int k;  // the colour of the row's red or blue sites, 0 or 2
    int col;
    bool majority;  // the majority step
    bool meanSqrt;
    double f;  // added to the agreement
    double alpha, beta, gammaGrad;
    const float* gradient;  // the first site's two gradient values, or null
    int variant;            // the caller's own
    /// Row r - 2 + i of direction d at colours[d][i], `half` doubles to a colour's parity.
    const double* colours[2][5];
    int32_t half;
    /// Every colour of the ten rows is a whole number 0 .. 2^20: then every product and window
    /// sum is exact, and the sums may be formed in any order.
    bool whole;
    /// Memory to fetch while the row is decided (the caller's next row), aheadBytes[i] bytes
    /// from ahead[i]; blocks of 0 bytes are not fetched. The fetches are spread over the row's
    /// sites, so that they never wait for one another.
    const char* ahead[3];
    int64_t aheadBytes[3];
};

/// The colour pairs of a statistics decider's three entries for sites of colour k (0 or 2,
/// o = 2 - k): per entry the difference's colours (first less second) and the co-statistic's.
struct sColourPairs {
    int diff[3][2];
    int co[3][2];
};
constexpr sColourPairs ColourPairs(sCovarianceRow::eWindow window, int k)
{
    const int o = 2 - k;
    switch (window) {
    case sCovarianceRow::kDiamond: return {{{1, 0}, {0, 2}, {1, 2}}, {{1, 0}, {0, 2}, {1, 2}}};
    case sCovarianceRow::kLines: return {{{1, k}, {k, o}, {1, o}}, {{k, 1}, {k, o}, {1, o}}};
    case sCovarianceRow::kSquare21: break;
    }
    return {{{1, k}, {0, 2}, {1, o}}, {{1, 0}, {0, 2}, {1, 2}}};
}

/// The decisions of the sites of a row (bit i of horizontal[g] set where site 8 g + i takes
/// the horizontal candidate), and unless entries is null their entries (at
/// sCovarianceRow::EntryAt): the scalar deciders' bits, eight sites at a time, each window sum
/// formed from the colour rows in the order of CDeciderRows' sums or, for whole numbers, in an
/// order that gives the same bits. Only where CandidateVectorWidth is 512.
void DecideCovarianceRow512(const sCovarianceRow& row, uint8_t* horizontal, double* entries);
/// One row of sites of the colour-ratio decider for the vector code: the horizontal
/// direction's quantity rows r - 1 .. r + 1 and V3, the vertical one's V5 (planar, local
/// column 0 at the strip's first column, and split by parity: quantity q of local column x at
/// [q * stride + (x & 1) * stride / 2 + x / 2], stride even), the sites at local, local + 2, .., the quantities of
/// the row's three ratios and the offset of their squares, and the settings of the choice.
struct sRatioRow {
    const double* lines[3];
    const double* v3;
    const double* v5;
    int32_t stride;
    int32_t local;
    int32_t sites;  // at most sCovarianceRow::kMaxSites
    int k;
    int ratio[3];
    int squared;
    int col;
    bool majority;
    double alpha, beta, gamma;  // fAlphaSqCov, fBetaSqCov, fGammaSqCov
    /// Where the outer lines count (alpha > 0 and col & 16), the horizontal window's lower
    /// line (row r + 1) is the upper line of the same sites two rows down. The spread terms
    /// of that line's three ratios (ratio j of site i at j * kMaxSites + i) are written to
    /// lowerTerms, and read from upperTerms for the upper line when not null (they must then
    /// come from row r - 2 with the same sites and ratios).
    const double* upperTerms;
    double* lowerTerms;
};

/// The decisions of the sites of a row (bit i of horizontal[g] set where site 8 g + i takes
/// the horizontal candidate) and, unless entries is null, per direction d and ratio pair j the
/// covariance (kind 0), the centre line's mean (1) and spread (2) at
/// sCovarianceRow::EntryAt(d, kind, j): the scalar decider's bits, eight sites at a time.
void DecideRatioRow512(const sRatioRow& row, uint8_t* horizontal, double* entries);
/// The four ratios (G + 1) / (R + 1), (G + 1) / (B + 1), (R + 1) / (B + 1), (B + 1) / (R + 1)
/// from quantity `first` on and their squares from first + 4, for `columns` columns of a
/// planar row whose colours QuantitiesFromColours512 made.
void FillRatios512(double* out, int32_t columns, int32_t stride, int first);

/// The three colours of columns first .. last - 1 of a row by the sample rule, for the vector
/// code: colour q of column c at out[(2 * q + (c & 1)) * half + (c - first) / 2], each value a
/// float as the candidate or the sample holds it exactly; image and cand are the row's start,
/// column 0 of colour cfaEven, column 1 of cfaOdd; first is even.
void FillColours512(const uint16_t* image, const float* cand, int cfaEven, int cfaOdd, int32_t first, int32_t last,
                    float* out, int32_t half);

/// FillColours512 of both candidates of a row (hor into outHor, ver into outVer) into doubles
/// (each the float it holds); whole[0] and whole[1] tell whether every value the candidate
/// gives is a whole number 0 .. 2^20 (not -0, infinite or not a number).
void FillWholeColours512(const uint16_t* image, const float* hor, const float* ver, int cfaEven, int cfaOdd,
                         int32_t first, int32_t last, double* outHor, double* outVer, int32_t half, bool (&whole)[2]);

/// Dcb::WriteDecision of the sites c, c + 2, .. (bit i of lanes for site i, at most eight) of row
/// r: the winner's two colours (horizontal: bit i for site i) and its direction code. Only where
/// CandidateVectorWidth is 512.
void WriteDecisions512(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites, int32_t r,
                       int32_t c, uint8_t horizontal, uint8_t lanes);
/// The same for the `sites` sites c, c + 2, .. of row r, eight a byte of horizontal, with the
/// winners' colours from colour rows of both directions as FillWholeColours512 makes them (hor
/// and ver at the first site's value of colour 0, `half` values to a colour's other parity).
void WriteRowDecisions512(CDcbInterpolation& dcb, bool greenSites, int32_t r, int32_t c, int32_t sites,
                          const double* hor, const double* ver, int32_t half, const uint8_t* horizontal);

/// The nine quantities of n values of the three colours (colour q's value j at
/// colours[q * n + j]), value j's at out[q * stride + j]: as FillQuantities forms them.
void QuantitiesFromColours512(const float* colours, int32_t n, double* out, int32_t stride);

/// False makes the statistics deciders work site by site even where the row sums could be
/// had (on at start), so that both ways can be compared.
void UseDeciderRows(bool use);
bool DeciderRowsInUse();
/// False makes the gradient images (the direction-penalty, Bayer, diagonal and debug ones)
/// be computed site by site instead of by rows of samples (on at start); both give the same
/// bits.
void UseMapRows(bool use);

/// Population standard deviation from a count, sum and sum of squares; 0 when rounding makes
/// the variance negative. A value that is not a number stays one, so that the cost it enters
/// cannot win.
inline double StdDev(double n, double sum, double squares)
{
    const double mean = sum / n;
    const double var = squares / n - mean * mean;
    return var < 0 ? 0 : std::sqrt(var);
}


/// The 3 x 5 window of one direction around a site: line 0..2 (the lines -1, 0, +1; rows of
/// the horizontal window, columns of the vertical one), position 0..4 along the line, plane
/// 0..2 = the site colour k, green, the other colour o.
struct sWindow {
    double v[3][5][3];
};

inline void SampleWindow(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, int k, bool horizontal,
                         sWindow& window)
{
    const int planes[3] = {k, 1, 2 - k};
    for (int l = -1; l <= 1; ++l) {
        for (int j = -2; j <= 2; ++j) {
            const int32_t rr = horizontal ? r + l : r + j;
            const int32_t cc = horizontal ? c + j : c + l;
            for (int q = 0; q < 3; ++q)
                window.v[l + 1][j + 2][q] = Sample(dcb, cand, rr, cc, planes[q]);
        }
    }
}

/// Mean and population standard deviation of n values.
inline void MeanSd(const double* x, int n, double& mean, double& sd)
{
    double sum = 0;
    double squares = 0;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
        squares += x[i] * x[i];
    }
    mean = sum / n;
    sd = StdDev(n, sum, squares);
}

/// What the colour-difference deciders know of each line of a window: the normaliser
/// N = (mean k + mean G + mean o + 1) / 3, the green mean, the spread S of a = k - o and T of
/// G, and position by position the changes of a / N and b / N (b = G - k) from line -1 and
/// line +1 to the centre line.
struct sLineQuantities {
    double n[3];
    double meanG[3];
    double sdA[3];
    double sdG[3];
    double minusA[5], plusA[5], minusB[5], plusB[5];
};

inline void ComputeLineQuantities(const sWindow& window, sLineQuantities& q)
{
    double normA[3][5];
    double normB[3][5];
    for (int l = 0; l < 3; ++l) {
        double a[5];
        double g[5];
        double sums[3] = {0, 0, 0};
        for (int j = 0; j < 5; ++j) {
            const double* v = window.v[l][j];
            a[j] = v[0] - v[2];
            g[j] = v[1];
            for (int p = 0; p < 3; ++p)
                sums[p] += v[p];
        }
        q.n[l] = (sums[0] / 5 + sums[1] / 5 + sums[2] / 5 + 1) / 3;
        q.meanG[l] = sums[1] / 5;
        double mean;
        MeanSd(a, 5, mean, q.sdA[l]);
        MeanSd(g, 5, mean, q.sdG[l]);
        for (int j = 0; j < 5; ++j) {
            normA[l][j] = a[j] / q.n[l];
            normB[l][j] = (window.v[l][j][1] - window.v[l][j][0]) / q.n[l];
        }
    }
    for (int j = 0; j < 5; ++j) {
        q.minusA[j] = normA[1][j] - normA[0][j];
        q.plusA[j] = normA[1][j] - normA[2][j];
        q.minusB[j] = normB[1][j] - normB[0][j];
        q.plusB[j] = normB[1][j] - normB[2][j];
    }
}

/// The covariance of two colours from their variances and the mean of their products less
/// the product of their means: 1 when both are flat (variance below 1e-5), 0 when only one
/// is. A variance that is not a number counts as not flat, so the result stays one.
inline double FlatRuleCovariance(double varX, double varY, double crossLessMeans)
{
    const bool flatX = varX < 1e-5;
    const bool flatY = varY < 1e-5;
    if (flatX && flatY)
        return 1;
    if (flatX || flatY)
        return 0;
    return crossLessMeans;
}

/// The square root that keeps the sign: -sqrt(-x) below 0.
inline double SignedSqrt(double x) { return x >= 0 ? std::sqrt(x) : -std::sqrt(-x); }

/// The agreement term of the statistics deciders: f plus the entries that bits 0, 1 and 2 of
/// col select (first, second, third), divided by their number when more than one is.
inline double SelectedAgreement(int col, double first, double second, double third, double f)
{
    const int n = (col & 1) + ((col >> 1) & 1) + ((col >> 2) & 1);
    double s = ((col & 1) ? first : 0) + f;
    if (col & 2)
        s += second;
    if (col & 4)
        s += third;
    return n > 1 ? s / n : s;
}

/// The spread term of the statistics deciders: the entries that bits 3, 4 and 5 of col select
/// (first, second, third; each a mean-spread product, taken absolute here), divided by their
/// number when more than one is; 0 when none is.
inline double SelectedSpread(int col, double first, double second, double third)
{
    const int n = ((col >> 3) & 1) + ((col >> 4) & 1) + ((col >> 5) & 1);
    double m = 0;
    if (col & 8)
        m += std::fabs(first);
    if (col & 16)
        m += std::fabs(second);
    if (col & 32)
        m += std::fabs(third);
    return n > 1 ? m / n : m;
}

/// The offsets (row, column) with |row| + |column| <= 2, row by row: the covariance decider's
/// window.
constexpr int kDiamond[13][2] = {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                 {0, 1},  {0, 2},   {1, -1}, {1, 0},  {1, 1},  {2, 0}};

/// The entries of the covariance decider's pairs G - R, R - B, G - B over n samples of each
/// colour (colour[q][i], q red, green, blue): difference mean m and spread s, and the
/// covariance k of (G, R), (R, B), (G, B) by the flat rule.
struct sPairEntries {
    double m[3];
    double s[3];
    double k[3];
};
sPairEntries CovarianceEntries(const double (*colour)[13], int n);

/// The majority step of the statistics deciders (fCountCorr): with n the entries where the
/// vertical co-statistic kv exceeds the horizontal kh and rho the sum of kh / kv, a leading
/// horizontal score that most entries contradict shrinks to 0.25 rho of itself, a trailing one
/// that most entries support to 0.5 rho. The vertical score is never changed.
/// tieLeads: equal scores count as a leading horizontal score (the map passes).
inline void MajorityCorrection(const double* kh, const double* kv, double& scoreH, double scoreV,
                               bool tieLeads = false)
{
    int n = 0;
    double rho = 0;
    for (int j = 0; j < 3; ++j) {
        n += kv[j] > kh[j] ? 1 : 0;
        rho += kh[j] / kv[j];
    }
    if ((scoreH > scoreV || (tieLeads && scoreH == scoreV)) && n >= 2)
        scoreH *= 0.25 * rho;
    else if (scoreH <= scoreV && n <= 1)
        scoreH *= 0.5 * rho;
}

struct sFloatDump {
    const char* name;
    const float* plane;
    float scale;
    bool absolute;
};

/// The dumps of the statistic images (3 floats a pixel) after a decider, from dump level 4
/// and only while the spread image of the horizontal direction exists; a missing image is
/// skipped.
inline void DumpStatisticPlanes(const CDcbInterpolation& dcb, std::initializer_list<sFloatDump> dumps)
{
    if (dcb.fDumpLevel <= 3 || dcb.fImNotDirInd == nullptr)
        return;
    for (const sFloatDump& d : dumps) {
        if (d.plane != nullptr)
            CGenImage::DumpRawFloatBuffer(dcb.fDirWidth, dcb.fDirHeight, d.plane, d.name, 3, -1, d.scale, d.absolute);
    }
}

/// Covariance of two series of n paired values; 1 when both are flat (variance below 1e-5),
/// 0 when only one is.
inline double PairCovariance(const double* x, const double* y, int n)
{
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
        sxy += x[i] * y[i];
    }
    const double mx = sx / n;
    const double my = sy / n;
    const double vx = std::max(0.0, sxx / n - mx * mx);
    const double vy = std::max(0.0, syy / n - my * my);
    return FlatRuleCovariance(vx, vy, sxy / n - mx * my);
}

/// The line pairs of a window and the line whose normaliser each is tied to:
/// (-1, 0) with N-1, (0, +1) with N0, (-1, +1) with N+1.
constexpr int kPairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};

/// cov[plane][pair] for the three planes and the three line pairs.
inline void LinePairCovariances(const sWindow& window, double cov[3][3])
{
    for (int p = 0; p < 3; ++p) {
        double lines[3][5];
        for (int l = 0; l < 3; ++l) {
            for (int j = 0; j < 5; ++j)
                lines[l][j] = window.v[l][j][p];
        }
        for (int pair = 0; pair < 3; ++pair)
            cov[p][pair] = PairCovariance(lines[kPairs[pair][0]], lines[kPairs[pair][1]], 5);
    }
}

/// Mean of the absolute value of the means of two five-value series, summed: |mean x| + |mean y|.
inline double AbsMeans(const double* x, const double* y)
{
    double sx = 0, sy = 0;
    for (int j = 0; j < 5; ++j) {
        sx += x[j];
        sy += y[j];
    }
    return std::fabs(sx / 5) + std::fabs(sy / 5);
}

/// The widest vector code the candidate builders use on this processor: 512 (AVX-512 rows,
/// streamed), 128 (SSE2 blocks) or 0, never above the limit; 0 while the program-wide switch
/// or "nosimd" turns vector code off.
int CandidateVectorWidth();
/// Caps CandidateVectorWidth for the whole program (512 at start), so that each narrower path
/// can be run where a wider one exists.
void LimitCandidateVectorWidth(int widest);

/// One image row split by Bayer site for the vector candidate rows. Site j is column
/// 2j + (row & 1) (a red or blue sample), green sample j column 2j + 1 - (row & 1); g holds the
/// greens of the plain green step at the sites and q the ratios (site + 1) / (g + 1). Every
/// array may be read 16 entries before its start and 48 past its last site.
struct sSiteRow {
    int32_t* site;
    int32_t* green;
    int32_t* g;
    double* q;
};

/// The sites and green samples of row r of fImageDir (4 values a pixel), `width` pixels.
void SplitRow512(const uint16_t* dir, int32_t width, int32_t r, const sSiteRow& out);
/// g (and with ratios, q) of row r from its green samples (horizontal) or those of the rows
/// above and below, for at least `sites` sites.
void SiteGreens512(const sSiteRow& above, const sSiteRow& row, const sSiteRow& below, int32_t r, bool horizontal,
                   bool ratios, int32_t sites);
/// Every channel of 32 * blocks pixels of row r of a plain candidate from column `first`
/// (whose pixels and their neighbours all have greens from the green step), by the colour
/// rule mult (0 additive, 1 ratio or additive, 2 scaled sum), streamed to out, the pixel at
/// `first`, 64-byte aligned. StreamFence orders the streamed stores before what follows.
/// ahead, unless null, is the samples of the row to be split next at column `first`: they are
/// fetched into the second-level cache on the way.
void ColourRows512(const sSiteRow& above, const sSiteRow& row, const sSiteRow& below, int32_t r, int32_t first,
                   int32_t blocks, bool horizontal, int mult, float* out, const uint16_t* ahead);
void StreamFence();

/// The light passes' rows in AVX-512 over fImageDir (4 values a pixel, w pixels a row), one
/// pixel to a 64-bit lane. Only where CandidateVectorWidth is 512.
///
/// The map proposals of n pixels from p (each with its four neighbours inside the image):
/// with write, every proposal becomes the pixel's direction code; else, where disagree is not
/// null, bit i of it (n bits, whole words cleared first) is set where pixel p + i's proposal
/// differs from its code. Returns how many codes differ from the proposals (before writing).
int64_t MapProposals512(uint16_t* image, int32_t w, int64_t p, int32_t n, bool write, uint64_t* disagree);
/// The green correction of `sites` red or blue sites p, p + 2, .. of one row, in place: the
/// vote form (0: k16, 1: k44, 2: k40), contrast (the second differences of the site's own
/// colour own added, every site four pixels from each edge) or not (two). Unless trace is null,
/// each site's vertical vote goes into it (the byte of site p, the next site's 6 bytes on);
/// lowest and highest widen to the row's votes.
void GreenCorrectionRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int form, bool contrast, int own,
                           uint8_t* trace, int32_t& lowest, int32_t& highest);
/// The own-colour limit of n pixels from p of one row (each two pixels from every edge) in
/// place: each pixel's own colour (first, the one at p; the next pixel's the other) within
/// that colour's range over its four neighbours.
void OwnColourLimitRow512(uint16_t* image, int32_t w, int64_t p, int32_t n, int first, int second);

/// The heavier green passes' rows over the red and blue sites in AVX-512 (fImageDir, 4 values a
/// pixel, w pixels a row), one site to a 64-bit lane. Only where CandidateVectorWidth is 512.
/// Each reads the `sites` sites p, p + 2, .. of one row (own colour own) and their neighbours
/// and puts their new greens into greens[0 .. sites); StoreSiteGreens512 stores them. greens
/// holds 8 entries more than the sites.
///
/// DoRefined's greens (vote form 0: k16, 1: k44, 2: k40; the old overshoot rule or not; every
/// site four pixels from each edge); unless trace is null, each site's vote goes into it (the
/// byte of site p, the next site's 6 bytes on). Returns how many greens equal the old ones.
int64_t RefinedGreenRow512(const uint16_t* image, int32_t w, int64_t p, int32_t sites, int form, bool oldRule, int own,
                           uint8_t* trace, uint16_t* greens);
/// FbddGreen's greens (every site five pixels from each edge).
void FbddGreenRow512(const uint16_t* image, int32_t w, int64_t p, int32_t sites, int own, uint16_t* greens);
/// The greens of `sites` sites p, p + 2, .. of one row from greens[0 .. sites + 8).
void StoreSiteGreens512(uint16_t* image, int64_t p, int32_t sites, const uint16_t* greens);

/// The thin-line colour filter's decisions in AVX-512, one pixel to a 64-bit lane (only where
/// CandidateVectorWidth is 512): its settings, and the kind of each pixel decided.
struct sHVSettings {
    int32_t sumVCenterMin, sumV5Min, sumVMin, totVMin;
    int32_t voteLimit[4];
    double tolC, tol1, tol2;
    double maxCorrStatic, sdFact, maxNewColorDiff, prodCDiffLim;
    double pinkRatio, greenRatio, lumFact, maxLumaCorr;
    bool relative;
    bool counted = true;     // the failure counts wanted (for the log)
    bool ownChroma = false;  // the chroma HVChroma512's, not smoothed
};
/// A pixel to be corrected toward its target chroma (r, b), i its index in the row.
struct sHVCorrection {
    int32_t i;
    bool vertical;  // along the column
    double r, b;
};
/// The means of the lines across the pixels that HVColorFilterRow512 keeps from row to row of
/// one sweep (empty at first).
struct sHVMeanRows {
    std::vector<double> values;
    int64_t rows[4] = {-1, -1, -1, -1};  // the row each table holds
    int32_t blocks[4] = {0, 0, 0, 0};    // its blocks of eight entries filled so far
    std::vector<float> planes;           // the chroma of five rows as planes
    int64_t planeRows[5] = {-1, -1, -1, -1, -1};
    std::vector<uint16_t> words;  // the direction codes of five rows, zeros beside them
    int64_t wordRows[5] = {-1, -1, -1, -1, -1};
    std::vector<uint16_t> votes;  // a row's vote masks, vertical then across, 16 pixels an entry
    int64_t chromaRows = -1;  // the chroma rows made so far from the top; -1: all made
    int64_t chromaRingMask = -1;  // the chroma holds row y at row y & chromaRingMask (-1: all)
    bool clearMarks = false;  // the row's second bytes in marks to be cleared as well
};
/// The n pixels from p of one row (w pixels a row of the work image, 4 values a pixel, and of
/// the chroma, 3 floats a pixel), each two pixels from the left and right edges and three from
/// the top and bottom: the first byte of each candidate's two in marks (pixel p's first) set
/// to 255 (with rows.clearMarks, every other byte of the row's pixels' two cleared), the pixels to correct into corrections in column order (returns how many); the
/// new-colour, colour-play and pink-green failures are added to counts[0 .. 2] (with
/// set.counted). The rows of one sweep share `rows`, with the same p % w and n; where
/// rows.chromaRows says so, the chroma rows up to p's row + 2 are made on the way
/// (HVChroma512), each into row y & rows.chromaRingMask of the chroma.
int32_t HVColorFilterRow512(const uint16_t* image, float* chroma, int32_t w, int64_t p, int32_t n,
                            const sHVSettings& set, sHVMeanRows& rows, uint8_t* marks, sHVCorrection* corrections,
                            int* counts);
/// The filter's chroma of `pixels` pixels of the work image: red and blue less green, over
/// the pixel's n with relative chroma, and n (R + G + B, at least 1; absolute chroma: 1 below 2),
/// 3 floats a pixel; with planes, the same floats also as three planes (red chroma, blue
/// chroma, n: pixel k at planes[i][k]).
void HVChroma512(const uint16_t* image, float* chroma, uint64_t pixels, bool relative, float* const* planes = nullptr);

/// LchToRgb of `pixels` pixels of a plane of 3 doubles a pixel into red, green and blue of
/// the work image (4 values a pixel, the direction code kept).
void LchToRgb512(const double* plane, uint16_t* image, uint64_t pixels);

/// The post pass's sums of row `row` (between rows up and down), columns from .. to (each with
/// both neighbours in the row): for each channel the samples of the six pixels above and below
/// and of the one on the right, plus 9 G - (the nine greens around the pixel); four 32-bit
/// values a pixel into sums (indexed by column), the pixel's new colour then the eighth of that
/// and the left pixel's new colour. Returns whether some red or blue sum lies outside
/// 0 .. 7 x 65536, the only sums with which an eighth of the sum and a sample can be clamped.
bool PostPassSums512(const uint16_t* up, const uint16_t* row, const uint16_t* down, int32_t from, int32_t to,
                     int32_t* sums);
/// The post pass's chains of row `row` over the columns from (even) .. to from those sums, in
/// column order: each red and blue the eighth of its sum and the new value on its left, below
/// 0 0 and at most 65535; red kept at even columns with keepEvenRed, blue at odd ones with
/// keepOddBlue. red and blue come in as the new values left of `from` and go out as the last.
void ClampedPostChains512(uint16_t* row, const int32_t* sums, int32_t from, int32_t to, bool keepEvenRed,
                          bool keepOddBlue, int32_t& red, int32_t& blue);
/// The chains of two rows at once, nothing kept: a's over its columns fromA .. toA and b's
/// over fromB .. toB (both from even), each as ClampedPostChains512 makes it, each from its own
/// sums. The two rows' steps share the processor's instructions, so that each waits for the
/// one before it only once for both rows; the caller sees that no step of one row reads what
/// the other writes here.
void ClampedPostChainPair512(uint16_t* a, const int32_t* sumsA, int32_t fromA, int32_t toA, int32_t& redA,
                             int32_t& blueA, uint16_t* b, const int32_t* sumsB, int32_t fromB, int32_t toB,
                             int32_t& redB, int32_t& blueB);

/// The gradient images' rows in AVX-512 (two floats a pixel, w pixels a row). Only where
/// CandidateVectorWidth is 512.
///
/// DoSecondGradient's map in place: every entry of a pixel past the first row and column
/// the step of its channel along its own direction (channel 0 less the entry a row up,
/// channel 1 less the one a pixel left), the first row and column 0.
void SecondGradientInPlace512(float* map, int32_t w, int32_t h);
/// sums[i] = |rows[0][i]| + |rows[1][i]| + ... (count rows, added in that order, in double)
/// for the n entries.
void ColumnAbsSumRows512(const float* const* rows, int32_t count, double* sums, int64_t n);
/// out[i] = (0 + sums[i - 2 half] + sums[i - 2 half + 2] + ... + sums[i + 2 half]) / count
/// (two channels interleaved) where that window lies inside the n entries, 0 elsewhere.
void WindowMeanRow512(const double* sums, float* out, int64_t n, int32_t half, double count);
/// DoBayerGradient's values of rows and columns 1 .. size - 2 from the work image (4 values a
/// pixel) into the map; the other entries are left as they are.
void BayerGradientRows512(const uint16_t* image, int32_t w, int32_t h, float* map);
/// DoGradientMap's values of rows and columns 3 .. size - 4 and DoDiagonalGradient's of rows
/// and columns 2 .. size - 3 likewise; false, with the map left as it was, when their ring of
/// converted rows cannot be allocated.
bool GradientMapRows512(const uint16_t* image, int32_t w, int32_t h, float* map);
bool DiagonalGradientRows512(const uint16_t* image, int32_t w, int32_t h, float* map);
/// out[i] = float(nd(a[i], b[i])) for the n entries, the normalised difference (a - b) /
/// sqrt(a + b) (0 where the root is not above 0) as these rows round it to the map's floats,
/// for a and b each 0 or in 2^-40 .. 2^40.
void NormDiffFloatRow512(const double* a, const double* b, float* out, int64_t n);

/// The colour pass's default blend (DoColor, variant 7) in AVX-512 rows over fImageDir (4
/// values a pixel, w pixels a row), one site to a 64-bit lane; only where CandidateVectorWidth
/// is 512. Its settings: the ratio moderator, the green distance factor and the weight scale.
struct sColorSettings {
    double m, compare, matchDesat;
};
/// The records of one row's red or blue sites (columns parity, parity + 2, .. w - 1; parity 0
/// for red sites, 1 for blue) that the colour rows read instead of the sites' pixels: six
/// arrays of ColorSiteRecordStride(w) doubles, entry j for the site at column parity + 2 j:
/// green, own colour, own ratio (X + m) / (G + m), the ratio's inverse 1 / (G + m) (for a
/// whole moderator only), opposite colour and its ratio.
int64_t ColorSiteRecordStride(int32_t w);
/// The first three arrays (and the inverse) of the record, from the row's pixels.
void ColorSiteRecordOwn512(const uint16_t* image, int32_t w, int32_t row, int parity, const sColorSettings& set,
                           double* record);
/// The last two, once the row's sites have their opposite colour.
void ColorSiteRecordOpposite512(const uint16_t* image, int32_t w, int32_t row, int parity,
                                const sColorSettings& set, double* record);
/// The opposite colour x of the `sites` red or blue sites p, p + 2, .. of one row, from the
/// first `confidence` (0 .. 8) neighbours in the plain code's order; each site one pixel from
/// every edge. The diagonal neighbours come from the own-colour arrays of the records of the
/// rows above and below, entries i and i + 1 for site i. Returns how many sites' weights
/// summed below 1.
int32_t ColorSitesRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int x, int confidence,
                         const sColorSettings& set, const double* above, const double* below);
/// Both colours of the `sites` green sites p, p + 2, .. of one row, hc the colour of their left
/// and right neighbours; each site one pixel from every edge. Their neighbours come from whole
/// records: the row's own (entries i and i + 1 for site i) and those of the rows above and
/// below, given from the entry of site 0's neighbour. Returns how many sites' weights summed
/// below 1.
int32_t ColorGreensRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int hc, const sColorSettings& set,
                          const double* above, const double* own, const double* below);

/// The map test's line spreads in AVX-512 (only where CandidateVectorWidth is 512): for each of
/// the n listed pixels (each with its four neighbours inside the image) and each direction (0
/// horizontal, 1 vertical), the spread of the colour differences along the direction's
/// three-pixel line, its centre from that direction's candidate (3 floats a pixel): sd(G - R)
/// + sd(G - B); with colours, the colours' spread sd(R) + sd(G) + sd(B) as well. Entry i of
/// each array belongs to pixels[i].
struct sMapSpreads {
    double* differences[2];
    double* colours[2];
};
void MapLineSpreads512(const uint16_t* image, const float* hor, const float* ver, int32_t w, const int64_t* pixels,
                       int32_t n, bool colours, const sMapSpreads& out);
/// The same two spreads of pixel p's line along one direction as the plain map passes take them
/// (the colours' spread 0 without colours).
void MapLineSpread(const CDcbInterpolation& dcb, int64_t p, int direction, bool colours, double& differences,
                   double& colourSpread);

/// The full chroma pass's general write-back in AVX-512 (only where CandidateVectorWidth is
/// 512). ChromaRow512: the neighbours' chroma of n pixels of the work image (4 values a pixel),
/// red and blue less green, over max(1, R + G + B) where relative; with relative chroma and
/// inverse not null, also the inverses of those divisors (correctly rounded) into inverse.
void ChromaRow512(const uint16_t* pixels, int32_t n, bool relative, double* red, double* blue,
                  double* inverse = nullptr);
/// One row of the write-back from the first pixel of `pixels`, with the pass's chroma (3 floats
/// a pixel; or, where chroma is null, its three parts apart in `parts`, each from the first
/// pixel on) and the neighbours' chroma of the rows above, through and below it (around[row]
/// [plane], each pointing at the first pixel's column, read one column either side). Reads the
/// work image's pixels before writing them. inverse, unless null: the inverses ChromaRow512 gave
/// with around[1] (relative chroma only).
struct sChromaWriteBackRow {
    uint16_t* pixels;
    const float* chroma;
    const double* around[3][2];
    const float* parts[3] = {nullptr, nullptr, nullptr};
    const double* inverse = nullptr;
};
/// The filter's settings: relative chroma, the neighbours' range (fChromaMinMax 2 and up, never
/// the eight-sample clamp of 1), no saturation, the sites' own red and blue kept, constant
/// luminance; the site colours of the row's first pixel and the next.
struct sChromaWriteBack {
    bool relative, range, noSat, forceBayRB, constLum;
    int firstSite, secondSite;
    bool wholeNormalisers = false;  // every normaliser read a whole number up to 2^26 (none checked)
};
void ChromaWriteBackRow512(const sChromaWriteBackRow& row, int32_t n, const sChromaWriteBack& set);
/// The box low-pass of a plane of 3 floats a pixel (w pixels a row, w above 2 ha) from in into
/// out, rows from .. to (within hb .. h - 1 - hb) and columns ha .. w - 1 - ha: the first two
/// planes' means over 2 ha + 1 columns by 2 hb + 1 rows (count values, summed row by row from
/// 0), the third plane copied. rows: room for (2 hb + 1) x 2 x (w + 8) doubles, zeros at first,
/// which keeps the last 2 hb + 1 input rows' planes from one call to the next: the rows of a
/// plane go in order from hb on, in one call or several.
void BoxLowpassRows512(const float* in, float* out, int32_t w, int32_t ha, int32_t hb, double count, double* rows,
                       int32_t from, int32_t to);

/// The full chroma pass's chroma as its AVX-512 rows keep it: for each row y, at row y & mask of
/// the block, C_R, C_B and the normaliser n, each parted into the even columns and the odd ones
/// (column c at entry c / 2 of its parity's plane), so that a site colour's sites of a row lie
/// side by side. Each entry stands for the one of the pixel's 3 floats the plain code keeps.
struct sChromaParts {
    float* data;
    int64_t planeFloats;  // a plane's entries, (w + 1) / 2 or more
    int64_t mask;         // row y at row y & mask (-1: every row in place)
    /// The plane of part (0 C_R, 1 C_B, 2 n) and column parity of row y.
    float* Plane(int64_t y, int part, int parity) const
    {
        return data + ((y & mask) * 6 + 2 * part + parity) * planeFloats;
    }
    /// The floats of one row.
    int64_t RowFloats() const { return 6 * planeFloats; }
};
/// A row's entries of each plane for w pixels: (w + 1) / 2, rounded up to whole vectors.
int64_t ChromaPartsPlaneFloats(int32_t w);
/// Columns from .. to (from at least 0, to below w) of row y's three parts into parts[0 .. 2],
/// in column order.
void ChromaPartsToRow512(const sChromaParts& chroma, int64_t y, int32_t from, int32_t to, float* const* parts);
/// Row y's chroma as 3 floats a pixel, w pixels.
void ChromaPartsToPixels512(const sChromaParts& chroma, int64_t y, int32_t w, float* pixels);
/// BoxLowpassRows512 of row r of chroma into out[0 .. 2] (the row's three parts in column order,
/// columns ha .. w - 1 - ha written), with its rows as there (rows go in order from hb on, one a
/// call): chroma must hold rows r and r + hb (at the first, r = hb, rows 0 .. 2 hb).
void BoxLowpassPartsRow512(const sChromaParts& chroma, float* const* out, int32_t w, int32_t ha, int32_t hb,
                           double count, double* rows, int32_t r);
/// The full chroma pass's chroma at `sites` green sites first, first + 2, .. of row r (each three
/// pixels from every edge) from the four direct neighbours' and the work image's direction codes
/// (w pixels a row): both chromas and the normaliser (R + G + B, at least 1, where relative).
void GreenSiteChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r, int32_t first,
                           int32_t sites, bool relative);
/// The measured chroma of `sites` red or blue sites (colour own) first, first + 2, .. of row r
/// (each a pixel from every edge): the own colour less green, over the normaliser where
/// relative, and the normaliser (R + G + B, at least 1).
void MeasuredChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r, int32_t first,
                          int32_t sites, int own, bool relative);
/// The same at `sites` red or blue sites (colour own) first, first + 2, .. of row r: the other
/// site colour's chroma from the four diagonal neighbours, and the normaliser.
void MissingSiteChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r, int32_t first,
                             int32_t sites, int own, bool relative);

}  // namespace Dcb

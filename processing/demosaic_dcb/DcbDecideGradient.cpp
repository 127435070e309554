// The default direction decider: for each direction, how rough each plane is along the three
// window lines (spread of successive differences) and how much the colour differences vary
// over the window; where both directions show a centre line that stands out, the drift of the
// colour differences and gradients counts too. The smoother direction wins.
//
// Every value a window holds is a 16-bit sample or an integer-valued candidate, so that its
// sums are exact in any order: the sums come from rows kept for both directions (each row's
// horizontal window sums, and per column the sums over five rows), not from each window
// anew. Where candidates are not such integers (only debug fills make them), the sites are
// decided site by site, in the order of the window, as the rows could not reproduce those
// sums: the whole image in scalar code, each strip of columns that reads one in vector code
// (which checks the values as it reads them).

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include "processing/demosaic_dcb/DcbLanes512.h"
#include "processing/demosaic_dcb/DcbQuotients512.h"
#endif

namespace {

// 3 x 65535: the scale of the base cost and of the gradient terms.
constexpr double kCostScale = 196605;

// What the cost of a direction needs of its window: per plane p (k, G, o) and line l the sum
// and sum of squares of the five samples and of the four successive differences, and over
// the whole window the sums and sums of squares of G - k, k - o and G - o.
struct sWindowSums {
    double x[3][3], xx[3][3], step[3][3], stepSq[3][3];
    double d[3], dd[3];
};

void SumWindow(const Dcb::sWindow& w, sWindowSums& s)
{
    for (int p = 0; p < 3; ++p) {
        for (int l = 0; l < 3; ++l) {
            double steps[4];
            double samples[5];
            for (int j = 0; j < 5; ++j)
                samples[j] = w.v[l][j][p];
            for (int j = 0; j < 4; ++j)
                steps[j] = samples[j] - samples[j + 1];
            s.step[p][l] = s.stepSq[p][l] = s.x[p][l] = s.xx[p][l] = 0;
            for (int j = 0; j < 4; ++j) {
                s.step[p][l] += steps[j];
                s.stepSq[p][l] += steps[j] * steps[j];
            }
            for (int j = 0; j < 5; ++j) {
                s.x[p][l] += samples[j];
                s.xx[p][l] += samples[j] * samples[j];
            }
        }
    }
    for (int i = 0; i < 3; ++i)
        s.d[i] = s.dd[i] = 0;
    for (int l = 0; l < 3; ++l) {
        for (int j = 0; j < 5; ++j) {
            const double* v = w.v[l][j];
            const double d[3] = {v[1] - v[0], v[0] - v[2], v[1] - v[2]};
            for (int i = 0; i < 3; ++i) {
                s.d[i] += d[i];
                s.dd[i] += d[i] * d[i];
            }
        }
    }
}

struct sGradientCost {
    double cost;
    double sumMG[3];  // per plane k, G, o: the sum over the lines of the mean successive difference
    bool ridge;
    double meanKO;  // the mean of k - o over the window
};

sGradientCost DirectionCost(const CDcbInterpolation& dcb, const sWindowSums& s)
{
    sGradientCost g{};
    double sumSG[3] = {0, 0, 0};
    double lineMean[3][3];
    double lineSd[3][3];
    for (int p = 0; p < 3; ++p) {
        for (int l = 0; l < 3; ++l) {
            sumSG[p] += Dcb::StdDev(4, s.step[p][l], s.stepSq[p][l]);
            g.sumMG[p] += s.step[p][l] / 4;
            lineMean[p][l] = s.x[p][l] / 5;
            lineSd[p][l] = Dcb::StdDev(5, s.x[p][l], s.xx[p][l]);
        }
    }
    double sd[3];
    for (int i = 0; i < 3; ++i)
        sd[i] = Dcb::StdDev(15, s.d[i], s.dd[i]);
    g.meanKO = s.d[1] / 15;
    g.cost = (0.25 * std::min(sumSG[0], sumSG[2]) + sumSG[1] + sd[0] + sd[1] + sd[2]) / kCostScale;

    for (int p = 0; p < 3 && !g.ridge; ++p) {
        const double dMinus = lineMean[p][0] - lineMean[p][1];
        const double dPlus = lineMean[p][2] - lineMean[p][1];
        const double t = dcb.fAlphaStkGroup / 3 * (lineSd[p][0] + lineSd[p][1] + lineSd[p][2]);
        g.ridge = (dMinus < -t && dPlus < -t) || (dMinus > t && dPlus > t);
    }
    return g;
}

// What the drift takes of Dcb::ComputeLineQuantities, the mean changes of a / N and b / N
// from the outer lines to the centre one summed as Dcb::AbsMeans does, each operation as
// there, without the spreads it does not use.
double LineChanges(const Dcb::sWindow& w)
{
    double normA[3][5];
    double normB[3][5];
    for (int l = 0; l < 3; ++l) {
        double sums[3] = {0, 0, 0};
        for (int j = 0; j < 5; ++j) {
            for (int p = 0; p < 3; ++p)
                sums[p] += w.v[l][j][p];
        }
        const double n = (sums[0] / 5 + sums[1] / 5 + sums[2] / 5 + 1) / 3;
        for (int j = 0; j < 5; ++j) {
            const double* v = w.v[l][j];
            normA[l][j] = (v[0] - v[2]) / n;
            normB[l][j] = (v[1] - v[0]) / n;
        }
    }
    double minusA = 0, plusA = 0, minusB = 0, plusB = 0;
    for (int j = 0; j < 5; ++j) {
        minusA += normA[1][j] - normA[0][j];
        plusA += normA[1][j] - normA[2][j];
        minusB += normB[1][j] - normB[0][j];
        plusB += normB[1][j] - normB[2][j];
    }
    return (std::fabs(minusA / 5) + std::fabs(plusA / 5)) + (std::fabs(minusB / 5) + std::fabs(plusB / 5));
}

// The drift terms, counted where both directions show a ridge. The rows take the line
// changes from LineChanges (lean), the site-by-site form from the shared line quantities.
double RidgeTerms(const CDcbInterpolation& dcb, const sGradientCost& g, const Dcb::sWindow& w, bool lean)
{
    double e1 = 0;
    double e2 = 0;
    if (dcb.fCDiffSdXAlpha > 0) {
        double changes;
        if (lean) {
            changes = LineChanges(w);
        } else {
            Dcb::sLineQuantities q;
            Dcb::ComputeLineQuantities(w, q);
            changes = Dcb::AbsMeans(q.minusA, q.plusA) + Dcb::AbsMeans(q.minusB, q.plusB);
        }
        e1 = dcb.fCDiffSdXAlpha * std::fabs(g.meanKO) / 65536 + dcb.fCDiffMnSumAlpha * changes / 262144;
    }
    if (dcb.fAlphaGrad > 0)
        e2 = (std::fabs(g.sumMG[2]) + std::fabs(g.sumMG[1]) + dcb.fAlphaGrad * std::fabs(g.sumMG[0])) / kCostScale;
    return e1 + e2;
}

// The decision from both directions' costs; window(d) samples direction d's window when the
// ridge terms need it (lean: see RidgeTerms).
template <class Window>
bool Conclude(CDcbInterpolation& dcb, const sGradientCost& h, const sGradientCost& v, int32_t r, int32_t c,
              Window window, bool lean = false)
{
    double costH = h.cost;
    double costV = v.cost;
    if (h.ridge && v.ridge) {
        costH += RidgeTerms(dcb, h, window(0), lean);
        costV += RidgeTerms(dcb, v, window(1), lean);
    }
    if (float* ratio = dcb.fImGradRatio.get()) {
        float* out = ratio + (int64_t(r) * dcb.fDirWidth + c) * 3;
        for (int p = 0; p < 3; ++p) {
            out[p] = float(32767 * (16 * std::fabs(h.sumMG[p]) / kCostScale + 1) /
                           (16 * std::fabs(v.sumMG[p]) / kCostScale + 1));
        }
    }
    return costV > costH;
}

template <class Window>
bool DecideFromSums(CDcbInterpolation& dcb, const sWindowSums sums[2], int32_t r, int32_t c, Window window,
                    bool lean = false)
{
    return Conclude(dcb, DirectionCost(dcb, sums[0]), DirectionCost(dcb, sums[1]), r, c, window, lean);
}

bool DecideGradSite(CDcbInterpolation& dcb, const float* hor, const float* ver, int32_t r, int32_t c, int k)
{
    Dcb::sWindow w[2];
    sWindowSums sums[2];
    Dcb::SampleWindow(dcb, hor, r, c, k, true, w[0]);
    Dcb::SampleWindow(dcb, ver, r, c, k, false, w[1]);
    SumWindow(w[0], sums[0]);
    SumWindow(w[1], sums[1]);
    return DecideFromSums(dcb, sums, r, c, [&](int d) -> const Dcb::sWindow& { return w[d]; });
}

// The per-pixel quantities of a direction's rows: per colour R, G, B the sample, its square,
// the difference to the next sample along the direction and its square; the colour
// differences G - R, G - B, R - B and their squares. In a horizontal row each column holds
// the sums over its window line instead (five samples, four differences from column - 2 on).
enum eQuantity { kX = 0, kXX = 3, kStep = 6, kStepSq = 9, kDiff = 12, kDiffSq = 15, kQuantities = 18 };

// Samples of R, G, B of columns first .. last - 1 of row rr by the sample rule.
void RowSamples(const CDcbInterpolation& dcb, const float* cand, int32_t rr, int32_t first, int32_t last, double* x)
{
    const int32_t w = dcb.fDirWidth;
    const uint16_t* image = dcb.fImageDir.get() + int64_t(rr) * w * 4;
    const float* row = cand + int64_t(rr) * w * 3;
    for (int32_t c = first; c < last; ++c) {
        const int cfa = CDcbInterpolation::ColorAt(rr, c);
        const double own = image[c * 4 + cfa];
        double* out = x + (c - first) * 3;
        out[0] = cfa == 0 ? own : double(row[c * 3]);
        out[1] = cfa == 1 ? own : double(row[c * 3 + 1]);
        out[2] = cfa == 2 ? own : double(row[c * 3 + 2]);
    }
}

// Quantities of one pixel from its samples x and the next ones along the direction.
// Quantity j goes to q[j * stride].
inline void PixelQuantities(const double* x, const double* next, double* q, size_t stride)
{
    for (int i = 0; i < 3; ++i) {
        q[(kX + i) * stride] = x[i];
        q[(kXX + i) * stride] = x[i] * x[i];
        const double step = x[i] - next[i];
        q[(kStep + i) * stride] = step;
        q[(kStepSq + i) * stride] = step * step;
    }
    const double d[3] = {x[1] - x[0], x[1] - x[2], x[0] - x[2]};
    for (int i = 0; i < 3; ++i) {
        q[(kDiff + i) * stride] = d[i];
        q[(kDiffSq + i) * stride] = d[i] * d[i];
    }
}

// The window sums of a strip of columns first .. last - 1, kept row by row while the sweep
// goes down the strip: for the rows r - 1 .. r + 1 each column's horizontal line sums, and per
// column the sums over the rows r - 2 .. r + 2 (r - 2 .. r + 1 for the differences). Each new
// row adds its quantities and takes off those of the row that left; all are integers, so the
// running sums stay exact. A row holds each quantity apart, even columns before odd ones, so
// that the sites of a row (every second column) and their neighbour columns are neighbours.
class CGradientRows {
public:
    static constexpr int32_t kMaxColumns = Dcb::kDeciderStrip + 4;
    // Doubles of one parity of one quantity (with room for eight sites read from the last).
    static constexpr size_t kHalf = (kMaxColumns / 2 + 16 + 3) / 4 * 4;
    static constexpr size_t kPlane = 2 * kHalf;
    static constexpr size_t kRow = kPlane * kQuantities;

    CGradientRows(CDcbInterpolation& dcb, const float* hor, const float* ver)
        : fDcb(dcb), fCand{hor, ver}, fSamples(size_t(kMaxColumns) * 9), fPixel(kRow), fBuffer(size_t(kBlocks) * kRow)
    {
    }

    static size_t Index(int32_t local) { return size_t(local & 1) * kHalf + size_t(local >> 1); }

    // Starts the strip at row 2: the horizontal sums of rows 1 .. 3, the vertical ones of
    // rows 0 .. 4.
    void Start(int32_t first, int32_t last)
    {
        fFirst = first;
        fColumns = last - first;
        fNextRow = -1;
        double* sums = Columns();
        std::fill(sums, sums + kRow, 0.0);
        for (int32_t rr = 0; rr <= 4; ++rr) {
            FillVertical(rr);
            const double* q = Vertical(rr);
            for (size_t i = 0; i < kRow; ++i)
                sums[i] += rr <= 3 || !IsStep(i) ? q[i] : 0;
        }
        for (int32_t rr = 1; rr <= 3; ++rr)
            FillHorizontal(rr);
        fRow = 2;
    }

    // Moves the sums down to row r = the current row + 1.
    void Next()
    {
        const int32_t r = ++fRow;
        FillVertical(r + 2);
        // The differences' sums take row r + 1 in, the others row r + 2; both give row r - 3 up.
        const double* add5 = Vertical(r + 2);
        const double* add4 = Vertical(r + 1);
        const double* out = Vertical(r - 3);
        double* sums = Columns();
        for (size_t i = 0; i < kRow; ++i)
            sums[i] = sums[i] + (IsStep(i) ? add4 : add5)[i] - out[i];
        FillHorizontal(r + 1);
    }

    // The sums of direction d's line l for the site at column c of the current row, quantity
    // j at [j * kPlane]: the line sums and the difference sums.
    const double* Line(int d, int l, int32_t c) const
    {
        const int32_t local = c - fFirst;
        return d == 0 ? Horizontal(fRow - 1 + l) + Index(local) : Columns() + Index(local - 1 + l);
    }

    // The window sums of the site at column c of the current row (colour k).
    void Sums(int32_t c, int k, sWindowSums sums[2]) const
    {
        const int planes[3] = {k, 1, 2 - k};
        // G - k, k - o, G - o from G - R, G - B, R - B.
        const int diff[3] = {k == 0 ? 0 : 1, 2, k == 0 ? 1 : 0};
        const double sign[3] = {1, k == 0 ? 1.0 : -1.0, 1};
        for (int d = 0; d < 2; ++d) {
            const double* line[3];
            const double* steps[3];
            for (int l = 0; l < 3; ++l) {
                line[l] = Line(d, l, c);
                steps[l] = line[l];
            }
            sWindowSums& s = sums[d];
            for (int l = 0; l < 3; ++l) {
                for (int p = 0; p < 3; ++p) {
                    const size_t i = size_t(planes[p]);
                    s.x[p][l] = line[l][(kX + i) * kPlane];
                    s.xx[p][l] = line[l][(kXX + i) * kPlane];
                    s.step[p][l] = steps[l][(kStep + i) * kPlane];
                    s.stepSq[p][l] = steps[l][(kStepSq + i) * kPlane];
                }
            }
            for (int i = 0; i < 3; ++i) {
                const size_t j = size_t(diff[i]);
                s.d[i] = sign[i] * (line[0][(kDiff + j) * kPlane] + line[1][(kDiff + j) * kPlane] +
                                    line[2][(kDiff + j) * kPlane]);
                s.dd[i] = line[0][(kDiffSq + j) * kPlane] + line[1][(kDiffSq + j) * kPlane] +
                          line[2][(kDiffSq + j) * kPlane];
            }
        }
    }

private:
    // Blocks of kRow: 3 horizontal rows, 6 vertical rows, the column sums.
    static constexpr int kBlocks = 3 + 6 + 1;

    // Whether element i of a row holds a difference along the direction or its square.
    static bool IsStep(size_t i) { return i >= kStep * kPlane && i < kDiff * kPlane; }

    double* Block(int b) { return fBuffer.data() + size_t(b) * kRow; }
    const double* Block(int b) const { return fBuffer.data() + size_t(b) * kRow; }
    double* Horizontal(int32_t rr) { return Block(rr % 3); }
    const double* Horizontal(int32_t rr) const { return Block(rr % 3); }
    double* Vertical(int32_t rr) { return Block(3 + rr % 6); }
    double* Columns() { return Block(9); }
    const double* Columns() const { return Block(9); }

    // Row rr of the vertical direction: the pixels' quantities, the differences down the
    // column (none below the last row, whose differences no window uses). Rows come in
    // increasing order; the samples of row rr + 1 are kept for the next one.
    void FillVertical(int32_t rr)
    {
        const int32_t n = fColumns;
        double* x = fSamples.data();
        double* next = x + size_t(n) * 3;
        if (rr == fNextRow)
            std::copy(next, next + size_t(n) * 3, x);
        else
            RowSamples(fDcb, fCand[1], rr, fFirst, fFirst + n, x);
        if (rr + 1 < fDcb.fDirHeight) {
            RowSamples(fDcb, fCand[1], rr + 1, fFirst, fFirst + n, next);
            fNextRow = rr + 1;
        } else {
            std::copy(x, x + size_t(n) * 3, next);
            fNextRow = -1;
        }
        double* out = Vertical(rr);
        for (int32_t i = 0; i < n; ++i)
            PixelQuantities(x + i * 3, next + i * 3, out + Index(i), kPlane);
    }

    // Row rr of the horizontal direction: each column's line sums, five samples and four
    // differences from column - 2 on (columns 2 .. n - 3; windows reach no others).
    void FillHorizontal(int32_t rr)
    {
        const int32_t n = fColumns;
        double* x = fSamples.data() + size_t(n) * 6;
        RowSamples(fDcb, fCand[0], rr, fFirst, fFirst + n, x);
        double* q = fPixel.data();
        for (int32_t i = 0; i < n; ++i)
            PixelQuantities(x + i * 3, x + std::min(i + 1, n - 1) * 3, q + Index(i), kPlane);
        double* out = Horizontal(rr);
        // Column 2m + parity from the even (e) and odd (o) columns around it.
        const int32_t pairs = (n - 3) / 2;  // the columns 2 .. n - 3 are 2m and 2m + 1, m < pairs + 1
        for (int j = 0; j < kQuantities; ++j) {
            const bool steps = j >= kStep && j < kDiff;
            const double* e = q + size_t(j) * kPlane;
            const double* o = e + kHalf;
            double* outE = out + size_t(j) * kPlane;
            double* outO = outE + kHalf;
            for (int32_t m = 1; m <= pairs; ++m) {
                const double four = e[m - 1] + o[m - 1] + e[m] + o[m];
                outE[m] = steps ? four : four + e[m + 1];
                const double fourO = o[m - 1] + e[m] + o[m] + e[m + 1];
                outO[m] = steps ? fourO : fourO + o[m + 1];
            }
        }
    }

    CDcbInterpolation& fDcb;
    const float* fCand[2];
    std::vector<double> fSamples;
    std::vector<double> fPixel;
    std::vector<double> fBuffer;
    int32_t fFirst = 0;
    int32_t fColumns = 0;
    int32_t fRow = 2;
    int32_t fNextRow = -1;  // the row whose samples follow the current ones, or -1
};

#if defined(__x86_64__)
#define LG_GRAD512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline

using V = __m512d;

LG_GRAD512 V Load(const double* p) { return _mm512_loadu_pd(p); }
LG_GRAD512 V Set(double x) { return _mm512_set1_pd(x); }
LG_GRAD512 void Store(double* p, V x) { _mm512_storeu_pd(p, x); }

constexpr double kFifth = 1.0 / 5;
constexpr double kFifteenth = 1.0 / 15;

// Dcb::StdDev from its variance, lane by lane.
LG_GRAD512 V SpreadOf(V var)
{
    const __mmask8 negative = _mm512_cmp_pd_mask(var, _mm512_setzero_pd(), _CMP_LT_OQ);
    return _mm512_mask_blend_pd(negative, _mm512_sqrt_pd(var), _mm512_setzero_pd());
}

// Dcb::StdDev from the mean and the mean of the squares, lane by lane.
LG_GRAD512 V Spread(V mean, V meanOfSquares) { return SpreadOf(_mm512_sub_pd(meanOfSquares, _mm512_mul_pd(mean, mean))); }

// The permutations of FillSamples512: lane j of colour q picks float 3i + q of the 48 of
// sixteen columns, i = 2j for j < 8 and 2(j - 8) + 1 after, first from the first 32 floats
// (low), then keeping it or taking it from the last 16 (high).
struct alignas(64) sSamplePicks {
    int32_t low[3][16];
    int32_t high[3][16];
};

constexpr sSamplePicks MakeSamplePicks()
{
    sSamplePicks picks{};
    for (int q = 0; q < 3; ++q) {
        for (int j = 0; j < 16; ++j) {
            const int i = j < 8 ? 2 * j : 2 * (j - 8) + 1;
            const int at = 3 * i + q;
            picks.low[q][j] = at & 31;
            picks.high[q][j] = at < 32 ? j : 16 + (at - 32);
        }
    }
    return picks;
}

constexpr sSamplePicks kSamplePicks = MakeSamplePicks();

// The samples R, G, B of the columns first .. last - 1 (first even) of row rr, as RowSamples
// takes them: colour q at x[q * 2 half], column first + 2m at [m] and first + 2m + 1 at
// [half + m]. Sixteen columns at a time, lane j < 8 of a colour holding column 2j of them and
// lane j >= 8 column 2(j - 8) + 1; column i's candidate colour q is the float 3i + q of the 48
// loaded, picked from the first 32 by one permutation and from the last 16 by a second, and
// its own sample is its pixel's 16 bits at 16 * its colour. Columns past last get 0. Returns
// whether every candidate value read is an integer of at most 2^20 in magnitude.
LG_GRAD512 bool FillSamples512(const CDcbInterpolation& dcb, const float* cand, int32_t rr, int32_t first,
                               int32_t last, double* x, size_t half)
{
    const int64_t w = dcb.fDirWidth;
    const uint16_t* image = dcb.fImageDir.get() + int64_t(rr) * w * 4;
    const float* row = cand + int64_t(rr) * w * 3;
    const int cfa[2] = {CDcbInterpolation::ColorAt(rr, first), CDcbInterpolation::ColorAt(rr, first + 1)};
    const sSamplePicks& picks = kSamplePicks;
    const __m512i evenPixels = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i oddPixels = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const __m512i sample = _mm512_set1_epi64(0xffff);
    const __m512 limit = _mm512_set1_ps(1048576.0f);
    __mmask16 bad = 0;
    for (int32_t c = first; c < last; c += 16) {
        const int32_t n = std::min(last - c, 16);
        const uint64_t floats = (uint64_t(1) << (3 * n)) - 1;  // of the 48
        __m512 v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = _mm512_maskz_loadu_ps(__mmask16(floats >> (16 * i)), row + int64_t(c) * 3 + 16 * i);
        for (int i = 0; i < 3; ++i) {
            // Not a number fails both tests.
            const __m512 whole = _mm512_roundscale_ps(v[i], _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            bad = __mmask16(bad | _mm512_cmp_ps_mask(v[i], whole, _CMP_NEQ_UQ) |
                            _mm512_cmp_ps_mask(_mm512_abs_ps(v[i]), limit, _CMP_NLE_UQ));
        }
        __m512i pixels[2];
        for (int h = 0; h < 2; ++h)
            pixels[h] = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(n - 8 * h), image + int64_t(c + 8 * h) * 4);
        const V own[2] = {
            _mm512_cvtepi64_pd(_mm512_and_si512(
                _mm512_srlv_epi64(_mm512_permutex2var_epi64(pixels[0], evenPixels, pixels[1]), _mm512_set1_epi64(16 * cfa[0])),
                sample)),
            _mm512_cvtepi64_pd(_mm512_and_si512(
                _mm512_srlv_epi64(_mm512_permutex2var_epi64(pixels[0], oddPixels, pixels[1]), _mm512_set1_epi64(16 * cfa[1])),
                sample))};
        const size_t m = size_t(c - first) / 2;
        for (int q = 0; q < 3; ++q) {
            const __m512 firstPart = _mm512_permutex2var_ps(v[0], _mm512_load_si512(picks.low[q]), v[1]);
            const __m512 picked = _mm512_permutex2var_ps(firstPart, _mm512_load_si512(picks.high[q]), v[2]);
            double* plane = x + size_t(q) * 2 * half + m;
            Store(plane, cfa[0] == q ? own[0] : _mm512_cvtps_pd(_mm512_castps512_ps256(picked)));
            Store(plane + half, cfa[1] == q ? own[1] : _mm512_cvtps_pd(_mm512_extractf32x8_ps(picked, 1)));
        }
    }
    return bad == 0;
}

// Asks for the candidates and pixels of columns first .. last - 1 of row rr, which a strip
// reads a few rows later: its rows lie a whole image row apart, which the processor's own
// prefetching does not foresee.
LG_GRAD512 void PrefetchRow(const CDcbInterpolation& dcb, const float* cand, int32_t rr, int32_t first, int32_t last)
{
    if (rr >= dcb.fDirHeight)
        return;
    const int64_t at = int64_t(rr) * dcb.fDirWidth + first;
    const char* row = reinterpret_cast<const char*>(cand + at * 3);
    for (int64_t b = 0; b < int64_t(last - first) * 12; b += 64)
        _mm_prefetch(row + b, _MM_HINT_T0);
    const char* image = reinterpret_cast<const char*>(dcb.fImageDir.get() + at * 4);
    for (int64_t b = 0; b < int64_t(last - first) * 8; b += 64)
        _mm_prefetch(image + b, _MM_HINT_T0);
}

// What a strip keeps of its lines, in AVX-512, for the rows r - 1 .. r + 1 (their windows'
// horizontal lines, one per column) and for the columns (their five rows r - 2 .. r + 2):
// per colour the sum of the five samples, and the statistics the costs take of it and of the
// four successive differences, with the sums of the squared colour differences. Every sum is
// an integer, so that the sums may be formed in any order: the difference sum of a line is
// its first sample less its last, the colour-difference sums are differences of the colour
// sums, and the column sums of the other quantities run down the strip, taking each new row
// in and the row that left out. Only the samples of the rows (six rows down the columns,
// one row along) are kept besides. The layout is CGradientRows': even columns before odd ones.
class CGradientRows512 {
public:
    static constexpr size_t kHalf = CGradientRows::kHalf;
    static constexpr size_t kPlane = CGradientRows::kPlane;
    // What a line holds, per colour R, G, B (the colour pairs G - R, G - B, R - B for the
    // squared differences), each kind kPlane doubles: the spread and mean of the four
    // differences, the mean and variance of the five samples (the spread is taken only where
    // a ridge may be), their sum.
    enum eKind { kSd4 = 0, kMeanStep = 3, kMean5 = 6, kVar5 = 9, kSum = 12, kDiffSq = 15, kKinds = 18 };
    static constexpr size_t kLines = kPlane * kKinds;
    static constexpr size_t kSampleRow = kPlane * 3;

    CGradientRows512(const CDcbInterpolation& dcb, const float* hor, const float* ver)
        : fDcb(dcb), fCand{hor, ver}, fBuffer(kSize)
    {
    }

    // Starts the strip at row 2: the horizontal lines of rows 1 .. 3, the columns of rows 0 .. 4.
    LG_GRAD512 void Start(int32_t first, int32_t last)
    {
        fFirst = first;
        fLast = last;
        fExact = true;
        const int32_t n = last - first;
        fEvenEnd = size_t((n + 1) / 2 + 7) / 8 * 8;
        fOddEnd = kHalf + size_t(n / 2 + 7) / 8 * 8;
        for (int32_t rr = 0; rr <= 4; ++rr)
            fExact &= FillSamples512(fDcb, fCand[1], rr, fFirst, fLast, Samples(rr), kHalf);
        double* columns = ColumnLines();
        for (size_t j = 0; j < kPlane; j = Following(j)) {
            V x[5][3];
            for (int rr = 0; rr < 5; ++rr) {
                for (int i = 0; i < 3; ++i)
                    x[rr][i] = Load(Samples(rr) + i * kPlane + j);
            }
            for (int i = 0; i < 3; ++i) {
                V sum = x[0][i];
                V squares = _mm512_mul_pd(x[0][i], x[0][i]);
                V stepSq = _mm512_setzero_pd();
                for (int rr = 1; rr < 5; ++rr) {
                    sum = _mm512_add_pd(sum, x[rr][i]);
                    squares = _mm512_add_pd(squares, _mm512_mul_pd(x[rr][i], x[rr][i]));
                    const V step = _mm512_sub_pd(x[rr - 1][i], x[rr][i]);
                    stepSq = _mm512_add_pd(stepSq, _mm512_mul_pd(step, step));
                }
                Store(ColumnSquares() + i * kPlane + j, squares);
                Store(ColumnStepSquares() + i * kPlane + j, stepSq);
                LineStats(columns, j, i, _mm512_sub_pd(x[0][i], x[4][i]), stepSq, sum, squares);
            }
            for (int pair = 0; pair < 3; ++pair) {
                V sum = _mm512_setzero_pd();
                for (int rr = 0; rr < 5; ++rr) {
                    const V diff = PairDifference(x[rr], pair);
                    sum = _mm512_add_pd(sum, _mm512_mul_pd(diff, diff));
                }
                Store(columns + (kDiffSq + pair) * kPlane + j, sum);
            }
        }
        for (int32_t rr = 1; rr <= 3; ++rr)
            FillHorizontal(rr);
        fRow = 2;
    }

    // Moves the lines down to row r = the current row + 1: the columns take row r + 2 in and
    // give row r - 3 up (the differences: row r + 1's in, row r - 3's out), row r + 1's
    // horizontal lines come in.
    LG_GRAD512 void Next()
    {
        const int32_t r = ++fRow;
        PrefetchRow(fDcb, fCand[1], r + 2 + kAhead, fFirst, fLast);
        PrefetchRow(fDcb, fCand[0], r + 1 + kAhead, fFirst, fLast);
        fExact &= FillSamples512(fDcb, fCand[1], r + 2, fFirst, fLast, Samples(r + 2), kHalf);
        const double* in = Samples(r + 2);
        const double* inStep = Samples(r + 1);
        const double* out = Samples(r - 3);
        const double* outStep = Samples(r - 2);
        double* columns = ColumnLines();
        double* columnSquares = ColumnSquares();
        double* columnStepSquares = ColumnStepSquares();
        for (size_t j = 0; j < kPlane; j = Following(j)) {
            V a[3];
            V o[3];
            for (int i = 0; i < 3; ++i) {
                const size_t at = i * kPlane + j;
                a[i] = Load(in + at);
                o[i] = Load(out + at);
                const V after = Load(outStep + at);
                const V stepIn = _mm512_sub_pd(Load(inStep + at), a[i]);
                const V stepOut = _mm512_sub_pd(o[i], after);
                const V sum = _mm512_sub_pd(_mm512_add_pd(Load(columns + (kSum + i) * kPlane + j), a[i]), o[i]);
                const V squares = _mm512_sub_pd(_mm512_add_pd(Load(columnSquares + at), _mm512_mul_pd(a[i], a[i])),
                                                _mm512_mul_pd(o[i], o[i]));
                const V stepSq = _mm512_sub_pd(_mm512_add_pd(Load(columnStepSquares + at), _mm512_mul_pd(stepIn, stepIn)),
                                               _mm512_mul_pd(stepOut, stepOut));
                Store(columnSquares + at, squares);
                Store(columnStepSquares + at, stepSq);
                // The differences of the rows r - 2 .. r + 1 add up to row r - 2 less row r + 2.
                LineStats(columns, j, i, _mm512_sub_pd(after, a[i]), stepSq, sum, squares);
            }
            for (int pair = 0; pair < 3; ++pair) {
                double* sums = columns + (kDiffSq + pair) * kPlane + j;
                const V da = PairDifference(a, pair);
                const V dout = PairDifference(o, pair);
                Store(sums, _mm512_sub_pd(_mm512_add_pd(Load(sums), _mm512_mul_pd(da, da)), _mm512_mul_pd(dout, dout)));
            }
        }
        FillHorizontal(r + 1);
    }

    // Whether every candidate the strip has read so far is an integer small enough for its
    // sums to be exact; if not, its sites must be decided site by site.
    bool Exact() const { return fExact; }

    // Direction d's line l of the site at column c of the current row: kind s of colour i at
    // [(s + i) * kPlane].
    const double* Line(int d, int l, int32_t c) const
    {
        const int32_t local = c - fFirst;
        return d == 0 ? RowLines(fRow - 1 + l) + CGradientRows::Index(local)
                      : ColumnLines() + CGradientRows::Index(local - 1 + l);
    }

private:
    // The blocks: three rows of horizontal lines, the column lines, the columns' sums of
    // squares and of squared differences (three colours each), six sample rows down the
    // strip (the rows r - 3 .. r + 2, eight slots) and one along it.
    static constexpr int32_t kAhead = 4;  // rows between a row's prefetch and its use
    static constexpr size_t kColumnLines = 3 * kLines;
    static constexpr size_t kColumnSquares = kColumnLines + kLines;
    static constexpr size_t kColumnStepSquares = kColumnSquares + 3 * kPlane;
    static constexpr size_t kSamples = kColumnStepSquares + 3 * kPlane;
    static constexpr size_t kRowSamples = kSamples + 8 * kSampleRow;
    static constexpr size_t kSize = kRowSamples + kSampleRow;

    double* RowLines(int32_t rr) { return fBuffer.data() + size_t(rr % 3) * kLines; }
    const double* RowLines(int32_t rr) const { return fBuffer.data() + size_t(rr % 3) * kLines; }
    double* ColumnLines() { return fBuffer.data() + kColumnLines; }
    const double* ColumnLines() const { return fBuffer.data() + kColumnLines; }
    double* ColumnSquares() { return fBuffer.data() + kColumnSquares; }
    double* ColumnStepSquares() { return fBuffer.data() + kColumnStepSquares; }
    double* Samples(int32_t rr) { return fBuffer.data() + kSamples + size_t(rr & 7) * kSampleRow; }

    // The column entry eight after j, skipping the unused ends of the halves.
    size_t Following(size_t j) const
    {
        j += 8;
        if (j < kHalf)
            return j < fEvenEnd ? j : kHalf;
        return j < fOddEnd ? j : kPlane;
    }

    // G - R, G - B or R - B of the colours x.
    LG_GRAD512 static V PairDifference(const V (&x)[3], int pair)
    {
        return pair == 0 ? _mm512_sub_pd(x[1], x[0]) : pair == 1 ? _mm512_sub_pd(x[1], x[2]) : _mm512_sub_pd(x[0], x[2]);
    }

    // The statistics of eight lines of colour i from their sums (the line statistics of
    // DirectionCost: spread and mean of the differences, mean and spread of the samples).
    LG_GRAD512 static void LineStats(double* lines, size_t j, int i, V stepSum, V stepSq, V sum, V squares)
    {
        // A quarter as a product, which is exact and rounds as the division does.
        const V meanStep = _mm512_mul_pd(stepSum, Set(0.25));
        Store(lines + (kSd4 + i) * kPlane + j, Spread(meanStep, _mm512_mul_pd(stepSq, Set(0.25))));
        Store(lines + (kMeanStep + i) * kPlane + j, meanStep);
        const V mean = Dcb::WholeDivisorQuotient(sum, 5, kFifth);
        Store(lines + (kMean5 + i) * kPlane + j, mean);
        Store(lines + (kVar5 + i) * kPlane + j,
              _mm512_sub_pd(Dcb::WholeDivisorQuotient(squares, 5, kFifth), _mm512_mul_pd(mean, mean)));
        Store(lines + (kSum + i) * kPlane + j, sum);
    }

    // Row rr's horizontal lines: for each column the five samples from column - 2 on and
    // their four differences (columns 2 .. n - 3; windows reach no others).
    LG_GRAD512 void FillHorizontal(int32_t rr)
    {
        double* x = fBuffer.data() + kRowSamples;
        fExact &= FillSamples512(fDcb, fCand[0], rr, fFirst, fLast, x, kHalf);
        double* lines = RowLines(rr);
        const int32_t pairs = (fLast - fFirst - 3) / 2;  // columns 2m and 2m + 1, 1 <= m <= pairs
        for (size_t m = 1; m <= size_t(pairs); m += 8) {
            // The six columns from 2(m - 1): the lines of column 2m take the first five, those
            // of 2m + 1 the last five, so that the middle four's sums serve both.
            V v[6][3];
            for (size_t t = 0; t < 6; ++t) {
                for (int i = 0; i < 3; ++i)
                    v[t][i] = Load(x + i * kPlane + (t & 1) * kHalf + m - 1 + t / 2);
            }
            const size_t even = m;
            const size_t odd = kHalf + m;
            for (int i = 0; i < 3; ++i) {
                V squares[6];
                V steps[5];
                for (int t = 0; t < 6; ++t)
                    squares[t] = _mm512_mul_pd(v[t][i], v[t][i]);
                for (int t = 0; t < 5; ++t) {
                    const V step = _mm512_sub_pd(v[t][i], v[t + 1][i]);
                    steps[t] = _mm512_mul_pd(step, step);
                }
                const V sum = _mm512_add_pd(_mm512_add_pd(v[1][i], v[2][i]), _mm512_add_pd(v[3][i], v[4][i]));
                const V square = _mm512_add_pd(_mm512_add_pd(squares[1], squares[2]), _mm512_add_pd(squares[3], squares[4]));
                const V stepSq = _mm512_add_pd(_mm512_add_pd(steps[1], steps[2]), steps[3]);
                LineStats(lines, even, i, _mm512_sub_pd(v[0][i], v[4][i]), _mm512_add_pd(stepSq, steps[0]),
                          _mm512_add_pd(sum, v[0][i]), _mm512_add_pd(square, squares[0]));
                LineStats(lines, odd, i, _mm512_sub_pd(v[1][i], v[5][i]), _mm512_add_pd(stepSq, steps[4]),
                          _mm512_add_pd(sum, v[5][i]), _mm512_add_pd(square, squares[5]));
            }
            for (int pair = 0; pair < 3; ++pair) {
                V squares[6];
                for (int t = 0; t < 6; ++t) {
                    const V diff = PairDifference(v[t], pair);
                    squares[t] = _mm512_mul_pd(diff, diff);
                }
                const V middle = _mm512_add_pd(_mm512_add_pd(squares[1], squares[2]), _mm512_add_pd(squares[3], squares[4]));
                Store(lines + (kDiffSq + pair) * kPlane + even, _mm512_add_pd(middle, squares[0]));
                Store(lines + (kDiffSq + pair) * kPlane + odd, _mm512_add_pd(middle, squares[5]));
            }
        }
    }

    const CDcbInterpolation& fDcb;
    const float* fCand[2];
    std::vector<double> fBuffer;
    int32_t fFirst = 0;
    int32_t fLast = 0;
    int32_t fRow = 2;
    bool fExact = true;
    size_t fEvenEnd = kHalf;  // the column entries in use, in whole vectors: [0, fEvenEnd), [kHalf, fOddEnd)
    size_t fOddEnd = kPlane;
};

// Eight sites' costs of one direction at a time in AVX-512: every operation that is not an
// exact sum is the scalar DirectionCost's, in its order (quotients and square roots round the
// same way in both), and this file is compiled without contraction, so that the costs, means
// and ridge tests are bit for bit the scalar ones.

struct alignas(64) sLaneCosts {
    double cost[8];
    double sumMG[3][8];
    double meanKO[8];
    uint8_t ridge;  // bit i: site i
};

// The lanes where DirectionCost's ridge test could hold, without the square roots of the
// line spreads: a plane's centre line stands out only where both its mean differences have
// one sign and the smaller exceeds t = alpha / 3 (s0 + s1 + s2). As s_i s_j is at least the
// smaller of the variances v_i, v_j, (s0 + s1 + s2)^2 is at least w = v0 + v1 + v2 + 2 (the
// three pairs' smaller variances), so that t is at least alpha / 3 times the root of w, less
// a few roundings. A lane whose smaller difference squared falls below (alpha / 3)^2 w (less
// 1e-12 of it, far more than those roundings) is no ridge. With alpha below 0 (or not a
// number) every lane may be one.
LG_GRAD512 uint8_t RidgeCandidates(double alphaStkGroup, const V (&lineMean)[3][3], const V (&lineVar)[3][3])
{
    const double a = alphaStkGroup / 3;
    if (!(a >= 0))
        return 0xff;
    const V zero = _mm512_setzero_pd();
    __mmask8 possible = 0;
    for (int p = 0; p < 3; ++p) {
        const V dMinus = _mm512_sub_pd(lineMean[p][0], lineMean[p][1]);
        const V dPlus = _mm512_sub_pd(lineMean[p][2], lineMean[p][1]);
        const __mmask8 oneSign =
            __mmask8((_mm512_cmp_pd_mask(dMinus, zero, _CMP_LT_OQ) & _mm512_cmp_pd_mask(dPlus, zero, _CMP_LT_OQ)) |
                     (_mm512_cmp_pd_mask(dMinus, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(dPlus, zero, _CMP_GT_OQ)));
        const V smaller = _mm512_min_pd(_mm512_abs_pd(dMinus), _mm512_abs_pd(dPlus));
        V v[3];
        for (int l = 0; l < 3; ++l) {
            // Dcb::StdDev takes a negative variance as 0; one that is not a number stays one
            // (in the sum) and keeps the lane.
            const V var = lineVar[p][l];
            v[l] = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(var, zero, _CMP_LT_OQ), var, zero);
        }
        const V vars = _mm512_add_pd(_mm512_add_pd(v[0], v[1]), v[2]);
        const V pairs = _mm512_add_pd(_mm512_add_pd(_mm512_min_pd(v[0], v[1]), _mm512_min_pd(v[0], v[2])),
                                      _mm512_min_pd(v[1], v[2]));
        const V bound = _mm512_mul_pd(Set(a * a * (1 - 1e-12)), _mm512_add_pd(vars, _mm512_mul_pd(Set(2), pairs)));
        const __mmask8 tooSmall = _mm512_cmp_pd_mask(_mm512_mul_pd(smaller, smaller), bound, _CMP_LT_OQ);
        possible = __mmask8(possible | (oneSign & ~tooSmall));
    }
    return possible;
}

LG_GRAD512 void DirectionCosts8(double alphaStkGroup, const CGradientRows512& rows, int d, int32_t c, int k,
                                sLaneCosts& out)
{
    using R = CGradientRows512;
    constexpr size_t kPlane = R::kPlane;
    const size_t colours[3] = {size_t(k), 1, size_t(2 - k)};
    const double* line[3];
    for (int l = 0; l < 3; ++l)
        line[l] = rows.Line(d, l, c);
    V sumSG[3];
    V lineMean[3][3];
    V lineVar[3][3];
    V sums[3];  // per plane, over the window
    for (int p = 0; p < 3; ++p) {
        const size_t i = colours[p];
        sumSG[p] = _mm512_setzero_pd();
        V sumMG = _mm512_setzero_pd();
        for (int l = 0; l < 3; ++l) {
            sumSG[p] = _mm512_add_pd(sumSG[p], Load(line[l] + kPlane * (R::kSd4 + i)));
            sumMG = _mm512_add_pd(sumMG, Load(line[l] + kPlane * (R::kMeanStep + i)));
            lineMean[p][l] = Load(line[l] + kPlane * (R::kMean5 + i));
            lineVar[p][l] = Load(line[l] + kPlane * (R::kVar5 + i));
        }
        _mm512_store_pd(out.sumMG[p], sumMG);
        const size_t sum = kPlane * (R::kSum + i);
        sums[p] = _mm512_add_pd(_mm512_add_pd(Load(line[0] + sum), Load(line[1] + sum)), Load(line[2] + sum));
    }
    // G - k, k - o, G - o, and the pairs G - R, G - B, R - B that square them.
    const V diff[3] = {_mm512_sub_pd(sums[1], sums[0]), _mm512_sub_pd(sums[0], sums[2]), _mm512_sub_pd(sums[1], sums[2])};
    const size_t pair[3] = {k == 0 ? 0u : 1u, 2, k == 0 ? 1u : 0u};
    V sd[3];
    for (int i = 0; i < 3; ++i) {
        const size_t kind = R::kDiffSq + pair[i];
        const V squares = _mm512_add_pd(_mm512_add_pd(Load(line[0] + kind * kPlane), Load(line[1] + kind * kPlane)),
                                        Load(line[2] + kind * kPlane));
        const V mean = Dcb::WholeDivisorQuotient(diff[i], 15, kFifteenth);
        sd[i] = Spread(mean, Dcb::WholeDivisorQuotient(squares, 15, kFifteenth));
        if (i == 1)
            _mm512_store_pd(out.meanKO, mean);
    }
    // std::min(sumSG[0], sumSG[2]): the second where it is below the first.
    const V least = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sumSG[2], sumSG[0], _CMP_LT_OQ), sumSG[0], sumSG[2]);
    V cost = _mm512_add_pd(_mm512_mul_pd(Set(0.25), least), sumSG[1]);
    for (int i = 0; i < 3; ++i)
        cost = _mm512_add_pd(cost, sd[i]);
    _mm512_store_pd(out.cost, _mm512_div_pd(cost, Set(kCostScale)));

    out.ridge = RidgeCandidates(alphaStkGroup, lineMean, lineVar);
}

// The exact ridge test of DirectionCost for direction d of the eight sites, with the
// spreads of the lines' samples.
LG_GRAD512 uint8_t Ridges8(double alphaStkGroup, const CGradientRows512& rows, int d, int32_t c, int k)
{
    using R = CGradientRows512;
    constexpr size_t kPlane = R::kPlane;
    const size_t colours[3] = {size_t(k), 1, size_t(2 - k)};
    const double* line[3];
    for (int l = 0; l < 3; ++l)
        line[l] = rows.Line(d, l, c);
    __mmask8 ridge = 0;
    for (int p = 0; p < 3; ++p) {
        V lineMean[3];
        V lineSd[3];
        for (int l = 0; l < 3; ++l) {
            lineMean[l] = Load(line[l] + kPlane * (R::kMean5 + colours[p]));
            lineSd[l] = SpreadOf(Load(line[l] + kPlane * (R::kVar5 + colours[p])));
        }
        const V dMinus = _mm512_sub_pd(lineMean[0], lineMean[1]);
        const V dPlus = _mm512_sub_pd(lineMean[2], lineMean[1]);
        const V t = _mm512_mul_pd(Set(alphaStkGroup / 3), _mm512_add_pd(_mm512_add_pd(lineSd[0], lineSd[1]), lineSd[2]));
        const V minusT = -t;
        const __mmask8 below = _mm512_cmp_pd_mask(dMinus, minusT, _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(dPlus, minusT, _CMP_LT_OQ);
        const __mmask8 above =
            _mm512_cmp_pd_mask(dMinus, t, _CMP_GT_OQ) & _mm512_cmp_pd_mask(dPlus, t, _CMP_GT_OQ);
        ridge = __mmask8(ridge | below | above);
    }
    return ridge;
}

// Both directions' costs of eight sites (costs[d]); bit i of the result: site i's horizontal cost is
// below its vertical one (the decision where no ridge terms count).
LG_GRAD512 uint8_t SiteCosts8(double alphaStkGroup, const CGradientRows512& rows, int32_t c, int k, sLaneCosts* costs)
{
    for (int d = 0; d < 2; ++d)
        DirectionCosts8(alphaStkGroup, rows, d, c, k, costs[d]);
    // The ridge flags count only where both directions have one: the exact tests run only
    // where some site may have both (the vertical one only where the horizontal one found
    // some), else no site has.
    const uint8_t vertical = costs[1].ridge;
    costs[0].ridge = (costs[0].ridge & vertical) != 0 ? Ridges8(alphaStkGroup, rows, 0, c, k) : 0;
    costs[1].ridge = (costs[0].ridge & vertical) != 0 ? Ridges8(alphaStkGroup, rows, 1, c, k) : 0;
    return uint8_t(_mm512_cmp_pd_mask(_mm512_load_pd(costs[1].cost), _mm512_load_pd(costs[0].cost), _CMP_GT_OQ));
}

#endif

// Whether every candidate value is an integer small enough for the row sums to be exact.
bool IntegerCandidates(const CDcbInterpolation& dcb, const float* hor, const float* ver)
{
    const uint64_t n = dcb.PixelCount() * 3;
    int bad = 0;
    for (const float* cand : {hor, ver}) {
        for (uint64_t i = 0; i < n; ++i) {
            // Out of range (or not a number) becomes 0.5, which is no integer.
            const float v = std::fabs(cand[i]) <= 1048576.0f ? cand[i] : 0.5f;
            bad |= float(int32_t(v)) != v;
        }
    }
    return bad == 0;
}

// A site's window, sampled only when the ridge terms need it.
auto WindowOf(const CDcbInterpolation& dcb, const float* hor, const float* ver, int32_t r, int32_t c, int k,
              Dcb::sWindow& w)
{
    return [&dcb, hor, ver, r, c, k, &w](int d) -> const Dcb::sWindow& {
        Dcb::SampleWindow(dcb, d == 0 ? hor : ver, r, c, k, d == 0, w);
        return w;
    };
}

// The sweep over strips of columns, each carrying the two columns on either side that its
// windows reach; no decision reads what another writes, so the order of the sites does not
// matter. decideRow(r, c, c1, k) decides the row's sites c, c + 2, .. below c1; endStrip(c0,
// c1) follows each strip of sites c0 .. c1 - 1.
template <class Rows, class DecideRow, class EndStrip>
void SweepStrips(CDcbInterpolation& dcb, bool greenSites, Rows& rows, DecideRow decideRow, EndStrip endStrip)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    for (int32_t c0 = 0; c0 < w - 2; c0 += Dcb::kDeciderStrip) {
        const int32_t c1 = std::min(c0 + Dcb::kDeciderStrip, w - 2);
        rows.Start(std::max(0, c0 - 2), std::min(w, c1 + 2));
        for (int32_t r = 2; r <= h - 3; ++r) {
            if (r > 2)
                rows.Next();
            int32_t c = Dcb::FirstSweptColumn(r, greenSites);
            c += c < c0 ? (c0 - c + 1) / 2 * 2 : 0;
            decideRow(r, c, c1, CDcbInterpolation::ColorAt(r, r));
        }
        endStrip(c0, c1);
    }
}

#if defined(__x86_64__)
void DecideByRows512(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites)
{
    CGradientRows512 rows(dcb, hor, ver);
    const bool ratios = dcb.fImGradRatio != nullptr;
    // A row's costs first, all groups of eight sites, then its conclusions: the long chains of
    // quotients and square roots of one group then overlap with the next group's.
    constexpr int kGroups = (Dcb::kDeciderStrip + 15) / 16 + 1;
    std::vector<sLaneCosts> costs(size_t(kGroups) * 2);
    uint8_t horizontal[kGroups];
    SweepStrips(dcb, greenSites, rows, [&](int32_t r, int32_t c, int32_t c1, int k) {
        int groups = 0;
        for (int32_t site = c; site < c1; site += 16, ++groups)
            horizontal[groups] = SiteCosts8(dcb.fAlphaStkGroup, rows, site, k, &costs[size_t(groups) * 2]);
        for (int group = 0; group < groups; ++group, c += 16) {
            const sLaneCosts* cost = &costs[size_t(group) * 2];
            const int n = int(std::min<int32_t>(8, (c1 - c + 1) / 2));
            // Sites whose both directions show a ridge, or all where the ratios are wanted,
            // are concluded one by one.
            const __mmask8 lanes = Dcb::FirstLanes8(n);
            const uint8_t one = uint8_t((ratios ? 0xff : cost[0].ridge & cost[1].ridge) & lanes);
            uint8_t decisions = horizontal[group];
            for (int i = 0; one != 0 && i < n; ++i) {
                const int32_t site = c + 2 * i;
                if ((one >> i) & 1) {
                    sGradientCost g[2];
                    for (int d = 0; d < 2; ++d) {
                        g[d].cost = cost[d].cost[i];
                        for (int p = 0; p < 3; ++p)
                            g[d].sumMG[p] = cost[d].sumMG[p][i];
                        g[d].ridge = (cost[d].ridge >> i) & 1;
                        g[d].meanKO = cost[d].meanKO[i];
                    }
                    Dcb::sWindow win;
                    const bool won = Conclude(dcb, g[0], g[1], r, site, WindowOf(dcb, hor, ver, r, site, k, win), true);
                    decisions = uint8_t((decisions & ~(1u << i)) | (unsigned(won) << i));
                }
            }
            Dcb::WriteDecisions512(dcb, hor, ver, greenSites, r, c, decisions, lanes);
        }
    }, [&](int32_t c0, int32_t c1) {
        if (rows.Exact())
            return;
        // Sums of other values could differ in their last bits from the windows' own.
        for (int32_t r = 2; r <= dcb.fDirHeight - 3; ++r) {
            const int k = CDcbInterpolation::ColorAt(r, r);
            int32_t c = Dcb::FirstSweptColumn(r, greenSites);
            c += c < c0 ? (c0 - c + 1) / 2 * 2 : 0;
            for (; c < c1; c += 2)
                Dcb::WriteDecision(dcb, hor, ver, greenSites, r, c, DecideGradSite(dcb, hor, ver, r, c, k));
        }
    });
}
#endif

void Decide(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites)
{
    if (dcb.fDirHeight < 5 || dcb.fImageDir == nullptr || hor == nullptr || ver == nullptr)
        return;
#if defined(__x86_64__)
    if (Dcb::DeciderRowsInUse() && Dcb::CandidateVectorWidth() >= 512) {
        DecideByRows512(dcb, hor, ver, greenSites);
        return;
    }
#endif
    if (!Dcb::DeciderRowsInUse() || !IntegerCandidates(dcb, hor, ver)) {
        Dcb::DecisionSweep(dcb, hor, ver, greenSites,
                           [&](int32_t r, int32_t c, int k, int) { return DecideGradSite(dcb, hor, ver, r, c, k); });
        return;
    }
    CGradientRows rows(dcb, hor, ver);
    SweepStrips(dcb, greenSites, rows, [&](int32_t r, int32_t c, int32_t c1, int k) {
        for (; c < c1; c += 2) {
            sWindowSums sums[2];
            rows.Sums(c, k, sums);
            Dcb::sWindow win;
            Dcb::WriteDecision(dcb, hor, ver, greenSites, r, c,
                               DecideFromSums(dcb, sums, r, c, WindowOf(dcb, hor, ver, r, c, k, win), true));
        }
    }, [](int32_t, int32_t) {});
}

}  // namespace

void CDcbInterpolation::DecideGradCDiff(const float* hor, const float* ver)
{
    if (fDumpLevel >= 9)
        CreateDebugPlanes();
    Decide(*this, hor, ver, false);
}

void CDcbInterpolation::DecideGradCDiffAtGr(const float* hor, const float* ver)
{
    Decide(*this, hor, ver, true);
    if (fDumpLevel > 3 && fImCorrHor != nullptr && fImCorrVer != nullptr && fImNotDirInd != nullptr &&
        fImGradRatio != nullptr) {
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImCorrHor.get(), "CorrHor", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImCorrVer.get(), "CorrVer", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImNotDirInd.get(), "NotDirInd", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImGradRatio.get(), "GradRatio", 3, -1, 1.0f, false);
    }
}

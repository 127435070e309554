// The default direction decider: for each direction, how rough each plane is along the three
// window lines (spread of successive differences) and how much the colour differences vary
// over the window; where both directions show a centre line that stands out, the drift of the
// colour differences and gradients counts too. The smoother direction wins.
//
// Every value a window holds is a 16-bit sample or an integer-valued candidate, so that its
// sums are exact in any order: the sums come from rows kept for both directions (each row's
// horizontal window sums, and per column the sums over five rows), not from each window
// anew. Candidates that are not such integers (only debug fills make them) are decided site
// by site, in the order of the window, as the rows could not reproduce those sums.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include "core/foundation/Avx512Intrinsics.h"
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

// The drift terms, counted where both directions show a ridge.
double RidgeTerms(const CDcbInterpolation& dcb, const sGradientCost& g, const Dcb::sWindow& w)
{
    double e1 = 0;
    double e2 = 0;
    if (dcb.fCDiffSdXAlpha > 0) {
        Dcb::sLineQuantities q;
        Dcb::ComputeLineQuantities(w, q);
        const double changes =
            Dcb::AbsMeans(q.minusA, q.plusA) + Dcb::AbsMeans(q.minusB, q.plusB);
        e1 = dcb.fCDiffSdXAlpha * std::fabs(g.meanKO) / 65536 + dcb.fCDiffMnSumAlpha * changes / 262144;
    }
    if (dcb.fAlphaGrad > 0)
        e2 = (std::fabs(g.sumMG[2]) + std::fabs(g.sumMG[1]) + dcb.fAlphaGrad * std::fabs(g.sumMG[0])) / kCostScale;
    return e1 + e2;
}

// The decision from both directions' costs; window(d) samples direction d's window when the
// ridge terms need it.
template <class Window>
bool Conclude(CDcbInterpolation& dcb, const sGradientCost& h, const sGradientCost& v, int32_t r, int32_t c,
              Window window)
{
    double costH = h.cost;
    double costV = v.cost;
    if (h.ridge && v.ridge) {
        costH += RidgeTerms(dcb, h, window(0));
        costV += RidgeTerms(dcb, v, window(1));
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
bool DecideFromSums(CDcbInterpolation& dcb, const sWindowSums sums[2], int32_t r, int32_t c, Window window)
{
    return Conclude(dcb, DirectionCost(dcb, sums[0]), DirectionCost(dcb, sums[1]), r, c, window);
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

#if defined(__x86_64__)
#define LG_GRAD512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline

using V = __m512d;

LG_GRAD512 V Load(const double* p) { return _mm512_loadu_pd(p); }
LG_GRAD512 V Set(double x) { return _mm512_set1_pd(x); }

// x / n; a quarter as a product, which is exact and rounds alike.
LG_GRAD512 V Divide(V x, double n) { return n == 4 ? _mm512_mul_pd(x, Set(0.25)) : _mm512_div_pd(x, Set(n)); }

// Dcb::StdDev, lane by lane.
LG_GRAD512 V StdDev8(double n, V sum, V squares)
{
    const V mean = Divide(sum, n);
    const V var = _mm512_sub_pd(Divide(squares, n), _mm512_mul_pd(mean, mean));
    const __mmask8 negative = _mm512_cmp_pd_mask(var, _mm512_setzero_pd(), _CMP_LT_OQ);
    return _mm512_mask_blend_pd(negative, _mm512_sqrt_pd(var), _mm512_setzero_pd());
}

// The costs of direction d of the eight sites c, c + 2, .. (colour k) of the current row.
// sums + add - out, element by element, eight at a time (n a multiple of 8).
LG_GRAD512 void Slide512(double* sums, const double* add, const double* out, size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        const __m512d o = _mm512_loadu_pd(out + i);
        _mm512_storeu_pd(sums + i, _mm512_sub_pd(_mm512_add_pd(_mm512_loadu_pd(sums + i), _mm512_loadu_pd(add + i)), o));
    }
}

// The statistics of the lines whose sums a row holds (n entries a quantity), per colour i:
// the spread and mean of the four differences and the mean and spread of the five samples, at
// stats[(s * 3 + i) * n] for s = 0 .. 3. Each line is shared by the windows of several sites.
LG_GRAD512 void LineStats512(const double* sums, double* stats, size_t n)
{
    for (int i = 0; i < 3; ++i) {
        const double* x = sums + (kX + i) * n;
        const double* xx = sums + (kXX + i) * n;
        const double* step = sums + (kStep + i) * n;
        const double* stepSq = sums + (kStepSq + i) * n;
        for (size_t j = 0; j < n; j += 8) {
            const V s = Load(step + j);
            const V v = Load(x + j);
            _mm512_storeu_pd(stats + (0 * 3 + i) * n + j, StdDev8(4, s, Load(stepSq + j)));
            _mm512_storeu_pd(stats + (1 * 3 + i) * n + j, Divide(s, 4));
            _mm512_storeu_pd(stats + (2 * 3 + i) * n + j, Divide(v, 5));
            _mm512_storeu_pd(stats + (3 * 3 + i) * n + j, StdDev8(5, v, Load(xx + j)));
        }
    }
}

// Whether n floats are all integers of at most 2^20 in magnitude.
LG_GRAD512 bool SmallIntegers512(const float* v, uint64_t n)
{
    const __m512 limit = _mm512_set1_ps(1048576.0f);
    __mmask16 bad = 0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 x = _mm512_loadu_ps(v + i);
        const __m512 whole = _mm512_roundscale_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        // Not a number fails both tests.
        bad = __mmask16(bad | _mm512_cmp_ps_mask(x, whole, _CMP_NEQ_UQ) |
                        _mm512_cmp_ps_mask(_mm512_abs_ps(x), limit, _CMP_NLE_UQ));
    }
    for (; i < n; ++i)
        bad = __mmask16(bad | !(std::fabs(v[i]) <= 1048576.0f && v[i] == std::trunc(v[i])));
    return bad == 0;
}
#endif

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
    static_assert(kPlane % 8 == 0, "rows are read eight entries at a time");
    // The line statistics of a row (vector code only): 4 kinds x 3 colours.
    static constexpr size_t kStatsRow = kPlane * 12;

    CGradientRows(CDcbInterpolation& dcb, const float* hor, const float* ver)
        : fDcb(dcb), fCand{hor, ver}, fSamples(size_t(kMaxColumns) * 9), fPixel(kRow),
          fBuffer(size_t(kBlocks) * kRow), fStats(fWide ? 4 * kStatsRow : 0)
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
#if defined(__x86_64__)
        if (fWide)
            LineStats512(Columns(), ColumnStats(), kPlane);
#endif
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
        constexpr size_t kSteps = kStep * kPlane;
        constexpr size_t kAfterSteps = kDiff * kPlane;
#if defined(__x86_64__)
        if (fWide) {
            Slide512(sums, add5, out, kSteps);
            Slide512(sums + kSteps, add4 + kSteps, out + kSteps, kAfterSteps - kSteps);
            Slide512(sums + kAfterSteps, add5 + kAfterSteps, out + kAfterSteps, kRow - kAfterSteps);
            LineStats512(sums, ColumnStats(), kPlane);
            FillHorizontal(r + 1);
            return;
        }
#endif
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

    // The statistics of direction d's line l for the site at column c of the current row, kind
    // s of colour i at [(s * 3 + i) * kPlane] (vector code only).
    const double* Stats(int d, int l, int32_t c) const
    {
        const int32_t local = c - fFirst;
        return d == 0 ? RowStats(fRow - 1 + l) + Index(local) : ColumnStats() + Index(local - 1 + l);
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
    double* RowStats(int32_t rr) { return fStats.data() + size_t(rr % 3) * kStatsRow; }
    const double* RowStats(int32_t rr) const { return fStats.data() + size_t(rr % 3) * kStatsRow; }
    double* ColumnStats() { return fStats.data() + 3 * kStatsRow; }
    const double* ColumnStats() const { return fStats.data() + 3 * kStatsRow; }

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
    #if defined(__x86_64__)
        if (fWide)
            LineStats512(out, RowStats(rr), kPlane);
#endif
    }

    CDcbInterpolation& fDcb;
    const float* fCand[2];
    bool fWide = Dcb::CandidateVectorWidth() >= 512;
    std::vector<double> fSamples;
    std::vector<double> fPixel;
    std::vector<double> fBuffer;
    std::vector<double> fStats;
    int32_t fFirst = 0;
    int32_t fColumns = 0;
    int32_t fRow = 2;
    int32_t fNextRow = -1;  // the row whose samples follow the current ones, or -1
};

#if defined(__x86_64__)

// Eight sites' costs of one direction at a time in AVX-512: every operation is the scalar
// DirectionCost's, in its order (quotients and square roots round the same way in both),
// and this file is compiled without contraction, so that the costs, means and ridge tests
// are bit for bit the scalar ones.

struct alignas(64) sLaneCosts {
    double cost[8];
    double sumMG[3][8];
    double meanKO[8];
    uint8_t ridge;  // bit i: site i
};

LG_GRAD512 void DirectionCosts8(double alphaStkGroup, const CGradientRows& rows, int d, int32_t c, int k,
                                sLaneCosts& out)
{
    constexpr size_t kPlane = CGradientRows::kPlane;
    const size_t planes[3] = {size_t(k), 1, size_t(2 - k)};
    const double* line[3];
    const double* stats[3];
    for (int l = 0; l < 3; ++l) {
        line[l] = rows.Line(d, l, c);
        stats[l] = rows.Stats(d, l, c);
    }
    V sumSG[3];
    V lineMean[3][3];
    V lineSd[3][3];
    for (int p = 0; p < 3; ++p) {
        const size_t i = planes[p];
        sumSG[p] = _mm512_setzero_pd();
        V sumMG = _mm512_setzero_pd();
        for (int l = 0; l < 3; ++l) {
            sumSG[p] = _mm512_add_pd(sumSG[p], Load(stats[l] + (0 * 3 + i) * kPlane));
            sumMG = _mm512_add_pd(sumMG, Load(stats[l] + (1 * 3 + i) * kPlane));
            lineMean[p][l] = Load(stats[l] + (2 * 3 + i) * kPlane);
            lineSd[p][l] = Load(stats[l] + (3 * 3 + i) * kPlane);
        }
        _mm512_store_pd(out.sumMG[p], sumMG);
    }
    // G - k, k - o, G - o from G - R, G - B, R - B.
    const size_t diff[3] = {k == 0 ? 0u : 1u, 2, k == 0 ? 1u : 0u};
    V sd[3];
    for (int i = 0; i < 3; ++i) {
        const size_t j = diff[i];
        V sum = _mm512_add_pd(_mm512_add_pd(Load(line[0] + (kDiff + j) * kPlane), Load(line[1] + (kDiff + j) * kPlane)),
                              Load(line[2] + (kDiff + j) * kPlane));
        if (i == 1 && k != 0)
            sum = -sum;
        const V squares = _mm512_add_pd(
            _mm512_add_pd(Load(line[0] + (kDiffSq + j) * kPlane), Load(line[1] + (kDiffSq + j) * kPlane)),
            Load(line[2] + (kDiffSq + j) * kPlane));
        sd[i] = StdDev8(15, sum, squares);
        if (i == 1)
            _mm512_store_pd(out.meanKO, _mm512_div_pd(sum, Set(15)));
    }
    // std::min(sumSG[0], sumSG[2]): the second where it is below the first.
    const V least = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sumSG[2], sumSG[0], _CMP_LT_OQ), sumSG[0], sumSG[2]);
    V cost = _mm512_add_pd(_mm512_mul_pd(Set(0.25), least), sumSG[1]);
    for (int i = 0; i < 3; ++i)
        cost = _mm512_add_pd(cost, sd[i]);
    _mm512_store_pd(out.cost, _mm512_div_pd(cost, Set(kCostScale)));

    __mmask8 ridge = 0;
    for (int p = 0; p < 3; ++p) {
        const V dMinus = _mm512_sub_pd(lineMean[p][0], lineMean[p][1]);
        const V dPlus = _mm512_sub_pd(lineMean[p][2], lineMean[p][1]);
        const V t = _mm512_mul_pd(Set(alphaStkGroup / 3),
                                  _mm512_add_pd(_mm512_add_pd(lineSd[p][0], lineSd[p][1]), lineSd[p][2]));
        const V minusT = -t;
        const __mmask8 below = _mm512_cmp_pd_mask(dMinus, minusT, _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(dPlus, minusT, _CMP_LT_OQ);
        const __mmask8 above =
            _mm512_cmp_pd_mask(dMinus, t, _CMP_GT_OQ) & _mm512_cmp_pd_mask(dPlus, t, _CMP_GT_OQ);
        ridge = __mmask8(ridge | below | above);
    }
    out.ridge = ridge;
}

#endif

// Whether every candidate value is an integer small enough for the row sums to be exact.
bool IntegerCandidates(const CDcbInterpolation& dcb, const float* hor, const float* ver)
{
    const uint64_t n = dcb.PixelCount() * 3;
#if defined(__x86_64__)
    if (Dcb::CandidateVectorWidth() >= 512)
        return SmallIntegers512(hor, n) && SmallIntegers512(ver, n);
#endif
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

void Decide(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites)
{
    if (dcb.fDirHeight < 5 || dcb.fImageDir == nullptr || hor == nullptr || ver == nullptr)
        return;
    if (!Dcb::DeciderRowsInUse() || !IntegerCandidates(dcb, hor, ver)) {
        Dcb::DecisionSweep(dcb, hor, ver, greenSites,
                           [&](int32_t r, int32_t c, int k, int) { return DecideGradSite(dcb, hor, ver, r, c, k); });
        return;
    }
    const auto window = [&](int32_t r, int32_t c, int k, Dcb::sWindow& w) {
        return [&dcb, hor, ver, r, c, k, &w](int d) -> const Dcb::sWindow& {
            Dcb::SampleWindow(dcb, d == 0 ? hor : ver, r, c, k, d == 0, w);
            return w;
        };
    };
#if defined(__x86_64__)
    const bool wide = Dcb::CandidateVectorWidth() >= 512;
#endif
    // Strips of columns, each carrying the two columns on either side that its windows reach;
    // no decision reads what another writes, so the order of the sites does not matter.
    CGradientRows rows(dcb, hor, ver);
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    for (int32_t c0 = 0; c0 < w - 2; c0 += Dcb::kDeciderStrip) {
        const int32_t c1 = std::min(c0 + Dcb::kDeciderStrip, w - 2);
        rows.Start(std::max(0, c0 - 2), std::min(w, c1 + 2));
        for (int32_t r = 2; r <= h - 3; ++r) {
            if (r > 2)
                rows.Next();
            const int k = CDcbInterpolation::ColorAt(r, r);
            int32_t c = Dcb::FirstSweptColumn(r, greenSites);
            c += c < c0 ? (c0 - c + 1) / 2 * 2 : 0;
#if defined(__x86_64__)
            for (; wide && c < c1; c += 16) {
                const int n = int(std::min<int32_t>(8, (c1 - c + 1) / 2));
                sLaneCosts costs[2];
                for (int d = 0; d < 2; ++d)
                    DirectionCosts8(dcb.fAlphaStkGroup, rows, d, c, k, costs[d]);
                for (int i = 0; i < n; ++i) {
                    sGradientCost g[2];
                    for (int d = 0; d < 2; ++d) {
                        g[d].cost = costs[d].cost[i];
                        for (int p = 0; p < 3; ++p)
                            g[d].sumMG[p] = costs[d].sumMG[p][i];
                        g[d].ridge = (costs[d].ridge >> i) & 1;
                        g[d].meanKO = costs[d].meanKO[i];
                    }
                    Dcb::sWindow win;
                    const int32_t site = c + 2 * i;
                    Dcb::WriteDecision(dcb, hor, ver, greenSites, r, site,
                                       Conclude(dcb, g[0], g[1], r, site, window(r, site, k, win)));
                }
            }
#endif
            for (; c < c1; c += 2) {
                sWindowSums sums[2];
                rows.Sums(c, k, sums);
                Dcb::sWindow win;
                Dcb::WriteDecision(dcb, hor, ver, greenSites, r, c, DecideFromSums(dcb, sums, r, c, window(r, c, k, win)));
            }
        }
    }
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

// Gradient images of the work image: normalised differences nd(a, b) = (a - b) / sqrt(a + b)
// (0 where sqrt(a + b) is not above 0) between a sample and what its neighbours predict, so
// that a step counts alike in dark and bright parts. The direction deciders divide a
// direction's score by its penalty; the blur step reads the Bayer and diagonal images.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Written so that the compiler can take it into vector code without a branch: where the root
// is not above 0 the quotient is thrown away.
inline double NormDiff(double a, double b)
{
    const double root = std::sqrt(a + b);
    const double q = (a - b) / (root > 0 ? root : 1.0);
    return root > 0 ? q : 0;
}

bool gMapRows = true;

// Every value these maps read is a pixel's own mosaic sample, so a row of the work image is
// kept as the doubles of its samples, split into its even and its odd columns: the sites of
// one colour of a row are then contiguous lanes, and the arithmetic of a row runs as plain
// loops over arrays. This file is compiled without contraction and without errno from the
// square root, so that those loops become vector code with the site-by-site code's bits
// (sums of at most six samples are exact integers; every product, quotient and root is
// rounded once, as in the site-by-site code).
class CMosaicRows {
public:
    static constexpr int32_t kSlots = 8;  // rows held at once, more than any map reads
    static constexpr int64_t kGuard = 2;  // lanes before a row's even half, so that every
                                          // pointer formed below stays inside the block

    explicit CMosaicRows(const CDcbInterpolation& dcb)
        : fImage(dcb.fImageDir.get()), fWidth(dcb.fDirWidth), fHalf(int64_t(dcb.fDirWidth) / 2 + 2),
          fSlot(2 * fHalf + kGuard),
          fBlock(CDcbInterpolation::AllocateBuffer<double>(uint64_t(fSlot), kSlots + 1, "map rows")),
          fLanes(CDcbInterpolation::AllocateBuffer<float>(uint64_t(fHalf), 4, "map rows"))
    {
    }
    bool Ready() const { return fBlock != nullptr && fLanes != nullptr && fImage != nullptr; }

    // Rows r + from .. r + to are held; rows come in increasing order, each converted once.
    void Centre(int32_t r, int32_t from, int32_t to)
    {
        fCentre = r;
        for (int32_t row = std::max(fLoaded + 1, r + from); row <= r + to; ++row)
            Load(row);
        fLoaded = std::max(fLoaded, r + to);
    }
    // [i] = M(r + d, 2 i + q), and M(r + d, 2 i + q + 1).
    const double* Same(int32_t d, int q) const { return Even(fCentre + d) + (q == 0 ? 0 : fHalf); }
    const double* Next(int32_t d, int q) const { return q == 0 ? Even(fCentre + d) + fHalf : Even(fCentre + d) + 1; }
    // fHalf zeros.
    const double* Zeros() const { return fBlock.get() + kSlots * fSlot + kGuard; }
    // Four rows of fHalf floats for the results of one row: [q * 2 + channel].
    float* Lane(int k) const { return fLanes.get() + k * fHalf; }

private:
    double* Even(int32_t row) const { return fBlock.get() + int64_t(row & (kSlots - 1)) * fSlot + kGuard; }
    void Load(int32_t row)
    {
        const uint16_t* pixels = fImage + int64_t(row) * fWidth * 4;
        double* even = Even(row);
        double* odd = even + fHalf;
        const int ce = CDcbInterpolation::ColorAt(row, 0);
        const int co = CDcbInterpolation::ColorAt(row, 1);
        for (int32_t i = 0; 2 * i < fWidth; ++i)
            even[i] = pixels[int64_t(i) * 8 + ce];
        for (int32_t i = 0; 2 * i + 1 < fWidth; ++i)
            odd[i] = pixels[int64_t(i) * 8 + 4 + co];
    }

    const uint16_t* fImage;
    int32_t fWidth;
    int64_t fHalf;
    int64_t fSlot;
    DcbBuffer<double> fBlock;
    DcbBuffer<float> fLanes;
    int32_t fCentre = 0;
    int32_t fLoaded = -1;
};

// The row loops, written once and built twice: for the baseline processor and for AVX-512.
struct sEstimateRow {
    const double* a;       // the sample the prediction scales
    const double* num[3];  // est = a (kn (num sum) + 1) / (kd (den sum) + 1)
    const double* den[3];
    const double* other;   // nd(est, other) or nd(other, est)
    double kn, kd;
    bool estFirst;
};

[[gnu::always_inline]] inline void EstimateLanes(const sEstimateRow& e, float* __restrict out, int64_t first,
                                                 int64_t end)
{
    const double* __restrict a = e.a;
    const double *__restrict n0 = e.num[0], *__restrict n1 = e.num[1], *__restrict n2 = e.num[2];
    const double *__restrict d0 = e.den[0], *__restrict d1 = e.den[1], *__restrict d2 = e.den[2];
    const double* __restrict o = e.other;
    const double kn = e.kn, kd = e.kd;
    if (e.estFirst) {
        for (int64_t i = first; i < end; ++i) {
            const double est = a[i] * (kn * (n0[i] + n1[i] + n2[i]) + 1) / (kd * (d0[i] + d1[i] + d2[i]) + 1);
            out[i] = float(NormDiff(est, o[i]));
        }
    } else {
        for (int64_t i = first; i < end; ++i) {
            const double est = a[i] * (kn * (n0[i] + n1[i] + n2[i]) + 1) / (kd * (d0[i] + d1[i] + d2[i]) + 1);
            out[i] = float(NormDiff(o[i], est));
        }
    }
}

[[gnu::always_inline]] inline void NormDiffLanes(const double* __restrict a, const double* __restrict b,
                                                 float* __restrict out, int64_t first, int64_t end)
{
    for (int64_t i = first; i < end; ++i)
        out[i] = float(NormDiff(a[i], b[i]));
}

void EstimatePlain(const sEstimateRow& e, float* out, int64_t first, int64_t end) { EstimateLanes(e, out, first, end); }
void NormDiffPlain(const double* a, const double* b, float* out, int64_t first, int64_t end)
{
    NormDiffLanes(a, b, out, first, end);
}

#if defined(__x86_64__)
#define LG_MAPS512 __attribute__((target("avx2,avx512f,avx512dq,avx512bw")))
LG_MAPS512 void Estimate512(const sEstimateRow& e, float* out, int64_t first, int64_t end)
{
    EstimateLanes(e, out, first, end);
}
LG_MAPS512 void NormDiff512(const double* a, const double* b, float* out, int64_t first, int64_t end)
{
    NormDiffLanes(a, b, out, first, end);
}
#endif

struct sLanes {
    void (*estimate)(const sEstimateRow&, float*, int64_t, int64_t) = EstimatePlain;
    void (*normDiff)(const double*, const double*, float*, int64_t, int64_t) = NormDiffPlain;
};

sLanes LanesInUse()
{
    sLanes lanes;
#if defined(__x86_64__)
    if (Dcb::CandidateVectorWidth() >= 512) {
        lanes.estimate = Estimate512;
        lanes.normDiff = NormDiff512;
    }
#endif
    return lanes;
}

// The lanes i of column parity q whose columns 2 i + q lie in first .. last.
inline int64_t FirstLane(int32_t first, int q) { return (int64_t(first) - q + 1) / 2; }
inline int64_t EndLane(int32_t last, int q) { return last < q ? 0 : (int64_t(last) - q) / 2 + 1; }

// Row r's two-channel map entries of columns first .. last from the lanes of both parities.
void InterleaveRow(const CMosaicRows& rows, float* out, int32_t r, int32_t w, int32_t first, int32_t last)
{
    float* __restrict row = out + int64_t(r) * w * 2;
    const float* __restrict lanes[4] = {rows.Lane(0), rows.Lane(1), rows.Lane(2), rows.Lane(3)};
    auto one = [&](int32_t c) {
        const int q = c & 1;
        row[c * 2] = lanes[q * 2][c >> 1];
        row[c * 2 + 1] = lanes[q * 2 + 1][c >> 1];
    };
    int32_t c = first;
    if (c <= last && (c & 1) != 0)
        one(c++);
    // Pairs of an even and an odd column: four values from lane i each.
    const float* __restrict e0 = lanes[0];
    const float* __restrict e1 = lanes[1];
    const float* __restrict o0 = lanes[2];
    const float* __restrict o1 = lanes[3];
    for (; c < last; c += 2) {
        const int64_t i = c >> 1;
        row[c * 2] = e0[i];
        row[c * 2 + 1] = e1[i];
        row[c * 2 + 2] = o0[i];
        row[c * 2 + 3] = o1[i];
    }
    if (c <= last)
        one(c);
}

// Runs perRow(rows, lanes, r) for the rows first .. height - 1 - first, with rows r + from ..
// r + to held. False when the row forms are switched off or their rows cannot be had (the
// caller then computes site by site).
template <class F>
bool SweepRows(const CDcbInterpolation& dcb, int32_t first, int32_t from, int32_t to, F&& perRow)
{
    CMosaicRows rows(dcb);
    if (!gMapRows || !rows.Ready())
        return false;
    const sLanes lanes = LanesInUse();
    for (int32_t r = first; r <= dcb.fDirHeight - 1 - first; ++r) {
        rows.Centre(r, from, to);
        perRow(rows, lanes, r);
    }
    return true;
}

// Runs f(q, i0, i1) for each column parity q whose lanes i0 .. i1 - 1 hold columns of first ..
// width - 1 - first.
template <class F>
void ForParities(int32_t w, int32_t first, F&& f)
{
    for (int q = 0; q < 2; ++q) {
        const int64_t i0 = FirstLane(first, q);
        const int64_t i1 = EndLane(w - 1 - first, q);
        if (i1 > i0)
            f(q, i0, i1);
    }
}

bool GradientMapRows(const CDcbInterpolation& dcb, float* out)
{
    const int32_t w = dcb.fDirWidth;
    return SweepRows(dcb, 3, -3, 2, [&](const CMosaicRows& rows, const sLanes& lanes, int32_t r) {
        ForParities(w, 3, [&](int q, int64_t i0, int64_t i1) {
            const double* s0 = rows.Same(0, q);
            const double* n0 = rows.Next(0, q);
            sEstimateRow hor, ver;
            if (CDcbInterpolation::ColorAt(r, q) == 1) {
                // A green site: the neighbours' colour predicted from the greens beside them.
                hor = {n0 - 1, {s0, s0 - 1, s0 + 1}, {n0 - 2, n0 - 1, n0}, s0, 1, 1, false};
                ver = {rows.Same(-1, q),
                       {s0, rows.Same(-2, q), rows.Same(2, q)},
                       {rows.Same(-3, q), rows.Same(-1, q), rows.Same(1, q)},
                       s0,
                       1,
                       1,
                       false};
            } else {
                hor = {s0, {n0, n0 - 1, n0 - 2}, {s0, s0 - 1, s0 + 1}, n0 - 1, 1, 1, true};
                ver = {s0,
                       {rows.Same(1, q), rows.Same(-1, q), rows.Same(-3, q)},
                       {s0, rows.Same(-2, q), rows.Same(2, q)},
                       rows.Same(-1, q),
                       1,
                       1,
                       true};
            }
            lanes.estimate(hor, rows.Lane(q * 2), i0, i1);
            lanes.estimate(ver, rows.Lane(q * 2 + 1), i0, i1);
        });
        InterleaveRow(rows, out, r, w, 3, w - 4);
    });
}

// The Bayer gradients of the current row (both neighbours on an axis share a colour) into
// the lanes.
void BayerLanes(const CMosaicRows& rows, const sLanes& lanes, int32_t w)
{
    ForParities(w, 1, [&](int q, int64_t i0, int64_t i1) {
        const double* n0 = rows.Next(0, q);
        lanes.normDiff(n0, n0 - 1, rows.Lane(q * 2), i0, i1);
        lanes.normDiff(rows.Same(1, q), rows.Same(-1, q), rows.Lane(q * 2 + 1), i0, i1);
    });
}

bool BayerGradientRows(const CDcbInterpolation& dcb, float* out)
{
    const int32_t w = dcb.fDirWidth;
    return SweepRows(dcb, 1, -1, 1, [&](const CMosaicRows& rows, const sLanes& lanes, int32_t r) {
        BayerLanes(rows, lanes, w);
        InterleaveRow(rows, out, r, w, 1, w - 2);
    });
}

bool DiagonalGradientRows(const CDcbInterpolation& dcb, float* out)
{
    const int32_t w = dcb.fDirWidth;
    return SweepRows(dcb, 2, -2, 2, [&](const CMosaicRows& rows, const sLanes& lanes, int32_t r) {
        ForParities(w, 2, [&](int q, int64_t i0, int64_t i1) {
            const double* s0 = rows.Same(0, q);
            const double* up = rows.Next(-1, q);  // [i - 1] up left, [i] up right
            const double* down = rows.Next(1, q);
            float* rising = rows.Lane(q * 2);
            float* falling = rows.Lane(q * 2 + 1);
            if (CDcbInterpolation::ColorAt(r, q) == 1) {
                lanes.normDiff(s0, up, rising, i0, i1);
                lanes.normDiff(s0, up - 1, falling, i0, i1);
                return;
            }
            // The other colour on each diagonal predicted from the site's own colour along it.
            const double* zeros = rows.Zeros();
            const double* up2 = rows.Same(-2, q);
            const double* down2 = rows.Same(2, q);
            const sEstimateRow est1 = {s0, {down, up - 1, zeros}, {up2 - 1, s0, down2 + 1}, up - 1, 3, 2, true};
            const sEstimateRow est0 = {s0, {down - 1, up, zeros}, {s0, down2 - 1, up2 + 1}, up, 3, 2, true};
            lanes.estimate(est1, falling, i0, i1);
            lanes.estimate(est0, rising, i0, i1);
        });
        InterleaveRow(rows, out, r, w, 2, w - 3);
    });
}

bool DebugGradientRows(const CDcbInterpolation& dcb, float* gradH, float* gradV)
{
    const int32_t w = dcb.fDirWidth;
    return SweepRows(dcb, 1, -1, 1, [&](const CMosaicRows& rows, const sLanes& lanes, int32_t r) {
        BayerLanes(rows, lanes, w);
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const int q = c & 1;
            gradH[p * 3 + CDcbInterpolation::ColorAt(r, c + 1)] = rows.Lane(q * 2)[c >> 1];
            gradV[p * 3 + CDcbInterpolation::ColorAt(r + 1, c)] = rows.Lane(q * 2 + 1)[c >> 1];
        }
    });
}

// Reads channel `plane` of fImageDir at offsets from one pixel (the site-by-site forms).
struct sPixelView {
    const uint16_t* image;
    int64_t p;  // pixel index
    int32_t w;
    double At(int dr, int dc, int plane) const { return image[(p + int64_t(dr) * w + dc) * 4 + plane]; }
};

// sums[i] = |in[i]| + |in[i + stride]| + ... over `rows` rows, in row order.
[[gnu::always_inline]] inline void ColumnAbsSumLanes(const float* __restrict in, int64_t stride, int32_t rows,
                                                     double* __restrict sums, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        sums[i] = std::fabs(double(in[i]));
    for (int32_t k = 1; k < rows; ++k) {
        const float* __restrict row = in + k * stride;
        for (int64_t i = 0; i < n; ++i)
            sums[i] += std::fabs(double(row[i]));
    }
}

// out[i] = (sums[i - 2 half] + sums[i - 2 (half - 1)] + ... + sums[i + 2 half]) / count for the
// entries whose window lies inside the row (two channels interleaved, so a column is 2 on),
// added from 0 in that order. The usual windows of 1 and 3 columns have loops of their own.
template <int kHalf>
[[gnu::always_inline]] inline void WindowMeanLanes(const double* __restrict sums, float* __restrict out, int64_t n,
                                                   int32_t half, double count)
{
    const int32_t h = kHalf >= 0 ? kHalf : half;
    for (int64_t i = 2 * int64_t(h); i < n - 2 * int64_t(h); ++i) {
        double s = 0;
        for (int32_t j = -h; j <= h; ++j)
            s += sums[i + 2 * j];
        out[i] = float(s / count);
    }
}

[[gnu::always_inline]] inline void WindowMeanRow(const double* sums, float* out, int64_t n, int32_t half, double count)
{
    if (half == 0)
        WindowMeanLanes<0>(sums, out, n, half, count);
    else if (half == 1)
        WindowMeanLanes<1>(sums, out, n, half, count);
    else
        WindowMeanLanes<-1>(sums, out, n, half, count);
}

void ColumnAbsSumsPlain(const float* in, int64_t stride, int32_t rows, double* sums, int64_t n)
{
    ColumnAbsSumLanes(in, stride, rows, sums, n);
}
void WindowMeansPlain(const double* sums, float* out, int64_t n, int32_t half, double count)
{
    WindowMeanRow(sums, out, n, half, count);
}

#if defined(__x86_64__)
LG_MAPS512 void ColumnAbsSums512(const float* in, int64_t stride, int32_t rows, double* sums, int64_t n)
{
    ColumnAbsSumLanes(in, stride, rows, sums, n);
}
LG_MAPS512 void WindowMeans512(const double* sums, float* out, int64_t n, int32_t half, double count)
{
    WindowMeanRow(sums, out, n, half, count);
}
#endif

// LowpassAbs's means written over its input map: the input rows a window still needs
// after its own row has taken its means (the hb rows above the current one, and that one)
// are kept in a ring of rows. False when the ring cannot be had.
bool LowpassAbsInPlace(float* map, int32_t w, int32_t h, int32_t ha, int32_t hb, double count)
{
    const int64_t n = int64_t(w) * 2;
    if (int64_t(h) < 2 * int64_t(hb) + 1) {
        std::fill(map, map + n * h, 0.0f);
        return true;
    }
    const int32_t kept = hb + 1;
    DcbBuffer<float> ring = CDcbInterpolation::AllocateBuffer<float>(uint64_t(n), uint64_t(kept), "LowpassAbs() rows");
    DcbBuffer<double> sums = CDcbInterpolation::AllocateBuffer<double>(uint64_t(n), 1, "LowpassAbs() sums");
    if (ring == nullptr || sums == nullptr)
        return false;
    std::vector<const float*> rows(size_t(2 * hb + 1));
    auto row = [&](int32_t r) { return map + int64_t(r) * n; };
    auto slot = [&](int32_t r) { return ring.get() + int64_t(r % kept) * n; };
    for (int32_t r = 0; r < hb; ++r) {
        std::memcpy(slot(r), row(r), size_t(n) * sizeof(float));
        std::fill(row(r), row(r) + n, 0.0f);
    }
    for (int32_t r = hb; r < h - hb; ++r) {
        std::memcpy(slot(r), row(r), size_t(n) * sizeof(float));
        for (int32_t k = 0; k <= 2 * hb; ++k) {
            const int32_t from = r - hb + k;
            rows[size_t(k)] = from <= r ? slot(from) : row(from);
        }
        Dcb::ColumnAbsSumRows512(rows.data(), 2 * hb + 1, sums.get(), n);
        Dcb::WindowMeanRow512(sums.get(), row(r), n, ha, count);
    }
    std::fill(row(h - hb), row(h - hb) + n * hb, 0.0f);
    return true;
}

// The AVX-512 forms of the maps write only the pixels they compute into a map that may hold
// old values: this writes the rest, the band of `first` pixels along every edge, with 0.
void ClearBorder(float* map, int32_t w, int32_t h, int32_t first)
{
    const int64_t n = int64_t(w) * 2;
    const int64_t left = 2 * int64_t(std::min(first, w));
    const int64_t right = std::max(left, n - 2 * int64_t(first));
    for (int32_t r = 0; r < h; ++r) {
        float* row = map + int64_t(r) * n;
        if (r < first || r > h - 1 - first) {
            std::fill(row, row + n, 0.0f);
            continue;
        }
        std::fill(row, row + left, 0.0f);
        std::fill(row + right, row + n, 0.0f);
    }
}

// A map for the AVX-512 rows of DoGradientMap, DoBayerGradient and DoDiagonalGradient (which
// compute rows and columns first .. size - 1 - first), its border cleared; null when the rows
// are not in use or memory runs out (the caller then allocates as its other forms need).
DcbBuffer<float> RowsMap(const CDcbInterpolation& dcb, int32_t first, const char* what)
{
    if (!gMapRows || Dcb::CandidateVectorWidth() < 512)
        return nullptr;
    DcbBuffer<float> map = CDcbInterpolation::AllocateUncleared<float>(dcb.PixelCount(), 2, what);
    if (map != nullptr)
        ClearBorder(map.get(), dcb.fDirWidth, dcb.fDirHeight, first);
    return map;
}

}  // namespace

void Dcb::UseMapRows(bool use) { gMapRows = use; }

DcbBuffer<float> CDcbInterpolation::DoGradientMap()
{
    if (fImageDir == nullptr)
        return nullptr;
    if (DcbBuffer<float> rows = RowsMap(*this, 3, "DoGradientMap()")) {
        if (Dcb::GradientMapRows512(fImageDir.get(), fDirWidth, fDirHeight, rows.get()))
            return rows;
    }
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoGradientMap()");
    if (map == nullptr || GradientMapRows(*this, map.get()))
        return map;
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    float* out = map.get();
    for (int32_t r = 3; r <= h - 4; ++r) {
        for (int32_t c = 3; c <= w - 4; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int own = ColorAt(r, c);
            double hor, ver;
            if (own == 1) {
                // The colours of the vertical and of the horizontal neighbours.
                const int xv = ColorAt(r + 1, c);
                const int xh = ColorAt(r, c + 1);
                const double g = v.At(0, 0, 1);
                const double estV = v.At(-1, 0, xv) * (g + v.At(-2, 0, 1) + v.At(2, 0, 1) + 1) /
                                    (v.At(-3, 0, xv) + v.At(-1, 0, xv) + v.At(1, 0, xv) + 1);
                const double estH = v.At(0, -1, xh) * (g + v.At(0, -2, 1) + v.At(0, 2, 1) + 1) /
                                    (v.At(0, -3, xh) + v.At(0, -1, xh) + v.At(0, 1, xh) + 1);
                ver = NormDiff(g, estV);
                hor = NormDiff(g, estH);
            } else {
                const double x = v.At(0, 0, own);
                const double estV = x * (v.At(1, 0, 1) + v.At(-1, 0, 1) + v.At(-3, 0, 1) + 1) /
                                    (x + v.At(-2, 0, own) + v.At(2, 0, own) + 1);
                const double estH = x * (v.At(0, 1, 1) + v.At(0, -1, 1) + v.At(0, -3, 1) + 1) /
                                    (x + v.At(0, -2, own) + v.At(0, 2, own) + 1);
                ver = NormDiff(estV, v.At(-1, 0, 1));
                hor = NormDiff(estH, v.At(0, -1, 1));
            }
            out[p * 2] = float(hor);
            out[p * 2 + 1] = float(ver);
        }
    }
    return map;
}

DcbBuffer<float> CDcbInterpolation::DoSecondGradient(DcbBuffer<float> map)
{
    if (map == nullptr)
        return nullptr;
    // Each result reads only inputs at or before its own place, so the map can take its
    // results itself instead of a fresh map being paid for (its pages cleared and faulted
    // in).
    if (Dcb::CandidateVectorWidth() >= 512) {
        Dcb::SecondGradientInPlace512(map.get(), fDirWidth, fDirHeight);
        return map;
    }
    DcbBuffer<float> second = AllocateBuffer<float>(PixelCount(), 2, "DoSecondGradient()");
    if (second == nullptr)
        return nullptr;
    const int32_t w = fDirWidth;
    const float* in = map.get();
    float* out = second.get();
    for (int32_t r = 1; r < fDirHeight; ++r) {
        for (int32_t c = 1; c < w; ++c) {
            const int64_t p = int64_t(r) * w + c;
            out[p * 2] = in[p * 2] - in[(p - w) * 2];
            out[p * 2 + 1] = in[p * 2 + 1] - in[(p - 1) * 2 + 1];
        }
    }
    return second;
}

DcbBuffer<float> CDcbInterpolation::LowpassAbs(DcbBuffer<float>& map, int32_t a, int32_t b)
{
    if (map == nullptr) {
        DebugTrace("LowpassAbs(): input img NULL");
        return nullptr;
    }
    if (fLogLevel > 2)
        DebugTrace("LowpassAbs(%d %d): ", int(a), int(b));
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    // A size below 1 is a window of one sample along that axis.
    const int32_t ha = a > 1 ? a / 2 : 0;
    const int32_t hb = b > 1 ? b / 2 : 0;
    const double count = double(2 * ha + 1) * double(2 * hb + 1);
    // The means can go over the input itself, which spares a fresh map (its pages cleared
    // and faulted in).
    if (Dcb::CandidateVectorWidth() >= 512 && LowpassAbsInPlace(map.get(), w, h, ha, hb, count))
        return std::move(map);
    DcbBuffer<float> out = AllocateBuffer<float>(PixelCount(), 2, "LowpassAbs()");
    // Column sums of |value| over the window's rows, both channels, for one output row.
    DcbBuffer<double> columns = AllocateBuffer<double>(uint64_t(uint32_t(w)), 2, "LowpassAbs()");
    if (out == nullptr || columns == nullptr) {
        DebugTrace("LowpassAbs() Out of memory");
        return nullptr;
    }
    const int64_t n = int64_t(w) * 2;  // both channels of a row, interleaved
    auto columnSums = ColumnAbsSumsPlain;
    auto windowMeans = WindowMeansPlain;
#if defined(__x86_64__)
    if (Dcb::CandidateVectorWidth() >= 512) {
        columnSums = ColumnAbsSums512;
        windowMeans = WindowMeans512;
    }
#endif
    for (int32_t r = hb; r < h - hb; ++r) {
        columnSums(map.get() + (int64_t(r) - hb) * n, n, 2 * hb + 1, columns.get(), n);
        windowMeans(columns.get(), out.get() + int64_t(r) * n, n, ha, count);
    }
    map.reset();
    return out;
}

DcbBuffer<float> CDcbInterpolation::DivGradients(const float* map)
{
    if (map == nullptr)
        return nullptr;
    const uint64_t pixels = PixelCount();
    DcbBuffer<float> ratio = AllocateBuffer<float>(pixels, 1, "DivGradients()");
    if (ratio == nullptr) {
        DebugTrace("DivGradients() Out of memory");
        return nullptr;
    }
    for (uint64_t p = 0; p < pixels; ++p) {
        const double h = std::fabs(double(map[p * 2]));
        const double v = std::fabs(double(map[p * 2 + 1]));
        ratio[p] = float(v != 0 ? h / v : (h + 1) / (v + 1));
    }
    return ratio;
}

DcbBuffer<float> CDcbInterpolation::DoBayerGradient()
{
    if (fImageDir == nullptr)
        return nullptr;
    if (DcbBuffer<float> rows = RowsMap(*this, 1, "DoBayerGradient()")) {
        Dcb::BayerGradientRows512(fImageDir.get(), fDirWidth, fDirHeight, rows.get());
        return rows;
    }
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoBayerGradient()");
    if (map == nullptr) {
        DebugTrace("DoBayerGradient(): out of memory");
        return nullptr;
    }
    if (BayerGradientRows(*this, map.get()))
        return map;
    const int32_t w = fDirWidth;
    for (int32_t r = 1; r <= fDirHeight - 2; ++r) {
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            // The two neighbours on each axis share a colour.
            const int xh = ColorAt(r, c + 1);
            const int xv = ColorAt(r + 1, c);
            map[p * 2] = float(NormDiff(v.At(0, 1, xh), v.At(0, -1, xh)));
            map[p * 2 + 1] = float(NormDiff(v.At(1, 0, xv), v.At(-1, 0, xv)));
        }
    }
    return map;
}

DcbBuffer<float> CDcbInterpolation::DoDiagonalGradient()
{
    if (fImageDir == nullptr)
        return nullptr;
    if (DcbBuffer<float> rows = RowsMap(*this, 2, "DoDiagonalGradient()")) {
        if (Dcb::DiagonalGradientRows512(fImageDir.get(), fDirWidth, fDirHeight, rows.get()))
            return rows;
    }
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoDiagonalGradient()");
    if (map == nullptr) {
        DebugTrace("DoDiagonalGradient(): out of memory");
        return nullptr;
    }
    if (DiagonalGradientRows(*this, map.get()))
        return map;
    const int32_t w = fDirWidth;
    for (int32_t r = 2; r <= fDirHeight - 3; ++r) {
        for (int32_t c = 2; c <= w - 3; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int own = ColorAt(r, c);
            double rising, falling;
            if (own == 1) {
                const double g = v.At(0, 0, 1);
                falling = NormDiff(g, v.At(-1, -1, 1));
                rising = NormDiff(g, v.At(-1, 1, 1));
            } else {
                const int other = 2 - own;
                const double x = v.At(0, 0, own);
                const double est1 = x * (3 * (v.At(1, 1, other) + v.At(-1, -1, other)) + 1) /
                                    (2 * (v.At(-2, -2, own) + x + v.At(2, 2, own)) + 1);
                const double est0 = x * (3 * (v.At(1, -1, other) + v.At(-1, 1, other)) + 1) /
                                    (2 * (x + v.At(2, -2, own) + v.At(-2, 2, own)) + 1);
                falling = NormDiff(est1, v.At(-1, -1, other));
                rising = NormDiff(est0, v.At(-1, 1, other));
            }
            map[p * 2] = float(rising);
            map[p * 2 + 1] = float(falling);
        }
    }
    return map;
}

bool CDcbInterpolation::DoDebugGradients()
{
    if (fImGradH == nullptr || fImGradV == nullptr || fImageDir == nullptr)
        return false;
    if (DebugGradientRows(*this, fImGradH.get(), fImGradV.get()))
        return true;
    const int32_t w = fDirWidth;
    for (int32_t r = 1; r <= fDirHeight - 2; ++r) {
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int xh = ColorAt(r, c + 1);
            const int xv = ColorAt(r + 1, c);
            fImGradH[p * 3 + xh] = float(NormDiff(v.At(0, 1, xh), v.At(0, -1, xh)));
            fImGradV[p * 3 + xv] = float(NormDiff(v.At(1, 0, xv), v.At(-1, 0, xv)));
        }
    }
    return true;
}

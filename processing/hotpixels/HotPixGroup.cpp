#include "processing/hotpixels/HotPixGroup.h"

#include "processing/hotpixels/HotPixStats.h"

#include <emmintrin.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace HotPix {

sGroupParams DefaultGroupParams(bool twin)
{
    sGroupParams p;
    p.twin = twin;
    p.sdFact = twin ? 2.2f : 5.0f;
    p.extraPolFact = twin ? 1.2f : 2.0f;
    p.trivialDiffThr = 655.0f;
    return p;
}

namespace {

// Per-column sums of one row's window: P over the five rows of the row's parity (y - 4, y -
// 2, ..., y + 4), Q over the four others (y - 3, ..., y + 3). Rolling one row down:
// P(y + 1) = Q(y) + row(y + 5) and Q(y + 1) = P(y) - row(y - 4).
struct sColumnSums {
    std::vector<int32_t> p, q;
    std::vector<int64_t> p2, q2;
    void Resize(size_t n)
    {
        p.assign(n, 0);
        q.assign(n, 0);
        p2.assign(n, 0);
        q2.assign(n, 0);
    }
};

void FillColumnSums(const uint16_t* work, int64_t stride, int32_t y, int32_t x0, int32_t n, sColumnSums& cs)
{
    for (int32_t i = 0; i < n; ++i) {
        int32_t p = 0, q = 0;
        int64_t p2 = 0, q2 = 0;
        for (int32_t dy = -4; dy <= 4; ++dy) {
            const int64_t v = work[(y + dy) * stride + x0 + i];
            if ((dy & 1) == 0) {
                p += int32_t(v);
                p2 += v * v;
            } else {
                q += int32_t(v);
                q2 += v * v;
            }
        }
        cs.p[i] = p;
        cs.q[i] = q;
        cs.p2[i] = p2;
        cs.q2[i] = q2;
    }
}

// Rolls the sums of row y to row y + 1: the new P is the old Q plus row y + 5, the new Q the
// old P minus row y - 4. The arrays exchange their roles.
void RollScalar(const uint16_t* add, const uint16_t* sub, int32_t begin, int32_t n, sColumnSums& cs)
{
    for (int32_t i = begin; i < n; ++i) {
        const int64_t a = add[i], s = sub[i];
        const int32_t newP = cs.q[i] + int32_t(a);
        const int64_t newP2 = cs.q2[i] + a * a;
        cs.q[i] = cs.p[i] - int32_t(s);
        cs.q2[i] = cs.p2[i] - s * s;
        cs.p[i] = newP;
        cs.p2[i] = newP2;
    }
}

// The same eight columns at a time: values in 32-bit lanes, squares (which fit 32 bits
// unsigned) widened to 64-bit lanes.
void RollSse2(const uint16_t* add, const uint16_t* sub, int32_t n, sColumnSums& cs)
{
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + i));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + i));
        const __m128i aLo = _mm_unpacklo_epi16(a, zero), aHi = _mm_unpackhi_epi16(a, zero);
        const __m128i sLo = _mm_unpacklo_epi16(s, zero), sHi = _mm_unpackhi_epi16(s, zero);
        // Squares as 32-bit unsigned: low and high halves of the 16 x 16 products.
        const __m128i aSqLoHalf = _mm_mullo_epi16(a, a), aSqHiHalf = _mm_mulhi_epu16(a, a);
        const __m128i sSqLoHalf = _mm_mullo_epi16(s, s), sSqHiHalf = _mm_mulhi_epu16(s, s);
        const __m128i aSq[2] = {_mm_unpacklo_epi16(aSqLoHalf, aSqHiHalf), _mm_unpackhi_epi16(aSqLoHalf, aSqHiHalf)};
        const __m128i sSq[2] = {_mm_unpacklo_epi16(sSqLoHalf, sSqHiHalf), _mm_unpackhi_epi16(sSqLoHalf, sSqHiHalf)};

        __m128i* p = reinterpret_cast<__m128i*>(cs.p.data() + i);
        __m128i* q = reinterpret_cast<__m128i*>(cs.q.data() + i);
        const __m128i p0 = _mm_loadu_si128(p), p1 = _mm_loadu_si128(p + 1);
        const __m128i q0 = _mm_loadu_si128(q), q1 = _mm_loadu_si128(q + 1);
        _mm_storeu_si128(p, _mm_add_epi32(q0, aLo));
        _mm_storeu_si128(p + 1, _mm_add_epi32(q1, aHi));
        _mm_storeu_si128(q, _mm_sub_epi32(p0, sLo));
        _mm_storeu_si128(q + 1, _mm_sub_epi32(p1, sHi));

        __m128i* p2 = reinterpret_cast<__m128i*>(cs.p2.data() + i);
        __m128i* q2 = reinterpret_cast<__m128i*>(cs.q2.data() + i);
        for (int h = 0; h < 2; ++h) {
            const __m128i aSq64[2] = {_mm_unpacklo_epi32(aSq[h], zero), _mm_unpackhi_epi32(aSq[h], zero)};
            const __m128i sSq64[2] = {_mm_unpacklo_epi32(sSq[h], zero), _mm_unpackhi_epi32(sSq[h], zero)};
            for (int k = 0; k < 2; ++k) {
                const int j = 2 * h + k;
                const __m128i oldP = _mm_loadu_si128(p2 + j), oldQ = _mm_loadu_si128(q2 + j);
                _mm_storeu_si128(p2 + j, _mm_add_epi64(oldQ, aSq64[k]));
                _mm_storeu_si128(q2 + j, _mm_sub_epi64(oldP, sSq64[k]));
            }
        }
    }
    RollScalar(add, sub, i, n, cs);
}

// Window sums of the colours: even and odd columns of P and Q over the twelve columns of
// the window.
struct sWindowSums {
    int64_t evenP = 0, evenQ = 0, oddP = 0, oddQ = 0;
    int64_t evenP2 = 0, evenQ2 = 0, oddP2 = 0, oddQ2 = 0;
    void Add(const sColumnSums& cs, int32_t i, int32_t sign)
    {
        if ((i & 1) == 0) {
            evenP += sign * cs.p[i], evenQ += sign * cs.q[i];
            evenP2 += sign * cs.p2[i], evenQ2 += sign * cs.q2[i];
        } else {
            oddP += sign * cs.p[i], oddQ += sign * cs.q[i];
            oddP2 += sign * cs.p2[i], oddQ2 += sign * cs.q2[i];
        }
    }
};

uint16_t ToU16(double v)
{
    if (v > 65535.0)
        return 65535;
    if (v < 0)
        return 0;
    return uint16_t(v);
}

double Sd(double variance)
{
    return variance < 0 ? 0.0 : std::sqrt(variance);
}

// One group: the four outputs from the work image and the window sums.
void DecideGroup(const uint16_t* w, int64_t s, bool evenRow, const sWindowSums& ws, const sGroupParams& prm,
                 uint16_t* out, sGroupCounts& counts)
{
    // The colours of the window (column index parity is that of the image column, since the
    // sums start at an even column).
    const int64_t SA = evenRow ? ws.evenP : ws.oddP, QA = evenRow ? ws.evenP2 : ws.oddP2;
    const int64_t SG = evenRow ? ws.evenQ + ws.oddP : ws.oddQ + ws.evenP;
    const int64_t QG = evenRow ? ws.evenQ2 + ws.oddP2 : ws.oddQ2 + ws.evenP2;
    const int64_t SC = evenRow ? ws.oddQ : ws.evenQ, QC = evenRow ? ws.oddQ2 : ws.evenQ2;

    const int aOff = evenRow ? 0 : 1;  // offset of the A pixel within each pair
    const int gOff = 1 - aOff;
    // Means and variances from the exact sums, each pixel's own value left out of its
    // colour's; the counts are fixed, so their reciprocals are taken once.
    constexpr double kInv29 = 1.0 / 29.0, kInv53 = 1.0 / 53.0, kInv24 = 1.0 / 24.0;
    double mA[2], varA[2], mG[2], varG[2];
    const double mC = double(SC) * kInv24;
    const double varC = double(QC) * kInv24 - mC * mC;
    for (int p = 0; p < 2; ++p) {
        const int64_t a = w[2 * p + aOff], g = w[2 * p + gOff];
        mA[p] = double(SA - a) * kInv29;
        varA[p] = double(QA - a * a) * kInv29 - mA[p] * mA[p];
        mG[p] = double(SG - g) * kInv53;
        varG[p] = double(QG - g * g) * kInv53 - mG[p] * mG[p];
    }
    const double trivial = prm.trivialDiffThr, sdFact = prm.sdFact, epf = prm.extraPolFact;
    // The largest SD is the root of the largest variance (the root is monotone and exact
    // to the last bit), so the common threshold takes one root.
    const double commonT =
        prm.twin ? 0.0 : std::max(trivial, sdFact * Sd(std::max({varA[0], varG[0], varA[1], varG[1], varC})));
    // The colour ratios of a pair, needed only where a prediction is made.
    double rGA[2] = {0, 0}, rGC[2] = {0, 0};
    bool haveRatios[2] = {false, false};

    for (int i = 0; i < 4; ++i) {
        const uint16_t* c = w + i;
        const uint16_t value = *c;
        const int p = i >> 1;
        const bool isA = (i & 1) == aOff;
        const double m = isA ? mA[p] : mG[p];
        const double t = prm.twin ? std::max(trivial, sdFact * Sd(isA ? varA[p] : varG[p])) : commonT;
        const uint16_t lower = ToU16(m - t);
        bool replace = value < lower;
        // upper = max(P, m + t) and the 16-bit bound is monotone, so a pixel not above m + t
        // needs no prediction.
        if (!replace && value > ToU16(m + t)) {
            if (!haveRatios[p]) {
                rGA[p] = (mG[p] + 1) / (mA[p] + 1);
                rGC[p] = (mG[p] + 1) / (mC + 1);
                haveRatios[p] = true;
            }
            // Scale factors of the near neighbours to c's colour: orthogonal, then diagonal
            // (for a green pixel: horizontal, vertical, diagonal).
            double e[8];
            // Directions: left, right, up, down, up-left, down-right, up-right, down-left;
            // opposite directions are neighbours in this list.
            static const int kDy[8] = {0, 0, -1, 1, -1, 1, -1, 1};
            static const int kDx[8] = {-1, 1, 0, 0, -1, 1, 1, -1};
            for (int d = 0; d < 8; ++d) {
                const int64_t step = kDy[d] * s + kDx[d];
                const double nearV = c[step];
                const double farV = c[2 * step];
                double scaled;
                if (isA)
                    scaled = d < 4 ? nearV / rGA[p] : nearV / (rGA[p] / rGC[p]);
                else if (d < 2)
                    scaled = nearV * rGA[p];
                else if (d < 4)
                    scaled = nearV * rGC[p];
                else
                    scaled = nearV;
                e[d] = (scaled - farV) * epf + scaled;
            }
            double P;
            if (prm.twin) {
                P = std::min(e[0], e[1]);
                for (int l = 1; l < 4; ++l)
                    P = std::max(P, std::min(e[2 * l], e[2 * l + 1]));
            } else {
                P = *std::max_element(e, e + 8);
            }
            replace = value > ToU16(std::max(P, m + t));
        }
        if (replace) {
            out[i] = Median5(c[0], c[-2], c[2], c[-2 * s], c[2 * s]);
            const int counter = evenRow ? (isA ? 0 : 1) : (isA ? 3 : 2);
            counts.n[counter] += 1;
        } else {
            out[i] = value;
        }
    }
}

void GroupBand(const uint16_t* work, int64_t stride, int32_t rowBegin, int32_t rowEnd, int32_t colBegin,
               int32_t colEnd, const sGroupParams& prm, uint16_t* out, int64_t outStride, eGroupPath path,
               sGroupCounts& counts)
{
    if (rowBegin >= rowEnd || colBegin >= colEnd)
        return;
    // Columns colBegin - 4 .. colEnd + 3; index i is column colBegin - 4 + i (even for even i).
    const int32_t x0 = colBegin - 4;
    const int32_t n = colEnd - colBegin + 8;
    sColumnSums cs;
    cs.Resize(size_t(n));
    FillColumnSums(work, stride, rowBegin, x0, n, cs);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        if (y > rowBegin) {
            const uint16_t* add = work + (y + 4) * stride + x0;
            const uint16_t* sub = work + (y - 5) * stride + x0;
            if (path == eGroupPath::kSse2)
                RollSse2(add, sub, n, cs);
            else
                RollScalar(add, sub, 0, n, cs);
        }
        const bool evenRow = (y & 1) == 0;
        sWindowSums ws;
        for (int32_t i = 0; i < 12; ++i)
            ws.Add(cs, i, 1);
        for (int32_t x = colBegin; x < colEnd; x += 4) {
            const int32_t i = x - x0;  // window columns i - 4 + 4 = x - 4 .. x + 7
            if (x > colBegin) {
                for (int32_t k = 0; k < 4; ++k) {
                    ws.Add(cs, i - 8 + k, -1);
                    ws.Add(cs, i + 4 + k, 1);
                }
            }
            DecideGroup(work + y * stride + x, stride, evenRow, ws, prm, out + y * outStride + x, counts);
        }
    }
}

}  // namespace

sGroupCounts HotPixGroupRows(const uint16_t* work, int32_t workStride, int32_t rowBegin, int32_t rowEnd,
                             int32_t colBegin, int32_t colEnd, const sGroupParams& params, uint16_t* out,
                             int32_t outStride, int32_t threads, eGroupPath path)
{
    sGroupCounts total;
    if (work == nullptr || out == nullptr || rowBegin >= rowEnd || colBegin >= colEnd)
        return total;
    const int32_t rows = rowEnd - rowBegin;
    threads = std::clamp(threads, 1, rows);
    if (threads == 1) {
        GroupBand(work, workStride, rowBegin, rowEnd, colBegin, colEnd, params, out, outStride, path, total);
        return total;
    }
    std::vector<sGroupCounts> bandCounts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads));
    for (int32_t b = 0; b < threads; ++b) {
        const int32_t begin = rowBegin + int32_t(int64_t(rows) * b / threads);
        const int32_t end = rowBegin + int32_t(int64_t(rows) * (b + 1) / threads);
        workers.emplace_back([=, &params, &bandCounts] {
            pthread_setname_np(pthread_self(), "HotPixBand");
            GroupBand(work, workStride, begin, end, colBegin, colEnd, params, out, outStride, path,
                      bandCounts[size_t(b)]);
        });
    }
    for (std::thread& t : workers)
        t.join();
    for (const sGroupCounts& c : bandCounts)
        for (int k = 0; k < 4; ++k)
            total.n[k] += c.n[k];
    return total;
}

}  // namespace HotPix

#include "processing/demosaic_interp/GradientInterpolate.h"

#include "core/image/IIRFilter.h"
#include "core/image/RowFilters.h"
#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GradientInterpolatePrivate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t kAllDirections = 0x08FF;

/// The difference planes, in the order of fDifferences: of the prefiltered plane P to the
/// sample left, above, above left and above right; of the mosaic Q to the sample two left, two
/// above, above left, above right, two above and two left, two above and two right. Each row
/// of a plane holds its even columns, then its odd ones (column c at (c & 1) W / 2 + c / 2), so
/// that the sites of one colour, two columns apart, read a run of adjacent values.
enum { kPH, kPV, kPD, kPX, kQH2, kQV2, kQD1, kQX1, kQD2, kQX2, kDifferencePlanes };

int32_t RoundUp8(int32_t v) { return (std::max(v, 0) + 7) / 8 * 8; }

/// Adds 0.5 with the sign of v and truncates.
int32_t RoundHalfAway(double v) { return int32_t(v < 0 ? v - 0.5 : v + 0.5); }

/// A zero-filled plane (with cleared false, one of any contents), or null when it cannot be
/// allocated (IsValid reports it).
template <class T>
CGradientInterpolate::Plane<T> NewPlane(size_t n, bool cleared = true)
{
    return planeblocks::NewPlane<T>(n, cleared);
}

/// Set bits of a byte (the base instruction set has no population count; the library call
/// costs more than the lookup).
constexpr struct sBitCounts {
    uint8_t n[256] = {};
    constexpr sBitCounts()
    {
        for (int v = 1; v < 256; ++v)
            n[v] = uint8_t(n[v >> 1] + (v & 1));
    }
} kBitCounts;

uint16_t Word(uint32_t bits)
{
    const int32_t n = kBitCounts.n[bits & 0xFF];
    return n == 0 ? kAllDirections : uint16_t((bits & 0xFF) | uint32_t(n) << 8);
}

int32_t Cap(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, 65534)); }

/// 1 / n for the counts of chosen directions 1 to 8.
constexpr double kCountInverse[9] = {0, 1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8};

/// Cap(sum / n) for a sum of 0 or more and a count n of 1 to 8, without a division: every
/// quotient of 65535 or more caps alike, so the sum is first held to 65535 n, and a quotient
/// below 2^17 by a divisor below 2^16 comes exactly from the reciprocal (TruncatedQuotient).
int32_t CappedMean(int64_t sum, int32_t n)
{
    const int64_t held = std::min<int64_t>(sum, int64_t(65535) * n);
    return Cap(gradientrefine::TruncatedQuotient(double(held), kCountInverse[n]));
}


int64_t PairWeight(int32_t x, int32_t y) { return (std::abs(x - y) >> 2) + 1; }

/// gc (w(g2, gc) x1 + w(g1, gc) x2) / (w(g2, gc) g1 + w(g1, gc) g2); false when the
/// denominator is 0.
bool RatioEstimate(int32_t gc, int32_t x1, int32_t g1, int32_t x2, int32_t g2, int64_t& out)
{
    const int64_t w2 = PairWeight(g2, gc);
    const int64_t w1 = PairWeight(g1, gc);
    const int64_t den = w2 * g1 + w1 * g2;
    if (den == 0)
        return false;
    // The numerator stays below 2^48 and the denominator below 2^32: the double quotient
    // truncates to the integer one, at a fraction of the cost of a 64-bit division.
    out = int64_t(double(int64_t(gc) * (w2 * x1 + w1 * x2)) / double(den));
    return true;
}

/// A pair of neighbours (indices into a four-neighbour list) and the directions that
/// interpolate from it.
struct sPair {
    int a, b;
    uint32_t directions;
};

/// The mean of the pair estimates over the chosen directions of word; the fallback when no
/// pair was usable. Each pair is estimated once and counted for every chosen direction that
/// uses it (the sums are of integers, so the order does not change them).
template <size_t N>
int32_t MeanOverPairs(uint16_t word, const sPair (&pairs)[N], const int32_t x[4], const int32_t g[4], int32_t gc,
                      int32_t fallback)
{
    int64_t sum = 0;
    int32_t n = 0;
    for (const sPair& p : pairs) {
        const int32_t c = kBitCounts.n[word & p.directions];
        int64_t e = 0;
        if (c != 0 && RatioEstimate(gc, x[p.a], g[p.a], x[p.b], g[p.b], e)) {
            sum += c * e;
            n += c;
        }
    }
    // The estimates are quotients of numbers of 0 or more, so the sum is too.
    return n == 0 ? Cap(fallback) : CappedMean(sum, n);
}

/// MeanOverPairs for two colours x and y over the same greens, which share the weights and
/// denominators.
template <size_t N>
void MeanOverPairs2(uint16_t word, const sPair (&pairs)[N], const int32_t x[4], const int32_t y[4],
                    const int32_t g[4], int32_t gc, int32_t fallbackX, int32_t fallbackY, int32_t& outX,
                    int32_t& outY)
{
    int64_t sumX = 0, sumY = 0;
    int32_t n = 0;
    for (const sPair& p : pairs) {
        const int32_t c = kBitCounts.n[word & p.directions];
        if (c == 0)
            continue;
        const int32_t g1 = g[p.a], g2 = g[p.b];
        const int64_t w2 = PairWeight(g2, gc);
        const int64_t w1 = PairWeight(g1, gc);
        const int64_t den = w2 * g1 + w1 * g2;
        if (den == 0)
            continue;
        const double d = double(den);
        sumX += c * int64_t(double(int64_t(gc) * (w2 * x[p.a] + w1 * x[p.b])) / d);
        sumY += c * int64_t(double(int64_t(gc) * (w2 * y[p.a] + w1 * y[p.b])) / d);
        n += c;
    }
    // As in MeanOverPairs.
    outX = n == 0 ? Cap(fallbackX) : CappedMean(sumX, n);
    outY = n == 0 ? Cap(fallbackY) : CappedMean(sumY, n);
}

}  // namespace

CGradientInterpolate::CGradientInterpolate(int32_t width, int32_t height, int32_t darkLevel, double thresholdScale,
                                           sOutputPlanesOnly)
    : fWidth(RoundUp8(width)), fHeight(RoundUp8(height)), fAllPlanes(false)
{
    if (thresholdScale == 0) {
        fDarkLevel = uint16_t(std::clamp(darkLevel, 1, 100));
        fThresholdFloor = 50;
        fThresholdFloor2 = 400;
    } else {
        const double s = 1 / thresholdScale;
        fDarkLevel = uint16_t(std::clamp(RoundHalfAway(darkLevel * s), 1, 100));
        fThresholdFloor = int16_t(std::clamp(std::max(32, RoundHalfAway(50 * s)), -32768, 32767));
        fThresholdFloor2 = int16_t(std::clamp(RoundHalfAway(400 * s), -32768, 32767));
    }
    const size_t n = size_t(fWidth) * size_t(fHeight);
    fLuminance = NewPlane<uint16_t>(n);
    fChromaR = NewPlane<int16_t>(n);
    fChromaB = NewPlane<int16_t>(n);
    fBayerFilt1 = NewPlane<uint16_t>(n);
    fBayerFilt2 = NewPlane<int16_t>(n);
    fDirections = NewPlane<uint16_t>(n);
    fPassLum = NewPlane<uint16_t>(n);
    fPassChromaR = NewPlane<int16_t>(n);
    fPassChromaB = NewPlane<int16_t>(n);
}

CGradientInterpolate::CGradientInterpolate(int32_t width, int32_t height, int32_t darkLevel, double thresholdScale)
    : CGradientInterpolate(width, height, darkLevel, thresholdScale, sOutputPlanesOnly{})
{
    fAllPlanes = true;
    const size_t n = size_t(fWidth) * size_t(fHeight);
    // Planes a pass reads only where an earlier pass of the same tile wrote them come as they
    // are: the smoothed luminance (the recursive filter writes it whole), the gains (written
    // at every site two rows and columns from the border, where the colour sites read them),
    // the filtered luminance and chroma (rows 1 to h - 2 whole; the refinement reads rows and
    // columns 11 to size - 12, and with the colour filter the chroma is filtered whole) and the
    // colour planes (the green plane copied from the mosaic's rows; red and blue set at every
    // sample of rows and columns 4 to size - 5, beyond all their reads). The others are read
    // at samples no pass writes (the ratios' and the edge mask's frame) and start zero-filled.
    fSmoothLum = NewPlane<uint16_t>(n, false);
    fWeightH = NewPlane<float>(n);
    fWeightV = NewPlane<float>(n);
    fGain = NewPlane<float>(n, false);
    fEdgeMask = NewPlane<uint16_t>(n);
    fLumFilt = NewPlane<uint16_t>(n, false);
    fChromaRFilt = NewPlane<int16_t>(n, false);
    fChromaBFilt = NewPlane<int16_t>(n, false);
    fRed = NewPlane<uint16_t>(n, false);
    fGreen = NewPlane<uint16_t>(n, false);
    fBlue = NewPlane<uint16_t>(n, false);
    // Not cleared: each pass writes the part it reads.
    fDifferences.reset(new (std::nothrow) uint16_t[n * kDifferencePlanes]);
}

CGradientInterpolate::~CGradientInterpolate() = default;

bool CGradientInterpolate::IsValid()
{
    const bool outputs = fWidth > 0 && fHeight > 0 && fLuminance && fChromaR && fChromaB && fBayerFilt1 &&
                         fBayerFilt2 && fDirections && fPassLum && fPassChromaR && fPassChromaB;
    return outputs && (!fAllPlanes || (fSmoothLum && fWeightH && fWeightV && fGain && fEdgeMask && fLumFilt &&
                                       fChromaRFilt && fChromaBFilt && fRed && fGreen && fBlue && fDifferences));
}

void CGradientInterpolate::Interpolate(const uint16_t* mosaic, int32_t width, int32_t height)
{
    const int32_t w = std::min(RoundUp8(width), fWidth);
    const int32_t h = std::min(RoundUp8(height), fHeight);
    if (mosaic == nullptr || w < 8 || h < 8 || !IsValid())
        return;
    fPassFlags = kPassAll;
    GradientPass(mosaic, w, h);
    RefinePass(w, h);
}

const uint16_t* CGradientInterpolate::GetLuminance() { return fUnrefined ? fPassLum.get() : fLuminance.get(); }
const int16_t* CGradientInterpolate::GetChromaRed() { return fUnrefined ? fPassChromaR.get() : fChromaR.get(); }
const int16_t* CGradientInterpolate::GetChromaBlue() { return fUnrefined ? fPassChromaB.get() : fChromaB.get(); }
int32_t CGradientInterpolate::GetMargin() { return GetInterpolationMargin(fColorFilter); }

float CGradientInterpolate::GreenRatio(int32_t g0, int32_t gm, int32_t gp, int32_t cm, int32_t cp, int32_t darkLevel)
{
    if (std::min({g0, gm, gp}) < darkLevel)
        return 1.0f;
    const float G0 = float(g0), Gm = float(gm), Gp = float(gp), Cm = float(cm), Cp = float(cp);
    const float l = std::fabs(Gm - G0) / (Gm + G0 + 1);
    const float m = std::fabs(Cp - Cm) / (Cm + Cp + 1);
    const float o = std::fabs(Gp - G0) / (G0 + Gp + 1);
    const float r = l + m + o;
    const float t = 2 * Cp / (G0 + Gp + 1);
    const float v = 2 * Cm / (Gm + G0 + 1);
    const float c = (Cm + Cp) / (2 * G0 + 1);
    float s;
    if (r <= 0.05f)
        s = c + v + t;
    else
        s = (r - m) * 3 * c / (2 * r) + (r - l) * 3 * v / (2 * r) + (r - o) * 3 * t / (2 * r);
    return s == 0 ? 0.0f : 3 / s;
}

namespace {

/// |a[k] - b[k]| of count values.
template <class T>
void DifferenceRow(const T* __restrict a, const T* __restrict b, int32_t count, uint16_t* __restrict out)
{
    for (int32_t k = 0; k < count; ++k)
        out[k] = uint16_t(std::abs(int32_t(a[k]) - int32_t(b[k])));
}

/// A row's even samples, then its odd ones (half of each).
template <class T>
void SplitRow(const T* __restrict row, int32_t half, T* __restrict split)
{
    for (int32_t k = 0; k < half; ++k) {
        split[k] = row[2 * k];
        split[half + k] = row[2 * k + 1];
    }
}

}  // namespace

void CGradientInterpolate::DifferencePlanes(const uint16_t* mosaic, int32_t w, int32_t h)
{
    // Rows and columns 2 to size - 3: at even columns c = 2 k and odd ones c = 2 k + 1, k from
    // 1 to w / 2 - 2, from the rows y, y - 1 and y - 2 of P and Q split into their even (e) and
    // odd (o) samples (a ring of three).
    const int64_t W = fWidth;
    const int32_t half = int32_t(W / 2), count = w / 2 - 2;
    if (count <= 0)
        return;
    const size_t n = size_t(W) * size_t(fHeight);
    std::vector<int16_t> splitP(size_t(3) * size_t(W));
    std::vector<uint16_t> splitQ(size_t(3) * size_t(W));
    auto rowP = [&](int32_t r) { return splitP.data() + size_t(r % 3) * size_t(W); };
    auto rowQ = [&](int32_t r) { return splitQ.data() + size_t(r % 3) * size_t(W); };
    for (int32_t r = 0; r < 2; ++r) {
        SplitRow(fBayerFilt2.get() + r * W, half, rowP(r));
        SplitRow(mosaic + r * W, half, rowQ(r));
    }
    for (int32_t y = 2; y < h - 2; ++y) {
        SplitRow(fBayerFilt2.get() + y * W, half, rowP(y));
        SplitRow(mosaic + y * W, half, rowQ(y));
        // From sample 1 of each half; the other parity's half starts half later.
        const int16_t* pe = rowP(y) + 1;
        const int16_t* po = pe + half;
        const int16_t* pe1 = rowP(y - 1) + 1;
        const int16_t* po1 = pe1 + half;
        const uint16_t* qe = rowQ(y) + 1;
        const uint16_t* qo = qe + half;
        const uint16_t* qe1 = rowQ(y - 1) + 1;
        const uint16_t* qo1 = qe1 + half;
        const uint16_t* qe2 = rowQ(y - 2) + 1;
        const uint16_t* qo2 = qe2 + half;
        uint16_t* plane[kDifferencePlanes];
        for (int k = 0; k < kDifferencePlanes; ++k)
            plane[k] = fDifferences.get() + size_t(k) * n + size_t(y) * size_t(W) + 1;
        auto both = [&](int k) { return plane[k] + half; };
        // Even columns.
        DifferenceRow(pe, po - 1, count, plane[kPH]);
        DifferenceRow(pe, pe1, count, plane[kPV]);
        DifferenceRow(pe, po1 - 1, count, plane[kPD]);
        DifferenceRow(pe, po1, count, plane[kPX]);
        DifferenceRow(qe, qe - 1, count, plane[kQH2]);
        DifferenceRow(qe, qe2, count, plane[kQV2]);
        DifferenceRow(qe, qo1 - 1, count, plane[kQD1]);
        DifferenceRow(qe, qo1, count, plane[kQX1]);
        DifferenceRow(qe, qe2 - 1, count, plane[kQD2]);
        DifferenceRow(qe, qe2 + 1, count, plane[kQX2]);
        // Odd columns.
        DifferenceRow(po, pe, count, both(kPH));
        DifferenceRow(po, po1, count, both(kPV));
        DifferenceRow(po, pe1, count, both(kPD));
        DifferenceRow(po, pe1 + 1, count, both(kPX));
        DifferenceRow(qo, qo - 1, count, both(kQH2));
        DifferenceRow(qo, qo2, count, both(kQV2));
        DifferenceRow(qo, qe1, count, both(kQD1));
        DifferenceRow(qo, qe1 + 1, count, both(kQX1));
        DifferenceRow(qo, qo2 - 1, count, both(kQD2));
        DifferenceRow(qo, qo2 + 1, count, both(kQX2));
    }
}

namespace {

/// Sites of a row whose gradients GradientsRow takes at a time: each of the sixteen sums
/// has a row of this many values in its output.
constexpr size_t kRowSites = 256;

/// floor(v / 2) of a small integer of either sign.
constexpr int FloorHalf(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

/// SiteGradients for count (at most kRowSites) sites two columns apart, the first at column
/// 2 k0 + kParity of the row whose first difference plane's row starts at base (planes n
/// apart, rows W apart, split by column parity), from the difference planes: the same sums of
/// the same terms (each is SiteGradients' difference of the same two samples, read at the one
/// of them that is lower or, in a row, further right), a row of kRowSites values for each sum
/// after the other in out. (The rows' fixed length tells the compiler they do not overlap,
/// and the loop vectorises.)
template <bool kGreenSite, int kParity>
void GradientSumsRow(const uint16_t* __restrict base, size_t n, int64_t W, int32_t k0, int32_t count,
                     int32_t* __restrict out)
{
    const int64_t half = W / 2;
    base += k0;
    const uint16_t* PH = base + size_t(kPH) * n;
    const uint16_t* PV = base + size_t(kPV) * n;
    const uint16_t* PD = base + size_t(kPD) * n;
    const uint16_t* PX = base + size_t(kPX) * n;
    const uint16_t* QH2 = base + size_t(kQH2) * n;
    const uint16_t* QV2 = base + size_t(kQV2) * n;
    const uint16_t* QD1 = base + size_t(kQD1) * n;
    const uint16_t* QX1 = base + size_t(kQX1) * n;
    const uint16_t* QD2 = base + size_t(kQD2) * n;
    const uint16_t* QX2 = base + size_t(kQX2) * n;
    auto a = [out](int d) { return out + size_t(d) * kRowSites; };
    auto b = [out](int d) { return out + size_t(8 + d) * kRowSites; };
    for (int32_t k = 0; k < count; ++k) {
        // Column 2 (k0 + k) + kParity + dx of row dy.
        auto T = [&](const uint16_t* P, int dx, int dy) {
            return int32_t(P[k + dy * W + ((kParity + dx) & 1) * half + FloorHalf(kParity + dx)]);
        };
        const int32_t H = T(PH, 0, 0) + T(PH, 1, 0) + ((T(PH, 0, -1) + T(PH, 1, -1) + T(PH, 0, 1) + T(PH, 1, 1)) >> 1);
        const int32_t V = T(PV, 0, 0) + T(PV, 0, 1) + ((T(PV, -1, 0) + T(PV, -1, 1) + T(PV, 1, 0) + T(PV, 1, 1)) >> 1);
        const int32_t D = T(PD, 0, 0) + T(PD, 1, 1) + T(PD, 1, 0) + T(PD, 0, 1);
        const int32_t X = T(PX, 0, 0) + T(PX, -1, 1) + T(PX, -1, 0) + T(PX, 0, 1);
        a(0)[k] = (V + T(PV, 0, -1) + ((T(PV, -1, -1) + T(PV, 1, -1)) >> 1)) >> 2;
        a(1)[k] = (H + T(PH, 2, 0) + ((T(PH, 2, -1) + T(PH, 2, 1)) >> 1)) >> 2;
        a(2)[k] = (V + T(PV, 0, 2) + ((T(PV, -1, 2) + T(PV, 1, 2)) >> 1)) >> 2;
        a(3)[k] = (H + T(PH, -1, 0) + ((T(PH, -1, -1) + T(PH, -1, 1)) >> 1)) >> 2;
        a(4)[k] = (X + T(PX, 1, -1) + ((T(PX, 0, -1) + T(PX, 1, 0)) >> 1)) >> 2;
        a(5)[k] = (D + T(PD, 2, 2) + ((T(PD, 2, 1) + T(PD, 1, 2)) >> 1)) >> 2;
        a(6)[k] = (X + T(PX, -2, 2) + ((T(PX, -2, 1) + T(PX, -1, 2)) >> 1)) >> 2;
        a(7)[k] = (D + T(PD, -1, -1) + ((T(PD, 0, -1) + T(PD, -1, 0)) >> 1)) >> 2;
        const int32_t Vm = T(QV2, 0, 1) + ((T(QV2, 1, 1) + T(QV2, -1, 1)) >> 1);
        const int32_t Hm = T(QH2, 1, 0) + ((T(QH2, 1, -1) + T(QH2, 1, 1)) >> 1);
        b(0)[k] = (Vm + T(QV2, 0, 0) + ((T(QV2, 1, 0) + T(QV2, -1, 0)) >> 1)) >> 3;
        b(1)[k] = (Hm + T(QH2, 2, 0) + ((T(QH2, 2, 1) + T(QH2, 2, -1)) >> 1)) >> 3;
        b(2)[k] = (Vm + T(QV2, 0, 2) + ((T(QV2, 1, 2) + T(QV2, -1, 2)) >> 1)) >> 3;
        b(3)[k] = (Hm + T(QH2, 0, 0) + ((T(QH2, 0, 1) + T(QH2, 0, -1)) >> 1)) >> 3;
        if constexpr (!kGreenSite) {
            const int32_t Xm = T(QX1, 0, 1) + T(QX1, -1, 0) + T(QX2, -1, 1);
            const int32_t Dm = T(QD1, 1, 0) + T(QD1, 0, 1) + T(QD2, 1, 1);
            b(4)[k] = (Xm + T(QX2, 0, 0) + T(QX1, 0, -1) + T(QX1, 1, 0)) >> 3;
            b(5)[k] = (Dm + T(QD2, 2, 2) + T(QD1, 2, 1) + T(QD1, 1, 2)) >> 3;
            b(6)[k] = (Xm + T(QX2, -2, 2) + T(QX1, -2, 1) + T(QX1, -1, 2)) >> 3;
            b(7)[k] = (Dm + T(QD2, 0, 0) + T(QD1, 0, -1) + T(QD1, -1, 0)) >> 3;
        } else {
            b(4)[k] = (T(QX2, -1, 1) + T(QX2, -1, 0) + T(QX2, 0, 0) + T(QX2, 0, 1)) >> 3;
            b(5)[k] = (T(QD2, 1, 1) + T(QD2, 1, 2) + T(QD2, 2, 2) + T(QD2, 2, 1)) >> 3;
            b(6)[k] = (T(QX2, -1, 1) + T(QX2, -1, 2) + T(QX2, -2, 2) + T(QX2, -2, 1)) >> 3;
            b(7)[k] = (T(QD2, 1, 1) + T(QD2, 1, 0) + T(QD2, 0, 0) + T(QD2, 0, 1)) >> 3;
        }
    }
}

/// The chosen directions of count sites whose sums GradientSumsRow wrote: those with a < T_A
/// and b < T_B (for green sites, when there are none, those with a < T_A), written without
/// branches so that the loop vectorises.
void ChooseDirectionsRow(const int32_t* __restrict sums, int32_t count, int32_t floorA, int32_t floorB,
                         bool greenSite, uint32_t* __restrict bits)
{
    const uint32_t fallback = greenSite ? 0xFFFFFFFFu : 0u;
    for (int32_t k = 0; k < count; ++k) {
        int32_t a[8], b[8];
        for (int d = 0; d < 8; ++d) {
            a[d] = sums[size_t(d) * kRowSites + size_t(k)];
            b[d] = sums[size_t(8 + d) * kRowSites + size_t(k)];
        }
        int32_t minA = a[0], maxA = a[0], minB = b[0], maxB = b[0];
        for (int d = 1; d < 8; ++d) {
            minA = std::min(minA, a[d]);
            maxA = std::max(maxA, a[d]);
            minB = std::min(minB, b[d]);
            maxB = std::max(maxB, b[d]);
        }
        const int32_t dA = (maxA >> 1) - (minA >> 1);
        const int32_t tA = std::max(3 * (minA >> 1) - (dA >> 4) + (dA >> 2) + 8, floorA);
        const int32_t tB = std::max((maxB >> 1) + 2 * (minB >> 1) + 8, floorB);
        uint32_t both = 0, belowA = 0;
        for (int d = 0; d < 8; ++d) {
            const uint32_t inA = uint32_t(a[d] < tA);
            belowA |= inA << d;
            both |= (inA & uint32_t(b[d] < tB)) << d;
        }
        // Green sites fall back to the directions below the first threshold alone.
        const uint32_t none = uint32_t(both == 0) * 0xFFFFFFFFu;
        bits[k] = both | (belowA & none & fallback);
    }
}

}  // namespace

void CGradientInterpolate::GradientsRow(int32_t y, int32_t first, int32_t count, bool greenSite, int32_t* out,
                                        uint32_t* bits) const
{
    const size_t n = size_t(fWidth) * size_t(fHeight);
    const uint16_t* base = fDifferences.get() + size_t(y) * size_t(fWidth);
    const int32_t k0 = first >> 1;
    if (greenSite)
        (first & 1) != 0 ? GradientSumsRow<true, 1>(base, n, fWidth, k0, count, out)
                         : GradientSumsRow<true, 0>(base, n, fWidth, k0, count, out);
    else
        (first & 1) != 0 ? GradientSumsRow<false, 1>(base, n, fWidth, k0, count, out)
                         : GradientSumsRow<false, 0>(base, n, fWidth, k0, count, out);
    ChooseDirectionsRow(out, count, fThresholdFloor, fThresholdFloor2, greenSite, bits);
}

namespace {

/// The rows a row of colour sites reads, each from the first site's column, the sites one
/// value apart (rows split by column parity): the sites' samples and their diagonal
/// neighbours in the mosaic, the ratios of the greens above, below, left and right of them,
/// and the gains at the sites, at their diagonal neighbours and two away diagonally.
struct sGreenRows {
    const uint16_t *centre, *upLeft, *upRight, *downLeft, *downRight;
    const float *up, *down, *left, *right;
    const float *gain, *gainUpLeft, *gainUpRight, *gainDownLeft, *gainDownRight;
    const float *gain2UpLeft, *gain2UpRight, *gain2DownLeft, *gain2DownRight;
};

/// The mean of the middle two of the four values a[k], b[k], c[k] and d[k] of count sites:
/// with the smaller and larger of each pair, the middle two are the larger of the smaller
/// ones and the smaller of the larger ones, the values a sort would put second and third
/// (the ratios are never NaN: GreenRatio returns 1, 0 or 3 / s of a finite positive s).
void MiddleMeanRow(const float* __restrict a, const float* __restrict b, const float* __restrict c,
                   const float* __restrict d, int32_t count, float* __restrict out)
{
    for (int32_t k = 0; k < count; ++k) {
        const float second = std::max(std::min(a[k], b[k]), std::min(c[k], d[k]));
        const float third = std::min(std::max(a[k], b[k]), std::max(c[k], d[k]));
        out[k] = (second + third) / 2;
    }
}

/// v held into the range of a, b and 1.
inline float Clamp3(float v, float a, float b)
{
    const float lo = std::min(std::min(a, b), 1.0f);
    const float hi = std::max(std::max(a, b), 1.0f);
    return std::clamp(v, lo, hi);
}

/// The eight directional green estimates of count colour sites, a row of kRowSites values
/// for each direction after the other in est: N, E, S, W from the site's sample times the
/// ratio of the green on that side; the diagonals from the mean of the neighbour's sample
/// times its gain (held into the range of the gains beside it) and the site's sample times
/// its gain (held into the range of the gains two away along that diagonal, where the
/// neighbours across the other diagonal do not both lie near their mean). Every choice is
/// a select of bits, so that the loop vectorises; the float operations are those of one site
/// at a time, in the same order.
void GreenEstimatesRow(const sGreenRows& r, int32_t count, int32_t* __restrict est)
{
    using gradientratios::SelectBits;
    for (int32_t k = 0; k < count; ++k) {
        const float C = float(r.centre[k]);
        est[0 * kRowSites + size_t(k)] = int32_t(C * r.up[k]);
        est[1 * kRowSites + size_t(k)] = int32_t(C * r.right[k]);
        est[2 * kRowSites + size_t(k)] = int32_t(C * r.down[k]);
        est[3 * kRowSites + size_t(k)] = int32_t(C * r.left[k]);
        const float g0 = r.gain[k];
        const int32_t NE = r.upRight[k], SW = r.downLeft[k], SE = r.downRight[k], NW = r.upLeft[k];
        const float gNE = r.gainUpRight[k], gSW = r.gainDownLeft[k], gSE = r.gainDownRight[k], gNW = r.gainUpLeft[k];
        // The samples are 16-bit, so their sums are never negative: the halving is a shift.
        const int32_t midV = (NE + SW) >> 1, limV = (NE + SW) >> 3;
        const bool apartV = std::abs(midV - NW) >= limV && std::abs(midV - SE) >= limV;
        const float gv = SelectBits(apartV, Clamp3(g0, r.gain2DownRight[k], r.gain2UpLeft[k]), g0);
        const int32_t midO = (SE + NW) >> 1, limO = (SE + NW) >> 3;
        const bool apartO = std::abs(midO - SW) >= limO && std::abs(midO - NE) >= limO;
        const float go = SelectBits(apartO, Clamp3(g0, r.gain2DownLeft[k], r.gain2UpRight[k]), g0);
        const float eNE = float(NE) * Clamp3(gNE, gSE, gNW);
        const float eSW = float(SW) * Clamp3(gSW, gSE, gNW);
        const float eNW = float(NW) * Clamp3(gNW, gNE, gSW);
        const float eSE = float(SE) * Clamp3(gSE, gNE, gSW);
        est[4 * kRowSites + size_t(k)] = int32_t((eNE + C * gv) / 2);
        est[5 * kRowSites + size_t(k)] = int32_t((eSE + C * go) / 2);
        est[6 * kRowSites + size_t(k)] = int32_t((eSW + C * gv) / 2);
        est[7 * kRowSites + size_t(k)] = int32_t((eNW + C * go) / 2);
    }
}

}  // namespace

void CGradientInterpolate::GreensRow(const uint16_t* mosaic, const uint16_t* const split[3], int32_t y,
                                     int32_t first, int32_t count, const int32_t* sums, const uint32_t* chosen,
                                     int32_t* est)
{
    const int64_t W = fWidth, half = W / 2;
    const int32_t p = first & 1, q = 1 - p;
    const int64_t k0 = first >> 1;
    // Sample k of the sites' parity is column first + 2 k; of the other parity, columns
    // first + 2 k - 1 and first + 2 k + 1 are samples k0 - 1 + p + k and k0 + p + k.
    const int64_t left = k0 - 1 + p, right = k0 + p;
    auto plane = [&](const float* f, int32_t row, int32_t parity, int64_t at) {
        return f + int64_t(row) * W + parity * half + at;
    };
    const float* wv = fWeightV.get();
    const float* wh = fWeightH.get();
    const float* g = fGain.get();
    const sGreenRows rows{split[1] + p * half + k0,
                          split[0] + q * half + left,
                          split[0] + q * half + right,
                          split[2] + q * half + left,
                          split[2] + q * half + right,
                          plane(wv, y - 1, p, k0),
                          plane(wv, y + 1, p, k0),
                          plane(wh, y, q, left),
                          plane(wh, y, q, right),
                          plane(g, y, p, k0),
                          plane(g, y - 1, q, left),
                          plane(g, y - 1, q, right),
                          plane(g, y + 1, q, left),
                          plane(g, y + 1, q, right),
                          plane(g, y - 2, p, k0 - 1),
                          plane(g, y - 2, p, k0 + 1),
                          plane(g, y + 2, p, k0 - 1),
                          plane(g, y + 2, p, k0 + 1)};
    GreenEstimatesRow(rows, count, est);
    auto E = [&](int d, int32_t k) { return est[size_t(d) * kRowSites + size_t(k)]; };
    for (int32_t k = 0; k < count; ++k) {
        const int64_t at = int64_t(y) * W + first + 2 * k;
        uint32_t bits = chosen[k];
        int32_t result;
        if (bits == 0) {
            const uint16_t* m = mosaic + at;
            result = (m[-W] + m[1] + m[W] + m[-1]) >> 2;
            fDirections[size_t(at)] = kAllDirections;
        } else {
            const int32_t n = kBitCounts.n[bits];
            int64_t sum = 0;
            for (int d = 0; d < 8; ++d)
                sum += int64_t(E(d, k)) & -int64_t((bits >> d) & 1);
            // max(sum / n, 0) capped below as the store caps it: a sum below 0 (an estimate that
            // overflowed) gives 0 either way, and CappedMean caps the rest alike.
            result = CappedMean(std::max<int64_t>(sum, 0), n);
            // The strongest-axis test, only where its cheap conditions hold.
            if ((bits & 0x0F) == 0x0F && n >= 3 && n <= 5) {
                int32_t a[8];
                for (int d = 0; d < 8; ++d)
                    a[d] = sums[size_t(d) * kRowSites + size_t(k)];
                const int kA = int(std::min_element(a, a + 8) - a);
                int32_t maxA = 0, eMax = 0, eMin = 0;
                bool any = false;
                for (int d = 0; d < 8; ++d)
                    if ((bits & (1u << d)) != 0) {
                        maxA = any ? std::max(maxA, a[d]) : a[d];
                        eMax = any ? std::max(eMax, E(d, k)) : E(d, k);
                        eMin = any ? std::min(eMin, E(d, k)) : E(d, k);
                        any = true;
                    }
                if (kA < 4 && maxA < 2 * a[kA]) {
                    const int32_t e[4] = {E(0, k), E(1, k), E(2, k), E(3, k)};
                    const int32_t C = mosaic[at];
                    const int64_t U = (int64_t(e[0]) + e[1] + e[2] + e[3]) / 4;
                    if ((U - e[0]) * (U - e[2]) >= 0 && (U - e[1]) * (U - e[3]) >= 0 &&
                        double(eMax - eMin) > double(eMax + eMin) * 0.25650557620817854) {
                        int best = 0;
                        for (int d = 1; d < 4; ++d)
                            if (std::abs(e[d] - C) < std::abs(e[best] - C))
                                best = d;
                        result = std::max(e[best], 0);
                        if (e[best] != C)
                            bits = 1u << best;
                    }
                }
            }
            fDirections[size_t(at)] = Word(bits);
        }
        fGreen[size_t(at)] = uint16_t(std::min(result, 65534));
    }
}

void CGradientInterpolate::OppositeColour(int64_t at, uint16_t* target, const uint16_t* source)
{
    // Directions N, E, S, W from NW-NE, NE-SE, SW-SE, SW-NW; NE and SW from SW-NE, SE and NW
    // from NW-SE.
    static constexpr sPair kPairs[] = {{0, 1, 0x01}, {1, 3, 0x02}, {2, 3, 0x04},
                                       {2, 0, 0x08}, {2, 1, 0x50}, {0, 3, 0xA0}};
    const int64_t W = fWidth;
    const int64_t pos[4] = {at - W - 1, at - W + 1, at + W - 1, at + W + 1};  // NW, NE, SW, SE
    int32_t x[4], g[4];
    int32_t sum = 0;
    for (int k = 0; k < 4; ++k) {
        x[k] = source[size_t(pos[k])];
        g[k] = fGreen[size_t(pos[k])];
        sum += x[k];
    }
    target[size_t(at)] =
        uint16_t(MeanOverPairs(fDirections[size_t(at)], kPairs, x, g, fGreen[size_t(at)], sum >> 2));
}

void CGradientInterpolate::ColoursAtGreenSite(int64_t at, uint32_t bits)
{
    const uint16_t word = Word(bits);
    fDirections[size_t(at)] = word;
    // Neighbours N, E, S, W.
    // N and S from N-S, E and W from W-E, the diagonals from the two neighbours beside them.
    static constexpr sPair kPairs[] = {{0, 2, 0x05}, {3, 1, 0x0A}, {0, 1, 0x10},
                                       {2, 1, 0x20}, {2, 3, 0x40}, {0, 3, 0x80}};
    const int64_t W = fWidth;
    const int64_t pos[4] = {at - W, at + 1, at + W, at - 1};
    int32_t r[4], bl[4], g[4];
    int32_t sumR = 0, sumB = 0;
    for (int k = 0; k < 4; ++k) {
        r[k] = fRed[size_t(pos[k])];
        bl[k] = fBlue[size_t(pos[k])];
        g[k] = fGreen[size_t(pos[k])];
        sumR += r[k];
        sumB += bl[k];
    }
    const int32_t gc = fGreen[size_t(at)];
    int32_t red, blue;
    MeanOverPairs2(word, kPairs, r, bl, g, gc, sumR >> 2, sumB >> 2, red, blue);
    fRed[size_t(at)] = uint16_t(red);
    fBlue[size_t(at)] = uint16_t(blue);
}

void CGradientInterpolate::GreenRatios(const uint16_t* mosaic, int32_t w, int32_t h)
{
    // GreenRatio along both axes at the odd columns of the even rows and the even columns of
    // the odd rows, rows 2 to h - 3 and columns 2 to w - 3, into the planes' rows split by
    // column parity, a row of sites at a time. Each row
    // is split once into floats of its even and of its odd columns (a ring of the five rows a
    // site reads); the quotients of a pair of greens serve the sites on both sides of it, the
    // vertical ones the next row of the same sites too.
    const int64_t W = fWidth;
    const int32_t count = (w - 4) / 2, half = w / 2;
    if (count <= 0 || h < 5)
        return;
    constexpr int32_t kRing = 5;
    std::vector<float> ring(size_t(kRing) * 2 * size_t(half));
    int32_t ringRow[kRing] = {-1, -1, -1, -1, -1};
    // The even (parity 0) or odd (parity 1) columns of row r as floats.
    auto columns = [&](int32_t r, int32_t parity) -> const float* {
        float* even = ring.data() + size_t(r % kRing) * 2 * size_t(half);
        if (ringRow[r % kRing] != r) {
            const uint16_t* m = mosaic + r * W;
            for (int32_t k = 0; k < half; ++k) {
                even[k] = float(m[2 * k]);
                even[half + k] = float(m[2 * k + 1]);
            }
            ringRow[r % kRing] = r;
        }
        return even + parity * half;
    };
    std::vector<float> scratch(size_t(count + 1) * 10);
    float* spread = scratch.data();
    float* share = spread + (count + 1);
    // The vertical pairs below and above the sites, for each site parity.
    float* below[2][2];
    float* above[2][2];
    for (int32_t p = 0; p < 2; ++p)
        for (int32_t q = 0; q < 2; ++q) {
            below[p][q] = share + (count + 1) * (1 + 2 * p + q);
            above[p][q] = share + (count + 1) * (5 + 2 * p + q);
        }
    const float dark = float(fDarkLevel);
    for (int32_t y = 2; y < h - 2; ++y) {
        // Sites at the odd columns (3, 5, ...) of even rows and the even columns (2, 4, ...) of
        // odd ones: site k is sample k + 1 of its parity, the colour between greens k and
        // k + 1 of the row sample k + 1 of the other parity on even rows and k on odd ones.
        const int32_t p = (y & 1) == 0 ? 1 : 0;
        const float* g = columns(y, p);
        const float* c = columns(y, 1 - p) + p;
        // Site k is sample k + 1 of its parity in the planes' split rows too.
        float* rowH = fWeightH.get() + y * W + p * (W / 2) + 1;
        float* rowV = fWeightV.get() + y * W + p * (W / 2) + 1;
        gradientratios::PairQuotientsRow(g, g + 1, c, count + 1, spread, share);
        gradientratios::GreenRatiosRow(g + 1, g, g + 2, c, c + 1, spread, share, spread + 1, share + 1, count, dark,
                                       rowH);
        const float* up2 = columns(y - 2, p) + 1;
        const float* up1 = columns(y - 1, p) + 1;
        const float* down1 = columns(y + 1, p) + 1;
        const float* down2 = columns(y + 2, p) + 1;
        if (y < 4)
            gradientratios::PairQuotientsRow(up2, g + 1, up1, count, below[p][0], below[p][1]);
        gradientratios::PairQuotientsRow(g + 1, down2, down1, count, above[p][0], above[p][1]);
        gradientratios::GreenRatiosRow(g + 1, up2, down2, up1, down1, below[p][0], below[p][1], above[p][0],
                                       above[p][1], count, dark, rowV);
        // The pairs above these sites are the pairs below the sites two rows down.
        std::swap(below[p], above[p]);
    }
}

void CGradientInterpolate::GradientPass(const uint16_t* mosaic, int32_t w, int32_t h)
{
    const int64_t W = fWidth;
    const int32_t b0 = (fPassFlags & kPassPreFilter) != 0 ? 4 : 2;
    if ((fPassFlags & kPassPreFilter) != 0) {
        for (int32_t y = 1; y < h - 1; ++y)
            SmoothRow3x3(mosaic + y * W, fBayerFilt1.get() + y * W, int32_t(W), w);
        for (int32_t y = 2; y < h - 2; ++y)
            DiagonalDetailRow(fBayerFilt1.get() + y * W, fBayerFilt2.get() + y * W, int32_t(W), w);
        GreenRatios(mosaic, w, h);
        // The gain of the even columns 2, 4, ... of the even rows and the odd columns 3, 5, ...
        // of the odd rows, rows and columns 2 to size - 3: the mean of the middle two of the
        // ratios left and right and above and below it (samples m - 1 and m of the other
        // parity and sample m of its own at column 2 m, samples m and m + 1 of the other and m
        // of its own at 2 m + 1).
        const int64_t half = W / 2;
        const int32_t count = (w - 4) / 2;
        for (int32_t i = 2; i < h - 2 && count > 0; i += 2) {
            const float* h0 = fWeightH.get() + i * W + 1;
            const float* h1 = fWeightH.get() + (i + 1) * W + 1;
            MiddleMeanRow(h0 + half - 1, h0 + half, fWeightV.get() + (i - 1) * W + 1, fWeightV.get() + (i + 1) * W + 1,
                          count, fGain.get() + i * W + 1);
            MiddleMeanRow(h1, h1 + 1, fWeightV.get() + i * W + half + 1, fWeightV.get() + (i + 2) * W + half + 1, count,
                          fGain.get() + (i + 1) * W + half + 1);
        }
    }
    // The difference planes cover the sites' reach: the loops keep 4 samples from the border.
    DifferencePlanes(mosaic, w, h);
    std::memcpy(fGreen.get(), mosaic, size_t(W) * size_t(h) * sizeof(uint16_t));
    // The gradients and choices of a row of sites come first (in loops over up to kRowSites
    // sites), then the sites; a site's estimate reads no plane the others write.
    std::vector<int32_t> sums(kRowSites * 40);
    std::vector<uint32_t> chosen(kRowSites * 2);
    int32_t* firstSums = sums.data();
    int32_t* secondSums = firstSums + kRowSites * 16;
    int32_t* estimates = secondSums + kRowSites * 16;
    uint32_t* firstBits = chosen.data();
    uint32_t* secondBits = firstBits + kRowSites;
    // The mosaic's rows split by column parity, a ring of the four rows around a pair of rows.
    const int32_t half = int32_t(W / 2);
    std::vector<uint16_t> ring(size_t(4) * size_t(W));
    auto split = [&](int32_t r) {
        uint16_t* row = ring.data() + size_t(r & 3) * size_t(W);
        SplitRow(mosaic + r * W, half, row);
        return row;
    };
    if ((fPassFlags & kPassGreen) != 0)
        for (int32_t i = b0; i < h - b0; i += 2) {
            const uint16_t* rows[4] = {split(i - 1), split(i), split(i + 1), split(i + 2)};
            for (int32_t j0 = b0; j0 < w - b0; j0 += 2 * int32_t(kRowSites)) {
                const int32_t count = std::min(int32_t(kRowSites), (w - b0 - j0 + 1) / 2);
                GradientsRow(i, j0, count, false, firstSums, firstBits);
                GradientsRow(i + 1, j0 + 1, count, false, secondSums, secondBits);
                GreensRow(mosaic, rows, i, j0, count, firstSums, firstBits, estimates);
                GreensRow(mosaic, rows + 1, i + 1, j0 + 1, count, secondSums, secondBits, estimates);
                for (int32_t k = 0; k < count; ++k) {
                    const int64_t red = i * W + j0 + 2 * k, blue = red + W + 1;
                    fRed[size_t(red)] = mosaic[red];
                    fBlue[size_t(red)] = 0;
                    fRed[size_t(red + 1)] = fBlue[size_t(red + 1)] = 0;
                    fRed[size_t(red + W)] = fBlue[size_t(red + W)] = 0;
                    fRed[size_t(blue)] = 0;
                    fBlue[size_t(blue)] = mosaic[blue];
                }
            }
        }
    if ((fPassFlags & kPassOpposite) != 0)
        for (int32_t i = b0 + 2; i < h - (b0 + 2); i += 2)
            for (int32_t j = b0 + 2; j < w - (b0 + 2); j += 2) {
                const int64_t red = i * W + j;
                OppositeColour(red, fBlue.get(), fBlue.get());
                OppositeColour(red + W + 1, fRed.get(), fRed.get());
            }
    if ((fPassFlags & kPassGreenSites) != 0)
        for (int32_t i = b0 + 4; i < h - (b0 + 4); i += 2)
            for (int32_t j0 = b0 + 4; j0 < w - (b0 + 4); j0 += 2 * int32_t(kRowSites)) {
                const int32_t count = std::min(int32_t(kRowSites), (w - (b0 + 4) - j0 + 1) / 2);
                GradientsRow(i, j0 + 1, count, true, firstSums, firstBits);
                GradientsRow(i + 1, j0, count, true, secondSums, secondBits);
                for (int32_t k = 0; k < count; ++k) {
                    const int64_t red = i * W + j0 + 2 * k;
                    ColoursAtGreenSite(red + 1, firstBits[k]);
                    ColoursAtGreenSite(red + W, secondBits[k]);
                }
            }
}

namespace {

/// Signed 16-bit values reordered as unsigned ones (and back): x ^ 0x8000 keeps the order.
void FlipSign(int16_t* plane, size_t n)
{
    uint16_t* p = reinterpret_cast<uint16_t*>(plane);
    for (size_t i = 0; i < n; ++i)
        p[i] ^= 0x8000;
}

/// The luminance (R + 2G + B) / 4 and the colour differences (C - G) 32768 / (R + 2G + B + 1)
/// of n sites; numerators below 2^31 over denominators below 2^18, so the double quotient
/// truncates to the integer one. In three loops of one width each (16 bits in, 32 bits
/// between, 16 out), each of which the compiler vectorises.
void ConvertRow(const uint16_t* red, const uint16_t* green, const uint16_t* blue, int32_t n, int32_t* numR,
                int32_t* numB, int32_t* den, uint16_t* lum, int16_t* chromaR, int16_t* chromaB)
{
    for (int32_t x = 0; x < n; ++x) {
        const int32_t R = red[x], G = green[x], B = blue[x];
        const int32_t S = R + 2 * G + B;
        lum[x] = uint16_t(S / 4);
        numR[x] = (R - G) * 32768;
        numB[x] = (B - G) * 32768;
        den[x] = S + 1;
    }
    for (int32_t x = 0; x < n; ++x) {
        const double d = double(den[x]);
        numR[x] = int32_t(double(numR[x]) / d);
        numB[x] = int32_t(double(numB[x]) / d);
    }
    for (int32_t x = 0; x < n; ++x) {
        chromaR[x] = int16_t(numR[x]);
        chromaB[x] = int16_t(numB[x]);
    }
}

/// Each of n samples of a row (row length W) clamped into the range of its eight neighbours,
/// left to right, as the rows above were: the left neighbour is already clamped, the row
/// above wholly, the right neighbour and the row below not yet. All but the left neighbour
/// are known before the row starts, so their bounds come from a loop that vectorises, and
/// the left-to-right chain is a minimum, a maximum and a clamp a sample. bounds holds 2 n
/// values.
void ClampRowToNeighbours(uint16_t* row, int64_t W, int32_t n, uint16_t* bounds)
{
    const uint16_t* up = row - W;
    const uint16_t* down = row + W;
    uint16_t* lo = bounds;
    uint16_t* hi = bounds + n;
    for (int32_t x = 0; x < n; ++x) {
        lo[x] = std::min({up[x - 1], up[x], up[x + 1], down[x - 1], down[x], down[x + 1], row[x + 1]});
        hi[x] = std::max({up[x - 1], up[x], up[x + 1], down[x - 1], down[x], down[x + 1], row[x + 1]});
    }
    uint16_t left = row[-1];
    for (int32_t x = 0; x < n; ++x) {
        const uint16_t v = std::clamp(row[x], std::min(lo[x], left), std::max(hi[x], left));
        row[x] = v;
        left = v;
    }
}

/// The refinement's estimates from one pair of neighbours (the samples offA and offB from
/// each site) along n sites of a row: each neighbour is weighted by the other's distance to
/// the site (equal weights when both are 0), the luminance of the mean decides how far the
/// site's colour differences move toward the mean's (t of 16384).
void RefinePairRow(const uint16_t* lum, const int16_t* chromaR, const int16_t* chromaB, const uint16_t* lumF,
                   const int16_t* chromaRF, const int16_t* chromaBF, int64_t offA, int64_t offB, int32_t n,
                   int32_t* t, int32_t* rk, int32_t* bk)
{
    using gradientrefine::SixthOf;
    using gradientrefine::TruncatedQuotient;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t Lc = lum[x], cR = chromaR[x], cB = chromaB[x];
        const int32_t La = lumF[x + offA], Lb = lumF[x + offB];
        const int32_t Ra = chromaRF[x + offA], Rb = chromaRF[x + offB];
        const int32_t Ba = chromaBF[x + offA], Bb = chromaBF[x + offB];
        // Both below 2^15, so the sums below stay below 2^32 (exact in a double) and the
        // means' magnitudes below 2^17.
        const int32_t da = SixthOf(std::abs(La - Lc) + std::abs(Ra - cR) + std::abs(Ba - cB));
        const int32_t db = SixthOf(std::abs(Lb - Lc) + std::abs(Rb - cR) + std::abs(Bb - cB));
        const int32_t level = int32_t(da + db == 0);
        // The weights, the chroma, their means and the blend factors all fit 16 bits: their
        // products are 16 x 16-bit ones, which the base instruction set takes eight at a time
        // (a 32-bit product it has only two at a time). The chroma numerators are exact in 32
        // bits and the luminance one (0 or more, so the quotient's bias needs no sign) in a
        // double.
        const int16_t wa = int16_t(db | level), wb = int16_t(da | level);
        const double r = 1.0 / (double(wa) + double(wb));
        const int32_t Ln = int32_t((double(La) * double(wa) + double(Lb) * double(wb)) * r + gradientrefine::kQuotientBias);
        const int16_t Rn = int16_t(TruncatedQuotient(double(int32_t(int16_t(Ra)) * wa + int32_t(int16_t(Rb)) * wb), r));
        const int16_t Bn = int16_t(TruncatedQuotient(double(int32_t(int16_t(Ba)) * wa + int32_t(int16_t(Bb)) * wb), r));
        // A numerator below 2^31 over one below 2^17: the double quotient truncates to the
        // integer one. Lc + Ln is 0 only where Lc is, and those sites keep their own values.
        const int16_t tk = int16_t(std::min(
            int32_t(double(std::abs(Lc - Ln) * 32768) / double(std::max(Lc + Ln, 1))), 16384));
        const int16_t rest = int16_t(16384 - tk);
        t[x] = tk;
        rk[x] = (int32_t(rest) * int16_t(cR) + int32_t(Rn) * tk) >> 14;
        bk[x] = (int32_t(rest) * int16_t(cB) + int32_t(Bn) * tk) >> 14;
    }
}

/// The sums over the chosen directions of the pair estimates t, rk and bk (by pair, as in
/// RefineMeanRow), the number of directions and the damping 16384 - min t x L / 16384 of n
/// sites. The outputs are scratch rows apart from the inputs (restrict lets the loop
/// vectorise without run-time overlap tests).
void RefineSumsRow(const uint16_t* __restrict directions, const uint16_t* __restrict lum,
                   const int32_t* __restrict t0, const int32_t* __restrict t1, const int32_t* __restrict t2,
                   const int32_t* __restrict t3, const int32_t* __restrict r0, const int32_t* __restrict r1,
                   const int32_t* __restrict r2, const int32_t* __restrict r3, const int32_t* __restrict b0,
                   const int32_t* __restrict b1, const int32_t* __restrict b2, const int32_t* __restrict b3,
                   int32_t n, int32_t* __restrict sumT, int32_t* __restrict sumR, int32_t* __restrict sumB,
                   int32_t* __restrict used, int32_t* __restrict damping)
{
    // Every product is of two 16-bit values (counts 0 to 2, t up to 16384, the blends within
    // -32768 .. 32767, the luminance unsigned), so that the loop takes them eight at a time.
    for (int32_t x = 0; x < n; ++x) {
        const int32_t word = directions[x];
        const uint16_t Lc = lum[x];
        const int16_t c0 = int16_t((word & 1) + ((word >> 2) & 1));
        const int16_t c1 = int16_t(((word >> 1) & 1) + ((word >> 3) & 1));
        const int16_t c2 = int16_t(((word >> 5) & 1) + ((word >> 7) & 1));
        const int16_t c3 = int16_t(((word >> 4) & 1) + ((word >> 6) & 1));
        used[x] = c0 + c1 + c2 + c3;
        sumT[x] = int32_t(c0) * int16_t(t0[x]) + int32_t(c1) * int16_t(t1[x]) + int32_t(c2) * int16_t(t2[x]) +
                  int32_t(c3) * int16_t(t3[x]);
        sumR[x] = int32_t(c0) * int16_t(r0[x]) + int32_t(c1) * int16_t(r1[x]) + int32_t(c2) * int16_t(r2[x]) +
                  int32_t(c3) * int16_t(r3[x]);
        sumB[x] = int32_t(c0) * int16_t(b0[x]) + int32_t(c1) * int16_t(b1[x]) + int32_t(c2) * int16_t(b2[x]) +
                  int32_t(c3) * int16_t(b3[x]);
        const uint16_t minT = uint16_t(std::min(std::min(t0[x], t1[x]), std::min(t2[x], t3[x])));
        damping[x] = std::clamp(16384 - int32_t((uint32_t(minT) * Lc) >> 14), 0, 16384);
    }
}

/// The refined colour differences of n sites of a row: the mean of the pair estimates over
/// the chosen directions (pair 0 for N and S, 1 for E and W, 2 for SE and NW, 3 for NE and
/// SW), damped by the smallest t; the filtered differences where they are smaller. Writes the
/// edge mask (the mean t) and the outputs. Every row, scratch included, lies apart from the
/// others (restrict: the choice loop reads and writes more rows than the compiler will test
/// for overlap at run time, and without it stays one site at a time).
void RefineMeanRow(const uint16_t* __restrict directions, const uint16_t* __restrict lum,
                   const int16_t* __restrict chromaR, const int16_t* __restrict chromaB,
                   const int16_t* __restrict chromaRF, const int16_t* __restrict chromaBF, int32_t* const t[4],
                   int32_t* const rk[4], int32_t* const bk[4], int32_t n, int32_t* __restrict scratch,
                   uint16_t* __restrict edgeMask, int16_t* __restrict outR, int16_t* __restrict outB,
                   uint16_t* __restrict outLum)
{
    // In three loops, each of few sample widths so that the compiler vectorises it: the
    // integer sums, the quotients in floats, the choices and stores. scratch holds 5 n values.
    int32_t* sumT = scratch;
    int32_t* sumR = sumT + n;
    int32_t* sumB = sumR + n;
    int32_t* used = sumB + n;
    int32_t* damping = used + n;
    RefineSumsRow(directions, lum, t[0], t[1], t[2], t[3], rk[0], rk[1], rk[2], rk[3], bk[0], bk[1], bk[2], bk[3], n,
                  sumT, sumR, sumB, used, damping);
    // Quotients by 1 to 8 of magnitude at most 32768 (means of the pair estimates), in floats.
    using gradientrefine::TruncatedCountQuotient;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t k = used[x];
        const int16_t u = int16_t(damping[x]);
        const float r = 1.0f / float(k > 1 ? k : 1);
        // Means of 16-bit values: 16-bit products with the damping (0 to 16384).
        const int16_t qR = int16_t(TruncatedCountQuotient(sumR[x], r));
        const int16_t qB = int16_t(TruncatedCountQuotient(sumB[x], r));
        const int32_t qT = TruncatedCountQuotient(sumT[x], r);
        sumR[x] = (int32_t(qR) * u) >> 14;
        sumB[x] = (int32_t(qB) * u) >> 14;
        sumT[x] = qT;
    }
    // The choices as all-ones or zero masks, each the same value as the select it replaces.
    for (int32_t x = 0; x < n; ++x) {
        const int32_t Lc = lum[x], cR = chromaR[x], cB = chromaB[x];
        const int32_t mR = sumR[x], mB = sumB[x], mT = sumT[x], k = used[x];
        const int32_t fR = chromaRF[x], fB = chromaBF[x];
        const int32_t refine = -int32_t((Lc != 0) & (k != 0));
        const int32_t refR = (mR & refine) | (cR & ~refine);
        const int32_t refB = (mB & refine) | (cB & ~refine);
        edgeMask[x] = uint16_t(mT & refine);
        const int16_t filtered = int16_t(std::abs(fR) + std::abs(fB));
        const int16_t refined = int16_t(std::abs(refR) + std::abs(refB));
        const int32_t useFiltered = -int32_t(filtered < refined);
        outR[x] = int16_t((fR & useFiltered) | (refR & ~useFiltered));
        outB[x] = int16_t((fB & useFiltered) | (refB & ~useFiltered));
        outLum[x] = uint16_t(Lc);
    }
}

}  // namespace

void CGradientInterpolate::RefinePass(int32_t w, int32_t h)
{
    const int64_t W = fWidth;
    if ((fPassFlags & kPassConvert) != 0 && w > 16) {
        const int32_t n = w - 16;
        std::vector<int32_t> scratch(size_t(n) * 3);
        int32_t* numR = scratch.data();
        int32_t* numB = numR + n;
        int32_t* den = numB + n;
        for (int32_t y = 8; y < h - 8; ++y) {
            const size_t at = size_t(y * W + 8);
            ConvertRow(fRed.get() + at, fGreen.get() + at, fBlue.get() + at, n, numR, numB, den, fPassLum.get() + at,
                       fPassChromaR.get() + at, fPassChromaB.get() + at);
        }
        std::vector<uint16_t> bounds(size_t(n) * 2);
        for (int32_t y = 8; y < h - 8; ++y)
            ClampRowToNeighbours(fPassLum.get() + y * W + 8, W, n, bounds.data());
    }
    if ((fPassFlags & kPassRefine) == 0 || fUnrefined)
        return;

    const size_t plane = size_t(W) * size_t(h);
    for (int32_t y = 1; y < h - 1; ++y)
        SmoothRow3x3(fPassLum.get() + y * W, fLumFilt.get() + y * W, int32_t(W), w);
    FlipSign(fPassChromaR.get(), plane);
    FlipSign(fPassChromaB.get(), plane);
    for (int32_t y = 1; y < h - 1; ++y) {
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fPassChromaR.get()) + y * W,
                     reinterpret_cast<uint16_t*>(fChromaRFilt.get()) + y * W, int32_t(W), w);
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fPassChromaB.get()) + y * W,
                     reinterpret_cast<uint16_t*>(fChromaBFilt.get()) + y * W, int32_t(W), w);
    }
    FlipSign(fPassChromaR.get(), plane);
    FlipSign(fPassChromaB.get(), plane);
    for (int32_t y = 1; y < h - 1; ++y) {
        FlipSign(fChromaRFilt.get() + y * W, size_t(w));
        FlipSign(fChromaBFilt.get() + y * W, size_t(w));
    }

    // One row at a time: the four pairs' estimates over the row, then their mean over each
    // site's chosen directions.
    const int32_t first = 12, count = w - 24;
    if (count > 0) {
        std::vector<int32_t> pairRows(size_t(count) * 12);
        std::vector<int32_t> scratch(size_t(count) * 5);
        int32_t* t[4];
        int32_t* rk[4];
        int32_t* bk[4];
        for (int k = 0; k < 4; ++k) {
            t[k] = pairRows.data() + size_t(k) * 3 * size_t(count);
            rk[k] = t[k] + count;
            bk[k] = rk[k] + count;
        }
        // Pairs k0..k3 as offsets (a, b).
        const int64_t pairA[4] = {-1, -W, 1 - W, -1 - W};
        const int64_t pairB[4] = {1, W, W - 1, W + 1};
        for (int32_t y = 12; y < h - 12; ++y) {
            const int64_t at = y * W + first;
            for (int k = 0; k < 4; ++k)
                RefinePairRow(fPassLum.get() + at, fPassChromaR.get() + at, fPassChromaB.get() + at,
                              fLumFilt.get() + at, fChromaRFilt.get() + at, fChromaBFilt.get() + at, pairA[k],
                              pairB[k], count, t[k], rk[k], bk[k]);
            RefineMeanRow(fDirections.get() + at, fPassLum.get() + at, fPassChromaR.get() + at,
                          fPassChromaB.get() + at, fChromaRFilt.get() + at, fChromaBFilt.get() + at, t, rk, bk,
                          count, scratch.data(), fEdgeMask.get() + at, fChromaR.get() + at,
                          fChromaB.get() + at,
                          fLuminance.get() + at);
        }
    }
    if (fColorFilter > 0)
        ColorFilter(w, h);
}

void CGradientInterpolate::ColorFilter(int32_t w, int32_t h)
{
    const int64_t W = fWidth;
    for (int32_t y = 12; y < h - 12; ++y)
        for (int32_t x = 12; x < w - 12; ++x)
            fPassLum[size_t(y * W + x)] = uint16_t(fLuminance[size_t(y * W + x)] >> 1);
    C2DIIRFilter2Order_UShort second(fWidth, fHeight, 12);
    second.Filter(fPassLum.get(), fSmoothLum.get(), GetIIRCoefficientsFixed(14, 12));

    static const int32_t kDx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    static const int32_t kDy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    int64_t offsets[8];
    for (int d = 0; d < 8; ++d)
        offsets[d] = kDy[d] * W + kDx[d];
    for (int32_t y = 24; y < h - 24; ++y) {
        const int64_t at = y * W + 24;
        gradientrefine::ClearFlatEdgesRow(fDirections.get() + at, fChromaR.get() + at, fChromaB.get() + at,
                                          fPassLum.get() + at, fSmoothLum.get() + at, fEdgeMask.get() + at, offsets,
                                          w - 48);
    }

    second.Filter(fEdgeMask.get(), fEdgeMask.get(), GetIIRCoefficientsFixed(14, 12));
    for (int32_t y = 12; y < h - 12; ++y)
        for (int32_t x = 12; x < w - 12; ++x) {
            uint16_t& m = fEdgeMask[size_t(y * W + x)];
            m = uint16_t(float(std::min(std::max(int32_t(m) - 100, 0), 200)) * 20.48f);
        }
    const int32_t s = std::min(fColorFilter, 40);
    C2DIIRFilter4Order_Short fourth(fWidth, fHeight, 12);
    fourth.Filter(fChromaR.get(), fChromaRFilt.get(), GetIIR4CoefficientsFixed(s + 4, 12));
    fourth.Filter(fChromaB.get(), fChromaBFilt.get(), GetIIR4CoefficientsFixed(s + 4, 12));
    // The mask was just brought into 0..4096, as the blend needs.
    for (int32_t y = 12; y < h - 12; ++y) {
        const int64_t at = y * W + 12;
        gradientrefine::BlendChromaRow(fEdgeMask.get() + at, fChromaRFilt.get() + at, fChromaBFilt.get() + at,
                                       fChromaR.get() + at, fChromaB.get() + at, w - 24);
    }
    if (s >= 31) {
        fourth.Filter(fChromaR.get(), fChromaR.get(), GetIIR4CoefficientsFixed(s - 26, 12));
        fourth.Filter(fChromaB.get(), fChromaB.get(), GetIIR4CoefficientsFixed(s - 26, 12));
    }
}

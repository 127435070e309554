// CRawCorrection: the interpolation of defective columns. A defective column delivers no
// usable values, so its pixels are rebuilt from the neighbouring columns of the Bayer
// mosaic, two vertically adjacent pixels at a time. Where the surroundings carry a fine,
// high-frequency pattern (woven textures, print rasters) fixed 5 x 5 kernels and a texture
// predictor run; everywhere else the estimates of the smoothest of fourteen directions are
// averaged.
//
// p(x, y) below is the pixel x columns right of the defective column and y lines below the
// pixel being rebuilt. Integer arithmetic throughout, except for one estimator.

#include "processing/rawcorrection/RawCorrection.h"

#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/image/Kernel5x5.h"
#include "processing/rawcorrection/RawCorrectionColumnsPrivate.h"
#include "processing/rawcorrection/TexturePredict.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

using namespace ColumnInterpolation;

namespace {

/// Lines the neighbourhood reaches above the first pixel of the pair and below it.
constexpr int32_t kLinesAbove = 6;
constexpr int32_t kLinesBelow = 7;
/// Columns at either edge that are never rebuilt.
constexpr int32_t kColumnMargin = 5;

// A pixel of the defective column with its neighbours.
class CSite {
public:
    CSite(uint16_t* at, int32_t stride) : at_(at), w_(stride) {}
    int32_t p(int32_t x, int32_t y) const { return at_[ptrdiff_t(y) * w_ + x]; }
    CSite Below(int32_t y) const { return CSite(at_ + ptrdiff_t(y) * w_, w_); }
    uint16_t* Pixel() const { return at_; }
    int32_t Stride() const { return w_; }

private:
    uint16_t* at_;
    int32_t w_;
};

int32_t D(int32_t a, int32_t b) { return std::abs(a - b); }

uint16_t Clamp16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); }

// ---------------------------------------------------------------------------------------
// Direction costs: how much the image changes along a direction around one pixel of the
// column. s = +-1 selects the side, d = +-1 the vertical sense.

int32_t Vc(const CSite& c, int32_t s)
{
    return ((D(c.p(s, 0), c.p(s, 2)) + D(c.p(s, 0), c.p(s, -2))) >> 1) +
           (D(c.p(s, -1), c.p(s, 1)) + D(c.p(s, 1), c.p(s, 3)) + D(c.p(s, -1), c.p(s, -3))) / 3 +
           (D(c.p(2 * s, -1), c.p(2 * s, 1)) + D(c.p(2 * s, 1), c.p(2 * s, 3)) + D(c.p(2 * s, -1), c.p(2 * s, -3))) /
               3 +
           ((D(c.p(2 * s, 0), c.p(2 * s, 2)) + D(c.p(2 * s, 0), c.p(2 * s, -2))) >> 1);
}

int32_t Hz1(const CSite& c, int32_t s)
{
    return D(c.p(s, 0), c.p(-s, 0)) + D(c.p(3 * s, 0), c.p(s, 0)) +
           ((D(c.p(s, -1), c.p(-s, -1)) + D(c.p(s, 1), c.p(-s, 1)) + D(c.p(3 * s, 1), c.p(s, 1)) +
             D(c.p(3 * s, -1), c.p(s, -1))) >>
            2) +
           D(c.p(2 * s, 0), c.p(4 * s, 0));
}

int32_t Hz2(const CSite& c, int32_t s)
{
    return D(c.p(2 * s, 0), c.p(-2 * s, 0)) + ((D(c.p(3 * s, -1), c.p(s, -1)) + D(c.p(3 * s, 1), c.p(s, 1))) >> 1) +
           ((D(c.p(s, 0), c.p(-s, 0)) + D(c.p(3 * s, 0), c.p(s, 0))) >> 1) +
           ((D(c.p(2 * s, 1), c.p(-2 * s, 1)) + D(c.p(2 * s, -1), c.p(-2 * s, -1))) >> 1);
}

int32_t Dg1(const CSite& c, int32_t s, int32_t d)
{
    return ((D(c.p(s, d), c.p(-s, -d)) + D(c.p(3 * s, 3 * d), c.p(s, d))) >> 1) +
           ((D(c.p(s, 2 * d), c.p(-s, 0)) + D(c.p(s, 0), c.p(-s, -2 * d)) + D(c.p(2 * s, d), c.p(s, 0)) +
             D(c.p(2 * s, 3 * d), c.p(s, 2 * d))) >>
            1) +
           D(c.p(2 * s, 2 * d), c.p(-2 * s, -2 * d));
}

int32_t Dg2(const CSite& c, int32_t s, int32_t d)
{
    return D(c.p(-s, -d), c.p(s, d)) + D(c.p(s, d), c.p(2 * s, 2 * d)) +
           ((D(c.p(-s, -2 * d), c.p(s, 0)) + D(c.p(-s, 0), c.p(s, 2 * d))) >> 1) +
           ((D(c.p(-2 * s, -3 * d), c.p(2 * s, d)) + D(c.p(-2 * s, -d), c.p(2 * s, 3 * d))) >> 1);
}

int32_t St1(const CSite& c, int32_t s, int32_t d)
{
    return D(c.p(-s, -2 * d), c.p(s, 2 * d)) + D(c.p(s, 0), c.p(3 * s, 4 * d)) +
           ((D(c.p(-s, -3 * d), c.p(s, d)) + D(c.p(-s, -d), c.p(s, 3 * d))) >> 1) +
           D(c.p(-2 * s, -4 * d), c.p(2 * s, 4 * d));
}

int32_t St2(const CSite& c, int32_t s, int32_t d)
{
    return D(c.p(-s, -3 * d), c.p(s, d)) + D(c.p(-s, -2 * d), c.p(s, 2 * d)) + D(c.p(-s, -d), c.p(s, 3 * d)) +
           D(c.p(-2 * s, -3 * d), c.p(2 * s, 3 * d));
}

// The fourteen directions: 0 to 3 follow the neighbour columns, 4 to 13 point to (ux, uy).
struct sDirection {
    int32_t ux, uy;
};
constexpr std::array<sDirection, kDirections> kDirection = {{{1, 0},
                                                             {1, 0},
                                                             {-1, 0},
                                                             {-1, 0},
                                                             {1, -2},
                                                             {1, -1},
                                                             {1, 0},
                                                             {1, 1},
                                                             {1, 2},
                                                             {-1, -2},
                                                             {-1, -1},
                                                             {-1, 0},
                                                             {-1, 1},
                                                             {-1, 2}}};

// Set A serves the lines with the first pixel's parity, set B the others.
std::array<int32_t, kDirections> Costs(const CSite& c, bool setA)
{
    std::array<int32_t, kDirections> k{};
    k[0] = k[1] = Vc(c, 1);
    k[2] = k[3] = Vc(c, -1);
    for (int32_t i = 4; i < kDirections; ++i) {
        const auto [s, uy] = kDirection[size_t(i)];
        if (uy == 0)
            k[size_t(i)] = setA ? Hz1(c, s) : Hz2(c, s);
        else if (std::abs(uy) == 1)
            k[size_t(i)] = setA ? Dg1(c, s, uy) : Dg2(c, s, uy);
        else
            k[size_t(i)] = setA ? St1(c, s, uy / 2) : St2(c, s, uy / 2);
    }
    return k;
}

// The costs of a pixel weighted over the five lines centred on it; costs[j] is the line
// j - 2 relative to the pixel.
std::array<int32_t, kDirections> WeightedCosts(const std::array<std::array<int32_t, kDirections>, 5>& costs)
{
    constexpr int32_t kVertical[5] = {0, 1, 2, 1, 0};
    constexpr int32_t kOther[5] = {1, 2, 2, 2, 1};
    std::array<int32_t, kDirections> out{};
    for (int32_t k = 0; k < kDirections; ++k) {
        const int32_t* w = k < 4 ? kVertical : kOther;
        int32_t sum = 0;
        for (int32_t j = 0; j < 5; ++j)
            sum += w[j] * costs[size_t(j)][size_t(k)];
        out[size_t(k)] = sum >> (k < 4 ? 2 : 3);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Estimators. q(t) = p(t * ux, t * uy).

// The mean of the two neighbours along u, scaled by the ratio of the same-colour pixel q(2)
// to the mean of its own neighbours along u. A mean of 0 divides by 1; adding 1 to every
// mean instead would pull every estimate down (a flat field of 1000 would come back 999).
int64_t ColourRatio(const CSite& c, sDirection u)
{
    const auto q = [&](int32_t t) { return uint32_t(c.p(t * u.ux, t * u.uy)); };
    return int64_t(((q(-1) + q(1)) >> 1) * q(2) / std::max((q(1) + q(3)) >> 1, 1u));
}

// The mean of the extrapolation from one side and the interpolation across the defect.
int64_t Linear(const CSite& c, sDirection u)
{
    const auto q = [&](int32_t t) { return c.p(t * u.ux, t * u.uy); };
    return (2 * q(1) - q(2) + ((q(1) + q(-1)) >> 1)) >> 1;
}

// The second pixel along the neighbour columns: its four diagonal neighbours less the two
// same-row pixels two columns away.
int64_t DiagonalEstimate(const CSite& c)
{
    const int32_t v = (4 * ((c.p(-1, -1) + c.p(-1, 1)) >> 1) + 4 * ((c.p(1, -1) + c.p(1, 1)) >> 1) - c.p(-2, 0) -
                       c.p(2, 0)) /
                      6;
    return Clamp16(v);
}

// The first pixel along the neighbour columns: the column's mean above and below, scaled by
// the vertical ratio of the same-colour column on the side that resembles it more.
int64_t VerticalEstimate(const CSite& c)
{
    const int32_t a = (c.p(-1, 0) + c.p(-2, 1) + c.p(-2, -1)) / 3;
    const int32_t b = (c.p(1, 0) + c.p(2, 1) + c.p(2, -1)) / 3;
    const int32_t v = (c.p(0, -1) + c.p(0, 1)) >> 1;
    const auto r = [](int32_t x) { return int32_t(std::lround(std::sqrt(double(x)))); };
    const int32_t side = std::abs(r(v) - r(a)) >= std::abs(r(v) - r(b)) ? 2 : -2;
    const int32_t pair = c.p(side, -1) + c.p(side, 1);
    if (pair == 0)
        return 0;
    return Clamp16(int64_t(std::floor(double(v) * 2.0 * c.p(side, 0) / double(pair))));
}

// The trimmed mean of the estimates of every direction whose cost is at most the threshold.
// Returns whether a neighbour-column direction contributed.
bool Rebuild(const CSite& c, const std::array<int32_t, kDirections>& cost, bool second)
{
    const uint32_t contributing = ContributingDirections(cost);
    std::array<int64_t, kDirections> estimates{};
    size_t n = 0;
    for (int32_t k = 0; k < kDirections; ++k) {
        if ((contributing & (1u << k)) == 0)
            continue;
        const sDirection u = kDirection[size_t(k)];
        if (k < 4)
            estimates[n++] = second ? DiagonalEstimate(c) : VerticalEstimate(c);
        else if (second && std::abs(u.uy) == 1)
            estimates[n++] = Linear(c, u);
        else
            estimates[n++] = ColourRatio(c, u);
    }
    const int32_t value = TrimmedMean(std::span<const int64_t>(estimates.data(), n));
    if (value >= 0)
        *c.Pixel() = uint16_t(value);
    return (contributing & 0xF) != 0;
}

// The fixed 5 x 5 kernels of the pattern path; the kernel of the first pixel reads the
// column itself one line above and below, which hold rebuilt values by then.
constexpr int32_t kSecondKernel[25] = {1, -1, 0, -1, 1, 0, 0, 0, 0, 0, 1, 2, 0, 2, 1, 0, 0, 0, 0, 0, 1, -1, 0, -1, 1};
constexpr int32_t kFirstKernel[25] = {1, -1, 0, -1, 1, -1, 0, 2, 0, -1, 1, 2, 0, 2, 1, -1, 0, 2, 0, -1, 1, -1, 0, -1, 1};

uint16_t KernelEstimate(const CSite& c, const int32_t kernel[25])
{
    return Clamp16(int32_t(ApplyKernel5x5(c.Pixel(), 1, c.Stride(), kernel, 0)) / 6);
}

}  // namespace

namespace ColumnInterpolation {

// High-frequency test: a 4 x 4 grid turned by 45 degrees around the pixel, transformed with
// the Walsh-Hadamard matrix in sequency order. A pattern shows as energy in the highest
// sequency row or column that outweighs all lower ones.
bool HasHighFrequencyPattern(const uint16_t* pixel, int32_t stride)
{
    const auto p = [&](int32_t x, int32_t y) { return int32_t(pixel[ptrdiff_t(y) * stride + x]); };
    constexpr int32_t kH[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int32_t b[4][4];
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j)
            b[i][j] = p(-3 + i + j, i - j);
    int32_t hb[4][4];
    for (int32_t u = 0; u < 4; ++u)
        for (int32_t j = 0; j < 4; ++j) {
            hb[u][j] = 0;
            for (int32_t i = 0; i < 4; ++i)
                hb[u][j] += kH[u][i] * b[i][j];
        }
    int32_t z0 = 0, z1 = 0, dc = 0;
    for (int32_t u = 0; u < 4; ++u)
        for (int32_t v = 0; v < 4; ++v) {
            int32_t t = 0;
            for (int32_t j = 0; j < 4; ++j)
                t += hb[u][j] * kH[v][j];
            if (u == 0 && v == 0)
                dc = t;
            else if (u == 3 || v == 3)
                z1 = std::max(z1, std::abs(t));
            else
                z0 = std::max(z0, std::abs(t));
        }
    return z0 < z1 && z1 > std::max(z1 / 2, int32_t(uint32_t(std::abs(dc)) >> 5));
}

uint32_t ContributingDirections(const std::array<int32_t, kDirections>& cost)
{
    const int32_t m = int32_t(std::min_element(cost.begin(), cost.end()) - cost.begin());
    int32_t m2 = m == 0 ? 1 : 0;
    for (int32_t k = 0; k < kDirections; ++k)
        if (k != m && cost[size_t(k)] < cost[size_t(m2)])
            m2 = k;
    const int32_t threshold = std::max((3 * cost[size_t(m)]) >> 1, cost[size_t(m2)]);
    uint32_t bits = 0;
    for (int32_t k = 0; k < kDirections; ++k)
        if (cost[size_t(k)] <= threshold)
            bits |= 1u << k;
    return bits;
}

int32_t TrimmedMean(std::span<const int64_t> estimates)
{
    if (estimates.empty())
        return -1;
    int64_t sum = 0, largest = 0, smallest = 0;
    int64_t n = int64_t(estimates.size());
    for (int64_t e : estimates) {
        sum += e;
        if (e != 0) {
            largest = largest == 0 ? e : std::max(largest, e);
            smallest = smallest == 0 ? e : std::min(smallest, e);
        }
    }
    if (n >= 4) {
        sum -= largest + smallest;
        n -= 2;
    }
    return Clamp16(sum / n);
}

}  // namespace ColumnInterpolation

void CRawCorrection::ReadColumnCorrectionSwitch()
{
    fNoColumnCorrection = GetCalibrationText("NOCOLUMNCORRECTION", nullptr, 0, nullptr, false);
    fColumnRangeLogged = false;
}

bool CRawCorrection::CorrectColumns(int32_t line, uint16_t* pixels, int32_t stride, int32_t column, int32_t lines)
{
    // Each call handles a pair of lines; only the even line of the pair acts.
    if ((line & 1) != 0)
        return false;
    if (fNoColumnCorrection || IsDebugKeySet("NoColumnCorrection"))
        return false;
    const int32_t first = line + (column & 1);
    if (pixels == nullptr || column <= kColumnMargin || column >= stride - kColumnMargin || first < kLinesAbove ||
        first + kLinesBelow >= lines) {
        if (!fColumnRangeLogged)
            DebugLog("Error! CRawCorrection::CorrectColumns() column %d of line %d: its neighbourhood leaves the "
                     "buffer of %d x %d pixels",
                     column, line, stride, lines);
        fColumnRangeLogged = true;
        return false;
    }
    const CSite p1(pixels + ptrdiff_t(column & 1) * stride + column, stride);
    const CSite p2 = p1.Below(1);

    if (HasHighFrequencyPattern(p1.Pixel(), stride)) {
        *p2.Pixel() = KernelEstimate(p2, kSecondKernel);
        *p2.Pixel() = TexturePredict34(p2.Pixel(), stride);
        *p1.Pixel() = KernelEstimate(p1, kFirstKernel);
        return true;
    }

    // Costs of the six lines -2 ... +3 around the first pixel; the first pixel weighs lines
    // -2 ... +2, the second -1 ... +3. None of them reads the column itself.
    std::array<std::array<int32_t, kDirections>, 6> costs{};
    for (int32_t y = -2; y <= 3; ++y)
        costs[size_t(y + 2)] = Costs(p1.Below(y), (y & 1) == 0);
    std::array<std::array<int32_t, kDirections>, 5> around1{}, around2{};
    std::copy_n(costs.begin(), 5, around1.begin());
    std::copy_n(costs.begin() + 1, 5, around2.begin());

    if (Rebuild(p2, WeightedCosts(around2), true))
        *p2.Pixel() = TexturePredict26(p2.Pixel(), stride);
    Rebuild(p1, WeightedCosts(around1), false);
    return true;
}

#pragma once
// The green-green passes' per-green rules and the row kernels that run them for eight greens
// at once in double lanes (AVX-512 F, BW, DQ and VL), shared by GreengreenFilter.cpp and
// GreengreenRowsAvx512.cpp. The greens of a row lie two columns apart; a lane computes what
// the per-green rule computes, in the same order and with the same correctly rounded
// quotients, so the rows come out bit for bit as the plain code makes them.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace greengreen {

inline uint16_t Clamp16(double v)
{
    if (!(v > 0))
        return 0;
    return v > 65535 ? uint16_t(65535) : uint16_t(v);
}

/// The rows the adaptive blend reads for the greens of one row: the row itself (its colour
/// samples and the greens not yet changed), that row as it was, the row above as it was, and
/// the rows above and below as they are now (row 1 above the first row, the row above below
/// the last one).
struct sBlendRows {
    uint16_t* row;
    const uint16_t* here;
    const uint16_t* above;
    const uint16_t* upRow;
    const uint16_t* downRow;
};

struct sBlendSlopes {
    double alphaH, betaH, alphaL, betaL;
    bool ignoreGradient;
};

inline double BlendRatio(double a, double b)
{
    const double m = std::max(a, b);
    return m != 0 ? (a - b) / m : 0.0;
}

/// The adaptive blend of the green at column x of a row w samples wide (its left and right
/// neighbours mirrored at the row's ends); z gets the gradient measure.
inline uint16_t BlendGreen(const sBlendRows& r, int32_t x, int32_t w, const sBlendSlopes& k, double& z)
{
    const double v = r.row[x];
    const int32_t xl = x == 0 ? 1 : x - 1, xr = x == w - 1 ? w - 2 : x + 1;
    const double upL = r.above[xl], upR = r.above[xr], dnL = r.downRow[xl], dnR = r.downRow[xr];
    const double up = r.upRow[x], down = r.downRow[x], left = r.row[xl], right = r.row[xr];
    const double left2 = x < 2 ? v : r.here[x - 2];
    const double right2 = x >= w - 2 ? v : r.here[x + 2];
    const double D1 = BlendRatio(upR, dnL), DV = BlendRatio(up, down), D2 = BlendRatio(upL, dnR),
                 DH = BlendRatio(left, right);
    const double DL = BlendRatio(left2, v), DR = BlendRatio(v, right2);
    double U = 1;
    if ((D1 > 0 && DV > 0 && D2 > 0) || (D1 < 0 && DV < 0 && D2 < 0))
        U = std::max(std::fabs(DV + D2 + D1), 1.0);
    if ((D1 < 0 && DH > 0 && D2 > 0) || (D1 > 0 && DH < 0 && D2 < 0))
        U = std::max(std::fabs(DH + D2 - D1), U);
    const double X = std::fabs(DL - DR);
    const double Y = U < X ? 1.4 * X : U;
    const double Z = k.ignoreGradient ? 0 : 0.2 * (std::fabs(DH) + std::fabs(D1) + std::fabs(D2) + std::fabs(DV) + X);
    z = Z;
    const double W = std::min(1.0, Y * Z);
    const double K = (upL + upR + dnL + dnR) / 4;
    const double a = v / (K + 1.1920928955078125e-07);
    double b;
    if (a > 0.8333333333333334 && a < 1.2)
        b = 1;
    else if (a > 1.2)
        b = a * k.alphaH + k.betaH;
    else if (a < 0.8333333333333334)
        b = a * k.alphaL + k.betaL;
    else
        b = -1000;
    b = std::clamp(b, 0.0, 1.0);
    return Clamp16((1 - W) * (b * (K + v) / 2 + (1 - b) * v) + W * v);
}

/// The blend of the greens x, x + 2, ... before end of a row w samples wide, 2 <= x, with
/// the greens after a colour sample above 55000 and saturated ones left; the largest gradient
/// measure of the greens changed joins maxZ. Stops where eight more greens would read past
/// column w - 1 and returns the first green it left.
int32_t BlendRowAvx512(const sBlendRows& r, int32_t x, int32_t end, int32_t w, const sBlendSlopes& k, double& maxZ);

/// The grid's ratio applied to the greens x, x + 2, ... of a row w samples wide, 1 <= x:
/// green x takes the vertical blend wy top[x / 2] + (1 - wy) bottom[x / 2] of its column's
/// horizontal halves (top and bottom hold the halves of this row's green columns side by side)
/// as a factor, its inverse's mean with 1 on a red row, its mean with 1 on a blue one; the
/// green after a colour sample above 55000 and a saturated one stay. Stops where eight more
/// greens would read past column w - 1 and returns the first green it left.
int32_t GridRowAvx512(uint16_t* row, int32_t x, int32_t w, const double* top, const double* bottom, double wy,
                      bool redRow);

/// The greens x, x + 2, ... before end of a row w samples wide times factor (Clamp16 of the
/// product). Stops where eight more greens would pass column w - 1 and returns the first green
/// it left.
int32_t ScaleRowAvx512(uint16_t* row, int32_t x, int32_t end, int32_t w, double factor);

/// The G1/G2 ratio image's row: cell x from green1[2 x] and green2[2 x] (a G2 of 0 taken as 1),
/// the quotient times 16383 plus 0.5 held below 32767 and truncated, for the cells before
/// count while eight more read no further than room samples from green1 and green2. Returns
/// the first cell it left. With prefetchAhead, the samples that far after those read are asked
/// into the cache (the caller sees that they lie in the image).
int32_t RatioRowAvx512(const uint16_t* green1, const uint16_t* green2, int32_t count, int32_t room, uint16_t* out,
                       int64_t prefetchAhead = 0);

/// The global ratio's running sum over cells x < count of one pair of rows: where g2[2 x] is
/// not 0, sum += g1[2 x] / g2[2 x] in double precision, one after another, and ++n. Returns the
/// sum. The quotients do not depend on each other and are made first, a few dozen at a time
/// (a G2 of 0 divides by 1 and is left out), so that their loop vectorises; the additions
/// then follow in order.
inline double RatioSumRow(const uint16_t* g1, const uint16_t* g2, int32_t count, double sum, int64_t& n)
{
    constexpr int32_t kChunk = 64;
    double q[kChunk];
    for (int32_t x0 = 0; x0 < count; x0 += kChunk) {
        const int32_t m = std::min(kChunk, count - x0);
        for (int32_t k = 0; k < m; ++k) {
            const int32_t b = g2[2 * (x0 + k)];
            q[k] = double(g1[2 * (x0 + k)]) / double(b + (b == 0 ? 1 : 0));
        }
        for (int32_t k = 0; k < m; ++k)
            if (g2[2 * (x0 + k)] != 0) {
                sum += q[k];
                ++n;
            }
    }
    return sum;
}

/// RatioSumRow with the same bits, eight cells at a time where the sum allows. While the sum s
/// stays in one binade [2^e, 2^(e + 1)), every rounded sum is a multiple of its last place
/// u = 2^(e - 52), and s + q rounds to s + u round(q / u) unless q / u lies exactly halfway
/// between two integers (then the rounding also depends on s). So where no quotient of eight
/// is such a tie, each is below 2^50 u, and s + u (the sum of the eight rounded q / u) stays
/// below 2^(e + 1), the eight additions give exactly that: the rounded q / u are integers, and
/// their sum is exact. Other groups, and sums below 1, are added one by one. The quotients are
/// the correctly rounded ones of the plain loop. Reads g1[0 .. 2 count - 1] and g2[0 .. 2 count
/// - 1]; returns the sum.
double RatioSumRowAvx512(const uint16_t* g1, const uint16_t* g2, int32_t count, double sum, int64_t& n);

/// The grid's cell sums of one row of the median image: sums[c] += float(row[128 c + j]) for
/// j = 0 .. 127 in order, for the cells c < cells, sixteen cells side by side in float lanes
/// (each lane adds its cell's values in the plain order, so every sum has the plain bits).
/// Reads row[0 .. 128 cells - 1].
void CellSumsRowAvx512(const uint16_t* row, int32_t cells, float* sums);

/// The texture measure of the equilibration at c (a row of stride samples): the spread of
/// the four diagonal and of the four axial greens two away, over the difference of their means.
inline double EquilibrationTexture(const uint16_t* c, int64_t stride)
{
    const double d[4] = {double(c[-stride - 1]), double(c[-stride + 1]), double(c[stride - 1]), double(c[stride + 1])};
    const double a[4] = {double(c[-2 * stride]), double(c[2 * stride]), double(c[-2]), double(c[2])};
    const double m1 = (d[0] + d[1] + d[2] + d[3]) / 4, m2 = (a[0] + a[1] + a[2] + a[3]) / 4;
    double c1 = 0, c2 = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            c1 += std::fabs(d[i] - d[j]);
            c2 += std::fabs(a[i] - a[j]);
        }
    return (c1 / 6 + c2 / 6) / (6 * std::fabs(m1 - m2) + 1);
}

/// The texture classes of the greens c, c + 2, ... of one row, count of them, sixteen at a
/// time (the caller sees that their samples two rows and columns away, and 33 columns after
/// the first green of each whole group of sixteen, lie in the source; a last short group reads
/// only its greens' samples): bit 0 below 0.9, bit 1 below 1.5 by the integer comparisons of
/// the equilibration, and bit 2 where one of them is an equality and the rounded measure must
/// decide. low counts the greens below 0.9 but for those, ties those. Returns the greens
/// classified. With prefetchAhead, the samples that far after those of the row two below are
/// asked into the cache (the caller sees that they lie in the image).
int32_t ClassifyRowAvx512(const uint16_t* c, int64_t stride, int32_t count, uint8_t* flags, int32_t& low,
                          int32_t& ties, int64_t prefetchAhead);

/// The equilibrated value of the green at c from its four diagonal lines of three greens;
/// false where a CMOS sensor's green is more than 12 % from it (the green stays).
inline bool EquilibratedGreen(const uint16_t* c, int64_t stride, bool cmos, uint16_t& out)
{
    static const int32_t kDir[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    const double v = c[0];
    double num = 0, den = 0;
    for (const auto& d : kDir) {
        const double D = c[d[1] * stride + d[0]];
        const double D2 = c[2 * d[1] * stride + 2 * d[0]];
        const double D3 = c[3 * d[1] * stride + 3 * d[0]];
        const double g = D + 0.25 * (v - D2);
        const double wgt = 1 / ((D3 - D) * (D3 - D) + (v - D2) * (v - D2) + 1);
        num += g * wgt;
        den += wgt;
    }
    const double gi = num / den;
    const double s = gi + v;
    if (cmos && !(s != 0 && std::fabs(gi - v) / s < 0.12))
        return false;
    out = Clamp16(std::min(65535.0, s / 2));
    return true;
}

/// The samples p[0], p[2], ..., p[2 count - 2] as doubles in out[0 .. count - 1]. With
/// prefetchAhead, the samples that far after those read are asked into the cache (the caller
/// sees that they lie in the image).
void GreensAsDoubles(const uint16_t* p, int32_t count, double* out, int64_t prefetchAhead);

/// The equilibration's weights along one direction for n greens of a row: out[j] = 1 / ((D3[j]
/// - D[j])^2 + (v[j] - D2[j])^2 + 1), v the greens and D, D2, D3 the nearest, second and third
/// greens along the direction (doubles from GreensAsDoubles). Eight at a time: reads and writes
/// the indices below n rounded up to a multiple of eight.
///
/// Two greens three diagonal steps apart have the same weight towards each other: with p[k] the
/// green k steps from p along u, p's weight towards u has e = p[3] - p[1] and s = p[0] - p[2],
/// and p[3]'s weight towards -u has e' = p[0] - p[2] = s and s' = p[3] - p[1] = e. The samples
/// are whole numbers below 2^16, so both divisors are the same whole number below 2^33, exact
/// in doubles, and both weights the same quotient. So a row's down-right weights are the
/// up-left weights of the greens three rows below and three columns right, and its up-right
/// weights the down-left weights of the greens three rows above and three columns right.
void EquilibrationWeightsAvx512(const double* v, const double* D, const double* D2, const double* D3, int32_t n,
                                double* out);

/// The equilibration of the greens 0 .. count - 1 of one row whose flags have bit 1 set,
/// written to out, out + 2, ...: the greens of the rows three above to three below it as
/// doubles (GreensAsDoubles), rows[3 + r] for the row r away (r = -3 .. 3) starting at the
/// green |r| columns left of the row's first green. upWeights[0][i] and upWeights[1][i] are
/// green i's weights towards the rows above, left and right (EquilibratedGreen's first two
/// directions, made by EquilibrationWeightsAvx512 or by this function for the row three
/// above); its weights towards the rows below, left and right, are made here and written to
/// downWeights[0][i] and downWeights[1][i]. Eight greens at a time: reads rows[3 + r][0 .. m -
/// 1 + |r|] and upWeights[k][0 .. m - 1] and writes downWeights[k][0 .. m - 1] for count rounded
/// up to m, a multiple of eight; the lanes past count are neither flagged nor written, whatever
/// those doubles are.
void EquilibrateRowAvx512(const double* const rows[7], const double* const upWeights[2], double* const downWeights[2],
                          int32_t count, const uint8_t* flags, bool cmos, uint16_t* out);

}  // namespace greengreen

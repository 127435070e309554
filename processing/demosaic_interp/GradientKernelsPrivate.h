#pragma once
// Per-pixel arithmetic of the optimised gradient kernels, shared by the scalar kernels and
// the vector kernels' border columns.

#include "processing/demosaic_interp/GradientInterpolateOptimized.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace gradientkernels {

/// a / b, or 0 when b is 0.
inline float Divide(float a, float b) { return b == 0 ? 0.0f : a / b; }

/// x clamped into the range of y, z and 1.
inline float ClampRatio(float x, float y, float z)
{
    const float lo = std::min(std::min(y, z), 1.0f);
    const float hi = std::max(std::max(y, z), 1.0f);
    return std::min(std::max(x, lo), hi);
}

/// The mean of the middle two of four values.
inline float MeanOfMiddleTwo(float w, float x, float y, float z)
{
    const float hi = std::max(std::max(w, x), std::max(y, z));
    const float lo = std::min(std::min(w, x), std::min(y, z));
    return (w + x + y + z - hi - lo) * 0.5f;
}

/// The green-over-other ratio at green sample c with greens p and q two places away and the
/// other colour a (between p and c) and b (between c and q): the three ratio estimates, each
/// weighted by the other two normalised differences; the fallback where the samples lie at
/// or below the dark level T.
inline float GreenRatioAt(float c, float p, float q, float a, float b, float T, float fallback)
{
    const float d1 = Divide(std::fabs(p - c), p + c);
    const float d2 = Divide(std::fabs(a - b), a + b);
    const float d3 = Divide(std::fabs(q - c), q + c);
    const float S = d1 + d2 + d3;
    const float r1 = Divide(2 * a, p + c);
    const float r2 = Divide(a + b, 2 * c);
    const float r3 = Divide(2 * b, q + c);
    const float centre = c == 0 ? 1.0f : 2 * c;
    if (T >= std::min(centre, std::min(p, q)))
        return fallback;
    if (S > 0.05f)
        return Divide(2 * S, (S - d1) * r1 + (S - d2) * r2 + (S - d3) * r3);
    return Divide(3, r1 + r2 + r3);
}

/// The eight gradient sums of sets A (on the diagonal detail) and B (on the mosaic), in
/// the order of the direction bits.
struct sSums {
    int32_t a[8];
    int32_t b[8];
};

/// 16-bit saturating sum of non-negative terms.
inline int32_t Sat(int32_t x, int32_t y) { return std::min(x + y, 32767); }
inline int32_t AbsDiff(int32_t x, int32_t y) { return x > y ? x - y : y - x; }

/// The sums at one site: detail is fBayerFilt2 at the site, mosaic the 16-bit tile, W the
/// row length. Samples are shifted before they are compared (detail by 2, mosaic by 3);
/// partial sums saturate at 32767 in the order written.
inline void SiteSums(const int16_t* detail, const uint16_t* mosaic, int64_t W, bool greenSite, sSums& s)
{
    auto P = [&](int dx, int dy) { return int32_t(detail[dy * W + dx]) >> 2; };
    auto Q = [&](int dx, int dy) { return int32_t(mosaic[dy * W + dx]) >> 3; };
    static constexpr int kUx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    static constexpr int kUy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    for (int d = 0; d < 4; ++d) {
        const int ux = kUx[d], uy = kUy[d];
        const int vx = uy != 0 ? 1 : 0, vy = uy != 0 ? 0 : 1;
        auto L = [&](int ox, int oy) {
            int32_t t = AbsDiff(P(ox - ux, oy - uy), P(ox, oy));
            t = Sat(t, AbsDiff(P(ox, oy), P(ox + ux, oy + uy)));
            return Sat(t, AbsDiff(P(ox + ux, oy + uy), P(ox + 2 * ux, oy + 2 * uy)));
        };
        s.a[d] = Sat(L(0, 0), Sat(L(vx, vy), L(-vx, -vy)) >> 1);
        auto L2 = [&](int ox, int oy) {
            return Sat(AbsDiff(Q(ox, oy), Q(ox + 2 * ux, oy + 2 * uy)), AbsDiff(Q(ox - ux, oy - uy), Q(ox + ux, oy + uy)));
        };
        s.b[d] = Sat(L2(0, 0), Sat(L2(vx, vy), L2(-vx, -vy)) >> 1);
    }
    for (int d = 4; d < 8; ++d) {
        const int sx = kUx[d], sy = kUy[d];
        int32_t t = AbsDiff(P(-sx, -sy), P(0, 0));
        t = Sat(t, AbsDiff(P(0, 0), P(sx, sy)));
        t = Sat(t, AbsDiff(P(sx, sy), P(2 * sx, 2 * sy)));
        t = Sat(t, AbsDiff(P(-sx, 0), P(0, sy)));
        t = Sat(t, AbsDiff(P(0, -sy), P(sx, 0)));
        t = Sat(t, AbsDiff(P(0, sy), P(sx, 2 * sy)) >> 1);
        s.a[d] = Sat(t, AbsDiff(P(sx, 0), P(2 * sx, sy)) >> 1);
        int32_t u = AbsDiff(Q(0, 0), Q(2 * sx, 2 * sy));
        u = Sat(u, AbsDiff(Q(-sx, -sy), Q(sx, sy)));
        if (!greenSite) {
            u = Sat(u, AbsDiff(Q(-sx, 0), Q(0, sy)));
            u = Sat(u, AbsDiff(Q(0, sy), Q(sx, 2 * sy)));
            u = Sat(u, AbsDiff(Q(0, -sy), Q(sx, 0)));
            u = Sat(u, AbsDiff(Q(sx, 0), Q(2 * sx, sy)));
        } else {
            u = Sat(u, AbsDiff(Q(-sx, 0), Q(sx, 2 * sy)));
            u = Sat(u, AbsDiff(Q(0, -sy), Q(2 * sx, sy)));
        }
        s.b[d] = u;
    }
}

/// 16-bit arithmetic of the thresholds: the product wraps, sums saturate.
inline int32_t Wrap16(int32_t v) { return int32_t(int16_t(uint16_t(uint32_t(v)))); }
inline int32_t Sat16(int32_t v) { return std::clamp(v, -32768, 32767); }

inline int32_t ThresholdA(const int32_t a[8], int32_t floorA)
{
    const int32_t lo = *std::min_element(a, a + 8), hi = *std::max_element(a, a + 8);
    const int32_t d = (hi >> 1) - (lo >> 1);
    const int32_t t = Sat16(Sat16(Wrap16(3 * (lo >> 1)) + (d >> 2)) - (d >> 4));
    return std::max(std::max(t, 8), floorA);
}

inline int32_t ThresholdB(const int32_t b[8], int32_t floorB)
{
    const int32_t lo = *std::min_element(b, b + 8), hi = *std::max_element(b, b + 8);
    const int32_t d = (hi >> 1) - (lo >> 1);
    return std::max(std::max(Sat16(Wrap16(3 * (lo >> 1)) + d), 8), floorB);
}

/// The directions whose sums stay below both thresholds.
inline uint32_t ChosenBits(const sSums& s, int32_t floorA, int32_t floorB)
{
    const int32_t tA = ThresholdA(s.a, floorA), tB = ThresholdB(s.b, floorB);
    uint32_t bits = 0;
    for (int d = 0; d < 8; ++d)
        if (s.a[d] < tA && s.b[d] < tB)
            bits |= 1u << d;
    return bits;
}

/// The direction word of a green site: the chosen bits, else those below the set-A
/// threshold alone, else all eight.
inline uint16_t GreenSiteWord(const sSums& s, uint32_t chosen, int32_t floorA)
{
    uint32_t bits = chosen;
    if (bits == 0) {
        const int32_t tA = ThresholdA(s.a, floorA);
        for (int d = 0; d < 8; ++d)
            if (s.a[d] < tA)
                bits |= 1u << d;
    }
    if (bits == 0)
        return 0x08FF;
    return uint16_t(bits | uint32_t(__builtin_popcount(bits)) << 8);
}

/// What the green at a red or blue site needs.
struct sSiteInput {
    float v = 0;            ///< the site's sample
    uint32_t bits = 0;      ///< the chosen directions
    bool redRow = true;     ///< order of the axis estimates in the single-direction case
    float cardinal[4] = {}; ///< green ratios of the greens N, E, S, W
    float own = 0;          ///< the site's own ratio
    float diagonal[4] = {}; ///< site ratios of the diagonal neighbours NE, SE, SW, NW
    float twoAway[4] = {};  ///< site ratios of the same colour two places away NE, SE, SW, NW
    float values[4] = {};   ///< samples of the diagonal neighbours NE, SE, SW, NW
    int32_t a[8] = {};      ///< the set-A sums
};

/// The green at the site and its direction word.
inline float GreenAtSite(const sSiteInput& in, uint16_t& word)
{
    const float v = in.v;
    float e[8];
    for (int d = 0; d < 4; ++d)
        e[d] = v * in.cardinal[d];
    const float bNE = in.values[0], bSE = in.values[1], bSW = in.values[2], bNW = in.values[3];
    const float sNE = in.diagonal[0], sSE = in.diagonal[1], sSW = in.diagonal[2], sNW = in.diagonal[3];
    const float m1 = (bNE + bSW) * 0.5f;
    const float rA = m1 * 0.25f >= std::min(std::fabs(m1 - bSE), std::fabs(m1 - bNW))
                         ? in.own
                         : ClampRatio(in.own, in.twoAway[3], in.twoAway[1]);
    const float m2 = (bNW + bSE) * 0.5f;
    const float rB = m2 * 0.25f >= std::min(std::fabs(m2 - bNE), std::fabs(m2 - bSW))
                         ? in.own
                         : ClampRatio(in.own, in.twoAway[0], in.twoAway[2]);
    e[4] = (ClampRatio(sNE, sNW, sSE) * bNE + rA * v) * 0.5f;
    e[5] = (ClampRatio(sSE, sNE, sSW) * bSE + rB * v) * 0.5f;
    e[6] = (ClampRatio(sSW, sNW, sSE) * bSW + rA * v) * 0.5f;
    e[7] = (ClampRatio(sNW, sNE, sSW) * bNW + rB * v) * 0.5f;

    const uint32_t bits = in.bits;
    const uint32_t n = uint32_t(__builtin_popcount(bits));
    if (n == 0) {
        float sum = 0;
        for (int d = 0; d < 8; ++d)
            sum += e[d];
        word = 0x08FF;
        return sum * 0.125f;
    }
    float sum = 0, hi = 0, lo = 0;
    int32_t maxA = 0;
    bool first = true;
    for (int d = 0; d < 8; ++d)
        if ((bits & (1u << d)) != 0) {
            sum += e[d];
            hi = first ? e[d] : std::max(hi, e[d]);
            lo = first ? e[d] : std::min(lo, e[d]);
            maxA = first ? in.a[d] : std::max(maxA, in.a[d]);
            first = false;
        }
    const int32_t minCardinal = std::min(std::min(in.a[0], in.a[1]), std::min(in.a[2], in.a[3]));
    const int32_t minDiagonal = std::min(std::min(in.a[4], in.a[5]), std::min(in.a[6], in.a[7]));
    const float vN = in.cardinal[0], vS = in.cardinal[2], hE = in.cardinal[1], hW = in.cardinal[3];
    const bool separated = std::max(vN, vS) < std::min(hE, hW) || std::min(vN, vS) > std::max(hE, hW);
    if (n >= 3 && n <= 5 && (bits & 0x0F) == 0x0F && minCardinal < minDiagonal && minCardinal > (maxA >> 1) &&
        separated && vN + vS + hE + hW >= 1 && hi - lo > 0.25650555f * (hi + lo)) {
        // The axis estimate closest to the sample, a later one only when strictly closer.
        static constexpr int kRed[4] = {0, 2, 1, 3}, kBlue[4] = {0, 2, 3, 1};
        const int* order = in.redRow ? kRed : kBlue;
        int best = order[0];
        for (int j = 1; j < 4; ++j)
            if (std::fabs(e[order[j]] - v) < std::fabs(e[best] - v))
                best = order[j];
        word = uint16_t((1u << best) | 0x100u);
        return e[best];
    }
    word = uint16_t(bits | n << 8);
    return sum * CGradientInterpolateOptimized::CountFactor(n);
}

/// Over the directions of word, the mean of the pair estimates c (x_a w_b + x_b w_a) /
/// (g_a w_b + g_b w_a + 1), each neighbour weighted by the other's |c - g| + 1.
inline float MeanOfPairs(uint32_t word, const int pairs[8][2], float c, const float x[4], const float g[4])
{
    float w[4];
    for (int n = 0; n < 4; ++n)
        w[n] = std::fabs(c - g[n]) + 1;
    float sum = 0;
    for (int d = 0; d < 8; ++d)
        if ((word & (1u << d)) != 0) {
            const int p = pairs[d][0], q = pairs[d][1];
            sum += c * (x[p] * w[q] + x[q] * w[p]) / (g[p] * w[q] + g[q] * w[p] + 1);
        }
    return sum * CGradientInterpolateOptimized::CountFactor((word >> 8) & 0x0F);
}

/// Luminance (R + 2G + B + 1) / 4 and the differences (R - G) and (B - G) times 32767 / that
/// sum, from colours clamped to 0..65535.
inline void LumAndDifferences(float R, float G, float B, float& lum, float& cr, float& cb)
{
    const float r = std::clamp(R, 0.0f, 65535.0f), g = std::clamp(G, 0.0f, 65535.0f), b = std::clamp(B, 0.0f, 65535.0f);
    const float L = r + 2 * g + b + 1;
    lum = L * 0.25f;
    const float s = (1.0f / L) * 32767;
    cr = (r - g) * s;
    cb = (b - g) * s;
}

/// Per direction bit the refinement pair across it: 0 horizontal, 1 vertical, 2 NW-SE,
/// 3 NE-SW.
inline constexpr int kRefinePair[8] = {0, 1, 0, 1, 2, 3, 2, 3};

}  // namespace gradientkernels

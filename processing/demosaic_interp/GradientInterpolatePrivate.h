#pragma once
// Integer quotients of the scalar gradient interpolator's refinement taken in double
// precision, where every operand is an integer the double holds exactly. A loop of them has
// no integer division in it, so the compiler can keep it in vector registers (the base
// instruction set divides doubles two at a time, and has no integer division at all).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace gradientrefine {

/// Below a ten-thousandth of the smallest distance 2^-16 of a quotient to the next integer,
/// and far above the rounding of a quotient below 2^17 (under 2^-35).
inline constexpr double kQuotientBias = 1.0 / (1 << 20);

/// numerator / divisor truncated toward zero, as the integer division gives it, from the
/// numerator and the reciprocal of the divisor (one reciprocal serves several numerators).
/// Holds for integer numerators, divisors 1 to 65535 and quotients of magnitude below 2^17:
/// the product is within 2^-35 of the quotient, and a quotient that is not an integer lies at
/// least 1 / divisor from one, so moving the product 2^-20 away from zero lifts a product
/// just under an exact integer quotient onto it and moves no other across an integer.
inline int32_t TruncatedQuotient(double numerator, double reciprocal)
{
    const double p = numerator * reciprocal;
    return int32_t(p + std::copysign(kQuotientBias, p));
}

/// numerator / count truncated toward zero, for counts 1 to 8 and quotients of magnitude at
/// most 2^15, from the count's float reciprocal r: the product is within 2^-8 of the quotient
/// (two float roundings at magnitudes up to 2^15), and a quotient that is not an integer lies
/// at least 1 / 8 from one, so moving the product 2^-5 away from zero (the sum rounds by at
/// most 2^-9) lifts a product just under an exact integer quotient onto it and moves no other
/// across an integer. Four quotients a vector where doubles give two.
inline int32_t TruncatedCountQuotient(int32_t numerator, float reciprocal)
{
    const float p = float(numerator) * reciprocal;
    return int32_t(p + std::copysign(0.03125f, p));
}

/// n / 6 truncated, for 0 <= n <= 3 * 65535 (three absolute differences of 16-bit samples), as
/// a float product: the float nearest 1 / 6 is above it by under 2^-25 relatively, so a
/// multiple of 6 gives at least its quotient (which the float holds), and any other n at most
/// 5 / 6 + 2^-10 past its quotient, which rounds below the next integer. Integer division by a
/// constant needs a 32-bit high multiply, which the base instruction set has only two at a
/// time; this is three instructions for four values.
inline int32_t SixthOf(int32_t n) { return int32_t(float(n) * (1.0f / 6)); }

/// The colour filter's edge test over one row: the mask is cleared wherever the chroma and
/// luminance steps toward the neighbours a site's direction word selects (bits 0..7, in the
/// order of offsets), averaged over the word's count (bits 8..11), stay within 5% of the
/// smoothed luminance; only the two diagonal-pair words 0x0250 and 0x02A0 count the chroma.
/// Each neighbour's steps are masked in by its bit instead of branched on, and a count of 0
/// divides by 1, so the loop has no test per sample and vectorises. The quotient by the count
/// is a float division truncated: the numerator is below 2^21 (eight steps of 16-bit samples,
/// three planes), so a quotient by a count of 2 or more is below 2^20, where half a float's
/// last place is at most 2^-5, less than the 1 / count that separates a non-integer quotient
/// from the integers round it; an integer quotient is exact.
inline void ClearFlatEdgesRow(const uint16_t* __restrict directions, const int16_t* __restrict chromaR,
                              const int16_t* __restrict chromaB, const uint16_t* __restrict lum,
                              const uint16_t* __restrict smooth, uint16_t* __restrict mask, const int64_t offsets[8],
                              int32_t count)
{
    const int64_t o0 = offsets[0], o1 = offsets[1], o2 = offsets[2], o3 = offsets[3];
    const int64_t o4 = offsets[4], o5 = offsets[5], o6 = offsets[6], o7 = offsets[7];
    for (int32_t x = 0; x < count; ++x) {
        const int32_t v = directions[x];
        const int32_t r = chromaR[x], b = chromaB[x], l = lum[x];
        int32_t sR = 0, sB = 0, sL = 0;
        const int32_t m0 = -((v >> 0) & 1);
        sR += (r - chromaR[x + o0]) & m0;
        sB += (b - chromaB[x + o0]) & m0;
        sL += (l - int32_t(lum[x + o0])) & m0;
        const int32_t m1 = -((v >> 1) & 1);
        sR += (r - chromaR[x + o1]) & m1;
        sB += (b - chromaB[x + o1]) & m1;
        sL += (l - int32_t(lum[x + o1])) & m1;
        const int32_t m2 = -((v >> 2) & 1);
        sR += (r - chromaR[x + o2]) & m2;
        sB += (b - chromaB[x + o2]) & m2;
        sL += (l - int32_t(lum[x + o2])) & m2;
        const int32_t m3 = -((v >> 3) & 1);
        sR += (r - chromaR[x + o3]) & m3;
        sB += (b - chromaB[x + o3]) & m3;
        sL += (l - int32_t(lum[x + o3])) & m3;
        const int32_t m4 = -((v >> 4) & 1);
        sR += (r - chromaR[x + o4]) & m4;
        sB += (b - chromaB[x + o4]) & m4;
        sL += (l - int32_t(lum[x + o4])) & m4;
        const int32_t m5 = -((v >> 5) & 1);
        sR += (r - chromaR[x + o5]) & m5;
        sB += (b - chromaB[x + o5]) & m5;
        sL += (l - int32_t(lum[x + o5])) & m5;
        const int32_t m6 = -((v >> 6) & 1);
        sR += (r - chromaR[x + o6]) & m6;
        sB += (b - chromaB[x + o6]) & m6;
        sL += (l - int32_t(lum[x + o6])) & m6;
        const int32_t m7 = -((v >> 7) & 1);
        sR += (r - chromaR[x + o7]) & m7;
        sB += (b - chromaB[x + o7]) & m7;
        sL += (l - int32_t(lum[x + o7])) & m7;
        const int32_t rb = sR + sB;
        const bool pair = (v == 0x0250) | (v == 0x02A0);
        const int32_t chroma = pair ? (rb < 0 ? -rb : rb) : 0;
        const int32_t n = (v >> 8) & 0x0F;
        // A count of 0 leaves the chroma term alone: divided by 1, without the luminance.
        const int32_t absL = sL < 0 ? -sL : sL;
        const int32_t numerator = chroma + (absL & -int32_t(n != 0));
        const int32_t e = int32_t(float(numerator) / float(n | int32_t(n == 0)));
        const bool flat = e - int32_t(float(smooth[x]) * 0.05f) <= 0;
        mask[x] = flat ? uint16_t(0) : mask[x];
    }
}

/// The colour filter's blend of one row of chroma toward its low-passed copy: weight mask
/// (0..4096) toward the filtered value, taken further where the chroma is large against the
/// filtered chroma. A mask of 0 gives the sample back unchanged (both blends are then
/// (v 4096) >> 12), so the row needs no test per sample and the loop vectorises; every
/// product is of two 16-bit values. The ratio of chroma sizes is below 2^16, so its weight
/// fits an int32_t before it is bounded.
inline void BlendChromaRow(const uint16_t* __restrict mask, const int16_t* __restrict filteredR,
                           const int16_t* __restrict filteredB, int16_t* __restrict chromaR,
                           int16_t* __restrict chromaB, int32_t count)
{
    for (int32_t x = 0; x < count; ++x) {
        const int16_t F = int16_t(mask[x]);
        const int16_t G = filteredR[x], H = filteredB[x];
        const int16_t J = chromaR[x], K = chromaB[x];
        const int32_t absG = G < 0 ? -int32_t(G) : G, absH = H < 0 ? -int32_t(H) : H;
        const int32_t absJ = J < 0 ? -int32_t(J) : J, absK = K < 0 ? -int32_t(K) : K;
        const float ratio = float(absJ + absK) / float(absG + absH + 1) - 0.5f;
        // The weight is the ratio brought into 0..0.5, times 8192 and truncated; taken the
        // other way round (the scaling by 2^13 is exact, and truncation moves no value across
        // 0 or 4096) the bounds are integer ones, which need no float comparison.
        const int16_t Mw = int16_t(std::clamp(int32_t(ratio * 8192), 0, 4096));
        const int16_t notF = int16_t(4096 - F), notMw = int16_t(4096 - Mw);
        const int16_t P = int16_t((int32_t(notF) * J + int32_t(F) * G) >> 12);
        const int16_t Q = int16_t((int32_t(notF) * K + int32_t(F) * H) >> 12);
        chromaR[x] = int16_t((int32_t(J) * notMw + int32_t(Mw) * P) >> 12);
        chromaB[x] = int16_t((int32_t(K) * notMw + int32_t(Mw) * Q) >> 12);
    }
}

}  // namespace gradientrefine

// The prefilter's green-to-colour ratios (CGradientInterpolate::GreenRatio) along a row of
// sites, in loops that the compiler vectorises: the same float operations on the same
// operands in the same order, each choice a select. Every sample is an integer below 2^16,
// so the samples, their sums and differences are exact in floats and only the quotients and
// what follows round.
namespace gradientratios {

/// The two quotients of a pair of greens two samples apart (lower, then upper along the axis)
/// and the colour sample between them: |upper - lower| / (lower + upper + 1) and
/// 2 colour / (lower + upper + 1). They are the ratio's l and v at the upper green and its o
/// and t at the lower one (the same operands: |a - b| is |b - a|), so neighbouring sites share
/// them.
inline void PairQuotientsRow(const float* __restrict lower, const float* __restrict upper,
                             const float* __restrict colour, int32_t count, float* __restrict spread,
                             float* __restrict share)
{
    for (int32_t k = 0; k < count; ++k) {
        const float den = lower[k] + upper[k] + 1;
        spread[k] = std::fabs(upper[k] - lower[k]) / den;
        share[k] = 2 * colour[k] / den;
    }
}

/// a where pick is set, else b, as a select of bits: a select of values lets the compiler
/// move the work only one side needs (here divisions) behind a branch, and a loop with a
/// branch does not vectorise.
inline float SelectBits(bool pick, float a, float b)
{
    const uint32_t mask = uint32_t(-int32_t(pick));
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

/// GreenRatio of count sites: green g0 with the greens gm and gp before and after it and the
/// colour samples cm and cp between, l and v from the pair before the site, o and t from the
/// pair after it (PairQuotientsRow). Both forms of s and the quotient 3 / s are taken for
/// every site, so that the loop has no branch.
inline void GreenRatiosRow(const float* __restrict g0, const float* __restrict gm, const float* __restrict gp,
                           const float* __restrict cm, const float* __restrict cp, const float* __restrict l,
                           const float* __restrict v, const float* __restrict o, const float* __restrict t,
                           int32_t count, float dark, float* __restrict out)
{
    for (int32_t k = 0; k < count; ++k) {
        const float G0 = g0[k], Cm = cm[k], Cp = cp[k];
        const float m = std::fabs(Cp - Cm) / (Cm + Cp + 1);
        const float c = (Cm + Cp) / (2 * G0 + 1);
        const float r = l[k] + m + o[k];
        const float flat = c + v[k] + t[k];
        const float slope = (r - m) * 3 * c / (2 * r) + (r - l[k]) * 3 * v[k] / (2 * r) + (r - o[k]) * 3 * t[k] / (2 * r);
        const float s = SelectBits(r <= 0.05f, flat, slope);
        const float ratio = SelectBits(s == 0, 0.0f, 3 / s);
        // The greens are exact in floats: the comparison is the integer one.
        out[k] = SelectBits(std::min(std::min(G0, gm[k]), gp[k]) < dark, 1.0f, ratio);
    }
}

}  // namespace gradientratios

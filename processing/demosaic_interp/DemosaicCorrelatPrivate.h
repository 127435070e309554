#pragma once
// Helpers shared by the passes and kernels of the correlation demosaic.

#include <cmath>
#include <cstdint>

namespace correlat {

/// 2^-23, the guard of the ratios and weights.
constexpr double kEps = 1.1920928955078125e-7;

/// A computed value as a 16-bit sample: 65535 above, 0 below 0 and for a value that is not a
/// number, else truncated toward zero. The comparisons come before the conversion, so no
/// out-of-range double is ever converted.
inline uint16_t ToSample(double v)
{
    if (v >= 65535.0)
        return 65535;
    if (v > 0.0)
        return uint16_t(v);
    return 0;
}

/// Held to [0, 1]; a value that is not a number stays one (the callers' weight rule relies on
/// it).
inline double Clamp01(double v)
{
    if (v < 0.0)
        return 0.0;
    if (v > 1.0)
        return 1.0;
    return v;
}

/// Mean and population deviation of n values (sum and sum of squares, in order).
struct sMeanSd {
    double mean = 0;
    double sd = 0;
};
inline sMeanSd MeanSd(const double* v, int n)
{
    double s = 0, q = 0;
    for (int k = 0; k < n; ++k) {
        s += v[k];
        q += v[k] * v[k];
    }
    const double mean = s / n;
    const double var = q / n - mean * mean;
    return {mean, var > 0 ? std::sqrt(var) : 0.0};
}

/// Mean, deviation and coefficient of variation (RatioCv) of a set of ratios.
struct sRatioSet {
    double mean, sd, cv;
};

// Measures of one line (its samples scaled to the green level) and of its best partner.
// The green kernel leaves its 30 line measures uninitialised: MeasureLine and the family's cost
// loop write every field that the kernel reads.
struct sMeasure {
    double f;
    double estimate;
    double cv;
    double mean;
    double sd;
    double mismatch;   // with the best partner
    double partnerCv;  // of the best partner
    double partnerMean[4];
    double partnerCvs[4];
    int bestPartner;
    double cost;
};
/// What the green kernel of one site hands to the site two columns right in the same row:
/// the ratio sets of its horizontal records through and right of the site, which are that
/// site's records through and left of it, sample for sample and in the same order.
struct sGreenRowCache {
    const uint16_t* site = nullptr;  // the site they belong to; null: none
    sRatioSet centre[2] = {};
    sRatioSet right[2] = {};
    // Family A's lines 4 and 12 of the site lineSite and whether their sums were valid.
    const uint16_t* lineSite = nullptr;
    sMeasure lines[2] = {};
    bool linesValid[2] = {};
};

/// Coefficient of variation of a set of ratios: sd / mean above a mean of 0.001, else
/// 1000 x sd when sd is at least 0.001 and 1 otherwise.
inline double RatioCv(const sMeanSd& s)
{
    if (s.mean > 0.001)
        return s.sd / s.mean;
    return s.sd >= 0.001 ? s.sd * 1000.0 : 1.0;
}

/// Smoothness of a line of n values: sd / mean when the mean exceeds 0.9, else sd; the sd
/// counts as 0 when the values span less than 1.
inline double LineCv(const double* v, int n, double* meanOut = nullptr, double* sdOut = nullptr)
{
    double lo = v[0], hi = v[0];
    for (int k = 1; k < n; ++k) {
        lo = v[k] < lo ? v[k] : lo;
        hi = v[k] > hi ? v[k] : hi;
    }
    sMeanSd s = MeanSd(v, n);
    if (hi - lo < 1.0)
        s.sd = 0;
    if (meanOut != nullptr)
        *meanOut = s.mean;
    if (sdOut != nullptr)
        *sdOut = s.sd;
    return s.mean > 0.9 ? s.sd / s.mean : s.sd;
}

/// The parts of a side score (SideScoreOfMeans): the sum of squares q and the sum of the means
/// s, so that the score is Clamp01(sqrt(q / n) / s).
struct sSideParts {
    double q = 0;
    double s = 0;
};
inline sSideParts SidePartsOfMeans(const double* a, const double* b, int n, double factor, double ma, double mb)
{
    const double o = (ma - mb) * factor;
    double q = 0;
    for (int k = 0; k < n; ++k) {
        const double d = a[k] - o - b[k];
        q += d * d;
    }
    return {q, ma + mb};
}

/// SidePartsOfMeans with the means summed here.
inline sSideParts SideParts(const double* a, const double* b, int n, double factor)
{
    double ma = 0, mb = 0;
    for (int k = 0; k < n; ++k) {
        ma += a[k];
        mb += b[k];
    }
    return SidePartsOfMeans(a, b, n, factor, ma / n, mb / n);
}

inline double SideScoreOfParts(const sSideParts& p, int n)
{
    return Clamp01(std::sqrt(p.q / n) / p.s);
}

/// How badly a side line of n values follows line a, given their means: the RMS of
/// a[k] - o - b[k], o being factor x (ma - mb), over (ma + mb), held to [0, 1] (not a number
/// when both lines are 0).
inline double SideScoreOfMeans(const double* a, const double* b, int n, double factor, double ma, double mb)
{
    return SideScoreOfParts(SidePartsOfMeans(a, b, n, factor, ma, mb), n);
}

/// The better of two side scores, the same value and choice as computing both and comparing
/// them: the second when its score is below the first's (onTie1: not above it), else the
/// first. Most pairs differ clearly: when q0 s1^2 and q1 s0^2 (positive sums) differ by more
/// than a part in 10^9, the order of the exact quotients is known, and the few roundings of
/// either score (a few parts in 10^16) cannot reverse it or make the scores equal; then only
/// the smaller score is taken, unless the limit of 1 holds it (the loser could be held to
/// the same 1).
struct sBestSide {
    double score;
    int which;
};
inline sBestSide BestSideScore(const sSideParts& p0, const sSideParts& p1, int n, bool onTie1)
{
    if (p0.s > 0 && p1.s > 0) {
        constexpr double kClear = 1.0 - 1e-9;
        const double a = p0.q * (p1.s * p1.s), b = p1.q * (p0.s * p0.s);
        if (a < b * kClear) {
            const double v = SideScoreOfParts(p0, n);
            if (v < 1.0)
                return {v, 0};
        } else if (b < a * kClear) {
            const double v = SideScoreOfParts(p1, n);
            if (v < 1.0)
                return {v, 1};
        }
    }
    const double v0 = SideScoreOfParts(p0, n), v1 = SideScoreOfParts(p1, n);
    const bool second = onTie1 ? !(v0 < v1) : v1 < v0;
    return second ? sBestSide{v1, 1} : sBestSide{v0, 0};
}

/// SideScoreOfMeans with the means summed here.
inline double SideScore(const double* a, const double* b, int n, double factor)
{
    return SideScoreOfParts(SideParts(a, b, n, factor), n);
}

/// The pull toward the site's green when both side ratios lie near 1 (within lo..hi) and
/// differ: t = min((larger / (eps + smaller) - 1) x gain, 1).
inline double NeutralPull(double estimate, double G, double rB, double rC, double gain, double lo, double hi)
{
    constexpr double kFltEps = 1.1920928955078125e-7;
    if (rC > rB && rB < hi && rC > lo) {
        const double t = std::fmin((rC / (kFltEps + rB) - 1.0) * gain, 1.0);
        return estimate * (1.0 - t) + G * t;
    }
    if (rB > rC && rC < hi && rB > lo) {
        const double t = std::fmin((rB / (kFltEps + rC) - 1.0) * gain, 1.0);
        return estimate * (1.0 - t) + G * t;
    }
    return estimate;
}

/// The moire rule that ends every colour kernel: the moire estimate M where the weight W is
/// above 0.1 and M exists, else the estimate (M when it is negative), clamped.
inline uint16_t MoireRule(double estimate, double M, double W)
{
    if (W > 0.1 && M >= 0)
        estimate = M;
    else if (estimate < 0)
        estimate = M;
    return ToSample(estimate);
}

}  // namespace correlat

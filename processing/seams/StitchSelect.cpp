/*
 * Decides how the brightness step across the seam is corrected, or that it is left alone. Three
 * candidates compete: a polynomial over the row, a polynomial over the pixel value, and a fixed
 * offset per channel. SelectStrategy drives the work: a candidate is fitted from the accepted
 * rows, then tried on the pixels beside the seam without changing them, and the counts of improved
 * and worsened pairs decide the winner. Fitting must come before the trial, because the fits leave
 * their models and offsets in members that the trial and the final choice read. Most checks add up
 * votes against a candidate, and a single vote rejects it.
 */
#include "processing/seams/StitchCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/LeastSquares.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/SeamSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The coefficient arrays handed back by LeastSquaresPolyFit are released with std::free, so the
// default deleter of unique_ptr must not be used for them.
struct sFreeCoefficients {
    void operator()(double* p) const { std::free(p); }
};
using CoefficientArray = std::unique_ptr<double, sFreeCoefficients>;

/// The integer part of a value held to the int32 range first, so that no conversion overflows.
int32_t ToInt(double value)
{
    // NaN passes through std::clamp unchanged and its conversion to an integer is undefined, so it
    // is turned into 0 first.
    if (std::isnan(value))
        return 0;
    return int32_t(std::clamp(value, -2147483648.0, 2147483647.0));
}

// Holds a corrected value to what a 16-bit pixel can store: -3.0 becomes 0 and 70000.0 becomes
// 65535.
int32_t Clamp16(double value) { return ToInt(std::clamp(value, 0.0, 65535.0)); }

/// A value rounded to a whole number, NaN kept, in double.
double RoundWhole(double value) { return std::trunc(StitchRound(value)); }

// The Lanczos series of ln Gamma(z).
double LnGamma(double z)
{
    static constexpr double kCoefficients[6] = {76.18009173,  -86.50532033,  24.01409822,
                                                -1.231739516, 0.120858003e-2, -0.536382e-5};
    // With w = z - 1 the result is (z - 0.5) ln(z + 4.5) - (z + 4.5) + ln(sqrt(2 pi) * series).
    // Working in logarithms keeps large arguments from overflowing. The argument must be positive.
    double w = z - 1;
    double t = w + 5.5;
    t -= (w + 0.5) * std::log(t);
    double series = 1.0;
    for (const double c : kCoefficients) {
        w += 1;
        series += c / w;
    }
    return -t + std::log(2.50662827465 * series);
}

// The continued fraction of the incomplete beta function; -1 when 99 terms do not converge.
double BetaFraction(double a, double b, double x)
{
    constexpr double eps = 1.1920928955078125e-07;  // 2^-23
    const double qab = a + b, qap = a + 1, qam = a - 1;
    double am = 1, bm = 1, az = 1;
    double bz = 1 - qab * x / qap;
    // One pass adds an even and an odd step of the fraction, then divides by bpp. That scaling
    // keeps the terms from growing out of range and is why bz restarts at 1. The loop ends when
    // the relative change of az falls below eps.
    for (int32_t m = 1; m <= 99; ++m) {
        const double em = m, tem = 2.0 * m;
        double d = em * (b - em) * x / ((qam + tem) * (a + tem));
        const double ap = az + d * am;
        const double bp = bz + d * bm;
        d = -(a + em) * (qab + em) * x / ((qap + tem) * (a + tem));
        const double app = ap + d * az;
        const double bpp = bp + d * bz;
        const double previous = az;
        am = ap / bpp;
        bm = bp / bpp;
        az = app / bpp;
        bz = 1;
        if (std::fabs(az - previous) < eps * std::fabs(az))
            return az;
    }
    return -1;
}

double Mean4(const double v[4]) { return (v[0] + v[1] + v[2] + v[3]) / 4; }

}  // namespace

// Coefficients run from the constant upward: {3, 0.5, 0.01} at x = 10 gives 3 + 5 + 1 = 9. A null
// array or a negative order gives 0, which AccumulateSeamSteps relies on to mean no correction.
double StitchPolynomial(const double* coef, int32_t order, double x)
{
    if (coef == nullptr || order < 0)
        return 0;
    double value = coef[0];
    double power = 1;
    for (int32_t j = 1; j <= order; ++j) {
        power *= x;
        value += coef[j] * power;
    }
    return value;
}

double StitchRound(double value)
{
    return seams::Round(value);
}

// The regularized incomplete beta function I_x(a, b), from 0 at x = 0 to 1 at x = 1. An x outside
// that range, a NaN x or a fraction that does not converge gives -1, so callers must test for a
// negative result.
double CStitchCorrection::IncompleteBeta(double a, double b, double x)
{
    if (x == 0)
        return 0;
    if (x == 1)
        return 1;
    if (!(x > 0 && x < 1))
        return -1;
    const double bt = std::exp(LnGamma(a + b) - LnGamma(a) - LnGamma(b) + a * std::log(x) + b * std::log(1 - x));
    // The fraction converges quickly below this bound; above it the symmetry I_x(a, b) = 1 -
    // I_(1-x)(b, a) moves x to the quick side. For a = 5 and b = 0.5 the bound is 6 / 7.5 = 0.8.
    if (x < (a + 1) / (a + b + 2)) {
        const double k = BetaFraction(a, b, x);
        return k < 0 ? -1 : bt * k / a;
    }
    const double k = BetaFraction(b, a, 1 - x);
    return k < 0 ? -1 : 1 - bt * k / b;
}

// Two-sided Student test with a pooled variance: a result near 0 means the two means differ, near
// 1 that they agree. Empty or null input, or too few values, gives -1 and leaves t at -1.
double CStitchCorrection::TTestProbability(const double* a, int32_t na, const double* b, int32_t nb, double& t)
{
    t = -1;
    if (na < 1 || a == nullptr) {
        DebugTrace("n0=%d", na);
        return -1;
    }
    if (nb < 1 || b == nullptr) {
        DebugTrace("n1=%d", nb);
        return -1;
    }
    double sumA = 0, sumA2 = 0, sumB = 0, sumB2 = 0;
    for (int32_t i = 0; i < na; ++i) {
        sumA += a[i];
        sumA2 += a[i] * a[i];
    }
    for (int32_t i = 0; i < nb; ++i) {
        sumB += b[i];
        sumB2 += b[i] * b[i];
    }
    const double ma = sumA / na, mb = sumB / nb;
    // The variance is the mean square less the squared mean. For nearly equal values rounding can
    // push it slightly below zero, so the square root below is guarded.
    const double va = sumA2 / na - ma * ma, vb = sumB2 / nb - mb * mb;
    const double sa = va < 0 ? 0 : std::sqrt(va), sb = vb < 0 ? 0 : std::sqrt(vb);
    const int32_t df = na + nb - 2;
    if (df <= 0) {
        DebugTrace("df=%d", df);
        return -1;
    }
    const double s2 = ((nb - 1) * sb * sb + (na - 1) * sa * sa) / df;
    const double den2 = s2 * (1.0 / na + 1.0 / nb);
    if (!(den2 > 0)) {
        // Two sets without spread: their means are equal or plainly different.
        if (ma != mb) {
            // Without spread, unequal means differ for certain, so the probability is 0 and t is
            // infinite with the sign of the difference.
            t = ma > mb ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            return 0;
        }
        DebugTrace("tDen=%g", den2);
        return -1;
    }
    t = (ma - mb) / std::sqrt(den2);
    // The two-sided probability is I_x(df/2, 1/2) at x = df / (df + t^2). For df = 8 and t = 2
    // that is x = 8 / 12 = 0.667; t = 0 gives x = 1 and probability 1.
    return IncompleteBeta(df / 2.0, 0.5, df / (df + t * t));
}

// Tries the whole pixel values from 0 up to and including the value limit and returns the first
// one whose step is too large. -1 means the model stays bounded over the range, which
// AcceptValueModel requires.
int32_t CStitchCorrection::FirstValueOverLimit(int32_t order, const double* coef) const
{
    for (int32_t v = 0; v <= fValueLimit[eGlobalNOrder]; ++v)
        if (std::fabs(StitchPolynomial(coef, order, v)) > fDiffLimit[eGlobalNOrder])
            return v;
    return -1;
}

// The row counterpart of FirstValueOverLimit: -1 means that no row of the image height gets a step
// above the limit. AcceptYModel turns any other result into a vote.
int32_t CStitchCorrection::FirstRowOverLimit(int32_t order, const double* coef) const
{
    for (int32_t y = 0; y < fHeight; ++y)
        if (std::fabs(StitchPolynomial(coef, order, y)) > fDiffLimit[eYCorrection])
            return y;
    return -1;
}

// A step below 2 at the probe value changes too little to justify a correction. The sign does not
// matter.
bool CStitchCorrection::ValueModelMatters(int32_t order, const double* coef) const
{
    return std::fabs(StitchPolynomial(coef, order, fPolyProbeValue)) >= 2;
}

// Rates a constant offset from -2 to 1. The point for a mean of at least 2 is lost when a
// channel's sign opposes channel 0, and another is lost when the mean is small against the channel
// scatter. Means {3, 3, 4, 2} have mean 3 and variance 0.5, so 3 is not below 4 * 0.5 and the
// result is 1. Means {5, -1, 4, 2} lose both points and give -1.
int32_t CStitchCorrection::OffsetSignTest(const sStitchChannelStats& stats)
{
    const double* m = stats.meanDiff;
    const double mean = Mean4(m);
    const double var = (m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]) / 4 - mean * mean;
    const double sd = var < 0 ? 0 : std::sqrt(var);
    const double low = std::min({m[0], m[1], m[2], m[3]});
    int32_t result = std::fabs(mean) >= 2 ? 1 : 0;
    if (m[0] * m[1] < 0 || m[0] * m[2] < 0 || m[0] * m[3] < 0)
        --result;
    if (std::fabs(mean) < 4 * sd * sd && std::fabs(low) < 14)
        --result;
    return result;
}

// Replaces fValueModel with the given fit when it passes, and leaves it untouched otherwise. The
// caller offers rising orders, so the model already kept is the simpler one and its error is the
// bar to beat.
bool CStitchCorrection::AcceptValueModel(int32_t order, const double* coef, double mse, double maxMse)
{
    const sStitchChannelStats& s = fAcceptedStats[eGlobalNOrder];
    const bool bounded = FirstValueOverLimit(order, coef) == -1;
    const double level = Mean4(s.meanLeft);
    const double ratio = std::fabs(mse / level);
    const double snr = s.diffScore;
    const bool ok = bounded && mse <= fValueModel.mse;
    // Vetoes a fit whose error is large against the mean level of the left side while the step
    // score is low. A constant is allowed a larger relative error, 2.0 instead of 0.3.
    const bool veto = (ratio > 0.3 && order != 0 && snr < 0.2) || (ratio > 2.0 && order == 0 && snr < 0.09);
    if (order == 0) {
        const int32_t t = OffsetSignTest(s);
        // A negative rating rejects the constant, 0 still demands the error limit, and 1 waives
        // that limit.
        if (t < 0 || (t == 0 && mse > maxMse))
            return false;
        if (!(ok && ValueModelMatters(order, coef) && !veto))
            return false;
    } else {
        if (!(ok && mse <= maxMse && ValueModelMatters(order, coef)) || veto)
            return false;
        // A straight line must start with the opposite sign to its slope, so that the step shrinks
        // as values rise: 20 - 0.01 v reaches zero at 2000. A zero coefficient is rejected too.
        if (order == 1 && coef[0] * coef[1] >= 0)
            return false;
        // A higher order must earn its extra coefficient by lowering the error by at least 1 and
        // by 10% of the new error. From 50 to 46 the gain is 4 / 46 = 0.087 and is refused; from
        // 50 to 45 it is 0.111 and passes.
        if (fValueModel.order >= 0) {
            const double d = fValueModel.mse - mse;
            if (d / mse < 0.1 || d < 1.0)
                return false;
        }
        // A parabola whose coefficients share one sign moves steadily away from zero as the value
        // grows, so it is refused.
        if (order == 2 && ((coef[0] > 0 && coef[1] > 0 && coef[2] > 0) || (coef[0] < 0 && coef[1] < 0 && coef[2] < 0)))
            return false;
    }
    fValueModel.SetPolynomial(order, coef);
    fValueModel.mse = mse;
    return true;
}

// Replaces fYModel when nothing speaks against the fit. Comparisons add 0 or 1 to the votes, and
// the polynomial is judged by its values at the start, middle and end of the height.
bool CStitchCorrection::AcceptYModel(int32_t order, const double* coef, double mse, double maxMse)
{
    const sStitchChannelStats& s = fAcceptedStats[eYCorrection];
    const double L = fDiffLimit[eYCorrection];
    const double level = Mean4(s.meanLeft);
    const double ratio = std::fabs(mse / level);
    const double snr = s.diffScore;
    const bool veto = (ratio > 0.3 && order != 0 && snr < 0.1) || (ratio > 2.0 && order == 0 && snr < 0.09);
    const double P0 = StitchPolynomial(coef, order, 0);
    const double Pm = StitchPolynomial(coef, order, fHeight / 2);
    const double Pn = StitchPolynomial(coef, order, fHeight);
    int32_t votes = (mse > fYModel.mse) + (FirstRowOverLimit(order, coef) >= 0);
    if (order >= 1) {
        // A sloped model is refused when it is weak at all three points or almost constant between
        // them, because it would then say nothing about the row.
        votes += std::fabs(P0) < 2 && std::fabs(Pm) < 2 && std::fabs(Pn) < 2;
        votes += order == 1 && std::fabs(P0 - Pn) < 2;
        votes += std::fabs(P0 - Pn) < 2 && std::fabs(P0 - Pm) < 1 && std::fabs(Pm - Pn) < 1;
        // The model kept so far may be the constant, so a line has to beat it by 0.2 and by 7% of
        // the new error. From 20 to 18.8 the gain is 1.2 / 18.8 = 0.064 and costs a vote; from 20
        // to 18.6 it is 0.075 and does not.
        if (fYModel.order >= 0) {
            const double d = fYModel.mse - mse;
            votes += (d < 0.2) + (d / mse < 0.07);
        }
    }
    votes += order == 0 && std::fabs(coef[0]) < 2;
    if (order == 1) {
        if (coef[0] * coef[1] >= 0)
            votes += (std::fabs(Pn) > L) + (std::fabs(P0) > L) + (std::fabs(P0 - Pn) > L);
        if (veto)
            return false;
        votes += mse > maxMse;
    } else {
        votes += veto + (mse > maxMse);
        if (order == 2) {
            votes += (std::fabs(Pn) > L) + (std::fabs(P0) > L) + (std::fabs(P0 - Pn) > L);
            // A parabola that is strongest in the middle is refused outright: values of 3, 9 and 4
            // at start, middle and end fail here.
            if (std::fabs(Pm) > std::fabs(P0) && std::fabs(Pm) > std::fabs(Pn))
                return false;
        }
    }
    if (votes != 0)
        return false;
    fYModel.SetPolynomial(order, coef);
    fYModel.mse = mse;
    return true;
}

// Collects the step against the row from rows where both channels have accepted pixels and close
// side means, then offers rising orders to AcceptYModel. True means that a line or a parabola was
// kept in fYModel.
bool CStitchCorrection::FitYModel(const sStitchRowStat* rowStat)
{
    if (rowStat == nullptr || fSplitImage == nullptr)
        return false;
    const int32_t L = fDiffLimit[eYCorrection];
    std::vector<double> points;
    points.reserve(2 * (2 * size_t(fRowCount) + 1));
    // The top, middle and bottom quarters of the rows must hold at least 16 usable rows apiece, so
    // that the curve is supported along the whole seam. With 1000 rows these are y < 250, 375 < y
    // < 625 and y > 750.
    const int32_t top = int32_t(0.25 * fRowCount), midLow = int32_t(0.375 * fRowCount),
                  midHigh = int32_t(0.625 * fRowCount), bottom = int32_t(0.75 * fRowCount);
    int32_t zones[3] = {0, 0, 0};
    const double origin = fSplitImage->fTop;
    for (int32_t y = BayerStart(); y < fRowEnd; ++y) {
        const sStitchRowStat& r = rowStat[y];
        if (!(r.acceptCount[1] > 0 && std::fabs(r.meanLeft[1] - r.meanRight[1]) <= L && r.acceptCount[0] > 0 &&
              std::fabs(r.meanLeft[0] - r.meanRight[0]) <= L))
            continue;
        for (const int32_t k : {1, 0}) {
            if (std::fabs(r.windowDiff[k]) > 65535)
                continue;
            // Points are stored as x, y pairs. The row includes the image's top offset, and
            // AccumulateSeamSteps must add the same offset when it evaluates the model.
            points.push_back(y + origin);
            points.push_back(r.windowDiff[k]);
        }
        zones[0] += y < top;
        zones[1] += midLow < y && y < midHigh;
        zones[2] += y > bottom;
    }
    const int32_t count = int32_t(points.size() / 2);
    if (count < 16 || zones[0] <= 15 || zones[1] <= 15 || zones[2] <= 15)
        return false;
    fYModel.nPoints = count;
    // Error limits indexed by order, so MAXPOLYORDER must not exceed 2 unless entries are added. A
    // fMaxBlackSd of 10 gives 12, 10 and 14.
    const double maxMse[3] = {1.2 * fMaxBlackSd, double(fMaxBlackSd), 1.4 * fMaxBlackSd};
    for (int32_t order = 0; order <= MAXPOLYORDER; ++order) {
        double mse = 0;
        CoefficientArray coef(LeastSquaresPolyFit(order, points.data(), count, &mse, nullptr, nullptr));
        if (coef != nullptr)
            AcceptYModel(order, coef.get(), mse, maxMse[order]);
    }
    if (fYModel.order <= 0) {
        // A constant along the seam is never kept as a row model.
        fYModel.order = sStitchModelFit::kNoOrder;
        fYModel.coef.clear();
        return false;
    }
    return true;
}

// Uses the same row filter as FitYModel but fits the step against the left mean value, with no
// demand on how the rows are spread. Unlike there, a constant is a valid result.
bool CStitchCorrection::FitValueModel(const sStitchRowStat* rowStat)
{
    if (rowStat == nullptr)
        return false;
    const int32_t L = fDiffLimit[eGlobalNOrder];
    const size_t room = 2 * size_t(fRowCount) + 1;
    std::vector<double> points;
    points.reserve(2 * room);
    for (int32_t y = BayerStart(); y < fRowEnd; ++y) {
        const sStitchRowStat& r = rowStat[y];
        if (!(r.acceptCount[1] > 0 && std::fabs(r.meanLeft[1] - r.meanRight[1]) <= L && r.acceptCount[0] > 0 &&
              std::fabs(r.meanLeft[0] - r.meanRight[0]) <= L))
            continue;
        for (const int32_t k : {1, 0}) {
            if (std::fabs(r.meanLeft[k]) > 65535)
                continue;
            points.push_back(r.meanLeft[k]);
            points.push_back(r.windowDiff[k]);
        }
    }
    int32_t count = int32_t(points.size() / 2);
    if (count < 16)
        return false;
    if (count >= 100) {
        // Anchors at zero step pull the model toward no correction high above black.
        const int32_t anchors = count / 100;
        int32_t v = fValueLimit[eGlobalNOrder] / 2;
        // One anchor is added per 100 points, starting at half the value limit in steps of 10.
        // With 450 points and a limit of 4000 they lie at 2000, 2010, 2020 and 2030. They count as
        // points of the fit and stop at the value limit or at two points per row.
        for (int32_t a = 0; a < anchors && v < fValueLimit[eGlobalNOrder] && count < 2 * fRowCount; ++a, v += 10) {
            points.push_back(v);
            points.push_back(0);
            ++count;
        }
    }
    fValueModel.nPoints = count;
    // A positive fMaxMseLinear takes precedence. Otherwise the limit follows the black noise, and
    // with a catalogue row range the cap of 129 takes effect once fMaxBlackSd exceeds 30.
    double maxMse = fMaxMseLinear;
    if (!(maxMse > 0)) {
        maxMse = 4.3 * fMaxBlackSd;
        if (maxMse > 129 && fCatalogueRowRange)
            maxMse = 129;
    }
    for (int32_t order = 0; order <= MAXPOLYORDER; ++order) {
        double mse = 0;
        CoefficientArray coef(LeastSquaresPolyFit(order, points.data(), count, &mse, nullptr, nullptr));
        if (coef != nullptr)
            AcceptValueModel(order, coef.get(), mse, maxMse);
    }
    return fValueModel.order >= 0;
}

// Compares the channel means as the pairs 0 with 3 and 1 with 2, and returns true when no vote
// speaks against a real channel pattern. Means that are small or too alike collect votes.
bool CStitchCorrection::ChannelPatternTest(const sStitchChannelStats& stats) const
{
    const double* m = stats.meanDiff;
    const double s03 = m[0] + m[3], s12 = m[1] + m[2];
    const bool small = std::fabs(s12) < 2 && std::fabs(s03) < 2 && s03 * s12 >= 0;
    const double spread = std::fabs(s03 - s12);
    const double total = std::fabs(s03 + s12);
    // The gap between the pair sums relative to half their total. For sums of 7 and 2 it is 5 /
    // 4.5 = 1.11.
    const double rel = spread / (total / 2);
    const double hi = std::max({m[0], m[1], m[2], m[3]});
    const double lo = std::min({m[0], m[1], m[2], m[3]});
    int32_t votes = small;
    // Opposite signs within a pair or between the pair sums need other thresholds, since sums then
    // cancel and ratios of sum to difference say little.
    if (m[0] * m[3] < 0 || m[1] * m[2] < 0 || s03 * s12 < 0) {
        votes += std::fabs(hi) < fOffsetSmallThr && std::fabs(lo) < fOffsetSmallThr;
        votes += rel < 1.3;
        votes += std::fabs(lo - hi) < fSpreadSmallThr;
        votes += spread < fPairSumSpreadThr;
    } else {
        // The ratio is low when the two means of a pair are far apart: 5 and 2 give 7 / 3 = 2.33,
        // and it falls below 3 once one is more than twice the other. Equal nonzero means give
        // infinity, which also keeps rs from passing its limit.
        const double r03 = std::fabs(s03) / std::fabs(m[0] - m[3]);
        const double r12 = std::fabs(s12) / std::fabs(m[1] - m[2]);
        const double rs = r03 + r12;
        votes += r03 < 3.0 && rs < 10;
        votes += spread < 1.3;
        votes += std::fabs(s12) < 4 && std::fabs(s03) < 4;
        votes += std::fabs(s03) < 3 && total < 5;
        votes += std::fabs(s12) < 3 && total < 5;
        votes += rel < 0.15;
        votes += r12 < 3.0 && rs < 10;
    }
    return votes == 0;
}

// Decides whether the channels need separate offsets, from the size and pattern of their mean
// steps and from pairwise t tests. The offsets are stored whatever the verdict, so they mean
// something only after a true result.
bool CStitchCorrection::ComputeChannelOffset(const sStitchRowData* rowData, sStitchChannelStats stats)
{
    if (rowData == nullptr)
        return false;
    const double* m = stats.meanDiff;
    int32_t hi = 0, lo = 0;
    for (int32_t c = 1; c < 4; ++c) {
        if (m[c] > m[hi])
            hi = c;
        if (m[c] < m[lo])
            lo = c;
    }
    int32_t votes = 0;
    double largest = 0;
    for (int32_t c = 0; c < 4; ++c) {
        votes += std::fabs(m[c]) > fDiffLimit[eChannelOffset];
        largest = std::max(largest, std::fabs(m[c]));
    }
    votes += largest < fMinChannelOffset;
    const double spread = m[hi] - m[lo];
    if (spread > 24 && fLogStitch > 2)
        DebugTrace("ComputeChannelOffset() diffmeandiff=%g, bsd=%g", spread, fBlackSd.empty() ? 0.0 : fBlackSd[0]);
    votes += spread > fDiffMeanDiffThr;
    // With a catalogue row range a plain minimum spread stands in for the pattern test.
    if (fCatalogueRowRange)
        votes += spread < fSpreadSmallThr;
    else
        votes += !ChannelPatternTest(stats);

    std::vector<double> lists[4];
    for (auto& list : lists)
        list.reserve(size_t(fRowCount / 2) + 1);
    for (int32_t y = BayerStart(); y < fRowEnd; ++y) {
        if (rowData[y].accept[0] == 0)
            continue;
        // Even rows carry channels 0 and 1, odd rows channels 2 and 3, so the row's parity selects
        // the pair of lists.
        const int32_t base = (y & 1) != 0 ? 2 : 0;
        lists[base].push_back(rowData[y].diff[0]);
        lists[base + 1].push_back(rowData[y].diff[1]);
    }
    // A p-value that is not computed (10) never makes two channel groups differ; neither does
    // a test that cannot be computed.
    constexpr double kNotComputed = 10.0;
    auto test = [&](int32_t i, int32_t j) {
        double t = 0;
        const double p = TTestProbability(lists[i].data(), int32_t(lists[i].size()), lists[j].data(),
                                          int32_t(lists[j].size()), t);
        return p < 0 ? kNotComputed : p;
    };
    const size_t n0 = lists[0].size(), n2 = lists[2].size();
    // Lists 0 and 1 grow together, as do 2 and 3, so one size per row parity is enough to see
    // whether a test has data.
    const bool even = n0 >= 2, cross = n0 >= 2 && n0 + n2 > 2;
    const double p[6] = {even ? test(0, 1) : kNotComputed,  cross ? test(0, 2) : kNotComputed,
                         cross ? test(0, 3) : kNotComputed, cross ? test(1, 2) : kNotComputed,
                         cross ? test(1, 3) : kNotComputed, n2 >= 2 ? test(2, 3) : kNotComputed};
    const double pmin = *std::min_element(p, p + 6);
    for (int32_t c = 0; c < 4; ++c) {
        // Half of the step goes to either side with opposite signs. A mean step of 6 turns 106 on
        // the left and 100 on the right into 103 on both.
        fChannelOffsetLeft[c] = -m[c] / 2;
        fChannelOffsetRight[c] = m[c] / 2;
    }
    // At least one channel pair must differ clearly. If even the smallest probability is above the
    // limit, separate offsets have no support.
    votes += pmin > fMaxChannelPValue;
    const bool passed = votes == 0;
    if (fLogStitch > 1)
        DebugTrace("ComputeChannelOffset() MeanDiff=%g %g %g %g returns %s", m[0], m[1], m[2], m[3],
                   passed ? "true" : "false");
    return passed;
}

// Tries a correction on the pixels next to the seam and adds the steps before and after it to the
// counters, without writing to the image. firstRow must be even, because the position within a row
// pair picks the channels. False means invalid arguments, not a poor correction.
bool CStitchCorrection::AccumulateSeamSteps(int32_t firstRow, int32_t endRow, int32_t column, int32_t strategy,
                                            int32_t limit, const sStitchModelFit& model,
                                            const sStitchRowData* rowData, sSeamCounters counters[4],
                                            int32_t skipped[2]) const
{
    if (strategy < eChannelOffset || strategy > eYCorrection || rowData == nullptr || fSplitImage == nullptr)
        return false;
    const int32_t c = column;
    // The averages below read columns c - 2 to c + 5, so all of them must lie inside the row.
    if (c - 2 < 0 || c + 5 >= fWidth) {
        DebugLog("Error! CStitchCorrection::AccumulateSeamSteps() columns %d..%d outside the %d columns", c - 2, c + 5,
                 fWidth);
        return false;
    }
    const double* coef = model.coef.empty() ? nullptr : model.coef.data();
    // A model without a usable polynomial gets order -1, which evaluates to 0 and leaves the
    // values as they are. The channel offset strategy passes such a model.
    const int32_t order = model.HasPolynomial(MAXPOLYORDER) ? model.order : -1;
    const double origin = fSplitImage->fTop;
    endRow = std::min(endRow, fRowCount);
    for (int32_t y = firstRow; y < endRow; y += 2) {
        for (int32_t p = 0; p < 2; ++p) {
            const int32_t r = y + p;
            // The height is tested before rowData is indexed. Skipped rows are counted by parity,
            // and VerifyModel derives the number of used rows from them.
            if (r >= fHeight || rowData[r].accept[0] == 0 || rowData[r].accept[1] == 0) {
                ++skipped[p];
                continue;
            }
            const uint16_t* v = reinterpret_cast<const uint16_t*>(fSplitImage->GetRow(r));
            struct sPair {
                int32_t channel, left, right;
            };
            // Pixels of one channel lie two columns apart, so a side is the mean of two of them.
            // VerifyModel passes fXmiddle - 2: for a middle of 100 the left side uses columns 96
            // to 99 and the right side 100 to 103.
            const sPair pairs[2] = {{2 * p + 1, (v[c - 2] + v[c]) / 2, (v[c + 2] + v[c + 4]) / 2},
                                    {2 * p, (v[c - 1] + v[c + 1]) / 2, (v[c + 3] + v[c + 5]) / 2}};
            for (const sPair& pair : pairs) {
                const int32_t left = pair.left, right = pair.right;
                // Values at or above the limit and steps that are too large are left out; they
                // count neither as used nor as skipped.
                if (!(left < fValueLimit[strategy] && right < fValueLimit[strategy] &&
                      std::abs(left - right) < limit))
                    continue;
                const int32_t d = left - right;
                double l2 = 0, r2 = 0;
                switch (strategy) {
                case eChannelOffset:
                    l2 = RoundWhole(left + fChannelOffsetLeft[pair.channel]);
                    r2 = std::trunc(right + fChannelOffsetRight[pair.channel]);
                    break;
                case eGlobalNOrder:
                    // Either side is corrected by half the step that the model gives for its own
                    // value, so the two halves can differ.
                    l2 = RoundWhole(left - StitchPolynomial(coef, order, left) / 2);
                    r2 = std::trunc(right + StitchPolynomial(coef, order, right) / 2);
                    break;
                default: {
                    // Both rows of a pair take the step of the first one. The left is truncated
                    // and the right rounded: a step of 5 turns 105 and 100 into 102 and 103.
                    const double py = StitchPolynomial(coef, order, y + origin);
                    l2 = std::trunc(left - py / 2);
                    r2 = std::trunc(right + py / 2 + 0.5);
                    break;
                }
                }
                const int32_t d2 = Clamp16(l2) - Clamp16(r2);
                sSeamCounters& k = counters[pair.channel];
                ++k.used;
                // The signed sums let random differences cancel and keep the systematic step,
                // while the absolute sums keep the scatter.
                k.sumBefore += d;
                k.sumAfter += d2;
                k.absBefore += std::abs(d);
                k.absAfter += std::abs(d2);
                if (std::abs(d2) < std::abs(d))
                    ++k.improved;
                else if (std::abs(d2) == std::abs(d))
                    ++k.equal;
                else
                    ++k.worsened;
            }
        }
    }
    return true;
}

// Tries a fitted model on three bands of rows, so that a gain in one part of the seam cannot hide
// damage in another. Residuals are added to the caller's array, which must start at zero; the
// other outputs are reset here.
bool CStitchCorrection::VerifyModel(int32_t s, const sStitchModelFit& model, double& score, int32_t& improved,
                                    int32_t& worsened, int32_t residual[3]) const
{
    score = -1;
    improved = worsened = 0;
    if (s < eChannelOffset || s > eYCorrection)
        return false;
    const sStitchRowData* rowData = RowData(s);
    // The band borders are made even to keep row pairs whole. With 1010 rows, 333 becomes 332 and
    // 666 stays.
    const int32_t b1 = int32_t(0.33 * fRowCount) & ~1;
    const int32_t b2 = int32_t(0.66 * fRowCount) & ~1;
    const int32_t bands[4] = {0, b1, b2, fRowCount};
    sSeamCounters counters[3][4];
    int32_t skipped[3][2] = {};
    int32_t votes = 0, tested = 0, good = 0, usedHalves = 0;
    for (int32_t b = 0; b < 3; ++b) {
        if (!AccumulateSeamSteps(bands[b], bands[b + 1], fXmiddle - 2, s, 2 * fDiffLimit[s], model, rowData,
                                 counters[b], skipped[b]))
            ++votes;
        const int32_t pairs = (bands[b + 1] - bands[b]) / 2;
        for (int32_t p = 0; p < 2; ++p) {
            const int32_t used = pairs - skipped[b][p];
            usedHalves += used / 2;
            // Fewer than 130 usable rows of one parity are too few to judge. Otherwise either
            // channel earns a point when over half of those rows improved or stayed equal.
            if (used < 130)
                continue;
            ++tested;
            for (const int32_t ch : {2 * p, 2 * p + 1})
                good += counters[b][ch].improved + counters[b][ch].equal > used / 2;
        }
        for (const sSeamCounters& k : counters[b]) {
            improved += k.improved;
            worsened += k.worsened;
        }
    }
    if (tested > 4 && good < tested && (!fCatalogueRowRange || improved <= int32_t(1.4 * usedHalves)))
        ++votes;

    int32_t improvedBands = 0, required = fMinImprovedSegments, gain = 0;
    for (int32_t b = 0; b < 3; ++b) {
        int32_t before = 0, after = 0, used = 0, worse = 0;
        for (const sSeamCounters& k : counters[b]) {
            before += std::abs(k.sumBefore);
            after += std::abs(k.sumAfter);
            used += k.used;
            worse += std::abs(k.sumBefore) - std::abs(k.sumAfter) < fSegmentWorsenThr;
        }
        residual[b] += after;
        // A vote falls when all four channels of a band fail to gain fSegmentWorsenThr, unless a
        // catalogue row range or topline blooming is set.
        if (worse == 4 && !fCatalogueRowRange && !fToplineBlooming)
            ++votes;
        improvedBands += after <= before;
        // A band with almost no data, or with no step before and after, cannot prove a gain, so
        // fewer bands are required to improve.
        if (used < 11)
            --required;
        else if (before == 0 && after == 0)
            --required;
        gain += before - after;
    }
    if (s != eChannelOffset && gain < fMinSignedGain)
        ++votes;
    if (!fCatalogueRowRange && improvedBands < required && gain < fMinSignedGainWeak)
        ++votes;

    double g[4] = {0, 0, 0, 0};
    int32_t cells = 0, negatives = 0, used = 0, better = 0, same = 0;
    for (int32_t ch = 0; ch < 4; ++ch) {
        for (int32_t b = 0; b < 3; ++b) {
            const sSeamCounters& k = counters[b][ch];
            if (k.used <= 0)
                continue;
            g[ch] += double(std::abs(k.sumBefore) - std::abs(k.sumAfter)) / k.used;
            ++cells;
            used += k.used;
            better += k.improved;
            same += k.equal;
        }
        negatives += g[ch] < 0;
    }
    // Leaving here also keeps the divisions below away from zero. The score stays at -1.
    if (used == 0)
        return false;
    if (cells < (s == eChannelOffset && fCatalogueRowRange ? 4 : 6))
        return false;
    // A cell is one channel in one band, at most 12. If all 12 gain 1.5 per pair, the sum is 18
    // and the score 18 / 4 = 4.5, three times the mean gain.
    score = (g[0] + g[1] + g[2] + g[3]) / (cells / 3.0);
    const double frac = double(same + better) / used;
    const double prod = frac * score;
    if (s != eChannelOffset && !fCatalogueRowRange) {
        votes += score <= 0;
        votes += prod <= 0;
    }
    // Applies to all strategies: a negligible score is refused when at least three channels lost
    // and under 40% of the pairs held or improved.
    votes += score <= 0.2 && negatives > 2 && frac < 0.4 && prod < 0.1;
    return votes == 0;
}

// Fits and verifies the usable candidates, ranks them by improved to worsened pairs and returns
// the winner, or eNoCorrection when its ratio is too low. A candidate whose fit fails is not
// verified and keeps ratio 0.
int32_t CStitchCorrection::SelectStrategy(const bool usable[kModels])
{
    bool passed[kModels] = {false, false, false, false};
    double score[kModels] = {-1, -1, -1, -1};
    int32_t improved[kModels] = {}, worsened[kModels] = {};
    int32_t residual[kModels][3] = {};
    const sStitchModelFit none;
    if (usable[eYCorrection] && FitYModel(RowStat(eYCorrection)))
        passed[eYCorrection] = VerifyModel(eYCorrection, fYModel, score[eYCorrection], improved[eYCorrection],
                                           worsened[eYCorrection], residual[eYCorrection]);
    if (usable[eGlobalNOrder] && FitValueModel(RowStat(eGlobalNOrder)))
        passed[eGlobalNOrder] = VerifyModel(eGlobalNOrder, fValueModel, score[eGlobalNOrder],
                                            improved[eGlobalNOrder], worsened[eGlobalNOrder], residual[eGlobalNOrder]);
    if (usable[eChannelOffset] && ComputeChannelOffset(RowData(eChannelOffset), fAcceptedStats[eChannelOffset]))
        passed[eChannelOffset] = VerifyModel(eChannelOffset, none, score[eChannelOffset], improved[eChannelOffset],
                                             worsened[eChannelOffset], residual[eChannelOffset]);
    double ratio[kModels] = {0, 0, 0, 0};
    // 300 improved and 120 worsened pairs give 2.5. No worsened pairs give infinity, which wins;
    // zero of both gives NaN, which loses the comparisons below.
    for (int32_t s = 1; s < kModels; ++s)
        ratio[s] = passed[s] ? double(improved[s]) / double(worsened[s]) : 0;
    int32_t best = ratio[1] > 0 ? 1 : 0;
    for (int32_t s = 2; s < kModels; ++s)
        if (ratio[s] > ratio[best])
            best = s;
    // With this key set the ratio alone decides, without the duels and the minimum ratio below.
    if (seams::KeySet("StitchSelQBS"))
        return best;

    // The duels below strike out candidates but do not change best. Their outcome is read by the
    // catalogue rule near the end.
    bool stands[kModels] = {false, passed[1], passed[2], passed[3]};
    auto sumOf = [](const int32_t r[3]) { return r[0] + r[1] + r[2]; };
    if (passed[eYCorrection] && passed[eGlobalNOrder]) {
        if (score[eYCorrection] > score[eGlobalNOrder])
            stands[eGlobalNOrder] = false;
        else
            stands[eYCorrection] = false;
    }
    if (passed[eGlobalNOrder] && passed[eChannelOffset]) {
        const int32_t order = fValueModel.order;
        const double w = order == 0 ? 1.25 : order == 2 ? 2.2 : 1.0;
        // When both scores exceed 1 and their ratio is below w, the offset stays in. Scores of 3
        // and 2 give 1.5, which is close for a parabola (2.2) but not for a constant (1.25).
        const bool close = score[eGlobalNOrder] > 1 && score[eChannelOffset] > 1 &&
                           score[eGlobalNOrder] / score[eChannelOffset] < w;
        if (!close) {
            bool bandBetter = false;
            for (int32_t b = 0; b < 3; ++b)
                bandBetter = bandBetter ||
                             std::abs(residual[eGlobalNOrder][b]) < std::abs(residual[eChannelOffset][b]);
            if (bandBetter && best == eGlobalNOrder)
                stands[eChannelOffset] = false;
            else if (std::abs(sumOf(residual[eGlobalNOrder])) < std::abs(sumOf(residual[eChannelOffset])))
                stands[eChannelOffset] = false;
        }
    }
    // The row model must win on both score and total residual to strike out the offset; otherwise
    // it falls itself.
    if (stands[eYCorrection] && stands[eChannelOffset]) {
        if (score[eYCorrection] > score[eChannelOffset]) {
            if (std::abs(sumOf(residual[eYCorrection])) < std::abs(sumOf(residual[eChannelOffset])))
                stands[eChannelOffset] = false;
            else
                stands[eYCorrection] = false;
        } else {
            stands[eYCorrection] = false;
        }
    }
    // With a catalogue row range, a surviving channel offset is preferred if its ratio is less
    // than 0.2 behind: 1.35 replaces 1.5.
    if (fCatalogueRowRange && !stands[eYCorrection] && stands[eChannelOffset] && best != eChannelOffset &&
        ratio[best] - ratio[eChannelOffset] < 0.2)
        best = eChannelOffset;
    return ratio[best] >= fMinQualityRatio[best] ? best : eNoCorrection;
}

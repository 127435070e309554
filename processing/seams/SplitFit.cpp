// The split correction's candidate models: Y polynomials along the seam and polynomials in the
// sample value, each order judged against the lower one and against the correction limits; the
// check of every candidate on a copy of the seam strip; and the choice of one strategy per seam.

#include "processing/seams/SplitCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/LeastSquares.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/SplitImage.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr own the array that LeastSquaresPolyFit returns and release it with free; the
// default deleter would call delete on it. A failed fit gives null, for which unique_ptr does not
// call the deleter.
struct sFreeCoefficients {
    void operator()(double* p) const { std::free(p); }
};
using CoefficientArray = std::unique_ptr<double, sFreeCoefficients>;

// Profile values at or above this are rejected rows.
constexpr double kRejected = 65534.99999999;

// Horner evaluation with c[0] as the constant term: for order 2 it forms (c[2] * t + c[1]) * t +
// c[0]. The array must hold order + 1 values; a negative order reads nothing and gives 0.
double Poly(const double* c, int32_t order, double t)
{
    double value = 0;
    for (int32_t j = order; j >= 0; --j)
        value = value * t + c[j];
    return value;
}

std::string CoefficientText(const double* c, int32_t order)
{
    std::string text;
    char buffer[32];
    for (int32_t j = 0; j <= order; ++j) {
        std::snprintf(buffer, sizeof buffer, " %10.3g", c[j]);
        text += buffer;
    }
    return text;
}

}  // namespace

// Returns -1 when the polynomial stays within fCorrLimit[3], otherwise a non-negative number. Zero
// is therefore a failure, and callers must test for >= 0 and not for truth. Only order 2 reports
// the actual first offending row; the 0 from orders 0 and 1 is just a marker.
int32_t CSplitCorrection::CheckYSanity(int32_t k, const double* c, int32_t rows) const
{
    const double limit = fCorrLimit[3];
    switch (k) {
    case 0:
        return std::fabs(c[0]) > limit ? 0 : -1;
    case 1:
        return std::fabs(c[0] + rows * c[1]) > limit ? 0 : -1;
    case 2:
        // A parabola can peak between the ends, so every row is tested. Row number "rows" itself
        // is not visited here; EvaluateYOrder looks at it separately through pR.
        for (int32_t i = 0; i < rows; ++i)
            if (std::fabs(Poly(c, 2, i)) > limit)
                return i;
        return -1;
    default:
        DebugTrace("CSplitCorrection::CheckYSanity() warning: order=%d", k);
        return -1;
    }
}

// Same return convention as CheckYSanity, but over sample values 0 to fValueLimit[2] and against
// fCorrLimit[2]. An unexpected order is traced and passes.
int32_t CSplitCorrection::CheckOrderSanity(int32_t k, const double* c) const
{
    const double limit = fCorrLimit[2];
    const int32_t v = fValueLimit[2];
    switch (k) {
    case 0:
        return std::fabs(c[0]) > limit ? 0 : -1;
    case 1: {
        if (std::fabs(c[0]) > limit)
            return 0;
        const double top = c[0] + v * c[1];
        // A line must also not be larger at the top value than at zero. With c[0] = 10, c[1] =
        // -0.001 and v = 30000, top is -20 and the line fails; with c[1] = -0.0001, top is 7 and
        // it passes if the limit allows 10.
        return std::fabs(top) > limit || std::fabs(top) > std::fabs(c[0]) ? v : -1;
    }
    case 2:
        for (int32_t i = 0; i <= v; ++i)
            if (std::fabs(Poly(c, 2, i)) > limit)
                return i;
        return -1;
    default:
        DebugTrace("CSplitCorrection::CheckOrderSanity() warning: order=%d", k);
        return -1;
    }
}

// Reads the status codes set by the fit methods: 1 too few points, 2 residual error too high, 3 no
// coefficients, 4 limits or shape violated, 5 negligible correction, 6 no worthwhile gain over the
// lower order, 7 order 0 not permitted. Code 6 passes because a lower order may still be in the
// model; code 5 passes only if the caller asks for it.
bool CSplitCorrection::ModelAcceptable(int32_t status, bool acceptNegligible)
{
    switch (status) {
    case 0:
    case 6:
        return true;
    case 5:
        return acceptNegligible;
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
        return false;
    default:
        DebugTrace("CSplitCorrection::ModelAcceptable() warning: SplitStatus=%d", status);
        return false;
    }
}

// A strategy without a case of its own, such as plain "no special handling" numbers, falls to the
// default and is allowed. CompareStrategies leaves the totals of a disallowed strategy at zero.
bool CSplitCorrection::IsStrategyAllowed(int32_t strategy) const
{
    switch (strategy) {
    case eChannelOffset:
        return !seams::KeySet("SplitNoChannelOfs");
    case eGlobalNOrder:
        return !seams::KeySet("SplitNoValuePoly");
    case eYCorrection:
        return fAllowYPoly;
    case eYChannel:
        return fAllowYChannel;
    case eChanPoly:
        return !seams::KeySet("SplitNoChanPoly") && fUse284;
    default:
        return true;
    }
}

// Judges one order and overwrites the model only if nothing failed, so the model keeps the best
// lower order when a higher one is rejected. Must be called with ascending k, because model.mse is
// the yardstick for the next order's gain. Status and failures are separate: status 5 is reported
// but does not stop the model from being stored.
int32_t CSplitCorrection::EvaluateYOrder(double m, int32_t k, int32_t rows, const double* c, sStitchModelFit& model)
{
    const double limit = fCorrLimit[3];
    const double p0 = Poly(c, k, 0);
    const double pm = Poly(c, k, rows / 2);
    const double pR = Poly(c, k, rows);
    int32_t status = 0;
    int32_t failures = 0;
    auto fail = [&] {
        status = 4;
        ++failures;
    };
    if (CheckYSanity(k, c, rows) >= 0)
        fail();
    // Both ends and the drop between them must stay within the limit. Order 2 is always held to
    // this; order 1 only when offset and slope do not have opposite signs, that is when the line
    // does not head back towards zero.
    const bool outOfRange[3] = {std::fabs(pR) > limit, std::fabs(p0) > limit, std::fabs(p0 - pR) > limit};
    if (k == 2) {
        // The quadratic term must reach at least 1 over the whole seam. With 1000 rows, c[2] =
        // 0.0000005 contributes 0.5 and the order is rejected.
        if (std::fabs(c[2] * rows * rows) < 1)
            fail();
        for (bool out : outOfRange)
            if (out)
                fail();
    } else if (k == 1 && c[0] * c[1] >= 0) {
        for (bool out : outOfRange)
            if (out)
                fail();
    }
    if (k == 0) {
        if (std::fabs(c[0]) < 2 && status == 0)
            status = 5;
    } else {
        // An order above 0 has to lower the residual error by at least fMinMseGain. An earlier
        // status 4 is kept, but the failure still counts, so the lower order stays.
        if (model.mse - m < fMinMseGain) {
            if (status == 0)
                status = 6;
            ++failures;
        }
        // Negligible means either small throughout or nearly constant. A line running from 5 at
        // the first row to 6 at the last is flatLine, so it gets status 5 although its values are
        // not small.
        const bool flat = std::fabs(p0) < 2 && std::fabs(pR) < 2 && std::fabs(pm) < 2;
        const bool flatLine = k == 1 && std::fabs(p0 - pR) < 2;
        const bool flatCurve = std::fabs(p0 - pm) < 1 && std::fabs(p0 - pR) < 2 && std::fabs(pm - pR) < 1;
        if (status == 0 && (flat || flatLine || flatCurve))
            status = 5;
        // Leaves before the model is stored, so a poor fit never replaces a lower order. A status
        // that is already set takes precedence over 2. Order 0 is not subject to this error limit.
        if (m > fMaxMseY)
            return status != 0 ? status : 2;
    }
    if (failures == 0) {
        model.SetPolynomial(k, c);
        model.mse = m;
    }
    return status;
}

// Collects (row, value) pairs from all channels of a profile of doubles, decides from their
// distribution which orders the data can support, then lets EvaluateYOrder judge each order
// upwards from 0. An empty buffer or another sample type yields no points, which normally ends in
// status 1.
int32_t CSplitCorrection::FitYModel(const CGenImage& profile, sStitchModelFit& model, const char* name)
{
    model.Reset();
    const int32_t rows = profile.fHeight;
    std::vector<double> points;
    int32_t top = 0, firstHalf = 0, middle = 0, secondHalf = 0, bottom = 0;
    // The bounds are truncated to whole rows: with 100 rows they are 33, 50 and 66, so rows 0-33
    // count as top, 34-66 as middle and 67-99 as bottom.
    const int32_t third = int32_t(0.333 * rows), half = int32_t(0.5 * rows), twoThirds = int32_t(0.666 * rows);
    if (profile.fBuffer.pV != nullptr && profile.fType == 6) {
        for (int32_t j = 0; j < rows; ++j) {
            const double* row = reinterpret_cast<const double*>(profile.GetRow(j));
            for (int32_t c = 0; c < profile.fChannels; ++c) {
                // Written as a negated comparison so that NaN is skipped along with rejected
                // values.
                if (!(row[c] < 65535))
                    continue;
                points.push_back(j);
                points.push_back(row[c]);
                top += j <= third;
                firstHalf += j <= half;
                middle += j > third && j <= twoThirds;
                secondHalf += j > half;
                bottom += j > twoThirds;
            }
        }
    }
    const int32_t count = int32_t(points.size() / 2);
    model.nPoints = count;
    if (count < fMinFitPoints)
        return 1;
    // A parabola needs enough points in each third and a line enough in each half; otherwise only
    // a constant is tried. This keeps a higher order from being extrapolated into a stretch of the
    // seam without data.
    const int32_t highest = top >= fMinThirdPoints && middle >= fMinThirdPoints && bottom >= fMinThirdPoints ? 2
                            : firstHalf >= fMinHalfPoints && secondHalf >= fMinHalfPoints                 ? 1
                                                                                                          : 0;
    std::vector<int32_t> statuses(size_t(highest) + 1, 3);
    // One buffer is handed to every fit in turn, so DumpResiduals sees what the last of them left
    // there, which need not belong to the selected order.
    std::vector<double> residuals(size_t(count), 0);
    int32_t last = 0;
    for (int32_t k = 0; k <= highest; ++k) {
        double m = 0;
        CoefficientArray c(LeastSquaresPolyFit(k, points.data(), count, &m, residuals.data(), nullptr));
        last = k;
        if (c == nullptr) {
            statuses[size_t(k)] = 3;
            continue;
        }
        if (fLogFile)
            CStitchLog::Printf("%5d %10.2f %10.2f%s\n", k, fMaxMseY, m, CoefficientText(c.get(), k).c_str());
        statuses[size_t(k)] = EvaluateYOrder(m, k, rows, c.get(), model);
    }
    model.nPoints = count;
    if (fDumpStitch)
        DumpResiduals(points.data(), count, rows, profile.fChannels, residuals.data(), name);
    // With no order accepted, the caller gets an empty model that still carries its point count,
    // and the status of the highest order tried.
    if (model.order < 0) {
        model.Reset();
        model.nPoints = count;
        return statuses[size_t(last)];
    }
    if (fLogFile)
        CStitchLog::Printf("Selected order =%d\n", model.order);
    // Reports the selected order, not the last one tried: if order 0 was stored with status 0 and
    // order 1 then gave 6, the result is 0.
    return statuses[size_t(model.order)];
}

// Counterpart of EvaluateYOrder for polynomials in the sample value, with the same rule: the model
// is replaced only when no test failed, and orders must come in ascending.
int32_t CSplitCorrection::EvaluateValueOrder(double m, int32_t k, const double* c, sStitchModelFit& model)
{
    int32_t status = 0;
    int32_t failures = 0;
    // The first failure sets the status and later ones only count, except that 4 overrides the
    // others. ModelAcceptable lets 6 through, so a limit or shape violation must not stay hidden
    // behind it.
    auto fail = [&](int32_t code) {
        if (status == 0 || code == 4)
            status = code;
        ++failures;
    };
    if (CheckOrderSanity(k, c) >= 0 && !seams::KeySet("SplitNoTestOrderSanityVal"))
        fail(4);
    // Rejects curves whose terms all push the same way and so grow with the sample value. For a
    // line even a zero slope or zero offset fails, since the product is then not negative.
    if ((k == 2 && ((c[0] > 0 && c[1] > 0 && c[2] > 0) || (c[0] < 0 && c[1] < 0 && c[2] < 0))) ||
        (k == 1 && c[0] * c[1] >= 0))
        fail(4);
    // The model still holds the accepted lower order here. A higher order whose correction at
    // value zero is smaller in magnitude than that one's is turned down.
    if (model.HasPolynomial(MAXPOLYORDER) && std::fabs(model.coef[0]) > std::fabs(c[0]))
        fail(6);
    if (k >= 1) {
        if (model.mse - m < fMinMseGain)
            fail(6);
        if (m > fMaxMseValue)
            fail(2);
    }
    // The correction matters if it reaches 2 at the probe value or at zero. If it does not, the
    // model is still stored and only the status becomes 5.
    const bool significant = std::fabs(Poly(c, k, fSplitProbeValue)) >= 2 || std::fabs(c[0]) >= 2;
    if (failures == 0) {
        model.SetPolynomial(k, c);
        model.mse = m;
    }
    if (status != 0)
        return status;
    return significant ? 0 : 5;
}

// Pools the points of up to count image pairs, with the side mean as x and the difference as y,
// and fits y as a polynomial in x. Row j of a difference image must belong to row j of its means
// image; pairs with a null pointer or another sample type are skipped. Only the first channel is
// read.
int32_t CSplitCorrection::FitValuePoly(const CGenImage* const* differences, const CGenImage* const* sideMeans,
                                       sStitchModelFit& model, int32_t count, const char* name)
{
    model.Reset();
    const double v = std::min(fValueLimit[2], 65535);
    CStatHist<double> xs("x", 0, 65535, 65536);
    CStatHist<double> ys("y", -4095, 4095, 8192);
    std::vector<double> points;
    std::vector<double> candidates;
    int32_t low = 0, lowerHalf = 0, middle = 0, upperHalf = 0, high = 0;
    const double third = int32_t(0.333 * v), half = int32_t(0.5 * v), twoThirds = int32_t(0.666 * v);
    for (int32_t i = 0; i < count; ++i) {
        const CGenImage* d = differences[i];
        const CGenImage* means = sideMeans[i];
        if (d == nullptr || means == nullptr || d->fType != 6 || means->fType != 6)
            continue;
        const int32_t rows = std::min(d->fHeight, means->fHeight);
        for (int32_t j = 0; j < rows; ++j) {
            const double x = reinterpret_cast<const double*>(means->GetRow(j))[0];
            const double y = reinterpret_cast<const double*>(d->GetRow(j))[0];
            candidates.push_back(x);
            candidates.push_back(y);
            // The negated test also drops NaN, and it keeps y inside the range of the histogram
            // below. Dropped pairs remain in candidates, which serves only the dump.
            if (!(x < v && std::fabs(y) < 4095))
                continue;
            points.push_back(x);
            points.push_back(y);
            xs.CollectStat(x);
            ys.CollectStat(y);
            low += x <= third;
            lowerHalf += x <= half;
            middle += x > third && x <= twoThirds;
            upperHalf += x > half;
            high += x > twoThirds;
        }
    }
    const int32_t n = int32_t(points.size() / 2);
    model.nPoints = n;
    if (fDumpStitch) {
        auto dump = [&](const std::vector<double>& pairs, const std::string& suffix) {
            if (pairs.empty())
                return;
            CGenImage table(1, int32_t(pairs.size() / 2), 2, 6, CGenImage::kCopy, const_cast<double*>(pairs.data()));
            table.DumpCsvColumns((std::string(name) + suffix).c_str(), 0, 2, kRejected);
        };
        dump(candidates, "Candidates");
        dump(points, "Points");
    }
    if (n < fMinAcceptTotal)
        return 1;
    const double xMin = xs.GetMinimum(), xMax = xs.GetMaximum();
    const double yMin = ys.GetMinimum(), yMax = ys.GetMaximum();
    const double q1x = xs.ComputeFractile(false, 0.25), mx = xs.ComputeFractile(false, 0.5),
                 q3x = xs.ComputeFractile(false, 0.75);
    const double q1y = ys.ComputeFractile(false, 0.25), q3y = ys.ComputeFractile(false, 0.75);
    int32_t highest = 0;
    // The first branch asks how many points lie in each half and third of the value range. The
    // second asks for spread instead: x and y must be wide enough in total and between quartiles,
    // and the y quartiles must lie on opposite sides of zero. Order 2 then also needs both x
    // distances from median to quartile to be large enough. If neither holds, only order 0 is
    // fitted.
    if (fUse284) {
        if (lowerHalf >= fMinHalfPoints && upperHalf >= fMinHalfPoints)
            highest = low >= fMinThirdPoints && middle >= fMinThirdPoints && high >= fMinThirdPoints ? 2 : 1;
    } else if (xMax - xMin > fValPolyMinRange && q3x - q1x > fValPolyIqrMinMax && yMax - yMin > fPolyRangeMin &&
               q3y - q1y > fPolyIqrMin && q1y < -fPolyDiffQuartMin && q3y > fPolyDiffQuartMin) {
        highest = q3x - mx > fValPolyIqrMin && mx - q1x > fValPolyIqrMin ? 2 : 1;
    }
    const bool zeroAllowed = seams::KeySet("Allow0OrderPoly") || fUse284;
    const bool noTest = seams::KeySet("SplitNoTestOrder");
    std::vector<int32_t> statuses(size_t(highest) + 1, 3);
    int32_t last = 0;
    for (int32_t k = 0; k <= highest; ++k) {
        double m = 0;
        CoefficientArray c(LeastSquaresPolyFit(k, points.data(), n, &m, nullptr, nullptr));
        last = k;
        if (c == nullptr) {
            statuses[size_t(k)] = 3;
            continue;
        }
        // With this key set each successful fit replaces the previous one unjudged, so the highest
        // order that could be fitted wins.
        if (noTest) {
            model.SetPolynomial(k, c.get());
            model.mse = m;
            statuses[size_t(k)] = 0;
        } else {
            statuses[size_t(k)] = EvaluateValueOrder(m, k, c.get(), model);
        }
        // Order 0 is fitted even when it is not permitted as a result, because its error is the
        // baseline that order 1 has to beat.
        if (k == 0 && !zeroAllowed)
            statuses[0] = 7;
    }
    int32_t result = statuses[size_t(last)];
    // A stored order above 0 reports its own status, and an order 0 that is not permitted reports
    // 7 and is then cleared. A permitted order 0 leaves the status of the highest order tried.
    if (model.order > 0 || (model.order == 0 && !zeroAllowed))
        result = statuses[size_t(model.order)];
    if (model.order == 0 && !zeroAllowed) {
        model.Reset();
        model.nPoints = n;
    }
    return result;
}

// Converts the models from profile rows to image rows in place, so it must run exactly once per
// fit; a second call would scale and shift again.
void CSplitCorrection::RescaleYModels(int32_t s)
{
    if (s == 2) {
        ScaleHoriYModels();
        return;
    }
    if (s < 0 || s > 1)
        return;
    // One profile row spans f image rows, so coefficient j is divided by f to the power j. With
    // fVertResampling = 4, f is 8 and c[1] = 0.08 becomes 0.01: profile row 10 and image row 80
    // both give 0.8.
    const double f = 2.0 * fVertResampling;
    for (sStitchModelFit& model : fSplitYModel[s]) {
        if (!model.HasPolynomial(MAXPOLYORDER))
            continue;
        double scale = 1;
        for (int32_t j = 1; j <= model.order; ++j) {
            scale *= f;
            model.coef[size_t(j)] /= scale;
        }
        // The lower part's models were fitted from its own first row; the correction counts
        // rows from the top of the image, so the polynomial is moved down by fYmiddle.
        if (s == 1 && model.order >= 1) {
            // Expands p(row - y). For c[0] = 5, c[1] = 0.01 and y = 1000 the new c[0] is -5, and
            // image row 1000 again gives 5. In the quadratic case c[0] must be updated first,
            // since it needs the old c[1].
            const double y = fYmiddle;
            std::vector<double>& c = model.coef;
            if (model.order == 1) {
                c[0] -= c[1] * y;
            } else {
                c[0] += -c[1] * y + c[2] * y * y;
                c[1] -= 2 * c[2] * y;
            }
        }
    }
}

// Applies strategy m to a copy of the strip and compares the steps across the seam before and
// after. Counts and gains are added to the arrays, so the caller must zero them first. If the
// correction cannot be applied, improved becomes -1 per channel and the result is false.
bool CSplitCorrection::VerifyModel(int32_t m, const CSplitImage& strip, int32_t s, int32_t improved[4],
                                   int32_t worsened[4], double gain[4], const int32_t valueLimits[4])
{
    CSplitImage copy(strip, CGenImage::kCopy);
    if (copy.fBuffer.pV == nullptr || strip.fType != 1 || !Correct(copy, s, m, 0)) {
        for (int32_t c = 0; c < kChannelCount; ++c)
            improved[c] = -1;
        return false;
    }
    int32_t limits[4];
    for (int32_t c = 0; c < kChannelCount; ++c)
        limits[c] = seams::KeySet("SplitNoDiscardpointsVerifyModel") ? 65535 : valueLimits[c];
    double before[4] = {}, after[4] = {};
    int32_t discarded = 0;
    // Takes the two sides of the seam before (a0, a1) and after (b0, b1). For 1200 against 1180
    // corrected to 1192 against 1188, the step shrinks from 20 to 4 and the gain is 16. An
    // unchanged step counts as improved with gain 0. Pairs with an original value above the limit
    // enter only the traced sums.
    auto pair = [&](int32_t c, uint16_t a0, uint16_t a1, uint16_t b0, uint16_t b1) {
        const double d0 = double(a0) - a1;
        const double d1 = double(b0) - b1;
        before[c] += d0;
        after[c] += d1;
        if (a0 > limits[c] || a1 > limits[c]) {
            ++discarded;
            return;
        }
        const double amount = std::fabs(d0) - std::fabs(d1);
        gain[c] += amount;
        if (amount >= 0)
            ++improved[c];
        else
            ++worsened[c];
    };
    auto at = [](const CGenImage& image, int32_t x, int32_t y) {
        return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x];
    };
    int32_t length = 0;
    if (s < 2) {
        const int32_t x = strip.fSplitX;
        length = strip.fHeight;
        // The seam needs two columns on each side. Without them nothing is compared, yet the call
        // succeeds and the counts stay as they were passed in.
        if (x < 2 || x + 1 >= strip.fWidth)
            return true;
        // Works in 2 x 2 cells: samples two columns apart share a channel, numbered by column
        // parity plus 2 for the second row. An odd last row is left out.
        for (int32_t y = 0; y + 1 < strip.fHeight; y += 2)
            for (int32_t i = 0; i < 2; ++i) {
                pair(i, at(strip, x - 2 + i, y), at(strip, x + i, y), at(copy, x - 2 + i, y), at(copy, x + i, y));
                pair(2 + i, at(strip, x - 2 + i, y + 1), at(strip, x + i, y + 1), at(copy, x - 2 + i, y + 1),
                     at(copy, x + i, y + 1));
            }
    } else {
        // The horizontal seam is handled alike with rows and columns exchanged: the two rows above
        // it are compared with the two rows from it on, each with the row two further down.
        const int32_t y = strip.fSplitY;
        length = strip.fWidth;
        if (y < 2 || y + 1 >= strip.fHeight)
            return true;
        for (int32_t x = 0; x < strip.fWidth; ++x) {
            const int32_t c = x % 2;
            pair(c, at(strip, x, y - 2), at(strip, x, y), at(copy, x, y - 2), at(copy, x, y));
            pair(2 + c, at(strip, x, y - 1), at(strip, x, y + 1), at(copy, x, y - 1), at(copy, x, y + 1));
        }
    }
    if (fLogStitch > 4) {
        const double n = std::max(1, length);
        DebugTrace("VerifyModel %d h=%d meandiff Before=%g %g %g %g / After=%g %g %g %g totpointsDiscarded=%d", m,
                   length, before[0] / n, before[1] / n, before[2] / n, before[3] / n, after[0] / n, after[1] / n,
                   after[2] / n, after[3] / n, discarded);
    }
    return true;
}

// Totals the VerifyModel results of the six strategies over the channels and returns the number of
// the one to use, 0 if none shows a benefit. The debug keys are consulted before the measured
// ranking.
int32_t CSplitCorrection::CompareStrategies(const int32_t yStatus[4], int32_t yCombinedStatus,
                                            const int32_t valueStatus[4], int32_t valueCombinedStatus,
                                            const int32_t improved[6][4], const int32_t worsened[6][4],
                                            const double gain[6][4], int32_t s, int32_t profileLength)
{
    double G[6] = {}, W[6] = {}, I[6] = {};
    bool allowed[6];
    for (int32_t i = 0; i < 6; ++i) {
        allowed[i] = IsStrategyAllowed(i);
        if (!allowed[i])
            continue;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            G[i] += gain[i][c];
            W[i] += worsened[i][c];
            I[i] += improved[i][c];
        }
    }
    bool yAllOk = true;
    for (int32_t c = 0; c < kChannelCount; ++c)
        yAllOk = yAllOk && ModelAcceptable(yStatus[c], true);
    const sStitchModelFit& yCombined = fSplitYModel[s][4];
    const bool yCombinedSignificant =
        yCombined.HasPolynomial(MAXPOLYORDER) && (yCombined.order >= 1 || std::fabs(yCombined.coef[0]) > 1);

    // Do the four channel offsets differ enough to need their own correction?
    bool channelOffsets = false;
    {
        CStatMinMax<double> stat("ColorStat");
        for (int32_t c = 0; c < kChannelCount; ++c)
            stat.CollectStat(fSplitChannelOffset[s][c]);
        sStatValues values;
        if (stat.ComputeStat(values, false)) {
            // Offsets of 10, 11, 12 and 13 do not qualify under either rule: the spread is 3,
            // which is not above 3, and 3 times an sd below 1.3 stays far under 3 times the mean
            // of 11.5.
            const double spread = values.maximum - values.minimum;
            if (fUse284)
                // spread x |sd / mean| > 3, without dividing: offsets that cancel out (mean 0)
                // differ without bound.
                channelOffsets = spread > 0.1 && spread * std::fabs(values.sd) > 3 * std::fabs(values.mean);
            else
                channelOffsets = spread > 3;
        }
    }
    bool yConsistent = false;
    if (yAllOk) {
        double first[4], second[4];
        for (int32_t c = 0; c < kChannelCount; ++c) {
            first[c] = fSplitYModel[s][c].Evaluate(0);
            second[c] = fSplitYModel[s][c].Evaluate(profileLength - 1);
        }
        // Two channels must differ by more than 1 at both ends of the seam; curves that meet at
        // one end do not count.
        for (int32_t a = 0; a < kChannelCount; ++a)
            for (int32_t b = a + 1; b < kChannelCount; ++b)
                if (std::fabs(first[a] - first[b]) > 1 && std::fabs(second[a] - second[b]) > 1)
                    channelOffsets = true;
        auto sd = [](const double* v) {
            const double mean = (v[0] + v[1] + v[2] + v[3]) / 4;
            double sum = 0;
            for (int32_t i = 0; i < 4; ++i)
                sum += (v[i] - mean) * (v[i] - mean);
            return std::sqrt(sum / 4);
        };
        const double sdTop = sd(first), sdBottom = sd(second);
        yConsistent = sdTop < fYChannelConsistentThr && sdBottom < fYChannelConsistentThr;
        if (!yConsistent && fLogStitch >= 1)
            DebugTrace("CompareStrategies() Y Channel sdDiffLRTop=%g sdDiffLRBot=%g", sdTop, sdBottom);
    }
    // Strategy 3 loses its measured gain when a channel's Y model is unacceptable or the four
    // models diverge at either end. Its S then cannot win with a positive N, though it can still
    // be chosen by count through iN.
    if (!yAllOk || !yConsistent) {
        G[3] = -1;
        yConsistent = false;
    }
    bool valueAllOk = true;
    for (int32_t c = 0; c < kChannelCount; ++c)
        valueAllOk = valueAllOk && ModelAcceptable(valueStatus[c], true);

    int32_t preferred = 0;
    const bool yCombinedOk = ModelAcceptable(yCombinedStatus, false);
    if (ModelAcceptable(valueCombinedStatus, false)) {
        preferred = 2;
        const sStitchModelFit& value = fSplitValueModel[s][4];
        if (yCombinedOk && value.mse > 0 && yCombined.mse / value.mse <= fYPreferRatio)
            preferred = G[3] > 0 ? 3 : 0;
    } else if (channelOffsets) {
        preferred = 1;
        if (yConsistent || valueAllOk) {
            bool allOrdered = true;
            for (int32_t c = 0; c < kChannelCount; ++c)
                allOrdered = allOrdered && fSplitYModel[s][c].order >= 1;
            if (allOrdered && !yCombinedSignificant)
                preferred = 4;
            else
                preferred = yCombinedOk && G[3] > 0 ? 3 : 1;
        }
    } else {
        preferred = yCombinedOk && G[3] > 0 ? 3 : 0;
    }

    double N[6] = {}, S[6] = {};
    for (int32_t i = 0; i < 6; ++i)
        if (allowed[i]) {
            // N is the net number of improved pairs, and S weights it with the gain. G = 500 with
            // N = 20 gives 10000, while G = 300 with N = 50 gives 15000, so the second ranks
            // higher in S despite the smaller gain.
            N[i] = I[i] - W[i];
            S[i] = G[i] * N[i];
        }
    // max_element returns the first of equal maxima, so ties go to the lower strategy number and
    // all-zero totals give 0.
    auto first = [](const double* v) { return int32_t(std::max_element(v, v + 6) - v); };
    const int32_t iG = first(G), iN = first(N), iS = first(S);

    static const struct {
        const char* key;
        int32_t strategy;
    } kForced[] = {{"ForceChanPoly", 5}, {"ForceChanOfs", 1}, {"ForceValPoly", 2}, {"ForceYPoly", 3},
                   {"ForceYChannel", 4}};
    // A forced strategy is returned even if it is disallowed or made things worse. If several keys
    // are set, the order of the table decides.
    for (const auto& forced : kForced)
        if (seams::KeySet(forced.key))
            return forced.strategy;
    if (seams::KeySet("ForceMaxImprove"))
        return iN;
    if (seams::KeySet("ForcequalImprove"))
        return iG;
    if (seams::KeySet("PreferChannelOfs") && N[1] > 0 && G[1] > 0)
        return 1;
    // Both factors are checked again because two negatives make a positive product: G = -1 and N =
    // -40 give S = 40. If this fails, the best net count is tried next and then the best gain,
    // each needing only one of the two to be positive.
    if (N[iS] > 0 && G[iS] > 0 && allowed[iS])
        return iS;
    if ((N[iN] > 0 || G[iN] > 0) && allowed[iN])
        return iN;
    if ((N[iG] > 0 || G[iG] > 0) && allowed[iG])
        return iG;
    if (preferred != 0 && (N[preferred] > 0 || G[preferred] > 0) && allowed[preferred])
        return preferred;
    return 0;
}

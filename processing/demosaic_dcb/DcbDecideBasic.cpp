// The basic direction deciders at red and blue sites: the range rule (and its gradient-
// weighted form), the correlation rule and the two forced choices.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

namespace {

// The four same-colour positions two away and the four diagonal ones, as (row, column) steps.
constexpr int kCross[4][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}};
constexpr int kDiagonals[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
// At a red or blue site these four neighbours are the green ones, which is why CorrelationSum
// reads plane 1 there.
constexpr int kDirect[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Needs n of at least 1, since an empty range would dereference the end pointer.
double Range(const double* x, int n)
{
    const auto [lo, hi] = std::minmax_element(x, x + n);
    return *hi - *lo;
}

// Reads by offset from one site, without bounds checks: the offsets used here reach two rows and
// columns away, so the site must lie at least two in from each border.
struct sSiteView {
    const CDcbInterpolation& dcb;
    int32_t r;
    int32_t c;
    double Bayer(int dr, int dc, int plane) const
    {
        // The mosaic image holds four values per pixel and a candidate three. Widening the row
        // before multiplying keeps the index from overflowing 32 bits.
        return dcb.fImageDir[(int64_t(r + dr) * dcb.fDirWidth + c + dc) * 4 + plane];
    }
    static double Cand(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, int plane)
    {
        return cand[(int64_t(r) * dcb.fDirWidth + c) * 3 + plane];
    }
    double Cand(const float* cand, int dr, int dc, int plane) const { return Cand(dcb, cand, r + dr, c + dc, plane); }
};

// |reference ranges - candidate ranges| of the range rule for one candidate.
struct sRangeDistances {
    double hor;
    double ver;
};

// At the same eight positions the mosaic supplies the measured colour and the candidate the
// opposite one, so a good candidate shows a similar total range. k must be 0 or 2, which makes d
// the other of the two.
sRangeDistances RangeDistances(const CDcbInterpolation& dcb, const float* hor, const float* ver, int32_t r,
                               int32_t c, int k)
{
    const sSiteView s{dcb, r, c};
    const int d = 2 - k;
    double x[4], y[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = s.Bayer(kCross[i][0], kCross[i][1], k);
        y[i] = s.Bayer(kDiagonals[i][0], kDiagonals[i][1], d);
    }
    // Must be taken before the lambda runs, because the lambda overwrites x and y.
    const double ref = Range(x, 4) + Range(y, 4);
    auto candidate = [&](const float* cand) {
        for (int i = 0; i < 4; ++i) {
            x[i] = s.Cand(cand, kCross[i][0], kCross[i][1], d);
            y[i] = s.Cand(cand, kDiagonals[i][0], kDiagonals[i][1], k);
        }
        return Range(x, 4) + Range(y, 4);
    };
    // With a reference of 30 and candidate ranges of 34 and 50, the distances are 4 and 20, and
    // DecideHV picks horizontal.
    return {std::fabs(ref - candidate(hor)), std::fabs(ref - candidate(ver))};
}

// Adds four covariances of measured against interpolated values: the site with its cross, the
// diagonals, and green against each of the candidate's red and blue.
double CorrelationSum(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, int k)
{
    const sSiteView s{dcb, r, c};
    const int d = 2 - k;
    double ref5[5] = {s.Bayer(0, 0, k)};
    double cand5[5] = {s.Cand(cand, 0, 0, d)};
    for (int i = 0; i < 4; ++i) {
        ref5[i + 1] = s.Bayer(kCross[i][0], kCross[i][1], k);
        cand5[i + 1] = s.Cand(cand, kCross[i][0], kCross[i][1], d);
    }
    double sum = Dcb::PairCovariance(ref5, cand5, 5);
    double ref[4], cc[4];
    for (int i = 0; i < 4; ++i) {
        ref[i] = s.Bayer(kDiagonals[i][0], kDiagonals[i][1], d);
        cc[i] = s.Cand(cand, kDiagonals[i][0], kDiagonals[i][1], k);
    }
    sum += Dcb::PairCovariance(ref, cc, 4);
    // The measured green is the same in both passes; only the candidate plane changes.
    for (int plane : {k, d}) {
        for (int i = 0; i < 4; ++i) {
            ref[i] = s.Bayer(kDirect[i][0], kDirect[i][1], 1);
            cc[i] = s.Cand(cand, kDirect[i][0], kDirect[i][1], plane);
        }
        sum += Dcb::PairCovariance(ref, cc, 4);
    }
    return sum;
}

}  // namespace

void CDcbInterpolation::DecideHV(const float* hor, const float* ver)
{
    Dcb::DecisionSweep(*this, hor, ver, false, [&](int32_t r, int32_t c, int k, int) {
        const sRangeDistances d = RangeDistances(*this, hor, ver, r, c, k);
        // Strict comparison, so equal distances go to vertical.
        return d.hor < d.ver;
    });
    if (fLogLevel > 2)
        DebugTrace("DecideHV (org)");
}

// Returns false without deciding any site when there is no gradient image.
bool CDcbInterpolation::DecideGrad2(const float* hor, const float* ver)
{
    if (fImGradC == nullptr) {
        DebugTrace("DecideGrad2() fImGradC NULL!");
        return false;
    }
    const float* grad = fImGradC.get();
    Dcb::DecisionSweep(*this, hor, ver, false, [&](int32_t r, int32_t c, int k, int) {
        const sRangeDistances d = RangeDistances(*this, hor, ver, r, c, k);
        const float* g = grad + (int64_t(r) * fDirWidth + c) * 2;
        // The added 1 keeps the plain distance where the gradient is zero. With fGammaGrad 0.5,
        // distance 10 and gradient 3 give 25, which loses to a vertical distance of 20 with
        // gradient 0.
        const double weightedH = d.hor * (std::fabs(g[0]) * fGammaGrad + 1);
        const double weightedV = d.ver * (std::fabs(g[1]) * fGammaGrad + 1);
        return weightedH < weightedV;
    });
    if (fLogLevel > 2)
        DebugTrace("DecideGrad2()");
    return true;
}

void CDcbInterpolation::DecideHVCorrelation(const float* hor, const float* ver)
{
    Dcb::DecisionSweep(*this, hor, ver, false, [&](int32_t r, int32_t c, int k, int) {
        // Here the larger sum wins, unlike the distances above; ties again go to vertical.
        return CorrelationSum(*this, hor, r, c, k) > CorrelationSum(*this, ver, r, c, k);
    });
}

void CDcbInterpolation::ForceHorizontal(const float* hor)
{
    // The constant answer never compares candidates, so the one image fills both slots.
    Dcb::DecisionSweep(*this, hor, hor, false, [](int32_t, int32_t, int, int) { return true; });
}

void CDcbInterpolation::ForceVertical(const float* ver)
{
    Dcb::DecisionSweep(*this, ver, ver, false, [](int32_t, int32_t, int, int) { return false; });
}

// Direction deciders that compare local colour-difference statistics of the two candidates:
// the line statistics decider and its composite weighting, and the normalised colour-ratio
// decider. Each direction's cost is formed from its own 3 x 5 window (or diamond); the
// cheaper direction wins and ties go to vertical.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

namespace {

using Dcb::sLineQuantities;
using Dcb::sWindow;

struct sDirectionCost {
    sWindow window;
    sLineQuantities lines;
    double cov[3][3];
};

// The weighting of the two line-statistics deciders.
struct sLineWeights {
    double alpha;      // colour term; the green term gets 1 - alpha
    double beta;       // line-change spread
    double gamma;      // line-change mean
    bool onlyPositive; // add beta and gamma terms only when their weight is above 0
    bool normalise;    // divide the main terms by the line levels
};

double LineCost(const CDcbInterpolation& dcb, const sDirectionCost& d, const sLineWeights& weights)
{
    const sLineQuantities& q = d.lines;
    double a = 0;
    double b = 0;
    for (int l = 0; l < 3; ++l) {
        a += weights.normalise ? q.sdA[l] / (q.n[l] + 1) : q.sdA[l];
        b += weights.normalise ? q.sdG[l] / (q.meanG[l] + 1) : q.sdG[l];
    }
    if (dcb.fUseCov) {
        const double total = q.n[0] + q.n[1] + q.n[2];
        b = 0;
        for (int p = 0; p < 3; ++p) {
            for (int pair = 0; pair < 3; ++pair) {
                const double c = d.cov[p][pair];
                const double n = q.n[pair];  // pair i is tied to line i's normaliser
                const double qq = c >= 0 ? n + std::sqrt(c) : n - dcb.fAntiCorrFactor * std::sqrt(-c);
                b += total / qq;
            }
        }
        b *= dcb.fHVCovNormFactor;
    }
    double cost = weights.alpha * a + (1 - weights.alpha) * b;
    if (!weights.onlyPositive || weights.beta > 0) {
        double mean, sdMa, sdMb, sdPa, sdPb;
        Dcb::MeanSd(q.minusA, 5, mean, sdMa);
        Dcb::MeanSd(q.minusB, 5, mean, sdMb);
        Dcb::MeanSd(q.plusA, 5, mean, sdPa);
        Dcb::MeanSd(q.plusB, 5, mean, sdPb);
        cost += weights.beta * std::min(sdMa + sdMb, sdPa + sdPb);
    }
    if (!weights.onlyPositive || weights.gamma > 0)
        cost += weights.gamma * std::min(Dcb::AbsMeans(q.minusA, q.minusB), Dcb::AbsMeans(q.plusA, q.plusB));
    return cost;
}

struct sNegatives {
    int total = 0;
    int perPlane[3] = {0, 0, 0};
    bool centrePairNegative = false;  // some plane's (0, +1) covariance is negative
};

sNegatives CountNegatives(const double cov[3][3])
{
    sNegatives n;
    for (int p = 0; p < 3; ++p) {
        for (int pair = 0; pair < 3; ++pair) {
            if (cov[p][pair] < 0) {
                ++n.total;
                ++n.perPlane[p];
                if (pair == 1)
                    n.centrePairNegative = true;
            }
        }
    }
    return n;
}

// Favours the direction whose lines do not move against each other when the other shows
// exactly two anti-correlated line pairs.
void AntiCorrelationFavour(const CDcbInterpolation& dcb, const sDirectionCost& hor, const sDirectionCost& ver,
                           double& costH, double& costV)
{
    const sNegatives h = CountNegatives(hor.cov);
    const sNegatives v = CountNegatives(ver.cov);
    auto factor = [&](const sNegatives& n) {
        const bool twoInPlane = n.perPlane[0] >= 2 || n.perPlane[1] >= 2 || n.perPlane[2] >= 2;
        return twoInPlane ? dcb.fAntiCorrFavor : 1.0;
    };
    if (v.total != 0) {
        if (v.total == 2 && h.total == 0 && v.centrePairNegative)
            costH *= factor(v);
    } else if (h.total == 2 && h.centrePairNegative) {
        costV *= factor(h);
    }
}

bool DecideByLines(const CDcbInterpolation& dcb, const float* hor, const float* ver, int32_t r, int32_t c, int k,
                   const sLineWeights& weights)
{
    sDirectionCost d[2];
    const bool needCov = dcb.fUseCov || dcb.fUseAntiCorr;
    for (int i = 0; i < 2; ++i) {
        Dcb::SampleWindow(dcb, i == 0 ? hor : ver, r, c, k, i == 0, d[i].window);
        Dcb::ComputeLineQuantities(d[i].window, d[i].lines);
        if (needCov)
            Dcb::LinePairCovariances(d[i].window, d[i].cov);
    }
    double costH = LineCost(dcb, d[0], weights);
    double costV = LineCost(dcb, d[1], weights);
    if (dcb.fUseAntiCorr)
        AntiCorrelationFavour(dcb, d[0], d[1], costH, costV);
    return costV > costH;
}

sLineWeights MinColDiffWeights(const CDcbInterpolation& dcb)
{
    return {dcb.fHVSdRBDiffAlpha, dcb.fCDiffSdXAlpha, dcb.fCDiffMnXAlpha, true, !dcb.fNoMeanRGBNorm};
}

sLineWeights CompositeWeights(const CDcbInterpolation& dcb)
{
    return {dcb.fHVCorrGreenAlpha, dcb.fCDiffSdXAlpha, dcb.fCDiffMnXAlpha, false, true};
}

// Spread of the normalised colour ratios over the diamond of 13 positions around a site (or,
// with "DcbHVDiffParm" 0, of q1 over the site, its four same-colour and its four diagonal
// neighbours).
double NormDiffCost(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, int k)
{
    static constexpr int kDiamond[13][2] = {{0, 0},  {-2, 0}, {2, 0}, {0, -2}, {0, 2},  {-1, -1}, {-1, 1},
                                            {1, -1}, {1, 1},  {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const int o = 2 - k;
    double q[3][13];
    for (int i = 0; i < 13; ++i) {
        const int32_t rr = r + kDiamond[i][0];
        const int32_t cc = c + kDiamond[i][1];
        const double vk = Dcb::Sample(dcb, cand, rr, cc, k);
        const double vg = Dcb::Sample(dcb, cand, rr, cc, 1);
        const double vo = Dcb::Sample(dcb, cand, rr, cc, o);
        q[0][i] = (vk - vo) / (vk + vo + vg + 1);
        q[1][i] = (vg - vk) / (vg + vk + vg + 1);
        q[2][i] = (vg - vo) / (vg + vo + vg + 1);
    }
    double mean, sd;
    if (dcb.fHVDiffParm == 0) {
        Dcb::MeanSd(q[0], 9, mean, sd);
        return sd;
    }
    double cost = 0;
    for (const double* set : q) {
        Dcb::MeanSd(set, 13, mean, sd);
        cost += sd;
    }
    return cost;
}

}  // namespace

void CDcbInterpolation::DecideHVMinColDIffSd(const float* hor, const float* ver)
{
    const sLineWeights weights = MinColDiffWeights(*this);
    Dcb::DecisionSweep(*this, hor, ver, false,
                       [&](int32_t r, int32_t c, int k, int) { return DecideByLines(*this, hor, ver, r, c, k, weights); });
    if (fLogLevel > 2) {
        DebugTrace("DecideHVMinColDIffSd() HVSdRBDiffAlpha=%g CDiffSdXAlpha=%g fCDiffMnXAlpha=%g UseCov=%d "
                   "UseAntiCorr=%d",
                   fHVSdRBDiffAlpha, fCDiffSdXAlpha, fCDiffMnXAlpha, int(fUseCov), int(fUseAntiCorr));
    }
}

void CDcbInterpolation::DecideHVMinColDIffSdAtGr(const float* hor, const float* ver)
{
    const sLineWeights weights = MinColDiffWeights(*this);
    Dcb::DecisionSweep(*this, hor, ver, true,
                       [&](int32_t r, int32_t c, int k, int) { return DecideByLines(*this, hor, ver, r, c, k, weights); });
}

void CDcbInterpolation::DecideHVComposite(const float* hor, const float* ver)
{
    const sLineWeights weights = CompositeWeights(*this);
    Dcb::DecisionSweep(*this, hor, ver, false,
                       [&](int32_t r, int32_t c, int k, int) { return DecideByLines(*this, hor, ver, r, c, k, weights); });
    if (fLogLevel > 1)
        DebugTrace("DecideHVComposite() Alpha=%g Beta=%g DcbCol=%d", fAlpha, fBeta, int(fCol));
}

void CDcbInterpolation::DecideHVCompositeAtGr(const float* hor, const float* ver)
{
    const sLineWeights weights = CompositeWeights(*this);
    Dcb::DecisionSweep(*this, hor, ver, true,
                       [&](int32_t r, int32_t c, int k, int) { return DecideByLines(*this, hor, ver, r, c, k, weights); });
}

void CDcbInterpolation::DecideHVNormDiffSd(const float* hor, const float* ver)
{
    Dcb::DecisionSweep(*this, hor, ver, false, [&](int32_t r, int32_t c, int k, int) {
        return NormDiffCost(*this, ver, r, c, k) > NormDiffCost(*this, hor, r, c, k);
    });
}

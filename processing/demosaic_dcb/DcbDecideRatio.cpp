// The colour-ratio direction decider: a direction is judged by how well its colours agree
// over the 3 x 5 window along it (a square root of each pair's covariance, normalised by the
// pair's variances) against how much the colour ratios (G + 1) / (k + 1), (k + 1) / (o + 1)
// and (G + 1) / (o + 1) spread along each of the window's three lines, the outer lines
// weighted by fGammaSqCov. Ties and scores that are not numbers go to vertical.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <cmath>

namespace {

struct sRatioStats {
    double cov[3];     // pairs (k, G), (k, o), (G, o), by the flat-window rule
    double agree[3];   // signed square root of cov over the fourth root of var a x var b + 1
    double mu[3][3];   // [line][ratio]
    double sigma[3][3];
};

constexpr int kPair[3][2] = {{0, 1}, {0, 2}, {1, 2}};

sRatioStats RatioStats(const Dcb::sWindow& w)
{
    sRatioStats st{};
    double sum[3] = {0, 0, 0};
    double squares[3] = {0, 0, 0};
    double cross[3] = {0, 0, 0};
    for (int l = 0; l < 3; ++l) {
        double rs[3] = {0, 0, 0};
        double rq[3] = {0, 0, 0};
        for (int j = 0; j < 5; ++j) {
            const double* v = w.v[l][j];
            for (int q = 0; q < 3; ++q) {
                sum[q] += v[q];
                squares[q] += v[q] * v[q];
                cross[q] += v[kPair[q][0]] * v[kPair[q][1]];
            }
            const double ratio[3] = {(v[1] + 1) / (v[0] + 1), (v[0] + 1) / (v[2] + 1), (v[1] + 1) / (v[2] + 1)};
            for (int q = 0; q < 3; ++q) {
                rs[q] += ratio[q];
                rq[q] += ratio[q] * ratio[q];
            }
        }
        for (int q = 0; q < 3; ++q) {
            st.mu[l][q] = rs[q] / 5;
            st.sigma[l][q] = Dcb::StdDev(5, rs[q], rq[q]);
        }
    }
    double mean[3];
    double var[3];
    for (int q = 0; q < 3; ++q) {
        mean[q] = sum[q] / 15;
        const double v = squares[q] / 15 - mean[q] * mean[q];
        var[q] = v < 0 ? 0 : v;
    }
    for (int j = 0; j < 3; ++j) {
        const int a = kPair[j][0];
        const int b = kPair[j][1];
        st.cov[j] = Dcb::FlatRuleCovariance(var[a], var[b], cross[j] / 15 - mean[a] * mean[b]);
        st.agree[j] = Dcb::SignedSqrt(st.cov[j]) / std::sqrt(std::sqrt(var[a] * var[b] + 1));
    }
    return st;
}

// True when the horizontal candidate wins; st[0] horizontal, st[1] vertical.
bool ChooseByRatios(const CDcbInterpolation& dcb, const sRatioStats (&st)[2])
{
    const int col = dcb.fCol;
    double s[2];
    for (int d = 0; d < 2; ++d)
        s[d] = Dcb::SelectedAgreement(col, st[d].agree[1], st[d].agree[0], st[d].agree[2], 1e-9);
    if (dcb.fCountCorr)
        Dcb::MajorityCorrection(st[0].cov, st[1].cov, s[0], s[1]);
    if (dcb.fAlphaSqCov > 0) {
        for (int d = 0; d < 2; ++d) {
            double spread = 0;
            int count = 0;
            if (col & 8) {
                for (int q = 0; q < 3; ++q)
                    spread += st[d].sigma[1][q] * std::sqrt(std::fabs(st[d].mu[1][q]));
                count += 3;
            }
            if (col & 16) {
                double outer = 0;
                for (int q = 0; q < 3; ++q) {
                    outer += st[d].sigma[0][q] * std::sqrt(std::fabs(st[d].mu[0][q])) +
                             st[d].sigma[2][q] * std::sqrt(std::fabs(st[d].mu[2][q]));
                }
                spread += dcb.fGammaSqCov * outer;
                count += 6;
            }
            if (count > 1)
                spread /= count;
            s[d] = (s[d] + dcb.fBetaSqCov) / (dcb.fAlphaSqCov + spread);
        }
    }
    return s[0] > s[1];
}

void DecideByRatios(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites)
{
    float* diffA[2] = {dcb.fImNotDirInd.get(), dcb.fImGradRatio.get()};
    float* cov[2] = {dcb.fImCorrHor.get(), dcb.fImCorrVer.get()};
    const bool planes = dcb.fFixMap != 0;
    Dcb::DecisionSweep(dcb, hor, ver, greenSites, [&](int32_t r, int32_t c, int k, int) {
        sRatioStats st[2];
        for (int d = 0; d < 2; ++d) {
            Dcb::sWindow w;
            Dcb::SampleWindow(dcb, d == 0 ? hor : ver, r, c, k, d == 0, w);
            st[d] = RatioStats(w);
        }
        if (planes) {
            const int64_t p = (int64_t(r) * dcb.fDirWidth + c) * 3;
            for (int d = 0; d < 2; ++d) {
                for (int q = 0; q < 3; ++q) {
                    if (cov[d] != nullptr)
                        cov[d][p + q] = float(Dcb::SignedSqrt(16 * st[d].cov[q]));
                    if (diffA[d] != nullptr)
                        diffA[d][p + q] = float(Dcb::SignedSqrt(16 * st[d].mu[1][q] * st[d].sigma[1][q]));
                }
            }
        }
        return ChooseByRatios(dcb, st);
    });
}

}  // namespace

void CDcbInterpolation::DecideRatioSqCov(const float* hor, const float* ver)
{
    if (fFixMap != 0 && fImageDir != nullptr)
        AllocateStatisticPlanes(false);
    DecideByRatios(*this, hor, ver, false);
}

void CDcbInterpolation::DecideRatioSqCovAtGr(const float* hor, const float* ver)
{
    DecideByRatios(*this, hor, ver, true);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffmean", fImNotDirInd.get(), 1, true},
                                     {"verDiffmean", fImGradRatio.get(), 1, true},
                                     {"horDiffcov", fImCorrHor.get(), 1, false},
                                     {"verDiffcov", fImCorrVer.get(), 1, false}});
}

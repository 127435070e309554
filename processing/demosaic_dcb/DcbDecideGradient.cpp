// The default direction decider: for each direction, how rough each plane is along the three
// window lines (spread of successive differences) and how much the colour differences vary
// over the window; where both directions show a centre line that stands out, the drift of the
// colour differences and gradients counts too. The smoother direction wins.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>

namespace {

// 3 x 65535: the scale of the base cost and of the gradient terms.
constexpr double kCostScale = 196605;

struct sGradientCost {
    double cost;
    double sumMG[3];  // per plane k, G, o: the sum over the lines of the mean successive difference
    bool ridge;
    double e1;
    double e2;
};

sGradientCost DirectionCost(const CDcbInterpolation& dcb, const Dcb::sWindow& w)
{
    sGradientCost g{};
    double sumSG[3] = {0, 0, 0};
    double lineMean[3][3];
    double lineSd[3][3];
    for (int p = 0; p < 3; ++p) {
        for (int l = 0; l < 3; ++l) {
            double steps[4];
            double samples[5];
            for (int j = 0; j < 5; ++j)
                samples[j] = w.v[l][j][p];
            for (int j = 0; j < 4; ++j)
                steps[j] = samples[j] - samples[j + 1];
            double mean, sd;
            Dcb::MeanSd(steps, 4, mean, sd);
            sumSG[p] += sd;
            g.sumMG[p] += mean;
            Dcb::MeanSd(samples, 5, lineMean[p][l], lineSd[p][l]);
        }
    }
    double d1[15], d2[15], d3[15];
    for (int l = 0; l < 3; ++l) {
        for (int j = 0; j < 5; ++j) {
            const double* v = w.v[l][j];
            d1[l * 5 + j] = v[1] - v[0];
            d2[l * 5 + j] = v[0] - v[2];
            d3[l * 5 + j] = v[1] - v[2];
        }
    }
    double m1, s1, m2, s2, m3, s3;
    Dcb::MeanSd(d1, 15, m1, s1);
    Dcb::MeanSd(d2, 15, m2, s2);
    Dcb::MeanSd(d3, 15, m3, s3);
    g.cost = (0.25 * std::min(sumSG[0], sumSG[2]) + sumSG[1] + s1 + s2 + s3) / kCostScale;

    for (int p = 0; p < 3 && !g.ridge; ++p) {
        const double dMinus = lineMean[p][0] - lineMean[p][1];
        const double dPlus = lineMean[p][2] - lineMean[p][1];
        const double t = dcb.fAlphaStkGroup / 3 * (lineSd[p][0] + lineSd[p][1] + lineSd[p][2]);
        g.ridge = (dMinus < -t && dPlus < -t) || (dMinus > t && dPlus > t);
    }
    if (g.ridge && dcb.fCDiffSdXAlpha > 0) {
        Dcb::sLineQuantities q;
        Dcb::ComputeLineQuantities(w, q);
        const double changes =
            Dcb::AbsMeans(q.minusA, q.plusA) + Dcb::AbsMeans(q.minusB, q.plusB);
        g.e1 = dcb.fCDiffSdXAlpha * std::fabs(m2) / 65536 + dcb.fCDiffMnSumAlpha * changes / 262144;
    }
    if (g.ridge && dcb.fAlphaGrad > 0)
        g.e2 = (std::fabs(g.sumMG[2]) + std::fabs(g.sumMG[1]) + dcb.fAlphaGrad * std::fabs(g.sumMG[0])) / kCostScale;
    return g;
}

bool DecideGradSite(CDcbInterpolation& dcb, const float* hor, const float* ver, int32_t r, int32_t c, int k)
{
    Dcb::sWindow wh, wv;
    Dcb::SampleWindow(dcb, hor, r, c, k, true, wh);
    Dcb::SampleWindow(dcb, ver, r, c, k, false, wv);
    const sGradientCost h = DirectionCost(dcb, wh);
    const sGradientCost v = DirectionCost(dcb, wv);
    double costH = h.cost;
    double costV = v.cost;
    if (h.ridge && v.ridge) {
        costH += h.e1 + h.e2;
        costV += v.e1 + v.e2;
    }
    if (float* ratio = dcb.fImGradRatio.get()) {
        float* out = ratio + (int64_t(r) * dcb.fDirWidth + c) * 3;
        for (int p = 0; p < 3; ++p) {
            out[p] = float(32767 * (16 * std::fabs(h.sumMG[p]) / kCostScale + 1) /
                           (16 * std::fabs(v.sumMG[p]) / kCostScale + 1));
        }
    }
    return costV > costH;
}

}  // namespace

void CDcbInterpolation::DecideGradCDiff(const float* hor, const float* ver)
{
    if (fDumpLevel >= 9)
        CreateDebugPlanes();
    Dcb::DecisionSweep(*this, hor, ver, false,
                       [&](int32_t r, int32_t c, int k, int) { return DecideGradSite(*this, hor, ver, r, c, k); });
}

void CDcbInterpolation::DecideGradCDiffAtGr(const float* hor, const float* ver)
{
    Dcb::DecisionSweep(*this, hor, ver, true,
                       [&](int32_t r, int32_t c, int k, int) { return DecideGradSite(*this, hor, ver, r, c, k); });
    if (fDumpLevel > 3 && fImCorrHor != nullptr && fImCorrVer != nullptr && fImNotDirInd != nullptr &&
        fImGradRatio != nullptr) {
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImCorrHor.get(), "CorrHor", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImCorrVer.get(), "CorrVer", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImNotDirInd.get(), "NotDirInd", 3, -1, 1.0f, false);
        CGenImage::DumpRawFloatBuffer(fDirWidth, fDirHeight, fImGradRatio.get(), "GradRatio", 3, -1, 1.0f, false);
    }
}

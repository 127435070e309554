// The per-sample kernels of the multi-shot passes. A neighbour (dy, dx) of a sample is the
// sample of the same shot dy rows and dx pixels away: fStep1 (N) samples per pixel along a
// row, fRowStride (W) per row. The neighbourhoods, lists and limits are those of the
// single-capture kernels, read with these steps; the green kernel adds the hot-level test,
// the low and high levels of its caller and its own upper limit.
#include "processing/hotpixels/HotPixelMultiNr.h"

#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"

#include <algorithm>
#include <cmath>

using namespace HotPix;

double CHotPixelMultiNr::DarkLimitG(const uint16_t* centre) const
{
    return HotPix::DarkLimitG(centre, fStep1, fRowStride, fDetectTwinClusters, fSdFactAll);
}

double CHotPixelMultiNr::DarkLimitRB(const uint16_t* centre, bool useMedian) const
{
    return HotPix::DarkLimitRB(centre, fStep1, fRowStride, useMedian,
                               {fDetectTwinClusters, fSdFactAll, fRatioLow, fDiffMinMaxFact});
}

void CHotPixelMultiNr::HotPixReplaceG(const uint16_t* centre, uint16_t* out, bool useMedian)
{
    HotPix::HotPixReplaceG(centre, fStep1, fRowStride, out, fRowStride, useMedian);
}

uint16_t CHotPixelMultiNr::GreenFillValue(const uint16_t* centre) const
{
    return HotPix::GreenFillValue(centre, fRowStride, fStep1);
}

uint16_t CHotPixelMultiNr::RingEstimate(const uint16_t* centre, bool useMedian) const
{
    return HotPix::RingEstimate(centre, fRowStride, useMedian, fStep1);
}

double CHotPixelMultiNr::MultiUpperLimitG(const uint16_t* p, bool phase1, double cv, double sd) const
{
    const sGreenLists l = BlendedGreenLists(p, fStep1, fRowStride, cv, phase1 ? 1 : 2, fNoCrossColorEstimation);
    const sRobustStats s8 = fDetectTwinClusters ? RobustStats(l.N8(), 8) : PlainStats(l.N8(), 8);
    const sRobustStats s16 = fDetectTwinClusters ? RobustStats(l.b24, 16) : PlainStats(l.b24, 16);
    const sRobustStats s24 = fDetectTwinClusters ? RobustStats(l.b24, 24) : PlainStats(l.b24, 24);
    const double top = s24.high + s24.sd;
    const double means = std::max({s8.mean, s16.mean, s24.mean});
    const double sds = std::max({s8.sd, s16.sd, s24.sd});
    const double d = s8.mean - s16.mean;

    // Same-colour pairs along the row and the column through the centre: a thin bright line
    // keeps the limit above the centre.
    double rowPair = 0.6 * (p[-fStep2] + p[fStep2]);
    if (fCurX >= 4)
        rowPair = std::max(rowPair, 0.6 * (p[-fStep2] + p[-fStep4]));
    if (fCurX < Width() - 4)
        rowPair = std::max(rowPair, 0.6 * (p[fStep2] + p[fStep4]));
    double colPair = 0.6 * (p[-fRowStep2] + p[fRowStep2]);
    if (fCurY >= 4)
        colPair = std::max(colPair, 0.6 * (p[-fRowStep2] + p[-fRowStep4]));
    if (fCurY < fHeight - 4)
        colPair = std::max(colPair, 0.6 * (p[fRowStep2] + p[fRowStep4]));

    if (fDetectTwinClusters) {
        const double f = d > 0 ? fSlopeFactor : -2.0;
        const double level = means + std::min(std::max(fSdFactAll * sds, f * d), fCapSdFact * sd);
        return std::max({rowPair, colPair, top, level});
    }
    const sRidgeLines lines = RidgeLines(l.N8(), l.R8(), fMaxRidgeContrib);
    const double X0 = lines.gap;
    const double peak = std::max(lines.maxNear, lines.maxFar);
    double lineTerm = lines.lineTerm;
    if (lines.nRidge > lines.nValley)
        lineTerm = std::max(peak + 2 * X0, lines.lineTerm);
    else if (lines.nValley > lines.nRidge)
        lineTerm = std::min(peak, lines.lineTerm);
    const double level = means + std::max(d + 2.1 * X0, fSdFactAll * sds);
    return std::max({rowPair, colPair, top, lineTerm, level});
}

bool CHotPixelMultiNr::MultiHotPixDetailG(const uint16_t* p, bool phase1, bool b, uint16_t* out, int32_t L0,
                                          int32_t H0, int32_t w)
{
    const int64_t e = fStep1, s = fRowStride;
    const int32_t C = p[0];
    const int nz = int(p[-e] == 0 || p[e] == 0) + int(p[-s] == 0 || p[s] == 0);

    uint16_t i8[8];
    GreenRing(p, e, s, i8);
    double t, u, m;
    if (!b) {
        const sRobustStats st = PlainStats(i8, 8);
        t = st.mean, u = st.sd, m = st.high;
    } else if (w == 0) {
        const sRobustStats st = PositiveStats(i8, 8);
        t = st.mean, u = st.sd, m = st.high;
    } else {
        const sRobustStats st = RobustStats(i8, 8);
        u = st.sd, m = st.high;
        t = fDetectTwinClusters ? double(MedianM9(p, e, s)) : st.mean;
    }
    if (m >= C)
        return C > std::min(TruncToInt32(DarkLimitG(p)), L0);
    // A level this bright is the scene (a highlight), not a defect.
    if (t > double(fHotLevel))
        return true;
    if (nz > 0 && C > TruncToInt32(t)) {
        const double k = 5 - w;
        if (C > TruncToInt32(t + k * u)) {
            if (C > TruncToInt32(m + k * u)) {
                HotPixReplaceG(p, out, w > 2);
                return true;
            }
            return false;
        }
    }
    uint16_t d16[16];
    DetailSet(p, e, s, d16);
    bool i8Zero = false;
    for (uint16_t v : i8)
        i8Zero = i8Zero || v == 0;
    sRobustStats sd;
    if (!b)
        sd = PlainStats(d16, 16);
    else if (!i8Zero)
        sd = PositiveStats(d16, 16);
    else
        sd = RobustStats(d16, 16);
    const double cv = sd.mean > 0 ? std::min(sd.sd / sd.mean, 1.0) : 0.0;
    const double T = MultiUpperLimitG(p, phase1, cv, sd.sd);
    // G: the largest of D16, or with twin clusters the second largest (repeats counted).
    uint16_t g1 = 0, g2 = 0;
    for (uint16_t v : d16) {
        if (v >= g1) {
            g2 = g1;
            g1 = v;
        } else if (v > g2) {
            g2 = v;
        }
    }
    const double G = fDetectTwinClusters ? g2 : g1;
    return std::max({TruncToInt32(T), TruncToInt32(2 * sd.sd + G), H0}) > C;
}

bool CHotPixelMultiNr::MultiHotPixDetailRB(const uint16_t* p, int32_t L0) const
{
    uint16_t outer[8];
    OuterRing(p, fStep1, fRowStride, outer);
    const sRobustStats o = PlainStats(outer, 8);
    if (o.low > 0 && 0 > TruncToInt32(o.mean - fRowSdFact * o.sd))
        return true;
    return 0 > std::min(TruncToInt32(DarkLimitRB(p, false)), L0);
}

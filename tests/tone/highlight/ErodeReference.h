#pragma once
// The erode recovery's iterations written the plain way: every iteration scans every interior
// position of the work map and visits the neighbours of the valid ones, through the
// recoverer's public per-sample operations. The recoverer's own loop keeps a frontier instead;
// both must leave the same bytes.

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <memory>
#include <vector>

namespace hltest {

/// One visited map position, steps 3.1 to 3.8 of an iteration.
inline void ReferenceVisit(const CHighlightRecoverer& hr, const sErodeView& view, CGenImage& newMap, int u, int v)
{
    uint8_t& m = newMap.GetRow(v)[u];
    if (m == 0)
        return;
    const uint8_t burned = view.boMap->GetRow(v)[u];
    bool accept = burned != 0;
    double score = 0;
    if (accept)
        score = hr.EvaluateErodeCandidate(view, u, v, accept);
    if (accept) {
        double r[3] = {-1, -1, -1};
        if (hr.fAllow2Bo) {
            accept = hr.MeasureBorderRatios(view, u, v, score, r);
        } else {
            CStatMinMax<double> gr("gr"), gb("gb");
            hr.MeasureBorderRatioStats(view, u, v, gr, gb);
            const CStatMinMax<double>* stats[2] = {&gr, &gb};
            for (int c = 0; c < 2; ++c) {
                sStatValues values;
                if (!stats[c]->ComputeStat(values, false) || !(values.mean > 0) ||
                    (values.maximum - values.minimum) / values.mean > hr.fMaxMeanDiffRatio)
                    accept = false;
                r[c] = values.mean;
            }
            r[2] = r[1] > 0 && r[0] > 0 ? r[1] / r[0] : -1;
        }
        const int x = u - view.ox, y = v - view.oy;
        const CGenImage& dst = *view.dst;
        if (accept && x >= 1 && y >= 1 && x < dst.fWidth - 1 && y < dst.fHeight - 1 && u >= 1 && v >= 1 &&
            u < view.boMap->fWidth - 1 && v < view.boMap->fHeight - 1) {
            uint16_t* p = reinterpret_cast<uint16_t*>(dst.GetRow(y)) + x;
            *p = hr.ComputeErodeValue(p, dst.fLineBytes / 2, 2 * (y & 1) + (x & 1), view.boMap->GetRow(v) + u,
                                      view.boMap->fLineBytes, hr.fAmount, score, accept, r);
        }
    }
    if (accept)
        m = 0;
    else if (burned == 0)
        m = 0;
    else if (m >= hr.fErodeAcceptThr[3])
        m = uint8_t(m - 1);
    else if (hr.fAllowKillCloseMap)
        m = 0;
}

/// The whole loop of the erode recovery over a destination and its burn-out map (map
/// position (ox, oy) of the destination origin), the plain way; the iterations and counts.
inline sErodeRunInfo ReferenceErode(const CHighlightRecoverer& hr, CGenImage& dst, const CGenImage& boMap, int ox,
                                    int oy)
{
    sErodeRunInfo info;
    auto gradNoBo = hr.MakeGradientImage(dst, &boMap, ox, oy);
    auto grad = hr.MakeGradientImage(dst, nullptr, ox, oy);
    auto diff = CHighlightRecoverer::CombineByteImages(
        *grad, *gradNoBo, [](double a, double b) { return a > b ? a - b : 0.0; }, 0, 0, grad->fWidth, 0, 0,
        grad->fHeight);
    unsigned c = 0;
    auto work = CHighlightRecoverer::CloseMap(sMorphologyParams(), boMap, &c);
    const int w = work->fWidth, h = work->fHeight;
    for (int n = 0;; ++n) {
        const unsigned p = c;
        const bool four = hr.fUseVarConnectivity ? n % 4 == 3 : hr.fUse4Connectivity;
        auto next = std::make_unique<CGenImage>(*work, CGenImage::kCopy);
        const sErodeView view{&boMap, next.get(), &dst, gradNoBo.get(), diff.get(), ox, oy};
        c = 0;
        for (int y = 1; y < h - 1; ++y) {
            for (int x = 1; x < w - 1; ++x) {
                if (work->GetRow(y)[x] != 0) {
                    ++c;
                    continue;
                }
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if ((dx == 0 && dy == 0) || (four && dx != 0 && dy != 0))
                            continue;
                        ReferenceVisit(hr, view, *next, x + dx, y + dy);
                    }
                }
            }
        }
        info.iterations = n + 1;
        info.counts.push_back(c);
        info.fourConnected.push_back(four);
        work = std::move(next);
        if (c == p || c == 0) {
            info.allBurnedOut = c == p && c != 0;
            break;
        }
        if (n + 1 >= hr.fErodeMaxIter)
            break;
    }
    return info;
}

}  // namespace hltest

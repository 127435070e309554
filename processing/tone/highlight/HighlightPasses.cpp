// The recovery passes: the Bayer pass with its burn-out map and local maps, the fast Bayer
// pass of the previews and the pass on interleaved RGB pixels.
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/RGBImage.h"
#include "core/image/Statistics.h"
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "processing/tone/highlight/HighlightRowsSimd.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

/// Colour index of each Bayer site (0 red, 1 green on a red row, 2 green on a blue row, 3 blue).
constexpr int kSiteColour[4] = {0, 1, 1, 2};

/// Where the estimate of each colour comes from at each site: the sample itself (count 1),
/// a pair of neighbours or four of them, as row and column offsets.
struct sNeighbours {
    int count;
    int dy[4];
    int dx[4];
};
constexpr sNeighbours kOwn{1, {0}, {0}};
constexpr sNeighbours kEdges{4, {-1, 1, 0, 0}, {0, 0, -1, 1}};
constexpr sNeighbours kDiagonals{4, {-1, -1, 1, 1}, {-1, 1, -1, 1}};
constexpr sNeighbours kRow{2, {0, 0}, {-1, 1}};
constexpr sNeighbours kColumn{2, {-1, 1}, {0, 0}};
constexpr sNeighbours kSources[4][3] = {
    {kOwn, kEdges, kDiagonals},
    {kRow, kOwn, kColumn},
    {kColumn, kOwn, kRow},
    {kDiagonals, kEdges, kOwn},
};

double Seconds(clock_t from)
{
    return double(std::clock() - from) / CLOCKS_PER_SEC;
}

/// The source must reach one sample beyond the destination (offset by the run margin) on
/// every side, and every row must fit its stride.
bool CheckBayerGeometry(const char* pass, const uint16_t* src, const CXRect& srcRect, int srcStride,
                        const uint16_t* dst, const CXRect& dstRect, int dstStride, int margin)
{
    const int64_t srcW = srcRect.GetWidth(), srcH = srcRect.GetHeight();
    const int64_t dstW = dstRect.GetWidth(), dstH = dstRect.GetHeight();
    if (src == nullptr || dst == nullptr || dstW < 0 || dstH < 0 || srcW < dstW + margin + 1 ||
        srcH < dstH + margin + 1 || srcStride < srcW || dstStride < dstW || margin < 1) {
        DebugLog("Error! CHighlightRecoverer::%s() src %p %lldx%lld stride %d, dst %p %lldx%lld stride %d, margin %d: "
                 "the source cannot hold what the pass reads",
                 pass, static_cast<const void*>(src), static_cast<long long>(srcW), static_cast<long long>(srcH),
                 srcStride, static_cast<const void*>(dst), static_cast<long long>(dstW),
                 static_cast<long long>(dstH), dstStride, margin);
        return false;
    }
    return true;
}

void TraceOffsets(const CXRect& srcRect, const CXRect& dstRect, int margin)
{
    if (dstRect.top - srcRect.top != margin)
        DebugTrace("dstRect.top - srcRect.top=%d", dstRect.top - srcRect.top);
    if (dstRect.left - srcRect.left != margin)
        DebugTrace("dstRect.left - srcRect.left=%d", dstRect.left - srcRect.left);
}

float MapValue(std::span<const float> map, int64_t index)
{
    if (index < 0 || uint64_t(index) >= map.size())
        return 0;
    const float v = map[size_t(index)];
    return std::isfinite(v) ? v : 0;
}

uint16_t Truncated(double x)
{
    return uint16_t(std::clamp(x, 0.0, 65535.0));
}

/// Destination columns [0, width) of a row: the vector loop over the row (when vector is set),
/// which names the blocks with samples it leaves (room for RedoRoom(width) in redo); then, for
/// each sixteen of those blocks with samples named (bit l: column first + l), repeated(first,
/// lanes), which gives those it can and says which, and pixel(j) for the others; pixel(j) for
/// the tail. The vector loop's results do not depend on one another, so the named samples are
/// rebuilt once the whole row is written, without stopping the loop at each block.
template <class VectorLoop, class Repeated, class Pixel>
void RunRow(bool vector, int width, HighlightRows::sRedo* redo, VectorLoop vectorLoop, Repeated repeated,
            Pixel pixel)
{
    int j = 0, count = 0;
    if (vector)
        j = vectorLoop(redo, count);
    for (int b = 0; b < count; ++b) {
        uint32_t named = redo[b].lanes;
        for (int first = redo[b].first; named != 0; first += 16, named >>= 16) {
            uint32_t lanes = named & 0xffff;
            if (lanes == 0)
                continue;
            for (lanes &= ~repeated(first, lanes); lanes != 0; lanes &= lanes - 1)
                pixel(first + std::countr_zero(lanes));
        }
    }
    for (; j < width; ++j)
        pixel(j);
}

/// Whether the 3 x 3 windows of sixteen neighbouring samples, the first centred at p, hold what
/// those of the samples two rows up hold: the source samples and, when marks is not null,
/// the burn-out marks (marks at the first centre).
bool SameAsTwoRowsUp(const uint16_t* p, int stride, const uint8_t* marks, int mapStride)
{
    for (int dy = -1; dy <= 1; ++dy) {
        if (std::memcmp(p + int64_t(dy) * stride - 1, p + int64_t(dy - 2) * stride - 1, 18 * sizeof(uint16_t)) != 0)
            return false;
        if (marks != nullptr &&
            std::memcmp(marks + int64_t(dy) * mapStride - 1, marks + int64_t(dy - 2) * mapStride - 1, 18) != 0)
            return false;
    }
    return true;
}

/// Of the named lanes of sixteen samples (bit l: the sample at p + l, its result at out + l),
/// those whose windows hold what the windows two rows up hold take the results found there:
/// without local maps a result is a function of the window and the Bayer site alone. Inside
/// clipped areas and along their sides most samples qualify. Returns the lanes given.
uint32_t CopyRepeated(int vectorWidth, const uint16_t* p, int stride, const uint8_t* marks, int mapStride,
                      uint16_t* out, int64_t outStride, uint32_t lanes)
{
    const uint32_t same = vectorWidth >= 512 ? HighlightRows::SameAsTwoRowsUp(p, stride, marks, mapStride)
                          : SameAsTwoRowsUp(p, stride, marks, mapStride) ? 0xffffu
                                                                          : 0u;
    if (same == 0xffff) {
        std::memcpy(out, out - 2 * outStride, 16 * sizeof(uint16_t));
        return lanes;
    }
    for (uint32_t l = same & lanes; l != 0; l &= l - 1) {
        const int at = std::countr_zero(l);
        out[at] = out[at - 2 * outStride];
    }
    return same & lanes;
}

/// The last 3 x 3 window (samples and burn-out marks) each Bayer site was rebuilt from, with
/// its result. Without local maps the rebuild is a function of the window and the site alone,
/// and inside clipped areas and along their upper and lower edges the next sample of a site
/// mostly sees the window the last one saw.
class CWindowMemo {
public:
    /// recover() for the window at p (marks at m when not null), or the result kept for the
    /// same window.
    template <class Recover>
    uint16_t Get(int site, const uint16_t* p, int stride, const uint8_t* m, int mapStride, Recover recover)
    {
        // Three samples (and marks) a row, copied whole: the key is one block of bytes.
        sKey key{};
        for (int dy = -1; dy <= 1; ++dy) {
            std::memcpy(key.samples + 3 * (dy + 1), p + int64_t(dy) * stride - 1, 3 * sizeof(uint16_t));
            if (m != nullptr)
                std::memcpy(key.marks + 3 * (dy + 1), m + int64_t(dy) * mapStride - 1, 3);
        }
        sEntry& last = fLast[site & 3];
        if (!last.valid || std::memcmp(&last.key, &key, sizeof key) != 0) {
            last.key = key;
            last.result = recover();
            last.valid = true;
        }
        return last.result;
    }

private:
    struct sKey {
        uint16_t samples[9];
        uint8_t marks[9];
        uint8_t unused[5];  // zero: keys compare as 32 bytes
    };
    struct sEntry {
        sKey key{};
        uint16_t result = 0;
        bool valid = false;
    };
    sEntry fLast[4];
};

/// Samples of the Bayer pass with compression waiting for the vector rebuild, eight at a time:
/// each with the sums of its estimates and of their burn-out marks and where its result goes.
class CRebuildBatch {
public:
    explicit CRebuildBatch(const HighlightRows::sRowParams& params) : fParams(params) {}

    /// The sample at p (marks at m, or none) of Bayer site site, its result for out.
    void Add(const uint16_t* p, int stride, const uint8_t* m, int mapStride, int site, uint16_t* out)
    {
        Sums(p, stride, site, fLanes.sums, fCount);
        if (m != nullptr) {
            Sums(m, mapStride, site, fLanes.marks, fCount);
        } else {
            for (int colour = 0; colour < 3; ++colour)
                fLanes.marks[colour][fCount] = 0;
        }
        fLanes.site[fCount] = site;
        fOut[fCount++] = out;
        if (fCount == 8)
            Flush();
    }
    /// Rebuilds the samples added since the last call.
    void Flush()
    {
        if (fCount == 0)
            return;
        // Unused lanes hold zeros: a sum of zero is a defined case of the curve.
        for (int l = fCount; l < 8; ++l) {
            for (int colour = 0; colour < 3; ++colour)
                fLanes.sums[colour][l] = fLanes.marks[colour][l] = 0;
            fLanes.site[l] = 0;
        }
        uint16_t results[8];
        HighlightRows::RebuildSamples(fLanes, fParams, results);
        for (int l = 0; l < fCount; ++l)
            *fOut[l] = results[l];
        fCount = 0;
    }

private:
    /// Into lane l of sums, the sums each colour's estimate at site takes of the window at p
    /// (the sources of kSources, spelled out).
    template <class T>
    static void Sums(const T* p, int stride, int site, int32_t sums[3][8], int l)
    {
        const T* up = p - stride;
        const T* down = p + stride;
        const int32_t own = p[0], column = up[0] + down[0], row = p[-1] + p[1];
        const int32_t edges = column + row;
        switch (site) {
        case 0:
            sums[0][l] = own, sums[1][l] = edges, sums[2][l] = up[-1] + up[1] + down[-1] + down[1];
            break;
        case 1:
            sums[0][l] = row, sums[1][l] = own, sums[2][l] = column;
            break;
        case 2:
            sums[0][l] = column, sums[1][l] = own, sums[2][l] = row;
            break;
        default:
            sums[0][l] = up[-1] + up[1] + down[-1] + down[1], sums[1][l] = edges, sums[2][l] = own;
            break;
        }
    }

    const HighlightRows::sRowParams& fParams;
    HighlightRows::sRebuildLanes fLanes{};
    uint16_t* fOut[8] = {};
    int fCount = 0;
};

}  // namespace

bool CHighlightRecoverer::RowParams(int parity, HighlightRows::sRowParams& params) const
{
    // The loops scale neighbour sums by (1/4 or 1/2) x gain in one product: exact only for
    // gains far from the subnormal range.
    for (double n : fNormGain) {
        if (!(n >= 4 * DBL_MIN))
            return false;
    }
    const int own = 2 * (parity & 1);
    for (int odd = 0; odd < 2; ++odd) {
        params.ownGain[odd] = fNormGain[kSiteColour[own + odd]];
        params.ownBlendStart[odd] = fBlendStart[kSiteColour[own + odd]];
    }
    params.blueRow = (parity & 1) != 0;
    std::copy(fNormGain, fNormGain + 3, params.normGain);
    std::copy(fBlendStart, fBlendStart + 3, params.blendStart);
    params.kneeIn = fKneeIn;
    params.boLevelSum = fBoLevelSum;
    params.invBoLevelSum = fInvBoLevelSum;
    std::copy(fCurveCoef, fCurveCoef + 3, params.curve);
    params.fullScaleSumLum = fFullScaleSumLum;
    params.amount = fAmount;
    params.restGain = (1 - fAmount) * fTotalGain;
    params.totalGain = fTotalGain;
    params.boLevel = fBoLevel;
    // Estimates gained to at most the blend starts add up to at most their sum, added in the
    // same order.
    params.inside = (fBlendStart[0] + fBlendStart[1]) + fBlendStart[2] < fBoLevelSum && fKneeIn > 0 &&
                    fBoLevel <= 65535;
    params.fullAmount = fAmount == 1;
    params.ratioRG = fRatioRG;
    params.ratioRB = fRatioRB;
    params.ratioBG = fRatioBG;
    params.neutralThr = fNNRGBDiffThr16;
    params.minGainIndex = fMinGainIndex;
    params.midGainIndex = fMidGainIndex;
    params.maxGainIndex = fMaxGainIndex;
    std::copy(fBlendWidth, fBlendWidth + 3, params.blendWidth);
    HighlightRows::SetPassLimits(params);
    return true;
}

void CHighlightRecoverer::Targets(const double e[3], const bool flags[3], bool weighted, double t[3]) const
{
    // The larger term counts fully; the smaller does not count when its colour is burned out.
    auto combine = [weighted](double a, bool aBurned, double b, bool bBurned) {
        if (!weighted || a == b)
            return (a + b) / 2;
        if (a > b)
            return bBurned ? a : (a + b) / 2;
        return aBurned ? b : (a + b) / 2;
    };
    double c[3] = {
        combine(e[1] / fRatioRG, flags[1], e[2] / fRatioRB, flags[2]),
        combine(e[0] * fRatioRG, flags[0], e[2] * fRatioBG, flags[2]),
        combine(e[1] / fRatioBG, flags[1], e[0] * fRatioRB, flags[0]),
    };
    for (int k = 0; k < 3; ++k)
        c[k] = std::max(c[k], e[k]);
    if (flags[fMaxGainIndex])
        c[fMaxGainIndex] = e[fMaxGainIndex];
    for (int k = 0; k < 3; ++k)
        t[k] = c[k] * fNormGain[k];
    if (std::fabs(e[1] - e[0]) < fNNRGBDiffThr16 && std::fabs(e[1] - e[2]) < fNNRGBDiffThr16) {
        const double m = std::max({t[0], t[1], t[2]});
        t[fMinGainIndex] = std::max(t[fMinGainIndex], m);
        t[fMidGainIndex] = std::max(t[fMidGainIndex], m);
    }
}

double CHighlightRecoverer::CurveFactor(double sum, double amount) const
{
    if (sum < fKneeIn || sum <= 0)
        return fTotalGain;
    // Past the curve's end the data stays; exactly at it the plain gain applies.
    if (sum > fBoLevelSum)
        return 1;
    if (sum == fBoLevelSum)
        return fTotalGain;
    const double r = sum * fInvBoLevelSum;
    const double p = fCurveCoef[0] + fCurveCoef[1] * r + fCurveCoef[2] * r * r;
    return (p * fFullScaleSumLum * amount + (1 - amount) * fTotalGain * sum) / sum;
}

double CHighlightRecoverer::Blend(double x, double target, int c) const
{
    if (!(x < target && x > fBlendStart[c]))
        return x;
    const double u = fBlendWidth[c] > 0 ? (x - fBlendStart[c]) / fBlendWidth[c] : 1;
    if (u <= 0)
        return x;
    return u >= 1 ? target : x * (1 - u) + target * u;
}

double CHighlightRecoverer::PrepareLocal(std::span<const float> amountMap, int amountStep,
                                         std::span<const float> exposureMap, int exposureStep, int row, int column,
                                         int rowLength)
{
    amountStep = std::max(amountStep, 1);
    exposureStep = std::max(exposureStep, 1);
    double e = 0;
    if (!exposureMap.empty()) {
        e = std::clamp(double(MapValue(exposureMap, int64_t(row / exposureStep) * rowLength + column / exposureStep)),
                       -16.0, 16.0);
        // The levels follow the exposure; most neighbouring pixels share it.
        if (e != fLocalExposure) {
            SetupLevels(std::exp2(e));
            fLocalExposure = e;
        }
    }
    double a = fAmount;
    if (!amountMap.empty()) {
        const double d = MapValue(amountMap, int64_t(row / amountStep) * rowLength + column / amountStep) / 100.0;
        if (d != 0)
            a = std::clamp(fAmount + d, 0.0, 1.0);
        ComputeCurve(a, fGainFactor * std::exp2(e));
    }
    return a;
}

bool CHighlightRecoverer::RunBayer(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect,
                                   int dstStride, std::span<const float> amountMap, int amountStep,
                                   std::span<const float> exposureMap, int exposureStep, const CGenImage* boMap,
                                   CXRect boMapRect)
{
    const clock_t start = std::clock();
    if (!CheckBayerGeometry("RunBayer", src, srcRect, srcStride, dst, dstRect, dstStride, fRunMargin))
        return false;
    TraceOffsets(srcRect, dstRect, fRunMargin);
    const int srcW = srcRect.GetWidth(), srcH = srcRect.GetHeight();
    const int dstW = dstRect.GetWidth(), dstH = dstRect.GetHeight();

    // The burn-out map: the caller's, covering every sample the pass reads, or one built here
    // when the erode recovery or the log needs it.
    const uint8_t* map = nullptr;
    int mapX = 0, mapY = 0, mapStride = 0;
    std::unique_ptr<CGenImage> builtMap;
    if (boMap != nullptr) {
        mapX = srcRect.left - boMapRect.left;
        mapY = srcRect.top - boMapRect.top;
        mapStride = boMapRect.GetWidth();
        const int64_t first = int64_t(mapY + fRunMargin - 1) * mapStride + mapX + fRunMargin - 1;
        const int64_t last = int64_t(mapY + fRunMargin + dstH) * mapStride + mapX + fRunMargin + dstW;
        if (boMap->GetRow(0) == nullptr || boMap->GetElemSize() != 1 || mapStride < 1 || first < 0 ||
            mapX + fRunMargin + dstW >= mapStride || uint64_t(last) >= boMap->GetBufferSize()) {
            DebugLog("Error! CHighlightRecoverer::RunBayer() the burn-out map (%d x %d at %d, %d) does not cover the "
                     "source",
                     boMapRect.GetWidth(), boMapRect.GetHeight(), boMapRect.left, boMapRect.top);
            return false;
        }
        map = boMap->GetRow(0);
    } else if (fErodeRecover || fLogHr >= 2) {
        builtMap = std::make_unique<CGenImage>(srcStride, srcH, 1, 0, CGenImage::kZeroed, nullptr);
        for (int y = 0; y < srcH; ++y) {
            const uint16_t* row = src + int64_t(y) * srcStride;
            uint8_t* out = builtMap->GetRow(y);
            for (int x = 0; x < srcStride; ++x) {
                if (row[x] >= fBoAbs[kSiteColour[2 * (y & 1) + (x & 1)]])
                    out[x] = 255;
            }
        }
        map = builtMap->GetRow(0);
        mapStride = srcStride;
        if (fDumpHr >= 8)
            fBorderColorImage.value =
                std::make_unique<CMosaicImage>(srcStride, srcH, 1, 0, CGenImage::kZeroed, nullptr, -1, 0);
        if (fDumpHr != 0)
            builtMap->DumpRaw("boMapBayer");
    }

    std::unique_ptr<CStatHist<int>> hist[4];
    if (fLogHr >= 2) {
        for (auto& h : hist)
            h = std::make_unique<CStatHist<int>>("RunBayer", 0, 65535, 65536);
    }
    if (fDumpHr != 0) {
        CMosaicImage input(srcStride, srcH, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(src), srcStride * 2, 0);
        input.DumpRaw("inputHr");
        if (fDumpHr >= 10)
            CMosaicImage::DumpRawChannels(srcStride, srcH, src, "inputHr");
    }

    if (fLogHr >= 2) {
        for (int i = 0; i < dstH; ++i) {
            const uint16_t* srcRow = src + int64_t(fRunMargin + i) * srcStride + fRunMargin;
            for (int j = 0; j < dstW; ++j)
                hist[2 * (i & 1) + (j & 1)]->CollectStat(srcRow[j]);
        }
    }

    // Where no gained estimate of a pixel passes its blend start, the pixel is only gained
    // (and compressed): the vector loops do those, the rest is rebuilt per sample. Local maps
    // change the curve per pixel and the minimum-colour estimates are not the means the loops
    // take, so those runs stay per sample.
    const bool localMaps = !fNoCurveGain && (!amountMap.empty() || !exposureMap.empty());
    HighlightRows::sRowParams rowParams[2];
    const int width = HighlightRows::VectorWidth(fVectorWidth);
    const bool vector = width > 0 && !fNoBoBlend && !localMaps && (fNoCurveGain || !fBayerUseMinColor) &&
                        RowParams(0, rowParams[0]) && RowParams(1, rowParams[1]);
    std::vector<HighlightRows::sRedo> redo(vector ? size_t(HighlightRows::RedoRoom(dstW)) : 0);
    CWindowMemo memo;
    // With the AVX-512 curve loop, the samples it leaves are rebuilt eight at a time after each
    // row.
    const bool batched = vector && !fNoCurveGain && width >= 512;
    // The rebuild takes only parameters both row parities share.
    CRebuildBatch batch(rowParams[0]);
    const clock_t loopStart = std::clock();
    for (int i = 0; i < dstH; ++i) {
        const int r = fRunMargin + i;
        const uint16_t* srcRow = src + int64_t(r) * srcStride;
        uint16_t* dstRow = dst + int64_t(i) * dstStride;
        const uint8_t* mapRow = map != nullptr ? map + int64_t(r + mapY) * mapStride : nullptr;
        const HighlightRows::sRowParams& params = rowParams[i & 1];
        RunRow(
            vector, dstW, redo.data(),
            [&](HighlightRows::sRedo* named, int& count) {
                if (fNoCurveGain)
                    return HighlightRows::OwnRow(width, srcRow + fRunMargin, 0, dstW, params, dstRow, named, count);
                const HighlightRows::sRowRepeat repeat{i >= 2 ? dstRow - 2 * int64_t(dstStride) : nullptr,
                                                       mapRow != nullptr ? mapRow + mapX + fRunMargin : nullptr,
                                                       mapStride};
                return HighlightRows::CurveRow(width, srcRow + fRunMargin, srcStride, 0, dstW, params, dstRow,
                                               repeat, named, count);
            },
            [&](int j, uint32_t lanes) -> uint32_t {
                // The AVX-512 curve loop names only samples whose windows do not repeat.
                if (batched)
                    return 0;
                const int c = fRunMargin + j;
                const uint8_t* marks = mapRow != nullptr ? mapRow + c + mapX : nullptr;
                // Only these blocks read the map, and the next row's blocks that do mostly lie
                // below them: fetch the map row that row adds while this one is worked on.
                if (marks != nullptr && i + 1 < dstH) {
                    __builtin_prefetch(marks + 2 * int64_t(mapStride) - 1);
                    __builtin_prefetch(marks + 2 * int64_t(mapStride) + 16);
                }
                if (i < 2 || localMaps)
                    return 0;
                return CopyRepeated(width, srcRow + c, srcStride, marks, mapStride, dstRow + j, dstStride, lanes);
            },
            [&](int j) {
                const int c = fRunMargin + j;
                const int site = 2 * (i & 1) + (j & 1);
                const uint8_t* m = mapRow != nullptr ? mapRow + c : nullptr;
                if (localMaps) {
                    const double a = PrepareLocal(amountMap, amountStep, exposureMap, exposureStep, r, c, srcW);
                    dstRow[j] = RecoverBayerPixel(srcRow + c, srcStride, site, m, mapX, mapStride, a);
                    return;
                }
                if (batched) {
                    batch.Add(srcRow + c, srcStride, m != nullptr ? m + mapX : nullptr, mapStride, site, dstRow + j);
                    return;
                }
                dstRow[j] = memo.Get(site, srcRow + c, srcStride, m != nullptr ? m + mapX : nullptr, mapStride, [&] {
                    return RecoverBayerPixel(srcRow + c, srcStride, site, m, mapX, mapStride, fAmount);
                });
            });
        // The next rows take results from this one.
        batch.Flush();
    }
    if (fTimeHr > 0)
        DebugLog("RunBayer() main loop took %fs", Seconds(loopStart));

    // The erode recovery over the destination, with the map position of the destination's
    // origin (the source origin's plus the run margin). The map's rows are mapStride bytes;
    // it holds as many whole rows as its buffer does.
    if (fErodeRecover && map != nullptr) {
        const int mapRows = builtMap != nullptr ? builtMap->fHeight : int(std::min<uint64_t>(boMap->GetBufferSize() / uint64_t(mapStride), CGenImage::kMaxSide));
        RunErode(dst, dstW, dstH, dstStride, map, mapStride, mapRows, mapStride, mapX + fRunMargin,
                 mapY + fRunMargin);
    }
    if (fLogHr >= 2) {
        double maxima[4];
        for (int s = 0; s < 4; ++s) {
            sStatValues values;
            hist[s]->ComputeStat(values, false);
            maxima[s] = values.maximum;
        }
        DebugLog("CHighlightRecoverer::RunBayer() max=%g %g %g %g", maxima[0], maxima[1], maxima[2], maxima[3]);
    }
    builtMap.reset();
    if (fDumpHr != 0) {
        CMosaicImage output(dstStride, dstH, 1, 1, CGenImage::kWrap, dst, dstStride * 2, 0);
        output.DumpRaw("afterHr");
        if (fDumpHr >= 10)
            CMosaicImage::DumpRawChannels(dstStride, dstH, dst, "afterHr");
    }
    if (fBorderColorImage.value != nullptr) {
        if (fDumpHr >= 8)
            fBorderColorImage.value->DumpRaw("borderColor");
        fBorderColorImage.value.reset();
    }
    if (fTimeHr > 0)
        DebugLog("CHighlightRecoverer::RunBayer() took %fs", Seconds(start));
    return true;
}

uint16_t CHighlightRecoverer::RecoverBayerPixel(const uint16_t* p, int stride, int site, const uint8_t* mapRow,
                                                int mapColumnOffset, int mapStride, double amount) const
{
    const int k = kSiteColour[site];
    const double v = *p;
    const double g = v * fNormGain[k];
    if (!fNoBoBlend && fNoCurveGain && g <= fBlendStart[k])
        return Truncated(g);

    double e[3];
    bool flags[3] = {false, false, false};
    if (fBayerUseMinColor) {
        for (int colour = 0; colour < 3; ++colour) {
            const sNeighbours& from = kSources[site][colour];
            double least = v;
            if (from.count > 1) {
                least = 65535;
                for (int n = 0; n < from.count; ++n)
                    least = std::min(least, double(p[from.dy[n] * stride + from.dx[n]]));
            }
            e[colour] = least;
        }
    } else {
        // Means of the edge, diagonal, row and column neighbours, spelled out per site.
        const uint16_t* up = p - stride;
        const uint16_t* down = p + stride;
        const int edges = up[0] + down[0] + p[-1] + p[1];
        switch (site) {
        case 0:
            e[0] = v;
            e[1] = edges * 0.25;
            e[2] = (up[-1] + up[1] + down[-1] + down[1]) * 0.25;
            break;
        case 1:
            e[0] = (p[-1] + p[1]) * 0.5;
            e[1] = v;
            e[2] = (up[0] + down[0]) * 0.5;
            break;
        case 2:
            e[0] = (up[0] + down[0]) * 0.5;
            e[1] = v;
            e[2] = (p[-1] + p[1]) * 0.5;
            break;
        default:
            e[0] = (up[-1] + up[1] + down[-1] + down[1]) * 0.25;
            e[1] = edges * 0.25;
            e[2] = v;
            break;
        }
    }
    if (!fNoCurveGain && !fNoBoBlend) {
        // Below every blend start nothing is rebuilt: only the compression applies.
        double vals[3];
        bool blends = false;
        for (int c = 0; c < 3; ++c) {
            vals[c] = e[c] * fNormGain[c];
            blends = blends || vals[c] > fBlendStart[c];
        }
        if (!blends) {
            const double out = vals[k] * CurveFactor(vals[0] + vals[1] + vals[2], amount);
            return out < fBoLevel ? Truncated(out) : 65535;
        }
    }
    if (mapRow != nullptr) {
        const uint8_t* m = mapRow + mapColumnOffset;
        for (int colour = 0; colour < 3; ++colour) {
            const sNeighbours& from = kSources[site][colour];
            if (from.count == 1) {
                flags[colour] = m[0] != 0;
                continue;
            }
            // Every sample of the estimate must be burned out to flag it.
            if (fBayerUseMinColor)
                continue;
            int marks = 0;
            for (int n = 0; n < from.count; ++n)
                marks += m[from.dy[n] * mapStride + from.dx[n]];
            flags[colour] = marks >= (from.count == 4 ? 766 : 256);
        }
    }
    double t[3];
    Targets(e, flags, true, t);

    if (fNoCurveGain) {
        double x = g;
        if (fNoBoBlend) {
            if (flags[k])
                x = t[k];
        } else {
            x = Blend(x, t[k], k);
        }
        return x < fBoLevelD ? Truncated(x) : 65535;
    }
    double vals[3];
    for (int c = 0; c < 3; ++c) {
        vals[c] = e[c] * fNormGain[c];
        if (fNoBoBlend) {
            if (flags[c])
                vals[c] = t[c];
        } else {
            vals[c] = Blend(vals[c], t[c], c);
        }
    }
    const double out = vals[k] * CurveFactor(vals[0] + vals[1] + vals[2], amount);
    return out < fBoLevel ? Truncated(out) : 65535;
}

bool CHighlightRecoverer::RunBayerFast(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst,
                                       CXRect dstRect, int dstStride)
{
    const clock_t start = std::clock();
    if (!CheckBayerGeometry("RunBayerFast", src, srcRect, srcStride, dst, dstRect, dstStride, fRunMargin))
        return false;
    TraceOffsets(srcRect, dstRect, fRunMargin);
    const int srcH = srcRect.GetHeight();
    const int dstW = dstRect.GetWidth(), dstH = dstRect.GetHeight();
    if (fDumpHr != 0) {
        CMosaicImage input(srcStride, srcH, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(src), srcStride * 2, 0);
        input.DumpRaw("inputHr");
    }
    // Samples at or below their blend start are only gained: the vector loop does those, the
    // rest is rebuilt per sample.
    HighlightRows::sRowParams rowParams[2];
    const int width = HighlightRows::VectorWidth(fVectorWidth);
    const bool vector = width > 0 && RowParams(0, rowParams[0]) && RowParams(1, rowParams[1]);
    std::vector<HighlightRows::sRedo> redo(vector ? size_t(HighlightRows::RedoRoom(dstW)) : 0);
    CWindowMemo memo;
    const clock_t loopStart = std::clock();
    for (int i = 0; i < dstH; ++i) {
        const uint16_t* srcRow = src + int64_t(fRunMargin + i) * srcStride + fRunMargin;
        uint16_t* dstRow = dst + int64_t(i) * dstStride;
        const HighlightRows::sRowParams& params = rowParams[i & 1];
        RunRow(
            vector, dstW, redo.data(),
            [&](HighlightRows::sRedo* named, int& count) {
                return HighlightRows::OwnRow(width, srcRow, 0, dstW, params, dstRow, named, count);
            },
            [&](int j, uint32_t lanes) -> uint32_t {
                return i < 2 ? 0 : CopyRepeated(width, srcRow + j, srcStride, nullptr, 0, dstRow + j, dstStride, lanes);
            },
            [&](int j) {
                const int site = 2 * (i & 1) + (j & 1);
                dstRow[j] = memo.Get(site, srcRow + j, srcStride, nullptr, 0,
                                     [&] { return RecoverBayerPixelFast(srcRow + j, srcStride, site); });
            });
    }
    if (fTimeHr > 0)
        DebugLog("RunBayerFast() main loop took %fs", Seconds(loopStart));
    if (fDumpHr != 0) {
        CMosaicImage output(dstStride, dstH, 1, 1, CGenImage::kWrap, dst, dstStride * 2, 0);
        output.DumpRaw("afterHrFast");
        if (fDumpHr >= 10)
            CMosaicImage::DumpRawChannels(dstStride, dstH, dst, "afterHr");
    }
    if (fTimeHr > 0)
        DebugLog("CHighlightRecoverer::RunBayerFast() took %fs", Seconds(start));
    return true;
}

uint16_t CHighlightRecoverer::RecoverBayerPixelFast(const uint16_t* p, int stride, int site) const
{
    const int k = kSiteColour[site];
    const double v = *p;
    const double g = v * fNormGain[k];
    if (g <= fBlendStart[k])
        return Truncated(g);
    double e[3];
    bool flags[3];
    for (int colour = 0; colour < 3; ++colour) {
        const sNeighbours& from = kSources[site][colour];
        if (from.count == 1) {
            e[colour] = v;
            flags[colour] = v > fBoAbs[colour];
            continue;
        }
        int sum = 0;
        bool burned = false;
        for (int n = 0; n < from.count; ++n) {
            const int s = p[from.dy[n] * stride + from.dx[n]];
            sum += s;
            burned = burned || s > fBoAbs[colour];
        }
        e[colour] = double(sum) / from.count;
        flags[colour] = burned;
    }
    double t[3];
    Targets(e, flags, true, t);
    const double x = Blend(g, t[k], k);
    return x < fBoLevelD ? Truncated(x) : 65535;
}

bool CHighlightRecoverer::RunRgb(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect,
                                 int dstStride, std::span<const float> amountMap, int amountStep,
                                 std::span<const float> exposureMap, int exposureStep)
{
    const int srcW = srcRect.GetWidth(), srcH = srcRect.GetHeight();
    const int width = dstRect.GetWidth(), height = dstRect.GetHeight();
    if (dst == nullptr || src == nullptr || width < 0 || height < 0 || srcH < height || srcStride / 3 < width ||
        dstStride / 3 < width) {
        DebugLog("Error! CHighlightRecoverer::RunRgb() src %p stride %d, dst %p stride %d: no row for %d x %d pixels",
                 static_cast<const void*>(src), srcStride, static_cast<const void*>(dst), dstStride, width, height);
        return false;
    }
    const bool bypass = amountMap.empty() && fFastByPass && fAmount == 0 && fGainFactor == 1;
    if (fDumpHr != 0) {
        CRGBImage input(srcStride / 3, srcH, 1, CGenImage::kWrap, const_cast<uint16_t*>(src), srcStride * 2);
        input.DumpRaw("inputHr");
    }
    for (int i = 0; i < height; ++i) {
        const uint16_t* in = src + int64_t(i) * srcStride;
        uint16_t* out = dst + int64_t(i) * dstStride;
        for (int j = 0; j < width; ++j, in += 3, out += 3) {
            double a = fAmount;
            if (!fNoCurveGain && (!amountMap.empty() || !exposureMap.empty()))
                a = PrepareLocal(amountMap, amountStep, exposureMap, exposureStep, i, j, srcW);
            double x[3];
            for (int c = 0; c < 3; ++c) {
                x[c] = fApplyGains ? double(uint16_t(in[c] * fNormGain[c])) : in[c];
                out[c] = uint16_t(x[c]);
            }
            if (bypass) {
                for (int c = 0; c < 3; ++c)
                    out[c] = Truncated(std::min(65535.0, x[c] * fSensorGain * fMaxgain) * fGainFactor);
                continue;
            }
            double e[3], scaled[3];
            bool flags[3];
            for (int c = 0; c < 3; ++c) {
                e[c] = fPreview ? x[c] : x[c] / fNormGain[c];
                scaled[c] = fPreview ? x[c] * fNormGain[c] : x[c];
                flags[c] = scaled[c] >= fBoLevelScaled[c];
            }
            double t[3];
            Targets(e, flags, fMaxMaxBoColour, t);
            double v[3];
            for (int c = 0; c < 3; ++c) {
                if (fNoBoBlend)
                    v[c] = flags[c] ? t[c] : scaled[c];
                else
                    v[c] = Blend(scaled[c], t[c], c);
            }
            if (!fNoCurveGain) {
                double f = CurveFactor(v[0] + v[1] + v[2], a);
                if (fPreview)
                    f /= fMaxgain;
                for (int c = 0; c < 3; ++c)
                    out[c] = Truncated(fPreview ? v[c] * f / fNormGain[c] : v[c] * f);
            } else {
                for (int c = 0; c < 3; ++c)
                    out[c] = Truncated(fUseBoLum ? v[c] / fMeanRelGain : v[c]);
            }
        }
    }
    if (fDumpHr != 0) {
        CRGBImage output(dstStride / 3, height, 1, CGenImage::kWrap, dst, dstStride * 2);
        output.DumpRaw("afterHr");
    }
    return true;
}

/*
 * Smooths a Bayer mosaic by replacing a sample with the mean of those samples at the same place of
 * nearby 2x2 quads whose measures lie close to its own. The Init methods turn noise level and bias
 * into thresholds held in members, so one of them has to run before the matching pass: the 1P
 * variants before Run, the 2P variants before Run2P. Both passes set the buffers, check that the
 * margins hold the window, try the SIMD loops and otherwise fall back to the scalar ones. There
 * MakePlanes works out the measures of the source samples once and FilterQuads compares and
 * averages them. Kernel sizes, vector counts and margins depend on each other and change together.
 */
#include "processing/bayernr/BayerNoiseReduction.h"

#include "processing/bayernr/BayerNoiseReductionPrivate.h"
#include "processing/bayernr/BayerNrSimd.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/MosaicImage.h"
#include "core/image/PassLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using BayerNrDetail::RunBands;
using BayerNrDetail::sBandProgress;

// Used as bases of a power with the bias as exponent, these set how fast a threshold grows: it
// doubles every 2 bias steps with the first, every 4 with the second and every 16 with the third.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kRoot4Of2 = 1.189207115002721;
constexpr double kRoot16Of2 = 1.0442737824274138;
// Turns the second pass's whole-number multipliers into fractions of a measured value: multiplier
// 32 at level 128 gives 32 * 128 / 65536 = 0.0625.
constexpr double kInv65536 = 1.0 / 65536.0;
// A limit no absolute difference of the planes' values reaches: the test is off.
constexpr int32_t kNoLimit = INT_MAX;

const char* OnOff(bool on)
{
    return on ? "ON" : "OFF";
}

// A debug key's value when it is set, else the default.
double Key(const char* name, double defaultValue)
{
    return IsDebugKeySet(name) ? CNoiseReduction::DebugValue(name, defaultValue) : defaultValue;
}

// Keeps a threshold within 2 to 8192; zero and negative values become 2 as well. The first pass
// compares strictly, so 2 is the smallest threshold that still accepts a neighbour differing by 1.
int32_t ClampThreshold(int32_t t)
{
    if (t > 8192)
        return 8192;
    return t <= 1 ? 2 : t;
}

int32_t Trunc(double v)
{
    return CNoiseReduction::ClampToInt(v);
}

// A strict test |a - b| < thr as the inclusive limit the filter compares against.
int32_t StrictLimit(int64_t thr)
{
    // A threshold of 3 becomes the limit 2. Zero or less becomes -1, which no absolute difference
    // can meet, so the test then refuses even the centre itself and FilterQuads keeps the sample
    // as it was. The 64-bit argument lets callers scale a threshold before passing it without
    // overflow.
    return int32_t(std::clamp<int64_t>(thr - 1, -1, kNoLimit));
}

int32_t InclusiveLimit(int64_t thr)
{
    // Differs from StrictLimit at the boundary: a threshold of 0 still accepts equal values here,
    // and only negative thresholds refuse everything.
    return int32_t(std::clamp<int64_t>(thr, -1, kNoLimit));
}

// The measures of every source sample that a pass tests, worked out once per run instead of
// once per window visit: [0] the sample, [1..7] the tested quantities, whose meaning depends
// on the sample's cell position and on the pass. Samples on the source's outer ring have no
// neighbourhood and stay zero; the margin checks keep them out of every window.
using tMeasures = std::array<int32_t, 8>;

using sQuadRegion = CBayerNoiseReduction::sQuadRegion;

// Holds the measures of one rectangle of the source, addressed by absolute source coordinates.
// At() subtracts the origin but checks no bounds, and a coordinate left of or above the origin
// would wrap to a huge index, so the rectangle has to include the whole reach of the window.
struct sPlanes {
    int32_t x0 = 0, y0 = 0;  // the first column and row held
    int32_t width = 0;
    int32_t height = 0;
    std::vector<tMeasures> m;
    const tMeasures& At(int32_t y, int32_t x) const
    {
        return m[size_t(y - y0) * size_t(width) + size_t(x - x0)];
    }
};

// The neighbourhood of one sample.
struct sHood {
    int32_t s, up, down, left, right, diagSum;
    int32_t N4() const { return up + down + left + right; }
};

// Reads the full 3x3 block around the sample, so x and y must be at least 1 away from every edge
// of the source. The stride counts samples, not bytes.
sHood HoodAt(const uint16_t* src, int32_t stride, int32_t y, int32_t x)
{
    const uint16_t* row = src + int64_t(y) * stride;
    const uint16_t* above = row - stride;
    const uint16_t* below = row + stride;
    return sHood{row[x], above[x], below[x], row[x - 1], row[x + 1],
                 int32_t(above[x - 1]) + above[x + 1] + below[x - 1] + below[x + 1]};
}

// Fills the measures row by row; measure(hood, site) gives the array of one sample.
template <class Measure>
sPlanes MakePlanes(const CNoiseReduction& nr, int32_t threads, const sQuadRegion& reg, Measure measure)
{
    sPlanes p;
    // The rectangle is the region grown by its reach and cut to the source. With colFrom 16 and
    // reachX 19 the left edge would be -3 and becomes 0.
    p.x0 = std::max(0, reg.colFrom - reg.reachX);
    p.y0 = std::max(0, reg.rowFrom - reg.reachY);
    p.width = std::min(nr.fSrcWidth, reg.colEnd + reg.reachX) - p.x0;
    p.height = std::min(nr.fSrcHeight, reg.rowEnd + reg.reachY) - p.y0;
    // Leaves before the allocation, because a negative width or height converted to size_t would
    // ask for an enormous vector.
    if (p.width <= 0 || p.height <= 0) {
        p.width = p.height = 0;
        return p;
    }
    p.m.assign(size_t(p.width) * size_t(p.height), tMeasures{});
    // Samples on the source's outer ring have no neighbourhood.
    const int32_t yFrom = std::max(1, p.y0);
    const int32_t yTo = std::min(nr.fSrcHeight - 1, p.y0 + p.height);
    const int32_t xFrom = std::max(1, p.x0);
    const int32_t xTo = std::min(nr.fSrcWidth - 1, p.x0 + p.width);
    // The vector has its final size before the bands start and each band writes only its own rows,
    // so the threads need no lock. The band bounds are offsets from yFrom, not source rows.
    RunBands(threads, std::max(0, yTo - yFrom), 32, [&](int32_t from, int32_t to) {
        for (int32_t y = yFrom + from; y < yFrom + to; ++y) {
            // Numbers the sample's place in its quad: 0 top left, 1 top right, 2 bottom left, 3
            // bottom right. Parity is counted from the margins, so with margins of 16 the sample
            // at row 17, column 16 is site 2. FilterQuads counts sites from the region's first row
            // and column instead, so a region must start at the same parity as the margins or
            // measures and limits would belong to different colours.
            const int32_t siteRow = ((y - nr.fMarginY) & 1) << 1;
            for (int32_t x = xFrom; x < xTo; ++x) {
                const int32_t site = siteRow | ((x - nr.fMarginX) & 1);
                p.m[size_t(y - p.y0) * size_t(p.width) + size_t(x - p.x0)] =
                    measure(HoodAt(nr.fSrcData, nr.fSrcStride, y, x), site);
            }
        }
        return true;
    });
    return p;
}

// The window of a pass: offsets from..end (exclusive) in steps, rows and columns.
struct sWindow {
    int32_t dyFrom, dyEnd, dxFrom, dxEnd, stepY, stepX;
};

// The quad loop both passes share. limits(site, centre, out) fills the inclusive limits of the
// tests of a site for the centre's measures; a window sample of the site is accepted when each
// of the first kTests |measure - centre's measure| is within its limit.
template <int32_t kTests, class Limits>
bool FilterQuads(CNoiseReduction& nr, const sPlanes& planes, const sWindow& w, int32_t threads,
                 const sQuadRegion& reg, Limits limits)
{
    // Offsets from source to destination coordinates. Without an own source copy, source row 16 at
    // a margin of 16 goes to destination row 0; with the copy, both use the same coordinates.
    const int32_t ox = nr.fOwnsSrcCopy ? 0 : nr.fMarginX;
    const int32_t oy = nr.fOwnsSrcCopy ? 0 : nr.fMarginY;
    const int32_t rowEnd = reg.rowEnd;
    const int32_t colEnd = reg.colEnd;
    // The row pairs that have a destination row.
    int32_t pairs = 0;
    // Stepping by two also counts a last pair of which only the upper row exists: a destination of
    // 5 rows starting at offset 0 gives 3 pairs. The bounds check before the store drops the
    // missing row.
    for (int32_t i = reg.rowFrom; i < rowEnd && i - oy < nr.fDstHeight; i += 2)
        ++pairs;
    sBandProgress progress;
    progress.queues = reg.progress ? nr.fProgress : nullptr;
    progress.firstRow = reg.rowFrom;
    const int32_t width = planes.width;
    // Chunks of 16 row pairs: 32 rows, one progress check each.
    RunBands(threads, pairs, 16, [&](int32_t fromPair, int32_t toPair) {
        for (int32_t pair = fromPair; pair < toPair; ++pair) {
            const int32_t i = reg.rowFrom + 2 * pair;
            const int32_t r = i - oy;
            for (int32_t j = reg.colFrom; j < colEnd; j += 2) {
                const int32_t c = j - ox;
                if (c >= nr.fDstWidth)
                    break;
                std::array<int32_t, 7> lim[4];
                const tMeasures* centre[4];
                // The sums need 64 bits: samples of 65535 overflow a signed 32-bit sum after 32768
                // of them.
                int64_t sum[4] = {};
                int32_t count[4] = {};
                for (int32_t site = 0; site < 4; ++site) {
                    centre[site] = &planes.At(i + (site >> 1), j + (site & 1));
                    // Limits depend on the centre alone, so they are computed once here, ahead of
                    // the window loops that use them for every candidate.
                    limits(site, *centre[site], lim[site]);
                }
                for (int32_t dy = w.dyFrom; dy < w.dyEnd; dy += w.stepY) {
                    // Taken at column j so that dx, which may be negative, becomes plain pointer
                    // arithmetic within the row. Nothing checks it: the margins and the region's
                    // reach must keep i + dy and j + dx inside the planes.
                    const tMeasures* rowBase = &planes.At(i + dy, j);
                    for (int32_t dx = w.dxFrom; dx < w.dxEnd; dx += w.stepX) {
                        const tMeasures* quad = rowBase + dx;
                        for (int32_t site = 0; site < 4; ++site) {
                            // Picks the sample at the same site of the candidate quad. This
                            // matches colours only while dx and dy are even, which is why the
                            // steps are 2 and kernel sizes are rounded to even numbers.
                            const tMeasures& q = quad[(site >> 1) * width + (site & 1)];
                            const tMeasures& p = *centre[site];
                            const std::array<int32_t, 7>& l = lim[site];
                            // The tests are joined without an early exit, so one failed test is
                            // enough to leave the sample out of both sum and count, while the loop
                            // length stays fixed by kTests.
                            bool ok = true;
                            for (int32_t k = 0; k < kTests; ++k)
                                ok &= std::abs(q[size_t(k + 1)] - p[size_t(k + 1)]) <= l[size_t(k)];
                            sum[site] += ok ? q[0] : 0;
                            count[site] += ok ? 1 : 0;
                        }
                    }
                }
                for (int32_t site = 0; site < 4; ++site) {
                    const int32_t rr = r + (site >> 1);
                    const int32_t cc = c + (site & 1);
                    // With an odd destination width or height the last quad sticks out by one
                    // column or row; those samples have no place to go.
                    if (rr >= nr.fDstHeight || cc >= nr.fDstWidth)
                        continue;
                    // The centre usually accepts itself, so a count of 2 means that at least one
                    // neighbour joined it. Below that the centre is stored unchanged, which also
                    // avoids a division by zero when a limit of -1 refused everything. The mean is
                    // cut, not rounded: 100 and 101 give 100. It cannot exceed the largest sample,
                    // so the cast to 16 bits loses nothing.
                    const int32_t v = count[site] >= 2 ? int32_t(sum[site] / count[site]) : (*centre[site])[0];
                    nr.fDstData[int64_t(rr) * nr.fDstStride + cc] = uint16_t(v);
                }
            }
            if (!progress.RowDone(i))
                return false;
        }
        return true;
    });
    // False when the run was stopped; rows of the bands that ended early then hold no result of
    // this pass.
    return !progress.stopped.load();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, kernel sizes and margins

CBayerNoiseReduction::CBayerNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                           int32_t* maxValueOut, bool largeKernelFix, double noiseLevel,
                                           double integrationTime, double digitalGain, double analogGain, bool igp,
                                           bool twoByOneDim, CTaskQueues* progress, bool useSimd)
    : CNoiseReduction(1, blackOffset, noiseFilterBias, signShift, maxValueOut, noiseLevel, integrationTime,
                      digitalGain, analogGain, 1.0, 16, progress, useSimd, nullptr),
      fIgp(igp),
      fUseSumLuma(IsDebugKeySet("NrUseSumLuma")),
      fLargeKernelFix(largeKernelFix),
      f2x1Dim(twoByOneDim)
{
    // Two samples lead to the same colour in the next quad. The kernel is rounded before the
    // margins are computed, since they are derived from the rounded size.
    fStepX = fStepY = 2;
    RoundKernelSizes(f2x1Dim);
    CalcMarginX();
    CalcMarginY();
}

// Sets up a filter over other buffers with the switches and integer thresholds of an existing one,
// so these need not be derived again for the new buffers.
CBayerNoiseReduction::CBayerNoiseReduction(const CBayerNoiseReduction& other, uint16_t* srcData, int32_t srcWidth,
                                           int32_t srcStride, int32_t srcHeight, uint16_t* dstData,
                                           int32_t dstWidth, int32_t dstStride, int32_t dstHeight)
    : CNoiseReduction(other, srcData, srcWidth, srcStride, srcHeight, dstData, dstWidth, dstStride, dstHeight),
      fIgp(other.fIgp),
      fUseSqrt(other.fUseSqrt),
      fUseSumLuma(other.fUseSumLuma),
      fLargeKernelFix(other.fLargeKernelFix),
      f2x1Dim(other.f2x1Dim),
      fMaxDiff4Thr(other.fMaxDiff4Thr),
      fMaxDiff14Thr(other.fMaxDiff14Thr),
      fMaxDiff24Thr(other.fMaxDiff24Thr),
      fMaxLumaThr(other.fMaxLumaThr),
      fMaxLumaGrThr(other.fMaxLumaGrThr),
      fMinDiff4Thr(other.fMinDiff4Thr),
      fMinDiff14Thr(other.fMinDiff14Thr),
      fMinDiff24Thr(other.fMinDiff24Thr),
      fMinLumaThr(other.fMinLumaThr),
      fMinLumaGrThr(other.fMinLumaGrThr),
      fP2LumaThr(other.fP2LumaThr),
      fP2LumaGrThr(other.fP2LumaGrThr),
      fP2ChannelThr(other.fP2ChannelThr),
      fP2GrGrAtRedThr(other.fP2GrGrAtRedThr),
      fP2RdRdAtGreenThr(other.fP2RdRdAtGreenThr),
      fP2TilePitch(other.fP2TilePitch),
      fP2TileWidth(other.fP2TileWidth),
      fP2Diff4Thr(other.fP2Diff4Thr),
      fP2Diff14Thr(other.fP2Diff14Thr),
      fP2Diff24Thr(other.fP2Diff24Thr),
      fP2GrGrAtRedAvgThr(other.fP2GrGrAtRedAvgThr),
      fP2BlBlAtRedAvgThr(other.fP2BlBlAtRedAvgThr),
      fP2GrGrAtBlueAvgThr(other.fP2GrGrAtBlueAvgThr),
      fP2RdRdAtBlueAvgThr(other.fP2RdRdAtBlueAvgThr),
      fP2GrGrAtGrAvgThr(other.fP2GrGrAtGrAvgThr),
      fP2RdRdAtGreenAvgThr(other.fP2RdRdAtGreenAvgThr),
      fP2BlBlAtGreenAvgThr(other.fP2BlBlAtGreenAvgThr),
      fThreadCount(other.fThreadCount)
{
    // The copy opens a log of its own when its set-up asks for one.
    fLogFile.reset();
    // Rounding a size that is already rounded leaves it alone (40 becomes 32, and 32 stays 32), so
    // repeating the constructor's steps is harmless and brings vector counts and margins in line
    // with the kernel.
    RoundKernelSizes(f2x1Dim);
    CalcMarginX();
    CalcMarginY();
}

CBayerNoiseReduction::~CBayerNoiseReduction()
{
    if (fLogFile != nullptr)
        fLogFile->Print("\n");
}

// For SIMD or 2x1 use the size goes down to a multiple of 16 but never below 16: 10 becomes 16, 40
// becomes 32. Otherwise it only loses its lowest bit, 7 becoming 6, so that a window starting at
// minus the kernel size stays on the centre's colour.
void CBayerNoiseReduction::RoundKernelSizes(bool toMultipleOf16)
{
    auto round = [&](int32_t k) {
        if (toMultipleOf16 || fUseSimd)
            return k < 16 ? 16 : k / 16 * 16;
        return k & ~1;
    };
    fKernelSizeX = round(fKernelSizeX);
    fKernelSizeY = round(fKernelSizeY);
    // Vector counts for the kernel width: 32 samples make 4 vectors of 8, and 2 vectors of 16 plus
    // one more, hence 3.
    fKernVecs8 = fKernelSizeX >> 3;
    fKernVecs16p1 = (fKernelSizeX >> 4) + 1;
}

// Sets a square window. The vector counts and margins are derived from the size and have to follow
// it at once; with stale margins a pass could refuse to run or read a wrong area.
void CBayerNoiseReduction::SetKernelSize(int32_t n)
{
    fKernelSizeX = fKernelSizeY = std::clamp(n, 0, kMaxKernelSize);
    fKernVecs8 = fKernelSizeX >> 3;
    fKernVecs16p1 = (fKernelSizeX >> 4) + 1;
    CalcMarginX();
    CalcMarginY();
}

int32_t CBayerNoiseReduction::GetExtraMargin()
{
    return ClampToInt(Key("BayerNRExtraMargin", 16));
}

namespace {

// Adds the extra margin and rounds down to a multiple of 16: with the default extra of 16, kernel
// 20 gives 36 and then 32. For an even kernel the rounding takes at most 14 away, so at least
// kernel + 2 remains, which is what the second pass needs. A forced margin skips both steps and is
// judged only by MarginsCoverWindow. The sum is 64-bit because the extra comes from a debug key.
int32_t BayerMargin(int32_t kernel, const char* forceKey)
{
    if (IsDebugKeySet(forceKey))
        return CNoiseReduction::ClampToInt(CNoiseReduction::DebugValue(forceKey, 0));
    const int64_t m = (int64_t(kernel) + CBayerNoiseReduction::GetExtraMargin()) & ~int64_t(15);
    return int32_t(std::clamp<int64_t>(m, INT_MIN, INT_MAX));
}

}  // namespace

void CBayerNoiseReduction::CalcMarginX()
{
    fMarginX = BayerMargin(fKernelSizeX, "NrForceMarginSizeX");
}

void CBayerNoiseReduction::CalcMarginY()
{
    fMarginY = BayerMargin(fKernelSizeY, "NrForceMarginSizeY");
}

// Gives the source area needed to filter a destination rectangle, beginning on an even position
// relative to the reference point and even in size. The left and top edges are settled first
// because moving them changes the parity of the size. With margin 32 and reference 0, left 101
// becomes 69 and then 68; right 201 becomes 233, and the odd width of 165 moves it to 234.
CXRect CBayerNoiseReduction::GetSourceRect(const CXRect& dstRect, int32_t refX, int32_t refY)
{
    CXRect r(dstRect.left - fMarginX, dstRect.top - fMarginY, dstRect.right + fMarginX, dstRect.bottom + fMarginY);
    if (((r.left + refX) & 1) != 0)
        r.left -= 1;
    if (((r.top + refY) & 1) != 0)
        r.top -= 1;
    if (((r.right - r.left) & 1) != 0)
        r.right += 1;
    if (((r.bottom - r.top) & 1) != 0)
        r.bottom += 1;
    return r;
}

// Guards the unchecked reads of the filter loops: a pass must not start when this returns false.
// At least 1 is required even for a kernel of 0, where the reach may be negative, because the
// measures of a sample read its direct neighbours.
bool CBayerNoiseReduction::MarginsCoverWindow(const char* caller, int32_t reachX, int32_t reachY) const
{
    const int32_t needX = std::max(1, reachX);
    const int32_t needY = std::max(1, reachY);
    if (fMarginX >= needX && fMarginY >= needY)
        return true;
    DebugTrace("Error! %s margins %d %d leave no room for kernel %d %d (need %d %d)", caller, fMarginX, fMarginY,
               fKernelSizeX, fKernelSizeY, needX, needY);
    return false;
}

// Makes the progress reached by this pass the base for whatever reports next, so a following pass
// need not start again from zero. Without progress queues there is nothing to carry.
void CBayerNoiseReduction::CarryProgressBase()
{
    if (fProgress == nullptr)
        return;
    uint16_t done = 0;
    uint16_t total = 0;
    fProgress->ReadProgress(done, total);
    fProgress->SetProgressBase(done);
}

// ---------------------------------------------------------------------------------------------
// First-pass parameters

bool CBayerNoiseReduction::Init1P(double biasScale)
{
    fStepX = fStepY = 2;
    // The averages scale is read before it is overwritten below, so the pattern thresholds use the
    // unbiased value while the luma threshold uses the biased one. Both scaling members are
    // changed in place: a second call without resetting them applies the bias again.
    const double a = fScalingAverages;
    const double b = double(fNoiseFilterBias);
    const double nl = fNoiseLevel;
    // The scaled bias is capped at 32 and then drives three growth rates. At 8 the channel factor
    // is 16, the pattern factor 4 and the luma factor about 1.41. The channel cap of 8192 is
    // reached at a bias of 26, the pattern cap at 20; the luma factor reaches no more than 4.
    const double p = std::min(32.0, biasScale * b);
    const double chn = std::min(8192.0, std::pow(kSqrt2, p));
    const double pat = std::min(32.0, std::pow(kRoot4Of2, p));
    const double lum = std::min(32.0, std::pow(kRoot16Of2, p));
    const double igp = b * 0.3 / 10 + 1;
    fScalingChannel = fScalingChannel * chn;
    fPatternScaling = pat * a;
    fPattern2Scaling = pat * (a * kSqrt2);
    if (fLogLevel >= 3)
        DebugTrace("biasContribLum=%g igpNfBiasFactor=%g biasContribChn=%g biasContribPat=%g", lum, igp, chn, pat);
    // The debug key swaps the exponential luma factor for the linear one, which grows by 0.03 per
    // bias step: a bias of 10 gives 1.3.
    const double f = IsDebugKeySet("UseigpNfBiasFactor") ? igp : lum;
    fScalingAverages = f * a;
    fPatternThr = ClampThreshold(Trunc(fPatternScaling * (1.1 * nl)));
    fPatternThr2 = ClampThreshold(Trunc((1.1 * nl) * fPattern2Scaling));
    fChannelThr = ClampThreshold(Trunc(3.0 * nl * fScalingChannel));
    // Unlike the three thresholds above, this one has no lower bound. A noise level close to zero
    // can make it 0, and the strict luma test of ScalarQuads then accepts nothing and leaves the
    // samples as they are.
    fLumaThr = std::min(8192, Trunc(fScalingAverages * (nl * 0.9 * 3.0)));
    fPatternDiv = 3;
    FinishInit1P(false);
    return true;
}

// Derives the same four thresholds as Init1P, but the bias counts only with fIgp set, linearly and
// through the averages scale, which is changed in place. The second pattern threshold is taken
// from the already cut first one, and none of them is clamped to the 2 to 8192 range.
bool CBayerNoiseReduction::Init1POldBiasScale()
{
    fStepX = fStepY = 2;
    const double b = double(fNoiseFilterBias);
    const double nl = fNoiseLevel;
    if (fIgp)
        fScalingAverages = (b * 0.3 / 10 + 1) * fScalingAverages;
    const double a = fScalingAverages;
    fPatternThr = Trunc(1.1 * nl * a);
    fPatternThr2 = Trunc(kSqrt2 * double(fPatternThr));
    fChannelThr = Trunc(nl * 3.0 * fScalingChannel);
    fLumaThr = Trunc(nl * 0.9 * 3.0 * a);
    fPatternDiv = 3;
    FinishInit1P(true);
    return true;
}

// The closing steps of both first-pass set-ups, in a fixed order: correction for large kernels,
// then the debug factor, then logging, so that the reported numbers are the ones the pass will
// use.
void CBayerNoiseReduction::FinishInit1P(bool summaryAlways)
{
    // Blends each threshold between its plain and its corrected value by sensor gain: gain 0
    // changes nothing, 16 and above applies the full factor. At gain 8 both halves count equally,
    // so a luma threshold of 70 becomes about 60, while the channel threshold grows by about 1.31.
    // Luma gets stricter and the other tests looser as the gain rises.
    if (fLargeKernelFix && fKernelSizeX >= 17 && fKernelSizeY >= 17) {
        const double g = std::min(16.0, fSensorGain);
        const double h = g * -0.0625 + 1;
        const double l = 1 - h;
        const double luma = fLumaThr;
        const double channel = fChannelThr;
        const double pattern = fPatternThr;
        const double pattern2 = fPatternThr2;
        fLumaThr = Trunc(0.7142857142857143 * l * luma + h * luma);
        fChannelThr = Trunc(1.6129032258064515 * l * channel + h * channel);
        fPatternThr = Trunc(1.4545454545454546 * l * pattern + h * pattern);
        fPatternThr2 = Trunc(1.5483870967741935 * l * pattern2 + h * pattern2);
    } else if (fLogLevel >= 3) {
        DebugTrace("BLargeKernelFix=%d KernSize=%d", fLargeKernelFix ? 1 : 0, fKernelSizeX);
    }
    // Scales the four thresholds alike after the correction, with no clamping afterwards.
    if (IsDebugKeySet("NRThrFact")) {
        const double x = DebugValue("NRThrFact", 1);
        fLumaThr = Trunc(fLumaThr * x);
        fChannelThr = Trunc(fChannelThr * x);
        fPatternThr = Trunc(fPatternThr * x);
        fPatternThr2 = Trunc(fPatternThr2 * x);
    }
    // A negative level counts as a large one.
    if (uint32_t(fLogLevel) > 2 && fLogFile == nullptr)
        fLogFile = CPassLog::Open("BayerLog.txt");
    if (fLogFile != nullptr) {
        fLogFile->Print("Image FileName=%s, IntegrationTime = %fms, Sensorgain=%f IGP=%s SignShift=%s Build=%s\n",
                        fFileName.c_str(), fIntegrationTime, fSensorGain, OnOff(fIgp), OnOff(fSignShift), "Release");
        fLogFile->Print("NoiseLevel=%8g, Scaling_channel=%8g Scaling_averages=%8g\n", fNoiseLevel, fScalingChannel,
                        fScalingAverages);
    }
    if (fLogLevel >= 2 && (summaryAlways || fLogFile == nullptr))
        DebugTrace("NoiseLevel=%g KernSize=%d LumaThr=%d ChannelThr=%d PatternThr=%d PatternThr2=%d SignShift=%s",
                   fNoiseLevel, fKernelSizeX, fLumaThr, fChannelThr, fPatternThr, fPatternThr2, OnOff(fSignShift));
}

// ---------------------------------------------------------------------------------------------
// Second-pass parameters

bool CBayerNoiseReduction::Init2P(double isoBias)
{
    // The fraction of isoBias is dropped before the sum: 1.7 with a filter bias of 3 gives 4. Luma
    // and channel follow this sum, while the pattern factor p uses the filter bias alone.
    const int32_t finalBias = Trunc(isoBias) + fNoiseFilterBias;
    const double l = std::pow(kRoot4Of2, finalBias);
    const double c = std::pow(kSqrt2, finalBias);
    const double p = std::pow(kRoot4Of2, fNoiseFilterBias);
    const double alpha = Key("alpha_noiselev", 2.9);
    const double refLevel = fNoiseLevel * alpha;
    const double maxref = Key("NRmaxrefLevel", 128.0);
    // The level is the noise times alpha, capped so that very noisy pictures do not open the tests
    // without bound: with the defaults a noise of 50 would give 145 and is held at 128.
    double level = refLevel;
    if (refLevel > maxref) {
        level = maxref;
        if (fLogLevel >= 2)
            DebugTrace("Init2P refLevel=%g maxrefLevel=%g alpha_noiselev=%g", refLevel, maxref, alpha);
    } else if (fLogLevel >= 2) {
        DebugTrace("Init2P refLevel=%g maxrefLevel=%g", refLevel, maxref);
    }
    // The inner key replaces the multiplier, the outer one the finished value including bias and
    // level. By default a noise level of 10 at bias 0 gives 32 * 29 / 65536, about 0.0142, so a
    // centre with a luma sum of 3000 accepts differences up to 42.
    fLumaLinThr = Key("NRLumaLinThr", Key("NRlumThrMult", 32) * l * level * kInv65536);
    if (fIgp)
        fLumaGrLinThr = Key("NRLumaGrLinThr", Key("NRlumGrThrMult", 40) * l * level * kInv65536);
    else
        fLumaGrLinThr = Key("NRLumaGrLinThr", fLumaLinThr);
    fChannelRelThr = Key("NRChannelRelThr", Key("NRchnThrMult", fIgp ? 150 : 300) * c * level * kInv65536);
    // At 1.0 the channel limit equals the centre sample itself. The cap also applies to a value
    // given by debug key.
    if (fChannelRelThr > 1.0)
        fChannelRelThr = 1.0;
    const double pattern = Key("NRpatThrMult", fIgp ? 32 : 40) * p * level * kInv65536;
    fGrGrAtRedRelThr = Key("NRGrGrAtRedRelThr", pattern);
    fBlBlAtRedRelThr = Key("NRBlBlAtRedRelThr", pattern);
    fGrGrAtBlueRelThr = Key("NRGrGrAtBlueRelThr", pattern);
    fRdRdAtBlueRelThr = Key("NRRdRdAtBlueRelThr", pattern);
    // Without fIgp the value has no effect in ScalarQuadsP2, which then switches the diagonal test
    // of the greens off.
    fGrGrAtGrRelThr = Key("NRGrGrAtGrRelThr", fIgp ? pattern : 1.0);
    const double pattern2 = Key("NRpt2ThrMult", 90) * p * level * kInv65536;
    fRdRdAtGreenRelThr = Key("NRRdRdAtGreenRelThr", pattern2);
    fBlBlAtGreenRelThr = Key("NRBlBlAtGreenRelThr", pattern2);
    if (fLogLevel >= 2)
        DebugTrace("Init2P LumaLinThr=%g Chan=%g Ptrn=%g Pt2=%g Kern=%d finalBias=%d biasContribLum=%g "
                   "biasContribChn=%g",
                   fLumaLinThr, fChannelRelThr, fGrGrAtRedRelThr, fRdRdAtGreenRelThr, fKernelSizeX, finalBias, l, c);
    return true;
}

bool CBayerNoiseReduction::Init2PSqrt(double isoBias)
{
    if (fLogFile == nullptr && fLogLevel >= 9)
        fLogFile = CPassLog::Open("BayerLog.txt");
    // The fraction of isoBias is kept here, unlike in Init2P, so the luma factor changes smoothly
    // with it.
    const double finalBias = fNoiseFilterBias + isoBias;
    const double l = std::pow(kRoot4Of2, finalBias);
    const double alpha = Key("alpha_noiselev", 2.9);
    const double refLevel = fNoiseLevel * alpha;
    // These three keys overwrite members rather than supply a value for this call, so without a
    // key the member's present value stays in force.
    if (IsDebugKeySet("NRmaxrefLevel"))
        fMaxRefLevel = DebugValue("NRmaxrefLevel", fMaxRefLevel);
    if (IsDebugKeySet("NrMinLumaThr"))
        fMinLumaThr = Trunc(DebugValue("NrMinLumaThr", fMinLumaThr));
    if (IsDebugKeySet("NrMinLumaGrThr"))
        fMinLumaGrThr = Trunc(DebugValue("NrMinLumaGrThr", fMinLumaGrThr));
    double level = refLevel;
    if (refLevel > fMaxRefLevel) {
        level = fMaxRefLevel;
        if (fLogLevel >= 3)
            DebugTrace("CBayerNoiseReduction Init2PSqrt refLevel=%g maxrefLevel=%g alpha_noiselev=%g", refLevel,
                       fMaxRefLevel, alpha);
    } else if (fLogLevel >= 3) {
        DebugTrace("CBayerNoiseReduction Init2PSqrt refLevel=%g maxrefLevel=%g", refLevel, fMaxRefLevel);
    }
    const double luma = Key("NRlumThrMult", 32) * l * level * kInv65536;
    fLumaLinThr = Key("NRLumaLinThr", luma);
    const double greenLuma = Key("NRlumGrThrMult", 32) * l * level * kInv65536;
    if (IsDebugKeySet("NRLumaGrLinThr"))
        fLumaGrLinThr = DebugValue("NRLumaGrLinThr", greenLuma);
    else
        fLumaGrLinThr = fIgp ? greenLuma : fLumaLinThr;
    const double f = Key("NrsqrtLumFact", 64);
    // These factors multiply the square root of the luma sum, not the sum itself. The default 64
    // makes both modes agree at a sum of 4096, whose root is 64: with a linear share of 0.01416
    // each gives 58. Darker centres get a wider limit than in linear mode, brighter ones a
    // narrower one.
    fLumaRelThr = Key("NRLumaRelThr", luma * f);
    fLumaGrRelThr = Key("NRLumaGrRelThr", greenLuma * f);
    // In square-root mode these members are fractions of the luma limit, whereas Init2P stores
    // fractions of the neighbour means in the same members. The set-up called therefore has to
    // match fUseSqrt, or ScalarQuadsP2 reads them in the wrong sense.
    fGrGrAtRedRelThr = Key("NRGrGrAtRedRelThr", 0.5);
    fBlBlAtRedRelThr = Key("NRBlBlAtRedRelThr", 0.5);
    fGrGrAtBlueRelThr = Key("NRGrGrAtBlueRelThr", 0.5);
    fRdRdAtBlueRelThr = Key("NRRdRdAtBlueRelThr", 0.5);
    fGrGrAtGrRelThr = Key("NRGrGrAtGrRelThr", 0.5);
    fRdRdAtGreenRelThr = Key("NRRdRdAtGreenRelThr", 1.0);
    fBlBlAtGreenRelThr = Key("NRBlBlAtGreenRelThr", 1.0);
    fDiff4Thr = Key("NRDiff4Thr", 3.0);
    fDiff24Thr = Key("NRDiff24Thr", 3.0);
    fDiff14Thr = Key("NRDiff14Thr", 3.0);
    // Bounds for the difference limits, which are a multiple of the luma limit. The lower bound of
    // 2 keeps these tests passable where the luma limit falls to zero.
    fMaxDiff4Thr = Trunc(Key("NrMaxDiff4Thr", 32767));
    fMaxDiff24Thr = Trunc(Key("NrMaxDiff24Thr", 32767));
    fMaxDiff14Thr = Trunc(Key("NrMaxDiff14Thr", 32767));
    fMaxLumaThr = Trunc(Key("NrMaxLumaThr", 32767));
    fMaxLumaGrThr = Trunc(Key("NrMaxLumaGrThr", 32767));
    fMinDiff4Thr = Trunc(Key("NrMinDiff4Thr", 2));
    fMinDiff24Thr = Trunc(Key("NrMinDiff24Thr", 2));
    fMinDiff14Thr = Trunc(Key("NrMinDiff14Thr", 2));
    fChannelRelThr = IsDebugKeySet("NRChannelRelThr") ? double(Trunc(DebugValue("NRChannelRelThr", 9999.0))) : 9999.0;
    if (fLogLevel >= 2)
        DebugTrace("CBayerNoiseReduction Init2PSqrt LumaSqt=%g Chan=%g Ptrn=%g Pt2=%g Kern=%d finalBias=%g "
                   "biasContribLum=%g",
                   fLumaRelThr, fChannelRelThr, fGrGrAtRedRelThr, fRdRdAtGreenRelThr, fKernelSizeX, finalBias, l);
    return true;
}

// ---------------------------------------------------------------------------------------------
// First pass

int32_t CBayerNoiseReduction::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                                  const CXRect& dstRect, int32_t dstStride)
{
    // The result is kept and becomes the return value at the end; only a missing source buffer
    // stops the pass here.
    const bool r = SetBuffers(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
    const double start = Now();
    if (fSrcData == nullptr) {
        DebugTrace("BayerNoiseReduction::Run(): Image Buffer allocation failure!");
        return 0;
    }
    // The window reads one column left of its first quad and one row above it.
    if (!MarginsCoverWindow("BayerNoiseReduction::Run()", fKernelSizeX + 1, fKernelSizeY - 1))
        return 0;
    fSrcImage = std::make_unique<CMosaicImage>(fSrcStride, fSrcHeight, 1, 1, CGenImage::kWrap, fSrcData, -1, 0);
    if (fTestDarkPixels)
        TestDarkPixels();
    // The SIMD tiles clamp to fTruncLevel while they copy, so the caller's source stays as it
    // is; a geometry they cannot serve, or a processor without SSE4.1, takes the scalar loop.
    bool simdDone = false;
    if (fUseSimd && fKernelSizeX >= 8) {
        // The loops over the whole picture need strides in multiples of 8 samples and a
        // destination aligned to 16 bytes. When this does not hold, or the chosen loop returns
        // false, the tile loop is tried next.
        const bool whole = IsMultipleOf8(fSrcStride) && IsMultipleOf8(fDstStride) && !f2x1Dim &&
                           (reinterpret_cast<uintptr_t>(fDstData) & 15) == 0 && !IsDebugKeySet("NrForceTileLoop");
        const bool twoPass = IsDebugKeySet("NrTwoPass");
        if (BayerNrSimd::HaveSse41())
            simdDone = (whole && (twoPass ? SIMD2PassLoop() : SIMDSimpleLoop())) || SIMDTileLoop();
        if (!simdDone)
            DebugTrace("BayerNoiseReduction::Run(): no SIMD pass for this geometry, the scalar loop runs instead");
    }
    if (!simdDone)
        ScalarLoop();
    if (IsDebugKeySet("DumpNr") && dynamic_cast<CMosaicImage*>(fDstImage.get()) != nullptr)
        fDstImage->DumpRaw("BayerNr");
    if (fTimeLevel > 0) {
        const double seconds = Now() - start;
        DebugTrace("BayerNoiseReduction::Run() of %dx%d pixels KernSize=%d %d took %f seconds (%g pix/sec)",
                   fDstWidth, fDstHeight, fKernelSizeX, fKernelSizeY, seconds,
                   seconds > 0 ? double(fDstWidth) * fDstHeight / seconds : 0.0);
    }
    CarryProgressBase();
    return r ? 1 : 0;
}

// The quads whose full window lies within the source. The ends are rounded down to even numbers so
// that no quad starts on a last single row: height 101 with margin 16 ends at 84. The reach of
// kernel + 3 covers the window offset and the second row or column of a quad with room to spare.
CBayerNoiseReduction::sQuadRegion CBayerNoiseReduction::FullRegion() const
{
    sQuadRegion r;
    r.rowFrom = fMarginY;
    r.rowEnd = (fSrcHeight - fMarginY) & ~1;
    r.colFrom = fMarginX;
    r.colEnd = (fSrcWidth - fMarginX) & ~1;
    r.reachX = fKernelSizeX + 3;
    r.reachY = fKernelSizeY + 3;
    r.progress = true;
    return r;
}

void CBayerNoiseReduction::ScalarLoop()
{
    const double start = Now();
    ScalarQuads(FullRegion());
    if (fLogFile != nullptr)
        fLogFile->Print("Scalar BayerNoiseReduction of %dx%d pixels KernSize=%dx%d took %f secs\n", fDstWidth,
                        fDstHeight, fKernelSizeX, fKernelSizeY, Now() - start);
}

// Runs the first pass over a region. Its limits do not depend on the centre, so both sets are
// prepared once and the callback only picks one by site.
bool CBayerNoiseReduction::ScalarQuads(const sQuadRegion& region)
{
    // Red and blue: the sample, its luma sum, the means of its direct and of its diagonal
    // neighbours. Greens: the sample, its luma sum, the horizontal and vertical pair means and
    // the sum of the four diagonal neighbours.
    const sPlanes planes = MakePlanes(*this, RegionThreads(region), region, [](const sHood& h, int32_t site) {
        tMeasures m{};
        int32_t first, second, extra = 0;
        // Sites 0 and 3 lie on one diagonal of the quad and hold red and blue; 1 and 2 are the
        // greens. The luma sum adds three sample-sized terms in either case: a red of 100 with
        // direct neighbours of 110 and diagonal ones of 90 gives 300.
        if (site == 0 || site == 3) {
            first = h.N4() >> 2;
            second = h.diagSum >> 2;
        } else {
            first = (h.left + h.right) >> 1;
            second = (h.up + h.down) >> 1;
            extra = h.diagSum;
        }
        m[0] = h.s;
        m[1] = h.s + first + second;
        m[2] = h.s;
        m[3] = first;
        m[4] = second;
        m[5] = extra;
        return m;
    });
    const int32_t luma = StrictLimit(fLumaThr);
    const int32_t channel = StrictLimit(fChannelThr);
    const int32_t pattern = StrictLimit(fPatternThr);
    const int32_t pattern2 = StrictLimit(fPatternThr2);
    // The measure is a sum of four samples while luma is a sum of three, so the threshold grows by
    // the same ratio: 30 becomes 40. Multiplying in 64 bits keeps a large threshold from
    // overflowing.
    const int32_t extra = StrictLimit(int64_t(4) * fLumaThr / 3);
    const std::array<int32_t, 7> redBlue{luma, channel, pattern, pattern, kNoLimit, kNoLimit, kNoLimit};
    const std::array<int32_t, 7> green{luma, channel, pattern2, pattern2, extra, kNoLimit, kNoLimit};
    // A step of zero would keep the window loops from ever ending.
    const int32_t sy = std::max(1, fStepY);
    const int32_t sx = std::max(1, fStepX);
    const int32_t kx = region.windowX > 0 ? region.windowX : fKernelSizeX;
    const int32_t ky = region.windowY > 0 ? region.windowY : fKernelSizeY;
    // The upper ends are exclusive and the rows are cut by one step at the top. With kernel 16 and
    // step 2 the columns run from -16 to 14 and the rows from -14 to 12, at most 16 * 14 = 224
    // candidates per site. This is the reach for which Run checks the margins.
    const sWindow window{sy - ky, ky - sy, -kx, kx, sy, sx};
    return FilterQuads<5>(
        *this, planes, window, RegionThreads(region), region,
        [&](int32_t site, const tMeasures&, std::array<int32_t, 7>& lim) {
            lim = site == 0 || site == 3 ? redBlue : green;
        });
}

// Writes the channel statistics to the log when one is open, otherwise to the debug trace from
// level 4 on. A destination that is not a mosaic image is passed over, and the result is true in
// every case. The last column is the deviation before minus after, so a positive number means less
// spread.
bool CBayerNoiseReduction::LogStatsAfterNr()
{
    auto* dst = dynamic_cast<CMosaicImage*>(fDstImage.get());
    if (dst == nullptr)
        return true;
    if (fLogFile == nullptr && fLogLevel < 4)
        return true;
    CMosaicImage::GetStats(*dst, fStatsAfter);
    // The before column compares with the samples this pass read.
    if (fSrcData != nullptr && fSrcWidth > 0 && fSrcHeight > 0) {
        // The stride is kept in 16-bit samples and passed here in bytes, hence the doubling.
        CMosaicImage src(fSrcWidth, fSrcHeight, 1, 1, CGenImage::kWrap, fSrcData, fSrcStride * 2, 0);
        CMosaicImage::GetStats(src, fStatsBefore);
    }
    if (fLogFile != nullptr) {
        fLogFile->Print("After NR:\n%8s %8s %8s %8s %8s %8s\n", "channel", "mean", "stdDev", "minimae", "maximae",
                        "stdDevDiff");
        for (int32_t c = 0; c < 4; ++c)
            fLogFile->Print("%8s %8g %8g %8g %8g %8g\n", dst->GetChannelName(c), fStatsAfter[c].mean,
                            fStatsAfter[c].sd, fStatsAfter[c].min, fStatsAfter[c].max,
                            fStatsBefore[c].sd - fStatsAfter[c].sd);
    } else {
        DebugTrace("After NR:\n%8s %8s %8s %8s", "channel", "mean", "stdDev", "stdDevDiff");
        for (int32_t c = 0; c < 4; ++c)
            DebugTrace("%8s %8g %8g %8g", dst->GetChannelName(c), fStatsAfter[c].mean, fStatsAfter[c].sd,
                       fStatsBefore[c].sd - fStatsAfter[c].sd);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Second pass

bool CBayerNoiseReduction::Run2P(uint16_t* srcData, CXRect srcRect, int32_t srcStride, uint16_t* dstData,
                                 CXRect dstRect, int32_t dstStride)
{
    const bool r = SetBuffers(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
    if (fSrcData == nullptr) {
        DebugTrace("NoiseReduction::Run2P(): Image Buffer allocation failure!");
        return false;
    }
    // The candidates' neighbourhoods reach two samples past the window on the far sides.
    if (!MarginsCoverWindow("NoiseReduction::Run2P()", fKernelSizeX + 2, fKernelSizeY + 2))
        return false;
    fSrcImage = std::make_unique<CMosaicImage>(fSrcStride, fSrcHeight, 1, 1, CGenImage::kWrap, fSrcData, -1, 0);
    const double start = Now();
    bool simdDone = false;
    if (fUseSimd && fKernelSizeX >= 8) {
        simdDone = BayerNrSimd::HaveSse41() && SIMDTileLoopP2();
        if (!simdDone)
            DebugTrace("NoiseReduction::Run2P(): no SIMD pass for this geometry, the scalar loop runs instead");
    }
    if (!simdDone)
        ScalarLoopP2();
    if (fTimeLevel > 0)
        DebugTrace("CBayerNoiseReduction::Run2P() of %d x %d pixels KernSize=%d took %fs SignShift=%s", fDstWidth,
                   fDstHeight, fKernelSizeX, Now() - start, OnOff(fSignShift));
    if (IsDebugKeySet("DumpNr") && dynamic_cast<CMosaicImage*>(fDstImage.get()) != nullptr)
        fDstImage->DumpRaw("Bayer2P");
    CarryProgressBase();
    return r;
}

// Six variants, from three switches: square-root or linear thresholds (fUseSqrt); the test of
// the diagonal greens around the green sites (fIgp); in square-root mode only, the luma with
// an eighth of the diagonal sum in place of the diagonal mean (fUseSumLuma).
void CBayerNoiseReduction::ScalarLoopP2()
{
    const double start = Now();
    ScalarQuadsP2(FullRegion());
    if (fLogFile != nullptr)
        fLogFile->Print("Scalar BayerNoiseReduction of %d x %d pixels took %f seconds\n", fDstWidth, fDstHeight,
                        Now() - start);
}

// Runs the second pass over a region. Limits are worked out per centre, since they grow with its
// brightness. Measures and limits must stay in step: entry k of a limit array bounds measure k +
// 1, and their meaning differs between the two modes.
bool CBayerNoiseReduction::ScalarQuadsP2(const sQuadRegion& region)
{
    const bool sqrtMode = fUseSqrt;
    const bool sumLuma = fUseSqrt && fUseSumLuma;
    const sPlanes planes =
        MakePlanes(*this, RegionThreads(region), region, [sqrtMode, sumLuma](const sHood& h, int32_t site) {
        const int32_t n4 = h.N4();
        const int32_t d4 = h.diagSum;
        const int32_t n = n4 >> 2;
        const int32_t d = d4 >> 2;
        const int32_t hm = (h.left + h.right) >> 1;
        const int32_t vm = (h.up + h.down) >> 1;
        const bool redBlue = site == 0 || site == 3;
        // The replacement term is half a diagonal mean and is added at the greens too. On a flat
        // area of 100 the usual luma is 300 at every site; with the sum variant it is 250 at red
        // and blue and 350 at the greens.
        const int32_t third = sumLuma ? (d4 >> 3) : (redBlue ? d : 0);
        tMeasures m{};
        m[0] = h.s;
        m[1] = redBlue ? h.s + n + third : h.s + hm + vm + (sumLuma ? third : 0);
        if (sqrtMode) {
            // L, the two means, the Diff4 / Diff24 and Diff14 / Diff24 quantities, the diagonals.
            m[2] = redBlue ? n : hm;
            // These differences are signed and zero on flat areas. Comparing them tests whether
            // two places have a similar local structure, whatever their brightness.
            m[3] = redBlue ? d : vm;
            m[4] = redBlue ? n4 - d4 : hm - d;
            m[5] = redBlue ? h.s - n : vm - d;
            m[6] = redBlue ? 0 : d;
        } else {
            // L, the sample, the two means, the diagonals.
            m[2] = h.s;
            m[3] = redBlue ? n : hm;
            m[4] = redBlue ? d : vm;
            m[5] = redBlue ? 0 : d;
        }
        return m;
    });
    const bool igp = fIgp;
    // The upper bound is applied last and wins if the two contradict each other. With the defaults
    // a luma limit of 10 gives 30, and one of 0 gives 2.
    auto clampDiff = [](double factor, int32_t t, int32_t low, int32_t high) {
        return std::min(high, std::max(low, Trunc(factor * t)));
    };
    // Per site: the relative limits of the first and second mean.
    const double firstRel[4] = {fGrGrAtRedRelThr, fRdRdAtGreenRelThr, fBlBlAtGreenRelThr, fGrGrAtBlueRelThr};
    const double secondRel[4] = {fBlBlAtRedRelThr, fBlBlAtGreenRelThr, fRdRdAtGreenRelThr, fRdRdAtBlueRelThr};
    auto sqrtLimits = [&](int32_t site, const tMeasures& p, std::array<int32_t, 7>& lim) {
        const bool redBlue = site == 0 || site == 3;
        const double rel = redBlue ? fLumaRelThr : fLumaGrRelThr;
        // Everything else here is derived from this luma limit. A sum of 3600 with a factor of 0.9
        // gives about 54, and by default the red and blue means may then differ by 27 and the
        // difference measures by 162.
        const int32_t t = Trunc(std::sqrt(double(p[1])) * rel);
        lim[0] = InclusiveLimit(t);
        lim[1] = InclusiveLimit(Trunc(firstRel[site] * t));
        lim[2] = InclusiveLimit(Trunc(secondRel[site] * t));
        if (redBlue) {
            lim[3] = InclusiveLimit(clampDiff(fDiff4Thr, t, fMinDiff4Thr, fMaxDiff4Thr));
            lim[4] = InclusiveLimit(clampDiff(fDiff14Thr, t, fMinDiff14Thr, fMaxDiff14Thr));
            lim[5] = kNoLimit;
        } else {
            lim[3] = lim[4] = InclusiveLimit(clampDiff(fDiff24Thr, t, fMinDiff24Thr, fMaxDiff24Thr));
            lim[5] = igp ? InclusiveLimit(Trunc(fGrGrAtGrRelThr * t)) : kNoLimit;
        }
        lim[6] = kNoLimit;
    };
    auto linearLimits = [&](int32_t site, const tMeasures& p, std::array<int32_t, 7>& lim) {
        const bool redBlue = site == 0 || site == 3;
        // Linear mode takes a share of each measure itself, so the limit shrinks to zero with a
        // black centre, and an inclusive test then accepts equal values only.
        const int32_t luma = Trunc(p[1] * (redBlue ? fLumaLinThr : fLumaGrLinThr));
        // Site 10 alone tests its luma strictly.
        lim[0] = site == 2 ? StrictLimit(luma) : InclusiveLimit(luma);
        lim[1] = InclusiveLimit(Trunc(p[2] * fChannelRelThr));
        // The green sites' first measure is the horizontal mean, the second the vertical one.
        lim[2] = InclusiveLimit(Trunc(p[3] * firstRel[site]));
        lim[3] = InclusiveLimit(Trunc(p[4] * secondRel[site]));
        lim[4] = !redBlue && igp ? InclusiveLimit(Trunc(p[5] * fGrGrAtGrRelThr)) : kNoLimit;
        lim[5] = lim[6] = kNoLimit;
    };
    const int32_t sy = std::max(1, fStepY);
    const int32_t sx = std::max(1, fStepX);
    // Symmetric with both ends included, unlike the first pass: kernel 16 with step 2 covers -16
    // to 16, which is 17 positions each way.
    const sWindow window{-fKernelSizeY, fKernelSizeY + 1, -fKernelSizeX, fKernelSizeX + 1, sy, sx};
    // The test count has to reach the last limit that a mode fills, as FilterQuads ignores
    // measures beyond it: six in square-root mode, five in linear mode.
    if (sqrtMode)
        return FilterQuads<6>(*this, planes, window, RegionThreads(region), region, sqrtLimits);
    return FilterQuads<5>(*this, planes, window, RegionThreads(region), region, linearLimits);
}

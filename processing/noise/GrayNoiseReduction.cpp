/*
 * Smooths noise in a 16-bit single-channel image by replacing each pixel with the mean of the
 * window pixels that resemble it, both in brightness and in the sums of opposite neighbours.
 * SetupParameters turns noise level and bias into thresholds, which must be in place before
 * ScalarLoop reads them. Run checks the margins, binds the buffers and calls ScalarLoop, which
 * passes its own similarity tests to the shared FilterRows. The Ccd class applies one set of
 * thresholds to the whole image, while the Cmos class derives them afresh for each centre pixel.
 * Margins depend on kernel size, so the two have to change together.
 */
#include "processing/noise/GrayNoiseReduction.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/PassLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Keeps a threshold between 2 and 8192. Because Below compares strictly, the lower bound of 2
// still lets values that differ by 1 match, even at a noise level of zero.
int32_t LimitThreshold(int32_t t)
{
    return std::clamp(t, 2, 8192);
}

const char* OnOff(bool on)
{
    return on ? "ON" : "OFF";
}

// The source samples with their pair sums and smoothed luminance, worked out once per run
// (the window visits every pixel up to 4k² times), one plane each so that the window's rows
// are read as runs of neighbouring values.
struct sPlanes {
    int32_t width = 0;
    // All planes are indexed y * width + x with no row padding, so one index addresses the same
    // pixel in each of them, whatever the source stride was.
    std::vector<int32_t> v;
    std::vector<int32_t> h;   // S(x+1, y) + S(x-1, y)
    std::vector<int32_t> vv;  // S(x, y+1) + S(x, y-1)
    std::vector<int32_t> d1;  // S(x+1, y+1) + S(x-1, y-1)
    std::vector<int32_t> d2;  // S(x-1, y+1) + S(x+1, y-1)
    std::vector<int32_t> l;   // the smoothed luminance L
};

// The stride counts 16-bit samples, not bytes. Without withLuminance the l plane stays empty, so a
// test that reads l must ask for it.
sPlanes MakePlanes(const uint16_t* s, int32_t width, int32_t height, int32_t stride, bool withLuminance)
{
    sPlanes p;
    p.width = width;
    const size_t n = size_t(width) * size_t(height);
    p.v.assign(n, 0);
    p.h.assign(n, 0);
    p.vv.assign(n, 0);
    p.d1.assign(n, 0);
    p.d2.assign(n, 0);
    if (withLuminance)
        p.l.assign(n, 0);
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* row = s + int64_t(y) * stride;
        for (int32_t x = 0; x < width; ++x)
            p.v[size_t(y) * size_t(width) + size_t(x)] = row[x];
    }
    // Pair sums need a neighbour on every side, so the outermost ring of these planes stays zero.
    // Windows must not reach that ring, which is why the margins have to exceed the kernel by one.
    for (int32_t y = 1; y + 1 < height; ++y) {
        const uint16_t* up = s + int64_t(y - 1) * stride;
        const uint16_t* row = s + int64_t(y) * stride;
        const uint16_t* down = s + int64_t(y + 1) * stride;
        const size_t base = size_t(y) * size_t(width);
        for (int32_t x = 1; x + 1 < width; ++x) {
            const uint32_t c = row[x];
            const uint32_t h = uint32_t(row[x + 1]) + row[x - 1];
            const uint32_t v = uint32_t(down[x]) + up[x];
            const uint32_t d1 = uint32_t(down[x + 1]) + up[x - 1];
            const uint32_t d2 = uint32_t(down[x - 1]) + up[x + 1];
            const size_t i = base + size_t(x);
            p.h[i] = int32_t(h);
            p.vv[i] = int32_t(v);
            p.d1[i] = int32_t(d1);
            p.d2[i] = int32_t(d2);
            // Each direction averages half its pair sum with the centre, and the four results are
            // averaged again. The centre thus weighs one half and each of the eight neighbours one
            // sixteenth: a centre of 100 among zeros gives 4 * 50 >> 2 = 50, while a flat area of
            // 100 stays at 100.
            if (withLuminance)
                p.l[i] = int32_t(((((d2 >> 1) + c) >> 1) + (((d1 >> 1) + c) >> 1) + (((v >> 1) + c) >> 1) +
                                  (((h >> 1) + c) >> 1)) >>
                                 2);
        }
    }
    return p;
}

// The comparison is strict: with a limit of 20 a difference of 19 passes and 20 fails. A limit of
// 0 rejects even equal values, so a centre then does not match itself.
inline bool Below(int32_t a, int32_t b, int32_t limit)
{
    return std::abs(a - b) < limit;
}

// Subtracts in 64 bits and saturates instead of wrapping: 100 less a black offset of 150 gives 0,
// not a large unsigned value.
uint16_t LessBlack(int64_t value, int32_t black)
{
    return uint16_t(std::clamp<int64_t>(value - black, 0, 65535));
}

// The row loop both sensor classes share. prepare(P) sets up the centre's thresholds and
// matches(planes, Q, P) decides one neighbour (plane indices). The tests of a neighbour are all
// evaluated, without early exits: the result is the same and the loop has no branches to
// mispredict on noise. False when the pass was cancelled.
template <class Prepare, class Matches>
bool FilterRows(CNoiseReduction& nr, bool withLuminance, Prepare prepare, Matches matches)
{
    const sPlanes planes = MakePlanes(nr.fSrcData, nr.fSrcWidth, nr.fSrcHeight, nr.fSrcStride, withLuminance);
    const int32_t w = nr.fSrcWidth;
    // With an owned source copy, source and destination share coordinates, so this loop leaves the
    // margin of the destination unwritten. Otherwise the source pixel at (fMarginX, fMarginY)
    // lands at destination (0, 0).
    const int32_t ox = nr.fOwnsSrcCopy ? 0 : nr.fMarginX;
    const int32_t oy = nr.fOwnsSrcCopy ? 0 : nr.fMarginY;
    const int32_t kx = nr.fKernelSizeX;
    const int32_t ky = nr.fKernelSizeY;
    // A step below 1 would keep the window loops from ever ending.
    const int32_t sx = std::max(1, nr.fStepX);
    const int32_t sy = std::max(1, nr.fStepY);
    const int32_t* values = planes.v.data();
    for (int32_t y = nr.fMarginY; y < nr.fSrcHeight - nr.fMarginY; ++y) {
        // Stops at the destination's edge even when the source holds more rows than the
        // destination can take; the same check guards the columns.
        if (y - oy >= nr.fDstHeight)
            break;
        uint16_t* out = nr.fDstData + int64_t(y - oy) * nr.fDstStride;
        for (int32_t x = nr.fMarginX; x < w - nr.fMarginX; ++x) {
            if (x - ox >= nr.fDstWidth)
                break;
            const size_t p = size_t(y) * size_t(w) + size_t(x);
            // Must run before the neighbours are visited, since matches may read thresholds that
            // prepare has just set for this centre.
            prepare(planes, p);
            int64_t sum = 0;
            int32_t count = 0;
            // The window is half open, from -k to k - 1, so it is one pixel shorter to the right
            // and below. With k = 16 and step 1 it covers 32 x 32 = 1024 pixels, the centre
            // included. A kernel of 0 visits nothing.
            for (int32_t dy = -ky; dy < ky; dy += sy) {
                const size_t rowBase = size_t(int64_t(p) + int64_t(dy) * w);
                int32_t rowSum = 0;  // at most 2k values of 16 bits
                int32_t rowCount = 0;
                for (int32_t dx = -kx; dx < kx; dx += sx) {
                    const size_t q = size_t(int64_t(rowBase) + dx);
                    const bool m = matches(planes, q, p);
                    rowSum += m ? values[q] : 0;
                    rowCount += m ? 1 : 0;
                }
                // Row sums stay in 32 bits for the inner loop; the window total goes to 64 bits
                // because a large window of bright pixels can exceed 32.
                sum += rowSum;
                count += rowCount;
            }
            // The centre normally matches itself, so a count of 2 means at least one other pixel
            // agreed. Below that the pixel keeps its own value, which also avoids dividing by
            // zero. The mean rounds down, and the black offset comes off only after averaging.
            out[x - ox] = count >= 2 ? LessBlack(sum / count, nr.fBlackOffset) : LessBlack(values[p], nr.fBlackOffset);
        }
        // Cancellation is polled once every 32 rows, after the row has been written, so a
        // cancelled pass leaves the rows done so far in the destination. The progress value is
        // capped to fit 16 bits.
        if (y % 32 == 0 && nr.fProgress != nullptr) {
            if (nr.fProgress->IsCancelled())
                return false;
            nr.fProgress->AdvanceProgress(uint16_t(std::min(y / 32, 65535)));
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CGrayNoiseReduction

CGrayNoiseReduction::CGrayNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                         int32_t* maxValueOut, bool oneDim, double noiseLevel,
                                         double integrationTime, double digitalGain, double analogGain,
                                         CTaskQueues* progress, bool useSimd)
    : CNoiseReduction(1, blackOffset, noiseFilterBias, signShift, maxValueOut, noiseLevel, integrationTime,
                      digitalGain, analogGain, 1.0, 16, progress, useSimd, nullptr),
      fOneDim(oneDim)
{
    // The plain two-dimensional case rounds the kernel down to an even number, 7 to 6.
    // One-dimensional or SIMD use needs a multiple of 16 and at least 16: 5 becomes 16 and 40
    // becomes 32.
    auto shape = [&](int32_t k) {
        if (!fOneDim && !fUseSimd)
            return k & ~1;
        return k < 16 ? 16 : k / 16 * 16;
    };
    fKernelSizeX = shape(fKernelSizeX);
    fKernelSizeY = shape(fKernelSizeY);
    // The kernel sizes have just changed, so the margins are worked out again from the rounded
    // values.
    CalcMarginX();
    CalcMarginY();
}

CGrayNoiseReduction::~CGrayNoiseReduction()
{
    // Ends the unfinished last log line, but only in a log that this object opened itself.
    if (fOpenedLog && fLogFile != nullptr)
        fLogFile->Print("\n");
}

namespace {

// Gives the kernel size plus one extra pixel by default, so a kernel of 16 gets a margin of 17. A
// set forceKey replaces that sum altogether, and the result is clamped in either case. The sum is
// 64-bit because the extra margin can be any int.
int32_t Margin(int32_t kernel, const char* forceKey)
{
    const int64_t extra = CNoiseReduction::ClampToInt(CNoiseReduction::DebugValue("GrayNRExtraMargin", 1));
    int64_t margin = int64_t(kernel) + extra;
    if (IsDebugKeySet(forceKey))
        margin = CNoiseReduction::ClampToInt(CNoiseReduction::DebugValue(forceKey, 0));
    return int32_t(std::clamp<int64_t>(margin, 0, CNoiseReduction::kMaxKernelSize + 1));
}

}  // namespace

void CGrayNoiseReduction::CalcMarginX()
{
    fMarginX = Margin(fKernelSizeX, "NrForceMarginSizeX");
}

void CGrayNoiseReduction::CalcMarginY()
{
    fMarginY = Margin(fKernelSizeY, "NrForceMarginSizeY");
}

// Clamps the size but does not apply the constructor's rounding to even numbers or multiples of
// 16. The margin is refreshed at once so that MarginsCoverKernel and GetSourceRect see matching
// values.
void CGrayNoiseReduction::SetKernelSizeX(int32_t k)
{
    fKernelSizeX = std::clamp(k, 0, kMaxKernelSize);
    CalcMarginX();
}

void CGrayNoiseReduction::SetKernelSizeY(int32_t k)
{
    fKernelSizeY = std::clamp(k, 0, kMaxKernelSize);
    CalcMarginY();
}

// Grows the wanted output by the margin on each side, giving the source area the window needs.
// With margins of 17, a 100 x 100 output needs 134 x 134 source pixels.
CXRect CGrayNoiseReduction::GetSourceRect(const CXRect& dstRect)
{
    return CXRect(dstRect.left - fMarginX, dstRect.top - fMarginY, dstRect.right + fMarginX,
                  dstRect.bottom + fMarginY);
}

// Sets what both sensor classes need and writes the log header. The derived versions call this
// first, so the scalings logged here do not yet include the bias they apply. The extra bias is
// ignored at this level.
bool CGrayNoiseReduction::SetupParameters(double /*extraBias*/)
{
    fStepX = fStepY = 1;
    // Opens a log only when none is present, and remembers having done so for the destructor.
    if (fLogFile == nullptr && fLogLevel >= 9) {
        fLogFile = CPassLog::Open("GrayLog.txt");
        fOpenedLog = fLogFile != nullptr;
    }
    if (fLogLevel >= 4 && fDstData != nullptr && fDstWidth > 0 && fDstHeight > 0) {
        // The stride is held in samples, so doubling it gives the row length in bytes.
        CGenImage dst(fDstWidth, fDstHeight, 1, 1, CGenImage::kWrap, fDstData, fDstStride * 2);
        CGenImage::GetChannelStats(dst, fStatsAfter);
    }
    if (fLogFile != nullptr) {
        fLogFile->Print("Image FileName=%s, IntegrationTime = %fms, Sensorgain=%f  SignShift=%s Build=%s\n",
                        fFileName.c_str(), fIntegrationTime, fSensorGain, OnOff(fSignShift), "Release");
        fLogFile->Print("NoiseLevel=%8g, Scaling_channel=%8g Scaling_averages=%8g\n", fNoiseLevel, fScalingChannel,
                        fScalingAverages);
        fLogFile->Print("After Gray NR: Mean=%8g SD=%8g Min=%8g Max=%8g", fStatsAfter[0].mean, fStatsAfter[0].sd,
                        fStatsAfter[0].min, fStatsAfter[0].max);
    }
    return true;
}

// The window reaches k pixels out and the pair sums one pixel further, hence k + 1 on both axes. A
// kernel of 16 with a margin forced to 16 is refused, and Run then returns 0 before touching any
// buffer.
bool CGrayNoiseReduction::MarginsCoverKernel(const char* caller) const
{
    if (fMarginX >= fKernelSizeX + 1 && fMarginY >= fKernelSizeY + 1)
        return true;
    DebugTrace("Error! %s margins %d %d leave no room for kernel %d %d and its pair sums", caller, fMarginX,
               fMarginY, fKernelSizeX, fKernelSizeY);
    return false;
}

// Takes the count this pass reached as the base for what follows. Run calls it after a cancelled
// pass too; without a progress object it does nothing.
void CGrayNoiseReduction::CarryProgressBase()
{
    if (fProgress == nullptr)
        return;
    uint16_t done = 0;
    uint16_t total = 0;
    fProgress->ReadProgress(done, total);
    fProgress->SetProgressBase(done);
}

// ---------------------------------------------------------------------------------------------
// CGrayNoiseReductionCcd

CGrayNoiseReductionCcd::CGrayNoiseReductionCcd(int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                               int32_t* maxValueOut, bool oneDim, double noiseLevel,
                                               double integrationTime, double digitalGain, double analogGain,
                                               CTaskQueues* progress, bool useSimd)
    : CGrayNoiseReduction(blackOffset, noiseFilterBias, signShift, maxValueOut, oneDim, noiseLevel,
                          integrationTime, digitalGain, analogGain, progress, useSimd)
{
    fUseWeightedLum = IsDebugKeySet("NrGrayUseWeightedLum");
}

// Derives three fixed thresholds from noise level, bias and gain. The scaling members are
// multiplied in place, so a repeated call starts from the values the previous one left, unless
// they are set again in between.
bool CGrayNoiseReductionCcd::SetupParameters(double extraBias)
{
    CGrayNoiseReduction::SetupParameters(extraBias);
    const double n = fNoiseLevel;
    const double b = fNoiseFilterBias;
    const double g = fSensorGain;
    double p = IsDebugKeySet("NrGrayPatThr2") ? CNoiseReduction::DebugValue("NrGrayPatThr2", 0.5) : 0.5;
    if (IsDebugKeySet("NrGrayScalingCenter"))
        fScalingChannel = CNoiseReduction::DebugValue("NrGrayScalingCenter", fScalingChannel);
    // The three factors double every 2, 4 and 16 steps of bias respectively: a bias of 4 gives 4,
    // 2 and about 1.19. The caps stop a large bias from growing them without limit.
    const double chn = std::min(8192.0, std::pow(std::sqrt(2.0), b));
    const double pat = std::min(32.0, std::pow(1.189207115002721, b));
    const double lum = std::min(32.0, std::pow(1.0442737824274138, b));
    fScalingChannel *= chn;
    p *= pat;
    if (fLogLevel > 2)
        DebugTrace("biasContribLum=%g igpNfBiasFactor=%g biasContribChn=%g biasContribPat=%g", lum,
                   1 + 0.3 * b / 10, chn, pat);
    fScalingAverages *= lum;
    fPatternThr2 = LimitThreshold(ClampToInt(p * n));
    const double z = IsDebugKeySet("NrGrayCenterFact") ? CNoiseReduction::DebugValue("NrGrayCenterFact", 3.0) : 3.0;
    fChannelThr = LimitThreshold(ClampToInt(z * n * fScalingChannel));
    // Unlike the other two, this threshold has only an upper limit. It can reach 0, and then the
    // luminance test rejects everything and pixels keep their own values.
    fLumaThr = std::min(8192, ClampToInt(4 * n * fScalingAverages));
    // For kernels above 16 on both axes, gain blends between the plain and the adjusted
    // thresholds, reaching full adjustment at 16. A luma threshold of 70 becomes 50 at gain 16 and
    // 60 at gain 8, while the channel and pattern thresholds grow. The earlier limits are not
    // applied again, so 8192 may be exceeded.
    if (fKernelSizeX > 16 && fKernelSizeY > 16) {
        const double a = std::min(16.0, g) / 16.0;
        fLumaThr = ClampToInt(a * (5.0 / 7.0) * fLumaThr + (1 - a) * fLumaThr);
        fChannelThr = ClampToInt(a * (50.0 / 31.0) * fChannelThr + (1 - a) * fChannelThr);
        fPatternThr2 = ClampToInt(a * (48.0 / 31.0) * fPatternThr2 + (1 - a) * fPatternThr2);
    }
    if (IsDebugKeySet("NRThrFact")) {
        const double f = CNoiseReduction::DebugValue("NRThrFact", 1);
        fLumaThr = ClampToInt(fLumaThr * f);
        fChannelThr = ClampToInt(fChannelThr * f);
        fPatternThr2 = ClampToInt(fPatternThr2 * f);
    }
    if (fLogLevel > 1)
        DebugTrace("NoiseLevel=%g KernSize=%d LumaThr=%d ChannelThr=%d PatternThr2=%d SignShift=%s", n, fKernelSizeX,
                   fLumaThr, fChannelThr, fPatternThr2, OnOff(fSignShift));
    return true;
}

// Returns 1 only when every row was processed, and 0 when the margins are too small, the buffers
// cannot be set up or the pass was cancelled. Timing, dump and progress hand-over still happen
// after a cancelled pass.
int32_t CGrayNoiseReductionCcd::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride,
                                    uint16_t* dstData, const CXRect& dstRect, int32_t dstStride)
{
    if (!MarginsCoverKernel("CGrayNoiseReductionCcd::Run()"))
        return 0;
    const bool ready = SetBuffers(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
    if (!ready || fSrcData == nullptr) {
        DebugTrace("CGrayNoiseReductionCcd::Run(): Image Buffer allocation failure!");
        return 0;
    }
    const double start = Now();
    // The stride serves as the image width, so any row padding is treated as pixels.
    fSrcImage = std::make_unique<CGenImage>(fSrcStride, fSrcHeight, 1, 1, CGenImage::kWrap, fSrcData);
    fDstImage = std::make_unique<CGenImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData);
    if (fTestDarkPixels)
        TestDarkPixels();
    const bool finished = ScalarLoop();
    if (fTimeLevel > 0) {
        const double seconds = Now() - start;
        DebugTrace("CGrayNoiseReductionCcd::Run() of %dx%d pixels KernSize=%d %d took %f seconds (%g pix/sec)",
                   fDstWidth, fDstHeight, fKernelSizeX, fKernelSizeY, seconds,
                   seconds > 0 ? double(fDstWidth) * fDstHeight / seconds : 0.0);
    }
    if (IsDebugKeySet("DumpNr"))
        fDstImage->DumpRaw("grayNrCcd");
    CarryProgressBase();
    return finished ? 1 : 0;
}

bool CGrayNoiseReductionCcd::ScalarLoop()
{
    const double start = Now();
    const int32_t channelThr = fChannelThr;
    const int32_t lumaThr = fLumaThr;
    const int32_t patternThr = fPatternThr2;
    // Requires all four directions to agree, so a pixel of similar brightness that lies on a
    // different edge or line is left out of the mean. At a threshold of 20, sums of 410 and 395
    // match, but 430 and 410 do not.
    auto pairsMatch = [patternThr](const sPlanes& s, size_t q, size_t p) {
        return Below(s.h[q], s.h[p], patternThr) & Below(s.vv[q], s.vv[p], patternThr) &
               Below(s.d1[q], s.d1[p], patternThr) & Below(s.d2[q], s.d2[p], patternThr);
    };
    auto prepare = [](const sPlanes&, size_t) {};
    bool finished;
    // Brightness is compared either on the smoothed luminance or on the raw sample, each with its
    // own threshold. Only the first choice pays for building the luminance plane.
    if (fUseWeightedLum)
        finished = FilterRows(*this, true, prepare, [&](const sPlanes& s, size_t q, size_t p) {
            return Below(s.l[q], s.l[p], lumaThr) & pairsMatch(s, q, p);
        });
    else
        finished = FilterRows(*this, false, prepare, [&](const sPlanes& s, size_t q, size_t p) {
            return Below(s.v[q], s.v[p], channelThr) & pairsMatch(s, q, p);
        });
    const double seconds = Now() - start;
    if (fTimeLevel > 1)
        DebugTrace("CGrayNoiseReductionCcd::ScalarLoop(%dx%d pixels) took %fs", fDstWidth, fDstHeight, seconds);
    if (fLogFile != nullptr)
        fLogFile->Print("Scalar CGrayNoiseReductionCcd of %dx%d pixels KernSize=%dx%d took %f secs\n", fDstWidth,
                        fDstHeight, fKernelSizeX, fKernelSizeY, seconds);
    return finished;
}

// ---------------------------------------------------------------------------------------------
// CGrayNoiseReductionCmos

CGrayNoiseReductionCmos::CGrayNoiseReductionCmos(int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                                 int32_t* maxValueOut, bool oneDim, double noiseLevel,
                                                 double integrationTime, double digitalGain, double analogGain,
                                                 CTaskQueues* progress, bool useSimd)
    : CGrayNoiseReduction(blackOffset, noiseFilterBias, signShift, maxValueOut, oneDim, noiseLevel,
                          integrationTime, digitalGain, analogGain, progress, useSimd)
{
    fUseWeightedLum = true;
    // Ceiling for the reference level, which SetupParameters may replace through a debug key.
    fMaxRefLevel = 128;
}

// Derives factors rather than finished thresholds, because the limits depend on each centre's
// luminance. Here, unlike in the Ccd class, extraBias counts: it is added to the filter bias, and
// every 4 steps of the total double the luminance factor.
bool CGrayNoiseReductionCmos::SetupParameters(double extraBias)
{
    CGrayNoiseReduction::SetupParameters(extraBias);
    const double fb = fNoiseFilterBias + extraBias;
    const double lum = std::pow(1.189207115002721, fb);
    const double alpha = IsDebugKeySet("alpha_noiselev") ? CNoiseReduction::DebugValue("alpha_noiselev", 2.9) : 2.9;
    double refLevel = fNoiseLevel * alpha;
    if (IsDebugKeySet("NRmaxrefLevel"))
        fMaxRefLevel = CNoiseReduction::DebugValue("NRmaxrefLevel", fMaxRefLevel);
    // A noise level of 10 gives a reference of 29, while 50 would give 145 and is held at 128 by
    // default.
    if (refLevel > fMaxRefLevel) {
        if (fLogLevel > 2)
            DebugTrace("refLevel=%g maxrefLevel=%g alpha_noiselev=%g", refLevel, fMaxRefLevel, alpha);
        refLevel = fMaxRefLevel;
    } else if (fLogLevel > 2) {
        DebugTrace("refLevel=%g maxrefLevel=%g", refLevel, fMaxRefLevel);
    }
    const double m = IsDebugKeySet("NRlumThrMult") ? CNoiseReduction::DebugValue("NRlumThrMult", 32) : 32;
    const double s = IsDebugKeySet("NrsqrtLumFact") ? CNoiseReduction::DebugValue("NrsqrtLumFact", 50) : 50;
    // With the default constants, a reference of 128 and zero bias this is 128 * 32 * 50 / 65536 =
    // 3.125. A value set through NRLumaRelThr replaces the whole product, so noise level and bias
    // then have no effect on it.
    fLumaSqrtFactor = IsDebugKeySet("NRLumaRelThr") ? CNoiseReduction::DebugValue("NRLumaRelThr", 0) : refLevel * m * lum * s / 65536.0;
    fPt2Factor = IsDebugKeySet("GrayNrPt2Thr") ? CNoiseReduction::DebugValue("GrayNrPt2Thr", 4.0) : 4.0;
    if (fLogLevel > 1)
        DebugTrace("LumaSqt=%g Pt2=%g Kern=%d finalBias=%g biasContribLum=%g", fLumaSqrtFactor, fPt2Factor,
                   fKernelSizeX, fb, lum);
    return true;
}

// Returns 1 only for a complete pass; small margins, failed buffers and cancellation all give 0.
int32_t CGrayNoiseReductionCmos::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride,
                                     uint16_t* dstData, const CXRect& dstRect, int32_t dstStride)
{
    if (!MarginsCoverKernel("CGrayNoiseReductionCmos::Run"))
        return 0;
    const bool ready = SetBuffers(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
    if (!ready || fSrcData == nullptr) {
        DebugTrace("CGrayNoiseReductionCmos::Run: Image Buffer allocation failure!");
        return 0;
    }
    const double start = Now();
    fDstImage = std::make_unique<CGenImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData);
    const bool finished = ScalarLoop();
    if (fTimeLevel > 0)
        DebugTrace("CGrayNoiseReductionCmos::Run of %d x %d pixels KernSize=%d took %fs SignShift=%s", fDstWidth,
                   fDstHeight, fKernelSizeX, Now() - start, OnOff(fSignShift));
    if (fDumpLevel > 2)
        fDstImage->DumpRaw("GrayNrCmos");
    CarryProgressBase();
    return finished ? 1 : 0;
}

bool CGrayNoiseReductionCmos::ScalarLoop()
{
    const double start = Now();
    bool finished;
    if (!fUseWeightedLum) {
        // No neighbour is compared: every pixel keeps its own value less the black offset.
        finished = FilterRows(
            *this, false, [](const sPlanes&, size_t) {}, [](const sPlanes&, size_t, size_t) { return false; });
    } else {
        // Shared by the two lambdas below: the first sets them for a centre and the second reads
        // them for its neighbours. Visiting several centres at once would therefore mix up their
        // limits.
        int32_t lt = 0;
        int32_t pt = 0;
        const double lumaFactor = fLumaSqrtFactor;
        const double pairFactor = fPt2Factor;
        finished = FilterRows(
            *this, true,
            [&](const sPlanes& s, size_t p) {
                // The limit grows with the square root of the luminance, as photon noise does.
                // With a factor of 3.125 and a luminance of 6400 it is 80 * 3.125 = 250, and the
                // pair limit at the default factor is 1000. A luminance of 0 gives a limit of 0,
                // so that pixel matches nothing and keeps its value.
                lt = ClampToInt(std::sqrt(double(s.l[p])) * lumaFactor);
                pt = ClampToInt(lt * pairFactor);
            },
            [&](const sPlanes& s, size_t q, size_t p) {
                // Horizontal and vertical sums are halved before the test but diagonal ones are
                // not, so the former may differ about twice as much: with a pair limit of 1000, by
                // up to 1999 against 999.
                return Below(s.l[q], s.l[p], lt) & Below(s.h[q] >> 1, s.h[p] >> 1, pt) &
                       Below(s.vv[q] >> 1, s.vv[p] >> 1, pt) & Below(s.d1[q], s.d1[p], pt) &
                       Below(s.d2[q], s.d2[p], pt);
            });
    }
    if (fLogFile != nullptr)
        fLogFile->Print("Scalar CGrayNoiseReductionCmos of %d x %d pixels took %f seconds\n", fDstWidth, fDstHeight,
                        Now() - start);
    return finished;
}

/*
 * Averages, for each centre, the window pixels whose brightness and colour lie close to it, in a
 * loop that Run picks from debug keys, the SIMD flags and the kernel size. CalcParameters turns
 * the noise level into the steps and thresholds those loops read, and SetBuffers supplies the
 * pointers and sizes they share as members. For the vector paths MakeJob copies this state into a
 * job. RgbNrRunRegions then drives a group body over a ring of converted rows and leaves the
 * columns and rows the groups cannot cover to the scalar band rule. Run subtracts the black offset
 * only after filtering, so the thresholds are compared with values that still contain it.
 */
#include "processing/noise/RGBNoiseReduction.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "processing/noise/NoiseInterface.h"
#include "processing/noise/RGBNoiseReductionPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <vector>

namespace {

// The C library defines clock() as processor time, not wall time, so traced figures can differ
// from the elapsed time when several threads run or the process waits.
double Seconds(clock_t start)
{
    return double(clock() - start) / double(CLOCKS_PER_SEC);
}

// The per-channel test of the scalar loop, the two-pass path and the band rule.
inline bool ChannelsMatch(const uint16_t* n, const uint16_t* c, int32_t sum, int32_t lumaThr, int32_t channelThr)
{
    const int32_t s = int32_t(n[0]) + n[1] + n[2];
    // The comparisons are strict, so a threshold of 1 accepts equal values only and 0 would reject
    // even the centre itself. With centre (100,100,100), luma threshold 20 and channel threshold
    // 15, (110,95,105) passes with a sum difference of 10, while (116,90,94) has the same sum as
    // the centre but fails on red by 16.
    return std::abs(s - sum) < lumaThr && std::abs(int32_t(n[0]) - c[0]) < channelThr &&
           std::abs(int32_t(n[1]) - c[1]) < channelThr && std::abs(int32_t(n[2]) - c[2]) < channelThr;
}

inline bool DifferencesMatch(const uint16_t* n, const uint16_t* c, int32_t sum, int32_t lumaThr, int32_t diffThr)
{
    const int32_t s = int32_t(n[0]) + n[1] + n[2];
    // Compares green minus red and green minus blue, which do not change when all three channels
    // shift together. Centre (100,120,90) against (110,130,100) gives d1 = 0 and d2 = 0, so only
    // the sum difference of 30 can reject that neighbour.
    const int32_t d1 = (int32_t(n[1]) - n[0]) - (int32_t(c[1]) - c[0]);
    const int32_t d2 = (int32_t(n[1]) - n[2]) - (int32_t(c[1]) - c[2]);
    return std::abs(s - sum) < lumaThr && std::abs(d1) < diffThr && std::abs(d2) < diffThr;
}

// Accumulates matching neighbours; the average is taken for two or more, else the centre.
struct sAccumulator {
    // 64-bit totals do not limit the window size; a signed 32-bit total would overflow from 32769
    // samples of 65535.
    int64_t r = 0, g = 0, b = 0;
    int32_t n = 0;
    void Add(const uint16_t* p)
    {
        r += p[0];
        g += p[1];
        b += p[2];
        ++n;
    }
    void Result(const uint16_t* centre, uint16_t* out) const
    {
        // The centre normally matches itself, so two matches mean at least one real neighbour.
        // Requiring two also keeps n = 0 away from the division. The division truncates: a total
        // of 301 over 2 samples gives 150.
        if (n >= 2) {
            out[0] = uint16_t(r / n);
            out[1] = uint16_t(g / n);
            out[2] = uint16_t(b / n);
        } else {
            out[0] = centre[0];
            out[1] = centre[1];
            out[2] = centre[2];
        }
    }
};

bool HasSse41()
{
    // The processor is queried once, on the first call; the static keeps the answer for later
    // calls.
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
}

}  // namespace

bool RgbNrRowCancelled(CTaskQueues* progress, int32_t y)
{
    // Polling on multiples of 32 keeps the cost per row small, so a cancel request is noticed up
    // to 31 rows late. A null progress object means the pass cannot be cancelled.
    if (y % 32 != 0 || progress == nullptr)
        return false;
    if (progress->IsCancelled())
        return true;
    // Progress is counted in blocks of 32 rows: row 96 reports 3. The limit of 65535 keeps the
    // cast to 16 bits from wrapping on very tall images.
    progress->AdvanceProgress(uint16_t(std::min(y / 32, 65535)));
    return false;
}

void RgbNrStore(const sRgbNrVectorJob& job, int32_t x, int32_t y, const uint16_t value[3])
{
    const int32_t ox = job.inPlace ? x : x - job.kernel;
    const int32_t oy = job.inPlace ? y : y - job.kernel;
    // Results that land outside the output rectangle are dropped, so callers may pass positions
    // whose output does not exist.
    if (ox < 0 || oy < 0 || ox >= job.dstWidth || oy >= job.dstHeight)
        return;
    uint16_t* out = job.dst + int64_t(oy) * job.dstStride + int64_t(ox) * 3;
    out[0] = value[0];
    out[1] = value[1];
    out[2] = value[2];
}

void RgbNrBandPixel(const sRgbNrVectorJob& job, int32_t x, int32_t y, uint16_t out[3])
{
    const uint16_t* c = job.src + int64_t(y) * job.srcStride + int64_t(x) * 3;
    const int32_t sum = int32_t(c[0]) + c[1] + c[2];
    sAccumulator acc;
    // The window is fixed at 16 by 16 pixels, offsets -8 to 7, whatever the job's kernel. The
    // caller must keep x and y at least 8 from the left and top edges and 8 short of the width and
    // height, because nothing here checks the reads.
    for (int32_t dy = -8; dy < 8; ++dy) {
        const uint16_t* row = job.src + int64_t(y + dy) * job.srcStride;
        for (int32_t dx = -8; dx < 8; ++dx) {
            const uint16_t* n = row + int64_t(x + dx) * 3;
            // Uses the full-range thresholds on full samples, not the lane thresholds that the
            // vector bodies apply to halved values.
            if (ChannelsMatch(n, c, sum, job.lumaThr, job.channelThr))
                acc.Add(n);
        }
    }
    acc.Result(c, out);
}

void RgbNrBandRow(const sRgbNrVectorJob& job, int32_t y, int32_t x0, int32_t x1)
{
    for (int32_t x = x0; x < x1; ++x) {
        const int32_t ox = job.inPlace ? x : x - job.kernel;
        // Columns only grow, so once one lies past the output width the rest of the row does too.
        // This saves computing averages that RgbNrStore would drop.
        if (!job.inPlace && ox >= job.dstWidth)
            break;
        uint16_t v[3];
        RgbNrBandPixel(job, x, y, v);
        RgbNrStore(job, x, y, v);
    }
}

void RgbNrConvertSimdRow(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t y)
{
    // Rounds halves up, as the SSE byte and word average instructions do, and works in 32 bits so
    // that the sum of two 16-bit samples cannot overflow.
    const auto avg = [](uint32_t a, uint32_t b) { return uint16_t((a + b + 1) >> 1); };
    const uint16_t* s = job.src + int64_t(y) * job.srcStride;
    int16_t* p[kRgbNrSimdPlanes];
    for (int32_t i = 0; i < kRgbNrSimdPlanes; ++i)
        p[i] = RgbNrPlane(ring, y, i);
    for (int32_t x = 0; x < job.width; ++x) {
        const uint16_t r = s[3 * x];
        const uint16_t g = s[3 * x + 1];
        const uint16_t b = s[3 * x + 2];
        // Brightness weights green by a half and red and blue by a quarter each, then is halved to
        // fit 0..32767. For r = 100, g = 50, b = 103 the inner average is 102, the outer is 76 and
        // the stored value is 38.
        p[kRgbNrL][x] = int16_t(avg(avg(r, b), g) >> 1);
        // Halved channels stay within 0..32767, so the signed 16-bit subtractions and comparisons
        // of the group bodies are exact.
        p[kRgbNrHalfR][x] = int16_t(r >> 1);
        p[kRgbNrHalfG][x] = int16_t(g >> 1);
        p[kRgbNrHalfB][x] = int16_t(b >> 1);
        // Full samples keep their 16 bits unchanged; those above 32767 look negative here, and a
        // group body must widen them as unsigned before summing.
        p[kRgbNrR][x] = int16_t(r);
        p[kRgbNrG][x] = int16_t(g);
        p[kRgbNrB][x] = int16_t(b);
    }
}

bool RgbNrRunRegions(const sRgbNrVectorJob& job, int32_t planes, RgbNrRowConverter convert, RgbNrGroupBody body,
                     int32_t groupsPerCall)
{
    const int32_t w = job.width;
    const int32_t h = job.height;
    const int32_t k = job.kernel;
    sRgbNrRing ring;
    // A window spans rows y - k to y + k - 1, exactly 2k rows, so the ring holds just what one
    // output row needs.
    ring.rows = 2 * k;
    ring.planes = planes;
    // Loads take full vectors even when fewer groups remain, so each row has spare columns behind
    // the rounded width. For w = 100 and 4 groups the pitch is 104 + 32 = 136. Conversion writes
    // only the first w columns, leaving the padding at zero.
    ring.pitch = (w + 7) / 8 * 8 + 8 * groupsPerCall;
    std::vector<int16_t> data(size_t(ring.rows) * size_t(planes) * size_t(ring.pitch) + 8, 0);
    ring.data = data.data();
    // In place, rows 8 to k - 1 also receive output although the full window does not fit above
    // them, so they get the smaller band window. At k = 8 no such rows exist. The outermost 8
    // pixels on each side are never written by this function.
    if (job.inPlace && k > 8)
        for (int32_t y = 8; y < k; ++y)
            RgbNrBandRow(job, y, 8, w - 8);
    // The ring must hold rows 0 to 2k - 1 before the first output row, y = k, reads its window.
    for (int32_t y = 0; y < 2 * k && y < h; ++y)
        convert(job, ring, y);
    // Groups stop where the window's right side would leave the last whole group of 8 columns. For
    // w = 100 and k = 16 this is 96 - 16 = 80, so groups cover x = 16 to 79 in two calls of 4
    // groups.
    const int32_t groupEnd = 8 * (w / 8) - k;
    for (int32_t y = k; y < h - k; ++y) {
        if (job.inPlace && k > 8)
            RgbNrBandRow(job, y, 8, k);
        int32_t x = k;
        while (x < groupEnd) {
            // The last call may get fewer groups than the maximum, so the body must store only 8 *
            // groups pixels.
            const int32_t groups = std::min(groupsPerCall, (groupEnd - x + 7) / 8);
            body(job, ring, x, y, groups);
            x += 8 * groups;
        }
        // Must follow the group bodies: row y + k takes the place of row y - k, which the current
        // window still needed and the next one does not.
        if (y + k < h)
            convert(job, ring, y + k);
        // Finishes the row from where the groups stopped, x = 80 to 91 in the example with w =
        // 100. The band rule reads the source directly, so the ring row just replaced does not
        // matter to it.
        RgbNrBandRow(job, y, x, w - 8);
        if (RgbNrRowCancelled(job.progress, y))
            return false;
    }
    // The last k rows lack a full window below them, so in place they get the band window up to 8
    // rows before the bottom. A cancelled pass returns before reaching them.
    if (job.inPlace)
        for (int32_t y = h - k; y < h - 8; ++y)
            RgbNrBandRow(job, y, 8, w - 8);
    return true;
}

CRGBNoiseReduction::CRGBNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                       int32_t* maxValueOut, CTaskQueues* progress, double noiseLevel,
                                       double integrationTime, double digitalGain, double analogGain, bool useSimd,
                                       bool useSimdLoop)
    : CNoiseReduction(3, blackOffset, noiseFilterBias, signShift, maxValueOut, noiseLevel, integrationTime,
                      digitalGain, analogGain, 2.0, 8, progress, useSimd, nullptr),
      fUseSimdLoop(useSimdLoop)
{
    // MakeJob does not pass this flag on; it selects the test in ScalarLoop, and FPGALoop keeps
    // the per-channel test regardless.
    fUseRGBDiffColor = IsDebugKeySet("UseRGBDiffColor");
}

CRGBNoiseReduction::~CRGBNoiseReduction() = default;

bool CRGBNoiseReduction::SetupParameters(double nrBias, double colorDiffBias)
{
    CalcParameters(*this, nrBias, colorDiffBias);
    return true;
}

void CRGBNoiseReduction::SetupDXParameters(bool multiplyChannel)
{
    CalcDXParameters(*this, multiplyChannel);
}

void CRGBNoiseReduction::CalcParameters(CRGBNoiseReduction& nr, double a, double b)
{
    const int32_t k = nr.fKernelSizeX;
    int32_t s = k <= 8 ? 1 : k / 8;
    // Lowers the step until it divides the kernel, so that offsets counted from -k land on the
    // centre at 0. A kernel of 28 starts at 3 and settles at 2; 24 keeps 3, giving 16 offsets from
    // -24 to 21.
    while (s > 1 && k % s != 0)
        --s;
    nr.fStepX = nr.fStepY = s;
    auto forced = [](const char* key, int32_t& field) {
        if (IsDebugKeySet(key))
            field = ClampToInt(CNoiseReduction::DebugValue(key, field));
    };
    // Overrides come after the steps are derived, so a forced kernel leaves the step of the
    // original kernel in place unless the step is forced as well.
    forced("NRSKipX", nr.fStepX);
    forced("NRSKipY", nr.fStepY);
    forced("NRKernX", nr.fKernelSizeX);
    forced("NRKernY", nr.fKernelSizeY);
    // A step below 1 would never advance the window; a negative kernel has no window.
    nr.fStepX = std::max(1, nr.fStepX);
    nr.fStepY = std::max(1, nr.fStepY);
    nr.fKernelSizeX = std::clamp(nr.fKernelSizeX, 0, kMaxKernelSize);
    nr.fKernelSizeY = std::clamp(nr.fKernelSizeY, 0, kMaxKernelSize);
    const double n = nr.fNoiseLevel;
    // The floor of 1 matters because the tests are strict: at 0 not even the centre would match.
    // The same holds for the two thresholds below.
    nr.fLumaThr = std::max(1, ClampToInt(nr.fScalingAverages * n * a));
    nr.fChannelThr = std::max(1, ClampToInt(4 * n * nr.fScalingChannel * a));
    nr.fColorDiffThr = std::max(1, ClampToInt(b * n));
}

void CRGBNoiseReduction::CalcDXParameters(CRGBNoiseReduction& nr, bool multiplyChannel)
{
    const float m = IsDebugKeySet("maxLumfactorDX") ? float(DebugValue("maxLumfactorDX", 0.5)) : 0.5f;
    // The luma ceiling for some of the cases below: with the default factor 0.5, a noise level of
    // 100 gives 50.
    const int32_t h = ClampToInt(double(m) * nr.fNoiseLevel);
    const int32_t c = nr.fNoiseFilterBias;
    // Keeps the kernel from before the switch. The later scaling tests this value, so a kernel
    // reduced from 24 to 16 is still scaled, and one raised to 8 by the default case is not.
    const int32_t k = nr.fKernelSizeX;
    switch (k) {
    case 8:
        if (c <= 0 && nr.fLumaThr > h)
            nr.fLumaThr = h;
        break;
    case 16:
        break;
    case 24:
        if (c <= 4)
            nr.fKernelSizeX = nr.fKernelSizeY = 16;
        break;
    case 32:
        if (c <= 9)
            nr.fKernelSizeX = nr.fKernelSizeY = 24;
        break;
    default:
        // Other kernels are raised to at least 8, and the luma threshold is kept from ending below
        // 4, whether it was capped or already small.
        nr.fKernelSizeX = std::max(nr.fKernelSizeX, 8);
        nr.fKernelSizeY = std::max(nr.fKernelSizeY, 8);
        if (!multiplyChannel && nr.fLumaThr > h)
            nr.fLumaThr = std::max(4, h);
        else if (nr.fLumaThr <= 3)
            nr.fLumaThr = 4;
        break;
    }
    if (multiplyChannel) {
        // The multiplied variant returns here, so neither the 0.6 luma scaling nor the channel cap
        // applies to it.
        nr.fChannelThr = ClampToInt(3.0 * nr.fChannelThr);
        return;
    }
    if (k == 16 || k == 24 || k == 32)
        nr.fLumaThr = ClampToInt(nr.fLumaThr * 0.6);
    const float f = IsDebugKeySet("maxchanfactorDX") ? float(DebugValue("maxchanfactorDX", 4)) : 4.0f;
    // The cap follows the luma threshold after all changes above. Kernel 16 with luma 50 scales to
    // 30, and the default factor 4 then limits the channel threshold to 120.
    const float v = std::trunc(float(nr.fLumaThr) * f);
    nr.fChannelThr = std::min(nr.fChannelThr, ClampToInt(double(v)));
}

void CRGBNoiseReduction::CalcMarginX()
{
    // Windows reach a full kernel to the left of the centre, so the margin equals the kernel;
    // CalcMarginY follows the same rule for rows.
    fMarginX = fKernelSizeX;
}

void CRGBNoiseReduction::CalcMarginY()
{
    fMarginY = fKernelSizeY;
}

int32_t CRGBNoiseReduction::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                                const CXRect& dstRect, int32_t dstStride)
{
    if (!SetBuffers(srcData, srcRect, srcStride, dstData, dstRect, dstStride) || fSrcData_da == nullptr) {
        DebugTrace("Error! CRGBNoiseReduction::Run() refused the buffers");
        return 0;
    }
    const bool dump = IsDebugKeySet("DumpNr");
    if (dump)
        CGenImage::DumpRawBuffer(fSrcStride / 3, fSrcHeight, fSrcData_da, "befRgbNr", 3);
    if (IsDebugKeySet("TestDarkPixels")) {
        // The count reads fSrcData; in place the work copy may start a phase pad later.
        uint16_t* const start = fSrcData;
        fSrcData = fSrcData_da;
        TestDarkPixels();
        // The pointer must be restored, since NoFilterCopy reads its rows through fSrcData.
        fSrcData = start;
    }
    bool ok = true;
    if (IsDebugKeySet("NoRgbNr")) {
        ok = NoFilterCopy();
    } else if (fUseSimd && fKernelSizeX >= 7) {
        const eVectorResult r = fUseSimdLoop ? SIMDLoop() : VectorInterleavedLoop();
        // An unsupported vector path falls back to the scalar loop and still counts as success;
        // only kVectorFailed makes Run report 0, and then no other loop is tried.
        if (r == kVectorUnsupported)
            ScalarLoop();
        ok = r != kVectorFailed;
    } else if (IsDebugKeySet("RGBNrFPGALoop")) {
        FPGALoop();
    } else {
        ScalarLoop();
    }
    if (fBlackOffset != 0) {
        try {
            const int32_t truncated = SubtractOffset();
            if (fLogLevel >= 4)
                DebugTrace("Black Offset Subtracted %d; Ntrunc=%d", fBlackOffset, truncated);
        } catch (const std::exception&) {
            DebugTrace("CRGBNoiseReduction::SubtractOffset() threw an exception");
            // The filtered pixels stay in the output even though the return value becomes 0.
            ok = false;
        }
    }
    if (fProgress != nullptr) {
        uint16_t done = 0;
        uint16_t total = 0;
        fProgress->ReadProgress(done, total);
        fProgress->SetProgressBase(done);
    }
    if (dump)
        CGenImage::DumpRawBuffer(fDstStride / 3, fDstHeight, fDstData, "afterRgbNr", 3);
    return ok ? 1 : 0;
}

bool CRGBNoiseReduction::NoFilterCopy()
{
    // With a private source copy the output is the caller's own buffer, which already holds the
    // unfiltered pixels, so there is nothing to copy.
    if (fOwnsSrcCopy || fSrcRect == nullptr || fDstRect == nullptr)
        return true;
    // Maps output positions to source positions through the two rectangles. With a source top of
    // 10 and an output top of 18, output row 0 reads source row 8. Output pixels without a source
    // counterpart are left as they were.
    const int64_t rowOffset = int64_t(fDstRect->top) - fSrcRect->top;
    const int64_t colOffset = int64_t(fDstRect->left) - fSrcRect->left;
    for (int32_t i = 0; i < fDstHeight; ++i) {
        const int64_t sy = i + rowOffset;
        if (sy < 0)
            continue;
        if (sy >= fSrcHeight)
            break;
        const uint16_t* in = fSrcData + sy * fSrcStride;
        uint16_t* out = fDstData + int64_t(i) * fDstStride;
        for (int32_t k = 0; k < fDstWidth; ++k) {
            const int64_t sx = k + colOffset;
            if (sx < 0 || sx >= fSrcWidth)
                continue;
            out[3 * k] = in[3 * sx];
            out[3 * k + 1] = in[3 * sx + 1];
            out[3 * k + 2] = in[3 * sx + 2];
        }
    }
    return true;
}

bool CRGBNoiseReduction::ScalarLoop()
{
    const clock_t start = clock();
    const uint16_t* s = fSrcData_da;
    const int64_t stride = fSrcStride;
    const int32_t kx = fKernelSizeX;
    const int32_t ky = fKernelSizeY;
    const int32_t sx = std::max(1, fStepX);
    const int32_t sy = std::max(1, fStepY);
    // Out of place, the first filtered pixel (kx, ky) goes to output (0, 0); in place it stays at
    // its input position.
    const int32_t ox0 = fOwnsSrcCopy ? 0 : kx;
    const int32_t oy0 = fOwnsSrcCopy ? 0 : ky;
    bool finished = true;
    for (int32_t y = ky; y < fSrcHeight - ky; ++y) {
        if (y - oy0 >= fDstHeight)
            break;
        uint16_t* out = fDstData + int64_t(y - oy0) * fDstStride;
        for (int32_t x = kx; x < fSrcWidth - kx; ++x) {
            if (x - ox0 >= fDstWidth)
                break;
            const uint16_t* c = s + y * stride + int64_t(x) * 3;
            const int32_t sum = int32_t(c[0]) + c[1] + c[2];
            sAccumulator acc;
            // The window is half open, -ky to ky - 1, and sampled at the step. Kernel 8 with step
            // 1 and kernel 32 with step 4 both test 16 by 16 = 256 pixels, so a larger kernel
            // widens the reach without adding work. Reads come from the source pointer only, so
            // earlier results do not feed later windows.
            for (int32_t dy = -ky; dy < ky; dy += sy) {
                const uint16_t* row = s + (y + dy) * stride;
                for (int32_t dx = -kx; dx < kx; dx += sx) {
                    const uint16_t* n = row + int64_t(x + dx) * 3;
                    const bool m = fUseRGBDiffColor ? DifferencesMatch(n, c, sum, fLumaThr, fColorDiffThr)
                                                    : ChannelsMatch(n, c, sum, fLumaThr, fChannelThr);
                    if (m)
                        acc.Add(n);
                }
            }
            acc.Result(c, out + int64_t(x - ox0) * 3);
        }
        if (RgbNrRowCancelled(fProgress, y)) {
            finished = false;
            break;
        }
    }
    if (fTimeLevel > 0)
        DebugTrace("Scalar RGBNoiseReduction of %dx%d pixels took %fs KernSize=%d ChanThr=%d LumaThr=%d skip=%d "
                   "NoiseLev=%g",
                   fSrcWidth, fSrcHeight, Seconds(start), kx, fChannelThr, fLumaThr, fStepX, fNoiseLevel);
    return finished;
}

bool CRGBNoiseReduction::FPGALoop()
{
    const clock_t start = clock();
    const int32_t w = fSrcWidth;
    const int32_t h = fSrcHeight;
    const int32_t kx = fKernelSizeX;
    const int32_t ky = fKernelSizeY;
    const int32_t sx = std::max(1, fStepX);
    const int32_t sy = std::max(1, fStepY);
    int32_t lumaThr = fLumaThr;
    int32_t channelThr = fChannelThr;
    if (IsDebugKeySet("IsoGainNr")) {
        const int32_t f = ClampToInt(DebugValue("IsoGainNr", 1));
        lumaThr = ClampToInt(double(lumaThr) * f);
        channelThr = ClampToInt(double(channelThr) * f);
    }
    // The intermediate image: the input, with the horizontal results over the processed range.
    const size_t rowSamples = size_t(w) * 3;
    std::vector<uint16_t> mid(rowSamples * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(fSrcData_da + int64_t(y) * fSrcStride, rowSamples, mid.begin() + ptrdiff_t(rowSamples * y));
    for (int32_t y = ky; y < h - ky; ++y) {
        const uint16_t* row = fSrcData_da + int64_t(y) * fSrcStride;
        for (int32_t x = kx; x < w - kx; ++x) {
            const uint16_t* c = row + int64_t(x) * 3;
            const int32_t sum = int32_t(c[0]) + c[1] + c[2];
            sAccumulator acc;
            // This window includes both ends, unlike the scalar loop's, so kernel 8 with step 1
            // tests 17 pixels. Reading the source row instead of the intermediate image keeps each
            // average independent of its neighbours' results.
            for (int32_t dx = -kx; dx <= kx; dx += sx)
                if (ChannelsMatch(c + int64_t(dx) * 3, c, sum, lumaThr, channelThr))
                    acc.Add(c + int64_t(dx) * 3);
            acc.Result(c, mid.data() + rowSamples * size_t(y) + size_t(x) * 3);
        }
        if (RgbNrRowCancelled(fProgress, y))
            break;
    }
    // Horizontal averaging has already lowered the noise, so the vertical pass uses tighter
    // thresholds. With kernel 16, step 2 and the defaults, q is 8 and the factor is 1 / sqrt(8) +
    // 0.1, about 0.454; a luma threshold of 100 becomes 45. The factor never drops below 0.2.
    const int32_t q = std::max(1, kx / sx);
    const double p = DebugValue("ap1NrFactor", 1);
    const double e = DebugValue("be1NrFactor", 0.1);
    const double a = std::max(0.2, p / std::sqrt(double(q)) + e);
    lumaThr = ClampToInt(lumaThr * a);
    channelThr = ClampToInt(channelThr * a);
    const bool reuseOddY = IsDebugKeySet("NrreuseOddY");
    const int32_t ox0 = fOwnsSrcCopy ? 0 : kx;
    const int32_t oy0 = fOwnsSrcCopy ? 0 : ky;
    const auto at = [&](int32_t x, int32_t y) { return mid.data() + rowSamples * size_t(y) + size_t(x) * 3; };
    const auto store = [&](int32_t x, int32_t y, const sAccumulator& acc) {
        const int32_t ox = x - ox0;
        const int32_t oy = y - oy0;
        // Only the upper bounds need a check, because x starts at kx and y at ky, which are at
        // least the offsets subtracted. Without enough matches the output is the horizontal
        // result, not the original pixel.
        if (ox < fDstWidth && oy < fDstHeight)
            acc.Result(at(x, y), fDstData + int64_t(oy) * fDstStride + int64_t(ox) * 3);
    };
    for (int32_t y = ky; y < h - ky; ++y) {
        for (int32_t x = kx; x < w - kx; ++x) {
            const uint16_t* c = at(x, y);
            const int32_t sum = int32_t(c[0]) + c[1] + c[2];
            sAccumulator acc;
            for (int32_t dy = -ky; dy <= ky; dy += sy)
                if (ChannelsMatch(at(x, y + dy), c, sum, lumaThr, channelThr))
                    acc.Add(at(x, y + dy));
            store(x, y, acc);
        }
        if (RgbNrRowCancelled(fProgress, y))
            break;
        // The paired row is skipped when it would fall outside the processed range, since its
        // window reaches down to y + 1 + ky.
        if (!reuseOddY || y + 1 >= h - ky)
            continue;
        // The next row from a window shifted by one: the centre counts without a test.
        const int32_t y1 = y + 1;
        for (int32_t x = kx; x < w - kx; ++x) {
            const uint16_t* c = at(x, y1);
            const int32_t sum = int32_t(c[0]) + c[1] + c[2];
            sAccumulator acc;
            auto test = [&](int32_t dy) {
                if (ChannelsMatch(at(x, y1 + dy), c, sum, lumaThr, channelThr))
                    acc.Add(at(x, y1 + dy));
            };
            // Starting one row further up lands on row y - ky, the same first row as the window of
            // row y, so the index cannot go below zero.
            for (int32_t dy = -ky - 1; dy < -1; dy += sy)
                test(dy);
            acc.Add(c);
            for (int32_t dy = 1; dy < ky - 1; dy += sy)
                test(dy);
            test(ky);
            store(x, y1, acc);
        }
        ++y;
        // With an odd kernel Y the multiples of 32 fall on the second row of a pair, so without
        // this poll cancellation would go unnoticed in this pass.
        if (RgbNrRowCancelled(fProgress, y))
            break;
    }
    if (fLogLevel > 0)
        DebugTrace("FPGALoop of %dx%d pixels took %fs", w, h, Seconds(start));
    return true;
}

bool CRGBNoiseReduction::VectorPathsApply() const
{
    const int32_t k = fKernelSizeX;
    if (k != 8 && k != 16 && k != 24 && k != 32)
        return false;
    // Two kernels plus 16 leave room for at least two groups per row and 16 output rows, and
    // guarantee that the initial ring fill is complete.
    if (fKernelSizeY != k || fSrcWidth < 2 * k + 16 || fSrcHeight < 2 * k + 16)
        return false;
    // Must derive the lane thresholds as MakeJob does. With the sign shift a threshold of 65535
    // becomes 32767 and still fits a signed lane; without it the vector paths refuse it.
    const int32_t tL = fSignShift ? fLumaThr / 2 : fLumaThr;
    const int32_t tC = fSignShift ? fChannelThr / 2 : fChannelThr;
    return tL <= 32767 && tC <= 32767 && HasSse41();
}

namespace {

sRgbNrVectorJob MakeJob(const CRGBNoiseReduction& nr)
{
    sRgbNrVectorJob job;
    job.src = nr.fSrcData_da;
    job.srcStride = nr.fSrcStride;
    job.dst = nr.fDstData;
    job.dstStride = nr.fDstStride;
    job.dstWidth = nr.fDstWidth;
    job.dstHeight = nr.fDstHeight;
    job.width = nr.fSrcWidth;
    job.height = nr.fSrcHeight;
    job.kernel = nr.fKernelSizeX;
    job.inPlace = nr.fOwnsSrcCopy;
    job.signShift = nr.fSignShift;
    const int32_t tL = nr.fSignShift ? nr.fLumaThr / 2 : nr.fLumaThr;
    const int32_t tC = nr.fSignShift ? nr.fChannelThr / 2 : nr.fChannelThr;
    // The floor of 2 makes the centre always match in the strict lane test, even when halving
    // turned a threshold of 1 into 0. The AVX-512 body divides by the match count without testing
    // for zero and relies on this.
    job.lanesLuma = int16_t(std::clamp(tL, 2, 32767));
    job.lanesChannel = int16_t(std::clamp(tC, 2, 32767));
    // The unhalved thresholds go along for the band rule, which compares full samples.
    job.lumaThr = nr.fLumaThr;
    job.channelThr = nr.fChannelThr;
    job.progress = nr.fProgress;
    // The aligned bodies store whole groups with aligned stores: the output's first group
    // and every row must start on a 16-byte boundary.
    const uint16_t* firstOut = nr.fDstData + (job.inPlace ? int64_t(job.kernel) * 3 : 0);
    // Strides count 16-bit samples, so a multiple of 8 moves each row by a multiple of 16 bytes. A
    // group of 8 pixels takes 48 bytes, so later groups in a row keep the alignment of the first.
    job.alignedRows = nr.fSrcWidth % 8 == 0 && reinterpret_cast<uintptr_t>(firstOut) % 16 == 0 &&
                      nr.fDstStride % 8 == 0;
    return job;
}

}  // namespace

CRGBNoiseReduction::eVectorResult CRGBNoiseReduction::SIMDLoop()
{
    const int32_t k = fKernelSizeX;
    const auto failure = [&]() {
        DebugTrace("CRGBNoiseReduction::SIMDLoop() threw an exception yMin=%d yMax=%d xMin=%d xMax=%d fSrcWidth=%d "
                   "fDstWidth=%d fSrcData_da=%p fDstData=%p",
                   fKernelSizeY, fSrcHeight - fKernelSizeY, 3 * k, 3 * (8 * (fSrcWidth / 8) - k), fSrcWidth,
                   fDstWidth, static_cast<const void*>(fSrcData_da), static_cast<const void*>(fDstData));
    };
    if (!VectorPathsApply()) {
        failure();
        return kVectorUnsupported;
    }
    const clock_t start = clock();
    bool finished = false;
    try {
        const sRgbNrVectorJob job = MakeJob(*this);
        // Lowering fWidestGroup below 32 forces the SSE4.1 loop even where AVX-512 exists.
        finished = fWidestGroup >= 32 && ProcessorHasAvx512() ? RgbNrSimdLoopAvx512(job) : RgbNrSimdLoopSse41(job);
    } catch (const std::exception&) {
        failure();
        return kVectorFailed;
    }
    if (finished && fLogLevel > 0)
        DebugTrace("Simple SIMD RGBNoiseReduction %dx%dpixs s=%f kernSize=%d ChanThr=%d LumaThr=%d Skip=%d "
                   "NoiseLev=%g",
                   fSrcWidth, fSrcHeight, Seconds(start), k, fChannelThr, fLumaThr, fStepX, fNoiseLevel);
    // A cancelled loop also counts as done, so Run neither repeats the work in the scalar loop nor
    // reports a failure; only the timing trace is left out.
    return kVectorDone;
}

CRGBNoiseReduction::eVectorResult CRGBNoiseReduction::VectorInterleavedLoop()
{
    if (!VectorPathsApply()) {
        DebugTrace("CRGBNoiseReduction::VectorInterleavedLoop() kernel %dx%d on %dx%d pixels: not a vector size",
                   fKernelSizeX, fKernelSizeY, fSrcWidth, fSrcHeight);
        return kVectorUnsupported;
    }
    const clock_t start = clock();
    bool finished = false;
    try {
        finished = RgbNrLrbLoopSse41(MakeJob(*this));
    } catch (const std::exception&) {
        DebugTrace("CRGBNoiseReduction::VectorInterleavedLoop() threw an exception");
        return kVectorFailed;
    }
    if (!finished) {
        DebugTrace("RGBNoiseReduction Aborted");
        return kVectorDone;
    }
    if (fLogLevel >= 3) {
        const double s = Seconds(start);
        DebugTrace("Vector interleaved LRBNoiseReduction of %dx%d pixs Kernel=%dx%d Computation %5fs + copy %5fs=total "
                   "%5fs",
                   fDstWidth, fDstHeight, fKernelSizeX, fKernelSizeY, s, 0.0, s);
    }
    return kVectorDone;
}

void CNoiseInterface::GetRgbNrDXParameters(double noiseLevel, bool signShift, int32_t bias, bool multiplyChannel,
                                           int32_t& kernelSize, int32_t& lumaThr, int32_t& channelThr)
{
    // A temporary object without buffers carries the calculation; no pixels are touched.
    CRGBNoiseReduction nr(0, bias, signShift, nullptr, nullptr, noiseLevel, 0, 1, 1, false, true);
    nr.SetupParameters(1, 1);
    // Has to follow SetupParameters, because it adjusts the kernel and thresholds computed there.
    nr.SetupDXParameters(multiplyChannel);
    kernelSize = nr.fKernelSizeX;
    lumaThr = nr.fLumaThr;
    channelThr = nr.fChannelThr;
    // The debug factors apply last, to the returned values only, so scaling the luma threshold
    // here does not move the channel cap derived from it.
    if (IsDebugKeySet("lumafactorDX"))
        lumaThr = CNoiseReduction::ClampToInt(lumaThr * GetDebugValue("lumafactorDX"));
    if (IsDebugKeySet("centerfactorDX"))
        channelThr = CNoiseReduction::ClampToInt(channelThr * GetDebugValue("centerfactorDX"));
    if (IsDebugKeySet("LogNR") && GetDebugValue("LogNR") > 0)
        DebugTrace("GetRgbNrDXParameters() NoiseLevel=%g bias=%d kernSize=%d LumaThr=%d ChanThr=%d", noiseLevel, bias,
                   kernelSize, lumaThr, channelThr);
}

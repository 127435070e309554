#include "processing/bayernr/BayerNoiseReductionMetal.h"

#include "core/foundation/DebugManager.h"
#include "core/image/NoiseReduction.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/UseMetalProcessing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kRoot4Of2 = 1.189207115002721;
constexpr double kRoot16Of2 = 1.0442737824274138;

// Both passes of the CPU object's scalar loops for one sample: its window of same-site
// samples (offsets of 2), the measures of each from its neighbourhood, the similarity tests
// against the centre's measures, and the mean of the accepted samples (the sample itself
// when fewer than two pass). The kernel size is the build constant LG_FC0. Texels whose
// window leaves the texture keep their input.
const char* const kDenoiseSource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#ifndef LG_FC0
#define LG_FC0 16
#endif
#define NR_KERN LG_FC0
#define NR_NO_LIMIT 2147483647

typedef struct {
    int blackOffset;
    float lumaThr;
    float channelThr;
    float patternThr;
    float patternThr2;
} sBnrGpuParams;

__constant sampler_t nr_texel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

inline int nr_at(read_only image2d_t src, int x, int y)
{
    uint4 t = read_imageui(src, nr_texel, (int2)(x >> 2, y));
    int k = x & 3;
    return (int)(k == 0 ? t.x : k == 1 ? t.y : k == 2 ? t.z : t.w);
}
inline int nr_trunc(double v)
{
    if (isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (int)(-2147483647 - 1);
    return (int)v;
}
inline int nr_strict(long thr) { return (int)clamp(thr - 1, -1L, (long)NR_NO_LIMIT); }
inline int nr_inclusive(long thr) { return (int)clamp(thr, -1L, (long)NR_NO_LIMIT); }

// The measures of a sample: [0] the sample, [1..6] the tested quantities.
inline void nr_measures(read_only image2d_t src, int x, int y, bool redBlue, bool sqrtPass, int m[7])
{
    const int s = nr_at(src, x, y), up = nr_at(src, x, y - 1), down = nr_at(src, x, y + 1);
    const int left = nr_at(src, x - 1, y), right = nr_at(src, x + 1, y);
    const int d4 = nr_at(src, x - 1, y - 1) + nr_at(src, x + 1, y - 1) + nr_at(src, x - 1, y + 1) +
                   nr_at(src, x + 1, y + 1);
    const int n4 = up + down + left + right;
    m[0] = s;
    if (!sqrtPass) {
        int first, second, extra = 0;
        if (redBlue) {
            first = n4 >> 2;
            second = d4 >> 2;
        } else {
            first = (left + right) >> 1;
            second = (up + down) >> 1;
            extra = d4;
        }
        m[1] = s + first + second;
        m[2] = s;
        m[3] = first;
        m[4] = second;
        m[5] = extra;
        m[6] = 0;
        return;
    }
    const int n = n4 >> 2, d = d4 >> 2, hm = (left + right) >> 1, vm = (up + down) >> 1;
    m[1] = redBlue ? s + n + d : s + hm + vm;
    m[2] = redBlue ? n : hm;
    m[3] = redBlue ? d : vm;
    m[4] = redBlue ? n4 - d4 : hm - d;
    m[5] = redBlue ? s - n : vm - d;
    m[6] = redBlue ? 0 : d;
}

inline ushort nr_filter(read_only image2d_t src, int x, int y, bool sqrtPass, const int lim[6], int tests,
                        int dyFrom, int dyEnd)
{
    const bool redBlue = ((x ^ y) & 1) == 0;
    int p[7];
    nr_measures(src, x, y, redBlue, sqrtPass, p);
    long sum = 0;
    int count = 0;
    for (int dy = dyFrom; dy < dyEnd; dy += 2) {
        for (int dx = -NR_KERN; dx < (sqrtPass ? NR_KERN + 1 : NR_KERN); dx += 2) {
            int q[7];
            nr_measures(src, x + dx, y + dy, redBlue, sqrtPass, q);
            bool ok = true;
            for (int k = 0; k < tests; ++k)
                ok &= (int)abs(q[k + 1] - p[k + 1]) <= lim[k];
            sum += ok ? q[0] : 0;
            count += ok ? 1 : 0;
        }
    }
    return (ushort)(count >= 2 ? (int)(sum / count) : p[0]);
}
)CL"
R"CL(
inline bool nr_inner(int gx, int y, int width, int height, int reach)
{
    const int x = gx * 4;
    return x - reach >= 0 && x + 3 + reach < width && y - reach >= 0 && y + reach < height;
}

__kernel void denoiseCCD(sBnrGpuParams prm, __read_only image2d_t src, __write_only image2d_t dst, int width,
                         int height)
{
    const int gx = (int)get_global_id(0), y = (int)get_global_id(1);
    if (gx >= (width + 3) / 4 || y >= height)
        return;
    uint4 own = read_imageui(src, nr_texel, (int2)(gx, y));
    if (!nr_inner(gx, y, (width + 3) / 4 * 4, height, NR_KERN + 3)) {
        write_imageui(dst, (int2)(gx, y), own);
        return;
    }
    const int lumaThr = (int)prm.lumaThr;
    const int luma = nr_strict(lumaThr), channel = nr_strict((int)prm.channelThr);
    const int pattern = nr_strict((int)prm.patternThr), pattern2 = nr_strict((int)prm.patternThr2);
    const int extra = nr_strict((long)4 * lumaThr / 3);
    const int redBlue[6] = {luma, channel, pattern, pattern, NR_NO_LIMIT, NR_NO_LIMIT};
    const int green[6] = {luma, channel, pattern2, pattern2, extra, NR_NO_LIMIT};
    ushort out[4];
    for (int i = 0; i < 4; ++i) {
        const int x = gx * 4 + i;
        out[i] = nr_filter(src, x, y, false, ((x ^ y) & 1) == 0 ? redBlue : green, 5, 2 - NR_KERN, NR_KERN - 2);
    }
    write_imageui(dst, (int2)(gx, y), (uint4)(out[0], out[1], out[2], out[3]));
}

// The square-root pass with plain luma and the diagonal-green test on; every relative limit
// but the luma one at the CPU set-up's default.
__kernel void denoise(sBnrGpuParams prm, __read_only image2d_t src, __write_only image2d_t dst, int width,
                      int height)
{
    const int gx = (int)get_global_id(0), y = (int)get_global_id(1);
    if (gx >= (width + 3) / 4 || y >= height)
        return;
    uint4 own = read_imageui(src, nr_texel, (int2)(gx, y));
    if (!nr_inner(gx, y, (width + 3) / 4 * 4, height, NR_KERN + 3)) {
        write_imageui(dst, (int2)(gx, y), own);
        return;
    }
    const double rel = prm.lumaThr;
    ushort out[4];
    for (int i = 0; i < 4; ++i) {
        const int x = gx * 4 + i;
        const int site = ((y & 1) << 1) | (x & 1);
        const bool redBlue = site == 0 || site == 3;
        int p[7];
        nr_measures(src, x, y, redBlue, true, p);
        const int t = nr_trunc(sqrt((double)p[1]) * rel);
        const double firstRel = redBlue ? 0.5 : 1.0, secondRel = redBlue ? 0.5 : 1.0;
        const int diff = nr_inclusive(min(32767, max(2, nr_trunc(3.0 * t))));
        int lim[6];
        lim[0] = nr_inclusive(t);
        lim[1] = nr_inclusive(nr_trunc(firstRel * t));
        lim[2] = nr_inclusive(nr_trunc(secondRel * t));
        lim[3] = diff;
        lim[4] = diff;
        lim[5] = redBlue ? NR_NO_LIMIT : nr_inclusive(nr_trunc(0.5 * t));
        out[i] = nr_filter(src, x, y, true, lim, 6, -NR_KERN, NR_KERN + 1);
    }
    write_imageui(dst, (int2)(gx, y), (uint4)(out[0], out[1], out[2], out[3]));
}
)CL";

double Key(const char* name, double defaultValue)
{
    return IsDebugKeySet(name) ? CNoiseReduction::DebugValue(name, defaultValue) : defaultValue;
}

int32_t Trunc(double v)
{
    return CNoiseReduction::ClampToInt(v);
}

int32_t ClampThreshold(int32_t t)
{
    if (t > 8192)
        return 8192;
    return t <= 1 ? 2 : t;
}

int DenoiseEntry(MetalDevice& device, const uint16_t* src, uint16_t* dst, uint32_t width, uint32_t height,
                 const double* crop, const uint8_t* block, uint32_t kernelSize)
{
    sBnrGpuParams params;
    memcpy(&params, block, sizeof(params));
    const size_t dstStride = crop[2] > 0 ? size_t(std::round(crop[2])) : 0;
    return denoise(device, src, width, dst, dstStride, width, height, crop, params, int32_t(kernelSize)) ? 0 : -1;
}

}  // namespace

void RegisterBayerNrGpu()
{
    static std::once_flag once;
    std::call_once(once, [] {
        MetalDevice::registerLibrarySource("bayernr", kDenoiseSource);
        MetalDevice::denoiseSlot().Set(&DenoiseEntry);
    });
}

CBnrGpu::CBnrGpu(int32_t nfBias, int32_t blackOffset, bool largeKernelFix, double digitalGain, double analogGain,
                 double noiseLevel)
    : fDigitalGain(digitalGain),
      fAnalogGain(analogGain),
      fNfBias(nfBias),
      fNoiseLevel(noiseLevel),
      fBlackOffset(blackOffset),
      fLargeKernelFix(largeKernelFix)
{
    double level = 0;
    if (gDebugManager->LookupValue("LogNr", level))
        fLogLevel = Trunc(std::trunc(level));
    fVectorWidth = IsDebugKeySet("ocl2Ch") ? 2 : 4;
    fMaxRefLevel = 128.0;
    SetKernelSize(CNoiseReduction::CalcKernelSize(fNfBias, 16, fDigitalGain, fAnalogGain, fNoiseLevel));
    fLumaThr = fChannelThr = fPatternThr = fPatternThr2 = 0;
    fSensorGain = fAnalogGain * fDigitalGain;
    const double g = fSensorGain, b = double(fNfBias);
    if (b <= 0) {
        fScalingChannel = std::max(0.1, (b * 2 + 100) / 100);
        fScalingAverages = std::max(0.1, (b * (18 / (g + 2)) + 100) / 100);
    } else {
        const double e = 50 / (g + 4);
        fScalingChannel = std::max(0.1, (b * std::max(2.0, e) + 100) / 100);
        fScalingAverages = std::max(0.1, (b * std::max(1.66, e) + 100) / 100);
    }
}

void CBnrGpu::SetKernelSize(int32_t n)
{
    fKernSize = uint64_t(std::max(0, n));
    double forced = 0;
    if (IsDebugKeySet("KernSize") && gDebugManager->LookupValue("KernSize", forced))
        fKernSize = forced > 0 ? uint64_t(forced) : 0;
    fMarginX = fMarginY = int64_t(fKernSize) + fVectorWidth;
}

bool CBnrGpu::SetImageSize(int32_t widthInVectors, int32_t height)
{
    fInnerWidth = widthInVectors - 2 * int32_t(fMarginX / fVectorWidth);
    fInnerHeight = height - 2 * int32_t(fMarginY);
    return true;
}

CXRect CBnrGpu::AddRightPadding(CXRect& rect)
{
    const int32_t rem = (rect.right - rect.left) % fVectorWidth;
    if (rem != 0) {
        const int32_t pad = fVectorWidth - rem;
        rect.right += pad;
        if (fLogLevel >= 9)
            gDebugManager->Log("CBnrGpu::AddRightPadding(%d %d %d %d) -> %d", rect.left, rect.top, rect.right,
                               rect.bottom, pad);
    }
    return rect;
}

CXRect CBnrGpu::GetSourceRect(const CXRect& dstRect, const CXRect& reference)
{
    CXRect r = dstRect;
    r.left -= int32_t(fMarginX);
    r.right += int32_t(fMarginX);
    r.top -= int32_t(fMarginY);
    r.bottom += int32_t(fMarginY);
    if (((r.left + reference.left) & 1) != 0)
        r.left -= 1;
    if (((r.top + reference.top) & 1) != 0)
        r.top -= 1;
    return AddRightPadding(r);
}

bool CBnrGpu::Init1P(double biasScale)
{
    fMaxRefLevel = 128.0;
    const double a = fScalingAverages, nl = fNoiseLevel;
    const double p = std::min(32.0, biasScale * fNfBias);
    const double chn = std::min(8192.0, std::pow(kSqrt2, p));
    const double pat = std::min(32.0, std::pow(kRoot4Of2, p));
    const double lum = std::min(32.0, std::pow(kRoot16Of2, p));
    const double igp = fNfBias * 0.3 / 10 + 1;
    fScalingChannel *= chn;
    fPatternScaling = pat * a;
    fPattern2Scaling = pat * (a * kSqrt2);
    if (fLogLevel >= 3)
        gDebugManager->Log("biasContribLum=%g igpNfBiasFactor=%g biasContribChn=%g biasContribPat=%g", lum, igp, chn,
                           pat);
    fScalingAverages = (IsDebugKeySet("UseigpNfBiasFactor") ? igp : lum) * a;
    fPatternThr = ClampThreshold(Trunc(fPatternScaling * (1.1 * nl)));
    fPatternThr2 = ClampThreshold(Trunc((1.1 * nl) * fPattern2Scaling));
    fChannelThr = ClampThreshold(Trunc((3.0 * nl) * fScalingChannel));
    fLumaThr = std::min(8192, Trunc(fScalingAverages * ((nl * 0.9) * 3.0)));
    if (fLargeKernelFix && fKernSize >= 17) {
        const double h = std::min(16.0, fSensorGain) * -0.0625 + 1, l = 1 - h;
        auto fix = [&](double k, int32_t t) { return Trunc((k * l) * t + h * t); };
        fLumaThr = fix(0.7142857142857143, fLumaThr);
        fChannelThr = fix(1.6129032258064515, fChannelThr);
        fPatternThr = fix(1.4545454545454546, fPatternThr);
        fPatternThr2 = fix(1.5483870967741935, fPatternThr2);
    } else if (fLogLevel >= 3) {
        gDebugManager->Log("BLargeKernelFix=%d KernSize=%d", fLargeKernelFix ? 1 : 0, int32_t(fKernSize));
    }
    if (!IsDebugKeySet("OclCcdMimicRef")) {
        double m = 0;
        fLumaThr = gDebugManager->LookupValue("OclSimdLumfact", m) ? Trunc((fLumaThr * 1.2) * m)
                                                                  : Trunc(fLumaThr * 1.2);
    }
    double f = 0;
    if (gDebugManager->LookupValue("NRThrFact", f)) {
        fLumaThr = Trunc(fLumaThr * f);
        fChannelThr = Trunc(fChannelThr * f);
        fPatternThr = Trunc(fPatternThr * f);
        fPatternThr2 = Trunc(fPatternThr2 * f);
    }
    if (gDebugManager->LookupValue("OCLChanFact", f))
        fChannelThr = Trunc(f * fChannelThr);
    if (gDebugManager->LookupValue("OCLPatFact", f))
        fPatternThr = Trunc(f * fChannelThr);
    if (gDebugManager->LookupValue("OCLPat2Fact", f))
        fPatternThr2 = Trunc(f * fChannelThr);
    if (fLogLevel >= 2)
        gDebugManager->Log("NoiseLevel=%g KernSize=%d LumaThr=%d ChannelThr=%d PatternThr=%d PatternThr2=%d",
                           fNoiseLevel, int32_t(fKernSize), fLumaThr, fChannelThr, fPatternThr, fPatternThr2);
    return true;
}

bool CBnrGpu::Init2PSqrt(double isoBias)
{
    const double finalBias = fNfBias + isoBias;
    const double biasContribLum = std::pow(kRoot4Of2, finalBias);
    const double alpha = Key("alpha_noiselev", 2.9);
    double refLevel = fNoiseLevel * alpha;
    fMaxRefLevel = Key("NRmaxrefLevel", fMaxRefLevel);
    if (refLevel > fMaxRefLevel) {
        if (fLogLevel >= 3)
            gDebugManager->Log("CBnrGpu Init2PSqrt refLevel=%g maxrefLevel=%g alpha_noiselev=%g", refLevel,
                               fMaxRefLevel, alpha);
        refLevel = fMaxRefLevel;
    } else if (fLogLevel >= 3) {
        gDebugManager->Log("CBnrGpu Init2PSqrt refLevel=%g maxrefLevel=%g", refLevel, fMaxRefLevel);
    }
    const double lumThrMult = Key("NRlumThrMult", 32);
    const double sqrtLumFact = Key("NrsqrtLumFact", 64);
    fLumaRelThr = Key("NRLumaRelThr", refLevel * (lumThrMult * biasContribLum) * (1.0 / 65536) * sqrtLumFact);
    fGrGrAtRedRelThr = Key("NRGrGrAtRedRelThr", 0.5);
    fRdRdAtGreenRelThr = Key("NRRdRdAtGreenRelThr", 1.0);
    if (fLogLevel >= 2)
        gDebugManager->Log("CBnrGpu Init2PSqrt LumaSqt=%g Ptrn=%g Pt2=%g Kern=%d finalBias=%g biasContribLum=%g",
                           fLumaRelThr, fGrGrAtRedRelThr, fRdRdAtGreenRelThr, int32_t(fKernSize), finalBias,
                           biasContribLum);
    return true;
}

sBnrGpuParams CBnrGpu::GetParams() const
{
    sBnrGpuParams p;
    p.blackOffset = fBlackOffset;
    if (fUseSqrt) {
        p.lumaThr = float(fLumaRelThr);
        p.channelThr = p.patternThr = p.patternThr2 = -1.0f;
    } else {
        p.lumaThr = float(fLumaThr);
        p.channelThr = float(fChannelThr);
        p.patternThr = float(fPatternThr);
        p.patternThr2 = float(fPatternThr2);
    }
    return p;
}

bool CBayerNoiseReductionMetal::IsAvailable()
{
    return UseMetalProcessing();
}

int32_t CBayerNoiseReductionMetal::Run(const uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                                       const CXRect& dstRect, int32_t dstStride)
{
    if (!src || !dst || srcRect.IsEmpty() || dstRect.IsEmpty() || !srcRect.Contains(dstRect) ||
        srcRect.GetWidth() > srcStride || dstRect.GetWidth() > dstStride) {
        gDebugManager->Log("CBayerNoiseReductionMetal::Run(): refused source (%d %d %d %d) at %d, destination "
                           "(%d %d %d %d) at %d",
                           srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, srcStride, dstRect.left,
                           dstRect.top, dstRect.right, dstRect.bottom, dstStride);
        return 0;
    }
    SetImageSize(srcRect.GetWidth() / 4, srcRect.GetHeight());
    const double crop[4] = {double(dstRect.left - srcRect.left), double(dstRect.top - srcRect.top),
                            double(dstRect.GetWidth()), double(dstRect.GetHeight())};
    return denoise(src, size_t(srcStride), dst, size_t(dstStride), uint32_t(srcRect.GetWidth()),
                   uint32_t(srcRect.GetHeight()), crop, GetParams(), int32_t(fKernSize))
               ? 1
               : 0;
}

bool denoise(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
             uint32_t width, uint32_t height, const double crop[4], const sBnrGpuParams& params, int32_t kernelSize)
{
    RegisterBayerNrGpu();
    sMetalSampleJob job;
    job.kernel = params.channelThr >= 0 ? "denoiseCCD" : "denoise";
    job.constants = {kernelSize};
    job.block = &params;
    job.blockSize = sizeof(params);
    job.src = src;
    job.srcStride = srcStride;
    job.width = width;
    job.height = height;
    job.dst = dst;
    job.dstStride = dstStride;
    for (int i = 0; i < 4; ++i)
        job.crop[i] = crop[i];
    job.label = "Metal denoise";
    return device.runSampleKernel(job);
}

bool denoise(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width, uint32_t height,
             const double crop[4], const sBnrGpuParams& params, int32_t kernelSize)
{
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    if (!lease) {
        gDebugManager->Log("denoise(): no GPU device");
        return false;
    }
    return denoise(*lease, src, srcStride, dst, dstStride, width, height, crop, params, kernelSize);
}

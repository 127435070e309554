/*
 * Works out noise-filter thresholds on the CPU and has a pair of GPU kernels apply them to a
 * 16-bit Bayer mosaic. The CBnrGpu constructor turns gains, bias and noise level into a kernel
 * size, margins and scalings; Init1P or Init2PSqrt makes thresholds of them, and GetParams packs
 * these into the block the kernels read. GetSourceRect tells how much source a destination needs,
 * so it belongs after the last change of kernel size. Run checks the rectangles and passes the
 * block on to denoise, which tells the two passes apart by the sign of channelThr. Callers with a
 * finished block of their own come in through DenoiseEntry, which RegisterBayerNrGpu puts into the
 * device's denoise slot.
 */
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

// These three are 2 to the power 1/2, 1/4 and 1/16, used as bases of powers of the bias: a factor
// built on them doubles with every 2, 4 or 16 steps of bias.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kRoot4Of2 = 1.189207115002721;
constexpr double kRoot16Of2 = 1.0442737824274138;

// Both passes of the CPU object's scalar loops, in two kernels each. The measures pre-pass
// works out every sample's measures from its neighbourhood once into planes of a scratch
// buffer; the window kernel then tests, for each output, the measures of the same-site
// samples of its window (offsets of 2) against the centre's, and takes the mean of the
// accepted samples (the sample itself when fewer than two pass). The kernel size is the
// build constant LG_FC0. Texels whose window leaves the texture keep their input.
//
// The planes: for row y, plane k and column parity p, the samples x = 2i + p at
// planes[((y * planes + k) * 2 + p) * pitch + i], pitch = two per texel. Consecutive samples
// of one parity are one vector load, and such a vector holds one site of consecutive quads.
// A window thread takes eight texels of a row (32 samples) and tests them as two vectors of
// sixteen, one per site of the row, each against one window sample at a time; integer
// measures and sums as on the CPU, so the results match it bit for bit. The window sums do
// not roll from one output to the next: which samples pass depends on each centre.
const char* const kDenoiseSource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#ifndef LG_FC0
#define LG_FC0 16
#endif
#define NR_KERN LG_FC0
#define NR_NO_LIMIT 2147483647
// No measure differs from another by 2^20 or more: a limit from there on passes everything.
#define NR_WIDE (1 << 20)
// The first pass's planes: luma, sample, the two means, the diagonal sum; the square-root
// pass's: sample, luma and its five tested quantities.
#define NR_CCD_PLANES 5
#define NR_SQRT_PLANES 7
// The helpers take the pass's shape as arguments; inlined, the shape is constant and the
// test loops unroll with their limits in registers.
#define NR_INLINE inline __attribute__((always_inline))

// The window kernels test NR_LANES centres of one site at once: NR_LANES / 2 texels of a row.
#define NR_LANES 16
#define NR_CAT2(a, b) a##b
#define NR_CAT(a, b) NR_CAT2(a, b)
#define NR_VEC(t) NR_CAT(t, NR_LANES)
typedef NR_VEC(int) nr_int;
typedef NR_VEC(uint) nr_uint;
typedef NR_VEC(double) nr_double;
#define nr_load NR_VEC(vload)
#define nr_store NR_VEC(vstore)
#define nr_to_double NR_VEC(convert_double)
#define nr_to_uint NR_VEC(convert_uint)
#define nr_trunc_sat(v) NR_CAT(NR_VEC(convert_int), _sat_rtz)(v)
// A window sum of up to (NR_KERN + 1)^2 samples of 16 bits.
#if NR_KERN > 200
typedef NR_VEC(ulong) nr_sum;
#define NR_WIDEN(v) NR_VEC(convert_ulong)(v)
#else
typedef nr_uint nr_sum;
#define NR_WIDEN(v) (v)
#endif

typedef struct {
    int blackOffset;
    float lumaThr;
    float channelThr;
    float patternThr;
    float patternThr2;
} sBnrGpuParams;

__constant sampler_t nr_texel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

inline int nr_strict(long thr) { return (int)clamp(thr - 1, -1L, (long)NR_NO_LIMIT); }
inline nr_int nr_inclusive_v(nr_int thr) { return max(thr, (nr_int)(-1)); }

inline bool nr_inner(int gx, int y, int width, int height, int reach)
{
    const int x = gx * 4;
    return x - reach >= 0 && x + 3 + reach < width && y - reach >= 0 && y + reach < height;
}

// Where plane k of sample (x, y) is.
inline size_t nr_at(int planes, int pitch, int k, int x, int y)
{
    return ((size_t)(y * planes + k) * 2 + (x & 1)) * (size_t)pitch + (size_t)(x >> 1);
}

// The measures of the 16 samples x0 .. x0 + 15 of row y (four texels from texel x0 / 4),
// as the CPU works them out; the sample's own site decides which.
NR_INLINE void nr_fill(read_only image2d_t src, __global int* planes, int width, int y, bool sqrtPass)
{
    const int gx0 = (int)get_global_id(0) * 4;
    const int texels = (width + 3) / 4, pitch = texels * 2;
    if (gx0 >= texels)
        return;
    // Rows y - 1 .. y + 1, texels gx0 - 1 .. gx0 + 4: samples x0 - 4 .. x0 + 19 at [r][x - x0 + 4].
    int v[3][24];
    for (int r = 0; r < 3; ++r)
        for (int t = 0; t < 6; ++t) {
            const uint4 q = read_imageui(src, nr_texel, (int2)(gx0 - 1 + t, y - 1 + r));
            v[r][4 * t] = (int)q.x;
            v[r][4 * t + 1] = (int)q.y;
            v[r][4 * t + 2] = (int)q.z;
            v[r][4 * t + 3] = (int)q.w;
        }
    const int np = sqrtPass ? NR_SQRT_PLANES : NR_CCD_PLANES;
    // Sample j of the 16 at m[k][j & 1][j >> 1]: each plane's eight samples of a parity are
    // one vector store.
    int m[NR_SQRT_PLANES][2][8];
#pragma unroll
    for (int j = 0; j < 16; ++j) {
        const int c = j + 4, p = j & 1, i = j >> 1;
        const bool redBlue = ((j ^ y) & 1) == 0;
        const int s = v[1][c], up = v[0][c], down = v[2][c], left = v[1][c - 1], right = v[1][c + 1];
        const int d4 = v[0][c - 1] + v[0][c + 1] + v[2][c - 1] + v[2][c + 1];
        const int n4 = up + down + left + right;
        if (!sqrtPass) {
            const int first = redBlue ? n4 >> 2 : (left + right) >> 1;
            const int second = redBlue ? d4 >> 2 : (up + down) >> 1;
            m[0][p][i] = s + first + second;
            m[1][p][i] = s;
            m[2][p][i] = first;
            m[3][p][i] = second;
            m[4][p][i] = redBlue ? 0 : d4;
        } else {
            const int n = n4 >> 2, d = d4 >> 2, hm = (left + right) >> 1, vm = (up + down) >> 1;
            m[0][p][i] = s;
            m[1][p][i] = redBlue ? s + n + d : s + hm + vm;
            m[2][p][i] = redBlue ? n : hm;
            m[3][p][i] = redBlue ? d : vm;
            m[4][p][i] = redBlue ? n4 - d4 : hm - d;
            m[5][p][i] = redBlue ? s - n : vm - d;
            m[6][p][i] = redBlue ? 0 : d;
        }
    }
    const int x0 = gx0 * 4, samples = min(16, (texels - gx0) * 4);
    for (int k = 0; k < np; ++k)
        for (int p = 0; p < 2; ++p) {
            __global int* at = planes + nr_at(np, pitch, k, x0 + p, y);
            if (samples == 16)
                vstore8(vload8(0, m[k][p]), 0, at);
            else
                for (int i = 0; 2 * i + p < samples; ++i)
                    at[i] = m[k][p][i];
        }
}

__kernel void denoiseCCDMeasures(sBnrGpuParams prm, __read_only image2d_t src, __global int* planes, int width,
                                 int height)
{
    if ((int)get_global_id(1) < height)
        nr_fill(src, planes, width, (int)get_global_id(1), false);
}

__kernel void denoiseMeasures(sBnrGpuParams prm, __read_only image2d_t src, __global int* planes, int width,
                              int height)
{
    if ((int)get_global_id(1) < height)
        nr_fill(src, planes, width, (int)get_global_id(1), true);
}
)CL"
R"CL(
// One window sample of NR_LANES centres: the tests of planes first .. first + tests - 1,
// each |q - p| <= limit written as (unsigned)(q + off) <= span with off = limit - p and
// span = 2 limit (a lane with a negative limit gets off 2^30, span 0: it never passes); an
// accepted sample adds the value plane to the sum and one to the count.
NR_INLINE void nr_test_v(__global const int* q, size_t planeStep, int first, int tests, int value,
                         const nr_int* off, const nr_uint* span, nr_sum* sum, nr_int* count)
{
    nr_int ok = (nr_int)(-1);
#pragma unroll
    for (int k = 0; k < tests; ++k)
        ok &= NR_VEC(as_uint)(nr_load(0, q + (size_t)(first + k) * planeStep) + off[k]) <= span[k];
    *sum += NR_WIDEN(NR_VEC(as_uint)(nr_load(0, q + (size_t)value * planeStep) & ok));
    *count -= ok;
}

// The inclusive limits of a pass for NR_LANES centres of one site, from their luma (the
// square-root pass) or from the block alone (the first pass).
NR_INLINE void nr_limits_v(sBnrGpuParams prm, bool sqrtPass, bool redBlue, nr_int luma, nr_int* lim)
{
    if (!sqrtPass) {
        const int lumaThr = (int)prm.lumaThr;
        lim[0] = (nr_int)nr_strict(lumaThr);
        lim[1] = (nr_int)nr_strict((int)prm.channelThr);
        lim[2] = lim[3] = (nr_int)nr_strict((int)(redBlue ? prm.patternThr : prm.patternThr2));
        lim[4] = (nr_int)(redBlue ? NR_NO_LIMIT : nr_strict((long)4 * lumaThr / 3));
        lim[5] = (nr_int)NR_NO_LIMIT;
        return;
    }
    // Plain luma and the diagonal-green test on; every relative limit but the luma one at the
    // CPU set-up's default. The conversions truncate, saturate and take NaN to 0, as on the CPU.
    const double rel = prm.lumaThr, sideRel = redBlue ? 0.5 : 1.0;
    const nr_int t = nr_trunc_sat(sqrt(nr_to_double(luma)) * rel);
    const nr_double td = nr_to_double(t);
    lim[0] = nr_inclusive_v(t);
    lim[1] = lim[2] = nr_inclusive_v(nr_trunc_sat(sideRel * td));
    lim[3] = lim[4] = nr_inclusive_v(min((nr_int)32767, max((nr_int)2, nr_trunc_sat(3.0 * td))));
    lim[5] = redBlue ? (nr_int)NR_NO_LIMIT : nr_inclusive_v(nr_trunc_sat(0.5 * td));
}

// The window of the NR_LANES samples of parity p from x0 on in row y: rows dyFrom .. < dyEnd,
// columns dxFrom .. < dxEnd, both in steps of 2.
NR_INLINE nr_uint nr_window_v(sBnrGpuParams prm, bool sqrtPass, __global const int* planes, int np, int pitch,
                              int x0, int y, int p, bool redBlue, int first, int tests, int value, int dyFrom,
                              int dyEnd, int dxFrom, int dxEnd)
{
    const size_t planeStep = 2 * (size_t)pitch;
    nr_int centre[6], lim[6], off[6];
    nr_uint span[6];
#pragma unroll
    for (int k = 0; k < tests; ++k)
        centre[k] = nr_load(0, planes + nr_at(np, pitch, first + k, x0 + p, y));
    nr_limits_v(prm, sqrtPass, redBlue, centre[0], lim);
#pragma unroll
    for (int k = 0; k < tests; ++k) {
        const nr_int l = min(lim[k], (nr_int)NR_WIDE);
        const nr_int never = l < 0;
        off[k] = select(l - centre[k], (nr_int)(1 << 30), never);
        span[k] = NR_VEC(as_uint)(select(2 * l, (nr_int)0, never));
    }
    nr_sum sum = (nr_sum)(0);
    nr_int count = (nr_int)(0);
    for (int dy = dyFrom; dy < dyEnd; dy += 2)
        for (int dx = dxFrom; dx < dxEnd; dx += 2)
            nr_test_v(planes + nr_at(np, pitch, 0, x0 + p + dx, y + dy), planeStep, first, tests, value, off, span,
                      &sum, &count);
    const nr_uint own = NR_VEC(as_uint)(nr_load(0, planes + nr_at(np, pitch, value, x0 + p, y)));
    const nr_uint mean = nr_to_uint(sum / NR_WIDEN(NR_VEC(as_uint)(max(count, (nr_int)1))));
    return select(own, mean, count >= 2);
}

// The same for one sample, for the threads whose eight texels are not all inner.
NR_INLINE ushort nr_window1(sBnrGpuParams prm, bool sqrtPass, __global const int* planes, int np, int pitch,
                            int x, int y, bool redBlue, int first, int tests, int value, int dyFrom, int dyEnd,
                            int dxFrom, int dxEnd)
{
    nr_int limv[6];
    nr_limits_v(prm, sqrtPass, redBlue, (nr_int)planes[nr_at(np, pitch, first, x, y)], limv);
    long sum = 0;
    int count = 0;
    for (int dy = dyFrom; dy < dyEnd; dy += 2)
        for (int dx = dxFrom; dx < dxEnd; dx += 2) {
            bool ok = true;
            for (int k = 0; k < tests; ++k)
                ok &= (int)abs(planes[nr_at(np, pitch, first + k, x + dx, y + dy)] -
                               planes[nr_at(np, pitch, first + k, x, y)]) <= limv[k].s0;
            sum += ok ? planes[nr_at(np, pitch, value, x + dx, y + dy)] : 0;
            count += ok ? 1 : 0;
        }
    return (ushort)(count >= 2 ? (int)(sum / count) : planes[nr_at(np, pitch, value, x, y)]);
}
)CL"
R"CL(
// NR_LANES / 2 texels of one row: two vectors of NR_LANES samples, one per site of the row,
// or sample by sample when not all of the texels are inner.
NR_INLINE void nr_texels(sBnrGpuParams prm, bool sqrtPass, read_only image2d_t src, __write_only image2d_t dst,
                         __global const int* planes, int width, int height)
{
    const int gx0 = (int)get_global_id(0) * (NR_LANES / 2), y = (int)get_global_id(1);
    const int texels = (width + 3) / 4, pitch = texels * 2;
    if (gx0 >= texels || y >= height)
        return;
    const int np = sqrtPass ? NR_SQRT_PLANES : NR_CCD_PLANES, first = sqrtPass ? 1 : 0, value = sqrtPass ? 0 : 1;
    // The red and blue sites skip the last test, the greens' own (their limit is off).
    const int tests = sqrtPass ? 6 : 5;
    const int dyFrom = sqrtPass ? -NR_KERN : 2 - NR_KERN, dyEnd = sqrtPass ? NR_KERN + 1 : NR_KERN - 2;
    const int dxFrom = -NR_KERN, dxEnd = sqrtPass ? NR_KERN + 1 : NR_KERN;
    const int reach = NR_KERN + 3, padded = texels * 4;
    const int count = min(NR_LANES / 2, texels - gx0);
    // The column parity of the row's red or blue samples.
    const int rb = y & 1;
    if (count == NR_LANES / 2 && nr_inner(gx0, y, padded, height, reach) &&
        nr_inner(gx0 + count - 1, y, padded, height, reach)) {
        const int x0 = gx0 * 4;
        const nr_uint a = nr_window_v(prm, sqrtPass, planes, np, pitch, x0, y, rb, true, first, tests - 1, value,
                                      dyFrom, dyEnd, dxFrom, dxEnd);
        const nr_uint b = nr_window_v(prm, sqrtPass, planes, np, pitch, x0, y, rb ^ 1, false, first, tests, value,
                                      dyFrom, dyEnd, dxFrom, dxEnd);
        uint even[NR_LANES], odd[NR_LANES];
        nr_store(rb == 0 ? a : b, 0, even);
        nr_store(rb == 0 ? b : a, 0, odd);
        for (int t = 0; t < NR_LANES / 2; ++t)
            write_imageui(dst, (int2)(gx0 + t, y),
                          (uint4)(even[2 * t], odd[2 * t], even[2 * t + 1], odd[2 * t + 1]));
        return;
    }
    for (int t = 0; t < count; ++t) {
        const int gx = gx0 + t;
        uint4 own = read_imageui(src, nr_texel, (int2)(gx, y));
        if (nr_inner(gx, y, padded, height, reach)) {
            ushort out[4];
            for (int i = 0; i < 4; ++i) {
                const int x = gx * 4 + i;
                const bool redBlue = (x & 1) == rb;
                out[i] = nr_window1(prm, sqrtPass, planes, np, pitch, x, y, redBlue, first,
                                    redBlue ? tests - 1 : tests, value, dyFrom, dyEnd, dxFrom, dxEnd);
            }
            own = (uint4)(out[0], out[1], out[2], out[3]);
        }
        write_imageui(dst, (int2)(gx, y), own);
    }
}

__kernel void denoiseCCD(sBnrGpuParams prm, __read_only image2d_t src, __write_only image2d_t dst, int width,
                         int height, __global const int* planes)
{
    nr_texels(prm, false, src, dst, planes, width, height);
}

__kernel void denoise(sBnrGpuParams prm, __read_only image2d_t src, __write_only image2d_t dst, int width,
                      int height, __global const int* planes)
{
    nr_texels(prm, true, src, dst, planes, width, height);
}
)CL";

// Texels per thread of the window kernels (NR_LANES / 2: one vector per site of a row) and of
// their measures pre-passes.
constexpr uint32_t kDenoiseTexelsPerThread = 8;
// Has to match nr_fill, which multiplies its column id by 4 and fills 16 samples. With another
// value here, threads would leave out texels or work past the row's end, and the window kernels
// would test measures that nobody wrote.
constexpr uint32_t kMeasuresTexelsPerThread = 4;
// Planes of 32-bit measures per sample: the first pass's and the square-root pass's.
constexpr size_t kCcdPlanes = 5;
// Must stay equal to NR_SQRT_PLANES in the kernel source, as kCcdPlanes must to NR_CCD_PLANES: the
// scratch buffer is sized from these constants but indexed with the kernel's.
constexpr size_t kSqrtPlanes = 7;

// Gives the default unless the debug key is set, so a set key replaces the whole computed value
// rather than scaling it.
double Key(const char* name, double defaultValue)
{
    return IsDebugKeySet(name) ? CNoiseReduction::DebugValue(name, defaultValue) : defaultValue;
}

// The thresholds go through CNoiseReduction's own conversion, so that they round as that class
// does. Fractions are lost at each step, which makes the order of successive scalings matter.
int32_t Trunc(double v)
{
    return CNoiseReduction::ClampToInt(v);
}

// Keeps a first-pass threshold within 2 to 8192: 9000 becomes 8192, 0 becomes 2 and 5 stays. The
// kernels test strictly below the threshold, so the floor of 2 still accepts a difference of 1,
// where a threshold of 1 would accept equal values alone.
int32_t ClampThreshold(int32_t t)
{
    if (t > 8192)
        return 8192;
    return t <= 1 ? 2 : t;
}

// Adapter from the slot's plain signature to denoise, turning its bool into 0 for success and -1
// for failure. The source rows are taken as packed, with a stride equal to the width, and crop
// must hold four values: left, top, width and height.
int DenoiseEntry(MetalDevice& device, const uint16_t* src, uint16_t* dst, uint32_t width, uint32_t height,
                 const double* crop, const uint8_t* block, uint32_t kernelSize)
{
    // The block arrives as bytes with no promise of alignment, so it is copied into a real struct
    // instead of being cast. It must hold at least sizeof(sBnrGpuParams) bytes laid out exactly
    // like that struct.
    sBnrGpuParams params;
    memcpy(&params, block, sizeof(params));
    // The destination rows are packed too: the stride is the crop width rounded to whole samples,
    // so a crop width of 100.0 gives 100. A width of zero or less gives 0, which also keeps a
    // negative value from being converted to an unsigned type.
    const size_t dstStride = crop[2] > 0 ? size_t(std::round(crop[2])) : 0;
    return denoise(device, src, width, dst, dstStride, width, height, crop, params, int32_t(kernelSize)) ? 0 : -1;
}

}  // namespace

// May be called any number of times and from several threads: call_once lets one caller register
// while others wait until it is done. The device overload of denoise calls it before building its
// job, but code that goes through the denoise slot needs it to have run earlier.
void RegisterBayerNrGpu()
{
    static std::once_flag once;
    std::call_once(once, [] {
        MetalDevice::registerLibrarySource("bayernr", kDenoiseSource);
        MetalDevice::denoiseSlot().Set(&DenoiseEntry);
    });
}

// Leaves the object with a kernel size, margins and scalings but no thresholds. The vector width
// has to be set before SetKernelSize, which adds it to the margins, and the sensor gain before the
// scalings that divide by it.
CBnrGpu::CBnrGpu(int32_t nfBias, int32_t blackOffset, bool largeKernelFix, double digitalGain, double analogGain,
                 double noiseLevel)
    : fDigitalGain(digitalGain),
      fAnalogGain(analogGain),
      fNfBias(nfBias),
      fNoiseLevel(noiseLevel),
      fBlackOffset(blackOffset),
      fLargeKernelFix(largeKernelFix)
{
    // The key's value is cut to a whole level, 2.7 to 2. Without the key the log level keeps its
    // initial value.
    double level = 0;
    if (gDebugManager->LookupValue("LogNr", level))
        fLogLevel = Trunc(std::trunc(level));
    fVectorWidth = IsDebugKeySet("ocl2Ch") ? 2 : 4;
    fMaxRefLevel = 128.0;
    SetKernelSize(CNoiseReduction::CalcKernelSize(fNfBias, 16, fDigitalGain, fAnalogGain, fNoiseLevel));
    // Zero thresholds accept nothing, not even the centre itself, so a first pass run before
    // Init1P would hand back its input.
    fLumaThr = fChannelThr = fPatternThr = fPatternThr2 = 0;
    fSensorGain = fAnalogGain * fDigitalGain;
    // Turns the bias into percentages around 100, never below 0.1. For a bias of zero or less, a
    // higher gain weakens its effect on the averages: bias -10 at gain 1 gives 0.8 for the channel
    // and 1 - 10 * 6 / 100 = 0.4 for the averages.
    const double g = fSensorGain, b = double(fNfBias);
    if (b <= 0) {
        fScalingChannel = std::max(0.1, (b * 2 + 100) / 100);
        fScalingAverages = std::max(0.1, (b * (18 / (g + 2)) + 100) / 100);
    } else {
        // For a positive bias the percent per step falls as the gain rises, down to 2 for the
        // channel (from gain 21 on) and 1.66 for the averages. At gain 1 it is 50 / 5 = 10, so a
        // bias of 10 doubles both scalings.
        const double e = 50 / (g + 4);
        fScalingChannel = std::max(0.1, (b * std::max(2.0, e) + 100) / 100);
        fScalingAverages = std::max(0.1, (b * std::max(1.66, e) + 100) / 100);
    }
}

// Sets the kernel size and the margins that follow from it; a negative size counts as 0. Source
// rectangles worked out before the call no longer fit the new margins.
void CBnrGpu::SetKernelSize(int32_t n)
{
    fKernSize = uint64_t(std::max(0, n));
    double forced = 0;
    // The debug key wins over whatever size the caller passed, including the one the constructor
    // calculates. A forced value of zero or less gives size 0.
    if (IsDebugKeySet("KernSize") && gDebugManager->LookupValue("KernSize", forced))
        fKernSize = forced > 0 ? uint64_t(forced) : 0;
    // Kernel size 16 with vectors of 4 gives margins of 20. The window kernels need 16 + 3 = 19
    // samples around a texel and copy the input where they are not there, so smaller margins would
    // leave unfiltered samples along the destination's edges.
    fMarginX = fMarginY = int64_t(fKernSize) + fVectorWidth;
}

// Works out the area left inside the margins, the width in vectors and the height in rows. With
// margins of 20 and vectors of 4, 100 vectors by 400 rows leave 100 - 2 * 5 = 90 by 400 - 40 =
// 360. The results are not clamped, so an image smaller than its margins gives negative sizes.
bool CBnrGpu::SetImageSize(int32_t widthInVectors, int32_t height)
{
    fInnerWidth = widthInVectors - 2 * int32_t(fMarginX / fVectorWidth);
    fInnerHeight = height - 2 * int32_t(fMarginY);
    return true;
}

// Widens the rectangle to whole vectors by moving its right edge, as the left one carries the
// Bayer phase. A width of 41 with vectors of 4 has a remainder of 1 and grows by 3 to 44. The
// caller's rectangle is changed as well as returned.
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

// Grows the destination by the margins, then moves left and top outward by one where needed to
// make their sums with the reference origin even. The result is not clipped to an image, so its
// coordinates may be negative.
CXRect CBnrGpu::GetSourceRect(const CXRect& dstRect, const CXRect& reference)
{
    CXRect r = dstRect;
    r.left -= int32_t(fMarginX);
    r.right += int32_t(fMarginX);
    r.top -= int32_t(fMarginY);
    r.bottom += int32_t(fMarginY);
    // The kernels take the sample at column 0, row 0 of the source as red or blue, so a start one
    // column or one row off would swap the greens with the other sites. Moving outward keeps the
    // full margin. With margin 20 and reference left 1, a destination from 100 starts at 80, and
    // 80 + 1 is odd, so it becomes 79.
    if (((r.left + reference.left) & 1) != 0)
        r.left -= 1;
    if (((r.top + reference.top) & 1) != 0)
        r.top -= 1;
    // Padding comes last because the phase step changes the width: 79 to 220 is 141 wide and is
    // padded to 144, ending at 223.
    return AddRightPadding(r);
}

// Derives the four first-pass thresholds from noise level, bias and scalings. It multiplies
// fScalingChannel and fScalingAverages in place, so it is meant to run once per object: a second
// call would start from values already scaled. At bias 0 every factor is 1, and a noise level of
// 10 gives pattern thresholds of 11 and 15, channel 30 and luma 27, which is then widened to 32.
bool CBnrGpu::Init1P(double biasScale)
{
    fMaxRefLevel = 128.0;
    // The averages scaling is kept in a local because the member is overwritten further down,
    // while the pattern scalings need the value from before.
    const double a = fScalingAverages, nl = fNoiseLevel;
    // The exponent is capped at 32 but has no lower limit, so a negative bias gives factors below
    // 1. For p = 4 the factors are 4 for the channel, 2 for the patterns and about 1.19 for luma.
    // The channel factor meets its cap of 8192 at p = 26 and the pattern factor its 32 at p = 20.
    const double p = std::min(32.0, biasScale * fNfBias);
    const double chn = std::min(8192.0, std::pow(kSqrt2, p));
    const double pat = std::min(32.0, std::pow(kRoot4Of2, p));
    const double lum = std::min(32.0, std::pow(kRoot16Of2, p));
    const double igp = fNfBias * 0.3 / 10 + 1;
    fScalingChannel *= chn;
    fPatternScaling = pat * a;
    // The second pattern threshold serves the green sites, whose neighbour means take two samples
    // instead of the four at red and blue. With equal, independent noise such a mean varies by a
    // factor of the square root of 2 more, and the threshold is wider by the same factor.
    fPattern2Scaling = pat * (a * kSqrt2);
    if (fLogLevel >= 3)
        gDebugManager->Log("biasContribLum=%g igpNfBiasFactor=%g biasContribChn=%g biasContribPat=%g", lum, igp, chn,
                           pat);
    // The debug key swaps the exponential luma factor for a linear one, which is 1.3 at a bias of
    // 10.
    fScalingAverages = (IsDebugKeySet("UseigpNfBiasFactor") ? igp : lum) * a;
    fPatternThr = ClampThreshold(Trunc(fPatternScaling * (1.1 * nl)));
    fPatternThr2 = ClampThreshold(Trunc((1.1 * nl) * fPattern2Scaling));
    fChannelThr = ClampThreshold(Trunc((3.0 * nl) * fScalingChannel));
    // Luma gets the upper limit but not the floor of 2. At a very low noise level it can reach 0,
    // and then no sample passes and the image stays as it is.
    fLumaThr = std::min(8192, Trunc(fScalingAverages * ((nl * 0.9) * 3.0)));
    if (fLargeKernelFix && fKernSize >= 17) {
        // Blends each threshold between itself and a corrected one by gain: l is the gain over 16,
        // at most 1, and h is the rest. At gain 8 both are 0.5, so luma 27 becomes 0.357 * 27 +
        // 13.5, cut to 23, and from gain 16 on the full factor applies. Luma narrows while the
        // others widen, and as this follows the clamps, the results may exceed 8192.
        const double h = std::min(16.0, fSensorGain) * -0.0625 + 1, l = 1 - h;
        auto fix = [&](double k, int32_t t) { return Trunc((k * l) * t + h * t); };
        fLumaThr = fix(0.7142857142857143, fLumaThr);
        fChannelThr = fix(1.6129032258064515, fChannelThr);
        fPatternThr = fix(1.4545454545454546, fPatternThr);
        fPatternThr2 = fix(1.5483870967741935, fPatternThr2);
    } else if (fLogLevel >= 3) {
        gDebugManager->Log("BLargeKernelFix=%d KernSize=%d", fLargeKernelFix ? 1 : 0, int32_t(fKernSize));
    }
    // Luma is widened by a fifth unless the key asks for the plain value, and the further debug
    // factor is applied in the same step so that the result is cut just once.
    if (!IsDebugKeySet("OclCcdMimicRef")) {
        double m = 0;
        fLumaThr = gDebugManager->LookupValue("OclSimdLumfact", m) ? Trunc((fLumaThr * 1.2) * m)
                                                                  : Trunc(fLumaThr * 1.2);
    }
    double f = 0;
    // The debug factors come after all clamps, so they can take thresholds outside 2 to 8192. This
    // one scales all four alike.
    if (gDebugManager->LookupValue("NRThrFact", f)) {
        fLumaThr = Trunc(fLumaThr * f);
        fChannelThr = Trunc(fChannelThr * f);
        fPatternThr = Trunc(fPatternThr * f);
        fPatternThr2 = Trunc(fPatternThr2 * f);
    }
    if (gDebugManager->LookupValue("OCLChanFact", f))
        fChannelThr = Trunc(f * fChannelThr);
    // Both pattern keys set their threshold to a share of the channel threshold instead of scaling
    // the pattern's own value, so they must follow the channel factors above. With a channel
    // threshold of 30 a key value of 0.5 gives 15.
    if (gDebugManager->LookupValue("OCLPatFact", f))
        fPatternThr = Trunc(f * fChannelThr);
    if (gDebugManager->LookupValue("OCLPat2Fact", f))
        fPatternThr2 = Trunc(f * fChannelThr);
    if (fLogLevel >= 2)
        gDebugManager->Log("NoiseLevel=%g KernSize=%d LumaThr=%d ChannelThr=%d PatternThr=%d PatternThr2=%d",
                           fNoiseLevel, int32_t(fKernSize), fLumaThr, fChannelThr, fPatternThr, fPatternThr2);
    return true;
}

// Prepares the square-root pass, whose luma limit is fLumaRelThr times the root of the centre's
// luma. It does not touch fUseSqrt, which has to be set as well for GetParams to pass this value
// on. Unlike Init1P it leaves the constructor's scalings alone, so it can be repeated.
bool CBnrGpu::Init2PSqrt(double isoBias)
{
    const double finalBias = fNfBias + isoBias;
    // Here four steps of bias double the luma limit, where the first pass needs sixteen.
    const double biasContribLum = std::pow(kRoot4Of2, finalBias);
    const double alpha = Key("alpha_noiselev", 2.9);
    // Noise level times 2.9, held at the maximum of 128, so by default noise levels above about 44
    // no longer raise the limit.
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
    // With the defaults the constants reduce to 32 * 64 / 65536 = 1/32. Noise level 10 at bias 0
    // gives 29 / 32 = 0.906, so a centre with luma 10000 accepts luma differences of up to 100 *
    // 0.906, cut to 90.
    fLumaRelThr = Key("NRLumaRelThr", refLevel * (lumThrMult * biasContribLum) * (1.0 / 65536) * sqrtLumFact);
    fGrGrAtRedRelThr = Key("NRGrGrAtRedRelThr", 0.5);
    fRdRdAtGreenRelThr = Key("NRRdRdAtGreenRelThr", 1.0);
    if (fLogLevel >= 2)
        gDebugManager->Log("CBnrGpu Init2PSqrt LumaSqt=%g Ptrn=%g Pt2=%g Kern=%d finalBias=%g biasContribLum=%g",
                           fLumaRelThr, fGrGrAtRedRelThr, fRdRdAtGreenRelThr, int32_t(fKernSize), finalBias,
                           biasContribLum);
    return true;
}

// Packs the thresholds of the pass that fUseSqrt selects, so the matching Init call must come
// first. The integer thresholds travel as floats, which hold whole numbers up to 2^24 exactly, and
// the kernel turns them back into integers.
sBnrGpuParams CBnrGpu::GetParams() const
{
    sBnrGpuParams p;
    p.blackOffset = fBlackOffset;
    if (fUseSqrt) {
        p.lumaThr = float(fLumaRelThr);
        // The negative channel threshold is the mark by which denoise recognises the square-root
        // pass; the two pattern values are not read there.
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

// Filters one source rectangle into the destination rectangle inside it and returns 1, or 0 when
// the input is refused or the GPU run fails. Both rectangles share one coordinate system, src and
// dst point at the first sample of their own rectangle, and strides count samples, not bytes.
int32_t CBayerNoiseReductionMetal::Run(const uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                                       const CXRect& dstRect, int32_t dstStride)
{
    // The destination must lie within the source because the crop below is an offset into it, and
    // a stride shorter than its row would make rows overlap.
    if (!src || !dst || srcRect.IsEmpty() || dstRect.IsEmpty() || !srcRect.Contains(dstRect) ||
        srcRect.GetWidth() > srcStride || dstRect.GetWidth() > dstStride) {
        gDebugManager->Log("CBayerNoiseReductionMetal::Run(): refused source (%d %d %d %d) at %d, destination "
                           "(%d %d %d %d) at %d",
                           srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, srcStride, dstRect.left,
                           dstRect.top, dstRect.right, dstRect.bottom, dstStride);
        return 0;
    }
    SetImageSize(srcRect.GetWidth() / 4, srcRect.GetHeight());
    // The crop is relative to the source's corner: a source from (80, 80) and a destination from
    // (100, 100) give an offset of (20, 20), which is the margin GetSourceRect added.
    const double crop[4] = {double(dstRect.left - srcRect.left), double(dstRect.top - srcRect.top),
                            double(dstRect.GetWidth()), double(dstRect.GetHeight())};
    return denoise(src, size_t(srcStride), dst, size_t(dstStride), uint32_t(srcRect.GetWidth()),
                   uint32_t(srcRect.GetHeight()), crop, GetParams(), int32_t(fKernSize))
               ? 1
               : 0;
}

// Describes the run as one job, a measures pre-pass and the window kernel that reads its planes,
// and starts it on the given device. The job holds plain pointers to params, src and dst, so these
// must stay valid until runSampleKernel returns.
bool denoise(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
             uint32_t width, uint32_t height, const double crop[4], const sBnrGpuParams& params, int32_t kernelSize)
{
    RegisterBayerNrGpu();
    sMetalSampleJob job;
    // Zero counts as the first pass, so a channel threshold that was scaled down to nothing still
    // selects the right kernels. The choice also decides the pre-pass and the plane count, and the
    // three must agree, as the two passes lay out their planes differently.
    const bool firstPass = params.channelThr >= 0;
    job.kernel = firstPass ? "denoiseCCD" : "denoise";
    job.prePass = firstPass ? "denoiseCCDMeasures" : "denoiseMeasures";
    job.constants = {kernelSize};
    job.texelsPerThread = kDenoiseTexelsPerThread;
    job.prePassTexelsPerThread = kMeasuresTexelsPerThread;
    // One 32-bit value per sample and plane, with the width rounded up to whole texels as the
    // kernels do for their pitch. A source of 141 by 140 in the first pass takes 36 * 4 * 140 * 5
    // * 4 = 403200 bytes. The early cast to size_t keeps the product from overflowing 32 bits on
    // large images.
    job.scratchBytes = size_t((width + 3) / 4) * 4 * height * (firstPass ? kCcdPlanes : kSqrtPlanes) * sizeof(int32_t);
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

// Borrows a device from the shared pool for one run, and the lease stays in scope until the job
// has returned. Without a device it logs and returns false before anything is written to dst, so
// the caller can still filter in another way.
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

/*
 * Runs the grey noise filter as an OpenCL kernel on a pooled device, with the CPU pass as the way
 * out when that fails. SetupParameters derives the thresholds, GetParams packs them into the
 * 12-byte block, and Run hands block, rectangles and kernel sizes through RunGray to denoiseGray,
 * which leases a device and submits one job. The kernel source is registered on the first such
 * job. A pass must be set up before Run, since the block and the CPU fallback both read the
 * thresholds held in the object. RegisterNoiseGpuPasses plugs makers for these passes, and for the
 * Bayer and hot-pixel ones, into the noise layer.
 */
#include "processing/noise/GrayNoiseReductionMetal.h"

#include "core/foundation/DebugManager.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/UseMetalProcessing.h"
#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/noise/NoiseInterface.h"

#include <algorithm>
#include <mutex>

namespace {

// One thread per texel (four samples of a row). The thread loads the samples its windows and
// their pair sums reach, rows y - KY - 1 .. y + KY and columns x0 - KX - 1 .. x0 + KX + 4,
// then filters each of its four samples as the CPU pass does: a neighbour of the window
// (rows -KY .. KY - 1, columns -KX .. KX - 1) counts when its value (CCD) or smoothed
// luminance (CMOS) and its four pair sums are close to the centre's; two or more give their
// integer mean, else the sample itself, less the black offset. Samples whose window or pair
// sums leave the image keep their value less the black offset. Thresholds come as float32
// from the block; the CMOS square roots are taken in double precision.
const char* const kGraySource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#ifndef LG_FC0
#define LG_FC0 8
#endif
#ifndef LG_FC1
#define LG_FC1 8
#endif
#define GR_KX LG_FC0
#define GR_KY LG_FC1
#define GR_ROWS (2 * GR_KY + 2)
#define GR_COLS (2 * GR_KX + 6)

typedef struct {
    int blackOffset;
    float first;
    float second;
} sGrayGpuParams;

__constant sampler_t gr_texel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

inline uint gr_less_black(long v, int black)
{
    return (uint)clamp(v - (long)black, 0L, 65535L);
}

// Value, horizontal, vertical and the two diagonal pair sums of tile sample (r, c).
inline void gr_measures(int t[GR_ROWS][GR_COLS], int r, int c, int m[5])
{
    m[0] = t[r][c];
    m[1] = t[r][c + 1] + t[r][c - 1];
    m[2] = t[r + 1][c] + t[r - 1][c];
    m[3] = t[r + 1][c + 1] + t[r - 1][c - 1];
    m[4] = t[r + 1][c - 1] + t[r - 1][c + 1];
}

inline int gr_luma(const int m[5])
{
    const int c = m[0];
    return ((((m[4] >> 1) + c) >> 1) + (((m[3] >> 1) + c) >> 1) + (((m[2] >> 1) + c) >> 1) +
            (((m[1] >> 1) + c) >> 1)) >> 2;
}

inline void gr_denoise(sGrayGpuParams p, read_only image2d_t src, write_only image2d_t dst, int width, int height,
                       bool useCmos)
{
    const int gx = (int)get_global_id(0), y = (int)get_global_id(1);
    const int texels = (width + 3) / 4;
    if (gx >= texels || y >= height)
        return;
    const int x0 = gx * 4;
    const int left = x0 - GR_KX - 1;
    int t[GR_ROWS][GR_COLS];
    for (int r = 0; r < GR_ROWS; ++r) {
        const int yy = y - GR_KY - 1 + r;
        int last = -1000000;
        uint4 q = (uint4)(0);
        for (int c = 0; c < GR_COLS; ++c) {
            const int x = left + c;
            const int texel = x >> 2;
            if (texel != last) {
                q = read_imageui(src, gr_texel, (int2)(texel, yy));
                last = texel;
            }
            const int k = x & 3;
            t[r][c] = (int)(k == 0 ? q.x : k == 1 ? q.y : k == 2 ? q.z : q.w);
        }
    }
    uint out[4];
    for (int j = 0; j < 4; ++j) {
        const int x = x0 + j;
        const int rc = GR_KY + 1, cc = GR_KX + 1 + j;
        const int s = t[rc][cc];
        const bool inner = x - GR_KX - 1 >= 0 && x + GR_KX <= width - 1 && y - GR_KY - 1 >= 0 &&
                           y + GR_KY <= height - 1;
        if (!inner) {
            out[j] = gr_less_black(s, p.blackOffset);
            continue;
        }
        int mc[5];
        gr_measures(t, rc, cc, mc);
        const int lc = useCmos ? gr_luma(mc) : 0;
        int lt = 0, pt = 0;
        if (useCmos) {
            lt = convert_int_sat_rtz(sqrt((double)lc) * (double)p.first);
            pt = convert_int_sat_rtz((double)lt * (double)p.second);
        }
        const double valueThr = (double)p.first, pairThr = (double)p.second;
        long sum = 0;
        int count = 0;
        for (int dy = -GR_KY; dy < GR_KY; ++dy)
            for (int dx = -GR_KX; dx < GR_KX; ++dx) {
                int mn[5];
                gr_measures(t, rc + dy, cc + dx, mn);
                bool match;
                if (useCmos) {
                    match = abs(gr_luma(mn) - lc) < lt && abs((mn[1] >> 1) - (mc[1] >> 1)) < pt &&
                            abs((mn[2] >> 1) - (mc[2] >> 1)) < pt && abs(mn[3] - mc[3]) < pt &&
                            abs(mn[4] - mc[4]) < pt;
                } else {
                    match = (double)abs(mn[0] - mc[0]) < valueThr && (double)abs(mn[1] - mc[1]) < pairThr &&
                            (double)abs(mn[2] - mc[2]) < pairThr && (double)abs(mn[3] - mc[3]) < pairThr &&
                            (double)abs(mn[4] - mc[4]) < pairThr;
                }
                sum += match ? mn[0] : 0;
                count += match ? 1 : 0;
            }
        out[j] = gr_less_black(count >= 2 ? sum / count : (long)s, p.blackOffset);
    }
    write_imageui(dst, (int2)(gx, y), (uint4)(out[0], out[1], out[2], out[3]));
}

__kernel void denoiseGrayCCD(sGrayGpuParams p, read_only image2d_t src, write_only image2d_t dst, int width,
                             int height)
{
    gr_denoise(p, src, dst, width, height, false);
}

__kernel void denoiseGrayCMOS(sGrayGpuParams p, read_only image2d_t src, write_only image2d_t dst, int width,
                              int height)
{
    gr_denoise(p, src, dst, width, height, true);
}
)CL";

// A debug key that is set wins over the caller's value, so with "KernSizeX" at 12 a call of
// SetKernelSizeX(8) still yields 12.
int32_t KeyOr(const char* key, int32_t fallback)
{
    return IsDebugKeySet(key) ? CNoiseReduction::ClampToInt(GetDebugValue(key)) : fallback;
}

// The GPU shape of a grey pass: kernels from the keys or k, margins kernel X + "oclGrayCh"
// and kernel Y + 1.
void GpuKernelX(CGrayNoiseReduction& nr, int32_t k)
{
    // Writes the field directly, so the base class's rounding to even sizes or multiples of 16
    // does not apply here. At size 0 the kernel's window loops are empty, no neighbour counts, and
    // each sample just loses the black offset.
    nr.fKernelSizeX = std::clamp(KeyOr("KernSizeX", k), 0, CNoiseReduction::kMaxKernelSize);
    // The lower limit of 1 keeps the margin at kernel size + 1 or more, which the pair sums need
    // and the CPU pass insists on. Kernel 8 gives 12 by default, and 9 with "oclGrayCh" at 0.
    nr.fMarginX = nr.fKernelSizeX + std::clamp(KeyOr("oclGrayCh", 4), 1, 64);
}

void GpuKernelY(CGrayNoiseReduction& nr, int32_t k)
{
    nr.fKernelSizeY = std::clamp(KeyOr("KernSizeY", k), 0, CNoiseReduction::kMaxKernelSize);
    // One row beyond the window is enough: the kernel loads rows y - KY - 1 to y + KY, so for size
    // 8 the first row it can filter fully is row 9.
    nr.fMarginY = nr.fKernelSizeY + 1;
}

// The kernel over the source rectangle into the destination rectangle, which lies inside
// it. False for impossible rectangles and whenever the device could not deliver.
bool RunGray(const CGrayNoiseReduction& nr, bool useCmos, const sGrayGpuParams& p, const uint16_t* src,
             const CXRect& srcRect, int32_t srcStride, uint16_t* dst, const CXRect& dstRect, int32_t dstStride)
{
    // Strides are counted in samples, not bytes, as the comparison with the widths shows. The
    // destination must lie inside the source, or the crop origin below would be negative or its
    // far edge outside the image.
    if (src == nullptr || dst == nullptr || srcRect.IsEmpty() || dstRect.IsEmpty() || !srcRect.Contains(dstRect) ||
        srcRect.GetWidth() > srcStride || dstRect.GetWidth() > dstStride)
        return false;
    // The crop is the destination relative to the source's corner. With kernels 8 x 8 and margins
    // 12 and 9, a destination of 100 x 100 at (100, 100) has its source at (88, 91), giving {12,
    // 9, 100, 100}. The kernel's inner test then holds for the whole crop: at row 9, y - 8 - 1 is
    // exactly 0.
    const double crop[4] = {double(dstRect.left - srcRect.left), double(dstRect.top - srcRect.top),
                            double(dstRect.GetWidth()), double(dstRect.GetHeight())};
    return denoiseGray(src, size_t(srcStride), dst, size_t(dstStride), uint32_t(srcRect.GetWidth()),
                       uint32_t(srcRect.GetHeight()), crop, useCmos, p, nr.fKernelSizeX, nr.fKernelSizeY);
}

}  // namespace

// Called at the start of every device run, so no separate set-up step is needed. The once flag
// lets concurrent first callers wait until the source is registered, and makes later calls cheap.
void RegisterGrayNrGpu()
{
    static std::once_flag once;
    std::call_once(once, [] { MetalDevice::registerLibrarySource("graynr", kGraySource); });
}

// Describes the run as one job and submits it. The job keeps plain pointers to the block and both
// images, so these must stay alive until runSampleKernel returns.
bool denoiseGray(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
                 uint32_t width, uint32_t height, const double crop[4], bool useCmos, const sGrayGpuParams& params,
                 int32_t kernelSizeX, int32_t kernelSizeY)
{
    RegisterGrayNrGpu();
    sMetalSampleJob job;
    job.kernel = useCmos ? "denoiseGrayCMOS" : "denoiseGrayCCD";
    // X must come first: the kernel source takes LG_FC0 as GR_KX and LG_FC1 as GR_KY. They size
    // its local tile, 18 rows by 22 columns for 8 x 8, so they are build constants and not
    // arguments.
    job.constants = {kernelSizeX, kernelSizeY};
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
    job.label = "Metal denoiseGray";
    return device.runSampleKernel(job);
}

bool denoiseGray(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width,
                 uint32_t height, const double crop[4], bool useCmos, const sGrayGpuParams& params,
                 int32_t kernelSizeX, int32_t kernelSizeY)
{
    // The lease is a local, so the device stays taken until the inner call has returned its result
    // and is released on every way out.
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    if (!lease) {
        DebugLog("denoiseGray(): no GPU device");
        return false;
    }
    return denoiseGray(*lease, src, srcStride, dst, dstStride, width, height, crop, useCmos, params, kernelSizeX,
                       kernelSizeY);
}

// The order of bias and maximum pointer differs from the base constructor's, so take care when
// forwarding. Integration time is passed as 0 and there is no progress object.
CGrayNrGpuCcd::CGrayNrGpuCcd(int32_t blackOffset, int32_t* maxValueOut, int32_t noiseFilterBias, double noiseLevel,
                             double digitalGain, double analogGain)
    : CGrayNoiseReductionCcd(blackOffset, noiseFilterBias, true, maxValueOut, false, noiseLevel, 0.0, digitalGain,
                             analogGain, nullptr, false)
{
    // Inside a constructor the virtual call resolves to this class's own override, so the GPU
    // kernel size and margin replace whatever the base constructor chose.
    SetKernelSizeX(8);
    SetKernelSizeY(8);
}

void CGrayNrGpuCcd::SetKernelSizeX(int32_t k)
{
    GpuKernelX(*this, k);
}

void CGrayNrGpuCcd::SetKernelSizeY(int32_t k)
{
    GpuKernelY(*this, k);
}

CGrayNrGpuCmos::CGrayNrGpuCmos(int32_t blackOffset, int32_t* maxValueOut, int32_t noiseFilterBias,
                               double noiseLevel, double digitalGain, double analogGain)
    : CGrayNoiseReductionCmos(blackOffset, noiseFilterBias, true, maxValueOut, false, noiseLevel, 0.0, digitalGain,
                              analogGain, nullptr, false)
{
    SetKernelSizeX(8);
    SetKernelSizeY(8);
}

void CGrayNrGpuCmos::SetKernelSizeX(int32_t k)
{
    GpuKernelX(*this, k);
}

void CGrayNrGpuCmos::SetKernelSizeY(int32_t k)
{
    GpuKernelY(*this, k);
}

// The GPU check comes first, so a refusal leaves the thresholds underived. The caller must then
// drop the pass, as the grey maker below does by returning null.
bool CGrayNrMetalCcd::SetupParameters(double extraBias)
{
    if (!UseMetalProcessing())
        return false;
    return CGrayNrGpuCcd::SetupParameters(extraBias);
}

sGrayGpuParams CGrayNrMetalCcd::GetParams() const
{
    // The kernel tests differences strictly below these values. With both above 0 the centre
    // matches itself, so one similar neighbour is enough for an average; at 0 nothing matches and
    // the sample keeps its value less the black offset. The casts are required because braces do
    // not allow narrowing to float.
    return {fBlackOffset, float(fChannelThr), float(fPatternThr2)};
}

int32_t CGrayNrMetalCcd::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                             const CXRect& dstRect, int32_t dstStride)
{
    if (RunGray(*this, false, GetParams(), srcData, srcRect, srcStride, dstData, dstRect, dstStride))
        return 1;
    DebugTrace("CGrayNrMetalCcd::Run() the GPU pass did not run; the CPU pass takes over");
    // The qualified name calls the CPU version directly; a plain Run would dispatch back here and
    // recurse. Rectangles that RunGray refused arrive here too, and the CPU pass's own result is
    // returned.
    return CGrayNoiseReductionCcd::Run(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
}

bool CGrayNrMetalCmos::SetupParameters(double extraBias)
{
    if (!UseMetalProcessing())
        return false;
    return CGrayNrGpuCmos::SetupParameters(extraBias);
}

sGrayGpuParams CGrayNrMetalCmos::GetParams() const
{
    // These are factors, not finished thresholds: the kernel derives those per pixel, truncating
    // twice. For a smoothed luminance of 400, a first factor of 1.5 and a second of 4, the
    // luminance threshold is 20 * 1.5 = 30 and the pair threshold 30 * 4 = 120.
    return {fBlackOffset, float(fLumaSqrtFactor), float(fPt2Factor)};
}

int32_t CGrayNrMetalCmos::Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                              const CXRect& dstRect, int32_t dstStride)
{
    if (RunGray(*this, true, GetParams(), srcData, srcRect, srcStride, dstData, dstRect, dstStride))
        return 1;
    DebugTrace("CGrayNrMetalCmos::Run() the GPU pass did not run; the CPU pass takes over");
    // The CPU pass of the GPU's rule: the square-root thresholds of the block's values.
    fUseWeightedLum = true;
    // With the flag clear, the CPU pass would merely subtract the black offset, while the kernel
    // filters regardless of it. The flag stays set after this call.
    return CGrayNoiseReductionCmos::Run(srcData, srcRect, srcStride, dstData, dstRect, dstStride);
}

// Installs the three makers in one call. They capture nothing, so they can be called long after
// this function has returned.
void RegisterNoiseGpuPasses()
{
    sNoiseGpuMakers makers;
    // The maker's arguments arrive in another order than the constructor takes them. Several share
    // a type, so a swap would still compile. The kernels are registered before the pass is built.
    makers.bayer = [](double dg, double ag, double noise, int32_t, int32_t bias, int32_t black, bool lkf) {
        RegisterBayerNrGpu();
        return std::unique_ptr<CBnrGpu>(std::make_unique<CBayerNoiseReductionMetal>(bias, black, lkf, dg, ag, noise));
    };
    makers.hotPixel = [](double, double, double, int32_t, int32_t, int32_t, bool twin, int32_t) {
        RegisterHotPixelKernels();
        return std::unique_ptr<CHotPixGpu>(std::make_unique<CHotPixelMetal>(twin));
    };
    // The return type is spelled out because the two returns, nullptr and a pointer to the derived
    // class, would not deduce to one type.
    makers.gray = [](bool cmos, int32_t black, int32_t* maxValueOut, int32_t bias, double noise, double dg,
                     double ag) -> std::unique_ptr<CNoiseReduction> {
        std::unique_ptr<CGrayNoiseReduction> pass;
        if (cmos)
            pass = std::make_unique<CGrayNrMetalCmos>(black, maxValueOut, bias, noise, dg, ag);
        else
            pass = std::make_unique<CGrayNrMetalCcd>(black, maxValueOut, bias, noise, dg, ag);
        // Set-up happens here, so a pass that is handed out already has its thresholds. Null means
        // that set-up failed, for instance because the GPU is not allowed, and the half-made pass
        // is destroyed.
        if (!pass->SetupParameters(0.0))
            return nullptr;
        return pass;
    };
    SetNoiseGpuMakers(std::move(makers));
}

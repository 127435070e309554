/*
 * Prepares and starts the GPU run that replaces hot pixels in a Bayer mosaic of 16-bit samples,
 * and holds the kernel's source as a string. CHotPixGpu turns debug settings into thresholds and
 * hands them out in two forms, a byte block for the kernel and a struct of named fields.
 * CHotPixelMetal::Run checks the rectangles, expresses the destination as a crop of the source and
 * passes both buffers on with the byte block. The removeHotPixels without a device leases one from
 * the shared pool; the other registers the kernel source, fills a job and runs it.
 */
#include "processing/hotpixels/HotPixelMetal.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/UseMetalProcessing.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// The group step of HotPixGroup.cpp for one texel: integer window sums, double statistics
// with the same operations in the same order (no contraction), so that the results match
// the CPU path bit for bit. Texels whose 9 x 12 window leaves the texture keep their input.
const char* const kHotPixelSource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

typedef struct {
    float sdFact;
    float extraPolFact;
    float trivialDiffThr;
    uchar twin;
    uchar pad[3];
} sHotPixBlock;

__constant sampler_t hp_texel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

inline ushort hp_u16(double v)
{
    if (v > 65535.0)
        return 65535;
    if (v < 0)
        return 0;
    return (ushort)v;
}
inline double hp_sd(double variance) { return variance < 0 ? 0.0 : sqrt(variance); }
inline double hp_max(double a, double b) { return a < b ? b : a; }
inline double hp_min(double a, double b) { return b < a ? b : a; }
inline void hp_sort(ushort* a, ushort* b)
{
    ushort lo = min(*a, *b), hi = max(*a, *b);
    *a = lo;
    *b = hi;
}
inline ushort hp_median5(ushort p0, ushort p1, ushort p2, ushort p3, ushort p4)
{
    ushort p[5] = {p0, p1, p2, p3, p4};
    hp_sort(&p[0], &p[1]);
    hp_sort(&p[3], &p[4]);
    hp_sort(&p[0], &p[3]);
    hp_sort(&p[1], &p[4]);
    hp_sort(&p[1], &p[2]);
    hp_sort(&p[2], &p[3]);
    hp_sort(&p[1], &p[2]);
    return p[2];
}

// The last nine rows read by a thread, row n in slot n % 9: its LG_FC1 texels and one more
// on each side.
typedef struct {
    uint4 t[9][LG_FC1 + 2];
} sHotPixRows;

// Sample c (0 .. 11) of window row r (0 .. 8) of the window around the thread's texel j of row y.
inline ushort hp_sample(const sHotPixRows* rows, int j, int y, int r, int c)
{
    const uint4 v = rows->t[(y - 4 + r) % 9][j + c / 4];
    const int k = c & 3;
    return (ushort)(k == 0 ? v.x : k == 1 ? v.y : k == 2 ? v.z : v.w);
}

// Adds (sign 1) or removes (sign -1) one texel of a row of parity p to its column's sums and
// sums of squares, kept by row and column parity ([row & 1][sample & 1]).
inline void hp_roll(uint4 v, int p, long sign, long sum[2][2], long square[2][2])
{
    const long a = v.x, b = v.y, c = v.z, d = v.w;
    sum[p][0] += sign * (a + c);
    sum[p][1] += sign * (b + d);
    square[p][0] += sign * (a * a + c * c);
    square[p][1] += sign * (b * b + d * d);
}

// The decision for the four samples of texel gx of row y, given its window's sums.
inline void hp_pixel(sHotPixBlock prm, const sHotPixRows* rows, int j, __write_only image2d_t dst, int gx,
                     int y, long sum[2][2], long square[2][2])
{
    // Window row r has the parity of y + r: even r are the rows of y's parity.
    const int own = y & 1, other = own ^ 1;
    const long evenP = sum[own][0], oddP = sum[own][1], evenQ = sum[other][0], oddQ = sum[other][1];
    const long evenP2 = square[own][0], oddP2 = square[own][1], evenQ2 = square[other][0], oddQ2 = square[other][1];
    ushort row4[12];
    for (int t = 0; t < 3; ++t) {
        const uint4 v = rows->t[y % 9][j + t];
        row4[4 * t] = (ushort)v.x;
        row4[4 * t + 1] = (ushort)v.y;
        row4[4 * t + 2] = (ushort)v.z;
        row4[4 * t + 3] = (ushort)v.w;
    }
    const bool evenRow = (y & 1) == 0;
    const long SA = evenRow ? evenP : oddP, QA = evenRow ? evenP2 : oddP2;
    const long SG = evenRow ? evenQ + oddP : oddQ + evenP;
    const long QG = evenRow ? evenQ2 + oddP2 : oddQ2 + evenP2;
    const long SC = evenRow ? oddQ : evenQ, QC = evenRow ? oddQ2 : evenQ2;
    const int aOff = evenRow ? 0 : 1;
    const int gOff = 1 - aOff;
    const double kInv29 = 1.0 / 29.0, kInv53 = 1.0 / 53.0, kInv24 = 1.0 / 24.0;
    double mA[2], varA[2], mG[2], varG[2];
    const double mC = (double)SC * kInv24;
    const double varC = (double)QC * kInv24 - mC * mC;
    for (int p = 0; p < 2; ++p) {
        const long a = row4[4 + 2 * p + aOff], g = row4[4 + 2 * p + gOff];
        mA[p] = (double)(SA - a) * kInv29;
        varA[p] = (double)(QA - a * a) * kInv29 - mA[p] * mA[p];
        mG[p] = (double)(SG - g) * kInv53;
        varG[p] = (double)(QG - g * g) * kInv53 - mG[p] * mG[p];
    }
    const double trivial = prm.trivialDiffThr, sdFact = prm.sdFact, epf = prm.extraPolFact;
    const bool twin = prm.twin != 0;
    double largest = varA[0];
    largest = hp_max(largest, varG[0]);
    largest = hp_max(largest, varA[1]);
    largest = hp_max(largest, varG[1]);
    largest = hp_max(largest, varC);
    const double commonT = twin ? 0.0 : hp_max(trivial, sdFact * hp_sd(largest));
    const int kDy[8] = {0, 0, -1, 1, -1, 1, -1, 1};
    const int kDx[8] = {-1, 1, 0, 0, -1, 1, 1, -1};
    ushort out[4];
    for (int i = 0; i < 4; ++i) {
        const int cx = 4 + i;
        const ushort value = row4[cx];
        const int p = i >> 1;
        const bool isA = (i & 1) == aOff;
        const double m = isA ? mA[p] : mG[p];
        const double t = twin ? hp_max(trivial, sdFact * hp_sd(isA ? varA[p] : varG[p])) : commonT;
        bool replace = value < hp_u16(m - t);
        if (!replace && value > hp_u16(m + t)) {
            const double rGA = (mG[p] + 1) / (mA[p] + 1);
            const double rGC = (mG[p] + 1) / (mC + 1);
            double e[8];
            for (int d = 0; d < 8; ++d) {
                const double nearV = hp_sample(rows, j, y, 4 + kDy[d], cx + kDx[d]);
                const double farV = hp_sample(rows, j, y, 4 + 2 * kDy[d], cx + 2 * kDx[d]);
                double scaled;
                if (isA)
                    scaled = d < 4 ? nearV / rGA : nearV / (rGA / rGC);
                else if (d < 2)
                    scaled = nearV * rGA;
                else if (d < 4)
                    scaled = nearV * rGC;
                else
                    scaled = nearV;
                e[d] = (scaled - farV) * epf + scaled;
            }
            double P;
            if (twin) {
                P = hp_min(e[0], e[1]);
                for (int l = 1; l < 4; ++l)
                    P = hp_max(P, hp_min(e[2 * l], e[2 * l + 1]));
            } else {
                P = e[0];
                for (int d = 1; d < 8; ++d)
                    P = hp_max(P, e[d]);
            }
            replace = value > hp_u16(hp_max(P, m + t));
        }
        out[i] = replace ? hp_median5(value, row4[cx - 2], row4[cx + 2], hp_sample(rows, j, y, 2, cx),
                                      hp_sample(rows, j, y, 6, cx))
                         : value;
    }
    write_imageui(dst, (int2)(gx, y), (uint4)(out[0], out[1], out[2], out[3]));
}

// One thread per band of LG_FC0 rows and LG_FC1 texel columns: the column sums roll down the
// band, one row in and one out per step, and each texel's window adds three of them, instead
// of summing its 9 x 12 window again.
__kernel void hotPixel(sHotPixBlock prm, __read_only image2d_t src, __write_only image2d_t dst, int width,
                       int height)
{
    const int gx0 = (int)get_global_id(0) * LG_FC1, y0 = (int)get_global_id(1) * LG_FC0;
    const int texels = (width + 3) / 4;
    if (gx0 >= texels || y0 >= height)
        return;
    const int yEnd = min(y0 + LG_FC0, height), count = min(LG_FC1, texels - gx0);
    long sum[LG_FC1 + 2][2][2], square[LG_FC1 + 2][2][2];
    for (int k = 0; k < LG_FC1 + 2; ++k)
        for (int p = 0; p < 2; ++p)
            sum[k][p][0] = sum[k][p][1] = square[k][p][0] = square[k][p][1] = 0;
    sHotPixRows rows;
    bool rolling = false;
    for (int y = y0; y < yEnd; ++y) {
        if (y < 4 || y + 4 >= height) {
            for (int j = 0; j < count; ++j)
                write_imageui(dst, (int2)(gx0 + j, y), read_imageui(src, hp_texel, (int2)(gx0 + j, y)));
            continue;
        }
        if (!rolling) {
            for (int r = y - 4; r <= y + 4; ++r)
                for (int k = 0; k < LG_FC1 + 2; ++k) {
                    rows.t[r % 9][k] = read_imageui(src, hp_texel, (int2)(gx0 - 1 + k, r));
                    hp_roll(rows.t[r % 9][k], r & 1, 1, sum[k], square[k]);
                }
            rolling = true;
        } else {
            // Row y - 5 leaves the slot that row y + 4 takes.
            uint4* slot = rows.t[(y + 4) % 9];
            for (int k = 0; k < LG_FC1 + 2; ++k) {
                hp_roll(slot[k], (y - 5) & 1, -1, sum[k], square[k]);
                slot[k] = read_imageui(src, hp_texel, (int2)(gx0 - 1 + k, y + 4));
                hp_roll(slot[k], (y + 4) & 1, 1, sum[k], square[k]);
            }
        }
        for (int j = 0; j < count; ++j) {
            const int gx = gx0 + j;
            if (gx < 1 || gx + 1 >= texels) {
                write_imageui(dst, (int2)(gx, y), rows.t[y % 9][j + 1]);
                continue;
            }
            long windowSum[2][2], windowSquare[2][2];
            for (int p = 0; p < 2; ++p)
                for (int q = 0; q < 2; ++q) {
                    windowSum[p][q] = sum[j][p][q] + sum[j + 1][p][q] + sum[j + 2][p][q];
                    windowSquare[p][q] = square[j][p][q] + square[j + 1][p][q] + square[j + 2][p][q];
                }
            hp_pixel(prm, &rows, j, dst, gx, y, windowSum, windowSquare);
        }
    }
}
)CL";

// Rows per thread of the kernel: enough that the nine rows summed at a band's start cost little.
constexpr int32_t kHotPixelRowsPerThread = 32;
// Texels per thread along a row: each row's texels are read once for all of them.
constexpr int32_t kHotPixelTexelsPerThread = 4;

// Reads a tuning value that a debug setting may override. The lookup delivers a double, which is
// narrowed to float because the kernel's block stores floats; when the key is not found the
// fallback is returned instead.
float DebugFloat(const char* key, float fallback)
{
    double value = 0;
    return gDebugManager->LookupValue(key, value) ? float(value) : fallback;
}

}  // namespace

// Can be called before every run and from several threads: the first caller registers the source
// while the others wait for it, and later calls only test the flag. Should the registration throw,
// the flag stays unset and the next call tries again.
void RegisterHotPixelKernels()
{
    static std::once_flag once;
    std::call_once(once, [] { MetalDevice::registerLibrarySource("hotpixels", kHotPixelSource); });
}

// The settings are read here and nowhere else, so a debug value changed later affects only objects
// built afterwards. Twin mode tests each sample against the spread of its own colour and needs
// both neighbours of an opposite pair to predict a bright value, so one hot neighbour cannot
// excuse another: predictions of 60000 and 1200 count as 1200.
CHotPixGpu::CHotPixGpu(bool detectTwinClusters) : fDetectTwinClusters(detectTwinClusters)
{
    double level = 0;
    // Truncation goes towards zero, so a level of 8.9 becomes 8 and stays below the 9 at which
    // AddRightPadding logs. Without the key the level keeps its initial value.
    if (gDebugManager->LookupValue("LogHotPix", level))
        fLogLevel = int32_t(std::trunc(level));
    // Multiplies the standard deviation to give the allowed distance from the local mean. Outside
    // twin mode the largest of five variances is used, hence the larger factor. With a deviation
    // of 200, 5.0 allows 1000, while 2.2 gives 440, which the trivial threshold of 511 then
    // overrides.
    fSdFact = DebugFloat("OclHotPixSdFact", detectTwinClusters ? 2.2f : 5.0f);
    // Lower bound of that distance, so noise in a flat area is left alone. With a mean of 1000 and
    // no spread, samples below 489 are replaced at once, and those above 1511 go on to the
    // extrapolation test.
    fTrivialDiffThr = DebugFloat("OclHotPixTrivialDiffThr", 511.0f);
    // Weights the slope from the far to the near neighbour when predicting how bright a sample may
    // be: (near - far) * factor + near, after scaling the near value to the sample's colour. Near
    // 1000 and far 900 predict 1200 with 2.0 and 1120 with 1.2, so a smaller factor replaces more
    // samples on steep edges.
    fExtraPolFact = DebugFloat("OclHotPixelextraPolFact", detectTwinClusters ? 1.2f : 2.0f);
}

// Widens the rectangle to the right until its width is a multiple of fPadMultiple. The caller's
// rectangle is changed in place and the returned one is a copy of it. The width must not be
// negative, since the remainder would then be negative too and the padding would exceed one
// multiple.
CXRect CHotPixGpu::AddRightPadding(CXRect& rect)
{
    const int32_t rem = (rect.right - rect.left) % fPadMultiple;
    // An exact multiple has to skip this, or a whole extra multiple would be added. With a
    // multiple of 4, a width of 10 leaves 2 and gains 2, while a width of 12 gains nothing.
    if (rem != 0) {
        const int32_t pad = fPadMultiple - rem;
        fRightPadding = pad;
        rect.right += pad;
        if (fLogLevel >= 9)
            gDebugManager->Log("CHotPixGpu::AddRightPadding(%d %d %d %d) -> %d", rect.left, rect.top, rect.right,
                               rect.bottom, pad);
    }
    return rect;
}

// Grows a destination rectangle by the margins, then aligns it. Every adjustment moves an edge
// outwards, so the result still contains the destination with its margins. The order matters:
// moving the left or top edge changes the size, so sizes are corrected last.
CXRect CHotPixGpu::GetSourceRect(const CXRect& dstRect, int32_t originX, int32_t originY)
{
    CXRect r = dstRect;
    // The horizontal margin is applied in units of fPadMultiple, with a remainder dropped by the
    // integer division; the vertical margin is applied as it stands.
    const int32_t columns = fMarginX / fPadMultiple;
    r.left -= columns;
    r.right += columns;
    r.top -= fMarginY;
    r.bottom += fMarginY;
    // The sum with the origin must be even, because the mosaic's colours repeat every two
    // positions and an odd start would swap them. The bit test also holds for negative values:
    // with origin 0, a left edge of -1 moves to -2.
    if (((r.left + originX) & 1) != 0)
        r.left -= 1;
    // Row parity matters to the kernel directly: it decides from it whether the even or the odd
    // samples of a row are green.
    if (((r.top + originY) & 1) != 0)
        r.top -= 1;
    // Has to follow the shift of the left edge, which may have widened the rectangle by one.
    AddRightPadding(r);
    // An even pad multiple has already made the width even, so this takes effect only with an odd
    // one.
    if ((r.GetWidth() & 1) != 0)
        r.right += 1;
    // The two margins together add an even amount, so an even destination height becomes odd
    // exactly when the top edge was moved; one more row at the bottom restores it.
    if ((r.GetHeight() & 1) != 0)
        r.bottom += 1;
    return r;
}

// Lays the settings out byte for byte as the kernel's sHotPixBlock: floats at offsets 0, 4 and 8,
// the twin flag at 12, then three padding bytes. A change to order or size must be made in both
// places, as nothing checks them against each other and swapped floats would silently act as the
// wrong thresholds.
std::array<uint8_t, 16> CHotPixGpu::GetParamBlock() const
{
    // The braces zero the whole array, so the padding bytes are defined and equal settings give
    // equal blocks.
    std::array<uint8_t, 16> block{};
    memcpy(block.data(), &fSdFact, 4);
    memcpy(block.data() + 4, &fExtraPolFact, 4);
    memcpy(block.data() + 8, &fTrivialDiffThr, 4);
    block[12] = fDetectTwinClusters ? 1 : 0;
    return block;
}

// The same four settings as GetParamBlock, as named fields. A setting added or altered in only one
// of the two would let their users reach different decisions for the same image.
HotPix::sGroupParams CHotPixGpu::GetGroupParams() const
{
    HotPix::sGroupParams params;
    params.sdFact = fSdFact;
    params.extraPolFact = fExtraPolFact;
    params.trivialDiffThr = fTrivialDiffThr;
    params.twin = fDetectTwinClusters;
    return params;
}

// Answers from the processing switch alone and leases no device, so Run can still return false
// after this has returned true.
bool CHotPixelMetal::IsAvailable()
{
    return UseMetalProcessing();
}

// Both pointers address the top left sample of their own rectangle, and the line widths are the
// samples from one row to the next. A false result means that the destination must not be taken as
// processed.
bool CHotPixelMetal::Run(const uint16_t* src, const CXRect& srcRect, int32_t srcLineWidth, uint16_t* dst,
                         const CXRect& dstRect, int32_t dstLineWidth)
{
    // Containment keeps the crop offsets from being negative and the crop inside the source. A
    // rectangle wider than its line would run into the next row. Together with the empty checks
    // this also makes both line widths positive, which the casts to size_t below rely on.
    if (!src || !dst || srcRect.IsEmpty() || dstRect.IsEmpty() || !srcRect.Contains(dstRect) ||
        srcRect.GetWidth() > srcLineWidth || dstRect.GetWidth() > dstLineWidth) {
        gDebugManager->Log("CHotPixelMetal::Run(): refused source (%d %d %d %d) at %d, destination (%d %d %d %d) at %d",
                           srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, srcLineWidth, dstRect.left,
                           dstRect.top, dstRect.right, dstRect.bottom, dstLineWidth);
        return false;
    }
    // Left, top, width and height, relative to the source rectangle. A source at (96, 196) and a
    // 64 x 32 destination at (100, 200) give 4, 4, 64, 32. The kernel copies the outer four rows
    // and the outermost texel on each side unchanged, so a destination closer to the source's edge
    // than that keeps its hot pixels there.
    const double crop[4] = {double(dstRect.left - srcRect.left), double(dstRect.top - srcRect.top),
                            double(dstRect.GetWidth()), double(dstRect.GetHeight())};
    return removeHotPixels(src, size_t(srcLineWidth), dst, size_t(dstLineWidth), uint32_t(srcRect.GetWidth()),
                           uint32_t(srcRect.GetHeight()), crop, GetParamBlock());
}

// For callers that already hold a device. The job only borrows the buffers and the parameter
// block, which therefore have to stay valid until the run returns.
bool removeHotPixels(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
                     uint32_t width, uint32_t height, const double crop[4], const std::array<uint8_t, 16>& params)
{
    // Comes first because the job asks for the kernel by name, and its source must be known by
    // then.
    RegisterHotPixelKernels();
    sMetalSampleJob job;
    job.kernel = "hotPixel";
    // The band size the kernel is built with: thread (1, 2) starts at texel 4 of row 64. The two
    // job fields below must carry the same numbers, or the threads started would not match the
    // bands, leaving strips unwritten or starting surplus threads.
    job.constants = {kHotPixelRowsPerThread, kHotPixelTexelsPerThread};
    job.rowsPerThread = kHotPixelRowsPerThread;
    job.texelsPerThread = kHotPixelTexelsPerThread;
    job.block = params.data();
    // Has to equal the size of the kernel's struct: three floats, one flag byte and three padding
    // bytes make 16.
    job.blockSize = params.size();
    job.src = src;
    job.srcStride = srcStride;
    // Counted in samples, not texels; the kernel packs four to a texel and rounds up, so a width
    // of 10 makes 3 texels.
    job.width = width;
    job.height = height;
    job.dst = dst;
    job.dstStride = dstStride;
    for (int i = 0; i < 4; ++i)
        job.crop[i] = crop[i];
    job.label = "Hot pixel";
    return device.runSampleKernel(job);
}

// For callers without a device. The lease is a local, so the device stays held until the run has
// returned and is given up on every way out.
bool removeHotPixels(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width,
                     uint32_t height, const double crop[4], const std::array<uint8_t, 16>& params)
{
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    // Nothing has been written to the destination at this point, so the caller can still process
    // the image by other means.
    if (!lease) {
        gDebugManager->Log("removeHotPixels(): no GPU device");
        return false;
    }
    return removeHotPixels(*lease, src, srcStride, dst, dstStride, width, height, crop, params);
}

#pragma once
// The SSE4.1 kernels of the Bayer noise reduction. Each call filters one block of 16 columns
// (8 quads side by side) of one row pair, with one 16-bit lane per quad.
//
// Inputs are in the deinterleaved group layout: every 16 samples of a line, starting at an even
// column, are stored as their 8 even-column samples followed by their 8 odd-column samples, so
// one 16-byte load gives one Bayer colour of 8 neighbouring quads. The tile loops copy tiles in
// this layout (SIMDFetchTile); the whole-image passes rearrange the source itself.
//
// The kernels take the pitches from their arguments rather than from the object, so that bands
// of rows can run on several threads with one object.
//
// Every entry needs SSE4.1: callers check HaveSse41() first and run the scalar passes
// otherwise.

#include <cstdint>

namespace BayerNrSimd {

/// True when the processor runs SSE4.1.
bool HaveSse41();

/// Geometry of one first-pass call: inPitch is the line pitch of the input in samples, outPitch
/// the distance from the upper to the lower output line; kernX and kernY are the window
/// half-sizes (multiples of 16, from 16 to kMaxKernel).
struct sP1Args {
    int32_t inPitch = 0;
    int32_t outPitch = 0;
    int32_t kernX = 16;
    int32_t kernY = 16;
};

/// The four first-pass limits (the same value in every lane; compared as signed 16-bit).
struct sP1Limits {
    uint16_t luma = 1;
    uint16_t channel = 2;
    uint16_t pattern = 1;
    uint16_t pattern2 = 1;
};

constexpr int32_t kMaxKernel = 64;

/// A first-pass kernel: in is the first sample of the centre group on the upper line of the row
/// pair, out the first of the 16 upper results (natural column order); the lower results go to
/// out + outPitch.
using tP1Kernel = void (*)(const sP1Args&, const uint16_t* in, uint16_t* out, const sP1Limits&);

// The tile kernels: one-line window (row pair only) or four-site two-dimensional window, with
// the two window-edge rules (32767 in place of the column left of the window; on the last
// window row, the right vertical pair of a site-11 candidate in a group's last quad is its
// upper sample).
void SIMDKernel_1D_SS_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_1D_SS(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_1D_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_1D(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_2D4_SS_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_2D4_SS(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_2D4_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDKernel_2D4(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
// The whole-image kernels: the four-site window without the edge rules (they read the real
// samples left of and below the window).
void SIMDImageKernel_2D4_SS_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDImageKernel_2D4_SS(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDImageKernel_2D4_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDImageKernel_2D4(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);

/// The tile kernel for the flags.
tP1Kernel SelectTileKernel(bool signShift, bool igp, bool oneLine);
/// The whole-image kernel for the flags.
tP1Kernel SelectImageKernel(bool signShift, bool igp);

/// The widest vectors the passes use, in bits: 512 (the wide kernels), 128 (SSE4.1) or 0,
/// at most the limit LimitVectorWidth set (512 unless changed; the tests set 128 to run the
/// SSE4.1 kernels on any processor).
int32_t VectorWidth();
void LimitVectorWidth(int32_t widest);

/// Columns one wide first-pass call filters: four blocks side by side.
constexpr int32_t kWideColumns = 64;
// The four-site kernels over four neighbouring blocks at once (in and out at the first
// block; each output line 64 samples): the results of four calls of the kernel of the same
// form at in, in + 16, in + 32 and in + 48. They read from the group before the window (the
// whole-image forms) to 160 samples past the fourth block's first column.
void SIMDWideKernel_2D4_SS_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideKernel_2D4_SS(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideKernel_2D4_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideKernel_2D4(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideImageKernel_2D4_SS_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideImageKernel_2D4_SS(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideImageKernel_2D4_Igp(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
void SIMDWideImageKernel_2D4(const sP1Args&, const uint16_t*, uint16_t*, const sP1Limits&);
/// The wide four-site kernel for the flags (tileRules: the tile kernels' window-edge rules).
tP1Kernel SelectWideKernel(bool tileRules, bool signShift, bool igp);

/// One 16-byte vector of the pair accumulators: four 32-bit sums or eight 16-bit counts.
struct alignas(16) sPairVec {
    uint32_t w[4];
};

/// Pair accumulators of one source line: per group of 16 samples, six vectors (even-column
/// sums of lanes 0..3 and 4..7, their counts, then the same for the odd columns). A line holds
/// stride * 3 / 8 vectors.
constexpr int32_t kPairVecsPerGroup = 6;

/// A pair kernel: tests every pair of same-site quads between the group at in (upper line of
/// a row pair) and the quads right of it in its row pair and in the row pairs below, once per
/// pair, and adds each passing sample to the other's accumulators (acc: the group's vectors on
/// the upper line; accPitch: vectors per accumulator line).
using tPairKernel = void (*)(const sP1Args&, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits&);

void SIMD2PassKernel_SS(const sP1Args&, const uint16_t*, sPairVec*, int32_t, const sP1Limits&);
void SIMD2PassKernel(const sP1Args&, const uint16_t*, sPairVec*, int32_t, const sP1Limits&);

/// The pair kernels over four neighbouring groups at once (in and acc at the first group): what
/// the kernel of the same form adds at in, in + 16, in + 32 and in + 48. They read from 8 samples
/// before the window's first column (in - kernX) to 64 * ((kernX / 8 + 7) / 4 + 1) past it.
void SIMDWide2PassKernel_SS(const sP1Args&, const uint16_t*, sPairVec*, int32_t, const sP1Limits&);
void SIMDWide2PassKernel(const sP1Args&, const uint16_t*, sPairVec*, int32_t, const sP1Limits&);

/// Accumulates one row pair (four groups a call with the wide kernels where they read nothing
/// the narrow ones' row does not): groups from *col (advanced by 16 per group) while below endCol;
/// srcLine and accLine are the upper line of the pair.
void SIMD2PassRow(bool signShift, const sP1Args&, int32_t endCol, const uint16_t* srcLine, int32_t* col,
                  sPairVec* accLine, int32_t accPitch, const sP1Limits&);

/// The 16 means of the group at column col of one line, in natural column order; a sample
/// without any accumulated value keeps the source sample (line in the group layout).
void PairMeans(const sPairVec* accLine, const uint16_t* srcLine, int32_t col, uint16_t out[16]);

/// The sum and the count accumulated for the sample at column col of one accumulator line.
uint32_t PairSum(const sPairVec* accLine, int32_t col);
uint16_t PairCount(const sPairVec* accLine, int32_t col);

/// Second-pass factors and limits, taken from the object once per run.
struct sP2Params {
    int32_t tilePitch = 0;  // tile line pitch: 2 * kernX + 16
    int32_t srcStride = 0;  // source line pitch, for the two columns outside the tile
    int32_t kernX = 16;
    int32_t kernY = 16;
    bool clampSource = false;  // samples read from the source are clamped to 32767
    double lumaThr = 0, lumaGrThr = 0;
    int32_t minLumaThr = 0, maxLumaThr = 0, minLumaGrThr = 0, maxLumaGrThr = 0;
    double diff4Thr = 0, diff14Thr = 0, diff24Thr = 0;
    int32_t minDiff4Thr = 0, maxDiff4Thr = 0, minDiff14Thr = 0, maxDiff14Thr = 0, minDiff24Thr = 0,
            maxDiff24Thr = 0;
    double grGrAtRedAvgThr = 0, blBlAtRedAvgThr = 0, grGrAtBlueAvgThr = 0, rdRdAtBlueAvgThr = 0,
           grGrAtGrAvgThr = 0, rdRdAtGreenAvgThr = 0, blBlAtGreenAvgThr = 0;
    double channelThr = 0, grGrAtRedThr = 0, rdRdAtGreenThr = 0;
};

/// A second-pass kernel: tile at the block's group on its upper line, 32 results to scratch
/// (row 1 sixteen samples after row 0), sourceRow at the block's upper row and first column.
using tP2Kernel = void (*)(const sP2Params&, const uint16_t* tile, uint16_t* scratch, const uint16_t* sourceRow);

void SIMDKernelP2_1D_SS(const sP2Params&, const uint16_t*, uint16_t*, const uint16_t*);
void SIMDKernelP2_2D_SS(const sP2Params&, const uint16_t*, uint16_t*, const uint16_t*);
void SIMDKernelP2_1D(const sP2Params&, const uint16_t*, uint16_t*, const uint16_t*);
void SIMDKernelP2_2D(const sP2Params&, const uint16_t*, uint16_t*, const uint16_t*);
void SIMDKernelP2_Lin(const sP2Params&, const uint16_t*, uint16_t*, const uint16_t*);

/// The second-pass kernel for the flags; useSumLuma never changes the arithmetic.
tP2Kernel DispatchKernelsP2(bool useSqrt, bool igp, bool useSumLuma, bool signShift, bool twoByOneDim);

/// A wide second-pass kernel: four neighbouring blocks at once, in at the first block's group
/// on its upper line in a group-layout buffer of line pitch tilePitch that holds the real
/// samples around the window (from the group before it to 160 samples past the fourth block's
/// first column); out at the first result, outPitch from the upper to the lower line, 64
/// results on each. The results of the narrow kernel of the same form at in, in + 16, in + 32
/// and in + 48.
using tP2WideKernel = void (*)(const sP2Params&, const uint16_t* in, uint16_t* out, int32_t outPitch);
void SIMDWideKernelP2_2D_SS(const sP2Params&, const uint16_t*, uint16_t*, int32_t);
void SIMDWideKernelP2_2D(const sP2Params&, const uint16_t*, uint16_t*, int32_t);
void SIMDWideKernelP2_Lin(const sP2Params&, const uint16_t*, uint16_t*, int32_t);
/// The wide form of a two-dimensional second-pass kernel; null for the one-line kernels.
tP2WideKernel WideKernelFor(tP2Kernel narrow);

/// Copies n lines of width w (a multiple of 16) into tile in the group layout: line i from
/// srcRow + (i - c) * stride, columns from x - b; columns left of 0 or at or past srcWidth
/// become 0 (and, with clamp, samples are lowered to 32767). Returns tile + c * w + kernX.
uint16_t* SIMDFetchTile(const uint16_t* srcRow, int32_t stride, int32_t srcWidth, int32_t x, int32_t b, int32_t c,
                        int32_t w, int32_t n, int32_t kernX, bool clamp, uint16_t* tile);

/// Rearranges rows of a buffer in place into the group layout, clamping to 32767 first when
/// clamp is set. With a stride that is a multiple of 16 the whole buffer (stride x rows) is one
/// run of groups; otherwise each row's whole groups up to width, and the 8 samples after the
/// last whole group become their 4 even samples and their 4 odd samples OR 32767.
void SimdDeinterleave(uint16_t* data, int32_t stride, int32_t rows, int32_t width, bool clamp);
/// Undoes SimdDeinterleave of a buffer whose stride is a multiple of 16 (the clamp stays).
void SimdInterleave(uint16_t* data, int32_t stride, int32_t rows);

}  // namespace BayerNrSimd

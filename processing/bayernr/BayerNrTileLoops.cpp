// The tiled SIMD loops of both Bayer noise passes. For every row pair, tiles of source lines
// around it are copied into a private buffer in the group layout (SIMDFetchTile), the kernels
// filter 16 columns per call from the tile, and the results are copied into the destination,
// clipped to it. The tiles read the caller's source only: the clamp to 32767 that the kernels
// need without the sign shift is made while the tile is copied.
//
// Rows are filtered in bands on fThreadCount threads, each band with its own tile and scratch,
// so the result is the same for every thread count.

#include "processing/bayernr/BayerNoiseReduction.h"

#include "processing/bayernr/BayerNoiseReductionPrivate.h"
#include "processing/bayernr/BayerNrSimd.h"

#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/image/PassLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using BayerNrDetail::RunBands;
using BayerNrDetail::sBandProgress;

double Key(const char* name, double defaultValue)
{
    return IsDebugKeySet(name) ? CNoiseReduction::DebugValue(name, defaultValue) : defaultValue;
}

// A 16-byte aligned sample buffer.
struct alignas(16) sBlock {
    uint16_t v[8];
};

class CAlignedSamples {
public:
    explicit CAlignedSamples(size_t samples) : fBlocks((samples + 7) / 8 + 2) {}
    uint16_t* Data() { return fBlocks.front().v; }

private:
    std::vector<sBlock> fBlocks;
};

// The first-pass limits of the kernels: luma from the luma threshold over the pattern divisor,
// halved with the sign shift unless one of them is 3 or less, then raised to their floors.
BayerNrSimd::sP1Limits KernelLimits(const CBayerNoiseReduction& nr, double factor, bool withFactor)
{
    const double div = nr.fPatternDiv != 0 ? nr.fPatternDiv : 3;
    int32_t v[4];
    if (withFactor) {
        v[0] = CNoiseReduction::ClampToInt(nr.fLumaThr * 1.2 * factor / div);
        v[1] = CNoiseReduction::ClampToInt(nr.fChannelThr * factor);
        v[2] = CNoiseReduction::ClampToInt(nr.fPatternThr * factor);
        v[3] = CNoiseReduction::ClampToInt(nr.fPatternThr2 * factor);
    } else {
        v[0] = CNoiseReduction::ClampToInt(nr.fLumaThr * 1.2 / div);
        v[1] = nr.fChannelThr;
        v[2] = nr.fPatternThr;
        v[3] = nr.fPatternThr2;
    }
    const bool allAbove3 = v[0] > 3 && v[1] > 3 && v[2] > 3 && v[3] > 3;
    if (nr.fSignShift && (allAbove3 || IsDebugKeySet("NrNoLowThrTest")))
        for (int32_t& x : v)
            x /= 2;
    if (IsDebugKeySet("NrForceLowThrTest"))
        v[0] = v[1] = v[2] = v[3] = 1;
    const int32_t floors[4] = {1, 2, 1, 1};
    BayerNrSimd::sP1Limits lim;
    uint16_t* out[4] = {&lim.luma, &lim.channel, &lim.pattern, &lim.pattern2};
    for (int32_t i = 0; i < 4; ++i)
        *out[i] = uint16_t(std::clamp(v[i], floors[i], 32767));
    return lim;
}

// The geometry of one tile loop.
struct sTileGeometry {
    int32_t w = 0;          // tile width
    int32_t skip = 0;       // output columns per tile
    int32_t lines = 0;      // tile lines
    int32_t centre = 0;     // tile lines above the row pair
    int32_t rowStart = 0;   // first row pair
    int32_t rowEnd = 0;     // end of the row pairs (exclusive)
    int32_t step = 2;       // rows filtered from one tile fill (a whole number of row pairs)
    int32_t xMaxTile = 0;   // end of the tile starts (exclusive)
    int32_t left = 0;       // columns left of x that the tile starts at
    int32_t offX = 0, offY = 0;
    // The fills run, of those FillCount counts, and the rows the source and the destination
    // buffers start at (a strip of the image: fSrcData and fDstData point at those rows).
    int32_t fillFrom = 0, fillTo = INT32_MAX;
    int32_t srcRow0 = 0, dstRow0 = 0;
};

// Tile fills of a geometry (row pairs, with the ordinary step) that have a destination row.
int32_t FillCount(const CBayerNoiseReduction& nr, const sTileGeometry& g)
{
    int32_t fills = 0;
    for (int32_t y = g.rowStart; y < g.rowEnd && y - g.offY < nr.fDstHeight; y += g.step)
        ++fills;
    return fills;
}

// Copies the two scratch rows of a tile into the destination, clipped to its width and height;
// the destination buffer starts at row row0.
void CopyOut(const CBayerNoiseReduction& nr, const uint16_t* scratch, int32_t scratchPitch, int32_t count, int32_t dy,
             int32_t dx, int32_t row0 = 0)
{
    const int32_t n = std::min(count, nr.fDstWidth - dx);
    if (n <= 0 || dx < 0)
        return;
    for (int32_t row = 0; row < 2; ++row) {
        if (dy + row >= nr.fDstHeight || dy + row < 0)
            continue;
        std::memcpy(nr.fDstData + int64_t(dy + row - row0) * nr.fDstStride + dx, scratch + row * scratchPitch,
                    size_t(n) * sizeof(uint16_t));
    }
}

// Kernel calls of the whole-image passes start on group boundaries and read the group left of
// their window and the lines around it; logged when the margins leave no room.
bool WholeImageMarginsFit(const CBayerNoiseReduction& nr, const char* caller)
{
    const int32_t kx = nr.fKernelSizeX, ky = nr.fKernelSizeY;
    if (nr.fMarginX % 16 != 0 || nr.fMarginX < kx + 16 || nr.fMarginY < ky + 1) {
        DebugTrace("%s: margins %d %d leave no room for kernel %d %d", caller, nr.fMarginX, nr.fMarginY, kx, ky);
        return false;
    }
    return true;
}

// Whether a whole-image pass would work in the group layout in a private in-place copy that
// is packed: the kernels' look right of the last column would leave it, so such a run is left
// to the tile loop.
bool PackedInPlaceCopy(const CBayerNoiseReduction& nr)
{
    return nr.fOwnsSrcCopy && (reinterpret_cast<uintptr_t>(nr.fSrcData) & 15) == 0 && nr.fSrcStride % 16 != 0;
}

// The source of a whole-image pass in the group layout: the private copy when working in
// place, else a copy of the caller's source made row by row at its stride into own (the
// caller's buffer is never written). Null, logged, when an in-place copy leaves no room.
uint16_t* GroupLayoutSource(const CBayerNoiseReduction& nr, const char* caller, std::vector<sBlock>& own)
{
    if (PackedInPlaceCopy(nr)) {
        DebugTrace("%s: in place with width %d", caller, nr.fSrcWidth);
        return nullptr;
    }
    uint16_t* work = nr.fSrcData;
    if (!nr.fOwnsSrcCopy || (reinterpret_cast<uintptr_t>(nr.fSrcData) & 15) != 0) {
        // One group of room past the last line for the kernels' look right of their window.
        own.resize((size_t(nr.fSrcStride) * size_t(nr.fSrcHeight) + 16) / 8 + 1);
        work = own.front().v;
    }
    // Whole lines are whole runs of groups, so bands of lines are rearranged on the threads.
    const bool copy = work != nr.fSrcData;
    RunBands(nr.GetThreadCount(), nr.fSrcHeight, 64, [&](int32_t from, int32_t to) {
        uint16_t* lines = work + int64_t(from) * nr.fSrcStride;
        if (copy)
            for (int32_t y = from; y < to; ++y)
                std::memcpy(work + int64_t(y) * nr.fSrcStride, nr.fSrcData + int64_t(y) * nr.fSrcStride,
                            size_t(nr.fSrcWidth) * sizeof(uint16_t));
        BayerNrSimd::SimdDeinterleave(lines, nr.fSrcStride, to - from, nr.fSrcWidth, !nr.fSignShift);
        return true;
    });
    if (nr.fDumpLevel > 1)
        CGenImage::DumpRawBuffer(nr.fSrcWidth, nr.fSrcHeight, work, "SimdDeinterleave", 1, -1);
    return work;
}

// The "SimdDeinterleave" dump of the whole-image passes: the source in the group layout, as
// their kernels see it (clamped to 32767 without the sign shift).
void DumpGroupLayout(const CBayerNoiseReduction& nr)
{
    std::vector<sBlock> copy((size_t(nr.fSrcStride) * size_t(nr.fSrcHeight) + 16) / 8 + 1);
    uint16_t* work = copy.front().v;
    for (int32_t y = 0; y < nr.fSrcHeight; ++y)
        std::memcpy(work + int64_t(y) * nr.fSrcStride, nr.fSrcData + int64_t(y) * nr.fSrcStride,
                    size_t(nr.fSrcWidth) * sizeof(uint16_t));
    BayerNrSimd::SimdDeinterleave(work, nr.fSrcStride, nr.fSrcHeight, nr.fSrcWidth, !nr.fSignShift);
    CGenImage::DumpRawBuffer(nr.fSrcWidth, nr.fSrcHeight, work, "SimdDeinterleave", 1, -1);
}

// The last column the tiles of a geometry write (exclusive), in source columns.
int32_t CoveredColumnEnd(const sTileGeometry& g, int32_t step)
{
    int32_t end = g.left;  // nothing
    for (int32_t x = g.left; x < g.xMaxTile; x += step)
        end = x + g.skip;
    return end;
}

// The first row pair the tiles did not reach.
int32_t CoveredRowEnd(const CBayerNoiseReduction& nr, const sTileGeometry& g)
{
    return g.rowStart + g.step * FillCount(nr, g);
}

// Restores the destination fields of a redirected 2x1-dim pass on every way out.
class CRedirectGuard {
public:
    explicit CRedirectGuard(CBayerNoiseReduction& nr) : fNr(nr) {}
    ~CRedirectGuard() { Restore(); }
    void Redirect()
    {
        fData = fNr.fDstData;
        fWidth = fNr.fDstWidth;
        fStride = fNr.fDstStride;
        fHeight = fNr.fDstHeight;
        auto temp = std::make_unique<CMosaicImage>(fNr.fSrcStride, fNr.fSrcHeight, 1, 1, CGenImage::kUninitialised,
                                                   nullptr, -1, 0);
        // The intermediate starts as the source: the kernels' neighbourhoods and the rows the
        // tiles leave out read it.
        uint16_t* samples = reinterpret_cast<uint16_t*>(temp->fBuffer.pC);
        std::memcpy(samples, fNr.fSrcData, size_t(fNr.fSrcStride) * size_t(fNr.fSrcHeight) * sizeof(uint16_t));
        fNr.fDstImage = std::move(temp);
        fNr.fDstData = samples;
        fNr.fDstWidth = fNr.fSrcWidth;
        fNr.fDstHeight = fNr.fSrcHeight;
        fNr.fDstStride = fNr.fSrcStride;
        fNr.fOwnsSrcCopy = true;
        fActive = true;
    }
    bool Active() const { return fActive; }
    // Back to the caller's destination; the intermediate's crop at the margins goes there
    // first when `copy` is set.
    void Restore(bool copy = false)
    {
        if (!fActive)
            return;
        fActive = false;
        if (copy && fNr.fDstImage != nullptr) {
            const uint16_t* full = reinterpret_cast<const uint16_t*>(fNr.fDstImage->fBuffer.pC);
            const int32_t fullStride = fNr.fDstStride;
            const int32_t n = std::min(fWidth, fNr.fSrcWidth - fNr.fMarginX);
            for (int32_t y = 0; y < fHeight && y + fNr.fMarginY < fNr.fSrcHeight && n > 0; ++y)
                std::memcpy(fData + int64_t(y) * fStride,
                            full + int64_t(y + fNr.fMarginY) * fullStride + fNr.fMarginX, size_t(n) * 2);
            if (fNr.fDumpLevel >= 2) {
                CMosaicImage crop(fWidth, fHeight, 1, 1, CGenImage::kWrap, fData, fStride * 2, 0);
                crop.DumpRaw("Nr2Pass1d");
            }
        }
        fNr.fDstData = fData;
        fNr.fDstWidth = fWidth;
        fNr.fDstStride = fStride;
        fNr.fDstHeight = fHeight;
        fNr.fOwnsSrcCopy = false;
        fNr.fDstImage.reset();
    }

private:
    CBayerNoiseReduction& fNr;
    bool fActive = false;
    uint16_t* fData = nullptr;
    int32_t fWidth = 0, fStride = 0, fHeight = 0;
};

// The second stage of a 2x1-dim pass (at the end of this file).
bool TransposedPass(CBayerNoiseReduction& nr, bool secondPass);

}  // namespace

// ---------------------------------------------------------------------------------------------
// First pass

namespace {

// One row pair of a tile: skip output columns into the two scratch rows (skip apart).
void SIMDKernelRow(BayerNrSimd::tP1Kernel kernel, const BayerNrSimd::sP1Args& args, int32_t skip,
                   const uint16_t* centre, uint16_t* scratch, const BayerNrSimd::sP1Limits& lim)
{
    for (int32_t k = 0; k < skip; k += 16)
        kernel(args, centre + k, scratch + k, lim);
}

// The row pairs 0, 2, .. below rowStep of one tile, each copied into the destination from row
// dy + k at column dx, clipped to it. A tile of more lines than one row pair needs serves that
// many rows from one fill.
void SIMDKernelRowsLoopy(const CBayerNoiseReduction& nr, BayerNrSimd::tP1Kernel kernel,
                         const BayerNrSimd::sP1Args& args, int32_t skip, const uint16_t* centre, int32_t rowStep,
                         uint16_t* scratch, int32_t dy, int32_t dx, int32_t row0, const BayerNrSimd::sP1Limits& lim)
{
    for (int32_t k = 0; k < rowStep; k += 2) {
        SIMDKernelRow(kernel, args, skip, centre + int64_t(k) * args.inPitch, scratch, lim);
        CopyOut(nr, scratch, skip, skip, dy + k, dx, row0);
    }
}

// Runs the first-pass tiles of a geometry over the row pairs (g.step rows per tile fill); false
// when cancelled.
bool FirstPassTiles(CBayerNoiseReduction& nr, const sTileGeometry& g, BayerNrSimd::tP1Kernel kernel,
                    const BayerNrSimd::sP1Limits& lim)
{
    const int32_t fills = FillCount(nr, g);
    const int32_t first = std::min(fills, g.fillFrom);
    const int32_t count = std::max(0, std::min(fills, g.fillTo) - first);
    sBandProgress progress;
    progress.queues = nr.fProgress;
    progress.firstRow = g.rowStart + g.step * first;
    // The tile lines hold one group more than the tile width: the kernels' look at the sample
    // right of their window then reads the source, not the start of the next tile line.
    const int32_t pitch = g.w + 16;
    BayerNrSimd::sP1Args args;
    args.inPitch = pitch;
    args.outPitch = g.skip;
    args.kernX = nr.fKernelSizeX;
    args.kernY = nr.fKernelSizeY;
    const bool clamp = !nr.fSignShift;
    // Chunks of about 32 rows, one progress check each.
    RunBands(nr.GetThreadCount(), count, std::max(1, 32 / g.step), [&](int32_t from, int32_t to) {
        CAlignedSamples tile(size_t(pitch) * size_t(g.lines));
        std::vector<uint16_t> scratch(size_t(2 * g.skip));
        for (int32_t fill = first + from; fill < first + to; ++fill) {
            const int32_t y = g.rowStart + g.step * fill;
            const uint16_t* srcRow = nr.fSrcData + int64_t(y - g.srcRow0) * nr.fSrcStride;
            for (int32_t x = g.left; x < g.xMaxTile; x += g.skip) {
                const uint16_t* centre = BayerNrSimd::SIMDFetchTile(srcRow, nr.fSrcStride, nr.fSrcWidth, x,
                                                                    nr.fKernelSizeX, g.centre, pitch, g.lines,
                                                                    nr.fKernelSizeX, clamp, tile.Data());
                SIMDKernelRowsLoopy(nr, kernel, args, g.skip, centre, g.step, scratch.data(), y - g.offY, x - g.offX,
                                    g.dstRow0, lim);
            }
            for (int32_t row = 0; row < g.step; row += 2)
                if (!progress.RowDone(y + row))
                    return false;
        }
        return true;
    });
    return !progress.stopped.load();
}

// The row pairs and blocks of a four-site first pass: row pairs rowStart, rowStart + 2, ..
// (`pairs` of them), blocks of 16 columns from colFrom while below colEnd, each written at
// (x - offX, y - offY) and clipped to the destination.
struct sBlockRun {
    int32_t rowStart = 0, pairs = 0;
    int32_t colFrom = 0, colEnd = 0;
    int32_t offX = 0, offY = 0;
    bool tileRules = false;  // the tile kernels (window-edge rules), else the whole-image ones
};

// A 64-byte aligned sample buffer.
class CBandSamples {
public:
    explicit CBandSamples(size_t samples) : fLines((samples + 31) / 32 + 1) {}
    uint16_t* Data() { return fLines.front().v; }

private:
    struct alignas(64) sLine {
        uint16_t v[32];
    };
    std::vector<sLine> fLines;
};

// Band buffers of one size, handed to the bands in turn and kept until the loop ends: as many
// as bands run at once. (A buffer a band, each freed at its end, left every thread's heap
// holding several times its size.)
class CBandBuffers {
public:
    explicit CBandBuffers(size_t samples) : fSamples(samples) {}
    std::unique_ptr<CBandSamples> Take()
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fFree.empty())
            return std::make_unique<CBandSamples>(fSamples);
        std::unique_ptr<CBandSamples> b = std::move(fFree.back());
        fFree.pop_back();
        return b;
    }
    void Give(std::unique_ptr<CBandSamples> b)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fFree.push_back(std::move(b));
    }

private:
    size_t fSamples;
    std::mutex fLock;
    std::vector<std::unique_ptr<CBandSamples>> fFree;
};

// Blocks of 16 columns band by band. The lines a band of row pairs reads (the kernels' window
// of kernel-size lines above and below) are copied strip by strip into a private buffer in the
// group layout (clamped to 32767 when `clamp` is set, columns outside the source 0, as the
// tiles are), and call(in, x, y, out, outPitch) filters callColumns columns from the buffer at
// in, the first sample of the block at column x on row y. `lead` columns left of a strip's
// first block are copied with it (the geometry checks keep them inside the source). A block's
// result depends only on what its window reads, so it is the one its kernel gives on a tile.
// Bands run on the threads; false when cancelled.
constexpr int32_t kStrip = 1024;  // output columns of a strip, a whole number of calls
constexpr int32_t kBandPairs = 16;
// The line pitch of the band buffers: the lead, a strip, and what the wide kernels read past
// a strip's last call.
int32_t BandPitch(int32_t lead)
{
    return lead + kStrip + 224;
}

template <class Call>
bool BlockBands(CBayerNoiseReduction& nr, const sBlockRun& run, int32_t lead, int32_t callColumns, bool clamp,
                Call&& call)
{
    const int32_t ky = nr.fKernelSizeY;
    const int32_t pitch = BandPitch(lead);
    const int32_t blockEnd = run.colFrom + (std::max(0, run.colEnd - run.colFrom) + 15) / 16 * 16;
    sBandProgress progress;
    progress.queues = nr.fProgress;
    progress.firstRow = run.rowStart;
    CBandBuffers buffers(size_t(pitch) * size_t(2 * (kBandPairs - 1) + 2 * ky + 2));
    RunBands(nr.GetThreadCount(), run.pairs, kBandPairs, [&](int32_t from, int32_t to) {
        const int32_t y0 = run.rowStart + 2 * from;
        const int32_t top = y0 - ky - 1;
        const int32_t lines = 2 * (to - from - 1) + 2 * ky + 2;
        std::unique_ptr<CBandSamples> buffer = buffers.Take();
        CBandSamples& band = *buffer;
        alignas(64) uint16_t scratch[2 * BayerNrSimd::kWideColumns];
        for (int32_t strip = run.colFrom; strip < blockEnd; strip += kStrip) {
            const int32_t stripEnd = std::min(blockEnd, strip + kStrip);
            BayerNrSimd::SIMDFetchTile(nr.fSrcData + int64_t(top) * nr.fSrcStride, nr.fSrcStride, nr.fSrcWidth,
                                       strip - lead, 0, 0, pitch, lines, 0, clamp, band.Data());
            for (int32_t pair = from; pair < to; ++pair) {
                const int32_t y = run.rowStart + 2 * pair;
                const int32_t dy = y - run.offY;
                const uint16_t* line = band.Data() + int64_t(y - top) * pitch + lead;
                for (int32_t x = strip; x < stripEnd; x += callColumns) {
                    const int32_t dx = x - run.offX;
                    if (dx >= nr.fDstWidth)
                        break;
                    const int32_t columns = std::min(callColumns, stripEnd - x);
                    const uint16_t* in = line + (x - strip);
                    // A call that reaches past the blocks or the destination goes through
                    // the scratch.
                    if (columns == callColumns && dx >= 0 && dx + columns <= nr.fDstWidth && dy >= 0 &&
                        dy + 1 < nr.fDstHeight) {
                        call(in, x, y, nr.fDstData + int64_t(dy) * nr.fDstStride + dx, nr.fDstStride);
                    } else {
                        call(in, x, y, scratch, callColumns);
                        CopyOut(nr, scratch, callColumns, columns, dy, dx);
                    }
                }
            }
        }
        buffers.Give(std::move(buffer));
        for (int32_t pair = from; pair < to; ++pair)
            if (!progress.RowDone(run.rowStart + 2 * pair))
                return false;
        return true;
    });
    return !progress.stopped.load();
}

// The four-site first pass in bands: four blocks a call where the processor has AVX-512, one
// otherwise. The whole-image kernels read the group left of their window too.
bool FirstPassBands(CBayerNoiseReduction& nr, const sBlockRun& run, const BayerNrSimd::sP1Limits& lim)
{
    const bool wide = BayerNrSimd::VectorWidth() >= 512;
    const BayerNrSimd::tP1Kernel kernel =
        wide ? BayerNrSimd::SelectWideKernel(run.tileRules, nr.fSignShift, nr.fIgp)
        : run.tileRules ? BayerNrSimd::SelectTileKernel(nr.fSignShift, nr.fIgp, false)
                        : BayerNrSimd::SelectImageKernel(nr.fSignShift, nr.fIgp);
    const int32_t lead = nr.fKernelSizeX + (run.tileRules ? 0 : 16);
    BayerNrSimd::sP1Args args;
    args.kernX = nr.fKernelSizeX;
    args.kernY = nr.fKernelSizeY;
    args.inPitch = BandPitch(lead);
    return BlockBands(nr, run, lead, wide ? BayerNrSimd::kWideColumns : 16, !nr.fSignShift,
                      [&](const uint16_t* in, int32_t, int32_t, uint16_t* out, int32_t outPitch) {
                          BayerNrSimd::sP1Args a = args;
                          a.outPitch = outPitch;
                          kernel(a, in, out, lim);
                      });
}

// Kernel sizes and margins the tile loops serve; logged when not.
bool TileKernelsFit(const CBayerNoiseReduction& nr, const char* caller)
{
    const int32_t kx = nr.fKernelSizeX;
    const int32_t ky = nr.fKernelSizeY;
    const bool sizes = kx >= 16 && ky >= 16 && kx % 16 == 0 && ky % 16 == 0 && kx <= BayerNrSimd::kMaxKernel &&
                       ky <= BayerNrSimd::kMaxKernel;
    const bool margins = nr.fMarginX % 2 == 0 && nr.fMarginY % 2 == 0 && nr.fMarginX >= kx;
    if (sizes && margins)
        return true;
    DebugTrace("%s: kernel %dx%d with margins %d %d not served by the SIMD tiles", caller, kx, ky, nr.fMarginX,
               nr.fMarginY);
    return false;
}

// Width, Skip and column range of a first-pass tile loop; false (logged) when impossible.
bool FirstPassColumns(const CBayerNoiseReduction& nr, int32_t defaultWidth, int32_t kern, const char* caller,
                      sTileGeometry& g)
{
    int32_t w = IsDebugKeySet("BayerNrSimdTileWidth")
                    ? CNoiseReduction::ClampToInt(CNoiseReduction::DebugValue("BayerNrSimdTileWidth", 0))
                    : defaultWidth;
    w &= ~15;
    if (w > nr.fSrcWidth)
        w = nr.fSrcWidth & ~15;
    const int32_t kernTileDiff = w - 2 * kern;
    // Below 16 the kernels' reach around their 16 columns would leave the tile.
    if (kernTileDiff < 16) {
        DebugTrace("%s: kernTileDiff=%d", caller, kernTileDiff);
        return false;
    }
    g.w = w;
    g.skip = kernTileDiff / 16 * 16;
    g.left = nr.fMarginX;
    g.xMaxTile = std::min(nr.fSrcWidth - g.skip, nr.fSrcWidth - nr.fMarginX);
    if (g.xMaxTile <= 0) {
        DebugTrace("%s: xMaxTile=%d", caller, g.xMaxTile);
        return false;
    }
    return true;
}

// Rows of a tile loop: row pairs whose tile lies inside the source.
bool FitRows(const CBayerNoiseReduction& nr, int32_t rowEndA, const char* caller, sTileGeometry& g)
{
    g.rowEnd = std::min({nr.fSrcHeight - g.lines / 2, rowEndA, nr.fSrcHeight - g.lines + g.centre + 1});
    if (g.rowStart - g.centre < 0) {
        DebugTrace("%s: first row %d above a tile of %d lines over the row", caller, g.rowStart, g.centre);
        return false;
    }
    return true;
}

}  // namespace

bool CBayerNoiseReduction::SIMDTileLoop()
{
    const char* caller = "SIMDTileLoop()";
    const double start = Now();
    if (!BayerNrSimd::HaveSse41() || !TileKernelsFit(*this, caller))
        return false;
    const int32_t kx = fKernelSizeX;
    const int32_t ky = fKernelSizeY;
    const BayerNrSimd::sP1Limits lim = KernelLimits(*this, 1.0, false);
    sTileGeometry g;
    if (!FirstPassColumns(*this, 4 * kx, kx, caller, g))
        return false;
    int32_t rowEndA;
    int32_t rowLimit;
    if (f2x1Dim) {
        // "loopy": the one-line loop's tiles, each serving 2K + 2 rows.
        const bool loopy = IsDebugKeySet("loopy");
        g.lines = loopy ? 2 * kx + 7 : 10;
        g.step = loopy ? 2 * kx + 2 : 2;
        g.centre = loopy ? 4
                         : std::clamp(IsDebugKeySet("nryTileCenter") ? ClampToInt(DebugValue("nryTileCenter", 4)) : 4,
                                      1, 7);
        g.rowStart = kx;
        rowEndA = (fSrcHeight - 1 - ky) & ~1;
        rowLimit = loopy ? (fSrcHeight - g.lines + 4) & ~1 : rowEndA;
    } else {
        g.lines = 2 * ky + 4;
        g.centre = std::clamp(
            IsDebugKeySet("nryTileCenter") ? ClampToInt(DebugValue("nryTileCenter", ky + 2)) : ky + 2, ky + 1, ky + 3);
        g.rowStart = fMarginY;
        rowEndA = (fSrcHeight - 1 - fMarginY) & ~1;
        rowLimit = rowEndA;
    }
    if (!FitRows(*this, rowLimit, caller, g))
        return false;

    CRedirectGuard redirect(*this);
    if (!f2x1Dim || fOwnsSrcCopy)
        fDstImage = std::make_unique<CMosaicImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData, -1, 0);
    const bool filled = !fScalarFill || ScalarBorderFill(g.centre, rowEndA, g.xMaxTile);
    if (f2x1Dim && !fOwnsSrcCopy)
        redirect.Redirect();
    g.offX = fOwnsSrcCopy ? 0 : fMarginX;
    g.offY = fOwnsSrcCopy ? 0 : fMarginY;

    bool done = filled;
    if (done && f2x1Dim) {
        done = FirstPassTiles(*this, g, BayerNrSimd::SelectTileKernel(fSignShift, fIgp, true), lim);
    } else if (done) {
        sBlockRun run;
        run.rowStart = g.rowStart;
        run.pairs = FillCount(*this, g);
        run.colFrom = g.left;
        run.colEnd = CoveredColumnEnd(g, g.skip);
        run.offX = g.offX;
        run.offY = g.offY;
        run.tileRules = true;
        done = FirstPassBands(*this, run, lim);
    }
    if (done && !f2x1Dim)
        FillUncovered(false, g.rowStart, CoveredRowEnd(*this, g), CoveredColumnEnd(g, g.skip));
    if (fDumpLevel >= 2 && fDstImage != nullptr)
        fDstImage->DumpRaw("Afer1st1dnr");
    if (!done)
        return true;  // the guard undoes a redirection
    bool result = true;
    if (f2x1Dim) {
        result = TransposedPass(*this, false);
        redirect.Restore(result);
    }
    const double seconds = Now() - start;
    if (fTimeLevel >= 2)
        DebugTrace("SIMDTileLoop Tile: W=%d Skip=%d nbOfkernelsInTile=%d Lines/tile=%d 4pixelLooping=%s SIMD Bayer "
                   "NR %s %5gs",
                   g.w, g.skip, g.skip / 16, g.step, f4PixelLooping ? "On" : "Off", f2x1Dim ? "2x1-dim" : "true 2-dim",
                   seconds);
    if (fLogFile != nullptr)
        fLogFile->Print("Tile: Width=%d Skip=%d nbOfkernelsInTile=%d Lines/tile=%d 4pixelLooping=%s SIMD Bayer NR %s "
                        "%d x %d pixels %5gs\n",
                        g.w, g.skip, g.skip / 16, g.step, f4PixelLooping ? "On" : "Off",
                        f2x1Dim ? "2x1-dim" : "true 2-dim", fDstWidth, fDstHeight, seconds);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Second pass

namespace {

bool SecondPassTiles(CBayerNoiseReduction& nr, const sTileGeometry& g, BayerNrSimd::tP2Kernel kernel,
                     const BayerNrSimd::sP2Params& params)
{
    const int32_t pairs = FillCount(nr, g);
    const int32_t first = std::min(pairs, g.fillFrom);
    const int32_t count = std::max(0, std::min(pairs, g.fillTo) - first);
    sBandProgress progress;
    progress.queues = nr.fProgress;
    progress.firstRow = g.rowStart + 2 * first;
    RunBands(nr.GetThreadCount(), count, 16, [&](int32_t from, int32_t to) {
        CAlignedSamples tile(size_t(g.w) * size_t(g.lines) + 16);
        uint16_t scratch[32];
        for (int32_t pair = first + from; pair < first + to; ++pair) {
            const int32_t y = g.rowStart + 2 * pair;
            const uint16_t* srcRow = nr.fSrcData + int64_t(y - g.srcRow0) * nr.fSrcStride;
            for (int32_t x = g.left; x < g.xMaxTile; x += 16) {
                const uint16_t* t =
                    BayerNrSimd::SIMDFetchTile(srcRow, nr.fSrcStride, nr.fSrcWidth, x, nr.fKernelSizeX, g.centre,
                                               g.w, g.lines, nr.fKernelSizeX, params.clampSource, tile.Data());
                kernel(params, t, scratch, srcRow + x);
                CopyOut(nr, scratch, 16, 16, y - g.offY, x - g.offX, g.dstRow0);
            }
            if (!progress.RowDone(y))
                return false;
        }
        return true;
    });
    return !progress.stopped.load();
}

// The two-dimensional second pass in bands: four blocks a call where the processor has
// AVX-512, one otherwise. The buffer holds the group left of the window too (the wide kernels
// take the column left of it from there, the narrow ones from the source).
bool SecondPassBands(CBayerNoiseReduction& nr, const sTileGeometry& g, BayerNrSimd::tP2Kernel kernel,
                     BayerNrSimd::sP2Params params)
{
    sBlockRun run;
    run.rowStart = g.rowStart;
    run.pairs = FillCount(nr, g);
    run.colFrom = g.left;
    run.colEnd = CoveredColumnEnd(g, 16);
    run.offX = g.offX;
    run.offY = g.offY;
    const int32_t lead = nr.fKernelSizeX + 16;
    params.tilePitch = BandPitch(lead);
    const BayerNrSimd::tP2WideKernel wide =
        BayerNrSimd::VectorWidth() >= 512 ? BayerNrSimd::WideKernelFor(kernel) : nullptr;
    if (wide != nullptr)
        return BlockBands(nr, run, lead, BayerNrSimd::kWideColumns, params.clampSource,
                          [&](const uint16_t* in, int32_t, int32_t, uint16_t* out, int32_t outPitch) {
                              wide(params, in, out, outPitch);
                          });
    return BlockBands(nr, run, lead, 16, params.clampSource,
                      [&](const uint16_t* in, int32_t x, int32_t y, uint16_t* out, int32_t outPitch) {
                          uint16_t scratch[32];
                          kernel(params, in, scratch, nr.fSrcData + int64_t(y) * nr.fSrcStride + x);
                          std::memcpy(out, scratch, 16 * sizeof(uint16_t));
                          std::memcpy(out + outPitch, scratch + 16, 16 * sizeof(uint16_t));
                      });
}

BayerNrSimd::sP2Params P2Params(const CBayerNoiseReduction& nr)
{
    BayerNrSimd::sP2Params p;
    p.tilePitch = nr.fP2TilePitch;
    p.srcStride = nr.fSrcStride;
    p.kernX = nr.fKernelSizeX;
    p.kernY = nr.fKernelSizeY;
    p.clampSource = !nr.fSignShift;
    p.lumaThr = nr.fP2LumaThr;
    p.lumaGrThr = nr.fP2LumaGrThr;
    p.minLumaThr = nr.fMinLumaThr;
    p.maxLumaThr = nr.fMaxLumaThr;
    p.minLumaGrThr = nr.fMinLumaGrThr;
    p.maxLumaGrThr = nr.fMaxLumaGrThr;
    p.diff4Thr = nr.fP2Diff4Thr;
    p.diff14Thr = nr.fP2Diff14Thr;
    p.diff24Thr = nr.fP2Diff24Thr;
    p.minDiff4Thr = nr.fMinDiff4Thr;
    p.maxDiff4Thr = nr.fMaxDiff4Thr;
    p.minDiff14Thr = nr.fMinDiff14Thr;
    p.maxDiff14Thr = nr.fMaxDiff14Thr;
    p.minDiff24Thr = nr.fMinDiff24Thr;
    p.maxDiff24Thr = nr.fMaxDiff24Thr;
    p.grGrAtRedAvgThr = nr.fP2GrGrAtRedAvgThr;
    p.blBlAtRedAvgThr = nr.fP2BlBlAtRedAvgThr;
    p.grGrAtBlueAvgThr = nr.fP2GrGrAtBlueAvgThr;
    p.rdRdAtBlueAvgThr = nr.fP2RdRdAtBlueAvgThr;
    p.grGrAtGrAvgThr = nr.fP2GrGrAtGrAvgThr;
    p.rdRdAtGreenAvgThr = nr.fP2RdRdAtGreenAvgThr;
    p.blBlAtGreenAvgThr = nr.fP2BlBlAtGreenAvgThr;
    p.channelThr = nr.fP2ChannelThr;
    p.grGrAtRedThr = nr.fP2GrGrAtRedThr;
    p.rdRdAtGreenThr = nr.fP2RdRdAtGreenThr;
    return p;
}

// Tile lines, rows and columns of a second-pass loop; the two-dimensional kernels always get
// tiles of their full height. False (logged) when impossible.
bool SecondPassGeometry(const CBayerNoiseReduction& nr, bool oneLineKernel, int32_t rowStart, int32_t rowEndA,
                        const char* caller, sTileGeometry& g)
{
    const int32_t kx = nr.fKernelSizeX;
    const int32_t ky = nr.fKernelSizeY;
    g.w = 2 * kx + 16;
    g.skip = 16;
    g.left = nr.fMarginX;
    g.lines = oneLineKernel ? 10 : 2 * ky + 3;
    g.centre = oneLineKernel ? 4 : ky + 2;
    g.rowStart = std::max(rowStart, (g.centre + 1) & ~1);
    g.xMaxTile = std::min(nr.fSrcWidth - 16, nr.fSrcWidth - nr.fMarginX);
    if (g.xMaxTile < 1) {
        DebugTrace("%s: xMaxTile=%d", caller, g.xMaxTile);
        return false;
    }
    // The kernels read one column left of the tile and one right of it from the source.
    const int32_t lastX = g.left + (g.xMaxTile - 1 - g.left) / 16 * 16;
    if (g.left - kx - 1 < 0 || (g.xMaxTile > g.left && lastX + kx + 16 >= nr.fSrcWidth)) {
        DebugTrace("%s: margin %d leaves no room for kernel %d", caller, nr.fMarginX, kx);
        return false;
    }
    return FitRows(nr, rowEndA, caller, g);
}

}  // namespace

bool CBayerNoiseReduction::SIMDTileLoopP2()
{
    const char* caller = "SIMDTileLoopP2()";
    const double start = Now();
    if (!BayerNrSimd::HaveSse41() || !TileKernelsFit(*this, caller))
        return false;
    const BayerNrSimd::tP2Kernel kernel = BayerNrSimd::DispatchKernelsP2(fUseSqrt, fIgp, fUseSumLuma, fSignShift,
                                                                         f2x1Dim);
    const bool oneLine = kernel == BayerNrSimd::SIMDKernelP2_1D_SS || kernel == BayerNrSimd::SIMDKernelP2_1D;
    sTileGeometry g;
    const int32_t rowStart = f2x1Dim ? fKernelSizeX : fMarginY;
    const int32_t rowEndA = f2x1Dim ? (fSrcHeight - 1 - fKernelSizeY) & ~1 : (fSrcHeight - 1 - fMarginY) & ~1;
    fP2TilePitch = 2 * fKernelSizeX + 16;
    fP2TileWidth = 16;
    if (!SecondPassGeometry(*this, oneLine, rowStart, rowEndA, caller, g))
        return false;

    CRedirectGuard redirect(*this);
    if (!f2x1Dim || fOwnsSrcCopy)
        fDstImage = std::make_unique<CMosaicImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData, -1, 0);
    const bool filled = !fScalarFill || ScalarBorderFillP2(rowEndA, g.xMaxTile);
    if (f2x1Dim && !fOwnsSrcCopy)
        redirect.Redirect();
    g.offX = fOwnsSrcCopy ? 0 : fMarginX;
    g.offY = fOwnsSrcCopy ? 0 : rowStart;

    const double lumFact = Key("NRsqrtSimdLumfact", 0.4082482904638631);
    const double lumFactGr = Key("NRsqrtSimdLumfactGr", lumFact);
    const double diffFact = Key("NRsqrtSimdDifffact", 2.0);
    const double avgFact = Key("NRsqrtSimdAvgfact", 4.0);
    fP2LumaThr = fUseSqrt ? lumFact * fLumaRelThr : fLumaLinThr;
    fP2LumaGrThr = fUseSqrt ? lumFactGr * fLumaGrRelThr : fLumaGrLinThr;
    fP2ChannelThr = fChannelRelThr;
    fP2GrGrAtRedThr = fGrGrAtRedRelThr;
    fP2RdRdAtGreenThr = fRdRdAtGreenRelThr;
    fP2Diff4Thr = diffFact * fDiff4Thr;
    fP2Diff14Thr = diffFact * fDiff14Thr;
    fP2Diff24Thr = diffFact * fDiff24Thr;
    fP2GrGrAtRedAvgThr = avgFact * fGrGrAtRedRelThr;
    fP2BlBlAtRedAvgThr = avgFact * fBlBlAtRedRelThr;
    fP2GrGrAtBlueAvgThr = avgFact * fGrGrAtBlueRelThr;
    fP2RdRdAtBlueAvgThr = avgFact * fRdRdAtBlueRelThr;
    fP2GrGrAtGrAvgThr = avgFact * fGrGrAtGrRelThr;
    fP2RdRdAtGreenAvgThr = avgFact * fRdRdAtGreenRelThr;
    fP2BlBlAtGreenAvgThr = avgFact * fBlBlAtGreenRelThr;
    if (fOwnsSrcCopy)
        g.rowEnd = std::min(g.rowEnd, rowEndA);

    const BayerNrSimd::sP2Params params = P2Params(*this);
    const bool done = filled && (oneLine ? SecondPassTiles(*this, g, kernel, params)
                                         : SecondPassBands(*this, g, kernel, params));
    if (done && !f2x1Dim)
        FillUncovered(true, g.rowStart, CoveredRowEnd(*this, g), CoveredColumnEnd(g, 16));
    bool result = true;
    if (done && f2x1Dim) {
        result = TransposedPass(*this, true);
        redirect.Restore(result);
    }
    if (fTimeLevel >= 2)
        DebugTrace("SIMDTileLoopP2 of %dx%d pixels KernSize=%dx%d %fsecs", fDstWidth, fDstHeight, fKernelSizeX,
                   fKernelSizeY, Now() - start);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The stage along the lines of a 2x1-dim pass

namespace {

// A one-line stage set up once (geometry, limits, kernel) and then run over ranges of its tile
// fills.
struct sLinePass {
    bool second = false;
    sTileGeometry g;
    BayerNrSimd::tP1Kernel firstKernel = nullptr;
    BayerNrSimd::sP1Limits limits;
    BayerNrSimd::tP2Kernel secondKernel = nullptr;
    BayerNrSimd::sP2Params params;
};

// The set-up of SIMDTileLoop_1D (first pass) or SIMDTileLoopP2_1D (second pass, which scales
// the object's second-pass luma limits by "NRsecondPassFactor"); false, logged, when the
// geometry is impossible.
bool SetUpLinePass(CBayerNoiseReduction& nr, bool secondPass, const char* caller, sLinePass& lp)
{
    if (!BayerNrSimd::HaveSse41() || !TileKernelsFit(nr, caller))
        return false;
    const double factor = Key("NRsecondPassFactor", 0.6);
    lp.second = secondPass;
    sTileGeometry& g = lp.g;
    if (!secondPass) {
        lp.limits = KernelLimits(nr, factor, true);
        if (!FirstPassColumns(nr, 2 * nr.fKernelSizeY + 16, nr.fKernelSizeY, caller, g))
            return false;
        const bool loopy = IsDebugKeySet("loopy");
        g.lines = loopy ? 2 * nr.fKernelSizeX + 7 : 10;
        g.step = loopy ? 2 * nr.fKernelSizeX + 2 : 2;
        g.centre = 4;
        g.rowStart = nr.fKernelSizeX;
        if (!FitRows(nr, (nr.fSrcHeight - g.lines + 4) & ~1, caller, g))
            return false;
        g.offX = nr.fOwnsSrcCopy ? 0 : nr.fKernelSizeX;
        g.offY = g.offX;
        lp.firstKernel = BayerNrSimd::SelectTileKernel(nr.fSignShift, nr.fIgp, true);
        return true;
    }
    nr.fP2LumaThr *= factor;
    nr.fP2LumaGrThr *= factor;
    nr.fP2TilePitch = 2 * nr.fKernelSizeX + 16;
    nr.fP2TileWidth = 16;
    lp.secondKernel = BayerNrSimd::DispatchKernelsP2(nr.fUseSqrt, nr.fIgp, nr.fUseSumLuma, nr.fSignShift, nr.f2x1Dim);
    const bool oneLine =
        lp.secondKernel == BayerNrSimd::SIMDKernelP2_1D_SS || lp.secondKernel == BayerNrSimd::SIMDKernelP2_1D;
    if (!SecondPassGeometry(nr, oneLine, nr.fKernelSizeX, (nr.fSrcHeight - 6) & ~1, caller, g))
        return false;
    g.offX = nr.fOwnsSrcCopy ? 0 : nr.fMarginX;
    g.offY = nr.fOwnsSrcCopy ? 0 : nr.fKernelSizeX;
    lp.params = P2Params(nr);
    return true;
}

// The fills g.fillFrom .. g.fillTo of a stage; false when cancelled.
bool RunLinePass(CBayerNoiseReduction& nr, const sLinePass& lp)
{
    return lp.second ? SecondPassTiles(nr, lp.g, lp.secondKernel, lp.params)
                     : FirstPassTiles(nr, lp.g, lp.firstKernel, lp.limits);
}

}  // namespace

bool CBayerNoiseReduction::SIMDTileLoop_1D()
{
    const char* caller = "SIMDTileLoop_1D()";
    const double start = Now();
    if (fOwnsSrcCopy)
        std::memcpy(fSrcData, fDstData, size_t(fSrcWidth) * size_t(fSrcHeight) * size_t(fChannels) * 2);
    const double copied = Now();
    sLinePass lp;
    if (!SetUpLinePass(*this, false, caller, lp))
        return false;
    const double loopStart = Now();
    RunLinePass(*this, lp);
    const double loopEnd = Now();
    if (fTimeLevel >= 3)
        DebugTrace("SIMDTileLoop_1D of %dx%d pixels tot=%fs copy=%fs ScalarBorderFillMs=%fs", fDstWidth, fDstHeight,
                   loopEnd - start, copied - start, loopEnd - loopStart);
    return true;
}

bool CBayerNoiseReduction::SIMDTileLoopP2_1D()
{
    const char* caller = "SIMDTileLoopP2_1D()";
    const double start = Now();
    if (fOwnsSrcCopy)
        std::memcpy(fSrcData, fDstData, size_t(fSrcWidth) * size_t(fSrcHeight) * size_t(fChannels) * 2);
    const double copied = Now();
    sLinePass lp;
    if (!SetUpLinePass(*this, true, caller, lp))
        return false;
    const double loopStart = Now();
    RunLinePass(*this, lp);
    const double loopEnd = Now();
    if (fTimeLevel >= 3)
        DebugTrace("SIMDTileLoopP2_1D of %dx%d pixels tot=%fs copy=%fs ScalarBorderFillMs=%fs", fDstWidth,
                   fDstHeight, loopEnd - start, copied - start, loopEnd - loopStart);
    return true;
}

namespace {

// Transposes the columns from..to of an image (line pitch `stride` samples, `height` lines) into
// the lines of out (pitch height), or back.
void ColumnsToLines(const uint16_t* image, int32_t stride, int32_t height, int32_t from, int32_t to, uint16_t* out)
{
    const CMosaicImage columns(to - from, height, 1, 1, CGenImage::kWrap,
                               const_cast<uint16_t*>(image) + from, stride * 2, 0);
    CMosaicImage lines(height, to - from, 1, 1, CGenImage::kWrap, out, height * 2, 0);
    CGenImage::TransposeInto(columns, lines);
}

void LinesToColumns(const uint16_t* lines, int32_t height, int32_t from, int32_t to, uint16_t* image, int32_t stride)
{
    const CMosaicImage in(height, to - from, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(lines), height * 2, 0);
    CMosaicImage columns(to - from, height, 1, 1, CGenImage::kWrap, image + from, stride * 2, 0);
    CGenImage::TransposeInto(in, columns);
}

// The whole image transposed, dumped under name.
void DumpTransposed(const CMosaicImage& image, const char* name)
{
    std::unique_ptr<CMosaicImage> t = image.TransposeMosaic(CGenImage::kUninitialised);
    if (t != nullptr)
        t->DumpRaw(name);
}

// The second stage of a 2x1-dim pass: the one-line stage along the columns of the first stage's
// result, in place in it. The stage runs on the lines of the transposed image: strips of them
// are transposed out of the image's columns into a strip buffer with the lines the strip's
// windows reach above and below it, filtered into a second strip buffer (which starts as the
// strip's lines, so that what the tiles leave out keeps the first stage's samples) and
// transposed back. A strip is written back only after the next one has been fetched: the next
// strip's windows read the first stage's samples of this one's last lines. The result is the
// one-line stage over the whole transposed image, written back whole. False when the image
// cannot be transposed (a side above 65535) or the one-line stage refused its geometry; a
// cancel writes back what was filtered and stops.
bool TransposedPass(CBayerNoiseReduction& nr, bool secondPass)
{
    auto* image = dynamic_cast<CMosaicImage*>(nr.fDstImage.get());
    if (image == nullptr)
        return true;
    if (!image->IsValid()) {
        DebugTrace("Error! SIMD Bayer NR: %dx%d image cannot be transposed, the second stage is skipped",
                   image->fWidth, image->fHeight);
        return false;
    }
    if (nr.fDumpLevel >= 2)
        DumpTransposed(*image, "transposed");
    uint16_t* samples = reinterpret_cast<uint16_t*>(image->fBuffer.pC);
    const int32_t stride = image->fLineBytes / 2;
    // The transposed image: lines of tw samples, th of them.
    const int32_t tw = image->fHeight;
    const int32_t th = image->fWidth;
    // Set up over the whole transposed image. The buffers are the strips', set once the
    // geometry is known; till then two placeholders (not the same, which would ask for a
    // private copy).
    uint16_t unset[2] = {};
    CBayerNoiseReduction line(nr, &unset[0], tw, tw, th, &unset[1], tw, tw, th);
    line.fOwnsSrcCopy = true;
    line.Init1POldBiasScale();
    sLinePass lp;
    if (!SetUpLinePass(line, secondPass, secondPass ? "SIMDTileLoopP2_1D()" : "SIMDTileLoop_1D()", lp))
        return false;
    sTileGeometry& g = lp.g;
    // Lines a fill's tiles and kernels read, from its first row: above and below (with room).
    const int32_t above = g.centre + line.fKernelSizeY + 4;
    const int32_t below = g.lines + line.fKernelSizeY + 4;
    // Strips of about a million samples ("BayerNrStripFills": that many fills), at least as
    // many lines as the windows reach above.
    constexpr int64_t kStripSamples = 1 << 20;
    int32_t stripFills = int32_t(std::max<int64_t>(1, kStripSamples / tw / g.step));
    if (IsDebugKeySet("BayerNrStripFills"))
        stripFills = std::max(1, CNoiseReduction::ClampToInt(CNoiseReduction::DebugValue("BayerNrStripFills", 1)));
    stripFills = std::max(stripFills, (above + g.step - 1) / g.step);
    const int32_t stripLines = stripFills * g.step;
    CBandSamples source(size_t(tw) * size_t(above + stripLines + below));
    CBandSamples filtered(size_t(tw) * size_t(stripLines));
    line.fSrcData = line.fSrcData_da = source.Data();
    line.fDstData = filtered.Data();
    const int32_t fills = FillCount(line, g);
    int32_t pendingFrom = 0, pendingTo = 0;  // the filtered lines not yet written back
    auto writeBack = [&] {
        if (pendingTo > pendingFrom)
            LinesToColumns(filtered.Data(), tw, pendingFrom, pendingTo, samples, stride);
        pendingFrom = pendingTo = 0;
    };
    for (int32_t f = 0; f < fills; f += stripFills) {
        const int32_t fEnd = std::min(fills, f + stripFills);
        const int32_t y0 = g.rowStart + g.step * f;
        const int32_t y1 = std::min(th, g.rowStart + g.step * fEnd);
        const int32_t r0 = std::max(0, y0 - above);
        const int32_t r1 = std::min(th, g.rowStart + g.step * (fEnd - 1) + below);
        ColumnsToLines(samples, stride, tw, r0, r1, source.Data());
        writeBack();
        std::memcpy(filtered.Data(), source.Data() + int64_t(y0 - r0) * tw, size_t(y1 - y0) * size_t(tw) * 2);
        g.fillFrom = f;
        g.fillTo = fEnd;
        g.srcRow0 = r0;
        g.dstRow0 = y0;
        const bool done = RunLinePass(line, lp);
        pendingFrom = y0;
        pendingTo = y1;
        if (!done)
            break;
    }
    writeBack();
    if (nr.fDumpLevel >= 2)
        DumpTransposed(*image, "2nd1dpass");
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scalar results where the tiles do not reach

namespace {

// The quads of a border band; window 0 takes the kernel sizes.
CBayerNoiseReduction::sQuadRegion Band(int32_t rowFrom, int32_t rowEnd, int32_t colFrom, int32_t colEnd,
                                       int32_t reachX, int32_t reachY, int32_t window)
{
    CBayerNoiseReduction::sQuadRegion r;
    r.rowFrom = rowFrom;
    r.rowEnd = rowEnd;
    r.colFrom = colFrom;
    r.colEnd = colEnd;
    r.reachX = reachX;
    r.reachY = reachY;
    r.windowX = r.windowY = window;
    return r;
}

}  // namespace

bool CBayerNoiseReduction::ScalarQuadsInPieces(bool secondPass, const sQuadRegion& region)
{
    // The measures of a piece cover it and the window's reach around it (32 bytes a sample).
    constexpr int32_t kRows = 64, kCols = 256;
    std::vector<sQuadRegion> pieces;
    for (int32_t y = region.rowFrom; y < region.rowEnd; y += kRows) {
        int32_t x = region.colFrom;
        do {
            sQuadRegion piece = region;
            piece.rowFrom = y;
            piece.rowEnd = std::min(region.rowEnd, y + kRows);
            piece.colFrom = x;
            piece.colEnd = std::max(x, std::min(region.colEnd, x + kCols));
            if (piece.colFrom == piece.colEnd)
                piece.reachX = 0;  // no columns: the rows' progress checks only
            pieces.push_back(piece);
            x += kCols;
        } while (x < region.colEnd);
    }
    auto run = [&](const sQuadRegion& piece) { return secondPass ? ScalarQuadsP2(piece) : ScalarQuads(piece); };
    if (region.progress) {
        for (const sQuadRegion& piece : pieces)
            if (!run(piece))
                return false;
        return true;
    }
    RunBands(fThreadCount, int32_t(pieces.size()), 1, [&](int32_t from, int32_t to) {
        for (int32_t i = from; i < to; ++i) {
            pieces[size_t(i)].threads = 1;
            run(pieces[size_t(i)]);
        }
        return true;
    });
    return true;
}

CBayerNoiseReduction::sQuadRegion CBayerNoiseReduction::InDestination(sQuadRegion r) const
{
    // The offsets are even, so the quads keep their rows and columns.
    const int32_t ox = fOwnsSrcCopy ? 0 : fMarginX;
    const int32_t oy = fOwnsSrcCopy ? 0 : fMarginY;
    r.rowFrom = std::max(r.rowFrom, oy);
    r.rowEnd = std::min(r.rowEnd, oy + fDstHeight + 1);
    r.colFrom = std::max(r.colFrom, ox);
    r.colEnd = std::min(r.colEnd, ox + fDstWidth + 1);
    if (r.rowFrom >= r.rowEnd) {
        r.rowEnd = r.rowFrom;
        r.reachY = 0;
    }
    if (r.colFrom >= r.colEnd) {
        r.colEnd = r.colFrom;
        r.reachX = 0;
    }
    return r;
}

// The bands around the first-pass tiles: the rows above the tiles' first row pair, beside them
// left of the kernel size and right of the last tile start, and below rowEndA, each kept 16
// samples inside the source; the window is 32 x 28 whatever the kernel size.
bool CBayerNoiseReduction::ScalarBorderFill(int32_t tileCentre, int32_t rowEndA, int32_t xMaxTile)
{
    const int32_t rightEdge = (fSrcWidth - 17) & ~1;
    const int32_t bottomEdge = (fSrcHeight - 17) & ~1;
    auto band = [&](int32_t rowFrom, int32_t rowEnd, int32_t colFrom, int32_t colEnd) {
        return InDestination(Band(rowFrom, rowEnd, colFrom, colEnd, 16 + 3, 16 + 3, 16));
    };
    if (!ScalarQuadsInPieces(false, band(18, tileCentre, 16, rightEdge)))
        return false;
    // The side bands check for a cancel every 32 rows.
    sQuadRegion left = band(18, rowEndA, 16, fKernelSizeX);
    sQuadRegion right = band(18, rowEndA, xMaxTile, rightEdge);
    left.progress = left.colFrom < left.colEnd;
    right.progress = !left.progress;
    if (!ScalarQuadsInPieces(false, left) || !ScalarQuadsInPieces(false, right))
        return false;
    return ScalarQuadsInPieces(false, band(rowEndA, bottomEdge, 16, rightEdge));
}

// The bands around the second-pass tiles: left of the margin beside them (right of the last
// tile start too in the linear mode), and below rowEndA, with the pass's own window.
bool CBayerNoiseReduction::ScalarBorderFillP2(int32_t rowEndA, int32_t xMaxTile)
{
    const int32_t kx16 = std::max(fKernelSizeX, 16);
    const int32_t ky16 = std::max(fKernelSizeY, 16);
    const int32_t rightEnd = (fSrcWidth - 1 - kx16) & ~1;
    const int32_t bottomEnd = (fSrcHeight - 1 - ky16) & ~1;
    auto band = [&](int32_t rowFrom, int32_t rowEnd, int32_t colFrom, int32_t colEnd) {
        return InDestination(Band(rowFrom, rowEnd, colFrom, colEnd, fKernelSizeX + 3, fKernelSizeY + 3, 0));
    };
    sQuadRegion left = band(ky16 + 2, rowEndA, kx16, fMarginX);
    sQuadRegion right = band(ky16 + 2, rowEndA, fUseSqrt ? rightEnd : xMaxTile, rightEnd);
    left.progress = left.colFrom < left.colEnd;
    right.progress = !left.progress;
    if (!ScalarQuadsInPieces(true, left) || !ScalarQuadsInPieces(true, right))
        return false;
    return ScalarQuadsInPieces(true, band(rowEndA, bottomEnd, kx16, rightEnd));
}

void CBayerNoiseReduction::FillUncovered(bool secondPass, int32_t rowStart, int32_t rowEnd, int32_t colEnd)
{
    sQuadRegion full = FullRegion();
    full.progress = false;
    auto run = [&](const sQuadRegion& r) {
        if (r.rowFrom < r.rowEnd && r.colFrom < r.colEnd)
            ScalarQuadsInPieces(secondPass, r);
    };
    sQuadRegion top = full;
    top.rowEnd = std::min(rowStart, full.rowEnd);
    run(top);
    sQuadRegion bottom = full;
    bottom.rowFrom = std::max(rowEnd, full.rowFrom);
    run(bottom);
    sQuadRegion right = full;
    right.rowFrom = std::max(rowStart, full.rowFrom);
    right.rowEnd = std::min(rowEnd, full.rowEnd);
    right.colFrom = std::max(colEnd, full.colFrom);
    run(right);
}

// ---------------------------------------------------------------------------------------------
// The simple first pass: the whole source in the group layout

bool CBayerNoiseReduction::SIMDSimpleLoop()
{
    const char* caller = "SIMDSimpleLoop()";
    const double start = Now();
    if (!BayerNrSimd::HaveSse41() || !TileKernelsFit(*this, caller))
        return false;
    if (!IsMultipleOf8(fSrcStride) || !IsMultipleOf8(fDstStride)) {
        DebugTrace("Simple SIMD BayerNoiseReduction failed alignment srcWidth=%d", fSrcWidth);
        return false;
    }
    if (!WholeImageMarginsFit(*this, caller))
        return false;
    // Left to the tile loop, as the pair pass leaves it.
    if (PackedInPlaceCopy(*this)) {
        DebugTrace("%s: in place with width %d", caller, fSrcWidth);
        return false;
    }
    const BayerNrSimd::sP1Limits lim = KernelLimits(*this, 1.0, false);
    if (fDumpLevel > 1)
        DumpGroupLayout(*this);
    fDstImage = std::make_unique<CMosaicImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData, -1, 0);

    sTileGeometry g;
    g.rowStart = fMarginY;
    g.rowEnd = (fSrcHeight - fMarginY - 1) & ~1;
    g.offY = fOwnsSrcCopy ? 0 : fMarginY;
    const int32_t colEnd = (fSrcWidth - fMarginX) & ~1;
    sBlockRun run;
    run.rowStart = g.rowStart;
    run.pairs = FillCount(*this, g);
    run.colFrom = fMarginX;
    run.colEnd = colEnd;
    run.offX = fOwnsSrcCopy ? 0 : fMarginX;
    run.offY = g.offY;
    if (!FirstPassBands(*this, run, lim))
        return true;
    int32_t covered = fMarginX;
    for (int32_t x = fMarginX; x < colEnd; x += 16)
        covered = x + 16;
    FillUncovered(false, g.rowStart, CoveredRowEnd(*this, g), covered);
    if (fTimeLevel >= 2)
        DebugTrace("Simple SIMD Total:%5gs", Now() - start);
    if (fLogFile != nullptr)
        fLogFile->Print("Simple SIMD BayerNoiseReduction %dx%d pixels\n", fDstWidth, fDstHeight);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The pair-accumulating first pass: every pair of quads is tested once, and a passing pair adds
// each sample to the other's sums; a second sweep divides. One thread: a row pair writes the
// accumulators of the row pairs below it.

namespace {

// The source lines of an in-place pair pass in the group layout, a band of lines at a time: the
// private copy stays in natural order with the caller's samples (the clamp to 32767 would lose
// those above it), for the restore of a cancelled run, the scalar fill and the statistics.
class CPairBand {
public:
    // Lines from below the first row pair of kBandRows rows to past the kernel's window under
    // the last one: the kernels read one line above their row pair and kernel-size lines below
    // it, and their look right of the last column of a line reaches into the next line.
    static constexpr int32_t kBandRows = 128;
    explicit CPairBand(const CBayerNoiseReduction& nr)
        : fNr(nr), fLines(kBandRows + nr.fKernelSizeY + 4),
          fSamples(size_t(nr.fSrcStride) * size_t(fLines) + kPadding)
    {
    }
    // Holds the lines around rows from..from + kBandRows.
    void Fill(int32_t from)
    {
        fTop = std::max(0, from - 2);
        fEnd = std::min(fNr.fSrcHeight, fTop + fLines);
        uint16_t* data = fSamples.Data();
        const int32_t stride = fNr.fSrcStride;
        RunBands(fNr.GetThreadCount(), fEnd - fTop, 64, [&](int32_t a, int32_t b) {
            uint16_t* lines = data + int64_t(a) * stride;
            for (int32_t y = a; y < b; ++y)
                std::memcpy(data + int64_t(y) * stride, fNr.fSrcData + int64_t(fTop + y) * stride,
                            size_t(fNr.fSrcWidth) * sizeof(uint16_t));
            BayerNrSimd::SimdDeinterleave(lines, stride, b - a, fNr.fSrcWidth, !fNr.fSignShift);
            return true;
        });
        // Past the last line the whole-image copy holds zeros.
        std::fill(data + int64_t(fEnd - fTop) * stride, data + int64_t(fLines) * stride + kPadding, uint16_t(0));
    }
    uint16_t* Line(int32_t y) { return fSamples.Data() + int64_t(y - fTop) * fNr.fSrcStride; }

private:
    static constexpr size_t kPadding = 64;
    const CBayerNoiseReduction& fNr;
    int32_t fLines;
    CBandSamples fSamples;
    int32_t fTop = 0, fEnd = 0;
};

}  // namespace

bool CBayerNoiseReduction::SIMD2PassLoop()
{
    const char* caller = "SIMD2PassLoop()";
    if (!BayerNrSimd::HaveSse41() || !TileKernelsFit(*this, caller))
        return false;
    if (!IsMultipleOf8(fSrcStride) || !IsMultipleOf8(fDstStride)) {
        DebugTrace("2Pass SIMD BayerNoiseReduction failed alignment srcWidth=%d", fSrcWidth);
        return false;
    }
    if (!WholeImageMarginsFit(*this, caller))
        return false;
    const BayerNrSimd::sP1Limits lim = KernelLimits(*this, 1.0, false);
    // A separate destination: the whole source in the group layout in a copy of our own, which
    // also holds the means until the sweep is done. In place: the source lines a band at a time,
    // and the means go straight into the destination (see below).
    const bool inPlace = fOwnsSrcCopy;
    std::vector<sBlock> own;
    uint16_t* work = nullptr;
    std::unique_ptr<CPairBand> band;
    if (inPlace) {
        if (PackedInPlaceCopy(*this)) {
            DebugTrace("%s: in place with width %d", caller, fSrcWidth);
            return false;
        }
        if (fDumpLevel > 1)
            DumpGroupLayout(*this);
        band = std::make_unique<CPairBand>(*this);
    } else {
        work = GroupLayoutSource(*this, caller, own);
        if (work == nullptr)
            return false;
    }
    auto lineAt = [&](int32_t y) -> uint16_t* { return inPlace ? band->Line(y) : work + int64_t(y) * fSrcStride; };
    fDstImage = std::make_unique<CMosaicImage>(fDstStride, fDstHeight, 1, 1, CGenImage::kWrap, fDstData, -1, 0);

    // The accumulators of a block of kBlock rows and of the kernel's rows below it, which the
    // block's pairs reach: once a block is swept its rows have all their sums, their means are
    // taken, and the window moves down by the block.
    constexpr int32_t kBlock = 32;
    static_assert(CPairBand::kBandRows % kBlock == 0, "a band holds whole blocks");
    const int32_t accPitch = fSrcStride * 3 / 8;
    const int32_t windowLines = kBlock + fKernelSizeY;
    std::vector<BayerNrSimd::sPairVec> acc(size_t(accPitch) * size_t(windowLines));
    const int32_t offX = fOwnsSrcCopy ? 0 : fMarginX;
    const int32_t offY = fOwnsSrcCopy ? 0 : fMarginY;
    const int32_t rowEnd = (fSrcHeight - fMarginY) & ~1;
    const int32_t colEnd = (fSrcWidth - fMarginX) & ~1;
    sTileGeometry g;
    g.rowStart = fMarginY;
    g.rowEnd = rowEnd;
    g.offY = offY;
    const int32_t meansEnd = CoveredRowEnd(*this, g);
    int32_t groups = 0;
    for (int32_t x = fMarginX; x < colEnd && x - offX < fDstWidth; x += 16)
        ++groups;
    const int32_t meansWidth = 16 * groups;
    const int32_t meansCols = std::min(meansWidth, fDstWidth - (fMarginX - offX));
    // Where the means wait, so that a cancelled run leaves the destination as it was. In our
    // copy of a separate destination's source: the means of line y go to its line y - 2, at
    // their own columns. The sweep reads lines from one above the next block on, and the means
    // of a line read only that line, so they land on lines nothing reads any more. In place the
    // means of a block go into the destination at once: the destination's samples at the
    // source's positions are the private copy's (the in-place rule), which the sweep never
    // changes, so a cancel puts the rows written so far back from it.
    uint16_t* means = inPlace ? nullptr : work + int64_t(fMarginY - 2) * fSrcStride + fMarginX;
    std::vector<uint16_t> line(static_cast<size_t>(meansWidth));
    int32_t written = fMarginY;  // in place: the means are in the destination up to this row
    BayerNrSimd::sP1Args args;
    args.inPitch = fSrcStride;
    args.kernX = fKernelSizeX;
    args.kernY = fKernelSizeY;
    bool cancelled = false;
    for (int32_t base = fMarginY; base < rowEnd && !cancelled; base += kBlock) {
        if (inPlace && (base - fMarginY) % CPairBand::kBandRows == 0)
            band->Fill(base);
        const int32_t blockEnd = std::min(rowEnd, base + kBlock);
        for (int32_t y = base; y < blockEnd && !cancelled; y += 2) {
            int32_t col = fMarginX;
            BayerNrSimd::SIMD2PassRow(fSignShift, args, colEnd, lineAt(y), &col,
                                      acc.data() + int64_t(y - base) * accPitch, accPitch, lim);
            if (y % 32 == 0 && fProgress != nullptr) {
                if (fProgress->IsCancelled())
                    cancelled = true;
                else
                    fProgress->AdvanceProgress(uint16_t(std::min(y / 32, 65535)));
            }
        }
        if (cancelled)
            break;
        for (int32_t y = base; y < std::min(blockEnd, meansEnd); ++y) {
            uint16_t* out = inPlace ? line.data() : means + int64_t(y - fMarginY) * fSrcStride;
            for (int32_t i = 0; i < groups; ++i)
                BayerNrSimd::PairMeans(acc.data() + int64_t(y - base) * accPitch, lineAt(y), fMarginX + 16 * i,
                                       out + 16 * i);
            if (inPlace && y - offY < fDstHeight && meansCols > 0)
                std::memcpy(fDstData + int64_t(y - offY) * fDstStride + (fMarginX - offX), out,
                            size_t(meansCols) * sizeof(uint16_t));
            written = y + 1;
        }
        const size_t moved = size_t(windowLines - kBlock) * size_t(accPitch);
        std::memmove(acc.data(), acc.data() + size_t(kBlock) * size_t(accPitch), moved * sizeof(acc[0]));
        std::fill(acc.begin() + int64_t(moved), acc.end(), BayerNrSimd::sPairVec{});
    }
    if (cancelled) {
        if (inPlace)
            for (int32_t y = fMarginY; y < written && y - offY < fDstHeight && meansCols > 0; ++y)
                std::memcpy(fDstData + int64_t(y - offY) * fDstStride + (fMarginX - offX),
                            fSrcData + int64_t(y) * fSrcStride + fMarginX, size_t(meansCols) * sizeof(uint16_t));
        return true;
    }
    int32_t covered = fMarginX;
    if (meansEnd > fMarginY) {
        if (!inPlace)
            for (int32_t y = fMarginY; y < meansEnd; y += 2)
                CopyOut(*this, means + int64_t(y - fMarginY) * fSrcStride, fSrcStride, meansWidth, y - offY,
                        fMarginX - offX);
        covered = fMarginX + meansWidth;
    }
    FillUncovered(false, g.rowStart, meansEnd, covered);
    return true;
}

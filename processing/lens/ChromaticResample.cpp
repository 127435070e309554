// The full-resolution resamplers of CCorrectChromaticAberration: RGB plane by plane, single-
// shot mosaics on their red and blue lattices (whole rectangles or in place through a window
// of rows), and the fall-off gain.
//
// Every resampler works in blocks of 2 x 2 outputs of one plane that share one displacement
// and one pair of fractions: the block reads a 5 x 5 patch of same-plane samples around its
// integer source position, interpolates each output with the separable Lagrange cubic and
// clamps it to the range of its four nearest samples.

#include "processing/lens/ChromaticAberration.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/RollBuffer.h"
#include "processing/lens/ChromaticAberrationPrivate.h"
#include "processing/lens/LensSimd.h"
#include "processing/lens/LensSimdRgb.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

using lensdetail::ClampToRange;
using lensdetail::CubicWeights;
using lensdetail::FloorInt;
using lensdetail::HoldOnLattice;


namespace {

constexpr int32_t kPatch = 5;
constexpr int32_t kCentreMarkValue = 35;  // debug value index of the centre mark
constexpr uint16_t kCentreMark = 65500;

/// The four outputs of a block from its patch: out[0] (x, y), out[1] (x + 1, y), out[2]
/// (x, y + 1), out[3] (x + 1, y + 1), in lattice steps.
void ResampleBlock(const int32_t p[kPatch][kPatch], double fx, double fy, uint16_t out[4])
{
    double wx[4], wy[4];
    CubicWeights(fx, wx);
    CubicWeights(fy, wy);
    double v[2][kPatch];
    for (int32_t c = 0; c < kPatch; ++c) {
        v[0][c] = wy[0] * p[0][c] + wy[1] * p[1][c] + wy[2] * p[2][c] + wy[3] * p[3][c];
        v[1][c] = wy[0] * p[1][c] + wy[1] * p[2][c] + wy[2] * p[3][c] + wy[3] * p[4][c];
    }
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t row = k >> 1, column = k & 1;
        const double* w = v[row] + column;
        const double value = wx[0] * w[0] + wx[1] * w[1] + wx[2] * w[2] + wx[3] * w[3];
        const int32_t r = 1 + row, c = 1 + column;
        const int32_t a = p[r][c], b = p[r][c + 1], d = p[r + 1][c], e = p[r + 1][c + 1];
        const int32_t lo = std::min(std::min(a, b), std::min(d, e)), hi = std::max(std::max(a, b), std::max(d, e));
        out[k] = ClampToRange(value, lo, hi);
    }
}

/// Logs the first read outside the source of a pass.
void NoteClamp(bool& logged, const char* where)
{
    if (!logged) {
        logged = true;
        DebugLog("CCorrectChromaticAberration::%s() source reads beyond the source rectangle held at its edge",
                 where);
    }
}

/// The part of a rectangle that an image of the given size at its corner really holds.
CXRect HeldRect(const CXRect& rect, const CBufferedImage& image)
{
    return CXRect(rect.left, rect.top, rect.left + std::min<int32_t>(rect.GetWidth(), int32_t(image.fWidth)),
                  rect.top + std::min<int32_t>(rect.GetHeight(), int32_t(image.fHeight)));
}

/// Copies the destination area of the source into rows of `width` pixels (clamped reads).
void CopySourceArea(const CBufferedImage& source, const CXRect& held, const CXRect& destinationRect,
                    uint16_t* target, uint32_t stride, int32_t width, int32_t height)
{
    const uint32_t spp = source.fSamplesPerPixel;
    for (int32_t i = 0; i < height; ++i) {
        const int32_t y = HoldOnLattice(destinationRect.top + i, held.top, held.bottom - 1, spp == 1 ? 2 : 1);
        const uint16_t* row = source.fData + size_t(y - held.top) * source.fSamplesPerRow;
        uint16_t* out = target + size_t(i) * stride;
        const int32_t first = destinationRect.left, inside0 = std::max(first, held.left),
                      inside1 = std::min(first + width, held.right);
        if (inside1 > inside0)
            std::memcpy(out + size_t(inside0 - first) * spp, row + size_t(inside0 - held.left) * spp,
                        size_t(inside1 - inside0) * spp * sizeof(uint16_t));
        for (int32_t j = 0; j < width; ++j) {
            const int32_t x = first + j;
            if (x >= inside0 && x < inside1)
                continue;
            const int32_t sx = HoldOnLattice(x, held.left, held.right - 1, spp == 1 ? 2 : 1);
            std::memcpy(out + size_t(j) * spp, row + size_t(sx - held.left) * spp, spp * sizeof(uint16_t));
        }
    }
}

bool CheckImages(const char* where, const CBufferedImage& source, const CXRect& sourceRect,
                 const CBufferedImage& destination, const CXRect& destinationRect, uint32_t spp)
{
    if (source.fData == nullptr || destination.fData == nullptr || source.fSamplesPerPixel != spp ||
        destination.fSamplesPerPixel != spp || sourceRect.IsEmpty() || destinationRect.IsEmpty() ||
        destination.fWidth < uint32_t(destinationRect.GetWidth()) ||
        destination.fHeight < uint32_t(destinationRect.GetHeight()) || source.fWidth == 0 || source.fHeight == 0 ||
        (spp == 1 && (std::min<int64_t>(sourceRect.GetWidth(), source.fWidth) < 2 ||
                      std::min<int64_t>(sourceRect.GetHeight(), source.fHeight) < 2))) {
        DebugLog("Error! CCorrectChromaticAberration::%s() refuses source %s (%u x %u x %u), destination %s "
                 "(%u x %u x %u)",
                 where, sourceRect.ToShortString().c_str(), source.fWidth, source.fHeight, source.fSamplesPerPixel,
                 destinationRect.ToShortString().c_str(), destination.fWidth, destination.fHeight,
                 destination.fSamplesPerPixel);
        return false;
    }
    return true;
}

void CopyOut(const uint16_t* scratch, uint32_t stride, CBufferedImage& destination, int32_t width, int32_t height)
{
    const size_t bytes = size_t(width) * destination.fSamplesPerPixel * sizeof(uint16_t);
    for (int32_t i = 0; i < height; ++i)
        std::memcpy(destination.fData + size_t(i) * destination.fSamplesPerRow, scratch + size_t(i) * stride, bytes);
}

/// A zeroed-out vector of n samples, or empty when the memory is missing.
std::vector<uint16_t> Scratch(size_t n, const char* where)
{
    std::vector<uint16_t> v;
    try {
        v.resize(n);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CCorrectChromaticAberration::%s() no memory for %zu scratch samples", where, n);
        v.clear();
    }
    return v;
}

}  // namespace

void CCorrectChromaticAberration::BuildWarpTables(int32_t flags)
{
    for (std::vector<double>& table : warpTables_)
        table.assign(size_t(kWarpTableSize), 1.0);
    const double* red = sets_[0].data();
    const double* green = sets_[1].data();
    const double* blue = sets_[2].data();
    for (int32_t i = 0; i < kWarpTableSize; ++i) {
        const double h = double(i) / kWarpTableSize;
        if (flags & 2) {
            warpTables_[1][size_t(i)] = WarpRadialFactor(green, h);
            if (flags & 1) {
                warpTables_[0][size_t(i)] = WarpRadialFactor(red, h);
                warpTables_[2][size_t(i)] = WarpRadialFactor(blue, h);
            }
        } else {
            // Green stays; red and blue move by their ratio to green at the undistorted radius.
            const double r = InvertWarpRadius(green, h);
            const double g = WarpRadialFactor(green, r);
            const double divisor = g != 0 ? g : 1;
            warpTables_[0][size_t(i)] = WarpRadialFactor(red, r) / divisor;
            warpTables_[2][size_t(i)] = WarpRadialFactor(blue, r) / divisor;
        }
    }
    if ((flags & 2) && !(flags & 1))
        warpTables_[0] = warpTables_[2] = warpTables_[1];
}

void CCorrectChromaticAberration::ResampleRgbRows(const CBufferedImage& source, const CXRect& sourceRect,
                                                  uint16_t* scratch, uint32_t stride, int32_t scratchWidth,
                                                  const CXRect& dest, int32_t firstRow, int32_t endRow,
                                                  uint32_t planes, int32_t vectorWidth) const
{
    const CXRect held = HeldRect(sourceRect, source);
    const uint32_t sourceStride = source.fSamplesPerRow;
    // The vector loops address the source through 32-bit offsets.
    if (!LensSimd::RgbSourceFits(uint64_t(sourceStride) * uint64_t(held.GetHeight())))
        vectorWidth = 0;
    sPlaneModel models[3];
    for (int32_t plane = 0; plane < 3; ++plane)
        if (planes & (1u << plane))
            models[plane] = PlaneModel(plane);
    bool logged = false;
    auto block = [&](const sPlaneModel& model, int32_t plane, int32_t ri, int32_t cj) {
        const int32_t i = dest.top + ri;
        const int32_t j = dest.left + cj;
        double sx = 0, sy = 0;
        model.Source(j, i, sx, sy);
        if (!std::isfinite(sx) || !std::isfinite(sy)) {
            sx = j;
            sy = i;
        }
        sx = std::clamp(sx, double(held.left) - 4, double(held.right) + 4);
        sy = std::clamp(sy, double(held.top) - 4, double(held.bottom) + 4);
        const int32_t a = FloorInt(sx), b = FloorInt(sy);
        const double fa = a, fb = b;
        int32_t p[kPatch][kPatch];
        if (a - 1 >= held.left && a + 3 < held.right && b - 1 >= held.top && b + 3 < held.bottom) {
            const uint16_t* base = source.fData + size_t(b - 1 - held.top) * sourceStride +
                                   size_t(a - 1 - held.left) * 3 + size_t(plane);
            for (int32_t r = 0; r < kPatch; ++r) {
                const uint16_t* row = base + size_t(r) * sourceStride;
                for (int32_t c = 0; c < kPatch; ++c)
                    p[r][c] = row[c * 3];
            }
        } else {
            NoteClamp(logged, "ResampleRgbChannel");
            for (int32_t r = 0; r < kPatch; ++r) {
                const int32_t y = std::clamp(b - 1 + r, held.top, held.bottom - 1);
                const uint16_t* row = source.fData + size_t(y - held.top) * sourceStride + size_t(plane);
                for (int32_t c = 0; c < kPatch; ++c)
                    p[r][c] = row[size_t(std::clamp(a - 1 + c, held.left, held.right - 1) - held.left) * 3];
            }
        }
        uint16_t out[4];
        ResampleBlock(p, sx - fa, sy - fb, out);
        // An odd width or band end leaves the block's right column or lower row unwritten.
        uint16_t* o = scratch + size_t(ri) * stride + size_t(cj) * 3 + size_t(plane);
        const bool right = cj + 1 < scratchWidth;
        o[0] = out[0];
        if (right)
            o[3] = out[1];
        if (ri + 1 < endRow) {
            o[stride] = out[2];
            if (right)
                o[stride + 3] = out[3];
        }
    };
    // The planes of a row of blocks one after the other, so that its source and output rows
    // are still in the cache for the next plane.
    for (int32_t ri = firstRow; ri < endRow; ri += 2) {
        for (int32_t plane = 0; plane < 3; ++plane) {
            if (!(planes & (1u << plane)))
                continue;
            const sPlaneModel& model = models[plane];
            int32_t cj = 0;
            // The vector loop leaves the blocks it cannot do whole (a patch passing the held
            // source, the row's last blocks) to the loop here, one vector's worth at a time;
            // it writes both rows of its blocks.
            if (vectorWidth > 0 && ri + 1 < endRow) {
                LensSimd::sRgbRow params{};
                std::copy(model.K, model.K + 5, params.K);
                params.cx = model.cx;
                params.cy = model.cy;
                params.table = model.table;
                params.tableScale = model.tableScale;
                params.row = dest.top + ri;
                params.left = dest.left;
                params.heldLeft = held.left;
                params.heldTop = held.top;
                params.heldRight = held.right;
                params.heldBottom = held.bottom;
                params.source = source.fData + plane;
                params.sourceStride = int32_t(sourceStride);
                params.out = scratch + size_t(ri) * stride + size_t(plane);
                params.stride = int32_t(stride);
                params.end = scratchWidth;
                const int32_t step = 2 * LensSimd::BlocksPerVector(vectorWidth);
                while (cj < scratchWidth) {
                    cj = LensSimd::RgbRow(vectorWidth, params, cj);
                    for (const int32_t stop = std::min(scratchWidth, cj + step); cj < stop; cj += 2)
                        block(model, plane, ri, cj);
                }
                continue;
            }
            for (; cj < scratchWidth; cj += 2)
                block(model, plane, ri, cj);
        }
    }
}

bool CCorrectChromaticAberration::CorrectRgbImage(const CBufferedImage& source, const CXRect& sourceRect,
                                                  CBufferedImage& destination, const CXRect& dest, int32_t threads)
{
    if (!CheckImages("CorrectRgbImage", source, sourceRect, destination, dest, 3))
        return false;
    const CXRect held = HeldRect(sourceRect, source);
    const int32_t W = dest.GetWidth(), H = dest.GetHeight();
    const int32_t W2 = W + W % 2, H2 = H + H % 2;
    const uint32_t stride = uint32_t(W2) * 3;
    const bool resample = active_ && (flags_ & 3) != 0;
    // Green moves only with the distortion.
    const uint32_t planes = (flags_ & 2) ? 7u : 5u;
    const int32_t vectorWidth = resample ? LensSimd::ChosenWidth() : 0;
    // A destination that does not share the source's memory is written straight, whatever
    // its size; one that does goes through a scratch (one column and row larger for odd
    // sizes), so that every block reads the source as it was.
    const uint16_t* sourceEnd = source.fData + size_t(source.fSamplesPerRow) * source.fHeight;
    const uint16_t* destinationEnd = destination.fData + size_t(destination.fSamplesPerRow) * destination.fHeight;
    const bool apart = destinationEnd <= source.fData || sourceEnd <= destination.fData;
    if (apart) {
        const bool copy = !resample || !(flags_ & 2);
        if (resample && warpModel_)
            BuildWarpTables(flags_);
        uint16_t* target = destination.fData;
        const uint32_t rowSamples = destination.fSamplesPerRow;
        lensdetail::RunBands(threads, H, 2, "LensRgbBand", [&](int32_t first, int32_t end) {
            if (copy)
                CopySourceArea(source, held, CXRect(dest.left, dest.top + first, dest.right, dest.top + end),
                               target + size_t(first) * rowSamples, rowSamples, W, end - first);
            if (resample)
                ResampleRgbRows(source, sourceRect, target, rowSamples, W, dest, first, end, planes, vectorWidth);
        });
        return true;
    }
    std::vector<uint16_t> scratch = Scratch(size_t(stride) * size_t(H2), "CorrectRgbImage");
    if (scratch.empty()) {
        for (int32_t i = 0; i < H; ++i)
            CopySourceArea(source, held, CXRect(dest.left, dest.top + i, dest.right, dest.top + i + 1),
                           destination.fData + size_t(i) * destination.fSamplesPerRow, 0, W, 1);
        return false;
    }
    // Planes that are not resampled keep the source's samples of the area.
    if (!resample || !(flags_ & 2))
        CopySourceArea(source, held, dest, scratch.data(), stride, W2, H2);
    if (resample) {
        if (warpModel_)
            BuildWarpTables(flags_);
        uint16_t* target = scratch.data();
        lensdetail::RunBands(threads, H2, 2, "LensRgbBand", [&](int32_t first, int32_t end) {
            ResampleRgbRows(source, sourceRect, target, stride, W2, dest, first, end, planes, vectorWidth);
        });
    }
    CopyOut(scratch.data(), stride, destination, W, H);
    return true;
}

void CCorrectChromaticAberration::ResampleBayerPlane(const CBufferedImage& source, const CXRect& sourceRect,
                                                     uint16_t* scratch, uint32_t stride, uint32_t scratchWidth,
                                                     const CXRect& dest, int32_t d) const
{
    const sPlaneModel model = PlaneModel(d == 0 ? 0 : 2);
    const CXRect held = HeldRect(sourceRect, source);
    const uint32_t sourceStride = source.fSamplesPerRow;
    const int32_t W = dest.GetWidth(), H = dest.GetHeight();
    bool logged = false;
    (void)scratchWidth;
    for (int32_t ry = d; ry < H; ry += 4) {
        const int32_t y = dest.top + ry;
        for (int32_t rx = d; rx < W; rx += 4) {
            const int32_t x = dest.left + rx;
            double sx = 0, sy = 0;
            model.Source(x, y, sx, sy);
            if (!std::isfinite(sx) || !std::isfinite(sy)) {
                sx = x;
                sy = y;
            }
            sx = std::clamp(sx, double(held.left) - 8, double(held.right) + 8);
            sy = std::clamp(sy, double(held.top) - 8, double(held.bottom) + 8);
            const int32_t a = x + 2 * FloorInt((sx - x) / 2);
            const int32_t b = y + 2 * FloorInt((sy - y) / 2);
            int32_t p[kPatch][kPatch];
            if (a - 2 >= held.left && a + 6 < held.right && b - 2 >= held.top && b + 6 < held.bottom) {
                const uint16_t* base =
                    source.fData + size_t(b - 2 - held.top) * sourceStride + size_t(a - 2 - held.left);
                for (int32_t r = 0; r < kPatch; ++r) {
                    const uint16_t* row = base + size_t(2 * r) * sourceStride;
                    for (int32_t c = 0; c < kPatch; ++c)
                        p[r][c] = row[2 * c];
                }
            } else {
                NoteClamp(logged, "ResampleBayerPlane");
                for (int32_t r = 0; r < kPatch; ++r) {
                    const int32_t yy = HoldOnLattice(b - 2 + 2 * r, held.top, held.bottom - 1, 2);
                    const uint16_t* row = source.fData + size_t(yy - held.top) * sourceStride;
                    for (int32_t c = 0; c < kPatch; ++c)
                        p[r][c] = row[size_t(HoldOnLattice(a - 2 + 2 * c, held.left, held.right - 1, 2) - held.left)];
                }
            }
            uint16_t out[4];
            ResampleBlock(p, (sx - a) / 2, (sy - b) / 2, out);
            uint16_t* o = scratch + size_t(ry) * stride + size_t(rx);
            o[0] = out[0];
            o[2] = out[1];
            o[2 * stride] = out[2];
            o[2 * stride + 2] = out[3];
        }
    }
}

bool CCorrectChromaticAberration::CorrectBayerImage(const CBufferedImage& source, const CXRect& sourceRect,
                                                    CBufferedImage& destination, const CXRect& dest)
{
    if (!CheckImages("CorrectBayerImage", source, sourceRect, destination, dest, 1))
        return false;
    const CXRect held = HeldRect(sourceRect, source);
    const int32_t W = dest.GetWidth(), H = dest.GetHeight();
    // Blocks of 4 x 4 samples: the scratch covers the last block of an odd or short size.
    const int32_t W4 = (W + 3) / 4 * 4, H4 = (H + 3) / 4 * 4;
    std::vector<uint16_t> scratch = Scratch(size_t(W4) * size_t(H4), "CorrectBayerImage");
    if (scratch.empty()) {
        for (int32_t i = 0; i < H; ++i)
            CopySourceArea(source, held, CXRect(dest.left, dest.top + i, dest.right, dest.top + i + 1),
                           destination.fData + size_t(i) * destination.fSamplesPerRow, 0, W, 1);
        return false;
    }
    CopySourceArea(source, held, dest, scratch.data(), uint32_t(W4), W4, H4);
    if (active_ && (flags_ & 3) != 0) {
        if (warpModel_)
            BuildWarpTables(flags_);
        ResampleBayerPlane(source, sourceRect, scratch.data(), uint32_t(W4), uint32_t(W4), dest, 0);
        ResampleBayerPlane(source, sourceRect, scratch.data(), uint32_t(W4), uint32_t(W4), dest, 1);
    }
    CopyOut(scratch.data(), uint32_t(W4), destination, W, H);
    return true;
}

bool CCorrectChromaticAberration::CorrectBayerInPlace(uint16_t* data, const CXRect& imageRect, const CXRect& area)
{
    if (!active_ || !(flags_ & 1) || data == nullptr || imageRect.GetWidth() < 2 || imageRect.GetHeight() < 2)
        return false;
    const CXRect a = ClipRectToBounds(area, imageRect);
    if (a.IsEmpty())
        return false;
    // The window holds twice the largest vertical shift plus the cubic's reach; the margin
    // columns the largest horizontal shift plus the same. A shift beyond the image reads
    // only its repeated edges, so neither needs to pass the image's size.
    const int32_t horizontal = std::min(MaxShiftPixels(false), imageRect.GetWidth());
    const int32_t vertical = std::min(MaxShiftPixels(true), imageRect.GetHeight());
    std::unique_ptr<CRollBufferBeyer> window;
    try {
        window = std::make_unique<CRollBufferBeyer>(data, imageRect.GetWidth(), imageRect.GetHeight(), horizontal + 8,
                                                    vertical * 2 + 20);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CCorrectChromaticAberration::CorrectBayerInPlace() no memory for the window of rows");
        return false;
    }
    if (!window->IsValid())
        return false;
    CRollBufferBeyer& rows = *window;
    if (warpModel_)
        BuildWarpTables(flags_ & ~2);
    for (int32_t i = 0; i < a.top - imageRect.top; ++i)
        rows.Advance();
    CorrectBayerRows(data, imageRect, a, rows, LensSimd::ChosenWidth());
    return true;
}

void CCorrectChromaticAberration::CorrectBayerRows(uint16_t* data, const CXRect& imageRect, const CXRect& area,
                                                   CRollBufferBeyer& rows, int32_t vectorWidth) const
{
    const sPlaneModel red = PlaneModel(0), blue = PlaneModel(2);
    uint16_t* const* window = rows.GetWindow();
    for (int32_t a = area.top; a < area.bottom; a += 4) {
        for (int32_t row = a; row < a + 2; ++row) {
            if (row < area.bottom) {
                const bool odd = ((row - imageRect.top) & 1) != 0;
                ResampleBayerBlockRow(data, imageRect, area, row, window, rows.GetHalf(), rows.GetPadding(),
                                      odd ? blue : red, vectorWidth);
            }
            window = rows.Advance();
        }
        rows.Advance();
        window = rows.Advance();
    }
}

void CCorrectChromaticAberration::ResampleBayerBlockRow(uint16_t* data, const CXRect& R, const CXRect& area,
                                                        int32_t row, uint16_t* const* window, int32_t half,
                                                        int32_t padding, const sPlaneModel& model,
                                                        int32_t vectorWidth) const
{
    const int32_t parity = (row - R.top) & 1;
    const int32_t first = area.left + (((area.left - R.left) ^ parity) & 1);
    const int32_t width = R.GetWidth();
    const bool mark = gDebugValues[kCentreMarkValue].load() > 10;
    const CTemplatePoint<double> centre = GetCentre();
    const double xLow = double(R.left) - padding - 8, xHigh = double(R.right) + padding + 8;
    const double yLow = double(row) - half - 8, yHigh = double(row) + half + 8;
    uint16_t* const out = data + size_t(row - R.top) * size_t(width);
    auto block = [&](int32_t x) {
        double sx = 0, sy = 0;
        model.Source(x, row, sx, sy);
        if (!std::isfinite(sx) || !std::isfinite(sy)) {
            sx = x;
            sy = row;
        }
        sx = std::clamp(sx, xLow, xHigh);
        sy = std::clamp(sy, yLow, yHigh);
        const int32_t a = x + 2 * FloorInt((sx - x) / 2);
        const int32_t b = row + 2 * FloorInt((sy - row) / 2);
        int32_t p[kPatch][kPatch];
        // Window entries -half .. half + 1 hold copies of the input rows around the row, each
        // with `padding` repeated samples on both sides.
        const int32_t k0 = b - 2 - row, c0 = a - 2 - R.left;
        if (k0 >= -half && k0 + 8 <= half + 1 && c0 >= -padding && c0 + 8 <= width - 1 + padding) {
            for (int32_t r = 0; r < kPatch; ++r) {
                const uint16_t* line = window[k0 + 2 * r] + c0;
                for (int32_t c = 0; c < kPatch; ++c)
                    p[r][c] = line[2 * c];
            }
        } else {
            for (int32_t r = 0; r < kPatch; ++r) {
                const uint16_t* line = window[HoldOnLattice(k0 + 2 * r, -half, half + 1, 2)];
                for (int32_t c = 0; c < kPatch; ++c)
                    p[r][c] = line[HoldOnLattice(c0 + 2 * c, -padding, width - 1 + padding, 2)];
            }
        }
        uint16_t v[4];
        ResampleBlock(p, (sx - a) / 2, (sy - b) / 2, v);
        if (mark && std::hypot(x - centre.x, row - centre.y) < 100)
            v[3] = kCentreMark;
        uint16_t* o = out + size_t(x - R.left);
        const bool right = x + 2 < area.right, below = row + 2 < area.bottom;
        o[0] = v[0];
        if (right)
            o[2] = v[1];
        if (below) {
            o[2 * size_t(width)] = v[2];
            if (right)
                o[2 * size_t(width) + 2] = v[3];
        }
    };
    int32_t x = first;
    // The vector loop takes the polynomial model; it leaves the blocks it cannot do whole
    // (a source point that is not finite, a patch reaching the window's edge, the row's
    // last blocks) to the loop here, one vector's worth at a time.
    if (vectorWidth > 0 && model.table == nullptr && !mark) {
        LensSimd::sBayerRow params{};
        std::copy(model.K, model.K + 5, params.K);
        params.cx = model.cx;
        params.cy = model.cy;
        params.row = row;
        params.left = R.left;
        params.width = width;
        params.half = half;
        params.padding = padding;
        params.window = window;
        params.out = out - R.left;
        params.stride = width;
        params.end = area.right;
        params.below = row + 2 < area.bottom;
        // The four rows the window takes in the next group of blocks (half + 6 to half + 9
        // past the group's first row): the group's first block row reads the first pair into
        // the cache, its second (a row further down) the other pair.
        const int32_t ahead = row - R.top + half + 6 + ((row - area.top) & 1);
        for (int32_t k = 0; k < 2; ++k)
            params.ahead[k] = ahead + k < R.GetHeight() ? data + size_t(ahead + k) * size_t(width) : nullptr;
        const int32_t step = 4 * LensSimd::BlocksPerVector(vectorWidth);
        while (x < area.right) {
            x = LensSimd::BayerRow(vectorWidth, params, x);
            for (const int32_t stop = std::min(area.right, x + step); x < stop; x += 4)
                block(x);
        }
        return;
    }
    for (; x < area.right; x += 4)
        block(x);
}

void CCorrectChromaticAberration::ApplyIllumination(uint16_t* rgb, const CXRect& rect, double amount) const
{
    if (!active_ || !(flags_ & 4) || rgb == nullptr || rect.IsEmpty())
        return;
    const CTemplatePoint<double> c = GetCentre();
    const double s = pitch_ / 1000;
    uint16_t* p = rgb;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        const double dy = y - c.y;
        for (int32_t x = rect.left; x < rect.right; ++x, p += 3) {
            const double dx = x - c.x;
            const double rho = s * std::sqrt(dx * dx + dy * dy);
            // Points 45 mm or more from the centre take the table's last sample.
            const int32_t index = int32_t(std::min(100 * rho, double(kIlluminationSamples - 1)));
            const double g = (illumination_[size_t(index)] - 1) * amount / 100 + 1;
            for (int32_t k = 0; k < 3; ++k)
                p[k] = uint16_t(std::min(65535.0, std::max(0.0, p[k] * g)));
        }
    }
}

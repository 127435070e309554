// The image operations of CLensCorrection: the grid's displacements interpolated per pixel
// and one resampling kernel for mosaics and RGB, over whole regions or in place row by row
// through rolling buffers.

#include "processing/lens/LensCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/RollBuffer.h"
#include "processing/lens/ChromaticAberrationPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

using lensdetail::HoldOnLattice;
using tField = float sLensGridNode::*;

/// The cell of the grid around a pixel and the position inside it.
struct sCell {
    // The cell points into the grid's own nodes, so it is valid only while the grid is. In a grid
    // with a single column or row, two of the pointers name the same node, and the interpolation
    // along that axis then has no effect.
    const sLensGridNode* n00 = nullptr;  // (column, row)
    const sLensGridNode* n10 = nullptr;  // (column + 1, row)
    const sLensGridNode* n01 = nullptr;  // (column, row + 1)
    const sLensGridNode* n11 = nullptr;
    // Fractions of the node spacing from n00, in [0, 1).
    double tx = 0, ty = 0;

    /// Down the two node rows first, then across.
    double Value(tField f) const
    {
        // With n00 = 2, n01 = 4, n10 = 6, n11 = 8, tx = 0.25 and ty = 0.5, left is 3, right is 7
        // and the result is 4.
        const double left = n00->*f + ty * (n01->*f - n00->*f);
        const double right = n10->*f + ty * (n11->*f - n10->*f);
        return left + tx * (right - left);
    }
};

// Accepts any pixel, negative ones included: positions beyond the nodes are held in the outermost
// cell, so callers need no range check. The grid must have passed UsableGrid, since the spacing is
// a divisor and a node is taken unconditionally.
sCell CellAt(const sLensGrid& g, int32_t x, int32_t y)
{
    const int32_t n = g.spacing;
    auto axis = [&](int32_t v, int32_t count, int32_t& index, double& t) {
        // Flooring, unlike integer division, keeps the remainder non-negative left of or above
        // pixel 0. With spacing 16 and border 1, v = -5 gives q = -1, inside = 11, index = 0 and t
        // = 0.6875.
        const int32_t q = int32_t(std::floor(double(v) / n));
        int32_t inside = v - q * n;
        index = g.border + q;
        // The last cell starts at node count - 2 because it needs a right-hand neighbour. Pixels
        // past it take that cell's last pixel position, (n - 1) / n, so the displacement stays
        // constant out there instead of being extrapolated.
        if (index > count - 2) {
            index = std::max(0, count - 2);
            inside = n - 1;
        } else if (index < 0) {
            index = 0;
            inside = 0;
        }
        t = double(inside) / n;
    };
    sCell cell;
    int32_t c = 0, r = 0;
    axis(x, g.columns, c, cell.tx);
    axis(y, g.rows, r, cell.ty);
    // Matters only for an axis with one node, where the neighbour would lie outside the grid.
    const int32_t c1 = std::min(c + 1, g.columns - 1), r1 = std::min(r + 1, g.rows - 1);
    cell.n00 = &g.At(c, r);
    cell.n10 = &g.At(c1, r);
    cell.n01 = &g.At(c, r1);
    cell.n11 = &g.At(c1, r1);
    return cell;
}

// Every public operation here tests this before it calls CellAt. The node count must match columns
// x rows because CellAt bounds its indices by those two numbers and not by the size of the vector.
bool UsableGrid(const sLensGrid* g)
{
    return g != nullptr && g->spacing > 0 && g->columns >= 1 && g->rows >= 1 &&
           g->nodes.size() == size_t(g->columns) * size_t(g->rows);
}

/// The kernel at pixel (x, y) displaced by (dx, dy) on a lattice of step L (1 RGB, 2 one
/// colour of a mosaic): fetch(column, row) gives a source sample.
template <class Fetch>
uint16_t Resample(int32_t x, int32_t y, double dx, double dy, int32_t L, Fetch&& fetch)
{
    // A displacement that is not a number would pass through std::clamp unchanged, so it is
    // replaced by 0 first. The clamp then keeps the conversions to int32_t below within range.
    if (!std::isfinite(dx))
        dx = 0;
    if (!std::isfinite(dy))
        dy = 0;
    dx = std::clamp(dx, -1e6, 1e6);
    dy = std::clamp(dy, -1e6, 1e6);
    // The displacement splits into whole lattice steps and a fraction in [0, 1), so every read
    // keeps the parity of x and y when L is 2. For L = 2 and dx = -3, qx is -2, ix is x - 4 and tx
    // is 0.5: halfway between the same-coloured samples at x - 4 and x - 2.
    const double qx = std::floor(dx / L), qy = std::floor(dy / L);
    const int32_t ix = x + L * int32_t(qx), iy = y + L * int32_t(qy);
    const double tx = (dx - L * qx) / L, ty = (dy - L * qy) / L;
    // The cubic through four equally spaced samples at -1, 0, 1 and 2: t = 0 returns b exactly and
    // t = 1 gives c. At t = 0.5 the weights are -1/16, 9/16, 9/16 and -1/16. A zero displacement
    // therefore reproduces the source sample.
    auto cubic = [](double a, double b, double c, double d, double t) {
        return b + t * (-a / 3 - b / 2 + c - d / 6) + t * t * (a / 2 - b + c / 2) +
               t * t * t * (-a / 6 + b / 2 - c / 2 + d / 6);
    };
    double rows[4];
    int32_t lo = 65535, hi = 0;
    for (int32_t r = 0; r < 4; ++r) {
        const int32_t yy = iy + L * (r - 1);
        const int32_t s0 = fetch(ix - L, yy), s1 = fetch(ix, yy), s2 = fetch(ix + L, yy), s3 = fetch(ix + 2 * L, yy);
        rows[r] = cubic(s0, s1, s2, s3, tx);
        // Only the four samples that surround the position set the permitted range; the outer ring
        // shapes the curve but not its limits.
        if (r == 1 || r == 2) {
            lo = std::min({lo, s1, s2});
            hi = std::max({hi, s1, s2});
        }
    }
    // The negative outer weights can overshoot at edges. If all four rows read 0, 1000, 1000, 0,
    // the midpoint comes to 1125 and is held at 1000. The limits are themselves samples, so the
    // result also fits 16 bits; the conversion drops the fraction rather than rounding.
    const double v = std::clamp(cubic(rows[0], rows[1], rows[2], rows[3], ty), double(lo), double(hi));
    return uint16_t(v);
}

/// Samples of a whole-region source image, held inside the part of the region it holds.
struct sRegionSource {
    const CBufferedImage& image;
    // The region cut to the size of the image, in the region's coordinates. Its top left corner
    // corresponds to the first sample of the image data, so the image must start where the region
    // starts.
    CXRect held;
    int32_t step;  // 1 RGB, 2 mosaic (reads held on the same colour)

    sRegionSource(const CBufferedImage& im, const CXRect& region, int32_t lattice)
        : image(im),
          held(region.left, region.top, region.left + std::min<int32_t>(region.GetWidth(), int32_t(im.fWidth)),
               region.top + std::min<int32_t>(region.GetHeight(), int32_t(im.fHeight))),
          step(lattice)
    {
    }
    int32_t At(int32_t x, int32_t y, int32_t channel) const
    {
        // The limits are inclusive, hence the - 1. Reads outside the held part are brought back
        // into it, which lets the kernel run up to the borders without special cases.
        x = HoldOnLattice(x, held.left, held.right - 1, step);
        y = HoldOnLattice(y, held.top, held.bottom - 1, step);
        const size_t row = size_t(y - held.top) * image.fSamplesPerRow;
        return image.fData[row + size_t(x - held.left) * image.fSamplesPerPixel + size_t(channel)];
    }
};

bool CheckRegions(const char* where, const CBufferedImage& source, const CXRect& sourceRegion,
                  const CBufferedImage& destination, const CXRect& destinationRegion, uint32_t spp)
{
    // A mosaic needs two pixels along each axis so that both phases of the two-step lattice have a
    // sample to be held on; RGB needs only one. The destination image may be larger than its
    // region but not smaller.
    const uint32_t need = spp == 1 ? 2 : 1;
    if (source.fData == nullptr || destination.fData == nullptr || source.fSamplesPerPixel != spp ||
        destination.fSamplesPerPixel != spp || destinationRegion.IsEmpty() ||
        sourceRegion.GetWidth() < int32_t(need) || sourceRegion.GetHeight() < int32_t(need) ||
        source.fWidth < need || source.fHeight < need ||
        destination.fWidth < uint32_t(destinationRegion.GetWidth()) ||
        destination.fHeight < uint32_t(destinationRegion.GetHeight())) {
        DebugLog("Error! CLensCorrection::%s() refuses source %s, destination %s", where,
                 sourceRegion.ToShortString().c_str(), destinationRegion.ToShortString().c_str());
        return false;
    }
    return true;
}

}  // namespace

void CLensCorrection::CorrectBayerChromatic(const CBufferedImage& source, const CXRect& sourceRegion,
                                            CBufferedImage& destination, const CXRect& dest) const
{
    // On refusal the destination is left as it was; the caller sees only the log entry.
    if (!CheckRegions("CorrectBayerChromatic", source, sourceRegion, destination, dest, 1))
        return;
    const sRegionSource in(source, sourceRegion, 2);
    // The copy comes first because the second pass writes just one site in two of each row. It
    // also makes the result a plain copy of the source when there is no usable grid.
    for (int32_t y = dest.top; y < dest.bottom; ++y) {
        uint16_t* out = destination.fData + size_t(y - dest.top) * destination.fSamplesPerRow;
        for (int32_t x = dest.left; x < dest.right; ++x)
            out[x - dest.left] = uint16_t(in.At(x, y, 0));
    }
    if (!UsableGrid(grid_.get()))
        return;
    auto fetch = [&](int32_t x, int32_t y) { return in.At(x, y, 0); };
    for (int32_t y = dest.top; y < dest.bottom; ++y) {
        // The colour phase is counted from the corner of dest, which must therefore be a red site.
        // With dest starting at (10, 20), row 20 resamples columns 10, 12, ... with the red
        // displacements and row 21 columns 11, 13, ... with the blue ones. The remaining sites
        // keep their copied values.
        const int32_t parity = (y - dest.top) & 1;
        uint16_t* out = destination.fData + size_t(y - dest.top) * destination.fSamplesPerRow;
        for (int32_t x = dest.left + parity; x < dest.right; x += 2) {
            const sCell cell = CellAt(*grid_, x, y);
            const double dx = cell.Value(parity ? &sLensGridNode::blueDx : &sLensGridNode::redDx);
            const double dy = cell.Value(parity ? &sLensGridNode::blueDy : &sLensGridNode::redDy);
            out[x - dest.left] = Resample(x, y, dx, dy, 2, fetch);
        }
    }
}

// Works in place: rows holds imageRect packed without gaps, and only the red and blue sites inside
// region change. The colour phase is counted from the corner of imageRect, not from region, so
// region may start on any site.
void CLensCorrection::CorrectBayerChromaticRows(uint16_t* rows, const CXRect& imageRect, const CXRect& region) const
{
    const CXRect r(region, imageRect);
    if (!UsableGrid(grid_.get()) || rows == nullptr || r.IsEmpty() || imageRect.GetWidth() < 2 ||
        imageRect.GetHeight() < 2)
        return;
    const CXRect& b = grid_->chromaticBounds;
    const int32_t width = imageRect.GetWidth();
    std::unique_ptr<CRollBufferBeyer> owned;
    try {
        // The 16 extra columns leave room for the kernel beyond the largest chromatic
        // displacement. With a displacement of 5 the furthest read is x + 8, because ix becomes x
        // + 4 and the kernel reads two lattice steps past it.
        owned = std::make_unique<CRollBufferBeyer>(rows, width, imageRect.GetHeight(),
                                                   std::max(std::abs(b.left), std::abs(b.right)) + 16,
                                                   2 * std::max(std::abs(b.top), std::abs(b.bottom)) + 16);
    } catch (const std::bad_alloc&) {
        // Without memory the rows stay uncorrected and the caller is not told except through the
        // log.
        DebugLog("Error! CLensCorrection::CorrectBayerChromaticRows() no memory for the window of rows");
        return;
    }
    if (!owned->IsValid())
        return;
    CRollBufferBeyer& buffer = *owned;
    uint16_t* const* window = buffer.GetWindow();
    // The window starts at the first row of imageRect and has to be moved down to the first row
    // being corrected. Advance returns the window to use from then on, so its result must be taken
    // each time.
    for (int32_t i = imageRect.top; i < r.top; ++i)
        window = buffer.Advance();
    const int32_t half = buffer.GetHalf(), padding = buffer.GetPadding();
    // Every row of the region; rows beyond the data are the buffer's repeated edge rows.
    for (int32_t y = r.top; y < r.bottom; ++y) {
        auto fetch = [&](int32_t x, int32_t yy) {
            // Reads go through the window, with window[0] standing for row y, and not through
            // rows, where the rows above y already hold corrected samples. Both indices are held
            // in steps of two to stay on the colour being resampled.
            const int32_t k = HoldOnLattice(yy - y, -half, half + 1, 2);
            return int32_t(window[k][HoldOnLattice(x - imageRect.left, -padding, width - 1 + padding, 2)]);
        };
        const int32_t parity = (y - imageRect.top) & 1;
        uint16_t* out = rows + size_t(y - imageRect.top) * size_t(width);
        // Moves to the first column whose phase matches the row. With imageRect.left = 0 and
        // r.left = 5, an even row starts at column 6 and an odd row at column 5.
        const int32_t first = r.left + (((r.left - imageRect.left) ^ parity) & 1);
        for (int32_t x = first; x < r.right; x += 2) {
            const sCell cell = CellAt(*grid_, x, y);
            const double dx = cell.Value(parity ? &sLensGridNode::blueDx : &sLensGridNode::redDx);
            const double dy = cell.Value(parity ? &sLensGridNode::blueDy : &sLensGridNode::redDy);
            out[x - imageRect.left] = Resample(x, y, dx, dy, 2, fetch);
        }
        // Exactly one advance per row keeps window[0] on row y; skipping a row without it would
        // shift all later reads.
        window = buffer.Advance();
    }
}

namespace {

/// Which displacements a channel takes.
struct sChannelFields {
    // The displacements selected here are added together before resampling, so a channel with both
    // is interpolated only once. chromaticX and chromaticY are set as a pair; only the first is
    // tested for null.
    bool distortion = false;
    tField chromaticX = nullptr, chromaticY = nullptr;
};

// A negative channel means all three, sharing one displacement. Otherwise only the given channel
// is written and the other two keep what the destination held, so a full RGB result needs one call
// per channel. Both regions must have passed CheckRegions for three samples per pixel.
void CorrectRegion(const sLensGrid& grid, const CBufferedImage& source, const CXRect& sourceRegion,
                   CBufferedImage& destination, const CXRect& dest, int32_t channel, const sChannelFields& fields)
{
    const sRegionSource in(source, sourceRegion, 1);
    for (int32_t y = dest.top; y < dest.bottom; ++y) {
        uint16_t* out = destination.fData + size_t(y - dest.top) * destination.fSamplesPerRow;
        for (int32_t x = dest.left; x < dest.right; ++x) {
            const sCell cell = CellAt(grid, x, y);
            double dx = 0, dy = 0;
            if (fields.distortion) {
                dx += cell.Value(&sLensGridNode::distortionDx);
                dy += cell.Value(&sLensGridNode::distortionDy);
            }
            if (fields.chromaticX != nullptr) {
                dx += cell.Value(fields.chromaticX);
                dy += cell.Value(fields.chromaticY);
            }
            // Runs 0 to 2 for channel -1, and just once for a single channel, for example 2 to 2.
            for (int32_t c = channel < 0 ? 0 : channel; c <= (channel < 0 ? 2 : channel); ++c) {
                auto fetch = [&](int32_t sx, int32_t sy) { return in.At(sx, sy, c); };
                out[size_t(x - dest.left) * 3 + size_t(c)] = Resample(x, y, dx, dy, 1, fetch);
            }
        }
    }
}

sChannelFields ChromaticFields(int32_t channel, bool distortion)
{
    sChannelFields f;
    f.distortion = distortion;
    // Red and blue add their own chromatic shift to the distortion. When distortion is asked for,
    // green keeps null chromatic fields and follows the distortion alone.
    if (channel == 0) {
        f.chromaticX = &sLensGridNode::redDx;
        f.chromaticY = &sLensGridNode::redDy;
    } else if (channel == 2 || !distortion) {
        f.chromaticX = &sLensGridNode::blueDx;
        f.chromaticY = &sLensGridNode::blueDy;
    }
    return f;
}

}  // namespace

void CLensCorrection::CorrectDistortion(const CBufferedImage& source, const CXRect& sourceRegion,
                                        CBufferedImage& destination, const CXRect& dest) const
{
    // Without a usable grid nothing is written, not even a copy of the source, in contrast to
    // CorrectBayerChromatic.
    if (!UsableGrid(grid_.get()) || !CheckRegions("CorrectDistortion", source, sourceRegion, destination, dest, 3))
        return;
    sChannelFields fields;
    fields.distortion = true;
    CorrectRegion(*grid_, source, sourceRegion, destination, dest, -1, fields);
}

void CLensCorrection::CorrectChannel(const CBufferedImage& source, const CXRect& sourceRegion,
                                     CBufferedImage& destination, const CXRect& dest, int32_t channel) const
{
    if (!UsableGrid(grid_.get()) || channel < 0 || channel > 2 ||
        !CheckRegions("CorrectChannel", source, sourceRegion, destination, dest, 3))
        return;
    CorrectRegion(*grid_, source, sourceRegion, destination, dest, channel, ChromaticFields(channel, true));
}

void CLensCorrection::CorrectChannelChromatic(const CBufferedImage& source, const CXRect& sourceRegion,
                                              CBufferedImage& destination, const CXRect& dest, int32_t channel) const
{
    if (!UsableGrid(grid_.get()) || channel < 0 || channel > 2 ||
        !CheckRegions("CorrectChannelChromatic", source, sourceRegion, destination, dest, 3))
        return;
    CorrectRegion(*grid_, source, sourceRegion, destination, dest, channel, ChromaticFields(channel, false));
}

// row points at the pixel of column first, not at column 0, while x and y are the position at
// which the grid is read. amount is a fraction: 0 leaves the samples unchanged and 1 applies the
// full gain.
void CLensCorrection::ApplyGainRow(uint16_t* row, int32_t y, int32_t first, int32_t end, double amount) const
{
    if (!UsableGrid(grid_.get()) || row == nullptr)
        return;
    for (int32_t x = first; x < end; ++x, row += 3) {
        const double factor = 1 + amount * CellAt(*grid_, x, y).Value(&sLensGridNode::gainMinus1);
        // With gainMinus1 = 0.5 and amount = 0.5 the factor is 1.25, so 1000 becomes 1250 and
        // 60000 is held at the limit. The conversion drops the fraction, so the limit of 65535.1
        // ends as 65535.
        for (int32_t k = 0; k < 3; ++k)
            row[k] = uint16_t(std::clamp(row[k] * factor, 0.0, 65535.1));
    }
}

void CLensCorrection::ApplyGainRows(uint16_t* rows, int32_t firstRow, int32_t endRow, int32_t first, int32_t end,
                                    double amount) const
{
    if (rows == nullptr || end <= first)
        return;
    // Rows are packed: each is (end - first) x 3 samples long and the first one belongs to
    // firstRow.
    for (int32_t y = firstRow; y < endRow; ++y)
        ApplyGainRow(rows + size_t(y - firstRow) * size_t(end - first) * 3, y, first, end, amount);
}

// Corrects the packed RGB rows of region in place, in a fixed order: chromatic shift, fall-off,
// distortion. The gain depends on the position of a pixel before distortion moves it, so
// exchanging the last two steps would apply the gain of the wrong place. The first two cover the
// whole region because the distortion step reads corrected pixels from outside destination.
void CLensCorrection::CorrectRows(uint16_t* rows, const CXRect& region, const CXRect& destination,
                                  double amountPercent) const
{
    if (!UsableGrid(grid_.get()) || rows == nullptr || region.IsEmpty())
        return;
    const int32_t width = region.GetWidth(), height = region.GetHeight();
    auto rowOf = [&](int32_t y) { return rows + size_t(y - region.top) * size_t(width) * 3; };
    // Runs every row of [first, end) with a window of rows advanced with it.
    auto pass = [&](int32_t horizontal, int32_t vertical, int32_t first, int32_t end, auto&& perPixel) {
        std::unique_ptr<CRollBufferRGB> owned;
        try {
            owned = std::make_unique<CRollBufferRGB>(rows, width, height, horizontal, vertical);
        } catch (const std::bad_alloc&) {
            // This leaves only the current pass; the steps after it still run on the rows as they
            // are.
            DebugLog("Error! CLensCorrection::CorrectRows() no memory for the window of rows");
            return;
        }
        if (!owned->IsValid())
            return;
        CRollBufferRGB& buffer = *owned;
        uint16_t* const* window = buffer.GetWindow();
        for (int32_t y = region.top; y < first; ++y)
            window = buffer.Advance();
        const int32_t half = buffer.GetHalf();
        for (int32_t y = first; y < end; ++y) {
            uint16_t* out = rowOf(y);
            for (int32_t x = region.left; x < region.right; ++x) {
                auto fetch = [&](int32_t sx, int32_t sy, int32_t channel) {
                    // The column may be negative down to -horizontal, which relies on the window's
                    // rows having that much padding in front. RGB has no colour phase, so a plain
                    // clamp is enough here.
                    const int32_t k = std::clamp(sy - y, -half, half + 1);
                    const int32_t column = std::clamp(sx - region.left, -horizontal, width - 1 + horizontal);
                    return int32_t(window[k][column * 3 + channel]);
                };
                perPixel(x, y, out + size_t(x - region.left) * 3, fetch);
            }
            window = buffer.Advance();
        }
    };
    if (flags_ & 1) {
        const CXRect& b = grid_->chromaticBounds;
        pass(std::max(std::abs(b.left), std::abs(b.right)) + 8, 2 * std::max(std::abs(b.top), std::abs(b.bottom)) + 8,
             region.top, region.bottom, [&](int32_t x, int32_t y, uint16_t* out, auto&& fetch) {
                 // Green is not written and serves as the reference the other two channels are
                 // moved onto.
                 const sCell cell = CellAt(*grid_, x, y);
                 out[0] = Resample(x, y, cell.Value(&sLensGridNode::redDx), cell.Value(&sLensGridNode::redDy), 1,
                                   [&](int32_t sx, int32_t sy) { return fetch(sx, sy, 0); });
                 out[2] = Resample(x, y, cell.Value(&sLensGridNode::blueDx), cell.Value(&sLensGridNode::blueDy), 1,
                                   [&](int32_t sx, int32_t sy) { return fetch(sx, sy, 2); });
             });
    }
    if (flags_ & 4)
        ApplyGainRows(rows, region.top, region.bottom, region.left, region.right, amountPercent / 100);
    if (flags_ & 2) {
        // Only this step looks at destination. If it does not meet region, the distortion step is
        // skipped, but the two earlier steps have already changed the rows.
        const CXRect d(destination, region);
        if (d.IsEmpty())
            return;
        // The window is sized for the displacements of the pixels written, not for those of the
        // whole region.
        const CXRect b = GetDisplacementBounds(d);
        pass(std::max(std::abs(b.left), std::abs(b.right)) + 18,
             2 * std::max(std::abs(b.top), std::abs(b.bottom)) + 28, d.top, d.bottom,
             [&](int32_t x, int32_t y, uint16_t* out, auto&& fetch) {
                 // The pass visits every column of region, so those outside the destination are
                 // left out here and keep the result of the earlier steps.
                 if (x < d.left || x >= d.right)
                     return;
                 const sCell cell = CellAt(*grid_, x, y);
                 const double dx = cell.Value(&sLensGridNode::distortionDx);
                 const double dy = cell.Value(&sLensGridNode::distortionDy);
                 for (int32_t c = 0; c < 3; ++c)
                     out[c] = Resample(x, y, dx, dy, 1, [&](int32_t sx, int32_t sy) { return fetch(sx, sy, c); });
             });
    }
}

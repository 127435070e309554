#pragma once
// The AVX-512 loops of the false-colour fringe stage's hue-edge mask, for processors that
// have them (F, BW, VL and VBMI). They make the per-pixel code's values bit for bit: the
// diffusion keeps each pixel's order of reads (its left and upper neighbours already passed,
// the others not), the hues are the same double operations, the vote the same integers.
// Plain pointers only cross into the vector file, so no template of a header is built there.

#include "core/foundation/MemoryBuffers.h"

#include <cstddef>
#include <cstdint>

namespace FringeSimd {

/// Whether the processor runs the loops below.
bool Available();
/// Whether to run them: the processor has them, vector code is on and the "nosimd" debug
/// key is not set.
bool Enabled();

/// A 16-bit RGB picture (stride in samples) and its w x h mask, zeros on entry.
struct sHueEdgeJob {
    const uint16_t* rgb;
    int64_t stride;
    int32_t width;
    int32_t height;
    uint8_t* mask;
    int64_t maskStride;  // bytes from one mask row to the next
    int32_t passes;
    const int8_t* flux;   // the diffusion flux of differences -fluxReach..fluxReach, at d = 0;
    int32_t fluxReach;    // larger differences take the flux of the nearer end
    int32_t minHueStep;   // two hues at least this far apart (and both present) vote for an edge
};

/// The working memory of the loops below: the skewed strips, the ring of hue rows and the
/// channel rows. The blocks are kept from one call to the next and grown when a picture
/// needs more, so that a caller making masks one after another maps and clears them once.
struct sHueEdgeScratch {
    CLargeBuffer strips;
    CLargeBuffer ring;
    CLargeBuffer planar;
};

/// The hue-edge mask of a picture of at least 3 x 3 pixels: the diffusion passes, the hue of
/// every pixel and the neighbour vote into the interior pixels (the border ones are not
/// written). False (nothing written) when the scratch memory cannot be had or the flux is not
/// one these loops take: odd, at most 63, 0 at the reach.
bool HueEdgeMask(const sHueEdgeJob& job, sHueEdgeScratch& scratch);

/// The row loops of FringeRows.inc, built for AVX-512.
void HalveRows(const uint16_t* farA, const uint16_t* nearA, const uint16_t* nearB, const uint16_t* farB, uint16_t* out,
               size_t count, uint32_t nearW, uint32_t farW);
void DoubleRows(const uint16_t* up, const uint16_t* mid, const uint16_t* down, uint16_t* outA, uint16_t* outB,
                size_t count, uint32_t w0, uint32_t w1, uint32_t w2);
void MaxRows(const uint16_t* a, const uint16_t* b, uint16_t* out, size_t count);
void SpreadMax(const uint16_t* pairMax, uint16_t* out, size_t count);
/// The mask cleaning of the interior rows 1 .. height - 2 (strides in bytes): all width
/// columns of those rows of clean, the border ones 0. The border rows are not written.
void CleanMask(const uint8_t* mask, int64_t maskStride, uint8_t* clean, int64_t cleanStride, int32_t width,
               int32_t height);

/// The interior output pixels of an RGB row's halving (inCount input pixels), from x on in
/// whole steps while they lie inside; returns the first pixel not done (x itself when none).
/// Each step also writes some samples of the pixels after it, which the caller writes next:
/// the remaining interior pixels and then the last.
int32_t HalveRgbRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t nearW, uint32_t farW);
/// The same for the doubling: the output pixel pairs of interior input pixels from x on (and
/// part of the next pair, which the caller writes next).
int32_t DoubleRgbRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t w0, uint32_t w1,
                     uint32_t w2);

/// The distance transform's offers from the row before (null: none) to a row of (dx, dy)
/// offsets, 16 pixels a step: each pixel takes the pixel before's offset with dy one longer
/// (held at 254) when it is not longer than its own, and lengths[x] gets the squared length
/// of the offset it keeps. Returns the first pixel not done.
int32_t OfferRow(uint8_t* row, const uint8_t* before, int32_t width, int32_t* lengths);

/// The colour fringe stage's gradient rows of FringeRows.inc, built for AVX-512.
void SobelAcross(const uint16_t* up, const uint16_t* down, int16_t* out, int32_t first, int32_t end);
void SobelAlong(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int16_t* out, int32_t first, int32_t end);

}  // namespace FringeSimd

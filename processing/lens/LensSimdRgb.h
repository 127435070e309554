#pragma once
// The vector loops of the full-resolution RGB resampler (AVX2: four blocks of 2 x 2 outputs
// at a time, AVX-512: eight). They do the same IEEE double operations in the same order as
// the per-block code, so the samples they write are the same bits. Call them only with a
// width LensSimd::VectorWidth() allows.

#include <cstdint>

namespace LensSimd {

/// One row of blocks of one plane of packed 16-bit RGB, with the displacement of that plane:
/// the polynomial or the warp table. Blocks are two output columns apart; each reads the
/// 5 x 5 patch of the plane around its integer source position.
struct sRgbRow {
    double K[5];                            // displacement polynomial in the radius
    double cx, cy;                          // its centre
    const double* table;                    // or, when not null, the warp table (kWarpTableSize
    double tableScale;                      //   entries) and its entries per pixel of radius
    int32_t row;                            // image row of the blocks' upper outputs
    int32_t left;                           // image column of output 0
    int32_t heldLeft, heldTop;              // the source pixels held: [heldLeft, heldRight) x
    int32_t heldRight, heldBottom;          //   [heldTop, heldBottom)
    const uint16_t* source;                 // the plane's sample of source pixel (heldLeft, heldTop)
    int32_t sourceStride;                   // samples from a source row to the next
    uint16_t* out;                          // the plane's sample of output 0 in the upper row
    int32_t stride;                         // samples from an output row to the next
    int32_t end;                            // output columns from here on stay unwritten
};

/// Whether a source of this many samples can be read through the loops' 32-bit offsets.
inline bool RgbSourceFits(uint64_t samples) { return samples < (uint64_t(1) << 31); }

/// Blocks at output columns column, column + 2, ... in whole vectors while each vector's
/// patches lie inside the held source (so its source positions are finite and need no
/// holding) and the vector ends before `end`; both rows of each block are written. Returns
/// the first column not done: the caller does the next BlocksPerVector(width) blocks one by
/// one and calls again.
int32_t RgbRow(int width, const sRgbRow& row, int32_t column);

}  // namespace LensSimd

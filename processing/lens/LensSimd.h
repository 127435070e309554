#pragma once
// The vector loops of the in-place mosaic aberration pass (AVX2: four blocks at a time,
// AVX-512: eight). They do the per-block code's IEEE double operations in its order, or
// where they do not (the weights' division by six, their negated products) operations
// proven to round to the same doubles, so the samples they write are the same bits. Call
// them only with a width VectorWidth() allows.

#include <cstdint>

namespace LensSimd {

/// The widest of the loops' vectors (512: AVX-512 F, BW, DQ and VL; 256: AVX2 with FMA)
/// that the processor runs and is not wider than widest; 0 when there is none.
int VectorWidth(int widest);

/// False when vector code is switched off (GetSimdEnabled(), the "nosimd" debug key).
bool VectorsAllowed();

/// The width the lens paths use: VectorWidth() of the "LensVectorWidth" key (512 unless
/// set), 0 when VectorsAllowed() is false.
int ChosenWidth();

/// Blocks of 2 x 2 outputs per vector at a width: 8 (512) or 4 (256).
inline int32_t BlocksPerVector(int width) { return width >= 512 ? 8 : 4; }

/// One row of blocks of the in-place pass: the lattice of one plane in a row of the mosaic,
/// with the polynomial displacement of that plane.
struct sBayerRow {
    double K[5];                    // displacement polynomial in the radius
    double cx, cy;                  // its centre
    int32_t row;                    // the row of the blocks' upper outputs
    double xLow, xHigh;             // source positions are held in [xLow, xHigh] x [yLow, yHigh]
    double yLow, yHigh;
    int32_t left;                   // image column of window sample 0
    int32_t width;                  // samples per image row
    int32_t half, padding;          // window entries -half .. half + 1, padding samples each side
    const uint16_t* const* window;  // window[k]: sample 0 of row row + k
    uint16_t* out;                  // out[x]: the sample of image column x in the row
    int32_t stride;                 // samples from a row to the next
    int32_t end;                    // columns from here on stay unwritten
    bool below;                     // the lower outputs (two rows down) are written
    const uint16_t* ahead[2];       // rows to read into the cache meanwhile (null: none),
                                    // sample 0 at column left
};

/// The four cubic weights the loops of a width give each of count fractions in [0, 1)
/// (weights[4 i + k]; count a multiple of 8), which are CubicWeights' bits.
void CubicWeights(int width, const double* fractions, int32_t count, double* weights);

/// Blocks at columns x, x + 4, ... in whole vectors while each vector's source positions are
/// finite and its blocks' 5 x 5 patches lie inside the window (a vector across a step of
/// the integer displacement goes once per displacement it holds). Returns the first column
/// not done: the caller does the next BlocksPerVector(width) blocks one by one and calls
/// again.
int32_t BayerRow(int width, const sBayerRow& row, int32_t x);

}  // namespace LensSimd

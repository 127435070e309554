#pragma once
// The vector loops of the in-place mosaic aberration pass (AVX2: four blocks at a time,
// AVX-512: eight). They find the source positions with the per-block code's IEEE double
// operations in its order (less the polynomial's steps over zero coefficients, which change
// no bit, and the hold of the positions, which changes none of a vector they take); the
// samples come from shorter sums whose error is bounded, and
// a vector whose outputs lie too near a whole number for that bound takes the per-block
// code's operations (or, where they differ, the weights' division by six and their negated
// products, operations proven to round to the same doubles), so the samples they write are
// the same bits. Call them only with a width VectorWidth() allows.

#include <cstddef>
#include <cstdint>

namespace LensSimd {

/// The widest of the loops' vectors (512: AVX-512 F, BW, DQ and VL; 256: AVX2 with FMA)
/// that the processor runs and is not wider than widest; 0 when there is none.
int VectorWidth(int widest);

/// The width the lens paths use: VectorWidth() of the "LensVectorWidth" key (512 unless
/// set), 0 when VectorCodeAllowed() is false.
int ChosenWidth();

/// Blocks of 2 x 2 outputs per vector at a width: 8 (512) or 4 (256).
inline int32_t BlocksPerVector(int width) { return width >= 512 ? 8 : 4; }

/// One row of blocks of the in-place pass: the lattice of one plane in a row of the mosaic,
/// with the polynomial displacement of that plane.
struct sBayerRow {
    double K[5];                    // displacement polynomial in the radius
    double cx, cy;                  // its centre
    int32_t row;                    // the row of the blocks' upper outputs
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

/// The fractions one step of the loops gives the blocks of the whole vectors from x on that
/// it takes together (and of a vector across a displacement step after them), block i's in
/// fx[i] and fy[i]: how many blocks, at most 4 BlocksPerVector(width). For the tests, which
/// hold them to the per-block code's bits.
int32_t BlockFractions(int width, const sBayerRow& row, int32_t x, double* fx, double* fy);

/// The four cubic weights the loops of a width give each of count fractions in [0, 1)
/// (weights[4 i + k]; count a multiple of 8), which are CubicWeights' bits.
void CubicWeights(int width, const double* fractions, int32_t count, double* weights);

/// Blocks at columns x, x + 4, ... in whole vectors while each vector's source positions are
/// finite and its blocks' 5 x 5 patches lie inside the window, two samples from its left
/// edge (a vector across a step of the integer displacement goes once per displacement it
/// holds). The per-block code holds the positions within eight pixels of the window's
/// edges; no vector taken has one that this would move. Returns the first column
/// not done: the caller does the next BlocksPerVector(width) blocks one by one and calls
/// again.
int32_t BayerRow(int width, const sBayerRow& row, int32_t x);

}  // namespace LensSimd

namespace LensSimd {

/// One row of the RGB lens stage's point transform through the inverse map: point n is
/// corrected from the cells of CLensCorrectionBase::InvDistortCellRow (c = cellOf[n], the
/// cell arrays readable 8 entries past the last cell), clamped into the source rectangle
/// (a point without a number takes its left or top edge) and takes the nearest source value.
struct sNearestRow {
    const int32_t* cellOf;
    const double* fxOf;
    const double *leftX, *spanX, *leftY, *spanY;
    double sx, sy;                    // divisors of image coordinates
    double left, right, top, bottom;  // the source rectangle's first and last pixel centres
    int64_t x0, y0, stride;           // source value of (x, y): source[(y - y0) stride + x - x0]
    const float* source;
    float* out;
    int32_t count;
    bool bounded;  // the cells come from nodes NodesBounded holds for, and fxOf lies in [0, 2)
};

/// Points 0, 8, ... of the row in whole vectors (width 512); returns the first point not done.
int32_t NearestRow(int width, const sNearestRow& row);

/// Whether every node value is a number below 2^98 in magnitude (in vectors at width 512).
/// The cells of InvDistortCellRow over such nodes then stay below 2^100, and their points,
/// with fx in [0, 2), inside the floats' range.
bool NodesBounded(int width, const float* nodes, size_t count);

/// The node loop of CLensCorrectionBase::InvDistortCellRow: nodes first .. first + nodes - 1
/// of the node rows upper and lower (x, y pairs) blended by fy into the left edges (entry k
/// for node first + k), and the cells' spans to the next node (none past the last node
/// column, mapWidth - 1), for `cells` cells.
struct sCellRow {
    const float *upper, *lower;
    double fy;
    int32_t first, nodes, cells, mapWidth;
    double *leftX, *spanX, *leftY, *spanY;
};

/// The row's cells in vectors (width 512): false, with nothing written, at another width.
bool CellRow(int width, const sCellRow& row);

/// An edge of a rectangle through the inverse map: a row (InvDistortRow's arithmetic) of which
/// only y is wanted, or a column (InvDistortColumn's) of which only x is: the smallest value
/// truncated, or with high the largest value + 1 truncated, where a value outside the 32-bit
/// range or without a number counts as INT32_MIN.
struct sInverseEdge {
    const float* map;  // the inverse map's (x, y) nodes
    int32_t mapWidth, mapHeight;
    double scale;  // 1 / node step
    bool vertical;
    double at;      // the column's x, or the row's y
    double origin;  // the first point's y (column) or x (row)
    double sx, sy;  // divisors of image coordinates
    int32_t count;
    bool high;
};

/// Points 0, 8, ... of the edge in whole vectors (width 512), folded into best; returns the
/// first point not done.
int32_t EdgeThroughMap(int width, const sInverseEdge& edge, int32_t& best);

}  // namespace LensSimd

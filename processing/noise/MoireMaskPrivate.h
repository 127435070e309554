#pragma once
// What the moire mask's plain units share with their AVX-512 unit: the raw mask's window sums
// eight cells a step and the quad filter's candidates four a step. Each lane does what the
// plain loop does, in the same order (the window's running sums) or exactly (integer sums and
// comparisons), so the results are the plain code's bit for bit. The vector unit is built for
// a wider target than this header's other users: nothing here is code a unit could compile
// and the linker then take for every unit.

#include <cstddef>
#include <cstdint>

/// The raw mask's window statistics for eight cells whose a x a windows start g columns apart:
/// rows[dy] points at the first window's left sample in window row dy (every row must hold
/// 16 + (a - 1) floats from there on when g is 2, 7 g + a otherwise). For the two checkerboard
/// classes of the first (a a - 1) & ~1 window samples, per cell: the mean of the class, and
/// over the samples below the rejection limit (float(rejectFactor x mean)) their running sum
/// in window order, their count and the count of those at or above floor.
void MoireRawMaskSumsAvx512(const float* const* rows, int32_t a, int32_t g, float floor, double rejectFactor,
                            double means[2][8], double keptSums[2][8], int32_t keptCounts[2][8],
                            int32_t large[2][8]);

/// The quad filter's range tests of one centre record (16 int32, field f of colour c in lane
/// 4 f + c): per lane, lo and hi the lane's value times low[lane] and high[lane] truncated to
/// integers and held to +-2^30, base = value - lo - 1 and width = hi - lo - 1 (0 when below),
/// in 32 bits.
void MoireQuadRangesAvx512(const int32_t centre[16], const double low[16], const double high[16], uint32_t base[16],
                           uint32_t width[16]);

/// The quad filter's candidate sums: rows[r] points at the first candidate's quad record of
/// candidate row r (16 int32: the four colours' samples, 3 x 3 sums, first and second
/// neighbour sums), the others stride ints apart; candidate k of row r (k below count, at most
/// 64) counts where its mask cell is masked, bit firstCell + k cellStep of the row of bits
/// cells[r] (cellStep 1 to 64; every word a candidate's bit lies in is followed by one more),
/// and, per colour c and field f, base[f][c] - field (modulo 2^32) is below width[f][c] for
/// the sample and the 3 x 3 sum and one of the neighbour sums. Adds the accepted samples and
/// their counts per colour (fewer than 32768 candidates in all).
void MoireQuadRecordsAvx512(const int32_t* const* rows, const uint64_t* const* cells, int32_t firstCell,
                            int32_t cellStep, int32_t rowCount, int32_t count, size_t stride, const uint32_t base[4][4],
                            const uint32_t width[4][4], int64_t total[4], int32_t accepted[4]);

/// The growth's first scan (CBayerStats::ChromaSignTest): the first of the spiral's cells
/// 0 .. count - 1, offsets[i] label elements from centre, whose label l is at least 2 with
/// l & ~1 neither h nor at or above labelCount; count when there is none. Each label is read
/// as 32 bits: the element after every cell must lie in the label image's buffer.
int32_t MoireSpiralFirstOtherAvx512(const uint16_t* centre, const int32_t* offsets, int32_t count, int32_t h,
                                    int32_t labelCount);

/// The quad filter's records (16 int32 a quad: the four colours' samples, 3 x 3 sums, first
/// and second neighbour sums, as the plain loop takes them) of blocks x 16 quads, the quads at
/// columns x0, x0 + 2, ..; rows[0 .. 3] are the mosaic rows y - 1 .. y + 2 of the quad row y.
/// Quad x0 + 2 q goes to out + 16 q. Reads columns x0 - 1 .. x0 + 32 blocks.
void MoireQuadRecordRowAvx512(const uint16_t* const rows[4], int32_t x0, int32_t blocks, int32_t* out);

/// The colour edge map's templates over a 3 x 3 neighbourhood (row-major): four orientations,
/// each with the centre on the negative and on the positive side.
inline constexpr int8_t kMoireEdgeTemplates[8][9] = {
    {-1, -1, -1, +1, -1, -1, +1, +1, -1}, {+1, -1, -1, +1, +1, -1, +1, +1, +1},
    {+1, -1, -1, +1, -1, -1, +1, -1, -1}, {+1, +1, -1, +1, +1, -1, +1, +1, -1},
    {+1, +1, -1, +1, -1, -1, -1, -1, -1}, {+1, +1, +1, +1, +1, -1, +1, -1, -1},
    {+1, +1, +1, -1, -1, -1, -1, -1, -1}, {+1, +1, +1, +1, +1, +1, -1, -1, -1},
};

/// A table of the colour edge map's side means: for n of 3 and 6 and every byte sum b of n
/// bytes, (b - n offset) / n, the means of three first (b from 0 to 765), then those of six.
inline constexpr int32_t kMoireEdgeMeansOfSix = 766;
inline constexpr int32_t kMoireEdgeMeansSize = kMoireEdgeMeansOfSix + 6 * 255 + 1;

/// The colour edge map's directions and contrasts of eight cells x .. x + 7 of a row:
/// planes[c][dy] points at column x - 1 of neighbourhood row dy (0 above the cells, 1 theirs,
/// 2 below) of channel c's values as doubles (the Lab map less the channel's offset), ten
/// values each. Per cell: directions[c], the template across which channel c changes most
/// (the first on ties); contrasts[0 .. 2], each channel's contrast across its own direction;
/// contrasts[3] and [4], channels 1 and 2 across channel 0's direction. Every template side
/// is summed over its entries in ascending order, as the plain loop sums it. The sides' means
/// are the divisions of their sums, or with means[c] (not null) the entries of channel c's
/// table of means for offsets[c] for the sums (which must then be exact: see the edge map).
void MoireEdgeCellsAvx512(const double* const planes[3][3], double factor, double addend,
                          const double* const means[3], const double offsets[3], int32_t directions[3][8],
                          double contrasts[5][8]);

/// The colour edge map's bytes of the eight cells of MoireEdgeCellsAvx512 from its directions
/// and contrasts, as the plain cells finish them: per cell j, bytes[0 .. 2][j] its three
/// channels and bytes[3][j] its texture byte; divisors[j] is its luminance divisor. Cells
/// whose bit in inner is clear (at the map's last columns and rows) keep the contrast of
/// channel 0 uncorrected, and the caller writes no texture byte for them. limit is the
/// luminance contrast limit, gain the edge gain.
void MoireEdgeBytesAvx512(const int32_t directions[3][8], const double contrasts[5][8], const double divisors[8],
                          uint32_t inner, double limit, double gain, uint8_t bytes[4][8]);

/// The chroma of eight grid points x, x + 2, .., x + 14 of an even mosaic row at grid step 2,
/// each from its 3 x 3 window as the chroma builder's plain loop takes it: up, mid and down
/// point at column x of rows y - 1, y and y + 1 (columns x - 1 .. x + 16 are read). Per point
/// j, verdicts[j] is 0 with ratios[0][j] and ratios[1][j] its G/R and G/B ratios (within
/// ratioMin .. ratioMax, as floats); 1 where the plain loop sets the point's chroma to 1 and
/// clears its mask cell; 2 where a colour is too dark for its ratio, which the plain loop
/// then settles from the mask and the chroma already there.
void MoireChromaPointsAvx512(const uint16_t* up, const uint16_t* mid, const uint16_t* down, double ratioMin,
                             double ratioMax, float ratios[2][8], uint8_t verdicts[8]);

/// The Lab map's bytes of eight cells x .. x + 7 at grid size 2: top and bottom point at
/// column 2 x of the cells' two mosaic rows (16 samples each are read). Per cell j, bytes[0][j]
/// is Clip255(v mean), bytes[1][j] Clip255((green - red + a) v) and bytes[2][j]
/// Clip255((green - blue + a) v), each as the plain loop rounds it.
void MoireLabCellsAvx512(const uint16_t* top, const uint16_t* bottom, double v, double a, uint8_t bytes[3][8]);

/// The edge suppression of one gradient row at grid size 2, cells 0 .. cells - 1 (a multiple
/// of 8, two samples each): the samples v with 0 < v < 0.3 (as doubles) of the cells whose edge
/// map channel 1 (cells[3 cx + 1]) is above threshold become 0. Returns the first cell not done.
int32_t MoireClearEdgeRowAvx512(float* row, const uint8_t* cells, int32_t count, int32_t threshold);

/// What the raw mask makes of a cell's window statistics (MoireRawMaskSumsAvx512's outputs):
/// the limits of the rule, the generator's fields and window counts of the same names.
struct sMoireRawMaskRule {
    double maskScale, ratioHigh, ratioLow;
    int32_t threshold, threshold2, outlierCount, minCount;
};

/// The raw mask bytes of eight cells from their window statistics, as the plain loop takes
/// them: the class of the larger kept mean, its value times the mask scale clipped to a byte,
/// cleared where the window holds too few large or too many outlying samples.
void MoireRawMaskCellsAvx512(const double means[2][8], const double keptSums[2][8], const int32_t keptCounts[2][8],
                             const int32_t large[2][8], const sMoireRawMaskRule& rule, uint8_t cells[8]);

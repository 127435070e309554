#pragma once
// The vector row loops of the Bayer recovery passes (AVX2, AVX-512), sixteen samples at a
// time, for the samples whose neighbourhood holds nothing near its clipping level, where the
// per-sample rebuild has nothing to do: they write the same bits as the per-sample functions
// there. Every block is written whole; the loops stop after the first block with samples that
// need the rebuild and name them, and the caller recovers those sample by sample and calls
// again after the block. Call them only with a width VectorWidth() allows.

#include <cstdint>

namespace HighlightRows {

/// The widest of the loops' vectors (512: AVX-512, 256: AVX2) that the processor runs and is
/// not wider than widest; 0 when there is none.
int VectorWidth(int widest);

/// What the row loops need of the recoverer for one row. Thresholds are per column parity
/// (even, odd) of the destination: the largest sample of that site's colour whose gained
/// value stays at or below the colour's blend start.
struct sRowParams {
    uint16_t ownLevel[2];    // the row's own sites
    uint16_t otherLevel[2];  // the sites of the rows above and below
    double ownGain[2];       // normalised gain of the row's own sites
    bool blueRow;            // green and blue sites (destination row odd)
    // The compression of the Bayer pass (no local maps): gains per colour and the curve.
    double normGain[3];
    double kneeIn;
    double boLevelSum;
    double invBoLevelSum;
    double curve[3];
    double fullScaleSumLum;
    double amount;
    double restGain;  // (1 - amount) * total gain
    double totalGain;
    double boLevel;
    /// The sums of every quiet window lie below the curve's end, the knee is above 0 and the
    /// burn-out level at most 65535.
    bool inside;
    bool fullAmount;  // amount 1
};

/// Gained own samples (the fast pass, and the Bayer pass without compression): dst[j] for j
/// from begin (even) in blocks of sixteen up to end. row points at the source sample of
/// destination column 0. Stops after a block with samples above their levels and sets redo to
/// two bits (2l, 2l + 1) for each such lane l; otherwise redo is 0 and the return is the first
/// column not written. Returns the column after the last block written.
int OwnRow(int width, const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst,
           uint32_t& redo);

/// The Bayer pass with compression: dst[j] from the 3 x 3 window of each sample, in blocks of
/// sixteen as OwnRow, with redo naming the lanes whose window holds a sample above its
/// level. stride in samples.
int CurveRow(int width, const uint16_t* row, int stride, int begin, int end, const sRowParams& params,
             uint16_t* dst, uint32_t& redo);

}  // namespace HighlightRows

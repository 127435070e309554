#pragma once
// The vector row loops of the Bayer recovery passes (AVX2, AVX-512), sixteen or thirty-two
// samples at a time. Where every gained estimate of a sample stays at or below its colour's blend start,
// the per-sample functions only gain (and compress) it: the loops write the same bits there.
// Every block is written whole; the loops stop after the first block with samples that need
// the per-sample rebuild and name them, and the caller recovers those one by one and calls
// again after the block. Call them only with a width VectorWidth() allows.

#include <cstdint>

namespace HighlightRows {

/// The widest of the loops' vectors (512: AVX-512 F and BW, 256: AVX2) that the processor runs
/// and is not wider than widest; 0 when there is none.
int VectorWidth(int widest);

/// What the row loops need of the recoverer for one row.
struct sRowParams {
    double ownGain[2];  // normalised gain of the row's own sites, even and odd columns
    double ownBlendStart[2];
    bool blueRow;  // green and blue sites (destination row odd)
    // The compression of the Bayer pass (no local maps): gains and blend starts per colour and
    // the curve.
    double normGain[3];
    double blendStart[3];
    double kneeIn;
    double boLevelSum;
    double invBoLevelSum;
    double curve[3];
    double fullScaleSumLum;
    double amount;
    double restGain;  // (1 - amount) * total gain
    double totalGain;
    double boLevel;
    /// The sum of estimates that all stay at or below their blend starts lies below the
    /// curve's end, the knee is above 0 and the burn-out level at most 65535.
    bool inside;
    bool fullAmount;  // amount 1
    /// Per colour and column parity (even, odd), the largest sum CurveRow takes (the own
    /// sample, a pair or four neighbours) whose gained estimate stays at or below the colour's
    /// blend start; set by SetPassLimits.
    int32_t passLimit[3][2];
};

/// Sets params.passLimit from the gains and blend starts of params.
void SetPassLimits(sRowParams& params);

/// Gained own samples (the fast pass, and the Bayer pass without compression): dst[j] for j
/// from begin (even) in blocks of sixteen up to end. row points at the source sample of
/// destination column 0. Stops after a block with samples whose gained value passes the blend
/// start and sets bit l of redo for each such lane l; otherwise redo is 0 and the return is
/// the first column not written. Returns the column after the last block written.
int OwnRow(int width, const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst,
           uint32_t& redo);

/// The samples of a CurveRow block at a vector width: 32 (AVX-512) or 16.
int CurveBlock(int width);

/// The Bayer pass with compression: dst[j] from the 3 x 3 window of each sample, in blocks of
/// CurveBlock(width) samples as OwnRow, with redo naming the lanes where a gained estimate
/// passes its blend start (bit l: column return - block + l). When fewer than a block are
/// left before end and the row holds a whole block, the last block ends at end (one short
/// of it when end is odd: blocks start at even columns) and may cover columns written before
/// begin, with the same values; their lanes are named again where they need the rebuild.
/// stride in samples.
int CurveRow(int width, const uint16_t* row, int stride, int begin, int end, const sRowParams& params,
             uint16_t* dst, uint32_t& redo);

/// Bit l (0..15) set where the 3 x 3 window of the sample at p + l holds what the window two
/// rows up holds: its samples and, when marks is not null, the burn-out marks around
/// marks + l. Width 512 only.
uint32_t SameAsTwoRowsUp(const uint16_t* p, int stride, const uint8_t* marks, int mapStride);

}  // namespace HighlightRows

#pragma once
// The AVX2 row loops of the Bayer recovery passes for the quiet stretches of a row, where no
// sample is near its clipping level and the per-sample rebuild has nothing to do. They write
// the same bits as the per-sample functions of those samples, sixteen at a time, and stop at
// the first block of sixteen that holds a sample above its level; the caller recovers that
// block sample by sample and calls again after it. Call them only when HasHighlightAvx2() is
// true.

#include <cstdint>

namespace HighlightRows {

/// True when the processor runs AVX2 code.
bool HasHighlightAvx2();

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
};

/// Gained own samples (the fast pass, and the Bayer pass without compression): dst[j] for j
/// from begin (even) in blocks of sixteen up to end while every sample of the block is at or
/// below its level. row points at the source sample of destination column 0. Returns the
/// first column not written.
int OwnRowAVX2(const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst);

/// The Bayer pass with compression: dst[j] from the 3 x 3 window of each sample for j from
/// begin (even) in blocks of sixteen up to end while every sample of the blocks' windows is
/// at or below its level. stride in samples. Returns the first column not written.
int CurveRowAVX2(const uint16_t* row, int stride, int begin, int end, const sRowParams& params, uint16_t* dst);

}  // namespace HighlightRows

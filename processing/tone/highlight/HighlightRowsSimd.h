#pragma once
// The vector row loops of the Bayer recovery passes (AVX2, AVX-512), sixteen or thirty-two
// samples at a time. Where every gained estimate of a sample stays at or below its colour's blend start,
// the per-sample functions only gain (and compress) it: the loops write the same bits there.
// Every block is written whole; the loops name the samples of each block that need the
// per-sample rebuild, and the caller recovers those one by one after the row. Call them only
// with a width VectorWidth() allows.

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
    // The rebuild of RebuildSamples: the colour ratios of a neutral highlight, the neutrality
    // threshold, the order of the gains and the blend widths.
    double ratioRG;
    double ratioRB;
    double ratioBG;
    double neutralThr;
    int minGainIndex;
    int midGainIndex;
    int maxGainIndex;
    double blendWidth[3];
    /// Per colour and column parity (even, odd), the largest sum CurveRow takes (the own
    /// sample, a pair or four neighbours) whose gained estimate stays at or below the colour's
    /// blend start; set by SetPassLimits.
    int32_t passLimit[3][2];
};

/// Sets params.passLimit from the gains and blend starts of params.
void SetPassLimits(sRowParams& params);

/// A block of a row whose samples the loops leave to the per-sample rebuild: bit l of lanes
/// names the sample at column first + l.
struct sRedo {
    int first;
    uint32_t lanes;
};

/// The room for the blocks a row loop may name over a row of width samples.
inline int RedoRoom(int width)
{
    return width / 16 + 2;
}

/// Gained own samples (the fast pass, and the Bayer pass without compression): dst[j] for j
/// from begin (even) in blocks of sixteen up to end. row points at the source sample of
/// destination column 0. A block with samples whose gained value passes the blend start is
/// appended to redo (redoCount entries so far, room for RedoRoom(end - begin)), naming each
/// such sample. Returns the first column not written.
int OwnRow(int width, const uint16_t* row, int begin, int end, const sRowParams& params, uint16_t* dst, sRedo* redo,
           int& redoCount);

/// Where the AVX-512 curve loop finds the results of windows that repeat two rows up: the
/// destination row two rows up (null: none yet) and the burn-out marks of the source row
/// (marks[j] for the sample of destination column j; null: no map) with mapStride bytes a row.
struct sRowRepeat {
    const uint16_t* above;
    const uint8_t* marks;
    int mapStride;
};

/// The Bayer pass with compression: dst[j] from the 3 x 3 window of each sample, in blocks of
/// 32 (AVX-512) or 16 samples, as OwnRow, appending the blocks with samples where a gained
/// estimate passes its blend start. At 32 those whose windows (samples and marks) repeat two
/// rows up take the results there (repeat.above) and are not named. When fewer than a block
/// are left before end and the row holds a whole block, the last block ends at end (one short
/// of it when end is odd: blocks start at even columns) and may cover columns written before,
/// with the same values; their samples are named again where they need the rebuild. stride in
/// samples; the source and the marks must hold the two rows above each window's when
/// repeat.above is set.
int CurveRow(int width, const uint16_t* row, int stride, int begin, int end, const sRowParams& params,
             uint16_t* dst, const sRowRepeat& repeat, sRedo* redo, int& redoCount);

/// Eight samples of the Bayer pass with compression for RebuildSamples, lane by lane: the
/// integer sum each colour's estimate is taken from (the own sample, a pair or four
/// neighbours), the sum of the burn-out marks of those samples (0 without marks) and the
/// Bayer site (0..3: red, green on a red row, green on a blue row, blue).
struct sRebuildLanes {
    int32_t sums[3][8];
    int32_t marks[3][8];
    int32_t site[8];
};

/// The per-sample function's result (RecoverBayerPixel with the pass's amount) for each of the
/// eight lanes, into out: each colour's target from the others through the neutral ratios,
/// the gained estimates blended towards them above their blend starts, the compression curve
/// on their sum. Width 512 only.
void RebuildSamples(const sRebuildLanes& lanes, const sRowParams& params, uint16_t out[8]);

/// Bit l (0..15) set where the 3 x 3 window of the sample at p + l holds what the window two
/// rows up holds: its samples and, when marks is not null, the burn-out marks around
/// marks + l. Width 512 only.
uint32_t SameAsTwoRowsUp(const uint16_t* p, int stride, const uint8_t* marks, int mapStride);

}  // namespace HighlightRows

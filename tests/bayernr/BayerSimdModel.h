#pragma once
// A per-lane scalar model of the SIMD Bayer noise kernels, written from their definition: one
// output sample at a time, in natural column order, with plain integer arithmetic. The tests
// hold the SSE4.1 kernels to it bit for bit.

#include "processing/bayernr/BayerNrSimd.h"

#include <cstdint>
#include <functional>

namespace BayerSimdModel {

/// A sample at (line, column) relative to the first column and the upper line of the block.
using tSample = std::function<uint16_t(int32_t line, int32_t col)>;

struct sP1Form {
    bool fourSite = true;
    bool signShift = false;
    bool igp = false;
    bool leftEdgeRule = true;   // 32767 in place of the column left of the window
    bool lookaheadRule = true;  // last window row: a group's last site-11 quad takes UR for (UR, DR)
};

/// The 2 x 16 first-pass results of one block.
void FirstPass(const sP1Form& form, int32_t kernX, int32_t kernY, const BayerNrSimd::sP1Limits& lim,
               const tSample& s, uint16_t out[2][16]);

/// Adds value to the sums (and one to the count) of the sample at (line, column) relative to
/// the first column and the upper line of the block.
using tPairAdd = std::function<void(int32_t line, int32_t col, uint16_t value)>;

/// What one pair-accumulating call adds for the block: the block's own samples, and both sides
/// of every passing pair between a block quad and the quads right of it in its row pair or in
/// the row pairs below.
void PairPass(bool signShift, int32_t kernX, int32_t kernY, const BayerNrSimd::sP1Limits& lim, const tSample& s,
              const tPairAdd& add);

struct sP2Form {
    bool twoDim = true;
    bool half = true;
    bool linear = false;
};

/// The 2 x 16 second-pass results of one block (the model reads every sample through s).
void SecondPass(const sP2Form& form, const BayerNrSimd::sP2Params& p, const tSample& s, uint16_t out[2][16]);

}  // namespace BayerSimdModel

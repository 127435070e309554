#pragma once
// What the vector paths of the line corrections share across files: the
// instruction sets they choose from at run time, and the state of the
// two-channel CCD correction that its AVX2 blocks (LineCorrectionAvx2.cpp, the
// one file compiled for AVX2) take over from the SSE2 blocks and give back.
// Plain data and declarations only: no inline code is shared with the AVX2
// file, so no AVX2 instruction can stand in for code that runs on every
// processor.

#include <cstdint>

namespace linecorrection {

/// The instruction sets of the vector paths, narrowest first.
enum class eVectorSet { kNone, kSse2, kSse41, kAvx2 };

/// The widest set the processor runs, and not wider than LimitVectorSet allows.
eVectorSet VectorSet();
/// Caps the sets VectorSet returns (kAvx2: no cap), so that each narrower path
/// can be run and compared; for tests and measurements.
void LimitVectorSet(eVectorSet widest);

/// One readout channel's running state: black levels, response curve, the
/// trailing-charge coefficient (16.16) and the previous pixel's value after
/// black and response curve. Without member initialisers it has no constructor
/// of its own, which the AVX2 file could otherwise lend the whole program.
struct sCcdChannel {
    uint16_t black;
    uint16_t secondBlack;
    const uint16_t* table;
    int64_t coefficient;
    int32_t step;
    int64_t previous;
};

/// The line of a two-channel correction with every switch and byte arrays, as
/// the vector blocks read it: the left channel's pixel pair k goes to
/// destination k, the right one's to pixels - 1 - k; e holds the channel gains
/// of even and odd destination positions.
struct sCcdLine {
    const uint16_t* source;
    const int8_t* dark;
    const int8_t* gains;
    const int16_t* columnOffsets;
    uint16_t* destination;
    uint32_t* bits;
    int32_t pixels;
    int32_t darkScale;
    int32_t e[2];
    int32_t gainOffset;
};

/// The AVX2 blocks of sixteen pixel pairs from pair k (even) while a whole
/// block lies below pairs, on a line whose values the 16-bit lanes hold (the
/// SSE2 blocks' own condition). Each block gives the bytes and marks of the
/// scalar expression and moves both channels on; the loop stops before the
/// first block whose sums pass the lanes and returns its first pair (the state
/// is then that of the pair before it).
int32_t CcdBlocksAvx2(const sCcdLine& line, int32_t k, int32_t pairs, sCcdChannel& left, sCcdChannel& right);

}  // namespace linecorrection

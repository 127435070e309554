#pragma once
// The diffusion correction of one raw line: each sample minus the signal it shares with
// the samples above, below, left and right of it, as a weighted sum relative to a black
// offset in fixed point with s fraction bits. Weights differ by column parity (column 0 is
// even) and run linearly along the line; the vertical weights may grow with how much
// brighter the neighbour is (the excess form); the centre weight may follow a line gain
// curve.

#include <cstdint>

struct sDiffusionWeights {
    int16_t evenUp = 0;
    int16_t evenDown = 0;
    int16_t oddUp = 0;
    int16_t oddDown = 0;
    /// Change of the up and down weights per column pair, in 2^-16 weight units.
    int16_t evenVerticalStep = 0;
    int16_t oddVerticalStep = 0;
    int16_t evenHorizontal = 0;
    int16_t oddHorizontal = 0;
    int16_t evenHorizontalStep = 0;
    int16_t oddHorizontalStep = 0;
    int16_t evenCentre = 0;
    int16_t oddCentre = 0;
    /// Non-zero selects the excess form; evenExcess counts only then.
    int16_t oddExcess = 0;
    int16_t evenExcess = 0;
    uint32_t reserved = 0;
};

/// A line gain curve: knots of (centre weight << 16) | column, the even series at even
/// indices and the odd series at odd ones. knots points at index 0; the two head knots at
/// -2 and -1 lie in front of it; count is the number of knots from index 0 on.
struct sDiffusionCurve {
    const uint32_t* knots = nullptr;
    int32_t count = 0;
};

/// The scalar kernel, the reference of every form: one full line of width samples into
/// output from the lines above, current and below. curve may be null (constant centres); b
/// is the black offset (0 for none).
void CorrectDiffusionLine(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                          int32_t width, const sDiffusionWeights& weights, int32_t s, const sDiffusionCurve* curve,
                          int32_t b);

/// True when this processor runs the SSE4.1 kernels.
bool DiffusionSimdAvailable();

/// The vector kernel of 8-column blocks over halved samples (SSE4.1); columns outside the
/// blocks follow the scalar rule. horizontalZero: all four horizontal fields are 0;
/// verticalConstant: both vertical steps are 0. The three input lines must start on 16-byte
/// boundaries. Callers check DiffusionSimdAvailable() first.
void CorrectDiffusionLineSimd(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                              int32_t width, const sDiffusionWeights& weights, int32_t s, const sDiffusionCurve* curve,
                              int32_t b, bool horizontalZero, bool verticalConstant);

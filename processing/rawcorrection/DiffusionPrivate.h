#pragma once
// What the scalar and the vector diffusion kernels share: the running weights, the walk
// along a line gain curve and the scalar rule for one column.

#include "processing/rawcorrection/Diffusion.h"

#include <cstdint>

namespace diffusion {

struct sLines {
    const uint16_t* above;
    const uint16_t* line;
    const uint16_t* below;
    int32_t width;
    int32_t s;
    int32_t b;
};

/// One segment of a curve series from (c0, g0) to (c1, g1).
struct sCurveSegment {
    int32_t c0 = 0, g0 = 0, c1 = 0, g1 = 0;
    int64_t slope = 0;
    /// By the slope in 2^-16 units.
    int32_t At(int32_t x) const;
    /// By direct interpolation.
    int32_t Direct(int32_t x) const;
};

/// The segment search along a curve: g is the even knot that steers it.
struct CurveCursor {
    CurveCursor() = default;
    explicit CurveCursor(const sDiffusionCurve& c) : knots(c.knots), count(c.count) {}
    const uint32_t* knots = nullptr;
    int32_t count = 0;
    int32_t g = 0;
    sCurveSegment even;
    sCurveSegment odd;

    int32_t Column(int32_t j) const { return int32_t(knots[j] & 0xFFFF); }
    int32_t Value(int32_t j) const { return int32_t(knots[j] >> 16); }
    /// The first even knot whose column is not 0.
    void Start();
    /// Moves to the first even knot right of x when x has reached the current one.
    void Advance(int32_t x);
    void Recompute();
    sCurveSegment Segment(int32_t from, int32_t to) const;
};

/// Six running weights in 16.16, wrapping as 32-bit accumulators do.
struct Accumulators {
    explicit Accumulators(const sDiffusionWeights& w);
    uint32_t evenUp, evenDown, evenHorizontal, oddUp, oddDown, oddHorizontal;
    uint32_t evenVertical, oddVertical, evenHorizontalStep, oddHorizontalStep;
    void StepEven(int32_t steps);
    void StepOdd(int32_t steps);
};

inline int32_t Weight(uint32_t accumulator) { return int32_t(accumulator) >> 16; }

/// The scalar rule for column x with the weights given.
uint16_t DiffusePixel(const sLines& l, int32_t x, int32_t wU, int32_t wD, int32_t wH, int32_t wC, int32_t k,
                      bool excess);

/// Columns first .. width - 1 one by one, the accumulators starting ((first - 1) >> 1) steps
/// on, each stepping after every pixel of its parity; centres from the curve by direct
/// interpolation (the cursor continues its search).
void ScalarColumnsFrom(uint16_t* output, const sLines& l, const sDiffusionWeights& w, const sDiffusionCurve* curve,
                       CurveCursor* cursor, int32_t first);

}  // namespace diffusion
